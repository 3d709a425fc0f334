#pragma once

#include "hebase/utils/SaveableBasic.h"

#include <algorithm>
#include <ios>
#include <istream>
#include <ostream>
#include <string>
#include <utility>

namespace orvane {

/// Padding2d is the zero padding around a 2-D image: the number of zero columns added before
/// (left) and after (right) the image and of zero rows added above (up) and below (down) it.
/// Its binary form (16 bytes: right, left, up, down as int32) is embedded in other saved objects.
class Padding2d : public SaveableBasic
{
public:
  /// Creates the zero padding.
  Padding2d() = default;

  /// Creates a padding from its four sides. A 2-D pads list [top, left, bottom, right] maps to
  /// Padding2d(left, right, top, bottom).
  Padding2d(int left, int right, int up, int down) : left(left), right(right), up(up), down(down) {}

  /// Returns the padding that keeps the output size at ceil(input / stride) for each axis; when
  /// the total along an axis is odd the extra row or column goes after (down or right).
  /// @param inputRows,inputCols   Image size.
  /// @param filterRows,filterCols Filter size.
  /// @param strideRows,strideCols Positive strides.
  /// @throws std::invalid_argument "Illegal stride" for a stride below 1.
  static Padding2d same(int inputRows, int inputCols, int filterRows, int filterCols, int strideRows, int strideCols);

  /// Returns (padding before, padding after) for one axis by the rule of same.
  /// @throws std::invalid_argument "Illegal stride" for a stride below 1.
  static std::pair<int, int> sameForDim(int inputSize, int filterSize, int stride);

  /// Returns true when all four sides are 0.
  bool allZero() const { return left == 0 && right == 0 && up == 0 && down == 0; }

  /// Returns the larger of left and right (signed comparison, no clamping).
  int getMaxLeftRight() const { return std::max(left, right); }

  /// Returns the larger of up and down (signed comparison, no clamping).
  int getMaxUpDown() const { return std::max(up, down); }

  /// Sets the four sides.
  void set(int newLeft, int newRight, int newUp, int newDown);

  /// Returns the padding of one side: dim 0 (rows) gives up (side 0) or down (other side);
  /// any other dim (columns) gives left (side 0) or right.
  int getPadding(int dim, int side) const;

  bool operator==(const Padding2d& other) const
  {
    return left == other.left && right == other.right && up == other.up && down == other.down;
  }
  bool operator!=(const Padding2d& other) const { return !(*this == other); }

  /// Prints "Padding-2d", the title, and "(left=.., right=.., up=.., down=..)" without a line
  /// break; nothing at VERBOSITY_NONE.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Writes right, left, up and down as int32; returns the bytes written (16).
  std::streamoff save(std::ostream& stream) const override;

  /// Reads the form written by save; nothing changes when it throws.
  /// @throws std::runtime_error "Padding2d.load: unexpected end of stream" for a short stream.
  /// @return The number of bytes read (16).
  std::streamoff load(std::istream& stream) override;

  int left = 0;  ///< Columns added before column 0.
  int right = 0; ///< Columns added after the last column.
  int up = 0;    ///< Rows added before row 0.
  int down = 0;  ///< Rows added after the last row.
};

} // namespace orvane
