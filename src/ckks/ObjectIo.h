#pragma once

#include "ckks/ByteReader.h"
#include "ckks/ByteWriter.h"
#include "ckks/LevelId.h"
#include "ckks/Serialization.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <span>

// Helpers shared by the loaders and savers of the engine's objects (internal).

namespace orvane::ckks {

namespace io {

/// Reads one framed object from `in`, hands its body to `readBody` and returns the number of
/// bytes the frame took from the stream.
/// @throws the framing errors of Serialization::read and whatever readBody throws
std::size_t readFrame(std::istream& in, std::uint64_t maxBodyBytes, const std::function<void(ByteReader&)>& readBody);

void writeLevelId(ByteWriter& out, const LevelId& id);
LevelId readLevelId(ByteReader& in);

/// Tells whether every word of block i (n words at data + i * n) is below primes[i], for each prime.
bool residuesBelowPrimes(const std::uint64_t* data, std::size_t n, std::span<const std::uint64_t> primes) noexcept;

} // namespace io
} // namespace orvane::ckks
