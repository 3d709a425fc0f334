// The network's saved body and its loader.

#include "ai/nn/network/NeuralNet.h"

#include "ai/nn/layers/he/HeLayer.h"
#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/SaveableHeader.h"

#include <stdexcept>
#include <string>

namespace orvane {

namespace {

const bool neuralNetLoaderRegistered = Saveable::internalRegisterSaveable(
    "NeuralNet", [](const HeContext& he, const SaveableHeader& header, std::istream& stream) {
      auto obj = std::make_shared<NeuralNet>(he);
      obj->loadAfterLoadingHeader(stream, header);
      return std::static_pointer_cast<Saveable>(obj);
    });

// nnCheckLoadedIndex refuses a node index outside a loaded circuit of n nodes.
void nnCheckLoadedIndex(const char* what, int32_t index, int n)
{
  if (index < 0 || index >= n)
    throw std::runtime_error(std::string("NeuralNet.load: ") + what + " " + std::to_string(index) +
                             " outside the loaded circuit of " + std::to_string(n) + " nodes");
}

} // namespace

void NeuralNet::saveImpl(std::ostream& stream) const
{
  HeModel::saveImpl(stream);
  BinIoUtils::writeInt32(stream, inputLayerIndex);
  BinIoUtils::writeInt32(stream, leadingFirstLayerIndex);
  BinIoUtils::writeInt32(stream, outputLayerIndex);
  BinIoUtils::writeDouble(stream, inputScale);
  BinIoUtils::writeDouble(stream, outputScale);
  nnContext.save(stream);
  tensorCircuit.save(stream);
  for (const std::shared_ptr<HeLayer>& layer : layers)
    layer->save(stream);
}

void NeuralNet::loadImpl(std::istream& stream)
{
  HeModel::loadImpl(stream);
  // A loaded network has no plain twin: its encoder checks the input values alone.
  rangeNetwork.reset();
  rangeLimits.clear();
  try {
    inputLayerIndex = BinIoUtils::readInt32(stream);
    leadingFirstLayerIndex = BinIoUtils::readInt32(stream);
    outputLayerIndex = BinIoUtils::readInt32(stream);
    inputScale = BinIoUtils::readDouble(stream);
    outputScale = BinIoUtils::readDouble(stream);
    nnContext.load(stream);
    tensorCircuit.setHeContext(getHeContext());
    tensorCircuit.load(stream);
    const int n = tensorCircuit.getNumNodes();
    if (getIsCircuitOptimization()) {
      // A circuit network runs its recorded schedule: its own circuit stays empty, without layers.
      if (n != 0 || inputLayerIndex != -1 || leadingFirstLayerIndex != -1 || outputLayerIndex != -1)
        throw std::runtime_error("NeuralNet.load: a network saved with circuit optimization holds no circuit "
                                 "of its own, but a circuit of " +
                                 std::to_string(n) + " nodes with node indexes " + std::to_string(inputLayerIndex) +
                                 ", " + std::to_string(leadingFirstLayerIndex) + " and " +
                                 std::to_string(outputLayerIndex) + " was found");
    } else {
      nnCheckLoadedIndex("input node index", inputLayerIndex, n);
      nnCheckLoadedIndex("leading first node index", leadingFirstLayerIndex, n);
      nnCheckLoadedIndex("output node index", outputLayerIndex, n);
    }
    // The loaded circuit is linked back to the configuration, as after init, so that the layers
    // and the circuit's own steps can read it.
    linkNetworkContext();
    layers = constructLayers(getHeContext(), nnContext, tensorCircuit);
    for (const std::shared_ptr<HeLayer>& layer : layers)
      layer->load(stream);
  } catch (...) {
    // A network is loaded only while empty: a failed load leaves it empty again.
    layers.clear();
    tensorCircuit = TensorCircuit();
    nnContext = NeuralNetContext();
    inputLayerIndex = leadingFirstLayerIndex = outputLayerIndex = -1;
    inputScale = outputScale = -1.0;
    throw;
  }
}

} // namespace orvane
