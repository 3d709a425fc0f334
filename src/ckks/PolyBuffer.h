#pragma once

#include "ckks/PolyPool.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace orvane::ckks {

/// PolyAllocator hands out 64-byte aligned storage from the polynomial pool (PolyPool.h) and
/// leaves new elements uninitialised, so resizing a buffer that is about to be overwritten costs
/// no zeroing pass.
template <typename T>
struct PolyAllocator
{
  using value_type = T;

  PolyAllocator() noexcept = default;
  template <typename U>
  PolyAllocator(const PolyAllocator<U>&) noexcept
  {}

  T* allocate(std::size_t n)
  {
    if (n > static_cast<std::size_t>(-1) / sizeof(T))
      throw std::bad_array_new_length();
    return static_cast<T*>(polyAllocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { polyDeallocate(p, n * sizeof(T)); }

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
