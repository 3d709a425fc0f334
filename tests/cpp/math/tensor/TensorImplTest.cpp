/*
 * Exercises the dense tensor storage class through construction, checked element access, reshape,
 * copying and text output, then the shape helpers it is used with. Most tests fill a tensor so
 * that each element holds its own storage position, which turns any later read into a check of
 * where that element lives. Failures are expected in two forms, a failed assertion matched by its
 * condition text or a standard exception, and the tests fix which one applies. Print options are
 * state shared between tests, so the test that changes them puts them back.
 */
#include "hebase/utils/AssertError.h"
#include "hebase/utils/PrintOptions.h"
#include "math/tensor/TensorImpl.h"
#include "math/tensor/TensorTestUtils.h"
#include "math/tensor/TensorUtils.h"

#include <gtest/gtest.h>

#include <complex>
#include <sstream>
#include <string>
#include <vector>

using namespace orvane;
using namespace orvane::test;

namespace {

// Gives each element its own storage position as value, so at(i) == i and a multi-index read
// reveals the position it resolved to. A shape of {0} skips the loop and comes back empty.
TensorImpl<double> iota(const std::vector<int>& shape)
{
  TensorImpl<double> t(shape);
  for (int i = 0; i < t.size(); ++i)
    t.at(i) = i;
  return t;
}

// Captures what operator<< writes, so that the layout can be compared as one exact string, spaces
// and line breaks included.
template <typename T>
std::string streamed(const TensorImpl<T>& t)
{
  std::ostringstream out;
  out << t;
  return out.str();
}

} // namespace

// An empty shape means a scalar with one zero element, while the shape {0} means an order-1 tensor
// with none. Both have no usable dimension 1, but they report a bad dimension through assertions,
// whereas order 3 throws std::out_of_range.
TEST(TensorImplTest, ConstructionByOrder)
{
  TensorImpl<double> scalar({});
  EXPECT_EQ(scalar.getOrder(), 0);
  EXPECT_EQ(scalar.size(), 1);
  EXPECT_EQ(scalar.at(0), 0.0);
  EXPECT_TRUE(scalar.getShape().empty());
  expectAssert([&] { scalar.getDimSize(0); }, "order > 0");

  TensorImpl<double> empty({0});
  EXPECT_EQ(empty.getOrder(), 1);
  EXPECT_EQ(empty.size(), 0);
  EXPECT_EQ(empty.getDimSize(0), 0);
  expectAssert([&] { empty.getDimSize(1); }, "dim == 0");

  TensorImpl<double> t({2, 3, 4});
  EXPECT_EQ(t.getOrder(), 3);
  EXPECT_EQ(t.size(), 24);
  EXPECT_EQ(t.getShape(), (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(t.getDimSize(2), 4);
  EXPECT_THROW(t.getDimSize(3), std::out_of_range);
}

// A zero size is accepted only as the lone dimension of {0}; within a longer shape it is a length
// error. Negative sizes give std::invalid_argument instead.
TEST(TensorImplTest, ConstructionRefusals)
{
  try {
    TensorImpl<double> t({2, 0});
    // Without this, a constructor that threw nothing would skip the catch block and let the test
    // pass.
    FAIL();
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "Error in basic_extents::basic_extents() : shape tuple is not a valid "
                           "permutation: has zero elements.");
  }
  EXPECT_THROW(TensorImpl<double>({-1}), std::invalid_argument);
  EXPECT_THROW(TensorImpl<double>({2, -3}), std::invalid_argument);
  // 65536 * 65536 is 2^32, which would wrap to 0 in 32-bit arithmetic, so the element count has to
  // be checked for overflow rather than just multiplied out.
  EXPECT_THROW(TensorImpl<double>({65536, 65536}), std::length_error);
}

TEST(TensorImplTest, StorageOrderIsColumnMajor)
{
  TensorImpl<double> t = iota({2, 3, 4});
  // The first index moves fastest, with strides 1, 2 and 2 * 3 = 6. For example at(1, 2, 3) is 1 +
  // 4 + 18 = 23, the last of the 24 elements.
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 4; ++k)
        EXPECT_EQ(t.at(i, j, k), i + 2 * j + 6 * k);
}

TEST(TensorImplTest, AtIsChecked)
{
  TensorImpl<double> t = iota({2, 3});
  // Each index needs its own check: (2, 0) would resolve to position 2, which lies inside the
  // storage but belongs to element (0, 1).
  EXPECT_THROW(t.at(2, 0), std::out_of_range);
  EXPECT_THROW(t.at(0, 3), std::out_of_range);
  EXPECT_THROW(t.at(-1, 0), std::out_of_range);
  // A single index on a higher-order tensor is a storage position, so the valid range here is 0 to
  // 5.
  EXPECT_THROW(t.at(6), std::out_of_range);
  EXPECT_THROW(t.at(-1), std::out_of_range);
  expectAssert([&] { t.at(0, 0, 0); }, "sizeof...(is) + 1 == shape.size()");

  TensorImpl<double> scalar({});
  // For a scalar the first index is tested before the number of indices: (1, 0) breaks both rules
  // but reports i == 0, and only (0, 0) gets as far as the count.
  expectAssert([&] { scalar.at(1); }, "i == 0");
  expectAssert([&] { scalar.at(1, 0); }, "i == 0");
  expectAssert([&] { scalar.at(0, 0); }, "sizeof...(is) == 0");

  TensorImpl<double> vec = iota({3});
  EXPECT_EQ(vec.at(2), 2.0);
  EXPECT_THROW(vec.at(3), std::out_of_range);
  expectAssert([&] { vec.at(0, 0); }, "sizeof...(is) == 0");
}

namespace {

// One reshape to run on an iota tensor. Since expected lists the whole content, its length also
// fixes the size after the reshape.
struct StoreReshapeCase
{
  const char* name;
  std::vector<int> from;
  std::vector<int> to;
  bool allowSizeChange;
  std::vector<double> expected; // storage order after the reshape
};

class TensorImplReshapeTest : public ::testing::TestWithParam<StoreReshapeCase>
{};

TEST_P(TensorImplReshapeTest, KeepsStorageOrder)
{
  const StoreReshapeCase& c = GetParam();
  TensorImpl<double> t = c.from == std::vector<int>{0} ? TensorImpl<double>({0}) : iota(c.from);
  t.reshape(c.to, c.allowSizeChange);
  EXPECT_EQ(t.getShape(), c.to);
  // This must be an ASSERT, because the loop below indexes expected up to t.size() and would read
  // past its end if the sizes differed.
  ASSERT_EQ(t.size(), static_cast<int>(c.expected.size()));
  for (int i = 0; i < t.size(); ++i)
    EXPECT_EQ(t.at(i), c.expected[i]) << "position " << i;
}

// Elements keep their storage positions; growing appends zeros and shrinking drops the tail. Thus
// {3} to {1, 4} gives 0, 1, 2, 0, and {2, 2} to a scalar keeps just element 0. Going from {0} to a
// scalar counts as growth from 0 to 1 element. The names become test names, so they must be unique
// and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, TensorImplReshapeTest,
                         ::testing::Values(StoreReshapeCase{"m2x3_to_3x2", {2, 3}, {3, 2}, false, {0, 1, 2, 3, 4, 5}},
                                           StoreReshapeCase{"m2x3_to_6", {2, 3}, {6}, false, {0, 1, 2, 3, 4, 5}},
                                           StoreReshapeCase{"m2x3_to_7_grow", {2, 3}, {7}, true, {0, 1, 2, 3, 4, 5, 0}},
                                           StoreReshapeCase{"m2x3_to_2x2_shrink", {2, 3}, {2, 2}, true, {0, 1, 2, 3}},
                                           StoreReshapeCase{"m2x2_to_scalar", {2, 2}, {}, true, {0}},
                                           StoreReshapeCase{"empty_to_scalar", {0}, {}, true, {0}},
                                           StoreReshapeCase{"scalar_to_3", {}, {3}, true, {0, 0, 0}},
                                           StoreReshapeCase{"v3_to_1x4", {3}, {1, 4}, true, {0, 1, 2, 0}},
                                           StoreReshapeCase{"v6_to_2x3", {6}, {2, 3}, false, {0, 1, 2, 3, 4, 5}}),
                         [](const ::testing::TestParamInfo<StoreReshapeCase>& info) { return info.param.name; });

} // namespace

TEST(TensorImplTest, ReshapeElementOfResult)
{
  TensorImpl<double> t = iota({2, 3});
  t.reshape({3, 2}, false);
  // The data stays put while the strides change from 1, 2 to 1, 3. Value 2, formerly at (0, 1), is
  // now read at (2, 0).
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 2; ++j)
      EXPECT_EQ(t.at(i, j), i + 3 * j);
}

TEST(TensorImplTest, ReshapeRefusalsChangeNothing)
{
  TensorImpl<double> t = iota({2, 3});
  try {
    t.reshape({7}, false);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Trying to reshape a tensor of shape [2,3] with 6 elements to a new shape "
                           "[7] with 7 elements");
  }
  // Permission to change the size does not extend to a zero dimension in a longer shape.
  EXPECT_THROW(t.reshape({3, 0}, true), std::length_error);
  // The product of -2 and -3 is 6, equal to the current element count, so comparing counts alone
  // would let this shape through.
  EXPECT_THROW(t.reshape({-2, -3}, false), std::invalid_argument);
  // All three refusals must come before any change to shape or data, so the original tensor is
  // still complete here.
  EXPECT_EQ(t.getShape(), (std::vector<int>{2, 3}));
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(t.at(i), i);

  TensorImpl<double> empty({0});
  // The empty tensor has 0 elements and a scalar has 1, so this is a size change and needs the
  // flag.
  EXPECT_THROW(empty.reshape({}, false), std::runtime_error);
}

TEST(TensorImplTest, SetValAndCopyIsDeep)
{
  TensorImpl<std::complex<double>> t({2, 2});
  // The braces form one complex value, 1 + 2i, which goes to all four elements; they are not a
  // list of two elements.
  t.setVal({1, 2});
  TensorImpl<std::complex<double>> copy = t;
  copy.at(0) = 5;
  EXPECT_EQ(t.at(0), std::complex<double>(1, 2));
  EXPECT_EQ(t.at(1, 1), std::complex<double>(1, 2));
}

// The expected strings rely on print options that show four leading elements and one last element.
// Five elements are therefore shown in full without dots, while ten leave out 4 to 8.
TEST(TensorImplTest, StreamOutputByOrder)
{
  TensorImpl<double> scalar({});
  scalar.at(0) = 2.5;
  EXPECT_EQ(streamed(scalar), "2.5");

  EXPECT_EQ(streamed(iota({3})), "[0,1,2]");
  EXPECT_EQ(streamed(iota({5})), "[0,1,2,3 4]");
  EXPECT_EQ(streamed(iota({10})), "[0,1,2,3 ...  9]");
  EXPECT_EQ(streamed(TensorImpl<double>({0})), "[]");

  TensorImpl<std::complex<double>> cv({2});
  cv.at(1) = {1, -2};
  EXPECT_EQ(streamed(cv), "[(0,0),(1,-2)]");

  // Matrices print row by row, so column-major data appears as 0 2 4 and 1 3 5. A single row stays
  // on one line with commas, and order 3 prints one matrix per index of the last dimension, joined
  // by cat(3,...).
  EXPECT_EQ(streamed(iota({2, 3})), "[ ... \n0 2 4 ; \n1 3 5 ]");
  EXPECT_EQ(streamed(iota({1, 3})), "[0 , 1 , 2 ]");
  EXPECT_EQ(streamed(iota({2, 1, 2})), "cat(3,...\n[ ... \n0 ; \n1 ],...\n[ ... \n2 ; \n3 ])");
}

TEST(TensorImplTest, StreamOutputFollowsPrintOptions)
{
  // A copy is taken because getPrintOptions() gives access to the shared options themselves. The
  // check below is an EXPECT, so a mismatch still reaches the line that restores them.
  PrintOptions saved = getPrintOptions();
  getPrintOptions().numPrintedElements = 2;
  getPrintOptions().numPrintedLastElements = 2;
  EXPECT_EQ(streamed(iota({6})), "[0,1 ...  4 5]");
  getPrintOptions() = saved;
}

TEST(TensorUtilsTest, ShapeTextAndComparison)
{
  // The last argument is the size value treated as a wildcard and printed as "any"; it is -1 here
  // and 0 in the comparisons below.
  EXPECT_EQ(TensorUtils::shapeToString({2, -1, 3}, -1), "[2,any,3]");
  EXPECT_EQ(TensorUtils::shapeToString({}, -1), "[]");
  EXPECT_NO_THROW(TensorUtils::assertShapeEquals({0, 5}, {7, 5}, 0));
  try {
    TensorUtils::assertShapeEquals({0, 5}, {7, 4}, 0);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Expecting shape [any,5] but found [7,4]");
  }
  // A wildcard matches any size in its position but does not excuse a different number of
  // dimensions.
  EXPECT_THROW(TensorUtils::assertShapeEquals({0, 5}, {7, 5, 1}, 0), std::runtime_error);
  EXPECT_EQ(TensorUtils::getExtents({2, 3}), (std::vector<std::size_t>{2, 3}));
  // getExtents refuses a shape with a single dimension, even though its size is positive.
  EXPECT_THROW(TensorUtils::getExtents({3}), std::length_error);
  EXPECT_THROW(TensorUtils::toExtents({3, 0}), std::length_error);
  // A negative size would widen to a huge extent.
  EXPECT_THROW(TensorUtils::getExtents({2, -3}), std::invalid_argument);
  EXPECT_THROW(TensorUtils::toExtents({-1, 4}), std::invalid_argument);
}
