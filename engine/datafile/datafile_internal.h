// Helpers shared by the TDataFile sources; not part of the public API.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/base/check.h"
#include "engine/base/cleanup.h"
#include "engine/base/errors.h"
#include "engine/base/language.h"
#include "engine/datafile/datafile.h"

namespace Dbdata {

// Attempts at loading a record while other users keep changing the table:
// each failed attempt is a change another process made meanwhile.
inline constexpr int MaxLoadAttempts = 1000;

// Checks the lock state (TDataFile::CheckLockState) when an operation
// starts and when it ends, also when an error leaves it.
class TDataFile::TLockStateCheck {
 public:
  explicit TLockStateCheck(const TDataFile& file) : file_(file) {
    if constexpr (Dbbase::AssertionsOn) file_.CheckLockState();
  }
  ~TLockStateCheck() {
    if constexpr (Dbbase::AssertionsOn) file_.CheckLockState();
  }
  TLockStateCheck(const TLockStateCheck&) = delete;
  TLockStateCheck& operator=(const TLockStateCheck&) = delete;

 private:
  const TDataFile& file_;
};

// The clean-up kit (engine/base/cleanup.h).
using Dbbase::KeepingError;
using Dbbase::Quietly;
using Dbbase::TCleanupSteps;
using Dbbase::TFinally;
using Dbbase::TSavedError;

// Whether a default, minimum or maximum text suits the data type (empty is
// always valid).
bool LiteralValid(std::string_view text, std::uint8_t dataType, const Dbbase::TLanguageSettings& settings);

// Text of a default value or limit converted into the stored value form of
// the data type (PhysicalSize bytes into dest, which the caller zeroed).
// False when the text does not convert; types without a literal form give
// false and leave dest alone.
bool ConvertLiteral(std::string_view text, std::uint8_t dataType, std::uint8_t decimals, std::uint8_t* dest,
                    const Dbbase::TLanguageSettings& settings);

}  // namespace Dbdata
