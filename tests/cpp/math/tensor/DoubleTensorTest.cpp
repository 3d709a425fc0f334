/*
 * Tests how DoubleTensor stores its elements and how shape changes, dimension edits, reductions
 * and random filling act on them. Small index functions recompute positions by plain arithmetic,
 * so layout changes are judged without relying on the library's own index code. Those references
 * drive checks on seeded random shapes and on larger fixed ones, next to cases small enough to
 * follow by hand. A recurring rule is that a refused call leaves shape and contents unchanged, and
 * many tests reuse the same tensor after a refusal to prove it.
 */
#include "hebase/utils/AssertError.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tensor/PermissiveTensorIterator.h"
#include "math/tensor/ReorderingTensorIteratorTarget.h"
#include "math/tensor/TensorIterator.h"
#include "math/tensor/TensorTestUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

using namespace orvane;
using namespace orvane::test;

namespace {

// Index helpers of the reference: plain arithmetic on a multi-index, independent of the library.
int product(const std::vector<int>& shape)
{
  // The product starts at 1, so an empty shape counts as one element, like an order-0 tensor.
  return std::accumulate(shape.begin(), shape.end(), 1, std::multiplies<int>());
}

// Takes the last dimension first, because it runs fastest in row-major order. For p = 4 and shape
// {2,3}, 4 % 3 gives index 1 and 4 / 3 leaves 1 for the first dimension, so the result is (1,1).
// Sizes must not be 0.
std::vector<int> unravelRowMajor(int p, const std::vector<int>& shape)
{
  std::vector<int> idx(shape.size());
  // The index is unsigned, so it is compared with zero before being decremented. A test for k >= 0
  // would hold forever.
  for (std::size_t k = shape.size(); k-- > 0;) {
    idx[k] = p % shape[k];
    p /= shape[k];
  }
  return idx;
}

// Here the first dimension runs fastest, and step is the product of the sizes already passed.
// Index (1,1) in shape {2,3} gives 1*1 + 1*2 = 3.
int storagePos(const std::vector<int>& idx, const std::vector<int>& shape)
{
  int pos = 0;
  int step = 1;
  for (std::size_t k = 0; k < shape.size(); ++k) {
    pos += idx[k] * step;
    step *= shape[k];
  }
  return pos;
}

// Reverses unravelRowMajor. Index (1,1) in shape {2,3} gives first 1 and then 1*3 + 1 = 4.
int rowMajorPos(const std::vector<int>& idx, const std::vector<int>& shape)
{
  int pos = 0;
  for (std::size_t k = 0; k < shape.size(); ++k)
    pos = pos * shape[k] + idx[k];
  return pos;
}

std::vector<double> iotaVals(int n, double start = 1)
{
  std::vector<double> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

// Gives 2 to maxOrder dimensions of size 1 to maxSize, so sizes of 1 occur but 0 does not.
// maxOrder must be at least 2 for the range to be valid.
std::vector<int> randomShape(std::mt19937& gen, int maxOrder, int maxSize)
{
  std::uniform_int_distribution<int> orderDist(2, maxOrder);
  std::uniform_int_distribution<int> sizeDist(1, maxSize);
  std::vector<int> shape(orderDist(gen));
  for (int& s : shape)
    s = sizeDist(gen);
  return shape;
}

} // namespace

TEST(DoubleTensorTest, DefaultIsEmptyVector)
{
  DoubleTensor t;
  // A default tensor is a vector of length 0, with order 1. It is not an order-0 tensor, which
  // would hold one element.
  EXPECT_EQ(t.getShape(), std::vector<int>{0});
  EXPECT_EQ(t.order(), 1);
  EXPECT_EQ(t.size(), 0);
  EXPECT_TRUE(t.getFlattened(false).empty());
  EXPECT_TRUE(t.getFlattened(true).empty());
  t.init(std::vector<double>{}, false);
  EXPECT_EQ(t.size(), 0);
}

TEST(DoubleTensorTest, InitRowMajorAndFlatten)
{
  DoubleTensor t{2, 3};
  t.init({1, 2, 3, 4, 5, 6}, false);
  EXPECT_EQ(t.at(0, 2), 3);
  EXPECT_EQ(t.at(1, 0), 4);
  // The true flag selects storage order, in which the first index runs fastest: the columns (1,4),
  // (2,5) and (3,6) follow one another.
  EXPECT_EQ(t.getFlattened(true), (std::vector<double>{1, 4, 2, 5, 3, 6}));
  EXPECT_EQ(t.getFlattened(false), (std::vector<double>{1, 2, 3, 4, 5, 6}));
  t.init({1, 2, 3, 4, 5, 6}, true);
  // The same list read in storage order fills the first column with 1 and 2, so at(1, 0) is now 2
  // instead of 4.
  EXPECT_EQ(t.at(1, 0), 2);
  EXPECT_EQ(t.getShapeAsString(), "[2,3]");
}

TEST(DoubleTensorTest, InitWithShape)
{
  DoubleTensor t;
  t.init({2, 2}, {1, 2, 3, 4}, false);
  EXPECT_EQ(t.getShape(), (std::vector<int>{2, 2}));
  EXPECT_EQ(t.at(0, 1), 2);
  t.init({3}, 7.5);
  EXPECT_EQ(t.getFlattened(true), (std::vector<double>{7.5, 7.5, 7.5}));
  // An empty shape with a fill value replaces the old contents by a single element of order 0.
  t.init({}, 2.0);
  EXPECT_EQ(t.order(), 0);
  EXPECT_EQ(t.at(0), 2.0);
}

TEST(DoubleTensorTest, InitFromMatrix)
{
  DoubleTensor t{2, 3};
  t.init(std::vector<std::vector<double>>{{1, 2, 3}, {4, 5, 6}});
  EXPECT_EQ(t.getFlattened(false), (std::vector<double>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(t.getDimSize(0), 2);
  EXPECT_EQ(t.getDimSize(1), 3);

  DoubleTensor v{3};
  expectAssert([&] { v.init(std::vector<std::vector<double>>{{1, 2, 3}}); }, "order() == 2");
  // Initialising from a matrix does not adopt its shape; the tensor must already have the same
  // number of rows and columns.
  expectAssert([&] { t.init(std::vector<std::vector<double>>{{1, 2, 3}}); }, "getDimSize(0) == matrix.size()");
}

TEST(DoubleTensorTest, RaggedMatrixChangesNothing)
{
  DoubleTensor t{2, 3};
  t.init({1, 2, 3, 4, 5, 6}, false);
  expectAssert(
      [&] {
        // The first row fits and the second is too short. The row lengths must be checked before
        // any value is written, or the first row would already hold the nines.
        t.init(std::vector<std::vector<double>>{{9, 9, 9}, {9, 9}});
      },
      "getDimSize(1) == matrix.at(row).size()");
  EXPECT_EQ(t.getFlattened(false), (std::vector<double>{1, 2, 3, 4, 5, 6}));
}

TEST(DoubleTensorTest, InitSizeMismatchChangesNothing)
{
  DoubleTensor t{2, 3};
  t.init({1, 2, 3, 4, 5, 6}, false);
  expectAssert([&] { t.init({1, 2, 3}, false); }, "size() == vals.size()");
  // Three values cannot fill 4 by 4. The count has to be checked before the new shape is taken
  // over, since the shape is expected to be {2,3} afterwards.
  expectAssert([&] { t.init({4, 4}, {1, 2, 3}, true); }, "size() == vals.size()");
  EXPECT_THROW(t.init({2, 0}, std::vector<double>{}, true), std::length_error);
  EXPECT_EQ(t.getShape(), (std::vector<int>{2, 3}));
  EXPECT_EQ(t.getFlattened(false), (std::vector<double>{1, 2, 3, 4, 5, 6}));
}

TEST(DoubleTensorTest, MultiIndexAtIsChecked)
{
  DoubleTensor t{2, 3};
  EXPECT_THROW(t.at(2, 0), std::out_of_range);
  EXPECT_THROW(t.at(0, 3), std::out_of_range);
  EXPECT_THROW(t.at(0, -1), std::out_of_range);
  // The number of indices must equal the order; this is an assertion, while an index outside its
  // dimension throws out_of_range.
  expectAssert([&] { t.at(0, 0, 0); }, "sizeof...(is) + 1 == shape.size()");
  const DoubleTensor& c = t;
  EXPECT_THROW(c.at(1, 3), std::out_of_range);
  EXPECT_EQ(c.at(1, 2), 0);
}

namespace {

struct ReshapeCase
{
  const char* name;
  std::vector<int> newShape;
  bool storageOrder;
  std::vector<double> rowMajor; // the result read in row-major order
};

class DoubleTensorReshapeTest : public ::testing::TestWithParam<ReshapeCase>
{};

TEST_P(DoubleTensorReshapeTest, FromTwoByThree)
{
  const ReshapeCase& c = GetParam();
  DoubleTensor t = rowMajor({2, 3}, {1, 2, 3, 4, 5, 6});
  t.reshape(c.newShape, false, c.storageOrder);
  EXPECT_EQ(t.getShape(), c.newShape);
  EXPECT_EQ(t.getFlattened(false), c.rowMajor);
}

// In row-major mode the reading order 1 to 6 survives. In storage mode the stored sequence 1, 4,
// 2, 5, 3, 6 is kept and cut into new columns: (1,4,2) and (5,3,6) for 3 by 2, which reads by rows
// as 1, 5, 4, 3, 2, 6.
INSTANTIATE_TEST_SUITE_P(Cases, DoubleTensorReshapeTest,
                         ::testing::Values(ReshapeCase{"to3x2_rowMajor", {3, 2}, false, {1, 2, 3, 4, 5, 6}},
                                           ReshapeCase{"to3x2_storage", {3, 2}, true, {1, 5, 4, 3, 2, 6}},
                                           ReshapeCase{"to6_rowMajor", {6}, false, {1, 2, 3, 4, 5, 6}},
                                           ReshapeCase{"to6_storage", {6}, true, {1, 4, 2, 5, 3, 6}},
                                           ReshapeCase{"to1x2x3_rowMajor", {1, 2, 3}, false, {1, 2, 3, 4, 5, 6}},
                                           ReshapeCase{"to3x1x2_rowMajor", {3, 1, 2}, false, {1, 2, 3, 4, 5, 6}}),
                         [](const ::testing::TestParamInfo<ReshapeCase>& info) { return info.param.name; });

} // namespace

TEST(DoubleTensorTest, ReshapeLastOrderKeepsRowMajor)
{
  DoubleTensor t = rowMajor({2, 3}, {1, 2, 3, 4, 5, 6});
  t.reshapeLastOrder({3, 2});
  // Row-major order is kept, so the third row of the 3 by 2 form starts with the fifth value.
  EXPECT_EQ(t.at(2, 0), 5);
  t.reshapeLastOrder({2, 3});
  EXPECT_EQ(t.getFlattened(false), (std::vector<double>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(t.getShape(), (std::vector<int>{2, 3}));
}

TEST(DoubleTensorTest, SizeChangingReshapeIsWholeOrNothing)
{
  DoubleTensor t = rowMajor({2, 3}, {1, 2, 3, 4, 5, 6});
  // Row-major reshapes cannot change the count: refused, tensor unchanged.
  expectAssert([&] { t.reshape({2, 4}, true, false); }, "size() == vals.size()");
  EXPECT_EQ(t.getShape(), (std::vector<int>{2, 3}));
  EXPECT_EQ(t.getFlattened(false), (std::vector<double>{1, 2, 3, 4, 5, 6}));
  // The second argument permits a change of the element count. When it is false, going from 6 to 7
  // elements is refused in both orders.
  EXPECT_THROW(t.reshape({7}, false, false), std::runtime_error);
  EXPECT_THROW(t.reshape({7}, false, true), std::runtime_error);
  EXPECT_THROW(t.reshape({4, 0}, true, true), std::length_error);
  // Negative sizes are refused whatever their product, in both orders.
  for (bool storageOrder : {false, true}) {
    // The product of -2 and -3 is 6, the same as the current count, so comparing counts alone
    // would let this shape through.
    EXPECT_THROW(t.reshape({-2, -3}, false, storageOrder), std::invalid_argument);
    // This product does not fit even in 64 bits, so the signs have to be checked without relying
    // on the multiplied value.
    EXPECT_THROW(t.reshape({INT_MIN, INT_MAX, INT_MIN}, false, storageOrder), std::invalid_argument);
    EXPECT_THROW(t.reshape({INT_MIN, INT_MAX, INT_MIN}, true, storageOrder), std::invalid_argument);
  }
  EXPECT_EQ(t.getShape(), (std::vector<int>{2, 3}));
  EXPECT_EQ(t.getFlattened(false), (std::vector<double>{1, 2, 3, 4, 5, 6}));
  // A storage-order reshape applies the whole change.
  t.reshape({2, 4}, true, true);
  // The six stored values stay in place and the two new ones are zeros at the end, which form the
  // fourth column.
  EXPECT_EQ(t.getFlattened(true), (std::vector<double>{1, 4, 2, 5, 3, 6, 0, 0}));
}

namespace {

// expectRowMajorViews fills a tensor of the shape with 0, 1, ... in row-major order and checks
// both flat views against the reference index arithmetic.
void expectRowMajorViews(const std::vector<int>& shape)
{
  const int n = product(shape);
  const std::vector<double> vals = iotaVals(n, 0);
  const DoubleTensor t = rowMajor(shape, vals);
  const std::vector<double> storage = t.getFlattened(true);
  // Value p belongs to row-major position p, so its multi-index, turned into a storage position,
  // tells where it must lie in the stored sequence.
  for (int p = 0; p < n; ++p)
    ASSERT_EQ(storage[storagePos(unravelRowMajor(p, shape), shape)], vals[p]);
  ASSERT_EQ(t.getFlattened(false), vals);
}

// expectReordered checks r, a tensor of the shape filled with 0, 1, ... in row-major order and
// then reordered by perm, against numpy's transpose: new (j0, ..., jn) is old k, k[perm[i]] = ji.
void expectReordered(const DoubleTensor& r, const std::vector<int>& shape, const std::vector<int>& perm)
{
  // Dimension i of the result is dimension perm[i] of the source, so shape {2,3} with perm {1,0}
  // becomes {3,2}.
  std::vector<int> newShape(shape.size());
  for (std::size_t i = 0; i < perm.size(); ++i)
    newShape[i] = shape[perm[i]];
  ASSERT_EQ(r.getShape(), newShape);
  const std::vector<double> got = r.getFlattened(false);
  for (int p = 0; p < product(shape); ++p) {
    const std::vector<int> j = unravelRowMajor(p, newShape);
    std::vector<int> k(shape.size());
    for (std::size_t i = 0; i < perm.size(); ++i)
      k[perm[i]] = j[i];
    // The source held its own row-major positions as values, so each element found names the place
    // it came from. For shape {2,3} and perm {1,0}, result index (0,1) comes from old index (1,0),
    // which is position 3.
    ASSERT_EQ(got[p], rowMajorPos(k, shape));
  }
}

} // namespace

TEST(DoubleTensorTest, RowMajorViewsMatchReferenceOnRandomShapes)
{
  // The fixed seed makes the sequence of shapes repeat from run to run, so a failure can be
  // reproduced.
  std::mt19937 gen(7);
  for (int trial = 0; trial < 40; ++trial)
    expectRowMajorViews(randomShape(gen, 5, 5));
}

TEST(DoubleTensorTest, ReorderDimsTransposes)
{
  DoubleTensor t = rowMajor({2, 3}, {1, 2, 3, 4, 5, 6});
  t.reorderDims({1, 0});
  EXPECT_EQ(t.getShape(), (std::vector<int>{3, 2}));
  EXPECT_EQ(t.getFlattened(false), (std::vector<double>{1, 4, 2, 5, 3, 6}));
}

TEST(DoubleTensorTest, ReorderDimsMatchesReferenceOnRandomShapes)
{
  std::mt19937 gen(11);
  for (int trial = 0; trial < 40; ++trial) {
    const std::vector<int> shape = randomShape(gen, 5, 4);
    std::vector<int> perm(shape.size());
    std::iota(perm.begin(), perm.end(), 0);
    std::shuffle(perm.begin(), perm.end(), gen);
    DoubleTensor t = rowMajor(shape, iotaVals(product(shape), 0));
    t.reorderDims(perm);
    // The checks sit inside expectReordered and do not show which trial called it, so the trial
    // number is attached to their messages.
    SCOPED_TRACE("trial " + std::to_string(trial));
    expectReordered(t, shape, perm);
  }
}

TEST(DoubleTensorTest, LargeLayoutChangesMatchReference)
{
  // Sizes above the copy's block edge, including power-of-two strides.
  for (const std::vector<int>& shape :
       {std::vector<int>{33, 5, 70}, std::vector<int>{64, 8, 64}, std::vector<int>{40, 1, 1, 37}}) {
    expectRowMajorViews(shape);
    const DoubleTensor t = rowMajor(shape, iotaVals(product(shape), 0));
    std::vector<int> perm(shape.size());
    // next_permutation visits the complete set only when it starts from the sorted order. That
    // makes 6 reorderings for a shape with three dimensions and 24 for one with four.
    std::iota(perm.begin(), perm.end(), 0);
    do {
      DoubleTensor r = t;
      r.reorderDims(perm);
      expectReordered(r, shape, perm);
    } while (std::next_permutation(perm.begin(), perm.end()));
  }
}

TEST(DoubleTensorTest, ReorderDimsRefusesNonPermutations)
{
  DoubleTensor t = rowMajor({2, 3}, {1, 2, 3, 4, 5, 6});
  // An entry beyond the last dimension, or more entries than dimensions, gives out_of_range. A
  // repeated or absent dimension gives invalid_argument.
  EXPECT_THROW(t.reorderDims({0, 2}), std::out_of_range);
  EXPECT_THROW(t.reorderDims({0, 1, 0}), std::out_of_range);
  EXPECT_THROW(t.reorderDims({0, 0}), std::invalid_argument);
  EXPECT_THROW(t.reorderDims({1}), std::invalid_argument);
  EXPECT_EQ(t.getFlattened(false), (std::vector<double>{1, 2, 3, 4, 5, 6}));
}

TEST(DoubleTensorTest, ReshapeByIteratorsMatchesReorderDims)
{
  const std::vector<int> shape{2, 3, 4};
  DoubleTensor a = rowMajor(shape, iotaVals(24));
  DoubleTensor b = a;
  const std::vector<int> dimMap{2, 0, 1};
  a.reorderDims(dimMap);
  // The destination shape must already be the permuted one: dimMap {2,0,1} picks sizes 4, 2 and 3
  // from {2,3,4}.
  TensorIterator dst({4, 2, 3}, true);
  TensorIterator src(shape, true);
  ReorderingTensorIteratorTarget reo(src);
  reo.setDimMap(dimMap);
  // Links destination to source through the dimension map, so that moving dst also places src. The
  // link has to exist before reshapeByIterators walks over the tensor.
  dst.setTarget(reo);
  b.reshapeByIterators(dst, src);
  EXPECT_EQ(b.getShape(), a.getShape());
  EXPECT_EQ(b.getFlattened(true), a.getFlattened(true));
}

TEST(DoubleTensorTest, ReshapeByIteratorsZeroFillsInvalid)
{
  DoubleTensor t = rowMajor({2, 2}, {1, 2, 3, 4});
  TensorIterator dst({2, 3}, true);
  // The destination has a third column that the 2 by 2 source lacks. The permissive iterator can
  // be moved to such positions, and they are filled with 0.
  PermissiveTensorIterator src({2, 2}, true);
  dst.setTarget(src);
  t.reshapeByIterators(dst, src);
  EXPECT_EQ(t.getFlattened(false), (std::vector<double>{1, 2, 0, 3, 4, 0}));
}

TEST(DoubleTensorTest, AddDimAndDuplicate)
{
  DoubleTensor t = rowMajor({2}, {1, 2});
  t.addDim(0, 3);
  EXPECT_EQ(t.getShape(), (std::vector<int>{3, 2}));
  // The old values go to index 0 of the new dimension and the rest is zero. duplicateOverDim then
  // copies index 0 over the others, so the two calls together repeat the tensor.
  EXPECT_EQ(t.getFlattened(false), (std::vector<double>{1, 2, 0, 0, 0, 0}));
  t.duplicateOverDim(0);
  EXPECT_EQ(t.getFlattened(false), (std::vector<double>{1, 2, 1, 2, 1, 2}));

  DoubleTensor m = rowMajor({2, 3}, {1, 2, 3, 4, 5, 6});
  // A dimension equal to the order is valid and appends at the end, so each old value is followed
  // by a zero.
  m.addDim(2, 2);
  EXPECT_EQ(m.getShape(), (std::vector<int>{2, 3, 2}));
  EXPECT_EQ(m.getFlattened(false), (std::vector<double>{1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0}));
  m.duplicateOverDim(2);
  EXPECT_EQ(m.getFlattened(false), (std::vector<double>{1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6}));
  m.addDim(1, 1);
  EXPECT_EQ(m.getShape(), (std::vector<int>{2, 1, 3, 2}));

  expectAssert([&] { m.addDim(5, 2); }, "order() >= dim");
  expectAssert([&] { m.addDim(-1, 2); }, "dim >= 0");
  EXPECT_THROW(m.addDim(0, 0), std::length_error);
  expectAssert([&] { m.duplicateOverDim(4); }, "order() > dim");
  EXPECT_EQ(m.getShape(), (std::vector<int>{2, 1, 3, 2}));

  DoubleTensor s;
  s.init({}, 5.0);
  s.addDim(0, 2);
  // Even an order-0 tensor can gain a dimension: its one value becomes the first element of a
  // vector.
  EXPECT_EQ(s.getFlattened(true), (std::vector<double>{5, 0}));
}

TEST(DoubleTensorTest, ResizeDim)
{
  DoubleTensor t = rowMajor({2, 3}, {1, 2, 3, 4, 5, 6});
  // Copied before the shrinking call, so that growing is tested on the full data.
  DoubleTensor grown = t;
  t.resizeDim(1, 2);
  EXPECT_EQ(t.getFlattened(false), (std::vector<double>{1, 2, 4, 5}));
  grown.resizeDim(1, 4);
  // Shrinking drops the highest indices, and growing adds zeros there. The remaining values keep
  // their index although their storage positions may change.
  EXPECT_EQ(grown.getFlattened(false), (std::vector<double>{1, 2, 3, 0, 4, 5, 6, 0}));
  grown.resizeDim(0, 1);
  EXPECT_EQ(grown.getFlattened(false), (std::vector<double>{1, 2, 3, 0}));
  expectAssert([&] { grown.resizeDim(2, 1); }, "order() > dim");
  EXPECT_THROW(grown.resizeDim(0, 0), std::length_error);
  EXPECT_EQ(grown.getShape(), (std::vector<int>{1, 4}));
}

TEST(DoubleTensorTest, RemoveDim)
{
  DoubleTensor t{2, 1, 3};
  t.removeDim(1);
  EXPECT_EQ(t.getShape(), (std::vector<int>{2, 3}));
  try {
    t.removeDim(0);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "DoubleTensor.remove_dim: given dim is not of size 1, this is not supported.");
  }
  try {
    // Only two dimensions are left after the first removal, so index 2, valid at the start, is now
    // out of range.
    t.removeDim(2);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "DoubleTensor.remove_dim: given dim is out of range.");
  }
}

TEST(DoubleTensorTest, Reductions)
{
  DoubleTensor t = rowMajor({2, 3}, {1, 2, 3, 4, 5, 6});
  t.sumOverDim(1);
  // A reduction keeps the dimension with size 1, so the order stays at 2.
  EXPECT_EQ(t.getShape(), (std::vector<int>{2, 1}));
  EXPECT_EQ(t.getFlattened(false), (std::vector<double>{6, 15}));

  DoubleTensor m = rowMajor({2, 2}, {3, 1, 1, 1});
  m.argMinOverDim(0);
  EXPECT_EQ(m.getShape(), (std::vector<int>{1, 2}));
  // The first column holds 3 and 1, so its minimum is at index 1. The second holds two equal
  // values, and the first index wins, whereas argmax returns the last.
  EXPECT_EQ(m.getFlattened(false), (std::vector<double>{1, 0}));

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  DoubleTensor special = rowMajor({3}, {nan, inf, nan});
  special.argMinOverDim(0);
  // Neither NaN nor plus infinity is picked as a minimum, so -1 reports that no index was found.
  EXPECT_EQ(special.at(0), -1);

  DoubleTensor cube = rowMajor({2, 3, 2}, iotaVals(12, 0));
  cube.sumOverDim(1);
  EXPECT_EQ(cube.getShape(), (std::vector<int>{2, 1, 2}));
  EXPECT_EQ(cube.getFlattened(false), (std::vector<double>{0 + 2 + 4, 1 + 3 + 5, 6 + 8 + 10, 7 + 9 + 11}));
  expectAssert([&] { cube.sumOverDim(3); }, "order() > dim");
}

TEST(DoubleTensorTest, ReduceDimWithCustomFunction)
{
  DoubleTensor t = rowMajor({2, 3}, {1, 2, 3, 4, 5, 6});
  // The function receives the values along the reduced dimension in index order and returns the
  // one that replaces them. Each column here gives bottom minus top, such as 4 - 1 = 3.
  t.reduceDim(0, [](const std::vector<double>& v) { return v.back() - v.front(); });
  EXPECT_EQ(t.getFlattened(false), (std::vector<double>{3, 3, 3}));
}

TEST(DoubleTensorTest, InitRandomIsReproducible)
{
  DoubleTensor t{4};
  t.initRandom(0, 1, 0);
  EXPECT_DOUBLE_EQ(t.at(0), 0.08503244871743366);
  DoubleTensor s{6};
  s.initRandom(0, 1, 0.5);
  // The first value drawn without sparsity turns up here at index 1, behind a zero. Elements set
  // to zero therefore use up none of the random values.
  const std::vector<double> want{0, 0.08503244871743366, 0, 0, 0.8916112773048577, 0.18968977189964392};
  for (int i = 0; i < 6; ++i)
    EXPECT_DOUBLE_EQ(s.at(i), want[i]) << i;
  // A second tensor gets the same contents, so the random sequence starts afresh with each call
  // instead of running on.
  DoubleTensor again{6};
  again.initRandom(0, 1, 0.5);
  EXPECT_EQ(again.getFlattened(true), s.getFlattened(true));

  DoubleTensor scaled{4};
  scaled.initRandom(-2, 2, 0);
  // A draw from 0 to 1 is multiplied by the width of the range and moved to its lower end: times
  // 4, minus 2.
  EXPECT_DOUBLE_EQ(scaled.at(0), 0.08503244871743366 * 4 - 2);
  DoubleTensor def{4};
  def.initRandom();
  // Without arguments the first draw is lowered by 0.5 and not scaled.
  EXPECT_DOUBLE_EQ(def.at(0), 0.08503244871743366 - 0.5);

  expectAssert([&] { t.initRandom(1, 0, 0); }, "min <= max");
  expectAssert([&] { t.initRandom(0, 1, 1.5); }, "sparseRate >= 0 && sparseRate <= 1");
}

TEST(DoubleTensorTest, AssertSameShapeMessages)
{
  DoubleTensor a{2, 3};
  DoubleTensor b{2, 4};
  DoubleTensor c{2, 3, 1};
  try {
    a.assertSameShape(b, "x", -1);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "x: Tensors shape mismatch: [2,3] vs [2,4]: Dimension 1 size mismatch");
  }
  try {
    a.assertSameShape(c, "", -1);
    FAIL();
  } catch (const std::invalid_argument& e) {
    // Different orders are reported as such, before any sizes, though the first two sizes agree.
    // An empty title leaves out the prefix with its colon.
    EXPECT_STREQ(e.what(), "Tensors shape mismatch: [2,3] vs [2,3,1]: Orders mismatch: 2 vs 3");
  }
  // The last argument names a dimension to ignore, and -1 ignores none. The sizes 3 and 4 in
  // dimension 1 are therefore accepted here.
  EXPECT_NO_THROW(a.assertSameShape(b, "", 1));
}
