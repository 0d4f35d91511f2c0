// The main window's subject and FAQ commands driven offscreen as a user
// would: the subject editor, adding, editing, deleting and moving subjects,
// creating and deleting FAQs, and another copy of the program holding
// records locked meanwhile.
#include <QApplication>
#include <QComboBox>
#include <QDate>
#include <QFile>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

#include <memory>
#include <string>
#include <vector>

#include "access/table.h"
#include "app/mainform.h"
#include "app/subjecteditor.h"
#include "framework/component.h"
#include "framework/fields.h"
#include "tests/app/faq_table_fixture.h"
#include "tests/app/other_copy.h"
#include "tests/app/scripted_prompts.h"

using namespace Quill;

namespace {

QByteArray ReadAll(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return "<missing>";
  return f.readAll();
}


QStringList GridColumn(const TForm1& form, int column = 0) {
  QStringList out;
  QAbstractItemModel* m = form.Grid->model();
  for (int r = 0; r < m->rowCount(); ++r) out.append(m->data(m->index(r, column)).toString());
  return out;
}

// Every record of the table in Auto order as "FAQName|Subject|Note|DateAdded"
// (cp1252 bytes as Latin-1 text), read through a table of its own.
QStringList TableRows(const QString& dir) {
  Dbcomps::TVellumTable t;
  t.SetTableName(QFile::encodeName(dir + kDataFileName).toStdString());
  t.SetIndexFieldNames("Auto");
  t.Open();
  QStringList rows;
  for (t.First(); !t.Eof(); t.Next()) {
    std::string row = t.FieldByName("FAQName")->AsString() + "|" + t.FieldByName("Subject")->AsString() + "|" +
                      t.FieldByName("Note")->AsString() + "|" + t.FieldByName("DateAdded")->AsString();
    rows.append(QString::fromLatin1(row.data(), static_cast<qsizetype>(row.size())));
  }
  t.Close();
  return rows;
}

// The exception report, as the program installs it, for the test's span.
class TReportRecorder {
 public:
  TReportRecorder() {
    Dbfw::SetExceptionReport([this](const std::exception& e) { messages.append(QString::fromLatin1(e.what())); });
  }
  ~TReportRecorder() { Dbfw::SetExceptionReport(nullptr); }
  QStringList messages;
};

// The window on the screen: the grid shows as many rows as it has room for.
bool Show(TForm1& form) {
  form.show();
  return QTest::qWaitForWindowExposed(&form);
}

// The user clicks a row of the grid.
void ClickRow(TForm1& form, int row) {
  const QRect cell = form.Grid->visualRect(form.Grid->model()->index(row, 0));
  QTest::mouseClick(form.Grid->viewport(), Qt::LeftButton, {}, cell.center());
}

// Runs a command as the menu does: an exception goes to the report.
void Trigger(QAction* action) {
  try {
    action->trigger();
  } catch (const std::exception&) {
    Dbfw::ReportException();
  }
}

const std::vector<TSubject> kGames = {
    {"Games", "First", "one"},
    {"Cooking", "Salt?", "Last."},
    {"Games", "Second", "two\r\nlines"},
    {"games", "Lower case", "not Games"},
    {"Games", "Third", "three"},
};

}  // namespace

class SubjectsTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    path_ = dir_->path() + "/";
  }

  // ---- the subject editor ----

  void theEditorLimitsTheQuestionAndLaysOut() {
    TOKBottomDlg editor;
    QCOMPARE(editor.windowTitle(), QString("Faq Subject"));
    QCOMPARE(editor.size(), QSize(511, 353));
    QCOMPARE(editor.Edit2->maxLength(), 99);
    editor.SetQuestion(QString(120, QLatin1Char('q')));
    QCOMPARE(editor.Question().size(), 99);
    QCOMPARE(editor.Memo1->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    QCOMPARE(editor.BitBtn1->text(), QString("OK"));
    QCOMPARE(editor.BitBtn2->text(), QString("Cancel"));
  }

  // OK refuses while either text is empty (blanks count); after a refused
  // OK only Cancel or a good OK closes the dialog, not Escape.
  void theEditorClosesOnlyWhenItMay_data() {
    QTest::addColumn<QString>("question");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("closes");
    QTest::newRow("both filled") << "Q" << "A" << true;
    QTest::newRow("blanks count") << " " << " " << true;
    QTest::newRow("empty question") << "" << "A" << false;
    QTest::newRow("empty answer") << "Q" << "" << false;
  }
  void theEditorClosesOnlyWhenItMay() {
    QFETCH(QString, question);
    QFETCH(QString, answer);
    QFETCH(bool, closes);
    TOKBottomDlg editor;
    editor.open();
    editor.SetQuestion(question);
    editor.SetAnswer(answer);
    editor.BitBtn1->click();
    QCOMPARE(!editor.isVisible(), closes);
    if (closes) {
      QCOMPARE(editor.result(), int(QDialog::Accepted));
      return;
    }
    QTest::keyClick(&editor, Qt::Key_Escape);
    QVERIFY(editor.isVisible());
    QCOMPARE(editor.Question(), question);
    editor.BitBtn2->click();
    QVERIFY(!editor.isVisible());
    QCOMPARE(editor.result(), int(QDialog::Rejected));
  }

  // ---- adding, editing, deleting ----

  void addingWithoutAnFaqTellsAndOpensNoEditor() {
    MakeFaqTable(path_, kGames);
    TScriptedPrompts prompts;
    TForm1 form(path_, prompts);
    QVERIFY(Show(form));
    form.Add1->trigger();
    QCOMPARE(prompts.Texts(), QStringList{kCreateFaqFirstMessage});
    QVERIFY(prompts.dialogTitles.isEmpty());
  }

  void addingPutsTheSubjectLastWithTodaysDate() {
    MakeFaqFiles(path_, kGames, "Games\r\nCooking\r\n");
    TScriptedPrompts prompts;
    {
      TForm1 form(path_, prompts);
      QVERIFY(Show(form));
      prompts.dialogs.push_back(TypeSubject(QString::fromUtf8("Caf\u00e9?"), "Yes.\nTwo lines."));
      form.SpeedButton1->click();
      QCOMPARE(prompts.dialogTitles, QStringList{"Faq Subject"});
      QCOMPARE(GridColumn(form), (QStringList{"First", "Second", "Third", QString::fromUtf8("Caf\u00e9?")}));
      QCOMPARE(form.Grid->currentIndex().row(), 3);
      QCOMPARE(form.DBMemo1->toPlainText(), QString("Yes.\nTwo lines."));
      // Cancel adds nothing.
      form.Add1->trigger();
      QCOMPARE(form.DBTable->RecordCount(), 4);
    }
    const QString today = QDate::currentDate().toString("M/d/yyyy");
    QCOMPARE(TableRows(path_).last(), "Games|Caf\u00e9?|Yes.\r\nTwo lines.|" + today);
  }

  // Text that cp1252 cannot hold is refused before anything is written and
  // the editor comes back with what was typed.
  void addingRefusesTextTheTableCannotHold() {
    MakeFaqFiles(path_, kGames, "Games\r\n");
    TScriptedPrompts prompts;
    TForm1 form(path_, prompts);
    QVERIFY(Show(form));
    QString shownAgain;
    prompts.dialogs.push_back(TypeSubject(QString::fromUtf8("Кино?"), "A"));
    prompts.dialogs.push_back([&](QDialog& d) {
      shownAgain = static_cast<TOKBottomDlg&>(d).Question();
      return int(QDialog::Rejected);
    });
    form.Add1->trigger();
    QCOMPARE(prompts.asked.size(), 1);
    QVERIFY2(prompts.asked[0].text.contains("Windows-1252"), qPrintable(prompts.asked[0].text));
    // The character itself, not a "?" in its place.
    QVERIFY2(prompts.asked[0].text.contains(QString::fromUtf8("\"К\" (U+041A)")), qPrintable(prompts.asked[0].text));
    QCOMPARE(shownAgain, QString::fromUtf8("Кино?"));
    QCOMPARE(form.DBTable->RecordCount(), 3);
  }

  void editingChangesQuestionAndAnswerOnly() {
    MakeFaqFiles(path_, kGames, "Games\r\n");
    TScriptedPrompts prompts;
    {
      TForm1 form(path_, prompts);
      QVERIFY(Show(form));
      QString question, answer;
      prompts.dialogs.push_back([&](QDialog& d) {
        return RunShown(d, [&](TOKBottomDlg& e) {
          question = e.Question();
          answer = e.Answer();
        });
      });
      form.Edit1->trigger();  // right after start-up, on the first subject; cancelled
      QCOMPARE(question, QString("First"));
      QCOMPARE(answer, QString("one"));
      ClickRow(form, 1);
      prompts.dialogs.push_back([&](QDialog& d) {
        return RunShown(d, [&](TOKBottomDlg& e) {
          answer = e.Answer();
          e.SetQuestion("Second, edited");
          e.SetAnswer(e.Answer() + "\nand three");
          e.BitBtn1->click();
        });
      });
      form.SpeedButton2->click();
      QCOMPARE(answer, QString("two\nlines"));
      QCOMPARE(GridColumn(form), (QStringList{"First", "Second, edited", "Third"}));
      QCOMPARE(form.Grid->currentIndex().row(), 1);
    }
    QCOMPARE(TableRows(path_)[2], QString("Games|Second, edited|two\r\nlines\r\nand three|12/1/2026"));
  }

  // Another copy changed the subject while the editor was open: the user
  // is asked before their version is replaced.
  void editingAsksWhenAnotherCopyChangedTheSubjectMeanwhile() {
    MakeFaqFiles(path_, kGames, "Games\r\n");
    TOtherCopy other(QFile::encodeName(path_ + kDataFileName).toStdString());
    TScriptedPrompts prompts;
    TForm1 form(path_, prompts);
    QVERIFY(Show(form));
    auto editWhileOtherRenames = [&](const std::string& from, const std::string& to) {
      return [&other, from, to](QDialog& d) {
        return RunShown(d, [&](TOKBottomDlg& e) {
          QVERIFY(other.Rename(from, to));
          e.SetQuestion("Mine");
          e.BitBtn1->click();
        });
      };
    };
    prompts.dialogs.push_back(editWhileOtherRenames("First", "Theirs"));
    prompts.answers.push_back(IUserPrompts::mrCancel);
    form.Edit1->trigger();
    QCOMPARE(prompts.Texts(), QStringList{kChangedMeanwhileMessage});
    QCOMPARE(form.DBTable->State(), Dbfw::dsBrowse);
    QCOMPARE(GridColumn(form).first(), QString("Theirs"));

    prompts.dialogs.push_back(editWhileOtherRenames("Theirs", "Theirs again"));
    prompts.answers.push_back(IUserPrompts::mrOK);
    form.Edit1->trigger();
    QCOMPARE(prompts.asked.size(), 2);
    QCOMPARE(GridColumn(form).first(), QString("Mine"));
  }

  void deletingTakesTheCurrentSubjectAtOnce() {
    MakeFaqFiles(path_, kGames, "Games\r\n");
    TScriptedPrompts prompts;
    TForm1 form(path_, prompts);
    QVERIFY(Show(form));
    ClickRow(form, 1);
    form.SpeedButton3->click();
    QCOMPARE(GridColumn(form), (QStringList{"First", "Third"}));
    QCOMPARE(form.DBMemo1->toPlainText(), QString("three"));  // the following one
    form.Delete1->trigger();
    QCOMPARE(form.DBMemo1->toPlainText(), QString("one"));  // the last went: the preceding one
    form.Delete1->trigger();
    QCOMPARE(form.Grid->model()->rowCount(), 0);
    form.Delete1->trigger();  // nothing left: nothing happens
    form.Edit1->trigger();
    QVERIFY(prompts.asked.isEmpty());
    QVERIFY(prompts.dialogTitles.isEmpty());
    QCOMPARE(TableRows(path_).size(), 2);  // the other FAQs' subjects stay
  }

  // The highlighted row is the current subject whatever the user does in
  // the grid: Delete Subject (which does not ask) takes the row the user
  // sees highlighted, and Tab leaves the grid.
  void theHighlightIsAlwaysTheCurrentSubject_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("keepsFocus");
    QTest::newRow("Tab twice") << "tab" << false;
    QTest::newRow("Shift+Tab") << "backtab" << false;
    QTest::newRow("click below the last row") << "below" << true;
    QTest::newRow("drag to another row") << "drag" << true;
    QTest::newRow("Right, Home and End") << "keys" << true;
  }
  void theHighlightIsAlwaysTheCurrentSubject() {
    QFETCH(QString, action);
    QFETCH(bool, keepsFocus);
    MakeFaqFiles(path_, kGames, "Games\r\n");
    TScriptedPrompts prompts;
    TForm1 form(path_, prompts);
    QVERIFY(Show(form));
    form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    ClickRow(form, 1);
    QVERIFY(form.Grid->hasFocus());
    QWidget* grid = form.Grid;
    QWidget* viewport = form.Grid->viewport();
    if (action == "tab") {
      QTest::keyClick(grid, Qt::Key_Tab);
      if (QApplication::focusWidget() == grid) QTest::keyClick(grid, Qt::Key_Tab);
    } else if (action == "backtab") {
      QTest::keyClick(grid, Qt::Key_Backtab, Qt::ShiftModifier);
    } else if (action == "below") {
      const QRect last = form.Grid->visualRect(form.Grid->model()->index(2, 0));
      QTest::mouseClick(viewport, Qt::LeftButton, {}, QPoint(last.center().x(), last.bottom() + 30));
    } else if (action == "drag") {
      const QRect second = form.Grid->visualRect(form.Grid->model()->index(1, 0));
      const QRect third = form.Grid->visualRect(form.Grid->model()->index(2, 0));
      QTest::mousePress(viewport, Qt::LeftButton, {}, second.center());
      QMouseEvent move(QEvent::MouseMove, QPointF(third.center()), viewport->mapToGlobal(QPointF(third.center())),
                       Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(viewport, &move);
      QTest::mouseRelease(viewport, Qt::LeftButton, {}, third.center());
    } else {
      for (Qt::Key key : {Qt::Key_Right, Qt::Key_Home, Qt::Key_End}) QTest::keyClick(grid, key);
    }
    QCOMPARE(QApplication::focusWidget() == grid, keepsFocus);
    QCOMPARE(form.DBTableSubject->AsString(), std::string("Second"));
    const QModelIndexList highlighted = form.Grid->selectionModel()->selectedRows();
    QCOMPARE(highlighted.size(), 1);
    QCOMPARE(highlighted[0].row(), 1);
    QCOMPARE(form.Grid->currentIndex().row(), 1);
    form.Delete1->trigger();
    QCOMPARE(GridColumn(form), (QStringList{"First", "Third"}));
  }

  // ---- another copy's changes ----

  // Subjects another copy adds or deletes show within a second (the check
  // runs once a second), the current subject staying current while it
  // exists; the grid is not refreshed under an open editor, and what was
  // typed into it reaches the subject it was opened on.
  void anotherCopysChangesShowWithinASecond() {
    MakeFaqFiles(path_, kGames, "Games\r\n");
    TOtherCopy other(QFile::encodeName(path_ + kDataFileName).toStdString());
    TReportRecorder report;
    TScriptedPrompts prompts;
    TForm1 form(path_, prompts);
    QVERIFY(Show(form));
    ClickRow(form, 1);
    auto current = [&] { return QString::fromStdString(form.DBTableSubject->AsString()); };
    auto highlighted = [&] {
      const QModelIndexList rows = form.Grid->selectionModel()->selectedRows();
      return rows.size() == 1 ? GridColumn(form)[rows[0].row()] : QString();
    };
    constexpr int kWithin = 1000 + 500;  // a tick's wait, and room for a busy machine

    QVERIFY(other.Add("Games", "Fourth"));
    QVERIFY(other.Add("Cooking", "Elsewhere"));
    QTRY_COMPARE_WITH_TIMEOUT(GridColumn(form), (QStringList{"First", "Second", "Third", "Fourth"}), kWithin);
    QCOMPARE(current(), QString("Second"));
    QCOMPARE(highlighted(), QString("Second"));
    QVERIFY(other.Delete("First"));
    QTRY_COMPARE_WITH_TIMEOUT(GridColumn(form), (QStringList{"Second", "Third", "Fourth"}), kWithin);
    QCOMPARE(current(), QString("Second"));
    QCOMPARE(highlighted(), QString("Second"));
    QVERIFY(other.Delete("Second"));  // the current one: a neighbour takes its place
    QTRY_COMPARE_WITH_TIMEOUT(GridColumn(form), (QStringList{"Third", "Fourth"}), kWithin);
    QCOMPARE(highlighted(), current());
    QCOMPARE(form.DBMemo1->toPlainText(), QString::fromStdString(form.DBTableNote->AsString()));
    // Nothing changed since: the check finds nothing to refresh.
    const int refreshes = form.OtherCopyRefreshes();
    QTest::qWait(2200);
    QCOMPARE(form.OtherCopyRefreshes(), refreshes);

    // An edit in progress: another copy adds a subject meanwhile.
    ClickRow(form, 0);
    prompts.dialogs.push_back([&](QDialog& d) {
      return RunShown(d, [&](TOKBottomDlg& e) {
        e.Edit2->setText("Third, edited");
        QVERIFY(other.Add("Games", "Fifth"));
        QTest::qWait(kWithin);
        e.Memo1->setPlainText("typed while another copy added");
        e.BitBtn1->click();
      });
    });
    form.Edit1->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(GridColumn(form), (QStringList{"Third, edited", "Fourth", "Fifth"}), kWithin);
    QCOMPARE(current(), QString("Third, edited"));
    QCOMPARE(form.DBMemo1->toPlainText(), QString("typed while another copy added"));
    QVERIFY(report.messages.isEmpty());
    QVERIFY(prompts.asked.isEmpty());
  }

  // Another copy deletes the subject while its editor is open: OK offers
  // what was typed as a new subject of the same FAQ (Cancel drops it), and
  // nothing goes to the error report.
  void editingASubjectAnotherCopyDeletedKeepsWhatWasTyped_data() {
    QTest::addColumn<bool>("keep");
    QTest::newRow("added as new") << true;
    QTest::newRow("dropped") << false;
  }
  void editingASubjectAnotherCopyDeletedKeepsWhatWasTyped() {
    QFETCH(bool, keep);
    MakeFaqFiles(path_, kGames, "Games\r\n");
    TOtherCopy other(QFile::encodeName(path_ + kDataFileName).toStdString());
    TReportRecorder report;
    TScriptedPrompts prompts;
    TForm1 form(path_, prompts);
    QVERIFY(Show(form));
    ClickRow(form, 1);
    prompts.dialogs.push_back([&](QDialog& d) {
      return RunShown(d, [&](TOKBottomDlg& e) {
        QVERIFY(other.Delete("Second"));
        e.Edit2->setText("Second, edited");
        e.BitBtn1->click();
      });
    });
    prompts.answers.push_back(keep ? IUserPrompts::mrOK : IUserPrompts::mrCancel);
    Trigger(form.Edit1);
    QCOMPARE(report.messages, QStringList());
    QCOMPARE(prompts.Texts(), QStringList{kDeletedMeanwhileMessage});
    const QStringList rows = TableRows(path_);
    QCOMPARE(rows.size(), keep ? 5 : 4);
    if (keep) {
      QVERIFY2(rows.last().startsWith("Games|Second, edited|two\r\nlines|"), qPrintable(rows.last()));
      QCOMPARE(GridColumn(form), (QStringList{"First", "Third", "Second, edited"}));
    } else {
      QCOMPARE(GridColumn(form).size(), 2);
    }
  }

  // The window opens with the focus in the grid; Tab goes round the
  // window's controls without ever stopping on one of the five subject
  // buttons (where Return would run its command: Delete Subject does not
  // ask).
  void theKeyboardStartsInTheGridAndPassesTheToolButtonsBy() {
    MakeFaqFiles(path_, kGames, "Games\r\n");
    TScriptedPrompts prompts;
    TForm1 form(path_, prompts);
    QVERIFY(Show(form));
    form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(form.Grid));
    QList<QWidget*> visited;
    for (int i = 0; i < 20 && !visited.contains(QApplication::focusWidget()); ++i) {
      visited.append(QApplication::focusWidget());
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    for (QWidget* button : {form.SpeedButton1, form.SpeedButton2, form.SpeedButton3, form.SpeedButton4,
                            form.SpeedButton5})
      QVERIFY2(!visited.contains(button), qPrintable(button->toolTip()));
    QVERIFY(visited.contains(form.ComboBox1));
    QVERIFY(visited.contains(form.DBMemo1));
  }

  // ---- moving ----

  void movingExchangesNeighboursAndKeepsTheMovedSubjectSelected() {
    MakeFaqFiles(path_, kGames, "Games\r\n");
    TScriptedPrompts prompts;
    TForm1 form(path_, prompts);
    QVERIFY(Show(form));
    const QStringList start = TableRows(path_);
    // The first goes no higher, the last no lower.
    form.SpeedButton4->click();
    QCOMPARE(form.Grid->currentIndex().row(), 0);
    form.DBTable->Last();
    form.MoveDown1->trigger();
    QCOMPARE(form.Grid->currentIndex().row(), 2);
    QCOMPARE(TableRows(path_), start);

    form.DBTable->First();
    form.MoveDown1->trigger();
    QCOMPARE(GridColumn(form), (QStringList{"Second", "First", "Third"}));
    QCOMPARE(form.Grid->currentIndex().row(), 1);
    QCOMPARE(form.DBMemo1->toPlainText(), QString("one"));
    form.MoveDown1->trigger();
    QCOMPARE(GridColumn(form), (QStringList{"Second", "Third", "First"}));
    QCOMPARE(form.Grid->currentIndex().row(), 2);
    form.MoveUp1->trigger();
    form.MoveUp1->trigger();
    QCOMPARE(form.Grid->currentIndex().row(), 0);
    QCOMPARE(TableRows(path_), start);  // every field back where it was, the other FAQs untouched
    QVERIFY(prompts.asked.isEmpty());
  }

  // Another copy holds one of the two subjects locked: the move is refused
  // whole, nothing changes, the cursor stays and no lock is left behind.
  void aMoveAgainstALockedSubjectChangesNothing_data() {
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("step");
    QTest::addColumn<QString>("locked");
    QTest::newRow("up, the neighbour locked") << 1 << -1 << "First";
    QTest::newRow("down, the neighbour locked") << 1 << 1 << "Third";
    QTest::newRow("up, the moved one locked") << 1 << -1 << "Second";
    QTest::newRow("down, the moved one locked") << 0 << 1 << "First";
  }
  void aMoveAgainstALockedSubjectChangesNothing() {
    QFETCH(int, row);
    QFETCH(int, step);
    QFETCH(QString, locked);
    MakeFaqFiles(path_, kGames, "Games\r\n");
    TOtherCopy other(QFile::encodeName(path_ + kDataFileName).toStdString());
    TReportRecorder report;
    TScriptedPrompts prompts;
    TForm1 form(path_, prompts);
    QVERIFY(Show(form));
    form.DBTable->SetLockRetryCount(2);
    form.DBTable->SetLockWaitTime(10);
    const QStringList start = TableRows(path_);
    ClickRow(form, row);
    QVERIFY(other.Lock(locked.toStdString()));
    Trigger(step < 0 ? form.MoveUp1 : form.MoveDown1);
    QCOMPARE(report.messages.size(), 1);
    QVERIFY2(report.messages[0].contains("in use by another user"), qPrintable(report.messages[0]));
    QCOMPARE(form.DBTable->State(), Dbfw::dsBrowse);
    QCOMPARE(form.Grid->currentIndex().row(), row);
    QCOMPARE(GridColumn(form), (QStringList{"First", "Second", "Third"}));
    QVERIFY(other.Release());
    QCOMPARE(TableRows(path_), start);
    // Once the other copy lets go, the same move goes through: this copy
    // kept no lock of its own.
    Trigger(step < 0 ? form.MoveUp1 : form.MoveDown1);
    QCOMPARE(report.messages.size(), 1);
    QCOMPARE(form.Grid->currentIndex().row(), row + step);
    QVERIFY(other.Lock(GridColumn(form)[row].toStdString()));
    QVERIFY(other.Release());
  }

  // ---- creating and deleting FAQs ----

  void aNewFaqIsListedSelectedAndTakesSubjects() {
    MakeFaqTable(path_, kGames);
    TScriptedPrompts prompts;
    TForm1 form(path_, prompts);
    QVERIFY(Show(form));
    prompts.names.push_back(QString("Games"));
    form.NewFaq1->trigger();
    QCOMPARE(prompts.prompts, QStringList{"Create New FAQ|Enter a Name for a FAQ"});
    QCOMPARE(form.ComboBox1->currentText(), QString("Games"));
    QCOMPARE(GridColumn(form), (QStringList{"First", "Second", "Third"}));  // a name with subjects shows them
    prompts.names.push_back(QString("Bob's list"));
    form.NewFaq1->trigger();
    QCOMPARE(form.ComboBox1->currentIndex(), 1);
    QCOMPARE(form.Grid->model()->rowCount(), 0);
    QCOMPARE(ReadAll(path_ + kFaqListName), QByteArray("Games\r\nBob's list\r\n"));
    prompts.dialogs.push_back(TypeSubject("Q", "A"));
    form.Add1->trigger();
    QCOMPARE(GridColumn(form), QStringList{"Q"});
    QVERIFY(prompts.asked.isEmpty());
  }

  void aNewFaqNameIsRefused_data() {
    QTest::addColumn<QVariant>("name");  // null: the prompt is cancelled
    QTest::addColumn<QString>("message");
    QTest::newRow("cancelled") << QVariant() << QString();
    QTest::newRow("empty") << QVariant(QString()) << "needs a name";
    QTest::newRow("listed in other capitals") << QVariant(QString("games")) << "already an FAQ named \"Games\"";
    QTest::newRow("listed as it is") << QVariant(QString("Cooking")) << "already an FAQ named \"Cooking\"";
    QTest::newRow("prefix filter") << QVariant(QString("Tips*")) << "cannot end in \"*\"";
    QTest::newRow("only a star") << QVariant(QString("*")) << "cannot end in \"*\"";
    QTest::newRow("longer than FAQName") << QVariant(QString(51, QLatin1Char('x'))) << "at most 50 characters";
    QTest::newRow("outside cp1252") << QVariant(QString::fromUtf8("Кино")) << "Windows-1252";
    // The table stores "Cooking " as "Cooking": its subjects would join
    // the other FAQ's, and the chooser would list the name twice.
    QTest::newRow("a trailing blank") << QVariant(QString("Cooking ")) << "cannot begin or end with a blank";
    QTest::newRow("a new name ending in a blank") << QVariant(QString("Bicycles ")) << "cannot begin or end with a blank";
    QTest::newRow("a leading blank") << QVariant(QString(" Bicycles")) << "cannot begin or end with a blank";
    QTest::newRow("only blanks") << QVariant(QString("   ")) << "needs a name";
    QTest::newRow("outside cp1252, the character shown")
        << QVariant(QString::fromUtf8("Кино")) << QString::fromUtf8("character \"К\"");
  }
  void aNewFaqNameIsRefused() {
    QFETCH(QVariant, name);
    QFETCH(QString, message);
    MakeFaqFiles(path_, kGames, "Games\r\nCooking\r\n");
    TScriptedPrompts prompts;
    TForm1 form(path_, prompts);
    QVERIFY(Show(form));
    form.ComboBox1->setCurrentIndex(1);
    form.ComboBox1Change();
    prompts.names.push_back(name.isNull() ? std::nullopt : std::optional<QString>(name.toString()));
    form.NewFaq1->trigger();
    if (message.isEmpty()) {
      QVERIFY(prompts.asked.isEmpty());
    } else {
      QCOMPARE(prompts.asked.size(), 1);
      QVERIFY2(prompts.asked[0].text.contains(message), qPrintable(prompts.asked[0].text));
    }
    QCOMPARE(form.ComboBox1->count(), 2);
    QCOMPARE(form.ComboBox1->currentText(), QString("Cooking"));
    QCOMPARE(GridColumn(form), (QStringList{"Salt?"}));
    QCOMPARE(ReadAll(path_ + kFaqListName), QByteArray("Games\r\nCooking\r\n"));
  }

  // A name an older faq.lst holds with a trailing blank is the name its
  // subjects carry without it: the same name typed again is a duplicate.
  void aListedNameIsComparedWithoutItsBlanks() {
    MakeFaqFiles(path_, {}, "Bicycles \r\n");
    TScriptedPrompts prompts;
    TForm1 form(path_, prompts);
    QVERIFY(Show(form));
    prompts.names.push_back(QString("bicycles"));
    form.NewFaq1->trigger();
    QCOMPARE(prompts.Texts(), QStringList{"There is already an FAQ named \"Bicycles \" (capitals do not count). "
                                          "No FAQ was created."});
    QCOMPARE(form.ComboBox1->count(), 1);
  }

  void aFiftyCharacterNameFindsItsSubjects() {
    MakeFaqTable(path_, {});
    TScriptedPrompts prompts;
    TForm1 form(path_, prompts);
    QVERIFY(Show(form));
    prompts.names.push_back(QString(50, QLatin1Char('n')));
    form.NewFaq1->trigger();
    prompts.dialogs.push_back(TypeSubject("Q", "A"));
    form.Add1->trigger();
    QCOMPARE(GridColumn(form), QStringList{"Q"});
  }

  void deletingAnFaqAsksFirst() {
    MakeFaqFiles(path_, kGames, "Games\r\nCooking\r\n");
    TScriptedPrompts prompts;
    TForm1 form(path_, prompts);
    QVERIFY(Show(form));
    prompts.answers.push_back(IUserPrompts::mrCancel);
    form.DeleteFAQ1->trigger();
    QCOMPARE(prompts.asked.size(), 1);
    QCOMPARE(prompts.asked[0].text, QString(kDeleteFaqMessage));
    QCOMPARE(prompts.asked[0].caption, QString("Delete FAQ"));
    QCOMPARE(prompts.asked[0].buttons, IUserPrompts::mbOKCancel);
    QCOMPARE(form.ComboBox1->count(), 2);
    QCOMPARE(TableRows(path_).size(), 5);
  }

  // Exactly the FAQ's subjects go (not those of games); the first FAQ left
  // becomes current; deleting the last FAQ leaves nothing to add to.
  void deletingAnFaqRemovesItsSubjectsAndItsName() {
    MakeFaqFiles(path_, kGames, "Cooking\r\nEmpty\r\nGames\r\n");
    TScriptedPrompts prompts;
    TForm1 form(path_, prompts);
    QVERIFY(Show(form));
    form.ComboBox1->setCurrentIndex(2);
    form.ComboBox1Change();
    form.DeleteFAQ1->trigger();
    QCOMPARE(TableRows(path_),
             (QStringList{"Cooking|Salt?|Last.|12/1/2026", "games|Lower case|not Games|12/1/2026"}));
    QCOMPARE(form.ComboBox1->count(), 2);
    QCOMPARE(form.ComboBox1->currentText(), QString("Cooking"));
    QCOMPARE(GridColumn(form), QStringList{"Salt?"});
    QCOMPARE(ReadAll(path_ + kFaqListName), QByteArray("Cooking\r\nEmpty\r\n"));

    form.ComboBox1->setCurrentIndex(1);  // an FAQ without subjects: only its name goes
    form.ComboBox1Change();
    form.DeleteFAQ1->trigger();
    QCOMPARE(TableRows(path_).size(), 2);
    QCOMPARE(form.ComboBox1->currentText(), QString("Cooking"));

    form.DeleteFAQ1->trigger();  // the only FAQ
    QCOMPARE(form.ComboBox1->count(), 0);
    QCOMPARE(form.ComboBox1->currentText(), QString());
    QCOMPARE(form.Grid->model()->rowCount(), 0);
    QCOMPARE(ReadAll(path_ + kFaqListName), QByteArray());
    QCOMPARE(TableRows(path_).size(), 1);
    form.Add1->trigger();
    QCOMPARE(prompts.Texts().last(), QString(kCreateFaqFirstMessage));
  }

  // One subject of the FAQ is locked by another copy: the deletion is
  // refused whole and reported; every subject and the name stay.
  void deletingAnFaqWithALockedSubjectDeletesNothing() {
    MakeFaqFiles(path_, kGames, "Games\r\nCooking\r\n");
    TOtherCopy other(QFile::encodeName(path_ + kDataFileName).toStdString());
    TReportRecorder report;
    TScriptedPrompts prompts;
    TForm1 form(path_, prompts);
    QVERIFY(Show(form));
    form.DBTable->SetLockRetryCount(2);
    form.DBTable->SetLockWaitTime(10);
    const QStringList start = TableRows(path_);
    QVERIFY(other.Lock("Third"));
    Trigger(form.DeleteFAQ1);
    QCOMPARE(report.messages.size(), 1);
    QVERIFY2(report.messages[0].contains("in use by another user"), qPrintable(report.messages[0]));
    QCOMPARE(form.ComboBox1->count(), 2);
    QCOMPARE(form.ComboBox1->currentText(), QString("Games"));
    QCOMPARE(GridColumn(form), (QStringList{"First", "Second", "Third"}));
    QCOMPARE(ReadAll(path_ + kFaqListName), QByteArray("Games\r\nCooking\r\n"));
    QVERIFY(other.Release());
    QCOMPARE(TableRows(path_), start);
    // Released: the deletion now goes through, and no lock of ours was left.
    Trigger(form.DeleteFAQ1);
    QCOMPARE(report.messages.size(), 1);
    QCOMPARE(TableRows(path_).size(), 2);
    QCOMPARE(form.ComboBox1->currentText(), QString("Cooking"));
  }

 private:
  std::unique_ptr<QTemporaryDir> dir_;
  QString path_;
};

QTEST_MAIN(SubjectsTest)
#include "subjects_test.moc"
