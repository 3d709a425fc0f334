#pragma once

#include "ai/nn/layers/he/HeLayer.h"

#include <memory>

namespace orvane {

class PolyApproxNode;

/// PolyApproxLayer implements the PolyApprox node: a non-polynomial function evaluated on an
/// encrypted tensor by the polynomial approximation the node names (1/sqrt by Goldschmidt's
/// iteration, ReLU by roots, GELU by sigmoid), tile by tile with TTFunctionEvaluator. ReLU and
/// GELU take the node's range max(|minInput|, |maxInput|), as the plain network does, so both
/// compute the same approximation.
///
/// Around the evaluation the layer may repack the tensor to run on fewer tiles, and undoes it
/// afterwards, so the output has the input's layout: in transformer mode it moves the excess of
/// dimension 1 into the tile of a degenerate dimension 2 (split, then merge), and on a context
/// that bootstraps automatically it compresses the tensor (TTRemapOps::getCompress) when its
/// layout wastes room. No weights, no training; the saved form is HeLayer's.
class PolyApproxLayer : public HeLayer
{
public:
  /// @throws std::bad_cast when node layerIndex is not a PolyApproxNode.
  PolyApproxLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  PolyApproxLayer(const PolyApproxLayer& other) = default;
  ~PolyApproxLayer() override = default;

  std::shared_ptr<HeLayer> shallowClone() const override;

  /// The common initialisation and the input checks; no weights.
  /// @throws initCommonInfo's and validateInputShapesInInit's errors.
  void init(const TcNode& node) override;

  /// Returns input layout 0: the approximation changes no dimension. @throws as validateInit.
  TensorDimensionMapping calculateOutputLayout(const TcNode& node) const override;

  /// output = the approximation of input 0, in input 0's layout. A refused function or method is
  /// reported after the repacking, before any evaluation.
  /// @throws the validateInitWeights and validateInputs errors; std::invalid_argument
  ///         "PolyApproxLayer forward failed: the given TcNode specifies an unsupported
  ///         approximation method for 1/sqrt: <m>" (likewise "for ReLU: ", "for GeLU: "), "...
  ///         an unsupported function<f>"; std::out_of_range for a 1/sqrt node without input scale
  ///         factors; the evaluator's and the repacking's errors.
  void forward(const CTensors& inputs, CTileTensor& output) const override;

  /// Returns whether forward compresses a tensor of this shape: the context bootstraps
  /// automatically and TTRemapOps::requiresCompress holds. @throws as validateInit.
  bool getRequiresCompress(const TTShape& shape) const;

  /// Returns whether forward splits (and afterwards merges) a tensor of this shape: transformer
  /// mode, three dimensions, dimension 1 over at least two tiles, dimension 2 of original size 1
  /// in a tile of at least 2.
  bool getRequiresSplit(const TTShape& shape) const;

private:
  const PolyApproxNode* polyApproxNode;

  // approximate applies the node's function to output with a new evaluator.
  void approximate(CTileTensor& output) const;
};

} // namespace orvane
