/*
 * Table-driven checks of how tensor-circuit nodes validate their input shapes and derive an output
 * shape. A row names a node type, its input shapes and a set-up function; the runner builds a new
 * circuit, applies the set-up, validates the node and turns the result or the exception into text,
 * which is compared with the expected string. Set-up has to come before validation, since
 * validation reads the fields it fills in. Where the text is not enough, a test keeps the node and
 * looks at what validation left in it: resolved axes, padding, weight shapes, parameter counts and
 * tile orders.
 */
#include "ai/tc/TcTestUtils.h"
#include "ai/tc/nodes/AveragePoolingNode.h"
#include "ai/tc/nodes/BatchNormNode.h"
#include "ai/tc/nodes/ConcatNode.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/ElementwiseBroadcastingUnaryNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/FlattenNode.h"
#include "ai/tc/nodes/MatMulUnaryNode.h"
#include "ai/tc/nodes/PolyApproxNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "ai/tc/nodes/ReduceNode.h"
#include "ai/tc/nodes/ReshapeNode.h"
#include "ai/tc/nodes/SliceNode.h"
#include "ai/tc/nodes/SqueezeNode.h"
#include "ai/tc/nodes/TransposeNode.h"
#include "ai/tc/nodes/UnsqueezeNode.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "hebase/utils/AssertError.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

// NvRow is one validation case: a node of a type fed by producers of the given shapes, set up,
// then validated; the result is the output shape's text, "error: <message>" or "assert: <condition>".
struct NvRow
{
  // Shown in the failure trace by nvCheck; direct calls to nvRun leave it empty.
  std::string name;
  NodeType type;
  // One producer node is added per shape. In a shape made by freeShape the leading 0 stands for
  // the open batch size and prints as "batch"; a fixedShape batch prints as its number.
  std::vector<NnDataShape> inputs;
  // May be null, in which case the node is validated with the field values it was created with.
  std::function<void(TcNode&)> setup;
  // Read by nvCheck alone. nvRun ignores it, so callers that only want the node pass an empty
  // string.
  std::string expected;
};

// nvSetup wraps a typed set-up function.
template <class T>
std::function<void(TcNode&)> nvSetup(std::function<void(T&)> f)
{
  // The cast is to a reference, so a row whose type does not match T throws std::bad_cast. nvRun
  // calls the set-up outside its try block, so such a mistake in a row ends the test instead of
  // being reported as an "error: " result.
  return [f](TcNode& n) { f(dynamic_cast<T&>(n)); };
}

// Runs one row and returns its outcome as text, so that success, a thrown error and a failed
// assertion can be compared in the same way. With keep set, the node is handed back as well, even
// when validation threw, which lets a caller examine the state a rejected node was left in.
std::string nvRun(const NvRow& r, std::shared_ptr<TcNode>* keep = nullptr)
{
  // The circuits live to the end of the test program, so that a kept node's links stay valid.
  static std::vector<std::shared_ptr<TensorCircuit>> circuits;
  // A circuit per row keeps nodes of different rows from being linked to each other or sharing
  // state.
  auto tc = std::make_shared<TensorCircuit>();
  circuits.push_back(tc);
  const std::shared_ptr<TcNode> node = tc->addNode(r.type, addProducers(*tc, r.inputs));
  // Left outside the try block on purpose of the result format: only exceptions from validation
  // may become result text.
  if (r.setup)
    r.setup(*node);
  std::string res;
  try {
    // The output shape is read only if this returns; on an exception the text comes from one of
    // the handlers below.
    node->stepValidateAndInitPlainInfo();
    res = node->outputShape.toString();
  } catch (const assert_error& e) {
    // Assertions have their own handler, ahead of the general one, so that they get the "assert: "
    // prefix. The marker "Assertion failed: " is 18 characters long, so the substring starts right
    // at the condition and drops whatever precedes it. The message has to contain the marker for
    // this offset to be right.
    const std::string msg = e.what();
    res = "assert: " + msg.substr(msg.find("Assertion failed: ") + 18);
  } catch (const std::exception& e) {
    // This also catches standard library exceptions. Rows that expect "vector::_M_range_check"
    // quote the libstdc++ wording of a failed vector::at, so they depend on that library.
    res = std::string("error: ") + e.what();
  }
  // Reached after a failure too, because both handlers fall through to here.
  if (keep != nullptr)
    *keep = node;
  return res;
}

// EXPECT_EQ does not stop the loop, so one run reports each row that differs, and the trace tells
// which row it was. An exception that escapes nvRun, such as one from a set-up function, does end
// the loop.
void nvCheck(const std::vector<NvRow>& rows)
{
  for (const NvRow& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(nvRun(r), r.expected);
  }
}

// The tail that toString gives a channels-last shape. Error messages embed the same text, so it
// also turns up in the middle of expected strings.
const std::string NV_CL = " (channels last: true)";

// Builds the set-up for a square kernel k and equal strides s. As the rows show, mode 0 is "valid"
// and disregards the given padding, mode 1 is "same" and works the padding out, and mode 2 takes
// pad as given. The bias flag is not touched, so a test that wants no bias has to set it
// separately.
std::function<void(TcNode&)> nvConv(int k, int s, int mode, int filters, int groups = 1, Padding2d pad = {})
{
  // Captures by value, because the function runs only after nvConv has returned and its parameters
  // are gone.
  return nvSetup<ConvolutionNode>([=](ConvolutionNode& n) {
    n.kernelHeight = n.kernelWidth = k;
    n.strideHeight = n.strideWidth = s;
    n.paddingMode = mode;
    n.padding = pad;
    n.numFilters = filters;
    n.groups = groups;
  });
}

// Covers convolution and average pooling, which share the rule that the input must be 4-D, as the
// identical error text shows.
TEST(NodeValidationTest, SlidingWindowNodes)
{
  // Common start of the two grouping errors; each row appends its own counts. Grouping passes only
  // when channels, filters and groups are equal, as in the depth-wise row with 3 of each.
  const std::string groups = "error: In convolution layer, multiple groups are currently supported only if the "
                             "number of input channels, the number of filters and the number of groups are all the "
                             "same. Received ";
  // Worked sizes: "same" with stride 2 gives ceil(5 / 2) = 3. "Valid" gives 6 - 3 + 1 = 4 even
  // though a padding of 5 was supplied. "Explicit" gives 6 + 1 + 1 - 3 + 1 = 6. With channels
  // first, the 6 by 5 image becomes 4 by 3 and the filter count lands in dimension 1.
  nvCheck({
      {"same, stride 2", CONV_2D_NODE, {freeShape({0, 5, 5, 3})}, nvConv(3, 2, 1, 4), "[batch,3,3,4]" + NV_CL},
      {"valid",
       CONV_2D_NODE,
       {freeShape({0, 6, 6, 1})},
       nvConv(3, 1, 0, 2, 1, Padding2d(5, 5, 5, 5)),
       "[batch,4,4,2]" + NV_CL},
      {"explicit",
       CONV_2D_NODE,
       {freeShape({0, 6, 6, 1})},
       nvConv(3, 1, 2, 2, 1, Padding2d(1, 1, 1, 1)),
       "[batch,6,6,2]" + NV_CL},
      {"channels first",
       CONV_2D_NODE,
       {freeShape({0, 3, 6, 5}, false)},
       nvConv(3, 1, 0, 2),
       "[batch,2,4,3] (channels last: false)"},
      {"depth-wise", CONV_2D_NODE, {freeShape({0, 5, 5, 3})}, nvConv(3, 1, 0, 3, 3), "[batch,3,3,3]" + NV_CL},
      {"groups not depth-wise",
       CONV_2D_NODE,
       {freeShape({0, 5, 5, 4})},
       nvConv(3, 1, 0, 4, 2),
       groups + "4 input channels, 4 filters and 2 groups"},
      {"groups, other filter count",
       CONV_2D_NODE,
       {freeShape({0, 5, 5, 3})},
       nvConv(3, 1, 0, 6, 3),
       groups + "3 input channels, 6 filters and 3 groups"},
      {"3-D input",
       CONV_2D_NODE,
       {freeShape({0, 5, 5})},
       nvConv(3, 1, 0, 2),
       "error: Convolution or average pooling layers must have a 4D input, received the following input: "
       "[batch,5,5]" +
           NV_CL},
      {"negative padding",
       CONV_2D_NODE,
       {freeShape({0, 5, 5, 1})},
       nvConv(3, 1, 2, 2, 1, Padding2d(-1, 0, 0, 0)),
       "error: Illegal padding"},
      {"pooling",
       AVERAGE_POOLING_NODE,
       {freeShape({0, 4, 4, 2})},
       nvSetup<AveragePoolingNode>([](auto& n) {
         // A 2 by 2 window moved by 2 gives (4 - 2) / 2 + 1 = 2 along each side, and the channel
         // count of 2 carries over.
         n.kernelHeight = n.kernelWidth = 2;
         n.strideHeight = n.strideWidth = 2;
       }),
       "[batch,2,2,2]" + NV_CL},
      {"pooling, 2-D input",
       AVERAGE_POOLING_NODE,
       {freeShape({0, 4})},
       nullptr,
       "error: Convolution or average pooling layers must have a 4D input, received the following input: "
       "[batch,4]" +
           NV_CL},
  });
}

// Looks at what validation leaves in a convolution node, and at the figures derived from it
// afterwards. The text returned by nvRun is not checked here.
TEST(NodeValidationTest, ConvolutionWeightsAndPadding)
{
  std::shared_ptr<TcNode> node;
  nvRun({"", CONV_2D_NODE, {freeShape({0, 5, 5, 3})}, nvConv(3, 2, 1, 4), ""}, &node);
  auto& conv = dynamic_cast<ConvolutionNode&>(*node);
  // Validation has written the computed padding back into the node. For output size 3 the padded
  // input needs (3 - 1) * 2 + 3 = 7 positions, 2 more than the 5 available, split as 1 on each
  // side.
  EXPECT_EQ(conv.padding, Padding2d(1, 1, 1, 1));
  // Filters are laid out as height, width, input channels, filter count; the bias holds one value
  // per filter.
  EXPECT_EQ(conv.getPlainWeightShapes(), (std::vector<std::vector<int>>{{3, 3, 3, 4}, {1, 4}}));
  EXPECT_EQ(conv.getNumParameters(), 4 * 9 * 3 + 4);
  EXPECT_EQ(conv.getMinApplicableTileOrder(), 3);
  // The flag is changed after validation and still alters the answer, so the tile order is worked
  // out at the time of the call.
  conv.interleaved = true;
  EXPECT_EQ(conv.getMinApplicableTileOrder(), 5);
  nvRun({"", CONV_2D_NODE, {freeShape({0, 5, 5, 3})}, nvConv(3, 1, 0, 3, 3), ""}, &node);
  // In the depth-wise case a filter sees a single channel, so the third size is 1 rather than 3.
  // The count becomes 3 * 9 * 1 + 3 = 30.
  EXPECT_EQ(node->getPlainWeightShapes().at(0), (std::vector<int>{3, 3, 3, 1}));
  EXPECT_EQ(node->getNumParameters(), 3 * 9 * 1 + 3);
  nvRun({"",
         CONV_2D_NODE,
         {freeShape({0, 5, 5, 3})},
         [](TcNode& n) {
           // nvConv returns a function, which is applied to the node at once; the bias flag it
           // does not cover is then set by hand.
           nvConv(3, 1, 0, 2)(n);
           dynamic_cast<ConvolutionNode&>(n).hasBias = false;
         },
         ""},
        &node);
  // Without a bias the second weight disappears from the names and the plain weights alike, and
  // the count is just 2 * 9 * 3 = 54.
  EXPECT_EQ(node->getWeightNames(), std::vector<std::string>{"filters"});
  EXPECT_EQ(node->getPlainWeights().size(), 1u);
  EXPECT_EQ(node->getNumParameters(), 2 * 9 * 3);
  // 2^16 filters of 2^16 taps wrap to 0 in 32 bits.
  nvRun({"", CONV_2D_NODE, {freeShape({0, 256, 256, 1})}, nvConv(256, 1, 0, 65536), ""}, &node);
  // The name is set because the message quotes it. The 256 by 256 kernel exactly fits the input,
  // so the shapes are valid and only the count is too large: 65536 * 256 * 256 = 2^32, before the
  // biases are added.
  node->setName("big");
  EXPECT_EQ(errorOf<std::overflow_error>([&] { node->getNumParameters(); }),
            "Number of parameters of node Convolution (big) exceeds the 32-bit integer range");
  std::shared_ptr<TcNode> pool;
  nvRun({"", AVERAGE_POOLING_NODE, {freeShape({0, 4, 4, 2})}, nullptr, ""}, &pool);
  EXPECT_EQ(pool->getMinApplicableTileOrder(), 4);
  // Replacing the input shape after validation shows that the tile order method checks the 4-D
  // condition itself and does not lean on the earlier validation.
  pool->inputShapes = {freeShape({0, 4})};
  EXPECT_EQ(assertConditionOf([&] { pool->getMinApplicableTileOrder(); }), "inputShapes.at(0).getOrder() == 4");
}

// Covers fully connected, matrix-multiply-by-weight and batch normalisation nodes: first the shape
// rules, then weight shapes and counts.
TEST(NodeValidationTest, DenseAndNormalisationNodes)
{
  const auto fc = [](int out, bool bias) {
    return nvSetup<FcNode>([=](FcNode& n) {
      n.outputSize = out;
      n.hasBias = bias;
    });
  };
  // The weight shape has to be set before validation, which checks it against the input. The left
  // flag picks weight * input instead of input * weight.
  const auto mm = [](std::vector<int> w, bool left) {
    return nvSetup<MatMulUnaryNode>([=](MatMulUnaryNode& n) {
      n.setPlainWeightShape(0, w);
      n.weightIsLeft = left;
    });
  };
  // With an open batch, the axis must lie from 1 to order - 1: for [batch,4] the values 0, 2 and
  // -1 are refused, so a negative axis is not counted from the end here. A fixed batch makes axis
  // 0 legal.
  const auto bn = [](int axis) { return nvSetup<BatchNormNode>([=](BatchNormNode& n) { n.axis = axis; }); };
  // The comparison is exact, so this text has to follow the thrown message letter for letter,
  // spelling included.
  const std::string mmOpening = "error: NN cannot matrix-multiplay a tensor of shape ";
  const std::string mmBatch = " with broadcasting. The batch dimension must not be manipulated. ";
  // A weight on the right turns [5,4] * [4,2] into [5,2]; on the left, [3,5] * [5,4] gives [3,4].
  // In the inner-sizes message the open batch appears as 2 and the weight as [1,3,2], padded with
  // a leading 1. A left weight on a 2-D input would multiply along the batch dimension, so it is
  // refused for an open batch but accepted for the fixed shape [2,4].
  nvCheck({
      {"fc", FULLY_CONNECTED_NODE, {freeShape({0, 4})}, fc(3, true), "[batch,3]" + NV_CL},
      {"fc, 4-D",
       FULLY_CONNECTED_NODE,
       {freeShape({0, 2, 2, 1})},
       fc(3, true),
       "error: Fully-connected layer must have a 2D input, received the following input: [batch,2,2,1]" + NV_CL},
      {"matmul, weight right", MATMUL_UNARY_NODE, {freeShape({0, 5, 4})}, mm({4, 2}, false), "[batch,5,2]" + NV_CL},
      {"matmul, weight left", MATMUL_UNARY_NODE, {freeShape({0, 5, 4})}, mm({3, 5}, true), "[batch,3,4]" + NV_CL},
      {"matmul, 1-D weight",
       MATMUL_UNARY_NODE,
       {freeShape({0, 5, 4})},
       mm({4}, false),
       "assert: otherShape.size() > 1"},
      {"matmul, left weight on 2-D",
       MATMUL_UNARY_NODE,
       {freeShape({0, 4})},
       mm({3, 2}, true),
       mmOpening + "[batch,4]" + NV_CL + " and a weight of shape [3,2]" + mmBatch +
           "When the weight tensor is the left tensor of the multiplication, the input must be at least 3D to avoid "
           "involving the batch dimension of the input in the matrix multiplication"},
      {"matmul, 3-D weight on 2-D",
       MATMUL_UNARY_NODE,
       {freeShape({0, 4})},
       mm({2, 4, 3}, false),
       mmOpening + "[batch,4]" + NV_CL + " and a weight of shape [2,4,3]" + mmBatch +
           "Since dimensions are added at the beginning of a shape with too few dimensions, and since the batch "
           "dimension must stay at location 0, the order of the weight's shape cannot be bigger than that of the "
           "input"},
      {"matmul, inner sizes",
       MATMUL_UNARY_NODE,
       {freeShape({0, 5, 4})},
       mm({3, 2}, false),
       "error: Cannot multiply two matrices of shapes [2,5,4] and [1,3,2]"},
      {"matmul, fixed batch", MATMUL_UNARY_NODE, {fixedShape({2, 4})}, mm({3, 2}, true), "[3,4]" + NV_CL},
      {"batch norm", BATCH_NORM_NODE, {freeShape({0, 4, 4, 3})}, bn(3), "[batch,4,4,3]" + NV_CL},
      {"batch norm, axis 0",
       BATCH_NORM_NODE,
       {freeShape({0, 4})},
       bn(0),
       "error: Illegal axis 0 for batch normalization with input [batch,4]" + NV_CL},
      {"batch norm, axis = order",
       BATCH_NORM_NODE,
       {freeShape({0, 4})},
       bn(2),
       "error: Illegal axis 2 for batch normalization with input [batch,4]" + NV_CL},
      {"batch norm, negative axis",
       BATCH_NORM_NODE,
       {freeShape({0, 4})},
       bn(-1),
       "error: Illegal axis -1 for batch normalization with input [batch,4]" + NV_CL},
      {"batch norm, axis 0 fixed", BATCH_NORM_NODE, {fixedShape({2, 4})}, bn(0), "[2,4]" + NV_CL},
  });
  std::shared_ptr<TcNode> node;
  nvRun({"", FULLY_CONNECTED_NODE, {freeShape({0, 4})}, fc(3, true), ""}, &node);
  // The weights are input size by output size, and the bias has one value per output: 4 * 3 + 3 =
  // 15 parameters.
  EXPECT_EQ(node->getPlainWeightShapes(), (std::vector<std::vector<int>>{{4, 3}, {3}}));
  EXPECT_EQ(node->getNumParameters(), 15);
  EXPECT_EQ(node->getMinApplicableTileOrder(), 3);
  nvRun({"", FULLY_CONNECTED_NODE, {freeShape({0, 4})}, fc(3, false), ""}, &node);
  EXPECT_EQ(node->getWeightNames(), std::vector<std::string>{"weights"});
  EXPECT_EQ(node->getNumParameters(), 12);
  // This validation fails because the input is 4-D, yet nvRun still hands the node over, so its
  // partly initialised state can be examined.
  nvRun({"", FULLY_CONNECTED_NODE, {freeShape({0, 2, 2, 1})}, fc(3, true), ""}, &node);
  // The weight shapes are declared before the order check.
  EXPECT_EQ(node->getPlainWeightShapes().at(0), (std::vector<int>{2, 3}));
  EXPECT_EQ(assertConditionOf([&] { node->getMinApplicableTileOrder(); }), "inputShapes.at(0).getOrder() == 2");
  nvRun({"", MATMUL_UNARY_NODE, {freeShape({0, 5, 4})}, mm({4, 2}, false), ""}, &node);
  // The weight alone counts, 4 * 2 = 8. The tile order that follows is one more than the order of
  // the 3-D input, as it was for the 2-D input of the fully connected node.
  EXPECT_EQ(node->getNumParameters(), 8);
  EXPECT_EQ(node->getMinApplicableTileOrder(), 4);
  nvRun({"", BATCH_NORM_NODE, {freeShape({0, 4, 4, 3})}, bn(3), ""}, &node);
  // Four weight vectors, each as long as the size along the chosen axis: axis 3 has size 3, so
  // there are 4 * 3 = 12 parameters.
  EXPECT_EQ(node->getPlainWeightShapes(), (std::vector<std::vector<int>>(4, std::vector<int>{3})));
  EXPECT_EQ(node->getNumParameters(), 12);
}

// Covers nodes that combine two inputs, and element-wise nodes that combine one input with a
// weight. The recurring rule is that broadcasting must leave an open batch dimension in place.
TEST(NodeValidationTest, BinaryAndElementwiseNodes)
{
  const auto concat = [](int axis) { return nvSetup<ConcatNode>([=](ConcatNode& n) { n.axis = axis; }); };
  // Weight shapes may have fewer dimensions than the input, as with [1,4] against [batch,3,4]. At
  // equal order the leading size must be 1, so [1,3,1] passes and [2,3,4] does not.
  const auto weight = [](std::vector<int> w) {
    return nvSetup<ElementwiseBroadcastingUnaryNode>(
        [=](ElementwiseBroadcastingUnaryNode& n) { n.setPlainWeightShape(0, w); });
  };
  // Stops after "[batch," so that each row can finish the shape with its own sizes.
  const std::string ewUnary = "error: NN cannot perform element-wise binary operation with broadcasting on a tensor "
                              "of shape [batch,";
  // Size-1 dimensions stretch in either operand: [1,4] with [3,1] gives [3,4]. Inputs of different
  // order are refused with an open batch, since padding the shorter shape in front would shift its
  // batch dimension, but are accepted with fixed shapes. With one input missing, add fails its own
  // assertion, while matmul reports the exception of a vector::at call. Concat adds the sizes
  // along its axis, 4 + 2 = 6, and the others must match.
  nvCheck({
      {"add", ADD_BINARY_NODE, {freeShape({0, 3, 4}), freeShape({0, 1, 4})}, nullptr, "[batch,3,4]" + NV_CL},
      {"mul, other first",
       MUL_BINARY_NODE,
       {freeShape({0, 1, 4}), freeShape({0, 3, 1})},
       nullptr,
       "[batch,3,4]" + NV_CL},
      {"sub, orders differ",
       SUB_BINARY_NODE,
       {freeShape({0, 3, 4}), freeShape({0, 4})},
       nullptr,
       "error: NN cannot perform element-wise binary operation with broadcasting on two tensors of shapes "
       "[batch,3,4]" +
           NV_CL + " and [batch,4]" + NV_CL +
           ", the batch dimension must not be manipulated. Since dimensions are added at the beginning of a shape "
           "with too few dimensions, and since the batch dimension must stay at location 0, the order of input "
           "shapes must be the same"},
      {"add, fixed batch", ADD_BINARY_NODE, {fixedShape({2, 3, 4}), fixedShape({3, 4})}, nullptr, "[2,3,4]" + NV_CL},
      {"add, one input", ADD_BINARY_NODE, {freeShape({0, 3})}, nullptr, "assert: inputShapes.size() == 2"},
      {"add, sizes",
       ADD_BINARY_NODE,
       {freeShape({0, 3}), freeShape({0, 4})},
       nullptr,
       "error: Cannot add/multiply tensors of shapes [2,3] and [2,4]"},
      {"matmul", MATMUL_BINARY_NODE, {freeShape({0, 2, 3}), freeShape({0, 3, 5})}, nullptr, "[batch,2,5]" + NV_CL},
      {"matmul, 2-D",
       MATMUL_BINARY_NODE,
       {freeShape({0, 3}), freeShape({0, 3})},
       nullptr,
       "error: NN cannot matrix-multiplay two tensors of shapes [batch,3]" + NV_CL + " and [batch,3]" + NV_CL +
           " with broadcasting. The batch dimension must not be manipulated. Therefore, both tensors must be at "
           "least 3D to avoid involving the batch dimension in the matrix multiplication that's performed on the "
           "last two dimensions of each tensor"},
      {"matmul, orders differ",
       MATMUL_BINARY_NODE,
       {freeShape({0, 2, 2, 3}), freeShape({0, 3, 5})},
       nullptr,
       "error: NN cannot matrix-multiplay two tensors of shapes [batch,2,2,3]" + NV_CL + " and [batch,3,5]" + NV_CL +
           " with broadcasting. The batch dimension must not be manipulated. Since dimensions are added at the "
           "beginning of a shape with too few dimensions, and since the batch dimension must stay at location 0, "
           "the order of input shapes must be the same"},
      {"matmul, one input",
       MATMUL_BINARY_NODE,
       {freeShape({0, 2, 3})},
       nullptr,
       "error: vector::_M_range_check: __n (which is 1) >= this->size() (which is 1)"},
      {"concat", CONCAT_NODE, {freeShape({0, 3, 4}), freeShape({0, 3, 2})}, concat(-1), "[batch,3,6]" + NV_CL},
      {"concat, other sizes",
       CONCAT_NODE,
       {freeShape({0, 3, 4}), freeShape({0, 2, 4})},
       concat(-1),
       "error: The two inputs of Concat layer must be of the same shape along the non-concatenated axis, received "
       "inputs [batch,3,4]" +
           NV_CL + " and [batch,2,4]" + NV_CL + " with axis 2"},
      {"concat, batch axis",
       CONCAT_NODE,
       {freeShape({0, 3}), freeShape({0, 3})},
       concat(0),
       "error: Illegal axis for Concat, operation cannot be applied along a batch dimension (0) unless a "
       "model-specified fixed batch size is effective."},
      {"concat, fixed batch axis", CONCAT_NODE, {fixedShape({2, 3}), fixedShape({1, 3})}, concat(0), "[3,3]" + NV_CL},
      {"add weight", ADD_UNARY_NODE, {freeShape({0, 3, 4})}, weight({1, 4}), "[batch,3,4]" + NV_CL},
      {"mul weight, batch of 1", MUL_UNARY_NODE, {freeShape({0, 3, 4})}, weight({1, 3, 1}), "[batch,3,4]" + NV_CL},
      {"sub weight, batch sized",
       SUB_UNARY_NODE,
       {freeShape({0, 3, 4})},
       weight({2, 3, 4}),
       ewUnary + "3,4]" + NV_CL +
           " and a weight of shape [2,3,4], the batch dimension must not be manipulated. The given input and "
           "weight have shapes of the same order, but dimension 0 of the weight (the batch dimension) must be of "
           "size 1 in order to be duplicated against the batch dimension of the input"},
      {"add weight, order above",
       ADD_UNARY_NODE,
       {freeShape({0, 4})},
       weight({5, 3, 4}),
       ewUnary + "4]" + NV_CL +
           " and a weight of shape [5,3,4], the batch dimension must not be manipulated. Since dimensions are "
           "added at the beginning of a shape with too few dimensions, and since the batch dimension must stay at "
           "location 0, the order of the weight's shape cannot be bigger than that of the input"},
  });
  std::shared_ptr<TcNode> node;
  nvRun({"", CONCAT_NODE, {freeShape({0, 3, 4}), freeShape({0, 3, 2})}, concat(-1), ""}, &node);
  // Validation replaces the negative axis with its resolved value, -1 + 3 = 2, so later readers of
  // the field see a plain index.
  EXPECT_EQ(dynamic_cast<ConcatNode&>(*node).axis, 2);
  nvRun({"", MUL_UNARY_NODE, {freeShape({0, 3, 4})}, weight({1, 3, 4}), ""}, &node);
  // The count follows from the weight shape: 1 * 3 * 4 = 12.
  EXPECT_EQ(node->getNumParameters(), 12);
  nvRun({"", MATMUL_BINARY_NODE, {freeShape({0, 2, 3}), freeShape({0, 3, 5})}, nullptr, ""}, &node);
  EXPECT_EQ(node->getMinApplicableTileOrder(), 4); // the batch of 2 leaves no size-1 dimension
  // The same product with a batch fixed at 1: now a size-1 dimension exists, and the required
  // order drops from 4 to 3.
  nvRun({"", MATMUL_BINARY_NODE, {fixedShape({1, 2, 3}), fixedShape({1, 3, 5})}, nullptr, ""}, &node);
  EXPECT_EQ(node->getMinApplicableTileOrder(), 3);
}

// Covers flattening and activations by table, then the input node by hand, because its shapes are
// altered between calls.
TEST(NodeValidationTest, InputFlattenAndActivationNodes)
{
  // The name is set because the missing-coefficients error quotes it. An empty coefficient list is
  // refused for type "poly" but accepted for "square".
  const auto poly = [](std::string type, std::vector<double> coeffs) {
    return nvSetup<PolyNode>([=](PolyNode& n) {
      n.activationType = type;
      n.coeffs = coeffs;
      n.setName("act");
    });
  };
  // Flatten multiplies the sizes after the batch, 3 * 4 * 5 = 60, and keeps the channel layout
  // flag of its input. Activations pass the shape through unchanged.
  nvCheck({
      {"flatten", FLATTEN_NODE, {freeShape({0, 3, 4, 5})}, nullptr, "[batch,60]" + NV_CL},
      {"flatten, fixed batch",
       FLATTEN_NODE,
       {fixedShape({2, 3, 4, 5}, false)},
       nullptr,
       "[2,60] (channels last: false)"},
      {"flatten, 3-D",
       FLATTEN_NODE,
       {freeShape({0, 4, 5})},
       nullptr,
       "error: Flatten layer must have a 4D input, received the following input: [batch,4,5]" + NV_CL},
      {"square", POLY_NODE, {freeShape({0, 4})}, poly("square", {}), "[batch,4]" + NV_CL},
      {"poly", POLY_NODE, {freeShape({0, 4})}, poly("poly", {1, 2}), "[batch,4]" + NV_CL},
      {"poly without coefficients",
       POLY_NODE,
       {freeShape({0, 4})},
       poly("poly", {}),
       "error: Node Polynomial (act) is a polynomial activation without coefficients"},
      {"approximation", POLY_APPROX_NODE, {freeShape({0, 4, 2})}, nullptr, "[batch,4,2]" + NV_CL},
  });
  TensorCircuit tc;
  const auto in = addInputNode(tc, freeShape({0, 3, 32, 32}, false));
  // The output shape is wiped first, so that the comparison below can succeed only if validation
  // fills it in again.
  in->outputShape = NnDataShape();
  in->stepValidateAndInitPlainInfo();
  EXPECT_EQ(in->outputShape, freeShape({0, 3, 32, 32}, false));
  // An input node answers -1, where the other nodes tested here give positive orders.
  EXPECT_EQ(in->getMinApplicableTileOrder(), -1);
  // A default-made shape is present but has too few dimensions, so the node's assertion fires.
  // With the list cleared below, there is no element 0 and the at(0) call throws std::out_of_range
  // instead.
  in->inputShapes = {NnDataShape()};
  EXPECT_EQ(assertConditionOf([&] { in->stepValidateAndInitPlainInfo(); }), "inputShapes.at(0).getOrder() > 1");
  in->inputShapes.clear();
  EXPECT_THROW(in->stepValidateAndInitPlainInfo(), std::out_of_range);
  // An input node has no forward computation of its own, so a direct call has to throw rather than
  // return a result.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { in->tcComputeForwardPlain({}); }),
            "InputNode::tcComputeForwardPlain should not be called");
}

// Covers nodes that rearrange, add, drop or cut dimensions. With an open batch, dimension 0 must
// stay where it is and keep its open size.
TEST(NodeValidationTest, ShapeNodes)
{
  // The new shape includes the batch. The element counts must agree, 4 * 6 = 24, and so must the
  // channel layout flags, since a reshape is not a layout change.
  const auto reshape = [](NnDataShape s) { return nvSetup<ReshapeNode>([=](ReshapeNode& n) { n.newShape = s; }); };
  // Must list each dimension once. A duplicate, as in {0,1,1}, and an out-of-range entry, as in
  // {0,1,7}, both surface as dimension 2 missing. Moving dimension 0 is allowed only with a fixed
  // batch.
  const auto transpose = [](std::vector<int> p) {
    return nvSetup<TransposeNode>([=](TransposeNode& n) { n.perm = p; });
  };
  // An empty list means dropping the size-1 dimensions, so [batch,1,5,1] becomes [batch,5].
  // Negative axes are resolved before the batch check: -3 on a 3-D input is reported as axis 0.
  // The result must keep at least two dimensions.
  const auto squeeze = [](std::vector<int> a) { return nvSetup<SqueezeNode>([=](SqueezeNode& n) { n.axes = a; }); };
  // Unlike squeeze, an empty list is an error here, as there is nothing to insert.
  const auto unsqueeze = [](std::vector<int> a) {
    return nvSetup<UnsqueezeNode>([=](UnsqueezeNode& n) { n.axes = a; });
  };
  // The three lists are matched by position, so a start without an end makes a vector::at call
  // throw. The end is exclusive: 2 to 7 along axis 1 keeps 5 of the 10 entries, and 7 to 7 leaves
  // size 0, which the shape refuses.
  const auto slice = [](std::vector<int> s, std::vector<int> e, std::vector<int> a) {
    return nvSetup<SliceNode>([=](SliceNode& n) {
      n.starts = s;
      n.ends = e;
      n.axes = a;
    });
  };
  const std::string tr = "error: NN transpose illegal permutation ";
  // In the last slice row the lowest int is written as -2147483647 - 1, because 2147483648 does
  // not fit in an int literal. The distance between that start and that end, 2^32 - 1, is beyond
  // the int range, and the row expects the size assertion to refuse it.
  nvCheck({
      {"reshape", RESHAPE_NODE, {freeShape({0, 4, 6})}, reshape(freeShape({0, 24})), "[batch,24]" + NV_CL},
      {"reshape, count",
       RESHAPE_NODE,
       {freeShape({0, 4, 6})},
       reshape(freeShape({0, 25})),
       "error: NN reshape: existing shape [batch,4,6]" + NV_CL + " and new shape [batch,25]" + NV_CL +
           " have different number of elements"},
      {"reshape, layout",
       RESHAPE_NODE,
       {freeShape({0, 4, 6})},
       reshape(freeShape({0, 24}, false)),
       "assert: inputShapes.at(0).getChannelsLast() == newShape.getChannelsLast()"},
      {"transpose", TRANSPOSE_NODE, {freeShape({0, 2, 3})}, transpose({0, 2, 1}), "[batch,3,2]" + NV_CL},
      {"transpose, batch",
       TRANSPOSE_NODE,
       {freeShape({0, 2, 3})},
       transpose({1, 0, 2}),
       tr + "[1,0,2] for tensor of shape [batch,2,3]" + NV_CL + ", permutation cannot move the batch dimension (0)"},
      {"transpose, order",
       TRANSPOSE_NODE,
       {freeShape({0, 2, 3})},
       transpose({0, 1}),
       tr + "[0,1] for tensor of shape [batch,2,3]" + NV_CL + ", permutation and tensor must have the same order"},
      {"transpose, missing",
       TRANSPOSE_NODE,
       {freeShape({0, 2, 3})},
       transpose({0, 1, 1}),
       tr + "[0,1,1] for tensor of shape [batch,2,3]" + NV_CL +
           ", permutation must include all dimensions, missing dimension 2"},
      {"transpose, out of range",
       TRANSPOSE_NODE,
       {freeShape({0, 2, 3})},
       transpose({0, 1, 7}),
       tr + "[0,1,7] for tensor of shape [batch,2,3]" + NV_CL +
           ", permutation must include all dimensions, missing dimension 2"},
      {"transpose, fixed batch", TRANSPOSE_NODE, {fixedShape({1, 2, 3})}, transpose({1, 0, 2}), "[2,1,3]" + NV_CL},
      {"squeeze", SQUEEZE_NODE, {freeShape({0, 5, 1})}, squeeze({-1}), "[batch,5]" + NV_CL},
      {"squeeze, all", SQUEEZE_NODE, {freeShape({0, 1, 5, 1})}, squeeze({}), "[batch,5]" + NV_CL},
      {"squeeze, batch",
       SQUEEZE_NODE,
       {freeShape({0, 5, 1})},
       squeeze({0}),
       "error: Illegal axis 0 for squeeze, cannot squeeze the batch dimension"},
      {"squeeze, batch from the end",
       SQUEEZE_NODE,
       {freeShape({0, 5, 1})},
       squeeze({-3}),
       "error: Illegal axis 0 for squeeze, cannot squeeze the batch dimension"},
      {"squeeze, to 1-D", SQUEEZE_NODE, {freeShape({0, 1})}, squeeze({1}), "error: NN data shape must be at least 2D"},
      {"squeeze, size 5",
       SQUEEZE_NODE,
       {freeShape({0, 5, 1})},
       squeeze({1}),
       "error: Illegal axis 1 for squeeze with input  [0]=0  [1]=5  [2]=1, dimension size is not 1"},
      {"unsqueeze", UNSQUEEZE_NODE, {freeShape({0, 5})}, unsqueeze({-1}), "[batch,5,1]" + NV_CL},
      {"unsqueeze, batch",
       UNSQUEEZE_NODE,
       {freeShape({0, 5})},
       unsqueeze({0}),
       "error: Illegal axis 0 for unsqueeze, cannot unsqueeze before the batch dimension"},
      {"unsqueeze, empty",
       UNSQUEEZE_NODE,
       {freeShape({0, 5})},
       unsqueeze({}),
       "error: Empty axes were provided to Unsqueeze"},
      {"slice", SLICE_NODE, {freeShape({0, 10, 8})}, slice({2}, {7}, {1}), "[batch,5,8]" + NV_CL},
      {"slice, empty range", SLICE_NODE, {freeShape({0, 10, 8})}, slice({7}, {7}, {1}), "assert: dimSizes.at(dim) > 0"},
      {"slice, batch",
       SLICE_NODE,
       {freeShape({0, 10, 8})},
       slice({0}, {2}, {0}),
       "error: NN data shape batch dim must be of size 0 (representing no size), 2 given"},
      {"slice, short ends",
       SLICE_NODE,
       {freeShape({0, 10, 8})},
       slice({0}, {}, {1}),
       "error: vector::_M_range_check: __n (which is 0) >= this->size() (which is 0)"},
      {"slice, overflowing range",
       SLICE_NODE,
       {freeShape({0, 10, 8})},
       slice({-2147483647 - 1}, {2147483647}, {1}),
       "assert: dimSizes.at(dim) > 0"},
  });
  std::shared_ptr<TcNode> node;
  nvRun({"", SQUEEZE_NODE, {freeShape({0, 5, 1})}, squeeze({-1}), ""}, &node);
  // The axis is stored resolved against the input order: -1 + 3 = 2.
  EXPECT_EQ(dynamic_cast<SqueezeNode&>(*node).axes, std::vector<int>{2});
  nvRun({"", UNSQUEEZE_NODE, {freeShape({0, 5})}, unsqueeze({-1}), ""}, &node);
  // For unsqueeze the axis counts against the order of the output, one more than the input's: -1 +
  // (2 + 1) = 2, which puts the new dimension last.
  EXPECT_EQ(dynamic_cast<UnsqueezeNode&>(*node).axes, std::vector<int>{2});
  EXPECT_EQ(node->getMinApplicableTileOrder(), 3);
}

// Covers sum and mean, which share one node class and differ here by node type.
TEST(NodeValidationTest, ReductionNodes)
{
  // With keep set, the reduced dimension stays with size 1; otherwise it is removed. A 2-D input
  // can therefore be reduced only with keep, as the result would otherwise be 1-D.
  const auto reduce = [](int axis, bool keep) {
    return nvSetup<ReduceNode>([=](ReduceNode& n) {
      n.axis = axis;
      n.keepDims = keep;
    });
  };
  // Axis -1 of [batch,4,5] removes the 5, or turns it into 1 when kept. Reducing over axis 0 is
  // refused for an open batch even when the dimension is kept, but for the fixed shape [3,4,2] it
  // gives [4,2].
  nvCheck({
      {"sum, last", REDUCE_SUM_NODE, {freeShape({0, 4, 5})}, reduce(-1, false), "[batch,4]" + NV_CL},
      {"mean, kept", REDUCE_MEAN_NODE, {freeShape({0, 4, 5})}, reduce(-1, true), "[batch,4,1]" + NV_CL},
      {"sum, to 1-D",
       REDUCE_SUM_NODE,
       {freeShape({0, 4})},
       reduce(1, false),
       "error: Cannot reduce a tensor of shape [batch,4]" + NV_CL +
           " and not keep the reduced dim, tensor must be at least 2D"},
      {"mean, 2-D kept", REDUCE_MEAN_NODE, {freeShape({0, 4})}, reduce(1, true), "[batch,1]" + NV_CL},
      {"sum, batch",
       REDUCE_SUM_NODE,
       {freeShape({0, 4})},
       reduce(0, true),
       "error: Illegal axis for Reduce_Sum, operation cannot be applied along a batch dimension (0) unless a "
       "model-specified fixed batch size is effective."},
      {"mean, fixed batch", REDUCE_MEAN_NODE, {fixedShape({3, 4, 2})}, reduce(0, false), "[4,2]" + NV_CL},
  });
  std::shared_ptr<TcNode> node;
  nvRun({"", REDUCE_SUM_NODE, {freeShape({0, 4, 5})}, reduce(-1, false), ""}, &node);
  // As with concat, the node holds the resolved axis after validation: -1 + 3 = 2.
  EXPECT_EQ(dynamic_cast<ReduceNode&>(*node).axis, 2);
}

} // namespace
} // namespace orvane::test
