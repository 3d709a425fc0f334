#pragma once

#include <utility>
#include <vector>

namespace orvane {

class TensorCircuit;

/// StepScaleHandling makes the scale factors of a tensor circuit consistent before encrypted
/// execution: along every edge the producer's output scale equals the consumer's input scale,
/// and, where the non-sequential analysis allows it, both inputs of a two-input node that is not
/// a multiplicative binary operation get the same scale. Scales only ever decrease (to the
/// smaller of the two) and per-feature vectors are only copied into empty ones, so the repeated
/// passes end. Scales are compared with a relative tolerance of 1e-10.
///
/// The constructor does the whole work; the object keeps a reference to the circuit, which must
/// not be used by another thread meanwhile. Traces go to standard output at
/// NeuralNetConfig::verbosity 3 and above.
class StepScaleHandling
{
public:
  /// Runs the step on tc: builds the safe-to-change table of the non-sequential analysis, then
  /// equalises the neighbours' scales and the multiple inputs' scales.
  /// @throws assert_error "inPerFeatureScales == outPerFeatureScales" for per-feature vectors that
  ///         disagree across an edge, "inputsScales.size() == 2" for a node with more than two
  ///         input scales, and the analysis's assertions; std::out_of_range for a node with fewer
  ///         input scales than producers; a node's own error when it cannot take per-feature
  ///         scales. Changes made before a failure stay.
  explicit StepScaleHandling(TensorCircuit& tc);
  StepScaleHandling(const StepScaleHandling&) = delete;
  StepScaleHandling& operator=(const StepScaleHandling&) = delete;
  ~StepScaleHandling();

  /// Repeats passes over the edges until none changes: along an edge both scales become the
  /// smaller one, and a per-feature vector present on one side only is copied to the other.
  /// @throws as the constructor.
  void makeNeighborsScalesEqual();

  /// Repeats passes over the two-input nodes (topological order) until none changes: where the
  /// table allows it, the larger input scale is lowered to the smaller, followed at once by
  /// makeNeighborsScalesEqual. Multiplicative binary operations are left alone.
  /// @throws as the constructor.
  void makeMultipleInputsScalesEqual();

  /// Prints "Layer <c>, inputs scale factors: 0: <s0> 1: <s1>, output scale factor: <s>".
  void printScales(int c) const;

private:
  TensorCircuit& tc;
  /// Per node index: whether the scale of input 0 and of input 1 may be changed.
  std::vector<std::pair<bool, bool>> safeToChange;

  // equalizeEdgeScales makes the scales of the edge from producer d into input i of node b equal
  // (both scalar and per-feature); returns whether anything changed.
  bool equalizeEdgeScales(int d, int b, int i);
};

} // namespace orvane
