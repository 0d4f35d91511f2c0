// Opening a table in shared use while another program is in the middle of
// an update: the header and the data file's length may disagree for a
// moment (the new slot written and the header not yet).  The open reads
// the header again until they agree; a disagreement that lasts is damage.
//
// An open reads the headers before it holds any lock, so it may read one
// while a writer is copying it: the change counter already the new one, a
// later field still the old one.  Change detection compares counters
// only, so such a header must be read again under the engine's lock
// before the open trusts it.
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "engine/base/endian.h"
#include "engine/base/filehandler.h"
#include "engine/base/lockmap.h"
#include "engine/index/indexheader.h"
#include "tests/datafile/datafile_fixture.h"

namespace dftest {
namespace {

class SharedOpenTest : public DataFileTest {
 protected:
  void SetUp() override {
    DataFileTest::SetUp();
    TTableShape shape;
    shape.fields = {Field("ID", dtInteger)};
    shape.keys = {Key("", {1}, true)};
    Create("t", shape);
    dat_ = Path("t.dat");
    size_ = std::filesystem::file_size(dat_);
  }

  // Appends a record with the ID field set; the record ID the engine gave it.
  std::int32_t Append(TDataFile& t, std::int32_t id) {
    std::vector<std::uint8_t> record(t.GetLogicalRecordSize());
    t.InitRecord(record.data());
    std::uint8_t v[4];
    PutI32(v, id);
    t.PutField(false, 1, record.data(), v);
    t.AppendRecord(record.data());
    return TDataFile::GetRecordID(record.data());
  }

  // Bytes of a slot that the header does not count yet.
  void GrowByAPartialSlot() { std::filesystem::resize_file(dat_, size_ + 7); }

  std::string dat_;
  std::uintmax_t size_ = 0;
};

TEST_F(SharedOpenTest, AnUpdateInFlightIsWaitedFor) {
  GrowByAPartialSlot();
  std::thread other([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    std::filesystem::resize_file(dat_, size_);
  });
  auto t = Table("t", false);
  EXPECT_EQ(ErrorOf([&] { t->Open(); }), 0);
  other.join();
}

TEST_F(SharedOpenTest, ADisagreementThatLastsIsDamage) {
  GrowByAPartialSlot();
  for (bool exclusive : {false, true}) {
    SCOPED_TRACE(exclusive ? "exclusive" : "shared");
    auto t = Table("t", exclusive);
    EXPECT_EQ(ErrorOf([&] { t->Open(); }), VE_HEADERCORRUPT);
    EXPECT_FALSE(t->IsOpen());
  }
}

// Another program's writer, stopped half-way through copying a header of
// its commit: it holds the table's write lock (the data file's write byte
// and the index file's writer region), and the header on disk has the
// commit's change counter but a later field still from before the commit.
// Resume() finishes the copy and lets the lock go.
class THalfCopiedHeader {
 public:
  using TStale = std::function<void(std::vector<std::uint8_t>& image)>;
  THalfCopiedHeader(const std::string& dat, const std::string& idx, std::string path, std::size_t size,
                    const TStale& stale)
      : indexLock_(index_), path_(std::move(path)), whole_(size) {
    data_.SetFileName(dat);
    data_.SetExclusive(false);
    data_.OpenFile();
    index_.SetFileName(idx);
    index_.SetExclusive(false);
    index_.OpenFile();
    EXPECT_TRUE(data_.LockRegionWithRetry(DataWriteLockOffset, 1, 0, 0));
    EXPECT_TRUE(indexLock_.WriteLock());
    std::ifstream in(path_, std::ios::binary);
    in.read(reinterpret_cast<char*>(whole_.data()), static_cast<std::streamsize>(size));
    std::vector<std::uint8_t> half = whole_;
    stale(half);
    Put(half);
  }
  void Resume() {
    Put(whole_);
    indexLock_.WriteUnLock();
    data_.LockRegion(DataWriteLockOffset, 1, false);
  }

 private:
  void Put(const std::vector<std::uint8_t>& image) const {
    std::fstream out(path_, std::ios::binary | std::ios::in | std::ios::out);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }

  TFileHandler data_, index_;
  TWriterRegionLock indexLock_;
  std::string path_;
  std::vector<std::uint8_t> whole_;
};

// The open starts while the writer is stopped and waits at its first lock
// until the writer went on.  What it works with must be the finished
// header: counted from the half-copied index header, its own append would
// write a record count one short of the records (the drift that six
// programs sharing a table showed after a few minutes); numbered from the
// half-copied data header, it would give its record the ID of the
// writer's.
TEST_F(SharedOpenTest, AHeaderReadWhileAWriterCopiesItIsReadAgainUnderTheLock) {
  struct TCase {
    const char* name;
    const char* file;
    std::size_t size;
    THalfCopiedHeader::TStale stale;
  };
  const TCase cases[] = {
      {"index header: the record count from before the commit", "t.idx", Dbindx::IndexHeaderSize,
       [](std::vector<std::uint8_t>& image) {
         Dbindx::TIndexHeader h;
         h.Decode(image.data());
         --h.RecordCount;
         h.Encode(image.data());
       }},
      {"data header: the last record ID from before the commit", "t.dat", DataHeaderSize,
       [](std::vector<std::uint8_t>& image) {
         TDataHeaderData h;
         h.Decode(image.data());
         --h.LastRecordID;
         h.Encode(image.data());
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dat_);
    std::filesystem::remove(Path("t.idx"));
    std::filesystem::remove(Path("t.jnl"));
    TTableShape shape = SimpleShape();
    Create("t", shape);
    {
      auto w = Table("t", false);
      w->Open();
      Append(*w, 1);
      Append(*w, 2);
    }
    std::int32_t newID = 0;
    {
      THalfCopiedHeader writer(dat_, Path("t.idx"), Path(c.file), c.size, c.stale);
      std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        writer.Resume();
      });
      auto b = Table("t", false);
      EXPECT_EQ(ErrorOf([&] { b->Open(); }), 0);
      other.join();
      EXPECT_EQ(b->GetRecordCount(), 2);
      newID = Append(*b, 3);
      b->Close();
    }
    EXPECT_EQ(newID, 3);
    auto check = Table("t", true);
    check->Open();
    const TVerifyReport report = check->VerifyDataFile();
    EXPECT_EQ(report.LiveRecords, 3);
    EXPECT_TRUE(report.Findings.empty()) << (report.Findings.empty() ? "" : report.Findings[0]);
  }
}

// The same half-copied header met by a program that already has the table
// open and takes the user's table lock, which keeps no writer from the
// files: the change detection that lock runs must wait for the writer and
// read the finished header, or the append that follows counts from the
// half-copied one.
TEST_F(SharedOpenTest, TheTableLocksChangeDetectionNeverTakesAHalfCopiedHeader) {
  {
    auto w = Table("t", false);
    w->Open();
    Append(*w, 1);
    Append(*w, 2);
  }
  auto b = Table("t", false);
  b->Open();
  EXPECT_EQ(b->GetRecordCount(), 2);
  // Another program's commit moved the index header's counter; the copy of
  // its header stops half-way, the record count still one short.
  {
    std::fstream idx(Path("t.idx"), std::ios::binary | std::ios::in | std::ios::out);
    std::uint8_t counter[4];
    idx.read(reinterpret_cast<char*>(counter), 4);
    PutI32(counter, GetI32(counter) + 1);
    idx.seekp(0);
    idx.write(reinterpret_cast<const char*>(counter), 4);
  }
  {
    THalfCopiedHeader writer(dat_, Path("t.idx"), Path("t.idx"), Dbindx::IndexHeaderSize,
                             [](std::vector<std::uint8_t>& image) {
                               Dbindx::TIndexHeader h;
                               h.Decode(image.data());
                               --h.RecordCount;
                               h.Encode(image.data());
                             });
    std::thread other([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      writer.Resume();
    });
    EXPECT_EQ(ErrorOf([&] { b->UserWriteLockDataFile(); }), 0);
    other.join();
    Append(*b, 3);
    b->UserWriteUnlockDataFile();
    b->Close();
  }
  auto check = Table("t", true);
  check->Open();
  const TVerifyReport report = check->VerifyDataFile();
  EXPECT_EQ(report.LiveRecords, 3);
  EXPECT_TRUE(report.Findings.empty()) << (report.Findings.empty() ? "" : report.Findings[0]);
}

}  // namespace
}  // namespace dftest
