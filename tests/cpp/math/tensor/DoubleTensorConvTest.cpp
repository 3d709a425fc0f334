/*
 * Checks convolution, pooling and batch normalisation of DoubleTensor, together with the Padding2d
 * type that the first two take. Images are laid out as [rows, columns, channels, batch] and
 * filters as [rows, columns, channels, filters]. Convolution and pooling results are compared both
 * with fixed tables and with slow reference loops, which build a zero-padded copy of the image and
 * slide the window over it. Further tests cover refused arguments, extreme padding and strides, a
 * result written over its own input, and single-thread runs. The Padding2d tests check "same"
 * padding, the accessors, the binary form and the printed text.
 */
#include "hebase/utils/BinIoUtils.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tensor/Padding2d.h"
#include "math/tensor/TensorTestUtils.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace orvane;
using namespace orvane::test;

namespace {

// ---- Reference implementations: explicit zero-padded image, plain loops ----

// padded returns the image with zero rows and columns added around it.
DoubleTensor padded(const DoubleTensor& img, const Padding2d& p)
{
  // A new tensor is zero-filled, so copying the image is enough and the border stays zero. With up
  // = 1 and down = 1, five rows become seven and image row 0 lands in row 1.
  DoubleTensor res(
      {img.getDimSize(0) + p.up + p.down, img.getDimSize(1) + p.left + p.right, img.getDimSize(2), img.getDimSize(3)});
  for (int r = 0; r < img.getDimSize(0); ++r)
    for (int c = 0; c < img.getDimSize(1); ++c)
      for (int ch = 0; ch < img.getDimSize(2); ++ch)
        for (int b = 0; b < img.getDimSize(3); ++b)
          res.at(r + p.up, c + p.left, ch, b) = img.at(r, c, ch, b);
  return res;
}

// Plain-loop convolution used as the expected value. With sumOverChannels each filter sums over
// the image channels and yields one output channel; without it, channel k is combined only with
// channel k of filter 0. It does no argument checks, so callers must pass shapes and strides that
// fit.
DoubleTensor referenceConvolution(const DoubleTensor& img, const DoubleTensor& flt, const std::vector<double>& bias,
                                  int sr, int sc, const Padding2d& pad, bool sumOverChannels)
{
  const DoubleTensor p = padded(img, pad);
  const int fr = flt.getDimSize(0), fc = flt.getDimSize(1), chans = img.getDimSize(2);
  // Number of window positions per axis. Nine rows with one padding row, a filter of 3 and a
  // stride of 2 give (10 - 3) / 2 + 1 = 4. The filter must fit into the padded image, because
  // integer division rounds a small negative difference up to 0 and would still yield one row.
  const int rows = (p.getDimSize(0) - fr) / sr + 1, cols = (p.getDimSize(1) - fc) / sc + 1;
  const int outCh = sumOverChannels ? flt.getDimSize(3) : chans;
  DoubleTensor res({rows, cols, outCh, img.getDimSize(3)});
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      for (int k = 0; k < outCh; ++k)
        for (int b = 0; b < img.getDimSize(3); ++b) {
          // The bias is indexed by output channel, so it needs one entry per filter, or one per
          // image channel in the depthwise case.
          double sum = bias.empty() ? 0 : bias[k];
          for (int i = 0; i < fr; ++i)
            for (int j = 0; j < fc; ++j)
              for (int ch = 0; ch < chans; ++ch) {
                // Depthwise case: the other channels do not contribute to output channel k.
                if (!sumOverChannels && ch != k)
                  continue;
                sum += p.at(r * sr + i, c * sc + j, ch, b) * flt.at(i, j, ch, sumOverChannels ? k : 0);
              }
          res.at(r, c, k, b) = sum;
        }
  return res;
}

// Plain-loop pooling used as the expected value. An average divides by the number of window
// positions inside the image, not by the kernel size. A window that lies wholly in the padding
// would give 0 / 0 here, so average cases must avoid it.
DoubleTensor referencePooling(const DoubleTensor& img, bool average, int kr, int kc, int sr, int sc,
                              const Padding2d& pad)
{
  const DoubleTensor p = padded(img, pad);
  DoubleTensor ones(img.getShape());
  ones.init(img.getShape(), 1.0);
  // Padding a tensor of ones yields 1 at image positions and 0 in the border, so summing the mask
  // over a window counts its in-image positions.
  const DoubleTensor mask = padded(ones, pad);
  const int rows = (p.getDimSize(0) - kr) / sr + 1, cols = (p.getDimSize(1) - kc) / sc + 1;
  DoubleTensor res({rows, cols, img.getDimSize(2), img.getDimSize(3)});
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      for (int ch = 0; ch < img.getDimSize(2); ++ch)
        for (int b = 0; b < img.getDimSize(3); ++b) {
          double sum = 0, count = 0;
          for (int i = 0; i < kr; ++i)
            for (int j = 0; j < kc; ++j) {
              sum += p.at(r * sr + i, c * sc + j, ch, b);
              count += mask.at(r * sr + i, c * sc + j, ch, b);
            }
          res.at(r, c, ch, b) = average ? sum / count : sum;
        }
  return res;
}

// Turns the vector of a test case into the optional argument of calcConvolution. An empty vector
// means no bias, the same convention that referenceConvolution follows.
std::optional<DoubleTensor> biasTensor(const std::vector<double>& bias)
{
  if (bias.empty())
    return std::nullopt;
  return rowMajor({static_cast<int>(bias.size())}, bias);
}

// ---- Convolution against numpy ----

struct ConvCase
{
  std::string name;
  std::vector<int> imageShape, filterShape;
  // One value per output channel; empty for no bias.
  std::vector<double> bias;
  int strideRows, strideCols;
  std::vector<int> pad; // left, right, up, down
  // False selects the depthwise form, which allows a single filter and keeps the image's channel
  // count.
  bool sumOverChannels;
  std::vector<int> outShape;
  std::vector<double> expected;
};

class ConvolutionTest : public testing::TestWithParam<ConvCase>
{};

// Checks one result twice: against the table, and against the reference loops run on the same
// inputs. The tables belong to the seeds 14 and 15, so a new seed needs new tables.
TEST_P(ConvolutionTest, MatchesNumpyAndBruteForce)
{
  const ConvCase& c = GetParam();
  const DoubleTensor img = pat(c.imageShape, 14);
  const DoubleTensor flt = pat(c.filterShape, 15);
  // Padding2d takes left, right, up, down, the order in which the cases list their padding.
  const Padding2d pad(c.pad[0], c.pad[1], c.pad[2], c.pad[3]);
  DoubleTensor res;
  img.calcConvolution(res, flt, biasTensor(c.bias), c.strideRows, c.strideCols, pad, c.sumOverChannels);
  expectTensor(res, c.outShape, c.expected);
  EXPECT_TRUE(
      identical(res, referenceConvolution(img, flt, c.bias, c.strideRows, c.strideCols, pad, c.sumOverChannels)));
}

// Output sizes follow from (input + padding - filter) / stride + 1. In the depthwise case the rows
// give (4 + 1 - 2) / 1 + 1 = 4 and the columns (4 + 1 - 2) / 2 + 1 = 2, where the division drops a
// remainder and the last padded column stays unused.
INSTANTIATE_TEST_SUITE_P(
    DoubleTensorConv, ConvolutionTest,
    testing::ValuesIn(std::vector<ConvCase>{
        {"5x5_3x3_valid",
         {5, 5, 1, 1},
         {3, 3, 1, 1},
         {},
         1,
         1,
         {0, 0, 0, 0},
         true,
         {3, 3, 1, 1},
         {0.125, -2.3125, -1.5625, 2.8125, -1.75, -1.0, 9.75, -1.1875, -0.4375}},
        {"5x5_3x3_same",
         {5, 5, 1, 1},
         {3, 3, 1, 1},
         {},
         1,
         1,
         {1, 1, 1, 1},
         true,
         {5, 5, 1, 1},
         {1.5,  -4.0625, 1.6875,  -4.25, 3.6875,  -0.0625, 0.125, -2.3125, -1.5625, 0.5,    -4.75,  2.8125, -1.75,
          -1.0, 0.625,   -5.1875, 9.75,  -1.1875, -0.4375, 0.75,  0.8125,  4.3125,  -3.625, 3.3125, -0.9375}},
        {"4x5x2x2_3x2x2x3_stride21_bias",
         {4, 5, 2, 2},
         {3, 2, 2, 3},
         {0.5, -1.0, 2.0},
         2,
         1,
         {1, 0, 0, 1},
         true,
         {2, 5, 3, 2},
         {2.625,  -1.0625, -2.0625,  0.9375,  4.125,  2.125,   -4.6875, 5.1875,  7.8125,  -1.875,   -1.75,  -2.3125,
          4.0,    -1.0,    -13.9375, 5.0625,  6.625,  6.0625,  -0.0625, -4.0,    -1.6875, 0.3125,   5.4375, 5.9375,
          -4.125, 5.75,    7.375,    -2.3125, -2.125, -2.6875, -0.1875, -1.0625, 0.3125,  4.25,     3.1875, -2.9375,
          2.75,   1.875,   -6.3125,  -1.8125, -2.375, 7.5,     2.4375,  4.75,    3.1875,  -11.4375, -1.125, 3.4375,
          2.125,  -5.125,  -2.1875,  6.5625,  6.5,    -4.875,  3.9375,  2.0,     2.0,     -2.0,     -5.0,   7.0}},
        {"depthwise_4x4x3x1_2x2",
         {4, 4, 3, 1},
         {2, 2, 3, 1},
         {0.25, 0.5, 0.75},
         1,
         2,
         {0, 1, 1, 0},
         false,
         {4, 2, 3, 1},
         {-1.375, -0.75, -0.625, 0.75, -2.25, 2.75, 3.875, 0.1875, 4.0,  -0.9375, -2.3125, 0.625,
          5.9375, 0.5,   3.625,  -1.0, -2.0,  0.25, -0.5,  0.8125, 3.25, -1.0625, -1.6875, -5.4375}},
    }),
    [](const auto& info) { return info.param.name; });

TEST(DoubleTensorConv, LargerConvolutionAgainstBruteForce)
{
  // Several channels, filters and batches, uneven strides and padding.
  const DoubleTensor img = pat({9, 8, 3, 5}, 1);
  const DoubleTensor flt = pat({3, 4, 3, 6}, 2);
  const std::vector<double> bias{0.5, -0.25, 1, 2, -3, 0.125};
  const Padding2d pad(1, 2, 0, 1);
  DoubleTensor res;
  img.calcConvolution(res, flt, biasTensor(bias), 2, 1, pad, true);
  // Rows: (9 + 0 + 1 - 3) / 2 + 1 = 4. Columns: (8 + 1 + 2 - 4) / 1 + 1 = 8. The six filters
  // become the channels, and the five batches are kept.
  EXPECT_EQ(res.getShape(), (std::vector<int>{4, 8, 6, 5}));
  EXPECT_TRUE(identical(res, referenceConvolution(img, flt, bias, 2, 1, pad, true)));

  // The result does not depend on the number of threads.
  const int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  DoubleTensor serial;
  img.calcConvolution(serial, flt, biasTensor(bias), 2, 1, pad, true);
  // Restores the saved count, since the setting would otherwise carry over into later tests.
  omp_set_num_threads(threads);
  EXPECT_TRUE(identical(res, serial));

  // One output through the pixel operation (without bias).
  EXPECT_EQ(img.calcConvolutionForPixel(flt, 2, 3, 4, 5, pad.left, pad.up, true), res.at(1, 3, 5, 4) - 0.125);
}

TEST(DoubleTensorConv, ConvolutionBordersSumInImageProductsOnly)
{
  // With same padding the corner output of a 5x5 image holds the 2x2 in-image products only.
  const DoubleTensor img = pat({5, 5, 1, 1}, 3);
  const DoubleTensor flt = pat({3, 3, 1, 1}, 4);
  DoubleTensor res;
  img.calcConvolution(res, flt, std::nullopt, 1, 1, Padding2d::same(5, 5, 3, 3, 1, 1), true);
  // An assertion, so that a wrong shape ends the test before the element access below.
  ASSERT_EQ(res.getShape(), (std::vector<int>{5, 5, 1, 1}));
  double corner = 0;
  // With one row and one column of padding, the first window starts at image position (-1, -1).
  // Filter row 0 and column 0 fall on padding, and filter entry (i, j) meets image entry (i - 1, j
  // - 1).
  for (int i = 1; i < 3; ++i)
    for (int j = 1; j < 3; ++j)
      corner += img.at(i - 1, j - 1, 0, 0) * flt.at(i, j, 0, 0);
  EXPECT_EQ(res.at(0, 0, 0, 0), corner);
}

TEST(DoubleTensorConv, ConvolutionRefusalsLeaveResultUntouched)
{
  const DoubleTensor img = pat({5, 5, 4, 2}, 1);
  const DoubleTensor flt = pat({3, 3, 4, 2}, 2);
  // The result starts with a known shape and content, so that any resize or write by a refused
  // call shows up in the comparison near the end.
  DoubleTensor res = pat({2, 2}, 3);
  const DoubleTensor before = res;
  const Padding2d none;
  expectAssert([&] { pat({5, 5, 4}, 1).calcConvolution(res, flt, std::nullopt, 1, 1, none, true); }, "order() == 4");
  expectAssert(
      [&] {
        img.calcConvolution(res, pat({3, 3, 4}, 1), std::nullopt, 1, 1, none, true);
      },
      "filters.order() == 4");
  // The filters have three channels and the image has four.
  expectAssert(
      [&] {
        img.calcConvolution(res, pat({3, 3, 3, 2}, 1), std::nullopt, 1, 1, none, true);
      },
      "filters.getDimSize(2) == getDimSize(2) Expecting number of channels equal in filters and image");
  expectThrowText<std::invalid_argument>(
      [&] { img.calcConvolution(res, flt, std::nullopt, 1, 1, Padding2d(0, -1, 0, 0), true); }, "Illegal padding");
  expectThrowText<std::invalid_argument>([&] { img.calcConvolution(res, flt, std::nullopt, 1, 1, none, false); },
                                         "When sumOverChannels=false only one filter is allowed. Supplied 2");
  // Strides of 0 or below and short bias tensors are refused before the parallel loop.
  for (const auto& [sr, sc] : std::vector<std::pair<int, int>>{{0, 1}, {1, 0}, {-1, 1}, {2, -3}})
    expectThrowText<std::invalid_argument>([&] { img.calcConvolution(res, flt, std::nullopt, sr, sc, none, true); },
                                           "Illegal stride");
  // Two filters need two bias values, and a single one is not spread over both.
  EXPECT_THROW(img.calcConvolution(res, flt, rowMajor({1}, {1.0}), 1, 1, none, true), std::invalid_argument);
  EXPECT_THROW(
      pat({5, 5, 4, 2}, 1).calcConvolution(res, pat({3, 3, 4, 1}, 2), rowMajor({3}, {1, 2, 3}), 1, 1, none, false),
      std::invalid_argument); // depthwise: one bias per channel (4)
  // A filter larger than the padded image gives no output, whatever the stride (integer division
  // alone would give one output row for a stride of 2).
  for (int stride : {1, 2, 7})
    expectThrowText<std::invalid_argument>(
        [&] {
          pat({2, 4, 4, 1}, 1).calcConvolution(res, pat({3, 3, 4, 1}, 2), std::nullopt, stride, 1, none, true);
        },
        "Filter larger than the padded image");
  EXPECT_TRUE(identical(res, before));
  // Padding up to the filter size is enough.
  pat({2, 4, 4, 1}, 1).calcConvolution(res, pat({3, 3, 4, 1}, 2), std::nullopt, 2, 1, Padding2d(0, 0, 1, 0), true);
  // Rows: (2 + 1 - 3) / 2 + 1 = 1. Columns: (4 - 3) / 1 + 1 = 2.
  EXPECT_EQ(res.getShape(), (std::vector<int>{1, 2, 1, 1}));
}

TEST(DoubleTensorConv, HugePaddingAndStrideStayExact)
{
  // Window starts of up to 2 * 2e9 - 2e9 are computed without int overflow: the rows of the
  // output are all padding, image row 0, all padding.
  const DoubleTensor img = pat({5, 3, 1, 1}, 2);
  // A 1x1 filter holding 1 copies the element under the window, so the output shows directly which
  // image row each window hit.
  DoubleTensor one({1, 1, 1, 1});
  one.at(0) = 1;
  // The value fits into a 32-bit int, but twice the value does not. The padded height of
  // 4000000005 therefore needs wider arithmetic.
  const int big = 2000000000;
  const Padding2d pad(0, 0, big, big);
  // The output has (4000000005 - 1) / 2000000000 + 1 = 3 rows. Their windows start at padded rows
  // 0, 2e9 and 4e9, which are image rows -2e9, 0 and 2e9. Only the middle one meets the image,
  // hence the offset of 3 into the flat list.
  std::vector<double> expected(9, 0.0);
  for (int c = 0; c < 3; ++c)
    expected[3 + c] = img.at(0, c, 0, 0);
  DoubleTensor conv;
  img.calcConvolution(conv, one, std::nullopt, big, 1, pad, true);
  expectTensor(conv, {3, 3, 1, 1}, expected);
  DoubleTensor sum;
  // Sum pooling with a 1x1 kernel also copies the element, so the same expected values apply.
  img.calcSumPooling(sum, 1, 1, big, 1, pad);
  expectTensor(sum, {3, 3, 1, 1}, expected);
  // The window row is the start minus the upper padding, here 4e9 and in the next call -4e9. Both
  // exceed the range of int and lie outside the image, so the sum has no terms.
  EXPECT_EQ(img.calcConvolutionForPixel(one, big, 0, 0, 0, 0, -big, true), 0.0);
  EXPECT_EQ(img.calcConvolutionForPixel(one, -big, 1, 0, 0, 0, big, true), 0.0);
}

TEST(DoubleTensorConv, ConvolutionIntoItself)
{
  DoubleTensor img = pat({4, 4, 1, 1}, 5);
  const DoubleTensor flt = pat({2, 2, 1, 1}, 6);
  DoubleTensor expected;
  // The expected value is computed into a separate tensor first, because the next call replaces
  // the image.
  img.calcConvolution(expected, flt, std::nullopt, 1, 1, Padding2d(), true);
  // Image and result are the same object and the output shrinks from 4x4 to 3x3, so the input must
  // be fully used before the result takes its place.
  img.calcConvolution(img, flt, std::nullopt, 1, 1, Padding2d(), true);
  EXPECT_TRUE(identical(img, expected));
}

// ---- Pooling against numpy ----

struct PoolCase
{
  std::string name;
  std::vector<int> imageShape;
  // True divides each sum by the number of in-image positions in the window; false returns the
  // plain sum.
  bool average;
  int kernelRows, kernelCols, strideRows, strideCols;
  std::vector<int> pad; // left, right, up, down
  std::vector<int> outShape;
  std::vector<double> expected;
};

class PoolingTest : public testing::TestWithParam<PoolCase>
{};

// Checks the general call against the table and the reference loops, then checks that the named
// average or sum call gives the same tensor as the flag. The tables belong to seed 16.
TEST_P(PoolingTest, MatchesNumpyAndBruteForce)
{
  const PoolCase& c = GetParam();
  const DoubleTensor img = pat(c.imageShape, 16);
  const Padding2d pad(c.pad[0], c.pad[1], c.pad[2], c.pad[3]);
  DoubleTensor res;
  img.calcPooling(res, c.average, c.kernelRows, c.kernelCols, c.strideRows, c.strideCols, pad);
  expectTensor(res, c.outShape, c.expected);
  const DoubleTensor ref =
      referencePooling(img, c.average, c.kernelRows, c.kernelCols, c.strideRows, c.strideCols, pad);
  EXPECT_TRUE(identical(res, ref));
  DoubleTensor viaNamed;
  if (c.average)
    img.calcAveragePooling(viaNamed, c.kernelRows, c.kernelCols, c.strideRows, c.strideCols, pad);
  else
    img.calcSumPooling(viaNamed, c.kernelRows, c.kernelCols, c.strideRows, c.strideCols, pad);
  EXPECT_TRUE(identical(res, viaNamed));
}

// The first two cases pool the same image, so their tables show the divisors. The windows hold 4,
// 2, 2 and 1 image elements, and the sums 0.75, -0.75, 1.25 and -1 become the averages 0.1875,
// -0.375, 0.625 and -1.
INSTANTIATE_TEST_SUITE_P(DoubleTensorConv, PoolingTest,
                         testing::ValuesIn(std::vector<PoolCase>{
                             {"avg_3x3_k2_s2_pad0101",
                              {3, 3, 1, 1},
                              true,
                              2,
                              2,
                              2,
                              2,
                              {0, 1, 0, 1},
                              {2, 2, 1, 1},
                              {0.1875, -0.375, 0.625, -1.0}},
                             {"sum_3x3_k2_s2_pad0101",
                              {3, 3, 1, 1},
                              false,
                              2,
                              2,
                              2,
                              2,
                              {0, 1, 0, 1},
                              {2, 2, 1, 1},
                              {0.75, -0.75, 1.25, -1.0}},
                             {"avg_5x4x2x2_k3x2_s1x2_pad1111",
                              {5, 4, 2, 2},
                              true,
                              3,
                              2,
                              1,
                              2,
                              {1, 1, 1, 1},
                              {5, 3, 2, 2},
                              {1.125,
                               0.75,
                               0.375,
                               0.0,
                               -0.0625,
                               -0.4375,
                               -0.8125,
                               -0.125,
                               0.875,
                               0.5,
                               0.125,
                               -0.25,
                               0.25,
                               0.5833333333333334,
                               0.9166666666666666,
                               -0.16666666666666666,
                               0.125,
                               -0.25,
                               -0.625,
                               -0.2916666666666667,
                               0.0,
                               0.3333333333333333,
                               0.6666666666666666,
                               -0.4166666666666667,
                               -0.08333333333333333,
                               0.25,
                               0.5833333333333334,
                               0.9166666666666666,
                               -0.20833333333333334,
                               0.125,
                               -0.25,
                               -0.625,
                               -0.3333333333333333,
                               0.0,
                               0.3333333333333333,
                               0.6666666666666666,
                               -0.4166666666666667,
                               -0.08333333333333333,
                               0.25,
                               0.5833333333333334,
                               0.16666666666666666,
                               -0.20833333333333334,
                               0.125,
                               -0.25,
                               -0.6666666666666666,
                               -0.3333333333333333,
                               0.0,
                               0.3333333333333333,
                               0.125,
                               -0.25,
                               -0.625,
                               1.125,
                               0.0,
                               -0.375,
                               0.3125,
                               -0.0625,
                               -0.125,
                               -0.5,
                               -0.875,
                               0.875}},
                             {"sum_4x4x1x2_k2_s1",
                              {4, 4, 1, 2},
                              false,
                              2,
                              2,
                              1,
                              1,
                              {0, 0, 0, 0},
                              {3, 3, 1, 2},
                              {0.5, -1.0, 1.75, -4.0, 3.0, -2.75, -3.0, 4.0, -1.75, 1.0, -0.5, -2.0, 2.0, 0.5, -1.0,
                               1.75, -4.0, 3.0}},
                         }),
                         [](const auto& info) { return info.param.name; });

TEST(DoubleTensorConv, PoolingCornerWindowDividesByInImagePositions)
{
  // The bottom-right 2x2 window of a 3x3 image padded on the right and below holds one element.
  const DoubleTensor img = pat({3, 3, 1, 1}, 7);
  DoubleTensor avg, sum;
  img.calcAveragePooling(avg, 2, 2, 2, 2, Padding2d(0, 1, 0, 1));
  img.calcSumPooling(sum, 2, 2, 2, 2, Padding2d(0, 1, 0, 1));
  // The divisor is 1 here, so average and sum agree. Dividing by the kernel size would give a
  // quarter of the element.
  EXPECT_EQ(avg.at(1, 1, 0, 0), img.at(2, 2, 0, 0));
  EXPECT_EQ(sum.at(1, 1, 0, 0), img.at(2, 2, 0, 0));
  // The pixel operation takes no padding: its window start (2, 2) is in image coordinates, and the
  // part of the window beyond the edge is left out.
  EXPECT_EQ(img.calcPoolingForPixel(true, 2, 2, 2, 2, 0, 0), img.at(2, 2, 0, 0));
}

TEST(DoubleTensorConv, PoolingRefusalsLeaveResultUntouched)
{
  const DoubleTensor img = pat({3, 3, 2, 1}, 1);
  DoubleTensor res = pat({2, 2}, 3);
  const DoubleTensor before = res;
  expectAssert([&] { pat({3, 3, 2}, 1).calcPooling(res, true, 2, 2, 1, 1, Padding2d()); }, "order() == 4");
  expectThrowText<std::invalid_argument>([&] { img.calcPooling(res, true, 2, 2, 1, 1, Padding2d(0, 0, -1, 0)); },
                                         "Illegal padding");
  for (const auto& [sr, sc] : std::vector<std::pair<int, int>>{{0, 1}, {1, 0}, {-2, 1}})
    expectThrowText<std::invalid_argument>([&] { img.calcPooling(res, false, 2, 2, sr, sc, Padding2d()); },
                                           "Illegal stride");
  // A kernel needs at least one row and one column.
  expectThrowText<std::invalid_argument>([&] { img.calcPooling(res, false, 0, 2, 1, 1, Padding2d()); },
                                         "Illegal kernel size");
  // Four kernel rows do not fit into three image rows. As with convolution, a stride of 2 would
  // otherwise hide this, since (3 - 4) / 2 + 1 is 1.
  expectThrowText<std::invalid_argument>([&] { img.calcPooling(res, false, 4, 2, 2, 1, Padding2d()); },
                                         "Pooling kernel larger than the padded image");
  // A window wholly in the padding: the sum is 0, the average is refused rather than NaN.
  const Padding2d wide(0, 0, 2, 0);
  expectThrowText<std::invalid_argument>([&] { img.calcPooling(res, true, 1, 1, 1, 1, wide); },
                                         "Pooling window lies wholly in the padding");
  // The same situation along the columns: with three padding columns on the left, a window one
  // column wide starts outside the image.
  expectThrowText<std::invalid_argument>([&] { img.calcPooling(res, true, 2, 1, 1, 1, Padding2d(3, 0, 0, 0)); },
                                         "Pooling window lies wholly in the padding");
  EXPECT_TRUE(identical(res, before));
  img.calcPooling(res, false, 1, 1, 1, 1, wide);
  // Rows: (3 + 2 - 1) / 1 + 1 = 5. Output rows 0 and 1 are padding, so output row 2 shows image
  // row 0.
  EXPECT_EQ(res.getShape(), (std::vector<int>{5, 3, 2, 1}));
  EXPECT_EQ(res.at(0, 0, 0, 0), 0.0);
  EXPECT_EQ(res.at(1, 2, 1, 0), 0.0);
  EXPECT_EQ(res.at(2, 2, 1, 0), img.at(0, 2, 1, 0));
  // The window covers rows -5 and -4, so it has no in-image element. The average is refused while
  // the sum in the next check is 0, in line with calcPooling.
  EXPECT_THROW(img.calcPoolingForPixel(true, 2, 2, -5, 0, 0, 0), std::invalid_argument);
  EXPECT_EQ(img.calcPoolingForPixel(false, 2, 2, -5, 0, 0, 0), 0.0);
  // The image has two channels, so index 2 is one past the last. The channel is checked even when
  // only a sum is asked for.
  expectAssert([&] { img.calcPoolingForPixel(false, 2, 2, 0, 0, 2, 0); }, "channel < getDimSize(2)");
}

// ---- Batch normalisation ----

TEST(DoubleTensorConv, BatchNormPerChannel)
{
  DoubleTensor img = pat({3, 2, 3, 2}, 8);
  const DoubleTensor before = img;
  // One entry per channel, because dimension 2 is normalised and has size 3.
  const std::vector<double> means{0.5, -1, 2}, vars{4, 0.25, 1}, scales{2, -1, 0.5}, biases{1, 0, -3};
  const double eps = 1e-5;
  img.batchNorm(2, means, vars, scales, biases, eps);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 2; ++c)
      for (int k = 0; k < 3; ++k)
        for (int b = 0; b < 2; ++b)
          EXPECT_EQ(img.at(r, c, k, b),
                    ((before.at(r, c, k, b) - means[k]) * scales[k]) / std::sqrt(vars[k] + eps) + biases[k]);

  // Along dimension 0 of a matrix.
  DoubleTensor m = rowMajor({2, 2}, {1, 2, 3, 4});
  // Variances of 1 and an eps of 0 leave the divisor at 1. Row 1 becomes (3 - 3) + 10 = 10 and (4
  // - 3) + 10 = 11.
  m.batchNorm(0, {1, 3}, {1, 1}, {1, 1}, {0, 10}, 0);
  expectTensor(m, {2, 2}, {0, 1, 10, 11});

  // A vector one entry too short, put in place of one parameter at a time so that the four length
  // checks are exercised separately.
  const std::vector<double> two{1, 2};
  expectAssert([&] { img.batchNorm(2, two, vars, scales, biases, eps); }, "means.size() == numFeatures");
  expectAssert([&] { img.batchNorm(2, means, two, scales, biases, eps); }, "vars.size() == numFeatures");
  expectAssert([&] { img.batchNorm(2, means, vars, two, biases, eps); }, "scales.size() == numFeatures");
  expectAssert([&] { img.batchNorm(2, means, vars, scales, two, eps); }, "biases.size() == numFeatures");
  // The image has order 4, so dimension 4 is the first invalid one.
  expectAssert([&] { img.batchNorm(4, means, vars, scales, biases, eps); }, "order() > dim");
  expectAssert([&] { img.batchNorm(-1, means, vars, scales, biases, eps); }, "dim >= 0");
}

// ---- Padding2d ----

struct SameCase
{
  std::string name;
  int inputRows, inputCols, filterRows, filterCols, strideRows, strideCols;
  // Expected padding. Left and right belong to the columns, up and down to the rows, although the
  // sizes above list rows first.
  int left, right, up, down;
};

class PaddingSameTest : public testing::TestWithParam<SameCase>
{};

// Compares the computed padding with the expected one, then runs a pooling with it to confirm the
// resulting output size. The image stays all zero, since only the shape of the result is examined.
TEST_P(PaddingSameTest, KeepsOutputAtCeilOfInputOverStride)
{
  const SameCase& c = GetParam();
  const Padding2d p = Padding2d::same(c.inputRows, c.inputCols, c.filterRows, c.filterCols, c.strideRows, c.strideCols);
  EXPECT_EQ(p, Padding2d(c.left, c.right, c.up, c.down)) << p.toString();
  // The padding indeed gives ceil(input / stride) outputs per axis.
  DoubleTensor img({c.inputRows, c.inputCols, 1, 1});
  DoubleTensor res;
  img.calcSumPooling(res, c.filterRows, c.filterCols, c.strideRows, c.strideCols, p);
  // Adding stride - 1 before the integer division rounds up: 5 rows with stride 2 give (5 + 1) / 2
  // = 3.
  EXPECT_EQ(res.getDimSize(0), (c.inputRows + c.strideRows - 1) / c.strideRows);
  EXPECT_EQ(res.getDimSize(1), (c.inputCols + c.strideCols - 1) / c.strideCols);
}

// The total padding per axis is (outputs - 1) * stride + filter - input, or 0 if that is negative,
// and an odd total puts the extra one on the right or below. For 9 rows, a filter of 6 and a
// stride of 1 it is 8 + 6 - 9 = 5, split into 2 and 3. For 7 rows, a filter of 2 and a stride of 4
// it is 4 + 2 - 7 = -1, so there is none.
INSTANTIATE_TEST_SUITE_P(Padding2d, PaddingSameTest,
                         testing::ValuesIn(std::vector<SameCase>{
                             {"in5_f3_s1", 5, 5, 3, 3, 1, 1, 1, 1, 1, 1},
                             {"in5_f2_s2", 5, 5, 2, 2, 2, 2, 0, 1, 0, 1},
                             {"in4_f3_s2", 4, 4, 3, 3, 2, 2, 0, 1, 0, 1},
                             {"in6_f1_s1", 6, 6, 1, 1, 1, 1, 0, 0, 0, 0},
                             {"in28_f5_s1", 28, 28, 5, 5, 1, 1, 2, 2, 2, 2},
                             {"in8x7_f4x5_s2x3", 8, 7, 4, 5, 2, 3, 2, 2, 1, 1},
                             {"in6_f4_s2_even_total", 6, 6, 4, 4, 2, 2, 1, 1, 1, 1},
                             {"in7_f2_s4_no_pad", 7, 7, 2, 2, 4, 4, 0, 0, 0, 0},
                             {"in9x6_f6x2_s1x1", 9, 6, 6, 2, 1, 1, 0, 1, 2, 3},
                         }),
                         [](const auto& info) { return info.param.name; });

TEST(Padding2d, SameForDimAndAccessors)
{
  // The arguments are input, filter and stride. Here ceil(7 / 3) = 3 outputs need 2 * 3 + 4 - 7 =
  // 3 padding elements, split into 1 before and 2 after.
  EXPECT_EQ(Padding2d::sameForDim(7, 4, 3), (std::pair<int, int>{1, 2}));
  EXPECT_EQ(Padding2d::sameForDim(5, 5, 1), (std::pair<int, int>{2, 2}));
  EXPECT_THROW(Padding2d::sameForDim(5, 3, 0), std::invalid_argument);
  EXPECT_THROW(Padding2d::same(5, 5, 3, 3, 1, -1), std::invalid_argument);

  Padding2d p(1, 2, 3, 4);
  // The first index selects the axis (0 for rows, 1 for columns) and the second the side (0 for up
  // or left, 1 for down or right). Rows come first here, while the constructor takes left and
  // right first.
  EXPECT_EQ(p.getPadding(0, 0), 3);
  EXPECT_EQ(p.getPadding(0, 1), 4);
  EXPECT_EQ(p.getPadding(1, 0), 1);
  EXPECT_EQ(p.getPadding(1, 1), 2);
  EXPECT_EQ(p.getMaxLeftRight(), 2);
  EXPECT_EQ(p.getMaxUpDown(), 4);
  // The larger value is now on the left and above, so both sides of each pair are seen to take
  // part in the maximum.
  EXPECT_EQ(Padding2d(3, 1, 4, 2).getMaxLeftRight(), 3);
  EXPECT_EQ(Padding2d(3, 1, 4, 2).getMaxUpDown(), 4);
  // Signed maximum, no clamping.
  EXPECT_EQ(Padding2d(-5, -7, -2, -1).getMaxLeftRight(), -5);
  EXPECT_EQ(Padding2d(-5, -7, -2, -1).getMaxUpDown(), -1);
  EXPECT_FALSE(p.allZero());
  EXPECT_TRUE(Padding2d().allZero());
  EXPECT_NE(p, Padding2d());
  p.set(0, 0, 0, 0);
  EXPECT_EQ(p, Padding2d());
}

TEST(Padding2d, BinaryFormStoresRightFirst)
{
  const Padding2d p(1, 2, 3, 4);
  std::stringstream s;
  // The return value is the number of bytes written: four 32-bit integers make 16.
  EXPECT_EQ(p.save(s), 16);
  std::stringstream expected;
  // The stored order is right, left, up, down, unlike the constructor's. Swapping the first two on
  // either side would break the format, even if save and load still agreed with each other.
  for (int v : {2, 1, 3, 4})
    BinIoUtils::writeInt32(expected, v);
  EXPECT_EQ(s.str(), expected.str());
  Padding2d q;
  EXPECT_EQ(q.load(s), 16);
  EXPECT_EQ(q, p);

  // A short stream is refused and changes nothing.
  std::stringstream shortStream(expected.str().substr(0, 10));
  Padding2d r(5, 6, 7, 8);
  EXPECT_THROW(r.load(shortStream), std::runtime_error);
  EXPECT_EQ(r, Padding2d(5, 6, 7, 8));
}

TEST(Padding2d, DebugPrint)
{
  std::ostringstream out;
  Padding2d().debugPrint("p", VERBOSITY_LOW, out);
  // The title goes between the type name and the values, and no line break follows.
  EXPECT_EQ(out.str(), "Padding-2d p:(left=0, right=0, up=0, down=0)");
  std::ostringstream none;
  Padding2d(1, 2, 3, 4).debugPrint("p", VERBOSITY_NONE, none);
  // At VERBOSITY_NONE the stream receives no output at all.
  EXPECT_EQ(none.str(), "");
  EXPECT_EQ(Padding2d(1, 2, 3, 4).toString(), "Padding-2d(left=1, right=2, up=3, down=4)");
}

} // namespace
