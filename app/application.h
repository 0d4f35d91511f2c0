// TQuillApplication: the application object.  Its exception report is the
// one place where an exception escaping any event handler is shown to the
// user (a message box with the exception's message); the program carries on.
//
// The session's request to end (SIGTERM at logout, SIGHUP when the terminal
// goes, SIGINT from Ctrl+C) is a normal close: every window is closed as if
// the user had closed it (open dialogs first), so the main window saves what
// it saves when closed, and the program leaves its event loop.  A second such
// signal ends the program at once, should the close itself hang.
//
// The request holds in every state: an open message box or dialog counts as
// cancelled (the subject editor too, even after a refused OK), nothing
// half-typed is stored, a prompt asked after the request is answered as
// cancelled without being shown (EndRequested), and a request that arrives
// while the main window is still being created (its start-up message box)
// keeps the window from opening (RunProgram).
#pragma once

#include <QApplication>
#include <QString>

class QSocketNotifier;

namespace Quill {

class IUserPrompts;

// Whether the session asked the program to end.
bool EndRequested();

class TQuillApplication : public QApplication {
 public:
  TQuillApplication(int& argc, char** argv);
  ~TQuillApplication() override;
  bool notify(QObject* receiver, QEvent* event) override;
  void SetPrompts(IUserPrompts* prompts) { prompts_ = prompts; }
  // Shows the message of an exception (the standard exception report).
  void ShowException(const QString& message);
  // (Re)arms the handlers of the end signals; no end is requested after it.
  void ListenForEndSignals();

 private:
  void EndSession();

  IUserPrompts* prompts_ = nullptr;
  QSocketNotifier* signalNotifier_ = nullptr;
};

// Creates the main window for programDir, shows it and runs the event loop
// until the program ends; the loop's exit code.
int RunProgram(TQuillApplication& app, const QString& programDir, IUserPrompts& prompts);

}  // namespace Quill
