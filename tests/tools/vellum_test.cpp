// End-to-end tests of the vellum tool: each runs the built program as a
// user would, in a scratch directory, and checks its output, its files and
// its exit code.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "engine/base/session.h"
#include "engine/datafile/datafile.h"
#include "tests/support/scratch.h"
#include "tests/tools/tool_runner.h"

namespace {

using tooltest::ReadFile;
using tooltest::TResult;
using tooltest::WriteFile;

// Fixture for every test here; Run (inherited) returns a TResult whose code, out and err the tests
// check, and files written under Path are the ones the tool then finds by bare names such as
// people.csv, so the tool runs in that same directory.
class VellumTool : public tooltest::TToolTest {
 protected:
  // A table of people: every kind of value the tool converts.
  void CreatePeople() {
    // An index spec is name, then the fields joined by ';', then options; the empty name of ":Id"
    // makes it the primary index, as the info output in the create-faq test shows. ByBorn's
    // descending order covers both Born and Name, as the ByBorn case of the list test shows.
    const TResult r = Run({"create", "people", "--field", "Name:string:40", "--field", "Born:date", "--field",
                           "Score:float", "--field", "Note:memo", "--field", "Id:autoinc", "--field",
                           "Active:boolean", "--field", "At:time", "--index", ":Id", "--index",
                           "ByName:Name:nocase", "--index", "ByBorn:Born;Name:descending"});
    // ASSERT_EQ in a helper returns from the helper only, so the calling test keeps running and
    // fails on its own later checks.
    ASSERT_EQ(r.code, 0) << r.err;
  }
};

// Quotes, commas, line breaks and non-ASCII cp1252 characters survive an
// import and an export byte for byte.
const char kPeopleCsv[] =
    "Name,Born,Score,Note,Active,At\n"
    "\"Zoë \"\"Zed\"\" Ångström\",1990-05-17,12.5,\"Line one, with comma\nLine two: 5 € – „quoted“\",true,08:30:00\n"
    "Bob,12/31/1985,-3,,false,23:59:59\n"
    "\"Ann, the first\",2001-01-01,0.25,\"Œuvre ½ ü\",true,\n";

// Export quotes every value and the header and writes dates as ISO, so Bob's 12/31/1985 comes back
// as 1985-12-31; Ann's empty At becomes "".
const char kPeopleExport[] =
    "\"Name\",\"Born\",\"Score\",\"Note\",\"Active\",\"At\"\n"
    "\"Zoë \"\"Zed\"\" Ångström\",\"1990-05-17\",\"12.5\",\"Line one, with comma\nLine two: 5 € – „quoted“\","
    "\"true\",\"08:30:00\"\n"
    "\"Bob\",\"1985-12-31\",\"-3\",\"\",\"false\",\"23:59:59\"\n"
    "\"Ann, the first\",\"2001-01-01\",\"0.25\",\"Œuvre ½ ü\",\"true\",\"\"\n";

TEST_F(VellumTool, ImportThenExportGivesTheInputBack) {
  CreatePeople();
  WriteFile(Path("people.csv"), kPeopleCsv);
  TResult r = Run({"import", "people", "people.csv"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The import reports how many data rows it stored; the header row is not counted.
  EXPECT_NE(r.out.find("Imported 3 record(s)"), std::string::npos);

  // --columns fixes the order and leaves out Id, so the text can match the import file column for
  // column.
  r = Run({"export", "people", "--columns", "Name,Born,Score,Note,Active,At"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, kPeopleExport);

  // A spreadsheet's UTF-8 mark and Windows line ends.
  WriteFile(Path("excel.csv"), "\xEF\xBB\xBFName,Note\r\nExcel,\"a\r\nb\"\r\nLast,\r\n");
  // The import drops the UTF-8 mark before reading the header, so the first column is matched as
  // Name.
  r = Run({"import", "people", "excel.csv"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The auto-increment numbers go on from 3, so Id > 3 picks exactly the two spreadsheet rows.
  // Line breaks inside quotes keep their \r\n, while record ends come out as \n.
  r = Run({"export", "people", "--columns", "Name,Note", "--filter", "Id > 3"});
  EXPECT_EQ(r.out, "\"Name\",\"Note\"\n\"Excel\",\"a\r\nb\"\n\"Last\",\"\"\n");

  // The table's own date format on the way out.
  r = Run({"export", "people.dat", "--columns", "Born", "--table-formats", "--filter", "Name = 'Bob'"});
  // A table name given with its .dat ending is accepted, and --table-formats writes the date in
  // the table's own format instead of ISO.
  EXPECT_EQ(r.out, "\"Born\"\n\"12/31/1985\"\n");
}

TEST_F(VellumTool, ListFollowsIndexesFiltersRangesAndLimits) {
  CreatePeople();
  WriteFile(Path("people.csv"), kPeopleCsv);
  ASSERT_EQ(Run({"import", "people", "people.csv"}).code, 0);

  // Each case holds the options that follow "list people --format csv" and the exact CSV output
  // expected.
  struct TCase {
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {{"--columns", "Id"}, "\"Id\"\n\"1\"\n\"2\"\n\"3\"\n"},
      {{"--index", "ByName", "--columns", "Name"}, "\"Name\"\n\"Ann, the first\"\n\"Bob\"\n\"Zoë \"\"Zed\"\" Ångström\"\n"},
      {{"--index", "ByBorn", "--columns", "Id"}, "\"Id\"\n\"3\"\n\"1\"\n\"2\"\n"},
      {{"--filter", "Score > 0 AND Active", "--columns", "Id"}, "\"Id\"\n\"1\"\n\"3\"\n"},
      {{"--filter", "Born >= '1990-01-01'", "--columns", "Id"}, "\"Id\"\n\"1\"\n\"3\"\n"},
      {{"--filter", "Name = 'Zoë*'", "--columns", "Id"}, "\"Id\"\n\"1\"\n"},
      {{"--index", "ByName", "--range", "B", "Z", "--columns", "Id"}, "\"Id\"\n\"2\"\n"},
      {{"--index", "ByName", "--range", "", "Bob", "--columns", "Id"}, "\"Id\"\n\"3\"\n\"2\"\n"},
      {{"--limit", "1", "--columns", "Id"}, "\"Id\"\n\"1\"\n"},
  };
  // Without --index, rows come in primary-key (Id) order, so the three rows read back as 1, 2, 3.
  // ByBorn runs 2001 (Ann, 3), 1990 (Zoë, 1), 1985 (Bob, 2). 'Zoë*' matches by prefix. The range
  // B..Z includes Bob but not Zoë, which sorts after Z. An empty lower bound starts at the first
  // key, and the upper bound "Bob" is included, giving 3 then 2.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"list", "people", "--format", "csv"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const TResult r = Run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    // The first two options of a failing case are shown to tell the cases apart.
    EXPECT_EQ(r.out, c.expected) << c.args[0] << " " << c.args[1];
  }

  // In JSON, numbers and booleans are bare while times are strings; the columns keep the order
  // given.
  TResult r = Run({"list", "people", "--format", "json", "--columns", "Id,Name,Score,Active,At", "--filter", "Id = 2"});
  EXPECT_EQ(r.out, "[\n  {\"Id\": 2, \"Name\": \"Bob\", \"Score\": -3, \"Active\": false, \"At\": \"23:59:59\"}\n]\n");
  // The default format is a text table: each column is as wide as its longest entry plus two
  // spaces, and the last column is not padded. So "2" is followed by three spaces before "Bob".
  r = Run({"list", "people", "--columns", "Id,Name", "--filter", "Id = 2"});
  EXPECT_EQ(r.out, "Id  Name\n--  ----\n2   Bob\n");
  // The boolean constant True matches Zoë and Ann, whose Active is true.
  r = Run({"count", "people", "--filter", "Active = True"});
  EXPECT_EQ(r.out, "2\n");
  r = Run({"count", "people"});
  EXPECT_EQ(r.out, "3\n");
}

TEST_F(VellumTool, InsertUpdateAndDelete) {
  CreatePeople();
  // The first auto-increment value is 1, and the memo takes a real line break.
  TResult r = Run({"insert", "people", "Name=Cleo", "Born=2020-02-29", "Note=a\nb", "Score=1.5"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Added record 1\n");
  ASSERT_EQ(Run({"insert", "people", "Name=Dan", "Score=2"}).code, 0);

  // Both Cleo (1.5) and Dan (2) pass Score > 1. The value "yes" is stored as true, as the export
  // below shows.
  r = Run({"update", "people", "--filter", "Score > 1", "Note=changed", "Active=yes"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Updated 2 record(s)\n");
  r = Run({"export", "people", "--columns", "Name,Note,Active,Born"});
  // Dan was inserted without Born, so his date exports as "".
  EXPECT_EQ(r.out, "\"Name\",\"Note\",\"Active\",\"Born\"\n\"Cleo\",\"changed\",\"true\",\"2020-02-29\"\n"
                   "\"Dan\",\"changed\",\"true\",\"\"\n");

  // Changing the very field the filter reads moves the records out of it.
  r = Run({"update", "people", "--filter", "Score >= 1.5", "Score=0.5"});
  // Each record is counted once, even though the update moves it out of the filter it was selected
  // by.
  EXPECT_EQ(r.out, "Updated 2 record(s)\n") << r.err;
  EXPECT_EQ(Run({"count", "people", "--filter", "Score >= 1.5"}).out, "0\n");

  r = Run({"delete", "people", "--filter", "Name = 'Cleo'"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Deleted 1 record(s)\n");
  EXPECT_EQ(Run({"count", "people"}).out, "1\n");
  // A filter that matches nothing still reports zero deletions.
  EXPECT_EQ(Run({"delete", "people", "--filter", "Name = 'nobody'"}).out, "Deleted 0 record(s)\n");
}

// Filter constants of date-and-time fields take ISO 8601 with its "T", as
// import and insert do; text constants stay as written.
TEST_F(VellumTool, FiltersReadIsoDateTimes) {
  // Id is the primary index, so counts run over records in insertion order; Text keeps the same
  // timestamps as plain strings.
  TResult r = Run({"create", "log", "--field", "Id:autoinc", "--field", "At:datetime", "--field", "Text:string:30",
                   "--index", ":Id"});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* at : {"2024-12-31T23:59:59", "2025-01-01T10:00:00", "2025-01-01T10:00:01"})
    ASSERT_EQ(Run({"insert", "log", std::string("At=") + at, std::string("Text=") + at}).code, 0);
  // The three records are 2024-12-31T23:59:59, 10:00:00 and 10:00:01 on 2025-01-01. A lowercase t,
  // a trailing Z and a space in place of the T are all read as the same time: '<=' takes two
  // records and '>' takes one. Text is compared as written.
  const struct {
    const char* filter;
    const char* count;
  } cases[] = {
      {"At < '2025-01-01T10:00:00'", "1\n"},
      {"At <= '2025-01-01t10:00:00Z'", "2\n"},
      {"At > '2025-01-01 10:00:00'", "1\n"},
      {"Text = '2025-01-01T10:00:00' AND At > '2025-01-01T00:00:00'", "1\n"},
  };
  for (const auto& c : cases) {
    r = Run({"count", "log", "--filter", c.filter});
    EXPECT_EQ(r.code, 0) << c.filter << ": " << r.err;
    EXPECT_EQ(r.out, c.count) << c.filter;
  }
}

TEST_F(VellumTool, ABadRowStopsTheImportAndKeepsNothing) {
  CreatePeople();
  // The one existing record must survive each failed import; count checks this after every case.
  ASSERT_EQ(Run({"insert", "people", "Name=Kept"}).code, 0);
  struct TCase {
    std::string csv;
    std::string message;
  } cases[] = {
      // The bad date is on line 4: the quoted note of line 2 spans two lines.
      {"Name,Born,Note\nA,2001-01-01,\"x\ny\"\nB,not a date,z\n", "bad.csv:4: 'not a date' is not a valid date for field Born"},
      {"Name,Note\nA,x\nB\n", "bad.csv:3: 1 values for 2 columns"},
      {"Name,Shoe\nA,1\n", "bad.csv:1: the table has no field called 'Shoe'"},
      {"Name\nSnowman ☃\n", "bad.csv:2: field Name: the text holds a character"},
      {"Name\n\"unclosed\n", "malformed CSV"},
      {"Name\n \"blank before the quote\"\n", "bad.csv:2: malformed CSV"},
      {"Name\n" + std::string(41, 'x') + "\n", "bad.csv:2: the value for field Name has 41 characters; the field holds 40"},
      // A zero byte is shown, not taken for the end of the message.
      {std::string("Name\nab\0cd\n", 11), "bad.csv:2: 'ab\\x00cd' is not a valid string (it holds a zero byte) "
                                          "for field Name (nothing was imported)"},
      {std::string("Born\n1\0 2\n", 10), "bad.csv:2: '1\\x00 2' is not a valid date for field Born (nothing"},
  };
  // A data error exits with 1, and the record count stays at the single record inserted before.
  for (const auto& c : cases) {
    WriteFile(Path("bad.csv"), c.csv);
    const TResult r = Run({"import", "people", "bad.csv"});
    EXPECT_EQ(r.code, 1) << c.csv;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(Run({"count", "people"}).out, "1\n") << c.csv;
  }
  // A key violation in the middle of an import: the rows before it go too.
  ASSERT_EQ(Run({"create", "keyed", "--field", "Code:integer", "--index", ":Code"}).code, 0);
  WriteFile(Path("dup.csv"), "Code\n1\n2\n1\n");
  const TResult r = Run({"import", "keyed", "dup.csv"});
  // The import is all or nothing, so rows 1 and 2, which came before the duplicate, are not kept
  // either.
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("dup.csv:4: Vellum Engine Error # 9729"), std::string::npos) << r.err;
  EXPECT_EQ(Run({"count", "keyed"}).out, "0\n");
}

// Exit code 2 means the command line itself was refused before any table was changed.
TEST_F(VellumTool, UsageErrorsExitWithTwo) {
  CreatePeople();
  // The refused cases include an export in table format, a string field without a size, an index
  // on an unknown field, and names of 31 and descriptions of 51 characters. They also include a
  // limit above 2^64 - 1 and a negative limit.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"list"},
      {"list", "people", "--bogus"},
      {"list", "people", "--format", "xml"},
      {"export", "people", "--format", "table"},
      {"list", "people", "--index", "NoSuchIndex"},
      {"list", "people", "--columns", "Name,Shoe"},
      {"list", "people", "--filter", "Name = "},
      {"insert", "people", "Shoe=1"},
      {"insert", "people", "Name"},
      {"update", "people", "Name=x"},
      {"create", "t2", "--field", "A:nosuchtype"},
      {"create", "t2", "--field", "A:string"},
      {"create", "t2", "--field", "A:integer", "--index", ":B"},
      // Names and descriptions the table cannot hold whole are refused, not cut.
      {"create", "t2", "--field", std::string(31, 'F') + ":integer"},
      {"create", "t2", "--field", "A:integer", "--index", std::string(31, 'I') + ":A"},
      {"create", "t2", "--field", "A:integer", "--description", std::string(51, 'd')},
      {"list", "people", "--limit", "100000000000000000000"},
      {"list", "people", "--limit", "-1"},
  };
  // The arguments are joined into one line so a failing case can be identified.
  for (const auto& args : cases) {
    const TResult r = Run(args);
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    EXPECT_EQ(r.code, 2) << joined << "\n" << r.err;
    EXPECT_FALSE(r.err.empty()) << joined;
  }
  // No refused create left a t2 table behind.
  EXPECT_FALSE(std::filesystem::exists(Path("t2.dat")));
  // At the limits the names are taken whole.
  TResult r = Run({"create", "t3", "--field", std::string(30, 'F') + ":integer", "--index",
                   std::string(30, 'I') + ":" + std::string(30, 'F'), "--description", std::string(50, 'd')});
  // Thirty characters for field and index names and fifty for the description are accepted whole.
  ASSERT_EQ(r.code, 0) << r.err;
  r = Run({"info", "t3"});
  // info lists each field as its name, two spaces and its type; the description ends its own line.
  EXPECT_NE(r.out.find(std::string(30, 'F') + "  integer"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(std::string(50, 'd') + "\n"), std::string::npos) << r.out;
  // --help exits with 0 and prints usage to stdout, both for the tool and for a single command.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"list", "--help"}, {"import", "--help"}}) {
    const TResult r = Run(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("Usage"), std::string::npos) << r.out;
  }
}

// Exit code 1 means the engine or the data refused the command; err carries the "vellum: " prefix
// and the engine's message.
TEST_F(VellumTool, EngineAndDataErrorsExitWithOneAndTheEngineMessage) {
  CreatePeople();
  // The table name gets .dat added in the engine's message.
  TResult r = Run({"list", "missing"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "vellum: Vellum Engine Error # 11010 Invalid path or file name for data file missing.dat\n");

  ASSERT_EQ(Run({"create", "keyed", "--field", "Code:integer", "--index", ":Code"}).code, 0);
  ASSERT_EQ(Run({"insert", "keyed", "Code=7"}).code, 0);
  // Inserting the same key again is refused by the engine.
  r = Run({"insert", "keyed", "Code=7"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Vellum Engine Error # 9729"), std::string::npos) << r.err;

  // € exists in Windows-1252 but ☃ does not, so the whole value is refused.
  r = Run({"insert", "people", "Name=€ and ☃"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Windows-1252"), std::string::npos);
  // 2021 is not a leap year, so February 29 is refused.
  r = Run({"insert", "people", "Born=2021-02-29"});
  EXPECT_EQ(r.code, 1);
  // An auto-increment field cannot be given a value.
  r = Run({"insert", "people", "Id=5"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("auto-increment"), std::string::npos);
  // A wrong value is an error whether or not a record passes the filter.
  ASSERT_EQ(Run({"insert", "people", "Name=Ann"}).code, 0);
  // Both a filter that matches nothing and one that matches Ann give the same error. The value is
  // checked before any record is visited.
  for (const char* filter : {"Name = 'nobody'", "Name = 'Ann'"}) {
    r = Run({"update", "people", "--filter", filter, "Born=2021-02-29"});
    EXPECT_EQ(r.code, 1) << filter;
    EXPECT_EQ(r.err, "vellum: '2021-02-29' is not a valid date for field Born\n") << filter;
  }
  // An existing table is not replaced by accident.
  r = Run({"create", "people", "--field", "A:integer"});
  // create refuses an existing table, and the old table still opens afterwards.
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("already exists"), std::string::npos);
  EXPECT_EQ(Run({"count", "people"}).code, 0);
}

TEST_F(VellumTool, CreateFaqMakesTheTableTheProgramExpects) {
  // create-faq takes a directory and makes the quillmere table in it.
  TResult r = Run({"create-faq", "."});
  ASSERT_EQ(r.code, 0) << r.err;
  r = Run({"info", "quillmere"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The info lines pad field names to a fixed column, so these exact strings depend on that layout
  // and on the field sizes.
  for (const char* line : {"Subject                         string       100", "DateAdded                       date",
                           "Note                            memo", "FAQName                         string        50",
                           "Auto                            autoinc", "(primary)                       Auto unique",
                           "FAQName                         FAQName\n", "Records:          0"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  // Only the first record has Bob's apostrophe in its FAQName.
  ASSERT_EQ(Run({"insert", "quillmere", "Subject=Bob's question", "FAQName=Bob's list", "DateAdded=2026-12-12"}).code, 0);
  ASSERT_EQ(Run({"insert", "quillmere", "Subject=Other", "FAQName=Tips"}).code, 0);
  // Inside a quoted filter constant, a doubled quote stands for one, so 'Bob''s list' matches only
  // record 1.
  r = Run({"list", "quillmere", "--filter", "FAQName ='Bob''s list'", "--columns", "Auto,Subject", "--format", "csv"});
  EXPECT_EQ(r.out, "\"Auto\",\"Subject\"\n\"1\",\"Bob's question\"\n");
  // A second create-faq fails because the table already exists.
  EXPECT_EQ(Run({"create-faq", "."}).code, 1);
}

TEST_F(VellumTool, EncryptedTablesTakeTheirPasswordFromAFile) {
  WriteFile(Path("pw"), "s3cret\n");
  // The password comes only from the file; the same file is passed again on each later command.
  TResult r = Run({"create", "secret", "--field", "A:string:10", "--encrypt", "--password-file", "pw"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(Run({"insert", "secret", "A=hidden", "--password-file", "pw"}).code, 0);
  r = Run({"list", "secret", "--password-file", "pw", "--format", "csv"});
  EXPECT_EQ(r.out, "\"A\"\n\"hidden\"\n");
  EXPECT_NE(Run({"info", "secret", "--password-file", "pw"}).out.find("Encrypted:        yes"), std::string::npos);
  WriteFile(Path("wrong"), "nope\n");
  r = Run({"list", "secret", "--password-file", "wrong"});
  EXPECT_EQ(r.code, 1);
  // A wrong password is an engine error, so the exit code is 1.
  EXPECT_NE(r.err.find("Vellum Engine Error # 10498"), std::string::npos) << r.err;
  // Without a terminal and without a file there is nobody to ask.
  r = Run({"list", "secret"});
  // Tests run the tool without a terminal, so with no file it cannot prompt and points to
  // --password-file instead.
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("--password-file"), std::string::npos) << r.err;
  // The plain text of the inserted value does not appear in the encrypted data file.
  EXPECT_EQ(ReadFile(Path("secret.dat")).find("hidden"), std::string::npos);
}

// The tool works beside a program that holds the table open shared; asked
// for exclusive use it is refused with the engine's sharing error.
TEST_F(VellumTool, SharedByDefaultExclusiveOnRequest) {
  CreatePeople();
  // The test process needs the engine set up before it opens a table itself.
  if (!Dbbase::VellumInitialized()) Dbbase::InitializeVellum();
  Dbdata::TDataFile program;
  program.SetFileName(Path("people.dat"));
  // The table is opened without SetExclusive, so it is held shared while the tool runs beside it.
  program.Open();
  EXPECT_EQ(Run({"insert", "people", "Name=Beside"}).code, 0);
  EXPECT_EQ(Run({"count", "people"}).out, "1\n");
  // --exclusive fails while the table is open here.
  const TResult r = Run({"count", "people", "--exclusive"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Vellum Engine Error # 11013"), std::string::npos) << r.err;
  program.Close();
  // Once the table is closed here, exclusive use succeeds. The count of 2 covers both inserts,
  // Beside and Alone.
  EXPECT_EQ(Run({"insert", "people", "Name=Alone", "--exclusive"}).code, 0);
  EXPECT_EQ(Run({"count", "people", "--exclusive"}).out, "2\n");
}

// The demo table of scripts/run: every row imports, and faq.lst names the
// FAQs the rows belong to.
TEST_F(VellumTool, TheDemoTableImports) {
  ASSERT_EQ(Run({"create-faq", "."}).code, 0);
  // QUILL_SOURCE_DIR is a string macro joined with the literal path.
  const TResult r = Run({"import", "quillmere", QUILL_SOURCE_DIR "/scripts/demo/faqs.csv"});
  ASSERT_EQ(r.code, 0) << r.err;
  // faq.lst holds one FAQ name per line.
  std::istringstream names(ReadFile(QUILL_SOURCE_DIR "/scripts/demo/faq.lst"));
  std::string name;
  int total = 0;
  while (std::getline(names, name)) {
    const TResult count = Run({"count", "quillmere", "--filter", "FAQName ='" + name + "'"});
    // Each listed name must own at least one row.
    EXPECT_GT(std::stoi(count.out), 0) << name;
    total += std::stoi(count.out);
  }
  // The per-name counts must add up to the whole table.
  EXPECT_EQ(std::to_string(total) + "\n", Run({"count", "quillmere"}).out);
}


// libcsv's default drops the blanks around unquoted values; import keeps
// every character, and then only the engine's rule for strings (trailing
// blanks go, so blanks alone are NULL) applies, as for insert.  The blanks
// around the names of the header row are not part of the names.
TEST_F(VellumTool, ImportKeepsTheBlanksOfUnquotedValues) {
  // K is the primary index, so export runs in row order 1, 2, 3.
  ASSERT_EQ(Run({"create", "t", "--field", "K:integer", "--field", "S:string:10", "--field", "M:memo", "--index", ":K"}).code, 0);
  // The header's " S" and " M" match fields S and M. Row 3 has only blanks in S and two blanks in
  // M.
  WriteFile(Path("in.csv"), "K, S, M\n1,  lead,trail  \n2,\t\t,\t\n3,   ,  \n");
  TResult r = Run({"import", "t", "in.csv"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = Run({"export", "t", "--format", "json"});
  // In string S, trailing blanks go: "  lead" stays, and "   " becomes null. Tabs are not removed.
  // Memo M keeps every character, "trail  " and "  " included.
  EXPECT_EQ(r.out, "[\n  {\"K\": 1, \"S\": \"  lead\", \"M\": \"trail  \"},\n  {\"K\": 2, \"S\": \"\\t\\t\", \"M\": \"\\t\"},\n"
                   "  {\"K\": 3, \"S\": null, \"M\": \"  \"}\n]\n");
}

// Every type the tool reads and writes, at its limits, with many digits,
// blanks and NULLs: an export imports back into a table that holds the very
// same stored values (compared through the engine, not through the text).
TEST_F(VellumTool, ExportImportsBackIntoAnIdenticalTable) {
  // Tables a and b get the same definition, so an export of a can be imported into b.
  for (const char* name : {"a", "b"}) {
    std::vector<std::string> args = {"create", name};
    for (const char* f : {"S:string:20", "D:date", "T:time", "DT:datetime", "B:boolean", "SI:smallint", "I:integer",
                          "Id:autoinc", "W:word", "LW:longword", "F:float", "M:money", "C0:bcd:0", "C4:bcd:4",
                          "BY:bytes:4", "VB:varbytes:6", "Memo:memo", "Bin:blob", "Fmt:fmtmemo", "G:graphic",
                          "X:extended"})
      args.insert(args.end(), {"--field", f});
    // Float keys that differ only beyond 15 digits must stay apart.
    args.insert(args.end(), {"--index", ":Id", "--index", "ByF:F:unique", "--index", "ByLW:LW"});
    // ByF is unique, so two float values that printed the same with 15 digits would collide on
    // import.
    const TResult r = Run(args);
    ASSERT_EQ(r.code, 0) << r.err;
  }
  WriteFile(Path("in.csv"),
            "S,D,T,DT,B,SI,I,W,LW,F,M,C0,C4,BY,VB,Memo,Bin,Fmt,G,X\n"
            // The lowest values.
            "\"  Zoë, Ångström €\",0001-01-01,00:00:00,0001-01-01T00:00:00,false,-32768,-2147483648,0,0,"
            "-1.7976931348623157e308,-922337203685477.5,-922337203685477,-92233720368547.7580,00,00,"
            "\"trail  \r\n\",00,{\\rtf1 x},ff,0000000000000080ff3f\n"
            // The highest.
            "\"\"\"quoted\"\" ½ œ\",9999-12-31,23:59:59.999,9999-12-31T23:59:59.999,true,32767,2147483647,65535,"
            "4294967295,1.7976931348623157e308,922337203685477.5,922337203685477,92233720368547.7580,ffffffff,"
            "ffffffffffff,\"\t\",ffff,\" \",00ff,ffffffffffffffffff7f\n"
            // Many digits.
            "x,2026-12-12,14:30:00.001,2026-12-12T14:30:00.123,false,-1,-7,1,2147483648,0.10000000000000002,"
            "123456789.1234,-1,1234567890123.4567,01,0102,a,0102,b,01,0100000000000000ff3f\n"
            // NULL everywhere.
            ",,,,,,,,,,,,,,,,,,,\n"
            // Collides with 0.10000000000000002 when written with 15 digits.
            "\"   \",2020-02-29,12:00:00,1899-12-30T00:00:00,true,0,0,0,256,0.1,-0.0001,0,-0.0001,,,,,,,\n"
            "y,,,,,,,,1,5e-324,0.0001,,0.0001,,,,,,,\n");
  // The rows hold the lowest values, the highest, values with many digits, an all-NULL row and two
  // extra rows.
  TResult r = Run({"import", "a", "in.csv"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Export with no --columns writes every field.
  r = Run({"export", "a"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string exported = r.out;
  // These spot checks show the full text: 17 significant digits where needed, e+308 exponents, the
  // smallest subnormal 5e-324, all BCD digits and datetime milliseconds.
  for (const char* text : {"\"-1.7976931348623157e+308\"", "\"0.10000000000000002\"", "\"0.1\"", "\"5e-324\"",
                           "\"1234567890123.4567\"", "\"-92233720368547.7580\"", "\"922337203685477\"",
                           "\"4294967295\"", "\"9999-12-31T23:59:59.999\""})
    EXPECT_NE(exported.find(text), std::string::npos) << text << "\n" << exported;
  // The export itself becomes the import file for b.
  WriteFile(Path("a.csv"), exported);
  r = Run({"import", "b", "a.csv"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The BLOB fields are compared here: their text is their bytes.
  EXPECT_EQ(Run({"export", "b"}).out, exported);
  // ByLW orders the stored values NULL (row 4), 0, 1, 256, 2147483648, 4294967295. 4294967295
  // comes last, so the index compares longwords as unsigned.
  EXPECT_EQ(Run({"list", "b", "--index", "ByLW", "--columns", "LW", "--format", "csv"}).out,
            "\"LW\"\n\"\"\n\"0\"\n\"1\"\n\"256\"\n\"2147483648\"\n\"4294967295\"\n");

  // From here the tables are opened in this process to compare stored bytes instead of text.
  if (!Dbbase::VellumInitialized()) Dbbase::InitializeVellum();
  Dbdata::TDataFile a, b;
  a.SetFileName(Path("a.dat"));
  b.SetFileName(Path("b.dat"));
  a.Open();
  b.Open();
  // Record buffers are sized by each table's logical record size.
  std::vector<std::uint8_t> ra(a.GetLogicalRecordSize()), rb(b.GetLogicalRecordSize());
  a.SetToBegin();
  b.SetToBegin();
  int records = 0;
  // GetNextRecord returns 0 while a record was read. a and b are walked in step, so b must yield a
  // record for each one of a.
  while (a.GetNextRecord(ra.data()) == 0) {
    ++records;
    ASSERT_EQ(b.GetNextRecord(rb.data()), 0);
    // Field numbers run from 1 to the physical field count.
    for (std::uint16_t n = 1; n <= a.GetPhysicalFieldCount(); ++n) {
      Dbbase::TFieldDefinition d;
      a.GetFieldDefinition(false, n, d);
      if (d.DataType == Dbbase::dtBlob) continue;
      // Both buffers start zeroed and exceed the largest field, so comparing PhysicalSize bytes
      // compares only the field's own bytes.
      std::uint8_t va[Dbbase::MaxPhysicalFieldSize + 8] = {}, vb[Dbbase::MaxPhysicalFieldSize + 8] = {};
      bool nullA = false, nullB = false;
      a.GetField(false, n, ra.data(), va, nullA);
      b.GetField(false, n, rb.data(), vb, nullB);
      EXPECT_EQ(nullA, nullB) << d.FieldName << " of record " << records;
      EXPECT_EQ(std::memcmp(va, vb, d.PhysicalSize), 0) << d.FieldName << " of record " << records;
    }
  }
  // The file has six data rows; b must have no seventh.
  EXPECT_EQ(records, 6);
  EXPECT_NE(b.GetNextRecord(rb.data()), 0);
  a.Close();
  b.Close();
}

// Filters and indexes on longwords follow the unsigned value; money is
// stored to 4 decimals, as filter constants of money fields are read.
TEST_F(VellumTool, LongwordsAndMoneyCompareByTheirValues) {
  ASSERT_EQ(Run({"create", "n", "--field", "Id:autoinc", "--field", "L:longword", "--field", "M:money", "--index", ":Id",
                 "--index", "ByL:L", "--index", "ByLDown:L:descending"})
                .code,
            0);
  // The records get Ids 1 to 6 in the order listed. Record 6 has no L (NULL) and record 3 has the
  // largest longword.
  for (const std::vector<std::string>& values :
       {std::vector<std::string>{"L=256", "M=1.00005"}, {"L=1", "M=2"}, {"L=4294967295"}, {"L=3000000000", "M=-0.00005"},
        {"L=65536"}, {"M=7"}}) {
    std::vector<std::string> args = {"insert", "n"};
    args.insert(args.end(), values.begin(), values.end());
    const TResult r = Run(args);
    ASSERT_EQ(r.code, 0) << r.err;
  }
  // Each case gives options for a CSV list of Id and the Ids expected, in order, joined by single
  // spaces.
  struct TCase {
    std::vector<std::string> args;
    std::string ids;
  } cases[] = {
      {{"--index", "ByL"}, "6 2 1 5 4 3"},
      {{"--index", "ByLDown"}, "3 4 5 1 2 6"},
      {{"--index", "ByL", "--range", "200", "70000"}, "1 5"},
      {{"--index", "ByL", "--range", "3000000000", ""}, "4 3"},
      {{"--filter", "L = 4294967295"}, "3"},
      {{"--filter", "L >= 3000000000"}, "3 4"},
      {{"--filter", "L > 1 AND L < 3000000000"}, "1 5"},
      {{"--filter", "L <> 256"}, "2 3 4 5 6"},
      {{"--filter", "M = 1.00005"}, "1"},
      {{"--filter", "M = 1.0001"}, "1"},
      {{"--filter", "M = -0.00005"}, "4"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"list", "n", "--format", "csv", "--columns", "Id"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const TResult r = Run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    std::string ids;
    std::istringstream lines(r.out);
    std::string line;
    // The header is skipped; each remaining line is one quoted Id.
    std::getline(lines, line);  // the header
    while (std::getline(lines, line)) ids += (ids.empty() ? "" : " ") + line.substr(1, line.size() - 2);
    EXPECT_EQ(ids, c.ids) << c.args.back();
  }
  // Money reads back to four decimals, with the fives rounded away from zero as stored.
  EXPECT_EQ(Run({"list", "n", "--columns", "M", "--format", "csv", "--filter", "Id = 1 OR Id = 4"}).out,
            "\"M\"\n\"1.0001\"\n\"-0.0001\"\n");
  EXPECT_EQ(Run({"insert", "n", "M=922337203685477.5807"}).code, 1);  // beyond the range as a double
}

// A float lists as the shortest text that reads back as the same double,
// and a BCD value with all its digits; the table's own format keeps 15.
TEST_F(VellumTool, FloatsAndBcdValuesShowEveryDigit) {
  ASSERT_EQ(Run({"create", "v", "--field", "F:float", "--field", "C:bcd:4"}).code, 0);
  // Both values need every digit: 17 significant for the float and 17 digits for the BCD.
  ASSERT_EQ(Run({"insert", "v", "F=0.30000000000000004", "C=1234567890123.4567"}).code, 0);
  // Columns take their width from the longest entry: 19 characters for the float and 18 for the
  // BCD.
  EXPECT_EQ(Run({"list", "v"}).out,
            "F                    C\n-------------------  ------------------\n0.30000000000000004  1234567890123.4567\n");
  // Filter constants are read as exact doubles, so 0.3 is a different value and matches nothing.
  EXPECT_EQ(Run({"count", "v", "--filter", "F = 0.30000000000000004"}).out, "1\n");
  EXPECT_EQ(Run({"count", "v", "--filter", "F = 0.3"}).out, "0\n");
  // --table-formats uses the table's 15-digit float format, which shows 0.3; the BCD keeps its
  // digits.
  EXPECT_EQ(Run({"list", "v", "--format", "csv", "--table-formats"}).out,
            "\"F\",\"C\"\n\"0.3\",\"1234567890123.4567\"\n");
}

// Range values are key values, taken exactly as typed: an auto-increment
// field takes one, and CLI11 neither splits '[a,b]' nor reads '-b' as an
// option.
TEST_F(VellumTool, RangeValuesArriveAsTyped) {
  ASSERT_EQ(Run({"create", "b", "--field", "Title:string:20", "--field", "Id:autoinc", "--index", ":Id", "--index",
                 "ByTitle:Title"})
                .code,
            0);
  // The titles get Ids 1 to 5: x, [x], -b, [a,b], a.
  for (const char* title : {"x", "[x]", "-b", "[a,b]", "a"}) ASSERT_EQ(Run({"insert", "b", std::string("Title=") + title}).code, 0);
  // By byte order ByTitle runs -b, [a,b], [x], a, x. So the range -b..a takes four titles, and
  // a..-b, with its low above its high, lists nothing but still exits 0.
  struct TCase {
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {{"--range", "1", "1"}, "\"x\"\n"},
      {{"--range", "4", ""}, "\"[a,b]\"\n\"a\"\n"},
      {{"--index", "ByTitle", "--range", "[x]", "[x]"}, "\"[x]\"\n"},
      {{"--index", "ByTitle", "--range", "[a,b]", "[a,b]"}, "\"[a,b]\"\n"},
      {{"--index", "ByTitle", "--range", "-b", "a"}, "\"-b\"\n\"[a,b]\"\n\"[x]\"\n\"a\"\n"},
      {{"--index", "ByTitle", "--range", "a", "-b"}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"list", "b", "--format", "csv", "--columns", "Title"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const TResult r = Run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    // A failing case is labelled by its two range values.
    EXPECT_EQ(r.out, "\"Title\"\n" + c.expected) << c.args[c.args.size() - 2] << " " << c.args.back();
  }
}

}  // namespace

namespace {

TEST_F(VellumTool, CopyRenameEmptyAndDeleteWholeTables) {
  CreatePeople();
  WriteFile(Path("people.csv"), kPeopleCsv);
  ASSERT_EQ(Run({"import", "people", "people.csv"}).code, 0);
  // The whole export of people is kept to compare with the copy.
  const std::string listed = Run({"export", "people"}).out;

  // The destination is a table name; its files are created beside the source.
  TResult r = Run({"copy", "people", "copy"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("(3 record(s))"), std::string::npos) << r.out;
  EXPECT_EQ(Run({"export", "copy"}).out, listed);
  // An existing table is replaced only on request.
  r = Run({"copy", "people", "copy.dat"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("copy.dat already exists (use --overwrite"), std::string::npos) << r.err;
  ASSERT_EQ(Run({"insert", "people", "Name=Fourth"}).code, 0);
  // With --overwrite the copy is replaced and picks up the fourth record.
  ASSERT_EQ(Run({"copy", "people", "copy", "--overwrite"}).code, 0);
  EXPECT_EQ(Run({"count", "copy"}).out, "4\n");

  r = Run({"rename", "copy", "moved"});
  ASSERT_EQ(r.code, 0) << r.err;
  // rename moves all three files of the table: .dat, .idx and .blb.
  for (const char* gone : {"copy.dat", "copy.idx", "copy.blb"}) EXPECT_FALSE(std::filesystem::exists(Path(gone)));
  EXPECT_EQ(Run({"count", "moved"}).out, "4\n");
  // Renaming onto another table is refused and changes nothing.
  r = Run({"rename", "moved", "people"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(Run({"count", "moved"}).out, "4\n");
  EXPECT_EQ(Run({"count", "people"}).out, "4\n");

  // empty removes the records and reports how many, but keeps the table, so an insert still works.
  r = Run({"empty", "moved"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("4 record(s) removed"), std::string::npos) << r.out;
  EXPECT_EQ(Run({"count", "moved"}).out, "0\n");
  ASSERT_EQ(Run({"insert", "moved", "Name=New"}).code, 0);

  // Without --filter or --table nothing is deleted.
  r = Run({"delete", "moved"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(Run({"count", "moved"}).out, "1\n");
  // --table removes the table's files, not just its records.
  r = Run({"delete", "moved", "--table"});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* gone : {"moved.dat", "moved.idx", "moved.blb"}) EXPECT_FALSE(std::filesystem::exists(Path(gone)));
  // With --filter, delete still removes records only.
  ASSERT_EQ(Run({"delete", "people", "--filter", "Name = 'Bob'"}).code, 0);
  EXPECT_EQ(Run({"count", "people"}).out, "3\n");

  // Deleting a table that does not exist is exit 1, naming its .dat file.
  r = Run({"delete", "nothing", "--table"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("nothing.dat does not exist"), std::string::npos) << r.err;
}

// Another program holds the table open: each whole-table command says so,
// exits with 3 and leaves the table as it was.
TEST_F(VellumTool, WholeTableCommandsRefuseATableOpenElsewhere) {
  CreatePeople();
  // One record with a memo value gives the table something that must stay unchanged.
  ASSERT_EQ(Run({"insert", "people", "Name=Kept", "Note=memo"}).code, 0);
  if (!Dbbase::VellumInitialized()) Dbbase::InitializeVellum();
  // The same commands are tried beside a shared holder and beside an exclusive one.
  for (bool exclusive : {false, true}) {
    Dbdata::TDataFile program;
    program.SetFileName(Path("people.dat"));
    program.SetExclusive(exclusive);
    program.Open();
    const std::vector<std::vector<std::string>> cases = {
        {"copy", "people", "copy"}, {"rename", "people", "moved"}, {"delete", "people", "--table"}, {"empty", "people"}};
    for (const auto& args : cases) {
      // The trace names the command and the kind of holder, so one failing case can be told apart.
      SCOPED_TRACE(args[0] + (exclusive ? " beside an exclusive user" : " beside a shared user"));
      const TResult r = Run(args);
      // Exit code 3 means the table is open elsewhere; the message and empty stdout show nothing
      // was started.
      EXPECT_EQ(r.code, 3);
      EXPECT_EQ(r.err, "vellum: people.dat is open in another program; close it there and try again\n");
      EXPECT_TRUE(r.out.empty()) << r.out;
    }
    // Seen through the program's own handle, the record is still there after all four commands.
    EXPECT_EQ(program.GetRecordCount(), 1);
    program.Close();
    // No copy or renamed files were left behind by the refused commands.
    for (const char* gone : {"copy.dat", "moved.dat", "moved.idx"}) EXPECT_FALSE(std::filesystem::exists(Path(gone)));
  }
  // After the program closes the table, the tool still finds the one record.
  EXPECT_EQ(Run({"count", "people"}).out, "1\n");
  // A destination in use is named as such.
  Dbdata::TDataFile program;
  // The copy is made while no table is open, so it succeeds before copy.dat is taken.
  ASSERT_EQ(Run({"copy", "people", "copy"}).code, 0);
  program.SetFileName(Path("copy.dat"));
  program.Open();
  // With the destination held open, --overwrite is refused with exit 3, and the message names
  // copy.dat, not the source.
  const TResult r = Run({"copy", "people", "copy", "--overwrite"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, "vellum: copy.dat is open in another program; close it there and try again\n");
  EXPECT_EQ(program.GetRecordCount(), 1);
}

}  // namespace
