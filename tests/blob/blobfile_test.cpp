/*
 * Drives the BLOB file through a fake data-file owner, checking both its calls and the bytes it
 * leaves on disk. Values are written and read through blob buffers, each opened with a first-block
 * offset and a record number and freed to learn the new first offset. The file stores values as
 * linked chains of blocks held in a block cache, with freed blocks on a list headed in the file
 * header. Tests cover the disk layout, encryption, block reuse, handle limits, damaged chains and
 * their repair, read-ahead, write merging, cache sizing in transactions, and locking and change
 * detection between two handles on one file.
 */
#include "engine/blob/blobfile.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/cipher.h"
#include "engine/base/endian.h"
#include "engine/base/errors.h"
#include "engine/base/session.h"
#include "tests/support/engine_support.h"
#include "tests/support/scratch.h"

using namespace Dbbase;
using namespace Dbblob;

namespace {

using testsupport::ErrorOf;

// Deterministic bytes from the position and the seed, so each record and each rewrite has its own
// content and a misplaced block shows up as a mismatch.
std::string Pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed * 7 + i / 251) & 0xFF);
  return s;
}

// A data file as far as the BLOB file sees it.
struct TFakeDataFile : TBlobFileOwner {
  // Block size the BLOB file asks for; it stays 512 unless a test sets it.
  std::uint16_t blockSize = 512;
  bool encrypted = false;
  bool strict = false;
  // Drives both GetTransactionLocked and ChangesStayInMemory.
  bool transaction = false;
  // When set, damaged chains are cut and logged, and a file with a bad version still opens.
  bool repairing = false;
  std::vector<std::string> log;
  // ReadLockDataFile reports this many changes by another process, dropping
  // the BLOB file's cache each time as the data file does.
  int changesToReport = 0;
  // How often the BLOB file asked for the data file's read lock.
  int readLockCalls = 0;
  // Handle whose cache is dropped when a change is reported; the fixture points it at blob_.
  TBlobFile* file = nullptr;
  // First-block offset last reported for each field through PutBlobOffset.
  std::map<std::uint16_t, std::int32_t> offsets;

  std::uint16_t GetBlobBlockSize() override { return blockSize; }
  bool GetIsEncrypted() override { return encrypted; }
  std::string GetDataFileName() override { return "table.dat"; }
  bool GetStrictChangeDetection() override { return strict; }
  bool GetTransactionLocked() override { return transaction; }
  bool ChangesStayInMemory() override { return transaction; }
  bool GetRepairing() override { return repairing; }
  void DoRepairLog(std::string_view line) override { log.emplace_back(line); }
  // Returns true only while changes remain to report, and each time drops the file's blocks and
  // rereads its header.
  bool ReadLockDataFile() override {
    ++readLockCalls;
    if (changesToReport == 0) return false;
    --changesToReport;
    if (file) {
      file->ClearBlockBuffers();
      file->ReadHeader();
    }
    return true;
  }
  void PutBlobOffset(bool, std::uint16_t field, std::uint8_t*, std::int32_t offset) override {
    offsets[field] = offset;
  }
};

// Counts the disk writes and reads of the file.
class TCountingBlobFile : public TBlobFile {
 public:
  using TBlobFile::TBlobFile;
  // Count of Write calls; tests reset it before the step they measure.
  int writes = 0;
  void Write(const void* buffer, std::int32_t count) override {
    ++writes;
    TBlobFile::Write(buffer, count);
  }
};

class BlobFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine is started for each test and stopped in TearDown.
    InitializeVellum();
    dir_ = testsupport::MakeScratchDir("blobtest");
    path_ = dir_ + "/faq.dat";
  }
  void TearDown() override {
    // Handles are destroyed before ExitVellum, and the scratch directory is removed last.
    others_.clear();
    blob_.reset();
    ExitVellum();
    std::filesystem::remove_all(dir_);
  }

  // A handle bound to data_ for path_; the BLOB file derives its own .blb name from that path, as
  // NewFileIsHeaderOnly checks.
  std::unique_ptr<TCountingBlobFile> MakeFile(bool inMemory, bool exclusive) {
    auto f = std::make_unique<TCountingBlobFile>(data_);
    f->SetInMemory(inMemory);
    f->SetExclusive(exclusive);
    f->SetFileName(path_);
    return f;
  }
  void Create(bool inMemory = false) {
    inMemory_ = inMemory;
    blob_ = MakeFile(inMemory, true);
    // Lets the fake owner drop this handle's cache when it reports a change.
    data_.file = blob_.get();
    blob_->CreateFile();
  }
  void Flush() {
    blob_->FlushBlockBuffers();
    blob_->WriteHeader(false);
  }
  // Flushes the cache and header first, so the new handle starts with an empty cache and reads
  // everything from disk.
  void Reopen(bool exclusive = true) {
    Flush();
    blob_->CloseFile();
    blob_ = MakeFile(inMemory_, exclusive);
    data_.file = blob_.get();
    blob_->OpenFile();
  }
  std::string BlbPath() const { return dir_ + "/faq.blb"; }
  std::string RawFile() const {
    std::ifstream in(BlbPath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Stores value as the BLOB of record rec whose field held first; returns
  // the new first-block offset.
  std::int32_t Store(std::int32_t first, std::int32_t rec, const std::string& value) {
    return StoreIn(*blob_, first, rec, value);
  }
  static std::int32_t StoreIn(TBlobFile& blob, std::int32_t first, std::int32_t rec, const std::string& value) {
    std::int32_t h = 1;
    // h goes in as the field number that is later reported through PutBlobOffset, as
    // FlushOfTwoRecordsIsRefused shows.
    EXPECT_EQ(blob.OpenBlobBuffer(first, h, bmWrite, rec), 0);
    // Truncating to 0 first makes the store replace the whole old value.
    EXPECT_EQ(blob.TruncateBlobBuffer(h, 0), 0);
    EXPECT_EQ(blob.PutBlobBuffer(h, 0, static_cast<std::int32_t>(value.size()), value.data()), 0);
    blob.FlushBlobBuffers();
    // Freeing sets h to the chain's first-block offset, or 0 for an empty value; that is what
    // Store returns.
    EXPECT_EQ(blob.FreeBlobBuffer(h), 0);
    return h;
  }
  std::string Load(std::int32_t first, std::int32_t rec, std::uint8_t mode = bmRead) {
    return LoadFrom(*blob_, first, rec, mode);
  }
  static std::string LoadFrom(TBlobFile& blob, std::int32_t first, std::int32_t rec, std::uint8_t mode = bmRead) {
    std::int32_t h = 1;
    EXPECT_EQ(blob.OpenBlobBuffer(first, h, mode, rec), 0);
    std::int32_t size = -1;
    EXPECT_EQ(blob.GetBlobBufferSize(h, size), 0);
    std::string s(static_cast<std::size_t>(size), '\0');
    std::int32_t got = -1;
    EXPECT_EQ(blob.GetBlobBuffer(h, 0, size, got, s.data()), 0);
    EXPECT_EQ(got, size);
    EXPECT_EQ(blob.FreeBlobBuffer(h), 0);
    return s;
  }
  // The offsets of a chain, walked through the cache.
  std::vector<std::int32_t> Chain(std::int32_t first) {
    std::vector<std::int32_t> chain;
    // At most 1000 links, so a loop in a damaged chain cannot keep this running.
    for (std::int32_t at = first; at != 0 && chain.size() < 1000;) {
      chain.push_back(at);
      TBlock* b = nullptr;
      EXPECT_TRUE(blob_->GetBlock(at, false, 1, b));
      // Each block is pinned by GetBlock and released by PutBlock before the next one is fetched.
      at = b->NextBlockOffset();
      blob_->PutBlock(b);
    }
    return chain;
  }
  std::vector<std::int32_t> FreeList() {
    std::int32_t head = blob_->Header().NextFreeBlockPtr;
    return head ? Chain(head) : std::vector<std::int32_t>{};
  }
  // Rewrites one block's next link and flushes, so the damage is on disk for the next open.
  void SetNext(std::int32_t offset, std::int32_t next) {
    TBlock* b = nullptr;
    ASSERT_TRUE(blob_->GetBlock(offset, false, 1, b));
    b->SetNextBlockOffset(next);
    blob_->PutBlock(b);
    Flush();
  }
  // Offset of block k past the header; with 512-byte blocks BlockAt(0) is 512, the first offset
  // that ChainLayoutOnDisk expects.
  std::int32_t BlockAt(int k) const { return BlobHeaderSize + k * blob_->GetBlockSize(); }

  TFakeDataFile data_;
  std::unique_ptr<TCountingBlobFile> blob_;
  std::vector<std::unique_ptr<TCountingBlobFile>> others_;
  std::string dir_, path_;
  bool inMemory_ = false;
};

TEST_F(BlobFileTest, NewFileIsHeaderOnly) {
  Create();
  EXPECT_EQ(blob_->FileName(), BlbPath());
  Flush();
  blob_->CloseFile();
  const std::string raw = RawFile();
  ASSERT_EQ(raw.size(), 512u);
  const auto* p = reinterpret_cast<const std::uint8_t*>(raw.data());
  EXPECT_EQ(GetI32(p + 0), 1);  // one header write
  // Byte 8 is the version, which OpenChecksVersionAndBlockSize damages; the value at 13 is the
  // file size, 512 for the header alone.
  EXPECT_EQ(p[8], 3);
  EXPECT_EQ(GetI32(p + 9), 0);
  EXPECT_EQ(GetI32(p + 13), 512);
  EXPECT_EQ(p[17], 1);
  // Everything from byte 18 of the header on is zero.
  EXPECT_EQ(raw.find_first_not_of('\0', 18), std::string::npos);
}

TEST_F(BlobFileTest, ProperFileNameReplacesExtension) {
  Create();
  EXPECT_EQ(blob_->ProperFileName("  /d.ir/faq.dat "), "/d.ir/faq.blb");
  EXPECT_EQ(blob_->ProperFileName("/d.ir/faq"), "/d.ir/faq.blb");
}

// 1000 bytes in 512-byte blocks: 494 + 494 + 12, the length in the first
// block only, the record number in all three, linked both ways.
TEST_F(BlobFileTest, ChainLayoutOnDisk) {
  Create();
  const std::string value = Pattern(1000, 1);
  const std::int32_t first = Store(0, 7, value);
  EXPECT_EQ(first, 512);
  Flush();
  blob_->CloseFile();
  const std::string raw = RawFile();
  ASSERT_EQ(raw.size(), 512u + 3 * 512);
  const auto* p = reinterpret_cast<const std::uint8_t*>(raw.data());
  const std::int32_t lengths[] = {494, 494, 12};
  const std::int32_t blobLengths[] = {1000, 0, 0};
  for (int k = 0; k < 3; ++k) {
    // Each block begins with an 18-byte header: the previous offset at 0, the next at 4, the
    // 16-bit data length at 8, the record number at 10 and the value's length at 14. Data follows
    // in 512 - 18 = 494 bytes.
    const std::uint8_t* b = p + 512 + k * 512;
    SCOPED_TRACE(k);
    EXPECT_EQ(GetI32(b + 0), k == 0 ? 0 : 512 + (k - 1) * 512);
    EXPECT_EQ(GetI32(b + 4), k == 2 ? 0 : 512 + (k + 1) * 512);
    EXPECT_EQ(GetU16(b + 8), lengths[k]);
    EXPECT_EQ(GetI32(b + 10), 7);
    EXPECT_EQ(GetI32(b + 14), blobLengths[k]);
    EXPECT_EQ(std::memcmp(b + 18, value.data() + k * 494, static_cast<std::size_t>(lengths[k])), 0);
  }
  // The header's file size counts the header and the three blocks, 2048.
  EXPECT_EQ(GetI32(p + 13), 512 + 3 * 512);
}

// Block size, whether the file is held in memory, and whether it is encrypted.
struct TRoundTripCase {
  int blockSize;
  bool inMemory;
  bool encrypted;
};

class BlobRoundTripTest : public BlobFileTest, public ::testing::WithParamInterface<TRoundTripCase> {};

// Values of every interesting length, written, read back, rewritten with
// other lengths, and read again after close and reopen.
TEST_P(BlobRoundTripTest, ValuesSurviveRewriteAndReopen) {
  data_.blockSize = static_cast<std::uint16_t>(GetParam().blockSize);
  data_.encrypted = GetParam().encrypted;
  Create(GetParam().inMemory);
  // bbs is the data bytes per block, so bbs fills one block exactly and bbs + 1 spills one byte
  // into a second.
  const std::int32_t bbs = blob_->GetBlockBufferSize();
  const std::vector<std::size_t> sizes = {0,
                                          1,
                                          static_cast<std::size_t>(bbs),
                                          static_cast<std::size_t>(bbs) + 1,
                                          static_cast<std::size_t>(37 * bbs + 5),
                                          3'000'000};
  std::vector<std::int32_t> first(sizes.size(), 0);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const auto rec = static_cast<std::int32_t>(i + 1);
    first[i] = Store(0, rec, Pattern(sizes[i], rec));
    // Only the empty value has no first block.
    EXPECT_EQ(first[i] == 0, sizes[i] == 0);
  }
  for (std::size_t i = 0; i < sizes.size(); ++i)
    EXPECT_EQ(Load(first[i], static_cast<std::int32_t>(i + 1)), Pattern(sizes[i], static_cast<int>(i + 1))) << i;
  Reopen();
  for (std::size_t i = 0; i < sizes.size(); ++i)
    EXPECT_EQ(Load(first[i], static_cast<std::int32_t>(i + 1)), Pattern(sizes[i], static_cast<int>(i + 1))) << i;

  // Rewrite each value with the length of its neighbour.
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const auto rec = static_cast<std::int32_t>(i + 1);
    // Each value is rewritten with the next value's length, wrapping round, so chains grow, shrink
    // and empty out: the 3000000-byte value becomes empty and the empty one gets a byte.
    first[i] = Store(first[i], rec, Pattern(sizes[(i + 1) % sizes.size()], rec + 100));
  }
  Reopen();
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const auto rec = static_cast<std::int32_t>(i + 1);
    EXPECT_EQ(Load(first[i], rec), Pattern(sizes[(i + 1) % sizes.size()], rec + 100)) << i;
  }
  // Only a disk file can be measured, and its length must match the header's file size.
  if (!GetParam().inMemory) {
    blob_->CloseFile();
    EXPECT_EQ(std::filesystem::file_size(BlbPath()),
              static_cast<std::uintmax_t>(blob_->Header().FileSize));
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, BlobRoundTripTest,
                         ::testing::Values(TRoundTripCase{64, false, false}, TRoundTripCase{512, false, false},
                                           TRoundTripCase{512, true, false}, TRoundTripCase{1000, true, true},
                                           TRoundTripCase{4096, false, true}, TRoundTripCase{65535, false, false},
                                           TRoundTripCase{65535, true, false}),
                         [](const auto& info) {
                           return std::to_string(info.param.blockSize) + (info.param.inMemory ? "Memory" : "Disk") +
                                  (info.param.encrypted ? "Encrypted" : "");
                         });

TEST_F(BlobFileTest, EncryptedFileHoldsNoPlainBytes) {
  data_.encrypted = true;
  Create();
  const std::string value(3000, 'Q');
  const std::int32_t first = Store(0, 1, value);
  Flush();
  blob_->CloseFile();
  std::string raw = RawFile();
  // No 40-byte run of the stored character survives in the raw file.
  EXPECT_EQ(raw.find(std::string(40, 'Q')), std::string::npos);
  auto* p = reinterpret_cast<std::uint8_t*>(raw.data());
  DecryptContent(p, 512);
  EXPECT_EQ(p[8], 3);
  // 3000 bytes need 7 blocks of 494, so the header counts 512 + 7 * 512.
  EXPECT_EQ(GetI32(p + 13), 512 + 7 * 512);
  // A block: its header and its data area are scrambled separately.
  DecryptContent(p + first, 18);
  DecryptContent(p + first + 18, 494);
  EXPECT_EQ(GetI32(p + first + 14), 3000);
  EXPECT_EQ(p[first + 18], 'Q');
  // The same handle reopens the file and reads the value back as plain text.
  blob_->OpenFile();
  EXPECT_EQ(Load(first, 1), value);
}

// Shrinking keeps the head of the chain and frees the rest; growing reuses
// the old chain, then free blocks (last freed first), then appends.
TEST_F(BlobFileTest, ShrinkAndGrowReuseBlocks) {
  Create();
  const std::int32_t bbs = blob_->GetBlockBufferSize();
  std::int32_t first = Store(0, 1, Pattern(5 * bbs, 1));
  EXPECT_EQ(Chain(first), (std::vector<std::int32_t>{BlockAt(0), BlockAt(1), BlockAt(2), BlockAt(3), BlockAt(4)}));

  // 2 * bbs - 3 bytes need two blocks, so the three tail blocks go onto the free list and the file
  // keeps its size.
  first = Store(first, 1, Pattern(2 * bbs - 3, 2));
  EXPECT_EQ(first, BlockAt(0));
  EXPECT_EQ(Chain(first), (std::vector<std::int32_t>{BlockAt(0), BlockAt(1)}));
  // Blocks 2, 3 and 4 are freed in chain order and each goes on the head, so the list reads 4, 3,
  // 2.
  EXPECT_EQ(FreeList(), (std::vector<std::int32_t>{BlockAt(4), BlockAt(3), BlockAt(2)}));
  EXPECT_EQ(blob_->GetFileSize(), BlockAt(5));

  first = Store(first, 1, Pattern(4 * bbs, 3));
  // Four blocks: the two kept, then 4 and 3 taken from the head of the free list.
  EXPECT_EQ(Chain(first), (std::vector<std::int32_t>{BlockAt(0), BlockAt(1), BlockAt(4), BlockAt(3)}));
  EXPECT_EQ(FreeList(), (std::vector<std::int32_t>{BlockAt(2)}));

  first = Store(first, 1, Pattern(7 * bbs, 4));
  // Seven blocks: the old four, the last free block, then two appended at the end of the file.
  EXPECT_EQ(Chain(first), (std::vector<std::int32_t>{BlockAt(0), BlockAt(1), BlockAt(4), BlockAt(3), BlockAt(2),
                                                     BlockAt(5), BlockAt(6)}));
  EXPECT_TRUE(FreeList().empty());
  EXPECT_EQ(blob_->GetFileSize(), BlockAt(7));
  Reopen();
  EXPECT_EQ(Load(first, 1), Pattern(7 * bbs, 4));
}

TEST_F(BlobFileTest, EmptyValueFreesItsChain) {
  Create();
  // 1200 bytes need three 494-byte blocks, BlockAt 0 to 2, and the second record takes BlockAt 3.
  const std::int32_t first = Store(0, 1, Pattern(1200, 1));
  const std::int32_t other = Store(0, 2, Pattern(10, 2));
  EXPECT_EQ(Store(first, 1, ""), 0);
  EXPECT_EQ(FreeList(), (std::vector<std::int32_t>{BlockAt(2), BlockAt(1), BlockAt(0)}));
  // Freed blocks are reused last-in first-out before the file grows.
  const std::int32_t size = blob_->GetFileSize();
  // The 20-byte value takes the head of the free list, and the head moves on to BlockAt(1).
  EXPECT_EQ(Store(0, 3, Pattern(20, 3)), BlockAt(2));
  EXPECT_EQ(blob_->GetFileSize(), size);
  EXPECT_EQ(Load(other, 2), Pattern(10, 2));
  EXPECT_EQ(blob_->Header().NextFreeBlockPtr, BlockAt(1));
}

TEST_F(BlobFileTest, TruncateBufferToShorterAndLonger) {
  Create();
  std::int32_t h = 1;
  ASSERT_EQ(blob_->OpenBlobBuffer(0, h, bmWrite, 1), 0);
  const std::string value = Pattern(100, 1);
  ASSERT_EQ(blob_->PutBlobBuffer(h, 0, 100, value.data()), 0);
  // Shrinking to 40 and then growing to 60 leaves bytes 40 to 59 zero rather than the old bytes.
  ASSERT_EQ(blob_->TruncateBlobBuffer(h, 40), 0);
  ASSERT_EQ(blob_->TruncateBlobBuffer(h, 60), 0);
  // Writing past the end grows the value with zeros in between.
  ASSERT_EQ(blob_->PutBlobBuffer(h, 70, 2, "xy"), 0);
  blob_->FlushBlobBuffers();
  ASSERT_EQ(blob_->FreeBlobBuffer(h), 0);
  std::string expected = value.substr(0, 40) + std::string(30, '\0') + "xy";
  Reopen();
  // h now holds the first-block offset set by FreeBlobBuffer.
  EXPECT_EQ(Load(h, 1), expected);
}

TEST_F(BlobFileTest, ReadsAtAndPastTheEnd) {
  Create();
  const std::string value = "0123456789";
  const std::int32_t first = Store(0, 1, value);
  std::int32_t h = 1;
  ASSERT_EQ(blob_->OpenBlobBuffer(first, h, bmRead, 1), 0);
  char out[16] = {};
  std::int32_t got = -1;
  EXPECT_EQ(blob_->GetBlobBuffer(h, 8, 2, got, out), 0);
  EXPECT_EQ(got, 2);
  EXPECT_EQ(std::string(out, 2), "89");
  // A read running past the end returns what exists, here 3 bytes, together with VE_ENDOFBLOB.
  EXPECT_EQ(blob_->GetBlobBuffer(h, 7, 5, got, out), VE_ENDOFBLOB);
  EXPECT_EQ(got, 3);
  EXPECT_EQ(std::string(out, 3), "789");
  // A read that starts on the last byte delivers it.
  EXPECT_EQ(blob_->GetBlobBuffer(h, 9, 4, got, out), VE_ENDOFBLOB);
  EXPECT_EQ(got, 1);
  EXPECT_EQ(out[0], '9');
  // Starting at the length itself delivers nothing, while a negative start is a length error
  // instead.
  EXPECT_EQ(blob_->GetBlobBuffer(h, 10, 1, got, out), VE_ENDOFBLOB);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(blob_->GetBlobBuffer(h, -1, 1, got, out), VE_INVALIDBLOBLEN);
  EXPECT_EQ(blob_->FreeBlobBuffer(h), 0);
  // Freeing a read buffer also reports the first-block offset.
  EXPECT_EQ(h, first);
}

TEST_F(BlobFileTest, BadHandlesAreRefused) {
  Create();
  // Zero, a negative handle and one never opened are refused by every call, and a refused read
  // reports 0 bytes.
  for (std::int32_t bad : {0, -5, 12345}) {
    std::int32_t h = bad, got = 7, size = 7;
    char c = 0;
    EXPECT_EQ(blob_->FreeBlobBuffer(h), VE_INVALIDBLOBHANDLE);
    EXPECT_EQ(blob_->GetBlobBuffer(bad, 0, 1, got, &c), VE_INVALIDBLOBHANDLE);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(blob_->PutBlobBuffer(bad, 0, 1, &c), VE_INVALIDBLOBHANDLE);
    EXPECT_EQ(blob_->TruncateBlobBuffer(bad, 0), VE_INVALIDBLOBHANDLE);
    EXPECT_EQ(blob_->GetBlobBufferSize(bad, size), VE_INVALIDBLOBHANDLE);
    EXPECT_FALSE(blob_->ValidBlobBufferHandle(bad));
  }
}

TEST_F(BlobFileTest, SixtyFifthBufferIsRefused) {
  Create();
  std::vector<std::int32_t> handles;
  // Sixty-four buffers may be open at once.
  for (int i = 0; i < 64; ++i) {
    std::int32_t h = i;
    ASSERT_EQ(blob_->OpenBlobBuffer(0, h, bmWrite, 1), 0);
    handles.push_back(h);
  }
  std::int32_t h = 99;
  EXPECT_EQ(blob_->OpenBlobBuffer(0, h, bmWrite, 1), VE_OPENBLOBLIMIT);
  // A refused open leaves the caller's h untouched.
  EXPECT_EQ(h, 99);
  EXPECT_EQ(blob_->BlobBufferCount(), 64);
  // Closing one gap keeps the others valid and makes room again.
  std::int32_t gone = handles[10];
  ASSERT_EQ(blob_->FreeBlobBuffer(gone), 0);
  EXPECT_TRUE(blob_->ValidBlobBufferHandle(handles[11]));
  EXPECT_FALSE(blob_->ValidBlobBufferHandle(handles[10]));
  EXPECT_EQ(blob_->OpenBlobBuffer(0, h, bmWrite, 1), 0);
}

TEST_F(BlobFileTest, ChainOfAnotherRecord) {
  Create();
  const std::int32_t first = Store(0, 1, Pattern(700, 1));
  // Reading with another record number yields an empty value without an error. Opening for write
  // instead raises VE_MEMOCORRUPT and leaves no buffer open.
  EXPECT_EQ(Load(first, 2, bmRead), "");
  std::int32_t h = 1;
  EXPECT_EQ(ErrorOf([&] { blob_->OpenBlobBuffer(first, h, bmWrite, 2); }), VE_MEMOCORRUPT);
  EXPECT_EQ(blob_->BlobBufferCount(), 0);
  // Freeing through a stale reference leaves the owner's value alone.
  std::int32_t stale = first;
  EXPECT_EQ(ErrorOf([&] { blob_->FreeBlobBlocks(stale, 2); }), VE_INVALIDBLOBOFFSET);
  EXPECT_EQ(Load(first, 1), Pattern(700, 1));
}

TEST_F(BlobFileTest, FlushOfTwoRecordsIsRefused) {
  Create();
  std::int32_t a = 1, b = 2;
  ASSERT_EQ(blob_->OpenBlobBuffer(0, a, bmWrite, 1), 0);
  ASSERT_EQ(blob_->OpenBlobBuffer(0, b, bmWrite, 2), 0);
  ASSERT_EQ(blob_->PutBlobBuffer(a, 0, 1, "a"), 0);
  ASSERT_EQ(blob_->PutBlobBuffer(b, 0, 1, "b"), 0);
  // Two open buffers with different record numbers make the flush fail before anything is written.
  EXPECT_EQ(ErrorOf([&] { blob_->FlushBlobBuffers(); }), VE_MEMOCORRUPT);
  EXPECT_EQ(blob_->GetFileSize(), 512);  // nothing written
  // Giving both buffers record number 5 lets the same flush go through.
  blob_->UpdateBlobRecordNumbers(5);
  blob_->FlushBlobBuffers();
  std::vector<std::uint8_t> record(16);
  // Reports each buffer's first offset through PutBlobOffset, keyed by the field number passed as
  // h when it was opened.
  blob_->UpdateBlobOffsets(true, record.data());
  EXPECT_EQ(data_.offsets.at(1), BlockAt(0));
  EXPECT_EQ(data_.offsets.at(2), BlockAt(1));
  EXPECT_EQ(Load(BlockAt(1), 5), "b");
}

// A damaged chain is refused, never followed forever; freeing it changes
// nothing, unless the table is being repaired, when the chain is cut after
// its last sound block and the finding is logged.
struct TBrokenCase {
  const char* name;
  int from;     // block of the chain (0..3) whose next link is damaged
  int to;       // 0..3: a block of the same chain; 10: outside the file;
                // 11: not on a block boundary; 12: negative; 13: another record
  int expectedFreed;
  const char* message;
  bool readFails = true;  // false: the damage lies past the value's end
};

class BlobBrokenChainTest : public BlobFileTest, public ::testing::WithParamInterface<TBrokenCase> {};

TEST_P(BlobBrokenChainTest, RefusedAndCutOnRepair) {
  const TBrokenCase& c = GetParam();
  Create();
  const std::int32_t bbs = blob_->GetBlockBufferSize();
  // Record 1's four blocks are BlockAt 0 to 3, and record 2's two blocks follow at 4 and 5.
  const std::int32_t first = Store(0, 1, Pattern(4 * bbs, 1));
  const std::int32_t other = Store(0, 2, Pattern(2 * bbs, 2));
  std::int32_t target = 0;
  switch (c.to) {
    // Ten blocks past the end of the file.
    case 10: target = blob_->GetFileSize() + 10 * blob_->GetBlockSize(); break;
    case 11: target = BlockAt(1) + 7; break;
    case 12: target = -BlockAt(1); break;
    case 13: target = other; break;
    default: target = BlockAt(c.to);
  }
  SetNext(BlockAt(c.from), target);
  Reopen();

  std::int32_t h = 1;
  // With a loop from the last block, the value ends before the damaged link is needed, so that
  // read succeeds.
  EXPECT_EQ(ErrorOf([&] { blob_->OpenBlobBuffer(first, h, bmRead, 1); }), c.readFails ? VE_MEMOCORRUPT : 0);
  blob_->FreeBlobBuffers();
  // Rewriting a longer value over the damaged chain is refused as well;
  // what it changed in the cache is dropped as a rollback would.
  {
    TBlobBuffer buffer(*blob_, 1, 1, first, bmWrite, 1);
    buffer.SetSize(6 * bbs);
    EXPECT_EQ(ErrorOf([&] { buffer.Write(); }), VE_MEMOCORRUPT);
    // A refused write leaves the buffer's first offset where it was.
    EXPECT_EQ(buffer.FirstBlockOffset(), first);
    blob_->ClearBlockBuffers();
    blob_->ReadHeader();
  }
  blob_->ReleaseBlockBuffers();

  std::int32_t ref = first;
  // Without repair the free is refused: the reference stays, no block is freed, and record 2's
  // value is intact.
  EXPECT_EQ(ErrorOf([&] { blob_->FreeBlobBlocks(ref, 1); }), VE_INVALIDBLOBOFFSET);
  EXPECT_EQ(ref, first);
  EXPECT_TRUE(FreeList().empty());
  blob_->ReleaseBlockBuffers();
  EXPECT_EQ(Load(other, 2), Pattern(2 * bbs, 2));

  data_.repairing = true;
  // Under repair the same call succeeds, clears the reference and logs one line naming record 1.
  blob_->FreeBlobBlocks(ref, 1);
  EXPECT_EQ(ref, 0);
  ASSERT_EQ(data_.log.size(), 1u);
  EXPECT_EQ(data_.log[0], std::string(c.message) + "1, error fixed");
  EXPECT_EQ(static_cast<int>(FreeList().size()), c.expectedFreed);
  EXPECT_EQ(Load(other, 2), Pattern(2 * bbs, 2));
}

// Log prefix used when a link points back into its own chain.
constexpr const char* kRecursive = "Recursive intra-block pointer in BLOB file for physical record # ";
// Log prefix for every other bad link: outside the file, off a block boundary, negative, or into
// another record's chain.
constexpr const char* kIntra = "Invalid intra-block pointer in BLOB file for physical record # ";

// In every case expectedFreed is from + 1, the blocks up to and including the one whose link is
// damaged.
INSTANTIATE_TEST_SUITE_P(Chains, BlobBrokenChainTest,
                         ::testing::Values(TBrokenCase{"SelfLoop", 1, 1, 2, kRecursive},
                                           TBrokenCase{"LoopToHead", 2, 0, 3, kRecursive},
                                           TBrokenCase{"LastToHead", 3, 0, 4, kRecursive, false},
                                           TBrokenCase{"OutsideFile", 1, 10, 2, kIntra},
                                           TBrokenCase{"Misaligned", 0, 11, 1, kIntra},
                                           TBrokenCase{"Negative", 1, 12, 2, kIntra},
                                           TBrokenCase{"OtherRecord", 2, 13, 3, kIntra}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BlobFileTest, FailedRewriteLeavesNoPins) {
  Create();
  const std::int32_t bbs = blob_->GetBlockBufferSize();
  const std::int32_t first = Store(0, 1, Pattern(3 * bbs, 1));
  // Block 1 now points back to block 0, so growing the value to five blocks runs into a loop.
  SetNext(BlockAt(1), BlockAt(0));
  TBlobBuffer buffer(*blob_, 1, 1, first, bmWrite, 1);
  buffer.SetSize(5 * bbs);
  EXPECT_EQ(ErrorOf([&] { buffer.Write(); }), VE_MEMOCORRUPT);
  for (int k = 0; k < 3; ++k) {
    TBlock* b = nullptr;
    ASSERT_TRUE(blob_->GetBlock(BlockAt(k), false, 1, b));
    // After the failure, only the pin this loop takes remains.
    EXPECT_EQ(b->UseCount(), 1);
    blob_->PutBlock(b);
  }
}

TEST_F(BlobFileTest, ReadAheadFetchesAChainInOneRead) {
  Create();
  const std::int32_t bbs = blob_->GetBlockBufferSize();
  const std::int32_t small = Store(0, 1, Pattern(20 * bbs, 1));   // 20 blocks, 10 KB
  const std::int32_t large = Store(0, 2, Pattern(300 * bbs, 2));  // 300 blocks
  Reopen();
  // 65535 / 512 gives 127 blocks per read.
  EXPECT_EQ(blob_->MaxReadAheadBlocks(), 65535 / 512);
  EXPECT_EQ(blob_->CacheReads(), 0);
  EXPECT_EQ(Load(small, 1), Pattern(20 * bbs, 1));
  EXPECT_EQ(blob_->CacheReads(), 2);  // the first block, then the other 19 at once
  // Reopening empties the cache and resets the read count.
  Reopen();
  EXPECT_EQ(Load(large, 2), Pattern(300 * bbs, 2));
  EXPECT_EQ(blob_->CacheReads(), 1 + 3);  // 299 blocks in reads of at most 127
}

// A value's first block brings the blocks after it: a short value takes
// one disk read, and the next record's value, stored behind it, none.
TEST_F(BlobFileTest, ShortValuesComeWithTheirFirstBlock) {
  Create();
  const std::int32_t bbs = blob_->GetBlockBufferSize();
  const std::int32_t ahead = FirstBlockReadAheadBytes / 512;
  const std::int32_t a = Store(0, 1, Pattern(3 * bbs, 1));
  // a and b together fill exactly the blocks that a's first read brings, and c starts just past
  // them.
  const std::int32_t b = Store(0, 2, Pattern(ahead * bbs - 3 * bbs, 2));  // ends the read-ahead
  const std::int32_t c = Store(0, 3, Pattern(bbs / 2, 3));
  Reopen();
  EXPECT_EQ(Load(a, 1), Pattern(3 * bbs, 1));
  EXPECT_EQ(blob_->CacheReads(), 1);
  EXPECT_EQ(Load(b, 2), Pattern(ahead * bbs - 3 * bbs, 2));
  // b was already in the cache, so no further read.
  EXPECT_EQ(blob_->CacheReads(), 1);
  EXPECT_EQ(Load(c, 3), Pattern(bbs / 2, 3));
  // c lies past the first read-ahead and takes one read of its own.
  EXPECT_EQ(blob_->CacheReads(), 2);
}

TEST_F(BlobFileTest, FlushMergesNeighbouringBlocks) {
  Create();
  const std::int32_t bbs = blob_->GetBlockBufferSize();
  Store(0, 1, Pattern(50 * bbs, 1));
  blob_->writes = 0;
  EXPECT_TRUE(blob_->FlushBlockBuffers());
  // Fifty adjacent dirty blocks go out in one write, and a second flush has nothing to write and
  // returns false.
  EXPECT_EQ(blob_->writes, 1);
  EXPECT_FALSE(blob_->FlushBlockBuffers());
  for (int k : {3, 4, 10}) {
    TBlock* b = nullptr;
    ASSERT_TRUE(blob_->GetBlock(BlockAt(k), false, 1, b));
    // Blocks 3 and 4 form one run and block 10 another, so the flush takes two writes.
    b->PutBlockData(0, 1, "z");
    blob_->PutBlock(b);
  }
  blob_->writes = 0;
  EXPECT_TRUE(blob_->FlushBlockBuffers());
  EXPECT_EQ(blob_->writes, 2);
}

// With 65535-byte blocks the cache holds 4 blocks: writing a long value
// recycles them by writing back; in a transaction the cache grows instead
// and nothing reaches the disk.
TEST_F(BlobFileTest, SmallCacheWritesBackOrGrowsInTransaction) {
  data_.blockSize = 65535;
  Create();
  EXPECT_EQ(blob_->BlockBufferCapacity(), 4);
  const std::int32_t bbs = blob_->GetBlockBufferSize();
  const std::int32_t a = Store(0, 1, Pattern(10 * bbs, 1));
  // Writing ten blocks stays within the four slots.
  EXPECT_LE(blob_->BlockBufferCount(), 4);
  EXPECT_EQ(Load(a, 1), Pattern(10 * bbs, 1));

  Flush();
  data_.transaction = true;
  blob_->writes = 0;
  const std::int32_t b = Store(0, 2, Pattern(10 * bbs, 2));
  // Inside a transaction nothing is written, and the cache grows past 4 to hold the value.
  EXPECT_EQ(blob_->writes, 0);
  EXPECT_GT(blob_->BlockBufferCapacity(), 4);
  data_.transaction = false;
  Flush();
  // Once the transaction has ended and the cache is flushed, AdjustBlockBuffers brings the
  // capacity back to 4.
  blob_->AdjustBlockBuffers();
  EXPECT_EQ(blob_->BlockBufferCapacity(), 4);
  EXPECT_LE(blob_->BlockBufferCount(), 4);
  Reopen();
  EXPECT_EQ(Load(b, 2), Pattern(10 * bbs, 2));
  EXPECT_EQ(Load(a, 1), Pattern(10 * bbs, 1));
}

TEST_F(BlobFileTest, ExhaustedCacheAndOverpinnedBlockAreErrors) {
  data_.blockSize = 65535;
  Create();
  Store(0, 1, Pattern(4 * blob_->GetBlockBufferSize(), 1));
  std::vector<TPinnedBlock> pins;
  for (int k = 0; k < 4; ++k) {
    TBlock* b = nullptr;
    ASSERT_TRUE(blob_->GetBlock(BlockAt(k), false, 1, b));
    pins.emplace_back(b);
  }
  TBlock* extra = nullptr;
  // All four blocks are pinned, so no slot is left for a new block.
  EXPECT_EQ(ErrorOf([&] { blob_->GetNextFreeBlock(extra); }), VE_MEMOCORRUPT);
  // Clearing the guards releases their pins.
  pins.clear();

  // 63 pins here and one more below make 64 on one block; the 65th is refused and the count stays
  // at 64.
  for (int i = 1; i < 64; ++i) {
    TBlock* b = nullptr;
    ASSERT_TRUE(blob_->GetBlock(BlockAt(0), false, 1, b));
    pins.emplace_back(b);
  }
  TBlock* b = nullptr;
  ASSERT_TRUE(blob_->GetBlock(BlockAt(0), false, 1, b));
  pins.emplace_back(b);
  EXPECT_EQ(ErrorOf([&] { blob_->GetBlock(BlockAt(0), false, 1, b); }), VE_MEMOCORRUPT);
  EXPECT_EQ(pins.back()->UseCount(), 64);
}

TEST_F(BlobFileTest, FileFullAndBadOffsets) {
  Create();
  // A file already past MaxBlobFileSize cannot grow, and the error context names the data file.
  blob_->SetFileSize(MaxBlobFileSize + 512);
  TBlock* b = nullptr;
  EXPECT_EQ(ErrorOf([&] { blob_->GetNextFreeBlock(b); }), VE_TABLEFULL);
  EXPECT_EQ(GetErrorContext(1), "table.dat");
  blob_->SetFileSize(512 + 4 * 512);
  // Offset 0 means no block: the call returns false and b stays null.
  EXPECT_FALSE(blob_->GetBlock(0, false, 1, b));
  EXPECT_EQ(b, nullptr);
  // A negative offset, one inside the header, one off a block boundary and one past the end of a
  // four-block file each count as corruption.
  for (std::int32_t bad : {-512, 100, 513, 512 + 5 * 512})
    EXPECT_EQ(ErrorOf([&] { blob_->GetBlock(bad, false, 1, b); }), VE_MEMOCORRUPT) << bad;
  EXPECT_EQ(ErrorOf([&] {
              TBlock* blk = nullptr;
              blob_->GetNextFreeBlock(blk);
              // Writing 494 bytes from position 1 exceeds the block's 494-byte data area.
              blk->PutBlockData(1, 494, "");
            }),
            VE_INVALIDBLOBLEN);
}

TEST_F(BlobFileTest, OpenChecksVersionAndBlockSize) {
  Create();
  Flush();
  blob_->CloseFile();
  {
    std::fstream f(BlbPath(), std::ios::in | std::ios::out | std::ios::binary);
    // Byte 8 holds the version, and 2 is refused.
    f.seekp(8);
    f.put(2);
  }
  EXPECT_EQ(ErrorOf([&] { blob_->OpenFile(); }), VE_BADVERSION);
  EXPECT_FALSE(blob_->IsOpen());
  data_.repairing = true;  // a repair opens it to mend the header
  blob_->OpenFile();
  EXPECT_TRUE(blob_->IsOpen());
  blob_->CloseFile();

  // Block sizes 0 and 63 are refused on create; 64 is the smallest size the round trips use.
  for (std::uint16_t size : {0, 63}) {
    data_.blockSize = size;
    auto f = MakeFile(false, true);
    EXPECT_EQ(ErrorOf([&] { f->CreateFile(); }), VE_BLOBLIMIT);
    EXPECT_FALSE(f->IsOpen());
  }
}

TEST_F(BlobFileTest, ClearHeaderEmptiesTheFile) {
  Create();
  Store(0, 1, Pattern(5000, 1));
  Flush();
  // The change count survives ClearHeader, while the size and free list are reset.
  const std::int32_t changes = blob_->Header().ChangeCount;
  // A value whose changed blocks are still only in the cache: they go with
  // the rest, and none of them reaches the emptied file later.
  Store(0, 2, Pattern(3000, 2));
  blob_->ClearHeader();
  EXPECT_EQ(blob_->GetSize(), 512);
  EXPECT_EQ(blob_->GetFileSize(), 512);
  EXPECT_EQ(blob_->Header().NextFreeBlockPtr, 0);
  EXPECT_EQ(blob_->Header().ChangeCount, changes);
  EXPECT_TRUE(blob_->Header().HeaderModified);
  const std::int32_t first = Store(0, 1, "x");
  // The next value starts right after the header again.
  EXPECT_EQ(first, 512);
  Flush();
  EXPECT_EQ(blob_->GetSize(), 512 + blob_->GetBlockSize());
  EXPECT_EQ(Load(first, 1), "x");
}

// The data file's change check runs before a block is read from disk; when
// it reports another process's change, the read starts again.
TEST_F(BlobFileTest, ReadRestartsAfterAChangeByAnotherProcess) {
  Create();
  // Longer than the first block's read-ahead, so that the chain takes a
  // second read.
  const std::int32_t first = Store(0, 1, Pattern(6000, 1));
  Reopen();
  // One change is reported: the first read of the first block is refused, the cache is dropped and
  // the header is reread.
  data_.changesToReport = 1;
  EXPECT_EQ(Load(first, 1), Pattern(6000, 1));
  // Refused first block, first block again, then the rest of the chain.
  EXPECT_EQ(data_.readLockCalls, 3);
  Reopen();
  // With strict change detection, the data file's read lock is not requested for these reads.
  data_.strict = true;
  data_.readLockCalls = 0;
  EXPECT_EQ(Load(first, 1), Pattern(6000, 1));
  EXPECT_EQ(data_.readLockCalls, 0);
}

class BlobSharedTest : public BlobFileTest, public ::testing::WithParamInterface<bool> {
 protected:
  // Creates the file exclusively, then reopens it through two shared handles on the same path with
  // one fake owner, with lock retry set to (2, 1) on both.
  void OpenTwo() {
    Create(GetParam());
    Flush();
    blob_->CloseFile();
    blob_ = MakeFile(GetParam(), false);
    data_.file = blob_.get();
    blob_->OpenFile();
    others_.push_back(MakeFile(GetParam(), false));
    others_[0]->OpenFile();
    blob_->SetEngineLockRetry(2, 1);
    others_[0]->SetEngineLockRetry(2, 1);
  }
};

TEST_P(BlobSharedTest, ReadersExcludeWritersNotEachOther) {
  OpenTwo();
  TBlobFile& a = *blob_;
  TBlobFile& b = *others_[0];
  ASSERT_TRUE(a.WriteLock());
  EXPECT_TRUE(a.WriteLock());  // already held
  EXPECT_FALSE(b.ReadLock());
  EXPECT_FALSE(b.WriteLock());
  EXPECT_TRUE(a.WriteUnLock());
  ASSERT_TRUE(b.ReadLock());
  // A read lock takes a slot numbered 1 to 65534.
  EXPECT_GE(b.ReadLockSlot(), 1);
  EXPECT_LE(b.ReadLockSlot(), 65534);
  // Readers share: a can read while b reads, but a cannot write until b lets go.
  ASSERT_TRUE(a.ReadLock());
  EXPECT_TRUE(a.ReadUnLock());
  EXPECT_FALSE(a.WriteLock());
  EXPECT_TRUE(b.ReadUnLock());
  EXPECT_TRUE(a.WriteLock());
  EXPECT_TRUE(a.WriteUnLock());
}

// Two handles share the file as two programs do: after one of them writes,
// the other sees the changed counter, drops its cache and reads the new
// value.
TEST_P(BlobSharedTest, ChangeCounterShowsAnotherWriter) {
  OpenTwo();
  TBlobFile& a = *blob_;
  TBlobFile& b = *others_[0];
  // Nothing has changed since a opened the file.
  EXPECT_FALSE(a.CheckForChanges());
  ASSERT_TRUE(a.WriteLock());
  const std::int32_t first = StoreIn(a, 0, 1, Pattern(2000, 1));
  a.FlushBlockBuffers();
  a.WriteHeader(false);
  ASSERT_TRUE(a.WriteUnLock());
  EXPECT_EQ(LoadFrom(a, first, 1), Pattern(2000, 1));  // now cached in a

  ASSERT_TRUE(b.WriteLock());
  // b sees a's write through the change counter.
  EXPECT_TRUE(b.CheckForChanges());
  // Rewriting 3000 bytes over the 2000-byte chain keeps its first block.
  EXPECT_EQ(StoreIn(b, first, 1, Pattern(3000, 2)), first);
  b.FlushBlockBuffers();
  b.WriteHeader(false);
  ASSERT_TRUE(b.WriteUnLock());

  ASSERT_TRUE(a.ReadLock());
  EXPECT_TRUE(a.CheckForChanges());
  EXPECT_EQ(a.Header().ChangeCount, b.Header().ChangeCount);
  EXPECT_EQ(a.GetFileSize(), b.GetFileSize());
  // a's cached blocks still hold the old value, so they are dropped before reading.
  a.ClearBlockBuffers();
  EXPECT_EQ(LoadFrom(a, first, 1), Pattern(3000, 2));
  // The earlier check took in the new counter, so a second check finds nothing.
  EXPECT_FALSE(a.CheckForChanges());
  EXPECT_TRUE(a.ReadUnLock());
}

INSTANTIATE_TEST_SUITE_P(Where, BlobSharedTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Memory" : "Disk"; });

TEST_F(BlobFileTest, ExclusiveFileLocksNothing) {
  Create();
  // Even with zero retries, every lock and unlock on an exclusive handle succeeds.
  blob_->SetEngineLockRetry(0, 0);
  EXPECT_TRUE(blob_->WriteLock());
  EXPECT_TRUE(blob_->ReadLock());
  EXPECT_TRUE(blob_->ReadUnLock());
  EXPECT_TRUE(blob_->WriteUnLock());
}

}  // namespace
