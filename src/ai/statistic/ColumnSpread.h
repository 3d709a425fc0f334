#pragma once

#include "hebase/CTile.h"

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace orvane {

class Encoder;
class HeContext;

/// ColumnSpread tells, after decryption, a constant column from one whose values differ, exactly,
/// and shows the key holder nothing more. The data owner, who sees the values, encrypts per chunk
/// a flag (0 when every value of the chunk is equal, 1 otherwise) and a fingerprint of the chunk's
/// minimum (a 64-bit hash of its bits, in whole digits of b bits, digit s % (64 / b) in slot s:
/// b = 1 on rings of 64 slots or more, up to 16 on the smallest). Merging adds the flags and keeps
/// every chunk's fingerprint.
///
/// The key holder never sees a fingerprint: the statistic that takes the metadata derives from the
/// spread one tile (getConstancyCheck), per slot
///     rho_F F + sum over chunks c >= 1 of rho_c (P_c - P_0)^2 + B,
/// F the flags' sum, P_c chunk c's digits, rho whole random factors from 1 to 16 and B random
/// values up to 2^20 that add up to 0 over the slots, all drawn by that statistic from the
/// system's secure source and kept nowhere. The key holder adds the slots (decryptIsConstant):
/// the sum is 0, up to the noise, when no chunk varies and every fingerprint is the same, and at
/// least (slots) / (64 / b) otherwise; it mixes the flags and the squared digit differences of
/// hashes under unknown factors, and each slot is hidden by B. The flags and digits are whole
/// numbers, so the test is exact on any ring whose noise over the sum stays below a quarter of
/// that: six standard deviations of it, 0.34 slots 2^-f per operation and slot (f the fractional
/// bits) times a factor near 10 over sqrt(slots chunks) values, stay below (slots) / 128 from
/// f = 22 at 16384 slots and 100 chunks, f = 25 for 10000 chunks. A variance computed under
/// encryption could not tell this: a column whose spread is small but real has a variance as
/// small as the noise, and chunks constant at values closer than the noise cannot be told apart
/// by their encrypted values.
///
/// Copies share the ciphertexts, which no operation changes in place: copying a spread takes no
/// ciphertext memory.
///
/// Saved without header: the flags (a saved CTile), then the number of fingerprints (uint64, at
/// most MAX_CHUNKS) and each fingerprint (a saved CTile).
class ColumnSpread
{
public:
  /// The most chunks a saved spread holds.
  static constexpr int64_t MAX_CHUNKS = 100000;

  /// An empty spread (no chunk), to be loaded or merged into.
  explicit ColumnSpread(const HeContext& he);
  /// The spread of one chunk whose values range from min to max, encrypted at the top chain index.
  ColumnSpread(const HeContext& he, double min, double max);

  /// Adds the other chunks' flags and fingerprints to these (an empty spread becomes a copy). Nothing
  /// changes when it throws.
  /// @throws std::invalid_argument as verifyCanAdd; "operand belongs to another context".
  void add(const ColumnSpread& other);
  /// Refuses a merge with other that would hold more than MAX_CHUNKS chunks.
  /// @throws std::invalid_argument "A column may merge at most
  ///         <MAX_CHUNKS> chunks".
  void verifyCanAdd(const ColumnSpread& other) const;
  /// Returns whether the spread holds no chunk.
  bool isEmpty() const { return fingerprints.empty(); }
  int getNumChunks() const { return static_cast<int>(fingerprints.size()); }
  /// Returns each chunk's encrypted fingerprint, in merge order.
  const std::vector<std::shared_ptr<const CTile>>& getFingerprints() const { return fingerprints; }

  /// Returns the masked tile that tells whether the column is constant (see the class comment),
  /// with fresh random factors; it takes one level below the spread's tiles for several chunks,
  /// none for one.
  /// @throws std::logic_error for an empty spread; the tile operations' errors.
  CTile getConstancyCheck() const;
  /// Decrypts a tile of getConstancyCheck and returns whether its column is constant: no chunk's
  /// values differ, and every chunk's fingerprint is the same.
  /// @throws the decryption errors.
  static bool decryptIsConstant(const Encoder& encoder, const CTile& check);
  /// Returns the fingerprint of a value: a 64-bit mix of its bits (0 and -0 alike).
  static uint64_t getFingerprint(double value);
  /// Returns the bits of a fingerprint's digit on a ring of slots slots (1 from 64 slots, at most
  /// 16).
  static int getDigitBits(int slots);

  std::streamoff save(std::ostream& out) const;
  /// Reads a spread into a temporary and, when it is complete, takes it.
  /// @throws std::runtime_error for more than MAX_CHUNKS fingerprints or a spread without chunk,
  ///         truncated input; the tiles' load errors.
  std::streamoff load(std::istream& in);

private:
  const HeContext* he;
  // Never null; shared by copies and replaced whole, as the fingerprints.
  std::shared_ptr<const CTile> flags;
  std::vector<std::shared_ptr<const CTile>> fingerprints;
};

} // namespace orvane
