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

class Ciphertext;
class Context;

namespace io {

/// Reads one framed object from `in`, hands its body to `readBody` and returns the number of
/// bytes the frame took from the stream.
/// @throws the framing errors of Serialization::read and whatever readBody throws
std::size_t readFrame(std::istream& in, std::uint64_t maxBodyBytes, const std::function<void(ByteReader&)>& readBody);

void writeLevelId(ByteWriter& out, const LevelId& id);
LevelId readLevelId(ByteReader& in);

/// Tells whether every word of block i (n words at data + i * n) is below primes[i], for each prime.
bool residuesBelowPrimes(const std::uint64_t* data, std::size_t n, std::span<const std::uint64_t> primes) noexcept;

/// Bytes of a ciphertext body holding `size` polynomials at the context's key level (bound).
std::uint64_t maxCiphertextBodyBytes(const Context& context, std::size_t size);

/// Writes the body of a ciphertext: level id, NTT flag, N, prime count, size, scale, data.
void writeCiphertext(ByteWriter& out, const Ciphertext& ct);

/// Parses a ciphertext body into `ct`, bounding N, prime count and size by the context before
/// allocating; then checks the result against the context (levels other than the key level
/// only, unless allowKeyLevel).
/// @throws std::logic_error `invalidText` when the data do not fit the context
void readCiphertext(ByteReader& in, const Context& context, Ciphertext& ct, bool allowKeyLevel,
                    const char* invalidText);

} // namespace io
} // namespace orvane::ckks
