#pragma once

#include <string>

namespace orvane {

class TensorCircuit;

/// NeuralNetArch holds the architecture rules that decide which packing modes (NeuralNetModes) a
/// network admits, and prepares a circuit for the chosen mode. Stateless; used through a
/// temporary. The rules read the circuit's plain shapes: the circuit must have been validated
/// (its nodes carry input and output shapes).
class NeuralNetArch
{
public:
  /// Returns whether the network input has order 4 and the circuit has a convolution or average
  /// pooling node.
  /// @throws the circuit accessors' errors (std::out_of_range for an input node without shape).
  bool isConvInterExtSizePlanModeApplicable(const TensorCircuit& tc) const;

  /// Returns whether, in this order: the network input has order 4; the circuit has a
  /// convolution or average pooling node; every such node has power-of-two strides; every node
  /// is one of Input, Convolution, AveragePooling, Poly, BatchNorm, Flatten, Fc, Concat, Reshape,
  /// AddBinary, SubBinary, MulBinary; the element-wise binary nodes do not broadcast (equal
  /// input shapes); every reshape keeps its shape.
  /// @throws as isConvInterExtSizePlanModeApplicable.
  bool isConvInternalStrideModeApplicable(const TensorCircuit& tc) const;

  /// The rule of isConvInternalStrideModeApplicable.
  bool isConvInternalStrideFlatteningModeApplicable(const TensorCircuit& tc) const;

  /// Returns whether: the circuit has exactly one convolution and one flatten node; the network
  /// input feeds exactly one node, that convolution; it reads one channel, has a single group and
  /// no padding; every node is one of Input, Flatten, Poly, Convolution, BatchNorm, Fc.
  /// @throws as isConvInterExtSizePlanModeApplicable.
  bool isConvImageToColModeApplicable(const TensorCircuit& tc) const;

  /// Validates the mode against the circuit, then prepares the circuit for it: reshapes that
  /// flatten an image replaced by flatten nodes (TensorCircuit::replaceFlatteningReshapes), flatten
  /// nodes aligned (TensorCircuit::alignFlattenNodes, image-to-column placement for
  /// "conv_image_to_col" exactly) and every node's plain information recomputed. The circuit is
  /// unchanged when a check fails.
  /// @throws TensorCircuit::validateLegalSimpleCircuit's errors; std::runtime_error "NN
  ///         convInterExtSizePlan mode is not applicable with respect to the NN architecture"
  ///         (likewise convInternalStrideFlattening, convInternalStride, convImageToCol); the
  ///         plain validation's errors.
  void alignToMode(const std::string& mode, TensorCircuit& tc) const;
};

} // namespace orvane
