#pragma once

// The test bench of the encrypted network layers: a small circuit built by hand, the node records
// that the network builder would write (output tile layout, chain index, mapping, scale), and a
// NeuralNet with a chosen profile that the layers reach through the network context. Free of
// GoogleTest, so that the benchmarks use it too.
//
// A layer test builds the circuit (addInput, addNode and the node's own fields), validates it
// (validatePlain), records the input node's layout (setRecord), and then either initialises one
// layer by hand (initLayer) or runs the whole circuit as the builder's dry run does (run), and
// compares against the plain forward (runPlain). A new layer class needs no change here: the
// bench builds layers through NeuralNet::constructLayer.

#include "ai/metadata/TensorDimensionMapping.h"
#include "ai/nn/layers/he/HeLayer.h"
#include "ai/nn/network/NeuralNet.h"
#include "ai/tc/NnDataShape.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/TcNode.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tensor/Padding2d.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TTShape.h"
#include "math/tile/TileTensor.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane::test {

/// LayerTestNet is a NeuralNet set up by hand: initialised with a given profile and mode name,
/// without a plain model, its network context linked to its own circuit and to itself.
class LayerTestNet : public NeuralNet
{
public:
  LayerTestNet(const HeContext& he, const HeProfile& profile);

  TensorCircuit& getCircuit() { return tensorCircuit; }
  NeuralNetContext& getNnContext() { return nnContext; }
  /// The network's layers, one slot per node (null until made).
  std::vector<std::shared_ptr<HeLayer>>& getLayerSlots() { return layers; }
  /// The network's profile, to change by hand.
  HeProfile& getProfileForTest() { return profile; }

  /// The network's mode (its inputs batch dimension) and fixed batch size, to change by hand.
  ModelMode& getModeForTest() { return mode; }
  void setFixedBatchSizeForTest(std::optional<int> size) { requirementForFixedBatchSize = size; }
};

/// LayerBenchOptions chooses the profile and the circuit settings of a bench.
struct LayerBenchOptions
{
  LazyMode lazyMode = NONE;
  /// The profile's lazy-load directory (LAZY_LOADING).
  std::string lazyLoadDir;
  /// The mode name of the profile and of the circuit configuration.
  std::string modeName = "regular";
  /// Whether weights are encrypted (profile and circuit configuration).
  bool encryptedParameters = true;
};

/// LayerTestBench holds a context, a LayerTestNet on it and the circuit of that network.
class LayerTestBench
{
public:
  explicit LayerTestBench(std::shared_ptr<HeContext> he, const LayerBenchOptions& options = {});
  LayerTestBench(const LayerTestBench&) = delete;
  LayerTestBench& operator=(const LayerTestBench&) = delete;

  const HeContext& getHe() const { return *he; }
  LayerTestNet& getNet() { return *net; }
  TensorCircuit& getCircuit() { return net->getCircuit(); }
  const NeuralNetContext& getNnContext() const { return net->getNeuralNetContext(); }

  // ---- the circuit

  /// Adds the input node with shape as its input and output shape; returns its index.
  int addInput(const NnDataShape& shape);
  /// Adds a node of type fed by the given nodes (in that order); returns its index.
  int addNode(NodeType type, const std::vector<int>& inputs);
  /// Returns node i as its class.
  template <class T>
  T& node(int i)
  {
    return dynamic_cast<T&>(getCircuit().getNode(i));
  }
  /// Validates the circuit and lets every node derive its plain shapes.
  void validatePlain();

  // ---- records of the network builder

  /// Records node i's output: tile layout, mapping, chain index and scale factor.
  void setRecord(int i, const TTShape& shape, const TensorDimensionMapping& mapping, int chainIndex,
                 double scale = 1.0);
  /// Records node i's output as the builder's dry run does: output's shape and chain index, the
  /// layer's output layout; the scale factor stays.
  void recordOutput(int i, const HeLayer& layer, const CTileTensor& output);

  // ---- layers

  /// Returns a new layer for node i (NeuralNet::constructLayer), not initialised.
  std::shared_ptr<HeLayer> construct(int i);
  /// Constructs the layer of node i, initialises it from the node, stores it in the network and
  /// links it to its producers' layers (which must exist).
  std::shared_ptr<HeLayer> initLayer(int i);

  // ---- tensors

  /// Returns the logical tensor packed and encrypted as node i's record says (multiplied by the
  /// record's scale factor), at chainIndex (-2: the record's).
  std::shared_ptr<CTileTensor> encryptFor(int i, const DoubleTensor& logical, int chainIndex = -2) const;
  /// Returns t's logical tensor by node i's record (mapping and scale factor).
  DoubleTensor decryptFor(int i, const CTileTensor& t) const;

  // ---- whole runs

  /// Runs the circuit on input as the builder's dry run does: per node in topological order its
  /// scale members, its layer (initLayer), forwardWrapper on its producers' outputs (input for
  /// the input node), and recordOutput. Returns the outputs by node index.
  std::vector<std::shared_ptr<CTileTensor>> run(const CTileTensor& input);
  /// Returns the plain outputs by node index for a plain input (the nodes need plain weights).
  std::vector<DoubleTensor> runPlain(const DoubleTensor& input);

  // ---- the profile

  /// Sets the base chain index of the network's profile.
  void setBaseChainIndex(int chainIndex);

private:
  std::shared_ptr<HeContext> he;
  std::unique_ptr<LayerTestNet> net;
};

/// Returns the largest absolute difference of a and b over the largest magnitude in b (at least 1);
/// infinity for tensors of different shapes.
double maxRelativeDiff(const DoubleTensor& a, const DoubleTensor& b);

/// Returns image (a channels-last [batch, height, width, 1] tensor) unfolded into the windows of
/// a convolution, as the first convolution layer of the image-to-column packing takes it: a
/// [batch, kernelH * kernelW, positions * numFilters, 1] tensor whose element [b, i * kernelW + j,
/// p * numFilters + f, 0] is the image element under window element (i, j) at output position p
/// (row-major over the output rows and columns), for every filter f; padded positions hold 0.
DoubleTensor unfoldImageToColumns(const DoubleTensor& image, int kernelH, int kernelW, int strideH, int strideW,
                                  const Padding2d& padding, int numFilters);

/// Returns a profile for a bench on he: its requirement, a layout of one dimension of he's slots,
/// the given lazy mode, directory, mode name and weight encryption.
HeProfile makeLayerBenchProfile(const HeContext& he, const LayerBenchOptions& options);

} // namespace orvane::test
