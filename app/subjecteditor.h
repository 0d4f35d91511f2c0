// TOKBottomDlg: the subject editor, "Faq Subject" — a question (one line, at
// most 99 characters) and its answer (several lines, word-wrapped).
//
// The dialog only collects the two texts; the command that shows it reads
// them afterwards and writes the table.  It is made for one command and
// shown modally.
//
// Closing: the dialog closes only while its may-close flag is set.  The flag
// starts set; OK sets it when both texts are non-empty (blanks count as
// text) and clears it otherwise, so an OK with an empty question or answer
// leaves the dialog open with its contents; Cancel sets it.  Every way of
// closing (OK, Cancel, Escape, the close box) goes through done() and asks
// the flag: after a refused OK only Cancel, or OK with both texts filled,
// closes the dialog.  The session's request to end (app/application.h)
// closes it in any case, as cancelled.
#pragma once

#include <QDialog>
#include <QString>

class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace Quill {

inline constexpr int kQuestionMaxLength = 99;

class TOKBottomDlg : public QDialog {
  Q_OBJECT

 public:
  explicit TOKBottomDlg(QWidget* parent = nullptr);

  QLineEdit* Edit2 = nullptr;       // the question
  QPlainTextEdit* Memo1 = nullptr;  // the answer
  QPushButton* BitBtn1 = nullptr;   // OK
  QPushButton* BitBtn2 = nullptr;   // Cancel

  QString Question() const;
  // The answer as typed, every line break as "\n".
  QString Answer() const;
  void SetQuestion(const QString& text);
  void SetAnswer(const QString& text);

  void FormCreate();
  bool FormCloseQuery() const { return mayClose_; }
  void BitBtn1Click();
  void BitBtn2Click();

  void done(int result) override;

 private:
  bool mayClose_ = true;
};

}  // namespace Quill
