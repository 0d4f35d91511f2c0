/*
 * Implements TSystemList, a growable array of void* references kept in one block from the engine
 * allocator, plus a sort over a range of such references. Every size change goes through
 * SetCapacity, which Add and Insert reach through Expand and the virtual Grow. Bounds checks go
 * through Fail, which calls the virtual Error and throws EListError itself if an override returns.
 * Delete, Pack and SetCount null the slots they vacate, so slots from count_ up to capacity_ stay
 * null.
 */
#include "engine/base/syslist.h"

#include <algorithm>
#include <cstring>

namespace Dbbase {

namespace {

constexpr std::string_view kIndexError = "List index out of bounds (%d)";
constexpr std::string_view kCapacityError = "List capacity out of bounds (%d)";
constexpr std::string_view kCountError = "List count out of bounds (%d)";

// Replaces only the first "%d" with the decimal value, so kIndexError with 7 gives "List index out
// of bounds (7)"; a message without "%d" comes back unchanged.
std::string FormatListError(std::string_view message, std::int32_t data) {
  std::string text(message);
  auto at = text.find("%d");
  if (at != std::string::npos) text.replace(at, 2, std::to_string(data));
  return text;
}

}  // namespace

void QuickSort(void** items, std::int32_t low, std::int32_t high, const TListSortCompare& compare) {
  if (!items || low >= high) return;
  // std::sort takes a half-open range, hence high + 1; compare must give a consistent order, and
  // items that compare equal may end up in any order.
  std::sort(items + low, items + high + 1, [&](void* a, void* b) { return compare(a, b) < 0; });
}

TSystemList::~TSystemList() {
  void* p = items_;
  SafeGlobalFreePtr(p);
}

void TSystemList::Error(std::string_view message, std::int32_t data) const {
  throw EListError(FormatListError(message, data));
}

void TSystemList::Fail(std::string_view message, std::int32_t data) const {
  Error(message, data);
  throw EListError(FormatListError(message, data));  // an override that returned
}

void TSystemList::CheckIndex(std::int32_t index) const {
  if (index < 0 || index >= count_) Fail(kIndexError, index);
}

void TSystemList::Grow() {
  // The step depends on the current capacity: 76 gives 76 / 4 = 19 and so 95, 12 gives 16 and so
  // 28, and 8 or less gives 4.
  std::int32_t delta = capacity_ > 64 ? capacity_ / 4 : capacity_ > 8 ? 16 : 4;
  // Near the ceiling the last step only reaches it; at the ceiling
  // SetCapacity reports the capacity error.
  std::int32_t target = capacity_ + delta;
  if (capacity_ < MaxListSize && target > MaxListSize) target = MaxListSize;
  SetCapacity(target);
}

TSystemList& TSystemList::Expand() {
  // Only a full list grows, so a reallocation happens once per Grow step, not once per added item.
  if (count_ == capacity_) Grow();
  return *this;
}

std::int32_t TSystemList::Add(void* item) {
  Expand();
  items_[count_] = item;
  // Returns the slot the item went into, which is the count before the increment.
  return count_++;
}

void TSystemList::Insert(std::int32_t index, void* item) {
  // The index is checked before Expand, so a bad index fails without growing the block; index ==
  // count_ is allowed and appends.
  if (index < 0 || index > count_) Fail(kIndexError, index);
  Expand();
  // Shifts the tail up one slot into the room that Expand guaranteed.
  if (index < count_)
    std::memmove(items_ + index + 1, items_ + index, static_cast<std::size_t>(count_ - index) * sizeof(void*));
  items_[index] = item;
  ++count_;
}

void TSystemList::Delete(std::int32_t index) {
  CheckIndex(index);
  // Decrementing first makes count_ - index the number of items after the deleted one, and makes
  // items_[count_] the vacated last slot, which is then nulled.
  --count_;
  if (index < count_)
    std::memmove(items_ + index, items_ + index + 1, static_cast<std::size_t>(count_ - index) * sizeof(void*));
  items_[count_] = nullptr;
}

std::int32_t TSystemList::IndexOf(void* item) const {
  for (std::int32_t i = 0; i < count_; ++i)
    if (items_[i] == item) return i;
  return -1;
}

std::int32_t TSystemList::Remove(void* item) {
  std::int32_t index = IndexOf(item);
  if (index >= 0) Delete(index);
  return index;
}

void TSystemList::Exchange(std::int32_t i, std::int32_t j) {
  CheckIndex(i);
  CheckIndex(j);
  std::swap(items_[i], items_[j]);
}

void TSystemList::Move(std::int32_t from, std::int32_t to) {
  // Equal positions return before the index checks, so Move(k, k) succeeds even when k is out of
  // range.
  if (from == to) return;
  CheckIndex(from);
  CheckIndex(to);
  void* item = items_[from];
  // Moving forward shifts the items from from + 1 to to down one slot; moving back shifts the
  // items from to up to from - 1 up one slot. For example, from 1 to 3 on [a,b,c,d] gives
  // [a,c,d,b].
  if (from < to)
    std::memmove(items_ + from, items_ + from + 1, static_cast<std::size_t>(to - from) * sizeof(void*));
  else
    std::memmove(items_ + to + 1, items_ + to, static_cast<std::size_t>(from - to) * sizeof(void*));
  items_[to] = item;
}

void* TSystemList::Get(std::int32_t index) const {
  CheckIndex(index);
  return items_[index];
}

void TSystemList::Put(std::int32_t index, void* item) {
  CheckIndex(index);
  items_[index] = item;
}

void TSystemList::Clear() {
  // The count is zeroed first because SetCapacity rejects a capacity below the count.
  count_ = 0;
  SetCapacity(0);
}

void TSystemList::Pack() {
  std::int32_t kept = 0;
  // Compacts in place, with kept never ahead of i, and then nulls the vacated tail.
  for (std::int32_t i = 0; i < count_; ++i)
    if (items_[i]) items_[kept++] = items_[i];
  for (std::int32_t i = kept; i < count_; ++i) items_[i] = nullptr;
  count_ = kept;
}

void TSystemList::SetCapacity(std::int32_t capacity) {
  // Fail does not return, so the reallocation below only ever sees a capacity from count_ up to
  // MaxListSize.
  if (capacity < count_ || capacity > MaxListSize) Fail(kCapacityError, capacity);
  if (capacity == capacity_) return;
  // The allocator zero-fills the slots a block gains, so unused slots are
  // always null.
  items_ = static_cast<void**>(SafeGlobalReAllocPtr(items_, static_cast<std::size_t>(capacity) * sizeof(void*)));
  capacity_ = capacity;
}

void TSystemList::SetCount(std::int32_t count) {
  if (count < 0 || count > MaxListSize) Fail(kCountError, count);
  // Grows to exactly the requested count, without the extra slots Grow would add.
  if (count > capacity_) SetCapacity(count);
  // Slots that become live are nulled; on a shrink, the slots dropped from the count are nulled so
  // unused storage stays null.
  if (count > count_) {
    std::memset(items_ + count_, 0, static_cast<std::size_t>(count - count_) * sizeof(void*));
  } else if (count < count_) {
    std::memset(items_ + count, 0, static_cast<std::size_t>(count_ - count) * sizeof(void*));
  }
  count_ = count;
}

void TSystemList::Sort(const TListSortCompare& compare) {
  // A list of zero or one item is already sorted.
  if (count_ > 1) QuickSort(items_, 0, count_ - 1, compare);
}

}  // namespace Dbbase
