#include "access/errors.h"

#include <stdexcept>

#include "engine/base/errors.h"

// The build passes --undefined for this symbol whenever the library is
// linked, so this file (and the registration below) is always part of the
// program.
extern "C" {
int VellumComponentErrorsLinked = 1;
}

namespace Dbcomps {

namespace {

void RaiseHandler(Dbbase::TErrorCode number) { DbiError(number); }

// Installs the raise handler before main() in every program that links the
// library.  The engine's handler pointer is constant-initialised, so the
// order of static initialisation does not matter.
struct TComponentErrorsRegistration {
  TComponentErrorsRegistration() { InstallComponentErrors(); }
} gRegistration;

}  // namespace

TVellumError& TVellumError::Create(EVellumEngineError& owner, std::int32_t errorCode, std::string_view message) {
  owner.errors_.push_back(std::unique_ptr<TVellumError>(new TVellumError(errorCode, message)));
  return *owner.errors_.back();
}

EVellumEngineError::EVellumEngineError(std::int32_t errorCode) {
  // The engine writes at most 127 characters and a terminating zero.
  char text[128];
  Dbbase::GetErrorString(static_cast<Dbbase::TErrorCode>(errorCode), text);
  TVellumError::Create(*this, errorCode, text);
  SetMessage("Vellum Engine Error # " + std::to_string(errorCode) + " " + text);
}

EVellumEngineError::EVellumEngineError(const EVellumEngineError& other) : Dbfw::EDatabaseError(other) {
  CopyErrors(other);
}

EVellumEngineError& EVellumEngineError::operator=(const EVellumEngineError& other) {
  if (this != &other) {
    Dbfw::EDatabaseError::operator=(other);
    CopyErrors(other);
  }
  return *this;
}

EVellumEngineError::~EVellumEngineError() = default;

void EVellumEngineError::CopyErrors(const EVellumEngineError& other) {
  errors_.clear();
  for (const auto& e : other.errors_) TVellumError::Create(*this, e->ErrorCode(), e->Message());
}

const TVellumError& EVellumEngineError::Errors(int index) const {
  if (index < 0 || index >= ErrorCount()) throw std::out_of_range("EVellumEngineError::Errors");
  return *errors_[static_cast<std::size_t>(index)];
}

void DbiError(std::int32_t errorCode) { throw EVellumEngineError(errorCode); }

void Check(std::int32_t result) {
  if (result != 0) DbiError(result);
}

void InstallComponentErrors() { Dbbase::SetRaiseHandler(&RaiseHandler); }

void DatabaseError(const TResString& message) { Dbfw::DatabaseError(message.Text); }

void DatabaseErrorFmt(const TResString& message, std::string_view name) {
  Dbfw::DatabaseErrorFmt(message.Text, name);
}

}  // namespace Dbcomps
