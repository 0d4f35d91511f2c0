// TFilter: one filter of a table and its record bitmap.
//
// A filter is an expression tree (Dbexpr::TFilterToken, built from a filter
// expression record or handed in) or a record function.  Its bitmap holds
// one bit per physical record slot (bitmap.h): set when the record passes
// the filter.  The index file (TIndexFile) owns its filters in creation
// order, keeps each one's bitmap current and and-s the bitmaps of the
// active ones with the live-record and range bitmaps into the filter bitmap
// that navigation walks.
//
// Contract:
//  - A filter is created inactive; only active filters restrict the table.
//  - An expression filter gets its optimisation level from the expression
//    engine when the expression is set (GetOptimizeLevel at the root,
//    estimate off); Update replaces it by the level actually achieved.  A
//    record-function filter is always olNone.
//  - Update(base) leaves Bitmap = base AND "passes the filter": conditions on
//    the leading field of an index are answered from key ranges, the rest
//    by reading only the records still set (the owner's ReadFilterRecord).
//    An index answer equals what record-by-record evaluation would give for
//    every record, blank fields included (a blank field compares as the
//    zero value of its type, as the evaluator compares it).
//  - A record function takes (callback data, record buffer, record number)
//    and keeps the record when it returns non-zero.
//  - When the owner reports a change by another process while records are
//    read, Update throws TFilterRestart; the index file starts the whole
//    bitmap update again.
#pragma once

#include <cstdint>
#include <functional>

#include "engine/base/alloc.h"
#include "engine/base/bitmap.h"
#include "engine/expr/filtertoken.h"

namespace Dbindx {

class TIndexFile;

using TFilterCallback =
    std::function<std::uint16_t(void* callbackData, const std::uint8_t* recordBuffer, std::int32_t recordNumber)>;

// Thrown inside bitmap building when the table changed under it.
struct TFilterRestart {};

class TFilter : public Dbbase::TEngineObject {
 public:
  explicit TFilter(TIndexFile& owner) : owner_(owner) {}
  ~TFilter() override;
  TFilter(const TFilter&) = delete;
  TFilter& operator=(const TFilter&) = delete;

  TIndexFile& Owner() const { return owner_; }
  bool Active() const { return active_; }
  void Activate() { active_ = true; }
  void Deactivate() { active_ = false; }
  bool IsCallback() const { return isCallback_; }
  bool CombineWithPrevious() const { return combineWithPrevious_; }
  bool OwnsExpression() const { return ownsExpression_; }
  Dbexpr::TFilterToken* Expression() const { return expression_; }
  Dbexpr::TOptimizeLevel OptimizeLevel() const { return optimizeLevel_; }
  void* CallbackData() const { return callbackData_; }
  const TFilterCallback& Callback() const { return callback_; }

  // The filter's bitmap (GetBitmapData).
  const Dbbase::TRecordBitmap& Bitmap() const { return bitmap_; }
  Dbbase::TRecordBitmap& Bitmap() { return bitmap_; }

  // Replaces the expression (the filter frees the old one when it owned
  // it) and recomputes the optimisation level.
  void ResetFilterExpression(Dbexpr::TFilterToken* expression, bool owns);
  void SetCallback(TFilterCallback callback, void* callbackData);
  void SetCombineWithPrevious(bool on) { combineWithPrevious_ = on; }

  // Bitmap := base, then only the records that pass stay set.
  void Update(const Dbbase::TRecordBitmap& base);
  // Record n (just written from buffer) in the bitmap: bit on, then the
  // filter decides.
  void UpdateRecord(std::int32_t n, const std::uint8_t* buffer, std::size_t size);
  void DeleteRecord(std::int32_t n) { bitmap_.TurnOff(n); }
  // Whether the record in buffer passes.
  bool EvaluateRecord(std::int32_t n, const std::uint8_t* buffer, std::size_t size);

 private:
  void FreeExpression();

  TIndexFile& owner_;
  Dbexpr::TFilterToken* expression_ = nullptr;
  Dbexpr::PFilterToken owned_;  // holds expression_ when the filter owns it
  bool ownsExpression_ = false;
  TFilterCallback callback_;
  void* callbackData_ = nullptr;
  bool isCallback_ = false;
  bool active_ = false;
  bool combineWithPrevious_ = false;
  Dbexpr::TOptimizeLevel optimizeLevel_ = Dbexpr::olNone;
  Dbbase::TRecordBitmap bitmap_;
};

}  // namespace Dbindx
