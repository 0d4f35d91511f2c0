/*
 * Tests the filter evaluator by building token trees with the test helpers (TBinary, TCompare,
 * TUnary, TField, TConst), filling records of a TTestTable and running EvaluateFilterRecord or
 * EvaluateExpressionToken over them through a TBufferFieldReader. The fixture starts the engine in
 * SetUp, ends it in TearDown, and gives each test one table with a field of each comparable type.
 * The tests pin down the type-pairing and null rules of comparisons, prefix and case-insensitive
 * compare nodes, language-dependent string order, unary operators, the shape of a result token,
 * the order in which AND and OR read their operands, and trees that have missing children or a
 * null reader. The last test runs a filter that ConvertFilterToTokens builds from record form.
 */
#include "engine/expr/evaluate.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/base/session.h"
#include "tests/expr/exprtest_util.h"

using namespace Dbexpr;
using namespace exprtest;
namespace db = Dbbase;

namespace {

// Date-times are milliseconds, so date d compares equal to the date-time d * 86400000; for
// example, date 738000 equals 63763200000000.0.
constexpr double MsPerDay = 86400000.0;

// One table with a field of every type the comparisons know.
class Evaluate : public ::testing::Test {
 protected:
  // InitializeVellum comes before any field is added, and TearDown pairs it with ExitVellum, so
  // each test starts from a fresh engine.
  void SetUp() override {
    db::InitializeVellum();
    table.Add("S", db::dtString, 20);
    table.Add("D", db::dtDate);
    table.Add("B", db::dtBoolean);
    table.Add("SI", db::dtSmallInt);
    table.Add("I", db::dtInteger);
    table.Add("F", db::dtFloat);
    table.Add("BCD", db::dtBCD, 0, 2);
    table.Add("T", db::dtTime);
    table.Add("DT", db::dtDateTime);
    table.Add("W", db::dtWord);
    table.Add("BY", db::dtBytes, 4);
    table.Add("LW", db::dtLongWord);
  }
  void TearDown() override { db::ExitVellum(); }

  // A language of 0 orders strings by their bytes (see TableLanguageDecidesStringOrder); callers
  // pass another ID to get language order.
  bool Run(const TFilterToken& root, const Bytes& rec, db::TLanguageID language = 0) {
    return EvaluateFilterRecord(root, rec.data(), rec.size(), &reader, language, 0);
  }

  // Members are initialised in declaration order, so table must be declared before reader, which
  // is built from it.
  TTestTable table;
  TBufferFieldReader reader{table};
};

// field op constant, with the field holding a value or null.
struct TCompareCase {
  const char* what;
  const char* field;
  std::optional<Bytes> value;  // nullopt: the field is null
  TFilterOperator op;
  // This may differ from the field's type so that mixed pairs are tested; dtNone stands for the
  // type-0 null the SQL engine writes.
  std::uint8_t constType;
  Bytes constant;
  bool expected;
  // Marks the constant itself blank. Together with an empty constant this gives the "= ''" cases,
  // where a null field equals the blank constant.
  bool constBlank = false;
};

// Lets the case rows below write a null field as a bare Null.
const std::nullopt_t Null = std::nullopt;

TEST_F(Evaluate, BinaryComparisonsFollowTheTypeAndNullRules) {
  // Each row is field, operator, constant and result. The row names state the values in readable
  // form, including the BCD amounts that the I64 constants hold. A pair with no rule is false for
  // every operator, <> included, unless a blank side decides first.
  const TCompareCase cases[] = {
      // Strings: byte order without a language, whole strings, case-sensitive.
      {"abc < abd", "S", Str("abc"), foLT, db::dtString, Str("abd"), true},
      {"B < a (byte order)", "S", Str("B"), foLT, db::dtString, Str("a"), true},
      {"equal strings", "S", Str("abc"), foEQ, db::dtString, Str("abc"), true},
      {"case counts", "S", Str("abc"), foEQ, db::dtString, Str("ABC"), false},
      {"prefix sorts first", "S", Str("ab"), foLT, db::dtString, Str("abc"), true},
      {"x > x", "S", Str("x"), foGT, db::dtString, Str("x"), false},
      {"x >= x", "S", Str("x"), foGE, db::dtString, Str("x"), true},
      {"x <= x", "S", Str("x"), foLE, db::dtString, Str("x"), true},
      {"y <> x", "S", Str("y"), foNE, db::dtString, Str("x"), true},
      {"x <> x", "S", Str("x"), foNE, db::dtString, Str("x"), false},
      // Null on one or both sides.
      {"null = 'x'", "S", Null, foEQ, db::dtString, Str("x"), false},
      {"null <> 'x'", "S", Null, foNE, db::dtString, Str("x"), true},
      {"null > 'x' compares ''", "S", Null, foGT, db::dtString, Str("x"), false},
      {"null < 'x' compares ''", "S", Null, foLT, db::dtString, Str("x"), true},
      {"null = ''", "S", Null, foEQ, db::dtString, {}, true, true},
      {"null <> ''", "S", Null, foNE, db::dtString, {}, false, true},
      {"'a' = ''", "S", Str("a"), foEQ, db::dtString, {}, false, true},
      {"'a' <> ''", "S", Str("a"), foNE, db::dtString, {}, true, true},
      {"null integer > -1 compares 0", "I", Null, foGT, db::dtInteger, I32(-1), true},
      {"null integer = 0 is not equal", "I", Null, foEQ, db::dtInteger, I32(0), false},
      // Dates, times and date-times.
      {"date < date", "D", I32(738000), foLT, db::dtDate, I32(738001), true},
      {"date = date", "D", I32(738000), foEQ, db::dtDate, I32(738000), true},
      {"date = its midnight", "D", I32(738000), foEQ, db::dtDateTime, F64(738000 * MsPerDay), true},
      {"date < a later moment", "D", I32(738000), foLT, db::dtDateTime, F64(738000 * MsPerDay + 1), true},
      {"date vs time is not comparable", "D", I32(1), foEQ, db::dtTime, I32(1), false},
      {"date <> time is false too", "D", I32(1), foNE, db::dtTime, I32(1), false},
      {"date > time is false", "D", I32(5), foGT, db::dtTime, I32(1), false},
      {"time < time", "T", I32(1000), foLT, db::dtTime, I32(2000), true},
      {"time vs date-time is not comparable", "T", I32(0), foEQ, db::dtDateTime, F64(0), false},
      {"date-time > date-time", "DT", F64(5e12), foGT, db::dtDateTime, F64(4e12), true},
      {"date-time = date", "DT", F64(700000 * MsPerDay), foEQ, db::dtDate, I32(700000), true},
      {"date-time > date", "DT", F64(700000 * MsPerDay + 5), foGT, db::dtDate, I32(700000), true},
      // Booleans compare as truth values.
      {"true field = written true", "B", U16(1), foEQ, db::dtBoolean, U16(0xFFFF), true},
      {"false field = written true", "B", U16(0), foEQ, db::dtBoolean, U16(0xFFFF), false},
      {"true <> false", "B", U16(1), foNE, db::dtBoolean, U16(0), true},
      {"true > false", "B", U16(1), foGT, db::dtBoolean, U16(0), true},
      {"boolean vs integer is not comparable", "B", U16(1), foEQ, db::dtInteger, I32(1), false},
      // Numbers widen; BCD compares as 4-decimal amounts.
      {"smallint < integer", "SI", I16(-5), foLT, db::dtInteger, I32(3), true},
      {"integer = float", "I", I32(7), foEQ, db::dtFloat, F64(7.0), true},
      {"word 65535 > smallint -1", "W", U16(65535), foGT, db::dtSmallInt, I16(-1), true},
      {"float 2.5 > integer 2", "F", F64(2.5), foGT, db::dtInteger, I32(2), true},
      {"large integer order", "I", I32(2147483647), foGT, db::dtInteger, I32(-2147483647 - 1), true},
      {"integer 12 = BCD 12.00", "I", I32(12), foEQ, db::dtBCD, I64(12002), true},
      {"integer 12 < BCD 12.01", "I", I32(12), foLT, db::dtBCD, I64(12012), true},
      {"BCD 12.34 > float 12.3", "BCD", I64(12342), foGT, db::dtFloat, F64(12.3), true},
      {"BCD 12.34 = BCD 12.340", "BCD", I64(12342), foEQ, db::dtBCD, I64(123403), true},
      {"BCD -12.34 < BCD 0", "BCD", I64(-12342), foLT, db::dtBCD, I64(2), true},
      {"BCD 12.34 < word 13", "BCD", I64(12342), foLT, db::dtWord, U16(13), true},
      {"BCD beyond the currency range", "BCD", I64(9000000000000000000), foGT, db::dtInteger, I32(5), true},
      // Longwords are unsigned 32-bit numbers.
      {"longword = longword", "LW", U32(7), foEQ, db::dtLongWord, U32(7), true},
      {"longword <> longword", "LW", U32(7), foNE, db::dtLongWord, U32(7), false},
      {"longword 256 > longword 1", "LW", U32(256), foGT, db::dtLongWord, U32(1), true},
      {"longword 4294967295 > longword 2147483648", "LW", U32(4294967295u), foGT, db::dtLongWord,
       U32(2147483648u), true},
      {"longword 3000000000 > integer -1", "LW", U32(3000000000u), foGT, db::dtInteger, I32(-1), true},
      {"longword 5 <= float 5.5", "LW", U32(5), foLE, db::dtFloat, F64(5.5), true},
      {"integer -1 < longword 0", "I", I32(-1), foLT, db::dtLongWord, U32(0), true},
      {"longword 12 = BCD 12.00", "LW", U32(12), foEQ, db::dtBCD, I64(12002), true},
      {"BCD vs string is not comparable", "BCD", I64(12342), foEQ, db::dtString, Str("12.34"), false},
      // Pairs the rules do not list.
      {"string vs integer", "S", Str("5"), foEQ, db::dtInteger, I32(5), false},
      {"string <> integer", "S", Str("5"), foNE, db::dtInteger, I32(5), false},
      {"string <> integer of another value", "S", Str("5"), foNE, db::dtInteger, I32(6), false},
      // The blank rules still decide before the types do.
      {"null string <> integer", "S", Null, foNE, db::dtInteger, I32(5), true},
      {"bytes vs bytes", "BY", Bytes{1, 2, 3, 4}, foEQ, db::dtBytes, Bytes{1, 2, 3, 4}, false},
      // A null constant of data type 0 (written by the SQL engine) equals a
      // blank left side.
      {"null >= type-0 null", "I", Null, foGE, db::dtNone, {}, true},
      {"value >= type-0 null", "I", I32(1), foGE, db::dtNone, {}, false},
  };
  // A fresh record per case leaves a null field unset, so no value from an earlier row can leak
  // in. The row name tags each failure.
  for (const auto& c : cases) {
    Bytes rec = table.NewRecord();
    if (c.value) table.Set(rec, c.field, *c.value);
    auto tree = TBinary(c.op, TField(table, c.field), TConst(c.constType, c.constant, c.constBlank));
    EXPECT_EQ(Run(*tree, rec), c.expected) << c.what;
  }
}

struct TPartialCase {
  const char* what;
  std::optional<Bytes> value;
  TFilterOperator op;
  bool caseInsensitive;
  // The number of leading characters to compare, with 0 meaning the whole string. A length past
  // the value's end still matches: "Pr" against "PR" with 5 gives true.
  std::uint8_t partial;
  const char* constant;
  bool expected;
};

TEST_F(Evaluate, CompareNodesUsePartialLengthAndCaseFlag) {
  const TPartialCase cases[] = {
      {"Printing ~ PRI, 3, no case", Str("Printing"), foEQ, true, 3, "PRI", true},
      {"Printing ~ PRI, 3, case", Str("Printing"), foEQ, false, 3, "PRI", false},
      {"Printing ~ Pri, 3, case", Str("Printing"), foEQ, false, 3, "Pri", true},
      {"Printing <> PRI, 3, no case", Str("Printing"), foNE, true, 3, "PRI", false},
      {"whole, no case", Str("Printing"), foEQ, true, 0, "PRINTING", true},
      {"whole, no case, prefix only", Str("Printing"), foEQ, true, 0, "PRINT", false},
      {"partial longer than the value", Str("Pr"), foEQ, true, 5, "PR", true},
      {"null = 'x'", std::nullopt, foEQ, true, 0, "x", false},
      {"null <> 'x'", std::nullopt, foNE, true, 0, "x", true},
  };
  for (const auto& c : cases) {
    Bytes rec = table.NewRecord();
    if (c.value) table.Set(rec, "S", *c.value);
    // The copy lets the loop check that a case-insensitive compare leaves the record's bytes alone
    // and does not fold their case in place.
    const Bytes before = rec;
    auto tree = TCompare(c.op, c.caseInsensitive, c.partial, TField(table, "S"), TConst(1, Str(c.constant)));
    EXPECT_EQ(Run(*tree, rec), c.expected) << c.what;
    EXPECT_EQ(rec, before) << c.what << ": the record must not be upper-cased";
  }
  // Only strings are compared by compare nodes: any other pair is false.
  Bytes rec = table.NewRecord();
  // An integer field equal to the constant still gives false under EQ, and NE with a different
  // value gives false too.
  table.Set(rec, "I", I32(3));
  EXPECT_FALSE(Run(*TCompare(foEQ, true, 0, TField(table, "I"), TConst(db::dtInteger, I32(3))), rec));
  EXPECT_FALSE(Run(*TCompare(foNE, true, 0, TField(table, "I"), TConst(db::dtInteger, I32(4))), rec));
}

TEST_F(Evaluate, TableLanguageDecidesStringOrder) {
  Bytes rec = table.NewRecord();
  table.Set(rec, "S", Str("a"));
  // The tree is built once, and only the language argument changes between the two runs.
  auto tree = TBinary(foLT, TField(table, "S"), TConst(1, Str("B")));
  EXPECT_FALSE(Run(*tree, rec, 0));                            // 'a' (0x61) after 'B' (0x42)
  EXPECT_TRUE(Run(*tree, rec, db::MakeLanguageID(0x09, 1)));  // English: a before B
}

TEST_F(Evaluate, UnaryOperators) {
  Bytes rec = table.NewRecord();
  table.Set(rec, "B", U16(1));
  // Field B is set and S is never set, so S counts as blank.
  auto isBlank = [&](const char* f) { return Run(*TUnary(foISBLANK, TField(table, f)), rec); };
  auto notBlank = [&](const char* f) { return Run(*TUnary(foNOTBLANK, TField(table, f)), rec); };
  EXPECT_FALSE(isBlank("B"));
  EXPECT_TRUE(isBlank("S"));
  EXPECT_TRUE(notBlank("B"));
  EXPECT_FALSE(notBlank("S"));
  // NOT reads the value only: a null field holds zero and NOT gives true.
  EXPECT_FALSE(Run(*TUnary(foNOT, TField(table, "B")), rec));
  EXPECT_TRUE(Run(*TUnary(foNOT, TField(table, "I")), rec));
  // B holds 1, so B = 0 is false, and NOT of that false result gives true.
  EXPECT_TRUE(Run(*TUnary(foNOT, TBinary(foEQ, TField(table, "B"), TConst(4, U16(0)))), rec));
  // Operators of the SQL engine give false.
  EXPECT_FALSE(Run(*TUnary(foMINUS, TField(table, "B")), rec));
}

TEST_F(Evaluate, ResultIsABooleanConstantWithoutChildren) {
  Bytes rec = table.NewRecord();
  table.Set(rec, "I", I32(4));
  auto tree = TBinary(foEQ, TField(table, "I"), TConst(6, I32(4)));
  TFilterToken result;
  // A child is attached before the call so that the test can check evaluation clears Left and
  // Right on the result token.
  result.Left = NewFilterToken();
  EvaluateExpressionToken(*tree, rec.data(), rec.size(), &reader, result, 0, 0);
  EXPECT_EQ(result.NodeClass, fnCONST);
  EXPECT_FALSE(result.Left || result.Right);
  EXPECT_EQ(result.DataType, db::dtBoolean);
  EXPECT_FALSE(result.Blank);
  // True is written as 0xFFFF, the same form as the "written true" boolean constants in the
  // comparison cases.
  EXPECT_EQ(db::GetU16(result.Value.data()), 0xFFFF);

  // A field token evaluates to its stored value and null state.
  auto field = TField(table, "I");
  EvaluateExpressionToken(*field, rec.data(), rec.size(), &reader, result, 0, 0);
  EXPECT_EQ(db::GetI32(result.Value.data()), 4);
  EXPECT_FALSE(result.Blank);
  auto nullField = TField(table, "S");
  // The result token is reused. A null string field leaves Blank set and a zero first byte, not
  // the previous integer.
  EvaluateExpressionToken(*nullField, rec.data(), rec.size(), &reader, result, 0, 0);
  EXPECT_TRUE(result.Blank);
  EXPECT_EQ(result.Value[0], 0);
}

// AND and OR: truth table and which operands get read.
struct TLogicCase {
  TFilterOperator op;
  bool left, right, expected;
  std::vector<std::string> reads;  // fields read, in order
};

TEST_F(Evaluate, AndOrEvaluateRightFirstAndShortCircuit) {
  // The reads show that I, the right operand, is read first. AND skips the left side when the
  // right is false, and OR skips it when the right is true, so S is read only in the other cases.
  const TLogicCase cases[] = {
      {foAND, true, true, true, {"I", "S"}},
      {foAND, false, true, false, {"I", "S"}},
      {foAND, true, false, false, {"I"}},
      {foAND, false, false, false, {"I"}},
      {foOR, true, true, true, {"I"}},
      {foOR, false, true, true, {"I"}},
      {foOR, true, false, true, {"I", "S"}},
      {foOR, false, false, false, {"I", "S"}},
  };
  for (const auto& c : cases) {
    Bytes rec = table.NewRecord();
    table.Set(rec, "S", Str(c.left ? "x" : "y"));
    table.Set(rec, "I", I32(c.right ? 1 : 2));
    auto tree = TBinary(c.op, TBinary(foEQ, TField(table, "S"), TConst(1, Str("x"))),
                        TBinary(foEQ, TField(table, "I"), TConst(6, I32(1))));
    // A fresh reader per case makes fieldsRead hold only this evaluation's reads.
    TBufferFieldReader counting(table);
    EXPECT_EQ(EvaluateFilterRecord(*tree, rec.data(), rec.size(), &counting, 0, 0), c.expected)
        << (c.op == foAND ? "AND " : "OR ") << c.left << c.right;
    EXPECT_EQ(counting.fieldsRead, c.reads) << (c.op == foAND ? "AND " : "OR ") << c.left << c.right;
  }
}

TEST_F(Evaluate, AnyNonZeroValueIsTrue) {
  Bytes rec = table.NewRecord();
  table.Set(rec, "B", U16(1));
  // 0x0100 has a zero low byte yet counts as true, so the whole value is tested and not just its
  // first byte.
  table.Set(rec, "W", U16(0x0100));
  EXPECT_TRUE(Run(*TBinary(foAND, TField(table, "B"), TField(table, "W")), rec));
  EXPECT_TRUE(Run(*TBinary(foOR, TField(table, "I"), TField(table, "W")), rec));
  EXPECT_FALSE(Run(*TBinary(foAND, TField(table, "B"), TField(table, "I")), rec));
}

TEST_F(Evaluate, MissingOperandsAndForeignClassesDoNotCrash) {
  Bytes rec = table.NewRecord();
  // With both children missing, both sides are blank, and two blank sides compare equal.
  auto lonely = TNode(fnBINARY, foEQ, nullptr, nullptr);
  EXPECT_TRUE(Run(*lonely, rec));  // two blank sides are equal
  auto notNothing = TNode(fnUNARY, foNOT, nullptr);
  EXPECT_TRUE(Run(*notNothing, rec));
  // A function node is a class the evaluator does not handle, so the filter gives false.
  auto func = TUpper(TField(table, "S"));
  EXPECT_FALSE(Run(*func, rec));
  // Without a reader a field keeps the value it holds.
  auto field = TField(table, "I");
  // The value is stored in the token itself. With a null reader it is not overwritten, so the
  // comparison with 9 holds.
  db::PutI32(field->Value.data(), 9);
  TFilterToken result;
  EvaluateExpressionToken(*TBinary(foEQ, std::move(field), TConst(6, I32(9))), rec.data(), rec.size(), nullptr,
                          result, 0, 0);
  EXPECT_TRUE(TokenIsTrue(result));
}

TEST_F(Evaluate, ConvertedRecordFiltersRecords) {
  // FAQName = 'x' AND NOT (Qty > 5), written as the component layer does.
  TTestTable t;
  t.Add("FAQName", db::dtString, 30);
  t.Add("Qty", db::dtInteger);
  // The filter is written in record form with the R helpers, then converted to tokens through a
  // lookup of t's fields.
  Bytes filter = BuildRecord(RBinary(foAND, RBinary(foEQ, RField("FAQName"), RConst(1, Str("x"))),
                                     RUnary(foNOT, RBinary(foGT, RField("Qty"), RConst(6, I32(5))))));
  TTableLookup lookup(t);
  PFilterToken root = ConvertFilterToTokens(filter, lookup);
  TBufferFieldReader r(t);
  struct {
    const char* name;
    std::optional<int> qty;
    bool expected;
  } rows[] = {{"x", 3, true}, {"x", 6, false}, {"y", 3, false}, {"x", std::nullopt, true}};
  for (const auto& row : rows) {
    Bytes rec = t.NewRecord();
    t.Set(rec, "FAQName", Str(row.name));
    if (row.qty) t.Set(rec, "Qty", I32(*row.qty));
    EXPECT_EQ(EvaluateFilterRecord(*root, rec.data(), rec.size(), &r, 0, 0), row.expected) << row.name;
  }
}

}  // namespace
