#pragma once

#include <memory>
#include <string>
#include <vector>

namespace orvane {

class CTileTensor;
class DoubleTensor;
class HeContext;
class TcNode;
class TensorDimensionMapping;
class TileTensor;
class TTShape;

/// TensorCircuitUtils holds the helpers that the encrypted network layers share when they run a
/// tensor circuit: viewing a tile tensor as its logical tensor and packing one back, the matrix
/// product of an encrypted operand with an encrypted or a plaintext one, bootstrapping on demand,
/// the reduction of a gradient to an input's shape, the comparison of an encrypted result with
/// its plain expectation, and the verbose traces of a node. It has no state and no instances.
///
/// A logical tensor is a tile tensor's values (decrypted or decoded), divided by its scale and
/// brought from the packed into the original arrangement by a TensorDimensionMapping.
class TensorCircuitUtils
{
public:
  TensorCircuitUtils() = delete;

  // ---- Logical tensors ----

  /// Returns the logical tensor of tt: decrypted (encrypted tt) or decoded, multiplied by
  /// 1 / scale unless scale is 1, converted from packed to original by the mapping.
  /// @throws std::bad_cast when tt claims a kind it is not; the decryptor's (a context without
  ///         secret key), the decoder's and the mapping's errors.
  static DoubleTensor extractLogicalTensor(const TileTensor& tt, const TensorDimensionMapping& mapping, double scale);

  /// Returns tensor (original arrangement) converted to the packed arrangement by the mapping
  /// (with shape for a general mapping) and encrypted in shape at chainIndex.
  /// @throws the mapping's and the encoder's errors.
  static CTileTensor packLogicalTensor(const HeContext& he, const DoubleTensor& tensor, const TTShape& shape,
                                       const TensorDimensionMapping& mapping, int chainIndex);

  /// Returns the logical product a × b of the matrices held in packed dimensions 0 and 1, packed
  /// transposed (packed dimension 0 holds the last original dimension, packed dimension 1 the one
  /// before it), batched over the packed dimensions from 2 on.
  ///
  /// Encrypted b: MatrixEvaluator (a's tile sizes, with transposes) multiplies b by a.
  ///
  /// Plaintext b: computed homomorphically, without decrypting a: b's values are decoded in the
  /// clear (b belongs to the server), each diagonal of every block of b along a's dimension 0 is
  /// encoded as one plaintext, and the product is the sum of a's tiles rotated along dimension 0
  /// times those plaintexts (baby-step giant-step rotations, one ciphertext-plaintext product per
  /// diagonal). The result has b's dimension 0 followed by a's dimensions 1, 2, ..., its unused
  /// slots are known zeros, and it sits at a's chain index minus 1 (the product consumes one).
  /// Layouts served: a and b not diagonalized, without interleaved or complex-packed dimensions;
  /// a's dimension 0 not duplicated and a's other dimensions duplicated fully or not at all; b's
  /// dimension 1 of a's dimension 0's original size and b's dimension 0 of its tile size; b's
  /// dimensions from 2 on of size 1 or of a's size there; both mappings simple and transposed as
  /// above, their batch dimensions aligned from the end as broadcasting aligns them.
  /// @throws std::invalid_argument "A plaintext b
  ///         cannot be multiplied in this layout (<reason>): a's shape <s>, b's shape <t>" for a
  ///         layout not served; std::invalid_argument "operand belongs to another context";
  ///         std::bad_cast when b claims a kind it is not; MatrixEvaluator's errors.
  static CTileTensor matrixMultiplication(const CTileTensor& a, const TensorDimensionMapping& aMapping,
                                          const TileTensor& b, const TensorDimensionMapping& bMapping);

  // ---- Bootstrapping on demand (consumedDepth: the depth the next operation consumes) ----

  /// Returns whether tt must be bootstrapped before an operation of consumedDepth: never on a
  /// context without automatic bootstrapping, not when its chain index is at least consumedDepth
  /// above the minimal chain index for bootstrapping, yes when it is at least that minimum.
  /// @throws std::invalid_argument "Tile tensor's chain index is too low :<ci>" below the minimum.
  static bool isBootstrapNeeded(const CTileTensor& tt, int consumedDepth);

  /// Bootstraps tt when needed; when verbose, then prints it titled "   Preprocess: bootstrapping".
  /// @throws as isBootstrapNeeded, before tt is touched.
  static void bootstrapIfNeededInPlace(CTileTensor& tt, int consumedDepth, bool verbose);

  /// Returns tt itself when no bootstrap is needed, else a bootstrapped copy (printed as above
  /// when verbose); tt is never changed.
  /// @throws as isBootstrapNeeded.
  static std::shared_ptr<const CTileTensor> bootstrapIfNeeded(const std::shared_ptr<const CTileTensor>& tt,
                                                              int consumedDepth, bool verbose);

  // ---- Gradients ----

  /// Brings a gradient to the shape of the input it belongs to: sums over every dimension of
  /// original size 1 in shape where tt's is larger, multiplies by the product of outputSizes over
  /// the dimensions of size 1 in both (outputSizes: the original sizes of the layer's output, may
  /// be empty), and duplicates the dimensions that shape duplicates fully.
  /// @throws assert_error "currentShape.getNumDims() == shape.getNumDims()", and
  ///         "currentShape.isCompatible(shape, ADDITIVE_ACTION_TYPE)" with "result shape: ...;
  ///         expected shape: ..."; std::out_of_range for outputSizes too short.
  static void reduceSumToShape(CTileTensor& tt, const TTShape& shape, const std::vector<int>& outputSizes);

  // ---- Checking results ----

  /// Compares result's logical tensor with expected (a result dimension of size 1 where the
  /// expectation is longer is duplicated over its size first; another size is cropped or
  /// zero-padded to it). When verbose, prints the title, the mean squared
  /// error and the largest absolute and relative errors with their values, at precision 10.
  /// @throws std::runtime_error "The FHE output is too far from the expected output" when the
  ///         largest relative error is above 0.5 and the largest absolute difference above
  ///         threshold; assert_error "expectedShape.size() == numDims" for another order.
  static void compareWithExpected(const CTileTensor& result, const TensorDimensionMapping& mapping, double scale,
                                  const DoubleTensor& expected, double threshold, bool verbose,
                                  const std::string& title);

  // ---- Verbose traces (standard output) ----

  /// Prints one line: title, ":", " TT-Mapping=", the mapping's text and " logical-shape=" with
  /// the original shape of shape's original sizes (or "unknown" without a mapping), " scale=" and
  /// the scale (or "unknown" when not positive).
  static void printTensorMetadata(const std::string& title, const TensorDimensionMapping* mapping, const TTShape& shape,
                                  double scale);

  /// Prints the logical tensor of tt and a newline. A trace never stops a run: a tensor that
  /// cannot be shown (no mapping, a scale of 0 or less, no secret key, a failing conversion) gets
  /// the line "       Logical tensor: unknown (<reason>)" instead.
  static void printLogicalTensor(const TileTensor& tt, const TensorDimensionMapping* mapping, double scale);

  /// When the node is verbose: the number of inputs, then per input its summary titled with its
  /// producer's index ("NN Input" for a node without producers), its mapping line (from the
  /// producer's output metadata; "unknown" without a producer) and, at verbosity 4 and above, its
  /// logical tensor. A trace never throws for want of a secret key: a line says the logical
  /// tensor cannot be shown.
  static void printNodeInputsInfo(const TcNode& node, const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                                  bool gradients);

  /// When the node is verbose and holds HE weights: their number, then per weight its summary,
  /// its mapping line (the node's mapping and scale for it, "unknown" without) and, at verbosity 4
  /// and above, its logical tensor.
  static void printNodeWeightsInfo(const TcNode& node);

  /// When the node is verbose: the output's summary, its mapping line (the node's output
  /// metadata) and, at verbosity 4 and above, its logical tensor.
  static void printOutputInfo(const TcNode& node, const CTileTensor& output, bool gradient);
};

} // namespace orvane
