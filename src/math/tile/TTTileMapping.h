#pragma once

#include "math/tile/TTShape.h"

#include <complex>
#include <cstdint>
#include <vector>

namespace orvane {

class DoubleTensor;
class ComplexTensor;

/// TTTileMapping is the slot table of a complete shape: for every slot of every tile, the flat
/// storage-order index of the tensor element it holds, or -1 for an unused slot. It equals the
/// TTIterator walk slot for slot, so filling a tile becomes one gather by precomputed index.
/// Immutable after construction apart from its usage count; held by shared pointer
/// (TTTileMappingRepository).
class TTTileMapping
{
public:
  /// Builds the table of a complete shape.
  /// @throws assert_error "!shape.isIncomplete()" for an incomplete shape.
  explicit TTTileMapping(const TTShape& shape);

  /// Replaces vals by the values of tile tileIndex: the element's value in used slots, 0 elsewhere.
  /// @param t Tensor with the original sizes of the shape.
  /// @throws std::out_of_range for a tile index outside the table, or a tensor that lacks an
  ///         element the table names; assert_error "i == 0" for an order-0 tensor.
  void fillTile(std::vector<double>& vals, const DoubleTensor& t, int tileIndex) const;
  void fillTile(std::vector<std::complex<double>>& vals, const ComplexTensor& t, int tileIndex) const;

  /// Returns the bytes of the table's entries: tiles x slots per tile x 4.
  int64_t getMemoryUsage() const;

  const TTShape& getShape() const { return shape; }
  /// Returns the table of one tile (one entry per slot).
  /// @throws std::out_of_range for a tile index outside the table.
  const std::vector<int>& getTileMapping(int tileIndex) const { return mapping.at(tileIndex); }
  /// Returns how many tile tensors this mapping has served.
  int getNumTileTensors() const { return numTileTensors; }

private:
  friend class TTTileMappingRepository;

  int numTileTensors = 1; // guarded by the repository's mutex once shared
  TTShape shape;
  std::vector<std::vector<int>> mapping;
  int maxIndex = -1; // largest element index in the table

  template <typename T, typename Tensor>
  void fillTileImpl(std::vector<T>& vals, const Tensor& t, int tileIndex) const;
};

} // namespace orvane
