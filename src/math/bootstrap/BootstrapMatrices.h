#pragma once

#include "math/algorithms/FunctionalMatrix.h"

#include <complex>

namespace orvane {

class SealBootstrapUtils;

/// EncodingMatrix is the CKKS encoding matrix of coefficient-to-slot: entry (row, col), indexes
/// modulo 2n, is zeta(c, -r) / 2n for a column c < n and zeta(c - n, r) / 2n otherwise, so
/// column n + c is the conjugate of column c. Built on 2n x 2n; the utilities must outlive it.
class EncodingMatrix : public FunctionalMatrix
{
public:
  /// A matrix of order n (the utilities' slot count), window rows and columns 0..2n-1.
  explicit EncodingMatrix(const SealBootstrapUtils& utils);
  std::complex<double> getter(int row, int col) const override;

private:
  const SealBootstrapUtils* utils;
};

/// DecodingMatrix is the CKKS decoding matrix: entry (row, col) is zeta(r, col mod 2n) for
/// r = row mod 2n below n.
class DecodingMatrix : public FunctionalMatrix
{
public:
  /// A matrix of order n, window rows and columns 0..2n-1.
  explicit DecodingMatrix(const SealBootstrapUtils& utils);
  /// @throws std::runtime_error "decoding matrix is not defined below the first half".
  std::complex<double> getter(int row, int col) const override;

private:
  const SealBootstrapUtils* utils;
};

/// DecodingRealsMatrix decodes the first n coefficients of a real-valued plaintext (whose
/// coefficient 2n - k is minus coefficient k): entry (row, col) is zeta(row, col) -
/// i zeta(row, n - col), and zeta(row, 0) for col 0.
class DecodingRealsMatrix : public FunctionalMatrix
{
public:
  /// A matrix of order n, window rows and columns 0..n-1.
  explicit DecodingRealsMatrix(const SealBootstrapUtils& utils);
  /// @throws std::runtime_error "decoding reals matrix is not defined beyond the first quarter".
  std::complex<double> getter(int row, int col) const override;

private:
  const SealBootstrapUtils* utils;
};

} // namespace orvane
