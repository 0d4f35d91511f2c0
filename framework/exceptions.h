// Exceptions of the data-set framework.
//
// Exception is the root of every exception the framework and the layers
// above it raise: it carries one message text, which what() returns and the
// application's exception report shows.  EDatabaseError is the database
// error: the data set, its fields and the data-access components raise it for
// their own checks; the engine's failures arrive as a descendant of it.
//
// DatabaseError(message) raises an EDatabaseError with that message;
// DatabaseErrorFmt(format, name) first puts name in place of every "%s" of
// format ("%%" stands for one "%").  The name is inserted as plain text and is
// never itself read as a format.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace Dbfw {

class Exception : public std::exception {
 public:
  explicit Exception(std::string message = {}) : message_(std::move(message)) {}
  ~Exception() override;

  const std::string& Message() const { return message_; }
  void SetMessage(std::string message) { message_ = std::move(message); }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

class EDatabaseError : public Exception {
 public:
  using Exception::Exception;
  ~EDatabaseError() override;
};

// format with name in place of each "%s" ("%%" gives "%").
std::string FormatName(std::string_view format, std::string_view name);

[[noreturn]] void DatabaseError(std::string_view message);
[[noreturn]] void DatabaseErrorFmt(std::string_view format, std::string_view name);

}  // namespace Dbfw
