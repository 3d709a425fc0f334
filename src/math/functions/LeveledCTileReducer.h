#pragma once

#include "math/functions/CTileReducer.h"

#include <vector>

namespace orvane {

/// LeveledCTileReducer combines the pushed tiles as a binary counter: slot 0 is the output
/// tile, later slots are partial results, and a slot of level L holds the combination of
/// 2^L pushed tiles. Two trailing slots of equal level merge at once, so a product of n
/// tiles has depth ceil(log2 n) instead of the n - 1 of a left fold.
class LeveledCTileReducer : public CTileReducer
{
public:
  using CTileReducer::CTileReducer;
  ~LeveledCTileReducer() override;

  /// Adds the tile to the level structure and merges trailing slots of equal level.
  /// @throws assert_error "levels.size() == 0" for a first push into a non-empty structure.
  void push(const CTile& tile) override;

  /// Merges every slot into the output tile.
  /// @throws std::logic_error when nothing was pushed.
  void flush() override;

  /// Returns slot i: the output tile for 0, a partial result otherwise.
  /// @throws std::out_of_range beyond the slots.
  CTile& getCTileAt(int i);

  /// Merges trailing slots: those of equal level, or all of them when force is set.
  void mergeLevels(bool force);

  /// Returns the level of every slot.
  const std::vector<int>& getLevels() const { return levels; }

private:
  /// Partial results of slots 1, 2, ...
  std::vector<CTile> tiles;
  /// Level of every slot, slot 0 first.
  std::vector<int> levels;
};

} // namespace orvane
