#include "math/algorithms/FunctionalMatrix.h"

#include "hebase/utils/OrvaneTimer.h"

#include <cmath>
#include <iomanip>
#include <iostream>
#include <stdexcept>
#include <string>

namespace orvane {

FunctionalMatrix::FunctionalMatrix(int sizeVal, int rowStartVal, int colStartVal, int rowEndVal, int colEndVal)
    : size(sizeVal), rowStart(rowStartVal), colStart(colStartVal), rowEnd(rowEndVal), colEnd(colEndVal)
{
  // The diagonal view takes indexes modulo size.
  if (size < 1)
    throw std::invalid_argument("FunctionalMatrix: size must be positive, got " + std::to_string(size));
}

int FunctionalMatrix::bitReverseIndex(int index, int n)
{
  const int bits = n > 0 ? static_cast<int>(std::log2(static_cast<double>(n))) : 0;
  if (bits <= 0)
    return 0;
  int res = 0;
  for (int k = 0; k < bits; ++k)
    if ((index >> (bits - 1 - k)) & 1)
      res |= 1 << k;
  return res;
}

std::complex<double> FunctionalMatrix::get(int i, int j) const
{
  OrvaneTimer timer("get");
  int r = i;
  int c = j;
  if (diagonal) {
    r = j;
    c = (i + j) % size;
  }
  if (bitReverse)
    c = bitReverseIndex(c, size);
  return getter(r + rowStart, c + colStart);
}

void FunctionalMatrix::crop(int fromRow, int fromCol, int toRow, int toCol)
{
  if (rowStart + toRow > rowEnd || colStart + toCol > colEnd) {
    std::cout << "WARNING: crop extends previous matrix scope. " << std::endl;
    std::cout << "Was "
              << "[" << rowStart << "," << colStart << "]-[" << rowEnd << "," << colEnd << "], and crop params are "
              << "[" << fromRow << "," << fromCol << "]-[" << toRow << "," << toCol << "]" << std::endl;
  }
  rowEnd = rowStart + toRow;
  colEnd = colStart + toCol;
  rowStart += fromRow;
  colStart += fromCol;
}

void FunctionalMatrix::print() const
{
  std::cout << std::setprecision(16);
  for (int r = rowStart; r <= rowEnd; ++r) {
    for (int c = colStart; c <= colEnd; ++c)
      std::cout << get(r, c) << " ";
    std::cout << std::endl;
  }
}

void FunctionalMatrix::printLogScale(double factor, std::complex<double> base) const
{
  for (int r = rowStart; r <= rowEnd; ++r) {
    for (int c = colStart; c <= colEnd; ++c) {
      const std::complex<double> w = get(r, c) * factor;
      std::cout << std::setw(5) << std::round((std::log(w) / std::log(base)).real()) << " ";
    }
    std::cout << std::endl;
  }
}

} // namespace orvane
