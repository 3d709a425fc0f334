#include "ckks/CheckValue.h"

#include "ckks/Blake2b.h"
#include "ckks/Blake2bLanes.h"
#include "ckks/OmpExceptionCapture.h"

#include <algorithm>
#include <vector>

namespace orvane::ckks {

namespace {

constexpr uint8_t LEAF_DIGEST_BYTES = 32;
// Leaves per parallel task: a whole number of 8-lane groups.
constexpr std::size_t LEAVES_PER_TASK = 16;
// Below this body size the threads cost more than they save.
constexpr std::size_t PARALLEL_BYTES = std::size_t(1) << 20;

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
  OmpExceptionCapture capture;
#pragma omp parallel for schedule(static) if (body.size() >= PARALLEL_BYTES)
  for (std::size_t t = 0; t < tasks; ++t) {
    capture.run([&] {
      const std::size_t first = t * LEAVES_PER_TASK;
      const std::size_t count = std::min(LEAVES_PER_TASK, fullLeaves - first);
      Blake2b::Params p = leaf;
      p.nodeOffset = uint32_t(first);
      hashBlake2bLeaves(p, body.data() + first * CHECK_LEAF_BYTES, CHECK_LEAF_BYTES, count,
                        digests.data() + first * LEAF_DIGEST_BYTES, lanes);
    });
  }
  capture.rethrow();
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

} // namespace orvane::ckks
