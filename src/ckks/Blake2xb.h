#pragma once

#include "ckks/Blake2b.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace orvane::ckks {

/// Blake2xb is the BLAKE2Xb extendable-output function over BLAKE2b, for an
/// output length known in advance.
///
/// Construction: the root digest H0 is BLAKE2b-512 of the (optionally keyed)
/// input with fanout 1, depth 1, leaf length 0, node offset 0, node depth 0,
/// inner length 0 and the output length X in the parameter block's XOF-length
/// field. Output node i (i = 0 .. ceil(X/64) - 1) is BLAKE2b of H0, unkeyed,
/// with digest length min(64, X - 64 i), fanout 0, depth 0, leaf length 64,
/// node offset i, XOF length X, node depth 0 and inner length 64; the output is
/// the concatenation of the nodes. Since X is part of every parameter block,
/// outputs of different lengths are unrelated.
class Blake2xb
{
public:
  /// Largest output length; 2^32 - 1 is reserved for outputs of unknown length.
  static constexpr uint32_t MAX_OUTPUT_BYTES = 0xFFFFFFFEu;

  /// Starts a hash.
  /// @param outputLength Output length X in bytes, 1 to MAX_OUTPUT_BYTES.
  /// @param key Optional key, at most 64 bytes.
  /// @throws std::invalid_argument if a length is out of range.
  explicit Blake2xb(std::size_t outputLength, std::span<const std::byte> key = {});

  /// Absorbs data.
  /// @throws std::logic_error after finalize.
  void update(std::span<const std::byte> data);

  /// Writes the output; the object cannot be used afterwards.
  /// @param out Exactly outputLength bytes.
  /// @throws std::invalid_argument if out has another size.
  /// @throws std::logic_error if already finalized.
  void finalize(std::span<std::byte> out);

  /// One-shot hash; the output length is out.size().
  /// @throws std::invalid_argument as the constructor.
  static void hash(std::span<std::byte> out, std::span<const std::byte> in, std::span<const std::byte> key = {});

  /// Returns the parameter block of the root hash for output length X and key length k.
  static Blake2b::Params rootParams(uint32_t outputLength, std::size_t keyLength);

  /// Returns the parameter block of output node i for output length X.
  static Blake2b::Params nodeParams(uint32_t outputLength, uint32_t node);

private:
  static std::size_t checkedLength(std::size_t outputLength);

  uint32_t outputLength;
  Blake2b root;
};

} // namespace orvane::ckks
