/*
 * Prints a broken invariant's condition, file and line to stderr, flushes, then aborts.
 */
#include "engine/base/check.h"

#include <cstdio>
#include <cstdlib>

namespace Dbbase {

void AssertionFailed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: engine invariant broken: %s\n", file, line, condition);
  std::fflush(stderr);
  std::abort();
}

}  // namespace Dbbase
