#pragma once

#include <memory>
#include <optional>
#include <vector>

namespace orvane {

class CTileTensor;
class DoubleTensor;

/// BatchUtils decides how many samples go into one encrypted batch, cuts model inputs into
/// batches along their batch dimension and joins decrypted batches back. A batch is a list of
/// tensors, one per model input (or output) in input order, all holding the same samples.
/// The functions keep no state and never modify their inputs.
class BatchUtils
{
public:
  /// A list of tensors, one per model input or output.
  using Items = std::vector<std::shared_ptr<const DoubleTensor>>;

  /// Returns the number of samples per batch, or none when the inputs are not to be divided.
  /// The first rule that applies wins: a fixed batch size; in fit mode the fit batch size (which
  /// may be none); otherwise the system batch size when the inputs have a batch dimension.
  /// @param hasBatchDim     Whether the inputs have a batch dimension.
  /// @param fitMode         Whether the model is in fit mode.
  /// @param fitBatchSize    The fit batch size, if any.
  /// @param systemBatchSize The number of samples one tile holds (input 0's).
  /// @param fixedBatchSize  The batch size that the plain model fixes, if any.
  /// @throws assert_error "hasBatchDim" in fit mode with a fit batch size and no batch dimension.
  static std::optional<int> computeBatchSizeForInputDivision(bool hasBatchDim, bool fitMode,
                                                             std::optional<int> fitBatchSize, int systemBatchSize,
                                                             std::optional<int> fixedBatchSize);

  /// Returns the number of random samples to generate per batch: the fixed batch size, else the
  /// fit batch size in fit mode, else the system batch size.
  static int computeBatchSizeForRandomGeneration(bool fitMode, std::optional<int> fitBatchSize, int systemBatchSize,
                                                 std::optional<int> fixedBatchSize);

  /// Returns the common original size of dimension dim of the tile tensors (-1 for no tensor).
  /// @throws std::invalid_argument (reported) for a dim outside a tensor's shape.
  /// @throws std::runtime_error "Received multiple input items with different number of elements
  ///         along the batch dimension (item 0 has a elements while item i has b".
  static int getBatchSizeAndVerifyAllSame(const std::vector<std::shared_ptr<const CTileTensor>>& items, int dim);

  /// Cuts every input along dim into slices of batchSize samples (the last holds the rest);
  /// batch b holds slice b of every input, in input order.
  /// @throws assert_error "!data.empty()" for no input; DoubleTensor::getSlices' assertions (a
  ///         batch size below 1, a dim outside an input).
  /// @throws std::runtime_error "HE model bad inputs: all inputs must have the same number of
  ///         elements along the batch dimension. ..." when the inputs' sizes along dim differ.
  static std::vector<Items> extractBatches(const Items& data, int dim, int batchSize);

  /// Joins item i of every batch along dim, in batch order, for every item position i.
  /// @throws assert_error "!batches.empty()", "batches.at(batch).size() == numItemsPerBatch";
  ///         DoubleTensor::joinSlices' errors for shapes that differ outside dim.
  static Items joinBatches(const std::vector<Items>& batches, int dim);
};

} // namespace orvane
