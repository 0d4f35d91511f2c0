// TIndexFile: updates of the tree (AddIndexKey, RemoveIndexKey,
// UpdateIndexKey) and the descents they share.
#include "engine/index/indexfile.h"

#include <algorithm>
#include <cstring>

#include "engine/base/cleanup.h"
#include "engine/base/errors.h"
#include "engine/index/indexfile_internal.h"

namespace Dbindx {

using namespace Dbbase;

// ---- searching a page ---------------------------------------------------------------

int TIndexFile::SearchPage(const TPage* page, const std::uint8_t* key, int length, bool& equal) const {
  const int n = page->NumberOfKeyEntries();
  int lo = 1, hi = n, found = 0;
  equal = false;
  // Below the key sought, the last key means every key is: the search
  // below would end there too.
  if (page->searchedPastEnd && n > 0 && Compare(page->Key(n), key, length) < 0) return n;
  page->searchedPastEnd = false;
  while (lo <= hi) {
    int mid = (lo + hi) >> 1;
    int c = Compare(page->Key(mid), key, length);
    if (c < 0) {
      found = mid;
      lo = mid + 1;
    } else if (c > 0) {
      hi = mid - 1;
    } else {
      equal = true;
      return mid;
    }
  }
  page->searchedPastEnd = n > 0 && found == n;
  return found;
}

// ---- updates --------------------------------------------------------------------------
//
// An update pins its whole root-to-leaf path in path_ (path_[0] the root).
// Each path page's KeyCounter stays on the entry the descent chose, which is
// what separator maintenance, splits and merges use to find a page's entry
// in its parent.  Subtree counts are adjusted on the way down.

void TIndexFile::ReleasePath() {
  for (TPage* p : path_) PutPage(p);
  path_.clear();
}

bool TIndexFile::SearchIndexKeys(const std::uint8_t* key) {
  std::int32_t offset = GetRootPtr();
  for (std::size_t depth = 0; offset; ++depth) {
    TPin page(GetPage(offset));
    if (!page.get() || page->NumberOfKeyEntries() == 0 || depth > kMaxTreeDepth) RaiseIndex(VE_INDEXCORRUPT);
    bool equal;
    int i = SearchPage(page.get(), key, info_.KeySize, equal);
    if (page->IsLeaf()) return equal;
    offset = page->Value(i ? i : 1);
  }
  return false;
}

// The pages a change of the tree may add are reserved before the tree
// changes (see TFileHandler::ReserveSpace), so that a full disk refuses the
// change whole instead of leaving half a split in the cache.  The index's
// free pages serve first; only the rest can make the file grow.  The walk
// along the free list reads at most `pages` links.
void TIndexFile::ReserveInsertPages(std::size_t pages) {
  const std::int32_t end = GetFileSize();
  if (pages == 0 || IsSpaceReserved(end, static_cast<std::int64_t>(pages) * PageSize)) return;
  for (std::int32_t head = GetNextFreePagePtr(); pages > 0 && head != 0 && head != end;) {
    TPin page(GetPage(head, true));
    if (!page.get()) break;
    --pages;
    head = page->RightPageOffset();
  }
  if (pages > 0) ReserveSpace(end, static_cast<std::int64_t>(pages) * PageSize);
}

// The new pages an insertion along path_ (from the root to the leaf, the
// leaf's cursor on the entry after which the key goes) will take: a page
// splits when one more entry overflows it, and each split adds an entry to
// its parent; a split root adds a new root.  A compressed leaf's growth
// depends on its neighbours' bytes, so it counts as splitting.
std::size_t TIndexFile::InsertSplitPages() const {
  std::size_t pages = 0;
  for (std::size_t level = path_.size(); level-- > 0;) {
    const TPage* page = path_[level];
    const bool splits =
        page->IsCompressedLeaf() || page->NumberOfKeyEntries() + 1 > page->GetMaximumKeyEntries();
    if (!splits) return pages;
    ++pages;
  }
  return pages + 1;
}

void TIndexFile::CheckForKeyViolation(const std::uint8_t* key) {
  bool unique = keyIndex_ == 0 || (keyIndex_ <= MaxSecondaryKeys && info_.KeyUnique);
  if (unique && SearchIndexKeys(key)) RaiseIndex(VE_KEYVIOL, IndexNameForErrors());
}

void TIndexFile::AddIndexKey(const std::uint8_t* key, std::int32_t recordNumber) {
  BeginIndexKeyInsert(key, recordNumber);
}

void TIndexFile::RemoveIndexKey(const std::uint8_t* key) { BeginIndexKeyDelete(key); }

void TIndexFile::UpdateIndexKey(const std::uint8_t* oldKey, const std::uint8_t* newKey,
                                std::int32_t recordNumber) {
  if (!SearchIndexKeys(oldKey)) RaiseIndex(VE_KEYNOTFOUND, IndexNameForErrors());
  BeginIndexKeyDelete(oldKey);
  bool changed = false;
  try {
    BeginIndexKeyInsert(newKey, recordNumber, &changed);
  } catch (...) {
    // Refused before the tree changed (no room for the pages of its
    // splits): the old key goes back where it was, so that the update
    // changes nothing.  It needs no page the deletion did not free.
    if (!changed) {
      KeepingError([&] { BeginIndexKeyInsert(oldKey, recordNumber); });
    }
    throw;
  }
}

void TIndexFile::BeginIndexKeyInsert(const std::uint8_t* key, std::int32_t recordNumber, bool* changed) {
  if (PhysicalOrder()) return;
  struct TGuard {
    TIndexFile* f;
    ~TGuard() { f->ReleasePath(); }
  } guard{this};
  ReleasePath();
  std::int32_t offset = GetRootPtr();
  if (!offset) {
    TPage* page = GetNextFreePage();
    if (changed) *changed = true;
    path_.push_back(page);
    page->SetPageType(ptRootLeaf);
    page->KeyCounter = 0;
    page->InsertKeyEntry(key);
    page->SetValue(1, recordNumber);
    SetRootPtr(page->Offset());
    return;
  }
  std::int32_t parent = 0;
  for (;;) {
    TPage* page = GetPage(offset);
    if (!page) RaiseIndex(VE_INDEXCORRUPT);
    path_.push_back(page);
    page->parentPageOffset = parent;
    if (page->NumberOfKeyEntries() == 0 || path_.size() > kMaxTreeDepth) RaiseIndex(VE_INDEXCORRUPT);
    bool equal;
    int i = SearchPage(page, key, info_.KeySize, equal);
    if (page->IsLeaf()) {
      page->KeyCounter = static_cast<std::uint16_t>(i);
      break;
    }
    // A key below every key of the page goes down the first entry; the
    // separators on the way are lowered once it is in its leaf.
    if (i == 0) i = 1;
    page->KeyCounter = static_cast<std::uint16_t>(i);
    parent = offset;
    offset = page->Value(i);
  }
  // Nothing has changed yet: the pages a split may need come first, then
  // the counts along the path.
  ReserveInsertPages(InsertSplitPages());
  if (changed) *changed = true;
  for (std::size_t level = 0; level + 1 < path_.size(); ++level) {
    TPage* page = path_[level];
    page->SetLowerCount(page->KeyCounter, page->LowerCount(page->KeyCounter) + 1);
  }
  InsertIndexKey(static_cast<int>(path_.size()) - 1, key, recordNumber, 0);
}

void TIndexFile::InsertIndexKey(int level, const std::uint8_t* key, std::int32_t value, std::int32_t lowerCount) {
  TPage* page = path_[level];
  page->InsertKeyEntry(key);
  int at = page->KeyCounter;
  page->SetValue(at, value);
  page->SetLowerCount(at, lowerCount);
  if (at == 1) UpdateUpperIndexKeys(level);
  if (page->Overflows()) SplitIntoPage(level);
}

// The key of each parent entry is the lowest key below it: a new first key
// of a page is copied upwards while the changed entry is its page's first.
void TIndexFile::UpdateUpperIndexKeys(int level) {
  for (int l = level; l > 0; --l) {
    TPage* child = path_[l];
    if (child->KeyCounter != 1 || child->NumberOfKeyEntries() == 0) break;
    TPage* parent = path_[l - 1];
    if (parent->KeyCounter == 0) parent->KeyCounter = 1;
    if (std::memcmp(parent->Key(parent->KeyCounter), child->Key(1), info_.KeySize) != 0)
      parent->UpdateKeyEntry(child->Key(1));
  }
}

void TIndexFile::SplitIntoPage(int level) {
  TPage* page = path_[level];
  bool leaf = page->IsLeaf();
  bool wasRoot = page->IsRoot();
  TPin right(GetNextFreePage());
  right->SetPageType(leaf ? ptLeaf : ptInner);
  page->SetPageType(leaf ? ptLeaf : ptInner);
  int count = page->NumberOfKeyEntries();
  int upper = count / 2;
  right->MoveEntriesFrom(*page, count - upper + 1, upper, 0);
  if (page->IsCompressedLeaf()) {
    // Neither half may exceed the entry area once compressed anew.
    while (right->CompressedBytes() > PageDataSize && right->NumberOfKeyEntries() > 1)
      page->MoveEntriesFrom(*right.get(), 1, 1, page->NumberOfKeyEntries());
    while (page->CompressedBytes() > PageDataSize && page->NumberOfKeyEntries() > 1)
      right->MoveEntriesFrom(*page, page->NumberOfKeyEntries(), 1, 0);
    if (page->CompressedBytes() > PageDataSize || right->CompressedBytes() > PageDataSize)
      RaiseIndex(VE_INDEXCORRUPT);
  }
  std::int32_t oldRight = page->RightPageOffset();
  right->SetRightPageOffset(oldRight);
  right->SetLeftPageOffset(page->Offset());
  page->SetRightPageOffset(right->Offset());
  if (oldRight) {
    TPin next(GetPage(oldRight));
    if (!next.get()) RaiseIndex(VE_INDEXCORRUPT);
    next->SetLeftPageOffset(right->Offset());
  }
  right->parentPageOffset = page->parentPageOffset;
  if (wasRoot) {
    TPin root(GetNextFreePage());
    root->SetPageType(ptRoot);
    root->KeyCounter = 0;
    root->InsertKeyEntry(page->Key(1));
    root->SetValue(1, page->Offset());
    root->SetLowerCount(1, page->GetTotalLowerKeyEntryCount());
    root->InsertKeyEntry(right->Key(1));
    root->SetValue(2, right->Offset());
    root->SetLowerCount(2, right->GetTotalLowerKeyEntryCount());
    root->MarkModified();
    page->parentPageOffset = root->Offset();
    right->parentPageOffset = root->Offset();
    SetRootPtr(root->Offset());
    return;
  }
  if (level == 0) RaiseIndex(VE_INDEXCORRUPT);
  TPage* parent = path_[level - 1];
  parent->SetLowerCount(parent->KeyCounter, page->GetTotalLowerKeyEntryCount());
  InsertIndexKey(level - 1, right->Key(1), right->Offset(), right->GetTotalLowerKeyEntryCount());
}

void TIndexFile::BeginIndexKeyDelete(const std::uint8_t* key) {
  if (PhysicalOrder()) return;
  struct TGuard {
    TIndexFile* f;
    ~TGuard() { f->ReleasePath(); }
  } guard{this};
  ReleasePath();
  std::int32_t offset = GetRootPtr();
  if (!offset) RaiseIndex(VE_KEYNOTFOUND, IndexNameForErrors());
  std::int32_t parent = 0;
  for (;;) {
    TPage* page = GetPage(offset);
    if (!page) RaiseIndex(VE_INDEXCORRUPT);
    path_.push_back(page);
    page->parentPageOffset = parent;
    if (page->NumberOfKeyEntries() == 0 || path_.size() > kMaxTreeDepth) RaiseIndex(VE_INDEXCORRUPT);
    bool equal;
    int i = SearchPage(page, key, info_.KeySize, equal);
    if (page->IsLeaf()) {
      if (!equal) RaiseIndex(VE_KEYNOTFOUND, IndexNameForErrors());
      page->KeyCounter = static_cast<std::uint16_t>(i);
      break;
    }
    if (i == 0) RaiseIndex(VE_KEYNOTFOUND, IndexNameForErrors());
    page->KeyCounter = static_cast<std::uint16_t>(i);
    parent = offset;
    offset = page->Value(i);
  }
  // The key is there: one fewer below every entry of the path.
  for (std::size_t l = 0; l + 1 < path_.size(); ++l) {
    TPage* p = path_[l];
    p->SetLowerCount(p->KeyCounter, p->LowerCount(p->KeyCounter) - 1);
  }
  DeleteIndexKey(static_cast<int>(path_.size()) - 1);
}

void TIndexFile::DeleteIndexKey(int level) {
  TPage* page = path_[level];
  page->DeleteKeyEntry();
  if (page->NumberOfKeyEntries() > 0) UpdateUpperIndexKeys(level);
  if (level == 0) {
    if (page->NumberOfKeyEntries() == 0) {
      SetNextFreePage(page);
      SetRootPtr(0);
    } else {
      CollapseRoot();
    }
    return;
  }
  if (page->IsCompressedLeaf()) {
    // Compressed leaves are never merged; only an empty one goes.
    if (page->NumberOfKeyEntries() == 0) RemoveEmptyPage(level);
    return;
  }
  const int maximum = page->GetMaximumKeyEntries();
  if (page->NumberOfKeyEntries() >= maximum / 2) return;
  TPage* parent = path_[level - 1];
  const int entry = parent->KeyCounter;
  if (parent->NumberOfKeyEntries() == 1) {
    // The page is its parent's only child; its level neighbours belong to
    // other parents, so it is neither merged nor rebalanced: it stays
    // under-full until it is empty, and an empty page is removed.
    if (page->NumberOfKeyEntries() == 0) RemoveEmptyPage(level);
    return;
  }
  if (entry > 1) {
    // Last child, or one in the middle: the left neighbour.
    TPin left(GetPage(page->LeftPageOffset()));
    if (!left.get()) RaiseIndex(VE_INDEXCORRUPT);
    if (page->NumberOfKeyEntries() + left->NumberOfKeyEntries() < maximum) {
      left->MoveEntriesFrom(*page, 1, page->NumberOfKeyEntries(), left->NumberOfKeyEntries());
      std::int32_t next = page->RightPageOffset();
      left->SetRightPageOffset(next);
      if (next) {
        TPin after(GetPage(next));
        if (!after.get()) RaiseIndex(VE_INDEXCORRUPT);
        after->SetLeftPageOffset(left->Offset());
      }
      SetNextFreePage(page);
      parent->SetLowerCount(entry - 1, left->GetTotalLowerKeyEntryCount());
      parent->KeyCounter = static_cast<std::uint16_t>(entry);
      DeleteIndexKey(level - 1);
    } else {
      int total = page->NumberOfKeyEntries() + left->NumberOfKeyEntries();
      int wantLeft = (total + 1) / 2;
      int have = left->NumberOfKeyEntries();
      if (have > wantLeft)
        page->MoveEntriesFrom(*left.get(), wantLeft + 1, have - wantLeft, 0);
      else if (have < wantLeft)
        left->MoveEntriesFrom(*page, 1, wantLeft - have, have);
      parent->KeyCounter = static_cast<std::uint16_t>(entry);
      parent->UpdateKeyEntry(page->Key(1));
      parent->SetLowerCount(entry, page->GetTotalLowerKeyEntryCount());
      parent->SetLowerCount(entry - 1, left->GetTotalLowerKeyEntryCount());
    }
  } else {
    // The first child: the right neighbour.
    TPin right(GetPage(page->RightPageOffset()));
    if (!right.get()) RaiseIndex(VE_INDEXCORRUPT);
    if (page->NumberOfKeyEntries() + right->NumberOfKeyEntries() < maximum) {
      right->MoveEntriesFrom(*page, 1, page->NumberOfKeyEntries(), 0);
      std::int32_t prev = page->LeftPageOffset();
      right->SetLeftPageOffset(prev);
      if (prev) {
        TPin before(GetPage(prev));
        if (!before.get()) RaiseIndex(VE_INDEXCORRUPT);
        before->SetRightPageOffset(right->Offset());
      }
      SetNextFreePage(page);
      parent->KeyCounter = 2;
      parent->UpdateKeyEntry(right->Key(1));
      parent->SetLowerCount(2, right->GetTotalLowerKeyEntryCount());
      parent->KeyCounter = 1;
      DeleteIndexKey(level - 1);
    } else {
      int total = page->NumberOfKeyEntries() + right->NumberOfKeyEntries();
      int wantPage = total / 2;
      int have = page->NumberOfKeyEntries();
      if (have < wantPage)
        page->MoveEntriesFrom(*right.get(), 1, wantPage - have, have);
      else if (have > wantPage)
        right->MoveEntriesFrom(*page, wantPage + 1, have - wantPage, 0);
      parent->SetLowerCount(1, page->GetTotalLowerKeyEntryCount());
      parent->KeyCounter = 2;
      parent->UpdateKeyEntry(right->Key(1));
      parent->SetLowerCount(2, right->GetTotalLowerKeyEntryCount());
      parent->KeyCounter = 1;
      // A page that had lost every entry now starts with a key taken from
      // its neighbour: its separator changes, up the path.
      page->KeyCounter = 1;
      UpdateUpperIndexKeys(level);
    }
  }
}

void TIndexFile::RemoveEmptyPage(int level) {
  TPage* page = path_[level];
  std::int32_t prev = page->LeftPageOffset(), next = page->RightPageOffset();
  if (prev) {
    TPin before(GetPage(prev));
    if (!before.get()) RaiseIndex(VE_INDEXCORRUPT);
    before->SetRightPageOffset(next);
  }
  if (next) {
    TPin after(GetPage(next));
    if (!after.get()) RaiseIndex(VE_INDEXCORRUPT);
    after->SetLeftPageOffset(prev);
  }
  SetNextFreePage(page);
  DeleteIndexKey(level - 1);
}

// A non-leaf root left with one entry hands the root over to its child
// (repeatedly, so that a non-leaf root always has two entries or more).
void TIndexFile::CollapseRoot() {
  TPage* root = path_[0];
  if (root->IsLeaf() || root->NumberOfKeyEntries() != 1) return;
  TPin current(nullptr);
  TPage* page = root;
  while (!page->IsLeaf() && page->NumberOfKeyEntries() == 1) {
    std::int32_t child = page->Value(1);
    SetNextFreePage(page);
    TPage* next = GetPage(child);
    if (!next) RaiseIndex(VE_INDEXCORRUPT);
    current.Reset(next);
    next->SetPageType(next->IsLeaf() ? ptRootLeaf : ptRoot);
    next->SetLeftPageOffset(0);
    next->SetRightPageOffset(0);
    next->parentPageOffset = 0;
    SetRootPtr(child);
    page = next;
  }
}

}  // namespace Dbindx
