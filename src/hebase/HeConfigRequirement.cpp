/*
 * Holds what a caller asks of an encryption configuration, checks it, and moves it to and from
 * binary streams and JSON. The range limits are written once and shared by the constructor,
 * validateLimits and both loaders. Loading fills a copy and assigns it to the object last, so a
 * failed load leaves the object unchanged. Optional bootstrap and multi-party parts are preceded
 * by a presence flag in both formats. The binary format has no field names, so save and load must
 * handle the same fields in the same order.
 */
#include "hebase/HeConfigRequirement.h"

#include "hebase/LoadLimits.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/JsonWrapper.h"
#include "hebase/utils/MathUtils.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvane {

namespace {

// These strings are part of the JSON keys, and toJson and fromJson both build keys from them.
// Changing one makes previously written JSON unreadable.
const std::string BOOTSTRAP_CONFIG_PREFIX = "bootstrap_config.";
const std::string MULTI_PARTY_CONFIG_PREFIX = "multi_party_config.";
const std::string PUBLIC_FUNCTIONS_PREFIX = "public_functions.";

const char* boolText(bool b) { return b ? "True" : "False"; }

// checkScalars refuses values that only a corrupt input can hold: they would drive huge
// allocations or overflow later (tables per slot or per chain index). Loaders and
// initialisation apply the same bounds through the given check.
template <class Check>
void checkScalars(const char* who, const HeConfigRequirement& r, Check check)
{
  // A slot count starts at 1 while the other three may be 0. A member still at -1 falls below its
  // lower bound, so an unset requirement fails here too. The security level is not among these
  // checks.
  check(who, "number of slots", r.numSlots, 1, load_limits::MAX_NUM_SLOTS, true);
  check(who, "multiplication depth", r.multiplicationDepth, 0, load_limits::MAX_CHAIN_INDEX, true);
  check(who, "fractional part precision", r.fractionalPartPrecision, 0, load_limits::MAX_PRECISION_BITS, true);
  check(who, "integer part precision", r.integerPartPrecision, 0, load_limits::MAX_PRECISION_BITS, true);
}

// Variant for data read from a stream or JSON; validateLimits passes the check meant for arguments
// instead.
void checkScalars(const char* who, const HeConfigRequirement& r) { checkScalars(who, r, load_limits::checkRange); }

} // namespace

HeConfigRequirement::HeConfigRequirement(int numSlots, int multiplicationDepth, int fractionalPartPrecision,
                                         int integerPartPrecision, int securityLevel)
    : numSlots(numSlots), multiplicationDepth(multiplicationDepth), fractionalPartPrecision(fractionalPartPrecision),
      integerPartPrecision(integerPartPrecision), securityLevel(securityLevel)
{
  // Tested before the ranges, so a level that is too low is reported first. Level 0 can therefore
  // not be obtained through this constructor, only through insecure.
  if (securityLevel < 128)
    throw std::invalid_argument("HeConfigRequirement: security level " + std::to_string(securityLevel) +
                                " is not allowed: use 128, 192 or 256, or HeConfigRequirement.insecure for an "
                                "insecure requirement (security level 0, for experiments)");
  validateLimits("HeConfigRequirement");
}

HeConfigRequirement HeConfigRequirement::insecure(int numSlots, int multiplicationDepth, int fractionalPartPrecision,
                                                  int integerPartPrecision)
{
  // Starts from a default-constructed object because the five-argument constructor refuses level
  // 0. Members not assigned below keep their defaults, and the scalars are stored as given.
  HeConfigRequirement req;
  req.numSlots = numSlots;
  req.multiplicationDepth = multiplicationDepth;
  req.fractionalPartPrecision = fractionalPartPrecision;
  req.integerPartPrecision = integerPartPrecision;
  req.securityLevel = 0;
  return req;
}

// Public entry to the shared limits for a requirement whose members were set one by one; who names
// the caller for the error message.
void HeConfigRequirement::validateLimits(const char* who) const
{
  checkScalars(who, *this, load_limits::checkArgumentRange);
}

// Looks only for the unset marker and leaves ranges to validateLimits. Level 0 from insecure
// counts as set and passes.
void HeConfigRequirement::assertComplete() const
{
  // -1 marks a member left unset; a requirement given -1 reads the same.
  const std::pair<const char*, int> members[] = {{"security_level", securityLevel},
                                                 {"num_slots", numSlots},
                                                 {"multiplication_depth", multiplicationDepth},
                                                 {"fractional_part_precision", fractionalPartPrecision},
                                                 {"integer_part_precision", integerPartPrecision}};
  // Stops at the first unset member in the order of the table: if both the level and the slot
  // count are -1, only security_level is named.
  for (const auto& [name, value] : members)
    if (value == -1)
      throw assert_error(std::string("The requirement's ") + name +
                         " is -1, which means not set: give it a value before creating a context "
                         "(HeConfigRequirement(num_slots, multiplication_depth, fractional_part_precision, "
                         "integer_part_precision, security_level))");
}

// The default policy with 16 slots gives 2 * 4 - 1 = 7 keys: offsets 1, 2, 4, 8 and -1, -2, -4.
// The -8 key is left out because turning 16 slots by 8 gives the same result in either direction.
int HeConfigRequirement::getNumRotationKeys() const
{
  switch (publicFunctions.rotate) {
  case NO_ROTATIONS: return 0;
  case DEFAULT_ROTATIONS:
    // The logarithm of zero or a negative number is not finite, and converting that to int would
    // be undefined.
    if (numSlots < 1)
      throw std::invalid_argument("HeConfigRequirement: num_slots must be positive, got " + std::to_string(numSlots));
    // One key per power-of-two offset in each direction, the -n/2 key omitted.
    return static_cast<int>(2 * std::log2(static_cast<double>(numSlots)) - 1);
  // Here the count follows the requested steps and does not depend on the number of slots.
  case CUSTOM_ROTATIONS: return static_cast<int>(publicFunctions.rotationSteps.size());
  }
  // Reached only when the policy holds a value outside the three enumerators.
  throw std::runtime_error("Unknown rotation policy");
}

// The default device type and index and the hybrid device flag are not compared, so requirements
// that differ only in device placement are equal.
bool HeConfigRequirement::operator==(const HeConfigRequirement& other) const
{
  if (numSlots != other.numSlots || multiplicationDepth != other.multiplicationDepth ||
      fractionalPartPrecision != other.fractionalPartPrecision || integerPartPrecision != other.integerPartPrecision ||
      securityLevel != other.securityLevel || bootstrappable != other.bootstrappable ||
      automaticBootstrapping != other.automaticBootstrapping)
    return false;
  // Presence is compared first. Once both sides agree, testing one of them is enough before
  // dereferencing both; reading an empty optional would be undefined.
  if (bootstrapConfig.has_value() != other.bootstrapConfig.has_value())
    return false;
  if (bootstrapConfig.has_value() && *bootstrapConfig != *other.bootstrapConfig)
    return false;
  if (multiPartyConfig.has_value() != other.multiPartyConfig.has_value())
    return false;
  if (multiPartyConfig.has_value() && *multiPartyConfig != *other.multiPartyConfig)
    return false;
  return publicFunctions == other.publicFunctions;
}

// Returns the number of bytes written, taken as the difference of two stream positions, so the
// stream has to support tellp.
std::streamoff HeConfigRequirement::save(std::ostream& stream) const
{
  const std::streampos start = stream.tellp();
  // The order from here on is the format. A field added, removed or moved needs the same change in
  // load, and data saved earlier will no longer line up.
  BinIoUtils::writeInt32(stream, numSlots);
  BinIoUtils::writeInt32(stream, multiplicationDepth);
  BinIoUtils::writeInt32(stream, fractionalPartPrecision);
  BinIoUtils::writeInt32(stream, integerPartPrecision);
  BinIoUtils::writeInt32(stream, securityLevel);
  BinIoUtils::writeBool(stream, bootstrappable);
  BinIoUtils::writeBool(stream, automaticBootstrapping);
  // The enum is written as a fixed 32-bit integer, so the format does not depend on the enum's
  // underlying type.
  BinIoUtils::writeInt32(stream, static_cast<int32_t>(defaultDeviceType));
  BinIoUtils::writeInt32(stream, defaultDeviceId);
  BinIoUtils::writeBool(stream, hybridDeviceUtilization);
  // The flag tells load whether a bootstrap section follows; without it the next bytes could not
  // be interpreted.
  BinIoUtils::writeBool(stream, bootstrapConfig.has_value());
  if (bootstrapConfig.has_value())
    bootstrapConfig->save(stream);
  BinIoUtils::writeBool(stream, multiPartyConfig.has_value());
  if (multiPartyConfig.has_value())
    multiPartyConfig->save(stream);
  publicFunctions.save(stream);
  return stream.tellp() - start;
}

// Returns the number of bytes consumed. If anything throws, this object is untouched but the
// stream stays where reading stopped, so a caller that wants to retry must reposition it.
std::streamoff HeConfigRequirement::load(std::istream& stream)
{
  using load_limits::checkRange;
  constexpr const char* WHO = "HeConfigRequirement.load";
  const std::streampos start = stream.tellg();
  // Read into a copy and commit only a complete, valid requirement. The copy keeps what
  // the binary form does not carry (the public functions' hierarchical settings).
  HeConfigRequirement loaded = *this;
  loaded.numSlots = BinIoUtils::readInt32(stream);
  loaded.multiplicationDepth = BinIoUtils::readInt32(stream);
  loaded.fractionalPartPrecision = BinIoUtils::readInt32(stream);
  loaded.integerPartPrecision = BinIoUtils::readInt32(stream);
  // The limits are applied as soon as the four scalars are in, so implausible sizes are refused
  // before the nested sections are read.
  checkScalars(WHO, loaded);
  loaded.securityLevel = BinIoUtils::readInt32(stream);
  loaded.bootstrappable = BinIoUtils::readBool(stream);
  loaded.automaticBootstrapping = BinIoUtils::readBool(stream);
  const int32_t deviceType = BinIoUtils::readInt32(stream);
  // Checked while still an integer, so a value outside the device types is never cast to the enum.
  checkRange(WHO, "default device type", deviceType, DEVICE_CPU, DEVICE_GPU);
  loaded.defaultDeviceType = static_cast<DeviceType>(deviceType);
  loaded.defaultDeviceId = BinIoUtils::readInt32(stream);
  // The upper bound is the largest 32-bit value, so in effect this refuses negative indexes only.
  checkRange(WHO, "default device index", loaded.defaultDeviceId, 0, std::numeric_limits<int32_t>::max());
  loaded.hybridDeviceUtilization = BinIoUtils::readBool(stream);
  // The copy began with this object's own settings, so an old bootstrap section has to be dropped
  // in case the stream has none. If there is one, emplace gives it a fresh object to load into,
  // free of earlier values.
  loaded.bootstrapConfig.reset();
  if (BinIoUtils::readBool(stream)) {
    loaded.bootstrapConfig.emplace();
    loaded.bootstrapConfig->load(stream);
  }
  loaded.multiPartyConfig.reset();
  if (BinIoUtils::readBool(stream)) {
    loaded.multiPartyConfig.emplace();
    loaded.multiPartyConfig->load(stream);
  }
  // Loaded into the copied object, not a fresh one, which is how the hierarchical settings
  // survive.
  loaded.publicFunctions.load(stream);
  *this = loaded;
  return stream.tellg() - start;
}

// Device type, device index and hybrid utilization are not written, unlike in the binary form.
void HeConfigRequirement::toJson(JsonWrapper& jw, const std::string& prefix) const
{
  always_assert(jw.isInitialized());
  jw.setInt(prefix + "security_level", securityLevel);
  jw.setInt(prefix + "integer_part_precision", integerPartPrecision);
  jw.setInt(prefix + "fractional_part_precision", fractionalPartPrecision);
  jw.setInt(prefix + "num_slots", numSlots);
  jw.setInt(prefix + "multiplication_depth", multiplicationDepth);
  jw.setBool(prefix + "bootstrappable", bootstrappable);
  jw.setBool(prefix + "automatic_bootstrapping", automaticBootstrapping);
  // The flag is written in both cases, because fromJson reads it unconditionally before deciding
  // whether to look for the section.
  jw.setBool(prefix + BOOTSTRAP_CONFIG_PREFIX + "exists", bootstrapConfig.has_value());
  if (bootstrapConfig.has_value())
    bootstrapConfig->toJson(jw, BOOTSTRAP_CONFIG_PREFIX);
  jw.setBool(prefix + MULTI_PARTY_CONFIG_PREFIX + "exists", multiPartyConfig.has_value());
  if (multiPartyConfig.has_value())
    multiPartyConfig->toJson(jw, MULTI_PARTY_CONFIG_PREFIX);
  publicFunctions.toJson(jw, PUBLIC_FUNCTIONS_PREFIX);
}

// Keys are looked up by name, so the reading order need not match toJson. Device settings have no
// keys here and keep the values this object already had.
void HeConfigRequirement::fromJson(const JsonWrapper& jw, const std::string& prefix)
{
  always_assert(jw.isInitialized());
  // Read into a copy and commit only a complete, valid requirement.
  HeConfigRequirement loaded = *this;
  loaded.securityLevel = jw.getInt(prefix + "security_level");
  loaded.integerPartPrecision = jw.getInt(prefix + "integer_part_precision");
  loaded.fractionalPartPrecision = jw.getInt(prefix + "fractional_part_precision");
  loaded.numSlots = jw.getInt(prefix + "num_slots");
  loaded.multiplicationDepth = jw.getInt(prefix + "multiplication_depth");
  // Same limits as for binary input, applied before the optional sections are parsed.
  checkScalars("HeConfigRequirement.from_json", loaded);
  loaded.bootstrappable = jw.getBool(prefix + "bootstrappable");
  loaded.automaticBootstrapping = jw.getBool(prefix + "automatic_bootstrapping");
  // Clears what the copy inherited, so a false flag really means no section afterwards.
  loaded.bootstrapConfig.reset();
  if (jw.getBool(prefix + BOOTSTRAP_CONFIG_PREFIX + "exists")) {
    loaded.bootstrapConfig.emplace();
    loaded.bootstrapConfig->fromJson(jw, BOOTSTRAP_CONFIG_PREFIX);
  }
  loaded.multiPartyConfig.reset();
  if (jw.getBool(prefix + MULTI_PARTY_CONFIG_PREFIX + "exists")) {
    loaded.multiPartyConfig.emplace();
    loaded.multiPartyConfig->fromJson(jw, MULTI_PARTY_CONFIG_PREFIX);
  }
  loaded.publicFunctions.fromJson(jw, PUBLIC_FUNCTIONS_PREFIX);
  *this = loaded;
}

void HeConfigRequirement::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  // Returns before any output, so the rotation policy is not examined either and the exception
  // below cannot occur.
  if (verbosity == VERBOSITY_NONE)
    return;
  out << "He configuration requirement:" << std::endl;
  out << "Security level: " << securityLevel << std::endl;
  out << "Integer part precision: " << integerPartPrecision << std::endl;
  out << "Fractional part precision: " << fractionalPartPrecision << std::endl;
  out << "Number of slots: " << numSlots << std::endl;
  out << "Multiplication depth: " << multiplicationDepth << std::endl;
  out << "Bootstrappable: " << boolText(bootstrappable) << std::endl;
  out << "Automatic bootstrapping: " << boolText(automaticBootstrapping) << std::endl;
  // The multi-party part is printed only when present, so a missing line means it is not
  // configured.
  if (multiPartyConfig.has_value()) {
    out << "Multi-Party: True" << std::endl;
    multiPartyConfig->debugPrint("", verbosity, out);
  }
  switch (publicFunctions.rotate) {
  case NO_ROTATIONS: out << "Rotation keys policy: no rotation keys" << std::endl; break;
  case DEFAULT_ROTATIONS: out << "Rotation keys policy: default rotation keys" << std::endl; break;
  case CUSTOM_ROTATIONS:
    out << "Rotation keys policy: custom, " << publicFunctions.rotationSteps.size() << " keys required:" << std::endl
        << publicFunctions.rotationSteps << std::endl;
    break;
  // An unknown policy is detected only after the lines above have been written, so partial output
  // precedes the exception.
  default: throw std::runtime_error("Invalid rotation type: " + std::to_string(publicFunctions.rotate));
  }
  // Printed in addition to the policy line above: the two key levels are listed separately, each
  // with its count.
  if (publicFunctions.hierarchicalRotationKeys) {
    out << "Using hierarchical rotation keys, " << publicFunctions.level0Keys.size() << " level-0 keys:" << std::endl
        << publicFunctions.level0Keys << ", " << publicFunctions.level1Keys.size() << " level-1 keys:" << std::endl
        << publicFunctions.level1Keys << std::endl;
  }
}

} // namespace orvane
