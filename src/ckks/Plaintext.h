#pragma once

#include "ckks/LevelId.h"
#include "ckks/PolyBuffer.h"
#include "ckks/Serialization.h"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>

namespace orvane::ckks {

class Context;

/// Plaintext is an encoded CKKS message: one RNS polynomial in NTT form at one level of a
/// context's chain (prime-major: coeffModulusSize() blocks of N words) and its scale.
///
/// A constant polynomial (the encoding of one real value in every slot) is c at every evaluation
/// point, so its NTT form repeats one residue per prime. Such a plaintext may be held compact
/// (isConstant): data() then holds those coeffModulusSize() residues only, and the evaluator
/// multiplies and adds by them as by scalars, with results identical to the full form's.
class Plaintext
{
public:
  /// An empty plaintext: no data, the zero level id, scale 1.
  Plaintext() = default;

  /// Reshapes to one full polynomial of degree n over `primeCount` primes at `levelId`; keeps the
  /// storage when it is large enough; the contents are unspecified afterwards.
  void resize(const LevelId& levelId, std::size_t n, std::size_t primeCount);

  /// Makes the compact constant plaintext at `levelId` whose NTT form repeats residues[i] over
  /// the N words of prime i; each residue must be below its prime.
  void setConstant(const LevelId& levelId, std::size_t n, std::span<const std::uint64_t> residues);

  /// Turns a compact constant plaintext into its full form (N words per prime); no-op otherwise.
  void expand();

  /// Changes the level, keeping the first `primeCount` prime blocks.
  /// @throws std::invalid_argument if primeCount exceeds the current prime count
  void dropPrimes(const LevelId& levelId, std::size_t primeCount);

  /// Empties the plaintext (no data, zero level id, scale 1).
  void clear() noexcept;

  const LevelId& levelId() const noexcept { return levelId_; }
  std::size_t polyModulusDegree() const noexcept { return n_; }
  std::size_t coeffModulusSize() const noexcept { return primeCount_; }
  /// Number of words of the full form: N × primes (of data() unless isConstant).
  std::size_t coeffCount() const noexcept { return n_ * primeCount_; }
  /// Tells whether the plaintext is held compact: one residue per prime (see the class note).
  bool isConstant() const noexcept { return constant_; }
  /// Number of words data() holds: coeffCount(), or one per prime when constant.
  std::size_t wordCount() const noexcept { return constant_ ? primeCount_ : coeffCount(); }
  /// Bytes of polynomial data held.
  std::size_t memoryBytes() const noexcept { return wordCount() * sizeof(std::uint64_t); }
  double scale() const noexcept { return scale_; }
  void setScale(double scale) noexcept { scale_ = scale; }
  bool empty() const noexcept { return primeCount_ == 0; }
  bool isNttForm() const noexcept { return levelId_ != LEVEL_ID_ZERO; }

  /// The wordCount() words: prime-major blocks of N words, or the residues of a constant.
  std::uint64_t* data() noexcept { return data_.data(); }
  const std::uint64_t* data() const noexcept { return data_.data(); }

  /// Tells whether every word is zero (true for an empty plaintext).
  bool isZero() const noexcept;

  /// Writes the plaintext as one self-delimiting framed object; a constant one keeps its compact
  /// form, marked by the top bit of its prime count (which readers of full forms only reject).
  /// @return Bytes written.
  /// @throws std::runtime_error on a stream failure.
  std::size_t save(std::ostream& out, ComprMode mode = ComprMode::none) const;

  /// Reads a plaintext written by save and checks it against `context`; on any failure the
  /// plaintext keeps its previous value.
  /// @return Bytes read.
  /// @throws std::logic_error "Plaintext data is invalid" for data that do not fit the context;
  ///         the framing errors of the serialisation layer for a malformed or truncated stream.
  std::size_t load(const Context& context, std::istream& in);

  /// Tells whether the plaintext is a valid object of `context`; an empty plaintext is valid.
  bool isValidFor(const Context& context) const noexcept;

private:
  LevelId levelId_ = LEVEL_ID_ZERO;
  std::size_t n_ = 0;
  std::size_t primeCount_ = 0;
  double scale_ = 1.0;
  bool constant_ = false;
  PolyBuffer data_;
};

} // namespace orvane::ckks
