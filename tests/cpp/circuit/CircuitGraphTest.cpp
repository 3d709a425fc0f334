/*
 * Checks the circuit graph from recording to destruction, on small hand-built graphs. Nodes added
 * before the edges exist sit in recording maps, which lookup by id can already read. uniteNodeMaps
 * moves them into the one counted map, buildEdges turns input ids into input and consumer links,
 * and topological order and removal need those links. Once edges are built, addNode stores and
 * links a node at once. Most refusals are checked by their full message, so rewording a message in
 * the circuit breaks tests here.
 */
#include "CircuitGraphTestUtils.h"
#include "circuit/nodes/BootstrapRealNode.h"
#include "circuit/nodes/SelectorNode.h"
#include "circuit/values/TensorRepository.h"
#include "common/ErrorText.h"
#include "hebase/utils/AssertError.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

using namespace orvane::circuit;

// ---------------------------------------------------------------- recording and lookup

TEST(CircuitGraphTest, NewCircuitIsEmptyWithOneEra)
{
  Circuit c;
  EXPECT_EQ(c.nextNodeId.load(), 1);
  EXPECT_EQ(c.getNumNodes(), 0);
  ASSERT_EQ(c.getEras().size(), 1u);
  EXPECT_EQ(c.getEras()[0]->name, "prehistoric");
  EXPECT_FALSE(c.isEdgesBuilt());
  EXPECT_EQ(c.getContextId(), -1);
  EXPECT_EQ(c.getClassNameImpl(), "Circuit");
  ASSERT_NE(c.getTensorRepository(), nullptr);
  // An empty circuit still needs this call: asking for the order without built edges throws.
  c.buildEdges();
  EXPECT_TRUE(c.getNodesInTopologicalOrder().empty());
}

TEST(CircuitGraphTest, IdsOfOneShardAreFoundBeforeAndAfterUniting)
{
  Circuit c;
  // The three ids agree modulo 100, the number of shards, so they meet in one recording map and
  // none may hide another.
  for (uint64_t id : {7, 107, 207})
    c.addNode(graphRead(id));
  // Still in the recording map: found by lookup, not counted as united.
  EXPECT_EQ(c.getNodeById(107)->getId(), 107u);
  // hasNodeWithOutputId answers for united nodes only, while getNodeById also searches the
  // recording maps.
  EXPECT_FALSE(c.hasNodeWithOutputId(107));
  EXPECT_EQ(c.getNumNodes(), 0);
  // 307 would belong beside the three stored ids, so the lookup has to miss inside a map that is
  // not empty.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { c.getNodeById(307); }), "Could not find node with id 307");

  c.uniteNodeMaps();
  EXPECT_EQ(graphIds(c.getNodes()), (GraphIds{7, 107, 207}));
  EXPECT_TRUE(c.hasNodeWithOutputId(207));
  EXPECT_EQ(c.getNodeById(7)->getId(), 7u);
  // Every recording map is empty: the circuit can be saved.
  std::ostringstream out;
  EXPECT_NO_THROW(c.save(out));
}

// Storing and returning are separate matters: a node whose id is taken is dropped, yet the caller
// gets its own pointer back. The return value therefore does not tell whether the node was stored.
TEST(CircuitGraphTest, FirstNodeOfAnIdStaysAndTheGivenOneIsReturned)
{
  for (bool built : {false, true}) {
    SCOPED_TRACE(built ? "edges built" : "recording");
    Circuit c;
    // Flushing an unrelated node switches the circuit to built edges, so the same two calls run
    // through the other path of addNode.
    if (built)
      graphFlush(c, {graphRead(1)});
    const auto first = graphOp<NegNode>(5, {});
    const auto second = graphOp<SquareNode>(5, {});
    EXPECT_EQ(c.addNode(first), first);
    EXPECT_EQ(c.addNode(second), second);
    // Needed in the recording round. In the built round the node is already in the united map and
    // there is nothing to move.
    c.uniteNodeMaps();
    EXPECT_EQ(c.getNodeById(5), first);
  }
}

TEST(CircuitGraphTest, RecordingGivesOpenGroupsAndNewestEraAndRefusesPresetGroups)
{
  Circuit c;
  c.appendEra(std::make_shared<EraInfo>("training"));
  c.startGroup("b", false);
  c.startGroup("a", false);
  const auto n = c.addNode(graphRead(3));
  // Group b was opened first, but the names come out sorted.
  EXPECT_EQ(n->getGroups(), (std::vector<std::string>{"a", "b"}));
  // Era 0 is the one that each new circuit starts with, so the appended era has index 1.
  EXPECT_EQ(n->getEra(), 1);

  const auto preset = graphRead(4);
  // Groups set beforehand are refused only while recording; after the edges are built a node may
  // bring its own.
  preset->setGroups({"x"});
  EXPECT_EQ(errorOf<std::runtime_error>([&] { c.addNode(preset); }),
            "Edges are not built but a node already has groups set.");
  // The refusal comes before the node is stored, so id 4 stays unknown.
  EXPECT_THROW(c.getNodeById(4), std::runtime_error);
}

TEST(CircuitGraphTest, UnitingAnIdThatIsAlreadyUnitedFailsItsAssertion)
{
  Circuit c;
  // The second node 5 is accepted without complaint because the first has already left the
  // recording map. The clash shows only when the maps are united again.
  c.addNode(graphRead(5));
  c.uniteNodeMaps();
  c.addNode(graphRead(5)); // edges are not built: it goes to the recording map again
  const std::string msg = errorOf<assert_error>([&] { c.uniteNodeMaps(); });
  // The assertion text quotes the checked expression, so renaming that container in the circuit
  // breaks this line.
  EXPECT_NE(msg.find("Assertion failed: nodeByIdWhenBuilding[i].size() == 0"), std::string::npos) << msg;
}

TEST(CircuitGraphTest, InputNodeIsAParameterWithItsValues)
{
  Circuit c;
  const std::vector<std::complex<double>> vals{{1, 2}, {3, 0}};
  const auto n = c.addInputNode(12, 4, {DEVICE_GPU, 1}, vals);
  EXPECT_STREQ(n->getGateListName(), "READ");
  EXPECT_EQ(n->getId(), 12u);
  // The execution index starts out equal to the id, which makes recording order the default order
  // among ready nodes.
  EXPECT_EQ(n->getExecutionIndex(), 12);
  EXPECT_EQ(n->getChainIndex(), 4);
  EXPECT_EQ(n->getRecordedDevice(), Device(DEVICE_GPU, 1));
  ASSERT_EQ(c.getUnlabeledInputs().count(12), 1u);
  EXPECT_EQ(c.getUnlabeledInputs().at(12).complexVals, vals);
  EXPECT_EQ(c.getUnlabeledInputs().at(12).ci, 4);
  EXPECT_TRUE(c.isUnlabeledParameters(n));
  // This call differs from the first only in the device, so the id alone decides that it is a
  // duplicate.
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              c.addInputNode(12, 4, {DEVICE_CPU, 0}, vals);
            }),
            "Inserting unlabeled ciphertext twice. Id = 12");
}

// ---------------------------------------------------------------- edges

TEST(CircuitGraphTest, EdgesFollowInputIdsAndBuildingTwiceChangesNothing)
{
  Circuit c;
  // Node 9 reads node 5 twice. Both links are kept in each direction: inputs 5, 5 and consumers 9,
  // 9.
  graphFlush(c, {graphRead(5), graphRead(6), graphOp(9, {5, 5}), graphOp(10, {6, 9})});
  const auto n5 = c.getNodeById(5);
  const auto n9 = c.getNodeById(9);
  EXPECT_EQ(graphInputNodeIds(*n9), (GraphIds{5, 5}));
  EXPECT_EQ(graphConsumerIds(*n5), (GraphIds{9, 9}));
  EXPECT_EQ(graphConsumerIds(*n9), (GraphIds{10}));
  EXPECT_EQ(graphInputNodeIds(*c.getNodeById(10)), (GraphIds{6, 9}));

  // Were the links appended again, node 5 would now list 9 four times.
  c.buildEdges();
  EXPECT_EQ(graphConsumerIds(*n5), (GraphIds{9, 9}));
  EXPECT_EQ(graphInputNodeIds(*n9), (GraphIds{5, 5}));
  // The operation on the same tile twice is ordered once, after its input.
  EXPECT_EQ(graphIds(c.getNodesInTopologicalOrder()), (GraphIds{5, 6, 9, 10}));

  // Both directions have to go, the consumer lists as well as the input lists.
  c.clearEdges();
  EXPECT_FALSE(c.isEdgesBuilt());
  EXPECT_TRUE(n5->getConsumers().empty());
  EXPECT_TRUE(n9->getInputs().empty());
}

TEST(CircuitGraphTest, FailedEdgeBuildingLeavesNoEdgesAndCanBeRetried)
{
  Circuit c;
  c.addNode(graphRead(1));
  c.addNode(graphOp<NegNode>(2, {1}));
  // Id 99 is unknown. Node 2 may have been linked to node 1 before that is noticed, so a failed
  // build has to take back links already made.
  c.addNode(graphOp<NegNode>(3, {99}));
  c.uniteNodeMaps();
  EXPECT_EQ(errorOf<std::runtime_error>([&] { c.buildEdges(); }), "Could not find node with id 99");
  EXPECT_FALSE(c.isEdgesBuilt());
  EXPECT_TRUE(c.getNodeById(1)->getConsumers().empty());
  EXPECT_TRUE(c.getNodeById(2)->getInputs().empty());

  // The failed build left the circuit recording, so the absent input goes through the recording
  // map and has to be united before the retry.
  c.addNode(graphRead(99));
  c.uniteNodeMaps();
  c.buildEdges();
  EXPECT_EQ(graphConsumerIds(*c.getNodeById(1)), (GraphIds{2}));
  EXPECT_EQ(graphConsumerIds(*c.getNodeById(99)), (GraphIds{3}));
}

TEST(CircuitGraphTest, NodeAddedAfterEdgesIsLinkedAndJoinsItsGroups)
{
  Circuit c;
  graphFlush(c, {graphRead(1), graphRead(2)});
  auto n = graphOp(20, {2, 1});
  n->setGroups({"g"});
  // No uniting or building follows: with edges built, this call stores the node, links it and
  // enters it in its groups.
  c.addNode(n);
  // Inputs keep the order in which the operation names them, 2 before 1, and are not sorted by id.
  EXPECT_EQ(graphInputNodeIds(*n), (GraphIds{2, 1}));
  EXPECT_EQ(graphConsumerIds(*c.getNodeById(1)), (GraphIds{20}));
  EXPECT_EQ(c.getNodeIdsByGroup().at("g"), (std::set<uint64_t>{20}));

  // An unknown input changes nothing; a second node of a stored id is not wired in.
  EXPECT_THROW(c.addNode(graphOp(21, {1, 77})), std::runtime_error);
  EXPECT_FALSE(c.hasNodeWithOutputId(21));
  // Node 21 also named the valid input 1, which must not be left with a consumer that was never
  // stored.
  EXPECT_EQ(graphConsumerIds(*c.getNodeById(1)), (GraphIds{20}));
  const auto duplicate = graphOp<NegNode>(20, {1});
  EXPECT_EQ(c.addNode(duplicate), duplicate);
  EXPECT_TRUE(duplicate->getInputs().empty());
  EXPECT_EQ(graphConsumerIds(*c.getNodeById(1)), (GraphIds{20}));
}

// ---------------------------------------------------------------- topological order

TEST(CircuitGraphTest, ReadyNodesComeOutByExecutionIndexThenByReadiness)
{
  // Among the nodes whose inputs are all done, the smallest execution index goes first; on a tie,
  // the node that became ready earlier wins.
  Circuit c;
  // Inputs of keys 3, 1, 2 come out 1, 2, 3 whatever their ids.
  auto a = graphRead(1);
  auto b = graphRead(2);
  auto d = graphRead(3);
  a->setExecutionIndex(3);
  b->setExecutionIndex(1);
  d->setExecutionIndex(2);
  graphFlush(c, {a, b, d});
  EXPECT_EQ(graphIds(c.getNodesInTopologicalOrder()), (GraphIds{2, 3, 1}));

  // Two consumers of equal key come out in the order they became ready: the consumers of node 2
  // are listed 30 before 10 (added in that order after the edges), and node 2 is ready first.
  auto late = graphOp<NegNode>(30, {2});
  auto early = graphOp<NegNode>(10, {2});
  // With equal keys, a tie broken by id would put 10 before 30 and fail the check below.
  late->setExecutionIndex(7);
  early->setExecutionIndex(7);
  c.addNode(late);
  c.addNode(early);
  // Node 2 has key 1 and comes out first, which makes 30 and 10 ready with key 7. Nodes 3 and 1
  // have keys 2 and 3 and still go ahead of them.
  EXPECT_EQ(graphIds(c.getNodesInTopologicalOrder()), (GraphIds{2, 3, 1, 30, 10}));

  // A negative index comes first (signed comparison).
  auto first = graphRead(40);
  // Read as an unsigned number, -5 would be huge and put the node last.
  first->setExecutionIndex(-5);
  c.addNode(first);
  EXPECT_EQ(c.getNodesInTopologicalOrder().front()->getId(), 40u);
}

TEST(CircuitGraphTest, TopologicalOrderNeedsEdgesAndRefusesACycle)
{
  Circuit c;
  c.addNode(graphRead(1));
  c.addNode(graphOp<NegNode>(2, {2})); // its own input
  c.addNode(graphOp<NegNode>(3, {1}));
  c.uniteNodeMaps();
  EXPECT_EQ(errorOf<std::runtime_error>([&] { c.getNodesInTopologicalOrder(); }),
            "Expecting edges to be built when calling getNodesInTopologicalOrder");
  // Building accepts the loop. Node 2 then waits for itself for ever, so only nodes 1 and 3 can be
  // ordered, and two out of three is reported as a circle.
  c.buildEdges();
  EXPECT_EQ(errorOf<std::runtime_error>([&] { c.getNodesInTopologicalOrder(); }),
            "Not all nodes were ordered. Most probably the circuit contains a circle.");
}

TEST(CircuitGraphTest, TopologicalOrderLeavesNodesReadyForCopies)
{
  Circuit c;
  graphFlush(c, {graphRead(1), graphOp<NegNode>(2, {1}), graphOp(3, {1, 2})});
  ASSERT_EQ(c.getNodesInTopologicalOrder().size(), 3u);
  // Computing the order must not leave a mark in the nodes: each has to be in the waiting state
  // afterwards.
  for (const auto& n : c.getNodes())
    EXPECT_EQ(n->getState(), NODE_STATE_WAITING) << n->getId();
  const Circuit copy(c); // clones refuse nodes that hold run-time state
  EXPECT_EQ(graphIds(copy.getNodesInTopologicalOrder()), (GraphIds{1, 2, 3}));
}

// ---------------------------------------------------------------- editing

// Builds: 1 READ (parameter), 2 READ, 3 NEG(2) in group g, 4 ADD(2, 3), 5 NEG(4), 6 OUTPUT(5).
void buildEditable(Circuit& c)
{
  // Recorded with values, unlike node 2, so it counts as an unlabeled parameter and the removal
  // rules for parameters apply to it.
  c.addInputNode(1, 3, {DEVICE_CPU, 0}, {{1, 0}});
  c.addNode(graphRead(2));
  // The group is open only while node 3 is recorded, so no other node joins it.
  c.startGroup("g", false);
  c.addNode(graphOp<NegNode>(3, {2}));
  c.endGroup("g");
  // Has to come last: it also unites and links the nodes recorded above, and afterwards the edges
  // are built.
  graphFlush(c, {graphOp(4, {2, 3}), graphOp<NegNode>(5, {4}), graphOp<OutputNode>(6, {5})});
}

TEST(CircuitGraphTest, RemovalRefusalsComeInOrderAndChangeNothing)
{
  struct Case
  {
    const char* name;
    uint64_t id;
    // False drops the edges again before the removal is tried.
    bool built;
    const char* message;
  };
  // The first three nodes break more than one rule, so the message shows which check comes first.
  // Node 1 is a parameter and has a consumer, but without edges the missing edges are reported;
  // with edges, being a parameter outranks being consumed. Node 6 likewise reports that it is an
  // output, not that node 7 reads it.
  const Case cases[] = {
      {"before edges (a parameter)", 1, false, "Can't remove a node before edges are built"},
      {"parameter with consumers", 1, true, "Removing an unlabeled parameter leaks information"},
      {"output", 6, true, "Cannot remove an output node"},
      {"consumed", 3, true, "Can't remove a node with consumers"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Circuit c;
    buildEditable(c);
    c.addNode(graphOp(7, {1, 6})); // gives the parameter and the output a consumer
    if (!tc.built)
      c.clearEdges();
    const auto node = c.getNodeById(tc.id);
    // Taken after the edges may have been cleared, so it is zero in the first case and the
    // comparison below holds in all four.
    const size_t consumers = node->getConsumers().size();
    EXPECT_EQ(errorOf<std::runtime_error>([&] { c.removeNode(node); }), tc.message);
    EXPECT_EQ(c.getNumNodes(), 7);
    EXPECT_EQ(node->getConsumers().size(), consumers);
    EXPECT_EQ(c.getNodeIdsByGroup().at("g"), (std::set<uint64_t>{3}));
  }
}

TEST(CircuitGraphTest, RemovalUnlinksFromInputsGroupsAndMap)
{
  Circuit c;
  buildEditable(c);
  // Reads node 3 twice, so removal must erase two consumer entries and leave the one of node 4.
  auto twice = graphOp<MulNode>(8, {3, 3});
  twice->setGroups({"g"});
  c.addNode(twice);
  EXPECT_EQ(graphConsumerIds(*c.getNodeById(3)), (GraphIds{4, 8, 8}));
  EXPECT_EQ(c.getNodeIdsByGroup().at("g"), (std::set<uint64_t>{3, 8}));

  c.removeNode(twice);
  EXPECT_EQ(graphConsumerIds(*c.getNodeById(3)), (GraphIds{4})); // both entries gone
  EXPECT_EQ(c.getNodeIdsByGroup().at("g"), (std::set<uint64_t>{3}));
  EXPECT_FALSE(c.hasNodeWithOutputId(8));
  // The test's own pointer keeps the node alive, but it no longer refers to the graph.
  EXPECT_TRUE(twice->getInputs().empty());
}

TEST(CircuitGraphTest, DeletingAUnaryNodeReconnectsItsConsumers)
{
  Circuit c;
  // 1 -> x(2) -> c1(3), c2(4), and c2 reads x twice.
  graphFlush(c, {graphRead(1), graphOp<NegNode>(2, {1}), graphOp<NegNode>(3, {2}), graphOp(4, {2, 2})});
  auto x = c.getNodeById(2);
  // Each reader of node 2 gets node 1 in the same input slot, so node 4 goes from 2, 2 to 1, 1 and
  // node 1 ends with consumers 3, 4, 4.
  c.deleteUnaryNodeAndReconnectInputToOutputs(x);
  EXPECT_FALSE(c.hasNodeWithOutputId(2));
  EXPECT_EQ(c.getNodeById(3)->getInputIds(), (GraphIds{1}));
  EXPECT_EQ(graphInputNodeIds(*c.getNodeById(3)), (GraphIds{1}));
  EXPECT_EQ(c.getNodeById(4)->getInputIds(), (GraphIds{1, 1}));
  EXPECT_EQ(graphConsumerIds(*c.getNodeById(1)), (GraphIds{3, 4, 4}));
  EXPECT_EQ(graphIds(c.getNodesInTopologicalOrder()), (GraphIds{1, 3, 4}));

  // Both inputs of node 4 are now node 1, yet it is refused: input slots are counted, not distinct
  // nodes.
  auto binary = c.getNodeById(4);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { c.deleteUnaryNodeAndReconnectInputToOutputs(binary); }),
            "Expecting unary node");
}

// Builds: 1, 2 READ; 3 BOOTSTRAPREAL(1, 2); selectors 4 (output 1) and 5 (output 0), listed in
// that order; 6 NEG(4), 7 NEG(5), 8 ADD(4, 5).
void buildBootstrapReal(Circuit& c)
{
  // The selector of output 1 is listed first on purpose. A deletion that paired selectors with
  // inputs by position, not by output index, would swap the two values.
  auto s1 = graphOp<SelectorNode>(4, {3});
  s1->setOutputIndex(1);
  // Relies on 0 being the output index of a selector that is not given one.
  auto s0 = graphOp<SelectorNode>(5, {3});
  graphFlush(c, {graphRead(1), graphRead(2), graphOp<BootstrapRealNode>(3, {1, 2}), s1, s0, graphOp<NegNode>(6, {4}),
                 graphOp<NegNode>(7, {5}), graphOp(8, {4, 5})});
}

TEST(CircuitGraphTest, DeletingABootstrapRealNodeGivesEachOutputsReadersItsInput)
{
  Circuit c;
  buildBootstrapReal(c);
  auto br = c.getNodeById(3);
  c.deleteBootstrapRealNodeAndReconnectInputsToOutputs(br);
  // Both selectors disappear together with the node they read.
  EXPECT_EQ(graphIds(c.getNodes()), (GraphIds{1, 2, 6, 7, 8}));
  EXPECT_EQ(c.getNodeById(6)->getInputIds(), (GraphIds{2})); // read output 1
  EXPECT_EQ(c.getNodeById(7)->getInputIds(), (GraphIds{1})); // read output 0
  // It read selector 4 and then selector 5, that is outputs 1 and 0, so its inputs become 2 and 1
  // in that order.
  EXPECT_EQ(c.getNodeById(8)->getInputIds(), (GraphIds{2, 1}));
  EXPECT_EQ(graphConsumerIds(*c.getNodeById(1)), (GraphIds{7, 8}));
  EXPECT_EQ(graphConsumerIds(*c.getNodeById(2)), (GraphIds{6, 8}));
}

TEST(CircuitGraphTest, DeletingABootstrapRealNodeRefusesOtherShapes)
{
  {
    Circuit c;
    buildBootstrapReal(c);
    auto notBr = c.getNodeById(6);
    EXPECT_EQ(errorOf<std::runtime_error>([&] { c.deleteBootstrapRealNodeAndReconnectInputsToOutputs(notBr); }),
              "Expecting BootstrapReal Node");
  }
  {
    Circuit c;
    buildBootstrapReal(c);
    c.addNode(graphOp<NegNode>(9, {3})); // a third consumer
    auto br = c.getNodeById(3);
    EXPECT_EQ(errorOf<std::runtime_error>([&] { c.deleteBootstrapRealNodeAndReconnectInputsToOutputs(br); }),
              "Expecting two inputs and two consumers for BOOTSTRAPREAL node");
  }
  {
    Circuit c;
    // Two inputs and two consumers pass the count check, but one consumer is a NEG, so the check
    // of the consumers' type is the one that refuses.
    graphFlush(c, {graphRead(1), graphRead(2), graphOp<BootstrapRealNode>(3, {1, 2}), graphOp<NegNode>(4, {3}),
                   graphOp<SelectorNode>(5, {3})});
    auto br = c.getNodeById(3);
    EXPECT_EQ(errorOf<std::runtime_error>([&] { c.deleteBootstrapRealNodeAndReconnectInputsToOutputs(br); }),
              "Expecting selector consumers for BOOTSTRAPREAL node");
    EXPECT_EQ(c.getNumNodes(), 5);
  }
}

// ---------------------------------------------------------------- copies, moves, lifetime

TEST(CircuitGraphTest, CopyClonesNodesAndSharesRepositoryAndEras)
{
  Circuit c;
  buildEditable(c);
  // Node 2 is an input, so the label names the node itself and no output node is added.
  c.setLabelCtxt("in", 2);
  // Left open so that the copy can be seen to start without open groups, although it keeps the
  // groups its nodes already joined.
  c.startGroup("open", false);
  const Circuit copy(c);
  ASSERT_EQ(graphIds(copy.getNodes()), graphIds(c.getNodes()));
  for (uint64_t id : graphIds(c.getNodes())) {
    // Nodes are cloned, and the links of a clone must lead to other clones; a link into the source
    // would tie the two graphs together.
    EXPECT_NE(copy.getNodeById(id), c.getNodeById(id)) << id;
    for (const auto& in : copy.getNodeById(id)->getInputs())
      EXPECT_EQ(in, copy.getNodeById(in->getId())) << "edge of the copy reaches the source at " << id;
  }
  EXPECT_TRUE(copy.isEdgesBuilt());
  EXPECT_EQ(graphConsumerIds(*c.getNodeById(2)), (GraphIds{3, 4})); // the source keeps its edges
  // Repository and eras are the same objects in both circuits, not copies.
  EXPECT_EQ(copy.getTensorRepository(), c.getTensorRepository());
  EXPECT_EQ(copy.getEras()[0], c.getEras()[0]);
  EXPECT_EQ(copy.getNodeIdByLabel("in"), 2u);
  EXPECT_EQ(copy.getUnlabeledInputs().size(), 1u);
  EXPECT_EQ(copy.getNodeIdsByGroup(), c.getNodeIdsByGroup());
  EXPECT_EQ(copy.nextNodeId.load(), c.nextNodeId.load());
  EXPECT_TRUE(copy.getOpenGroups().empty());
  EXPECT_EQ(graphIds(copy.getNodesInTopologicalOrder()), graphIds(c.getNodesInTopologicalOrder()));
}

TEST(CircuitGraphTest, CopiesShareRawValuesUntilOneChangesThem)
{
  Circuit c;
  graphFlush(c, {graphSet(1, {{1.5, 0}, {2, 0}}, 4), graphRead(2), graphOp<MulPlainNode>(3, {2, 1})});
  const Circuit copy(c);
  // Read through const references: the non-const getRawValues separates shared values, so using it
  // here would destroy the sharing under test.
  const auto& source = static_cast<const InputPtxtNode&>(*c.getNodeById(1));
  const auto& shared = static_cast<const InputPtxtNode&>(*copy.getNodeById(1));
  EXPECT_EQ(&shared.getRawValues(), &source.getRawValues()); // one set of values for both

  auto changed = std::dynamic_pointer_cast<InputPtxtNode>(copy.getNodeById(1));
  changed->getRawValues().ci = 2; // copies before the change
  EXPECT_NE(&shared.getRawValues(), &source.getRawValues());
  EXPECT_EQ(source.getRawValues().ci, 4);
  EXPECT_EQ(shared.getRawValues().ci, 2);
  EXPECT_EQ(shared.getRawValues().doubleVals, source.getRawValues().doubleVals);
  // The address shows whether the next change copies again; equal values alone could not tell.
  const double* before = shared.getRawValues().doubleVals.data();
  changed->getRawValues().ci = 1; // its own now: changed in place
  EXPECT_EQ(shared.getRawValues().doubleVals.data(), before);
}

TEST(CircuitGraphTest, CopyOfARecordingCircuitClonesItsRecordingMaps)
{
  Circuit c;
  // 250 ids in a row go round the 100 shards more than twice, so many recording maps with several
  // nodes each have to be cloned.
  for (uint64_t id = 1; id <= 250; ++id)
    c.addNode(id == 1 ? std::shared_ptr<Node>(graphRead(1)) : graphOp<NegNode>(id, {id - 1}));
  Circuit copy(c);
  EXPECT_FALSE(copy.isEdgesBuilt());
  EXPECT_NE(copy.getNodeById(150), c.getNodeById(150));
  copy.uniteNodeMaps();
  copy.buildEdges();
  EXPECT_EQ(copy.getNumNodes(), 250);
  // Uniting the copy must not empty or unite the source's own maps.
  EXPECT_EQ(c.getNumNodes(), 0); // the source still records
  EXPECT_EQ(graphConsumerIds(*copy.getNodeById(149)), (GraphIds{150}));
}

TEST(CircuitGraphTest, CopyAssignmentAndMovesFollowTheSameRules)
{
  Circuit src;
  buildEditable(src);
  Circuit assigned;
  // Copy assignment replaces the nodes but keeps the target's open groups, whereas a
  // copy-constructed circuit starts with none.
  assigned.startGroup("mine", false);
  assigned = src;
  EXPECT_EQ(graphIds(assigned.getNodes()), graphIds(src.getNodes()));
  EXPECT_NE(assigned.getNodeById(4), src.getNodeById(4));
  EXPECT_TRUE(assigned.isEdgesBuilt());
  EXPECT_EQ(assigned.getTensorRepository(), src.getTensorRepository());
  EXPECT_EQ(assigned.getOpenGroups(), (std::set<std::string>{"mine"})); // kept

  // Held from before the move, to prove that moving hands over the same node and repository
  // objects while copying makes new nodes.
  const auto node4 = src.getNodeById(4);
  const auto repo = src.getTensorRepository();
  Circuit moved(std::move(src));
  EXPECT_EQ(moved.getNodeById(4), node4); // the same objects
  EXPECT_EQ(graphInputNodeIds(*node4), (GraphIds{2, 3}));
  EXPECT_TRUE(moved.isEdgesBuilt());
  EXPECT_EQ(moved.getTensorRepository(), repo);
  EXPECT_FALSE(src.isEdgesBuilt()); // NOLINT(bugprone-use-after-move): the moved-from state is specified
  EXPECT_EQ(src.getNumNodes(), 0);

  Circuit target;
  graphFlush(target, {graphRead(50)});
  // A weak pointer, since a shared one would itself keep node 50 alive and the check below could
  // not succeed.
  const std::weak_ptr<Node> old = target.getNodeById(50);
  target = std::move(moved);
  EXPECT_TRUE(old.expired()); // this circuit's nodes were released
  EXPECT_EQ(target.getNodeById(4), node4);
  EXPECT_EQ(graphIds(target.getNodesInTopologicalOrder()), (GraphIds{1, 2, 3, 4, 5, 6}));
}

// Nodes refer to each other in both directions. Owning links left in place at destruction would
// keep them alive in a ring.
TEST(CircuitGraphTest, DestroyingACircuitWithEdgesReleasesEveryNode)
{
  std::vector<std::weak_ptr<Node>> watched;
  for (auto build : {buildEditable, buildBootstrapReal}) {
    Circuit c;
    build(c);
    for (const auto& n : c.getNodes())
      watched.push_back(n);
    // Circuit and copy both die at the end of each round, so only weak pointers remain when the
    // checks run.
    const Circuit copy(c);
    for (const auto& n : copy.getNodes())
      watched.push_back(n);
  }
  // The two graphs have 6 and 8 nodes, and each is watched in the original and in the copy: 2 * (6
  // + 8) = 28. Without this check an empty list would pass.
  ASSERT_EQ(watched.size(), 28u);
  for (const auto& w : watched)
    EXPECT_TRUE(w.expired());
}

} // namespace
} // namespace orvane::test
