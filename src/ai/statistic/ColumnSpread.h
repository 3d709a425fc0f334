#pragma once

#include "hebase/CTile.h"

#include <cstddef>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace orvane {

class Encoder;
class HeContext;

/// ColumnSpread tells, after decryption, a constant column from one whose values differ, exactly
/// and without showing either in the clear: the data owner, who sees the values, encrypts per
/// chunk a flag (0 when every value of the chunk is equal, 1 otherwise) and the chunk's minimum.
/// Merging adds the flags and keeps every chunk's minimum, so that the key holder sees that a
/// column is constant when no chunk varies and all chunks hold one value. A variance computed
/// under encryption cannot tell this: a column whose spread is small but real has a variance as
/// small as the noise.
///
/// Copies share the ciphertexts, which no operation changes in place: copying a spread into an
/// output takes no ciphertext memory.
///
/// Saved without header: the flags (a saved CTile), then the number of minimums (uint64, at most
/// MAX_CHUNKS) and each minimum (a saved CTile).
class ColumnSpread
{
public:
  /// The most chunks a saved spread holds.
  static constexpr int64_t MAX_CHUNKS = 100000;

  /// An empty spread (no chunk), to be loaded or merged into.
  explicit ColumnSpread(const HeContext& he);
  /// The spread of one chunk whose values range from min to max, encrypted at the top chain index.
  ColumnSpread(const HeContext& he, double min, double max);

  /// Adds the other chunks' flags and minimums to these (an empty spread becomes a copy). Nothing
  /// changes when it throws.
  /// @throws std::invalid_argument as verifyCanAdd; "operand belongs to another context".
  void add(const ColumnSpread& other);
  /// Refuses a merge with other that would hold more than MAX_CHUNKS chunks.
  /// @throws std::invalid_argument "ColumnSpread::add() failed: a column may merge at most
  ///         <MAX_CHUNKS> chunks".
  void verifyCanAdd(const ColumnSpread& other) const;
  /// Returns whether the spread holds no chunk.
  bool isEmpty() const { return minimums.empty(); }
  int getNumChunks() const { return static_cast<int>(minimums.size()); }

  /// Decrypts the spread and returns whether the column is constant: no chunk's values differ,
  /// and every chunk's minimum is the same, up to the encryption's noise (getValueResolution;
  /// exactly on the mockup, whose values carry no noise).
  /// @throws std::logic_error for an empty spread; the decryption errors.
  bool decryptIsConstant(const Encoder& encoder) const;
  /// Returns how far two decrypted encryptions of one value of magnitude up to value may lie
  /// apart on the context: 0 on the mockup, otherwise 2^(12 - f) (1 + |value| 2^-f) with f the
  /// context's fractional bits.
  static double getValueResolution(const HeContext& he, double value);

  /// ColumnSpread::List is the spreads of an output's columns, in column order, with the bound
  /// under which the output notes that a computed variance is within the context's noise.
  struct List
  {
    std::vector<ColumnSpread> spreads;
    double varianceNoiseBound = 0;
  };
  /// Writes the number of spreads (uint64), each spread, then the noise bound (double).
  static void saveList(std::ostream& out, const List& list);
  /// Reads what saveList writes, for an output of numColumns columns.
  /// @throws std::runtime_error "<who> - <n> spreads for <m> columns"; "<who> - the noise bound is
  ///         not a finite non-negative number"; truncated input; the spreads' load errors.
  static List loadList(const HeContext& he, std::istream& in, std::size_t numColumns, const std::string& who);

  std::streamoff save(std::ostream& out) const;
  /// Reads a spread into a temporary and, when it is complete, takes it.
  /// @throws std::runtime_error for more than MAX_CHUNKS minimums or a spread without chunk,
  ///         truncated input; the tiles' load errors.
  std::streamoff load(std::istream& in);

private:
  const HeContext* he;
  // Never null; shared by copies and replaced whole, as the minimums.
  std::shared_ptr<const CTile> flags;
  std::vector<std::shared_ptr<const CTile>> minimums;
};

} // namespace orvane
