#pragma once

#include "hebase/utils/Printable.h"

#include <iosfwd>
#include <string>

namespace orvane {

class TensorCircuit;

/// NeuralNetOnnxParser reads an ONNX model into a tensor circuit. Its constructor does all the
/// work and the object has no use afterwards: it reads the model, checks that every operator is
/// supported, creates the input node for the single graph input, walks the graph's nodes in file
/// order (folding scalar arithmetic into polynomial activations and computing operations on
/// constant tensors while reading), ends at the graph's single output, validates the circuit and,
/// unless initRandomWeights, flags it as holding plain weights ("plain_weights").
///
/// The circuit is filled privately and replaces the caller's circuit's content only when the
/// whole model has been read: a failed read leaves the caller's circuit unchanged. ONNX image data
/// is [batch, channels, height, width]: the circuit's configuration gets channels-last false.
class NeuralNetOnnxParser
{
public:
  /// Reads the ONNX model in a file.
  /// @param fileName                     The model file.
  /// @param modelSpecifiedFixedBatchSize Keep the input's declared batch size instead of 0 (any).
  /// @param tensorCircuit                The circuit to fill; its configuration and links stay.
  /// @param initRandomWeights            Weights will be drawn later: no weight values are copied
  ///                                     into nodes and the circuit is not flagged.
  /// @param verbosity                    VERBOSITY_DETAILED and above trace PolyApprox nodes.
  /// @throws std::runtime_error "Failed to open file <name>", "Failed to parse ONNX model <name>: the
  ///         file is empty" or "...: the protobuf message is truncated or damaged, ...", or the
  ///         first problem of the model (unsupported operators, shapes, attributes, sizes above
  ///         the reading limits, ...); assert_error for a malformed graph the checks do not name.
  NeuralNetOnnxParser(const std::string& fileName, bool modelSpecifiedFixedBatchSize, TensorCircuit& tensorCircuit,
                      bool initRandomWeights = false, Verbosity verbosity = VERBOSITY_NONE);

  /// Reads an ONNX model from stream (not closed), as the constructor above.
  NeuralNetOnnxParser(std::istream& stream, bool modelSpecifiedFixedBatchSize, TensorCircuit& tensorCircuit,
                      bool initRandomWeights = false, Verbosity verbosity = VERBOSITY_NONE);

  NeuralNetOnnxParser(const NeuralNetOnnxParser&) = delete;
  NeuralNetOnnxParser& operator=(const NeuralNetOnnxParser&) = delete;

private:
  // read fills a private circuit from stream and moves it into tensorCircuit on success.
  static void read(std::istream& stream, bool modelSpecifiedFixedBatchSize, TensorCircuit& tensorCircuit,
                   bool initRandomWeights, Verbosity verbosity);
};

} // namespace orvane
