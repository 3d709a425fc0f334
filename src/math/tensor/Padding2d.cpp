/*
 * Derives, holds and serializes the zero margins of a 2-D image. The two axes are computed
 * independently by sameForDim, and same only arranges the results in constructor order, columns
 * before rows. The stored form begins with right, whereas set and the constructor begin with left,
 * so save and load have to change together.
 */
#include "math/tensor/Padding2d.h"

#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"

#include <algorithm>
#include <stdexcept>

namespace orvane {

Padding2d Padding2d::same(int inputRows, int inputCols, int filterRows, int filterCols, int strideRows, int strideCols)
{
  const std::pair<int, int> cols = sameForDim(inputCols, filterCols, strideCols);
  const std::pair<int, int> rows = sameForDim(inputRows, filterRows, strideRows);
  return Padding2d(cols.first, cols.second, rows.first, rows.second);
}

std::pair<int, int> Padding2d::sameForDim(int inputSize, int filterSize, int stride)
{
  if (stride < 1)
    throw std::invalid_argument("Illegal stride");
  // The last window starts at the last multiple of the stride; it must still reach rest more
  // positions of the input, so filterSize - rest positions hang over the edge.
  int rest = inputSize % stride;
  // An input that is an exact multiple of the stride leaves a full stride for the last window to
  // cover, not 0.
  if (rest == 0)
    rest = stride;
  // Input 6, filter 3 and stride 2 give rest 2 and total 1, hence (0, 1); input 7 gives rest 1 and
  // (1, 1). A filter smaller than rest would make the total negative, so it is cut off at 0.
  const int total = std::max(filterSize - rest, 0);
  return {total / 2, total - total / 2};
}

void Padding2d::set(int newLeft, int newRight, int newUp, int newDown)
{
  left = newLeft;
  right = newRight;
  up = newUp;
  down = newDown;
}

int Padding2d::getPadding(int dim, int side) const
{
  if (dim == 0)
    return side == 0 ? up : down;
  return side == 0 ? left : right;
}

void Padding2d::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "Padding-2d", title);
  out << "(left=" << left << ", right=" << right << ", up=" << up << ", down=" << down << ")";
}

std::streamoff Padding2d::save(std::ostream& stream) const
{
  const std::streamoff start = stream.tellp();
  BinIoUtils::writeInt32(stream, right);
  BinIoUtils::writeInt32(stream, left);
  BinIoUtils::writeInt32(stream, up);
  BinIoUtils::writeInt32(stream, down);
  return static_cast<std::streamoff>(stream.tellp()) - start;
}

std::streamoff Padding2d::load(std::istream& stream)
{
  const std::streamoff start = stream.tellg();
  const int newRight = BinIoUtils::readInt32(stream);
  const int newLeft = BinIoUtils::readInt32(stream);
  const int newUp = BinIoUtils::readInt32(stream);
  const int newDown = BinIoUtils::readInt32(stream);
  // This test has to precede set, so that a short stream leaves the old sides in place.
  if (!stream)
    throw std::runtime_error("Padding2d.load: unexpected end of stream");
  set(newLeft, newRight, newUp, newDown);
  return static_cast<std::streamoff>(stream.tellg()) - start;
}

} // namespace orvane
