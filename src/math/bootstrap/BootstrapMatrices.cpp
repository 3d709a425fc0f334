/*
 * Computes single entries of the CKKS encoding and decoding matrices on demand from the zeta
 * values of the bootstrap utilities. Nothing is stored but a pointer to those utilities, and the
 * index window goes to the FunctionalMatrix base. The first two matrices wrap their indexes, while
 * the reals matrix refuses any outside its window.
 */
#include "math/bootstrap/BootstrapMatrices.h"

#include "math/bootstrap/SealBootstrapUtils.h"

#include <stdexcept>

namespace orvane {

namespace {

int bootstrapMatrixMod(int a, int m)
{
  // The C++ remainder takes the sign of a, so -1 modulo 8 gives -1 here and becomes 7 below.
  const int r = a % m;
  return r < 0 ? r + m : r;
}

} // namespace

EncodingMatrix::EncodingMatrix(const SealBootstrapUtils& utils)
    : FunctionalMatrix(utils.getSlotCount(), 0, 0, 2 * utils.getSlotCount() - 1, 2 * utils.getSlotCount() - 1),
      utils(&utils)
{}

std::complex<double> EncodingMatrix::getter(int row, int col) const
{
  const int r = bootstrapMatrixMod(row, 2 * size);
  const int c = bootstrapMatrixMod(col, 2 * size);
  const std::complex<double> z = c < size ? utils->zeta(c, -r) : utils->zeta(c - size, r);
  return z * (1.0 / (2.0 * utils->getSlotCount()));
}

DecodingMatrix::DecodingMatrix(const SealBootstrapUtils& utils)
    : FunctionalMatrix(utils.getSlotCount(), 0, 0, 2 * utils.getSlotCount() - 1, 2 * utils.getSlotCount() - 1),
      utils(&utils)
{}

std::complex<double> DecodingMatrix::getter(int row, int col) const
{
  // Rows wrap before the check, so row -1 becomes 2n - 1 and is refused.
  const int r = bootstrapMatrixMod(row, 2 * size);
  if (r >= size)
    throw std::runtime_error("decoding matrix is not defined below the first half");
  return utils->zeta(r, bootstrapMatrixMod(col, 2 * size));
}

DecodingRealsMatrix::DecodingRealsMatrix(const SealBootstrapUtils& utils)
    : FunctionalMatrix(utils.getSlotCount(), 0, 0, utils.getSlotCount() - 1, utils.getSlotCount() - 1), utils(&utils)
{}

std::complex<double> DecodingRealsMatrix::getter(int row, int col) const
{
  if (row < 0 || row >= size || col < 0 || col >= size)
    throw std::runtime_error("decoding reals matrix is not defined beyond the first quarter");
  // Column 0 has no mirrored partner to fold in.
  if (col == 0)
    return utils->zeta(row, 0);
  return utils->zeta(row, col) - std::complex<double>(0, 1) * utils->zeta(row, size - col);
}

} // namespace orvane
