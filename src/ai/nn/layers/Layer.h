#pragma once

#include "ai/tc/nodes/NodeType.h"

#include <cstdint>
#include <iosfwd>
#include <string>

namespace orvane {

class NeuralNetContext;
class TcNode;

/// Layer is the root of the network layers: one layer implements one node of the network's
/// tensor circuit, reached through the network context by the layer's index. It keeps the node's
/// name and type, the initialisation flags and the reserved flag of the saved form.
///
/// The network context (and through it the circuit) must outlive the layer.
class Layer
{
public:
  /// Largest name length that load accepts.
  static constexpr int64_t MAX_LOADED_NAME_LENGTH = 10240;

  /// A layer for node layerIndex: empty name, all flags false.
  Layer(const NeuralNetContext& nnContext, int layerIndex);
  Layer(const Layer& other) = default;
  Layer& operator=(const Layer&) = delete;
  virtual ~Layer();

  /// Writes the reserved flag, the two initialisation flags, the name and the layer index.
  /// Returns the bytes written.
  /// @throws the validateInitWeights errors.
  virtual std::streamoff save(std::ostream& stream) const;

  /// Reads what save writes into this layer (all or nothing); returns the bytes read.
  /// @throws std::runtime_error for a truncated stream or a name beyond MAX_LOADED_NAME_LENGTH.
  virtual std::streamoff load(std::istream& stream);

  /// Marks the layer initialised.
  void markInit();
  /// Marks the weights initialised. @throws as validateInit.
  void markInitWeights();
  /// @throws std::runtime_error "Layer has not been initialized yet".
  void validateInit() const;
  /// @throws std::runtime_error "Layer has not been initialized yet", then "Layer weights have not
  ///         been initialized yet".
  void validateInitWeights() const;

  /// Returns the display name of the layer's kind: its node's TcNode::getKindAsString, or
  /// TcNode::convertTypeToString of its type while no circuit holds its node.
  std::string getTypeAsString() const;
  /// Returns the type's display name, followed by " (<name>)" when the layer has a name.
  std::string getTypeAndNameAsString() const;

  /// @throws std::runtime_error "Neural Network <type and name> layer expects <expected>
  ///         input(s), <given> given" when they differ.
  void validateNumInputs(int given, int expected) const;

  /// Returns the layer's node in the network's circuit.
  /// @throws assert_error "layerIndex >= 0"; the network context's "tensorCircuit != NULL";
  ///         std::out_of_range beyond the circuit's nodes.
  const TcNode& getTcNode() const;
  TcNode& getTcNode();

  const NeuralNetContext& getNeuralNetContext() const { return nnContext; }
  const std::string& getName() const { return name; }
  int getLayerIndex() const { return layerIndex; }
  NodeType getType() const { return type; }
  bool isInitialized() const { return initialized; }
  bool areWeightsInitialized() const { return weightsInitialized; }

protected:
  /// LayerFields are the saved fields of Layer, read by readLayerFields and taken by
  /// takeLayerFields, so that a derived load can read its whole body before it changes anything.
  struct LayerFields
  {
    bool reservedFlag = false;
    bool initialized = false;
    bool weightsInitialized = false;
    std::string name;
    int32_t layerIndex = -1;
  };

  /// Writes the saved fields (no check).
  void writeLayerFields(std::ostream& stream) const;
  /// Reads the saved fields. @throws as load.
  static LayerFields readLayerFields(std::istream& stream);
  /// Takes fields read by readLayerFields.
  void takeLayerFields(LayerFields&& fields);

  const NeuralNetContext& nnContext;
  std::string name;
  /// Saved and loaded; no other role.
  bool reservedFlag = false;
  bool initialized = false;
  bool weightsInitialized = false;
  int layerIndex;
  NodeType type = INPUT_NODE;
};

} // namespace orvane
