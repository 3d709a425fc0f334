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
#include "ai/tc/nodes/FlattenNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "ai/tc/nodes/Sliding2DNode.h"
#include "ai/tc/nodes/SubUnaryNode.h"
#include "ai/tc/steps/StepClearConfidentialInfo.h"
#include "hebase/HeContext.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/InternalFlags.h"
#include "hebase/utils/NestedFailure.h"
#include "math/tensor/DoubleTensorOperators.h"
#include "math/tile/InputValueCheck.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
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
  std::tie(rangeNetwork, rangeLimits) = makeRangeNetwork(plain);
}

bool NeuralNet::isRangeBounded() const
{
  const HeContext& he = getHeContext();
  return !isFitMode() && !he.getTraits().getIsDebugEmpty() && std::isfinite(InputValueCheck::getBound(he));
}

std::pair<std::shared_ptr<const NeuralNetPlain>, std::vector<double>>
NeuralNet::makeRangeNetwork(const NeuralNetPlain& plain) const
{
  if (!isRangeBounded())
    return {};
  const HeContext& he = getHeContext();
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
    if (!isSameLayer(node, given.getNode(i)))
      continue;
    const double scale = std::fabs(node.getOutputScaleFactor());
    limits[i] = IntegerRange::getRoom(he, std::max(node.getOutputMetadata().chainIndex, 0)) /
                (scale > 0 && std::isfinite(scale) ? scale : 1);
  }
  return {std::move(copy), std::move(limits)};
}

std::pair<std::shared_ptr<const NeuralNetPlain>, std::vector<double>>
NeuralNet::decryptRangeNetwork(std::string* refusedLayer) const
{
  if (!isRangeBounded() || !getHeContext().hasSecretKey())
    return {};
  std::shared_ptr<PlainModel> plain;
  // Layers with no way back to plain weights (decryptDecode refuses them) leave the layers unbounded.
  try {
    plain = decryptDecode();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    for (int i = 0; refusedLayer != nullptr && i < tensorCircuit.getNumNodes(); ++i) {
      try {
        layers.at(i)->validateDecryptDecode(tensorCircuit.getNode(i));
      } catch (const std::exception&) {
        *refusedLayer = layers.at(i)->getTypeAndNameAsString();
        break;
      }
    }
    return {};
  }
  const auto* network = dynamic_cast<const NeuralNetPlain*>(plain.get());
  return network != nullptr ? makeRangeNetwork(*network)
                            : std::pair<std::shared_ptr<const NeuralNetPlain>, std::vector<double>>{};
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

// polyOfDegreeOne is node as a polynomial activation of degree at most 1 (a0 + a1 x); null for any
// other node.
const PolyNode* polyOfDegreeOne(const TcNode& node)
{
  const auto* poly = dynamic_cast<const PolyNode*>(&node);
  if (poly == nullptr || poly->activationType != PolyNode::polyActivation || poly->coeffs.empty())
    return nullptr;
  for (std::size_t k = 2; k < poly->coeffs.size(); ++k)
    if (poly->coeffs[k] != 0)
      return nullptr;
  return poly;
}

// carriesConstants says whether node passes the constants at its inputs on to its output without
// scaling them down: moved (flatten, reshape, squeeze, unsqueeze, transpose, concat), added to
// (the addition or subtraction of a constant or of another branch), averaged (an average pool, a
// mean), or mapped by an affine function (a polynomial of degree 1, a batch normalisation).
bool carriesConstants(const TcNode& node)
{
  switch (node.getType()) {
  case FLATTEN_NODE:
  case RESHAPE_NODE:
  case SQUEEZE_NODE:
  case UNSQUEEZE_NODE:
  case TRANSPOSE_NODE:
  case CONCAT_NODE:
  case ADD_BINARY_NODE:
  case SUB_BINARY_NODE:
  case ADD_UNARY_NODE:
  case SUB_UNARY_NODE:
  case AVERAGE_POOLING_NODE:
  case REDUCE_MEAN_NODE:
  case BATCH_NORM_NODE: return true;
  case POLY_NODE: return polyOfDegreeOne(node) != nullptr;
  default: return false;
  }
}

// largestShiftFactor is the largest magnitude by which a batch normalisation multiplies its input;
// infinity where its factors cannot be read.
double largestShiftFactor(const TcNode& node)
{
  const auto* norm = dynamic_cast<const BatchNormNode*>(&node);
  try {
    double largest = 0;
    for (double f : norm->calcPlainMultFactor())
      largest = std::max(largest, std::fabs(f));
    return largest;
  } catch (const std::exception&) {
    return std::numeric_limits<double>::infinity();
  }
}

// constantBounds is, for each node of tc in its order, a bound on the magnitude the constants that
// reach its output give there (the inputs left out), as constantsAtOutputs follows them: a layer's
// own constant, the sum of what an addition's operands carry, a polynomial's or a batch
// normalisation's image of what it carries.
std::vector<double> constantBounds(const TensorCircuit& tc)
{
  const int count = tc.getNumNodes();
  std::vector<double> bounds(static_cast<std::size_t>(count), 0.0);
  for (int j = 0; j < count; ++j) {
    const TcNode& node = tc.getNode(j);
    const std::optional<NeuralNet::AddedConstant> added = NeuralNet::getAddedConstant(node);
    const double own = added.has_value() ? added->largest : 0;
    if (!carriesConstants(node)) {
      bounds[static_cast<std::size_t>(j)] = own;
      continue;
    }
    double sum = 0;
    double largest = 0;
    for (const TcNode* in : node.getInputNodes())
      if (in != nullptr && in->getIndex() >= 0 && in->getIndex() < j) {
        sum += bounds[static_cast<std::size_t>(in->getIndex())];
        largest = std::max(largest, bounds[static_cast<std::size_t>(in->getIndex())]);
      }
    double& bound = bounds[static_cast<std::size_t>(j)];
    if (const PolyNode* poly = polyOfDegreeOne(node))
      bound = own + (poly->coeffs.size() > 1 ? std::fabs(poly->coeffs[1]) * largest : 0.0);
    else if (node.getType() == BATCH_NORM_NODE)
      bound = (largest > 0 ? largestShiftFactor(node) * largest : 0.0) + own;
    else if (node.getType() == CONCAT_NODE)
      bound = largest;
    else
      bound = sum + own;
  }
  return bounds;
}

// largestOutputScales is, for each node of tc in its order, the largest scale its output can have
// in an encrypted network: every scale starts at 1 and the scale handling only lowers scales
// after an average pool or a mean multiplied them by the window's size, a product of two branches
// by each other, and a polynomial raised its input's scale to its degree (and divided by its top
// coefficient); infinity where it cannot know.
std::vector<double> largestOutputScales(const TensorCircuit& tc)
{
  const int count = tc.getNumNodes();
  std::vector<double> scales(static_cast<std::size_t>(count), 1.0);
  for (int j = 0; j < count; ++j) {
    const TcNode& node = tc.getNode(j);
    double largest = 1;
    double product = 1;
    for (const TcNode* in : node.getInputNodes()) {
      const double s = in != nullptr && in->getIndex() >= 0 && in->getIndex() < j
                           ? scales[static_cast<std::size_t>(in->getIndex())]
                           : std::numeric_limits<double>::infinity();
      largest = std::max(largest, s);
      product *= s;
    }
    double& scale = scales[static_cast<std::size_t>(j)];
    if (const auto* poly = dynamic_cast<const PolyNode*>(&node)) {
      const bool square = poly->activationType != PolyNode::polyActivation;
      const double top = square ? 1.0 : poly->coeffs.empty() ? 0.0 : std::fabs(poly->coeffs.back());
      const double degree = square ? 2.0 : static_cast<double>(poly->coeffs.size()) - 1;
      scale = top > 0 ? std::max(1.0, std::pow(largest, degree) / top) : std::numeric_limits<double>::infinity();
    } else if (node.getType() == AVERAGE_POOLING_NODE) {
      const auto* pool = dynamic_cast<const Sliding2DNode*>(&node);
      scale = pool == nullptr ? std::numeric_limits<double>::infinity()
                              : largest * pool->kernelHeight * static_cast<double>(pool->kernelWidth);
    } else if (node.getType() == REDUCE_MEAN_NODE) {
      const double out = node.outputShape.getNumElements();
      scale =
          out > 0 ? largest * node.inputShapes.at(0).getNumElements() / out : std::numeric_limits<double>::infinity();
    } else if (node.isMultiplicativeBinaryOp())
      scale = std::max(1.0, product);
    else if (node.getType() != INPUT_NODE && !node.isOutputScaleIndependentOfInputScale())
      scale = largest;
  }
  return scales;
}

// zeroInput is a tensor of zeros of the shape node takes at input k, with a batch of 2 (or the
// network's fixed batch).
DoubleTensor zeroInput(const TcNode& node, std::size_t k)
{
  return DoubleTensor(node.inputShapes.at(k).getDimSizesWithNonDegenerateBatchSize());
}

// constantPart is what owner's constant alone gives at target's output, followed as
// findBiasBeyondRoom follows the constants: owner's output on zero inputs, then what each later
// layer that carries it makes of it, less that layer's own constant (its output on zero inputs).
std::optional<DoubleTensor> constantPart(const TensorCircuit& weights, int owner, int target)
{
  std::vector<std::optional<DoubleTensor>> part(static_cast<std::size_t>(target + 1));
  for (int j = owner; j <= target; ++j) {
    const TcNode& node = weights.getNode(j);
    if (j != owner && !carriesConstants(node))
      continue;
    std::vector<DoubleTensor> inputs;
    std::vector<DoubleTensor> zeros;
    bool reached = j == owner;
    const std::vector<TcNode*>& nodes = node.getInputNodes();
    for (std::size_t k = 0; k < nodes.size() && k < node.inputShapes.size(); ++k) {
      zeros.push_back(zeroInput(node, k));
      const int in = nodes[k] == nullptr ? -1 : nodes[k]->getIndex();
      const bool carried = j != owner && in >= owner && in < j && part[static_cast<std::size_t>(in)].has_value();
      inputs.push_back(carried ? *part[static_cast<std::size_t>(in)] : zeros.back());
      reached = reached || carried;
    }
    if (!reached || inputs.size() != nodes.size())
      continue;
    try {
      DoubleTensor out = node.tcComputeForwardPlain(inputs);
      if (j != owner) {
        DoubleTensor own = node.tcComputeForwardPlain(zeros);
        DoubleTensor rest;
        DoubleTensorOperators::broadcastingSub(out, own, rest);
        out = std::move(rest);
      }
      part[static_cast<std::size_t>(j)] = std::move(out);
    } catch (const std::exception&) {
      continue;
    }
  }
  return part[static_cast<std::size_t>(target)];
}

// fileConstant is owner's constant as the layer has it, given what it gives at an entry of a later
// layer's output: that, where an entry of the constant (owner's output on zero inputs) is it, else
// the constant's signed entry of largest magnitude.
double fileConstant(const TensorCircuit& weights, int owner, double there)
{
  const std::optional<DoubleTensor> own = constantPart(weights, owner, owner);
  const std::optional<NeuralNet::AddedConstant> added = NeuralNet::getAddedConstant(weights.getNode(owner));
  const double largest = own.has_value()     ? signedLargest(own->getFlattened())
                         : added.has_value() ? added->value
                                             : there;
  if (!own.has_value())
    return largest;
  for (double v : own->getFlattened())
    if (std::fabs(v - there) <= 1e-9 * std::fabs(there))
      return there;
  return largest;
}

// describeEntry names the entry of a sample at the row-major position flat of a tensor of shape
// (the batch first): "" for a sample of one entry, "entry 3" for a vector, "entry [1, 0, 2]".
std::string describeEntry(const std::vector<int>& shape, std::size_t flat)
{
  std::size_t perSample = 1;
  for (std::size_t d = 1; d < shape.size(); ++d)
    perSample *= static_cast<std::size_t>(std::max(shape[d], 1));
  if (perSample <= 1)
    return "";
  std::size_t rest = flat % perSample;
  std::vector<std::size_t> index(shape.size() - 1);
  for (std::size_t d = shape.size() - 1; d >= 1; --d) {
    const auto size = static_cast<std::size_t>(std::max(shape[d], 1));
    index[d - 1] = rest % size;
    rest /= size;
  }
  if (index.size() == 1)
    return "entry " + std::to_string(index[0]);
  std::string text = "entry [";
  for (std::size_t d = 0; d < index.size(); ++d)
    text += (d > 0 ? ", " : "") + std::to_string(index[d]);
  return text + "]";
}

} // namespace

bool NeuralNet::isSameLayer(const TcNode& own, const TcNode& given)
{
  // A node that runs as another kind (a flattening reshape run as a flatten) keeps the file's kind.
  return own.getName() == given.getName() &&
         (own.getType() == given.getType() || own.getKindAsString() == given.getKindAsString());
}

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
  // A polynomial's constant term lands on every entry of its output, as a bias does.
  if (const auto* poly = dynamic_cast<const PolyNode*>(&node)) {
    if (poly->activationType != PolyNode::polyActivation || poly->coeffs.empty() || poly->coeffs[0] == 0)
      return std::nullopt;
    const double value = poly->coeffs[0];
    return AddedConstant{"constant term", value, std::fabs(value), true};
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

bool NeuralNet::mayReachRoom(const TensorCircuit& tc, double room)
{
  const std::vector<double> bounds = constantBounds(tc);
  const std::vector<double> scales = largestOutputScales(tc);
  for (std::size_t j = 0; j < bounds.size(); ++j)
    if (bounds[j] > 0 && !(bounds[j] * scales[j] < room))
      return true;
  return false;
}

std::optional<NeuralNet::BiasBeyondRoom> NeuralNet::findBiasBeyondRoom(const TensorCircuit& weights) const
{
  const HeContext& he = getHeContext();
  const int count = tensorCircuit.getNumNodes();
  if (isFitMode() || !std::isfinite(InputValueCheck::getBound(he)) || weights.getNumNodes() != count)
    return std::nullopt;
  // The room at node j's output, at its chain index and scale, as keepRangeNetwork bounds the
  // layer's values.
  std::vector<double> limits(static_cast<std::size_t>(count));
  for (int j = 0; j < count; ++j) {
    const TcNode& node = tensorCircuit.getNode(j);
    const double scale = std::fabs(node.getOutputScaleFactor());
    limits[static_cast<std::size_t>(j)] = IntegerRange::getRoom(he, std::max(node.getOutputMetadata().chainIndex, 0)) /
                                          (scale > 0 && std::isfinite(scale) ? scale : 1);
  }
  const auto found = [&](int j, int owner, const AddedConstant& what, double value, double largest) {
    const TcNode& node = tensorCircuit.getNode(j);
    const double scale = std::fabs(node.getOutputScaleFactor());
    return BiasBeyondRoom{owner,
                          what.what,
                          value,
                          largest,
                          limits[static_cast<std::size_t>(j)],
                          std::max(node.getOutputMetadata().chainIndex, 0),
                          scale > 0 && std::isfinite(scale) ? scale : 1,
                          j,
                          {},
                          {},
                          {},
                          {}};
  };
  // Where no bound on the constants reaches a room, nothing is computed.
  const std::vector<double> bounds = constantBounds(weights);
  bool reachable = false;
  for (int j = 0; j < count && !reachable; ++j)
    reachable = !(bounds[static_cast<std::size_t>(j)] < limits[static_cast<std::size_t>(j)]);
  if (!reachable)
    return std::nullopt;
  // The precision named must hold every constant and every sum at once: the one that needs the
  // most bits of integer part precision beyond the context's is kept, a constant alone where it is
  // added (owner j) or what the constants give at a layer's output (its entries, the owners whose
  // constants meet). Of those needing as many, a constant alone is kept where it is added, else
  // the last layer in the network's order: where the network moves to a lower chain index differs
  // between profiles, and the layers it carries a constant to end at the lowest alike.
  struct Worst
  {
    int bits = 0;
    int at = -1;
    int owner = -1;
    std::vector<int> from;
    DoubleTensor values;
  } worst;
  const auto bitsAt = [&](double largest, int j) {
    // Each bit doubles the room: the least number that brings it above largest; none below it.
    const double ratio = largest / limits[static_cast<std::size_t>(j)];
    if (std::isnan(ratio) || std::isinf(ratio))
      return std::numeric_limits<int>::max();
    return ratio < 1 ? 0 : std::ilogb(ratio) + 1;
  };
  const auto isWorse = [&](double largest, int j) { return bitsAt(largest, j) > worst.bits; };
  // What the constants alone give at each node's output, the inputs left out (zero): a layer's own
  // constant, and what a layer that carries them makes of those at its inputs, summed where
  // branches meet; the circuit lists a node after its inputs. owners lists the layers whose
  // constants reach each node.
  std::vector<std::optional<DoubleTensor>> carried(static_cast<std::size_t>(count));
  std::vector<std::vector<int>> owners(static_cast<std::size_t>(count));
  for (int j = 0; j < count; ++j) {
    const TcNode& given = weights.getNode(j);
    if (!isSameLayer(tensorCircuit.getNode(j), given))
      continue;
    const std::optional<AddedConstant> added = getAddedConstant(given);
    // The constant alone, encoded where the layer adds it.
    if (added.has_value() && isWorse(added->largest, j))
      worst = Worst{bitsAt(added->largest, j), j, j, {}, {}};
    const bool owns = added.has_value() && added->largest > 0;
    const bool carries = carriesConstants(given);
    std::vector<int> from;
    std::vector<DoubleTensor> inputs;
    const std::vector<TcNode*>& nodes = given.getInputNodes();
    for (std::size_t k = 0; k < nodes.size() && k < given.inputShapes.size(); ++k) {
      const int in = nodes[k] == nullptr ? -1 : nodes[k]->getIndex();
      if (carries && in >= 0 && in < j && carried[static_cast<std::size_t>(in)].has_value()) {
        inputs.push_back(*carried[static_cast<std::size_t>(in)]);
        from.insert(from.end(), owners[static_cast<std::size_t>(in)].begin(),
                    owners[static_cast<std::size_t>(in)].end());
      } else
        inputs.push_back(zeroInput(given, k));
    }
    if ((from.empty() && !owns) || inputs.size() != nodes.size())
      continue;
    if (owns)
      from.push_back(j);
    std::sort(from.begin(), from.end());
    from.erase(std::unique(from.begin(), from.end()), from.end());
    try {
      carried[static_cast<std::size_t>(j)] = given.tcComputeForwardPlain(inputs);
    } catch (const std::exception&) {
      // A layer whose plain form cannot take them does not carry them.
      continue;
    }
    owners[static_cast<std::size_t>(j)] = from;
    const double value = signedLargest(carried[static_cast<std::size_t>(j)]->getFlattened());
    const int bits = bitsAt(std::fabs(value), j);
    if (bits > worst.bits || (bits > 0 && bits == worst.bits && worst.owner < 0 && j > worst.at))
      worst = Worst{bitsAt(std::fabs(value), j), j, -1, from, *carried[static_cast<std::size_t>(j)]};
  }
  if (worst.at < 0)
    return std::nullopt;
  const int j = worst.at;
  if (worst.owner >= 0) {
    const std::optional<AddedConstant> added = getAddedConstant(weights.getNode(j));
    return found(j, j, *added, added->value, added->largest);
  }
  const double value = signedLargest(worst.values.getFlattened());
  if (worst.from.size() == 1) {
    const std::optional<AddedConstant> first = getAddedConstant(weights.getNode(worst.from[0]));
    return found(j, worst.from[0], *first, first->value, std::fabs(value));
  }
  // Name the entry where the sum is largest and what each layer's constant gives there, leaving
  // out the layers whose constants do not reach it.
  const std::vector<double> total = worst.values.getFlattened(false);
  std::size_t at = 0;
  for (std::size_t e = 1; e < total.size(); ++e)
    if (std::fabs(total[e]) > std::fabs(total[at]))
      at = e;
  std::vector<int> meeting;
  std::vector<double> parts;
  std::vector<double> constants;
  for (int o : worst.from) {
    const std::optional<DoubleTensor> part = constantPart(weights, o, j);
    const double there = part.has_value() && part->size() == static_cast<int>(total.size())
                             ? part->getFlattened(false)[at]
                             : std::numeric_limits<double>::quiet_NaN();
    if (there != 0) {
      meeting.push_back(o);
      parts.push_back(there);
      constants.push_back(fileConstant(weights, o, there));
    }
  }
  const bool known = std::none_of(parts.begin(), parts.end(), [](double v) { return std::isnan(v); });
  if (known && meeting.size() == 1) {
    const std::optional<AddedConstant> first = getAddedConstant(weights.getNode(meeting[0]));
    return found(j, meeting[0], *first, first->value, std::fabs(value));
  }
  BiasBeyondRoom sum = found(j, j, AddedConstant{"sum"}, value, std::fabs(value));
  sum.summed = known ? meeting : worst.from;
  if (known) {
    sum.parts = parts;
    sum.constants = constants;
    sum.entry = describeEntry(worst.values.getShape(), at);
  }
  return sum;
}

std::string NeuralNet::describeLayer(const TcNode& node)
{
  const auto named = [](const TcNode& n) {
    return (!n.getName().empty() && !n.hasGeneratedName()) || !n.getFileNodeNames().empty();
  };
  if (named(node))
    return node.getTypeAndNameAsString();
  // A layer the model did not name is known by the layer it follows, that one by its name or kind
  // alone, the input by the file's name for it.
  const std::vector<TcNode*>& inputs = node.getInputNodes();
  if (inputs.empty() || inputs[0] == nullptr)
    return node.getKindAsString();
  const TcNode& before = *inputs[0];
  std::string after;
  if (before.getType() == INPUT_NODE)
    after = before.getFileNodeNames().empty() ? "the input" : "input " + before.getFileNodeNames();
  else
    after = named(before) ? before.getTypeAndNameAsString() : before.getKindAsString();
  return node.getKindAsString() + " (after " + after + ")";
}

std::string NeuralNet::describeHeldRoom(const BiasBeyondRoom& found, int addedBits)
{
  // Each bit added to the integer part precision doubles every room.
  const double room = std::ldexp(found.limit, addedBits);
  return std::ldexp(1.0, std::ilogb(room)) == room ? "2^" + std::to_string(std::ilogb(room))
                                                   : IntegerRange::figure(room);
}

std::string NeuralNet::describeReach(const TensorCircuit& tc, const BiasBeyondRoom& found)
{
  // A constant a later layer carries unscaled reaches the room at that layer's output.
  if (found.reachedIndex == found.layerIndex)
    return "reaches ";
  return "gives " + IntegerRange::figure(found.largest) + " at the output of the " +
         describeLayer(tc.getNode(found.reachedIndex)) + " layer, reaching ";
}

std::string NeuralNet::describeSum(const TensorCircuit& tc, const BiasBeyondRoom& found)
{
  constexpr std::size_t named = 4;
  std::vector<std::string> items;
  bool clause = false;
  for (std::size_t k = 0; k < found.summed.size() && k < named; ++k) {
    const TcNode& node = tc.getNode(found.summed[k]);
    const std::optional<AddedConstant> added = getAddedConstant(node);
    const double value = k < found.parts.size() ? found.parts[k] : added.has_value() ? added->value : 0;
    const std::string own =
        k < found.constants.size() ? IntegerRange::figure(found.constants[k]) : IntegerRange::figure(value);
    // A constant a pool or a mean brings to another value at the entry is named as the layer has
    // it, and what it gives there.
    const std::string there =
        own == IntegerRange::figure(value) ? std::string() : ", which gives " + IntegerRange::figure(value) + " there";
    clause = clause || !there.empty();
    items.push_back("the " + describeLayer(node) + " layer's " +
                    (added.has_value() ? added->what + " of " + own + there : "constant"));
  }
  if (found.summed.size() > named)
    items.push_back("the constants of " + std::to_string(found.summed.size() - named) + " more layers");
  std::string list;
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (k > 0)
      list.append(k + 1 == items.size() ? (clause ? ", and " : " and ") : ", ");
    list.append(items[k]);
  }
  return list + " add up to " + IntegerRange::figure(found.value) + " at " +
         (found.entry.empty() ? std::string() : found.entry + " of ") + "the output of the " +
         describeLayer(tc.getNode(found.reachedIndex)) + " layer, reaching ";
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
    advice = change + " before compile (" +
             describeHeldRoom(*found, precisions->integer - he.getHeConfigRequirement().integerPartPrecision) +
             " holds it)";
  } else
    advice = InputValueCheck::describeNoHoldingPrecision(he, 2 * needed);
  // The output layer's values scale with its weights and bias: the network's outputs come back
  // scaled alike. An added constant does not scale the values it is added to.
  if (found->layerIndex == outputLayerIndex && found->what == "bias") {
    const std::string by = "1e" + std::to_string(getScalingPowerOfTen(largest, limit));
    advice = "divide the layer's weights and bias by " + by + " and multiply the network's outputs by " + by +
             (precisions.has_value() ? ", or " : "; ") + advice;
  }
  const std::string subject = found->summed.empty() ? "the " + describeLayer(node) + " layer's " + found->what +
                                                          " holds " + IntegerRange::figure(found->value) + ", which " +
                                                          describeReach(tensorCircuit, *found)
                                                    : describeSum(tensorCircuit, *found);
  throw std::invalid_argument(
      std::string(profileVal.getIsModelEncrypted() ? "HeModel.encode_encrypt: " : "HeModel.encode: ") + subject +
      IntegerRange::figure(limit) +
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
