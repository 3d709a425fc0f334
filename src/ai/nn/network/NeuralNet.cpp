/*
 * Serves a network once it is built: turns it back into a plain model, makes the client's encoder,
 * totals tiles and memory, and stores the reference values that debug runs compare against. Layers
 * and circuit nodes are walked in parallel by index, so layer i has to stay the implementation of
 * node i. Decryption and the tile and memory totals call validateInit before touching the layers,
 * and the debug setters check the mode before they store anything. The encoder depends on state
 * that init leaves behind, the plain twin and its limits, and rebuilds them from the encrypted
 * weights when they are absent.
 */
#include "ai/nn/network/NeuralNet.h"

#include "ai/model/ModelLoaders.h"
#include "ai/nn/io/NeuralNetIoEncoderImpl.h"
#include "ai/nn/layers/he/HeLayer.h"
#include "ai/nn/modes/NeuralNetModes.h"
#include "ai/nn/network/LazyLoadDirectory.h"
#include "ai/nn/plain/NeuralNetPlain.h"
#include "ai/tc/NeuralNetConfig.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "hebase/HeContext.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/PrintUtils.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

NeuralNet::NeuralNet() = default;

NeuralNet::NeuralNet(const HeContext& he) : HeModel(he) {}

// The layers go first: their lazily loaded weights may wake from the directory until then.
NeuralNet::~NeuralNet()
{
  // Explicit because members are destroyed in reverse order of declaration: lazyLoadDirectory is
  // declared after layers, so the implicit order would release the directory first.
  layers.clear();
  lazyLoadDirectory.reset();
}

std::string NeuralNet::getLazyLoadDirPath() const
{
  return lazyLoadDirectory != nullptr ? lazyLoadDirectory->getAbsolutePath() : getProfile().getLazyLoadDir();
}

// The links are addresses of this object and its members, so they hold only while the network
// stays at the same place in memory.
void NeuralNet::linkNetworkContext()
{
  nnContext.setTensorCircuit(&tensorCircuit);
  nnContext.setNeuralNet(this);
  tensorCircuit.setNeuralNetConfig(&nnContext.getConfig());
}

bool NeuralNet::isDebugMode() const { return hyperParams.debugMode; }

// ---------------------------------------------------------------- the HeModel operations

std::shared_ptr<PlainModel> NeuralNet::getPlainModel() const { return std::make_shared<NeuralNetPlain>(); }

std::shared_ptr<PlainModel> NeuralNet::decryptDecode() const
{
  validateInit();
  auto res = std::make_shared<NeuralNetPlain>();
  // The reference is to the circuit inside res, so decrypting into its nodes fills the model that
  // is returned.
  TensorCircuit& plainCircuit = res->assignNetwork(nnContext.getConfig(), tensorCircuit);
  // Every layer is checked before the first decryption.
  for (int i = 0; i < plainCircuit.getNumNodes(); ++i)
    layers.at(i)->validateDecryptDecode(plainCircuit.getNode(i));
  for (int i = 0; i < plainCircuit.getNumNodes(); ++i)
    layers.at(i)->decryptDecode(plainCircuit.getNode(i));
  // Set only after every node has its weights, and before completeAssignedInit finishes the model.
  plainCircuit.setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
  // The network of the plain model it was encrypted from, in that model's mode and settings.
  res->completeAssignedInit(hyperParams);
  return res;
}

// A predicting encoder gets the plain twin in one of three ways: the one init kept, one decrypted
// now when the secret key is present, or a callback that decrypts a saved copy later. In fit mode
// neither output sizes nor a twin are recorded.
std::shared_ptr<ModelIoEncoderImpl> NeuralNet::createIoEncoderImpl() const
{
  auto res = std::make_shared<NeuralNetIoEncoderImpl>(*this);
  if (!isFitMode()) {
    res->recordOutputSizes(layers.at(outputLayerIndex)->getOutputShape());
    res->setRangeNetwork(rangeNetwork, rangeLimits);
    if (rangeNetwork == nullptr && isRangeBounded()) {
      // The weights are encrypted (a loaded model): decrypted with the secret key, they give the twin.
      if (getHeContext().hasSecretKey()) {
        std::string refused;
        auto [plain, limits] = decryptRangeNetwork(&refused);
        if (plain != nullptr)
          res->setRangeNetwork(std::move(plain), std::move(limits));
        else
          res->setRangeUnavailable(NeuralNetIoEncoderImpl::RangeUnavailable::NO_WAY_BACK, std::move(refused));
      } else {
        // A key loaded later decrypts them then, from a copy of the model that outlives this one.
        std::ostringstream out;
        save(out);
        // Held by shared pointer so that copies of the callback share one serialised model instead
        // of duplicating it.
        auto saved = std::make_shared<const std::string>(std::move(out).str());
        res->setRangeSource([saved](const HeContext& context, std::string& refused) {
          std::istringstream in(*saved);
          const auto model = std::dynamic_pointer_cast<NeuralNet>(loadHeModel(context, in));
          return model != nullptr ? model->decryptRangeNetwork(&refused)
                                  : std::pair<std::shared_ptr<const NeuralNetPlain>, std::vector<double>>{};
        });
      }
    }
  }
  if (getMode().name == NeuralNetModes::convImageToCol) {
    const TcNode& spec = tensorCircuit.getNode(leadingFirstLayerIndex);
    // Checked before the reference cast, which would otherwise fail with a bare std::bad_cast.
    always_assert(spec.getType() == CONV_2D_NODE);
    res->setImageToColDetails(dynamic_cast<const ConvolutionNode&>(spec));
  }
  return res;
}

std::map<int32_t, int32_t> NeuralNet::getUsedTiles() const
{
  // Without this check an uninitialised network would return an empty map, which reads like a
  // model without weights.
  validateInit();
  std::map<int32_t, int32_t> res;
  // Layers with tiles at the same chain index are added up: {5: 10} and {3: 2, 5: 4} give {3: 2,
  // 5: 14}.
  for (const std::shared_ptr<HeLayer>& layer : layers)
    for (const auto& [chainIndex, count] : layer->getUsedTiles())
      res[chainIndex] += count;
  return res;
}

std::map<int32_t, int32_t> NeuralNet::getUsedConstantTiles() const
{
  validateInit();
  std::map<int32_t, int32_t> res;
  for (const std::shared_ptr<HeLayer>& layer : layers)
    for (const auto& [chainIndex, count] : layer->getUsedConstantTiles())
      res[chainIndex] += count;
  return res;
}

int64_t NeuralNet::getEstimatedModelMemoryUsageBytes() const
{
  validateInit();
  if (getProfile().getLazyMode() == NONE)
    return HeModel::getEstimatedModelMemoryUsageBytes();
  // Kept bytes add up over the layers, while running bytes count once, for the costliest layer.
  // Pairs (running, kept) of (30, 5), (50, 2) and (20, 4) give 11 + 50 = 61.
  int64_t resident = 0;
  int64_t largestRunning = 0;
  for (const std::shared_ptr<HeLayer>& layer : layers) {
    const auto [running, kept] = layer->getEstimatedMemoryUsageBytes();
    largestRunning = std::max(largestRunning, running);
    resident += kept;
  }
  return resident + largestRunning;
}

void NeuralNet::removeConfidentialInfo()
{
  // There is no validateInit here, so a network without layers passes through unchanged.
  for (const std::shared_ptr<HeLayer>& layer : layers)
    layer->removeConfidentialInfo();
}

bool NeuralNet::isNeuralNetVerbose() const { return NeuralNetConfig::verbosity >= 2; }

void NeuralNet::internalPrintScales() const
{
  // Scales come from the circuit's nodes, so no layer is needed to print them.
  for (int i = 0; i < tensorCircuit.getNumNodes(); ++i) {
    const TcNode& node = tensorCircuit.getNode(i);
    std::cout << "Layer scales " << i << " in=";
    printVectorAbbreviated(std::cout, node.getInputScaleFactors());
    std::cout << " out=" << node.getOutputScaleFactor() << " " << node.getTypeAndNameAsString() << std::endl;
  }
}

// ---------------------------------------------------------------- debug references

void NeuralNet::setPlainModelForDebug(const std::shared_ptr<NeuralNetPlain>& plain)
{
  if (!isDebugMode())
    throw std::runtime_error("NeuralNet.set_plain_model_for_debug: can set plain model only in debug mode.");
  // The pointer is shared, not the model copied: later changes the caller makes to plain show here
  // too.
  plainModelForDebug = plain;
}

void NeuralNet::setExpectedForwardLayersOutputs(const std::vector<DoubleTensor>& outputs) const
{
  if (!isDebugMode())
    throw std::runtime_error("NeuralNet.set_expected_forward_layers_outputs: can set expected outputs to compare with "
                             "only in debug mode.");
  // Can be set on a const network because the member is mutable. The length of the list is not
  // checked here.
  expectedForwardLayersOutputs = outputs;
}

void NeuralNet::setExpectedBackwardLayersInGradients(const std::vector<std::vector<DoubleTensor>>& gradients) const
{
  if (!isDebugMode() || !isFitMode())
    throw std::runtime_error(
        "NeuralNet.set_expected_backward_layers_in_gradients: can set expected inputs gradients to "
        "compare with only in debug mode and fit mode.");
  expectedBackwardLayersInGradients = gradients;
}

void NeuralNet::setExpectedBackwardLayersWeightsGradients(const std::vector<std::vector<DoubleTensor>>& gradients) const
{
  if (!isDebugMode() || !isFitMode())
    throw std::runtime_error("NeuralNet.set_expected_backward_layers_weights_gradients: can set expected weights "
                             "gradients to compare with only in debug mode and fit mode.");
  // Checked first, so that a short list changes no layer.
  if (gradients.size() < static_cast<std::size_t>(tensorCircuit.getNumNodes()))
    throw std::out_of_range(
        "NeuralNet.set_expected_backward_layers_weights_gradients: " + std::to_string(gradients.size()) +
        " entries for " + std::to_string(tensorCircuit.getNumNodes()) + " nodes");
  // These references go to the layers themselves, not to a member of the network. Entries past the
  // last node are ignored: of 5 entries for 3 nodes, 0 to 2 are used.
  for (int i = 0; i < tensorCircuit.getNumNodes(); ++i)
    layers.at(i)->setExpectedWeightsGradients(gradients.at(i));
}

} // namespace orvane
