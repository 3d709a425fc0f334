/*
 * Checks how a Circuit ties names to nodes and what those names then give access to. A label on an
 * input ciphertext points at that node and takes it out of the unlabeled inputs, which are the
 * circuit's parameters; a label on a computed ciphertext points at an output node added behind it.
 * A tensor is a run of tile labels plus a registered shape, so values can be set and read back by
 * tensor name. The tests also cover handing parameters to a cache, reading plaintext values and
 * the open groups that recorded nodes take on.
 */
#include "CircuitGraphTestUtils.h"
#include "common/ErrorText.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TTEncoder.h"

#include <gtest/gtest.h>

#include <complex>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <typeinfo>
#include <vector>

namespace orvane::test {
namespace {

using namespace orvane::circuit;
using Complexes = std::vector<std::complex<double>>;

// ---------------------------------------------------------------- labels

TEST(CircuitLabelsTest, TileLabelsCountFromOne)
{
  // The index passed in is zero-based while the label counts from one and is not padded, so index
  // 9 gives the suffix 10.
  EXPECT_EQ(Circuit::getTileTensorTileLabel("out", 0), "out-tensor-1");
  EXPECT_EQ(Circuit::getTileTensorTileLabel("out", 9), "out-tensor-10");
}

TEST(CircuitLabelsTest, LabellingAnInputEndsItsParameter)
{
  Circuit c;
  // The ids are chosen by the caller, and adding such a node does not advance nextNodeId; that is
  // why the counter is still 1 further down.
  c.addInputNode(3, 2, {DEVICE_CPU, 0}, {{1, 0}});
  c.addInputNode(4, 2, {DEVICE_CPU, 0}, {{2, 0}});
  // Node 3 is itself an input, so the label lands on it directly and no output node is needed.
  c.setLabelCtxt("input-tensor-1", 3);
  EXPECT_EQ(c.getNodeIdByLabel("input-tensor-1"), 3u);
  EXPECT_EQ(c.getUnlabeledInputs().count(3), 0u);
  EXPECT_EQ(c.getUnlabeledInputs().count(4), 1u);
  EXPECT_EQ(c.nextNodeId.load(), 1); // no node added
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { c.getNodeIdByLabel("nope"); }), "Unknown label nope");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { c.setLabelCtxt("x", 99); }), "Could not find node with id 99");
}

TEST(CircuitLabelsTest, LabellingAComputedCiphertextAddsAnOutputNode)
{
  // Labelling has to work in both states: while nodes are still being recorded, and after the maps
  // are united and the edges built. In the second state the new output node must also be entered
  // as a consumer of node 40, since the edges are not rebuilt here.
  for (bool built : {false, true}) {
    SCOPED_TRACE(built ? "after edges" : "while recording");
    Circuit c;
    c.addNode(graphRead(1));
    auto computed = graphOp<NegNode>(40, {1});
    computed->setChainIndex(3);
    computed->setRecordedDevice({DEVICE_GPU, 1});
    c.addNode(computed);
    // The counter is set well past 40 to show where the output node's id comes from: it takes 57,
    // not 41, and leaves the counter at 58.
    c.nextNodeId = 57;
    if (built) {
      c.uniteNodeMaps();
      c.buildEdges();
    }
    c.setLabelCtxt("out", 40);
    EXPECT_EQ(c.nextNodeId.load(), 58);
    EXPECT_EQ(c.getNodeIdByLabel("out"), 57u);
    const auto output = c.getNodeById(57);
    EXPECT_STREQ(output->getGateListName(), "OUTPUT");
    EXPECT_EQ(output->getInputIds(), (GraphIds{40}));
    // The execution index follows the new node's own id, while the chain index 3 and the recorded
    // device are taken over from the computed node.
    EXPECT_EQ(output->getExecutionIndex(), 57);
    EXPECT_EQ(output->getChainIndex(), 3);
    EXPECT_EQ(output->getRecordedDevice(), Device(DEVICE_GPU, 1));
    if (built) {
      EXPECT_EQ(graphConsumerIds(*computed), (GraphIds{57}));
    }

    // The first label stays; the output node is added all the same.
    c.setLabelCtxt("out", 40);
    EXPECT_EQ(c.getNodeIdByLabel("out"), 57u);
    EXPECT_EQ(c.getNodeById(58)->getInputIds(), (GraphIds{40}));
  }
}

TEST(CircuitLabelsTest, FirstShapeOfALabelStays)
{
  // A second registration under the same label is ignored without an error, so code that wants
  // another shape cannot get it by registering again.
  Circuit c;
  c.setTensorMetadata("t", TTShape({4, 4}));
  c.setTensorMetadata("t", TTShape({2, 8}));
  EXPECT_EQ(c.getTensorMetadataShape("t"), TTShape({4, 4}));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { c.getTensorMetadataShape("u"); }),
            "No tensor-shape registered wit label u");
}

// ---------------------------------------------------------------- parameters

// LabelsTestCache records what a ciphertext cache receives from saveUnlabeledInputs.
struct LabelsTestCache
{
  // Each entry is the id, the values and the chain index, kept in order of arrival so that the
  // test can check the order of the calls. The struct has no base class: saveUnlabeledInputs needs
  // just a matching setById.
  std::vector<std::tuple<uint64_t, Complexes, int>> received;
  void setById(uint64_t id, const Complexes& vals, int ci) { received.emplace_back(id, vals, ci); }
};

TEST(CircuitLabelsTest, ParametersGoToTheCacheInIdOrder)
{
  for (bool clear : {false, true}) {
    Circuit c;
    // Id 9 is added before id 2, so the order of insertion differs from the id order that the
    // cache must see.
    c.addInputNode(9, 1, {DEVICE_CPU, 0}, {{9, 1}});
    c.addInputNode(2, 4, {DEVICE_CPU, 0}, {{2, 0}, {3, 0}});
    LabelsTestCache* none = nullptr;
    // The null check comes before any clearing: with clear set, both parameters are still there
    // after the refusal.
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { c.saveUnlabeledInputs(none, clear); }), "Given cache is nullptr.");
    EXPECT_EQ(c.getUnlabeledInputs().size(), 2u);

    LabelsTestCache cache;
    c.saveUnlabeledInputs(&cache, clear);
    ASSERT_EQ(cache.received.size(), 2u);
    EXPECT_EQ(cache.received[0], std::make_tuple(uint64_t{2}, Complexes{{2, 0}, {3, 0}}, 4));
    EXPECT_EQ(cache.received[1], std::make_tuple(uint64_t{9}, Complexes{{9, 1}}, 1));
    EXPECT_EQ(c.getUnlabeledInputs().size(), clear ? 0u : 2u);
  }
}

TEST(CircuitLabelsTest, ReuseParamsMarksExactlyTheParameters)
{
  Circuit c;
  c.addInputNode(1, 2, {DEVICE_CPU, 0}, {{1, 0}});
  c.addInputNode(2, 2, {DEVICE_CPU, 0}, {{1, 0}});
  // Node 3 is a READ node like 1 and 2, but it came through addNode rather than addInputNode, so
  // it is not a parameter and must stay unmarked.
  graphFlush(c, {graphRead(3), graphOp(4, {1, 3}), graphSet(5, {{1, 0}})});
  c.setLabelCtxt("in", 2); // no longer a parameter
  c.reuseParams(true);
  std::set<uint64_t> marked;
  for (const auto& n : c.getNodes())
    if (n->getReuseParams())
      marked.insert(n->getId());
  EXPECT_EQ(marked, (std::set<uint64_t>{1}));
  c.reuseParams(false);
  EXPECT_FALSE(c.getNodeById(1)->getReuseParams());

  // Id 77 sorts after id 1, so node 1 is already marked when the lookup of 77 throws. The call
  // does not undo what it did before the failure.
  c.setUnlabeledInput(77, {{1, 0}}, 0); // a parameter without a node
  EXPECT_THROW(c.reuseParams(true), std::out_of_range);
  EXPECT_TRUE(c.getNodeById(1)->getReuseParams()); // the ones before it keep the flag
}

TEST(CircuitLabelsTest, RawValuesOfAPlaintextAreComplexWhateverTheirStoredForm)
{
  Circuit c;
  const Complexes complexVals{{1, 2}, {-3, 0.5}};
  const Complexes realVals{{1.5, 0}, {-2, 0}, {0, 0}};
  Complexes packed(LeveledRawValues::NUM_UNPACKED_VALUES);
  // For example, i = 513 gives 1 * 8 + 1 = 9, and i = 520 gives 8 again, because the pattern
  // restarts after 8 values within the same block of 512.
  for (size_t i = 0; i < packed.size(); ++i)
    packed[i] = double((i / 512) * 8 + i % 8); // 64 blocks, each an 8-value pattern repeated
  {
    // The scope covers the building of the raw values. The packed form chosen there outlasts it,
    // as the type check after the scope shows.
    FlagScope pack(orvaneInternalFlags().leveledRawValuesSimpleDupCompression, true);
    graphFlush(c, {graphSet(1, complexVals), graphSet(2, realVals), graphSet(3, packed), graphRead(4)});
  }
  // Without this check the test could pass on values that were never packed, and the unpacking in
  // getRawValues would go untested.
  ASSERT_EQ(static_cast<const InputPtxtNode&>(*c.getNodeById(3)).getRawValues().type,
            LeveledRawValues::TYPE_REAL_8DUP64);
  EXPECT_EQ(c.getRawValues(1), complexVals);
  EXPECT_EQ(c.getRawValues(2), realVals);
  EXPECT_EQ(c.getRawValues(3), packed);
  // Node 4 exists but is a READ node, and node 5 does not exist; both give the same kind of
  // message.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { c.getRawValues(4); }), "Cannot find plaintext with id 4");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { c.getRawValues(5); }), "Cannot find plaintext with id 5");
}

// ---------------------------------------------------------------- groups

TEST(CircuitLabelsTest, GroupOpeningAndClosingRules)
{
  Circuit c;
  c.startGroup("layer", false);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { c.startGroup("layer", false); }),
            "Trying to start group layer but it is already open");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { c.startGroup("layer", true); }),
            "Trying to start group layer but it is already open");
  c.endGroup("layer");

  c.startGroup("layer", true);
  // A unique group is stored under its name followed by " #" and a number, while callers keep
  // using the bare name to close it.
  const std::string first = *c.getOpenGroups().begin();
  EXPECT_EQ(first.rfind("layer #", 0), 0u) << first;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { c.startGroup("layer", true); }),
            "Trying to start group layer but it already open");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { c.startGroup("layer", false); }),
            "Trying to start group layer but it already open");
  c.startGroup("lay", false); // a prefix of an open name is another name
  c.endGroup("layer");        // closes the unique instance
  EXPECT_EQ(c.getOpenGroups(), (std::set<std::string>{"lay"}));

  // Instances opened one after another get increasing numbers (other tests may draw numbers too).
  c.startGroup("layer", true);
  // The set is sorted and "lay" is a prefix of "layer #...", so it comes first and the unique
  // instance is the last element.
  const std::string second = *std::prev(c.getOpenGroups().end());
  c.endGroup("layer");
  // Seven characters are skipped, the length of "layer #", which leaves the number. Comparing as
  // numbers matters: as text, 10 would sort before 9.
  EXPECT_GT(std::stoll(second.substr(7)), std::stoll(first.substr(7)));

  EXPECT_EQ(errorOf<std::runtime_error>([&] { c.endGroup("layer"); }), "Ending group layer but it is not open");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { c.endGroup("la"); }), "Ending group la but it is not open");
}

TEST(CircuitLabelsTest, RecordedNodesListOpenGroupsOnceAndGroupsListTheirNodes)
{
  Circuit c;
  c.addNode(graphRead(1));
  c.startGroup("b", false);
  c.startGroup("a", false);
  c.addNode(graphOp<NegNode>(2, {1}));
  c.endGroup("b");
  c.addNode(graphOp<NegNode>(3, {2}));
  c.endGroup("a");
  // No nodes are added here; the call unites the ones already recorded and fills the group tables,
  // which the checks below read.
  graphFlush(c, {});
  // The names come out sorted, although "b" was opened before "a". Node 3 was recorded after "b"
  // closed, so it lists "a" alone.
  EXPECT_EQ(c.getNodeById(2)->getGroups(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c.getNodeById(3)->getGroups(), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(c.getNodeById(1)->getGroups().empty());
  const std::map<std::string, std::set<uint64_t>> expected{{"a", {2, 3}}, {"b", {2}}};
  EXPECT_EQ(c.getNodeIdsByGroup(), expected);
}

// ---------------------------------------------------------------- by label

// Returns a 6x7 tensor of 0, 1, 2, ... in 4x4 tiles (four tiles) on he.
CTileTensor labelsTestTensor(const HeContext& he, DoubleTensor& plain)
{
  // Six rows need two tiles of 4 and seven columns need two more, which makes 2 x 2 = 4 tiles, the
  // number that labelsTestCircuit labels.
  plain.init({6, 7}, 0.0);
  for (int i = 0; i < plain.size(); ++i)
    plain.at(i) = i;
  CTileTensor res(he);
  TTEncoder(he, NONE).encodeEncrypt(res, TTShape({4, 4}), plain, -1);
  return res;
}

// Builds a circuit whose READ nodes 1 to 4 are labelled as the tiles of "in" (shape of src),
// each with an executing device when given.
void labelsTestCircuit(Circuit& c, const CTileTensor& src, std::optional<Device> device)
{
  std::vector<std::shared_ptr<Node>> nodes;
  for (uint64_t id = 1; id <= 4; ++id) {
    auto n = graphRead(id);
    n->setExecutingDevice(device);
    nodes.push_back(n);
  }
  nodes.push_back(graphOp(5, {1, 2}));
  // The flush sets nextNodeId to 6, one past the largest id 5. Labelling node 5 below therefore
  // creates output node 6, the id that the expected messages name.
  graphFlush(c, nodes);
  // The shape is registered under the bare tensor name, and reading the whole tensor by label
  // depends on it.
  c.setTensorMetadata("in", src.getShape());
  for (int i = 0; i < 4; ++i)
    c.setLabelCtxt(Circuit::getTileTensorTileLabel("in", i), i + 1);
  c.setLabelCtxt("sum", 5); // an output node, 6
}

TEST(CircuitLabelsTest, TileTensorSetAndAssembledByLabel)
{
  const auto he = circuitMockup();
  DoubleTensor plain;
  const CTileTensor src = labelsTestTensor(*he, plain);
  Circuit c;
  // A device is needed because setting a ciphertext by label is refused for a node that has none.
  labelsTestCircuit(c, src, Device(DEVICE_CPU, 0));
  c.setByLabelCopy("in", src);
  for (int i = 0; i < 4; ++i) {
    const auto tile = c.getCTileByLabel(Circuit::getTileTensorTileLabel("in", i));
    ASSERT_NE(tile, nullptr);
    EXPECT_NE(tile.get(), &src.getTileByFlatIndex(i)); // a copy
  }

  // The target starts without a shape and gets it from the one registered for "in".
  CTileTensor out(*he);
  c.getCTileTensorByLabel("in", out);
  EXPECT_EQ(out.getShape(), src.getShape());
  const DoubleTensor back = TTEncoder(*he, NONE).decryptDecodeDouble(out);
  ASSERT_EQ(back.size(), plain.size());
  for (int i = 0; i < plain.size(); ++i)
    EXPECT_EQ(back.at(i), plain.at(i)) << i;

  // The assembled tiles are copies: the nodes' outputs stay as they were.
  const auto kept = c.getCTileByLabel("in-tensor-1");
  out.getTileByFlatIndexImpl(0).negate();
  EXPECT_EQ(Encoder(*he).decryptDecodeDouble(*kept), Encoder(*he).decryptDecodeDouble(src.getTileByFlatIndex(0)));
}

TEST(CircuitLabelsTest, ByLabelRefusals)
{
  const auto he = circuitMockup();
  DoubleTensor plain;
  const CTileTensor src = labelsTestTensor(*he, plain);
  {
    Circuit c;
    labelsTestCircuit(c, src, std::nullopt);
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { c.setByLabelCopy("in-tensor-1", src.getTileByFlatIndex(0)); }),
              "Label in-tensor-1 names node 1, which has no executing device");
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { c.setByLabelShare("sum", std::make_shared<CTile>(*he)); }),
              "Label sum names node 6 (OUTPUT), which is not an input ciphertext (READ)");
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { c.setByLabelCopy("sum", src.getTileByFlatIndex(0)); }),
              "Label sum names node 6 (OUTPUT), which is not an input ciphertext (READ)");
    // The tensor overload expands the name to tile labels before looking them up, so the message
    // names the first tile, not the tensor.
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { c.setByLabelCopy("nope", src); }), "Unknown label nope-tensor-1");
    // "sum" is a valid label of a node, but no shape was registered under it, so it cannot be read
    // as a tensor.
    EXPECT_EQ(errorOf<std::runtime_error>([&] {
                CTileTensor out(*he);
                c.getCTileTensorByLabel("sum", out);
              }),
              "No tensor-shape registered wit label sum");
  }
  {
    // A labelled node without a ciphertext output: a clear error naming the tile, out unchanged.
    Circuit c;
    labelsTestCircuit(c, src, Device(DEVICE_CPU, 0));
    // The nodes are prepared but hold no values yet. With tile 1 filled below, the assembly gets
    // past it and stops at tile 2.
    for (const auto& n : c.getNodes())
      n->prepareForCircuitRun({he.get(), c.getTensorRepository().get()});
    c.setByLabelShare("in-tensor-1", std::make_shared<CTile>(src.getTileByFlatIndex(0)));
    EXPECT_EQ(c.getCTileByLabel("in-tensor-2"), nullptr);
    // The target starts with known content, so a partly assembled result would show. Value 5 is
    // checked after both failed calls.
    CTileTensor out = src;
    EXPECT_EQ(errorOf<std::runtime_error>([&] { c.getCTileTensorByLabel("in", out); }),
              "No ciphertext output for label in-tensor-2");
    // Nor does a node that was never prepared.
    Circuit unprepared;
    labelsTestCircuit(unprepared, src, Device(DEVICE_CPU, 0));
    EXPECT_EQ(errorOf<std::runtime_error>([&] { unprepared.getCTileTensorByLabel("in", out); }),
              "No ciphertext output for label in-tensor-1");
    EXPECT_EQ(TTEncoder(*he, NONE).decryptDecodeDouble(out).at(5), 5.0);
  }
}

} // namespace
} // namespace orvane::test
