/*
 * Keeps the dimension sizes of data passing through a network, validates them, and translates
 * height, width and channels into dimension indexes. The constructor and load go through check,
 * while setDimSize enforces only the batch rule, so sizes need not be positive after a setter. The
 * batch flag decides where loops over the sizes start: at 0 for a fixed batch, otherwise at 1,
 * skipping the 0 that stands for any batch size. The height, width and channels queries share
 * roleDim and differ in the role they pass and their error text.
 */
#include "ai/tc/NnDataShape.h"

#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"

#include <climits>
#include <cstdint>
#include <stdexcept>

namespace orvane {

NnDataShape::NnDataShape(const std::vector<int>& dimSizes, bool channelsLast, bool modelSpecifiedFixedBatchSize)
    : dimSizes(dimSizes), channelsLast(channelsLast), modelSpecifiedFixedBatchSize(modelSpecifiedFixedBatchSize)
{
  check();
}

std::string NnDataShape::batchMessage(int size)
{
  return "NN data shape batch dim must be of size 0 (representing no size), " + std::to_string(size) + " given";
}

void NnDataShape::check() const
{
  // The order is tested first so that an empty list gets this message and not the out_of_range
  // error of at(0) below.
  if (dimSizes.size() < 2)
    throw std::runtime_error("NN data shape must be at least 2D");
  if (!modelSpecifiedFixedBatchSize && dimSizes.at(0) != 0)
    throw std::runtime_error(batchMessage(dimSizes.at(0)));
  for (std::size_t dim = modelSpecifiedFixedBatchSize ? 0 : 1; dim < dimSizes.size(); ++dim)
    always_assert(dimSizes.at(dim) > 0);
}

NnDataShape NnDataShape::copyWithNewDimSizes(const std::vector<int>& newDimSizes) const
{
  return NnDataShape(newDimSizes, channelsLast, modelSpecifiedFixedBatchSize);
}

int NnDataShape::getNumElements() const
{
  int64_t res = 1;
  for (std::size_t dim = modelSpecifiedFixedBatchSize ? 0 : 1; dim < dimSizes.size(); ++dim) {
    res *= dimSizes[dim];
    // Testing after each factor keeps the 64-bit product itself from overflowing: the previous
    // product fits 32 bits, so the next is at most 2^62 in magnitude. For [0,28,28,3] the product
    // runs 28, 784, 2352. The lower bound matters because setDimSize accepts negative sizes.
    if (res > INT_MAX || res < INT_MIN)
      throw std::overflow_error("Number of elements of NN data shape " + toString(VERBOSITY_REGULAR) +
                                " exceeds the 32-bit integer range");
  }
  return static_cast<int>(res);
}

std::vector<int> NnDataShape::getDimSizesWithBatchSize(int batchSize) const
{
  // A fixed batch size must not be replaced, so callers test the flag first, as
  // getDimSizesWithNonDegenerateBatchSize does.
  always_assert(!modelSpecifiedFixedBatchSize);
  std::vector<int> res = dimSizes;
  res.at(0) = batchSize;
  return res;
}

std::vector<int> NnDataShape::getDimSizesWithNonDegenerateBatchSize() const
{
  if (modelSpecifiedFixedBatchSize)
    return dimSizes;
  return getDimSizesWithBatchSize(2);
}

std::optional<int> NnDataShape::roleDim(int role) const
{
  // With order 4, channels-last maps roles 0, 1, 2 to dimensions 1, 2, 3, and channels-first maps
  // them to 2, 3, 1. Orders 2 and 3 ignore channelsLast and have no channels dimension.
  switch (dimSizes.size()) {
  case 2: return role == 0 ? std::optional<int>(1) : std::nullopt;
  case 3: return role < 2 ? std::optional<int>(role + 1) : std::nullopt;
  case 4:
    if (channelsLast)
      return role + 1;
    return role == 2 ? 1 : role + 2;
  default: return std::nullopt;
  }
}

int NnDataShape::getHeightDim() const
{
  const std::optional<int> res = roleDim(0);
  if (!res)
    throw std::runtime_error("No height dimension in shape " + toString(VERBOSITY_REGULAR));
  return *res;
}

int NnDataShape::getWidthDim() const
{
  const std::optional<int> res = roleDim(1);
  if (!res)
    throw std::runtime_error("No width dimension in shape " + toString(VERBOSITY_REGULAR));
  return *res;
}

int NnDataShape::getChannelsDim() const
{
  const std::optional<int> res = roleDim(2);
  if (!res)
    throw std::runtime_error("No channels dimension in shape " + toString(VERBOSITY_REGULAR));
  return *res;
}

void NnDataShape::setDimSize(int index, int size)
{
  // The index and the batch rule are both tested before the write, so a refused call changes
  // nothing.
  int& entry = dimSizes.at(index);
  if (index == 0 && !modelSpecifiedFixedBatchSize && size != 0)
    throw std::runtime_error(batchMessage(size));
  entry = size;
}

bool NnDataShape::operator==(const NnDataShape& other) const
{
  return channelsLast == other.channelsLast && modelSpecifiedFixedBatchSize == other.modelSpecifiedFixedBatchSize &&
         dimSizes == other.dimSizes;
}

void NnDataShape::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty()) {
    PrintUtils::printTitle(out, "NnDataShape", title);
    out << std::endl;
  }
  if (!dimSizes.empty()) {
    out << "[";
    for (std::size_t i = 0; i < dimSizes.size(); ++i) {
      if (i > 0)
        out << ",";
      if (i == 0 && !modelSpecifiedFixedBatchSize)
        out << "batch";
      else
        out << dimSizes[i];
    }
    out << "]";
  }
  out << " (channels last: " << PrintUtils::boolToString(channelsLast) << ")";
}

std::streamoff NnDataShape::save(std::ostream& stream) const
{
  const std::streamoff start = stream.tellp();
  BinIoUtils::writeDimIntVector(stream, dimSizes);
  BinIoUtils::writeBool(stream, channelsLast);
  BinIoUtils::writeBool(stream, modelSpecifiedFixedBatchSize);
  return static_cast<std::streamoff>(stream.tellp()) - start;
}

std::streamoff NnDataShape::load(std::istream& stream)
{
  const std::streamoff start = stream.tellg();
  NnDataShape loaded;
  loaded.dimSizes = BinIoUtils::readDimIntVector(stream, MAX_LOADED_DIMS);
  loaded.channelsLast = BinIoUtils::readBool(stream);
  loaded.modelSpecifiedFixedBatchSize = BinIoUtils::readBool(stream);
  // The placeholder would fail the order rule of check, so an empty size list is let through; its
  // two flags are still taken over.
  if (!loaded.dimSizes.empty())
    loaded.check();
  *this = std::move(loaded);
  return static_cast<std::streamoff>(stream.tellg()) - start;
}

} // namespace orvane
