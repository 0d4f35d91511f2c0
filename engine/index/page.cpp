/*
 * Holds one index page in memory with every entry expanded to a fixed stride of KeySize + 12
 * bytes, so entries are addressed by number; Read expands a disk image through UnCompressPageData
 * and Encode packs it back through CompressPageData. Insert, update, delete and move shift
 * expanded entries and, on compressed leaves, keep compressedSize_ current by subtracting the old
 * disk size of each entry whose D or T may change and adding the recomputed one. Because an
 * entry's D depends on its predecessor, the entry after any changed position is always recomputed
 * too. Non-leaf pages cache their summed subtree counts in lowerTotal_, reset to -1 whenever
 * entries come or go.
 */
#include "engine/index/page.h"

#include <algorithm>

#include "engine/base/bitmap.h"
#include "engine/base/check.h"
#include "engine/base/endian.h"
#include "engine/base/errors.h"

namespace Dbindx {

using namespace Dbbase;

namespace {
// In-memory entry tail after the key.
constexpr int kValue = 0;
// The tail is value at 0..3, lower count at 4..7, D at 8..9 and T at 10..11: the 12 bytes that
// stride_ adds to KeySize.
constexpr int kLower = 4;
constexpr int kDup = 8;
constexpr int kTrail = 10;
// The entry area grows and shrinks in steps of one page's entry area.
constexpr std::size_t kGrowStep = PageDataSize;

// Trailing zero bytes of p[0..length), at most 255.
inline int TrailingZeros(const std::uint8_t* p, int length) {
  if (length <= 0) return 0;
  // The count looks back from the last byte over at most min(length, 255) bytes, so it never reads
  // before p and fits the one-byte T of icFull.
  return GetTrailingCount(p + length - 1, static_cast<std::uint8_t>(std::min(length, 255)));
}
}  // namespace

// Only the pointer is kept, so the name string must stay valid as long as the page can raise an
// error.
TPage::TPage(const TPageKeyInfo& info, const std::string* fileName) : fileName_(fileName) {
  Initialize(info);
}

// A page without a file name raises the error with an empty name.
void TPage::Corrupt() const { RaiseError(VE_INDEXCORRUPT, fileName_ ? *fileName_ : std::string()); }

void TPage::Initialize(const TPageKeyInfo& info) {
  info_ = info;
  // For KeySize 10 each expanded entry takes 22 bytes.
  stride_ = info.KeySize + 12;
  // Cursors start at 1 because entries are numbered from 1.
  KeyCounter = 1;
  WorkKeyCounter = 1;
  searchedPastEnd = false;
  // -1 makes the next total request sum the counts afresh.
  lowerTotal_ = -1;
  parentPageOffset = 0;
  pageType_ = 0;
  compressedSize_ = 0;
  count_ = 0;
  left_ = 0;
  right_ = 0;
  freePage = false;
  modified = false;
  // A recycled page keeps its entry area unless an unusually large page
  // (long keys compressed to a few bytes each) left it huge.
  if (data_.size() > kGrowStep * 64) data_.Resize(0);
}

void TPage::EnsureCapacity(int entries) {
  std::size_t need = static_cast<std::size_t>(entries) * stride_;
  if (need <= data_.size()) return;
  // Rounds up to whole entry areas: stride 22 and 200 entries need 4400 bytes, giving (4400 +
  // 4082) / 4083 = 2 steps, 8166 bytes.
  std::size_t size = (need + kGrowStep - 1) / kGrowStep * kGrowStep;
  data_.Resize(size);
}

std::int32_t TPage::Value(int i) const { return GetI32(EntryPtr(i) + info_.KeySize + kValue); }
std::int32_t TPage::LowerCount(int i) const {
  // Each leaf entry is one key, so a leaf reports 1 whatever its count field holds.
  if (IsLeaf()) return 1;
  const std::int32_t n = GetI32(EntryPtr(i) + info_.KeySize + kLower);
  if (n < 0 || n > MaxIndexEntryCount) Corrupt();
  return n;
}
void TPage::SetValue(int i, std::int32_t v) {
  std::uint8_t* p = EntryPtr(i) + info_.KeySize + kValue;
  // Only a real change marks the page, so rewriting the same value causes no write-back.
  if (GetI32(p) != v) { PutI32(p, v); MarkModified(); }
}
void TPage::SetLowerCount(int i, std::int32_t v) {
  if (IsLeaf()) return;
  std::uint8_t* p = EntryPtr(i) + info_.KeySize + kLower;
  const std::int32_t old = GetI32(p);
  if (old == v) return;
  PutI32(p, v);
  MarkModified();
  // The sum follows a sound change of a counted entry; anything else is
  // summed (and checked) afresh.
  if (lowerTotal_ >= 0 && i >= 1 && i <= count_ && v >= 0 && v <= MaxIndexEntryCount)
    lowerTotal_ += v - old;
  else
    lowerTotal_ = -1;
}
std::uint16_t TPage::DuplicateCount(int i) const { return GetU16(EntryPtr(i) + info_.KeySize + kDup); }
std::uint16_t TPage::TrailingCount(int i) const { return GetU16(EntryPtr(i) + info_.KeySize + kTrail); }

// The keys below entries first..last of a non-leaf page.  Every count is
// checked as LowerCount checks it; the loop reads the entries in place.
std::int32_t TPage::SumLowerCounts(int first, int last) const {
  // A 64-bit sum cannot overflow even when every one of several hundred counts is at the 100000000
  // limit; the total is checked once after the loop.
  std::int64_t sum = 0;
  bool bad = false;
  // Starts at the lower-count field of entry first and steps one stride per entry, reading the
  // counts without calling LowerCount.
  const std::uint8_t* p = data_.data() + static_cast<std::size_t>(first - 1) * stride_ + info_.KeySize + kLower;
  for (int k = first; k <= last; ++k, p += stride_) {
    const std::int32_t n = GetI32(p);
    bad |= n < 0 || n > MaxIndexEntryCount;
    sum += n;
  }
  if (bad || sum > MaxIndexEntryCount) Corrupt();
  return static_cast<std::int32_t>(sum);
}

// A non-leaf page keeps the sum of its counts once summed (lowerTotal_),
// and SetLowerCount keeps it up to date: an append changes one count of
// each page on its path, then asks for the keys before the last entry.
std::int32_t TPage::GetTotalLowerKeyEntryCount() const {
  if (IsLeaf()) return count_;
  // The cached total is only summed when unknown, so repeated calls on an unchanged page cost
  // nothing.
  if (lowerTotal_ < 0) lowerTotal_ = SumLowerCounts(1, count_);
  // Checks that the incrementally kept total matches a fresh sum.
  VELLUM_ASSERT(lowerTotal_ == SumLowerCounts(1, count_));
  if (lowerTotal_ > MaxIndexEntryCount) Corrupt();
  return lowerTotal_;
}

std::int32_t TPage::GetPageKeyCount(int i) const {
  // On a leaf each entry before i is one key.
  if (IsLeaf()) return i - 1;
  // Past the middle, the total less the entries from i on is the shorter sum.
  if (i > count_ / 2 && i <= count_) return GetTotalLowerKeyEntryCount() - SumLowerCounts(i, count_);
  // For i = 1 the range is empty and the sum is 0.
  return SumLowerCounts(1, i - 1);
}

// ---- compression ------------------------------------------------------------

int TPage::EntryDiskSize(int i) const {
  const int ks = info_.KeySize;
  switch (info_.KeyCompression) {
    // The 6 is the two D/T header bytes plus the 4-byte record number; with KeySize 20, D 5 and T
    // 3 an icFull entry takes 18 bytes.
    case icDuplicateByte: return ks - DuplicateCount(i) + 6;
    case icTrailingByte: return ks - TrailingCount(i) + 6;
    case icFull: return ks - DuplicateCount(i) - TrailingCount(i) + 6;
    // Uncompressed leaf entries carry the key and the record number only.
    default: return ks + 4;
  }
}

int TPage::ComputeEntry(int i) {
  const int ks = info_.KeySize;
  std::uint8_t* e = EntryPtr(i);
  int d = 0, t = 0;
  switch (info_.KeyCompression) {
    case icDuplicateByte:
      // D compares against the previous expanded entry; the first entry always has D 0.
      if (i > 1) d = GetDuplicateCount(EntryPtr(i - 1), e, static_cast<std::uint16_t>(ks));
      break;
    case icTrailingByte:
      // With a suffix, trailing zeros are counted before the record ID, so the ID bytes are always
      // stored.
      t = TrailingZeros(e, info_.HasSuffix() ? ks - 4 : ks);
      break;
    case icFull: {
      // Capped at 255 because icFull stores D in one byte.
      if (i > 1) d = std::min<int>(GetDuplicateCount(EntryPtr(i - 1), e, static_cast<std::uint16_t>(ks)), 255);
      // With KeySize 14 and a suffix, D 3 gives E 10 and T is counted over bytes 3..9; D 10 leaves
      // only 4 bytes, so E is 14 and T counts over bytes 10..13 including the suffix.
      int end = (info_.HasSuffix() && ks - d >= 5) ? ks - 4 : ks;
      t = TrailingZeros(e + d, end - d);
      break;
    }
    default:
      break;
  }
  // D and T go into the in-memory tail, where EntryDiskSize and CompressPageData read them.
  PutU16(e + ks + kDup, static_cast<std::uint16_t>(d));
  PutU16(e + ks + kTrail, static_cast<std::uint16_t>(t));
  return EntryDiskSize(i);
}

void TPage::CalculateCompressedSize() {
  compressedSize_ = 0;
  // Every page but a compressed leaf keeps 0, as the on-disk header requires.
  if (!IsCompressedLeaf()) return;
  for (int i = 1; i <= count_; ++i) compressedSize_ += ComputeEntry(i);
}

// Writes entries back to back; bytes past the last entry keep whatever the area held, which Encode
// has zeroed.
void TPage::CompressPageData(std::uint8_t* area) const {
  const int ks = info_.KeySize;
  std::uint8_t* out = area;
  for (int i = 1; i <= count_; ++i) {
    const std::uint8_t* e = EntryPtr(i);
    const std::uint8_t* tail = e + ks;
    // Non-leaf entries are never compressed: key, child offset and subtree count.
    if (!IsLeaf()) {
      std::memcpy(out, e, ks);
      PutI32(out + ks, GetI32(tail + kValue));
      PutI32(out + ks + 4, GetI32(tail + kLower));
      out += ks + 8;
      continue;
    }
    int d = DuplicateCount(i), t = TrailingCount(i);
    switch (info_.KeyCompression) {
      case icNone:
        std::memcpy(out, e, ks);
        out += ks;
        break;
      case icDuplicateByte:
        PutU16(out, static_cast<std::uint16_t>(d));
        std::memcpy(out + 2, e + d, ks - d);
        out += 2 + ks - d;
        break;
      case icTrailingByte: {
        int part = info_.HasSuffix() ? ks - 4 : ks;
        PutU16(out, static_cast<std::uint16_t>(t));
        std::memcpy(out + 2, e, part - t);
        out += 2 + part - t;
        if (part != ks) { std::memcpy(out, e + part, 4); out += 4; }
        break;
      }
      case icFull: {
        bool suffix = info_.HasSuffix() && ks - d >= 5;
        int end = suffix ? ks - 4 : ks;
        out[0] = static_cast<std::uint8_t>(d);
        out[1] = static_cast<std::uint8_t>(t);
        // Only bytes D..E-T are stored; the shared prefix comes from the previous entry when
        // reading and the trailing zeros are restored by memset.
        std::memcpy(out + 2, e + d, end - d - t);
        out += 2 + end - d - t;
        if (suffix) { std::memcpy(out, e + end, 4); out += 4; }
        break;
      }
    }
    PutI32(out, GetI32(tail + kValue));
    out += 4;
  }
}

// Expands the entries of an image.  Returns the bytes they occupied, which is
// the page's CompressedSize for a compressed leaf (the stored D and T are
// kept, so the incremental size bookkeeping matches the image).
int TPage::UnCompressPageData(const std::uint8_t* area) {
  const int ks = info_.KeySize;
  const std::uint8_t* in = area;
  const std::uint8_t* const end = area + PageDataSize;
  // Every read first checks that n bytes remain in the 4083-byte area and raises VE_INDEXCORRUPT
  // otherwise.
  auto need = [&](int n) {
    if (n < 0 || n > end - in) Corrupt();
  };
  auto tailOf = [&](std::uint8_t* e, std::int32_t value, std::int32_t lower, int d, int t) {
    std::uint8_t* tail = e + ks;
    PutI32(tail + kValue, value);
    PutI32(tail + kLower, lower);
    PutU16(tail + kDup, static_cast<std::uint16_t>(d));
    PutU16(tail + kTrail, static_cast<std::uint16_t>(t));
  };
  // Fixed-size entries need one bounds check for the whole page.
  if (!IsLeaf() || info_.KeyCompression == icNone) {
    const int size = IsLeaf() ? ks + 4 : ks + 8;
    need(count_ * size);
    for (int i = 1; i <= count_; ++i, in += size) {
      std::uint8_t* e = EntryPtr(i);
      std::memcpy(e, in, ks);
      tailOf(e, GetI32(in + ks), IsLeaf() ? 0 : GetI32(in + ks + 4), 0, 0);
    }
    return static_cast<int>(in - area);
  }
  const bool suffixed = info_.HasSuffix();
  for (int i = 1; i <= count_; ++i) {
    std::uint8_t* e = EntryPtr(i);
    int d = 0, t = 0, stop = ks;
    bool suffix = false;
    need(2);
    switch (info_.KeyCompression) {
      case icDuplicateByte:
        // The first entry's stored D is ignored: nothing precedes it.
        d = i == 1 ? 0 : GetU16(in);
        break;
      case icTrailingByte:
        t = GetU16(in);
        if (suffixed) {
          stop = ks - 4;
          suffix = true;
        }
        break;
      default:  // icFull
        d = i == 1 ? 0 : in[0];
        t = in[1];
        if (d <= ks && suffixed && ks - d >= 5) {
          stop = ks - 4;
          suffix = true;
        }
        break;
    }
    in += 2;
    // Rejects a D past the key or a T that would make the stored length negative.
    if (d > ks || t > stop - d) Corrupt();
    const int stored = stop - d - t;
    need(stored + (suffix ? 4 : 0) + 4);
    // Leading bytes from the previous entry, the stored bytes, the zero
    // bytes that were left out, then the suffix.
    if (d) std::memcpy(e, e - stride_, static_cast<std::size_t>(d));
    std::memcpy(e + d, in, static_cast<std::size_t>(stored));
    in += stored;
    if (t) std::memset(e + d + stored, 0, static_cast<std::size_t>(t));
    if (suffix) {
      std::memcpy(e + stop, in, 4);
      in += 4;
    }
    // Leaf entries have no subtree count; the stored D and T are kept so size bookkeeping matches
    // the image.
    tailOf(e, GetI32(in), 0, d, t);
    in += 4;
  }
  // Bytes consumed from the area, which Read takes as the compressed size.
  return static_cast<int>(in - area);
}

// ---- image --------------------------------------------------------------------

void TPage::Read(const std::uint8_t* image, bool headerOnly) {
  // Header fields sit at offsets 0, 1, 3, 7 and 11.
  pageType_ = image[0];
  count_ = GetU16(image + 1);
  lowerTotal_ = -1;
  left_ = GetI32(image + 3);
  right_ = GetI32(image + 7);
  compressedSize_ = GetU16(image + 11);
  KeyCounter = 1;
  WorkKeyCounter = 1;
  parentPageOffset = 0;
  freePage = false;
  modified = false;
  // A header-only read keeps type and links but no entries.
  if (headerOnly) {
    count_ = 0;
    compressedSize_ = 0;
    return;
  }
  // Types above 3 are not defined.
  if (pageType_ > ptRootLeaf) Corrupt();
  // A page can never hold more entries than 4083 bytes of 6-byte minimum.
  if (count_ > PageDataSize / 6) Corrupt();
  // One entry of room past the last, so a following insert need not grow the area.
  EnsureCapacity(count_ + 1);
  int used = UnCompressPageData(image + PageHeaderSize);
  // A non-compressed page drops the CompressedSize read from its header and keeps 0.
  compressedSize_ = IsCompressedLeaf() ? used : 0;
}

void TPage::Write(std::uint8_t* image) {
  Encode(image);
  modified = false;
}

void TPage::Encode(std::uint8_t* image) const {
  // Zeroing first leaves the area after the last entry zero, as the format requires.
  std::memset(image, 0, PageSize);
  image[0] = pageType_;
  // A free page stores count 0 and size 0 and no entries; only its type and links go to disk.
  PutU16(image + 1, freePage ? 0 : count_);
  PutI32(image + 3, left_);
  PutI32(image + 7, right_);
  PutU16(image + 11, freePage ? 0 : CompressedSize());
  if (!freePage) CompressPageData(image + PageHeaderSize);
}

// ---- entry operations --------------------------------------------------------

void TPage::InsertKeyEntry(const std::uint8_t* key) {
  EnsureCapacity(count_ + 1);
  // KeyCounter 0 inserts in front at entry 1.
  int pos = KeyCounter + 1;  // new entry's number
  bool comp = IsCompressedLeaf();
  // The entry now at pos becomes pos + 1 with a new predecessor, so its old size is removed here
  // and recomputed below.
  if (comp && pos <= count_) compressedSize_ -= EntryDiskSize(pos);
  std::uint8_t* e = EntryPtr(pos);
  if (pos <= count_) std::memmove(e + stride_, e, static_cast<std::size_t>(count_ - pos + 1) * stride_);
  // Zeroing the whole stride makes the new entry's value and count 0.
  std::memset(e, 0, stride_);
  std::memcpy(e, key, info_.KeySize);
  ++count_;
  lowerTotal_ = -1;
  KeyCounter = static_cast<std::uint16_t>(pos);
  if (comp) {
    compressedSize_ += ComputeEntry(pos);
    // With 3 entries and KeyCounter 0, old entries 1..3 move to 2..4 and entry 2 is recomputed
    // against the new entry 1.
    if (pos < count_) compressedSize_ += ComputeEntry(pos + 1);
  }
  MarkModified();
}

void TPage::UpdateKeyEntry(const std::uint8_t* key) {
  int pos = KeyCounter;
  bool comp = IsCompressedLeaf();
  if (comp) {
    compressedSize_ -= EntryDiskSize(pos);
    // The next entry's D depends on the current key, so both sizes are replaced.
    if (pos < count_) compressedSize_ -= EntryDiskSize(pos + 1);
  }
  std::memcpy(EntryPtr(pos), key, info_.KeySize);
  if (comp) {
    compressedSize_ += ComputeEntry(pos);
    if (pos < count_) compressedSize_ += ComputeEntry(pos + 1);
  }
  MarkModified();
}

void TPage::DeleteKeyEntry() {
  int pos = KeyCounter;
  // Raises VE_INDEXCORRUPT when the cursor is on no entry, for example on an empty page.
  if (pos < 1 || pos > count_) Corrupt();
  bool comp = IsCompressedLeaf();
  if (comp) {
    compressedSize_ -= EntryDiskSize(pos);
    if (pos < count_) compressedSize_ -= EntryDiskSize(pos + 1);
  }
  std::uint8_t* e = EntryPtr(pos);
  if (pos < count_) std::memmove(e, e + stride_, static_cast<std::size_t>(count_ - pos) * stride_);
  --count_;
  lowerTotal_ = -1;
  // Clears the vacated last slot so memory past the entries stays zero.
  std::memset(EntryPtr(count_ + 1), 0, stride_);
  // The entry that moved into pos has a new predecessor.
  if (comp && pos <= count_) compressedSize_ += ComputeEntry(pos);
  // Deleting the only entry leaves KeyCounter at 0.
  if (KeyCounter > count_) KeyCounter = count_;
  MarkModified();
}

void TPage::MoveEntriesFrom(TPage& src, int from, int n, int after) {
  if (n <= 0) return;
  EnsureCapacity(count_ + n + 1);
  bool comp = IsCompressedLeaf();
  // The entry after the insertion point gains a new predecessor.
  if (comp && after < count_) compressedSize_ -= EntryDiskSize(after + 1);
  std::uint8_t* dst = EntryPtr(after + 1);
  if (after < count_) std::memmove(dst + n * stride_, dst, static_cast<std::size_t>(count_ - after) * stride_);
  // Expanded entries are copied whole, stale D and T included; the loop below recomputes them.
  std::memcpy(dst, src.EntryPtr(from), static_cast<std::size_t>(n) * stride_);
  count_ = static_cast<std::uint16_t>(count_ + n);
  lowerTotal_ = -1;
  if (comp) {
    for (int i = after + 1; i <= after + n; ++i) compressedSize_ += ComputeEntry(i);
    if (after + n < count_) compressedSize_ += ComputeEntry(after + n + 1);
  }
  MarkModified();
  // Remove them from src.
  bool scomp = src.IsCompressedLeaf();
  if (scomp) {
    for (int i = from; i < from + n; ++i) src.compressedSize_ -= src.EntryDiskSize(i);
    // The entry after the moved block in src changes predecessor as well.
    if (from + n <= src.count_) src.compressedSize_ -= src.EntryDiskSize(from + n);
  }
  std::uint8_t* s = src.EntryPtr(from);
  // With src count 10, from 4 and n 3, rest is 4: entries 7..10 move down to 4..7.
  int rest = src.count_ - (from + n - 1);
  if (rest > 0) std::memmove(s, s + n * src.stride_, static_cast<std::size_t>(rest) * src.stride_);
  src.count_ = static_cast<std::uint16_t>(src.count_ - n);
  src.lowerTotal_ = -1;
  std::memset(src.EntryPtr(src.count_ + 1), 0, static_cast<std::size_t>(n) * src.stride_);
  // The entry now at from has a new predecessor in src.
  if (scomp && from <= src.count_) src.compressedSize_ += src.ComputeEntry(from);
  if (src.KeyCounter > src.count_) src.KeyCounter = src.count_;
  src.MarkModified();
}

std::int32_t TPage::CountSequentialRecords(std::int32_t count, bool forward,
                                             const Dbbase::TRecordBitmap* visible) const {
  // An empty page or a cursor outside the entries still reports 1.
  if (count_ == 0 || KeyCounter < 1 || KeyCounter > count_) return 1;
  std::int32_t n = 1;
  int i = KeyCounter;
  // The starting record itself is not checked against visible.
  std::int32_t rec = Value(i);
  while (n < count) {
    int j = forward ? i + 1 : i - 1;
    if (j < 1 || j > count_) break;
    std::int32_t r = Value(j);
    // Records 5, 6, 7, 9 from entry 1 forward with count 10 give 3: the run stops at the gap
    // before 9.
    if (r != (forward ? rec + 1 : rec - 1)) break;
    if (visible && !visible->IsOn(r)) break;
    rec = r;
    i = j;
    ++n;
  }
  return n;
}

}  // namespace Dbindx
