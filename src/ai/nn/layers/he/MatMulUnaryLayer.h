#pragma once

#include "ai/nn/layers/he/ConstantOperandLayer.h"
#include "ai/tc/BinaryOpInfo.h"

#include <memory>
#include <string>
#include <vector>

namespace orvane {

class MatMulUnaryNode;

/// MatMulUnaryLayer implements the Matrix_Multiplication_Unary node: the encrypted input times a
/// constant weight matrix of the model owner (or the weight times the input, when the node says
/// the weight is the left operand). The weight is encoded once, at initialisation, plain or
/// encrypted as the network's parameters are, multiplied by output scale / input scale.
///
/// The product's method (MatMulMethod): MULTIPLY_AND_SUM outside transformer mode (broadcasting
/// element-wise products summed over the contracted packed dimension); in transformer mode
/// DIAGONALIZED_MAT_VEC (the weight packed diagonally, a matrix-vector product per tile, with
/// the complex packing that InternalFlags::transformerComplexPackedMode selects) or, when the
/// network trains (fitMode), DIAGONALIZED_MAT_MAT (square blocks, one matrix per tile). Training
/// needs DIAGONALIZED_MAT_MAT and an encrypted weight.
///
/// Saved form: the ConstantOperandLayer form (the HeLayer form with the weight, then the plan),
/// the method as a 32-bit integer.
class MatMulUnaryLayer : public ConstantOperandLayer
{
public:
  /// @throws std::bad_cast when node layerIndex is not a MatMulUnaryNode.
  MatMulUnaryLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  MatMulUnaryLayer(const MatMulUnaryLayer& other) = default;
  ~MatMulUnaryLayer() override = default;

  /// Writes the saved form. Returns the bytes written.
  /// @throws the validateInitWeights errors.
  std::streamoff save(std::ostream& stream) const override;
  /// Reads the saved form; the layer changes only when all of it was read. Returns the bytes read.
  /// @throws HeLayer::load's and BinaryOpInfo::load's errors; std::runtime_error "Invalid matrix
  ///         multiplication method <m>" for a method outside 0..2.
  std::streamoff load(std::istream& stream) override;

  std::shared_ptr<HeLayer> shallowClone() const override;

  /// Fixes the method (transformer mode: DIAGONALIZED_MAT_MAT when the network trains, else
  /// DIAGONALIZED_MAT_VEC), the common initialisation, the plan, the input checks and the weight.
  /// @throws initCommonInfo's, deduceInfo's, validateInputShapesInInit's and loadWeightsFromPlain's
  ///         errors; std::runtime_error "<type and name>: training needs encrypted weights, this
  ///         layer's weight is plain" when the network trains and the node's weight is plain.
  void init(const TcNode& node) override;

  /// Returns the plan of the product of input 0 (stable) and the node's weight (other) by method.
  /// A general input layout (the transformer's split layout) is planned as the simple layout
  /// [2, 0, 1] or [2, 1, 0] it is merged into.
  /// @throws std::bad_cast for another node class; assert_error
  ///         "spec.getPlainWeightShapes().at(0).size() == 2" (diagonalized methods),
  ///         "inMapping.getOrder() == 3", "inMapping.origToPackedDims(2) == ex",
  ///         "inMapping.origToPackedDims(1) == vector<DimInt>{}",
  ///         "inMapping.origToPackedDims(0) == vector<DimInt>{}",
  ///         "inMapping.origToPackedDims(1) == vector<DimInt>{1}" for another general layout; the
  ///         planner's errors.
  static BinaryOpInfo deduceInfo(const TcNode& node, const std::vector<TensorDimensionMapping>& inputLayouts,
                                 MatMulMethod method);

  /// Builds the weight from the node's plain weight times output scale / input scale (a zero
  /// weight of the declared shape on the empty simulation context).
  /// @throws as validateInit; std::bad_cast for another node class; std::out_of_range for a
  ///         missing scale factor, weight or weight shape; initWeights' errors.
  void loadWeightsFromPlain(const TcNode& node) override;

  /// Encodes w (already scaled) into the weight slot in the layout of the method, with the
  /// column move of a transformer's matrix-vector product (columns of the weight moved into the
  /// free slots of the input's last dimension).
  /// @throws as validateInit; assert_error "columnsMoved > 1", "columnsMoved <=
  ///         lastInputDim.getTileSize()", "(numWeightColumns / columnsMoved) %
  ///         weightsShape.getDim(1).getTileSize() == 0", "!inputLayouts.at(0).isGeneralMapping()"
  ///         (a general input layout whose weight cannot move); the encoder's errors.
  void initWeights(DoubleTensor w);

  /// output = input 0 times the weight by the method.
  /// @throws the validateInitWeights and validateInputs errors; assert_error
  ///         "output.getShape().getComplexPackedDim() == 0"; the tile operations' errors.
  void forward(const CTensors& inputs, CTileTensor& output) const override;

  /// Adds the weight gradient (X^T G) to the stored gradient and appends the input gradient
  /// (G W^T), both rescaled by the scale factors. Everything is checked before any gradient
  /// changes.
  /// @throws the validateInitWeights and validateInputs errors; assert_error "matMulMethod ==
  ///         DIAGONALIZED_MAT_MAT", "inputs.size() == 1",
  ///         "outGradient.getShape().getDim(1).isFullyDuplicated()"; validateTrainable's error.
  void backward(const CTileTensor& outGradient, const CTensors& inputs,
                std::vector<std::shared_ptr<CTileTensor>>& inputGradients) override;

  /// Checks that the layer can train: its weight is encrypted (the input gradient needs the
  /// weight's transpose under encryption). init refuses such a layer of a training network; the
  /// backward pass checks again before any gradient changes.
  /// @throws as validateInitWeights; std::runtime_error "<type and name>: training needs encrypted
  ///         weights, this layer's weight is plain".
  void validateTrainable() const;

  /// Returns the packed dimension that MULTIPLY_AND_SUM sums over. @throws as validateInit.
  int getDimSummedOver() const;

  MatMulMethod getMatMulMethod() const { return matMulMethod; }

private:
  const MatMulUnaryNode* node;
  MatMulMethod matMulMethod = MULTIPLY_AND_SUM;

  BinaryOpInfo deducePlan(const TcNode& tcNode) const override;

  // weight returns the layer's only weight (slot 0 of the base, which load may replace).
  const std::shared_ptr<TileTensor>& weight() const { return weights.at(0); }
  // forwardMatVec runs the diagonalized matrix-vector product on output (prepared input 0).
  void forwardMatVec(CTileTensor& output) const;
  // moveColumns applies the column move to w and weightsShape when its conditions hold.
  void moveColumns(DoubleTensor& w, TTShape& weightsShape);
  // weightChainIndex returns the chain index at which the weight is encoded.
  int weightChainIndex() const;
  // plainWeightTrainingMessage is the refusal of training with a plain weight.
  std::string plainWeightTrainingMessage() const;
};

} // namespace orvane
