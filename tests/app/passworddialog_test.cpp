// The password dialog, driven offscreen: its controls as the user finds
// them, what each button does to the session's password list, and the whole
// road from an encrypted table through the session to the dialog and back.
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

#include "access/errors.h"
#include "access/session.h"
#include "app/passworddialog.h"
#include "app/userprompts.h"
#include "engine/base/errors.h"
#include "engine/base/session.h"
#include "engine/datafile/datafile.h"
#include "tests/datafile/datafile_fixture.h"

using namespace Quill;

namespace {

// Asks the engine's file session itself, not the dialog, whether the password is in its list; the
// session lock is held for the whole query.
bool Knows(const std::string& password) {
  Dbcomps::TSessionLock lock(Dbcomps::Session());
  return Dbbase::GetCurrentFileSession().CheckForPassword(password);
}

// The number of passwords in the session's list, read under the same lock; it shows whether an OK
// with an empty edit box added an entry.
int Count() {
  Dbcomps::TSessionLock lock(Dbcomps::Session());
  return Dbbase::GetCurrentFileSession().Passwords().Count();
}

// Answers the dialog as a user would: what act does with it.
class TDialogUser : public IUserPrompts {
 public:
  // Plays the user's part in place of a modal event loop; when it is empty the dialog is answered
  // Rejected.
  std::function<void(TVellumPasswordDialog&)> act;
  // Counts ExecDialog calls, which is how many times the password prompt was shown.
  int shown = 0;
  TAnswer MessageDlg(QWidget*, const QString&, TKind, TButtons) override { return mrOK; }
  bool InputQuery(QWidget*, const QString&, const QString&, QString&) override { return false; }
  QString SaveFileName(QWidget*, const QString&, const QString&, const QString&) override { return {}; }
  int ExecDialog(QDialog& d) override {
    ++shown;
    // A dynamic_cast to a reference throws std::bad_cast if this prompt is ever handed some other
    // dialog.
    auto& dialog = dynamic_cast<TVellumPasswordDialog&>(d);
    // Set before act runs, so a script that clicks nothing, or clicks Cancel, returns Rejected;
    // only an OK click turns the result into Accepted.
    dialog.setResult(QDialog::Rejected);
    if (act) act(dialog);
    return dialog.result();
  }
};

}  // namespace

class PasswordDialogTest : public QObject {
  Q_OBJECT

 private slots:
  // Every test starts with an open session and an empty password list, so no password from an
  // earlier test satisfies a later one.
  void init() {
    Dbcomps::Session().Open();
    Dbcomps::Session().RemoveAllPasswords();
  }

  void TheDialogOpensAsTheUserExpects() {
    TVellumPasswordDialog d(Dbcomps::Session());
    QCOMPARE(d.windowTitle(), QString("Enter password"));
    QCOMPARE(d.size(), QSize(273, 132));
    QCOMPARE(d.GroupBox1->title(), QString("Password"));
    QCOMPARE(d.Edit->echoMode(), QLineEdit::Password);
    QCOMPARE(d.AddButton->text(), QString("&Add"));
    QCOMPARE(d.RemoveButton->text(), QString("&Remove"));
    QCOMPARE(d.RemoveAllButton->text(), QString("Re&move all"));
    QCOMPARE(d.OKButton->text(), QString("&OK"));
    QCOMPARE(d.CancelButton->text(), QString("Cancel"));
    QVERIFY(d.OKButton->isDefault());
    // With the edit box empty, only Remove all is enabled.
    QVERIFY(!d.AddButton->isEnabled());
    QVERIFY(!d.RemoveButton->isEnabled());
    QVERIFY(!d.OKButton->isEnabled());
    QVERIFY(d.RemoveAllButton->isEnabled());
    // For a person's eye: QUILL_SCREENSHOT_DIR=dir keeps a picture.
    if (qEnvironmentVariableIsSet("QUILL_SCREENSHOT_DIR")) {
      d.show();
      QTest::keyClicks(d.Edit, "secret");
      d.grab().save(qEnvironmentVariable("QUILL_SCREENSHOT_DIR") + "/password-dialog.png");
    }
  }

  void TheButtonsEditTheSessionsList() {
    TVellumPasswordDialog d(Dbcomps::Session());
    d.show();
    QTest::keyClicks(d.Edit, "first");
    // Any typed text enables Add, Remove and OK together; clearing the box disables OK again.
    QVERIFY(d.AddButton->isEnabled() && d.RemoveButton->isEnabled() && d.OKButton->isEnabled());
    d.Edit->clear();
    QVERIFY(!d.OKButton->isEnabled());

    QTest::keyClicks(d.Edit, "first");
    QTest::mouseClick(d.AddButton, Qt::LeftButton);
    QVERIFY(Knows("first"));
    QCOMPARE(d.Edit->text(), QString());
    // After an Add, OK stays enabled with an empty edit box.
    QVERIFY(d.OKButton->isEnabled());
    QVERIFY(!d.AddButton->isEnabled());

    QTest::keyClicks(d.Edit, "second");
    QTest::mouseClick(d.AddButton, Qt::LeftButton);
    QTest::keyClicks(d.Edit, "first");
    // Remove takes out only the typed password; "second" stays in the list.
    QTest::mouseClick(d.RemoveButton, Qt::LeftButton);
    QVERIFY(!Knows("first"));
    QVERIFY(Knows("second"));

    // OK with an empty edit box hands "" on (the list ignores it) and closes.
    QTest::mouseClick(d.OKButton, Qt::LeftButton);
    QCOMPARE(d.result(), int(QDialog::Accepted));
    // Only "second" is left: the "" handed on by OK did not add an entry.
    QCOMPARE(Count(), 1);
  }

  void RemoveAllThenCancelLeavesNoPasswords() {
    // "old" is listed before the dialog opens; Remove all acts at once, and Cancel does not bring
    // it back, so the count ends at 0.
    Dbcomps::Session().AddPassword("old");
    TVellumPasswordDialog d(Dbcomps::Session());
    d.show();
    QTest::mouseClick(d.RemoveAllButton, Qt::LeftButton);
    QTest::mouseClick(d.CancelButton, Qt::LeftButton);
    QCOMPARE(d.result(), int(QDialog::Rejected));
    QCOMPARE(Count(), 0);
  }

  void AnEncryptedTableAsksThroughTheDialog() {
    QTemporaryDir dir;
    const std::string path = dir.path().toStdString() + "/secret";
    {
      Dbdata::TDataFile t;
      t.SetFileName(path);
      t.SetExclusive(true);
      std::vector<Dbbase::TFieldDefinition> fields = {dftest::Field("ID", Dbbase::dtInteger)};
      dftest::Number(fields);
      std::vector<Dbindx::TKeyDefinition> keys = {dftest::Key("", {1}, true)};
      Dbcomps::TSessionLock lock(Dbcomps::Session());
      // The table is created encrypted with the password "opensesame", under the session lock.
      t.CreateDataFile(0, 0, 0, 0, true, "opensesame", "", 512, 1, fields.data(), 0, keys.data(), true);
    }
    TDialogUser user;
    TQtPasswordPrompt prompt(user);
    // Installed for the whole session, so opening the encrypted file without a known password goes
    // through TQtPasswordPrompt to TDialogUser.
    Dbcomps::SetPasswordPrompt(&prompt);
    // Returns 0 when the file opens, otherwise the code of the engine error's first entry.
    auto open = [&]() -> std::int32_t {
      Dbdata::TDataFile t;
      t.SetFileName(path);
      try {
        Dbcomps::Session().OpenDataFile(t);
      } catch (const Dbcomps::EVellumEngineError& e) {
        return e.Errors(0).ErrorCode();
      }
      return 0;
    };

    // Wrong, then right: the dialog comes again.
    int attempt = 0;
    Dbcomps::Session().RemoveAllPasswords();
    user.act = [&](TVellumPasswordDialog& d) {
      // The first showing types "guess", which does not open the file; the second types the right
      // password, so the file opens after two showings.
      QTest::keyClicks(d.Edit, ++attempt == 1 ? "guess" : "opensesame");
      QTest::mouseClick(d.OKButton, Qt::LeftButton);
    };
    QCOMPARE(open(), 0);
    QCOMPARE(user.shown, 2);

    // Cancel: the engine's error for a missing password.
    Dbcomps::Session().RemoveAllPasswords();
    user.shown = 0;
    user.act = [&](TVellumPasswordDialog& d) { QTest::mouseClick(d.CancelButton, Qt::LeftButton); };
    // Cancel gives up after a single showing, and the open fails with the engine's
    // insufficient-rights code.
    QCOMPARE(open(), std::int32_t(Dbbase::VE_NOTSUFFTABLERIGHTS));
    QCOMPARE(user.shown, 1);
    // Cleared so that no later open reaches the prompt and user, both destroyed when this test
    // returns.
    Dbcomps::SetPasswordPrompt(nullptr);
  }
};

QTEST_MAIN(PasswordDialogTest)
#include "passworddialog_test.moc"
