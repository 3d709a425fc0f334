#pragma once

#include "hebase/BootstrapConfig.h"
#include "hebase/utils/DeviceType.h"

#include <optional>
#include <string>

namespace orvane {

class HeContext;
class CTile;

/// AbstractBootstrapEvaluator is the interface of a backend's bootstrapping, created by
/// HeContext::createAbstractBootstrapEvaluator. It keeps a plain reference to its
/// context (the context owns it through its BootstrapEvaluator, so shared ownership
/// would form a cycle) and its own copy of the configuration.
class AbstractBootstrapEvaluator
{
public:
  AbstractBootstrapEvaluator(const HeContext& he, const BootstrapConfig& config);
  virtual ~AbstractBootstrapEvaluator();

  /// Bootstraps the tile in place.
  virtual void bootstrap(CTile& c) const = 0;

  /// Bootstraps two tiles in one call.
  /// @throws std::runtime_error "Bootstrapping two real ciphertexts at once is not implemented by this context" unless
  /// overridden.
  virtual void bootstrapReal(CTile& c1, CTile& c2) const;

  /// Simulated bootstrapping of a real backend's tile.
  /// @throws std::runtime_error "Simulated bootstrapping is not implemented by this context" unless overridden.
  virtual void bootstrapMockup(CTile& c) const;

  /// Returns the largest error that one bootstrap adds to a real slot value in [-1, 1]: 0 for an
  /// evaluator that refreshes exactly, as measured by one that approximates, and std::nullopt
  /// (the default) when the evaluator cannot tell. Callers whose computation amplifies errors
  /// between bootstraps check it against what their noise handling tolerates.
  virtual std::optional<double> getMaxError() const;

  /// Moves c to a GPU when hybrid utilisation is on and c is on the CPU; returns the
  /// device c was on.
  Device moveToGpuIfHybrid(CTile& c) const;

  /// Moves c back to the device returned by moveToGpuIfHybrid when its type changed.
  /// @throws assert_error "he.getHybridDeviceUtilization()" when a move is needed without
  ///         hybrid utilisation.
  void switchBackFromGpuIfHybrid(CTile& c, const Device& device) const;

  /// Returns the context.
  const HeContext& getHeContext() const { return he; }

  /// Returns the evaluator's configuration.
  const BootstrapConfig& getConfig() const { return config; }

protected:
  const HeContext& he;
  BootstrapConfig config;

  /// Resolves the configured target chain index against the context's
  /// getChainIndexAfterBootstrapping: an unset target (-1) takes it, an explicit one must equal it.
  /// @throws std::invalid_argument "The given BootstrapConfig specifies a target chain index of
  ///         <t>, while the target chain index of the given <contextName> is <a>" when they differ;
  ///         the context's errors.
  void resolveTargetChainIndex(const std::string& contextName);
};

} // namespace orvane
