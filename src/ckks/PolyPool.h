#pragma once

#include <cstddef>

namespace orvane::ckks {

/// Process-wide pool of the large 64-byte aligned blocks that hold polynomials.
///
/// Freed blocks of 64 KiB and more are kept, by size, up to POLY_POOL_MAX_RETAINED_BYTES in all,
/// and handed out again to the next request of the same size. Fresh memory from the operating
/// system is paged in on first touch, which costs more than encoding or copying into it; reused
/// blocks are already resident. Under an address-space or data limit (RLIMIT_AS, RLIMIT_DATA) each
/// new block is a mapping of its own, so giving it back returns its address space whichever thread
/// took it; when a new mapping finds no room, a kept block of another size is resized to the
/// request, then every kept block is given back, and so is every kept block when an allocation of
/// the global allocator (operator new) finds no room (the pool installs a new-handler). With
/// neither limit the blocks of 128 KiB and more are mappings of their own as well, so a block freed
/// beyond the cap leaves the process's memory at once (once one has, a request of a size none is
/// kept for resizes a kept block of another size rather than map fresh pages), and the global
/// allocator serves the smaller ones. Blocks under 64 KiB go straight to the C allocator, each request of a size asking
/// it for the same chunk (so a freed block serves the next request of its size); every block under AddressSanitizer
/// goes to the global allocator. Thread-safe.
inline constexpr std::size_t POLY_POOL_MIN_BYTES = std::size_t(64) << 10;
inline constexpr std::size_t POLY_POOL_MAX_RETAINED_BYTES = std::size_t(1) << 30;

/// Returns a 64-byte aligned block of at least `bytes` bytes. When the system has no room for a
/// new mapping, the kept blocks are given back and the mapping is tried once more.
/// @throws std::bad_alloc when there is still no room.
void* polyAllocate(std::size_t bytes);

/// Returns a block obtained from polyAllocate with the same `bytes`.
void polyDeallocate(void* p, std::size_t bytes) noexcept;

/// Bytes currently kept by the pool (for tests and reports).
std::size_t polyPoolRetainedBytes() noexcept;

/// Gives every kept block back to the system.
void polyPoolRelease() noexcept;

} // namespace orvane::ckks
