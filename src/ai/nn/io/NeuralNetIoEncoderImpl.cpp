#include "ai/nn/io/NeuralNetIoEncoderImpl.h"

#include "ai/tc/nodes/ConvolutionNode.h"
#include "hebase/HeContext.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/TTShape.h"

#include <climits>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

namespace {

const bool neuralNetIoEncoderImplLoaderRegistered = Saveable::internalRegisterSaveable(
    "NeuralNetIoEncoderImpl", [](const HeContext& he, const SaveableHeader& header, std::istream& stream) {
      auto obj = std::make_shared<NeuralNetIoEncoderImpl>(he);
      obj->loadAfterLoadingHeader(stream, header);
      return std::static_pointer_cast<Saveable>(obj);
    });

// imageToColWindowCount is the number of window starts 0, stride, 2 stride, ... with
// start + kernel <= size (0 when the kernel does not fit).
int64_t imageToColWindowCount(int size, int kernel, int stride)
{
  return kernel > size ? 0 : static_cast<int64_t>(size - kernel) / stride + 1;
}

} // namespace

NeuralNetIoEncoderImpl::NeuralNetIoEncoderImpl(const HeContext& he) : ModelIoEncoderImpl(he) {}

NeuralNetIoEncoderImpl::NeuralNetIoEncoderImpl(const HeModel& model) : ModelIoEncoderImpl(model) {}

NeuralNetIoEncoderImpl::~NeuralNetIoEncoderImpl() = default;

void NeuralNetIoEncoderImpl::recordOutputSizes(const TTShape& outputShape)
{
  if (outputsHeTensorMetadata.size() != 1)
    return;
  HeTensorMetadata output = outputsHeTensorMetadata[0];
  const TensorDimensionMapping& mapping = output.tensorDimensionMapping;
  if (!output.plainTensorMetadata.getShape().empty() || mapping.isGeneralMapping() || mapping.getOrigOrder() < 1 ||
      mapping.getOrder() != outputShape.getNumDims())
    return;
  const std::optional<int> batchDim = output.plainTensorMetadata.getBatchDim();
  std::vector<int> sizes(mapping.getOrigOrder(), 1);
  for (int p = 0; p < mapping.getOrder(); ++p) {
    const std::optional<int> orig = mapping.packedToOrigDim(p);
    if (!orig.has_value())
      continue;
    const int size = outputShape.getDim(p).getOriginalSize();
    if (batchDim.has_value() && *orig == *batchDim)
      sizes[*orig] = -1;
    else if (size < 1)
      return;
    else
      sizes[*orig] = size;
  }
  output.plainTensorMetadata.setShape(sizes);
  output.validate(false);
  outputsHeTensorMetadata[0] = std::move(output);
}

void NeuralNetIoEncoderImpl::setImageToColDetails(const ConvolutionNode& convNode)
{
  imageToColConvNode = std::dynamic_pointer_cast<ConvolutionNode>(convNode.cloneWithoutWeights());
  imageToColEnabled = true;
}

void NeuralNetIoEncoderImpl::saveImpl(std::ostream& stream) const
{
  ModelIoEncoderImpl::saveImpl(stream);
  BinIoUtils::writeBool(stream, imageToColEnabled);
  if (imageToColEnabled)
    imageToColConvNode->save(stream);
}

void NeuralNetIoEncoderImpl::loadImpl(std::istream& stream)
{
  loadImplThen(stream, [&] {
    const bool enabled = BinIoUtils::readBool(stream);
    std::shared_ptr<ConvolutionNode> node;
    if (enabled) {
      node = std::make_shared<ConvolutionNode>();
      node->load(stream);
    }
    imageToColEnabled = enabled;
    imageToColConvNode = std::move(node);
  });
}

ModelIoEncoderImpl::Items NeuralNetIoEncoderImpl::preprocess(const Items& originals, bool skipScale) const
{
  always_assert(originals.size() == (isFitMode() ? 2 : 1));
  Items tmp = ModelIoEncoderImpl::preprocess(originals, skipScale);
  if (!imageToColEnabled)
    return tmp;
  always_assert(tmp.size() == 1);
  return {imageToCol(tmp[0])};
}

std::shared_ptr<const DoubleTensor>
NeuralNetIoEncoderImpl::imageToCol(const std::shared_ptr<const DoubleTensor>& image) const
{
  if (!imageToColEnabled || imageToColConvNode == nullptr)
    throw std::logic_error("Image to column is not enabled");
  const ConvolutionNode& conv = *imageToColConvNode;
  const int H = conv.inputShapes.at(0).getHeight();
  const int W = conv.inputShapes.at(0).getWidth();
  const int kh = conv.kernelHeight;
  const int kw = conv.kernelWidth;
  const int sh = conv.strideHeight;
  const int sw = conv.strideWidth;
  const int OH = conv.outputShape.getHeight();
  const int OW = conv.outputShape.getWidth();
  const int F = conv.numFilters;
  image->assertShapeEquals({H, W, 0});

  const TTShape& layout = inputsHeTensorMetadata.at(0).ttShape;
  if (layout.getDim(0).getTileSize() == 1 && layout.getDim(1).getTileSize() == 1)
    return image;

  // A stored node comes from a saved file: its geometry is checked before any allocation, and the
  // windows are counted so that none lands past the columns the output provides.
  if (kh < 1 || kw < 1 || sh < 1 || sw < 1 || OH < 1 || OW < 1 || F < 1)
    throw std::invalid_argument("Image-to-column packing: the convolution geometry must be positive: "
                                "kernel " +
                                std::to_string(kh) + "x" + std::to_string(kw) + ", strides " + std::to_string(sh) +
                                "x" + std::to_string(sw) + ", output " + std::to_string(OH) + "x" + std::to_string(OW) +
                                ", filters " + std::to_string(F));
  const int Nc = image->getDimSize(2);
  const int64_t numPositions = static_cast<int64_t>(OH) * OW;
  const int64_t numKernelElems = static_cast<int64_t>(kh) * kw;
  const int64_t numColumns = numPositions * F;
  if (numKernelElems > INT_MAX || numColumns > INT_MAX || numKernelElems * numColumns * Nc > INT_MAX)
    throw std::invalid_argument("Image-to-column packing: the columns of " + std::to_string(numKernelElems) + " x " +
                                std::to_string(numColumns) + " x " + std::to_string(Nc) +
                                " values exceed the int range");
  const int64_t numWindows = imageToColWindowCount(H, kh, sh) * imageToColWindowCount(W, kw, sw);
  if (numWindows > numPositions)
    throw std::invalid_argument("Image-to-column packing: the image has " + std::to_string(numWindows) +
                                " window positions but the convolution's output has only " +
                                std::to_string(numPositions) + " output positions");

  auto res = std::make_shared<DoubleTensor>(
      std::vector<int>{static_cast<int>(numKernelElems), static_cast<int>(numColumns), Nc});
  if (kh > H || kw > W)
    return res;
  DoubleTensor& R = *res;
  const int numRows = H;
  const int numCols = W;
  int d = 0;
  for (int row = 0; row + kh <= H; row += sh) {
    for (int col = 0; col + kw <= W; col += sw) {
      for (int f = 0; f < F; ++f) {
        for (int i = 0; i < kh; ++i)
          for (int j = 0; j < kw; ++j) {
            always_assert(row + i < numRows);
            always_assert(col + j < numCols);
            for (int ch = 0; ch < Nc; ++ch)
              R.at(i * kw + j, d, ch) = image->at(row + i, col + j, ch);
          }
        ++d;
      }
    }
  }
  return res;
}

} // namespace orvane
