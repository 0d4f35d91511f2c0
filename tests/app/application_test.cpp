// The application object as the program runs it: the session's request to
// end is a normal close, and the windows' titles are left as they are set.
// The test runs inside a TQuillApplication of its own (not QTEST_MAIN's).
#include <QDialog>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <csignal>
#include <functional>

#include "access/table.h"

#include "app/application.h"
#include "app/mainform.h"
#include "app/subjecteditor.h"
#include "app/userprompts.h"
#include "tests/app/faq_table_fixture.h"

using namespace Quill;

namespace {

class TSilentPrompts : public IUserPrompts {
 public:
  QStringList messages;
  TAnswer MessageDlg(QWidget*, const QString& text, TKind, TButtons) override {
    messages.append(text);
    return mrOK;
  }
  bool InputQuery(QWidget*, const QString&, const QString&, QString&) override { return false; }
  QString SaveFileName(QWidget*, const QString&, const QString&, const QString&) override { return {}; }
  int ExecDialog(QDialog& d) override { return d.exec(); }
};

QByteArray ReadAll(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return "<missing>";
  return f.readAll();
}

TForm1* FindMainWindow() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* form = qobject_cast<TForm1*>(w)) return form;
  return nullptr;
}

}  // namespace

class ApplicationTest : public QObject {
  Q_OBJECT

 private slots:
  // SIGTERM (logout), SIGHUP and SIGINT close the program as its user would:
  // open dialogs first, then the main window, whose closing rewrites faq.lst
  // (here from LF to CR LF line ends: proof that it ran).  Each signal is
  // raised once: after it, the signal ends the process at once.
  void aSignalToEndClosesTheWindowsNormally_data() {
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("dialogOpen");
    QTest::newRow("SIGTERM") << int(SIGTERM) << false;
    QTest::newRow("SIGHUP while a dialog is open") << int(SIGHUP) << true;
    QTest::newRow("SIGINT") << int(SIGINT) << false;
  }
  void aSignalToEndClosesTheWindowsNormally() {
    QFETCH(int, signal);
    QFETCH(bool, dialogOpen);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.path() + "/";
    MakeFaqTable(path, {});
    {
      QFile list(path + kFaqListName);
      QVERIFY(list.open(QIODevice::WriteOnly));
      list.write("Games\nCooking");
    }
    TSilentPrompts prompts;
    static_cast<TQuillApplication*>(QCoreApplication::instance())->ListenForEndSignals();
    TForm1 form(path, prompts);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));

    if (dialogOpen) {
      QDialog dialog(&form);
      QTimer::singleShot(0, [signal] { std::raise(signal); });
      QCOMPARE(dialog.exec(), int(QDialog::Rejected));
    } else {
      std::raise(signal);
    }
    QTRY_VERIFY(!form.isVisible());
    QCOMPARE(ReadAll(path + kFaqListName), QByteArray("Games\r\nCooking\r\n"));
    QVERIFY(prompts.messages.isEmpty());
  }

  // SIGTERM while a modal state holds still ends the program, as its user
  // would: the start-up message box (no table) counts as answered and the
  // window never opens; the subject editor after a refused OK counts as
  // cancelled and nothing typed into it is stored.  Each run has a watchdog:
  // a program that ignored the signal would run on, and the watchdog ends
  // its event loop with 99.
  void aSignalToEndEndsEveryModalState_data() {
    QTest::addColumn<bool>("withTable");
    QTest::newRow("the start-up box without a table") << false;
    QTest::newRow("the subject editor after a refused OK") << true;
  }
  void aSignalToEndEndsEveryModalState() {
    QFETCH(bool, withTable);
    auto* app = static_cast<TQuillApplication*>(QCoreApplication::instance());
    app->ListenForEndSignals();
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.path() + "/";
    if (withTable) {
      MakeFaqTable(path, {{"Games", "First", "one"}});
      QFile list(path + kFaqListName);
      QVERIFY(list.open(QIODevice::WriteOnly));
      list.write("Games\n");
    }
    TQtPrompts prompts;
    bool typed = false;
    // Once a modal window is up: fill it in as the user would, then the
    // signal arrives.
    std::function<void()> whenModal = [&] {
      QWidget* modal = QApplication::activeModalWidget();
      if (!modal) return QTimer::singleShot(20, whenModal);
      if (auto* editor = qobject_cast<TOKBottomDlg*>(modal)) {
        editor->Edit2->setText("Half typed");
        editor->BitBtn1->click();  // refused: no answer yet
        typed = editor->isVisible();
      }
      std::raise(SIGTERM);
    };
    QTimer::singleShot(20, [&] {
      if (TForm1* form = FindMainWindow(); form && withTable) {
        QTimer::singleShot(20, whenModal);
        form->Add1->trigger();
      }
    });
    if (!withTable) QTimer::singleShot(20, whenModal);
    QTimer watchdog;
    watchdog.setSingleShot(true);
    connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    watchdog.start(5000);
    QCOMPARE(RunProgram(*app, path, prompts), 0);
    QVERIFY(EndRequested());
    QVERIFY(!FindMainWindow());
    QVERIFY(!QApplication::activeModalWidget());
    if (withTable) {
      QVERIFY(typed);
      QCOMPARE(ReadAll(path + kFaqListName), QByteArray("Games\r\n"));  // the window closed as a user closes it
      Dbcomps::TVellumTable t;
      t.SetTableName(QFile::encodeName(path + kDataFileName).toStdString());
      t.Open();
      QCOMPARE(t.RecordCount(), 1);
    } else {
      QCOMPARE(ReadAll(path + kFaqListName), QByteArray("<missing>"));
    }
  }

  // Qt appends an application display name, once one is set, to every window
  // title that does not end with it ("Quillmere Help — Quillmere"); the
  // program sets none, so the display name is simply the application's name.
  void noDisplayNameIsAddedToTheTitles() {
    QCOMPARE(QCoreApplication::applicationName(), QString("Quillmere"));
    QCoreApplication::setApplicationName("Probe");
    QCOMPARE(QGuiApplication::applicationDisplayName(), QString("Probe"));
    QCoreApplication::setApplicationName("Quillmere");
  }
};

int main(int argc, char** argv) {
  TQuillApplication app(argc, argv);
  ApplicationTest test;
  QTEST_SET_MAIN_SOURCE_PATH
  // Qt Test's own handler of fatal signals would take SIGTERM, SIGHUP and
  // SIGINT first (with a stack trace); these are the program's to handle.
  QStringList args = app.arguments();
  args.insert(1, "-nocrashhandler");
  return QTest::qExec(&test, args);
}

#include "application_test.moc"
