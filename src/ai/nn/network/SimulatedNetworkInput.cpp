/*
 * Encodes and encrypts a zero tensor shaped like a real network input. The leading layer supplies
 * the tile layout, and the network behind it supplies the batch rules, which settle the tensor's
 * size along the batch dimension before encoding.
 */
#include "ai/nn/network/SimulatedNetworkInput.h"

#include "ai/nn/layers/he/HeLayer.h"
#include "ai/nn/network/NeuralNet.h"
#include "ai/profile/ModelMode.h"
#include "ai/tc/NeuralNetContext.h"
#include "hebase/utils/AssertError.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TTEncoder.h"
#include "math/tile/TTShape.h"

#include <optional>
#include <source_location>
#include <vector>

namespace orvane {

std::shared_ptr<CTileTensor> SimulatedNetworkInput::make(const HeContext& he, const HeLayer& leadingLayer,
                                                         int chainIndex)
{
  const NeuralNet& nn = leadingLayer.getNeuralNetContext().getNeuralNet();
  const TTShape shape = leadingLayer.getInputShapeForEncoding(0);
  std::vector<int> sizes = shape.getOriginalSizes();
  const std::optional<int> fixedBatchSize = nn.getRequirementForFixedBatchSize();
  if (const std::optional<int> batchDim = nn.getMode().getInputsBatchDim()) {
    shape.validateDimExists(*batchDim);
    // Only the batch size is replaced: with a tile size of 16 it becomes 16, or 5 when the network
    // fixes its batch at 5.
    sizes.at(*batchDim) = fixedBatchSize.has_value() ? *fixedBatchSize : shape.getDim(*batchDim).getTileSize();
  } else {
    // Without a batch dimension the input is a single sample.
    if (!fixedBatchSize.has_value()) {
      // The failure is raised by hand so that its text is the one the header promises, not the
      // expression tested here.
      const auto loc = std::source_location::current();
      always_assert_fail("nn.getFixedBatchSizeRequirement().has_value()", detail::assertSourceFile(loc.file_name()),
                         loc.line(), __func__);
    }
    if (*fixedBatchSize != 1) {
      const auto loc = std::source_location::current();
      always_assert_fail("*nn.getFixedBatchSizeRequirement() == 1", detail::assertSourceFile(loc.file_name()),
                         loc.line(), __func__);
    }
  }
  auto res = std::make_shared<CTileTensor>(he);
  TTEncoder(he, NONE).encodeEncrypt(*res, shape, DoubleTensor(sizes), chainIndex);
  return res;
}

} // namespace orvane
