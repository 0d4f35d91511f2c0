// The engine's allocator.
//
// Every block the engine takes is zero-filled, and a request of more than 0
// bytes that cannot be met raises engine error VE_OSENOMEM (never std::bad_alloc,
// never a null pointer).  SafeGlobalReAllocPtr zero-fills the bytes a block
// gains.  TZeroBuffer is the RAII owner of such a block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace Dbbase {

void* SafeGlobalAllocPtr(std::size_t size);
void* SafeGlobalReAllocPtr(void* p, std::size_t newSize);
// Frees p (nothing for nullptr) and clears it.
void SafeGlobalFreePtr(void*& p);
// The size a block was allocated with (0 for nullptr).
std::size_t SafeGlobalSize(const void* p);

// An owned, zero-filled byte buffer.
class TZeroBuffer {
 public:
  TZeroBuffer() = default;
  explicit TZeroBuffer(std::size_t size) : p_(size ? SafeGlobalAllocPtr(size) : nullptr), size_(size) {}
  TZeroBuffer(const TZeroBuffer&) = delete;
  TZeroBuffer& operator=(const TZeroBuffer&) = delete;
  TZeroBuffer(TZeroBuffer&& o) noexcept : p_(std::exchange(o.p_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  TZeroBuffer& operator=(TZeroBuffer&& o) noexcept {
    if (this != &o) {
      SafeGlobalFreePtr(p_);
      p_ = std::exchange(o.p_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  ~TZeroBuffer() { SafeGlobalFreePtr(p_); }

  // Grows or shrinks; new bytes are zero.  Resize(0) releases the block.
  void Resize(std::size_t size);

  std::uint8_t* data() { return static_cast<std::uint8_t*>(p_); }
  const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(p_); }
  std::size_t size() const { return size_; }

 private:
  void* p_ = nullptr;
  std::size_t size_ = 0;
};

// Base for engine objects that take their storage from the engine allocator:
// a failed allocation raises VE_OSENOMEM and the storage starts zero-filled.
struct TEngineObject {
  static void* operator new(std::size_t size) { return SafeGlobalAllocPtr(size ? size : 1); }
  static void operator delete(void* p) noexcept { SafeGlobalFreePtr(p); }
  virtual ~TEngineObject() = default;
};

}  // namespace Dbbase
