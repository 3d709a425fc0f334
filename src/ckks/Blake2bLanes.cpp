#include "ckks/Blake2bLanes.h"

#include "ckks/Blake2b.h"
#include "ckks/ByteOrder.h"

#include <immintrin.h>

#include <array>
#include <cstring>
#include <stdexcept>
#include <utility>

// The vector paths use GCC vector extensions; each one is compiled for its
// instruction set through a target attribute and chosen at run time.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace orvane::ckks {

namespace {

typedef uint8_t Bytes32 __attribute__((vector_size(32)));

// rotr rotates every lane right by N bits. Rotations by whole bytes are byte
// shuffles, cheaper than two shifts where the target has no vector rotate.
template <int N, bool BYTE_SHUFFLE, typename V>
[[gnu::always_inline]] inline V rotr(const V& x)
{
#if !defined(__clang__) // clang (the fuzz build) has no __builtin_shuffle: it takes the shifts
  if constexpr (BYTE_SHUFFLE && N % 8 == 0) {
    static_assert(sizeof(V) == sizeof(Bytes32), "byte shuffles are for 256-bit vectors");
    Bytes32 mask;
    for (std::size_t i = 0; i < sizeof(V); ++i)
      mask[i] = uint8_t((i & ~std::size_t(7)) + ((i + N / 8) & 7));
    return reinterpret_cast<V>(__builtin_shuffle(reinterpret_cast<Bytes32>(x), mask));
  }
#endif
  return (x >> N) | (x << (64 - N));
}

// splat returns a vector with every lane set to x.
template <typename V>
[[gnu::always_inline]] inline V splat(uint64_t x)
{
  V r = {};
  for (std::size_t l = 0; l < sizeof(V) / sizeof(uint64_t); ++l)
    r[l] = x;
  return r;
}

// x and y are message words: one word for every lane, or a vector of one word per lane.
template <bool BYTE_SHUFFLE, typename V, typename M>
[[gnu::always_inline]] inline void mix(V& a, V& b, V& c, V& d, const M& x, const M& y)
{
  a = a + b + x;
  d = rotr<32, BYTE_SHUFFLE>(d ^ a);
  c = c + d;
  b = rotr<24, BYTE_SHUFFLE>(b ^ c);
  a = a + b + y;
  d = rotr<16, BYTE_SHUFFLE>(d ^ a);
  c = c + d;
  b = rotr<63, BYTE_SHUFFLE>(b ^ c);
}

template <typename V, bool BYTE_SHUFFLE, int R, typename M>
[[gnu::always_inline]] inline void laneRound(V* v, const M* m)
{
  constexpr const uint8_t* s = Blake2b::SIGMA[R];
  mix<BYTE_SHUFFLE>(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
  mix<BYTE_SHUFFLE>(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
  mix<BYTE_SHUFFLE>(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
  mix<BYTE_SHUFFLE>(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
  mix<BYTE_SHUFFLE>(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
  mix<BYTE_SHUFFLE>(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
  mix<BYTE_SHUFFLE>(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
  mix<BYTE_SHUFFLE>(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
}

template <typename V, bool BYTE_SHUFFLE, typename M, int... R>
[[gnu::always_inline]] inline void laneRounds(V* v, const M* m, std::integer_sequence<int, R...>)
{
  (laneRound<V, BYTE_SHUFFLE, R>(v, m), ...);
}

// hashNodeGroup hashes as many consecutive nodes as V has lanes. All nodes
// share the message (the root digest, zero-padded to one final 64-byte block);
// only the node offset in parameter word 1 differs between lanes.
template <typename V, bool BYTE_SHUFFLE>
[[gnu::always_inline]] inline void hashNodeGroup(const uint64_t* base, const uint64_t* m, uint32_t first,
                                                 std::byte* out)
{
  constexpr int L = sizeof(V) / sizeof(uint64_t);
  V h0[8];
  V v[16];
  for (int w = 0; w < 8; ++w)
    h0[w] = splat<V>(Blake2b::IV[w] ^ base[w]);
  for (int l = 0; l < L; ++l)
    h0[1][l] ^= uint64_t(first + uint32_t(l));
  for (int w = 0; w < 8; ++w) {
    v[w] = h0[w];
    v[w + 8] = splat<V>(Blake2b::IV[w]);
  }
  v[12] = v[12] ^ uint64_t(Blake2b::MAX_DIGEST_BYTES);
  v[14] = ~v[14];
  laneRounds<V, BYTE_SHUFFLE>(v, m, std::make_integer_sequence<int, 12>{});
  uint64_t res[8][L];
  for (int w = 0; w < 8; ++w) {
    const V r = h0[w] ^ v[w] ^ v[w + 8];
    std::memcpy(res[w], &r, sizeof(r));
  }
  for (int l = 0; l < L; ++l)
    for (int w = 0; w < 8; ++w)
      storeLe64(out + 64 * l + 8 * w, res[w][l]);
}

// messageWords returns the 16 message words: the root digest, then zeros.
void messageWords(const std::array<std::byte, 64>& root, uint64_t* m)
{
  for (int i = 0; i < 8; ++i) {
    m[i] = loadLe64(root.data() + 8 * i);
    m[i + 8] = 0;
  }
}

__attribute__((target("avx512f,avx512vl"))) void hashNodesAvx512(const uint64_t* base,
                                                                 const std::array<std::byte, 64>& root, uint32_t first,
                                                                 std::size_t groups, std::byte* out)
{
  using V = uint64_t __attribute__((vector_size(64)));
  uint64_t m[16];
  messageWords(root, m);
  for (std::size_t g = 0; g < groups; ++g)
    hashNodeGroup<V, false>(base, m, first + uint32_t(8 * g), out + 512 * g);
}

__attribute__((target("avx2"))) void hashNodesAvx2(const uint64_t* base, const std::array<std::byte, 64>& root,
                                                   uint32_t first, std::size_t groups, std::byte* out)
{
  using V = uint64_t __attribute__((vector_size(32)));
  uint64_t m[16];
  messageWords(root, m);
  for (std::size_t g = 0; g < groups; ++g)
    hashNodeGroup<V, true>(base, m, first + uint32_t(4 * g), out + 256 * g);
}

void hashNodesScalar(const uint64_t* base, const std::array<std::byte, 64>& root, uint32_t first, std::size_t count,
                     std::byte* out)
{
  std::array<std::byte, Blake2b::BLOCK_BYTES> block{};
  std::memcpy(block.data(), root.data(), root.size());
  for (std::size_t i = 0; i < count; ++i) {
    std::array<uint64_t, 8> h;
    for (int w = 0; w < 8; ++w)
      h[w] = Blake2b::IV[w] ^ base[w];
    h[1] ^= uint64_t(first + uint32_t(i));
    Blake2b::compress(h, block.data(), Blake2b::MAX_DIGEST_BYTES, true);
    for (int w = 0; w < 8; ++w)
      storeLe64(out + 64 * i + 8 * w, h[w]);
  }
}

// compressLanes runs the compression function on one message block per lane: h is the
// chaining value of every lane, m the block's 16 words (one vector per word), counter the
// bytes absorbed so far including this block (the same in every lane).
template <typename V, bool BYTE_SHUFFLE>
[[gnu::always_inline]] inline void compressLanes(V* h, const V* m, uint64_t counter, bool last)
{
  V v[16];
  for (int w = 0; w < 8; ++w) {
    v[w] = h[w];
    v[w + 8] = splat<V>(Blake2b::IV[w]);
  }
  v[12] = v[12] ^ counter;
  if (last)
    v[14] = ~v[14];
  laneRounds<V, BYTE_SHUFFLE>(v, m, std::make_integer_sequence<int, 12>{});
  for (int w = 0; w < 8; ++w)
    h[w] = h[w] ^ v[w] ^ v[w + 8];
}

// startLanes sets the chaining value of lane l to the IV xor the parameter words, with node
// offset first + l.
template <typename V>
[[gnu::always_inline]] inline void startLanes(V* h, const std::array<uint64_t, 8>& base, uint32_t first)
{
  constexpr int L = sizeof(V) / sizeof(uint64_t);
  for (int w = 0; w < 8; ++w)
    h[w] = splat<V>(Blake2b::IV[w] ^ base[w]);
  for (int l = 0; l < L; ++l)
    h[1][l] ^= uint64_t(first + uint32_t(l));
}

// storeLanes writes the first digestBytes bytes of each lane's chaining value to out, lane after lane.
template <typename V>
[[gnu::always_inline]] inline void storeLanes(const V* h, std::size_t digestBytes, std::byte* out)
{
  constexpr int L = sizeof(V) / sizeof(uint64_t);
  uint64_t res[8][L];
  for (int w = 0; w < 8; ++w)
    std::memcpy(res[w], &h[w], sizeof(V));
  for (int l = 0; l < L; ++l) {
    std::array<std::byte, Blake2b::MAX_DIGEST_BYTES> digest;
    for (int w = 0; w < 8; ++w)
      storeLe64(digest.data() + 8 * w, res[w][l]);
    std::memcpy(out + digestBytes * l, digest.data(), digestBytes);
  }
}

// The leaf paths gather word w of every lane's block with one instruction: lane l reads at
// data + l * leafBytes (x86 is little-endian, as the words must be).
__attribute__((target("avx512f,avx512vl"))) void hashLeavesAvx512(const std::array<uint64_t, 8>& base,
                                                                  const std::byte* data, std::size_t leafBytes,
                                                                  uint32_t first, std::size_t groups,
                                                                  std::size_t digestBytes, std::byte* out)
{
  using V = uint64_t __attribute__((vector_size(64)));
  const __m512i lanes =
      _mm512_set_epi64(7 * int64_t(leafBytes), 6 * int64_t(leafBytes), 5 * int64_t(leafBytes), 4 * int64_t(leafBytes),
                       3 * int64_t(leafBytes), 2 * int64_t(leafBytes), int64_t(leafBytes), 0);
  // The masked forms with an explicit source keep the compiler from warning about the
  // undefined source of the plain gathers.
  const __m512i zero = _mm512_setzero_si512();
  const std::size_t blocks = leafBytes / Blake2b::BLOCK_BYTES;
  for (std::size_t g = 0; g < groups; ++g) {
    const std::byte* group = data + 8 * leafBytes * g;
    V h[8];
    startLanes(h, base, first + uint32_t(8 * g));
    for (std::size_t b = 0; b < blocks; ++b) {
      const std::byte* block = group + Blake2b::BLOCK_BYTES * b;
      V m[16];
      for (int w = 0; w < 16; ++w)
        m[w] = reinterpret_cast<V>(_mm512_mask_i64gather_epi64(zero, 0xFF, lanes, block + 8 * w, 1));
      compressLanes<V, false>(h, m, Blake2b::BLOCK_BYTES * (b + 1), b + 1 == blocks);
    }
    storeLanes(h, digestBytes, out + 8 * digestBytes * g);
  }
}

__attribute__((target("avx2"))) void hashLeavesAvx2(const std::array<uint64_t, 8>& base, const std::byte* data,
                                                    std::size_t leafBytes, uint32_t first, std::size_t groups,
                                                    std::size_t digestBytes, std::byte* out)
{
  using V = uint64_t __attribute__((vector_size(32)));
  const __m256i lanes = _mm256_set_epi64x(3 * int64_t(leafBytes), 2 * int64_t(leafBytes), int64_t(leafBytes), 0);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i all = _mm256_set1_epi64x(-1);
  const std::size_t blocks = leafBytes / Blake2b::BLOCK_BYTES;
  for (std::size_t g = 0; g < groups; ++g) {
    const std::byte* group = data + 4 * leafBytes * g;
    V h[8];
    startLanes(h, base, first + uint32_t(4 * g));
    for (std::size_t b = 0; b < blocks; ++b) {
      const auto* block = reinterpret_cast<const long long*>(group + Blake2b::BLOCK_BYTES * b);
      V m[16];
      for (int w = 0; w < 16; ++w)
        m[w] = reinterpret_cast<V>(_mm256_mask_i64gather_epi64(zero, block + w, lanes, all, 1));
      compressLanes<V, true>(h, m, Blake2b::BLOCK_BYTES * (b + 1), b + 1 == blocks);
    }
    storeLanes(h, digestBytes, out + 4 * digestBytes * g);
  }
}

void hashLeavesScalar(const Blake2b::Params& params, const std::byte* data, std::size_t leafBytes, std::size_t count,
                      std::byte* out)
{
  for (std::size_t i = 0; i < count; ++i) {
    Blake2b::Params leaf = params;
    leaf.nodeOffset = params.nodeOffset + uint32_t(i);
    Blake2b state(leaf);
    state.update(std::span<const std::byte>(data + leafBytes * i, leafBytes));
    state.finalize(std::span<std::byte>(out + params.digestLength * i, params.digestLength));
  }
}

Blake2bLanes detectLanes()
{
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl"))
    return Blake2bLanes::AVX512;
  if (__builtin_cpu_supports("avx2"))
    return Blake2bLanes::AVX2;
  return Blake2bLanes::SCALAR;
}

} // namespace

Blake2bLanes bestBlake2bLanes()
{
  static const Blake2bLanes best = detectLanes();
  return best;
}

bool isSupported(Blake2bLanes lanes)
{
  switch (lanes) {
  case Blake2bLanes::SCALAR: return true;
  case Blake2bLanes::AVX2: return bestBlake2bLanes() != Blake2bLanes::SCALAR;
  case Blake2bLanes::AVX512: return bestBlake2bLanes() == Blake2bLanes::AVX512;
  }
  return false;
}

void hashBlake2xbNodes(const std::array<uint64_t, 8>& paramWords, const std::array<std::byte, 64>& root,
                       uint32_t firstNode, std::size_t count, std::byte* out, Blake2bLanes lanes)
{
  if (!isSupported(lanes))
    throw std::invalid_argument("BLAKE2b lane path not supported by this processor");
  uint64_t base[8];
  for (int w = 0; w < 8; ++w)
    base[w] = paramWords[w];
  std::size_t done = 0;
  if (lanes == Blake2bLanes::AVX512) {
    const std::size_t groups = count / 8;
    hashNodesAvx512(base, root, firstNode, groups, out);
    done = 8 * groups;
  } else if (lanes == Blake2bLanes::AVX2) {
    const std::size_t groups = count / 4;
    hashNodesAvx2(base, root, firstNode, groups, out);
    done = 4 * groups;
  }
  hashNodesScalar(base, root, firstNode + uint32_t(done), count - done, out + 64 * done);
}

void hashBlake2bLeaves(const Blake2b::Params& params, const std::byte* data, std::size_t leafBytes, std::size_t count,
                       std::byte* out, Blake2bLanes lanes)
{
  if (!isSupported(lanes))
    throw std::invalid_argument("BLAKE2b lane path not supported by this processor");
  if (params.keyLength != 0 || params.digestLength == 0 || params.digestLength > Blake2b::MAX_DIGEST_BYTES)
    throw std::invalid_argument("BLAKE2b leaves take no key and a digest of 1 to 64 bytes");
  if (leafBytes == 0 || leafBytes % Blake2b::BLOCK_BYTES != 0)
    throw std::invalid_argument("BLAKE2b leaves must be a positive multiple of 128 bytes long");
  Blake2b::Params first = params;
  first.nodeOffset = 0;
  const std::array<uint64_t, 8> base = first.toWords();
  const std::size_t digest = params.digestLength;
  std::size_t done = 0;
  if (lanes == Blake2bLanes::AVX512) {
    const std::size_t groups = count / 8;
    hashLeavesAvx512(base, data, leafBytes, params.nodeOffset, groups, digest, out);
    done = 8 * groups;
  } else if (lanes == Blake2bLanes::AVX2) {
    const std::size_t groups = count / 4;
    hashLeavesAvx2(base, data, leafBytes, params.nodeOffset, groups, digest, out);
    done = 4 * groups;
  }
  Blake2b::Params rest = params;
  rest.nodeOffset = params.nodeOffset + uint32_t(done);
  hashLeavesScalar(rest, data + leafBytes * done, leafBytes, count - done, out + digest * done);
}

} // namespace orvane::ckks
