// The JSON architecture reader: the nodes and links it builds, the attributes it reads, and a
// failed read leaving the caller's circuit as it was.

#include "JsonTestUtils.h"
#include "ai/tc/nodes/AveragePoolingNode.h"
#include "ai/tc/nodes/BatchNormNode.h"
#include "ai/tc/nodes/ConcatNode.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "common/ErrorText.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace orvane::test {
namespace {

// inputIndexes returns the indexes of the nodes feeding node i, in input order.
std::vector<int> inputIndexes(const TensorCircuit& tc, int i)
{
  // The order of getInputNodes is kept and a node that feeds i twice is listed twice, so comparing
  // the result checks the order of the links as well as their presence.
  std::vector<int> res;
  for (const TcNode* in : tc.getNode(i).getInputNodes())
    res.push_back(in->getIndex());
  return res;
}

// Each row is read into its own circuit and checked for the node types, the shape of the input
// node and a plain chain of links. The rows differ in where the batch input shape stands: on a
// first Conv2D or Dense layer, which then yields an input node and its own node, or on an
// InputLayer, which yields the input node alone.
TEST(JsonReader, SequentialInputFromTheFirstLayerWithABatchInputShape)
{
  struct Row
  {
    std::string name;
    std::vector<std::string> layers;
    std::vector<NodeType> types;
    // The expected shape of node 0, with the null batch size of the document written as 0.
    std::vector<int> inputShape;
  };
  const std::vector<Row> rows = {
      {"Conv2D first",
       {jsonLayer("Conv2D", "c1", jsonConv(2, R"("batch_input_shape": [null, 28, 28, 1])")),
        jsonLayer("SquareActivation", "sq")},
       {INPUT_NODE, CONV_2D_NODE, POLY_NODE},
       {0, 28, 28, 1}},
      {"leading InputLayer consumed, a later one skipped",
       {jsonLayer("InputLayer", "in", R"("batch_input_shape": [null, 784])"), jsonLayer("Dense", "d1", jsonDense(10)),
        jsonLayer("InputLayer", "in2", R"("batch_input_shape": [null, 10])"), jsonLayer("Dense", "d2", jsonDense(3))},
       {INPUT_NODE, FULLY_CONNECTED_NODE, FULLY_CONNECTED_NODE},
       {0, 784}},
      {"input shape from a later layer",
       {jsonLayer("Dense", "d1", jsonDense(4, R"("batch_input_shape": [null, 6])"))},
       {INPUT_NODE, FULLY_CONNECTED_NODE},
       {0, 6}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const TensorCircuit tc = readJson(jsonModel("Sequential", row.layers));
    EXPECT_EQ(nodeTypes(tc), row.types);
    // The input node has no name, even in the row whose InputLayer is called "in"; the Functional
    // test below expects the layer's name instead.
    EXPECT_EQ(tc.getNode(0).getName(), "");
    EXPECT_EQ(tc.getNode(0).inputShapes.at(0), NnDataShape(row.inputShape, true, false));
    // Every node after the input has exactly one producer, the node before it. In the second row
    // d2 is node 2 and is fed by node 1, so the skipped InputLayer leaves no gap in the indexes.
    for (int i = 1; i < tc.getNumNodes(); ++i)
      EXPECT_EQ(inputIndexes(tc, i), std::vector<int>{i - 1});
    EXPECT_TRUE(tc.getConfig().channelsLast);
    // Only an architecture was read, so the circuit must not claim to hold weights.
    EXPECT_FALSE(tc.hasFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS}));
  }
}

// In a Functional model the links come from "inbound_nodes" and not from the order of the layers,
// so one node may feed several others and one may have several inputs.
TEST(JsonReader, FunctionalConnectionsInListedOrder)
{
  // Passed as the last argument of jsonLayer, it makes each layer write its "inbound_nodes".
  const bool f = true;
  // The nodes are numbered in listed order: x is 0, a is 1, b is 2, sum is 3 and cat is 4.
  const std::string doc = jsonModel(
      "Functional",
      {jsonLayer("InputLayer", "x", R"("batch_input_shape": [null, 3])", {}, f),
       jsonLayer("Dense", "a", jsonDense(2), {"x"}, f), jsonLayer("Dense", "b", jsonDense(2), {"x"}, f),
       jsonLayer("Add", "sum", "", {"b", "a"}, f), jsonLayer("Concatenate", "cat", R"("axis": -1)", {"sum", "a"}, f)});
  const TensorCircuit tc = readJson(doc);
  EXPECT_EQ(nodeTypes(tc), (std::vector<NodeType>{INPUT_NODE, FULLY_CONNECTED_NODE, FULLY_CONNECTED_NODE,
                                                  ADD_BINARY_NODE, CONCAT_NODE}));
  EXPECT_EQ(tc.getNode(0).getName(), "x");
  // The sum lists b before a, so its inputs are 2 and then 1; a reader that sorted its links would
  // give 1, 2.
  EXPECT_EQ(inputIndexes(tc, 3), (std::vector<int>{2, 1}));
  EXPECT_EQ(inputIndexes(tc, 4), (std::vector<int>{3, 1}));
  // The negative axis stays as written and is not turned into a position counted from the front.
  // The cast to a reference throws std::bad_cast if the node has another class.
  EXPECT_EQ(dynamic_cast<const ConcatNode&>(tc.getNode(4)).axis, -1);
}

// One document covers the attributes of many layer classes. The InputLayer becomes node 0, so each
// layer's place in the list is also its node index, from grouped at 1 to out at 8.
TEST(JsonReader, LayerAttributes)
{
  const std::string doc = jsonModel(
      "Sequential",
      {jsonLayer("InputLayer", "in", R"("batch_input_shape": [null, 9, 9, 3])"),
       jsonLayer("Conv2D", "grouped", jsonConv(3, R"("groups": 3, "dilation_rate": [1, 1], "activation": "linear")")),
       jsonLayer("Conv2D", "plain",
                 R"("filters": 4, "kernel_size": [2, 3], "strides": [2, 1], "padding": "same",)"
                 R"( "data_format": "channels_last", "use_bias": false, "groups": null, "dilation_rate": 1)"),
       jsonLayer("AveragePooling2D", "pool",
                 R"("pool_size": [2, 2], "strides": [1, 2], "padding": "valid", "data_format": "channels_last")"),
       jsonLayer("PolyActivation", "poly", R"("coefs": [0.5, 0.25, 1.0])"),
       jsonLayer("Activation", "act", R"("activation": "square")"),
       jsonLayer("BatchNormalization", "bn", R"("axis": [3], "epsilon": 0.001, "momentum": 0.99)"),
       jsonLayer("Flatten", "flat"), jsonLayer("Dense", "out", R"("units": 7, "use_bias": false)")});
  const TensorCircuit tc = readJson(doc);
  const auto& grouped = dynamic_cast<const ConvolutionNode&>(tc.getNode(1));
  EXPECT_EQ(grouped.getName(), "grouped");
  EXPECT_EQ(grouped.numFilters, 3);
  EXPECT_EQ(grouped.groups, 3);
  EXPECT_TRUE(grouped.hasBias);
  EXPECT_EQ(grouped.paddingMode, Sliding2DNode::PADDING_MODE_VALID);
  const auto& plain = dynamic_cast<const ConvolutionNode&>(tc.getNode(2));
  // A null "groups" reads as 1, and the single number given for "dilation_rate" is accepted just
  // as the pair in the layer before it.
  EXPECT_EQ(plain.groups, 1);
  EXPECT_FALSE(plain.hasBias);
  // Height and width differ in both the kernel and the strides, so a reader that swapped them
  // would fail here.
  EXPECT_EQ((std::vector<int>{plain.kernelHeight, plain.kernelWidth, plain.strideHeight, plain.strideWidth}),
            (std::vector<int>{2, 3, 2, 1}));
  EXPECT_EQ(plain.paddingMode, Sliding2DNode::PADDING_MODE_SAME);
  const auto& pool = dynamic_cast<const AveragePoolingNode&>(tc.getNode(3));
  EXPECT_EQ((std::vector<int>{pool.kernelHeight, pool.kernelWidth, pool.strideHeight, pool.strideWidth}),
            (std::vector<int>{2, 2, 1, 2}));
  const auto& poly = dynamic_cast<const PolyNode&>(tc.getNode(4));
  EXPECT_EQ(poly.activationType, PolyNode::polyActivation);
  // The node holds the coefficients in the reverse of the document's order: [0.5, 0.25, 1.0] is
  // stored as 1.0, 0.25, 0.5.
  EXPECT_EQ(poly.coeffs, (std::vector<double>{1.0, 0.25, 0.5}));
  EXPECT_EQ(dynamic_cast<const PolyNode&>(tc.getNode(5)).activationType, PolyNode::squareActivation);
  const auto& bn = dynamic_cast<const BatchNormNode&>(tc.getNode(6));
  // The axis is given as the list [3] and read as the plain number 3.
  EXPECT_EQ(bn.axis, 3);
  EXPECT_DOUBLE_EQ(bn.epsilon, 0.001);
  const auto& fc = dynamic_cast<const FcNode&>(tc.getNode(8));
  EXPECT_EQ(fc.outputSize, 7);
  EXPECT_FALSE(fc.hasBias);
}

// The three entry points must build the same circuit, which is checked by comparing what the
// circuits save; the string reader serves as the reference.
TEST(JsonReader, FilesStreamsAndStringsReadAlike)
{
  const ScopedTempDir dir;
  const std::string path = dir.file("arch.json");
  const std::string doc =
      jsonModel("Sequential", {jsonLayer("Dense", "d", jsonDense(2, R"("batch_input_shape": [null, 3])"))});
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read back.
  std::ofstream(path) << doc;
  TensorCircuit fromFile;
  NeuralNetJsonParser::loadArchFromFile(path, fromFile);
  TensorCircuit fromStream;
  std::istringstream in(doc);
  NeuralNetJsonParser::loadArchFromStream(in, fromStream);
  std::ostringstream a;
  std::ostringstream b;
  std::ostringstream c;
  fromFile.save(a);
  fromStream.save(b);
  readJson(doc).save(c);
  EXPECT_EQ(a.str(), c.str());
  EXPECT_EQ(b.str(), c.str());
  // Nothing is written under this name in the temporary directory, so opening it fails and the
  // message carries the system's reason.
  const std::string missing = dir.file("missing.json");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { NeuralNetJsonParser::loadArchFromFile(missing, fromFile); }),
            "Failed to open file " + missing + ": No such file or directory");
  EXPECT_NE(errorOf<std::runtime_error>([&] { readJson(R"({"class_name": "Sequential", )"); }), "<no exception>");
}

TEST(JsonReader, AFailedReadLeavesTheCallersCircuit)
{
  // The documents fail at different points: at an unsupported layer class or activation after a
  // good first layer, for want of any input shape, and in the JSON syntax itself. In the first two
  // a reader that filled the caller's circuit as it went would leave nodes behind.
  const std::vector<std::string> failing = {
      jsonModel("Sequential", {jsonLayer("Dense", "d", jsonDense(2, R"("batch_input_shape": [null, 3])")),
                               jsonLayer("MaxPooling2D", "pool")}),
      jsonModel("Sequential", {jsonLayer("Dense", "d", jsonDense(2, R"("batch_input_shape": [null, 3])")),
                               jsonLayer("Dense", "relu", jsonDense(2, R"("activation": "relu")"))}),
      jsonModel("Sequential", {jsonLayer("Dense", "d", jsonDense(2))}),
      "[1, 2",
  };
  for (std::size_t i = 0; i < failing.size(); ++i) {
    SCOPED_TRACE(i);
    // A fresh circuit for each document keeps one failure from hiding the effect of another.
    TensorCircuit tc = readJson(
        jsonModel("Sequential", {jsonLayer("Dense", "keep", jsonDense(5, R"("batch_input_shape": [null, 4])"))}));
    // This setting is the caller's own, made after the read and before the first snapshot.
    tc.getConfig().verbosity = 2;
    std::ostringstream before;
    tc.save(before);
    EXPECT_NE(errorOf<std::runtime_error>([&] { NeuralNetJsonParser::loadArchFromString(failing[i], tc); }),
              "<no exception>");
    std::ostringstream after;
    tc.save(after);
    EXPECT_EQ(before.str(), after.str());
  }
}

// Reading accepts "same" average pooling in every case here; the refusal comes from the validation
// step, and only where the padding is not zero.
TEST(JsonReader, SameAveragePoolingIsRefusedWhenItPads)
{
  // Builds a one-layer model on a side x side image of one channel, with strides fixed at 2, so
  // that padding, window and side alone decide whether pads arise.
  const auto doc = [](const std::string& padding, const std::string& size, int side) {
    const std::string n = std::to_string(side);
    return jsonModel(
        "Sequential",
        {jsonLayer("AveragePooling2D", "pool",
                   R"("batch_input_shape": [null, )" + n + ", " + n + R"(, 1], "pool_size": )" + size +
                       R"(, "strides": [2, 2], "padding": ")" + padding + R"(", "data_format": "channels_last")")});
  };
  // No pads: "valid", a 1 x 1 window, and "same" where the strides divide the input.
  testing::internal::CaptureStdout();
  readJson(doc("valid", "[2, 2]", 3));
  readJson(doc("same", "[1, 1]", 3));
  // Two windows of 2 at stride 2 cover 2 + 2 = 4 cells, exactly the side, so "same" adds no pads.
  TensorCircuit tc = readJson(doc("same", "[2, 2]", 4));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // No weights are loaded for this circuit, so the flag is set by hand before the forward pass.
  tc.setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
  DoubleTensor x;
  x.init({1, 4, 4, 1}, 1.0);
  EXPECT_EQ(forwardPlain(tc, x).getFlattened(), (std::vector<double>{1.0, 1.0, 1.0, 1.0}));
  // On 3 x 3 the format averages the bottom-right windows over their real cells only (1.0 for
  // an input of ones), which a pooling that counts the pads would make 0.5 and 0.25.
  TensorCircuit padded = readJson(doc("same", "[2, 2]", 3));
  // On a side of 3, "same" asks for two positions, which cover 4 cells; the one missing cell is
  // added after the image, hence 0 up and 1 down, and likewise 0 left and 1 right.
  const std::string err =
      errorOf<std::runtime_error>([&] { StepValidatePlainCircuitAndInitPlainInfo().apply(padded); });
  EXPECT_NE(err.find("AveragePooling2D layer pool has \"same\" padding that pads its 3x3 input (rows 0 up, 1 down; "
                     "columns 0 left, 1 right): that format leaves the pads out of the average"),
            std::string::npos)
      << err;
}

// The first match wins when a value occurs twice, and -1 stands for a value that is not found,
// also in an empty vector.
TEST(JsonReader, IndexInVector)
{
  const std::vector<std::string> v = {"a", "b", "a"};
  EXPECT_EQ(NeuralNetJsonParser::getIndexInVector(v, "a"), 0);
  EXPECT_EQ(NeuralNetJsonParser::getIndexInVector(v, "b"), 1);
  EXPECT_EQ(NeuralNetJsonParser::getIndexInVector(v, "c"), -1);
  EXPECT_EQ(NeuralNetJsonParser::getIndexInVector({}, ""), -1);
}

} // namespace
} // namespace orvane::test
