#pragma once

#include "circuit/optimizer/CircuitOptimizer.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace orvane::circuit {

/// CircuitOptimizerRotationDependency rewrites the rotations of one ciphertext by three or more
/// different offsets so that, where possible, a rotation rotates another rotation's output by a
/// supported step (a power of two, either way): the rotation by 3 becomes the rotation by 1
/// followed by a rotation by 2. It changes only the input edge and the offset of "ROTATE" nodes,
/// adding and removing no node, so a replay needs fewer distinct rotation keys.
///
/// Offsets are taken modulo the slot count of the circuit's configuration requirement. The
/// dependency map of a set of offsets is computed once per pass object and reused by every
/// source with the same set.
class CircuitOptimizerRotationDependency : public CircuitOptimizer
{
public:
  /// RotationInfo says how a target offset is reached: by rotating the rotation of baseOffset
  /// (0: the unrotated source) by step; baseOffset + step is the target modulo the slot count.
  struct RotationInfo
  {
    int32_t baseOffset = 0;
    int32_t step = 0;
  };
  /// A rotation dependency map: normalised target offset to how it is reached.
  using RotationDependencyMap = std::map<int32_t, RotationInfo>;
  /// The rotations of one source: normalised offset to the "ROTATE" node (0: the source).
  using Rotations = std::map<int32_t, std::shared_ptr<Node>>;

  explicit CircuitOptimizerRotationDependency(int verbose) : CircuitOptimizer(verbose) {}

  /// Rewrites the rotations of every node with three or more distinct rotation offsets.
  /// @throws assert_error "modulus != 0" for a circuit whose requirement has no slot count and
  ///         that holds a rotation; the graph's errors. Rewrites made so far stay.
  void optimize(Circuit& circuit) override;

  /// Returns the signature of the set of non-zero offsets: runs of consecutive offsets written
  /// as "first-last" (or "first" alone), separated by ","; the last run is always preceded by
  /// "," ({1, 2, 3} gives ",1-3", {1, 2, 4} "1-2,4", no offset ",0").
  std::string getRotationSetSignature(const Rotations& rotations) const;

  /// Fills the supported steps, once: 1, 2, 4, ... below the slot count and their negatives,
  /// leaving out a step equal modulo the slot count to one already present.
  /// @throws std::runtime_error "Expecting slotCount field to be set by optimize()" before
  ///         optimize has set the slot count.
  void setSupportedOffsets();

  /// Breadth-first search from start through the supported steps: every offset of remaining
  /// that is reached is entered in result (by the first frontier offset, then the first step,
  /// in ascending order) and leaves remaining.
  void searchForDependencyPathsStartingAt(int32_t start, std::set<int32_t>& remaining,
                                          RotationDependencyMap& result) const;

  /// Returns the cached dependency map of the rotations' offsets, computing it when absent.
  const RotationDependencyMap& createRotationDependencyMap(const Rotations& rotations);

  /// Prints every cached map, in ascending signature order (diagnostics).
  void printRotationDependencyMap() const;

  int32_t getSlotCount() const { return slotCount; }
  const std::set<int32_t>& getSupportedOffsets() const { return supportedOffsets; }
  const std::map<std::string, RotationDependencyMap>& getDependencyMapCache() const { return dependencyMapCache; }

private:
  int32_t slotCount = 0;
  std::set<int32_t> supportedOffsets;
  std::map<std::string, RotationDependencyMap> dependencyMapCache;
};

} // namespace orvane::circuit
