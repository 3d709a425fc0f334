#pragma once

#include "ai/nn/readers/CoefficientsState.h"
#include "ai/tc/nodes/NodeType.h"
#include "hebase/utils/Printable.h"
#include "math/tensor/DoubleTensor.h"

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane_onnx {
class AttributeProto;
class GraphProto;
class ModelProto;
class NodeProto;
class TensorProto;
} // namespace orvane_onnx

namespace orvane {

class ConvolutionNode;
class FcNode;
class NnDataShape;
class TcNode;
class TensorCircuit;

/// OnnxGraphReader fills a tensor circuit from a parsed ONNX model: it checks the operators and
/// the order of the graph, creates the input node, walks the nodes in file order handing each to
/// the handler of its operator type, folds scalar arithmetic into coefficients states, computes
/// operations on constant tensors while reading, and ends at the graph's single output.
///
/// Every data item (the graph input, an initializer, a node output) is data (a non-constant
/// coefficients state), a scalar weight (a constant state and an order-0 tensor) or a non-scalar
/// weight (a tensor of order 1 or more). Computed tensors are bounded one by one and in total.
/// Used once: construct, parseArch, discard. Internal to NeuralNetOnnxParser.
class OnnxGraphReader
{
public:
  /// Largest element count of one decoded or computed tensor, and of all computed tensors.
  static constexpr int64_t MAX_TENSOR_ELEMENTS = int64_t{1} << 26;
  static constexpr int64_t MAX_COMPUTED_ELEMENTS = int64_t{1} << 28;
  /// Highest degree of a folded polynomial.
  static constexpr int MAX_FOLDED_DEGREE = 256;

  /// Parses an ONNX model from stream.
  /// @throws std::runtime_error "Failed to parse ONNX model <path>: the file is empty" for no bytes
  ///         and "Failed to parse ONNX model <path>: the protobuf message is truncated or damaged,
  ///         not a whole ONNX model" for bytes that do not parse (the path of a FileInputStream;
  ///         for another stream "Failed to parse ONNX model: the stream is empty" and so on).
  static std::unique_ptr<orvane_onnx::ModelProto> parseModel(std::istream& stream);

  /// Binds the reader to a model (owned) and to the circuit to fill, which must outlive it.
  OnnxGraphReader(std::unique_ptr<orvane_onnx::ModelProto> model, bool modelSpecifiedFixedBatchSize,
                  TensorCircuit& tensorCircuit, bool initRandomWeights, Verbosity verbosity);

  /// Parses the model from stream (parseModel), then binds as above.
  OnnxGraphReader(std::istream& stream, bool modelSpecifiedFixedBatchSize, TensorCircuit& tensorCircuit,
                  bool initRandomWeights, Verbosity verbosity);
  ~OnnxGraphReader();
  OnnxGraphReader(const OnnxGraphReader&) = delete;
  OnnxGraphReader& operator=(const OnnxGraphReader&) = delete;

  /// Reads the whole graph into the circuit, validates it and, unless initRandomWeights, flags it
  /// as holding plain weights. Messages are those of the handlers below.
  void parseArch();

private:
  using NodeProto = orvane_onnx::NodeProto;
  using CombineFunc = CoefficientsState (*)(const CoefficientsState&, const CoefficientsState&);

  std::unique_ptr<orvane_onnx::ModelProto> model;
  const orvane_onnx::GraphProto& graph;
  int inputBatchSize = -1;
  bool modelSpecifiedFixedBatchSize;
  std::map<std::string, CoefficientsState> coeffsStates;
  // foldedNodes names, per item of a folded state that is not constant, the file's nodes whose
  // scalar arithmetic made it (in reading order): the polynomial made of it is named by them.
  std::map<std::string, std::vector<std::string>> foldedNodes;
  std::map<std::string, DoubleTensor> tensors;
  std::map<std::string, std::shared_ptr<TcNode>> itemNodes;
  std::map<std::string, std::string> equivalences;
  TensorCircuit& tensorCircuit;
  bool initRandomWeights;
  Verbosity verbosity;

  // Indexes built once: first graph input, initializer and node of each name, first producer of
  // each output, consumers of each input name (ascending), the aliases of each item.
  std::map<std::string, int> inputIndex;
  std::map<std::string, int> initializerIndex;
  std::map<std::string, int> nodeIndex;
  std::map<std::string, int> producerIndex;
  std::map<std::string, std::vector<int>> consumerIndex;
  std::map<std::string, std::vector<std::string>> aliases;
  // remainingUses counts the node inputs still to read each item (aliases counted on their
  // item): a weight read for the last time is moved into its node instead of copied.
  std::map<std::string, int64_t> remainingUses;
  // Elements of the tensors computed so far.
  int64_t computedElements = 0;
  // dispatchedNode is the node being read: the user named when one of its tensors is refused.
  const NodeProto* dispatchedNode = nullptr;
  // batchEntries marks, for each weight tensor computed from the shape of data while the file
  // leaves the NN input's batch size symbolic, the elements that stand for that batch size (1)
  // among the others (0). Such a tensor may only be passed on (Identity, Cast, Gather, Squeeze,
  // Unsqueeze, Concat, Slice) into a Reshape target, whose marked element keeps the batch axis.
  std::map<std::string, DoubleTensor> batchEntries;

  // ---- Walk (OnnxGraphReader.cpp) ----
  using Handler = void (OnnxGraphReader::*)(const NodeProto&);
  static const std::map<std::string, Handler>& getHandlers();
  void buildIndexes();
  void validateSupportedOperators() const;
  void validateGraphOrder() const;
  std::string extractSingleInputName() const;
  void parseInputLayer(const std::string& inputName);
  void dispatch(const NodeProto& node);
  void validateBatchEntriesUse(const NodeProto& node) const;
  void consumeInputs(const NodeProto& node);
  std::shared_ptr<TcNode> resolveOutputNode();
  void validateAllNodesLeadTo(const TcNode& outputNode, const std::string& outputName) const;

  // ---- Graph and names ----
  const NodeProto& getNode(int i) const;
  const NodeProto& getNode(const std::string& nodeName) const;
  std::string getEquivalentName(const std::string& item) const;
  std::string getInputNameByIndex(const NodeProto& node, int i) const;
  std::optional<std::string> getInputNameByIndexIfExists(const NodeProto& node, int i) const;
  int getNumInputs(const NodeProto& node) const;
  const NodeProto& getNodeByOutputName(const std::string& item) const;
  const NodeProto& getNodeByInputName(const std::string& item) const;
  const NodeProto& getPrevNode(const NodeProto& node) const;
  const NodeProto& getNextNode(const NodeProto& node) const;
  const orvane_onnx::TensorProto* findInitializer(const std::string& item) const;
  void addEquivalence(const std::string& alias, const std::string& item);

  // ---- Arity and attributes (OnnxGraphReader_attributes.cpp) ----
  void assertNumInputs(const NodeProto& node, int n) const;
  void assertNumInputs(const NodeProto& node, int min, int max) const;
  void assertNumOutputs(const NodeProto& node, int n) const;
  void validateNodeAttributes(const NodeProto& node, const std::vector<std::string>& allowed) const;
  void validateNodeAttributeIfExists(const NodeProto& node, const std::string& name, const std::string& value) const;
  void validateNodeAttributeIfExists(const NodeProto& node, const std::string& name, int64_t value) const;
  void validateNodeAttributeIfExists(const NodeProto& node, const std::string& name,
                                     const std::vector<int>& value) const;
  const orvane_onnx::AttributeProto& getNodeAttributeByName(const NodeProto& node, const std::string& name) const;
  const orvane_onnx::AttributeProto* getNodeAttributeByNameIfExists(const NodeProto& node,
                                                                    const std::string& name) const;
  static std::vector<int> attributeIntsToVector(const orvane_onnx::AttributeProto& attribute);
  static int attributeInt(const orvane_onnx::AttributeProto& attribute);
  static double attributeNumber(const orvane_onnx::AttributeProto& attribute);
  void setNodeAttributeByName(int& out, const NodeProto& node, const std::string& name) const;
  void setNodeAttributeByName(double& out, const NodeProto& node, const std::string& name) const;
  void setNodeAttributeByNameWithDefault(int& out, const NodeProto& node, const std::string& name, int def) const;
  void setNodeAttributeByNameWithDefault(double& out, const NodeProto& node, const std::string& name, double def) const;
  std::string getNodeStringAttributeByNameIfExists(const NodeProto& node, const std::string& name) const;
  std::string getNodeStringAttributeByName(const NodeProto& node, const std::string& name) const;
  // validateNodeAttributeRange refuses, naming the node and the attribute, values outside [min, max].
  void validateNodeAttributeRange(const NodeProto& node, const std::string& name, const std::vector<int>& values,
                                  int min, int max) const;
  // getFiniteNumberAttribute returns the number of an attribute (attributeNumber), refusing one
  // that is infinite or not a number.
  double getFiniteNumberAttribute(const NodeProto& node, const orvane_onnx::AttributeProto& attribute) const;
  static bool isAllZeros(const std::vector<int>& v);
  static bool isAllPositives(const std::vector<int>& v);

  // ---- Data items, tensors and shapes (OnnxGraphReader_items.cpp) ----
  bool doesCoeffsStateExist(const std::string& item) const { return coeffsStates.count(item) > 0; }
  bool doesTensorExist(const std::string& item) const { return tensors.count(item) > 0; }
  void assertCoeffsStateExist(const std::string& item) const;
  bool isConstantCoeffsState(const std::string& item) const;
  bool isWeight(const std::string& item) const;
  bool isScalarWeight(const std::string& item) const;
  bool isNonScalarWeight(const std::string& item) const;
  DoubleTensor& importTensor(const std::string& item);
  double importScalar(const std::string& item);
  void validateAndFillTensorAndCoeffsState(const std::string& item);
  void parseTensorContent(const std::string& initializerName, DoubleTensor& out);
  // parseTensorContent decodes tensor (OnnxTensorDecoder::decode), naming the dispatched node as its user.
  void parseTensorContent(const orvane_onnx::TensorProto& tensor, DoubleTensor& out, const std::string& owner,
                          const std::vector<int>& perm = {});
  std::vector<int> getTensorShapeByName(const std::string& initializerName) const;
  std::vector<int> getInputShapeByName(const std::string& inputName) const;
  NnDataShape getLayerOutputShape(const std::string& item) const;
  DoubleTensor takeInitializerTensor(const std::string& initializerName, const std::vector<int>& perm = {});
  DoubleTensor takeTensor(const std::string& item);
  DoubleTensor& copyTensorToOutput(const NodeProto& node, const std::string& input);
  void reserveComputed(const NodeProto& node, int64_t count);
  void setCoeffsState(const NodeProto& node, const std::string& item, const CoefficientsState& state);

  // ---- Node creation ----
  std::shared_ptr<TcNode> addNode(const std::string& item, NodeType type, const std::vector<std::string>& inputItems);
  void finalizeNode(TcNode& node);
  void markContinuingDataItem(const std::string& sourceItem, const std::string& item);
  void addActivationLayerIfNeeded(const std::string& item);
  std::vector<int> getDimSizesWithInputBatch(const std::string& item) const;

  // ---- A symbolic batch size (OnnxGraphReader_items.cpp) ----
  // isSymbolicBatch: the file leaves the NN input's batch size symbolic and no fixed one is asked.
  bool isSymbolicBatch() const { return !modelSpecifiedFixedBatchSize && inputBatchSize == 0; }
  const DoubleTensor* findBatchEntries(const std::string& item) const;
  // setBatchEntries records marks for item when any element is marked.
  void setBatchEntries(const std::string& item, DoubleTensor marks);
  // getBatchEntriesOrZeros returns the marks of item, or zeros of the shape of its tensor.
  DoubleTensor getBatchEntriesOrZeros(const std::string& item) const;

  // ---- Element-wise arithmetic and folding (OnnxGraphReader_elementwise.cpp) ----
  void parseAddOperator(const NodeProto& node);
  void parseSubOperator(const NodeProto& node);
  void parseMulOperator(const NodeProto& node);
  void parseElementWiseBinaryOperator(const NodeProto& node, CombineFunc combine, const std::string& opName);
  void parseElementWiseBinaryTensorOperator(const NodeProto& node, const std::string& mainItem,
                                            const std::string& tensorItem, const std::string& opName);
  static NodeType getNodeTypeForElementwise(const std::string& opName, bool binary);
  void parseDivOperator(const NodeProto& node);
  void parsePowOperator(const NodeProto& node);
  void parseNegOperator(const NodeProto& node);
  void parseReciprocalOperator(const NodeProto& node);
  void checkElementwiseNode(const NodeProto& node, int numInputs) const;

  // ---- Convolution, pooling and padding (OnnxGraphReader_image.cpp) ----
  void parseConv2DLayer(const NodeProto& node);
  void parseConv2DWeights(const NodeProto& node, ConvolutionNode& conv);
  void parseAveragePooling2DLayer(const NodeProto& node);
  void parsePadOperator(const NodeProto& node);
  std::vector<int> getPadOperatorPads(const NodeProto& node);
  void validatePadConstantValue(const NodeProto& node);
  // getNonZeroPadAdvice says how a padding with a constant other than 0 can be written with zeros.
  static std::string getNonZeroPadAdvice();
  // findPadConstantValue returns the constant a Pad node pads with, read from its attribute
  // "value", an initializer or a Constant node, when that is one value; empty when there is none.
  std::optional<double> findPadConstantValue(const NodeProto& node) const;
  std::vector<int> getWindowKernel(const NodeProto& node, const std::string& layer) const;

  // ---- Dense, matrix, normalisation and concatenation (OnnxGraphReader_dense.cpp) ----
  void parseGemmOperator(const NodeProto& node);
  // parseDenseNodeWeights scales the weights by alpha and the bias by beta, which parseGemmOperator
  // has already checked finite.
  void parseDenseNodeWeights(const NodeProto& node, FcNode& fc);
  void parseMatMulOperator(const NodeProto& node);
  void parseBatchNormLayer(const NodeProto& node);
  void parseBatchNormLayerWeights(const NodeProto& node, TcNode& bn);
  void parseConcatLayer(const NodeProto& node);
  // validateNotCircularPadding refuses a Concat of data whose first and last inputs are slices of
  // its middle one: torch's circular padding.
  void validateNotCircularPadding(const NodeProto& node, int axis) const;
  void parseFlattenLayer(const NodeProto& node);

  // ---- Shape operators (OnnxGraphReader_shape.cpp) ----
  std::vector<int> parseIntsFromInputOrAttributes(const NodeProto& node, const std::optional<std::string>& inputName,
                                                  const std::vector<std::string>& attributeOptions, bool allowMissing);
  void replaceMinusOneInShape(std::vector<int>& shape, const std::string& dataItem) const;
  void resolveSymbolicBatchShape(const NodeProto& node, std::vector<int>& shape, const DoubleTensor* marks,
                                 const std::string& dataItem) const;
  void parseReshapeOperator(const NodeProto& node);
  void parseSqueezeOperator(const NodeProto& node);
  void parseUnsqueezeOperator(const NodeProto& node);
  void parseSqueezeOrUnsqueeze(const NodeProto& node, bool squeeze);
  void parseTransposeOperator(const NodeProto& node);
  void parseSliceOperator(const NodeProto& node);

  // ---- PolyApprox and reductions (OnnxGraphReader_approx.cpp) ----
  void parsePolyApproxOperator(const NodeProto& node);
  void parseReduceSumOperator(const NodeProto& node);
  void parseReduceMeanOperator(const NodeProto& node);
  void parseReduceOperator(const NodeProto& node, const std::string& kind);

  // ---- Constant and renaming operators (OnnxGraphReader_constant.cpp) ----
  void parseIdentityOperator(const NodeProto& node);
  void parseCastOperator(const NodeProto& node);
  void parseConstantOperator(const NodeProto& node);
  void parseShapeOperator(const NodeProto& node);
  void parseExpandOperator(const NodeProto& node);
  void parseGatherOperator(const NodeProto& node);
};

} // namespace orvane
