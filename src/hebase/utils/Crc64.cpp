#include "hebase/utils/Crc64.h"

#include <immintrin.h>

#include <array>
#include <cstring>

namespace orvane {

namespace {

// The ECMA-182 polynomial without its x^64 term, and the same bit-reversed: the register of
// a reflected check holds the coefficient of the highest power in its lowest bit.
constexpr uint64_t CRC64_POLY = 0x42F0E1EBA9EA3693ull;
constexpr uint64_t CRC64_POLY_REFLECTED = 0xC96C5795D7870F42ull;

constexpr uint64_t crc64Reverse(uint64_t v)
{
  uint64_t r = 0;
  for (int i = 0; i < 64; ++i, v >>= 1)
    r = (r << 1) | (v & 1);
  return r;
}

// crc64FoldConstant(n) is x^n mod P, reflected. A carry-less product of two reflected 64-bit
// values is their polynomial product times x, so moving a 64-bit half forward by d bits takes
// x^(d-1): the higher half of 128 bits d = 128 + 64 bits ahead uses n = d + 63, the lower n = d - 1.
constexpr uint64_t crc64FoldConstant(unsigned n)
{
  uint64_t r = 1;
  for (unsigned i = 0; i < n; ++i)
    r = (r << 1) ^ ((r >> 63) != 0 ? CRC64_POLY : 0);
  return crc64Reverse(r);
}

using Crc64Tables = std::array<std::array<uint64_t, 256>, 8>;

constexpr Crc64Tables makeCrc64Tables()
{
  Crc64Tables t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint64_t c = i;
    for (int k = 0; k < 8; ++k)
      c = (c >> 1) ^ ((c & 1) != 0 ? CRC64_POLY_REFLECTED : 0);
    t[0][i] = c;
  }
  for (unsigned i = 0; i < 256; ++i)
    for (unsigned s = 1; s < 8; ++s)
      t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  return t;
}

constexpr Crc64Tables CRC64_TABLES = makeCrc64Tables();

// The constants of one fold distance: lane 0 moves the higher half (the first 8 bytes), lane 1
// the lower half.
struct Crc64Fold
{
  uint64_t high;
  uint64_t low;
};

constexpr Crc64Fold crc64Fold(unsigned bits) { return {crc64FoldConstant(bits + 63), crc64FoldConstant(bits - 1)}; }

constexpr Crc64Fold FOLD_128 = crc64Fold(128);
constexpr Crc64Fold FOLD_512 = crc64Fold(512);
constexpr Crc64Fold FOLD_2048 = crc64Fold(2048);

uint64_t crc64Tables(uint64_t c, const unsigned char* p, std::size_t n)
{
  const Crc64Tables& t = CRC64_TABLES;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    v ^= c;
    c = t[7][v & 0xFF] ^ t[6][(v >> 8) & 0xFF] ^ t[5][(v >> 16) & 0xFF] ^ t[4][(v >> 24) & 0xFF] ^
        t[3][(v >> 32) & 0xFF] ^ t[2][(v >> 40) & 0xFF] ^ t[1][(v >> 48) & 0xFF] ^ t[0][v >> 56];
  }
  for (; n > 0; ++p, --n)
    c = (c >> 8) ^ t[0][(c ^ *p) & 0xFF];
  return c;
}

// The register after a 16-byte remainder r: r is congruent to everything folded into it, so
// its check from a zero register is theirs.
uint64_t crc64OfRemainder(const unsigned char (&r)[16]) { return crc64Tables(0, r, 16); }

#if defined(__x86_64__) && !defined(__clang__)
#define ORVANE_CRC64_CLMUL 1

[[gnu::target("pclmul,sse4.1")]] inline __m128i crc64FoldLane(__m128i acc, __m128i k, __m128i next)
{
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(acc, k, 0x00), _mm_clmulepi64_si128(acc, k, 0x11)), next);
}

[[gnu::target("pclmul,sse4.1")]] inline __m128i crc64Constants(Crc64Fold f)
{
  return _mm_set_epi64x(static_cast<long long>(f.low), static_cast<long long>(f.high));
}

inline __m128i crc64Load(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Folds the four lanes into one, then the whole 16-byte groups left, and finishes with the tables.
[[gnu::target("pclmul,sse4.1")]] uint64_t crc64Finish(__m128i a0, __m128i a1, __m128i a2, __m128i a3,
                                                      const unsigned char* p, std::size_t n)
{
  const __m128i k128 = crc64Constants(FOLD_128);
  a1 = crc64FoldLane(a0, k128, a1);
  a2 = crc64FoldLane(a1, k128, a2);
  a3 = crc64FoldLane(a2, k128, a3);
  for (; n >= 16; p += 16, n -= 16)
    a3 = crc64FoldLane(a3, k128, crc64Load(p));
  alignas(16) unsigned char r[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(r), a3);
  return crc64Tables(crc64OfRemainder(r), p, n);
}

// Four 16-byte lanes, 64 bytes per step. The register enters as a change of the first 8 bytes.
[[gnu::target("pclmul,sse4.1")]] uint64_t crc64Clmul(uint64_t c, const unsigned char* p, std::size_t n)
{
  if (n < 128)
    return crc64Tables(c, p, n);
  __m128i a0 = _mm_xor_si128(crc64Load(p), _mm_cvtsi64_si128(static_cast<long long>(c)));
  __m128i a1 = crc64Load(p + 16);
  __m128i a2 = crc64Load(p + 32);
  __m128i a3 = crc64Load(p + 48);
  const __m128i k512 = crc64Constants(FOLD_512);
  for (p += 64, n -= 64; n >= 64; p += 64, n -= 64) {
    a0 = crc64FoldLane(a0, k512, crc64Load(p));
    a1 = crc64FoldLane(a1, k512, crc64Load(p + 16));
    a2 = crc64FoldLane(a2, k512, crc64Load(p + 32));
    a3 = crc64FoldLane(a3, k512, crc64Load(p + 48));
  }
  return crc64Finish(a0, a1, a2, a3, p, n);
}

#define ORVANE_CRC64_AVX512 "avx512f,avx512vl,vpclmulqdq,pclmul,sse4.1"

[[gnu::target(ORVANE_CRC64_AVX512)]] inline __m512i crc64FoldWide(__m512i acc, __m512i k, __m512i next)
{
  // 0x96: the exclusive or of the three operands.
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(acc, k, 0x00), _mm512_clmulepi64_epi128(acc, k, 0x11), next,
                                   0x96);
}

// The constants of a fold distance in each of the four lanes of a 64-byte register.
[[gnu::target(ORVANE_CRC64_AVX512)]] inline __m512i crc64WideConstants(Crc64Fold f)
{
  const auto high = static_cast<long long>(f.high);
  const auto low = static_cast<long long>(f.low);
  return _mm512_set_epi64(low, high, low, high, low, high, low, high);
}

// Four 64-byte registers of four lanes each, 256 bytes per step.
[[gnu::target(ORVANE_CRC64_AVX512)]] uint64_t crc64Avx512(uint64_t c, const unsigned char* p, std::size_t n)
{
  if (n < 512)
    return crc64Clmul(c, p, n);
  __m512i a0 =
      _mm512_xor_si512(_mm512_loadu_si512(p), _mm512_zextsi128_si512(_mm_cvtsi64_si128(static_cast<long long>(c))));
  __m512i a1 = _mm512_loadu_si512(p + 64);
  __m512i a2 = _mm512_loadu_si512(p + 128);
  __m512i a3 = _mm512_loadu_si512(p + 192);
  const __m512i k2048 = crc64WideConstants(FOLD_2048);
  for (p += 256, n -= 256; n >= 256; p += 256, n -= 256) {
    a0 = crc64FoldWide(a0, k2048, _mm512_loadu_si512(p));
    a1 = crc64FoldWide(a1, k2048, _mm512_loadu_si512(p + 64));
    a2 = crc64FoldWide(a2, k2048, _mm512_loadu_si512(p + 128));
    a3 = crc64FoldWide(a3, k2048, _mm512_loadu_si512(p + 192));
  }
  const __m512i k512 = crc64WideConstants(FOLD_512);
  a1 = crc64FoldWide(a0, k512, a1);
  a2 = crc64FoldWide(a1, k512, a2);
  a3 = crc64FoldWide(a2, k512, a3);
  for (; n >= 64; p += 64, n -= 64)
    a3 = crc64FoldWide(a3, k512, _mm512_loadu_si512(p));
  alignas(64) unsigned char lanes[64];
  _mm512_store_si512(lanes, a3);
  return crc64Finish(crc64Load(lanes), crc64Load(lanes + 16), crc64Load(lanes + 32), crc64Load(lanes + 48), p, n);
}

using Crc64Kernel = uint64_t (*)(uint64_t, const unsigned char*, std::size_t);

Crc64Kernel bestCrc64Kernel()
{
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("vpclmulqdq") &&
      __builtin_cpu_supports("pclmul"))
    return crc64Avx512;
  if (__builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1"))
    return crc64Clmul;
  return crc64Tables;
}
#undef ORVANE_CRC64_AVX512
#endif

} // namespace

uint64_t Crc64::updateState(uint64_t state, std::span<const std::byte> bytes)
{
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
#ifdef ORVANE_CRC64_CLMUL
  static const Crc64Kernel kernel = bestCrc64Kernel();
  return kernel(state, p, bytes.size());
#else
  return crc64Tables(state, p, bytes.size());
#endif
}

uint64_t Crc64::updateStateByTables(uint64_t state, std::span<const std::byte> bytes)
{
  return crc64Tables(state, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

} // namespace orvane

#undef ORVANE_CRC64_CLMUL
