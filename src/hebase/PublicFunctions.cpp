/*
 * Works with a set of key choices: checks it, compares it with another set, names the keys it asks
 * for, and stores it in binary or JSON. The comparisons are built as text, where an empty string
 * means nothing is lacking, so subsetOf simply runs notSubsetText and tests for emptiness.
 * notSubsetText compares the settings as written, while keysMissingFrom first expands them into
 * the steps of a concrete ring. validate and load share rotationStepsProblem, so both refuse the
 * same steps. load and fromJson fill a copy and assign it last, so a failure part way leaves the
 * object as it was.
 */
#include "hebase/PublicFunctions.h"

#include "hebase/LoadLimits.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/HeUtils.h"
#include "hebase/utils/JsonWrapper.h"

#include <cstdint>
#include <cstdlib>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

namespace orvane {

namespace {

// Upper limit on an element count read from a stream or from JSON, tested before memory is
// reserved for the elements.
constexpr int MAX_VECTOR_COUNT = 100000;

// Drops repeats and order, so that two step lists can be compared by content.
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
// that no ring has (PublicFunctions::rotationStepInRange).
std::string rotationStepsProblem(const std::vector<int>& steps)
{
  // Repeats are found by literal value, because no ring size is known here: 1 and -7 pass together
  // although they rotate alike in a ring of 8 slots. The first problem in list order is the one
  // reported.
  std::set<int> seen;
  for (int step : steps) {
    if (!PublicFunctions::rotationStepInRange(step))
      return PublicFunctions::rotationStepRangeText(std::to_string(step));
    if (!seen.insert(step).second)
      return "the rotation step " + std::to_string(step) + " is listed twice";
  }
  return "";
}

// The refusal of a saved form whose values no saved PublicFunctions holds.
[[noreturn]] void throwDamagedPublicFunctions(const std::string& found)
{
  throw std::runtime_error("PublicFunctions: the saved form is damaged (" + found + ")");
}

// Reads a flag byte, refusing any value but 0 and 1.
bool readPublicFunctionsFlag(std::istream& stream, const char* name)
{
  uint8_t b = 0;
  BinIoUtils::readEndiannessSafe(stream, &b, 1);
  if (b > 1)
    throwDamagedPublicFunctions(std::string("the ") + name + " flag holds the byte " + std::to_string(b) +
                                ", where a flag is 0 or 1");
  return b == 1;
}

// Reads an int32 vector of at most MAX_VECTOR_COUNT elements.
std::vector<int> readPublicFunctionsVector(std::istream& stream, const char* what)
{
  // The count is tested before the vector is sized, so a damaged count cannot trigger a huge
  // allocation. A count of 0 skips the read, as an empty vector has no buffer to read into.
  const int32_t count = BinIoUtils::readInt32(stream);
  if (count < 0 || count > MAX_VECTOR_COUNT)
    throwDamagedPublicFunctions("it counts " + std::to_string(count) + " " + what + ", where a count is 0 to " +
                                std::to_string(MAX_VECTOR_COUNT));
  std::vector<int> res(static_cast<std::size_t>(count));
  if (count > 0)
    BinIoUtils::readEndiannessSafe(stream, res.data(), res.size() * sizeof(int));
  return res;
}

std::string rotationSetTypeName(RotationSetType rot)
{
  switch (rot) {
  case NO_ROTATIONS: return "RotationSetType.NO_ROTATIONS";
  case DEFAULT_ROTATIONS: return "RotationSetType.DEFAULT_ROTATIONS";
  case CUSTOM_ROTATIONS: return "RotationSetType.CUSTOM_ROTATIONS";
  }
  // Reached when the field holds a number outside the enumerators; the number itself is then
  // shown.
  return std::to_string(static_cast<int>(rot));
}

std::string conjugationSupportName(ConjugationSupport conj)
{
  switch (conj) {
  case ConjugationSupport::FALSE: return "ConjugationSupport.FALSE";
  case ConjugationSupport::DEFAULT: return "ConjugationSupport.DEFAULT";
  case ConjugationSupport::TRUE: return "ConjugationSupport.TRUE";
  }
  return std::to_string(static_cast<int>(conj));
}

// The rotation steps whose keys pf asks for in a ring of numSlots slots.
std::vector<int> rotationKeySteps(const PublicFunctions& pf, int numSlots)
{
  // NO_ROTATIONS yields no steps even if rotationSteps is filled, and DEFAULT_ROTATIONS ignores
  // that list in favour of the ring's powers of two.
  switch (pf.rotate) {
  case NO_ROTATIONS: return {};
  case DEFAULT_ROTATIONS: return HeUtils::getPowerOf2Rotations(numSlots);
  default: return pf.rotationSteps;
  }
}

// A step as the slot offset it rotates by (steps s and s + numSlots rotate alike).
int64_t slotOffset(int step, int numSlots)
{
  // The remainder of a negative step is negative in C++, so numSlots is added and the remainder
  // taken again: for 8 slots, -5 gives -5, then 3, then 3, while 6 gives 6, then 14, then 6. The
  // 64-bit cast keeps the addition from overflowing. Without a positive slot count the step stands
  // for itself, which also avoids a division by zero.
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
  // All the steps form one entry of the list, so their own "and" is nested in the outer one: "the
  // relinearisation key and the rotation keys of steps 3 and 5".
  if (!steps.empty()) {
    std::vector<std::string> named;
    for (std::size_t i = 0; i < steps.size() && i < MAX_STEPS_NAMED; ++i)
      named.push_back(std::to_string(steps[i]));
    std::string text = steps.size() == 1 ? "the rotation key of step " : "the rotation keys of steps ";
    // A shortened list has no final "and", since its last named step is not the last step: 20
    // steps give the first 16, each followed by a comma, then "... (20 steps)".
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

std::string PublicFunctions::rotationStepsText(const std::vector<int>& steps)
{
  constexpr std::size_t MAX_STEPS_NAMED = 16;
  std::string res;
  // The "and" is tied to the full size, not to the number shown. With 16 steps the last is joined
  // by "and"; with 20 the loop stops before the last, so commas run through to the ", ... (20
  // steps)" added below.
  for (std::size_t i = 0; i < steps.size() && i < MAX_STEPS_NAMED; ++i)
    res += (i == 0 ? "" : i + 1 == steps.size() ? " and " : ", ") + std::to_string(steps[i]);
  if (steps.size() > MAX_STEPS_NAMED)
    res += ", ... (" + std::to_string(steps.size()) + " steps)";
  return res;
}

bool PublicFunctions::rotationStepInRange(int64_t step)
{
  // Both ends are excluded: with the bound of 65536, 65535 and -65535 pass and 65536 does not. The
  // 64-bit parameter lets a caller test a value before narrowing it to int.
  return step > -load_limits::MAX_RING_SLOTS && step < load_limits::MAX_RING_SLOTS;
}

std::string PublicFunctions::rotationStepRangeText(const std::string& step)
{
  const std::string bound = std::to_string(load_limits::MAX_RING_SLOTS);
  return "the rotation step " + step + " is out of range: a step lies strictly between -" + bound + " and " + bound;
}

std::string PublicFunctions::notSubsetText(const PublicFunctions& held) const
{
  // Each rule adds its own entry, so the result lists every mismatch at once instead of stopping
  // at the first.
  std::vector<std::string> parts;
  if (encrypt && !held.encrypt)
    parts.push_back("its encrypt is True where the context's is False");
  if (relinearize && !held.relinearize)
    parts.push_back("its relinearize is True where the context's is False");
  // Having no rotations fits any holder; otherwise the two policies must be equal.
  // DEFAULT_ROTATIONS is therefore no subset of CUSTOM_ROTATIONS, even where the custom list
  // happens to contain the powers of two. keysMissingFrom is the method that compares actual keys.
  if (rotate != NO_ROTATIONS && rotate != held.rotate)
    parts.push_back("its rotate is " + rotationSetTypeName(rotate) + " where the context's is " +
                    rotationSetTypeName(held.rotate));
  // DEFAULT and TRUE count as the same here: what matters is whether the holder has a conjugation
  // key at all.
  if (conjugate != ConjugationSupport::FALSE && held.conjugate == ConjugationSupport::FALSE)
    parts.push_back("its conjugate is " + conjugationSupportName(conjugate) + " where the context's is " +
                    conjugationSupportName(held.conjugate));
  // Steps are matched by value, not modulo a slot count. Going through sets names each extra step
  // once and in increasing order.
  const std::set<int> theirs = distinct(held.rotationSteps);
  std::vector<int> extra;
  for (int step : distinct(rotationSteps))
    if (theirs.count(step) == 0)
      extra.push_back(step);
  if (!extra.empty())
    parts.push_back(
        "its rotation steps hold " + PublicFunctions::rotationStepsText(extra) + ", which the context's (" +
        (held.rotationSteps.empty() ? std::string("none") : PublicFunctions::rotationStepsText(held.rotationSteps)) +
        ") do not");
  std::string res;
  for (const std::string& part : parts)
    res += (res.empty() ? "" : "; ") + part;
  return res;
}

std::string PublicFunctions::keysMissingFrom(const PublicFunctions& held, int numSlots) const
{
  // Held steps are reduced to slot offsets so that different spellings of one rotation match. With
  // 8 slots, a held step 3 covers a wanted -5, and wanting -5 and 6 leaves "the rotation key of
  // step 6".
  std::set<int64_t> heldOffsets;
  for (int step : rotationKeySteps(held, numSlots))
    heldOffsets.insert(slotOffset(step, numSlots));
  std::vector<int> missingSteps;
  std::set<int64_t> named;
  // The set of named offsets keeps one rotation from being reported twice: if 6 and -2 are both
  // wanted in 8 slots and not held, the one that comes first is named, as it was written.
  for (int step : rotationKeySteps(*this, numSlots))
    if (heldOffsets.count(slotOffset(step, numSlots)) == 0 && named.insert(slotOffset(step, numSlots)).second)
      missingSteps.push_back(step);
  return keyListText(encrypt && !held.encrypt, relinearize && !held.relinearize, missingSteps,
                     conjugate != ConjugationSupport::FALSE && held.conjugate == ConjugationSupport::FALSE);
}

std::string PublicFunctions::keysText(int numSlots) const
{
  PublicFunctions none;
  // A new object has its functions switched on, so it must be cleared before it can stand for a
  // holder without keys.
  none.clear();
  const std::string res = keysMissingFrom(none, numSlots);
  return res.empty() ? "no keys" : res;
}

void PublicFunctions::validate() const
{
  if (rotate != CUSTOM_ROTATIONS && !rotationSteps.empty())
    throw std::invalid_argument("Invalid PublicFunctions: \"rotate\" is not CUSTOM_ROTATIONS and "
                                "\"rotationSteps\" vector is not empty. Set rotate to CUSTOM_ROTATIONS to keep "
                                "the steps, or clear them (set_rotation_steps([])) for another rotate");
  const std::string steps = rotationStepsProblem(rotationSteps);
  if (!steps.empty())
    throw std::invalid_argument("Invalid PublicFunctions: " + steps + ": give each step once, within the slot count");
  // The range is written as a negated condition so that NaN, which fails every comparison, is
  // refused as well.
  if (!(hierarchicalRatio > 0 && hierarchicalRatio <= 1))
    throw std::invalid_argument("Invalid PublicFunctions: hierarchicalRatio should be larger than 0 or less/equal 0");
}

bool PublicFunctions::subsetOf(const PublicFunctions& other) const
{
  // One list of the rules: notSubsetText names each one other does not meet.
  return notSubsetText(other).empty();
}

bool PublicFunctions::sameRotationSteps(const PublicFunctions& other) const
{
  // Repeats do not count here: 1, 1, 2 matches 1, 2. operator== also compares the list lengths and
  // would call these two different.
  return rotate == other.rotate && distinct(rotationSteps) == distinct(other.rotationSteps);
}

bool PublicFunctions::allFunctionsAndDefaultRotations() const
{
  // Accepts a conjugation choice of TRUE as well as DEFAULT, where isDefault insists on DEFAULT.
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
  // load reads the fields in exactly this order, so a change here needs the same change there. The
  // two key lists are written only when their flag is set, and the flag comes first so that the
  // reader knows whether they follow. hierarchicalRatio is left out.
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
  // hierarchicalRatio (not saved) and the key lists when none are stored. The form has no check
  // value: every value is checked against what a saved PublicFunctions can hold (what the setters
  // accept), so that a damaged one is refused wherever its values show it.
  PublicFunctions loaded = *this;
  loaded.encrypt = readPublicFunctionsFlag(stream, "encrypt");
  loaded.relinearize = readPublicFunctionsFlag(stream, "relinearize");
  const int32_t rot = BinIoUtils::readInt32(stream);
  if (rot < static_cast<int32_t>(NO_ROTATIONS) || rot > static_cast<int32_t>(CUSTOM_ROTATIONS))
    throwDamagedPublicFunctions("the rotation set type is " + std::to_string(rot) +
                                ", where it is 0 (NO_ROTATIONS) to 2 (CUSTOM_ROTATIONS)");
  loaded.rotate = static_cast<RotationSetType>(rot);
  const int32_t conj = BinIoUtils::readInt32(stream);
  if (conj < static_cast<int32_t>(ConjugationSupport::FALSE) || conj > static_cast<int32_t>(ConjugationSupport::TRUE))
    throwDamagedPublicFunctions("the conjugation support is " + std::to_string(conj) +
                                ", where it is 0 (FALSE) to 2 (TRUE)");
  loaded.conjugate = static_cast<ConjugationSupport>(conj);
  loaded.rotationSteps = readPublicFunctionsVector(stream, "rotation steps");
  // The same rule as in validate, tested here so that the failure is reported as a damaged form
  // and not as an invalid argument.
  if (loaded.rotate != CUSTOM_ROTATIONS && !loaded.rotationSteps.empty())
    throwDamagedPublicFunctions(std::to_string(loaded.rotationSteps.size()) +
                                " rotation steps are saved with a rotation type other than CUSTOM_ROTATIONS");
  const std::string steps = rotationStepsProblem(loaded.rotationSteps);
  if (!steps.empty())
    throwDamagedPublicFunctions(steps);
  loaded.hierarchicalRotationKeys = readPublicFunctionsFlag(stream, "hierarchical rotation keys");
  if (loaded.hierarchicalRotationKeys) {
    loaded.level0Keys = readPublicFunctionsVector(stream, "level-0 keys");
    loaded.level1Keys = readPublicFunctionsVector(stream, "level-1 keys");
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
  // The count is stored beside the steps because fromJson relies on it to know how many keys to
  // ask for. Under the prefix "p.", steps 3 and 5 become p.num_rotation_steps = 2,
  // p.rotation_steps.0 = 3 and p.rotation_steps.1 = 5. The hierarchical settings are not part of
  // this form.
  jw.setInt(prefix + "num_rotation_steps", static_cast<int>(rotationSteps.size()));
  for (size_t i = 0; i < rotationSteps.size(); ++i)
    jw.setInt(prefix + "rotation_steps." + std::to_string(i), rotationSteps[i]);
}

void PublicFunctions::fromJson(const JsonWrapper& jw, const std::string& prefix)
{
  always_assert(jw.isInitialized());
  // Read into a copy and commit only a complete, valid object.
  PublicFunctions loaded = *this;
  // Fields missing from the JSON form, such as the hierarchical settings, keep the values this
  // object already had.
  loaded.encrypt = jw.getBool(prefix + "encrypt");
  loaded.relinearize = jw.getBool(prefix + "relinearize");
  loaded.rotate = checkedRotationSetType(jw.getInt(prefix + "rotate"));
  loaded.conjugate = checkedConjugationSupport(jw.getInt(prefix + "conjugate"));
  const int numSteps = jw.getInt(prefix + "num_rotation_steps");
  // Both limits are tested before resize, where a negative count would turn into an enormous size.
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
  // The size test comes before the sets are built and separates 1, 1, 2 from 1, 2. Order is
  // ignored, and so are the hierarchical settings: two objects that differ only there compare
  // equal.
  return encrypt == other.encrypt && relinearize == other.relinearize && rotate == other.rotate &&
         conjugate == other.conjugate && rotationSteps.size() == other.rotationSteps.size() &&
         distinct(rotationSteps) == distinct(other.rotationSteps);
}

} // namespace orvane
