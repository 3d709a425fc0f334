#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace orvane::ckks {

/// PolyAllocator hands out 64-byte aligned storage and leaves new elements uninitialised, so
/// resizing a buffer that is about to be overwritten costs no zeroing pass.
template <typename T>
struct PolyAllocator
{
  using value_type = T;
  static constexpr std::align_val_t ALIGNMENT{64};

  PolyAllocator() noexcept = default;
  template <typename U>
  PolyAllocator(const PolyAllocator<U>&) noexcept
  {}

  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), ALIGNMENT)); }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, ALIGNMENT); }

  /// Default-initialises (no zeroing) instead of value-initialising.
  template <typename U>
  void construct(U* p) noexcept
  {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args)
  {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <typename U>
  bool operator==(const PolyAllocator<U>&) const noexcept
  {
    return true;
  }
};

/// PolyBuffer holds RNS polynomial words (prime-major blocks of N words).
using PolyBuffer = std::vector<std::uint64_t, PolyAllocator<std::uint64_t>>;

} // namespace orvane::ckks
