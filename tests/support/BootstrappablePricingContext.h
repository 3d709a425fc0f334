#pragma once

// Test and benchmark support only: never part of the library.

#include "hebase/BootstrapConfig.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/RunStats.h"

#include <map>
#include <memory>
#include <string>

namespace orvane::test_support {

/// BootstrappablePricingContext is a context option for the profile search that bootstraps: a
/// "Mockup_Mockup" context type (CKKS bootstrapping in its traits) that also reports what the
/// search asks of a real backend: slot bounds (512 to 32768 by default), feasibility of insecure
/// requirements up to depth MAX_DEPTH, the chain indexes of bootstrapping, the best fractional
/// precision, and a synthetic cost map whose prices are simple formulas (operationTime,
/// objectSize), so that tests can compute every measure exactly. setFlatOperationTimes replaces
/// the time formula by one price per operation type (0 for those not listed).
class BootstrappablePricingContext : public MockupContext
{
public:
  /// The deepest feasible chain.
  static constexpr int MAX_DEPTH = 30;
  /// Bootstrapping lands at this chain index, from this minimal one on.
  static constexpr int TARGET_CHAIN_INDEX = 12;
  static constexpr int MIN_CHAIN_INDEX_FOR_BOOTSTRAPPING = 2;
  /// The fractional part precision the context reports as the best feasible one.
  static constexpr int BEST_FRACTIONAL_PRECISION = 42;

  explicit BootstrappablePricingContext(int minSlots = 512, int maxSlots = 32768)
      : minSlots(minSlots), maxSlots(maxSlots)
  {}

  /// Returns the time of one operation of any type, in microseconds: 8 per level at 512 slots.
  static long long operationTime(int numSlots, int chainIndex) { return (chainIndex + 1LL) * numSlots / 64; }
  /// Returns the bytes of an object (the chain index of a context or key is its depth): a
  /// ciphertext tile takes 1000 bytes per level at 512 slots.
  static long long objectSize(RunStats::ObjectType type, int numSlots, int chainIndex)
  {
    const long long level = chainIndex + 1;
    switch (type) {
    case RunStats::CTILE: return 1000LL * level * numSlots / 512;
    case RunStats::PTILE: return 500LL * level * numSlots / 512;
    case RunStats::CONTEXT: return 1000000LL * level;
    case RunStats::CONTEXT_BS:
    case RunStats::CONTEXT_BS_DEFAULT_ROT: return 3000000LL * level;
    case RunStats::ROTATION_KEY: return 100000LL * level;
    case RunStats::ROTATION_KEY_BS: return 300000LL * level;
    // Not measured by this context: constant plaintexts are priced as ordinary plaintext tiles.
    case RunStats::PTILE_CONSTANT: return 0;
    }
    return 0;
  }

  /// From now on every operation costs its listed time (0 when not listed).
  void setFlatOperationTimes(const std::map<RunStats::OperationType, long long>& times)
  {
    flatTimes = times;
    flat = true;
  }

  bool isConfigRequirementFeasible(const HeConfigRequirement& req) const override
  {
    return req.securityLevel == 0 && slotsSupported(req.numSlots) && req.multiplicationDepth >= 0 &&
           req.multiplicationDepth <= MAX_DEPTH;
  }
  int getBestFeasibleMulDepth(const HeConfigRequirement& req) const override
  {
    return req.securityLevel == 0 && slotsSupported(req.numSlots) ? MAX_DEPTH : -1;
  }
  int getBestFeasibleFractionalPartPrecision(const HeConfigRequirement& req) const override
  {
    return BEST_FRACTIONAL_PRECISION;
  }
  BootstrapConfig getBootstrapChainIndexes(const HeConfigRequirement& req) const override
  {
    BootstrapConfig bs;
    bs.targetChainIndex = TARGET_CHAIN_INDEX;
    bs.minChainIndexForBootstrapping = MIN_CHAIN_INDEX_FOR_BOOTSTRAPPING;
    return bs;
  }
  int getMinSupportedNumSlots() const override { return minSlots; }
  int getMaxSupportedNumSlots() const override { return maxSlots; }

  /// Every operation type at every slot count and chain index 0 to MAX_DEPTH, every object size.
  std::map<std::string, long long> getEstimatedMeasures() const override
  {
    std::map<std::string, long long> res;
    for (int slots = minSlots; slots <= maxSlots; slots *= 2)
      for (int ci = 0; ci <= MAX_DEPTH; ++ci) {
        for (int op = 0; op < RunStats::NUM_OPERATION_TYPES; ++op) {
          const auto type = static_cast<RunStats::OperationType>(op);
          long long t = operationTime(slots, ci);
          if (flat) {
            const auto it = flatTimes.find(type);
            t = it == flatTimes.end() ? 0 : it->second;
          }
          res[RunStats::getTimeKey(type, ci, slots)] = t;
        }
        for (int obj = 0; obj < RunStats::NUM_OBJECT_TYPES; ++obj) {
          const auto type = static_cast<RunStats::ObjectType>(obj);
          res[RunStats::getSizeKey(type, ci, slots)] = objectSize(type, slots, ci);
        }
      }
    return res;
  }

  std::shared_ptr<HeContext> clone() const override
  {
    auto res = std::make_shared<BootstrappablePricingContext>(minSlots, maxSlots);
    res->flat = flat;
    res->flatTimes = flatTimes;
    return res;
  }

private:
  int minSlots;
  int maxSlots;
  bool flat = false;
  std::map<RunStats::OperationType, long long> flatTimes;

  bool slotsSupported(int numSlots) const
  {
    return numSlots >= minSlots && numSlots <= maxSlots && (numSlots & (numSlots - 1)) == 0;
  }
};

} // namespace orvane::test_support
