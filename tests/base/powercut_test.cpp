// The power-cut simulation (tests/support/powercut.h) over the file
// handler's change reports: what a cut after each recorded change leaves of
// a file is what reached a sync, in the order written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/base/filehandler.h"
#include "tests/support/powercut.h"
#include "tests/support/scratch.h"

namespace {

using Dbbase::TFileHandler;
using testsupport::TPowerCutRecorder;

class PowerCutTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testsupport::MakeScratchDir("vellum-powercut"); }
  void TearDown() override { testsupport::RemoveScratchDir(dir_); }

  std::string Path(const char* name) const { return dir_ + "/" + name; }
  static void WriteAt(TFileHandler& f, std::int32_t offset, const std::string& bytes) {
    f.Seek(offset, Dbbase::soFromBeginning);
    f.Write(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  }
  static std::string Text(const std::vector<std::uint8_t>& image) { return std::string(image.begin(), image.end()); }
  // The file at path after each possible cut, 0 .. all changes.
  static std::vector<std::string> Cuts(const TPowerCutRecorder& r, const std::string& path) {
    std::vector<std::string> out;
    for (std::size_t k = 0; k <= r.Changes(); ++k) out.push_back(Text(r.FilesAfterCut(k).at(path)));
    return out;
  }

  std::string dir_;
};

TEST_F(PowerCutTest, OnlyWhatASyncCoveredSurvivesTheCut) {
  const std::string path = Path("a.bin");
  TPowerCutRecorder r({path, Path("other.bin")});
  TFileHandler f;
  f.SetFileName(path);
  f.SetExclusive(true);
  f.CreateFile();                 // resize to 0
  WriteAt(f, 0, "AAAA");          // write
  ASSERT_TRUE(f.Flush());         // sync
  WriteAt(f, 2, "BB");            // write, never synced
  f.Write(nullptr, 0);            // resize to 4 at the position (end of BB)
  f.CloseFile();
  TFileHandler g;                 // a file outside the recorded set
  g.SetFileName(Path("unrecorded.bin"));
  g.SetExclusive(true);
  g.CreateFile();
  WriteAt(g, 0, "zz");
  ASSERT_TRUE(g.Flush());
  g.CloseFile();
  r.Stop();

  ASSERT_EQ(r.Changes(), 5u);
  EXPECT_EQ(Cuts(r, path), (std::vector<std::string>{"", "", "", "AAAA", "AAAA", "AAAA"}));
  // Both named files, the one never opened empty; nothing of the others.
  EXPECT_EQ(r.FilesAfterCut(5).size(), 2u);
}

TEST_F(PowerCutTest, AWriteThroughFileSyncsEachWriteAndAnUnsyncedFileKeepsItsOldBytes) {
  const std::string through = Path("through.bin"), old = Path("old.bin");
  {
    TFileHandler f;
    f.SetFileName(old);
    f.SetExclusive(true);
    f.CreateFile();
    WriteAt(f, 0, "old!");
    f.CloseFile();
  }
  TPowerCutRecorder r({through, old});
  TFileHandler t;
  t.SetFileName(through);
  t.SetExclusive(true);
  t.SetOSWriteThrough(true);
  t.CreateFile();
  WriteAt(t, 0, "one");
  WriteAt(t, 3, "two");
  t.CloseFile();
  TFileHandler o;
  o.SetFileName(old);
  o.SetExclusive(true);
  o.OpenFile();
  WriteAt(o, 0, "new!");
  o.CloseFile();
  r.Stop();

  // The create's resize, then each write with its own sync, then the
  // unsynced write of the other file.
  ASSERT_EQ(r.Changes(), 6u);
  EXPECT_EQ(Cuts(r, through), (std::vector<std::string>{"", "", "", "one", "one", "onetwo", "onetwo"}));
  EXPECT_EQ(Cuts(r, old), std::vector<std::string>(7, "old!"));
}

}  // namespace
