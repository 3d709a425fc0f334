#pragma once

#include "ai/nn/layers/he/ConvInfo.h"
#include "ai/nn/layers/he/HeLayer.h"

#include <memory>

namespace orvane {

class AveragePoolingNode;

/// InterleavedMeanPoolingLayer runs a 2-D average pooling node on an encrypted image in an
/// interleaved tile layout. It computes window sums with the interleaved convolution machinery
/// used without filters; the division by the window area lives in the node's scales (output
/// scale = input scale x window area), so a window sum at the input scale is the average at the
/// output scale. Its stride geometry, physical padding, re-packing and flattening are those of
/// InterleavedConvolutionLayer, whose static operations it uses. No weights.
///
/// Saved form after HeLayer's: the ConvInfo, physicalPadding (bool), rowsDim, colsDim,
/// channelsDim (int32).
class InterleavedMeanPoolingLayer : public HeLayer
{
public:
  InterleavedMeanPoolingLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  InterleavedMeanPoolingLayer(const InterleavedMeanPoolingLayer& other);
  ~InterleavedMeanPoolingLayer() override;

  std::streamoff save(std::ostream& stream) const override;
  /// Reads the base body (as HeLayer::load) and the layer's fields into temporaries, then takes
  /// them: a failed load leaves the layer unchanged.
  /// @throws HeLayer::load's and the readers' errors.
  std::streamoff load(std::istream& stream) override;

  std::shared_ptr<HeLayer> shallowClone() const override;

  /// Common information, geometry, output layout and physical padding.
  /// @throws std::bad_cast for a node that is not an AveragePoolingNode; the geometry's
  ///         assertions.
  void init(const TcNode& node) override;

  /// Window sums of the input, after re-packing or clearing; flattened in a flattening mode.
  /// @throws validateInitWeights' and validateInputs' errors; the convolution's errors.
  void forward(const CTensors& inputs, CTileTensor& output) const override;

  /// Returns getLayoutAfterPooling, flattened in a flattening mode.
  TensorDimensionMapping calculateOutputLayout(const TcNode& node) const override;

  /// Returns the input mapping with, under internal strides, an unmapped dimension after each
  /// image dimension.
  TensorDimensionMapping getLayoutAfterPooling() const;

  /// Decides whether the padding is realised by the layout's zero unused slots.
  /// @throws assert_error "inputShapeCopy.getDim(dim).isInterleaved()".
  void deduceTTConvolutionPhysicalPadding();

  /// Returns whether the padding is physical and the input layout has unknown unused slots.
  bool requiresClear() const;

  const ConvInfo& getConvInfo() const { return convInfo; }
  bool isPhysicalPadding() const { return physicalPadding; }

private:
  const AveragePoolingNode& poolNode;
  ConvInfo convInfo;
  int rowsDim = -1;
  int colsDim = -1;
  int channelsDim = -1;
  bool physicalPadding = false;
};

} // namespace orvane
