// TIndexFile: the page cache.
//
// Everything that reads or writes index pages, or owns page objects, is in
// this file and works on cache_ (TPageCacheState) alone; the tree, cursor,
// filter and verification code only pin pages (GetPage/PutPage or a TPin,
// the free list through GetNextFreePage/SetNextFreePage) and call the
// operations declared with them (the *PageBuffers ones, DropAllPages,
// ResetPageCache).  Pages are cached per key slot, each slot in its own
// Dbbase::TWriteCache (engine/base/writecache.h), most recently used first.
#include "engine/index/indexfile.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/base/cipher.h"
#include "engine/base/errors.h"
#include "engine/index/indexfile_internal.h"

namespace Dbindx {

using namespace Dbbase;

int TIndexFile::CachedPageCount() const {
  return keyIndex_ < KeySlotCount ? static_cast<int>(cache_.slots[keyIndex_].Count()) : 0;
}

void TIndexFile::UnparkAllPages() {
  for (int slot = 0; slot < KeySlotCount; ++slot) UnparkPages(slot);
}

void TIndexFile::ResetPageCache() {
  DropAllPages();
  cache_.capacity.fill(PageCacheCapacity);
  cache_.grown = 0;
  cache_.ResetStatistics();
}

void TIndexFile::DropAllPages() {
  for (auto& slot : cache_.slots) slot.DestroyAll();
}

// Leaves the page's modified flag alone: the write-back clears it once the
// image is on disk.
void TIndexFile::EncodePage(TPage* page, std::uint8_t* image) {
  page->Encode(image);
  if (Encrypted()) EncryptContent(image, PageSize);
}

void TIndexFile::ReadPageImage(std::int32_t offset, std::uint8_t* image) {
  Seek(offset, soFromBeginning);
  // Pages appended in memory may not exist on disk yet while the file is
  // open exclusively or a transaction runs.
  bool acceptShort = Exclusive() || InTransaction();
  std::int32_t got = Read(image, PageSize, acceptShort);
  if (got < PageSize) std::memset(image + std::max(got, 0), 0, PageSize - std::max(got, 0));
  ++cache_.reads;
  if (Encrypted()) DecryptContent(image, PageSize);
}

// Writes the pages of cache_.dirty back, sorted by offset, one write per run
// of neighbouring pages.  A page counts as clean only once its run is on
// disk, so a failed write drops no change.
bool TIndexFile::WritePageRuns() {
  const bool wrote = WriteBackRuns(
      cache_.dirty, PageSize, static_cast<std::size_t>(PageSize), cache_.io,
      [this](TPage* page, std::uint8_t* image) { EncodePage(page, image); },
      [this](std::int32_t offset, const std::uint8_t* image, std::size_t bytes) {
        Seek(offset, soFromBeginning);
        Write(image, static_cast<std::int32_t>(bytes));
        ++cache_.writes;
      });
  cache_.dirty.clear();
  if (cache_.io.size() > 16u * PageSize) cache_.io.Resize(PageSize);
  return wrote;
}

// Makes room in the current slot: writes its least recently used changed
// pages that nobody pins, an eighth of the slot's pages at most.  Writing
// several at once leaves clean pages for the recycles that follow, which
// would otherwise each pass every changed page again to write just one.
bool TIndexFile::FlushLastPageBuffer() {
  auto& cache = List();
  cache.UnparkAll();
  cache_.dirty.clear();
  const std::size_t batch = static_cast<std::size_t>(std::max(1, CachedPageCount() / 8));
  for (TPage* p = cache.Back(); p && cache_.dirty.size() < batch; p = TPageCache::Prev(p))
    if (p->modified && p->useCount == 0 && p->Offset() > 0) cache_.dirty.push_back(p);
  return WritePageRuns();
}

TPage* TIndexFile::ClearLastPage() {
  auto& cache = List();
  // A transaction without a journal keeps its changed pages until the commit.
  const bool transaction = owner_ && owner_->ChangesStayInMemory();
  if (TPage* p = cache.Recycle(transaction, [this] { return FlushLastPageBuffer(); })) {
    p->ClearUseCount();
    p->Initialize(info_);
    cache.SetKey(p, 0);
    cache.MoveToFront(p);
    return p;
  }
  if (transaction) {
    cache_.capacity[keyIndex_] += 64;
    return NewPageObject();
  }
  RaiseIndex(VE_INDEXCORRUPT);
}

TPage* TIndexFile::NewPageObject() {
  auto* page = new TPage(info_, &FileName());
  List().PushFront(page);
  return page;
}

TPage* TIndexFile::TakePageObject() {
  if (CachedPageCount() < cache_.capacity[keyIndex_]) return NewPageObject();
  return ClearLastPage();
}

TPage* TIndexFile::GetPage(std::int32_t offset, bool headerOnly) {
  if (offset == 0 || keyIndex_ >= KeySlotCount) return nullptr;
  auto& cache = List();
  if (offset == GetFileSize()) {
    if (GetFileSize() > MaxIndexFileSize) RaiseIndex(VE_TABLEFULL);
    ReserveSpace(offset, PageSize);
    TPage* page = TakePageObject();
    page->IncUseCount();
    cache.SetKey(page, offset);
    ++cache_.hits;
    SetFileSize(GetFileSize() + PageSize);
    return page;
  }
  if (TPage* page = cache.Find(offset)) {
    page->IncUseCount();
    cache.MoveToFront(page);
    ++cache_.hits;
    return page;
  }
  if (owner_ && !owner_->StrictChangeDetection() && owner_->ReadLockDetectChanges()) return nullptr;
  if (offset < IndexHeaderSize || offset > GetFileSize() || (offset - IndexHeaderSize) % PageSize != 0)
    RaiseIndex(VE_INDEXCORRUPT);
  ++cache_.misses;
  // A page this list gave up shortly before: its working set is larger
  // than its capacity (the leaves and parents of many insertion points
  // at once, and their neighbours that splits relink).
  if (cache_.grown + 64 <= PageCacheGrowth && cache.RecycledRecently(offset)) {
    cache_.capacity[keyIndex_] += 64;
    cache_.grown += 64;
  }
  TPage* page = TakePageObject();
  if (cache_.io.size() < static_cast<std::size_t>(PageSize)) cache_.io.Resize(PageSize);
  ReadPageImage(offset, cache_.io.data());
  cache.SetKey(page, offset);
  try {
    page->Read(cache_.io.data(), headerOnly);
  } catch (...) {
    page->Initialize(info_);
    cache.SetKey(page, 0);
    throw;
  }
  page->IncUseCount();
  return page;
}

void TIndexFile::PutPage(TPage* page) {
  if (page) page->DecUseCount();
}

TPage* TIndexFile::GetNextFreePage() {
  std::int32_t head = GetNextFreePagePtr();
  bool append = head == GetFileSize();
  TPage* page = GetPage(head, true);
  if (!page) RaiseIndex(VE_INDEXCORRUPT);
  // A page taken from the free list names the next free page in its link.
  if (!append) SetNextFreePagePtr(page->RightPageOffset());
  page->Initialize(info_);
  return page;
}

void TIndexFile::SetNextFreePage(TPage* page) {
  std::int32_t head = GetNextFreePagePtr();
  std::int32_t next = head == GetFileSize() ? 0 : head;
  page->Initialize(info_);
  page->SetRightPageOffset(next);
  page->freePage = true;
  page->MarkModified();
  SetNextFreePagePtr(page->Offset());
}

bool TIndexFile::FlushPageBuffers() {
  UnparkAllPages();
  cache_.dirty.clear();
  for (int i = 0; i <= GetKeyCount() && i < KeySlotCount; ++i) cache_.slots[i].CollectDirty(cache_.dirty);
  cache_.slots[InternalKeyIndex].CollectDirty(cache_.dirty);
  return WritePageRuns();
}

void TIndexFile::FreePageBuffers() {
  DropAllPages();
  path_.clear();
  AdjustPageBuffers();
}

void TIndexFile::ClearPageBuffers() {
  UnparkAllPages();
  for (auto& cache : cache_.slots)
    for (TPage* p = cache.Front(); p; p = TPageCache::Next(p)) {
      p->ClearUseCount();
      p->Initialize(p->KeyInfo());
      cache.SetKey(p, 0);
    }
  path_.clear();
}

void TIndexFile::ReleasePageBuffers() {
  UnparkAllPages();
  for (auto& cache : cache_.slots) cache.UnpinAll();
  path_.clear();
}

void TIndexFile::AdjustPageBuffers() {
  UnparkAllPages();
  for (int slot = 0; slot < KeySlotCount; ++slot) {
    auto& cache = cache_.slots[slot];
    // Only clean, unpinned page objects are destroyed, least recently used
    // first: a dirty page is kept until a flush has written it.
    for (TPage* p = cache.Back(); p && cache.Count() > PageCacheCapacity;) {
      TPage* prev = TPageCache::Prev(p);
      if (!p->modified && p->useCount == 0) cache.Destroy(p);
      p = prev;
    }
    cache_.capacity[slot] = std::max<int>(PageCacheCapacity, cache.Count());
  }
  cache_.grown = 0;
}

}  // namespace Dbindx
