#pragma once

#include "hebase/utils/Printable.h"
#include "math/tile/TTShape.h"

#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

class TTConvConfig;

/// TTInterleavedTileMask knows, for an output layout, the logical (row, column) position of every
/// slot of every tile, and from it produces the 0/1 mask of the slots of one output tile that
/// receive a valid input element for a given filter offset: inside the image, on the output grid
/// and on the internal-stride grid. Slot i of tile t lies at tile offset t + first-tile position i
/// (interleaved and basic layouts alike).
///
/// Built once per convolution: init on the output layout, then read-only; genMask may run from
/// any number of threads, each with its own mask vector.
class TTInterleavedTileMask : public Printable
{
public:
  /// A mask object of a finalized configuration, which must outlive it.
  explicit TTInterleavedTileMask(const TTConvConfig& config);
  ~TTInterleavedTileMask() override;

  /// Records the output layout shape (complete) and the positions of its slots.
  void init(const TTShape& shape);
  /// Fills mask with one 0/1 entry per slot of output tile outputTile for the filter offsets
  /// (rowOffset, colOffset); returns true when some entry is 0.
  /// @throws std::out_of_range for a tile outside the layout.
  bool genMask(std::vector<int>& mask, int rowOffset, int colOffset, int outputTile) const;
  /// Prints nothing at VERBOSITY_NONE; otherwise the title line, "First tile: " and one
  /// "\t<row>,<col>" line per slot, then "Offsets: " and one such line per tile.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

private:
  const TTConvConfig& config;
  TTShape shape;
  std::vector<std::pair<int, int>> firstTilePositions;
  std::vector<std::pair<int, int>> tileOffsets;
};

} // namespace orvane
