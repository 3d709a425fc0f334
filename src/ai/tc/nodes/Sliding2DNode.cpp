/*
 * Holds what window-based 2D layers share: kernel, stride and padding settings, their stream
 * format, and the derivation of the output shape. Validation first settles the padding, then
 * checks the window, then computes height and width. Two permutations convert between the
 * configured tensor layout and an image layout with the batch last.
 */
#include "ai/tc/nodes/Sliding2DNode.h"

#include "ai/tc/TensorCircuitConfig.h"
#include "ai/tc/nodes/SlidingWindowBounds.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/MathUtils.h"

#include <stdexcept>

namespace orvane {

std::streamoff Sliding2DNode::save(std::ostream& stream) const
{
  const std::streamoff start = stream.tellp();
  TcNode::save(stream);
  BinIoUtils::writeDimInt(stream, kernelHeight);
  BinIoUtils::writeDimInt(stream, kernelWidth);
  BinIoUtils::writeDimInt(stream, strideHeight);
  BinIoUtils::writeDimInt(stream, strideWidth);
  BinIoUtils::writeInt32(stream, paddingMode);
  padding.save(stream);
  return static_cast<std::streamoff>(stream.tellp()) - start;
}

std::streamoff Sliding2DNode::load(std::istream& stream)
{
  const std::streamoff start = stream.tellg();
  TcNode::load(stream);
  // All values wait in locals until the padding has loaded, so a failed read leaves the previous
  // window settings whole.
  const int kh = BinIoUtils::readDimInt(stream);
  const int kw = BinIoUtils::readDimInt(stream);
  const int sh = BinIoUtils::readDimInt(stream);
  const int sw = BinIoUtils::readDimInt(stream);
  const int mode = BinIoUtils::readInt32(stream);
  Padding2d pad;
  pad.load(stream);
  kernelHeight = kh;
  kernelWidth = kw;
  strideHeight = sh;
  strideWidth = sw;
  paddingMode = mode;
  padding = pad;
  return static_cast<std::streamoff>(stream.tellg()) - start;
}

void Sliding2DNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  const NnDataShape& in = inputShapes.at(0);
  if (in.getOrder() != 4)
    throw std::runtime_error(
        "Convolution or average pooling layers must have a 4D input, received the following input: " +
        in.toString(VERBOSITY_REGULAR));
  // SAME and VALID overwrite any stored padding, SAME from the input size and VALID with the
  // default one. Under other modes the stored padding is used as it is.
  if (paddingMode == PADDING_MODE_SAME)
    padding = Padding2d::same(in.getHeight(), in.getWidth(), kernelHeight, kernelWidth, strideHeight, strideWidth);
  else if (paddingMode == PADDING_MODE_VALID)
    padding = Padding2d();
  SlidingWindowBounds::validate(*this, in);
  const int outHeight =
      MathUtils::getConvolutionOutputSize(in.getHeight(), kernelHeight, strideHeight, padding.up, padding.down);
  const int outWidth =
      MathUtils::getConvolutionOutputSize(in.getWidth(), kernelWidth, strideWidth, padding.left, padding.right);
  // Copying the input shape carries over its batch and channel sizes; only height and width are
  // replaced.
  outputShape = in;
  outputShape.setHeight(outHeight);
  outputShape.setWidth(outWidth);
}

// Entry i names the source dimension of result dimension i. Batch, height, width, channels under
// {1, 2, 3, 0}, and batch, channels, height, width under {2, 3, 1, 0}, both become height, width,
// channels, batch.
std::vector<int> Sliding2DNode::toImagePermutation() const
{
  return getConfig().channelsLast ? std::vector<int>{1, 2, 3, 0} : std::vector<int>{2, 3, 1, 0};
}

// The exact inverse of toImagePermutation for the same layout, so the two must be changed
// together.
std::vector<int> Sliding2DNode::fromImagePermutation() const
{
  return getConfig().channelsLast ? std::vector<int>{3, 0, 1, 2} : std::vector<int>{3, 2, 0, 1};
}

} // namespace orvane
