// The recording encoder (values, encryption, decryption, tiles as cuts of a stored tensor), the
// tile-tensor layer's two recording branches, and the recording bootstrap evaluator.

#include "RecordingTestUtils.h"
#include "circuit/nodes/EncodeNode.h"
#include "circuit/nodes/ExtractMTileNode.h"
#include "circuit/nodes/InputPtxtNode.h"
#include "circuit/nodes/SelectorNode.h"
#include "circuit/recording/CircuitBootstrapEvaluator.h"
#include "circuit/recording/CircuitEncoder.h"
#include "circuit/values/TensorRepository.h"
#include "hebase/BootstrapEvaluator.h"
#include "hebase/mockup/MockupPlaintext.h"
#include "math/tensor/ComplexTensor.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/PTileTensor.h"
#include "math/tile/TTEncoder.h"

#include <gtest/gtest.h>

#include <complex>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace orvane::test {
namespace {

using RecordingComplex = std::complex<double>;

// Gives null if the context's encoder is of another type. A setting made on the result, such as a
// default scale or device, stays with that one encoder object.
std::shared_ptr<CircuitEncoder> recordingEncoderOf(const CircuitContext& he)
{
  return std::dynamic_pointer_cast<CircuitEncoder>(he.getEncoder());
}

// Encoding changes the plaintext alone. The circuit learns of the values when an operation uses
// them or when they are encrypted.
TEST(RecordingEncoderTest, EncodingPadsToTheSlotCountAndRecordsNothing)
{
  auto he = recordingMockup(8, 6);
  auto enc = recordingEncoderOf(*he);
  ASSERT_NE(enc, nullptr);
  enc->setDefaultDevice(DEVICE_GPU, 1);
  CircuitPlaintext pt(*he);
  const uint64_t idBefore = pt.id;
  enc->encode(pt, std::vector<double>{1.5, -2, 3}, 4);
  // Three values are given and the remaining five slots are filled with zeros.
  EXPECT_EQ(pt.rawVals, (std::vector<RecordingComplex>{{1.5, 0}, {-2, 0}, {3, 0}, 0, 0, 0, 0, 0}));
  EXPECT_EQ(pt.chainIndex, 4);
  EXPECT_EQ(pt.getCurrentDevice(), (Device{DEVICE_GPU, 1}));
  // A new encoding means new values, so the plaintext takes a new id; keeping the old one could
  // tie the new values to a node recorded earlier.
  EXPECT_GT(pt.id, idBefore);
  EXPECT_TRUE(gateCounts(he->getCircuit()).empty());

  enc->encode(pt, std::vector<RecordingComplex>{{1, 2}, {0, -1}}, 2);
  EXPECT_EQ(pt.rawVals, (std::vector<RecordingComplex>{{1, 2}, {0, -1}, 0, 0, 0, 0, 0, 0}));
  // Decoding to real numbers drops the imaginary parts: slot 1 holds -i and comes out as 0.
  EXPECT_EQ(enc->decodeDouble(pt), (std::vector<double>{1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(enc->decodeComplex(pt), pt.rawVals);
  // The base forms reach the vector forms: a scalar fills every slot.
  enc->encode(pt, 3, 1);
  EXPECT_EQ(pt.rawVals, std::vector<RecordingComplex>(8, RecordingComplex(3, 0)));
  // The front resolves chain index -1 to the top chain index.
  PTile p(*he);
  Encoder(*he).encode(p, std::vector<double>{1});
  EXPECT_EQ(placeholderOf(p).chainIndex, 6);
}

TEST(RecordingEncoderTest, MoreValuesThanSlotsFailTheAssertion)
{
  auto he = recordingMockup(8, 6);
  auto enc = recordingEncoderOf(*he);
  CircuitPlaintext pt(*he);
  // A valid encoding first, so there are values and an id that a failed attempt could damage.
  enc->encode(pt, std::vector<double>{1}, 3);
  const auto before = pt.rawVals;
  const uint64_t id = pt.id;
  // Nine values for eight slots. Too few values are padded, but too many are not cut off.
  EXPECT_EQ(assertConditionOf([&] { enc->encode(pt, std::vector<double>(9, 1.0), 3); }),
            "p.rawVals.size() == p.slotCount()");
  EXPECT_EQ(assertConditionOf([&] { enc->encode(pt, std::vector<RecordingComplex>(9, RecordingComplex(1, 1)), 3); }),
            "p.rawVals.size() == p.slotCount()");
  // Both failed attempts leave the plaintext as it was, id included, so it can still be used for
  // its earlier values.
  EXPECT_EQ(pt.rawVals, before);
  EXPECT_EQ(pt.id, id);
}

TEST(RecordingEncoderTest, EncryptionRecordsOneInputWithItsParameter)
{
  auto he = recordingMockup(8, 6);
  auto enc = recordingEncoderOf(*he);
  CircuitPlaintext pt(*he);
  enc->encode(pt, std::vector<double>{1, 2}, 5);
  CircuitCiphertext ct(*he);
  enc->encrypt(ct, pt);
  // The ciphertext has its own id, which names the READ node; the plaintext's id gets no node from
  // an encryption.
  EXPECT_NE(ct.id, pt.id);
  EXPECT_EQ(ct.rawVals, pt.rawVals);
  EXPECT_EQ(ct.chainIndex, 5);
  EXPECT_EQ(gateCounts(he->getCircuit()), (std::map<std::string, int>{{"READ", 1}}));
  EXPECT_STREQ(he->getCircuit().getNodeById(ct.id)->getGateListName(), "READ");
  ASSERT_EQ(he->getCircuit().getUnlabeledInputs().size(), 1U);
  // The parameter is filed under the ciphertext's id and keeps the chain index of the encoded
  // plaintext.
  EXPECT_EQ(he->getCircuit().getUnlabeledInputs().at(ct.id).ci, 5);

  // encodeEncrypt takes three ids: the plaintext's construction, the encoding, the encryption.
  const int32_t next = he->getCircuit().nextNodeId.load();
  CircuitCiphertext ct2(*he);
  enc->encodeEncrypt(ct2, std::vector<double>{7}, 2);
  // The counter is read before ct2 is built, so the three ids also show that constructing a
  // ciphertext takes none. If the counter stood at 10, the plaintext would take 10, the encoding
  // 11 and the ciphertext 12.
  EXPECT_EQ(he->getCircuit().nextNodeId.load(), next + 3);
  EXPECT_EQ(ct2.id, static_cast<uint64_t>(next + 2));
  EXPECT_EQ(gateCounts(he->getCircuit()).at("READ"), 2);
}

TEST(RecordingEncoderTest, DecryptionReturnsTheEncryptedValuesNotAComputedResult)
{
  auto he = recordingMockup(8, 6);
  CTile a = recordedInput(*he, {1, 2, 3});
  CTile b = recordedInput(*he, {4, 5, 6});
  a.multiply(b);
  const Encoder enc(*he);
  // The product would begin with 4, 10, 18. Recording does not compute, so the tile still carries
  // the values its first operand was encrypted with.
  EXPECT_EQ(enc.decryptDecodeDouble(a), (std::vector<double>{1, 2, 3, 0, 0, 0, 0, 0}));
  PTile p(*he);
  const uint64_t pid = placeholderOf(p).id;
  enc.decrypt(p, a);
  // Decryption fills the plaintext in place without a new id, in contrast to encoding.
  EXPECT_EQ(placeholderOf(p).id, pid);
  EXPECT_EQ(placeholderOf(p).chainIndex, placeholderOf(a).chainIndex);
}

TEST(RecordingEncoderTest, DefaultScale)
{
  auto he = recordingMockup(8, 6);
  auto enc = recordingEncoderOf(*he);
  EXPECT_DOUBLE_EQ(enc->getDefaultScale(0), 1.0);
  enc->setDefaultScale(512.0);
  EXPECT_DOUBLE_EQ(enc->getDefaultScale(0), 512.0);
  // The chain index plays no part here either: one scale holds for all the indexes tried.
  EXPECT_DOUBLE_EQ(enc->getDefaultScale(5), 512.0);
  EXPECT_DOUBLE_EQ(recordingEncoderOf(*he)->getDefaultScale(0), 1.0); // every call makes a new encoder
  enc->restoreDefaultScale();
  EXPECT_DOUBLE_EQ(enc->getDefaultScale(3), 1.0);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { enc->setDecryptAddedNoiseEnabled(true); }),
            "Enabling decrypt added noise not supported");
}

// Hands a mockup plaintext to the recording encoder. The casts are what refuse it, in encoding,
// encryption and decoding alike.
TEST(RecordingEncoderTest, OtherBackendsAreRefused)
{
  auto he = recordingMockup(8, 6);
  auto enc = recordingEncoderOf(*he);
  auto mock = circuitMockup(8, 6);
  MockupPlaintext foreign(*mock);
  CircuitCiphertext ct(*he);
  EXPECT_THROW(enc->encode(foreign, std::vector<double>{1}, 1), std::bad_cast);
  EXPECT_THROW(enc->encrypt(ct, foreign), std::bad_cast);
  EXPECT_THROW(enc->decodeDouble(foreign), std::bad_cast);
  // A cut is refused before the tensor is registered.
  DoubleTensor t;
  t.init(std::vector<int>{4, 2}, 1.0);
  EXPECT_THROW(enc->encodeWithMTile(foreign, 3, t, TTShape({4, 2}), 0, 2), std::bad_cast);
  // The order matters: had the tensor been stored before the cast, the refused call would leave a
  // tensor behind that no node reads.
  EXPECT_TRUE(he->getCircuit().getTensorRepository()->getTensors().empty());
}

// A real tensor of sizes 8x2 with tiles 4x2: two tiles.
DoubleTensor recordingTwoTileTensor()
{
  DoubleTensor t;
  t.init(std::vector<int>{8, 2}, std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  return t;
}

// A plaintext tile can be recorded as a cut of a stored tensor instead of by its own values. An
// EXTRACT_MTILE node names the tensor and the tile, and an ENCODE node takes it as input.
TEST(RecordingEncoderTest, TilesOfOneTensorShareOneStoredCopy)
{
  auto he = recordingMockup(8, 6);
  auto enc = recordingEncoderOf(*he);
  // Set on the encoder so that it can be found again on the ENCODE nodes.
  enc->setDefaultDevice(DEVICE_GPU, 0);
  const DoubleTensor t = recordingTwoTileTensor();
  CTileTensor encodedShape(*he);
  TTEncoder(*he).encodeEncrypt(encodedShape, TTShape({4, 2}), t); // a complete shape of the tensor
  const TTShape shape = encodedShape.getShape();
  CircuitPlaintext p0(*he);
  CircuitPlaintext p1(*he);
  // Both calls pass the id 42, which is what makes them share the stored tensor; the tile index, 0
  // or 1, is what sets them apart.
  enc->encodeWithMTile(p0, 42, t, shape, 0, 3);
  enc->encodeWithMTile(p1, 42, t, shape, 1, 3);
  EXPECT_EQ(he->getCircuit().getTensorRepository()->getTensors().size(), 1U);
  const auto gates = gateCounts(he->getCircuit());
  // The gates are looked up by name, because encrypting the tensor for its shape has put READ
  // nodes into the circuit too.
  EXPECT_EQ(gates.at("EXTRACT_MTILE"), 2);
  EXPECT_EQ(gates.at("ENCODE"), 2);
  int tile = 0;
  for (const CircuitPlaintext* p : {&p0, &p1}) {
    SCOPED_TRACE(tile);
    // The plaintext's id is that of the ENCODE node; the extraction is reached through its input.
    auto encode = std::dynamic_pointer_cast<circuit::EncodeNode>(he->getCircuit().getNodeById(p->id));
    ASSERT_NE(encode, nullptr);
    EXPECT_EQ(encode->getTargetChainIndex(), 3);
    EXPECT_EQ(encode->getChainIndex(), 3);
    EXPECT_EQ(encode->getRecordedDevice(), (Device{DEVICE_GPU, 0}));
    ASSERT_EQ(encode->getInputIds().size(), 1U);
    auto extract =
        std::dynamic_pointer_cast<circuit::ExtractMTileNode>(he->getCircuit().getNodeById(encode->getInputIds()[0]));
    ASSERT_NE(extract, nullptr);
    EXPECT_EQ(extract->getTensorId(), 42);
    EXPECT_EQ(extract->getTileFlatIndex(), tile);
    // The cut reads the stored tensor: the tile's slot values as the encoder lays them out.
    std::vector<double> expected;
    TTEncoder::extractTileValues(expected, t, shape, tile, nullptr);
    // The node holds no values itself, so it needs the circuit to find the tensor.
    EXPECT_EQ(extract->getRawValues(he->getCircuit()), expected);
    EXPECT_TRUE(p->encodedWithMTile);
    // The plaintext's own slots are zeros and must not be read as the tile's values; the flag
    // checked above tells the two kinds apart.
    EXPECT_EQ(p->rawVals, std::vector<RecordingComplex>(8, RecordingComplex(0, 0)));
    EXPECT_EQ(p->chainIndex, 3);
    ++tile;
  }

  // A ciphertext operation with such a plaintext records the operation only.
  CTile c = recordedInput(*he, {1}, 3);
  // The plaintext is a bare backend object and not a tile, so the operation is called on the
  // ciphertext's backend as well.
  backendOf(c).multiplyPlain(p0);
  auto pmul = he->getCircuit().getNodeById(placeholderOf(c).id);
  EXPECT_STREQ(pmul->getGateListName(), "PMUL");
  EXPECT_EQ(pmul->getInputIds()[1], p0.id);
  // A SET node would store values again that the ENCODE node already supplies, and here they would
  // be the placeholder zeros.
  EXPECT_EQ(gateCounts(he->getCircuit()).count("SET"), 0U);
  he->flush();
  EXPECT_STREQ(pmul->getInputs()[1]->getGateListName(), "ENCODE");
}

TEST(RecordingEncoderTest, ReEncodingAPlaintextCutRecordsItsNewValues)
{
  // The mark of a cut used to survive a new encoding: the re-encoded plaintext was then never
  // recorded and its id had no node ("Could not find node with id" at flush).
  auto he = recordingMockup(8, 6);
  auto enc = recordingEncoderOf(*he);
  const DoubleTensor t = recordingTwoTileTensor();
  CTileTensor encodedShape(*he);
  TTEncoder(*he).encodeEncrypt(encodedShape, TTShape({4, 2}), t);
  CircuitPlaintext pt(*he);
  enc->encodeWithMTile(pt, 1, t, encodedShape.getShape(), 0, 4);
  enc->encode(pt, std::vector<double>{2, 3}, 4);
  // The encoding clears the mark. Operations rely on it to decide whether the plaintext still has
  // to be recorded.
  EXPECT_FALSE(pt.encodedWithMTile);
  CTile c = recordedInput(*he, {1}, 4);
  backendOf(c).addPlain(pt);
  // The id is the one given by the second encoding, and the addition has recorded a SET node under
  // it.
  auto set = std::dynamic_pointer_cast<circuit::InputPtxtNode>(he->getCircuit().getNodeById(pt.id));
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->getRawValues().doubleVals, (std::vector<double>{2, 3, 0, 0, 0, 0, 0, 0}));
  // The flush looks up each input by its id, so it would throw if the addition's plaintext had no
  // node.
  EXPECT_NO_THROW(he->flush());
}

// Covers the two places where the tile-tensor layer treats a recording differently: setRawData
// gives out a values id, and encodeOneTile may record a cut under that id.
TEST(RecordingEncoderTest, TileTensorLayerTakesValuesIdsAndRecordsCuts)
{
  auto he = recordingMockup(8, 6);
  const DoubleTensor t = recordingTwoTileTensor();
  // Raw data of a plaintext tile tensor takes a values id of the recording, one per call.
  PTileTensor pt(*he);
  pt.setRawData(t);
  const int first = pt.getValsId();
  EXPECT_GE(first, 1);
  PTileTensor other(*he);
  other.setRawData(t);
  // The data are identical, but ids are given per call and not per content, so the two tensors
  // would be stored separately.
  EXPECT_EQ(other.getValsId(), first + 1);
  // Elsewhere the values id stays as it was.
  auto mock = circuitMockup(8, 6);
  PTileTensor plain(*mock);
  plain.setRawData(t);
  EXPECT_EQ(plain.getValsId(), -1);

  CTileTensor encodedShape(*he);
  TTEncoder(*he).encodeEncrypt(encodedShape, TTShape({4, 2}), t);
  const TTShape shape = encodedShape.getShape();
  const TTEncoder ttEnc(*he);
  PTile tile(*he);
  {
    // Off by default: the tile is encoded from its values.
    ttEnc.encodeOneTile(tile, shape, t, first, 1, {}, 2, nullptr);
    // A valid values id was passed, yet without the flag it has no effect and the tile holds its
    // real values.
    EXPECT_FALSE(placeholderOf(tile).encodedWithMTile);
    std::vector<double> expected;
    TTEncoder::extractTileValues(expected, t, shape, 1, nullptr);
    EXPECT_EQ(Encoder(*he).decodeDouble(tile), expected);
  }
  // The flag is on from here to the end, so the cases below differ in their arguments and their
  // context, not in the setting.
  FlagScope cuts(orvaneInternalFlags().circuitEncodeWithMTile, true);
  ttEnc.encodeOneTile(tile, shape, t, first, 1, {}, -1, nullptr);
  EXPECT_TRUE(placeholderOf(tile).encodedWithMTile);
  EXPECT_EQ(placeholderOf(tile).chainIndex, 6); // -1 is the top chain index
  // The tensor is stored under the values id passed in, which is how further tiles of it find the
  // same copy.
  EXPECT_EQ(he->getCircuit().getTensorRepository()->getTensors().count(first), 1U);
  // The inner lookup finds the ENCODE node of the tile; its first input is the id of the
  // extraction.
  auto extract = std::dynamic_pointer_cast<circuit::ExtractMTileNode>(
      he->getCircuit().getNodeById(he->getCircuit().getNodeById(placeholderOf(tile).id)->getInputIds()[0]));
  ASSERT_NE(extract, nullptr);
  EXPECT_EQ(extract->getTileFlatIndex(), 1);
  // The complex form takes the same road.
  ComplexTensor ct;
  ct.init(std::vector<int>{8, 2}, std::vector<RecordingComplex>(16, RecordingComplex(1, 1)));
  PTile ctile(*he);
  // The offset of 5 avoids the ids first and first + 1 already handed out above, so the complex
  // tensor gets an entry of its own.
  ttEnc.encodeOneTile(ctile, shape, ct, first + 5, 0, {}, 3, nullptr);
  EXPECT_TRUE(placeholderOf(ctile).encodedWithMTile);
  EXPECT_EQ(he->getCircuit().getTensorRepository()->getTensors().count(first + 5), 1U);

  // A tile without values id cannot be recorded as a cut.
  EXPECT_EQ(assertConditionOf([&] { ttEnc.encodeOneTile(tile, shape, t, -1, 0, {}, 2, nullptr); }), "valsId != -1");
  // A masked tile is not a plain cut of its tensor: it is recorded by its masked values.
  PTile masked(*he);
  ttEnc.encodeOneTile(masked, shape, t, first, 0, {0, 1, 0, 1}, 2, nullptr);
  EXPECT_FALSE(placeholderOf(masked).encodedWithMTile);
  std::vector<double> expected;
  TTEncoder::extractTileValues(expected, t, shape, 0, nullptr);
  // The mask 0, 1, 0, 1 equals i % 2 for the first four slots, so slots 0 and 2 become zero. Later
  // slots are expected to keep their values.
  for (int i = 0; i < 4; ++i)
    expected[i] *= i % 2;
  EXPECT_EQ(Encoder(*he).decodeDouble(masked), expected);
  // Only a recording context takes that road.
  PTile mockTile(*mock);
  // The flag is still on, but a mockup context has no circuit to record into, so the tile is
  // encoded as usual.
  TTEncoder(*mock).encodeOneTile(mockTile, shape, t, first, 0, {}, 2, nullptr);
  EXPECT_EQ(Encoder(*mock).decodeDouble(mockTile).size(), 8U);
}

// ---- Bootstrapping ----

TEST(RecordingBootstrapTest, TargetChainIndexResolution)
{
  auto he = recordingOf(*circuitBootstrappableMockup(16));
  BootstrapConfig unset;
  // An unset target falls back to the context's own, which is 5 for this mockup.
  EXPECT_EQ(CircuitBootstrapEvaluator(*he, unset).getTargetChainIndex(), 5);
  BootstrapConfig same;
  same.targetChainIndex = 5;
  EXPECT_EQ(CircuitBootstrapEvaluator(*he, same).getTargetChainIndex(), 5);
  BootstrapConfig other;
  other.targetChainIndex = 3;
  // The evaluator may not choose its own target: nodes record the context's chain index, so a
  // differing value is refused at construction.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { CircuitBootstrapEvaluator(*he, other); }),
            "The given BootstrapConfig specifies a target chain index of 3, while the target chain index of the "
            "given CircuitContext is 5");
}

TEST(RecordingBootstrapTest, BootstrapRecordsOneNodeUnderTheTilesNewId)
{
  auto he = recordingOf(*circuitBootstrappableMockup(16));
  CTile c = recordedInput(*he, {1, 2}, 1);
  backendOf(c).toDevice(DEVICE_GPU, 0);
  // Read after the move to the device, so that it is the id the tile has when bootstrapping
  // starts.
  const uint64_t before = placeholderOf(c).id;
  const int32_t next = he->getCircuit().nextNodeId.load();
  c.bootstrap();
  // One output needs no selector: the node's own id becomes the tile's new id.
  EXPECT_EQ(he->getCircuit().nextNodeId.load(), next + 1);
  auto node = he->getCircuit().getNodeById(placeholderOf(c).id);
  EXPECT_STREQ(node->getGateListName(), "BOOTSTRAP");
  EXPECT_EQ(node->getInputIds(), std::vector<uint64_t>{before});
  EXPECT_EQ(node->getChainIndex(), 5);
  // The device is the tile's current one and not the context's default.
  EXPECT_EQ(node->getRecordedDevice(), (Device{DEVICE_GPU, 0}));
  EXPECT_EQ(c.getChainIndex(), 5);
}

// With two outputs the node cannot share its id with a tile. The node takes the first id and the
// selectors take the next two: with the counter at 10, the node is 10, a becomes 10 + 1 and b
// becomes 10 + 2.
TEST(RecordingBootstrapTest, BootstrapRealTakesThreeIdsNodeFirst)
{
  auto he = recordingOf(*circuitBootstrappableMockup(16));
  // The inputs start at different chain indexes, 2 and 1, and both must end at the target.
  CTile a = recordedInput(*he, {1}, 2);
  CTile b = recordedInput(*he, {2}, 1);
  const uint64_t inA = placeholderOf(a).id;
  const uint64_t inB = placeholderOf(b).id;
  const auto next = static_cast<uint64_t>(he->getCircuit().nextNodeId.load());
  he->getBootstrapEvaluator().bootstrapReal(a, b);
  EXPECT_EQ(he->getCircuit().nextNodeId.load(), static_cast<int32_t>(next + 3));
  auto node = he->getCircuit().getNodeById(next);
  EXPECT_STREQ(node->getGateListName(), "BOOTSTRAPREAL");
  // The order of the inputs matches that of the selectors: a is input 0 and gets output 0.
  EXPECT_EQ(node->getInputIds(), (std::vector<uint64_t>{inA, inB}));
  EXPECT_EQ(node->getChainIndex(), 5);
  EXPECT_EQ(placeholderOf(a).id, next + 1);
  EXPECT_EQ(placeholderOf(b).id, next + 2);
  for (int i = 0; i < 2; ++i) {
    auto sel = std::dynamic_pointer_cast<circuit::SelectorNode>(he->getCircuit().getNodeById(next + 1 + i));
    ASSERT_NE(sel, nullptr);
    EXPECT_EQ(sel->getOutputIndex(), i);
    EXPECT_EQ(sel->getInputIds(), std::vector<uint64_t>{next});
  }
  EXPECT_EQ(a.getChainIndex(), 5);
  EXPECT_EQ(b.getChainIndex(), 5);
  he->flush();
  // The consumers are the two selectors, known once the flush has linked the graph.
  EXPECT_EQ(he->getCircuit().getNodeById(next)->getConsumers().size(), 2U);
}

TEST(RecordingBootstrapTest, EmptyTilesAreRefused)
{
  auto he = recordingOf(*circuitBootstrappableMockup(16));
  CTile full = recordedInput(*he, {1}, 2);
  CTile empty(*he);
  const BootstrapEvaluator& bs = he->getBootstrapEvaluator();
  const int32_t next = he->getCircuit().nextNodeId.load();
  EXPECT_EQ(errorOf<std::runtime_error>([&] { bs.bootstrap(empty); }), "Ciphertext is empty.");
  // Tries the empty tile in both positions, first as the first argument and then as the second, so
  // a check of one argument alone would not pass.
  for (auto* pair : {&empty, &full}) {
    CTile& other = pair == &empty ? full : empty;
    EXPECT_EQ(errorOf<std::runtime_error>([&] { bs.bootstrapReal(*pair, other); }), "Ciphertext is empty.");
  }
  // The refusals come before an id is taken, so the counter has not moved and the numbering of
  // later nodes is unaffected.
  EXPECT_EQ(he->getCircuit().nextNodeId.load(), next);
  // The full tile took part in both refused calls and must not have been raised to the target.
  EXPECT_EQ(full.getChainIndex(), 2);
}

} // namespace
} // namespace orvane::test
