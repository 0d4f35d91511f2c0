#include "engine/base/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <isa-l/crc.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <random>

#include "engine/base/check.h"
#include "engine/base/cleanup.h"
#include "engine/base/diskio.h"
#include "engine/base/endian.h"
#include "engine/base/errors.h"
#include "engine/base/filechanges.h"
#include "engine/base/filehandler.h"

namespace Dbbase {

namespace {

constexpr std::uint8_t kMagic[8] = {'V', 'e', 'l', 'l', 'u', 'm', 'J', '1'};
enum : std::uint8_t { kWriteFrame = 1, kCutFrame = 2, kCommitFrame = 3 };
// Header field offsets.
constexpr int hSalt = 8, hMembers = 12, hIdentity = 16, hCounters = 24, hCommit = 36, hKnown = 44, hCrc = 60;
// Frame header field offsets.
constexpr int fSalt = 0, fKind = 4, fSlot = 5, fA = 8, fB = 16, fContentCrc = 24, fCrc = 28;
// Adjacent extents are merged into frames of at most this many bytes, and
// the journal is written in pieces of about this size.
constexpr std::int64_t kMaxFrame = 1 << 20;
constexpr std::int64_t kWriteChunk = 4 << 20;
constexpr std::int64_t kWindow = 1 << 20;
// Journal extents at least this long are applied by copy_file_range.
constexpr std::int64_t kCopyInKernel = 64 * 1024;
// Equal bytes inside a run of changes before a delta frame ends (a frame
// header costs 32 bytes).
constexpr std::int64_t kDeltaGap = 128;
// Content kept as the next commit's base (KeepBase): about a thousand pages.
constexpr std::int64_t kMaxBaseBytes = 4 << 20;
// Buffers of replaced bases kept for the next writes (TakeBuffer): a few
// pages' worth.
constexpr std::size_t kSpareBuffers = 16;
constexpr std::int64_t kMaxSpareBytes = 8192;
// A durable commit journals up to this much of what it wrote straight to a
// file rather than syncing the file before its commit frame.
constexpr std::int64_t kJournalTailBytes = 256 << 10;
// Reads up to this size (pages, blocks, a few records) keep what they read
// as a base; larger ones (read-ahead runs) are not worth the copy.
constexpr std::int64_t kMaxReadBase = 8192;
// A journal longer than this is cut back when it is invalidated.
constexpr std::int64_t kKeepJournalBytes = 32 << 20;
// A journal written beyond this is invalidated by zeroing all it holds.
constexpr std::int64_t kZeroJournalFrom = 64 << 10;
// A long capture hands its writes to the disk (StartWriteBack) in pieces of
// this size as it goes, rather than leaving them all to the commit's syncs.
constexpr std::int64_t kWriteBackChunk = 8 << 20;
// A hand-off that takes longer than this finds the disk busy (another
// program writing).  The capture then stops handing its writes early: on a
// busy disk that only makes it wait, in the hand-off and in every later
// write to a page still being written, and the commit's syncs write the
// same bytes once.  An idle disk takes 8 MB in a few milliseconds.
constexpr auto kWriteBackSlow = std::chrono::milliseconds(10);

}  // namespace

// Hands from..end-1 to StartWriteBack once it reaches kWriteBackChunk
// bytes (while the disk keeps up), and moves from on.
void TJournal::WriteBackInChunks(int fd, std::int64_t& from, std::int64_t end) {
  if (end - from < kWriteBackChunk) return;
  if (writeBackEarly_) {
    const auto start = std::chrono::steady_clock::now();
    StartWriteBack(fd, from, end - from);
    if (std::chrono::steady_clock::now() - start > kWriteBackSlow) writeBackEarly_ = false;
  }
  from = end;
}

std::uint32_t Crc32(const void* bytes, std::int64_t count, std::uint32_t crc) {
  if (count <= 0) return crc;
  return crc32_gzip_refl(crc, static_cast<const unsigned char*>(bytes), static_cast<std::uint64_t>(count));
}

namespace {

std::uint32_t FoldCrcs(const std::vector<std::uint32_t>& crcs, std::size_t count) {
  // The CRC-32 of the CRCs laid end to end, little-endian, in one call.
  std::vector<std::uint8_t> le(4 * count);
  for (std::size_t i = 0; i < count; ++i) PutU32(le.data() + 4 * i, crcs[i]);
  return Crc32(le.data(), static_cast<std::int64_t>(le.size()));
}

std::uint32_t DrawSalt() {
  static std::mt19937 generator{std::random_device{}()};
  std::uint32_t s;
  do s = static_cast<std::uint32_t>(generator()); while (s == 0);
  return s;
}

// One frame header: the salt, kind, member and the two values, with the
// content's CRC and its own.
void EncodeFrameHeader(std::uint8_t* h, std::uint32_t salt, std::uint8_t kind, int slot, std::int64_t a,
                       std::int64_t b, std::uint32_t contentCrc) {
  VELLUM_ASSERT(kind != kWriteFrame || (b > 0 && b <= kMaxFrame));
  std::memset(h, 0, JournalFrameHeaderSize);
  PutU32(h + fSalt, salt);
  h[fKind] = kind;
  h[fSlot] = static_cast<std::uint8_t>(slot);
  PutU64(h + fA, static_cast<std::uint64_t>(a));
  PutU64(h + fB, static_cast<std::uint64_t>(b));
  PutU32(h + fContentCrc, contentCrc);
  PutU32(h + fCrc, Crc32(h, fCrc));
}

}  // namespace

TJournal::TJournal() = default;

TJournal::~TJournal() {
  if (fd_ >= 0) ::close(fd_);
}

void TJournal::SetPath(std::string path) {
  VELLUM_ASSERT(!capturing_);
  Close();
  path_ = std::move(path);
}

void TJournal::SetMember(int slot, TFileHandler* file) {
  VELLUM_ASSERT(slot >= 0 && slot < JournalMembers && !capturing_);
  members_[slot].file = file;
}

void TJournal::Close() {
  VELLUM_ASSERT(!capturing_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  writable_ = false;
  room_ = 0;
  window_.clear();
  windowLen_ = 0;
}

int TJournal::Fd(int slot) const {
  TFileHandler* f = members_[slot].file;
  return f && f->IsOpen() && !f->InMemory() ? f->Handle() : -1;
}

void TJournal::RaiseJournal(int error) const { RaiseError(error, path_); }

void TJournal::OpenJournalFile(bool create) {
  if (fd_ >= 0 && (writable_ || !create)) return;
  if (fd_ >= 0) Close();
  int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  bool writable = fd >= 0;
  if (fd < 0 && create && errno == ENOENT) {
    fd = CreateJournalFile();
    if (fd < 0) fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);  // another program's, made meanwhile
    writable = fd >= 0;
  }
  if (fd < 0 && !create && (errno == EACCES || errno == EROFS || errno == EPERM))
    fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (!create && errno == ENOENT) return;
    SetLastOSError(OSErrorFromErrno(errno));
    RaiseJournal(create ? VE_WRITEERR : VE_READERR);
  }
  fd_ = fd;
  writable_ = writable;
}

// Makes the journal file, which must not exist: it takes the data file's
// (member 0's) access rights, so that everyone who may update the table may
// write and replay its journal, and its directory is synced, so that a
// commit made durable in it is not lost with its directory entry.  -1 with
// errno EEXIST when another program made it first.
int TJournal::CreateJournalFile() {
  const int model = Fd(0);
  struct stat st;
  const mode_t mode = model >= 0 && ::fstat(model, &st) == 0 ? (st.st_mode & 0777) : 0666;
  const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC | O_CREAT | O_EXCL, mode);
  if (fd < 0) {
    if (errno == EEXIST) return -1;
    SetLastOSError(OSErrorFromErrno(errno));
    // The table's files may be writable in a directory that is not: the
    // journal cannot be made there, and without it no update can be.
    RaiseJournal(errno == EACCES || errno == EPERM || errno == EROFS ? VE_JOURNALDIR : VE_WRITEERR);
  }
  if ((model >= 0 && !TakeAccessRights(fd, model)) || !SyncDirectoryOf(path_)) {
    // A journal that others could not write must not stay behind.
    ::close(fd);
    ::unlink(path_.c_str());
    RaiseJournal(VE_WRITEERR);
  }
  return fd;
}

// ---- capture ------------------------------------------------------------------

void TJournal::ResetCapture() {
  for (TMember& m : members_) {
    m.extents.clear();
    m.touched = false;
    m.sized = false;
    m.diskSize = m.size = m.written = 0;
    m.cutTo = INT64_MAX;
    m.reserveFrom = INT64_MAX;
    m.reserveTo = 0;
    m.directEnd = 0;
    m.writeBackFrom = 0;
  }
  journalWriteBackFrom_ = 0;
  writeBackEarly_ = true;
  capturing_ = false;
  generationStarted_ = false;
  for (bool& known : counterKnown_) known = false;
  journalEnd_ = JournalHeaderSize;
  frameCrcs_.clear();
  firstRewritable_ = 0;
  memoryBytes_ = 0;
  windowLen_ = 0;
}

void TJournal::Begin() {
  VELLUM_ASSERT(!capturing_);
  ResetCapture();
  // The member files' sizes: as the last commit left them when that is
  // sure (ForgetBase), else learnt when first needed (a cut, the size
  // asked, a read reaching the end).
  for (int slot = 0; slot < JournalMembers; ++slot) {
    if (baseSize_[slot] < 0 || Fd(slot) < 0) continue;
    // The file may have grown meanwhile without a moved counter: pages or
    // blocks another writer put straight past its header's end before it
    // died (or before its capture was dropped).  Nobody refers to those
    // bytes; writes there go straight to the file again and a discard cuts
    // them away with this capture's own.  It never shrank below the base.
    if constexpr (AssertionsOn) {
      [[maybe_unused]] struct stat st;
      VELLUM_ASSERT(::fstat(Fd(slot), &st) == 0 && st.st_size >= baseSize_[slot]);
    }
    SetDiskSize(members_[slot], baseSize_[slot]);
  }
  salt_ = DrawSalt();
  capturing_ = true;
}

void TJournal::EnsureSized(int slot) {
  TMember& m = members_[slot];
  if (m.sized) return;
  const int fd = Fd(slot);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    SetLastOSError(OSErrorFromErrno(errno));
    RaiseError(VE_READERR, m.file ? m.file->FileName() : path_);
  }
  SetDiskSize(m, st.st_size);
}

// No cut came before (a cut learns the size first).
void TJournal::SetDiskSize(TMember& m, std::int64_t size) {
  m.sized = true;
  m.diskSize = m.cutTo = size;
  m.size = std::max(size, m.written);
}

bool TJournal::Changed() const {
  for (const TMember& m : members_)
    if (m.touched) return true;
  return false;
}

// Removes from..to-1 from the member's extents, keeping the parts of
// extents that reach outside it.  A kept part of a journal extent no longer
// covers its frame whole: it is never rewritten in place.
void TJournal::RemoveRange(TMember& m, std::int64_t from, std::int64_t to) {
  auto it = m.extents.lower_bound(from);
  if (it != m.extents.begin()) {
    auto p = std::prev(it);
    if (p->first + p->second.length > from) it = p;
  }
  while (it != m.extents.end() && it->first < to) {
    const std::int64_t start = it->first;
    TExtent& e = it->second;
    const std::int64_t end = start + e.length;
    auto tail = [&](std::int64_t at) {  // the part at..end-1 as an extent of its own
      TExtent r;
      r.length = end - at;
      if (e.journalPos < 0) {
        r.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(r.length));
        std::memcpy(r.bytes.get(), e.bytes.get() + (at - start), static_cast<std::size_t>(r.length));
        memoryBytes_ += r.length;
      } else {
        r.journalPos = e.journalPos + (at - start);
      }
      return r;
    };
    if (start < from) {
      if (end > to) m.extents.emplace(to, tail(to));
      if (e.journalPos < 0) memoryBytes_ -= end - from;
      e.length = from - start;
      e.frame = -1;
      ++it;
      continue;
    }
    if (end > to) {
      TExtent r = tail(to);
      if (e.journalPos < 0) memoryBytes_ -= e.length;
      m.extents.erase(it);
      m.extents.emplace(to, std::move(r));
      break;
    }
    if (e.journalPos < 0) memoryBytes_ -= e.length;
    it = m.extents.erase(it);
  }
}

void TJournal::Write(int slot, std::int64_t offset, const void* bytes, std::int64_t count) {
  VELLUM_ASSERT(capturing_ && slot >= 0 && slot < JournalMembers && offset >= 0);
  if (count <= 0) return;
  // No extent is longer than a frame may be (kMaxFrame, the most a
  // recovery accepts): a longer write is captured in pieces, each of which
  // becomes frames of its own.
  for (; count > kMaxFrame; count -= kMaxFrame, offset += kMaxFrame) {
    Write(slot, offset, bytes, kMaxFrame);
    bytes = static_cast<const std::uint8_t*>(bytes) + kMaxFrame;
  }
  TMember& m = members_[slot];
  if (m.directTail && offset + count > DirectTailStart(slot)) {
    // What lies beyond the file's end at Begin goes straight to the file:
    // the member's own header keeps everyone off it until the commit.
    const std::int64_t from = std::max(offset, m.diskSize);
    const std::int64_t done = from - offset;
    // Noted first: a write that fails half-way is cut away by Discard too.
    m.touched = true;
    m.directEnd = std::max(m.directEnd, offset + count);
    // A base kept from a read of these bytes no longer tells what the file holds.
    DropBases(slot, from, offset + count);
    std::int64_t wrote = 0;
    if (!PWriteFull(Fd(slot), static_cast<const std::uint8_t*>(bytes) + done, count - done, from, wrote) ||
        wrote != count - done)
      RaiseError(VE_WRITEERR, m.file->FileName());
    m.written = std::max(m.written, offset + count);
    m.size = std::max(m.size, offset + count);
    NoteDirectWrite(slot, m);
    if (done == 0) return;
    count = done;
  }
  m.touched = true;
  m.written = std::max(m.written, offset + count);
  if (m.sized) m.size = std::max(m.size, offset + count);
  auto same = m.extents.find(offset);
  if (same != m.extents.end() && same->second.length == count) {
    TExtent& e = same->second;
    if (e.journalPos < 0) {
      std::memcpy(e.bytes.get(), bytes, static_cast<std::size_t>(count));
      return;
    }
    if (e.frame >= firstRewritable_) {
      // The frame holds exactly this extent and nothing behind it in the
      // journal depends on its old content: rewrite it where it stands.
      const auto n = static_cast<std::size_t>(count);
      std::vector<std::uint8_t> out(JournalFrameHeaderSize + n);
      std::copy_n(static_cast<const std::uint8_t*>(bytes), n, out.begin() + JournalFrameHeaderSize);
      EncodeFrameHeader(out.data(), salt_, kWriteFrame, slot, offset, count, Crc32(bytes, count));
      frameCrcs_[static_cast<std::size_t>(e.frame)] = GetU32(out.data() + fCrc);
      WriteJournal(out, e.journalPos - JournalFrameHeaderSize);
      if (windowLen_ > 0 && e.journalPos < windowPos_ + windowLen_ && e.journalPos + count > windowPos_) windowLen_ = 0;
      return;
    }
  }
  if (PatchInside(slot, offset, bytes, count)) return;
  RemoveRange(m, offset, offset + count);
  TExtent e;
  e.length = count;
  e.bytes = TakeBuffer(count);
  std::memcpy(e.bytes.get(), bytes, static_cast<std::size_t>(count));
  memoryBytes_ += count;
  m.extents.emplace(offset, std::move(e));
  if (memoryBytes_ + Bookkeeping() > budget_) {
    Spill(false);
    if (Bookkeeping() > CoalesceAbove()) Coalesce();
  }
}

namespace {

// The CRC-32 register (no initial value, no final inversion) after bytes,
// from register r: the part of a CRC-32 that is linear in its message.
std::uint32_t CrcRegister(std::uint32_t r, const void* bytes, std::int64_t count) {
  return ~Crc32(bytes, count, ~r);
}

// The register run on through count zero bytes.
std::uint32_t CrcRegisterZeros(std::uint32_t r, std::int64_t count) {
  static const std::uint8_t zeros[64 * 1024] = {};
  for (std::int64_t n; count > 0; count -= n) {
    n = std::min<std::int64_t>(count, sizeof zeros);
    r = CrcRegister(r, zeros, n);
  }
  return r;
}

}  // namespace

// A write that lies inside one extent changes that extent where it stands
// instead of splitting it in three (each piece a node of the map): in
// memory, or in the journal when the extent's frame holds exactly it and
// may be rewritten in place.  There only the bytes written and the frame's
// header are written again: the content's CRC-32 changes by the CRC of the
// difference (old XOR new), which needs the old bytes of the range alone.
// False when no such extent holds the range.
bool TJournal::PatchInside(int slot, std::int64_t offset, const void* bytes, std::int64_t count) {
  TMember& m = members_[slot];
  auto it = m.extents.upper_bound(offset);
  if (it == m.extents.begin()) return false;
  --it;
  const std::int64_t start = it->first;
  TExtent& e = it->second;
  if (start + e.length < offset + count) return false;
  const std::int64_t skip = offset - start;
  if (e.journalPos < 0) {
    std::memcpy(e.bytes.get() + skip, bytes, static_cast<std::size_t>(count));
    return true;
  }
  if (e.frame < 0 || e.frame < firstRewritable_) return false;
  const std::int64_t headerAt = e.journalPos - JournalFrameHeaderSize;
  std::vector<std::uint8_t> old(static_cast<std::size_t>(JournalFrameHeaderSize + count));
  std::int64_t got = 0;
  if (!PReadFull(fd_, old.data(), JournalFrameHeaderSize, headerAt, got) || got != JournalFrameHeaderSize ||
      !PReadFull(fd_, old.data() + JournalFrameHeaderSize, count, e.journalPos + skip, got) || got != count)
    RaiseJournal(VE_READERR);
  const auto* now = static_cast<const std::uint8_t*>(bytes);
  std::uint8_t* diff = old.data() + JournalFrameHeaderSize;
  for (std::int64_t i = 0; i < count; ++i) diff[i] ^= now[i];
  const std::uint32_t change = CrcRegisterZeros(CrcRegister(0, diff, count), e.length - skip - count);
  std::vector<std::uint8_t> header(static_cast<std::size_t>(JournalFrameHeaderSize));
  EncodeFrameHeader(header.data(), salt_, kWriteFrame, slot, start, e.length, GetU32(old.data() + fContentCrc) ^ change);
  if (AssertionsOn && e.length <= 4096) {
    // The new content's CRC, the long way (for a page: not a megabyte per write).
    std::vector<std::uint8_t> whole(static_cast<std::size_t>(e.length));
    VELLUM_ASSERT(PReadFull(fd_, whole.data(), e.length, e.journalPos, got) && got == e.length);
    std::memcpy(whole.data() + skip, bytes, static_cast<std::size_t>(count));
    VELLUM_ASSERT(Crc32(whole.data(), e.length) == GetU32(header.data() + fContentCrc));
  }
  WriteJournal(std::vector<std::uint8_t>(now, now + count), e.journalPos + skip);
  WriteJournal(header, headerAt);
  frameCrcs_[static_cast<std::size_t>(e.frame)] = GetU32(header.data() + fCrc);
  if (windowLen_ > 0 && headerAt < windowPos_ + windowLen_ && e.journalPos + e.length > windowPos_) windowLen_ = 0;
  return true;
}

void TJournal::NoteDirectWrite(int slot, TMember& m) {
  m.writeBackFrom = std::max(m.writeBackFrom, m.diskSize);
  WriteBackInChunks(Fd(slot), m.writeBackFrom, m.directEnd);
}

void TJournal::Cut(int slot, std::int64_t size) {
  VELLUM_ASSERT(capturing_ && slot >= 0 && slot < JournalMembers && size >= 0);
  EnsureSized(slot);
  TMember& m = members_[slot];
  CutOverlay(m, size);
  // The cut goes to the journal now, in its place among the frames already
  // written; extents still in memory were clipped by it and follow it.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(JournalFrameHeaderSize));
  EncodeFrameHeader(out.data(), salt_, kCutFrame, slot, size, 0, 0);
  frameCrcs_.push_back(GetU32(out.data() + fCrc));
  WriteJournal(out, -1);
  firstRewritable_ = static_cast<std::int64_t>(frameCrcs_.size());
}

// A cut of a sized member's overlay: the extents beyond go, and bytes from
// there on that no later write covers read as zeros.
void TJournal::CutOverlay(TMember& m, std::int64_t size) {
  m.touched = true;
  RemoveRange(m, size, INT64_MAX);
  m.cutTo = std::min(m.cutTo, size);
  m.size = size;
  m.written = std::min(m.written, size);
}

// Where a direct-tail member's direct writes begin: its size at Begin,
// unless a cut came (then nothing goes direct any more).
std::int64_t TJournal::DirectTailStart(int slot) {
  EnsureSized(slot);
  TMember& m = members_[slot];
  return m.cutTo < m.diskSize ? INT64_MAX : m.diskSize;
}

void TJournal::NoteReservation(int slot, std::int64_t offset, std::int64_t length) {
  TMember& m = members_[slot];
  if (length <= 0 || offset < 0) return;
  m.reserveFrom = std::min(m.reserveFrom, offset);
  m.reserveTo = std::max(m.reserveTo, offset + length);
}

std::int64_t TJournal::Size(int slot) {
  EnsureSized(slot);
  return members_[slot].size;
}

std::int64_t TJournal::Read(int slot, std::int64_t offset, void* bytes, std::int64_t count) {
  VELLUM_ASSERT(slot >= 0 && slot < JournalMembers);
  TMember& m = members_[slot];
  if (count <= 0) return 0;
  auto* out = static_cast<std::uint8_t*>(bytes);
  std::int64_t got = 0;
  if (!m.sized) {
    // No cut yet: the file's bytes are good as far as they go, and a read
    // that comes short has found the file's end.
    const int fd = Fd(slot);
    if (fd < 0 || !PReadFull(fd, out, count, offset, got)) RaiseError(VE_READERR, m.file ? m.file->FileName() : path_);
    if (got < count) SetDiskSize(m, offset + got);
  }
  if (m.sized) {
    if (offset >= m.size) return 0;
    count = std::min(count, m.size - offset);
  }
  if (m.sized && got == 0) {
    // The file's own bytes, where neither a cut nor the end of the file
    // stands before them (or a direct write went beyond it); zeros elsewhere.
    const std::int64_t limit = std::max(std::min(m.cutTo, m.diskSize), m.directEnd);
    if (offset < limit) {
      const int fd = Fd(slot);
      if (fd < 0 || !PReadFull(fd, out, std::min(count, limit - offset), offset, got))
        RaiseError(VE_READERR, m.file ? m.file->FileName() : path_);
    }
  }
  if (got < count) std::memset(out + got, 0, static_cast<std::size_t>(count - got));
  auto it = m.extents.lower_bound(offset);
  if (it != m.extents.begin()) {
    auto p = std::prev(it);
    if (p->first + p->second.length > offset) it = p;
  }
  // A page read whole from the file is the base its change will be
  // diffed against (unless a change of this capture already covers it),
  // as long as the capture can still end in a small commit (no frame
  // written yet).
  if (got >= 512 && got <= kMaxReadBase && frameCrcs_.empty() &&
      (it == m.extents.end() || it->first >= offset + got) && !FindBaseStart(slot, offset, got))
    KeepBaseCopy(slot, offset, out, got);
  for (; it != m.extents.end() && it->first < offset + count; ++it) {
    const std::int64_t from = std::max(it->first, offset);
    const std::int64_t to = std::min(it->first + it->second.length, offset + count);
    if (from < to) ReadExtent(it->second, from - it->first, out + (from - offset), to - from);
  }
  return count;
}

void TJournal::ReadExtent(const TExtent& e, std::int64_t skip, void* bytes, std::int64_t count) {
  if (e.bytes) {
    std::memcpy(bytes, e.bytes.get() + skip, static_cast<std::size_t>(count));
    return;
  }
  ReadJournal(e.journalPos + skip, bytes, count);
}

// Copies count bytes of the journal to a member file inside the kernel
// (no copy through this process).  False when the file system cannot, or
// when a file change observer must see the bytes: the caller then reads
// and writes them itself.
bool TJournal::CopyJournalRange(std::int64_t at, int fd, std::int64_t offset, std::int64_t count) {
  if (FileChangeObserver()) return false;
  loff_t in = at, out = offset;
  while (count > 0) {
    const ssize_t n = ::copy_file_range(fd_, &in, fd, &out, static_cast<std::size_t>(count), 0);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      // Nothing is lost by a partial copy: the caller writes the whole
      // range again.
      return false;
    }
    count -= n;
  }
  return true;
}

// Reads journal bytes through a window, so that applying a large journal
// in file order reads it in large pieces.
void TJournal::ReadJournal(std::int64_t at, void* bytes, std::int64_t count) {
  if (windowLen_ > 0 && at >= windowPos_ && at + count <= windowPos_ + windowLen_) {
    std::memcpy(bytes, window_.data() + (at - windowPos_), static_cast<std::size_t>(count));
    return;
  }
  std::int64_t got = 0;
  if (count >= kWindow / 2) {
    if (!PReadFull(fd_, bytes, count, at, got) || got != count) RaiseJournal(VE_READERR);
    return;
  }
  window_.resize(static_cast<std::size_t>(kWindow));
  windowLen_ = 0;
  const std::int64_t want = std::max(count, std::min(kWindow, journalEnd_ - at));
  if (!PReadFull(fd_, window_.data(), want, at, got) || got < count) RaiseJournal(VE_READERR);
  windowPos_ = at;
  windowLen_ = got;
  std::memcpy(bytes, window_.data(), static_cast<std::size_t>(count));
}

// Writes out (header and frames) at offset at, or at the end of the
// generation (at < 0), which the header begins when it is not yet written.
void TJournal::WriteJournal(const std::vector<std::uint8_t>& out, std::int64_t at) {
  OpenJournalFile(true);
  if (!writable_) RaiseJournal(VE_WRITEERR);
  EnsureRoom((at >= 0 ? at : generationStarted_ ? journalEnd_ : 0) + static_cast<std::int64_t>(out.size()));
  std::int64_t done = 0;
  if (at >= 0) {
    if (!PWriteFull(fd_, out.data(), static_cast<std::int64_t>(out.size()), at, done) ||
        done != static_cast<std::int64_t>(out.size()))
      RaiseJournal(VE_WRITEERR);
    return;
  }
  if (!generationStarted_) {
    // The header and the first frames in one write.
    std::vector<std::uint8_t> first = HeaderImage(0, true);
    first.insert(first.end(), out.begin(), out.end());
    generationStarted_ = true;
    journalEnd_ = 0;
    WriteJournal(first, -1);
    return;
  }
  if (!PWriteFull(fd_, out.data(), static_cast<std::int64_t>(out.size()), journalEnd_, done) ||
      done != static_cast<std::int64_t>(out.size()))
    RaiseJournal(VE_WRITEERR);
  journalEnd_ += static_cast<std::int64_t>(out.size());
  framesWritten_ = static_cast<std::int64_t>(frameCrcs_.size());
  WriteBackInChunks(fd_, journalWriteBackFrom_, journalEnd_);
}

// Space for the journal up to end, allocated before anything is written:
// a full disk refuses the update whole, and never leaves half a frame.
// The journal takes twice what it needed so far (at least kMinRoom), so
// that on a disk that has since filled up, updates no larger than earlier
// ones (a modification, a deletion that would free space) still go through.
void TJournal::EnsureRoom(std::int64_t end) {
  if (end <= room_) return;
  constexpr std::int64_t kMinRoom = 16 * 1024;
  for (const std::int64_t want : {std::max(2 * end, kMinRoom), end}) {
    if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(want)) == 0) {
      room_ = want;
      return;
    }
    if (errno == EOPNOTSUPP || errno == ENOSYS) {
      room_ = INT64_MAX;  // nothing to be had ahead on this file system
      return;
    }
  }
  SetLastOSError(OSErrorFromErrno(errno));
  RaiseJournal(VE_WRITEERR);
}

// The header of the generation; commitAt names the commit frame (0: none).
// Each member's base counter is recorded when known: a commit learns those
// of the files it changes from their bases; otherwise (all) it is read
// from the file, which nothing has changed since Begin.
std::vector<std::uint8_t> TJournal::HeaderImage(std::int64_t commitAt, bool all) {
  std::uint32_t known = 0;
  for (int slot = 0; slot < JournalMembers; ++slot) {
    const int fd = Fd(slot);
    if (fd < 0) continue;
    if (!counterKnown_[slot] && (all || members_[slot].touched)) {
      std::uint8_t c[4] = {};
      std::int64_t got = 0;
      if (!PReadFull(fd, c, 4, 0, got)) RaiseError(VE_READERR, members_[slot].file->FileName());
      baseCounters_[slot] = GetI32(c);
      counterKnown_[slot] = true;
    }
    if (counterKnown_[slot]) known |= 1u << slot;
  }
  std::vector<std::uint8_t> h(static_cast<std::size_t>(JournalHeaderSize), 0);
  std::memcpy(h.data(), kMagic, sizeof kMagic);
  PutU32(h.data() + hSalt, salt_);
  PutU32(h.data() + hMembers, JournalMembers);
  PutU64(h.data() + hIdentity, identity_);
  for (int slot = 0; slot < JournalMembers; ++slot)
    PutU32(h.data() + hCounters + 4 * slot, static_cast<std::uint32_t>(baseCounters_[slot]));
  PutU64(h.data() + hCommit, static_cast<std::uint64_t>(commitAt));
  PutU32(h.data() + hKnown, known);
  PutU32(h.data() + hCrc, Crc32(h.data(), hCrc));
  return h;
}

// ---- the base of the next commit ---------------------------------------------------

void TJournal::ForgetBase() {
  for (auto& b : base_) b.clear();
  baseOrder_.clear();
  for (std::int64_t& size : baseSize_) size = -1;
  baseBytes_ = 0;
}

// The base of offset..offset+length-1 when kept bases cover all of it
// (several commits may have applied it in pieces): a pointer into the one
// base that holds it, or into into, pieced together.
const std::uint8_t* TJournal::FindBase(int slot, std::int64_t offset, std::int64_t length,
                                       std::vector<std::uint8_t>& into) const {
  const auto& map = base_[slot];
  auto it = map.upper_bound(offset);
  if (it == map.begin()) return nullptr;
  --it;
  if (it->first + it->second.length >= offset + length) return it->second.bytes.get() + (offset - it->first);
  into.resize(static_cast<std::size_t>(length));
  for (std::int64_t at = offset; at < offset + length; ++it) {
    if (it == map.end() || it->first > at || it->first + it->second.length <= at) return nullptr;
    const std::int64_t n = std::min(it->first + it->second.length, offset + length) - at;
    std::memcpy(into.data() + (at - offset), it->second.bytes.get() + (at - it->first), static_cast<std::size_t>(n));
    at += n;
  }
  return into.data();
}

bool TJournal::FindBaseStart(int slot, std::int64_t offset, std::int64_t length) const {
  const auto it = base_[slot].find(offset);
  return it != base_[slot].end() && it->second.length >= length;
}

void TJournal::KeepBaseCopy(int slot, std::int64_t offset, const std::uint8_t* bytes, std::int64_t length) {
  TExtent e;
  e.length = length;
  e.bytes = TakeBuffer(length);
  std::memcpy(e.bytes.get(), bytes, static_cast<std::size_t>(length));
  KeepBase(slot, offset, e);
}

// A buffer for length captured bytes: a spare one of that length, else new.
std::unique_ptr<std::uint8_t[]> TJournal::TakeBuffer(std::int64_t length) {
  for (std::size_t i = spare_.size(); i-- > 0;) {
    if (spare_[i].first != length) continue;
    auto bytes = std::move(spare_[i].second);
    spare_[i] = std::move(spare_.back());
    spare_.pop_back();
    return bytes;
  }
  return std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(length));
}

// Forgets the bases that overlap from..to-1 of a member.
void TJournal::DropBases(int slot, std::int64_t from, std::int64_t to) {
  auto& map = base_[slot];
  auto it = map.lower_bound(from);
  if (it != map.begin() && std::prev(it)->first + std::prev(it)->second.length > from) --it;
  while (it != map.end() && it->first < to) {
    baseBytes_ -= it->second.length;
    it = map.erase(it);
  }
}

// What a commit applied at offset becomes the base there, in place of any
// base it overlaps.
void TJournal::KeepBase(int slot, std::int64_t offset, TExtent& e) {
  if (!e.bytes) return;
  auto& map = base_[slot];
  if (const auto same = map.find(offset); same != map.end() && same->second.length == e.length) {
    // A page applied again (the usual case): bases never overlap, so it
    // replaces just the base of the same range, whose buffer serves the
    // next capture's write of that length.
    std::swap(same->second.bytes, e.bytes);
    if (e.length <= kMaxSpareBytes && spare_.size() < kSpareBuffers) spare_.emplace_back(e.length, std::move(e.bytes));
    same->second.kept = ++baseKept_;
    baseOrder_.push_back({slot, offset, same->second.kept});
    CompactBaseOrder();
    return;
  }
  DropBases(slot, offset, offset + e.length);
  if (e.length > kMaxBaseBytes / 4) return;
  // Over the budget the oldest bases go first (the queue may name some
  // that a later commit replaced or kept again: they are passed).
  while (baseBytes_ + e.length > kMaxBaseBytes && !baseOrder_.empty()) {
    const TBaseAge oldest = baseOrder_.front();
    baseOrder_.pop_front();
    const auto old = LiveBase(oldest);
    if (old == base_[oldest.slot].end()) continue;
    baseBytes_ -= old->second.length;
    base_[oldest.slot].erase(old);
  }
  TExtent& b = map[offset];
  b.length = e.length;
  b.bytes = std::move(e.bytes);
  b.kept = ++baseKept_;
  baseBytes_ += e.length;
  baseOrder_.push_back({slot, offset, b.kept});
  CompactBaseOrder();
}

// Drops the queue's entries of bases since replaced or kept again, so that
// the queue stays within twice the bases' number.
void TJournal::CompactBaseOrder() {
  if (baseOrder_.size() <= 2 * (base_[0].size() + base_[1].size() + base_[2].size()) + 64) return;
  std::deque<TBaseAge> live;
  for (const TBaseAge& a : baseOrder_)
    if (LiveBase(a) != base_[a.slot].end()) live.push_back(a);
  baseOrder_.swap(live);
}

// The base a queue entry names, or the end of its member's map when that
// base was replaced or kept again since.
std::map<std::int64_t, TJournal::TExtent>::iterator TJournal::LiveBase(const TBaseAge& a) {
  const auto it = base_[a.slot].find(a.offset);
  return it != base_[a.slot].end() && it->second.kept == a.kept ? it : base_[a.slot].end();
}

// ---- the budget's bookkeeping ---------------------------------------------------

namespace {
// Extents' bookkeeping kept below this much (about 650 extents) even under
// a smaller budget: coalescing sooner would rewrite the journal at every
// write.
constexpr std::int64_t kMinBookkeeping = 64 << 10;
}  // namespace

// What the extents cost beyond their bytes, spilled ones too: each is a
// node of its member's map (the tree's three links and colour, the key and
// the extent) and the allocator's header.
std::int64_t TJournal::Bookkeeping() const {
  constexpr auto kPerExtent =
      static_cast<std::int64_t>(sizeof(std::pair<const std::int64_t, TExtent>) + 4 * sizeof(void*) + 16);
  std::int64_t extents = 0;
  for (const TMember& m : members_) extents += static_cast<std::int64_t>(m.extents.size());
  return extents * kPerExtent;
}

std::int64_t TJournal::CoalesceAbove() const { return std::max(budget_ / 2, kMinBookkeeping); }

// Spilled extents stay in memory as nodes, one per frame: many scattered
// changes would outgrow the budget by their bookkeeping alone.  So once it
// passes CoalesceAbove, the extents in the journal are merged across the
// cheapest gaps between them (the fewest bytes to write again: the gap and
// the extents on either side), down to half as much bookkeeping.  Each run
// is written again as one frame (no longer than kMaxFrame) holding the
// gaps as the changes leave them (the files' bytes, zeros past a cut).  The
// frame follows every frame it covers, so the replay ends with the same
// bytes, and the journal grows by the runs.  Nothing outside the capture
// writes below a member's size at Begin: a gap of a direct-tail member
// stays below it.
void TJournal::Coalesce() {
  struct TGap {
    std::int64_t size;  // the gap and the extents on either side
    int slot;
    std::int64_t left;  // the offset of the extent before the gap
  };
  std::vector<TGap> gaps;
  for (int slot = 0; slot < JournalMembers; ++slot) {
    TMember& m = members_[slot];
    const std::int64_t limit = m.directTail ? m.diskSize : INT64_MAX;
    for (auto it = m.extents.begin(); it != m.extents.end(); ++it) {
      const auto next = std::next(it);
      if (next == m.extents.end()) break;
      if (it->second.journalPos < 0 || next->second.journalPos < 0 || next->first + next->second.length > limit ||
          next->first + next->second.length - it->first > kMaxFrame)
        continue;
      // Closing the gap rewrites both neighbours with it: the cost.
      gaps.push_back({next->first + next->second.length - it->first, slot, it->first});
    }
  }
  if (gaps.empty()) return;
  // Enough of the cheapest gaps to bring the bookkeeping down to half of
  // CoalesceAbove: each closed gap is one extent less.
  std::int64_t extents = 0;
  for (const TMember& m : members_) extents += static_cast<std::int64_t>(m.extents.size());
  const std::int64_t keep = extents * (CoalesceAbove() / 2) / std::max<std::int64_t>(Bookkeeping(), 1);
  const auto want = static_cast<std::size_t>(std::max<std::int64_t>(extents - keep, 1));
  const std::size_t k = std::min(want, gaps.size()) - 1;
  std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(k), gaps.end(),
                   [](const TGap& a, const TGap& b) { return a.size < b.size; });
  const std::int64_t widest = gaps[k].size;
  std::vector<std::int64_t> joined[JournalMembers];  // left offsets of the gaps to close
  std::size_t taken = 0;
  for (const TGap& g : gaps)
    if (g.size < widest || (g.size == widest && taken <= k)) {
      joined[g.slot].push_back(g.left);
      ++taken;
    }
  std::vector<std::uint8_t> out;
  for (int slot = 0; slot < JournalMembers; ++slot) {
    std::sort(joined[slot].begin(), joined[slot].end());
    TMember& m = members_[slot];
    for (std::size_t i = 0; i < joined[slot].size();) {
      // A run: the extent at joined[i] and every next one a closed gap
      // joins, as long as the frame stays within kMaxFrame.
      auto first = m.extents.find(joined[slot][i]);
      VELLUM_ASSERT(first != m.extents.end());
      auto last = first;
      std::size_t j = i;
      bool full = false;
      while (j < joined[slot].size() && joined[slot][j] == last->first) {
        const auto next = std::next(last);
        if (next->first + next->second.length - first->first > kMaxFrame) {
          full = true;  // that gap stays open
          break;
        }
        last = next;
        ++j;
      }
      i = full ? j + 1 : j;
      if (last == first) continue;
      const std::int64_t start = first->first;
      const std::int64_t length = last->first + last->second.length - start;
      out.resize(static_cast<std::size_t>(JournalFrameHeaderSize + length));
      std::uint8_t* content = out.data() + JournalFrameHeaderSize;
      // Each extent read on its own (they lie anywhere in the journal: the
      // read window would fetch a megabyte for each), each gap through the
      // overlay (which holds no extent there).
      for (auto p = first, end = std::next(last); p != end; ++p) {
        const std::int64_t gapFrom = p == first ? start : std::prev(p)->first + std::prev(p)->second.length;
        if (p->first > gapFrom && Read(slot, gapFrom, content + (gapFrom - start), p->first - gapFrom) != p->first - gapFrom)
          RaiseError(VE_READERR, m.file ? m.file->FileName() : path_);
        std::int64_t got = 0;
        if (!PReadFull(fd_, content + (p->first - start), p->second.length, p->second.journalPos, got) ||
            got != p->second.length)
          RaiseJournal(VE_READERR);
      }
      EncodeFrameHeader(out.data(), salt_, kWriteFrame, slot, start, length, Crc32(content, length));
      frameCrcs_.push_back(GetU32(out.data() + fCrc));
      const std::int64_t contentPos = journalEnd_ + JournalFrameHeaderSize;
      WriteJournal(out, -1);
      TExtent merged;
      merged.length = length;
      merged.journalPos = contentPos;
      merged.frame = static_cast<std::int64_t>(frameCrcs_.size()) - 1;
      const auto after = m.extents.erase(first, std::next(last));
      m.extents.emplace_hint(after, start, std::move(merged));
    }
  }
}

// Moves every extent held in memory to the journal, in file order.  Over
// the budget, adjacent extents are merged into one frame and their memory
// freed.  With commit, each extent keeps its bytes (the commit applies
// them from memory), the commit frame follows, and the header names it:
// written with the frames when the generation starts here, else rewritten.
void TJournal::Spill(bool commit) {
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(std::min<std::int64_t>(memoryBytes_, kWriteChunk) + 4096));
  const bool headerHere = !generationStarted_;
  // The header's place; it is filled in when the generation's first bytes
  // go out, once the frames have taught it the base counters.
  if (headerHere) out.assign(static_cast<std::size_t>(JournalHeaderSize), 0);
  auto position = [&] {  // the journal offset of the next byte of out
    return (generationStarted_ ? journalEnd_ : 0) + static_cast<std::int64_t>(out.size());
  };
  // A commit whose journal holds nothing yet (no spill, no cut) journals
  // each extent as its differences from the file: nothing in the journal
  // before them covers the same bytes, so the bytes left out are the
  // file's own.  A page of which a few bytes changed costs those bytes.
  const bool delta = commit && frameCrcs_.empty();
  std::vector<std::uint8_t> scratch, pieced;
  const auto addFrame = [&](int slot, std::int64_t offset, const std::uint8_t* bytes, std::int64_t length) {
    const std::size_t h = out.size();
    out.resize(h + static_cast<std::size_t>(JournalFrameHeaderSize + length));
    std::memcpy(out.data() + h + JournalFrameHeaderSize, bytes, static_cast<std::size_t>(length));
    EncodeFrameHeader(out.data() + h, salt_, kWriteFrame, slot, offset, length, Crc32(bytes, length));
    frameCrcs_.push_back(GetU32(out.data() + h + fCrc));
  };
  bool flushed = false;
  auto flush = [&] {
    if (out.empty()) return;
    if (headerHere && !flushed) {
      const std::vector<std::uint8_t> header = HeaderImage(0, !delta);
      std::copy(header.begin(), header.end(), out.begin());
      generationStarted_ = true;
      journalEnd_ = 0;
    }
    WriteJournal(out, -1);
    out.clear();
    flushed = true;
  };
  for (int slot = 0; slot < JournalMembers; ++slot) {
    TMember& m = members_[slot];
    for (auto it = m.extents.begin(); it != m.extents.end();) {
      if (it->second.journalPos >= 0) {
        ++it;
        continue;
      }
      const std::int64_t start = it->first;
      if (delta) {
        // Only the bytes that differ from the file go to the journal; the
        // extent keeps all its bytes for applying.
        TExtent& e = it->second;
        std::int64_t base = e.length;
        const std::uint8_t* was = FindBase(slot, start, e.length, pieced);
        if (was) {
          if constexpr (AssertionsOn) {
            // The kept base must be the file's content: nothing but this
            // journal's commits wrote it since.
            scratch.resize(static_cast<std::size_t>(base));
            [[maybe_unused]] std::int64_t got = 0;
            VELLUM_ASSERT(PReadFull(Fd(slot), scratch.data(), base, start, got) && got == base &&
                          std::memcmp(scratch.data(), was, static_cast<std::size_t>(base)) == 0);
          }
        } else {
          base = m.sized ? std::clamp<std::int64_t>(std::min(m.cutTo, m.diskSize) - start, 0, e.length) : e.length;
          scratch.resize(static_cast<std::size_t>(base));
          std::int64_t got = 0;
          if (base > 0 && !PReadFull(Fd(slot), scratch.data(), base, start, got))
            RaiseError(VE_READERR, m.file->FileName());
          base = got;
          was = scratch.data();
        }
        if (start == 0 && base >= 4 && !counterKnown_[slot]) {
          baseCounters_[slot] = GetI32(was);
          counterKnown_[slot] = true;
        }
        const std::uint8_t* now = e.bytes.get();
        // Runs grow 32 or 8 bytes at a time where that many are left (a
        // frame may then take up to 31 unchanged bytes along).
        const auto wordDiffers = [&](std::int64_t at) { return GetU64(now + at) != GetU64(was + at); };
        for (std::int64_t i = 0; i < base;) {
          // Equal stretches are passed a block at a time.
          while (i + 512 <= base && std::memcmp(now + i, was + i, 512) == 0) i += 512;
          while (i + 64 <= base && std::memcmp(now + i, was + i, 64) == 0) i += 64;
          while (i + 8 <= base && !wordDiffers(i)) i += 8;
          while (i < base && now[i] == was[i]) ++i;
          if (i >= base) break;
          // A run of changes, ending kDeltaGap equal bytes after its last one.
          std::int64_t last = i, j = i + 1;
          while (j < base && j - last <= kDeltaGap) {
            if (j + 32 <= base) {
              if (std::memcmp(now + j, was + j, 32) != 0) last = j + 31;
              j += 32;
            } else if (j + 8 <= base) {
              if (wordDiffers(j)) last = j + 7;
              j += 8;
            } else {
              if (now[j] != was[j]) last = j;
              ++j;
            }
          }
          addFrame(slot, start + i, now + i, last + 1 - i);
          i = j;
        }
        if (base < e.length) addFrame(slot, start + base, now + base, e.length - base);
        memoryBytes_ -= e.length;
        e.journalPos = 0;  // written (applied from its bytes)
        ++it;
        if (static_cast<std::int64_t>(out.size()) >= kWriteChunk) flush();
        continue;
      }
      auto end = std::next(it);
      std::int64_t length = it->second.length;
      if (!commit)
        for (; end != m.extents.end() && end->second.journalPos < 0 && end->first == start + length &&
               length + end->second.length <= kMaxFrame;
             ++end)
          length += end->second.length;
      const std::int64_t contentPos = position() + JournalFrameHeaderSize;
      const std::size_t h = out.size();
      out.resize(h + static_cast<std::size_t>(JournalFrameHeaderSize + length));
      std::uint8_t* content = out.data() + h + JournalFrameHeaderSize;
      std::int64_t at = 0;
      for (auto p = it; p != end; ++p) {
        std::memcpy(content + at, p->second.bytes.get(), static_cast<std::size_t>(p->second.length));
        at += p->second.length;
      }
      EncodeFrameHeader(out.data() + h, salt_, kWriteFrame, slot, start, length, Crc32(content, length));
      frameCrcs_.push_back(GetU32(out.data() + h + fCrc));
      memoryBytes_ -= length;
      if (commit) {
        it->second.journalPos = contentPos;
        it->second.frame = static_cast<std::int64_t>(frameCrcs_.size()) - 1;
        ++it;
      } else {
        TExtent merged;
        merged.length = length;
        merged.journalPos = contentPos;
        merged.frame = static_cast<std::int64_t>(frameCrcs_.size()) - 1;
        it = m.extents.erase(it, end);
        it = std::next(m.extents.emplace_hint(it, start, std::move(merged)));
      }
      if (static_cast<std::int64_t>(out.size()) >= kWriteChunk) flush();
    }
  }
  std::int64_t commitAt = 0;
  if (commit) {
    commitAt = position();
    const std::size_t h = out.size();
    out.resize(h + static_cast<std::size_t>(JournalFrameHeaderSize));
    EncodeFrameHeader(out.data() + h, salt_, kCommitFrame, 0, static_cast<std::int64_t>(frameCrcs_.size()),
                      FoldCrcs(frameCrcs_, frameCrcs_.size()), 0);
  }
  const bool headerDone = headerHere && !flushed;
  if (headerDone) {
    // Nothing written yet: the header names the commit frame at once.
    const std::vector<std::uint8_t> header = HeaderImage(commitAt, !delta);
    std::copy(header.begin(), header.end(), out.begin());
    generationStarted_ = true;
    journalEnd_ = 0;
    flushed = true;
    WriteJournal(out, -1);
    out.clear();
  }
  flush();
  if (commit && !headerDone) WriteJournal(HeaderImage(commitAt, true), 0);
  VELLUM_ASSERT(memoryBytes_ == 0);
}

void TJournal::Commit(bool durable) {
  VELLUM_ASSERT(capturing_);
  if (!Changed()) {
    ResetCapture();
    return;
  }
  // A commit that wrote nothing to the journal before diffs against the
  // files, and what it applies becomes the next one's base.
  const bool small = frameCrcs_.empty();
  // A failure up to here leaves the files untouched and the capture on:
  // the caller undoes what it must and discards.
  for (TMember& m : members_)
    if (m.file && m.reserveTo > m.reserveFrom) m.file->ReserveNow(m.reserveFrom, m.reserveTo - m.reserveFrom);
  // Bytes written straight to a file must be on the disk before the commit
  // frame that makes them part of the table.  A few of them (a small
  // transaction's new blocks) go into the journal instead, read back from
  // the OS cache: the journal's own sync then covers them, and the file
  // needs no sync of its own before the commit frame.
  bool tailJournaled[JournalMembers] = {};
  for (int slot = 0; slot < JournalMembers && durable; ++slot) {
    TMember& m = members_[slot];
    if (m.directEnd == 0 || m.file->OSWriteThrough()) continue;
    const std::int64_t tail = m.directEnd - m.diskSize;
    if (m.sized && m.cutTo >= m.diskSize && tail > 0 && tail <= kJournalTailBytes) {
      TExtent e;
      e.length = tail;
      e.bytes = TakeBuffer(tail);
      std::int64_t got = 0;
      if (!PReadFull(Fd(slot), e.bytes.get(), tail, m.diskSize, got) || got != tail)
        RaiseError(VE_READERR, m.file->FileName());
      VELLUM_ASSERT(m.extents.lower_bound(m.diskSize) == m.extents.end());
      memoryBytes_ += tail;
      m.extents.emplace(m.diskSize, std::move(e));
      tailJournaled[slot] = true;
      continue;
    }
    if (!SyncFileData(Fd(slot))) RaiseError(VE_WRITEERR, m.file->FileName());
  }
  Spill(true);
  if (durable && !SyncFileData(fd_)) RaiseJournal(VE_WRITEERR);
  // The file holds those bytes already: only a replay writes them again.
  for (int slot = 0; slot < JournalMembers; ++slot)
    if (tailJournaled[slot]) members_[slot].extents.erase(members_[slot].diskSize);
  // From here on the journal holds the commit: a failure leaves it for
  // the recovery, which the capture's end does not touch.
  TFinally end([&] { ResetCapture(); });
  Apply(durable, small);
  Invalidate();
}

void TJournal::Discard() {
  const bool written = generationStarted_;
  const std::int64_t end = journalEnd_;
  // What went straight to a file beyond its end is cut away again.
  for (int slot = 0; slot < JournalMembers; ++slot) {
    TMember& m = members_[slot];
    if (m.directEnd > 0 && m.sized && Fd(slot) >= 0) {
      ForgetBase();
      Quietly([&] {
        if (!TruncateFile(Fd(slot), m.diskSize)) RaiseError(VE_WRITEERR, m.file->FileName());
      });
    }
  }
  ResetCapture();
  if (!written) return;
  journalEnd_ = end;
  TFinally reset([&] { journalEnd_ = JournalHeaderSize; });
  Invalidate();
}

// ---- applying -----------------------------------------------------------------

void TJournal::Apply(bool durable, bool keepBase) {
  windowLen_ = 0;
  const std::int64_t* sizeBefore = baseSize_;
  // A failure part-way leaves the files unknown: no base survives it (nor
  // a large commit or a cut, whose extents are not all kept below).
  bool kept = false;
  TFinally forget([&] {
    if (!kept) ForgetBase();
  });
  std::vector<std::uint8_t> buffer;
  auto fail = [&](int slot) { RaiseError(VE_WRITEERR, members_[slot].file ? members_[slot].file->FileName() : path_); };
  // A durable commit to a file opened write-through (every write a flush
  // of its own) applies through a second descriptor of the file without
  // O_DSYNC and syncs that once at the end: a flush per file, not per page.
  int fds[JournalMembers];
  bool reopened[JournalMembers] = {};
  TFinally closeReopened([&] {
    for (int slot = 0; slot < JournalMembers; ++slot)
      if (reopened[slot]) ::close(fds[slot]);
  });
  for (int slot = 0; slot < JournalMembers; ++slot) {
    fds[slot] = Fd(slot);
    if (!durable || fds[slot] < 0 || !members_[slot].touched || !members_[slot].file->OSWriteThrough()) continue;
    const int plain = ReopenWithoutSync(fds[slot]);
    if (plain < 0) continue;  // each write then flushes itself
    fds[slot] = plain;
    reopened[slot] = true;
  }
  auto writeRange = [&](int slot, std::map<std::int64_t, TExtent>::iterator from,
                        std::map<std::int64_t, TExtent>::iterator to) {
    // Adjacent extents go to the file in one write each run.
    const int fd = fds[slot];
    if (fd < 0) fail(slot);
    for (auto it = from; it != to;) {
      const std::int64_t start = it->first;
      if (!it->second.bytes && it->second.length >= kCopyInKernel && CopyJournalRange(it->second.journalPos, fd, start,
                                                                                       it->second.length)) {
        ++it;
        continue;
      }
      // An extent in memory that no neighbour joins goes from its own bytes.
      const auto next = std::next(it);
      if (it->second.bytes && (next == to || next->first != start + it->second.length)) {
        std::int64_t done = 0;
        if (!PWriteFull(fd, it->second.bytes.get(), it->second.length, start, done) || done != it->second.length)
          fail(slot);
        it = next;
        continue;
      }
      std::int64_t length = 0;
      while (it != to && it->first == start + length && length < kWriteChunk) {
        if (buffer.size() < static_cast<std::size_t>(length + it->second.length))
          buffer.resize(static_cast<std::size_t>(length + it->second.length));
        ReadExtent(it->second, 0, buffer.data() + length, it->second.length);
        length += it->second.length;
        ++it;
      }
      std::int64_t done = 0;
      if (!PWriteFull(fd, buffer.data(), length, start, done) || done != length) fail(slot);
    }
  };
  // The change counters first: whoever reads one that moved looks at the
  // journal before trusting the files.
  bool counterFirst[JournalMembers] = {};
  for (int slot = 0; slot < JournalMembers; ++slot) {
    TMember& m = members_[slot];
    if (!m.touched || m.extents.empty()) continue;
    auto first = m.extents.begin();
    if (first->first == 0 && first->second.length >= 4 && m.cutTo >= first->second.length) {
      writeRange(slot, first, std::next(first));
      counterFirst[slot] = true;
    }
  }
  bool cut = false;
  for (int slot = 0; slot < JournalMembers; ++slot) {
    TMember& m = members_[slot];
    if (!m.touched) continue;
    const int fd = fds[slot];
    if (fd < 0) fail(slot);
    // An unsized member had no cut: its extents alone give its new size.
    if (m.sized && m.cutTo < m.diskSize) {
      cut = true;
      if (!TruncateFile(fd, m.cutTo)) fail(slot);
    }
    auto from = m.extents.begin();
    if (counterFirst[slot]) ++from;
    writeRange(slot, from, m.extents.end());
    if (!m.sized) continue;
    std::int64_t end = std::max(std::min(m.cutTo, m.diskSize), m.directEnd);
    if (!m.extents.empty()) {
      auto last = std::prev(m.extents.end());
      end = std::max(end, last->first + last->second.length);
    }
    if (end != m.size && !TruncateFile(fd, m.size)) fail(slot);
  }
  // (A file written through its own write-through descriptor synced each
  // write already.)
  if (durable)
    for (int slot = 0; slot < JournalMembers; ++slot)
      if (members_[slot].touched && (reopened[slot] || !members_[slot].file->OSWriteThrough()) &&
          !SyncFileData(fds[slot]))
        fail(slot);
  // What a small commit applied from memory is now the files' content, and
  // their sizes are known.
  if (cut || !keepBase) return;
  kept = true;
  for (int slot = 0; slot < JournalMembers; ++slot) {
    TMember& m = members_[slot];
    if (!m.touched) continue;
    // What was appended beyond the old end (new slots, blocks) is seldom
    // changed again soon: pages inside the file are.
    const std::int64_t oldEnd = m.sized ? m.diskSize : sizeBefore[slot] >= 0 ? sizeBefore[slot] : INT64_MAX;
    for (auto& [offset, e] : m.extents)
      if (offset < oldEnd) KeepBase(slot, offset, e);
  }
  for (int slot = 0; slot < JournalMembers; ++slot) {
    TMember& m = members_[slot];
    if (!m.touched) continue;
    if (!m.sized) EnsureSized(slot);  // once: the next commits know it
    baseSize_[slot] = m.size;
  }
}

void TJournal::BeforeUncapturedChange() {
  ForgetBase();
  if (settled_) return;
  OpenJournalFile(false);
  if (fd_ >= 0 && !SyncFileData(fd_)) RaiseJournal(VE_WRITEERR);
  settled_ = true;
}

void TJournal::Invalidate() {
  OpenJournalFile(true);
  if (!writable_) RaiseJournal(VE_WRITEERR);
  settled_ = false;
  if (journalEnd_ > kKeepJournalBytes) {
    if (!TruncateFile(fd_, 0)) RaiseJournal(VE_WRITEERR);
    room_ = 0;
    return;
  }
  // After a commit that wrote more than a few pages, the OS caches the
  // journal in large pages, and every small write into one costs as much
  // as the large page: zeroing the range written drops those pages and
  // keeps the room (and it invalidates as the header's zeros would).
  if (journalEnd_ > kZeroJournalFrom && ZeroFileRange(fd_, 0, journalEnd_)) return;
  const std::vector<std::uint8_t> zeros(sizeof kMagic, 0);
  WriteJournal(zeros, 0);
}

// ---- recovery -----------------------------------------------------------------

bool TJournal::MayBeHot() {
  OpenJournalFile(false);
  if (fd_ < 0) return false;
  std::uint8_t h[JournalHeaderSize];
  std::int64_t got = 0;
  if (!PReadFull(fd_, h, JournalHeaderSize, 0, got) || got != JournalHeaderSize) return false;
  return std::memcmp(h, kMagic, sizeof kMagic) == 0 && GetU32(h + hCrc) == Crc32(h, hCrc) && GetU64(h + hCommit) != 0;
}

std::int32_t TJournal::CounterAfter(int slot) {
  std::uint8_t c[4] = {};
  if (Fd(slot) >= 0) Read(slot, 0, c, 4);
  return GetI32(c);
}

TJournalState TJournal::Inspect() {
  VELLUM_ASSERT(!capturing_);
  ResetCapture();
  OpenJournalFile(false);
  if (fd_ < 0) return TJournalState::jsNone;
  std::uint8_t h[JournalHeaderSize];
  std::int64_t got = 0;
  if (!PReadFull(fd_, h, JournalHeaderSize, 0, got) || got != JournalHeaderSize) return TJournalState::jsNone;
  if (std::memcmp(h, kMagic, sizeof kMagic) != 0 || GetU32(h + hCrc) != Crc32(h, hCrc)) return TJournalState::jsNone;
  if (GetU32(h + hMembers) != JournalMembers || GetU64(h + hIdentity) != identity_) return TJournalState::jsForeign;
  const std::uint32_t salt = GetU32(h + hSalt);

  // Pass 1: every frame that checks, up to the last commit frame.
  struct TFrame {
    std::uint8_t kind;
    std::uint8_t slot;
    std::int64_t a, b, content;
  };
  std::vector<TFrame> frames;
  std::vector<std::uint32_t> crcs;
  std::size_t committed = 0;
  std::int64_t committedEnd = 0;
  std::int64_t pos = JournalHeaderSize;
  std::vector<std::uint8_t> content;
  windowLen_ = 0;
  for (;;) {
    std::uint8_t f[JournalFrameHeaderSize];
    if (!PReadFull(fd_, f, JournalFrameHeaderSize, pos, got) || got != JournalFrameHeaderSize) break;
    if (GetU32(f + fSalt) != salt || GetU32(f + fCrc) != Crc32(f, fCrc)) break;
    const std::uint8_t kind = f[fKind], slot = f[fSlot];
    const auto a = static_cast<std::int64_t>(GetU64(f + fA));
    const auto b = static_cast<std::int64_t>(GetU64(f + fB));
    if (slot >= JournalMembers) break;
    if (kind == kCommitFrame) {
      if (a != static_cast<std::int64_t>(crcs.size()) || static_cast<std::uint32_t>(b) != FoldCrcs(crcs, crcs.size()))
        break;
      committed = frames.size();
      pos += JournalFrameHeaderSize;
      committedEnd = pos;
      continue;
    }
    if (kind == kWriteFrame) {
      if (a < 0 || b <= 0 || b > kMaxFrame) break;  // longer than any frame written: damage
      content.resize(static_cast<std::size_t>(b));
      if (!PReadFull(fd_, content.data(), b, pos + JournalFrameHeaderSize, got) || got != b) break;
      if (Crc32(content.data(), b) != GetU32(f + fContentCrc)) break;
    } else if (kind != kCutFrame || a < 0) {
      break;
    }
    frames.push_back({kind, slot, a, b, pos + JournalFrameHeaderSize});
    crcs.push_back(GetU32(f + fCrc));
    pos += JournalFrameHeaderSize + (kind == kWriteFrame ? b : 0);
  }
  // The header names its commit frame once that frame is written: a
  // header that names one the scan no longer reaches was cut short after
  // its commit (a truncation, a lost write).  Whether applying had begun
  // then decides: the counters the frames left give it.
  const bool cutShort = committedEnd == 0 && GetU64(h + hCommit) != 0;
  if (committedEnd == 0 && !cutShort) return frames.empty() ? TJournalState::jsNone : TJournalState::jsUncommitted;
  if (cutShort) committed = frames.size();

  // Pass 2: the committed frames, replayed into the overlay in their order.
  for (int slot = 0; slot < JournalMembers; ++slot) {
    TMember& m = members_[slot];
    const int fd = Fd(slot);
    if (fd < 0) continue;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      SetLastOSError(OSErrorFromErrno(errno));
      RaiseError(VE_READERR, m.file->FileName());
    }
    SetDiskSize(m, st.st_size);
  }
  for (std::size_t i = 0; i < committed; ++i) {
    const TFrame& f = frames[i];
    TMember& m = members_[f.slot];
    if (Fd(f.slot) < 0) {
      ResetCapture();
      return TJournalState::jsForeign;  // it changes a file this table does not have
    }
    if (f.kind == kCutFrame) {
      CutOverlay(m, f.a);
      continue;
    }
    m.touched = true;
    RemoveRange(m, f.a, f.a + f.b);
    TExtent e;
    e.length = f.b;
    e.journalPos = f.content;
    m.extents.emplace(f.a, std::move(e));
    m.size = std::max(m.size, f.a + f.b);
  }
  journalEnd_ = cutShort ? pos : committedEnd;
  bool applying = false;
  for (int slot = 0; slot < JournalMembers; ++slot) {
    const int fd = Fd(slot);
    if (fd < 0) continue;
    std::uint8_t c[4] = {};
    if (!PReadFull(fd, c, 4, 0, got)) RaiseError(VE_READERR, members_[slot].file->FileName());
    if ((GetU32(h + hKnown) & (1u << slot)) == 0) continue;  // a member the commit did not change
    const std::int32_t disk = GetI32(c);
    const std::int32_t base = GetI32(h + hCounters + 4 * slot);
    const std::int32_t after = CounterAfter(slot);
    if (disk != base && disk != after) return TJournalState::jsStale;
    if (disk == after && after != base) applying = true;
  }
  if (cutShort) {
    // A counter that moved (to what the frames left give it, or with the
    // frame that holds it lost) shows that applying had begun: the files
    // may be half way, and the only full copy of the commit is gone.  The
    // journal stays for the user.  Otherwise the files are as they were
    // before the commit, and the journal goes as an uncommitted one.
    if (applying) return TJournalState::jsCutShort;
    ResetCapture();
    return frames.empty() ? TJournalState::jsNone : TJournalState::jsUncommitted;
  }
  return applying ? TJournalState::jsApplying : TJournalState::jsUnapplied;
}

TJournalState TJournal::Recover(bool dropCutShort) {
  ForgetBase();
  const TJournalState state = Inspect();
  TFinally end([&] { ResetCapture(); });
  // A recovery's invalidation is synced: a journal it replayed or dropped
  // must not come back after a power cut, when the files may since have
  // changed in ways their counters do not tell (maintenance resets them).
  const auto invalidate = [&] {
    Invalidate();
    if (!SyncFileData(fd_)) RaiseJournal(VE_WRITEERR);
    settled_ = true;
  };
  switch (state) {
    case TJournalState::jsUnapplied:
    case TJournalState::jsApplying:
      // Checked before the files change: a replay that could not end by
      // invalidating the journal would be repeated by every later open.
      if (!writable_) {
        SetLastOSError(OSE_ACCESS_DENIED);
        RaiseJournal(VE_OSEACCES);
      }
      Apply(true, false);
      invalidate();
      break;
    case TJournalState::jsStale:
    case TJournalState::jsUncommitted:
      if (writable_) invalidate();
      break;
    case TJournalState::jsCutShort:
      if (!dropCutShort) RaiseJournal(VE_JOURNALCUT);
      if (!writable_) RaiseJournal(VE_WRITEERR);
      invalidate();
      break;
    default: break;
  }
  return state;
}

}  // namespace Dbbase
