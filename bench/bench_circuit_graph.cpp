// Benchmarks of the circuit graph on a synthetic recording of 100000 nodes: 1024 "SET" nodes
// holding 32768 real slot values each (256 MB), 1024 "READ" inputs, and operations that chain
// them (ADD, PMUL, ROTATE, NEG).
//   - addNode throughput while recording from 1, 2, 4, 8 and 16 threads (each thread adds turns
//     of 64 consecutive ids, as the recording's threads reserve them);
//   - uniting and building the edges, and the topological order;
//   - a deep copy: time, and the resident memory that each of three kept copies adds;
//   - saving to and loading from a file (in the page cache), in MB/s of the saved form.
// Figures depend on the machine's load: other programs on it share cores and memory bandwidth.

#include "circuit/graph/Circuit.h"
#include "circuit/nodes/InputCtxtNode.h"
#include "circuit/nodes/InputPtxtNode.h"
#include "circuit/nodes/OperationNodes.h"
#include "hebase/utils/MemoryUtils.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <complex>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

using namespace orvane;
using namespace orvane::circuit;

namespace {

constexpr int GRAPH_NODES = 100000;
constexpr int GRAPH_SETS = 1024;
constexpr int GRAPH_READS = 1024;
constexpr int GRAPH_SLOTS = 32768;
constexpr double GRAPH_MB = 1024.0 * 1024.0;

// Returns the synthetic recording's nodes, ids 1 to GRAPH_NODES, producers first. Made once.
const std::vector<std::shared_ptr<Node>>& graphNodes()
{
  static const std::vector<std::shared_ptr<Node>> nodes = [] {
    std::vector<std::shared_ptr<Node>> res;
    res.reserve(GRAPH_NODES);
    std::vector<uint64_t> sets;
    std::vector<std::complex<double>> vals(GRAPH_SLOTS);
    uint64_t id = 1;
    for (int s = 0; s < GRAPH_SETS; ++s, ++id) {
      for (int k = 0; k < GRAPH_SLOTS; ++k)
        vals[k] = 1e-3 * ((k * 7919 + s * 104729) % 10007);
      res.push_back(std::make_shared<InputPtxtNode>(id, LeveledRawValues(vals, 5)));
      sets.push_back(id);
    }
    for (int r = 0; r < GRAPH_READS; ++r, ++id)
      res.push_back(std::make_shared<InputCtxtNode>(id));
    // Each operation reads the previous one and, for binary ones, an earlier node.
    uint64_t prev = GRAPH_SETS + 1;
    uint64_t rnd = 12345;
    for (; id <= GRAPH_NODES; ++id) {
      rnd = rnd * 6364136223846793005ULL + 1442695040888963407ULL;
      std::shared_ptr<Node> n;
      switch (id % 4) {
      case 0: n = std::make_shared<AddNode>(id); break;
      case 1: n = std::make_shared<MulPlainNode>(id); break;
      case 2: n = std::make_shared<RotateNode>(id); break;
      default: n = std::make_shared<NegNode>(id); break;
      }
      n->addInputId(prev);
      if (id % 4 == 0)
        n->addInputId(GRAPH_SETS + 1 + (rnd >> 33) % (id - GRAPH_SETS - 1));
      else if (id % 4 == 1)
        n->addInputId(sets[(rnd >> 33) % sets.size()]);
      res.push_back(n);
      // Start a new chain now and then, from an input.
      prev = (id % 64 == 0) ? GRAPH_SETS + 1 + (rnd >> 40) % GRAPH_READS : id;
    }
    return res;
  }();
  return nodes;
}

// Returns a recorded, united circuit with edges: the template of the other rows. Made once.
const Circuit& graphTemplate()
{
  static const Circuit c = [] {
    Circuit res;
    for (const auto& n : graphNodes())
      res.addNode(n->clone());
    res.nextNodeId = GRAPH_NODES + 1;
    res.uniteNodeMaps();
    res.buildEdges();
    return res;
  }();
  return c;
}

double graphRssMb()
{
  std::ifstream in("/proc/self/status");
  return static_cast<double>(MemoryUtils::extractMemInfoField(in, "VmRSS:"));
}

// ---------------------------------------------------------------- recording

void BM_GraphAddNode(benchmark::State& state)
{
  const int numThreads = static_cast<int>(state.range(0));
  const auto& nodes = graphNodes();
  for (auto _ : state) {
    Circuit c;
    // Threads take the nodes in turns of 64 ids, as concurrent recordings interleave. The clock
    // starts once every thread is waiting at the start line.
    std::atomic<int> waiting{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < numThreads; ++t) {
      threads.emplace_back([&, t] {
        ++waiting;
        while (!go.load())
          std::this_thread::yield();
        for (size_t base = size_t(t) * 64; base < nodes.size(); base += size_t(numThreads) * 64)
          for (size_t i = base; i < std::min(base + 64, nodes.size()); ++i)
            c.addNode(nodes[i]);
      });
    }
    while (waiting.load() < numThreads)
      std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    go = true;
    for (auto& th : threads)
      th.join();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    c.uniteNodeMaps();
    if (c.getNumNodes() != GRAPH_NODES)
      state.SkipWithError("nodes lost");
  }
  state.SetItemsProcessed(state.iterations() * GRAPH_NODES);
}
BENCHMARK(BM_GraphAddNode)
    ->Name("nodes=1e5 / Circuit / addNode / threads")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- edges and order

void BM_GraphBuildEdges(benchmark::State& state)
{
  Circuit c(graphTemplate());
  for (auto _ : state) {
    c.clearEdges();
    c.buildEdges();
  }
  state.SetItemsProcessed(state.iterations() * GRAPH_NODES);
}
BENCHMARK(BM_GraphBuildEdges)->Name("nodes=1e5 / Circuit / clearEdges+buildEdges")->Unit(benchmark::kMillisecond);

void BM_GraphTopologicalOrder(benchmark::State& state)
{
  const Circuit& c = graphTemplate();
  for (auto _ : state) {
    auto order = c.getNodesInTopologicalOrder();
    benchmark::DoNotOptimize(order.data());
  }
  state.SetItemsProcessed(state.iterations() * GRAPH_NODES);
}
BENCHMARK(BM_GraphTopologicalOrder)
    ->Name("nodes=1e5 / Circuit / getNodesInTopologicalOrder")
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- copies

void BM_GraphCopy(benchmark::State& state)
{
  const Circuit& src = graphTemplate();
  {
    const Circuit warmUp(src); // pages and allocator
  }
  for (auto _ : state) {
    Circuit copy(src);
    benchmark::DoNotOptimize(copy.getNumNodes());
    state.PauseTiming();
    {
      Circuit drop(std::move(copy));
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_GraphCopy)->Name("nodes=1e5 / Circuit / deep copy")->Unit(benchmark::kMillisecond);

// The resident memory of three kept copies (a model keeps the circuit, the schedule's and the
// runner's), each copy's share against the template's own. Run this row in a process of its own
// (--benchmark_filter=resident): memory freed by earlier rows is reused without showing.
void BM_GraphCopyMemory(benchmark::State& state)
{
  const Circuit& src = graphTemplate();
  for (auto _ : state) {
    const double before = graphRssMb();
    std::vector<std::unique_ptr<Circuit>> copies;
    for (int i = 0; i < 3; ++i)
      copies.push_back(std::make_unique<Circuit>(src));
    const double after = graphRssMb();
    state.counters["rssPerCopyMB"] = (after - before) / 3;
  }
}
BENCHMARK(BM_GraphCopyMemory)->Name("nodes=1e5 / Circuit / resident memory of 3 copies")->Iterations(1);

// ---------------------------------------------------------------- saved form

// GraphTempFile is a file path below the system's temporary directory, removed at the end.
struct GraphTempFile
{
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("orvane_bench_circuit_graph_" + std::to_string(::getpid()) + ".bin");
  ~GraphTempFile()
  {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

void BM_GraphSave(benchmark::State& state)
{
  const Circuit& c = graphTemplate();
  GraphTempFile file;
  std::streamoff bytes = c.saveToFile(file.path.string()); // warm-up: pages and allocator
  for (auto _ : state)
    bytes = c.saveToFile(file.path.string());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["savedMB"] = static_cast<double>(bytes) / GRAPH_MB;
}
BENCHMARK(BM_GraphSave)->Name("nodes=1e5 / Circuit / saveToFile")->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_GraphLoad(benchmark::State& state)
{
  GraphTempFile file;
  const std::streamoff bytes = graphTemplate().saveToFile(file.path.string());
  {
    Circuit warmUp; // pages and allocator
    warmUp.loadFromFile(file.path.string());
  }
  for (auto _ : state) {
    Circuit c;
    c.loadFromFile(file.path.string());
    benchmark::DoNotOptimize(c.getNumNodes());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_GraphLoad)->Name("nodes=1e5 / Circuit / loadFromFile")->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
