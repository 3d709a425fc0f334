// The network's forward pass on an encrypted input, with its reports and debug comparisons.

#include "ai/nn/network/NeuralNet.h"

#include "ai/nn/layers/he/HeLayer.h"
#include "ai/nn/network/DefaultDeviceGuard.h"
#include "ai/nn/plain/NeuralNetPlain.h"
#include "ai/tc/NeuralNetConfig.h"
#include "ai/tc/nodes/TcNode.h"
#include "ai/tc/utils/TensorCircuitUtils.h"
#include "hebase/HeContext.h"
#include "hebase/TimerSection.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/mockup/TrackingContext.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/Graph.h"
#include "hebase/utils/InternalFlags.h"
#include "hebase/utils/MemoryUtils.h"
#include "hebase/utils/NestedFailure.h"
#include "hebase/utils/OrvaneTimer.h"
#include "math/tile/CTileTensor.h"

#include <exception>
#include <iostream>
#include <stdexcept>

namespace orvane {

namespace {

// nnTracking returns the model context as the tracking context it must be.
TrackingContext& nnTracking(const HeContext& he)
{
  // The casts serve the const prediction methods, which must start and stop counting on a context
  // they hold as const. A context of another kind throws std::bad_cast.
  return const_cast<TrackingContext&>(dynamic_cast<const TrackingContext&>(he));
}

} // namespace

// Runs the layers in topological order. outputs, numConsumers and layers are all indexed by node,
// and each layer writes into its node's slot, from which its consumers read. A slot is released
// once its last consumer has run, which limits how many ciphertext tensors are held at once.
std::vector<std::shared_ptr<CTileTensor>> NeuralNet::predictImpl(const CTensors& inputs) const
{
  const TimerSection callSection("NeuralNet::predictImpl");
  always_assert(inputs.size() == 1);
  const HeContext& he = getHeContext();
  const Graph& graph = tensorCircuit.getGraph();
  const int numNodes = tensorCircuit.getNumNodes();

  std::vector<std::shared_ptr<CTileTensor>> outputs;
  std::vector<int> numConsumers;
  for (int i = 0; i < numNodes; ++i) {
    outputs.push_back(std::make_shared<CTileTensor>(he));
    numConsumers.push_back(static_cast<int>(graph.getOutboundNodes(i).size()));
  }
  // The input slot gets an object of its own, because its chain index is set next while the
  // caller's tensor is const.
  outputs.at(inputLayerIndex) = std::make_shared<CTileTensor>(*inputs[0]);
  outputs.at(inputLayerIndex)->setChainIndex(getBaseChainIndex());

  std::map<std::string, long long> measures;
  // measures is filled inside the condition, so the estimates are requested just for a mockup
  // context at verbosity 2 or more. An empty map turns tracking off, as there would be nothing to
  // compute times from.
  const bool tracking = NeuralNetConfig::verbosity >= 2 && he.getTraits().getIsMockup() &&
                        !(measures = he.getEstimatedMeasures()).empty();
  const bool verbose = NeuralNetConfig::verbosity >= 1 && !he.getTraits().getIsDebugEmpty();
  // Read once, so a flag changed during the pass can't leave some nodes timed and others not.
  const bool timeEachNode = verbose && orvaneInternalFlags().timeEachTcNodeSeparately.load();

  const std::vector<int> order = graph.getTopologicalOrder();
  // The guard is asked for with the "gpu_mem" strategy on a context that isn't a mockup.
  const DefaultDeviceGuard devices(he, getProfile().getCircuitSchedulingStrategy() == "gpu_mem" &&
                                           !he.getTraits().getIsMockup());
  std::map<NodeType, int64_t> typeMs;
  int64_t bootstrapMs = 0;
  std::map<NodeType, std::unique_ptr<OrvaneTimer::SectionInfo>> typeSections;

  for (int node : order) {
    // Comes before the inputs are gathered, because the default device is read again for each node
    // below.
    devices.spread(node, static_cast<int>(order.size()));
    const TimerSection nodeSection("predictImpl node processing");
    if (node != inputLayerIndex) {
      const std::vector<int> inboundNodes = graph.getInboundNodes(node);
      always_assert(inboundNodes.size() > 0);
      CTensors layerInputs;
      for (int j : inboundNodes) {
        if (devices.isActive()) {
          const Device d = he.getDefaultDevice();
          // Moves the stored tensor itself, not a copy: a tensor whose consumers run on different
          // devices is moved again for each of them.
          outputs.at(j)->toDevice(d.first, d.second);
        }
        layerInputs.push_back(outputs.at(j));
      }
      if (tracking)
        startOperationCountTrack();

      const HeLayer& layer = *layers.at(node);
      CTileTensor& output = *outputs.at(node);
      // Holds both the node index and the layer's type and name, so a failure inside the layer can
      // be traced to its place in the circuit.
      const std::string prefix = "Neural network forward pass of " + std::to_string(node) + " " +
                                 layer.getTypeAndNameAsString() + " layer failed";
      runWithNestedFailure(prefix, [&] {
        if (timeEachNode) {
          const std::string label = "layer " + std::to_string(node);
          {
            // The inner block closes this section before its measures are printed and looked up
            // under the same label.
            const TimerSection layerSection(label);
            layer.forwardWrapper(layerInputs, output);
          }
          OrvaneTimer::printMeasureSummary(label, std::cout, true, 0);
          const OrvaneTimer::SectionInfo* sec = OrvaneTimer::top.findDescendent(label);
          always_assert(sec != NULL);
          // operator[] creates an empty entry for a type seen for the first time. That first
          // layer's section tree is copied, and later layers of the type are added to it, so the
          // final report has one total per type.
          std::unique_ptr<OrvaneTimer::SectionInfo>& typeSection = typeSections[layer.getType()];
          if (typeSection == nullptr)
            typeSection = sec->copyTree(nullptr);
          else
            typeSection->addRecursive(*sec);
          MemoryUtils::printMemoryStatus("memory", std::cout);
        } else {
          layer.forwardWrapper(layerInputs, output);
        }
      });

      const double scale = tensorCircuit.getNode(node).getOutputScaleFactor();
      // This check sees the error gathered since the network input, while the next one feeds the
      // plain layer the decrypted inputs of this very layer. A large error here with a small one
      // there points to an earlier layer.
      if (!expectedForwardLayersOutputs.empty())
        TensorCircuitUtils::compareWithExpected(output, layer.getOutputLayout(), scale,
                                                expectedForwardLayersOutputs.at(node), debugCompareTolerance,
                                                NeuralNetConfig::verbosity >= 2,
                                                "accumulated error between FHE and plain forward pass up to " +
                                                    layer.getTypeAndNameAsString() + " layer output");
      if (plainModelForDebug != nullptr) {
        if (isVerbose())
          std::cout << "running plain layer on (decrypted) FHE input." << std::endl;
        const DoubleTensor plainOutput = forwardWithPlainLayer(layerInputs, inboundNodes, node);
        TensorCircuitUtils::compareWithExpected(output, layer.getOutputLayout(), scale, plainOutput,
                                                debugCompareTolerance, NeuralNetConfig::verbosity >= 2,
                                                "error of running HeLayer compared to running PlainLayer on the same "
                                                "input");
      }
      if (tracking) {
        const auto [ms, bootstrap] = stopOperationCountTrack(measures);
        // The milliseconds of a layer type exclude bootstrapping, which is summed separately over
        // the whole pass.
        typeMs[layer.getType()] += ms;
        bootstrapMs += bootstrap;
      }
    }
    // Called after the block, when layerInputs has dropped its shared pointers; inside it, a reset
    // slot would not yet free the tensor.
    clearRedundantCache(outputs, numConsumers, node);
  }

  if (tracking)
    printTimeEstimationPerLayerType(typeMs, bootstrapMs);
  if (verbose)
    for (const auto& [type, section] : typeSections) {
      std::cout << "Layer type " << TcNode::convertTypeToString(type) << std::endl;
      section->printMeasuresSummary(0, std::cout);
    }
  // This slot is still filled because the output node has no consumers; a consumer would have led
  // to its release.
  return {outputs.at(outputLayerIndex)};
}

// Counts one use of each producer of node as done. An output read by two nodes goes from 2 to 1
// after the first and is released after the second.
void NeuralNet::clearRedundantCache(std::vector<std::shared_ptr<CTileTensor>>& outputs, std::vector<int>& numConsumers,
                                    int node) const
{
  for (int inNode : tensorCircuit.getGraph().getInboundNodes(node)) {
    // A count already at 0 would mean that the producer's slot was released before this use.
    always_assert(numConsumers[inNode] > 0);
    // The slot becomes a null pointer, so a node must not run after its producers' counts have
    // reached 0.
    if (--numConsumers[inNode] == 0)
      outputs.at(inNode).reset();
  }
}

// Runs one node of the plain circuit on the decrypted inputs of the encrypted layer. The node
// index is used in both circuits, so they must number their nodes alike.
DoubleTensor NeuralNet::forwardWithPlainLayer(const CTensors& inputs, const std::vector<int>& inputNodeIndices,
                                              int node) const
{
  always_assert(plainModelForDebug != nullptr);
  always_assert(inputs.size() == inputNodeIndices.size());
  // Inputs are all checked before the first one is extracted; -1 means that no dimension is
  // complex packed.
  for (const std::shared_ptr<const CTileTensor>& in : inputs)
    if (in->getShape().getComplexPackedDim() != -1)
      in->getShape().reportError("Can not run plain layer on a complex packed input", -1);
  std::vector<DoubleTensor> plainInputs;
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    const int j = inputNodeIndices[k];
    // Each input is read with the layout and scale of the node that produced it, not those of the
    // node about to run.
    plainInputs.push_back(TensorCircuitUtils::extractLogicalTensor(*inputs[k], layers.at(j)->getOutputLayout(),
                                                                   tensorCircuit.getNode(j).getOutputScaleFactor()));
  }
  return plainModelForDebug->getTensorCircuit().getNode(node).tcComputeForwardPlainWrapper(plainInputs);
}

// Opens the count for one node; predictImpl closes it with stopOperationCountTrack after that
// node's layer.
void NeuralNet::startOperationCountTrack() const { nnTracking(getHeContext()).startOperationCountTrack(); }

std::pair<int64_t, int64_t> NeuralNet::stopOperationCountTrack(const std::map<std::string, long long>& measures) const
{
  TrackingContext& tracking = nnTracking(getHeContext());
  tracking.stopOperationCountTrack();
  const std::shared_ptr<RunStats> stats = tracking.getRunStats();
  const int64_t total = stats->getTotalCpuTime(measures);
  // The total includes both kinds of bootstrap, so their sum is what has to be taken out of it.
  const int64_t bootstrap = stats->getOperationTotalCpuTime(measures, RunStats::BOOTSTRAP) +
                            stats->getOperationTotalCpuTime(measures, RunStats::BOOTSTRAP_REAL);
  // The estimates are in microseconds.
  std::cout << "Estimated time (ms, excluding bootstrap): " << (total - bootstrap) / 1000 << std::endl;
  // Under 1000 microseconds the line would show 0, so it is left out.
  if (bootstrap >= 1000)
    std::cout << "Estimated bootstrap time (ms): " << bootstrap / 1000 << std::endl;
  // Each part is cut to whole milliseconds: a total of 2700 microseconds with 1500 of bootstrap
  // returns {1, 1}.
  return {(total - bootstrap) / 1000, bootstrap / 1000};
}

void NeuralNet::printTimeEstimationPerLayerType(const std::map<NodeType, int64_t>& times, int64_t bootstrapMs) const
{
  int64_t sum = 0;
  for (const auto& [type, ms] : times)
    sum += ms;
  // The percentages are shares of layers and bootstrap together: types at 300 and 100 ms with 600
  // ms of bootstrap print 30%, 10% and 60%.
  const double all = static_cast<double>(bootstrapMs + sum);
  std::cout << std::endl << "Estimated times (ms) per layer type:" << std::endl;
  for (const auto& [type, ms] : times)
    std::cout << TcNode::convertTypeToString(type) << ": " << ms << " (" << ms * 100.0 / all << "%)" << std::endl;
  if (bootstrapMs > 0)
    std::cout << "Bootstrap time (ms): " << bootstrapMs << " (" << bootstrapMs * 100.0 / all << "%)" << std::endl;
}

} // namespace orvane
