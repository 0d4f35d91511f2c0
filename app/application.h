// TQuillApplication: the application object.  Its exception report is the
// one place where an exception escaping any event handler is shown to the
// user (a message box with the exception's message); the program carries on.
//
// The session's request to end (SIGTERM at logout, SIGHUP when the terminal
// goes, SIGINT from Ctrl+C) is a normal close: every window is closed as if
// the user had closed it (open dialogs first), so the main window saves what
// it saves when closed, and the program leaves its event loop.  A second such
// signal ends the program at once, should the close itself hang.
#pragma once

#include <QApplication>

class QSocketNotifier;

namespace Quill {

class IUserPrompts;

class TQuillApplication : public QApplication {
 public:
  TQuillApplication(int& argc, char** argv);
  ~TQuillApplication() override;
  bool notify(QObject* receiver, QEvent* event) override;
  void SetPrompts(IUserPrompts* prompts) { prompts_ = prompts; }
  // Shows the message of an exception (the standard exception report).
  void ShowException(const QString& message);

 private:
  void CloseOnTerminationSignal();

  IUserPrompts* prompts_ = nullptr;
  QSocketNotifier* signalNotifier_ = nullptr;
};

}  // namespace Quill
