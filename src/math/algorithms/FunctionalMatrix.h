#pragma once

#include <complex>

namespace orvane {

/// FunctionalMatrix is a square complex matrix that is never stored: a derived class computes
/// each element on request (getter). On top of that function it offers a window (the rectangle
/// of rows rowStart..rowEnd and columns colStart..colEnd, inclusive, that the indexes of get are
/// relative to), a diagonal view (row i of the view is the i-th generalized diagonal: get(d, k) is
/// element (k, (d + k) mod size) of the window) and a bit-reversed view of the column index
/// (log2(size) bits). Bootstrapping derives its encoding and decoding matrices from it, reading
/// exactly the diagonals that the diagonal method needs without building the matrix.
///
/// get changes nothing and may run on many threads at once; getter implementations must allow
/// it. crop, print and printLogScale are for one thread. Objects are used by their derived type
/// (the destructor is protected and not virtual).
class FunctionalMatrix
{
public:
  /// Returns the element at (row, col) of the full matrix, in getter coordinates (no window, no
  /// view).
  virtual std::complex<double> getter(int row, int col) const = 0;

  /// Returns the low log2(n) bits of index in reverse order (0 when n < 2); higher bits of index
  /// are dropped.
  static int bitReverseIndex(int index, int n);

  /// Returns the element (i, j) of the view, in getter coordinates (r + rowStart, c + colStart).
  std::complex<double> get(int i, int j) const;

  /// Narrows the window relative to its current start: rows rowStart + fromRow .. rowStart +
  /// toRow, columns colStart + fromCol .. colStart + toCol. A crop beyond the current window
  /// prints a warning to standard output and applies all the same.
  void crop(int fromRow, int fromCol, int toRow, int toCol);

  /// Writes get(r, c) for every r in rowStart..rowEnd and c in colStart..colEnd, each followed by
  /// " ", a line per r, to standard output, whose precision becomes 16. The loop indexes are
  /// window coordinates handed to get as they are, so the window start counts twice: the window
  /// itself is shown when it starts at (0, 0).
  void print() const;
  /// As print, writing round(Re(log(v * factor) / log(base))) with field width 5: the order of
  /// magnitude of every element in base.
  void printLogScale(double factor, std::complex<double> base) const;

  int getSize() const { return size; }
  int getRowStart() const { return rowStart; }
  int getColStart() const { return colStart; }
  int getRowEnd() const { return rowEnd; }
  int getColEnd() const { return colEnd; }
  bool isDiagonal() const { return diagonal; }
  bool isBitReverse() const { return bitReverse; }
  void setDiagonal(bool value) { diagonal = value; }
  void setBitReverse(bool value) { bitReverse = value; }

protected:
  /// A matrix of order size (the modulus of the diagonal view) and the window [rowStart,
  /// colStart]-[rowEnd, colEnd], both views off.
  /// @throws std::invalid_argument "FunctionalMatrix: size must be positive, got <size>".
  FunctionalMatrix(int size, int rowStart, int colStart, int rowEnd, int colEnd);
  FunctionalMatrix(const FunctionalMatrix&) = default;
  FunctionalMatrix& operator=(const FunctionalMatrix&) = default;
  ~FunctionalMatrix() = default;

  int size;
  int rowStart;
  int colStart;
  int rowEnd;
  int colEnd;
  bool diagonal = false;
  bool bitReverse = false;
};

} // namespace orvane
