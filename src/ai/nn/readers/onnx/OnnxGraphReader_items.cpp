/*
 * Keeps track of what each named data item of the graph stands for while its nodes are read. An
 * item may have a decoded tensor, a coefficients state (a polynomial in a source item) and a
 * circuit node; one with no state or a constant state counts as a weight, the rest as data
 * computed from the NN input. Polynomials are folded in the states and become a circuit node only
 * once a layer needs the item. Initializers are decoded on demand, and use counts let the last
 * reader take a tensor instead of copying it.
 */
#include "ai/nn/readers/onnx/OnnxGraphReader.h"

#include "ai/nn/readers/onnx/OnnxTensorDecoder.h"
#include "ai/nn/readers/onnx/onnx.pb.h"
#include "ai/tc/NnDataShape.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/PolyNode.h"
#include "ai/tc/nodes/TcNode.h"
#include "hebase/utils/AssertError.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane {

// ---- Data items ----

void OnnxGraphReader::assertCoeffsStateExist(const std::string& item) const
{
  if (!doesCoeffsStateExist(item))
    throw std::runtime_error("Expecting coefficients state object to exist for data item named " + item);
}

// An item without a state gives false, not an error.
bool OnnxGraphReader::isConstantCoeffsState(const std::string& item) const
{
  const auto it = coeffsStates.find(item);
  return it != coeffsStates.end() && it->second.isConstant();
}

// A missing state counts as a weight because tensors of rank 1 or more are given none by
// validateAndFillTensorAndCoeffsState. An unknown name therefore passes too, so callers go on to
// look the tensor up.
bool OnnxGraphReader::isWeight(const std::string& item) const
{
  return !doesCoeffsStateExist(item) || isConstantCoeffsState(item);
}

// Scalar means rank 0: a tensor of shape [1] holds one value but counts as non-scalar. A weight
// must already have its tensor when this is asked.
bool OnnxGraphReader::isScalarWeight(const std::string& dataItemName) const
{
  if (!isWeight(dataItemName))
    return false;
  always_assert(doesTensorExist(dataItemName));
  return tensors.at(dataItemName).order() == 0;
}

bool OnnxGraphReader::isNonScalarWeight(const std::string& dataItemName) const
{
  if (!isWeight(dataItemName))
    return false;
  always_assert(doesTensorExist(dataItemName));
  return tensors.at(dataItemName).order() > 0;
}

// Returns the stored tensor of a weight, decoding the initializer on first use. The reference
// points into tensors, so changing it changes what later readers see; copyTensorToOutput gives a
// separate tensor to modify.
DoubleTensor& OnnxGraphReader::importTensor(const std::string& item)
{
  auto it = tensors.find(item);
  if (it == tensors.end()) {
    DoubleTensor decoded;
    parseTensorContent(item, decoded);
    it = tensors.emplace(item, std::move(decoded)).first;
    // Decoded once: the initializer's values are not needed any more.
    OnnxTensorDecoder::releaseValues(*model->mutable_graph()->mutable_initializer(initializerIndex.at(item)));
  }
  // A count of -1 marks a tensor whose values were handed over by takeTensor or
  // takeInitializerTensor; reading it again would find it empty.
  always_assert_msg(remainingUses.count(item) == 0 || remainingUses.at(item) >= 0, item);
  validateAndFillTensorAndCoeffsState(item);
  return it->second;
}

// Accepts rank 0 only, so a tensor of shape [1] is refused although it holds a single value.
double OnnxGraphReader::importScalar(const std::string& item)
{
  const DoubleTensor& t = importTensor(item);
  if (t.order() != 0 || t.size() != 1)
    throw std::runtime_error("Expected data item " + item +
                             " to contain a tensor with single scalar value with an empty shape, tensor has size " +
                             std::to_string(t.size()) + " and shape " + vectorToString(t.getShape(), false, true));
  return t.at(0);
}

// Brings the two descriptions of an item into line. A constant state goes with a rank-0 tensor of
// the same value, a non-constant state with no tensor, and a tensor of higher rank with no state.
// Whichever half is missing is filled in; if both exist they are checked against each other, so
// repeated calls are harmless.
void OnnxGraphReader::validateAndFillTensorAndCoeffsState(const std::string& dataItemName)
{
  const auto cit = coeffsStates.find(dataItemName);
  if (cit != coeffsStates.end()) {
    const CoefficientsState& cs = cit->second;
    if (cs.isConstant()) {
      const auto tit = tensors.find(dataItemName);
      if (tit != tensors.end()) {
        const DoubleTensor& dt = tit->second;
        always_assert(dt.order() == 0);
        always_assert(dt.size() == 1);
        always_assert(cs.readConstant() == dt.at(0));
      } else {
        // An empty shape means rank 0, which still holds one element.
        DoubleTensor scalar(std::vector<int>{});
        scalar.at(0) = cs.readConstant();
        tensors.emplace(dataItemName, std::move(scalar));
      }
    } else {
      always_assert(!doesTensorExist(dataItemName));
    }
    return;
  }
  const auto tit = tensors.find(dataItemName);
  if (tit == tensors.end()) {
    // Nothing is known about the item, so it starts as itself: the unchanged polynomial of its own
    // name.
    coeffsStates.emplace(dataItemName, CoefficientsState::getDefault(dataItemName));
    return;
  }
  const DoubleTensor& dt = tit->second;
  // Only scalars enter the polynomial folding, so a larger tensor is left without a state, and
  // isWeight depends on that.
  if (dt.order() == 0) {
    always_assert(dt.size() == 1);
    coeffsStates.emplace(dataItemName, CoefficientsState::getConstant(dataItemName, dt.at(0)));
  }
}

void OnnxGraphReader::parseTensorContent(const std::string& initializerName, DoubleTensor& out)
{
  const orvane_onnx::TensorProto* init = findInitializer(initializerName);
  if (init == nullptr)
    throw std::runtime_error("No tensor exists under the name " + initializerName);
  parseTensorContent(*init, out, initializerName);
}

void OnnxGraphReader::parseTensorContent(const orvane_onnx::TensorProto& tensor, DoubleTensor& out,
                                         const std::string& owner, const std::vector<int>& perm)
{
  // The node being read, if there is one, is passed along by name; outside a node the name is
  // empty.
  OnnxTensorDecoder::decode(tensor, out, owner, perm, dispatchedNode == nullptr ? "" : dispatchedNode->name());
}

std::vector<int> OnnxGraphReader::getTensorShapeByName(const std::string& initializerName) const
{
  const orvane_onnx::TensorProto* init = findInitializer(initializerName);
  if (init == nullptr)
    throw std::runtime_error("No tensor exists under the name " + initializerName);
  return OnnxTensorDecoder::getCheckedDims(*init, initializerName);
}

// A dimension without a value, such as a symbolic batch, is returned as 0: [batch, 3, 224, 224]
// gives [0, 3, 224, 224]. An input that is not a tensor gives an empty shape.
std::vector<int> OnnxGraphReader::getInputShapeByName(const std::string& inputName) const
{
  const auto it = inputIndex.find(inputName);
  if (it == inputIndex.end())
    throw std::runtime_error("No input exists under the name " + inputName);
  const orvane_onnx::ValueInfoProto& input = graph.input(it->second);
  std::vector<int> res;
  if (!input.type().has_tensor_type())
    return res;
  const orvane_onnx::TensorShapeProto& shape = input.type().tensor_type().shape();
  for (int i = 0; i < shape.dim_size(); ++i) {
    const orvane_onnx::TensorShapeProto::Dimension& dim = shape.dim(i);
    if (!dim.has_dim_value()) {
      res.push_back(0);
      continue;
    }
    const int64_t d = dim.dim_value();
    // Checked while still 64 bits wide, since the cast below would silently change a larger size.
    if (d < 0 || d > INT_MAX)
      throw std::runtime_error("Input " + inputName + " declares dimension " + std::to_string(i) + " of size " +
                               std::to_string(d) + ", outside [0,2147483647]");
    res.push_back(static_cast<int>(d));
  }
  return res;
}

NnDataShape OnnxGraphReader::getLayerOutputShape(const std::string& item) const
{
  const auto it = itemNodes.find(item);
  if (it == itemNodes.end())
    throw std::runtime_error("No layer corresponding to item " + item);
  return it->second->outputShape;
}

// Gives the item's shape with a real batch size. With inputBatchSize 8, a node shape whose other
// dimensions are 3 and 4 yields [8, 3, 4]; a batch size fixed by the model is already in the
// shape.
std::vector<int> OnnxGraphReader::getDimSizesWithInputBatch(const std::string& item) const
{
  std::vector<int> res = getLayerOutputShape(item).getDimSizes();
  if (!modelSpecifiedFixedBatchSize) {
    // A symbolic batch size has no value: its callers mark it instead (batchEntries).
    const int batchSize = inputBatchSize;
    always_assert(batchSize > 0);
    res.at(0) = batchSize;
  }
  return res;
}

// ---- A symbolic batch size ----

const DoubleTensor* OnnxGraphReader::findBatchEntries(const std::string& item) const
{
  const auto it = batchEntries.find(item);
  // Null means that no element of the item stands for the batch size.
  return it == batchEntries.end() ? nullptr : &it->second;
}

// Stores the marks only if at least one is nonzero, so an entry in batchEntries implies a marked
// element, and callers can test for null alone.
void OnnxGraphReader::setBatchEntries(const std::string& item, DoubleTensor marks)
{
  for (int i = 0; i < marks.size(); ++i)
    if (marks.at(i) != 0) {
      batchEntries.insert_or_assign(item, std::move(marks));
      return;
    }
}

// Gives marks in the item's shape even when none are stored, for callers that combine several
// items. The item must already be in tensors.
DoubleTensor OnnxGraphReader::getBatchEntriesOrZeros(const std::string& item) const
{
  if (const DoubleTensor* marks = findBatchEntries(item))
    return *marks;
  DoubleTensor res;
  res.init(tensors.at(item).getShape(), 0.0);
  return res;
}

// ---- Weights handed to nodes and computed tensors ----

DoubleTensor OnnxGraphReader::takeInitializerTensor(const std::string& initializerName, const std::vector<int>& perm)
{
  const orvane_onnx::TensorProto* init = findInitializer(initializerName);
  if (init == nullptr)
    throw std::runtime_error("No tensor exists under the name " + initializerName);
  const auto uses = remainingUses.find(initializerName);
  // A count of 1 is the current node itself. The tensor must also not be decoded yet, otherwise
  // the copy in tensors would be left behind.
  if (!doesTensorExist(initializerName) && uses != remainingUses.end() && uses->second == 1) {
    // The only reader: decoded straight into its layout and handed over.
    DoubleTensor res;
    parseTensorContent(*init, res, initializerName, perm);
    OnnxTensorDecoder::releaseValues(
        *model->mutable_graph()->mutable_initializer(initializerIndex.at(initializerName)));
    // Marks the values as gone, which importTensor asserts against.
    uses->second = -1;
    return res;
  }
  // Other readers remain or the tensor is already decoded: it goes through tensors, and the
  // dimensions are reordered on the caller's own tensor, so the stored one keeps the file's
  // layout.
  importTensor(initializerName);
  DoubleTensor res = takeTensor(initializerName);
  if (!perm.empty())
    res.reorderDims(perm);
  return res;
}

DoubleTensor OnnxGraphReader::takeTensor(const std::string& item)
{
  DoubleTensor& t = tensors.at(item);
  const auto uses = remainingUses.find(item);
  // The last reader of a tensor takes it (the current node still counts as a reader).
  if (uses != remainingUses.end() && uses->second == 1) {
    uses->second = -1;
    DoubleTensor res = std::move(t);
    // The entry stays in tensors, now empty, so the name still counts as existing; the -1 above is
    // what tells it apart.
    t = DoubleTensor();
    return res;
  }
  // Other readers remain, or the item has no use count: the caller gets a copy.
  return t;
}

// Charges a computed tensor to the reader's budget and must be called before the tensor is
// allocated. A refused request leaves the running total unchanged.
void OnnxGraphReader::reserveComputed(const NodeProto& node, int64_t count)
{
  if (count > MAX_TENSOR_ELEMENTS)
    throw std::runtime_error("Node " + node.name() + " of type " + node.op_type() + " would compute a tensor of " +
                             std::to_string(count) + " elements, above the limit of " +
                             std::to_string(MAX_TENSOR_ELEMENTS));
  if (computedElements + count > MAX_COMPUTED_ELEMENTS)
    throw std::runtime_error("Node " + node.name() + " of type " + node.op_type() +
                             " would bring the tensors computed while reading to " +
                             std::to_string(computedElements + count) + " elements, above the limit of " +
                             std::to_string(MAX_COMPUTED_ELEMENTS));
  computedElements += count;
}

// Gives the node's output a tensor of its own, which the caller then reshapes in place without
// touching the input. An output that already has a tensor is returned as it is and not charged
// again.
DoubleTensor& OnnxGraphReader::copyTensorToOutput(const NodeProto& node, const std::string& input)
{
  const DoubleTensor& in = importTensor(input);
  const std::string& out = node.output(0);
  auto it = tensors.find(out);
  if (it == tensors.end()) {
    reserveComputed(node, in.size());
    it = tensors.emplace(out, in).first;
  }
  return it->second;
}

// Records the polynomial that a folded node computes. Degree and coefficients are checked first,
// so a state that overflowed to infinity or became NaN is never stored here.
void OnnxGraphReader::setCoeffsState(const NodeProto& node, const std::string& item, const CoefficientsState& state)
{
  if (state.getDegree() > MAX_FOLDED_DEGREE)
    throw std::runtime_error("Node " + node.name() + " of type " + node.op_type() +
                             " folds into a polynomial of degree " + std::to_string(state.getDegree()) +
                             ", above the supported maximum of " + std::to_string(MAX_FOLDED_DEGREE));
  for (const auto& [degree, c] : state.getTerms())
    if (!std::isfinite(c))
      throw std::runtime_error("Node " + node.name() + " of type " + node.op_type() +
                               " folds into a polynomial whose coefficient of degree " + std::to_string(degree) +
                               " is " + std::to_string(c) +
                               ": the scalars it combines must keep every coefficient a finite number");
  // A constant result turns into no circuit node, so names are kept for non-constant states only.
  if (!state.isConstant()) {
    // The nodes that folded the inputs, then this one.
    std::vector<std::string> names;
    // If Mul_1 computes 2x and Add_2 then adds 1, the result lists Mul_1 and Add_2. A name reached
    // through both inputs is listed once.
    for (int i = 0; i < node.input_size(); ++i) {
      const auto folded = foldedNodes.find(getInputNameByIndex(node, i));
      if (folded != foldedNodes.end())
        for (const std::string& n : folded->second)
          if (std::find(names.begin(), names.end(), n) == names.end())
            names.push_back(n);
    }
    names.push_back(node.name());
    foldedNodes.emplace(item, std::move(names));
  }
  // emplace keeps a state that the item already has.
  coeffsStates.emplace(item, state);
}

// ---- Node creation ----

std::shared_ptr<TcNode> OnnxGraphReader::addNode(const std::string& item, NodeType type,
                                                 const std::vector<std::string>& inputItems)
{
  // One item has one node; a second one would leave earlier readers attached to the first.
  if (itemNodes.count(item) > 0)
    throw std::runtime_error("Already added node corresponding to item " + item);
  std::vector<std::shared_ptr<TcNode>> inputs;
  for (const std::string& in : inputItems) {
    const auto it = itemNodes.find(in);
    // Inputs must have nodes beforehand, which layer parsers ensure through
    // addActivationLayerIfNeeded.
    if (it == itemNodes.end())
      throw std::runtime_error("No node corresponding to item " + in);
    inputs.push_back(it->second);
  }
  std::shared_ptr<TcNode> node = tensorCircuit.addNode(type, inputs);
  itemNodes.emplace(item, node);
  return node;
}

// Lets the node validate itself and derive its plain information, so callers set its fields first.
void OnnxGraphReader::finalizeNode(TcNode& node) { node.stepValidateAndInitPlainInfo(); }

// Makes the item a second name for the source's node, for outputs that need no computation of
// their own. Both names share one node, including its output shape.
void OnnxGraphReader::markContinuingDataItem(const std::string& sourceItem, const std::string& item)
{
  if (itemNodes.count(item) > 0)
    throw std::runtime_error("Already added node corresponding to item " + item);
  const auto it = itemNodes.find(sourceItem);
  if (it == itemNodes.end())
    throw std::runtime_error("No node corresponding to item " + sourceItem);
  itemNodes.emplace(item, it->second);
}

// Ensures that a data item has a circuit node before a layer reads it. An existing node is kept,
// an unchanged source shares its node, and a real polynomial gets a new polynomial node behind its
// source.
void OnnxGraphReader::addActivationLayerIfNeeded(const std::string& dataItemName)
{
  assertCoeffsStateExist(dataItemName);
  if (isConstantCoeffsState(dataItemName))
    throw std::runtime_error("Expecting data computed from the NN input, the weight " + dataItemName +
                             " given: a layer takes data as its main input");
  if (itemNodes.count(dataItemName) > 0)
    return;
  const CoefficientsState cs = coeffsStates.at(dataItemName);
  if (cs.isDefault()) {
    markContinuingDataItem(cs.getSource(), dataItemName);
    return;
  }
  const std::shared_ptr<TcNode> node = addNode(dataItemName, POLY_NODE, {cs.getSource()});
  auto* poly = dynamic_cast<PolyNode*>(node.get());
  always_assert(poly != nullptr);
  poly->coeffs = cs.getCoeffs();
  poly->activationType = PolyNode::polyActivation;
  if (const auto folded = foldedNodes.find(dataItemName); folded != foldedNodes.end()) {
    poly->setFileNodeNames(folded->second);
    // The names now belong to this node. If they stayed, setCoeffsState would pass them on to the
    // next polynomial folded from this item.
    foldedNodes.erase(folded);
  }
  finalizeNode(*poly);
  // From here on the item stands for itself. If y = 2x + 1 has just become a node, a later y + 3
  // is folded as y + 3 on that node, not as 2x + 4 from x.
  coeffsStates.at(dataItemName) = CoefficientsState::getDefault(dataItemName);
}

} // namespace orvane
