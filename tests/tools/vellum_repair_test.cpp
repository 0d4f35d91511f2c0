// vellum verify and vellum repair run as a user runs them: a damaged FAQ
// table is found, backed up, mended and found sound; a table another
// program has open is left alone with its own exit code.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/base/session.h"
#include "engine/datafile/datafile.h"
#include "tests/tools/tool_runner.h"

namespace {

using tooltest::ReadFile;
using tooltest::TResult;
using tooltest::WriteFile;

class VellumRepair : public tooltest::TToolTest {
 protected:
  // quillmere.dat with three subjects.
  void CreateFaq() {
    ASSERT_EQ(Run({"create-faq", "."}).code, 0);
    for (const char* s : {"One", "Two", "Three"}) {
      const TResult r = Run({"insert", "quillmere", std::string("Subject=") + s, "FAQName=Tips",
                             std::string("Note=") + std::string(700, s[0])});
      ASSERT_EQ(r.code, 0) << r.err;
    }
  }
  std::string List() { return Run({"export", "quillmere", "--columns", "Subject,Note"}).out; }
  // The backup directory named on the line that names it.
  static std::string BackupDir(const std::string& out) {
    const std::string label = "Backup of the table's files before the repair: ";
    const auto at = out.find(label);
    if (at == std::string::npos) return "";
    return out.substr(at + label.size(), out.find('\n', at) - at - label.size());
  }
};

TEST_F(VellumRepair, ASoundTableVerifiesAndRepairsClean) {
  CreateFaq();
  TResult r = Run({"verify", "quillmere"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("quillmere.dat: sound (3 records"), std::string::npos) << r.out;
  r = Run({"repair", "quillmere"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("No damage found"), std::string::npos) << r.out;
}

TEST_F(VellumRepair, DamageIsListedBackedUpAndMended) {
  CreateFaq();
  // A killed update: the index file of before the last insert.
  const std::string idx = ReadFile(Path("quillmere.idx"));
  ASSERT_EQ(Run({"insert", "quillmere", "Subject=Four", "FAQName=Tips"}).code, 0);
  const std::string after = List();
  WriteFile(Path("quillmere.idx"), idx);
  // And stray bytes after the last slot: the table no longer opens.
  WriteFile(Path("quillmere.dat"), ReadFile(Path("quillmere.dat")) + "xyz");
  const std::string damaged[] = {ReadFile(Path("quillmere.dat")), ReadFile(Path("quillmere.idx")),
                                 ReadFile(Path("quillmere.blb"))};

  TResult r = Run({"verify", "quillmere"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("does not open"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("vellum repair quillmere"), std::string::npos) << r.out;

  r = Run({"repair", "quillmere", "--backup-dir", "saved"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("  Physical records not aligned on even record size boundaries, error fixed\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("quillmere.dat: sound (4 records)"), std::string::npos) << r.out;
  EXPECT_EQ(BackupDir(r.out), "saved");
  EXPECT_EQ(ReadFile(Path("saved/quillmere.dat")), damaged[0]);
  EXPECT_EQ(ReadFile(Path("saved/quillmere.idx")), damaged[1]);
  EXPECT_EQ(ReadFile(Path("saved/quillmere.blb")), damaged[2]);
  EXPECT_EQ(List(), after);
  EXPECT_EQ(Run({"verify", "quillmere"}).code, 0);

  // An index that misses a record: verify lists what it found.
  WriteFile(Path("quillmere.idx"), idx);
  r = Run({"verify", "quillmere"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("finding(s):\n  "), std::string::npos) << r.out;
  // Without --backup-dir the backup lies beside the table.
  r = Run({"repair", "quillmere"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  const std::string dir = BackupDir(r.out);
  EXPECT_EQ(dir.rfind("quillmere-backup-", 0), 0u) << r.out;
  EXPECT_EQ(ReadFile(Path(dir + "/quillmere.idx")), idx);
  EXPECT_EQ(List(), after);
}

TEST_F(VellumRepair, ATableOpenElsewhereIsLeftAlone) {
  CreateFaq();
  if (!Dbbase::VellumInitialized()) Dbbase::InitializeVellum();
  const std::string dat = ReadFile(Path("quillmere.dat"));
  for (const bool exclusive : {false, true}) {
    SCOPED_TRACE(exclusive ? "held exclusively" : "held shared");
    Dbdata::TDataFile other;
    other.SetFileName(Path("quillmere.dat"));
    other.SetExclusive(exclusive);
    other.Open();
    TResult r = Run({"repair", "quillmere"});
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.err.find("quillmere.dat is open in another program"), std::string::npos) << r.err;
    EXPECT_EQ(BackupDir(r.out), "");
    // Verify reads beside other readers; only an exclusive holder stops it.
    r = Run({"verify", "quillmere"});
    EXPECT_EQ(r.code, exclusive ? 3 : 0) << r.out << r.err;
  }
  EXPECT_EQ(ReadFile(Path("quillmere.dat")), dat);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 5u);  // the three files and the two outputs
}

}  // namespace
