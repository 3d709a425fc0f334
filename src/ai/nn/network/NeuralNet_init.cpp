// The network's initialisation from a plain network and a profile.

#include "ai/nn/network/NeuralNet.h"

#include "ai/io/IntegerRange.h"
#include "ai/nn/layers/he/HeLayer.h"
#include "ai/nn/modes/NeuralNetArch.h"
#include "ai/nn/network/DefaultDeviceGuard.h"
#include "ai/nn/network/LazyLoadDirectory.h"
#include "ai/nn/network/NeuralNetBuilder.h"
#include "ai/nn/network/TransformerCircuitSemantics.h"
#include "ai/nn/plain/NeuralNetPlain.h"
#include "ai/nn/steps/StepAlignChainIndexes.h"
#include "ai/nn/steps/StepScaleHandling.h"
#include "ai/profile/HeProfile.h"
#include "ai/tc/nodes/SubUnaryNode.h"
#include "ai/tc/steps/StepClearConfidentialInfo.h"
#include "hebase/HeContext.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/InternalFlags.h"
#include "hebase/utils/NestedFailure.h"
#include "math/tile/InputValueCheck.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane {

void NeuralNet::init(const PlainModel& plain, const HeProfile& profileVal, const Tensors&)
{
  if (isFitMode() && getMode().name != ModelMode::TRANSFORMER_MODE)
    throw std::runtime_error("Neural network training currently supported only in transformer mode. Set hyper-param "
                             "modelSubclass to 'bert'");
  try {
    initSteps(plain, profileVal);
  } catch (...) {
    // No half-built layer or held directory survives: a later init starts afresh.
    layers.clear();
    lazyLoadDirectory.reset();
    throw;
  }
}

void NeuralNet::initSteps(const PlainModel& plain, const HeProfile& profileVal)
{
  const auto& nnPlain = dynamic_cast<const NeuralNetPlain&>(plain);
  const std::string& modeName = getMode().name;
  layers.clear();
  lazyLoadDirectory.reset();

  // The model's own copy of the network, linked to its configuration and aligned to the mode.
  nnContext.getConfig() = nnPlain.getNeuralNetConfig();
  tensorCircuit = nnPlain.getTensorCircuit();
  tensorCircuit.copyPlainWeights(nnPlain.getTensorCircuit());
  tensorCircuit.getConfig().isEncryptedMode = getIsEncryptedMode();
  tensorCircuit.getConfig().modelMode = modeName;
  tensorCircuit.setNeuralNetConfig(&nnContext.getConfig());
  NeuralNetArch().alignToMode(modeName, tensorCircuit);
  tensorCircuit.validateLegalSimpleCircuit();
  nnContext.setTensorCircuit(&tensorCircuit);
  if (modeName == ModelMode::TRANSFORMER_MODE && orvaneInternalFlags().multiTcNodeActivationCompression.load())
    TransformerCircuitSemantics(tensorCircuit, VERBOSITY_LOW).run();
  nnContext.setNeuralNet(this);
  NeuralNetBuilder::markInterleavedNodes(tensorCircuit, modeName);

  if (profileVal.getLazyMode() != LAZY_ENCODING && nnContext.getConfig().getExtraLowMemory())
    throw std::runtime_error("Extra low memory only supported for lazy encoding");
  const TTShape& tileLayout = profileVal.getTileLayout();
  if (!tileLayout.areAllDimsIncomplete())
    tileLayout.reportError("Tile layout should have incomplete dims", -1);
  if (!getMode().acceptsTileSizes(tileLayout.getTileSizes()))
    throw std::invalid_argument("Mode " + modeName +
                                " multiplies square matrix tiles: the first two tile sizes must be equal, given " +
                                tileLayout.tileLayoutToString());

  inputLayerIndex = tensorCircuit.getInputNodeIndex();
  leadingFirstLayerIndex = tensorCircuit.getLeadingFirstNodeIndex();
  outputLayerIndex = tensorCircuit.getLastNodeIndex();

  // The dry run records every node's output metadata.
  const HeContext& he = getHeContext();
  bool deduced = false;
  runWithNestedFailure("Neural network internal simulation failed", [&] {
    NeuralNetBuilder builder(*this, tensorCircuit, tileLayout);
    deduced = builder.deduceInfo();
  });
  if (!deduced) {
    // The profile search reads an uninitialised model as a layout that does not fit; anywhere
    // else the model would be unusable, so the failure is reported.
    if (he.getTraits().getIsDebugEmpty()) {
      markNotInit();
      return;
    }
    throw std::runtime_error("No tile layout of mode " + modeName +
                             " meets the external sizes the network's convolutions require");
  }
  initHeTensorMetadataPhase1();

  tensorCircuit.setHeContext(he);
  StepScaleHandling scales(tensorCircuit);
  StepAlignChainIndexes align(he, nnContext, tensorCircuit, modeName, getBaseChainIndex());
  if (tensorCircuit.getNode(inputLayerIndex).getOutputMetadata().chainIndex != getBaseChainIndex()) {
    const auto loc = std::source_location::current();
    always_assert_fail("tensorCircuit.getNode(inputLayerIndex).outputMetadata.chainIndex == getBaseChainIndex()",
                       detail::assertSourceFile(loc.file_name()), loc.line(), __func__);
  }

  if (profileVal.getLazyMode() == LAZY_LOADING && !he.getTraits().getIsDebugEmpty())
    lazyLoadDirectory = LazyLoadDirectory::take(profileVal.getLazyLoadDir());
  validateBiasRange(profileVal);
  initLayers();
  initHeTensorMetadataPhase2();
  keepRangeNetwork(nnPlain);

  if (isDebugMode())
    return;
  StepClearConfidentialInfo().apply(tensorCircuit);
  removeConfidentialInfo();
}

void NeuralNet::keepRangeNetwork(const NeuralNetPlain& plain)
{
  rangeNetwork.reset();
  rangeLimits.clear();
  const HeContext& he = getHeContext();
  if (isFitMode() || he.getTraits().getIsDebugEmpty() || !std::isfinite(InputValueCheck::getBound(he)))
    return;
  auto copy = std::make_shared<NeuralNetPlain>();
  copy->assignNetwork(plain.getNeuralNetConfig(), plain.getTensorCircuit()).copyPlainWeights(plain.getTensorCircuit());
  // Each node's value times its scale factor must stay below the room at its chain index. Where
  // the mode changed the network, the plain nodes have no counterpart: the least room, at chain
  // index 0, and the scale 1 bound them.
  const TensorCircuit& own = tensorCircuit;
  const TensorCircuit& given = copy->getTensorCircuit();
  const bool matched = own.getNumNodes() == given.getNumNodes();
  std::vector<double> limits(given.getNumNodes(), IntegerRange::getRoom(he, 0));
  for (int i = 0; matched && i < given.getNumNodes(); ++i) {
    const TcNode& node = own.getNode(i);
    if (node.getTypeAndNameAsString() != given.getNode(i).getTypeAndNameAsString())
      continue;
    const double scale = std::fabs(node.getOutputScaleFactor());
    limits[i] = IntegerRange::getRoom(he, std::max(node.getOutputMetadata().chainIndex, 0)) /
                (scale > 0 && std::isfinite(scale) ? scale : 1);
  }
  rangeNetwork = std::move(copy);
  rangeLimits = std::move(limits);
}

std::optional<NeuralNet::AddedConstant> NeuralNet::getAddedConstant(const TcNode& node)
{
  // A bias is added at the layer's output, and so is the constant of an addition or subtraction:
  // it lands there whatever the inputs.
  std::string name = "bias";
  std::string what = "bias";
  if (node.getType() == ADD_UNARY_NODE || node.getType() == SUB_UNARY_NODE) {
    name = "weights";
    const auto* sub = dynamic_cast<const SubUnaryNode*>(&node);
    what = sub == nullptr ? "added constant" : sub->weightIsLeft ? "constant" : "subtracted constant";
  }
  const std::vector<std::string>& names = node.getWeightNames();
  const auto named = std::find(names.begin(), names.end(), name);
  const auto index = static_cast<std::size_t>(named - names.begin());
  if (named == names.end() || index >= node.getPlainWeights().size())
    return std::nullopt;
  return AddedConstant{what, InputValueCheck::getLargestMagnitude(node.getPlainWeights()[index])};
}

std::optional<NeuralNet::BiasBeyondRoom> NeuralNet::findBiasBeyondRoom(const TensorCircuit& weights) const
{
  const HeContext& he = getHeContext();
  if (isFitMode() || !std::isfinite(InputValueCheck::getBound(he)) ||
      weights.getNumNodes() != tensorCircuit.getNumNodes())
    return std::nullopt;
  for (int i = 0; i < tensorCircuit.getNumNodes(); ++i) {
    const TcNode& node = tensorCircuit.getNode(i);
    const TcNode& given = weights.getNode(i);
    if (given.getTypeAndNameAsString() != node.getTypeAndNameAsString())
      continue;
    const std::optional<AddedConstant> added = getAddedConstant(given);
    if (!added.has_value())
      continue;
    // The constant is added at the layer's output: its chain index and scale, as keepRangeNetwork
    // bounds the layer's values.
    const double largest = added->largest;
    const double scale = std::fabs(node.getOutputScaleFactor());
    const double kept = scale > 0 && std::isfinite(scale) ? scale : 1;
    const int chainIndex = std::max(node.getOutputMetadata().chainIndex, 0);
    const double limit = IntegerRange::getRoom(he, chainIndex) / kept;
    if (largest >= limit)
      return BiasBeyondRoom{i, added->what, largest, limit, chainIndex, kept};
  }
  return std::nullopt;
}

void NeuralNet::validateBiasRange(const HeProfile& profileVal) const
{
  const HeContext& he = getHeContext();
  if (he.getTraits().getIsDebugEmpty())
    return;
  const std::optional<BiasBeyondRoom> found = findBiasBeyondRoom(tensorCircuit);
  if (!found.has_value())
    return;
  const TcNode& node = tensorCircuit.getNode(found->layerIndex);
  const double largest = found->largest;
  const double limit = found->limit;
  // The precision whose room holds it: 2^(p - 1) at chain index 0, the rooms above grow with it alike.
  const double needed = largest / limit * IntegerRange::getRoom(he, 0);
  const std::optional<InputValueCheck::HoldingPrecisions> precisions =
      InputValueCheck::findHoldingPrecisions(he, 2 * needed);
  std::string advice;
  if (precisions.has_value()) {
    const std::string q = std::to_string(precisions->integer);
    const bool pair = precisions->fractional != he.getHeConfigRequirement().fractionalPartPrecision;
    const std::string change =
        profileVal.getExplicitRequirement()
            ? InputValueCheck::describeExplicitChange(he, precisions->integer, precisions->fractional)
            : "call HeRunRequirements.set_integer_part_precision(" + q + ")" +
                  (pair ? " and set_fractional_part_precision(" + std::to_string(precisions->fractional) + ") together"
                        : std::string());
    advice = change + " before compile (2^" + std::to_string(precisions->integer - 1) + " holds it)";
  } else
    advice = InputValueCheck::describeNoHoldingPrecision(he, 2 * needed);
  // The output layer's values scale with its weights and bias: the network's outputs come back
  // scaled alike. An added constant does not scale the values it is added to.
  if (found->layerIndex == outputLayerIndex && found->what == "bias") {
    int k = 1;
    while (largest / std::pow(10.0, k) >= limit && k < 400)
      ++k;
    const std::string by = "1e" + std::to_string(k);
    advice = "divide the layer's weights and bias by " + by + " and multiply the network's outputs by " + by +
             (precisions.has_value() ? ", or " : "; ") + advice;
  }
  throw std::invalid_argument(
      std::string(profileVal.getIsModelEncrypted() ? "HeModel.encode_encrypt: " : "HeModel.encode: ") + "the " +
      node.getTypeAndNameAsString() + " layer's " + found->what + " holds " + IntegerRange::figure(largest) +
      ", which reaches " + IntegerRange::figure(limit) +
      ", the largest value the context holds there at the layer's scale: encrypted, "
      "it would wrap around and the network's outputs come back wrong. To fit, " +
      advice);
}

void NeuralNet::initLayers()
{
  const HeContext& he = getHeContext();
  layers = constructLayers(he, nnContext, tensorCircuit);
  const int n = tensorCircuit.getNumNodes();
  const DefaultDeviceGuard devices(he, getProfile().getCircuitSchedulingStrategy() == "gpu_mem" &&
                                           !he.getTraits().getIsMockup());
  for (int i = 0; i < n; ++i) {
    devices.spread(i, n);
    HeLayer& layer = *layers.at(i);
    runWithNestedFailure("Neural network initialization of " + layer.getTypeAndNameAsString() + " layer failed", [&] {
      layer.init(tensorCircuit.getNode(i));
      layer.initGraphInfo(i, tensorCircuit.getGraph(), layers);
    });
  }
}

void NeuralNet::initHeTensorMetadataPhase1()
{
  always_assert(inputsHeTensorMetadata.size() == (isFitMode() ? 2 : 1));
  const HeTensorMetadata& record = tensorCircuit.getNode(inputLayerIndex).getOutputMetadata();
  HeTensorMetadata& samples = inputsHeTensorMetadata[0];
  samples.tensorDimensionMapping = record.tensorDimensionMapping;
  samples.ttShape = record.ttShape;
  samples.fillPlainFromOrigSizes();
  if (isFitMode()) {
    // The labels are packed as the output node's output is, so the loss gradient subtracts them
    // tile by tile.
    const HeTensorMetadata& output = tensorCircuit.getNode(outputLayerIndex).getOutputMetadata();
    HeTensorMetadata& labels = inputsHeTensorMetadata[1];
    labels.tensorDimensionMapping = output.tensorDimensionMapping;
    labels.ttShape = output.ttShape;
    labels.ttShape.clearUnknowns();
    labels.fillOrigSizesFromPlain();
  }
}

void NeuralNet::initHeTensorMetadataPhase2()
{
  inputScale = tensorCircuit.getNode(inputLayerIndex).getInputScaleFactors().at(0);
  outputScale = tensorCircuit.getNode(outputLayerIndex).getOutputScaleFactor();
  HeTensorMetadata& samples = inputsHeTensorMetadata[0];
  samples.scaleFactor = inputScale;
  samples.ttShape = layers.at(leadingFirstLayerIndex)->getInputShapeForEncoding(0);
  samples.fillPlainFromOrigSizes();
  if (isFitMode())
    return;
  always_assert(outputsHeTensorMetadata.size() == 1);
  outputsHeTensorMetadata[0].tensorDimensionMapping = layers.at(outputLayerIndex)->getOutputLayout();
  outputsHeTensorMetadata[0].scaleFactor = outputScale;
}

} // namespace orvane
