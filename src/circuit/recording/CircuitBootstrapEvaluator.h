#pragma once

#include "hebase/AbstractBootstrapEvaluator.h"

namespace orvane {

class CircuitContext;

/// CircuitBootstrapEvaluator is the bootstrap evaluator of the recording context: it records a
/// bootstrap node and sets the chain index a real bootstrap would produce (the resolved target
/// chain index); it computes nothing. Immutable after construction: safe from parallel loops.
class CircuitBootstrapEvaluator : public AbstractBootstrapEvaluator
{
public:
  /// Binds the evaluator to the recording context. The target chain index is the context's
  /// getChainIndexAfterBootstrapping when the configuration gives -1; a configured one must equal
  /// it.
  /// @throws assert_error "he.getTraits().getSupportsCKKSBootstrapping()"; std::invalid_argument
  ///         "The given BootstrapConfig specifies a target chain index of <t>, while the target
  ///         chain index of the given CircuitContext is <a>"; the context's errors.
  CircuitBootstrapEvaluator(const CircuitContext& he, const BootstrapConfig& config);
  ~CircuitBootstrapEvaluator() override;

  /// Records a "BOOTSTRAP" node reading the tile's current id under a new id, and sets the tile's
  /// chain index to the target.
  /// @throws std::runtime_error "Ciphertext is empty.";
  ///         std::bad_cast for a tile of another backend.
  void bootstrap(CTile& c) const override;

  /// Records one "BOOTSTRAPREAL" node (its id drawn first) reading both tiles' current ids, and
  /// one "SELECTOR" per tile under the tile's new id; both tiles go to the target chain index.
  /// Three ids are taken.
  /// @throws std::runtime_error "Ciphertext is
  ///         empty." when either tile is empty; std::bad_cast for tiles of another backend.
  void bootstrapReal(CTile& c1, CTile& c2) const override;

  /// Returns the resolved target chain index.
  int getTargetChainIndex() const { return config.targetChainIndex; }

private:
  const CircuitContext& circuitContext;
};

} // namespace orvane
