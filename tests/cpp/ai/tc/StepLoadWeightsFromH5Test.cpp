// The HDF5 weight step on circuits built by hand: the data sets each node type reads, the layouts
// they are stored in, and the flag.

#include "TcTestUtils.h"
#include "ai/H5TestFiles.h"
#include "ai/tc/nodes/BatchNormNode.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/steps/StepLoadWeightsFromH5.h"
#include "ai/weights/H5Parser.h"
#include "common/ErrorText.h"

#include <gtest/gtest.h>

#include <typeinfo>

namespace orvane::test {
namespace {

// H5StepFile is a weight file in a fresh directory removed with it.
class H5StepFile
{
public:
  /// Adds a float64 data set holding start, start + 1, ... in row-major order.
  void add(const std::string& name, const std::vector<uint64_t>& extents, double start = 0)
  {
    // The element count is the product of the extents, so {3, 3, 2, 4} gives 72 values, and an
    // empty extents list would give a single value.
    uint64_t n = 1;
    for (uint64_t e : extents)
      n *= e;
    std::vector<double> values(n);
    for (uint64_t i = 0; i < n; ++i)
      values[i] = start + static_cast<double>(i);
    // Repeated calls write to the same path, so one file gathers the data sets of several nodes.
    // The values are whole numbers that a double holds exactly, which lets the tests compare with
    // EXPECT_EQ instead of a tolerance.
    writeH5DataSet(path(), name, extents, H5Kind::FLOAT64, values);
  }

  std::string path() const { return dir.file("w.h5"); }

private:
  // Owns the directory that holds the file, so the H5StepFile has to outlive the parser's use of
  // it.
  ScopedTempDir dir;
};

// counting returns start, start + 1, ... of n values.
std::vector<double> counting(int n, double start = 0)
{
  // Follows the same sequence as H5StepFile::add, so equality with counting(n, start) shows both
  // that the right data set was read and that its element order was kept.
  std::vector<double> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = start + i;
  return v;
}

// Links the new node to the last one in the circuit, so successive calls build a chain. The
// circuit must already hold a node, because the index getNumNodes() - 1 would otherwise be -1. The
// returned reference stays valid through the circuit's ownership of the node, and a type that does
// not build a T ends in std::bad_cast.
template <class T>
T& addNamed(TensorCircuit& tc, NodeType type, const std::string& name)
{
  std::shared_ptr<TcNode> node = tc.addNode(type, {tc.getNodePtr(tc.getNumNodes() - 1)});
  node->setName(name);
  return dynamic_cast<T&>(*node);
}

// The data set names carry the node's name twice, followed by the weight's own name. The kernel
// holds 0 to 39 and the bias 100 to 109, so a mix-up of the two would show in the values.
TEST(StepLoadWeightsFromH5Test, FullyConnectedKernelAndBias)
{
  H5StepFile file;
  file.add("dense_1/dense_1/kernel:0", {4, 10});
  file.add("dense_1/dense_1/bias:0", {10}, 100);
  TensorCircuit tc;
  addInputNode(tc, freeShape({0, 4}));
  auto& fc = addNamed<FcNode>(tc, FULLY_CONNECTED_NODE, "dense_1");
  // Set by hand because no validation step runs before the load; it agrees with the kernel's
  // second extent and the bias length.
  fc.outputSize = 10;
  const H5Parser parser(file.path());
  StepLoadWeightsFromH5(parser).apply(tc);
  EXPECT_TRUE(tc.hasFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS}));
  EXPECT_EQ(fc.getPlainWeights().at(0).getShape(), (std::vector<int>{4, 10}));
  EXPECT_EQ(fc.getPlainWeights().at(0).getFlattened(false), counting(40));
  EXPECT_EQ(fc.getPlainWeights().at(1).getShape(), (std::vector<int>{10}));
  EXPECT_EQ(fc.getPlainWeights().at(1).getFlattened(false), counting(10, 100));
}

// One circuit holds three convolutions in a chain, so a single apply has to choose the layout and
// the bias handling for each node separately.
TEST(StepLoadWeightsFromH5Test, ConvolutionLayouts)
{
  H5StepFile file;
  file.add("plain/plain/kernel:0", {3, 3, 2, 4});
  file.add("plain/plain/bias:0", {4}, 50);
  file.add("nobias/nobias/kernel:0", {1, 1, 4, 2});
  file.add("nobias/nobias/bias:0", {2});
  // Height 2 and width 3 differ on purpose of the shape check below: swapping them would change
  // the shape. The third extent is 1 because the 2 incoming channels are split over 2 groups.
  file.add("dw/dw/kernel:0", {2, 3, 1, 2});
  file.add("dw/dw/bias:0", {2}, 7);
  TensorCircuit tc;
  addInputNode(tc, freeShape({0, 6, 6, 2}));
  auto& plain = addNamed<ConvolutionNode>(tc, CONV_2D_NODE, "plain");
  plain.numFilters = 4;
  auto& nobias = addNamed<ConvolutionNode>(tc, CONV_2D_NODE, "nobias");
  nobias.numFilters = 2;
  nobias.hasBias = false;
  auto& dw = addNamed<ConvolutionNode>(tc, CONV_2D_NODE, "dw");
  dw.numFilters = 2;
  dw.groups = 2;
  const H5Parser parser(file.path());
  StepLoadWeightsFromH5(parser).apply(tc);

  EXPECT_EQ(plain.getPlainWeights().at(0).getShape(), (std::vector<int>{3, 3, 2, 4}));
  EXPECT_EQ(plain.getPlainWeights().at(0).getFlattened(false), counting(72));
  // The file's bias of extents {4} gains a leading dimension here, whereas the fully connected
  // node keeps its bias one-dimensional.
  EXPECT_EQ(plain.getPlainWeights().at(1).getShape(), (std::vector<int>{1, 4}));
  EXPECT_EQ(plain.getPlainWeights().at(1).getFlattened(false), counting(4, 50));
  // Without bias only the kernel is read; the file's bias stays unused.
  EXPECT_EQ(nobias.getPlainWeights().at(0).getShape(), (std::vector<int>{1, 1, 4, 2}));
  EXPECT_EQ(nobias.getPlainWeights().at(1).size(), 0);
  // Grouped: [h, w, channels per group, filters] becomes [h, w, filters, channels per group].
  const DoubleTensor& k = dw.getPlainWeights().at(0);
  ASSERT_EQ(k.getShape(), (std::vector<int>{2, 3, 2, 1}));
  // The file's value at [i, j, 0, f] is (i * 3 + j) * 2 + f, and it must now be found at [i, j, f,
  // 0]. For i = 1, j = 2, f = 1 that is 5 * 2 + 1 = 11, the last of the 12 values.
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j)
      for (int f = 0; f < 2; ++f)
        EXPECT_EQ(k.at(i, j, f, 0), (i * 3 + j) * 2 + f);
  EXPECT_EQ(dw.getPlainWeights().at(1).getFlattened(false), counting(2, 7));
}

TEST(StepLoadWeightsFromH5Test, BatchNormFourWeightsByName)
{
  H5StepFile file;
  // Parallel to the weights list further down: entry i here must end up in the weight named by
  // entry i there. The start value 10 * i tells them apart, so gamma holds 20, 21, 22 and has to
  // arrive in scales.
  const std::vector<std::string> dataSets = {"moving_mean", "moving_variance", "gamma", "beta"};
  for (std::size_t i = 0; i < dataSets.size(); ++i)
    file.add("bn/bn/" + dataSets[i] + ":0", {3}, 10.0 * static_cast<double>(i));
  TensorCircuit tc;
  addInputNode(tc, freeShape({0, 3}));
  auto& bn = addNamed<BatchNormNode>(tc, BATCH_NORM_NODE, "bn");
  const H5Parser parser(file.path());
  StepLoadWeightsFromH5(parser).apply(tc);
  const std::vector<std::string> weights = {"means", "vars", "scales", "biases"};
  for (std::size_t i = 0; i < weights.size(); ++i) {
    SCOPED_TRACE(weights[i]);
    // The slot is looked up by name, so the check does not depend on the order of the node's
    // weights.
    const DoubleTensor& w = bn.getPlainWeights().at(bn.getWeightIndexByName(weights[i]));
    EXPECT_EQ(w.getShape(), (std::vector<int>{3}));
    EXPECT_EQ(w.getFlattened(false), counting(3, 10.0 * static_cast<double>(i)));
  }
}

TEST(StepLoadWeightsFromH5Test, FlagSetWithoutWeightedNodes)
{
  H5StepFile file;
  // The file comes into being only through add, so one data set that no node reads is enough to
  // give the parser something to open.
  file.add("unused", {1});
  TensorCircuit tc;
  addInputNode(tc, freeShape({0, 3}));
  tc.addNode(POLY_NODE, {tc.getNodePtr(0)});
  const H5Parser parser(file.path());
  StepLoadWeightsFromH5(parser).apply(tc);
  EXPECT_TRUE(tc.hasFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS}));
}

// The unsupported node follows a loadable one, so a step that stored weights while walking the
// circuit would leave the first node filled when it throws.
TEST(StepLoadWeightsFromH5Test, AnUnsupportedNodeStoresNothing)
{
  H5StepFile file;
  file.add("dense/dense/kernel:0", {3, 2});
  file.add("dense/dense/bias:0", {2});
  TensorCircuit tc;
  addInputNode(tc, freeShape({0, 3}));
  auto& fc = addNamed<FcNode>(tc, FULLY_CONNECTED_NODE, "dense");
  fc.outputSize = 2;
  addNamed<TcNode>(tc, MATMUL_UNARY_NODE, "mm");
  const H5Parser parser(file.path());
  const StepLoadWeightsFromH5 step(parser);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { StepLoadWeightsFromH5(parser).apply(tc); }),
            "Loading weights from H5 for node of type Matrix_Multiplication_Unary is not supported");
  // The weight slot exists from construction and holds an empty tensor until a load fills it.
  EXPECT_EQ(fc.getPlainWeights().at(0).size(), 0);
  EXPECT_FALSE(tc.hasFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS}));
  // The node loaders refuse another node class.
  EXPECT_THROW(step.loadWeightsForConvolution(fc), std::bad_cast);
  // Called directly, the loader fills this node even though the run over the whole circuit failed.
  step.loadWeightsForFc(fc);
  EXPECT_EQ(fc.getPlainWeights().at(1).getShape(), (std::vector<int>{2}));
}

} // namespace
} // namespace orvane::test
