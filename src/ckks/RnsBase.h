#pragma once

#include "ckks/ModArith.h"
#include "ckks/Modulus.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvane::ckks {

// RnsBase is an ordered set of pairwise coprime moduli q_0 .. q_(k-1) with the
// constants to move between an integer modulo Q = q_0 * .. * q_(k-1) and its
// residues. Multi-word integers are k little-endian 64-bit words; centred
// values lie in (-Q/2, Q/2] and are stored in two's complement.
class RnsBase
{
public:
  /// Builds the base and its CRT and mixed-radix constants.
  /// @throws std::invalid_argument if primes is empty or has more than 64 moduli,
  ///         holds an unset modulus, or two moduli are not coprime
  explicit RnsBase(std::span<const Modulus> primes);

  /// Returns the number of moduli k.
  std::size_t size() const noexcept { return moduli_.size(); }

  /// Returns modulus i.
  const Modulus& modulus(std::size_t i) const noexcept { return moduli_[i]; }

  /// Returns all moduli.
  std::span<const Modulus> moduli() const noexcept { return moduli_; }

  /// Returns Q as k words.
  std::span<const std::uint64_t> product() const noexcept { return product_; }

  /// Returns the number of significant bits of Q.
  int productBitCount() const noexcept { return productBitCount_; }

  /// Reduces a k-word unsigned integer modulo every modulus.
  /// @throws std::invalid_argument if value or residues does not have k words
  void decompose(std::span<const std::uint64_t> value, std::span<std::uint64_t> residues) const;

  /// Reduces the integer nearest to a finite double of any magnitude modulo every modulus.
  /// @throws std::invalid_argument if the value is not finite or residues does not have k words
  void decomposeDouble(double value, std::span<std::uint64_t> residues) const;

  /// Composes k residues into the integer in [0, Q) (k words).
  /// @throws std::invalid_argument for spans of another size
  void compose(std::span<const std::uint64_t> residues, std::span<std::uint64_t> value) const;

  /// Composes k residues into the centred integer in (-Q/2, Q/2] (k words, two's complement).
  /// @throws std::invalid_argument for spans of another size
  void composeCentred(std::span<const std::uint64_t> residues, std::span<std::uint64_t> value) const;

  /// Composes a polynomial of n coefficients into centred integers.
  /// @param poly k blocks of n residues (prime-major)
  /// @param values n groups of k words (coefficient-major), two's complement
  /// @throws std::invalid_argument for spans of other sizes
  void composeCentredArray(std::span<const std::uint64_t> poly, std::span<std::uint64_t> values) const;

  /// Computes factor * c for the centred value c of every coefficient of a
  /// polynomial, through the mixed-radix digits of c (relative error about k * 2^-52).
  /// @param poly k blocks of n reduced residues (prime-major)
  /// @param out n doubles
  /// @throws std::invalid_argument for spans of other sizes
  void composeCentredToDouble(std::span<const std::uint64_t> poly, std::span<double> out, double factor) const;

  /// Returns the double nearest to a multi-word integer (little-endian words).
  /// @param isSigned whether the words are a two's complement signed value
  static double wordsToDouble(std::span<const std::uint64_t> words, bool isSigned) noexcept;

private:
  void mixedRadixDigits(const std::uint64_t* residues, std::size_t stride, std::uint64_t* digits) const noexcept;
  // composeCentredToDouble for the first n - n % 8 coefficients (RnsBase_avx512.cpp).
  void composeCentredToDoubleAvx512(const std::uint64_t* poly, std::size_t n, double* out,
                                    double factor) const noexcept;

  std::vector<Modulus> moduli_;
  std::vector<std::uint64_t> product_;
  std::vector<std::uint64_t> halfProduct_;       // floor(Q / 2)
  std::vector<std::uint64_t> puncturedProducts_; // Q / q_i, k words each
  std::vector<ShoupOperand> invPunctured_;       // (Q / q_i)^-1 mod q_i
  // Row i (at offset i(i+1)/2) gives digit i of the mixed-radix form as the dot product
  // a_i = r_i c_ii + sum_{j<i} a_j c_ij mod q_i, with c_ii = P_i^-1 and c_ij = -P_j P_i^-1,
  // P_i = q_0 .. q_(i-1).
  std::vector<std::uint64_t> garnerMatrix_;
  std::vector<std::uint64_t> garnerMatrixShoup_; // Shoup quotients of garnerMatrix_ modulo q_i
  std::vector<std::uint64_t> halfDigits_;        // mixed-radix digits of floor(Q / 2)
  std::vector<double> moduliAsDouble_;
  int productBitCount_ = 0;
};

} // namespace orvane::ckks
