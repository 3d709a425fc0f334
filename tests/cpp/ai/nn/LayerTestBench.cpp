/*
 * Builds encrypted network layers around a small hand-made circuit and runs them beside the plain
 * forward pass for comparison. The bench owns a context and a network on it, and its methods work
 * on that network's circuit, whose node records (tile shape, mapping, chain index, scale) tie them
 * together: packing, unpacking and the layers' set-up depend on them. A record must therefore be
 * written before a tensor is packed for its node, and a layer made after those of its producers.
 * The free functions at the end measure the difference of two tensors and unfold an image into
 * convolution windows.
 */
#include "ai/nn/LayerTestBench.h"

#include "ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"
#include "ai/tc/steps/TcComputeForwardPlain.h"
#include "ai/tc/utils/TensorCircuitUtils.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Graph.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

namespace orvane::test {

HeProfile makeLayerBenchProfile(const HeContext& he, const LayerBenchOptions& options)
{
  HeProfile profile =
      HeProfile::createForTest(he.getHeConfigRequirement(), TTShape({he.slotCount()}), options.modeName, -1,
                               options.encryptedParameters, false, options.lazyMode, he.getContextFileHeaderCode());
  if (!options.lazyLoadDir.empty()) {
    // The profile takes its lazy-load directory from the run requirements; a bench sets it
    // through the profile's text form.
    nlohmann::json text = nlohmann::json::parse(profile.toString());
    // The other entries of the text are carried over unchanged, so only the directory differs
    // after the profile is read back.
    text["lazy_load_dir"] = options.lazyLoadDir;
    profile.fromString(text.dump());
  }
  return profile;
}

LayerTestNet::LayerTestNet(const HeContext& he, const HeProfile& chosen) : NeuralNet(he)
{
  markInit();
  // The parameter has another name than the inherited member, so this assigns the network's own
  // profile. The mode then takes its name and tile dimensions from the same profile, and the
  // context is linked once these are in place.
  profile = chosen;
  mode.name = chosen.getModeName();
  mode.tileDims = chosen.getTileLayout().getNumDims();
  fitMode = false;
  linkNetworkContext();
}

LayerTestBench::LayerTestBench(std::shared_ptr<HeContext> heVal, const LayerBenchOptions& options)
    : he(std::move(heVal)), net(std::make_unique<LayerTestNet>(*he, makeLayerBenchProfile(*he, options)))
{
  // The member he is declared before net and so is initialised first; the initialiser of net can
  // use *he, while heVal is already moved from. Swapping the two declarations would break this.
  // The circuit then gets the same mode name and encryption choice as the profile, since the two
  // hold them separately.
  TensorCircuit& tc = getCircuit();
  tc.setHeContext(*he);
  tc.getConfig().modelMode = options.modeName;
  tc.getConfig().isEncryptedMode = options.encryptedParameters;
}

// ---------------------------------------------------------------- the circuit

int LayerTestBench::addInput(const NnDataShape& shape)
{
  // The input must be node 0, so a circuit that already has any node is refused with
  // std::logic_error.
  if (getCircuit().getNumNodes() != 0)
    throw std::logic_error("LayerTestBench::addInput - the input node comes first");
  std::shared_ptr<TcNode> in = getCircuit().addNode(INPUT_NODE, {});
  in->inputShapes = {shape};
  in->outputShape = shape;
  return in->getIndex();
}

int LayerTestBench::addNode(NodeType type, const std::vector<int>& inputs)
{
  // Producers are looked up by index, so they must have been added before. Their order becomes the
  // input order of the node, and an index given twice feeds it twice.
  std::vector<std::shared_ptr<TcNode>> producers;
  for (int i : inputs)
    producers.push_back(getCircuit().getNodePtr(i));
  const std::shared_ptr<TcNode> n = getCircuit().addNode(type, producers);
  return n->getIndex();
}

void LayerTestBench::validatePlain() { StepValidatePlainCircuitAndInitPlainInfo().apply(getCircuit()); }

// ---------------------------------------------------------------- records

void LayerTestBench::setRecord(int i, const TTShape& shape, const TensorDimensionMapping& mapping, int chainIndex,
                               double scale)
{
  // The reference points into the circuit, so the assignments change the node's record in place.
  HeTensorMetadata& record = getCircuit().getNode(i).getOutputMetadata();
  record.ttShape = shape;
  record.tensorDimensionMapping = mapping;
  record.chainIndex = chainIndex;
  record.scaleFactor = scale;
}

void LayerTestBench::recordOutput(int i, const HeLayer& layer, const CTileTensor& output)
{
  HeTensorMetadata& record = getCircuit().getNode(i).getOutputMetadata();
  record.ttShape = output.getShape();
  record.chainIndex = output.getChainIndex();
  // The mapping is taken from the layer, while the shape and chain index come from the tensor it
  // produced.
  record.tensorDimensionMapping = layer.getOutputLayout();
}

// ---------------------------------------------------------------- layers

std::shared_ptr<HeLayer> LayerTestBench::construct(int i)
{
  // Each call makes a new layer and leaves the network's slots alone; initLayer is the one that
  // stores it.
  return NeuralNet::constructLayer(*he, getNnContext(), getCircuit().getNode(i), i);
}

std::shared_ptr<HeLayer> LayerTestBench::initLayer(int i)
{
  std::shared_ptr<HeLayer> layer = construct(i);
  layer->init(getCircuit().getNode(i));
  std::vector<std::shared_ptr<HeLayer>>& slots = net->getLayerSlots();
  // The slots grow to one per node and never shrink, so layers made earlier stay in place. The new
  // layer is stored before the graph information is set up, which receives all the slots to find
  // its neighbours.
  slots.resize(std::max<std::size_t>(slots.size(), getCircuit().getNumNodes()));
  slots.at(i) = layer;
  layer->initGraphInfo(i, getCircuit().getGraph(), slots);
  return layer;
}

// ---------------------------------------------------------------- tensors

std::shared_ptr<CTileTensor> LayerTestBench::encryptFor(int i, const DoubleTensor& logical, int chainIndex) const
{
  const HeTensorMetadata& record = net->getTensorCircuit().getNode(i).getOutputMetadata();
  // The scaling works in place, so it is done on a copy. With a scale factor of 2, a logical 3 is
  // packed as 6, and decryptFor passes the same factor to the extraction.
  DoubleTensor scaled = logical;
  scaled.multiplyScalar(record.scaleFactor);
  return std::make_shared<CTileTensor>(TensorCircuitUtils::packLogicalTensor(
      *he, scaled, record.ttShape, record.tensorDimensionMapping, chainIndex == -2 ? record.chainIndex : chainIndex));
}

DoubleTensor LayerTestBench::decryptFor(int i, const CTileTensor& t) const
{
  const HeTensorMetadata& record = net->getTensorCircuit().getNode(i).getOutputMetadata();
  return TensorCircuitUtils::extractLogicalTensor(t, record.tensorDimensionMapping, record.scaleFactor);
}

// ---------------------------------------------------------------- whole runs

std::vector<std::shared_ptr<CTileTensor>> LayerTestBench::run(const CTileTensor& input)
{
  TensorCircuit& tc = getCircuit();
  std::vector<std::shared_ptr<CTileTensor>> outputs(tc.getNumNodes());
  // Topological order ensures that the outputs of all producers exist when a node reads them.
  // Outputs are stored by node index, which need not be the order of the run.
  for (int i : tc.getGraph().getTopologicalOrder()) {
    tc.getNode(i).initScaleHandlingMembers();
    const std::shared_ptr<HeLayer> layer = initLayer(i);
    HeLayer::CTensors inputs;
    // The input node has no producers, so the loop below adds nothing for it and the given tensor
    // is its only input.
    if (tc.getNode(i).getType() == INPUT_NODE)
      inputs.push_back(std::make_shared<CTileTensor>(input));
    for (int j : tc.getGraph().getInboundNodes(i))
      inputs.push_back(outputs.at(j));
    outputs[i] = std::make_shared<CTileTensor>(*he);
    layer->forwardWrapper(inputs, *outputs[i]);
    // The record is written before the next node is handled, so that later layers are set up from
    // the layout and chain index actually produced.
    recordOutput(i, *layer, *outputs[i]);
  }
  return outputs;
}

std::vector<DoubleTensor> LayerTestBench::runPlain(const DoubleTensor& input)
{
  TensorCircuit& tc = getCircuit();
  // The flag stays set on the circuit after the call; weights that the nodes need must have been
  // filled in by the caller.
  tc.setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
  std::vector<DoubleTensor> outputs(tc.getNumNodes());
  TcComputeForwardPlain(outputs).apply(tc, {std::make_shared<const DoubleTensor>(input)});
  return outputs;
}

// ---------------------------------------------------------------- the profile

void LayerTestBench::setBaseChainIndex(int chainIndex)
{
  HeProfile& profile = net->getProfileForTest();
  nlohmann::json text = nlohmann::json::parse(profile.toString());
  // As with the lazy-load directory, the value is changed in the text form and read back into the
  // same profile object.
  text["base_chain_index"] = chainIndex;
  profile.fromString(text.dump());
}

// ---------------------------------------------------------------- comparisons

double maxRelativeDiff(const DoubleTensor& a, const DoubleTensor& b)
{
  // Infinity exceeds every finite tolerance, so a wrong shape fails a comparison without reading
  // elements out of step.
  if (a.getShape() != b.getShape())
    return std::numeric_limits<double>::infinity();
  // Starting at 1 makes the measure absolute for small references: a difference of 0.001 against a
  // largest value of 0.01 gives 0.001, not 0.1. Against a largest value of 50, a difference of 0.5
  // gives 0.01.
  double largest = 1;
  double worst = 0;
  for (int i = 0; i < b.size(); ++i) {
    largest = std::max(largest, std::fabs(b.at(i)));
    worst = std::max(worst, std::fabs(a.at(i) - b.at(i)));
  }
  return worst / largest;
}

// ---------------------------------------------------------------- image to column

DoubleTensor unfoldImageToColumns(const DoubleTensor& image, int kernelH, int kernelW, int strideH, int strideW,
                                  const Padding2d& padding, int numFilters)
{
  const int batch = image.getDimSize(0);
  const int height = image.getDimSize(1);
  const int width = image.getDimSize(2);
  // The division drops a last partial step. A height of 5 with 1 pad on each side, a kernel of 3
  // and a stride of 2 gives (5 + 2 - 3) / 2 + 1 = 3 rows. The kernel must fit within the padded
  // image.
  const int outH = (height + padding.up + padding.down - kernelH) / strideH + 1;
  const int outW = (width + padding.left + padding.right - kernelW) / strideW + 1;
  DoubleTensor res({batch, kernelH * kernelW, outH * outW * numFilters, 1});
  for (int b = 0; b < batch; ++b)
    for (int r = 0; r < outH; ++r)
      for (int c = 0; c < outW; ++c)
        for (int i = 0; i < kernelH; ++i)
          for (int j = 0; j < kernelW; ++j) {
            // Subtracting the padding turns a position in the padded image into one in the real
            // image. With 1 pad above, the first window's top element falls on row -1, which is
            // skipped below.
            const int row = r * strideH + i - padding.up;
            const int col = c * strideW + j - padding.left;
            if (row < 0 || row >= height || col < 0 || col >= width)
              continue;
            // Each window is repeated for every filter in neighbouring places. With 3 output
            // columns and 4 filters, the window at r = 1, c = 2 has position 5, and its copy for f
            // = 1 goes to 5 * 4 + 1 = 21.
            for (int f = 0; f < numFilters; ++f)
              res.at(b, i * kernelW + j, (r * outW + c) * numFilters + f, 0) = image.at(b, row, col, 0);
          }
  return res;
}

} // namespace orvane::test
