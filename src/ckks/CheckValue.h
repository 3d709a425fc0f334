#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvane::ckks {

/// The 128-bit check value of a serialised object.
using CheckValue = std::array<std::byte, 16>;

/// Returns the check value of a frame: BLAKE2b in tree mode over the frame's fixed header
/// fields and its body, so that any changed byte of either is found on loading.
///
/// The body is cut into leaves of CHECK_LEAF_BYTES (the last one shorter); leaf i is
/// BLAKE2b-256 of its bytes with the tree parameters fanout 0, depth 2, leaf length
/// CHECK_LEAF_BYTES, inner length 32, node depth 0 and node offset i. The check value is
/// BLAKE2b-128 with the same tree parameters at node depth 1 (node offset 0) of the header
/// fields followed by the leaf digests in order. Leaves are hashed side by side in vector
/// lanes (about 3 GB/s on one AVX-512 core) and, for large bodies, on two OpenMP threads, or
/// on all of them from 64 MiB.
CheckValue computeCheckValue(std::span<const std::byte> header, std::span<const std::byte> body);

/// Leaf length of the check value's tree.
inline constexpr std::size_t CHECK_LEAF_BYTES = 16384;

/// CheckValueHasher computes computeCheckValue(header, body) of a body that arrives in pieces
/// (a stream being written or read), with header fields known only at the end. It keeps the
/// leaves not yet hashed (at most a batch of them) and 32 bytes per hashed leaf. Not
/// thread-safe; hashes on the calling thread.
class CheckValueHasher
{
public:
  CheckValueHasher();
  ~CheckValueHasher();
  CheckValueHasher(const CheckValueHasher&) = delete;
  CheckValueHasher& operator=(const CheckValueHasher&) = delete;

  /// Appends bytes to the body.
  /// @throws std::logic_error after finalize.
  void update(std::span<const std::byte> bytes);
  /// Returns the number of body bytes so far.
  uint64_t getBodyBytes() const { return bodyBytes; }
  /// Returns computeCheckValue(header, body so far); the hasher cannot be used afterwards.
  /// @throws std::logic_error when called twice.
  CheckValue finalize(std::span<const std::byte> header);

private:
  // Hashes the full leaves held in pending.
  void hashPendingLeaves();

  std::vector<std::byte> pending;
  std::vector<std::byte> digests;
  uint64_t bodyBytes = 0;
  bool finalized = false;
};

} // namespace orvane::ckks
