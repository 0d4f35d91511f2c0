// TIndexFile: the page cache.
//
// Everything that reads or writes index pages, or owns page objects, is in
// this file and works on cache_ (TPageCacheState) alone; the tree, cursor,
// filter and verification code only pin pages (GetPage/PutPage, the free
// list through GetNextFreePage/SetNextFreePage) and call the operations
// declared with them (the *PageBuffers ones, DropAllPages, ResetPageCache).
// Pages are cached per key slot, each slot's list ordered from least
// (front) to most (back) recently used.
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
  return keyIndex_ < KeySlotCount ? static_cast<int>(cache_.lists[keyIndex_].size() + cache_.parked[keyIndex_].size()) : 0;
}

void TIndexFile::UnparkAllPages() {
  for (int slot = 0; slot < KeySlotCount; ++slot) UnparkPages(slot);
}

void TIndexFile::ResetPageCache() {
  DropAllPages();
  cache_.capacity.fill(PageCacheCapacity);
  cache_.ResetStatistics();
}

void TIndexFile::DropAllPages() {
  for (int slot = 0; slot < KeySlotCount; ++slot) {
    cache_.lists[slot].clear();
    cache_.parked[slot].clear();
    cache_.index[slot].clear();
  }
}

void TIndexFile::EncodePage(TPage* page, std::uint8_t* image) {
  page->Write(image);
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

bool TIndexFile::FlushLastPageBuffer() {
  UnparkPages(keyIndex_);
  auto& list = List();
  for (auto& p : list) {
    if (p->modified && p->useCount == 0) {
      if (cache_.io.size() < static_cast<std::size_t>(PageSize)) cache_.io.Resize(PageSize);
      EncodePage(p.get(), cache_.io.data());
      Seek(p->offset, soFromBeginning);
      Write(cache_.io.data(), PageSize);
      ++cache_.writes;
      return true;
    }
  }
  return false;
}

TPage* TIndexFile::ClearLastPage() {
  auto& list = List();
  const bool transaction = InTransaction();
  if (!transaction) UnparkPages(keyIndex_);
  for (int round = 0; round < 2; ++round) {
    for (auto it = list.begin(); it != list.end();) {
      const auto next = std::next(it);
      TPage* p = it->get();
      if (!p->modified && p->useCount == 0) {
        p->ClearUseCount();
        p->Initialize(info_);
        if (p->offset != 0) cache_.index[keyIndex_].erase(p->offset);
        p->offset = 0;
        list.splice(list.end(), list, it);
        return p;
      }
      // Changed in this transaction: it stays so until the commit.
      if (transaction && p->modified) cache_.parked[keyIndex_].splice(cache_.parked[keyIndex_].end(), list, it);
      it = next;
    }
    if (round == 0 && (transaction || !FlushLastPageBuffer())) break;
  }
  if (InTransaction()) {
    cache_.capacity[keyIndex_] += 64;
    list.push_back(std::make_unique<TPage>(info_, &FileName()));
    return list.back().get();
  }
  RaiseIndex(VE_INDEXCORRUPT);
}

TPage* TIndexFile::TakePageObject() {
  auto& list = List();
  if (CachedPageCount() < cache_.capacity[keyIndex_]) {
    list.push_back(std::make_unique<TPage>(info_, &FileName()));
    return list.back().get();
  }
  return ClearLastPage();
}

TPage* TIndexFile::GetPage(std::int32_t offset, bool headerOnly) {
  if (offset == 0 || keyIndex_ >= KeySlotCount) return nullptr;
  auto& list = List();
  if (offset == GetFileSize()) {
    if (GetFileSize() > MaxIndexFileSize) RaiseIndex(VE_TABLEFULL);
    ReserveSpace(offset, PageSize);
    TPage* page = TakePageObject();  // now last in the list
    page->IncUseCount();
    page->offset = offset;
    cache_.index[keyIndex_][offset] = std::prev(list.end());
    ++cache_.hits;
    SetFileSize(GetFileSize() + PageSize);
    return page;
  }
  if (auto found = cache_.index[keyIndex_].find(offset); found != cache_.index[keyIndex_].end()) {
    const auto it = found->second;
    TPage* page = it->get();
    page->IncUseCount();
    if (!InTransaction()) {
      UnparkPages(keyIndex_);
      list.splice(list.end(), list, it);
    }
    ++cache_.hits;
    return page;
  }
  if (owner_ && !owner_->StrictChangeDetection() && owner_->ReadLockDetectChanges()) return nullptr;
  if (offset < IndexHeaderSize || offset > GetFileSize() || (offset - IndexHeaderSize) % PageSize != 0)
    RaiseIndex(VE_INDEXCORRUPT);
  ++cache_.misses;
  TPage* page = TakePageObject();
  if (cache_.io.size() < static_cast<std::size_t>(PageSize)) cache_.io.Resize(PageSize);
  ReadPageImage(offset, cache_.io.data());
  page->offset = offset;
  cache_.index[keyIndex_][offset] = std::prev(list.end());
  try {
    page->Read(cache_.io.data(), headerOnly);
  } catch (...) {
    page->Initialize(info_);
    cache_.index[keyIndex_].erase(offset);
    page->offset = 0;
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
  page->modified = true;
  SetNextFreePagePtr(page->offset);
}

bool TIndexFile::FlushPageBuffers() {
  UnparkAllPages();
  std::vector<TPage*> dirty;
  auto collect = [&](int slot) {
    for (auto& p : cache_.lists[slot])
      if (p->modified && p->useCount == 0 && p->offset != 0) dirty.push_back(p.get());
  };
  for (int i = 0; i <= GetKeyCount() && i < KeySlotCount; ++i) collect(i);
  collect(InternalKeyIndex);
  if (dirty.empty()) return false;
  std::sort(dirty.begin(), dirty.end(), [](TPage* a, TPage* b) { return a->offset < b->offset; });
  std::size_t need = dirty.size() * PageSize;
  if (cache_.io.size() < need) cache_.io.Resize(need);
  for (std::size_t i = 0; i < dirty.size();) {
    std::size_t j = i;
    while (j + 1 < dirty.size() && dirty[j + 1]->offset == dirty[j]->offset + PageSize) ++j;
    for (std::size_t k = i; k <= j; ++k) EncodePage(dirty[k], cache_.io.data() + (k - i) * PageSize);
    Seek(dirty[i]->offset, soFromBeginning);
    Write(cache_.io.data(), static_cast<std::int32_t>((j - i + 1) * PageSize));
    ++cache_.writes;
    i = j + 1;
  }
  if (cache_.io.size() > 16u * PageSize) cache_.io.Resize(PageSize);
  return true;
}

void TIndexFile::FreePageBuffers() {
  DropAllPages();
  path_.clear();
  AdjustPageBuffers();
}

void TIndexFile::ClearPageBuffers() {
  UnparkAllPages();
  for (auto& index : cache_.index) index.clear();
  for (int slot = 0; slot < KeySlotCount; ++slot)
    for (auto& p : cache_.lists[slot]) {
      p->ClearUseCount();
      p->Initialize(p->KeyInfo());
      p->offset = 0;
    }
  path_.clear();
}

void TIndexFile::ReleasePageBuffers() {
  UnparkAllPages();
  for (auto& list : cache_.lists)
    for (auto& p : list) p->ClearUseCount();
  path_.clear();
}

void TIndexFile::AdjustPageBuffers() {
  UnparkAllPages();
  for (int slot = 0; slot < KeySlotCount; ++slot) {
    auto& list = cache_.lists[slot];
    // Only clean, unpinned page objects are destroyed: a dirty page is kept
    // until a flush has written it.
    for (auto it = list.begin(); it != list.end() && static_cast<int>(list.size()) > PageCacheCapacity;) {
      if (!(*it)->modified && (*it)->useCount == 0) {
        if ((*it)->offset != 0) cache_.index[slot].erase((*it)->offset);
        it = list.erase(it);
      } else
        ++it;
    }
    cache_.capacity[slot] = std::max<int>(PageCacheCapacity, static_cast<int>(list.size()));
  }
}

}  // namespace Dbindx
