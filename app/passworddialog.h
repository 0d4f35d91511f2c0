// TVellumPasswordDialog: the program's answer to the engine's password
// question.  When an encrypted table cannot be opened with the passwords the
// session knows, the session shows this dialog (through TQtPasswordPrompt,
// installed at start-up as the data-access layer's password prompt).  The
// user adds passwords to the session's list, or removes them, and OK makes
// the engine try again; Cancel ends the open with the engine's error.  The
// dialog only edits the session's list: it never sees the table, and the
// typed text is masked and cleared as soon as it is handed on.
#pragma once

#include <QDialog>

#include "access/session.h"

class QGroupBox;
class QLineEdit;
class QPushButton;

namespace Quill {

class IUserPrompts;

class TVellumPasswordDialog : public QDialog {
 public:
  TVellumPasswordDialog(Dbcomps::TVellumSession& session, QWidget* parent = nullptr);

  QGroupBox* GroupBox1;
  QLineEdit* Edit;
  QPushButton* AddButton;
  QPushButton* RemoveButton;
  QPushButton* RemoveAllButton;
  QPushButton* OKButton;
  QPushButton* CancelButton;

  void EditChange();
  void AddButtonClick();
  void RemoveButtonClick();
  void RemoveAllButtonClick();
  void OKButtonClick();

 private:
  // The edit box's text for the engine; a character cp1252 cannot hold
  // raises, and nothing is handed on.
  std::string EditText();
  void ClearEdit();

  Dbcomps::TVellumSession& session_;
  bool added_ = false;
};

// Shows the dialog modally through the program's prompts; true when it
// closed with OK.
bool PasswordDialog(Dbcomps::TVellumSession& session, IUserPrompts& prompts);

// The data-access layer's password prompt for the program.
class TQtPasswordPrompt : public Dbcomps::TPasswordPrompt {
 public:
  explicit TQtPasswordPrompt(IUserPrompts& prompts) : prompts_(prompts) {}
  bool AskPasswords(Dbcomps::TVellumSession& session) override { return PasswordDialog(session, prompts_); }

 private:
  IUserPrompts& prompts_;
};

}  // namespace Quill
