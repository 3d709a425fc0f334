#pragma once

#include "hebase/utils/SaveableBasic.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

/// PlainTensorMetadata describes a plain tensor that a model takes or gives: the size of every
/// dimension, the batch dimension (if any) and whether image data is laid out channels-last.
/// A batch dimension of size -1 is a dynamic batch: the number of samples comes with the data.
///
/// Invariants (validate): a batch index is not negative (it is not compared with the order);
/// every size is positive, except that the size at the batch index may be -1. Every setter and
/// load keeps them or throws, leaving the object unchanged. Text form: [-1 (batch), 28, 28, 1].
class PlainTensorMetadata : public SaveableBasic
{
public:
  /// Largest number of dimensions that load accepts.
  static constexpr int MAX_LOADED_DIMS = 100000;
  /// Largest number of elements (the product of the sizes, the batch dimension's -1 counting as
  /// 1) that load accepts: a client allocates tensors of this shape.
  static constexpr int64_t MAX_LOADED_ELEMENTS = int64_t(1) << 26;

  /// Creates an empty shape, channels last, no batch dimension (not validated).
  PlainTensorMetadata() = default;

  /// Creates the metadata and validates it.
  /// @param shape        Size of each dimension, outermost first.
  /// @param channelsLast Whether an image's channels are its last dimension.
  /// @param batchDim     Index of the batch dimension, if any.
  /// @throws std::runtime_error when the values break the invariants (see validate).
  PlainTensorMetadata(const std::vector<int>& shape, bool channelsLast = true,
                      std::optional<int> batchDim = std::nullopt);

  ~PlainTensorMetadata() override = default;

  /// Checks the invariants: the batch index first, then the sizes from dimension 0 on.
  /// @throws std::runtime_error "Plain tensor metadata: The specified batch dimension (i) is
  ///         negative", or the sizes message "Plain tensor metadata : dimension sizes must be
  ///         positive, except the batch dimension which may have a size of -1. Current values: ..."
  void validate() const;

  /// Checks that dimension dim may take newSize: a positive size, or -1 at the batch dimension.
  /// Does not check that dim lies within the order.
  /// @throws std::runtime_error the sizes message (with the current values).
  void validateNewDimSize(int dim, int newSize) const;

  // ---- Queries ----

  const std::vector<int>& getShape() const { return shape; }
  int getOrder() const { return static_cast<int>(shape.size()); }
  /// @throws std::out_of_range for an index outside the shape.
  int getDimSize(int i) const { return shape.at(i); }
  /// Returns the product of the sizes, a -1 counting as 1 (1 for an empty shape).
  /// @throws std::overflow_error when the product exceeds the int range.
  int getNumElements() const;
  std::optional<int> getBatchDim() const { return batchDim; }
  bool isBatchDim(int i) const { return batchDim.has_value() && *batchDim == i; }
  bool getChannelsLast() const { return channelsLast; }

  /// Returns the height index: 1 for orders 2, 3 and 4 channels-last, 2 for order 4 channels-first.
  /// @throws std::runtime_error "No height dimension in plain tensor metadata ..." for another order.
  int getHeightDim() const;
  /// Returns the width index: 2 for order 3 and order 4 channels-last, 3 for order 4 channels-first.
  /// @throws std::runtime_error "No width dimension in plain tensor metadata ..." for another order.
  int getWidthDim() const;
  /// Returns the channels index: 3 for order 4 channels-last, 1 channels-first.
  /// @throws std::runtime_error "No channels dimension in plain tensor metadata ..." for another order.
  int getChannelsDim() const;
  int getHeight() const { return shape.at(getHeightDim()); }
  int getWidth() const { return shape.at(getWidthDim()); }
  int getNumChannels() const { return shape.at(getChannelsDim()); }

  /// Returns the shape with the size at the batch dimension replaced by batchSize.
  /// @throws assert_error "batchDim.has_value()" without a batch dimension, and
  ///         "shape.at(*batchDim) == -1" when the batch is not dynamic.
  /// @throws std::out_of_range for a batch index outside the shape.
  std::vector<int> getShapeWithBatchSize(int batchSize) const;

  /// Returns the shape with a dynamic batch set to 2; a copy of the shape otherwise.
  /// @throws std::out_of_range for a batch index outside the shape.
  std::vector<int> getShapeWithNonDegenerateBatchSize() const;

  bool operator==(const PlainTensorMetadata& other) const;
  bool operator!=(const PlainTensorMetadata& other) const { return !(*this == other); }

  // ---- Changes: each succeeds whole or leaves the object unchanged ----

  /// Replaces the shape after validating it with the current flag and batch index.
  /// @throws std::runtime_error as validate.
  void setShape(const std::vector<int>& newShape);
  /// Replaces the batch index (none removes it) after validating it with the current shape.
  /// @throws std::runtime_error as validate.
  void setBatchDim(std::optional<int> newBatchDim);
  /// Sets the size of dimension dim.
  /// @throws std::runtime_error as validateNewDimSize; std::out_of_range for a dim outside the shape.
  void setDimSize(int dim, int size);
  /// Sets the height, width or number of channels (the index as getHeightDim etc.).
  /// @throws std::runtime_error as the index query and validateNewDimSize.
  void setHeight(int size);
  void setWidth(int size);
  void setNumChannels(int size);

  /// Appends dimensions of size 1 until the order is numDims.
  /// @throws std::invalid_argument "Can not pad to a number of dimensions smaller than the current
  ///         order. ..." for numDims below the order (a negative numDims included).
  void padToDimNum(int numDims);

  // ---- Text and binary forms ----

  /// Prints "[" + the sizes joined by ", " (the batch size followed by " (batch)") + "]", then
  /// " batchDim=<i>" for a batch index on an empty shape, and at VERBOSITY_EXTRA_DETAILED
  /// " (channels last: true|false)". No newline follows.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Writes the shape (32-bit count and sizes), channelsLast (1 byte) and the optional batch
  /// index (presence byte, then 32-bit index); returns the number of bytes written.
  std::streamoff save(std::ostream& stream) const override;

  /// Reads a saved body into a temporary, validates it, then takes it.
  /// @throws std::runtime_error for more than MAX_LOADED_DIMS dimensions, a truncated stream,
  ///         values that break the invariants (the validate messages), "PlainTensorMetadata.load:
  ///         the sizes up to dimension <d> make more than <MAX_LOADED_ELEMENTS> elements"; the
  ///         object is then unchanged.
  std::streamoff load(std::istream& stream) override;

private:
  std::vector<int> shape;
  bool channelsLast = true;
  std::optional<int> batchDim;

  // throwSizesError throws the sizes message naming this metadata.
  [[noreturn]] void throwSizesError() const;
};

} // namespace orvane
