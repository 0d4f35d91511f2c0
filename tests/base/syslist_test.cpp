/*
 * Tests a growable list of untyped pointers: adding, inserting, deleting, moving, packing, sorting
 * and resizing, with bounds checks on every index, count and capacity. Items are small integers
 * cast to pointers, so contents compare as numbers. Out-of-range requests go through a virtual
 * Error method and end in an EListError that names the offending value, with the list left
 * unchanged.
 */
#include "engine/base/syslist.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

using namespace Dbbase;

namespace {

// P and V convert between integers and pointers so list items can be written and read as numbers.
void* P(std::intptr_t v) { return reinterpret_cast<void*>(v); }
std::intptr_t V(void* p) { return reinterpret_cast<std::intptr_t>(p); }

std::vector<std::intptr_t> Items(const TSystemList& list) {
  std::vector<std::intptr_t> out;
  for (std::int32_t i = 0; i < list.Count(); ++i) out.push_back(V(list.Get(i)));
  return out;
}

// Runs f and returns the message of the EListError it throws, or "(no error)" if it throws none.
std::string ListErrorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const EListError& e) {
    return e.what();
  }
  return "(no error)";
}

// Orders items by their integer value and returns -1, 0 or 1, as the sort routines expect.
int CompareValues(void* a, void* b) {
  return V(a) < V(b) ? -1 : V(a) > V(b) ? 1 : 0;
}

}  // namespace

TEST(SystemList, GrowthRunsThroughTheDocumentedCapacities) {
  TSystemList list;
  std::vector<std::int32_t> seen;
  for (std::intptr_t i = 1; i <= 95; ++i) {
    list.Add(P(i));
    if (seen.empty() || seen.back() != list.Capacity()) seen.push_back(list.Capacity());
  }
  // The expected capacities step by 4 up to 12, then by 16 while at most 64, then by a quarter: 76
  // plus 19 gives 95.
  EXPECT_EQ(seen, (std::vector<std::int32_t>{4, 8, 12, 28, 44, 60, 76, 95}));
  EXPECT_EQ(list.Count(), 95);
  EXPECT_EQ(V(list.First()), 1);
  EXPECT_EQ(V(list.Last()), 95);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Capacity(), 0);
  EXPECT_EQ(list.List(), nullptr);
}

TEST(SystemList, EditingKeepsOrder) {
  TSystemList list;
  for (std::intptr_t i = 1; i <= 5; ++i) EXPECT_EQ(list.Add(P(i)), i - 1);
  list.Insert(0, P(10));
  // Inserting at index Count appends; an index one past it is an error, as the error cases below
  // show.
  list.Insert(6, P(60));  // at the count: appends
  list.Insert(3, P(30));
  EXPECT_EQ(Items(list), (std::vector<std::intptr_t>{10, 1, 2, 30, 3, 4, 5, 60}));
  list.Delete(0);
  // Remove deletes the first match and returns its index, or -1 when the value is absent.
  EXPECT_EQ(list.Remove(P(30)), 2);
  EXPECT_EQ(list.Remove(P(99)), -1);
  EXPECT_EQ(Items(list), (std::vector<std::intptr_t>{1, 2, 3, 4, 5, 60}));
  list.Exchange(0, 5);
  EXPECT_EQ(Items(list), (std::vector<std::intptr_t>{60, 2, 3, 4, 5, 1}));
  // Move takes the item out and reinserts it at the target. Here 60 leaves index 0, the rest shift
  // left, and 60 lands at index 3.
  list.Move(0, 3);
  EXPECT_EQ(Items(list), (std::vector<std::intptr_t>{2, 3, 4, 60, 5, 1}));
  list.Move(4, 1);
  EXPECT_EQ(Items(list), (std::vector<std::intptr_t>{2, 5, 3, 4, 60, 1}));
  list.Put(2, nullptr);
  list.Put(4, nullptr);
  EXPECT_EQ(list.IndexOf(nullptr), 2);
  // Pack removes every null item and keeps the rest in order.
  list.Pack();
  EXPECT_EQ(Items(list), (std::vector<std::intptr_t>{2, 5, 4, 1}));
  list.Add(P(4));
  EXPECT_EQ(list.IndexOf(P(4)), 2);  // the first occurrence
  EXPECT_EQ(list.Remove(P(4)), 2);
  EXPECT_EQ(Items(list), (std::vector<std::intptr_t>{2, 5, 1, 4}));
}

TEST(SystemList, CountAndCapacity) {
  TSystemList list;
  list.Add(P(7));
  // Raising the count fills new slots with null. Lowering it discards items, so raising it again
  // gives nulls, not the old values.
  list.SetCount(4);  // new items are empty
  EXPECT_EQ(Items(list), (std::vector<std::intptr_t>{7, 0, 0, 0}));
  EXPECT_GE(list.Capacity(), 4);
  list.SetCount(1);
  list.SetCount(3);  // items dropped earlier do not come back
  EXPECT_EQ(Items(list), (std::vector<std::intptr_t>{7, 0, 0}));
  list.SetCapacity(100);
  EXPECT_EQ(list.Capacity(), 100);
  EXPECT_EQ(Items(list), (std::vector<std::intptr_t>{7, 0, 0}));
  // Capacity may drop to the count but not below it. Expand grows only a full list, here by 4 from
  // 3 to 7.
  list.SetCapacity(3);
  EXPECT_EQ(list.Capacity(), 3);
  list.Expand();  // full: grows
  EXPECT_EQ(list.Capacity(), 7);
  list.Expand();  // not full: unchanged
  EXPECT_EQ(list.Capacity(), 7);

  // Near the ceiling the last growth step stops at it, then the list is full.
  TSystemList big;
  big.SetCapacity(MaxListSize - 10);
  big.SetCount(MaxListSize - 10);
  // Growth that would pass MaxListSize is clamped to it.
  big.Add(P(1));
  EXPECT_EQ(big.Capacity(), MaxListSize);
  big.SetCount(MaxListSize);
  EXPECT_EQ(ListErrorText([&] { big.Add(P(2)); }), "List capacity out of bounds (327675)");
  EXPECT_EQ(big.Count(), MaxListSize);
}

TEST(SystemList, ErrorsNameTheOffendingValue) {
  TSystemList list;
  list.Add(P(1));
  list.Add(P(2));
  struct Case {
    const char* what;
    std::function<void()> call;
    const char* message;
  };
  const Case cases[] = {
      {"Get -1", [&] { list.Get(-1); }, "List index out of bounds (-1)"},
      {"Get count", [&] { list.Get(2); }, "List index out of bounds (2)"},
      {"Put", [&] { list.Put(5, nullptr); }, "List index out of bounds (5)"},
      {"Delete", [&] { list.Delete(2); }, "List index out of bounds (2)"},
      {"Insert past count", [&] { list.Insert(3, nullptr); }, "List index out of bounds (3)"},
      {"Insert negative", [&] { list.Insert(-1, nullptr); }, "List index out of bounds (-1)"},
      {"Exchange", [&] { list.Exchange(0, 9); }, "List index out of bounds (9)"},
      {"Move", [&] { list.Move(0, 2); }, "List index out of bounds (2)"},
      {"capacity below count", [&] { list.SetCapacity(1); }, "List capacity out of bounds (1)"},
      {"capacity above limit", [&] { list.SetCapacity(MaxListSize + 1); }, "List capacity out of bounds (262141)"},
      {"negative count", [&] { list.SetCount(-1); }, "List count out of bounds (-1)"},
      {"count above limit", [&] { list.SetCount(MaxListSize + 1); }, "List count out of bounds (262141)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ListErrorText(c.call), c.message) << c.what;
  // Every failed call left the two items untouched.
  EXPECT_EQ(Items(list), (std::vector<std::intptr_t>{1, 2}));  // nothing changed

  TSystemList empty;
  // On an empty list, First reports index 0 and Last reports index -1, its count minus one.
  EXPECT_EQ(ListErrorText([&] { empty.First(); }), "List index out of bounds (0)");
  EXPECT_EQ(ListErrorText([&] { empty.Last(); }), "List index out of bounds (-1)");
}

TEST(SystemList, AnOverriddenErrorIsUsedAndMayNotReturn) {
  struct Quiet : TSystemList {
    mutable int calls = 0;
    void Error(std::string_view, std::int32_t) const override { ++calls; }  // returns: not allowed
  };
  Quiet list;
  // Even when an override of Error returns, Get still throws EListError after calling it once.
  EXPECT_THROW(list.Get(0), EListError);
  EXPECT_EQ(list.calls, 1);
}

TEST(SystemList, SortAndQuickSort) {
  std::mt19937 rng(11);
  for (int n : {0, 1, 2, 3, 17, 500}) {
    SCOPED_TRACE(testing::Message() << "seed 11 n " << n);
    TSystemList list;
    std::vector<std::intptr_t> want;
    for (int i = 0; i < n; ++i) {
      std::intptr_t v = static_cast<std::intptr_t>(rng() % 50);  // with duplicates
      list.Add(P(v));
      want.push_back(v);
    }
    // Random sizes from 0 to 500 with duplicate values (seed 11) are checked against std::sort.
    list.Sort(CompareValues);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Items(list), want);
  }

  // QuickSort on part of an array, descending by a capturing comparator.
  std::vector<void*> items = {P(5), P(1), P(4), P(2), P(3), P(0)};
  int calls = 0;
  // QuickSort takes inclusive bounds, so only indices 1 to 4 are reordered, here descending, while
  // the 5 and 0 at the ends stay put. A capturing lambda is accepted as the comparator.
  QuickSort(items.data(), 1, 4, [&](void* a, void* b) { ++calls; return CompareValues(b, a); });
  std::vector<std::intptr_t> got;
  for (void* p : items) got.push_back(V(p));
  EXPECT_EQ(got, (std::vector<std::intptr_t>{5, 4, 3, 2, 1, 0}));
  EXPECT_GT(calls, 0);
}
