/*
 * Supplies the behaviour circuit nodes inherit, which derived classes override where they differ.
 * Plain and encrypted execution throw by default, while the scale and capability queries give
 * conservative answers. Shapes and scale factors are pulled from the input nodes, so those must be
 * settled before this node's own steps run. Weight names, declared shapes and values are separate
 * lists joined by position. Configuration, context and verbosity are reached through the owning
 * circuit, and asking for them without one throws.
 */
#include "ai/tc/nodes/TcNode.h"

#include "ai/tc/TensorCircuit.h"
#include "hebase/HeContext.h"
#include "hebase/utils/AssertError.h"
#include "math/tile/TileTensor.h"

#include <climits>
#include <sstream>
#include <stdexcept>

namespace orvane {

TcNode::TcNode(const std::vector<std::string>& weightNames)
    : weightNames(weightNames), plainWeightShapes(weightNames.size()), plainWeights(weightNames.size())
{}

// The value list is sized by the weight names, not by the other node's values, so a copy of a node
// whose values were cleared still has one empty slot per weight.
TcNode::TcNode(const TcNode& other)
    : SaveableBasic(other), inputShapes(other.inputShapes), outputShape(other.outputShape),
      perFeatureScalesPropagation(other.perFeatureScalesPropagation),
      inputPerFeatureScaleFactors(other.inputPerFeatureScaleFactors),
      outputPerFeatureScaleFactors(other.outputPerFeatureScaleFactors), name(other.name), tags(other.tags),
      outputMetadata(other.outputMetadata), inputScaleFactors(other.inputScaleFactors), weightNames(other.weightNames),
      plainWeightShapes(other.plainWeightShapes), plainWeights(other.weightNames.size()), index(other.index)
{}

TcNode::~TcNode() = default;

int TcNode::getNumParameters() const { return 0; }

void TcNode::stepValidateAndInitPlainInfo()
{
  if (inputNodes.empty())
    return;
  // The input nodes must have derived their output shapes already, so validation has to run from
  // the circuit's inputs towards its outputs.
  inputShapes.clear();
  for (const TcNode* in : inputNodes)
    inputShapes.push_back(in->outputShape);
}

void TcNode::stepInitRandomWeights(double low, double high, double sparseRate)
{
  for (std::size_t i = 0; i < plainWeightShapes.size(); ++i) {
    DoubleTensor weight(plainWeightShapes[i]);
    weight.initRandom(low, high, sparseRate);
    // The slot must exist: after clearPlainWeights has emptied the list, at() throws
    // std::out_of_range instead of growing it.
    plainWeights.at(i) = std::move(weight);
  }
}

void TcNode::stepClearConfidentialInfo() {}

DoubleTensor TcNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& /*inputs*/) const
{
  throw std::runtime_error("not implemented");
}

std::vector<DoubleTensor> TcNode::tcComputeBackwardPlain(const DoubleTensor& /*outputGradient*/,
                                                         const std::vector<DoubleTensor>& /*inputs*/) const
{
  throw std::runtime_error("not implemented");
}

void TcNode::stepRunHe(const std::vector<std::shared_ptr<const CTileTensor>>& /*inputs*/, CTileTensor& /*output*/) const
{
  throw std::runtime_error("not imeplemented");
}

bool TcNode::isOutputScaleIndependentOfInputScale() const { return false; }

void TcNode::initScaleHandlingMembers()
{
  // The list is sized first because setInputScaleFactor writes by checked index and asserts on the
  // size.
  inputScaleFactors.resize(inputNodes.size());
  for (std::size_t i = 0; i < inputNodes.size(); ++i)
    setInputScaleFactor(inputNodes[i]->getOutputScaleFactor(), static_cast<int>(i));
}

void TcNode::updatePerFeatureScaleFactors(const std::vector<double>& /*scales*/, bool /*isInput*/)
{
  throw std::runtime_error("Setting per-feature scales is not supported for " + getKindAsString() + " layer");
}

void TcNode::setInputScaleFactor(double scale, int index)
{
  inputScaleFactors.at(index) = scale;
  if (isOutputScaleIndependentOfInputScale())
    return;
  // A scale that follows the input is only defined for a single input; a node with several must
  // override isOutputScaleIndependentOfInputScale to get past this point.
  always_assert(inputNodes.size() == 1);
  always_assert(inputScaleFactors.size() == 1);
  outputMetadata.scaleFactor = scale;
}

void TcNode::setOutputScaleFactor(double scale)
{
  outputMetadata.scaleFactor = scale;
  if (isOutputScaleIndependentOfInputScale())
    return;
  always_assert(inputNodes.size() <= 1);
  always_assert(inputScaleFactors.size() == inputNodes.size());
  inputScaleFactors.at(0) = scale;
}

bool TcNode::initiatesPerFeatureScales() const { return false; }
bool TcNode::canAbsorbPerFeatureScales() const { return false; }
bool TcNode::canPropagatePerFeatureScales() const { return false; }
bool TcNode::isMultiplicativeBinaryOp() const { return false; }
int TcNode::getExpectedNumInputs() const { return 1; }

bool TcNode::isEncryptedParameters() const { return requireCircuit().getConfig().isEncryptedMode; }

int TcNode::getMinApplicableTileOrder() const { return outputShape.getOrder(); }

// A temporary default node is built just to ask for its name, so a type the factory refuses throws
// here too.
std::string TcNode::convertTypeToString(NodeType type) { return constructByType(type)->getTypeAsString(); }

const std::string TcNode::TAG_FILE_RESHAPE = "tagFileReshape";
const std::string TcNode::TAG_FILE_FLATTEN = "tagFileFlatten";
const std::string TcNode::TAG_FILE_NODES = "tagFileNodes:";

bool TcNode::hasGeneratedName() const { return name.ends_with(GENERATED_NAME_SUFFIX); }

std::string TcNode::getFileNodeNames() const
{
  // The set is sorted, so the first entry not less than the prefix is the first tag starting with
  // it, if there is one.
  const auto it = tags.lower_bound(TAG_FILE_NODES);
  if (it == tags.end() || !it->starts_with(TAG_FILE_NODES))
    return "";
  return it->substr(TAG_FILE_NODES.size());
}

void TcNode::setFileNodeNames(const std::vector<std::string>& names)
{
  // Old tags go first, so a node carries at most one such tag after this call, and none when every
  // given name is empty.
  std::erase_if(tags, [](const std::string& tag) { return tag.starts_with(TAG_FILE_NODES); });
  std::vector<std::string> named;
  for (const std::string& n : names)
    if (!n.empty())
      named.push_back(n);
  if (named.empty())
    return;
  constexpr std::size_t listed = 4;
  std::string text;
  for (std::size_t k = 0; k < named.size(); ++k) {
    // Names a, b, c, d, e give "a, b, ..., e": k = 2 writes the dots, k = 3 is skipped and k = 4
    // is the last. Four names are listed in full.
    if (named.size() > listed && k >= 2 && k + 1 < named.size()) {
      if (k == 2)
        text += ", ...";
      continue;
    }
    text += (k > 0 ? ", " : "") + named[k];
  }
  tags.insert(TAG_FILE_NODES + text);
}

std::string TcNode::getKindAsString() const
{
  // The reshape tag wins if a node carries both.
  if (tags.contains(TAG_FILE_RESHAPE))
    return convertTypeToString(RESHAPE_NODE);
  if (tags.contains(TAG_FILE_FLATTEN))
    return convertTypeToString(FLATTEN_NODE);
  return getTypeAsString();
}

std::string TcNode::getTypeAndNameAsString() const
{
  // A generated name says nothing to the user: the file's nodes the layer was made from do.
  if (name.empty() || hasGeneratedName())
    if (const std::string file = getFileNodeNames(); !file.empty())
      return getKindAsString() + " (" + file + ")";
  if (name.empty())
    return getKindAsString();
  return getKindAsString() + " (" + name + ")";
}

int TcNode::getWeightIndexByName(const std::string& weightName) const
{
  // The first match wins if a name occurs twice.
  for (std::size_t i = 0; i < weightNames.size(); ++i)
    if (weightNames[i] == weightName)
      return static_cast<int>(i);
  throw std::invalid_argument("Node " + getTypeAndNameAsString() + " has no weight named '" + weightName + "'");
}

const DoubleTensor& TcNode::getPlainWeightByName(const std::string& weightName) const
{
  return plainWeights.at(getWeightIndexByName(weightName));
}

void TcNode::setPlainWeightShape(int index, const std::vector<int>& shape) { plainWeightShapes.at(index) = shape; }

void TcNode::setPlainWeight(int index, const DoubleTensor& weight) { plainWeights.at(index) = weight; }

void TcNode::setPlainWeight(int index, DoubleTensor&& weight) { plainWeights.at(index) = std::move(weight); }

void TcNode::keepOnlyFirstWeight()
{
  // Taking the minimum keeps an empty list empty; a plain resize to 1 would give a weightless node
  // a blank entry.
  weightNames.resize(std::min<std::size_t>(weightNames.size(), 1));
  plainWeightShapes.resize(std::min<std::size_t>(plainWeightShapes.size(), 1));
  plainWeights.resize(std::min<std::size_t>(plainWeights.size(), 1));
}

int64_t TcNode::productOf(const std::vector<int>& sizes)
{
  // Zeros are looked for first because the loop below can return early: {100000, 100000, 0} would
  // otherwise saturate before reaching its 0.
  for (int s : sizes)
    if (s == 0)
      return 0;
  int64_t res = 1;
  for (int s : sizes) {
    // The running product is within the int range here, so multiplying by another int cannot
    // overflow 64 bits. For {65536, 65536} it reaches 4294967296 and the result becomes INT64_MAX.
    res *= s;
    // Saturate once beyond the int range: no further non-zero int size brings it back.
    if (res > INT_MAX || res < INT_MIN)
      return res > 0 ? INT64_MAX : INT64_MIN;
  }
  return res;
}

int TcNode::checkedParameterCount(int64_t count) const
{
  // The saturated results of productOf lie outside the int range, so they are refused here as
  // well.
  if (count > INT_MAX || count < INT_MIN)
    throw std::overflow_error("Number of parameters of node " + getTypeAndNameAsString() +
                              " exceeds the 32-bit integer range");
  return static_cast<int>(count);
}

int TcNode::validateAxis(int axis) const
{
  const NnDataShape& first = inputShapes.at(0);
  const int order = first.getOrder();
  // For an input of order 4 the accepted axes are -4 to 3. Only the first input sets the range,
  // though the message lists the shapes of all inputs.
  if (axis < -order || axis >= order) {
    std::ostringstream msg;
    msg << "Illegal axis " << axis << " for " << getKindAsString() << " with input(s):";
    for (const NnDataShape& s : inputShapes)
      msg << "\n" << s.toString(VERBOSITY_REGULAR);
    throw std::runtime_error(msg.str());
  }
  if (axis < 0)
    axis += order;
  // This check follows the normalisation so that -4 on a 4-D input, which has just become 0, is
  // recognised as the batch.
  if (axis == 0 && !first.getModelSpecifiedFixedBatchSize())
    throw std::runtime_error("Illegal axis for " + getKindAsString() +
                             ", operation cannot be applied along a batch dimension (0) unless a model-specified "
                             "fixed batch size is effective.");
  return axis;
}

TensorCircuit& TcNode::requireCircuit() const
{
  // The accessors below all come through here, so the pointer is checked in one place before it is
  // dereferenced.
  if (tensorCircuit == nullptr)
    throw std::runtime_error("No tensor circuit object set");
  return *tensorCircuit;
}

TensorCircuit& TcNode::getTensorCircuit() const { return requireCircuit(); }

const HeContext& TcNode::getHeContext() const { return requireCircuit().getHeContext(); }

const NeuralNetConfig& TcNode::getNeuralNetConfig() const { return requireCircuit().getNeuralNetConfig(); }

int TcNode::getVerbosity() const { return requireCircuit().getConfig().verbosity; }

bool TcNode::isVerbose() const
{
  const TensorCircuit& tc = requireCircuit();
  if (tc.getConfig().verbosity <= 0)
    return false;
  // The context is asked for only once hasHeContext has confirmed it; a circuit without one counts
  // as verbose.
  return !tc.hasHeContext() || !tc.getHeContext().getTraits().getIsDebugEmpty();
}

const TensorCircuitConfig& TcNode::getConfig() const { return requireCircuit().getConfig(); }

bool TcNode::isFirstNode() const
{
  const TensorCircuit& tc = requireCircuit();
  const int inputIndex = tc.getInputNodeIndex();
  if (index == inputIndex)
    return true;
  // Nodes are matched by their index in the circuit, so the index must be the one the circuit
  // assigned.
  for (int fed : tc.getNodesFedByInput())
    if (fed == index)
      return true;
  return false;
}

} // namespace orvane
