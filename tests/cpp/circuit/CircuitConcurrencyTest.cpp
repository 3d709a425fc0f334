#include "CircuitGraphTestUtils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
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

} // namespace
} // namespace orvane::test
