#pragma once

#include <cstddef>
#include <istream>
#include <optional>
#include <ostream>
#include <string>

namespace orvane {

class JsonWrapper;

/// FitHyperParams are the settings of fitting (training) a model, part of PlainModelHyperParams.
/// A plain value; its JSON keys are read from the top level of the hyper-parameters document.
class FitHyperParams
{
public:
  /// Largest numberOfEpochs that loading accepts (a fit runs this many rounds).
  static constexpr int MAX_EPOCHS = 10000;
  /// Largest numberOfIterations (batches of one epoch) that loading accepts.
  static constexpr int MAX_ITERATIONS = 100000;
  /// Largest fitBatchSize that loading accepts.
  static constexpr int MAX_FIT_BATCH_SIZE = 1 << 24;

  /// Size of the batches of stochastic gradient descent; unset when none is given.
  std::optional<int> fitBatchSize;
  /// Learning rate of training.
  double learningRate = 0.1;
  /// Number of iterations (batches) of one epoch of training, 0 or more.
  int numberOfIterations = 1;
  /// Number of epochs in training, 0 or more; fit of a plain model runs this many rounds.
  int numberOfEpochs = 1;

  /// Refuses counts outside their bounds: numberOfIterations in [0, MAX_ITERATIONS],
  /// numberOfEpochs in [0, MAX_EPOCHS], fitBatchSize (when set) in [1, MAX_FIT_BATCH_SIZE].
  /// @throws std::invalid_argument "Hyperparameters fit_hyper_params.fit_batch_size ("fitBatchSize" in
  ///         a JSON file) must be positive (or None: not set), <n> given: set it to 1 or more, or to
  ///         None", "Hyperparameters fit_hyper_params.<name> ("<key>" in a JSON file) must be at
  ///         least 0, <n> given: set it to 0 or more" (or "at most <maximum>, ...: set it to
  ///         <maximum> or less").
  void validate() const;

  /// Returns the refusal of a fit whose training data is divided into batches batches where an
  /// epoch takes numberOfIterations: "<call>: the training data is divided into <n> batch(es), ...",
  /// naming the samples to give and the setting to change; for no batch at all, "<call>: the
  /// training data holds no batch. Give <samples>: ..." naming how to fill the data (for an
  /// HeModel call, ModelIoEncoder's encode_encrypt).
  std::string batchCountMismatch(const std::string& call, std::size_t batches) const;

  /// Sets each field whose key ("fitBatchSize", "learningRate", "numberOfIterations",
  /// "numberOfEpochs") is present; the others keep their values.
  /// @throws std::runtime_error "This JsonWrapper object is not initialized"; the getter's error for
  ///         a value of the wrong kind; validate's refusals; the fields are then unchanged.
  void load(const JsonWrapper& jw);

  /// Writes numberOfIterations, numberOfEpochs, learningRate, whether fitBatchSize is set and,
  /// when it is, its value.
  void saveBin(std::ostream& out) const;
  /// Reads the form written by saveBin; an unset fitBatchSize keeps its value.
  /// @throws std::runtime_error on a truncated stream, "The saved fit hyper-parameters cannot be
  ///         loaded: the stored fit batch size <n> is not positive", "The saved fit hyper-parameters
  ///         cannot be loaded: the stored <field> <n> is above the maximum <maximum>"
  ///         (or "is below the minimum 0") for a count outside its bounds (as validate); the fields are then unchanged.
  void loadBin(std::istream& in);
};

} // namespace orvane
