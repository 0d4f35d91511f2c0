// The program's conversations with the user: message boxes, the one-line text
// prompt, the save-file dialog and modal dialogs.  Every window goes through
// one IUserPrompts so that tests can answer in place of a person.
#pragma once

#include <QString>
#include <QStringList>

class QDialog;
class QWidget;

namespace Quill {

class IUserPrompts {
 public:
  enum TButtons { mbOK, mbYesNo, mbOKCancel };
  enum TAnswer { mrOK, mrCancel, mrYes, mrNo };
  enum TKind { mtInformation, mtWarning, mtError, mtConfirmation };

  virtual ~IUserPrompts() = default;
  virtual TAnswer MessageDlg(QWidget* parent, const QString& text, TKind kind, TButtons buttons) = 0;
  // A message box with a caption of its own (MessageDlg's caption is the
  // application's title).
  virtual TAnswer MessageBox(QWidget* parent, const QString& text, const QString& caption, TButtons buttons) {
    (void)caption;
    return MessageDlg(parent, text, mtConfirmation, buttons);
  }
  // The one-line prompt; false when cancelled.  value holds the default on entry.
  virtual bool InputQuery(QWidget* parent, const QString& caption, const QString& prompt, QString& value) = 0;
  // The save-file dialog, proposing fileName: the path chosen, or an empty
  // string when cancelled.  It asks before an existing file is replaced.
  virtual QString SaveFileName(QWidget* parent, const QString& caption, const QString& fileName,
                               const QString& filter) = 0;
  // Shows a dialog modally and returns its result code.
  virtual int ExecDialog(QDialog& dialog) = 0;
};

// The width a window needs for its caption to show whole in the title bar
// (measured in the window's font, bold, as window managers draw titles).
int CaptionRoom(const QWidget& window, const QString& caption);

// The real thing: QMessageBox, QInputDialog, Qt's own QFileDialog, exec().
// The one-line prompt is at least as wide as its caption needs.
class TQtPrompts : public IUserPrompts {
 public:
  TAnswer MessageDlg(QWidget* parent, const QString& text, TKind kind, TButtons buttons) override;
  TAnswer MessageBox(QWidget* parent, const QString& text, const QString& caption, TButtons buttons) override;
  bool InputQuery(QWidget* parent, const QString& caption, const QString& prompt, QString& value) override;
  QString SaveFileName(QWidget* parent, const QString& caption, const QString& fileName,
                       const QString& filter) override;
  int ExecDialog(QDialog& dialog) override;
};

}  // namespace Quill
