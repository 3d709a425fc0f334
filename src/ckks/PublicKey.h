#pragma once

#include "ckks/Ciphertext.h"

#include <cstddef>
#include <iosfwd>

namespace orvane::ckks {

/// PublicKey is an encryption of zero at the key level: (-(a·s) + e, a), size 2, NTT form.
class PublicKey
{
public:
  PublicKey() = default;

  const Ciphertext& data() const noexcept { return data_; }
  Ciphertext& data() noexcept { return data_; }
  bool empty() const noexcept { return data_.empty(); }

  /// Writes the key as one framed object; returns the bytes written.
  /// @throws std::runtime_error on a stream failure.
  std::size_t save(std::ostream& out, ComprMode mode = ComprMode::none) const;

  /// Reads a key written by save and checks it against `context`; on failure the key keeps its value.
  /// @return Bytes read.
  /// @throws std::logic_error "public key data is invalid"; the framing errors for a malformed stream.
  std::size_t load(const Context& context, std::istream& in);

private:
  Ciphertext data_;
};

} // namespace orvane::ckks
