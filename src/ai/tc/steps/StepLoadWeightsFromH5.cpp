/*
 * Fills the plain weights of a circuit from an H5 file in two phases. First the tensors of all
 * nodes are read, checked and brought into the layout the nodes use; then they are stored. A
 * missing data set or a wrong shape found while reading thus throws before any node is changed.
 * Readers return pairs of weight index and tensor, and storeWeights consumes them.
 */
#include "ai/tc/steps/StepLoadWeightsFromH5.h"

#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/TcNode.h"
#include "ai/weights/H5Parser.h"
#include "math/tensor/DoubleTensor.h"

#include <stdexcept>
#include <string>

namespace orvane {

namespace {

// h5NodePath returns the group of a node's data sets: its name, "/" and its name again.
std::string h5NodePath(const TcNode& node) { return node.getName() + "/" + node.getName(); }

} // namespace

void StepLoadWeightsFromH5::apply(TensorCircuit& tc)
{
  // Entry i belongs to node i, and the second loop relies on that pairing.
  std::vector<ReadWeights> read(static_cast<std::size_t>(tc.getNumNodes()));
  for (int i = 0; i < tc.getNumNodes(); ++i)
    read[i] = readWeights(tc.getNode(i));
  for (int i = 0; i < tc.getNumNodes(); ++i)
    storeWeights(tc.getNode(i), read[i]);
  tc.setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
}

// Handles a single node without looking at its type tag or setting the circuit's flag; a node of
// another class makes the reader's cast throw std::bad_cast.
void StepLoadWeightsFromH5::loadWeightsForConvolution(TcNode& node) const
{
  ReadWeights weights = readConvolutionWeights(node);
  storeWeights(node, weights);
}

void StepLoadWeightsFromH5::loadWeightsForFc(TcNode& node) const
{
  ReadWeights weights = readFcWeights(node);
  storeWeights(node, weights);
}

void StepLoadWeightsFromH5::loadWeightsForBatchNorm(TcNode& node) const
{
  ReadWeights weights = readBatchNormWeights(node);
  storeWeights(node, weights);
}

StepLoadWeightsFromH5::ReadWeights StepLoadWeightsFromH5::readWeights(const TcNode& node) const
{
  // A node without weight names yields an empty list, for which storing does nothing. The type
  // therefore matters only for nodes that do expect weights.
  if (node.getWeightNames().empty())
    return {};
  switch (node.getType()) {
  case CONV_2D_NODE: return readConvolutionWeights(node);
  case FULLY_CONNECTED_NODE: return readFcWeights(node);
  case BATCH_NORM_NODE: return readBatchNormWeights(node);
  default:
    throw std::runtime_error("Loading weights from H5 for node of type " + node.getTypeAsString() +
                             " is not supported");
  }
}

StepLoadWeightsFromH5::ReadWeights StepLoadWeightsFromH5::readConvolutionWeights(const TcNode& node) const
{
  const auto& conv = dynamic_cast<const ConvolutionNode&>(node);
  // A node named conv1 is looked up under conv1/conv1.
  const std::string path = h5NodePath(node);
  ReadWeights res;
  DoubleTensor filters;
  h5Parser.parseFilters(path, filters);
  // Stored as [height, width, channels per group, filters]; the grouped layout swaps the last two.
  if (conv.hasMultiGroups()) {
    // The reordering below names four dimensions, so the rank is settled first, with an error that
    // identifies the node.
    if (filters.getShape().size() != 4)
      throw std::runtime_error("Node " + node.getTypeAndNameAsString() + ": the kernel of a grouped convolution " +
                               "must have 4 dimensions, found shape " + filters.getShapeAsString());
    // For example, [3, 3, 1, 8] becomes [3, 3, 8, 1].
    filters.reorderDims({0, 1, 3, 2});
  }
  res.emplace_back(0, std::move(filters));
  if (conv.hasBias) {
    DoubleTensor bias;
    h5Parser.parseBias(path, bias);
    // A column of shape [8, 1] is turned into the row [1, 8] that the check below demands for
    // eight filters.
    if (bias.getShape().size() == 2)
      bias.transpose(0, 1);
    bias.assertShapeEquals({1, conv.numFilters});
    res.emplace_back(1, std::move(bias));
  }
  return res;
}

StepLoadWeightsFromH5::ReadWeights StepLoadWeightsFromH5::readFcWeights(const TcNode& node) const
{
  const auto& fc = dynamic_cast<const FcNode&>(node);
  const std::string path = h5NodePath(node);
  ReadWeights res;
  DoubleTensor weights;
  h5Parser.parseFC(path, weights);
  res.emplace_back(0, std::move(weights));
  if (fc.hasBias) {
    DoubleTensor bias;
    h5Parser.parseBias(path, bias);
    // Checked as a column before it is flattened to one dimension, unlike the convolution bias,
    // which remains a two-dimensional row.
    bias.assertShapeEquals({fc.outputSize, 1});
    bias.reshape({fc.outputSize});
    res.emplace_back(1, std::move(bias));
  }
  return res;
}

StepLoadWeightsFromH5::ReadWeights StepLoadWeightsFromH5::readBatchNormWeights(const TcNode& node) const
{
  // Pairs the data set name in the file with the weight name in the node. The index is looked up
  // by name, so the order of this table does not matter.
  static const std::pair<const char*, const char*> dataSets[] = {
      {"moving_mean", "means"}, {"moving_variance", "vars"}, {"gamma", "scales"}, {"beta", "biases"}};
  const std::string path = h5NodePath(node);
  ReadWeights res;
  for (const auto& [dataSet, weight] : dataSets) {
    const int index = node.getWeightIndexByName(weight);
    DoubleTensor values;
    h5Parser.readData(path + "/" + dataSet + ":0", values);
    // Flattens whatever shape was stored, so [1, 16] becomes [16].
    values.reshape({values.size()});
    res.emplace_back(index, std::move(values));
  }
  return res;
}

// Moves the tensors out of the list, which must not be used for its values afterwards.
void StepLoadWeightsFromH5::storeWeights(TcNode& node, ReadWeights& weights)
{
  for (auto& [index, values] : weights)
    node.setPlainWeight(index, std::move(values));
}

} // namespace orvane
