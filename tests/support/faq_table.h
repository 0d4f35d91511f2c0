// The FAQ-shaped table that the benchmarks and the stress program work on,
// made in one place so that they all measure and check the same thing:
//
//   1 Subject    string 100
//   2 DateAdded  date
//   3 Note       memo (BLOB blocks of 512 bytes)
//   4 FAQName    string 50
//   5 Auto       auto-increment
//
// Primary index on Auto (unique); when asked, the secondary index
// "ByFAQName" on FAQName.  CreateFAQShapedTable creates the three files
// under `name` (exclusively, then closes them) and raises the engine's
// error when that fails.  TFAQNameDataSet is the data set a filter text
// on the table is parsed against (it knows the field FAQName).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/fielddef.h"
#include "engine/datafile/datafile.h"
#include "engine/expr/exprparser.h"
#include "engine/index/keydef.h"

namespace Faqtable {

inline void CreateFAQShapedTable(const std::string& name, bool withFAQNameIndex = true) {
  using namespace Dbbase;
  std::vector<TFieldDefinition> f(5);
  const char* names[] = {"Subject", "DateAdded", "Note", "FAQName", "Auto"};
  const std::uint8_t types[] = {dtString, dtDate, dtBlob, dtString, dtInteger};
  for (int i = 0; i < 5; ++i) {
    f[i].FieldNumber = static_cast<std::uint16_t>(i + 1);
    f[i].FieldName = names[i];
    f[i].DataType = types[i];
  }
  f[0].Size = 100;
  f[2].SubType = stMemo;
  f[3].Size = 50;
  f[4].SubType = stAutoInc;
  Dbindx::TKeyDefinition keys[2];
  keys[0].KeyFields[0] = 5;  // Auto
  keys[0].KeyFieldCount = 1;
  keys[0].KeyUnique = true;
  keys[1].KeyName = "ByFAQName";
  keys[1].KeyFields[0] = 4;  // FAQName
  keys[1].KeyFieldCount = 1;
  Dbdata::TDataFile t;
  t.SetFileName(name);
  t.SetExclusive(true);
  t.CreateDataFile(0, 0, 0, 0, false, "", "", 512, 5, f.data(), withFAQNameIndex ? 1 : 0, keys, false);
}

class TFAQNameDataSet : public Dbexpr::TExprDataSet {
 public:
  TFAQNameDataSet() {
    field_.FieldName = "FAQName";
    field_.FieldNo = 4;
    field_.DataType = Dbexpr::ftString;
  }
  const Dbexpr::TExprField* FindExprField(std::string_view name) override {
    return name == "FAQName" ? &field_ : nullptr;
  }

 private:
  Dbexpr::TExprField field_;
};

}  // namespace Faqtable
