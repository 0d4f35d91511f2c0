/*
 * Allocates engine blocks with calloc behind a 16-byte prefix holding the requested size, and
 * returns the address just past that prefix. Reallocation reads the prefix to zero exactly the
 * bytes a block gains, then rewrites it. Freeing and size queries step back over the same prefix,
 * so pointers passed in must come from these functions.
 */
#include "engine/base/alloc.h"

#include <cstdlib>
#include <cstring>

#include "engine/base/errors.h"

namespace Dbbase {

// Each block carries its size in a 16-byte prefix so that reallocation can
// zero-fill exactly the bytes it adds:
//
//   offset 0  size_t  requested size
//   offset 16 ...     the caller's bytes
namespace {
constexpr std::size_t kPrefix = 16;
}

void* SafeGlobalAllocPtr(std::size_t size) {
  if (size == 0) return nullptr;
  // Keeps size + kPrefix from wrapping past SIZE_MAX.
  if (size > SIZE_MAX - kPrefix) RaiseError(VE_OSENOMEM);
  auto* raw = static_cast<unsigned char*>(std::calloc(1, size + kPrefix));
  if (!raw) RaiseError(VE_OSENOMEM);
  std::memcpy(raw, &size, sizeof size);
  return raw + kPrefix;
}

void* SafeGlobalReAllocPtr(void* p, std::size_t newSize) {
  if (!p) return SafeGlobalAllocPtr(newSize);
  if (newSize == 0) {
    SafeGlobalFreePtr(p);
    return nullptr;
  }
  if (newSize > SIZE_MAX - kPrefix) RaiseError(VE_OSENOMEM);
  // Read before realloc, which may move the block.
  std::size_t old = SafeGlobalSize(p);
  auto* raw = static_cast<unsigned char*>(p) - kPrefix;
  auto* grown = static_cast<unsigned char*>(std::realloc(raw, newSize + kPrefix));
  if (!grown) RaiseError(VE_OSENOMEM);
  // Growing 10 to 24 bytes zeroes caller bytes 10 through 23.
  if (newSize > old) std::memset(grown + kPrefix + old, 0, newSize - old);
  std::memcpy(grown, &newSize, sizeof newSize);
  return grown + kPrefix;
}

void SafeGlobalFreePtr(void*& p) {
  if (!p) return;
  std::free(static_cast<unsigned char*>(p) - kPrefix);
  p = nullptr;
}

std::size_t SafeGlobalSize(const void* p) {
  if (!p) return 0;
  std::size_t size;
  std::memcpy(&size, static_cast<const unsigned char*>(p) - kPrefix, sizeof size);
  return size;
}

void TZeroBuffer::Resize(std::size_t size) {
  // Size 0 frees the block and leaves p_ null.
  p_ = SafeGlobalReAllocPtr(p_, size);
  size_ = size;
}

}  // namespace Dbbase
