// The recording placeholders: one node per ciphertext operation with the chain-index rule, the
// checks that run before an id is taken, inner sums, complex scalars and the saved bodies.

#include "RecordingTestUtils.h"
#include "circuit/nodes/InputPtxtNode.h"
#include "circuit/nodes/OperationNodes.h"
#include "hebase/utils/BinIoUtils.h"

#include <gtest/gtest.h>

#include <complex>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace orvane::test {
namespace {

// The parameter of a recorded node as text ("" for a node without one).
std::string recordedParam(const circuit::Node& node)
{
  // The parameter's type picks the branch, and integers print plainly: a rotation by -5 gives
  // "-5".
  if (const auto* i = dynamic_cast<const circuit::GenericUnaryNode<int32_t>*>(&node))
    return std::to_string(i->getParam());
  // Doubles go through a stream because std::to_string would pad them to six decimals: 0.25 would
  // read "0.250000" and miss the "0.25" in the table.
  if (const auto* d = dynamic_cast<const circuit::GenericUnaryNode<double>*>(&node)) {
    std::ostringstream out;
    out << d->getParam();
    return out.str();
  }
  // A device is a pair of type and number joined by a colon, so (DEVICE_CPU, 2) reads "0:2".
  if (const auto* dev = dynamic_cast<const circuit::GenericUnaryNode<Device>*>(&node))
    return std::to_string(dev->getParam().first) + ":" + std::to_string(dev->getParam().second);
  // A parameter of a type not handled above ends here too, so a node class with a new parameter
  // type needs its own branch.
  return "";
}

// Tells which second operand a row's operation reads. The test derives from it the expected input
// ids and whether an input node for the plaintext must appear.
enum RecordingOperand
{
  RECORDING_NONE,
  RECORDING_CIPHERTEXT,
  RECORDING_PLAINTEXT,
};

// One table row: an operation, the node it must record and the chain index on either side of it.
struct RecordingChainIndexRow
{
  const char* gate;
  RecordingOperand operand;
  // One signature serves all rows: an operation gets both operands and ignores those it does not
  // need.
  std::function<void(CircuitCiphertext&, const CircuitCiphertext&, const CircuitPlaintext&)> op;
  const char* param;
  // Both ciphertexts and the plaintext are made at this chain index, so the check for equal chain
  // indexes passes and the row tests the operation alone.
  int ciBefore;
  // Expected of both the placeholder and the recorded node.
  int ciAfter;
};

TEST(RecordingPlaceholderTest, EveryOperationRecordsOneNodeWithTheChainIndexRule)
{
  using Ct = CircuitCiphertext;
  using Pt = CircuitPlaintext;
  // Products, squares and rescales lower the chain index by one, while raw products and raw
  // squares leave that to a later rescale. A double factor costs a level (3 to 2), an integer one
  // does not. The index stops at 0, as the MUL and RESC_RAW rows starting there show. Setting -1
  // keeps the current 3, and setting 5 raises it.
  const std::vector<RecordingChainIndexRow> rows = {
      {"ADD", RECORDING_CIPHERTEXT, [](Ct& c, const Ct& o, const Pt&) { c.add(o); }, "", 3, 3},
      {"ADD_RAW", RECORDING_CIPHERTEXT, [](Ct& c, const Ct& o, const Pt&) { c.addRaw(o); }, "", 3, 3},
      {"SUB", RECORDING_CIPHERTEXT, [](Ct& c, const Ct& o, const Pt&) { c.sub(o); }, "", 3, 3},
      {"SUB_RAW", RECORDING_CIPHERTEXT, [](Ct& c, const Ct& o, const Pt&) { c.subRaw(o); }, "", 3, 3},
      {"MUL", RECORDING_CIPHERTEXT, [](Ct& c, const Ct& o, const Pt&) { c.multiply(o); }, "", 3, 2},
      {"MUL", RECORDING_CIPHERTEXT, [](Ct& c, const Ct& o, const Pt&) { c.multiply(o); }, "", 0, 0},
      {"MUL_RAW", RECORDING_CIPHERTEXT, [](Ct& c, const Ct& o, const Pt&) { c.multiplyRaw(o); }, "", 3, 3},
      {"PADD", RECORDING_PLAINTEXT, [](Ct& c, const Ct&, const Pt& p) { c.addPlain(p); }, "", 3, 3},
      {"PADD_RAW", RECORDING_PLAINTEXT, [](Ct& c, const Ct&, const Pt& p) { c.addPlainRaw(p); }, "", 3, 3},
      {"PSUB", RECORDING_PLAINTEXT, [](Ct& c, const Ct&, const Pt& p) { c.subPlain(p); }, "", 3, 3},
      {"PSUB_RAW", RECORDING_PLAINTEXT, [](Ct& c, const Ct&, const Pt& p) { c.subPlainRaw(p); }, "", 3, 3},
      {"PMUL", RECORDING_PLAINTEXT, [](Ct& c, const Ct&, const Pt& p) { c.multiplyPlain(p); }, "", 3, 2},
      {"PMUL_RAW", RECORDING_PLAINTEXT, [](Ct& c, const Ct&, const Pt& p) { c.multiplyPlainRaw(p); }, "", 3, 3},
      {"SQ", RECORDING_NONE, [](Ct& c, const Ct&, const Pt&) { c.square(); }, "", 3, 2},
      {"SQ_RAW", RECORDING_NONE, [](Ct& c, const Ct&, const Pt&) { c.squareRaw(); }, "", 3, 3},
      {"ADD_SCALAR_INT", RECORDING_NONE, [](Ct& c, const Ct&, const Pt&) { c.addScalar(7); }, "7", 3, 3},
      {"ADD_SCALAR_DOUBLE", RECORDING_NONE, [](Ct& c, const Ct&, const Pt&) { c.addScalar(0.25); }, "0.25", 3, 3},
      {"MUL_SCALAR_INT", RECORDING_NONE, [](Ct& c, const Ct&, const Pt&) { c.multiplyScalar(-3); }, "-3", 3, 3},
      {"MUL_SCALAR_DOUBLE", RECORDING_NONE, [](Ct& c, const Ct&, const Pt&) { c.multiplyScalar(1.5); }, "1.5", 3, 2},
      {"MUL_IMAGINARY_UNIT", RECORDING_NONE, [](Ct& c, const Ct&, const Pt&) { c.multiplyImaginaryUnit(); }, "", 3, 3},
      {"NULLIFY_IMAGINARY_PART", RECORDING_NONE, [](Ct& c, const Ct&, const Pt&) { c.nullifyImaginaryPart(); }, "", 3,
       2},
      {"RELIN", RECORDING_NONE, [](Ct& c, const Ct&, const Pt&) { c.relinearize(); }, "", 3, 3},
      {"RESC", RECORDING_NONE, [](Ct& c, const Ct&, const Pt&) { c.rescale(); }, "", 3, 2},
      {"RESC_RAW", RECORDING_NONE, [](Ct& c, const Ct&, const Pt&) { c.rescaleRaw(); }, "", 3, 2},
      {"RESC_RAW", RECORDING_NONE, [](Ct& c, const Ct&, const Pt&) { c.rescaleRaw(); }, "", 0, 0},
      {"CONJ", RECORDING_NONE, [](Ct& c, const Ct&, const Pt&) { c.conjugate(); }, "", 3, 3},
      {"CONJ_RAW", RECORDING_NONE, [](Ct& c, const Ct&, const Pt&) { c.conjugateRaw(); }, "", 3, 3},
      {"NEG", RECORDING_NONE, [](Ct& c, const Ct&, const Pt&) { c.negate(); }, "", 3, 3},
      {"ROTATE", RECORDING_NONE, [](Ct& c, const Ct&, const Pt&) { c.rotate(-5); }, "-5", 3, 3},
      {"SET_CI", RECORDING_NONE, [](Ct& c, const Ct&, const Pt&) { c.setChainIndex(1); }, "1", 3, 1},
      {"SET_CI", RECORDING_NONE, [](Ct& c, const Ct&, const Pt&) { c.setChainIndex(-1); }, "-1", 3, 3},
      {"SET_CI", RECORDING_NONE, [](Ct& c, const Ct&, const Pt&) { c.setChainIndex(5); }, "5", 3, 5},
      {"TO_DEVICE", RECORDING_NONE, [](Ct& c, const Ct&, const Pt&) { c.toDevice(DEVICE_CPU, 2); }, "0:2", 3, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.gate) + " from chain index " + std::to_string(row.ciBefore));
    // A new context for each row keeps the newest id and the gate counts free of nodes from
    // earlier rows.
    auto he = recordingMockup(8, 6);
    CTile a = recordedInput(*he, {1, 2, 3}, row.ciBefore);
    CTile b = recordedInput(*he, {4, 5}, row.ciBefore);
    PTile p(*he);
    Encoder(*he).encode(p, std::vector<double>{6}, row.ciBefore);
    CircuitCiphertext& ct = backendOf(a);
    const CircuitCiphertext& other = placeholderOf(b);
    const CircuitPlaintext& pt = placeholderOf(p);
    // The fields are written directly because toDevice would record a node of its own and change
    // the id under test.
    ct.deviceType = DEVICE_GPU; // the placeholder's device goes into the node
    ct.deviceId = 1;
    const std::vector<std::complex<double>> valsBefore = ct.rawVals;
    // The operation replaces ct.id in place, so the id that the new node must read has to be saved
    // first.
    const uint64_t before = ct.id;
    const uint64_t otherBefore = other.id;

    row.op(ct, other, pt);

    // nextNodeId holds the id to be given out next, so the last one taken is one less. This also
    // shows that recording a plaintext operand takes no id after the operation's own.
    EXPECT_EQ(ct.id, static_cast<uint64_t>(he->getCircuit().nextNodeId.load() - 1)); // the newest id
    auto node = he->getCircuit().getNodeById(ct.id);
    EXPECT_STREQ(node->getGateListName(), row.gate);
    // Input order matters: the ciphertext operated on comes first, then the operand. For SUB,
    // swapping them would describe a different value.
    std::vector<uint64_t> inputs{before};
    if (row.operand == RECORDING_CIPHERTEXT)
      inputs.push_back(otherBefore);
    if (row.operand == RECORDING_PLAINTEXT)
      inputs.push_back(pt.id);
    EXPECT_EQ(node->getInputIds(), inputs);
    EXPECT_EQ(recordedParam(*node), row.param);
    EXPECT_EQ(ct.chainIndex, row.ciAfter);
    // The node carries the chain index of the result, unlike its device, which is that of the
    // input.
    EXPECT_EQ(node->getChainIndex(), row.ciAfter);
    EXPECT_EQ(node->getRecordedDevice(), (Device{DEVICE_GPU, 1})); // the device before the operation
    EXPECT_EQ(ct.rawVals, valsBefore);
    EXPECT_EQ(other.id, otherBefore);
    // A plaintext operand is recorded with it, as its input node.
    const auto gates = gateCounts(he->getCircuit());
    // gateCounts has no entry for a gate that was not recorded and at() would throw on it, hence
    // the count first.
    EXPECT_EQ(gates.count("SET") ? gates.at("SET") : 0, row.operand == RECORDING_PLAINTEXT ? 1 : 0);
  }
}

TEST(RecordingPlaceholderTest, ToDeviceRecordsTheOldDeviceThenMoves)
{
  auto he = recordingMockup(8, 6);
  CTile a = recordedInput(*he, {1});
  CircuitCiphertext& ct = backendOf(a);
  ct.toDevice(DEVICE_GPU, 1);
  EXPECT_EQ(ct.getCurrentDevice(), (Device{DEVICE_GPU, 1}));
  // The move's own node keeps the old device, so a further operation is needed to see the new one
  // in a node.
  ct.negate();
  EXPECT_EQ(he->getCircuit().getNodeById(ct.id)->getRecordedDevice(), (Device{DEVICE_GPU, 1}));
}

TEST(RecordingPlaceholderTest, RawProductLowersTheChainIndexAtTheRescale)
{
  auto he = recordingMockup(8, 6);
  CTile a = recordedInput(*he, {1}, 3);
  CTile b = recordedInput(*he, {2}, 3);
  CircuitCiphertext& ct = backendOf(a);
  // The raw product stays at 3 and relinearizing does not change that; only the rescale brings it
  // to 2, where a plain multiply would have ended in one call.
  ct.multiplyRaw(placeholderOf(b));
  EXPECT_EQ(ct.chainIndex, 3);
  ct.relinearize();
  ct.rescale();
  EXPECT_EQ(ct.chainIndex, 2);
  EXPECT_DOUBLE_EQ(ct.getScale(), 1.0);
  // Setting a scale has no effect on a placeholder: it goes on reporting 1.0.
  ct.setScale(1024.0);
  EXPECT_DOUBLE_EQ(ct.getScale(), 1.0);
}

TEST(RecordingPlaceholderTest, InnerSumRecordsRotationsAndAdditions)
{
  auto he = recordingMockup(8, 6);
  CTile a = recordedInput(*he, {1, 2, 3, 4});
  CircuitCiphertext& ct = backendOf(a);
  uint64_t previous = ct.id;
  // The id the first rotation will get; the loop below walks the recorded nodes from here.
  const uint64_t first = he->getCircuit().nextNodeId.load();
  // The step doubles while it is below 8, giving 1, 2 and 4, and the last argument turns the
  // rotations negative. Three rotations with their additions take six ids, first to first + 5.
  ct.innerSum(1, 8, true);
  std::vector<int> rotations;
  // Each round records a rotation and then its addition under consecutive ids, so stepping by 2
  // lands on the rotations.
  for (uint64_t id = first; id <= ct.id; id += 2) {
    auto rot = he->getCircuit().getNodeById(id);
    auto add = he->getCircuit().getNodeById(id + 1);
    ASSERT_STREQ(rot->getGateListName(), "ROTATE");
    ASSERT_STREQ(add->getGateListName(), "ADD");
    EXPECT_EQ(rot->getInputIds(), std::vector<uint64_t>{previous}); // the copy stands for the same value
    // The addition reads the sum so far and its rotated copy, and becomes the sum that the next
    // round starts from.
    EXPECT_EQ(add->getInputIds(), (std::vector<uint64_t>{previous, id}));
    rotations.push_back(std::stoi(recordedParam(*rot)));
    previous = id + 1;
  }
  EXPECT_EQ(rotations, (std::vector<int>{-1, -2, -4}));
  EXPECT_EQ(ct.id, previous);

  // The one-bound form steps by 1 forwards; a bound not above the step records nothing.
  const uint64_t next = he->getCircuit().nextNodeId.load();
  // Steps 1 and 2 are below 4, so two pairs are recorded: rotations at next and next + 2,
  // additions right after them, four ids in all.
  ct.innerSum(4);
  EXPECT_EQ(recordedParam(*he->getCircuit().getNodeById(next)), "1");
  EXPECT_EQ(recordedParam(*he->getCircuit().getNodeById(next + 2)), "2");
  EXPECT_EQ(he->getCircuit().nextNodeId.load(), static_cast<int32_t>(next + 4));
  // Step 8 is not below the bound 8, so no round runs and no id is taken.
  ct.innerSum(8, 8, false);
  EXPECT_EQ(he->getCircuit().nextNodeId.load(), static_cast<int32_t>(next + 4));
}

TEST(RecordingPlaceholderTest, InnerSumRefusesAStepBelowOne)
{
  // Such a step never left the loop; it is refused and nothing is recorded.
  auto he = recordingMockup(8, 6);
  CTile a = recordedInput(*he, {1, 2});
  CircuitCiphertext& ct = backendOf(a);
  const uint64_t id = ct.id;
  const int32_t next = he->getCircuit().nextNodeId.load();
  // Doubling cannot bring either step up to the bound 8: 0 stays 0 and -2 goes to -4, -8 and on
  // down.
  for (int step : {0, -2}) {
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { ct.innerSum(step, 8, false); }),
              "Rotation offsets should be positive.");
    EXPECT_EQ(ct.id, id);
    EXPECT_EQ(he->getCircuit().nextNodeId.load(), next);
  }
}

TEST(RecordingPlaceholderTest, ChecksRunBeforeAnIdIsTaken)
{
  auto he = recordingMockup(8, 6);
  CTile a = recordedInput(*he, {1, 2}, 3);
  CircuitCiphertext& ct = backendOf(a);
  // A placeholder loaded from a body without values: it has an id but no values.
  CircuitCiphertext none(*he);
  std::stringstream body;
  // A ciphertext body holds the values, the chain index, the device type and the device number, in
  // this order. The chain index 3 equals that of ct, which leaves the number of values as the
  // mismatch.
  BinIoUtils::writeComplexVector(body, {});
  BinIoUtils::writeInt32(body, 3);
  BinIoUtils::writeInt32(body, 0);
  BinIoUtils::writeInt32(body, 0);
  none.load(body);
  CTile lower = recordedInput(*he, {1, 2}, 2);
  PTile p(*he);
  Encoder(*he).encode(p, std::vector<double>{1}, 2);
  CircuitCiphertext neverEncrypted(*he);
  // A context that does not record, so its ciphertexts have another backend type and the cast of
  // the operand fails.
  auto mock = circuitMockup(8, 6);
  CTile foreign(*mock);
  Encoder(*mock).encodeEncrypt(foreign, std::vector<double>{1});

  struct Refusal
  {
    const char* name;
    std::function<void()> op;
    std::string message;
  };
  // Shared by the four rows in which either side of an operation lacks an id.
  const std::string noId = "CircuitCiphertext: operation on a ciphertext that was never encrypted, loaded or "
                           "bootstrapped";
  // The lambdas hold references to the locals above and run only in the loop below. They all rely
  // on ct staying as it is, since one row's refusal must not alter the starting point of the next.
  const std::vector<Refusal> refusals = {
      {"sizes", [&] { ct.add(none); }, "mismatching sizes"},
      {"chain indexes", [&] { ct.multiply(placeholderOf(lower)); },
       "CircuitCiphertext: mismatching chain indexes. This ciphertext: 3, other ciphertext: 2"},
      {"plaintext chain index", [&] { ct.addPlain(placeholderOf(p)); },
       "CircuitCiphertext: mismatching chain indexes. This ciphertext: 3, other plaintext: 2"},
      {"operand without id", [&] { ct.add(neverEncrypted); }, noId},
      {"placeholder without id", [&] { neverEncrypted.negate(); }, noId},
      {"placeholder without id, binary", [&] { neverEncrypted.sub(ct); }, noId},
      {"placeholder without id, plaintext", [&] { neverEncrypted.multiplyPlain(placeholderOf(p)); }, noId},
      {"other backend", [&] { ct.add(foreign.getImpl()); }, "std::bad_cast"},
      {"scale change", [&] { ct.multiplyByChangingScale(2.0); }, "Not implemented"},
  };
  const auto valsBefore = ct.rawVals;
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    const uint64_t id = ct.id;
    const int32_t next = he->getCircuit().nextNodeId.load();
    // The rows throw different exception types, so the common base is caught and the exact message
    // tells them apart.
    EXPECT_EQ(errorOf<std::exception>(r.op), r.message);
    EXPECT_EQ(ct.id, id);
    EXPECT_EQ(ct.chainIndex, 3);
    EXPECT_EQ(ct.rawVals, valsBefore); // the scale change no longer scales the values
    // An unchanged counter shows more than an unchanged ct.id: an id taken before the throw would
    // be used up even if ct never received it.
    EXPECT_EQ(he->getCircuit().nextNodeId.load(), next);
  }
  // Id 0 marks a placeholder that stands for no node, and refused operations leave it so.
  EXPECT_EQ(neverEncrypted.id, 0U);

  // On a context that manages chain indexes itself, differing chain indexes are accepted.
  CircuitContext managed;
  managed.init(HeConfigRequirement::insecure(8, 6, 40, 10));
  CTile x = recordedInput(managed, {1}, 3);
  CTile y = recordedInput(managed, {1}, 2);
  // Chain indexes 3 and 2 would be refused on the context used above; here the addition is
  // recorded.
  backendOf(x).add(placeholderOf(y));
  EXPECT_STREQ(managed.getCircuit().getNodeById(placeholderOf(x).id)->getGateListName(), "ADD");
}

TEST(RecordingPlaceholderTest, ComplexScalarsAreRecordedAsPlaintextOperations)
{
  auto he = recordingMockup(8, 6);
  CTile a = recordedInput(*he, {1, 2}, 4);
  CircuitCiphertext& ct = backendOf(a);
  struct ScalarRow
  {
    const char* gate;
    std::function<void()> op;
    std::complex<double> value;
    int ciAfter;
  };
  // The rows run in order on the same ciphertext, so each chain index follows from the rows
  // before: 4 after the addition, 3 after the product, and still 3 after the two raw products.
  // Adding or moving a row that lowers it shifts the later expectations.
  const std::vector<ScalarRow> rows = {
      {"PADD", [&] { ct.addScalar(std::complex<double>(1, 2)); }, {1, 2}, 4},
      {"PMUL", [&] { ct.multiplyScalar(std::complex<double>(0, -1)); }, {0, -1}, 3},
      {"PMUL_RAW", [&] { ct.multiplyScalarRaw(std::complex<double>(2, 1)); }, {2, 1}, 3},
      {"PMUL_RAW", [&] { ct.multiplyScalarRaw(0.5); }, {0.5, 0}, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.gate);
    const uint64_t before = ct.id;
    // Taken before the operation because the product lowers it: the PMUL row encodes its scalar at
    // 4 and leaves the ciphertext at 3.
    const int ciBefore = ct.chainIndex;
    row.op();
    auto node = he->getCircuit().getNodeById(ct.id);
    EXPECT_STREQ(node->getGateListName(), row.gate);
    // Stops here if an input is absent, since the lines below index both.
    ASSERT_EQ(node->getInputIds().size(), 2U);
    EXPECT_EQ(node->getInputIds()[0], before);
    // The cast gives null if the second input is not a plaintext input node, which the assertion
    // catches before it is used.
    auto set = std::dynamic_pointer_cast<circuit::InputPtxtNode>(he->getCircuit().getNodeById(node->getInputIds()[1]));
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->getChainIndex(), ciBefore); // the scalar is encoded at the ciphertext's chain index
    // A scalar is encoded as a plaintext with the same value in all 8 slots.
    const std::vector<std::complex<double>> expected(8, row.value);
    const auto& lrv = set->getRawValues();
    // A scalar without an imaginary part, such as 0.5, is stored among the real values; the others
    // are stored as complex ones.
    if (row.value.imag() == 0) {
      EXPECT_EQ(lrv.doubleVals, std::vector<double>(8, row.value.real()));
    } else {
      EXPECT_EQ(lrv.complexVals, expected);
    }
    EXPECT_EQ(ct.chainIndex, row.ciAfter);
  }

  // A context without complex numbers refuses them.
  auto real = circuitMockup(8, 6);
  HeTraits traits = real->getTraits();
  traits.setSupportsComplexNumbers(false);
  // The trait is switched off before the recording context is made from this one.
  real->imitateTraits(traits);
  auto plain = recordingOf(*real);
  CTile c = recordedInput(*plain, {1});
  const int32_t next = plain->getCircuit().nextNodeId.load();
  EXPECT_EQ(errorOf<std::runtime_error>([&] { backendOf(c).addScalar(std::complex<double>(0, 1)); }),
            "HeContext does not support operations with complex numbers.");
  EXPECT_EQ(plain->getCircuit().nextNodeId.load(), next);
}

TEST(RecordingPlaceholderTest, CopiesStandForTheSameNode)
{
  auto he = recordingMockup(8, 6);
  CTile a = recordedInput(*he, {1, 2});
  // Copying records no node; both tiles name the same one until either is changed.
  CTile copy(a);
  EXPECT_EQ(placeholderOf(copy).id, placeholderOf(a).id);
  // The operation gives a new id to the copy alone, and the original keeps standing for the input.
  copy.negate();
  EXPECT_NE(placeholderOf(copy).id, placeholderOf(a).id);
  EXPECT_FALSE(a.isEmpty());
  EXPECT_TRUE(CTile(*he).isEmpty());
}

TEST(RecordingPlaceholderTest, PlaintextChainIndexOnlyGoesDown)
{
  auto he = recordingMockup(8, 6);
  PTile p(*he);
  Encoder(*he).encode(p, std::vector<double>{1}, 5);
  auto& pt = dynamic_cast<CircuitPlaintext&>(p.getImpl());
  pt.setChainIndex(3);
  EXPECT_EQ(pt.getChainIndex(), 3);
  // 4 is below the 5 used at encoding but above the current 3, so it is refused as well. Unlike on
  // a ciphertext, -1 is an error here and does not mean keeping the current index.
  for (int ci : {4, -1, 7}) {
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { pt.setChainIndex(ci); }),
              "Given chain index is out of range or higher than current");
  }
  EXPECT_EQ(pt.getChainIndex(), 3);
  pt.toDevice(DEVICE_GPU, 2);
  EXPECT_EQ(pt.getCurrentDevice(), (Device{DEVICE_GPU, 2}));
  EXPECT_DOUBLE_EQ(pt.getScale(), 1.0);
  EXPECT_EQ(gateCounts(he->getCircuit()).size(), 0U); // nothing is recorded
}

TEST(RecordingPlaceholderTest, PlaintextBody)
{
  auto he = recordingMockup(8, 6);
  CircuitPlaintext pt(*he);
  // Four values are fewer than the 8 slots, and the body stores just these four.
  pt.rawVals = {{1, 2}, {3, 4}, {5, 6}, {7, 8}};
  pt.chainIndex = 4;
  pt.encodedWithMTile = true;
  std::stringstream saved;
  // The count takes 8 bytes and four complex values take 4 * 16 = 64, which leaves 5 of the 77 for
  // the chain index and the flag.
  EXPECT_EQ(pt.save(saved), 77);
  EXPECT_EQ(saved.str().size(), 77U);
  CircuitPlaintext loaded(*he);
  const uint64_t idBefore = loaded.id;
  EXPECT_EQ(loaded.load(saved), 77);
  EXPECT_EQ(loaded.rawVals, pt.rawVals);
  EXPECT_EQ(loaded.chainIndex, 4);
  EXPECT_TRUE(loaded.encodedWithMTile);
  // Loading replaces the values, so the plaintext takes a new id and nodes that read the old id
  // are not tied to the new values.
  EXPECT_GT(loaded.id, idBefore);
  EXPECT_EQ(gateCounts(he->getCircuit()).size(), 0U);

  // The value count is bounded by the slot count (8 here); the plaintext stays as it was.
  std::stringstream big;
  // The body holds nothing but the count 9, so the message about the maximum shows that the count
  // is checked before any value is read.
  BinIoUtils::writeUint64(big, 9);
  const std::string msg = errorOf<std::runtime_error>([&] { loaded.load(big); });
  EXPECT_NE(msg.find("is larger than the specified maximum (8)"), std::string::npos) << msg;
  EXPECT_EQ(loaded.rawVals, pt.rawVals);
  std::stringstream huge;
  // 2^60 values of 16 bytes make 2^64 bytes, which wraps to 0 in 64 bits, so the count itself has
  // to be bounded before a size is computed from it.
  BinIoUtils::writeUint64(huge, uint64_t(1) << 60);
  EXPECT_THROW(loaded.load(huge), std::runtime_error);
  // A body that ends early changes nothing either.
  std::stringstream shortBody;
  // Two values need 32 bytes and only 8 follow, so reading fails within the first value. The old
  // values survive only if the new ones are not read straight into them.
  BinIoUtils::writeUint64(shortBody, 2);
  BinIoUtils::writeDouble(shortBody, 1.0);
  EXPECT_THROW(loaded.load(shortBody), std::runtime_error);
  EXPECT_EQ(loaded.rawVals, pt.rawVals);
}

TEST(RecordingPlaceholderTest, LoadedCiphertextIsRecordedAsAParameter)
{
  auto he = recordingMockup(8, 6);
  CTile a = recordedInput(*he, {1.5, -2});
  // Moved before saving so that the body carries a device that the loaded ciphertext must take
  // over.
  backendOf(a).toDevice(DEVICE_GPU, 0);
  std::stringstream saved;
  const std::streamoff written = placeholderOf(a).save(saved);
  // A 4-byte count, 8 values of 16 bytes and three 4-byte integers: 144 bytes. The two given
  // values were filled up to the 8 slots.
  EXPECT_EQ(written, 4 + 8 * 16 + 12);
  CircuitCiphertext loaded(*he);
  EXPECT_EQ(loaded.load(saved), written);
  EXPECT_EQ(loaded.rawVals, placeholderOf(a).rawVals);
  // The input was made without naming a chain index and so starts at 6, the value given to the
  // mockup.
  EXPECT_EQ(loaded.chainIndex, 6);
  EXPECT_EQ(loaded.getCurrentDevice(), (Device{DEVICE_GPU, 0}));
  // Loading a ciphertext records a node at once, while loading a plaintext records none.
  auto node = he->getCircuit().getNodeById(loaded.id);
  EXPECT_STREQ(node->getGateListName(), "READ");
  EXPECT_EQ(node->getChainIndex(), 6);
  EXPECT_EQ(node->getRecordedDevice(), (Device{DEVICE_GPU, 0}));
  ASSERT_EQ(he->getCircuit().getUnlabeledInputs().count(loaded.id), 1U);
  EXPECT_EQ(he->getCircuit().getUnlabeledInputs().at(loaded.id).ci, 6);

  // Only the two fields that a case spoils vary; the chain index and device number are the same
  // for all.
  struct BadBody
  {
    const char* name;
    int32_t count;
    int32_t deviceType;
  };
  // The last case has a count of 0, which is accepted, so that loading gets as far as the device
  // type 7.
  for (const BadBody& bad : {BadBody{"too many values", 100001, 0}, BadBody{"negative count", -1, 0},
                             BadBody{"unknown device type", 0, 7}}) {
    SCOPED_TRACE(bad.name);
    std::stringstream body;
    // No values follow the count, so a count of 100001 has to be refused by its range and not by
    // the stream running out.
    BinIoUtils::writeInt32(body, bad.count);
    BinIoUtils::writeInt32(body, 1);
    BinIoUtils::writeInt32(body, bad.deviceType);
    BinIoUtils::writeInt32(body, 0);
    const int32_t next = he->getCircuit().nextNodeId.load();
    const uint64_t id = loaded.id;
    // This start of the message belongs to the range check, and all three cases must fail there.
    EXPECT_NE(errorOf<std::runtime_error>([&] { loaded.load(body); }).find("The loaded value ("), std::string::npos);
    EXPECT_EQ(loaded.id, id);
    // The fields are checked before an id is taken or a node recorded, so a refused body leaves
    // the circuit as it was.
    EXPECT_EQ(he->getCircuit().nextNodeId.load(), next);
  }
}

} // namespace
} // namespace orvane::test
