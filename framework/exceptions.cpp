/*
 * Defines the out-of-line destructors of the framework's exceptions and the helpers that build an
 * EDatabaseError message, optionally with a name put into a format, and throw it.
 */
#include "framework/exceptions.h"

namespace Dbfw {

Exception::~Exception() = default;
EDatabaseError::~EDatabaseError() = default;

std::string FormatName(std::string_view format, std::string_view name) {
  std::string out;
  out.reserve(format.size() + name.size());
  for (std::size_t i = 0; i < format.size(); ++i) {
    // A '%' at the end of format, or followed by any other character, is copied as is: "100%x %s"
    // with name "A" gives "100%x A".
    if (format[i] == '%' && i + 1 < format.size()) {
      if (format[i + 1] == 's') {
        out += name;
        ++i;
        continue;
      }
      if (format[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
    }
    out += format[i];
  }
  return out;
}

void DatabaseError(std::string_view message) { throw EDatabaseError(std::string(message)); }

void DatabaseErrorFmt(std::string_view format, std::string_view name) {
  throw EDatabaseError(FormatName(format, name));
}

}  // namespace Dbfw
