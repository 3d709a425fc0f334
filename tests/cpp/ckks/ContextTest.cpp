// Parameters, the level chain and the Galois-element helpers.

#include "CoreTestRing.h"
#include "EngineTestHelpers.h"
#include "ckks/Automorphism.h"
#include "ckks/GaloisElements.h"
#include "ckks/Ntt.h"

#include <gtest/gtest.h>

#include <climits>
#include <numeric>
#include <set>
#include <sstream>

namespace orvane::ckks {
namespace {

using test::makeParameters;

// Checks which parameters a Context accepts, how it arranges its levels, and the Galois arithmetic
// that rotations rest on. Refusals are table-driven: each case breaks a rule, and a fragment of
// the message shows which rule fired. The chain test walks from the key level down through next()
// and compares each level with a running prime count. The Galois tests use small rings whose
// elements can be worked out by hand, and the last one sends a polynomial along two routes that
// must end in the same words.
struct InvalidCase
{
  const char* name;
  std::size_t n;
  std::vector<std::uint64_t> primes;
  SecLevel level;
  const char* message;
};

// Raw values are wrapped without being judged here. The conversion must also accept a composite
// such as 2049 = 3 * 683, because the rules are applied later by Context::create.
std::vector<Modulus> toModuli(const std::vector<std::uint64_t>& values)
{
  std::vector<Modulus> moduli;
  for (std::uint64_t v : values) {
    moduli.emplace_back(v);
  }
  return moduli;
}

class InvalidParameters : public ::testing::TestWithParam<InvalidCase>
{};

// The cases isolate their rules. 2049 = 2 * 1024 + 1 is 1 mod 2N, so it fails on primality alone;
// 7 is prime but not 1 mod 2048. TooManyBits adds up to 14 + 16 = 30 bits.
TEST_P(InvalidParameters, AreRefused)
{
  const InvalidCase& c = GetParam();
  // Built outside the try block, so an exception thrown here fails the test instead of passing for
  // a refusal by the context.
  const EncryptionParameters parameters(c.n, toModuli(c.primes));
  try {
    Context::create(parameters, c.level);
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    // Searching for a fragment lets the message carry further detail; the whole text is printed on
    // a mismatch.
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
  }
}

// 12289 = 3 * 2^12 + 1 and 40961 = 5 * 2^13 + 1 are primes 1 mod 2N for N up to 2048 / 4096.
INSTANTIATE_TEST_SUITE_P(
    Rules, InvalidParameters,
    ::testing::Values(InvalidCase{"DegreeNotPowerOfTwo", 1000, {12289, 40961}, SecLevel::NONE, "power of two"},
                      InvalidCase{"DegreeTooLarge", 131072, {12289, 40961}, SecLevel::NONE, "power of two"},
                      InvalidCase{"OnePrime", 1024, {12289}, SecLevel::NONE, "special prime"},
                      InvalidCase{"NotPrime", 1024, {12289, 2049}, SecLevel::NONE, "is not prime"},
                      InvalidCase{"NotOneModTwoN", 1024, {12289, 7}, SecLevel::NONE, "not 1 mod 2N"},
                      InvalidCase{"Duplicate", 1024, {12289, 12289}, SecLevel::NONE, "not distinct"},
                      InvalidCase{"TooManyBits", 1024, {12289, 40961}, SecLevel::TC128, "security bound"},
                      InvalidCase{"DegreeNotInTable", 512, {12289, 40961}, SecLevel::TC128, "security level"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Parameters, SixtyOneBitPrimeIsRefused)
{
  // The first prime obeys the rules, so the refusal can only come from the second one.
  const auto primes = CoeffModulus::getPrimes(1024, 60, 1);
  // 2^61 - 1 is prime but 61 bits wide and not 1 mod 2048; the bit rule comes first.
  const EncryptionParameters parameters(1024, {primes[0], Modulus((1ULL << 61) - 1)});
  EXPECT_THROW(Context::create(parameters, SecLevel::NONE), std::invalid_argument);
}

TEST(Parameters, CopyEqualityAndRoundTrip)
{
  const EncryptionParameters parameters = makeParameters(1024, {30, 25, 25, 30});
  EncryptionParameters copy = parameters;
  EXPECT_EQ(copy, parameters);
  // If the copy shared its primes with the source, this change would reach both and they would
  // still compare equal.
  copy.setCoeffModulus({parameters.coeffModulus()[0], parameters.coeffModulus()[1]});
  EXPECT_FALSE(copy == parameters);

  for (ComprMode mode : {ComprMode::none, ComprMode::zstd}) {
    std::stringstream stream;
    const std::size_t written = parameters.save(stream, mode);
    EncryptionParameters loaded;
    // load is not told the compression mode, so it must find it in the stream. It also has to
    // consume as many bytes as save reported, for both modes.
    EXPECT_EQ(loaded.load(stream), written);
    EXPECT_EQ(loaded, parameters);
    EXPECT_EQ(written, stream.str().size());
  }
}

TEST(Parameters, LoadRefusesOutOfBoundCountsAndKeepsValue)
{
  std::stringstream stream;
  ByteWriter body;
  // The body begins with the degree and the prime count. Serialization::write puts a well-formed
  // frame around it, so the refusal comes from reading the count and not from a damaged frame.
  body.writeU64(1024);
  body.writeU64(65); // more primes than allowed, refused before reading them
  Serialization::write(stream, body.bytes(), ComprMode::none);
  EncryptionParameters target = makeParameters(1024, {30, 30});
  const EncryptionParameters before = target;
  try {
    target.load(stream);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "encryption parameters data is invalid");
  }
  EXPECT_EQ(target, before);

  std::stringstream oversized;
  ByteWriter big;
  // 70 words are 560 bytes, more than a parameter body may have. The exception type tells the
  // stages apart: runtime_error from the frame here, invalid_argument from the body above.
  for (int i = 0; i < 70; ++i) {
    big.writeU64(12289);
  }
  Serialization::write(oversized, big.bytes(), ComprMode::none);
  EXPECT_THROW(target.load(oversized), std::runtime_error); // refused by the frame bound
  EXPECT_EQ(target, before);
}

TEST(Context, LevelChainStructure)
{
  // Five primes give a key level with index 4 and data levels with 4, 3, 2 and 1 primes at indexes
  // 3 to 0, so an index is the prime count minus one.
  const EncryptionParameters parameters = makeParameters(1024, {40, 30, 30, 30, 45});
  const auto context = Context::create(parameters, SecLevel::NONE);
  const auto& primes = parameters.coeffModulus();

  const LevelData& key = context->keyLevel();
  EXPECT_TRUE(key.isKeyLevel());
  EXPECT_EQ(key.primeCount(), 5u);
  EXPECT_EQ(key.chainIndex(), 4u);
  EXPECT_EQ(key.previous(), nullptr);
  EXPECT_EQ(context->topChainIndex(), 3u);

  std::set<LevelId> ids;
  const LevelData* level = &key;
  std::size_t count = 5;
  while (level != nullptr) {
    EXPECT_EQ(level->primeCount(), count);
    // insert reports false in second for an id that is already in the set, so this demands
    // distinct ids along the chain.
    EXPECT_TRUE(ids.insert(level->id()).second);
    EXPECT_NE(level->id(), LEVEL_ID_ZERO);
    EXPECT_EQ(context->getLevel(level->id()), level);
    // A level keeps the leading primes and drops the last one of the level above. The sums
    // therefore start at 40 + 30 + 30 + 30 + 45 = 175 bits and go on with 130.
    const int bits = std::accumulate(primes.begin(), primes.begin() + static_cast<long>(count), 0,
                                     [](int sum, const Modulus& q) { return sum + q.bitCount(); });
    EXPECT_EQ(level->totalBitCount(), bits);
    if (!level->isKeyLevel()) {
      EXPECT_EQ(level->chainIndex(), count - 1);
      EXPECT_EQ(&context->levelAt(level->chainIndex()), level);
    }
    if (level->next() != nullptr) {
      EXPECT_EQ(level->next()->previous(), level);
    }
    level = level->next();
    --count;
  }
  // Zero means that the walk ended right after the level with one prime, neither earlier nor
  // later.
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(&context->firstDataLevel(), key.next());
  EXPECT_EQ(context->lastLevel().chainIndex(), 0u);
  // levelAt also reaches the key level, so index 4 is the last valid one here and 5 throws.
  EXPECT_EQ(&context->levelAt(4), &key);
  EXPECT_THROW(context->levelAt(5), std::out_of_range);

  // getLevel answers an unknown id with null, while level throws. Callers that skip a null check
  // need the second form.
  EXPECT_EQ(context->getLevel(LEVEL_ID_ZERO), nullptr);
  EXPECT_EQ(context->getLevel(LevelId{1, 2, 3, 4}), nullptr);
  EXPECT_THROW(context->level(LevelId{1, 2, 3, 4}), std::invalid_argument);
}

TEST(Context, LevelIdsAreDeterministicAndDependOnParameters)
{
  const EncryptionParameters parameters = makeParameters(1024, {40, 30, 45});
  const auto a = Context::create(parameters, SecLevel::NONE);
  const auto b = Context::create(parameters, SecLevel::NONE);
  EXPECT_EQ(a->firstDataLevel().id(), b->firstDataLevel().id());
  const auto other = Context::create(makeParameters(2048, {40, 30, 45}), SecLevel::NONE);
  EXPECT_NE(a->firstDataLevel().id(), other->firstDataLevel().id());
  // An id from the ring of degree 1024 must be unknown to the ring of degree 2048; this is how
  // data from another context is recognised.
  EXPECT_EQ(other->getLevel(a->firstDataLevel().id()), nullptr);
}

TEST(Context, SecurityTableBoundsTotalBits)
{
  // 8192 allows 218 bits at 128-bit security.
  EXPECT_NO_THROW(Context::create(makeParameters(8192, {60, 40, 40, 60}), SecLevel::TC128));
  // The special prime counts as well: 60 + 40 + 40 + 60 = 200 bits stay within 218, and one more
  // 40-bit prime makes 240. With SecLevel::NONE the same set is accepted.
  EXPECT_THROW(Context::create(makeParameters(8192, {60, 40, 40, 40, 60}), SecLevel::TC128), std::invalid_argument);
  EXPECT_NO_THROW(Context::create(makeParameters(8192, {60, 40, 40, 40, 60}), SecLevel::NONE));
}

struct StepCase
{
  int step;
  std::uint32_t elt; // for N = 16 (slots 8, 2N = 32)
};

class GaloisStep : public ::testing::TestWithParam<StepCase>
{};

TEST_P(GaloisStep, ElementOfStep) { EXPECT_EQ(galois::eltFromStep(GetParam().step, 16), GetParam().elt); }

// A step k maps to 5^k mod 32: 5^2 = 25 and 5^3 = 125 = 29 mod 32. Since 5 has order 8, steps -1
// and 7 share the element 13 (5 * 13 = 65 = 1 mod 32). Step 0 gives 2N - 1 = 31, the conjugation,
// not the identity.
INSTANTIATE_TEST_SUITE_P(N16, GaloisStep,
                         ::testing::Values(StepCase{0, 31}, StepCase{1, 5}, StepCase{2, 25}, StepCase{3, 29},
                                           StepCase{-1, 13}, StepCase{7, 13}, StepCase{-7, 5}));

TEST(GaloisElements, StepLimitAndPowerOfTwoSet)
{
  // Steps must be smaller in magnitude than the slot count N / 2, which is 8 here and 512 for the
  // call below.
  EXPECT_THROW(galois::eltFromStep(8, 16), std::invalid_argument);
  EXPECT_THROW(galois::eltFromStep(-8, 16), std::invalid_argument);
  try {
    galois::eltFromStep(512, 1024);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "step count too large");
  }
  const auto elts = galois::eltsPowerOfTwo(1024);
  // With 512 slots the steps are 1, 2, 4 up to 256, nine powers in both signs, plus the
  // conjugation element 2047 at the front: 19 entries.
  EXPECT_EQ(elts.size(), 2u * 9 + 1);
  EXPECT_EQ(elts.front(), 2047u);
  // The last pair, ±256 = ±slots/2, is one element.
  EXPECT_EQ(std::set<std::uint32_t>(elts.begin(), elts.end()).size(), elts.size() - 1);
  // A valid element is odd and below 2N = 32. 4 fails by being even, and 33 is odd but out of
  // range.
  EXPECT_TRUE(galois::isValidElt(3, 16));
  EXPECT_FALSE(galois::isValidElt(4, 16));
  EXPECT_FALSE(galois::isValidElt(33, 16));
}

TEST(GaloisElements, NonAdjacentFormSumsToStepWithoutAdjacentTerms)
{
  for (int step = -300; step <= 300; ++step) {
    const auto terms = galois::nonAdjacentForm(step);
    int sum = 0;
    // Starting at -2 lets the first term use bit 0, as the check below asks for a bit greater than
    // previousBit + 1 = -1.
    int previousBit = -2;
    for (int term : terms) {
      sum += term;
      const int magnitude = std::abs(term);
      ASSERT_EQ(magnitude & (magnitude - 1), 0) << step;
      const int bit = std::countr_zero(static_cast<unsigned>(magnitude));
      // This requires rising order and a gap of at least one bit between terms, the property that
      // keeps the number of terms small.
      ASSERT_GT(bit, previousBit + 1) << step;
      previousBit = bit;
    }
    EXPECT_EQ(sum, step);
  }
  // Plain binary would need the three terms 1 + 2 + 4; the signed form needs two, which means
  // fewer key switches for a rotation.
  EXPECT_EQ(galois::nonAdjacentForm(7), (std::vector<int>{-1, 8}));
  // Extremes of int: -2^31 is one term; 2^31 - 1 = -1 + 2^31 needs a term no int holds.
  EXPECT_EQ(galois::nonAdjacentForm(INT_MIN), (std::vector<int>{INT_MIN}));
  EXPECT_EQ(galois::nonAdjacentForm(-INT_MAX), (std::vector<int>{1, INT_MIN}));
  EXPECT_THROW(galois::nonAdjacentForm(INT_MAX), std::invalid_argument);
}

TEST(GaloisElements, NttPermutationMatchesCoefficientAutomorphism)
{
  test::CoreTestRing ring(64, {30, 30});
  std::mt19937_64 rng(7);
  std::vector<std::uint64_t> poly(2 * 64);
  for (std::size_t i = 0; i < 2; ++i) {
    for (std::size_t t = 0; t < 64; ++t) {
      // Residues are stored prime after prime, so coefficient t for prime i sits at i * 64 + t and
      // is reduced by that prime.
      poly[i * 64 + t] = rng() % ring.moduli[i].value();
    }
  }
  // 5 and 25 are the rotations by one and two steps and 127 = 2N - 1 is the conjugation. 3 is not
  // a power of 5 mod 128, so it covers an element outside the rotations.
  for (std::uint32_t elt : {3u, 5u, 25u, 127u}) {
    std::vector<std::uint64_t> viaCoeff(poly.size());
    applyGaloisCoeff(poly, elt, ring.view(), viaCoeff);
    nttNegacyclicHarvey(viaCoeff, ring.view());
    std::vector<std::uint64_t> ntt = poly;
    nttNegacyclicHarvey(ntt, ring.view());
    std::vector<std::uint64_t> viaNtt(poly.size());
    // Here the transform comes first and the automorphism is a mere reordering of its values. The
    // result must equal the route through the coefficients exactly.
    applyGaloisNtt(ntt, galois::nttPermutation(elt, 64), viaNtt);
    EXPECT_EQ(viaNtt, viaCoeff) << elt;
  }
}

} // namespace
} // namespace orvane::ckks
