// Component errors: the bridge from engine error numbers to exceptions.
//
// Every engine failure ends as an EVellumEngineError, a database error
// (Dbfw::EDatabaseError) whose message is
//   "Vellum Engine Error # " <number> " " <engine text>
// where the engine text is GetErrorString of the number under the contexts
// the failing operation recorded (at most 127 bytes, cut before the prefix
// is added).  The exception owns a list of TVellumError entries (one, as
// raised here) and frees them with itself; copies copy the entries.
//
// The engine's RaiseError ends in DbiError: InstallComponentErrors() makes it
// the engine's raise handler.  It runs when this library is linked (a static
// registration object in errors.cpp, a file the build always links into
// every program that uses this library) and may be called again at any time,
// e.g. when a session starts; it is idempotent.
//
// Check(result) raises for every non-zero engine result code.  The layer's
// own checks raise plain database errors with its resource strings
// (DatabaseError / DatabaseErrorFmt below), never EVellumEngineError.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "access/resstrings.h"
#include "framework/exceptions.h"

namespace Dbcomps {

class EVellumEngineError;

// One engine error: the number and the engine's text for it (no prefix).
class TVellumError {
 public:
  // Creates an entry owned by owner's error list and returns it.
  static TVellumError& Create(EVellumEngineError& owner, std::int32_t errorCode, std::string_view message);

  std::int32_t ErrorCode() const { return errorCode_; }
  const std::string& Message() const { return message_; }
  // Bits 8 to 15 and 0 to 7 of the error number.
  std::uint8_t Category() const { return static_cast<std::uint8_t>((errorCode_ >> 8) & 0xFF); }
  std::uint8_t SubCode() const { return static_cast<std::uint8_t>(errorCode_ & 0xFF); }

 private:
  TVellumError(std::int32_t errorCode, std::string_view message) : errorCode_(errorCode), message_(message) {}

  std::int32_t errorCode_;
  std::string message_;
};

class EVellumEngineError : public Dbfw::EDatabaseError {
 public:
  explicit EVellumEngineError(std::int32_t errorCode);
  EVellumEngineError(const EVellumEngineError& other);
  EVellumEngineError& operator=(const EVellumEngineError& other);
  EVellumEngineError(EVellumEngineError&&) noexcept = default;
  EVellumEngineError& operator=(EVellumEngineError&&) noexcept = default;
  ~EVellumEngineError() override;

  int ErrorCount() const { return static_cast<int>(errors_.size()); }
  // The i-th entry, 0-based; std::out_of_range outside 0..ErrorCount()-1.
  const TVellumError& Errors(int index) const;

 private:
  friend class TVellumError;
  void CopyErrors(const EVellumEngineError& other);

  std::vector<std::unique_ptr<TVellumError>> errors_;
};

// Raises an EVellumEngineError for the number.  Never returns.
[[noreturn]] void DbiError(std::int32_t errorCode);
// Nothing for 0; otherwise DbiError(result).
void Check(std::int32_t result);

// Makes DbiError the engine's raise handler (idempotent).
void InstallComponentErrors();

// The layer's own checks: a plain database error with a resource string,
// formatted with name where the text has "%s".
[[noreturn]] void DatabaseError(const TResString& message);
[[noreturn]] void DatabaseErrorFmt(const TResString& message, std::string_view name);

}  // namespace Dbcomps
