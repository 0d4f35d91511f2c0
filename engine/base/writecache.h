// TWriteCache: the pinned write-back cache behind the record cache of a data
// file, the page cache of an index file and the block cache of a BLOB file.
//
// The cache owns entries of one type T (a record, an index page, a BLOB
// block).  Every entry carries a key, a pin count, a dirty flag and a
// read-ahead mark; the key is where the entry lives in its file (a record
// number, a page or block offset) and 0 while the entry holds nothing.
//
// Contract:
//  - Entries are kept in one intrusive list, most recently used first, and
//    found by key through an open-addressing hash table, so a lookup, a move
//    to the front and a recycle never allocate.  Only entries with a non-zero
//    key are findable; a key changes only through SetKey (or the entry's own
//    setter, which calls it), which keeps the table in step.
//  - A user pins an entry while it works on it (Pin, or a TPinned guard) and
//    unpins it afterwards.  An entry may be pinned MaxEntryPins times at once;
//    one pin more is a fault of the caller and raises through the entry's
//    RaisePinLimit (each file names its own error).
//  - The cache lists every member pinned since the last UnpinAll, so that
//    UnpinAll (called after every update) visits those few entries instead
//    of the whole list.  A member whose pins drop to 0 by other means stays
//    listed until then, which is harmless; a pinned member is always listed.
//  - Likewise the cache lists every member made dirty since the last
//    CollectDirty found it clean: the entry type calls NoteDirty whenever it
//    sets its dirty flag, so a write-back after an update visits the
//    entries that changed, not the whole list.  Assertion builds check at
//    every CollectDirty that no dirty member is unlisted.
//  - Recycle picks the least recently used entry that is unpinned, clean and
//    unmarked; it never picks a pinned, dirty or read-ahead-marked entry.
//    When none is left outside a transaction it asks the owner to write
//    dirty entries back and looks once more; inside a transaction nothing
//    may reach the disk and the owner grows the cache instead.
//  - The back of the list may hold a parked segment: dirty entries that a
//    search for an entry to recycle passed.  Such a search starts in front of
//    the segment, so entries that cannot be recycled until the next
//    write-back are passed once, not at every search; without it a
//    transaction that changes M entries passes all M at each recycle.
//    UnparkAll ends the segment; every write-back and every clear calls it.
//    A parked entry stays findable and in the list.
//  - The cache remembers the keys of the last RecycledKeysKept entries it
//    recycled.  An owner that has to read an entry again soon after giving
//    it up (RecycledRecently) learns that a larger cache would have kept it,
//    and may grow its capacity; an owner whose misses are all new keys
//    (a scan, appends) keeps the capacity it has.
//  - WriteBackRuns writes dirty entries sorted by key, one write per run of
//    neighbouring keys.  An entry counts as clean only once its run is on
//    disk: a write that fails leaves the entries of that run and of every
//    later run dirty, so nothing is dropped.
//
// What T provides (besides deriving from TCacheEntry<T>):
//   bool& DirtyFlag();              the entry's dirty flag
//   std::uint16_t& PinCount();      the entry's pin count
//   [[noreturn]] void RaisePinLimit() const;
// The flag and the count stay fields of the entry type, under the names its
// users know (TRecord::Modified, TPage::useCount, TBlock::Modified()...).
//
// Not thread-safe: a cache belongs to one open file.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/base/alloc.h"
#include "engine/base/check.h"

namespace Dbbase {

// Pins one entry may hold at once; a 65th is a fault of the caller.
inline constexpr std::uint16_t MaxEntryPins = 64;
// Keys of recycled entries a cache remembers (RecycledRecently).
inline constexpr std::size_t RecycledKeysKept = 256;

template <class T>
class TWriteCache;

// The cache's part of an entry: list links, membership, key, read-ahead mark.
template <class T>
class TCacheEntry {
 public:
  TCacheEntry() = default;
  TCacheEntry(const TCacheEntry&) = delete;
  TCacheEntry& operator=(const TCacheEntry&) = delete;

  std::int32_t CacheKey() const { return key_; }
  TWriteCache<T>* Cache() const { return cache_; }
  // Marked entries belong to a run being read ahead: they are neither
  // recycled nor written back until the run is in.
  bool ReadAheadMark() const { return readAheadMark_; }
  void SetReadAheadMark(bool value) { readAheadMark_ = value; }

 protected:
  ~TCacheEntry() = default;
  // Gives the entry a new key, through its cache when it has one.
  void SetCacheKey(std::int32_t key);

 private:
  friend class TWriteCache<T>;
  T* prev_ = nullptr;
  T* next_ = nullptr;
  TWriteCache<T>* cache_ = nullptr;
  std::int32_t key_ = 0;
  bool readAheadMark_ = false;
  // Where the entry stands in the cache's list of entries pinned since its
  // last UnpinAll, and in its list of entries made dirty since a
  // CollectDirty last found them clean; -1 when not listed.  The positions
  // let Destroy take an entry off a list at once.
  std::int32_t pinSlot_ = -1;
  std::int32_t dirtySlot_ = -1;

 protected:
  // The entry set its dirty flag: lists it for the next write-back.  Every
  // setter of the flag calls this.
  void NoteDirty();
};

template <class T>
class TWriteCache {
 public:
  TWriteCache() = default;
  ~TWriteCache() { DestroyAll(); }
  TWriteCache(const TWriteCache&) = delete;
  TWriteCache& operator=(const TWriteCache&) = delete;

  // ---- pins --------------------------------------------------------------
  static void Pin(T* e) {
    std::uint16_t& pins = e->PinCount();
    if (pins >= MaxEntryPins) e->RaisePinLimit();
    ++pins;
    if (e->pinSlot_ < 0 && e->cache_) e->cache_->ListPinned(e);
  }
  // Never below 0.
  static void Unpin(T* e) {
    std::uint16_t& pins = e->PinCount();
    if (pins > 0) --pins;
  }
  static std::uint16_t Pins(T* e) { return e->PinCount(); }
  static bool Dirty(T* e) { return e->DirtyFlag(); }
  // Neither pinned, dirty nor marked: the entry may be recycled.
  static bool Recyclable(T* e) { return !e->DirtyFlag() && e->PinCount() == 0 && !e->ReadAheadMark(); }
  // Drops every pin (a release of all buffers or a cleared cache).
  void UnpinAll() {
    for (T* e : pinned_) {
      e->PinCount() = 0;
      e->pinSlot_ = -1;
    }
    pinned_.clear();
    if constexpr (AssertionsOn)
      for (T* e = head_; e; e = e->next_) VELLUM_ASSERT(e->PinCount() == 0);
  }

  // ---- list and lookup ---------------------------------------------------
  std::int32_t Count() const { return count_; }
  T* Front() const { return head_; }
  T* Back() const { return tail_; }
  static T* Next(const T* e) { return e->next_; }
  static T* Prev(const T* e) { return e->prev_; }

  // Takes ownership of e (allocated with new) and puts it first.
  void PushFront(T* e) {
    VELLUM_ASSERT(e->cache_ == nullptr);
    e->cache_ = this;
    e->prev_ = nullptr;
    e->next_ = head_;
    if (head_) head_->prev_ = e;
    head_ = e;
    if (!tail_) tail_ = e;
    ++count_;
    if (e->key_ != 0) IndexInsert(e);
    if (e->PinCount() > 0) ListPinned(e);
    if (e->DirtyFlag()) ListDirty(e);
  }
  void MoveToFront(T* e) {
    if (head_ == e) return;
    Unlink(e);
    e->next_ = head_;
    if (head_) head_->prev_ = e;
    head_ = e;
    if (!tail_) tail_ = e;
  }
  // Destroys the entry.
  void Destroy(T* e) {
    if (e->key_ != 0) IndexErase(e->key_);
    Unlist(pinned_, e->pinSlot_, &TCacheEntry<T>::pinSlot_);
    Unlist(dirtyList_, e->dirtySlot_, &TCacheEntry<T>::dirtySlot_);
    Unlink(e);
    e->cache_ = nullptr;
    --count_;
    delete e;
  }
  void DestroyAll() {
    T* e = head_;
    while (e) {
      T* next = e->next_;
      e->cache_ = nullptr;
      delete e;
      e = next;
    }
    head_ = tail_ = parked_ = nullptr;
    count_ = 0;
    pinned_.clear();
    dirtyList_.clear();
    slots_.clear();
    indexed_ = 0;
    recycled_.clear();
    recycledNext_ = 0;
  }
  // The entry keyed key (key != 0), or null.
  T* Find(std::int32_t key) const {
    if (key == 0 || slots_.empty()) return nullptr;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = Home(key);; i = (i + 1) & mask) {
      T* e = slots_[i];
      if (!e) return nullptr;
      if (e->key_ == key) return e;
    }
  }
  // Gives e (a member) a new key; 0 makes it unfindable.  Two members never
  // share a non-zero key.
  void SetKey(T* e, std::int32_t key) {
    if (key == e->key_) return;
    VELLUM_ASSERT(key == 0 || Find(key) == nullptr);
    if (e->key_ != 0) IndexErase(e->key_);
    e->key_ = key;
    if (key != 0) IndexInsert(e);
  }

  // ---- read-ahead marks ----------------------------------------------------
  // Sets or clears the mark of the cached entries keyed first, first + step,
  // ... (count keys).
  void MarkRun(std::int32_t first, std::int32_t count, std::int32_t step, bool on) {
    for (std::int32_t k = 0; k < count; ++k)
      if (T* e = Find(first + k * step)) e->readAheadMark_ = on;
  }

  // ---- recycling -----------------------------------------------------------
  // The least recently used recyclable entry, or null.  Dirty entries passed
  // on the way are parked.
  T* FindVictim() {
    for (T* e = ScanBack(); e;) {
      T* prev = e->prev_;
      if (Recyclable(e)) return e;
      if (e->DirtyFlag()) Park(e);
      e = prev;
    }
    return nullptr;
  }
  // FindVictim; when that finds none outside a transaction, writeBack()
  // (which unparks) and one more search.  Null when every entry is pinned,
  // marked or (in a transaction) dirty.
  template <class F>
  T* Recycle(bool transaction, F&& writeBack) {
    T* e = FindVictim();
    if (!e && !transaction) {
      writeBack();
      e = FindVictim();
    }
    if (e && e->key_ != 0) NoteRecycled(e->key_);
    return e;
  }
  // True when key (non-zero) belonged to one of the last RecycledKeysKept
  // entries that Recycle gave up.  A linear look: callers ask on a miss,
  // which costs a read from the file anyway.
  bool RecycledRecently(std::int32_t key) const {
    return key != 0 && std::find(recycled_.begin(), recycled_.end(), key) != recycled_.end();
  }
  // Where a search for an entry to recycle starts: the last entry in front
  // of the parked segment (Back when there is none).
  T* ScanBack() const { return parked_ ? parked_->prev_ : tail_; }
  // Moves e (in front of the parked segment) to the front of the segment.
  void Park(T* e) {
    Unlink(e);
    if (parked_) {
      e->next_ = parked_;
      e->prev_ = parked_->prev_;
      if (parked_->prev_) parked_->prev_->next_ = e; else head_ = e;
      parked_->prev_ = e;
    } else {
      e->prev_ = tail_;
      e->next_ = nullptr;
      if (tail_) tail_->next_ = e; else head_ = e;
      tail_ = e;
    }
    parked_ = e;
  }
  void UnparkAll() { parked_ = nullptr; }
  bool HasParked() const { return parked_ != nullptr; }

  // ---- write-back ----------------------------------------------------------
  // Appends the entries due for write-back: dirty, unpinned, unmarked and
  // keyed (key > 0).
  // Entries found clean leave the list of dirty members; dirty ones that
  // are not due yet stay on it.
  void CollectDirty(std::vector<T*>& out) {
    if constexpr (AssertionsOn)
      for (T* e = head_; e; e = e->next_) VELLUM_ASSERT(!e->DirtyFlag() || e->dirtySlot_ >= 0);
    std::size_t kept = 0;
    for (T* e : dirtyList_) {
      if (!e->DirtyFlag()) {
        e->dirtySlot_ = -1;
        continue;
      }
      e->dirtySlot_ = static_cast<std::int32_t>(kept);
      dirtyList_[kept++] = e;
      if (e->PinCount() == 0 && !e->readAheadMark_ && e->key_ > 0) out.push_back(e);
    }
    dirtyList_.resize(kept);
  }

 private:
  friend class TCacheEntry<T>;

  void NoteRecycled(std::int32_t key) {
    if (recycled_.size() < RecycledKeysKept) {
      recycled_.push_back(key);
      return;
    }
    recycled_[recycledNext_] = key;
    recycledNext_ = (recycledNext_ + 1) % RecycledKeysKept;
  }

  void ListPinned(T* e) {
    if (e->pinSlot_ >= 0) return;
    e->pinSlot_ = static_cast<std::int32_t>(pinned_.size());
    pinned_.push_back(e);
  }
  void ListDirty(T* e) {
    if (e->dirtySlot_ >= 0) return;
    e->dirtySlot_ = static_cast<std::int32_t>(dirtyList_.size());
    dirtyList_.push_back(e);
  }
  // Takes the entry at slot off list (the last entry moves into its place).
  static void Unlist(std::vector<T*>& list, std::int32_t& slot, std::int32_t TCacheEntry<T>::*slotOf) {
    if (slot < 0) return;
    T* last = list.back();
    list[static_cast<std::size_t>(slot)] = last;
    last->*slotOf = slot;
    list.pop_back();
    slot = -1;
  }

  void Unlink(T* e) {
    if (parked_ == e) parked_ = e->next_;
    if (e->prev_) e->prev_->next_ = e->next_; else head_ = e->next_;
    if (e->next_) e->next_->prev_ = e->prev_; else tail_ = e->prev_;
    e->prev_ = e->next_ = nullptr;
  }

  std::size_t Home(std::int32_t key) const {
    // Fibonacci hashing: the high bits of the product spread consecutive
    // record numbers and page-aligned offsets alike over the table.
    const std::uint32_t h = static_cast<std::uint32_t>(key) * 2654435769u;
    return static_cast<std::size_t>(h >> (32 - shift_));
  }
  // (size: a power of two; "slots" is a macro where Qt is included.)
  void Rehash(std::size_t size) {
    std::vector<T*> old;
    old.swap(slots_);
    slots_.assign(size, nullptr);
    shift_ = 0;
    while ((std::size_t{1} << shift_) < size) ++shift_;
    const std::size_t mask = size - 1;
    for (T* e : old) {
      if (!e) continue;
      std::size_t i = Home(e->key_);
      while (slots_[i]) i = (i + 1) & mask;
      slots_[i] = e;
    }
  }
  void IndexInsert(T* e) {
    if (slots_.empty() || static_cast<std::size_t>(indexed_ + 1) * 2 > slots_.size())
      Rehash(slots_.empty() ? 64 : slots_.size() * 2);
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = Home(e->key_);
    while (slots_[i]) {
      if (slots_[i] == e) return;
      i = (i + 1) & mask;
    }
    slots_[i] = e;
    ++indexed_;
  }
  void IndexErase(std::int32_t key) {
    if (slots_.empty()) return;
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = Home(key);
    while (slots_[i] && slots_[i]->key_ != key) i = (i + 1) & mask;
    if (!slots_[i]) return;
    slots_[i] = nullptr;
    --indexed_;
    // Backward-shift deletion: move later members of the probe run into the
    // hole when their home does not lie cyclically between the hole and
    // their current slot.
    std::size_t hole = i;
    for (std::size_t j = (i + 1) & mask; slots_[j]; j = (j + 1) & mask) {
      const std::size_t home = Home(slots_[j]->key_);
      const bool between = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (!between) {
        slots_[hole] = slots_[j];
        slots_[j] = nullptr;
        hole = j;
      }
    }
  }

  T* head_ = nullptr;
  T* tail_ = nullptr;
  // First (front-most) entry of the parked segment, or null.
  T* parked_ = nullptr;
  std::int32_t count_ = 0;
  // Members pinned since the last UnpinAll (each once, at most count_).
  std::vector<T*> pinned_;
  // Members made dirty since a CollectDirty last found them clean (each
  // once, at most count_).
  std::vector<T*> dirtyList_;
  // Open addressing with linear probing, keyed by CacheKey; null is an
  // empty slot.  A power of two in size, kept at most half full.
  std::vector<T*> slots_;
  std::int32_t indexed_ = 0;
  int shift_ = 0;
  // Keys of the last entries recycled: a ring of at most RecycledKeysKept,
  // overwritten from recycledNext_ once full.
  std::vector<std::int32_t> recycled_;
  std::size_t recycledNext_ = 0;
};

template <class T>
void TCacheEntry<T>::NoteDirty() {
  if (dirtySlot_ < 0 && cache_) cache_->ListDirty(static_cast<T*>(this));
}

template <class T>
void TCacheEntry<T>::SetCacheKey(std::int32_t key) {
  if (cache_)
    cache_->SetKey(static_cast<T*>(this), key);
  else
    key_ = key;
}

// Writes dirty entries back, sorted by key, one write per run of entries
// whose keys follow each other by keyStep.  encode(entry, image) puts the
// entry's entryBytes-byte disk image at image and must leave its dirty flag
// alone; write(firstKey, bytes, count) stores a run.  The dirty flags of a
// run are cleared only after its write returned, so a write that fails (and
// throws) leaves that run and every later one dirty.  area is the owner's
// scratch buffer, grown as needed.  False when there was nothing to write.
template <class T, class Encode, class Write>
bool WriteBackRuns(std::vector<T*>& dirty, std::int32_t keyStep, std::size_t entryBytes, TZeroBuffer& area,
                   Encode&& encode, Write&& write) {
  if (dirty.empty()) return false;
  std::sort(dirty.begin(), dirty.end(), [](const T* a, const T* b) { return a->CacheKey() < b->CacheKey(); });
  std::size_t first = 0;
  while (first < dirty.size()) {
    std::size_t end = first + 1;
    while (end < dirty.size() &&
           std::int64_t{dirty[end]->CacheKey()} == std::int64_t{dirty[end - 1]->CacheKey()} + keyStep)
      ++end;
    const std::size_t bytes = (end - first) * entryBytes;
    if (area.size() < bytes) area.Resize(bytes);
    for (std::size_t k = first; k < end; ++k) encode(dirty[k], area.data() + (k - first) * entryBytes);
    write(dirty[first]->CacheKey(), area.data(), bytes);
    for (std::size_t k = first; k < end; ++k) dirty[k]->DirtyFlag() = false;
    first = end;
  }
  return true;
}

// Holds one pin of a cached entry and releases it when it goes out of
// scope, so that no path, an error or a restart included, leaves the entry
// pinned.  The guard takes over a pin already taken (GetRecord, GetPage,
// GetBlock pin what they return).
template <class T>
class TPinned {
 public:
  TPinned() = default;
  explicit TPinned(T* entry) : entry_(entry) {}
  TPinned(const TPinned&) = delete;
  TPinned& operator=(const TPinned&) = delete;
  TPinned(TPinned&& other) noexcept : entry_(other.Release()) {}
  TPinned& operator=(TPinned&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  ~TPinned() { Reset(); }

  T* get() const { return entry_; }
  T* operator->() const { return entry_; }
  explicit operator bool() const { return entry_ != nullptr; }
  // Releases the pin held so far and holds entry instead.
  void Reset(T* entry = nullptr) {
    if (entry_) TWriteCache<T>::Unpin(entry_);
    entry_ = entry;
  }
  // Gives the pin up without releasing it.
  T* Release() {
    T* e = entry_;
    entry_ = nullptr;
    return e;
  }

 private:
  T* entry_ = nullptr;
};

}  // namespace Dbbase
