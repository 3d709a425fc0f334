#pragma once

#include "math/functions/ComparisonType.h"

#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace orvane {

class HeContext;
class CTile;

/// SQLUtils compares encrypted integers held bit by bit: an integer is a vector of tiles,
/// one per bit, each slot holding 0 or 1, index 0 the least significant bit. It computes
/// slot-wise indicators (1 where the condition holds, 0 elsewhere) with additions,
/// negations, constants and products arranged so that the depth grows with log2 of the bit
/// count. The second operand comes with plain bits (b_i = y_i) for isEqual and
/// isEqualNoOptimization, or with complemented bits (b_i = 1 - y_i) for the inverse forms
/// and bitwiseCompareOptimized; with the other encoding the results are no indicators.
///
/// Bit vectors must be non-empty and of equal length, and a range first..last must lie
/// inside them (first <= last); otherwise the operations throw std::invalid_argument before
/// computing anything. Operations are reentrant.
class SQLUtils
{
public:
  /// Memo of suffix products: (first, last) to the product over that range.
  using SuffixMemo = std::map<std::pair<int, int>, std::shared_ptr<CTile>>;

  /// Binds the context, which must outlive this object.
  explicit SQLUtils(const HeContext& he);
  virtual ~SQLUtils();
  SQLUtils(const SQLUtils&) = delete;
  SQLUtils& operator=(const SQLUtils&) = delete;

  /// Returns 1 - (a - b)^2: 1 where the bits agree (plain bits).
  CTile isEqBitsPairs(const CTile& a, const CTile& b) const;
  /// Returns the product over i = first..last of 1 - (a_i - b_i)^2, as a balanced tree.
  CTile isEqBits(const std::vector<CTile>& a, const std::vector<CTile>& b, int first, int last) const;
  /// Returns isEqBits over all bits.
  CTile isEqualNoOptimization(const std::vector<CTile>& a, const std::vector<CTile>& b) const;
  /// Returns the equality indicator: isEqualInverse when inverse (complemented b), otherwise
  /// isEqBits over all bits (plain b).
  CTile isEqual(const std::vector<CTile>& a, const std::vector<CTile>& b, bool inverse) const;
  /// Returns a - b: +-1 where the bits agree (complemented bits), 0 elsewhere.
  std::shared_ptr<CTile> isEqBitsPairsInverse(const CTile& a, const CTile& b) const;
  /// Returns the product over i = first..last of a_i - b_i, as a balanced tree.
  std::shared_ptr<CTile> isEqBitsInverse(const std::vector<CTile>& a, const std::vector<CTile>& b, int first,
                                         int last) const;
  /// Returns (prod over all bits of a_i - b_i)^2: the equality indicator for complemented b,
  /// with one squaring instead of one per bit.
  CTile isEqualInverse(const std::vector<CTile>& a, const std::vector<CTile>& b) const;
  /// Returns S_0 .. S_{n-1}, S_i the product over j = i..n-1 of a_j - b_j, sharing the
  /// products of sub-ranges: each distinct range costs one product.
  std::vector<CTile> createSuffixEquals(const std::vector<CTile>& a, const std::vector<CTile>& b) const;
  /// Returns the product over j = first..last of a_j - b_j: the range with the upper
  /// power-of-two part (last - s + 1)..last times the rest, each range computed once and kept
  /// in memo.
  CTile createSuffixEqualsRec(const std::vector<CTile>& a, const std::vector<CTile>& b, int first, int last,
                              SuffixMemo& memo) const;
  /// Returns the order indicator of type for complemented b: 1 where x > y (IS_GREATER),
  /// x < y (IS_SMALLER), x >= y (IS_GREATER_EQUAL) or x <= y (IS_SMALLER_EQUAL), 0
  /// elsewhere. With isSigned the most significant bit is a two's-complement sign bit.
  /// @throws std::invalid_argument for IS_EQUAL (equality is isEqual) or another value.
  CTile bitwiseCompareOptimized(const std::vector<CTile>& a, const std::vector<CTile>& b, ComparisonType type,
                                bool isSigned) const;
  /// Returns (2 - x) prod over i = 1..iterations of (1 + (1 - x)^(2^i)), which tends to 1 / x
  /// for 0 < x < 2 and diverges outside.
  CTile inverse(const CTile& x, int iterations) const;

private:
  const HeContext& he;
};

} // namespace orvane
