/*
 * Reduces pushed tiles in pairs, much like carries in a binary counter. If the operation costs one
 * chain index, four tiles pushed at 10 become two at 9 and then one at 8. Leftovers wait in the
 * map until flush.
 */
#include "math/functions/CIBasedReducer.h"

#include "hebase/utils/AssertError.h"

#include <iterator>
#include <stdexcept>
#include <utility>

namespace orvane {

CIBasedReducer::~CIBasedReducer() = default;

void CIBasedReducer::push(const CTile& tile)
{
  ++count;
  const int ci = tile.getChainIndex();
  cIToCTile.emplace(ci, tile);
  mergeLevels(ci);
}

int CIBasedReducer::mergeLevels(int ci)
{
  do {
    ci = reduceLevel(ci);
  } while (ci != -1);
  return -1;
}

int CIBasedReducer::reduceLevel(int ci)
{
  // Keys descend, so lower_bound finds the first key not above ci; a different key there means
  // that ci is absent.
  auto it = cIToCTile.lower_bound(ci);
  if (it != cIToCTile.end() && it->first != ci)
    it = cIToCTile.end();
  always_assert(it != cIToCTile.end());
  const auto next = std::next(it);
  if (next == cIToCTile.end() || next->first != ci)
    return -1;
  // The newer tile is combined with the older one.
  runReduce(next->second, it->second);
  CTile merged = std::move(next->second);
  // The operation may have changed the chain index, so the tile is inserted again under its new
  // key.
  const int mergedCi = merged.getChainIndex();
  cIToCTile.erase(it, std::next(next));
  cIToCTile.emplace(mergedCi, std::move(merged));
  return mergedCi;
}

void CIBasedReducer::flush()
{
  if (cIToCTile.empty())
    throw std::logic_error("Nothing was pushed");
  while (cIToCTile.size() > 1) {
    const auto first = cIToCTile.begin();
    const auto second = std::next(first);
    runReduce(first->second, second->second);
    CTile merged = std::move(first->second);
    const int mergedCi = merged.getChainIndex();
    cIToCTile.erase(first, std::next(second));
    cIToCTile.emplace(mergedCi, std::move(merged));
  }
  output = cIToCTile.begin()->second;
}

} // namespace orvane
