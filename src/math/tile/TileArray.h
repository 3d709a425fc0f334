#pragma once

#include "math/tile/TTShape.h"
#include "math/tile/TileLoop.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

/// TileArray holds the tiles of a tile tensor by value in one contiguous array in flat order:
/// the tile at external indexes (i0, i1, ..., ik) lies at i0 + e0 * (i1 + e1 * (i2 + ...)), e_j
/// being the extent of dimension j (dimension 0 fastest). T is CTile or PTile.
template <class T>
class TileArray
{
public:
  TileArray() = default;

  /// Returns the number of tiles.
  int size() const { return static_cast<int>(tiles.size()); }
  bool empty() const { return tiles.empty(); }
  /// Returns the extent of each dimension (empty when the array holds no tiles).
  const std::vector<int>& getExtents() const { return extents; }
  /// Returns the stride of each dimension: 1, e0, e0 * e1, ...
  std::vector<uint64_t> getStrides() const
  {
    std::vector<uint64_t> res(extents.size());
    uint64_t stride = 1;
    for (size_t i = 0; i < extents.size(); ++i) {
      res[i] = stride;
      stride *= static_cast<uint64_t>(extents[i]);
    }
    return res;
  }

  T& operator[](int i) { return tiles[i]; }
  const T& operator[](int i) const { return tiles[i]; }
  std::vector<T>& getTiles() { return tiles; }
  const std::vector<T>& getTiles() const { return tiles; }

  /// Replaces the tiles by copies of proto, one per position of the extents.
  /// @throws std::invalid_argument for a negative extent or more than TTShape::MAX_NUM_TILES tiles.
  void reset(const std::vector<int>& newExtents, const T& proto)
  {
    int64_t n = 1;
    for (int e : newExtents) {
      n *= e;
      if (e < 0 || n > TTShape::MAX_NUM_TILES)
        throw std::invalid_argument("The extents hold a negative size or more than " +
                                    std::to_string(TTShape::MAX_NUM_TILES) + " tiles");
    }
    std::vector<T> fresh(static_cast<size_t>(n), proto);
    tiles.swap(fresh);
    extents = newExtents;
  }

  /// Takes tiles given in flat order for the extents (their count must match).
  void assign(const std::vector<int>& newExtents, std::vector<T>&& newTiles)
  {
    tiles = std::move(newTiles);
    extents = newExtents;
  }

  /// Gives the same tiles, in the same flat order, new extents holding as many positions.
  /// @throws std::logic_error when the extents hold another number of positions.
  void reshape(const std::vector<int>& newExtents)
  {
    int64_t n = 1;
    for (int e : newExtents)
      n *= e;
    if (n != static_cast<int64_t>(tiles.size()))
      throw std::logic_error("The new extents hold another number of tiles");
    extents = newExtents;
  }

  /// Makes this array a deep copy of src: the tiles are copied in a parallel loop.
  void copyFrom(const TileArray& src, const T& proto)
  {
    if (this == &src)
      return;
    std::vector<T> fresh(src.tiles.size(), proto);
    detail::runTileLoop(static_cast<int>(fresh.size()), true, [&](int i) { fresh[i] = src.tiles[i]; });
    tiles.swap(fresh);
    extents = src.extents;
  }

  /// Drops every tile and the extents.
  void clear()
  {
    std::vector<T>().swap(tiles);
    extents.clear();
  }

  void swap(TileArray& other) noexcept
  {
    tiles.swap(other.tiles);
    extents.swap(other.extents);
  }

private:
  std::vector<T> tiles;
  std::vector<int> extents;
};

} // namespace orvane
