#include "hebase/PublicFunctions.h"

#include "hebase/LoadLimits.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/HeUtils.h"
#include "hebase/utils/JsonWrapper.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

namespace orvane {

namespace {

constexpr int MAX_VECTOR_COUNT = 100000;

std::set<int> distinct(const std::vector<int>& v) { return std::set<int>(v.begin(), v.end()); }

// Checks a stored rotation policy and conjugation choice (the test is unsigned, so
// negative values fail too).
RotationSetType checkedRotationSetType(int rot)
{
  if (static_cast<unsigned>(rot) > CUSTOM_ROTATIONS)
    throw std::runtime_error("Invalid rotation type: " + std::to_string(rot));
  return static_cast<RotationSetType>(rot);
}

ConjugationSupport checkedConjugationSupport(int conj)
{
  if (static_cast<unsigned>(conj) > static_cast<unsigned>(ConjugationSupport::TRUE))
    throw std::runtime_error("Invalid conjugate type: " + std::to_string(conj));
  return static_cast<ConjugationSupport>(conj);
}

// What is wrong with a list of rotation steps ("" when nothing is): a step listed twice, or one
// that no ring has (a step lies strictly between minus and plus the largest slot count).
std::string rotationStepsProblem(const std::vector<int>& steps)
{
  const int64_t bound = load_limits::MAX_NUM_SLOTS;
  std::set<int> seen;
  for (int step : steps) {
    if (std::abs(static_cast<int64_t>(step)) >= bound)
      return "the rotation step " + std::to_string(step) + " is out of range: a step lies strictly between -" +
             std::to_string(bound) + " and " + std::to_string(bound);
    if (!seen.insert(step).second)
      return "the rotation step " + std::to_string(step) + " is listed twice";
  }
  return "";
}

// The rotation steps whose keys pf asks for in a ring of numSlots slots.
std::vector<int> rotationKeySteps(const PublicFunctions& pf, int numSlots)
{
  switch (pf.rotate) {
  case NO_ROTATIONS: return {};
  case DEFAULT_ROTATIONS: return HeUtils::getPowerOf2Rotations(numSlots);
  default: return pf.rotationSteps;
  }
}

// A step as the slot offset it rotates by (steps s and s + numSlots rotate alike).
int64_t slotOffset(int step, int numSlots)
{
  return numSlots > 0 ? ((static_cast<int64_t>(step) % numSlots) + numSlots) % numSlots : step;
}

// "a", "a and b", "a, b and c".
std::string joinedText(const std::vector<std::string>& parts)
{
  std::string res;
  for (std::size_t i = 0; i < parts.size(); ++i)
    res += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
  return res;
}

// The keys of the flags and steps given, as keysText names them.
std::string keyListText(bool publicKey, bool relin, const std::vector<int>& steps, bool conjugation)
{
  constexpr std::size_t MAX_STEPS_NAMED = 16;
  std::vector<std::string> parts;
  if (publicKey)
    parts.push_back("the public (encryption) key");
  if (relin)
    parts.push_back("the relinearisation key");
  if (!steps.empty()) {
    std::vector<std::string> named;
    for (std::size_t i = 0; i < steps.size() && i < MAX_STEPS_NAMED; ++i)
      named.push_back(std::to_string(steps[i]));
    std::string text = steps.size() == 1 ? "the rotation key of step " : "the rotation keys of steps ";
    if (steps.size() > MAX_STEPS_NAMED) {
      for (const std::string& step : named)
        text += step + ", ";
      text += "... (" + std::to_string(steps.size()) + " steps)";
    } else
      text += joinedText(named);
    parts.push_back(text);
  }
  if (conjugation)
    parts.push_back("the conjugation key");
  return joinedText(parts);
}

} // namespace

std::string PublicFunctions::keysMissingFrom(const PublicFunctions& held, int numSlots) const
{
  std::set<int64_t> heldOffsets;
  for (int step : rotationKeySteps(held, numSlots))
    heldOffsets.insert(slotOffset(step, numSlots));
  std::vector<int> missingSteps;
  std::set<int64_t> named;
  for (int step : rotationKeySteps(*this, numSlots))
    if (heldOffsets.count(slotOffset(step, numSlots)) == 0 && named.insert(slotOffset(step, numSlots)).second)
      missingSteps.push_back(step);
  return keyListText(encrypt && !held.encrypt, relinearize && !held.relinearize, missingSteps,
                     conjugate != ConjugationSupport::FALSE && held.conjugate == ConjugationSupport::FALSE);
}

std::string PublicFunctions::keysText(int numSlots) const
{
  PublicFunctions none;
  none.clear();
  const std::string res = keysMissingFrom(none, numSlots);
  return res.empty() ? "no keys" : res;
}

void PublicFunctions::validate() const
{
  if (rotate != CUSTOM_ROTATIONS && !rotationSteps.empty())
    throw std::invalid_argument("Invalid PublicFunctions: \"rotate\" is not CUSTOM_ROTATIONS and "
                                "\"rotationSteps\" vector is not empty.");
  const std::string steps = rotationStepsProblem(rotationSteps);
  if (!steps.empty())
    throw std::invalid_argument("Invalid PublicFunctions: " + steps + ": give each step once, within the slot count");
  if (!(hierarchicalRatio > 0 && hierarchicalRatio <= 1))
    throw std::invalid_argument("Invalid PublicFunctions: hierarchicalRatio should be larger than 0 or less/equal 0");
}

bool PublicFunctions::subsetOf(const PublicFunctions& other) const
{
  if (encrypt && !other.encrypt)
    return false;
  if (relinearize && !other.relinearize)
    return false;
  if (rotate != NO_ROTATIONS && rotate != other.rotate)
    return false;
  if (conjugate != ConjugationSupport::FALSE && other.conjugate == ConjugationSupport::FALSE)
    return false;
  const std::set<int> mine = distinct(rotationSteps);
  const std::set<int> theirs = distinct(other.rotationSteps);
  return std::includes(theirs.begin(), theirs.end(), mine.begin(), mine.end());
}

bool PublicFunctions::sameRotationSteps(const PublicFunctions& other) const
{
  return rotate == other.rotate && distinct(rotationSteps) == distinct(other.rotationSteps);
}

bool PublicFunctions::allFunctionsAndDefaultRotations() const
{
  return encrypt && relinearize && conjugate != ConjugationSupport::FALSE && rotate == DEFAULT_ROTATIONS;
}

bool PublicFunctions::isDefault() const
{
  return encrypt && relinearize && conjugate == ConjugationSupport::DEFAULT && rotate == DEFAULT_ROTATIONS;
}

void PublicFunctions::clear()
{
  encrypt = false;
  relinearize = false;
  rotate = NO_ROTATIONS;
  conjugate = ConjugationSupport::FALSE;
  rotationSteps.clear();
}

std::streamoff PublicFunctions::save(std::ostream& stream) const
{
  const std::streampos start = stream.tellp();
  BinIoUtils::writeBool(stream, encrypt);
  BinIoUtils::writeBool(stream, relinearize);
  BinIoUtils::writeInt32(stream, static_cast<int32_t>(rotate));
  BinIoUtils::writeInt32(stream, static_cast<int32_t>(conjugate));
  BinIoUtils::writeInt32Vector(stream, rotationSteps);
  BinIoUtils::writeBool(stream, hierarchicalRotationKeys);
  if (hierarchicalRotationKeys) {
    BinIoUtils::writeInt32Vector(stream, level0Keys);
    BinIoUtils::writeInt32Vector(stream, level1Keys);
  }
  return stream.tellp() - start;
}

std::streamoff PublicFunctions::load(std::istream& stream)
{
  const std::streampos start = stream.tellg();
  // Read into a copy and commit only a complete, valid object; the copy keeps
  // hierarchicalRatio (not saved) and the key lists when none are stored.
  PublicFunctions loaded = *this;
  loaded.encrypt = BinIoUtils::readFlag(stream);
  loaded.relinearize = BinIoUtils::readFlag(stream);
  loaded.rotate = checkedRotationSetType(BinIoUtils::readInt32(stream));
  loaded.conjugate = checkedConjugationSupport(BinIoUtils::readInt32(stream));
  loaded.rotationSteps = BinIoUtils::readInt32Vector(stream, MAX_VECTOR_COUNT);
  // What the setters accept, so that a saved form loads back and a damaged one is refused where
  // its values show it.
  if (loaded.rotate != CUSTOM_ROTATIONS && !loaded.rotationSteps.empty())
    throw std::runtime_error("Invalid PublicFunctions: " + std::to_string(loaded.rotationSteps.size()) +
                             " rotation steps are saved with a rotation type other than CUSTOM_ROTATIONS");
  const std::string steps = rotationStepsProblem(loaded.rotationSteps);
  if (!steps.empty())
    throw std::runtime_error("Invalid PublicFunctions: " + steps);
  loaded.hierarchicalRotationKeys = BinIoUtils::readFlag(stream);
  if (loaded.hierarchicalRotationKeys) {
    loaded.level0Keys = BinIoUtils::readInt32Vector(stream, MAX_VECTOR_COUNT);
    loaded.level1Keys = BinIoUtils::readInt32Vector(stream, MAX_VECTOR_COUNT);
  }
  *this = std::move(loaded);
  return stream.tellg() - start;
}

void PublicFunctions::toJson(JsonWrapper& jw, const std::string& prefix) const
{
  always_assert(jw.isInitialized());
  jw.setBool(prefix + "encrypt", encrypt);
  jw.setBool(prefix + "relinearize", relinearize);
  jw.setInt(prefix + "rotate", static_cast<int>(rotate));
  jw.setInt(prefix + "conjugate", static_cast<int>(conjugate));
  jw.setInt(prefix + "num_rotation_steps", static_cast<int>(rotationSteps.size()));
  for (size_t i = 0; i < rotationSteps.size(); ++i)
    jw.setInt(prefix + "rotation_steps." + std::to_string(i), rotationSteps[i]);
}

void PublicFunctions::fromJson(const JsonWrapper& jw, const std::string& prefix)
{
  always_assert(jw.isInitialized());
  // Read into a copy and commit only a complete, valid object.
  PublicFunctions loaded = *this;
  loaded.encrypt = jw.getBool(prefix + "encrypt");
  loaded.relinearize = jw.getBool(prefix + "relinearize");
  loaded.rotate = checkedRotationSetType(jw.getInt(prefix + "rotate"));
  loaded.conjugate = checkedConjugationSupport(jw.getInt(prefix + "conjugate"));
  const int numSteps = jw.getInt(prefix + "num_rotation_steps");
  if (numSteps < 0)
    throw std::length_error("PublicFunctions.from_json: negative num_rotation_steps");
  if (numSteps > MAX_VECTOR_COUNT)
    throw std::runtime_error("PublicFunctions.from_json: num_rotation_steps " + std::to_string(numSteps) +
                             " is above the maximum " + std::to_string(MAX_VECTOR_COUNT));
  loaded.rotationSteps.resize(numSteps);
  for (int i = 0; i < numSteps; ++i)
    loaded.rotationSteps[i] = jw.getInt(prefix + "rotation_steps." + std::to_string(i));
  *this = std::move(loaded);
}

bool PublicFunctions::operator==(const PublicFunctions& other) const
{
  return encrypt == other.encrypt && relinearize == other.relinearize && rotate == other.rotate &&
         conjugate == other.conjugate && rotationSteps.size() == other.rotationSteps.size() &&
         distinct(rotationSteps) == distinct(other.rotationSteps);
}

} // namespace orvane
