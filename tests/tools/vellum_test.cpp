// End-to-end tests of the vellum tool: each runs the built program as a
// user would, in a scratch directory, and checks its output, its files and
// its exit code.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "engine/base/session.h"
#include "engine/datafile/datafile.h"

namespace {

struct TResult {
  int code = -1;
  std::string out, err;
};

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q.push_back(c);
  }
  return q + "'";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class VellumTool : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vellum-tool-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Runs the tool in the scratch directory without a controlling terminal
  // (setsid), so that nothing can wait for a password on the terminal.
  TResult Run(const std::vector<std::string>& args) {
    std::string command = "cd " + Quote(dir_) + " && setsid -w " + Quote(VELLUM_TOOL);
    for (const auto& a : args) command += " " + Quote(a);
    command += " </dev/null >" + Quote(Path(".out")) + " 2>" + Quote(Path(".err"));
    TResult r;
    const int status = std::system(command.c_str());
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadFile(Path(".out"));
    r.err = ReadFile(Path(".err"));
    return r;
  }

  // A table of people: every kind of value the tool converts.
  void CreatePeople() {
    const TResult r = Run({"create", "people", "--field", "Name:string:40", "--field", "Born:date", "--field",
                           "Score:float", "--field", "Note:memo", "--field", "Id:autoinc", "--field",
                           "Active:boolean", "--field", "At:time", "--index", ":Id", "--index",
                           "ByName:Name:nocase", "--index", "ByBorn:Born;Name:descending"});
    ASSERT_EQ(r.code, 0) << r.err;
  }

  std::string dir_;
};

// Quotes, commas, line breaks and non-ASCII cp1252 characters survive an
// import and an export byte for byte.
const char kPeopleCsv[] =
    "Name,Born,Score,Note,Active,At\n"
    "\"Zoë \"\"Zed\"\" Ångström\",1990-05-17,12.5,\"Line one, with comma\nLine two: 5 € – „quoted“\",true,08:30:00\n"
    "Bob,12/31/1985,-3,,false,23:59:59\n"
    "\"Ann, the first\",2001-01-01,0.25,\"Œuvre ½ ü\",true,\n";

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
  EXPECT_NE(r.out.find("Imported 3 record(s)"), std::string::npos);

  r = Run({"export", "people", "--columns", "Name,Born,Score,Note,Active,At"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, kPeopleExport);

  // A spreadsheet's UTF-8 mark and Windows line ends.
  WriteFile(Path("excel.csv"), "\xEF\xBB\xBFName,Note\r\nExcel,\"a\r\nb\"\r\nLast,\r\n");
  r = Run({"import", "people", "excel.csv"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = Run({"export", "people", "--columns", "Name,Note", "--filter", "Id > 3"});
  EXPECT_EQ(r.out, "\"Name\",\"Note\"\n\"Excel\",\"a\r\nb\"\n\"Last\",\"\"\n");

  // The table's own date format on the way out.
  r = Run({"export", "people.dat", "--columns", "Born", "--table-formats", "--filter", "Name = 'Bob'"});
  EXPECT_EQ(r.out, "\"Born\"\n\"12/31/1985\"\n");
}

TEST_F(VellumTool, ListFollowsIndexesFiltersRangesAndLimits) {
  CreatePeople();
  WriteFile(Path("people.csv"), kPeopleCsv);
  ASSERT_EQ(Run({"import", "people", "people.csv"}).code, 0);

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
  for (const auto& c : cases) {
    std::vector<std::string> args = {"list", "people", "--format", "csv"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const TResult r = Run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.expected) << c.args[0] << " " << c.args[1];
  }

  TResult r = Run({"list", "people", "--format", "json", "--columns", "Id,Name,Score,Active,At", "--filter", "Id = 2"});
  EXPECT_EQ(r.out, "[\n  {\"Id\": 2, \"Name\": \"Bob\", \"Score\": -3, \"Active\": false, \"At\": \"23:59:59\"}\n]\n");
  r = Run({"list", "people", "--columns", "Id,Name", "--filter", "Id = 2"});
  EXPECT_EQ(r.out, "Id  Name\n--  ----\n2   Bob\n");
  r = Run({"count", "people", "--filter", "Active = True"});
  EXPECT_EQ(r.out, "2\n");
  r = Run({"count", "people"});
  EXPECT_EQ(r.out, "3\n");
}

TEST_F(VellumTool, InsertUpdateAndDelete) {
  CreatePeople();
  TResult r = Run({"insert", "people", "Name=Cleo", "Born=2020-02-29", "Note=a\nb", "Score=1.5"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Added record 1\n");
  ASSERT_EQ(Run({"insert", "people", "Name=Dan", "Score=2"}).code, 0);

  r = Run({"update", "people", "--filter", "Score > 1", "Note=changed", "Active=yes"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Updated 2 record(s)\n");
  r = Run({"export", "people", "--columns", "Name,Note,Active,Born"});
  EXPECT_EQ(r.out, "\"Name\",\"Note\",\"Active\",\"Born\"\n\"Cleo\",\"changed\",\"true\",\"2020-02-29\"\n"
                   "\"Dan\",\"changed\",\"true\",\"\"\n");

  // Changing the very field the filter reads moves the records out of it.
  r = Run({"update", "people", "--filter", "Score >= 1.5", "Score=0.5"});
  EXPECT_EQ(r.out, "Updated 2 record(s)\n") << r.err;
  EXPECT_EQ(Run({"count", "people", "--filter", "Score >= 1.5"}).out, "0\n");

  r = Run({"delete", "people", "--filter", "Name = 'Cleo'"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Deleted 1 record(s)\n");
  EXPECT_EQ(Run({"count", "people"}).out, "1\n");
  EXPECT_EQ(Run({"delete", "people", "--filter", "Name = 'nobody'"}).out, "Deleted 0 record(s)\n");
}

// Filter constants of date-and-time fields take ISO 8601 with its "T", as
// import and insert do; text constants stay as written.
TEST_F(VellumTool, FiltersReadIsoDateTimes) {
  TResult r = Run({"create", "log", "--field", "Id:autoinc", "--field", "At:datetime", "--field", "Text:string:30",
                   "--index", ":Id"});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* at : {"2024-12-31T23:59:59", "2025-01-01T10:00:00", "2025-01-01T10:00:01"})
    ASSERT_EQ(Run({"insert", "log", std::string("At=") + at, std::string("Text=") + at}).code, 0);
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
      {"Name\n" + std::string(41, 'x') + "\n", "bad.csv:2: the value for field Name has 41 characters; the field holds 40"},
  };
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
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("dup.csv:4: Vellum Engine Error # 9729"), std::string::npos) << r.err;
  EXPECT_EQ(Run({"count", "keyed"}).out, "0\n");
}

TEST_F(VellumTool, UsageErrorsExitWithTwo) {
  CreatePeople();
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
  };
  for (const auto& args : cases) {
    const TResult r = Run(args);
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    EXPECT_EQ(r.code, 2) << joined << "\n" << r.err;
    EXPECT_FALSE(r.err.empty()) << joined;
  }
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"list", "--help"}, {"import", "--help"}}) {
    const TResult r = Run(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("Usage"), std::string::npos) << r.out;
  }
}

TEST_F(VellumTool, EngineAndDataErrorsExitWithOneAndTheEngineMessage) {
  CreatePeople();
  TResult r = Run({"list", "missing"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "vellum: Vellum Engine Error # 11010 Invalid path or file name for data file missing.dat\n");

  ASSERT_EQ(Run({"create", "keyed", "--field", "Code:integer", "--index", ":Code"}).code, 0);
  ASSERT_EQ(Run({"insert", "keyed", "Code=7"}).code, 0);
  r = Run({"insert", "keyed", "Code=7"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Vellum Engine Error # 9729"), std::string::npos) << r.err;

  r = Run({"insert", "people", "Name=€ and ☃"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Windows-1252"), std::string::npos);
  r = Run({"insert", "people", "Born=2021-02-29"});
  EXPECT_EQ(r.code, 1);
  r = Run({"insert", "people", "Id=5"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("auto-increment"), std::string::npos);
  // An existing table is not replaced by accident.
  r = Run({"create", "people", "--field", "A:integer"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("already exists"), std::string::npos);
  EXPECT_EQ(Run({"count", "people"}).code, 0);
}

TEST_F(VellumTool, CreateFaqMakesTheTableTheProgramExpects) {
  TResult r = Run({"create-faq", "."});
  ASSERT_EQ(r.code, 0) << r.err;
  r = Run({"info", "quillmere"});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* line : {"Subject                         string       100", "DateAdded                       date",
                           "Note                            memo", "FAQName                         string        50",
                           "Auto                            autoinc", "(primary)                       Auto unique",
                           "FAQName                         FAQName\n", "Records:          0"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  ASSERT_EQ(Run({"insert", "quillmere", "Subject=Bob's question", "FAQName=Bob's list", "DateAdded=2026-12-12"}).code, 0);
  ASSERT_EQ(Run({"insert", "quillmere", "Subject=Other", "FAQName=Tips"}).code, 0);
  r = Run({"list", "quillmere", "--filter", "FAQName ='Bob''s list'", "--columns", "Auto,Subject", "--format", "csv"});
  EXPECT_EQ(r.out, "\"Auto\",\"Subject\"\n\"1\",\"Bob's question\"\n");
  EXPECT_EQ(Run({"create-faq", "."}).code, 1);
}

TEST_F(VellumTool, EncryptedTablesTakeTheirPasswordFromAFile) {
  WriteFile(Path("pw"), "s3cret\n");
  TResult r = Run({"create", "secret", "--field", "A:string:10", "--encrypt", "--password-file", "pw"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(Run({"insert", "secret", "A=hidden", "--password-file", "pw"}).code, 0);
  r = Run({"list", "secret", "--password-file", "pw", "--format", "csv"});
  EXPECT_EQ(r.out, "\"A\"\n\"hidden\"\n");
  EXPECT_NE(Run({"info", "secret", "--password-file", "pw"}).out.find("Encrypted:        yes"), std::string::npos);
  WriteFile(Path("wrong"), "nope\n");
  r = Run({"list", "secret", "--password-file", "wrong"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Vellum Engine Error # 10498"), std::string::npos) << r.err;
  // Without a terminal and without a file there is nobody to ask.
  r = Run({"list", "secret"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("--password-file"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(Path("secret.dat")).find("hidden"), std::string::npos);
}

// The tool works beside a program that holds the table open shared; asked
// for exclusive use it is refused with the engine's sharing error.
TEST_F(VellumTool, SharedByDefaultExclusiveOnRequest) {
  CreatePeople();
  if (!Dbbase::VellumInitialized()) Dbbase::InitializeVellum();
  Dbdata::TDataFile program;
  program.SetFileName(Path("people.dat"));
  program.Open();
  EXPECT_EQ(Run({"insert", "people", "Name=Beside"}).code, 0);
  EXPECT_EQ(Run({"count", "people"}).out, "1\n");
  const TResult r = Run({"count", "people", "--exclusive"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Vellum Engine Error # 11013"), std::string::npos) << r.err;
  program.Close();
  EXPECT_EQ(Run({"insert", "people", "Name=Alone", "--exclusive"}).code, 0);
  EXPECT_EQ(Run({"count", "people", "--exclusive"}).out, "2\n");
}

// The demo table of scripts/run: every row imports, and faq.lst names the
// FAQs the rows belong to.
TEST_F(VellumTool, TheDemoTableImports) {
  ASSERT_EQ(Run({"create-faq", "."}).code, 0);
  const TResult r = Run({"import", "quillmere", QUILL_SOURCE_DIR "/scripts/demo/faqs.csv"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::istringstream names(ReadFile(QUILL_SOURCE_DIR "/scripts/demo/faq.lst"));
  std::string name;
  int total = 0;
  while (std::getline(names, name)) {
    const TResult count = Run({"count", "quillmere", "--filter", "FAQName ='" + name + "'"});
    EXPECT_GT(std::stoi(count.out), 0) << name;
    total += std::stoi(count.out);
  }
  EXPECT_EQ(std::to_string(total) + "\n", Run({"count", "quillmere"}).out);
}

}  // namespace
