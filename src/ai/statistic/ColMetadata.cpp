/*
 * Turns one plain data column into encrypted summary values plus a clear magnitude exponent, and
 * merges, saves and reloads them. A single pass over the rows yields total, minimum and maximum;
 * the total is encrypted directly, while the two extremes feed the spread, the exponent and the
 * histogram limits and scale. Merging combines sum, spread and exponent but leaves the histogram
 * tensors alone. The context is held by raw pointer, so it must outlive the object, and loading
 * switches the object to the context passed in.
 */
#include "ai/statistic/ColMetadata.h"

#include "ai/statistic/AnalysisDataPlain.h"
#include "ai/statistic/StatisticIo.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/tile/TTEncoder.h"
#include "math/tile/TTShape.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace orvane {

ColMetadata::ColMetadata(const HeContext& heVal)
    : he(&heVal), sum(heVal), lowerLimit(heVal), upperLimit(heVal), scaleForHistogram(heVal), spread(heVal)
{}

ColMetadata::ColMetadata(const HeContext& heVal, const AnalysisDataPlain& data, int columnIndexVal) : ColMetadata(heVal)
{
  // Must be set before readColumn, which takes the column from this member and throws while it is
  // still -1.
  columnIndex = columnIndexVal;
  double total = 0.0;
  double min = 0.0;
  double max = 0.0;
  readColumn(data, total, min, max);
  Encoder(*he).encodeEncrypt(sum, total);
  spread = ColumnSpread(*he, min, max);
  magnitudeExponent = getMagnitudeExponent(std::max(std::abs(min), std::abs(max)));

  const double lower = getHistogramLimit(min, 0);
  const double upper = getHistogramLimit(max, 1);
  const TTShape shape = getLimitShape(he->slotCount());
  const TTEncoder encoder(*he);
  encoder.encodeEncrypt(lowerLimit, shape, lower);
  encoder.encodeEncrypt(upperLimit, shape, upper);
  // The reciprocal is taken in the clear, which spares an encrypted inversion. For min 2 and max
  // 10 the limits are 1.9 and 10.5, so the scale is 1 / 8.6, about 0.116.
  encoder.encodeEncrypt(scaleForHistogram, shape, 1.0 / (upper - lower));
}

ColMetadata ColMetadata::getClearOf(const HeContext& he, const AnalysisDataPlain& data, int columnIndex)
{
  ColMetadata res(he);
  res.columnIndex = columnIndex;
  double total = 0.0;
  double min = 0.0;
  double max = 0.0;
  res.readColumn(data, total, min, max);
  // The larger absolute end bounds the whole column: for a range of -9 to 3 it is 9, which gives
  // exponent 4.
  res.magnitudeExponent = getMagnitudeExponent(std::max(std::abs(min), std::abs(max)));
  return res;
}

void ColMetadata::readColumn(const AnalysisDataPlain& data, double& total, double& min, double& max) const
{
  const int rows = data.getNumRows();
  if (columnIndex < 0 || columnIndex >= data.getNumColumns())
    throw std::invalid_argument("ColMetadata: column index " + std::to_string(columnIndex) +
                                " is outside the table's " + std::to_string(data.getNumColumns()) + " columns");
  // Without rows the limits would be infinite.
  if (rows < 1)
    throw std::invalid_argument("ColMetadata: the table has no rows");
  const DoubleTensor& values = data.getData();
  total = 0.0;
  // Seeding from row 0 rather than 0 keeps the range right for a column that is all positive or
  // all negative. The loop still starts at row 0 because the total needs that row too.
  min = values.at(0, columnIndex);
  max = min;
  for (int r = 0; r < rows; ++r) {
    const double v = values.at(r, columnIndex);
    total += v;
    min = std::min(min, v);
    max = std::max(max, v);
  }
}

ColMetadata::~ColMetadata() = default;

ColMetadata::ColMetadata(const ColMetadata& src) = default;

ColMetadata ColMetadata::getClearCopy() const
{
  // The new object's spread holds no chunk, so a chunk count cannot be read from the copy.
  ColMetadata res(*he);
  res.columnIndex = columnIndex;
  res.magnitudeExponent = magnitudeExponent;
  return res;
}

ColMetadata::ColMetadata(ColMetadata&& src) noexcept = default;

ColMetadata& ColMetadata::operator=(const ColMetadata& src) = default;

ColMetadata& ColMetadata::operator=(ColMetadata&& src) = default;

const CTileTensor& ColMetadata::getHistogramLimit(int limitIndex) const
{
  verifyLimitIndex(limitIndex);
  return limitIndex == 0 ? lowerLimit : upperLimit;
}

double ColMetadata::getHistogramLimit(double value, int limitIndex)
{
  verifyLimitIndex(limitIndex);
  if (value == 0.0)
    return limitIndex == 0 ? -0.5 : 0.5;
  // The absolute value makes the margin point outward for negative ends as well: a minimum of -10
  // gives -10.5, a maximum of -10 gives -9.5.
  const double margin = 0.05 * std::abs(value);
  return limitIndex == 0 ? value - margin : value + margin;
}

double ColMetadata::getScaleForHistogram(double min, double max)
{
  return 1.0 / (getHistogramLimit(max, 1) - getHistogramLimit(min, 0));
}

int ColMetadata::getMagnitudeExponent(double value)
{
  // frexp gives value = m 2^e with 0.5 <= |m| < 1, so |value| < 2^e <= 2 |value|.
  int e = 0;
  // The bound is strict, so an exact power of two takes the next exponent: 7.5 gives 3, while 8
  // gives 4.
  std::frexp(value, &e);
  return e;
}

void ColMetadata::verifyLimitIndex(int limitIndex)
{
  if (limitIndex != 0 && limitIndex != 1)
    throw std::invalid_argument("limitIndex must be 0 or 1, while a value of " + std::to_string(limitIndex) +
                                " is given.");
}

TTShape ColMetadata::getLimitShape(int slots)
{
  TTShape shape({slots, 1});
  shape.setOriginalSizes({1, 1});
  // load compares tensors against this shape, so changing the layout here makes metadata saved
  // with the former one unloadable.
  shape.getDim(0).setNumDuplicated(slots);
  return shape;
}

void ColMetadata::add(const ColMetadata& other)
{
  if (other.columnIndex != columnIndex)
    throw std::invalid_argument(
        "The column index of the given other ColMetadata (" + std::to_string(other.columnIndex) +
        ") is different than the column index of this ColMetadta" + std::to_string(columnIndex) + ".");
  // The spread's chunk count is checked before the sum changes; the sum and the spread's flags
  // belong to one context, so the spread refuses no other once the sum took the add.
  spread.verifyCanAdd(other.spread);
  sum.add(other.sum);
  spread.add(other.spread);
  magnitudeExponent = std::max(magnitudeExponent, other.magnitudeExponent);
}

std::streamoff ColMetadata::save(std::ostream& out) const
{
  const std::streamoff start = out.tellp();
  BinIoUtils::writeInt32(out, columnIndex);
  sum.save(out);
  lowerLimit.save(out);
  upperLimit.save(out);
  scaleForHistogram.save(out);
  spread.save(out);
  BinIoUtils::writeInt32(out, magnitudeExponent);
  return out.tellp() - start;
}

std::streamoff ColMetadata::load(const HeContext& heVal, std::istream& in)
{
  const std::streamoff start = in.tellg();
  ColMetadata tmp(heVal);
  // The lower bound of 0 refuses the -1 of an object that was never given a column.
  tmp.columnIndex = BinIoUtils::readInt32Checked(in, 0, static_cast<int32_t>(StatisticIo::MAX_NAMES));
  StatisticIo::checkStream(in, "ColMetadata::load");
  tmp.sum.load(in);
  const TTShape shape = getLimitShape(heVal.slotCount());
  // The order of these tensors must match save, since the stream carries no tags to tell them
  // apart.
  for (CTileTensor* t : {&tmp.lowerLimit, &tmp.upperLimit, &tmp.scaleForHistogram}) {
    t->load(in);
    if (!t->getIsPacked() || t->getShape() != shape)
      throw std::runtime_error("A histogram limit or scale has another layout than " +
                               shape.toString(VERBOSITY_REGULAR));
  }
  tmp.spread.load(in);
  tmp.magnitudeExponent = BinIoUtils::readInt32Checked(in, MIN_MAGNITUDE_EXPONENT, MAX_MAGNITUDE_EXPONENT);
  StatisticIo::checkStream(in, "ColMetadata::load");
  *this = std::move(tmp);
  return in.tellg() - start;
}

void ColMetadata::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "ColMetadata", title);
  out << std::endl;
  sum.debugPrint("sum", verbosity, out);
}

} // namespace orvane
