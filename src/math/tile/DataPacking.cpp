/*
 * Checks the records of where packed elements lie and turns flat mappings into coordinate pairs.
 * DataPacking::validate goes through every item and batch, lets each TensorPacking check itself,
 * and then compares its original size with the count stored for the item. The coordinate mapping
 * does not depend on a previous validate call: it checks each entry as it reads it. Both sides
 * count original elements with the same helper.
 */
#include "math/tile/DataPacking.h"

#include "hebase/utils/AssertError.h"
#include "math/tensor/TensorIterator.h"

#include <stdexcept>
#include <string>

namespace orvane {

namespace {

// dataPackingNumSlots returns the number of elements of a tensor of the given sizes (1 for none).
long long dataPackingNumSlots(const std::vector<int>& sizes)
{
  // The product is kept in long long because sizes that each fit an int can multiply past its
  // range. Sizes {3, 4, 2} give 24.
  long long res = 1;
  for (int s : sizes)
    res *= s;
  return res;
}

} // namespace

// ---- TensorPacking ----

void TensorPacking::validate() const
{
  // An empty mapping passes here, although getPackedToOrigCordsMapping throws on one. The
  // unknown-slots check below applies in both cases.
  if (!packedToOrigTensorMapping.empty()) {
// The shape's slot count is positive: comparing it as unsigned is exact.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    always_assert(packedToOrigTensorMapping.size() == shape.getNumOriginalSlots());
#pragma GCC diagnostic pop
    const long long numOrigSlots = dataPackingNumSlots(origShape);
    for (int entry : packedToOrigTensorMapping)
      always_assert(0 <= entry && entry < numOrigSlots);
  }
  always_assert(!shape.containsUnknownUnusedSlots());
}

std::map<std::vector<int>, std::vector<int>> TensorPacking::getPackedToOrigCordsMapping(int origOrder) const
{
  if (origOrder < 0)
    throw std::invalid_argument("Negative order " + std::to_string(origOrder));
  always_assert(!shape.isIncomplete()); // the sizes of the share must be known
  // The original shape at the requested order: trailing sizes of 1 do not change flat indexes.
  std::vector<int> origActualShape = origShape;
  // For order 4, {3, 4} becomes {3, 4, 1, 1}; for order 2, {3, 4, 1} becomes {3, 4}. Reducing {3,
  // 4} to order 1 fails the assertion, since dropping a 4 would lose coordinates.
  while (static_cast<int>(origActualShape.size()) < origOrder)
    origActualShape.push_back(1);
  while (static_cast<int>(origActualShape.size()) > origOrder) {
    always_assert(origActualShape.back() == 1);
    origActualShape.pop_back();
  }
  const long long numOrigSlots = dataPackingNumSlots(origShape);

  TensorIterator origIt(origActualShape, true);
  TensorIterator packedIt(shape.getOriginalSizes(false), true);
  std::map<std::vector<int>, std::vector<int>> res;
  do {
    // The checked access throws if the mapping is shorter than the share, and the range test keeps
    // setPos inside the original tensor. With original sizes {3, 4}, entry 7 becomes (1, 2), as 1
    // + 3 * 2 = 7.
    const int entry = packedToOrigTensorMapping.at(packedIt.getPos());
    if (entry < 0 || entry >= numOrigSlots)
      throw std::out_of_range("Mapping entry " + std::to_string(entry) + " at packed position " +
                              std::to_string(packedIt.getPos()) + " lies outside the original tensor of " +
                              std::to_string(numOrigSlots) + " elements");
    origIt.setPos(entry);
    res.emplace(packedIt.getIndices(), origIt.getIndices());
  } while (packedIt.next());
  return res;
}

// ---- DataPacking ----

DataPacking::DataPacking(std::size_t numItems, std::size_t numBatches)
    : packings(numBatches, std::vector<TensorPacking>(numItems)), numSlotsInOrigTensors(numItems, -1)
{}

void DataPacking::validate() const
{
  // The item count comes from batch 0, and the loop below holds the other batches to it before any
  // packing is read.
  const std::size_t numItems = getNumItems();
  always_assert(numSlotsInOrigTensors.size() == numItems);
  for (std::size_t batch = 0; batch < packings.size(); ++batch)
    always_assert(packings.at(batch).size() == numItems);
  for (std::size_t item = 0; item < numItems; ++item) {
    // A count still at its initial -1 fails here, so every item must have been given its size
    // first.
    always_assert(numSlotsInOrigTensors.at(item) > 0);
    for (std::size_t batch = 0; batch < packings.size(); ++batch) {
      const TensorPacking& packing = packings.at(batch).at(item);
      packing.validate();
      const long long numSlotsInOrigTensor = dataPackingNumSlots(packing.origShape);
      always_assert(numSlotsInOrigTensor == numSlotsInOrigTensors.at(item));
    }
  }
}

} // namespace orvane
