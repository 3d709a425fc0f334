#include "CircuitGraphTestUtils.h"
#include "RecordingTestUtils.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace orvane::test {
namespace {

using namespace orvane::circuit;

// These tests are meant for a ThreadSanitizer build too (-DORVANE_TSAN=ON), run with
// OMP_NUM_THREADS=1 (the OpenMP runtime is not instrumented) and TSAN_OPTIONS=detect_deadlocks=0:
// the sanitizer's deadlock detector follows at most 64 locks held by one thread, and opening or
// closing a group holds the circuit mutex and all 100 shard mutexes. Data races are still found.

// Runs every job on a thread of its own and joins them. A run that has not finished after the
// limit is a deadlock: its threads cannot be joined, so the process ends with a message.
void concurrencyRunAll(const std::vector<std::function<void()>>& jobs, std::chrono::seconds limit)
{
  std::mutex m;
  std::condition_variable cv;
  size_t finished = 0;
  std::vector<std::thread> threads;
  for (const auto& job : jobs) {
    threads.emplace_back([&, job] {
      job();
      std::lock_guard<std::mutex> lock(m);
      ++finished;
      cv.notify_all();
    });
  }
  std::unique_lock<std::mutex> lock(m);
  if (!cv.wait_for(lock, limit, [&] { return finished == jobs.size(); })) {
    std::cerr << "Deadlock: " << finished << " of " << jobs.size() << " threads finished" << std::endl;
    std::_Exit(1);
  }
  lock.unlock();
  for (auto& t : threads)
    t.join();
}

TEST(CircuitConcurrencyTest, ManyThreadsRecordWithoutLosingNodes)
{
  constexpr int numThreads = 8;
  constexpr int perThread = 10000;
  Circuit c;
  std::atomic<int> lookupFailures{0};
  std::vector<std::function<void()>> jobs;
  for (int t = 0; t < numThreads; ++t) {
    jobs.push_back([&c, &lookupFailures] {
      uint64_t previous = 0;
      for (int i = 0; i < perThread; ++i) {
        const auto id = static_cast<uint64_t>(c.nextNodeId.fetch_add(1));
        if (i % 2 == 0) {
          c.addInputNode(id, 3, {DEVICE_CPU, 0}, {{double(id), 0}});
        } else {
          c.addNode(graphOp<NegNode>(id, {previous}));
          // The input recorded a moment ago is found while others record.
          if (c.getNodeById(previous)->getId() != previous)
            ++lookupFailures;
        }
        previous = id;
      }
    });
  }
  concurrencyRunAll(jobs, std::chrono::seconds(60));
  EXPECT_EQ(lookupFailures.load(), 0);

  c.uniteNodeMaps();
  ASSERT_EQ(c.getNumNodes(), numThreads * perThread);
  const auto nodes = c.getNodes();
  for (size_t i = 0; i < nodes.size(); ++i)
    ASSERT_EQ(nodes[i]->getId(), i + 1); // every id once, none lost
  EXPECT_EQ(c.getUnlabeledInputs().size(), size_t(numThreads * perThread / 2));
  for (const auto& [id, raw] : c.getUnlabeledInputs())
    ASSERT_EQ(raw.complexVals.at(0).real(), double(id));
  c.buildEdges();
  EXPECT_EQ(c.getNodesInTopologicalOrder().size(), nodes.size());
}

TEST(CircuitConcurrencyTest, LabelsAndGroupsWhileOthersRecord)
{
  constexpr int numRecorders = 4;
  constexpr int perRecorder = 3000;
  constexpr int numLabels = 2000;
  constexpr int numGroupRounds = 2000;
  Circuit c;
  // Computed ciphertexts to label, recorded before the threads start.
  std::vector<uint64_t> toLabel;
  for (int i = 0; i < 2 * numLabels; ++i) {
    const auto id = static_cast<uint64_t>(c.nextNodeId.fetch_add(1));
    c.addNode(i == 0 ? std::shared_ptr<Node>(graphRead(id)) : graphOp<NegNode>(id, {id - 1}));
    toLabel.push_back(id);
  }

  std::vector<std::function<void()>> jobs;
  for (int r = 0; r < numRecorders; ++r) {
    jobs.push_back([&c] {
      for (int i = 0; i < perRecorder; ++i)
        c.addNode(graphRead(static_cast<uint64_t>(c.nextNodeId.fetch_add(1))));
    });
  }
  for (int l = 0; l < 2; ++l) {
    jobs.push_back([&c, &toLabel, l] {
      for (int i = l; i < 2 * numLabels; i += 2) {
        c.setLabelCtxt("out-" + std::to_string(i), toLabel[i]);
        c.setTensorMetadata("t" + std::to_string(i % 7), TTShape({4, 4}));
        c.getTensorMetadataShape("t" + std::to_string(i % 7));
      }
    });
  }
  for (const char* name : {"a", "b"}) {
    jobs.push_back([&c, name] {
      for (int i = 0; i < numGroupRounds; ++i) {
        c.startGroup(name, true);
        c.endGroup(name);
      }
    });
  }
  concurrencyRunAll(jobs, std::chrono::seconds(60));

  EXPECT_TRUE(c.getOpenGroups().empty());
  c.uniteNodeMaps();
  c.populateNodesToGroups();
  c.populateGroupsToNodes();
  c.buildEdges();
  // Every label names its own output node (the first labelled ciphertext is an input: itself).
  EXPECT_EQ(c.getNodeIdByLabel("out-0"), toLabel[0]);
  std::set<uint64_t> outputs;
  for (int i = 1; i < 2 * numLabels; ++i) {
    const auto node = c.getNodeById(c.getNodeIdByLabel("out-" + std::to_string(i)));
    ASSERT_STREQ(node->getGateListName(), "OUTPUT");
    ASSERT_EQ(node->getInputIds(), std::vector<uint64_t>{toLabel[i]});
    outputs.insert(node->getId());
  }
  EXPECT_EQ(outputs.size(), size_t(2 * numLabels - 1));
  EXPECT_EQ(c.getNumNodes(), 2 * numLabels + numRecorders * perRecorder + 2 * numLabels - 1);
  // Unique names drawn at the same time from two threads never share a number.
  std::map<std::string, std::string> numberOwner;
  const std::regex unique("([ab]) #([0-9]+)");
  for (const auto& [group, ids] : c.getNodeIdsByGroup()) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(group, m, unique)) << group;
    const auto [it, inserted] = numberOwner.emplace(m[2], m[1]);
    EXPECT_TRUE(inserted || it->second == m[1]) << "number " << m[2] << " drawn twice";
  }
  EXPECT_EQ(c.getNodesInTopologicalOrder().size(), size_t(c.getNumNodes()));
}

// Takes count ids of c in a parallel loop of threads threads, interleaved in small chunks, and
// records a node for each; returns the ids each thread took, in the order it took them.
std::vector<std::vector<uint64_t>> concurrencyTakeIdsInParallel(Circuit& c, int count, int threads)
{
  std::vector<std::vector<uint64_t>> taken(threads);
#pragma omp parallel for schedule(dynamic, 3) num_threads(threads)
  for (int i = 0; i < count; ++i) {
    const uint64_t id = c.takeNodeId();
    c.addNode(graphRead(id));
    taken[omp_get_thread_num()].push_back(id);
  }
  return taken;
}

// Checks that the ids are unique, positive and below the counter.
void concurrencyExpectUniqueIds(const Circuit& c, const std::vector<std::vector<uint64_t>>& taken, size_t count)
{
  std::set<uint64_t> all;
  for (const auto& ids : taken) {
    // A thread's ids only grow: later reservations lie above earlier ones.
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    all.insert(ids.begin(), ids.end());
  }
  ASSERT_EQ(all.size(), count);
  EXPECT_GE(*all.begin(), 1u);
  EXPECT_LT(*all.rbegin(), static_cast<uint64_t>(c.nextNodeId.load()));
}

TEST(CircuitConcurrencyTest, ParallelRegionsTakeUniqueIdsAndLoseNoNode)
{
  constexpr int threads = 8;
  constexpr int count = 20000;
  Circuit c;
  // Outside a parallel region every id is the counter's next value.
  EXPECT_EQ(c.takeNodeId(), 1u);
  EXPECT_EQ(c.takeNodeId(), 2u);
  EXPECT_EQ(c.nextNodeId.load(), 3);
  c.addNode(graphRead(1));
  c.addNode(graphRead(2));

  const auto taken = concurrencyTakeIdsInParallel(c, count, threads);
  concurrencyExpectUniqueIds(c, taken, count);
  // Reserved ids are spent within a block each: at most one block per thread is left unused.
  EXPECT_LE(c.nextNodeId.load(), 3 + count + threads * Circuit::ID_BLOCK);
  // A second region goes on with the same reservations; ids stay unique across regions.
  const auto more = concurrencyTakeIdsInParallel(c, count, threads);
  std::vector<std::vector<uint64_t>> both = taken;
  both.insert(both.end(), more.begin(), more.end());
  std::set<uint64_t> all;
  for (const auto& ids : both)
    all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), size_t(2 * count));

  c.uniteNodeMaps();
  EXPECT_EQ(c.getNumNodes(), 2 + 2 * count);
  c.buildEdges();
  EXPECT_EQ(c.getNodesInTopologicalOrder().size(), size_t(2 + 2 * count));
}

TEST(CircuitConcurrencyTest, ReplacingOrLoweringTheCounterDropsReservedIds)
{
  constexpr int threads = 8;
  constexpr int count = 5000;
  const struct
  {
    const char* name;
    std::function<void(Circuit&)> reset;
  } cases[] = {
      {"copy assignment of an empty circuit", [](Circuit& c) { c = Circuit(); }},
      {"move assignment of an empty circuit", [](Circuit& c) { c = std::move(*std::make_unique<Circuit>()); }},
      {"counter lowered",
       [](Circuit& c) {
         c = Circuit();
         c.nextNodeId = 1;
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Circuit c;
    concurrencyTakeIdsInParallel(c, count, threads); // the threads keep reservations of c
    tc.reset(c);
    ASSERT_EQ(c.nextNodeId.load(), 1);
    // A reservation kept from before would hand out ids far above the new counter.
    const auto taken = concurrencyTakeIdsInParallel(c, 100, threads);
    concurrencyExpectUniqueIds(c, taken, 100);
    EXPECT_LE(c.nextNodeId.load(), 1 + 100 + threads * Circuit::ID_BLOCK);
  }
}

TEST(CircuitConcurrencyTest, TileOperationsRecordedInAParallelLoopFormOneChainPerTile)
{
  constexpr int tiles = 200;
  auto he = recordingMockup();
  std::vector<CTile> cts;
  for (int t = 0; t < tiles; ++t)
    cts.push_back(recordedInput(*he, std::vector<double>(8, t)));
#pragma omp parallel for schedule(dynamic, 1) num_threads(8)
  for (int t = 0; t < tiles; ++t) {
    cts[t].rotate(1);
    cts[t].negate();
    cts[t].add(cts[t]);
  }
  for (int t = 0; t < tiles; ++t)
    he->labelCtxt(cts[t], "out" + std::to_string(t));
  he->flush();
  const Circuit& c = he->getCircuit();
  EXPECT_EQ(c.getNumNodes(), 5 * tiles); // READ, ROTATE, NEG, ADD, OUTPUT per tile
  for (int t = 0; t < tiles; ++t) {
    // Each output reads its own tile's chain back to its own input.
    auto node = c.getNodeById(c.getNodeIdByLabel("out" + std::to_string(t)));
    std::vector<std::string> chain;
    while (!node->getInputs().empty()) {
      chain.push_back(node->getGateListName());
      node = node->getInputs()[0];
    }
    ASSERT_EQ(chain, (std::vector<std::string>{"OUTPUT", "ADD", "NEG", "ROTATE"}));
    ASSERT_EQ(c.getUnlabeledInputs().at(node->getId()).complexVals.at(0).real(), double(t));
  }
  EXPECT_EQ(c.getNodesInTopologicalOrder().size(), size_t(5 * tiles));
}

TEST(CircuitConcurrencyTest, RecordingAfterAFlushLinksEveryConsumer)
{
  // Threads record operations on shared inputs after the flush: each new node is linked into its
  // inputs' consumer lists, which the threads extend at the same time.
  auto he = recordingMockup();
  const CTile x = recordedInput(*he, {1, 2, 3});
  const CTile y = recordedInput(*he, {4, 5, 6});
  he->flush();
  constexpr int threads = 8;
  constexpr int perThread = 40;
  std::vector<std::function<void()>> jobs;
  for (int t = 0; t < threads; ++t)
    jobs.push_back([&] {
      for (int k = 0; k < perThread; ++k) {
        CTile z = x;
        z.add(y);
        z.multiply(x);
      }
    });
  concurrencyRunAll(jobs, std::chrono::seconds(120));
  const Circuit& c = he->getCircuit();
  const auto consumersOf = [&](const CTile& t) { return c.getNodeById(placeholderOf(t).id)->getConsumers().size(); };
  EXPECT_EQ(consumersOf(x), 2u * threads * perThread);
  EXPECT_EQ(consumersOf(y), 1u * threads * perThread);
  EXPECT_EQ(c.getNumNodes(), 2 + 2 * threads * perThread);
}

} // namespace
} // namespace orvane::test
