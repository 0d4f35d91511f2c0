/*
 * A modal dialog that feeds passwords to a Vellum session. Each text typed in the edit is
 * converted to cp1252 and passed to the session to add or remove, then passed to WipeSecret, and
 * the edit is cleared. OK adds the current text and accepts; Remove all clears the session's
 * passwords. The added_ flag keeps OK usable with an empty edit once a password has been added.
 * PasswordDialog runs the dialog through the prompts and reports whether it was accepted.
 */
#include "app/passworddialog.h"

#include <QGroupBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>

#include "app/codepage.h"
#include "app/userprompts.h"
#include "engine/base/session.h"

namespace Quill {

TVellumPasswordDialog::TVellumPasswordDialog(Dbcomps::TVellumSession& session, QWidget* parent)
    : QDialog(parent), session_(session) {
  setWindowTitle("Enter password");
  setFixedSize(273, 132);
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);

  GroupBox1 = new QGroupBox("Password", this);
  GroupBox1->setGeometry(8, 6, 257, 84);
  Edit = new QLineEdit(GroupBox1);
  Edit->setEchoMode(QLineEdit::Password);
  Edit->setGeometry(10, 22, 237, 24);
  AddButton = new QPushButton("&Add", GroupBox1);
  AddButton->setGeometry(10, 52, 72, 25);
  RemoveButton = new QPushButton("&Remove", GroupBox1);
  RemoveButton->setGeometry(92, 52, 72, 25);
  RemoveAllButton = new QPushButton("Re&move all", GroupBox1);
  RemoveAllButton->setGeometry(174, 52, 73, 25);
  OKButton = new QPushButton("&OK", this);
  OKButton->setGeometry(104, 99, 75, 25);
  CancelButton = new QPushButton("Cancel", this);
  CancelButton->setGeometry(190, 99, 75, 25);

  // Only OK may act as default, so Enter in the edit presses OK and never a focused Add or Remove
  // button.
  for (QPushButton* b : {AddButton, RemoveButton, RemoveAllButton, CancelButton}) b->setAutoDefault(false);
  OKButton->setDefault(true);
  AddButton->setEnabled(false);
  RemoveButton->setEnabled(false);
  OKButton->setEnabled(false);

  connect(Edit, &QLineEdit::textChanged, this, [this] { EditChange(); });
  connect(AddButton, &QPushButton::clicked, this, [this] { AddButtonClick(); });
  connect(RemoveButton, &QPushButton::clicked, this, [this] { RemoveButtonClick(); });
  connect(RemoveAllButton, &QPushButton::clicked, this, [this] { RemoveAllButtonClick(); });
  connect(OKButton, &QPushButton::clicked, this, [this] { OKButtonClick(); });
  // Esc and the close box cancel too (QDialog's reject).
  connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);

  // Centres the dialog on the primary screen's available area; with no screen it keeps Qt's
  // default position.
  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
  Edit->setFocus();
}

// OK needs either text or an earlier Add in this dialog. For example, after Add of "abc" the edit
// is empty and added_ is true, so Add and Remove are disabled while OK stays enabled.
void TVellumPasswordDialog::EditChange() {
  const bool text = !Edit->text().isEmpty();
  AddButton->setEnabled(text);
  RemoveButton->setEnabled(text);
  OKButton->setEnabled(text || added_);
}

std::string TVellumPasswordDialog::EditText() {
  // A character cp1252 cannot hold is reported by the application's
  // exception report (the message names the character, never the text) and
  // the dialog stays open.
  return ToCodePageOrThrow(Edit->text());
}

void TVellumPasswordDialog::ClearEdit() {
  Edit->clear();
  Edit->setFocus();
}

void TVellumPasswordDialog::AddButtonClick() {
  std::string password = EditText();
  session_.AddPassword(password);
  // The plain text exists only in this local string; it is wiped right after the session call
  // returns.
  Dbbase::WipeSecret(password);
  added_ = true;
  ClearEdit();
  EditChange();
}

void TVellumPasswordDialog::RemoveButtonClick() {
  std::string password = EditText();
  session_.RemovePassword(password);
  Dbbase::WipeSecret(password);
  ClearEdit();
}

void TVellumPasswordDialog::RemoveAllButtonClick() {
  session_.RemoveAllPasswords();
  Edit->setFocus();
}

void TVellumPasswordDialog::OKButtonClick() {
  std::string password = EditText();
  session_.AddPassword(password);
  Dbbase::WipeSecret(password);
  Edit->clear();
  // Accepting ends the dialog with QDialog::Accepted, which PasswordDialog turns into true.
  accept();
}

bool PasswordDialog(Dbcomps::TVellumSession& session, IUserPrompts& prompts) {
  TVellumPasswordDialog dialog(session);
  return prompts.ExecDialog(dialog) == QDialog::Accepted;
}

}  // namespace Quill
