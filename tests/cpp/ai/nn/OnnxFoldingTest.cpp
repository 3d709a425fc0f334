/*
 * Checks how the ONNX reader folds chains of scalar arithmetic into polynomial nodes. Small models
 * are built in memory, read into a circuit and compared by node types, by coefficients in
 * ascending powers and by forward results against a formula. Further tests cover a chain that ends
 * the model, the names given to folded polynomials, the limit on the degree, and the parameters of
 * approximation nodes read from fixtures.
 */
#include "OnnxTestUtils.h"
#include "ai/nn/network/NeuralNet.h"
#include "ai/tc/nodes/ElementwiseBroadcastingUnaryNode.h"
#include "ai/tc/nodes/PolyApproxNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "common/ErrorText.h"

#include <gtest/gtest.h>

#include <functional>

namespace orvane::test {
namespace {

// foldingModel returns x [1,1,4,4] -> chain (ending in "y") -> Conv(1x1 filter 1.5) -> "output",
// with scalar initializers s = 0.5, t = 0.25, two = 2, four = 4, one = 1, three = 3 and the
// non-scalar W [1,4,4].
OnnxModelBuilder foldingModel(const std::function<void(OnnxModelBuilder&)>& chain)
{
  OnnxModelBuilder b;
  b.input("x", {1, 1, 4, 4}).output("output");
  // These have an empty shape, which makes them scalars that can fold into coefficients. W below
  // has a shape and one value per element, so it has to stay a weight of its own node.
  b.initializer("s", {}, {0.5}).initializer("t", {}, {0.25}).initializer("two", {}, {2}).initializer("four", {}, {4});
  b.initializer("one", {}, {1}).initializer("three", {}, {3}).initializer("f", {1, 1, 1, 1}, {1.5});
  std::vector<double> w(16);
  // W runs from -0.7 to 0.8. The reference formulas repeat 0.1 * i - 0.7, so the two must change
  // together.
  for (int i = 0; i < 16; ++i)
    w[i] = 0.1 * i - 0.7;
  b.initializer("W", {1, 4, 4}, w);
  // The chain must produce the tensor "y", because the convolution added next reads it. That
  // convolution also ends the folding, so a folded chain is followed by another layer.
  chain(b);
  setInts(b.node("Conv", {"y", "f"}, {"output"}, "conv"), "kernel_shape", {1, 1});
  return b;
}

struct FoldingRow
{
  std::string chain;
  std::function<void(OnnxModelBuilder&)> build;
  std::vector<NodeType> types;
  std::vector<std::vector<double>> polys; // coefficients of each PolyNode, in node order
  // reference of the output at one input value v (the filter multiplies by 1.5)
  std::function<double(double, int)> reference;
};

TEST(OnnxFolding, ChainsBecomeTheFewestNodes)
{
  const std::vector<FoldingRow> rows = {
      {"Mul(x, x)",
       [](OnnxModelBuilder& b) {
         // Both operands are the same tensor, so the product is a square of one input and not a
         // binary node.
         b.node("Mul", {"x", "x"}, {"y"});
       },
       {INPUT_NODE, POLY_NODE, CONV_2D_NODE},
       {{0, 0, 1}},
       [](double v, int) { return 1.5 * v * v; }},
      {"Mul(x, 0.5), Add(., 0.25)",
       [](OnnxModelBuilder& b) {
         b.node("Mul", {"x", "s"}, {"a"});
         b.node("Add", {"a", "t"}, {"y"});
       },
       {INPUT_NODE, POLY_NODE, CONV_2D_NODE},
       {{0.25, 0.5}},
       [](double v, int) { return 1.5 * (0.5 * v + 0.25); }},
      {"Sub(x, 2), Div(., 4)",
       [](OnnxModelBuilder& b) {
         // (v - 2) / 4 is -0.5 + 0.25 * v, so the two steps become one polynomial with
         // coefficients {-0.5, 0.25}.
         b.node("Sub", {"x", "two"}, {"a"});
         b.node("Div", {"a", "four"}, {"y"});
       },
       {INPUT_NODE, POLY_NODE, CONV_2D_NODE},
       {{-0.5, 0.25}},
       [](double v, int) { return 1.5 * (v - 2) / 4; }},
      {"Mul(x, 2), Pow(., 3)",
       [](OnnxModelBuilder& b) {
         // The inner polynomial has a single term, so the power folds into it: (2v)^3 = 8v^3.
         // Compare the row with Add before Pow, which keeps two nodes.
         b.node("Mul", {"x", "two"}, {"a"});
         b.node("Pow", {"a", "three"}, {"y"});
       },
       {INPUT_NODE, POLY_NODE, CONV_2D_NODE},
       {{0, 0, 0, 8}},
       [](double v, int) { return 1.5 * 8 * v * v * v; }},
      {"Mul(x, 1)",
       [](OnnxModelBuilder& b) {
         // A factor of 1 leaves the input unchanged, and no node remains for it.
         b.node("Mul", {"x", "one"}, {"y"});
       },
       {INPUT_NODE, CONV_2D_NODE},
       {},
       [](double v, int) { return 1.5 * v; }},
      {"Mul(x, W)",
       [](OnnxModelBuilder& b) {
         b.node("Mul", {"x", "W"}, {"y"});
       },
       {INPUT_NODE, MUL_UNARY_NODE, CONV_2D_NODE},
       {},
       [](double v, int i) { return 1.5 * v * (0.1 * i - 0.7); }},
      {"Sub(W, x)",
       [](OnnxModelBuilder& b) {
         // Subtraction is not symmetric, so the node must remember that the weight is the left
         // operand; weightIsLeft is checked below.
         b.node("Sub", {"W", "x"}, {"y"});
       },
       {INPUT_NODE, SUB_UNARY_NODE, CONV_2D_NODE},
       {},
       [](double v, int i) { return 1.5 * ((0.1 * i - 0.7) - v); }},
      {"Add(x, Conv1(x))",
       [](OnnxModelBuilder& b) {
         // Both operands of the Add depend on the input, so it becomes a binary node. The value is
         // 1.5 * (v + 1.5 * v) = 1.5 * 2.5 * v.
         setInts(b.node("Conv", {"x", "f"}, {"c"}, "conv1"), "kernel_shape", {1, 1});
         b.node("Add", {"x", "c"}, {"y"});
       },
       {INPUT_NODE, CONV_2D_NODE, ADD_BINARY_NODE, CONV_2D_NODE},
       {},
       [](double v, int) { return 1.5 * 2.5 * v; }},
      {"Mul(0.5, 0.25), Mul(x, .)",
       [](OnnxModelBuilder& b) {
         // A product of two constants is computed while reading, 0.5 * 0.25 = 0.125, and leaves no
         // node of its own.
         b.node("Mul", {"s", "t"}, {"st"});
         b.node("Mul", {"x", "st"}, {"y"});
       },
       {INPUT_NODE, POLY_NODE, CONV_2D_NODE},
       {{0, 0.125}},
       [](double v, int) { return 1.5 * 0.125 * v; }},
      {"Mul(x, 2), Add(., 1), Pow(., 2)",
       [](OnnxModelBuilder& b) {
         // 2v + 1 has two terms, so the square is not expanded into it but starts a second
         // polynomial: {1, 2} followed by {0, 0, 1}.
         b.node("Mul", {"x", "two"}, {"a"});
         b.node("Add", {"a", "one"}, {"p"});
         b.node("Pow", {"p", "two"}, {"y"});
       },
       {INPUT_NODE, POLY_NODE, POLY_NODE, CONV_2D_NODE},
       {{1, 2}, {0, 0, 1}},
       [](double v, int) { return 1.5 * (2 * v + 1) * (2 * v + 1); }},
      {"Neg(x), Mul(., Reciprocal(4))",
       [](OnnxModelBuilder& b) {
         // The reciprocal of a constant is itself a constant, 0.25, and together with the sign it
         // gives the coefficient -0.25.
         b.node("Neg", {"x"}, {"n"});
         b.node("Reciprocal", {"four"}, {"q"});
         b.node("Mul", {"n", "q"}, {"y"});
       },
       {INPUT_NODE, POLY_NODE, CONV_2D_NODE},
       {{0, -0.25}},
       [](double v, int) { return -1.5 * v / 4; }},
      {"Identity(x), Cast(., DOUBLE)",
       [](OnnxModelBuilder& b) {
         // Neither operator changes the values here, so both disappear and the convolution reads
         // the input directly.
         b.node("Identity", {"x"}, {"i"});
         setInt(b.node("Cast", {"i"}, {"y"}), "to", orvane_onnx::TensorProto::DOUBLE);
       },
       {INPUT_NODE, CONV_2D_NODE},
       {},
       [](double v, int) { return 1.5 * v; }},
  };
  // The values run from -1.0 to 0.95, so both signs are covered and a wrong sign or an odd power
  // taken as even would show.
  const DoubleTensor x = [] {
    DoubleTensor t({1, 1, 4, 4});
    for (int i = 0; i < 16; ++i)
      t.at(0, 0, i / 4, i % 4) = 0.13 * i - 1.0;
    return t;
  }();
  for (const FoldingRow& row : rows) {
    SCOPED_TRACE(row.chain);
    TensorCircuit tc = readOnnx(foldingModel(row.build).bytes());
    // Stops on a mismatch, since the checks that follow interpret the nodes of this circuit.
    ASSERT_EQ(nodeTypes(tc), row.types);
    std::vector<std::vector<double>> polys;
    for (int i = 0; i < tc.getNumNodes(); ++i)
      if (const auto* poly = dynamic_cast<const PolyNode*>(&tc.getNode(i))) {
        polys.push_back(poly->coeffs);
        // A folded square is also expected as a general polynomial with coefficients, not as the
        // dedicated square activation.
        EXPECT_EQ(poly->activationType, PolyNode::polyActivation);
      }
    EXPECT_EQ(polys, row.polys);
    for (int i = 0; i < tc.getNumNodes(); ++i) {
      if (const auto* unary = dynamic_cast<const ElementwiseBroadcastingUnaryNode*>(&tc.getNode(i))) {
        // Of the rows with such a node, Mul(x, W) has the weight on the right and Sub(W, x) has it
        // on the left.
        EXPECT_EQ(unary->weightIsLeft, tc.getNode(i).getType() == SUB_UNARY_NODE);
      }
    }
    const DoubleTensor y = forwardPlain(tc, x);
    // Element i sits at row i / 4 and column i % 4, the same order in which W was filled, so i
    // also selects the weight in the references.
    for (int i = 0; i < 16; ++i)
      EXPECT_NEAR(y.at(0, 0, i / 4, i % 4), row.reference(0.13 * i - 1.0, i), 1e-12) << "element " << i;
  }
}

TEST(OnnxFolding, ALastFoldedChainEndsTheCircuit)
{
  OnnxModelBuilder b;
  b.input("x", {1, 3}).output("y").initializer("s", {}, {0.5}).initializer("t", {}, {3});
  b.node("Mul", {"x", "s"}, {"a"});
  // No layer follows this product, so the pending polynomial has to be emitted at the output: 0.5
  // * 3 = 1.5.
  b.node("Mul", {"a", "t"}, {"y"});
  TensorCircuit tc = readOnnx(b.bytes());
  ASSERT_EQ(nodeTypes(tc), (std::vector<NodeType>{INPUT_NODE, POLY_NODE}));
  EXPECT_EQ(dynamic_cast<const PolyNode&>(tc.getNode(1)).coeffs, (std::vector<double>{0, 1.5}));
}

TEST(OnnxFolding, APolynomialIsNamedByTheFileNodesItWasFoldedFrom)
{
  // The reader's polynomials have no name of the file's: the texts name the nodes folded into them
  // (not those computing a constant), else the layer they follow.
  struct Row
  {
    std::string chain;
    std::function<void(OnnxModelBuilder&)> build;
    std::vector<std::string> polys; // each PolyNode's name in the texts, in node order
  };
  const std::vector<Row> rows = {
      {"Mul(x, 0.5), Add(., 0.25)",
       [](OnnxModelBuilder& b) {
         b.node("Mul", {"x", "s"}, {"a"}, "/Mul");
         b.node("Add", {"a", "t"}, {"y"}, "/Add");
       },
       {"Polynomial (/Mul, /Add)"}},
      {"Mul(0.5, 0.25), Mul(x, .)",
       [](OnnxModelBuilder& b) {
         // This node just computes a constant, so its name must not appear in the polynomial's
         // text.
         b.node("Mul", {"s", "t"}, {"st"}, "/constant");
         b.node("Mul", {"x", "st"}, {"y"}, "/Mul");
       },
       {"Polynomial (/Mul)"}},
      {"Mul(x, 2), Add(., 1), Pow(., 2)",
       [](OnnxModelBuilder& b) {
         b.node("Mul", {"x", "two"}, {"a"}, "/Mul");
         b.node("Add", {"a", "one"}, {"p"}, "/Add");
         b.node("Pow", {"p", "two"}, {"y"}, "/Pow");
       },
       {"Polynomial (/Mul, /Add)", "Polynomial (/Pow)"}},
      {"Mul(x, x), Mul(., 0.5) and five more",
       [](OnnxModelBuilder& b) {
         // Seven nodes fold into one polynomial: a square, then additions of 0.25 at odd k and
         // products with 0.5 at even k. The last one writes "y" for the convolution. The long list
         // of names is shortened to the first two and the last.
         b.node("Mul", {"x", "x"}, {"a0"}, "/m0");
         for (int k = 1; k < 7; ++k)
           b.node(k % 2 == 0 ? "Mul" : "Add", {"a" + std::to_string(k - 1), k % 2 == 0 ? "s" : "t"},
                  {k == 6 ? "y" : "a" + std::to_string(k)}, "/m" + std::to_string(k));
       },
       {"Polynomial (/m0, /m1, ..., /m6)"}},
      {"unnamed Mul(x, 0.5), Add(., 0.25)",
       [](OnnxModelBuilder& b) {
         // Clearing the names leaves nothing to list, so the text falls back to the layer before
         // the polynomial, the input x.
         b.node("Mul", {"x", "s"}, {"a"}).set_name("");
         b.node("Add", {"a", "t"}, {"y"}).set_name("");
       },
       {"Polynomial (after input x)"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.chain);
    const TensorCircuit tc = readOnnx(foldingModel(row.build).bytes());
    std::vector<std::string> polys;
    for (int i = 0; i < tc.getNumNodes(); ++i)
      if (tc.getNode(i).getType() == POLY_NODE)
        polys.push_back(NeuralNet::describeLayer(tc.getNode(i)));
    EXPECT_EQ(polys, row.polys);
  }
}

TEST(OnnxFolding, DegreeIsBounded)
{
  struct Row
  {
    std::string chain;
    std::function<void(OnnxModelBuilder&)> build;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"Pow(x, 257)",
       [](OnnxModelBuilder& b) {
         // The input itself counts as degree 1, so the power gives 1 * 257, one above the limit.
         b.node("Pow", {"x", "e257"}, {"y"}, "p");
       },
       "Node p of type Pow raises a polynomial of degree 1 to the power 257.000000, above the supported maximum "
       "degree of 256"},
      {"Pow(x, 3e9)",
       [](OnnxModelBuilder& b) {
         // 3e9 does not fit a 32-bit int, so the exponent has to be compared with the limit before
         // any narrowing. The message shows the full value.
         b.node("Pow", {"x", "e3e9"}, {"y"}, "p");
       },
       "Node p of type Pow raises a polynomial of degree 1 to the power 3000000000.000000, above the supported "
       "maximum degree of 256"},
      {"Pow(x, 200), Mul(., .)",
       [](OnnxModelBuilder& b) {
         // The power alone is within the limit. The product of the two equal factors has degree
         // 200 + 200 = 400, so the error names node m and not p.
         b.node("Pow", {"x", "e200"}, {"a"}, "p");
         b.node("Mul", {"a", "a"}, {"y"}, "m");
       },
       "Node m of type Mul folds into a polynomial of degree 400, above the supported maximum of 256"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.chain);
    OnnxModelBuilder b;
    b.input("x", {1, 3}).output("y");
    // Each model carries all three exponents, though its chain reads just one of them.
    b.initializer("e257", {}, {257}).initializer("e3e9", {}, {3e9}).initializer("e200", {}, {200});
    row.build(b);
    EXPECT_EQ(errorOf<std::runtime_error>([&] { readOnnx(b.bytes()); }), row.message);
  }
  // The limit itself is allowed. Degree 256 needs 257 coefficients, for the powers 0 to 256.
  OnnxModelBuilder ok;
  ok.input("x", {1, 3}).output("y").initializer("e", {}, {256});
  ok.node("Pow", {"x", "e"}, {"y"});
  EXPECT_EQ(dynamic_cast<const PolyNode&>(readOnnx(ok.bytes()).getNode(1)).coeffs.size(), 257u);
}

TEST(OnnxFolding, PolyApproxParametersAsIntegersOrFloats)
{
  struct Row
  {
    std::string file;
    std::string method;
    double minInput, maxInput, scale;
    int numIterations;
  };
  // The goldschmidt row expects an input range of 0 to 0 but has a scale and an iteration count;
  // the reluByRoots rows are the reverse, with scale 1 and no iterations. The values 7.5 and 2.5
  // are exact in binary, so comparing for equality works even if they were stored as floats.
  const std::vector<Row> rows = {
      {"polyapprox_int", "reluByRoots", -10, 10, 1.0, 0},
      {"polyapprox_float", "reluByRoots", -7.5, 7.5, 1.0, 0},
      {"polyapprox_goldschmidt", "goldschmidt", 0, 0, 2.5, 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    TensorCircuit tc;
    NeuralNetOnnxParser(nnFixturePath(row.file + ".onnx"), false, tc);
    // The approximation is expected to be the last node of the circuit. Casting a reference throws
    // std::bad_cast if it is of another type.
    const auto& approx = dynamic_cast<const PolyApproxNode&>(tc.getNode(tc.getNumNodes() - 1));
    EXPECT_EQ(approx.approximationMethod, row.method);
    EXPECT_EQ(approx.minInput, row.minInput);
    EXPECT_EQ(approx.maxInput, row.maxInput);
    EXPECT_EQ(approx.scale, row.scale);
    EXPECT_EQ(approx.numIterations, row.numIterations);
  }
}

} // namespace
} // namespace orvane::test
