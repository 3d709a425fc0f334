/*
 * Checks how an HeModel passes from a fresh object to an initialised one, and what it refuses on
 * the way. The tests pair a plain model with a profile and a context, then call encode for
 * plaintext weights or encodeEncrypt for encrypted ones. These calls hold the profile against the
 * kind of call, the context, the model's modes and the lazy setting before the model counts as
 * initialised. A failure leaves the object fresh, so a later attempt can succeed, whereas a second
 * initialisation after a success is refused. The remaining tests read what initialisation derived:
 * the input metadata and the memory estimate.
 */
#include "TestModels.h"
#include "ai/io/ModelIoEncoder.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "hebase/mockup/RunStats.h"
#include "math/tile/EncryptedData.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

namespace {
// The fix that follows the refusal of a second initialisation of an HeModel.
const std::string INIT_ALREADY_INITIALISED_FIX =
    ": a model is initialised once, by encode, encode_encrypt or a load; "
    "to initialise another, use a new HeModel (PlainModel.get_empty_he_model)";
} // namespace

namespace orvane::test {
namespace {

// Expected from the ordinary getters of a fresh model, and again after a failed initialisation,
// which must look the same from outside.
const std::string initNotInitialized =
    "TestLinear has not been initialized yet. Initialization is done by calling encode or encode_encrypt methods.";

TestLinearContent initContent()
{
  TestLinearContent content;
  // Four weights mean four features, which is why the input shape is {-1, 4} in the metadata test
  // and in NotLinearPlain.
  content.weights = {1, 2, 3, 4};
  content.bias = 0.5;
  return content;
}

// InitProbeHe exposes the flag setters and can stand for a circuit-initialised model.
class InitProbeHe : public TestLinearHe
{
public:
  using TestLinearHe::markCircuitInit;
  using TestLinearHe::markInit;
  using TestLinearHe::markNotInit;
  using TestLinearHe::TestLinearHe;

  /// Takes a profile that asks for circuit optimisation and raises the circuit flag, as the
  /// circuit path would.
  void standAsCircuit(const HeProfile& circuitProfile)
  {
    // Sets the profile and the circuit flag and nothing else: no weights are encoded and the
    // ordinary flag stays down, so isInitialized still returns false.
    profile = circuitProfile;
    markCircuitInit();
  }

  // Maps a chain index, counted with the context's offset included, to the number of tiles used
  // there. The memory test fills it to fix the tile count by hand.
  std::map<int32_t, int32_t> usedTiles;
  std::map<int32_t, int32_t> getUsedTiles() const override { return usedTiles; }
};

// NotLinearPlain is a plain model of another kind, with the same inputs.
class NotLinearPlain : public PlainModel
{
public:
  std::string getClassName() const override { return "NotLinearPlain"; }
  std::vector<PlainTensorMetadata> getInputsPlainTensorMetadata() const override
  {
    // The same metadata as the linear twin reports, so the inputs give no reason to refuse this
    // model and the failure comes from the subclass's check of the plain model's type.
    return {PlainTensorMetadata({-1, 4}, true, 0)};
  }
  // No encrypted counterpart is offered; the test builds its TestLinearHe directly and hands this
  // plain model to encode.
  std::shared_ptr<HeModel> getEmptyHeModel(const HeContext& he) const override { return nullptr; }

protected:
  void doInit(const PlainModelHyperParams&, const Streams&, const std::vector<std::string>&) override {}
  Tensors predictImpl(const Tensors&) const override { return {}; }
};

// NoBatchModeHe offers a single mode whose inputs have no batch dimension.
class NoBatchModeHe : public TestLinearHe
{
public:
  using TestLinearHe::TestLinearHe;
  std::vector<ModelMode> getModelModes(const PlainModel& plain) const override
  {
    // The name has to equal the mode name in the profile, or encode would stop at the unknown mode
    // instead. Two tile dimensions agree with the layout of testProfile, so the batch dimension is
    // what gets refused.
    ModelMode flat;
    flat.name = "Flat";
    flat.tileDims = 2;
    return {flat};
  }
};

TEST(HeModelInitTest, FreshModelGuards)
{
  const auto he = testMockup();
  InitProbeHe model(*he);
  EXPECT_FALSE(model.isInitialized());
  // The model refers to the caller's context itself rather than to a copy, so the context has to
  // outlive the model. Since the caller supplied it, there is no created context to return.
  EXPECT_EQ(&model.getHeContext(), he.get());
  EXPECT_EQ(model.getCreatedHeContext(), nullptr);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { model.getProfile(); }), initNotInitialized);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { model.getMode(); }), initNotInitialized);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { model.isFitMode(); }), initNotInitialized);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { model.isVerbose(); }), initNotInitialized);
  // The circuit getter has a message of its own, as it waits for circuit initialisation rather
  // than the ordinary one.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { model.getCircuit(); }),
            "TestLinear with circuit optimization has not been initialized yet. Initialization is done by calling "
            "encode or encode_encrypt methods.");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { model.createModelIoEncoder(); }), initNotInitialized);
  // Unlike the getters above, this call does not complain about the missing initialisation: a
  // model without a training mode gives its own answer even when fresh.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { model.switchToPredictMode(); }),
            "switch_to_predict_mode: this model has no training mode to leave; it already predicts, so no switch is "
            "needed.");
  // The operations a predicting model lacks name the models that have them, or what to call.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { model.decryptDecode(); }),
            "TestLinear.decrypt_decode: this model only predicts and holds no trained weights to decrypt: read its "
            "predictions with ModelIoEncoder.decrypt_decode_output. The models that train (Aml, Arima, "
            "LogisticRegression and NeuralNet) decrypt into a plain model with decrypt_decode.");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { model.getEncryptedInternals(); }),
            "TestLinear.get_encrypted_internals: this model holds no encrypted weights to hand out; Aml and "
            "LogisticRegression do. Decrypt a trained model with decrypt_decode, or read predictions with "
            "ModelIoEncoder.decrypt_decode_output.");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { model.getPlainModelFromDecodedInternals({}); }),
            "TestLinear.get_plain_model_from_decoded_internals: this model has no encrypted weights to rebuild a "
            "plain model from; Aml and LogisticRegression do, from what their get_encrypted_internals gives. "
            "Decrypt a trained model with decrypt_decode instead.");

  // Raising the flag twice is an error and not a no-op, so a repeated initialisation cannot pass
  // unnoticed. Lowering it with markNotInit makes the next markInit legal again.
  model.markInit();
  EXPECT_EQ(errorOf<std::runtime_error>([&] { model.markInit(); }),
            std::string("TestLinear has already been initialized") + INIT_ALREADY_INITIALISED_FIX);
  model.markNotInit();
  EXPECT_NO_THROW(model.markInit());
}

TEST(HeModelInitTest, CircuitInitialisedModelPassesOnlyTheCircuitGuards)
{
  const auto he = testMockup();
  InitProbeHe model(*he);
  HeProfile circuitProfile = HeProfile::createForTest(he->getHeConfigRequirement(), TTShape({4, 4}), "Default", 0,
                                                      false, true, NONE, "Mockup_Mockup");
  model.standAsCircuit(circuitProfile);
  EXPECT_FALSE(model.isInitialized());
  // Two guards are told apart here: validateAnyInit accepts the circuit flag, while validateInit
  // wants the ordinary one and explains that the operation does not support circuits.
  EXPECT_NO_THROW(model.validateAnyInit());
  const std::string circuitMessage =
      "An operation not yet supported when applying circuit optimization was invoked for TestLinear. Consider either "
      "avoiding the operation, or avoid setting a circuit optimization requirement in the HE run requirements.";
  EXPECT_EQ(errorOf<std::runtime_error>([&] { model.validateInit(); }), circuitMessage);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { model.getEstimatedModelMemoryUsageBytes(); }), circuitMessage);

  // Two empty batches suffice, since the number of batches is checked before their contents.
  EncryptedData inputs(*he);
  inputs.addBatch(EncryptedBatch(*he));
  inputs.addBatch(EncryptedBatch(*he));
  EncryptedData res(*he);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { model.predict(res, inputs); }),
            "HeModel.predict: the input holds 2 batches, and a model compiled with circuit optimization predicts one "
            "batch at a time: encrypt the samples of each batch into an EncryptedData of their own "
            "(ModelIoEncoder(model).encode_encrypt) and predict each");
}

TEST(HeModelInitTest, EncodeAndEncodeEncryptRefuseTheOtherKindOfProfile)
{
  const auto he = testMockup();
  const auto plain = makeTestLinearPlain(initContent());
  TestLinearHe model(*he);
  // The encrypted setting of the profile must agree with the method called; neither method
  // switches to the other by itself.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { model.encode(*plain, testProfile(*he, 4, 4, "Default", true)); }),
            "TestLinear.encode was called with a profile that indicates an encrypted model. Either call "
            "\"encode_encrypt\", or set non-encrypted model when defining the HE run requirements.");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { model.encodeEncrypt(*plain, testProfile(*he, 4, 4)); }),
            "TestLinear.encode_encrypt was called with a profile that indicates a non-encrypted model. Either call "
            "\"encode\", or set encrypted model when defining the HE run requirements.");
  // Both refusals above left the model untouched, so the same object can now be initialised with
  // the matching call.
  EXPECT_NO_THROW(model.validateNotInit());
  model.encodeEncrypt(*plain, testProfile(*he, 4, 4, "Default", true));
  EXPECT_TRUE(model.isInitialized());
  EXPECT_TRUE(model.getIsEncryptedMode());
  EXPECT_EQ(model.getMode().name, "Default");
  // Plain model and profile are the ones that just worked, so the refusal rests on the initialised
  // state alone. The message also names the call that was repeated.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { model.encodeEncrypt(*plain, testProfile(*he, 4, 4, "Default", true)); }),
            std::string("TestLinear has already been initialized (HeModel.encode_encrypt)") +
                INIT_ALREADY_INITIALISED_FIX);
}

TEST(HeModelInitTest, FailedInitLeavesTheModelUninitialisedAndALaterInitSucceeds)
{
  const auto he = testMockup();
  const auto plain = makeTestLinearPlain(initContent());
  TestLinearHe model(*he);
  // The twin has no mode of this name. The lookup fails after initialisation has begun, so the
  // checks below make sure that no profile and no input or output metadata stay behind.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { model.encode(*plain, testProfile(*he, 4, 4, "Sideways")); }),
            "TestLinear encountered an unknown mode Sideways in the HE profile: the profile was compiled for "
            "another model; give the profile that HeModel.compile returned for this plain model");
  EXPECT_FALSE(model.isInitialized());
  EXPECT_EQ(errorOf<std::runtime_error>([&] { model.getProfile(); }), initNotInitialized);
  EXPECT_TRUE(model.getInputsHeTensorMetadata().empty());
  EXPECT_TRUE(model.getOutputsHeTensorMetadata().empty());
  // A known mode name with a tile layout of another order: a profile of another kind that shares
  // the name.
  const HeProfile threeDims = HeProfile::createForTest(he->getHeConfigRequirement(), TTShape({4, 4, 1}), "Default", 0,
                                                       false, false, NONE, he->getContextFileHeaderCode());
  // A 4 by 4 by 1 tile covers the same 16 slots as 4 by 4, so the number of dimensions is the
  // difference that counts. The shape's own error text is kept and the advice about the profile is
  // added to it.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { model.encode(*plain, threeDims); }),
            "A 2-dimensional shape is expected, while the received shape has 3 dimensions. The tile layout of the HE "
            "profile does not fit TestLinear in mode Default: the profile was compiled for another model; give the "
            "profile that HeModel.compile returned for this plain model");
  EXPECT_FALSE(model.isInitialized());

  // The subclass's own initialisation fails (a plain model of another kind): the same.
  NotLinearPlain notLinear;
  // doInit does nothing and no files are given, so this merely takes the plain model through the
  // base class's initialisation.
  notLinear.initFromFiles(PlainModelHyperParams(), {});
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { model.encode(notLinear, testProfile(*he, 4, 4)); }),
            "TestLinearHe needs a TestLinearPlain");
  EXPECT_FALSE(model.isInitialized());

  // The same object, after three failed attempts, now initialises normally. The degenerate
  // dimension shows that the mode was looked up by the profile's name and is not the default one.
  model.encode(*plain, testProfile(*he, 4, 4, "Degenerate"));
  EXPECT_TRUE(model.isInitialized());
  EXPECT_EQ(model.getMode().degenerateDims, std::vector<int>{0});
}

TEST(HeModelInitTest, ContextAgainstProfile)
{
  const auto plain = makeTestLinearPlain(initContent());
  const std::string prefix = "When building TestLinear model, received HE context that does not match the HE profile: ";
  const std::string suffix = ". Be sure to provide HE context that was either initialized using the HE profile, or "
                             "that was already initialized before calling \"compile\" with its HE config requirement "
                             "provided as an explicit HE config requirement in the HE run requirements. This "
                             "context was not made from this profile: make it with HeModel.create_context(profile), "
                             "and the model on it (plain.get_empty_he_model(he)).";
  struct Row
  {
    std::string name;
    std::shared_ptr<HeContext> he;
    HeProfile profile;
    std::string detail; // empty: passes
  };
  // The SEAL context has top chain index 4, and the first row's requirement asks for 3. The slots
  // agree, 4 times 128 being 512, so the depth alone is at fault.
  const auto seal = testSeal(512, 4);
  const auto mockup = testMockup(16, 6);
  const HeConfigRequirement sealReq = HeConfigRequirement::insecure(512, 3, 40, 20);
  // Same slots and depth as the mockup, but a secure requirement for SEAL. The row expects no
  // error: a mockup may stand in for a real backend when the sizes agree.
  HeConfigRequirement secureReq(16, 6, 40, 10);
  HeConfigRequirement otherSlots = HeConfigRequirement::insecure(32, 6, 40, 10);
  // Copied from the mockup's own requirement and changed in its rotations, so the public functions
  // are the sole mismatch.
  HeConfigRequirement noRotations = mockup->getHeConfigRequirement();
  noRotations.publicFunctions.rotate = NO_ROTATIONS;
  const std::vector<Row> rows = {
      {"seal depth plus one", seal,
       HeProfile::createForTest(sealReq, TTShape({4, 128}), "Default", 0, false, false, NONE, "SEAL_CKKS"),
       "expecting top chain index of 3, given 4"},
      {"seal of its own profile", seal, testProfile(*seal, 4, 128), ""},
      {"mockup for a secure SEAL profile", mockup,
       HeProfile::createForTest(secureReq, TTShape({4, 4}), "Default", 0, false, false, NONE, "SEAL_CKKS"), ""},
      {"mockup of another slot count", mockup,
       HeProfile::createForTest(otherSlots, TTShape({4, 8}), "Default", 0, false, false, NONE, "Mockup_Mockup"),
       "expecting 32 slots, given 16"},
      {"mockup of other public functions", mockup,
       HeProfile::createForTest(noRotations, TTShape({4, 4}), "Default", 0, false, false, NONE, "Mockup_Mockup"),
       "public functions mismatch"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new model for each row, because a row that passes leaves its model initialised and a
    // second encode would be refused for that reason.
    TestLinearHe model(*row.he);
    const std::string err = errorOf<std::runtime_error>([&] { model.encode(*plain, row.profile); });
    EXPECT_EQ(err, row.detail.empty() ? "<no exception>" : prefix + row.detail + suffix);
  }

  // A context created from the profile passes every combination of the flags.
  const HeProfile profile = testProfile(*mockup, 4, 4);
  const std::shared_ptr<HeContext> created = HeModel::createContext(profile);
  TestLinearHe model(*created);
  model.encode(*plain, profile);
  // Runs the four combinations of the two flags on a context made from the very profile the model
  // was encoded with, where none may throw.
  for (bool pf : {false, true})
    for (bool device : {false, true})
      EXPECT_NO_THROW(model.validateContext(pf, device));

  // A device setting other than the profile's only warns.
  created->setDefaultDevice(DEVICE_CPU, 0, true);
  // Capturing has to start before the call and end after it, since the warning is printed to
  // standard output and is the one visible effect.
  testing::internal::CaptureStdout();
  EXPECT_NO_THROW(model.validateContext(true, true));
  const std::string out = testing::internal::GetCapturedStdout();
  // Searching backwards from position 0 finds the text at the very start or not at all, so this
  // tests for a prefix and leaves the rest of the warning open.
  EXPECT_EQ(out.rfind("WARNING: this TestLinear model was optimized to run with a device type (0) and utilization "
                      "policy (hybrid: false) different than the device type (0) and utilization policy (hybrid: "
                      "true) currently used",
                      0),
            0u)
      << out;

  // A bootstrapping flag of its own.
  const auto bootstrappable = testBootstrappableMockup(16, 12, 9, 3);
  // The profile comes from an ordinary mockup built with the same 16 and 12, so the bootstrappable
  // flag is left as the difference.
  TestLinearHe onBootstrappable(*bootstrappable);
  EXPECT_EQ(
      errorOf<std::runtime_error>([&] { onBootstrappable.encode(*plain, testProfile(*testMockup(16, 12), 4, 4)); }),
      prefix + "bootstrappable flag mismatch" + suffix);

  // A context that was never initialised.
  const std::shared_ptr<HeContext> uninitialised = HeContext::getRegisteredHeContext("Mockup_Mockup");
  // A model may be constructed on such a context; encode is what refuses it, with a plain message
  // instead of the mismatch text used above.
  TestLinearHe onUninitialised(*uninitialised);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { onUninitialised.encode(*plain, profile); }),
            "HE model was constructed with an uninitialized HE context");
}

TEST(HeModelInitTest, ModeRulesOfTrainingAndLazyWeights)
{
  const auto he = testMockup();
  PlainModelHyperParams trainable;
  trainable.trainable = true;
  const auto plain = makeTestLinearPlain(initContent());
  struct Row
  {
    std::string name;
    std::shared_ptr<TestLinearPlain> plain;
    HeProfile profile;
    std::string error;
  };
  // The profile asks for lazy loading but the test names no directory, which is what the third row
  // expects to be refused.
  HeProfile lazyLoading = testProfile(*he, 4, 4, "Default", false, LAZY_LOADING);
  const std::vector<Row> rows = {
      {"trainable, not encrypted", makeTestLinearPlain(initContent(), trainable), testProfile(*he, 4, 4),
       "Trainable mode is supported only if the model is in encrypted mode. Set encrypted model when defining the HE "
       "run requirements."},
      {"lazy encoding, encrypted", plain, testProfile(*he, 4, 4, "Default", true, LAZY_ENCODING),
       "Lazy encoding of the model weights is only supported for a model with non-encrypted weights. When defining "
       "the HE run requirements, either turn off lazy encoding, or set a non-encrypted model."},
      {"lazy loading without directory", plain, lazyLoading,
       "Lazy loading of the model weights requires specifying a path in disk to write the objects in."},
      {"lazy encoding, not encrypted", plain, testProfile(*he, 4, 4, "Default", false, LAZY_ENCODING), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestLinearHe model(*he);
    // The method follows the profile's encrypted setting. Calling the other one would raise the
    // wrong-kind error and hide the rule under test.
    const std::string err = errorOf<std::runtime_error>([&] {
      if (row.profile.getIsModelEncrypted())
        model.encodeEncrypt(*row.plain, row.profile);
      else
        model.encode(*row.plain, row.profile);
    });
    EXPECT_EQ(err, row.error.empty() ? "<no exception>" : row.error);
    // An expected error must also leave the model uninitialised, while the last row shows that
    // lazy encoding of plaintext weights is accepted.
    EXPECT_EQ(model.isInitialized(), row.error.empty());
  }
}

TEST(HeModelInitTest, InputMetadataFromThePlainModelAndTheProfile)
{
  const auto plain = makeTestLinearPlain(initContent());
  // Regular: the profile's base chain index.
  const auto he = testMockup(16, 6);
  TestLinearHe model(*he);
  model.encode(*plain, testProfile(*he, 4, 4));
  ASSERT_EQ(model.getInputsHeTensorMetadata().size(), 1u);
  const HeTensorMetadata& in = model.getInputsHeTensorMetadata()[0];
  // The mockup was made with chain index 6 and the input takes it over unchanged.
  EXPECT_EQ(in.chainIndex, 6);
  EXPECT_EQ(in.plainTensorMetadata, PlainTensorMetadata({-1, 4}, true, 0));
  EXPECT_EQ(in.ttShape.getOriginalSizes(), (std::vector<int>{-1, 4})); // filled from the plain shape
  EXPECT_EQ(model.getInputsPlainTensorMetadata().size(), 1u);
  EXPECT_FALSE(model.getRequirementForFixedBatchSize().has_value());

  // Bootstrappable: the minimal chain index for bootstrapping, not the base chain index.
  const auto bs = testBootstrappableMockup(16, 12, 9, 3);
  TestLinearHe onBs(*bs);
  onBs.encode(*plain, testProfile(*bs, 4, 4));
  // Here the two indices differ: the base is 9, but the input is placed at 3. Taking the base
  // index for inputs would pass the regular case above and fail here.
  EXPECT_EQ(onBs.getBaseChainIndex(), 9);
  EXPECT_EQ(onBs.getInputsHeTensorMetadata().at(0).chainIndex, 3);

  // A mode without batch dimension refuses a plain model with one.
  NoBatchModeHe flat(*he);
  // The expected text is the asserted condition itself. The plain model has a batch dimension and
  // no fixed batch size of 1, so both halves of the condition are false.
  EXPECT_EQ(assertConditionOf([&] { flat.encode(*plain, testProfile(*he, 4, 4, "Flat")); }),
            "!plain.getInputsBatchDim().has_value() || (plain.getRequirementForFixedBatchSize().has_value() && "
            "*plain.getRequirementForFixedBatchSize() == 1)");
  EXPECT_FALSE(flat.isInitialized());
}

TEST(HeModelInitTest, EstimatedMemoryOfTheUsedTiles)
{
  const auto plain = makeTestLinearPlain(initContent());
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "ciphertext tiles" : "plaintext tiles");
    const auto he = testEmpty(16, 6);
    // Measured sizes are keyed by tile kind, chain index and slot count. Only chain index 3 with
    // 16 slots is given, so the estimate has to arrive at exactly that key.
    he->setEstimatedMeasures(
        {{RunStats::getSizeKey(RunStats::PTILE, 3, 16), 1000}, {RunStats::getSizeKey(RunStats::CTILE, 3, 16), 7000}});
    InitProbeHe model(*he);
    if (encrypted)
      model.encodeEncrypt(*plain, testProfile(*he, 4, 4, "Default", true));
    else
      model.encode(*plain, testProfile(*he, 4, 4));
    // The offset is taken off the used chain index, so 5 becomes 3 and the sizes above apply to 3
    // tiles. Encrypted weights need 3 times 7000, or 21000 bytes. Plaintext weights need 3 times
    // 3500, or 10500: half a ciphertext tile each, not the 1000 recorded for plaintext tiles.
    he->setChainIndexOffset(2);
    model.usedTiles = {{5, 3}};
    // A plaintext tile holds one of a ciphertext tile's two polynomials in memory.
    EXPECT_EQ(model.getEstimatedModelMemoryUsageBytes(), encrypted ? 21000 : 3 * 3500);
  }

  const auto mockup = testMockup();
  InitProbeHe onMockup(*mockup);
  onMockup.encode(*plain, testProfile(*mockup, 4, 4));
  // The estimate needs the kind of context that testEmpty makes, as that holds the measured sizes.
  // On a mockup it ends in a failed cast, even though the model is initialised.
  EXPECT_THROW(onMockup.getEstimatedModelMemoryUsageBytes(), std::bad_cast);

  const auto lazy = testEmpty(16, 6);
  InitProbeHe lazyModel(*lazy);
  lazyModel.encode(*plain, testProfile(*lazy, 4, 4, "Default", false, LAZY_ENCODING));
  // The context is of the right kind and the model is initialised, so the lazy mode alone causes
  // this refusal.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { lazyModel.getEstimatedModelMemoryUsageBytes(); }),
            "Internal error: TestLinear.get_estimated_model_memory_usage_bytes was called in not-none lazy mode.");
}

} // namespace
} // namespace orvane::test
