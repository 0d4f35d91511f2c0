// Quillmere's entry point.
#include "app/aboutbox.h"
#include "app/application.h"
#include "app/codepage.h"
#include "app/mainform.h"
#include "app/userprompts.h"

int main(int argc, char** argv) {
  Quill::TQuillApplication app(argc, argv);
  app.setWindowIcon(Quill::ProgramIcon());
  Quill::TQtPrompts prompts;
  app.SetPrompts(&prompts);
  try {
    Quill::TForm1 form(Quill::ProgramDir(), prompts);
    form.show();
    return app.exec();
  } catch (const std::exception& e) {
    app.ShowException(Quill::FromCodePage(e.what()));
  }
  return 0;
}
