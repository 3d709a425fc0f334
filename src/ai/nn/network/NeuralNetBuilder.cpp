/*
 * Simulates a network node by node on an empty context, leaving the shape, chain index and
 * dimension mapping of the outputs in the circuit. deduceInfo drives it: scale propagation is
 * settled first, then the layers are built, a tile layout is chosen, and the nodes run in
 * topological order. Layers, outputs and circuit nodes share one index, so a layer finds its
 * inputs in outputs under its producers' numbers. The network input is special: its node writes
 * only a record, and the tensor is made later by the leading first layer, with inputMade
 * preventing a second one.
 */
#include "ai/nn/network/NeuralNetBuilder.h"

#include "ai/metadata/TensorDimensionMapping.h"
#include "ai/model/HeModelAbort.h"
#include "ai/nn/layers/he/HeLayer.h"
#include "ai/nn/modes/NeuralNetModes.h"
#include "ai/nn/network/NeuralNet.h"
#include "ai/nn/network/SimulatedNetworkInput.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/TcNode.h"
#include "ai/tc/utils/SimulatorUtils.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/Graph.h"
#include "hebase/utils/NestedFailure.h"
#include "math/tile/CTileTensor.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <stdexcept>

namespace orvane {

namespace {

// builderRun runs one layer step; a failure becomes "Neural network <what> of <layer> layer
// failed: <cause>", the cause nested.
template <class F>
void builderRun(const std::string& what, const HeLayer& layer, F&& step)
{
  runWithNestedFailure("Neural network " + what + " of " + layer.getTypeAndNameAsString() + " layer failed",
                       std::forward<F>(step));
}

} // namespace

// The network and the circuit are held by reference and must outlive the builder. The tile layout
// is copied, so deduceInfo can replace it without touching the caller's.
NeuralNetBuilder::NeuralNetBuilder(const NeuralNet& nnVal, TensorCircuit& tc, const TTShape& layout)
    : nn(nnVal), tileLayout(layout), tensorCircuit(tc), simulationContext(std::make_shared<EmptyContext>())
{
  nn.validateInit();
}

NeuralNetBuilder::~NeuralNetBuilder() = default;

bool NeuralNetBuilder::deduceInfo()
{
  // The propagation directions are set before initScaleHandlingMembers runs, so each node has its
  // direction in place by then.
  calcPerFeatureScalesPropagations();
  for (int i = 0; i < tensorCircuit.getNumNodes(); ++i)
    tensorCircuit.getNode(i).initScaleHandlingMembers();

  const HeContext& he = nn.getHeContext();
  const bool autoBootstrap = he.getAutomaticBootstrapping();
  const HeConfigRequirement req =
      SimulatorUtils::createConfigRequirement(he, nn.getBaseChainIndex(), autoBootstrap, autoBootstrap, -1);
  simulationChainIndex = autoBootstrap ? nn.getBaseChainIndex() : SIMULATION_CHAIN_INDEX;
  simulationContext->imitateTraits(he.getTraits());
  simulationContext->init(req);
  simulationContext->followAbortBehaviour(he);

  // The circuit and the layers must use the same context whose abort flag is checked after each
  // forward pass. The circuit stays attached to it even when the method returns false below.
  tensorCircuit.setHeContext(*simulationContext);
  layers = NeuralNet::constructLayers(*simulationContext, nn.getNeuralNetContext(), tensorCircuit);

  const std::optional<TTShape> layout = getTileLayoutWithRequiredExternalSizes();
  if (!layout.has_value())
    return false;
  // Replaced before the run because the input node's record takes its shape from this member.
  tileLayout = *layout;
  outputs.clear();
  for (int i = 0; i < tensorCircuit.getNumNodes(); ++i)
    outputs.push_back(std::make_shared<CTileTensor>(*simulationContext));
  layerInitialized.assign(tensorCircuit.getNumNodes(), false);
  inputMade = false;
  for (int node : tensorCircuit.getGraph().getTopologicalOrder())
    runLayerSimulation(node);
  return true;
}

// ---------------------------------------------------------------- per-feature scales

void NeuralNetBuilder::calcPerFeatureScalesPropagations()
{
  for (int node : tensorCircuit.getGraph().getTopologicalOrder()) {
    // Forward is tried first, so a node whose scales could travel either way propagates forward.
    TcNode& n = tensorCircuit.getNode(node);
    if (!n.initiatesPerFeatureScales())
      n.perFeatureScalesPropagation = NO_PROPAGATION;
    else if (isPerFeatureScalesPropagationPossible(node, true))
      n.perFeatureScalesPropagation = FORWARD_PROPAGATION;
    else if (isPerFeatureScalesPropagationPossible(node, false))
      n.perFeatureScalesPropagation = BACKWARD_PROPAGATION;
    else {
      n.perFeatureScalesPropagation = NO_PROPAGATION;
      if (nn.isVerbose())
        std::cout << "NOTE: a layer that requires per-feature scales exists in a location that does not allow scales "
                     "propagation. This will result in explicit multiplication that consumes chain index."
                  << std::endl;
    }
  }
}

bool NeuralNetBuilder::isPerFeatureScalesPropagationPossible(int node, bool forward) const
{
  const Graph& graph = tensorCircuit.getGraph();
  const std::vector<int> neighbours = forward ? graph.getOutboundNodes(node) : graph.getInboundNodes(node);
  // Without neighbours in this direction nothing is left to absorb the scales, and backwards they
  // cannot be split over several producers.
  if (neighbours.empty() || (!forward && neighbours.size() > 1))
    return false;
  // One failing branch settles the answer. With two consumers, one absorbing and one passing the
  // scales on to a node without consumers, the recursion returns false for the second, and so does
  // this call.
  for (int n : neighbours) {
    // A producer that absorbs or passes the scales changes its output for all its consumers:
    // backwards, it must have no consumer besides the path.
    if (!forward && graph.getOutboundNodes(n).size() != 1)
      return false;
    const TcNode& neighbour = tensorCircuit.getNode(n);
    if (neighbour.canAbsorbPerFeatureScales())
      continue;
    if (!neighbour.canPropagatePerFeatureScales() || !isPerFeatureScalesPropagationPossible(n, forward))
      return false;
  }
  return true;
}

// ---------------------------------------------------------------- the run

void NeuralNetBuilder::initLayerOf(int node)
{
  // Callers fill the node's flatten decision first, since init receives the node. The flag is set
  // only after both steps succeed.
  const std::shared_ptr<HeLayer>& layer = layers.at(node);
  builderRun("initialization", *layer, [&] {
    layer->init(tensorCircuit.getNode(node));
    layer->initGraphInfo(node, tensorCircuit.getGraph(), layers);
  });
  layerInitialized.at(node) = true;
}

void NeuralNetBuilder::runLayerSimulation(int node)
{
  const Graph& graph = tensorCircuit.getGraph();
  const std::vector<int> inboundNodes = graph.getInboundNodes(node);
  TcNode& spec = tensorCircuit.getNode(node);
  const int inputIndex = nn.getInputLayerIndex();
  const int leadingIndex = nn.getLeadingFirstLayerIndex();
  if (node == inputIndex) {
    always_assert(inboundNodes.empty());
    // A fully connected first layer reads this mapping for its flatten decision, so the record
    // must exist before the tensor does.
    HeTensorMetadata& record = spec.getOutputMetadata();
    record.ttShape = tileLayout;
    record.chainIndex = simulationChainIndex;
    record.tensorDimensionMapping = nn.getInputLayout();
    record.scaleFactor = 1.0;
    fillNodePerformFlatten(node);
    return;
  }
  always_assert(!inboundNodes.empty());

  // The network input is made by the leading first layer before its first consumer runs, which
  // need not be the leading first node itself.
  const bool readsInput = std::ranges::find(inboundNodes, inputIndex) != inboundNodes.end();
  // If node 2 reads the input and runs before leading node 3, node 3 is initialised here and makes
  // the input. When its own turn comes, its initialised flag is set and it goes straight to the
  // forward pass.
  if (!inputMade && node != leadingIndex && readsInput) {
    fillNodePerformFlatten(leadingIndex);
    initLayerOf(leadingIndex);
    initNnInput(layers.at(leadingIndex));
  }
  if (!layerInitialized.at(node)) {
    fillNodePerformFlatten(node);
    initLayerOf(node);
  }
  if (node == leadingIndex && !inputMade)
    initNnInput(layers.at(node));

  const std::shared_ptr<HeLayer>& layer = layers.at(node);
  HeLayer::CTensors inputs;
  for (int p : inboundNodes)
    inputs.push_back(outputs.at(p));
  CTileTensor& output = *outputs.at(node);
  builderRun("forward pass", *layer, [&] { layer->forwardWrapper(inputs, output); });

  HeTensorMetadata& record = spec.getOutputMetadata();
  record.ttShape = output.getShape();
  record.chainIndex = output.getChainIndex();
  record.tensorDimensionMapping = layer->getOutputLayout();

  // The simulation raises the flag on its own context only, so it is passed on to the network's
  // context before throwing.
  if (simulationContext->wasAbortFlagRaised()) {
    nn.getHeContext().raiseAbortFlag();
    throw HeModelAbort();
  }
}

void NeuralNetBuilder::initNnInput(const std::shared_ptr<HeLayer>& leadingLayer)
{
  const int inputIndex = nn.getInputLayerIndex();
  outputs.at(inputIndex) = SimulatedNetworkInput::make(*simulationContext, *leadingLayer, simulationChainIndex);
  // The input's record held the chosen tile layout until now; the leading layer's actual packing
  // replaces it.
  tensorCircuit.getNode(inputIndex).getOutputMetadata().ttShape = outputs.at(inputIndex)->getShape();
  inputMade = true;
}

} // namespace orvane
