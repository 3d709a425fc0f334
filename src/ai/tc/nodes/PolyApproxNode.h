#pragma once

#include "ai/tc/nodes/TcNode.h"

namespace orvane {

/// PolyApproxNode is a non-polynomial function evaluated through a polynomial approximation: the
/// inverse square root by Goldschmidt's iteration, ReLU or GELU over an input range, each with
/// its one method. The plain forward pass runs the same approximation as the encrypted layer.
/// Its output scale does not follow its input scale.
class PolyApproxNode : public TcNode
{
public:
  static const std::string FUNCTION_INVERSE_SQUARE_ROOT;
  static const std::string FUNCTION_RELU;
  static const std::string FUNCTION_GELU;
  static const std::string APPROXIMATION_METHOD_GOLDSCHMIDT;
  static const std::string APPROXIMATION_METHOD_RELU_BY_ROOTS;
  static const std::string APPROXIMATION_METHOD_GELU_BY_SIGMOID;

  /// Longest function or method name that load accepts.
  static constexpr int64_t MAX_LOADED_NAME_LENGTH = 10240;
  /// Most Goldschmidt iterations a node may ask for. Each iteration multiplies the estimate of the
  /// inverse square root by at most 1.5, so 64 iterations reach inputs 2^-75 below the scale,
  /// far under what the encrypted values can resolve; more would only let a file set the run time.
  static constexpr int MAX_GOLDSCHMIDT_ITERATIONS = 64;

  std::string function;
  std::string approximationMethod;
  /// Goldschmidt iterations ("goldschmidt"), at most MAX_GOLDSCHMIDT_ITERATIONS.
  int numIterations = 0;
  /// Normalising divisor of the inverse square root's input ("goldschmidt").
  double scale = 1.0;
  /// Expected input range ("reluByRoots", "geluBySigmoid").
  double minInput = 0;
  double maxInput = 0;

  PolyApproxNode() = default;
  ~PolyApproxNode() override;

  /// Writes the node body, function, method, iterations, scale and the input range.
  std::streamoff save(std::ostream& stream) const override;
  /// Reads what save writes.
  /// @throws std::runtime_error for an iteration count outside [0, MAX_GOLDSCHMIDT_ITERATIONS].
  std::streamoff load(std::istream& stream) override;

  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return POLY_APPROX_NODE; }
  std::string getTypeAsString() const override { return "PolyApprox"; }

  /// Output shape = input shape; the function and its parameters are not checked here.
  void stepValidateAndInitPlainInfo() override;

  /// Applies the approximation of the function by its method.
  /// @throws std::invalid_argument "Unsupported function
  ///         <f> is specified in the TcNode object" or "... Unsupported approximation method <m>
  ///         is specified in the TcNode object"; the approximation's own errors.
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;

  bool isOutputScaleIndependentOfInputScale() const override { return true; }
};

} // namespace orvane
