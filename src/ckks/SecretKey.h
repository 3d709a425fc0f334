#pragma once

#include "ckks/LevelId.h"
#include "ckks/PolyBuffer.h"
#include "ckks/Serialization.h"

#include <cstddef>
#include <cstdint>
#include <iosfwd>

namespace orvane::ckks {

class Context;

/// SecretKey is the ternary secret s in NTT form at the key level (all primes, prime-major).
/// Its words are wiped when the key is destroyed or overwritten.
class SecretKey
{
public:
  SecretKey() = default;
  SecretKey(const SecretKey& other);
  SecretKey& operator=(const SecretKey& other);
  SecretKey(SecretKey&& other) noexcept = default;
  SecretKey& operator=(SecretKey&& other) noexcept;
  ~SecretKey();

  /// Reshapes to one polynomial at `levelId` (N × primeCount words, contents unspecified).
  void resize(const LevelId& levelId, std::size_t n, std::size_t primeCount);

  const LevelId& levelId() const noexcept { return levelId_; }
  std::size_t polyModulusDegree() const noexcept { return n_; }
  std::size_t coeffModulusSize() const noexcept { return primeCount_; }
  bool empty() const noexcept { return primeCount_ == 0; }
  std::uint64_t* data() noexcept { return data_.data(); }
  const std::uint64_t* data() const noexcept { return data_.data(); }

  /// Writes the key as one framed object; temporary buffers are wiped.
  /// @return Bytes written.
  /// @throws std::runtime_error on a stream failure.
  std::size_t save(std::ostream& out, ComprMode mode = ComprMode::none) const;

  /// Reads a key written by save and checks it against `context` (key level, residues below
  /// their primes); on failure the key keeps its value; temporary buffers are wiped.
  /// @return Bytes read.
  /// @throws std::logic_error "secret key data is invalid"; the framing errors for a malformed stream.
  std::size_t load(const Context& context, std::istream& in);

private:
  void wipe() noexcept;

  LevelId levelId_ = LEVEL_ID_ZERO;
  std::size_t n_ = 0;
  std::size_t primeCount_ = 0;
  PolyBuffer data_;
};

} // namespace orvane::ckks
