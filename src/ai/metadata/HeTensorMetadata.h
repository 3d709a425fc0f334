#pragma once

#include "ai/metadata/PlainTensorMetadata.h"
#include "ai/metadata/TensorDimensionMapping.h"
#include "hebase/utils/SaveableBasic.h"
#include "math/tile/TTShape.h"

#include <optional>
#include <string>

namespace orvane {

/// HeTensorMetadata describes how one model input or output travels between its plain and its
/// encrypted form: the plain tensor's metadata, the mapping of its original dimensions onto the
/// packed dimensions of the tile tensor (empty: the tile tensor keeps the original dimensions),
/// the tile tensor's shape, the chain index at which it is encrypted or produced, and the scale
/// factor (inputs are multiplied by it before encoding, outputs divided by it after decoding).
///
/// The fields are public: the model, its nodes and the input/output encoder build and read
/// them; validate checks that the four parts agree.
class HeTensorMetadata : public SaveableBasic
{
public:
  PlainTensorMetadata plainTensorMetadata;
  TensorDimensionMapping tensorDimensionMapping;
  TTShape ttShape;
  int chainIndex = -1;
  double scaleFactor = 1.0;

  /// Creates empty parts, chain index -1 and scale factor 1.
  HeTensorMetadata() = default;

  /// Creates the metadata from all its parts and runs the full check (validate(true)).
  /// @throws std::runtime_error as validate.
  HeTensorMetadata(const PlainTensorMetadata& plainTensorMetadata, const TensorDimensionMapping& tensorDimensionMapping,
                   const TTShape& ttShape, int chainIndex, double scaleFactor);

  ~HeTensorMetadata() override = default;

  /// Checks that the parts agree; with requireAll, also that none is missing. Stops at the first
  /// broken rule: missing parts, two incomplete TT dimensions, the plain order against the
  /// mapping, unmapped original dimensions of size 1, the mapping's order against the TT shape,
  /// unmapped packed dimensions of original size 1, the sizes of each original dimension; without
  /// a mapping, every plain size must appear among the TT original sizes (one unmatched 1 aside).
  /// @throws std::runtime_error "Illegal HE tensor metadata: ..." naming the broken rule.
  void validate(bool requireAll) const;

  /// Returns the number of samples that one tile holds along the batch dimension (1 without a
  /// batch dimension, or when the mapping leaves it out).
  /// @throws assert_error "plainTensorMetadata.getDimSize(*batchDim) == 1" for an unmapped batch
  ///         dimension of another size; std::invalid_argument (reported) for a packed dimension
  ///         outside the TT shape; std::runtime_error for a batch dimension split over several
  ///         packed dimensions.
  int getSystemBatchSize() const;

  /// Returns the packed dimension that holds the batch dimension, if any.
  /// @throws assert_error "dims.size() == 1" for a batch dimension split over several packed
  ///         dimensions, "plainTensorMetadata.getDimSize(*batchDim) == 1" for an unmapped batch
  ///         dimension of another size.
  std::optional<int> getPackedBatchDim() const;

  /// Sets the plain batch dimension to the original dimension of packed dimension packedDim
  /// (packedDim itself without a mapping).
  /// @throws std::invalid_argument "The given packedDim (p) is not mapped to any original dimension".
  /// @throws std::runtime_error as PlainTensorMetadata::setBatchDim.
  void setBatchDimByPackedDim(int packedDim);

  /// Sets the TT shape's original sizes from the plain shape (the mapping's default split sizes
  /// with a mapping); all or nothing.
  void fillOrigSizesFromPlain();

  /// Sets the plain shape from the TT shape's original sizes (per original dimension the product
  /// of its packed sizes with a mapping).
  /// @throws std::runtime_error as PlainTensorMetadata::setShape.
  void fillPlainFromOrigSizes();

  /// Replaces the TT shape by the mapping's buildSimpleTtShape of the plain metadata and the
  /// current TT shape's tile layout, when the result passes the full check.
  /// @throws the errors of buildSimpleTtShape and validate(true); the object is then unchanged.
  void populateSimpleTtShape();

  /// Returns the mapping's getUnmappedPackedDimWithLargestTile for the TT shape.
  int getUnmappedPackedDimWithLargestTile() const;

  /// Prints the title line (when not empty), then the four lines "Plain tensor metadata: ...",
  /// "Tensor dimension mapping: ...", "TT shape: ..." and "Chain index: c, scale factor: s".
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Runs validate(false), then writes the plain metadata, mapping and TT shape bodies, the chain
  /// index (int32) and the scale factor (double); returns the number of bytes written.
  std::streamoff save(std::ostream& stream) const override;

  /// Reads a saved body into a temporary, runs validate(false) on it, then takes it.
  /// @throws the parts' load errors and validate's; the object is then unchanged.
  std::streamoff load(std::istream& stream) override;
};

} // namespace orvane
