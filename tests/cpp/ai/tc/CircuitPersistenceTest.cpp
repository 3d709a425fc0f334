/*
 * Tests how circuits and single nodes are written to a stream and read back. A circuit with 24
 * kinds of node is saved, loaded and saved again, and the bytes and many fields are compared. A
 * small circuit of three nodes supplies valid bytes that are then patched or cut, and each failed
 * load must leave its target with the bytes it had before. The patches are placed by offsets added
 * up from the saved sizes of the parts, so a change of the format has to be followed here. The
 * last tests load node bodies outside a circuit and cover limits and flags of particular nodes.
 */
#include "ai/tc/TcTestUtils.h"
#include "ai/tc/nodes/AveragePoolingNode.h"
#include "ai/tc/nodes/BatchNormNode.h"
#include "ai/tc/nodes/BinaryOpNode.h"
#include "ai/tc/nodes/ConcatNode.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/ElementwiseBroadcastingUnaryNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/FlattenNode.h"
#include "ai/tc/nodes/MatMulUnaryNode.h"
#include "ai/tc/nodes/PolyApproxNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "ai/tc/nodes/ReduceNode.h"
#include "ai/tc/nodes/ReshapeNode.h"
#include "ai/tc/nodes/SliceNode.h"
#include "ai/tc/nodes/SqueezeNode.h"
#include "ai/tc/nodes/TransposeNode.h"
#include "ai/tc/nodes/UnsqueezeNode.h"
#include "common/ErrorText.h"
#include "hebase/Encoder.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TTEncoder.h"
#include "math/tile/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

template <class T>
T& cpAs(TensorCircuit& tc, int i)
{
  // The cast to a reference throws std::bad_cast when node i is of another kind, so a shift in the
  // node order stops the test at once.
  return dynamic_cast<T&>(tc.getNode(i));
}

// cpZoo fills a circuit with one node of every kind, each with its own fields set, one node with
// HE weights and a polynomial node with ciphertext coefficient tiles.
void cpZoo(TensorCircuit& tc, const HeContext& he, const NeuralNetConfig& netConfig)
{
  tc.setHeContext(he);
  // The circuit is given an address, so the configuration has to outlive it. The test declares
  // netConfig before the circuit for that reason.
  tc.setNeuralNetConfig(&netConfig);
  tc.getConfig().reservedOptionalInt = 17;
  tc.getConfig().modelMode = "zoo";
  tc.getConfig().isEncryptedMode = false;
  const auto in = addInputNode(tc, freeShape({0, 4, 4, 2}));
  in->setName("in");
  std::shared_ptr<TcNode> prev = in;
  // The input has index 0, so the node of type t gets index t - 1; the fixed indices below rest on
  // this. Type 1 is left out because it cannot be constructed, as the row "node type 1" further
  // down shows.
  for (int t = 2; t <= 24; ++t) {
    const auto type = static_cast<NodeType>(t);
    // A throwaway node, built to ask how many inputs this type takes before the real one is added.
    const std::shared_ptr<TcNode> probe = TcNode::constructByType(type);
    std::vector<std::shared_ptr<TcNode>> inputs = {prev};
    // The second input is always the input node. While prev is still that node it is not given
    // twice, so the first node added has one input.
    if (probe->getExpectedNumInputs() == 2 && prev != in)
      inputs.push_back(in);
    prev = tc.addNode(type, inputs);
    prev->setName("n" + std::to_string(t));
  }
  // Nothing here validates or runs the circuit, so the fields need not fit one another. Height and
  // width and the four paddings differ, so that two fields swapped between saving and loading
  // change the bytes.
  auto& conv = cpAs<ConvolutionNode>(tc, 19);
  conv.kernelHeight = 3;
  conv.kernelWidth = 2;
  conv.strideHeight = 2;
  conv.strideWidth = 1;
  conv.padding = Padding2d(1, 2, 3, 4);
  conv.paddingMode = 0;
  conv.numFilters = 5;
  conv.groups = 1;
  conv.hasBias = false;
  conv.interleaved = true;
  auto& pool = cpAs<AveragePoolingNode>(tc, 20);
  pool.kernelHeight = pool.kernelWidth = 2;
  pool.padding = Padding2d(0, 1, 0, 1);
  auto& fc = cpAs<FcNode>(tc, 22);
  fc.outputSize = 7;
  fc.performFlatten = true;
  fc.interleaved = true;
  cpAs<MatMulUnaryNode>(tc, 8).weightIsLeft = false;
  cpAs<BatchNormNode>(tc, 21).axis = 3;
  cpAs<BatchNormNode>(tc, 21).epsilon = 1e-3;
  cpAs<BinaryOpNode>(tc, 1).otherMultFactor = 0.25;
  cpAs<ConcatNode>(tc, 9).axis = -2;
  cpAs<ElementwiseBroadcastingUnaryNode>(tc, 4).weightIsLeft = false;
  cpAs<FlattenNode>(tc, 11).performFlatten = false;
  cpAs<ReshapeNode>(tc, 10).newShape = fixedShape({2, 16}, false);
  cpAs<TransposeNode>(tc, 12).perm = {0, 2, 1, 3};
  cpAs<SqueezeNode>(tc, 13).axes = {-1};
  cpAs<UnsqueezeNode>(tc, 14).axes = {1, 2};
  cpAs<ReduceNode>(tc, 16).axis = 2;
  cpAs<ReduceNode>(tc, 16).keepDims = true;
  auto& approx = cpAs<PolyApproxNode>(tc, 18);
  approx.function = PolyApproxNode::FUNCTION_GELU;
  approx.approximationMethod = PolyApproxNode::APPROXIMATION_METHOD_GELU_BY_SIGMOID;
  approx.numIterations = 3;
  approx.scale = 2.5;
  approx.minInput = -30;
  approx.maxInput = 28;
  auto& slice = cpAs<SliceNode>(tc, 23);
  slice.starts = {1};
  slice.ends = {3};
  slice.axes = {2};
  auto& poly = cpAs<PolyNode>(tc, 17);
  poly.activationType = PolyNode::polyActivation;
  poly.coeffs = {0.5, 0, -2};
  poly.initScaleHandlingMembers();
  // The factor makes the actual coefficients differ from coeffs: {0.5, 0, -2} turns into {-1, 0,
  // 1} with the negation set, which the test checks after loading. It comes after
  // initScaleHandlingMembers, which prepares the members it changes.
  poly.setInputScaleFactor(2, 0);
  poly.getCoeffTiles().emplace_back(he);
  Encoder(he).encodeEncrypt(poly.getCoeffTiles().back(), std::vector<int>{1, 2, 3});

  // Base fields on the matrix product node.
  TcNode& base = tc.getNode(8);
  base.getTags().insert("tagLargeActivationRoot");
  base.getTags().insert("tagLargeActivationEnd");
  base.inputShapes = {freeShape({0, 3, 4})};
  base.outputShape = freeShape({0, 3, 2});
  base.getOutputMetadata().scaleFactor = 32;
  base.perFeatureScalesPropagation = BACKWARD_PROPAGATION;
  base.inputPerFeatureScaleFactors = {1, 2};
  base.outputPerFeatureScaleFactors = {3};
  base.setPlainWeightShape(0, {4, 2});
  base.setPlainWeight(0, randomTensor({4, 2}, 5));
  base.initScaleHandlingMembers();
  const auto weight = std::make_shared<CTileTensor>(he);
  // The encrypted weight is drawn from seed 6 and the plain one from seed 5, so a load that mixed
  // up the two would be noticed.
  TTEncoder(he).encodeEncrypt(*weight, TTShape({2, 4}), randomTensor({4, 2}, 6));
  base.getHeWeights().push_back(weight);
  base.getHeWeightMappings().push_back(TENSOR_DIM_MAPPING_XB);
  base.getHeWeightScales() = {16, 8};
  tc.setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS, "custom"});
}

TEST(CircuitPersistenceTest, EveryNodeKindLoadsBackEqual)
{
  const std::shared_ptr<HeContext> he = tileMockup(8, 6);
  NeuralNetConfig netConfig;
  TensorCircuit zoo;
  cpZoo(zoo, *he, netConfig);
  // One input node and the types 2 to 24 make 24.
  ASSERT_EQ(zoo.getNumNodes(), 24);
  const std::string bytes = bytesOf(zoo);

  TensorCircuit loaded;
  // Needed before the load, because the nodes with encrypted weights or tiles are read into this
  // context.
  loaded.setHeContext(*he);
  std::istringstream in(bytes);
  // The returned count has to match the length, so no byte may be left unread.
  EXPECT_EQ(loaded.load(in), static_cast<std::streamoff>(bytes.size()));
  // Saving again compares every saved field at once, but it cannot see a field that saving leaves
  // out. The checks below look at the loaded objects directly.
  EXPECT_EQ(bytesOf(loaded), bytes);
  EXPECT_EQ(loaded.getConfig(), zoo.getConfig());
  EXPECT_EQ(loaded.getConfig().reservedOptionalInt, std::optional<int32_t>(17));
  // The flag "custom" was given second but prints first, so the printed order is not the order of
  // setting.
  EXPECT_EQ(loaded.getFlagsAsString(), "[custom,plain_weights]");
  for (int i = 0; i < zoo.getNumNodes(); ++i) {
    SCOPED_TRACE(i);
    const TcNode& a = zoo.getNode(i);
    const TcNode& b = loaded.getNode(i);
    EXPECT_EQ(b.getType(), a.getType());
    EXPECT_EQ(b.getName(), a.getName());
    EXPECT_EQ(b.getIndex(), i);
    // The nodes must point at the circuit that was loaded into, not at some temporary that a load
    // may fill first.
    EXPECT_EQ(&b.getTensorCircuit(), &loaded);
    ASSERT_EQ(b.getInputNodes().size(), a.getInputNodes().size());
    for (std::size_t k = 0; k < a.getInputNodes().size(); ++k)
      EXPECT_EQ(b.getInputNodes()[k]->getIndex(), a.getInputNodes()[k]->getIndex());
    EXPECT_EQ(b.getOutputNodes().size(), a.getOutputNodes().size());
  }
  // The approximation's input range travels with it.
  EXPECT_EQ(cpAs<PolyApproxNode>(loaded, 18).minInput, -30);
  EXPECT_EQ(cpAs<PolyApproxNode>(loaded, 18).maxInput, 28);
  // The actual coefficients come back as saved, not recomputed.
  EXPECT_EQ(cpAs<PolyNode>(loaded, 17).getActualCoeffs(), (std::vector<double>{-1, 0, 1}));
  EXPECT_TRUE(cpAs<PolyNode>(loaded, 17).getNegation());
  ASSERT_EQ(cpAs<PolyNode>(loaded, 17).getCoeffTiles().size(), 1u);
  const TcNode& base = loaded.getNode(8);
  EXPECT_EQ(base.getTags().size(), 2u);
  EXPECT_EQ(base.perFeatureScalesPropagation, BACKWARD_PROPAGATION);
  ASSERT_EQ(base.getHeWeights().size(), 1u);
  const auto heWeight = std::dynamic_pointer_cast<CTileTensor>(base.getHeWeights()[0]);
  ASSERT_TRUE(heWeight);
  // Decrypted values are approximate and get a tolerance, while the plain weight on the next line
  // must come back exactly.
  EXPECT_LT(maxAbsDiff(TTEncoder(*he).decryptDecodeDouble(*heWeight), randomTensor({4, 2}, 6)), 1e-6);
  EXPECT_EQ(maxAbsDiff(base.getPlainWeights()[0], randomTensor({4, 2}, 5)), 0);

  // A node with HE weights needs the context of its circuit.
  TensorCircuit noContext;
  std::istringstream again(bytes);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { noContext.load(again); }), "Tensor circuit has uninitialized HE");
  // The load failed at a node after others had been read, and none of those may remain in the
  // circuit.
  EXPECT_EQ(noContext.getNumNodes(), 0);
}

// cpSmall returns input "in" [0,4] -> square -> fully connected, validated, with weights.
void cpSmall(TensorCircuit& tc)
{
  // Both the shapes and the seeds of this circuit are fixed, so two circuits filled here save the
  // same bytes until a test changes one of them.
  const auto in = addInputNode(tc, freeShape({0, 4}));
  in->setName("in");
  const auto sq = std::dynamic_pointer_cast<PolyNode>(tc.addNode(POLY_NODE, {in}));
  sq->activationType = PolyNode::squareActivation;
  sq->setName("sq");
  const auto fc = std::dynamic_pointer_cast<FcNode>(tc.addNode(FULLY_CONNECTED_NODE, {sq}));
  fc->outputSize = 2;
  fc->setName("fc");
  // The order follows the graph, because a node's shapes depend on the output shape of its input.
  // The casts give the list a single element type.
  for (const auto& n : {in, std::static_pointer_cast<TcNode>(sq), std::static_pointer_cast<TcNode>(fc)})
    n->stepValidateAndInitPlainInfo();
  // Validation comes first because it settles the weight shapes: 4 inputs and an outputSize of 2
  // make a matrix of {4, 2} and a bias of {2}.
  fc->setPlainWeight(0, randomTensor({4, 2}, 1));
  fc->setPlainWeight(1, randomTensor({2}, 2));
  tc.setFlags({TensorCircuit::FLAG_INIT_ARCH, TensorCircuit::FLAG_PLAIN_WEIGHTS});
}

// cpPatch returns bytes with the little-endian value written at offset.
template <class T>
std::string cpPatch(std::string bytes, std::size_t offset, T value)
{
  // The offset need not be aligned for T, so the value is copied bytewise. The caller has to keep
  // offset + sizeof(T) within the string.
  std::memcpy(&bytes[offset], &value, sizeof(T));
  return bytes;
}

TEST(CircuitPersistenceTest, HostileBodiesFailCleanlyAndLeaveTheTargetUnchanged)
{
  TensorCircuit source;
  cpSmall(source);
  const std::string bytes = bytesOf(source);
  // A saved circuit is its graph, its configuration, an eight-byte node count and then the node
  // bodies, so the count starts where the first two end.
  const std::size_t countAt = bytesOf(source.getGraph()).size() + bytesOf(source.getConfig()).size();
  const std::size_t firstTypeAt = countAt + 8;
  const std::size_t inputShapesAt = firstTypeAt + 4 + 4 + 3; // type, then the name "in"
  const std::size_t batchAt = inputShapesAt + 8 + 4;         // count of shapes, count of sizes
  // These two checks prove the offsets before anything is patched: the count must read 3 and the
  // free batch of the input must be stored as 0. If the format moves, the test stops here instead
  // of damaging some other field.
  ASSERT_EQ(BinIoUtils::readSizeT(*std::make_unique<std::istringstream>(bytes.substr(countAt))), 3u);
  ASSERT_EQ(bytes.substr(batchAt, 4), std::string(4, '\0'));

  struct Row
  {
    std::string name;
    std::string body;
    std::string error; // the start of the message
  };
  // The counts are tried one above, one below and far beyond the graph's 3. The huge one, 2 to the
  // power 62, has to be refused by comparison before any memory is set aside for it.
  const std::vector<Row> rows = {
      {"101 input shapes", cpPatch<uint64_t>(bytes, inputShapesAt, 101),
       "The loaded value (101) is larger than the specified maximum (100)."},
      {"node count above the graph's", cpPatch<uint64_t>(bytes, countAt, 4),
       "Tensor circuit body declares 4 nodes but its graph has 3"},
      {"node count below the graph's", cpPatch<uint64_t>(bytes, countAt, 2),
       "Tensor circuit body declares 2 nodes but its graph has 3"},
      {"huge node count", cpPatch<uint64_t>(bytes, countAt, uint64_t(1) << 62),
       "Tensor circuit body declares 4611686018427387904 nodes but its graph has 3"},
      {"node type 1", cpPatch<int32_t>(bytes, firstTypeAt, 1), "not supported yet"},
      {"node type 25", cpPatch<int32_t>(bytes, firstTypeAt, 25), "Unknown or unsupported node type 25"},
      {"node type -3", cpPatch<int32_t>(bytes, firstTypeAt, -3), "Unknown or unsupported node type -3"},
      {"batch 5 without the fixed flag", cpPatch<int32_t>(bytes, batchAt, 5),
       "NN data shape batch dim must be of size 0 (representing no size), 5 given"},
      {"negative size", cpPatch<int32_t>(bytes, batchAt + 4, -4), ""},
      {"per-feature propagation 9", "", "The loaded value ("},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string body = r.body;
    // The body of this row is built here because its offset depends on the saved sizes of several
    // parts of the source.
    if (r.name == "per-feature propagation 9") {
      // The propagation of the input node follows its shapes, metadata and input scales.
      const TcNode& in = source.getNode(0);
      // Past the eight-byte count of shapes come the input shape, the output shape, the metadata
      // and the input scales, which take a four-byte count and eight bytes for each value.
      const std::size_t at = inputShapesAt + 8 + bytesOf(in.inputShapes[0]).size() + bytesOf(in.outputShape).size() +
                             bytesOf(in.getOutputMetadata()).size() + 4 + 8 * in.getInputScaleFactors().size();
      // Confirms that the four bytes at this offset hold the propagation value before they are
      // overwritten.
      ASSERT_EQ(bytes.substr(at, 4), cpPatch<int32_t>(std::string(4, '\0'), 0, NO_PROPAGATION));
      body = cpPatch<int32_t>(bytes, at, 9);
    }
    TensorCircuit target;
    cpSmall(target);
    // The target otherwise equals the source, so without the new name a load that replaced its
    // nodes before failing could pass unnoticed.
    target.getNode(1).setName("kept");
    const std::string before = bytesOf(target);
    std::istringstream in(body);
    const std::string error = errorOf<std::runtime_error>([&] { target.load(in); });
    // The message has to start with the expected text. An empty text matches every message, as for
    // the negative size, so the next line makes sure that something was thrown at all.
    EXPECT_EQ(error.rfind(r.error, 0), 0u) << error;
    EXPECT_NE(error, "<no exception>");
    EXPECT_EQ(bytesOf(target), before);
    EXPECT_EQ(target.getNode(1).getName(), "kept");
    // A failed load must not leave the old nodes pointing at another circuit.
    EXPECT_EQ(&target.getNode(2).getTensorCircuit(), &target);
  }
}

TEST(CircuitPersistenceTest, TruncationAtEveryByteLeavesTheTargetUnchanged)
{
  TensorCircuit source;
  cpSmall(source);
  const std::string bytes = bytesOf(source);
  TensorCircuit target;
  cpSmall(target);
  target.getNode(2).setName("kept");
  const std::string before = bytesOf(target);
  // Each strict prefix has to fail, the empty one included. One target takes all the failures, so
  // a single comparison after the loop covers every cut.
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    std::istringstream in(bytes.substr(0, cut));
    EXPECT_THROW(target.load(in), std::runtime_error) << cut;
  }
  EXPECT_EQ(bytesOf(target), before);
  // After all those failures the same target must still accept the whole body.
  std::istringstream whole(bytes);
  target.load(whole);
  EXPECT_EQ(bytesOf(target), bytes);
}

TEST(CircuitPersistenceTest, NodeBodiesOnTheirOwn)
{
  // A node without HE weights loads outside a circuit.
  TensorCircuit tc;
  cpSmall(tc);
  const TcNode& fc = tc.getNode(2);
  const std::string body = bytesOf(fc);
  const auto copy = TcNode::constructByType(FULLY_CONNECTED_NODE);
  std::istringstream in(body);
  EXPECT_EQ(copy->load(in), static_cast<std::streamoff>(body.size()));
  EXPECT_EQ(bytesOf(*copy), body);
  // The body holds neither an index nor inputs; the connections are saved with the graph of the
  // circuit.
  EXPECT_EQ(copy->getIndex(), -1);
  EXPECT_TRUE(copy->getInputNodes().empty());

  // The weight lists run parallel; the values may be absent (cleared).
  const std::vector<DoubleTensor>& weights = fc.getPlainWeights();
  // The fixed parts add up to 43 bytes: four counts of eight, one of four and seven of the node's
  // own fields. A shape adds four bytes for its length and four for each size, so {4, 2} takes 12
  // and {2} takes 8, and the values come on top.
  std::size_t tail = 8 + 8 + 8 + 8 + 4 + 7; // shape and weight counts, HE weights, mappings, scales, own fields
  for (const std::vector<int>& s : fc.getPlainWeightShapes())
    tail += 4 + 4 * s.size();
  for (const DoubleTensor& w : weights)
    tail += bytesOf(w).size();
  const std::string head = body.substr(0, body.size() - tail);
  const std::string own = body.substr(body.size() - 7);
  // Rebuilds the body with chosen numbers of shapes and values around the unchanged head and own
  // fields. Neither number may exceed 2, the number of weights there are to copy.
  const auto compose = [&](int numShapes, int numWeights) {
    std::ostringstream out;
    out << head;
    BinIoUtils::writeSizeT(out, numShapes);
    for (int i = 0; i < numShapes; ++i)
      BinIoUtils::writeDimIntVector(out, fc.getPlainWeightShapes()[i]);
    BinIoUtils::writeSizeT(out, numWeights);
    for (int i = 0; i < numWeights; ++i)
      weights[i].save(out);
    // Three empty lists follow the values: the encrypted weights, their mappings and their scales.
    BinIoUtils::writeSizeT(out, 0);
    BinIoUtils::writeSizeT(out, 0);
    BinIoUtils::writeDoubleVector(out, {});
    out << own;
    return out.str();
  };
  // Rebuilding the true body first proves that it was cut in the right places, so a refusal below
  // comes from the counts and not from a misplaced byte.
  ASSERT_EQ(compose(2, 2), body);
  const auto cleared = TcNode::constructByType(FULLY_CONNECTED_NODE);
  std::istringstream clearedIn(compose(2, 0));
  cleared->load(clearedIn);
  EXPECT_TRUE(cleared->getPlainWeights().empty());
  EXPECT_EQ(cleared->getPlainWeightShapes().size(), 2u);
  // The two weight names are fixed by the node type. Leaving out all the values is allowed, but
  // not some of them, and {1, 0} shows that absent values do not excuse a missing shape.
  for (const auto& [shapes, values] : std::vector<std::pair<int, int>>{{2, 1}, {1, 0}, {1, 2}}) {
    SCOPED_TRACE(std::to_string(shapes) + " shapes, " + std::to_string(values) + " weights");
    const auto target = TcNode::constructByType(FULLY_CONNECTED_NODE);
    target->setName("kept");
    std::istringstream bad(compose(shapes, values));
    EXPECT_EQ(errorOf<std::runtime_error>([&] { target->load(bad); }),
              "Node body has 2 weight names, " + std::to_string(shapes) + " weight shapes and " +
                  std::to_string(values) + " weights");
    EXPECT_EQ(target->getName(), "kept");
    // The new node already had two shapes before the load, and the shorter list read from the body
    // must not have replaced them.
    EXPECT_EQ(target->getPlainWeightShapes().size(), 2u);
  }
}

TEST(CircuitPersistenceTest, GoldschmidtIterationsOfASavedNodeAreBounded)
{
  // A saved count is run as it stands: it may not let a file set the run time.
  for (const int iterations : {0, 5, PolyApproxNode::MAX_GOLDSCHMIDT_ITERATIONS, 65, -1, 2147483647}) {
    SCOPED_TRACE(iterations);
    PolyApproxNode source;
    source.function = PolyApproxNode::FUNCTION_INVERSE_SQUARE_ROOT;
    // The bound is tested with the Goldschmidt method selected, since the message names its
    // iterations.
    source.approximationMethod = PolyApproxNode::APPROXIMATION_METHOD_GOLDSCHMIDT;
    source.numIterations = iterations;
    std::istringstream in(bytesOf(source));
    PolyApproxNode target;
    const std::string error = errorOf<std::runtime_error>([&] { target.load(in); });
    if (iterations >= 0 && iterations <= PolyApproxNode::MAX_GOLDSCHMIDT_ITERATIONS) {
      EXPECT_EQ(error, "<no exception>");
      EXPECT_EQ(target.numIterations, iterations);
    } else {
      EXPECT_EQ(error, std::to_string(iterations) + " Goldschmidt iterations, outside [0,64]");
    }
  }
}

TEST(CircuitPersistenceTest, AFlattenKeepsTheKindOfTheFilesNodeItWasReadFrom)
{
  // A flatten that runs a reshape of the model file prints as the reshape; its body ends in
  // performFlatten as one byte, the tag saved with the node. Some saved networks mark the reshape
  // by bit 1 of that byte instead: it reads as the tag.
  FlattenNode tagged;
  tagged.setName("/Reshape");
  tagged.getTags().insert(TcNode::TAG_FILE_RESHAPE);
  const std::string body = bytesOf(tagged);
  // The tag leaves the last byte alone: 1 is performFlatten by itself, so the kind travels with
  // the tags of the node.
  ASSERT_EQ(body.back(), '\x01');
  FlattenNode loaded;
  std::istringstream in(body);
  loaded.load(in);
  EXPECT_EQ(loaded.getTypeAndNameAsString(), "Reshape (/Reshape)");
  // The tag changes what is printed together with the name, while the type as such stays a
  // flatten.
  EXPECT_EQ(loaded.getTypeAsString(), "Flatten");

  FlattenNode untagged;
  untagged.setName("/Reshape");
  const std::string plainBody = bytesOf(untagged);
  struct Row
  {
    char last;
    std::string kind;
    bool performFlatten;
  };
  // Bit 0 is performFlatten and bit 1 marks the reshape, and the two are independent: 2 is a
  // reshape with performFlatten off, 3 a reshape with it on.
  for (const Row& row : {Row{'\x00', "Flatten", false}, Row{'\x01', "Flatten", true}, Row{'\x02', "Reshape", false},
                         Row{'\x03', "Reshape", true}}) {
    SCOPED_TRACE("flags byte " + std::to_string(row.last));
    std::string bytes = plainBody;
    // The flags are the last byte of the body, so replacing that byte leaves everything before it
    // valid.
    bytes.back() = row.last;
    FlattenNode node;
    std::istringstream rowIn(bytes);
    node.load(rowIn);
    EXPECT_EQ(node.getTypeAndNameAsString(), row.kind + " (/Reshape)");
    EXPECT_EQ(node.performFlatten, row.performFlatten);
  }
  std::string damaged = plainBody;
  // 4 sets a bit that has no meaning here. It is refused, not masked off, because such a byte
  // points to damaged data.
  damaged.back() = '\x04';
  FlattenNode target;
  std::istringstream damagedIn(damaged);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { target.load(damagedIn); }),
            "Input stream is corrupt. A flatten layer's flags hold the byte 4 where a saved network holds 0 to 3. "
            "The saved data is damaged: give an undamaged copy.");

  // A reshape read from a flatten of data that is not an image prints as the flatten.
  ReshapeNode reshape;
  reshape.setName("/Flatten");
  reshape.getTags().insert(TcNode::TAG_FILE_FLATTEN);
  EXPECT_EQ(reshape.getTypeAndNameAsString(), "Flatten (/Flatten)");
}

} // namespace
} // namespace orvane::test
