// Hostile names, paths and file systems: a table name with "../", a
// directory that does not exist, a directory where a file is expected,
// files the process may not read or write, and a disk that fills up.  Each
// case must end in an engine error (or, for "../", in exactly the table the
// path names) and leave every other table as it was.
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/base/endian.h"
#include "engine/index/indexfile.h"
#include "tests/datafile/datafile_fixture.h"
#include "tests/support/engine_support.h"

namespace dftest {
namespace {

struct TRow {
  std::int32_t id;
  std::string name;
  std::string memo;
  bool operator==(const TRow&) const = default;
};

using testsupport::RunInChild;

class HostileTest : public DataFileTest {
 protected:
  // ID (primary key), Name, Memo (BLOB); optionally a secondary index on
  // Name.
  void CreateTable(const std::string& name, std::uint8_t nameSize = 40, bool nameIndex = false) {
    TTableShape shape;
    shape.fields = {Field("ID", dtInteger), Field("Name", dtString, nameSize), Field("Memo", dtBlob)};
    shape.keys = {Key("", {1}, true)};
    if (nameIndex) shape.keys.push_back(Key("ByName", {2}));
    Create(name, shape);
  }

  std::unique_ptr<TDataFile> OpenTable(const std::string& name, bool exclusive = true) {
    auto t = Table(name, exclusive);
    t->Open();
    if (!exclusive) t->SetEngineLockRetry(20, 1);
    return t;
  }

  static void Append(TDataFile& t, const TRow& row) {
    std::vector<std::uint8_t> b(t.GetLogicalRecordSize());
    t.InitRecord(b.data());
    std::uint8_t v[4];
    PutI32(v, row.id);
    t.PutField(false, 1, b.data(), v);
    char name[256] = {};
    std::memcpy(name, row.name.data(), std::min<std::size_t>(row.name.size(), 255));
    t.PutField(false, 2, b.data(), name);
    if (!row.memo.empty()) {
      if (t.OpenBlob(false, 3, b.data(), 2) != VE_NONE) throw std::logic_error("OpenBlob");
      if (t.PutBlob(false, 3, b.data(), 0, row.memo.data(), static_cast<std::int32_t>(row.memo.size())) != VE_NONE)
        throw std::logic_error("PutBlob");
    }
    try {
      t.AppendRecord(b.data());
    } catch (...) {
      t.FreeBlobs();
      throw;
    }
    t.FreeBlobs();
  }

  // Every record in primary-key order, its BLOB included.
  static std::vector<TRow> ReadAll(TDataFile& t) {
    std::vector<TRow> rows;
    std::vector<std::uint8_t> b(t.GetLogicalRecordSize());
    t.SetToBegin();
    while (t.GetNextRecord(b.data()) == VE_NONE) {
      TRow r;
      std::uint8_t v[4] = {};
      bool isNull = false;
      t.GetField(false, 1, b.data(), v, isNull);
      r.id = GetI32(v);
      char name[256] = {};
      t.GetField(false, 2, b.data(), name, isNull);
      r.name = name;
      TDataReadLock lock(t);
      if (t.OpenBlob(false, 3, b.data(), 1) == VE_NONE) {
        std::int32_t size = 0, got = 0;
        t.GetBlobSize(false, 3, b.data(), size);
        r.memo.resize(static_cast<std::size_t>(size));
        if (size > 0) t.GetBlob(false, 3, b.data(), 0, r.memo.data(), size, got);
        t.FreeBlob(false, 3, b.data());
      }
      rows.push_back(r);
    }
    return rows;
  }

  std::vector<TRow> ReadAll(const std::string& name) {
    auto t = OpenTable(name, false);
    return ReadAll(*t);
  }

  static std::vector<TRow> Rows(int n, int from = 1) {
    std::vector<TRow> rows;
    for (int i = from; i < from + n; ++i) rows.push_back({i, "row " + std::to_string(i), std::string(i * 100, 'a' + i % 26)});
    return rows;
  }

  void MakeTable(const std::string& name, const std::vector<TRow>& rows) {
    CreateTable(name);
    auto t = OpenTable(name);
    for (const auto& r : rows) Append(*t, r);
  }

  // The bytes of a table's three files.
  std::map<std::string, std::vector<std::uint8_t>> Snapshot(const std::string& name) const {
    std::map<std::string, std::vector<std::uint8_t>> files;
    for (const char* ext : {".dat", ".idx", ".blb"}) files[ext] = ReadBytes(name + ext);
    return files;
  }
};

// A name with "../" is a path like any other: the engine opens exactly the
// file it names, never the table of the directory the path passes through,
// and creates nothing when the named directory is missing.
TEST_F(HostileTest, DotDotNamesOpenExactlyTheNamedTable) {
  std::filesystem::create_directory(Path("a"));
  std::filesystem::create_directory(Path("b"));
  MakeTable("a/t", Rows(2));
  MakeTable("b/t", Rows(3, 10));
  const auto aBefore = Snapshot("a/t");

  {
    auto t = OpenTable("a/../b/t");
    EXPECT_EQ(ReadAll(*t), Rows(3, 10));
    Append(*t, {99, "through dot-dot", "memo"});
  }
  auto expected = Rows(3, 10);
  expected.push_back({99, "through dot-dot", "memo"});
  EXPECT_EQ(ReadAll("b/t"), expected);
  EXPECT_EQ(Snapshot("a/t"), aBefore);
  EXPECT_EQ(ReadAll("a/t"), Rows(2));

  EXPECT_EQ(ErrorOf([&] { OpenTable("a/../missing"); }), VE_OSEINVALIDPATH);
  EXPECT_FALSE(Exists("missing.dat"));
  EXPECT_EQ(ErrorOf([&] { CreateTable("a/../c/t"); }), VE_OSEINVALIDPATH);
  EXPECT_FALSE(Exists("c"));
  EXPECT_EQ(Snapshot("a/t"), aBefore);
}

TEST_F(HostileTest, AbsentDirectoryIsAnInvalidPath) {
  MakeTable("keep", Rows(3));
  const auto before = Snapshot("keep");
  EXPECT_EQ(ErrorOf([&] { OpenTable("nodir/t"); }), VE_OSEINVALIDPATH);
  EXPECT_EQ(ErrorOf([&] { CreateTable("nodir/t"); }), VE_OSEINVALIDPATH);
  EXPECT_EQ(ErrorOf([&] { CreateTable("nodir/deeper/t"); }), VE_OSEINVALIDPATH);
  EXPECT_FALSE(Exists("nodir"));
  EXPECT_EQ(Snapshot("keep"), before);
  EXPECT_EQ(ReadAll("keep"), Rows(3));
}

// A directory standing where the data, index or BLOB file should be.
TEST_F(HostileTest, DirectoryWhereAFileIsExpected) {
  MakeTable("keep", Rows(3));
  const auto before = Snapshot("keep");

  std::filesystem::create_directory(Path("d.dat"));
  EXPECT_NE(ErrorOf([&] { OpenTable("d"); }), 0);
  EXPECT_NE(ErrorOf([&] { CreateTable("d"); }), 0);
  EXPECT_TRUE(std::filesystem::is_directory(Path("d.dat")));
  EXPECT_FALSE(Exists("d.idx"));

  for (const char* ext : {".idx", ".blb"}) {
    SCOPED_TRACE(ext);
    const std::string name = std::string("t") + (ext + 1);
    MakeTable(name, Rows(2));
    const auto dat = ReadBytes(name + ".dat");
    std::filesystem::remove(Path(name + ext));
    std::filesystem::create_directory(Path(name + ext));
    EXPECT_NE(ErrorOf([&] { OpenTable(name); }), 0);
    EXPECT_NE(ErrorOf([&] { OpenTable(name, false); }), 0);
    EXPECT_EQ(ReadBytes(name + ".dat"), dat);
    // Creating the table again over the directory fails too and leaves the
    // directory alone.
    EXPECT_NE(ErrorOf([&] { CreateTable(name); }), 0);
    EXPECT_TRUE(std::filesystem::is_directory(Path(name + ext)));
  }
  EXPECT_EQ(Snapshot("keep"), before);
  EXPECT_EQ(ReadAll("keep"), Rows(3));
}

// Files the process may not read, or may read but not write.  Root reads
// and writes everything, so the checks run in a child that drops to the
// unprivileged user 65534.
TEST_F(HostileTest, FilesWithoutReadOrWritePermission) {
  MakeTable("none", Rows(2));
  MakeTable("ro", Rows(3));
  MakeTable("mixed", Rows(4));
  ::chmod(dir_.c_str(), 0777);
  for (const char* ext : {".dat", ".idx", ".blb"}) {
    ::chmod(Path(std::string("none") + ext).c_str(), 0);
    ::chmod(Path(std::string("ro") + ext).c_str(), 0444);
  }
  // The data file may be written, its index file may not.
  ::chmod(Path("mixed.dat").c_str(), 0666);
  ::chmod(Path("mixed.blb").c_str(), 0666);
  ::chmod(Path("mixed.idx").c_str(), 0444);
  const auto none = Snapshot("none"), ro = Snapshot("ro"), mixed = Snapshot("mixed");

  // Exit code: 0 all as expected; 77 could not drop privileges; others: the
  // first failed check.
  const bool root = ::geteuid() == 0;
  int rc = RunInChild([&] {
    if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 77;
    if (ErrorOf([&] { OpenTable("none"); }) != VE_OSEACCES) return 1;
    if (ErrorOf([&] { OpenTable("none", false); }) != VE_OSEACCES) return 2;
    for (bool exclusive : {true, false}) {
      auto t = OpenTable("ro", exclusive);
      if (!t->OSReadOnly()) return 3;
      if (ReadAll(*t) != Rows(3)) return 4;
      if (ErrorOf([&] { Append(*t, {50, "refused", "x"}); }) != VE_OSEACCES) return 5;
      t->Close();
    }
    // A table whose index file alone may not be written: either the open
    // refuses, or it opens read-only; in no case does an update get half
    // written.
    std::unique_ptr<TDataFile> t;
    const TErrorCode open = ErrorOf([&] { t = OpenTable("mixed", false); });
    if (open == 0) {
      if (ReadAll(*t) != Rows(4)) return 6;
      if (ErrorOf([&] { Append(*t, {50, "refused", "x"}); }) == 0) return 7;
      t->Close();
    }
    return 0;
  });
  if (rc == 77) GTEST_SKIP() << "running as root and unable to drop privileges with setuid(65534)";
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Snapshot("none"), none);
  EXPECT_EQ(Snapshot("ro"), ro);
  // The refused update may have written the data file's header (its change
  // counter and time), never a record, the index or a BLOB.
  auto after = Snapshot("mixed");
  EXPECT_EQ(after[".idx"], mixed.at(".idx"));
  EXPECT_EQ(after[".blb"], mixed.at(".blb"));
  ASSERT_EQ(after[".dat"].size(), mixed.at(".dat").size());
  EXPECT_TRUE(std::equal(after[".dat"].begin() + DataHeaderSize, after[".dat"].end(),
                         mixed.at(".dat").begin() + DataHeaderSize));
  EXPECT_EQ(ReadAll("mixed"), Rows(4));
  for (const char* ext : {".dat", ".idx", ".blb"}) ::chmod(Path(std::string("none") + ext).c_str(), 0644);
  EXPECT_EQ(ReadAll("none"), Rows(2));
}

// A disk that fills up while records are appended: the append that does
// not fit fails with the engine's write error, every earlier record stays
// readable, and a table that was already on the disk is untouched.  On a
// 64 KB tmpfs when mounting is allowed; otherwise the same in a child
// whose file size limit stands in for the full disk.
class FullDiskTest : public HostileTest {
 protected:
  void TearDown() override {
    if (mounted_) ::umount2(Path("full").c_str(), MNT_DETACH);
    HostileTest::TearDown();
  }

  // Fills table "full/big" until an append fails; returns the appended rows
  // and the error.
  std::pair<std::vector<TRow>, TErrorCode> Fill(bool exclusive = false) {
    CreateTable("full/big");
    std::vector<TRow> appended;
    TErrorCode error = 0;
    auto t = OpenTable("full/big", exclusive);
    for (int i = 1; i <= 2000 && error == 0; ++i) {
      TRow r{i, "row " + std::to_string(i), std::string(1500, static_cast<char>('a' + i % 26))};
      error = ErrorOf([&] { Append(*t, r); });
      if (error == 0) appended.push_back(r);
    }
    const TErrorCode closing = ErrorOf([&] { t->Close(); });
    if (error == 0) error = closing;
    return {appended, error};
  }

  bool mounted_ = false;
};

TEST_F(FullDiskTest, AppendThatDoesNotFitFailsAndLeavesTheTableReadable) {
  std::filesystem::create_directory(Path("full"));
  mounted_ = ::mount("tmpfs", Path("full").c_str(), "tmpfs", 0, "size=256k") == 0;
  if (mounted_) {
    MakeTable("full/other", Rows(2));
    const auto other = Snapshot("full/other");
    auto [appended, error] = Fill();
    EXPECT_EQ(error, VE_WRITEERR);
    EXPECT_FALSE(appended.empty());
    EXPECT_EQ(ReadAll("full/big"), appended);
    EXPECT_EQ(Snapshot("full/other"), other);
    EXPECT_EQ(ReadAll("full/other"), Rows(2));
    return;
  }
  // No mount: a file size limit makes writes past 48 KB fail (EFBIG) as a
  // full disk would.
  MakeTable("full/other", Rows(2));
  const auto other = Snapshot("full/other");
  std::vector<TRow> expected;
  int rc = RunInChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{48 * 1024, 48 * 1024};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 77;
    auto [appended, error] = Fill();
    if (error != VE_WRITEERR) return 1;
    if (appended.empty()) return 2;
    if (ReadAll("full/big") != appended) return 3;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Snapshot("full/other"), other);
}

// Exclusive use keeps appended records, index pages and BLOB blocks in the
// caches and writes them back later, at the latest on closing.  A full disk
// must show at the append that makes a file grow: that append fails with
// 9218 naming the file that could not grow and changes nothing (the same
// append fails alike again); changes that need no new space still go
// through; closing writes back every row accepted, and the table reopens
// with exactly those rows, its indexes and record count agreeing; with room
// again the refused row goes in.  Shared use, which writes every append
// through, must behave the same.  One case for each file running out first,
// each on its own 64 KB tmpfs, or where mounting is not allowed, in a child
// whose file size limit (48 KB) stands in for the full disk.
struct TFillCase {
  const char* label;
  std::uint8_t nameSize;  // of the Name field
  bool nameIndex;         // a secondary index on Name
  std::size_t memoSize;   // bytes of memo per row, 0 for none
  const char* fullFile;   // the file whose growth is refused
};

const TFillCase kFillCases[] = {
    {"RecordSlots", 250, false, 0, "big.dat"},
    {"IndexPages", 250, true, 0, "big.idx"},
    {"BlobBlocks", 40, false, 1500, "big.blb"},
};

class FullDiskCaseTest : public FullDiskTest, public ::testing::WithParamInterface<std::tuple<TFillCase, bool>> {
 protected:
  static TRow FillRow(const TFillCase& c, int i) {
    std::string name = "row " + std::to_string(i) + " ";
    name.resize(c.nameSize, static_cast<char>('a' + i % 26));
    return {i, name, std::string(c.memoSize, static_cast<char>('A' + i % 26))};
  }

  // Fills "full/big" until an append fails and checks what the fault broke;
  // "" when everything holds, else what did not.  makeRoom frees space for
  // the last step, which appends the refused row after all.
  std::string FillAndCheck(const TFillCase& c, bool exclusive,
                           const std::map<std::string, std::vector<std::uint8_t>>& other,
                           const std::function<void()>& makeRoom) {
    std::string failures;
    auto fail = [&](const std::string& what) { failures += what + "; "; };
    CreateTable("full/big", c.nameSize, c.nameIndex);
    std::vector<TRow> appended;
    TRow refused{};
    TErrorCode error = 0;
    std::string file;
    {
      auto t = OpenTable("full/big", exclusive);
      for (int i = 1; i <= 5000 && error == 0; ++i) {
        const TRow r = FillRow(c, i);
        error = ErrorOf([&] { Append(*t, r); });
        if (error == 0) {
          appended.push_back(r);
        } else {
          refused = r;
          file = GetErrorContext(1);
        }
      }
      if (error != VE_WRITEERR) return "the append that did not fit raised " + std::to_string(error);
      if (appended.size() < 5) return "only " + std::to_string(appended.size()) + " rows fitted";
      // The update's own file, or its journal when that had to grow first.
      if (file != Path(std::string("full/") + c.fullFile) && file != Path("full/big.jnl"))
        fail("the refused growth was of " + file);
      const TErrorCode again = ErrorOf([&] { Append(*t, refused); });
      if (again != VE_WRITEERR) fail("the refused append raised " + std::to_string(again) + " the second time");
      if (ReadAll(*t) != appended) fail("the open table does not hold exactly the accepted rows");
      // Changes that need no new space still go through on the full disk:
      // the first row's name, changed in its last character (its key keeps
      // its place in the name index), and deleting the last row (its key in
      // the internal index moves to a leaf with room).
      std::vector<std::uint8_t> b(t->GetLogicalRecordSize());
      t->SetToBegin();
      if (t->GetNextRecord(b.data()) != VE_NONE) return failures + "the first row cannot be read";
      appended.front().name.back() = appended.front().name.back() == 'z' ? 'y' : 'z';
      char name[256] = {};
      std::memcpy(name, appended.front().name.data(), appended.front().name.size());
      t->PutField(false, 2, b.data(), name);
      const TErrorCode modify = ErrorOf([&] { t->ModifyRecord(b.data(), false, false); });
      if (modify != 0) fail("modifying a name on the full disk raised " + std::to_string(modify));
      t->SetToEnd();
      if (t->GetPriorRecord(b.data()) != VE_NONE) return failures + "the last row cannot be read";
      const TErrorCode deletion = ErrorOf([&] { t->DeleteRecord(false); });
      if (deletion != 0) fail("deleting on the full disk raised " + std::to_string(deletion));
      appended.pop_back();
      if (ReadAll(*t) != appended) fail("the open table does not hold exactly the rows left");
      // Names that move their keys to the end of the name index, one row
      // after the other, until the last page there must split: each change
      // goes through, or is refused whole (the key taken out for it goes
      // back).
      int refusals = 0;
      for (std::size_t k = 0; k < appended.size() && refusals == 0; ++k) {
        t->SetToBegin();
        for (std::size_t skip = 0; skip <= k; ++skip)
          if (t->GetNextRecord(b.data()) != VE_NONE) return failures + "a row cannot be read";
        std::string moved = std::to_string(100000 + k);
        moved.insert(0, c.nameSize - moved.size(), 'z');
        std::memcpy(name, moved.data(), moved.size());
        t->PutField(false, 2, b.data(), name);
        const TErrorCode move = ErrorOf([&] { t->ModifyRecord(b.data(), false, false); });
        if (move == 0)
          appended[k].name = moved;
        else if (move == VE_WRITEERR)
          ++refusals;
        else
          fail("moving a name on the full disk raised " + std::to_string(move));
      }
      // With a name index the moves fill its last page: one must split.
      if (c.nameIndex && refusals == 0) fail("no move of a name was refused");
      if (ReadAll(*t) != appended) fail("the open table does not hold exactly the rows after the moves");
      const TErrorCode closing = ErrorOf([&] { t->Close(); });
      if (closing != 0) fail("closing raised " + std::to_string(closing));
    }
    if (Snapshot("full/other") != other) fail("the other table on the disk changed");

    const TErrorCode reopen = ErrorOf([&] {
      auto t = OpenTable("full/big", false);
      if (ReadAll(*t) != appended) fail("the reopened table does not hold exactly the accepted rows");
      const auto rows = static_cast<std::int32_t>(appended.size());
      if (t->GetRecordCount() != rows) fail("record count " + std::to_string(t->GetRecordCount()));
      TDataReadLock lock(*t);
      Dbindx::TIndexFile& idx = t->IndexFile();
      for (std::uint8_t k = 0; k <= idx.GetKeyCount(); ++k) {
        idx.SetKeyIndex(k);
        if (idx.VerifyIndex() != rows) fail("index " + std::to_string(k) + " disagrees");
      }
      idx.SetKeyIndex(Dbindx::InternalKeyIndex);
      if (idx.VerifyIndex() != t->GetPhysicalRecordsUsed()) fail("the internal index disagrees");
      idx.SetKeyIndex(0);
    });
    if (reopen != 0) return failures + "reopening raised " + std::to_string(reopen);

    // With room again, the refused row goes in after all.
    makeRoom();
    const TErrorCode retry = ErrorOf([&] {
      auto t = OpenTable("full/big", exclusive);
      Append(*t, refused);
      t->Close();
    });
    if (retry != 0) fail("the refused row, with room, raised " + std::to_string(retry));
    appended.push_back(refused);
    if (ReadAll("full/big") != appended) fail("the refused row did not join the others");
    return failures;
  }
};

TEST_P(FullDiskCaseTest, WriteBackOnAFullDiskKeepsTheTableReadable) {
  const auto& [c, exclusive] = GetParam();
  std::filesystem::create_directory(Path("full"));
  mounted_ = ::mount("tmpfs", Path("full").c_str(), "tmpfs", 0, "size=256k") == 0;
  MakeTable("full/other", Rows(2));
  const auto other = Snapshot("full/other");
  if (mounted_) {
    auto removeOther = [&] {
      for (const char* ext : {".dat", ".idx", ".blb", ".jnl"}) std::filesystem::remove(Path(std::string("full/other") + ext));
    };
    EXPECT_EQ(FillAndCheck(c, exclusive, other, removeOther), "");
    return;
  }
  // The child reports through a file outside the full directory.
  int rc = RunInChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{48 * 1024, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 77;
    const std::string failures = FillAndCheck(c, exclusive, other, [] {
      rlimit none{RLIM_INFINITY, RLIM_INFINITY};
      ::setrlimit(RLIMIT_FSIZE, &none);
    });
    std::ofstream(Path("child.txt")) << failures;
    return failures.empty() ? 0 : 1;
  });
  if (rc == 77) GTEST_SKIP() << "neither a tmpfs nor a file size limit can be had here";
  EXPECT_EQ(rc, 0) << std::ifstream(Path("child.txt")).rdbuf();
}

INSTANTIATE_TEST_SUITE_P(Files, FullDiskCaseTest,
                         ::testing::Combine(::testing::ValuesIn(kFillCases), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).label) +
                                  (std::get<1>(info.param) ? "Exclusive" : "Shared");
                         });

}  // namespace
}  // namespace dftest
