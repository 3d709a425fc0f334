#pragma once

#include "hebase/utils/SaveableBasic.h"

#include <optional>
#include <string>
#include <vector>

namespace orvane {

/// NnDataShape is the shape of the data on one edge of a tensor circuit: the dimension sizes with
/// the batch dimension first, whether 4-D image data is channels-last, and whether the model fixes
/// the batch size. Without a fixed batch size, dimension 0 holds 0, standing for any batch size.
///
/// Invariants of a shape made by the checking constructor: at least 2 dimensions; batch size 0
/// unless fixed; every other size (and a fixed batch size) at least 1. A default shape has no
/// dimensions: the placeholder of nodes and layers whose shapes are not known yet.
class NnDataShape : public SaveableBasic
{
public:
  /// Largest number of dimensions that load accepts.
  static constexpr int MAX_LOADED_DIMS = 100000;

  /// Creates the placeholder: no dimensions, channels-last, no fixed batch size.
  NnDataShape() = default;

  /// Creates a shape and checks it: order first, then the batch dimension, then the others.
  /// @param dimSizes                     Sizes, batch dimension first.
  /// @param channelsLast                 Layout of 4-D image data.
  /// @param modelSpecifiedFixedBatchSize Whether dimSizes[0] is a real batch size.
  /// @throws std::runtime_error "NN data shape must be at least 2D", or "NN data shape batch dim
  ///         must be of size 0 (representing no size), <n> given".
  /// @throws assert_error "dimSizes.at(dim) > 0" for another size below 1.
  NnDataShape(const std::vector<int>& dimSizes, bool channelsLast, bool modelSpecifiedFixedBatchSize);

  ~NnDataShape() override = default;

  /// Returns a shape with the given sizes and this shape's two flags (checked as the constructor).
  NnDataShape copyWithNewDimSizes(const std::vector<int>& newDimSizes) const;

  bool getChannelsLast() const { return channelsLast; }
  bool getModelSpecifiedFixedBatchSize() const { return modelSpecifiedFixedBatchSize; }
  int getOrder() const { return static_cast<int>(dimSizes.size()); }

  /// Returns one size. @throws std::out_of_range beyond the order.
  int getDimSize(int index) const { return dimSizes.at(index); }

  /// Returns all sizes as stored (dimension 0 is 0 without a fixed batch size).
  const std::vector<int>& getDimSizes() const { return dimSizes; }

  /// Returns the elements of one sample: the product of the sizes from dimension 1 on, or of all
  /// sizes with a fixed batch size; 1 when there is nothing to multiply.
  /// @throws std::overflow_error "Number of elements of NN data shape <shape> exceeds the 32-bit
  ///         integer range" when the product does not fit an int.
  int getNumElements() const;

  /// Returns the sizes with dimension 0 replaced by batchSize.
  /// @throws assert_error "!modelSpecifiedFixedBatchSize" for a shape with a fixed batch size.
  std::vector<int> getDimSizesWithBatchSize(int batchSize) const;

  /// Returns the sizes of a tensor standing for a batch of this shape: unchanged with a fixed
  /// batch size, else with batch size 2.
  std::vector<int> getDimSizesWithNonDegenerateBatchSize() const;

  /// Return the height, width and channels dimension: order 2 has height 1; order 3 height 1,
  /// width 2; order 4 height 1, width 2, channels 3 when channels-last, else 2, 3 and 1.
  /// @throws std::runtime_error "No height dimension in shape <shape>" (width, channels alike).
  int getHeightDim() const;
  int getWidthDim() const;
  int getChannelsDim() const;

  int getHeight() const { return dimSizes.at(getHeightDim()); }
  int getWidth() const { return dimSizes.at(getWidthDim()); }
  int getNumChannels() const { return dimSizes.at(getChannelsDim()); }

  /// Sets one size; no check other than the batch rule.
  /// @throws std::out_of_range beyond the order.
  /// @throws std::runtime_error the batch-dimension message for a non-zero size of dimension 0
  ///         without a fixed batch size.
  void setDimSize(int index, int size);
  void setHeight(int size) { setDimSize(getHeightDim(), size); }
  void setWidth(int size) { setDimSize(getWidthDim(), size); }
  void setNumChannels(int size) { setDimSize(getChannelsDim(), size); }

  bool operator==(const NnDataShape& other) const;
  bool operator!=(const NnDataShape& other) const { return !(*this == other); }

  /// Prints "[batch,28,28,1] (channels last: true)" (a fixed batch size in place of "batch"),
  /// after the title line when the title is not empty; nothing at VERBOSITY_NONE. No line end.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Writes the sizes (dimension int vector) and the two flags; returns the bytes written.
  std::streamoff save(std::ostream& stream) const override;

  /// Reads a saved body into a temporary and takes it when it is the placeholder (no dimensions)
  /// or passes the constructor's checks; returns the bytes read.
  /// @throws the reading errors and the constructor's; the shape is then unchanged.
  std::streamoff load(std::istream& stream) override;

private:
  std::vector<int> dimSizes;
  bool channelsLast = true;
  bool modelSpecifiedFixedBatchSize = false;

  // check runs the constructor's checks on the current fields.
  void check() const;
  // batchMessage is the text refusing a size of the unfixed batch dimension.
  static std::string batchMessage(int size);
  // roleDim returns the dimension of role 0 (height), 1 (width) or 2 (channels), if the order has one.
  std::optional<int> roleDim(int role) const;
};

} // namespace orvane
