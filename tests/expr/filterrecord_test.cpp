/*
 * Tests how a serialized filter record is turned into a tree of filter tokens, and how those trees
 * are copied, freed and searched. The fixture starts the engine and registers a three-field table.
 * Conversions look names up through a TTableLookup over that table, and ConvertError turns an
 * engine exception into its code. Records come from emitter helpers (RBinary, RField, RConst and
 * the rest) run through a record writer. The tests check the bytes of a record's layout, the nodes
 * of the resulting tree, and that patched records are refused with the invalid-filter error and
 * the table's file name as context.
 */
#include "engine/expr/filterrecord.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/base/session.h"
#include "tests/expr/exprtest_util.h"

using namespace Dbexpr;
using namespace exprtest;
using Dbbase::GetU16;
using Dbbase::PutU16;
using Dbbase::PutU32;

namespace {

class FilterRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    // Engine startup must come before the table is filled; TearDown pairs it with ExitVellum.
    Dbbase::InitializeVellum();
    // The order of Add fixes the field numbers the tests expect: FAQName is 1, Qty is 2 and Active
    // is 3. The width of 30 comes back as a token Size of 31.
    table.Add("FAQName", Dbbase::dtString, 30);
    table.Add("Qty", Dbbase::dtInteger);
    table.Add("Active", Dbbase::dtBoolean);
  }
  void TearDown() override { Dbbase::ExitVellum(); }

  PFilterToken Convert(const Bytes& rec) {
    // A new lookup over the fixture's table is built for each conversion.
    TTableLookup lookup(table);
    return ConvertFilterToTokens(rec, lookup);
  }
  // The engine error a conversion raises (0 when it converts).
  Dbbase::TErrorCode ConvertError(const Bytes& rec) {
    // Only engine errors are caught, so any other exception still fails the test. A successful
    // conversion returns 0 and its tree is thrown away.
    try {
      Convert(rec);
    } catch (const Dbbase::EEngineError& e) {
      return e.ErrorCode();
    }
    return 0;
  }

  TTestTable table;
};

// Shared by the layout, nesting, malformed-record and larger-buffer tests. It writes field number
// 1 for FAQName.
Emit FaqEqualsX() { return RBinary(foEQ, RField("FAQName", 1), RConst(Dbbase::dtString, Str("x"))); }

TEST_F(FilterRecord, EqualityFilterHasTheDocumentedLayoutAndTree) {
  TRecordWriter w;
  FaqEqualsX()(w);
  Bytes rec = w.Finish();
  // 58 = a 10-byte header + 38 bytes of nodes (binary 12, field 12, constant 14) + 10 bytes of
  // literals ("FAQName" with its zero byte is 8, "x" with its zero byte is 2).
  ASSERT_EQ(rec.size(), 58u);
  EXPECT_EQ(w.NodeAreaSize(), 38u);
  EXPECT_EQ(w.LiteralAreaSize(), 10u);
  EXPECT_EQ(GetU16(rec.data() + 2), 58);
  // Header offset 8 holds where the literal area starts: 10 + 38 = 48.
  EXPECT_EQ(GetU16(rec.data() + 8), 48);
  // Operand offsets count from the start of the node area at 10, so 12 names the field node at 22
  // and 24 names the constant at 34.
  EXPECT_EQ(GetU16(rec.data() + 10 + 8), 12);   // left operand: the field node
  EXPECT_EQ(GetU16(rec.data() + 10 + 10), 24);  // right operand: the constant node

  PFilterToken root = Convert(rec);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->NodeClass, fnBINARY);
  EXPECT_EQ(root->Operator, foEQ);
  ASSERT_TRUE(root->Left && root->Right);
  const TFilterToken& f = *root->Left;
  EXPECT_EQ(f.NodeClass, fnFIELD);
  EXPECT_EQ(f.FieldName, "FAQName");
  EXPECT_EQ(f.FieldNumber, 1);
  EXPECT_EQ(f.DataType, Dbbase::dtString);
  // The declared width of 30 plus one byte gives 31.
  EXPECT_EQ(f.Size, 31);
  EXPECT_FALSE(f.Left || f.Right);
  const TFilterToken& c = *root->Right;
  EXPECT_EQ(c.NodeClass, fnCONST);
  EXPECT_EQ(c.DataType, Dbbase::dtString);
  // The one character plus its zero byte gives 2.
  EXPECT_EQ(c.Size, 2);
  EXPECT_FALSE(c.Blank);
  EXPECT_EQ(c.Value[0], 'x');
  EXPECT_EQ(c.Value[1], 0);
  EXPECT_FALSE(c.Left || c.Right);
}

TEST_F(FilterRecord, FieldsAreLookedUpByNameWithoutRegardToCase) {
  // The number written in the record is informational only.
  Bytes rec = BuildRecord(RBinary(foGT, RField("qty", 77), RConst(Dbbase::dtInteger, I32(5))));
  PFilterToken root = Convert(rec);
  EXPECT_EQ(root->Left->FieldNumber, 2);
  EXPECT_EQ(root->Left->DataType, Dbbase::dtInteger);
  EXPECT_EQ(root->Left->Size, 4);
  EXPECT_EQ(root->Right->Size, 4);
  EXPECT_EQ(Dbbase::GetI32(root->Right->Value.data()), 5);
}

TEST_F(FilterRecord, UnknownFieldRaisesTheLookupError) {
  Bytes rec = BuildRecord(RBinary(foEQ, RField("Missing"), RConst(Dbbase::dtInteger, I32(1))));
  EXPECT_EQ(ConvertError(rec), Dbbase::VE_INVALIDFIELDNAME);
  // Error context slot 0 carries the name that failed the lookup.
  EXPECT_EQ(Dbbase::GetErrorContext(0), "Missing");
}

TEST_F(FilterRecord, CompareNodeKeepsCaseFlagAndPartialLength) {
  // The arguments after the operator are the case-insensitive flag and the partial length of 3.
  // The constant's Size of 4 is "PRI" plus its zero byte.
  Bytes rec = BuildRecord(RCompare(foEQ, true, 3, RField("FAQName"), RConst(Dbbase::dtString, Str("PRI"))));
  PFilterToken root = Convert(rec);
  EXPECT_EQ(root->NodeClass, fnCOMPARE);
  EXPECT_EQ(root->Operator, foEQ);
  EXPECT_TRUE(root->CaseInsensitive);
  EXPECT_EQ(root->PartialLength, 3);
  EXPECT_EQ(root->Left->NodeClass, fnFIELD);
  EXPECT_EQ(root->Right->Size, 4);
}

TEST_F(FilterRecord, EmptyStringConstantBecomesBlank) {
  Bytes rec = BuildRecord(RBinary(foEQ, RField("FAQName"), RConst(Dbbase::dtString, Str(""))));
  PFilterToken root = Convert(rec);
  // An empty string keeps only its zero byte, so Size is 1, the token is marked Blank and the
  // whole Value array stays zero.
  EXPECT_TRUE(root->Right->Blank);
  EXPECT_EQ(root->Right->Size, 1);
  EXPECT_EQ(root->Right->Value, (std::array<std::uint8_t, FilterValueSize>{}));
}

TEST_F(FilterRecord, LongestStringConstantKeepsItsCharacters) {
  // 255 characters and the zero byte: a size of 256, wider than a byte.
  std::string text(255, 'q');
  Bytes rec = BuildRecord(RBinary(foEQ, RField("FAQName"), RConst(Dbbase::dtString, Str(text))));
  PFilterToken root = Convert(rec);
  // Comparing the whole Value array with the 255-character text implies the array holds exactly
  // 255 bytes. So the zero byte is not stored and Size stops at 255.
  EXPECT_EQ(root->Right->Size, 255);
  EXPECT_FALSE(root->Right->Blank);
  EXPECT_EQ(std::string(root->Right->Value.begin(), root->Right->Value.end()), text);
}

TEST_F(FilterRecord, UnaryAndLogicalNodesNest) {
  // NOT (Active = true) AND Qty IS NULL OR FAQName = 'x'
  Bytes rec = BuildRecord(RBinary(
      foOR,
      RBinary(foAND, RUnary(foNOT, RBinary(foEQ, RField("Active"), RConst(Dbbase::dtBoolean, U16(0xFFFF)))),
              RUnary(foISBLANK, RField("Qty"))),
      FaqEqualsX()));
  // The true constant is written as the 16-bit value 0xFFFF.
  PFilterToken root = Convert(rec);
  EXPECT_EQ(root->Operator, foOR);
  EXPECT_EQ(root->Left->Operator, foAND);
  EXPECT_EQ(root->Left->Left->NodeClass, fnUNARY);
  EXPECT_EQ(root->Left->Left->Operator, foNOT);
  // A unary node has only a Left operand.
  EXPECT_FALSE(root->Left->Left->Right);
  EXPECT_EQ(root->Left->Right->Operator, foISBLANK);
  EXPECT_EQ(root->Left->Right->Left->FieldName, "Qty");
  EXPECT_EQ(root->Right->Right->Value[0], 'x');
}

TEST_F(FilterRecord, OtherClassesKeepOnlyTheirClass) {
  for (std::uint32_t cls : {fnNULL, fnTUPLE, fnCONTINUE, fnUDF, fnLIST, fnFUNC, fnLISTELEM, fnEXTBINARY}) {
    TRecordWriter w;
    // Each class is written with an operator and no operands. The checks below show the operator
    // is dropped to foNOTDEFINED and no children are read.
    w.Node(cls, foUPPER, 0);
    PFilterToken root = Convert(w.Finish());
    EXPECT_EQ(root->NodeClass, cls);
    EXPECT_EQ(root->Operator, foNOTDEFINED);
    EXPECT_FALSE(root->Left || root->Right);
  }
}

// Malformed records: each one patches a valid record.
struct TBadRecord {
  const char* what;
  std::function<void(Bytes&)> damage;
};

TEST_F(FilterRecord, MalformedRecordsAreRefused) {
  // Node layout: class u32 at +0, operator u32 at +4, operands u16 at +8 and +10. A field node
  // keeps its name's literal offset at +10. A constant keeps its size at +10 and its literal
  // offset at +12.
  const Bytes good = BuildRecord(FaqEqualsX());  // nodes at 10, 22, 34; literals at 48
  // "No room" sets the literal start to 17, which leaves 7 bytes, fewer than the root's 12. "Cut"
  // uses 21, which ends the node area inside the field node at 22.
  const TBadRecord cases[] = {
      {"shorter than the header", [](Bytes& r) { r.resize(9); }},
      {"total size beyond the buffer", [](Bytes& r) { r.resize(57); }},
      {"node area inside the header", [](Bytes& r) { PutU16(r.data() + 6, 4); }},
      {"literal area before the node area", [](Bytes& r) { PutU16(r.data() + 8, 9); }},
      {"literal area beyond the total size", [](Bytes& r) { PutU16(r.data() + 8, 59); }},
      {"no room for the root node", [](Bytes& r) { PutU16(r.data() + 8, 17); }},
      {"root node cut by the literal area", [](Bytes& r) { PutU16(r.data() + 8, 21); }},
      {"unknown node class", [](Bytes& r) { PutU32(r.data() + 10, 13); }},
      {"huge node class", [](Bytes& r) { PutU32(r.data() + 10, 0xFFFFFFFF); }},
      {"operator a binary node does not carry", [](Bytes& r) { PutU32(r.data() + 14, foADD); }},
      {"operator beyond the enumeration", [](Bytes& r) { PutU32(r.data() + 14, 9999); }},
      {"absent operand", [](Bytes& r) { PutU16(r.data() + 20, 0); }},
      {"operand outside the node area", [](Bytes& r) { PutU16(r.data() + 20, 36); }},
      {"operand far outside the record", [](Bytes& r) { PutU16(r.data() + 20, 0xFFF0); }},
      {"operand naming its own node", [](Bytes& r) {
         // Operand offset 12 points back at 10 + 12 = 22, the node itself, which makes a cycle.
         PutU32(r.data() + 22, fnUNARY);  // the field node becomes NOT of itself
         PutU32(r.data() + 26, foNOT);
         PutU16(r.data() + 30, 12);
       }},
      {"both operands naming one node", [](Bytes& r) { PutU16(r.data() + 20, 12); }},
      {"field name beyond the literal area", [](Bytes& r) { PutU16(r.data() + 22 + 10, 11); }},
      {"field name without its zero byte", [](Bytes& r) {
         // After the cut, total size is 56 and the constant points at literal offset 0, the name.
         // Writing 'e' over byte 55, the name's zero byte, leaves the name unterminated.
         r.resize(56);  // drop the constant; the name then runs to the end
         PutU16(r.data() + 2, 56);
         PutU16(r.data() + 34 + 12, 0);
         r[55] = 'e';
       }},
      {"constant running past the record", [](Bytes& r) { PutU16(r.data() + 34 + 10, 3); }},
      {"constant offset past the record", [](Bytes& r) { PutU16(r.data() + 34 + 12, 0xFFFF); }},
      {"unary node with the wrong operator", [](Bytes& r) { PutU32(r.data() + 10, fnUNARY); PutU32(r.data() + 14, foAND); }},
      {"compare node with an ordering operator", [](Bytes& r) { PutU32(r.data() + 10, fnCOMPARE); PutU32(r.data() + 14, foGT); }},
  };
  // The undamaged record must convert, so each refusal below comes from its own patch.
  ASSERT_EQ(ConvertError(good), 0);
  for (const auto& c : cases) {
    Bytes rec = good;
    c.damage(rec);
    // Every damage, structural or not, reports the invalid-filter error rather than any other
    // code.
    EXPECT_EQ(ConvertError(rec), Dbbase::VE_INVALIDFILTER) << c.what;
    // Context slot 1 names the table's file for each refusal.
    EXPECT_EQ(Dbbase::GetErrorContext(1), "faq.dat") << c.what;
  }
}

// Builds `nots` NOT nodes over the Active field, so the tree is nots + 1 levels deep.
Emit NotChain(int nots) {
  if (nots == 0) return RField("Active");
  return RUnary(foNOT, NotChain(nots - 1));
}

TEST_F(FilterRecord, NestingIsBoundedByTheDepthLimit) {
  // A chain of NOTs over a field: depth = NOTs + 1.
  EXPECT_EQ(ConvertError(BuildRecord(NotChain(MaxFilterDepth - 1))), 0);
  EXPECT_EQ(ConvertError(BuildRecord(NotChain(MaxFilterDepth))), Dbbase::VE_INVALIDFILTER);
}

TEST_F(FilterRecord, RecordInsideALargerBufferUsesItsOwnSize) {
  Bytes rec = BuildRecord(FaqEqualsX());
  // Pads the buffer to 200 bytes of 0xEE. The header's total of 58 still bounds what is read.
  rec.resize(200, 0xEE);
  PFilterToken root = Convert(rec);
  EXPECT_EQ(root->Right->Value[0], 'x');
}

// ---------------------------------------------------------------------------
// Copying, freeing and searching trees

TEST_F(FilterRecord, CopySurvivesFreeingTheSource) {
  Bytes rec = BuildRecord(RBinary(foAND, RCompare(foEQ, true, 2, RField("FAQName"), RConst(1, Str("ab"))),
                                  RUnary(foNOTBLANK, RField("Qty"))));
  PFilterToken source = Convert(rec);
  // Set before copying so the check below shows OptimizeLevel is carried into the copy.
  source->OptimizeLevel = olPartial;
  PFilterToken copy = CopyExpressionTokens(source.get());
  FreeExpressionTokens(source);
  // Freeing resets the caller's pointer.
  EXPECT_FALSE(source);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->Operator, foAND);
  EXPECT_EQ(copy->OptimizeLevel, olPartial);
  EXPECT_TRUE(copy->Left->CaseInsensitive);
  EXPECT_EQ(copy->Left->PartialLength, 2);
  EXPECT_EQ(copy->Left->Left->FieldName, "FAQName");
  EXPECT_EQ(copy->Left->Right->Value[1], 'b');
  EXPECT_EQ(copy->Right->Left->FieldNumber, 2);
  // Copying null gives an empty pointer, and freeing an empty pointer is allowed.
  EXPECT_FALSE(CopyExpressionTokens(nullptr));
  PFilterToken none;
  FreeExpressionTokens(none);
}

TEST_F(FilterRecord, FreeingAVeryDeepTreeDoesNotRecurse) {
  PFilterToken root = TField(table, "Active");
  // Builds a chain 200001 nodes deep, each NOT owning the previous root.
  for (int i = 0; i < 200000; ++i) root = TUnary(foNOT, std::move(root));
  FreeExpressionTokens(root);
  EXPECT_FALSE(root);
}

TEST_F(FilterRecord, GetFieldTokenSearchesLeftThenRight) {
  auto constLeft = TBinary(foEQ, TConst(6, I32(1)), TField(table, "Qty"));
  // The constant on the left holds no field, so the search goes on to the right operand.
  EXPECT_EQ(GetFieldToken(constLeft.get()), constLeft->Right.get());

  auto both = TBinary(foAND, TBinary(foEQ, TField(table, "FAQName"), TConst(1, Str("x"))),
                      TBinary(foEQ, TField(table, "Qty"), TConst(6, I32(1))));
  // Both sides hold fields. The left branch is searched first, so FAQName is returned.
  EXPECT_EQ(GetFieldToken(both.get())->FieldName, "FAQName");

  auto unary = TUnary(foISBLANK, TField(table, "Qty"));
  EXPECT_EQ(GetFieldToken(unary.get()), unary->Left.get());
  auto upper = TUpper(TField(table, "FAQName"));
  EXPECT_EQ(GetFieldToken(upper.get()), upper->Left.get());
  auto cmp = TCompare(foEQ, true, 0, TField(table, "FAQName"), TConst(1, Str("x")));
  EXPECT_EQ(GetFieldToken(cmp.get()), cmp->Left.get());
  auto field = TField(table, "Qty");
  EXPECT_EQ(GetFieldToken(field.get()), field.get());

  EXPECT_EQ(GetFieldToken(TConst(6, I32(1)).get()), nullptr);
  // A field under a class the search does not enter is not found.
  auto tuple = TNode(fnTUPLE, foTUPLE, TField(table, "Qty"));
  // A field under a tuple node is not found.
  EXPECT_EQ(GetFieldToken(tuple.get()), nullptr);
  EXPECT_EQ(GetFieldToken(static_cast<TFilterToken*>(nullptr)), nullptr);
}

}  // namespace
