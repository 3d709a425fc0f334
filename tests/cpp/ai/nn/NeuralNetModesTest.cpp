// Network modes: the mode names and their tests, the architecture rules that admit each
// convolution mode, and the preparation of a circuit for a mode.

#include "ai/nn/modes/NeuralNetArch.h"
#include "ai/nn/modes/NeuralNetModes.h"
#include "ai/tc/TcTestUtils.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/AveragePoolingNode.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "ai/tc/nodes/ReshapeNode.h"
#include "ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"
#include "common/ErrorText.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

TEST(NeuralNetModesTest, NamesAreTheConstantOrTheNumberedForm)
{
  // A negative number selects the bare constant without a suffix. Zero is an ordinary number, so 0
  // gives "regular_0D" and not "regular".
  EXPECT_EQ(NeuralNetModes::getConvInterExtSizePlanName(-1), "conv_inter_ext_size_plan");
  EXPECT_EQ(NeuralNetModes::getConvInternalStrideFlatteningName(4), "conv_internal_stride_flattening_4D");
  EXPECT_EQ(NeuralNetModes::getRegularName(0), "regular_0D");
  EXPECT_EQ(NeuralNetModes::getRegularName(3), "regular_3D");
  EXPECT_EQ(NeuralNetModes::getConvInternalStrideName(2), "conv_internal_stride_2D");
  EXPECT_EQ(NeuralNetModes::getRegularName(-1), NeuralNetModes::regular);
  EXPECT_EQ(NeuralNetModes::convImageToCol, "conv_image_to_col");
}

TEST(NeuralNetModesTest, TestsArePrefixTests)
{
  struct Row
  {
    std::string name;
    // strideFlattening implies stride in these rows, because "conv_internal_stride" is itself a
    // prefix of "conv_internal_stride_flattening". Code that tells the two apart has to ask for
    // the flattening first.
    bool regular, interExt, stride, strideFlattening;
  };
  // "regular_x" passes since anything may follow the prefix, while "regula" is one letter short
  // and fails. The empty name and the image-to-column name satisfy none of the four tests.
  const Row rows[] = {
      {"regular", true, false, false, false},
      {"regular_x", true, false, false, false},
      {"regula", false, false, false, false},
      {"conv_inter_ext_size_plan_4D", false, true, false, false},
      {"conv_internal_stride_2D", false, false, true, false},
      {"conv_internal_stride_flattening_2D", false, false, true, true},
      {"conv_image_to_col", false, false, false, false},
      {"", false, false, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(NeuralNetModes::isRegular(r.name), r.regular);
    EXPECT_EQ(NeuralNetModes::isConvInterExtSizePlan(r.name), r.interExt);
    EXPECT_EQ(NeuralNetModes::isConvInternalStride(r.name), r.stride);
    EXPECT_EQ(NeuralNetModes::isConvInternalStrideFlattening(r.name), r.strideFlattening);
  }
}

// ---------------------------------------------------------------- architecture rules

// ArchNet builds a small network node by node; every node is fed by the last one unless told.
class ArchNet
{
public:
  TensorCircuit tc;
  // Index of the node added most recently. It is public so that a test can save it before
  // branching and name an earlier node as an input later.
  int last = -1;

  explicit ArchNet(const std::vector<int>& inputSizes) { last = addInputNode(tc, freeShape(inputSizes))->getIndex(); }

  // Kernel and stride are square and the same padding goes on all four sides. Like the other
  // builders it returns *this for chaining, and the new node becomes last.
  ArchNet& conv(int kernel, int stride, int filters, int pad = 0)
  {
    auto& n = add<ConvolutionNode>(CONV_2D_NODE, {last});
    n.kernelHeight = n.kernelWidth = kernel;
    n.strideHeight = n.strideWidth = stride;
    n.numFilters = filters;
    n.padding = Padding2d(pad, pad, pad, pad);
    return *this;
  }
  // An empty from means the last node; a test that branches passes the source index explicitly.
  ArchNet& pool(int kernel, int stride, std::vector<int> from = {})
  {
    auto& n = add<AveragePoolingNode>(AVERAGE_POOLING_NODE, from.empty() ? std::vector<int>{last} : from);
    n.kernelHeight = n.kernelWidth = kernel;
    n.strideHeight = n.strideWidth = stride;
    return *this;
  }
  ArchNet& square()
  {
    add<PolyNode>(POLY_NODE, {last}).activationType = PolyNode::squareActivation;
    return *this;
  }
  ArchNet& flatten()
  {
    // TcNode is enough as the requested class here, because no field of the flatten node has to be
    // set.
    add<TcNode>(FLATTEN_NODE, {last});
    return *this;
  }
  ArchNet& fc(int outputSize)
  {
    add<FcNode>(FULLY_CONNECTED_NODE, {last}).outputSize = outputSize;
    return *this;
  }
  // Both inputs are given by index, in order, since an addition joins two branches and last can
  // name only one of them.
  ArchNet& addBinary(int a, int b)
  {
    add<TcNode>(ADD_BINARY_NODE, {a, b});
    return *this;
  }
  ArchNet& reshape(const std::vector<int>& sizes)
  {
    add<ReshapeNode>(RESHAPE_NODE, {last}).newShape = freeShape(sizes);
    return *this;
  }
  // Call this once all nodes are in place: the step validates the finished circuit and fills the
  // plain information, such as the input shapes, which later checks read. The result refers to the
  // object the chain began with, so a chain that starts from a temporary must be copied into a
  // variable within the same statement.
  ArchNet& validated()
  {
    StepValidatePlainCircuitAndInitPlainInfo().apply(tc);
    return *this;
  }

private:
  template <class T>
  T& add(NodeType type, const std::vector<int>& from)
  {
    // Indices are turned into shared node pointers, keeping the order of from, because the
    // circuit's addNode takes its inputs as pointers.
    std::vector<std::shared_ptr<TcNode>> inputs;
    for (int i : from)
      inputs.push_back(tc.getNodePtr(i));
    std::shared_ptr<TcNode> n = tc.addNode(type, inputs);
    last = n->getIndex();
    // The cast to a reference throws std::bad_cast if the circuit made a node of another class for
    // this type, so a wrong pairing of T and type fails at once.
    return dynamic_cast<T&>(*n);
  }
};

TEST(NeuralNetArchTest, ApplicabilityOfTheConvolutionModes)
{
  struct Row
  {
    std::string name;
    // Holds a recipe instead of a network, so each circuit is built only when its row runs, inside
    // that row's trace.
    std::function<ArchNet()> make;
    // stride is the expected answer for both the internal-stride mode and its flattening variant,
    // which agree in every row.
    bool interExt, stride, imageToCol;
  };
  const auto cnn = [](int kernel, int stride, int size = 8, int channels = 1, int pad = 0) {
    // The inner lambda copies the parameters, because it runs long after the call to cnn has
    // returned. Its deduced return type drops the reference that fc returns, so the caller
    // receives a copy of the network and not a reference to a dead temporary.
    return [=] { return ArchNet({0, size, size, channels}).conv(kernel, stride, 2, pad).square().flatten().fc(3); };
  };
  // The first four rows vary the stride: 1, 2 and 4 are admitted by the internal-stride modes and
  // 3 is not. The stride 3 row uses size 9 so that the kernel fits evenly, (9 - 3) / 3 + 1 = 3
  // positions per side. The padded row keeps its size: (8 + 2 - 3) / 1 + 1 = 8.
  const Row rows[] = {
      {"stride 1", cnn(2, 1), true, true, true},
      {"stride 2", cnn(2, 2), true, true, true},
      {"stride 3", cnn(3, 3, 9), true, false, true},
      {"stride 4", cnn(4, 4), true, true, true},
      {"three channels", cnn(2, 2, 8, 3), true, true, false},
      {"padded", cnn(3, 1, 8, 1, 1), true, true, false},
      {"two convolutions",
       [] {
         return ArchNet({0, 8, 8, 1}).conv(2, 2, 2).conv(2, 2, 2).flatten().fc(3);
       },
       true, true, false},
      {"activation before the convolution",
       [] {
         return ArchNet({0, 8, 8, 1}).square().conv(2, 2, 2).flatten().fc(3);
       },
       true, true, false},
      {"pooling only",
       [] {
         return ArchNet({0, 8, 8, 2}).pool(2, 2).flatten().fc(3);
       },
       true, true, false},
      {"broadcast addition",
       [] {
         ArchNet net({0, 8, 8, 2});
         net.conv(2, 2, 2);
         // The index is saved because the next builder call moves last on to its own node.
         const int conv = net.last;
         // The convolution turns 8x8 into 4x4 with two channels, and the pooling with kernel 4
         // reduces that to 1x1. The addition therefore has to stretch its second input, which is
         // what rules the internal-stride modes out.
         net.pool(4, 4, {conv}).addBinary(conv, net.last).flatten().fc(3);
         return net;
       },
       true, false, false},
      {"equal addition",
       [] {
         ArchNet net({0, 8, 8, 2});
         net.conv(2, 2, 2);
         const int conv = net.last;
         // The square keeps the 4x4x2 shape, so both inputs of the addition agree and nothing is
         // broadcast. This is the counterpart of the row above and keeps the internal-stride
         // modes.
         net.square().addBinary(conv, net.last).flatten().fc(3);
         return net;
       },
       true, true, false},
      {"reshape that changes the shape",
       [] {
         // The convolution leaves 4 * 4 * 2 = 32 values per sample, so this reshape does the work
         // of a flatten and no flatten node is needed before the fully connected one.
         return ArchNet({0, 8, 8, 1}).conv(2, 2, 2).reshape({0, 32}).fc(3);
       },
       true, false, false},
      {"reshape that keeps the shape",
       [] {
         return ArchNet({0, 8, 8, 1}).conv(2, 2, 2).reshape({0, 4, 4, 2}).flatten().fc(3);
       },
       true, true, false},
      {"no convolution or pooling",
       [] {
         return ArchNet({0, 4}).fc(4).square().fc(2);
       },
       false, false, false},
      {"image without convolution",
       [] {
         return ArchNet({0, 4, 4, 1}).square().flatten().fc(2);
       },
       false, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ArchNet net = r.make();
    // The applicability checks run on a validated circuit; the plain information must be there
    // before they are asked.
    net.validated();
    const NeuralNetArch arch;
    EXPECT_EQ(arch.isConvInterExtSizePlanModeApplicable(net.tc), r.interExt);
    EXPECT_EQ(arch.isConvInternalStrideModeApplicable(net.tc), r.stride);
    EXPECT_EQ(arch.isConvInternalStrideFlatteningModeApplicable(net.tc), r.stride);
    EXPECT_EQ(arch.isConvImageToColModeApplicable(net.tc), r.imageToCol);
  }
}

TEST(NeuralNetArchTest, AlignToModeRefusesAnInapplicableModeAndLeavesTheCircuitUnchanged)
{
  struct Row
  {
    std::string mode;
    std::string message;
  };
  const std::string tail = " mode is not applicable with respect to the NN architecture";
  // The message names the mode's family without its number, so the bare and the "_4D" stride names
  // share one text. The flattening name also passes the stride prefix test, yet it must get its
  // own message.
  const Row rows[] = {
      {"conv_inter_ext_size_plan_4D", "NN convInterExtSizePlan" + tail},
      {"conv_internal_stride", "NN convInternalStride" + tail},
      {"conv_internal_stride_4D", "NN convInternalStride" + tail},
      {"conv_internal_stride_flattening_5D", "NN convInternalStrideFlattening" + tail},
      {"conv_image_to_col", "NN convImageToCol" + tail},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mode);
    // A network with neither convolution nor pooling, for which none of the convolution modes
    // applies.
    ArchNet net = ArchNet({0, 4}).fc(4).square().fc(2).validated();
    const std::string before = bytesOf(net.tc);
    EXPECT_EQ(errorOf<std::runtime_error>([&] { NeuralNetArch().alignToMode(r.mode, net.tc); }), r.message);
    // Equal bytes show that the refusal comes before any change to the circuit, so a caller may go
    // on to try another mode with it.
    EXPECT_EQ(bytesOf(net.tc), before);
  }
}

TEST(NeuralNetArchTest, AlignToModeAcceptsTheRegularModesOfALegalCircuit)
{
  for (const std::string& mode : {std::string("regular"), NeuralNetModes::getRegularName(3)}) {
    SCOPED_TRACE(mode);
    ArchNet net = ArchNet({0, 4}).fc(4).square().fc(2).validated();
    EXPECT_NO_THROW(NeuralNetArch().alignToMode(mode, net.tc));
    EXPECT_TRUE(net.tc.hasFlags({TensorCircuit::FLAG_INIT_ARCH}));
  }
  // A circuit of the input node alone is not legal; its check's error comes first.
  TensorCircuit lone;
  addInputNode(lone, freeShape({0, 4}));
  // errorOf returns "<no exception>" when nothing is thrown. Comparing against that asks only for
  // some runtime_error and leaves its wording open.
  EXPECT_NE(errorOf<std::runtime_error>([&] { NeuralNetArch().alignToMode("regular", lone); }), "<no exception>");
}

TEST(NeuralNetArchTest, OnlyTheExactImageToColumnNameMovesTheFlattenNextToTheConvolution)
{
  // conv -> square -> flatten -> fc: the image-to-column placement puts the flatten right after
  // the convolution; any other name, a numbered "conv_image_to_col_2D" included, keeps it before
  // the fully connected node.
  struct Row
  {
    std::string mode;
    NodeType afterConvolution;
  };
  const Row rows[] = {{"conv_image_to_col", FLATTEN_NODE},
                      {"conv_image_to_col_2D", POLY_NODE},
                      {"conv_inter_ext_size_plan_4D", POLY_NODE}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mode);
    ArchNet net = ArchNet({0, 8, 8, 1}).conv(2, 2, 2).square().flatten().fc(3).validated();
    NeuralNetArch().alignToMode(r.mode, net.tc);
    // The network is one chain of five nodes, so it has a single topological order: position 0 is
    // the input, 1 the convolution and 4 the fully connected node. Only positions 2 and 3 can
    // trade places between the modes.
    const std::vector<int> order = net.tc.getGraph().getTopologicalOrder();
    ASSERT_EQ(order.size(), 5u);
    EXPECT_EQ(net.tc.getNode(order[1]).getType(), CONV_2D_NODE);
    EXPECT_EQ(net.tc.getNode(order[2]).getType(), r.afterConvolution);
    // The plain information follows the new order: the fully connected node reads a flat input.
    EXPECT_EQ(net.tc.getNode(order[4]).inputShapes.at(0).getOrder(), 2);
  }
}

} // namespace
} // namespace orvane::test
