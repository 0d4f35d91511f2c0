// Quillmere's entry point.
#include "app/aboutbox.h"
#include "app/application.h"
#include "app/codepage.h"
#include "app/mainform.h"
#include "app/passworddialog.h"
#include "app/userprompts.h"
#include "framework/component.h"

int main(int argc, char** argv) {
  Quill::TQuillApplication app(argc, argv);
  app.setWindowIcon(Quill::ProgramIcon());
  Quill::TQtPrompts prompts;
  app.SetPrompts(&prompts);
  // Errors no caller can take (a form loading) go to the exception report;
  // an encrypted table asks for its password with the program's dialog.
  Dbfw::SetExceptionReport([&app](const std::exception& e) { app.ShowException(Quill::ExceptionText(e.what())); });
  Quill::TQtPasswordPrompt passwordPrompt(prompts);
  Dbcomps::SetPasswordPrompt(&passwordPrompt);
  try {
    const int rc = Quill::RunProgram(app, Quill::ProgramDir(), prompts);
    Dbcomps::SetPasswordPrompt(nullptr);
    return rc;
  } catch (const std::exception& e) {
    app.ShowException(Quill::ExceptionText(e.what()));
  }
  Dbcomps::SetPasswordPrompt(nullptr);
  return 0;
}
