/*
 * Composes rotations out of the available steps. init searches breadth-first from offset 0 and
 * records, for every offset it reaches, the step that arrived there and the number of steps taken.
 * composeRotate follows those steps back to 0, while getNumComposedRotations just reads the
 * number, so both need init first.
 */
#include "hebase/RotateDependencyMapper.h"

#include "hebase/utils/AssertError.h"
#include "hebase/utils/HeUtils.h"
#include "hebase/utils/MathUtils.h"

#include <limits>
#include <queue>
#include <set>
#include <stdexcept>
#include <string>

namespace orvane {

namespace {

constexpr int UNREACHED = std::numeric_limits<int>::max();

std::string stepsToString(const std::vector<int>& steps)
{
  std::string res = "[";
  for (size_t i = 0; i < steps.size(); ++i)
    res += (i > 0 ? "," : "") + std::to_string(steps[i]);
  return res + "]";
}

} // namespace

void RotateDependencyMapper::init(int n, const std::vector<int>& steps)
{
  // Validate, build, then commit: a refused init leaves the mapper as it was.
  if (n < 1)
    throw std::invalid_argument("Slot count must be positive. Recieved: " + std::to_string(n));
  std::vector<int> newLastStep(n, UNREACHED);
  std::vector<int> newDepth(n, UNREACHED);
  newLastStep[0] = 0;
  newDepth[0] = 0;
  // The steps reduced once: the search then adds and wraps (o + r < 2n cannot overflow). It runs
  // for every fresh RunStats of a simulation, so it stays free of per-step divisions.
  std::vector<int> reduced;
  reduced.reserve(steps.size());
  for (int s : steps)
    reduced.push_back(MathUtils::mod(s, n));
  std::queue<int> queue;
  queue.push(0);
  while (!queue.empty()) {
    const int o = queue.front();
    queue.pop();
    const int d = newDepth[o] + 1;
    for (std::size_t k = 0; k < steps.size(); ++k) {
      int t = o + reduced[k];
      if (t >= n)
        t -= n;
      // The first arrival wins, and the queue yields offsets in order of depth, so the recorded
      // path is a shortest one.
      if (newLastStep[t] == UNREACHED) {
        // The step is kept as given, not reduced, so composeRotate returns values from the
        // caller's own list.
        newLastStep[t] = steps[k];
        newDepth[t] = d;
        queue.push(t);
      }
    }
  }
  availableSteps = steps;
  numSlots = n;
  lastStep = std::move(newLastStep);
  depth = std::move(newDepth);
  initialized = true;
}

void RotateDependencyMapper::validateInit() const
{
  if (!initialized)
    throw std::runtime_error("RotateDependencyMapper not initialized");
}

bool RotateDependencyMapper::composeRotate(int rotation, std::vector<int>& out) const
{
  validateInit();
  int o = MathUtils::mod(rotation, numSlots);
  if (lastStep[o] == UNREACHED)
    return false;
  // Undoes one step per pass until 0. With 8 slots and steps 3 and -1, rotation 2 was reached from
  // 3 by -1, so out receives -1, then 3. A multiple of numSlots adds nothing and still succeeds.
  while (o != 0) {
    const int s = lastStep[o];
    out.push_back(s);
    o = MathUtils::mod(o - MathUtils::mod(s, numSlots), numSlots);
  }
  return true;
}

bool RotateDependencyMapper::canComposeRotate(int rotation) const
{
  std::vector<int> scratch;
  return composeRotate(rotation, scratch);
}

int RotateDependencyMapper::getNumComposedRotations(int rotation) const
{
  validateInit();
  const int o = MathUtils::mod(rotation, numSlots);
  if (depth[o] == UNREACHED)
    throw std::runtime_error("Insufficient rotation keys: cannot compose a rotation of " + std::to_string(o) +
                             " out of the supported rotations: " + stepsToString(availableSteps));
  return depth[o];
}

std::vector<int> RotateDependencyMapper::getUsedPowersOfTwoRotations(int n, const std::vector<int>& rotations)
{
  RotateDependencyMapper rdp;
  rdp.init(n, HeUtils::getPowerOf2Rotations(n));
  // The set merges steps shared by several rotations and sorts the result.
  std::set<int> used;
  for (int rot : rotations) {
    std::vector<int> usedPowers;
    always_assert(rdp.composeRotate(rot, usedPowers));
    used.insert(usedPowers.begin(), usedPowers.end());
  }
  return std::vector<int>(used.begin(), used.end());
}

} // namespace orvane
