/*
 * Checks the saved forms of contexts, secret keys and tiles, in streams and in files. The tests
 * write through the fake backend and then read the bytes back field by field, load them into
 * another context, or damage one field and expect an exact refusal. A load or save that fails must
 * leave the target context, the output stream or the old file as it was. Saved content begins with
 * a header of class name and context id, by which loaders tell object types and contexts apart;
 * sealedForm and savedContent convert between bare content and the stored bytes.
 */
#include "FakeBackend.h"
#include "common/ErrorText.h"
#include "common/SavedForms.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/SaveableHeader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <sys/stat.h>

using namespace orvane;
using namespace orvane::test;

namespace {

// Produces the expected header bytes with the library's own writer, so the framing tests compare
// position and content without fixing the header's inner layout.
std::string header(const std::string& className, int contextId)
{
  std::ostringstream out;
  SaveableHeader(className, contextId).save(out);
  return out.str();
}

/// A read-only stream buffer that cannot be repositioned.
class ForwardOnlyBuf : public std::streambuf
{
public:
  // The seek functions are not overridden, and the std::streambuf defaults report failure, which
  // is what the loader has to notice. The member is reached through this-> because the parameter
  // of the same name has already been moved from.
  explicit ForwardOnlyBuf(std::string data) : data(std::move(data))
  {
    setg(this->data.data(), this->data.data(), this->data.data() + this->data.size());
  }

private:
  // Owns the bytes that the get area points into, so it must not be modified after construction.
  std::string data;
};

// A directory for one test, deleted with its contents when the object leaves scope, also after a
// fatal assertion. Declare it before objects that use its files.
class TempDir
{
public:
  TempDir()
  {
    // The random suffix keeps test processes that run at the same time out of each other's
    // directory.
    std::random_device rd;
    path = std::filesystem::temp_directory_path() / ("orvane_hebase_test_" + std::to_string(rd()));
    std::filesystem::create_directories(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  // An empty name gives the directory itself with a trailing separator, which the listing checks
  // use.
  std::string file(const std::string& name) const { return (path / name).string(); }

private:
  std::filesystem::path path;
};

// Gives access to the fake's own members, such as fakeKey, after a load that returns the base
// type. The result is null for another backend.
std::shared_ptr<FakeContext> asFake(const std::shared_ptr<HeContext>& he)
{
  return std::dynamic_pointer_cast<FakeContext>(he);
}

} // namespace

// ------------------------------------------------------------------ contexts

TEST(ContextPersistence, FramingOfTheCommonPart)
{
  auto he = makeFake();
  // A value other than the default 1.0, so that reading it back shows it was stored.
  he->setDefaultScale(4.0);
  std::ostringstream out;
  // The return value counts the complete saved form, including what savedContent strips off in the
  // next step.
  const auto written = he->save(out);
  EXPECT_EQ(written, static_cast<std::streamoff>(out.str().size()));
  const std::string bytes = test::savedContent(out.str());
  const std::string head = header("HeContext", he->getContextId());
  ASSERT_EQ(bytes.substr(0, head.size()), head);
  // From here the reads must follow the order of writing: context code, scale, device type, device
  // index, hybrid flag, requirement, backend body. A field added to the common part shifts what
  // comes after it and makes this test fail.
  std::istringstream in(bytes.substr(head.size()));
  EXPECT_EQ(BinIoUtils::readString(in, 10240), "Fake_Fake");
  EXPECT_DOUBLE_EQ(BinIoUtils::readDouble(in), 4.0);
  EXPECT_EQ(BinIoUtils::readInt32(in), DEVICE_CPU);
  EXPECT_EQ(BinIoUtils::readInt32(in), 0);
  EXPECT_FALSE(BinIoUtils::readBool(in));
  HeConfigRequirement req;
  req.load(in);
  EXPECT_TRUE(req == he->getHeConfigRequirement());
  EXPECT_EQ(BinIoUtils::readInt32(in), 0x0FA4E); // the backend body follows
}

TEST(ContextPersistence, LoadHeContextAtAnyStreamPosition)
{
  HeConfigRequirement r = fakeRequirement(16, 3);
  r.publicFunctions.rotate = CUSTOM_ROTATIONS;
  r.publicFunctions.rotationSteps = {1, 4};
  auto he = makeFake(r);
  he->setDefaultScale(2.0);
  std::stringstream ss;
  ss << "some leading bytes of another object";
  const auto written = he->save(ss);
  ss << "trailing";
  // The leading text is 36 characters long, so reading begins exactly at the saved context.
  // Positions the loader uses must be relative to this point, not to the start of the stream.
  ss.seekg(36);
  std::shared_ptr<HeContext> loaded = loadHeContext(ss);
  // The load ends right behind the saved form and leaves "trailing" unread, which lets several
  // objects share one stream.
  EXPECT_EQ(ss.tellg(), std::streampos(36 + written));
  EXPECT_EQ(loaded->getContextFileHeaderCode(), "Fake_Fake");
  EXPECT_EQ(loaded->getContextId(), he->getContextId());
  EXPECT_DOUBLE_EQ(loaded->getDefaultScale(), 2.0);
  EXPECT_TRUE(loaded->getHeConfigRequirement() == he->getHeConfigRequirement());
  EXPECT_TRUE(loaded->isInitialized());
  // Saving a context leaves out the secret key, which has its own save and load calls.
  EXPECT_FALSE(loaded->hasSecretKey());
  std::vector<int> steps;
  EXPECT_TRUE(loaded->composeRotate(5, steps)); // the mapper is prepared from the stored steps
  EXPECT_EQ(steps, (std::vector<int>{4, 1}));
}

TEST(ContextPersistence, LoadHeContextRefusesOtherObjectsAndStreams)
{
  auto he = makeFake();
  std::stringstream tile;
  CTile c(*he);
  Encoder(*he).encodeEncrypt(c, 1.0);
  c.save(tile);
  // The exception says it all; nothing is printed.
  testing::internal::CaptureStderr();
  // The class name in the header is enough to recognise a tile, so the message can name the right
  // loader instead of reporting broken data.
  EXPECT_EQ(errorOf([&] { loadHeContext(tile); }),
            "Buffer holds a saved ciphertext (CTile), not an HE context: load the ciphertext with "
            "load_ctile_from_file(context, file_name), or "
            "load_ctile(context, buffer) for the bytes that save_to_buffer wrote.");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  std::stringstream unknown;
  SaveableHeader("HeContext", 5).save(unknown);
  BinIoUtils::writeString(unknown, "Nope_Nope");
  // Sealing the hand-made content lets it get as far as the registry look-up. Searching with rfind
  // from position 0 is a prefix test, needed because the registered names follow.
  unknown.str(test::sealedForm(unknown.str()));
  EXPECT_EQ(errorOf([&] { loadHeContext(unknown); }).rfind("No registered HE context under the name Nope_Nope: ", 0),
            0U);

  std::ostringstream saved;
  he->save(saved);
  // The bytes are a valid saved context. What is refused is the stream, as the saved form is
  // checked before it is read and that requires going back.
  ForwardOnlyBuf buf(saved.str());
  std::istream forwardOnly(&buf);
  EXPECT_EQ(
      errorOf([&] { loadHeContext(forwardOnly); }),
      "HeContext: the input stream cannot be repositioned, which checking the saved form before reading it needs");
}

TEST(ContextPersistence, SavingASubsetOfPublicFunctions)
{
  auto he = makeFake();
  // Everything is turned off, so the loaded context offers less than the one it was saved from.
  PublicFunctions subset;
  subset.rotate = NO_ROTATIONS;
  subset.conjugate = ConjugationSupport::FALSE;
  subset.relinearize = false;
  std::stringstream ss;
  he->save(ss, subset);
  auto loaded = loadHeContext(ss);
  EXPECT_TRUE(loaded->getPublicFunctions() == subset);
  std::ostringstream again;
  // A default PublicFunctions asks for more than the reduced context has in three places, and the
  // message lists them all instead of stopping at the first.
  EXPECT_EQ(errorOf([&] { loaded->save(again, PublicFunctions()); }),
            "The PublicFunctions to be saved must be a subset of the PublicFunctions used to initialized this "
            "HeContext: its relinearize is True where the context's is False; its rotate is "
            "RotationSetType.DEFAULT_ROTATIONS where the context's is RotationSetType.NO_ROTATIONS; its conjugate is "
            "ConjugationSupport.DEFAULT where the context's is ConjugationSupport.FALSE. Start from the context's own "
            "PublicFunctions (get_public_functions()) and turn off what is not to be saved: a new PublicFunctions() "
            "asks for every function, with DEFAULT_ROTATIONS and conjugation DEFAULT");
  EXPECT_EQ(again.str(), ""); // nothing written, not even the header
  PublicFunctions unsupported;
  // Conjugation TRUE is not supported by the fake at all, and the caller gets that message, not
  // the one about subsets. The stream stays empty here too.
  unsupported.conjugate = ConjugationSupport::TRUE;
  EXPECT_EQ(errorOf([&] { he->save(again, unsupported); }),
            "the given PublicFunctions object is not supported by this HeContext");
  EXPECT_EQ(again.str(), "");
}

TEST(ContextPersistence, RefusedLoadLeavesAnInitialisedContextUntouched)
{
  auto a = makeFake();
  // Given another slot count than a, so that a partial load would show up as 16 instead of 8.
  auto b = makeFake(fakeRequirement(16, 3));
  std::stringstream ss;
  b->save(ss);
  const int idBefore = a->getContextId();
  EXPECT_EQ(errorOf([&] { a->load(ss); }), "HE context has already been initialized");
  EXPECT_EQ(a->getContextId(), idBefore);
  EXPECT_EQ(a->slotCount(), 8);
  EXPECT_TRUE(a->isInitialized());
  // The state is checked before the stream is touched, so the caller can still load the same bytes
  // into another context.
  EXPECT_EQ(ss.tellg(), std::streampos(0)); // nothing was read
}

TEST(ContextPersistence, LoadingTheSameStreamTwice)
{
  auto he = makeFake();
  std::stringstream ss;
  he->save(ss);
  const std::string bytes = ss.str();
  auto target = std::make_shared<FakeContext>();
  std::istringstream first(bytes);
  EXPECT_EQ(target->load(first), static_cast<std::streamoff>(bytes.size()));
  // A second stream over the same bytes, so that the refusal cannot come from having reached the
  // end of the first.
  std::istringstream second(bytes);
  EXPECT_EQ(errorOf([&] { target->load(second); }), "HE context has already been initialized");
}

TEST(ContextPersistence, FailedLoadLeavesTheContextNotInitialised)
{
  auto he = makeFake();
  std::stringstream ss;
  he->save(ss);
  auto target = std::make_shared<FakeContext>();
  // The fake then throws while reading its own body, after the common part was read from the
  // stream. The id must be back at 0 and the context still loadable.
  target->failLoadBody = true;
  EXPECT_EQ(errorOf([&] { target->load(ss); }), "fake body corrupt");
  EXPECT_FALSE(target->isInitialized());
  EXPECT_EQ(target->getContextId(), 0);
  target->failLoadBody = false;
  // Rewinds to the header, since the failed load gives no promise about where it stopped.
  ss.seekg(0);
  target->load(ss);
  EXPECT_TRUE(target->isInitialized());
  EXPECT_EQ(target->getContextId(), he->getContextId());

  // A truncated stream fails as well and leaves the context not initialised.
  const std::string bytes = ss.str();
  // The cuts leave 10 bytes, half the form, and all but the last byte. The last one shows that a
  // nearly complete form is refused as well. The size_t(10) gives the braced list a single element
  // type.
  for (size_t cut : {size_t(10), bytes.size() / 2, bytes.size() - 1}) {
    std::istringstream truncated(bytes.substr(0, cut));
    // Turns short reads into exceptions even where a reader does not test the stream state itself.
    truncated.exceptions(std::ios::failbit | std::ios::badbit);
    auto t = std::make_shared<FakeContext>();
    EXPECT_ANY_THROW(t->load(truncated)) << cut;
    EXPECT_FALSE(t->isInitialized()) << cut;
  }
}

namespace {

// The common part of a saved context, cut into the fields before the requirement, the
// requirement and what follows it, so that a test can replace one of them.
struct SavedContextParts
{
  // Its last 17 bytes have fixed widths: scale 8, device type 4, device index 4, hybrid flag 1.
  // The corrupting cases rely on this to find a field by its distance from the end.
  std::string head; // header, context code, scale, device type and index, hybrid flag
  std::string requirement;
  std::string tail; // the backend body
};

// Finds the cut by writing a prefix with the same kinds of fields and taking its length. The zeros
// in it are placeholders: their values differ from the real ones, but their widths do not.
SavedContextParts splitSavedContext(const HeContext& he)
{
  std::stringstream ss;
  he.save(ss);
  const std::string bytes = test::savedContent(ss.str());
  std::ostringstream prefix;
  SaveableHeader("HeContext", he.getContextId()).save(prefix);
  BinIoUtils::writeString(prefix, he.getContextFileHeaderCode());
  BinIoUtils::writeDouble(prefix, 0);
  BinIoUtils::writeInt32(prefix, 0);
  BinIoUtils::writeInt32(prefix, 0);
  BinIoUtils::writeBool(prefix, false);
  const size_t at = prefix.str().size();
  std::ostringstream req;
  he.getHeConfigRequirement().save(req);
  const size_t len = req.str().size();
  // Confirms that the computed cut really falls on the requirement. If a field is added to the
  // common part, this fails here instead of letting the cases damage the wrong bytes. It is not an
  // ASSERT because those need a function returning void.
  EXPECT_EQ(bytes.substr(at, len), req.str());
  return {bytes.substr(0, at), req.str(), bytes.substr(at + len)};
}

// A corrupt common part is refused with a clear error before anything is allocated
// from it, and the target context keeps its state.
struct CorruptContextCase
{
  const char* name;
  // A plain function pointer suffices, as the lambdas in the table capture nothing.
  void (*corrupt)(SavedContextParts&);
  const char* message;
};

class ContextPersistenceCorrupt : public ::testing::TestWithParam<CorruptContextCase>
{};

// The distance is measured from the end because the header and context code in front vary in
// length. It must be at least 4 and at most the size of bytes. memcpy is used since the position
// need not be aligned for an int32_t.
void setInt32At(std::string& bytes, size_t fromEnd, int32_t v)
{
  std::memcpy(&bytes[bytes.size() - fromEnd], &v, sizeof(v));
}

std::string requirementBytes(const HeConfigRequirement& req)
{
  std::ostringstream out;
  req.save(out);
  return out.str();
}

} // namespace

TEST_P(ContextPersistenceCorrupt, RefusedAndTargetUnchanged)
{
  auto he = makeFake();
  SavedContextParts parts = splitSavedContext(*he);
  GetParam().corrupt(parts);
  // The parts are sealed again after the damage, so the load gets past the check of the saved form
  // and reaches the field under test.
  std::istringstream in(test::sealedForm(parts.head + parts.requirement + parts.tail));
  auto target = std::make_shared<FakeContext>();
  // Set beforehand to show that the target keeps its own setting: neither the saved scale nor the
  // default 1.0 may replace it.
  target->setDefaultScale(3.0);
  EXPECT_EQ(errorOf([&] { target->load(in); }), GetParam().message);
  EXPECT_FALSE(target->isInitialized());
  EXPECT_EQ(target->getContextId(), 0);
  EXPECT_EQ(target->getDefaultScale(), 3.0);
  EXPECT_EQ(target->getDefaultDevice(), (Device{DEVICE_CPU, 0}));
  EXPECT_TRUE(target->getHeConfigRequirement() == HeConfigRequirement());
  // The mapper is derived from the requirement, so it too must not be left prepared by a refused
  // load.
  EXPECT_FALSE(target->getRotateDependencyMapper().isInitialized());
}

// The distances follow from the end of head: 5 = index 4 + flag 1, 9 = type 4 + index 4 + flag 1,
// 17 = scale 8 + the 9 behind it. Each case damages a single part and leaves the others valid, so
// the expected message has one possible source.
INSTANTIATE_TEST_SUITE_P(
    Cases, ContextPersistenceCorrupt,
    ::testing::Values(
        CorruptContextCase{"deviceType", [](SavedContextParts& p) { setInt32At(p.head, 9, 7); },
                           "HeContext.load: the saved default device type 7 is outside [0, 1]"},
        CorruptContextCase{"deviceIndex", [](SavedContextParts& p) { setInt32At(p.head, 5, -3); },
                           "HeContext.load: the saved default device index -3 is outside [0, 2147483647]"},
        CorruptContextCase{"slots",
                           [](SavedContextParts& p) {
                             // 1 << 24 is 16777216, sixteen times the limit of 1048576.
                             p.requirement = requirementBytes(HeConfigRequirement::insecure(1 << 24, 2, 20, 10));
                           },
                           "HeConfigRequirement.load: the saved number of slots 16777216 is outside [1, 1048576] "
                           "(or -1 for unset)"},
        CorruptContextCase{"depth",
                           [](SavedContextParts& p) {
                             // The largest int: a loader that sized something by the depth before
                             // checking it would overflow or run out of memory.
                             p.requirement = requirementBytes(HeConfigRequirement::insecure(8, 2147483647, 20, 10));
                           },
                           "HeConfigRequirement.load: the saved multiplication depth 2147483647 is outside [0, "
                           "10000] (or -1 for unset)"},
        CorruptContextCase{"rotationSearch",
                           [](SavedContextParts& p) {
                             // 1 << 20 slots is just within the slot limit, so the product is what
                             // gets refused: 2048 * 1048576 = 2^31, eight times the search limit
                             // of 2^28. Each value alone passes.
                             HeConfigRequirement req = HeConfigRequirement::insecure(1 << 20, 2, 20, 10);
                             req.publicFunctions.rotate = CUSTOM_ROTATIONS;
                             for (int i = 1; i <= 2048; ++i)
                               req.publicFunctions.rotationSteps.push_back(i);
                             p.requirement = requirementBytes(req);
                           },
                           "HeContext.load: 2048 rotation steps over 1048576 slots exceed the rotation search "
                           "limit of 268435456"},
        CorruptContextCase{"slotsUnset",
                           [](SavedContextParts& p) {
                             // A requirement may be saved with its slots unset, so its own load
                             // accepts -1. The context cannot work with it and refuses afterwards.
                             p.requirement = requirementBytes(HeConfigRequirement::insecure(-1, 2, 20, 10));
                           },
                           "Internal error: invalid numSlots: -1"},
        // The rules of init and of the setters: nothing loads that they would refuse.
        CorruptContextCase{"defaultScaleNaN",
                           [](SavedContextParts& p) {
                             // NaN compares false with everything, so a test such as scale <= 0
                             // would let it through; the check has to ask for a finite value as
                             // well.
                             const double nan = std::nan("");
                             std::memcpy(&p.head[p.head.size() - 17], &nan, sizeof(nan));
                           },
                           "HeContext.load: the saved default scale nan is not finite and positive"},
        CorruptContextCase{"defaultScaleNegative",
                           [](SavedContextParts& p) {
                             const double negative = -2.0;
                             std::memcpy(&p.head[p.head.size() - 17], &negative, sizeof(negative));
                           },
                           "HeContext.load: the saved default scale -2.000000 is not finite and positive"},
        CorruptContextCase{"automaticWithoutBootstrapping",
                           [](SavedContextParts& p) {
                             // The same combination that init rejects by assertion. Loading must
                             // not be a way around that rule.
                             HeConfigRequirement req = HeConfigRequirement::insecure(8, 2, 20, 10);
                             req.automaticBootstrapping = true;
                             p.requirement = requirementBytes(req);
                           },
                           "HeContext.load: automatic bootstrapping is asked for without bootstrapping"},
        CorruptContextCase{"bootstrappableWithoutConfiguration",
                           [](SavedContextParts& p) {
                             // Init fills in the bootstrap configuration itself, whereas a saved
                             // context must already contain it, so its absence marks the saved
                             // form as damaged.
                             HeConfigRequirement req = HeConfigRequirement::insecure(8, 2, 20, 10);
                             req.bootstrappable = true;
                             p.requirement = requirementBytes(req);
                           },
                           "HeContext.load: a bootstrappable requirement has no bootstrap configuration"},
        CorruptContextCase{"backendBody", [](SavedContextParts& p) { p.tail = "xxxx"; }, "fake body marker missing"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ContextPersistence, ContextCodeMustMatch)
{
  auto he = makeFake();
  std::stringstream ss;
  he->save(ss);
  // The name passed here changes the context code to Fake_Other. The class is the same, so the
  // code stored in the stream is what tells the two apart.
  auto other = std::make_shared<FakeContext>("Other");
  EXPECT_EQ(errorOf([&] { other->load(ss); }), "Context for Fake_Other trying to read a context for Fake_Fake");
  EXPECT_FALSE(other->isInitialized());
}

// ------------------------------------------------------------------ secret keys

TEST(SecretKeyPersistence, FramingAndRoundTrip)
{
  auto he = makeFake();
  std::stringstream ctx;
  he->save(ctx);
  std::stringstream key;
  he->saveSecretKey(key, false);
  const std::string bytes = test::savedContent(key.str());
  const std::string head = header("SECRETKEY", he->getContextId());
  // The content is the header, one byte for the seed-only flag and the 8 bytes of the fake's key.
  // Fatal, because the flag is read by index next.
  ASSERT_EQ(bytes.size(), head.size() + 1 + 8);
  EXPECT_EQ(bytes.substr(0, head.size()), head);
  EXPECT_EQ(bytes[head.size()], '\0'); // seed-only flag

  // The loaded context has the same id as the original, which is why it accepts the key.
  auto loaded = asFake(loadHeContext(ctx));
  EXPECT_FALSE(loaded->hasSecretKey());
  loaded->loadSecretKey(key, false);
  EXPECT_TRUE(loaded->hasSecretKey());
  EXPECT_EQ(loaded->fakeKey, he->fakeKey);
}

TEST(SecretKeyPersistence, SeedOnlyChecks)
{
  auto he = makeFake();
  std::stringstream key;
  // The fake does not support seeds by default. The refusal comes before the header is written, so
  // the stream is still empty.
  EXPECT_EQ(errorOf([&] { he->saveSecretKey(key, true); }),
            "this HeContext does not support secret key I/O using seeds");
  EXPECT_EQ(key.str(), "");
  he->mutableTraits().setSupportsSecKeySeed(true);
  he->saveSecretKey(key, true);
  auto target = std::make_shared<FakeContext>();
  std::stringstream ctx;
  he->save(ctx);
  // The target takes over the id through this load. Without it the key would be refused for
  // belonging to another context, before or instead of the seed-only mismatch.
  target->load(ctx);
  EXPECT_EQ(errorOf([&] { target->loadSecretKey(key, false); }),
            "expecting seedOnly=false, but the given stream has seedOnly=true: the key was saved as its seed only "
            "(save_secret_key(seed_only=True)); load it with seed_only=True: load_secret_key(buf, seed_only=True) or "
            "load_secret_key_from_file(file_name, seed_only=True)");
}

TEST(SecretKeyPersistence, KeyOfAnotherContextIsRefused)
{
  auto a = makeFake();
  auto b = makeFake();
  std::stringstream key;
  a->saveSecretKey(key, false);
  // Just the beginning is compared, because the rest of the message contains the random ids.
  EXPECT_EQ(errorOf([&] { b->loadSecretKey(key, false); }).rfind("loading failed due to mismatching contexts. ", 0),
            0u);
  std::stringstream notAKey;
  // The id is the right one and the class name is wrong, so the refusal depends on the type of the
  // object alone.
  SaveableHeader("HeContext", a->getContextId()).save(notAKey);
  notAKey.str(test::sealedForm(notAKey.str()));
  EXPECT_EQ(errorOf([&] { a->loadSecretKey(notAKey, false); }),
            "Buffer holds a saved HE context, not a secret key: load the context with "
            "load_he_context_from_file(file_name), or "
            "load_he_context(buffer) for the bytes that save_to_buffer wrote.");
}

// ------------------------------------------------------------------ tiles

TEST(TilePersistence, CTileFramingAndTypedLoader)
{
  auto he = makeFake();
  Encoder enc(*he);
  CTile c(*he);
  // The last argument is the chain index. It must survive the round trip, since it says how many
  // levels the ciphertext has left.
  enc.encodeEncrypt(c, std::vector<double>{1, 2, 3}, 1);
  std::stringstream ss;
  c.save(ss);
  const std::string head = header("CTile", he->getContextId());
  EXPECT_EQ(test::savedContent(ss.str()).substr(0, head.size()), head);
  std::shared_ptr<CTile> loaded = loadCTile(*he, ss);
  EXPECT_EQ(loaded->getChainIndex(), 1);
  EXPECT_EQ(enc.decryptDecodeDouble(*loaded), enc.decryptDecodeDouble(c));

  PTile p(*he);
  enc.encode(p, 2.0);
  std::stringstream ps;
  p.save(ps);
  // The typed loader refuses a plaintext of the same context, so a caller cannot receive an object
  // of an unexpected type.
  EXPECT_EQ(errorOf([&] { loadCTile(*he, ps); }),
            "Buffer holds a saved plaintext tile (PTile), not a ciphertext (CTile): load it into a new PTile object "
            "with its load_from_file(file_name), or load_from_buffer(buffer) for the bytes that save_to_buffer "
            "wrote.");
}

TEST(TilePersistence, PlaintextsLoadIntoAnyContextCiphertextsDoNot)
{
  auto a = makeFake();
  auto b = makeFake();
  // The ids are random, so the premise of the test is checked first.
  ASSERT_NE(a->getContextId(), b->getContextId());
  Encoder enc(*a);
  PTile p(*a);
  enc.encode(p, 3.0);
  std::stringstream ps;
  p.save(ps);
  // The untyped load picks the class from the header and returns the base type, hence the casts.
  // The tile is bound to b, the context given to the load, and not to the one it was saved from.
  std::shared_ptr<Saveable> loaded = Saveable::load(*b, ps);
  ASSERT_NE(std::dynamic_pointer_cast<PTile>(loaded), nullptr);
  EXPECT_EQ(&std::dynamic_pointer_cast<PTile>(loaded)->getHeContext(), b.get());

  CTile c(*a);
  enc.encodeEncrypt(c, 3.0);
  std::stringstream cs;
  c.save(cs);
  // A ciphertext depends on the keys of its context, so unlike the plaintext above it is tied to
  // the context id.
  EXPECT_EQ(errorOf([&] { loadCTile(*b, cs); }),
            "loading failed due to mismatching contexts. The input file belongs to context with id " +
                std::to_string(a->getContextId()) + ", while the context in memory has id " +
                std::to_string(b->getContextId()) +
                ". Load it into the context it was saved from, or one loaded from that context's saved form.");
}

TEST(TilePersistence, LoadedTilesMoveToTheDefaultDevice)
{
  auto he = makeFake();
  Encoder enc(*he);
  CTile c(*he);
  enc.encodeEncrypt(c, 1.0);
  std::stringstream ss;
  c.save(ss);
  // Changed after saving, so the expected device can come only from the context's setting at load
  // time.
  he->setDefaultDevice(DEVICE_GPU, 1);
  std::shared_ptr<CTile> loaded = loadCTile(*he, ss);
  EXPECT_EQ(loaded->getCurrentDevice(), Device(DEVICE_GPU, 1));
}

// ------------------------------------------------------------------ files

TEST(FilePersistence, ContextKeyAndTileFiles)
{
  TempDir dir;
  auto he = makeFake();
  Encoder enc(*he);
  CTile c(*he);
  enc.encodeEncrypt(c, std::vector<double>{4, 5});
  const auto written = he->saveToFile(dir.file("ctx.bin"));
  he->saveSecretKeyToFile(dir.file("key.bin"));
  c.saveToFile(dir.file("tile.bin"));

  auto loaded = asFake(loadHeContextFromFile(dir.file("ctx.bin")));
  EXPECT_EQ(loaded->getContextId(), he->getContextId());
  auto again = std::make_shared<FakeContext>();
  // Loading reports the same byte count as saving did, for the whole file.
  EXPECT_EQ(again->loadFromFile(dir.file("ctx.bin")), written);
  loaded->loadSecretKeyFromFile(dir.file("key.bin"), false);
  EXPECT_TRUE(loaded->hasSecretKey());
  std::shared_ptr<CTile> tile = loadCTileFromFile(*loaded, dir.file("tile.bin"));
  // Decrypting with the reloaded context ties the three files together: context, key and tile must
  // fit each other.
  EXPECT_EQ(Encoder(*loaded).decryptDecodeDouble(*tile), enc.decryptDecodeDouble(c));
  EXPECT_EQ(errorOf([&] { loadHeContextFromFile(dir.file("missing.bin")); }),
            "Failed to open file " + dir.file("missing.bin") + ": No such file or directory");
}

// Every file the library writes over a file the user may hold: a failed or refused save keeps
// the old file, links are never written through, and nothing is left behind.
struct FileWriterCase
{
  const char* name;
  // Must leave a complete, non-empty file at path, whether or not one was there before.
  void (*write)(const FakeContext& he, const std::string& path);
  // Starts a save that fails after the file was opened (nullptr: no such failure).
  void (*failingWrite)(const std::string& path);
  unsigned mode; // permissions of a new file with umask 022
};

// Reads in binary mode. A file that cannot be opened gives an empty string, so callers that
// compare contents first make sure there is some.
std::string readAll(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Sorted because directory iteration has no specified order.
std::vector<std::string> entriesOf(const std::string& dir)
{
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// HalfSaved writes part of its body and fails.
class HalfSaved : public Saveable
{
public:
  int getContextId() const override { return 0; }
  std::string getClassNameImpl() const override { return "HalfSaved"; }
  // Throws after some output has gone out, the situation in which writing straight into the old
  // file would already have damaged it.
  void saveImpl(std::ostream& out) const override
  {
    out << "half";
    throw std::runtime_error("save failed half-way");
  }
  void loadImpl(std::istream&) override {}
};

class FileWriters : public ::testing::TestWithParam<FileWriterCase>
{};

TEST_P(FileWriters, OldFileSurvivesAFailedSave)
{
  const FileWriterCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.file("f.bin");
  auto he = makeFake();
  c.write(*he, path);
  const std::string before = readAll(path);
  // With an empty file the comparison after the failed save would prove little.
  ASSERT_FALSE(before.empty());
  EXPECT_THROW(c.failingWrite(path), std::exception);
  EXPECT_EQ(readAll(path), before);
  EXPECT_EQ(entriesOf(dir.file("")), std::vector<std::string>{"f.bin"}); // no temporary file left
}

TEST_P(FileWriters, LinksAreNotWrittenThrough)
{
  const FileWriterCase& c = GetParam();
  TempDir dir;
  auto he = makeFake();
  const std::string target = dir.file("target.bin");
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // links are made.
  std::ofstream(target) << "precious";
  // A symbolic link at the path is refused; its target is untouched.
  std::filesystem::create_symlink(target, dir.file("link.bin"));
  EXPECT_EQ(errorOf([&] { c.write(*he, dir.file("link.bin")); }),
            "Failed to open file " + dir.file("link.bin") + ": the path is a symbolic link");
  EXPECT_EQ(readAll(target), "precious");
  // A hard link is replaced under the written name only.
  std::filesystem::create_hard_link(target, dir.file("hard.bin"));
  // The save puts a new file under this name instead of writing into the shared one, so the other
  // name keeps the old content. Opening and truncating in place would change both.
  c.write(*he, dir.file("hard.bin"));
  EXPECT_EQ(readAll(target), "precious");
  EXPECT_NE(readAll(dir.file("hard.bin")), "precious");
  // A directory, a name ending in "/" and a NUL in the name are refused.
  std::filesystem::create_directory(dir.file("sub"));
  EXPECT_EQ(errorOf([&] { c.write(*he, dir.file("sub")); }),
            "Failed to open file " + dir.file("sub") + ": the path is not a regular file");
  EXPECT_THROW(c.write(*he, dir.file("sub") + "/"), std::runtime_error);
  // The NUL is added as a one-character string because a literal would end there. Passed on as a C
  // string, the path would stop after "a" and a file of that name would appear, which the listing
  // below would show.
  EXPECT_THROW(c.write(*he, dir.file("a") + std::string(1, '\0') + "b"), std::invalid_argument);
  EXPECT_EQ(entriesOf(dir.file("")), (std::vector<std::string>{"hard.bin", "link.bin", "sub", "target.bin"}));
}

TEST_P(FileWriters, NamesUpToTheSystemLimit)
{
  TempDir dir;
  auto he = makeFake();
  // Common file systems allow 255 bytes in a name, so a temporary name made by appending to this
  // one would soon be too long. The writer must choose one that does not grow with the target
  // name.
  const std::string path = dir.file(std::string(250, 'n')); // no room for a longer temporary name
  GetParam().write(*he, path);
  EXPECT_FALSE(readAll(path).empty());
  EXPECT_EQ(entriesOf(dir.file("")).size(), 1u);
}

TEST_P(FileWriters, NewFilesHaveTheirMode)
{
  const FileWriterCase& c = GetParam();
  TempDir dir;
  auto he = makeFake();
  const std::string path = dir.file("f.bin");
  // The umask belongs to the whole process, so it is fixed for the test and put back at the end.
  // With 022 an ordinary new file gets 0666 less 022, which is 0644.
  const mode_t previous = ::umask(022);
  std::ofstream(path) << "old";
  ::chmod(path.c_str(), 0644);
  // The old file has mode 0644. For the secret key the result must still be 0600, so the mode may
  // not be taken over from the file being replaced.
  c.write(*he, path); // replaces an existing file with a new one
  // The struct keyword is required, because stat is also the name of the function called below.
  struct stat st
  {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, c.mode);
  // Removing the file makes the second save create it from nothing; both routes must end with the
  // same mode.
  std::remove(path.c_str());
  c.write(*he, path);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, c.mode);
  ::umask(previous);
}

INSTANTIATE_TEST_SUITE_P(Writers, FileWriters,
                         ::testing::Values(FileWriterCase{"secretKey",
                                                          [](const FakeContext& he, const std::string& path) {
                                                            he.saveSecretKeyToFile(path);
                                                          },
                                                          [](const std::string& path) {
                                                            // The key of a context loaded without its key: the save is
                                                            // refused.
                                                            auto he = makeFake();
                                                            // Going through a save and load is how the test
                                                            // obtains a context without its key, as the saved
                                                            // form leaves it out.
                                                            std::stringstream ss;
                                                            he->save(ss);
                                                            auto loaded = loadHeContext(ss);
                                                            // On failure this returns from the lambda alone; the
                                                            // calling test then reports that nothing was thrown.
                                                            ASSERT_FALSE(loaded->hasSecretKey());
                                                            loaded->saveSecretKeyToFile(path);
                                                          },
                                                          0600},
                                           FileWriterCase{"context",
                                                          [](const FakeContext& he, const std::string& path) {
                                                            he.saveToFile(path);
                                                          },
                                                          [](const std::string& path) {
                                                            // Public functions the context lacks: refused after the
                                                            // file was opened.
                                                            auto he = makeFake();
                                                            // Starts from the context's own functions and
                                                            // changes just the rotations, to a custom step of 3.
                                                            // The set is well formed, so it is refused for not
                                                            // being a subset of what the context has.
                                                            PublicFunctions pf = he->getPublicFunctions();
                                                            pf.rotate = CUSTOM_ROTATIONS;
                                                            pf.rotationSteps = {3};
                                                            he->saveToFile(path, pf);
                                                          },
                                                          0644},
                                           FileWriterCase{"tile",
                                                          [](const FakeContext& he, const std::string& path) {
                                                            CTile c(he);
                                                            Encoder(he).encodeEncrypt(c, 1.0);
                                                            c.saveToFile(path);
                                                          },
                                                          [](const std::string& path) {
                                                            // A saved object whose body fails half-way.
                                                            HalfSaved().saveToFile(path);
                                                          },
                                                          0644}),
                         [](const auto& info) { return std::string(info.param.name); });

// The reproducer: a key file is not lost by a save from a context without the key.
TEST(FilePersistence, RefusedKeySaveKeepsTheKeyFile)
{
  TempDir dir;
  const std::string path = dir.file("key.bin");
  auto he = makeFake();
  he->saveSecretKeyToFile(path);
  std::stringstream ss;
  he->save(ss);
  auto loaded = loadHeContext(ss);
  // The path still holds the key saved above, and the save must fail without opening that file for
  // truncation.
  EXPECT_EQ(errorOf([&] { loaded->saveSecretKeyToFile(path); }), "no secret key");
  // Loading succeeds only if the file is still complete, which checks more than its mere
  // existence.
  loaded->loadSecretKeyFromFile(path);
  EXPECT_TRUE(loaded->hasSecretKey());
}

TEST(FilePersistence, SecretKeyFileIsOwnerOnly)
{
  TempDir dir;
  auto he = makeFake();
  const std::string path = dir.file("key.bin");
  {
    // Leaves an older file in place that others may read, the harder case for a key: its
    // permissions must be tightened by the save.
    std::ofstream(path) << "old";
  }
  ::chmod(path.c_str(), 0644);
  he->saveSecretKeyToFile(path);
  struct stat st
  {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The same check for a key file that did not exist before.
  std::remove(path.c_str());
  he->saveSecretKeyToFile(path);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}
