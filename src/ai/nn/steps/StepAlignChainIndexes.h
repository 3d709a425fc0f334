#pragma once

#include <memory>
#include <string>

namespace orvane {

class CTileTensor;
class EmptyContext;
class HeContext;
class HeLayer;
class NeuralNetContext;
class TensorCircuit;

/// StepAlignChainIndexes tells every node of a network's tensor circuit the tile layout,
/// dimension mapping and chain index of its output under the chosen profile: it runs the whole
/// network once on a fresh empty context (which tracks shapes and chain indexes and computes
/// nothing), records them in each node's outputMetadata, and then shifts all recorded chain
/// indexes so that the network input sits at the model's base chain index.
///
/// The input node's record must be set beforehand (its chain index is the base chain index when
/// the context bootstraps automatically, else 100); the scale-handling step has run. The
/// constructor does the whole work; the simulation context, its layers and tensors are released
/// when the simulation ends, also on a throw.
class StepAlignChainIndexes
{
public:
  /// Runs the simulation (setupClean), then the shift (alignChainIndexesToBase).
  /// @param he The model's context: slot count, chain indexes, traits, automatic bootstrapping.
  /// @param nnContext Gives the network (mode, fixed batch size) to the simulated layers.
  /// @param tc The circuit whose node records are written.
  /// @param modeName The model's mode name (the alignment does not depend on it).
  /// @param baseChainIndex The chain index at which the network input is given.
  /// @throws std::runtime_error "Given NN expected to consume too much chain index: <n> needed,
  ///         <base> allowed", raised before any shift; assert_error "offset >= 0" or "offset == 0"
  ///         (automatic bootstrapping); SimulatedNetworkInput's assertions; the layers' errors,
  ///         unchanged (nodes simulated before keep their records, nothing shifted).
  StepAlignChainIndexes(const HeContext& he, const NeuralNetContext& nnContext, TensorCircuit& tc,
                        const std::string& modeName, int baseChainIndex);
  StepAlignChainIndexes(const StepAlignChainIndexes&) = delete;
  StepAlignChainIndexes& operator=(const StepAlignChainIndexes&) = delete;
  ~StepAlignChainIndexes();

  /// Runs every layer once on a fresh simulation context in topological order and records each
  /// node's output tile layout, chain index and mapping. The network input is made before the
  /// first node fed by the input runs (the leading first node's layer initialised first when
  /// needed). Prints "Clean setup layers" at verbosity 3 and above.
  /// @throws as the constructor.
  void setupClean();

  /// Returns a fresh empty context that imitates the model context's traits, its chain mirroring
  /// the model context's from the base chain index.
  /// @throws SimulatorUtils::createConfigRequirement's assertions.
  std::shared_ptr<EmptyContext> initContext() const;

  /// Returns the all-zero network input on context for the initialised leading first layer, at
  /// the base chain index when the model context bootstraps automatically, else at 100.
  /// @throws as SimulatedNetworkInput::make.
  std::shared_ptr<CTileTensor> initNeuralNetInput(const HeContext& context,
                                                  const std::shared_ptr<HeLayer>& layer) const;

  /// Shifts every recorded chain index by the input node's offset from the base chain index
  /// (none under automatic bootstrapping).
  /// @throws as the constructor.
  void alignChainIndexesToBase();

private:
  const HeContext& he;
  const NeuralNetContext& nnContext;
  TensorCircuit& tc;
  const std::string& modeName;
  int baseChainIndex;
};

} // namespace orvane
