// VELLUM_ASSERT(condition): an invariant of the engine, stated where it
// must hold.  Assertions are on in debug, sanitizer, fuzz and stress builds
// (the build defines VELLUM_ASSERTIONS; see the QUILL_ASSERTIONS option),
// where a broken one prints the condition and its place and aborts, so the
// run that broke it stops there.  In release builds the condition is not
// evaluated.
#pragma once

namespace Dbbase {

[[noreturn]] void AssertionFailed(const char* condition, const char* file, int line);

}  // namespace Dbbase

#if defined(VELLUM_ASSERTIONS) && VELLUM_ASSERTIONS
namespace Dbbase {
inline constexpr bool AssertionsOn = true;
}
#define VELLUM_ASSERT(condition) \
  ((condition) ? static_cast<void>(0) : ::Dbbase::AssertionFailed(#condition, __FILE__, __LINE__))
#else
namespace Dbbase {
// Checks that take more than one VELLUM_ASSERT ask this first, so that a
// release build does not even call them.
inline constexpr bool AssertionsOn = false;
}
#define VELLUM_ASSERT(condition) static_cast<void>(0)
#endif
