#pragma once

#include "hebase/CTile.h"
#include "math/functions/CTileReducer.h"

#include <functional>
#include <map>

namespace orvane {

/// CIBasedReducer combines tiles of equal chain index first: every push merges the new
/// tile with an older one of its chain index, and the result with one of its own chain
/// index, until each chain index holds at most one tile. Products of operands at one chain
/// index need no alignment and stay shallow. Flush combines what is left, highest chain
/// index first.
class CIBasedReducer : public CTileReducer
{
public:
  using CTileReducer::CTileReducer;
  ~CIBasedReducer() override;

  /// Inserts the tile under its chain index and merges equal chain indexes.
  void push(const CTile& tile) override;

  /// Combines every remaining tile and copies the result into the output tile.
  /// @throws std::logic_error when nothing was pushed.
  void flush() override;

  /// Repeats reduceLevel from chain index ci until it returns -1; returns -1.
  int mergeLevels(int ci);

  /// Merges the two oldest tiles of chain index ci; returns the chain index of the merged
  /// tile, or -1 when fewer than two tiles have that chain index.
  /// @throws assert_error "it != cIToCTile.end()" when no tile has chain index ci.
  int reduceLevel(int ci);

  /// Returns the number of tiles held.
  int getNumEntries() const { return static_cast<int>(cIToCTile.size()); }

  /// Returns the number of tiles held at chain index ci.
  int getNumEntriesAt(int ci) const { return static_cast<int>(cIToCTile.count(ci)); }

private:
  /// Tiles by descending chain index; equal keys in insertion order.
  std::multimap<int, CTile, std::greater<int>> cIToCTile;
};

} // namespace orvane
