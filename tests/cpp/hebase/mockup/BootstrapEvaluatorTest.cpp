/*
 * Exercises simulated bootstrapping on the mockup and empty contexts, where no real cryptography
 * is needed to see its effects. Most tests encrypt a tile at a low chain index, start operation
 * counting, bootstrap, and then check the chain index reached, the counted operations and, on the
 * mockup, the slot values. Evaluators are reached through the context or built directly from a
 * BootstrapConfig, whose target must agree with the context's. An instrumented empty context
 * supplies fake GPUs and watches evaluator lifetime for the hybrid device and facade tests.
 * Counting has to be started before the operation under test, because the assertions read the
 * context's run statistics.
 */
#include "MockupTestUtils.h"
#include "common/ErrorText.h"
#include "common/OmpLoopOrdering.h"
#include "hebase/BootstrapEvaluator.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/mockup/MockupBootstrapEvaluator.h"
#include "hebase/mockup/TrackingBootstrapEvaluator.h"
#include "hebase/utils/AssertError.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

namespace orvane {
namespace {

using test::bootstrappableReq;
using test::errorOf;
using test::insecureReq;
using test::makeEmpty;
using test::makeMockup;

using C = std::complex<double>;

TEST(BootstrapEvaluatorTest, MockupBootstrapSetsTheTargetAndKeepsValues)
{
  auto he = makeMockup(bootstrappableReq(4, 10));
  // The highest-seen ratio is measured against this bound. The largest component in vals is the 4
  // of {0, 4}, so the ratio checked below is 4 / 10 = 0.4.
  he->setMaxAllowedBsValue(10);
  Encoder enc(*he);
  CTile c(*he);
  const std::vector<C> vals = {{1, 2}, {-3, 0}, {0, 4}, {0.5, 0}};
  enc.encodeEncrypt(c, vals, 1);
  // An overwritten scale has to survive the bootstrap. On the mockup it does not alter the decoded
  // values, so the exact comparison with vals still holds at the end.
  c.setScale(32);
  // Started after the encryption, so that the statistics describe the bootstrap alone.
  he->startOperationCountTrack();
  c.bootstrap();
  EXPECT_EQ(c.getChainIndex(), 4);
  EXPECT_EQ(c.getScale(), 32);
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::BOOTSTRAP, 4), 1);
  EXPECT_EQ(he->getRunStats()->getMaxChainIndex(), 4);
  EXPECT_DOUBLE_EQ(he->getHighestBsSeenToMaxRatio(), 0.4);
  he->stopOperationCountTrack();
  EXPECT_EQ(enc.decryptDecodeComplex(c), vals);

  CTile empty(*he);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { empty.bootstrap(); }), "Ciphertext is empty.");
}

TEST(BootstrapEvaluatorTest, BootstrapRealNeedsTheTrait)
{
  // Four slots, depth 10 and an explicit target of 6, which differs from the default of 4 seen in
  // the other tests.
  auto he = makeMockup(bootstrappableReq(4, 10, 6));
  Encoder enc(*he);
  CTile a(*he), b(*he);
  enc.encodeEncrypt(a, std::vector<double>{1, 2}, 1);
  enc.encodeEncrypt(b, std::vector<double>{3, 4}, 2);
  const BootstrapEvaluator& ev = he->getBootstrapEvaluator();
  EXPECT_EQ(errorOf<std::runtime_error>([&] { ev.bootstrapReal(a, b); }),
            "HE scheme does not support bootstrap optimization for two ciphertexts at once");
  // The traits are copied, edited and handed back through imitateTraits. The same evaluator
  // reference then accepts the call it refused above, so the trait is consulted at each call and
  // not only when the evaluator is made.
  HeTraits traits = he->getTraits();
  traits.setSupportsBootstrapReal(true);
  he->imitateTraits(traits);
  he->startOperationCountTrack();
  // The tiles start at different chain indexes, 1 and 2, yet both end at the target, and the pair
  // counts as a single operation.
  ev.bootstrapReal(a, b);
  EXPECT_EQ(a.getChainIndex(), 6);
  EXPECT_EQ(b.getChainIndex(), 6);
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::BOOTSTRAP_REAL), 1);
  CTile empty(*he);
  // One empty tile is enough to refuse the pair, even though the other is valid.
  EXPECT_THROW(ev.bootstrapReal(a, empty), std::runtime_error);
}

TEST(BootstrapEvaluatorTest, AutomaticBootstrappingInTileProducts)
{
  // Both operands start at chain index 1 and the target is 8. The product bootstraps each to 8,
  // which gives the count of 2 at key 8, and its rescale then brings a down to 7.
  HeConfigRequirement req = bootstrappableReq(4, 10, 8, 1);
  req.automaticBootstrapping = true;
  auto he = makeMockup(req);
  Encoder enc(*he);
  CTile a(*he), b(*he);
  enc.encodeEncrypt(a, std::vector<double>{1.5, -2}, 1);
  enc.encodeEncrypt(b, std::vector<double>{2, 0.25}, 1);
  he->startOperationCountTrack();
  a.multiply(b);
  EXPECT_EQ(a.getChainIndex(), 7);
  EXPECT_EQ(b.getChainIndex(), 1); // the operand is bootstrapped on a copy
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::BOOTSTRAP, 8), 2);
  // Slot by slot, 1.5 * 2 = 3 and -2 * 0.25 = -0.5; the two slots that were not filled stay zero.
  EXPECT_EQ(enc.decryptDecodeDouble(a), std::vector<double>({3, -0.5, 0, 0}));
}

TEST(BootstrapEvaluatorTest, TrackingBootstrapOnTheEmptyContext)
{
  auto he = makeEmpty(bootstrappableReq(4, 100));
  // The tile starts at 11, just above this bound, so that the bootstrap is the first step to take
  // it below.
  he->setChainIndexToAbort(10);
  Encoder enc(*he);
  CTile c(*he);
  enc.encodeEncrypt(c, std::vector<double>{1}, 11);
  he->startOperationCountTrack();
  c.bootstrap(); // to 4, below the abort bound: no abort check
  EXPECT_EQ(c.getChainIndex(), 4);
  EXPECT_FALSE(he->wasAbortFlagRaised());
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::BOOTSTRAP, 4), 1);
  // Two ordinary rescales take the tile from 4 to 2. Unlike the bootstrap they do go through the
  // abort check, and the flag goes up.
  c.rescale();
  c.rescale();
  EXPECT_TRUE(he->wasAbortFlagRaised());
  c.bootstrap(); // raises the chain index from 2
  EXPECT_EQ(c.getChainIndex(), 4);

  CTile fresh(*he);
  fresh.bootstrap();
  EXPECT_TRUE(fresh.isEmpty()); // the initialisation mark is not changed
  EXPECT_EQ(fresh.getChainIndex(), 4);
}

// ---------------------------------------------------------------- configured target

/// One configured target chain index against the context's own (-1: the context's default).
struct TargetCase
{
  const char* name;
  // Target given to the context's requirement; where it is -1, the cases expect the default of 4.
  int contextTarget;
  // Target written into the evaluator's own BootstrapConfig; -1 leaves it unset.
  int configured;
  int expectedTarget; // -1: refused
  // The whole expected message, compared only for refused cases and left empty for accepted ones.
  const char* error;
};

// A configured target can only repeat the context's, never override it in either direction. The
// case with 0 also shows that zero is taken as a real target, not as unset.
const TargetCase targetCases[] = {
    {"unset resolves to the default", -1, -1, 4, ""},
    {"unset resolves to the context's", 6, -1, 6, ""},
    {"equal is accepted", -1, 4, 4, ""},
    {"equal explicit is accepted", 6, 6, 6, ""},
    {"different is refused", -1, 7, -1,
     "The given BootstrapConfig specifies a target chain index of 7, while the target chain index of the given HE "
     "context is 4"},
    {"lower is refused", 6, 0, -1,
     "The given BootstrapConfig specifies a target chain index of 0, while the target chain index of the given HE "
     "context is 6"},
};

/// Builds Evaluator on contexts made by makeContext for every case of targetCases; an accepted
/// evaluator must bootstrap a tile at chain index 2 to its target and count it there.
template <class Evaluator, class MakeContext>
void checkTargetCases(MakeContext makeContext)
{
  for (const TargetCase& tc : targetCases) {
    SCOPED_TRACE(tc.name);
    // A new context for each case keeps the counts of one case out of the next.
    auto he = makeContext(bootstrappableReq(16, 10, tc.contextTarget));
    BootstrapConfig config;
    config.targetChainIndex = tc.configured;
    if (tc.expectedTarget == -1) {
      EXPECT_EQ(errorOf<std::invalid_argument>([&] { Evaluator ev(*he, config); }), tc.error);
      continue;
    }
    Evaluator ev(*he, config);
    EXPECT_EQ(ev.getTargetChainIndex(), tc.expectedTarget);
    // The evaluator stores the resolved target in its configuration, so a config given with -1
    // reads back as 4 or 6 here.
    EXPECT_EQ(ev.getConfig().targetChainIndex, tc.expectedTarget);
    Encoder enc(*he);
    CTile c(*he);
    enc.encodeEncrypt(c, std::vector<double>{1, -2}, 2);
    he->startOperationCountTrack();
    ev.bootstrap(c);
    EXPECT_EQ(c.getChainIndex(), tc.expectedTarget);
    EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::BOOTSTRAP, tc.expectedTarget), 1);
    // The count without a chain index sums over all of them. Together with the previous check it
    // rules out a second bootstrap recorded at another index.
    EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::BOOTSTRAP), 1);
  }
}

TEST(BootstrapEvaluatorTest, TrackingEvaluatorTakesAConfiguredTarget)
{
  checkTargetCases<TrackingBootstrapEvaluator>([](const HeConfigRequirement& req) { return makeEmpty(req); });
}

TEST(BootstrapEvaluatorTest, MockupEvaluatorInheritsTheTargetCheck)
{
  // Running the same table requires the mockup evaluator to resolve targets and word its refusals
  // exactly as the tracking one does.
  checkTargetCases<MockupBootstrapEvaluator>([](const HeConfigRequirement& req) { return makeMockup(req); });
}

TEST(BootstrapEvaluatorTest, MockupContextDerivesTheDefaultConfiguration)
{
  // A bootstrappable requirement without a configuration (the only kind Python builds).
  HeConfigRequirement req = insecureReq(16, 10);
  // Only the flag is set. The context has to fill in the missing configuration in its own stored
  // requirement, which is why the checks read it back from he and not from req.
  req.bootstrappable = true;
  auto he = makeMockup(req);
  ASSERT_TRUE(he->getHeConfigRequirement().bootstrapConfig.has_value());
  BootstrapConfig expected;
  expected.targetChainIndex = 4;
  expected.minChainIndexForBootstrapping = 0;
  EXPECT_TRUE(*he->getHeConfigRequirement().bootstrapConfig == expected);
  EXPECT_EQ(he->getChainIndexAfterBootstrapping(), 4);
  EXPECT_EQ(he->getMinChainIndexForBootstrapping(), 0);
  CTile c(*he);
  // Chain index 0 is the derived minimum, so the tile is bootstrapped from the lowest point
  // allowed.
  Encoder(*he).encodeEncrypt(c, std::vector<double>{1}, 0);
  c.bootstrap();
  EXPECT_EQ(c.getChainIndex(), 4);
}

TEST(BootstrapEvaluatorTest, TrackingEvaluatorNeedsTheBootstrappingTrait)
{
  auto noBs = makeEmpty(bootstrappableReq(16, 10));
  // The requirement stays bootstrappable and only the trait is withdrawn, so the failure comes
  // from the evaluator's constructor and not from creating the context.
  HeTraits traits = noBs->getTraits();
  traits.setSupportsCKKSBootstrapping(false);
  noBs->imitateTraits(traits);
  EXPECT_NE(errorOf<assert_error>([&] {
              TrackingBootstrapEvaluator bad(*noBs, BootstrapConfig());
            }).find("Assertion failed: getHeContext().getTraits().getSupportsCKKSBootstrapping()"),
            std::string::npos);
}

TEST(BootstrapEvaluatorTest, SimulatedEvaluatorsRefuseBootstrapMockup)
{
  auto empty = makeEmpty(bootstrappableReq(16, 10));
  auto mockup = makeMockup(bootstrappableReq(16, 10));
  for (const HeContext* he :
       {static_cast<const HeContext*>(empty.get()), static_cast<const HeContext*>(mockup.get())}) {
    SCOPED_TRACE(he->getLibraryName());
    CTile c(*he);
    Encoder(*he).encodeEncrypt(c, std::vector<double>{1}, 2);
    // The refusal must come before any change to the tile, which is still at chain index 2
    // afterwards.
    EXPECT_EQ(errorOf<std::runtime_error>([&] { he->getBootstrapEvaluator().bootstrapMockup(c); }),
              "Simulated bootstrapping is not implemented by this context");
    EXPECT_EQ(c.getChainIndex(), 2);
  }
}

// ---------------------------------------------------------------- hybrid devices

/// An empty context that reports a chosen number of GPUs and keeps a weak pointer to the last
/// bootstrap evaluator it made.
class ObservedEmptyContext : public EmptyContext
{
public:
  explicit ObservedEmptyContext(int numGpus) : numGpus(numGpus) {}

  // Hybrid moves depend on the number of GPUs reported, so this lets a test choose it without any
  // hardware. Every other device type reports one device.
  int getNumDevicesOfType(DeviceType type) const override { return type == DEVICE_GPU ? numGpus : 1; }

  // Delegates the construction and only records the result, so the evaluator behaves as on a plain
  // empty context.
  std::shared_ptr<AbstractBootstrapEvaluator>
  createAbstractBootstrapEvaluator(const BootstrapConfig& config) const override
  {
    auto made = EmptyContext::createAbstractBootstrapEvaluator(config);
    lastMade = made;
    ++numMade;
    return made;
  }

  // Weak, so that observing an evaluator does not keep it alive: expired() turns true once its
  // last owner lets go. Each creation overwrites the previous pointer. Both records are mutable
  // because the creating method is const.
  mutable std::weak_ptr<AbstractBootstrapEvaluator> lastMade;
  mutable int numMade = 0;

private:
  int numGpus;
};

// Builds an initialised context of 16 slots and depth 10 that also supports bootstrapReal, with
// CPU 0 as default device. The hybrid flag decides whether bootstraps may borrow a GPU.
std::shared_ptr<ObservedEmptyContext> makeObserved(int numGpus, bool hybrid)
{
  auto he = std::make_shared<ObservedEmptyContext>(numGpus);
  he->init(bootstrappableReq(16, 10));
  HeTraits traits = he->getTraits();
  traits.setSupportsBootstrapReal(true);
  he->imitateTraits(traits);
  he->setDefaultDevice(DEVICE_CPU, 0, hybrid);
  return he;
}

TEST(BootstrapEvaluatorTest, HybridBootstrapCountsOnTheGpuAndMovesBack)
{
  // The count is priced by the key of the device the tile was on when counted.
  const int t = 4;
  // The four prices all differ, so the total time alone tells which operation was counted and on
  // which device. A hybrid bootstrap must cost 70, for example, and would cost 3 if counted before
  // the move or after the return.
  const RunStats::Measures measures = {
      {RunStats::getTimeKey(RunStats::BOOTSTRAP, t, 16, DEVICE_CPU), 3},
      {RunStats::getTimeKey(RunStats::BOOTSTRAP, t, 16, DEVICE_GPU), 70},
      {RunStats::getTimeKey(RunStats::BOOTSTRAP_REAL, t, 16, DEVICE_CPU), 5},
      {RunStats::getTimeKey(RunStats::BOOTSTRAP_REAL, t, 16, DEVICE_GPU), 110},
  };
  struct Case
  {
    const char* name;
    int numGpus;
    bool hybrid;
    Device start;
    bool real;
    int64_t price;
  };
  const Case cases[] = {
      {"hybrid bootstrap", 1, true, {DEVICE_CPU, 0}, false, 70},
      {"hybrid bootstrapReal", 1, true, {DEVICE_CPU, 0}, true, 110},
      {"hybrid without a GPU", 0, true, {DEVICE_CPU, 0}, false, 3},
      {"hybrid bootstrapReal without a GPU", 0, true, {DEVICE_CPU, 0}, true, 5},
      {"not hybrid", 1, false, {DEVICE_CPU, 0}, false, 3},
      {"hybrid, already on a GPU", 1, true, {DEVICE_GPU, 0}, false, 70},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto he = makeObserved(tc.numGpus, tc.hybrid);
    Encoder enc(*he);
    CTile c1(*he), c2(*he);
    enc.encodeEncrypt(c1, std::vector<double>{1}, 1);
    enc.encodeEncrypt(c2, std::vector<double>{1}, 2);
    // Both tiles are placed before counting starts, and this is the device they must be back on at
    // the end.
    c1.toDevice(tc.start.first, tc.start.second);
    c2.toDevice(tc.start.first, tc.start.second);
    he->startOperationCountTrack();
    const RunStats::OperationType op = tc.real ? RunStats::BOOTSTRAP_REAL : RunStats::BOOTSTRAP;
    if (tc.real)
      he->getBootstrapEvaluator().bootstrapReal(c1, c2);
    else
      he->getBootstrapEvaluator().bootstrap(c1);
    const RunStats& stats = *he->getRunStats();
    EXPECT_EQ(stats.getOperationCount(op, t), 1);
    EXPECT_EQ(stats.getOperationCount(op), 1);
    // With exactly one operation counted, the total equals one entry of measures; bootstrapReal is
    // priced once for the pair, 110 and not 220.
    EXPECT_EQ(stats.getOperationTotalCpuTime(measures, op), tc.price);
    EXPECT_EQ(stats.getMaxChainIndex(), t);
    EXPECT_EQ(c1.getChainIndex(), t);
    // A plain bootstrap receives only c1, so c2 must keep its chain index of 2.
    EXPECT_EQ(c2.getChainIndex(), tc.real ? t : 2);
    EXPECT_EQ(c1.getCurrentDevice(), tc.start);
    EXPECT_EQ(c2.getCurrentDevice(), tc.start);
  }
}

TEST(BootstrapEvaluatorTest, HybridMoveDrawsAmongTheContextsGpus)
{
  auto he = makeObserved(3, true);
  const AbstractBootstrapEvaluator& ev = he->getBootstrapEvaluator().getImpl();
  CTile c(*he);
  Encoder(*he).encodeEncrypt(c, std::vector<double>{1}, 1);
  std::set<int> drawn;
  // Repeated rounds give each of the three GPU indexes ample chance to appear. If the draw is
  // uniform, the chance of missing a given one is (2/3)^300, which is negligible.
  for (int i = 0; i < 300; ++i) {
    // Returns the device the tile was on before the move; the caller keeps it and passes it to
    // switchBackFromGpuIfHybrid.
    const Device was = ev.moveToGpuIfHybrid(c);
    ASSERT_EQ(was, Device(DEVICE_CPU, 0));
    ASSERT_EQ(c.getCurrentDevice().first, DEVICE_GPU);
    drawn.insert(c.getCurrentDevice().second);
    ev.switchBackFromGpuIfHybrid(c, was);
    ASSERT_EQ(c.getCurrentDevice(), Device(DEVICE_CPU, 0));
  }
  EXPECT_EQ(drawn, std::set<int>({0, 1, 2}));
}

TEST(BootstrapEvaluatorTest, SwitchingBackAcrossTypesNeedsHybridUtilisation)
{
  auto he = makeObserved(1, false);
  const AbstractBootstrapEvaluator& ev = he->getBootstrapEvaluator().getImpl();
  CTile c(*he);
  Encoder(*he).encodeEncrypt(c, std::vector<double>{1}, 1);
  // Without hybrid use the call leaves the tile in place but still returns its current device, so
  // callers can pair the two calls unconditionally.
  EXPECT_EQ(ev.moveToGpuIfHybrid(c), Device(DEVICE_CPU, 0));
  EXPECT_EQ(c.getCurrentDevice(), Device(DEVICE_CPU, 0));

  // The tile's type differs from the one to switch back to.
  EXPECT_NE(errorOf<assert_error>([&] {
              ev.switchBackFromGpuIfHybrid(c, {DEVICE_GPU, 0});
            }).find("he.getHybridDeviceUtilization()"),
            std::string::npos);
  EXPECT_EQ(c.getCurrentDevice(), Device(DEVICE_CPU, 0));

  // Same type: nothing happens, whatever the index.
  c.toDevice(DEVICE_GPU, 0);
  // The types match, so the tile stays on GPU 0 although index 2 was asked for: only the device
  // type is compared.
  ev.switchBackFromGpuIfHybrid(c, {DEVICE_GPU, 2});
  EXPECT_EQ(c.getCurrentDevice(), Device(DEVICE_GPU, 0));
}

// ---------------------------------------------------------------- facade

TEST(BootstrapEvaluatorTest, FacadeReleasesTheEvaluatorItRefuses)
{
  auto he = makeObserved(1, false);
  struct Case
  {
    bool coef2slotViaFFT;
    bool slot2coefViaFFT;
    bool refused;
  };
  // All four combinations of the flags are tried. Only slot2coefViaFFT without coef2slotViaFFT is
  // refused.
  for (const Case tc :
       {Case{true, true, false}, Case{true, false, false}, Case{false, false, false}, Case{false, true, true}}) {
    SCOPED_TRACE(testing::Message() << "coef2slotViaFFT " << tc.coef2slotViaFFT << ", slot2coefViaFFT "
                                    << tc.slot2coefViaFFT);
    BootstrapConfig config;
    config.coef2slotViaFFT = tc.coef2slotViaFFT;
    config.slot2coefViaFFT = tc.slot2coefViaFFT;
    // Taken as a baseline because the context may already have made evaluators of its own; only
    // the increase matters.
    const int numMadeBefore = he->numMade;
    if (tc.refused) {
      EXPECT_EQ(errorOf<std::runtime_error>([&] { BootstrapEvaluator facade(*he, config); }),
                "!coef2slotViaFFT & slot2coefViaFFT not supported together");
      // The evaluator was made before the check and is gone with the refused facade.
      EXPECT_EQ(he->numMade, numMadeBefore + 1);
      // The facade's constructor threw, so nothing may still own the evaluator it had obtained.
      EXPECT_TRUE(he->lastMade.expired());
      continue;
    }
    {
      // The inner scope ends the facade's life before the expiry check that follows it.
      BootstrapEvaluator facade(*he, config);
      EXPECT_EQ(he->numMade, numMadeBefore + 1);
      ASSERT_FALSE(he->lastMade.expired());
      // The facade must expose the very object the context made, not a copy of it.
      EXPECT_EQ(&facade.getImpl(), he->lastMade.lock().get());
      EXPECT_EQ(facade.getImpl().getConfig().coef2slotViaFFT, tc.coef2slotViaFFT);
    }
    EXPECT_TRUE(he->lastMade.expired());
  }
}

// ---------------------------------------------------------------- parallel loops

TEST(BootstrapEvaluatorTest, ManyTilesBootstrapInOneParallelLoop)
{
  // A compile-time constant because it is passed as a template argument to ompParallelFor.
  constexpr int COUNT = 64;
  const int t = 4;
  auto he = makeMockup(bootstrappableReq(16, 10));
  // Hybrid use is switched on, and every tile must nevertheless be back on CPU 0 after the loop.
  he->setDefaultDevice(DEVICE_CPU, 0, true);
  he->setMaxAllowedBsValue(100);
  Encoder enc(*he);
  // Started before the encryptions this time, so their chain index 2 is the minimum expected
  // below.
  he->startOperationCountTrack();
  std::vector<CTile> tiles(COUNT, CTile(*he));
  for (int i = 0; i < COUNT; ++i) // tile i holds values up to i + 1 in magnitude
    enc.encodeEncrypt(tiles[i], std::vector<double>{0.5, -(i + 1.0), i / 2.0}, 2);

  const BootstrapEvaluator& ev = he->getBootstrapEvaluator();
  // Each iteration touches only its own tile, while the evaluator and the context's statistics are
  // shared by all threads. The exact counts below would expose a lost update.
  auto body = [&](int i) { ev.bootstrap(tiles[i]); };
  test::ompParallelFor<COUNT>(body);

  const RunStats& stats = *he->getRunStats();
  EXPECT_EQ(stats.getOperationCount(RunStats::BOOTSTRAP, t), COUNT);
  EXPECT_EQ(stats.getOperationCount(RunStats::BOOTSTRAP), COUNT);
  EXPECT_EQ(stats.getMinChainIndex(), 2);
  EXPECT_EQ(stats.getMaxChainIndex(), t);
  // The ratio is a maximum over all tiles. The last one holds -64, giving 64 / 100 = 0.64 whatever
  // order the threads finish in.
  EXPECT_DOUBLE_EQ(he->getHighestBsSeenToMaxRatio(), COUNT / 100.0);
  for (int i = 0; i < COUNT; ++i) {
    ASSERT_EQ(tiles[i].getChainIndex(), t) << i;
    ASSERT_EQ(tiles[i].getCurrentDevice(), Device(DEVICE_CPU, 0)) << i;
    ASSERT_EQ(enc.decryptDecodeDouble(tiles[i]),
              std::vector<double>({0.5, -(i + 1.0), i / 2.0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}))
        << i;
  }
}

} // namespace
} // namespace orvane
