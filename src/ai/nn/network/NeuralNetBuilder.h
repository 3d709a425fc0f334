#pragma once

#include "math/tile/TTShape.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

class CTileTensor;
class EmptyContext;
class HeLayer;
class NeuralNet;
class TensorCircuit;
class TensorDimensionMapping;

/// NeuralNetBuilder dry-runs a network being initialised on an empty context of its own, to record
/// in every node of the network's circuit the HE metadata of its output (tile layout, chain index,
/// dimension mapping, scale). Before the run it decides where per-feature scales propagate and
/// adapts the profile's tile layout to the external sizes the convolution modes need; during the
/// run it decides where flattening happens. Its static rules mark interleaved convolution and
/// fully connected nodes.
///
/// The simulation computes nothing: the empty context tracks shapes, chain indexes and counts.
/// When it runs out of chain indexes under an abort-enabled network context, the builder raises
/// the network context's abort flag and throws HeModelAbort.
///
/// Created by the network's initialisation, used once (deduceInfo), then destroyed with its
/// context, layers and simulated outputs; the records stay in the circuit, which remains attached
/// to the simulation context until the network attaches its own. One thread at a time.
class NeuralNetBuilder
{
public:
  /// The simulated input's chain index without automatic bootstrapping.
  static constexpr int SIMULATION_CHAIN_INDEX = 100;

  /// @throws HeModel::validateInit's errors when nn is not marked initialised.
  NeuralNetBuilder(const NeuralNet& nn, TensorCircuit& tensorCircuit, const TTShape& tileLayout);
  ~NeuralNetBuilder();
  NeuralNetBuilder(const NeuralNetBuilder&) = delete;
  NeuralNetBuilder& operator=(const NeuralNetBuilder&) = delete;

  /// Runs the whole deduction; returns false when no tile layout meets the required external sizes
  /// (no output record written), true when every node has been simulated.
  /// @throws HeModelAbort (after raising the network context's abort flag); std::runtime_error
  ///         "Neural network initialization of <layer> layer failed: <cause>" or "Neural network
  ///         forward pass of <layer> layer failed: <cause>" (the cause nested); assert_error for a
  ///         broken circuit ("inboundNodes.empty()", "!inboundNodes.empty()",
  ///         "inboundNodes.size() == 2", "originalSize >= currExternalSize",
  ///         "nn.getInputLayout().getOrigOrder() == 4"); SimulatedNetworkInput's assertions.
  bool deduceInfo();

  /// Sets perFeatureScalesPropagation of every node (FORWARD, BACKWARD or NO_PROPAGATION).
  void calcPerFeatureScalesPropagations();
  /// Returns whether the per-feature scales of node can be absorbed by its consumers (forward) or
  /// by its single producer (backward; every node on the way back must have no other consumer).
  bool isPerFeatureScalesPropagationPossible(int node, bool forward) const;

  /// Returns the profile layout adapted to the mode's required external sizes, or nothing when
  /// one is not met.
  std::optional<TTShape> getTileLayoutWithRequiredExternalSizes() const;
  /// Returns the external size of the input's height (isHeight) or width at tile size t: the plan
  /// in a conv_inter_ext_size_plan mode; otherwise the tiles that hold the input, rounded up to a
  /// power of two, or the external size a padded window reading the input would re-pack it to.
  std::optional<int> calculateRequiredExternalSize(const std::string& modeName, int t, bool isHeight) const;
  /// Returns the external size that every strided sliding-window layer divides evenly, or nothing
  /// when the two producers of a node disagree.
  std::optional<int> calculateRequiredExternalSizePlan(int t, bool isHeight) const;

  /// Simulates node: its layer's init and forward, then its output record.
  void runLayerSimulation(int node);
  /// Makes the simulated network input by the initialised leading first layer.
  void initNnInput(const std::shared_ptr<HeLayer>& leadingLayer);
  /// Sets the flatten decision of a flatten or fully connected node.
  void fillNodePerformFlatten(int node) const;

  /// Marks convolution nodes, and the fully connected consumers of flatten nodes that are not
  /// performed, interleaved; nothing in "conv_image_to_col".
  /// @throws assert_error "tensorCircuit.getNode(neighbor).getType() == FULLY_CONNECTED_NODE".
  static void markInterleavedNodes(TensorCircuit& tc, const std::string& modeName);
  /// Returns whether the flatten node flattens the original tensor itself.
  static bool shouldPerformOrigTensorFlatteningByFlatten(const TensorCircuit& tc, const std::string& modeName,
                                                         int node);
  /// Returns whether the fully connected node flattens its tiles.
  static bool shouldPerformTileFlatteningByFc(const TensorCircuit& tc, int node,
                                              const TensorDimensionMapping& inputLayout);
  /// Returns the first rule's answer, or else the second's.
  static bool shouldPerformFlatten(const TensorCircuit& tc, const std::string& modeName, int node,
                                   const TensorDimensionMapping& inputLayout);

  const TTShape& getTileLayout() const { return tileLayout; }
  int getSimulationChainIndex() const { return simulationChainIndex; }
  const std::vector<std::shared_ptr<CTileTensor>>& getOutputs() const { return outputs; }

private:
  const NeuralNet& nn;
  TTShape tileLayout;
  TensorCircuit& tensorCircuit;
  std::shared_ptr<EmptyContext> simulationContext;
  std::vector<std::shared_ptr<HeLayer>> layers;
  std::vector<std::shared_ptr<CTileTensor>> outputs;
  int simulationChainIndex = -1;
  /// Whether the simulated network input has been made.
  bool inputMade = false;
  std::vector<bool> layerInitialized;

  // initLayerOf runs the layer's init and initGraphInfo, wrapping its failures.
  void initLayerOf(int node);
};

} // namespace orvane
