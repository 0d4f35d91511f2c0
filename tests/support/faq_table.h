// The FAQ-shaped table that the benchmarks and the stress program work on:
// the program's own (access/faqschema.h), BLOB blocks of 512 bytes.
// CreateFAQShapedTable creates the three files
// under `name` (exclusively, then closes them) and raises the engine's
// error when that fails.  TFAQNameDataSet is the data set a filter text
// on the table is parsed against (it knows the field FAQName).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "access/faqschema.h"
#include "engine/base/fielddef.h"
#include "engine/datafile/datafile.h"
#include "engine/expr/exprparser.h"
#include "engine/index/keydef.h"

namespace Faqtable {

inline void CreateFAQShapedTable(const std::string& name, bool withFAQNameIndex = true) {
  std::vector<Dbbase::TFieldDefinition> f = Dbcomps::FaqTableFields();
  std::vector<Dbindx::TKeyDefinition> keys = Dbcomps::FaqTableKeys(withFAQNameIndex);
  Dbdata::TDataFile t;
  t.SetFileName(name);
  t.SetExclusive(true);
  t.CreateDataFile(0, 0, 0, 0, false, "", "", 512, 5, f.data(), withFAQNameIndex ? 1 : 0, keys.data(), false);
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
