/*
 * Pins down the names, categories, gate-list lines and saved forms of the circuit node classes
 * from one table. Each row carries a factory for a fresh node with id 40, and the tests take every
 * row through cloning, saving, loading by registered class name, and truncation at each length.
 * Parameters are then read back through their concrete types. Hand-written bodies, sealed with a
 * check value, test what the loader refuses, so a change to the saved layout has to be mirrored in
 * the byte writers near the end.
 */
#include "CircuitTestUtils.h"
#include "circuit/nodes/BarrierNode.h"
#include "circuit/nodes/BootstrapRealNode.h"
#include "circuit/nodes/EncodeNode.h"
#include "circuit/nodes/ExtractMTileNode.h"
#include "circuit/nodes/InputCtxtNode.h"
#include "circuit/nodes/InputPtxtNode.h"
#include "circuit/nodes/OperationNodes.h"
#include "circuit/nodes/SelectorNode.h"
#include "common/SavedForms.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/SaveableHeader.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

namespace orvane::test {
namespace {

using namespace orvane::circuit;

// A node of class T with id 40, input ids 38 and 39 (or none) and, through setup, its parameter.
template <class T>
std::function<std::shared_ptr<Node>()> make(
    std::vector<uint64_t> inputIds, std::function<void(T&)> setup = [](T&) {})
{
  // Captures by value, so the factory outlives make's arguments. Each call builds a new node,
  // which lets a test set a device or window on it without affecting the next user of the same
  // row.
  return [inputIds, setup] {
    auto n = withInputs(std::make_shared<T>(40), inputIds);
    setup(*n);
    return std::static_pointer_cast<Node>(n);
  };
}

struct CatalogueEntry
{
  // Also the name in the saved header and the key in the registry, so it must match the registered
  // spelling exactly.
  const char* className;
  const char* gateName;
  // In the table 1 goes with SUB, ADD, MUL and their _RAW forms, 2 with the P-prefixed forms of
  // these, 3 with nodes of one input and 4 with nodes of none; BOOTSTRAPREAL alone has 5 and
  // BARRIER alone 6.
  int category;
  bool commutative;
  std::function<std::shared_ptr<Node>()> make;
  const char* gateListLine; // of the node made by make
};

const std::vector<uint64_t> ONE{39};
const std::vector<uint64_t> TWO{38, 39};

// Both imaginary parts are zero, so the InputPtxtNode constructor reduces the values to plain
// doubles; ParametersSurviveLoading expects type 1 with 1.5 and -2. A non-zero imaginary part here
// would break that expectation.
LeveledRawValues catalogueRawValues() { return LeveledRawValues({{1.5, 0}, {-2, 0}}, 3); }

// The forty classes, in the order of their registration.
std::vector<CatalogueEntry> catalogue()
{
  // A gate-list line is the gate name, the id in brackets and the input ids, followed for some
  // classes by a parameter, such as -4 for ROTATE. ENCODE's target 6, the complex scalars and
  // SELECTOR's index are not printed, so a wrong value there shows up only in the saved bytes or
  // the getters. Classes whose constructor takes more than an id bypass make<T> with a lambda of
  // their own.
  return {
      {"InputCtxtNode", "READ", 4, false, make<InputCtxtNode>({}), "READ (40)"},
      {"InputPtxtNode", "SET", 4, false,
       [] { return std::static_pointer_cast<Node>(std::make_shared<InputPtxtNode>(40, catalogueRawValues())); },
       "SET (40)"},
      {"ExtractMTileNode", "EXTRACT_MTILE", 4, false,
       [] { return std::static_pointer_cast<Node>(std::make_shared<ExtractMTileNode>(40, 2, 5)); },
       "EXTRACT_MTILE (40) Tensor ID: 2, Tile flat index: 5"},
      {"EncodeNode", "ENCODE", 3, false,
       [] { return std::static_pointer_cast<Node>(std::make_shared<EncodeNode>(40, 39, 6)); }, "ENCODE (40) 39"},
      {"BarrierNode", "BARRIER", 6, false, make<BarrierNode>(TWO), "BARRIER (40) 38 39"},
      {"SubNode", "SUB", 1, false, make<SubNode>(TWO), "SUB (40) 38 39"},
      {"SubRawNode", "SUB_RAW", 1, false, make<SubRawNode>(TWO), "SUB_RAW (40) 38 39"},
      {"AddNode", "ADD", 1, true, make<AddNode>(TWO), "ADD (40) 38 39"},
      {"AddRawNode", "ADD_RAW", 1, true, make<AddRawNode>(TWO), "ADD_RAW (40) 38 39"},
      {"MulNode", "MUL", 1, true, make<MulNode>(TWO), "MUL (40) 38 39"},
      {"MulRawNode", "MUL_RAW", 1, true, make<MulRawNode>(TWO), "MUL_RAW (40) 38 39"},
      {"SubPlainNode", "PSUB", 2, false, make<SubPlainNode>(TWO), "PSUB (40) 38 39"},
      {"SubPlainRawNode", "PSUB_RAW", 2, false, make<SubPlainRawNode>(TWO), "PSUB_RAW (40) 38 39"},
      {"AddPlainNode", "PADD", 2, false, make<AddPlainNode>(TWO), "PADD (40) 38 39"},
      {"AddPlainRawNode", "PADD_RAW", 2, false, make<AddPlainRawNode>(TWO), "PADD_RAW (40) 38 39"},
      {"MulPlainNode", "PMUL", 2, false, make<MulPlainNode>(TWO), "PMUL (40) 38 39"},
      {"MulPlainRawNode", "PMUL_RAW", 2, false, make<MulPlainRawNode>(TWO), "PMUL_RAW (40) 38 39"},
      {"OutputNode", "OUTPUT", 3, false, make<OutputNode>(ONE), "OUTPUT (40) 39"},
      {"SquareNode", "SQ", 3, false, make<SquareNode>(ONE), "SQ (40) 39"},
      {"SquareRawNode", "SQ_RAW", 3, false, make<SquareRawNode>(ONE), "SQ_RAW (40) 39"},
      {"RelinNode", "RELIN", 3, false, make<RelinNode>(ONE), "RELIN (40) 39"},
      {"RescNode", "RESC", 3, false, make<RescNode>(ONE), "RESC (40) 39"},
      {"RescRawNode", "RESC_RAW", 3, false, make<RescRawNode>(ONE), "RESC_RAW (40) 39"},
      {"NegNode", "NEG", 3, false, make<NegNode>(ONE), "NEG (40) 39"},
      {"ConjNode", "CONJ", 3, false, make<ConjNode>(ONE), "CONJ (40) 39"},
      {"ConjRawNode", "CONJ_RAW", 3, false, make<ConjRawNode>(ONE), "CONJ_RAW (40) 39"},
      {"BootstrapNode", "BOOTSTRAP", 3, false, make<BootstrapNode>(ONE), "BOOTSTRAP (40) 39"},
      {"ToDeviceNode", "TO_DEVICE", 3, false,
       make<ToDeviceNode>(ONE,
                          [](ToDeviceNode& n) {
                            n.setParam({DEVICE_GPU, 0});
                          }),
       "TO_DEVICE (40) 39 GPU0"},
      {"SetCINode", "SET_CI", 3, false, make<SetCINode>(ONE, [](SetCINode& n) { n.setParam(2); }), "SET_CI (40) 39 2"},
      {"BootstrapRealNode", "BOOTSTRAPREAL", 5, false, make<BootstrapRealNode>(TWO), "BOOTSTRAPREAL (40) 38 39"},
      {"RotateNode", "ROTATE", 3, false, make<RotateNode>(ONE, [](RotateNode& n) { n.setParam(-4); }),
       "ROTATE (40) 39 -4"},
      {"AddScalarIntNode", "ADD_SCALAR_INT", 3, false,
       make<AddScalarIntNode>(ONE, [](AddScalarIntNode& n) { n.setParam(7); }), "ADD_SCALAR_INT (40) 39 7"},
      {"AddScalarDoubleNode", "ADD_SCALAR_DOUBLE", 3, false,
       make<AddScalarDoubleNode>(ONE, [](AddScalarDoubleNode& n) { n.setParam(0.25); }),
       "ADD_SCALAR_DOUBLE (40) 39 0.25"},
      {"AddScalarComplexNode", "ADD_SCALAR_COMPLEX", 3, false,
       make<AddScalarComplexNode>(ONE,
                                  [](AddScalarComplexNode& n) {
                                    n.setParam({1, -2});
                                  }),
       "ADD_SCALAR_COMPLEX (40) 39"},
      {"MultiplyScalarIntNode", "MUL_SCALAR_INT", 3, false,
       make<MultiplyScalarIntNode>(ONE, [](MultiplyScalarIntNode& n) { n.setParam(-3); }), "MUL_SCALAR_INT (40) 39 -3"},
      {"MultiplyScalarDoubleNode", "MUL_SCALAR_DOUBLE", 3, false,
       make<MultiplyScalarDoubleNode>(ONE, [](MultiplyScalarDoubleNode& n) { n.setParam(1e-7); }),
       "MUL_SCALAR_DOUBLE (40) 39 1e-07"},
      {"MultiplyScalarComplexNode", "MUL_SCALAR_COMPLEX", 3, false,
       make<MultiplyScalarComplexNode>(ONE,
                                       [](MultiplyScalarComplexNode& n) {
                                         n.setParam({0, 1});
                                       }),
       "MUL_SCALAR_COMPLEX (40) 39"},
      {"MultiplyImaginaryUnitNode", "MUL_IMAGINARY_UNIT", 3, false, make<MultiplyImaginaryUnitNode>(ONE),
       "MUL_IMAGINARY_UNIT (40) 39"},
      {"NullifyImaginaryPartNode", "NULLIFY_IMAGINARY_PART", 3, false, make<NullifyImaginaryPartNode>(ONE),
       "NULLIFY_IMAGINARY_PART (40) 39"},
      {"SelectorNode", "SELECTOR", 3, false, make<SelectorNode>(ONE, [](SelectorNode& n) { n.setOutputIndex(1); }),
       "SELECTOR (40) 39"},
  };
}

TEST(NodeCatalogueTest, FortyClassesWithNamesCategoriesAndGateLines)
{
  const std::vector<CatalogueEntry> entries = catalogue();
  ASSERT_EQ(entries.size(), 40u);
  int commutative = 0;
  for (const CatalogueEntry& e : entries) {
    SCOPED_TRACE(e.className);
    const std::shared_ptr<Node> n = e.make();
    EXPECT_EQ(n->getClassNameImpl(), e.className);
    EXPECT_STREQ(n->getGateListName(), e.gateName);
    EXPECT_EQ(n->getNodeCategory(), e.category);
    EXPECT_EQ(n->isCommutative(), e.commutative);
    commutative += n->isCommutative() ? 1 : 0;
    // The nodes belong to no context, which is why they load through loadWithoutContext and why
    // the hand-made headers below carry -1.
    EXPECT_EQ(n->getContextId(), -1);
    std::ostringstream line;
    n->writeGateListString(line);
    EXPECT_EQ(line.str(), e.gateListLine);
    EXPECT_EQ(getRegisteredSaveableNoContextMap().count(e.className), 1u);
    // clone keeps the class and the body.
    const std::shared_ptr<Node> copy = n->clone();
    // typeid on the dereferenced pointers compares dynamic types, so a clone that builds a base
    // class fails here even if its bytes match.
    EXPECT_EQ(typeid(*copy), typeid(*n));
    EXPECT_EQ(savedBytes(*copy), savedBytes(*n));
  }
  EXPECT_EQ(commutative, 4);
}

TEST(NodeCatalogueTest, EveryClassSavesAndLoadsThroughTheRegistry)
{
  for (const CatalogueEntry& e : catalogue()) {
    // Device and window are optional on a node, so each class is saved without them and with them;
    // when unset, the window's first value reads -1.
    for (bool scheduled : {false, true}) {
      SCOPED_TRACE(std::string(e.className) + (scheduled ? " with device and window" : ""));
      const std::shared_ptr<Node> n = e.make();
      n->setChainIndex(3);
      n->setEra(2);
      if (scheduled) {
        n->setExecutingDevice(Device(DEVICE_GPU, 1));
        n->setExpectedExecutionWindow({10, 25});
      }
      const std::string bytes = savedBytes(*n);
      std::istringstream in(bytes);
      const auto loaded = std::dynamic_pointer_cast<Node>(Saveable::loadWithoutContext(in));
      ASSERT_TRUE(loaded);
      EXPECT_EQ(typeid(*loaded), typeid(*n));
      // The loader must consume the whole form and not a byte more, or anything stored after it in
      // the same stream would be read from the wrong place.
      EXPECT_EQ(in.tellg(), static_cast<std::streamoff>(bytes.size()));
      EXPECT_EQ(savedBytes(*loaded), bytes);
      EXPECT_EQ(loaded->getExecutingDevice().has_value(), scheduled);
      EXPECT_EQ(loaded->getExpectedExecutionWindow().first, scheduled ? 10 : -1);
    }
  }
}

TEST(NodeCatalogueTest, ParametersSurviveLoading)
{
  auto find = [](const char* name) {
    for (const CatalogueEntry& e : catalogue())
      if (std::string(e.className) == name)
        return e.make();
    // Typed instead of nullptr because both returns must deduce the same type. roundTrip
    // dereferences the result, so the names passed to it have to be in the table.
    return std::shared_ptr<Node>();
  };
  auto roundTrip = [&](const char* name) {
    const std::string bytes = savedBytes(*find(name));
    std::istringstream in(bytes);
    return std::dynamic_pointer_cast<Node>(Saveable::loadWithoutContext(in));
  };
  EXPECT_EQ(std::dynamic_pointer_cast<ToDeviceNode>(roundTrip("ToDeviceNode"))->getParam(), Device(DEVICE_GPU, 0));
  EXPECT_EQ(std::dynamic_pointer_cast<RotateNode>(roundTrip("RotateNode"))->getParam(), -4);
  EXPECT_EQ(std::dynamic_pointer_cast<AddScalarComplexNode>(roundTrip("AddScalarComplexNode"))->getParam(),
            std::complex<double>(1, -2));
  // Exact equality is meant: the double has to come back unrounded from the saved form.
  EXPECT_EQ(std::dynamic_pointer_cast<MultiplyScalarDoubleNode>(roundTrip("MultiplyScalarDoubleNode"))->getParam(),
            1e-7);
  EXPECT_EQ(std::dynamic_pointer_cast<SelectorNode>(roundTrip("SelectorNode"))->getOutputIndex(), 1);
  EXPECT_EQ(std::dynamic_pointer_cast<EncodeNode>(roundTrip("EncodeNode"))->getTargetChainIndex(), 6);
  const auto extract = std::dynamic_pointer_cast<ExtractMTileNode>(roundTrip("ExtractMTileNode"));
  EXPECT_EQ(extract->getTensorId(), 2);
  EXPECT_EQ(extract->getTileFlatIndex(), 5);
  const auto set = std::dynamic_pointer_cast<InputPtxtNode>(roundTrip("InputPtxtNode"));
  EXPECT_EQ(set->getRawValues().type, 1); // compressed by the constructor
  EXPECT_EQ(set->getRawValues().doubleVals, (std::vector<double>{1.5, -2}));
  EXPECT_EQ(set->getRawValues().ci, 3);
}

TEST(NodeCatalogueTest, InputPtxtNodeBodyHoldsACompleteRawValuesObject)
{
  const InputPtxtNode n(40, catalogueRawValues());
  std::ostringstream body;
  n.saveImpl(body);
  std::ostringstream expected;
  // The qualified call bypasses the override and writes the base body alone, so the expected bytes
  // are that body followed by the raw values.
  n.Node::saveImpl(expected);
  n.getRawValues().save(expected); // header "LeveledRawValues", context -1, then its body
  EXPECT_EQ(body.str(), expected.str());
  EXPECT_NE(body.str().find("LeveledRawValues"), std::string::npos);
}

// Writes a header and a base node body (id 40, the given input-id count and ids).
std::string nodeBytes(const std::string& className, int32_t inputCount)
{
  std::ostringstream out;
  // The writes follow the order in which the loader reads the header and the base body, so a
  // change to that layout has to be made here too.
  SaveableHeader(className, -1).save(out);
  BinIoUtils::writeUint64(out, 40);
  BinIoUtils::writeUint64(out, 40);
  BinIoUtils::writeBool(out, false);
  BinIoUtils::writeInt32(out, 0);
  BinIoUtils::writeInt32(out, 0);
  BinIoUtils::writeInt32(out, 0);
  BinIoUtils::writeInt32(out, inputCount);
  // At most ten ids are written whatever the count says. Counts of 100001 and -5 must be refused
  // on the count itself, before any id is read; for -5 the loop does not run at all.
  for (int i = 0; i < std::min(inputCount, 10); ++i)
    BinIoUtils::writeUint64(out, i);
  BinIoUtils::writeInt32(out, 0);
  BinIoUtils::writeInt64(out, -1);
  BinIoUtils::writeInt64(out, -1);
  BinIoUtils::writeInt64(out, 0);
  return out.str();
}

// An InputPtxtNode whose raw values have the given type and number of doubles.
std::string rawValuesNodeBytes(int32_t type, int32_t count)
{
  std::ostringstream out;
  // A well-formed base body without inputs comes first, so the loader gets as far as the raw
  // values and the failure comes from them.
  out << nodeBytes("InputPtxtNode", 0);
  SaveableHeader("LeveledRawValues", -1).save(out);
  BinIoUtils::writeInt32(out, type);
  BinIoUtils::writeDoubleVector(out, std::vector<double>(count, 1.0));
  BinIoUtils::writeInt32(out, 0);
  return out.str();
}

TEST(NodeCatalogueTest, HostileBodiesFailWithClearErrors)
{
  // The cases are contents of saved forms, sealed with their check value to load.
  const std::string valid = savedContent(savedBytes(InputPtxtNode(40, catalogueRawValues())));
  struct Case
  {
    const char* name;
    std::string bytes;
    std::string messageStart;
  };
  // 100001 is one above the limit given in the case names, for input ids and raw values alike. The
  // truncated case drops three bytes before sealing, so the check value fits the shortened content
  // and the failure comes from reading past its end.
  const Case cases[] = {
      {"inputIdCountAbove100000", nodeBytes("AddNode", 100001), "The loaded value ("},
      {"negativeInputIdCount", nodeBytes("AddNode", -5), "The loaded value ("},
      {"unknownClass", nodeBytes("FooNode", 0), "Buffer contains unrecognized saved object"},
      {"truncated", valid.substr(0, valid.size() - 3), "Input stream is corrupt."},
      {"rawValuesType7", rawValuesNodeBytes(7, 2), "Unknown raw values type 7"},
      {"packedRawValuesOf100", rawValuesNodeBytes(2, 100), "Packed raw values hold 100"},
      {"rawValuesAbove100000", rawValuesNodeBytes(1, 100001), "The loaded value ("},
  };
  for (const Case& c : cases) {
    // Sealing after the damage makes the check value match, so each body reaches the parser and
    // fails there with its own message.
    std::istringstream in(sealedForm(c.bytes));
    // rfind with position 0 tests for a prefix, which leaves the rest of the message open. If
    // nothing is thrown, errorOf returns "<no exception>", which matches none of the prefixes.
    EXPECT_EQ(errorOf<std::runtime_error>([&] { Saveable::loadWithoutContext(in); }).rfind(c.messageStart, 0), 0u)
        << c.name;
  }
  // Every truncation of every class fails cleanly.
  for (const CatalogueEntry& e : catalogue()) {
    const std::shared_ptr<Node> n = e.make();
    // The device is part of the saved body, so setting one lets the cuts fall inside it as well.
    n->setExecutingDevice(Device(DEVICE_CPU, 0));
    const std::string bytes = savedBytes(*n);
    // Runs from the empty stream up to one byte short of the full form. These cuts are not
    // resealed, so they fall at every byte of the form as it is stored.
    for (size_t len = 0; len < bytes.size(); ++len) {
      std::istringstream in(bytes.substr(0, len));
      EXPECT_THROW(Saveable::loadWithoutContext(in), std::runtime_error) << e.className << " cut at " << len;
    }
  }
}

} // namespace
} // namespace orvane::test
