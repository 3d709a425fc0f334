/*
 * Exercises the bitwise comparisons of SQLUtils on encrypted bit vectors, where each tile holds
 * one bit position and each slot an independent test case. The equality and order tests run
 * through all 256 pairs of 4-bit numbers, so no input of that width is left out. The remaining
 * tests use values that are not bits, or an empty context, to expose the formula, the number of
 * operations and the chain index behind a result.
 */
#include "FunctionsTestUtils.h"
#include "math/functions/SQLUtils.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace orvane::sql_utils_test {
namespace {

using test::fnCount;
using test::fnDecrypt;
using test::fnEmpty;
using test::fnEncrypt;
using test::fnMockup;
using test::fnReq;

/// Every pair (x, y) of 4-bit integers, one per slot: slot 16 x + y.
struct AllPairs
{
  // Index i holds bit i, least significant first, in all three vectors.
  std::vector<CTile> a;     // bits of x
  std::vector<CTile> b;     // bits of y
  std::vector<CTile> bComp; // complemented bits of y
};

// Slot 90, for example, stands for x = 5 and y = 10, so its bit 0 entries are 1 in a, 0 in b and 1
// in bComp.
AllPairs encryptAllPairs(const HeContext& he)
{
  AllPairs p;
  for (int bit = 0; bit < 4; ++bit) {
    std::vector<double> xa(256), yb(256), yc(256);
    for (int s = 0; s < 256; ++s) {
      xa[s] = (s >> 4 >> bit) & 1;
      yb[s] = (s >> bit) & 1;
      yc[s] = 1 - yb[s];
    }
    p.a.push_back(fnEncrypt(he, xa));
    p.b.push_back(fnEncrypt(he, yb));
    p.bComp.push_back(fnEncrypt(he, yc));
  }
  return p;
}

/// Returns the 4-bit value v as an unsigned or a two's-complement integer.
int asInteger(int v, bool isSigned) { return isSigned && v >= 8 ? v - 16 : v; }

TEST(SQLUtilsTest, ExhaustiveFourBitEquality)
{
  auto he = fnMockup(fnReq(256, 8));
  const SQLUtils sql(*he);
  const AllPairs p = encryptAllPairs(*he);
  // The inverse forms get the complemented bits of y, yet must give 1 for x equal to y as well:
  // for equal bits, a - (1 - b) is 1 or -1, and its square is 1.
  const std::vector<std::pair<std::string, CTile>> results = {
      {"isEqual", sql.isEqual(p.a, p.b, false)},
      {"isEqualNoOptimization", sql.isEqualNoOptimization(p.a, p.b)},
      {"isEqual inverse", sql.isEqual(p.a, p.bComp, true)},
      {"isEqualInverse", sql.isEqualInverse(p.a, p.bComp)},
  };
  for (const auto& [name, tile] : results) {
    const std::vector<double> got = fnDecrypt(tile);
    for (int s = 0; s < 256; ++s)
      ASSERT_EQ(got[s], (s >> 4) == (s & 15) ? 1 : 0) << name << " x " << (s >> 4) << " y " << (s & 15);
    // One squaring level plus a product tree of depth 2.
    EXPECT_EQ(tile.getChainIndex(), 8 - 3) << name;
  }
}

TEST(SQLUtilsTest, ExhaustiveFourBitOrder)
{
  auto he = fnMockup(fnReq(256, 10));
  const SQLUtils sql(*he);
  const AllPairs p = encryptAllPairs(*he);
  for (bool isSigned : {false, true}) {
    for (ComparisonType type : {IS_GREATER, IS_SMALLER, IS_GREATER_EQUAL, IS_SMALLER_EQUAL}) {
      // The comparison takes y complemented, unlike the plain equality, so passing p.b here would
      // compare x with 15 - y.
      const std::vector<double> got = fnDecrypt(sql.bitwiseCompareOptimized(p.a, p.bComp, type, isSigned));
      for (int s = 0; s < 256; ++s) {
        // The same bits order differently by sign: slot 135 holds x = 8 and y = 7, which reads as
        // 8 > 7 unsigned but as -8 < 7 signed.
        const int x = asInteger(s >> 4, isSigned);
        const int y = asInteger(s & 15, isSigned);
        const bool want = type == IS_GREATER         ? x > y
                          : type == IS_SMALLER       ? x < y
                          : type == IS_GREATER_EQUAL ? x >= y
                                                     : x <= y;
        ASSERT_EQ(got[s], want ? 1 : 0) << "type " << type << " signed " << isSigned << " x " << x << " y " << y;
      }
    }
  }
}

TEST(SQLUtilsTest, OneBitForms)
{
  // On values that are not bits, the formulas themselves show.
  auto he = fnMockup(fnReq(8, 4));
  const SQLUtils sql(*he);
  const std::vector<CTile> a = {fnEncrypt(*he, {0.3})};
  const std::vector<CTile> b = {fnEncrypt(*he, {0.1})};
  // A single bit pair gives 1 - (a - b)^2, here 0.96, while the inverse form drops the "1 -" and
  // gives 0.04.
  EXPECT_NEAR(fnDecrypt(sql.isEqual(a, b, false))[0], 1 - 0.2 * 0.2, 1e-15);
  EXPECT_NEAR(fnDecrypt(sql.isEqual(a, b, true))[0], 0.2 * 0.2, 1e-15);
  // The pair step alone returns the difference before squaring, 0.2 instead of 0.04.
  EXPECT_NEAR(fnDecrypt(*sql.isEqBitsPairsInverse(a[0], b[0]))[0], 0.2, 1e-15);
}

TEST(SQLUtilsTest, SuffixProductsComputeEachRangeOnce)
{
  // Five bits: (3, 4), (2, 4) = (3, 4)(2, 2), (1, 2), (1, 4) = (3, 4)(1, 2), (0, 4) = (1, 4)(0, 0):
  // five products and five differences.
  auto he = fnEmpty(fnReq(8, 8));
  const SQLUtils sql(*he);
  std::vector<CTile> a, b;
  for (int i = 0; i < 5; ++i) {
    a.push_back(fnEncrypt(*he, {}));
    b.push_back(fnEncrypt(*he, {}));
  }
  he->startOperationCountTrack();
  const std::vector<CTile> suffix = sql.createSuffixEquals(a, b);
  EXPECT_EQ(suffix.size(), 5U);
  EXPECT_EQ(fnCount(*he, RunStats::MULTIPLY_RAW), 5);
  EXPECT_EQ(fnCount(*he, RunStats::SUB_RAW), 5);

  // The memo is keyed by the first and last bit of a range, both inclusive. Comparing keys in
  // sequence relies on the memo iterating in sorted order. The range (2, 4) is absent because only
  // the suffix from bit 2 needs it, not the suffix from bit 0.
  SQLUtils::SuffixMemo memo;
  sql.createSuffixEqualsRec(a, b, 0, 4, memo);
  std::vector<std::pair<int, int>> keys;
  for (const auto& entry : memo)
    keys.push_back(entry.first);
  const std::vector<std::pair<int, int>> want = {{0, 0}, {0, 4}, {1, 1}, {1, 2}, {1, 4},
                                                 {2, 2}, {3, 3}, {3, 4}, {4, 4}};
  EXPECT_EQ(keys, want);

  // The values: S_i is the product of a_j - b_j over j >= i.
  auto mock = fnMockup(fnReq(8, 8));
  const SQLUtils ms(*mock);
  std::vector<CTile> ma, mb;
  // Differences other than 0, 1 and -1 make a missing or repeated factor visible: S_4 is 0.75 and
  // S_3 is -0.2 * 0.75 = -0.15.
  const double av[] = {0.9, 0.2, 0.7, 0.4, 0.8};
  const double bv[] = {0.1, 0.5, 0.3, 0.6, 0.05};
  for (int i = 0; i < 5; ++i) {
    ma.push_back(fnEncrypt(*mock, {av[i]}));
    mb.push_back(fnEncrypt(*mock, {bv[i]}));
  }
  const std::vector<CTile> values = ms.createSuffixEquals(ma, mb);
  for (int i = 0; i < 5; ++i) {
    double want = 1;
    for (int j = i; j < 5; ++j)
      want *= av[j] - bv[j];
    EXPECT_NEAR(fnDecrypt(values[i])[0], want, 1e-15) << i;
  }
}

TEST(SQLUtilsTest, Inverse)
{
  auto he = fnMockup(fnReq(8, 6));
  const SQLUtils sql(*he);
  // With x = 0.5 the factors are 1 + 0.5^(2^i) for i from 0 to 3, so 3 repetitions make four
  // factors. Their product, about 1.99997, approaches 1 / x = 2, and the four levels it takes
  // bring the chain index from 6 to 2.
  const CTile r = sql.inverse(fnEncrypt(*he, std::vector<double>(8, 0.5)), 3);
  for (double v : fnDecrypt(r))
    EXPECT_EQ(v, 1.5 * 1.25 * 1.0625 * 1.00390625);
  EXPECT_EQ(r.getChainIndex(), 6 - 4);
}

} // namespace
} // namespace orvane::sql_utils_test
