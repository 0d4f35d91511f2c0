// TIndexFile: navigation, positions, sequence numbers, ranges, read-ahead
// and physical order.
#include "engine/index/indexfile.h"

#include <algorithm>
#include <cstring>

#include "engine/base/errors.h"
#include "engine/index/indexfile_internal.h"

namespace Dbindx {

using namespace Dbbase;

// ---- navigation ---------------------------------------------------------------------
//
// A position is (leaf page offset, entry, sequence number, record).  Pages
// are fetched anew by offset (a cache hit while the cache holds them) and
// pinned only while looked at.  When a page read reports a change by
// another process the operation starts again from the root; the position
// changes only once the whole operation has succeeded.

TPage* TIndexFile::FetchForNav(std::int32_t offset) {
  // GetPage gives null for offset 0 or when the owner has seen another process change the file;
  // the throw stands in for that null, so no navigation method here tests for it.
  TPage* page = GetPage(offset);
  if (!page) throw TNavRestart{};
  return page;
}

// With no current record both BOF and EOF are set, the state that every lookup in this file falls
// back to when it finds nothing.
void TIndexFile::ResetPosition() {
  cur_ = TPos();
  hasCurrent_ = false;
  bof_ = true;
  eof_ = true;
}

// The record number and the key copy come from the page as read now, not from pos.record, so
// curKey_ and cur_.record always describe the same entry; pos should come straight from a Locate
// or Step call.
void TIndexFile::SetPosition(const TPos& pos) {
  TPin page(FetchForNav(pos.page));
  cur_.page = pos.page;
  cur_.entry = pos.entry;
  cur_.seq = pos.seq;
  cur_.record = page->Value(pos.entry);
  std::memcpy(curKey_.data(), page->Key(pos.entry), info_.KeySize);
  hasCurrent_ = true;
}

// Entries are numbered from 1; an entry outside 1..NumberOfKeyEntries gives false and leaves out
// untouched.
bool TIndexFile::KeyAt(const TPos& pos, std::uint8_t* out) {
  TPin page(FetchForNav(pos.page));
  if (pos.entry < 1 || pos.entry > page->NumberOfKeyEntries()) return false;
  std::memcpy(out, page->Key(pos.entry), info_.KeySize);
  return true;
}

// Follows child 1 from the root down to a leaf, so the result always has sequence number 1; a root
// offset of 0 (empty tree) gives false, and the depth limit stops a cyclic or broken tree from
// looping.
bool TIndexFile::LocateFirst(TPos& pos) {
  std::int32_t offset = GetRootPtr();
  for (std::size_t depth = 0; offset; ++depth) {
    TPin page(FetchForNav(offset));
    if (page->NumberOfKeyEntries() == 0 || depth > kMaxTreeDepth) RaiseIndex(VE_INDEXCORRUPT);
    if (page->IsLeaf()) {
      pos = TPos{offset, 1, 1, page->Value(1)};
      return true;
    }
    offset = page->Value(1);
  }
  return false;
}

bool TIndexFile::LocateLast(TPos& pos) {
  std::int32_t offset = GetRootPtr();
  std::int32_t before = 0;
  for (std::size_t depth = 0; offset; ++depth) {
    TPin page(FetchForNav(offset));
    int n = page->NumberOfKeyEntries();
    if (n == 0 || depth > kMaxTreeDepth) RaiseIndex(VE_INDEXCORRUPT);
    // The sequence number is the sum of GetPageKeyCount along the path plus one, counted the same
    // way LocateKey counts; the sum is checked at every level so a damaged count cannot overflow
    // unnoticed.
    before += page->GetPageKeyCount(n);
    if (before > MaxIndexEntryCount) RaiseIndex(VE_INDEXCORRUPT);
    if (page->IsLeaf()) {
      pos = TPos{offset, n, before + 1, page->Value(n)};
      return true;
    }
    offset = page->Value(n);
  }
  return false;
}

// SearchPage's result is read as the matching entry when equal, else the entry just before the key
// (0 if none). For leaf keys 10, 20, 30 and key 25, i is 2: lower gives entry 3 (30), otherwise
// entry 2 (20); key 20 gives entry 2 either way.
bool TIndexFile::LocateKey(const std::uint8_t* key, int length, bool lower, TPos& pos, bool* exact) {
  if (exact) *exact = false;
  std::int32_t offset = GetRootPtr();
  std::int32_t before = 0;
  for (std::size_t depth = 0; offset; ++depth) {
    TPin page(FetchForNav(offset));
    int n = page->NumberOfKeyEntries();
    if (n == 0 || depth > kMaxTreeDepth) RaiseIndex(VE_INDEXCORRUPT);
    bool equal;
    int i = SearchPage(page.get(), key, length, equal);
    if (!page->IsLeaf()) {
      // A key below every separator (i == 0) still descends into child 1.
      int c = i ? i : 1;
      before += page->GetPageKeyCount(c);
      if (before > MaxIndexEntryCount) RaiseIndex(VE_INDEXCORRUPT);
      offset = page->Value(c);
      continue;
    }
    if (exact) *exact = equal;
    if (lower) {
      int idx = equal ? i : i + 1;
      if (idx <= n) {
        pos = TPos{offset, idx, before + idx, page->Value(idx)};
        return true;
      }
      // The key lies past this leaf's last entry, so the answer is the right neighbour's first
      // entry, whose sequence number follows this leaf's n entries.
      std::int32_t next = page->RightPageOffset();
      if (!next) return false;
      page.Reset(FetchForNav(next));
      if (page->NumberOfKeyEntries() == 0) RaiseIndex(VE_INDEXCORRUPT);
      pos = TPos{next, 1, before + n + 1, page->Value(1)};
      return true;
    }
    if (i >= 1) {
      pos = TPos{offset, i, before + i, page->Value(i)};
      return true;
    }
    // The key lies before this leaf's first entry; the left neighbour's last entry is exactly the
    // before-th entry, since before counts every entry ahead of this leaf (before 40 gives
    // sequence number 40).
    std::int32_t prev = page->LeftPageOffset();
    if (!prev) return false;
    page.Reset(FetchForNav(prev));
    int m = page->NumberOfKeyEntries();
    if (m == 0) RaiseIndex(VE_INDEXCORRUPT);
    pos = TPos{prev, m, before, page->Value(m)};
    return true;
  }
  return false;
}

// Each skipped child's LowerCount is subtracted and the last child takes whatever remains. With
// remaining 25 and LowerCounts 10 and 12 on a three-entry page: 25 > 10 leaves 15, 15 > 12 leaves
// 3, so child 3 is entered with 3; a leaf with fewer entries gives false.
bool TIndexFile::LocateSequence(std::int32_t seq, TPos& pos) {
  std::int32_t offset = GetRootPtr();
  std::int32_t remaining = seq;
  for (std::size_t depth = 0; offset; ++depth) {
    TPin page(FetchForNav(offset));
    int n = page->NumberOfKeyEntries();
    if (n == 0 || depth > kMaxTreeDepth) RaiseIndex(VE_INDEXCORRUPT);
    if (page->IsLeaf()) {
      if (remaining < 1 || remaining > n) return false;
      pos = TPos{offset, static_cast<int>(remaining), seq, page->Value(remaining)};
      return true;
    }
    int e = 1;
    for (; e < n; ++e) {
      std::int32_t lc = page->LowerCount(e);
      if (remaining <= lc) break;
      remaining -= lc;
    }
    offset = page->Value(e);
  }
  return false;
}

// pos is changed only when a step is possible; at either end of the leaf chain it returns false
// with pos untouched, and seq moves by exactly one per step.
bool TIndexFile::StepPos(TPos& pos, bool forward) {
  TPin page(FetchForNav(pos.page));
  if (forward) {
    if (pos.entry < page->NumberOfKeyEntries()) {
      ++pos.entry;
    } else {
      std::int32_t next = page->RightPageOffset();
      if (!next) return false;
      page.Reset(FetchForNav(next));
      if (page->NumberOfKeyEntries() == 0) RaiseIndex(VE_INDEXCORRUPT);
      pos.page = next;
      pos.entry = 1;
    }
    ++pos.seq;
  } else {
    if (pos.entry > 1) {
      --pos.entry;
    } else {
      std::int32_t prev = page->LeftPageOffset();
      if (!prev) return false;
      page.Reset(FetchForNav(prev));
      if (page->NumberOfKeyEntries() == 0) RaiseIndex(VE_INDEXCORRUPT);
      pos.page = prev;
      pos.entry = page->NumberOfKeyEntries();
    }
    --pos.seq;
  }
  pos.record = page->Value(pos.entry);
  return true;
}

// On false, pos is left on the last record tried, which is not visible, so callers must not use
// it.
bool TIndexFile::SeekVisible(TPos& pos, bool forward) {
  while (!Visible(pos.record))
    if (!StepPos(pos, forward)) return false;
  return true;
}

// side: -1 below the begin key, 1 above the end key, 0 inside.
bool TIndexFile::InRange(const std::uint8_t* key, int& side) const {
  // Both range ends are inclusive and compared over the full KeySize.
  side = 0;
  if (Compare(key, range_.begin.data(), info_.KeySize) < 0)
    side = -1;
  else if (Compare(key, range_.end.data(), info_.KeySize) > 0)
    side = 1;
  return side == 0;
}

void TIndexFile::GotoFirstRecord() { GotoEndRecord(true); }

void TIndexFile::GotoLastRecord() { GotoEndRecord(false); }

// The first (or last) record in the current order, within the range and the
// filter; no record resets the position.
void TIndexFile::GotoEndRecord(bool first) {
  if (PhysicalOrder()) return first ? PhysicalFirst() : PhysicalLast();
  // An empty header count resets at once without reading any page.
  if (GetHeaderRecordCount() <= 0) return ResetPosition();
  Navigate([&] {
    TPos p;
    bool ok;
    if (filterMode_) {
      // An active range is already part of the filter bitmap.
      ok = (first ? LocateFirst(p) : LocateLast(p)) && SeekVisible(p, first);
    } else if (!range_.active) {
      ok = first ? LocateFirst(p) : LocateLast(p);
    } else {
      std::array<std::uint8_t, MaxKeySize> key;
      int side;
      const std::uint8_t* end = first ? range_.begin.data() : range_.end.data();
      ok = LocateKey(end, info_.KeySize, first, p) && KeyAt(p, key.data()) && InRange(key.data(), side);
    }
    if (!ok) return ResetPosition();
    SetPosition(p);
    bof_ = eof_ = false;
  });
}

// last holds the last accepted position, so hitting a chain end or a range edge leaves the cursor
// on the final valid record with BOF or EOF set; steps is 64-bit so negating the lowest int32
// count cannot overflow.
void TIndexFile::SkipIndexKeys(std::int32_t count) {
  if (PhysicalOrder()) return PhysicalSkip(count);
  if (!hasCurrent_ || count == 0) return;
  Navigate([&] {
    const bool forward = count > 0;
    std::int64_t steps = forward ? count : -static_cast<std::int64_t>(count);
    TPos last{cur_.page, cur_.entry, cur_.seq, cur_.record};
    TPos walk = last;
    bool ranOff = false;
    std::array<std::uint8_t, MaxKeySize> key;
    while (steps > 0) {
      if (!StepPos(walk, forward)) {
        ranOff = true;
        break;
      }
      if (filterMode_) {
        // In filter mode an invisible record does not use up a step.
        if (!Visible(walk.record)) continue;
      } else if (range_.active) {
        int side;
        KeyAt(walk, key.data());
        if (!InRange(key.data(), side)) {
          ranOff = true;
          break;
        }
      }
      last = walk;
      --steps;
    }
    SetPosition(last);
    bof_ = ranOff && !forward;
    eof_ = ranOff && forward;
  });
}

// n counts from the range start: with beginSeq 41, n 3 targets sequence number 43.
void TIndexFile::GotoSequenceNumber(std::int32_t n) {
  if (PhysicalOrder()) return GotoRecordNumber(n);
  // Out-of-range numbers set only the BOF or EOF flag and keep the current position.
  if (n < 1) {
    bof_ = true;
    return;
  }
  std::int64_t target = static_cast<std::int64_t>(n) + range_.beginSeq - 1;
  if (target > range_.endSeq) {
    eof_ = true;
    return;
  }
  if (GetHeaderRecordCount() <= 0) return ResetPosition();
  Navigate([&] {
    TPos p;
    if (!LocateSequence(static_cast<std::int32_t>(target), p)) return ResetPosition();
    bool atEnd = false;
    // An invisible target moves to the next visible record, or failing that to the previous one
    // with EOF set.
    if (filterMode_ && !Visible(p.record)) {
      TPos q = p;
      if (SeekVisible(q, true)) {
        p = q;
      } else {
        q = p;
        if (!SeekVisible(q, false)) return ResetPosition();
        p = q;
        atEnd = true;
      }
    }
    SetPosition(p);
    bof_ = false;
    eof_ = atEnd;
  });
}

bool TIndexFile::Find(const std::uint8_t* key, bool nearest, bool keepBounds) {
  if (PhysicalOrder()) return false;
  const bool wasBof = bof_, wasEof = eof_;
  bool result = false;
  bool searched = false;
  Navigate([&] {
    result = false;
    searched = GetRootPtr() != 0;
    // Outside the filter, a key below the range lands on its first record and one above it on its
    // last, both with a false result.
    if (range_.active && !filterMode_) {
      if (Compare(key, range_.begin.data(), info_.KeySize) < 0) return GotoFirstRecord();
      if (Compare(key, range_.end.data(), info_.KeySize) > 0) return GotoLastRecord();
    }
    TPos p;
    bool exact = false;
    bool located = LocateKey(key, info_.KeySize, true, p, &exact);
    // An exact key whose record is not visible counts as not found.
    if (located && exact && Visible(p.record)) {
      SetPosition(p);
      bof_ = eof_ = false;
      result = true;
      return;
    }
    if (!nearest) return;
    if (!located) {
      // Nothing at or after the key: EOF on the last key.
      TPos q;
      if (!LocateLast(q) || (filterMode_ && !SeekVisible(q, false))) return ResetPosition();
      SetPosition(q);
      bof_ = false;
      eof_ = true;
      return;
    }
    if (filterMode_) {
      TPos q = p;
      if (SeekVisible(q, true)) {
        SetPosition(q);
        bof_ = eof_ = false;
        return;
      }
      q = p;
      if (!SeekVisible(q, false)) return ResetPosition();
      SetPosition(q);
      bof_ = false;
      eof_ = true;
      return;
    }
    if (range_.active) {
      std::array<std::uint8_t, MaxKeySize> k;
      int side;
      KeyAt(p, k.data());
      if (!InRange(k.data(), side)) {
        GotoLastRecord();
        eof_ = true;
        return;
      }
    }
    SetPosition(p);
    bof_ = eof_ = false;
  });
  // Restores the bounds flags from before the search: former BOF survives only if the found record
  // has no predecessor (the step back fails), former EOF only if it has no successor; an empty
  // tree (searched false) leaves the flags as the search set them.
  if (keepBounds && searched) {
    if (wasBof) {
      SkipIndexKeys(-1);
      if (!bof_) SkipIndexKeys(1);
    } else {
      bof_ = false;
    }
    if (wasEof) {
      SkipIndexKeys(1);
      if (!eof_) SkipIndexKeys(-1);
    } else {
      eof_ = false;
    }
  }
  return result;
}

// The key is compared over at most KeySize bytes, so a shorter length matches on a prefix; unlike
// Find, this makes no range or visibility test.
bool TIndexFile::ExactFind(const std::uint8_t* key, std::uint16_t length) {
  if (PhysicalOrder()) return false;
  int len = std::min<int>(length, info_.KeySize);
  bool result = false;
  Navigate([&] {
    result = false;
    TPos p;
    bool exact = false;
    if (LocateKey(key, len, true, p, &exact) && exact) {
      SetPosition(p);
      bof_ = eof_ = false;
      result = true;
    }
  });
  return result;
}

std::int32_t TIndexFile::GetRecordNumber() const { return hasCurrent_ ? cur_.record : 0; }

// In index order the number is relative to the range start; in physical order cur_.seq already is
// the rank among visible records.
std::int32_t TIndexFile::GetSequenceNumber() const {
  if (!hasCurrent_) return 0;
  if (PhysicalOrder()) return cur_.seq;
  return cur_.seq - range_.beginSeq + 1;
}

std::int32_t TIndexFile::GetRecordCount() const {
  if (filterMode_) return filterRecordCount_;
  if (PhysicalOrder()) return GetHeaderRecordCount();
  // An empty or inverted range (either sequence number 0) counts as no records.
  if (range_.beginSeq <= 0 || range_.endSeq <= 0) return 0;
  return std::max<std::int32_t>(0, range_.endSeq - range_.beginSeq + 1);
}

const std::uint8_t* TIndexFile::GetKeyEntryPtr() const {
  return hasCurrent_ && !PhysicalOrder() ? curKey_.data() : nullptr;
}

// ---- ranges ---------------------------------------------------------------------------

void TIndexFile::SetBeginRange(const std::uint8_t* key) {
  // The buffer is zeroed first so bytes past KeySize are always zero.
  if (PhysicalOrder() || range_.begin.size() == 0) return;
  std::memset(range_.begin.data(), 0, range_.begin.size());
  std::memcpy(range_.begin.data(), key, info_.KeySize);
}

void TIndexFile::SetEndRange(const std::uint8_t* key) {
  if (PhysicalOrder() || range_.end.size() == 0) return;
  std::memset(range_.end.data(), 0, range_.end.size());
  std::memcpy(range_.end.data(), key, info_.KeySize);
}

void TIndexFile::ActivateRange() {
  if (PhysicalOrder()) return;
  // Only the flag is set; the sequence bounds change on the next UpdateRange.
  range_.active = true;
}

void TIndexFile::CancelRange() {
  if (PhysicalOrder()) return;
  if (range_.begin.size()) std::memset(range_.begin.data(), 0, range_.begin.size());
  if (range_.end.size()) std::memset(range_.end.data(), 0, range_.end.size());
  // Without a range the bounds cover the whole index, 1..record count.
  range_.beginSeq = 1;
  range_.endSeq = GetHeaderRecordCount();
  range_.active = false;
}

void TIndexFile::UpdateRange() {
  // Not while the range or the filter bitmaps are being rebuilt (a change
  // detected by a page read may call back into the table).
  if (range_.updating || updatingFilters_) return;
  // The guard clears the flag on every exit, the early returns and a throw from Navigate alike.
  struct TGuard {
    bool& flag;
    ~TGuard() { flag = false; }
  } guard{range_.updating};
  range_.updating = true;
  if (!range_.active || PhysicalOrder()) {
    range_.beginSeq = 1;
    range_.endSeq = GetHeaderRecordCount();
    return;
  }
  // Begin above end makes the range empty: both bounds 0, so GetRecordCount gives 0.
  if (Compare(range_.begin.data(), range_.end.data(), info_.KeySize) > 0) {
    range_.beginSeq = range_.endSeq = 0;
    return;
  }
  Navigate([&] {
    TPos p;
    // begin is the sequence number of the first key at or above the begin key, end that of the
    // last key at or below the end key; 0 where no such key exists.
    std::int32_t begin = LocateKey(range_.begin.data(), info_.KeySize, true, p) ? p.seq : 0;
    std::int32_t end = LocateKey(range_.end.data(), info_.KeySize, false, p) ? p.seq : 0;
    range_.beginSeq = begin;
    range_.endSeq = end;
  });
}

// ---- read-ahead -----------------------------------------------------------------------

std::int32_t TIndexFile::GetNumReadAheadRecords(std::int32_t count, bool forward) {
  if (PhysicalOrder()) return CountSequentialRawRecords(count, forward);
  if (!hasCurrent_ || !cur_.page) return 1;
  TPage* page = GetPage(cur_.page);
  if (!page) return 1;
  TPin pin(page);
  if (cur_.entry < 1 || cur_.entry > page->NumberOfKeyEntries()) return 1;
  // KeyCounter marks the current entry as the starting point of the page's count.
  page->KeyCounter = static_cast<std::uint16_t>(cur_.entry);
  // In filter mode the walk skips every record outside the filter bitmap
  // (a filter, a range, deleted slots): reading those ahead would only fill
  // the record cache with records nobody visits.
  return page->CountSequentialRecords(count, forward, filterMode_ ? &filterBitmap_ : nullptr);
}

// Counts the run of consecutive record numbers set in the bitmap starting at the current record,
// which counts itself, so the result is at least 1.
std::int32_t TIndexFile::CountSequentialRawRecords(std::int32_t count, bool forward) const {
  if (!hasCurrent_ || filterBitmap_.Empty()) return 1;
  std::int32_t highest = PhysicalHighest();
  std::int32_t n = 1;
  std::int32_t r = cur_.record;
  while (n < count) {
    r += forward ? 1 : -1;
    if (r < 1 || r > highest || !filterBitmap_.IsOn(r)) break;
    ++n;
  }
  return n;
}

// ---- physical order -----------------------------------------------------------------------

std::int32_t TIndexFile::PhysicalHighest() const { return owner_ ? owner_->PhysicalRecordsUsed() : 0; }

void TIndexFile::PhysicalFirst() {
  std::int32_t n = 0;
  // Starting from 0, Next finds the lowest visible record, the same call PhysicalSkip uses to step
  // from the current record.
  if (filterBitmap_.Empty() || !filterBitmap_.Next(PhysicalHighest(), n)) return ResetPosition();
  cur_.record = n;
  cur_.seq = 1;
  cur_.page = 0;
  hasCurrent_ = true;
  bof_ = eof_ = false;
}

// The last record's sequence number is its rank among the set bits (the
// number of visible records), as every other physical-order operation
// counts, rather than the header's record count.
void TIndexFile::PhysicalLast() {
  std::int32_t highest = PhysicalHighest();
  // Starting one past the highest record makes Previous find the highest visible one.
  std::int32_t n = highest + 1;
  if (filterBitmap_.Empty() || !filterBitmap_.Previous(highest, n)) return ResetPosition();
  cur_.record = n;
  cur_.seq = filterBitmap_.CountUpTo(n, highest);
  cur_.page = 0;
  hasCurrent_ = true;
  bof_ = eof_ = false;
}

void TIndexFile::PhysicalSkip(std::int32_t count) {
  if (!hasCurrent_ || count == 0 || filterBitmap_.Empty()) return;
  std::int32_t highest = PhysicalHighest();
  bool forward = count > 0;
  std::int64_t steps = forward ? count : -static_cast<std::int64_t>(count);
  bool ranOff = false;
  while (steps > 0) {
    std::int32_t n = cur_.record;
    // Each step moves to the next or previous set bit, so hidden records are skipped and seq stays
    // the rank among visible records.
    bool ok = forward ? filterBitmap_.Next(highest, n) : filterBitmap_.Previous(highest, n);
    if (!ok) {
      ranOff = true;
      break;
    }
    cur_.record = n;
    cur_.seq += forward ? 1 : -1;
    --steps;
  }
  bof_ = ranOff && !forward;
  eof_ = ranOff && forward;
}

// A hidden or out-of-bounds number moves to the nearest visible record after it, else before it:
// with 100 records used and n 150, Next from 150 fails and Previous from 101 finds the last
// visible record.
void TIndexFile::GotoRecordNumber(std::int32_t n) {
  if (!PhysicalOrder()) return;
  bof_ = eof_ = false;
  std::int32_t highest = PhysicalHighest();
  if (filterBitmap_.Empty()) return ResetPosition();
  std::int32_t r = n;
  if (!(r >= 1 && r <= highest && filterBitmap_.IsOn(r))) {
    std::int32_t next = std::max(r, 0);
    std::int32_t prev = std::min(r, highest + 1);
    if (filterBitmap_.Next(highest, next))
      r = next;
    else if (filterBitmap_.Previous(highest, prev))
      r = prev;
    else
      return ResetPosition();
  }
  cur_.record = r;
  cur_.seq = filterBitmap_.CountUpTo(r, highest);
  cur_.page = 0;
  hasCurrent_ = true;
}

}  // namespace Dbindx
