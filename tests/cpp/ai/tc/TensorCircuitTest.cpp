/*
 * Checks how a tensor circuit keeps its node list, the links between its nodes and its graph in
 * step while nodes are added, removed, moved, merged, replaced or copied. Each test builds a small
 * circuit node by node; validation runs only where shapes, weights or computed values matter.
 * Indices follow the order of addition, so the expected inbound lists can be read off the build
 * order. Refusals are compared by message, by the text of the failed assertion or by exception
 * type, and some cases break several rules at once to pin which check comes first.
 */
#include "ai/tc/TcTestUtils.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "ai/tc/nodes/ReshapeNode.h"
#include "ai/tc/nodes/SliceNode.h"
#include "ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

// tcInbound returns the graph's inbound list of node n.
std::vector<int> tcInbound(const TensorCircuit& tc, int n) { return tc.getGraph().getInboundNodes(n); }

// tcCnn adds input [0,6,6,1] -> convolution -> square -> flatten -> fully connected (unvalidated).
void tcCnn(TensorCircuit& tc)
{
  // The nodes get the indices input 0, convolution 1, square 2, flatten 3 and fully connected 4;
  // the placement and leading-node tests use these numbers directly.
  const auto in = addInputNode(tc, freeShape({0, 6, 6, 1}));
  const auto conv = tc.addNode(CONV_2D_NODE, {in});
  const auto sq = tc.addNode(POLY_NODE, {conv});
  // addNode returns the base type, so a cast is needed to reach activationType.
  std::dynamic_pointer_cast<PolyNode>(sq)->activationType = PolyNode::squareActivation;
  const auto flat = tc.addNode(FLATTEN_NODE, {sq});
  tc.addNode(FULLY_CONNECTED_NODE, {flat});
}

TEST(TensorCircuitTest, AddAndConnect)
{
  TensorCircuit tc;
  const auto in = addInputNode(tc, freeShape({0, 4}));
  const auto a = tc.addNode(POLY_NODE, {in});
  const auto b = tc.addNode(POLY_NODE, {in});
  // The inputs are passed as {b, a}, against the order of creation, so that the checks can tell
  // argument order from index order: the inbound list must read 2, 1.
  const auto add = tc.addNode(ADD_BINARY_NODE, {b, a});
  EXPECT_EQ(tc.getNumNodes(), 4);
  EXPECT_EQ(add->getIndex(), 3);
  EXPECT_EQ(&add->getTensorCircuit(), &tc);
  ASSERT_EQ(add->getInputNodes().size(), 2u);
  EXPECT_EQ(add->getInputNodes()[0], b.get());
  EXPECT_EQ(add->getInputNodes()[1], a.get());
  // The input's consumers are listed in the order in which they were linked, a before b.
  EXPECT_EQ(in->getOutputNodes(), (std::vector<TcNode*>{a.get(), b.get()}));
  EXPECT_EQ(tcInbound(tc, 3), (std::vector<int>{2, 1}));
  EXPECT_EQ(tc.getNumNodes(POLY_NODE), 2);
  // The set form sums over the types: two activations and one input give 3.
  EXPECT_EQ(tc.getNumNodes(std::set<NodeType>{POLY_NODE, INPUT_NODE}), 3);
  EXPECT_EQ(tc.getInputNodeIndex(), 0);
  EXPECT_EQ(tc.getNodesFedByInput(), (std::vector<int>{1, 2}));
  EXPECT_EQ(tc.getLastNodeIndex(), 3);
  EXPECT_EQ(&tc.getNode(1), a.get());
  // Valid indices run from 0 to 3, so 4 is the first one past the end.
  EXPECT_THROW(tc.getNode(4), std::out_of_range);
  EXPECT_THROW(tc.connectNodes(0, 9), std::out_of_range);
  EXPECT_FALSE(in->isFirstNode() && !a->isFirstNode());
  // A first node is one fed by the input: a is, while add takes only the two activations.
  EXPECT_TRUE(a->isFirstNode());
  EXPECT_FALSE(add->isFirstNode());
  // connectNodesByGraph rebuilds the same links.
  tc.connectNodesByGraph();
  // The rebuild has to keep the argument order of add's inputs and replace the old links, not
  // append to them: the input would otherwise list 4 consumers instead of 2.
  EXPECT_EQ(add->getInputNodes()[0], b.get());
  EXPECT_EQ(in->getOutputNodes().size(), 2u);
  // An input of another circuit is refused.
  TensorCircuit other;
  // The node in belongs to tc, and its index 0 does not exist in the empty circuit. The failed
  // call must also leave no half-added node behind.
  EXPECT_THROW(other.addNode(POLY_NODE, {in}), std::out_of_range);
  EXPECT_EQ(other.getNumNodes(), 0);
  EXPECT_THROW(tc.addNode(static_cast<NodeType>(1), {}), std::runtime_error);
  // The node list and the graph are counted separately, because a throw between adding to one and
  // to the other would leave them out of step.
  EXPECT_EQ(tc.getNumNodes(), 4);
  EXPECT_EQ(tc.getGraph().getNumNodes(), 4);
}

// Nodes are addressed by position, so taking one from the middle would shift those behind it. Here
// node 1 is first refused while node 2 follows it, then node 2, last and without links, is
// removed, and node 1 is refused again: it is now the last but still linked to the input.
TEST(TensorCircuitTest, RemoveNodeOnlyTheLastUnlinked)
{
  TensorCircuit tc;
  const auto in = addInputNode(tc, freeShape({0, 4}));
  tc.addNode(POLY_NODE, {in});
  tc.addNode(SLICE_NODE, {});
  EXPECT_EQ(errorOf<std::runtime_error>([&] { tc.removeNode(1); }), "not supported yet");
  EXPECT_THROW(tc.removeNode(3), std::out_of_range);
  tc.removeNode(2);
  EXPECT_EQ(tc.getNumNodes(), 2);
  EXPECT_EQ(tc.getGraph().getNumNodes(), 2);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { tc.removeNode(1); }), "not supported yet");
}

// Each row builds a circuit and names the first error that validateLegalSimpleCircuit must report.
// Some rows break more than one rule, which fixes the order of the checks: two unlinked inputs are
// also two components, yet the input count is what gets reported.
TEST(TensorCircuitTest, LegalityChecksInOrder)
{
  struct Row
  {
    std::string name;
    std::function<void(TensorCircuit&)> build;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"empty", [](TensorCircuit&) {}, "Tensor circuit is empty"},
      {"two inputs",
       [](TensorCircuit& tc) {
         addInputNode(tc, freeShape({0, 4}));
         addInputNode(tc, freeShape({0, 4}));
       },
       "Tensor circuit must contain a single input node"},
      {"no input",
       [](TensorCircuit& tc) {
         // The two activations are linked to each other, so the circuit is one component and lacks
         // only its input. The first node is not an input either, but the count is reported before
         // the position.
         const auto a = tc.addNode(POLY_NODE, {});
         tc.addNode(POLY_NODE, {a});
       },
       "Tensor circuit must contain a single input node"},
      {"input second",
       [](TensorCircuit& tc) {
         const auto a = tc.addNode(POLY_NODE, {});
         const auto in = addInputNode(tc, freeShape({0, 4}));
         // The link runs from index 1 to index 0. The circuit thus has a single input and a single
         // component, and only the input's place in the list is wrong.
         tc.connectNodes(in->getIndex(), a->getIndex());
       },
       "The first node of the tensor circuit be an input node"},
      {"input only",
       [](TensorCircuit& tc) {
         addInputNode(tc, freeShape({0, 4}));
       },
       "Tensor circuit contains an input node only"},
      {"two components",
       [](TensorCircuit& tc) {
         const auto in = addInputNode(tc, freeShape({0, 4}));
         tc.addNode(POLY_NODE, {in});
         // With no inputs and no consumers this activation forms a component of its own.
         tc.addNode(POLY_NODE, {});
       },
       "Tensor circuit is not a single component"},
      {"connected twice",
       [](TensorCircuit& tc) {
         const auto in = addInputNode(tc, freeShape({0, 4}));
         const auto fc = tc.addNode(FULLY_CONNECTED_NODE, {});
         tc.connectNodes(0, 1);
         // The same link is made a second time, after which the inputs held by node 1 and those
         // held by the graph no longer agree.
         tc.connectNodes(0, 1);
       },
       "Node 1 inputs mismatches graph"},
      {"add with one input",
       [](TensorCircuit& tc) {
         const auto in = addInputNode(tc, freeShape({0, 4}));
         // A name set on the node appears in parentheses after its type; the next row has no name
         // and its message shows the type alone.
         tc.addNode(ADD_BINARY_NODE, {in})->setName("a");
       },
       "Node Add_Binary (a) is expected to have 2 inputs, 1 given"},
      {"fc without input",
       [](TensorCircuit& tc) {
         const auto in = addInputNode(tc, freeShape({0, 4}));
         const auto fc = tc.addNode(FULLY_CONNECTED_NODE, {});
         // Feeding fc into the activation keeps the graph in one component, so validation gets as
         // far as the input counts, where fc with its 0 inputs is reported.
         tc.addNode(POLY_NODE, {in, fc});
       },
       "Node Fully_Connected is expected to have 1 inputs, 0 given"},
      {"legal", [](TensorCircuit& tc) { tcCnn(tc); }, "<no exception>"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TensorCircuit tc;
    r.build(tc);
    // errorOf yields "<no exception>" when nothing is thrown, so the legal row goes through the
    // same comparison as the others.
    EXPECT_EQ(errorOf<std::runtime_error>([&] { tc.validateLegalSimpleCircuit(); }), r.error);
  }
}

TEST(TensorCircuitTest, LeadingFirstNode)
{
  TensorCircuit cnn;
  tcCnn(cnn);
  EXPECT_EQ(cnn.getLeadingFirstNodeIndex(), 1);
  TensorCircuit fcOnly;
  const auto in = addInputNode(fcOnly, freeShape({0, 4}));
  // The square is added first and linked only after fc exists, so its index 1 is lower than fc's 2
  // although it comes later in the circuit. An answer taken from index order would be wrong here.
  const auto sq = fcOnly.addNode(POLY_NODE, {});
  const auto fc = fcOnly.addNode(FULLY_CONNECTED_NODE, {in});
  fcOnly.connectNodes(fc->getIndex(), sq->getIndex());
  // The topological order is input, fc, square: the second entry is the fully connected node.
  EXPECT_EQ(fcOnly.getLeadingFirstNodeIndex(), 2);
  // Both nodes are fed by the input, and the pooling node is chosen over the activation in spite
  // of its higher index.
  TensorCircuit pool;
  const auto pin = addInputNode(pool, freeShape({0, 4, 4, 1}));
  pool.addNode(POLY_NODE, {pin});
  pool.addNode(AVERAGE_POOLING_NODE, {pin});
  EXPECT_EQ(pool.getLeadingFirstNodeIndex(), 2);
  // A lone input feeds nothing, so there is no first node to choose from and the assertion stops
  // the call.
  TensorCircuit lone;
  addInputNode(lone, freeShape({0, 4}));
  EXPECT_EQ(assertConditionOf([&] { lone.getLeadingFirstNodeIndex(); }), "!fedByInput.empty()");
  TensorCircuit empty;
  EXPECT_EQ(assertConditionOf([&] { empty.getInputNodeIndex(); }), "!nodes.empty()");
  EXPECT_EQ(assertConditionOf([&] { empty.getChannelsLast(); }), "!nodes.empty()");
}

// Moving a flatten changes links only: the nodes keep their indices, so the new order of the chain
// has to be read from the inbound lists. The flag selects the mode, true for image to column.
TEST(TensorCircuitTest, FlattenPlacement)
{
  {
    SCOPED_TRACE("image to column: after the convolution");
    TensorCircuit tc;
    tcCnn(tc);
    tc.alignFlattenNodes(true);
    EXPECT_EQ(tcInbound(tc, 3), std::vector<int>{1}); // flatten after conv
    EXPECT_EQ(tcInbound(tc, 2), std::vector<int>{3}); // square after flatten
    EXPECT_EQ(tcInbound(tc, 4), std::vector<int>{2}); // fc after square
    // The nodes' own input pointers must follow the graph's lists, and index 3 must still be the
    // flatten.
    EXPECT_EQ(tc.getNode(2).getInputNodes().at(0), &tc.getNode(3));
    EXPECT_EQ(tc.getNode(3).getType(), FLATTEN_NODE);
  }
  {
    SCOPED_TRACE("other modes: already before the fully connected node");
    TensorCircuit tc;
    tcCnn(tc);
    tc.alignFlattenNodes(false);
    EXPECT_EQ(tcInbound(tc, 3), std::vector<int>{2});
    EXPECT_EQ(tcInbound(tc, 4), std::vector<int>{3});
  }
  {
    SCOPED_TRACE("other modes: moved across the activations to the fully connected node");
    TensorCircuit tc;
    const auto in = addInputNode(tc, freeShape({0, 2, 2, 1}));
    const auto flat = tc.addNode(FLATTEN_NODE, {in});
    const auto sq1 = tc.addNode(POLY_NODE, {flat});
    const auto sq2 = tc.addNode(POLY_NODE, {sq1});
    tc.addNode(FULLY_CONNECTED_NODE, {sq2});
    tc.alignFlattenNodes(false);
    // The chain 0, 1, 2, 3, 4 becomes 0, 2, 3, 1, 4: the flatten passes both squares in a single
    // call.
    EXPECT_EQ(tcInbound(tc, 2), std::vector<int>{0});
    EXPECT_EQ(tcInbound(tc, 1), std::vector<int>{3});
    EXPECT_EQ(tcInbound(tc, 4), std::vector<int>{1});
    // In image-to-column mode nothing moves: no convolution before it.
    tc.alignFlattenNodes(true);
    EXPECT_EQ(tcInbound(tc, 4), std::vector<int>{1});
  }
  {
    SCOPED_TRACE("a flatten feeding two nodes stays");
    TensorCircuit tc;
    const auto in = addInputNode(tc, freeShape({0, 2, 2, 1}));
    const auto conv = tc.addNode(CONV_2D_NODE, {in});
    const auto sq = tc.addNode(POLY_NODE, {conv});
    const auto flat = tc.addNode(FLATTEN_NODE, {sq});
    // With two consumers the flatten stays behind the square, even in the mode that moved it up to
    // the convolution in the first block.
    tc.addNode(FULLY_CONNECTED_NODE, {flat});
    tc.addNode(FULLY_CONNECTED_NODE, {flat});
    tc.alignFlattenNodes(true);
    EXPECT_EQ(tcInbound(tc, 3), std::vector<int>{2});
  }
}

// A reshape turns into a flatten when its input has four dimensions, batch included, and its
// target keeps the batch and folds the rest into one, as 1·4·4 = 16 or 4·4·2 = 32. Going from
// [2,1,4,4] to [1,32] keeps all 32 values but merges the batch, so that node stays a reshape.
TEST(TensorCircuitTest, ReshapesThatFlattenAnImageBecomeFlattenNodes)
{
  struct Row
  {
    std::string name;
    NnDataShape input;
    NnDataShape target;
    bool replaced;
  };
  const Row rows[] = {
      {"[batch,1,4,4] to [batch,16]", freeShape({0, 1, 4, 4}, false), freeShape({0, 16}, false), true},
      {"[batch,4,4,2] to [batch,32], channels last", freeShape({0, 4, 4, 2}), freeShape({0, 32}), true},
      {"fixed [2,1,4,4] to [2,16]", fixedShape({2, 1, 4, 4}, false), fixedShape({2, 16}, false), true},
      {"fixed [2,1,4,4] to [1,32]: the batch changes", fixedShape({2, 1, 4, 4}, false), fixedShape({1, 32}, false),
       false},
      {"[batch,1,4,4] to [batch,4,4]", freeShape({0, 1, 4, 4}, false), freeShape({0, 4, 4}, false), false},
      {"[batch,4,4] to [batch,16]: no image", freeShape({0, 4, 4}, false), freeShape({0, 16}, false), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TensorCircuit tc;
    const auto in = addInputNode(tc, r.input);
    const auto sq = tc.addNode(POLY_NODE, {in});
    std::dynamic_pointer_cast<PolyNode>(sq)->activationType = PolyNode::squareActivation;
    const auto reshape = std::dynamic_pointer_cast<ReshapeNode>(tc.addNode(RESHAPE_NODE, {sq}));
    reshape->newShape = r.target;
    reshape->setName("view");
    // The last activation gives the reshape a consumer, so the test also covers the link leading
    // out of the replaced node.
    std::dynamic_pointer_cast<PolyNode>(tc.addNode(POLY_NODE, {reshape}))->activationType = PolyNode::squareActivation;
    StepValidatePlainCircuitAndInitPlainInfo().apply(tc);
    // A free shape has 0 as its batch size, which would make a tensor without values, so the sizes
    // are taken with a usable batch size instead.
    const DoubleTensor x = randomTensor(r.input.getDimSizesWithNonDegenerateBatchSize(), 3);
    // Node 2 is run alone and fed x directly. The square before it keeps the shape, so x fits, and
    // the result serves as the reference for the replacement.
    const DoubleTensor before = tc.getNode(2).tcComputeForwardPlain({x});

    tc.replaceFlatteningReshapes();
    // Whichever type it ends up with, the node at index 2 must keep its place, its name and its
    // links on both sides.
    EXPECT_EQ(tc.getNode(2).getType(), r.replaced ? FLATTEN_NODE : RESHAPE_NODE);
    EXPECT_EQ(tc.getNode(2).getName(), "view");
    EXPECT_EQ(tc.getNode(2).getInputNodes().at(0), &tc.getNode(1));
    EXPECT_EQ(tc.getNode(3).getInputNodes().at(0), &tc.getNode(2));
    EXPECT_EQ(tc.getNode(1).getOutputNodes().at(0), &tc.getNode(2));
    // Validating again works out the output shape of the node now at index 2, which must equal the
    // reshape's target.
    StepValidatePlainCircuitAndInitPlainInfo().apply(tc);
    EXPECT_EQ(tc.getNode(2).outputShape, r.target);
    // The comparison is exact because both node types only rearrange values and do no arithmetic
    // that could round.
    EXPECT_EQ(maxAbsDiff(tc.getNode(2).tcComputeForwardPlain({x}), before), 0.0);
  }
}

// tcSlice adds a slice fed by in.
std::shared_ptr<SliceNode> tcSlice(TensorCircuit& tc, const std::shared_ptr<TcNode>& in, std::vector<int> starts,
                                   std::vector<int> ends, std::vector<int> axes)
{
  // The three lists run in parallel: entry i keeps axes[i] from starts[i] up to but not including
  // ends[i].
  auto s = std::dynamic_pointer_cast<SliceNode>(tc.addNode(SLICE_NODE, {in}));
  s->starts = std::move(starts);
  s->ends = std::move(ends);
  s->axes = std::move(axes);
  return s;
}

// A slice of a slice counts from the first one's start, so bounds on a shared axis are shifted by
// it: 2..10 followed by 1..4 gives 2 + 1 = 3 to 2 + 4 = 6. A cut on another axis becomes a further
// entry in the lists.
TEST(TensorCircuitTest, SliceMerging)
{
  struct Row
  {
    std::string name;
    std::vector<int> starts2, ends2, axes2;
    std::vector<int> starts, ends, axes; // of the merged slice
  };
  const std::vector<Row> rows = {
      {"same axis", {1}, {4}, {1}, {3}, {6}, {1}},
      {"other axis", {0}, {3}, {2}, {2, 0}, {10, 3}, {1, 2}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TensorCircuit tc;
    const auto in = addInputNode(tc, freeShape({0, 10, 8}));
    const auto s1 = tcSlice(tc, in, {2}, {10}, {1});
    const auto s2 = tcSlice(tc, s1, r.starts2, r.ends2, r.axes2);
    const auto s3 = tcSlice(tc, s2, {0}, {1}, {2});
    tc.addNode(POLY_NODE, {s3});
    tc.aggregateSliceNodes();
    // Five nodes shrink to three: the input, the merged slice held in s1, and the activation.
    ASSERT_EQ(tc.getNumNodes(), 3);
    EXPECT_EQ(s1->axes, (r.axes.size() == 1 ? std::vector<int>{1, 2} : r.axes));
    // The third slice (axis 2, 0..1) merged as well.
    std::vector<int> starts = r.starts;
    std::vector<int> ends = r.ends;
    // The rows describe the first two slices only, so the third is worked in here. If axis 2 is
    // not cut yet, it is appended as a new entry 0..1.
    if (r.axes.size() == 1) {
      starts.push_back(0);
      ends.push_back(1);
    } else {
      starts[1] += 0;
      // Axis 2 was already cut to 0..3, and taking 0..1 of that gives 0 + 0 = 0 to 0 + 1 = 1.
      ends[1] = starts[1] + 1;
    }
    EXPECT_EQ(s1->starts, starts);
    EXPECT_EQ(s1->ends, ends);
    EXPECT_EQ(tc.getNode(2).getType(), POLY_NODE);
    // The activation was node 4 and moved down to 2; its stored index and its input pointer must
    // both have been updated.
    EXPECT_EQ(tc.getNode(2).getInputNodes().at(0), s1.get());
    EXPECT_EQ(tc.getNode(2).getIndex(), 2);
  }
  {
    SCOPED_TRACE("a producer slice that also feeds another node");
    TensorCircuit tc;
    const auto in = addInputNode(tc, freeShape({0, 10, 8}));
    const auto s1 = tcSlice(tc, in, {2}, {10}, {1});
    tcSlice(tc, s1, {1}, {4}, {1});
    // The activation reads the output of s1 as well, so merging the second slice into s1 would cut
    // the activation's input too. All four nodes must therefore remain.
    tc.addNode(POLY_NODE, {s1});
    tc.aggregateSliceNodes();
    EXPECT_EQ(tc.getNumNodes(), 4);
    EXPECT_EQ(s1->starts, std::vector<int>{2});
  }
  {
    SCOPED_TRACE("a slice without one producer");
    TensorCircuit tc;
    addInputNode(tc, freeShape({0, 10, 8}));
    tc.addNode(SLICE_NODE, {});
    EXPECT_EQ(assertConditionOf([&] { tc.aggregateSliceNodes(); }), "graph.getInboundNodes(i).size() == 1");
  }
}

TEST(TensorCircuitTest, FlagsAndTheirMessages)
{
  TensorCircuit tc;
  EXPECT_TRUE(tc.hasFlags({}));
  tc.setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS, TensorCircuit::FLAG_INIT_ARCH});
  // The flags were set in the other order, so the string shows that they are listed sorted.
  EXPECT_EQ(tc.getFlagsAsString(), "[init_arch,plain_weights]");
  EXPECT_TRUE(tc.hasFlags({"init_arch"}));
  EXPECT_FALSE(tc.hasFlags({"init_arch", "x"}));
  // Only the missing flags are named, in the order of the request and not sorted: b before a.
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              tc.assertHasFlags({"b", "init_arch", "a"}, "Doing it");
            }),
            "Doing it: tensor-circuit is missing required flags [b,a]");
  // A list of six is shortened to its first four and its last, whereas getFlagsAsString further
  // down prints all seven flags in full.
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              tc.assertHasFlags({"f1", "f2", "f3", "f4", "f5", "f6"}, "Op");
            }),
            "Op: tensor-circuit is missing required flags [f1,f2,f3,f4 ...  f6]");
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              tc.assertNoFlags({"init_arch", "x", "plain_weights"}, "Op");
            }),
            "Op: tensor-circuit has flags not allowed in this operation, [init_arch,plain_weights]");
  EXPECT_NO_THROW(tc.assertNoFlags({"x"}, "Op"));
  // Clearing a flag that was never set is not an error.
  tc.clearFlags({"init_arch", "absent"});
  EXPECT_EQ(tc.getFlagsAsString(), "[plain_weights]");
  tc.setFlags({"f1", "f2", "f3", "f4", "f5", "f6"});
  EXPECT_EQ(tc.getFlagsAsString(), "[f1,f2,f3,f4,f5,f6,plain_weights]");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { tc.runHe({}); }), "TensorCircuit::runHe not implemented");
}

// tcWeighted returns a validated input -> fc circuit with weights and "plain_weights".
void tcWeighted(TensorCircuit& tc)
{
  const auto in = addInputNode(tc, freeShape({0, 3}));
  const auto fc = std::dynamic_pointer_cast<FcNode>(tc.addNode(FULLY_CONNECTED_NODE, {in}));
  // The output size has to be set before validation, since the weight shapes depend on it: weight
  // 0 is 3 inputs by 2 outputs, weight 1 has one value per output.
  fc->outputSize = 2;
  fc->setName("fc");
  fc->stepValidateAndInitPlainInfo();
  fc->setPlainWeight(0, randomTensor({3, 2}, 1));
  fc->setPlainWeight(1, randomTensor({2}, 2));
  // copyPlainWeights refuses a source without "plain_weights", so the flag has to accompany the
  // weights.
  tc.setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS, TensorCircuit::FLAG_INIT_ARCH});
}

TEST(TensorCircuitTest, CopiesCarryNoWeightsAndCopyPlainWeightsRestoresThem)
{
  TensorCircuit src;
  tcWeighted(src);
  NeuralNetConfig netConfig;
  src.setNeuralNetConfig(&netConfig);
  src.getConfig().modelMode = "m";
  const TensorCircuit copy(src);
  // A copy leaves the weights behind, so it must lose "plain_weights" too, while the flag about
  // the architecture stays.
  EXPECT_EQ(copy.getFlagsAsString(), "[init_arch]");
  EXPECT_EQ(copy.getConfig(), src.getConfig());
  EXPECT_EQ(copy.getNumNodes(), 2);
  EXPECT_EQ(copy.getNode(1).getPlainWeights().at(0).size(), 0);
  // The copied nodes have to point at each other and at the copy; a pointer left on src would
  // dangle once src is gone.
  EXPECT_EQ(copy.getNode(1).getInputNodes().at(0), &copy.getNode(0));
  EXPECT_EQ(&copy.getNode(1).getTensorCircuit(), &copy);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { copy.getNeuralNetConfig(); }), "NeuralNetConfig not set");
  EXPECT_NE(&copy.getNode(1), &src.getNode(1));

  TensorCircuit assigned;
  NeuralNetConfig own;
  assigned.setNeuralNetConfig(&own);
  // The target starts with five nodes of its own and a different network configuration. Assignment
  // must drop the nodes but keep the configuration pointer.
  tcCnn(assigned);
  assigned = src;
  EXPECT_EQ(&assigned.getNeuralNetConfig(), &own);
  EXPECT_EQ(assigned.getNumNodes(), 2);
  EXPECT_FALSE(assigned.hasFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS}));
  assigned.copyPlainWeights(src);
  EXPECT_TRUE(assigned.hasFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS}));
  for (int w = 0; w < 2; ++w)
    EXPECT_EQ(maxAbsDiff(assigned.getNode(1).getPlainWeights()[w], src.getNode(1).getPlainWeights()[w]), 0);

  TensorCircuit unweighted(src);
  TensorCircuit target(src);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { target.copyPlainWeights(unweighted); }),
            "copying plain weights: tensor-circuit is missing required flags [plain_weights]");
  TensorCircuit bigger;
  // This circuit has no "plain_weights" either, so the expected assertion shows that the node
  // counts are compared before the flags.
  tcCnn(bigger);
  EXPECT_EQ(assertConditionOf([&] { target.copyPlainWeights(bigger); }), "getNumNodes() == other.getNumNodes()");
  TensorCircuit otherKind;
  const auto in = addInputNode(otherKind, freeShape({0, 3}));
  otherKind.addNode(POLY_NODE, {in});
  // With the flag set and two nodes on both sides, the comparison reaches node 1, where an
  // activation meets a fully connected node.
  otherKind.setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
  EXPECT_EQ(assertConditionOf([&] { target.copyPlainWeights(otherKind); }),
            "dst.getWeightNames().size() == src.getWeightNames().size()");
  TensorCircuit otherShape;
  tcWeighted(otherShape);
  // Only the shape recorded for weight 0 is changed, to {4, 2} against the target's {3, 2}, so the
  // weight counts still match and the shape check is what fails.
  otherShape.getNode(1).setPlainWeightShape(0, {4, 2});
  EXPECT_EQ(assertConditionOf([&] { target.copyPlainWeights(otherShape); }),
            "dst.getPlainWeightShapes().at(0) == src.getPlainWeightShapes().at(0)");
}

TEST(TensorCircuitTest, ParametersAndChannelsLast)
{
  TensorCircuit tc;
  tcWeighted(tc);
  // 3·2 weights and 2 further values, one per output, make 8.
  EXPECT_EQ(tc.getNumParameters(), 8);
  EXPECT_TRUE(tc.getChannelsLast());
  TensorCircuit huge;
  const auto in = addInputNode(huge, freeShape({0, 65536}));
  const auto fc = std::dynamic_pointer_cast<FcNode>(huge.addNode(FULLY_CONNECTED_NODE, {in}));
  // 65536·32768 is already 2^31 = 2147483648, one more than the largest 32-bit integer, so this
  // node alone overflows.
  fc->outputSize = 32768;
  fc->stepValidateAndInitPlainInfo();
  EXPECT_EQ(errorOf<std::overflow_error>([&] { huge.getNumParameters(); }),
            "Number of parameters of node Fully_Connected exceeds the 32-bit integer range");
  // One output less gives 65536·32767 + 32767 = 2147450879, which just fits. The second node adds
  // 32767·32767 + 32767 = 1073709056, so each node passes and only the sum over the circuit
  // overflows.
  fc->outputSize = 32767;
  fc->stepValidateAndInitPlainInfo();
  const auto fc2 = std::dynamic_pointer_cast<FcNode>(huge.addNode(FULLY_CONNECTED_NODE, {fc}));
  fc2->outputSize = 32767;
  fc2->stepValidateAndInitPlainInfo();
  EXPECT_EQ(fc->getNumParameters(), 65536 * 32767 + 32767);
  EXPECT_EQ(errorOf<std::overflow_error>([&] { huge.getNumParameters(); }),
            "Number of parameters of the tensor circuit exceeds the 32-bit integer range");
}

} // namespace
} // namespace orvane::test
