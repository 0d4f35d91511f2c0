// A fake user for window tests: answers every message box, prompt, save
// dialog and modal dialog from a script and records what was asked.
#pragma once

#include <QDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <optional>

#include "app/subjecteditor.h"
#include "app/userprompts.h"

namespace Quill {

class TScriptedPrompts : public IUserPrompts {
 public:
  struct TAsked {
    QString text;
    QString caption;  // empty for MessageDlg
    TButtons buttons;
  };
  // What a modal dialog does: gets the dialog shown, returns its result.
  using TDialogScript = std::function<int(QDialog&)>;

  QList<TAsked> asked;                       // every message box, in order
  std::deque<TAnswer> answers;               // for OK/Cancel and Yes/No boxes; mrOK when none is left
  std::deque<std::optional<QString>> names;  // for the one-line prompt; nullopt cancels
  QStringList prompts;                       // caption + "|" + prompt of each one-line prompt
  std::deque<QString> saveAs;                // for the save dialog; empty cancels
  QStringList proposed;                      // the file names the save dialog proposed
  std::deque<TDialogScript> dialogs;         // for modal dialogs; cancelled when none is left
  QStringList dialogTitles;

  QStringList Texts() const {
    QStringList out;
    for (const TAsked& a : asked) out.append(a.text);
    return out;
  }

  TAnswer MessageDlg(QWidget*, const QString& text, TKind, TButtons buttons) override {
    return Answer({text, QString(), buttons});
  }
  TAnswer MessageBox(QWidget*, const QString& text, const QString& caption, TButtons buttons) override {
    return Answer({text, caption, buttons});
  }
  bool InputQuery(QWidget*, const QString& caption, const QString& prompt, QString& value) override {
    prompts.append(caption + "|" + prompt);
    if (names.empty()) return false;
    std::optional<QString> name = names.front();
    names.pop_front();
    if (!name) return false;
    value = *name;
    return true;
  }
  QString SaveFileName(QWidget*, const QString&, const QString& fileName, const QString&) override {
    proposed.append(fileName);
    if (saveAs.empty()) return {};
    QString path = saveAs.front();
    saveAs.pop_front();
    return path;
  }
  int ExecDialog(QDialog& dialog) override {
    dialogTitles.append(dialog.windowTitle());
    if (dialogs.empty()) return QDialog::Rejected;
    TDialogScript script = std::move(dialogs.front());
    dialogs.pop_front();
    return script(dialog);
  }

 private:
  TAnswer Answer(const TAsked& a) {
    asked.append(a);
    if (a.buttons == mbOK || answers.empty()) return mrOK;
    TAnswer answer = answers.front();
    answers.pop_front();
    return answer;
  }
};

// Drives the real subject editor as a person would: the dialog is shown,
// script types and clicks; the result is the dialog's once it has closed,
// Rejected (after closing it) when the script left it open.
inline int RunShown(QDialog& dialog, const std::function<void(TOKBottomDlg&)>& script) {
  auto& editor = dynamic_cast<TOKBottomDlg&>(dialog);
  editor.open();
  script(editor);
  if (!editor.isVisible()) return editor.result();
  editor.BitBtn2->click();
  return QDialog::Rejected;
}

// Types a question and an answer ("\n" between lines) and presses OK.
inline TScriptedPrompts::TDialogScript TypeSubject(const QString& question, const QString& answer) {
  return [question, answer](QDialog& d) {
    return RunShown(d, [&](TOKBottomDlg& e) {
      e.Edit2->setText(question);
      e.Memo1->setPlainText(answer);
      e.BitBtn1->click();
    });
  };
}

}  // namespace Quill
