/*
 * Checks the complex tensor class against values worked out by hand or by a formula repeated in
 * the test. The packing tests fold a real tensor along one dimension into complex values, compare
 * the slots, then unpack with the original size and expect the same numbers back. The remaining
 * tests fill tensors in either element order and read them back flattened, reshaped or printed.
 * Refused calls are checked by exception type or assertion text, and several are followed by a
 * check that the tensor kept its earlier shape or values.
 */
#include "hebase/utils/AssertError.h"
#include "math/tensor/ComplexTensor.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tensor/TensorTestUtils.h"

#include <gtest/gtest.h>

#include <complex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace orvane;
using namespace orvane::test;
using cplx = std::complex<double>;

namespace {

// Values start at 10 so that no element is 0; a 0 in a packed result can then only be padding.
DoubleTensor vectorTensor(int n)
{
  DoubleTensor t({n});
  for (int i = 0; i < n; ++i)
    t.at(i) = 10 + i;
  return t;
}

struct PackCase
{
  // Becomes the suffix of the generated test's name, so it has to be unique within the suite and
  // made of letters, digits and underscores.
  const char* name;
  int n;
  int blockSize;
  std::vector<cplx> packed; // in terms of t[i] = 10 + i
};

class ComplexPackTest : public ::testing::TestWithParam<PackCase>
{};

TEST_P(ComplexPackTest, PacksAndUnpacks)
{
  const PackCase& c = GetParam();
  const DoubleTensor t = vectorTensor(c.n);
  const ComplexTensor packed = ComplexTensor::createPacked(t, 0, c.blockSize);
  EXPECT_EQ(packed.getShape(), std::vector<int>{static_cast<int>(c.packed.size())});
  EXPECT_EQ(packed.getFlattened(true), c.packed);
  // The length has to be passed because the packed size does not determine it: with block size 2,
  // lengths 6, 7 and 8 all pack into 4 values.
  const DoubleTensor back = packed.unpack(0, c.blockSize, c.n);
  EXPECT_EQ(back.getShape(), t.getShape());
  EXPECT_EQ(back.getFlattened(true), t.getFlattened(true));
}

// In n5_b2, slots 0 and 1 pair elements 0 with 2 and 1 with 3. Slot 2 takes element 4, whose
// partner 6 does not exist, so its imaginary part is 0.
INSTANTIATE_TEST_SUITE_P(Cases, ComplexPackTest,
                         ::testing::Values(PackCase{"n8_b2", 8, 2, {{10, 12}, {11, 13}, {14, 16}, {15, 17}}},
                                           PackCase{"n5_b2", 5, 2, {{10, 12}, {11, 13}, {14, 0}}},
                                           PackCase{"n7_b2", 7, 2, {{10, 12}, {11, 13}, {14, 16}, {15, 0}}},
                                           PackCase{"n4_b1", 4, 1, {{10, 11}, {12, 13}}},
                                           PackCase{"n3_b4", 3, 4, {{10, 0}, {11, 0}, {12, 0}}},
                                           PackCase{"n1_b1", 1, 1, {{10, 0}}}),
                         [](const ::testing::TestParamInfo<PackCase>& info) { return info.param.name; });

} // namespace

TEST(ComplexTensorTest, PackAlongInnerDimensionOfRandomTensors)
{
  std::mt19937 gen(3);
  for (int trial = 0; trial < 20; ++trial) {
    std::uniform_int_distribution<int> sizeDist(1, 7);
    const std::vector<int> shape{sizeDist(gen), sizeDist(gen), sizeDist(gen)};
    DoubleTensor t(shape);
    t.initRandom(-1, 1, 0);
    // Dimension and block size follow the same remainder: dimension 0 is packed with block size 1,
    // dimension 1 with 2, and dimension 2 with 3.
    const int dim = trial % 3;
    const int b = 1 + trial % 3;
    const ComplexTensor packed = ComplexTensor::createPacked(t, dim, b);
    // Element by element against the folding rule.
    for (int i = 0; i < packed.getDimSize(0); ++i)
      for (int j = 0; j < packed.getDimSize(1); ++j)
        for (int k = 0; k < packed.getDimSize(2); ++k) {
          int idx[3] = {i, j, k};
          const int c = idx[dim];
          // Each pair of blocks folds into one, so the source skips a block for every full block
          // before c. With b = 2 and c = 3 this gives 1 + 4 = 5, and the partner is element 7.
          const int s = c % b + (c / b) * 2 * b;
          idx[dim] = s;
          const double re = t.at(idx[0], idx[1], idx[2]);
          double im = 0;
          if (s + b < shape[dim]) {
            idx[dim] = s + b;
            im = t.at(idx[0], idx[1], idx[2]);
          }
          // Exact comparison works because packing only moves values and does no arithmetic on
          // them.
          ASSERT_EQ(packed.at(i, j, k), cplx(re, im));
        }
    const DoubleTensor back = packed.unpack(dim, b, shape[dim]);
    ASSERT_EQ(back.getFlattened(true), t.getFlattened(true));
  }
}

TEST(ComplexTensorTest, PackingRefusals)
{
  const DoubleTensor t = vectorTensor(7);
  EXPECT_THROW(ComplexTensor::createPacked(t, 0, 0), std::invalid_argument);
  EXPECT_THROW(ComplexTensor::createPacked(t, 1, 2), std::out_of_range);
  EXPECT_THROW(ComplexTensor::createPacked(t, 3, 2), std::out_of_range);
  EXPECT_THROW(ComplexTensor::createPacked(t, -1, 2), std::out_of_range);
  // An empty shape has no dimension at all, so even dimension 0 is out of range, unlike the
  // default-constructed tensor below, which has one dimension of size 0.
  EXPECT_THROW(ComplexTensor::createPacked(DoubleTensor(std::vector<int>{}), 0, 2), std::out_of_range);
  // Huge block sizes stay a plain fold: every value is a real part.
  const ComplexTensor lone = ComplexTensor::createPacked(t, 0, 2147483647);
  EXPECT_EQ(lone.getShape(), std::vector<int>{7});
  // The partner index 6 + 2147483647 does not fit in an int, yet it must still count as absent and
  // give 0.
  EXPECT_EQ(lone.getFlattened(true)[6], cplx(16, 0));
  EXPECT_EQ(lone.unpack(0, 2147483647, 7).getFlattened(true), t.getFlattened(true));
  // An empty vector packs into an empty complex vector and back.
  const ComplexTensor none = ComplexTensor::createPacked(DoubleTensor(), 0, 2);
  EXPECT_EQ(none.getShape(), std::vector<int>{0});
  EXPECT_EQ(none.unpack(0, 2, 0).getShape(), std::vector<int>{0});
  const ComplexTensor packed = ComplexTensor::createPacked(t, 0, 2);
  // Slot 2 holds element 4, which has no place in a result of length 4.
  expectAssert([&] { packed.unpack(0, 2, 4); }, "dstLogicalInd < newShape.at(packedDim)");
  EXPECT_THROW(packed.unpack(1, 2, 7), std::out_of_range);
  EXPECT_THROW(packed.unpack(0, 0, 7), std::invalid_argument);
  // A larger size leaves the extra places 0.
  const DoubleTensor wide = packed.unpack(0, 2, 9);
  EXPECT_EQ(wide.getFlattened(true), (std::vector<double>{10, 11, 12, 13, 14, 15, 16, 0, 0}));
}

TEST(ComplexTensorTest, InitAndFlatten)
{
  ComplexTensor t({2, 2});
  // With false the values are taken row by row; flattening with true runs the first index fastest,
  // hence 1, 3, 2, 4 below.
  t.init({1, 2, 3, 4}, false);
  EXPECT_EQ(t.at(0, 0), cplx(1));
  EXPECT_EQ(t.at(0, 1), cplx(2));
  EXPECT_EQ(t.getFlattened(true), (std::vector<cplx>{1, 3, 2, 4}));
  EXPECT_EQ(t.getFlattened(false), (std::vector<cplx>{1, 2, 3, 4}));
  expectAssert([&] { t.init({1, 2, 3}, true); }, "size() == vals.size()");
  EXPECT_EQ(t.getFlattened(false), (std::vector<cplx>{1, 2, 3, 4}));

  ComplexTensor d;
  EXPECT_EQ(d.getShape(), std::vector<int>{0});
  EXPECT_TRUE(d.getFlattened(false).empty());
  d.init({3}, {cplx(1, 1), cplx(2, 2), cplx(3, 3)}, true);
  EXPECT_EQ(d.at(2), cplx(3, 3));
  // The size check must come before the new shape is stored, since the tensor is expected to keep
  // its 3 elements.
  expectAssert([&] { d.init({2, 2}, {cplx(1)}, true); }, "size() == vals.size()");
  EXPECT_EQ(d.getShape(), std::vector<int>{3});
}

TEST(ComplexTensorTest, LargeRowMajorViews)
{
  const std::vector<int> shape{20, 3, 17};
  std::vector<cplx> vals(20 * 3 * 17);
  for (std::size_t i = 0; i < vals.size(); ++i)
    vals[i] = cplx(i, -static_cast<double>(i));
  ComplexTensor t(shape);
  t.init(vals, false);
  // The last index runs fastest: position (1, 2, 3) is element (1 * 3 + 2) * 17 + 3 = 88.
  for (int a = 0; a < 20; ++a)
    for (int b = 0; b < 3; ++b)
      for (int c = 0; c < 17; ++c)
        ASSERT_EQ(t.at(a, b, c), vals[(a * 3 + b) * 17 + c]);
  EXPECT_EQ(t.getFlattened(false), vals);
}

TEST(ComplexTensorTest, ReshapeBothWays)
{
  ComplexTensor t({2, 3});
  t.init({1, 2, 3, 4, 5, 6}, false);
  ComplexTensor rowMajor = t;
  rowMajor.reshape({3, 2}, false, false);
  EXPECT_EQ(rowMajor.getFlattened(false), (std::vector<cplx>{1, 2, 3, 4, 5, 6}));
  ComplexTensor storage = t;
  // Here the first-index-fastest sequence 1, 4, 2, 5, 3, 6 is kept and cut into columns of 3, so
  // the rows read 1 5, 4 3 and 2 6.
  storage.reshape({3, 2}, false, true);
  EXPECT_EQ(storage.getFlattened(false), (std::vector<cplx>{1, 5, 4, 3, 2, 6}));
  ComplexTensor last = t;
  last.reshapeLastOrder({6});
  EXPECT_EQ(last.getFlattened(true), (std::vector<cplx>{1, 2, 3, 4, 5, 6}));

  expectAssert([&] { t.reshape({2, 4}, true, false); }, "size() == vals.size()");
  EXPECT_THROW(t.reshape({7}, false, true), std::runtime_error);
  EXPECT_EQ(t.getShape(), (std::vector<int>{2, 3}));
  // Growing is accepted with both flags true; the extra place comes after the six kept values and
  // holds 0.
  t.reshape({7}, true, true);
  EXPECT_EQ(t.getFlattened(true), (std::vector<cplx>{1, 4, 2, 5, 3, 6, 0}));
}

TEST(ComplexTensorTest, DebugPrint)
{
  ComplexTensor t({2});
  t.init({cplx(1, 2), cplx(3.14159, -1)}, true);
  std::ostringstream out;
  // With 0 as the second argument only the label and shape are printed, while the stream operator
  // also writes the values, with 3.14159 shortened to 3.14.
  t.debugPrint("c", 0, out);
  EXPECT_EQ(out.str(), "c:\nTensor[2]\n");
  std::ostringstream full;
  full << t;
  EXPECT_EQ(full.str(), "Tensor[2]\n[(1,2),(3.14,-1)]\n");

  ComplexTensor m({2, 2});
  m.init({1, 2, 3, 4}, false);
  std::ostringstream mat;
  mat << m;
  EXPECT_EQ(mat.str(), "Tensor[2,2]\n[ ... \n1+0i 2+0i ; \n3+0i 4+0i ]\n");
}
