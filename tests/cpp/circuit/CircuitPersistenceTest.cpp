/*
 * Checks what a Circuit writes out and reads back: its binary form, its text gate list and its
 * statistics. persistFull fills the tables of a circuit, and the round-trip test compares bytes as
 * well as the reloaded nodes, edges, groups and repository. PersistBody cuts an empty circuit's
 * bytes into rows, so that a test can swap one row for a hostile one, seal the result and see
 * which error the loader gives. Two rules run through the tests: recorded nodes must be united
 * before a save, and a load that fails leaves its target unchanged.
 */
#include "CircuitGraphTestUtils.h"
#include "circuit/nodes/EncodeNode.h"
#include "circuit/nodes/ExtractMTileNode.h"
#include "circuit/values/TensorRepository.h"
#include "common/ErrorText.h"
#include "common/SavedForms.h"
#include "hebase/utils/BinIoUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

using namespace orvane::circuit;

// Returns obj as it is saved on its own, to an ordinary stream. persistPlain makes the same save
// call on a ContentStream, and the type of the stream is what selects the nested form.
std::string persistBytes(const Saveable& obj)
{
  std::ostringstream out(std::ios::binary);
  obj.save(out);
  return out.str();
}

// Returns obj as it is saved inside another object's form (without a checked form of its own).
std::string persistPlain(const Saveable& obj)
{
  // ContentStream marks the write as part of a larger object. With a plain string stream here, the
  // rows that PersistBody joins would each carry a checked form and would not match a real saved
  // circuit.
  ContentStream out;
  obj.save(out);
  return out.str();
}

// Returns the circuit that the registered loader makes of bytes.
std::shared_ptr<Circuit> persistLoad(const std::string& bytes)
{
  std::istringstream in(bytes, std::ios::binary);
  auto res = std::dynamic_pointer_cast<Circuit>(Saveable::loadWithoutContext(in));
  EXPECT_NE(res, nullptr);
  // The loader must stop exactly at the end of the bytes: a shorter read would mean that some rows
  // were left unread.
  EXPECT_EQ(in.tellg(), static_cast<std::streamoff>(bytes.size()));
  return res;
}

// A 6x7 shape in 4x4 tiles.
TTShape persistShape()
{
  // The tile size is 4x4 and the original size 6x7, so the tensor takes 2 x 2 tiles, the last ones
  // partly filled.
  TTShape s({4, 4});
  s.setOriginalSizes({6, 7});
  return s;
}

// Builds a circuit that fills every row of the saved form: parameters, labels, shapes, a
// requirement, a repository tensor read by an MTile node, two groups and two eras; the largest
// node id is 300 while nextNodeId is 500.
void persistFull(Circuit& c)
{
  c.setConfigRequirement(HeConfigRequirement::insecure(16, 6, 40, 10));
  DoubleTensor t;
  t.init({6, 7}, 0.25);
  c.getTensorRepository()->add(3, t, persistShape());
  // The next id is set past tensor 3, the one just added, and the round trip must keep it.
  c.getTensorRepository()->nextValsId = 4;
  // A new circuit already has one era, so this makes two, and the added one sits at index 1.
  c.appendEra(std::make_shared<EraInfo>("training"));
  c.addInputNode(1, 3, {DEVICE_CPU, 0}, {{0.5, 0}, {1, -1}});
  c.addInputNode(2, 3, {DEVICE_GPU, 1}, {{2, 0}});
  c.startGroup("block", false);
  c.addNode(graphSet(10, {{1, 0}, {2, 0}}, 3));
  c.addNode(graphOp<MulPlainNode>(11, {1, 10}));
  c.startGroup("inner", false);
  // The node refers to tile 1 of repository tensor 3, so the loaded circuit can serve its values
  // only if the repository is saved too.
  c.addNode(std::make_shared<ExtractMTileNode>(20, 3, 1));
  c.addNode(std::make_shared<EncodeNode>(21, 20, 3));
  c.endGroup("inner");
  c.endGroup("block");
  auto scale = graphOp<MultiplyScalarDoubleNode>(300, {11});
  scale->setParam(0.1);
  c.addNode(scale);
  c.nextNodeId = 500;
  c.setTensorMetadata("in", persistShape());
  // Labelling node 2 takes it out of the parameters, which leaves node 1 as the single one.
  c.setLabelCtxt("in-tensor-1", 2);
  // The steps follow the order in graphFlush: the recorded nodes are united first, then the group
  // tables are filled in both directions, then the edges are built.
  c.uniteNodeMaps();
  c.populateNodesToGroups();
  c.populateGroupsToNodes();
  c.buildEdges();
  // The output node takes id 500 from the counter, which moves on to 501. Adding it this late
  // checks that nodes attached after the edges were built are saved like the others.
  c.setLabelCtxt("out-tensor-1", 300); // output node 500, added after the edges
}

TEST(CircuitPersistenceTest, SaveLoadSaveIsByteIdentical)
{
  Circuit c;
  persistFull(c);
  const std::string bytes = persistBytes(c);
  const auto loaded = persistLoad(bytes);
  // Equal bytes show that nothing was lost or reordered, but not that the content is right, since
  // a row dropped in both saves would go unnoticed. The checks below look at the content.
  EXPECT_EQ(persistBytes(*loaded), bytes);

  EXPECT_EQ(graphIds(loaded->getNodes()), (GraphIds{1, 2, 10, 11, 20, 21, 300, 500}));
  EXPECT_EQ(loaded->nextNodeId.load(), 501);
  EXPECT_TRUE(loaded->isEdgesBuilt());
  EXPECT_EQ(graphInputNodeIds(*loaded->getNodeById(11)), (GraphIds{1, 10}));
  EXPECT_EQ(graphConsumerIds(*loaded->getNodeById(300)), (GraphIds{500}));
  EXPECT_EQ(loaded->getNodeById(21)->getGroups(), (std::vector<std::string>{"block", "inner"}));
  EXPECT_EQ(loaded->getNodeById(10)->getGroups(), (std::vector<std::string>{"block"}));
  EXPECT_EQ(loaded->getNodeIdByLabel("out-tensor-1"), 500u);
  EXPECT_EQ(loaded->getUnlabeledInputs().size(), 1u);
  EXPECT_EQ(loaded->getTensorMetadataShape("in"), persistShape());
  EXPECT_EQ(loaded->getConfigRequirement(), c.getConfigRequirement());
  EXPECT_EQ(loaded->getTensorRepository()->nextValsId.load(), 4);
  // The loaded circuit must own its repository and its eras. Sharing them with the source would
  // let a change in one circuit reach the other.
  EXPECT_NE(loaded->getTensorRepository(), c.getTensorRepository());
  ASSERT_EQ(loaded->getEras().size(), 2u);
  EXPECT_EQ(loaded->getEras()[1]->name, "training");
  EXPECT_NE(loaded->getEras()[0], c.getEras()[0]);
  // Tile 1 of the 6x7 tensor holds 2x4 of its values; the loaded repository serves them.
  const std::vector<double> tile = static_cast<const ExtractMTileNode&>(*loaded->getNodeById(20)).getRawValues(*loaded);
  // The first dimension runs fastest in the tile index, so tile 1 covers rows 4 and 5 and columns
  // 0 to 3: 2 x 4 = 8 values of 0.25, with the rest of the tile holding something else.
  EXPECT_EQ(std::count(tile.begin(), tile.end(), 0.25), 8);
  const auto& mtile = static_cast<const ExtractMTileNode&>(*c.getNodeById(20));
  EXPECT_EQ(tile, mtile.getRawValues(c));
  // The signature must not depend on whether the tensor is reached through the circuit or directly
  // through its repository.
  EXPECT_EQ(mtile.getSignature(c, 3), mtile.getSignature(*c.getTensorRepository(), 3));

  // Loading through the member replaces the content and gives the same bytes.
  Circuit again;
  // The target starts with a node that the saved bytes lack, so leftovers from before the load
  // would show up.
  graphFlush(again, {graphRead(7)});
  std::istringstream in(bytes, std::ios::binary);
  again.load(in);
  EXPECT_EQ(persistBytes(again), bytes);
  EXPECT_FALSE(again.hasNodeWithOutputId(7));
}

TEST(CircuitPersistenceTest, EmptyCircuitRoundTrip)
{
  Circuit c;
  c.uniteNodeMaps();
  std::ostringstream body(std::ios::binary);
  // saveImpl writes the rows without the header that save puts before them, so the offsets below
  // count from the first row.
  c.saveImpl(body);
  // Four zero counts, the requirement and repository, no groups, one era "prehistoric".
  const std::string b = body.str();
  EXPECT_EQ(b.substr(0, 32), std::string(32, '\0'));
  // The 24 bytes are an 8-byte era count of 1, a 4-byte length of 12, and the 11 letters of the
  // name with a closing zero. The explicit length is needed because the text contains zero bytes.
  EXPECT_EQ(b.substr(b.size() - 24), std::string("\x01\0\0\0\0\0\0\0\x0c\0\0\0prehistoric\0", 24));
  const auto loaded = persistLoad(persistBytes(c));
  EXPECT_EQ(loaded->getNumNodes(), 0);
  EXPECT_EQ(loaded->nextNodeId.load(), 1);
  ASSERT_EQ(loaded->getEras().size(), 1u);
  EXPECT_EQ(loaded->getEras()[0]->name, "prehistoric");
}

TEST(CircuitPersistenceTest, SavingWhileRecordingWritesNothing)
{
  Circuit c;
  c.addNode(graphRead(1));
  std::ostringstream body(std::ios::binary);
  // The state is checked before the first byte goes out, so a refused save leaves no partial data
  // behind.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { c.saveImpl(body); }),
            "Can't save a circuit before calling CircuitContext::flush().");
  EXPECT_TRUE(body.str().empty());
  const std::string path = ::testing::TempDir() + "circuit_recording.bin";
  // A file left by an earlier run would make the existence check below fail for the wrong reason.
  std::remove(path.c_str());
  EXPECT_THROW(c.saveToFile(path), std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(path));
}

// ---------------------------------------------------------------- reports

TEST(CircuitPersistenceTest, GateListLinesInOrder)
{
  Circuit c;
  c.addInputNode(1, 2, {DEVICE_CPU, 0}, {{0.5, 0}, {1, -1}});
  c.addNode(graphRead(2));
  c.startGroup("g", false);
  auto scale = graphOp<MultiplyScalarDoubleNode>(3, {1});
  scale->setParam(0.1);
  c.addNode(scale);
  c.endGroup("g");
  c.setTensorMetadata("in", persistShape());
  c.setLabelCtxt("in-tensor-1", 2);
  graphFlush(c, {graphOp(4, {3, 2})});

  std::ostringstream out;
  c.writeGateList(out);
  std::ostringstream shapeText;
  // The expected shape text comes from the shape's own printing, so this test does not fix that
  // format.
  shapeText << persistShape();
  // After the PARAM line the stream prints doubles with 19 significant digits.
  const std::string expected = "PARAM 1 CI=2 ((0.5,0), (1,-1))\n"
                               "LABEL 2 in-tensor-1\n"
                               "META_SHAPE in " +
                               shapeText.str() +
                               "\n"
                               "READ (1)\n"
                               "READ (2)\n"
                               "MUL_SCALAR_DOUBLE (3) 1 0.1000000000000000056\n"
                               "ADD (4) 3 2\n"
                               "GROUP \"g\" 3\n";
  // The node lines follow the topological order and the group lines come last. A node line holds
  // the kind, the id in brackets, the input ids and then any parameter, as in the line of node 3.
  EXPECT_EQ(out.str(), expected);

  // Without parameters the stream keeps its own precision.
  c.unsetUnlabeledInput(1);
  std::ostringstream plain;
  c.writeGateList(plain);
  EXPECT_NE(plain.str().find("MUL_SCALAR_DOUBLE (3) 1 0.1\n"), std::string::npos) << plain.str();

  // Without edges the node lines fail after the first three kinds of lines.
  c.clearEdges();
  std::ostringstream partial;
  // The lines are written as they are produced, so a failure at the node lines leaves the earlier
  // ones in the stream.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { c.writeGateList(partial); }),
            "Expecting edges to be built when calling getNodesInTopologicalOrder");
  EXPECT_EQ(partial.str(), "LABEL 2 in-tensor-1\nMETA_SHAPE in " + shapeText.str() + "\n");
}

TEST(CircuitPersistenceTest, StatisticsCountInputKinds)
{
  Circuit c;
  std::vector<std::complex<double>> packed(LeveledRawValues::NUM_UNPACKED_VALUES, 1.0);
  {
    FlagScope pack(orvaneInternalFlags().leveledRawValuesSimpleDupCompression, true);
    // Nodes 1 and 2 have an imaginary part and count as complex. The packed plaintext has a row of
    // its own and is not counted as real as well, which is why that row shows 0.
    graphFlush(c,
               {graphSet(1, {{1, 1}}), graphSet(2, {{0, 2}}), graphSet(3, packed), graphRead(4), graphOp(5, {4, 4})});
  }
  std::ostringstream out;
  c.printStats(out);
  EXPECT_EQ(out.str(), "Circuit stats: \n"
                       "Number of nodes         : 5\n"
                       "Input PTiles complex    : 2\n"
                       "Input PTiles real       : 0\n"
                       "Input PTiles real 8dup64: 1\n"
                       "Input MTiles            : 0\n");

  Circuit m;
  // A zero imaginary part makes the plaintext real. No tensor 1 is in the repository, so the count
  // of MTiles must come from the node alone.
  graphFlush(m, {graphSet(1, {{1, 0}}), std::make_shared<ExtractMTileNode>(2, 1, 0)});
  std::ostringstream mout;
  m.printStats(mout);
  EXPECT_NE(mout.str().find("Input PTiles real       : 1\n"), std::string::npos);
  EXPECT_NE(mout.str().find("Input MTiles            : 1\n"), std::string::npos);
}

// ---------------------------------------------------------------- hostile input

// PersistBody is a saved circuit assembled row by row: each field holds the bytes of its rows
// (an empty circuit's by default).
struct PersistBody
{
  std::string nodes;
  std::string params;
  std::string labels;
  std::string shapes;
  std::string requirementAndRepository;
  std::string groups;
  std::string eras;

  // Cuts the saved rows of an empty circuit at fixed offsets. An empty table is just an 8-byte
  // zero count, so one slice serves for the five tables that start out empty.
  PersistBody()
  {
    Circuit empty;
    std::ostringstream out(std::ios::binary);
    empty.saveImpl(out);
    const std::string b = out.str();
    nodes = params = labels = shapes = groups = b.substr(0, 8);
    // The first 32 bytes are the four leading counts. The last 32 are the 8-byte group count and
    // the 24 bytes of the single era, and what lies between is the requirement and the repository.
    requirementAndRepository = b.substr(32, b.size() - 32 - 32);
    eras = b.substr(b.size() - 24);
  }

  /// Returns the header of a saved circuit followed by the rows.
  std::string bytes() const
  {
    Circuit empty;
    const std::string whole = persistPlain(empty);
    std::ostringstream body(std::ios::binary);
    empty.saveImpl(body);
    // The header is what precedes the body in the plain form, found by the difference in length.
    // Sealing comes last, over the altered rows, so the loader gets as far as reading them instead
    // of stopping at the outer form.
    return sealedForm(whole.substr(0, whole.size() - body.str().size()) + nodes + params + labels + shapes +
                      requirementAndRepository + groups + eras);
  }
};

std::string persistSize(uint64_t n)
{
  std::ostringstream out(std::ios::binary);
  BinIoUtils::writeSizeT(out, n);
  return out.str();
}

// Returns a node table: the count, then each node in its nested form. The nodes need not form a
// valid circuit, which lets tests write unknown or circular input ids.
std::string persistNodes(const std::vector<std::shared_ptr<Node>>& nodes)
{
  std::string res = persistSize(nodes.size());
  for (const auto& n : nodes)
    res += persistPlain(*n);
  return res;
}

// Returns a group table of that many groups named g0, g1 and so on, each with a member count of
// zero, so the number of groups can be tested without any nodes.
std::string persistGroups(size_t count)
{
  std::ostringstream out(std::ios::binary);
  BinIoUtils::writeSizeT(out, count);
  for (size_t i = 0; i < count; ++i) {
    BinIoUtils::writeString(out, "g" + std::to_string(i));
    BinIoUtils::writeSizeT(out, 0);
  }
  return out.str();
}

// Returns the error of loading bytes with the registered loader, or "<no exception>".
std::string persistLoadError(const std::string& bytes)
{
  return errorOf<std::exception>([&] {
    std::istringstream in(bytes, std::ios::binary);
    Saveable::loadWithoutContext(in);
  });
}

TEST(CircuitPersistenceTest, HostileInputFailsClearly)
{
  // The number is 2^40. The text stops before the maximum because that differs between the rows.
  const std::string tooMany = "The loaded value (1099511627776) is larger than "
                              "the specified maximum (";
  const std::string truncated = "Input stream is corrupt. Unexpected end of stream: the saved data is truncated or "
                                "damaged; give an undamaged copy.";
  // This object can be saved and loaded but is not a node, so it tests the check of the type after
  // a nested object has been read.
  LeveledRawValues raw({{1, 0}}, 0);
  std::ostringstream nested(std::ios::binary);
  nested << persistSize(1) << persistPlain(Circuit());

  struct Case
  {
    const char* name;
    // Selects the row of PersistBody that bytes replaces; the other rows stay those of an empty
    // circuit.
    std::string PersistBody::*row;
    std::string bytes;
    std::string message; // a prefix of the error
  };
  // The cases sit on both sides of the limits: 10000 eras pass the count check and fail when the
  // data ends, while 10001 are refused at once. The unknown class name has 16 characters like the
  // one it replaces, so the stored length still fits. Node id 2^31 is one past the largest 32-bit
  // signed value.
  const Case cases[] = {
      {"node count 2^40", &PersistBody::nodes, persistSize(1ULL << 40), tooMany},
      {"parameter count 2^40", &PersistBody::params, persistSize(1ULL << 40), tooMany},
      {"label count 2^40", &PersistBody::labels, persistSize(1ULL << 40), tooMany},
      {"shape count 2^40", &PersistBody::shapes, persistSize(1ULL << 40), tooMany},
      {"era count 2^40", &PersistBody::eras, persistSize(1ULL << 40), tooMany},
      // Counts in range are read as the data arrives: nothing is allocated up front.
      {"node count 2^31-1 without nodes", &PersistBody::nodes, persistSize(0x7fffffff),
       "Input file is corrupt, or not an Orvane file."},
      {"era count 10000 without eras", &PersistBody::eras, persistSize(10000), truncated},
      {"era count 10001", &PersistBody::eras, persistSize(10001), "The loaded value ("},
      {"group count 10001", &PersistBody::groups, persistGroups(10001), "The loaded value ("},
      {"unknown class", &PersistBody::nodes, persistSize(1) + persistPlain(raw).replace(12, 16, "LeveledRawValueZ"),
       "Buffer contains unrecognized saved object LeveledRawValueZ: no loader of this library reads it without a "
       "context; give the bytes that save_to_buffer or save_to_file wrote, unchanged"},
      {"not a node", &PersistBody::nodes, persistSize(1) + persistPlain(raw),
       "Buffer holds a saved object of type LeveledRawValues where a circuit node belongs inside a saved object"
       ": the bytes are damaged, or were put together from other saved objects. Give the bytes that save_to_buffer or "
       "save_to_file wrote, unchanged (an undamaged copy)."},
      {"circuit in the node rows", &PersistBody::nodes, nested.str(),
       "Buffer holds a saved circuit where a circuit node belongs inside a saved object"
       ": the bytes are damaged, or were put together from other saved objects. Give the bytes that save_to_buffer or "
       "save_to_file wrote, unchanged (an undamaged copy)."},
      {"node id 2^31", &PersistBody::nodes, persistNodes({graphRead(1ULL << 31)}),
       "Node id 2147483648 is out of range"},
      {"unknown input id", &PersistBody::nodes, persistNodes({graphRead(1), graphOp<NegNode>(2, {9})}),
       "Could not find node with id 9"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    PersistBody body;
    body.*tc.row = tc.bytes;
    const std::string msg = persistLoadError(body.bytes());
    // The comparison covers as many characters as the expected text has, so a case may give just
    // the start; the full message is printed on a mismatch.
    EXPECT_EQ(msg.substr(0, tc.message.size()), tc.message) << msg;
  }

  // 10000 groups are accepted; a member without a node is refused.
  PersistBody groups;
  groups.groups = persistGroups(10000);
  EXPECT_EQ(persistLoadError(groups.bytes()), "<no exception>");
  // Builds one group "g" with the single member 42, while the node table stays empty, so the
  // member cannot be resolved.
  std::ostringstream member(std::ios::binary);
  BinIoUtils::writeSizeT(member, 1);
  BinIoUtils::writeString(member, "g");
  BinIoUtils::writeSizeT(member, 1);
  BinIoUtils::writeUint64(member, 42);
  groups.groups = member.str();
  EXPECT_EQ(persistLoadError(groups.bytes()), "Could not find node with id 42");
}

TEST(CircuitPersistenceTest, FailedLoadLeavesTheCircuitAsItWas)
{
  Circuit c;
  persistFull(c);
  const std::string before = persistBytes(c);
  PersistBody body;
  // The nodes themselves read correctly and the fault is the reference to the unknown id 9, so the
  // load fails after it has already taken in some content.
  body.nodes = persistNodes({graphRead(1), graphOp<NegNode>(2, {9})});
  std::istringstream in(body.bytes(), std::ios::binary);
  EXPECT_THROW(c.load(in), std::runtime_error);
  // Comparing the saved bytes covers the whole saved content at once; the edge state is checked
  // apart from it.
  EXPECT_EQ(persistBytes(c), before);
  EXPECT_TRUE(c.isEdgesBuilt());
}

TEST(CircuitPersistenceTest, LoadedSelfCycleIsRefusedByTheOrder)
{
  PersistBody body;
  // Node 2 names itself as input. The id exists, so the load accepts it, unlike the unknown id in
  // the test above.
  body.nodes = persistNodes({graphRead(1), graphOp<NegNode>(2, {2})});
  std::istringstream in(body.bytes(), std::ios::binary);
  Circuit c;
  c.load(in);
  EXPECT_EQ(graphInputNodeIds(*c.getNodeById(2)), (GraphIds{2}));
  // The cycle comes to light when an order is asked for, so a successful load does not yet mean
  // that the circuit can be ordered.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { c.getNodesInTopologicalOrder(); }),
            "Not all nodes were ordered. Most probably the circuit contains a circle.");
}

} // namespace
} // namespace orvane::test
