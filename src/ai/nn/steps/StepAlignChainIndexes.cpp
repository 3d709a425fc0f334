/*
 * Works out the chain index, shape and layout of node outputs by running the network once on
 * simulated tensors, then shifts the chain indexes so that the input sits at the base index. Both
 * stages run in the constructor, in that order, because the shift relies on the indexes that the
 * simulation records. Results are kept in the node metadata of the TensorCircuit, while the
 * simulated context, layers and tensors are dropped after the run.
 */
#include "ai/nn/steps/StepAlignChainIndexes.h"

#include "ai/nn/layers/he/HeLayer.h"
#include "ai/nn/network/NeuralNet.h"
#include "ai/nn/network/SimulatedNetworkInput.h"
#include "ai/tc/NeuralNetConfig.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/TcNode.h"
#include "ai/tc/utils/SimulatorUtils.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/Graph.h"
#include "hebase/utils/OrvaneTimer.h"
#include "math/tile/CTileTensor.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <vector>

namespace orvane {

namespace {

// The chain index of the simulated input when the context does not bootstrap automatically: high
// enough for any network, so that the simulation measures depth instead of running out of chain.
constexpr int simulatedInputChainIndex = 100;

} // namespace

// When the alignment throws, the metadata already written by the simulation stays in tc with its
// unshifted chain indexes.
StepAlignChainIndexes::StepAlignChainIndexes(const HeContext& heVal, const NeuralNetContext& nnContextVal,
                                             TensorCircuit& tcVal, const std::string& modeNameVal,
                                             int baseChainIndexVal)
    : he(heVal), nnContext(nnContextVal), tc(tcVal), modeName(modeNameVal), baseChainIndex(baseChainIndexVal)
{
  OrvaneTimer timer("StepAlignChainIndexes");
  setupClean();
  alignChainIndexesToBase();
}

StepAlignChainIndexes::~StepAlignChainIndexes() = default;

std::shared_ptr<EmptyContext> StepAlignChainIndexes::initContext() const
{
  const bool autoBootstrap = he.getAutomaticBootstrapping();
  const HeConfigRequirement req =
      SimulatorUtils::createConfigRequirement(he, baseChainIndex, autoBootstrap, autoBootstrap, -1);
  auto res = std::make_shared<EmptyContext>();
  res->imitateTraits(he.getTraits());
  res->init(req);
  return res;
}

// With automatic bootstrapping the input starts at the base index itself, which is why
// alignChainIndexesToBase then expects an offset of 0. Otherwise it starts high, and the surplus
// is subtracted afterwards.
std::shared_ptr<CTileTensor> StepAlignChainIndexes::initNeuralNetInput(const HeContext& context,
                                                                       const std::shared_ptr<HeLayer>& layer) const
{
  const int chainIndex = context.getAutomaticBootstrapping() ? baseChainIndex : simulatedInputChainIndex;
  return SimulatedNetworkInput::make(context, *layer, chainIndex);
}

void StepAlignChainIndexes::setupClean()
{
  if (NeuralNetConfig::verbosity >= 3)
    std::cout << "Clean setup layers" << std::endl;
  // Everything simulated is local: released when the simulation ends, also on a throw.
  const std::shared_ptr<EmptyContext> context = initContext();
  const std::vector<std::shared_ptr<HeLayer>> layers = NeuralNet::constructLayers(*context, nnContext, tc);
  // One slot per node, indexed like the layers. A node's output is written to its own slot, and
  // its consumers read it from there through shared pointers.
  std::vector<std::shared_ptr<CTileTensor>> tensors;
  tensors.reserve(tc.getNumNodes());
  for (int i = 0; i < tc.getNumNodes(); ++i)
    tensors.push_back(std::make_shared<CTileTensor>(*context));

  const Graph& graph = tc.getGraph();
  const int inputIndex = tc.getInputNodeIndex();
  const int leadingIndex = tc.getLeadingFirstNodeIndex();
  std::vector<bool> initialized(tc.getNumNodes(), false);
  // Marks the layer as initialised, because the leading first layer may be set up ahead of its
  // turn and must not be set up again when the loop reaches it.
  const auto initLayer = [&](int c) {
    layers.at(c)->init(tc.getNode(c));
    layers.at(c)->initGraphInfo(c, graph, layers);
    initialized.at(c) = true;
  };
  bool inputMade = false;
  // Topological order ensures that the slots of all producers are filled before a node runs.
  for (int c : graph.getTopologicalOrder()) {
    const std::vector<int> producers = graph.getInboundNodes(c);
    // The input is made (by the leading first layer) before its first consumer is initialised and
    // runs, which need not be the leading first node.
    if (!inputMade && c != inputIndex &&
        (c == leadingIndex || std::ranges::find(producers, inputIndex) != producers.end())) {
      if (!initialized.at(leadingIndex))
        initLayer(leadingIndex);
      *tensors.at(inputIndex) = *initNeuralNetInput(*context, layers.at(leadingIndex));
      inputMade = true;
    }
    if (!initialized.at(c))
      initLayer(c);
    // The input's slot is filled by initNeuralNetInput, so its layer is initialised but never run
    // forward.
    if (c == inputIndex)
      continue;
    HeLayer::CTensors inputs;
    inputs.reserve(producers.size());
    for (int p : producers)
      inputs.push_back(tensors.at(p));
    CTileTensor& output = *tensors.at(c);
    layers.at(c)->forwardWrapper(inputs, output);
    HeTensorMetadata& record = tc.getNode(c).getOutputMetadata();
    record.ttShape = output.getShape();
    record.chainIndex = output.getChainIndex();
    record.tensorDimensionMapping = layers.at(c)->getOutputLayout();
  }
}

// Subtracts one offset from every node, which keeps the differences between nodes, and so the
// measured depth, unchanged. With the input at 100 and a base of 20 the offset is 80, and a last
// node at 85 ends at 5.
void StepAlignChainIndexes::alignChainIndexesToBase()
{
  const int input = tc.getNode(tc.getInputNodeIndex()).getOutputMetadata().chainIndex;
  const int offset = input - baseChainIndex;
  // A base above the simulated input's index would need a shift upwards, which is not supported.
  always_assert(offset >= 0);
  if (tc.getHeContext().getAutomaticBootstrapping()) {
    always_assert(offset == 0);
    return;
  }
  const int last = tc.getNode(tc.getLastNodeIndex()).getOutputMetadata().chainIndex;
  // A last index below the offset would become negative after the shift. With input 100 and base
  // 20, a last index of 75 means 25 needed and 20 allowed, while 80 just fits and ends at 0.
  // Checking before the loop leaves the indexes unshifted on a throw.
  if (last < offset)
    throw std::runtime_error("Given NN expected to consume too much chain index: " + std::to_string(input - last) +
                             " needed, " + std::to_string(baseChainIndex) + " allowed");
  for (int i = 0; i < tc.getNumNodes(); ++i)
    tc.getNode(i).getOutputMetadata().chainIndex -= offset;
}

} // namespace orvane
