// TQuillApplication: the application object.  Its exception report is the
// one place where an exception escaping any event handler is shown to the
// user (a message box with the exception's message); the program carries on.
#pragma once

#include <QApplication>

namespace Quill {

class IUserPrompts;

class TQuillApplication : public QApplication {
 public:
  TQuillApplication(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
  void SetPrompts(IUserPrompts* prompts) { prompts_ = prompts; }
  // Shows the message of an exception (the standard exception report).
  void ShowException(const QString& message);

 private:
  IUserPrompts* prompts_ = nullptr;
};

}  // namespace Quill
