#pragma once

#include "hebase/utils/SaveableBasic.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orvane {

class JsonWrapper;

/// RotationSetType selects which rotation keys a context holds.
enum RotationSetType : uint32_t
{
  /// No rotation keys.
  NO_ROTATIONS = 0,
  /// The library's default rotation set (powers of two).
  DEFAULT_ROTATIONS = 1,
  /// Exactly the steps listed in PublicFunctions::rotationSteps.
  CUSTOM_ROTATIONS = 2,
};

/// ConjugationSupport selects whether a context holds a conjugation key.
enum class ConjugationSupport : uint32_t
{
  FALSE = 0,
  DEFAULT = 1,
  TRUE = 2,
};

/// PublicFunctions says which public-key material a context holds: encryption,
/// relinearisation, rotations and conjugation. A context can save a subset of them.
class PublicFunctions : public SaveableBasic
{
public:
  bool encrypt = true;
  bool relinearize = true;
  RotationSetType rotate = DEFAULT_ROTATIONS;
  ConjugationSupport conjugate = ConjugationSupport::DEFAULT;
  std::vector<int> rotationSteps;
  /// Hierarchical rotation keys: validated, saved, printed; no backend generates them.
  bool hierarchicalRotationKeys = false;
  float hierarchicalRatio = 0.5f;
  std::vector<int> level0Keys{1};
  std::vector<int> level1Keys;

  PublicFunctions() = default;
  ~PublicFunctions() override = default;
  PublicFunctions(const PublicFunctions&) = default;
  PublicFunctions& operator=(const PublicFunctions&) = default;

  /// Checks that rotation steps come only with CUSTOM_ROTATIONS, each step once and strictly between
  /// -load_limits::MAX_RING_SLOTS and load_limits::MAX_RING_SLOTS, and that 0 < hierarchicalRatio <= 1.
  /// @throws std::invalid_argument "Invalid PublicFunctions: ..." otherwise.
  void validate() const;

  /// Names rotation steps: "1", "1 and 2", "1, 2 and 3"; beyond 16 steps the first 16, then
  /// ", ... (<n> steps)".
  static std::string rotationStepsText(const std::vector<int>& steps);

  /// Returns whether a ring can have the rotation step: strictly between -load_limits::MAX_RING_SLOTS
  /// and load_limits::MAX_RING_SLOTS.
  static bool rotationStepInRange(int64_t step);

  /// The refusal of a step out of range, written as step: "the rotation step <step> is out of range:
  /// a step lies strictly between -65536 and 65536".
  static std::string rotationStepRangeText(const std::string& step);

  /// Returns true when every function enabled here is enabled in other.
  bool subsetOf(const PublicFunctions& other) const;

  /// Names what makes these functions no subset of held, field by field, each as the given value
  /// and held's ("its rotate is RotationSetType.DEFAULT_ROTATIONS where the context's is
  /// RotationSetType.CUSTOM_ROTATIONS; its rotation steps hold 3, which the context's (1 and 2) do
  /// not"); empty when subsetOf(held).
  std::string notSubsetText(const PublicFunctions& held) const;

  /// Returns true when rotate and the sets of distinct rotation steps are equal.
  bool sameRotationSteps(const PublicFunctions& other) const;

  /// Names the keys these functions ask for that held does not hold, in a ring of numSlots slots
  /// (DEFAULT_ROTATIONS stands for the rotations by plus and minus the powers of 2, and steps are
  /// compared modulo numSlots): "the relinearisation key, the rotation keys of steps 3 and 5 and
  /// the conjugation key"; empty when held holds them all.
  std::string keysMissingFrom(const PublicFunctions& held, int numSlots) const;

  /// Names the keys these functions ask for in a ring of numSlots slots, as keysMissingFrom does
  /// ("no keys" for none).
  std::string keysText(int numSlots) const;

  /// Returns true for encrypt, relinearize, a conjugation key and DEFAULT_ROTATIONS.
  bool allFunctionsAndDefaultRotations() const;

  /// Returns true for encrypt, relinearize, ConjugationSupport::DEFAULT and DEFAULT_ROTATIONS.
  bool isDefault() const;

  /// Turns every function off; the hierarchical settings keep their values.
  void clear();

  /// Writes the binary form; returns the bytes written.
  std::streamoff save(std::ostream& stream) const override;

  /// Reads the binary form (vectors of at most 100000 elements); returns the bytes read. The form has
  /// no check value of its own (the objects that hold it check it): what its values show is
  /// refused, a flag other than 0 or 1, an enumeration out of range, a count out of range, and
  /// rotation steps that validate refuses.
  /// @throws std::runtime_error "PublicFunctions: the saved form is damaged (<what was found>)" for
  ///         such values; the stream's error for a truncated one; the object is then unchanged.
  std::streamoff load(std::istream& stream) override;

  /// Writes the JSON form under the key prefix.
  /// @throws assert_error when jw is not initialised.
  void toJson(JsonWrapper& jw, const std::string& prefix) const;

  /// Reads the JSON form under the key prefix.
  /// @throws std::runtime_error "Invalid rotation type: <v>" or "Invalid conjugate type: <v>"
  ///         for an enumeration outside 0 to 2; std::length_error for a negative step count;
  ///         the object is unchanged after any failure.
  void fromJson(const JsonWrapper& jw, const std::string& prefix);

  /// Equal functions and equal sets of distinct rotation steps of equal list length.
  bool operator==(const PublicFunctions& other) const;
  bool operator!=(const PublicFunctions& other) const { return !(*this == other); }
};

} // namespace orvane
