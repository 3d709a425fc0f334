// HeLayer: the common initialisation from the node, the graph links, and the checks of input
// layouts, shapes and chain indexes.

#include "ai/nn/layers/he/HeLayer.h"

#include "ai/metadata/PlainTensorMetadata.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/TcNode.h"
#include "hebase/HeContext.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/Graph.h"
#include "math/tile/CTileTensor.h"

#include <set>
#include <stdexcept>

namespace orvane {

namespace {

// heLayerNodeCarriesPerFeatureScales returns whether a node's layer may carry per-feature scale
// factors without initiating them: the interleaved packings (convolution, interleaved fully
// connected, average pooling).
bool heLayerNodeCarriesPerFeatureScales(const TcNode& node)
{
  // The list names node types rather than layer classes. Adding a type here lets its nodes hold
  // scale factor lists that initCommonInfo otherwise requires to be empty.
  switch (node.getType()) {
  case CONV_2D_NODE:
  case AVERAGE_POOLING_NODE: return true;
  // The cast to a reference throws std::bad_cast if a node of this type is not an FcNode, so the
  // type tag and the class must agree.
  case FULLY_CONNECTED_NODE: return dynamic_cast<const FcNode&>(node).interleaved;
  default: return false;
  }
}

} // namespace

// Rebuilds the per-input lists from the producers' records. They run in parallel: entry i of the
// shapes, chain indexes, mappings and plain shapes describes the same input, and later checks
// index them together.
void HeLayer::initCommonInfo(const TcNode& layerSpec, bool computeOutputLayout)
{
  // Marked before the rest so that a calculateOutputLayout override can call accessors such as
  // getInputLayouts, which demand an initialised layer.
  markInit();
  name = layerSpec.getName();
  // Three cases arise. A node that initiates per-feature scales skips these checks, an interleaved
  // packing may hold factors but must not propagate them, and any other node must have both factor
  // lists empty.
  if (!layerSpec.initiatesPerFeatureScales()) {
    always_assert(layerSpec.perFeatureScalesPropagation == NO_PROPAGATION);
    if (!heLayerNodeCarriesPerFeatureScales(layerSpec)) {
      always_assert(layerSpec.inputPerFeatureScaleFactors.empty());
      always_assert(layerSpec.outputPerFeatureScaleFactors.empty());
    }
  }

  inputPlainShapes = layerSpec.inputShapes;
  // Cleared first, so that initialising again replaces the entries instead of appending a second
  // set.
  expectedInputsShapes.clear();
  inputChainIndexes.clear();
  inputLayouts.clear();
  for (const TcNode* producer : getTcNode().getInputNodes()) {
    const HeTensorMetadata& record = producer->getOutputMetadata();
    expectedInputsShapes.push_back(record.ttShape);
    // The stored index is the resolved one: a recorded -1 becomes the top index here, so
    // validateInputs can compare with plain equality.
    inputChainIndexes.push_back(validateInputChainIndex(record.chainIndex));
    inputLayouts.push_back(record.tensorDimensionMapping);
  }
  // An Input node has no producer: its own output is its only input.
  if (getTcNode().getType() == INPUT_NODE) {
    const HeTensorMetadata& record = getTcNode().getOutputMetadata();
    expectedInputsShapes.push_back(record.ttShape);
    inputChainIndexes.push_back(record.chainIndex);
    inputLayouts.push_back(record.tensorDimensionMapping);
  }

  validateInputLayouts(layerSpec);
  // Comes last because an override of calculateOutputLayout may read the input mappings, which are
  // filled and checked by now.
  if (computeOutputLayout)
    outputLayout = calculateOutputLayout(layerSpec);
}

void HeLayer::initGraphInfo(int indexVal, const Graph& graph, const std::vector<std::shared_ptr<HeLayer>>& layers)
{
  // Collected in a local list, so a producer missing from layers throws before index or
  // inputLayers changes.
  std::vector<std::shared_ptr<HeLayer>> producers;
  for (int j : graph.getInboundNodes(indexVal))
    producers.push_back(layers.at(j));
  index = indexVal;
  inputLayers = std::move(producers);
}

int HeLayer::validateInputChainIndex(int chainIndex) const
{
  if (!he.getTraits().getSupportsExplicitChainIndices())
    return -1;
  // With a top index of 10, a recorded 7 stays 7 and -1 becomes 10, while 11 and -2 are refused.
  const int top = he.getTopChainIndex();
  if (chainIndex < -1 || chainIndex > top)
    throw std::invalid_argument("Illegal chain index value " + std::to_string(chainIndex) + " where max is " +
                                std::to_string(top));
  return chainIndex == -1 ? top : chainIndex;
}

void HeLayer::validateInputLayouts(const TcNode& layerSpec) const
{
  // The two counts come from different places, the producers' records and the node's own input
  // shapes. They must match before the loop pairs them by position.
  if (inputLayouts.size() != layerSpec.inputShapes.size())
    throw std::runtime_error("Node " + getTypeAndNameAsString() + " has " + std::to_string(inputLayouts.size()) +
                             " and " + std::to_string(layerSpec.inputShapes.size()) + " shapes");
  for (std::size_t i = 0; i < inputLayouts.size(); ++i)
    always_assert(inputLayouts.at(i).getOrigOrder() == layerSpec.inputShapes.at(i).getOrder());
}

void HeLayer::validateInputShapesInInit()
{
  validateInit();
  // Must run before the loop, because the check below multiplies original sizes, which a wholly
  // incomplete shape cannot supply.
  handleIncompleteInputShapes();
  for (std::size_t i = 0; i < expectedInputsShapes.size(); ++i)
    validateInputShapeInInit(inputLayouts.at(i), expectedInputsShapes[i], inputPlainShapes.at(i));
}

void HeLayer::handleIncompleteInputShapes()
{
  for (std::size_t i = 0; i < expectedInputsShapes.size(); ++i) {
    // A shape with at least one complete dimension is kept as it is and goes on to the normal
    // check.
    if (!expectedInputsShapes[i].areAllDimsIncomplete())
      continue;
    always_assert(getTcNode().isFirstNode());
    // The call is virtual, so a concrete layer can choose its own encoding shape. The base version
    // reads the incomplete entry as its template, and the entry is overwritten only after the call
    // returns.
    expectedInputsShapes[i] = getInputShapeForEncoding(static_cast<int>(i));
  }
}

TTShape HeLayer::getInputShapeForEncoding(int inputIndex) const
{
  validateInit();
  const NnDataShape& plain = inputPlainShapes.at(inputIndex);
  std::vector<int> sizes = plain.getDimSizes();
  // A batch size of 0 stands for any batch size.
  if (!sizes.empty() && sizes[0] == 0)
    sizes[0] = -1;
  // The batch is dimension 0 of the plain shape, so sizes {0, 28, 28, 1} become {-1, 28, 28, 1}.
  // Only the local copy changes; inputPlainShapes keeps its 0.
  const PlainTensorMetadata metadata(sizes, plain.getChannelsLast(), 0);
  return inputLayouts.at(inputIndex).buildSimpleTtShape(metadata, expectedInputsShapes.at(inputIndex));
}

void HeLayer::validateInputShapeInInit(const TensorDimensionMapping& layout, const TTShape& shape,
                                       const NnDataShape& plainShape)
{
  always_assert(layout.getOrder() == shape.getNumDims());
  always_assert(layout.getOrigOrder() == plainShape.getOrder());
  std::set<int> used;
  for (int i = 0; i < layout.getOrigOrder(); ++i) {
    const std::vector<int> dims = layout.origToPackedDims(i);
    if (plainShape.getModelSpecifiedFixedBatchSize() || i > 0) {
      // A plain dimension of 12 may be spread over packed dimensions of original sizes 3 and 4,
      // since 3 * 4 = 12. One mapped to no packed dimension leaves the product at 1 and passes
      // only if its size is 1.
      int64_t packedSize = 1;
      for (int d : dims)
        packedSize *= shape.getDim(d).getOriginalSize();
      always_assert(packedSize == plainShape.getDimSize(i));
      used.insert(dims.begin(), dims.end());
    } else {
      // An unfixed batch has no size to compare with, so only the form of its single packed
      // dimension is checked.
      always_assert(dims.size() == 1);
      always_assert(shape.getDim(dims[0]).getNumDuplicated() == 1);
      used.insert(dims[0]);
    }
  }
  for (int d = 0; d < shape.getNumDims(); ++d) {
    const TTDim& ttDim = shape.getDim(d);
    always_assert(ttDim.getNumDuplicated() == 1 || ttDim.isFullyDuplicated());
    // A packed dimension that no original dimension maps to must have size 1; otherwise the tiles
    // would hold an extent the plain shape does not account for.
    always_assert(used.contains(d) || ttDim.getOriginalSize() == 1);
  }
}

void HeLayer::validateInputs(const CTensors& inputs) const
{
  validateInit();
  validateNumInputs(static_cast<int>(inputs.size()), static_cast<int>(expectedInputsShapes.size()));
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i] == nullptr)
      throw std::invalid_argument("Neural network layer input " + std::to_string(i) + " is null");
    // Compares addresses, so a second context with identical settings is refused too.
    if (&inputs[i]->getHeContext() != &he)
      throw std::invalid_argument("operand belongs to another context: make both with the same HeContext object "
                                  "(encrypt or encode the one with the context of the other)");
  }
  const bool checkChainIndexes = !he.getTraits().getAutomaticallyManagesChainIndices();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (checkChainIndexes && inputs[i]->getChainIndex() != inputChainIndexes.at(i))
      throw std::invalid_argument("Mismatching chain index of input, expecting " +
                                  std::to_string(inputChainIndexes.at(i)) + ", got " +
                                  std::to_string(inputs[i]->getChainIndex()));
    validateInputShapeInForward(inputs[i]->getShape(), expectedInputsShapes[i],
                                inputPlainShapes.at(i).getModelSpecifiedFixedBatchSize());
  }
}

void HeLayer::validateInputShapeInForward(const TTShape& actual, const TTShape& expected, bool fixedBatchSize)
{
  if (actual.getNumDims() != expected.getNumDims())
    actual.reportError("Mismatching number of dimensions of input", expected);
  const int last = actual.getNumDims() - 1;
  // Leaves out the last dimension, which holds the batch and has its own rule below.
  for (int i = 0; i < last; ++i)
    if (actual.getDim(i) != expected.getDim(i))
      actual.reportError("Input shape does not equal expected at dim " + std::to_string(i), expected);
  // A shape without dimensions gives last = -1, and the return keeps getDim from being called with
  // it.
  if (last < 0)
    return;
  const TTDim& batch = actual.getDim(last);
  const TTDim& expectedBatch = expected.getDim(last);
  // With an unfixed batch, 5 samples in tiles of 16 match an expected 8 in tiles of 16, because
  // original sizes are not compared. With a fixed batch size the same pair fails.
  const bool batchMatches = fixedBatchSize ? batch == expectedBatch
                                           : batch.getTileSize() == expectedBatch.getTileSize() &&
                                                 batch.isInterleaved() == expectedBatch.isInterleaved();
  if (!batchMatches)
    actual.reportError("Input shape does not equal expected at batch dim (last dim): expecting the same tile sizes, "
                       "num duplicated and interleaved",
                       expected);
}

} // namespace orvane
