#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace orvane {

/// Crc64 computes the 64-bit cyclic redundancy check CRC-64/XZ (the ECMA-182 polynomial
/// 0x42F0E1EBA9EA3693, reflected, initial value and final XOR all ones; "123456789" gives
/// 0x995DC9BBDF1939FA) of bytes that arrive in pieces. It finds every damaged run of up to
/// 64 bits for certain, and misses other damage with probability 2^-64: it guards against
/// damage, not against forgery. It folds 256 bytes per step with carry-less products on
/// AVX-512 (above 20 GB/s on one core), 64 bytes with SSE carry-less products elsewhere, and
/// falls back to eight tables where neither exists.
class Crc64
{
public:
  /// Appends bytes.
  void update(std::span<const std::byte> bytes) { state = updateState(state, bytes); }

  /// Returns the check of the bytes so far (the object can take more bytes afterwards).
  uint64_t value() const { return ~state; }

  /// Returns the check of bytes alone.
  static uint64_t of(std::span<const std::byte> bytes)
  {
    Crc64 crc;
    crc.update(bytes);
    return crc.value();
  }

  /// Returns the register after bytes, from register state (the check before its final XOR),
  /// with the fastest path the processor has.
  static uint64_t updateState(uint64_t state, std::span<const std::byte> bytes);

  /// The same with eight tables only (no carry-less products): the reference the fast paths
  /// are tested against.
  static uint64_t updateStateByTables(uint64_t state, std::span<const std::byte> bytes);

private:
  uint64_t state = ~uint64_t(0);
};

} // namespace orvane
