// Short strings.
//
// The engine passes file, field and index names, messages and error contexts
// as "short strings": at most 255 bytes of the system code page (cp1252).
// In C++ they are plain std::string values; ShortString() cuts a longer text
// at 255 bytes, which is what assigning to a short string does.  Longer texts
// are never rejected.
#pragma once

#include <string>
#include <string_view>

namespace Dbbase {

inline constexpr std::size_t MaxShortString = 255;

inline std::string ShortString(std::string_view s) {
  return std::string(s.substr(0, MaxShortString));
}

}  // namespace Dbbase
