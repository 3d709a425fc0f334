/*
 * Runs small circuits of nodes and checks the values, chain indices and devices of the resulting
 * tiles, along with the state the nodes end up in. The usual path is to add nodes to a NodeSet,
 * prepare it with a context, give the input nodes their tiles through initOutput, and execute
 * producers before their consumers. Producers and consumers share the output tile, the producer's
 * count of remaining consumers and the consumer's count of pending inputs. The order in which
 * consumers run decides whether a tile is copied, shared or handed over, so several tests repeat
 * one graph in different orders. Mockup contexts allow exact comparison, the SEAL test needs
 * tolerances, and empty contexts serve to count copies.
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
#include "circuit/values/TensorRepository.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/MTile.h"
#include "hebase/PTile.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/utils/AssertError.h"
#include "math/tensor/ComplexTensor.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/TTShape.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

using namespace orvane::circuit;
using Cplx = std::complex<double>;

DoubleTensor filledTensor(const std::vector<int>& sizes, double val)
{
  DoubleTensor t;
  t.init(sizes, val);
  return t;
}

// The default chain index of -1 goes straight to the encoder, so a test that depends on the level
// reads it back from the tile. An empty value list is used with the empty contexts, where
// operation counts are compared and values are not.
std::shared_ptr<CTile> encrypt(const HeContext& he, const std::vector<double>& vals, int chainIndex = -1)
{
  auto c = std::make_shared<CTile>(he);
  Encoder(he).encodeEncrypt(*c, vals, chainIndex);
  return c;
}

std::vector<double> decrypt(const Tile& t)
{
  // The reference cast throws std::bad_cast if the tile is not a ciphertext. The context comes
  // from the tile itself, so callers need not pass it. Callers that encrypted fewer values than
  // there are slots compare just the leading entries of the result.
  const auto& c = dynamic_cast<const CTile&>(t);
  return Encoder(c.getHeContext()).decryptDecodeDouble(c);
}

// Values 1, 2, ... scaled by factor, one per slot.
std::vector<double> slotValues(int slots, double factor)
{
  std::vector<double> v(slots);
  for (int i = 0; i < slots; ++i)
    v[i] = factor * (i + 1);
  return v;
}

// The order of inputIds is the operand order, which matters here: operand 0 is the one an
// operation modifies, operand 1 is merely read. An id may appear twice, as in {1, 1}, and then
// counts as two inputs.
template <class T = AddNode>
std::shared_ptr<T> op(uint64_t id, const std::vector<uint64_t>& inputIds)
{
  return withInputs(std::make_shared<T>(id), inputIds);
}

std::shared_ptr<InputCtxtNode> inputNode(uint64_t id) { return std::make_shared<InputCtxtNode>(id); }

// Reads the copy counter of the context's run statistics. Tests call startOperationCountTrack
// after encrypting the inputs, so that the count covers the execution of the nodes.
int64_t copiesCounted(const EmptyContext& he) { return he.getRunStats()->getOperationCount(RunStats::C_COPY); }

// ---------------------------------------------------------------- SEAL_CKKS against direct tiles

TEST(NodeExecutionTest, SealNodesEqualDirectTileOperations)
{
  auto he = circuitSeal(16, 3);
  const std::vector<double> x = slotValues(16, 0.05);
  const std::vector<double> w = slotValues(16, -0.03);
  auto a = encrypt(*he, x);
  // The weights are encoded at the ciphertext's own chain index, both in the plain node and in the
  // direct computation, so the two operands of the multiplication are on the same level.
  const int ci = a->getChainIndex();
  std::vector<Cplx> wComplex(w.begin(), w.end());

  NodeSet set;
  auto read = set.add(inputNode(1));
  auto plain = set.add(std::make_shared<InputPtxtNode>(2, LeveledRawValues(wComplex, ci)));
  set.add(op<MulPlainNode>(3, {1, 2}));
  auto rot = set.add(op<RotateNode>(4, {3}));
  // Rotating by 1 moves slot i + 1 into slot i, and slot 0 wraps around into slot 15.
  rot->setParam(1);
  set.add(op<AddNode>(5, {4, 1}));
  auto out = set.add(op<OutputNode>(6, {5}));
  // The second member is the tensor repository. It can be null here because no node of this
  // circuit extracts tiles from a tensor.
  set.prepare({he.get(), nullptr});
  read->initOutput(a);
  set.executeAll();

  // The same operations on tiles.
  CTile direct(*a);
  PTile p(*he);
  Encoder(*he).encode(p, w, ci);
  direct.multiplyPlain(p);
  direct.rotate(1);
  direct.add(*a);

  const std::vector<double> got = decrypt(*out->getOutput());
  const std::vector<double> expectedTiles = decrypt(direct);
  for (int i = 0; i < 16; ++i) {
    EXPECT_NEAR(got[i], expectedTiles[i], 1e-7) << i;
    // Slot 0 expects x[1] * w[1] + x[0] = 0.1 * -0.06 + 0.05 = 0.044, and slot 15 wraps to x[0] *
    // w[0] + x[15] = 0.7985. The tolerance is wider than in the line above, since this compares
    // with exact arithmetic and CKKS results are approximate, whereas the line above compares two
    // encrypted computations.
    EXPECT_NEAR(got[i], x[(i + 1) % 16] * w[(i + 1) % 16] + x[i], 1e-5) << i;
  }
  // The input tile was only copied or read.
  const std::vector<double> aNow = decrypt(*a);
  for (int i = 0; i < 16; ++i)
    EXPECT_NEAR(aNow[i], x[i], 1e-6);
  // A node retires once its last consumer has executed. The output node has no consumer, so it
  // stays ready and its tile can still be read.
  EXPECT_EQ(read->getState(), NODE_STATE_RETIRED);
  EXPECT_EQ(plain->getState(), NODE_STATE_RETIRED);
  EXPECT_EQ(out->getState(), NODE_STATE_READY);
}

// ---------------------------------------------------------------- MTile extraction and encoding

// An 8-slot layout of a 3 x 5 matrix: tiles of 2 x 4 (see the repository tests).
TTShape execShape()
{
  // The 3 x 5 matrix does not fill the 2 x 2 grid of tiles, so unused slots hold zero. Element (i,
  // j) lies in tile i / 2 + 2 * (j / 4) at slot 4 * (i % 2) + j % 4. For example, (2, 4) is in
  // tile 3 at slot 0, alone.
  TTShape shape({2, 4});
  shape.setOriginalSizes({3, 5});
  return shape;
}

TEST(NodeExecutionTest, ExtractAndEncodeRealAndComplexTilesExactly)
{
  auto he = circuitMockup(8, 6);
  TensorRepository repo;
  DoubleTensor real({3, 5});
  ComplexTensor cplx({3, 5});
  std::vector<double> realVals(15);
  std::vector<Cplx> cplxVals(15);
  // The flat index k runs along the first dimension fastest, k = i + 3 * j. Element (1, 4)
  // therefore has k = 13 and the real value 14, which the test finds at slot 4 of tile 2.
  for (int k = 0; k < 15; ++k) {
    realVals[k] = k + 1;
    cplxVals[k] = Cplx(k + 1, 0.5 * k);
  }
  real.init(realVals);
  cplx.init(cplxVals);
  repo.add(1, real, execShape());
  repo.add(2, cplx, execShape());

  NodeSet set;
  // The extraction nodes take their own id, the tensor id in the repository and the tile index.
  // The encoding nodes below take their own id, the id of the extraction node and the target chain
  // index.
  auto exReal = set.add(std::make_shared<ExtractMTileNode>(10, 1, 2));
  auto exCplx = set.add(std::make_shared<ExtractMTileNode>(11, 2, 1));
  auto encReal = set.add(std::make_shared<EncodeNode>(12, 10, 3));
  auto encCplx = set.add(std::make_shared<EncodeNode>(13, 11, 4));
  set.prepare({he.get(), &repo});
  exReal->execute();
  exCplx->execute();
  // Tile 2: elements (i, j) with i / 2 == 0 and j / 4 == 1, that is (0, 4) and (1, 4) at slots 0, 4.
  const auto& mReal = dynamic_cast<const MTile&>(*exReal->getOutput());
  EXPECT_EQ(mReal.slotCount(), 8);
  encReal->execute();
  encCplx->execute();
  const auto& pReal = dynamic_cast<const PTile&>(*encReal->getOutput());
  const auto& pCplx = dynamic_cast<const PTile&>(*encCplx->getOutput());
  EXPECT_EQ(pReal.getChainIndex(), 3);
  EXPECT_EQ(pCplx.getChainIndex(), 4);
  Encoder enc(*he);
  // Exact equality works because the mockup context adds no noise. The zeros are the padding of
  // the columns that lie beyond the matrix.
  EXPECT_EQ(enc.decodeComplex(pReal), (std::vector<Cplx>{13, 0, 0, 0, 14, 0, 0, 0}));
  // Tile 1: elements (2, j < 4) at slots 0..3, value storage index 2 + 3 j plus one, imaginary half of it.
  std::vector<Cplx> expected(8, 0);
  // For j = 2 the storage index is 2 + 3 * 2 = 8, which gives the value 9 + 4i. Slots 4 to 7 would
  // belong to a fourth matrix row and stay zero.
  for (int j = 0; j < 4; ++j)
    expected[j] = Cplx(2 + 3 * j + 1, 0.5 * (2 + 3 * j));
  EXPECT_EQ(enc.decodeComplex(pCplx), expected);
  EXPECT_EQ(exReal->getState(), NODE_STATE_RETIRED);
  EXPECT_EQ(exCplx->getState(), NODE_STATE_RETIRED);
}

TEST(NodeExecutionTest, EncodeSharesTheMTileWithItsOtherConsumers)
{
  auto he = circuitMockup(8, 6);
  TensorRepository repo;
  repo.add(1, filledTensor({3, 5}, 1.0), execShape());
  NodeSet set;
  auto ex = set.add(std::make_shared<ExtractMTileNode>(10, 1, 0));
  auto first = set.add(std::make_shared<EncodeNode>(11, 10, 2));
  // Both encoders read the same extraction node, at the same chain index. Encoding does not modify
  // its input, so no private copy is needed even for the consumer that runs first.
  auto second = set.add(std::make_shared<EncodeNode>(12, 10, 2));
  set.prepare({he.get(), &repo});
  ex->execute();
  const std::shared_ptr<Tile> mtile = ex->getOutput();
  first->execute();
  EXPECT_EQ(ex->getState(), NODE_STATE_READY);
  EXPECT_EQ(ex->getOutput(), mtile); // neither copied nor released
  second->execute();
  EXPECT_EQ(ex->getState(), NODE_STATE_RETIRED);
  // The local pointer is the last owner: the extraction node let go of the tile when it retired,
  // and neither encoder kept a reference.
  EXPECT_EQ(mtile.use_count(), 1);
}

TEST(NodeExecutionTest, ExtractionSignatures)
{
  TensorRepository repo;
  repo.add(1, filledTensor({3, 5}, 2.0), execShape());
  // A single dimension of 8 slots holding 4 values, so slots 4 to 7 are padding. Tensors 2 and 3
  // both use it with equal real parts, which leaves the complex kind as their difference.
  TTShape other({8});
  other.setOriginalSizes({4});
  repo.add(2, filledTensor({4}, 2.0), other);
  ComplexTensor c({4});
  c.init(std::vector<Cplx>{2, 2, 2, 2});
  repo.add(3, c, other);
  // Tile 0 of tensor 1 holds (0..1, 0..3): slots 0-7 all used; tile 0 of tensor 2 holds 4 values.
  const ExtractMTileNode t1(1, 1, 0), t2(2, 2, 0), t3(3, 3, 0), t1b(4, 1, 3);
  // Signatures need just the repository and a chain index, so these nodes are neither prepared nor
  // executed. The same tile at another chain index has to give another signature, because it would
  // encode to a different plaintext.
  EXPECT_EQ(t1.getSignature(repo, 5), t1.getSignature(repo, 5));
  EXPECT_NE(t1.getSignature(repo, 5), t1.getSignature(repo, 4));
  EXPECT_NE(t1.getSignature(repo, 5), t2.getSignature(repo, 5)); // other values
  EXPECT_NE(t2.getSignature(repo, 5), t3.getSignature(repo, 5)); // complex hashes the imaginary parts
  // Equal values, other tensor and tile: tile 3 of tensor 1 holds (2, 4) only; build the same tile.
  TTShape single({8});
  single.setOriginalSizes({1});
  repo.add(5, filledTensor({1}, 2.0), single);
  // The two nodes differ in node id, tensor id and tile index, but both tiles hold a 2 followed by
  // seven zeros. The signature thus depends on the content and the chain index, not on where the
  // content came from.
  EXPECT_EQ(t1b.getSignature(repo, 5), ExtractMTileNode(6, 5, 0).getSignature(repo, 5));
  // Rebuilds the signature by hand: first the hash of the eight slot values, padding included,
  // then the chain index folded in as a double. Changing this order or leaving out the padding
  // would change the result.
  uint64_t expected = LeveledRawValues::getSignature(std::vector<double>{2, 0, 0, 0, 0, 0, 0, 0});
  LeveledRawValues::updateHash(expected, 5.0);
  EXPECT_EQ(t1b.getSignature(repo, 5), expected);
  // For a complex tensor the real accessor returns an empty vector, and the complex one returns
  // the whole tile of 8 slots with its padding.
  EXPECT_EQ(ExtractMTileNode(7, 3, 0).getRawValues(repo).size(), 0u);
  EXPECT_EQ(ExtractMTileNode(7, 3, 0).getRawValuesComplex(repo).size(), 8u);
  // Tensor id 9 was not added to the repository.
  EXPECT_THROW(ExtractMTileNode(7, 9, 0).getSignature(repo, 1), std::runtime_error);
}

// ---------------------------------------------------------------- plain inputs

TEST(NodeExecutionTest, InputPtxtNodeEncodesEveryKindAtItsChainIndex)
{
  auto he = circuitMockup(8, 6);
  const std::vector<Cplx> cvals{{1, 2}, {3, -1}};
  // The values are passed as complex numbers, but their imaginary parts are all zero, so they are
  // stored as the real kind. A single nonzero imaginary part would be enough to need the complex
  // kind.
  const std::vector<Cplx> rvals{{1, 0}, {-2, 0}, {0.5, 0}};
  NodeSet set;
  auto c = set.add(std::make_shared<InputPtxtNode>(1, LeveledRawValues(cvals, 4)));
  auto r = set.add(std::make_shared<InputPtxtNode>(2, LeveledRawValues(rvals, 2)));
  EXPECT_EQ(c->getRawValues().type, LeveledRawValues::TYPE_COMPLEX);
  EXPECT_EQ(r->getRawValues().type, LeveledRawValues::TYPE_REAL);
  set.prepare({he.get(), nullptr});
  set.executeAll();
  Encoder enc(*he);
  const auto& pc = dynamic_cast<const PTile&>(*c->getOutput());
  const auto& pr = dynamic_cast<const PTile&>(*r->getOutput());
  EXPECT_EQ(pc.getChainIndex(), 4);
  EXPECT_EQ(pr.getChainIndex(), 2);
  // Value lists shorter than the slot count are filled up with zeros.
  EXPECT_EQ(enc.decodeComplex(pc), (std::vector<Cplx>{{1, 2}, {3, -1}, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(enc.decodeDouble(pr), (std::vector<double>{1, -2, 0.5, 0, 0, 0, 0, 0}));
  // Nodes without consumers stay ready with their output.
  EXPECT_EQ(c->getState(), NODE_STATE_READY);
}

TEST(NodeExecutionTest, InputPtxtNodeEncodesPackedValuesExpanded)
{
  auto he = circuitMockup(32768, 3);
  // Within a block of 512 slots, the same 8 values repeat 64 times, and the next block is larger
  // by 10. Slot 515, for example, is in block 1 at position 3 and holds 1 * 10 + 3 = 13. This is
  // the repetition that the packed kind can represent.
  std::vector<Cplx> vals(32768);
  for (int k = 0; k < 32768; ++k)
    vals[k] = Cplx((k / 512) * 10 + k % 8, 0);
  // The flag has to be on before the raw values are constructed, since that is when their kind is
  // chosen.
  FlagScope flag(orvaneInternalFlags().leveledRawValuesSimpleDupCompression, true);
  auto node = std::make_shared<InputPtxtNode>(1, LeveledRawValues(vals, 1));
  // Stops the test if the values were not packed. The comparison below would pass for plain real
  // values too, without exercising the expansion.
  ASSERT_EQ(node->getRawValues().type, LeveledRawValues::TYPE_REAL_8DUP64);
  // This node is in no NodeSet, so its device and its run state are set up by hand before it
  // executes.
  node->setExecutingDevice(Device(DEVICE_CPU, 0));
  node->prepareForCircuitRun({he.get(), nullptr});
  node->execute();
  const auto& p = dynamic_cast<const PTile&>(*node->getOutput());
  EXPECT_EQ(p.getChainIndex(), 1);
  const std::vector<double> decoded = Encoder(*he).decodeDouble(p);
  for (int k = 0; k < 32768; ++k)
    ASSERT_EQ(decoded[k], vals[k].real()) << k;
}

TEST(NodeExecutionTest, InputPtxtNodeRefusesAnUnknownKind)
{
  auto he = circuitMockup(8, 6);
  InputPtxtNode node(1, LeveledRawValues({{1, 0}}, 1));
  // Overwrites the kind through the mutable reference with a number the node does not handle.
  // Calling executeOp directly skips the handling of inputs and states that execute does around
  // it.
  node.getRawValues().type = 7;
  node.prepareForCircuitRun({he.get(), nullptr});
  EXPECT_THROW(node.executeOp(), std::bad_optional_access); // the device comes first
  node.setExecutingDevice(Device(DEVICE_CPU, 0));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { node.executeOp(); }), "Bad raw values type");
  // This node has no device either, yet the error is a std::logic_error and not a
  // std::bad_optional_access. The check for preparation therefore comes before the device is read.
  InputPtxtNode unprepared(2, LeveledRawValues({{1, 0}}, 1));
  EXPECT_THROW(unprepared.executeOp(), std::logic_error);
}

// ---------------------------------------------------------------- barrier and bootstrapping

TEST(NodeExecutionTest, BarrierReleasesInputsItIsTheLastConsumerOf)
{
  auto he = circuitMockup(8, 6);
  NodeSet set;
  auto x = set.add(inputNode(1));
  auto y = set.add(inputNode(2));
  // The barrier lists its inputs as 2, 1. Input 1 has no other consumer, while input 2 is also
  // read by the negation, so the two must end in different states.
  auto barrier = set.add(op<BarrierNode>(3, {2, 1}));
  auto later = set.add(op<NegNode>(4, {2}));
  set.prepare({he.get(), nullptr});
  x->initOutput(encrypt(*he, {1}));
  y->initOutput(encrypt(*he, {2}));
  x->execute();
  // The second input has not executed yet. The failed attempt does not spoil the barrier, which
  // executes normally once that input is ready.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { barrier->execute(); }), "Input node not ready.");
  y->execute();
  barrier->execute();
  EXPECT_EQ(barrier->getState(), NODE_STATE_READY);
  EXPECT_EQ(barrier->getOutput(), nullptr); // no tile
  EXPECT_EQ(x->getState(), NODE_STATE_RETIRED);
  EXPECT_EQ(y->getState(), NODE_STATE_READY); // still needed by the negation
  later->execute();
  EXPECT_EQ(y->getState(), NODE_STATE_RETIRED);
}

TEST(NodeExecutionTest, BootstrapRealAndSelectorsExactOnABootstrappableMockup)
{
  auto he = circuitBootstrappableMockup(8);
  const std::vector<double> va{1, -2, 3}, vb{0.5, 0.25};
  // The two ciphertexts start on different levels, 1 and 2, so that reaching chain index 5 below
  // is a real change for both.
  auto ta = encrypt(*he, va, 1);
  auto tb = encrypt(*he, vb, 2);
  NodeSet set;
  auto a = set.add(inputNode(1));
  auto b = set.add(inputNode(2));
  // One node with two inputs and two outputs. Its consumers cannot use getOutput on it, so a
  // selector picks one entry: index 0 unless set otherwise, index 1 for the second selector.
  auto bsr = set.add(op<BootstrapRealNode>(3, {1, 2}));
  auto s0 = set.add(op<SelectorNode>(4, {3}));
  auto s1 = set.add(op<SelectorNode>(5, {3}));
  s1->setOutputIndex(1);
  auto bs = set.add(op<BootstrapNode>(6, {4}));
  set.prepare({he.get(), nullptr});
  a->initOutput(ta);
  b->initOutput(tb);
  a->execute();
  b->execute();
  bsr->execute();
  // The node was the last consumer of both: it bootstrapped the producers' own tiles.
  const std::vector<std::shared_ptr<Tile>> outs = bsr->getOutputs();
  ASSERT_EQ(outs.size(), 2u);
  EXPECT_EQ(outs[0], ta);
  EXPECT_EQ(outs[1], tb);
  EXPECT_EQ(ta->getChainIndex(), 5);
  EXPECT_EQ(tb->getChainIndex(), 5);
  EXPECT_EQ(a->getState(), NODE_STATE_RETIRED);
  s0->execute();
  // One selector is still outstanding, so the outputs must be kept.
  EXPECT_EQ(bsr->getState(), NODE_STATE_READY);
  s1->execute();
  EXPECT_EQ(bsr->getState(), NODE_STATE_RETIRED);
  EXPECT_EQ(s0->getOutput(), ta); // shared, never copied
  EXPECT_EQ(s1->getOutput(), tb);
  const std::vector<double> got = decrypt(*s1->getOutput());
  EXPECT_EQ(std::vector<double>(got.begin(), got.begin() + 2), vb);
  // A single bootstrap of the first selector's tile.
  bs->execute();
  // This node is the last consumer of the first selector, so it works in place on the tile that
  // has passed from the input through the bootstrapping node and the selector.
  EXPECT_EQ(bs->getOutput(), ta);
  EXPECT_EQ(bs->getOutput()->getChainIndex(), 5);
  const std::vector<double> gotA = decrypt(*bs->getOutput());
  EXPECT_EQ(std::vector<double>(gotA.begin(), gotA.begin() + 3), va);
}

TEST(NodeExecutionTest, BootstrapRealRefusesAContextWithoutBootstrapping)
{
  auto he = circuitMockup(8, 6);
  BootstrapRealNode n(3);
  // The refusal comes at preparation, before a circuit has started to run, and needs no input
  // tiles.
  EXPECT_THROW(n.prepareForCircuitRun({he.get(), nullptr}), std::runtime_error);
}

// ---------------------------------------------------------------- hand-over of tiles

TEST(NodeExecutionTest, OperandsXXShareTheReadOperandAndCopyTheOther)
{
  auto he = circuitMockup(8, 6);
  NodeSet set;
  auto x = set.add(inputNode(1));
  // Both operands are the same node, so it counts two consumers. The sum is written into operand
  // 0, which must be a copy, or operand 1 would change while it is being read.
  auto add = set.add(op<AddNode>(2, {1, 1}));
  set.prepare({he.get(), nullptr});
  auto tx = encrypt(*he, {1, 2});
  x->initOutput(tx);
  EXPECT_EQ(x->getNumRemainingConsumers(), 2);
  x->execute();
  add->execute();
  EXPECT_NE(add->getOutput(), tx);
  // Slot 1 is 2 + 2 = 4, while the input tile still holds 2.
  EXPECT_EQ(decrypt(*add->getOutput())[1], 4);
  EXPECT_EQ(decrypt(*tx)[1], 2);
  EXPECT_EQ(x->getState(), NODE_STATE_RETIRED);
  EXPECT_TRUE(tx.use_count() == 1);

  // Counted on the empty context: one copy on one device, two across devices.
  for (bool sameDevice : {true, false}) {
    auto empty = circuitEmpty();
    NodeSet counted;
    auto cx = counted.add(inputNode(1));
    auto cadd = counted.add(op<AddNode>(2, {1, 1}));
    counted.prepare({empty.get(), nullptr});
    // Set after prepare so that it replaces the device assigned there. The input stays on CPU0 and
    // its tile cannot be shared directly with CPU1.
    if (!sameDevice)
      cadd->setExecutingDevice(Device(DEVICE_CPU, 1));
    cx->initOutput(encrypt(*empty, {}));
    empty->startOperationCountTrack();
    counted.executeAll();
    EXPECT_EQ(copiesCounted(*empty), sameDevice ? 1 : 2) << sameDevice;
  }
}

TEST(NodeExecutionTest, ThreeConsumersTheLastTakesTheProducersTile)
{
  auto he = circuitMockup(8, 6);
  NodeSet set;
  auto x = set.add(inputNode(1));
  std::vector<std::shared_ptr<NegNode>> negs;
  for (uint64_t id = 2; id <= 4; ++id)
    negs.push_back(set.add(op<NegNode>(id, {1})));
  set.prepare({he.get(), nullptr});
  auto tx = encrypt(*he, {3});
  x->initOutput(tx);
  x->execute();
  negs[0]->execute();
  negs[1]->execute();
  // Negation overwrites its operand, so while other consumers are waiting it has to work on a
  // copy.
  EXPECT_NE(negs[0]->getOutput(), tx);
  EXPECT_NE(negs[1]->getOutput(), tx);
  EXPECT_EQ(x->getNumRemainingConsumers(), 1);
  EXPECT_EQ(x->getOutput(), tx);
  negs[2]->execute();
  // The last consumer negates the producer's own tile in place, so tx now holds -3. The earlier
  // results are separate tiles and keep their values.
  EXPECT_EQ(negs[2]->getOutput(), tx);
  EXPECT_EQ(x->getState(), NODE_STATE_RETIRED);
  EXPECT_EQ(x->getNumRemainingConsumers(), 0);
  // Retiring removed the output entries. The accessor requires exactly one entry and gives the
  // same message for none as for several.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { x->getOutput(); }),
            "Node has more than a single output."); // released
  for (const auto& n : negs)
    EXPECT_EQ(decrypt(*n->getOutput())[0], -3);

  auto empty = circuitEmpty();
  NodeSet counted;
  counted.add(inputNode(1));
  for (uint64_t id = 2; id <= 4; ++id)
    counted.add(op<NegNode>(id, {1}));
  counted.prepare({empty.get(), nullptr});
  // initOutput belongs to the input node type, hence the cast. The order lists the nodes as they
  // were added, so index 0 is node 1.
  std::dynamic_pointer_cast<InputCtxtNode>(counted.getOrder()[0])->initOutput(encrypt(*empty, {}));
  empty->startOperationCountTrack();
  counted.executeAll();
  // Three consumers need two copies, because the last one takes the original.
  EXPECT_EQ(copiesCounted(*empty), 2);
}

TEST(NodeExecutionTest, ReadOnlyOperandsAreSharedOnOneDeviceOrByTheLastConsumer)
{
  // x is read (operand 1) by a node on CPU1 and a node on CPU0; y and z are their operands 0.
  auto build = [](NodeSet& set, const HeContext& he) {
    // Node ids are one higher than their index in getOrder, so index 3 is the addition and index 4
    // the subtraction. The addition is moved to CPU1 after prepare; the subtraction remains on
    // CPU0.
    set.add(inputNode(1));
    set.add(inputNode(2));
    set.add(inputNode(3));
    set.add(op<AddNode>(4, {2, 1}));
    set.add(op<SubNode>(5, {3, 1}));
    set.prepare({&he, nullptr});
    set.getOrder()[3]->setExecutingDevice(Device(DEVICE_CPU, 1));
  };
  auto he = circuitMockup(8, 6);
  {
    // The other-device reader first: it copies; the same-device reader, last, shares.
    NodeSet set;
    build(set, *he);
    auto tx = encrypt(*he, {5});
    for (int i = 0; i < 3; ++i)
      std::dynamic_pointer_cast<InputCtxtNode>(set.getOrder()[i])->initOutput(encrypt(*he, {1.0 + i}));
    // Replaces the tile set by the loop, so x is 5, y is 2 and z is 3. The results are 2 + 5 = 7
    // and 3 - 5 = -2.
    std::dynamic_pointer_cast<InputCtxtNode>(set.getOrder()[0])->initOutput(tx);
    set.executeAll();
    EXPECT_EQ(tx->getCurrentDevice(), Device(DEVICE_CPU, 0));
    EXPECT_EQ(decrypt(*set.getOrder()[3]->getOutput())[0], 7);
    EXPECT_EQ(decrypt(*set.getOrder()[4]->getOutput())[0], -2);
    EXPECT_EQ(set.getOrder()[3]->getOutput()->getCurrentDevice(), Device(DEVICE_CPU, 1));
  }
  {
    // The same-device reader first shares; the other-device reader is then the last consumer and
    // takes x's own tile to its device.
    NodeSet set;
    build(set, *he);
    auto tx = encrypt(*he, {5});
    for (int i = 1; i < 3; ++i)
      std::dynamic_pointer_cast<InputCtxtNode>(set.getOrder()[i])->initOutput(encrypt(*he, {1.0 + i}));
    std::dynamic_pointer_cast<InputCtxtNode>(set.getOrder()[0])->initOutput(tx);
    // Runs the subtraction before the addition. This is allowed because neither depends on the
    // other, and it makes the reader on CPU1 the last consumer of x.
    for (int i : {0, 1, 2, 4, 3})
      set.getOrder()[i]->execute();
    EXPECT_EQ(tx->getCurrentDevice(), Device(DEVICE_CPU, 1));
    EXPECT_EQ(set.getOrder()[0]->getState(), NODE_STATE_RETIRED);
  }
  for (bool otherFirst : {true, false}) {
    auto empty = circuitEmpty();
    NodeSet set;
    build(set, *empty);
    for (int i = 0; i < 3; ++i)
      std::dynamic_pointer_cast<InputCtxtNode>(set.getOrder()[i])->initOutput(encrypt(*empty, {}));
    empty->startOperationCountTrack();
    const std::vector<int> order = otherFirst ? std::vector<int>{0, 1, 2, 3, 4} : std::vector<int>{0, 1, 2, 4, 3};
    for (int i : order)
      set.getOrder()[i]->execute();
    // y and z have one consumer and are handed over without a copy, so a counted copy must be of
    // x. It is needed when the reader on the other device runs while the subtraction still waits
    // for x on CPU0.
    EXPECT_EQ(copiesCounted(*empty), otherFirst ? 1 : 0) << otherFirst;
  }
}

TEST(NodeExecutionTest, AReusedParameterIsNeverModifiedByItsConsumers)
{
  auto he = circuitMockup(8, 6);
  NodeSet set;
  auto param = set.add(inputNode(1));
  // The square is the sole consumer and would normally take the tile and overwrite it. Marking the
  // input as reused makes it work on a copy, so the next runs find the parameter unchanged without
  // another initOutput.
  param->setReuseParams(true);
  auto sq = set.add(op<SquareNode>(2, {1}));
  auto out = set.add(op<OutputNode>(3, {2}));
  set.prepare({he.get(), nullptr});
  auto tp = encrypt(*he, {3, -2});
  param->initOutput(tp);
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    set.executeAll();
    // Squaring uses up one level of the output, while the parameter keeps its chain index.
    EXPECT_EQ(out->getOutput()->getChainIndex(), tp->getChainIndex() - 1);
    const std::vector<double> got = decrypt(*out->getOutput());
    EXPECT_EQ(got[0], 9);
    EXPECT_EQ(got[1], 4);
    EXPECT_EQ(param->getState(), NODE_STATE_READY);
    EXPECT_EQ(param->getOutput(), tp);
    EXPECT_EQ(decrypt(*tp)[0], 3);
    set.clearAfterRun();
    EXPECT_EQ(param->getState(), NODE_STATE_READY); // kept across runs
    EXPECT_EQ(sq->getNumPendingInputs(), 0);        // the parameter counts as ready
  }
}

TEST(NodeExecutionTest, ExecutingAReadyReusedParameterAgainAnnouncesNothing)
{
  auto he = circuitMockup(8, 6);
  NodeSet set;
  auto param = set.add(inputNode(1));
  param->setReuseParams(true);
  auto other = set.add(inputNode(2));
  auto add = set.add(op<AddNode>(3, {2, 1}));
  set.prepare({he.get(), nullptr});
  param->initOutput(encrypt(*he, {1}));
  other->initOutput(encrypt(*he, {5}));
  set.executeAll();
  set.clearAfterRun();
  EXPECT_EQ(add->getNumPendingInputs(), 1); // only the other input
  param->execute();                         // the worker reaches it again
  // A second announcement would bring the count to zero and mark the addition ripe while its other
  // input is still missing.
  EXPECT_EQ(add->getNumPendingInputs(), 1);
  EXPECT_EQ(add->getState(), NODE_STATE_WAITING);
  // An ordinary input loses its tile between runs and needs a new one, unlike the parameter. The
  // result is 2 + 1 = 3.
  other->initOutput(encrypt(*he, {2}));
  other->execute();
  EXPECT_EQ(add->getNumPendingInputs(), 0);
  EXPECT_EQ(add->getState(), NODE_STATE_RIPE);
  add->execute();
  EXPECT_EQ(decrypt(*add->getOutput())[0], 3);
}

TEST(NodeExecutionTest, ClearingResetsCountersForTheNextRun)
{
  auto he = circuitMockup(8, 6);
  NodeSet set;
  auto x = set.add(inputNode(1));
  auto neg = set.add(op<NegNode>(2, {1}));
  auto out = set.add(op<OutputNode>(3, {2}));
  set.prepare({he.get(), nullptr});
  for (int run = 0; run < 2; ++run) {
    // Sets a fresh tile in each run, because the negation took the previous one. The checks on the
    // counters in the second pass show that clearing restored them.
    x->initOutput(encrypt(*he, {run + 1.0}));
    EXPECT_EQ(neg->getNumPendingInputs(), 1);
    x->execute();
    EXPECT_EQ(neg->getState(), NODE_STATE_RIPE);
    EXPECT_GT(neg->getTimestamps().ripened, 0);
    neg->execute();
    EXPECT_GT(neg->getTimestamps().finishedFetchingPhase, 0);
    out->execute();
    EXPECT_EQ(decrypt(*out->getOutput())[0], -(run + 1.0));
    EXPECT_GT(x->getTimestamps().retired, 0);
    set.clearAfterRun();
    // The output entry still exists after clearing, but it is empty, so the accessor returns null
    // and does not throw.
    EXPECT_EQ(out->getOutput(), nullptr);
    EXPECT_EQ(x->getNumRemainingConsumers(), 1);
    EXPECT_EQ(x->getState(), NODE_STATE_WAITING);
  }
}

TEST(NodeExecutionTest, ALateRipeningNeverOverwritesALaterState)
{
  // A worker starts a node once its pending count reads zero; the producer that made it zero
  // marks it ripe only afterwards. Here the node has already executed when that happens.
  auto he = circuitMockup(8, 6);
  auto x = inputNode(1);
  auto neg = op<NegNode>(2, {1});
  neg->addInputNode(x); // x does not list neg: its decrement is replayed by hand below
  // The casts give both elements the common type Node, which the braced list needs.
  for (const auto& n : {std::static_pointer_cast<Node>(x), std::static_pointer_cast<Node>(neg)}) {
    n->setExecutingDevice(Device(DEVICE_CPU, 0));
    n->prepareForCircuitRun({he.get(), nullptr});
  }
  x->initOutput(encrypt(*he, {4}));
  x->execute();
  // Execution does not check the pending count, which is still 1 here; it needs just the input
  // node to be ready.
  neg->execute();
  EXPECT_EQ(neg->getState(), NODE_STATE_READY);
  neg->reduceInputs(); // the producer's late decrement to zero
  EXPECT_EQ(neg->getNumPendingInputs(), 0);
  EXPECT_EQ(neg->getState(), NODE_STATE_READY);
  // The time of ripening is recorded even though the state is left alone.
  EXPECT_GT(neg->getTimestamps().ripened, 0);
  neg->clearEdges();
}

// ---------------------------------------------------------------- failures

TEST(NodeExecutionTest, FailuresAreClearErrors)
{
  auto he = circuitMockup(8, 6);
  NodeSet set;
  auto x = set.add(inputNode(1));
  auto y = set.add(inputNode(2));
  auto p = set.add(std::make_shared<InputPtxtNode>(3, LeveledRawValues({{1, 0}}, 2)));
  auto add = set.add(op<AddNode>(4, {1, 2}));
  auto neg = set.add(op<NegNode>(5, {3}));
  auto sel = set.add(op<SelectorNode>(6, {1}));
  auto enc = set.add(std::make_shared<EncodeNode>(7, 1, 2));
  set.prepare({he.get(), nullptr});
  EXPECT_EQ(errorOf<std::runtime_error>([&] { x->execute(); }), "No input tile was set.");
  x->initOutput(encrypt(*he, {1}));
  y->initOutput(encrypt(*he, {2}));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { enc->execute(); }), "Input node not ready.");
  x->execute();
  // Operand 0 is ready here and operand 1 is not. The second set further down covers the opposite
  // case with the same message.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { add->execute(); }), "Input node is not ready.");
  EXPECT_THROW(enc->execute(), std::bad_cast); // a ciphertext is not an MTile
  // The selector asks for the list of outputs, which a node with one output refuses to give.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { sel->execute(); }),
            "Node has 1 output."); // a single-output input
  p->execute();
  EXPECT_THROW(neg->execute(), std::bad_cast); // a plaintext operand
  y->execute();
  // Both operands are ready at this point, so the missing device is what makes the execution fail.
  add->setExecutingDevice(std::nullopt);
  EXPECT_THROW(add->execute(), std::bad_optional_access);

  // operand 0 not ready
  NodeSet other;
  other.add(inputNode(1));
  other.add(inputNode(2));
  auto add2 = other.add(op<AddNode>(3, {1, 2}));
  other.prepare({he.get(), nullptr});
  std::dynamic_pointer_cast<InputCtxtNode>(other.getOrder()[1])->initOutput(encrypt(*he, {2}));
  other.getOrder()[1]->execute();
  EXPECT_EQ(errorOf<std::runtime_error>([&] { add2->execute(); }), "Input node is not ready.");

  // Selector with two inputs; operations without prepared operands.
  SelectorNode two(9);
  two.addInputId(1);
  two.addInputId(2);
  // Ids come first and nodes follow in the same order, since addInputNode checks a node against
  // the next id.
  two.addInputNode(x);
  two.addInputNode(y);
  two.setExecutingDevice(Device(DEVICE_CPU, 0));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { two.execute(); }), "The node has multiple input nodes.");
  two.clearEdges();
  NegNode lone(10);
  lone.addInputId(1);
  // Looks for a fragment of the message, so text around the asserted condition does not matter.
  // Before preparation the list of operands is empty although one input id is known.
  EXPECT_NE(errorOf<assert_error>([&] { lone.executeOp(); }).find("Assertion failed: inputs.size() == 1"),
            std::string::npos);
  // Preparation makes room for one operand, so the size check passes and the missing tile is found
  // instead.
  lone.prepareForCircuitRun({he.get(), nullptr});
  EXPECT_THROW(lone.executeOp(), std::logic_error); // operand not brought
  EXPECT_THROW(lone.execute(), std::out_of_range);  // no edges
}

} // namespace
} // namespace orvane::test
