#pragma once

#include "ai/tc/nodes/TcNode.h"
#include "hebase/CTile.h"
#include "math/functions/EvalType.h"

#include <utility>

namespace orvane {

class TTShape;

/// PolyNode is a polynomial activation: the square, or the polynomial of `coeffs` (lowest power
/// first), on every element of its input. For encrypted evaluation it decides whether the
/// polynomial is evaluated normalised (leading coefficient one, which saves a level), propagates
/// scale factors through it (normalised: output scale = input scale^degree / |leading
/// coefficient|), and folds the scales into `actualCoeffs`, so that evaluating them on s·x gives
/// e·p(x) with e the output scale (negated when `negation`).
class PolyNode : public TcNode
{
public:
  static const std::string squareActivation;
  static const std::string polyActivation;

  /// Load limits.
  static constexpr int64_t MAX_LOADED_TYPE_LENGTH = 10240;
  static constexpr int MAX_LOADED_COEFFS = 100000;
  static constexpr std::size_t MAX_LOADED_TILES = 100;

  /// Coefficients, lowest power first (not read for "square").
  std::vector<double> coeffs;
  /// "square" or "poly".
  std::string activationType;

  PolyNode() = default;
  ~PolyNode() override;

  std::streamoff save(std::ostream& stream) const override;

  /// Reads the node body, the type, both coefficient lists, the negation flag and the tiles (on
  /// the circuit's context, consulted only when there are tiles).
  std::streamoff load(std::istream& stream) override;

  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return POLY_NODE; }
  std::string getTypeAsString() const override { return "Polynomial"; }

  /// Output shape = input shape.
  /// @throws std::runtime_error "Node <type and name> is a polynomial activation without
  ///         coefficients" for a "poly" node with no coefficient.
  void stepValidateAndInitPlainInfo() override;

  /// Empties actualCoeffs when the parameters are encrypted.
  void stepClearConfidentialInfo() override;

  /// @throws std::runtime_error "Unsupported activation type: <type>".
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;

  /// Returns p'(x) x gradient for each input. @throws as the forward computation.
  std::vector<DoubleTensor> tcComputeBackwardPlain(const DoubleTensor& outputGradient,
                                                   const std::vector<DoubleTensor>& inputs) const override;

  /// @throws std::runtime_error "PolyNode::stepRunHe not implemented".
  void stepRunHe(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const override;

  bool isOutputScaleIndependentOfInputScale() const override { return !isNormalizedPolyMode(); }

  /// The base's, then computeActualCoeffs.
  void initScaleHandlingMembers() override;

  /// Sets the input scale; in normalised mode the output scale follows; refreshes actualCoeffs.
  /// Nothing changes when it throws.
  /// @throws assert_error "index == 0" or "newScaleFactor > 0"; std::runtime_error "Reached an
  ///         output scale factor of infinity or nan. ..." or the near-zero leading coefficient
  ///         message; std::out_of_range without an input scale factor.
  void setInputScaleFactor(double newScaleFactor, int index) override;

  /// Sets the output scale; in normalised mode the input scale follows; refreshes actualCoeffs.
  /// Nothing changes when it throws.
  /// @throws assert_error "newScaleFactor > 0"; std::runtime_error "Reached an input scale
  ///         factor of infinity or nan. ..." or the near-zero leading coefficient message;
  ///         std::out_of_range without an input scale factor.
  void setOutputScaleFactor(double newScaleFactor) override;

  /// Returns whether the circuit is in encrypted mode without plain activation coefficients.
  bool isEncryptedParameters() const override;

  /// Returns whether the polynomial is evaluated with its leading coefficient normalised to one:
  /// always for "square"; never with encrypted parameters; for the pure negation; else by the
  /// network configuration, or for degree 4 or lower, unless normalisation is disabled.
  /// @throws assert_error "activationType == polyActivation" for another type;
  ///         std::runtime_error "No tensor circuit object set" or "NeuralNetConfig not set".
  bool isNormalizedPolyMode() const;

  /// Returns |leading coefficient| in normalised "poly" mode and sets negation to its sign; 1
  /// otherwise.
  /// @throws std::runtime_error "Encountered polynomial activation of degree ..." when the
  ///         leading coefficient is 0 within 1e-10.
  double computeNormFactor();

  /// Recomputes actualCoeffs from coeffs, the scale factors and negation ("poly" only).
  /// @throws std::out_of_range without an input scale factor.
  void computeActualCoeffs();

  /// Returns whether the encrypted layer must compress the layout before evaluating: automatic
  /// bootstrapping, "poly" of degree 5 or more, and a layout that compresses.
  bool getRequiresCompress(const TTShape& shape) const;

  /// Returns the configured evaluation type, else NUMERICAL_STABILITY from degree 5, else MIN_DEPTH.
  EvalType getPolyEvalType() const;

  /// Returns whether the polynomial is the pure negation (coefficients 0, -1).
  bool isNegate() const;

  bool getNegation() const { return negation; }
  const std::vector<double>& getActualCoeffs() const { return actualCoeffs; }
  std::vector<CTile>& getCoeffTiles() { return coeffTiles; }
  const std::vector<CTile>& getCoeffTiles() const { return coeffTiles; }

private:
  bool negation = false;
  std::vector<double> actualCoeffs;
  std::vector<CTile> coeffTiles;

  // degree is 2 for "square", else the number of coefficients minus one.
  int degree() const;
  // normFactor returns computeNormFactor's value and negation without changing the node.
  std::pair<double, bool> normFactor() const;
  // calcActualCoeffs returns the actual coefficients for the given scales and negation.
  std::vector<double> calcActualCoeffs(double inputScale, double outputScale, bool negate) const;
  // requireCoeffs throws the no-coefficients message for a "poly" node without coefficients.
  void requireCoeffs() const;
};

} // namespace orvane
