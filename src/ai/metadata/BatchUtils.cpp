/*
 * Chooses batch sizes for a model's inputs and converts between whole tensors and lists of
 * batches. A fixed batch size wins over the fit batch size and the system one, and the two size
 * functions differ in what they do when a fit has no size of its own. Splitting cuts all inputs
 * alike, so that batch b holds slice b of each input in input order, and joining reverses that
 * arrangement. The functions share no state.
 */
#include "ai/metadata/BatchUtils.h"

#include "hebase/utils/AssertError.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"

#include <stdexcept>
#include <string>

namespace orvane {

// Returns nullopt when no size applies: in fit mode without a fit batch size, or outside it when
// there is no batch dimension. With no fixed size and a system size of 1024, a fit batch size of
// 32 gives 32, and a missing one gives nullopt, not 1024.
std::optional<int> BatchUtils::computeBatchSizeForInputDivision(bool hasBatchDim, bool fitMode,
                                                                std::optional<int> fitBatchSize, int systemBatchSize,
                                                                std::optional<int> fixedBatchSize)
{
  if (fixedBatchSize.has_value())
    return fixedBatchSize;
  if (fitMode) {
    if (fitBatchSize.has_value())
      always_assert(hasBatchDim);
    return fitBatchSize;
  }
  if (hasBatchDim)
    return systemBatchSize;
  return std::nullopt;
}

// Unlike the division above, this must end in a number, so a fit without a batch size falls back
// to the system one.
int BatchUtils::computeBatchSizeForRandomGeneration(bool fitMode, std::optional<int> fitBatchSize, int systemBatchSize,
                                                    std::optional<int> fixedBatchSize)
{
  if (fixedBatchSize.has_value())
    return *fixedBatchSize;
  if (fitMode && fitBatchSize.has_value())
    return *fitBatchSize;
  return systemBatchSize;
}

// Compares original sizes along dim and returns the common one, or -1 for an empty list.
int BatchUtils::getBatchSizeAndVerifyAllSame(const std::vector<std::shared_ptr<const CTileTensor>>& items, int dim)
{
  int first = -1;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i] == nullptr)
      throw std::invalid_argument("Item " + std::to_string(i) + " is null");
    const TTShape& shape = items[i]->getShape();
    shape.validateDimExists(dim);
    const int size = shape.getDim(dim).getOriginalSize();
    if (i == 0)
      first = size;
    else if (size != first)
      throw std::runtime_error("Received multiple input items with different number of elements along the batch "
                               "dimension (item 0 has " +
                               std::to_string(first) + " elements while item " + std::to_string(i) + " has " +
                               std::to_string(size));
  }
  return first;
}

// Equal sample counts are required before slicing, since the first input's slices set the number
// of batches for all. Two inputs cut into 3 slices each give 3 batches of 2 items.
std::vector<BatchUtils::Items> BatchUtils::extractBatches(const Items& data, int dim, int batchSize)
{
  always_assert(!data.empty());
  for (std::size_t i = 0; i < data.size(); ++i)
    if (data[i] == nullptr)
      throw std::invalid_argument("Input #" + std::to_string(i) + " is null");
  const int numSamples = data[0]->getDimSize(dim);
  for (std::size_t i = 1; i < data.size(); ++i)
    if (data[i]->getDimSize(dim) != numSamples)
      throw std::runtime_error("HE model bad inputs: all inputs must have the same number of elements along the "
                               "batch dimension. Received input #0 with " +
                               std::to_string(numSamples) + " elements and input #" + std::to_string(i) + " with " +
                               std::to_string(data[i]->getDimSize(dim)) + " elements");
  std::vector<Items> batches;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const std::vector<std::shared_ptr<DoubleTensor>> slices = data[i]->getSlices(dim, batchSize);
    if (i == 0)
      batches.resize(slices.size());
    for (std::size_t b = 0; b < batches.size(); ++b)
      batches[b].push_back(slices.at(b));
  }
  return batches;
}

// Turns 3 batches of 2 items into 2 tensors, each joined from 3 slices in batch order. The equal
// item counts asserted first keep batch[i] in range.
BatchUtils::Items BatchUtils::joinBatches(const std::vector<Items>& batches, int dim)
{
  always_assert(!batches.empty());
  const std::size_t numItemsPerBatch = batches[0].size();
  for (std::size_t batch = 0; batch < batches.size(); ++batch)
    always_assert(batches.at(batch).size() == numItemsPerBatch);
  Items res;
  res.reserve(numItemsPerBatch);
  for (std::size_t i = 0; i < numItemsPerBatch; ++i) {
    Items slices;
    slices.reserve(batches.size());
    for (const Items& batch : batches)
      slices.push_back(batch[i]);
    res.push_back(DoubleTensor::joinSlices(slices, dim));
  }
  return res;
}

} // namespace orvane
