#pragma once

#include "ckks/ModArith.h"
#include "ckks/Modulus.h"

#include <cstddef>
#include <cstdint>

// Loops of modular arithmetic over one prime block of N words, shared by the evaluator, the
// encryptor, the decryptor and key generation. Inputs are fully reduced unless stated; every
// output may alias an input. Products modulo primes below 2^50 use the 52-bit multiply-add
// instructions (AVX-512 IFMA) where the CPU has them; all forms give identical results.

namespace orvane::ckks {

/// ProductReducer reduces products of two residues modulo a prime q of b bits with classic
/// Barrett reduction: mu = floor(2^(2b) / q), three multiplications instead of the five of a
/// reduction of any 128-bit value.
struct ProductReducer
{
  std::uint64_t q = 0;
  std::uint64_t mu = 0;
  unsigned shift = 0; // b - 1
  /// floor(2^(51 + b) / q) for q < 2^50 (else 0): the ratio of the AVX-512 IFMA kernels, whose
  /// quotient estimate is the high 52-bit word of floor(x / 2^(b-1)) times it.
  std::uint64_t ratio52 = 0;

  ProductReducer() noexcept = default;
  explicit ProductReducer(const Modulus& modulus) noexcept
      : q(modulus.value()), mu(static_cast<std::uint64_t>((Uint128{1} << (2 * modulus.bitCount())) / modulus.value())),
        shift(static_cast<unsigned>(modulus.bitCount() - 1)),
        ratio52(modulus.bitCount() <= 50
                    ? static_cast<std::uint64_t>((Uint128{1} << (51 + modulus.bitCount())) / modulus.value())
                    : 0)
  {}

  /// x mod q for x < 2^(2b) (every a · b + c with a, b, c < q qualifies).
  std::uint64_t reduce(Uint128 x) const noexcept
  {
    // t = floor(floor(x / 2^(b-1)) · mu / 2^(b+1)) is at most two short of floor(x / q).
    const auto high = static_cast<std::uint64_t>(x >> shift);
    const auto t = static_cast<std::uint64_t>((static_cast<Uint128>(high) * mu) >> (shift + 2));
    std::uint64_t r = static_cast<std::uint64_t>(x) - t * q;
    r = r >= q ? r - q : r;
    return r >= q ? r - q : r;
  }
};

namespace kernels {

/// out = a + b mod q (AVX-512 where enabled).
void addPoly(const std::uint64_t* a, const std::uint64_t* b, std::uint64_t* out, std::size_t n,
             std::uint64_t q) noexcept;

/// out = a - b mod q (AVX-512 where enabled).
void subPoly(const std::uint64_t* a, const std::uint64_t* b, std::uint64_t* out, std::size_t n,
             std::uint64_t q) noexcept;

/// out = -a mod q (AVX-512 where enabled).
void negatePoly(const std::uint64_t* a, std::uint64_t* out, std::size_t n, std::uint64_t q) noexcept;

/// out = a · b mod q (AVX-512 where enabled).
void mulPoly(const std::uint64_t* a, const std::uint64_t* b, std::uint64_t* out, std::size_t n,
             const ProductReducer& q) noexcept;

/// out_c = a_c · b mod q for the `count` blocks a_c = a + c · stride and out_c = out + c · stride,
/// reading b once: the product of every polynomial of a ciphertext with one plaintext block
/// (AVX-512 where enabled). Each out_c may alias a_c.
void mulPolyMany(const std::uint64_t* a, const std::uint64_t* b, std::uint64_t* out, std::size_t count,
                 std::size_t stride, std::size_t n, const ProductReducer& q) noexcept;

/// out_c = a_c · w mod q for the `count` blocks a_c = a + c · stride and out_c = out + c · stride:
/// the product of every polynomial of a ciphertext with a constant (Shoup multiplication). Each
/// out_c may alias a_c.
void mulPolyScalarMany(const std::uint64_t* a, const ShoupOperand& w, std::uint64_t* out, std::size_t count,
                       std::size_t stride, std::size_t n, const Modulus& q) noexcept;

/// out = a + c mod q, or a - c mod q when subtract, for a constant c below q.
void addPolyScalar(const std::uint64_t* a, std::uint64_t c, std::uint64_t* out, std::size_t n, std::uint64_t q,
                   bool subtract) noexcept;

/// out = a · b + c mod q (AVX-512 where enabled).
void mulAddPoly(const std::uint64_t* a, const std::uint64_t* b, const std::uint64_t* c, std::uint64_t* out,
                std::size_t n, const ProductReducer& q) noexcept;

/// (d0, d1, d2) = (a0 b0, a0 b1 + a1 b0, a1 b1) mod q: the product of two size-2 ciphertexts at one
/// prime (AVX-512 where enabled). Each output may alias the input of the same index.
void tensorPoly(const std::uint64_t* a0, const std::uint64_t* a1, const std::uint64_t* b0, const std::uint64_t* b1,
                std::uint64_t* d0, std::uint64_t* d1, std::uint64_t* d2, std::size_t n,
                const ProductReducer& q) noexcept;

/// (d0, d1, d2) = (a0², 2 a0 a1, a1²) mod q (AVX-512 where enabled).
void squarePoly(const std::uint64_t* a0, const std::uint64_t* a1, std::uint64_t* d0, std::uint64_t* d1,
                std::uint64_t* d2, std::size_t n, const ProductReducer& q) noexcept;

/// out = c mod q, c being the centred representative in (-from/2, from/2] of each word a below
/// `from` (a residue modulo another prime): a when a <= from/2, else a - from. Key switching
/// lifts its digits so, which keeps the noise they multiply centred.
void liftCentred(const std::uint64_t* a, std::uint64_t* out, std::size_t n, std::uint64_t from,
                 const Modulus& q) noexcept;

/// out0 = sum_j d_j · k0_j mod p and out1 = sum_j d_j · k1_j mod p over n words, for `count`
/// digits d_j in [0, 4p) (lazily transformed) and key blocks k0_j, k1_j below p (p < 2^60).
void dotProductPair(const std::uint64_t* const* digits, const std::uint64_t* const* key0,
                    const std::uint64_t* const* key1, std::size_t count, std::uint64_t* out0, std::uint64_t* out1,
                    std::size_t n, const Modulus& p) noexcept;

/// out = ([x]_q - h) mod q + q, in [0, 2q), for words x below `bound`: reduced mod q first unless
/// bound <= q. The first step of a division by a prime P with rounding (x = [c + P/2]_P, h = P/2 mod q).
void shiftedResidues(const std::uint64_t* x, std::uint64_t* out, std::size_t n, std::uint64_t bound, std::uint64_t h,
                     const Modulus& q) noexcept;

/// The last step of a division by a prime P with rounding, for c below q and r in [0, 4q):
/// out = (c - r) · P^-1 mod q, or out = out + (c - r) · P^-1 mod q when accumulate.
void divideByPrime(const std::uint64_t* c, const std::uint64_t* r, std::uint64_t* out, std::size_t n,
                   const ShoupOperand& invP, const Modulus& q, bool accumulate) noexcept;

} // namespace kernels
} // namespace orvane::ckks
