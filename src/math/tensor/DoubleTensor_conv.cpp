// DoubleTensor convolution, pooling and batch normalisation: the plain twins of the network
// layers. Images are [rows, columns, channels, batch], filters [rows, columns, channels, filters].
// Convolution and pooling run one parallel loop over output rows; every argument is checked
// before the loop and the result is committed after it.
#include "math/tensor/DoubleTensor.h"

#include "hebase/utils/MathUtils.h"
#include "hebase/utils/MemoryUtils.h"
#include "hebase/utils/OmpParallelFor.h"
#include "math/tensor/Padding2d.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace orvane {

namespace {

// ImageView addresses the elements of an order-4 tensor by their four indices through the
// storage steps (dimension 0 fastest).
struct ImageView
{
  const double* data;
  int rows, cols, channels, batch;
  std::ptrdiff_t colStep, channelStep, batchStep;

  explicit ImageView(const DoubleTensor& t, const double* d)
      : data(d), rows(t.getDimSize(0)), cols(t.getDimSize(1)), channels(t.getDimSize(2)), batch(t.getDimSize(3)),
        colStep(rows), channelStep(colStep * cols), batchStep(channelStep * channels)
  {}

  double operator()(int r, int c, int ch, int b) const
  {
    return data[r + c * colStep + ch * channelStep + b * batchStep];
  }
};

void checkStrides(int strideRows, int strideCols)
{
  if (strideRows < 1 || strideCols < 1)
    throw std::invalid_argument("Illegal stride");
}

// outputSize is the number of windows along one axis. A window larger than the padded image
// would otherwise still give one output (the integer division rounds toward zero) whose
// sum silently reaches beyond the requested padding.
int outputSize(int inputSize, int windowSize, int stride, int padBefore, int padAfter, const char* what)
{
  const int res = MathUtils::getConvolutionOutputSize(inputSize, windowSize, stride, padBefore, padAfter);
  if (static_cast<long long>(inputSize) + padBefore + padAfter < windowSize)
    throw std::invalid_argument(std::string(what) + " larger than the padded image");
  return res;
}

// windowStart is index * stride - pad, the first image row (or column) of a window, clamped to
// [-windowSize, imageSize]: a window starting further out lies wholly outside the image either
// way, and the clamp keeps the window arithmetic within int.
int windowStart(long long index, int stride, int pad, int windowSize, int imageSize)
{
  const long long start = index * stride - pad;
  return static_cast<int>(std::clamp<long long>(start, -static_cast<long long>(windowSize), imageSize));
}

// Output channels computed together over one window: independent running sums hide the
// latency of the additions while each output keeps its own accumulation order.
constexpr int CHANNEL_BLOCK = 4;

// convolveBlock computes, without bias, the outputs of output channels [k0, k0 + n) (n at most
// CHANNEL_BLOCK) of the window whose top-left image position is (rowOffset, colOffset). Each
// output accumulates over filter rows, filter columns, then channels (innermost); rows and
// columns outside the image are skipped.
void convolveBlock(const ImageView& img, const ImageView& flt, int rowOffset, int colOffset, int batch, int k0, int n,
                   bool sumOverChannels, double* sums)
{
  // Filter rows [iLo, iHi) and columns [jLo, jHi) fall inside the image.
  const int iLo = std::max(0, -rowOffset);
  const int iHi = static_cast<int>(std::min<long long>(flt.rows, static_cast<long long>(img.rows) - rowOffset));
  const int jLo = std::max(0, -colOffset);
  const int jHi = static_cast<int>(std::min<long long>(flt.cols, static_cast<long long>(img.cols) - colOffset));
  const int channels = sumOverChannels ? img.channels : 1;
  // Sums past n repeat the last channel and are dropped.
  const double* x[CHANNEL_BLOCK];
  const double* w[CHANNEL_BLOCK];
  for (int q = 0; q < CHANNEL_BLOCK; ++q) {
    const int k = k0 + std::min(q, n - 1);
    // Depthwise: output channel k reads image channel k and channel k of the single filter.
    x[q] = img.data + batch * img.batchStep + (sumOverChannels ? 0 : k * img.channelStep);
    w[q] = flt.data + (sumOverChannels ? k * flt.batchStep : k * flt.channelStep);
  }
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  for (int i = iLo; i < iHi; ++i)
    for (int j = jLo; j < jHi; ++j) {
      const std::ptrdiff_t xo = (rowOffset + i) + (colOffset + j) * img.colStep;
      const std::ptrdiff_t wo = i + j * flt.colStep;
      for (int ch = 0; ch < channels; ++ch) {
        const std::ptrdiff_t xc = xo + ch * img.channelStep;
        const std::ptrdiff_t wc = wo + ch * flt.channelStep;
        s0 += x[0][xc] * w[0][wc];
        s1 += x[1][xc] * w[1][wc];
        s2 += x[2][xc] * w[2][wc];
        s3 += x[3][xc] * w[3][wc];
      }
    }
  const double all[CHANNEL_BLOCK] = {s0, s1, s2, s3};
  std::copy(all, all + n, sums);
}

// PoolWindow is the part of a window inside the image: rows [r0, r1) and columns [c0, c1).
struct PoolWindow
{
  int r0, r1, c0, c1;
  int count() const { return (r1 > r0 && c1 > c0) ? (r1 - r0) * (c1 - c0) : 0; }
};

PoolWindow clipWindow(const ImageView& img, int kernelRows, int kernelCols, int rowStart, int colStart)
{
  const long long rowEnd = static_cast<long long>(rowStart) + kernelRows;
  const long long colEnd = static_cast<long long>(colStart) + kernelCols;
  return {std::max(rowStart, 0), static_cast<int>(std::min<long long>(rowEnd, img.rows)), std::max(colStart, 0),
          static_cast<int>(std::min<long long>(colEnd, img.cols))};
}

// poolPixel is the unchecked kernel of calcPoolingForPixel; sum holds the window's sum and the
// return value the number of image positions in it.
int poolPixel(const ImageView& img, const PoolWindow& w, int channel, int batch, double& sum)
{
  sum = 0;
  for (int row = w.r0; row < w.r1; ++row)
    for (int col = w.c0; col < w.c1; ++col)
      sum += img(row, col, channel, batch);
  return w.count();
}

const char* const EMPTY_WINDOW = "Pooling window lies wholly in the padding";

} // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare" // the assertion texts compare int with size_t

void DoubleTensor::calcConvolution(DoubleTensor& result, const DoubleTensor& filters,
                                   const std::optional<DoubleTensor>& biases, int strideRows, int strideCols,
                                   const Padding2d& padding, bool sumOverChannels) const
{
  always_assert(order() == 4);
  always_assert(filters.order() == 4);
  always_assert_msg(filters.getDimSize(2) == getDimSize(2), "Expecting number of channels equal in filters and image");
  checkStrides(strideRows, strideCols);
  const int outRows = outputSize(getDimSize(0), filters.getDimSize(0), strideRows, padding.up, padding.down, "Filter");
  const int outCols =
      outputSize(getDimSize(1), filters.getDimSize(1), strideCols, padding.left, padding.right, "Filter");
  int outChannels = filters.getDimSize(3);
  if (!sumOverChannels) {
    if (outChannels != 1)
      throw std::invalid_argument("When sumOverChannels=false only one filter is allowed. Supplied " +
                                  std::to_string(outChannels));
    outChannels = getDimSize(2);
  }
  if (biases.has_value() && biases->size() < outChannels)
    throw std::invalid_argument("The bias tensor holds " + std::to_string(biases->size()) + " values, fewer than the " +
                                std::to_string(outChannels) + " output channels");
  const int batch = getDimSize(3);

  DoubleTensor res({outRows, outCols, outChannels, batch}); // refuses an empty output size
  const ImageView img(*this, impl.data());
  const ImageView flt(filters, filters.impl.data());
  const double* bias = biases.has_value() ? biases->impl.data() : nullptr;
  double* out = res.impl.data();
  // One task per output row of one batch; within it every column and every output channel.
  const std::ptrdiff_t channelStep = static_cast<std::ptrdiff_t>(outRows) * outCols;
  const long long lines = static_cast<long long>(batch) * outRows;
  MemoryUtils::requireRunThreads();
  parallelFor(lines, [&](long long line) {
    const int r = static_cast<int>(line % outRows);
    const int b = static_cast<int>(line / outRows);
    const int rowOffset = windowStart(r, strideRows, padding.up, flt.rows, img.rows);
    double* outRow = out + r + channelStep * outChannels * b;
    double sums[CHANNEL_BLOCK];
    for (int c = 0; c < outCols; ++c)
      for (int k0 = 0; k0 < outChannels; k0 += CHANNEL_BLOCK) {
        const int n = std::min(CHANNEL_BLOCK, outChannels - k0);
        convolveBlock(img, flt, rowOffset, windowStart(c, strideCols, padding.left, flt.cols, img.cols), b, k0, n,
                      sumOverChannels, sums);
        for (int q = 0; q < n; ++q)
          outRow[static_cast<std::ptrdiff_t>(outRows) * c + channelStep * (k0 + q)] =
              bias != nullptr ? sums[q] + bias[k0 + q] : sums[q];
      }
  });
  result = std::move(res);
}

double DoubleTensor::calcConvolutionForPixel(const DoubleTensor& filters, int rowStart, int colStart, int batch,
                                             int outChannel, int padLeft, int padUp, bool sumOverChannels) const
{
  always_assert(order() == 4);
  always_assert(filters.order() == 4);
  always_assert_msg(filters.getDimSize(2) == getDimSize(2), "Expecting number of channels equal in filters and image");
  always_assert(batch >= 0);
  always_assert(batch < getDimSize(3));
  always_assert(outChannel >= 0);
  if (sumOverChannels)
    always_assert(outChannel < filters.getDimSize(3));
  else
    always_assert(outChannel < getDimSize(2));
  const ImageView img(*this, impl.data());
  const ImageView flt(filters, filters.impl.data());
  double sum;
  convolveBlock(img, flt, windowStart(rowStart, 1, padUp, flt.rows, img.rows),
                windowStart(colStart, 1, padLeft, flt.cols, img.cols), batch, outChannel, 1, sumOverChannels, &sum);
  return sum;
}

void DoubleTensor::calcPooling(DoubleTensor& result, bool average, int kernelRows, int kernelCols, int strideRows,
                               int strideCols, const Padding2d& padding) const
{
  always_assert(order() == 4);
  checkStrides(strideRows, strideCols);
  if (kernelRows < 1 || kernelCols < 1)
    throw std::invalid_argument("Illegal kernel size");
  const int outRows = outputSize(getDimSize(0), kernelRows, strideRows, padding.up, padding.down, "Pooling kernel");
  const int outCols = outputSize(getDimSize(1), kernelCols, strideCols, padding.left, padding.right, "Pooling kernel");
  const ImageView img(*this, impl.data());
  // rowStart and colStart are the first image row and column of each window.
  const auto rowStart = [&](int r) { return windowStart(r, strideRows, padding.up, kernelRows, img.rows); };
  const auto colStart = [&](int c) { return windowStart(c, strideCols, padding.left, kernelCols, img.cols); };
  if (average) {
    // A window holds image positions exactly when its row range and its column range both do.
    for (int r = 0; r < outRows; ++r)
      if (clipWindow(img, kernelRows, 1, rowStart(r), 0).count() == 0)
        throw std::invalid_argument(EMPTY_WINDOW);
    for (int c = 0; c < outCols; ++c)
      if (clipWindow(img, 1, kernelCols, 0, colStart(c)).count() == 0)
        throw std::invalid_argument(EMPTY_WINDOW);
  }
  const int channels = getDimSize(2);
  const int batch = getDimSize(3);

  DoubleTensor res({outRows, outCols, channels, batch}); // refuses an empty output size
  double* out = res.impl.data();
  // One task per output row of one channel and batch (batch slowest), its columns inside.
  const long long lines = static_cast<long long>(batch) * channels * outRows;
  MemoryUtils::requireRunThreads();
  parallelFor(lines, [&](long long line) {
    const int r = static_cast<int>(line % outRows);
    const long long chb = line / outRows; // channel + channels * batch
    const int ch = static_cast<int>(chb % channels);
    const int b = static_cast<int>(chb / channels);
    double* outLine = out + r + static_cast<std::ptrdiff_t>(outRows) * outCols * chb;
    for (int c = 0; c < outCols; ++c) {
      const PoolWindow w = clipWindow(img, kernelRows, kernelCols, rowStart(r), colStart(c));
      double sum;
      const int count = poolPixel(img, w, ch, b, sum);
      outLine[static_cast<std::ptrdiff_t>(outRows) * c] = average ? sum / count : sum;
    }
  });
  result = std::move(res);
}

void DoubleTensor::calcSumPooling(DoubleTensor& result, int kernelRows, int kernelCols, int strideRows, int strideCols,
                                  const Padding2d& padding) const
{
  calcPooling(result, false, kernelRows, kernelCols, strideRows, strideCols, padding);
}

void DoubleTensor::calcAveragePooling(DoubleTensor& result, int kernelRows, int kernelCols, int strideRows,
                                      int strideCols, const Padding2d& padding) const
{
  calcPooling(result, true, kernelRows, kernelCols, strideRows, strideCols, padding);
}

double DoubleTensor::calcPoolingForPixel(bool average, int kernelRows, int kernelCols, int rowStart, int colStart,
                                         int channel, int batch) const
{
  always_assert(order() == 4);
  always_assert(channel >= 0);
  always_assert(channel < getDimSize(2));
  always_assert(batch >= 0);
  always_assert(batch < getDimSize(3));
  const ImageView img(*this, impl.data());
  double sum;
  const int count = poolPixel(img, clipWindow(img, kernelRows, kernelCols, rowStart, colStart), channel, batch, sum);
  if (!average)
    return sum;
  if (count == 0)
    throw std::invalid_argument(EMPTY_WINDOW);
  return sum / count;
}

void DoubleTensor::batchNorm(int dim, const std::vector<double>& means, const std::vector<double>& vars,
                             const std::vector<double>& scales, const std::vector<double>& biases, double epsilon)
{
  always_assert(order() > dim);
  always_assert(dim >= 0);
  const int numFeatures = getDimSize(dim);
  always_assert(means.size() == numFeatures);
  always_assert(vars.size() == numFeatures);
  always_assert(scales.size() == numFeatures);
  always_assert(biases.size() == numFeatures);
  const std::vector<int> shape = getShape();
  std::ptrdiff_t low = 1;
  for (int d = 0; d < dim; ++d)
    low *= shape[d];
  // In storage order the index along dim is (p / low) mod numFeatures.
  double* elems = impl.data();
  const std::ptrdiff_t n = size();
  for (std::ptrdiff_t p = 0; p < n; ++p) {
    const std::size_t k = static_cast<std::size_t>((p / low) % numFeatures);
    elems[p] = ((elems[p] - means[k]) * scales[k]) / std::sqrt(vars[k] + epsilon) + biases[k];
  }
}

#pragma GCC diagnostic pop

} // namespace orvane
