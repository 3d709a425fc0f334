#pragma once

#include "ckks/Plaintext.h"
#include "hebase/AbstractPlaintext.h"
#include "hebase/utils/BigInt.h"

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace orvane {

class SealCkksContext;

/// SealCkksPlaintext is an encoded CKKS tile of the SEAL_CKKS backend: one engine
/// plaintext in NTT form at a chain index and scale. Unlike a ciphertext it may move up
/// the chain, since it can always be encoded afresh from its decoded values.
///
/// The diagnostic members (coefficient inspection) show what the plaintext really holds:
/// its RNS residues before and after the inverse NTT and its full multi-precision
/// coefficients. They work on copies and never change the plaintext.
class SealCkksPlaintext : public AbstractPlaintext
{
public:
  /// An empty plaintext of the context (no data, scale 1).
  explicit SealCkksPlaintext(const SealCkksContext& he);
  SealCkksPlaintext(const SealCkksPlaintext& src);
  ~SealCkksPlaintext() override;

  /// Prints the plaintext; above VERBOSITY_REGULAR with its values, statistics and
  /// coefficients.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  std::shared_ptr<AbstractPlaintext> doClone() const override;
  /// Writes the engine plaintext (Zstandard-compressed); returns the bytes written.
  std::streamoff save(std::ostream& stream) const override;
  /// Reads a plaintext written by save and checks it against the context; on failure the
  /// plaintext keeps its value.
  /// @throws std::logic_error "Plaintext data is invalid"; std::runtime_error for a corrupt frame.
  std::streamoff load(std::istream& stream) override;

  /// Moves the plaintext to chain index c: modulus switching down, or re-encoding (always
  /// upwards, and downwards when it follows accurate scaling).
  /// @throws std::runtime_error "cannot set the chain index below zero, and asked to set to <c>";
  ///         the encoder's errors for a chain index the context does not have.
  void setChainIndex(int chainIndex) override;
  /// Returns the chain index, or -1 for an empty plaintext.
  int getChainIndex() const override;
  void setScale(double scale) override { plain.setScale(scale); }
  double getScale() const override { return plain.scale(); }
  int slotCount() const override;
  /// Returns true for an empty plaintext or one whose words are all zero.
  bool isAllZeroes() const override;
  /// Returns slots × (chain index + 1) × 16.
  int64_t getEstimatedMemoryUsageBytes() const override;
  /// Rotates the slots left by n (right when negative), exactly: the ring automorphism permutes
  /// the NTT-form words; scale and chain index are kept. An empty plaintext stays empty.
  void rotate(int n) override;

  /// Returns true when the scale equals the accurate scale of the chain index (relative 2^-52).
  /// @throws assert_error "heContext.getUseAccurateScaling()" without accurate scaling.
  bool followsAccurateScaling() const;

  /// Returns the engine plaintext.
  ckks::Plaintext& getPlaintext() { return plain; }
  const ckks::Plaintext& getPlaintext() const { return plain; }

  // ---------------------------------------------------------------- coefficient inspection

  /// Returns a copy of the first count words.
  /// @throws std::logic_error "problem casting array to long array" when the copy differs.
  static std::shared_ptr<std::vector<uint64_t>> getLongArray(const uint64_t* data, int count);
  /// Returns true when, in each of the l blocks, all n words equal the block's first word.
  static bool equalCoefs(const std::vector<uint64_t>& array, int n, int l);
  /// Returns true when, in each of the l blocks, words 1 ... n - 1 are zero.
  static bool constCoefs(const std::vector<uint64_t>& array, int n, int l);
  /// Prints the residues of each coefficient (runs of equal values compressed).
  static void debugPrintArray(const std::vector<uint64_t>& array, int n, int l, std::ostream& out);
  /// The extended Euclidean algorithm: g = gcd(a, b) and a·x + b·y = g. For a = 0: g = b,
  /// x = 0, y = 1; otherwise from (b mod a, a) recursively, with truncating division.
  static void gcd_extended(const BigInt& a, const BigInt& b, BigInt& g, BigInt& x, BigInt& y);
  /// Returns the centred integer in (-M/2, M/2] with the given residues modulo the first
  /// residues.size() moduli (M their product), by Chinese remaindering with gcd_extended.
  /// @throws std::invalid_argument when there are more residues than moduli.
  static BigInt crt(const std::vector<uint64_t>& residues, const std::vector<uint64_t>& moduli);
  /// Returns the coefficient table (coefficient-major) of the plaintext in coefficient form.
  std::vector<std::vector<uint64_t>> getCoefsCRT() const;
  /// Prints the multi-precision coefficients: the first n (all when n is -1 or at least N),
  /// then " ... " and the last one.
  void printLongCoefs(int n, std::ostream& out) const;
  /// Prints statistics and listings of the plaintext's coefficients (VERBOSITY_DETAILED and up).
  void debugPrintPlaintext(Verbosity verbosity, std::ostream& out) const;

private:
  const SealCkksContext& he;
  ckks::Plaintext plain;

  // Returns the N × L words of the plaintext in coefficient form (inverse NTT per prime).
  std::vector<uint64_t> coefficientForm() const;
};

} // namespace orvane
