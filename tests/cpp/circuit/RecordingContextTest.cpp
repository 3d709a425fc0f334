// The recording context: imitation, initialisation, bootstrapping chain indexes, labels, the
// recording entry points and flush.

#include "RecordingTestUtils.h"
#include "circuit/nodes/InputPtxtNode.h"
#include "circuit/nodes/OperationNodes.h"
#include "circuit/nodes/SelectorNode.h"
#include "circuit/recording/CircuitBootstrapEvaluator.h"
#include "common/SavedForms.h"
#include "hebase/utils/AssertError.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TTEncoder.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace orvane::test {
namespace {

using RecordingTraitGetter = bool (HeTraits::*)() const;

// Every Boolean trait with its getter.
const std::vector<std::pair<const char*, RecordingTraitGetter>>& recordingTraitGetters()
{
  // Built on the first call and kept for the run. The name serves two purposes in the imitation
  // test: it is printed when a comparison fails, and it picks out isCircuit, which is checked
  // differently from the rest. A pair whose name and getter disagree would make that message
  // misleading.
  static const std::vector<std::pair<const char*, RecordingTraitGetter>> getters = {
      {"supportsCKKSBootstrapping", &HeTraits::getSupportsCKKSBootstrapping},
      {"supportsBootstrapping", &HeTraits::getSupportsBootstrapping},
      {"supportsExplicitRescale", &HeTraits::getSupportsExplicitRescale},
      {"supportsBootstrapUtils", &HeTraits::getSupportsBootstrapUtils},
      {"automaticallyManagesChainIndices", &HeTraits::getAutomaticallyManagesChainIndices},
      {"usesChainIndices", &HeTraits::getUsesChainIndices},
      {"arithmeticRequiresDefaultScale", &HeTraits::getArithmeticRequiresDefaultScale},
      {"defersRescale", &HeTraits::getDefersRescale},
      {"supportsExplicitChainIndices", &HeTraits::getSupportsExplicitChainIndices},
      {"supportsComplexNumbers", &HeTraits::getSupportsComplexNumbers},
      {"supportsBitwiseOperations", &HeTraits::getSupportsBitwiseOperations},
      {"supportsValuesLimitation", &HeTraits::getSupportsValuesLimitation},
      {"supportsBsValuesLimitation", &HeTraits::getSupportsBsValuesLimitation},
      {"bootstrappingRequiresDefaultRotations", &HeTraits::getBootstrappingRequiresDefaultRotations},
      {"isModularArithmetic", &HeTraits::getIsModularArithmetic},
      {"supportsScaledEncoding", &HeTraits::getSupportsScaledEncoding},
      {"isDebugEmpty", &HeTraits::getIsDebugEmpty},
      {"isDebug", &HeTraits::getIsDebug},
      {"supportsDecryptAddedNoise", &HeTraits::getSupportsDecryptAddedNoise},
      {"isMockup", &HeTraits::getIsMockup},
      {"isCircuit", &HeTraits::getIsCircuit},
      {"supportsParallelOperations", &HeTraits::getSupportsParallelOperations},
      {"supportsSecKeySeed", &HeTraits::getSupportsSecKeySeed},
      {"supportsGpu", &HeTraits::getSupportsGpu},
      {"hasGpuMeasures", &HeTraits::getHasGpuMeasures},
      {"supportsBootstrapReal", &HeTraits::getSupportsBootstrapReal},
      {"supportsHandleTransparentCiphertexts", &HeTraits::getSupportsHandleTransparentCiphertexts},
  };
  return getters;
}

// One context to imitate, with the two numbers the recording context must report for it. They are
// written out rather than read from the real context, so an error shared by both sides would still
// show.
struct RecordingImitationCase
{
  const char* name;
  // A factory rather than a finished context, so building happens inside the loop, under the trace
  // that names the case.
  std::function<std::shared_ptr<HeContext>()> makeReal;
  int slots;
  int topChainIndex;
};

// Runs the same checks over three kinds of real context. Each trait is compared with the real
// context's own value, so the test holds no table of expected traits and needs no change when a
// backend's traits change.
TEST(RecordingContextTest, ImitationCopiesTraitsRequirementAndDevice)
{
  const std::vector<RecordingImitationCase> cases = {
      {"mockup", [] { return std::shared_ptr<HeContext>(circuitMockup(16, 6)); }, 16, 6},
      {"bootstrappable mockup", [] { return std::shared_ptr<HeContext>(circuitBootstrappableMockup(32)); }, 32, 8},
      {"SEAL_CKKS", [] { return circuitSeal(16, 3); }, 16, 3},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::shared_ptr<HeContext> real = tc.makeReal();
    // Must come before the imitation, since the recording context is later expected to report this
    // same default device.
    real->setDefaultDevice(DEVICE_CPU, 0, false);
    auto he = recordingOf(*real);
    EXPECT_TRUE(he->isInitialized());
    for (const auto& [trait, getter] : recordingTraitGetters()) {
      // This trait is not compared with the real context: a recording context must report true
      // whatever it imitates.
      if (std::string(trait) == "isCircuit") {
        EXPECT_TRUE((he->getTraits().*getter)());
      } else {
        EXPECT_EQ((he->getTraits().*getter)(), (real->getTraits().*getter)()) << trait;
      }
    }
    EXPECT_EQ(he->slotCount(), tc.slots);
    EXPECT_EQ(he->getTopChainIndex(), tc.topChainIndex);
    EXPECT_EQ(he->getSecurityLevel(), 0);
    // The number in the signature is twice the slot count, so 16 slots give Circuit_DEG32 and 32
    // slots give Circuit_DEG64.
    EXPECT_EQ(he->getSignature(), "Circuit_DEG" + std::to_string(2 * tc.slots));
    EXPECT_EQ(he->getLibraryName(), "Circuit");
    EXPECT_EQ(he->getSchemeName(), "Circuit");
    EXPECT_EQ(he->getContextFileHeaderCode(), "Circuit_Circuit");
    EXPECT_EQ(he->getDefaultDevice(), real->getDefaultDevice());
    // The default scale is 1.0 in all three cases; unlike the device, it is not compared with the
    // real context's.
    EXPECT_DOUBLE_EQ(he->getDefaultScale(), 1.0);
    HeConfigRequirement expected = real->getHeConfigRequirement();
    // The level is the one field allowed to differ. With it set to 0 in the expected copy, the
    // comparison demands that the remaining fields came over unchanged.
    expected.securityLevel = 0;
    EXPECT_TRUE(he->getCircuit().getConfigRequirement() == expected);
    EXPECT_EQ(he->getBootstrappable(), real->getBootstrappable());
  }
}

TEST(RecordingContextTest, ImitationOfASecureRequirementRecordsAtLevelZero)
{
  // The real context's requirement is taken as it is, security level included; the recording
  // context keeps all of it but the level.
  auto real = circuitMockup(8, 4);
  // Built bare and initialised directly, because init refuses a secure requirement, while
  // imitation lowers the level itself.
  auto he = std::make_shared<CircuitContext>();
  HeConfigRequirement req = real->getHeConfigRequirement();
  req.securityLevel = 128;
  // The feasibility check runs inside init and turns into an exception there; asked directly
  // below, the same check just returns false. The refusal leaves the object reusable, so the same
  // context is initialised once the level is 0.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { he->init(req); }),
            "Given configuration requirement is not feasible: the circuit-recording context needs an insecure "
            "requirement (security level 0), got security level 128");
  EXPECT_FALSE(he->isInitialized());
  EXPECT_FALSE(he->isConfigRequirementFeasible(req));
  req.securityLevel = 0;
  EXPECT_TRUE(he->isConfigRequirementFeasible(req));
  he->init(req);
  EXPECT_TRUE(he->isInitialized());
  EXPECT_EQ(he->getSignature(), "Circuit_DEG16");
}

// A context that only holds what it was initialised with: a bootstrappable requirement without
// target chain index passes its initialisation, which prepares no bootstrapping.
class RecordingTestHeldRequirementContext : public HeContext
{
public:
  // The mockup trait is a marker: a new recording context has it false, so finding it true after a
  // failed imitation would reveal that traits were copied too early.
  RecordingTestHeldRequirementContext()
  {
    traits.setSupportsCKKSBootstrapping(true);
    traits.setIsMockup(true);
  }
  // Accepts whatever it is given, so the requirement with level 128 and no target chain index
  // reaches the imitation instead of being stopped here.
  bool isConfigRequirementFeasible(const HeConfigRequirement&) const override { return true; }
  // Null is enough for the factories and the encoder, as the test does no more with this context
  // than initialise it and hand it to imitate.
  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override { return nullptr; }
  std::shared_ptr<AbstractPlaintext> createAbstractPlain() const override { return nullptr; }
  std::shared_ptr<AbstractEncoder> getEncoder() const override { return nullptr; }
  bool hasSecretKey() const override { return false; }
  int slotCount() const override { return getHeConfigRequirement().numSlots; }
  int getTopChainIndex() const override { return getHeConfigRequirement().multiplicationDepth; }
  int getSecurityLevel() const override { return 128; }
  std::string getLibraryName() const override { return "Held"; }
  std::string getSchemeName() const override { return "Held"; }
  bool publicFunctionsSupported(const PublicFunctions&) const override { return true; }
};

// Follows two contexts through failure and recovery: he fails in init, fresh fails in imitate, and
// afterwards both are initialised successfully. A second initialisation is then refused for each.
TEST(RecordingContextTest, InitialisationFailuresLeaveTheContextUninitialised)
{
  // A bootstrappable requirement must name its target chain index.
  const std::string recordingTargetText =
      "A recording context that bootstraps needs a target chain index: set BootstrapConfig.target_chain_index in the "
      "requirement to the chain index bootstrapping should reach";
  HeConfigRequirement req = HeConfigRequirement::insecure(8, 6, 40, 10);
  req.bootstrappable = true;
  // The configuration is present but its target chain index is unset, which is the condition under
  // test; a requirement without any configuration would be a different case.
  req.bootstrapConfig = BootstrapConfig();
  CircuitContext he;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { he.init(req); }), recordingTargetText);
  EXPECT_FALSE(he.isInitialized());

  // A failed imitation also keeps the context's own traits.
  RecordingTestHeldRequirementContext real;
  // The real context is secure here. The expected text speaks of the target chain index and not of
  // the level, which shows that imitation gets past the level and stops at the missing target.
  req.securityLevel = 128;
  real.init(req);
  CircuitContext fresh;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { fresh.imitate(real); }), recordingTargetText);
  EXPECT_FALSE(fresh.isInitialized());
  // True here would mean the real context's traits had already overwritten the constructor's when
  // the failure came.
  EXPECT_FALSE(fresh.getTraits().getIsMockup());
  EXPECT_TRUE(fresh.getTraits().getAutomaticallyManagesChainIndices());

  // Both can be initialised afterwards, once.
  req.bootstrapConfig->targetChainIndex = 4;
  // The level was raised to 128 for the held context and has to go back to 0, or init would refuse
  // the requirement for that reason.
  req.securityLevel = 0;
  he.init(req);
  EXPECT_EQ(he.getChainIndexAfterBootstrapping(), 4);
  // The requirement is the very one just accepted, so the refusal comes from the context's state
  // and not from the values.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { he.init(req); }), "HE context has already been initialized");
  auto mock = circuitMockup(8, 6);
  fresh.imitate(*mock);
  // The counterpart of the check after the failed imitation: once imitation succeeds, the mockup
  // trait does come over.
  EXPECT_TRUE(fresh.getTraits().getIsMockup());
  EXPECT_TRUE(fresh.getTraits().getIsCircuit());
  EXPECT_EQ(errorOf<std::runtime_error>([&] { fresh.imitate(*mock); }), "HE context has already been initialized");
}

// Fixes the state before any initialisation. The failed imitation and the clone are both expected
// to show these traits.
TEST(RecordingContextTest, ConstructorTraits)
{
  CircuitContext he;
  const HeTraits& t = he.getTraits();
  EXPECT_TRUE(t.getSupportsCKKSBootstrapping());
  EXPECT_TRUE(t.getAutomaticallyManagesChainIndices());
  EXPECT_TRUE(t.getSupportsChainIndices());
  EXPECT_TRUE(t.getSupportsExplicitChainIndices());
  EXPECT_TRUE(t.getSupportsComplexNumbers());
  EXPECT_TRUE(t.getIsCircuit());
  EXPECT_TRUE(t.getSupportsBootstrapReal());
  EXPECT_FALSE(t.getIsMockup());
  // Slot count and top chain index are both -1 until a requirement has been given, so callers must
  // not use them as sizes before that.
  EXPECT_EQ(he.slotCount(), -1);
  EXPECT_EQ(he.getTopChainIndex(), -1);
  EXPECT_TRUE(he.hasSecretKey());
}

TEST(RecordingContextTest, SignaturePrintsSlotsOnlyOnceInitialised)
{
  CircuitContext he;
  std::ostringstream before;
  he.printSignature(before);
  // The slot count would be -1 at this point, so the line is left out altogether.
  EXPECT_EQ(before.str().find("Slots = "), std::string::npos);
  he.init(HeConfigRequirement::insecure(8, 3, 40, 10));
  std::ostringstream after;
  he.printSignature(after);
  EXPECT_NE(after.str().find("Slots = 8\n"), std::string::npos);
}

TEST(RecordingContextTest, CloneIsAFreshRecording)
{
  auto he = recordingMockup(8, 6);
  CTile c = recordedInput(*he, {1, 2});
  // Gives the source an operation as well as an input, so its id counter and its inputs both
  // differ from those of an empty recording.
  c.square();
  std::shared_ptr<HeContext> copy = he->clone();
  auto* rec = dynamic_cast<CircuitContext*>(copy.get());
  ASSERT_NE(rec, nullptr);
  // The clone does not take over the requirement either: it has to be initialised or made to
  // imitate before it can record.
  EXPECT_FALSE(rec->isInitialized());
  // Ids of a new circuit start at 1; a clone that shared or copied the source's counter would show
  // a higher number.
  EXPECT_EQ(rec->getCircuit().nextNodeId.load(), 1);
  EXPECT_TRUE(rec->getCircuit().getUnlabeledInputs().empty());
  EXPECT_TRUE(rec->getTraits().getAutomaticallyManagesChainIndices()); // constructor traits, not the mockup's
  EXPECT_FALSE(rec->getTraits().getIsMockup());
}

TEST(RecordingContextTest, ScalesModulusChainAndKeys)
{
  auto he = recordingMockup(8, 6);
  // The chain index does not influence the result: the scale is the default one at index 5 here
  // and at index 0 after the change to 2.5.
  EXPECT_DOUBLE_EQ(he->getAccurateScale(5), 1.0);
  he->setDefaultScale(2.5);
  EXPECT_DOUBLE_EQ(he->getAccurateScale(0), 2.5);
  EXPECT_TRUE(he->getModulusChain()->empty());
  he->setModulusChain({7, 11});
  EXPECT_EQ(*he->getModulusChain(), (std::vector<uint64_t>{7, 11}));
  std::ostringstream key;
  he->saveSecretKey(key);
  EXPECT_TRUE(test::savedContent(key.str()).empty()); // a checked form holding no key
  EXPECT_TRUE(he->publicFunctionsSupported(PublicFunctions()));
  // The backend name in the message is the library name and the scheme name joined by an
  // underscore, both of them Circuit.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { he->getEstimatedMeasures(); }),
            "HeContext.get_estimated_measures is not implemented by the Circuit_Circuit backend");
}

TEST(RecordingContextTest, BootstrappingChainIndexes)
{
  auto boot = recordingOf(*circuitBootstrappableMockup(16));
  // The target 5 and the minimum 1 both come from the imitated mockup's bootstrap configuration.
  EXPECT_EQ(boot->getChainIndexAfterBootstrapping(), 5);
  EXPECT_EQ(boot->getMinChainIndexForBootstrapping(), 1);

  auto plain = recordingMockup(8, 6);
  // This context is initialised but not bootstrappable, so the query fails an assertion. The
  // helper returns the text of the failed condition, which pins down which check stopped the call.
  const std::string cond = assertConditionOf([&] { plain->getChainIndexAfterBootstrapping(); });
  EXPECT_EQ(cond, "getBootstrappable()");
  EXPECT_EQ(assertConditionOf([&] { plain->getMinChainIndexForBootstrapping(); }), "getBootstrappable()");

  CircuitContext fresh;
  // Before initialisation the answer is an exception about the missing initialisation, not the
  // bootstrappable assertion, so that check has to come first.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { fresh.getChainIndexAfterBootstrapping(); }),
            "HE context has not been initialized yet");

  // Without a minimum chain index the context bootstraps from 0.
  CircuitContext noMin;
  HeConfigRequirement req = HeConfigRequirement::insecure(8, 6, 40, 10);
  req.bootstrappable = true;
  BootstrapConfig bs;
  bs.targetChainIndex = 3;
  req.bootstrapConfig = bs;
  // The target alone is enough for init to succeed; the minimum may stay unset.
  noMin.init(req);
  EXPECT_EQ(noMin.getMinChainIndexForBootstrapping(), 0);
  EXPECT_EQ(noMin.getChainIndexAfterBootstrapping(), 3);
}

// Saves a bootstrappable recording context and loads it into a bare one, which becomes initialised
// by the load without a call to init.
TEST(RecordingContextTest, SavedContextLoadsIntoARecordingContext)
{
  auto he = recordingOf(*circuitBootstrappableMockup(16));
  std::stringstream saved;
  he->save(saved);
  CircuitContext loaded;
  loaded.load(saved);
  EXPECT_TRUE(loaded.isInitialized());
  EXPECT_EQ(loaded.slotCount(), 16);
  EXPECT_EQ(loaded.getChainIndexAfterBootstrapping(), 5);
  // The bootstrap evaluator is there again.
  CTile c(loaded);
  Encoder(loaded).encodeEncrypt(c, std::vector<double>{1}, 2);
  c.bootstrap();
  // The tile was encrypted at chain index 2, so reaching 5 shows that bootstrapping really ran
  // with the loaded target.
  EXPECT_EQ(c.getChainIndex(), 5);
}

// ---- Recording entry points ----

TEST(RecordingContextTest, LogOperatorRefusesPlaintextNodes)
{
  auto he = recordingMockup(8, 6);
  auto node = std::make_shared<circuit::MulPlainNode>(40);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { he->logOperator(node); }), "Adding a plaintext node.");
  // The refusal comes before the node is stored, so looking up its id still fails.
  EXPECT_THROW(he->getCircuit().getNodeById(40), std::runtime_error);
}

// A node has one id, so the outputs of a multi-output operation get ids of their own through
// selectors. The node is logged under 16 and its outputs under 17 and 18, in the order of the
// list.
TEST(RecordingContextTest, MultiOutputNodeGetsOneSelectorPerOutput)
{
  auto he = recordingMockup(8, 6);
  // A negation stands in for a multi-output operation here; the number of selectors follows from
  // the list of output ids.
  auto node = std::make_shared<circuit::NegNode>(16);
  // Chain index and device are set on the node before logging, because the selectors take both
  // from it.
  node->setChainIndex(4);
  node->setRecordedDevice({DEVICE_GPU, 1});
  he->logMultiOutputsOperator(node, {17, 18});
  for (int i = 0; i < 2; ++i) {
    // With i = 1 this is node 18, which must select output 1 of node 16.
    auto sel = std::dynamic_pointer_cast<circuit::SelectorNode>(he->getCircuit().getNodeById(17 + i));
    ASSERT_NE(sel, nullptr);
    EXPECT_EQ(sel->getOutputIndex(), i);
    EXPECT_EQ(sel->getInputIds(), std::vector<uint64_t>{16});
    EXPECT_EQ(sel->getChainIndex(), 4);
    EXPECT_EQ(sel->getRecordedDevice(), (Device{DEVICE_GPU, 1}));
  }
}

// A plaintext is recorded when an operation first uses it and is recognised by its id afterwards.
// That is why the copy, too, must lead to the same SET node.
TEST(RecordingContextTest, APlaintextUsedTwiceIsRecordedOnce)
{
  auto he = recordingMockup(8, 6);
  CTile a = recordedInput(*he, {1, 2}, 4);
  CTile b = recordedInput(*he, {3, 4}, 4);
  PTile p(*he);
  Encoder(*he).encode(p, std::vector<double>{5, 6}, 4);
  a.multiplyPlain(p);
  b.addPlain(p);
  // A copy of the plaintext stands for the same recorded values.
  PTile copy(p);
  CTile d = recordedInput(*he, {7}, 4);
  d.subPlain(copy);
  // Needed before the consumers are counted, as the links between nodes are built by the flush.
  he->flush();
  const auto gates = gateCounts(he->getCircuit());
  EXPECT_EQ(gates.at("SET"), 1);
  auto set = std::dynamic_pointer_cast<circuit::InputPtxtNode>(he->getCircuit().getNodeById(placeholderOf(p).id));
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->getChainIndex(), 4);
  EXPECT_EQ(set->getRawValues().ci, 4);
  // One consumer for each of the multiplication, the addition and the subtraction, the last of
  // which used the copy.
  EXPECT_EQ(set->getConsumers().size(), 3U);
}

TEST(RecordingContextTest, FlushBuildsEdgesOnceAndLaterNodesAreLinked)
{
  auto he = recordingMockup(8, 6);
  CTile a = recordedInput(*he, {1, 2});
  a.negate();
  he->flush();
  EXPECT_TRUE(he->getCircuit().isEdgesBuilt());
  // The READ of the encryption and the NEG; the flush adds no nodes of its own.
  EXPECT_EQ(he->getCircuit().getNumNodes(), 2);
  // Recording goes on into the linked graph; a second flush keeps the edges.
  a.square();
  he->flush();
  // Each operation gives the tile a new id, so the tile now leads to the square and no longer to
  // the negation.
  auto sq = he->getCircuit().getNodeById(placeholderOf(a).id);
  // A size of 2 would mean that the second flush had linked the same input again.
  ASSERT_EQ(sq->getInputs().size(), 1U);
  EXPECT_STREQ(sq->getInputs()[0]->getGateListName(), "NEG");
  EXPECT_EQ(he->getCircuit().getNumNodes(), 3);
}

TEST(RecordingContextTest, FlushReportsAnInputNeverRecorded)
{
  auto he = recordingMockup(8, 6);
  // Both ids are picked by hand, far above what the counter has handed out, so neither can meet a
  // recorded node.
  auto node = std::make_shared<circuit::NegNode>(1000);
  node->addInputId(999);
  // Logging does not check that the inputs exist; an unknown id first surfaces when the flush
  // looks it up.
  he->logOperator(node);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { he->flush(); }), "Could not find node with id 999");
}

// ---- Labels and placeholder tensors ----

// A 6-tile tensor (tiles 4x2 over an 8x6 tensor) encrypted on he.
CTileTensor recordingSixTileTensor(const HeContext& he)
{
  CTileTensor t(he);
  DoubleTensor vals;
  // Two tiles along the first dimension and three along the second make six, and a 4x2 tile fills
  // the 8 slots of the contexts used here.
  vals.init(std::vector<int>{8, 6}, 0.5);
  TTEncoder(he).encodeEncrypt(t, TTShape({4, 2}), vals);
  return t;
}

TEST(RecordingContextTest, LabellingATensorLabelsEveryTile)
{
  auto he = recordingMockup(8, 6);
  CTileTensor t = recordingSixTileTensor(*he);
  // Each tile was encrypted separately and is therefore an unlabelled input of its own until the
  // label is given.
  EXPECT_EQ(he->getCircuit().getUnlabeledInputs().size(), 6U);
  he->labelCtxt(t, "input");
  for (int i = 0; i < 6; ++i) {
    // The number in a tile's label starts at 1 while the flat index starts at 0: tile 0 is found
    // under input-tensor-1.
    const uint64_t id = he->getCircuit().getNodeIdByLabel("input-tensor-" + std::to_string(i + 1));
    EXPECT_EQ(id, placeholderOf(t.getTileByFlatIndex(i)).id);
  }
  EXPECT_TRUE(he->getCircuit().getUnlabeledInputs().empty()); // labelled inputs are no parameters
  // The shape is kept under the bare label, without the suffix of the tiles.
  EXPECT_EQ(he->getCircuit().getTensorMetadataShape("input").getNumUsedTiles(), 6);
}

TEST(RecordingContextTest, LabellingRefusesTilesOfOtherContexts)
{
  auto he = recordingMockup(8, 6);
  auto other = recordingMockup(8, 6);
  CTile foreign = recordedInput(*other, {1});
  // The tile has the right type but belongs to another recording, where the same id may name a
  // different node.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { he->labelCtxt(foreign, "x"); }),
            "Can't label a CTile of a different context");
  auto mock = circuitMockup(8, 6);
  CTile real(*mock);
  Encoder(*mock).encodeEncrypt(real, std::vector<double>{1});
  // A mockup tile fails earlier and differently: its ciphertext is not of the recording type, so
  // the cast throws.
  EXPECT_THROW(he->labelCtxt(real, "x"), std::bad_cast);
}

TEST(RecordingContextTest, ImitatedTensorIsOnesLaidOutLikeTheSource)
{
  auto mock = circuitMockup(8, 6);
  CTileTensor src = recordingSixTileTensor(*mock);
  auto he = recordingOf(*mock);
  CTileTensor dst(*he);
  // The source stays in the mockup context and supplies the layout; the tiles are created in the
  // context that dst was built on.
  CircuitContext::imitate(dst, src);
  EXPECT_EQ(dst.getShape().getNumUsedTiles(), 6);
  EXPECT_EQ(gateCounts(he->getCircuit()).at("READ"), 6);
  for (const auto& [id, vals] : he->getCircuit().getUnlabeledInputs()) {
    EXPECT_EQ(vals.ci, 6); // the top chain index
    (void)id;
  }
  // The source holds 0.5 in its elements, so ones here show that the values are made up and not
  // taken from it.
  EXPECT_EQ(placeholderOf(dst.getTileByFlatIndex(0)).rawVals,
            std::vector<std::complex<double>>(8, std::complex<double>(1, 0)));
}

} // namespace
} // namespace orvane::test
