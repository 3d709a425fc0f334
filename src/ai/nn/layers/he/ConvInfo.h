#pragma once

#include "hebase/utils/SaveableBasic.h"

#include <cstdint>
#include <iosfwd>
#include <vector>

namespace orvane {

/// ConvInfo is the stride geometry of one interleaved 2-D sliding-window layer (convolution or
/// mean pooling): the external sizes the input's packed dimensions must be re-packed to, and for
/// rows and columns the stride given to the convolution as its tile stride and the stride applied
/// inside tiles.
///
/// Binary form (no header, int32 little-endian): the count n of modifiedExternalSizes (at most
/// MAX_LOADED_SIZES on load) and its n values, then strideRows, strideCols, internalStrideRows,
/// internalStrideCols.
class ConvInfo : public SaveableBasic
{
public:
  /// Largest count of modifiedExternalSizes that load accepts.
  static constexpr int MAX_LOADED_SIZES = 100000;

  /// One entry per packed dimension of the input tile layout: the external size that dimension is
  /// re-packed to, or -1 for no change; empty when no dimension changes.
  std::vector<int> modifiedExternalSizes;
  int strideRows = -1;
  int strideCols = -1;
  /// Stride applied inside tiles along rows (1 when none).
  int internalStrideRows = -1;
  int internalStrideCols = -1;

  ConvInfo() = default;
  ~ConvInfo() override = default;

  /// Returns whether an internal stride differs from 1.
  bool hasInternalStrides() const { return internalStrideRows != 1 || internalStrideCols != 1; }

  bool operator==(const ConvInfo& other) const
  {
    return modifiedExternalSizes == other.modifiedExternalSizes && strideRows == other.strideRows &&
           strideCols == other.strideCols && internalStrideRows == other.internalStrideRows &&
           internalStrideCols == other.internalStrideCols;
  }

  /// Writes the binary form; returns the bytes written.
  std::streamoff save(std::ostream& stream) const override;
  /// Reads the binary form into a temporary and takes it when complete; returns the bytes read.
  /// @throws std::runtime_error for a count outside [0, MAX_LOADED_SIZES] or a truncated stream;
  ///         the object is then unchanged.
  std::streamoff load(std::istream& stream) override;
};

} // namespace orvane
