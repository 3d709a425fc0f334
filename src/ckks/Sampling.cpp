#include "ckks/Sampling.h"

#include "ckks/SecureWipe.h"
#include "ckks/Simd.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace orvane::ckks {

namespace {

// checkRnsShape validates an RNS output before anything is drawn.
void checkRnsShape(std::span<const uint64_t> moduli, std::size_t n, std::size_t outSize, uint64_t minModulus)
{
  if ((n != 0 && moduli.size() > outSize / n) || moduli.size() * n != outSize)
    throw std::invalid_argument("RNS polynomial size differs from moduli count times degree");
  for (const uint64_t q : moduli)
    if (q < minModulus)
      throw std::invalid_argument("modulus too small for the sampled values");
}

// gaussianTable holds T[j] = round(2^63 P(|X| <= j)) for j = 0 .. B-1, for the
// discrete Gaussian X with P(X = x) proportional to exp(-x^2 / (2 sigma^2)) on
// [-B, B]; P(|X| <= B) = 1 is implicit.
const std::array<uint64_t, GAUSSIAN_BOUND>& gaussianTable()
{
  static const std::array<uint64_t, GAUSSIAN_BOUND> table = [] {
    std::array<long double, GAUSSIAN_BOUND + 1> weight{};
    long double total = 0;
    for (int k = 0; k <= GAUSSIAN_BOUND; ++k) {
      const long double rho = std::exp(-(long double)(k * k) / (2.0L * GAUSSIAN_SIGMA * GAUSSIAN_SIGMA));
      weight[k] = k == 0 ? rho : 2 * rho;
      total += weight[k];
    }
    std::array<uint64_t, GAUSSIAN_BOUND> t{};
    long double cumulative = 0;
    for (int j = 0; j < GAUSSIAN_BOUND; ++j) {
      cumulative += weight[j];
      t[j] = static_cast<uint64_t>(std::llroundl(std::ldexp(cumulative / total, 63)));
    }
    return t;
  }();
  return table;
}

// gaussianFromWordsLoop maps each word to a value: the magnitude is the number
// of table entries at or below its low 63 bits, the sign its top bit.
// Branch-free, so the time taken does not depend on the values drawn.
[[gnu::always_inline]] inline void gaussianFromWordsLoop(const uint64_t* words, std::size_t count,
                                                         const uint64_t* table, int8_t* out)
{
  constexpr uint64_t LOW_63 = ~uint64_t(0) >> 1;
  for (std::size_t i = 0; i < count; ++i) {
    const uint64_t u = words[i] & LOW_63;
    int64_t magnitude = 0;
    for (int j = 0; j < GAUSSIAN_BOUND; ++j)
      magnitude += u >= table[j] ? 1 : 0;
    const int64_t sign = -int64_t(words[i] >> 63); // 0 or -1
    out[i] = static_cast<int8_t>((magnitude ^ sign) - sign);
  }
}

// writeResiduesLoop writes each small value v as its residue mod q (q + v when negative).
[[gnu::always_inline]] inline void writeResiduesLoop(const int8_t* values, std::size_t n, uint64_t q, uint64_t* out)
{
  for (std::size_t j = 0; j < n; ++j) {
    const int64_t v = values[j];
    out[j] = uint64_t(v) + (q & uint64_t(v >> 63));
  }
}

// The loops above compiled for AVX-512, chosen at run time like the other kernels
// (Simd.h). Integer code only: both compilations give the same values. (No
// target_clones: their load-time resolvers run before ThreadSanitizer starts.)
__attribute__((target("avx512f,avx512dq"))) void gaussianFromWordsAvx512(const uint64_t* words, std::size_t count,
                                                                         const uint64_t* table, int8_t* out)
{
  gaussianFromWordsLoop(words, count, table, out);
}

__attribute__((target("avx512f,avx512dq"))) void writeResiduesAvx512(const int8_t* values, std::size_t n, uint64_t q,
                                                                     uint64_t* out)
{
  writeResiduesLoop(values, n, q, out);
}

void gaussianFromWords(const uint64_t* words, std::size_t count, const uint64_t* table, int8_t* out)
{
  if (avx512Enabled())
    gaussianFromWordsAvx512(words, count, table, out);
  else
    gaussianFromWordsLoop(words, count, table, out);
}

void writeResidues(const int8_t* values, std::size_t n, uint64_t q, uint64_t* out)
{
  if (avx512Enabled())
    writeResiduesAvx512(values, n, q, out);
  else
    writeResiduesLoop(values, n, q, out);
}

} // namespace

void sampleTernaryValues(Blake2xbPrng& prng, std::span<int8_t> out)
{
  // Fill the free tail with stream bytes, keep the accepted ones in order and
  // refill what was rejected, until full.
  std::size_t filled = 0;
  while (filled < out.size()) {
    std::span<int8_t> tail = out.subspan(filled);
    prng.generate(std::as_writable_bytes(tail));
    for (const int8_t raw : tail) {
      const auto b = static_cast<uint8_t>(raw);
      if (b != 255)
        out[filled++] = static_cast<int8_t>(b % 3) - 1;
    }
  }
}

void sampleGaussianValues(Blake2xbPrng& prng, std::span<int8_t> out)
{
  const auto& table = gaussianTable();
  constexpr std::size_t CHUNK = 512;
  std::array<uint64_t, CHUNK> words;
  for (std::size_t start = 0; start < out.size(); start += CHUNK) {
    const std::size_t count = std::min(CHUNK, out.size() - start);
    prng.generateUint64(std::span(words.data(), count));
    gaussianFromWords(words.data(), count, table.data(), out.data() + start);
  }
  secureWipe(words.data(), sizeof(words));
}

void smallToRns(std::span<const int8_t> values, std::span<const uint64_t> moduli, std::span<uint64_t> out)
{
  const std::size_t n = values.size();
  int maxAbs = 1;
  for (const int8_t v : values)
    maxAbs = std::max(maxAbs, std::abs(int(v)));
  checkRnsShape(moduli, n, out.size(), uint64_t(maxAbs) + 1);
  for (std::size_t i = 0; i < moduli.size(); ++i)
    writeResidues(values.data(), n, moduli[i], out.data() + i * n);
}

void sampleUniform(Blake2xbPrng& prng, std::span<const uint64_t> moduli, std::size_t n, std::span<uint64_t> out)
{
  checkRnsShape(moduli, n, out.size(), 2);
  for (std::size_t i = 0; i < moduli.size(); ++i) {
    const uint64_t q = moduli[i];
    const uint64_t threshold = (0 - q) % q; // 2^64 mod q
    std::span<uint64_t> block = out.subspan(i * n, n);
    std::size_t filled = 0;
    while (filled < n) {
      std::span<uint64_t> tail = block.subspan(filled);
      prng.generateUint64(tail);
      for (const uint64_t w : tail) {
        const unsigned __int128 product = static_cast<unsigned __int128>(w) * q;
        if (static_cast<uint64_t>(product) >= threshold)
          block[filled++] = static_cast<uint64_t>(product >> 64);
      }
    }
  }
}

void sampleTernary(Blake2xbPrng& prng, std::span<const uint64_t> moduli, std::size_t n, std::span<uint64_t> out)
{
  checkRnsShape(moduli, n, out.size(), 2);
  std::vector<int8_t> values(n);
  sampleTernaryValues(prng, values);
  smallToRns(values, moduli, out);
  secureWipe(std::span(values));
}

void sampleGaussian(Blake2xbPrng& prng, std::span<const uint64_t> moduli, std::size_t n, std::span<uint64_t> out)
{
  checkRnsShape(moduli, n, out.size(), GAUSSIAN_BOUND + 1);
  std::vector<int8_t> values(n);
  sampleGaussianValues(prng, values);
  smallToRns(values, moduli, out);
  secureWipe(std::span(values));
}

std::vector<int8_t> sampleTernaryFromSeed(const PrngSeed& seed, std::size_t n)
{
  Blake2xbPrng prng(seed);
  std::vector<int8_t> values(n);
  sampleTernaryValues(prng, values);
  return values;
}

void sampleTernaryFromSeed(const PrngSeed& seed, std::span<const uint64_t> moduli, std::size_t n,
                           std::span<uint64_t> out)
{
  checkRnsShape(moduli, n, out.size(), 2);
  std::vector<int8_t> values = sampleTernaryFromSeed(seed, n);
  smallToRns(values, moduli, out);
  secureWipe(std::span(values));
}

std::vector<int8_t> sampleSparseTernaryFromSeed(const PrngSeed& seed, std::size_t n, std::size_t h)
{
  if (h < 1 || h > n)
    throw std::invalid_argument("secret weight must be in 1 ... n");
  Blake2xbPrng prng(seed);
  std::vector<uint32_t> positions(n);
  for (std::size_t i = 0; i < n; ++i)
    positions[i] = static_cast<uint32_t>(i);
  // Step i swaps position i with a uniform one of i ... n - 1 (rejection sampling keeps it
  // unbiased); the first h positions are then a uniform h-subset.
  for (std::size_t i = 0; i < h; ++i) {
    const uint64_t range = n - i;
    const uint64_t limit = UINT64_MAX - UINT64_MAX % range;
    uint64_t word = 0;
    do {
      prng.generate(std::as_writable_bytes(std::span<uint64_t>(&word, 1)));
    } while (word >= limit);
    std::swap(positions[i], positions[i + word % range]);
  }
  std::vector<uint8_t> signs(h);
  prng.generate(std::as_writable_bytes(std::span<uint8_t>(signs)));
  std::vector<int8_t> values(n, 0);
  for (std::size_t i = 0; i < h; ++i)
    values[positions[i]] = (signs[i] & 1) != 0 ? int8_t{1} : int8_t{-1};
  secureWipe(std::span(positions));
  secureWipe(std::span(signs));
  return values;
}

void sampleSparseTernaryFromSeed(const PrngSeed& seed, std::span<const uint64_t> moduli, std::size_t n, std::size_t h,
                                 std::span<uint64_t> out)
{
  checkRnsShape(moduli, n, out.size(), 2);
  std::vector<int8_t> values = sampleSparseTernaryFromSeed(seed, n, h);
  smallToRns(values, moduli, out);
  secureWipe(std::span(values));
}

} // namespace orvane::ckks
