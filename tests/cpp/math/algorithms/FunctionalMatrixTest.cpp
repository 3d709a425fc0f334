// A matrix computed element by element: bit reversal, the window, diagonal and bit-reversed views
// against the plain element formula, cropping with its warning, and the printouts.

#include "math/algorithms/FunctionalMatrix.h"

#include <gtest/gtest.h>

#include <complex>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

using namespace orvane;

namespace {

// fmElement is the element (row, col) of the test matrix: distinct for every position, with an
// imaginary part, so a wrong row or column shows.
std::complex<double> fmElement(int row, int col) { return {100.0 * row + col, row - 0.5 * col}; }

// FmTestMatrix is a matrix of order size with the window [0,0]-[2 size - 1, 2 size - 1], as the
// bootstrapping matrices start.
class FmTestMatrix : public FunctionalMatrix
{
public:
  explicit FmTestMatrix(int n, int rowStart = 0, int colStart = 0, int rowEnd = -1, int colEnd = -1)
      : FunctionalMatrix(n, rowStart, colStart, rowEnd < 0 ? 2 * n - 1 : rowEnd, colEnd < 0 ? 2 * n - 1 : colEnd)
  {}

  std::complex<double> getter(int row, int col) const override { return fmElement(row, col); }
};

// fmWindow returns the window as "[rowStart,colStart]-[rowEnd,colEnd]".
std::string fmWindow(const FunctionalMatrix& m)
{
  std::ostringstream out;
  out << "[" << m.getRowStart() << "," << m.getColStart() << "]-[" << m.getRowEnd() << "," << m.getColEnd() << "]";
  return out.str();
}

// fmReverse reverses the low `bits` bits of v, one bit at a time.
int fmReverse(int v, int bits)
{
  int res = 0;
  for (int k = 0; k < bits; ++k)
    res = (res << 1) | ((v >> k) & 1);
  return res;
}

// FunctionalMatrixTest restores the precision of standard output, which print changes.
class FunctionalMatrixTest : public ::testing::Test
{
protected:
  void TearDown() override { std::cout.precision(savedPrecision); }

  std::streamsize savedPrecision = std::cout.precision();
};

} // namespace

TEST_F(FunctionalMatrixTest, BitReverseIndex)
{
  struct Case
  {
    int index;
    int n;
    int expected;
  };
  const Case cases[] = {
      {1, 8, 4},
      {6, 8, 3},
      {5, 1, 0},
      {3, 2, 1}, // only the low bit counts for n = 2
      {13, 8, 5},
      {5, 16, 10},
      {0, 8, 0},
      {7, 8, 7}, //
      {6, 12, 3},
      {9, 12, 4}, // n not a power of two: log2 truncated, 3 bits
      {1, 0, 0},
      {1, -4, 0},
      {3, 1, 0}, // fewer than one bit
      {1, 1 << 20, 1 << 19},
      {(1 << 20) - 2, 1 << 20, (1 << 19) - 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FunctionalMatrix::bitReverseIndex(c.index, c.n), c.expected) << c.index << " over n = " << c.n;
  for (int v = 0; v < 64; ++v)
    EXPECT_EQ(FunctionalMatrix::bitReverseIndex(v, 64), fmReverse(v, 6)) << v;
}

TEST_F(FunctionalMatrixTest, GetReadsTheViewsOfTheWindow)
{
  FmTestMatrix plain(4, 0, 4, 3, 7);
  EXPECT_EQ(plain.get(0, 0), fmElement(0, 4));
  EXPECT_EQ(plain.get(2, 1), fmElement(2, 5));
  EXPECT_FALSE(plain.isDiagonal());
  EXPECT_FALSE(plain.isBitReverse());

  FmTestMatrix diag(4);
  diag.setDiagonal(true);
  EXPECT_EQ(diag.get(1, 3), fmElement(3, 0));

  // Every entry of every view, against the plain formula, for a window away from (0, 0).
  struct Case
  {
    bool diagonal;
    bool bitReverse;
  };
  const int n = 8;
  const int r0 = 3;
  const int c0 = 5;
  for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    FmTestMatrix m(n, r0, c0, r0 + n - 1, c0 + n - 1);
    m.setDiagonal(c.diagonal);
    m.setBitReverse(c.bitReverse);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        int row = c.diagonal ? j : i;
        int col = c.diagonal ? (i + j) % n : j;
        if (c.bitReverse)
          col = fmReverse(col, 3);
        EXPECT_EQ(m.get(i, j), fmElement(r0 + row, c0 + col))
            << "diagonal " << c.diagonal << " bitReverse " << c.bitReverse << " at (" << i << ", " << j << ")";
      }
  }
}

TEST_F(FunctionalMatrixTest, CropIsRelativeToTheWindow)
{
  struct Case
  {
    int fromRow, fromCol, toRow, toCol;
    std::string window;
  };
  const Case cases[] = {
      {0, 0, 3, 3, "[0,0]-[3,3]"},
      {0, 4, 3, 7, "[0,4]-[3,7]"},
      {4, 0, 7, 7, "[4,0]-[7,7]"},
  };
  for (const Case& c : cases) {
    FmTestMatrix m(4, 0, 0, 7, 7);
    testing::internal::CaptureStdout();
    m.crop(c.fromRow, c.fromCol, c.toRow, c.toCol);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(fmWindow(m), c.window);
  }

  // A second crop counts from the new start, and get follows the window.
  FmTestMatrix m(4, 0, 0, 7, 7);
  m.crop(0, 4, 3, 7);
  m.crop(1, 1, 2, 3);
  EXPECT_EQ(fmWindow(m), "[1,5]-[2,7]");
  EXPECT_EQ(m.get(0, 0), fmElement(1, 5));

  // A crop beyond the window warns (with the window before the crop) and applies all the same.
  FmTestMatrix small(4, 2, 3, 5, 6);
  testing::internal::CaptureStdout();
  small.crop(1, 0, 4, 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "WARNING: crop extends previous matrix scope. \n"
                                                    "Was [2,3]-[5,6], and crop params are [1,0]-[4,2]\n");
  EXPECT_EQ(fmWindow(small), "[3,3]-[6,5]");
  testing::internal::CaptureStdout();
  small.crop(0, 0, 0, 3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "WARNING: crop extends previous matrix scope. \n"
                                                    "Was [3,3]-[6,5], and crop params are [0,0]-[0,3]\n");
  EXPECT_EQ(fmWindow(small), "[3,3]-[3,6]");
}

TEST_F(FunctionalMatrixTest, PrintWritesTheWindowAtPrecision16)
{
  class Thirds : public FunctionalMatrix
  {
  public:
    Thirds() : FunctionalMatrix(2, 0, 0, 1, 2) {}
    std::complex<double> getter(int row, int col) const override
    {
      return {row + col / 3.0, static_cast<double>(-row)};
    }
  };
  Thirds m;
  std::cout.precision(3);
  testing::internal::CaptureStdout();
  m.print();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "(0,0) (0.3333333333333333,0) (0.6666666666666666,0) \n"
                                                    "(1,-1) (1.333333333333333,-1) (1.666666666666667,-1) \n");
  EXPECT_EQ(std::cout.precision(), 16);

  // The diagonal view is printed as the rows of diagonals.
  FmTestMatrix d(2, 0, 0, 1, 1);
  d.setDiagonal(true);
  testing::internal::CaptureStdout();
  d.print();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "(0,0) (101,0.5) \n(1,-0.5) (100,1) \n");

  // An empty window prints nothing.
  FmTestMatrix empty(2, 0, 0, 3, 3);
  empty.crop(2, 0, 1, 3);
  testing::internal::CaptureStdout();
  empty.print();
  empty.printLogScale(1.0, 10.0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(FunctionalMatrixTest, PrintLogScaleShowsOrdersOfMagnitude)
{
  class Powers : public FunctionalMatrix
  {
  public:
    Powers() : FunctionalMatrix(2, 0, 0, 1, 1) {}
    std::complex<double> getter(int row, int col) const override
    {
      static const double vals[2][2] = {{1000.0, 0.01}, {4.0, -100.0}};
      return vals[row][col];
    }
  };
  Powers m;
  testing::internal::CaptureStdout();
  // Factor 10: 10^4, 10^-1, 40 (10^1.6 rounds to 2), -1000 (the real part of its logarithm).
  m.printLogScale(10.0, 10.0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "    4    -1 \n    2     3 \n");
}

TEST_F(FunctionalMatrixTest, NonPositiveSizeIsRefused)
{
  for (int n : {0, -2}) {
    try {
      FmTestMatrix m(n, 0, 0, 1, 1);
      FAIL() << "size " << n << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "FunctionalMatrix: size must be positive, got " + std::to_string(n));
    }
  }
}
