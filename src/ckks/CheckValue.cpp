#include "ckks/CheckValue.h"

#include "ckks/Blake2b.h"
#include "ckks/Blake2bLanes.h"
#include "ckks/OmpParallelFor.h"

#ifdef _OPENMP
#include <omp.h>
#endif

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace orvane::ckks {

namespace {

constexpr uint8_t LEAF_DIGEST_BYTES = 32;
// Leaves per parallel task: a whole number of 8-lane groups.
constexpr std::size_t LEAVES_PER_TASK = 16;
// Bodies from 1 MiB are hashed on two threads, from 64 MiB on all of them. A short parallel
// region on many threads pays their wake-up, which on a busy machine costs more than the
// hash (8 MB: 2.4 ms on one thread, 1.1 ms on two, often above 5 ms on eight when the
// machine is loaded); a long one hides it.
constexpr std::size_t TWO_THREAD_BYTES = std::size_t(1) << 20;
constexpr std::size_t ALL_THREAD_BYTES = std::size_t(64) << 20;
// Leaves an incremental hasher collects before hashing them side by side (1 MiB).
constexpr std::size_t HASHER_BATCH_LEAVES = 64;

int hashThreads(std::size_t bytes)
{
#ifdef _OPENMP
  const int available = omp_get_max_threads();
#else
  const int available = 1; // a build without OpenMP (the fuzz targets)
#endif
  if (bytes >= ALL_THREAD_BYTES)
    return available;
  return bytes >= TWO_THREAD_BYTES ? std::min(2, available) : 1;
}

Blake2b::Params treeParams(uint8_t digestLength, uint8_t nodeDepth)
{
  Blake2b::Params p;
  p.digestLength = digestLength;
  p.fanout = 0;
  p.depth = 2;
  p.leafLength = CHECK_LEAF_BYTES;
  p.innerLength = LEAF_DIGEST_BYTES;
  p.nodeDepth = nodeDepth;
  return p;
}

} // namespace

CheckValue computeCheckValue(std::span<const std::byte> header, std::span<const std::byte> body)
{
  const std::size_t fullLeaves = body.size() / CHECK_LEAF_BYTES;
  const std::size_t tail = body.size() % CHECK_LEAF_BYTES;
  const std::size_t leaves = fullLeaves + (tail != 0 ? 1 : 0);
  std::vector<std::byte> digests(leaves * LEAF_DIGEST_BYTES);
  const Blake2b::Params leaf = treeParams(LEAF_DIGEST_BYTES, 0);
  const Blake2bLanes lanes = bestBlake2bLanes();

  const std::size_t tasks = (fullLeaves + LEAVES_PER_TASK - 1) / LEAVES_PER_TASK;
  const int threads = hashThreads(body.size());
  parallelFor(tasks,
              [&](std::size_t t) {
                const std::size_t first = t * LEAVES_PER_TASK;
                const std::size_t count = std::min(LEAVES_PER_TASK, fullLeaves - first);
                Blake2b::Params p = leaf;
                p.nodeOffset = uint32_t(first);
                hashBlake2bLeaves(p, body.data() + first * CHECK_LEAF_BYTES, CHECK_LEAF_BYTES, count,
                                  digests.data() + first * LEAF_DIGEST_BYTES, lanes);
              },
              {.threads = threads});
  if (tail != 0) {
    Blake2b::Params p = leaf;
    p.nodeOffset = uint32_t(fullLeaves);
    Blake2b last(p);
    last.update(body.subspan(fullLeaves * CHECK_LEAF_BYTES));
    last.finalize(std::span<std::byte>(digests).subspan(fullLeaves * LEAF_DIGEST_BYTES, LEAF_DIGEST_BYTES));
  }

  Blake2b root(treeParams(CheckValue().size(), 1));
  root.update(header);
  root.update(digests);
  CheckValue value;
  root.finalize(value);
  return value;
}

CheckValueHasher::CheckValueHasher() = default;

CheckValueHasher::~CheckValueHasher() = default;

void CheckValueHasher::update(std::span<const std::byte> bytes)
{
  if (finalized)
    throw std::logic_error("The hasher was finalized");
  bodyBytes += bytes.size();
  while (!bytes.empty()) {
    const std::size_t room = HASHER_BATCH_LEAVES * CHECK_LEAF_BYTES - pending.size();
    const std::size_t n = std::min(room, bytes.size());
    pending.insert(pending.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    bytes = bytes.subspan(n);
    // A full batch is hashed only when more bytes follow: the last leaf may be a short one.
    if (pending.size() == HASHER_BATCH_LEAVES * CHECK_LEAF_BYTES && !bytes.empty())
      hashPendingLeaves();
  }
}

void CheckValueHasher::hashPendingLeaves()
{
  const std::size_t leaves = pending.size() / CHECK_LEAF_BYTES;
  if (leaves == 0)
    return;
  const std::size_t first = digests.size() / LEAF_DIGEST_BYTES;
  digests.resize(digests.size() + leaves * LEAF_DIGEST_BYTES);
  Blake2b::Params p = treeParams(LEAF_DIGEST_BYTES, 0);
  p.nodeOffset = uint32_t(first);
  hashBlake2bLeaves(p, pending.data(), CHECK_LEAF_BYTES, leaves, digests.data() + first * LEAF_DIGEST_BYTES,
                    bestBlake2bLanes());
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(leaves * CHECK_LEAF_BYTES));
}

CheckValue CheckValueHasher::finalize(std::span<const std::byte> header)
{
  if (finalized)
    throw std::logic_error("The hasher was finalized");
  finalized = true;
  // The full leaves of the batch, then the short last leaf, as computeCheckValue cuts them.
  hashPendingLeaves();
  if (!pending.empty()) {
    Blake2b::Params p = treeParams(LEAF_DIGEST_BYTES, 0);
    p.nodeOffset = uint32_t(digests.size() / LEAF_DIGEST_BYTES);
    Blake2b last(p);
    last.update(pending);
    digests.resize(digests.size() + LEAF_DIGEST_BYTES);
    last.finalize(std::span<std::byte>(digests).last(LEAF_DIGEST_BYTES));
    pending.clear();
  }
  Blake2b root(treeParams(CheckValue().size(), 1));
  root.update(header);
  root.update(digests);
  CheckValue value;
  root.finalize(value);
  return value;
}

} // namespace orvane::ckks
