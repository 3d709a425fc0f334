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

/// ColumnSpread tells, after decryption, a constant column from one whose values differ, exactly
/// and without showing the values: the data owner, who sees them, encrypts per chunk a flag (0
/// when every value of the chunk is equal, 1 otherwise) and a fingerprint of the chunk's minimum
/// (a 64-bit hash of its bits, in four 16-bit digits, digit s % 4 in slot s). Merging adds the
/// flags and keeps every chunk's fingerprint, so that the key holder sees that a column is
/// constant when no chunk varies and all chunks' fingerprints agree. The flags and digits are
/// whole numbers, read back exactly after rounding, on any ring whose noise is below a quarter
/// (every slot of a digit averaged). A variance computed under encryption cannot tell this: a
/// column whose spread is small but real has a variance as small as the noise, and chunks
/// constant at values closer than the noise cannot be told apart by their encrypted values.
///
/// Copies share the ciphertexts, which no operation changes in place: copying a spread into an
/// output takes no ciphertext memory.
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
  /// @throws std::invalid_argument "ColumnSpread::add() failed: a column may merge at most
  ///         <MAX_CHUNKS> chunks".
  void verifyCanAdd(const ColumnSpread& other) const;
  /// Returns whether the spread holds no chunk.
  bool isEmpty() const { return fingerprints.empty(); }
  int getNumChunks() const { return static_cast<int>(fingerprints.size()); }

  /// Decrypts the spread and returns whether the column is constant: no chunk's values differ,
  /// and every chunk's fingerprint is the same.
  /// @throws std::logic_error for an empty spread; the decryption errors.
  bool decryptIsConstant(const Encoder& encoder) const;
  /// Returns the fingerprint of a value: a 64-bit mix of its bits (0 and -0 alike).
  static uint64_t getFingerprint(double value);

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

  // decryptFingerprint returns the 64-bit fingerprint a tile holds.
  static uint64_t decryptFingerprint(const Encoder& encoder, const CTile& tile);
};

} // namespace orvane
