/*
 * Holds a plain tensor's sizes, layout flag and optional batch index, and keeps them consistent.
 * Changes that could break the rules are checked before they reach the object: on a candidate copy
 * when the whole combination matters, or by validateNewDimSize for a single size. The height,
 * width and channel setters find their index from the order and layout flag, then go through
 * setDimSize. Loading follows the same pattern with a temporary and adds a limit on the element
 * count.
 */
#include "ai/metadata/PlainTensorMetadata.h"

#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"

#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvane {

PlainTensorMetadata::PlainTensorMetadata(const std::vector<int>& shape, bool channelsLast, std::optional<int> batchDim)
    : shape(shape), channelsLast(channelsLast), batchDim(batchDim)
{
  validate();
}

void PlainTensorMetadata::validate() const
{
  if (batchDim.has_value() && *batchDim < 0)
    throw std::runtime_error("Plain tensor metadata: The specified batch dimension (" + std::to_string(*batchDim) +
                             ") is negative");
  // Only -1 at the batch index escapes the positive rule; 0 is refused everywhere. A batch index
  // beyond the order matches no dimension here and is accepted.
  for (int i = 0; i < getOrder(); ++i)
    if (shape[i] <= 0 && !(shape[i] == -1 && isBatchDim(i)))
      throwSizesError();
}

void PlainTensorMetadata::validateNewDimSize(int dim, int newSize) const
{
  if (newSize > 0 || (newSize == -1 && isBatchDim(dim)))
    return;
  throwSizesError();
}

void PlainTensorMetadata::throwSizesError() const
{
  throw std::runtime_error("Plain tensor metadata : dimension sizes must be positive, except the batch dimension "
                           "which may have a size of -1. Current values: " +
                           toString(VERBOSITY_REGULAR));
}

// ---- Queries ----

int PlainTensorMetadata::getNumElements() const
{
  // Checking after each factor keeps the running product within int before the next
  // multiplication, so the long long cannot overflow. [-1, 28, 28, 1] gives 784.
  long long res = 1;
  for (int s : shape) {
    res *= s == -1 ? 1 : s;
    if (res > INT_MAX || res < INT_MIN)
      throw std::overflow_error("Plain tensor metadata: the number of elements of " + toString(VERBOSITY_REGULAR) +
                                " exceeds the int range");
  }
  return static_cast<int>(res);
}

// Index 0 is never the height. For order 4, [-1, 28, 28, 1] channels-last has height, width and
// channels at 1, 2 and 3; [-1, 1, 28, 28] channels-first has them at 2, 3 and 1.
int PlainTensorMetadata::getHeightDim() const
{
  switch (getOrder()) {
  case 2:
  case 3: return 1;
  case 4: return channelsLast ? 1 : 2;
  default: throw std::runtime_error("No height dimension in plain tensor metadata " + toString(VERBOSITY_REGULAR));
  }
}

int PlainTensorMetadata::getWidthDim() const
{
  switch (getOrder()) {
  case 3: return 2;
  case 4: return channelsLast ? 2 : 3;
  default: throw std::runtime_error("No width dimension in plain tensor metadata " + toString(VERBOSITY_REGULAR));
  }
}

int PlainTensorMetadata::getChannelsDim() const
{
  if (getOrder() == 4)
    return channelsLast ? 3 : 1;
  throw std::runtime_error("No channels dimension in plain tensor metadata " + toString(VERBOSITY_REGULAR));
}

std::vector<int> PlainTensorMetadata::getShapeWithBatchSize(int batchSize) const
{
  always_assert(batchDim.has_value());
  always_assert(shape.at(*batchDim) == -1);
  std::vector<int> res = shape;
  res[*batchDim] = batchSize;
  return res;
}

std::vector<int> PlainTensorMetadata::getShapeWithNonDegenerateBatchSize() const
{
  // Only a dynamic batch is replaced: [-1, 28, 28, 1] becomes [2, 28, 28, 1], while a batch of
  // fixed size 1 stays 1.
  if (batchDim.has_value() && shape.at(*batchDim) == -1)
    return getShapeWithBatchSize(2);
  return shape;
}

bool PlainTensorMetadata::operator==(const PlainTensorMetadata& other) const
{
  return shape == other.shape && channelsLast == other.channelsLast && batchDim == other.batchDim;
}

// ---- Changes ----

void PlainTensorMetadata::setShape(const std::vector<int>& newShape)
{
  // Validation needs the new shape together with the current batch index, since that index decides
  // where -1 is allowed.
  PlainTensorMetadata candidate(*this);
  candidate.shape = newShape;
  candidate.validate();
  shape = std::move(candidate.shape);
}

void PlainTensorMetadata::setBatchDim(std::optional<int> newBatchDim)
{
  // Removing or moving the batch index fails while its dimension still has size -1, because that
  // size is legal only at the batch index. Set a positive size there first.
  PlainTensorMetadata candidate(*this);
  candidate.batchDim = newBatchDim;
  candidate.validate();
  batchDim = newBatchDim;
}

void PlainTensorMetadata::setDimSize(int dim, int size)
{
  // This checks the value and shape.at checks the index; both throw before the assignment, so the
  // shape stays unchanged on failure.
  validateNewDimSize(dim, size);
  shape.at(dim) = size;
}

void PlainTensorMetadata::setHeight(int size) { setDimSize(getHeightDim(), size); }

void PlainTensorMetadata::setWidth(int size) { setDimSize(getWidthDim(), size); }

void PlainTensorMetadata::setNumChannels(int size) { setDimSize(getChannelsDim(), size); }

void PlainTensorMetadata::padToDimNum(int numDims)
{
  // Refusing smaller values also stops a negative numDims before the cast to an unsigned size
  // below.
  if (numDims < getOrder())
    throw std::invalid_argument("Can not pad to a number of dimensions smaller than the current order. The required "
                                "number of dimensions is " +
                                std::to_string(numDims) + ", while the current order is " + std::to_string(getOrder()));
  // Ones go at the end, so existing indexes and the element count stay the same: [5, 3] padded to
  // 4 becomes [5, 3, 1, 1].
  shape.resize(static_cast<std::size_t>(numDims), 1);
}

// ---- Text and binary forms ----

void PlainTensorMetadata::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty()) {
    PrintUtils::printTitle(out, "PlainTensorMetadata", title);
    out << '\n';
  }
  out << '[';
  for (int i = 0; i < getOrder(); ++i) {
    if (i > 0)
      out << ", ";
    out << shape[i];
    if (isBatchDim(i))
      out << " (batch)";
  }
  out << ']';
  // With no sizes to carry the "(batch)" mark, the index would otherwise not show in the text.
  if (batchDim.has_value() && shape.empty())
    out << " batchDim=" << *batchDim;
  if (verbosity == VERBOSITY_EXTRA_DETAILED)
    out << " (channels last: " << PrintUtils::boolToString(channelsLast) << ")";
}

// The field order here is the binary format that load relies on.
std::streamoff PlainTensorMetadata::save(std::ostream& stream) const
{
  const std::streamoff start = stream.tellp();
  BinIoUtils::writeDimIntVector(stream, shape);
  BinIoUtils::writeBool(stream, channelsLast);
  BinIoUtils::writeOptionalDimInt(stream, batchDim);
  return static_cast<std::streamoff>(stream.tellp()) - start;
}

std::streamoff PlainTensorMetadata::load(std::istream& stream)
{
  const std::streamoff start = stream.tellg();
  PlainTensorMetadata loaded;
  loaded.shape = BinIoUtils::readDimIntVector(stream, MAX_LOADED_DIMS);
  loaded.channelsLast = BinIoUtils::readFlag(stream);
  loaded.batchDim = BinIoUtils::readOptionalDimInt(stream);
  if (!stream)
    throw std::runtime_error("PlainTensorMetadata.load: unexpected end of stream");
  loaded.validate();
  // Positive sizes after validate (a -1 batch size counts as 1): the product stays below 2^57.
  int64_t elements = 1;
  // The limit is tested after each factor, so the product cannot grow out of range first. [-1,
  // 8192, 8192] makes exactly 2^26 elements and is accepted; a further dimension of size 2 is
  // refused, and the message names dimension 3.
  for (std::size_t d = 0; d < loaded.shape.size(); ++d) {
    elements *= loaded.shape[d] == -1 ? 1 : loaded.shape[d];
    if (elements > MAX_LOADED_ELEMENTS)
      throw std::runtime_error("PlainTensorMetadata.load: the sizes up to dimension " + std::to_string(d) +
                               " make more than " + std::to_string(MAX_LOADED_ELEMENTS) + " elements");
  }
  *this = std::move(loaded);
  return static_cast<std::streamoff>(stream.tellg()) - start;
}

} // namespace orvane
