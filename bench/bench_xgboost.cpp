// Benchmarks of the encrypted gradient-boosted trees: 3 classes x 10 trees of depth 3 over 8
// features (thresholds drawn from 12 values per feature, so comparisons recur across trees; stored
// thresholds, gRep 3, fRep 1).
//  - BM_XgbPredictBlock: "SEAL_CKKS" with 16384 slots (n = 32768, 15 levels of 40 bits), the latency
//    of one block of 16384 samples, in memory and read from a FileStorage; peak resident memory
//    above the model's base during the prediction, and per tree the storage read time.
//  - BM_XgbComparisons: the empty context, comparisons computed per block with numberOfCachedNodes
//    0, 10 and 100 against the target (distinct cached pairs plus uncached nodes).

#include "ai/decision_tree/DTree.h"
#include "ai/decision_tree/DTreeCache.h"
#include "ai/decision_tree/DTreeNode.h"
#include "ai/decision_tree/XGBoost.h"
#include "ai/decision_tree/XGBoostPlain.h"
#include "ai/io/ModelIoEncoder.h"
#include "ai/model/PlainModelHyperParams.h"
#include "ai/profile/HeProfile.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/utils/FileStorage.h"
#include "hebase/utils/SaveableHeader.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/EncryptedData.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace orvane;

constexpr int XGB_SLOTS = 16384;
constexpr int XGB_FEATURES = 8;
constexpr int XGB_LEVELS = 15;
constexpr int XGB_CLASSES = 3;
constexpr int XGB_TREES = 10;
constexpr int XGB_DEPTH = 3;

// xgbDocument returns the ensemble as a model document: full trees in heap order, seeded features
// and thresholds from a grid of 12 per feature.
std::string xgbDocument()
{
  std::mt19937 g(68);
  const int internal = (1 << XGB_DEPTH) - 1;
  const int n = 2 * internal + 1;
  std::ostringstream trees;
  std::ostringstream info;
  trees.precision(17);
  for (int t = 0; t < XGB_CLASSES * XGB_TREES; ++t) {
    std::ostringstream left, right, split, cond;
    for (int i = 0; i < n; ++i) {
      const char* sep = i == 0 ? "" : ", ";
      const bool leaf = i >= internal;
      left << sep << (leaf ? -1 : 2 * i + 1);
      right << sep << (leaf ? -1 : 2 * i + 2);
      split << sep << (leaf ? 0 : static_cast<int>(g() % XGB_FEATURES));
      cond << sep << (leaf ? (static_cast<double>(g() % 200) - 100) / 400 : (1 + static_cast<double>(g() % 12)) / 13);
    }
    trees << (t == 0 ? "" : ", ") << R"({"left_children": [)" << left.str() << R"(], "right_children": [)"
          << right.str() << R"(], "split_indices": [)" << split.str() << R"(], "split_conditions": [)" << cond.str()
          << R"(], "tree_param": {"num_feature": ")" << XGB_FEATURES << R"("}})";
    info << (t == 0 ? "" : ", ") << t % XGB_CLASSES;
  }
  return R"({"learner": {"gradient_booster": {"model": {"trees": [)" + trees.str() + R"(], "tree_info": [)" +
         info.str() + "]}}}}";
}

std::shared_ptr<XGBoostPlain> xgbPlain(int cachedNodes)
{
  PlainModelHyperParams hp;
  hp.storeThresholds = true;
  hp.gRep = 3;
  hp.fRep = 1;
  hp.numberOfCachedNodes = cachedNodes;
  auto plain = std::make_shared<XGBoostPlain>();
  plain->init(hp, {std::make_shared<std::istringstream>(xgbDocument())}, {"model.json"});
  return plain;
}

HeProfile xgbProfile(const HeContext& he)
{
  return HeProfile::createForTest(he.getHeConfigRequirement(), TTShape({he.slotCount(), 1}), "DEFAULT", 0, true, false,
                                  NONE, he.getContextFileHeaderCode());
}

DoubleTensor xgbSamples(int n)
{
  std::mt19937 g(11);
  std::uniform_real_distribution<double> u(0, 1);
  DoubleTensor x({n, XGB_FEATURES});
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < XGB_FEATURES; ++c)
      x.at(r, c) = u(g);
  return x;
}

// xgbStatusKb reads a field of /proc/self/status in kB.
double xgbStatusKb(const std::string& field)
{
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0)
      return std::stod(line.substr(field.size() + 1));
  return 0;
}

// xgbResetPeak restarts the peak resident size of the process.
void xgbResetPeak()
{
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

// One block through the ensemble: arg storage (0 in memory, 1 read from a FileStorage).
void BM_XgbPredictBlock(benchmark::State& state)
{
  const bool stored = state.range(0) != 0;
  static const std::shared_ptr<HeContext> he =
      HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(XGB_SLOTS, XGB_LEVELS, 40, 20));
  const auto plain = xgbPlain(10);
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("orvane_bench_xgb_" + std::to_string(::getpid()))).string();
  std::shared_ptr<XGBoost> model;
  std::shared_ptr<ModelIoEncoder> encoder;
  if (stored) {
    XGBoost writer(*he, nullptr);
    writer.attachOutputStorage(std::make_shared<FileStorage>(dir, true));
    writer.encodeEncrypt(*plain, xgbProfile(*he));
    writer.flushToStorage();
    encoder = std::make_shared<ModelIoEncoder>(writer);
    model = std::make_shared<XGBoost>(*he, nullptr);
    model->attachInputStorage(std::make_shared<FileStorage>(dir, false));
  } else {
    model = std::make_shared<XGBoost>(*he, nullptr);
    model->encodeEncrypt(*plain, xgbProfile(*he));
    encoder = std::make_shared<ModelIoEncoder>(*model);
  }
  EncryptedData inputs(*he);
  encoder->encodeEncrypt(inputs, {std::make_shared<DoubleTensor>(xgbSamples(XGB_SLOTS))});
  const double base = xgbStatusKb("VmRSS");
  xgbResetPeak();
  for (auto _ : state) {
    EncryptedData outputs(*he);
    model->predict(outputs, inputs);
  }
  state.counters["peak MB above base"] = (xgbStatusKb("VmHWM") - base) / 1024;
  state.counters["s per sample"] =
      benchmark::Counter(static_cast<double>(state.iterations() * XGB_SLOTS),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
  if (stored) {
    // The storage read time per tree: open, read the class index and load the tree.
    FileStorage storage(dir, false);
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& name : model->getTreeBufferNames()) {
      std::unique_ptr<Buffer> buffer = storage.openForRead(name);
      buffer->in().ignore(4);
      DTree tree(*he);
      tree.load(buffer->in());
      buffer->close();
    }
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    state.counters["ms read per tree"] = took.count() / static_cast<double>(model->getTreeBufferNames().size());
    std::filesystem::remove_all(dir);
  }
}
BENCHMARK(BM_XgbPredictBlock)
    ->ArgName("storage")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Comparisons computed for one block on the empty context: arg numberOfCachedNodes.
void BM_XgbComparisons(benchmark::State& state)
{
  const int cachedNodes = static_cast<int>(state.range(0));
  auto he = std::make_shared<EmptyContext>();
  he->init(HeConfigRequirement::insecure(XGB_SLOTS, XGB_LEVELS, 40, 20));
  const auto plain = xgbPlain(cachedNodes);
  XGBoost model(*he, nullptr);
  model.encodeEncrypt(*plain, xgbProfile(*he));
  const ModelIoEncoder encoder(model);
  EncryptedData inputs(*he);
  encoder.encodeEncrypt(inputs, {std::make_shared<DoubleTensor>(xgbSamples(XGB_SLOTS))});
  for (auto _ : state) {
    EncryptedData outputs(*he);
    model.predict(outputs, inputs);
  }
  // Computed: every uncached node, and the cached nodes that computed their entry's result.
  int computed = 0;
  int uncached = 0;
  for (const auto& treesOfClass : model.getTrees())
    for (const auto& tree : treesOfClass)
      for (const auto& node : tree->getAllNodes()) {
        const bool isUncached = node->getCode().empty();
        uncached += isUncached ? 1 : 0;
        computed += isUncached || node->getResultCalculated() ? 1 : 0;
      }
  state.counters["internal nodes"] = plain->getNumInternalNodes();
  state.counters["comparisons"] = computed;
  state.counters["target"] = static_cast<double>(uncached) + static_cast<double>(model.getCache()->getEntries().size());
}
BENCHMARK(BM_XgbComparisons)
    ->ArgName("cached")
    ->Arg(0)
    ->Arg(10)
    ->Arg(100)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace
