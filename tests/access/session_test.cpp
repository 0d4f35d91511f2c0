// Sessions, databases and the password question of the data-access layer.
#include "access/session.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <memory>
#include <string>

#include "access/database.h"
#include "access/errors.h"
#include "engine/base/errors.h"
#include "engine/base/session.h"
#include "engine/datafile/datafile.h"
#include "tests/datafile/datafile_fixture.h"
#include "tests/support/access_fixture.h"

using namespace Dbcomps;

namespace {

using testsupport::MessageOf;


// Gives each test a fresh data-access state: Reset runs both before and after the test, and each
// test gets its own scratch directory in dir_.
class SessionTest : public ::testing::Test {
 protected:
  // Reset comes first so that no session, database, prompt or running engine is carried over
  // before the scratch directory is made.
  void SetUp() override {
    Reset();
    dir_ = testsupport::MakeScratchDir("vellum-access");
  }
  // The forms in owned_ are destroyed before Reset walks the session list, and the scratch
  // directory is removed only after the engine has been stopped.
  void TearDown() override {
    owned_.clear();
    Reset();
    testsupport::RemoveScratchDir(dir_);
  }
  // Only the default session, inactive, and no engine.
  static void Reset() {
    TVellumSessionList& list = Sessions();
    // Walks from the last index down, so a session that leaves the list on deletion does not make
    // the loop skip the next one; the default session is only closed, never deleted.
    for (int i = list.Count() - 1; i >= 0; --i)
      if (list.Sessions(i) != &Session()) delete list.Sessions(i);
    Session().Close();
    // A handler from PasswordTest captures locals of its test, so it must not outlive that test.
    Session().OnPassword = nullptr;
    // The temporary-database test turns KeepConnections off, so the default value is restored
    // here.
    Session().SetKeepConnections(true);
    // Deletes the databases still owned by the default session, such as those created with
    // &Session() as owner.
    for (TVellumDatabase* d : Session().Databases()) delete d;
    // Scripted prompts live on a test's stack, so none may stay installed.
    SetPasswordPrompt(nullptr);
    // Stops the engine only if it runs, so the next test's ASSERT_FALSE(VellumInitialized) holds.
    if (Dbbase::VellumInitialized()) Dbbase::ExitVellum();
  }

  // An empty name leaves the session unnamed, which the auto-name test needs. Callers never delete
  // the result; Reset deletes every non-default session.
  TVellumSession* NewSession(const std::string& name, Dbfw::TComponent* owner = nullptr) {
    auto* s = new TVellumSession(owner);
    if (!name.empty()) s->SetSessionName(name);
    return s;
  }

  std::string dir_;
  // Owner components (forms) kept alive until TearDown.
  std::vector<std::unique_ptr<Dbfw::TComponent>> owned_;
};

TEST_F(SessionTest, TheDefaultSessionStartsAndStopsTheEngine) {
  ASSERT_FALSE(Dbbase::VellumInitialized());
  // Both an empty name and any spelling of "Default" find the default session.
  EXPECT_EQ(Sessions().FindSession(""), &Session());
  EXPECT_EQ(Sessions().FindSession("dEfAuLt"), &Session());
  EXPECT_EQ(Session().SessionName(), "Default");
  EXPECT_TRUE(Session().IsDefault());
  EXPECT_EQ(Session().EngineVersion(), "1.19");

  // The first database a data set asks for starts it.
  TVellumDatabase* d = Session().OpenDatabase("");
  EXPECT_TRUE(Session().Active());
  EXPECT_TRUE(Dbbase::VellumInitialized());
  // Once active, the default session's handle is the engine's current file session.
  EXPECT_EQ(Session().Handle(), Dbbase::CurrentFileSessionOrNull());
  EXPECT_EQ(Sessions().CurrentSession(), &Session());
  Session().CloseDatabase(d);

  // A second session needs the engine; stopping the default session stops
  // the other first, then the engine.
  TVellumSession* other = NewSession("Other");
  other->Open();
  EXPECT_TRUE(other->Active());
  // Each session gets an engine handle of its own.
  EXPECT_NE(other->Handle(), Session().Handle());
  Session().Close();
  EXPECT_FALSE(other->Active());
  EXPECT_FALSE(Dbbase::VellumInitialized());
  // Opening another session starts the default one first, because that is what starts the engine.
  other->Open();  // starts the default session again
  EXPECT_TRUE(Session().Active());
  other->Close();
  // After the other session closes, the default session's handle is current again.
  EXPECT_EQ(Dbbase::CurrentFileSessionOrNull(), Session().Handle());
}

TEST_F(SessionTest, SessionsKeepTheirOwnPrivateDirectoriesAndPasswords) {
  TVellumSession* one = NewSession("One");
  TVellumSession* two = NewSession("Two");
  one->SetPrivateDir(dir_ + "/One");
  EXPECT_EQ(one->PrivateDir(), dir_ + "/One");  // inactive: the stored text, its case kept
  // Changed before Open, so the lower-case path is the one each later check expects.
  one->SetPrivateDir(dir_ + "/one");
  one->Open();
  two->Open();
  // Set while two is already active, unlike one.
  two->SetPrivateDir(dir_ + "/two");
  EXPECT_EQ(one->PrivateDir(), dir_ + "/one");
  EXPECT_EQ(two->PrivateDir(), dir_ + "/two");
  // The default session never had a private directory set, so it reports empty text.
  EXPECT_EQ(Session().PrivateDir(), "");

  one->AddPassword("alpha");
  two->AddPassword("beta");
  // Asks the engine's current file session while a TSessionLock on s is held, so each check reads
  // that session's password list alone.
  auto knows = [](TVellumSession& s, const std::string& p) {
    TSessionLock lock(s);
    return Dbbase::GetCurrentFileSession().CheckForPassword(p);
  };
  EXPECT_TRUE(knows(*one, "alpha"));
  EXPECT_FALSE(knows(*one, "beta"));
  EXPECT_TRUE(knows(*two, "beta"));
  EXPECT_FALSE(knows(Session(), "alpha"));
  one->AddPassword(std::string(300, 'p'));  // cut to 255
  // After the cut, the first 255 characters of the 300-character password are what is stored.
  EXPECT_TRUE(knows(*one, std::string(255, 'p')));
  one->RemovePassword("alpha");
  EXPECT_FALSE(knows(*one, "alpha"));
  // Clears only one's passwords; two still knows beta.
  one->RemoveAllPasswords();
  EXPECT_FALSE(knows(*one, std::string(255, 'p')));
  EXPECT_TRUE(knows(*two, "beta"));

  std::vector<std::string> names;
  Sessions().GetSessionNames(names);
  // The default session comes first, then the others in the order they were made.
  EXPECT_EQ(names, (std::vector<std::string>{"Default", "One", "Two"}));
}

TEST_F(SessionTest, ATemporaryDatabaseServesADirectoryWhileDataSetsUseIt) {
  // Runs the same steps with KeepConnections on and off; only what happens after the last close
  // differs.
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "KeepConnections" : "no KeepConnections");
    Session().SetKeepConnections(keep);
    TVellumDatabase* a = Session().OpenDatabase(dir_);
    TVellumDatabase* b = Session().OpenDatabase(dir_);
    ASSERT_EQ(a, b);
    EXPECT_TRUE(a->Temporary());
    EXPECT_TRUE(a->Connected());
    // The same directory opened twice gives one temporary database with a count of 2.
    EXPECT_EQ(a->RefCount(), 2);
    EXPECT_EQ(a->GetDirectory(), dir_);
    EXPECT_EQ(a->TableFileName("faq"), dir_ + "/faq");
    Session().CloseDatabase(a);
    // After the first close the count is 1, so the database is still found.
    EXPECT_EQ(Session().FindDatabase(dir_), a);
    Session().CloseDatabase(b);
    // With KeepConnections on, the database stays connected after its last close until
    // DropConnections; with it off, the last close frees it.
    if (keep) {
      ASSERT_EQ(Session().FindDatabase(dir_), a);
      EXPECT_TRUE(a->Connected());
      Session().DropConnections();  // unused temporary databases go
    }
    EXPECT_EQ(Session().FindDatabase(dir_), nullptr);
  }

  // A table named by its full path: an empty name and no directory.
  TVellumDatabase* d = Session().OpenDatabase("");
  EXPECT_EQ(d->TableFileName(dir_ + "/quillmere"), dir_ + "/quillmere");
  Session().CloseDatabase(d);

  // A named database of its own.
  std::ofstream(dir_ + "/b.dat").put('x');
  std::ofstream(dir_ + "/A.DAT").put('x');
  std::ofstream(dir_ + "/c.idx").put('x');
  auto* named = new TVellumDatabase(&Session());
  named->SetDatabaseName("Faqs");
  named->SetDirectory(dir_);
  std::vector<std::string> tables;
  // "faqs" finds the database named "Faqs" regardless of case.
  Session().GetTableNames("faqs", tables);
  EXPECT_EQ(tables, (std::vector<std::string>{"A", "b"}));
  // A named database stays unconnected until OpenDatabase asks for it.
  EXPECT_FALSE(named->Connected());
  EXPECT_EQ(Session().OpenDatabase("FAQS"), named);
  EXPECT_EQ(named->TableFileName("t"), dir_ + "/t");
  std::vector<std::string> databases;
  Session().GetDatabaseNames(databases);
  EXPECT_EQ(databases, std::vector<std::string>{"Faqs"});
  delete named;
}

TEST_F(SessionTest, TheLayersOwnChecksRaiseDatabaseErrorsWithTheirTexts) {
  TVellumSession* s = NewSession("Second");
  auto* unnamed = new TVellumSession();
  auto* db = new TVellumDatabase(&Session());
  db->SetDatabaseName("Data");
  auto* db2 = new TVellumDatabase(&Session());
  struct TCase {
    std::string expected;
    std::function<void()> action;
  };
  // Cases run in order and some rely on earlier ones: s stays active after the fourth, db stays
  // open after the tenth, and the last leaves a transaction running. The clash with "second" shows
  // that names compare without case, while the message keeps the text as given.
  const TCase cases[] = {
      {"Session name second already exists.", [&] { unnamed->SetSessionName("second"); }},
      {"Session name is missing.", [&] { unnamed->Open(); }},
      {"Session name Nowhere is not valid.", [&] { Sessions().GetSessionByName("Nowhere"); }},
      {"Cannot perform this operation on an active session.", [&] { s->Open(), s->SetSessionName("Third"); }},
      {"Cannot perform this operation on an active session.", [&] { s->SetAutoSessionName(true); }},
      {"Database name is missing.", [&] { db2->Open(); }},
      {"Database name a/b is not valid.", [&] { db2->SetDatabaseName("a/b"); }},
      {"Database name c:x is not valid.", [&] { db2->SetDatabaseName("c:x"); }},
      {"Cannot perform this operation on a closed database.", [&] { db->StartTransaction(); }},
      {"Cannot perform this operation on an open database.", [&] { db->Open(), db->SetDirectory("/x"); }},
      {"Cannot perform this operation on an open database.", [&] { db->SetDatabaseName("Other"); }},
      {"Database name DATA already exists.", [&] { db2->SetDatabaseName("DATA"); }},
      {"Database Data has no active transaction.", [&] { db->Commit(); }},
      {"Database Data has no active transaction.", [&] { db->Rollback(); }},
      {"Database Data already has an active transaction.", [&] { db->StartTransaction(), db->StartTransaction(); }},
  };
  // Every action must throw a Dbfw::EDatabaseError carrying exactly the expected text; throwing
  // nothing fails the case.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.expected);
    try {
      c.action();
      ADD_FAILURE() << "nothing raised";
    } catch (const EVellumEngineError& e) {
      ADD_FAILURE() << "an engine error: " << e.Message();
    } catch (const Dbfw::EDatabaseError& e) {
      EXPECT_EQ(e.Message(), c.expected);
    }
  }
  // Ends the transaction that the last case left open.
  db->Commit();
  delete db2;
  delete db;
}

TEST_F(SessionTest, AnAutomaticallyNamedSessionBindsItsOwnersDatabases) {
  owned_.push_back(std::make_unique<Dbfw::TComponent>());
  Dbfw::TComponent& form = *owned_.back();
  form.SetName("Form1");
  auto* early = new TVellumDatabase(&form);
  TVellumSession* s = NewSession("", &form);
  s->SetName("Session1");
  // The automatic name is the component name, "_" and the lowest free number, here Session1_1.
  s->SetAutoSessionName(true);
  EXPECT_EQ(s->SessionName(), "Session1_1");
  // A database made earlier on the same form takes the session's name too, and so does one made
  // later.
  EXPECT_EQ(early->SessionName(), "Session1_1");
  auto* late = new TVellumDatabase(&form);
  EXPECT_EQ(late->SessionName(), "Session1_1");
  EXPECT_EQ(MessageOf([&] { s->SetSessionName("Mine"); }),
            "Cannot perform this operation on the active auto-session.");
  // A form with an automatic session refuses a second session at construction.
  EXPECT_EQ(MessageOf([&] { new TVellumSession(&form); }), "This auto-session already exists.");
  // Renaming the component renames the session and the databases bound to it.
  s->SetName("Renamed");
  EXPECT_EQ(s->SessionName(), "Renamed_1");
  EXPECT_EQ(late->SessionName(), "Renamed_1");

  // Another form's automatic session takes the next number; a freed one
  // is taken again.
  owned_.push_back(std::make_unique<Dbfw::TComponent>());
  TVellumSession* t = NewSession("", owned_.back().get());
  t->SetName("S");
  t->SetAutoSessionName(true);
  // The other form gets _2 because _1 is taken by s.
  EXPECT_EQ(t->SessionName(), "S_2");
  // Turning s off frees _1, so t takes it when it is turned on again.
  s->SetAutoSessionName(false);
  t->SetAutoSessionName(false);
  t->SetAutoSessionName(true);
  EXPECT_EQ(t->SessionName(), "S_1");

  // Turning it on while the owner holds another active session.
  owned_.push_back(std::make_unique<Dbfw::TComponent>());
  TVellumSession* active = NewSession("Busy", owned_.back().get());
  active->Open();
  TVellumSession* second = NewSession("", owned_.back().get());
  // The owner already holds the active session "Busy".
  EXPECT_EQ(MessageOf([&] { second->SetAutoSessionName(true); }),
            "The active auto-session can be the only active session.");
  // ... or another inactive one.
  owned_.push_back(std::make_unique<Dbfw::TComponent>());
  NewSession("Idle", owned_.back().get());
  TVellumSession* third = NewSession("", owned_.back().get());
  // An inactive sibling session blocks it too, and after the failure the flag stays off.
  EXPECT_EQ(MessageOf([&] { third->SetAutoSessionName(true); }),
            "The active auto-session can be the only active session.");
  EXPECT_FALSE(third->AutoSessionName());
}

// Two forms each hold a database "Shared", shared by handle: a data set
// gets the one of its own form, whichever was made first.
TEST_F(SessionTest, ADatabaseSharedByHandleOfTheAskingOwnerIsPreferred) {
  std::vector<TVellumDatabase*> databases;
  std::vector<Dbfw::TComponent*> forms;
  for (const char* dir : {"/a", "/b"}) {
    owned_.push_back(std::make_unique<Dbfw::TComponent>());
    Dbfw::TComponent& form = *owned_.back();
    // The database is built inside BeginLoading/EndLoading, as a form being loaded would do.
    form.BeginLoading();
    auto* d = new TVellumDatabase(&form);
    d->SetDatabaseName("Shared");
    d->SetHandleShared(true);
    d->SetDirectory(dir_ + dir);
    form.EndLoading();
    databases.push_back(d);
    forms.push_back(&form);
  }
  Dbfw::TComponent stranger;
  // The asking owner's own database wins; an owner with none gets the one made first.
  EXPECT_EQ(Session().OpenDatabase("shared", forms[1]), databases[1]);
  EXPECT_EQ(Session().OpenDatabase("shared", forms[0]), databases[0]);
  EXPECT_EQ(Session().OpenDatabase("shared", &stranger), databases[0]);
  // Each of the three opens is matched by a close; databases[0] was opened twice.
  Session().CloseDatabase(databases[0]);
  Session().CloseDatabase(databases[1]);
  Session().CloseDatabase(databases[0]);
}

TEST_F(SessionTest, WhileAFormLoadsActiveAndConnectedWaitForLoaded) {
  std::vector<std::string> reported;
  // Records what is reported instead of letting it escape EndLoading.
  Dbfw::SetExceptionReport([&](const std::exception& e) { reported.push_back(e.what()); });
  owned_.push_back(std::make_unique<Dbfw::TComponent>());
  Dbfw::TComponent& form = *owned_.back();
  form.BeginLoading();
  TVellumSession* s = NewSession("Loaded", &form);
  s->SetActive(true);
  auto* good = new TVellumDatabase(&form);
  good->SetSessionName("Loaded");
  good->SetDatabaseName("Good");
  good->SetConnected(true);
  auto* bad = new TVellumDatabase(&form);
  bad->SetSessionName("Missing");
  bad->SetDatabaseName("Bad");
  bad->SetConnected(true);
  // While the form loads, SetActive and SetConnected only record the request.
  EXPECT_FALSE(s->Active());
  EXPECT_FALSE(good->Connected());
  form.EndLoading();
  EXPECT_TRUE(s->Active());
  EXPECT_TRUE(good->Connected());
  // At EndLoading the bad database's session lookup fails; the error goes to the report and the
  // other components still load.
  EXPECT_FALSE(bad->Connected());
  EXPECT_EQ(reported, std::vector<std::string>{"Session name Missing is not valid."});
  // The handler captures a local and must not outlive the test.
  Dbfw::SetExceptionReport(nullptr);
}

// ---- the password question on a real encrypted table -------------------------------------------

// Answers the password question from a script: each entry a password to
// add, or nullopt for Cancel.
class TScriptedPrompt : public TPasswordPrompt {
 public:
  explicit TScriptedPrompt(std::deque<std::optional<std::string>> answers) : answers_(std::move(answers)) {}
  // asked counts every call, a cancel included. A nullopt entry is not popped, and an empty script
  // also answers Cancel.
  bool AskPasswords(TVellumSession& session) override {
    ++asked;
    if (answers_.empty() || !answers_.front()) return false;
    session.AddPassword(*answers_.front());
    answers_.pop_front();
    return true;
  }
  int asked = 0;

 private:
  std::deque<std::optional<std::string>> answers_;
};

// Adds a table "secret" created with the password "opensesame", so that opening it needs a known
// password.
class PasswordTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // The default session is opened before the table is created through the engine.
    Session().Open();
    Dbdata::TDataFile t;
    t.SetFileName(dir_ + "/secret");
    t.SetExclusive(true);
    std::vector<Dbbase::TFieldDefinition> fields = {dftest::Field("ID", Dbbase::dtInteger)};
    dftest::Number(fields);
    std::vector<Dbindx::TKeyDefinition> keys = {dftest::Key("", {1}, true)};
    t.CreateDataFile(0, 0, 0, 0, true, "opensesame", "", 512, 1, fields.data(), 0, keys.data(), true);
    // No test starts with the creating password already known to the session.
    Session().RemoveAllPasswords();
  }

  // Opens the table through the session; the engine error number, 0 when
  // it opened.
  std::int32_t OpenSecret() {
    Dbdata::TDataFile t;
    t.SetFileName(dir_ + "/secret");
    try {
      Session().OpenDataFile(t);
    } catch (const EVellumEngineError& e) {
      // Returns the first engine error's code, which is what the cases compare.
      return e.Errors(0).ErrorCode();
    }
    t.Close();
    return 0;
  }
};

TEST_F(PasswordTest, TheInstalledPromptIsAskedUntilThePasswordOpensTheTable) {
  struct TCase {
    const char* name;
    std::deque<std::optional<std::string>> answers;
    std::int32_t result;
    int asked;
  };
  const TCase cases[] = {
      {"right at once", {"opensesame"}, 0, 1},
      {"wrong, then right", {"guess", "opensesame"}, 0, 2},
      {"cancel", {std::nullopt}, Dbbase::VE_NOTSUFFTABLERIGHTS, 1},
      {"wrong, then cancel", {"guess", std::nullopt}, Dbbase::VE_NOTSUFFTABLERIGHTS, 2},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a password learned in an earlier case would open the table with no prompt
    // asked.
    Session().RemoveAllPasswords();
    TScriptedPrompt prompt(c.answers);
    SetPasswordPrompt(&prompt);
    EXPECT_EQ(OpenSecret(), c.result);
    EXPECT_EQ(prompt.asked, c.asked);
    // A known password asks nothing the next time.
    if (c.result == 0) {
      EXPECT_EQ(OpenSecret(), 0);
      EXPECT_EQ(prompt.asked, c.asked);
    }
  }
  // No prompt installed: the open fails at once.
  SetPasswordPrompt(nullptr);
  Session().RemoveAllPasswords();
  EXPECT_EQ(OpenSecret(), Dbbase::VE_NOTSUFFTABLERIGHTS);
}

TEST_F(PasswordTest, OnPasswordTakesThePlaceOfThePrompt) {
  TScriptedPrompt prompt({"opensesame"});
  SetPasswordPrompt(&prompt);
  int events = 0;
  // continueOpen arrives false and the prompt is never asked; the handler's own password opens the
  // table after one event.
  Session().OnPassword = [&](TVellumSession& sender, bool& continueOpen) {
    ++events;
    EXPECT_FALSE(continueOpen);
    sender.AddPassword("opensesame");
    continueOpen = true;
  };
  EXPECT_EQ(OpenSecret(), 0);
  EXPECT_EQ(events, 1);
  EXPECT_EQ(prompt.asked, 0);
}

}  // namespace
