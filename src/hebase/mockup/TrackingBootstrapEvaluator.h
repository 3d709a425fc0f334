#pragma once

#include "hebase/AbstractBootstrapEvaluator.h"

#include <optional>

namespace orvane {

class TrackingContext;

/// TrackingBootstrapEvaluator simulates bootstrapping on a tracking context: it sets the
/// chain index a real bootstrapping would produce and counts the bootstrapping, without
/// touching scale or values. Its configuration holds the resolved target chain index.
class TrackingBootstrapEvaluator : public AbstractBootstrapEvaluator
{
public:
  /// Binds the evaluator to the context; the target chain index is the context's
  /// getChainIndexAfterBootstrapping, which a configured target (other than -1) must equal.
  /// @throws assert_error when the context lacks the CKKS-bootstrapping trait;
  ///         std::invalid_argument "The given BootstrapConfig specifies a target chain index of <t>,
  ///         while the target chain index of the given HE context is <a>" when they differ.
  TrackingBootstrapEvaluator(const TrackingContext& he, const BootstrapConfig& config);
  ~TrackingBootstrapEvaluator() override;

  /// Sets the tile's chain index to the target and counts one "bootstrap". With hybrid device
  /// utilisation, a tile on the CPU is counted on a GPU and moved back afterwards.
  /// @throws std::bad_cast for a tile of another backend.
  void bootstrap(CTile& c) const override;

  /// Sets both tiles' chain index to the target and counts one "bootstrapReal" on c1 (both
  /// tiles moved to a GPU around the count with hybrid device utilisation, as bootstrap does).
  /// @throws std::runtime_error "HE scheme does not support bootstrap optimization for two
  ///         ciphertexts at once" without the trait; std::bad_cast for tiles of another backend.
  void bootstrapReal(CTile& c1, CTile& c2) const override;

  /// Returns 0: the simulated bootstrap leaves the values as they are.
  std::optional<double> getMaxError() const override { return 0.0; }

  /// Returns the resolved target chain index.
  int getTargetChainIndex() const { return config.targetChainIndex; }

protected:
  const TrackingContext& trackingContext;
};

} // namespace orvane
