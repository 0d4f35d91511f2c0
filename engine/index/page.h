// TPage: one 4096-byte page of an index B+-tree, held in memory.
//
// Page image on disk (little-endian):
//
//   offset width  field
//        0     1  PageType            0 root with children, 1 inner page,
//                                     2 leaf (not root), 3 root leaf
//        1     2  NumberOfKeyEntries  u16; 0 for a free page
//        3     4  LeftPageOffset      i32, previous page of the same level
//        7     4  RightPageOffset     i32, next page of the level; for a free
//                                     page the next page of the free list
//       11     2  CompressedSize      u16, bytes of entries in a compressed
//                                     leaf; 0 in every other page
//       13  4083  entries             zero after the last entry
//
// Entries on disk (KS = KeySize; "suffix" is the 4-byte record ID that ends
// every key of a non-unique secondary index):
//   non-leaf          key[KS] child:i32 LowerKeyEntryCount:i32        KS + 8
//   leaf icNone       key[KS] record:i32                              KS + 4
//   icDuplicateByte   D:u16 key[D..KS) record:i32                     KS - D + 6
//   icTrailingByte    T:u16 key[0..P-T) [suffix] record:i32           KS - T + 6
//   icFull            D:u8 T:u8 key[D..E-T) [suffix] record:i32       KS - D - T + 6
// D = leading bytes shared with the previous entry (0 for the first entry,
// at most 255 with icFull), T = trailing zero bytes left out (at most 255).
// P = KS, or KS - 4 with a suffix.  With icFull E = KS - 4 when the index
// has a suffix and KS - D >= 5 (the suffix is then stored after the shortened
// part), else E = KS and T counts over key[D..KS).
//
// In memory every entry is uncompressed, KS + 12 bytes:
//   key[KS] value:u32 LowerKeyEntryCount:u32 D:u16 T:u16
// where value is the record number on a leaf and the child offset above it.
//
// Contract: entries are numbered from 1.  KeyCounter is the current cursor,
// WorkKeyCounter the second cursor that searches use.  Setters that change
// a stored field set Modified.  For compressed leaves CompressedSize is kept
// up to date by every entry operation.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "engine/base/alloc.h"
#include "engine/base/bitmap.h"
#include "engine/base/writecache.h"
#include "engine/index/keydef.h"

namespace Dbindx {

inline constexpr int PageSize = 4096;
inline constexpr int PageHeaderSize = 13;
inline constexpr int PageDataSize = PageSize - PageHeaderSize;  // 4083
inline constexpr int MaxPageUseCount = Dbbase::MaxEntryPins;
// An index holds at most one entry per record of its table, so no subtree
// count read from a page may pass this; a larger or negative one is damage
// (and summing such counts would overflow).
inline constexpr std::int32_t MaxIndexEntryCount = 100000000;

enum : std::uint8_t {
  ptRoot = 0,      // root page with children
  ptInner = 1,     // non-leaf, not root
  ptLeaf = 2,      // leaf, not root
  ptRootLeaf = 3,  // root page that is also a leaf
};

// The key properties a page takes from its index when created or cleared.
struct TPageKeyInfo {
  std::uint16_t KeySize = 0;
  std::uint8_t KeyIndex = 0;
  bool KeyDescending = false;
  bool KeyUnique = false;
  TIndexCompression KeyCompression = icNone;
  // Keys end with the 4-byte record-ID suffix (non-unique secondary index).
  bool HasSuffix() const { return KeyIndex >= 1 && KeyIndex <= MaxSecondaryKeys && !KeyUnique; }
};

class TPage : public Dbbase::TEngineObject, public Dbbase::TCacheEntry<TPage> {
 public:
  // fileName (the index file's name, for errors) may be null.
  explicit TPage(const TPageKeyInfo& info, const std::string* fileName = nullptr);
  TPage(const TPage&) = delete;
  TPage& operator=(const TPage&) = delete;

  // Clears the page and takes the key properties anew.
  void Initialize(const TPageKeyInfo& info);
  // Fill from / encode to a plain 4096-byte image (the index file enciphers).
  // Read raises VE_INDEXCORRUPT when the entries do not fit their page.
  void Read(const std::uint8_t* image, bool headerOnly);
  // Write clears Modified; Encode leaves it (the cache clears it once the
  // image is on disk).
  void Write(std::uint8_t* image);
  void Encode(std::uint8_t* image) const;

  // ---- header fields -----------------------------------------------------
  std::uint8_t PageType() const { return pageType_; }
  void SetPageType(std::uint8_t t) {
    if (t == pageType_) return;
    pageType_ = t;
    lowerTotal_ = -1;
    MarkModified();
  }
  bool IsLeaf() const { return pageType_ >= ptLeaf; }
  bool IsRoot() const { return pageType_ == ptRoot || pageType_ == ptRootLeaf; }
  bool IsCompressedLeaf() const { return IsLeaf() && info_.KeyCompression != icNone; }
  std::uint16_t NumberOfKeyEntries() const { return count_; }
  std::int32_t LeftPageOffset() const { return left_; }
  void SetLeftPageOffset(std::int32_t v) { if (v != left_) { left_ = v; MarkModified(); } }
  std::int32_t RightPageOffset() const { return right_; }
  void SetRightPageOffset(std::int32_t v) { if (v != right_) { right_ = v; MarkModified(); } }
  std::uint16_t CompressedSize() const { return static_cast<std::uint16_t>(compressedSize_ > 0xFFFF ? 0xFFFF : compressedSize_); }
  // The compressed size without the 16-bit cut (a page being split may
  // exceed 65535 bytes in memory with very large keys).
  std::int32_t CompressedBytes() const { return compressedSize_; }
  const TPageKeyInfo& KeyInfo() const { return info_; }
  std::uint16_t KeySize() const { return info_.KeySize; }

  // Entry limit used to decide splits and merges: 4083 div (KS + 6) for a
  // leaf, 4083 div (KS + 10) for a non-leaf page.  Compressed leaves have no
  // entry limit; they are full when CompressedSize exceeds 4083.
  int GetMaximumKeyEntries() const {
    return PageDataSize / (info_.KeySize + (IsLeaf() ? 6 : 10));
  }
  bool Overflows() const {
    return IsCompressedLeaf() ? compressedSize_ > PageDataSize : count_ > GetMaximumKeyEntries();
  }

  // ---- cursors -----------------------------------------------------------
  std::uint16_t KeyCounter = 1;
  std::uint16_t WorkKeyCounter = 1;
  // The last search of the page found every key below the one sought.
  // Keys added in order (appends) reach the same pages past their end again
  // and again; the search tries the last key first on such a page.  Only a
  // hint: it never changes what a search finds.
  mutable bool searchedPastEnd = false;
  void SynchKeyCounter() { KeyCounter = WorkKeyCounter; }
  void SynchWorkKeyCounter() { WorkKeyCounter = KeyCounter; }

  // ---- entries (1-based, no bounds checks) ---------------------------------
  std::uint8_t* EntryPtr(int i) { return data_.data() + (i - 1) * stride_; }
  const std::uint8_t* EntryPtr(int i) const { return data_.data() + (i - 1) * stride_; }
  const std::uint8_t* Key(int i) const { return EntryPtr(i); }
  std::int32_t Value(int i) const;
  std::int32_t LowerCount(int i) const;  // 1 on a leaf; VE_INDEXCORRUPT outside 0..MaxIndexEntryCount
  void SetValue(int i, std::int32_t v);
  void SetLowerCount(int i, std::int32_t v);  // ignored on a leaf
  std::uint16_t DuplicateCount(int i) const;
  std::uint16_t TrailingCount(int i) const;

  // Cursor moves without bounds checks (work: the work cursor).
  void FirstKeyEntry(bool work) { (work ? WorkKeyCounter : KeyCounter) = 1; }
  void LastKeyEntry(bool work) { (work ? WorkKeyCounter : KeyCounter) = count_; }
  void NextKeyEntry(bool work) { ++(work ? WorkKeyCounter : KeyCounter); }
  void PriorKeyEntry(bool work) { --(work ? WorkKeyCounter : KeyCounter); }
  void SetRecordNumber(std::int32_t v) { SetValue(KeyCounter, v); }
  void SetLowerKeyEntryCount(std::int32_t v) { SetLowerCount(KeyCounter, v); }

  const std::uint8_t* GetKeyEntryPtr(bool work) const { return Key(work ? WorkKeyCounter : KeyCounter); }
  std::int32_t GetRecordNumber(bool work) const {
    return count_ ? Value(work ? WorkKeyCounter : KeyCounter) : 0;
  }
  std::int32_t GetLowerKeyEntryCount(bool work) const { return LowerCount(work ? WorkKeyCounter : KeyCounter); }
  // Leaf: the entry count; non-leaf: the sum of the entries' counts.  Both
  // raise VE_INDEXCORRUPT when the sum passes MaxIndexEntryCount.
  std::int32_t GetTotalLowerKeyEntryCount() const;
  // Keys before entry i within this page's subtree.
  std::int32_t GetPageKeyCount(int i) const;

  // Inserts key after the KeyCounter entry (0 = in front) and makes the new
  // entry current; value and count are zero.
  void InsertKeyEntry(const std::uint8_t* key);
  // Overwrites the key of the current entry.
  void UpdateKeyEntry(const std::uint8_t* key);
  // Removes the current entry; a cursor past the end moves to the last entry.
  void DeleteKeyEntry();
  // Moves entries [from, from + n) of src to this page after entry `after`
  // (0 = in front).  Both pages keep their sizes current.
  void MoveEntriesFrom(TPage& src, int from, int n, int after);

  // Recomputes every entry's D and T and the CompressedSize.
  void CalculateCompressedSize();

  // Consecutive record numbers from the current entry within this page
  // (n, n+1, ... forward; n, n-1, ... backward), at most count.  With
  // visible, the count also stops at the first record it does not hold.
  std::int32_t CountSequentialRecords(std::int32_t count, bool forward,
                                      const Dbbase::TRecordBitmap* visible = nullptr) const;

  // ---- cache bookkeeping (the page cache is a Dbbase::TWriteCache keyed by
  // the page's file offset; see engine/base/writecache.h) -------------------
  void IncUseCount() { Dbbase::TWriteCache<TPage>::Pin(this); }  // VE_INDEXCORRUPT on a 65th user
  void DecUseCount() { Dbbase::TWriteCache<TPage>::Unpin(this); }
  void ClearUseCount() { useCount = 0; }
  // Sets modified and lists the page for the next write-back.
  void MarkModified() {
    modified = true;
    NoteDirty();
  }
  // File offset of the page; 0 while the object holds no page.
  std::int32_t Offset() const { return CacheKey(); }
  bool& DirtyFlag() { return modified; }
  std::uint16_t& PinCount() { return useCount; }
  [[noreturn]] void RaisePinLimit() const { Corrupt(); }

  // Read freely; set only through MarkModified.
  bool modified = false;
  std::uint16_t useCount = 0;
  std::int32_t parentPageOffset = 0;
  bool freePage = false;

 private:
  void EnsureCapacity(int entries);
  std::int32_t SumLowerCounts(int first, int last) const;
  // Computes and stores D and T of entry i; returns its size on disk.
  int ComputeEntry(int i);
  int EntryDiskSize(int i) const;
  void CompressPageData(std::uint8_t* area) const;
  int UnCompressPageData(const std::uint8_t* area);
  [[noreturn]] void Corrupt() const;

  const std::string* fileName_;
  TPageKeyInfo info_;
  int stride_ = 12;
  std::uint8_t pageType_ = 0;
  std::uint16_t count_ = 0;
  std::int32_t left_ = 0;
  std::int32_t right_ = 0;
  std::int32_t compressedSize_ = 0;
  // The sum of a non-leaf page's counts; -1 until summed again.
  mutable std::int32_t lowerTotal_ = -1;
  Dbbase::TZeroBuffer data_;
};

}  // namespace Dbindx
