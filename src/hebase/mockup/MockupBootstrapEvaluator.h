#pragma once

#include "hebase/mockup/TrackingBootstrapEvaluator.h"

namespace orvane {

class MockupContext;

/// MockupBootstrapEvaluator simulates bootstrapping on the mockup context: the tracking
/// bootstrapping (chain index to the target, counted), then the bootstrapped values are
/// reported to the context's bootstrap value tracking. Values are not changed.
class MockupBootstrapEvaluator : public TrackingBootstrapEvaluator
{
public:
  /// Binds the evaluator to the mockup context, as TrackingBootstrapEvaluator does (with its
  /// errors).
  MockupBootstrapEvaluator(const MockupContext& he, const BootstrapConfig& config);
  ~MockupBootstrapEvaluator() override;

  /// @throws std::runtime_error "Ciphertext is empty.";
  ///         std::bad_cast for a tile of another backend.
  void bootstrap(CTile& c) const override;

  /// @throws std::runtime_error "Ciphertext is empty.",
  ///         or the tracking evaluator's errors.
  void bootstrapReal(CTile& c1, CTile& c2) const override;

private:
  const MockupContext& mockupContext;
};

} // namespace orvane
