// TJournal: the redo journal of a table's files, which makes an update or
// a transaction reach the files all or not at all.
//
// Why a redo log.  A transaction must not show other programs anything
// before its commit, and it must run in bounded memory.  With a rollback
// journal the table's files would hold uncommitted changes that readers of
// other programs could see; a redo log keeps every change away from the
// files until the commit.  So while a journal captures, every write, cut and
// read of its member files (the data, index and BLOB files of one table)
// goes through an overlay: the changes are kept as extents, in memory up to
// a budget and beyond it as frames in the journal file, and reads see the
// files as the changes leave them.  Commit writes the remaining extents and
// a commit frame to the journal (and syncs it when the change must survive
// a power cut), applies the extents to the files, syncs them likewise, and
// invalidates the journal.  A program killed before the commit frame leaves
// the files untouched; one killed after it leaves a journal that the next
// program replays.
//
// Journal file ("<table>.jnl"), integers little-endian:
//
//   header, 64 bytes at offset 0:
//     0   8  magic "VellumJ1" (zeros: invalidated, nothing to replay)
//     8   4  salt, drawn afresh for every generation of frames
//    12   4  number of member files (3)
//    16   8  identity of the table (the owner's fingerprint)
//    24  12  base change counters: the i32 at offset 0 of each member file
//            as it stood on disk when the generation began
//    36   8  offset of the commit frame, 0 before the commit (a quick look
//            at the header tells a committed journal from one in progress;
//            the scan still checks every frame)
//    44   4  which base counters are recorded (bit n: member n); a member
//            the commit does not change may go unrecorded
//    48  12  reserved, zero
//    60   4  CRC-32 of bytes 0..59
//   frames from offset 64 on, each a 32-byte header and its content:
//     0   4  salt (the header's: frames of an older generation stop the scan)
//     4   1  kind: 1 write, 2 cut, 3 commit
//     5   1  member file (0, 1, 2)
//     6   2  zero
//     8   8  write: file offset; cut: new size; commit: frames before it
//    16   8  write: length of the content; commit: CRC-32 over the CRC-32s
//            (bytes 28..31) of every frame before it, in journal order
//    24   4  write: CRC-32 of the content; otherwise zero
//    28   4  CRC-32 of bytes 0..27
//   A write frame is followed by its content.  Frames of a generation follow
//   each other without gaps; the scan stops at the first frame that does not
//   check (wrong salt or CRC, a short read).  Only frames up to the last
//   commit frame count.
//
// In-place rewrites.  A frame written before the commit (spilled beyond the
// budget) whose extent is rewritten whole is overwritten where it stands,
// so a transaction that changes one page many times keeps one copy of it;
// the commit frame's CRC over every frame's CRC then detects a frame whose
// rewrite a power cut lost.  A write inside such a frame's extent rewrites
// just its bytes and the frame's header (the content's CRC-32 moves by the
// CRC of the difference), and a write inside an extent in memory is copied
// into it: neither splits the extent.  A frame a cut has clipped, or one behind a cut
// frame, is never rewritten in place: the replay order must stay the order
// of the changes.
//
// Applying.  The extent holding each file's change counter (bytes 0..3) is
// written first, then cuts, then every other extent, then the final sizes.
// A program that holds the table open notices another user's change by
// those counters; reading a counter that moved is its cue to look at the
// journal, so a writer that died half-way through applying is always found.
// Then the files are synced (durable commits) and the header is zeroed.
//
// Recovery (Inspect, Recover).  A journal is replayed only when its header
// checks, its identity is the table's, a commit frame checks, and every
// member file's counter on disk is either its base (nothing applied yet)
// or the value the committed frames give it (applying had begun).  Any
// other counter means the journal is older than the files (its
// invalidation was lost and later changes were made): it is invalidated,
// never replayed.  A header that names a commit frame the scan no longer
// reaches was cut short after its commit: while a counter shows that
// applying had begun (the value the surviving frames give it, or any other
// than its base when the frame holding it is lost) it is never replayed
// nor dropped (jsCutShort), since the files may be half way and nothing
// can finish them; otherwise it is an uncommitted one.  A journal of
// another table is left alone and never applied.
//
// Old journals.  Within the life of a table's files its counters only
// grow, so an invalidated journal whose zeros a power cut lost could only
// meet counters equal to its own after maintenance set them back (an
// emptied table starts again at 1).  Every recovery therefore syncs its
// invalidation, and the first change outside a capture syncs the journal
// before it reaches a file (BeforeUncapturedChange).  A durable commit
// syncs its own header, which replaces any older one.
//
// The file.  It is created when first written, with the data file's
// permission bits (as root also its owner and group), and its directory
// is synced then, so that a commit made durable in it keeps its name.  The owner recovers under the table's write lock, which the
// writer held from its commit frame to the invalidation, so two programs
// never recover at once, and a reader never sees a half-applied journal.
//
// Contract:
//  - Not thread-safe; one journal belongs to one open table.
//  - Begin starts capturing (the member files' current sizes are the base);
//    Commit and Discard end it.  Nothing reaches the member files while
//    capturing, except through Commit.
//  - Memory: the captured bytes held in memory and the bookkeeping of every
//    extent (Bookkeeping) stay within the budget; past half the budget of
//    bookkeeping (64 KB at least) spilled extents are merged (Coalesce).
//    No write frame is longer than 1 MiB (the most Inspect accepts).
//  - Every failure raises an engine error (VE_WRITEERR / VE_READERR) naming the
//    journal file or a member; VE_JOURNALDIR when the journal cannot be
//    created because its directory is not writable.  A Commit that fails before its commit frame
//    leaves the files untouched and the capture running (Capturing()): the
//    caller discards it.  One that fails while applying has ended the
//    capture and leaves the commit in the journal, for Recover.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/alloc.h"

namespace Dbbase {

class TFileHandler;

// The CRC-32 of count bytes (zlib's and gzip's: reflected polynomial
// 0xEDB88320), continuing from crc; ISA-L computes it.
std::uint32_t Crc32(const void* bytes, std::int64_t count, std::uint32_t crc = 0);

inline constexpr int JournalMembers = 3;
inline constexpr std::int64_t JournalHeaderSize = 64;
inline constexpr std::int64_t JournalFrameHeaderSize = 32;
// Captured bytes kept in memory before they go to the journal file.
inline constexpr std::int64_t DefaultJournalMemoryBudget = 16 * 1024 * 1024;

// What a look at the journal file found.
enum class TJournalState : std::uint8_t {
  jsNone,       // no journal, an invalidated one, or none that checks
  jsForeign,    // a journal of another table
  jsStale,      // older than the files: never to be replayed
  jsUncommitted,// frames without a commit (a writer died before its commit)
  jsUnapplied,  // committed, not a byte applied
  jsApplying,   // committed, applying had begun
  jsCutShort,   // the header names a commit whose frames no longer check,
                // and applying had begun: the files may be half way and
                // nothing can finish them; never replayed, never dropped
                // unless asked (a repair)
};

class TJournal {
 public:
  TJournal();
  ~TJournal();
  TJournal(const TJournal&) = delete;
  TJournal& operator=(const TJournal&) = delete;

  // ---- set-up ------------------------------------------------------------
  // The journal file's path; it is created when first needed.
  void SetPath(std::string path);
  const std::string& Path() const { return path_; }
  // Member file number slot (0..2); null: none.  The handler must be open
  // on disk while the journal captures or applies.
  void SetMember(int slot, TFileHandler* file);
  void SetIdentity(std::uint64_t identity) { identity_ = identity; }
  // Writes of this member beyond its end at Begin go straight to the file
  // instead of the journal (and are cut away again by Discard).  Only for a
  // file whose header alone tells readers how far it reaches, so that no
  // other user reads what lies beyond before the commit writes that header
  // (the index and BLOB files); a writer's death leaves the bytes beyond
  // unused.
  void SetDirectTail(int slot, bool on) { members_[slot].directTail = on; }
  std::uint64_t Identity() const { return identity_; }
  void SetMemoryBudget(std::int64_t bytes) { budget_ = bytes < 0 ? 0 : bytes; }
  std::int64_t MemoryBudget() const { return budget_; }
  // Closes the journal file (the capture must have ended).
  void Close();

  // ---- capture -----------------------------------------------------------
  bool Capturing() const { return capturing_; }
  void Begin();
  // The member files' operations while capturing (the file handler calls them).
  void Write(int slot, std::int64_t offset, const void* bytes, std::int64_t count);
  void Cut(int slot, std::int64_t size);
  // Reads count bytes at offset as the changes leave the file; the bytes
  // read (fewer only at the end of the file).
  std::int64_t Read(int slot, std::int64_t offset, void* bytes, std::int64_t count);
  std::int64_t Size(int slot);
  // A member's ReserveSpace while capturing: made at once before the commit
  // frame (a full disk refuses the commit whole), one range per file.
  void NoteReservation(int slot, std::int64_t offset, std::int64_t length);
  // Whether anything was captured since Begin.
  bool Changed() const;
  // Reserves the space the changes need, writes them to the journal,
  // applies them to the files and invalidates the journal; durable syncs the
  // journal before applying and the files after.  Ends the capture.
  void Commit(bool durable);
  // Drops the changes; the files stay as they were.  Ends the capture.
  void Discard();
  // Forgets what the last commits applied (the base their successors
  // diff against): another user may have written the files since.  Every
  // write to a member file the journal does not capture calls it too.
  void ForgetBase();
  // A member file is about to change outside the capture (whole-table
  // maintenance: emptying, a new index, which may set the change counters
  // back).  Forgets the base, and first syncs the journal file once, so
  // that an invalidation not yet on the disk (this program's or another's)
  // gets there before the counters could repeat what an old journal
  // recorded: a power cut then never brings back a journal whose counters
  // match files it no longer belongs to.
  void BeforeUncapturedChange();
  // Bytes of captured content held in memory now (tests and benchmarks).
  std::int64_t MemoryInUse() const { return memoryBytes_; }
  // What the captured extents cost in memory beyond their bytes (spilled
  // ones too).  The budget caps the two together; the bookkeeping alone
  // stays below half the budget or 64 KB, whichever is more.
  std::int64_t Bookkeeping() const;
  std::int64_t FramesWritten() const { return framesWritten_; }

  // ---- recovery ----------------------------------------------------------
  // Quick look: whether the journal file holds a header that checks (one
  // read).  False for a missing file.
  bool MayBeHot();
  // Scans the journal and compares it with the member files.
  TJournalState Inspect();
  // Replays a committed journal (jsUnapplied, jsApplying) into the member
  // files, syncs them and invalidates the journal; invalidates a stale or
  // uncommitted one.  Every invalidation here is synced.  A journal cut
  // short (jsCutShort) raises VE_JOURNALCUT and stays as it is, unless
  // dropCutShort (a repair, which mends the files as they are): then it is
  // invalidated.  A committed journal this program may not write raises
  // VE_OSEACCES before any file changes.  Returns the state found.  The
  // caller holds the table's write lock and its member files open for
  // writing.
  TJournalState Recover(bool dropCutShort = false);

 private:
  struct TExtent {
    std::int64_t length = 0;
    // Content in memory (journalPos < 0) or in the journal file at journalPos.
    std::int64_t journalPos = -1;
    std::int64_t frame = -1;    // the frame holding the whole extent, -1 when clipped
    std::uint64_t kept = 0;     // a base: when it was kept (TBaseAge)
    std::unique_ptr<std::uint8_t[]> bytes;
  };
  struct TMember {
    TFileHandler* file = nullptr;
    std::map<std::int64_t, TExtent> extents;  // by file offset, never overlapping
    bool touched = false;
    // The sizes are known once sized (EnsureSized); until then no cut came.
    bool sized = false;
    std::int64_t diskSize = 0;        // the file's size at Begin
    std::int64_t cutTo = INT64_MAX;   // bytes from here on (and not in an extent) read as zeros
    std::int64_t size = 0;            // the size as the changes leave it
    std::int64_t written = 0;         // the end of the furthest write since the last cut
    std::int64_t reserveFrom = INT64_MAX, reserveTo = 0;  // space to reserve before the commit
    bool directTail = false;   // SetDirectTail
    std::int64_t directEnd = 0;  // the end of the direct writes of this capture (0: none)
    std::int64_t writeBackFrom = 0;  // direct writes from here on were not yet handed to StartWriteBack
  };
  // Hands what a long capture wrote so far to StartWriteBack, each
  // kWriteBackChunk bytes, so that its commit's syncs wait for little;
  // not after a hand-off found the disk busy (WriteBackInChunks).
  void NoteDirectWrite(int slot, TMember& m);
  void WriteBackInChunks(int fd, std::int64_t& from, std::int64_t end);
  std::int64_t DirectTailStart(int slot);
  void EnsureSized(int slot);
  void CutOverlay(TMember& m, std::int64_t size);
  void SetDiskSize(TMember& m, std::int64_t size);
  const std::uint8_t* FindBase(int slot, std::int64_t offset, std::int64_t length,
                               std::vector<std::uint8_t>& into) const;
  void KeepBase(int slot, std::int64_t offset, TExtent& e);
  void KeepBaseCopy(int slot, std::int64_t offset, const std::uint8_t* bytes, std::int64_t length);
  void DropBases(int slot, std::int64_t from, std::int64_t to);
  void CompactBaseOrder();
  std::unique_ptr<std::uint8_t[]> TakeBuffer(std::int64_t length);
  std::vector<std::pair<std::int64_t, std::unique_ptr<std::uint8_t[]>>> spare_;  // (length, buffer)
  bool FindBaseStart(int slot, std::int64_t offset, std::int64_t length) const;
  // By member and offset, never overlapping: content the last commits
  // applied, for the next commit to diff against without reading it back.
  std::map<std::int64_t, TExtent> base_[JournalMembers];
  std::int64_t baseBytes_ = 0;
  // Bases in the order they were kept, oldest first; an entry whose base
  // was replaced or kept again since (another kept) is passed over.
  struct TBaseAge {
    int slot;
    std::int64_t offset;
    std::uint64_t kept;
  };
  std::deque<TBaseAge> baseOrder_;
  std::map<std::int64_t, TExtent>::iterator LiveBase(const TBaseAge& a);
  std::uint64_t baseKept_ = 0;
  // Each member's size as the last commit left it, -1 when not sure.
  std::int64_t baseSize_[JournalMembers] = {-1, -1, -1};
  bool counterKnown_[JournalMembers] = {};

  int Fd(int slot) const;
  [[noreturn]] void RaiseJournal(int error) const;
  void OpenJournalFile(bool create);
  int CreateJournalFile();
  void ResetCapture();
  std::vector<std::uint8_t> HeaderImage(std::int64_t commitAt, bool all);
  void RemoveRange(TMember& m, std::int64_t from, std::int64_t to);
  bool PatchInside(int slot, std::int64_t offset, const void* bytes, std::int64_t count);
  void Spill(bool all);
  std::int64_t CoalesceAbove() const;
  void Coalesce();
  void AppendFrames(std::vector<std::uint8_t>& out, bool commit);
  void WriteJournal(const std::vector<std::uint8_t>& out, std::int64_t at);
  void EnsureRoom(std::int64_t end);
  void ReadJournal(std::int64_t at, void* bytes, std::int64_t count);
  bool CopyJournalRange(std::int64_t at, int fd, std::int64_t offset, std::int64_t count);
  void ReadExtent(const TExtent& e, std::int64_t skip, void* bytes, std::int64_t count);
  void Apply(bool durable, bool keepBase);
  void Invalidate();
  std::int32_t CounterAfter(int slot);

  std::string path_;
  int fd_ = -1;
  bool writable_ = false;
  // The journal's invalidations are on the disk (BeforeUncapturedChange);
  // false until this program has seen to it, and after each invalidation
  // of its own.
  bool settled_ = false;
  // The journal file's bytes known to be allocated (EnsureRoom).
  std::int64_t room_ = 0;
  std::uint64_t identity_ = 0;
  std::int64_t budget_ = DefaultJournalMemoryBudget;
  TMember members_[JournalMembers];

  bool capturing_ = false;
  // The generation being written: its header is in the file once started.
  bool generationStarted_ = false;
  std::uint32_t salt_ = 0;
  std::int32_t baseCounters_[JournalMembers] = {};
  std::int64_t journalEnd_ = JournalHeaderSize;
  std::int64_t journalWriteBackFrom_ = 0;  // as writeBackFrom, for the journal
  bool writeBackEarly_ = true;  // until a hand-off finds the disk busy (this capture)
  // CRC-32 (bytes 28..31) of every frame of the generation, in journal order.
  std::vector<std::uint32_t> frameCrcs_;
  // Frames from this number on may be rewritten in place (none behind a cut).
  std::int64_t firstRewritable_ = 0;
  std::int64_t memoryBytes_ = 0;
  std::int64_t framesWritten_ = 0;
  // A window of the journal read back while applying.
  std::vector<std::uint8_t> window_;
  std::int64_t windowPos_ = 0;
  std::int64_t windowLen_ = 0;
};

}  // namespace Dbbase
