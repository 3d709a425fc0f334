// TensorDimensionMapping applied to shapes and plain tensors: default split sizes, the tile-tensor
// shape of a plain tensor, and the moves between the original and the packed arrangement.
#include "ai/metadata/TensorDimensionMapping.h"

#include "ai/metadata/PlainTensorMetadata.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/PrintUtils.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tensor/GeneralRemapIteratorTarget.h"
#include "math/tensor/TensorIterator.h"
#include "math/tensor/TensorUtils.h"
#include "math/tile/TTShape.h"

#include <climits>
#include <stdexcept>
#include <string>

namespace orvane {

namespace {

// mappingShapeText writes a list of sizes as "[a,b,c]" (no blanks, never shortened).
std::string mappingShapeText(const std::vector<int>& shape) { return vectorToString(shape, false, true); }

// checkMappingPackedSizes refuses packed sizes that no tensor can have, with the tensor's own errors.
void checkMappingPackedSizes(const std::vector<int>& sizes)
{
  long long count = 1;
  for (int s : sizes) {
    if (s < 0)
      throw std::invalid_argument("Negative dimension size in tensor shape " + TensorUtils::shapeToString(sizes, -1));
    count *= s;
    if (count > INT_MAX)
      throw std::length_error("Tensor shape " + TensorUtils::shapeToString(sizes, -1) +
                              " has more elements than an int can count");
  }
  if (sizes.size() >= 2)
    TensorUtils::toExtents(sizes); // refuses a size 0
}

// checkMappingMove runs the remap target's checks of an original shape against a packed one.
void checkMappingMove(const std::vector<std::vector<int>>& originalToPacked, const std::vector<int>& originalShape,
                      const std::vector<int>& packedShape)
{
  TensorIterator packed(packedShape, true);
  GeneralRemapIteratorTarget target(packed, originalToPacked);
  target.validate(originalShape);
}

} // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare" // the assertion texts compare sizes with int orders

std::vector<int> TensorDimensionMapping::defaultSplitSizes(const std::vector<int>& originalShape,
                                                           const std::vector<int>& tileShape) const
{
  always_assert(tileShape.size() == getOrder());
  always_assert(originalShape.size() == getOrigOrder());
  std::vector<int> res(static_cast<std::size_t>(packedOrder), 1);
  std::optional<int> dynamicDim;
  for (int i = 0; i < getOrigOrder(); ++i) {
    const std::vector<int>& dims = originalToPackedMap[i];
    int logSize = originalShape[i];
    if (logSize == -1) {
      if (dynamicDim.has_value())
        throw std::runtime_error("Duplicate dynamic batch dim: " + std::to_string(*dynamicDim) + " and " +
                                 std::to_string(i));
      if (dims.empty())
        throw std::runtime_error("The tensor dimension mapping " + toString(VERBOSITY_REGULAR) +
                                 " must map a dynamic batch dimension " + std::to_string(i));
      if (dims.size() > 1)
        throw std::runtime_error("The tensor dimension mapping " + toString(VERBOSITY_REGULAR) +
                                 " maps the dynamic batch dimension " + std::to_string(i) +
                                 " to multiple packed dimensions");
      dynamicDim = i;
      res[dims[0]] = -1;
      continue;
    }
    if (dims.empty()) {
      if (logSize != 1)
        throw std::runtime_error("Plain shape " + mappingShapeText(originalShape) +
                                 " mismatches tensor dimension mapping: " + toString(VERBOSITY_REGULAR) +
                                 ", unmapped original dimension " + std::to_string(i) + " has a non-trivial size");
      continue;
    }
    // Every packed dimension but the last takes a whole tile; the last takes the rest.
    for (std::size_t k = 0; k + 1 < dims.size(); ++k) {
      const int ts = tileShape[dims[k]];
      if (ts <= 0)
        throw std::invalid_argument("Tile size " + std::to_string(ts) + " of packed dimension " +
                                    std::to_string(dims[k]) + " is not positive");
      always_assert(logSize % ts == 0);
      res[dims[k]] = ts;
      logSize /= ts;
    }
    res[dims.back()] = logSize;
  }
  return res;
}

#pragma GCC diagnostic pop

TTShape TensorDimensionMapping::buildSimpleTtShape(const PlainTensorMetadata& metadata, const TTShape& layout) const
{
  if (metadata.getOrder() != getOrigOrder())
    throw std::runtime_error(
        "Plain tensor metadata: " + metadata.toString(VERBOSITY_REGULAR) +
        " has order that mismatches the original order of tensor dimension mapping: " + toString(VERBOSITY_REGULAR));
  if (layout.getNumDims() != packedOrder)
    throw std::runtime_error(
        "Tile layout: " + layout.toString(VERBOSITY_REGULAR) +
        " has number of dims that mismatches the order of tensor dimension mapping: " + toString(VERBOSITY_REGULAR));
  const std::vector<int> split = defaultSplitSizes(metadata.getShape(), layout.getTileSizes());
  TTShape res;
  for (int p = 0; p < packedOrder; ++p) {
    const TTDim& from = layout.getDim(p);
    const int t = from.getTileSize();
    // An unmapped packed dimension is fully duplicated; a mapped one has its split size.
    TTDim dim = packedToOriginalMap[p].has_value() ? TTDim(split[p], t) : TTDim(1, t, t);
    dim.setInterleaved(from.isInterleaved(), 1);
    if (from.isInterleaved() && from.getExternalSize() >= 0)
      dim.setInterleavedExternalSize(from.getExternalSize());
    res.addDim(dim);
  }
  return res;
}

std::vector<int> TensorDimensionMapping::computeOriginalShape(const std::vector<int>& packedShape) const
{
  std::vector<int> res;
  res.reserve(originalToPackedMap.size());
  for (const std::vector<int>& dims : originalToPackedMap) {
    int size = 1;
    for (int p : dims)
      size *= packedShape.at(p);
    res.push_back(size);
  }
  return res;
}

void TensorDimensionMapping::mapTensor(DoubleTensor& tensor, const std::vector<int>& packedSizes) const
{
  checkMappingPackedSizes(packedSizes);
  checkMappingMove(originalToPackedMap, tensor.getShape(), packedSizes);
  moveTensor(tensor, packedSizes, true);
}

void TensorDimensionMapping::convertTensorFromOrigToPacked(DoubleTensor& tensor) const
{
  if (generalMapping)
    throw std::runtime_error(
        "Converting a tensor to its packed layout needs the tile tensor shape for a general dimension mapping");
  const std::vector<int> shape = tensor.getShape();
  if (tensor.order() != getOrigOrder())
    throw std::runtime_error(
        "Original tensor of shape: " + mappingShapeText(shape) +
        " has order that mismatches the original order of tensor dimension mapping: " + toString(VERBOSITY_REGULAR));
  std::vector<int> packedSizes(static_cast<std::size_t>(packedOrder), 1);
  for (int i = 0; i < getOrigOrder(); ++i) {
    const std::vector<int>& dims = originalToPackedMap[i];
    if (!dims.empty()) {
      always_assert(dims.size() == 1);
      packedSizes[dims[0]] = shape[i];
    } else if (shape[i] != 1) {
      throw std::runtime_error("Original tensor of shape: " + mappingShapeText(shape) +
                               " mismatches tensor dimension mapping: " + toString(VERBOSITY_REGULAR) +
                               ", unmapped original dimension " + std::to_string(i) +
                               " must be of size 1 in the tensor");
    }
  }
  mapTensor(tensor, packedSizes);
}

void TensorDimensionMapping::convertTensorFromOrigToPacked(DoubleTensor& tensor, const TTShape& shape) const
{
  if (!generalMapping) {
    convertTensorFromOrigToPacked(tensor);
    return;
  }
  const std::vector<int> packedSizes =
      shape.isIncomplete() ? defaultSplitSizes(tensor.getShape(), shape.getTileSizes()) : shape.getOriginalSizes(false);
  mapTensor(tensor, packedSizes);
}

void TensorDimensionMapping::convertTensorFromPackedToOrig(DoubleTensor& tensor) const
{
  const std::vector<int> packedShape = tensor.getShape();
  if (tensor.order() != packedOrder)
    throw std::runtime_error(
        "Packed tensor of shape: " + mappingShapeText(packedShape) +
        " has order that mismatches the order of tensor dimension mapping: " + toString(VERBOSITY_REGULAR));
  checkMappingMove(originalToPackedMap, computeOriginalShape(packedShape), packedShape);
  moveTensor(tensor, packedShape, false);
}

void TensorDimensionMapping::moveTensor(DoubleTensor& tensor, const std::vector<int>& packedSizes, bool toPacked) const
{
  // The original tensor seen with each original dimension cut into its mixed-radix digits is
  // the same storage (dimension 0 fastest, the least significant digit fastest within a
  // dimension). In that view every packed dimension is one dimension, so the move is a single
  // permutation of dimensions. Unmapped dimensions have size 1 on both sides (checked).
  std::vector<int> digitShape;
  std::vector<int> packedOfDigit;
  digitShape.reserve(packedSizes.size());
  packedOfDigit.reserve(packedSizes.size());
  for (const std::vector<int>& dims : originalToPackedMap)
    for (auto it = dims.rbegin(); it != dims.rend(); ++it) {
      digitShape.push_back(packedSizes[*it]);
      packedOfDigit.push_back(*it);
    }
  for (int p = 0; p < packedOrder; ++p)
    if (!packedToOriginalMap[p].has_value()) {
      digitShape.push_back(1);
      packedOfDigit.push_back(p);
    }
  std::vector<int> digitOfPacked(packedOfDigit.size());
  for (std::size_t v = 0; v < packedOfDigit.size(); ++v)
    digitOfPacked[packedOfDigit[v]] = static_cast<int>(v);

  const std::vector<int> oldShape = tensor.getShape();
  try {
    if (toPacked) {
      tensor.reshape(digitShape);
      tensor.reorderDims(digitOfPacked);
    } else {
      tensor.reorderDims(packedOfDigit);
      tensor.reshape(computeOriginalShape(packedSizes));
    }
  } catch (...) {
    // Past the checks only memory can run out, in reorderDims, which replaces the values only
    // when it succeeds: the shape is all that may need restoring.
    if (tensor.getShape() != oldShape)
      tensor.reshape(oldShape);
    throw;
  }
}

} // namespace orvane
