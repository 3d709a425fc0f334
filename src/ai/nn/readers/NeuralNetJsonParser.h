#pragma once

#include "ai/tc/nodes/NodeType.h"

#include <iosfwd>
#include <string>
#include <vector>

namespace orvane {

class JsonSubtree;
class JsonWrapper;
class TcNode;
class TensorCircuit;

/// NeuralNetJsonParser reads the architecture of a network written as a JSON document of a
/// "Sequential" or "Functional" model into a tensor circuit: one node per layer ("InputLayer",
/// "Dense", "Conv2D", "AveragePooling2D", "Activation", "SquareActivation", "PolyActivation",
/// "Flatten", "Add", "Concatenate", "BatchNormalization"), connected as the document says, then
/// checked with TensorCircuit::validateLegalSimpleCircuit. It reads no weights: they come from an
/// HDF5 file (StepLoadWeightsFromH5) or are drawn at random, and the validation step then names
/// the unnamed nodes and derives the shapes.
///
/// A Sequential model feeds each layer with the one before; its first layer holding
/// "batch_input_shape" makes the unnamed input node (a leading "InputLayer" is consumed by it).
/// A Functional model names its input layer and connects each layer to the sources of the first
/// element of its "inbound_nodes", in order. Image data is channels-last: the circuit's
/// configuration gets channelsLast true.
///
/// Settings that the circuit cannot compute are refused rather than dropped: a Dense or Conv2D
/// activation other than "linear", a dilation rate other than [1,1]. "same" average pooling
/// prints a warning: the node counts the pads in the average, which this format leaves out.
///
/// The circuit is filled privately and replaces the caller's circuit's content only when the
/// whole document has been read: a failed read leaves the caller's circuit unchanged.
class NeuralNetJsonParser
{
public:
  /// Reads the architecture in a file.
  /// @param fileName      The JSON document.
  /// @param tensorCircuit The circuit to fill; its configuration (but channelsLast) and links stay.
  /// @throws std::runtime_error "Failed to open file <name>"; the JSON parser's error for a
  ///         malformed document or one nested deeper than JsonWrapper::MAX_NESTING_DEPTH;
  ///         "<file>(<line>): NaN is not a JSON value: write a finite JSON number in its place ..."
  ///         where the parser stops at NaN, Infinity or -Infinity (as Python's json.dump writes
  ///         floats that are not finite); the first problem of the architecture (missing keys,
  ///         unsupported layers and settings, bad connections,
  ///         TensorCircuit::validateLegalSimpleCircuit's errors).
  static void loadArchFromFile(const std::string& fileName, TensorCircuit& tensorCircuit);

  /// Reads the architecture from what remains of a stream, as loadArchFromFile.
  static void loadArchFromStream(std::istream& stream, TensorCircuit& tensorCircuit);

  /// Reads the architecture from its JSON text, as loadArchFromFile.
  static void loadArchFromString(const std::string& text, TensorCircuit& tensorCircuit);

  /// Returns the position of the first element of v equal to s, or -1 when there is none.
  static int getIndexInVector(const std::vector<std::string>& v, const std::string& s);

  NeuralNetJsonParser(const NeuralNetJsonParser&) = delete;
  NeuralNetJsonParser& operator=(const NeuralNetJsonParser&) = delete;

private:
  // The circuit being filled: empty at the start, so node indexes begin at 0.
  TensorCircuit& tensorCircuit;

  explicit NeuralNetJsonParser(TensorCircuit& tensorCircuit) : tensorCircuit(tensorCircuit) {}

  // read fills a private circuit from the document and moves it into tensorCircuit on success.
  static void read(const JsonWrapper& json, TensorCircuit& tensorCircuit);

  // parseArch builds the whole circuit from the document's root.
  void parseArch(const JsonSubtree& root);
  // connectFunctionalLayer connects the node of layer (index node) to the sources listed first
  // in its "inbound_nodes", looked up among the names of the layers read before it.
  void connectFunctionalLayer(const JsonSubtree& layer, int node, const std::vector<std::string>& names);

  // parseLayer creates the node of one layer by its "class_name" and returns it.
  TcNode& parseLayer(const JsonSubtree& layer);
  TcNode& parseInputLayer(const JsonSubtree& layer, bool takeName);
  TcNode& parseDenseLayer(const JsonSubtree& layer);
  TcNode& parseConv2DLayer(const JsonSubtree& layer);
  TcNode& parseAveragePooling2DLayer(const JsonSubtree& layer);
  TcNode& parseActivationLayer(const JsonSubtree& layer);
  TcNode& parseFlattenLayer(const JsonSubtree& layer);
  TcNode& parseAddLayer(const JsonSubtree& layer);
  TcNode& parseConcatLayer(const JsonSubtree& layer);
  TcNode& parseBatchNormLayer(const JsonSubtree& layer);

  // addTypedNode adds a node of type T (NodeType type) without inputs, named name.
  template <class T>
  T& addTypedNode(NodeType type, const std::string& name);
};

} // namespace orvane
