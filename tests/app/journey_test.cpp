// One user's journey from an empty table through the real main window:
// two FAQs created, subjects added, edited and moved, Bob's list exported as
// a page and as text (compared byte for byte with the files kept beside this
// test), the FAQ deleted, the program closed and started again.
#include <QComboBox>
#include <QDate>
#include <QFile>
#include <QTableView>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

#include <string>

#include "access/table.h"
#include "app/mainform.h"
#include "framework/fields.h"
#include "tests/app/faq_table_fixture.h"
#include "tests/app/scripted_prompts.h"

using namespace Quill;

namespace {

// Returns a marker naming the path when the file cannot be opened, so a missing output or expected
// file fails the comparison with a readable message. Two different missing paths give different
// markers and never compare equal.
QByteArray ReadAll(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return "<missing " + path.toUtf8() + ">";
  return f.readAll();
}

// Reads column 0 for each row the model currently reports.
QStringList GridColumn(const TForm1& form) {
  QStringList out;
  QAbstractItemModel* m = form.Grid->model();
  for (int r = 0; r < m->rowCount(); ++r) out.append(m->data(m->index(r, 0)).toString());
  return out;
}

// Clicks the centre of the row's first cell on the viewport, so the selection goes through the
// grid's mouse handling as a user's would. The row must be visible for its rectangle to be on
// screen.
void ClickRow(TForm1& form, int row) {
  const QRect cell = form.Grid->visualRect(form.Grid->model()->index(row, 0));
  QTest::mouseClick(form.Grid->viewport(), Qt::LeftButton, {}, cell.center());
}

// Every record on disk as "FAQName|Subject|Note|DateAdded" (cp1252 read as
// Latin-1 is enough for the texts used here).
QStringList TableRows(const QString& dir) {
  // Opens the data file on its own, apart from any form, so it shows what was actually saved to
  // disk.
  Dbcomps::TVellumTable t;
  t.SetTableName(QFile::encodeName(dir + kDataFileName).toStdString());
  // Rows come in the order of the index named "Auto", which keeps the expected list order fixed.
  t.SetIndexFieldNames("Auto");
  t.Open();
  QStringList rows;
  for (t.First(); !t.Eof(); t.Next()) {
    const std::string row = t.FieldByName("FAQName")->AsString() + "|" + t.FieldByName("Subject")->AsString() +
                            "|" + t.FieldByName("Note")->AsString() + "|" + t.FieldByName("DateAdded")->AsString();
    rows.append(QString::fromLatin1(row.data(), static_cast<qsizetype>(row.size())));
  }
  return rows;
}

}  // namespace

class JourneyTest : public QObject {
  Q_OBJECT

 private slots:
  // Each step relies on the one before: both FAQs and all the subjects are created in this same
  // run, so the answers queued in prompts must match the order of the prompts the form raises.
  void fromAnEmptyTableToAPublishedFaqAndBack() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.path() + "/";
    // The table starts with no records and no faq.lst, so everything shown afterwards was made
    // through the window.
    MakeFaqTable(path, {});
    const QString cafe = QString::fromUtf8("Café: is x < y & z?");
    const QString cafeAnswer = QString::fromUtf8("Line one: é\nLine two: <b>not bold</b>\nLine three & last");
    TScriptedPrompts prompts;
    {
      TForm1 form(path, prompts);
      form.show();
      QVERIFY(QTest::qWaitForWindowExposed(&form));

      prompts.names = {QString("Tips"), QString("Bob's list")};
      form.NewFaq1->trigger();
      prompts.dialogs.push_back(TypeSubject("Keep it short", "One line will do."));
      form.SpeedButton1->click();
      form.NewFaq1->trigger();
      QCOMPARE(form.ComboBox1->currentText(), QString("Bob's list"));
      QCOMPARE(form.Grid->model()->rowCount(), 0);

      prompts.dialogs.push_back(TypeSubject(cafe, cafeAnswer));
      prompts.dialogs.push_back(TypeSubject("How do I start?", "Press Start."));
      prompts.dialogs.push_back(TypeSubject("Where to start", "At the top."));
      // Each Add consumes the next queued subject dialog in order.
      for (int i = 0; i < 3; ++i) form.Add1->trigger();
      QCOMPARE(GridColumn(form), (QStringList{cafe, "How do I start?", "Where to start"}));

      ClickRow(form, 1);
      prompts.dialogs.push_back(TypeSubject("How do I begin?", "Press Start, then wait."));
      form.SpeedButton2->click();

      ClickRow(form, 2);
      form.SpeedButton4->click();  // up
      QCOMPARE(GridColumn(form), (QStringList{cafe, "Where to start", "How do I begin?"}));
      ClickRow(form, 0);
      form.SpeedButton5->click();  // down
      QCOMPARE(GridColumn(form), (QStringList{"Where to start", cafe, "How do I begin?"}));
      // The selection moves with the subject: the café entry went from row 0 to row 1. Its answer
      // appears as plain text, with its line breaks kept and its markup not applied.
      QCOMPARE(form.Grid->currentIndex().row(), 1);
      QCOMPARE(form.DBMemo1->toPlainText(), cafeAnswer);

      prompts.saveAs = {path + "Bob's list.htm", path + "bob.txt"};
      form.AsHTML1->trigger();
      form.AsText1->trigger();
      // Both exports are offered the FAQ's name with ".htm" as the proposed file name.
      QCOMPARE(prompts.proposed, (QStringList{"Bob's list.htm", "Bob's list.htm"}));
      QCOMPARE(ReadAll(path + "Bob's list.htm"), ReadAll(QUILL_APP_TESTS_DIR "/expected/bobs-list.htm"));
      QCOMPARE(ReadAll(path + "bob.txt"), ReadAll(QUILL_APP_TESTS_DIR "/expected/bobs-list.txt"));

      form.DeleteFAQ1->trigger();
      QCOMPARE(form.ComboBox1->currentText(), QString("Tips"));
      QCOMPARE(GridColumn(form), QStringList{"Keep it short"});
      // Deleting the FAQ asks only one question, the confirmation.
      QCOMPARE(prompts.asked.size(), 1);  // only the confirmation
      form.Exit1->trigger();
    }
    // DateAdded holds the day of the run, with no leading zeros in the month or the day.
    const QString today = QDate::currentDate().toString("M/d/yyyy");
    QCOMPARE(TableRows(path), QStringList{"Tips|Keep it short|One line will do.|" + today});
    QCOMPARE(ReadAll(path + kFaqListName), QByteArray("Tips\r\n"));

    // The same prompts object is reused, so any question raised on restart would show up in asked.
    TForm1 again(path, prompts);
    again.show();
    QVERIFY(QTest::qWaitForWindowExposed(&again));
    QCOMPARE(again.ComboBox1->count(), 1);
    QCOMPARE(again.ComboBox1->currentText(), QString("Tips"));
    QCOMPARE(GridColumn(again), QStringList{"Keep it short"});
    QCOMPARE(again.DBMemo1->toPlainText(), QString("One line will do."));
    QCOMPARE(prompts.asked.size(), 1);
  }
};

QTEST_MAIN(JourneyTest)
#include "journey_test.moc"
