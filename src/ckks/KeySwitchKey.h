#pragma once

#include "ckks/ByteReader.h"
#include "ckks/ByteWriter.h"
#include "ckks/Ciphertext.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane::ckks {

/// KeySwitchKey turns a component multiplied by a source secret t into one under s. It holds one
/// digit per data prime q_j: an encryption at the key level of P·t·e_j, where P is the special
/// prime and e_j the CRT idempotent of q_j (residue P·t modulo q_j, 0 modulo the other primes).
class KeySwitchKey
{
public:
  KeySwitchKey() = default;

  std::vector<Ciphertext>& digits() noexcept { return digits_; }
  const std::vector<Ciphertext>& digits() const noexcept { return digits_; }
  bool empty() const noexcept { return digits_.empty(); }

  /// Bytes held by the key data.
  std::size_t byteSize() const noexcept;

  /// Writes the digit count then each digit body (unframed; the owning key object frames it).
  void write(ByteWriter& out) const;

  /// Reads what write wrote and checks each digit against `context` (key level, size 2, one digit
  /// per data prime); on failure the key keeps its value.
  /// @throws std::logic_error `invalidText` when the data do not fit
  void read(ByteReader& in, const Context& context, const char* invalidText);

  /// Largest body of one key of `context`, for bounding reads.
  static std::uint64_t maxBodyBytes(const Context& context);

private:
  std::vector<Ciphertext> digits_;
};

} // namespace orvane::ckks
