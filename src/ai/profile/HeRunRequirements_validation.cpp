/*
 * Checks the settings of an HE run against the context it names and, where a setting cannot be
 * met, searches that context for values that can, so the message tells the user which setter to
 * call. The searches share one probe, precisionsRealisable, which asks the context about one
 * power-of-two slot count after another; range and count searches are built on it, and the message
 * texts on those. Refusals are thrown at the first check that fails, so the order of checks
 * decides which message a user sees, while getUnofferedPrecisionsText hands its text back instead.
 * A setting of -1 means unset: the raw fields tell whether the user set something, the getters
 * supply the value to work with. The member functions are const, so checking or printing leaves
 * the requirements as they were.
 */
#include "ai/profile/HeRunRequirements.h"

#include "ai/profile/ContextChain.h"
#include "ai/profile/ProfileText.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/utils/PrintUtils.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

namespace {

// Because this does not return, the code after a refused check can rely on the condition having
// held. The exception type is part of what callers see: one check in validateOfferedSettings
// throws std::runtime_error instead and so bypasses this helper.
[[noreturn]] void refuseRunRequirements(const std::string& message) { throw std::invalid_argument(message); }

// The highest security level any context offers; a level between the offered ones is raised to the
// next one, so 128 up to this one all run.
constexpr int TOP_SECURITY_LEVEL = 256;

// The largest precision probed for the usable ranges; no prime of a context reaches it.
constexpr int PROBED_PRECISION_BITS = 256;

// Takes the ends as they are and does not test that they are powers of 2; 2048 and 16384 give "a
// power of 2 from 2048 to 16384".
std::string slotsRangeText(int minSlots, int maxSlots)
{
  return "a power of 2 from " + std::to_string(minSlots) + " to " + std::to_string(maxSlots);
}

// The depth of the least chain a profile asks for: every model multiplies what it is given (a
// square, a weight), which takes one level.
constexpr int LEAST_PROFILE_DEPTH = 1;

// The requirement of a run at the security level (0: not secure) with a chain of the depth (the
// least one by default).
HeConfigRequirement leastRequirement(int slots, int fractional, int integer, int securityLevel,
                                     int depth = LEAST_PROFILE_DEPTH)
{
  // Level 0 goes through the insecure factory rather than being passed to the constructor as a
  // level. Mind the argument order: the requirement takes the depth second, while this helper
  // takes it last, and since they are all ints a swapped pair would still compile.
  return securityLevel == 0 ? HeConfigRequirement::insecure(slots, depth, fractional, integer)
                            : HeConfigRequirement(slots, depth, fractional, integer, securityLevel);
}

// Tells whether the context realises the precisions at some number of slots from minSlots to
// maxSlots (with a chain of the depth and at the security level), and can initialise such a ring.
bool precisionsRealisable(const HeContext& he, int minSlots, int maxSlots, int fractional, int integer,
                          int securityLevel, int depth = LEAST_PROFILE_DEPTH)
{
  // A negative precision, which the setters take as the user's, fits no ring.
  if (fractional < 0 || integer < 0)
    return false;
  // The counter is 64-bit because doubling goes one step past maxSlots: with a maximum of 2^30 the
  // last step reaches 2^31, which an int cannot hold. minSlots must be at least 1, as doubling 0
  // never gets past the maximum. With minSlots equal to maxSlots exactly one count is probed,
  // which is how callers ask about a single ring.
  for (int64_t slots = minSlots; slots <= maxSlots; slots *= 2)
    if (isConfigRequirementUsable(he,
                                  leastRequirement(static_cast<int>(slots), fractional, integer, securityLevel, depth)))
      return true;
  // Also reached when minSlots is above maxSlots: an empty range realises nothing.
  return false;
}

// Returns the first and last precision from 0 up that the context realises together with the other
// precision held at its value (integerVaries: the integer part varies), or nothing when none does.
std::optional<std::pair<int, int>> realisableRange(const HeContext& he, int minSlots, int maxSlots, int fractional,
                                                   int integer, int securityLevel, bool integerVaries)
{
  // Stays empty until the first success, which lets callers tell "no value works" from a range
  // that starts and ends at 0.
  std::optional<std::pair<int, int>> range;
  // A full sweep costs up to 257 probes, each of them over every slot count of the range, so this
  // belongs on the path that builds a message or answers a query rather than in a hot loop.
  for (int bits = 0; bits <= PROBED_PRECISION_BITS; ++bits) {
    // The argument for the part that varies is ignored: with integerVaries the loop's bits replace
    // integer, otherwise they replace fractional. The depth is left at its default, so the range
    // describes the least chain and a deeper model may fit fewer values.
    const bool ok = integerVaries ? precisionsRealisable(he, minSlots, maxSlots, fractional, bits, securityLevel)
                                  : precisionsRealisable(he, minSlots, maxSlots, bits, integer, securityLevel);
    // A failure does not end the sweep, since a later value may work again. The result is
    // therefore the outer bounds: successes at 10, 11 and 13 give 10 to 13, with the gap at 12 not
    // shown.
    if (!ok)
      continue;
    // The first success fixes the lower end; after that each success moves just the upper end, so
    // the last one stands when the loop is over.
    if (!range)
      range = std::make_pair(bits, bits);
    range->second = bits;
  }
  return range;
}

// Returns the first and last slot count from minSlots to maxSlots at which the context realises the
// precisions at the security level, or nothing when none does.
std::optional<std::pair<int, int>> realisableSlots(const HeContext& he, int minSlots, int maxSlots, int fractional,
                                                   int integer, int securityLevel)
{
  // Same scheme as realisableRange, but over slot counts and with the precisions held. Counts
  // between the two ends are not promised to work; usableSlotCounts gives the exact list.
  std::optional<std::pair<int, int>> range;
  for (int64_t slots = minSlots; slots <= maxSlots; slots *= 2) {
    // Passing the same count as both ends limits the probe to this one ring, so a success can be
    // credited to it.
    if (!precisionsRealisable(he, static_cast<int>(slots), static_cast<int>(slots), fractional, integer, securityLevel))
      continue;
    if (!range)
      range = std::make_pair(static_cast<int>(slots), static_cast<int>(slots));
    range->second = static_cast<int>(slots);
  }
  return range;
}

// The slot counts of the context at which it realises the precisions at the security level with a
// chain of the depth.
std::vector<int> usableSlotCounts(const HeContext& he, int fractional, int integer, int securityLevel, int depth)
{
  // Filled in ascending order, which slotCountsText needs for its test of consecutive powers and
  // fixedSlotsFix for reading the smallest and largest from the two ends.
  std::vector<int> counts;
  // Walks the counts the context supports and takes no notice of a fixed slot count, because the
  // result is used to suggest a replacement for that very count.
  for (int64_t slots = he.getMinSupportedNumSlots(); slots <= he.getMaxSupportedNumSlots(); slots *= 2)
    if (precisionsRealisable(he, static_cast<int>(slots), static_cast<int>(slots), fractional, integer, securityLevel,
                             depth))
      counts.push_back(static_cast<int>(slots));
  return counts;
}

// "a power of 2 from 8192 to 16384" for consecutive powers of 2, else "one of 2048, 8192 or 16384".
std::string slotCountsText(const std::vector<int>& counts)
{
  // The list must not be empty: the flag would stay true and front() would be read from an empty
  // vector, so callers test for that first. A single count also passes as consecutive and is
  // written as a range with equal ends.
  bool consecutive = true;
  for (std::size_t i = 1; i < counts.size(); ++i)
    consecutive = consecutive && counts[i] == 2 * counts[i - 1];
  if (consecutive)
    return slotsRangeText(counts.front(), counts.back());
  // For 2048, 8192 and 16384 the step from 2048 to 8192 is not a doubling, so the loop runs: no
  // separator before the first, ", " before the second and " or " before the last.
  std::string text = "one of ";
  for (std::size_t i = 0; i < counts.size(); ++i)
    text += (i == 0 ? "" : i + 1 == counts.size() ? " or " : ", ") + std::to_string(counts[i]);
  return text;
}

// The number of powers of 2 from minSlots to maxSlots.
int64_t slotCountsBetween(int minSlots, int maxSlots)
{
  // From 2048 to 16384 this counts 2048, 4096, 8192 and 16384, so 4. fixedSlotsFix compares it
  // with the size of a usable list to see whether any count is left out.
  int64_t count = 0;
  for (int64_t slots = minSlots; slots <= maxSlots; slots *= 2)
    ++count;
  return count;
}

// When no ring of the context holds a chain of the depth at the precisions and security level:
// "call HeRunRequirements.set_fractional_part_precision(30) (...) and set_fixed_num_slots(16384)",
// the change at which its largest ring does; "" when none does.
std::string depthHoldingFixedSlotsFix(const HeContext& he, int fractional, int integer, int securityLevel, int depth)
{
  // Asks at the largest ring alone and builds the slot setter into the suffix, so the advice names
  // the precision change and the slot count together; following one without the other would not
  // give the ring that was checked.
  const int maxSlots = he.getMaxSupportedNumSlots();
  return getDepthHoldingChange(he, leastRequirement(maxSlots, fractional, integer, securityLevel, depth), depth,
                               " and set_fixed_num_slots(" + std::to_string(maxSlots) + ")");
}

// Collapses equal ends, so a single usable value reads "30" and not "30 to 30".
std::string rangeText(const std::pair<int, int>& range)
{
  if (range.first == range.second)
    return std::to_string(range.first);
  return std::to_string(range.first) + " to " + std::to_string(range.second);
}

} // namespace

// A fixed count is returned as both ends, which makes the searches that take this range probe that
// ring alone. It is not compared with what the context supports; validateOfferedSettings and
// validate do that.
std::pair<int, int> HeRunRequirements::getRunSlotsRange(const HeContext& he) const
{
  const int fixedSlots = getFixedNumSlots();
  if (fixedSlots != -1)
    return {fixedSlots, fixedSlots};
  return {he.getMinSupportedNumSlots(), he.getMaxSupportedNumSlots()};
}

// integerPart selects which precision is swept while the other keeps the run's current value, so
// the answer shifts when the other precision, the security level or the fixed slot count changes.
// With several context options just the first is asked. No value comes back both when there is no
// option and when no precision works.
std::optional<std::pair<int, int>> HeRunRequirements::getOfferedPrecisionRange(bool integerPart) const
{
  const auto& options = getHeContextOptions();
  if (options.empty())
    return std::nullopt;
  const HeContext& he = *options.front();
  const auto [minSlots, maxSlots] = getRunSlotsRange(he);
  return realisableRange(he, minSlots, maxSlots, getFractionalPartPrecision(), getIntegerPartPrecision(),
                         getSecurityLevel(), integerPart);
}

// Searches the whole range of the context and ignores a fixed slot count, unlike
// getOfferedPrecisionRange. The level is the parameter, not the run's own setting, so a caller can
// ask about a level before adopting it; the precisions are still the run's, and the chain is the
// least one.
std::optional<int> HeRunRequirements::getSecureMinNumSlots(int securityLevel) const
{
  const auto& options = getHeContextOptions();
  if (options.empty())
    return std::nullopt;
  const HeContext& he = *options.front();
  const auto range = realisableSlots(he, he.getMinSupportedNumSlots(), he.getMaxSupportedNumSlots(),
                                     getFractionalPartPrecision(), getIntegerPartPrecision(), securityLevel);
  if (!range)
    return std::nullopt;
  return range->first;
}

// Tests the slot count, batch size and security level and words each refusal with a remedy.
// modelDepth affects the wording alone: it narrows the slot counts that fixedSlotsFix suggests and
// does not decide whether a setting is refused.
void HeRunRequirements::validateOfferedSettings(std::optional<int> modelDepth) const
{
  const auto& options = getHeContextOptions();
  // A wrong number of options passes quietly here, because there is no single context to compare
  // with; validate is where that is refused.
  if (options.size() != 1)
    return;
  const HeContext& he = *options.front();
  const int minSlots = he.getMinSupportedNumSlots();
  const int maxSlots = he.getMaxSupportedNumSlots();
  const int fixedSlots = getFixedNumSlots();
  if (fixedSlots != -1 && fixedSlots < minSlots)
    refuseRunRequirements("Cannot fix " + std::to_string(fixedSlots) + " slots, minimal number of slots supported is " +
                          std::to_string(minSlots) + fixedSlotsFix(he, fixedSlots, minSlots, maxSlots, modelDepth));
  // Both slot checks come before the batch size check, so a run with a bad slot count and a bad
  // batch size hears about the slots first.
  if (fixedSlots != -1 && fixedSlots > maxSlots)
    refuseRunRequirements("Cannot fix " + std::to_string(fixedSlots) + " slots, maximal number of slots supported is " +
                          std::to_string(maxSlots) + fixedSlotsFix(he, fixedSlots, minSlots, maxSlots, modelDepth));
  // The comparison uses the effective batch size, rounded down to a power of two, while the
  // message quotes the size as given. That is why the largest accepted size is twice the maximum
  // less one: with 16384 slots, 32767 still rounds down to 16384 and passes, and 32768 does not.
  // The product is taken in 64 bits so that it cannot overflow an int.
  if (getEffectiveBatchSize() > maxSlots)
    refuseRunRequirements("Cannot set batch size to be more than the maximal number of supported slots, which is " +
                          std::to_string(maxSlots) + ": HeRunRequirements.optimize_for_batch_size(" +
                          std::to_string(batchSize) + ") asks for more than the " + he.getContextFileHeaderCode() +
                          " context offers; give a batch size of 1 to " +
                          std::to_string(2 * static_cast<int64_t>(maxSlots) - 1) +
                          " (the batch size is rounded down to a power of two, " + std::to_string(maxSlots) +
                          " at most), or call set_no_fixed_batch_size() to let the optimiser choose");
  // Reads the raw field, so an unset level (-1) passes. An explicit requirement skips the check,
  // since it carries its own level. This refusal is a std::runtime_error, unlike the others here,
  // which matters to callers that catch by type.
  if (!explicitHeConfReq.has_value() && securityLevel > TOP_SECURITY_LEVEL)
    throw std::runtime_error("Security level above 256 not supported: HeRunRequirements.set_security_level(" +
                             std::to_string(securityLevel) +
                             ") asks for more than any context offers; give 128, 192 or 256 (a level in between "
                             "is raised to the next one), or call set_not_secure() for a quick insecure experiment");
}

// Returns an empty string when there is nothing to report, and otherwise a complete message for
// the caller to use. It looks first for another slot count, if one was fixed, and then for other
// precisions, so the advice keeps as many of the user's settings as it can.
std::string HeRunRequirements::getUnofferedPrecisionsText(std::optional<int> modelDepth) const
{
  const auto& options = getHeContextOptions();
  if (options.size() != 1 || explicitHeConfReq.has_value())
    return "";
  const HeContext& he = *options.front();
  const auto [minSlots, maxSlots] = getRunSlotsRange(he);
  const int fractional = getFractionalPartPrecision();
  const int integer = getIntegerPartPrecision();
  const int security = getSecurityLevel();
  // The test uses the least chain, not modelDepth. Precisions that work at depth 1 but not at the
  // model's depth therefore give no text here; the depth matters below, once the settings have
  // already failed.
  if (precisionsRealisable(he, minSlots, maxSlots, fractional, integer, security))
    return "";
  const std::string code = he.getContextFileHeaderCode();
  const std::string atSecurity =
      security == 0 ? std::string(" without security") : " at security level " + std::to_string(security);
  const int fixedSlots = getFixedNumSlots();
  if (fixedSlots != -1) {
    // The counts named hold the model's depth when it is known; when no ring holds it, those of
    // the least chain are named, where the search says what else to change.
    int depth = modelDepth.value_or(LEAST_PROFILE_DEPTH);
    // The run's range was just the fixed ring, which has failed, so this widens the search to
    // every count the context supports.
    std::vector<int> slots = usableSlotCounts(he, fractional, integer, security, depth);
    const std::string depthFix = slots.empty() && modelDepth.has_value()
                                     ? depthHoldingFixedSlotsFix(he, fractional, integer, security, depth)
                                     : std::string();
    // This case is taken when no count holds the model's depth but changing a precision at the
    // largest ring would. It has to come before the retry with the least chain, which would
    // suggest counts that cannot hold this model.
    if (!depthFix.empty())
      return "HeRunRequirements.set_fixed_num_slots(" + std::to_string(fixedSlots) + ") leaves no ring for the " +
             code + " context with integer part precision " + std::to_string(integer) +
             " and fractional part precision " + std::to_string(fractional) + atSecurity +
             ", and no ring of it holds this model's multiplication depth " + std::to_string(depth) +
             " at these values: " + depthFix;
    // The retry makes sense only for a depth other than the least one, as the same search would
    // otherwise be run twice. depth is overwritten along with slots so that the reason and the
    // wording below match the counts listed.
    if (slots.empty() && depth != LEAST_PROFILE_DEPTH) {
      depth = LEAST_PROFILE_DEPTH;
      slots = usableSlotCounts(he, fractional, integer, security, depth);
    }
    // Must follow the retry: the refusal is worked out for the depth the listed counts were found
    // with. For a model of depth 5 whose search fell back, the reason is given for depth 1.
    const std::string why =
        " (" + getContextRefusalText(he, leastRequirement(fixedSlots, fractional, integer, security, depth)) + ")";
    // Mentions the model's depth just when the counts really hold it. After a fallback from 5 to 1
    // the comparison fails and the text stays silent about depth, so it does not promise too much.
    const std::string model = modelDepth.has_value() && depth == *modelDepth
                                  ? " for this model's multiplication depth " + std::to_string(depth)
                                  : std::string();
    // With no count left even for the least chain, another slot count cannot help, and control
    // falls through to the advice on precisions.
    if (!slots.empty())
      return "HeRunRequirements.set_fixed_num_slots(" + std::to_string(fixedSlots) + ") leaves no ring for the " +
             code + " context with integer part precision " + std::to_string(integer) +
             " and fractional part precision " + std::to_string(fractional) + atSecurity + model + why +
             ": call set_fixed_num_slots with " + slotCountsText(slots) +
             ", or leave it unset to let the optimiser choose";
  }
  // Both sweeps keep to the run's slot range, so with a fixed count they name precisions that work
  // at that count. Each range assumes the other precision stays as it is, which the message states
  // beside it.
  const auto integerRange = realisableRange(he, minSlots, maxSlots, fractional, integer, security, true);
  const auto fractionalRange = realisableRange(he, minSlots, maxSlots, fractional, integer, security, false);
  // Takes the raw field, not the getter's value, because only the field shows whether the user
  // chose it: 30 yields the setter call with 30, and -1 yields " (the default)".
  const auto source = [](int requested, const char* setter) {
    return requested != -1 ? std::string(" (HeRunRequirements.") + setter + "(" + std::to_string(requested) + "))"
                           : std::string(" (the default)");
  };
  const std::string where =
      fixedSlots != -1 ? " at " + std::to_string(fixedSlots) + " slots" : " at any number of slots";
  std::string message = "The integer part precision " + std::to_string(integer) +
                        source(integerPartPrecision, "set_integer_part_precision") +
                        " with the fractional part precision " + std::to_string(fractional) +
                        source(fractionalPartPrecision, "set_fractional_part_precision") + " is beyond what the " +
                        code + " context offers" + where + atSecurity + ": ";
  const std::string integerFix = "call set_integer_part_precision with a value of ";
  const std::string fractionalFix = "call set_fractional_part_precision with a value of ";
  // When both ranges exist they are joined by "or": either change alone is enough, and values
  // picked from both at once were not probed together.
  if (integerRange) {
    message +=
        integerFix + rangeText(*integerRange) + " (with fractional part precision " + std::to_string(fractional) + ")";
    if (fractionalRange)
      message += ", or " + fractionalFix + rangeText(*fractionalRange) + " (with integer part precision " +
                 std::to_string(integer) + ")";
  } else if (fractionalRange) {
    message +=
        fractionalFix + rangeText(*fractionalRange) + " (with integer part precision " + std::to_string(integer) + ")";
  } else {
    // Neither fits the other: name the ranges with the other at its default.
    const auto integerAtDefault =
        realisableRange(he, minSlots, maxSlots, defaultFractionalPartPrecision, integer, security, true);
    // Reached for instance when both precisions are negative: the held one then fails every probe
    // of either sweep. Holding the other at its default removes that obstacle, so these ranges
    // apply only once the other setter has been put back as well.
    const auto fractionalAtDefault =
        realisableRange(he, minSlots, maxSlots, fractional, defaultIntegerPartPrecision, security, false);
    message += "the defaults are integer part precision " + std::to_string(defaultIntegerPartPrecision) +
               " and fractional part precision " + std::to_string(defaultFractionalPartPrecision);
    // Either range may still be empty, for example at a fixed slot count too small for the
    // security level, so each is added on its own and the defaults are named in any case.
    if (integerAtDefault)
      message += "; " + integerFix + rangeText(*integerAtDefault) + " (with fractional part precision " +
                 std::to_string(defaultFractionalPartPrecision) + ")";
    if (fractionalAtDefault)
      message += "; " + fractionalFix + rangeText(*fractionalAtDefault) + " (with integer part precision " +
                 std::to_string(defaultIntegerPartPrecision) + ")";
  }
  return message + "; -1 restores a default";
}

// Throws at the first conflict and returns normally when none is found. fitMode adds the
// restrictions of training. Of modelFixedBatchSize just the presence counts, since its value is
// not read here. Early checks protect later ones, so a new check that needs the context has to go
// after the two on the number of options.
void HeRunRequirements::validate(bool fitMode, std::optional<int> modelFixedBatchSize) const
{
  const auto& options = getHeContextOptions();
  // Has to come first, because front() on an empty list is undefined.
  if (options.empty())
    refuseRunRequirements("HE run requirements must indicate at least one HE context option.");
  if (options.size() > 1)
    refuseRunRequirements("HE run requirements currently support indicating exactly one HE context option, while " +
                          std::to_string(options.size()) +
                          " options given. Please provide exactly one HE context option.");
  const HeContext& he = *options.front();
  const int minSlots = he.getMinSupportedNumSlots();
  const int maxSlots = he.getMaxSupportedNumSlots();

  if (fitMode) {
    if (optimizationTarget != SERVER_SIDE_CPU_PER_SAMPLE)
      refuseRunRequirements("In fit mode, SERVER_SIDE_CPU_PER_SAMPLE is the only optimization target supported");
    std::string set;
    // Gathers the names of the limits that are set instead of throwing at the first, so one
    // message lists them together, such as "set_max_inference_memory, set_max_batch_memory", and
    // the user can remove them in one go.
    const auto note = [&set](int64_t limit, const char* setter) {
      if (limit != UNSET_LIMIT)
        set += std::string(set.empty() ? "" : ", ") + setter;
    };
    note(maxInferenceMemory, "set_max_inference_memory");
    note(maxClientInferenceMemory, "set_max_client_inference_memory");
    note(maxInferenceCpuTime, "set_max_inference_cpu_time");
    note(maxClientInferenceCpuTime, "set_max_client_inference_cpu_time");
    note(maxBatchMemory, "set_max_batch_memory");
    if (!set.empty())
      refuseRunRequirements(
          "In fit mode, cannot set limitations related to inference, or to batch memory (HeModel.compile of a "
          "trainable model): make the HeRunRequirements without " +
          set + " (compile bounds a fit's run memory by what this process may use)");
  }
  // Independent of fitMode: both may apply, and they agree on the optimization target, so neither
  // makes the other impossible to satisfy.
  if (useAesInputs) {
    if (optimizationTarget != SERVER_SIDE_CPU_PER_SAMPLE)
      refuseRunRequirements(
          "When using AES inputs, SERVER_SIDE_CPU_PER_SAMPLE is the only optimization target supported");
    if (maxEncryptInputCpuTime != UNSET_LIMIT)
      refuseRunRequirements(
          "When using AES inputs, cannot set limitations related to inputs encryption time at client-side");
  }
  // Together with the next check this ties the two settings both ways: system specifications are
  // present exactly when the target is END_TO_END_LATENCY_PER_SAMPLE. Fit mode and AES inputs,
  // which demand another target, therefore rule out specifications too.
  if (optimizationTarget == END_TO_END_LATENCY_PER_SAMPLE && !systemSpecSet)
    refuseRunRequirements("Must specify system specifications when optimization target is "
                          "END_TO_END_LATENCY_PER_SAMPLE");
  if (optimizationTarget != END_TO_END_LATENCY_PER_SAMPLE && systemSpecSet)
    refuseRunRequirements("Specifying system specifications is only supported when optimization target is "
                          "END_TO_END_LATENCY_PER_SAMPLE");

  // validateOfferedSettings tests the same slot and batch bounds but adds a remedy, so a caller
  // who wants the longer text has to run it before this. A bound changed in one place must be
  // changed in the other.
  const int fixedSlots = getFixedNumSlots();
  if (fixedSlots != -1 && fixedSlots < minSlots)
    refuseRunRequirements("Cannot fix " + std::to_string(fixedSlots) + " slots, minimal number of slots supported is " +
                          std::to_string(minSlots));
  if (fixedSlots != -1 && fixedSlots > maxSlots)
    refuseRunRequirements("Cannot fix " + std::to_string(fixedSlots) + " slots, maximal number of slots supported is " +
                          std::to_string(maxSlots));
  if (getEffectiveBatchSize() > maxSlots)
    refuseRunRequirements("Cannot set batch size to be more than the maximal number of supported slots, which is " +
                          std::to_string(maxSlots));
  if (circuitOptimization && hybridDeviceUtilization)
    refuseRunRequirements(
        "Hybrid devices utilization policy is currently not supported for a model with circuit optimization");

  // An explicit requirement already fixes the security level, both precisions and the slot count.
  // Setting one of these separately is refused even if the values agree, so there is a single
  // source for each.
  if (explicitHeConfReq.has_value()) {
    if (!he.isConfigRequirementFeasible(*explicitHeConfReq))
      refuseRunRequirements("HE run requirements include an explicit HE config requirement which is not feasible "
                            "with the HE context option: " +
                            he.getContextFileHeaderCode());
    const std::string suffix = " when setting an explicit HE config requirement.";
    const HeConfigRequirement& given = *explicitHeConfReq;
    // The fix: drop the setter, the explicit requirement's own value applies.
    const auto drop = [](const std::string& setter, const std::string& what, int own) {
      return " Drop " + setter + ": the explicit requirement's own " + what + " (" + std::to_string(own) +
             ") applies; to change it, give it in the explicit requirement";
    };
    // These four tests read the raw fields, where -1 shows that the setter was not used. Level 0
    // counts as set, and the message then names set_not_secure() as the call to drop.
    if (securityLevel != -1)
      refuseRunRequirements(
          "HE run requirements cannot include requirement for security level" + suffix +
          drop(securityLevel == 0 ? "set_not_secure()" : "set_security_level(" + std::to_string(securityLevel) + ")",
               "security level", given.securityLevel));
    if (integerPartPrecision != -1)
      refuseRunRequirements("HE run requirements cannot include requirement for integer part precision" + suffix +
                            drop("set_integer_part_precision(" + std::to_string(integerPartPrecision) + ")",
                                 "integer part precision", given.integerPartPrecision));
    if (fractionalPartPrecision != -1)
      refuseRunRequirements("HE run requirements cannot include requirement for fractional part precision" + suffix +
                            drop("set_fractional_part_precision(" + std::to_string(fractionalPartPrecision) + ")",
                                 "fractional part precision", given.fractionalPartPrecision));
    if (fixedNumSlots != -1)
      refuseRunRequirements(
          "HE run requirements cannot include requirement for fixed number of slots" + suffix +
          drop("set_fixed_num_slots(" + std::to_string(fixedNumSlots) + ")", "number of slots", given.numSlots));
  }

  // The model's own batch size wins, so both ways of stating a batch policy in the requirements
  // are refused: a given size and the request for no fixed size.
  if (modelFixedBatchSize.has_value()) {
    const std::string suffix = " when the plain model defines a fixed batch size (fit batch size or "
                               "model-specified fixed batch size) in its parameters.";
    if (batchSize != -1)
      refuseRunRequirements("HE run requirements cannot include requirement to optimize for a specific batch size" +
                            suffix);
    if (noFixedBatchSize)
      refuseRunRequirements("HE run requirements cannot include requirement to optimize for non-fixed batch size" +
                            suffix);
  }

  // Concerns measurements, not whether a GPU is at hand: the context's traits must say that GPU
  // measures exist before a run may be optimized for that device.
  if (optimizedDevice == DEVICE_GPU && !he.getTraits().getHasGpuMeasures())
    refuseRunRequirements("HE run requirements cannot include requirement to optimize for GPU as GPU measures are "
                          "not present for the HE context option: " +
                          he.getContextFileHeaderCode());

  // Left to the end, so conflicts among the other settings are reported before those with a tile
  // layout.
  validateFixedTileLayout(minSlots, maxSlots);
}

// Builds the tail of a refusal from validateOfferedSettings, so each result starts with a colon to
// follow "supported is N". It goes from the most specific advice to the plainest, and whatever it
// finds it returns text rather than throwing.
std::string HeRunRequirements::fixedSlotsFix(const HeContext& he, int fixedSlots, int minSlots, int maxSlots,
                                             std::optional<int> modelDepth) const
{
  const std::string code = he.getContextFileHeaderCode();
  const std::string offered = "; the " + code + " context offers " + slotsRangeText(minSlots, maxSlots);
  // Here the count came with the explicit requirement, so pointing at set_fixed_num_slots would
  // mislead: validate refuses that setter next to an explicit requirement.
  if (explicitHeConfReq.has_value())
    return ": the explicit HE config requirement (set_explicit_he_config_requirement) asks for " +
           std::to_string(fixedSlots) + " slots" + offered + ": give it num_slots in that range";
  const std::string refused = ": HeRunRequirements.set_fixed_num_slots(" + std::to_string(fixedSlots) + ") is refused";
  const std::string unset = ", or leave it unset to let the optimiser choose";
  // Of the counts offered, name those where the run's precisions hold the model's depth (the least
  // chain when it is unknown) at its security level.
  const int fractional = getFractionalPartPrecision();
  const int integer = getIntegerPartPrecision();
  const int security = getSecurityLevel();
  const int depth = modelDepth.value_or(LEAST_PROFILE_DEPTH);
  // Searched over the counts the context supports, since the fixed count is already known to lie
  // outside them.
  const std::vector<int> usable = usableSlotCounts(he, fractional, integer, security, depth);
  const std::string atSecurity =
      security == 0 ? std::string(" without security") : " at security level " + std::to_string(security);
  // An empty list for a known depth may be cured by changing a precision as well. If that search
  // finds nothing either, the plain range is named below.
  if (usable.empty() && modelDepth.has_value()) {
    const std::string depthFix = depthHoldingFixedSlotsFix(he, fractional, integer, security, depth);
    if (!depthFix.empty())
      return refused + offered + ", and with integer part precision " + std::to_string(integer) +
             " and fractional part precision " + std::to_string(fractional) + atSecurity +
             " no ring of it holds this model's multiplication depth " + std::to_string(depth) + ": " + depthFix;
  }
  // The plain range is named when no count works or when all do. Comparing the ends is not enough:
  // with 2048 to 16384 offered, a list of 2048 and 16384 has the right ends but 2 entries instead
  // of 4. The emptiness test must stay first, as it keeps front() and back() from being read on an
  // empty list.
  if (usable.empty() || (usable.front() == minSlots && usable.back() == maxSlots &&
                         static_cast<int64_t>(usable.size()) == slotCountsBetween(minSlots, maxSlots)))
    return refused + offered + ": give one of those" + unset;
  const std::string model =
      modelDepth.has_value() ? " for this model's multiplication depth " + std::to_string(depth) : std::string();
  // The list is partial but not empty at this point, as slotCountsText requires, and the
  // precisions and security level are named because they are what rules the other counts out.
  return refused + "; with integer part precision " + std::to_string(integer) + " and fractional part precision " +
         std::to_string(fractional) + atSecurity + model + ", the " + code + " context offers " +
         slotCountsText(usable) + ": give one of those" + unset;
}

// The tile layout settles the slot count by itself, so it must lie within the context's bounds and
// agree with any other setting that names a count. Does nothing when no layout is fixed.
void HeRunRequirements::validateFixedTileLayout(int minSlots, int maxSlots) const
{
  if (!fixedTileLayout.has_value())
    return;
  const int slots = fixedTileLayout->getNumSlotsInTile();
  const std::string prefix = "Cannot fix tile layout to " + fixedTileLayout->toString(VERBOSITY_REGULAR);
  if (slots < minSlots)
    refuseRunRequirements(prefix + ", minimal number of slots supported is " + std::to_string(minSlots));
  if (slots > maxSlots)
    refuseRunRequirements(prefix + ", maximal number of slots supported is " + std::to_string(maxSlots));
  if (batchSize != -1)
    refuseRunRequirements("When using a fixed tile layout, cannot set a requirement to optimize for a given batch "
                          "size");
  if (noFixedBatchSize)
    refuseRunRequirements("When using a fixed tile layout, cannot set a requirement for non-fixed batch size");
  // Unlike the batch settings, a fixed slot count may stand beside a layout as long as both name
  // the same number; the explicit requirement below is treated the same way.
  if (fixedNumSlots != -1 && fixedNumSlots != slots)
    refuseRunRequirements(prefix + " while setting a fixed number of slots of " + std::to_string(fixedNumSlots));
  if (explicitHeConfReq.has_value() && explicitHeConfReq->numSlots != slots)
    refuseRunRequirements(prefix + " while setting a requirement for explicit HE config requirement with " +
                          std::to_string(explicitHeConfReq->numSlots) + " slots");
}

// Prints without validating, so it can be used on requirements that validate would refuse,
// including ones with no context option.
void HeRunRequirements::debugPrint(std::ostream& out) const
{
  out << "*** Effective HE run requirements: ***" << std::endl;
  out << "Optimization target: ";
  switch (optimizationTarget) {
  case SERVER_SIDE_CPU_PER_SAMPLE: out << "server-side CPU consumption per sample"; break;
  case CLIENT_SIDE_CPU_PER_SAMPLE: out << "client-side CPU consumption per sample"; break;
  case END_TO_END_LATENCY_PER_SAMPLE: out << "end-to-end latency per sample"; break;
  // Shows the number of a target that has no case here, so a newly added target stays recognisable
  // in the output until it gets its own text.
  default: out << "unknown (" << static_cast<unsigned int>(optimizationTarget) << ")"; break;
  }
  out << std::endl;
  out << "Batch size: ";
  if (noFixedBatchSize)
    out << "not fixed";
  else
    out << getEffectiveBatchSize();
  out << std::endl;
  out << "Model encrypted: " << PrintUtils::boolToString(modelEncrypted) << std::endl;
  out << "Lazy mode: " << lazyModeDescription(lazyMode) << std::endl;
  if (!lazyLoadDir.empty())
    out << "Lazy load dir: " << lazyLoadDir << std::endl;
  out << "Handle overflow: " << PrintUtils::boolToString(handleOverflow) << std::endl;
  out << "Use AES inputs: " << PrintUtils::boolToString(useAesInputs) << std::endl;
  out << "Use generically-packed inputs: " << PrintUtils::boolToString(useGenericPackingInputs) << std::endl;
  out << "Device to optimize: " << deviceDescription(optimizedDevice) << std::endl;
  out << "Hybrid device utilization: " << PrintUtils::boolToString(hybridDeviceUtilization) << std::endl;
  out << "HE context options: ";
  const auto& options = getHeContextOptions();
  if (options.empty())
    out << "None";
  for (const auto& option : options)
    out << option->getContextFileHeaderCode() << " ";
  out << std::endl;
  // With an explicit requirement its own values are printed in place of the three getters, so the
  // output does not show two sets of precisions.
  if (explicitHeConfReq.has_value()) {
    out << "Explicit HE config requirement:" << std::endl;
    out << *explicitHeConfReq << std::endl;
  } else {
    out << "Security level: " << getSecurityLevel() << std::endl;
    out << "Integer part precision: " << getIntegerPartPrecision() << std::endl;
    out << "Fractional part precision: " << getFractionalPartPrecision() << std::endl;
  }
  // One row for each limit, with the unit in the label. A new limit needs a row here to be
  // printed, and the loop below leaves out those still at UNSET_LIMIT.
  const std::pair<const char*, int64_t> limits[] = {
      {"Maximal model memory (bytes): ", maxModelMemory},
      {"Maximal input memory (bytes): ", maxInputMemory},
      {"Maximal output memory (bytes): ", maxOutputMemory},
      {"Maximal context memory (bytes): ", maxContextMemory},
      {"Maximal batch memory (input + output, bytes): ", maxBatchMemory},
      {"Maximal client-side inference memory (input + output + context, bytes): ", maxClientInferenceMemory},
      {"Maximal inference memory (input + output + model + context, bytes): ", maxInferenceMemory},
      {"Maximal predict CPU time (micro-seconds): ", maxPredictCpuTime},
      {"Maximal fit CPU time (micro-seconds): ", maxFitCpuTime},
      {"Maximal init model CPU time (micro-seconds): ", maxInitModelCpuTime},
      {"Maximal encrypt input CPU time (micro-seconds): ", maxEncryptInputCpuTime},
      {"Maximal decrypt output CPU time (micro-seconds): ", maxDecryptOutputCpuTime},
      {"Maximal client-side inference CPU time (encrypt input + decrypt output, micro-seconds): ",
       maxClientInferenceCpuTime},
      {"Maximal inference CPU time (encrypt input + predict + decrypt output, micro-seconds): ", maxInferenceCpuTime},
  };
  for (const auto& [label, value] : limits)
    if (value != UNSET_LIMIT)
      out << label << value << std::endl;
  // Kept apart from the table because these two lines also name the source of the figure, which
  // the label and value pairs have no place for.
  if (usableMemory != UNSET_LIMIT)
    out << "Maximal run memory (what this process may use, " << usableMemorySource << ", bytes): " << usableMemory
        << std::endl;
  if (usableAddressSpace != UNSET_LIMIT)
    out << "Maximal run address space (what this process may map, " << usableAddressSpaceSource
        << ", bytes): " << usableAddressSpace << std::endl;
  out << "Run exhaustive search: " << PrintUtils::boolToString(exhaustiveSearch) << std::endl;
  out << "Run parallel search: " << PrintUtils::boolToString(parallelSearch) << std::endl;
}

} // namespace orvane
