/*
 * Checks what a node holds besides its computation: metadata, edges, run state, the saved body and
 * the text forms. A node first gets input ids, and edges are then added to match them; once edges
 * exist, further ids are refused. Preparing a node creates its run state, after which a body can
 * no longer be loaded into it. Copies and saved bodies carry the metadata but no edges, and a
 * saved body leaves out the groups as well. Many tests therefore decorate a node with unusual
 * values and compare what survives.
 */
#include "CircuitTestUtils.h"
#include "circuit/nodes/BootstrapRealNode.h"
#include "circuit/nodes/InputCtxtNode.h"
#include "circuit/nodes/OperationNodes.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

using namespace orvane::circuit;

std::shared_ptr<InputCtxtNode> readNode(uint64_t id) { return std::make_shared<InputCtxtNode>(id); }

template <class T = AddNode>
std::shared_ptr<T> opNode(uint64_t id, const std::vector<uint64_t>& inputIds)
{
  return withInputs(std::make_shared<T>(id), inputIds);
}

// Gives one id for each consumer entry, in order. A node that uses the same input twice is
// therefore listed twice.
std::vector<uint64_t> consumerIds(const Node& n)
{
  std::vector<uint64_t> res;
  for (const auto& c : n.getConsumers())
    res.push_back(c->getId());
  return res;
}

// ---------------------------------------------------------------- construction and copies

TEST(NodeTest, ConstructionGivesTheInitialValues)
{
  // The id needs more than 32 bits, which separates it from the execution index: 0x100000005 keeps
  // its low half, 5. With all 32 low bits set, the signed index becomes -1.
  const AddNode n(0x100000005ULL);
  EXPECT_EQ(n.getId(), 0x100000005ULL);
  EXPECT_EQ(n.getExecutionIndex(), 5); // the low 32 bits of the id
  EXPECT_EQ(AddNode(0xFFFFFFFFULL).getExecutionIndex(), -1);
  EXPECT_FALSE(n.getReuseParams());
  EXPECT_EQ(n.getChainIndex(), 0);
  EXPECT_EQ(n.getRecordedDevice(), Device(DEVICE_CPU, 0));
  EXPECT_FALSE(n.getExecutingDevice().has_value());
  // A pair of -1 stands for no expected window; the profiling line prints it as a dash.
  EXPECT_EQ(n.getExpectedExecutionWindow(), std::make_pair(int64_t(-1), int64_t(-1)));
  EXPECT_TRUE(n.getInputIds().empty());
  EXPECT_TRUE(n.getGroups().empty());
  EXPECT_EQ(n.getEra(), 0);
  EXPECT_EQ(n.getState(), NODE_STATE_WAITING);
  EXPECT_EQ(n.getTimestamps().ripened, 0);
  EXPECT_EQ(n.getTimestamps().retired, 0);
  EXPECT_EQ(n.getContextId(), -1);
  EXPECT_NO_THROW(n.validateNoRuntimeInformation());
  EXPECT_NO_THROW(n.validateNoEdgesInformation());
}

// Gives a node every piece of metadata a circuit gives it.
void decorate(Node& n)
{
  // The values differ from the initial ones, so a field lost in a copy or in loading shows up. The
  // negative execution index also tests the sign and no longer matches the id.
  n.setReuseParams(true);
  n.setChainIndex(4);
  n.setRecordedDevice({DEVICE_GPU, 2});
  n.setExecutingDevice(Device(DEVICE_CPU, 3));
  n.setExpectedExecutionWindow({10, 25});
  n.setGroups({"g1", "g2"});
  n.setEra(7);
  n.setExecutionIndex(-9);
}

void expectSameMetadata(const Node& a, const Node& b, bool withGroups = true)
{
  EXPECT_EQ(a.getId(), b.getId());
  EXPECT_EQ(a.getExecutionIndex(), b.getExecutionIndex());
  EXPECT_EQ(a.getReuseParams(), b.getReuseParams());
  EXPECT_EQ(a.getChainIndex(), b.getChainIndex());
  EXPECT_EQ(a.getRecordedDevice(), b.getRecordedDevice());
  EXPECT_EQ(a.getInputIds(), b.getInputIds());
  EXPECT_EQ(a.getExecutingDevice(), b.getExecutingDevice());
  EXPECT_EQ(a.getExpectedExecutionWindow(), b.getExpectedExecutionWindow());
  // Groups can be left out of the comparison because a saved body does not contain them.
  if (withGroups) {
    EXPECT_EQ(a.getGroups(), b.getGroups());
  }
  EXPECT_EQ(a.getEra(), b.getEra());
}

TEST(NodeTest, CloneCopiesMetadataWithoutEdgesOrRunState)
{
  auto he = circuitMockup();
  NodeSet set;
  auto x = set.add(readNode(1));
  auto add = set.add(opNode(2, {1, 1}));
  // Preparing first gives the original run state as well as edges, so the checks below show that
  // the clone leaves both behind.
  set.prepare({he.get(), nullptr});
  decorate(*add);
  const std::shared_ptr<Node> copy = add->clone();
  // clone returns a pointer to the base type, and the cast confirms that the copy is still an
  // addition.
  ASSERT_TRUE(std::dynamic_pointer_cast<AddNode>(copy));
  expectSameMetadata(*copy, *add);
  EXPECT_TRUE(copy->getInputs().empty());
  EXPECT_TRUE(copy->getConsumers().empty());
  EXPECT_EQ(copy->getState(), NODE_STATE_WAITING);
  EXPECT_NO_THROW(copy->validateNoRuntimeInformation());
  EXPECT_EQ(copy->getNumPendingInputs(), 0);
  // The original keeps its edges.
  EXPECT_EQ(add->getInputs().size(), 2u);
  EXPECT_EQ(consumerIds(*x), (std::vector<uint64_t>{2, 2}));
}

TEST(NodeTest, MoveTakesMetadataAndClearsTheSourceEdges)
{
  NodeSet set;
  set.add(readNode(1));
  auto add = set.add(opNode(2, {1}));
  decorate(*add);
  // The copy is taken before the move, because afterwards the source is no longer a reliable
  // reference for the expected metadata.
  const AddNode reference(*add);
  AddNode moved(std::move(*add));
  expectSameMetadata(moved, reference);
  EXPECT_TRUE(moved.getInputs().empty());
  EXPECT_TRUE(add->getInputs().empty());
  EXPECT_TRUE(add->getConsumers().empty());
}

// ---------------------------------------------------------------- edges

TEST(NodeTest, AddInputIdIsRefusedOnceEdgesExist)
{
  NodeSet set;
  auto x = set.add(readNode(1));
  auto add = set.add(opNode(2, {1}));
  // Ids and edges must correspond position by position. Adding an id alone would leave an input
  // without its edge.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { add->addInputId(1); }), "Node::validateNoEdgesInformation failed");
  // A node that only has consumers has edges too.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { x->addInputId(5); }), "Node::validateNoEdgesInformation failed");
}

TEST(NodeTest, AddInputNodeFollowsTheInputIds)
{
  auto add = opNode(2, {1});
  // The next expected id is 1, so node 9 is refused. After node 1 has been added there is no id
  // left to match, and adding it again fails too.
  EXPECT_THROW(add->addInputNode(readNode(9)), std::logic_error);
  add->addInputNode(readNode(1));
  EXPECT_THROW(add->addInputNode(readNode(1)), std::logic_error);
  add->clearEdges();
}

TEST(NodeTest, RemoveConsumerRemovesTheFirstEntryOnly)
{
  auto x = readNode(1);
  auto a = opNode(2, {1, 1});
  auto b = opNode(3, {1});
  // The consumer list starts as 2, 3, 2. Removing 2 drops the first entry and leaves 3, 2, so the
  // order of the others is kept.
  for (const auto& c : std::vector<std::shared_ptr<Node>>{a, b, a})
    x->addConsumer(c);
  x->removeConsumer(2);
  EXPECT_EQ(consumerIds(*x), (std::vector<uint64_t>{3, 2}));
  x->removeConsumer(77); // no such consumer
  EXPECT_EQ(consumerIds(*x), (std::vector<uint64_t>{3, 2}));
  x->removeConsumer(2);
  x->removeConsumer(3);
  EXPECT_TRUE(x->getConsumers().empty());
}

TEST(NodeTest, ReplaceInputsRewiresOneOperandAtATime)
{
  NodeSet set;
  auto x = set.add(readNode(1));
  auto y = set.add(readNode(5));
  auto add = set.add(opNode(2, {1, 1}));
  // The input ids go from 1, 1 to 1, 5 and with the second call to 5, 5. Ids, input edges and both
  // consumer lists change together: one entry for node 2 moves from x to y in each call.
  Node::replaceInputs(add, x, y); // the last matching operand
  EXPECT_EQ(add->getInputIds(), (std::vector<uint64_t>{1, 5}));
  EXPECT_EQ(add->getInputs()[1], y);
  EXPECT_EQ(add->getInputs()[0], x);
  EXPECT_EQ(consumerIds(*x), (std::vector<uint64_t>{2}));
  EXPECT_EQ(consumerIds(*y), (std::vector<uint64_t>{2}));
  Node::replaceInputs(add, x, y);
  EXPECT_EQ(add->getInputIds(), (std::vector<uint64_t>{5, 5}));
  EXPECT_TRUE(x->getConsumers().empty());
  EXPECT_EQ(consumerIds(*y), (std::vector<uint64_t>{2, 2}));
  // No operand refers to x any more, so a third call has nothing to replace.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { Node::replaceInputs(add, x, y); }),
            "Given oldInputId is not an input of this node.");
}

TEST(NodeTest, ReplaceInputsChecksTheEdges)
{
  auto x = readNode(1);
  auto impostor = readNode(1); // same id, another node
  auto y = readNode(5);
  auto add = opNode(2, {1});
  EXPECT_EQ(errorOf<std::runtime_error>([&] { Node::replaceInputs(add, x, y); }),
            "This node has no edges information. Edges information is expected at this step.");
  // The impostor is accepted because addInputNode compares ids. replaceInputs compares the node
  // itself and so notices that the edge leads elsewhere.
  add->addInputNode(impostor);
  EXPECT_NE(errorOf<assert_error>([&] {
              Node::replaceInputs(add, x, y);
            }).find("Assertion failed: consumer->inputNodes[i] == oldInput"),
            std::string::npos);
  auto two = opNode(3, {1, 5});
  // Two input ids but one edge, which is the mismatch the validation looks for.
  two->addInputNode(x);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { two->validateEdgesInformation(); }), "Inconsistent edge information");
  EXPECT_NO_THROW(x->validateEdgesInformation()); // no input ids: nothing to check
  add->clearEdges();
  two->clearEdges();
}

TEST(NodeTest, CopyMetadata)
{
  auto from = opNode(1, {});
  decorate(*from);
  auto to = opNode(2, {});
  // These groups are replaced by the copied ones, not merged with them.
  to->setGroups({"mine"});
  to->copyMetadata(from);
  EXPECT_EQ(to->getExecutionIndex(), -9);
  EXPECT_EQ(to->getGroups(), from->getGroups());
  EXPECT_EQ(to->getRecordedDevice(), Device(DEVICE_GPU, 2));
  EXPECT_EQ(to->getChainIndex(), 4);
  EXPECT_FALSE(to->getReuseParams()); // not metadata of the place
  EXPECT_EQ(to->getEra(), 0);
  // Copying a node onto itself must not empty its groups before they are read.
  to->copyMetadata(to);
  EXPECT_EQ(to->getGroups(), from->getGroups());
}

// ---------------------------------------------------------------- body

TEST(NodeTest, SavedBodyLayout)
{
  auto n = opNode(0xABCDEF0123ULL, {10, 11});
  decorate(*n); // execution index -9, era 7, window (10, 25)
  n->setEra(-2);
  std::ostringstream body;
  n->saveImpl(body);
  std::ostringstream expected;
  BinIoUtils::writeUint64(expected, 0xABCDEF0123ULL);
  // The execution index is a 32-bit value written in 64 bits, so -9 fills the upper half with
  // ones.
  BinIoUtils::writeUint64(expected, 0xFFFFFFFFFFFFFFF7ULL); // -9 sign-extended
  BinIoUtils::writeBool(expected, true);
  BinIoUtils::writeInt32(expected, 4);
  BinIoUtils::writeInt32(expected, DEVICE_GPU);
  BinIoUtils::writeInt32(expected, 2);
  BinIoUtils::writeUint64Vector(expected, {10, 11});
  // A presence value comes before the executing device. The recorded device above has none because
  // it is set from construction.
  BinIoUtils::writeInt32(expected, 1);
  BinIoUtils::writeInt32(expected, DEVICE_CPU);
  BinIoUtils::writeInt32(expected, 3);
  BinIoUtils::writeInt64(expected, 10);
  BinIoUtils::writeInt64(expected, 25);
  BinIoUtils::writeInt64(expected, -2);
  EXPECT_EQ(body.str(), expected.str());

  // Without executing device and window: presence 0 and two times -1.
  auto plain = opNode(3, {});
  std::ostringstream plainBody;
  plain->saveImpl(plainBody);
  const std::string bytes = plainBody.str();
  // Skips 33 bytes: id 8, execution index 8, reuse flag 1, chain index 4, recorded device 4 + 4,
  // and 4 for the length of the empty id list. The next field is the presence value of the
  // executing device.
  std::istringstream in(bytes.substr(8 + 8 + 1 + 4 + 4 + 4 + 4));
  EXPECT_EQ(BinIoUtils::readInt32(in), 0);
  EXPECT_EQ(BinIoUtils::readInt64(in), -1);
  EXPECT_EQ(BinIoUtils::readInt64(in), -1);
}

TEST(NodeTest, BodyRoundTripAndSignExtendedFields)
{
  for (bool decorated : {false, true}) {
    SCOPED_TRACE(decorated);
    auto n = opNode(77, {3, 4});
    if (decorated)
      decorate(*n);
    std::ostringstream body;
    n->saveImpl(body);
    AddNode loaded;
    std::istringstream in(body.str());
    loaded.loadImpl(in);
    // Groups are excluded here, since the decorated original has two and the loaded node has none.
    expectSameMetadata(loaded, *n, false);
    EXPECT_TRUE(loaded.getGroups().empty()); // not saved
  }
  // Any non-zero presence value means present; the executionIndex and era keep their low 32 bits.
  std::ostringstream body;
  BinIoUtils::writeUint64(body, 5);
  // The low 32 bits are 0xFFFFFFFE, which read as a signed number give -2; the upper half is
  // dropped. In the same way the era 0x100000003 below becomes 3.
  BinIoUtils::writeUint64(body, 0x12345678FFFFFFFEULL);
  BinIoUtils::writeBool(body, false);
  BinIoUtils::writeInt32(body, 0);
  BinIoUtils::writeInt32(body, 0);
  BinIoUtils::writeInt32(body, 0);
  BinIoUtils::writeUint64Vector(body, {});
  BinIoUtils::writeInt32(body, 7);
  BinIoUtils::writeInt32(body, DEVICE_GPU);
  BinIoUtils::writeInt32(body, 1);
  BinIoUtils::writeInt64(body, -1);
  BinIoUtils::writeInt64(body, -1);
  BinIoUtils::writeInt64(body, 0x100000003LL);
  AddNode loaded;
  std::istringstream in(body.str());
  loaded.loadImpl(in);
  EXPECT_EQ(loaded.getExecutionIndex(), -2);
  EXPECT_EQ(loaded.getExecutingDevice(), Device(DEVICE_GPU, 1));
  EXPECT_EQ(loaded.getEra(), 3);
}

TEST(NodeTest, LoadingAPreparedNodeIsRefused)
{
  auto he = circuitMockup();
  auto n = opNode(2, {1});
  std::ostringstream body;
  n->saveImpl(body);
  // The body was saved before this call, so it is valid in itself. Loading fails because of the
  // state of the node, not because of the data.
  n->prepareForCircuitRun({he.get(), nullptr});
  std::istringstream in(body.str());
  EXPECT_EQ(errorOf<std::runtime_error>([&] { n->loadImpl(in); }), "Node::validateNoRuntimeInformation failed");
  EXPECT_THROW(n->validateNoRuntimeInformation(), std::runtime_error);
  n->clearAfterCircuitRun();
  EXPECT_THROW(n->validateNoRuntimeInformation(), std::runtime_error); // still sized
}

TEST(NodeTest, OutputAccessorsCheckTheCount)
{
  auto he = circuitMockup();
  auto add = opNode(2, {1});
  EXPECT_EQ(errorOf<std::runtime_error>([&] { add->getOutput(); }),
            "Node has more than a single output."); // zero outputs
  add->prepareForCircuitRun({he.get(), nullptr});
  EXPECT_EQ(add->getOutput(), nullptr); // one (empty) entry
  // The list accessor is the counterpart of getOutput and refuses a node with exactly one output,
  // even if that entry is empty.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { add->getOutputs(); }), "Node has 1 output.");
}

// ---------------------------------------------------------------- text

TEST(NodeTest, GateListLine)
{
  std::ostringstream out;
  opNode(12, {10, 11})->writeGateListString(out);
  EXPECT_EQ(out.str(), "ADD (12) 10 11");
  std::ostringstream hexOut;
  hexOut << std::hex;
  // The id is written in decimal even though the stream was switched to hexadecimal; otherwise 255
  // would appear as ff.
  readNode(255)->writeGateListString(hexOut);
  EXPECT_EQ(hexOut.str(), "READ (255)");
}

TEST(NodeTest, DebugPrint)
{
  auto n = opNode(12, {10, 11});
  Node::Timestamps t;
  t.ripened = 999; // below 1000: omitted
  // Times are divided by 1000 and truncated, so 5000 prints as 5 and 123456 as 123. Fields left at
  // zero are omitted like the 999 above.
  t.startedExecuting = 5000;
  t.retired = 123456;
  n->setTimestamps(t);
  std::ostringstream regular, detailed, titled, none;
  n->debugPrint("", VERBOSITY_REGULAR, regular);
  n->debugPrint("", VERBOSITY_DETAILED, detailed);
  n->debugPrint("node", VERBOSITY_LOW, titled);
  n->debugPrint("node", VERBOSITY_NONE, none);
  EXPECT_EQ(regular.str(), "ADD (12) 10 11\n");
  // The detailed form ends with a space and no newline, unlike the regular one. An empty title
  // also leaves out the tab that follows a title.
  EXPECT_EQ(detailed.str(), "ADD (12) 10 11 startedExecuting:5 retired:123 ");
  EXPECT_EQ(titled.str(), "node\tADD (12) 10 11\n");
  EXPECT_TRUE(none.str().empty());
}

TEST(NodeTest, ProfilingCsv)
{
  EXPECT_EQ(Node::getProfilingCsvHeader(), "Node id,Gate Name,Ripened,Started Executing,Finished Fetching Phase,"
                                           "Finished Executing,Retired,Executing Worker,(optional) Expected "
                                           "Execution Window");
  auto n = opNode(57, {1, 2});
  // The column for the executing worker needs a device, so a node without one cannot produce a
  // line.
  EXPECT_THROW(n->getProfilingCsvData(), std::bad_optional_access);
  n->setExecutingDevice(Device(DEVICE_CPU, 0));
  // The columns count from this start time, in thousands and truncated: an offset of 1315999
  // becomes 1315. A time that was not set stays 0 and does not turn negative by subtracting the
  // start.
  const int64_t start = Node::Timestamps::startTime;
  Node::Timestamps t;
  t.startedExecuting = start + 1310000;
  t.finishedFetchingPhase = start + 1315999;
  t.finishedExecuting = start + 2480000;
  t.retired = start + 2600000;
  n->setTimestamps(t);
  EXPECT_EQ(n->getProfilingCsvData(), "57,ADD,0,1310,1315,2480,2600,CPU0,-");
  n->setExecutingDevice(Device(DEVICE_GPU, 3));
  n->setExpectedExecutionWindow({40, 90});
  EXPECT_EQ(n->getProfilingCsvData(), "57,ADD,0,1310,1315,2480,2600,GPU3,40-90");
  // A device type without a known name is refused; no number is printed in its place.
  n->setExecutingDevice(Device(static_cast<DeviceType>(7), 0));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { n->getProfilingCsvData(); }), "unknown device type");
}

} // namespace
} // namespace orvane::test
