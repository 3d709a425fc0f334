// HeLayer traces: what the forward, backward and update wrappers print at each verbosity, on the
// empty simulation context (nothing), and the verbosity-4 lines that cannot show a tensor.

#include "ai/nn/LayerTestBench.h"
#include "ai/nn/WeightTestLayer.h"
#include "ai/tc/NeuralNetConfig.h"
#include "common/ErrorText.h"
#include "hebase/HeContext.h"
#include "math/tile/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

// TraceVerbosity sets the network verbosity for its lifetime.
class TraceVerbosity
{
public:
  explicit TraceVerbosity(int level) : saved(NeuralNetConfig::verbosity) { NeuralNetConfig::verbosity = level; }
  ~TraceVerbosity() { NeuralNetConfig::verbosity = saved; }
  TraceVerbosity(const TraceVerbosity&) = delete;
  TraceVerbosity& operator=(const TraceVerbosity&) = delete;

private:
  int saved;
};

// traceLines returns the lines that f prints on standard output.
std::vector<std::string> traceLines(const std::function<void()>& f)
{
  testing::internal::CaptureStdout();
  try {
    f();
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  std::istringstream in(testing::internal::GetCapturedStdout());
  std::vector<std::string> res;
  for (std::string line; std::getline(in, line);)
    res.push_back(line);
  return res;
}

std::string traceJoined(const std::vector<std::string>& lines)
{
  std::string res;
  for (const std::string& l : lines)
    res += l + "\n";
  return res;
}

bool traceStartsWith(const std::string& line, const std::string& prefix) { return line.rfind(prefix, 0) == 0; }

bool traceEndsWith(const std::string& line, const std::string& suffix)
{
  return line.size() >= suffix.size() && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// TraceChain is a chain input -> 1 -> 2 -> 3 of weight layers; layer 3 ("dense") has the weight
// "kernel" and the absent weight "bias".
struct TraceChain
{
  WeightChainBench wb;
  std::shared_ptr<HeLayer> input;
  std::shared_ptr<WeightTestLayer> last;
  std::shared_ptr<CTileTensor> x;

  explicit TraceChain(std::shared_ptr<HeContext> he) : wb(std::move(he), {}, 3)
  {
    wb.bench.getCircuit().getNode(3).setName("dense");
    wb.makeLayer(1, {});
    wb.makeLayer(2, {});
    input = wb.bench.getNet().getLayerSlots()[0];
    last = wb.makeLayer(3, {"kernel", "bias"});
    // Below the top, so that a gradient step needs no bootstrap.
    last->build(0, wb.shape, wb.packed(WeightChainBench::values(1)), wb.bench.getHe().getTopChainIndex() - 1);
    x = wb.bench.encryptFor(0, WeightChainBench::values(2));
  }

  std::vector<std::string> forward()
  {
    return traceLines([&] {
      CTileTensor out(wb.bench.getHe());
      last->forwardWrapper({x}, out);
    });
  }
};

TEST(HeLayerTraceTest, NothingAtVerbosityZeroOrOnTheEmptyContext)
{
  struct Row
  {
    std::string name;
    std::shared_ptr<HeContext> he;
    int verbosity;
  };
  const Row rows[] = {{"verbosity 0", tileMockup(16), 0}, {"empty context", tileEmpty(16), 4}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TraceChain chain(r.he);
    TraceVerbosity v(r.verbosity);
    EXPECT_TRUE(chain.forward().empty());
    const std::vector<std::string> lines = traceLines([&] {
      std::vector<std::shared_ptr<CTileTensor>> grads;
      chain.last->updateWeights(0.5);
      chain.last->setWeight(1, chain.last->getWeights()[0]);
      chain.last->backwardWrapper(*chain.x, {chain.x}, grads);
      chain.last->updateWeights(0.5);
    });
    EXPECT_TRUE(lines.empty()) << traceJoined(lines);
  }
}

TEST(HeLayerTraceTest, ForwardTraceOfNodeThreeAtVerbosityOne)
{
  TraceChain chain(tileMockup(16));
  TraceVerbosity v(1);
  const std::vector<std::string> lines = chain.forward();
  const std::string all = traceJoined(lines);
  ASSERT_EQ(lines.size(), 12u) << all;
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "=== [forward] Starting node 3: Fully_Connected (dense)");
  EXPECT_EQ(lines[2], "1 Inputs:");
  EXPECT_TRUE(traceStartsWith(lines[3], "   From 2: [C] ")) << all;
  // The node has no input scale factors yet: the scale is unknown.
  EXPECT_TRUE(traceStartsWith(lines[4], "       Mapping:: TT-Mapping=")) << all;
  EXPECT_TRUE(traceEndsWith(lines[4], " logical-shape=[4,4] scale=unknown")) << all;
  EXPECT_EQ(lines[5], "2 Weight tensors:");
  EXPECT_TRUE(traceStartsWith(lines[6], "   kernel: [C] ")) << all;
  // A weight without a layout or scale.
  EXPECT_EQ(lines[7], "       Mapping:: TT-Mapping=unknown scale=unknown");
  EXPECT_EQ(lines[8], "   bias:  not initialized");
  EXPECT_EQ(lines[9], "Actions:");
  EXPECT_TRUE(traceStartsWith(lines[10], "   Output: [C] ")) << all;
  EXPECT_TRUE(traceEndsWith(lines[11], " logical-shape=[4,4] scale=1")) << all;

  // The first layer reads the network input; its output line follows with the node's scale.
  const std::vector<std::string> first = traceLines([&] {
    CTileTensor out(chain.wb.bench.getHe());
    chain.input->forwardWrapper({chain.x}, out);
  });
  const std::string firstAll = traceJoined(first);
  ASSERT_GE(first.size(), 7u) << firstAll;
  EXPECT_EQ(first[1], "=== [forward] Starting node 0: Input");
  EXPECT_TRUE(traceStartsWith(first[3], "   From NN Input: [C] ")) << firstAll;
  EXPECT_EQ(first[5], "Actions:");
  EXPECT_TRUE(traceEndsWith(first.back(), " scale=1")) << firstAll;
}

TEST(HeLayerTraceTest, ScalesOfZeroOrBelowAreUnknown)
{
  TraceChain chain(tileMockup(16));
  TraceVerbosity v(1);
  for (double scale : {0.0, -2.0}) {
    SCOPED_TRACE(scale);
    chain.wb.bench.getCircuit().getNode(3).getOutputMetadata().scaleFactor = scale;
    const std::vector<std::string> lines = chain.forward();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(traceEndsWith(lines.back(), " scale=unknown")) << traceJoined(lines);
  }
}

TEST(HeLayerTraceTest, VerbosityFourShowsLogicalTensorsOrUnknown)
{
  const auto seal = tileSeal(16);
  std::stringstream savedContext;
  seal->save(savedContext);
  const std::shared_ptr<HeContext> keyless = loadHeContext(savedContext);
  ASSERT_FALSE(keyless->hasSecretKey());

  struct Row
  {
    std::string name;
    std::shared_ptr<HeContext> he;
    bool withScales;
    bool inputShown, outputShown;
  };
  const Row rows[] = {
      {"no input scale factor", tileMockup(16), false, false, true},
      {"input scale factors", tileMockup(16), true, true, true},
      {"no secret key", keyless, true, false, false},
  };
  const std::string unknown = "       Logical tensor: unknown (";
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TraceChain chain(r.he);
    if (r.withScales)
      for (int i = 1; i <= 3; ++i)
        chain.wb.bench.getCircuit().getNode(i).initScaleHandlingMembers();
    TraceVerbosity v(4);
    std::vector<std::string> lines;
    ASSERT_NO_THROW(lines = chain.forward());
    const std::string all = traceJoined(lines);
    // After the mapping lines of the input, the weight (no layout: always unknown) and the
    // output comes each one's logical tensor.
    std::vector<std::string> logical;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
      if (traceStartsWith(lines[i], "       Mapping::"))
        logical.push_back(lines[i + 1]);
    ASSERT_EQ(logical.size(), 3u) << all;
    EXPECT_EQ(traceStartsWith(logical[0], unknown), !r.inputShown) << all;
    EXPECT_EQ(logical[1], unknown + "no mapping or scale)") << all;
    EXPECT_EQ(traceStartsWith(logical[2], unknown), !r.outputShown) << all;
    if (!r.withScales) {
      EXPECT_EQ(logical[0], unknown + "no mapping or scale)") << all;
    }
    if (r.he == keyless) {
      EXPECT_EQ(logical[2], unknown + "the context holds no secret key)") << all;
    }

    // The backward and update traces never throw either.
    std::vector<std::shared_ptr<CTileTensor>> grads;
    const std::vector<std::string> more = traceLines([&] {
      chain.last->setWeight(1, chain.last->getWeights()[0]);
      chain.last->backwardWrapper(*chain.x, {chain.x}, grads);
      chain.last->updateWeights(0.5);
    });
    const std::string moreAll = traceJoined(more);
    EXPECT_NE(moreAll.find("=== [backward] Starting node 3: Fully_Connected (dense)\n"), std::string::npos);
    EXPECT_NE(moreAll.find("   Output gradient: [C] "), std::string::npos) << moreAll;
    EXPECT_NE(moreAll.find("2 Weight gradients:\n   kernel gradient: [C] "), std::string::npos) << moreAll;
    EXPECT_NE(moreAll.find("1 Inputs gradients:\n"), std::string::npos) << moreAll;
    EXPECT_NE(moreAll.find("=== [update weights] Starting node 3: Fully_Connected (dense)\n   Learning rate: 0.5\n"),
              std::string::npos)
        << moreAll;
  }
}

} // namespace
} // namespace orvane::test
