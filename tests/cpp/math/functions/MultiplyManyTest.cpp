// The balanced product of tile tensors.
#include "hebase/mockup/RunStats.h"
#include "math/functions/FunctionEvaluator.h"
#include "math/tile/TileAlgebraTestUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace orvane::multiply_many_test {

using test::algEncrypt;
using test::algExpectTensor;
using test::algShape;
using test::countingTensor;
using test::errorOf;

// Returns n factors of shape [6, 5]: factor i holds 1 + (i + 1) / 10 * element.
std::vector<CTileTensor> factorsOn(const HeContext& he, int n, std::vector<DoubleTensor>& values)
{
  std::vector<CTileTensor> res;
  for (int i = 0; i < n; ++i) {
    DoubleTensor v = countingTensor({6, 5});
    v.multiplyScalar(0.01 * (i + 1));
    v.addScalar(1);
    values.push_back(v);
    res.push_back(algEncrypt(he, algShape({6, 5}, {4, 4}), v));
  }
  return res;
}

TEST(MultiplyManyTest, ProductsOfOneTwoAndFiveFactors)
{
  auto he = test::tileMockup(16, 10);
  for (int n : {1, 2, 5}) {
    SCOPED_TRACE(n);
    std::vector<DoubleTensor> values;
    const std::vector<CTileTensor> factors = factorsOn(*he, n, values);
    const CTileTensor res = FunctionEvaluator::multiplyMany(factors);
    DoubleTensor expected = values[0];
    for (int i = 1; i < n; ++i)
      expected.elementMultiply(values[i]);
    algExpectTensor(res, expected, 1e-9);
    EXPECT_EQ(res.getChainIndex(), factors[0].getChainIndex() - static_cast<int>(std::ceil(std::log2(n))));
    algExpectTensor(factors[0], values[0]); // the factors are not changed
  }
}

TEST(MultiplyManyTest, FiveFactorsMultiplyAsABalancedTree)
{
  // The last factor two levels below the others: ((f0 f1)(f2 f3)) f4 ends one level below it;
  // any other grouping of five ends lower.
  auto he = test::tileEmpty(16, 10);
  std::vector<CTileTensor> factors;
  for (int i = 0; i < 5; ++i)
    factors.push_back(algEncrypt(*he, algShape({6, 5}, {4, 4}), 1.0, i == 4 ? 6 : 8));
  CTileTensor res(*he);
  he->startOperationCountTrack();
  FunctionEvaluator::multiplyMany(res, factors, 0, 5);
  he->stopOperationCountTrack();
  EXPECT_EQ(res.getChainIndex(), 5);
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::MULTIPLY_RAW), 4 * 4); // 4 products of 4 tiles

  // n factors at one chain index take ceil(log2 n) levels.
  for (int n : {3, 4, 6, 8, 9}) {
    std::vector<CTileTensor> same(n, algEncrypt(*he, algShape({6, 5}, {4, 4}), 1.0, 8));
    EXPECT_EQ(FunctionEvaluator::multiplyMany(same).getChainIndex(), 8 - static_cast<int>(std::ceil(std::log2(n))))
        << n;
  }
  // A sub-range.
  CTileTensor middle(*he);
  FunctionEvaluator::multiplyMany(middle, factors, 1, 3);
  EXPECT_EQ(middle.getChainIndex(), 7);
}

TEST(MultiplyManyTest, Refusals)
{
  auto he = test::tileEmpty();
  EXPECT_EQ(errorOf<std::invalid_argument>([] { FunctionEvaluator::multiplyMany(std::vector<CTileTensor>{}); }),
            "The list of factors is empty");
  const std::vector<CTileTensor> two(2, algEncrypt(*he, algShape({4, 4}, {4, 4}), 1.0));
  CTileTensor res(*he);
  for (auto range : {std::pair<int, int>{0, 3}, std::pair<int, int>{-1, 1}, std::pair<int, int>{1, 1}})
    EXPECT_EQ(
        errorOf<std::invalid_argument>([&] { FunctionEvaluator::multiplyMany(res, two, range.first, range.second); }),
        "The range [" + std::to_string(range.first) + ", " + std::to_string(range.second) +
            ") is not inside the list of 2 factors");
  EXPECT_FALSE(res.getIsPacked());
}

} // namespace orvane::multiply_many_test
