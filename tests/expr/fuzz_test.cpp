// Random and damaged filter records: each is refused with an engine error
// or becomes a tree that can be copied, optimised, evaluated and freed.
#include <gtest/gtest.h>

#include <random>

#include "engine/base/session.h"
#include "engine/expr/evaluate.h"
#include "engine/expr/filterrecord.h"
#include "engine/expr/optimize.h"
#include "tests/expr/exprtest_util.h"

using namespace Dbexpr;
using namespace exprtest;
namespace db = Dbbase;

namespace {

// Reports an index for every odd field number and counts 50 keys out of 60 records. The saved
// index is always 0.
class TAnyIndex : public TOptimizationIndex {
 public:
  std::int32_t SaveCurrentIndex() override { return 0; }
  void RestoreCurrentIndex(std::int32_t) override {}
  // With fields numbered from 1 in Add order, S, B, F and DT count as indexed.
  bool ChangeToIndexForField(std::uint16_t field, bool, bool) override { return field % 2 == 1; }
  std::uint32_t GetOptimizationCount(TFilterOperator, const TFilterToken&, const TFilterToken*,
                                     std::uint8_t) override {
    return 50;
  }
  std::uint32_t GetRecordCount() override { return 60; }
};

class FilterFuzz : public ::testing::Test {
 protected:
  void SetUp() override {
    db::InitializeVellum();
    table.Add("S", db::dtString, 20);
    table.Add("D", db::dtDate);
    table.Add("B", db::dtBoolean);
    table.Add("I", db::dtInteger);
    table.Add("F", db::dtFloat);
    table.Add("BCD", db::dtBCD, 0, 2);
    table.Add("DT", db::dtDateTime);
    table.Add("BY", db::dtBytes, 6);
  }
  void TearDown() override { db::ExitVellum(); }

  // Uniform in 0..n-1, so n must be at least 1.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
  Bytes RandomBytes(std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(Pick(256));
    return b;
  }

  Emit RandomField() {
    static const char* names[] = {"S", "d", "B", "I", "F", "BCD", "DT", "BY", "Nope"};
    // "d" checks case-free lookup. "Nope" is possible only when Pick(20) is 0 and then only as one
    // choice in nine, so about one field in 180 is missing.
    return RField(names[Pick(Pick(20) == 0 ? 9 : 8)]);
  }
  Emit RandomConst() {
    // Any type code from 0 to 15 may come up, including ones no table field has.
    std::uint8_t type = static_cast<std::uint8_t>(Pick(16));
    if (type == db::dtString) {
      std::string s(static_cast<std::size_t>(Pick(6)), 'a');
      // Characters run from 'A' through 'A' + 57, so the string holds 0 to 5 of them.
      for (auto& c : s) c = static_cast<char>('A' + Pick(58));
      return RConst(type, Str(s));
    }
    // Other types get 0 to 10 random bytes, whatever their width.
    return RConst(type, RandomBytes(static_cast<std::size_t>(Pick(11))));
  }
  Emit RandomTree(int depth) {
    // While depth remains, a logical node is chosen two times in three. Otherwise a leaf test is
    // built.
    if (depth > 0 && Pick(3) != 0) {
      switch (Pick(3)) {
        case 0: return RBinary(foAND, RandomTree(depth - 1), RandomTree(depth - 1));
        case 1: return RBinary(foOR, RandomTree(depth - 1), RandomTree(depth - 1));
        default: return RUnary(foNOT, RandomTree(depth - 1));
      }
    }
    switch (Pick(4)) {
      case 0: return RUnary(Pick(2) ? foISBLANK : foNOTBLANK, RandomField());
      case 1:
        return RCompare(Pick(2) ? foEQ : foNE, Pick(2), static_cast<std::uint8_t>(Pick(5)), RandomField(),
                        RandomConst());
      default: {
        // Takes one of the six operators that follow on from foEQ in the enumeration.
        auto op = static_cast<TFilterOperator>(foEQ + Pick(6));
        return RBinary(op, RandomField(), RandomConst());
      }
    }
  }

  void Damage(Bytes& rec) {
    switch (Pick(5)) {
      case 0:  // flip a few bytes
        for (int i = 0, n = 1 + Pick(4); i < n; ++i) rec[static_cast<std::size_t>(Pick(static_cast<int>(rec.size())))] ^= static_cast<std::uint8_t>(1 + Pick(255));
        break;
      case 1:  // cut the buffer short
        rec.resize(static_cast<std::size_t>(Pick(static_cast<int>(rec.size()))));
        break;
      case 2: {  // a random 16-bit value at an operand-aligned position
        // The position stops one short of the end, so the two-byte write fits.
        std::size_t at = static_cast<std::size_t>(Pick(static_cast<int>(rec.size() - 1)));
        db::PutU16(rec.data() + at, static_cast<std::uint16_t>(Pick(65536)));
        break;
      }
      case 3:  // damage the header
        // Writes the header words at offsets 2, 4, 6 or 8. Half the values are below 80, close to
        // real offsets; the rest may be any 16-bit value.
        db::PutU16(rec.data() + 2 * (1 + Pick(4)), static_cast<std::uint16_t>(Pick(Pick(2) ? 80 : 65536)));
        break;
      default:  // small random class or operator
        // Offset 10 or 14 is the root's class or operator. The values 0..59 cover real codes and
        // some just beyond them.
        if (rec.size() >= 18) db::PutU32(rec.data() + 10 + 4 * Pick(2), static_cast<std::uint32_t>(Pick(60)));
        break;
    }
  }

  // Converts and, when that succeeds, puts the tree through every routine.
  void Exercise(const Bytes& rec) {
    TTableLookup lookup(table);
    PFilterToken root;
    try {
      root = ConvertFilterToTokens(rec, lookup);
    } catch (const db::EEngineError& e) {
      // Only the two codes that conversion raises are accepted; any other error code fails the
      // test.
      EXPECT_TRUE(e.ErrorCode() == db::VE_INVALIDFILTER || e.ErrorCode() == db::VE_INVALIDFIELDNAME)
          << e.ErrorCode();
      ++refused;
      return;
    }
    ASSERT_TRUE(root);
    ++converted;
    // The optimiser marks only the copy. Both trees are then evaluated over the same random record
    // bytes, and the copy is freed by its destructor.
    PFilterToken copy = CopyExpressionTokens(root.get());
    GetFieldToken(copy.get());
    TAnyIndex index;
    GetOptimizeLevel(index, foNOTDEFINED, *copy, Pick(2) == 0);
    Bytes record = RandomBytes(table.recordSize);
    TBufferFieldReader reader(table);
    EvaluateFilterRecord(*root, record.data(), record.size(), &reader, 0, 0);
    EvaluateFilterRecord(*copy, record.data(), record.size(), &reader, 0, 0);
    FreeExpressionTokens(root);
  }

  TTestTable table;
  std::mt19937 rng;
  int refused = 0, converted = 0;
};

TEST_F(FilterFuzz, WellFormedRandomRecordsConvert) {
  rng.seed(1234);
  for (int i = 0; i < 500; ++i) Exercise(BuildRecord(RandomTree(1 + Pick(6))));
  // At least 400 of the 500 random trees must convert.
  EXPECT_GT(converted, 400);  // only records naming the missing field fail
}

TEST_F(FilterFuzz, DamagedRecordsAreRefusedOrConverted) {
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    rng.seed(seed);
    for (int i = 0; i < 1000; ++i) {
      Bytes rec = BuildRecord(RandomTree(Pick(5)));
      // The size guard keeps Pick's argument positive: cutting or the 16-bit write on a record of
      // 1 byte would pass 0.
      for (int d = 0, n = 1 + Pick(3); d < n && rec.size() > 1; ++d) Damage(rec);
      Exercise(rec);
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(converted, 0);
}

TEST_F(FilterFuzz, RandomBuffersAreRefusedOrConverted) {
  rng.seed(99);
  for (int i = 0; i < 1500; ++i) {
    Bytes rec = RandomBytes(static_cast<std::size_t>(Pick(120)));
    if (rec.size() >= 10 && Pick(2)) {
      // Plausible header so the nodes get read.
      db::PutU16(rec.data() + 2, static_cast<std::uint16_t>(rec.size()));
      db::PutU16(rec.data() + 6, 10);
      db::PutU16(rec.data() + 8, static_cast<std::uint16_t>(10 + Pick(static_cast<int>(rec.size()) - 9)));
      db::PutU32(rec.data() + 10 <= rec.data() + rec.size() - 4 ? rec.data() + 10 : rec.data(),
                 static_cast<std::uint32_t>(Pick(13)));
    }
    Exercise(rec);
  }
  EXPECT_GT(refused, 0);
}

}  // namespace
