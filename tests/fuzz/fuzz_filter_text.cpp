// Fuzz target: filter texts as users type them.  Input: one byte of filter
// options (low two bits), then the text.  A text either compiles into a
// filter expression record, which must then convert into a token tree and
// evaluate on two records, or is refused with the parser's error, a
// conversion error or an engine error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/base/errors.h"
#include "engine/base/valueconv.h"
#include "engine/expr/evaluate.h"
#include "engine/expr/exprparser.h"
#include "engine/expr/filterrecord.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/fuzz_tables.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillfuzz::EnsureEngine();
  static quillfuzz::TFuzzDataSet dataSet;
  static quillfuzz::TFuzzTable table;
  if (size == 0) return 0;
  const auto options = static_cast<Dbexpr::TFilterOptions>(data[0] & 3);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    Dbexpr::TExprParser parser(dataSet, text, options);
    exprtest::TTableLookup lookup(table.table);
    exprtest::TBufferFieldReader reader(table.table);
    Dbexpr::PFilterToken tokens = Dbexpr::ConvertFilterToTokens(parser.Record(), lookup);
    if (tokens) {
      Dbexpr::EvaluateFilterRecord(*tokens, table.empty.data(), table.empty.size(), &reader, 0, 0);
      Dbexpr::EvaluateFilterRecord(*tokens, table.filled.data(), table.filled.size(), &reader, 0, 0);
    }
  } catch (const Dbexpr::EExprError&) {
  } catch (const Dbbase::EConvertError&) {
  } catch (const Dbbase::EEngineError&) {
  }
  return 0;
}
