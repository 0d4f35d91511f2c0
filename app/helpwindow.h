// THelpWindow: shows the program's HTML help page and jumps to a topic
// (an anchor in the page).
#pragma once

#include <QString>
#include <QWidget>

class QTextBrowser;

namespace Quill {

// The help page shipped beside the program; QUILL_HELP_DIR overrides the
// folder (used by the tests, which run from the build tree).
QString HelpFilePath(const QString& programDir);

class THelpWindow : public QWidget {
  Q_OBJECT
 public:
  THelpWindow(const QString& helpFile, QWidget* parent = nullptr);
  void ShowTopic(const QString& topic);
  QTextBrowser* Browser() const { return browser_; }
  bool Loaded() const { return loaded_; }

 private:
  QTextBrowser* browser_ = nullptr;
  bool loaded_ = false;
};

}  // namespace Quill
