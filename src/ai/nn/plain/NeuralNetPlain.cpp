// The plain network's initialisation (the accepted model files, the readers and their wrapped
// failures, the completion step), its input descriptions, its print, the weight comparison and the
// count of attention heads.

#include "ai/nn/plain/NeuralNetPlain.h"

#include "ai/io/IntegerRange.h"
#include "ai/model/NeuralNetPlainHook.h"
#include "ai/nn/network/NeuralNet.h"
#include "ai/nn/readers/NeuralNetJsonParser.h"
#include "ai/nn/readers/NeuralNetOnnxParser.h"
#include "ai/profile/HeProfile.h"
#include "ai/tc/nodes/ReshapeNode.h"
#include "ai/tc/nodes/TcNode.h"
#include "ai/tc/steps/StepInitRandomWeights.h"
#include "ai/tc/steps/StepLoadWeightsFromH5.h"
#include "ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"
#include "ai/weights/H5Parser.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/seal/RequirementUsability.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/FileInputStream.h"
#include "hebase/utils/FileUtils.h"
#include "hebase/utils/NestedFailure.h"
#include "math/tile/InputValueCheck.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace orvane {

namespace {

// The profile search reaches the plain network's head count through this hook.
const bool neuralNetPlainHookInstalled = installNeuralNetPlainHook([](const PlainModel& plain) {
  return dynamic_cast<const NeuralNetPlain&>(plain).getNumTransformerAttentionHeads();
});

// nnPrintShape writes a data shape as the plain models' prints do: "[batch,28,28,1]", the batch
// size in place of "batch" when the model fixes it.
std::string nnPrintShape(const NnDataShape& shape)
{
  std::string text = "[";
  const std::vector<int>& sizes = shape.getDimSizes();
  for (std::size_t i = 0; i < sizes.size(); ++i)
    text +=
        (i == 0 ? "" : ",") + (i == 0 && !shape.getModelSpecifiedFixedBatchSize() ? "batch" : std::to_string(sizes[i]));
  return text + "]";
}

const std::string onnxFailurePrefix = "Neural network architecture initialization from ONNX failed";
const std::string jsonFailurePrefix = "Neural network architecture initialization from JSON failed";
const std::string hdf5FailurePrefix = "Neural network loading weights from HDF5 failed";

} // namespace

NeuralNetPlain::NeuralNetPlain() = default;

NeuralNetPlain::~NeuralNetPlain() = default;

// ---------------------------------------------------------------- initialisation

void NeuralNetPlain::validateInitParams(const PlainModelHyperParams& hp, const std::vector<std::string>& names) const
{
  if (names.empty())
    throw std::runtime_error("Neural network initialization takes at least one file/stream, none were given");
  if (names.size() == 1) {
    const std::string ext = FileUtils::extractExtension(names[0]);
    if (ext == JSON) {
      if (!hp.initRandomWeights)
        throw std::runtime_error("Neural network initialization from a single JSON file is supported only while "
                                 "initializing random weights, by setting the hyperparameters initRandomWeights flag "
                                 "to true.");
    } else if (ext != ONNX) {
      throw std::runtime_error("Neural network initialization from a single file: The provided file named " + names[0] +
                               " has a name with invalid file extension. Extension must either be " + JSON + " or " +
                               ONNX);
    }
    return;
  }
  if (names.size() == 2) {
    if (hp.initRandomWeights)
      throw std::runtime_error("Neural network initialization from two files: cannot initialize random weights, "
                               "Hyperparameters initRandomWeights flag was set to true");
    if (FileUtils::extractExtension(names[0]) != HDF5 || FileUtils::extractExtension(names[1]) != JSON)
      throw std::runtime_error("Neural network initialization from two files: The provided files named " + names[0] +
                               " and " + names[1] + " have names with invalid file extensions. Extensions must be " +
                               HDF5 + " and " + JSON);
    return;
  }
  throw std::runtime_error("Neural network initialization takes no more than two files/streams, " +
                           std::to_string(names.size()) + " were given");
}

std::string NeuralNetPlain::getUndrawnWeightsReason(const PlainModelHyperParams& hp,
                                                    const std::vector<std::string>& fileNames) const
{
  if (hp.initRandomWeights)
    return "";
  if (fileNames.size() == 1 && FileUtils::extractExtension(fileNames[0]) == ONNX)
    return "its weights come from the file. Leave it unset, or set init_random_weights to True to draw random "
           "weights for the file's architecture";
  if (fileNames.size() == 2 &&
      std::ranges::any_of(fileNames, [](const std::string& f) { return FileUtils::extractExtension(f) == HDF5; }))
    return "its weights come from the HDF5 file. Leave it unset, or give the JSON architecture alone, with "
           "init_random_weights True, to draw random weights";
  return "";
}

void NeuralNetPlain::doInit(const PlainModelHyperParams& hp, const Streams& streams,
                            const std::vector<std::string>& names)
{
  initHelper(hp, streams, names);
}

void NeuralNetPlain::doInitFromFiles(const PlainModelHyperParams& hp, const std::vector<std::string>& files)
{
  initHelper(hp, {}, files);
}

void NeuralNetPlain::initHelper(const PlainModelHyperParams& hp, const Streams& streams,
                                const std::vector<std::string>& names)
{
  validateInitParams(hp, names);
  try {
    tensorCircuit.getConfig().plainPolyActivationCoeffsInEncryptedNn = hp.plainPolyActivationCoeffsInEncryptedNn;
    tensorCircuit.getConfig().plainBatchNormInEncryptedNn = hp.plainBatchNormInEncryptedNn;
    const bool fromStreams = !streams.empty();
    if (names.size() == 1) {
      if (FileUtils::extractExtension(names[0]) == ONNX) {
        if (fromStreams)
          initArchFromOnnxStream(*streams[0]);
        else
          initArchFromOnnxFile(names[0]);
      } else if (fromStreams) {
        initArchFromJsonStream(*streams[0]);
      } else {
        initArchFromJsonFile(names[0]);
      }
      completeArchInit();
      if (hp.initRandomWeights)
        initRandomWeights(hp);
      return;
    }
    // Two names: the architecture from the ".json" (second), the weights from the ".h5" (first).
    if (fromStreams) {
      initArchFromJsonStream(*streams[1]);
      initWeightsFromHdf5Stream(*streams[0]);
    } else {
      initArchFromJsonFile(names[1]);
      initWeightsFromHdf5File(names[0]);
    }
    completeArchInit();
  } catch (...) {
    // A half-built circuit must not outlive the failure: the base marks the model not
    // initialised, and a later initialisation starts from an empty circuit.
    resetArch();
    throw;
  }
}

void NeuralNetPlain::resetArch()
{
  tensorCircuit = TensorCircuit();
  tensorCircuit.setNeuralNetConfig(nullptr);
  nnContext = NeuralNetContext();
  layersOutputs.clear();
  layersInputsGradients.clear();
  layersWeightsGradients.clear();
}

void NeuralNetPlain::initFromArch(const PlainModelHyperParams& hp, const TensorCircuit& arch)
{
  if (!hp.initRandomWeights)
    throw std::runtime_error("Neural network initialization from architecture object must include initializing "
                             "random weights, using Hyperparameters initRandomWeights flag");
  initCommon(hp);
  try {
    tensorCircuit = arch;
    tensorCircuit.getConfig().plainPolyActivationCoeffsInEncryptedNn = hp.plainPolyActivationCoeffsInEncryptedNn;
    tensorCircuit.getConfig().plainBatchNormInEncryptedNn = hp.plainBatchNormInEncryptedNn;
    completeArchInit();
    initRandomWeights(hp);
  } catch (...) {
    resetArch();
    // The base's part returns to that of a new model: not initialised, default record.
    static_cast<PlainModel&>(*this) = static_cast<const PlainModel&>(NeuralNetPlain());
    throw;
  }
}

void NeuralNetPlain::initArchFromOnnxFile(const std::string& fileName)
{
  const PlainModelHyperParams& hp = getHyperParams();
  runWithNestedFailure(onnxFailurePrefix, [&] {
    NeuralNetOnnxParser(fileName, hp.modelSpecifiedFixedBatchSize, tensorCircuit, hp.initRandomWeights, VERBOSITY_NONE);
  });
}

void NeuralNetPlain::initArchFromOnnxStream(std::istream& stream)
{
  const PlainModelHyperParams& hp = getHyperParams();
  runWithNestedFailure(onnxFailurePrefix, [&] {
    NeuralNetOnnxParser(stream, hp.modelSpecifiedFixedBatchSize, tensorCircuit, hp.initRandomWeights, VERBOSITY_NONE);
  });
}

void NeuralNetPlain::initArchFromJsonFile(const std::string& fileName)
{
  // Named here: beside a weight file, the caller could not tell which file a refusal is about.
  try {
    runWithNestedFailure(jsonFailurePrefix, [&] { NeuralNetJsonParser::loadArchFromFile(fileName, tensorCircuit); });
  } catch (...) {
    rethrowNamingFiles({fileName});
  }
}

void NeuralNetPlain::initArchFromJsonStream(std::istream& stream)
{
  runWithNestedFailure(jsonFailurePrefix, [&] { NeuralNetJsonParser::loadArchFromStream(stream, tensorCircuit); });
}

void NeuralNetPlain::initWeightsFromHdf5File(const std::string& fileName)
{
  // The weights that do not fit the architecture are the weight file's, named as such.
  try {
    std::shared_ptr<H5Parser> h5Parser;
    runWithNestedFailure(hdf5FailurePrefix, [&] { h5Parser = std::make_shared<H5Parser>(fileName); });
    initWeightsFromHdf5(*h5Parser);
  } catch (...) {
    rethrowNamingFiles({fileName});
  }
}

void NeuralNetPlain::initWeightsFromHdf5Stream(std::istream& stream)
{
  std::shared_ptr<H5Parser> h5Parser;
  runWithNestedFailure(hdf5FailurePrefix, [&] { h5Parser = std::make_shared<H5Parser>(stream); });
  initWeightsFromHdf5(*h5Parser);
}

void NeuralNetPlain::initWeightsFromHdf5(const H5Parser& h5Parser)
{
  StepLoadWeightsFromH5(h5Parser).apply(tensorCircuit);
}

void NeuralNetPlain::initRandomWeights(const PlainModelHyperParams& hp)
{
  StepInitRandomWeights(hp.minRandValue, hp.maxRandValue, hp.sparseRate).apply(tensorCircuit);
}

void NeuralNetPlain::completeArchInit()
{
  nnContext.setTensorCircuit(&tensorCircuit);
  tensorCircuit.setNeuralNetConfig(&nnContext.getConfig());
  tensorCircuit.validateLegalSimpleCircuit();
  // Each window is checked against its input as its node is validated (SlidingWindowBounds).
  StepValidatePlainCircuitAndInitPlainInfo().apply(tensorCircuit);
  const bool channelsLast = tensorCircuit.getChannelsLast();
  nnContext.getConfig().setChannelsLast(channelsLast);
  tensorCircuit.getConfig().channelsLast = channelsLast;
  nnContext.getConfig().setFitMode(isFitMode());
}

// ---------------------------------------------------------------- descriptions

std::vector<PlainTensorMetadata> NeuralNetPlain::getInputsPlainTensorMetadata() const
{
  validateInit();
  const int batchDim = 0;
  std::vector<std::vector<int>> shapes = {
      tensorCircuit.getNode(tensorCircuit.getInputNodeIndex()).inputShapes.at(0).getDimSizes()};
  if (getHyperParams().modelSpecifiedFixedBatchSize) {
    always_assert(shapes.at(0).at(batchDim) >= 1);
  } else {
    always_assert(shapes.at(0).at(batchDim) == 0);
    shapes.at(0).at(batchDim) = -1;
  }
  if (isFitMode()) {
    // The labels take the network output's shape: the loss subtracts them from the output element
    // by element.
    std::vector<int> labels = tensorCircuit.getNode(tensorCircuit.getLastNodeIndex()).outputShape.getDimSizes();
    labels.at(batchDim) = shapes.at(0).at(batchDim);
    shapes.push_back(std::move(labels));
  }
  std::vector<PlainTensorMetadata> res;
  for (const std::vector<int>& shape : shapes)
    res.emplace_back(shape, true, batchDim);
  return res;
}

std::optional<int> NeuralNetPlain::getInputsBatchDim() const
{
  validateInit();
  return 0;
}

namespace {

// simulatedBiasBeyondRoom is the layer of plain whose bias or added constant, alone or summed,
// exceeds the room at its output under profile the most (NeuralNet::findBiasBeyondRoom): the network encoded on an
// empty context of the profile's requirement, which records every layer's chain index and scale as encode does and
// computes nothing.
std::optional<NeuralNet::BiasBeyondRoom> simulatedBiasBeyondRoom(const NeuralNetPlain& plain, const HeProfile& profile,
                                                                 const HeContext& option)
{
  const auto context = std::make_shared<EmptyContext>();
  context->imitateTraits(option.getTraits());
  context->init(profile.getHeConfigRequirement());
  HeProfile own = profile;
  own.setNoCircuitOptimization();
  const std::shared_ptr<HeModel> model = plain.getEmptyHeModel(*context);
  if (own.getIsModelEncrypted())
    model->encodeEncrypt(plain, own);
  else
    model->encode(plain, own);
  if (!model->isInitialized())
    throw std::runtime_error("the network takes no layout of the profile");
  return dynamic_cast<const NeuralNet&>(*model).findBiasBeyondRoom(plain.getTensorCircuit());
}

} // namespace

std::string NeuralNetPlain::getProfileRefusal(const HeProfile& profile, const HeContext& option) const
{
  const HeConfigRequirement& req = profile.getHeConfigRequirement();
  const int precision = req.integerPartPrecision;
  if (!isInitialized() || isFitMode() || req.automaticBootstrapping || precision < 0 ||
      tensorCircuit.getNumNodes() == 0)
    return "";
  // A layer's bias or added constant is added at its output and carried, summed with the others it
  // meets, by the layers after it that add to it or map it by an affine function: where even their
  // bound, times the largest scale each layer's output can have, stays below 2^(p - 1), the room at
  // chain index 0, every one fits.
  const double room = std::ldexp(1.0, precision - 1);
  if (!NeuralNet::mayReachRoom(tensorCircuit, room))
    return "";
  // Where each layer ends, and at what scale, only the network's encoding tells. Should it fail,
  // the output layer, which ends at chain index 0 at scale 1, is judged alone.
  std::optional<NeuralNet::BiasBeyondRoom> found;
  try {
    found = simulatedBiasBeyondRoom(*this, profile, option);
  } catch (...) {
    const int last = tensorCircuit.getLastNodeIndex();
    const std::optional<NeuralNet::AddedConstant> added = NeuralNet::getAddedConstant(tensorCircuit.getNode(last));
    if (added.has_value() && added->largest >= room)
      found =
          NeuralNet::BiasBeyondRoom{last, added->what, added->value, added->largest, room, 0, 1, last, {}, {}, {}, {}};
  }
  if (!found.has_value() || std::ilogb(found->largest) >= 60)
    return "";
  const TcNode& node = tensorCircuit.getNode(found->layerIndex);
  const double largest = found->largest;
  const double limit = found->limit;
  const bool output = found->layerIndex == tensorCircuit.getLastNodeIndex();
  // The integer part precision whose room there holds the constant: each bit doubles it.
  const int least = precision + std::ilogb(largest / limit) + 1;
  // The room that precision gives at the layer's chain index and scale.
  const std::string holds = NeuralNet::describeHeldRoom(*found, least - precision);
  const int fractional =
      IntegerRange::getFractionalHolding(option, req, least, req.fractionalPartPrecision,
                                         std::min(LEAST_ADVISED_FRACTIONAL_BITS, req.fractionalPartPrecision));
  const std::string bound = found->scale == 1 ? IntegerRange::describeBound(limit, found->chainIndex, req)
                                              : IntegerRange::figure(limit) +
                                                    ", the largest value the context holds at chain index " +
                                                    std::to_string(found->chainIndex) + " at the layer's scale";
  const std::string& what = found->what;
  std::string text;
  if (found->summed.empty())
    text = std::string(output ? "The output layer " : "The layer ") + NeuralNet::describeLayer(node) + " has " +
           (what[0] == 'a' ? "an " : "a ") + what + " of " + IntegerRange::figure(found->value) + ", which " +
           NeuralNet::describeReach(tensorCircuit, *found);
  else {
    text = NeuralNet::describeSum(tensorCircuit, *found);
    text[0] = 'T';
  }
  text += bound + ": encrypted, the network's outputs would come back wrong. To fit, ";
  // The output layer's values scale with its weights and bias, and the network's outputs alike; an
  // added constant does not scale the values it is added to.
  std::string scale;
  if (output && what == "bias") {
    const std::string by = "1e" + std::to_string(NeuralNet::getScalingPowerOfTen(largest, limit));
    scale = "divide the layer's weights and bias by " + by + " and multiply the network's outputs by " + by;
  }
  const std::string orScale = scale.empty() ? std::string() : ", or " + scale;
  const std::string explicitChange = fractional > 0 && profile.getExplicitRequirement()
                                         ? InputValueCheck::describeExplicitChange(option, req, least, fractional)
                                         : std::string();
  if (!explicitChange.empty())
    return text + explicitChange + " (" + holds + " holds it)" + orScale;
  if (fractional > 0)
    return text + "call HeRunRequirements.set_integer_part_precision(" + std::to_string(least) + ")" +
           (fractional == req.fractionalPartPrecision
                ? std::string()
                : " and set_fractional_part_precision(" + std::to_string(fractional) + ") together") +
           " (" + holds + " holds it)" + orScale;
  const int level = req.securityLevel;
  const std::string none = "no profile at " + (level > 0 ? std::to_string(level) + "-bit" : std::string("this")) +
                           " security has the " + std::to_string(least) + " integer bits that would hold it";
  const std::string smaller = found->summed.empty() ? "the layer's " + what : std::string("the constants");
  return text + (scale.empty() ? smaller + " must be smaller: " + none : scale + "; " + none);
}

std::shared_ptr<HeModel> NeuralNetPlain::getEmptyHeModel(const HeContext& he) const
{
  return std::make_shared<NeuralNet>(he);
}

TensorCircuit& NeuralNetPlain::assignNetwork(const NeuralNetConfig& config, const TensorCircuit& tc)
{
  nnContext.getConfig() = config;
  tensorCircuit = tc;
  nnContext.setTensorCircuit(&tensorCircuit);
  nnContext.setNeuralNet(nullptr);
  tensorCircuit.setNeuralNetConfig(&nnContext.getConfig());
  return tensorCircuit;
}

void NeuralNetPlain::completeAssignedInit(const PlainModelHyperParams& hp)
{
  initCommon(hp);
  nnContext.getConfig().setFitMode(isFitMode());
}

int64_t NeuralNetPlain::getClientPlainCopyBytes() const
{
  if (isFitMode())
    return 0;
  int64_t res = 0;
  for (int i = 0; i < tensorCircuit.getNumNodes(); ++i)
    for (const DoubleTensor& weight : tensorCircuit.getNode(i).getPlainWeights())
      res += static_cast<int64_t>(weight.size()) * static_cast<int64_t>(sizeof(double));
  return res;
}

// ---------------------------------------------------------------- comparisons

namespace {

// nnSameLayerKind returns whether two layers at one place of two networks compute alike: of one
// type, or a flatten and a reshape that flattens (both keep the row-major order) on the same shapes.
bool nnSameLayerKind(const TcNode& a, const TcNode& b)
{
  if (a.getType() == b.getType())
    return true;
  const auto reshapeKinds = [](const TcNode& n) { return n.getType() == FLATTEN_NODE || n.getType() == RESHAPE_NODE; };
  return reshapeKinds(a) && reshapeKinds(b) && a.inputShapes == b.inputShapes && a.outputShape == b.outputShape;
}

// nnPrintSizes writes a weight tensor's shape: "[4, 6]".
std::string nnPrintSizes(const std::vector<int>& sizes)
{
  std::string res;
  for (const int size : sizes)
    res += (res.empty() ? "[" : ", ") + std::to_string(size);
  return res.empty() ? "[]" : res + "]";
}

// nnArchitectureMismatch is the refusal of compareWeights for networks that differ in what.
std::invalid_argument nnArchitectureMismatch(const std::string& what)
{
  return std::invalid_argument("PlainModel.compare_weights: " + what +
                               ", so their weights do not correspond. Compare a network with one of the same "
                               "architecture: the network decrypted from its encryption, or one read from the same "
                               "model file");
}

} // namespace

void NeuralNetPlain::compareWeights(const PlainModel& other, bool verbose, double eps) const
{
  const auto* model2 = dynamic_cast<const NeuralNetPlain*>(&other);
  if (model2 == nullptr)
    throw std::invalid_argument("PlainModel.compare_weights: the other model is a " + other.getKindName() +
                                ", not a neural-network model: compare this network with another network");
  const TensorCircuit& circuit2 = model2->getTensorCircuit();
  const int numLayers = tensorCircuit.getNumNodes();
  if (numLayers != circuit2.getNumNodes())
    // The input node is no layer: the counts are those the printouts show.
    throw nnArchitectureMismatch("this network has " + std::to_string(numLayers - 1) + " layers and the other " +
                                 std::to_string(circuit2.getNumNodes() - 1));
  // Every layer is checked before the first comparison prints; layers count from 1, past the input.
  const int inputIndex = tensorCircuit.getInputNodeIndex();
  for (int i = 0; i < numLayers; ++i) {
    const TcNode& layer1 = tensorCircuit.getNode(i);
    const TcNode& layer2 = circuit2.getNode(i);
    const std::string place = "layer " + std::to_string(i < inputIndex ? i + 1 : i) + " is " +
                              layer1.getTypeAndNameAsString() + " in this network and " +
                              layer2.getTypeAndNameAsString() + " in the other";
    if (!nnSameLayerKind(layer1, layer2))
      throw nnArchitectureMismatch(place);
    const std::vector<DoubleTensor>& weights1 = layer1.getPlainWeights();
    const std::vector<DoubleTensor>& weights2 = layer2.getPlainWeights();
    if (weights1.size() != weights2.size())
      throw nnArchitectureMismatch(place + ", with " + std::to_string(weights1.size()) + " and " +
                                   std::to_string(weights2.size()) + " weight tensors");
    for (std::size_t j = 0; j < weights1.size(); ++j)
      if (weights1[j].getShape() != weights2[j].getShape())
        throw nnArchitectureMismatch(place + ", its weight tensor #" + std::to_string(j) + " of shape " +
                                     nnPrintSizes(weights1[j].getShape()) + " in this network and " +
                                     nnPrintSizes(weights2[j].getShape()) + " in the other");
  }
  double sum = 0;
  int count = 0;
  for (int i = 0; i < numLayers; ++i) {
    const TcNode& layer1 = tensorCircuit.getNode(i);
    const std::vector<DoubleTensor>& weights1 = layer1.getPlainWeights();
    const std::vector<DoubleTensor>& weights2 = circuit2.getNode(i).getPlainWeights();
    for (std::size_t j = 0; j < weights1.size(); ++j) {
      const std::string title = "Layer " + layer1.getTypeAndNameAsString() + " weight tensor #" + std::to_string(j);
      const double diff = weights1[j].assertEquals(weights2[j], title, eps, false);
      if (verbose)
        std::cout << title << " diff: " << diff << std::endl;
      sum += diff;
      ++count;
    }
  }
  if (verbose)
    std::cout << "Average mse for " << count << " weight tensors: " << sum / count << std::endl;
}

void NeuralNetPlain::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  validateInit();
  // What the network is, then its mode, then its layers in the order they run (the input node is
  // the input shape's line).
  const std::vector<int> order = tensorCircuit.getGraph().getTopologicalOrder();
  const int inputIndex = tensorCircuit.getInputNodeIndex();
  if (!title.empty())
    out << title << ": ";
  out << getKindName() << " of " << order.size() - 1 << " layers and " << tensorCircuit.getNumParameters()
      << " parameters:" << std::endl;
  PlainModel::debugPrint("", verbosity, out);
  for (const int index : order) {
    if (index == inputIndex)
      continue;
    const TcNode& node = tensorCircuit.getNode(index);
    // A name the model did not give is left out.
    out << (node.getName().ends_with(StepValidatePlainCircuitAndInitPlainInfo::AUTO_NAME_SUFFIX)
                ? node.getKindAsString()
                : node.getTypeAndNameAsString())
        << ": ";
    for (std::size_t i = 0; i < node.inputShapes.size(); ++i)
      out << (i == 0 ? "" : " and ") << nnPrintShape(node.inputShapes[i]);
    out << " -> " << nnPrintShape(node.outputShape);
    if (const int parameters = node.getNumParameters(); parameters > 0)
      out << ", " << parameters << " parameters";
    out << std::endl;
  }
  out << "Expecting input of shape " << nnPrintShape(tensorCircuit.getNode(inputIndex).inputShapes.at(0)) << std::endl;
  out << "Returning output of shape "
      << nnPrintShape(tensorCircuit.getNode(tensorCircuit.getLastNodeIndex()).outputShape) << std::endl;
}

int NeuralNetPlain::getNumTransformerAttentionHeads() const
{
  for (int i = 0; i < tensorCircuit.getNumNodes(); ++i) {
    const TcNode& node = tensorCircuit.getNode(i);
    if (node.getType() != RESHAPE_NODE)
      continue;
    const NnDataShape& shape = dynamic_cast<const ReshapeNode&>(node).newShape;
    if (shape.getOrder() != 3) {
      std::ostringstream text;
      shape.debugPrint("", VERBOSITY_REGULAR, text);
      throw std::runtime_error("Expecting reshape to shapes of order 3. Got shape " + text.str() +
                               ". This model is either not a transformer, or an unsupported transformer type.");
    }
    if (shape.getDimSize(0) != 1 && shape.getDimSize(1) != 1)
      return shape.getDimSize(1);
  }
  throw std::runtime_error("Failed to find the reshape node that defines the number of attention heads. This model "
                           "is either not a transformer or an unsupported transformer type.");
}

} // namespace orvane
