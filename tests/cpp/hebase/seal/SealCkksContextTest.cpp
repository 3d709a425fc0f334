/*
 * Checks how a SEAL CKKS context turns a requirement into a prime chain, and which requirements it
 * turns away. A chain has one outer prime of about f + i bits that remains at chain index 0, a
 * middle prime of f bits per level, and a last prime used for keys. Feasibility answers with a
 * bool before anything is built, while init applies the same bounds, adds a few about the scale,
 * and throws a message naming the broken bound and values that work. Once initialised, a context
 * offers its scales, chain lookup, signature and printouts. Tables of cases pair each requirement
 * with an exact result or text.
 */
#include "SealTestUtils.h"
#include "ckks/Context.h"
#include "hebase/utils/AssertError.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <sstream>
#include <utility>
#include <vector>

namespace orvane::test {
namespace {

// ---------------------------------------------------------------- feasibility

struct FeasibilityCase
{
  const char* name;
  int slots;
  int depth;
  // Bits of each middle prime, and also the exponent of the scale. Together with the integer part
  // it gives the bits of an outer prime, at most 60.
  int frac;
  int integer;
  // 0 stands for insecure: the security table is then not applied, but the limits on ring, prime
  // size, chain length and depth still are.
  int level;
  bool bootstrappable;
  bool feasible;
};

class SealFeasibility : public ::testing::TestWithParam<FeasibilityCase>
{};

// Asks a fresh, uninitialised context, so no keys are generated whatever the answer.
TEST_P(SealFeasibility, MatchesTheSecurityTable)
{
  const FeasibilityCase& c = GetParam();
  HeConfigRequirement req = HeConfigRequirement::insecure(c.slots, c.depth, c.frac, c.integer);
  // The helper builds an insecure requirement; the case's level replaces that setting before the
  // query.
  req.securityLevel = c.level;
  req.bootstrappable = c.bootstrappable;
  EXPECT_EQ(SealCkksContext().isConfigRequirementFeasible(req), c.feasible);
}

// The modulus needs f x (d + 2) + 2 x i bits. The last row guards against trusting that sum alone:
// with f = 0 and depth 2000000000 it is just 40 bits, so the limit on the number of primes has to
// refuse it.
INSTANTIATE_TEST_SUITE_P(Cases, SealFeasibility,
                         ::testing::Values(
                             // 40 x 12 + 40 = 520 and 40 x 10 + 40 = 440 bits exceed 438; 40 x 9 + 40 = 400 fits.
                             FeasibilityCase{"slots8192_depth10", 8192, 10, 40, 20, 128, false, false},
                             FeasibilityCase{"slots8192_depth8", 8192, 8, 40, 20, 128, false, false},
                             FeasibilityCase{"slots8192_depth7", 8192, 7, 40, 20, 128, false, true},
                             FeasibilityCase{"level192_smallerTable", 8192, 7, 40, 20, 192, false, false},
                             FeasibilityCase{"primeAbove60Bits", 8192, 1, 45, 20, 128, false, false},
                             // Insecure: no more levels than the largest ring holds at 128 bits,
                             // 881 / 40 = 22 of 40 bits, 881 / 10 = 88 of 10 bits.
                             FeasibilityCase{"insecureDepthOfTheLargestRing", 512, 22, 40, 20, 0, false, true},
                             FeasibilityCase{"insecureBeyondTheLargestRing", 512, 23, 40, 20, 0, false, false},
                             FeasibilityCase{"insecureNoPrimeAbove60Bits", 512, 2, 50, 11, 0, false, false},
                             FeasibilityCase{"degreeOutsideTable", 32768, 1, 40, 20, 128, false, false},
                             FeasibilityCase{"insecureSlotsNotAPowerOfTwo", 1000, 1, 40, 20, 0, false, false},
                             FeasibilityCase{"insecureDegreeAboveEngineLimit", 65536, 1, 40, 20, 0, false, false},
                             FeasibilityCase{"bootstrappableNever", 8192, 7, 40, 20, 128, true, false},
                             // The engine holds at most 64 primes: d + 2 of them.
                             FeasibilityCase{"insecureSixtyFourPrimes", 512, 62, 10, 20, 0, false, true},
                             FeasibilityCase{"insecureSixtyFivePrimes", 512, 63, 10, 20, 0, false, false},
                             FeasibilityCase{"level256AtTheTop", 16384, 4, 40, 20, 256, false, true},
                             FeasibilityCase{"insecureZeroPrecisionHugeDepth", 512, 2000000000, 0, 20, 0, false,
                                             false}),
                         [](const auto& info) { return std::string(info.param.name); });

// These inputs get an exception instead of a false: a level above 256 has no table row, and an
// incomplete requirement cannot be judged.
TEST(SealCkksContextTest, FeasibilityRefusesLevelsAbove256AndIncompleteRequirements)
{
  SealCkksContext he;
  HeConfigRequirement req = HeConfigRequirement::insecure(512, 1, 40, 20);
  req.securityLevel = 300;
  // rfind with position 0 finds the text only at the very start, so this is a prefix check.
  EXPECT_EQ(errorOf([&] { he.isConfigRequirementFeasible(req); }).rfind("Security level above 256 not supported: ", 0),
            0U);
  HeConfigRequirement incomplete;
  incomplete.numSlots = 512;
  EXPECT_THROW(he.isConfigRequirementFeasible(incomplete), assert_error);
}

// The second argument is the ring degree, twice the slot count. Levels are rounded up to a table
// row, so -5 reads the 128 row and 150 the 192 row; level 0 has no limit. A degree outside the
// table gives 0, which no chain fits.
TEST(SealCkksContextTest, MaxPolyModulusLengthFollowsTheStandardTable)
{
  SealCkksContext he;
  EXPECT_EQ(he.getMaxPolyModulusLength(0, 16384), INT_MAX);
  EXPECT_EQ(he.getMaxPolyModulusLength(128, 16384), 438);
  EXPECT_EQ(he.getMaxPolyModulusLength(-5, 1024), 27);
  EXPECT_EQ(he.getMaxPolyModulusLength(150, 32768), 611);
  EXPECT_EQ(he.getMaxPolyModulusLength(256, 4096), 58);
  EXPECT_EQ(he.getMaxPolyModulusLength(128, 65536), 0);
  EXPECT_THROW(he.getMaxPolyModulusLength(257, 4096), std::runtime_error);
}

TEST(SealCkksContextTest, BestFeasibleDepthAndPrecision)
{
  SealCkksContext he;
  // A value of -1 marks the quantity to search for, here the depth.
  HeConfigRequirement req = HeConfigRequirement::insecure(8192, -1, 40, 10);
  req.securityLevel = 128;
  // (438 - 20) / 40 = 10, minus the two outer primes.
  EXPECT_EQ(he.getBestFeasibleMulDepth(req), 8);
  req.securityLevel = 0;
  // Insecure: 30, or fewer when the largest ring holds fewer levels (881 / 40 = 22).
  EXPECT_EQ(he.getBestFeasibleMulDepth(req), 22);
  req.fractionalPartPrecision = 20;
  // The largest ring would hold 881 / 20 = 44 levels, so it is the fixed cap of 30 that decides.
  EXPECT_EQ(he.getBestFeasibleMulDepth(req), 30);
  req.fractionalPartPrecision = 40;

  HeConfigRequirement prec = HeConfigRequirement::insecure(8192, 5, -1, 10);
  prec.securityLevel = 128;
  // (438 - 20) / 7 = 59, capped at 60 - 10.
  EXPECT_EQ(he.getBestFeasibleFractionalPartPrecision(prec), 50);
  prec.multiplicationDepth = 10;
  // Depth 10 makes 12 primes: (438 - 20) / 12 = 34 after rounding down, below the cap of 50.
  EXPECT_EQ(he.getBestFeasibleFractionalPartPrecision(prec), 34);
  // Insecure: capped by the prime, and by the levels the largest ring holds (881 / 20 = 44); the
  // precision found is always feasible.
  for (const auto& [depth, best] : std::vector<std::pair<int, int>>{{10, 50}, {20, 44}, {30, 29}}) {
    // Depth 10 would allow 88 bits per level, so the prime cap of 60 - 10 = 50 decides; at depth
    // 30 the ring decides with 881 / 30 = 29.
    SCOPED_TRACE(depth);
    HeConfigRequirement insecure = HeConfigRequirement::insecure(8192, depth, -1, 10);
    EXPECT_EQ(he.getBestFeasibleFractionalPartPrecision(insecure), best);
    insecure.fractionalPartPrecision = best;
    // Feeds the answer back into the feasibility check, so that the search and the check cannot
    // drift apart.
    EXPECT_TRUE(he.isConfigRequirementFeasible(insecure));
  }

  // Both quantities cannot be searched for at once: the precision search needs a depth, and -1
  // means there is none.
  HeConfigRequirement unset = HeConfigRequirement::insecure(8192, -1, 40, 10);
  EXPECT_TRUE(
      contains(errorOf([&] { he.getBestFeasibleFractionalPartPrecision(unset); }), "req.multiplicationDepth != -1"));
  // A depth of -2 would divide by d + 2 = 0.
  HeConfigRequirement negative = HeConfigRequirement::insecure(8192, -2, -1, 10);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { he.getBestFeasibleFractionalPartPrecision(negative); }),
            "multiplication depth must not be negative, got -2");
  // The search is a planning step for a context that is not set up yet; an initialised one refuses
  // it.
  EXPECT_THROW(sharedContext().getBestFeasibleMulDepth(req), std::runtime_error);
}

TEST(SealCkksContextTest, GenParamsLaysOutTheChain)
{
  SealCkksContext he;
  const ckks::EncryptionParameters parms = he.genParams(2048, 30, 3, 15);
  ASSERT_EQ(parms.coeffModulus().size(), 5u);
  // Outer primes have 30 + 15 = 45 bits, and the depth of 3 puts three 30-bit primes between them,
  // one for each rescale.
  const std::vector<int> bits{45, 30, 30, 30, 45};
  for (std::size_t j = 0; j < bits.size(); ++j)
    EXPECT_EQ(parms.coeffModulus()[j].bitCount(), bits[j]);
  // Without levels the two outer primes remain: one for the data and one for the keys.
  EXPECT_EQ(he.genParams(2048, 30, 0, 15).coeffModulus().size(), 2u);
  // A chain longer than the engine holds is refused before its bit sizes are listed.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { he.genParams(2048, 30, 2000000000, 15); }), "bit_sizes is invalid");
}

// ---------------------------------------------------------------- initialisation

struct LevelCase
{
  int requested;
  // The level the context reports afterwards. It must not be lower than requested, so 100 becomes
  // 128 and 150 becomes 192.
  int stored;
};

class SealSecurityLevel : public ::testing::TestWithParam<LevelCase>
{};

TEST_P(SealSecurityLevel, IsMappedUpward)
{
  // 4096 slots (degree 8192), chain 40 + 30 + 40 = 110 bits: within every table row.
  HeConfigRequirement req = HeConfigRequirement::insecure(4096, 1, 30, 10);
  req.securityLevel = GetParam().requested;
  // No public keys are needed to read the level, and leaving them out keeps initialisation quick.
  req.publicFunctions.clear();
  auto he = makeSeal(req);
  EXPECT_EQ(he->getSecurityLevel(), GetParam().stored);
}

INSTANTIATE_TEST_SUITE_P(Cases, SealSecurityLevel,
                         ::testing::Values(LevelCase{0, 0}, LevelCase{100, 128}, LevelCase{128, 128},
                                           LevelCase{150, 192}, LevelCase{256, 256}),
                         [](const auto& info) { return "requested" + std::to_string(info.param.requested); });

TEST(SealCkksContextTest, InitSaysWhichBoundAnInfeasibleRequirementBreaks)
{
  struct Row
  {
    // Doubles as the trace label, so a failing row can be told from its neighbours.
    const char* name;
    int slots, depth, frac, integer, level;
    std::vector<int> steps; // custom rotation steps (none: no rotations)
    bool bootstrappable;
    // The part of the message after the fixed prefix, compared in full.
    std::string bound;
  };
  // Suggested values must work if the rest stays as given: 20 + 40 and 15 + 45 both reach exactly
  // the 60 bits of the largest prime. In the row without a larger ring, (881 - 40) / 40 = 21
  // primes less the two outer ones give the depth of 19.
  const std::vector<Row> rows = {
      {"prime size",
       512,
       1,
       45,
       20,
       0,
       {},
       false,
       "integer part precision 20 plus fractional part precision 45 is 65 bits, above the 60 bits of the largest "
       "prime; each of these works with the other arguments as given: fractional_part_precision 40, "
       "integer_part_precision 15"},
      {"power of two", 1000, 1, 40, 20, 0, {}, false, "1000 slots: the slot count must be a power of two"},
      {"largest ring",
       65536,
       1,
       40,
       20,
       0,
       {},
       false,
       "65536 slots (ring degree 131072) exceed the largest ring, 32768 slots (ring degree 65536)"},
      {"number of primes",
       512,
       63,
       40,
       20,
       0,
       {},
       false,
       "multiplication depth 63 needs 65 primes, above the 64 a chain holds (depth 62)"},
      {"ring of the security table",
       256,
       1,
       40,
       20,
       128,
       {},
       false,
       "256 slots (ring degree 512) have no parameters at 128-bit security: it offers 1024 slots (ring degree 2048) "
       "to 16384 slots (ring degree 32768); num_slots 4096 works with the other arguments as given"},
      {"slots above the security table",
       32768,
       1,
       40,
       20,
       192,
       {},
       false,
       "32768 slots (ring degree 65536) have no parameters at 192-bit security: it offers 1024 slots (ring degree "
       "2048) to 16384 slots (ring degree 32768); num_slots 16384 works with the other arguments as given"},
      // 40 x 12 + 2 x 20 = 520 bits against 438; (438 - 40) / 40 - 2 = 7.
      {"modulus budget",
       8192,
       10,
       40,
       20,
       128,
       {},
       false,
       "multiplication depth 10 with fractional part precision 40 and integer part precision 20 needs 520 modulus "
       "bits (40 x 12 + 2 x 20), above the 438 that 8192 slots (ring degree 16384) allow at 128-bit security; depth "
       "7 fits there; 16384 slots hold depth 10"},
      // 16 x 2 + 2 x 12 = 56 bits against 54; 2048 slots hold 109 bits but take a scale of 2^17.
      {"modulus budget, a larger ring with a larger scale",
       1024,
       0,
       16,
       12,
       128,
       {},
       false,
       "multiplication depth 0 with fractional part precision 16 and integer part precision 12 needs 56 modulus "
       "bits (16 x 2 + 2 x 12), above the 54 that 1024 slots (ring degree 2048) allow at 128-bit security; num_slots "
       "2048 together with fractional_part_precision 17 holds depth 0"},
      // A requested level of 100 is served at 128 bits; no larger ring holds depth 30.
      {"modulus budget, no larger ring",
       16384,
       30,
       40,
       20,
       100,
       {},
       false,
       "multiplication depth 30 with fractional part precision 40 and integer part precision 20 needs 1320 "
       "modulus bits (40 x 32 + 2 x 20), above the 881 that 16384 slots (ring degree 32768) allow at 128-bit "
       "security; depth 19 fits there"},
      {"rotation step",
       512,
       1,
       40,
       20,
       0,
       {1, -512},
       false,
       "rotation step -512 is out of range for 512 slots: a step lies strictly between -512 and 512"},
      {"bootstrapping",
       512,
       1,
       40,
       20,
       0,
       {},
       true,
       "a SEAL_CKKS context cannot bootstrap; bootstrappable requirements run on the mockup context"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    HeConfigRequirement req = HeConfigRequirement::insecure(r.slots, r.depth, r.frac, r.integer);
    req.securityLevel = r.level;
    req.bootstrappable = r.bootstrappable;
    req.publicFunctions.clear();
    // A row without steps keeps the cleared functions, so a rotation complaint can come only from
    // the rows that list steps.
    if (!r.steps.empty()) {
      req.publicFunctions.rotate = CUSTOM_ROTATIONS;
      req.publicFunctions.rotationSteps = r.steps;
    }
    // The bool and the exception must agree: whatever init refuses here, feasibility has to refuse
    // too.
    EXPECT_FALSE(SealCkksContext().isConfigRequirementFeasible(req));
    EXPECT_EQ(errorOf<std::runtime_error>([&] { makeSeal(req); }),
              "Given configuration requirement is not feasible: " + r.bound);
  }
}

// A chain whose last prime has no room above the scale fails at the first encryption, and a scale
// too small against a fresh encryption's noise decrypts far off: initialisation refuses both with the
// values that work, while feasibility keeps its own bounds.
TEST(SealCkksContextTest, InitRefusesAChainThatCannotHoldTheScale)
{
  // 30 + 1 = 31 bits leave a single bit above the scale, taken by the sign, so nothing remains for
  // the integer part.
  const std::string room1 = "integer part precision 1 leaves no room above the scale 2^30 in the prime of 31 bits "
                            "(fractional_part_precision 30 plus integer_part_precision 1) that holds a ciphertext at "
                            "its last level: it needs 2 bits above the scale, for the sign and the integer part";
  const struct
  {
    const char* name;
    int slots, depth, frac, integer, level;
    // When both bounds are broken the message names the two changes together, as neither would be
    // enough alone. For 4096 slots the least precision is log2(8192) + 5 = 18.
    std::string refusal; // empty: accepted
  } rows[] = {
      {"integer part 1", 8192, 0, 30, 1, 128,
       room1 + "; each of these works with the other arguments as given: integer_part_precision 2"},
      {"integer part 1 with levels", 8192, 2, 30, 1, 128,
       "integer part precision 1 leaves no room above the scale 2^30 in the prime of 31 bits "
       "(fractional_part_precision 30 plus integer_part_precision 1) that holds a ciphertext at its last level: it "
       "needs 2 bits above the scale, for the sign and the integer part; each of these "
       "works with the other arguments as given: integer_part_precision 2"},
      {"integer part 2", 8192, 0, 30, 2, 128, ""},
      // 2^-3 off at most for 1024 slots: 2^16 >= 32 x 2048.
      {"scale at the threshold", 1024, 0, 16, 2, 0, ""},
      {"scale below the threshold", 1024, 0, 15, 10, 0,
       "fractional part precision 15 gives a scale of 2^15, too small against the noise of a fresh encryption at "
       "1024 slots (ring degree 2048), which grows with the ring degree: decrypted values would be off by up to about "
       "2^-3; 1024 slots (ring degree 2048) take fractional_part_precision 16 or more (log2 of the ring degree plus "
       "5); each of these works with the other arguments as given: fractional_part_precision 16, num_slots 512"},
      {"both short", 4096, 0, 16, 1, 128,
       "integer part precision 1 leaves no room above the scale 2^16 in the prime of 17 bits "
       "(fractional_part_precision 16 plus integer_part_precision 1) that holds a ciphertext at its last level: it "
       "needs 2 bits above the scale, for the sign and the integer part; "
       "integer_part_precision 2 together with fractional_part_precision 18 works with the other arguments as "
       "given"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HeConfigRequirement req = HeConfigRequirement::insecure(row.slots, row.depth, row.frac, row.integer);
    req.securityLevel = row.level;
    // Rotation and conjugation keys play no part in these bounds, so they are not generated for
    // the accepted rows.
    req.publicFunctions.rotate = NO_ROTATIONS;
    req.publicFunctions.conjugate = ConjugationSupport::FALSE;
    // Feasibility says yes for every row, including those that init refuses below. Callers
    // therefore cannot take a yes as a promise that init succeeds.
    EXPECT_TRUE(SealCkksContext().isConfigRequirementFeasible(req));
    if (row.refusal.empty()) {
      auto he = makeSeal(req);
      // Index 0 is the tightest place, where the first prime alone must hold the scaled value, its
      // sign and the noise.
      auto c = encryptAt(*he, {0.5, -0.5}, 0);
      // 0.125 is the 2^-3 that the refusal text gives as the largest error, so the row at the
      // threshold must just stay below it.
      EXPECT_LT(maxError(*c, {0.5, -0.5}), 0.125);
      continue;
    }
    // Created directly and not through the helper, so that the object is still at hand after the
    // exception and can be checked for being uninitialised.
    auto he = std::make_shared<SealCkksContext>();
    EXPECT_EQ(errorOf<std::runtime_error>([&] { he->init(req); }),
              "Given configuration requirement is not feasible: " + row.refusal);
    EXPECT_FALSE(he->isInitialized());
  }
}

// At depth 0 the first prime alone holds a fresh ciphertext: it takes a bit more than f + i, so
// that values below 2^(i - 1) (what chain index 0 holds at every depth) fit under half of it, as
// constants and as mixed slots, and values near 2^i too where the largest prime and the modulus
// budget leave room for the bit (a fresh ciphertext of a deeper chain holds them as well).
TEST(SealCkksContextTest, DepthZeroChainHoldsTheIntegerPart)
{
  const struct
  {
    const char* name;
    int slots, frac, integer, level;
    // Normally f + i + 1, as in 30 + 3 + 1 = 34. It stays at f + i where that is already 60, or
    // where two primes use up the budget, as with 2 x 27 = 54.
    int primeBits;   // of both primes of the chain
    bool nearTwoToI; // 0.9 x 2^i fits as well
  } rows[] = {
      {"128-bit, 3 integer bits", 8192, 30, 3, 128, 34, true},
      {"128-bit, 12 integer bits", 8192, 30, 12, 128, 43, true},
      {"2 slots at the smallest scale", 2, 7, 2, 0, 10, true},
      {"2 slots, 20 fractional bits", 2, 20, 3, 0, 24, true},
      {"64 slots at the smallest scale", 64, 12, 3, 0, 16, false},
      // 2 x 27 bits is the whole budget of 1024 slots at 128 bits: the chain keeps f + i.
      {"128-bit, no budget for the bit", 1024, 16, 11, 128, 27, false},
      // f + i = 60 is the largest prime already.
      {"largest prime", 512, 50, 10, 0, 60, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HeConfigRequirement req = HeConfigRequirement::insecure(row.slots, 0, row.frac, row.integer);
    req.securityLevel = row.level;
    req.publicFunctions.rotate = NO_ROTATIONS;
    req.publicFunctions.conjugate = ConjugationSupport::FALSE;
    auto he = makeSeal(req);
    ASSERT_EQ(he->getTopChainIndex(), 0);
    EXPECT_EQ(he->getBitCountAtChainIndex(0), row.primeBits);
    // Index 1 lies above the top index 0 and is the key prime, which gets the same extra bit as
    // the data prime.
    EXPECT_EQ(he->getBitCountAtChainIndex(1), row.primeBits);
    // A fresh ciphertext decrypts within 2^-(f - log2(ring degree) - 2) (freshNoiseText).
    const double bound = std::exp2(-(row.frac - std::log2(2.0 * row.slots) - 2));
    // For i = 3 this is 3.6, just under the 4 that is expected at every depth; the optional second
    // magnitude is 7.2, just under 8. The error bound above gives 2^-14 for 8192 slots and f = 30
    // (30 - 14 - 2).
    std::vector<double> magnitudes{0.9 * std::exp2(row.integer - 1)};
    if (row.nearTwoToI)
      magnitudes.push_back(0.9 * std::exp2(row.integer));
    for (double m : magnitudes) {
      SCOPED_TRACE(m);
      // A constant vector encodes into a single coefficient, which then carries the full scaled
      // value, the worst case for the sign bit.
      const std::vector<double> constant(row.slots, -m);
      std::vector<double> mixed(row.slots, 0.5);
      // Even slots hold 0.5 while odd ones alternate between m and -m, which spreads the values
      // over many coefficients instead of one.
      for (int j = 1; j < row.slots; j += 2)
        mixed[j] = j % 4 == 1 ? m : -m;
      for (const std::vector<double>& vals : {constant, mixed})
        EXPECT_LT(maxError(*encryptAt(*he, vals, 0), vals), bound);
    }
    // Beyond half the prime the encoding would wrap: refused.
    const std::vector<double> beyond(row.slots, 17.0 / 16 * std::exp2(row.primeBits - row.frac - 1));
    // With 34-bit primes and f = 30 the refused value is 17/16 x 2^3 = 8.5. Scaled, it exceeds
    // half the prime and would decode with the wrong sign, so the encoder has to object before
    // encrypting.
    EXPECT_TRUE(
        contains(errorOf<std::invalid_argument>([&] { encryptAt(*he, beyond, 0); }), "encoded values are too large"));
  }
}

TEST(SealCkksContextTest, SecurityLevelAbove256NamesTheLevelsOffered)
{
  // The level is refused before the rest of the requirement matters, so a small one at depth 1
  // will do.
  HeConfigRequirement req = smallReq(1);
  req.securityLevel = 300;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { makeSeal(req); }),
            "Security level above 256 not supported: requested 300; the levels offered are 0 (insecure), 128, 192 "
            "and 256");
}

// Keys grow as the square of the depth: an insecure requirement deeper than the largest ring
// holds is refused with its figures before any key is made, also when it was loaded from bytes.
TEST(SealCkksContextTest, InsecureDepthIsBoundedByTheLargestRing)
{
  const struct
  {
    int slots, depth, frac;
    // The limit counts the levels alone and not the outer primes: 22 x 40 = 880 bits pass and 23 x
    // 40 = 920 do not. In the same way 44 levels of 20 bits pass and 45 do not.
    std::string message; // empty: accepted
  } rows[] = {
      {16, 22, 40, ""},
      {16, 23, 40,
       ": multiplication depth 23 needs 23 levels of 40 bits (920 bits), but the largest ring (degree 32768) holds "
       "881 bits at the 128-bit security level, 22 such levels; an insecure requirement may not ask for more"},
      {1024, 40, 40,
       ": multiplication depth 40 needs 40 levels of 40 bits (1600 bits), but the largest ring (degree 32768) holds "
       "881 bits at the 128-bit security level, 22 such levels; an insecure requirement may not ask for more"},
      {16, 44, 20, ""},
      {16, 45, 20,
       ": multiplication depth 45 needs 45 levels of 20 bits (900 bits), but the largest ring (degree 32768) "
       "holds 881 bits at the 128-bit security level, 44 such levels; an insecure requirement may not ask for more"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.depth) + " levels of " + std::to_string(row.frac) + " bits");
    // Through saved bytes, as a requirement may arrive.
    std::stringstream bytes;
    // The byte round trip matters because a loaded requirement must meet the same bound as one
    // built in code.
    HeConfigRequirement::insecure(row.slots, row.depth, row.frac, 10).save(bytes);
    HeConfigRequirement req;
    req.load(bytes);
    auto he = std::make_shared<SealCkksContext>();
    if (row.message.empty()) {
      // 16 slots mean a ring of degree 32, so even the deepest accepted chains generate their keys
      // quickly.
      EXPECT_NO_THROW(he->init(req));
      EXPECT_EQ(he->getTopChainIndex(), row.depth);
      continue;
    }
    EXPECT_EQ(errorOf<std::runtime_error>([&] { he->init(req); }),
              "Given configuration requirement is not feasible" + row.message);
    // A refused init must leave the context unusable and not half set up.
    EXPECT_FALSE(he->isInitialized());
    EXPECT_FALSE(he->isConfigRequirementFeasible(req));
  }
}

TEST(SealCkksContextTest, RegistryClonesAreUninitialisedDefaults)
{
  ASSERT_TRUE(HeContext::isRegisteredHeContext("SEAL_CKKS"));
  // The registry hands out contexts by cloning, so a clone carries the type but neither keys nor
  // parameters: it starts from the defaults and needs its own init.
  auto clone = std::dynamic_pointer_cast<SealCkksContext>(sharedContext().clone());
  ASSERT_NE(clone, nullptr);
  EXPECT_FALSE(clone->isInitialized());
  EXPECT_EQ(clone->getSecurityLevel(), 128);
  EXPECT_TRUE(clone->getUseAccurateScaling());
  EXPECT_EQ(sharedContext().getContextFileHeaderCode(), "SEAL_CKKS");
  EXPECT_EQ(sharedContext().slotCount(), 512);
  EXPECT_EQ(sharedContext().getTopChainIndex(), 3);
  // There is no slot count before init, so the call throws instead of returning a number that
  // could be used by mistake.
  EXPECT_THROW(clone->slotCount(), std::runtime_error);
  EXPECT_THROW(sharedContext().createAbstractBootstrapEvaluator(BootstrapConfig()), std::runtime_error);
}

TEST(SealCkksContextTest, TraitsAreThoseOfTheCkksBackend)
{
  // Traits describe the backend and not one parameter set, so an uninitialised context already
  // answers.
  const SealCkksContext he;
  const HeTraits& t = he.getTraits();
  EXPECT_TRUE(t.getSupportsExplicitRescale());
  EXPECT_TRUE(t.getUsesChainIndices());
  EXPECT_TRUE(t.getArithmeticRequiresDefaultScale());
  EXPECT_TRUE(t.getSupportsExplicitChainIndices());
  EXPECT_TRUE(t.getSupportsComplexNumbers());
  EXPECT_TRUE(t.getSupportsValuesLimitation());
  EXPECT_TRUE(t.getSupportsScaledEncoding());
  EXPECT_TRUE(t.getSupportsSecKeySeed());
  EXPECT_TRUE(t.getSupportsHandleTransparentCiphertexts());
  // Both bootstrapping traits are off, in line with the refusal of bootstrappable requirements by
  // feasibility and init.
  EXPECT_FALSE(t.getSupportsCKKSBootstrapping());
  EXPECT_FALSE(t.getSupportsBootstrapping());
  EXPECT_FALSE(t.getIsMockup());
}

// The engine's pool keeps freed polynomial blocks of 64 KiB and more (a one-prime polynomial of 4096
// slots and more), up to 1 GiB; the run-memory estimates read both through the context.
TEST(SealCkksContextTest, ThePoolFiguresAreTheEngines)
{
  const SealCkksContext he;
  // 4096 slots mean degree 8192, and 8192 words of 8 bytes are exactly these 64 KiB, the smallest
  // block the pool keeps.
  EXPECT_EQ(he.getMemoryPoolMinBlockBytes(), int64_t{64} << 10);
  EXPECT_EQ(he.getMemoryPoolCapBytes(), int64_t{1} << 30);
}

// ---------------------------------------------------------------- signature

TEST(SealCkksContextTest, SignatureNamesTheParameters)
{
  // 8192 slots: the 240-bit chain does not fit the 218 bits of 4096 slots at level 128.
  HeConfigRequirement req(8192, 3, 40, 20, 128);
  req.publicFunctions.clear();
  auto he = std::make_shared<SealCkksContext>();
  he->initAndSaveOrLoad(req);
  // DEG is twice the slot count, MID the bits of the middle primes, EXT what an outer prime has
  // beyond those (60 - 40 = 20) and D the depth. The ending tells secure from insecure.
  EXPECT_EQ(he->getSignature(), "context_SEAL_KEY_DEG16384_MID40_EXT20_D3_SEC");
  // Saved and loaded, it reports the same signature.
  std::stringstream saved;
  he->save(saved);
  // The loaded context has to derive the same text from its restored state, as it was not given
  // the requirement again.
  EXPECT_EQ(loadHeContext(saved)->getSignature(), "context_SEAL_KEY_DEG16384_MID40_EXT20_D3_SEC");

  HeConfigRequirement flat = smallReq(0);
  flat.publicFunctions.clear();
  // At depth 0 there are no middle primes to read, so the 60 bits of the outer primes appear as
  // MID and nothing is left for EXT.
  EXPECT_EQ(makeSeal(flat)->getSignature(), "context_SEAL_KEY_DEG1024_MID60_EXT0_D0_INSEC");
  EXPECT_EQ(SealCkksContext().getSignature(), "");
}

TEST(SealCkksContextTest, InconsistentSignatureIsRefused)
{
  // A depth-0 chain cannot produce the signature the requirement implies.
  HeConfigRequirement req = smallReq(0);
  // Signatures depend on the chain alone, so the keys are left out.
  req.publicFunctions.clear();
  SealCkksContext he;
  // The exception says only that the signatures differ; the two texts go to standard output and
  // have to be captured there. Capture starts before the call and ends at GetCapturedStdout.
  testing::internal::CaptureStdout();
  EXPECT_EQ(errorOf([&] { he.initAndSaveOrLoad(req); }), "inconsistent signatures");
  const std::string printed = testing::internal::GetCapturedStdout();
  // The old signature comes from the requirement (40 and 20 bits), the new one from the chain that
  // was built (60 and 60), which is why depth 0 makes them disagree.
  EXPECT_TRUE(contains(printed, "old signature = context_SEAL_KEY_DEG1024_MID40_EXT20_D0_INSEC"));
  EXPECT_TRUE(contains(printed, "new signature = context_SEAL_KEY_DEG1024_MID60_EXT0_D0_INSEC"));
  // The mismatch shows up after the chain was built, yet the context must not count as
  // initialised.
  EXPECT_FALSE(he.isInitialized());
}

// ---------------------------------------------------------------- chain and scales

TEST(SealCkksContextTest, AccurateScalesCloseTheChain)
{
  const SealCkksContext& he = sharedContext();
  const std::vector<uint64_t> p = *he.getModulusChain();
  // Depth 3 has five primes, but the modulus chain lists the four that hold data; the key prime is
  // left out.
  ASSERT_EQ(p.size(), 4u);
  // s^7 = p1 p2^2 p3^4, entry j-1 = entry j squared over p_j, and entry 0 = entry 3 = s.
  const double s = std::pow(double(p[1]) * std::pow(double(p[2]), 2) * std::pow(double(p[3]), 4), 1.0 / 7);
  // The top scale is chosen so that three rounds of squaring and dividing by a prime return to it.
  // The scale then neither grows nor shrinks along the chain.
  EXPECT_NEAR(he.getAccurateScale(3) / s, 1.0, 1e-14);
  EXPECT_EQ(he.getDefaultScale(), he.getAccurateScale(3));
  // Compares exactly, since a multiply reaches the scale by this same calculation and must hit the
  // table entry to the last bit.
  for (int j = 3; j >= 1; --j)
    EXPECT_EQ(he.getAccurateScale(j - 1), he.getAccurateScale(j) * he.getAccurateScale(j) / double(p[j]));
  EXPECT_NEAR(he.getAccurateScale(0) / he.getAccurateScale(3), 1.0, 1e-12);
  // Index 4 is the key level, which holds no ciphertexts and so has no scale.
  EXPECT_THROW(he.getAccurateScale(4), assert_error);
}

TEST(SealCkksContextTest, AccurateScalesOfShortChains)
{
  HeConfigRequirement one = smallReq(1);
  one.publicFunctions.clear();
  auto he1 = makeSeal(one);
  // With one level the closing condition is s x s / p1 = s, so the scale equals the prime itself
  // and both entries are p1.
  const double p1 = double((*he1->getModulusChain())[1]);
  EXPECT_EQ(he1->getAccurateScale(1), p1);
  EXPECT_EQ(he1->getAccurateScale(0), p1);
  EXPECT_EQ(he1->getDefaultScale(), p1);

  // Depth 0 rescales never, so the default scale stays 2^f (never 1).
  HeConfigRequirement zero = smallReq(0);
  zero.publicFunctions.relinearize = false;
  auto he0 = makeSeal(zero);
  EXPECT_EQ(he0->getDefaultScale(), std::ldexp(1.0, 40));
  EXPECT_EQ(he0->getAccurateScale(0), std::ldexp(1.0, 40));
  auto c = encryptAt(*he0, {1.5, -2.25}, 0);
  // Shows that the depth 0 scale is usable in practice: values must survive encryption with just
  // the first prime.
  EXPECT_LT(maxError(*c, {1.5, -2.25}), TOL);
}

TEST(SealCkksContextTest, WithoutAccurateScalingTheDefaultScaleIsAPowerOfTwo)
{
  const SealCkksContext& he = sharedContextNoAccurate();
  EXPECT_EQ(he.getDefaultScale(), std::ldexp(1.0, 40));
  EXPECT_EQ(errorOf([&] { he.getAccurateScale(1); }), "Accurate scaling is not enabled");
  // A new context has accurate scaling enabled by default, so the missing initialisation is what
  // this call complains about, not the setting.
  EXPECT_EQ(errorOf([&] { SealCkksContext().getAccurateScale(1); }), "This context has not been initialized");
  auto initialised = std::make_shared<SealCkksContext>();
  HeConfigRequirement req = smallReq(1);
  req.publicFunctions.clear();
  initialised->init(req);
  // The default scale and the table are fixed by init, so changing the setting afterwards would
  // leave them out of step with it. It has to be chosen before.
  EXPECT_EQ(errorOf([&] { initialised->setUseAccurateScaling(false); }), "This context is already initialized");
}

TEST(SealCkksContextTest, ChainNavigation)
{
  const SealCkksContext& he = sharedContext();
  const ckks::Context& ctx = he.getSealContext();
  // Chain indices count upward from the last level, while the engine's levels are walked from the
  // first downward. Index 3 is therefore the first data level, and index 4, one above the top, is
  // the key level.
  EXPECT_EQ(he.getParmsId(3), ctx.firstDataLevel().id());
  EXPECT_EQ(he.getParmsId(4), ctx.keyLevel().id());
  EXPECT_EQ(he.getParmsId(0), ctx.lastLevel().id());
  // Negative indices are clamped to the last level, whereas an index above the key level is an
  // error.
  EXPECT_EQ(he.getParmsId(-2), ctx.lastLevel().id());
  EXPECT_EQ(errorOf([&] { he.getParmsId(5); }), "illegal chain index count");
  EXPECT_EQ(he.getChainIndexOfLevel(he.getParmsId(2)), 2);
  // An identifier that belongs to no level gives -1 and no exception, so callers have to check the
  // result before using it as an index.
  EXPECT_EQ(he.getChainIndexOfLevel(ckks::LEVEL_ID_ZERO), -1);
  // The total at index 3 covers the data primes up to it, 60 + 3 x 40 = 180, while the single
  // count at index 4 is the key prime alone.
  EXPECT_EQ(he.getTotalBitCountAtChainIndex(3), 60 + 40 * 3);
  EXPECT_EQ(he.getTotalBitCountAtChainIndex(-1), 0);
  EXPECT_EQ(he.getBitCountAtChainIndex(4), 60);
  EXPECT_EQ(errorOf([] { SealCkksContext().getModulusChain(); }), "Context not set");
}

TEST(SealCkksContextTest, MaxAllowedValues)
{
  // p0 of 60 bits and scale 2^40: 2^18 - 1 at chain index 0, 2^40 times more per index.
  const std::vector<double> m = sharedContext().getMaxAllowedValues();
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0], std::exp2(18) - 1);
  // Two more primes of 40 bits add 80 to the exponent 18. In double precision 2^98 - 1 rounds to
  // 2^98, and it does so on both sides, so the exact comparison holds.
  EXPECT_EQ(m[2], std::exp2(98) - 1);
  // From index 3 down to 1 is a distance of two primes, which allows as much as entry 2.
  EXPECT_EQ(sharedContext().getMaxAllowedValueByRange(3, 1), m[2]);
}

// These queries make sense only for contexts that bootstrap, so they fail loudly instead of
// returning an index.
TEST(SealCkksContextTest, BootstrappingQueriesAreRefused)
{
  EXPECT_THROW(sharedContext().getMinChainIndexForBootstrapping(), assert_error);
  EXPECT_THROW(sharedContext().getChainIndexAfterBootstrapping(), assert_error);
  HeConfigRequirement req = smallReq(2);
  // Makes the requirement infeasible for this backend; the error then quotes the feasibility
  // condition that failed.
  req.bootstrappable = true;
  EXPECT_TRUE(
      contains(errorOf([&] { SealCkksContext().getBootstrapChainIndexes(req); }), "isConfigRequirementFeasible(req)"));
}

// ---------------------------------------------------------------- printing

// The detailed printout ends with the memory of the public keys: degree 1024 and depth 3 give
// 5 primes at the key level, so the public key is 2 x 5 x 1024 words (80 KB) and each
// key-switching key (relinearisation, or one rotation or conjugation) 4 digits of that (320 KB).
struct KeyMemoryCase
{
  const char* name;
  bool encrypt;
  bool relinearize;
  RotationSetType rotate;
  ConjugationSupport conjugate;
  // The expected text after the label. Sizes are in MiB with two decimals at most: 80 KB prints as
  // 0.08 and 320 KB as 0.31.
  std::string line;
};

class SealKeyMemory : public ::testing::TestWithParam<KeyMemoryCase>
{};

TEST_P(SealKeyMemory, DetailedPrintoutTellsIt)
{
  const KeyMemoryCase& c = GetParam();
  HeConfigRequirement req = smallReq(3, c.rotate, c.conjugate);
  // Encryption and relinearisation are set separately because the helper takes just the depth and
  // the rotation and conjugation choices.
  req.publicFunctions.encrypt = c.encrypt;
  req.publicFunctions.relinearize = c.relinearize;
  auto he = makeSeal(req);
  std::ostringstream detailed;
  he->debugPrint("", VERBOSITY_DETAILED, detailed);
  EXPECT_TRUE(contains(detailed.str(), "key memory                   : " + c.line + "\n")) << detailed.str();
  std::ostringstream regular;
  he->debugPrint("", VERBOSITY_REGULAR, regular);
  // The regular form must stay a single line without key figures.
  EXPECT_EQ(regular.str(), "context SealCkksContext: slots=512, security=0\n");
}

// Default rotations use the steps 1 to 256 in both directions. That is 9 + 9 = 18, but 256 left
// equals 256 right at 512 slots, which leaves 17 keys: 17 x 320 KB = 5440 KB, or 5.31 MiB. With
// the other 400 KB the total is 5.7 MiB.
INSTANTIATE_TEST_SUITE_P(
    Cases, SealKeyMemory,
    ::testing::Values(
        KeyMemoryCase{"none", false, false, NO_ROTATIONS, ConjugationSupport::FALSE,
                      "0 MiB (public 0 MiB, relinearization 0 MiB, rotation and conjugation 0 MiB in 0 keys)"},
        KeyMemoryCase{"publicOnly", true, false, NO_ROTATIONS, ConjugationSupport::FALSE,
                      "0.08 MiB (public 0.08 MiB, relinearization 0 MiB, rotation and conjugation 0 MiB in 0 keys)"},
        KeyMemoryCase{"publicAndRelin", true, true, NO_ROTATIONS, ConjugationSupport::FALSE,
                      "0.39 MiB (public 0.08 MiB, relinearization 0.31 MiB, rotation and conjugation 0 MiB in 0 "
                      "keys)"},
        KeyMemoryCase{"conjugation", true, true, NO_ROTATIONS, ConjugationSupport::TRUE,
                      "0.7 MiB (public 0.08 MiB, relinearization 0.31 MiB, rotation and conjugation 0.31 MiB in 1 "
                      "keys)"},
        // 17 distinct rotations of the power-of-two steps at 512 slots.
        KeyMemoryCase{"defaultRotations", true, true, DEFAULT_ROTATIONS, ConjugationSupport::FALSE,
                      "5.7 MiB (public 0.08 MiB, relinearization 0.31 MiB, rotation and conjugation 5.31 MiB in 17 "
                      "keys)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Other tools and people read these texts, so layout, tabs and line ends are compared, not just
// the figures.
TEST(SealCkksContextTest, PrintedForms)
{
  HeConfigRequirement req(4096, 1, 40, 20, 128);
  req.publicFunctions.clear();
  auto he = makeSeal(req);
  std::ostringstream regular;
  he->debugPrint("", VERBOSITY_REGULAR, regular);
  EXPECT_EQ(regular.str(), "context SealCkksContext: slots=4096, security=128\n");

  std::ostringstream detailed;
  he->debugPrint("t", VERBOSITY_EXTRA_DETAILED, detailed);
  EXPECT_TRUE(contains(detailed.str(), "SEAL-CKKS-SDK Context: t\n"));
  EXPECT_TRUE(contains(detailed.str(), "modulusChainBits={ 60 40 60 }\n"));
  // The extra detailed form also lists the key level, at index 2, one above the top data index of
  // this depth 1 chain.
  EXPECT_TRUE(contains(detailed.str(), "chain index                  : 2\n"));
  EXPECT_TRUE(contains(detailed.str(), "total_coeff_modulus={"));

  std::ostringstream plain;
  he->print(plain);
  // 160 is the sum over the complete chain, key prime included, and not the bits open to a
  // ciphertext.
  EXPECT_EQ(plain.str(), "CKKS\n\tpoly_modulus_degree: 8192\n\tcoeff_modulus size: 160 (60 + 40 + 60) bits\n"
                         "\tslot count: 4096\n");

  std::ostringstream sig;
  he->printSignature(sig);
  // The context id is not compared, as it differs between contexts; the test checks the text on
  // either side of it.
  EXPECT_TRUE(contains(sig.str(), "SEAL CKKS context. Context id="));
  EXPECT_TRUE(contains(sig.str(), "(WITH SECRET KEY)\nPolyDegree=8192\nSecurityLevel=128\nDefault scale=2^40\n"));

  std::ostringstream none;
  // Printing must work before init, so that a context in this state can still be looked at while
  // debugging.
  SealCkksContext().debugPrint("", VERBOSITY_REGULAR, none);
  EXPECT_EQ(none.str(), "uninitialized SEAL CKKS context\n");
  std::ostringstream notSet;
  SealCkksContext().print(notSet);
  EXPECT_EQ(notSet.str(), "Context not set");
}

} // namespace
} // namespace orvane::test
