// The clean-up kit: how the engine undoes, releases and closes while an
// error is on its way out, without losing that error.
//
// The error an operation raises is the exception and, beside it, the file
// session's error state (last error number and its field, file, index and
// message contexts, session.h) that callers read after catching.  A
// clean-up step that fails while another error is in flight must not
// replace either: the first failure is the one the caller sees.
//
//   TSavedError        a copy of the session's error state; Restore puts it
//                      back.
//   KeepingError(f)    runs f while a failure is being handled: a failure of
//                      f is dropped and the error state stays the first
//                      failure's.  Used as
//                        catch (...) { KeepingError([&] { undo(); }); throw; }
//   Quietly(f)         runs f where nothing can be reported (destructors):
//                      a failure is dropped, its error state is left for
//                      whoever looks.
//   TCleanupSteps      runs every step of a clean-up even when one fails,
//                      then RaiseFirst rethrows the first failure with the
//                      error state it had.
//   TFinally           runs a step when the scope ends: on unwinding as
//                      KeepingError does, otherwise plainly (its failure then
//                      propagates).
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "engine/base/errors.h"

namespace Dbbase {

struct TSavedError {
  TSavedError();
  void Restore() const;

  TErrorCode number = 0;
  std::string field, file, index, message;
};

template <typename F>
void KeepingError(F&& step) noexcept {
  TSavedError saved;
  try {
    step();
  } catch (...) {
    // The failure in flight is the one to report.
  }
  saved.Restore();
}

template <typename F>
void Quietly(F&& step) noexcept {
  try {
    step();
  } catch (...) {
    // Nowhere to report it; the session's error state keeps it.
  }
}

class TCleanupSteps {
 public:
  template <typename F>
  void Run(F&& step) {
    try {
      step();
    } catch (...) {
      if (!failure_) {
        failure_ = std::current_exception();
        saved_ = TSavedError();
      }
    }
  }
  bool Failed() const { return failure_ != nullptr; }
  void RaiseFirst() const {
    if (!failure_) return;
    saved_.Restore();
    std::rethrow_exception(failure_);
  }

 private:
  std::exception_ptr failure_;
  TSavedError saved_;
};

template <typename F>
class TFinally {
 public:
  explicit TFinally(F f) : f_(std::move(f)), exceptions_(std::uncaught_exceptions()) {}
  ~TFinally() noexcept(false) {
    if (std::uncaught_exceptions() > exceptions_)
      KeepingError(f_);
    else
      f_();
  }
  TFinally(const TFinally&) = delete;
  TFinally& operator=(const TFinally&) = delete;

 private:
  F f_;
  int exceptions_;
};

}  // namespace Dbbase
