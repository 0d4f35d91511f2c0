// Command-line values of the long test programs (stress, crash).
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace testsupport {

// Reads the whole non-negative number given to option into value.  Returns
// what is wrong with text for the program's usage message, or "" when it
// is such a number.
inline std::string ReadWholeNumber(const std::string& option, const char* text, std::uint64_t& value) {
  if (!text || !*text) return option + " needs a value";
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != 0 || text[0] == '-') return option + ": not a whole number: " + text;
  value = v;
  return "";
}

}  // namespace testsupport
