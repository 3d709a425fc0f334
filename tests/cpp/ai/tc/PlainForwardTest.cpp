/*
 * Checks the plaintext forward pass of circuit nodes against references computed with direct loops
 * over small random tensors. A typical case adds a node with addNodeOn, sets its fields, calls
 * stepValidateAndInitPlainInfo, stores weights if the node has them, and then runs
 * tcComputeForwardPlainWrapper. The order matters, since weight shapes are settled by the
 * validation step. Node shapes carry 0 in the batch position, and the real batch size arrives with
 * the input tensor. References index their data through Nd, with pfForEach walking the output and
 * pfOperandIndex mapping each output position back to an operand.
 */
#include "ai/tc/TcTestUtils.h"
#include "ai/tc/nodes/AveragePoolingNode.h"
#include "ai/tc/nodes/BatchNormNode.h"
#include "ai/tc/nodes/ConcatNode.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/ElementwiseBroadcastingUnaryNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/MatMulUnaryNode.h"
#include "ai/tc/nodes/PolyApproxNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "ai/tc/nodes/ReduceNode.h"
#include "ai/tc/nodes/ReshapeNode.h"
#include "ai/tc/nodes/SliceNode.h"
#include "ai/tc/nodes/SqueezeNode.h"
#include "ai/tc/nodes/TransposeNode.h"
#include "ai/tc/nodes/UnsqueezeNode.h"
#include "common/ErrorText.h"
#include "math/functions/PlainPolyApprox.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

// Absolute bound for results that involve arithmetic, where a node may add terms in another order
// than the reference. Cases that only move values are compared exactly instead.
const double PF_TOL = 1e-12;

// pfNext advances a row-major multi-index over shape; false after the last.
bool pfNext(std::vector<int>& idx, const std::vector<int>& shape)
{
  // Works like an odometer, last dimension first. With shape {2,3}, {0,2} overflows its last
  // digit, resets it to 0 and carries to {1,0}. From {1,2} both digits wrap, so idx is back at
  // zeros when false is returned.
  for (int d = static_cast<int>(shape.size()) - 1; d >= 0; --d) {
    if (++idx[d] < shape[d])
      return true;
    idx[d] = 0;
  }
  // A shape without dimensions skips the loop and lands here at once, which ends a do-while caller
  // after one pass.
  return false;
}

// pfForEach calls f on every multi-index of shape.
void pfForEach(const std::vector<int>& shape, const std::function<void(const std::vector<int>&)>& f)
{
  // The loop below calls f before it tests any bound, so without this exit an empty shape would
  // hand f an index that does not exist.
  if (Nd::count(shape) == 0)
    return;
  std::vector<int> idx(shape.size(), 0);
  do
    f(idx);
  while (pfNext(idx, shape));
}

// pfOperandIndex returns the index of an operand read at output index idx under numpy broadcasting.
std::vector<int> pfOperandIndex(const std::vector<int>& idx, const std::vector<int>& shape)
{
  // Shapes are aligned at their last dimension, so the leading gap entries of idx have no
  // counterpart in the operand. idx must have at least the operand's rank, or this unsigned
  // difference wraps. For idx {1,2,3} and shape {3,1} the gap is 1 and the result is {2,0},
  // because an extent of 1 is reread at 0.
  const std::size_t gap = idx.size() - shape.size();
  std::vector<int> res(shape.size());
  for (std::size_t d = 0; d < shape.size(); ++d)
    res[d] = shape[d] == 1 ? 0 : idx[gap + d];
  return res;
}

// pfBroadcast is the numpy element-wise broadcast of op over a and b.
DoubleTensor pfBroadcast(const DoubleTensor& a, const DoubleTensor& b, const std::function<double(double, double)>& op)
{
  const Nd x(a), y(b);
  const std::size_t n = std::max(x.shape.size(), y.shape.size());
  std::vector<int> shape(n);
  for (std::size_t d = 0; d < n; ++d) {
    // A dimension the shorter operand lacks counts as 1. The test adds before comparing so that no
    // unsigned subtraction can go below zero. Shapes {2,3,4} and {1,4} give 2, 3 and 4, with the
    // second operand supplying 1, 1 and 4.
    const int sa = d + x.shape.size() >= n ? x.shape[d + x.shape.size() - n] : 1;
    const int sb = d + y.shape.size() >= n ? y.shape[d + y.shape.size() - n] : 1;
    // Taking the larger extent presumes that the two are equal or that one of them is 1; callers
    // must pass compatible shapes.
    shape[d] = std::max(sa, sb);
  }
  Nd out(shape);
  pfForEach(shape, [&](const std::vector<int>& i) {
    out(i) = op(x(pfOperandIndex(i, x.shape)), y(pfOperandIndex(i, y.shape)));
  });
  return out.tensor();
}

// pfMatMul is the broadcasting matrix product over the last two dimensions.
DoubleTensor pfMatMul(const DoubleTensor& a, const DoubleTensor& b)
{
  const Nd x(a), y(b);
  const std::size_t n = std::max(x.shape.size(), y.shape.size());
  // Both operands need at least two dimensions, and the second-last extent of b must equal the
  // last extent of a, because inner is taken from a alone.
  const int rows = x.shape[x.shape.size() - 2];
  const int inner = x.shape.back();
  const int cols = y.shape.back();
  std::vector<int> shape(n);
  // Broadcasting covers just the leading dimensions; the last two are filled in from rows and
  // cols. A {2,3} weight times a {2,3,4} input therefore gives {2,2,4}.
  for (std::size_t d = 0; d + 2 < n; ++d) {
    const int sa = d + x.shape.size() >= n ? x.shape[d + x.shape.size() - n] : 1;
    const int sb = d + y.shape.size() >= n ? y.shape[d + y.shape.size() - n] : 1;
    shape[d] = std::max(sa, sb);
  }
  shape[n - 2] = rows;
  shape[n - 1] = cols;
  Nd out(shape);
  pfForEach(shape, [&](const std::vector<int>& i) {
    // pfOperandIndex is used here for the batch part. What it puts in the two matrix positions
    // does not fit a product, so both positions of ia and ib are overwritten before any element is
    // read.
    std::vector<int> ia = pfOperandIndex(i, x.shape);
    std::vector<int> ib = pfOperandIndex(i, y.shape);
    ia[ia.size() - 2] = i[n - 2];
    ib.back() = i[n - 1];
    double sum = 0;
    for (int k = 0; k < inner; ++k) {
      // The summation index runs over the columns of a and the rows of b, while the row of a and
      // the column of b stay fixed for this output element.
      ia.back() = k;
      ib[ib.size() - 2] = k;
      sum += x(ia) * y(ib);
    }
    out(i) = sum;
  });
  return out.tensor();
}

// PfConv describes a convolution or pooling case.
struct PfConv
{
  std::string name;
  bool channelsLast;
  int batch, height, width, channels;
  // One kernel size and one stride serve both directions, so every case uses a square window.
  int kernel, stride;
  Padding2d padding;
  int filters;
  // A value above 1 is treated by pfWindowOutput as depth-wise: output channel o reads input
  // channel o alone. Such a case therefore needs filters equal to channels.
  int groups;
};

// pfImage reads an image element by (batch, row, column, channel) in either layout; 0 outside.
double pfImage(const Nd& x, bool channelsLast, int b, int r, int c, int ch)
{
  // Height and width sit on axes 1 and 2 when channels are last, and on axes 2 and 3 when they
  // come second.
  const int h = channelsLast ? x.shape[1] : x.shape[2];
  const int w = channelsLast ? x.shape[2] : x.shape[3];
  // Padding is realised by this zero, so no padded copy of the image is built. Batch and channel
  // are not checked here and must be in range.
  if (r < 0 || c < 0 || r >= h || c >= w)
    return 0;
  return channelsLast ? x({b, r, c, ch}) : x({b, ch, r, c});
}

// pfWindowOutput computes the naive sliding-window output of a case.
DoubleTensor pfWindowOutput(const PfConv& k, const DoubleTensor& input, const DoubleTensor* filters,
                            const DoubleTensor* bias)
{
  const Nd x(input);
  // Integer division drops a last window that does not fit completely. With 7 rows, 3 rows of
  // padding in total, kernel 3 and stride 2, this is 7 / 2 + 1 = 4 rows.
  const int oh = (k.height + k.padding.up + k.padding.down - k.kernel) / k.stride + 1;
  const int ow = (k.width + k.padding.left + k.padding.right - k.kernel) / k.stride + 1;
  // Null filters select average pooling, which keeps the number of channels.
  const int outChannels = filters != nullptr ? k.filters : k.channels;
  Nd out(k.channelsLast ? std::vector<int>{k.batch, oh, ow, outChannels}
                        : std::vector<int>{k.batch, outChannels, oh, ow});
  // The one-element tensors fill in for an absent pointer so that f and bs can be declared; the
  // loops do not read them in that case.
  const Nd f = filters != nullptr ? Nd(*filters) : Nd(std::vector<int>{1});
  const Nd bs = bias != nullptr ? Nd(*bias) : Nd(std::vector<int>{1});
  for (int b = 0; b < k.batch; ++b)
    for (int r = 0; r < oh; ++r)
      for (int c = 0; c < ow; ++c)
        for (int o = 0; o < outChannels; ++o) {
          // The bias has shape {1, filters}, hence the leading 0 in its index. It enters once per
          // output element, before the window is summed.
          double sum = bias != nullptr ? bs({0, o}) : 0;
          for (int i = 0; i < k.kernel; ++i)
            for (int j = 0; j < k.kernel; ++j) {
              // Shifts from padded to image coordinates. With one padding row above, output row 0
              // starts at image row -1, which pfImage reads as 0.
              const int rr = r * k.stride - k.padding.up + i;
              const int cc = c * k.stride - k.padding.left + j;
              // Three ways to gather a window: pooling sums channel o unweighted, depth-wise
              // weights channel o with filter entry {i, j, o, 0}, and the ordinary convolution
              // sums over all input channels with filter {i, j, ch, o}.
              if (filters == nullptr)
                sum += pfImage(x, k.channelsLast, b, rr, cc, o);
              else if (k.groups > 1)
                sum += pfImage(x, k.channelsLast, b, rr, cc, o) * f({i, j, o, 0});
              else
                for (int ch = 0; ch < k.channels; ++ch)
                  sum += pfImage(x, k.channelsLast, b, rr, cc, ch) * f({i, j, ch, o});
            }
          // The divisor is the whole kernel area, even where part of the window lies in the
          // padding.
          if (filters == nullptr)
            sum /= k.kernel * k.kernel;
          (k.channelsLast ? out({b, r, c, o}) : out({b, o, r, c})) = sum;
        }
  return out.tensor();
}

// Runs each case through a ConvolutionNode, and the ungrouped ones also through an
// AveragePoolingNode on the same input, with pfWindowOutput as reference for both.
TEST(PlainForwardTest, ConvolutionAndPoolingAgainstNaiveLoops)
{
  // After the name and layout flag come batch, height, width, channels, kernel, stride, padding,
  // filters and groups. The first case turns 5x6 images with 3 channels into 3x4 outputs with 4
  // channels.
  const std::vector<PfConv> cases = {
      {"last, valid", true, 2, 5, 6, 3, 3, 1, {}, 4, 1},
      {"first, valid", false, 2, 5, 6, 3, 3, 1, {}, 4, 1},
      {"last, padded, stride 2", true, 1, 7, 6, 2, 3, 2, Padding2d(1, 2, 2, 1), 3, 1},
      {"first, padded, stride 2", false, 3, 7, 6, 2, 3, 2, Padding2d(1, 2, 2, 1), 3, 1},
      {"last, depth-wise", true, 2, 5, 5, 3, 2, 1, Padding2d(1, 0, 0, 1), 3, 3},
      {"first, depth-wise, stride 2", false, 2, 6, 5, 4, 3, 2, Padding2d(1, 1, 1, 1), 4, 4},
  };
  // Incremented for every tensor, so filters, bias and input are drawn with different seeds.
  unsigned seed = 10;
  for (const PfConv& k : cases) {
    SCOPED_TRACE(k.name);
    TensorCircuit tc;
    // The layout is given both here and in the input shape, and the two must agree because the
    // reference reads x by the same flag.
    tc.getConfig().channelsLast = k.channelsLast;
    const NnDataShape in = k.channelsLast ? freeShape({0, k.height, k.width, k.channels}, true)
                                          : freeShape({0, k.channels, k.height, k.width}, false);
    const auto conv = addNodeOn<ConvolutionNode>(tc, CONV_2D_NODE, {in});
    conv->kernelHeight = conv->kernelWidth = k.kernel;
    conv->strideHeight = conv->strideWidth = k.stride;
    conv->padding = k.padding;
    conv->numFilters = k.filters;
    conv->groups = k.groups;
    conv->stepValidateAndInitPlainInfo();
    // The shape is asked from the node, which knows it only after validation. pfWindowOutput
    // indexes the result as row, column, input channel, output channel.
    const DoubleTensor filters = randomTensor(conv->getPlainWeightShapes()[0], ++seed);
    const DoubleTensor bias = randomTensor({1, k.filters}, ++seed);
    conv->setPlainWeight(0, filters);
    conv->setPlainWeight(1, bias);
    const DoubleTensor x = randomTensor(in.getDimSizesWithBatchSize(k.batch), ++seed);
    const DoubleTensor got = conv->tcComputeForwardPlainWrapper({x});
    // Compares with the shape the node announced, its open batch dimension replaced by the actual
    // batch size.
    EXPECT_EQ(got.getShape(), conv->outputShape.getDimSizesWithBatchSize(k.batch));
    EXPECT_LT(maxAbsDiff(got, pfWindowOutput(k, x, &filters, &bias)), PF_TOL);

    if (k.groups > 1)
      continue;
    const auto pool = addNodeOn<AveragePoolingNode>(tc, AVERAGE_POOLING_NODE, {in});
    pool->kernelHeight = pool->kernelWidth = k.kernel;
    pool->strideHeight = pool->strideWidth = k.stride;
    pool->padding = k.padding;
    pool->stepValidateAndInitPlainInfo();
    const DoubleTensor pooled = pool->tcComputeForwardPlainWrapper({x});
    EXPECT_LT(maxAbsDiff(pooled, pfWindowOutput(k, x, nullptr, nullptr)), PF_TOL);
  }
}

// Pins down how padded cells count in an average. Dividing by the number of covered image cells
// would give 3 everywhere, so the two smaller values below tell the conventions apart.
TEST(PlainForwardTest, PoolingDividesByTheFullWindow)
{
  TensorCircuit tc;
  tc.getConfig().channelsLast = true;
  const auto pool = addNodeOn<AveragePoolingNode>(tc, AVERAGE_POOLING_NODE, {freeShape({0, 2, 2, 1})});
  pool->kernelHeight = pool->kernelWidth = 2;
  pool->strideHeight = pool->strideWidth = 1;
  pool->paddingMode = Sliding2DNode::PADDING_MODE_EXPLICIT; // one row and column after, counted as zeros
  pool->padding = Padding2d(0, 1, 0, 1);
  pool->stepValidateAndInitPlainInfo();
  DoubleTensor ones;
  ones.init({1, 2, 2, 1}, 3.0);
  const Nd out(pool->tcComputeForwardPlainWrapper({ones}));
  EXPECT_EQ(out.shape, (std::vector<int>{1, 2, 2, 1}));
  // The first window holds four image cells, 12 / 4 = 3. The right-hand one holds two, 6 / 4 =
  // 1.5, and the bottom-right corner one, 3 / 4 = 0.75.
  EXPECT_DOUBLE_EQ(out({0, 0, 0, 0}), 3);
  EXPECT_DOUBLE_EQ(out({0, 0, 1, 0}), 1.5);
  EXPECT_DOUBLE_EQ(out({0, 1, 1, 0}), 0.75);
}

TEST(PlainForwardTest, DenseAndNormalisationNodes)
{
  TensorCircuit tc;
  {
    SCOPED_TRACE("fully connected");
    const auto fc = addNodeOn<FcNode>(tc, FULLY_CONNECTED_NODE, {freeShape({0, 4})});
    fc->outputSize = 3;
    fc->stepValidateAndInitPlainInfo();
    const DoubleTensor w = randomTensor({4, 3}, 1);
    // Here the bias is a plain vector of the output size, unlike the {1, filters} bias of the
    // convolution.
    const DoubleTensor b = randomTensor({3}, 2);
    fc->setPlainWeight(0, w);
    fc->setPlainWeight(1, b);
    const DoubleTensor x = randomTensor({5, 4}, 3);
    const Nd xw(x), ww(w), bw(b);
    Nd expected(std::vector<int>{5, 3});
    for (int i = 0; i < 5; ++i)
      for (int o = 0; o < 3; ++o) {
        double sum = bw({o});
        for (int k = 0; k < 4; ++k)
          sum += xw({i, k}) * ww({k, o});
        expected({i, o}) = sum;
      }
    EXPECT_LT(maxAbsDiff(fc->tcComputeForwardPlainWrapper({x}), expected.tensor()), PF_TOL);
  }
  // The weight's side decides which input dimension is consumed: 3x4 times a 4x2 weight gives 3x2,
  // while a 2x3 weight times 3x4 gives 2x4.
  for (bool left : {false, true}) {
    SCOPED_TRACE(left ? "matmul, weight left" : "matmul, weight right");
    const auto mm = addNodeOn<MatMulUnaryNode>(tc, MATMUL_UNARY_NODE, {freeShape({0, 3, 4})});
    mm->weightIsLeft = left;
    const std::vector<int> wShape = left ? std::vector<int>{2, 3} : std::vector<int>{4, 2};
    // The weight shape has to be known before validation. The fully connected node above gets by
    // with outputSize.
    mm->setPlainWeightShape(0, wShape);
    mm->stepValidateAndInitPlainInfo();
    const DoubleTensor w = randomTensor(wShape, 4);
    mm->setPlainWeight(0, w);
    const DoubleTensor x = randomTensor({2, 3, 4}, 5);
    EXPECT_LT(maxAbsDiff(mm->tcComputeForwardPlainWrapper({x}), left ? pfMatMul(w, x) : pfMatMul(x, w)), PF_TOL);
  }
  {
    SCOPED_TRACE("batch normalisation over the channels");
    const auto bn = addNodeOn<BatchNormNode>(tc, BATCH_NORM_NODE, {freeShape({0, 3, 2, 2}, false)});
    // Channels come right after the batch in this shape, so axis 1 has extent 3, matching the
    // three entries of each parameter vector.
    bn->axis = 1;
    bn->epsilon = 0.01;
    bn->stepValidateAndInitPlainInfo();
    // By the formula below the rows are mean, variance, scale and offset, in the order of the
    // weight indices. For channel 0 a value of 1.1 becomes 1.0 * 2 / sqrt(1.01) + 0.5, about 2.49.
    const std::vector<std::vector<double>> p = {{0.1, -0.2, 0.3}, {1, 2, 0.5}, {2, -1, 3}, {0.5, 0, -1}};
    for (int i = 0; i < 4; ++i)
      bn->setPlainWeight(i, rowMajor({3}, p[i]));
    const DoubleTensor x = randomTensor({2, 3, 2, 2}, 6);
    // Starts as a copy of the input and is rewritten in place, which works because each element
    // depends on its own old value only.
    Nd expected(x);
    pfForEach(expected.shape, [&](const std::vector<int>& i) {
      const int k = i[1];
      expected(i) = (expected(i) - p[0][k]) * p[2][k] / std::sqrt(p[1][k] + 0.01) + p[3][k];
    });
    EXPECT_LT(maxAbsDiff(bn->tcComputeForwardPlainWrapper({x}), expected.tensor()), PF_TOL);
    // Mean 0, variance 1, scale 1 and offset 0 make the node an identity. Epsilon must drop to 0
    // as well, since otherwise the square root would not be exactly 1 and the exact comparison
    // would fail.
    for (int i = 0; i < 4; ++i)
      bn->setPlainWeight(i, rowMajor({3}, i == 1 || i == 2 ? std::vector<double>{1, 1, 1} : std::vector<double>(3)));
    bn->epsilon = 0;
    EXPECT_EQ(maxAbsDiff(bn->tcComputeForwardPlainWrapper({x}), x), 0);
  }
}

TEST(PlainForwardTest, BinaryAndConcatenationNodes)
{
  struct Row
  {
    NodeType type;
    std::vector<int> a, b;
    std::function<DoubleTensor(const DoubleTensor&, const DoubleTensor&)> expected;
  };
  // Turns a scalar operation into a tensor reference that fits Row::expected. The function pointer
  // is captured by value, so it stays valid after ew returns.
  const auto ew = [](double (*op)(double, double)) {
    return [op](const DoubleTensor& a, const DoubleTensor& b) { return pfBroadcast(a, b, op); };
  };
  // The subtraction row stretches both operands, {2,1,4} and {2,3,1} to {2,3,4}, and would also
  // reveal swapped operands. The last row broadcasts a middle dimension of 1 against 2 in a matrix
  // product.
  const std::vector<Row> rows = {
      {ADD_BINARY_NODE, {0, 3, 4}, {0, 1, 4}, ew([](double x, double y) { return x + y; })},
      {SUB_BINARY_NODE, {0, 1, 4}, {0, 3, 1}, ew([](double x, double y) { return x - y; })},
      {MUL_BINARY_NODE, {0, 3, 4}, {0, 3, 4}, ew([](double x, double y) { return x * y; })},
      {MATMUL_BINARY_NODE, {0, 2, 3}, {0, 3, 5}, pfMatMul},
      {MATMUL_BINARY_NODE, {0, 2, 2, 3}, {0, 1, 3, 5}, pfMatMul},
  };
  unsigned seed = 40;
  for (const Row& r : rows) {
    SCOPED_TRACE(TcNode::convertTypeToString(r.type) + " " + ::testing::PrintToString(r.a));
    TensorCircuit tc;
    const auto node = addNodeOn<TcNode>(tc, r.type, {freeShape(r.a), freeShape(r.b)});
    node->stepValidateAndInitPlainInfo();
    std::vector<int> sa = r.a, sb = r.b;
    // Real tensors need a concrete batch size in place of the 0 used in the node shapes.
    sa[0] = sb[0] = 2;
    const DoubleTensor a = randomTensor(sa, ++seed);
    const DoubleTensor b = randomTensor(sb, ++seed);
    const DoubleTensor got = node->tcComputeForwardPlainWrapper({a, b});
    EXPECT_EQ(got.getShape(), node->outputShape.getDimSizesWithBatchSize(2));
    EXPECT_LT(maxAbsDiff(got, r.expected(a, b)), PF_TOL);
  }
  TensorCircuit tc;
  const auto concat = addNodeOn<ConcatNode>(tc, CONCAT_NODE, {freeShape({0, 3, 4}), freeShape({0, 3, 2})});
  // Counts from the end, so the last dimensions 4 and 2 join to 6.
  concat->axis = -1;
  concat->stepValidateAndInitPlainInfo();
  const DoubleTensor a = randomTensor({2, 3, 4}, 50);
  const DoubleTensor b = randomTensor({2, 3, 2}, 51);
  const Nd x(a), y(b);
  Nd expected(std::vector<int>{2, 3, 6});
  pfForEach(expected.shape, [&](const std::vector<int>& i) {
    // Positions from 4 on belong to the second input: output column 5 is its column 1.
    expected(i) = i[2] < 4 ? x(i) : y({i[0], i[1], i[2] - 4});
  });
  EXPECT_EQ(maxAbsDiff(concat->tcComputeForwardPlainWrapper({a, b}), expected.tensor()), 0);
}

TEST(PlainForwardTest, WeightedElementwiseNodes)
{
  struct Row
  {
    NodeType type;
    bool weightIsLeft;
    std::vector<int> weight;
    double (*op)(double, double); // op(input, weight)
  };
  // Weights have no batch extent of their own and broadcast over the {2,3,4} input. The side shows
  // only in the subtraction rows, where left means weight minus input.
  const std::vector<Row> rows = {
      {ADD_UNARY_NODE, true, {1, 4}, [](double x, double w) { return x + w; }},
      {MUL_UNARY_NODE, true, {1, 3, 1}, [](double x, double w) { return x * w; }},
      {SUB_UNARY_NODE, true, {3, 4}, [](double x, double w) { return w - x; }},
      {SUB_UNARY_NODE, false, {3, 4}, [](double x, double w) { return x - w; }},
  };
  unsigned seed = 60;
  for (const Row& r : rows) {
    SCOPED_TRACE(TcNode::convertTypeToString(r.type) + (r.weightIsLeft ? " left" : " right"));
    TensorCircuit tc;
    const auto node = addNodeOn<ElementwiseBroadcastingUnaryNode>(tc, r.type, {freeShape({0, 3, 4})});
    node->weightIsLeft = r.weightIsLeft;
    node->setPlainWeightShape(0, r.weight);
    node->stepValidateAndInitPlainInfo();
    const DoubleTensor w = randomTensor(r.weight, ++seed);
    node->setPlainWeight(0, w);
    const DoubleTensor x = randomTensor({2, 3, 4}, ++seed);
    // The input goes first whichever side the weight is on; the order of subtraction is settled
    // inside op.
    const DoubleTensor expected = pfBroadcast(x, w, r.op);
    EXPECT_LT(maxAbsDiff(node->tcComputeForwardPlainWrapper({x}), expected), PF_TOL);
  }
}

TEST(PlainForwardTest, ShapeNodes)
{
  TensorCircuit tc;
  const DoubleTensor x = randomTensor({3, 4, 6}, 70);
  const Nd xn(x);
  {
    SCOPED_TRACE("reshape");
    const auto node = addNodeOn<ReshapeNode>(tc, RESHAPE_NODE, {freeShape({0, 4, 6})});
    // The batch stays open and the rest must hold the same number of elements, 4 * 6 = 2 * 12.
    node->newShape = freeShape({0, 2, 12});
    node->stepValidateAndInitPlainInfo();
    const DoubleTensor got = node->tcComputeForwardPlainWrapper({x});
    EXPECT_EQ(got.getShape(), (std::vector<int>{3, 2, 12}));
    // A reshape may change the shape but not the order of the values, so the flattened data must
    // be identical.
    EXPECT_EQ(got.getFlattened(false), xn.vals);
  }
  {
    SCOPED_TRACE("transpose");
    const auto node = addNodeOn<TransposeNode>(tc, TRANSPOSE_NODE, {freeShape({0, 4, 6})});
    node->perm = {0, 2, 1};
    node->stepValidateAndInitPlainInfo();
    const Nd got(node->tcComputeForwardPlainWrapper({x}));
    // A fatal check, because the loop after it indexes x from the shape of got and would read
    // wrong positions if that shape were off.
    ASSERT_EQ(got.shape, (std::vector<int>{3, 6, 4}));
    pfForEach(got.shape, [&](const std::vector<int>& i) { EXPECT_EQ(got(i), xn({i[0], i[2], i[1]})); });
  }
  const DoubleTensor y = randomTensor({3, 4, 1}, 71);
  {
    SCOPED_TRACE("squeeze and unsqueeze");
    const auto sq = addNodeOn<SqueezeNode>(tc, SQUEEZE_NODE, {freeShape({0, 4, 1})});
    // The negative axis counts from the end and picks the trailing 1, turning {3,4,1} into {3,4}.
    sq->axes = {-1};
    sq->stepValidateAndInitPlainInfo();
    const DoubleTensor squeezed = sq->tcComputeForwardPlainWrapper({y});
    EXPECT_EQ(squeezed.getShape(), (std::vector<int>{3, 4}));
    EXPECT_EQ(squeezed.getFlattened(false), y.getFlattened(false));
    const auto un = addNodeOn<UnsqueezeNode>(tc, UNSQUEEZE_NODE, {freeShape({0, 4})});
    un->axes = {1};
    un->stepValidateAndInitPlainInfo();
    // Feeds the squeezed tensor back in. Dimensions of extent 1 do not affect element order, so
    // the result can still be compared with y.
    const DoubleTensor unsqueezed = un->tcComputeForwardPlainWrapper({squeezed});
    EXPECT_EQ(unsqueezed.getShape(), (std::vector<int>{3, 1, 4}));
    EXPECT_EQ(unsqueezed.getFlattened(false), y.getFlattened(false));
  }
  {
    SCOPED_TRACE("slice");
    const auto node = addNodeOn<SliceNode>(tc, SLICE_NODE, {freeShape({0, 4, 6})});
    // Entries of starts, ends and axes belong together by position, and ends are exclusive: axis 1
    // keeps 1 and 2, axis 2 keeps 2 to 5. The comparison adds the starts back to find the source
    // element.
    node->starts = {1, 2};
    node->ends = {3, 6};
    node->axes = {1, 2};
    node->stepValidateAndInitPlainInfo();
    const Nd got(node->tcComputeForwardPlainWrapper({x}));
    ASSERT_EQ(got.shape, (std::vector<int>{3, 2, 4}));
    pfForEach(got.shape, [&](const std::vector<int>& i) { EXPECT_EQ(got(i), xn({i[0], i[1] + 1, i[2] + 2})); });
  }
  {
    SCOPED_TRACE("flatten keeps the row-major order");
    const auto node = addNodeOn<TcNode>(tc, FLATTEN_NODE, {freeShape({0, 3, 4, 5}, false)});
    node->stepValidateAndInitPlainInfo();
    const DoubleTensor img = randomTensor({2, 3, 4, 5}, 72);
    const Nd in(img);
    const Nd got(node->tcComputeForwardPlainWrapper({img}));
    ASSERT_EQ(got.shape, (std::vector<int>{2, 60}));
    // With extents 3, 4 and 5 a step in the first is worth 20 elements and in the second 5. The
    // last index {2,3,4} maps to 40 + 15 + 4 = 59, the end of the 60 columns.
    pfForEach(in.shape, [&](const std::vector<int>& i) { EXPECT_EQ(got({i[0], i[1] * 20 + i[2] * 5 + i[3]}), in(i)); });
  }
}

TEST(PlainForwardTest, Reductions)
{
  const DoubleTensor x = randomTensor({2, 3, 4}, 80);
  const Nd xn(x);
  for (bool mean : {false, true})
    for (bool keep : {false, true}) {
      SCOPED_TRACE(std::string(mean ? "mean" : "sum") + (keep ? ", kept" : ""));
      TensorCircuit tc;
      const auto node = addNodeOn<ReduceNode>(tc, mean ? REDUCE_MEAN_NODE : REDUCE_SUM_NODE, {freeShape({0, 3, 4})});
      node->axis = 1;
      node->keepDims = keep;
      node->stepValidateAndInitPlainInfo();
      const DoubleTensor got = node->tcComputeForwardPlainWrapper({x});
      // Keeping dimensions leaves an extent of 1 on the reduced axis, so the same sums are stored
      // under {b, 0, k} instead of {b, k}.
      Nd expected(keep ? std::vector<int>{2, 1, 4} : std::vector<int>{2, 4});
      for (int b = 0; b < 2; ++b)
        for (int k = 0; k < 4; ++k) {
          double sum = 0;
          for (int j = 0; j < 3; ++j)
            sum += xn({b, j, k});
          (keep ? expected({b, 0, k}) : expected({b, k})) = mean ? sum / 3 : sum;
        }
      EXPECT_LT(maxAbsDiff(got, expected.tensor()), PF_TOL);
    }
}

TEST(PlainForwardTest, Activations)
{
  TensorCircuit tc;
  NeuralNetConfig netConfig;
  tc.setNeuralNetConfig(&netConfig);
  const DoubleTensor x = randomTensor({3, 5}, 90);
  struct Row
  {
    std::string type;
    std::vector<double> coeffs;
    double (*f)(double);
  };
  // Coefficients are listed from the constant term upwards: {0.5, -1, 0, 2} is 0.5 - v + 2v³. A
  // single coefficient must give a constant output whatever the input.
  const std::vector<Row> rows = {
      {"square", {}, [](double v) { return v * v; }},
      {"poly", {0.5, -1, 0, 2}, [](double v) { return 0.5 - v + 2 * v * v * v; }},
      {"poly", {3}, [](double) { return 3.0; }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.type + " " + ::testing::PrintToString(r.coeffs));
    const auto node = addNodeOn<PolyNode>(tc, POLY_NODE, {freeShape({0, 5})});
    node->activationType = r.type;
    node->coeffs = r.coeffs;
    node->stepValidateAndInitPlainInfo();
    Nd expected(x);
    for (double& v : expected.vals)
      v = r.f(v);
    EXPECT_LT(maxAbsDiff(node->tcComputeForwardPlainWrapper({x}), expected.tensor()), PF_TOL);
  }
  // Validation lets the unknown type through; the error appears when the polynomial is evaluated,
  // in the forward and the backward direction alike.
  const auto bad = addNodeOn<PolyNode>(tc, POLY_NODE, {freeShape({0, 5})});
  bad->activationType = "cube";
  bad->stepValidateAndInitPlainInfo();
  EXPECT_EQ(errorOf<std::runtime_error>([&] { bad->tcComputeForwardPlain({x}); }), "Unsupported activation type: cube");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { bad->tcComputeBackwardPlain(x, {x}); }),
            "Unsupported activation type: cube");
}

TEST(PlainForwardTest, ApproximatedFunctions)
{
  struct Row
  {
    std::string function, method;
    int iterations;
    double scale, minInput, maxInput;
    // Left null in rows that expect an error, so it may be called only when the error text is
    // empty.
    std::function<void(DoubleTensor&)> reference;
    std::string error;
  };
  // The reference calls repeat the row's settings: 7 iterations and scale 4 for the inverse square
  // root, and for relu the bound 10, the larger magnitude of -10 and 4.
  const std::vector<Row> rows = {
      {"1/sqrt", "goldschmidt", 7, 4, 0, 0, [](DoubleTensor& t) { PlainPolyApprox::goldschmitInverseSqrt(t, 7, 4); },
       ""},
      {"relu", "reluByRoots", 0, 1, -10, 4, [](DoubleTensor& t) { PlainPolyApprox::reluBySign15(t, 10); }, ""},
      {"gelu", "geluBySigmoid", 0, 1, -30, 30, [](DoubleTensor& t) { PlainPolyApprox::geluBySigmoid(t, 30); }, ""},
      {"gelu", "geluBySigmoid", 0, 1, -20, 20, nullptr, "GeLU approximation currently supports only range of [-30,30]"},
      {"relu", "goldschmidt", 0, 1, -1, 1, nullptr,
       "Unsupported approximation method goldschmidt is specified in the "
       "TcNode object"},
      {"sigmoid", "reluByRoots", 0, 1, -1, 1, nullptr,
       "Unsupported function sigmoid is specified in the TcNode object"},
  };
  DoubleTensor x = randomTensor({2, 6}, 91);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.function + " " + r.method + " " + std::to_string(r.maxInput));
    TensorCircuit tc;
    const auto node = addNodeOn<PolyApproxNode>(tc, POLY_APPROX_NODE, {freeShape({0, 6})});
    node->function = r.function;
    node->approximationMethod = r.method;
    node->numIterations = r.iterations;
    node->scale = r.scale;
    node->minInput = r.minInput;
    node->maxInput = r.maxInput;
    node->stepValidateAndInitPlainInfo();
    // Positive inputs for the inverse square root.
    DoubleTensor in = x;
    // Shifts the inputs to 0.5 or more, which keeps them away from the pole at 0 and the exact
    // result at or below about 1.41.
    if (r.function == "1/sqrt")
      for (int i = 0; i < in.size(); ++i)
        in.at(i) = 0.5 + std::abs(in.at(i));
    // Unsupported settings also pass validation and fail in the forward call. The continue is
    // needed because these rows have no reference to run.
    if (!r.error.empty()) {
      EXPECT_EQ(errorOf<std::exception>([&] { node->tcComputeForwardPlainWrapper({in}); }), r.error);
      continue;
    }
    DoubleTensor expected = in;
    r.reference(expected);
    const DoubleTensor got = node->tcComputeForwardPlainWrapper({in});
    // Node and reference run the same approximation with the same parameters, so no rounding
    // difference is allowed.
    EXPECT_EQ(maxAbsDiff(got, expected), 0);
    // And close to the function itself on its range.
    for (int i = 0; i < in.size(); ++i) {
      const double v = in.at(i);
      // For gelu the comparison value is the sigmoid form v / (1 + exp(-1.702v)), itself an
      // approximation of GeLU; at v = 1 it is about 0.846.
      const double exact = r.function == "1/sqrt" ? 1 / std::sqrt(v)
                           : r.function == "relu" ? std::max(v, 0.0)
                                                  : v / (1 + std::exp(-1.702 * v));
      EXPECT_NEAR(got.at(i), exact, 0.05);
    }
  }
  TensorCircuit tc;
  const auto node = addNodeOn<PolyApproxNode>(tc, POLY_APPROX_NODE, {freeShape({0, 6})});
  node->function = "relu";
  node->approximationMethod = "goldschmidt";
  // Calls the inner forward method directly, without the wrapper, and expects a specific exception
  // type for the mismatched method.
  EXPECT_THROW(node->tcComputeForwardPlain({x}), std::invalid_argument);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { node->tcComputeBackwardPlain(x, {x}); }), "not implemented");
}

} // namespace
} // namespace orvane::test
