#pragma once

#include "math/tile/TTShape.h"

#include <cstddef>
#include <map>
#include <vector>

namespace orvane {

/// TensorPacking says where the share of one item held by one batch lies: the tile-tensor shape
/// of the share and, for every element of the share, the flat index of the element of the item's
/// whole original tensor that it holds. Flat indexes count dimension 0 fastest (column-major).
struct TensorPacking
{
  /// The tile-tensor shape of the share; its original sizes are the sizes of the share.
  TTShape shape;
  /// The sizes of the item's whole original tensor, one per dimension.
  std::vector<int> origShape;
  /// Empty, or one entry per original slot of shape: entry p is the flat index, in the original
  /// tensor, of the element at flat position p of the share.
  std::vector<int> packedToOrigTensorMapping;

  /// Checks the mapping: empty or one entry per original slot of the shape, each entry inside the
  /// original tensor; and that the shape has no dimension whose unused slots are unknown.
  /// @throws assert_error "packedToOrigTensorMapping.size() == shape.getNumOriginalSlots()",
  ///         "0 <= entry && entry < numOrigSlots", "!shape.containsUnknownUnusedSlots()".
  void validate() const;

  /// Returns, for every packed position of the share, its coordinates in the original tensor
  /// taken at order origOrder: sizes of 1 are appended, or trailing sizes of 1 removed, so that
  /// the values are coordinates of a tensor of that order.
  /// @param origOrder The order of the tensor that holds the original data.
  /// @throws assert_error "origActualShape.back() == 1" when a removed size is not 1;
  ///         "!shape.isIncomplete()" for an incomplete shape.
  /// @throws std::invalid_argument for a negative order.
  /// @throws std::out_of_range for a mapping shorter than the share (an empty one included), or an
  ///         entry outside [0, product of origShape).
  std::map<std::vector<int>, std::vector<int>> getPackedToOrigCordsMapping(int origOrder) const;
};

/// DataPacking records, for the batches of an EncryptedData, where every element of every item's
/// original plain tensor lies: one TensorPacking per batch and item, and per item the number of
/// elements of its original tensor (-1 until set).
class DataPacking
{
public:
  /// numBatches batches of numItems default packings; every slot count -1.
  DataPacking(std::size_t numItems, std::size_t numBatches);

  /// Returns the number of items of batch 0.
  /// @throws std::out_of_range when there is no batch.
  std::size_t getNumItems() const { return packings.at(0).size(); }
  std::size_t getNumBatches() const { return packings.size(); }

  /// Returns the packing of an item in a batch (item first, then batch).
  /// @throws std::out_of_range for either index out of range.
  TensorPacking& at(std::size_t item, std::size_t batch) { return packings.at(batch).at(item); }
  const TensorPacking& at(std::size_t item, std::size_t batch) const { return packings.at(batch).at(item); }

  /// Returns the number of elements of an item's original tensor.
  /// @throws std::out_of_range beyond the items.
  int getNumSlotsInOrigTensor(std::size_t item) const { return numSlotsInOrigTensors.at(item); }
  const std::vector<int>& getNumSlotsInOrigTensors() const { return numSlotsInOrigTensors; }
  /// Sets the number of elements of an item's original tensor (value first, then item).
  /// @throws std::out_of_range beyond the items.
  void setNumSlotsInOrigTensor(int numSlots, std::size_t item) { numSlotsInOrigTensors.at(item) = numSlots; }

  /// Checks that every batch has the same items, each slot count is positive and equals the size
  /// of the item's original shape in every batch, and every packing validates.
  /// @throws std::out_of_range when there is no batch; assert_error with the violated condition.
  void validate() const;

private:
  std::vector<std::vector<TensorPacking>> packings;
  std::vector<int> numSlotsInOrigTensors;
};

} // namespace orvane
