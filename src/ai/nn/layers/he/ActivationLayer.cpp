/*
 * Evaluates a square or a polynomial on every element of one encrypted tensor, and computes its
 * gradient. init encrypts the coefficients when the node's parameters are encrypted, and forward
 * picks the plain or the encrypted evaluation from the same node fields. Around the evaluation
 * forward may split a dimension, compress, decompress and merge, in that order. coeffTiles is
 * filled by encryptCoeffs or load and read by forward, save and the tile accounting.
 * calculateOutputLayout has to announce the layout that forward's split or merge produces.
 */
#include "ai/nn/layers/he/ActivationLayer.h"

#include "ai/nn/network/NeuralNet.h"
#include "ai/nn/network/TransformerCircuitSemantics.h"
#include "ai/profile/ModelMode.h"
#include "ai/tc/NeuralNetContext.h"
#include "ai/tc/nodes/PolyNode.h"
#include "circuit/schedule/SchedulerHints.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/algorithms/TTRemapOps.h"
#include "math/functions/TTFunctionEvaluator.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/HybridDevicePolicy.h"

#include <algorithm>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace orvane {

namespace {

// ActivationHintBlock holds the scheduler-hint block around the evaluation: end closes it, and
// the destructor closes it when an exception left it open.
class ActivationHintBlock
{
public:
  explicit ActivationHintBlock(const HeContext& heVal) : he(heVal)
  {
    circuit::SchedulerHints::startBlock(he, circuit::SchedulerHints::EMBARRASSINGLY_PARALLEL, true);
  }
  ~ActivationHintBlock()
  {
    // After a normal finish open is false and this does nothing. During unwinding it closes the
    // block and swallows a second failure, because an exception leaving the destructor would
    // terminate the program.
    if (open) {
      try {
        circuit::SchedulerHints::endBlock(he, circuit::SchedulerHints::EMBARRASSINGLY_PARALLEL);
      } catch (...) { // NOLINT(bugprone-empty-catch): the evaluation's own exception is on its way
      }
    }
  }
  // A copy would close the same block a second time.
  ActivationHintBlock(const ActivationHintBlock&) = delete;
  ActivationHintBlock& operator=(const ActivationHintBlock&) = delete;

  void end()
  {
    // Cleared before endBlock, so that if endBlock throws the destructor does not try to close the
    // block again.
    open = false;
    circuit::SchedulerHints::endBlock(he, circuit::SchedulerHints::EMBARRASSINGLY_PARALLEL);
  }

private:
  const HeContext& he;
  bool open = true;
};

// activationCoeffsText returns "[c0,c1,...]".
std::string activationCoeffsText(const std::vector<double>& coeffs)
{
  std::ostringstream res;
  res << "[";
  for (std::size_t i = 0; i < coeffs.size(); ++i)
    res << (i > 0 ? "," : "") << coeffs[i];
  res << "]";
  return res.str();
}

} // namespace

ActivationLayer::ActivationLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex)
    : HeLayer(he, nnContext, layerIndex, {})
{
  // The discarded polyNode call below is a check: its reference cast throws std::bad_cast, so no
  // layer gets built on another node class.
  type = POLY_NODE;
  (void)polyNode();
}

// Only the base is copied, so coeffTiles starts empty until encryptCoeffs or load fills it. load
// uses such a clone as its scratch object.
ActivationLayer::ActivationLayer(const ActivationLayer& other) : HeLayer(other) {}

ActivationLayer::~ActivationLayer() = default;

std::shared_ptr<HeLayer> ActivationLayer::shallowClone() const { return std::make_shared<ActivationLayer>(*this); }

const PolyNode& ActivationLayer::polyNode() const { return dynamic_cast<const PolyNode&>(getTcNode()); }

bool ActivationLayer::isTransformerMode() const { return getMode() == ModelMode::TRANSFORMER_MODE; }

// ---------------------------------------------------------------- the node's rules

bool ActivationLayer::isNormalizedPolyMode() const { return polyNode().isNormalizedPolyMode(); }

EvalType ActivationLayer::getPolyEvalType() const
{
  validateInit();
  return polyNode().getPolyEvalType();
}

bool ActivationLayer::isNegate() const { return polyNode().isNegate(); }

// ---------------------------------------------------------------- initialisation

void ActivationLayer::init(const TcNode& node)
{
  initCommonInfo(node, true);
  validateInputShapesInInit();
  // Runs before the weights are marked, so if encryption throws during a first init, forward still
  // refuses to run.
  encryptCoeffs();
  loadWeightsFromPlain(node);
}

int ActivationLayer::getNumCoeffTiles() const
{
  const PolyNode& node = polyNode();
  if (node.activationType != PolyNode::polyActivation || !node.isEncryptedParameters())
    return 0;
  // A normalised polynomial has no tile for its highest coefficient: 4 coefficients make 3 tiles,
  // for powers 0 to 2. load compares this number with the saved count.
  return static_cast<int>(node.coeffs.size()) - (isNormalizedPolyMode() ? 1 : 0);
}

void ActivationLayer::encryptCoeffs()
{
  const PolyNode& node = polyNode();
  if (node.activationType != PolyNode::polyActivation || !node.isEncryptedParameters())
    return;
  const int n = getNumCoeffTiles();

  // The free coefficient is added after the powers have been multiplied by the others, so with
  // automatic bootstrapping it meets the result one chain index above them.
  const int c0 = inputChainIndexes.at(0);
  int freeChainIndex = c0;
  int otherChainIndex = c0;
  if (he.getAutomaticBootstrapping()) {
    const int b = he.getChainIndexAfterBootstrapping();
    const int base = getNeuralNetContext().getNeuralNet().getProfile().getBaseChainIndex();
    // With b = 5 and base = 10, an input at c0 = 3 gives 5 for the higher coefficients and min(10,
    // 6) = 6 for the free one. At c0 = 8 both are 8. base caps the free index: with b = base = 10
    // and c0 = 3 both are 10.
    otherChainIndex = std::max(b, c0);
    freeChainIndex = std::min(base, c0 > b ? c0 : b + 1);
  }

  const Encoder encoder(he);
  std::vector<CTile> tiles;
  tiles.reserve(n);
  for (int i = 0; i < n; ++i) {
    // The coefficient fills every slot, so one tile serves all elements of the input whatever
    // their layout.
    const std::vector<double> values(he.slotCount(), node.getActualCoeffs().at(i));
    tiles.emplace_back(he);
    encoder.encodeEncrypt(tiles.back(), values, i == 0 ? freeChainIndex : otherChainIndex);
  }
  // Replaced only after every tile is encrypted, so an exception above keeps the previous set.
  coeffTiles = std::move(tiles);
}

// ---------------------------------------------------------------- running

void ActivationLayer::forward(const CTensors& inputs, CTileTensor& output) const
{
  TimerSection timer("ActivationLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  const PolyNode& node = polyNode();
  const bool verbose = isVerbose();
  // Every later step changes this copy in place; the input tensor stays as it was.
  output = *inputs[0];

  const bool transformer = isTransformerMode();
  // The split comes before the shape is recorded and before compression, so decompression returns
  // to the split layout that calculateOutputLayout announces for a root.
  if (transformer && node.getTags().contains(TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_ROOT)) {
    TimerSection pre("preprocessing");
    output.clearUnknowns();
    TTRemapOps::splitDimensionExcessLogical(output, 1, 2);
    if (verbose)
      output.printInfo("   Preprocessing: splitting dim ");
  }

  // The policy changes the context's default device for the span of this call only.
  HybridDevicePolicy policy(const_cast<HeContext&>(he), output);

  // Held by value, because compression replaces output while getUncompress still needs the earlier
  // shape.
  const TTShape uncompressedShape = output.getShape();
  const bool compress = node.getRequiresCompress(uncompressedShape);
  if (compress) {
    TimerSection pre("preprocessing");
    if (verbose)
      std::cout << "   Preprocessing: compressing" << std::endl;
    output = TTRemapOps::getCompress(output);
    if (verbose)
      output.printInfo("      Result");
  }

  // Declared after the device policy, so on an exception the hint block closes while the policy is
  // still in force.
  ActivationHintBlock block(he);
  const TTFunctionEvaluator evaluator(he);
  if (node.activationType == PolyNode::squareActivation) {
    if (verbose)
      std::cout << "   Squaring" << std::endl;
    output.square();
  } else if (node.activationType == PolyNode::polyActivation && node.isEncryptedParameters()) {
    if (verbose)
      std::cout << "   poly-eval-encrypted" << std::endl;
    // This branch stands before the plain one, whose test also matches a node with encrypted
    // parameters. The flag tells the evaluator whether the leading coefficient was left out of the
    // tiles.
    evaluator.polyEvalInPlace(output, coeffTiles, isNormalizedPolyMode());
  } else if (node.activationType == PolyNode::polyActivation) {
    if (verbose) {
      std::cout << "   Poly-eval of " << node.getTypeAndNameAsString() << " " << activationCoeffsText(node.coeffs)
                << std::endl;
      std::cout << "      actual coeffs account for inputScale=" << node.getInputScaleFactors().at(0)
                << ", outputScale=" << node.getOutputScaleFactor()
                << ", normalization=" << PrintUtils::boolToString(isNormalizedPolyMode())
                << ", negation=" << PrintUtils::boolToString(node.getNegation()) << std::endl;
      std::cout << "      actualCoeffs: " << activationCoeffsText(node.getActualCoeffs()) << std::endl;
    }
    evaluator.polyEvalInPlace(output, node.getActualCoeffs(), node.getPolyEvalType());
  } else {
    throw std::runtime_error("Unsupported activation type: " + node.activationType);
  }
  if (node.getNegation()) {
    if (verbose)
      std::cout << "   negating" << std::endl;
    output.negate();
  }
  // Closed here so that decompression and merging stay outside the hinted block.
  block.end();

  if (compress) {
    if (verbose) {
      std::cout << "   decompressing.";
      output.printInfo("      before decompressing");
    }
    // Back to the layout the evaluation started from (the input's, or its transformer split).
    output = TTRemapOps::getUncompress(output, uncompressedShape);
  }

  if (transformer && node.getTags().contains(TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_END)) {
    TimerSection post("postprocessing");
    if (verbose)
      output.printInfo("   Postprocessing: before merging dims");
    // Undoes the split made at the group's root. It follows decompression, so it works on the
    // split layout and not on the compressed one.
    TTRemapOps::specialMergeDimensions(output, 2, 1);
  }
}

void ActivationLayer::backward(const CTileTensor& outputGradient, const CTensors& inputs,
                               std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  TimerSection timer("ActivationLayer::backward");
  validateInitWeights();
  validateInputs(inputs);
  // The gradient is built from plain values and does not use coeffTiles, so encrypted parameters
  // are refused, for the square too.
  always_assert(!getTcNode().isEncryptedParameters());
  always_assert(inputs.size() == 1);
  const PolyNode& node = polyNode();
  const double o = node.getOutputScaleFactor();

  auto g = std::make_shared<CTileTensor>(*inputs[0]);
  if (node.activationType == PolyNode::squareActivation) {
    // The same s / o factor as in the polynomial case, where s is the input scale: 2 * (input / s)
    // * (s / o) is input * 2 / o, so s cancels out.
    g->multiplyScalar(2.0 / o);
  } else if (node.activationType == PolyNode::polyActivation) {
    const double s = node.getInputScaleFactors().at(0);
    g->multiplyScalar(1.0 / s);
    std::vector<double> derivative;
    // Coefficient i moves to power i - 1. For coefficients [1, 2, 3] with s = 2 and o = 4 the list
    // is [1, 3], from 1 * 2 * 0.5 and 2 * 3 * 0.5. An input of 10 was divided to 5 above and gives
    // 1 + 3 * 5 = 16. A single coefficient leaves the list empty, for which all_of is true, so it
    // takes the zero path.
    for (std::size_t i = 1; i < node.coeffs.size(); ++i)
      derivative.push_back(static_cast<double>(i) * node.coeffs[i] * (s / o));
    // A constant polynomial has the zero derivative, which the evaluator does not take.
    if (std::all_of(derivative.begin(), derivative.end(), [](double c) { return c == 0.0; }))
      g->multiplyScalar(0.0);
    else
      TTFunctionEvaluator(he).polyEvalInPlace(*g, derivative, node.getPolyEvalType());
  } else {
    throw std::runtime_error("Unsupported activation type: " + node.activationType);
  }
  // The chain rule: an output gradient at scale o turns the s / o factor into s, the input's
  // scale.
  g->multiply(outputGradient);
  inputGradients.push_back(g);
}

TensorDimensionMapping ActivationLayer::calculateOutputLayout(const TcNode& /*node*/) const
{
  // The unnamed argument is not used; the layer asks its own node.
  const PolyNode& node = polyNode();
  const bool root = node.getTags().contains(TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_ROOT);
  const bool end = node.getTags().contains(TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_END);
  if (!isTransformerMode() || (!root && !end))
    return inputLayouts.at(0);

  // Original dims 0, 1, 2 over three packed dims: the features in packed 1 (regular) or spread
  // over packed 1 and 2 (split).
  const TensorDimensionMapping regular = TensorDimensionMapping::createOriginalToPackedGeneral({{}, {1}, {2, 0}}, 3);
  const TensorDimensionMapping split = TensorDimensionMapping::createOriginalToPackedGeneral({{}, {1, 2}, {}}, 3);
  const std::vector<int> inShape = node.inputShapes.at(0).getDimSizes();
  if (root)
    always_assert(inputLayouts.at(0) == regular);
  else
    always_assert(inputLayouts.at(0) == split);
  // Only the feature dimension may exceed 1, as in [1, 768, 1]. The split mapping gives dimensions
  // 0 and 2 no packed dimension, which loses nothing while their size is 1.
  always_assert(inShape.size() == 3);
  always_assert(inShape.at(0) == 1);
  always_assert(inShape.at(2) == 1);
  return root ? split : regular;
}

// ---------------------------------------------------------------- accounting

std::map<int, int> ActivationLayer::getUsedConstantTiles() const
{
  validateInitWeights();
  if (!getTcNode().isEncryptedParameters())
    return HeLayer::getUsedConstantTiles();
  // Encrypted coefficients are counted by getUsedTiles, not as constants.
  return {};
}

std::map<int, int> ActivationLayer::getUsedTiles() const
{
  validateInitWeights();
  if (!getTcNode().isEncryptedParameters())
    return HeLayer::getUsedTiles();
  std::map<int, int> res;
  // Three tiles at chain index 5 and one at 6 give {5: 3, 6: 1}. A square node has no coefficient
  // tiles, so its map is empty.
  for (const CTile& t : coeffTiles)
    ++res[t.getChainIndex()];
  return res;
}

std::pair<int64_t, int64_t> ActivationLayer::getEstimatedMemoryUsageBytes() const
{
  validateInitWeights();
  always_assert(getNeuralNetContext().getNeuralNet().getProfile().getLazyMode() != NONE);
  return getEstimatedMemoryUsageBytesAlwaysAwakeLayer();
}

// ---------------------------------------------------------------- saved form

std::streamoff ActivationLayer::save(std::ostream& stream) const
{
  const std::streamoff start = stream.tellp();
  HeLayer::save(stream);
  if (getTcNode().isEncryptedParameters()) {
    // The count is written even when it is 0, as for a square node with encrypted parameters,
    // because load tests the same flag and then expects a count.
    BinIoUtils::writeInt32(stream, static_cast<int32_t>(coeffTiles.size()));
    for (const CTile& t : coeffTiles)
      t.save(stream);
  }
  return static_cast<std::streamoff>(stream.tellp()) - start;
}

std::streamoff ActivationLayer::load(std::istream& stream)
{
  const std::streamoff start = stream.tellg();
  const std::shared_ptr<HeLayer> copy = shallowClone();
  // The qualified call bypasses virtual dispatch; a plain load call would enter this method again
  // and recurse without end. Reading into the clone leaves this layer untouched if the stream
  // fails.
  copy->HeLayer::load(stream);
  std::vector<CTile> tiles;
  if (getTcNode().isEncryptedParameters()) {
    // The count sizes the tiles built below: it must be the node's before any is built.
    const int32_t count = BinIoUtils::readInt32(stream);
    const int expected = getNumCoeffTiles();
    if (count != expected)
      throw std::runtime_error("Unexpected number of coefficient tiles " + std::to_string(count) + ", the node needs " +
                               std::to_string(expected));
    tiles.reserve(count);
    for (int32_t i = 0; i < count; ++i) {
      tiles.emplace_back(he);
      tiles.back().load(stream);
    }
  }
  // All reading is done by now. With plain parameters tiles is empty, so coefficient tiles held
  // before are dropped.
  takeLoadedBase(*copy);
  coeffTiles = std::move(tiles);
  return static_cast<std::streamoff>(stream.tellg()) - start;
}

} // namespace orvane
