/*
 * Works on slot permutations held as lists of (destination, source) pairs and on coordinate
 * vectors. Composition checks and measures both lists in one pass each, then looks sources up in a
 * dense table, so its time and memory grow with the largest slot indexes as well as the pair
 * count. The functions share no state and can be called in any order.
 */
#include "math/algorithms/PermutationUtils.h"

#include "hebase/utils/AssertError.h"
#include "math/tensor/TensorIterator.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <sstream>
#include <stdexcept>

namespace orvane {

namespace {

// permUtilsCheckSlot refuses a slot with a negative field, which has no place in a table.
void permUtilsCheckSlot(const FlatIndexDetails& slot, const char* which)
{
  if (slot.tileIndex >= 0 && slot.indexInTile >= 0)
    return;
  std::ostringstream msg;
  msg << static_cast<char>(std::toupper(static_cast<unsigned char>(which[0]))) << which + 1 << " slot (" << slot
      << ") has a negative index";
  throw std::invalid_argument(msg.str());
}

} // namespace

PositionMap PermutationUtils::getIdentityPermutation(const std::vector<int>& dimSizes)
{
  PositionMap res;
  TensorIterator it(dimSizes, true);
  // The body runs before the first next(), so the iterator's starting position gets its entry too.
  do {
    res.emplace_hint(res.end(), it.getIndices(), it.getIndices());
  } while (it.next());
  return res;
}

SlotPermutation PermutationUtils::getReversedPermutation(const SlotPermutation& perm)
{
  SlotPermutation res;
  res.reserve(perm.size());
  for (const auto& [dest, src] : perm)
    res.emplace_back(src, dest);
  return res;
}

SlotPermutation PermutationUtils::composePermutations(const SlotPermutation& first, const SlotPermutation& second)
{
  if (first.empty())
    return second;
  // A dense table over (tile, index in tile) of the source first moves to each slot.
  int rows = 0;
  // Destinations of first and sources of second both index the table, so both set its extents; the
  // other slots are only stored or copied.
  int cols = 0;
  for (const auto& [dest, src] : first) {
    permUtilsCheckSlot(dest, "a destination");
    permUtilsCheckSlot(src, "a source");
    rows = std::max(rows, dest.tileIndex + 1);
    cols = std::max(cols, dest.indexInTile + 1);
  }
  for (const auto& [dest, src] : second) {
    permUtilsCheckSlot(dest, "a destination");
    permUtilsCheckSlot(src, "a source");
    rows = std::max(rows, src.tileIndex + 1);
    cols = std::max(cols, src.indexInTile + 1);
  }
  // Negative slots were refused above, so this marker cannot equal a real source.
  const FlatIndexDetails none(-1, -1);
  std::vector<FlatIndexDetails> table(static_cast<size_t>(rows) * static_cast<size_t>(cols), none);
  // Row-major position: with cols = 4, slot (2, 1) lands in cell 2 * 4 + 1 = 9.
  const auto cell = [cols](const FlatIndexDetails& slot) {
    return static_cast<size_t>(slot.tileIndex) * static_cast<size_t>(cols) + static_cast<size_t>(slot.indexInTile);
  };
  for (const auto& [dest, src] : first)
    table[cell(dest)] = src;
  SlotPermutation res;
  res.reserve(second.size());
  for (const auto& [dest, src] : second) {
    const FlatIndexDetails& origin = table[cell(src)];
    if (origin != none)
      res.emplace_back(dest, origin);
  }
  return res;
}

int PermutationUtils::cordsToFlat(const std::vector<int>& dimSizes, const std::vector<int>& cords, bool firstDimFastest)
{
  // For sizes {2, 3} and cords {1, 0} the result is 1 with the first dimension fastest, and 1 * 3
  // = 3 with the last one fastest.
  const int n = static_cast<int>(dimSizes.size());
  int res = 0;
  int multiplier = 1;
  for (int k = 0; k < n; ++k) {
    const int dim = firstDimFastest ? k : n - 1 - k;
    always_assert(cords.at(dim) >= 0);
    always_assert(cords.at(dim) < dimSizes.at(dim));
    res += cords.at(dim) * multiplier;
    multiplier *= dimSizes.at(dim);
  }
  return res;
}

} // namespace orvane
