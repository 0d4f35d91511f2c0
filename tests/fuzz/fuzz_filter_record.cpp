// Fuzz target: filter expression records as the engine receives them from
// the component layer, any bytes at all.  A record either converts into a
// token tree, which must then evaluate on two records, or is refused with
// an engine error (10051 for a malformed record, 9985 for an unknown field).
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/base/errors.h"
#include "engine/expr/evaluate.h"
#include "engine/expr/filterrecord.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/fuzz_tables.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillfuzz::EnsureEngine();
  static quillfuzz::TFuzzTable table;
  try {
    exprtest::TTableLookup lookup(table.table);
    exprtest::TBufferFieldReader reader(table.table);
    Dbexpr::PFilterToken tokens = Dbexpr::ConvertFilterToTokens(std::span<const std::uint8_t>(data, size), lookup);
    if (tokens) {
      Dbexpr::EvaluateFilterRecord(*tokens, table.empty.data(), table.empty.size(), &reader, 0, 0);
      Dbexpr::EvaluateFilterRecord(*tokens, table.filled.data(), table.filled.size(), &reader, 0, 0);
      Dbexpr::PFilterToken copy = Dbexpr::CopyExpressionTokens(tokens.get());
    }
  } catch (const Dbbase::EEngineError&) {
  }
  return 0;
}
