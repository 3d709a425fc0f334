#pragma once

#include "ckks/Blake2b.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvane::ckks {

/// Blake2bLanes selects how BLAKE2Xb output nodes are hashed: one at a time,
/// or 4 (AVX2) or 8 (AVX-512) nodes side by side in vector lanes. Every path
/// gives the same bytes.
enum class Blake2bLanes
{
  SCALAR,
  AVX2,
  AVX512
};

/// Returns the fastest path this processor supports (detected once).
Blake2bLanes bestBlake2bLanes();

/// Returns whether this processor can run the given path.
bool isSupported(Blake2bLanes lanes);

/// Hashes count consecutive full-length (64-byte) BLAKE2Xb output nodes.
/// Node i (i = firstNode .. firstNode + count - 1) is BLAKE2b of the 64-byte
/// root digest under the parameter words paramWords with i as node offset;
/// its digest goes to out + 64 * (i - firstNode).
/// @param paramWords Parameter block words of the output nodes, node offset 0.
/// @param root The root digest.
/// @param lanes Path to use; must be supported (see isSupported).
void hashBlake2xbNodes(const std::array<uint64_t, 8>& paramWords, const std::array<std::byte, 64>& root,
                       uint32_t firstNode, std::size_t count, std::byte* out, Blake2bLanes lanes);

/// Hashes count consecutive equal-length leaves of a BLAKE2b tree, side by side in vector
/// lanes where the path has them. Leaf i (i = 0 .. count - 1) is BLAKE2b, under params with
/// node offset params.nodeOffset + i, of the leafBytes bytes at data + i * leafBytes; its
/// digest (params.digestLength bytes) goes to out + params.digestLength * i. Every path gives
/// the bytes of Blake2b with those parameters.
/// @param leafBytes A positive multiple of Blake2b::BLOCK_BYTES.
/// @throws std::invalid_argument for a path this processor lacks, a key, or a bad leaf length.
void hashBlake2bLeaves(const Blake2b::Params& params, const std::byte* data, std::size_t leafBytes, std::size_t count,
                       std::byte* out, Blake2bLanes lanes);

} // namespace orvane::ckks
