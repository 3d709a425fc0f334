// The encrypted anti-money-laundering model: training on the mockup against the plain twin,
// layouts and chain indexes, the counts of its operations, its refusals, and a small insecure
// "SEAL_CKKS" run.

#include "AmlTestUtils.h"
#include "OptimizerTestUtils.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/RunStats.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TTEncoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

namespace orvane::test {
namespace {

// In every row f * c equals the slot count, and f is the largest power of two not above its square
// root. 48 slots therefore give 4 and 12, although 6 and 8 would be closer to a square.
TEST(AmlTest, SquareRootsOfTheSlotCount)
{
  struct Row
  {
    int slots, f, c;
  };
  for (const Row& r : {Row{1, 1, 1}, Row{2, 1, 2}, Row{64, 8, 8}, Row{4096, 64, 64}, Row{8192, 64, 128},
                       Row{16384, 128, 128}, Row{32768, 128, 256}, Row{48, 4, 12}}) {
    SCOPED_TRACE(r.slots);
    EXPECT_EQ(Aml::squareRootNumSlotsFloor(r.slots), r.f);
    EXPECT_EQ(Aml::squareRootNumSlotsCeil(r.slots), r.c);
  }
  // Zero slots have no such split and are refused, not answered with 0.
  EXPECT_THROW(Aml::squareRootNumSlotsFloor(0), std::invalid_argument);
}

// The large fixture (150 accounts) on 4096 slots: three chunks of 64, the last partly filled.
class AmlMockupTest : public ::testing::Test
{
protected:
  // googletest creates a new fixture object for each test, so these members are initialised again
  // every time. 150 accounts fill two chunks of 64 and 22 places of a third.
  const std::shared_ptr<HeContext> he = testMockup(4096, 6);
  const DoubleTensor table = amlReference("large");
  // Depends on the table above: members are initialised in the order of their declaration, so the
  // two lines must not change places.
  const DoubleTensor input = amlReferenceRow(table, 0);

  std::shared_ptr<AmlPlain> plainOf(int iterations, double delta = AML_FIXTURE_DELTA) const
  {
    return makeAmlPlain(amlHyperParams(delta, iterations, 150), amlFixtureText("large.csv"));
  }
};

// Trains the encrypted model and its plain twin on the same input and compares values, layout,
// chain index and tile count for both parities of the iteration count.
TEST_F(AmlMockupTest, ZeroToThreeIterationsEqualThePlainTwin)
{
  for (int iterations = 0; iterations <= 3; ++iterations) {
    SCOPED_TRACE(std::to_string(iterations) + " iterations");
    const auto plain = plainOf(iterations);
    const auto model = makeAml(*he, *plain);
    // 64 * 64 fills the 4096 slots, and with equal sides a chunk of accounts has the same size in
    // a row and in a column.
    EXPECT_EQ(model->getRisksInputShape().getTileSizes(), (std::vector<int>{64, 64, 1}));
    // Read before the fit as the starting point of the chain index check below. Iterations count
    // from 0 there: #0 takes two indexes, #1 one and #2 two, so one, two and three iterations use
    // 2, 3 and 5 in total, and none uses 0.
    const int top = model->getProfile().getBaseChainIndex();
    model->fit(amlEncrypt(*model, input));

    // Row after an even count, column after an odd one, equal to the plain twin.
    const DoubleTensor expected = amlPlainFit(*plain, input);
    const DoubleTensor decrypted = amlDecryptedRisks(*model);
    ASSERT_EQ(decrypted.getShape(), expected.getShape());
    EXPECT_LT(amlMaxDiff(decrypted, expected), 1e-9);
    AmlPlain trainedPlain(*plain);
    trainedPlain.fit({std::make_shared<const DoubleTensor>(input)});
    // compareWeights reports a difference by throwing, so the call needs no expectation around it.
    // It also compares the shapes.
    std::dynamic_pointer_cast<AmlPlain>(model->decryptDecode())->compareWeights(trainedPlain, false, 1e-9);
    const TTShape& shape = model->getRisks()->getShape();
    // The accounts run along one dimension and are repeated along the other. Each iteration swaps
    // the two, so the parity of the count decides which dimension holds the 150 accounts.
    if (iterations % 2 == 1) {
      EXPECT_EQ(shape.getDim(0).getOriginalSize(), 150);
      EXPECT_TRUE(shape.getDim(1).isFullyDuplicated());
    } else {
      EXPECT_EQ(shape.getDim(1).getOriginalSize(), 150);
      EXPECT_TRUE(shape.getDim(0).isFullyDuplicated());
    }
    // An odd iteration consumes one chain index, an even one two.
    EXPECT_EQ(model->getRisks()->getChainIndex(), top - iterations - (iterations + 1) / 2);
    // Maps a chain index to the number of tiles at it. There is a single entry because only the
    // risks are counted.
    EXPECT_EQ(model->getUsedTiles(),
              (std::map<int32_t, int32_t>{{model->getRisks()->getChainIndex(), shape.getNumUsedTiles()}}));
    // The decrypted twin carries the settings and transfers.
    const auto twin = std::dynamic_pointer_cast<AmlPlain>(model->decryptDecode());
    EXPECT_EQ(twin->getTransactions(), plain->getTransactions());
    EXPECT_EQ(twin->getNumIterations(), iterations);
    EXPECT_EQ(twin->getHyperParams().fitHyperParams.fitBatchSize, 1);
  }
}

// Two rows of risks must give the same result whether they arrive as two batches or as one, namely
// that of the plain model trained on their sum.
TEST_F(AmlMockupTest, BatchesAreSummedAndEachFitTrainsOnItsOwnInputs)
{
  const auto plain = plainOf(3);
  DoubleTensor second(input);
  second.multiplyScalar(-0.5);
  // Each value of the second row is 0.3 minus half the first, so an input of 0.4 becomes 0.1. The
  // rows differ, and losing one of them or counting one twice would show.
  second.addScalar(0.3);
  DoubleTensor both({1, 150, 2});
  DoubleTensor sum({1, 150, 1});
  for (int i = 0; i < 150; ++i) {
    both.at(0, i, 0) = input.at(0, i, 0);
    both.at(0, i, 1) = second.at(0, i, 0);
    sum.at(0, i, 0) = input.at(0, i, 0) + second.at(0, i, 0);
  }

  // Two batches of one row each (two fitImpl calls).
  PlainModelHyperParams hp = amlHyperParams(AML_FIXTURE_DELTA, 3, 150);
  hp.fitHyperParams.fitBatchSize = 1;
  // This counts the batches of a fit and has nothing to do with the number of AML iterations,
  // which stays 3.
  hp.fitHyperParams.numberOfIterations = 2;
  const auto twoBatches = makeAmlPlain(hp, amlFixtureText("large.csv"));
  const auto model = makeAml(*he, *twoBatches);
  const EncryptedData data = amlEncrypt(*model, both);
  // Asserted because the test proves nothing about adding up batches if both rows land in one.
  ASSERT_EQ(data.getNumBatches(), 2u);
  model->fit(data);
  EXPECT_LT(amlMaxDiff(amlDecryptedRisks(*model), amlPlainFit(*plain, sum)), 1e-9);

  // One batch of two rows: its rows are summed as the plain twin sums them.
  PlainModelHyperParams one = amlHyperParams(AML_FIXTURE_DELTA, 3, 150);
  one.fitHyperParams.fitBatchSize = 2;
  const auto oneBatch = makeAml(*he, *makeAmlPlain(one, amlFixtureText("large.csv")));
  const EncryptedData data2 = amlEncrypt(*oneBatch, both);
  ASSERT_EQ(data2.getNumBatches(), 1u);
  oneBatch->fit(data2);
  EXPECT_LT(amlMaxDiff(amlDecryptedRisks(*oneBatch), amlPlainFit(*plain, sum)), 1e-9);

  // A second fit trains on its own inputs, as the plain twin does.
  const auto again = makeAml(*he, *plain);
  again->fit(amlEncrypt(*again, input));
  EXPECT_LT(amlMaxDiff(amlDecryptedRisks(*again), amlPlainFit(*plain, input)), 1e-9);
  // The same model is fitted again without being encoded anew. Risks kept from the first fit would
  // add the first input to the second.
  again->fit(amlEncrypt(*again, second));
  EXPECT_LT(amlMaxDiff(amlDecryptedRisks(*again), amlPlainFit(*plain, second)), 1e-9);
}

// Without transfers the result has a closed form, (1 - delta) times the sum, so the model is
// checked here without its plain twin. Account 100, for example, has 1.0 and 0.8 and ends at 0.6 *
// 1.8 = 1.08.
TEST_F(AmlMockupTest, OneIterationWithoutTransfersScalesTheSummedInputs)
{
  const auto plain = makeAmlPlain(amlHyperParams(0.4, 1, 150), "");
  PlainModelHyperParams hp = amlHyperParams(0.4, 1, 150);
  hp.fitHyperParams.fitBatchSize = 1;
  hp.fitHyperParams.numberOfIterations = 2;
  const auto model = makeAml(*he, *makeAmlPlain(hp, ""));
  DoubleTensor both({1, 150, 2});
  for (int i = 0; i < 150; ++i) {
    both.at(0, i, 0) = 0.01 * i;
    both.at(0, i, 1) = 1 - 0.002 * i;
  }
  model->fit(amlEncrypt(*model, both));
  const DoubleTensor risks = amlDecryptedRisks(*model);
  ASSERT_EQ(risks.getShape(), (std::vector<int>{150, 1, 1}));
  for (int i = 0; i < 150; ++i)
    EXPECT_NEAR(risks.at(i, 0, 0), 0.6 * (both.at(0, i, 0) + both.at(0, i, 1)), 1e-12) << i;
}

TEST_F(AmlMockupTest, ZeroChunksCostNoMultiplication)
{
  // 150 accounts, chunks of 64: only accounts 0 and 1 receive, so one chunk of three has weights
  // in each iteration.
  const auto plain = makeAmlPlain(amlHyperParams(0.5, 2, 150), "5,0,10\n70,1,20\n149,0,5\n");
  const auto model = makeAml(*he, *plain);
  const EncryptedData data = amlEncrypt(*model, input);
  auto& mockup = dynamic_cast<MockupContext&>(*he);
  // Counting starts after the model and the input were encrypted, so only the operations of the
  // fit are included.
  mockup.startOperationCountTrack();
  model->fit(data);
  mockup.stopOperationCountTrack();
  // The expected total is 12 + 3 + 12 = 27. If the two chunks without incoming transfers were
  // multiplied as well, each iteration would count (3 + 3) * 3 and the total would be 39.
  const RunStats& stats = *mockup.getRunStats();
  // Per iteration: three (1 - delta) chunks and one weight chunk; the even iteration clears the
  // column's unknown slots (one more multiplication by a plaintext mask per tile).
  EXPECT_EQ(stats.getOperationCount(RunStats::MULTIPLY_PLAIN_RAW), (3 + 1) * 3 + 3 + (3 + 1) * 3);
  EXPECT_LT(amlMaxDiff(amlDecryptedRisks(*model), amlPlainFit(*plain, input)), 1e-12);
}

// Zero iterations keep the sum; a negative count is refused when the plain model is initialised
// (AmlPlainTest) and when a saved model is loaded (AmlPersistenceTest).
TEST_F(AmlMockupTest, NoIterationsKeepTheSum)
{
  {
    const auto plain = plainOf(0);
    const auto model = makeAml(*he, *plain);
    model->fit(amlEncrypt(*model, input));
    // Summing needs no multiplication, so the risks stay at the chain index the inputs were
    // encrypted at.
    EXPECT_EQ(model->getRisks()->getChainIndex(), model->getProfile().getBaseChainIndex());
    const DoubleTensor risks = amlDecryptedRisks(*model);
    ASSERT_EQ(risks.getShape(), (std::vector<int>{1, 150, 1}));
    EXPECT_LT(amlMaxDiff(risks, input), 1e-12);
  }
}

// Covers the calls that need a fit, then the state after one, and last the arguments that are
// refused. The order matters, because the model is fitted halfway through.
TEST_F(AmlMockupTest, RefusalsAndGuards)
{
  const auto plain = plainOf(1);
  const auto model = makeAml(*he, *plain);
  const std::string notFitted = "the model has not been fitted: no fit input was received; call fit first";
  EXPECT_FALSE(model->isFitted());
  EXPECT_EQ(errorOf<std::runtime_error>([&] { model->getUsedTiles(); }), "Aml.get_used_tiles: " + notFitted);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { model->decryptDecode(); }), "Aml.decrypt_decode: " + notFitted);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { model->getEncryptedInternals(); }),
            "Aml.get_encrypted_internals: " + notFitted);
  // A fit without any batch reaches fitEnd without input.
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              PlainModelHyperParams hp = amlHyperParams(0.5, 1, 150);
              hp.fitHyperParams.fitBatchSize = 1;
              // No batches are announced and none are given, so the two agree and the fit gets as
              // far as its end, where the missing input is noticed.
              hp.fitHyperParams.numberOfIterations = 0;
              const auto empty = makeAml(*he, *makeAmlPlain(hp, ""));
              empty->fit(EncryptedData(*he));
            }),
            "Aml.fit_end: " + notFitted);

  // Prediction is refused.
  const EncryptedData data = amlEncrypt(*model, input);
  // errorOf returns this text when nothing was thrown, so here it stands for success. The fit also
  // gives the checks further down the risks they read.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { model->fit(data.getBatch(0).getItems()); }), "<no exception>");
  EXPECT_TRUE(model->isFitted());
  EXPECT_NE(errorOf<std::runtime_error>([&] { model->predict(data.getBatch(0).getItems()); }), "<no exception>");

  // The internals share the risks.
  const std::shared_ptr<EncryptedData> internals = model->getEncryptedInternals();
  ASSERT_EQ(internals->getNumBatches(), 1u);
  // Compares pointers, not values: the internals hold the same tensor object as the model, so a
  // change made through one is seen through the other.
  EXPECT_EQ(internals->getBatch(0).getItem(0), model->getRisks());
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { model->getPlainModelFromDecodedInternals({}); }),
            "Aml.get_plain_model_from_decoded_internals: decoded internals are invalid.");
  // Exactly one decoded tensor is expected, so two are refused just like none, even though each
  // has a valid shape.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] {
              const auto t = std::make_shared<const DoubleTensor>(DoubleTensor({1, 150, 1}));
              model->getPlainModelFromDecodedInternals({t, t});
            }),
            "Aml.get_plain_model_from_decoded_internals: decoded internals are invalid.");

  // Another plain model type, and an input of another layout.
  TestLinearContent linear;
  linear.weights = {1.0};
  const auto other = std::make_shared<Aml>(*he);
  EXPECT_THROW(other->encodeEncrypt(*makeTestLinearPlain(linear), amlProfile(*he)), std::exception);
  // A failed encoding must not leave the model half set up.
  EXPECT_FALSE(other->isInitialized());
  const auto wrong = std::make_shared<CTileTensor>(*he);
  // Encrypted at the chain index the model expects, so that the layout is the only thing wrong: a
  // full 64 by 64 matrix where a repeated row of 150 accounts belongs.
  TTEncoder(*he).encodeEncrypt(*wrong, TTShape({64, 64, 1}), DoubleTensor({64, 64, 1}),
                               model->getProfile().getBaseChainIndex());
  EXPECT_THROW(model->fit({wrong}), std::invalid_argument);

  EXPECT_EQ(model->getModelModes(*plain).size(), 1u);
  EXPECT_EQ(model->getModelModes(*plain)[0].name, "Default");
  // Dimension 2 has tile size 1, in line with the tile sizes {64, 64, 1} of the risks.
  EXPECT_EQ(model->getModelModes(*plain)[0].degenerateDims, (std::vector<int>{2}));
  EXPECT_NE(std::dynamic_pointer_cast<AmlPlain>(model->getPlainModel()), nullptr);
}

TEST_F(AmlMockupTest, PredictIsRefused)
{
  const auto model = makeAml(*he, *plainOf(1));
  EncryptedData data = amlEncrypt(*model, input);
  // The base refuses a model in fit mode; predictImpl itself refuses too.
  EXPECT_THROW(model->predict(data.getBatch(0).getItems()), std::runtime_error);
  // The using-declarations make the constructors and predictImpl callable from the test, past the
  // checks in predict.
  struct Probe : Aml
  {
    using Aml::Aml;
    using Aml::predictImpl;
  };
  // Not encoded at all, which shows that the refusal needs no initialised model.
  Probe probe(*he);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { probe.predictImpl({}); }), "Aml.predict: predict is not supported.");
}

// The printed text is searched for its fixed parts only; neither the order of the lines nor the
// numbers in them are checked.
TEST_F(AmlMockupTest, VerbosePrintsTileSummaries)
{
  // Two iterations, so that the lines for #0 and #1 both appear.
  PlainModelHyperParams hp = amlHyperParams(0.5, 2, 150);
  hp.verbose = true;
  const auto model = makeAml(*he, *makeAmlPlain(hp, "1,0,3\n"));
  const EncryptedData data = amlEncrypt(*model, input);
  auto& mockup = dynamic_cast<MockupContext&>(*he);
  // Counts operations during the fit to prove that printing does not decrypt.
  mockup.startOperationCountTrack();
  testing::internal::CaptureStdout();
  model->fit(data);
  const std::string out = testing::internal::GetCapturedStdout();
  mockup.stopOperationCountTrack();
  // The summaries decrypt nothing.
  EXPECT_EQ(mockup.getRunStats()->getOperationCount(RunStats::DECRYPT), 0);
  for (const std::string line :
       {"Aml::fitImpl", "Received inputs", "Updated Risks", "Executing AML iteration #0", "Executing AML iteration #1",
        "Risks, after multiplying by (1-delta)", "Product of prevRisks and incomingWeightedTransactions",
        "Risks, after adding the product above"})
    EXPECT_NE(out.find(line), std::string::npos) << line;
}

TEST(AmlContextTest, ModelWithoutContextRefusesWhatNeedsOne)
{
  // Built without a context. Everything that needs one must fail with the same explanation, not
  // with a null access.
  Aml detached;
  const std::string msg = "Aml has no HE context: construct it on a context, or initialise it with a one-call encode "
                          "or encode_encrypt form, which creates one";
  EXPECT_EQ(errorOf<std::runtime_error>([&] { detached.getContextId(); }), msg);
  std::ostringstream out;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { detached.save(out); }), msg);
  const auto he = testMockup(4096, 6);
  const auto plain = makeAmlPlain(amlHyperParams(0.5, 1, 5), "");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { detached.encodeEncrypt(*plain, amlProfile(*he)); }), msg);
  // The refused encoding leaves no trace, so the model could still be initialised later.
  EXPECT_FALSE(detached.isInitialized());
  EXPECT_THROW(detached.decryptDecode(), std::runtime_error);
  EXPECT_FALSE(detached.isFitted());
}

TEST(AmlSealTest, ThreeIterationsOnSixtyFourSlots)
{
  // c = f = 8: ten accounts span two chunks in either layout.
  const auto he = testSeal(64, 5);
  // The graph has accounts with two senders (0, 1 and 9), accounts with one, and account 4, which
  // receives nothing.
  const std::string csv = "0,1,5\n1,2,3\n2,3,8\n3,0,2\n4,5,9\n5,6,1\n6,7,4\n7,8,6\n8,9,2\n9,0,7\n2,9,5\n6,1,3\n";
  const auto plain = makeAmlPlain(amlHyperParams(0.3, 3, 10), csv);
  const auto model = makeAml(*he, *plain);
  DoubleTensor input({1, 10, 1});
  for (int i = 0; i < 10; ++i)
    input.at(0, i, 0) = 0.05 + 0.09 * i;
  model->fit(amlEncrypt(*model, input));
  // Three iterations use 2 + 1 + 2 = 5 chain indexes, exactly what this context offers, so the
  // risks end at 0 and a fourth iteration would have no room.
  EXPECT_EQ(model->getRisks()->getChainIndex(), 0);
  const DoubleTensor expected = amlPlainFit(*plain, input);
  const DoubleTensor decrypted = amlDecryptedRisks(*model);
  ASSERT_EQ(decrypted.getShape(), (std::vector<int>{10, 1, 1}));
  // CKKS computes approximately, so the tolerance is far wider than the 1e-9 used on the mockup.
  EXPECT_LT(amlMaxDiff(decrypted, expected), 1e-3);
  AmlPlain trainedPlain(*plain);
  trainedPlain.fit({std::make_shared<const DoubleTensor>(input)});
  std::dynamic_pointer_cast<AmlPlain>(model->decryptDecode())->compareWeights(trainedPlain, false, 1e-3);
}

} // namespace
} // namespace orvane::test

namespace orvane::test {
namespace {

// Adds nothing of its own; it runs the inherited fixture under a separate suite name.
class AmlCompileTest : public SealPricedTest
{};

// Goes the whole way from a plain model to decrypted risks with settings chosen by compile:
// profile, context from the profile, empty model on the context, encoding, fit.
TEST_F(AmlCompileTest, CompileFindsAProfileTheModelRunsOn)
{
  const auto plain = makeAmlPlain(amlHyperParams(AML_FIXTURE_DELTA, 3, 5), amlFixtureText("small.csv"));
  const std::optional<HeProfile> profile = HeModel::compile(*plain, sealRequirements());
  // Asserted because compile may return no profile, and the lines below dereference it.
  ASSERT_TRUE(profile.has_value());
  EXPECT_EQ(profile->getModeName(), "Default");
  // Three iterations take five chain indexes.
  EXPECT_EQ(profile->getModelMeasures().chainIndexConsumedTotal, 5);
  // The context has to come from the profile that compile returned, since the model is encoded
  // with that same profile afterwards.
  const std::shared_ptr<HeContext> he = HeModel::createContext(*profile);
  const auto model = std::dynamic_pointer_cast<Aml>(plain->getEmptyHeModel(*he));
  model->encodeEncrypt(*plain, *profile);
  const DoubleTensor table = amlReference("small");
  model->fit(amlEncrypt(*model, amlReferenceRow(table, 0)));
  const DoubleTensor risks = amlDecryptedRisks(*model);
  ASSERT_EQ(risks.getShape(), (std::vector<int>{5, 1, 1}));
  // Column 4 of the reference holds the risks after three iterations, and an odd count ends as a
  // column, so the account is the first index.
  for (int i = 0; i < 5; ++i)
    EXPECT_NEAR(risks.at(i, 0, 0), table.at(i, 4), 1e-3);
}

} // namespace
} // namespace orvane::test
