#pragma once

#include "ai/tc/NeuralNetConfig.h"

#include <cstdint>
#include <iosfwd>

namespace orvane {

class NeuralNet;
class TensorCircuit;

/// NeuralNetContext is what a network layer receives at construction: the network's
/// configuration and links to the network's tensor circuit and to the encrypted network that owns
/// it. The owning model holds it by value and sets the links; the context owns neither.
class NeuralNetContext
{
public:
  /// Creates a default configuration with both links null.
  NeuralNetContext() = default;

  const NeuralNetConfig& getConfig() const { return config; }
  NeuralNetConfig& getConfig() { return config; }

  /// Returns the linked tensor circuit.
  /// @throws assert_error "tensorCircuit != NULL" when not linked.
  TensorCircuit& getTensorCircuit() const;

  /// Returns the linked encrypted network.
  /// @throws assert_error "neuralNet != NULL" when not linked.
  NeuralNet& getNeuralNet() const;

  bool hasTensorCircuit() const { return tensorCircuit != nullptr; }
  void setTensorCircuit(TensorCircuit* circuit) { tensorCircuit = circuit; }
  void setNeuralNet(NeuralNet* net) { neuralNet = net; }

  /// Writes the configuration's body; returns the bytes written. The links are not saved.
  int64_t save(std::ostream& stream) const { return config.save(stream); }

  /// Reads the configuration's body; returns the bytes read. The links stay as they are.
  /// @throws as NeuralNetConfig::load.
  int64_t load(std::istream& stream) { return config.load(stream); }

private:
  NeuralNetConfig config;
  TensorCircuit* tensorCircuit = nullptr;
  NeuralNet* neuralNet = nullptr;
};

} // namespace orvane
