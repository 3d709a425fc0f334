#pragma once

// Test and benchmark support only: never part of the library.

#include "hebase/BootstrapConfig.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/mockup/MockupBootstrapEvaluator.h"
#include "hebase/mockup/MockupContext.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

namespace orvane::test_support {

/// The error a NoisyBootstrapMockupContext adds to every bootstrapped tile, at most maxError in
/// each slot: UNIFORM draws it in [-maxError, maxError] for every slot; TILE_SHIFT shifts the
/// whole tile by -3/4 maxError times the cube of its mean (as the sine of a CKKS bootstrap
/// shrinks the largest, constant, coefficient) and adds a draw in [-maxError / 4, maxError / 4]
/// to every slot.
enum class BootstrapNoise
{
  UNIFORM,
  TILE_SHIFT,
};

/// NoisyBootstrapEvaluator bootstraps as the mockup does, then adds the error. The draws of a
/// tile are seeded by its values, so a computation gets the same errors whatever the order in
/// which its threads bootstrap.
class NoisyBootstrapEvaluator : public MockupBootstrapEvaluator
{
public:
  NoisyBootstrapEvaluator(const MockupContext& he, const BootstrapConfig& config, double maxError, BootstrapNoise noise,
                          std::optional<double> reportedMaxError)
      : MockupBootstrapEvaluator(he, config), maxError(maxError), noise(noise), reportedMaxError(reportedMaxError)
  {}

  void bootstrap(CTile& c) const override
  {
    MockupBootstrapEvaluator::bootstrap(c);
    addError(c);
  }

  void bootstrapReal(CTile& c1, CTile& c2) const override
  {
    MockupBootstrapEvaluator::bootstrapReal(c1, c2);
    addError(c1);
    addError(c2);
  }

  /// Returns the error the context was told to report.
  std::optional<double> getMaxError() const override { return reportedMaxError; }

private:
  double maxError;
  BootstrapNoise noise;
  std::optional<double> reportedMaxError;

  void addError(CTile& c) const
  {
    const Encoder encoder(c.getHeContext());
    std::vector<double> vals = encoder.decryptDecodeDouble(c);
    const std::string_view bytes(reinterpret_cast<const char*>(vals.data()), vals.size() * sizeof(double));
    std::mt19937_64 rng(std::hash<std::string_view>()(bytes));
    double mean = 0;
    for (double v : vals)
      mean += v;
    mean /= static_cast<double>(vals.size());
    const double shift = noise == BootstrapNoise::TILE_SHIFT ? -0.75 * maxError * mean * mean * mean : 0;
    const double spread = noise == BootstrapNoise::TILE_SHIFT ? maxError / 4 : maxError;
    std::uniform_real_distribution<double> draw(-spread, spread);
    for (double& v : vals)
      v += shift + draw(rng);
    encoder.encodeEncrypt(c, vals, c.getChainIndex());
  }
};

/// NoisyBootstrapMockupContext is a mockup context whose bootstraps add an error of at most
/// maxError to every slot (BootstrapNoise), so that what the precision of an approximate
/// bootstrap does to a computation is measured exactly and fast. Its bootstrap evaluator reports
/// reportedMaxError as its largest error (by default maxError; std::nullopt: it cannot tell).
/// Initialise it with a bootstrappable requirement, as a mockup.
class NoisyBootstrapMockupContext : public MockupContext
{
public:
  NoisyBootstrapMockupContext(double maxError, BootstrapNoise noise)
      : NoisyBootstrapMockupContext(maxError, noise, maxError)
  {}

  NoisyBootstrapMockupContext(double maxError, BootstrapNoise noise, std::optional<double> reportedMaxError)
      : maxError(maxError), noise(noise), reportedMaxError(reportedMaxError)
  {}

  std::shared_ptr<HeContext> clone() const override
  {
    return std::make_shared<NoisyBootstrapMockupContext>(maxError, noise, reportedMaxError);
  }

  std::shared_ptr<AbstractBootstrapEvaluator>
  createAbstractBootstrapEvaluator(const BootstrapConfig& config) const override
  {
    return std::make_shared<NoisyBootstrapEvaluator>(*this, config, maxError, noise, reportedMaxError);
  }

private:
  double maxError;
  BootstrapNoise noise;
  std::optional<double> reportedMaxError;
};

} // namespace orvane::test_support
