#pragma once

#include <vector>

namespace orvane {

/// RotateDependencyMapper composes a rotation by any offset modulo n from the
/// available rotation steps, along shortest paths of a breadth-first search over
/// the offsets from 0.
class RotateDependencyMapper
{
public:
  /// Builds the tables for n slots and the given steps (steps may be negative or above n).
  /// @throws std::invalid_argument "Slot count must be positive. Recieved: <n>" when n < 1;
  ///         the mapper is then unchanged.
  void init(int n, const std::vector<int>& steps);

  /// Appends to out the steps that compose rotation; returns false when it cannot be composed.
  /// @throws std::runtime_error "RotateDependencyMapper not initialized" before init.
  bool composeRotate(int rotation, std::vector<int>& out) const;

  /// Returns whether rotation can be composed.
  /// @throws std::runtime_error "RotateDependencyMapper not initialized" before init.
  bool canComposeRotate(int rotation) const;

  /// Returns the number of steps that compose rotation.
  /// @throws std::runtime_error "Insufficient rotation keys: ..." when it cannot be composed,
  ///         or "RotateDependencyMapper not initialized" before init.
  int getNumComposedRotations(int rotation) const;

  /// Returns whether init has been called.
  bool isInitialized() const { return initialized; }
  /// Returns the slot count of the tables (0 before init).
  int getNumSlots() const { return numSlots; }

  /// Returns the distinct power-of-two steps used to compose all rotations for n slots,
  /// in increasing order.
  /// @throws std::invalid_argument when n < 1.
  static std::vector<int> getUsedPowersOfTwoRotations(int n, const std::vector<int>& rotations);

private:
  int numSlots = 0;
  std::vector<int> lastStep;
  std::vector<int> depth;
  std::vector<int> availableSteps;
  bool initialized = false;

  void validateInit() const;
};

} // namespace orvane
