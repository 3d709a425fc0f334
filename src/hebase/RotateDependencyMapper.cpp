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
  std::queue<int> queue;
  queue.push(0);
  while (!queue.empty()) {
    const int o = queue.front();
    queue.pop();
    const int d = newDepth[o] + 1;
    for (int s : steps) {
      // Reduce the step first so that o + s cannot overflow.
      const int t = MathUtils::mod(o + MathUtils::mod(s, n), n);
      if (newLastStep[t] == UNREACHED) {
        newLastStep[t] = s;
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
  std::set<int> used;
  for (int rot : rotations) {
    std::vector<int> usedPowers;
    always_assert(rdp.composeRotate(rot, usedPowers));
    used.insert(usedPowers.begin(), usedPowers.end());
  }
  return std::vector<int>(used.begin(), used.end());
}

} // namespace orvane
