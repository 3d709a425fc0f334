/*
 * Checks how MinHash turns weighted shingles into a signature of numBands * sizeBands values, then
 * into one SHA-256 digest per band. A shingle's leading number is its weight; its text is hashed
 * to 64 bits, permuted with the configured coefficients A and B, weighted, and reduced to a
 * minimum per permutation. Known answers pin the whole path, while other tests isolate one stage
 * by choosing weight 1, an empty list or A = 0. The remaining tests cover refused configurations,
 * refused shingles and the printed form.
 */
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "er/ErTestUtils.h"
#include "er/crypto/Sha256.h"
#include "er/minhash/MinHash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

using orvane::er::Hash256;
using orvane::er::MinHash;
using orvane::er::RecordLinkageConfig;
using orvane::er::Sha256;
using orvane::er::test::ConfigBody;
using orvane::er::test::loadErConfig;
using orvane::er::test::makeErConfig;
using orvane::test::errorOf;

namespace {

// 2^32 - 1 serves both as the largest signature value, which an empty list yields, and as the mask
// for the low 32 bits.
constexpr uint64_t minHashC = 4294967295ULL;

std::vector<std::string> hexOf(const std::vector<Hash256>& digests)
{
  std::vector<std::string> res;
  for (const Hash256& d : digests)
    res.push_back(d.toHex());
  return res;
}

} // namespace

TEST(MinHash, RefusesIncompleteConfiguration)
{
  const RecordLinkageConfig config;
  // The constructor itself must throw, so the object is built inside the lambda.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { MinHash m(config); }), "RecordLinkageConfig is not fully initialized");
}

// The first four digest bytes, read as a signed 32-bit number and sign-extended.
TEST(MinHash, ShingleHashSignExtends)
{
  const RecordLinkageConfig config = makeErConfig();
  const MinHash minHash(config);
  // SHA-256("hello") begins 2c f2 4d ba.
  EXPECT_EQ(minHash.Sha256Hash32("hello"), 0x2cf24dbaULL);
  // SHA-256("1_ann_0_0") begins with a byte of 0x80 or more.
  const uint64_t h = minHash.Sha256Hash32("1_ann_0_0");
  EXPECT_EQ(h, 18446744072548722779ULL);
  // The bound is 0xFFFFFFFF00000000: a set sign bit must fill the whole upper half.
  EXPECT_GE(h, ~uint64_t(0) - 0xFFFFFFFFULL);
  const Hash256 d = Sha256::digest("1_ann_0_0");
  // The first byte is widened before its shift because, at 0x80 or more, shifting it by 24 would
  // not fit a signed int.
  EXPECT_EQ(h & 0xFFFFFFFFULL, (uint64_t(d.bytes[0]) << 24) | (d.bytes[1] << 16) | (d.bytes[2] << 8) | d.bytes[3]);
}

// Known answer from tests/cpp/er/make_known_answers.py (weights 1, 2, 3, 7 and 9).
TEST(MinHash, SignatureAndBandsKnownAnswer)
{
  const RecordLinkageConfig config = makeErConfig(2, 3);
  const MinHash minHash(config);
  const std::vector<std::string> shingles = {"1_ann_0_0", "2_nn-_0_0", "3_n-l_0_0_1", "7_-le_0_1", "9_lee_0_1"};
  // Two bands of three give six values; the first three feed the first band digest and the last
  // three the second.
  EXPECT_EQ(minHash.genMinHashes(shingles),
            (std::vector<uint64_t>{238912512, 463360000, 590929600, 60756372, 109644344, 49162112}));
  EXPECT_EQ(hexOf(minHash.genBandHashes(shingles)),
            (std::vector<std::string>{"5c61c27ca83d46c03b3fbfd5439a8abce7861c82550a3eaf3a93ecf22613c4ec",
                                      "19cffd35863e11bbe886f1824c61abc959d764d30490907979659fdb323de42a"}));

  // Order and repeats do not matter.
  std::vector<std::string> shuffled = {"9_lee_0_1", "1_ann_0_0", "7_-le_0_1", "1_ann_0_0", "3_n-l_0_0_1", "2_nn-_0_0"};
  EXPECT_EQ(minHash.genBandHashes(shuffled), minHash.genBandHashes(shingles));
  std::reverse(shuffled.begin(), shuffled.end());
  EXPECT_EQ(minHash.genBandHashes(shuffled), minHash.genBandHashes(shingles));
}

TEST(MinHash, EmptyListDigestsMaximalValues)
{
  const RecordLinkageConfig config = makeErConfig(2, 3);
  const MinHash minHash(config);
  EXPECT_EQ(minHash.genMinHashes({}), std::vector<uint64_t>(6, minHashC));
  std::vector<unsigned char> band;
  // Three values of eight bytes each make a band. 2^32 - 1 is laid out low byte first, as FF FF FF
  // FF 00 00 00 00, so the digest depends on this byte order.
  for (int i = 0; i < 24; ++i)
    band.push_back(i % 8 < 4 ? 0xFF : 0);
  const std::vector<Hash256> digests = minHash.genBandHashes({});
  ASSERT_EQ(digests.size(), 2u);
  EXPECT_EQ(digests[0], Sha256::digest(band));
  EXPECT_EQ(digests[1], Sha256::digest(band));
  EXPECT_EQ(digests[0].toHex(), "4551e900e76eea6b3b18e22e4e0e1da4ef024c8923f3531fe140fe92a164b906");
}

// A single weight-1 shingle: value i is the low 32 bits of ((A[i] h + B[i]) mod 2^64) mod (2^61 - 1).
TEST(MinHash, SingleShingleIsThePermutedHash)
{
  const RecordLinkageConfig config = makeErConfig(16, 4);
  const MinHash minHash(config);
  for (const char* s : {"1_abc_0_0", "1_xyz_1_0", "1_-q_0_1"}) {
    SCOPED_TRACE(s);
    const uint64_t h = minHash.Sha256Hash32(s);
    const std::vector<uint64_t> sig = minHash.genMinHashes({s});
    ASSERT_EQ(sig.size(), 64u);
    for (std::size_t i = 0; i < sig.size(); ++i) {
      // The product and sum wrap at 64 bits before the remainder is taken; wider arithmetic would
      // give other signatures.
      const uint64_t expected = ((config.getMinHashA()[i] * h + config.getMinHashB()[i]) % MinHash::prime) & minHashC;
      ASSERT_EQ(sig[i], expected) << "permutation " << i;
    }
  }
}

// The weighting of a value v by weight w, against make_known_answers.py: a loaded configuration
// with A = 0 and B = v makes every shingle's permuted value v.
TEST(MinHash, WeightingKnownAnswers)
{
  struct Row
  {
    uint64_t v;
    std::vector<uint64_t> byWeight; // weights 1, 2, 3, 9
  };
  const std::vector<Row> rows = {
      {0, {0, 0, 0, 0}},
      {1, {1, 0, 0, 0}},
      {2147483648ULL, {2147483648ULL, 1257966796, 886049472, 318365696}},
      {4294966295ULL, {4294966295ULL, 4292894864ULL, 4268335104ULL, 3505909504ULL}},
      // Single precision rounds v / c to 1: the weighting gives 2^32, the minimum stays c.
      {4294967294ULL, {4294967294ULL, 4294901759ULL, minHashC, minHashC}},
      {minHashC, {minHashC, minHashC, minHashC, minHashC}},
  };
  const int weights[] = {1, 2, 3, 9};
  for (const Row& row : rows) {
    ConfigBody body;
    // With A = 0 the shingle's hash drops out, leaving only v and the weight prefix to decide the
    // result.
    body.a = {0};
    body.b = {row.v};
    const RecordLinkageConfig config = loadErConfig(body);
    const MinHash minHash(config);
    for (int k = 0; k < 4; ++k) {
      SCOPED_TRACE("v=" + std::to_string(row.v) + " w=" + std::to_string(weights[k]));
      const std::vector<uint64_t> sig = minHash.genMinHashes({std::to_string(weights[k]) + "_s_0_0"});
      EXPECT_EQ(sig, std::vector<uint64_t>{row.byWeight[k]});
      EXPECT_LE(sig[0], minHashC);
    }
  }
}

TEST(MinHash, CoefficientCountsMustMatchBanding)
{
  ConfigBody body;
  body.numBands = 2;
  body.sizeBands = 2;
  body.a = {1, 2, 3, 4};
  body.b = {0, 0, 0, 0};
  RecordLinkageConfig config = loadErConfig(body);
  const MinHash minHash(config);
  EXPECT_EQ(minHash.genMinHashes({"1_a_0_0"}).size(), 4u);

  // The banding changed without new coefficients.
  body.sizeBands = 3;
  // Assigning to the object minHash was built from changes what it sees, so the counts are checked
  // at the call: 2 * 3 = 6 permutations against 4 coefficients.
  config = loadErConfig(body);
  EXPECT_EQ(orvane::test::assertConditionOf([&] { minHash.genBandHashes({"1_a_0_0"}); }),
            "config.minHashA.size() == numOfPermutations && config.minHashB.size() == numOfPermutations");
  body.sizeBands = 0;
  config = loadErConfig(body);
  // Even an empty list is refused, and the incomplete configuration is reported ahead of the
  // coefficient mismatch.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { minHash.genMinHashes({}); }),
            "RecordLinkageConfig is not fully initialized");
}

TEST(MinHash, ShingleWithoutWeightRefused)
{
  const RecordLinkageConfig config = makeErConfig();
  const MinHash minHash(config);
  // No number, a non-numeric prefix and a negative weight; one such shingle fails the whole list
  // despite the valid one before it.
  for (const char* s : {"", "a_b_0_0", "-3_b_0_0"}) {
    SCOPED_TRACE(s);
    EXPECT_THROW(minHash.genMinHashes({"1_ok_0_0", s}), std::invalid_argument);
  }
}

TEST(MinHash, Prints)
{
  testing::internal::CaptureStdout();
  MinHash::printAllMinHashes({1, 4294967295ULL});
  Hash256 a;
  Hash256 b;
  b.bytes[0] = 0xAB;
  MinHash::printAllBandHashes({a, b});
  // A fresh Hash256 prints as 64 zeros, and hex digits are lower case.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "minHashes = \n{1, 4294967295}\nbandHashes = \n{'" +
                                                        std::string(64, '0') + "','ab" + std::string(62, '0') + "'}\n");
}
