// TIndexFile: the index file of a table (".idx").
//
// The file holds every B+-tree index of one table: the primary index (slot
// 0), up to 30 secondary indexes (slots 1..KeyCount) and the internal index
// "Sys Deleted" (slot 31) over all record slots.  The header and its key
// definition slots are TIndexHeader (indexheader.h), the page layout is in
// page.h.
//
// Contract:
//  - The owning table (TIndexOwner) supplies field definitions, language,
//    encryption and the transaction and change-detection state; it is not
//    owned.  Without an owner the file behaves as an unencrypted table
//    without language whose key fields are all non-text.
//  - The header lives in memory decoded (TIndexHeader) while the file is
//    open; WriteHeader encodes and writes it (enciphered when the table is
//    encrypted) only when modified or forced, incrementing ChangeCount
//    first.  Bytes it does not interpret are written back as they were read.
//  - Every tree operation works on the current index (KeyIndex).  Trees are
//    counted B+-trees: each non-leaf entry holds its child's lowest key and
//    the number of keys below it, so sequence numbers need no scanning.
//  - Pages are cached per index (PageCacheCapacity page objects each; more
//    inside a transaction, and PageCacheGrowth more among them all for
//    indexes that read again pages they recycled shortly before).  Only
//    clean, unpinned pages are recycled; outside a transaction one dirty
//    page is written to make room.  FlushPageBuffers
//    writes all dirty pages in offset order, one write per run of adjacent
//    pages.
//  - Update operations (AddIndexKey, RemoveIndexKey, UpdateIndexKey) run
//    under the owner's write lock and leave the position untouched; the
//    owner re-positions afterwards.  Navigation restarts by itself when the
//    owner reports a change by another process while a page is read.
//  - Physical order (KeyIndex 255, or 0 without a primary index) navigates
//    over set bits of the filter bitmap, which the filter layer builds.
//  - Its errors name the index file (and the index, "Primary" for the
//    primary one, where the message has one); only VE_TABLEFULL, a full file, names
//    the data file, since it refuses the table as a whole.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <list>
#include <unordered_map>
#include <vector>

#include "engine/base/bitmap.h"
#include "engine/base/filehandler.h"
#include "engine/expr/optimize.h"
#include "engine/base/lockmap.h"
#include "engine/index/filter.h"
#include "engine/index/indexheader.h"
#include "engine/index/indexowner.h"
#include "engine/index/keydef.h"
#include "engine/index/page.h"

namespace Dbindx {

// Pages cached per index: the leaves and branches of an index of some 10^4
// keys, so that look-ups and walks over it repeat without reading its pages
// (and taking the read lock for them) again.
inline constexpr int PageCacheCapacity = 256;
// Pages the lists may grow by, together, 64 at a time while a list reads
// again pages it recycled shortly before (a busy index whose working set is
// larger than PageCacheCapacity: the leaves and parents of many insertion
// points).  One list may reach PageCacheCapacity + PageCacheGrowth; the
// growth ends when the caches are adjusted (after a commit, on close).
inline constexpr int PageCacheGrowth = 768;
inline constexpr std::int32_t MaxIndexFileSize = 2000000000;

class TIndexFile : public Dbbase::TFileHandler {
 public:
  explicit TIndexFile(TIndexOwner* owner = nullptr);
  ~TIndexFile() override;

  TIndexOwner* DataFile() const { return owner_; }

  // ---- file ------------------------------------------------------------------
  // Trims blanks and replaces the extension by ".idx".
  std::string ProperFileName(std::string_view name) override;
  void OpenFile() override;
  void CloseFile() override;
  void CreateFile() override;

  // ---- header ----------------------------------------------------------------
  void ReadHeader();
  void WriteHeader(bool force = false);
  void ClearHeader();
  // Re-reads the header when another process wrote it; true then.
  bool CheckForChanges();
  // Whether the change counter on disk differs from the cached header's
  // (one read; nothing is reloaded).
  bool ChangeCounterMoved();
  const TIndexHeader& Header() const { return header_; }
  bool GetHeaderModified() const { return header_.HeaderModified != 0; }
  std::int32_t GetChangeCount() const;

  std::int32_t GetRootPtr() const;
  void SetRootPtr(std::int32_t value);
  // The head of the current index's free list, or FileSize when it is empty.
  std::int32_t GetNextFreePagePtr() const;
  void SetNextFreePagePtr(std::int32_t value);
  std::int32_t GetFileSize() const;
  void SetFileSize(std::int32_t value);
  bool GetNoPrimaryKey() const;
  void SetNoPrimaryKey(bool value);
  std::uint8_t GetKeyCount() const;
  void SetKeyCount(std::uint8_t value);
  void IncHeaderRecordCount();
  void DecHeaderRecordCount();
  void SetHeaderRecordCount(std::int32_t value);
  std::int32_t GetHeaderRecordCount() const;

  // ---- key definitions ---------------------------------------------------------
  TKeyDefinition GetKeyDefinition(int index) const;
  // The current index's definition (a key slot's), without a copy.  Its
  // fields and sizes are those of GetKeyDefinition(GetKeyIndex()); its
  // root and free-list pointers may lag behind the header's.
  const TKeyDefinition& CurrentKeyDefinition() const { return currentDef_; }
  std::array<std::uint16_t, MaxKeyFields> GetKeyFields(int index) const;
  std::uint8_t GetKeyFieldCount(int index) const;
  bool GetKeyUnique(int index) const;
  bool GetKeyDescending(int index) const;
  // Flag of field n (1-based) of the current index.
  bool GetKeyFieldDescending(int n) const;
  // Of the current index.
  std::uint16_t GetKeySize() const { return info_.KeySize; }
  const std::string& GetKeyName() const { return keyName_; }
  bool GetKeyCaseInsensitive() const { return caseInsensitive_; }
  TIndexCompression GetKeyCompression() const { return info_.KeyCompression; }
  // These need the file open exclusively (VE_NEEDEXCLACCESS).
  void SetKeyDefinition(int index, const TKeyDefinition& definition);
  void UpdateKeyDefinition(int index, const TKeyDefinition& definition);
  void ClearKeyDefinition(TKeyDefinition& definition);
  void AddPrimaryKey(const TKeyDefinition& definition);
  void AddSecondaryKey(const TKeyDefinition& definition);
  // Removes the current index (secondary true: a secondary one).
  void DeletePrimarySecondaryKey(bool secondary);

  std::uint8_t GetKeyIndex() const { return keyIndex_; }
  void SetKeyIndex(std::uint8_t index);
  // Index names compare trimmed and without regard to case
  // (Cp1252UpperCase), here and in AddSecondaryKey; an unknown or empty
  // name selects the primary index.
  void SetKeyName(std::string_view name);
  // The table is navigated in physical record order.
  bool PhysicalOrder() const { return keyIndex_ == NoKeyIndex || (keyIndex_ == 0 && GetNoPrimaryKey()); }
  // Refreshes the copy of the current definition.
  void UpdateInternalKeyInformation();

  // -1, 0 or 1 in index order over the first length bytes.  definition null
  // means the current index.
  int CompareKeys(const std::uint8_t* key1, const std::uint8_t* key2, int length, bool descending,
                  const TKeyDefinition* definition = nullptr) const;

  // ---- locks -----------------------------------------------------------------
  // The engine lock over the file's writer region (engine/base/lockmap.h),
  // with the fixed retry rule.
  bool ReadLock() { return engineLock_.ReadLock(); }
  bool ReadUnLock() { return engineLock_.ReadUnLock(); }
  bool WriteLock() { return engineLock_.WriteLock(); }
  bool WriteUnLock() { return engineLock_.WriteUnLock(); }
  bool ReadLocked() const { return engineLock_.ReadLocked(); }
  bool WriteLocked() const { return engineLock_.WriteLocked(); }
  std::uint16_t ReadLockSlot() const { return engineLock_.ReadLockSlot(); }

  // ---- pages and the page cache ----------------------------------------------------
  // Pins and returns the page at offset of the current index; null for
  // offset 0 or when the owner reports a change (the caller restarts).
  TPage* GetPage(std::int32_t offset, bool headerOnly = false);
  void PutPage(TPage* page);
  TPage* GetNextFreePage();
  void SetNextFreePage(TPage* page);
  bool FlushPageBuffers();
  void FreePageBuffers();
  void ClearPageBuffers();
  void ReleasePageBuffers();
  void AdjustPageBuffers();
  std::int32_t GetIndexPageCacheHits() const { return cache_.hits; }
  std::int32_t GetIndexPageCacheMisses() const { return cache_.misses; }
  std::int32_t GetIndexPageReads() const { return cache_.reads; }
  std::int32_t GetIndexPageWrites() const { return cache_.writes; }
  // Pages cached for the current index (for tests and statistics).
  int CachedPageCount() const;

  // ---- updates -------------------------------------------------------------------
  // VE_KEYVIOL when the current index is the primary or a unique secondary index
  // and key is present.
  void CheckForKeyViolation(const std::uint8_t* key);
  void AddIndexKey(const std::uint8_t* key, std::int32_t recordNumber);
  void UpdateIndexKey(const std::uint8_t* oldKey, const std::uint8_t* newKey, std::int32_t recordNumber);
  void RemoveIndexKey(const std::uint8_t* key);
  bool SearchIndexKeys(const std::uint8_t* key);

  // ---- navigation ----------------------------------------------------------------
  void GotoFirstRecord();
  void GotoLastRecord();
  void SkipIndexKeys(std::int32_t count);
  void GotoSequenceNumber(std::int32_t n);
  void GotoRecordNumber(std::int32_t n);
  void ResetPosition();
  bool Find(const std::uint8_t* key, bool nearest, bool keepBounds = false);
  bool ExactFind(const std::uint8_t* key, std::uint16_t length);
  std::int32_t GetRecordNumber() const;
  std::int32_t GetSequenceNumber() const;
  std::int32_t GetRecordCount() const;
  // The current key (KeySize bytes), or null.
  const std::uint8_t* GetKeyEntryPtr() const;
  bool GetBOF() const { return bof_; }
  bool GetEOF() const { return eof_; }
  void SetBOF(bool v) { bof_ = v; }
  void SetEOF(bool v) { eof_ = v; }

  // ---- ranges --------------------------------------------------------------------
  void SetBeginRange(const std::uint8_t* key);
  void SetEndRange(const std::uint8_t* key);
  void ActivateRange();
  void CancelRange();
  void UpdateRange();
  bool GetRangeActive() const { return range_.active; }
  std::int32_t RangeBeginSequence() const { return range_.beginSeq; }
  std::int32_t RangeEndSequence() const { return range_.endSeq; }

  // ---- read-ahead --------------------------------------------------------------------
  std::int32_t GetNumReadAheadRecords(std::int32_t count, bool forward);
  std::int32_t CountSequentialRawRecords(std::int32_t count, bool forward) const;

  // ---- filter mode and filters (indexfilter.cpp) ------------------------------------
  // In filter mode navigation skips keys whose record bit is not set in the
  // filter bitmap.  Three bitmaps of one size (PhysicalRecordsUsed div 8 + 1
  // bytes) feed it: LiveBitmap (records that are not deleted), RangeBitmap
  // (records whose key lies in the active range) and each active filter's
  // own bitmap; FilterBitmap is their AND and FilterRecordCount its set bits
  // over records 1..PhysicalRecordsUsed.
  bool FilterMode() const { return filterMode_; }
  void SetFilterMode(bool value) { filterMode_ = value; }
  Dbbase::TRecordBitmap& FilterBitmap() { return filterBitmap_; }
  Dbbase::TRecordBitmap& LiveBitmap() { return liveBitmap_; }
  Dbbase::TRecordBitmap& RangeBitmap() { return rangeBitmap_; }
  std::int32_t FilterRecordCount() const { return filterRecordCount_; }

  // Filters.  A handle is the filter object itself; every operation checks
  // that it names a filter of this file before using it.  Operations that
  // take a handle report VE_INVALIDFILTERHANDLE for one that does not.
  //
  // AddFilter takes exactly one of: an expression record (converted into a
  // token tree the filter owns; a malformed record raises VE_INVALIDFILTER, an unknown
  // field VE_INVALIDFIELDNAME), a token tree (owned when ownsToken), or a callback.  With
  // none of them it returns 10051.  The new filter is inactive.
  Dbbase::TErrorCode AddFilter(void* callbackData, std::span<const std::uint8_t> expressionRecord,
                               Dbexpr::TFilterToken* token, bool ownsToken, TFilterCallback callback,
                               bool combineWithPrevious, TFilter*& handle);
  // Replaces the expression of an active filter and recomputes its
  // optimisation level; the caller then updates its bitmap.  VE_INVALIDFILTER without
  // an expression, else VE_INVALIDFILTERHANDLE when handle names no active filter.
  Dbbase::TErrorCode ResetFilter(std::span<const std::uint8_t> expressionRecord, Dbexpr::TFilterToken* token,
                                 TFilter* handle, bool ownsToken = false);
  // Null handle: every filter.
  Dbbase::TErrorCode DropFilter(TFilter* handle);
  Dbbase::TErrorCode ActivateFilter(TFilter* handle);
  Dbbase::TErrorCode DeactivateFilter(TFilter* handle);
  void ActivateAllFilters();
  void DeactivateAllFilters();
  void DropAllFilters();
  int GetFilterCount() const { return static_cast<int>(filters_.size()); }
  // Some filter is active (it restricts the table).
  bool GetFiltersInEffect() const;
  TFilter* GetFilter(int i) const;
  // olFull when every filter is, olNone when every filter is (or there is
  // none), otherwise olPartial.
  Dbexpr::TOptimizeLevel GetFilterOptimizeLevel() const;
  // FilterMode := some filter is active, or the table is in physical order;
  // leaving filter mode releases the bitmaps.
  void CheckForActiveFilters();

  // Rebuilds one active filter's bitmap (an inactive one: nothing);
  // VE_INVALIDFILTERHANDLE for a bad handle.
  Dbbase::TErrorCode UpdateFilter(TFilter* handle);
  // Rebuilds the range, live-record and filter bitmaps (filter mode only).
  void UpdateAllFilters();
  // FilterBitmap := LiveBitmap AND RangeBitmap (range active) AND every
  // active filter's bitmap; counts it (filter mode only).
  void RebuildFilterBitmap();
  // Record n was added or changed (buffer: its new contents, size bytes).
  // The caller rebuilds the filter bitmap afterwards.
  void UpdateRecordInBitmap(std::int32_t n, const std::uint8_t* buffer, std::size_t size = 0);
  // Record n was deleted: its bits go off everywhere and, when it was
  // visible, FilterRecordCount drops by one.
  void DeleteRecordInBitmap(std::int32_t n);

  // Building blocks, on the current index.  Keys are full keys (KeySize
  // bytes).  The number of keys in [beginKey, endKey]; 0 when begin > end.
  std::int32_t CountIndexedRecords(const std::uint8_t* beginKey, const std::uint8_t* endKey);
  // bitmap := the records of the keys in [beginKey, endKey].
  void NavigateIndexedRecords(const std::uint8_t* beginKey, const std::uint8_t* endKey,
                              Dbbase::TRecordBitmap& bitmap);
  // Makes current the first index (primary, then secondaries in slot order)
  // whose first key field is fieldNumber and that suits the case rule
  // (anyCase, a field that is not text, or the index's case-insensitivity
  // equal to caseInsensitive).  Only in a table with a primary index.
  bool ChangeToIndexForField(std::uint16_t fieldNumber, bool anyCase, bool caseInsensitive);
  // The number of keys of the current index that satisfy "field op
  // constant" (constant null for foISBLANK / foNOTBLANK), as record-by-record
  // evaluation would decide it; the whole key count when the current index
  // cannot answer the condition.
  std::int32_t GetOptimizationCount(Dbexpr::TFilterOperator op, const Dbexpr::TFilterToken& field,
                                    const Dbexpr::TFilterToken* constant, std::uint8_t partialLength);
  // The index side of the expression engine's optimisation.
  Dbexpr::TOptimizationIndex& OptimizationIndex();

  // ---- checks (tests and verification) --------------------------------------------------
  // Walks the current index and raises VE_INDEXCORRUPT on any broken invariant: key
  // order within and across pages, level links, subtree counts, page fill.
  // Returns the number of keys.  treePages and freePages receive the pages
  // of the tree and of the index's free list.
  std::int32_t VerifyIndex(std::vector<std::int32_t>* treePages = nullptr,
                           std::vector<std::int32_t>* freePages = nullptr);
  // The current index's entries in key order straight from its leaves,
  // the position, range and filters untouched: visit(key, record) for each
  // (KeySize bytes of key) while it returns true.  VE_INDEXCORRUPT when a
  // page cannot be read or the leaf chain holds more pages than the file.
  void ForEachLeafEntry(const std::function<bool(const std::uint8_t* key, std::int32_t record)>& visit);
  // Whether the current index holds key (KeySize bytes) for record.
  bool HoldsEntry(const std::uint8_t* key, std::int32_t record);

  // ---- repair (indexfile_repair.cpp) ----------------------------------------------
  // While the table is repaired: checks the key definitions of slots
  // 0..KeyCount against the owner's field definitions and mends them (fields
  // that name nothing removed, key sizes recomputed, secondary names made
  // valid and distinct) and restores the internal index's definition.  Each
  // finding is one line to the owner's repair log; nothing is raised.  fix
  // changes nothing: every possible repair is made.
  void RepairHeader(bool fix);

 private:
  struct TNavRestart {};
  // Pins a page for the length of a scope.
  using TPin = Dbbase::TPinned<TPage>;
  friend class TFilter;
  class TOptimizer;
  class TIndexSwitch;
  class TSlotFieldReader;

  TKeySlot& Slot(int index) { return header_.Slots[index]; }
  const TKeySlot& Slot(int index) const { return header_.Slots[index]; }
  void MarkHeaderModified() { header_.HeaderModified = 1; }
  // Stores value into a header field; a change marks the header modified.
  template <class T>
  void SetHeaderField(T& field, T value) {
    if (field == value) return;
    field = value;
    MarkHeaderModified();
  }
  void CheckExclusive() const;
  void RepairLog(const std::string& line);
  [[noreturn]] void RaiseIndex(Dbbase::TErrorCode number, std::string_view index = {}) const;
  std::string IndexNameForErrors() const;
  bool Encrypted() const { return owner_ && owner_->Encrypted(); }
  bool InTransaction() const { return owner_ && owner_->TransactionActive(); }
  void ResetNavigationState();
  int CompareWithLanguage(const std::uint8_t* key1, const std::uint8_t* key2, int length, bool descending,
                          const TKeyDefinition& definition) const;
  int Compare(const std::uint8_t* a, const std::uint8_t* b, int length) const {
    if (byteCompare_) {
      int r = std::memcmp(a, b, static_cast<std::size_t>(length));
      r = (r > 0) - (r < 0);
      return info_.KeyDescending ? -r : r;
    }
    return CompareKeys(a, b, length, info_.KeyDescending);
  }
  // Reserves room for `pages` new pages of the current index.
  void ReserveInsertPages(std::size_t pages);
  std::size_t InsertSplitPages() const;
  // Largest entry ≤ key over the first length bytes (0 when all are
  // greater); equal reports an exact match.
  int SearchPage(const TPage* page, const std::uint8_t* key, int length, bool& equal) const;

  // Page cache internals (indexfile_cache.cpp).
  using TPageCache = Dbbase::TWriteCache<TPage>;
  TPageCache& List() { return cache_.slots[keyIndex_]; }
  // Puts the parked pages of a slot back at the front of its list (O(1)).
  void UnparkPages(int slot) { cache_.slots[slot].UnparkAll(); }
  void UnparkAllPages();
  // Drops every page object of every slot.
  void DropAllPages();
  // DropAllPages, and capacities and statistics back to their start.
  void ResetPageCache();
  TPage* TakePageObject();
  TPage* NewPageObject();
  bool WritePageRuns();
  TPage* ClearLastPage();
  bool FlushLastPageBuffer();
  void ReadPageImage(std::int32_t offset, std::uint8_t* image);
  void EncodePage(TPage* page, std::uint8_t* image);

  // Tree updates (indexfile_tree.cpp).
  // changed (when given) is set once the tree is about to change: a
  // failure before it left the tree as it was.
  void BeginIndexKeyInsert(const std::uint8_t* key, std::int32_t recordNumber, bool* changed = nullptr);
  void BeginIndexKeyDelete(const std::uint8_t* key);
  void InsertIndexKey(int level, const std::uint8_t* key, std::int32_t value, std::int32_t lowerCount);
  void UpdateUpperIndexKeys(int level);
  void SplitIntoPage(int level);
  void DeleteIndexKey(int level);
  void RemoveEmptyPage(int level);
  void CollapseRoot();
  void DeleteNextIndexPage(std::int32_t offset, int depth);
  void ReleasePath();

  // Navigation internals over positions (page offset, entry, sequence).
  struct TPos {
    std::int32_t page = 0;
    int entry = 0;
    std::int32_t seq = 0;
    std::int32_t record = 0;
  };
  template <class F>
  void Navigate(F&& body);
  // GetPage for navigation: a reported change restarts the Navigate body.
  TPage* FetchForNav(std::int32_t offset);
  bool LocateFirst(TPos& pos);
  bool LocateLast(TPos& pos);
  // First key >= key (lower) or last key <= key (!lower) over length bytes.
  bool LocateKey(const std::uint8_t* key, int length, bool lower, TPos& pos, bool* exact = nullptr);
  bool LocateSequence(std::int32_t seq, TPos& pos);
  // One entry forward or backward; false at the end of the leaf level.
  bool StepPos(TPos& pos, bool forward);
  bool Visible(std::int32_t record) const { return !filterMode_ || filterBitmap_.IsOn(record); }
  bool SeekVisible(TPos& pos, bool forward);
  void SetPosition(const TPos& pos);
  bool KeyAt(const TPos& pos, std::uint8_t* out);
  bool InRange(const std::uint8_t* key, int& side) const;
  // GotoFirstRecord (first) or GotoLastRecord.
  void GotoEndRecord(bool first);
  void PhysicalFirst();
  void PhysicalLast();
  void PhysicalSkip(std::int32_t count);
  std::int32_t PhysicalHighest() const;

  std::int32_t VerifySubtree(std::int32_t offset, int depth, int& leafDepth,
                             std::vector<std::vector<std::int32_t>>& levels, const std::uint8_t* low);

  TIndexOwner* owner_;
  TIndexHeader header_;
  Dbbase::TWriterRegionLock engineLock_{*this};

  // The current index and the copy of its definition.
  std::uint8_t keyIndex_ = 0;
  std::string keyName_;
  TPageKeyInfo info_;
  bool caseInsensitive_ = false;
  std::uint8_t keyFieldCount_ = 0;
  bool byteCompare_ = true;
  TKeyDefinition currentDef_;

  // Page cache (indexfile_cache.cpp): one Dbbase::TWriteCache per key slot,
  // each with its own capacity (PageCacheCapacity, grown inside a
  // transaction, whose changed pages cannot be written before the commit).
  // Only the cache's own functions touch this state; the rest of the file
  // goes through GetPage/PutPage (or a TPin) and the *PageBuffers operations.
  struct TPageCacheState {
    // One cache per key slot, keyed by page offset.
    std::array<Dbbase::TWriteCache<TPage>, KeySlotCount> slots;
    std::array<int, KeySlotCount> capacity;
    int grown = 0;  // pages added to the capacities for pages read again
    std::int32_t hits = 0, misses = 0, reads = 0, writes = 0;
    Dbbase::TZeroBuffer io;  // one page image, or a run of them while flushing
    std::vector<TPage*> dirty;  // scratch of the write-back

    TPageCacheState() { capacity.fill(PageCacheCapacity); }
    void ResetStatistics() { hits = misses = reads = writes = 0; }
  };
  TPageCacheState cache_;

  // The pinned root-to-leaf path of the running update.
  std::vector<TPage*> path_;

  // Position: the current entry (page 0 in physical order) and its key.
  TPos cur_;
  bool hasCurrent_ = false;
  bool bof_ = true, eof_ = true;
  std::array<std::uint8_t, MaxKeySize> curKey_{};

  // Range: its bounds (full keys) and, while active, the sequence numbers
  // of its first and last keys.
  struct TRange {
    bool active = false;
    bool updating = false;
    Dbbase::TZeroBuffer begin, end;
    std::int32_t beginSeq = 1, endSeq = 0;
  };
  TRange range_;

  // Filter mode and filters.
  bool filterMode_ = false;
  bool updatingFilters_ = false;
  Dbbase::TRecordBitmap filterBitmap_;
  Dbbase::TRecordBitmap liveBitmap_;
  Dbbase::TRecordBitmap rangeBitmap_;
  std::int32_t filterRecordCount_ = 0;
  std::vector<std::unique_ptr<TFilter>> filters_;
  std::unique_ptr<TOptimizer> optimizer_;
  std::unique_ptr<TSlotFieldReader> slotReader_;

  // Filter internals (indexfilter.cpp).  A set of sequence numbers of the
  // current index: a few disjoint, ordered, closed intervals.
  struct TSeqSet {
    struct TInterval {
      std::int32_t lo, hi;
    };
    std::array<TInterval, 8> items{};
    int count = 0;
    void Add(std::int32_t lo, std::int32_t hi);  // keeps the order; lo > hi adds nothing
    void Subtract(std::int32_t lo, std::int32_t hi);
    TSeqSet Complement(std::int32_t total) const;
    std::int64_t Size() const;
  };
  std::vector<std::unique_ptr<TFilter>>::iterator FindFilter(const TFilter* handle);
  void SelectIndexRaw(std::uint8_t index);
  void ReleaseFilterBitmaps();
  void ResizeFilterBitmaps(std::int32_t size);
  void UpdateRangeBitmap();
  void UpdateDeletedBitmap();
  void UpdateOneFilter(TFilter& filter);
  Dbbase::TRecordBitmap FilterBase(const TFilter& filter) const;
  std::int32_t TreeKeyCount();
  // Keys of the current index before key in index order over length bytes
  // (orEqual: also the keys that compare equal).
  std::int32_t KeysBefore(const std::uint8_t* key, int length, bool orEqual);
  void MarkSequences(std::int32_t lo, std::int32_t hi, Dbbase::TRecordBitmap& bitmap);
  // bitmap := the records of set, walking the smaller of set and its
  // complement.
  void MarkSeqSet(const TSeqSet& set, std::int32_t total, Dbbase::TRecordBitmap& bitmap);
  // The sequence numbers of the current index whose keys satisfy the
  // condition; false when the index cannot answer it.
  bool ConditionSequences(Dbexpr::TFilterOperator op, bool compareNode, const Dbexpr::TFilterToken& field,
                          const Dbexpr::TFilterToken* constant, std::uint8_t partialLength, bool caseInsensitive,
                          TSeqSet& out);
  Dbexpr::TOptimizeLevel EvaluateFilterNode(TFilter& filter, const Dbexpr::TFilterToken& node,
                                            Dbbase::TRecordBitmap& bitmap);
  bool BuildIndexedBitmap(const Dbexpr::TFilterToken& node, Dbbase::TRecordBitmap& bitmap);
  // Clears the bit of every set record that does not pass node (null: the
  // filter's callback).
  void NavigateNonIndexedRecords(TFilter& filter, const Dbexpr::TFilterToken* node,
                                 Dbbase::TRecordBitmap& bitmap);
  bool EvaluateFilterForRecord(TFilter& filter, const Dbexpr::TFilterToken* node, std::int32_t n,
                               const std::uint8_t* buffer, std::size_t size);
  Dbexpr::TRecordFieldReader& FieldReader();
  bool BuildRecordKey(const std::uint8_t* buffer, std::size_t size, std::uint8_t* key);
  void PrepareSegment(const TKeyDefinition& definition, int field, const std::uint8_t* stored,
                      std::uint8_t* dest) const;
};

}  // namespace Dbindx
