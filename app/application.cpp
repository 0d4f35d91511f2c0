#include "app/application.h"

#include <exception>

#include "app/codepage.h"
#include "app/userprompts.h"

namespace Quill {

TQuillApplication::TQuillApplication(int& argc, char** argv) : QApplication(argc, argv) {
  setApplicationName(QStringLiteral("Quillmere"));
  setApplicationDisplayName(QStringLiteral("Quillmere"));
}

bool TQuillApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& e) {
    ShowException(FromCodePage(e.what()));
  } catch (...) {
    ShowException(QStringLiteral("An unexpected error occurred."));
  }
  return false;
}

void TQuillApplication::ShowException(const QString& message) {
  if (prompts_) prompts_->MessageDlg(activeWindow(), message, IUserPrompts::mtError, IUserPrompts::mbOK);
}

}  // namespace Quill
