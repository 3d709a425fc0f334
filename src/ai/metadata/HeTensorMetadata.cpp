/*
 * Ties together the plain shape, dimension mapping and tile tensor shape of a model input or
 * output, and derives one from another. An order of 0 marks a part as absent, and most methods
 * branch on whether a mapping exists: with one, original dimensions are translated to packed ones;
 * without one, the same index serves both sides. The fill methods carry sizes between the plain
 * and TT shapes, while the batch queries follow the plain batch index into the TT shape.
 * Construction and populateSimpleTtShape demand all parts, whereas save and load accept partly
 * filled metadata whose present parts agree.
 */
#include "ai/metadata/HeTensorMetadata.h"

#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

namespace orvane {

HeTensorMetadata::HeTensorMetadata(const PlainTensorMetadata& plainTensorMetadata,
                                   const TensorDimensionMapping& tensorDimensionMapping, const TTShape& ttShape,
                                   int chainIndex, double scaleFactor)
    : plainTensorMetadata(plainTensorMetadata), tensorDimensionMapping(tensorDimensionMapping), ttShape(ttShape),
      chainIndex(chainIndex), scaleFactor(scaleFactor)
{
  validate(true);
}

void HeTensorMetadata::validate(bool requireAll) const
{
  const std::string prefix = "Illegal HE tensor metadata: ";
  // The three orders double as presence flags. Each later check runs only when the parts it
  // compares are present, so validate(false) accepts half-built metadata.
  const int numPlain = plainTensorMetadata.getOrder();
  const int numPacked = tensorDimensionMapping.getOrder();
  const int numTt = ttShape.getNumDims();
  if (requireAll) {
    if (numPlain < 1)
      throw std::runtime_error(prefix + "plain tensor metadata is missing");
    if (numPacked < 1)
      throw std::runtime_error(prefix + "tensor dimension mapping is missing");
    if (numTt < 1)
      throw std::runtime_error(prefix + "TT shape is missing");
  }
  if (numTt >= 1 && ttShape.getNumIncompleteDims() >= 2)
    throw std::runtime_error(prefix + "TT shape " + ttShape.toString(VERBOSITY_REGULAR) +
                             " contains more than one incomplete dimension");
  const std::string plainText = numPlain >= 1 ? plainTensorMetadata.toString(VERBOSITY_REGULAR) : "";
  const std::string mappingText = numPacked >= 1 ? tensorDimensionMapping.toString(VERBOSITY_REGULAR) : "";

  if (numPlain >= 1 && numPacked >= 1) {
    if (tensorDimensionMapping.getOrigOrder() != numPlain)
      throw std::runtime_error(
          prefix + "plain tensor metadata: " + plainText +
          " has order that mismatches the original order of tensor dimension mapping: " + mappingText);
    // A dimension that no packed dimension holds would lose its data unless it has a single index,
    // hence size 1.
    for (int i = 0; i < numPlain; ++i)
      if (tensorDimensionMapping.origToPackedDims(i).empty() && plainTensorMetadata.getDimSize(i) != 1)
        throw std::runtime_error(
            prefix + "plain tensor metadata: " + plainText + " mismatches tensor dimension mapping: " + mappingText +
            ", unmapped original dimension " + std::to_string(i) + " must be of size 1 in the original tensor");
  }

  if (numPacked >= 1 && numTt >= 1) {
    if (numPacked != numTt)
      throw std::runtime_error(
          prefix + "TT shape: " + ttShape.toString(VERBOSITY_REGULAR) +
          " has number of dims that mismatches the order of tensor dimension mapping: " + mappingText);
    for (int j = 0; j < numTt; ++j)
      if (!tensorDimensionMapping.packedToOrigDim(j).has_value() && ttShape.getDim(j).getOriginalSize() != 1)
        throw std::runtime_error(prefix + toString(VERBOSITY_REGULAR) +
                                 ", no original dimension is mapped into dimension " + std::to_string(j) +
                                 " of the TT shape and it should therefore have original size of 1");
    if (numPlain >= 1)
      for (int i = 0; i < numPlain; ++i) {
        // The product covers an original dimension split over several packed ones: original sizes
        // 3 and 4 must stand for a plain size of 12. An unmapped dimension leaves the product at
        // 1, in line with the earlier check.
        long long size = 1;
        for (int p : tensorDimensionMapping.origToPackedDims(i))
          size *= ttShape.getDim(p).getOriginalSize();
        if (size != plainTensorMetadata.getDimSize(i))
          throw std::runtime_error(prefix + toString(VERBOSITY_REGULAR) + ", the size of plain dimension " +
                                   std::to_string(i) + " mismatches the size of the dimension(s) it is mapped to");
      }
    // With a mapping the sizes have been compared exactly, so the looser matching by value below
    // must not run. It is reached only without a mapping, hence only under validate(false).
    return;
  }

  if (numPlain >= 1 && numTt >= 1) {
    // Without a mapping every plain size must appear among the TT original sizes, in any order;
    // one plain size 1 may go unmatched.
    std::vector<int> sizes = ttShape.getOriginalSizes(false);
    bool unmatchedOne = false;
    for (int s : plainTensorMetadata.getShape()) {
      const auto found = std::find(sizes.begin(), sizes.end(), s);
      if (found != sizes.end()) {
        // Erasing a match lets each TT size serve one plain size, so plain [4, 4] needs two 4s.
        // Plain [1, 5, 1] against TT sizes [5, 1] passes: the first 1 and the 5 match and the last
        // 1 is the tolerated one; a further 1 would throw. TT sizes left over are not an error.
        sizes.erase(found);
        continue;
      }
      if (s == 1 && !unmatchedOne) {
        unmatchedOne = true;
        continue;
      }
      throw std::runtime_error(prefix + toString(VERBOSITY_REGULAR) +
                               ", some dimension sizes of the plain tensor do not appear in the TT shape");
    }
  }
}

// Translates the plain batch index to a packed one and reads that dimension's tile size. If
// original dimension 0 is mapped to packed dimension 2 with tile size 16, the result is 16,
// whatever the actual number of samples.
int HeTensorMetadata::getSystemBatchSize() const
{
  const std::optional<int> batchDim = plainTensorMetadata.getBatchDim();
  if (!batchDim.has_value())
    return 1;
  int d = *batchDim;
  if (tensorDimensionMapping.getOrder() >= 1) {
    if (tensorDimensionMapping.origToPackedDims(d).empty()) {
      // A batch dimension left out of the packing can stand for one sample only, which is why 1 is
      // returned.
      always_assert(plainTensorMetadata.getDimSize(*batchDim) == 1);
      return 1;
    }
    d = tensorDimensionMapping.origToPackedDim(d);
  }
  ttShape.validateDimExists(d);
  return ttShape.getDim(d).getTileSize();
}

std::optional<int> HeTensorMetadata::getPackedBatchDim() const
{
  const std::optional<int> batchDim = plainTensorMetadata.getBatchDim();
  if (!batchDim.has_value())
    return std::nullopt;
  if (tensorDimensionMapping.getOrder() < 1)
    return batchDim;
  const std::vector<int> dims = tensorDimensionMapping.origToPackedDims(*batchDim);
  if (!dims.empty()) {
    always_assert(dims.size() == 1);
    return dims[0];
  }
  // The batch index may be set while the plain shape is still empty. There is then no size to
  // check, and getDimSize would throw std::out_of_range.
  if (plainTensorMetadata.getOrder() < 1)
    return std::nullopt;
  always_assert(plainTensorMetadata.getDimSize(*batchDim) == 1);
  return std::nullopt;
}

// setBatchDim validates the new index against the current shape, so moving the batch away from a
// dimension of size -1 throws: with shape [-1, 8] and batch index 0, choosing dimension 1 is
// refused.
void HeTensorMetadata::setBatchDimByPackedDim(int packedDim)
{
  std::optional<int> dim = packedDim;
  if (tensorDimensionMapping.getOrder() >= 1) {
    dim = tensorDimensionMapping.packedToOrigDim(packedDim);
    if (!dim.has_value())
      throw std::invalid_argument("The given packedDim (" + std::to_string(packedDim) +
                                  ") is not mapped to any original dimension");
  }
  plainTensorMetadata.setBatchDim(dim);
}

void HeTensorMetadata::fillOrigSizesFromPlain()
{
  if (tensorDimensionMapping.getOrder() >= 1) {
    // A dimension that already holds its size keeps its layout: an interleaved dimension's
    // external size may pad beyond its original size (a convolution's padded image rows), and
    // setting the same size again would cap that padding away.
    const std::vector<int> sizes =
        tensorDimensionMapping.defaultSplitSizes(plainTensorMetadata.getShape(), ttShape.getTileSizes());
    if (static_cast<int>(sizes.size()) != ttShape.getNumDims()) {
      ttShape.setOriginalSizes(sizes, true); // refused with the shape's own message
      return;
    }
    // Sizes are set on a copy, so an exception partway through the loop leaves ttShape as it was.
    TTShape filled(ttShape);
    for (int i = 0; i < filled.getNumDims(); ++i)
      if (filled.getDim(i).getOriginalSize() != sizes[i])
        filled.getDim(i).setOriginalSize(sizes[i], true);
    ttShape = filled;
    return;
  }
  // Without a mapping, plain dimension i fills TT dimension i. A plain order above the TT shape's
  // is refused by validateDimExists before the copy is taken over; TT dimensions beyond the plain
  // order keep their sizes.
  TTShape filled(ttShape);
  for (int i = 0; i < plainTensorMetadata.getOrder(); ++i) {
    filled.validateDimExists(i);
    filled.getDim(i).setOriginalSize(plainTensorMetadata.getDimSize(i), false);
  }
  ttShape = filled;
}

void HeTensorMetadata::fillPlainFromOrigSizes()
{
  std::vector<int> shape;
  if (tensorDimensionMapping.getOrder() >= 1) {
    // Starting from 1 makes unmapped original dimensions come out as size 1, as validate requires.
    // Packed sizes 3 and 4 mapped to original dimension 0, with nothing mapped to dimension 1,
    // give [12, 1].
    shape.assign(static_cast<std::size_t>(tensorDimensionMapping.getOrigOrder()), 1);
    for (int i = 0; i < tensorDimensionMapping.getOrigOrder(); ++i)
      for (int p : tensorDimensionMapping.origToPackedDims(i))
        shape[i] *= ttShape.getDim(p).getOriginalSize();
  } else {
    shape = ttShape.getOriginalSizes(false);
  }
  plainTensorMetadata.setShape(shape);
}

void HeTensorMetadata::populateSimpleTtShape()
{
  // The new shape is tried on a full copy because validate checks it against the other parts. Only
  // ttShape is taken over, and only once the check has passed.
  HeTensorMetadata candidate(*this);
  candidate.ttShape = tensorDimensionMapping.buildSimpleTtShape(plainTensorMetadata, ttShape);
  candidate.validate(true);
  ttShape = candidate.ttShape;
}

int HeTensorMetadata::getUnmappedPackedDimWithLargestTile() const
{
  return tensorDimensionMapping.getUnmappedPackedDimWithLargestTile(ttShape);
}

// Beyond VERBOSITY_NONE, which prints nothing, the verbosity does not change the output.
void HeTensorMetadata::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty()) {
    PrintUtils::printTitle(out, "HeTensorMetadata", title);
    out << '\n';
  }
  out << "Plain tensor metadata: " << plainTensorMetadata << '\n';
  out << "Tensor dimension mapping: " << tensorDimensionMapping << '\n';
  out << "TT shape: " << ttShape << '\n';
  out << "Chain index: " << chainIndex << ", scale factor: " << scaleFactor << '\n';
}

std::streamoff HeTensorMetadata::save(std::ostream& stream) const
{
  // Inconsistent metadata is refused before the first byte is written. The write order below is
  // the format, and load must read the parts in the same order.
  validate(false);
  const std::streamoff start = stream.tellp();
  plainTensorMetadata.save(stream);
  tensorDimensionMapping.save(stream);
  ttShape.save(stream);
  BinIoUtils::writeInt32(stream, chainIndex);
  BinIoUtils::writeDouble(stream, scaleFactor);
  return static_cast<std::streamoff>(stream.tellp()) - start;
}

std::streamoff HeTensorMetadata::load(std::istream& stream)
{
  const std::streamoff start = stream.tellg();
  // Everything is read into a temporary, so a failed read or check leaves this object untouched.
  HeTensorMetadata loaded;
  loaded.plainTensorMetadata.load(stream);
  loaded.tensorDimensionMapping.load(stream);
  loaded.ttShape.load(stream);
  loaded.chainIndex = BinIoUtils::readInt32(stream);
  loaded.scaleFactor = BinIoUtils::readDouble(stream);
  if (!stream)
    throw std::runtime_error("Unexpected end of stream");
  loaded.validate(false);
  *this = std::move(loaded);
  return static_cast<std::streamoff>(stream.tellg()) - start;
}

} // namespace orvane
