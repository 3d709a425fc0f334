/*
 * Computes many rotations of one ciphertext in parallel, each derived from an already computed one
 * along a tree of amounts. computeRotationTree validates the tree, counts the wanted amounts and
 * queues the root; the workers then take ready amounts, store the results and queue the children.
 * They stop when the count reaches zero or one of them has failed.
 */
#include "math/bootstrap/RotationJobs.h"

#include "hebase/CTile.h"
#include "hebase/utils/MemoryUtils.h"
#include "hebase/utils/OmpParallelFor.h"

#include <omp.h>

#include <chrono>
#include <deque>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace orvane::bootstrap_detail {

namespace {

// RotationTreeJobs is the state shared by the workers of one computeRotationTree call.
struct RotationTreeJobs
{
  RotationTreeJobs(const CTile& input, const std::vector<int32_t>& parent, const std::vector<int32_t>& step)
      : input(input), parent(parent), step(step)
  {}

  const CTile& input;
  const std::vector<int32_t>& parent;
  const std::vector<int32_t>& step;
  std::vector<std::vector<int32_t>> children;
  std::vector<std::shared_ptr<CTile>> results;
  std::deque<int32_t> ready;
  // Wanted amounts not yet finished, including those being computed; guarded by queueMutex, like
  // ready.
  int64_t remaining = 0;
  std::mutex queueMutex;
  std::mutex resultMutex;
  OmpExceptionCapture capture;
  int verbose = 0;

  void work();
};

void RotationTreeJobs::work()
{
  for (;;) {
    // After a failure remaining may never reach 0, so the other workers have to leave here.
    if (capture.hasException())
      return;
    int32_t amount = -1;
    int64_t left = 0;
    {
      std::lock_guard<std::mutex> lock(queueMutex);
      left = remaining;
      if (!ready.empty()) {
        amount = ready.front();
        ready.pop_front();
      }
    }
    if (left == 0)
      return;
    // Nothing is ready, but running rotations may still queue children, so the worker polls again.
    if (amount < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // The parent was stored before amount was queued, so it is complete; read it unlocked.
    const int32_t from = parent[static_cast<std::size_t>(amount)];
    auto rotated = std::make_shared<CTile>(amount == 0 || from == 0 ? input : *results[static_cast<std::size_t>(from)]);
    if (amount != 0)
      rotated->rotate(step[static_cast<std::size_t>(amount)]);
    {
      std::lock_guard<std::mutex> lock(resultMutex);
      results[static_cast<std::size_t>(amount)] = std::move(rotated);
    }
    // Children are queued only after the result is stored, since another worker may take them at
    // once.
    std::lock_guard<std::mutex> lock(queueMutex);
    for (int32_t child : children[static_cast<std::size_t>(amount)])
      ready.push_back(child);
    --remaining;
    if (verbose > 0 && (remaining & 0xff) == 0)
      std::cout << remaining << " " << std::flush;
  }
}

} // namespace

void computeRotationTree(const CTile& c, const std::vector<int32_t>& parent, const std::vector<int32_t>& step,
                         std::vector<std::shared_ptr<CTile>>& out, int verbose)
{
  const std::size_t n = parent.size();
  if (n == 0 || parent[0] != 0 || step.size() != n)
    throw std::logic_error("rotation tree: amount 0 must be its root");
  RotationTreeJobs jobs(c, parent, step);
  jobs.children.resize(n);
  jobs.results.resize(n);
  jobs.verbose = verbose;
  for (std::size_t t = 0; t < n; ++t) {
    const int32_t p = parent[t];
    // A negative parent marks an amount that is not wanted; its entry in out stays null.
    if (p < 0)
      continue;
    if (static_cast<std::size_t>(p) >= n || parent[static_cast<std::size_t>(p)] < 0)
      throw std::logic_error("rotation tree: amount " + std::to_string(t) + " has no computed parent");
    ++jobs.remaining;
    // Amount 0 is its own parent and must not become its own child.
    if (t != 0)
      jobs.children[static_cast<std::size_t>(p)].push_back(static_cast<int32_t>(t));
  }
  // Every wanted amount must hang below 0, or the workers would wait for it forever.
  int64_t reachable = 0;
  // A cycle such as 5 and 6 being each other's parent passes the checks above but is never reached
  // from 0. Each amount has one parent, so the walk meets it at most once.
  std::vector<int32_t> stack{0};
  while (!stack.empty()) {
    const int32_t t = stack.back();
    stack.pop_back();
    ++reachable;
    for (int32_t child : jobs.children[static_cast<std::size_t>(t)])
      stack.push_back(child);
  }
  if (reachable != jobs.remaining)
    throw std::logic_error("rotation tree: some amounts are not reachable from 0");
  jobs.ready.push_back(0);

  const int threads = omp_get_max_threads();
  MemoryUtils::requireRunThreads();
  parallelFor(threads, [&](int) { jobs.capture.run([&] { jobs.work(); }); });
  // Rethrown before out is assigned, so a failure leaves out unchanged.
  jobs.capture.rethrow();
  out = std::move(jobs.results);
}

} // namespace orvane::bootstrap_detail
