/*
 * Checks which keys a SealCkksContext holds and what survives when it and its secret key are
 * written to streams and read back. The tests build small contexts, or use shared ones that they
 * only read, and send them through roundTrip, which saves the context, loads a new one and
 * optionally gives it the secret key. Tables of cases drive the parameterised tests, while
 * refusals are compared by the message that errorOf catches. To reach the checks behind the outer
 * check value, the corruption tests take the content out with savedContent, edit it and close it
 * again with sealedForm. Order matters in each round trip: the context has to be loaded before its
 * secret key, and the key must be read in the mode it was written in.
 */
#include "SealTestUtils.h"
#include "ckks/GaloisElements.h"
#include "ckks/GaloisKeys.h"
#include "ckks/SecretKey.h"
#include "common/SavedForms.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/SaveableHeader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>

namespace orvane::test {
namespace {

// ---------------------------------------------------------------- public keys

struct GaloisCase
{
  const char* name;
  RotationSetType rotate;
  ConjugationSupport conjugate;
  // Read only when rotate is CUSTOM_ROTATIONS; the other cases leave it empty.
  std::vector<int> customSteps;
  std::vector<int> expectedSteps; // step 0 stands for conjugation
};

class SealGaloisKeys : public ::testing::TestWithParam<GaloisCase>
{};

// Compares the complete element list, so a superfluous key fails the test just as a missing one
// does. Encryption and relinearization are switched off, leaving the Galois keys as the only
// public keys requested.
TEST_P(SealGaloisKeys, HoldExactlyTheRequestedElements)
{
  const GaloisCase& c = GetParam();
  HeConfigRequirement req = smallReq(1, c.rotate, c.conjugate);
  req.publicFunctions.encrypt = false;
  req.publicFunctions.relinearize = false;
  req.publicFunctions.rotationSteps = c.customSteps;
  auto he = makeSeal(req);
  // 1024 is the ring degree, twice the 512 slots. Different steps can map to one element, so the
  // list is sorted and stripped of duplicates before it is compared with elements(), whose order
  // counts in the vector comparison. The sort has to come first because std::unique removes only
  // adjacent duplicates.
  std::vector<uint32_t> expected = ckks::galois::eltsFromSteps(c.expectedSteps, 1024);
  std::sort(expected.begin(), expected.end());
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  EXPECT_EQ(he->getGalKeys().elements(), expected);
}

std::vector<int> powerOfTwoSteps()
{
  std::vector<int> steps;
  // m runs through 1, 2, 4, ..., 256, which is 9 values and with both signs 18 steps. The bound is
  // the slot count: a rotation by 512 would bring each slot back to its place.
  for (int m = 1; m < 512; m *= 2) {
    steps.push_back(m);
    steps.push_back(-m);
  }
  return steps;
}

// Takes the vector by value, so the caller's list stays as it was and only the copy gains step 0.
std::vector<int> withConjugation(std::vector<int> steps)
{
  steps.push_back(0);
  return steps;
}

// ConjugationSupport::DEFAULT is expected to add the conjugation key both to default and to custom
// rotations, hence the extra step 0 in those two cases. Custom steps get keys for exactly the
// listed values, with no power-of-two steps added.
INSTANTIATE_TEST_SUITE_P(
    Cases, SealGaloisKeys,
    ::testing::Values(
        // 512 slots: the 18 steps 1, -1, 2, -2, ..., 256, -256.
        GaloisCase{"defaultRotations", DEFAULT_ROTATIONS, ConjugationSupport::FALSE, {}, powerOfTwoSteps()},
        GaloisCase{"defaultRotationsAndConjugation",
                   DEFAULT_ROTATIONS,
                   ConjugationSupport::DEFAULT,
                   {},
                   withConjugation(powerOfTwoSteps())},
        GaloisCase{"conjugationOnly", NO_ROTATIONS, ConjugationSupport::TRUE, {}, {0}},
        GaloisCase{"customSteps", CUSTOM_ROTATIONS, ConjugationSupport::FALSE, {3, -5}, {3, -5}},
        GaloisCase{"customStepsAndConjugation", CUSTOM_ROTATIONS, ConjugationSupport::DEFAULT, {7}, {7, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SealCkksKeysTest, DefaultRotationsWithoutConjugationHaveOneKeyPerDistinctElement)
{
  // The 18 steps give 17 keys: with 512 slots, 256 and -256 are the same rotation.
  auto he = makeSeal(smallReq(1, DEFAULT_ROTATIONS, ConjugationSupport::FALSE));
  EXPECT_EQ(powerOfTwoSteps().size(), 18u);
  // Steps are equal modulo the slot count: 256 - (-256) = 512, so these two share a key and 18 - 1
  // = 17 remain. No other pair in the list differs by a multiple of 512.
  EXPECT_EQ(he->getGalKeys().size(), 17u);
}

TEST(SealCkksKeysTest, MissingKeysAreReported)
{
  HeConfigRequirement req = smallReq(1);
  // Drops all public functions. The context still generates its secret key, and encoding needs no
  // key, so both keep working below.
  req.publicFunctions.clear();
  auto he = makeSeal(req);
  EXPECT_EQ(errorOf([&] { he->getGalKeys(); }), "This SealCkksContext doesn't have galois keys");
  EXPECT_EQ(errorOf([&] { he->getRelinKeys(); }),
            "This SealCkksContext doesn't have reliniarization keys: multiplying two ciphertexts needs them. Create "
            "the context with public_functions.relinearize True, and keep it True in the PublicFunctions given when "
            "saving the context");
  EXPECT_EQ(errorOf([&] { he->getEncryptor(); }), "This SealCkksContext doesn't have an encryptor");
  EXPECT_TRUE(he->hasSecretKey());
  SealCkksCiphertext c(*he);
  SealCkksPlaintext p(*he);
  // The plaintext is filled first so that the missing encryptor is the reason encrypt fails, not
  // an empty input.
  he->getEncoder()->encode(p, 1.0, 1);
  EXPECT_EQ(errorOf([&] { he->getEncoder()->encrypt(c, p); }), "This SealCkksContext doesn't have an encryptor");
}

// ---------------------------------------------------------------- secret keys

TEST(SealCkksKeysTest, EveryContextDrawsItsOwnSeed)
{
  // Both contexts come from the same requirement, so a difference between their seeds can't come
  // from the parameters.
  HeConfigRequirement req = smallReq(1);
  req.publicFunctions.clear();
  auto a = makeSeal(req);
  auto b = makeSeal(req);
  ASSERT_TRUE(a->getSeed().has_value());
  ASSERT_TRUE(b->getSeed().has_value());
  EXPECT_NE(*a->getSeed(), *b->getSeed());
  // The key is a pure function of parameters, level and seed: the derived key is the one
  // the context saves (its file ends with the key's own frame).
  auto derived = SealCkksContext::createSecretKey(a->getEncryptionParameters(), 0, *a->getSeed());
  std::ostringstream derivedFrame;
  // The frames are compared byte by byte, so the derived key has to be written with the
  // compression that saveSecretKey uses; another mode would give other bytes for the same key.
  derived->save(derivedFrame, ckks::ComprMode::zstd);
  std::ostringstream file;
  a->saveSecretKey(file, false);
  const std::string frame = derivedFrame.str();
  const std::string key = test::savedContent(file.str());
  // The sizes are unsigned: without this guard a key shorter than the frame would make the
  // subtraction below wrap around. It is strictly greater because the file holds a header before
  // the key's frame.
  ASSERT_GT(key.size(), frame.size());
  EXPECT_EQ(key.substr(key.size() - frame.size()), frame);
}

// Saves he (with pf) and its secret key; loads both into a new context.
std::shared_ptr<SealCkksContext> roundTrip(const SealCkksContext& he, const PublicFunctions& pf, bool seedOnly,
                                           bool withKey = true)
{
  // With withKey false the result is a context that has only the public keys selected by pf, and
  // seedOnly has no effect.
  std::stringstream ctx;
  he.save(ctx, pf);
  // loadHeContext works for the general context type, so the result is cast down to reach the
  // SEAL-specific getters the tests use.
  auto loaded = std::dynamic_pointer_cast<SealCkksContext>(loadHeContext(ctx));
  if (withKey) {
    std::stringstream key;
    he.saveSecretKey(key, seedOnly);
    loaded->loadSecretKey(key, seedOnly);
  }
  return loaded;
}

// The parameter is seedOnly: true stores just the seed and derives the key again on loading, false
// stores the key itself.
class SealSecretKeyFiles : public ::testing::TestWithParam<bool>
{};

TEST_P(SealSecretKeyFiles, RoundTripDecryptsTheContextsCiphertexts)
{
  const bool seedOnly = GetParam();
  const SealCkksContext& he = sharedContext();
  const std::vector<double> vals = testValues(512);
  auto c = encryptAt(he, vals, 3);
  std::stringstream saved;
  c->save(saved);

  auto loaded = roundTrip(he, he.getPublicFunctions(), seedOnly);
  ASSERT_TRUE(loaded->hasSecretKey());
  // The seed can't be recovered from a key that was stored whole, so a seed is present exactly in
  // the seed-only mode.
  EXPECT_EQ(loaded->getSeed().has_value(), seedOnly);
  SealCkksCiphertext d(*loaded);
  d.load(saved);
  EXPECT_LT(maxError(d, vals), TOL);
  // The loaded context also encrypts and computes.
  auto e = encryptAt(*loaded, vals, 3);
  // Squares in place, with e as both operand and result. Multiplying two ciphertexts needs
  // relinearization keys, so this also shows that the loaded ones work together with the loaded
  // secret key.
  e->multiply(*e);
  std::vector<double> squares(vals.size());
  for (std::size_t i = 0; i < vals.size(); ++i)
    squares[i] = vals[i] * vals[i];
  EXPECT_LT(maxError(*e, squares), TOL);
}

INSTANTIATE_TEST_SUITE_P(Modes, SealSecretKeyFiles, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "seedOnly" : "wholeKey"; });

TEST(SealCkksKeysTest, SecretKeyFileRules)
{
  const SealCkksContext& he = sharedContext();
  // A key loaded whole has no seed and cannot be saved seed-only.
  auto whole = roundTrip(he, he.getPublicFunctions(), false);
  std::ostringstream out;
  EXPECT_TRUE(contains(errorOf([&] { whole->saveSecretKey(out, true); }), "seedArray.has_value()"));
  // The seed check comes before the first write, so a refused save leaves no partial file behind.
  EXPECT_TRUE(out.str().empty());

  std::stringstream key;
  // This is the context's own valid key, so the refusal can only be due to the key that is already
  // loaded, not to a mismatch.
  he.saveSecretKey(key, true);
  EXPECT_EQ(errorOf([&] { whole->loadSecretKey(key, true); }), "this HeContext already has a secret key");

  auto keyless = roundTrip(he, he.getPublicFunctions(), false, false);
  std::ostringstream none;
  EXPECT_EQ(errorOf([&] { keyless->saveSecretKey(none, false); }), "this HeContext does not have a secret key");
  std::stringstream seedKey;
  // Written as a seed but read below as a whole key. The mode is recorded in the stream, which
  // lets the loader name the disagreement instead of misreading the bytes.
  he.saveSecretKey(seedKey, true);
  EXPECT_EQ(errorOf([&] { keyless->loadSecretKey(seedKey, false); }),
            "expecting seedOnly=false, but the given stream has seedOnly=true: the key was saved as its seed only "
            "(save_secret_key(seed_only=True)); load it with seed_only=True: load_secret_key(buf, seed_only=True) or "
            "load_secret_key_from_file(file_name, seed_only=True)");
}

TEST(SealCkksKeysTest, LoadedContextWithoutSecretKeyRefusesToDecrypt)
{
  const SealCkksContext& he = sharedContext();
  auto keyless = roundTrip(he, he.getPublicFunctions(), false, false);
  EXPECT_FALSE(keyless->hasSecretKey());
  // A loaded context names its parameters as the one it was saved from (before: empty).
  EXPECT_FALSE(he.getSignature().empty());
  EXPECT_EQ(keyless->getSignature(), he.getSignature());
  // Encrypting works without a secret key because the public encryption key was saved with the
  // context; only decryption is refused.
  auto c = encryptAt(*keyless, {1.0, 2.0}, 2);
  SealCkksPlaintext p(*keyless);
  EXPECT_EQ(errorOf([&] { keyless->getEncoder()->decrypt(p, *c); }), "This context has no secret key");
  std::ostringstream sig;
  keyless->printSignature(sig);
  EXPECT_TRUE(contains(sig.str(), "(NO SECRET KEY)"));
}

// A secret key that loads must be the key of the context's public keys: a corrupted seed or
// the key of another context (here under this context's id, as a multi-party id collision or
// an edited header would give) is refused instead of decrypting into noise.
enum class KeyFault
{
  NONE,
  // Used only with seedOnly true, because the changed byte is located by its distance from the end
  // of the content.
  SEED_WORD_CHANGED,
  OTHER_CONTEXTS_KEY
};

struct WrongKeyCase
{
  const char* name;
  bool seedOnly;
  KeyFault fault;
  // Which public keys the loaded context holds (the check uses the first one present).
  bool encrypt;
  bool relinearize;
  bool galois;
};

class SealWrongSecretKey : public ::testing::TestWithParam<WrongKeyCase>
{};

// Returns the content of the key file of `from`, with the header of `target`'s context id
// (sealedForm gives it its check value again).
std::string keyFileFor(const SealCkksContext& from, const SealCkksContext& target, bool seedOnly)
{
  std::ostringstream out;
  from.saveSecretKey(out, seedOnly);
  std::string bytes = test::savedContent(out.str());
  std::ostringstream own, theirs;
  SaveableHeader("SECRETKEY", from.getContextId()).save(own);
  SaveableHeader("SECRETKEY", target.getContextId()).save(theirs);
  // The cut below relies on the content starting with exactly this header. If the layout changed,
  // the swap would otherwise splice at the wrong place and the tests would fail for an unrelated
  // reason.
  EXPECT_EQ(bytes.substr(0, own.str().size()), own.str());
  // The cut uses the length of the old header, so the two headers may differ in length. The result
  // is bare content, and callers have to pass it through sealedForm before loading it.
  return theirs.str() + bytes.substr(own.str().size());
}

TEST_P(SealWrongSecretKey, OnlyTheContextsOwnKeyLoads)
{
  const WrongKeyCase& c = GetParam();
  const SealCkksContext& he = sharedContext();
  PublicFunctions pf = he.getPublicFunctions();
  pf.encrypt = c.encrypt;
  pf.relinearize = c.relinearize;
  // Rotations and conjugation are dropped together, since saving only one of the two groups is
  // refused.
  if (!c.galois) {
    pf.rotate = NO_ROTATIONS;
    pf.conjugate = ConjugationSupport::FALSE;
  }
  // Loaded without a key, because a context that already has one refuses a second before looking
  // at whether it matches.
  auto loaded = roundTrip(he, pf, false, false);
  std::string key;
  switch (c.fault) {
  case KeyFault::NONE: key = keyFileFor(he, *loaded, c.seedOnly); break;
  case KeyFault::SEED_WORD_CHANGED: {
    key = keyFileFor(he, *loaded, c.seedOnly);
    // XOR with a single set bit always changes the byte, so the seed is certain to differ. The
    // check value is computed after this change, which leaves the match against the public keys to
    // detect it.
    key[key.size() - 3] ^= 0x10; // a bit of the seed's last word
    break;
  }
  case KeyFault::OTHER_CONTEXTS_KEY: {
    // A newly made context draws its own seed and so has another secret key. keyFileFor then puts
    // the id of the loaded context on it, so the id alone can't give the mismatch away.
    const auto other = makeSeal(smallReq(3, DEFAULT_ROTATIONS, ConjugationSupport::DEFAULT));
    key = keyFileFor(*other, *loaded, c.seedOnly);
    break;
  }
  }
  std::istringstream in(sealedForm(key));
  if (c.fault == KeyFault::NONE) {
    ASSERT_NO_THROW(loaded->loadSecretKey(in, c.seedOnly));
    // Decrypting shows that the accepted key is really the right one. The ciphertext comes from he
    // because in some cases the loaded context has no encryptor.
    auto x = encryptAt(he, testValues(512), 3);
    std::stringstream saved;
    x->save(saved);
    SealCkksCiphertext y(*loaded);
    y.load(saved);
    EXPECT_LT(maxError(y, testValues(512)), TOL);
    return;
  }
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { loaded->loadSecretKey(in, c.seedOnly); }),
            "the secret key does not match this context's public keys");
  // A refused key must not stay behind in the context, where later decryptions would use it.
  EXPECT_FALSE(loaded->hasSecretKey());
}

// Flags are seedOnly, then encrypt, relinearize and galois. For example, false, true, false at the
// end leaves relinearization keys as the only thing to check the secret key against.
INSTANTIATE_TEST_SUITE_P(
    Cases, SealWrongSecretKey,
    ::testing::Values(
        WrongKeyCase{"ownSeed", true, KeyFault::NONE, true, true, true},
        WrongKeyCase{"ownWholeKey", false, KeyFault::NONE, true, true, true},
        WrongKeyCase{"ownSeedAgainstRelinKeys", true, KeyFault::NONE, false, true, false},
        WrongKeyCase{"ownSeedAgainstGaloisKeys", true, KeyFault::NONE, false, false, true},
        WrongKeyCase{"corruptedSeed", true, KeyFault::SEED_WORD_CHANGED, true, true, true},
        WrongKeyCase{"corruptedSeedAgainstRelinKeys", true, KeyFault::SEED_WORD_CHANGED, false, true, false},
        WrongKeyCase{"corruptedSeedAgainstGaloisKeys", true, KeyFault::SEED_WORD_CHANGED, false, false, true},
        WrongKeyCase{"otherContextsSeed", true, KeyFault::OTHER_CONTEXTS_KEY, true, true, true},
        WrongKeyCase{"otherContextsWholeKey", false, KeyFault::OTHER_CONTEXTS_KEY, true, true, true},
        WrongKeyCase{"otherContextsKeyAgainstRelinKeys", false, KeyFault::OTHER_CONTEXTS_KEY, false, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SealCkksKeysTest, KeyOfAContextSavedWithoutPublicKeysIsNotChecked)
{
  // Nothing public to check against: the key loads, as before (and decrypts what it must).
  const SealCkksContext& he = sharedContext();
  PublicFunctions none;
  // With no public functions left, the saved context has neither an encryption key nor
  // relinearization or Galois keys.
  none.clear();
  auto loaded = roundTrip(he, none, true, false);
  std::istringstream in(sealedForm(keyFileFor(he, *loaded, true)));
  EXPECT_NO_THROW(loaded->loadSecretKey(in, true));
}

// ---------------------------------------------------------------- context files

struct SaveCase
{
  const char* name;
  bool encrypt;
  bool relinearize;
  bool galois;
};

class SealContextFiles : public ::testing::TestWithParam<SaveCase>
{};

TEST_P(SealContextFiles, KeepTheSavedKeysAndScales)
{
  const SaveCase& c = GetParam();
  const SealCkksContext& he = sharedContext();
  PublicFunctions pf = he.getPublicFunctions();
  pf.encrypt = c.encrypt;
  pf.relinearize = c.relinearize;
  if (!c.galois) {
    pf.rotate = NO_ROTATIONS;
    pf.conjugate = ConjugationSupport::FALSE;
  }
  auto loaded = roundTrip(he, pf, true);
  // The loaded context must report the subset it was saved with, not the wider set of the context
  // it came from.
  EXPECT_EQ(loaded->getPublicFunctions(), pf);
  EXPECT_EQ(loaded->getContextId(), he.getContextId());
  EXPECT_EQ(loaded->getSecurityLevel(), he.getSecurityLevel());
  EXPECT_EQ(loaded->getDefaultScale(), he.getDefaultScale());
  // The bound is inclusive because the top chain index is itself a valid level with its own scale.
  for (int ci = 0; ci <= he.getTopChainIndex(); ++ci)
    EXPECT_EQ(loaded->getAccurateScale(ci), he.getAccurateScale(ci));
  // Both sides are booleans, so this tests two directions at once: a saved key has to be
  // available, and one left out has to raise an error.
  EXPECT_EQ(errorOf([&] { loaded->getEncryptor(); }) == NO_EXCEPTION, c.encrypt);
  EXPECT_EQ(errorOf([&] { loaded->getRelinKeys(); }) == NO_EXCEPTION, c.relinearize);
  EXPECT_EQ(errorOf([&] { loaded->getGalKeys(); }) == NO_EXCEPTION, c.galois);
  if (c.galois) {
    EXPECT_EQ(loaded->getGalKeys().elements(), he.getGalKeys().elements());
  }
}

INSTANTIATE_TEST_SUITE_P(Subsets, SealContextFiles,
                         ::testing::Values(SaveCase{"all", true, true, true}, SaveCase{"none", false, false, false},
                                           SaveCase{"encryptOnly", true, false, false},
                                           SaveCase{"keySwitchingOnly", false, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SealCkksKeysTest, RotationKeysAreSavedAllOrNone)
{
  const SealCkksContext& he = sharedContext();
  PublicFunctions pf = he.getPublicFunctions();
  // Conjugation stays as the context has it, so this asks for a part of the Galois keys, which is
  // neither all nor none.
  pf.rotate = NO_ROTATIONS;
  std::ostringstream out;
  // The refusal keeps its first words and names the two ways that save.
  EXPECT_EQ(errorOf([&] { he.save(out, pf); }),
            "SealCkksContext does not support saving a non-trivial subset of the conjugation and rotation keys: "
            "save them all, as the context holds them (save_to_file(path) with no PublicFunctions, or a "
            "PublicFunctions with the context's own rotation steps and conjugation), or none of them (a "
            "PublicFunctions of rotate NO_ROTATIONS and conjugate FALSE)");
  EXPECT_TRUE(out.str().empty());
  PublicFunctions more = he.getPublicFunctions();
  more.rotate = CUSTOM_ROTATIONS;
  // Asks for step 3 in place of the context's own rotation setting. Since saving can't select
  // single keys, this is refused too.
  more.rotationSteps = {3};
  EXPECT_THROW(he.save(out, more), std::invalid_argument);
}

TEST(SealCkksKeysTest, ContextWithoutAccurateScalingRoundTrips)
{
  const SealCkksContext& he = sharedContextNoAccurate();
  auto loaded = roundTrip(he, he.getPublicFunctions(), true);
  EXPECT_FALSE(loaded->getUseAccurateScaling());
  // The scale must be exactly 2^40 = 1099511627776; a power of two has an exact double, so plain
  // equality is right here.
  EXPECT_EQ(loaded->getDefaultScale(), std::ldexp(1.0, 40));
  const std::vector<double> vals = testValues(8);
  auto c = encryptAt(*loaded, vals, 3);
  EXPECT_LT(maxError(*c, vals), TOL);
}

// A saved context whose requirement disagrees with its parameters, or whose device type
// does not exist, is refused when loading and stays uninitialised.
struct CorruptContextCase
{
  const char* name;
  // Plain integers rather than DeviceType, so that a case can hold values such as 7 or -2 that
  // name no device.
  int requirementDevice;
  int contextDevice;
  int savedDepth;        // written over the requirement's depth 2
  std::string errorPart; // empty: loads
};

class SealCorruptContext : public ::testing::TestWithParam<CorruptContextCase>
{};

// Writes newDepth over the multiplication depth of the saved requirement, found as its four
// int32 fields slots, depth, fractional and integer precision.
void patchSavedDepth(std::string& bytes, int32_t slots, int32_t depth, int32_t frac, int32_t integer, int32_t newDepth)
{
  // The four values together make a 16-byte pattern in the machine's own byte order, far less
  // likely to turn up elsewhere in the file than the depth alone.
  const int32_t fields[4] = {slots, depth, frac, integer};
  const std::string pattern(reinterpret_cast<const char*>(fields), sizeof(fields));
  const std::size_t at = bytes.find(pattern);
  ASSERT_NE(at, std::string::npos);
  // Depth is the second field, so it starts 4 bytes after the match. It is overwritten in place,
  // and as the length doesn't change, all later fields keep their positions.
  std::memcpy(bytes.data() + at + sizeof(int32_t), &newDepth, sizeof(newDepth));
}

TEST_P(SealCorruptContext, IsRefusedWhenLoading)
{
  const CorruptContextCase& c = GetParam();
  HeConfigRequirement req = smallReq(2);
  req.publicFunctions.relinearize = false;
  req.defaultDeviceType = static_cast<DeviceType>(c.requirementDevice);
  auto he = makeSeal(req);
  // The device is stored twice, in the requirement and in the context. Setting it here separately
  // lets a case corrupt one and leave the other valid.
  he->setDefaultDevice(static_cast<DeviceType>(c.contextDevice), 0);
  std::stringstream saved;
  he->save(saved);
  std::string bytes = test::savedContent(saved.str());
  // 512 slots, depth 2 and precisions 40 and 20 are what smallReq(2) produces. They have to follow
  // any change to it, or the pattern won't be found.
  patchSavedDepth(bytes, 512, 2, 40, 20, c.savedDepth);
  std::stringstream in(test::sealedForm(bytes)); // sealed again: the loader's own checks refuse it
  SealCkksContext loaded;
  const std::string error = errorOf<std::runtime_error>([&] { loaded.load(in); });
  if (c.errorPart.empty()) {
    EXPECT_EQ(error, NO_EXCEPTION);
  } else {
    EXPECT_TRUE(contains(error, c.errorPart)) << error;
  }
  // A load that fails must leave the object uninitialised, and the one case without an error must
  // leave it ready.
  EXPECT_EQ(loaded.isInitialized(), c.errorPart.empty());
}

// Each failing case breaks one value: depth 5 or -7 against a top chain index of 2, or one of the
// two device fields. A savedDepth of 2 writes back the value already there, so the device cases
// keep a consistent depth.
INSTANTIATE_TEST_SUITE_P(
    Cases, SealCorruptContext,
    ::testing::Values(CorruptContextCase{"depthAboveTheChain", 0, 0, 5,
                                         "saved SEAL_CKKS context: the requirement's multiplication depth 5 does "
                                         "not match the parameters' top chain index 2"},
                      CorruptContextCase{"negativeDepth", 0, 0, -7, "multiplication depth -7"},
                      CorruptContextCase{"requirementDevice", 7, 0, 2, "device type 7"},
                      CorruptContextCase{"contextDevice", 0, -2, 2, "device type -2"},
                      CorruptContextCase{"gpuIsKnown", 1, 1, 2, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SealCkksKeysTest, LoadRefusesInitialisedContextsAndCorruptBodies)
{
  const SealCkksContext& he = sharedContext();
  std::stringstream saved;
  he.save(saved);
  const std::string bytes = saved.str();
  auto target = std::make_shared<SealCkksContext>();
  std::stringstream once(bytes);
  target->load(once);
  // The same valid bytes are read from a new stream, so only the state of the target can cause the
  // refusal.
  std::stringstream twice(bytes);
  EXPECT_EQ(errorOf([&] { target->load(twice); }), "HE context has already been initialized");

  // A truncated body fails cleanly and leaves the context uninitialised.
  auto fresh = std::make_shared<SealCkksContext>();
  std::stringstream cut(bytes.substr(0, bytes.size() / 2));
  // Accepts any exception type, since which read runs out of data depends on where the cut falls.
  EXPECT_ANY_THROW(fresh->load(cut));
  EXPECT_FALSE(fresh->isInitialized());
  // Besides the flag, the underlying SEAL context must be unset, so no half-built state remains.
  EXPECT_EQ(fresh->getSealContextPtr(), nullptr);
}

} // namespace
} // namespace orvane::test
