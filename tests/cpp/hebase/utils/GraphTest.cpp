/*
 * Exercises a directed graph of numbered nodes: rewiring, ordering, searching, printing, saving
 * and loading. Tests build a graph through makeGraph, change or query it, and often compare whole
 * inbound lists, because the position of an input counts as well as its presence. Failures are
 * checked by their message text. For the binary form, bytesOf acts as a fingerprint of the graph's
 * state, while body writes raw fields, including states that load must refuse without changing its
 * target.
 */
#include "TestHelpers.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/Graph.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

using orvane::BinIoUtils;
using orvane::Graph;

using orvane::test::errorText;

namespace {

using Edges = std::vector<std::pair<int, int>>;

// Adds the nodes first, so ids run from 0 to numNodes - 1 and nodes without edges exist too. Edges
// go in as listed, and that sequence fixes each inbound list: {1, 3}, {0, 3} gives node 3 the
// inputs (1, 0).
Graph makeGraph(int numNodes, const Edges& edges)
{
  Graph g;
  for (int i = 0; i < numNodes; ++i)
    g.addNode();
  for (auto [from, to] : edges)
    g.addEdge(from, to);
  return g;
}

// The bytes hold the inbound lists in order plus the topological order if one is cached, so equal
// bytes mean that all of these agree.
std::string bytesOf(const Graph& g)
{
  std::ostringstream out;
  g.save(out);
  return out.str();
}

// A stream with exceptions enabled, as every loader's file stream.
std::istringstream loadStream(const std::string& bytes)
{
  std::istringstream in(bytes);
  // A short read sets failbit, which this mask turns into std::ios_base::failure. The mask moves
  // with the stream on return.
  in.exceptions(std::ios::badbit | std::ios::failbit);
  return in;
}

} // namespace

TEST(GraphTest, AddEdgeGrowsAndNeverDuplicates)
{
  Graph g;
  g.addEdge(2, 0);
  EXPECT_EQ(g.getNumNodes(), 3);
  EXPECT_EQ(g.getNumEdges(), 1);
  EXPECT_TRUE(g.doesEdgeExists(2, 0));
  EXPECT_FALSE(g.doesEdgeExists(0, 2));
  EXPECT_FALSE(g.doesEdgeExists(7, 0));
  EXPECT_FALSE(g.doesEdgeExists(-1, 0));
  g.addEdge(2, 0);
  EXPECT_EQ(g.getNumEdges(), 1);
  EXPECT_EQ(g.addNode(), 3);
  EXPECT_EQ(errorText([&] { g.addEdge(-1, 0); }), "Node -1 does not exist in graph");
}

struct TopoCase
{
  const char* name;
  int numNodes;
  Edges edges;
  std::vector<int> expected;
};

class TopologicalOrderTest : public ::testing::TestWithParam<TopoCase>
{};

TEST_P(TopologicalOrderTest, SmallestReadyFirst)
{
  const Graph g = makeGraph(GetParam().numNodes, GetParam().edges);
  EXPECT_EQ(g.getTopologicalOrder(), GetParam().expected);
  EXPECT_EQ(g.getTopologicalOrder(), GetParam().expected); // cached
}

// In intoZero, nodes 1, 2 and 3 are ready at the start and leave by ascending id; 0 must wait for
// both 3 and 1. In chainBackwards only one node is ready at each step, so the ids come out
// descending.
INSTANTIATE_TEST_SUITE_P(
    Graph, TopologicalOrderTest,
    ::testing::Values(TopoCase{"fanInFanOut", 5, {{0, 2}, {1, 2}, {2, 3}, {2, 4}}, {0, 1, 2, 3, 4}},
                      TopoCase{"intoZero", 4, {{3, 0}, {1, 0}}, {1, 2, 3, 0}},
                      TopoCase{"chainBackwards", 3, {{2, 1}, {1, 0}}, {2, 1, 0}}, TopoCase{"empty", 0, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Only node 0 can be placed, as 1 and 2 wait for each other, so the order stops at one entry out
// of three. The second attempt must fail like the first; a cached partial order would be returned
// instead.
TEST(GraphTest, CycleFailsAndIsNotCached)
{
  Graph g = makeGraph(3, {{0, 1}, {1, 2}, {2, 1}});
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      g.getTopologicalOrder();
      FAIL() << "a cycle must fail";
    } catch (const orvane::assert_error& e) {
      EXPECT_NE(std::string(e.what()).find(": Assertion failed: topologicalOrder.size() == graph.size()"),
                std::string::npos)
          << e.what();
    }
  }
  g.removeEdge(2, 1);
  EXPECT_EQ(g.getTopologicalOrder(), (std::vector<int>{0, 1, 2}));
}

TEST(GraphTest, BypassNodeConnectsPredecessorsToSuccessors)
{
  Graph g = makeGraph(5, {{0, 2}, {1, 2}, {2, 3}, {2, 4}});
  const std::vector<int> before = g.getTopologicalOrder();
  g.bypassNode(2);
  EXPECT_TRUE(g.getInboundNodes(2).empty());
  EXPECT_TRUE(g.getOutboundNodes(2).empty());
  EXPECT_EQ(g.getInboundNodes(3), (std::vector<int>{0, 1}));
  EXPECT_EQ(g.getInboundNodes(4), (std::vector<int>{0, 1}));
  EXPECT_EQ(g.getTopologicalOrder(), before); // the cached order stays valid

  g.addNode();
  // Node 5 takes over both inputs of node 3 and becomes its only input. Being connected now, it
  // can't be placed again.
  g.placeBefore(5, 3);
  EXPECT_EQ(g.getInboundNodes(5), (std::vector<int>{0, 1}));
  EXPECT_EQ(g.getInboundNodes(3), (std::vector<int>{5}));
  EXPECT_EQ(errorText([&] { g.placeBefore(5, 4); }), "Node 5 must not be connected");
}

TEST(GraphTest, BypassNodeKeepsInputPositionAndStoresNoDuplicate)
{
  // 3 has inputs (1, 0); 1 is fed by 0 and 2. Bypassing 1 puts 2 in 1's place; 0 already feeds 3.
  Graph g = makeGraph(4, {{0, 1}, {2, 1}, {1, 3}, {0, 3}});
  g.bypassNode(1);
  EXPECT_EQ(g.getInboundNodes(3), (std::vector<int>{2, 0}));
  EXPECT_EQ(g.getNumEdges(), 2);
  // The order is computable after the rewiring (a duplicate entry would break it).
  g.addEdge(3, 1);
  EXPECT_EQ(g.getTopologicalOrder(), (std::vector<int>{0, 2, 3, 1}));
}

TEST(GraphTest, BypassNodeWithSelfLoop)
{
  Graph g = makeGraph(3, {{0, 1}, {1, 1}, {1, 2}});
  // Node 1 is its own predecessor and successor, so its self edge must be dropped and not carried
  // over; otherwise 1 would remain an input of 2.
  g.bypassNode(1);
  EXPECT_TRUE(g.getInboundNodes(1).empty());
  EXPECT_EQ(g.getInboundNodes(2), (std::vector<int>{0}));
}

TEST(GraphTest, PlaceAfterKeepsInputPositions)
{
  // 3 = f(1, 0) and 4 = g(0, 1): node 2 goes after 1 and takes its place in both.
  Graph g = makeGraph(5, {{1, 3}, {0, 3}, {0, 4}, {1, 4}});
  g.placeAfter(2, 1);
  EXPECT_EQ(g.getInboundNodes(2), (std::vector<int>{1}));
  EXPECT_EQ(g.getInboundNodes(3), (std::vector<int>{2, 0}));
  EXPECT_EQ(g.getInboundNodes(4), (std::vector<int>{0, 2}));
  EXPECT_EQ(g.getOutboundNodes(1), (std::vector<int>{2}));
  EXPECT_EQ(errorText([&] { g.placeAfter(2, 0); }), "Node 2 must not be connected");
}

TEST(GraphTest, Reposition)
{
  // Chain 0 -> 1 -> 2 -> 3; move 1 to stand after 2, then back before 2.
  Graph g = makeGraph(4, {{0, 1}, {1, 2}, {2, 3}});
  // Gives 0 -> 2 -> 1 -> 3: the edge 0 -> 2 closes the gap that node 1 leaves.
  g.repositionAfter(1, 2);
  EXPECT_EQ(g.getInboundNodes(2), (std::vector<int>{0}));
  EXPECT_EQ(g.getInboundNodes(1), (std::vector<int>{2}));
  EXPECT_EQ(g.getInboundNodes(3), (std::vector<int>{1}));
  g.repositionAfter(1, 2); // already there
  EXPECT_EQ(g.getNumEdges(), 3);
  g.repositionBefore(1, 2);
  EXPECT_EQ(g.getInboundNodes(1), (std::vector<int>{0}));
  EXPECT_EQ(g.getInboundNodes(2), (std::vector<int>{1}));
  EXPECT_EQ(g.getInboundNodes(3), (std::vector<int>{2}));
  g.repositionBefore(1, 2);
  EXPECT_EQ(g.getTopologicalOrder(), (std::vector<int>{0, 1, 2, 3}));
}

TEST(GraphTest, RemoveNodeRenumbers)
{
  Graph g = makeGraph(3, {{0, 1}, {1, 2}, {0, 2}});
  // Both edges of node 1 go with it and higher ids shift down by one, so 0 -> 2 becomes 0 -> 1.
  // Ids noted before the call may be stale.
  g.removeNode(1);
  EXPECT_EQ(g.getNumNodes(), 2);
  EXPECT_EQ(g.getNumEdges(), 1);
  EXPECT_TRUE(g.doesEdgeExists(0, 1));
}

TEST(GraphTest, InboundNodeIndex)
{
  Graph g = makeGraph(4, {{0, 2}, {1, 2}});
  EXPECT_EQ(g.getInboundNodeIndex(2, 1), 1);
  EXPECT_EQ(g.getInboundNodeIndex(2, 0), 0);
  // Node 3 exists but doesn't feed node 2, which is a different error from an unknown id. When
  // both ids are unknown, as in (9, 8), the first argument is reported.
  EXPECT_EQ(errorText([&] { g.getInboundNodeIndex(2, 3); }), "Node 3 is not an inbound node of node 2");
  EXPECT_EQ(errorText([&] { g.getInboundNodeIndex(9, 8); }), "Node 9 does not exist in graph");
  EXPECT_EQ(errorText([&] { g.getInboundNodeIndex(2, 8); }), "Node 8 does not exist in graph");
}

struct MissingNodeCase
{
  const char* name;
  std::function<void(Graph&)> call;
  const char* expected;
};

class MissingNodeTest : public ::testing::TestWithParam<MissingNodeCase>
{};

TEST_P(MissingNodeTest, Fails)
{
  Graph g = makeGraph(2, {{0, 1}});
  EXPECT_EQ(errorText([&] { GetParam().call(g); }), GetParam().expected);
}

// With both ends missing, removeEdge(5, 7) reports the source; removeEdge(0, 7) has a valid source
// and so reports the target. noDirection passes an existing node, leaving the missing direction as
// the reason to fail.
INSTANTIATE_TEST_SUITE_P(
    Graph, MissingNodeTest,
    ::testing::Values(
        MissingNodeCase{"removeNode", [](Graph& g) { g.removeNode(2); }, "Node 2 does not exist in graph"},
        MissingNodeCase{"removeEdgeFrom", [](Graph& g) { g.removeEdge(5, 7); }, "Node 5 does not exist in graph"},
        MissingNodeCase{"removeEdgeTo", [](Graph& g) { g.removeEdge(0, 7); }, "Node 7 does not exist in graph"},
        MissingNodeCase{"inbound", [](Graph& g) { g.getInboundNodes(-1); }, "Node -1 does not exist in graph"},
        MissingNodeCase{"outbound", [](Graph& g) { g.getOutboundNodes(3); }, "Node 3 does not exist in graph"},
        MissingNodeCase{"bypass", [](Graph& g) { g.bypassNode(4); }, "Node 4 does not exist in graph"},
        MissingNodeCase{"reachable", [](Graph& g) { g.getReachableNodes(2, true, false); },
                        "Node 2 does not exist in graph"},
        MissingNodeCase{"noDirection", [](Graph& g) { g.getReachableNodes(0, false, false); },
                        "Calculating reachable nodes in graph must go at least in one direction: "
                        "forward or backward"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GraphTest, Reachability)
{
  EXPECT_EQ(errorText([] { Graph().isSingleComponent(); }), "Node 0 does not exist in graph");
  EXPECT_FALSE(makeGraph(2, {}).isSingleComponent());
  const Graph g = makeGraph(2, {{0, 1}});
  EXPECT_TRUE(g.isSingleComponent());
  EXPECT_FALSE(g.doAllNodesReachableFrom(1));
  EXPECT_TRUE(g.doAllNodesReachableFrom(0));
  EXPECT_TRUE(g.doAllNodesReach(1));
  EXPECT_FALSE(g.doAllNodesReach(0));

  const Graph h = makeGraph(5, {{0, 1}, {1, 2}, {3, 2}});
  EXPECT_EQ(h.getReachableNodes(0, true, false), (std::set<int>{0, 1, 2}));
  EXPECT_EQ(h.getReachableNodes(2, false, true), (std::set<int>{0, 1, 2, 3}));
  // With both directions on, edges are followed either way at each step: 0 -> 1 -> 2, then back
  // along 3 -> 2 to reach 3.
  EXPECT_EQ(h.getReachableNodes(0, true, true), (std::set<int>{0, 1, 2, 3}));
}

TEST(GraphTest, SaveBytesOfTwoNodes)
{
  const Graph g = makeGraph(2, {{0, 1}});
  std::ostringstream out;
  EXPECT_EQ(g.save(out), 24);
  // Node count, an empty list for node 0 (its count alone), a list of one id for node 1, and an
  // empty order because none was computed: 8 + 4 + 8 + 4 = 24. The length is passed explicitly
  // since a string built from the bare literal would end at the first zero byte.
  const std::string expected("\x02\0\0\0\0\0\0\0"
                             "\0\0\0\0"
                             "\x01\0\0\0\0\0\0\0"
                             "\0\0\0\0",
                             24);
  EXPECT_EQ(out.str(), expected);
}

TEST(GraphTest, SaveLoadRoundTripWithCachedOrder)
{
  const Graph g = makeGraph(4, {{3, 0}, {1, 0}, {2, 3}});
  // Must run before bytesOf, as the order is saved only once computed: here 1, 2, 3, 0.
  const std::vector<int> order = g.getTopologicalOrder();
  const std::string bytes = bytesOf(g);
  // Node count, four list counts, three ids, the order's count and its four entries: 8 + 16 + 12 +
  // 4 + 16 = 56.
  EXPECT_EQ(bytes.size(), 8u + 4 * 4 + 4 * 3 + 4 + 4 * 4);

  Graph loaded = makeGraph(1, {});
  auto in = loadStream(bytes);
  EXPECT_EQ(loaded.load(in), static_cast<std::streamoff>(bytes.size()));
  EXPECT_EQ(loaded.getNumNodes(), 4);
  EXPECT_EQ(loaded.getInboundNodes(0), (std::vector<int>{3, 1}));
  EXPECT_EQ(loaded.getTopologicalOrder(), order);
  EXPECT_EQ(bytesOf(loaded), bytes);
}

namespace {

// Builds the saved body of a graph from raw parts.
std::string body(uint64_t numNodes, const std::vector<std::vector<int>>& lists, const std::vector<int>& order)
{
  std::ostringstream out;
  BinIoUtils::writeUint64(out, numNodes);
  for (const auto& l : lists)
    BinIoUtils::writeInt32Vector(out, l);
  BinIoUtils::writeInt32Vector(out, order);
  return out.str();
}

} // namespace

struct BadLoadCase
{
  const char* name;
  std::string bytes;
  const char* messageStart;
};

class GraphBadLoadTest : public ::testing::TestWithParam<BadLoadCase>
{};

TEST_P(GraphBadLoadTest, RefusedAndGraphUnchanged)
{
  Graph g = makeGraph(2, {{0, 1}});
  const std::string before = bytesOf(g);
  auto in = loadStream(GetParam().bytes);
  const std::string text = errorText([&] { g.load(in); });
  // rfind with position 0 can match at the start only, making this a prefix test.
  EXPECT_EQ(text.rfind(GetParam().messageStart, 0), 0u) << text;
  EXPECT_EQ(bytesOf(g), before);
}

// The value 1 << 40 has all low 32 bits zero, so narrowing it to 32 bits before the range check
// would make it look like an empty graph. Four bytes of 0xff read as the count -1. With two nodes,
// ids 0 and 1 are valid, so 2 is the first one refused. An order must be empty or list each node
// once with sources before targets: {0, 0} repeats a node and {1, 0} contradicts 0 -> 1. Three
// entries for one node already fail the length check, hence the different message.
INSTANTIATE_TEST_SUITE_P(
    Graph, GraphBadLoadTest,
    ::testing::Values(
        BadLoadCase{"tooManyNodes", body(100001, {}, {}), "The loaded value ("},
        BadLoadCase{"hugeNodeCount", body(uint64_t{1} << 40, {}, {}), "The loaded value ("},
        BadLoadCase{"listTooLong", body(1, {std::vector<int>(100001, 0)}, {}), "The loaded value ("},
        BadLoadCase{"negativeListCount", std::string("\x01\0\0\0\0\0\0\0\xff\xff\xff\xff", 12), "The loaded value ("},
        BadLoadCase{"idOutOfRange", body(2, {{}, {2}}, {}), "Node 1 has inbound node 2"},
        BadLoadCase{"negativeId", body(2, {{}, {-1}}, {}), "Node 1 has inbound node -1"},
        BadLoadCase{"duplicateEdge", body(2, {{}, {0, 0}}, {}), "Duplicate edge 0 -> 1"},
        BadLoadCase{"orderWrongSize", body(2, {{}, {0}}, {0}), "Illegal cached topological order"},
        BadLoadCase{"orderNotPermutation", body(2, {{}, {0}}, {0, 0}), "Illegal cached topological order"},
        BadLoadCase{"orderAgainstEdge", body(2, {{}, {0}}, {1, 0}), "Illegal cached topological order"},
        BadLoadCase{"orderTooLong", body(1, {{}}, {0, 0, 0}), "The loaded value ("}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GraphTest, TruncatedLoadFailsWithStreamError)
{
  Graph g = makeGraph(2, {{0, 1}});
  const std::string bytes = bytesOf(makeGraph(3, {{0, 1}, {1, 2}}));
  // The last field is the four-byte count of an empty order. Cutting three bytes leaves one, so
  // reading that count runs off the end and throws.
  auto in = loadStream(bytes.substr(0, bytes.size() - 3));
  EXPECT_THROW(g.load(in), std::ios_base::failure);
  EXPECT_EQ(g.getNumNodes(), 2);
}

TEST(GraphTest, LoadBoundsTotalEdges)
{
  // Eleven nodes each fed by 100000 entries exceed the total edge budget before the last list is allocated.
  std::ostringstream out;
  const uint64_t n = 11;
  BinIoUtils::writeUint64(out, n);
  std::vector<int> full(100000, 0);
  for (uint64_t i = 0; i < n; ++i)
    BinIoUtils::writeInt32Vector(out, full);
  BinIoUtils::writeInt32Vector(out, {});
  Graph g;
  auto in = loadStream(out.str());
  const std::string text = errorText([&] { g.load(in); });
  // Ten lists of 100000 ids use up a budget of 1000000, so the eleventh may hold 0 at most, hence
  // the range [0, 0].
  EXPECT_EQ(text, "The loaded value (100000) doesn't fall in the specified "
                  "valid range ([0, 0]).");
  EXPECT_EQ(g.getNumNodes(), 0);
}

TEST(GraphTest, DebugPrint)
{
  const Graph g = makeGraph(3, {{0, 2}, {1, 2}});
  std::ostringstream out;
  g.debugPrint("net", orvane::VERBOSITY_REGULAR, out);
  EXPECT_EQ(out.str(), "Graph net:\n"
                       "Graph of 3 nodes and 2 edges\n"
                       "Node 0 inbound nodes: \n"
                       "Node 1 inbound nodes: \n"
                       "Node 2 inbound nodes: 0 1 \n");
  std::ostringstream none;
  g.debugPrint("net", orvane::VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
}
