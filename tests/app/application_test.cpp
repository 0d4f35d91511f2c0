// The application object as the program runs it: the session's request to
// end is a normal close, and the windows' titles are left as they are set.
// The test runs inside a TQuillApplication of its own (not QTEST_MAIN's).
#include <QDialog>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <csignal>

#include "app/application.h"
#include "app/mainform.h"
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
