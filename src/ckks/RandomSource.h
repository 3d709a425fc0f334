#pragma once

#include "ckks/Blake2xbPrng.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace orvane::ckks {

/// Fills out with bytes from the operating system's secure random source
/// (getrandom), retrying on interruption and short reads.
/// @throws std::runtime_error if the source fails.
void randomBytes(std::span<std::byte> out);

/// Returns 8 bytes of the secure random source read as a little-endian value.
/// @throws std::runtime_error if the source fails.
uint64_t randomUint64();

/// Returns a fresh generator seed: 64 bytes of the secure random source, read
/// as eight little-endian words.
/// @throws std::runtime_error if the source fails.
PrngSeed randomSeed();

} // namespace orvane::ckks
