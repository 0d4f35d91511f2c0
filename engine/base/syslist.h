// The engine's pointer list and its sort.
//
// TSystemList is an ordered list of untyped item references (void*), used by
// the data, index and BLOB files for their caches and lock lists.  The list
// owns its item storage, never the items: Clear, Delete and the destructor
// leave the items alone.  Storage comes zero-filled from the engine allocator
// (VE_OSENOMEM when memory runs out); a list holds at most MaxListSize items.
//
// Growth (Grow, used when an Add or Insert finds the list full): a capacity
// above 64 grows by a quarter, above 8 by 16, otherwise by 4, so an empty
// list runs through 4, 8, 12, 28, 44, 60, 76, 95, ...
//
// Errors are the platform's list error, EListError, with the texts
//   "List index out of bounds (%d)"      an index outside 0 to count - 1
//   "List capacity out of bounds (%d)"   a capacity below the count or above MaxListSize
//   "List count out of bounds (%d)"      a negative count or one above MaxListSize
// where %d is the offending value.  They are raised through the virtual
// Error, which must not return (if an override does, EListError is thrown).
//
// QuickSort sorts item references in place with a compare function that
// returns a negative, zero or positive number; Sort sorts the whole list.
// The order of items that compare equal is not kept.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/base/alloc.h"

namespace Dbbase {

inline constexpr std::int32_t MaxListSize = 262140;

// The platform's list error.
class EListError : public std::runtime_error {
 public:
  explicit EListError(const std::string& message) : std::runtime_error(message) {}
};

using TListSortCompare = std::function<int(void* a, void* b)>;

// Sorts items[low..high] (inclusive) in place; nothing when low >= high.
void QuickSort(void** items, std::int32_t low, std::int32_t high, const TListSortCompare& compare);

class TSystemList : public TEngineObject {
 public:
  TSystemList() = default;
  TSystemList(const TSystemList&) = delete;
  TSystemList& operator=(const TSystemList&) = delete;
  ~TSystemList() override;

  // Appends item, growing when full; returns its index.
  std::int32_t Add(void* item);
  // Inserts item before index; index == Count() appends.
  void Insert(std::int32_t index, void* item);
  // Removes the item at index; later items move down.
  void Delete(std::int32_t index);
  // Deletes the first occurrence of item; its former index, or -1.
  std::int32_t Remove(void* item);
  // First index of item, or -1.
  std::int32_t IndexOf(void* item) const;
  void Exchange(std::int32_t i, std::int32_t j);
  // Takes the item at from out and inserts it again at to.
  void Move(std::int32_t from, std::int32_t to);

  void* Get(std::int32_t index) const;
  void Put(std::int32_t index, void* item);
  void* operator[](std::int32_t index) const { return Get(index); }
  void* First() const { return Get(0); }
  void* Last() const { return Get(count_ - 1); }

  // Count and capacity become 0 and the storage is released.
  void Clear();
  // Removes every null item, keeping the order of the rest.
  void Pack();
  // Grows when full; returns the list.
  TSystemList& Expand();

  std::int32_t Capacity() const { return capacity_; }
  void SetCapacity(std::int32_t capacity);
  std::int32_t Count() const { return count_; }
  // New items are null; a count above the capacity raises the capacity to it.
  void SetCount(std::int32_t count);

  void Sort(const TListSortCompare& compare);

  // The item storage: Count() references (nullptr while the capacity is 0).
  void* const* List() const { return items_; }

 protected:
  virtual void Grow();
  // Raises the list error; message holds one "%d" for data.  Must not return.
  virtual void Error(std::string_view message, std::int32_t data) const;

 private:
  [[noreturn]] void Fail(std::string_view message, std::int32_t data) const;
  void CheckIndex(std::int32_t index) const;

  void** items_ = nullptr;
  std::int32_t count_ = 0;
  std::int32_t capacity_ = 0;
};

}  // namespace Dbbase
