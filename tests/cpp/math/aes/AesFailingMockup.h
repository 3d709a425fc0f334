#pragma once

// A mockup context whose n-th bootstrap (single or pair), n-th ciphertext rotation or n-th
// ciphertext product (multiplication or square) throws, to check that a failure inside a parallel loop reaches the
// caller and leaves the objects as they were.

#include "hebase/BootstrapConfig.h"
#include "hebase/CTile.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupBootstrapEvaluator.h"
#include "hebase/mockup/MockupCiphertext.h"
#include "hebase/mockup/MockupContext.h"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

namespace orvane::test {

/// The failures a FailingMockup injects: the failAt-th call of each kind throws (0: never).
struct AesInjectedFailures
{
  std::atomic<long> bootstraps{0};
  std::atomic<long> rotations{0};
  std::atomic<long> products{0};
  long failBootstrapAt = 0;
  long failRotationAt = 0;
  long failProductAt = 0;

  /// Counts a call; throws std::runtime_error "injected <what> failure" on the failAt-th.
  static void count(std::atomic<long>& counter, long failAt, const char* what)
  {
    if (counter.fetch_add(1) + 1 == failAt)
      throw std::runtime_error(std::string("injected ") + what + " failure");
  }
};

/// FailingMockup is the mockup context with injected bootstrap and rotation failures.
class FailingMockup : public MockupContext
{
public:
  /// Arms the failures: the bootstrapAt-th bootstrap, the rotationAt-th rotation and the
  /// productAt-th ciphertext product from now on throw (0: never); the counts restart.
  void arm(long bootstrapAt, long rotationAt, long productAt = 0) const
  {
    failures->bootstraps = 0;
    failures->rotations = 0;
    failures->products = 0;
    failures->failBootstrapAt = bootstrapAt;
    failures->failRotationAt = rotationAt;
    failures->failProductAt = productAt;
  }

  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override;
  std::shared_ptr<AbstractBootstrapEvaluator>
  createAbstractBootstrapEvaluator(const BootstrapConfig& config) const override;

  /// The shared failure counters.
  const std::shared_ptr<AesInjectedFailures> failures = std::make_shared<AesInjectedFailures>();
};

/// A mockup ciphertext whose rotations and products count towards the injected failures.
class FailingMockupCiphertext : public MockupCiphertext
{
public:
  explicit FailingMockupCiphertext(const FailingMockup& he) : MockupCiphertext(he), failures(he.failures) {}
  FailingMockupCiphertext(const FailingMockupCiphertext& src) = default;

  std::shared_ptr<AbstractCiphertext> doClone() const override
  {
    return std::make_shared<FailingMockupCiphertext>(*this);
  }

  void rotate(int n) override
  {
    AesInjectedFailures::count(failures->rotations, failures->failRotationAt, "rotation");
    MockupCiphertext::rotate(n);
  }

  void multiplyRaw(const AbstractCiphertext& other) override
  {
    AesInjectedFailures::count(failures->products, failures->failProductAt, "product");
    MockupCiphertext::multiplyRaw(other);
  }

  void squareRaw() override
  {
    AesInjectedFailures::count(failures->products, failures->failProductAt, "product");
    MockupCiphertext::squareRaw();
  }

private:
  std::shared_ptr<AesInjectedFailures> failures;
};

/// A mockup bootstrap evaluator whose calls count towards the injected failure.
class FailingMockupBootstrapEvaluator : public MockupBootstrapEvaluator
{
public:
  FailingMockupBootstrapEvaluator(const FailingMockup& he, const BootstrapConfig& config)
      : MockupBootstrapEvaluator(he, config), failures(he.failures)
  {}

  void bootstrap(CTile& c) const override
  {
    AesInjectedFailures::count(failures->bootstraps, failures->failBootstrapAt, "bootstrap");
    MockupBootstrapEvaluator::bootstrap(c);
  }

  void bootstrapReal(CTile& c1, CTile& c2) const override
  {
    AesInjectedFailures::count(failures->bootstraps, failures->failBootstrapAt, "bootstrap");
    MockupBootstrapEvaluator::bootstrapReal(c1, c2);
  }

private:
  std::shared_ptr<AesInjectedFailures> failures;
};

inline std::shared_ptr<AbstractCiphertext> FailingMockup::createAbstractCipher() const
{
  return std::make_shared<FailingMockupCiphertext>(*this);
}

inline std::shared_ptr<AbstractBootstrapEvaluator>
FailingMockup::createAbstractBootstrapEvaluator(const BootstrapConfig& config) const
{
  return std::make_shared<FailingMockupBootstrapEvaluator>(*this, config);
}

/// Returns an initialised FailingMockup (nothing armed).
inline std::shared_ptr<FailingMockup> failingMockup(const HeConfigRequirement& req)
{
  auto he = std::make_shared<FailingMockup>();
  he->init(req);
  return he;
}

} // namespace orvane::test
