#include "app/userprompts.h"

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <algorithm>

#include "app/application.h"

namespace Quill {

namespace {

// Shows a prepared box with the buttons asked for; closing it by other means
// answers like its last button.
IUserPrompts::TAnswer Ask(QMessageBox& box, IUserPrompts::TButtons buttons) {
  switch (buttons) {
    case IUserPrompts::mbOK: box.setStandardButtons(QMessageBox::Ok); break;
    case IUserPrompts::mbYesNo: box.setStandardButtons(QMessageBox::Yes | QMessageBox::No); break;
    case IUserPrompts::mbOKCancel: box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel); break;
  }
  switch (box.exec()) {
    case QMessageBox::Yes: return IUserPrompts::mrYes;
    case QMessageBox::No: return IUserPrompts::mrNo;
    case QMessageBox::Cancel: return IUserPrompts::mrCancel;
    default: return IUserPrompts::mrOK;
  }
}

// Once the session has asked the program to end, no window is shown any
// more: a box is answered as if closed (Cancel, No, or OK when that is its
// only button), a prompt or dialog as cancelled.
IUserPrompts::TAnswer AnsweredAsClosed(IUserPrompts::TButtons buttons) {
  switch (buttons) {
    case IUserPrompts::mbYesNo: return IUserPrompts::mrNo;
    case IUserPrompts::mbOKCancel: return IUserPrompts::mrCancel;
    case IUserPrompts::mbOK: break;
  }
  return IUserPrompts::mrOK;
}

}  // namespace

IUserPrompts::TAnswer TQtPrompts::MessageDlg(QWidget* parent, const QString& text, TKind kind, TButtons buttons) {
  if (EndRequested()) return AnsweredAsClosed(buttons);
  QMessageBox box(parent);
  box.setWindowTitle(QApplication::applicationName());
  box.setText(text);
  switch (kind) {
    case mtInformation: box.setIcon(QMessageBox::Information); break;
    case mtWarning: box.setIcon(QMessageBox::Warning); break;
    case mtError: box.setIcon(QMessageBox::Critical); break;
    case mtConfirmation: box.setIcon(QMessageBox::Question); break;
  }
  return Ask(box, buttons);
}

IUserPrompts::TAnswer TQtPrompts::MessageBox(QWidget* parent, const QString& text, const QString& caption,
                                             TButtons buttons) {
  if (EndRequested()) return AnsweredAsClosed(buttons);
  QMessageBox box(parent);
  box.setWindowTitle(caption);
  box.setText(text);
  return Ask(box, buttons);
}

int CaptionRoom(const QWidget& window, const QString& caption) {
  // Window managers draw the title bold, beside the window's icon and its
  // three buttons, each about a title bar's height wide.
  QFont bold = window.font();
  bold.setBold(true);
  const QFontMetrics title(bold);
  return title.horizontalAdvance(caption) + 5 * (title.height() + 6);
}

bool TQtPrompts::InputQuery(QWidget* parent, const QString& caption, const QString& prompt, QString& value) {
  if (EndRequested()) return false;
  QInputDialog dialog(parent);
  dialog.setInputMode(QInputDialog::TextInput);
  dialog.setWindowTitle(caption);
  dialog.setLabelText(prompt);
  dialog.setTextValue(value);
  // The prompt's own width is that of its label and buttons: a longer
  // caption would be cut short in the title bar.
  // (Its layout fixes its minimum size, so it opens at the width asked.)
  const QSize hint = dialog.sizeHint();
  dialog.resize(std::max(hint.width(), CaptionRoom(dialog, caption)), hint.height());
  if (dialog.exec() != QDialog::Accepted) return false;
  value = dialog.textValue();
  return true;
}

QString TQtPrompts::SaveFileName(QWidget* parent, const QString& caption, const QString& fileName,
                                 const QString& filter) {
  if (EndRequested()) return {};
  QFileDialog dialog(parent, caption, QString(), filter);
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  // Qt asks before overwriting an existing file by default, and its dialog
  // has no read-only box to hide.
  dialog.setSizeGripEnabled(true);
  dialog.selectFile(fileName);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().first();
}

int TQtPrompts::ExecDialog(QDialog& dialog) { return EndRequested() ? int(QDialog::Rejected) : dialog.exec(); }

}  // namespace Quill
