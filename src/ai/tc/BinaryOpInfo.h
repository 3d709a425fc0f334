#pragma once

#include "ai/metadata/TensorDimensionMapping.h"
#include "hebase/utils/SaveableBasic.h"

#include <vector>

namespace orvane {

/// MatMulMethod chooses how a matrix product lays its operands out: broadcasting element-wise
/// products summed over one packed dimension (MULTIPLY_AND_SUM, also named NON_DIAGONALIZED), or
/// one of the diagonalized forms.
enum MatMulMethod : int
{
  NON_DIAGONALIZED = 0,
  MULTIPLY_AND_SUM = 0,
  DIAGONALIZED_MAT_VEC = 1,
  DIAGONALIZED_MAT_MAT = 2
};

/// BinaryOpInfo is the plan by which a two-operand layer brings its other operand into the tile
/// layout of its stable operand (BinaryBroadcastingUtils deduces it).
///
/// Saved body (no header): permToApplyOnOther, dimsToDupInOther and dimsToDupInStable (each at
/// most MAX_LOADED_ENTRIES entries), sumDim, outputLayout. otherLayout is not saved: a loaded plan
/// has an empty one. load reads into a temporary and takes it whole.
class BinaryOpInfo : public SaveableBasic
{
public:
  /// Largest entry count of a saved list that load accepts.
  static constexpr int MAX_LOADED_ENTRIES = 100000;

  /// Per packed dimension p of the stable layout, the dimension of the other operand that must
  /// land on p, or -1 for none. The deductions name the other's original dimensions; a layer may
  /// convert them to the other's packed dimensions.
  std::vector<int> permToApplyOnOther;
  /// The other operand's mapping, where a deduction fixes one.
  TensorDimensionMapping otherLayout;
  /// Packed dimensions along which the other operand must be duplicated.
  std::vector<int> dimsToDupInOther;
  /// Packed dimensions along which the stable operand must be duplicated.
  std::vector<int> dimsToDupInStable;
  /// Packed dimension summed after an element-wise product (matrix products), -1 for none.
  int sumDim = -1;
  /// Mapping of the result's original dimensions onto the packed dimensions.
  TensorDimensionMapping outputLayout;

  BinaryOpInfo() = default;
  BinaryOpInfo(const BinaryOpInfo&) = default;
  BinaryOpInfo(BinaryOpInfo&&) = default;
  BinaryOpInfo& operator=(const BinaryOpInfo&) = default;
  BinaryOpInfo& operator=(BinaryOpInfo&&) = default;
  ~BinaryOpInfo() override = default;

  /// Writes the saved body; returns the bytes written.
  std::streamoff save(std::ostream& stream) const override;

  /// Reads a saved body; returns the bytes read. otherLayout becomes empty.
  /// @throws std::runtime_error for a list longer than MAX_LOADED_ENTRIES, a truncated stream or
  ///         an invalid mapping; the plan is then unchanged.
  std::streamoff load(std::istream& stream) override;

  /// Equal when every field is equal.
  bool operator==(const BinaryOpInfo& other) const;
  bool operator!=(const BinaryOpInfo& other) const { return !(*this == other); }
};

} // namespace orvane
