// Filter texts compiled into filter expression records: the bytes of each
// record, every error message, cut constants, bounded nesting, and a fuzz
// loop over random texts.
#include <gtest/gtest.h>

#include <random>

#include "engine/base/session.h"
#include "engine/base/textconv.h"
#include "engine/base/valueconv.h"
#include "engine/expr/exprparser.h"
#include "engine/expr/filterrecord.h"
#include "tests/expr/exprtest_util.h"

using namespace Dbexpr;
using namespace exprtest;
namespace db = Dbbase;

namespace {

// A data set of the FAQ table's fields and one of each other kind.
class TTestDataSet : public TExprDataSet {
 public:
  // Field numbers follow the order of the Add calls, starting at 1. "Order No" holds a blank, so
  // texts must bracket it, and the two names with cp1252 letters test that such letters are
  // scanned as part of a name.
  TTestDataSet() {
    Add("FAQName", ftString);
    Add("Subject", ftString);
    Add("Qty", ftInteger);
    Add("Active", ftBoolean);
    Add("Order No", ftInteger);
    Add("Small", ftSmallint);
    Add("W", ftWord);
    Add("Price", ftFloat);
    Add("Amount", ftBCD, fkData, 2);
    Add("DateAdded", ftDate);
    Add("At", ftTime);
    Add("Stamp", ftDateTime);
    Add("Note", ftMemo);
    // Calc is refused by the parser (see ErrorMessages); Inner, an internal calc field, is
    // accepted.
    Add("Calc", ftInteger, fkCalculated);
    Add("Inner", ftInteger, fkInternalCalc);
    Add("Auto", ftAutoInc);
    Add("Cash", ftCurrency);
    Add("LW", ftLongWord);
    Add("R\xE9ponse", ftString);  // "Réponse"
    Add("\xC9t\xE9" "2", ftInteger);  // "Été2"
  }
  // Names match when their lengths are equal and every byte agrees after std::toupper on the
  // unsigned value. In the default C locale that folds only ASCII letters, so "qty" finds Qty. The
  // first match in Add order wins.
  const TExprField* FindExprField(std::string_view name) override {
    for (const auto& f : fields)
      if (f.FieldName.size() == name.size() &&
          std::equal(name.begin(), name.end(), f.FieldName.begin(),
                     [](char a, char b) { return std::toupper((unsigned char)a) == std::toupper((unsigned char)b); }))
        return &f;
    // A null result makes the parser report "Field '<name>' not found".
    return nullptr;
  }
  // Each parse starts from default language settings; the date cases rely on these reading
  // '1/2/2020' as month 1, day 2, as the expected Day(2020, 1, 2) shows.
  void GetParseSettings(db::TLanguageSettings& s) override { s = db::TLanguageSettings(); }
  // The lookup result is dereferenced unchecked, so only names present in the data set may be
  // passed.
  std::uint16_t No(std::string_view name) { return FindExprField(name)->FieldNo; }

  // Public so the fuzz test can mirror every field into a TTestTable.
  std::vector<TExprField> fields;

 private:
  void Add(std::string name, TExprFieldType type, TExprFieldKind kind = fkData, std::uint8_t decimals = 0) {
    TExprField f;
    f.FieldName = std::move(name);
    f.FieldNo = static_cast<std::uint16_t>(fields.size() + 1);
    f.DataType = type;
    f.FieldKind = kind;
    f.Decimals = decimals;
    fields.push_back(f);
  }
};

// The parser throws on a bad text; otherwise its record bytes are copied out before the parser
// goes out of scope.
Bytes Compile(TExprDataSet& ds, std::string_view text, TFilterOptions options = 0) {
  TExprParser p(ds, text, options);
  return Bytes(p.Record().begin(), p.Record().end());
}

// Does the same as exprtest::BuildRecord: the root's subtree is written into a fresh writer, then
// framed with the 10-byte header.
Bytes Build(const Emit& root) {
  TRecordWriter w;
  root(w);
  return w.Finish();
}

// Returns the parse error's message, with conversion errors prefixed by "convert: " so both kinds
// can be told apart in one table. An empty result means the text compiled. Any other exception
// type propagates out of the test.
std::string ErrorOf(TExprDataSet& ds, std::string_view text, TFilterOptions options = 0) {
  try {
    TExprParser p(ds, text, options);
  } catch (const EExprError& e) {
    return e.what();
  } catch (const db::EConvertError& e) {
    return std::string("convert: ") + e.what();
  }
  return "";
}

// The day number written by TryEncodeDate, used to build the expected date and date-time
// constants.
std::int32_t Day(int y, int m, int d) {
  std::int32_t n = 0;
  db::TryEncodeDate(y, m, d, n);
  return n;
}

// F builds the expected field node with the name and the number the data set gave it.
class ExprParserTest : public ::testing::Test {
 public:
  TTestDataSet ds;
  Emit F(const char* name) { return RField(name, ds.No(name)); }
};

struct TRecordCase {
  const char* text;
  TFilterOptions options;
  // A function of the fixture rather than a finished Emit, because field nodes need the fixture's
  // field numbers.
  std::function<Emit(ExprParserTest&)> expected;
};

TEST_F(ExprParserTest, RecordBytes) {
  // Two 0xFF bytes are the constant the parser writes when a bare Boolean field such as Active
  // stands alone, unlike the literal True, which gives I16(1) in the cases below.
  const Bytes allBits = {0xFF, 0xFF};
  const std::vector<TRecordCase> cases = {
      {"FAQName = 'Printing'", 0,
       [](ExprParserTest& t) { return RBinary(foEQ, t.F("FAQName"), RConst(db::dtString, Str("Printing"))); }},
      {"FAQName = 'Printing'", foCaseInsensitive,
       [](ExprParserTest& t) {
         // With foCaseInsensitive a string equality becomes a compare node with the case flag set
         // and prefix length 0; the '' case further down shows an empty constant stays a plain
         // binary node even with this option.
         return RCompare(foEQ, true, 0, t.F("FAQName"), RConst(db::dtString, Str("Printing")));
       }},
      {"FAQName = 'Pri*'", 0,
       [](ExprParserTest& t) { return RCompare(foEQ, false, 3, t.F("FAQName"), RConst(db::dtString, Str("Pri"))); }},
      {"FAQName <> 'Pri*'", foCaseInsensitive,
       [](ExprParserTest& t) { return RCompare(foNE, true, 3, t.F("FAQName"), RConst(db::dtString, Str("Pri"))); }},
      {"FAQName = 'Pri*'", foNoPartialCompare,
       [](ExprParserTest& t) { return RBinary(foEQ, t.F("FAQName"), RConst(db::dtString, Str("Pri*"))); }},
      // A lone "*" is not a prefix; only = and <> take prefixes.
      {"FAQName = '*'", 0,
       [](ExprParserTest& t) { return RBinary(foEQ, t.F("FAQName"), RConst(db::dtString, Str("*"))); }},
      {"FAQName > 'Pri*'", 0,
       [](ExprParserTest& t) { return RBinary(foGT, t.F("FAQName"), RConst(db::dtString, Str("Pri*"))); }},
      {"'Printing' = FAQName", 0,
       [](ExprParserTest& t) { return RBinary(foEQ, t.F("FAQName"), RConst(db::dtString, Str("Printing"))); }},
      {"5 < Qty", 0, [](ExprParserTest& t) { return RBinary(foGT, t.F("Qty"), RConst(db::dtInteger, I32(5))); }},
      {"5 >= Qty", 0, [](ExprParserTest& t) { return RBinary(foLE, t.F("Qty"), RConst(db::dtInteger, I32(5))); }},
      {"FAQName = NULL", 0, [](ExprParserTest& t) { return RUnary(foISBLANK, t.F("FAQName")); }},
      {"NULL <> Qty", 0, [](ExprParserTest& t) { return RUnary(foNOTBLANK, t.F("Qty")); }},
      {"FAQName =''", 0,
       [](ExprParserTest& t) { return RBinary(foEQ, t.F("FAQName"), RConst(db::dtString, Str(""))); }},
      {"FAQName =''", foCaseInsensitive,
       [](ExprParserTest& t) { return RBinary(foEQ, t.F("FAQName"), RConst(db::dtString, Str(""))); }},
      {"FAQName = 'Tips '", 0,
       [](ExprParserTest& t) { return RBinary(foEQ, t.F("FAQName"), RConst(db::dtString, Str("Tips "))); }},
      // Names hold the cp1252 letters, also after the first character.
      {"R\xE9ponse = 'x'", 0,
       [](ExprParserTest& t) { return RBinary(foEQ, t.F("R\xE9ponse"), RConst(db::dtString, Str("x"))); }},
      {"\xC9t\xE9" "2<>3", 0,
       [](ExprParserTest& t) { return RBinary(foNE, t.F("\xC9t\xE9" "2"), RConst(db::dtInteger, I32(3))); }},
      {"[Order No] = 5", 0,
       [](ExprParserTest& t) { return RBinary(foEQ, t.F("Order No"), RConst(db::dtInteger, I32(5))); }},
      {"Subject = 'It''s'", 0,
       [](ExprParserTest& t) { return RBinary(foEQ, t.F("Subject"), RConst(db::dtString, Str("It's"))); }},
      {"FAQName = 'x' AND (Qty = 1 OR Qty = 2) OR Active", 0,
       [allBits](ExprParserTest& t) {
         // AND binds tighter than OR, so the tree is (FAQName = 'x' AND (Qty = 1 OR Qty = 2)) OR
         // Active, and the bare Active becomes Active = allBits.
         return RBinary(foOR,
                        RBinary(foAND, RBinary(foEQ, t.F("FAQName"), RConst(db::dtString, Str("x"))),
                                RBinary(foOR, RBinary(foEQ, t.F("Qty"), RConst(db::dtInteger, I32(1))),
                                        RBinary(foEQ, t.F("Qty"), RConst(db::dtInteger, I32(2))))),
                        RBinary(foEQ, t.F("Active"), RConst(db::dtBoolean, allBits)));
       }},
      {"NOT Active and qty<>3", 0,
       [allBits](ExprParserTest& t) {
         // NOT takes only Active, not the whole AND; the lower-case keyword and the lower-case
         // field name resolve like their capitalised forms.
         return RBinary(foAND, RUnary(foNOT, RBinary(foEQ, t.F("Active"), RConst(db::dtBoolean, allBits))),
                        RBinary(foNE, t.F("Qty"), RConst(db::dtInteger, I32(3))));
       }},
      {"Active = True", 0,
       [](ExprParserTest& t) { return RBinary(foEQ, t.F("Active"), RConst(db::dtBoolean, I16(1))); }},
      {"Active <> FALSE", 0,
       [](ExprParserTest& t) { return RBinary(foNE, t.F("Active"), RConst(db::dtBoolean, I16(0))); }},
      {"Active = 'true'", 0,
       [](ExprParserTest& t) { return RBinary(foEQ, t.F("Active"), RConst(db::dtBoolean, I16(1))); }},
      {"FAQName = Subject", foCaseInsensitive,
       [](ExprParserTest& t) { return RBinary(foEQ, t.F("FAQName"), t.F("Subject")); }},
      {"Small <= -32768", 0,
       [](ExprParserTest& t) { return RBinary(foLE, t.F("Small"), RConst(db::dtSmallInt, I16(-32768))); }},
      {"W >= 65535", 0, [](ExprParserTest& t) { return RBinary(foGE, t.F("W"), RConst(db::dtWord, U16(65535))); }},
      {"LW < 3000000000", 0,
       [](ExprParserTest& t) { return RBinary(foLT, t.F("LW"), RConst(db::dtLongWord, U32(3000000000u))); }},
      {"LW = 4294967295", 0,
       [](ExprParserTest& t) { return RBinary(foEQ, t.F("LW"), RConst(db::dtLongWord, U32(4294967295u))); }},
      {"Price < 1.5E2", 0, [](ExprParserTest& t) { return RBinary(foLT, t.F("Price"), RConst(db::dtFloat, F64(150))); }},
      {"Cash = '2.25'", 0, [](ExprParserTest& t) { return RBinary(foEQ, t.F("Cash"), RConst(db::dtFloat, F64(2.25))); }},
      {"Amount = 12.34", 0,
       [](ExprParserTest& t) {
         // The BCD field's two decimals come from the data set; 123400 is 12.34 times 10000, which
         // CurrToComp packs into the 8-byte constant.
         return RBinary(foEQ, t.F("Amount"), RConst(db::dtBCD, I64(db::CurrToComp(123400, 2))));
       }},
      {"DateAdded >= '1/2/2020'", 0,
       [](ExprParserTest& t) { return RBinary(foGE, t.F("DateAdded"), RConst(db::dtDate, I32(Day(2020, 1, 2)))); }},
      {"At < '1:30 PM'", 0,
       [](ExprParserTest& t) { return RBinary(foLT, t.F("At"), RConst(db::dtTime, I32(13 * 3600000 + 30 * 60000))); }},
      {"Stamp = '1/2/2020 0:00:01'", 0,
       [](ExprParserTest& t) {
         // Date-time constants are milliseconds held as a double: the day number times 86,400,000
         // plus 1,000 for the one second. The time case above counts 1:30 PM as 13 × 3,600,000 +
         // 30 × 60,000 = 48,600,000.
         return RBinary(foEQ, t.F("Stamp"), RConst(db::dtDateTime, F64(Day(2020, 1, 2) * 86400000.0 + 1000)));
       }},
      {"Inner = 7 and Auto = 8", 0,
       [](ExprParserTest& t) {
         // Internal-calc and autoinc fields are accepted, whereas the calculated field Calc is
         // refused in ErrorMessages.
         return RBinary(foAND, RBinary(foEQ, t.F("Inner"), RConst(db::dtInteger, I32(7))),
                        RBinary(foEQ, t.F("Auto"), RConst(db::dtInteger, I32(8))));
       }},
      // Blanks and control characters separate tokens; the text ends at a zero.
      {std::string_view("\t(((FAQName)=('a')))\n\0junk", 27).data(), 0,
       [](ExprParserTest& t) { return RBinary(foEQ, t.F("FAQName"), RConst(db::dtString, Str("a"))); }},
  };
  // SCOPED_TRACE puts the text into any failure message; each expected record is built fresh from
  // its own case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Compile(ds, c.text, c.options), Build(c.expected(*this)));
  }
}

TEST_F(ExprParserTest, SimpleRecordLayout) {
  // Binary foEQ at 0, field at 12, constant at 24: node area 38 bytes; the
  // literal area holds "FAQName\0" then "Printing\0".
  const Bytes r = Compile(ds, "FAQName = 'Printing'");
  // Header 10 + node area 38 (binary 8 + 2×2 = 12, field 8 + 2×2 = 12, constant 8 + 3×2 = 14) +
  // "FAQName\0" 8 + "Printing\0" 9 = 65 bytes.
  ASSERT_EQ(r.size(), 10u + 38 + 8 + 9);
  // Bytes 2–3 hold the whole record size.
  EXPECT_EQ(db::GetU16(r.data() + 2), r.size());
  EXPECT_EQ(db::GetU16(r.data() + 4), 0xFFFF);
  // The node area starts right after the 10-byte header.
  EXPECT_EQ(db::GetU16(r.data() + 6), 10);
  // The literal area starts at 10 + 38 = 48.
  EXPECT_EQ(db::GetU16(r.data() + 8), 48);
  // The constant node is third in the node area, at offset 24; its operator follows its 4-byte
  // class.
  EXPECT_EQ(db::GetU32(r.data() + 10 + 24 + 4), foCONST);
  // Operand 1 lies at node + 8 + 2×1; the value is 8 characters plus the zero byte.
  EXPECT_EQ(db::GetU16(r.data() + 10 + 24 + 10), 9);  // size of the constant
}

// Each text is parsed alone with no options, and the whole message is compared, quoting included.
TEST_F(ExprParserTest, ErrorMessages) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"   ", "Expression expected but nothing found"},
      {"", "Expression expected but nothing found"},
      {"FAQName = 'x' 'y'", "Filter expression incorrectly terminated"},
      {"Qty = 1 = 2", "Filter expression incorrectly terminated"},
      {"[Order No = 5", "Unterminated field name"},
      {"FAQName = 'abc", "Unterminated string constant"},
      {"FAQName = 'it''", "Unterminated string constant"},
      {"FAQName # 'x'", "Invalid filter expression character: '#'"},
      {"FAQName = \"x\"", "Invalid filter expression character: '\"'"},
      {"(Qty = 1", "')' expected but nothing found"},
      {"(Qty = 1 Qty", "')' expected but 'Qty' found"},
      {"(Qty = 1 'ab''c'", "')' expected but ''ab''c'' found"},
      {"Qty = ", "Expression expected but nothing found"},
      {"Qty = )", "Expression expected but ')' found"},
      {"AND = 1", "Field 'AND' not found"},
      {"Nope = 1", "Field 'Nope' not found"},
      {"Note = 'x'", "Field 'Note' cannot be used in a filter expression"},
      {"Calc = 1", "Field 'Calc' cannot be used in a filter expression"},
      {"FAQName > NULL", "NULL only allowed with '=' and '<>'"},
      {"NULL <= Qty", "NULL only allowed with '=' and '<>'"},
      {"Small = 32768", "Constant out of range"},
      {"W = -1", "Constant out of range"},
      {"LW = -1", "Constant out of range"},
      {"LW = 4294967296", "Constant out of range"},
      {"LW = 'x'", "convert: 'x' is not a valid integer value"},
      {"FAQName", "Field 'FAQName' is not of type Boolean"},
      {"Active AND Qty", "Field 'Qty' is not of type Boolean"},
      {"'x'", "Incorrectly formed filter expression"},
      {"1 = 2", "Incorrectly formed filter expression"},
      {"Active AND 1", "Incorrectly formed filter expression"},
      {"FAQName = (Qty = 1)", "Incorrectly formed filter expression"},
      {"Qty = 'x'", "convert: 'x' is not a valid integer value"},
      {"Qty = 99999999999", "convert: '99999999999' is not a valid integer value"},
      {"DateAdded = '31/31/2020'", "convert: '31/31/2020' is not a valid date"},
      {"Active = 'maybe'", "convert: 'maybe' is not a valid boolean value"},
  };
  // Structured bindings give the text and the message expected for it.
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ErrorOf(ds, text), message);
  }
}

TEST_F(ExprParserTest, LongConstantsAreCut) {
  // 300 characters: the literal keeps 256, the string constant 255.
  const std::string text = "FAQName = '" + std::string(300, 'a') + "'";
  // 300 characters in the text give a 255-character constant plus its zero byte.
  const Bytes r = Compile(ds, text);
  EXPECT_EQ(r, Build(RBinary(foEQ, F("FAQName"), RConst(db::dtString, Str(std::string(255, 'a'))))));
  // A 256-character prefix ending in "*" leaves a 255-character prefix.
  const Bytes p = Compile(ds, "FAQName = '" + std::string(255, 'b') + "*'");
  // 255 'b's followed by '*' make a 256-character literal; dropping the '*' leaves a 255-character
  // prefix, so the prefix length operand is 255.
  EXPECT_EQ(p, Build(RCompare(foEQ, false, 255, F("FAQName"), RConst(db::dtString, Str(std::string(255, 'b'))))));
  // The record converts: the 256-byte constant keeps its 255 characters.
  TTestTable table;
  table.Add("FAQName", db::dtString, 255);
  TTableLookup lookup(table);
  // Conversion runs between InitializeVellum and ExitVellum.
  db::InitializeVellum();
  auto tokens = ConvertFilterToTokens(p, lookup);
  // ASSERT rather than EXPECT, so the dereferences below are not reached on a null tree.
  ASSERT_TRUE(tokens && tokens->Right);
  EXPECT_EQ(tokens->PartialLength, 255);
  EXPECT_EQ(tokens->Right->Value[254], 'b');
  // The token tree is released before ExitVellum, so its lifetime stays inside the Initialize/Exit
  // pair.
  tokens.reset();
  db::ExitVellum();
}

TEST_F(ExprParserTest, NestingIsBounded) {
  // 100,000 open brackets with nothing inside are refused with the generic message.
  EXPECT_EQ(ErrorOf(ds, std::string(100000, '(')), "Incorrectly formed filter expression");
  std::string deep = std::string(150, '(') + "Active" + std::string(150, ')');
  // 150 levels of brackets around a Boolean field still compile.
  EXPECT_NO_THROW(Compile(ds, deep));
  // A long chain of AND builds a tree as deep as it is long.
  std::string chain = "Active";
  for (int i = 0; i < 2000; ++i) chain += " AND Active";
  // 2001 Active terms joined by AND are refused.
  EXPECT_EQ(ErrorOf(ds, chain), "Incorrectly formed filter expression");
  std::string nots;
  for (int i = 0; i < 100000; ++i) nots += "NOT ";
  // 100,000 NOTs must fail, but the test checks only that there is some message, not which one.
  EXPECT_NE(ErrorOf(ds, nots + "Active"), "");
  // A record past 65535 bytes is refused, not wrapped.
  std::string wide = "FAQName = '" + std::string(250, 'z') + "'";
  std::string text = wide;
  // 301 disjuncts each add a 251-byte constant literal, 301 × 251 = 75,551 bytes, which is past
  // what the 16-bit size at offset 2 can hold.
  for (int i = 0; i < 300; ++i) text += " OR " + wide;
  EXPECT_EQ(ErrorOf(ds, text), "Incorrectly formed filter expression");
}

TEST_F(ExprParserTest, LookupFilter) {
  // Case-insensitive with no partial compare: "Pri*" stays whole in a compare node with the case
  // flag set and prefix length 0.
  TFilterExpr ci(ds, foCaseInsensitive | foNoPartialCompare);
  auto r = BuildLookupFilter(ci, {"FAQName", "Qty"}, {TExprValue::FromText("Pri*"), TExprValue::FromInteger(4)},
                             false);
  EXPECT_EQ(Bytes(r.begin(), r.end()),
            Build(RBinary(foAND, RCompare(foEQ, true, 0, F("FAQName"), RConst(db::dtString, Str("Pri*"))),
                          RBinary(foEQ, F("Qty"), RConst(db::dtInteger, I32(4))))));
  TFilterExpr partial(ds, foNoPartialCompare);
  // Here the last argument is true, and the string value "How" becomes a prefix compare of length
  // 3 even though the options hold foNoPartialCompare. The float 2.0 becomes an integer constant
  // for Qty.
  r = BuildLookupFilter(partial, {"Qty", "Subject"}, {TExprValue::FromFloat(2.0), TExprValue::FromText("How")},
                        true);
  EXPECT_EQ(Bytes(r.begin(), r.end()),
            Build(RBinary(foAND, RBinary(foEQ, F("Qty"), RConst(db::dtInteger, I32(2))),
                          RCompare(foEQ, false, 3, F("Subject"), RConst(db::dtString, Str("How"))))));
}

// Texts of the grammar: comparisons of each field with fitting and
// unfitting constants, joined by AND, OR, NOT and brackets.
std::string Generate(std::mt19937& rng, int depth) {
  // Only field and constant spellings shown here are used; mismatched pairs such as 70000 for
  // Small or '12:00' for Qty give texts the parser refuses.
  static const std::vector<std::string> fields = {"FAQName", "Subject", "Qty", "Small", "W", "Price", "Amount",
                                                  "DateAdded", "At", "Stamp", "[Order No]", "Auto", "Cash"};
  static const std::vector<std::string> constants = {"'x'", "'Pri*'", "''", "'1/2/2020'", "5", "-3", "1.5",
                                                     "NULL", "True", "'12:00'", "'1/2/2020 3:04'", "70000"};
  static const std::vector<std::string> ops = {"=", "<>", "<", ">", "<=", ">="};
  // Each recursive call adds 1 to depth, and past depth 4 only the two leaf cases can be picked,
  // so recursion always ends.
  const unsigned pick = depth > 4 ? rng() % 2 : rng() % 6;
  switch (pick) {
    case 0: {
      std::string f = fields[rng() % fields.size()], c = constants[rng() % constants.size()];
      const std::string& op = ops[rng() % ops.size()];
      // One comparison in four puts the constant first, which exercises the operand swap and
      // mirrored operator.
      return rng() % 4 == 0 ? c + " " + op + " " + f : f + " " + op + " " + c;
    }
    case 1: return "Active";
    case 2: return "(" + Generate(rng, depth + 1) + ")";
    case 3: return "NOT " + Generate(rng, depth + 1);
    case 4: return Generate(rng, depth + 1) + " AND " + Generate(rng, depth + 1);
    // The lower-case " or " exercises keywords in any case.
    default: return Generate(rng, depth + 1) + " or " + Generate(rng, depth + 1);
  }
}

// Random texts over the grammar's alphabet: each either compiles into a
// record that converts into a token tree, or is refused with an error.
TEST(ExprParserFuzz, RandomTexts) {
  // Every conversion in the loop below runs after this call and before ExitVellum at the end.
  db::InitializeVellum();
  TTestDataSet ds;
  TTestTable table;
  // Mirrors each data-set field into the table, in the same order, so field numbers agree. Types
  // not listed, such as the integer, autoinc and calculated fields, stay dtInteger; strings get
  // size 50.
  for (const auto& f : ds.fields) {
    std::uint8_t type = db::dtInteger, size = 0, decimals = 0;
    switch (f.DataType) {
      case ftString: type = db::dtString, size = 50; break;
      case ftBoolean: type = db::dtBoolean; break;
      case ftSmallint: type = db::dtSmallInt; break;
      case ftWord: type = db::dtWord; break;
      case ftLongWord: type = db::dtLongWord; break;
      // Currency maps to dtFloat, matching the float constant the Cash case expects.
      case ftFloat: case ftCurrency: type = db::dtFloat; break;
      case ftBCD: type = db::dtBCD, decimals = 2; break;
      case ftDate: type = db::dtDate; break;
      case ftTime: type = db::dtTime; break;
      case ftDateTime: type = db::dtDateTime; break;
      case ftMemo: type = db::dtBlob; break;
      default: break;
    }
    table.Add(f.FieldName, type, size, decimals);
  }
  TTableLookup lookup(table);
  // Besides well-formed tokens, the pieces include a lone quote, an unclosed string, stray
  // brackets, '#', high bytes and a bare '*'.
  const std::vector<std::string> pieces = {
      "FAQName", "Qty", "Active", "[Order No]", "Small", "W", "Price", "Amount", "DateAdded", "At", "Stamp",
      "Note", "Calc", "Nope", "NULL", "True", "false", "AND", "OR", "NOT", "=", "<>", "<", ">", "<=", ">=",
      "(", ")", "'x'", "'Pri*'", "''", "'1/2/2020'", "'it''s'", "5", "-3", "1.5e3", "99999", "'", "[", "]",
      "#", " ", "\t", "and", "or", "not", "'a", "\x81", "\xff", "*"};
  int compiled = 0;
  // Four fixed seeds with 1000 texts each make every run use the same 4000 texts.
  for (unsigned seed = 1; seed <= 4; ++seed) {
    std::mt19937 rng(seed);
    for (int n = 0; n < 1000; ++n) {
      std::string text;
      // Even n: up to 11 random pieces. Odd n: a grammar text with byte edits.
      if (n % 2 == 0) {
        const int count = static_cast<int>(rng() % 12);
        for (int i = 0; i < count; ++i) {
          // One piece in 20 is a raw byte of any value, zero included.
          if (rng() % 20 == 0)
            text.push_back(static_cast<char>(rng() % 256));
          else
            text += pieces[rng() % pieces.size()] + (rng() % 2 ? " " : "");
        }
      } else {
        text = Generate(rng, 0);
        // A few random byte edits turn some of them into malformed texts.
        const int edits = static_cast<int>(rng() % 3);
        // The emptiness check keeps rng() % text.size() from dividing by zero after erasures.
        for (int e = 0; e < edits && !text.empty(); ++e) {
          const std::size_t at = rng() % text.size();
          switch (rng() % 3) {
            case 0: text.erase(at, 1); break;
            case 1: text.insert(at, 1, static_cast<char>(rng() % 128)); break;
            default: text[at] = static_cast<char>(rng() % 128); break;
          }
        }
      }
      // Option values 0 through 3.
      const TFilterOptions options = static_cast<TFilterOptions>(rng() % 4);
      try {
        TExprParser p(ds, text, options);
        // The size the parser reports must match the size stored at offset 2 of its record.
        ASSERT_EQ(p.RecordSize(), db::GetU16(p.Record().data() + 2)) << text;
        // Every record the parser accepts must convert into a non-null token tree; any exception
        // other than the two caught below fails the test.
        auto tokens = ConvertFilterToTokens(p.Record(), lookup);
        ASSERT_TRUE(tokens) << text;
        ++compiled;
      } catch (const EExprError&) {
      } catch (const db::EConvertError&) {
      }
    }
  }
  // More than 200 of the 4000 texts must compile, so the loop is not checking refusals only.
  EXPECT_GT(compiled, 200);
  db::ExitVellum();
}

}  // namespace
