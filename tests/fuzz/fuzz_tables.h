// The field set the filter targets compile and evaluate against: one field
// of every type a filter meets, on both sides (the component layer's
// TExprDataSet and the engine's table), and two records to evaluate on.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/endian.h"
#include "engine/base/fielddef.h"
#include "engine/expr/exprparser.h"
#include "tests/expr/exprtest_util.h"

namespace quillfuzz {

struct TFilterFieldSpec {
  const char* name;
  Dbexpr::TExprFieldType type;
  Dbexpr::TExprFieldKind kind;
  std::uint8_t dataType;
  std::uint8_t size;
  std::uint8_t decimals;
};

inline const std::vector<TFilterFieldSpec>& FilterFields() {
  using namespace Dbexpr;
  static const std::vector<TFilterFieldSpec> specs = {
      {"FAQName", ftString, fkData, Dbbase::dtString, 30, 0},
      {"Subject", ftString, fkData, Dbbase::dtString, 255, 0},
      {"Qty", ftInteger, fkData, Dbbase::dtInteger, 0, 0},
      {"Active", ftBoolean, fkData, Dbbase::dtBoolean, 0, 0},
      {"Order No", ftInteger, fkData, Dbbase::dtInteger, 0, 0},
      {"Small", ftSmallint, fkData, Dbbase::dtSmallInt, 0, 0},
      {"W", ftWord, fkData, Dbbase::dtWord, 0, 0},
      {"Price", ftFloat, fkData, Dbbase::dtFloat, 0, 0},
      {"Amount", ftBCD, fkData, Dbbase::dtBCD, 0, 2},
      {"DateAdded", ftDate, fkData, Dbbase::dtDate, 0, 0},
      {"At", ftTime, fkData, Dbbase::dtTime, 0, 0},
      {"Stamp", ftDateTime, fkData, Dbbase::dtDateTime, 0, 0},
      {"Note", ftMemo, fkData, Dbbase::dtBlob, 0, 0},
      {"Calc", ftInteger, fkCalculated, Dbbase::dtInteger, 0, 0},
      {"Auto", ftAutoInc, fkData, Dbbase::dtInteger, 0, 0},
      {"Cash", ftCurrency, fkData, Dbbase::dtFloat, 0, 0},
      {"Raw", ftBytes, fkData, Dbbase::dtBytes, 8, 0},
  };
  return specs;
}

class TFuzzDataSet : public Dbexpr::TExprDataSet {
 public:
  TFuzzDataSet() {
    std::uint16_t no = 0;
    for (const auto& s : FilterFields()) {
      Dbexpr::TExprField f;
      f.FieldName = s.name;
      f.FieldNo = ++no;
      f.DataType = s.type;
      f.FieldKind = s.kind;
      f.Decimals = s.decimals;
      fields_.push_back(f);
    }
  }
  const Dbexpr::TExprField* FindExprField(std::string_view name) override {
    for (const auto& f : fields_)
      if (f.FieldName.size() == name.size() &&
          std::equal(name.begin(), name.end(), f.FieldName.begin(), [](char a, char b) {
            return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
          }))
        return &f;
    return nullptr;
  }
  // Fixed settings, so an input means the same on every machine.
  void GetParseSettings(Dbbase::TLanguageSettings& s) override { s = Dbbase::TLanguageSettings(); }

 private:
  std::vector<Dbexpr::TExprField> fields_;
};

// The engine side: definitions laid out in a record, one empty record and
// one with a value in every field.
struct TFuzzTable {
  exprtest::TTestTable table;
  exprtest::Bytes empty, filled;

  TFuzzTable() {
    for (const auto& s : FilterFields()) table.Add(s.name, s.dataType, s.size, s.decimals);
    empty = table.NewRecord();
    filled = table.NewRecord();
    for (const auto& d : table.defs) {
      exprtest::Bytes v(d.PhysicalSize, 0);
      for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>('a' + (i % 26));
      if (d.DataType == Dbbase::dtString && !v.empty()) v.back() = 0;
      table.Set(filled, d.FieldName, v);
    }
  }
};

}  // namespace quillfuzz
