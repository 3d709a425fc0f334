/*
 * Exercises what HeContext does for its backends through two contexts: the registered fake backend
 * built by makeFake, and a local subclass that supplies little beyond the pure operations, so that
 * calls on it land in the base defaults. The tests follow the life of a context: look-up by name
 * in the process-wide registry, init and its failures, then settings, signature and evaluators.
 * Refusals are mostly pinned to their exact text, which errorOf returns from the exception a
 * callable throws. The registry is shared state, so a test must not initialise or replace the
 * Fake_Fake prototype.
 */
#include "FakeBackend.h"
#include "common/ErrorText.h"
#include "hebase/AbstractFunctionEvaluator.h"
#include "hebase/BitwiseEvaluator.h"
#include "hebase/BootstrapEvaluator.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/NativeFunctionEvaluator.h"
#include "hebase/utils/AssertError.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>
#include <thread>

using namespace orvane;
using namespace orvane::test;

namespace {

/// A context that overrides only the pure operations, to reach the base defaults.
class BareContext : public HeContext
{
public:
  // Together with publicFunctionsSupported below, this lets init accept a requirement as far as
  // the backend is concerned. The bootstrappableInit case needs that: its refusal has to come from
  // the missing bootstrap chain indexes and not from an earlier check.
  bool isConfigRequirementFeasible(const HeConfigRequirement&) const override { return true; }
  // The factories and getEncoder return null, so a BareContext serves for calls that throw or
  // answer from base state, not for building tiles or encoders.
  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override { return nullptr; }
  std::shared_ptr<AbstractPlaintext> createAbstractPlain() const override { return nullptr; }
  std::shared_ptr<AbstractEncoder> getEncoder() const override { return nullptr; }
  bool hasSecretKey() const override { return false; }
  int slotCount() const override { return 8; }
  int getTopChainIndex() const override { return 3; }
  int getSecurityLevel() const override { return 0; }
  // The base joins this and the scheme name with an underscore for the backend name in its error
  // texts, giving Bare_BareScheme, and with a space in the printed signature. Changing either
  // string breaks the expected messages below.
  std::string getLibraryName() const override { return "Bare"; }
  std::string getSchemeName() const override { return "BareScheme"; }
  bool publicFunctionsSupported(const PublicFunctions&) const override { return true; }
};

} // namespace

// ------------------------------------------------------------------ registry

TEST(HeContextRegistry, CreateByNameClonesAndInitialises)
{
  // Fatal on purpose: the look-up with at() further down would throw on a missing name and hide
  // the real cause.
  ASSERT_TRUE(HeContext::isRegisteredHeContext("Fake_Fake"));
  auto a = makeFake();
  auto b = makeFake();
  // Two creations under one name must give separate objects. If create handed out the prototype
  // itself, the second makeFake would meet an already initialised context.
  EXPECT_NE(a.get(), b.get());
  EXPECT_TRUE(a->isInitialized());
  EXPECT_EQ(a->slotCount(), 8);
  EXPECT_EQ(a->getContextFileHeaderCode(), "Fake_Fake");
  // The prototype itself is never initialised.
  EXPECT_FALSE(HeContext::getRegisteredHeContextMap().at("Fake_Fake")->isInitialized());
}

// The requirement passed here is a valid one, so the unknown name is the one thing left to refuse.
TEST(HeContextRegistry, UnknownNameFailsBeforeInit)
{
  EXPECT_FALSE(HeContext::isRegisteredHeContext("Nope_Nope"));
  // The refusal lists what is registered, in order.
  std::string names;
  // Rebuilds the list the way the message prints it, in map order. With entries A and B the result
  // is "A, B": the first gets no separator because names is still empty at that point.
  for (const auto& entry : HeContext::getRegisteredHeContextMap())
    names += (names.empty() ? "" : ", ") + entry.first;
  // Guards the expected text itself: an empty registry would otherwise compare an empty list with
  // an empty list.
  ASSERT_NE(names.find("Fake_Fake"), std::string::npos);
  EXPECT_EQ(errorOf([] { HeContext::create("Nope_Nope", fakeRequirement()); }),
            "No registered HE context under the name Nope_Nope: the registered names are " + names);
  EXPECT_THROW(HeContext::getRegisteredHeContext("Nope_Nope"), std::runtime_error);
}

TEST(HeContextRegistry, DuplicateRegistrationKeepsFirstPrototype)
{
  // The raw address is kept to compare identity later. An equal name in the map would not show
  // whether the entry had been swapped for the second object.
  const HeContext* first = HeContext::getRegisteredHeContextMap().at("Fake_Fake").get();
  EXPECT_EQ(errorOf([] { HeContext::internalRegisterContext(new FakeContext()); }), "Duplicate context Fake_Fake");
  EXPECT_EQ(HeContext::getRegisteredHeContextMap().at("Fake_Fake").get(), first);
}

TEST(HeContextRegistry, CreateByListReturnsFirstRegisteredUninitialised)
{
  // This overload takes names in order of preference and no requirement. It passes over Nope_Nope,
  // which is not registered, and returns a context the caller still has to init.
  auto he = HeContext::create(std::vector<std::string>{"Nope_Nope", "Fake_Fake"});
  ASSERT_NE(he, nullptr);
  EXPECT_FALSE(he->isInitialized());
  EXPECT_EQ(he->getContextFileHeaderCode(), "Fake_Fake");
  // When no name in the list matches, the exception is invalid_argument, while the look-up of a
  // single unknown name above throws runtime_error. An empty list is refused too.
  EXPECT_THROW(HeContext::create(std::vector<std::string>{"Nope_Nope"}), std::invalid_argument);
  EXPECT_EQ(errorOf([] { HeContext::create(std::vector<std::string>{}); }), "No suitable HE context found");
}

TEST(HeContextRegistry, SecondInitIsRefused)
{
  auto he = makeFake();
  // The requirement is the kind that worked the first time, so the refusal rests on the state of
  // the context and not on its argument.
  EXPECT_EQ(errorOf([&] { he->init(fakeRequirement()); }), "HE context has already been initialized");
}

TEST(HeContextRegistry, InfeasibleRequirementFromCreateLeavesNothing)
{
  // The first two arguments are slots and depth. Depth 9 exceeds the 8 slots, which the fake finds
  // infeasible; by the same rule 16 slots would do.
  HeConfigRequirement req = HeConfigRequirement::insecure(8, 9, 20, 10); // too deep for 8 slots
  EXPECT_THROW(HeContext::create("Fake_Fake", req), std::runtime_error);
}

// ------------------------------------------------------------------ initialisation

TEST(HeContextInit, FailedInitLeavesContextNotInitialised)
{
  // Built directly instead of through makeFake, which returns an initialised context, because the
  // test has to watch init itself fail.
  auto he = std::make_shared<FakeContext>();
  // Makes the fake throw once the common part of init has run, so that there is state to take
  // back. A context that kept its initialised mark here would pass validateInit without usable
  // keys.
  he->failInitAfterCommon = true;
  EXPECT_EQ(errorOf([&] { he->init(fakeRequirement()); }), "fake key generation failed");
  EXPECT_FALSE(he->isInitialized());
  EXPECT_EQ(errorOf([&] { he->validateInit(); }), "HE context has not been initialized yet");
  // The context can still be initialised once the cause is gone.
  he->failInitAfterCommon = false;
  // Retrying on the same object shows that the failed attempt left no mark behind: otherwise this
  // call would be refused as a second init.
  he->init(fakeRequirement());
  EXPECT_TRUE(he->isInitialized());
}

TEST(HeContextInit, FailedAssertionInInitBootstrapLeavesContextNotInitialised)
{
  auto he = std::make_shared<FakeContext>();
  HeConfigRequirement req = fakeRequirement();
  req.automaticBootstrapping = true; // without bootstrappable
  // Caught by hand instead of with errorOf, because the test wants the type assert_error and looks
  // for the failed condition within a longer message.
  try {
    he->init(req);
    // Reached when init does not throw. FAIL records the failure and returns from the test, so the
    // last check is then skipped.
    FAIL() << "expected assert_error";
  } catch (const assert_error& e) {
    EXPECT_NE(std::string(e.what()).find("Assertion failed: !getAutomaticBootstrapping()"), std::string::npos);
  }
  EXPECT_FALSE(he->isInitialized());
}

TEST(HeContextInit, UnsupportedOrInvalidPublicFunctions)
{
  auto he = std::make_shared<FakeContext>();
  HeConfigRequirement req = fakeRequirement();
  // The fake does not offer conjugation on explicit request, so init refuses through the backend's
  // answer about public functions.
  req.publicFunctions.conjugate = ConjugationSupport::TRUE;
  EXPECT_EQ(errorOf([&] { he->init(req); }), "the given PublicFunctions object is not supported by this HeContext");
  EXPECT_FALSE(he->isInitialized());
  // Conjugation goes back to DEFAULT first, so that the second refusal has a single cause:
  // rotation steps are listed although rotate was not set to CUSTOM_ROTATIONS.
  req.publicFunctions.conjugate = ConjugationSupport::DEFAULT;
  req.publicFunctions.rotationSteps = {1};
  EXPECT_THROW(he->init(req), std::invalid_argument);
  EXPECT_FALSE(he->isInitialized());
}

TEST(HeContextInit, ContextIdsOfContextsMadeTogetherDiffer)
{
  std::set<int> ids;
  // 64 ids form 64 * 63 / 2 = 2016 pairs, and 2016 / 2^31 is about 9.4e-7, which is the bound
  // stated below. A larger n soon makes the test flaky, since the pairs grow with its square.
  const int n = 64;
  for (int i = 0; i < n; ++i)
    ids.insert(makeFake()->getContextId());
  // 64 draws of 31 random bits collide with probability below 1e-6.
  EXPECT_EQ(static_cast<int>(ids.size()), n);
  // With 31 random bits the sign bit of the int stays clear, hence no negative ids.
  for (int id : ids)
    EXPECT_GE(id, 0);
}

// Multi-party context ids: every participant derives the same id from the key owners and
// the parameters; owner sets that the XOR of ids confused ([1, 2] and [3], [5, 5] and [],
// [1, 2, 4] and [7]) get different ids, so a ciphertext of one setup does not load into another.
struct MultiPartyIdCase
{
  // Doubles as the test name suffix, so it must be unique in the table and made of letters and
  // digits. The comparison loop also tells cases apart by this pointer.
  const char* name;
  std::vector<int> owners;
};

// The table is a function-local static: it is built on first use, whatever the order of static
// initialisation, and later calls return the same name pointers.
const std::vector<MultiPartyIdCase>& cases()
{
  // Besides the XOR clashes, the sets tell apart other weak ways to combine ids: {1, 2} and {12}
  // read the same when digits are joined, and {-1, 1}, {0} and {} have the same sum. {5} against
  // {5, 5} shows that a repeated owner counts.
  static const std::vector<MultiPartyIdCase> all = {
      {"oneTwo", {1, 2}},   {"three", {3}}, {"oneTwoFour", {1, 2, 4}}, {"seven", {7}},        {"none", {}},
      {"fiveFive", {5, 5}}, {"five", {5}},  {"twelve", {12}},          {"negative", {-1, 1}}, {"zero", {0}},
  };
  return all;
}

class HeContextMultiPartyId : public ::testing::TestWithParam<MultiPartyIdCase>
{};

// Builds an initialised multi-party context. The slot count is a parameter so that a test can
// change the setup while the owners stay the same.
std::shared_ptr<FakeContext> makeParticipant(const std::vector<int>& owners, int participant, int slots = 16)
{
  HeConfigRequirement req = fakeRequirement(slots);
  MultiPartyConfig mp;
  mp.participantId = participant;
  mp.keyOwnersIds = owners;
  req.setMultiPartyConfig(mp);
  return makeFake(req);
}

TEST_P(HeContextMultiPartyId, ParticipantsAgreeAndOtherSetupsDiffer)
{
  const std::vector<int>& owners = GetParam().owners;
  // For {1, 2} this gives {2, 1}. For the empty and one-element sets it changes nothing, and those
  // cases then test just the participant number.
  std::vector<int> reversed(owners.rbegin(), owners.rend());
  auto first = makeParticipant(owners, 1);
  EXPECT_TRUE(first->isMultiParty());
  const int id = first->getContextId();
  EXPECT_GE(id, 0);
  // The static function needs no context object, so an id can be worked out from the context code
  // and the requirement alone. The requirement passed here contains participantId 1, which must
  // not influence the result.
  EXPECT_EQ(id, HeContext::deriveMultiPartyContextId("Fake_Fake", first->getHeConfigRequirement()));
  // Any participant, with the owners in any order, derives the same id.
  for (int participant : {2, 99})
    EXPECT_EQ(makeParticipant(reversed, participant)->getContextId(), id);
  // The participant number is left out of the id but must still be kept in the configuration.
  EXPECT_EQ(first->getMultiPartyConfig().participantId, 1);
  // The same owners with other parameters are another setup.
  EXPECT_NE(makeParticipant(owners, 1, 32)->getContextId(), id);
  // Every other case of the table is another setup too.
  for (const MultiPartyIdCase& other : cases())
    if (other.name != GetParam().name) {
      // The skip of the own case compares name pointers, not text. That works because the
      // parameter and the loop entry both come from the one static table. The streamed name tells
      // which pair clashed.
      EXPECT_NE(makeParticipant(other.owners, 1)->getContextId(), id) << other.name;
    }
}

// A plain TEST may share the suite name, since the parameterised tests are registered under the
// OwnerSets/ prefix. It runs once, not per owner set.
TEST(HeContextMultiPartyId, CiphertextOfAnotherSetupDoesNotLoad)
{
  // 1 XOR 2 is 3, so with ids built by XOR these two setups would share an id and the load below
  // would go through.
  auto a = makeParticipant({1, 2}, 1);
  auto b = makeParticipant({3}, 3);
  CTile c(*a);
  Encoder(*a).encodeEncrypt(c, 1.0);
  std::stringstream ss;
  c.save(ss);
  EXPECT_THROW(loadCTile(*b, ss), std::runtime_error);
}

INSTANTIATE_TEST_SUITE_P(OwnerSets, HeContextMultiPartyId, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HeContextInit, ActualRequirementGetsBootstrapConfig)
{
  // 16 slots and depth 4 give chain indexes 0 to 4. The target index 4 expected below is therefore
  // the top of the chain, and bootstrapping becomes possible at index 1.
  HeConfigRequirement req = fakeRequirement(16, 4);
  req.bootstrappable = true;
  req.automaticBootstrapping = true;
  auto he = makeFake(req);
  // Init stores its own completed copy of the requirement: the configuration is looked up there,
  // not in the req passed in. Fatal, because the next lines read it.
  ASSERT_TRUE(he->getHeConfigRequirement().bootstrapConfig.has_value());
  EXPECT_EQ(he->getBootstrapConfig().minChainIndexForBootstrapping, 1);
  EXPECT_EQ(he->getBootstrapConfig().targetChainIndex, 4);
  EXPECT_NO_THROW(he->getBootstrapEvaluator());
}

TEST(HeContextInit, NonBootstrappableContextRefusesBootstrapAccess)
{
  auto he = makeFake();
  EXPECT_EQ(errorOf([&] { he->getBootstrapEvaluator(); }), "This HE context does not support bootstrap");
  EXPECT_EQ(errorOf([&] { he->getBootstrapConfig(); }), "This HE context does not support bootstrap");
  // Switching automatic bootstrapping on is refused and leaves the flag false, while switching it
  // off is accepted even without bootstrap support, so callers may clear it unconditionally.
  EXPECT_EQ(errorOf([&] { he->setAutomaticBootstrapping(true); }), "This HeContext does not support bootstrapping.");
  EXPECT_FALSE(he->getAutomaticBootstrapping());
  EXPECT_NO_THROW(he->setAutomaticBootstrapping(false));
}

TEST(HeContextInit, CustomRotationsPrepareTheMapper)
{
  HeConfigRequirement req = fakeRequirement(8, 2);
  req.publicFunctions.rotate = CUSTOM_ROTATIONS;
  req.publicFunctions.rotationSteps = {1, 3};
  auto he = makeFake(req);
  std::vector<int> steps;
  // With steps 1 and 3 a rotation by 5 is made as 3 + 1 + 1, the larger step first. A rotation by
  // 7 works as well, as 3 + 3 + 1.
  EXPECT_TRUE(he->composeRotate(5, steps));
  EXPECT_EQ(steps, (std::vector<int>{3, 1, 1}));
  EXPECT_TRUE(he->canComposeRotate(7));
  // Default rotations leave the mapper uninitialised.
  auto plain = makeFake();
  EXPECT_EQ(errorOf([&] { plain->canComposeRotate(1); }), "RotateDependencyMapper not initialized");
}

TEST(HeContextInit, InitRotateDependencyMapperNeedsSlots)
{
  // Before init the slot count is still -1, and the mapper needs a real count to work out which
  // rotations can be composed.
  auto he = std::make_shared<FakeContext>();
  EXPECT_EQ(errorOf([&] { he->initRotateDependencyMapper({1}); }), "Internal error: invalid numSlots: -1");
}

TEST(HeContextInit, GenericPackingRequirement)
{
  auto he = std::make_shared<FakeContext>();
  // The argument true asks for the small configuration and false for the large, bootstrappable
  // one. Both can be queried on a context that has not been initialised, because init for generic
  // packing has to ask first.
  HeConfigRequirement minimal = he->getConfigRequirementForGenericPacking(true);
  EXPECT_EQ(minimal.multiplicationDepth, 10);
  EXPECT_EQ(minimal.numSlots, 16); // first power of two >= the depth 10
  EXPECT_EQ(minimal.securityLevel, 128);
  EXPECT_EQ(minimal.fractionalPartPrecision, 40);
  EXPECT_EQ(minimal.integerPartPrecision, 10);
  HeConfigRequirement full = he->getConfigRequirementForGenericPacking(false);
  EXPECT_EQ(full.numSlots, 4096);
  EXPECT_EQ(full.multiplicationDepth, 4096);
  EXPECT_TRUE(full.bootstrappable);
  EXPECT_TRUE(full.automaticBootstrapping);
  // Initialises with the minimal requirement found above, hence 16 slots.
  he->initForGenericPacking(true);
  EXPECT_EQ(he->slotCount(), 16);

  auto small = std::make_shared<FakeContext>();
  // Depth 10 needs 16 slots, so a limit of 2 leaves the search without a candidate and init turns
  // that into an exception.
  small->maxSupportedSlots = 2;
  EXPECT_EQ(errorOf([&] { small->initForGenericPacking(true); }),
            "Internal error: no feasible HE context for generic packing for Fake_Fake");
}

TEST(HeContextInit, MinFeasibleNumSlots)
{
  auto he = std::make_shared<FakeContext>();
  // The first argument is the slot count being searched for, left at -1. Depth 1 yields 4, the
  // smallest count the fake offers; depth 10 rules out 4 and 8 and yields 16; depth 5000 would
  // need 8192, beyond the fake's range, and yields -1.
  EXPECT_EQ(he->getMinFeasibleNumSlots(HeConfigRequirement::insecure(-1, 1, 20, 10)), 4);
  EXPECT_EQ(he->getMinFeasibleNumSlots(HeConfigRequirement::insecure(-1, 10, 20, 10)), 16);
  EXPECT_EQ(he->getMinFeasibleNumSlots(HeConfigRequirement::insecure(-1, 5000, 20, 10)), -1);
  // An unset parameter is an exception, whereas a requirement that no count satisfies is the
  // return value -1. Callers have to handle the two separately.
  EXPECT_EQ(errorOf([&] { he->getMinFeasibleNumSlots(HeConfigRequirement::insecure(-1, 1, -1, 10)); }),
            "The requirement must set every parameter but num_slots (its multiplication depth, fractional and integer "
            "part precisions) to find its smallest feasible slot count");
}

// ------------------------------------------------------------------ devices, values, signature, abort flag

TEST(HeContext, SetDefaultDeviceRefusesHybridOnGpu)
{
  auto he = makeFake();
  EXPECT_EQ(errorOf([&] { he->setDefaultDevice(DEVICE_GPU, 0, true); }),
            "Hybrid utilization of different device types is applicable only for DEVICE_CPU as the default device "
            "type");
  // The device has already changed when the hybrid flag is refused, so after the exception the
  // default is the GPU and hybrid use is still off.
  EXPECT_EQ(he->getDefaultDevice(), Device(DEVICE_GPU, 0));
  EXPECT_FALSE(he->getHybridDeviceUtilization());
  he->setDefaultDevice(DEVICE_CPU, 0, true);
  EXPECT_TRUE(he->getHybridDeviceUtilization());
  EXPECT_EQ(he->getNumDevicesOfType(DEVICE_CPU), 1);
  EXPECT_EQ(he->getNumDevicesOfType(DEVICE_GPU), 0);
}

TEST(HeContext, MaxAllowedValueByRange)
{
  auto he = makeFake(fakeRequirement(16, 4)); // values 10, 30, 50, 20, 40 at chain indexes 0..4
  // Equal bounds give the value at that index, 20. For (3, 1) indexes 1 and 2 count, so the result
  // is max(30, 50) = 50. For (2, 0) the 50 at index 2 is left out and max(10, 30) = 30 remains.
  EXPECT_DOUBLE_EQ(he->getMaxAllowedValueByRange(3, 3), 20);
  EXPECT_DOUBLE_EQ(he->getMaxAllowedValueByRange(3, 1), 50);
  EXPECT_DOUBLE_EQ(he->getMaxAllowedValueByRange(2, 0), 30); // the higher index itself excluded
  EXPECT_DOUBLE_EQ(he->getMaxAllowedValue(4), 40);
  // Bounds in the wrong order are a runtime_error, an index past the chain an out_of_range.
  EXPECT_THROW(he->getMaxAllowedValueByRange(1, 2), std::runtime_error);
  EXPECT_THROW(he->getMaxAllowedValue(9), std::out_of_range);
}

TEST(HeContext, PrintSignature)
{
  auto fresh = std::make_shared<FakeContext>();
  std::ostringstream a;
  fresh->printSignature(a);
  // The library version is part of the expected text here and in the two checks below, so a
  // version change has to be carried into all three. The id reads 0 until init assigns one.
  EXPECT_EQ(a.str(), "orvane 1.5.4.0\nFake context. Context id=0 (not initialized)\n");

  auto he = makeFake();
  std::ostringstream b;
  he->debugPrint("My context", VERBOSITY_REGULAR, b);
  EXPECT_EQ(b.str(), "My context\norvane 1.5.4.0\nFake context. Context id=" + std::to_string(he->getContextId()) +
                         " (WITH SECRET KEY)\n");
  std::ostringstream none;
  // At VERBOSITY_NONE even the title is suppressed, so callers need no check of their own.
  he->debugPrint("x", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");

  BareContext bare;
  std::ostringstream c;
  bare.printSignature(c);
  EXPECT_EQ(c.str(), "orvane 1.5.4.0\nBare BareScheme context. Context id=0 (not initialized)\n");
}

TEST(HeContext, AbortFlagIsRaisedFromManyThreads)
{
  auto he = makeFake();
  EXPECT_FALSE(he->wasAbortFlagRaised());
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] { he->raiseAbortFlag(); });
  // The threads capture he by reference and must end before it goes out of scope. Joining also
  // orders the raises before the read that follows.
  for (auto& t : threads)
    t.join();
  EXPECT_TRUE(he->wasAbortFlagRaised());
}

// ------------------------------------------------------------------ base defaults

struct BaseDefaultCase
{
  const char* name;
  // Takes the context by non-const reference, so a case that wants a const overload has to add the
  // constness itself, as multiPartyConst does.
  std::function<void(BareContext&)> call;
  const char* message;
};

class HeContextBaseDefaults : public ::testing::TestWithParam<BaseDefaultCase>
{};

TEST_P(HeContextBaseDefaults, ThrowsItsMessage)
{
  // Each case gets a fresh context, so a case that calls init cannot influence another one.
  BareContext he;
  EXPECT_EQ(errorOf([&] { GetParam().call(he); }), GetParam().message);
}

// The messages use the snake_case method names and the joined backend name, and a few features
// have a text of their own instead. Empty arguments are enough: the defaults refuse without
// needing a usable requirement.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeContextBaseDefaults,
    ::testing::Values(
        BaseDefaultCase{
            "bestFrac", [](BareContext& he) { he.getBestFeasibleFractionalPartPrecision({}); },
            "HeContext.get_best_feasible_fractional_part_precision is not implemented by the Bare_BareScheme backend"},
        BaseDefaultCase{"bestDepth", [](BareContext& he) { he.getBestFeasibleMulDepth({}); },
                        "HeContext.get_best_feasible_mul_depth is not implemented by the Bare_BareScheme backend"},
        BaseDefaultCase{"bitwise", [](BareContext& he) { he.getBitwiseEvaluator(); },
                        "This HeContext cannot provide BitwiseEvaluator"},
        BaseDefaultCase{"multiParty", [](BareContext& he) { he.getMultiPartyUtils(); },
                        "This HeContext cannot provide MultiPartyUtils"},
        BaseDefaultCase{"multiPartyConst", [](BareContext& he) { std::as_const(he).getMultiPartyUtils(); },
                        "This HeContext cannot provide MultiPartyUtils"},
        BaseDefaultCase{"bootstrapEval", [](BareContext& he) { he.createAbstractBootstrapEvaluator({}); },
                        "This HE context does not support bootstrap"},
        BaseDefaultCase{"getModulusChain", [](BareContext& he) { he.getModulusChain(); },
                        "HeContext.get_modulus_chain is not implemented by the Bare_BareScheme backend"},
        BaseDefaultCase{"setModulusChain", [](BareContext& he) { he.setModulusChain({}); },
                        "HeContext.set_modulus_chain is not implemented by the Bare_BareScheme backend"},
        BaseDefaultCase{"measures", [](BareContext& he) { he.getEstimatedMeasures(); },
                        "HeContext.get_estimated_measures is not implemented by the Bare_BareScheme backend"},
        BaseDefaultCase{"maxValues", [](BareContext& he) { he.getMaxAllowedValues(); },
                        "HeContext.get_max_allowed_values is not implemented by the Bare_BareScheme backend"},
        BaseDefaultCase{"maxBs", [](BareContext& he) { he.getMaxAllowedBsValue(); },
                        "HeContext.get_max_allowed_bs_value is not implemented by the Bare_BareScheme backend"},
        BaseDefaultCase{"clone", [](BareContext& he) { he.clone(); },
                        "HeContext.clone is not implemented by the Bare_BareScheme backend"},
        BaseDefaultCase{"accurateScale", [](BareContext& he) { he.getAccurateScale(0); },
                        "HeContext.get_accurate_scale is not implemented by the Bare_BareScheme backend"},
        BaseDefaultCase{
            "minBs", [](BareContext& he) { he.getMinChainIndexForBootstrapping(); },
            "HeContext.get_min_chain_index_for_bootstrapping is not implemented by the Bare_BareScheme backend"},
        BaseDefaultCase{
            "afterBs", [](BareContext& he) { he.getChainIndexAfterBootstrapping(); },
            "HeContext.get_chain_index_after_bootstrapping is not implemented by the Bare_BareScheme backend"},
        BaseDefaultCase{"bsIndexes", [](BareContext& he) { he.getBootstrapChainIndexes({}); },
                        "HeContext.get_bootstrap_chain_indexes is not implemented by the Bare_BareScheme backend"},
        BaseDefaultCase{"minSlots", [](BareContext& he) { he.getMinSupportedNumSlots(); },
                        "HeContext.get_min_supported_num_slots is not implemented by the Bare_BareScheme backend"},
        BaseDefaultCase{"maxSlots", [](BareContext& he) { he.getMaxSupportedNumSlots(); },
                        "HeContext.get_max_supported_num_slots is not implemented by the Bare_BareScheme backend"},
        BaseDefaultCase{"rotationExist", [](BareContext& he) { he.isRotationExist(1); },
                        "HeContext.is_rotation_exist is not implemented by the Bare_BareScheme backend"},
        BaseDefaultCase{
            "hierarchical", [](BareContext& he) { he.genRotKeysFromHierarchicalKeys(); },
            "HeContext.gen_rot_keys_from_hierarchical_keys is not implemented by the Bare_BareScheme backend"},
        BaseDefaultCase{"bootstrappableInit",
                        [](BareContext& he) {
                          // The base init cannot complete a bootstrappable requirement without the
                          // chain indexes of the backend, so the message names that method
                          // although the caller used init.
                          HeConfigRequirement req = fakeRequirement();
                          req.bootstrappable = true;
                          he.init(req);
                        },
                        "HeContext.get_bootstrap_chain_indexes is not implemented by the Bare_BareScheme backend"},
        BaseDefaultCase{"saveUninitialised",
                        [](BareContext& he) {
                          // Saving has nothing consistent to write before init, so it is refused
                          // by the same check as validateInit.
                          std::ostringstream out;
                          he.save(out);
                        },
                        "HE context has not been initialized yet"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HeContext, BaseSignatureAndDefaults)
{
  BareContext he;
  // Without an override the signature is just the scheme name.
  EXPECT_EQ(he.getSignature(), "BareScheme");
  EXPECT_DOUBLE_EQ(he.getDefaultScale(), 1.0);
  EXPECT_EQ(he.getDefaultDevice(), Device(DEVICE_CPU, 0));
  EXPECT_FALSE(he.getHybridDeviceUtilization());
  EXPECT_NO_THROW(he.noOpHook());
  // A context not owned by a shared pointer hands out no ownership.
  EXPECT_EQ(he.getSharedOwner(), nullptr);
}

// ------------------------------------------------------------------ evaluators on the context

TEST(HeContextEvaluators, BitwiseEvaluatorIsRefused)
{
  auto he = makeFake();
  // The evaluator asks the context for its implementation while being constructed, so the
  // constructor throws. The variable needs its name: BitwiseEvaluator(*he); would declare a
  // pointer called he and construct nothing.
  EXPECT_EQ(errorOf([&] { BitwiseEvaluator be(*he); }), "This HeContext cannot provide BitwiseEvaluator");
}

TEST(HeContextEvaluators, NativeFunctionEvaluatorRefusesBothOperations)
{
  auto he = makeFake();
  // Unlike the bitwise evaluator this one can be constructed; the refusal comes with each
  // operation and tells the caller what to use in its place.
  NativeFunctionEvaluator nfe(*he);
  CTile c(*he);
  EXPECT_EQ(errorOf([&] { nfe.powerInPlace(c, 2); }),
            "NativeFunctionEvaluator.power_in_place is not implemented by the Fake_Fake backend: "
            "TTFunctionEvaluator.pow_in_place computes powers on every backend");
  EXPECT_EQ(errorOf([&] { nfe.totalProduct(c, {}); }),
            "NativeFunctionEvaluator.total_product is not implemented by the Fake_Fake backend: multiply the tiles "
            "(CTile.multiply), in a balanced tree for the fewest levels");
}

TEST(HeContextEvaluators, BootstrapEvaluatorChecks)
{
  HeConfigRequirement req = fakeRequirement(16, 4);
  req.bootstrappable = true;
  auto he = makeFake(req);
  BootstrapConfig conflicting;
  // Of the two flags this is the combination that is refused: slot2coef through FFT while
  // coef2slot does without it.
  conflicting.coef2slotViaFFT = false;
  conflicting.slot2coefViaFFT = true;
  EXPECT_EQ(errorOf([&] { BootstrapEvaluator be(*he, conflicting); }),
            "!coef2slotViaFFT & slot2coefViaFFT not supported together");
  // The default configuration is used next, so the missing trait is what remains to be refused. It
  // is set back afterwards to leave the context supporting bootstrapping for the calls that
  // follow.
  he->mutableTraits().setSupportsCKKSBootstrapping(false);
  EXPECT_EQ(errorOf([&] { BootstrapEvaluator be(*he, BootstrapConfig()); }),
            "Expecting HeContext that supports CKKS Bootstrapping, and given Fake-Fake");
  he->mutableTraits().setSupportsCKKSBootstrapping(true);
  // The tile was not given any values. Both optional operations are refused without needing its
  // contents.
  CTile c(*he);
  EXPECT_EQ(errorOf([&] { he->getBootstrapEvaluator().bootstrapReal(c, c); }),
            "Bootstrapping two real ciphertexts at once is not implemented by this context");
  EXPECT_EQ(errorOf([&] { he->getBootstrapEvaluator().bootstrapMockup(c); }),
            "Simulated bootstrapping is not implemented by this context");
}
