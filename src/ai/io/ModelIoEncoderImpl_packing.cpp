// The data packing of a model's inputs: where every element of every plain input lands in the
// encrypted batches the model expects.

#include "ai/io/ModelIoEncoderImpl.h"

#include "ai/metadata/BatchUtils.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/MathUtils.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/DataPacking.h"

#include <numeric>
#include <stdexcept>
#include <string>

namespace orvane {

// Finds where input elements land by sending numbered tensors through the real path instead of
// computing positions. Each element holds its own flat index, so after preprocess and the batch
// cut the value in a slot names its original element. Scaling is skipped because it would change
// those indexes. The batch dimensions and batch size come from the first input's metadata and
// apply to all inputs.
DataPacking ModelIoEncoderImpl::getDataPacking(const std::vector<std::vector<int>>& shapes,
                                               std::optional<int> numElements) const
{
  const std::size_t numInputs = inputsHeTensorMetadata.size();
  always_assert(shapes.size() == numInputs);
  always_assert(numInputs > 0);

  const HeTensorMetadata& first = inputsHeTensorMetadata[0];
  const std::optional<int> batchDim = first.plainTensorMetadata.getBatchDim();
  const std::optional<int> packedBatchDim = first.getPackedBatchDim();

  // The samples per batch and the number of batches.
  int batchSize = 1;
  int numBatches = 1;
  if (batchDim.has_value()) {
    always_assert(numElements.has_value());
    always_assert(packedBatchDim.has_value());
    if (*numElements < 0)
      throw std::invalid_argument("ModelIoEncoder.get_data_packing: the number of elements must not be negative, " +
                                  std::to_string(*numElements) + " given");
    // Fit mode without a fit batch size puts all samples in one batch; the division below is then
    // never reached with a batch size of 0.
    if (fitMode && !fitBatchSize.has_value()) {
      batchSize = *numElements;
      numBatches = *numElements > 0 ? 1 : 0;
    } else {
      batchSize = fitMode ? *fitBatchSize : first.getSystemBatchSize();
      numBatches = MathUtils::integerDivisionCeil(*numElements, batchSize);
    }
  }

  DataPacking res(numInputs, numBatches);
  if (numBatches == 0) {
    // With no samples, no index tensor is built and each input reports 0 slots.
    for (std::size_t i = 0; i < numInputs; ++i)
      res.setNumSlotsInOrigTensor(0, i);
    return res;
  }

  // Index tensors: the element at flat position j holds j.
  Items indexes;
  indexes.reserve(numInputs);
  for (std::size_t i = 0; i < numInputs; ++i) {
    std::vector<int> shape = shapes[i];
    // The caller's size at the batch dimension is overwritten; at() throws when the shape is too
    // short to have that dimension.
    if (batchDim.has_value())
      shape.at(*batchDim) = *numElements;
    auto index = std::make_shared<DoubleTensor>(shape);
    std::vector<double> vals(index->size());
    std::iota(vals.begin(), vals.end(), 0.0);
    index->init(vals);
    res.setNumSlotsInOrigTensor(index->size(), i);
    indexes.push_back(std::move(index));

    for (int b = 0; b < numBatches; ++b) {
      TensorPacking& packing = res.at(i, b);
      packing.shape = inputsHeTensorMetadata[i].ttShape;
      if (batchDim.has_value()) {
        // The last batch takes the remainder: 10 samples at batch size 4 make 3 batches of 4, 4
        // and 10 - 4 * 2 = 2.
        const int count = b + 1 < numBatches ? batchSize : *numElements - batchSize * (numBatches - 1);
        packing.shape.validateDimExists(*packedBatchDim);
        packing.shape.getDim(*packedBatchDim).setOriginalSize(count, false);
      }
      packing.origShape = shape;
    }
  }

  // The index tensors take the way real inputs take (reordering, no scaling), then the cut into
  // batches.
  const Items packed = preprocess(indexes, true);
  // A single batch needs no cut, which also keeps packedBatchDim from being dereferenced when
  // there is no batch dimension.
  const std::vector<Items> batches =
      numBatches < 2 ? std::vector<Items>{packed} : BatchUtils::extractBatches(packed, *packedBatchDim, batchSize);

  for (std::size_t i = 0; i < numInputs; ++i)
    for (int b = 0; b < numBatches; ++b) {
      const std::vector<double> flat = batches.at(b).at(i)->getFlattened(true);
      std::vector<int>& mapping = res.at(i, b).packedToOrigTensorMapping;
      mapping.resize(flat.size());
      // A value of 7 at p means that packed position p holds original element 7.
      for (std::size_t p = 0; p < flat.size(); ++p)
        mapping[p] = static_cast<int>(flat[p]);
    }
  return res;
}

} // namespace orvane
