// TIndexFile: VerifyIndex, the walk that checks every invariant of a tree.
#include "engine/index/indexfile.h"

#include <cstring>
#include <string>
#include <vector>

#include "engine/base/errors.h"
#include "engine/index/indexfile_internal.h"

namespace Dbindx {

using namespace Dbbase;

// ---- verification ---------------------------------------------------------------------------

namespace {
// Raises VE_INDEXCORRUPT with the file name and the text of the failed check, and never returns,
// so no later check runs on a tree that already failed.
[[noreturn]] void VerifyFail(const std::string& file, const char* what) {
  RaiseError(VE_INDEXCORRUPT, file, {}, {}, what);
}
}  // namespace

// Checks the page at offset, then its subtrees depth first and left to right, and returns the
// number of leaf keys below it. leafDepth holds the depth of the first leaf reached (-1 before
// that). levels collects each depth's page offsets in visit order. low is the parent entry's key,
// which must equal this page's first key; it is null for the root.
std::int32_t TIndexFile::VerifySubtree(std::int32_t offset, int depth, int& leafDepth,
                                       std::vector<std::vector<std::int32_t>>& levels, const std::uint8_t* low) {
  // The depth limit ends the recursion when child pointers form a cycle.
  if (depth > static_cast<int>(kMaxTreeDepth)) VerifyFail(FileName(), "tree too deep");
  TPin page(GetPage(offset));
  if (!page.get()) VerifyFail(FileName(), "page missing");
  const int n = page->NumberOfKeyEntries();
  const bool root = depth == 0;
  if (n == 0) VerifyFail(FileName(), "empty page");
  // The root must carry a root type (ptRootLeaf or ptRoot) and every other page ptLeaf or ptInner,
  // chosen by its leaf flag.
  std::uint8_t expectType = page->IsLeaf() ? (root ? ptRootLeaf : ptLeaf) : (root ? ptRoot : ptInner);
  if (page->PageType() != expectType) VerifyFail(FileName(), "wrong page type");
  if (page->Overflows()) VerifyFail(FileName(), "page overfull");
  // A compressed leaf is written to a page image and read back into a fresh page; the entry count
  // and every key and value must come back unchanged.
  if (page->IsCompressedLeaf()) {
    TPage copy(page->KeyInfo());
    std::vector<std::uint8_t> image(PageSize);
    bool wasModified = page->modified;
    page->Write(image.data());
    if (wasModified) page->MarkModified();  // Write clears it; a dirty page still has to reach the disk
    copy.Read(image.data(), false);
    if (copy.NumberOfKeyEntries() != n) VerifyFail(FileName(), "compressed entries do not read back");
    for (int i = 1; i <= n; ++i)
      if (std::memcmp(copy.Key(i), page->Key(i), info_.KeySize) != 0 || copy.Value(i) != page->Value(i))
        VerifyFail(FileName(), "compressed entries do not read back");
  }
  if (!root && page->IsLeaf() == false && n < 1) VerifyFail(FileName(), "non-leaf page empty");
  // A parent entry's key must equal the first key of its child, which is the rule
  // UpdateUpperIndexKeys keeps.
  if (low && std::memcmp(page->Key(1), low, info_.KeySize) != 0) VerifyFail(FileName(), "parent key is not the child's first key");
  for (int i = 2; i <= n; ++i)
    if (Compare(page->Key(i - 1), page->Key(i), info_.KeySize) >= 0) VerifyFail(FileName(), "keys out of order within a page");
  // Children are visited in entry order, so each levels[depth] lists its pages from left to right.
  // VerifyIndex checks the level links against that order.
  if (static_cast<int>(levels.size()) <= depth) levels.resize(depth + 1);
  levels[depth].push_back(offset);
  if (page->IsLeaf()) {
    if (leafDepth < 0) leafDepth = depth;
    if (leafDepth != depth) VerifyFail(FileName(), "leaves at different depths");
    return n;
  }
  std::int32_t total = 0;
  // The keys, child offsets and counts are copied out before the pin is released below, so the
  // descent keeps no ancestor page pinned.
  std::vector<std::uint8_t> keys(static_cast<std::size_t>(n) * info_.KeySize);
  std::vector<std::int32_t> children(n), counts(n);
  for (int i = 1; i <= n; ++i) {
    std::memcpy(keys.data() + (i - 1) * info_.KeySize, page->Key(i), info_.KeySize);
    children[i - 1] = page->Value(i);
    counts[i - 1] = page->LowerCount(i);
  }
  page.Reset(nullptr);
  for (int i = 0; i < n; ++i) {
    std::int32_t below = VerifySubtree(children[i], depth + 1, leafDepth, levels, keys.data() + i * info_.KeySize);
    // Each entry's stored count must equal the keys actually found below it: entries counting 3
    // and 5 over subtrees holding 3 and 4 keys fail at the second.
    if (below != counts[i]) VerifyFail(FileName(), "subtree count differs");
    total += below;
  }
  return total;
}

// Returns the tree's key count, or 0 for physical order or an empty tree. It can also append the
// tree pages, level by level from the root, and the free pages to the given vectors.
std::int32_t TIndexFile::VerifyIndex(std::vector<std::int32_t>* treePages, std::vector<std::int32_t>* freePages) {
  if (PhysicalOrder()) return 0;
  // A definition no key can have (a damaged header) has no tree to check.
  if (info_.KeySize <= 0 || info_.KeySize > MaxKeySize) VerifyFail(FileName(), "invalid key size");
  std::vector<std::vector<std::int32_t>> levels;
  int leafDepth = -1;
  std::int32_t keys = 0;
  if (GetRootPtr()) keys = VerifySubtree(GetRootPtr(), 0, leafDepth, levels, nullptr);
  // Every level is one doubly linked list in key order.
  std::array<std::uint8_t, MaxKeySize> lastKey{};
  // lastKey holds the previous page's last key, so each page's first key must sort after it.
  for (auto& level : levels) {
    for (std::size_t i = 0; i < level.size(); ++i) {
      TPin page(GetPage(level[i]));
      std::int32_t expectLeft = i ? level[i - 1] : 0;
      std::int32_t expectRight = i + 1 < level.size() ? level[i + 1] : 0;
      if (page->LeftPageOffset() != expectLeft || page->RightPageOffset() != expectRight)
        VerifyFail(FileName(), "level links broken");
      if (i && Compare(lastKey.data(), page->Key(1), info_.KeySize) >= 0) VerifyFail(FileName(), "keys out of order across pages");
      std::memcpy(lastKey.data(), page->Key(page->NumberOfKeyEntries()), info_.KeySize);
    }
    if (treePages) treePages->insert(treePages->end(), level.begin(), level.end());
  }
  // The free list: distinct pages inside the file, no cycle.
  std::int32_t head = Slot(keyIndex_).NextFreePagePtr;
  std::vector<std::int32_t> seen;
  // Each free link must lie between the header and the end of the file. Seeing more links than the
  // file has pages means the list loops.
  while (head) {
    if (head < IndexHeaderSize || head >= GetFileSize() || seen.size() > static_cast<std::size_t>(GetFileSize() / PageSize))
      VerifyFail(FileName(), "free list broken");
    seen.push_back(head);
    TPin page(GetPage(head, true));
    head = page->RightPageOffset();
  }
  if (freePages) freePages->insert(freePages->end(), seen.begin(), seen.end());
  return keys;
}

// Visits leaf entries in index order and stops as soon as visit returns false.
void TIndexFile::ForEachLeafEntry(const std::function<bool(const std::uint8_t*, std::int32_t)>& visit) {
  if (PhysicalOrder() || !GetRootPtr()) return;
  // Down the first entries to the leftmost leaf, then along the leaf level.
  std::int32_t offset = GetRootPtr();
  for (std::size_t depth = 0;; ++depth) {
    TPin page(GetPage(offset));
    if (!page.get() || page->NumberOfKeyEntries() == 0 || depth > kMaxTreeDepth) VerifyFail(FileName(), "page missing");
    if (page->IsLeaf()) break;
    offset = page->Value(1);
  }
  const std::int64_t pages = GetFileSize() / PageSize;
  // A leaf chain longer than the file's page count can only be a loop.
  for (std::int64_t leaves = 0; offset; ++leaves) {
    if (leaves > pages) VerifyFail(FileName(), "level links broken");
    TPin page(GetPage(offset));
    if (!page.get()) VerifyFail(FileName(), "page missing");
    const int n = page->NumberOfKeyEntries();
    for (int i = 1; i <= n; ++i)
      if (!visit(page->Key(i), page->Value(i))) return;
    offset = page->RightPageOffset();
  }
}

// Tells whether key is stored with this record number. LocateKey finds the first exact match, then
// StepPos moves forward while the key stays equal.
bool TIndexFile::HoldsEntry(const std::uint8_t* key, std::int32_t record) {
  if (PhysicalOrder()) return false;
  TPos p;
  bool exact = false;
  if (!LocateKey(key, info_.KeySize, true, p, &exact) || !exact) return false;
  // A damaged unique index may hold the key more than once: each is looked at.
  for (;;) {
    if (p.record == record) return true;
    if (!StepPos(p, true)) return false;
    TPin page(GetPage(p.page));
    if (!page.get() || std::memcmp(page->Key(p.entry), key, info_.KeySize) != 0) return false;
  }
}

}  // namespace Dbindx
