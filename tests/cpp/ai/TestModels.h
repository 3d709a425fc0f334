#pragma once

// The test model pair of the AI framework tests (shared by later model tests, and built into the
// test-only Python module of tests/python/support): a plain linear scorer y = x·w + b over F
// features and its encrypted twin, with the contexts and profiles the tests run them on.
//
// Content: a ".json" document {"weights": [w_1..w_F], "bias": b} with the optional keys "inputs"
// (1 or 2; with 2 inputs y = (x1 + x2)·w + b), "depth" (extra chain indexes the encrypted twin
// consumes after its product), "scale" (the scale factor of the twin's inputs and outputs) and
// "batchSize" (a fixed batch size: the input shapes hold it instead of -1; used with
// modelSpecifiedFixedBatchSize).
//
// Knobs of the profile-search tests: "modes" (the mode list, in place of the two below) and
// "topChainIndexWeights" (a model bug: the twin prepares its weights at the top chain index rather
// than at the profile's base chain index).
//
// Inputs in predict mode: one or two tensors [-1, F] (batch dimension 0); output [-1, 1]. In fit
// mode (trainable): samples [-1, F] and labels [-1, 1]; the plain model runs one gradient step of
// the squared error per round, the twin counts its calls.
//
// The twin lays a tile layout [b, f] out over (samples, features): the product with w (duplicated
// along the samples) is followed by a sum over the features. Modes: "Default" (batch in tile
// dimension 0) and "Degenerate" (the same with tile dimension 0 degenerate). A tile layout of more
// than two dimensions keeps samples and features in its first two; the others hold a single copy
// (an unmapped packed dimension of original size 1). In a simulation whose context raised its abort
// flag, the twin's forward pass throws HeModelAbort.

#include "ai/model/HeModel.h"
#include "ai/model/PlainModel.h"
#include "ai/profile/HeProfile.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "math/tensor/DoubleTensor.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane::test {

/// The content of a test model.
struct TestLinearContent
{
  std::vector<double> weights;
  double bias = 0;
  int numInputs = 1;
  int extraDepth = 0;
  double scale = 1;
  std::optional<int> batchSize;
  /// The modes the twin offers; empty: "Default" and "Degenerate".
  std::vector<ModelMode> modes;
  /// The twin prepares its weights at the top chain index (a chain-index bug).
  bool topChainIndexWeights = false;
  /// The twin's initialisation fails on a layout whose feature dimension (1) has this tile size.
  std::optional<int> refusedFeatureTileSize;

  /// Returns the ".json" document.
  std::string toJson() const;
};

/// TestLinearPlain is the plain linear scorer.
class TestLinearPlain : public PlainModel
{
public:
  std::string getClassName() const override { return "TestLinearPlain"; }
  std::vector<PlainTensorMetadata> getInputsPlainTensorMetadata() const override;
  std::shared_ptr<HeModel> getEmptyHeModel(const HeContext& he) const override;

  /// Returns the content read (validateInit first).
  const TestLinearContent& getContent() const;
  /// Number of fitImpl rounds run.
  int getFitCalls() const { return fitCalls; }

protected:
  void doInit(const PlainModelHyperParams& hp, const Streams& streams,
              const std::vector<std::string>& fileNames) override;
  Tensors predictImpl(const Tensors& inputs) const override;
  void fitImpl(const Tensors& inputs) override;

private:
  TestLinearContent content;
  int fitCalls = 0;
};

/// TestLinearHe is the encrypted twin (saved class name "TestLinear", registered).
class TestLinearHe : public HeModel
{
public:
  explicit TestLinearHe(const HeContext& he) : HeModel(he) {}
  /// A twin bound to no context (the one-call forms create it).
  TestLinearHe() = default;

  std::string getClassNameImpl() const override { return "TestLinear"; }
  void init(const PlainModel& plain, const HeProfile& profile, const Tensors& inputs) override;
  std::vector<ModelMode> getModelModes(const PlainModel& plain) const override;
  std::map<int32_t, int32_t> getUsedTiles() const override;
  std::shared_ptr<PlainModel> getPlainModel() const override;
  /// The twin takes the lazy modes, so that the framework's own rules for them can be tested.
  bool supportsLazyMode() const override { return true; }
  /// Returns the plain model of the (decrypted) weights of a model initialised in fit mode; the
  /// base's refusal otherwise.
  std::shared_ptr<PlainModel> decryptDecode() const override;
  void saveImpl(std::ostream& stream) const override;
  void loadImpl(std::istream& stream) override;

  // What the twin saw, for the tests.
  /// The original size of the samples dimension of the last forward pass's input.
  int getLastPredictBatchSize() const { return lastPredictBatchSize; }
  int getFitCalls() const { return fitCalls; }
  int getFitBatchEnds() const { return fitBatchEnds; }
  int getFitEnds() const { return fitEnds; }
  /// The number of fitBatchEnd calls made before each fitImpl call.
  const std::vector<int>& getFitBatchEndsBeforeEachCall() const { return fitBatchEndsBefore; }

protected:
  std::vector<std::shared_ptr<CTileTensor>> predictImpl(const CTensors& inputs) const override;
  void fitImpl(const CTensors& inputs) override;
  void fitBatchEnd() override { ++fitBatchEnds; }
  void fitEnd() override { ++fitEnds; }

private:
  TestLinearContent content;
  std::shared_ptr<CTileTensor> encryptedWeights;
  mutable int lastPredictBatchSize = -1;
  int fitCalls = 0;
  int fitBatchEnds = 0;
  int fitEnds = 0;
  std::vector<int> fitBatchEndsBefore;

  // buildWeights encrypts the weights (encrypted profiles) at the weights' chain index.
  void buildWeights();
  // weightsChainIndex is the base chain index (the top one with the topChainIndexWeights knob).
  int weightsChainIndex() const;
  // weightsAt returns the weights as a tensor of the tile layout's order.
  DoubleTensor weightsAt(int order) const;
};

/// Returns an initialised plain model of the content, read from a ".json" stream.
std::shared_ptr<TestLinearPlain> makeTestLinearPlain(const TestLinearContent& content,
                                                     const PlainModelHyperParams& hp = PlainModelHyperParams());

/// Returns the plain model's outputs.
std::vector<std::shared_ptr<const DoubleTensor>> plainPredict(const PlainModel& plain,
                                                              const std::vector<DoubleTensor>& inputs);

// ---- Contexts ----

/// An initialised "Mockup_Mockup" context (exact values).
std::shared_ptr<HeContext> testMockup(int slots = 16, int depth = 6);
/// A bootstrappable mockup context that bootstraps to targetChainIndex from minChainIndex.
std::shared_ptr<HeContext> testBootstrappableMockup(int slots, int depth, int targetChainIndex, int minChainIndex);
/// A small insecure "SEAL_CKKS" context (tolerance 1e-3).
std::shared_ptr<HeContext> testSeal(int slots = 512, int depth = 3);
/// An initialised EmptyContext that counts operations.
std::shared_ptr<EmptyContext> testEmpty(int slots = 16, int depth = 6);

/// Returns a profile for the context: its requirement, tile layout {batchTile, featureTile}, the
/// mode, batch dimension 0, the encryption flag, and the context's type name.
HeProfile testProfile(const HeContext& he, int batchTile, int featureTile, const std::string& modeName = "Default",
                      bool encrypted = false, LazyMode lazyMode = NONE);

/// Returns a circuit profile for the context (as testProfile, mode "Default", circuit
/// optimisation on) with the scheduling strategy and the CPU and GPU worker counts given.
HeProfile testCircuitProfile(const HeContext& he, int batchTile, int featureTile, bool encrypted,
                             const std::string& strategy = "", int threads = 2, int gpuWorkers = 0);

/// Returns a tensor [n, F] with distinct values.
DoubleTensor testSamples(int n, int features, double offset = 0);

} // namespace orvane::test
