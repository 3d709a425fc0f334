#pragma once

#include <memory>

namespace orvane {

class CTileTensor;
class HeContext;
class HeLayer;

/// SimulatedNetworkInput makes the all-zero network input with which a network is run once on a
/// simulation context, in the way a client would encode it: in the tile layout in which the
/// leading first layer expects its first input. The chain-index alignment step and the network
/// builder both make their input here.
class SimulatedNetworkInput
{
public:
  SimulatedNetworkInput() = delete;

  /// Returns an all-zero tensor encrypted on he (no lazy mode) at chainIndex, laid out by
  /// leadingLayer's HeLayer::getInputShapeForEncoding(0). Along the mode's inputs batch dimension
  /// it holds the network's fixed batch size when set, else it fills the tile; a mode without
  /// one requires a fixed batch size of 1.
  /// @param leadingLayer The initialised layer of the leading first node; its network context
  ///        gives the network (mode, fixed batch size).
  /// @throws assert_error "nn.getFixedBatchSizeRequirement().has_value()" or
  ///         "*nn.getFixedBatchSizeRequirement() == 1" without a batch dimension;
  ///         TTShape::validateDimExists's error for a batch dimension outside the layout; the
  ///         layer's and the encoder's errors.
  static std::shared_ptr<CTileTensor> make(const HeContext& he, const HeLayer& leadingLayer, int chainIndex);
};

} // namespace orvane
