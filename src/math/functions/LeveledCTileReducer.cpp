/*
 * Combines pushed tiles in pairs and keeps the open partial results in output and tiles, with one
 * entry in levels for each. Several slots can stay open between pushes, so callers need flush
 * before they read output as the full result.
 */
#include "math/functions/LeveledCTileReducer.h"

#include "hebase/CTile.h"
#include "hebase/utils/AssertError.h"

#include <stdexcept>
#include <string>

namespace orvane {

LeveledCTileReducer::~LeveledCTileReducer() = default;

// Levels after successive pushes run {0}, {1}, {1,0}, {2}, {2,0}, {2,1}, {2,1,0}; a flush after
// the seventh folds from the back and leaves {3}.
void LeveledCTileReducer::push(const CTile& tile)
{
  if (count == 0) {
    always_assert(levels.size() == 0);
    output = tile;
    levels.push_back(0);
  } else if (levels.back() != 0) {
    tiles.push_back(tile);
    levels.push_back(0);
  } else {
    runReduce(getCTileAt(static_cast<int>(levels.size()) - 1), tile);
    ++levels.back();
    mergeLevels(false);
  }
  ++count;
}

void LeveledCTileReducer::flush()
{
  if (count == 0)
    throw std::logic_error("Nothing was pushed");
  mergeLevels(true);
}

CTile& LeveledCTileReducer::getCTileAt(int i)
{
  if (i == 0)
    return output;
  if (i < 0 || i > static_cast<int>(tiles.size()))
    throw std::out_of_range("No slot " + std::to_string(i));
  return tiles[i - 1];
}

void LeveledCTileReducer::mergeLevels(bool force)
{
  while (levels.size() >= 2) {
    const int last = static_cast<int>(levels.size()) - 1;
    if (!force && levels[last] != levels[last - 1])
      break;
    runReduce(getCTileAt(last - 1), getCTileAt(last));
    tiles.pop_back();
    levels.pop_back();
    ++levels.back();
  }
}

} // namespace orvane
