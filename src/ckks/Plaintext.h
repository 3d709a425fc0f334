#pragma once

#include "ckks/LevelId.h"
#include "ckks/PolyBuffer.h"
#include "ckks/Serialization.h"

#include <cstddef>
#include <cstdint>
#include <iosfwd>

namespace orvane::ckks {

class Context;

/// Plaintext is an encoded CKKS message: one RNS polynomial in NTT form at one level of a
/// context's chain (prime-major: coeffModulusSize() blocks of N words) and its scale.
class Plaintext
{
public:
  /// An empty plaintext: no data, the zero level id, scale 1.
  Plaintext() = default;

  /// Reshapes to one polynomial of degree n over `primeCount` primes at `levelId`; keeps the
  /// storage when it is large enough; the contents are unspecified afterwards.
  void resize(const LevelId& levelId, std::size_t n, std::size_t primeCount);

  /// Changes the level, keeping the first `primeCount` prime blocks.
  /// @throws std::invalid_argument if primeCount exceeds the current prime count
  void dropPrimes(const LevelId& levelId, std::size_t primeCount);

  /// Empties the plaintext (no data, zero level id, scale 1).
  void clear() noexcept;

  const LevelId& levelId() const noexcept { return levelId_; }
  std::size_t polyModulusDegree() const noexcept { return n_; }
  std::size_t coeffModulusSize() const noexcept { return primeCount_; }
  /// Number of words: N × primes.
  std::size_t coeffCount() const noexcept { return n_ * primeCount_; }
  double scale() const noexcept { return scale_; }
  void setScale(double scale) noexcept { scale_ = scale; }
  bool empty() const noexcept { return primeCount_ == 0; }
  bool isNttForm() const noexcept { return levelId_ != LEVEL_ID_ZERO; }

  std::uint64_t* data() noexcept { return data_.data(); }
  const std::uint64_t* data() const noexcept { return data_.data(); }

  /// Tells whether every word is zero (true for an empty plaintext).
  bool isZero() const noexcept;

  /// Writes the plaintext as one self-delimiting framed object.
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
  PolyBuffer data_;
};

} // namespace orvane::ckks
