/*
 * Exercises the mockup context, which computes on values in the clear, through the context,
 * encoder, plaintext and ciphertext interfaces. The tests typically build a small insecure
 * context, encode or encrypt values at a chosen chain index, and then read back values, tracked
 * maxima or operation counts. Order matters: value tracking starts when limits are set, and
 * operation counting when startOperationCountTrack is called, so both come before the work being
 * measured. Save and load tests carry the secret key in a stream of its own. Failures are told
 * apart by exception type, and often by text: assert_error for a failed condition,
 * invalid_argument for a refused setting, bad_cast for an object of another context type.
 */
#include "MockupTestUtils.h"
#include "common/ErrorText.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/mockup/MockupCiphertext.h"
#include "hebase/mockup/MockupEncoder.h"
#include "hebase/mockup/MockupPlaintext.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/OmpExceptionCapture.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <functional>
#include <sstream>

namespace orvane {
namespace {

using test::bootstrappableReq;
using test::decrypt;
using test::encode;
using test::encrypt;
using test::errorOf;
using test::insecureReq;
using test::makeMockup;

// Runs f, expecting an assert_error whose message names the condition.
template <class F>
void expectAssertion(F f, const std::string& condition)
{
  // An exception of another type is not caught here and escapes to the calling test, so throwing
  // the wrong type also fails it.
  try {
    f();
    FAIL() << "expected assert_error naming " << condition;
  } catch (const assert_error& e) {
    const std::string msg = e.what();
    // The match is on a substring, so text around the condition is ignored, but the condition must
    // be spelled just as the message prints it, spaces and parentheses included.
    EXPECT_NE(msg.find("Assertion failed: " + condition), std::string::npos) << msg;
  }
}

TEST(MockupContextTest, RegisteredUnderMockupMockupForInsecureRequirementsOnly)
{
  EXPECT_TRUE(HeContext::isRegisteredHeContext("Mockup_Mockup"));
  EXPECT_EQ(
      errorOf<std::runtime_error>([&] { HeContext::create("Mockup_Mockup", HeConfigRequirement(8, 3, 40, 10, 128)); }),
      "Given configuration requirement is not feasible: the mockup context computes in the clear and needs an "
      "insecure requirement (security level 0, HeConfigRequirement.insecure), got security level 128");
  // Depth 3 gives chain indexes 0 to 3, so the top chain index equals the depth and a per-index
  // table has four entries.
  auto he = HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(8, 3, 40, 10));
  EXPECT_EQ(he->slotCount(), 8);
  EXPECT_EQ(he->getTopChainIndex(), 3);
  EXPECT_EQ(he->getSecurityLevel(), 0);
  EXPECT_TRUE(he->hasSecretKey());
  EXPECT_EQ(he->getLibraryName(), "Mockup");
  EXPECT_EQ(he->getSchemeName(), "Mockup");
  EXPECT_EQ(he->getAccurateScale(2), he->getDefaultScale());
  EXPECT_TRUE(he->publicFunctionsSupported(PublicFunctions()));
  const HeTraits& t = he->getTraits();
  EXPECT_TRUE(t.getSupportsCKKSBootstrapping() && t.getUsesChainIndices() && t.getSupportsExplicitChainIndices() &&
              t.getSupportsComplexNumbers() && t.getSupportsValuesLimitation() && t.getSupportsBsValuesLimitation() &&
              t.getIsMockup());
  EXPECT_FALSE(t.getAutomaticallyManagesChainIndices());

  // The clone keeps the concrete type but not the initialised state, so it needs its own init or
  // load before use.
  auto copy = he->clone();
  EXPECT_FALSE(copy->isInitialized());
  EXPECT_NE(std::dynamic_pointer_cast<MockupContext>(copy), nullptr);
}

TEST(MockupContextTest, SignatureAndPrinting)
{
  auto he = makeMockup(8192, 10);
  // The number after DEG is twice the slot count, 2 * 8192 = 16384, and the number after D is the
  // depth.
  EXPECT_EQ(he->getSignature(), "Mockup_DEG16384_D10");
  std::ostringstream out;
  he->printSignature(out);
  EXPECT_NE(out.str().find("Mockup context. Context id="), std::string::npos);
  EXPECT_NE(out.str().find(" (WITH SECRET KEY)\nSlots = 8192\n"), std::string::npos);
  // Printing must also work before init, when there is no slot count to report; the slots line is
  // then left out.
  MockupContext uninit;
  std::ostringstream out2;
  uninit.printSignature(out2);
  EXPECT_EQ(out2.str().find("Slots"), std::string::npos);

  he->setModulusChain({3, 5, 7});
  EXPECT_EQ(*he->getModulusChain(), std::vector<uint64_t>({3, 5, 7}));
}

TEST(MockupContextTest, ValueLimitsAndSeenValues)
{
  auto he = makeMockup(4, 3);
  // Before limits are set, each of the depth + 1 = 4 chain indexes reports the default limit of
  // 100.
  EXPECT_EQ(he->getMaxAllowedValues(), std::vector<double>({100, 100, 100, 100}));
  auto depth2 = makeMockup(4, 2);
  depth2->setMaxAllowedValues({10, 10, 10});
  // -1 stands for nothing seen yet. It cannot be confused with a real maximum, since those are
  // magnitudes and so at least 0.
  EXPECT_EQ(depth2->getHighestSeenToMaxRatio(), -1);
  // The magnitudes are 3 and 4, so 4 is recorded at chain index 2 while indexes 0 and 1 stay at
  // -1. The ratio is then 4 / 10 = 0.4.
  encrypt(*depth2, std::vector<std::complex<double>>{{3, 0}, {0, -4}}, 2);
  EXPECT_EQ(depth2->getMaxValuesSeen(), std::vector<double>({-1, -1, 4}));
  EXPECT_DOUBLE_EQ(depth2->getHighestSeenToMaxRatio(), 0.4);
  EXPECT_EQ(depth2->getMaxAllowedValues(), std::vector<double>({10, 10, 10}));

  // A value above its limit is only reported.
  auto c = encrypt(*depth2, std::vector<double>{30}, 1);
  // The ratio is the highest over the chain indexes: 30 / 10 = 3 at index 1 now outweighs 0.4 at
  // index 2. The ciphertext stays usable, as the negate below shows.
  EXPECT_DOUBLE_EQ(depth2->getHighestSeenToMaxRatio(), 3.0);
  c->negate();
  // Clearing resets the maxima but leaves tracking on; with tracking off, the next
  // getMaxValuesSeen would fail its assertion.
  depth2->clearMaxValuesSeen();
  EXPECT_EQ(depth2->getMaxValuesSeen(), std::vector<double>({-1, -1, -1}));

  // Outside the table: out_of_range, the table unchanged.
  EXPECT_THROW(depth2->updateSeenValues({{5, 0}}, 3), std::out_of_range);
  EXPECT_THROW(depth2->updateSeenValues({{5, 0}}, -1), std::out_of_range);
  EXPECT_EQ(depth2->getMaxValuesSeen(), std::vector<double>({-1, -1, -1}));
}

// The maxima are state shared by the ciphertexts of one context. A thread that overwrote a larger
// maximum with a smaller one would make the run with 8 threads differ from the run with one.
TEST(MockupContextTest, SeenValuesFromParallelLoopsMatchASerialRun)
{
  const int n = 64;
  std::vector<std::vector<double>> seen;
  for (int threads : {1, 8}) {
    auto he = makeMockup(16, 4);
    he->setMaxAllowedValues({100, 100, 100, 100, 100});
    std::vector<std::shared_ptr<AbstractCiphertext>> cs;
    for (int i = 0; i < n; ++i)
      cs.push_back(encrypt(*he, std::vector<double>{0.5 * i, -0.25 * i}, 4));
    // Encryption has already recorded maxima at chain index 4, so they are cleared to leave just
    // what the parallel loop produces.
    he->clearMaxValuesSeen();
    // An exception must not leave an OpenMP region, or the program terminates. The capture holds
    // it inside the loop, and rethrow raises it again once the threads have joined.
    OmpExceptionCapture cap;
#pragma omp parallel for num_threads(threads)
    for (int i = 0; i < n; ++i)
      cap.run([&] {
        // For i = 63 the first slot goes 31.5, 63, 3969. The doubling stays at chain index 4, the
        // square is seen there before rescaling and at index 3 after it, and adding -63 gives
        // 3906, which does not raise the maximum.
        cs[i]->multiplyScalar(2);
        cs[i]->square();
        cs[i]->addScalar(-1.0 * i);
      });
    cap.rethrow();
    seen.push_back(he->getMaxValuesSeen());
  }
  // Exact comparison of doubles is right here, because a maximum does not depend on the order in
  // which the threads report their values.
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0][4], 63.0 * 63.0); // squareRaw at chain index 4
  EXPECT_EQ(seen[0][3], 63.0 * 63.0);
  // No operation in the loop reaches chain index 0, so its entry keeps the nothing-seen mark.
  EXPECT_EQ(seen[0][0], -1);
}

TEST(MockupContextTest, AssertionsOfValueTrackingAndBootstrapAnswers)
{
  auto he = makeMockup(4, 3);
  // Depth 3 needs four limits, one per chain index, so a list of two is rejected. Tracking
  // therefore stays off, which the next assertions rely on.
  expectAssertion([&] { he->setMaxAllowedValues({1, 2}); }, "maxValues.size() == (getTopChainIndex() + 1)");
  expectAssertion([&] { he->getMaxValuesSeen(); }, "trackingMaxValues");
  expectAssertion([&] { he->getHighestSeenToMaxRatio(); }, "trackingMaxValues");
  expectAssertion([&] { he->clearMaxValuesSeen(); }, "trackingMaxValues");
  expectAssertion([&] { he->getHighestBsSeenToMaxRatio(); }, "trackingMaxBsValues");
  // This context was built without bootstrapping, so questions about it fail an assertion instead
  // of returning a default.
  expectAssertion([&] { he->getMaxAllowedBsValue(); }, "getBootstrappable()");
  expectAssertion([&] { he->setMaxAllowedBsValue(1); }, "getBootstrappable()");
  expectAssertion([&] { he->getMinChainIndexForBootstrapping(); }, "getBootstrappable()");
  expectAssertion([&] { he->getChainIndexAfterBootstrapping(); }, "getBootstrappable()");
  // Per-index limits make sense just while the caller controls chain indexes. The list below has
  // the right length of four, so the mode alone causes the failure.
  he->setSupportsChainIndices(false);
  expectAssertion([&] { he->getMaxAllowedValues(); }, "traits.getSupportsValuesLimitation()");
  expectAssertion([&] { he->setMaxAllowedValues({1, 1, 1, 1}); }, "supportsChainIndices");

  // Without init there is no depth or bootstrap configuration to answer from, and both calls
  // report this as std::runtime_error.
  MockupContext uninit;
  EXPECT_THROW(uninit.getMaxAllowedValues(), std::runtime_error);
  EXPECT_THROW(uninit.getChainIndexAfterBootstrapping(), std::runtime_error);
}

TEST(MockupContextTest, BootstrapAnswers)
{
  // Target and minimum are left at -1 here, meaning unset, and for depth 10 they resolve to 4 and
  // 0. The custom context below shows that explicit values, 8 and 2, are kept.
  auto he = makeMockup(bootstrappableReq(4, 10));
  EXPECT_EQ(he->getChainIndexAfterBootstrapping(), 4);
  EXPECT_EQ(he->getMinChainIndexForBootstrapping(), 0);
  EXPECT_EQ(he->getMaxAllowedBsValue(), 1.0);
  EXPECT_EQ(he->getBootstrapConfig().targetChainIndex, 4);
  auto custom = makeMockup(bootstrappableReq(4, 10, 8, 2));
  EXPECT_EQ(custom->getChainIndexAfterBootstrapping(), 8);
  EXPECT_EQ(custom->getMinChainIndexForBootstrapping(), 2);
}

TEST(MockupContextTest, SaveLoadKeepsChainIndexModeAndDropsKeyAndLimits)
{
  auto he = makeMockup(8, 3);
  // The limits have to be set before chain index support is switched off, because the setter
  // asserts that support.
  he->setMaxAllowedValues({1, 1, 1, 1});
  he->setSupportsChainIndices(false);
  std::stringstream ss;
  he->save(ss);
  // Saving the context leaves the secret key out, so the key travels in its own stream and must be
  // loaded separately.
  std::stringstream keyStream;
  he->saveSecretKey(keyStream);
  ss.seekg(0);
  auto loaded = std::dynamic_pointer_cast<MockupContext>(loadHeContext(ss));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->getContextId(), he->getContextId());
  EXPECT_EQ(loaded->slotCount(), 8);
  EXPECT_FALSE(loaded->hasSecretKey());
  EXPECT_FALSE(loaded->getTraits().getSupportsExplicitChainIndices());
  // The two modes are opposites: with explicit chain indexes off, the context reports that it
  // manages them itself, and value limits are then unsupported.
  EXPECT_TRUE(loaded->getTraits().getAutomaticallyManagesChainIndices());
  EXPECT_FALSE(loaded->getTraits().getSupportsValuesLimitation());
  EXPECT_EQ(errorOf<std::runtime_error>([&] { loaded->saveSecretKey(keyStream); }),
            "this HeContext does not have a secret key");
  loaded->loadSecretKey(keyStream);
  EXPECT_TRUE(loaded->hasSecretKey());
  // The stream is rewound so that a complete key is available again. The refusal then comes from
  // the key already held, not from a stream that has run out.
  keyStream.seekg(0);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { loaded->loadSecretKey(keyStream); }),
            "this HeContext already has a secret key");

  auto kept = makeMockup(8, 3);
  std::stringstream ks;
  kept->save(ks);
  ks.seekg(0);
  auto keptLoaded = loadHeContext(ks);
  EXPECT_TRUE(keptLoaded->getTraits().getSupportsExplicitChainIndices());
  // Value limits are not saved.
  EXPECT_EQ(keptLoaded->getMaxAllowedValues(), std::vector<double>(4, 100.0));
}

// A saved context whose chain is too long for the per-chain-index tables, or whose device
// type does not exist, is refused when loading and stays uninitialised.
struct CorruptContextCase
{
  const char* name;
  int depth;
  // Both device fields are plain integers cast to DeviceType in the test, which lets a case write
  // a value that names no device. One goes into the requirement and the other into the context's
  // own default device, and each is checked on loading.
  int requirementDevice;
  int contextDevice;
  std::string errorPart; // empty: loads
};

class MockupCorruptContext : public ::testing::TestWithParam<CorruptContextCase>
{};

TEST_P(MockupCorruptContext, IsRefusedWhenLoading)
{
  const CorruptContextCase& c = GetParam();
  HeConfigRequirement req = insecureReq(8, c.depth);
  req.defaultDeviceType = static_cast<DeviceType>(c.requirementDevice);
  auto he = makeMockup(req);
  he->setDefaultDevice(static_cast<DeviceType>(c.contextDevice), 0);
  std::stringstream ss;
  he->save(ss);
  // Loading into an existing object, rather than through loadHeContext, keeps the object at hand
  // after a failure so that its state can be inspected.
  MockupContext loaded;
  const std::string error = errorOf<std::runtime_error>([&] { loaded.load(ss); });
  if (c.errorPart.empty()) {
    // errorOf returns this marker text when nothing was thrown.
    EXPECT_EQ(error, "<no exception>");
    // The table has one entry per chain index, so depth 100 gives 101 entries.
    EXPECT_EQ(loaded.getMaxAllowedValues().size(), static_cast<std::size_t>(c.depth + 1));
  } else {
    EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
  }
  // A refused load must not leave a half-filled context that claims to be ready.
  EXPECT_EQ(loaded.isInitialized(), c.errorPart.empty());
}

// The accepted case uses depth 100, whose top chain index of 100 is also the highest index that
// RunStats counts.
INSTANTIATE_TEST_SUITE_P(Cases, MockupCorruptContext,
                         ::testing::Values(CorruptContextCase{"requirementDevice", 3, 7, 0, "device type 7"},
                                           CorruptContextCase{"contextDevice", 3, 0, -2, "device type -2"},
                                           CorruptContextCase{"gpuIsKnown", 100, 1, 1, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// What the loader would refuse is refused already at the setter and at init, so a context
// never holds (and saves) what it cannot load back; the accepted limits round-trip.
struct RefusedSettingCase
{
  const char* name;
  // Each action builds its own context when it runs, so a refused setting cannot affect another
  // case.
  std::function<void()> act;
  std::string error; // the text, or the assertion's condition for assertAsked
  // Chooses the expected exception: assert_error matched by its condition when true,
  // std::invalid_argument compared by its whole text when false.
  bool assertion = false;
};

class MockupRefusesWhatItCouldNotLoad : public ::testing::TestWithParam<RefusedSettingCase>
{};

TEST_P(MockupRefusesWhatItCouldNotLoad, AtTheSetterOrInit)
{
  const RefusedSettingCase& c = GetParam();
  if (c.assertion) {
    expectAssertion(c.act, c.error);
  } else {
    EXPECT_EQ(errorOf<std::invalid_argument>(c.act), c.error);
  }
}

void setScale(double scale)
{
  auto he = makeMockup(8, 2);
  const double before = he->getDefaultScale();
  he->setDefaultScale(scale);
  EXPECT_EQ(he->getDefaultScale(), before) << "changed by a refused scale";
}

// Rotations are turned off so that a slot count or depth is judged on its own, without rotation
// steps derived from it. The optional adjust changes the requirement before init reads it.
void initWith(int slots, int depth, void (*adjust)(HeConfigRequirement&) = nullptr)
{
  HeConfigRequirement req = insecureReq(slots, depth, NO_ROTATIONS);
  if (adjust != nullptr)
    adjust(req);
  // Calling init directly, not through the registry, lets the test see the exception just as init
  // throws it.
  MockupContext he;
  he.init(req);
}

// Texts are compared in full, so numbers must appear as the messages format them: -1.0 as
// -1.000000 and 1 << 30 as 1073741824. Slot counts are tried on both sides of the range, with 0
// just below it and 131072 at twice its upper end.
INSTANTIATE_TEST_SUITE_P(
    Cases, MockupRefusesWhatItCouldNotLoad,
    ::testing::Values(
        RefusedSettingCase{"scaleNaN", [] { setScale(std::nan("")); },
                           "The default scale must be finite and positive, got nan"},
        RefusedSettingCase{"scaleNegative", [] { setScale(-1.0); },
                           "The default scale must be finite and positive, got -1.000000"},
        RefusedSettingCase{"scaleZero", [] { setScale(0.0); },
                           "The default scale must be finite and positive, got 0.000000"},
        RefusedSettingCase{"scaleInfinite", [] { setScale(HUGE_VAL); },
                           "The default scale must be finite and positive, got inf"},
        RefusedSettingCase{"slotsNegative", [] { initWith(-16, 2); },
                           "MockupContext.init: the number of slots -16 is outside [1, 65536]"},
        RefusedSettingCase{"slotsZero", [] { initWith(0, 2); },
                           "MockupContext.init: the number of slots 0 is outside [1, 65536]"},
        RefusedSettingCase{"slotsTwoToThe30", [] { initWith(1 << 30, 2); },
                           "MockupContext.init: the number of slots 1073741824 is outside [1, 65536]"},
        RefusedSettingCase{"slotsAboveTheLargestRing", [] { initWith(1 << 17, 2); },
                           "MockupContext.init: the number of slots 131072 is outside [1, 65536]"},
        RefusedSettingCase{"hugeDepth", [] { initWith(8, 1 << 30); },
                           "HeContext.init: the multiplication depth 1073741824 is outside [0, 10000] (or -1 for "
                           "unset)"},
        RefusedSettingCase{"hugePrecision",
                           [] { initWith(8, 2, [](HeConfigRequirement& r) { r.fractionalPartPrecision = 20000; }); },
                           "HeContext.init: the fractional part precision 20000 is outside [0, 10000] (or -1 for "
                           "unset)"},
        RefusedSettingCase{"rotationSearch",
                           [] {
                             // The limit applies to steps times slots: 4097 * 65536 = 268500992,
                             // while 4096 steps would give exactly 268435456. One step fewer would
                             // thus not exceed it.
                             initWith(65536, 2, [](HeConfigRequirement& r) {
                               r.publicFunctions.rotate = CUSTOM_ROTATIONS;
                               for (int i = 1; i <= 4097; ++i)
                                 r.publicFunctions.rotationSteps.push_back(i);
                             });
                           },
                           "HeContext.init: 4097 rotation steps over 65536 slots exceed the rotation search limit "
                           "of 268435456"},
        RefusedSettingCase{"automaticWithoutBootstrapping",
                           [] { initWith(8, 2, [](HeConfigRequirement& r) { r.automaticBootstrapping = true; }); },
                           "!getAutomaticBootstrapping()", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MockupContextTest, AcceptedLimitsSaveAndLoadBack)
{
  // These are the two ends of the accepted slot range.
  for (const int slots : {1, 65536}) {
    auto he = makeMockup(insecureReq(slots, 2, NO_ROTATIONS));
    // The smallest scales are the likeliest to be lost in a text or rounded format, so the exact
    // comparison after loading shows that the stored double is unchanged.
    he->setDefaultScale(1e-300);
    std::stringstream ctx, tile;
    he->save(ctx);
    CTile c(*he);
    Encoder(*he).encodeEncrypt(c, std::vector<double>(slots, 0.5));
    c.save(tile);
    auto loaded = loadHeContext(ctx);
    EXPECT_EQ(loaded->slotCount(), slots);
    EXPECT_EQ(loaded->getDefaultScale(), 1e-300);
    // Decryption needs the secret key, which the saved context lacks. The temporary shared pointer
    // lives until the end of the full expression, so the stream stays valid while the key is read.
    loaded->loadSecretKey(*[&] {
      auto key = std::make_shared<std::stringstream>();
      he->saveSecretKey(*key);
      return key;
    }());
    // Reading the last slot, index 0 or 65535, shows that the tile was restored to its full
    // length; 0.5 is exact in binary, so no tolerance is needed.
    EXPECT_EQ(Encoder(*loaded).decryptDecodeDouble(*loadCTile(*loaded, tile)).at(slots - 1), 0.5);
  }
}

TEST(MockupContextTest, EncoderScalesAndFailures)
{
  auto he = makeMockup(4, 3);
  // The scale is set before the encoder is requested, and the encoder then starts from it.
  he->setDefaultScale(std::ldexp(1.0, 40));
  auto enc = he->getEncoder();
  EXPECT_EQ(enc->getDefaultScale(2), std::ldexp(1.0, 40));
  auto p = encode(*he, std::vector<double>{1}, 3);
  EXPECT_EQ(p->getScale(), std::ldexp(1.0, 40));
  // Restoring brings back the scale 1.0, not the 2^40 that was set on the context.
  enc->restoreDefaultScale();
  EXPECT_EQ(enc->getDefaultScale(0), 1.0);
  // Scale and device set on the encoder apply to plaintexts it encodes afterwards, as q shows.
  enc->setDefaultScale(4);
  enc->setDefaultDevice(DEVICE_GPU, 1);
  auto q = he->createAbstractPlain();
  enc->encode(*q, std::vector<double>{1, 2}, 3);
  EXPECT_EQ(q->getScale(), 4);
  EXPECT_EQ(q->getCurrentDevice(), Device(DEVICE_GPU, 1));

  // More values than slots is the caller's mistake: refused as such, the plaintext unchanged.
  EXPECT_EQ(test::errorOf<std::invalid_argument>([&] { enc->encode(*q, std::vector<double>(5, 1.0), 2); }),
            "values_size is too large: 5 values for 4 slots; give at most 4 values per ciphertext (or use a context "
            "with more slots), or encode larger data with a TTEncoder, which spreads it over several tiles");
  EXPECT_THROW(enc->encode(*q, std::vector<std::complex<double>>(5), 2), std::invalid_argument);
  // The refused calls asked for chain index 2, so an index of 3 and the old values prove that
  // nothing was written. The two trailing zeros are the padding of a short input to four slots.
  EXPECT_EQ(q->getChainIndex(), 3);
  EXPECT_EQ(enc->decodeDouble(*q), std::vector<double>({1, 2, 0, 0}));

  // Objects of the empty context have other concrete types, so the mockup encoder's cast fails
  // before any data is touched.
  auto empty = test::makeEmpty(insecureReq(4, 3));
  EXPECT_THROW(enc->encode(*empty->createAbstractPlain(), std::vector<double>{1}, 2), std::bad_cast);
  EXPECT_THROW(enc->decrypt(*q, *empty->createAbstractCipher()), std::bad_cast);
  auto bs = makeMockup(bootstrappableReq(4, 10));
  bs->updateBsSeenValues(*empty->createAbstractCipher()); // tracking off: ignored
  // Setting a limit turns tracking on, so the same call now has to read the ciphertext and fails
  // on its type.
  bs->setMaxAllowedBsValue(2);
  EXPECT_THROW(bs->updateBsSeenValues(*empty->createAbstractCipher()), std::bad_cast);
}

// A plaintext rotates its slot values left (right for a negative amount), modulo the slot count.
TEST(MockupContextTest, PlaintextRotation)
{
  auto he = makeMockup(4, 3);
  auto enc = he->getEncoder();
  // An amount of 6 over 4 slots acts as 6 - 4 = 2, and -1 moves the last value to the front.
  const struct
  {
    int amount;
    std::vector<double> expected;
  } cases[] = {{1, {2, 3, 4, 1}}, {-1, {4, 1, 2, 3}}, {6, {3, 4, 1, 2}}, {0, {1, 2, 3, 4}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.amount);
    // rotate works in place, so each case needs a fresh plaintext.
    auto p = encode(*he, std::vector<double>{1, 2, 3, 4}, 2);
    p->rotate(c.amount);
    EXPECT_EQ(enc->decodeDouble(*p), c.expected);
    EXPECT_EQ(p->getChainIndex(), 2);
  }
}

TEST(MockupContextTest, EncodingAndEncryptionAreCounted)
{
  auto he = makeMockup(4, 3);
  he->startOperationCountTrack();
  auto c = encrypt(*he, std::vector<double>{1, 2}, 2);
  auto v = he->getEncoder()->decryptDecodeDouble(*c);
  // This is a reference to the live counters, not a copy, so the rescale at the end of the test
  // shows up in it.
  const auto& rs = *he->getRunStats();
  // The encrypt helper makes one encodeEncrypt call, which counts as one encode and one encrypt.
  EXPECT_EQ(rs.getOperationCount(RunStats::ENCODE, 2), 1);
  EXPECT_EQ(rs.getOperationCount(RunStats::ENCRYPT, 2), 1);
  EXPECT_EQ(rs.getOperationCount(RunStats::DECRYPT, 2), 1);
  EXPECT_EQ(rs.getOperationCount(RunStats::DECODE_DOUBLE, 2), 1);
  EXPECT_EQ(rs.getMinChainIndex(), 2);
  EXPECT_EQ(rs.getMaxChainIndex(), 2);
  // Rescaling moves the ciphertext from chain index 2 to 1, which lowers the recorded minimum.
  c->rescale();
  EXPECT_EQ(rs.getMinChainIndex(), 1);
}

} // namespace
} // namespace orvane
