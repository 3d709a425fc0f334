/*
 * Turns an ONNX protobuf message into nodes of a tensor circuit. The constructors parse the
 * message, and parseArch then drives the rest: it indexes the graph by name, refuses unsupported
 * or unsorted graphs, creates the input node, runs one handler per graph node in file order and
 * resolves the output. The lookups share the name maps filled by buildIndexes, so that step must
 * come first. An item may also go by alias names, which getEquivalentName resolves to the real
 * item, while remainingUses tracks how many reads of it are still to come.
 */
#include "ai/nn/readers/onnx/OnnxGraphReader.h"

#include "ai/nn/readers/onnx/onnx.pb.h"
#include "ai/tc/NnDataShape.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/InputNode.h"
#include "ai/tc/nodes/TcNode.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/FileInputStream.h"

#include <algorithm>
#include <climits>
#include <set>
#include <stdexcept>
#include <string>

namespace orvane {

std::unique_ptr<orvane_onnx::ModelProto> OnnxGraphReader::parseModel(std::istream& stream)
{
  // The file a model comes from is named; a stream of no file is "the stream".
  const auto* file = dynamic_cast<const FileInputStream*>(&stream);
  const std::string failed = "Failed to parse ONNX model" + (file != nullptr ? " " + file->getPath() : std::string());
  // No bytes parse as a model of nothing, which the graph checks would refuse for a reason that
  // says nothing of the file.
  if (stream.peek() == std::char_traits<char>::eof())
    throw std::runtime_error(failed + ": the " + (file != nullptr ? "file" : "stream") + " is empty");
  auto res = std::make_unique<orvane_onnx::ModelProto>();
  if (!res->ParseFromIstream(&stream))
    throw std::runtime_error(failed + ": the protobuf message is truncated or damaged, not a whole ONNX model");
  return res;
}

// The graph is taken through this->model because the parameter of the same name is null after the
// move. Members are initialized in the order of their declaration, so model must stay declared
// before graph.
OnnxGraphReader::OnnxGraphReader(std::unique_ptr<orvane_onnx::ModelProto> model, bool modelSpecifiedFixedBatchSize,
                                 TensorCircuit& tensorCircuit, bool initRandomWeights, Verbosity verbosity)
    : model(std::move(model)), graph(this->model->graph()), modelSpecifiedFixedBatchSize(modelSpecifiedFixedBatchSize),
      tensorCircuit(tensorCircuit), initRandomWeights(initRandomWeights), verbosity(verbosity)
{}

OnnxGraphReader::OnnxGraphReader(std::istream& stream, bool modelSpecifiedFixedBatchSize, TensorCircuit& tensorCircuit,
                                 bool initRandomWeights, Verbosity verbosity)
    : OnnxGraphReader(parseModel(stream), modelSpecifiedFixedBatchSize, tensorCircuit, initRandomWeights, verbosity)
{}

// Defined here, where onnx.pb.h is included, since destroying a unique_ptr to ModelProto needs the
// complete type.
OnnxGraphReader::~OnnxGraphReader() = default;

// The table is built on the first call and serves twice: validateSupportedOperators takes its keys
// as the set of supported operators, and dispatch takes the handler from it. A new operator needs
// an entry here, and one in validateBatchEntriesUse if it may pass a symbolic batch size on.
const std::map<std::string, OnnxGraphReader::Handler>& OnnxGraphReader::getHandlers()
{
  static const std::map<std::string, Handler> handlers = {
      {"Conv", &OnnxGraphReader::parseConv2DLayer},
      {"AveragePool", &OnnxGraphReader::parseAveragePooling2DLayer},
      {"Pad", &OnnxGraphReader::parsePadOperator},
      {"Gemm", &OnnxGraphReader::parseGemmOperator},
      {"MatMul", &OnnxGraphReader::parseMatMulOperator},
      {"Flatten", &OnnxGraphReader::parseFlattenLayer},
      {"Concat", &OnnxGraphReader::parseConcatLayer},
      {"BatchNormalization", &OnnxGraphReader::parseBatchNormLayer},
      {"Identity", &OnnxGraphReader::parseIdentityOperator},
      {"Cast", &OnnxGraphReader::parseCastOperator},
      {"Constant", &OnnxGraphReader::parseConstantOperator},
      {"Squeeze", &OnnxGraphReader::parseSqueezeOperator},
      {"Unsqueeze", &OnnxGraphReader::parseUnsqueezeOperator},
      {"Transpose", &OnnxGraphReader::parseTransposeOperator},
      {"Reshape", &OnnxGraphReader::parseReshapeOperator},
      {"Shape", &OnnxGraphReader::parseShapeOperator},
      {"Slice", &OnnxGraphReader::parseSliceOperator},
      {"Expand", &OnnxGraphReader::parseExpandOperator},
      {"Gather", &OnnxGraphReader::parseGatherOperator},
      {"PolyApprox", &OnnxGraphReader::parsePolyApproxOperator},
      {"ReduceSum", &OnnxGraphReader::parseReduceSumOperator},
      {"ReduceMean", &OnnxGraphReader::parseReduceMeanOperator},
      {"Add", &OnnxGraphReader::parseAddOperator},
      {"Sub", &OnnxGraphReader::parseSubOperator},
      {"Mul", &OnnxGraphReader::parseMulOperator},
      {"Div", &OnnxGraphReader::parseDivOperator},
      {"Pow", &OnnxGraphReader::parsePowOperator},
      {"Neg", &OnnxGraphReader::parseNegOperator},
      {"Reciprocal", &OnnxGraphReader::parseReciprocalOperator},
  };
  return handlers;
}

void OnnxGraphReader::parseArch()
{
  // The operator and order checks run before the first circuit node is made.
  // extractSingleInputName relies on the indexes, and the walk relies on the file order being
  // topological, so that whatever a node reads has been handled when its turn comes.
  buildIndexes();
  validateSupportedOperators();
  validateGraphOrder();
  tensorCircuit.getConfig().channelsLast = false;
  parseInputLayer(extractSingleInputName());
  for (int i = 0; i < graph.node_size(); ++i) {
    const NodeProto& node = graph.node(i);
    dispatch(node);
    // The output is checked and recorded before any later node reads it. The uses are counted down
    // last, so while a handler runs, remainingUses still includes the reads of its own node.
    validateAndFillTensorAndCoeffsState(node.output(0));
    consumeInputs(node);
  }
  // Resolving the output can still add an activation layer, so the circuit is validated only after
  // it.
  resolveOutputNode();
  tensorCircuit.validateLegalSimpleCircuit();
  tensorCircuit.aggregateSliceNodes();
  if (!initRandomWeights)
    tensorCircuit.setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
}

// Runs the handler of one node. The table lookup with at finds an entry, because parseArch has
// validateSupportedOperators refuse operators outside the table before the walk starts.
void OnnxGraphReader::dispatch(const NodeProto& node)
{
  // Every handler reads output 0: the count is checked before it runs.
  assertNumOutputs(node, 1);
  validateBatchEntriesUse(node);
  dispatchedNode = &node;
  (this->*getHandlers().at(node.op_type()))(node);
  dispatchedNode = nullptr;
}

// Refuses a node that would compute with the symbolic batch size. An operator's number says how
// many leading inputs may hold it: with 1, Gather may take it in input 0 but not in input 1, and
// with INT_MAX, Concat may take it in every input. An operator outside the table gets 0, so none
// of its inputs may.
void OnnxGraphReader::validateBatchEntriesUse(const NodeProto& node) const
{
  if (batchEntries.empty())
    return;
  // The operators that pass a symbolic batch size on, by the inputs that may hold it; Reshape
  // takes it in its target (input 1) or moves it in a weight (input 0).
  static const std::map<std::string, int> carriers = {
      {"Identity", 1},  {"Cast", 1},  {"Gather", 1},  {"Squeeze", 1},
      {"Unsqueeze", 1}, {"Slice", 1}, {"Reshape", 2}, {"Concat", INT_MAX},
  };
  const auto carrier = carriers.find(node.op_type());
  const int carried = carrier == carriers.end() ? 0 : carrier->second;
  for (int i = 0; i < node.input_size(); ++i) {
    if (node.input(i).empty() || i < carried)
      continue;
    const std::string item = getEquivalentName(node.input(i));
    if (batchEntries.count(item) > 0)
      throw std::runtime_error("Node " + node.name() + " of type " + node.op_type() + " computes with " + item +
                               ", which holds the batch size of the NN input that the file leaves symbolic: it may "
                               "only be passed on into the shape of a Reshape that keeps the batch axis; export the "
                               "model with a fixed batch size for anything else");
  }
}

// Collects the unsupported types before throwing, so one run names them all; the set drops repeats
// and sorts the names.
void OnnxGraphReader::validateSupportedOperators() const
{
  const std::map<std::string, Handler>& handlers = getHandlers();
  std::set<std::string> unsupported;
  for (const NodeProto& node : graph.node())
    if (handlers.count(node.op_type()) == 0)
      unsupported.insert(node.op_type());
  if (unsupported.empty())
    return;
  // What to use instead of the common operators that have no encrypted form.
  static const std::map<std::string, std::string> alternatives = {
      {"MaxPool", "use AveragePool instead"},
      {"Relu", "use a polynomial activation or a square instead"},
      {"Sigmoid", "use a polynomial activation or a square instead"},
      {"Softmax", "apply it after decryption"},
      {"Tanh", "use a polynomial activation or a square instead"},
  };
  // torch exports its paddings as a Pad whose pads ConstantOfShape helps compute; the first Pad
  // that does not pad with zeros says which padding it is: its mode, or its constant.
  bool padsComputed = false;
  const NodeProto* otherPad = nullptr;
  std::string padMode;
  double padValue = 0;
  if (unsupported.count("ConstantOfShape") > 0)
    for (const NodeProto& n : graph.node()) {
      if (n.op_type() != "Pad")
        continue;
      padsComputed = true;
      // An absent mode means constant padding, the ONNX default, and a constant that
      // findPadConstantValue does not return counts as 0. The loop stops at the first Pad that
      // differs, so padMode and padValue then describe otherPad.
      padMode = getNodeStringAttributeByNameIfExists(n, "mode");
      if (padMode.empty())
        padMode = "constant";
      padValue = findPadConstantValue(n).value_or(0);
      if (padMode != "constant" || padValue != 0) {
        otherPad = &n;
        break;
      }
    }
  std::string msg = "Neural network initialization from ONNX encountered the following currently-unsupported "
                    "operator type(s):";
  // The advice is gathered apart from the list and appended after it: MaxPool and Relu give
  // "MaxPool, Relu: MaxPool has no encrypted form, use AveragePool instead; Relu has no encrypted
  // form, ...". An operator that matches no branch below is listed without advice.
  std::string advice;
  bool first = true;
  for (const std::string& op : unsupported) {
    msg += (first ? " " : ", ") + op;
    first = false;
    const auto alternative = alternatives.find(op);
    if (alternative != alternatives.end())
      advice += (advice.empty() ? ": " : "; ") + op + " has no encrypted form, " + alternative->second;
    else if (op == "ConstantOfShape" && padsComputed && otherPad == nullptr)
      advice += (advice.empty() ? ": " : "; ") + op +
                " computes the pads of a zero padding as torch exports nn.ZeroPad2d and F.pad, which is not "
                "supported: pad in the layer that follows instead (AvgPool2d(..., padding=p) or Conv2d(..., "
                "padding=p))";
    else if (op == "ConstantOfShape" && otherPad != nullptr && padMode != "constant")
      advice += (advice.empty() ? ": " : "; ") + op +
                " computes the pads of a padding as torch exports nn.ReflectionPad2d, nn.ReplicationPad2d and "
                "F.pad(..., mode=...): node " +
                otherPad->name() + " pads in mode " + padMode +
                ", which is not supported: only padding with zeros is; train the network with zero padding in the "
                "layer that follows (AvgPool2d(..., padding=p) or Conv2d(..., padding=p)) instead";
    else if (op == "ConstantOfShape" && otherPad != nullptr)
      advice += (advice.empty() ? ": " : "; ") + op +
                " computes the pads of a padding as torch exports nn.ConstantPad2d and F.pad(..., value=v): node " +
                otherPad->name() + " pads with the constant value " + std::to_string(padValue) +
                ", which is not supported: only padding with the constant 0 is; " + getNonZeroPadAdvice();
  }
  throw std::runtime_error(msg + advice);
}

// emplace keeps the first entry, so of two equal names the earlier position wins;
// extractSingleInputName uses this to find duplicates.
void OnnxGraphReader::buildIndexes()
{
  for (int i = 0; i < graph.input_size(); ++i)
    inputIndex.emplace(graph.input(i).name(), i);
  for (int i = 0; i < graph.initializer_size(); ++i)
    initializerIndex.emplace(graph.initializer(i).name(), i);
  for (int i = 0; i < graph.node_size(); ++i) {
    const NodeProto& node = graph.node(i);
    nodeIndex.emplace(node.name(), i);
    for (const std::string& out : node.output())
      producerIndex.emplace(out, i);
    for (const std::string& in : node.input()) {
      if (in.empty())
        continue;
      // consumerIndex holds a node once per name, while remainingUses counts every read: a Mul of
      // x with itself adds one consumer and two uses. Comparing with the last entry is enough,
      // since nodes are visited in rising order.
      std::vector<int>& consumers = consumerIndex[in];
      if (consumers.empty() || consumers.back() != i)
        consumers.push_back(i);
      ++remainingUses[in];
    }
  }
}

void OnnxGraphReader::validateGraphOrder() const
{
  // Every node reads only the graph's inputs, its initializers and outputs of earlier nodes, and
  // names each output once: the graph is acyclic and in topological order.
  std::set<std::string> known;
  // ONNX allows an initializer to be listed as a graph input too, so a name met twice in these two
  // loops is no error.
  for (const auto& in : graph.input())
    known.insert(in.name());
  for (const auto& init : graph.initializer())
    known.insert(init.name());
  // The inputs are checked before the node's own outputs become known, so a node reading its own
  // output is refused as well. Empty names stand for optional inputs or outputs left out.
  for (const NodeProto& node : graph.node()) {
    for (const std::string& in : node.input())
      if (!in.empty() && known.count(in) == 0)
        throw std::runtime_error("Node " + node.name() + " of type " + node.op_type() + " reads " + in +
                                 " before any node produces it: the graph must be acyclic and sorted");
    for (const std::string& out : node.output())
      if (!out.empty() && !known.insert(out).second)
        throw std::runtime_error("Node " + node.name() + " of type " + node.op_type() + " produces " + out +
                                 ", a name the graph already holds");
  }
}

// The real input is the one declared input that no initializer supplies, because a file may list
// its weights among the inputs.
std::string OnnxGraphReader::extractSingleInputName() const
{
  std::set<std::string> inputs;
  std::set<std::string> initializers;
  for (const auto& in : graph.input())
    inputs.insert(in.name());
  for (const auto& init : graph.initializer())
    initializers.insert(init.name());
  // The index holds the first position of a name: with x declared at 0 and 2, the lookup gives 0
  // when i is 2, and the repeat shows. The sets above would hide it.
  for (int i = 0; i < graph.input_size(); ++i)
    if (inputIndex.at(graph.input(i).name()) != i)
      throw std::runtime_error("The graph declares its input " + graph.input(i).name() +
                               " twice: each input must have a name of its own");
  for (int i = 0; i < graph.initializer_size(); ++i)
    if (initializerIndex.at(graph.initializer(i).name()) != i)
      throw std::runtime_error("The graph declares its initializer " + graph.initializer(i).name() +
                               " twice: each initializer must have a name of its own");
  std::vector<std::string> candidates;
  for (const std::string& name : inputs)
    if (initializers.count(name) == 0)
      candidates.push_back(name);
  if (candidates.empty())
    throw std::runtime_error("NN with a single non-initializer input only is supported. Received NN with multiple "
                             "inputs and no non-initializer inputs");
  if (candidates.size() > 1)
    throw std::runtime_error("NN with a single non-initializer input only is supported. Received NN with multiple "
                             "non-initializer inputs (for example, " +
                             candidates[0] + " and " + candidates[1] + ")");
  return candidates[0];
}

void OnnxGraphReader::parseInputLayer(const std::string& inputName)
{
  std::vector<int> dims = getInputShapeByName(inputName);
  if (dims.size() < 2)
    throw std::runtime_error("Expecting the NN input to be at least 2D");
  // Only the batch size may be left symbolic (dynamic_axes {0: "batch"}), and only while no fixed
  // batch size is asked for.
  for (std::size_t i = modelSpecifiedFixedBatchSize ? 0 : 1; i < dims.size(); ++i)
    if (dims[i] == 0)
      throw std::runtime_error(
          "Input " + inputName + " declares dimension " + std::to_string(i) + " with no size" +
          (i == 0 ? ", while a model-specified fixed batch size is asked for: export the model with a fixed batch "
                    "size or clear modelSpecifiedFixedBatchSize"
                  : ": only the batch dimension (0) may be symbolic; export the model with fixed sizes for the "
                    "others"));
  // Taken before the batch size is cleared: for a declared [8, 3, 32, 32] with no fixed batch
  // asked for, inputBatchSize is 8 while the node's shape becomes [0, 3, 32, 32]. A symbolic batch
  // gives 0 in both.
  inputBatchSize = dims[0];
  if (!modelSpecifiedFixedBatchSize)
    dims[0] = 0;
  const NnDataShape shape(dims, false, modelSpecifiedFixedBatchSize);
  const std::shared_ptr<TcNode> node = addNode(inputName, INPUT_NODE, {});
  // The refusals that name a layer by the one it follows name the input as the file does.
  node->setFileNodeNames({inputName});
  auto* input = dynamic_cast<InputNode*>(node.get());
  always_assert(input != nullptr);
  input->inputShapes = {shape};
  finalizeNode(*input);
  validateAndFillTensorAndCoeffsState(inputName);
}

// Counts under the resolved name, to match addEquivalence, which adds the reads of an alias to its
// item. An input the node reads twice is counted down twice, as buildIndexes counted it.
void OnnxGraphReader::consumeInputs(const NodeProto& node)
{
  for (const std::string& in : node.input())
    if (!in.empty())
      --remainingUses[getEquivalentName(in)];
}

std::shared_ptr<TcNode> OnnxGraphReader::resolveOutputNode()
{
  if (graph.output_size() != 1)
    throw std::runtime_error("NN with a single output only is supported. Received NN with " +
                             std::to_string(graph.output_size()) + " outputs");
  const std::string& outputName = graph.output(0).name();
  const std::string item = getEquivalentName(outputName);
  if (!doesCoeffsStateExist(item))
    throw std::runtime_error("The NN output " + outputName + " is not produced by the graph");
  if (isWeight(item))
    throw std::runtime_error("The NN output " + outputName + " is a weight, it does not depend on the NN input");
  // The node is looked up in itemNodes only after this call, so a change the call makes to the
  // entry is seen.
  addActivationLayerIfNeeded(item);
  const std::shared_ptr<TcNode> res = itemNodes.at(item);
  validateAllNodesLeadTo(*res, outputName);
  return res;
}

// Walks back from the output over the input links with an explicit stack, then refuses the first
// node, by index, that was not reached. A graph with a branch that ends nowhere is therefore
// rejected.
void OnnxGraphReader::validateAllNodesLeadTo(const TcNode& outputNode, const std::string& outputName) const
{
  std::vector<bool> leads(tensorCircuit.getNumNodes(), false);
  std::vector<const TcNode*> pending = {&outputNode};
  leads.at(outputNode.getIndex()) = true;
  while (!pending.empty()) {
    const TcNode* n = pending.back();
    pending.pop_back();
    for (const TcNode* in : n->getInputNodes())
      if (!leads.at(in->getIndex())) {
        // Marked when pushed, not when popped, so a node feeding two others enters the stack once.
        leads[in->getIndex()] = true;
        pending.push_back(in);
      }
  }
  for (int i = 0; i < tensorCircuit.getNumNodes(); ++i)
    if (!leads[i])
      throw std::runtime_error("Node " + tensorCircuit.getNode(i).getTypeAndNameAsString() +
                               " does not lead to the NN output " + outputName);
}

// ---- Graph and names ----

const orvane_onnx::NodeProto& OnnxGraphReader::getNode(int i) const
{
  if (i < 0 || i >= graph.node_size())
    throw std::out_of_range("Node index " + std::to_string(i) + " out of range");
  return graph.node(i);
}

const orvane_onnx::NodeProto& OnnxGraphReader::getNode(const std::string& nodeName) const
{
  const auto it = nodeIndex.find(nodeName);
  if (it == nodeIndex.end())
    throw std::runtime_error("Node " + nodeName + " not found");
  return graph.node(it->second);
}

// Resolves in one step: aliases do not chain, which the assertion checks. Callers of
// addEquivalence must thus pass an item that is not itself an alias, and an item that others point
// to must not become an alias later.
std::string OnnxGraphReader::getEquivalentName(const std::string& item) const
{
  const auto it = equivalences.find(item);
  if (it == equivalences.end())
    return item;
  const std::string& res = it->second;
  always_assert(equivalences.find(res) == equivalences.end());
  return res;
}

std::string OnnxGraphReader::getInputNameByIndex(const NodeProto& node, int i) const
{
  if (i < 0 || i >= node.input_size())
    throw std::out_of_range("Input " + std::to_string(i) + " of node " + node.name() + " out of range");
  return getEquivalentName(node.input(i));
}

std::optional<std::string> OnnxGraphReader::getInputNameByIndexIfExists(const NodeProto& node, int i) const
{
  // Only the position decides: an input the node skips with an empty name is within range, so it
  // does not come back as nullopt.
  if (i < 0 || i >= node.input_size())
    return std::nullopt;
  return getEquivalentName(node.input(i));
}

int OnnxGraphReader::getNumInputs(const NodeProto& node) const { return node.input_size(); }

// A graph input or an initializer comes from no node, so asking for its producer throws.
const orvane_onnx::NodeProto& OnnxGraphReader::getNodeByOutputName(const std::string& item) const
{
  const auto it = producerIndex.find(item);
  if (it == producerIndex.end())
    throw std::runtime_error("Node with output name " + item + " not found");
  return graph.node(it->second);
}

const orvane_onnx::NodeProto& OnnxGraphReader::getNodeByInputName(const std::string& item) const
{
  // The consumers of the item under its own name and under each of its aliases; the first wins.
  int first = INT_MAX;
  // Each consumer list rises by node index, so its front is the earliest reader under that name.
  // With x read by node 7 and its alias y by node 4, the result is node 4.
  const auto consider = [&](const std::string& name) {
    const auto it = consumerIndex.find(name);
    if (it != consumerIndex.end() && !it->second.empty())
      first = std::min(first, it->second.front());
  };
  if (equivalences.count(item) == 0)
    consider(item);
  const auto al = aliases.find(item);
  if (al != aliases.end())
    for (const std::string& alias : al->second)
      consider(alias);
  if (first == INT_MAX)
    throw std::runtime_error("Node with input name " + item + " not found");
  return graph.node(first);
}

// The input name is resolved first, so the result is the producer of the real item, not the node
// whose output was made an alias of it.
const orvane_onnx::NodeProto& OnnxGraphReader::getPrevNode(const NodeProto& node) const
{
  assertNumInputs(node, 1);
  return getNodeByOutputName(getInputNameByIndex(node, 0));
}

const orvane_onnx::NodeProto& OnnxGraphReader::getNextNode(const NodeProto& node) const
{
  assertNumOutputs(node, 1);
  return getNodeByInputName(node.output(0));
}

// Takes the name as given, without resolving aliases. Null means that no initializer has it;
// otherwise the pointer refers into the graph, which keeps ownership.
const orvane_onnx::TensorProto* OnnxGraphReader::findInitializer(const std::string& item) const
{
  const auto it = initializerIndex.find(item);
  return it == initializerIndex.end() ? nullptr : &graph.initializer(it->second);
}

// The first item given for an alias stays: a repeated call changes nothing, so the reads of the
// alias are not added twice.
void OnnxGraphReader::addEquivalence(const std::string& alias, const std::string& item)
{
  if (!equivalences.emplace(alias, item).second)
    return;
  aliases[item].push_back(alias);
  // Readers of the alias read the item.
  const auto uses = remainingUses.find(alias);
  // If x has 1 use left and its new alias y has 2, x now counts 3, and consumeInputs brings that
  // down as the readers of either name are done.
  if (uses != remainingUses.end())
    remainingUses[item] += uses->second;
}

} // namespace orvane
