#include "ai/nn/network/NeuralNet.h"

#include "ai/nn/layers/he/HeLayer.h"
#include "hebase/HeContext.h"

#include <algorithm>
#include <stdexcept>

namespace orvane {

NeuralNet::NeuralNet() = default;

NeuralNet::NeuralNet(const HeContext& he) : HeModel(he) {}

NeuralNet::~NeuralNet() = default;

// Initialisation, the mode list, prediction and the plain twin are refused with the base's
// "not implemented" message until the network builder provides them.

void NeuralNet::init(const PlainModel&, const HeProfile&, const Tensors&)
{
  throw std::runtime_error("Internal error: NeuralNet::init is not implemented.");
}

std::vector<ModelMode> NeuralNet::getModelModes(const PlainModel&) const
{
  throw std::runtime_error("Internal error: NeuralNet::getModelModes is not implemented.");
}

std::shared_ptr<PlainModel> NeuralNet::getPlainModel() const
{
  throw std::runtime_error("Internal error: NeuralNet::getPlainModel is not implemented.");
}

std::vector<std::shared_ptr<CTileTensor>> NeuralNet::predictImpl(const CTensors&) const
{
  throw std::runtime_error("Internal error: NeuralNet::predictImpl is not implemented.");
}

void NeuralNet::linkNetworkContext()
{
  nnContext.setTensorCircuit(&tensorCircuit);
  nnContext.setNeuralNet(this);
  tensorCircuit.setNeuralNetConfig(&nnContext.getConfig());
}

std::map<int32_t, int32_t> NeuralNet::getUsedTiles() const
{
  validateInit();
  std::map<int32_t, int32_t> res;
  for (const std::shared_ptr<HeLayer>& layer : layers)
    for (const auto& [chainIndex, count] : layer->getUsedTiles())
      res[chainIndex] += count;
  return res;
}

int64_t NeuralNet::getEstimatedModelMemoryUsageBytes() const
{
  validateInit();
  if (getProfile().getLazyMode() == NONE)
    return HeModel::getEstimatedModelMemoryUsageBytes();
  int64_t resident = 0;
  int64_t largestRunning = 0;
  for (const std::shared_ptr<HeLayer>& layer : layers) {
    const auto [running, kept] = layer->getEstimatedMemoryUsageBytes();
    largestRunning = std::max(largestRunning, running);
    resident += kept;
  }
  return resident + largestRunning;
}

} // namespace orvane
