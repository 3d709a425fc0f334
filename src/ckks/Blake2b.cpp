/*
 * Computes BLAKE2b incrementally. A constructor validates the lengths and folds the parameter
 * block into the chaining value; update then compresses full blocks but holds the latest bytes
 * back in the buffer, and finalize pads and compresses them with the last-block flag. The byte
 * counter advances just before each compression, because the compression function mixes it in. One
 * object yields one digest: after finalize, both update and finalize throw.
 */
#include "ckks/Blake2b.h"

#include "ckks/ByteOrder.h"
#include "ckks/SecureWipe.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace orvane::ckks {

namespace {

inline void mix(uint64_t& a, uint64_t& b, uint64_t& c, uint64_t& d, uint64_t x, uint64_t y)
{
  a = a + b + x;
  d = std::rotr(d ^ a, 32);
  c = c + d;
  b = std::rotr(b ^ c, 24);
  a = a + b + y;
  d = std::rotr(d ^ a, 16);
  c = c + d;
  b = std::rotr(b ^ c, 63);
}

// blakeRound<R> applies round R with compile-time message indexes.
template <int R>
inline void blakeRound(uint64_t* v, const uint64_t* m)
{
  // The first four calls mix the columns of the 4x4 state, the last four its diagonals. Each group
  // touches all 16 words once, so calls within a group are independent, but the groups must stay
  // in this order.
  constexpr const uint8_t* s = Blake2b::SIGMA[R];
  mix(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
  mix(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
  mix(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
  mix(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
  mix(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
  mix(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
  mix(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
  mix(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
}

template <int... R>
inline void allRounds(uint64_t* v, const uint64_t* m, std::integer_sequence<int, R...>)
{
  (blakeRound<R>(v, m), ...);
}

} // namespace

std::array<uint64_t, 8> Blake2b::Params::toWords() const
{
  std::array<uint64_t, 8> w{};
  // Fields are packed by shifts, so the result does not depend on struct padding or host byte
  // order. A keyless 32-byte sequential hash gives 0x01010020 here.
  w[0] = uint64_t(digestLength) | uint64_t(keyLength) << 8 | uint64_t(fanout) << 16 | uint64_t(depth) << 24 |
         uint64_t(leafLength) << 32;
  w[1] = uint64_t(nodeOffset) | uint64_t(xofLength) << 32;
  w[2] = uint64_t(nodeDepth) | uint64_t(innerLength) << 8;
  w[3] = 0;
  // Byte i goes to word 4 + i / 8, lowest byte first; salt[9] lands in bits 8 to 15 of w[5].
  for (std::size_t i = 0; i < SALT_BYTES; ++i)
    w[4 + i / 8] |= uint64_t(salt[i]) << (8 * (i % 8));
  for (std::size_t i = 0; i < PERSONAL_BYTES; ++i)
    w[6 + i / 8] |= uint64_t(personal[i]) << (8 * (i % 8));
  return w;
}

Blake2b::Blake2b(std::size_t digestLength, std::span<const std::byte> key)
{
  if (digestLength == 0 || digestLength > MAX_DIGEST_BYTES)
    throw std::invalid_argument("BLAKE2b digest length must be 1 to 64 bytes");
  if (key.size() > MAX_KEY_BYTES)
    throw std::invalid_argument("BLAKE2b key must be at most 64 bytes");
  Params params;
  params.digestLength = static_cast<uint8_t>(digestLength);
  params.keyLength = static_cast<uint8_t>(key.size());
  init(params, key);
}

Blake2b::Blake2b(const Params& params, std::span<const std::byte> key)
{
  if (params.digestLength == 0 || params.digestLength > MAX_DIGEST_BYTES)
    throw std::invalid_argument("BLAKE2b digest length must be 1 to 64 bytes");
  if (key.size() > MAX_KEY_BYTES)
    throw std::invalid_argument("BLAKE2b key must be at most 64 bytes");
  // The key length is part of the parameter block and so changes the digest; a mismatch would hash
  // under a wrong header.
  if (params.keyLength != key.size())
    throw std::invalid_argument("BLAKE2b key length differs from the parameter block");
  init(params, key);
}

Blake2b::~Blake2b()
{
  secureWipe(h.data(), sizeof(h));
  secureWipe(buffer.data(), sizeof(buffer));
}

void Blake2b::init(const Params& params, std::span<const std::byte> key)
{
  const auto p = params.toWords();
  for (int i = 0; i < 8; ++i)
    h[i] = IV[i] ^ p[i];
  digestLength = params.digestLength;
  if (!key.empty()) {
    // The key, zero-padded, forms the first block.
    std::copy(key.begin(), key.end(), buffer.begin());
    // Marking the buffer full makes the key a block of its own. If no data follows, finalize
    // compresses it as the last block with counter 128.
    bufferLength = BLOCK_BYTES;
  }
}

void Blake2b::update(std::span<const std::byte> data)
{
  if (finalized)
    throw std::logic_error("BLAKE2b already finalized");
  if (data.empty())
    return;
  // The last block must wait for finalize, so a full buffer is compressed only
  // once more data arrives.
  const std::size_t fill = BLOCK_BYTES - bufferLength;
  // Strictly greater, here and in the loop: 300 bytes into an empty buffer compress two blocks and
  // leave 44 buffered, while exactly 128 bytes compress none.
  if (data.size() > fill) {
    std::memcpy(buffer.data() + bufferLength, data.data(), fill);
    counter += BLOCK_BYTES;
    compress(h, buffer.data(), counter, false);
    bufferLength = 0;
    data = data.subspan(fill);
    while (data.size() > BLOCK_BYTES) {
      counter += BLOCK_BYTES;
      compress(h, data.data(), counter, false);
      data = data.subspan(BLOCK_BYTES);
    }
  }
  std::memcpy(buffer.data() + bufferLength, data.data(), data.size());
  bufferLength += data.size();
}

void Blake2b::finalize(std::span<std::byte> out)
{
  if (finalized)
    throw std::logic_error("BLAKE2b already finalized");
  if (out.size() != digestLength)
    throw std::invalid_argument("BLAKE2b output size differs from the digest length");
  // Only real bytes are counted, not the zero padding, so messages that differ just in trailing
  // zeros get different digests.
  counter += bufferLength;
  // Clears what earlier, longer contents left behind the current bytes.
  std::fill(buffer.begin() + bufferLength, buffer.end(), std::byte{0});
  compress(h, buffer.data(), counter, true);
  finalized = true;
  // All eight words are serialised first because the digest length need not be a multiple of 8;
  // the copy then truncates.
  std::array<std::byte, MAX_DIGEST_BYTES> full;
  for (int i = 0; i < 8; ++i)
    storeLe64(full.data() + 8 * i, h[i]);
  std::memcpy(out.data(), full.data(), out.size());
  secureWipe(full.data(), full.size());
}

void Blake2b::hash(std::span<std::byte> out, std::span<const std::byte> in, std::span<const std::byte> key)
{
  Blake2b state(out.size(), key);
  state.update(in);
  state.finalize(out);
}

void Blake2b::compress(std::array<uint64_t, 8>& h, const std::byte* block, uint64_t counter, bool last)
{
  uint64_t m[16];
  for (int i = 0; i < 16; ++i)
    m[i] = loadLe64(block + 8 * i);
  uint64_t v[16];
  for (int i = 0; i < 8; ++i) {
    v[i] = h[i];
    v[i + 8] = IV[i];
  }
  v[12] ^= counter; // the high counter word stays 0: inputs are below 2^64 bytes
  // Inverting this word separates the final block from an otherwise equal inner one.
  if (last)
    v[14] = ~v[14];
  allRounds(v, m, std::make_integer_sequence<int, 12>{});
  for (int i = 0; i < 8; ++i)
    h[i] ^= v[i] ^ v[i + 8];
}

} // namespace orvane::ckks
