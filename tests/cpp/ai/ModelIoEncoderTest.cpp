/*
 * Runs plain tensors through encoding, encrypted prediction and decoding, and compares the result
 * with the prediction of the same linear model on plain data. The usual order is ioModel, a
 * ModelIoEncoder built from that model, encodeEncrypt, predict, then decryptDecodeOutput. Two
 * probe subclasses let a test alter metadata that is otherwise protected; such changes are made
 * before the encoder is built from the model. Other tests cover how samples are split into
 * batches, the mapping from packed to original slots, and refused calls.
 */
#include "TestModels.h"
#include "ai/io/ModelIoEncoder.h"
#include "ai/io/ModelIoEncoderImpl.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/DataPacking.h"
#include "math/tile/EncryptedData.h"
#include "math/tile/GenericPackingUtils.h"
#include "math/tile/TTEncoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

// IoProbeImpl opens the implementation's fields to the tests.
class IoProbeImpl : public ModelIoEncoderImpl
{
public:
  using ModelIoEncoderImpl::ModelIoEncoderImpl;
  // These accessors return references, so a test edits the metadata in place after the constructor
  // has filled it from the model.
  std::vector<HeTensorMetadata>& inputs() { return inputsHeTensorMetadata; }
  std::vector<HeTensorMetadata>& outputs() { return outputsHeTensorMetadata; }
  std::vector<PlainTensorMetadata>& plainInputs() { return inputsPlainTensorMetadata; }
};

// IoProbeHe is the test twin whose encoder implementation the test may change, and whose input
// chain index and outputs it may set.
class IoProbeHe : public TestLinearHe
{
public:
  using TestLinearHe::TestLinearHe;
  // Applied to the implementation in createIoEncoderImpl, so it has to be set before that call.
  // Empty means no change.
  std::function<void(IoProbeImpl&)> tweakImpl;
  // Number of times the single real output is reported. init and predictImpl both read it, so that
  // metadata and results agree in count; set it before the model is encoded.
  int outputCopies = 1;

  std::shared_ptr<ModelIoEncoderImpl> createIoEncoderImpl() const override
  {
    // A new probe is built on each call and tweaked before it is handed out. The check below is
    // needed because calling an empty std::function throws std::bad_function_call.
    auto impl = std::make_shared<IoProbeImpl>(*this);
    if (tweakImpl)
      tweakImpl(*impl);
    return impl;
  }
  // Changes only the chain index recorded for the inputs and touches no ciphertext. Call it on an
  // encoded model, when the metadata exists, and before the encoder is built from it.
  void setInputChainIndex(int chainIndex)
  {
    for (HeTensorMetadata& m : inputsHeTensorMetadata)
      m.chainIndex = chainIndex;
  }
  void init(const PlainModel& plain, const HeProfile& p, const Tensors& inputs) override
  {
    // The base has to run first: it fills the output metadata, and at(0) below would throw on an
    // empty vector. In fit mode the outputs stay as the base made them.
    TestLinearHe::init(plain, p, inputs);
    if (!fitMode)
      outputsHeTensorMetadata.resize(outputCopies, outputsHeTensorMetadata.at(0));
  }

protected:
  std::vector<std::shared_ptr<CTileTensor>> predictImpl(const CTensors& inputs) const override
  {
    const auto y = TestLinearHe::predictImpl(inputs);
    // The copies are shared pointers to one tensor, so several outputs cost no further
    // computation.
    return std::vector<std::shared_ptr<CTileTensor>>(outputCopies, y.at(0));
  }
};

TestLinearContent ioContent(int features = 4)
{
  TestLinearContent content;
  for (int f = 0; f < features; ++f)
    content.weights.push_back(0.25 * (f + 1) - 0.6);
  content.bias = 0.125;
  return content;
}

// Builds an encoded model ready for a ModelIoEncoder. A trainable model is encoded and encrypted
// with a profile of its own; any other is only encoded. The context is taken by reference, and the
// tile sizes set how many samples and features share a tile.
std::shared_ptr<IoProbeHe> ioModel(const HeContext& he, const TestLinearContent& content, int batchTile,
                                   int featureTile, const PlainModelHyperParams& hp = {}, int outputCopies = 1)
{
  auto model = std::make_shared<IoProbeHe>(he);
  // Set before encoding, because init sizes the output metadata from it.
  model->outputCopies = outputCopies;
  if (hp.trainable)
    model->encodeEncrypt(*makeTestLinearPlain(content, hp), testProfile(he, batchTile, featureTile, "Default", true));
  else
    model->encode(*makeTestLinearPlain(content, hp), testProfile(he, batchTile, featureTile));
  return model;
}

// Copies each tensor into a shared item, so the items outlive the temporaries the tests pass in.
ModelIoEncoder::Items ioItems(const std::vector<DoubleTensor>& tensors)
{
  ModelIoEncoder::Items res;
  for (const DoubleTensor& t : tensors)
    res.push_back(std::make_shared<DoubleTensor>(t));
  return res;
}

// Returns the largest absolute difference between elements at the same flat index. A shape
// mismatch is recorded as a test failure without stopping, so the loop is bounded by the shorter
// tensor to stay within both.
double ioWorstDiff(const DoubleTensor& a, const DoubleTensor& b)
{
  EXPECT_EQ(a.getShape(), b.getShape());
  const std::vector<double> va = a.getFlattened();
  const std::vector<double> vb = b.getFlattened();
  double worst = 0;
  for (std::size_t i = 0; i < std::min(va.size(), vb.size()); ++i)
    worst = std::max(worst, std::abs(va[i] - vb[i]));
  return worst;
}

TEST(ModelIoEncoderTest, ScaleFactorMultipliesInputsAndDividesOutputs)
{
  const auto he = testMockup(16);
  TestLinearContent content = ioContent();
  content.scale = 4;
  const auto model = ioModel(*he, content, 4, 4);
  const ModelIoEncoder encoder(*model);
  // Four samples fill exactly one batch of 4, so the first item holds the whole tensor.
  const DoubleTensor x = testSamples(4, 4);
  EncryptedData inputs(*he);
  encoder.encodeEncrypt(inputs, ioItems({x}));
  DoubleTensor scaled = x;
  scaled.multiplyScalar(4);
  // Decoding with the plain TTEncoder bypasses the model's scaling and shows what was really
  // encrypted: four times x.
  EXPECT_LE(ioWorstDiff(TTEncoder(*he).decryptDecodeDouble(*inputs.getFirstItem()), scaled), 1e-12);

  EncryptedData outputs(*he);
  model->predict(outputs, inputs);
  // The reference is computed from the unscaled x, so this holds only if the factor applied to the
  // inputs is undone on the way out.
  EXPECT_LE(ioWorstDiff(*encoder.decryptDecodeOutput(outputs), *plainPredict(*makeTestLinearPlain(content), {x}).at(0)),
            1e-9);

  // Scale 1 leaves the tensor as it is (shared, not copied); a NaN scale counts as another scale.
  const auto in = std::make_shared<const DoubleTensor>(x);
  IoProbeImpl unit(*model);
  unit.inputs()[0].scaleFactor = 1;
  // Comparing shared pointers tests for the same object, not for equal values.
  EXPECT_EQ(unit.preprocess({in}, false).at(0), in);
  IoProbeImpl nan(*model);
  nan.inputs()[0].scaleFactor = std::numeric_limits<double>::quiet_NaN();
  // NaN differs from 1, so the multiplication is carried out and the NaN reaches the elements.
  EXPECT_TRUE(std::isnan(nan.preprocess({in}, false).at(0)->at(0, 0)));
  EXPECT_EQ(nan.preprocess({in}, true).at(0), in); // skipScale
  // The NaN scaling produced a new tensor; multiplying in place would have spoiled the caller's
  // input.
  EXPECT_EQ(x.getFlattened(), in->getFlattened());

  // More tensors than the model describes are refused naming both counts.
  EXPECT_EQ(errorOf<std::out_of_range>([&] {
              unit.preprocess({in, in}, false);
            }),
            "Encoding the inputs: 2 inputs given, the model has 1");
  EXPECT_EQ(errorOf<std::out_of_range>([&] {
              unit.postprocess({in, in});
            }),
            "Decoding the outputs: 2 outputs given, the model has 1");
}

TEST(ModelIoEncoderTest, RandomInputsAreGeneratedPackedAndEqualInEveryBatch)
{
  const auto he = testMockup(16);
  const auto model = ioModel(*he, ioContent(), 4, 4);
  const ModelIoEncoder encoder(*model);
  EncryptedData data(*he);
  encoder.encodeEncryptRandomInputs(data, 3);
  ASSERT_EQ(data.getNumBatches(), 3u);
  const TTEncoder tt(*he);
  const DoubleTensor first = tt.decryptDecodeDouble(*data.getFirstItem());
  EXPECT_EQ(first.getShape(), (std::vector<int>{4, 4})); // the system batch size of samples
  // Random values lie in the half-open range from -0.5 up to but not including 0.5.
  for (double v : first.getFlattened()) {
    EXPECT_GE(v, -0.5);
    EXPECT_LT(v, 0.5);
  }
  // The values are the same in each batch, so comparing the later ones with batch 0 is enough.
  for (std::size_t b = 1; b < 3; ++b)
    EXPECT_EQ(tt.decryptDecodeDouble(*data.getBatch(b).getItem(0)).getFlattened(), first.getFlattened());

  // A fixed batch size wins, also for random inputs.
  TestLinearContent fixed = ioContent();
  // Smaller than the 4 samples a tile can hold, so the two possible batch sizes can be told apart.
  fixed.batchSize = 2;
  PlainModelHyperParams hp;
  hp.modelSpecifiedFixedBatchSize = true;
  const auto fixedModel = ioModel(*he, fixed, 4, 4, hp);
  EncryptedData fixedData(*he);
  // Without a number of batches one batch is generated, and it has 2 samples rather than 4.
  ModelIoEncoder(*fixedModel).encodeEncryptRandomInputs(fixedData);
  ASSERT_EQ(fixedData.getNumBatches(), 1u);
  EXPECT_EQ(fixedData.getFirstItem()->getShape().getDim(0).getOriginalSize(), 2);
}

TEST(ModelIoEncoderTest, OutputsOfSeveralBatchesAndOfSeveralItems)
{
  const auto he = testMockup(16);
  // Two outputs: the single-output form refuses them.
  const auto two = ioModel(*he, ioContent(), 4, 4, {}, 2);
  const ModelIoEncoder encoder(*two);
  EncryptedData inputs(*he);
  // Six samples in batches of 4 give a batch of 4 and a batch of 2.
  encoder.encodeEncrypt(inputs, ioItems({testSamples(6, 4)}));
  EncryptedData outputs(*he);
  two->predict(outputs, inputs);
  // The result has one entry per output, not per batch: two outputs, although the data also has
  // two batches.
  EXPECT_EQ(encoder.decryptDecodeOutputs(outputs).size(), 2u);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { encoder.decryptDecodeOutput(outputs); }),
            "Decrypt decode of a single output failed: the decrypted result contains 2 outputs. Use "
            "decrypt_decode_outputs() instead");
  // Decoding a single batch gives only its own samples: the second holds 6 - 4 = 2 of them, with
  // one value each.
  EXPECT_EQ(encoder.decryptDecodeOutputs(outputs.getBatch(1)).at(0)->getShape(), (std::vector<int>{2, 1}));

  // Outputs without batch dimension come in one batch only.
  const auto flat = ioModel(*he, ioContent(), 4, 4);
  // The replaced metadata names no batch dimension, so the decoder has no dimension along which to
  // join batches.
  flat->tweakImpl = [](IoProbeImpl& impl) { impl.outputs()[0].plainTensorMetadata = PlainTensorMetadata({1, 1}); };
  EncryptedData flatOut(*he);
  // The inputs still hold the two batches made above, so the result has two as well and breaks the
  // condition.
  flat->predict(flatOut, inputs);
  EXPECT_EQ(assertConditionOf([&] { ModelIoEncoder(*flat).decryptDecodeOutputs(flatOut); }),
            "outputs.getNumBatches() == 1");
}

TEST(ModelIoEncoderTest, FitModeBatches)
{
  const auto he = testMockup(16);
  PlainModelHyperParams hp;
  hp.trainable = true;
  // Without fit batch size: one batch of all samples.
  const auto model = ioModel(*he, ioContent(), 4, 4, hp);
  EncryptedData data(*he);
  // A trainable model takes two tensors with the same number of samples, here four features and
  // one value per sample. The tile's batch size of 4 does not split them.
  ModelIoEncoder(*model).encodeEncrypt(data, ioItems({testSamples(10, 4), testSamples(10, 1)}));
  ASSERT_EQ(data.getNumBatches(), 1u);
  EXPECT_EQ(data.getFirstItem()->getShape().getDim(0).getOriginalSize(), 10);

  // With a fit batch size of 8: 8 and 2 samples.
  hp.fitHyperParams.fitBatchSize = 8;
  const auto batched = ioModel(*he, ioContent(), 4, 4, hp);
  EncryptedData batchedData(*he);
  ModelIoEncoder(*batched).encodeEncrypt(batchedData, ioItems({testSamples(10, 4), testSamples(10, 1)}));
  ASSERT_EQ(batchedData.getNumBatches(), 2u);
  // Both items are split at the same samples, so item 1 of the second batch also holds 10 - 8 = 2.
  EXPECT_EQ(batchedData.getBatch(1).getItem(1)->getShape().getDim(0).getOriginalSize(), 2);
}

TEST(ModelIoEncoderTest, RefusedInputsLeaveTheOutputUnchanged)
{
  const auto he = testMockup(16);
  const auto model = ioModel(*he, ioContent(), 4, 4);
  const ModelIoEncoder encoder(*model);
  EncryptedData out(*he);
  // Five features where four are expected. The message names the input by its index and writes the
  // batch dimension as "samples", since its size is free.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { encoder.encodeEncrypt(out, ioItems({testSamples(4, 5)})); }),
            "ModelIoEncoder.encode_encrypt: input 0: The input has shape [4,5] where the model expects [samples,4]: "
            "give each input the shape the model was built for (the same features, in the same order)");
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              encoder.encodeEncrypt(out, ioItems({testSamples(4, 4), testSamples(4, 4)}));
            }),
            "ModelIoEncoder.encode_encrypt: The model requires 1 input(s), 2 input(s) given: a list of input arrays is "
            "expected, one "
            "per model input ([x] for a model of one input x)");
  // A second context made with the same arguments is still a different one: the object counts, not
  // its parameters.
  const auto other = testMockup(16);
  EncryptedData foreign(*other);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { encoder.encodeEncrypt(foreign, ioItems({testSamples(4, 4)})); }),
            "operand belongs to another context: make both with the same HeContext object (encrypt or encode the one "
            "with the context of the other)");
  // Both refusals aimed at this object came before any batch was added to it.
  EXPECT_EQ(out.getNumBatches(), 0u);
}

TEST(ModelIoEncoderTest, EncoderNeverLoadedRefusesItsOperations)
{
  const auto he = testMockup(16);
  // This constructor takes only the context and leaves the encoder without a model encoding until
  // one is loaded. Each operation below has to notice that before it looks at its own arguments.
  const ModelIoEncoder encoder(*he);
  const std::string msg = "This ModelIoEncoder holds no model encoding: it was built from an HE context only; load a "
                          "saved encoder first";
  EncryptedData out(*he);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { encoder.encodeEncrypt(out, ioItems({testSamples(4, 4)})); }), msg);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { encoder.encodeEncryptRandomInputs(out); }), msg);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { encoder.decryptDecodeOutputs(out); }), msg);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { encoder.getDataPacking(4); }), msg);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { encoder.getInputChainIndexes(); }), msg);
  std::stringstream stream;
  // Saving is refused too, so an encoder without an encoding cannot be written out.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { encoder.save(stream); }), msg);
}

TEST(ModelIoEncoderTest, EncoderWorksAfterTheContextIsDropped)
{
  std::shared_ptr<HeContext> he = testMockup(16);
  const TestLinearContent content = ioContent();
  // Held by pointers because both are created inside the block below and have to outlive the model
  // made there.
  std::unique_ptr<ModelIoEncoder> encoder;
  std::unique_ptr<EncryptedData> outputs;
  {
    const auto model = ioModel(*he, content, 4, 4);
    encoder = std::make_unique<ModelIoEncoder>(*model);
    EncryptedData inputs(*he);
    encoder->encodeEncrypt(inputs, ioItems({testSamples(5, 4)}));
    outputs = std::make_unique<EncryptedData>(*he);
    model->predict(*outputs, inputs);
  }
  // The model went at the end of the block and this drops the test's own handle, so the encoder
  // and the outputs have to keep the context alive themselves.
  he.reset();
  EXPECT_LE(ioWorstDiff(*encoder->decryptDecodeOutput(*outputs),
                        *plainPredict(*makeTestLinearPlain(content), {testSamples(5, 4)}).at(0)),
            1e-9);
  EncryptedData again(encoder->getHeContext());
  encoder->encodeEncrypt(again, ioItems({testSamples(5, 4)}));
  // Encoding still works as well: five samples in batches of 4 need two batches.
  EXPECT_EQ(again.getNumBatches(), 2u);
}

// ---- Data packing ----

TEST(ModelIoEncoderTest, DataPackingOfTenSamplesInBatchesOfFour)
{
  const auto he = testMockup(16);
  for (int numInputs : {1, 2}) {
    SCOPED_TRACE(std::to_string(numInputs) + " input(s)");
    TestLinearContent content = ioContent(3);
    content.numInputs = numInputs;
    content.scale = 4; // the scale does not change the mapping
    const auto model = ioModel(*he, content, 4, 4);
    const DataPacking packing = ModelIoEncoder(*model).getDataPacking(10);
    ASSERT_EQ(packing.getNumBatches(), 3u);
    ASSERT_EQ(packing.getNumItems(), static_cast<std::size_t>(numInputs));
    EXPECT_NO_THROW(packing.validate());
    // Ten samples in batches of 4 leave 2 for the last batch.
    const std::vector<int> counts = {4, 4, 2};
    for (int i = 0; i < numInputs; ++i) {
      // The count covers the original tensor of 10 samples by 3 features, not one batch.
      EXPECT_EQ(packing.getNumSlotsInOrigTensor(i), 30);
      std::vector<int> seen;
      for (int b = 0; b < 3; ++b) {
        const TensorPacking& entry = packing.at(i, b);
        EXPECT_EQ(entry.shape.getDim(0).getOriginalSize(), counts[b]);
        EXPECT_EQ(entry.origShape, (std::vector<int>{10, 3}));
        // A partial batch maps only its real samples: the last one has 2 * 3 = 6 entries. Its
        // entry 5 is sample 1, feature 2 and maps to 4 * 2 + 1 + 10 * 2 = 29.
        ASSERT_EQ(entry.packedToOrigTensorMapping.size(), static_cast<std::size_t>(counts[b] * 3));
        // Slot (s, f) of batch b holds sample 4b + s, feature f (flat indexes count dimension 0 first).
        for (int f = 0; f < 3; ++f)
          for (int s = 0; s < counts[b]; ++s)
            EXPECT_EQ(entry.packedToOrigTensorMapping[s + counts[b] * f], 4 * b + s + 10 * f);
        seen.insert(seen.end(), entry.packedToOrigTensorMapping.begin(), entry.packedToOrigTensorMapping.end());
      }
      std::sort(seen.begin(), seen.end());
      std::vector<int> all(30);
      std::iota(all.begin(), all.end(), 0);
      // Sorted, the entries of the three batches are exactly 0 to 29: no original slot is missing
      // and none is mapped twice.
      EXPECT_EQ(seen, all);
    }
  }
}

TEST(ModelIoEncoderTest, DataPackingEdges)
{
  const auto he = testMockup(16);
  const auto model = ioModel(*he, ioContent(3), 4, 4);
  const ModelIoEncoder encoder(*model);
  // No samples: no batches.
  const DataPacking none = encoder.getDataPacking(0);
  EXPECT_EQ(none.getNumBatches(), 0u);
  // A multiple of the batch size: all full.
  const DataPacking full = encoder.getDataPacking(8);
  ASSERT_EQ(full.getNumBatches(), 2u);
  EXPECT_EQ(full.at(0, 1).shape.getDim(0).getOriginalSize(), 4);
  // A batch dimension needs a number of samples.
  EXPECT_EQ(assertConditionOf([&] { encoder.getDataPacking(std::nullopt); }), "numElements.has_value()");

  // Fit mode without fit batch size: one batch of all samples.
  PlainModelHyperParams hp;
  hp.trainable = true;
  const DataPacking fit = ModelIoEncoder(*ioModel(*he, ioContent(3), 4, 4, hp)).getDataPacking(10);
  ASSERT_EQ(fit.getNumBatches(), 1u);
  EXPECT_EQ(fit.at(1, 0).shape.getDim(0).getOriginalSize(), 10);
  // Item 1 has one value per sample, so ten samples give 10 entries, not 30.
  EXPECT_EQ(fit.at(1, 0).packedToOrigTensorMapping.size(), 10u);

  // No batch dimension: one batch, the identity.
  const auto flat = ioModel(*he, ioContent(3), 4, 4);
  // Three records describe the input shape, and all are set to [4,3] without a batch dimension so
  // that they agree.
  flat->tweakImpl = [](IoProbeImpl& impl) {
    impl.plainInputs()[0] = PlainTensorMetadata({4, 3});
    impl.inputs()[0].plainTensorMetadata = PlainTensorMetadata({4, 3});
    impl.inputs()[0].ttShape.setOriginalSizes({4, 3});
  };
  // With no batch dimension there is nothing to count, so the missing number of samples is
  // accepted here.
  const DataPacking identity = ModelIoEncoder(*flat).getDataPacking(std::nullopt);
  ASSERT_EQ(identity.getNumBatches(), 1u);
  std::vector<int> expected(12);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(identity.at(0, 0).packedToOrigTensorMapping, expected);
}

// ---- Generic packing ----

TEST(ModelIoEncoderTest, GenericallyPackedInputsAreAlignedAndRepacked)
{
  const auto he = testMockup(16, 6);
  const TestLinearContent content = ioContent();
  struct Row
  {
    std::string name;
    GenericPackingOption option;
    int numSamples;
    int expectedChainIndex; // of the model's inputs
    // One above the expected index where repacking follows, because repacking lowers the index by
    // one; otherwise the expected index itself.
    int alignedChainIndex;  // after alignGenericPackingInputsCi
    // The value adjustGenericPackingInputs returns: whether repacking used up a chain index.
    bool consumed;
  };
  // The generic tensor starts at index 6. The first row lowers it to 2 + 1 = 3 and repacks down to
  // 2; the second is already at 5 + 1 = 6; the third has the model's layout and stays at 6.
  const std::vector<Row> rows = {
      {"batch packing, lowered to expected + 1", BATCH_PACKING, 6, 2, 3, true},
      {"batch packing, one above expected", BATCH_PACKING, 6, 5, 6, true},
      {"low space, the model's own layout", LOW_SPACE, 4, 6, 6, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const DoubleTensor x = testSamples(row.numSamples, 4);
    const auto expected = plainPredict(*makeTestLinearPlain(content), {x}).at(0);
    const auto model = ioModel(*he, content, 4, 4);
    // Has to come before the encoder is built, which takes the expected index from the model.
    model->setInputChainIndex(row.expectedChainIndex);
    const ModelIoEncoder encoder(*model);
    auto generic = std::make_shared<CTileTensor>(*he);
    GenericPackingConfig config;
    config.option = row.option;
    config.batchDim = 0;
    TTEncoder(*he).encodeEncryptGenericPacking(*generic, x, config);
    // The table's numbers assume this starting index, so the test stops here if it differs.
    ASSERT_EQ(generic->getChainIndex(), GenericPackingUtils::getChainIndex(*he));

    const auto aligned = encoder.alignGenericPackingInputsCi({generic});
    EXPECT_EQ(aligned.at(0)->getChainIndex(), row.alignedChainIndex);
    // The same object comes back when no lowering is needed, and another one when it is.
    EXPECT_EQ(aligned[0] == generic, row.alignedChainIndex == generic->getChainIndex());
    EXPECT_EQ(generic->getChainIndex(), 6); // the caller's tensor is unchanged

    EncryptedData adjusted(*he);
    // This call gets the original tensor, not the aligned one, so it does the lowering itself
    // before repacking.
    EXPECT_EQ(encoder.adjustGenericPackingInputs(adjusted, {generic}), row.consumed);
    // Rounds up to whole batches: (6 + 3) / 4 = 2 and (4 + 3) / 4 = 1.
    ASSERT_EQ(adjusted.getNumBatches(), static_cast<std::size_t>((row.numSamples + 3) / 4));
    EXPECT_EQ(adjusted.getFirstItem()->getChainIndex(), row.expectedChainIndex);
    EncryptedData outputs(*he);
    model->predict(outputs, adjusted);
    EXPECT_LE(ioWorstDiff(*encoder.decryptDecodeOutput(outputs), *expected), 1e-9);
  }
}

} // namespace
} // namespace orvane::test
