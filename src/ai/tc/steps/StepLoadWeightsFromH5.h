#pragma once

#include "ai/tc/steps/ComputationStep.h"

#include <utility>
#include <vector>

namespace orvane {

class DoubleTensor;
class H5Parser;
class TcNode;

/// StepLoadWeightsFromH5 copies the weights of an HDF5 weight file into the plain weights of a
/// circuit's convolution, fully connected and batch-normalisation nodes, and sets
/// "plain_weights". The data sets of a node named N lie under "N/N/<data set>:0":
///
/// - convolution: "kernel" ([height, width, channels per group, filters]) into "filters", the last
///   two dimensions swapped when grouped; with a bias, "bias" into "bias" as [1, filters];
/// - fully connected: "kernel" ([inputs, outputs]) into "weights" as read; with a bias, "bias"
///   into "bias" as [outputs];
/// - batch normalisation: "moving_mean", "moving_variance", "gamma" and "beta" into "means",
///   "vars", "scales" and "biases", each one-dimensional.
///
/// Run it right after reading the architecture; the validation step then compares every weight
/// with the shape its node declares. The file is read only during apply, through the parser.
class StepLoadWeightsFromH5 : public ComputationStep
{
public:
  /// @param h5Parser The open weight file; it must outlive the step.
  explicit StepLoadWeightsFromH5(const H5Parser& h5Parser) : h5Parser(h5Parser) {}

  using ComputationStep::apply;

  /// Loads the weights of every node that has weight names (in index order), then sets
  /// "plain_weights" (also when no node has weights). All weights are read before any is stored:
  /// when it throws, the circuit is unchanged.
  /// @throws std::runtime_error "Loading weights from H5 for node of type <type> is not supported"
  ///         for another node type with weights; the errors of the load functions below.
  void apply(TensorCircuit& tc) override;

  /// Loads a convolution node's filters and, when it has a bias, its bias; nothing is stored when
  /// it throws.
  /// @throws std::bad_cast for another node class; H5Parser::readData's errors;
  ///         std::runtime_error "Expecting shape ... but found ..." for a bias not of [filters]
  ///         values.
  void loadWeightsForConvolution(TcNode& node) const;

  /// Loads a fully connected node's weight matrix and, when it has a bias, its bias; nothing is
  /// stored when it throws.
  /// @throws std::bad_cast for another node class; H5Parser::readData's errors;
  ///         std::runtime_error "Expecting shape ... but found ..." for a bias not of [outputs]
  ///         values.
  void loadWeightsForFc(TcNode& node) const;

  /// Loads a batch-normalisation node's four weights; nothing is stored when it throws.
  /// @throws H5Parser::readData's errors; std::invalid_argument for a node without those weights.
  void loadWeightsForBatchNorm(TcNode& node) const;

private:
  // A node's weights read from the file: (weight index, values) pairs, stored only once all are read.
  using ReadWeights = std::vector<std::pair<int, DoubleTensor>>;

  const H5Parser& h5Parser;

  // readWeights returns the weights of one node, dispatching on its type.
  ReadWeights readWeights(const TcNode& node) const;
  ReadWeights readConvolutionWeights(const TcNode& node) const;
  ReadWeights readFcWeights(const TcNode& node) const;
  ReadWeights readBatchNormWeights(const TcNode& node) const;
  // storeWeights moves the read weights into the node.
  static void storeWeights(TcNode& node, ReadWeights& weights);
};

} // namespace orvane
