// TVariant: a field value of any type, as old and new values, lookups and
// whole-record writes pass them: null (monostate), Boolean, integer, float
// (also dates and times, as the platform's TDateTime: days since 30
// December 1899) or text (cp1252; also the bytes of a bytes field).
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace Dbfw {

using TVariant = std::variant<std::monostate, bool, std::int64_t, double, std::string>;

inline bool VarIsNull(const TVariant& v) { return std::holds_alternative<std::monostate>(v); }
// Numbers (Boolean, integer, float) compare by value; a number and a text
// compare as texts (the number written out in the user's format); null
// equals only null.
bool VarEquals(const TVariant& a, const TVariant& b);
// "" for null, "True" / "False", numbers in the user's format.
std::string VarToStr(const TVariant& v);

}  // namespace Dbfw
