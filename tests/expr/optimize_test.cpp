/*
 * Tests GetOptimizeLevel, which grades each node of a filter tree as fully, partly or not served
 * by an index and stores the grade in the node's OptimizeLevel. A fake index file decides which
 * field has an index under which case rule, tracks the current index and answers every key count
 * with a fixed value. The tests check that the caller's current index comes back afterwards, that
 * keys are counted only when estimating and never at the top of the tree, and how AND, OR and NOT
 * combine their sides, including AND moving its better side first.
 */
#include "engine/expr/optimize.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "engine/base/session.h"
#include "tests/expr/exprtest_util.h"

using namespace Dbexpr;
using namespace exprtest;
namespace db = Dbbase;

namespace {

// An index file with a few indexes, each on one first field; counts come
// from a table of (field, operator) -> keys.
class TFakeIndexFile : public TOptimizationIndex {
 public:
  // One index on a single first field. Whether it is case-insensitive matters only when it is a
  // text index.
  struct TIndex {
    std::uint16_t field;
    bool caseInsensitive;
    bool text;
  };
  std::vector<TIndex> indexes;
  std::int32_t current = -1;
  std::uint32_t records = 100;
  std::uint32_t keys = 0;  // what every count returns
  // The number of key counts taken since it was last reset.
  int counts = 0;
  std::uint8_t lastPartial = 0;
  bool lastConstant = false;
  // When set, each count throws before any bookkeeping, to check that restoring still happens.
  bool failCounting = false;

  std::int32_t SaveCurrentIndex() override { return current; }
  void RestoreCurrentIndex(std::int32_t saved) override { current = saved; }
  // Picks the first index, in list order, on the field that is either allowed to have any case,
  // not a text index, or has the case rule asked for. The choice becomes current.
  bool ChangeToIndexForField(std::uint16_t field, bool anyCase, bool ci) override {
    for (std::size_t i = 0; i < indexes.size(); ++i) {
      const auto& x = indexes[i];
      if (x.field == field && (anyCase || !x.text || x.caseInsensitive == ci)) {
        current = static_cast<std::int32_t>(i);
        return true;
      }
    }
    return false;
  }
  std::uint32_t GetOptimizationCount(TFilterOperator, const TFilterToken& field, const TFilterToken* constant,
                                     std::uint8_t partial) override {
    EXPECT_EQ(field.NodeClass, fnFIELD);
    // Counting is only valid after an index has been chosen.
    EXPECT_GE(current, 0) << "counting needs the chosen index";
    if (failCounting) throw std::runtime_error("page read failed");
    ++counts;
    lastPartial = partial;
    lastConstant = constant != nullptr;
    return keys;
  }
  std::uint32_t GetRecordCount() override { return records; }
};

class Optimize : public ::testing::Test {
 protected:
  void SetUp() override {
    db::InitializeVellum();
    table.Add("FAQName", db::dtString, 30);
    table.Add("Qty", db::dtInteger);
    table.Add("Note", db::dtString, 30);
  }
  void TearDown() override { db::ExitVellum(); }

  PFilterToken FaqEq() { return TBinary(foEQ, TField(table, "FAQName"), TConst(1, Str("x"))); }
  PFilterToken QtyGt() { return TBinary(foGT, TField(table, "Qty"), TConst(6, I32(5))); }
  PFilterToken NoteEq() { return TBinary(foEQ, TField(table, "Note"), TConst(1, Str("n"))); }

  TOptimizeLevel Level(TFilterToken& t, bool estimate = false) {
    // Starts from index 7 so the check after the call can tell whether the optimiser put the
    // caller's index back.
    idx.current = 7;  // some index the caller had selected
    TOptimizeLevel l = GetOptimizeLevel(idx, foNOTDEFINED, t, estimate);
    EXPECT_EQ(idx.current, 7) << "the current index must be restored";
    EXPECT_EQ(t.OptimizeLevel, l);
    return l;
  }

  TTestTable table;
  TFakeIndexFile idx;
};

TEST_F(Optimize, IndexedComparisonIsFullOtherwiseNone) {
  // Qty, field 2, has a non-text index; FAQName has none.
  idx.indexes = {{2, false, false}};
  auto qty = QtyGt();
  EXPECT_EQ(Level(*qty), olFull);
  auto faq = FaqEq();
  EXPECT_EQ(Level(*faq), olNone);
  // Field against field, and a constant on the left, cannot use an index.
  auto fields = TBinary(foEQ, TField(table, "Qty"), TField(table, "Qty"));
  EXPECT_EQ(Level(*fields), olNone);
  auto constLeft = TBinary(foEQ, TConst(6, I32(5)), TField(table, "Qty"));
  EXPECT_EQ(Level(*constLeft), olNone);
  // Without the estimate flag, no keys are counted anywhere.
  EXPECT_EQ(idx.counts, 0) << "a table filter never counts";
}

TEST_F(Optimize, CaseInsensitiveIndexServesUpperAndBlankTestsOnly) {
  // A case-insensitive text index on FAQName serves UPPER(field), blank tests and case-insensitive
  // compares, but not plain equality or a case-sensitive compare.
  idx.indexes = {{1, true, true}};
  auto plain = FaqEq();
  EXPECT_EQ(Level(*plain), olNone);
  auto upper = TBinary(foEQ, TUpper(TField(table, "FAQName")), TConst(1, Str("X")));
  EXPECT_EQ(Level(*upper), olFull);
  auto blank = TUnary(foISBLANK, TField(table, "FAQName"));
  EXPECT_EQ(Level(*blank), olFull);
  auto ciCompare = TCompare(foEQ, true, 0, TField(table, "FAQName"), TConst(1, Str("x")));
  EXPECT_EQ(Level(*ciCompare), olFull);
  auto csCompare = TCompare(foEQ, false, 3, TField(table, "FAQName"), TConst(1, Str("x")));
  EXPECT_EQ(Level(*csCompare), olNone);

  // With a case-sensitive index the results flip. Plain equality and blank tests are served, while
  // UPPER and a blank test over an expression are not.
  idx.indexes = {{1, false, true}};
  auto blank2 = TUnary(foNOTBLANK, TField(table, "FAQName"));
  EXPECT_EQ(Level(*blank2), olFull);
  EXPECT_EQ(Level(*plain), olFull);
  EXPECT_EQ(Level(*upper), olNone);
  auto blankOfExpr = TUnary(foISBLANK, TUpper(TField(table, "FAQName")));
  EXPECT_EQ(Level(*blankOfExpr), olNone);
}

TEST_F(Optimize, CountTestOnlyWithEstimateBelowTheTop) {
  idx.indexes = {{2, false, false}, {1, false, true}};
  struct {
    std::uint32_t keys;
    bool estimate;
    TOptimizeLevel expected;
  } cases[] = {
      {95, true, olNone}, {91, true, olNone}, {90, true, olFull}, {0, true, olFull}, {100, false, olFull},
  };
  for (const auto& c : cases) {
    idx.keys = c.keys;
    auto tree = TBinary(foAND, QtyGt(), FaqEq());
    Level(*tree, c.estimate);
    EXPECT_EQ(tree->Left->OptimizeLevel, c.expected) << c.keys;
  }
  // At the top of the tree no count is taken, even with the estimate flag.
  idx.keys = 100;
  idx.counts = 0;
  auto top = QtyGt();
  EXPECT_EQ(Level(*top, true), olFull);
  EXPECT_EQ(idx.counts, 0);
}

// Both sides of the OR are counted, two counts in all. The blank test passes no constant.
TEST_F(Optimize, CountReceivesPartialLengthAndConstant) {
  idx.indexes = {{1, true, true}};
  idx.keys = 1;
  auto tree = TBinary(foOR, TCompare(foEQ, true, 3, TField(table, "FAQName"), TConst(1, Str("PRI"))),
                      TUnary(foISBLANK, TField(table, "FAQName")));
  EXPECT_EQ(Level(*tree, true), olFull);
  EXPECT_EQ(idx.counts, 2);
  EXPECT_FALSE(idx.lastConstant);  // the blank test came last
  // The bare Qty field on the right is not indexed. The count made for the compare receives its
  // partial length of 3 and its constant.
  auto cmp = TBinary(foAND, TCompare(foEQ, true, 3, TField(table, "FAQName"), TConst(1, Str("PRI"))),
                     TField(table, "Qty"));
  Level(*cmp, true);
  EXPECT_EQ(idx.lastPartial, 3);
  EXPECT_TRUE(idx.lastConstant);
}

TEST_F(Optimize, AndCombinesAndPutsTheBetterSideFirst) {
  idx.indexes = {{2, false, false}, {1, false, true}};
  const TFilterToken* qty;
  const TFilterToken* note;

  // Both sides full makes the AND full.
  auto bothIndexed = TBinary(foAND, QtyGt(), FaqEq());
  EXPECT_EQ(Level(*bothIndexed), olFull);

  auto leftIndexed = TBinary(foAND, QtyGt(), NoteEq());
  qty = leftIndexed->Left.get();
  // One indexed side makes the AND partial, and the full side is moved to the left.
  EXPECT_EQ(Level(*leftIndexed), olPartial);
  EXPECT_EQ(leftIndexed->Left.get(), qty) << "already in order";

  auto rightIndexed = TBinary(foAND, NoteEq(), QtyGt());
  note = rightIndexed->Left.get();
  qty = rightIndexed->Right.get();
  EXPECT_EQ(Level(*rightIndexed), olPartial);
  EXPECT_EQ(rightIndexed->Left.get(), qty);
  EXPECT_EQ(rightIndexed->Right.get(), note);
  EXPECT_EQ(rightIndexed->Left->OptimizeLevel, olFull);
  EXPECT_EQ(rightIndexed->Right->OptimizeLevel, olNone);

  // partial AND full: the full side goes first.
  auto partialLeft = TBinary(foAND, TBinary(foAND, QtyGt(), NoteEq()), FaqEq());
  const TFilterToken* faq = partialLeft->Right.get();
  EXPECT_EQ(Level(*partialLeft), olPartial);
  EXPECT_EQ(partialLeft->Left.get(), faq);

  auto neither = TBinary(foAND, NoteEq(), NoteEq());
  EXPECT_EQ(Level(*neither), olNone);
}

TEST_F(Optimize, OrNeedsBothSidesFullAndNotPassesThrough) {
  idx.indexes = {{2, false, false}, {1, false, true}};
  // OR is full only when both sides are full. Each child keeps its own grade, as the check on
  // one->Left shows.
  auto both = TBinary(foOR, QtyGt(), FaqEq());
  EXPECT_EQ(Level(*both), olFull);
  auto one = TBinary(foOR, QtyGt(), NoteEq());
  EXPECT_EQ(Level(*one), olNone);
  EXPECT_EQ(one->Left->OptimizeLevel, olFull);
  auto partial = TBinary(foOR, QtyGt(), TBinary(foAND, FaqEq(), NoteEq()));
  EXPECT_EQ(Level(*partial), olNone);
  // NOT takes its operand's grade.
  auto negated = TUnary(foNOT, QtyGt());
  EXPECT_EQ(Level(*negated), olFull);
  auto negatedNone = TUnary(foNOT, NoteEq());
  EXPECT_EQ(Level(*negatedNone), olNone);
}

TEST_F(Optimize, OtherTokensAreNotIndexed) {
  idx.indexes = {{2, false, false}};
  auto minus = TUnary(foMINUS, QtyGt());
  EXPECT_EQ(Level(*minus), olNone);
  auto field = TField(table, "Qty");
  EXPECT_EQ(Level(*field), olNone);
  auto constant = TConst(6, I32(1));
  EXPECT_EQ(Level(*constant), olNone);
  auto like = TBinary(foLIKE, TField(table, "Qty"), TConst(6, I32(1)));
  EXPECT_EQ(Level(*like), olNone);
  // IN against a constant on the indexed field is graded full, while LIKE is not.
  auto in = TBinary(foIN, TField(table, "Qty"), TConst(6, I32(1)));
  EXPECT_EQ(Level(*in), olFull);
  // An AND with no right operand is graded none.
  auto halfAnd = TNode(fnBINARY, foAND, QtyGt(), nullptr);
  EXPECT_EQ(Level(*halfAnd), olNone);
}

TEST_F(Optimize, CurrentIndexIsRestoredWhenCountingFails) {
  idx.indexes = {{2, false, false}};
  idx.failCounting = true;
  auto tree = TBinary(foAND, QtyGt(), QtyGt());
  idx.current = 7;
  // The counting exception passes through, and index 7 is still restored.
  EXPECT_THROW(GetOptimizeLevel(idx, foNOTDEFINED, *tree, true), std::runtime_error);
  EXPECT_EQ(idx.current, 7);
}

}  // namespace
