// Keys (seeded secret keys, key sets) and the save/load round trips with their refusals.

#include "EngineTestHelpers.h"
#include "ckks/Blake2b.h"
#include "ckks/GaloisElements.h"
#include "ckks/Ntt.h"
#include "ckks/Sampling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>

namespace orvane::ckks {
namespace {

using test::Engine;
using test::makeParameters;
using test::maxError;
using test::randomSlots;
using test::resealFrame;
using test::Slots;

// The value is exactly 2^40, so it converts to double without rounding. It is stored in the scale
// field of the saved ciphertexts and compared with == after loading.
constexpr double KEY_TEST_SCALE = 1ULL << 40;

// Every test that needs keys shares this one engine, because building it generates all the key
// sets. It is built on the first call, so tests must copy its keys before changing them.
Engine& engine()
{
  static Engine e(makeParameters(256, {50, 40, 50}));
  return e;
}

// Hashes the words as they lie in memory, so the digest depends on the byte order of the machine
// as well as on the values. The 32 digest bytes become 64 characters.
std::string hexDigest(const std::uint64_t* words, std::size_t count)
{
  std::array<std::byte, 32> digest{};
  Blake2b::hash(digest, std::as_bytes(std::span<const std::uint64_t>(words, count)));
  std::string hex;
  for (std::byte b : digest) {
    static const char* DIGITS = "0123456789abcdef";
    // The high half comes first: byte 0x6a gives "6a".
    hex += DIGITS[static_cast<unsigned>(b) >> 4];
    hex += DIGITS[static_cast<unsigned>(b) & 15];
  }
  return hex;
}

TEST(SecretKey, SameSeedGivesSameTernaryKey)
{
  const auto context = Context::create(makeParameters(64, {30, 30, 31}), SecLevel::NONE);
  const PrngSeed seed{1, 2, 3, 4, 5, 6, 7, 8};
  const KeyGenerator a(context, seed);
  const KeyGenerator b(context, seed);
  const SecretKey& key = a.secretKey();
  // One residue per prime and coefficient: 3 primes times 64 coefficients is 192 words.
  const std::size_t words = key.coeffModulusSize() * key.polyModulusDegree();
  ASSERT_TRUE(std::equal(key.data(), key.data() + words, b.secretKey().data()));
  // Only the last seed word differs, so this also shows that the end of the seed reaches the key.
  const KeyGenerator other(context, PrngSeed{1, 2, 3, 4, 5, 6, 7, 9});
  EXPECT_FALSE(std::equal(key.data(), key.data() + words, other.secretKey().data()));

  // Coefficient form: the same value in {-1, 0, 1} modulo every prime.
  const LevelData& keyLevel = context->keyLevel();
  // A copy, because the inverse transform works in place and the generator's key must stay in its
  // transformed form.
  std::vector<std::uint64_t> coeff(key.data(), key.data() + words);
  inverseNttNegacyclicHarvey(coeff, keyLevel.ring());
  const std::size_t n = 64;
  for (std::size_t t = 0; t < n; ++t) {
    const std::uint64_t q0 = keyLevel.primeValues()[0];
    // Maps the residue modulo the first prime back to a signed value, with q0 - 1 standing for -1.
    // Anything outside the ternary set becomes 2, which the next check rejects.
    const int v = coeff[t] == 0 ? 0 : coeff[t] == 1 ? 1 : coeff[t] == q0 - 1 ? -1 : 2;
    ASSERT_NE(v, 2);
    for (std::size_t i = 1; i < keyLevel.primeCount(); ++i) {
      const std::uint64_t qi = keyLevel.primeValues()[i];
      // Residues are grouped by prime, so coefficient 5 modulo the second prime sits at 1 * 64 + 5
      // = 69. A value of -1 is a different word under each prime, namely qi - 1.
      ASSERT_EQ(coeff[i * n + t], v < 0 ? qi - 1 : static_cast<std::uint64_t>(v));
    }
  }
  // The key is the fixed seed-to-key mapping of the sampler.
  const std::vector<std::int8_t> expected = sampleTernaryFromSeed(seed, n);
  // Comparing the first prime is enough here, since the loop above has tied the other primes to
  // it.
  for (std::size_t t = 0; t < n; ++t) {
    ASSERT_EQ(coeff[t], expected[t] < 0 ? keyLevel.primeValues()[0] - 1 : static_cast<std::uint64_t>(expected[t]));
  }
  // Golden digest of the ternary values (-1 as 2): the seed-to-key mapping must never change.
  std::vector<std::uint64_t> ternary(n);
  for (std::size_t t = 0; t < n; ++t) {
    // Writing -1 as 2 instead of q0 - 1 keeps the digest independent of which primes the context
    // picked.
    ternary[t] = coeff[t] <= 1 ? coeff[t] : 2;
  }
  EXPECT_EQ(hexDigest(ternary.data(), n), "6a6c60b65e16e15f8a368629d62bcf6bc794902e56be347961c5c838d9b66c20");
}

TEST(SecretKey, GivenKeyDecryptsAndCopiesAreIndependent)
{
  Engine& e = engine();
  // This constructor takes an existing key instead of drawing one. Decrypting a ciphertext of the
  // shared engine proves that the key it holds is the same.
  const KeyGenerator again(e.context, e.keygen->secretKey());
  Decryptor decryptor(e.context, again.secretKey());
  const Slots x = randomSlots(e.slots(), 1.0, 1);
  Plaintext plain;
  decryptor.decrypt(e.encrypt(x, KEY_TEST_SCALE), plain);
  EXPECT_LT(maxError(e.decode(plain), x), 1e-7);
  SecretKey copy = e.keygen->secretKey();
  // Flipping one bit is sure to change the word. If the copy shared storage with the original,
  // both would change and the comparison below would fail.
  copy.data()[0] ^= 1;
  EXPECT_NE(copy.data()[0], e.keygen->secretKey().data()[0]);
  // A default-constructed key holds nothing for this context and must be refused at construction.
  EXPECT_THROW(KeyGenerator(e.context, SecretKey()), std::invalid_argument);
}

TEST(GaloisKeys, ElementsSizesAndPresence)
{
  Engine& e = engine();
  const auto elts = galois::eltsPowerOfTwo(256);
  for (std::uint32_t elt : elts) {
    EXPECT_TRUE(e.galoisKeys.hasKey(elt));
  }
  // 3 is odd, as Galois elements must be, but no key was made for it. Asking for that key further
  // down has to throw rather than return an empty one.
  EXPECT_FALSE(e.galoisKeys.hasKey(3));
  // With 128 slots, rotating by 64 or by -64 gives the same result, so the list names one element
  // twice and the set stores it once.
  EXPECT_EQ(e.galoisKeys.size(), elts.size() - 1); // ±slots/2 coincide
  const LevelData& key = e.context->keyLevel();
  // One pair of polynomials for each prime but the last, each polynomial held modulo all primes.
  // Here that is 2 * 2 * 3 * 256 * 8 = 24576 bytes per key.
  const std::size_t perKey = (key.primeCount() - 1) * 2 * key.primeCount() * 256 * sizeof(std::uint64_t);
  EXPECT_EQ(e.galoisKeys.byteSize(), e.galoisKeys.size() * perKey);
  EXPECT_THROW(e.galoisKeys.key(3), std::invalid_argument);
}

// Round trips: save and load report the same byte count, equal to what the stream holds.
template <typename T, typename... LoadArgs>
std::size_t roundTrip(const T& object, T& loaded, ComprMode mode, LoadArgs&... loadArgs)
{
  std::stringstream stream;
  stream << "prefix";
  const std::size_t written = object.save(stream, mode);
  stream << "suffix";
  // The 12 extra bytes are the two markers.
  EXPECT_EQ(written + 12, stream.str().size());
  std::string prefix(6, ' ');
  stream.read(prefix.data(), 6);
  const std::size_t read = loaded.load(loadArgs..., stream);
  EXPECT_EQ(read, written);
  std::string suffix(6, ' ');
  stream.read(suffix.data(), 6);
  EXPECT_EQ(suffix, "suffix");
  return written;
}

class RoundTrip : public ::testing::TestWithParam<ComprMode>
{};

TEST_P(RoundTrip, EveryObject)
{
  Engine& e = engine();
  const ComprMode mode = GetParam();
  const Context& context = *e.context;
  const Slots x = randomSlots(e.slots(), 1.0, 2);

  const Ciphertext ct = e.encrypt(x, KEY_TEST_SCALE);
  Ciphertext ctLoaded;
  roundTrip(ct, ctLoaded, mode, context);
  EXPECT_EQ(ctLoaded.levelId(), ct.levelId());
  EXPECT_EQ(ctLoaded.scale(), ct.scale());
  EXPECT_TRUE(std::equal(ct.data(), ct.data() + ct.wordCount(), ctLoaded.data()));
  EXPECT_LT(maxError(e.decrypt(ctLoaded), x), 1e-7);

  // The target starts out full, so this shows that loading an empty ciphertext clears old contents
  // instead of leaving them.
  Ciphertext emptyLoaded = ct;
  roundTrip(Ciphertext(), emptyLoaded, mode, context);
  EXPECT_TRUE(emptyLoaded.empty());

  const Plaintext pt = e.encode(x, context.lastLevel(), KEY_TEST_SCALE);
  Plaintext ptLoaded;
  roundTrip(pt, ptLoaded, mode, context);
  EXPECT_EQ(ptLoaded.levelId(), pt.levelId());
  EXPECT_LT(maxError(e.decode(ptLoaded), x), 1e-7);

  SecretKey skLoaded;
  roundTrip(e.keygen->secretKey(), skLoaded, mode, context);
  PublicKey pkLoaded;
  roundTrip(e.publicKey, pkLoaded, mode, context);
  RelinKeys rkLoaded;
  roundTrip(e.relinKeys, rkLoaded, mode, context);
  GaloisKeys gkLoaded;
  roundTrip(e.galoisKeys, gkLoaded, mode, context);
  EXPECT_EQ(gkLoaded.elements(), e.galoisKeys.elements());
  EncryptionParameters parametersLoaded;
  // Parameters load without a context, since a context is itself built from them.
  roundTrip(context.parameters(), parametersLoaded, mode);
  EXPECT_EQ(parametersLoaded, context.parameters());

  // The loaded keys work.
  Encryptor encryptor(e.context, pkLoaded);
  Decryptor decryptor(e.context, skLoaded);
  Ciphertext fresh;
  encryptor.encrypt(e.encode(x, context.firstDataLevel(), KEY_TEST_SCALE), fresh);
  // Squaring yields three polynomials and relinearising brings them back to two, which the
  // rotation needs, so the order matters. There is no rescaling: the scale grows to 2^80, which
  // still fits the data modulus of about 90 bits.
  e.evaluator->squareInPlace(fresh);
  e.evaluator->relinearizeInPlace(fresh, rkLoaded);
  e.evaluator->rotateInPlace(fresh, 5, gkLoaded);
  Plaintext plain;
  decryptor.decrypt(fresh, plain);
  Slots expected(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    // Rotation by 5 moves slot i + 5 into slot i and wraps around: with 128 slots, slot 125
    // receives the square of x[2].
    expected[i] = x[(i + 5) % x.size()] * x[(i + 5) % x.size()];
  }
  EXPECT_LT(maxError(e.decode(plain), expected), 1e-6);
}

// The lambda supplies the test name suffix, which GoogleTest requires to be unique and free of
// punctuation.
INSTANTIATE_TEST_SUITE_P(Modes, RoundTrip, ::testing::Values(ComprMode::none, ComprMode::zstd),
                         [](const auto& info) { return info.param == ComprMode::none ? "none" : "zstd"; });

// Loads that must fail and leave the target as it was.
std::string saved(const Ciphertext& ct)
{
  std::stringstream stream;
  ct.save(stream, ComprMode::none);
  return stream.str();
}

// Bytes before the first residue: the frame header, a 32-byte level id, one single byte and four
// 8-byte fields. The last two fields are the polynomial count and the scale, so the scale starts 8
// bytes before this offset. Any change to the saved layout must be followed here.
constexpr std::size_t CIPHERTEXT_DATA_OFFSET = Serialization::HEADER_BYTES + 32 + 1 + 8 + 8 + 8 + 8;

// Tries to load the bytes into a filled ciphertext and checks that it keeps its words, level and
// scale. With framing set, the refusal must be a runtime_error from the frame; otherwise the frame
// must pass and the content check must throw a logic_error with the exact message. A runtime_error
// in the second case is not caught and fails the test.
void expectCiphertextRefused(const std::string& bytes, const Context& context, bool framing)
{
  Engine& e = engine();
  Ciphertext target = e.encrypt(randomSlots(e.slots(), 1.0, 3), KEY_TEST_SCALE);
  const Ciphertext before = target;
  std::stringstream stream(bytes);
  if (framing) {
    EXPECT_THROW(target.load(context, stream), std::runtime_error);
  } else {
    try {
      target.load(context, stream);
      FAIL() << "accepted";
    } catch (const std::logic_error& ex) {
      EXPECT_STREQ(ex.what(), "ciphertext data is invalid");
    }
  }
  // The sizes must match before the words are compared, or the comparison could read past the end
  // of the copy.
  ASSERT_EQ(target.wordCount(), before.wordCount());
  EXPECT_TRUE(std::equal(target.data(), target.data() + target.wordCount(), before.data()));
  EXPECT_EQ(target.levelId(), before.levelId());
  EXPECT_EQ(target.scale(), before.scale());
}

TEST(LoadRefusal, CorruptedResidue)
{
  Engine& e = engine();
  const Ciphertext ct = e.encrypt(randomSlots(e.slots(), 1.0, 4), KEY_TEST_SCALE);
  std::string bytes = saved(ct);
  const std::uint64_t q0 = e.context->firstDataLevel().primeValues()[0];
  // Valid residues run from 0 to q0 - 1, so q0 is the smallest value that must be refused. The
  // sixth word still belongs to the first prime.
  std::memcpy(bytes.data() + CIPHERTEXT_DATA_OFFSET + 8 * 5, &q0, 8); // residue equal to its prime
  expectCiphertextRefused(bytes, *e.context, true);                   // the check value finds the change
  // Once resealed, the frame is consistent again and the load gets as far as the range check on
  // the residues.
  resealFrame(bytes);
  expectCiphertextRefused(bytes, *e.context, false);
}

TEST(LoadRefusal, ForeignLevelId)
{
  Engine& e = engine();
  // Same degree and prime counts as this context, other primes: the ids are unknown here.
  Engine other(makeParameters(256, {45, 40, 50}), false);
  const Ciphertext foreign = other.encrypt(randomSlots(other.slots(), 1.0, 5), KEY_TEST_SCALE);
  // Guards the premise of the test: if both contexts shared this level id, the refusal would not
  // be about an unknown level.
  ASSERT_EQ(e.context->getLevel(foreign.levelId()), nullptr);
  expectCiphertextRefused(saved(foreign), *e.context, false);
}

TEST(LoadRefusal, BadScaleAndSizes)
{
  Engine& e = engine();
  const Ciphertext ct = e.encrypt(randomSlots(e.slots(), 1.0, 6), KEY_TEST_SCALE);
  const std::string bytes = saved(ct);
  const std::size_t scaleOffset = CIPHERTEXT_DATA_OFFSET - 8;
  // Not finite, not positive, or at least the level's modulus (so no value fits).
  const int levelBits = e.context->getLevel(ct.levelId())->totalBitCount();
  for (double scale :
       {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan(""), std::ldexp(1.0, levelBits), 1e300}) {
    // Each case patches a fresh copy, so a refusal can only come from the scale under test.
    std::string bad = bytes;
    std::memcpy(bad.data() + scaleOffset, &scale, 8);
    resealFrame(bad);
    expectCiphertextRefused(bad, *e.context, false);
  }
  std::string huge = bytes;
  const std::uint64_t size = 1000;
  std::memcpy(huge.data() + scaleOffset - 8, &size, 8); // polynomial count far above the bound
  resealFrame(huge);
  expectCiphertextRefused(huge, *e.context, false);
}

TEST(LoadRefusal, TruncatedStream)
{
  Engine& e = engine();
  const std::string bytes = saved(e.encrypt(randomSlots(e.slots(), 1.0, 7), KEY_TEST_SCALE));
  // The cases run from an empty stream to one that lacks only its last byte.
  for (std::size_t keep : {std::size_t{0}, std::size_t{10}, std::size_t{100}, bytes.size() - 1}) {
    expectCiphertextRefused(bytes.substr(0, keep), *e.context, true);
  }
}

TEST(LoadRefusal, PlaintextAndKeys)
{
  Engine& e = engine();
  const Context& context = *e.context;
  Plaintext plain = e.encode({1.0}, context.firstDataLevel(), KEY_TEST_SCALE);
  std::stringstream stream;
  plain.save(stream);
  std::string bytes = stream.str();
  const std::uint64_t q0 = context.firstDataLevel().primeValues()[0];
  // The plaintext body has a 32-byte id and three 8-byte fields before its coefficients, without
  // the extra single byte of a ciphertext. The patch hits the first coefficient, and the offset
  // holds only while the default save mode leaves the body uncompressed.
  std::memcpy(bytes.data() + Serialization::HEADER_BYTES + 32 + 8 + 8 + 8, &q0, 8);
  resealFrame(bytes);
  Plaintext target = plain;
  std::stringstream corrupt(bytes);
  try {
    target.load(context, corrupt);
    FAIL();
  } catch (const std::logic_error& ex) {
    EXPECT_STREQ(ex.what(), "Plaintext data is invalid");
  }
  EXPECT_TRUE(std::equal(target.data(), target.data() + target.coeffCount(), plain.data()));

  // A secret key of another context of the same shape.
  Engine other(makeParameters(256, {45, 40, 50}), false);
  std::stringstream keyStream;
  other.keygen->secretKey().save(keyStream);
  SecretKey key = e.keygen->secretKey();
  // Degree and prime count agree, so the size gives nothing away and the refusal has to come from
  // the contents. The target must keep all 256 * 3 words of its old key.
  EXPECT_THROW(key.load(context, keyStream), std::logic_error);
  EXPECT_TRUE(std::equal(key.data(), key.data() + 256 * 3, e.keygen->secretKey().data()));

  // Relinearisation keys of another context.
  std::stringstream relinStream;
  other.relinKeys.save(relinStream);
  // The target starts empty and must still be empty after the failed load, with no partly filled
  // key set.
  RelinKeys relin;
  EXPECT_THROW(relin.load(context, relinStream), std::logic_error);
  EXPECT_TRUE(relin.empty());
}

// Bit flips anywhere in a saved ciphertext or key never load silently: each one is refused
// (mostly by the check value, the rest by the framing). Positions are spread over the whole
// frame, header included.
struct FlipCase
{
  const char* name;
  std::string (*save)();
  void (*load)(const std::string&);
};

template <class T>
std::string savedObject(const T& object)
{
  std::stringstream stream;
  object.save(stream);
  return stream.str();
}

template <class T>
void loadObject(const std::string& bytes)
{
  T target;
  std::stringstream stream(bytes);
  target.load(*engine().context, stream);
}

class BitFlips : public testing::TestWithParam<FlipCase>
{};

TEST_P(BitFlips, EveryFlipIsRefused)
{
  const FlipCase& c = GetParam();
  const std::string bytes = c.save();
  // The unchanged bytes must load first; otherwise a refusal below would say nothing about the
  // flipped bit.
  ASSERT_NO_THROW(c.load(bytes));
  // A fixed seed makes the same positions come up on each run, so a reported bit can be tried
  // again.
  std::mt19937_64 rng(7);
  const std::size_t bits = 8 * bytes.size();
  int silent = 0;
  for (int i = 0; i < 400; ++i) {
    // The first 400 bits (header and the body's fields), then random ones.
    const std::size_t bit = i < 200 ? std::size_t(i) : rng() % bits;
    std::string flipped = bytes;
    // Bit 13, for example, is bit 5 of byte 1. Every round starts from the intact bytes, so
    // exactly one bit differs.
    flipped[bit / 8] = char(flipped[bit / 8] ^ (1 << (bit % 8)));
    try {
      c.load(flipped);
      ++silent;
      ADD_FAILURE() << "bit " << bit << " loaded";
    } catch (const std::exception&) {}
  }
  EXPECT_EQ(silent, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Objects, BitFlips,
    testing::Values(FlipCase{"ciphertext",
                             [] { return savedObject(engine().encrypt(randomSlots(8, 1.0, 9), KEY_TEST_SCALE)); },
                             loadObject<Ciphertext>},
                    FlipCase{"publicKey", [] { return savedObject(engine().publicKey); }, loadObject<PublicKey>},
                    FlipCase{"relinKeys", [] { return savedObject(engine().relinKeys); }, loadObject<RelinKeys>},
                    FlipCase{"galoisKeys", [] { return savedObject(engine().galoisKeys); }, loadObject<GaloisKeys>}),
    [](const testing::TestParamInfo<FlipCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace orvane::ckks
