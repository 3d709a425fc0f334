// Sorting networks: Batcher's odd-even merge sort and networks read from text.
#include "math/functions/SortNetwork.h"

#include "hebase/utils/AssertError.h"
#include "hebase/utils/FileInputStream.h"
#include "hebase/utils/FileUtils.h"
#include "math/tensor/TextIoUtils.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <istream>
#include <stdexcept>

namespace orvane {

namespace {

// sortNetMaxElements bounds the elements a network read from text may sort (dist + entry), so
// a stray number cannot make the masks take gigabytes.
constexpr int64_t sortNetMaxElements = int64_t(1) << 20;

// sortNetMaxLogN bounds createBatcherSort: 2^16 elements take 136 stages of 0.5 MiB masks each.
constexpr int sortNetMaxLogN = 16;

} // namespace

// ------------------------------------------------------------------ stage

bool SortNetworkStage::loadFromTxt(SortNetworkStage& stage, std::istream& in, int lineNumber)
{
  std::vector<int> fields;
  if (!TextIoUtils::parseCsvLine(fields, in, ',', lineNumber))
    return false;
  // Each refusal names the line, as the CSV reader's do.
  const std::string format = "line " + std::to_string(lineNumber) + ": Invalid format for SortNetworkStage. ";
  if (fields.size() < 2)
    throw std::runtime_error(format + "Expected format is: dist, ind_1, ..., ind_m.");
  const int dist = fields[0];
  if (dist < 1)
    throw std::runtime_error(format + "A positive distance is expected. The read distance is " + std::to_string(dist) +
                             ".");
  // The entries are checked in a local vector and stage is assigned only after the last check, so
  // a refused line leaves the caller's stage as it was.
  std::vector<int> entries(fields.begin() + 1, fields.end());
  for (int e : entries) {
    if (e < 1)
      throw std::runtime_error(format +
                               "All compare entries must be strictly positive, while the following entry "
                               "has been read: " +
                               std::to_string(e) + ".");
    // Widened to 64 bits because both numbers come from the text and their int sum could overflow
    // before the comparison.
    if (int64_t(e) + dist > sortNetMaxElements)
      throw std::runtime_error(format + "The pair of entry " + std::to_string(e) + " at distance " +
                               std::to_string(dist) + " lies beyond the largest network size " +
                               std::to_string(sortNetMaxElements) + ".");
  }
  stage.dist = dist;
  stage.compareEntries = std::move(entries);
  return true;
}

int SortNetworkStage::computeLargestEntry() const
{
  if (compareEntries.empty())
    throw std::logic_error("The stage has no compare entries");
  // The entry is 1-based, so this sum is also the number of rows the stage needs: entry 3 at
  // distance 2 pairs rows 2 and 4 and needs 5 rows.
  return dist + *std::max_element(compareEntries.begin(), compareEntries.end());
}

DoubleTensor SortNetworkStage::buildMask(int size, double base, double mark, bool left, bool right) const
{
  DoubleTensor mask;
  mask.init({size, 1}, base);
  for (int e : compareEntries) {
    const int i = e - 1;
    const int j = i + dist;
    // The whole pair is dropped, its left element too. With size 4, entry 3 at distance 2 would
    // reach row 4, so row 2 keeps base and counts as untouched.
    if (i < 0 || j >= size)
      continue;
    if (left)
      mask.at(i, 0) = mark;
    if (right)
      mask.at(j, 0) = mark;
  }
  return mask;
}

void SortNetworkStage::computeMasks(int largestEntry)
{
  // buildMask drops pairs that do not fit without reporting them, so all pairs are checked here,
  // before the first mask is replaced.
  for (int e : compareEntries) {
    if (e < 1 || int64_t(e) - 1 + dist >= largestEntry)
      throw std::invalid_argument("The pair of entry " + std::to_string(e) + " at distance " + std::to_string(dist) +
                                  " lies beyond the network size " + std::to_string(largestEntry));
  }
  leftEntriesMask = std::make_shared<DoubleTensor>(buildMask(largestEntry, 0.0, 1.0, true, false));
  rightEntriesMask = std::make_shared<DoubleTensor>(buildMask(largestEntry, 0.0, 1.0, false, true));
  // Base and mark are swapped, which makes this the complement of the other two for disjoint
  // pairs. With 4 rows, distance 1 and entry 2: left 0,1,0,0, right 0,0,1,0, untouched 1,0,0,1.
  notTouchedMask = std::make_shared<DoubleTensor>(buildMask(largestEntry, 1.0, 0.0, true, true));
}

namespace {

// sortNetCheckSize refuses a mask size below 1.
void sortNetCheckSize(int size)
{
  if (size < 1)
    throw std::invalid_argument("SortNetworkStage: a mask size must be positive, while the given size is " +
                                std::to_string(size));
}

} // namespace

DoubleTensor SortNetworkStage::getLeftEntriesMask(std::optional<int> size) const
{
  always_assert(leftEntriesMask != nullptr);
  if (!size || *size == leftEntriesMask->size())
    return *leftEntriesMask;
  sortNetCheckSize(*size);
  return buildMask(*size, 0.0, 1.0, true, false);
}

DoubleTensor SortNetworkStage::getRightEntriesMask(std::optional<int> size) const
{
  always_assert(rightEntriesMask != nullptr);
  if (!size || *size == rightEntriesMask->size())
    return *rightEntriesMask;
  sortNetCheckSize(*size);
  return buildMask(*size, 0.0, 1.0, false, true);
}

DoubleTensor SortNetworkStage::getNotTouchedMask(std::optional<int> size) const
{
  always_assert(notTouchedMask != nullptr);
  if (!size || *size == notTouchedMask->size())
    return *notTouchedMask;
  sortNetCheckSize(*size);
  // A size above the stored one adds rows that hold 1 here and 0 in the left and right masks, so
  // the stage leaves the extra elements alone.
  return buildMask(*size, 1.0, 0.0, true, true);
}

// ------------------------------------------------------------------ network

SortNetwork SortNetwork::createBatcherSort(int logN)
{
  if (logN < 1)
    throw std::invalid_argument("A sorting network sorts 2^logN elements for a logN of at least 1; the given logN is " +
                                std::to_string(logN));
  if (logN > sortNetMaxLogN)
    throw std::invalid_argument("A sorting network sorts 2^logN elements for a logN of at most " +
                                std::to_string(sortNetMaxLogN) + "; the given logN is " + std::to_string(logN));
  const int n = static_cast<int>(std::pow(2.0, logN));
  SortNetwork net;
  // Each p merges sorted runs of length p into runs of 2p, with the distance k halving from p to 1
  // and one stage per k. For n = 4 the stages are distance 1 with entries 1 and 3, distance 2 with
  // entries 1 and 2, then distance 1 with entry 2.
  for (int p = 1; p < n; p *= 2) {
    for (int k = p; k >= 1; k /= 2) {
      SortNetworkStage stage;
      stage.dist = k;
      for (int j = k % p; j < n - k; j += 2 * k) {
        for (int i = 0; i <= std::min(k - 1, n - j - k - 1); ++i) {
          // Both elements must lie in the same block of 2p, as different blocks are merged
          // independently. With n = 8, p = 2 and k = 1, elements 3 and 4 fall in blocks 0 and 1
          // and are not paired.
          if ((i + j) / (2 * p) == (i + j + k) / (2 * p)) {
            stage.compareEntries.push_back(i + j + 1);
            net.largestEntry = std::max(net.largestEntry, i + j + k + 1);
          }
        }
      }
      if (!stage.compareEntries.empty())
        net.stages.push_back(std::move(stage));
    }
  }
  // Masks wait until the stages are complete because largestEntry, raised during the loops, sets
  // one common length for them.
  for (SortNetworkStage& stage : net.stages)
    stage.computeMasks(net.largestEntry);
  return net;
}

void SortNetwork::loadFromTxt(const std::string& path)
{
  FileInputStream in = FileUtils::openIfstream(path, std::ios_base::in, std::ios_base::badbit, MODEL_READ_LIMIT);
  try {
    loadFromTxt(in);
  } catch (...) {
    // The stream overload knows only line numbers; this adds the path to the error.
    in.rethrowNamingFile();
  }
}

void SortNetwork::loadFromTxt(std::istream& in)
{
  // Read into copies first, so that a bad line leaves the network as it was.
  std::vector<SortNetworkStage> newStages(stages);
  int newLargest = largestEntry;
  SortNetworkStage stage;
  for (int line = 1; SortNetworkStage::loadFromTxt(stage, in, line); ++line) {
    newStages.push_back(stage);
    newLargest = std::max(newLargest, stage.computeLargestEntry());
  }
  // Stages held before the call are recomputed too, as the new ones may have raised the size. The
  // copies share mask tensors with the current stages, but computeMasks replaces the pointers
  // instead of writing into the tensors, so a failure here leaves the current masks intact.
  for (SortNetworkStage& s : newStages)
    s.computeMasks(newLargest);
  // Nothing from here on can throw, so stages and largestEntry change together or not at all.
  stages = std::move(newStages);
  largestEntry = newLargest;
}

} // namespace orvane
