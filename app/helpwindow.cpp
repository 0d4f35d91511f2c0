/*
 * Locates the help page and shows it in a top-level window. The constructor loads the file once
 * into a text browser, or shows an explanatory page when the file is missing. ShowTopic brings the
 * window forward and scrolls to an anchor.
 */
#include "app/helpwindow.h"

#include <QAction>
#include <QFileInfo>
#include <QKeySequence>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

#include "app/mainform.h"

namespace Quill {

QString HelpFilePath(const QString& programDir) {
  QByteArray dir = qgetenv("QUILL_HELP_DIR");
  // The program folder is used as given, so it must already end in a slash; the variable's folder
  // gets a slash added.
  QString base = dir.isEmpty() ? programDir : QString::fromLocal8Bit(dir) + QLatin1Char('/');
  return base + QLatin1String(kHelpFileName);
}

// Qt::Window makes this a separate top-level window, while the parent still owns it and deletes
// it.
THelpWindow::THelpWindow(const QString& helpFile, QWidget* parent) : QWidget(parent, Qt::Window) {
  setWindowTitle(QStringLiteral("Quillmere Help"));
  resize(560, 520);
  // Esc and Ctrl+W put the help away, as a desktop user expects of a
  // viewer window.
  auto* closeAction = new QAction(this);
  closeAction->setShortcuts({QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)});
  closeAction->setShortcutContext(Qt::WindowShortcut);
  connect(closeAction, &QAction::triggered, this, &QWidget::close);
  addAction(closeAction);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  browser_ = new QTextBrowser(this);
  browser_->setOpenExternalLinks(false);
  layout->addWidget(browser_);
  if (QFileInfo::exists(helpFile)) {
    browser_->setSource(QUrl::fromLocalFile(helpFile));
    loaded_ = true;
  } else {
    // The path is HTML-escaped so that characters such as & or < in it show as text.
    browser_->setHtml(QStringLiteral("<h1>Quillmere Help</h1><p>The help file %1 was not found. "
                                     "Reinstall Quillmere to restore it.</p>")
                          .arg(helpFile.toHtmlEscaped()));
  }
}

void THelpWindow::ShowTopic(const QString& topic) {
  show();
  raise();
  browser_->scrollToAnchor(topic);
}

}  // namespace Quill
