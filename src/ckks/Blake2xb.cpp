/*
 * Stretches a BLAKE2b root digest into an output whose length is fixed at construction. The
 * constructor binds that length into the root hash, update feeds the root, and finalize closes it
 * and expands its digest node by node into the caller's buffer.
 */
#include "ckks/Blake2xb.h"

#include "ckks/Blake2bLanes.h"
#include "ckks/SecureWipe.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace orvane::ckks {

// Runs before the constructor narrows the length to 32 bits; unchecked, 2^32 + 64 would pass as
// 64.
std::size_t Blake2xb::checkedLength(std::size_t outputLength)
{
  if (outputLength == 0 || outputLength > MAX_OUTPUT_BYTES)
    throw std::invalid_argument("BLAKE2Xb output length must be 1 to 2^32 - 2 bytes");
  return outputLength;
}

Blake2b::Params Blake2xb::rootParams(uint32_t outputLength, std::size_t keyLength)
{
  Blake2b::Params p;
  p.digestLength = Blake2b::MAX_DIGEST_BYTES;
  p.keyLength = static_cast<uint8_t>(keyLength);
  p.fanout = 1;
  p.depth = 1;
  p.leafLength = 0;
  p.nodeOffset = 0;
  p.xofLength = outputLength;
  p.nodeDepth = 0;
  p.innerLength = 0;
  return p;
}

Blake2b::Params Blake2xb::nodeParams(uint32_t outputLength, uint32_t node)
{
  Blake2b::Params p;
  // The product is formed in 64 bits so it cannot wrap. For 100 output bytes, node 1 has 100 - 64
  // = 36 bytes left and so gets a 36-byte digest.
  const uint64_t remaining = uint64_t(outputLength) - uint64_t(node) * Blake2b::MAX_DIGEST_BYTES;
  p.digestLength = static_cast<uint8_t>(std::min<uint64_t>(remaining, Blake2b::MAX_DIGEST_BYTES));
  p.keyLength = 0;
  p.fanout = 0;
  p.depth = 0;
  p.leafLength = Blake2b::MAX_DIGEST_BYTES;
  p.nodeOffset = node;
  p.xofLength = outputLength;
  p.nodeDepth = 0;
  p.innerLength = Blake2b::MAX_DIGEST_BYTES;
  return p;
}

Blake2xb::Blake2xb(std::size_t outputLength, std::span<const std::byte> key)
    : outputLength(static_cast<uint32_t>(checkedLength(outputLength))),
      root(rootParams(this->outputLength, key.size()), key)
{}

void Blake2xb::update(std::span<const std::byte> data) { root.update(data); }

void Blake2xb::finalize(std::span<std::byte> out)
{
  if (out.size() != outputLength)
    throw std::invalid_argument("BLAKE2Xb output size differs from the output length");
  std::array<std::byte, Blake2b::MAX_DIGEST_BYTES> h0;
  root.finalize(h0);

  // Full nodes side by side, then the short last node on its own.
  const uint32_t fullNodes = outputLength / Blake2b::MAX_DIGEST_BYTES;
  // Node 0 has a 64-byte digest whenever a full node exists, so its parameters fit all full nodes.
  // For 100 bytes this writes one node, and the tail of 36 comes from node 1 at offset 64.
  hashBlake2xbNodes(nodeParams(outputLength, 0).toWords(), h0, 0, fullNodes, out.data(), bestBlake2bLanes());
  const std::size_t tail = outputLength % Blake2b::MAX_DIGEST_BYTES;
  if (tail != 0) {
    Blake2b last(nodeParams(outputLength, fullNodes));
    last.update(h0);
    last.finalize(out.subspan(std::size_t(fullNodes) * Blake2b::MAX_DIGEST_BYTES));
  }
  // The nodes are unkeyed, so this digest alone would reproduce the whole output.
  secureWipe(h0.data(), h0.size());
}

void Blake2xb::hash(std::span<std::byte> out, std::span<const std::byte> in, std::span<const std::byte> key)
{
  Blake2xb state(out.size(), key);
  state.update(in);
  state.finalize(out);
}

} // namespace orvane::ckks
