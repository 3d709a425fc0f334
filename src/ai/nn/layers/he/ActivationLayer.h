#pragma once

#include "ai/nn/layers/he/HeLayer.h"
#include "hebase/CTile.h"
#include "math/functions/EvalType.h"

#include <vector>

namespace orvane {

class PolyNode;

/// ActivationLayer implements the polynomial activation node (PolyNode): the square, or the
/// polynomial of the node's coefficients, on every element of one encrypted input. The node decides
/// what is computed (its coefficients with the scale factors and the negation folded in, whether
/// the polynomial is normalised, the evaluation type, whether the layout is compressed around the
/// evaluation); the layer evaluates it on the tiles, with plain coefficients or with one encrypted
/// tile per coefficient when the network's parameters are encrypted. In the transformer mode a
/// node that starts a group of large activations (TransformerCircuitSemantics's root tag) splits
/// the logical excess of packed dimension 1 into dimension 2 first, and the node that ends the
/// group (its end tag) merges it back.
///
/// Saved form: the HeLayer form, then, when the node's parameters are encrypted, an int32 count of
/// coefficient tiles and each tile as a complete saved CTile.
class ActivationLayer : public HeLayer
{
public:
  /// @throws std::bad_cast when node layerIndex is not a PolyNode.
  ActivationLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  /// Copies the HeLayer part; the copy has no encrypted coefficients.
  ActivationLayer(const ActivationLayer& other);
  ~ActivationLayer() override;

  /// Writes the saved form. Returns the bytes written.
  /// @throws the validateInitWeights errors.
  std::streamoff save(std::ostream& stream) const override;
  /// Reads the saved form; the layer changes only when all of it was read. Returns the bytes read.
  /// @throws std::runtime_error "Unexpected number of coefficient tiles
  ///         <n>, the node needs <m>" (checked before any tile is built); HeLayer::load's and the
  ///         tiles' loading errors.
  std::streamoff load(std::istream& stream) override;

  std::shared_ptr<HeLayer> shallowClone() const override;

  /// The common initialisation with the output layout, the input checks, the encrypted
  /// coefficients, then the weights mark.
  /// @throws initCommonInfo's, validateInputShapesInInit's and encryptCoeffs' errors.
  void init(const TcNode& node) override;

  /// output = the activation of input 0 (see the class comment). An exception leaves output partly
  /// processed; the timer sections, the device policy and the scheduler-hint block are closed.
  /// @throws the validateInitWeights and validateInputs errors; std::runtime_error "Unsupported
  ///         activation type: <type>"; std::bad_cast for a node that is not a PolyNode; the tile
  ///         operations' and the evaluator's errors.
  void forward(const CTensors& inputs, CTileTensor& output) const override;

  /// Appends the gradient with respect to the input: the derivative of the polynomial (of the
  /// plain coefficients; 2x for the square) at the input times the output gradient, at the input's
  /// scale. A polynomial whose derivative is zero gives a zero gradient.
  /// @throws the validateInitWeights and validateInputs errors; assert_error
  ///         "!getTcNode().isEncryptedParameters()", "inputs.size() == 1"; std::runtime_error
  ///         "Unsupported activation type: <type>"; std::out_of_range without an input scale.
  void backward(const CTileTensor& outputGradient, const CTensors& inputs,
                std::vector<std::shared_ptr<CTileTensor>>& inputGradients) override;

  /// Returns input 0's mapping; in the transformer mode the split mapping for a group's root and
  /// the regular one for a group's end.
  /// @throws std::out_of_range without an input mapping; assert_error "inputLayouts.at(0) ==
  ///         regular", "inputLayouts.at(0) == split", "inShape.size() == 3", "inShape.at(0) == 1",
  ///         "inShape.at(2) == 1".
  TensorDimensionMapping calculateOutputLayout(const TcNode& node) const override;

  /// With encrypted parameters the coefficient tiles per chain index; else HeLayer's count.
  /// @throws the validateInitWeights errors.
  std::map<int, int> getUsedTiles() const override;
  /// HeLayer's count with plaintext coefficients; none with encrypted ones.
  std::map<int, int> getUsedConstantTiles() const override;

  /// Returns HeLayer::getEstimatedMemoryUsageBytesAlwaysAwakeLayer.
  /// @throws the validateInitWeights errors; assert_error
  ///         "getNeuralNetContext().getNeuralNet().getProfile().getLazyMode() != NONE".
  std::pair<int64_t, int64_t> getEstimatedMemoryUsageBytes() const override;

  /// Encrypts one tile per coefficient of a "poly" node with encrypted parameters (the leading
  /// one left out when normalised), every slot holding the coefficient. Chain indexes: the input's
  /// c0; with automatic bootstrapping, after-bootstrap b: max(b, c0) for coefficients 1 and up and
  /// min(base chain index of the profile, c0 > b ? c0 : b + 1) for coefficient 0. Nothing for
  /// other nodes.
  /// @throws std::out_of_range when the node's actual coefficients are fewer; the encoder's errors.
  void encryptCoeffs();

  /// Returns the number of coefficient tiles encryptCoeffs builds for the node.
  int getNumCoeffTiles() const;

  /// The node's rules (PolyNode): whether the polynomial is evaluated normalised, the evaluation
  /// type (after the layer's initialisation check), whether it is the pure negation.
  bool isNormalizedPolyMode() const;
  /// @throws as validateInit.
  EvalType getPolyEvalType() const;
  bool isNegate() const;

  const std::vector<CTile>& getCoeffTiles() const { return coeffTiles; }

private:
  std::vector<CTile> coeffTiles;

  // polyNode returns the layer's node. @throws std::bad_cast for another node class.
  const PolyNode& polyNode() const;
  // isTransformerMode returns whether the network runs in the transformer mode.
  bool isTransformerMode() const;
};

} // namespace orvane
