#include "app/application.h"

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <exception>
#include <fcntl.h>
#include <unistd.h>

#include "app/codepage.h"
#include "app/mainform.h"
#include "app/userprompts.h"

namespace Quill {

namespace {

constexpr int kCloseSignals[] = {SIGTERM, SIGHUP, SIGINT};

// A signal handler may do next to nothing: it writes one byte into a pipe
// whose other end the event loop watches, and the close happens there.
int gSignalPipe[2] = {-1, -1};
bool gEndRequested = false;

extern "C" void OnCloseSignal(int) {
  const int saved = errno;
  const char byte = 1;
  // A full pipe means a close is already on its way.
  [[maybe_unused]] ssize_t n = ::write(gSignalPipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

bool EndRequested() { return gEndRequested; }

TQuillApplication::TQuillApplication(int& argc, char** argv) : QApplication(argc, argv) {
  // Only the name: a display name set here would be appended by Qt to every
  // window title that does not already end with it ("Quillmere Help —
  // Quillmere"), and the windows' titles are to stand as they are.
  setApplicationName(QStringLiteral("Quillmere"));
  if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    signalNotifier_ = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read);
    connect(signalNotifier_, &QSocketNotifier::activated, this, [this] { EndSession(); });
  }
  ListenForEndSignals();  // without the pipe the signals keep their default
}

TQuillApplication::~TQuillApplication() {
  if (!signalNotifier_) return;
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int sig : kCloseSignals) ::sigaction(sig, &action, nullptr);
  delete signalNotifier_;
  ::close(gSignalPipe[0]);
  ::close(gSignalPipe[1]);
  gSignalPipe[0] = gSignalPipe[1] = -1;
}

void TQuillApplication::ListenForEndSignals() {
  gEndRequested = false;
  if (!signalNotifier_) return;
  struct sigaction action = {};
  action.sa_handler = OnCloseSignal;
  sigemptyset(&action.sa_mask);
  // SA_RESETHAND: the next signal of the kind takes its default course.
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  for (int sig : kCloseSignals) ::sigaction(sig, &action, nullptr);
}

void TQuillApplication::EndSession() {
  char bytes[16];
  while (::read(gSignalPipe[0], bytes, sizeof bytes) > 0) {
  }
  gEndRequested = true;
  closeAllWindows();
}

bool TQuillApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& e) {
    ShowException(ExceptionText(e.what()));
  } catch (...) {
    ShowException(QStringLiteral("An unexpected error occurred."));
  }
  return false;
}

void TQuillApplication::ShowException(const QString& message) {
  if (prompts_) prompts_->MessageDlg(activeWindow(), message, IUserPrompts::mtError, IUserPrompts::mbOK);
}


int RunProgram(TQuillApplication& app, const QString& programDir, IUserPrompts& prompts) {
  TForm1 form(programDir, prompts);
  // The session asked to end while the window was being created (the
  // start-up message box was up): the close that found the window not yet
  // shown is finished here, and the window never opens.
  if (EndRequested()) {
    form.close();
    return 0;
  }
  form.show();
  return app.exec();
}

}  // namespace Quill
