#include "engine/base/writecache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

using namespace Dbbase;

namespace {

struct TPinLimit : std::runtime_error {
  TPinLimit() : std::runtime_error("pin limit") {}
};

// The smallest entry: a one-byte image.
class TToy : public TCacheEntry<TToy> {
 public:
  explicit TToy(std::int32_t key = 0, std::uint8_t value = 0) : value(value) { SetCacheKey(key); }
  virtual ~TToy() = default;
  bool& DirtyFlag() { return dirty; }
  std::uint16_t& PinCount() { return pins; }
  [[noreturn]] void RaisePinLimit() const { throw TPinLimit(); }
  void Rekey(std::int32_t key) { SetCacheKey(key); }
  void MarkDirty() {
    dirty = true;
    NoteDirty();
  }

  bool dirty = false;
  std::uint16_t pins = 0;
  std::uint8_t value;
};

using TCache = TWriteCache<TToy>;

// A cache holding the keys given, the last of them at the front.
std::vector<TToy*> Fill(TCache& cache, const std::vector<std::int32_t>& keys) {
  std::vector<TToy*> out;
  for (std::int32_t k : keys) {
    out.push_back(new TToy(k, static_cast<std::uint8_t>(k)));
    cache.PushFront(out.back());
  }
  return out;
}

TEST(WriteCacheTest, PinsAreCountedBoundedAndReleasedByTheGuard) {
  TCache cache;
  TToy* e = Fill(cache, {1})[0];
  for (int i = 0; i < MaxEntryPins; ++i) TCache::Pin(e);
  EXPECT_THROW(TCache::Pin(e), TPinLimit);
  EXPECT_EQ(e->pins, MaxEntryPins);
  e->pins = 0;
  TCache::Unpin(e);
  EXPECT_EQ(e->pins, 0) << "an unpin never goes below 0";

  TCache::Pin(e);
  {
    TPinned<TToy> pin(e);
    TPinned<TToy> moved(std::move(pin));
    EXPECT_FALSE(pin);
    EXPECT_EQ(moved.get(), e);
    EXPECT_EQ(e->pins, 1) << "moving a guard moves the pin, it takes none";
  }
  EXPECT_EQ(e->pins, 0);

  // A failure inside the scope releases the pin as well.
  try {
    TCache::Pin(e);
    TPinned<TToy> pin(e);
    throw std::runtime_error("step failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(e->pins, 0);

  TCache::Pin(e);
  TPinned<TToy> pin(e);
  TToy* kept = pin.Release();
  pin.Reset();
  EXPECT_EQ(kept->pins, 1) << "Release gives the pin up without releasing it";
}

TEST(WriteCacheTest, LookupFollowsKeysThroughInsertsRekeysAndDestroys) {
  // Random operations checked against a map: record numbers (consecutive)
  // and page offsets (multiples of 4096) must both stay findable while the
  // table grows and entries leave it.
  for (const std::int32_t spacing : {1, 4096}) {
    TCache cache;
    std::map<std::int32_t, TToy*> model;
    std::mt19937 rng(spacing);
    std::int32_t next = 1;
    for (int step = 0; step < 4000; ++step) {
      const int op = static_cast<int>(rng() % 3);
      if (op == 0 || model.empty()) {
        const std::int32_t key = next++ * spacing;
        auto* e = new TToy(key);
        cache.PushFront(e);
        model[key] = e;
      } else {
        auto it = model.begin();
        std::advance(it, rng() % model.size());
        TToy* e = it->second;
        model.erase(it);
        if (op == 1) {
          cache.Destroy(e);
        } else {
          const std::int32_t key = next++ * spacing;
          e->Rekey(key);
          model[key] = e;
        }
      }
    }
    ASSERT_EQ(cache.Count(), static_cast<std::int32_t>(model.size()));
    for (std::int32_t k = 1; k < next; ++k) {
      auto it = model.find(k * spacing);
      ASSERT_EQ(cache.Find(k * spacing), it == model.end() ? nullptr : it->second) << k * spacing;
    }
  }
  TCache cache;
  TToy* e = Fill(cache, {5})[0];
  e->Rekey(0);
  EXPECT_EQ(cache.Find(5), nullptr);
  EXPECT_EQ(cache.Find(0), nullptr) << "an entry holding nothing is never found";
}

TEST(WriteCacheTest, RecycleTakesTheLeastRecentlyUsedFreeEntryOnly) {
  struct TCase {
    const char* name;
    int pinned, dirty, marked;  // entry (0 = least recently used) made unusable; -1 none
    int expected;               // the entry recycled; -1 none
  };
  const TCase cases[] = {
      {"all free: the oldest", -1, -1, -1, 0},
      {"oldest pinned", 0, -1, -1, 1},
      {"oldest dirty", -1, 0, -1, 1},
      {"oldest marked for read-ahead", -1, -1, 0, 1},
      {"three oldest unusable", 0, 1, 2, -1},
  };
  for (const TCase& c : cases) {
    TCache cache;
    std::vector<TToy*> e = Fill(cache, {1, 2, 3});  // 1 least recently used
    if (c.pinned >= 0) TCache::Pin(e[c.pinned]);
    if (c.dirty >= 0) e[c.dirty]->MarkDirty();
    if (c.marked >= 0) e[c.marked]->SetReadAheadMark(true);
    int calls = 0;
    TToy* got = cache.Recycle(true, [&] { ++calls; return true; });
    EXPECT_EQ(got, c.expected < 0 ? nullptr : e[c.expected]) << c.name;
    EXPECT_EQ(calls, 0) << c.name << ": a transaction never writes back";
  }

  // Using an entry makes it the most recent.
  TCache cache;
  std::vector<TToy*> e = Fill(cache, {1, 2, 3});
  cache.MoveToFront(e[0]);
  EXPECT_EQ(cache.FindVictim(), e[1]);
}

// The cache remembers the keys of the last RecycledKeysKept entries it
// recycled (not entries it only rekeyed or destroyed), and forgets them
// all when emptied.
TEST(WriteCacheTest, RemembersTheKeysItRecycledLast) {
  TCache cache;
  TToy* e = Fill(cache, {7})[0];
  EXPECT_FALSE(cache.RecycledRecently(7));
  const std::int32_t total = static_cast<std::int32_t>(RecycledKeysKept) + 10;
  for (std::int32_t k = 1; k <= total; ++k) {
    e->Rekey(k);
    ASSERT_EQ(cache.Recycle(false, [] { return false; }), e);
  }
  EXPECT_FALSE(cache.RecycledRecently(7)) << "rekeyed away, never recycled";
  EXPECT_FALSE(cache.RecycledRecently(10)) << "older than the last RecycledKeysKept";
  EXPECT_TRUE(cache.RecycledRecently(11));
  EXPECT_TRUE(cache.RecycledRecently(total));
  EXPECT_FALSE(cache.RecycledRecently(0));
  cache.DestroyAll();
  EXPECT_FALSE(cache.RecycledRecently(total));
}

TEST(WriteCacheTest, DirtyEntriesAreParkedUntilAWriteBack) {
  TCache cache;
  std::vector<TToy*> e = Fill(cache, {1, 2, 3, 4});
  e[0]->MarkDirty();
  e[1]->MarkDirty();
  TCache::Pin(e[2]);
  TCache::Pin(e[3]);
  // Inside a transaction: nothing to recycle; the dirty entries are parked.
  EXPECT_EQ(cache.Recycle(true, [] { return true; }), nullptr);
  EXPECT_TRUE(cache.HasParked());
  EXPECT_EQ(cache.ScanBack(), e[2]) << "the next search starts in front of the parked entries";
  EXPECT_EQ(cache.Find(1), e[0]) << "a parked entry stays findable";

  // Outside a transaction the owner writes back (which unparks), then the
  // search runs again and finds the entries it wrote.
  int calls = 0;
  TToy* got = cache.Recycle(false, [&] {
    ++calls;
    cache.UnparkAll();
    std::vector<TToy*> dirty;
    cache.CollectDirty(dirty);
    TZeroBuffer area;
    return WriteBackRuns(dirty, 1, 1, area, [](TToy*, std::uint8_t*) {},
                         [](std::int32_t, const std::uint8_t*, std::size_t) {});
  });
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(got == e[0] || got == e[1]);
  EXPECT_FALSE(e[0]->dirty || e[1]->dirty);

  // Using a parked entry takes it out of the parked segment.
  TCache other;
  std::vector<TToy*> f = Fill(other, {1, 2});
  f[0]->MarkDirty();
  f[1]->MarkDirty();
  EXPECT_EQ(other.FindVictim(), nullptr);
  other.MoveToFront(f[0]);
  f[0]->dirty = false;
  EXPECT_EQ(other.FindVictim(), f[0]);
}

TEST(WriteCacheTest, WriteBackGoesInKeyOrderOneWritePerRunAndKeepsFailedRunsDirty) {
  TCache cache;
  std::vector<TToy*> e = Fill(cache, {7, 2, 3, 9, 1, 5, 8, 20});
  for (TToy* t : e) t->MarkDirty();
  TCache::Pin(cache.Find(20));  // pinned: not due
  TToy* unkeyed = new TToy(0);
  unkeyed->MarkDirty();
  cache.PushFront(unkeyed);
  cache.Find(5)->SetReadAheadMark(true);  // being read: not due

  std::vector<TToy*> dirty;
  cache.CollectDirty(dirty);
  ASSERT_EQ(dirty.size(), 6u);

  // The second run's write fails: it and every later run stay dirty.
  std::vector<std::pair<std::int32_t, std::vector<std::uint8_t>>> writes;
  TZeroBuffer area;
  auto encode = [](TToy* t, std::uint8_t* image) { image[0] = t->value; };
  auto failing = [&](std::int32_t key, const std::uint8_t* bytes, std::size_t count) {
    if (writes.size() == 1) throw std::runtime_error("disk full");
    writes.emplace_back(key, std::vector<std::uint8_t>(bytes, bytes + count));
  };
  EXPECT_THROW(WriteBackRuns(dirty, 1, 1, area, encode, failing), std::runtime_error);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].first, 1);
  EXPECT_EQ(writes[0].second, (std::vector<std::uint8_t>{1, 2, 3}));
  for (std::int32_t k : {1, 2, 3}) EXPECT_FALSE(cache.Find(k)->dirty) << k;
  for (std::int32_t k : {7, 8, 9}) EXPECT_TRUE(cache.Find(k)->dirty) << k << " was not written";

  // The next write-back writes what is left, one run.
  dirty.clear();
  writes.clear();
  cache.Find(5)->SetReadAheadMark(false);
  cache.MarkRun(7, 3, 1, true);
  cache.MarkRun(7, 3, 1, false);
  cache.CollectDirty(dirty);
  EXPECT_TRUE(WriteBackRuns(dirty, 1, 1, area, encode, [&](std::int32_t key, const std::uint8_t* bytes, std::size_t count) {
    writes.emplace_back(key, std::vector<std::uint8_t>(bytes, bytes + count));
  }));
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], (std::pair<std::int32_t, std::vector<std::uint8_t>>{5, {5}}));
  EXPECT_EQ(writes[1], (std::pair<std::int32_t, std::vector<std::uint8_t>>{7, {7, 8, 9}}));
  dirty.clear();
  cache.CollectDirty(dirty);
  EXPECT_TRUE(dirty.empty());
  EXPECT_FALSE(WriteBackRuns(dirty, 1, 1, area, encode, failing)) << "nothing to write";
}

}  // namespace

namespace {

// UnpinAll and CollectDirty visit only the members listed as pinned or
// dirty: every way an entry comes to be pinned or dirty must list it, and
// an entry that leaves the cache must leave the lists.
TEST(WriteCacheTest, OnlyListedMembersAreVisitedAndEveryPinOrChangeIsListed) {
  TCache cache;
  TToy* early = new TToy(4, 4);
  early->MarkDirty();  // dirty and pinned before it joins the cache
  TCache::Pin(early);
  std::vector<TToy*> e = Fill(cache, {1, 2, 3});
  cache.PushFront(early);
  TCache::Pin(e[0]);
  TCache::Pin(e[0]);
  TCache::Pin(e[1]);
  TCache::Unpin(e[1]);
  cache.UnpinAll();
  for (TToy* t : {early, e[0], e[1], e[2]}) EXPECT_EQ(t->pins, 0) << t->CacheKey();

  TZeroBuffer area;
  auto writeBack = [&] {
    std::vector<TToy*> dirty;
    cache.CollectDirty(dirty);
    std::vector<std::int32_t> keys;
    WriteBackRuns(dirty, 1, 1, area, [](TToy*, std::uint8_t*) {},
                  [&](std::int32_t key, const std::uint8_t*, std::size_t count) {
                    for (std::size_t k = 0; k < count; ++k) keys.push_back(key + static_cast<std::int32_t>(k));
                  });
    return keys;
  };
  EXPECT_EQ(writeBack(), (std::vector<std::int32_t>{4}));
  e[2]->MarkDirty();
  e[2]->MarkDirty();
  EXPECT_EQ(writeBack(), (std::vector<std::int32_t>{3})) << "listed once however often it changes";
  EXPECT_TRUE(writeBack().empty());
  e[2]->MarkDirty();  // changed again after a write-back found it clean
  EXPECT_EQ(writeBack(), (std::vector<std::int32_t>{3}));

  // A destroyed member leaves both lists (the sanitizers see a stale one),
  // and the members listed after it stay listed.
  for (TToy* t : {e[0], e[1], e[2], early}) {
    t->MarkDirty();
    TCache::Pin(t);
  }
  cache.Destroy(e[1]);
  EXPECT_EQ(writeBack(), (std::vector<std::int32_t>{})) << "all pinned";
  cache.UnpinAll();
  for (TToy* t : {e[0], e[2], early}) EXPECT_EQ(t->pins, 0) << t->CacheKey();
  EXPECT_EQ(writeBack(), (std::vector<std::int32_t>{1, 3, 4}));
  EXPECT_TRUE(writeBack().empty());
}

}  // namespace
