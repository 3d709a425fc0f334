// The network's packing modes and the dimension mappings in which its input is packed.

#include "ai/nn/network/NeuralNet.h"

#include "ai/metadata/TensorDimensionMapping.h"
#include "ai/nn/modes/NeuralNetArch.h"
#include "ai/nn/modes/NeuralNetModes.h"
#include "ai/nn/network/NeuralNetBuilder.h"
#include "ai/nn/plain/NeuralNetPlain.h"
#include "ai/tc/NeuralNetConfig.h"
#include "ai/tc/nodes/TcNode.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/InternalFlags.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace orvane {

namespace {

// The tile order of the transformer mode.
constexpr int nnTransformerOrder = 3;

// nnInputShape returns the network input shape: the first output shape of the input node.
const NnDataShape& nnInputShape(const TensorCircuit& tc) { return tc.getNode(tc.getInputNodeIndex()).outputShape; }

} // namespace

// Turns a tile layout into a mode. The batch dimension is read back from the mapping instead of
// being passed in, so the mode's inputsBatchDim can't disagree with the layout it was built from.
ModelMode NeuralNet::buildMode(int tileOrder, const std::string& name, const TensorDimensionMapping& mapping)
{
  ModelMode res;
  res.name = name;
  res.tileDims = tileOrder;
  // Original dimension 0 is the batch. For a regular layout of five tile dimensions it sits on the
  // last one, so dims is {4} and inputsBatchDim becomes 4. An empty result means the layout packs
  // no batch, and the field keeps its default.
  const std::vector<int> dims = mapping.origToPackedDims(0);
  if (!dims.empty()) {
    // The mode has room for one batch dimension, so a layout that splits the batch over several
    // tile dimensions is refused.
    always_assert(dims.size() == 1);
    res.inputsBatchDim = dims[0];
  }
  return res;
}

// Finds the smallest tile order that every node accepts once the circuit has been prepared for
// modeName. A circuit without nodes gives -1.
int NeuralNet::getMinApplicableTileOrder(const TensorCircuit& tc, const std::string& modeName)
{
  // Alignment and interleave marking work on a copy, so trying one mode leaves no trace in the
  // circuit that the next mode is tried on.
  TensorCircuit copy(tc);
  NeuralNetArch().alignToMode(modeName, copy);
  NeuralNetBuilder::markInterleavedNodes(copy, modeName);
  // One tile order serves the whole circuit, so the most demanding node decides: nodes needing 2,
  // 4 and 3 give 4.
  int res = -1;
  for (int i = 0; i < copy.getNumNodes(); ++i)
    res = std::max(res, copy.getNode(i).getMinApplicableTileOrder());
  return res;
}

// Lists the candidate modes for a plain network, each with the tile order its circuit needs. A
// model that isn't a NeuralNetPlain ends in std::bad_cast.
std::vector<ModelMode> NeuralNet::getModelModes(const PlainModel& plain) const
{
  const auto& nnPlain = dynamic_cast<const NeuralNetPlain&>(plain);
  const TensorCircuit& tc = nnPlain.getTensorCircuit();
  tc.validateLegalSimpleCircuit();
  const NnDataShape& inputShape = nnInputShape(tc);
  const bool channelsLast = nnPlain.getNeuralNetConfig().getChannelsLast();

  const std::string& subclass = plain.getHyperParams().modelSubclass;
  // A named subclass bypasses the circuit-based choice below: "bert" yields exactly one mode, and
  // another name is an error, not a fall back to the regular modes.
  if (!subclass.empty()) {
    if (subclass == "bert")
      return {buildMode(nnTransformerOrder, ModelMode::TRANSFORMER_MODE, getTransformerMapping())};
    throw std::invalid_argument("Unrecognized NN subclass: " + subclass);
  }

  std::vector<ModelMode> res;
  const NeuralNetArch arch;
  // The regular layout packs each input dimension on a tile dimension of its own.
  int t = std::max(getMinApplicableTileOrder(tc, NeuralNetModes::regular), inputShape.getOrder());
  res.push_back(buildMode(t, NeuralNetModes::getRegularName(t), getRegularLayout(t, inputShape)));
  if (arch.isConvInterExtSizePlanModeApplicable(tc)) {
    t = getMinApplicableTileOrder(tc, NeuralNetModes::convInterExtSizePlan);
    res.push_back(buildMode(t, NeuralNetModes::getConvInterExtSizePlanName(t), getRegularLayout(t, inputShape)));
  }
  if (arch.isConvInternalStrideFlatteningModeApplicable(tc)) {
    t = getMinApplicableTileOrder(tc, NeuralNetModes::convInternalStrideFlattening);
    res.push_back(buildMode(t, NeuralNetModes::getConvInternalStrideFlatteningName(t),
                            getConvInternalStrideFlatteningLayout(t, inputShape)));
  }
  if (nnPlain.getNeuralNetConfig().getUseConvInternalStride() && arch.isConvInternalStrideModeApplicable(tc)) {
    t = getMinApplicableTileOrder(tc, NeuralNetModes::convInternalStride);
    res.push_back(buildMode(t, NeuralNetModes::getConvInternalStrideName(t), getRegularLayout(t, inputShape)));
  }
  // The image-to-column chain (client columns, first convolution, fully connected) keeps the
  // channels-last order of the convolution's output; a channels-first network would read its
  // fully connected weights in another order, so the mode is offered to channels-last ones only.
  if (channelsLast && arch.isConvImageToColModeApplicable(tc) &&
      getMinApplicableTileOrder(tc, NeuralNetModes::convImageToCol) == 3)
    res.push_back(buildMode(3, NeuralNetModes::convImageToCol,
                            channelsLast ? TENSOR_DIM_MAPPING_XYB_C_CHANNELS_LAST : TENSOR_DIM_MAPPING_XYB_C));
  always_assert(!res.empty());
  return res;
}

TensorDimensionMapping NeuralNet::getTransformerMapping()
{
  // Both settings use three tile dimensions but treat the batch differently. {2, 1, 0} puts it on
  // tile dimension 2. The split form gives original dimension 0 no place and spreads original
  // dimension 2 over tile dimensions 2 and 0, so buildMode finds no batch dimension.
  if (!orvaneInternalFlags().transformerUseSplitDims.load())
    return TensorDimensionMapping(std::vector<std::optional<int>>{2, 1, 0});
  return TensorDimensionMapping::createOriginalToPackedGeneral({{}, {1}, {2, 0}}, 3);
}

TensorDimensionMapping NeuralNet::getRegularLayout(int tileOrder, const NnDataShape& shape, bool)
{
  const int e = shape.getOrder();
  // Without this check the batch would overwrite another dimension: an order-4 input in three tile
  // dimensions would put the width at position 2 and then replace it with 0.
  if (tileOrder < e)
    throw std::runtime_error("Cannot pack input shape " + shape.toString(VERBOSITY_REGULAR) + " into a tile with " +
                             std::to_string(tileOrder) + " dimensions");
  // Positions not assigned below stay empty. An order-4 input in five tile dimensions gives
  // {channels, height, width, empty, 0}; an order-3 input in three gives {1, 2, 0}.
  std::vector<std::optional<int>> packed(tileOrder);
  if (e == 4) {
    packed[0] = shape.getChannelsDim();
    packed[1] = shape.getHeightDim();
    packed[2] = shape.getWidthDim();
  } else {
    for (int p = 0; p <= e - 2; ++p)
      packed[p] = p + 1;
  }
  packed[tileOrder - 1] = 0;
  return TensorDimensionMapping(packed);
}

TensorDimensionMapping NeuralNet::getConvInternalStrideFlatteningLayout(int tileDims, const NnDataShape& shape)
{
  always_assert(shape.getOrder() == 4);
  always_assert(tileDims == 4 || tileDims == 5);
  std::vector<std::optional<int>> packed(tileDims);
  // Height and channels trade places compared with the regular layout. With tileDims 5, position 3
  // stays empty and the batch moves to position 4.
  packed[0] = shape.getHeightDim();
  packed[1] = shape.getChannelsDim();
  packed[2] = shape.getWidthDim();
  packed[tileDims - 1] = 0;
  return TensorDimensionMapping(packed);
}

// Rebuilds the layout from the chosen mode's name and tile order, since the mode keeps no mapping.
// The branches must match the layouts used in getModelModes, or the input would be packed
// differently from what the mode announced.
TensorDimensionMapping NeuralNet::getInputLayout() const
{
  validateInit();
  const ModelMode& m = getMode();
  const std::string& name = m.name;
  if (name == ModelMode::TRANSFORMER_MODE)
    return getTransformerMapping();
  if (name == NeuralNetModes::convImageToCol)
    return nnContext.getConfig().getChannelsLast() ? TENSOR_DIM_MAPPING_XYB_C_CHANNELS_LAST : TENSOR_DIM_MAPPING_XYB_C;
  // These mode names are built from the tile order, so the comparison names must be built from the
  // same t.
  const int t = m.tileDims;
  if (name == NeuralNetModes::getConvInternalStrideFlatteningName(t))
    return getConvInternalStrideFlatteningLayout(t, nnInputShape(tensorCircuit));
  if (name == NeuralNetModes::getRegularName(t) || name == NeuralNetModes::getConvInterExtSizePlanName(t) ||
      name == NeuralNetModes::getConvInternalStrideName(t))
    return getRegularLayout(t, nnInputShape(tensorCircuit));
  // A mode added to getModelModes without a branch above ends here.
  throw std::runtime_error("Unknown or unsupported NN mode " + name);
}

} // namespace orvane
