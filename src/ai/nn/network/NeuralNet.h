#pragma once

#include "ai/model/HeModel.h"
#include "ai/tc/NeuralNetContext.h"
#include "ai/tc/TensorCircuit.h"
#include "math/tensor/DoubleTensor.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace orvane {

class HeLayer;
class NeuralNetPlain;
class TcNode;

/// NeuralNet is the encrypted neural network: an HeModel whose computation is its own copy of
/// the plain network's tensor circuit, with one encrypted layer (HeLayer) per circuit node; the
/// layer at index i implements node i. The network context links the layers to the circuit, the
/// configuration and this model (the profile, the lazy mode); the model owns all three, so it
/// outlives its layers.
///
/// Layers are built per node type by constructLayer, one entry per layer class.
class NeuralNet : public HeModel
{
public:
  /// An uninitialised network bound to no context, as on a context otherwise. The one-call
  /// encode and encodeEncrypt forms give it a context of its own; every other operation that
  /// needs one throws std::runtime_error "NeuralNet has no HE context: ...".
  NeuralNet();
  /// An uninitialised network on he: default configuration, empty circuit, no layers, the three
  /// node indexes -1, both scales -1 and a debug comparison tolerance of 0.1.
  explicit NeuralNet(const HeContext& he);
  ~NeuralNet() override;

  /// Returns "NeuralNet".
  std::string getClassNameImpl() const override { return "NeuralNet"; }

  /// @throws std::runtime_error "Internal error: NeuralNet::init is not implemented."
  void init(const PlainModel& plain, const HeProfile& profile, const Tensors& inputs) override;
  /// @throws std::runtime_error "Internal error: NeuralNet::getModelModes is not implemented."
  std::vector<ModelMode> getModelModes(const PlainModel& plain) const override;
  /// @throws std::runtime_error "Internal error: NeuralNet::getPlainModel is not implemented."
  std::shared_ptr<PlainModel> getPlainModel() const override;

  /// Returns, per chain index, the tiles of every layer's weights there.
  /// @throws the HeModel::validateInit errors; the layers' getUsedTiles errors.
  std::map<int32_t, int32_t> getUsedTiles() const override;

  /// Returns the HeModel estimate in lazy mode NONE; otherwise the sum of the layers' resident
  /// bytes plus the largest amount a layer materialises while it runs.
  /// @throws the HeModel::validateInit errors; the estimates' errors.
  int64_t getEstimatedModelMemoryUsageBytes() const override;

  /// Returns one layer per node of tc, constructed (not initialised) by constructLayer.
  /// @throws as constructLayer.
  static std::vector<std::shared_ptr<HeLayer>> constructLayers(const HeContext& he, const NeuralNetContext& nnContext,
                                                               const TensorCircuit& tc);

  /// Returns the layer of node's type for node index i.
  /// @throws std::runtime_error "Unknown or unsupported layer type <type>" for a type without a
  ///         layer class; std::bad_cast for a node not of its type's class.
  static std::shared_ptr<HeLayer> constructLayer(const HeContext& he, const NeuralNetContext& nnContext,
                                                 const TcNode& node, int index);

  const NeuralNetContext& getNeuralNetContext() const { return nnContext; }
  const TensorCircuit& getTensorCircuit() const { return tensorCircuit; }
  const std::vector<std::shared_ptr<HeLayer>>& getLayers() const { return layers; }
  int getInputLayerIndex() const { return inputLayerIndex; }
  int getLeadingFirstLayerIndex() const { return leadingFirstLayerIndex; }
  int getOutputLayerIndex() const { return outputLayerIndex; }
  double getInputScale() const { return inputScale; }
  double getOutputScale() const { return outputScale; }
  double getDebugCompareTolerance() const { return debugCompareTolerance; }

protected:
  /// @throws std::runtime_error "Internal error: NeuralNet::predictImpl is not implemented."
  std::vector<std::shared_ptr<CTileTensor>> predictImpl(const CTensors& inputs) const override;

  /// Links the network context to this model and its circuit, and the circuit to the
  /// configuration.
  void linkNetworkContext();

  NeuralNetContext nnContext;
  TensorCircuit tensorCircuit;
  std::vector<std::shared_ptr<HeLayer>> layers;
  int32_t inputLayerIndex = -1;
  int32_t leadingFirstLayerIndex = -1;
  int32_t outputLayerIndex = -1;
  double inputScale = -1.0;
  double outputScale = -1.0;
  /// The largest absolute difference the debug comparisons accept; never saved or changed.
  const double debugCompareTolerance = 0.1;
  std::shared_ptr<NeuralNetPlain> plainModelForDebug;
  /// Debug only: the expected plain output of every node, by node index.
  mutable std::vector<DoubleTensor> expectedForwardLayersOutputs;
  /// Debug and fit mode only: the expected gradient of every input of every node.
  mutable std::vector<std::vector<DoubleTensor>> expectedBackwardLayersInGradients;
};

} // namespace orvane
