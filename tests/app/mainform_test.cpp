// The main window's start-up, faq.lst handling, sizing, memo hint, help and
// about box, driven offscreen with a fake user who answers every prompt.
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QGroupBox>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QPlainTextEdit>
#include <QStatusBar>
#include <QTableView>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QtTest>

#include "app/aboutbox.h"
#include "app/faqlist.h"
#include "app/helpwindow.h"
#include "app/mainform.h"
#include "app/userprompts.h"

using namespace Quill;

namespace {

class TFakePrompts : public IUserPrompts {
 public:
  QStringList messages;
  QStringList dialogs;
  TAnswer MessageDlg(QWidget*, const QString& text, TKind, TButtons) override {
    messages.append(text);
    return mrOK;
  }
  bool InputQuery(QWidget*, const QString&, const QString&, QString&) override { return false; }
  QString SaveFileName(QWidget*, const QString&, const QString&, const QString&) override { return {}; }
  int ExecDialog(QDialog& d) override {
    dialogs.append(d.windowTitle());
    return QDialog::Accepted;
  }
};

QByteArray ReadAll(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return "<missing>";
  return f.readAll();
}

void WriteAll(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

}  // namespace

class MainFormTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    path_ = dir_->path() + "/";
  }

  void startsWithTheNamesOfFaqLst() {
    WriteAll(path_ + kDataFileName, "");
    WriteAll(path_ + kFaqListName, "Games\r\nCooking\r\n");
    TFakePrompts prompts;
    {
      TForm1 form(path_, prompts);
      QCOMPARE(form.ComboBox1->count(), 2);
      QCOMPARE(form.ComboBox1->itemText(0), QString("Games"));
      QCOMPARE(form.ComboBox1->itemText(1), QString("Cooking"));
      QCOMPARE(form.ComboBox1->currentText(), QString("Games"));
      QVERIFY(prompts.messages.isEmpty());
    }
    QCOMPARE(ReadAll(path_ + kFaqListName), QByteArray("Games\r\nCooking\r\n"));
  }

  void withoutFaqLstStartsEmptyAndWritesAnEmptyFile() {
    WriteAll(path_ + kDataFileName, "");
    TFakePrompts prompts;
    {
      TForm1 form(path_, prompts);
      QCOMPARE(form.ComboBox1->count(), 0);
      QCOMPARE(form.ComboBox1->currentText(), QString());
    }
    QVERIFY(QFile::exists(path_ + kFaqListName));
    QCOMPARE(ReadAll(path_ + kFaqListName), QByteArray());
  }

  void withoutTheTableTellsOnceAndLeavesFaqLstAlone() {
    const QByteArray original("Games\nCooking");
    WriteAll(path_ + kFaqListName, original);
    TFakePrompts prompts;
    {
      TForm1 form(path_, prompts);
      QCOMPARE(prompts.messages, QStringList{QString(kMissingTableMessage)});
      QCOMPARE(form.ComboBox1->count(), 0);
      QVERIFY(!form.TableFound());
      form.close();  // closing must not rewrite the list either
    }
    QCOMPARE(prompts.messages.size(), 1);
    QCOMPARE(ReadAll(path_ + kFaqListName), original);
  }

  void lineEndsAreReadInEveryFormAndWrittenAsCrLf() {
    WriteAll(path_ + kDataFileName, "");
    WriteAll(path_ + kFaqListName, "Games\nCooking\n\nLast");
    TFakePrompts prompts;
    {
      TForm1 form(path_, prompts);
      QCOMPARE(form.ComboBox1->count(), 4);
      QCOMPARE(form.ComboBox1->itemText(2), QString());
      QCOMPARE(form.ComboBox1->itemText(3), QString("Last"));
    }
    QCOMPARE(ReadAll(path_ + kFaqListName), QByteArray("Games\r\nCooking\r\n\r\nLast\r\n"));
  }

  void parsesTheFaqListFormat_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("names");
    QTest::newRow("empty") << QByteArray() << QStringList{};
    QTest::newRow("crlf") << QByteArray("a\r\nb\r\n") << QStringList{"a", "b"};
    QTest::newRow("cr only") << QByteArray("a\rb\r") << QStringList{"a", "b"};
    QTest::newRow("no last end") << QByteArray("a\r\nb") << QStringList{"a", "b"};
    QTest::newRow("empty lines") << QByteArray("\r\n\n\r") << QStringList{"", "", ""};
    QTest::newRow("lf cr is two ends") << QByteArray("a\n\rb") << QStringList{"a", "", "b"};
    QTest::newRow("duplicates kept") << QByteArray("x\nx\n") << QStringList{"x", "x"};
    QTest::newRow("cp1252") << QByteArray("Caf\xe9 \x80\r\n") << QStringList{QString::fromUtf8("Café €")};
  }
  void parsesTheFaqListFormat() {
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, names);
    QCOMPARE(ParseFaqList(std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()))), names);
  }

  void refusesNamesTheCodePageCannotHold() {
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, FormatFaqList({QString::fromUtf8("Кино")}));
    QCOMPARE(FormatFaqList({QString::fromUtf8("Café €")}), std::string("Caf\xe9 \x80\r\n"));
  }

  void staysAtLeast400By400AndSizesTheColumns() {
    WriteAll(path_ + kDataFileName, "");
    TFakePrompts prompts;
    TForm1 form(path_, prompts);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.resize(300, 300);
    QTRY_COMPARE(form.size(), QSize(400, 400));
    form.Grid->resize(482, 200);
    form.FormResize();
    QCOMPARE(form.Grid->columnWidth(0), 385);
    QCOMPARE(form.Grid->columnWidth(1), 86);
    QCOMPARE(form.GroupBox1->title(), QString("Subject Description"));
    QCOMPARE(form.GroupBox1->height(), 183);
    QCOMPARE(form.Panel1->height(), 41);
    QVERIFY(form.DBMemo1->isReadOnly());
  }

  void memoFocusShowsTheHint() {
    WriteAll(path_ + kDataFileName, "");
    TFakePrompts prompts;
    TForm1 form(path_, prompts);
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    form.DBMemo1->setFocus();
    QTRY_COMPARE(form.statusBar()->currentMessage(), QString(kMemoHint));
    form.Grid->setFocus();
    QTRY_COMPARE(form.statusBar()->currentMessage(), QString());
  }

  void helpOpensAtWelcomeAndAboutShowsTheBox() {
    WriteAll(path_ + kDataFileName, "");
    TFakePrompts prompts;
    TForm1 form(path_, prompts);
    form.Help2->trigger();
    auto* help = qobject_cast<THelpWindow*>(form.HelpWindow());
    QVERIFY(help);
    QVERIFY(help->Loaded());
    QVERIFY(help->Browser()->toPlainText().contains("Welcome to Quillmere"));
    form.About1->trigger();
    QCOMPARE(prompts.dialogs, QStringList{"About Quillmere"});
    TAboutBox box;
    QCOMPARE(box.size(), QSize(298, 238));
    QVERIFY(box.OKButton->isDefault());
  }

  void commandsShareOneActionAcrossMenuButtonAndPopup() {
    WriteAll(path_ + kDataFileName, "");
    TFakePrompts prompts;
    TForm1 form(path_, prompts);
    QCOMPARE(form.SpeedButton1->defaultAction(), form.Add1);
    QCOMPARE(form.SpeedButton4->toolTip(), QString("Move Subject Up"));
    QVERIFY(form.PopupMenu1->actions().contains(form.Delete1));
    QCOMPARE(form.ComboBox1->toolTip(), QString("Select Which FAQ List To View"));
  }

 private:
  std::unique_ptr<QTemporaryDir> dir_;
  QString path_;
};

QTEST_MAIN(MainFormTest)
#include "mainform_test.moc"
