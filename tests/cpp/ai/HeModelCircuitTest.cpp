// The circuit path of the HE model: recorded once, replayed per prediction, also after a cached
// circuit file was reloaded and after the model was saved and loaded.

#include "TestModels.h"
#include "ai/io/ModelIoEncoder.h"
#include "ai/model/ModelLoaders.h"
#include "circuit/graph/Circuit.h"
#include "circuit/schedule/Schedule.h"
#include "common/ErrorText.h"
#include "hebase/BootstrapConfig.h"
#include "hebase/utils/FileUtils.h"
#include "hebase/utils/InternalFlags.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/EncryptedData.h"
#include "math/tile/TTEncoder.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orvane::test {
namespace {

// CircuitProbeHe shows the schedule a circuit initialisation computed.
class CircuitProbeHe : public TestLinearHe
{
public:
  using TestLinearHe::TestLinearHe;
  // Dereferences the schedule, so call it after an initialisation with a circuit profile has
  // succeeded.
  const circuit::Schedule& getSchedule() const { return *schedule; }
};

// CircuitFlags restores the circuit-file switches and path when the test ends.
class CircuitFlags
{
public:
  // Captures the path alone; the destructor sets the three switches to false whatever they were
  // before. Declare the guard before changing a flag, so that an early return from a failed ASSERT
  // also restores them.
  CircuitFlags() : path(orvaneInternalFlags().cachedCircuitFile) {}
  ~CircuitFlags()
  {
    InternalFlags& flags = orvaneInternalFlags();
    flags.saveCircuitToFile = false;
    flags.loadCircuitFromFile = false;
    flags.circuitEncodeWithMTile = false;
    flags.cachedCircuitFile = path;
  }
  CircuitFlags(const CircuitFlags&) = delete;
  CircuitFlags& operator=(const CircuitFlags&) = delete;

private:
  std::string path;
};

// Weights rise in steps of 0.25 from -1.1, so ten features run from -1.1 to 1.15 and cover both
// signs. The feature count sets the input width, so samples must have the same number of columns.
TestLinearContent circuitContent(int features = 10)
{
  TestLinearContent content;
  for (int f = 0; f < features; ++f)
    content.weights.push_back(0.25 * f - 1.1);
  content.bias = 0.4;
  return content;
}

// Initialises the model with the profile (encode or encodeEncrypt as the profile says).
void circuitInit(HeModel& model, const PlainModel& plain, const HeProfile& profile)
{
  if (profile.getIsModelEncrypted())
    model.encodeEncrypt(plain, profile);
  else
    model.encode(plain, profile);
}

// Encrypts x with the model's encoder, predicts and decrypts the single output.
DoubleTensor circuitPredict(const HeModel& model, const DoubleTensor& x)
{
  // The encoder comes from the model itself, so input and output follow the layout the model was
  // initialised with. The model is const here, which lets callers predict repeatedly on one
  // instance.
  const ModelIoEncoder encoder = model.createModelIoEncoder();
  EncryptedData in(model.getHeContext());
  encoder.encodeEncrypt(in, {std::make_shared<DoubleTensor>(x)});
  EncryptedData out(model.getHeContext());
  model.predict(out, in);
  return *encoder.decryptDecodeOutput(out);
}

// Returns the largest absolute element difference. A shape mismatch is recorded as a test failure,
// and the loop stops at the shorter vector so that it never reads past an end.
double circuitWorstDiff(const DoubleTensor& a, const DoubleTensor& b)
{
  EXPECT_EQ(a.getShape(), b.getShape());
  const std::vector<double> va = a.getFlattened();
  const std::vector<double> vb = b.getFlattened();
  double worst = 0;
  for (std::size_t i = 0; i < va.size() && i < vb.size(); ++i)
    worst = std::max(worst, std::abs(va[i] - vb[i]));
  return worst;
}

// Builds a mockup context with automatic bootstrapping, using chain index 2 as the minimum for
// bootstrapping and 6 as the target. The requirement has to be complete before the context is
// created from it.
std::shared_ptr<HeContext> circuitBootstrappableMockup()
{
  HeConfigRequirement req = HeConfigRequirement::insecure(16, 8, 40, 10);
  req.bootstrappable = true;
  req.automaticBootstrapping = true;
  BootstrapConfig bs;
  bs.targetChainIndex = 6;
  bs.minChainIndexForBootstrapping = 2;
  req.bootstrapConfig = bs;
  return HeContext::create("Mockup_Mockup", req);
}

// One configuration of the comparison below: the context, the profile settings, the encoding
// switch, the OpenMP thread count in force while recording, and the tolerance for every comparison
// of the row.
struct CircuitRow
{
  std::string name;
  std::shared_ptr<HeContext> he;
  int featureTile;
  bool encrypted;
  std::string strategy;
  bool mtile;
  int recordingThreads;
  double eps;
};

// Each row initialises two models from the same plain model, one regular and one with a circuit,
// and compares the circuit predictions with both the plain result and the regular one.
TEST(HeModelCircuitTest, PredictsAsTheRegularModel)
{
  const auto mockup = testMockup(16);
  const auto seal = testSeal(512);
  // The feature tile goes with the slot count, as the other tile size is 4: 4 x 4 = 16 for the
  // mockup and 4 x 128 = 512 for SEAL. The SEAL rows allow 1e-3 because encrypted arithmetic is
  // approximate.
  const std::vector<CircuitRow> rows = {
      {"mockup", mockup, 4, false, "", false, 1, 1e-9},
      {"mockup, encrypted weights", mockup, 4, true, "", false, 1, 1e-9},
      {"mockup, MTile encoding", mockup, 4, false, "", true, 1, 1e-9},
      {"mockup, encrypted weights, 4 recording threads", mockup, 4, true, "", false, 4, 1e-9},
      {"bootstrappable mockup", circuitBootstrappableMockup(), 4, true, "", false, 1, 1e-9},
      {"seal", seal, 128, false, "", false, 1, 1e-3},
      {"seal, encrypted weights, emb", seal, 128, true, "emb", false, 1, 1e-3},
      {"seal, dev_pres, 4 recording threads", seal, 128, false, "dev_pres", false, 4, 1e-3},
  };
  const auto plain = makeTestLinearPlain(circuitContent());
  // Three samples fit the batch tile of 4, which the circuit path must not exceed.
  const DoubleTensor x = testSamples(3, 10);
  const DoubleTensor expected = *plainPredict(*plain, {x}).at(0);
  for (const CircuitRow& row : rows) {
    SCOPED_TRACE(row.name);
    // The guard lives inside the loop, so the MTile switch of one row does not reach the next.
    CircuitFlags restore;
    orvaneInternalFlags().circuitEncodeWithMTile = row.mtile;
    TestLinearHe regular(*row.he);
    // Starting from the circuit profile and switching the optimisation off keeps tile sizes and
    // weight encryption equal, leaving the circuit as the intended difference.
    HeProfile regularProfile = testCircuitProfile(*row.he, 4, row.featureTile, row.encrypted);
    regularProfile.setNoCircuitOptimization();
    circuitInit(regular, *plain, regularProfile);

    TestLinearHe model(*row.he);
    // The thread count is process-wide, so it is changed just for the recording and put back
    // before any prediction.
    const int threads = omp_get_max_threads();
    omp_set_num_threads(row.recordingThreads);
    circuitInit(model, *plain, testCircuitProfile(*row.he, 4, row.featureTile, row.encrypted, row.strategy));
    omp_set_num_threads(threads);
    EXPECT_TRUE(model.getIsCircuitOptimization());
    // A circuit model does not count as initialised in the regular sense, although it can predict;
    // code that asks isInitialized must allow for this.
    EXPECT_FALSE(model.isInitialized());
    EXPECT_GT(model.getCircuit().getNumNodes(), 0);

    const DoubleTensor viaCircuit = circuitPredict(model, x);
    EXPECT_LE(circuitWorstDiff(viaCircuit, expected), row.eps);
    EXPECT_LE(circuitWorstDiff(viaCircuit, circuitPredict(regular, x)), row.eps);
    // The runner is ready for the next prediction.
    EXPECT_LE(circuitWorstDiff(circuitPredict(model, x), expected), row.eps);
  }
}

// Both refusals must leave the object reusable, so each row goes on to initialise the same model
// with a regular profile.
TEST(HeModelCircuitTest, RefusesTrainingAndTwoInputsAndLeavesTheModelUninitialised)
{
  const auto he = testMockup(16);
  struct Row
  {
    const char* name;
    TestLinearContent content;
    bool trainable;
    std::string cause;
  };
  TestLinearContent twoInputs = circuitContent(4);
  twoInputs.numInputs = 2;
  const Row rows[] = {
      {"trainable", circuitContent(4), true, "Fit is not yet supported for a model with circuit optimization"},
      {"two inputs", twoInputs, false,
       "Circuit optimization is currently only supported for a model with a single input for predict"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PlainModelHyperParams hp;
    hp.trainable = row.trainable;
    const auto plain = makeTestLinearPlain(row.content, hp);
    TestLinearHe model(*he);
    // The expected text is a general prefix naming the model, followed by the specific cause from
    // the row.
    EXPECT_EQ(errorOf<std::runtime_error>([&] { model.encodeEncrypt(*plain, testCircuitProfile(*he, 4, 4, true)); }),
              "Initializing TestLinear with circuit optimization failed: " + row.cause);
    EXPECT_NO_THROW(model.validateNotInit());
    // The same plain model is accepted without the circuit, which shows that the refusal concerns
    // the circuit path and not the content.
    EXPECT_NO_THROW(model.encodeEncrypt(*plain, testProfile(*he, 4, 4, "Default", true)));
  }
}

TEST(HeModelCircuitTest, UnknownStrategyIsRefusedExceptOnTheMockup)
{
  const auto plain = makeTestLinearPlain(circuitContent(4));
  const auto seal = testSeal(512);
  TestLinearHe onSeal(*seal);
  // Comparing the whole message pins both the outer prefix and the inner cause that names the
  // given strategy.
  const std::string message =
      errorOf<std::runtime_error>([&] { onSeal.encode(*plain, testCircuitProfile(*seal, 4, 128, false, "fifo")); });
  EXPECT_EQ(message, "Initializing TestLinear with circuit optimization failed: HeModel.init_circuit: unrecognized "
                     "circuit scheduling strategy. Given strategy: fifo");
  // The cause travels nested.
  try {
    // The failure is provoked again because errorOf yields just the text, while the nested
    // exception has to be examined on the caught object.
    onSeal.encode(*plain, testCircuitProfile(*seal, 4, 128, false, "fifo"));
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    // rethrow_if_nested does nothing when no exception is nested, so EXPECT_THROW fails if the
    // cause was lost.
    EXPECT_THROW(std::rethrow_if_nested(e), std::runtime_error);
  }

  const auto mockup = testMockup(16);
  CircuitProbeHe onMockup(*mockup);
  // The mockup takes the same unknown strategy; the trailing 3 asks for three workers, as the size
  // check below confirms.
  onMockup.encode(*plain, testCircuitProfile(*mockup, 4, 4, false, "fifo", 3));
  const circuit::Schedule& schedule = onMockup.getSchedule();
  // The single-thread recorded scheduler: every node on worker 0.
  ASSERT_EQ(schedule.workerAssignments.size(), 3u);
  // Worker 0 holding as many entries as the circuit has nodes leaves the other workers idle.
  EXPECT_EQ(schedule.workerAssignments[0].size(), static_cast<std::size_t>(schedule.circuit.getNumNodes()));
  EXPECT_TRUE(schedule.workerAssignments[1].empty());
  const DoubleTensor x = testSamples(4, 4);
  EXPECT_LE(circuitWorstDiff(circuitPredict(onMockup, x), *plainPredict(*plain, {x}).at(0)), 1e-9);
}

// With a worker count of -1 the schedule sizes itself: the 2 GPU workers asked for come first,
// then the CPU workers.
TEST(HeModelCircuitTest, WorkersAreTheGpuWorkersThenOnePerCpu)
{
  const auto he = testMockup(16);
  CircuitProbeHe model(*he);
  model.encode(*makeTestLinearPlain(circuitContent(4)), testCircuitProfile(*he, 4, 4, false, "", -1, 2));
  const std::vector<circuit::WorkerMetadata>& workers = model.getSchedule().workerMetadata;
  // hardware_concurrency may return 0 when the count is unknown, so at least one CPU worker is
  // expected.
  const int cpus = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  ASSERT_EQ(workers.size(), static_cast<std::size_t>(2 + cpus));
  for (int i = 0; i < 2 + cpus; ++i) {
    SCOPED_TRACE(i);
    // Device ids restart at 0 for the CPUs. With 8 CPUs there are 10 workers: indices 0 and 1 are
    // GPUs 0 and 1, and index 2 is CPU 0.
    EXPECT_EQ(workers[i].deviceType, i < 2 ? DEVICE_GPU : DEVICE_CPU);
    EXPECT_EQ(workers[i].deviceId, i < 2 ? i : i - 2);
  }
}

// One model records and saves its circuit, a second loads it and must agree with the first, then
// models that do not match the file must be refused.
TEST(HeModelCircuitTest, CachedCircuitFileIsReloadedAndAnotherModelsFileIsRefused)
{
  CircuitFlags restore;
  InternalFlags& flags = orvaneInternalFlags();
  const std::string dir = FileUtils::createUniqueTempDir();
  // A path in a fresh directory ensures that the file found later was written by this test.
  flags.cachedCircuitFile = dir + "/cached_circuit.bin";
  const auto he = testMockup(16);
  const auto plain = makeTestLinearPlain(circuitContent());
  const DoubleTensor x = testSamples(4, 10);

  flags.saveCircuitToFile = true;
  TestLinearHe recorded(*he);
  testing::internal::CaptureStdout();
  recorded.encode(*plain, testCircuitProfile(*he, 4, 4, false));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Saving circuit to file '" + flags.cachedCircuitFile + "' . . .\n");
  EXPECT_TRUE(FileUtils::fileExists(flags.cachedCircuitFile));
  // Saving is switched off before loading is switched on, so the later encodes read the file
  // without writing it again.
  flags.saveCircuitToFile = false;

  flags.loadCircuitFromFile = true;
  TestLinearHe reloaded(*he);
  testing::internal::CaptureStdout();
  reloaded.encode(*plain, testCircuitProfile(*he, 4, 4, false));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Loading circuit from file '" + flags.cachedCircuitFile + "' . . .\n");
  // Both models run the same circuit on the same mockup, hence a tighter bound than the 1e-9 used
  // against plain results.
  EXPECT_LE(circuitWorstDiff(circuitPredict(reloaded, x), circuitPredict(recorded, x)), 1e-12);

  // Models whose circuit would not fit the file: another input layout, another requirement.
  struct Row
  {
    const char* name;
    std::shared_ptr<HeContext> he;
    int features;
    std::string reason;
  };
  // Each row changes one property of the recorded model: 6 features in place of 10 in the same
  // context, or 10 features in a context of another depth.
  const Row rows[] = {
      {"another feature count", he, 6, "differs from the model's input layout"},
      {"another context depth", testMockup(16, 7), 10, "recorded for another HE configuration requirement"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestLinearHe other(*row.he);
    testing::internal::CaptureStdout();
    const std::string message = errorOf<std::runtime_error>([&] {
      other.encode(*makeTestLinearPlain(circuitContent(row.features)), testCircuitProfile(*row.he, 4, 4, false));
    });
    // The text is dropped, but the capture must still be ended, since GoogleTest allows one stdout
    // capture at a time and the next row starts another.
    testing::internal::GetCapturedStdout();
    // Calling rfind with position 0 tests for a prefix. The reason is then searched anywhere in
    // the message, so the wording around it may vary.
    EXPECT_EQ(message.rfind("Initializing TestLinear with circuit optimization failed: The cached circuit file '" +
                                flags.cachedCircuitFile + "' does not belong to this model: ",
                            0),
              0u)
        << message;
    EXPECT_NE(message.find(row.reason), std::string::npos) << message;
    EXPECT_NO_THROW(other.validateNotInit());
  }
  FileUtils::removeDir(dir);
}

// The input is encoded by hand to get a batch of 8 over a tile of 4, which needs two tiles along
// the first dimension where the circuit takes one.
TEST(HeModelCircuitTest, BatchOverOneTileIsRefusedWithTheShapeMessage)
{
  const auto he = testMockup(16);
  TestLinearHe model(*he);
  model.encode(*makeTestLinearPlain(circuitContent(4)), testCircuitProfile(*he, 4, 4, false));
  TTShape shape({4, 4});
  shape.getDim(0).setOriginalSize(8);
  shape.getDim(1).setOriginalSize(4);
  auto x = std::make_shared<CTileTensor>(*he);
  // Taking the chain index from the model's input metadata keeps the batch size as the one thing
  // wrong with this input.
  TTEncoder(*he).encodeEncrypt(*x, shape, testSamples(8, 4), model.getInputsHeTensorMetadata().at(0).chainIndex);
  testing::internal::CaptureStderr();
  EXPECT_EQ(errorOf<std::runtime_error>([&] { model.predict(HeModel::CTensors{x}); }),
            "Running TestLinear with circuit optimization failed: Circuit optimization can be used only with number of "
            "elements not exceeding the batch size");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), ""); // the message says it all
  // The runner is untouched: the next prediction runs.
  const DoubleTensor small = testSamples(4, 4);
  // Four samples fill the batch tile exactly, so this is the largest batch accepted, run on the
  // very model that has just refused one.
  EXPECT_LE(circuitWorstDiff(circuitPredict(model, small),
                             *plainPredict(*makeTestLinearPlain(circuitContent(4)), {small}).at(0)),
            1e-9);
}

// The round trip goes through a memory stream and returns the model by its base type, so the
// circuit has to come back without the caller knowing the concrete class.
TEST(HeModelCircuitTest, SavedModelPredictsAfterLoadWithoutRecording)
{
  const auto he = testSeal(512);
  const auto plain = makeTestLinearPlain(circuitContent());
  TestLinearHe model(*he);
  model.encodeEncrypt(*plain, testCircuitProfile(*he, 4, 128, true));
  std::stringstream saved;
  model.save(saved);

  const std::shared_ptr<HeModel> loaded = loadHeModel(*he, saved);
  EXPECT_TRUE(loaded->getIsCircuitOptimization());
  // Equal node counts are a quick sign that the stored circuit was restored; the predictions below
  // check that it also computes the same result.
  EXPECT_EQ(loaded->getCircuit().getNumNodes(), model.getCircuit().getNumNodes());
  const DoubleTensor x = testSamples(3, 10);
  EXPECT_LE(circuitWorstDiff(circuitPredict(*loaded, x), *plainPredict(*plain, {x}).at(0)), 1e-3);
  EXPECT_LE(circuitWorstDiff(circuitPredict(*loaded, x), circuitPredict(model, x)), 1e-3);
}

// The report goes to stdout, so the capture has to surround the encode call.
TEST(HeModelCircuitTest, VerboseInitialisationReportsTheRecording)
{
  const auto he = testMockup(16);
  PlainModelHyperParams hp;
  hp.verbose = true;
  TestLinearHe model(*he);
  testing::internal::CaptureStdout();
  model.encode(*makeTestLinearPlain(circuitContent(4), hp), testCircuitProfile(*he, 4, 4, false));
  const std::string out = testing::internal::GetCapturedStdout();
  // The opening lines must come first and in this order, while the statistics may stand anywhere
  // after them.
  EXPECT_EQ(out.rfind("Starting to record circuit.\nCircuit context imitates:\n", 0), 0u) << out;
  EXPECT_NE(out.find("Post optimization statistics\n"), std::string::npos);
}

} // namespace
} // namespace orvane::test
