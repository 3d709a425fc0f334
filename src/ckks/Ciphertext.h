#pragma once

#include "ckks/LevelId.h"
#include "ckks/PolyBuffer.h"
#include "ckks/Serialization.h"

#include <cstddef>
#include <cstdint>
#include <iosfwd>

namespace orvane::ckks {

class Context;

/// Ciphertext is a CKKS ciphertext: `size` RNS polynomials in NTT form at one level of a
/// context's chain, stored polynomial-major, then prime, then coefficient.
class Ciphertext
{
public:
  /// Largest number of polynomials a ciphertext may hold.
  static constexpr std::size_t MAX_SIZE = 16;

  /// An empty ciphertext: no polynomials, the zero level id, scale 1.
  Ciphertext() = default;

  /// Reshapes to `size` polynomials of degree n over `primeCount` primes at `levelId`; keeps the
  /// storage when it is large enough, unless it would then hold more than 9/8 of the words in use
  /// (this and the two below release such excess, so a kept ciphertext holds what it uses). The
  /// contents are unspecified afterwards, except that the leading words keep their values when
  /// the word count does not grow.
  void resize(const LevelId& levelId, std::size_t n, std::size_t primeCount, std::size_t size);

  /// Changes the number of polynomials, keeping the first min(old, new) of them.
  void resizePolys(std::size_t size);

  /// Changes the level, keeping for each polynomial its first `primeCount` prime blocks (the
  /// blocks of dropped primes go away; prime count may only shrink).
  /// @throws std::invalid_argument if primeCount exceeds the current prime count
  void dropPrimes(const LevelId& levelId, std::size_t primeCount);

  /// Empties the ciphertext (no polynomials, zero level id, scale 1).
  void clear() noexcept;

  const LevelId& levelId() const noexcept { return levelId_; }
  bool isNttForm() const noexcept { return isNttForm_; }
  void setNttForm(bool ntt) noexcept { isNttForm_ = ntt; }
  std::size_t size() const noexcept { return size_; }
  std::size_t polyModulusDegree() const noexcept { return n_; }
  std::size_t coeffModulusSize() const noexcept { return primeCount_; }
  double scale() const noexcept { return scale_; }
  void setScale(double scale) noexcept { scale_ = scale; }
  bool empty() const noexcept { return size_ == 0; }

  /// Words of one polynomial: coeffModulusSize() blocks of N words.
  std::uint64_t* poly(std::size_t index) noexcept { return data_.data() + index * primeCount_ * n_; }
  const std::uint64_t* poly(std::size_t index) const noexcept { return data_.data() + index * primeCount_ * n_; }
  std::uint64_t* data() noexcept { return data_.data(); }
  const std::uint64_t* data() const noexcept { return data_.data(); }
  /// Number of data words: size × primes × N.
  std::size_t wordCount() const noexcept { return size_ * primeCount_ * n_; }

  /// Tells whether the ciphertext encrypts nothing secret: empty, fewer than 2 polynomials, or
  /// every polynomial after the first is zero.
  bool isTransparent() const noexcept;

  /// Writes the ciphertext as one self-delimiting framed object.
  /// @param out Destination stream.
  /// @param mode Compression of the body.
  /// @return Bytes written.
  /// @throws std::runtime_error on a stream failure.
  std::size_t save(std::ostream& out, ComprMode mode = ComprMode::none) const;

  /// Reads a ciphertext written by save and checks it against `context`; on any failure the
  /// ciphertext keeps its previous value.
  /// @return Bytes read.
  /// @throws std::logic_error "ciphertext data is invalid" for data that do not fit the context;
  ///         the framing errors of the serialisation layer for a malformed or truncated stream.
  std::size_t load(const Context& context, std::istream& in);

  /// Writes the unframed body of `ct` (level id, NTT flag, N, prime count, size, scale, data);
  /// the frame is the caller's (save, or a key that holds ciphertexts).
  static void writeBody(ByteWriter& out, const Ciphertext& ct);

  /// Parses a body written by writeBody into `ct`, bounding N, prime count and size by `context`
  /// before allocating, then checks the result against it (levels other than the key level only,
  /// unless allowKeyLevel); on failure `ct` keeps its value.
  /// @throws std::logic_error `invalidText` when the data do not fit the context
  static void readBody(ByteReader& in, const Context& context, Ciphertext& ct, bool allowKeyLevel,
                       const char* invalidText);

  /// Largest body of a ciphertext of `size` polynomials at the context's key level, for bounding reads.
  static std::uint64_t maxBodyBytes(const Context& context, std::size_t size);

  /// Tells whether the ciphertext is a valid object of `context` (known level, matching sizes,
  /// residues below their primes, finite positive scale); an empty ciphertext is valid.
  bool isValidFor(const Context& context) const noexcept;

private:
  LevelId levelId_ = LEVEL_ID_ZERO;
  bool isNttForm_ = true;
  std::size_t size_ = 0;
  std::size_t n_ = 0;
  std::size_t primeCount_ = 0;
  double scale_ = 1.0;
  PolyBuffer data_;
};

} // namespace orvane::ckks
