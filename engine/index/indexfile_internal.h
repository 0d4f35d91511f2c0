// Helpers shared by the sources of TIndexFile (indexfile*.cpp,
// indexfilter.cpp); not part of the public API.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/base/errors.h"
#include "engine/expr/evaluate.h"
#include "engine/expr/optimize.h"
#include "engine/index/indexfile.h"

namespace Dbindx {

// Deepest tree any walk accepts: a deeper one is a cycle or a damaged
// file, never a real tree.
inline constexpr std::size_t kMaxTreeDepth = 64;

// Runs a navigation body, starting it again while a page fetch reports a
// change by another process.
template <class F>
void TIndexFile::Navigate(F&& body) {
  for (int attempt = 0;; ++attempt) {
    try {
      body();
      return;
    } catch (const TNavRestart&) {
      if (attempt > 1000) RaiseIndex(Dbbase::VE_INDEXCORRUPT);
    }
  }
}

// The index file as the expression engine's optimisation sees it.
class TIndexFile::TOptimizer final : public Dbexpr::TOptimizationIndex {
 public:
  explicit TOptimizer(TIndexFile& file) : file_(file) {}
  std::int32_t SaveCurrentIndex() override { return file_.keyIndex_; }
  void RestoreCurrentIndex(std::int32_t saved) override {
    file_.SelectIndexRaw(static_cast<std::uint8_t>(saved));
  }
  bool ChangeToIndexForField(std::uint16_t fieldNumber, bool anyCase, bool caseInsensitive) override {
    return file_.ChangeToIndexForField(fieldNumber, anyCase, caseInsensitive);
  }
  std::uint32_t GetOptimizationCount(Dbexpr::TFilterOperator op, const Dbexpr::TFilterToken& field,
                                     const Dbexpr::TFilterToken* constant, std::uint8_t partialLength) override;
  std::uint32_t GetRecordCount() override {
    std::int32_t n = file_.GetHeaderRecordCount();
    return n > 0 ? static_cast<std::uint32_t>(n) : 0u;
  }

 private:
  TIndexFile& file_;
};

// Reads field values straight out of the record slot layout: the presence
// byte at the field's Offset, then PhysicalSize value bytes.  Used when the
// owner supplies no reader of its own.
class TIndexFile::TSlotFieldReader final : public Dbexpr::TRecordFieldReader {
 public:
  explicit TSlotFieldReader(const TIndexFile& file) : file_(file) {}
  void ReadFieldValue(const std::uint8_t* record, std::size_t recordSize, Dbexpr::TFilterToken& token) override;

 private:
  const TIndexFile& file_;
};

}  // namespace Dbindx
