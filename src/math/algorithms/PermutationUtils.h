#pragma once

#include "math/algorithms/FlatIndexDetails.h"

#include <map>
#include <vector>

namespace orvane {

/// PositionMap maps destination coordinate vectors to source coordinate vectors (both counting
/// duplicates: a duplicated dimension counts as a dimension whose size is its number of copies).
using PositionMap = std::map<std::vector<int>, std::vector<int>>;
/// CordsToPositionMap maps destination coordinate vectors (counting duplicates) to source slots.
using CordsToPositionMap = std::map<std::vector<int>, FlatIndexDetails>;

/// PermutationUtils holds the helpers that build the inputs of a slot permutation: identity
/// maps, reversal and composition of slot permutations, and flattening of coordinates.
class PermutationUtils
{
public:
  /// Returns the map sending every coordinate vector of dimSizes to itself.
  static PositionMap getIdentityPermutation(const std::vector<int>& dimSizes);

  /// Returns perm with the two slots of every pair exchanged, in the same order.
  static SlotPermutation getReversedPermutation(const SlotPermutation& perm);

  /// Returns the permutation that applies first and then second: for every pair of second, in
  /// order, whose source is a destination of first, the pair (its destination, the source that
  /// first moves there). Pairs of second whose source first does not fill are dropped; a later
  /// pair of first with the same destination overrides an earlier one. An empty first gives second.
  /// @throws std::invalid_argument for a negative tile index or index in tile.
  static SlotPermutation composePermutations(const SlotPermutation& first, const SlotPermutation& second);

  /// Returns the flat index of cords over dimSizes: dimension 0 fastest when firstDimFastest,
  /// the last dimension fastest otherwise; 0 for empty sizes. Only the first dimSizes.size()
  /// coordinates are read.
  /// @throws assert_error "cords.at(dim) >= 0", "cords.at(dim) < dimSizes.at(dim)" for a coordinate
  ///         outside its dimension; std::out_of_range for fewer coordinates than dimensions.
  static int cordsToFlat(const std::vector<int>& dimSizes, const std::vector<int>& cords, bool firstDimFastest);
};

} // namespace orvane
