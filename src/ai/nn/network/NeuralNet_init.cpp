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
#include "ai/tc/nodes/BatchNormNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "ai/tc/nodes/Sliding2DNode.h"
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

namespace {

// signedLargest is the entry of values of largest magnitude, signed; 0 for none.
double signedLargest(const std::vector<double>& values)
{
  double found = 0;
  for (double v : values)
    if (std::fabs(v) > std::fabs(found) || std::isnan(v))
      found = v;
  return found;
}

// carriedValue is the value a constant of value at input (of node, whose weights are those of
// given) alone gives at node's output, where node carries it without scaling it down; none where
// node scales it, drops it or may spread it (or where spatial is false for an average pool).
std::optional<double> carriedValue(const TcNode& node, const TcNode& given, int input, double value, bool spatial)
{
  switch (node.getType()) {
  case FLATTEN_NODE:
  case RESHAPE_NODE:
  case SQUEEZE_NODE:
  case UNSQUEEZE_NODE:
  case TRANSPOSE_NODE:
  case CONCAT_NODE:
  case ADD_BINARY_NODE: return value;
  case SUB_BINARY_NODE: return input == 0 ? value : -value;
  case AVERAGE_POOLING_NODE: {
    // The average of a constant map is the constant where no padded zero enters the window.
    const auto* pool = dynamic_cast<const Sliding2DNode*>(&node);
    if (!spatial || pool == nullptr || !pool->padding.allZero())
      return std::nullopt;
    return value;
  }
  case ADD_UNARY_NODE:
  case SUB_UNARY_NODE: {
    const std::optional<NeuralNet::AddedConstant> added = NeuralNet::getAddedConstant(given);
    if (!added.has_value())
      return std::nullopt;
    const auto* sub = dynamic_cast<const SubUnaryNode*>(&given);
    const double sign = sub != nullptr && sub->weightIsLeft ? -1 : 1;
    const double other = sub != nullptr && !sub->weightIsLeft ? -added->value : added->value;
    // A single constant (the only one an addition holds alike everywhere) lands on every entry; a
    // vector one, whichever entry it lands on, moves the value by at most its largest magnitude.
    if (added->spatial)
      return sign * value + other;
    const double left = std::max(std::fabs(value) - added->largest, 0.0);
    return std::copysign(left, sign * value);
  }
  case POLY_NODE: {
    // A polynomial of degree 1 maps the constant alone to a0 + a1 x.
    const auto* poly = dynamic_cast<const PolyNode*>(&given);
    if (poly == nullptr || poly->activationType != PolyNode::polyActivation || poly->coeffs.empty())
      return std::nullopt;
    for (std::size_t k = 2; k < poly->coeffs.size(); ++k)
      if (poly->coeffs[k] != 0)
        return std::nullopt;
    return poly->coeffs[0] + (poly->coeffs.size() > 1 ? poly->coeffs[1] * value : 0.0);
  }
  default: return std::nullopt;
  }
}

} // namespace

std::optional<NeuralNet::AddedConstant> NeuralNet::getAddedConstant(const TcNode& node)
{
  // A bias is added at the layer's output, and so is the constant of an addition or subtraction
  // and a batch normalisation's shift: it lands there whatever the inputs.
  if (node.getType() == BATCH_NORM_NODE) {
    const auto* norm = dynamic_cast<const BatchNormNode*>(&node);
    const std::vector<std::string>& names = node.getWeightNames();
    if (norm == nullptr || node.getPlainWeights().size() < names.size())
      return std::nullopt;
    std::vector<double> shifts;
    try {
      const std::vector<double> factors = norm->calcPlainMultFactor();
      const std::vector<double> means =
          node.getPlainWeights().at(static_cast<std::size_t>(node.getWeightIndexByName("means"))).getFlattened();
      const std::vector<double> biases =
          node.getPlainWeights().at(static_cast<std::size_t>(node.getWeightIndexByName("biases"))).getFlattened();
      if (means.size() != factors.size() || biases.size() != factors.size())
        return std::nullopt;
      for (std::size_t i = 0; i < factors.size(); ++i)
        shifts.push_back(biases[i] - means[i] * factors[i]);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    const double value = signedLargest(shifts);
    return AddedConstant{"shift", value, std::fabs(value), norm->axis == 1};
  }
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
  const DoubleTensor& weights = node.getPlainWeights()[index];
  const double value = signedLargest(weights.getFlattened());
  const bool spatial = node.getType() == CONV_2D_NODE || weights.size() == 1;
  return AddedConstant{what, value, InputValueCheck::getLargestMagnitude(weights), spatial};
}

std::optional<NeuralNet::BiasBeyondRoom> NeuralNet::findBiasBeyondRoom(const TensorCircuit& weights) const
{
  const HeContext& he = getHeContext();
  const int count = tensorCircuit.getNumNodes();
  if (isFitMode() || !std::isfinite(InputValueCheck::getBound(he)) || weights.getNumNodes() != count)
    return std::nullopt;
  const auto same = [&](int i) {
    return weights.getNode(i).getTypeAndNameAsString() == tensorCircuit.getNode(i).getTypeAndNameAsString();
  };
  // The room at node i's output, at its chain index and scale, as keepRangeNetwork bounds the
  // layer's values.
  const auto beyond = [&](int i, double magnitude) -> std::optional<BiasBeyondRoom> {
    const TcNode& node = tensorCircuit.getNode(i);
    const double scale = std::fabs(node.getOutputScaleFactor());
    const double kept = scale > 0 && std::isfinite(scale) ? scale : 1;
    const int chainIndex = std::max(node.getOutputMetadata().chainIndex, 0);
    const double limit = IntegerRange::getRoom(he, chainIndex) / kept;
    if (!(magnitude >= limit))
      return std::nullopt;
    return BiasBeyondRoom{-1, "bias", 0, magnitude, limit, chainIndex, kept, i};
  };
  for (int i = 0; i < count; ++i) {
    if (!same(i))
      continue;
    const std::optional<AddedConstant> added = getAddedConstant(weights.getNode(i));
    if (!added.has_value())
      continue;
    // The constant at its own layer's output, then what it alone gives at the output of each later
    // layer that carries it: the circuit lists a node after its inputs.
    std::vector<std::optional<double>> carried(static_cast<std::size_t>(count));
    carried[static_cast<std::size_t>(i)] = added->value;
    for (int j = i; j < count; ++j) {
      if (j > i && same(j)) {
        const TcNode& node = tensorCircuit.getNode(j);
        const std::vector<TcNode*>& inputs = node.getInputNodes();
        for (std::size_t k = 0; k < inputs.size() && !carried[static_cast<std::size_t>(j)].has_value(); ++k) {
          const int from = inputs[k] == nullptr ? -1 : inputs[k]->getIndex();
          if (from >= i && from < j && carried[static_cast<std::size_t>(from)].has_value())
            carried[static_cast<std::size_t>(j)] =
                carriedValue(node, weights.getNode(j), static_cast<int>(k), *carried[static_cast<std::size_t>(from)],
                             added->spatial);
        }
      }
      const std::optional<double>& value = carried[static_cast<std::size_t>(j)];
      if (!value.has_value())
        continue;
      std::optional<BiasBeyondRoom> found = beyond(j, std::fabs(*value));
      if (found.has_value()) {
        found->layerIndex = i;
        found->what = added->what;
        found->value = added->value;
        return found;
      }
    }
  }
  return std::nullopt;
}

std::string NeuralNet::describeReach(const TensorCircuit& tc, const BiasBeyondRoom& found)
{
  // A constant a later layer carries unscaled reaches the room at that layer's output.
  if (found.reachedIndex == found.layerIndex)
    return "reaches ";
  return "gives " + IntegerRange::figure(found.largest) + " at the output of the " +
         tc.getNode(found.reachedIndex).getTypeAndNameAsString() + " layer, reaching ";
}

int NeuralNet::getScalingPowerOfTen(double largest, double limit)
{
  int k = 1;
  while (largest / std::pow(10.0, k) >= limit && k < 400)
    ++k;
  return k;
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
    const std::string by = "1e" + std::to_string(getScalingPowerOfTen(largest, limit));
    advice = "divide the layer's weights and bias by " + by + " and multiply the network's outputs by " + by +
             (precisions.has_value() ? ", or " : "; ") + advice;
  }
  throw std::invalid_argument(
      std::string(profileVal.getIsModelEncrypted() ? "HeModel.encode_encrypt: " : "HeModel.encode: ") + "the " +
      node.getTypeAndNameAsString() + " layer's " + found->what + " holds " + IntegerRange::figure(found->value) +
      ", which " + describeReach(tensorCircuit, *found) + IntegerRange::figure(limit) +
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
