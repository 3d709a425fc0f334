/*
 * Turns a node's separate rotations into chains in which one rotation feeds the next. For each
 * source node, optimize collects the rotations by offset, gets a plan that says from which other
 * offset each is reached and by what step, and re-links the nodes accordingly. Plans come from
 * breadth-first searches over the supported steps and are cached under a text signature of the
 * offsets. The slot count must be set first, because the steps and the normalised offsets both
 * depend on it.
 */
#include "circuit/optimizer/CircuitOptimizerRotationDependency.h"

#include "circuit/graph/Circuit.h"
#include "circuit/nodes/OperationNodes.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/MathUtils.h"

#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <stdexcept>
#include <vector>

namespace orvane::circuit {

namespace {

// Returns a run of consecutive offsets as "first-last", or "first" for a run of one.
std::string rotationRunText(int32_t first, int32_t last)
{
  return first == last ? std::to_string(first) : std::to_string(first) + "-" + std::to_string(last);
}

// Writes the low 10 bits of x as ten binary digits, then x in decimal in a field of width 2.
void rotationPrintOffset(std::ostream& out, int32_t x)
{
  for (int bit = 9; bit >= 0; --bit)
    out << ((x >> bit) & 1);
  out << "(" << std::setw(2) << x << ")";
}

} // namespace

std::string CircuitOptimizerRotationDependency::getRotationSetSignature(const Rotations& rotations) const
{
  std::string res;
  bool haveRun = false;
  bool firstWritten = true;
  int32_t runFirst = 0;
  int32_t runLast = 0;
  for (const auto& [offset, node] : rotations) {
    // Sets that differ only in offset 0 therefore share one signature and one cached plan.
    if (offset == 0)
      continue;
    if (haveRun && offset == runLast + 1) {
      runLast = offset;
      continue;
    }
    if (haveRun) {
      if (!firstWritten)
        res += ',';
      res += rotationRunText(runFirst, runLast);
      firstWritten = false;
    }
    haveRun = true;
    runFirst = runLast = offset;
  }
  // The last run is still open when the loop ends, so it is written here.
  res += ',';
  res += haveRun ? rotationRunText(runFirst, runLast) : "0";
  return res;
}

void CircuitOptimizerRotationDependency::setSupportedOffsets()
{
  if (!supportedOffsets.empty())
    return;
  if (slotCount == 0)
    throw std::runtime_error("Expecting slotCount field to be set by optimize()");
  const auto has = [this](int64_t v) { return supportedOffsets.count(static_cast<int32_t>(v)) != 0; };
  // With 8 slots, 1, -1, 2, -2 and 4 go in, but -4 is left out because it equals 4 modulo 8. The
  // 64-bit counter keeps the doubling from overflowing for a large slot count.
  for (int64_t c = 1; c < slotCount; c *= 2) {
    if (!has(c) && !has(c - slotCount))
      supportedOffsets.insert(static_cast<int32_t>(c));
    if (!has(-c) && !has(slotCount - c))
      supportedOffsets.insert(static_cast<int32_t>(-c));
  }
}

void CircuitOptimizerRotationDependency::searchForDependencyPathsStartingAt(int32_t start, std::set<int32_t>& remaining,
                                                                            RotationDependencyMap& result) const
{
  std::set<int32_t> frontier{start};
  while (!frontier.empty()) {
    std::set<int32_t> next;
    for (int32_t from : frontier) {
      for (int32_t step : supportedOffsets) {
        const int32_t to = MathUtils::mod(from + step, slotCount);
        // Erasing doubles as the visited mark, so the first and shortest path to an offset wins.
        // With 8 slots and offsets 1, 2 and 3, the first round reaches 1 and 2 from 0, and the
        // second reaches 3 from 1 by step 2. Only requested offsets join the frontier, so no chain
        // needs an extra rotation.
        if (remaining.erase(to) != 0) {
          result[to] = {from, step};
          next.insert(to);
        }
      }
    }
    frontier = std::move(next);
  }
}

const CircuitOptimizerRotationDependency::RotationDependencyMap&
CircuitOptimizerRotationDependency::createRotationDependencyMap(const Rotations& rotations)
{
  const std::string sig = getRotationSetSignature(rotations);
  if (verbose > 2)
    std::cout << "Computing rotation dependency for " << sig << std::endl;
  const auto cached = dependencyMapCache.find(sig);
  if (cached != dependencyMapCache.end())
    return cached->second;

  setSupportedOffsets();
  std::set<int32_t> remaining;
  for (const auto& [offset, node] : rotations)
    remaining.insert(offset);
  RotationDependencyMap result{{0, {0, 0}}};
  searchForDependencyPathsStartingAt(0, remaining, result);
  // Offsets that no chain reaches are rotated directly from the source and start chains of
  // their own.
  while (!remaining.empty()) {
    // With 16 slots and offsets 3, 5 and 6, none is one step from 0: 3 is rotated directly, then 5
    // is reached from 3 by 2 and 6 from 5 by 1.
    const int32_t direct = *remaining.begin();
    result[direct] = {0, direct};
    remaining.erase(remaining.begin());
    if (remaining.empty())
      break;
    searchForDependencyPathsStartingAt(direct, remaining, result);
  }
  // The returned reference stays valid when later plans are added, since std::map does not move
  // its elements.
  return dependencyMapCache.emplace(sig, std::move(result)).first->second;
}

void CircuitOptimizerRotationDependency::printRotationDependencyMap() const
{
  std::cout << "Rotation dependency map:" << std::endl;
  for (const auto& [sig, deps] : dependencyMapCache) {
    std::cout << "Rotation dependency map for " << sig << ":" << std::endl;
    for (const auto& [target, info] : deps) {
      if (info.baseOffset != 0 && info.step == 0)
        continue;
      rotationPrintOffset(std::cout, target);
      std::cout << " = ";
      if (info.baseOffset == 0) {
        rotationPrintOffset(std::cout, 0);
      } else {
        rotationPrintOffset(std::cout, info.baseOffset);
        std::cout << (info.step > 0 ? "<<" : ">>") << std::abs(info.step);
      }
      std::cout << std::endl;
    }
  }
}

void CircuitOptimizerRotationDependency::optimize(Circuit& circuit)
{
  TimerSection timer("CircuitOptimizerRotationDependency::optimize");
  slotCount = circuit.getConfigRequirement().numSlots;
  if (!circuit.isEdgesBuilt())
    circuit.buildEdges();
  if (verbose > 2)
    std::cout << "Circuit optimization: Rotation dependencies" << std::endl;

  int32_t added = 0;
  const std::vector<std::shared_ptr<Node>> nodes = circuit.getNodesInTopologicalOrder();
  for (const std::shared_ptr<Node>& source : nodes) {
    // The source's rotations by normalised offset; a later consumer of one offset replaces an
    // earlier one, which stays as it is.
    Rotations rotations;
    for (const std::shared_ptr<Node>& consumer : source->getConsumers())
      if (const auto* rotate = dynamic_cast<const RotateNode*>(consumer.get()))
        rotations[MathUtils::mod(rotate->getParam(), slotCount)] = consumer;
    // Counts distinct offsets, including 0 when a rotation normalises to it.
    if (rotations.size() < 3)
      continue;
    const RotationDependencyMap& deps = createRotationDependencyMap(rotations);
    // Lets base offset 0 resolve to the source in the lookup below. It also displaces a rotation
    // that normalised to 0, which is left unchanged.
    rotations[0] = source;

    for (const auto& [offset, node] : rotations) {
      if (offset == 0)
        continue;
      auto* rotate = dynamic_cast<RotateNode*>(node.get());
      if (rotate == nullptr)
        throw std::runtime_error("Expecting rotation node");
      const RotationInfo& info = deps.at(offset);
      const auto base = rotations.find(info.baseOffset);
      if (base == rotations.end())
        throw std::runtime_error("can't find dependent rotation by " + std::to_string(info.baseOffset));
      // Fed directly by the source, this rotation already has the right input and offset.
      if (base->second == source)
        continue;
      if (verbose > 2)
        std::cout << "Changing rotation input: ROTATE (" << node->getId() << ")/" << offset << " = ROTATE ("
                  << base->second->getId() << ")/" << info.baseOffset << " << " << info.step << std::endl;
      // Input and offset change together, so the node's output stays the same: the rotation by 5
      // becomes a rotation by 2 of the output for 3. A base may therefore be re-linked before or
      // after the rotations that read it.
      Node::replaceInputs(node, source, base->second);
      ++added;
      rotate->setParam(info.step);
    }
  }
  if (verbose > 0)
    std::cout << "Circuit optimization: Rotation dependencies - added " << added << " dependencies" << std::endl;
}

} // namespace orvane::circuit
