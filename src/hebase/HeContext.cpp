/*
 * Implements the part of a context that the backends share: finding a backend by name, the common
 * initialisation, the bootstrap setup and the default answers a backend may override. A registered
 * prototype is cloned, and init on the clone runs the backend's initImpl, which is expected to
 * call the common initImpl here, make its keys and end with initBootstrap. The common step checks
 * the requirement, stores it, then sets the device, rotation mapper and context id from the stored
 * copy, so later calls read the completed requirement and not the caller's. Optional operations
 * refuse through one helper, whose error type lets initForGenericPacking tell a missing feature
 * from a real failure.
 */
#include "hebase/HeContext.h"

#include "ckks/Blake2b.h"
#include "ckks/ByteOrder.h"
#include "hebase/AbstractBootstrapEvaluator.h"
#include "hebase/AbstractFunctionEvaluator.h"
#include "hebase/BootstrapEvaluator.h"
#include "hebase/LoadLimits.h"
#include "hebase/VectorMessage.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/CallName.h"
#include "hebase/utils/OrvaneVersion.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <source_location>
#include <span>
#include <stdexcept>

namespace orvane {

namespace {

// The refusal of an operation that a backend does not provide, told apart from other failures
// by the calls that can offer the user another way.
class HeContextNotImplementedError : public std::runtime_error
{
public:
  using std::runtime_error::runtime_error;
};

} // namespace

HeContext::HeContext() = default;

HeContext::~HeContext() = default;

void HeContext::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty())
    out << title << std::endl;
  printSignature(out);
}

// ------------------------------------------------------------------ registry

std::map<std::string, std::shared_ptr<HeContext>>& HeContext::getRegisteredHeContextMap()
{
  // A function-local static is built on the first call, so static registration flags in other
  // source files can register prototypes whatever order those files are initialised in.
  static std::map<std::string, std::shared_ptr<HeContext>> registry;
  return registry;
}

bool HeContext::internalRegisterContext(HeContext* prototype)
{
  // Ownership is taken before anything can throw, so a prototype refused as a duplicate is deleted
  // here rather than leaked.
  std::shared_ptr<HeContext> owned(prototype);
  // The name comes from the prototype's own library and scheme names, so a backend cannot register
  // under a key that differs from its getContextFileHeaderCode().
  const std::string name = owned->getContextFileHeaderCode();
  auto& registry = getRegisteredHeContextMap();
  if (registry.count(name) != 0)
    throw std::runtime_error("Duplicate context " + name);
  registry.emplace(name, std::move(owned));
  return true;
}

std::shared_ptr<HeContext> HeContext::getRegisteredHeContext(const std::string& name)
{
  const auto& registry = getRegisteredHeContextMap();
  auto it = registry.find(name);
  if (it == registry.end()) {
    std::string names;
    for (const auto& entry : registry)
      names += (names.empty() ? "" : ", ") + entry.first;
    throw std::runtime_error("No registered HE context under the name " + name + ": the registered names are " +
                             (names.empty() ? std::string("none") : names));
  }
  // Callers get a clone, so initialising it leaves the shared prototype uninitialised and ready
  // for the next request.
  return it->second->clone();
}

bool HeContext::isRegisteredHeContext(const std::string& name) { return getRegisteredHeContextMap().count(name) != 0; }

std::shared_ptr<HeContext> HeContext::create(const std::string& name, const HeConfigRequirement& req)
{
  std::shared_ptr<HeContext> he = getRegisteredHeContext(name);
  // If init throws, the local pointer is the only owner, so the half-built clone is dropped and
  // the caller receives nothing.
  he->init(req);
  return he;
}

std::shared_ptr<HeContext> HeContext::create(const std::vector<std::string>& names)
{
  // The order of the list is the order of preference: when the first name is not registered and
  // the second is, the second is cloned. An empty list ends in the exception below.
  for (const std::string& name : names)
    if (isRegisteredHeContext(name))
      return getRegisteredHeContext(name);
  throw std::invalid_argument("No suitable HE context found");
}

// ------------------------------------------------------------------ initialisation

void HeContext::init(const HeConfigRequirement& req)
{
  // This check stays outside the try block. Inside it, a second init on a working context would
  // reach the catch and mark that context as not initialised.
  validateNotInit();
  try {
    // The common initImpl sets the initialized flag while a backend may still have keys to build,
    // so a later failure in the backend has to clear the flag again.
    initImpl(req);
  } catch (...) {
    // A context whose initialisation failed part-way is not usable: keep it unmarked.
    initialized = false;
    throw;
  }
}

void HeContext::initImpl(const HeConfigRequirement& req)
{
  validateNotInit();
  // What the loader refuses is refused here too, before any key material is made.
  req.validateLimits("HeContext.init");
  if (req.automaticBootstrapping && !req.bootstrappable) {
    // The assertion initBootstrap would fail after the keys were made.
    const auto loc = std::source_location::current();
    always_assert_fail("!getAutomaticBootstrapping()", detail::assertSourceFile(loc.file_name()), loc.line(),
                       "initBootstrap");
  }
  // The completed requirement is built in a local and checked before it is stored, so a
  // requirement that breaks a rule never reaches heConfigRequirement.
  const HeConfigRequirement actual = getActualConfigRequirement(req);
  const std::string broken = brokenRequirementRule(actual);
  if (!broken.empty())
    throw std::invalid_argument("HeContext.init: " + broken);
  heConfigRequirement = actual;
  setDefaultDevice(heConfigRequirement.defaultDeviceType, heConfigRequirement.defaultDeviceId,
                   heConfigRequirement.hybridDeviceUtilization);
  heConfigRequirement.publicFunctions.validate();
  if (!publicFunctionsSupported(heConfigRequirement.publicFunctions))
    throw std::invalid_argument("the given PublicFunctions object is not supported by this HeContext");
  // The mapper reads the slot count and rotation steps from heConfigRequirement, so this must come
  // after the requirement is stored. The empty list means "use the stored steps".
  if (heConfigRequirement.publicFunctions.rotate == CUSTOM_ROTATIONS)
    initRotateDependencyMapper({});
  // The id may be derived from the stored requirement, so it too has to follow the assignment
  // above.
  drawContextId();
  initialized = true;
}

// Hashes the context code, the parameters and the sorted owner ids in a fixed order, and keeps 31
// bits of the result. The field order and widths are part of the agreement: participants whose
// builds differ in either would derive different ids.
int HeContext::deriveMultiPartyContextId(const std::string& contextCode, const HeConfigRequirement& req)
{
  // Every participant of one setup holds the same key owners (in any order) and parameters,
  // so each derives the same id without exchanging it; other owner sets or parameters give
  // unrelated ids. The participant's own id is not part of it.
  std::vector<int> owners = req.multiPartyConfig.has_value() ? req.multiPartyConfig->keyOwnersIds : std::vector<int>{};
  // Sorting a copy makes owners {3, 1, 2} and {1, 2, 3} hash alike and leaves the caller's
  // requirement untouched.
  std::sort(owners.begin(), owners.end());
  ckks::Blake2b::Params params;
  params.digestLength = 8;
  // The text is exactly 16 characters, the size of BLAKE2b's personalisation field, and keeps
  // these hashes apart from other uses of the same function. A longer text would be copied past
  // the end of the field.
  const std::string personal = "orvane-mp-ctx-id";
  std::copy(personal.begin(), personal.end(), reinterpret_cast<char*>(params.personal.data()));
  ckks::Blake2b hash(params);
  // Each number is hashed as eight little-endian bytes, so the id does not depend on the machine's
  // byte order or int size. Unset values take part too: -1 becomes eight 0xFF bytes.
  const auto put = [&hash](int64_t v) {
    std::array<std::byte, 8> bytes;
    ckks::storeLe64(bytes.data(), static_cast<uint64_t>(v));
    hash.update(bytes);
  };
  // The length goes before the text, and the owner count before the owners, so that two different
  // inputs cannot run together into the same byte sequence.
  put(static_cast<int64_t>(contextCode.size()));
  hash.update(std::as_bytes(std::span(contextCode.data(), contextCode.size())));
  for (int v : {req.numSlots, req.multiplicationDepth, req.fractionalPartPrecision, req.integerPartPrecision,
                req.securityLevel, req.bootstrappable ? 1 : 0})
    put(v);
  put(static_cast<int64_t>(owners.size()));
  for (int owner : owners)
    put(owner);
  std::array<std::byte, 8> digest;
  hash.finalize(digest);
  // Keeping the low 31 bits makes the id a non-negative int, as setContextId also demands: low
  // bits 0x80000005 give 5.
  return static_cast<int>(ckks::loadLe64(digest.data()) & 0x7FFFFFFFu);
}

void HeContext::setDefaultScale(double scale)
{
  // The isfinite test is needed for NaN, which would pass the second comparison because NaN <= 0
  // is false.
  if (!std::isfinite(scale) || scale <= 0)
    throw std::invalid_argument("The default scale must be finite and positive, got " + std::to_string(scale));
  defaultScale = scale;
}

std::string HeContext::notFeasibleText(const std::string& bound)
{
  const std::string text = "Given configuration requirement is not feasible";
  return bound.empty() ? text : text + ": " + bound;
}

// Returns the text of the first rule broken, so a requirement that breaks several reports one. The
// caller adds its own prefix.
std::string HeContext::brokenRequirementRule(const HeConfigRequirement& req) const
{
  // The rotation mapper's search costs slots times steps.
  const int64_t numSteps = static_cast<int64_t>(req.publicFunctions.rotationSteps.size());
  // The step count is 64-bit, so the product cannot overflow an int: 100000 steps over 65536 slots
  // cost 6553600000. An unset slot count of -1 skips the rule.
  if (req.numSlots > 0 && numSteps * req.numSlots > load_limits::MAX_ROTATION_SEARCH)
    return std::to_string(numSteps) + " rotation steps over " + std::to_string(req.numSlots) +
           " slots exceed the rotation search limit of " + std::to_string(load_limits::MAX_ROTATION_SEARCH);
  if (req.automaticBootstrapping && !req.bootstrappable)
    return "automatic bootstrapping is asked for without bootstrapping";
  if (req.bootstrappable && !traits.getSupportsCKKSBootstrapping())
    return "bootstrapping is asked for, but this context cannot bootstrap";
  // During init, getActualConfigRequirement has already had the chance to fill in a missing
  // configuration, so this catches a requirement that is still incomplete after that step.
  if (req.bootstrappable && !req.bootstrapConfig.has_value())
    return "a bootstrappable requirement has no bootstrap configuration";
  return "";
}

void HeContext::drawContextId()
{
  if (heConfigRequirement.multiPartyConfig.has_value()) {
    contextId = deriveMultiPartyContextId(getContextFileHeaderCode(), heConfigRequirement);
    return;
  }
  // A fresh draw from the system's random device: contexts made at the same moment
  // get independent ids.
  std::random_device rd;
  // Both bounds are inclusive, so the draw covers 0 to the largest int and never yields the
  // negative id that setContextId refuses.
  std::uniform_int_distribution<int> dist(0, std::numeric_limits<int>::max());
  contextId = dist(rd);
}

void HeContext::setContextId(int id, ContextIdChange permission)
{
  if (id < 0)
    throw std::invalid_argument("HeContext.set_context_id: a context id must not be negative, got " +
                                std::to_string(id));
  contextId = id;
}

void HeContext::initForGenericPacking(bool minimalSlots)
{
  HeConfigRequirement req;
  // Only the choice of a requirement is guarded, and only against the not-implemented refusal.
  // Other errors, and whatever init throws below, reach the caller unchanged.
  try {
    req = getConfigRequirementForGenericPacking(minimalSlots);
  } catch (const HeContextNotImplementedError&) {
    throw std::runtime_error("HeContext.init_for_generic_packing: the " + getContextFileHeaderCode() +
                             " backend cannot choose a configuration by itself; call init with a HeConfigRequirement "
                             "(num_slots, multiplication_depth, precisions) instead");
  }
  init(req);
}

// Fixes security and precision, then searches for the remaining value: with minimalSlots the depth
// is 10 and the slot count is searched for, otherwise the slot count is the largest supported and
// the depth is searched for.
HeConfigRequirement HeContext::getConfigRequirementForGenericPacking(bool minimalSlots) const
{
  HeConfigRequirement req;
  req.securityLevel = 128;
  req.fractionalPartPrecision = 40;
  req.integerPartPrecision = 10;
  if (minimalSlots) {
    req.multiplicationDepth = 10;
    req.numSlots = getMinFeasibleNumSlots(req);
  } else {
    req.numSlots = getMaxSupportedNumSlots();
    if (traits.getSupportsCKKSBootstrapping()) {
      // Both flags are set before the depth search because the search receives the requirement,
      // and automatic bootstrapping is only accepted together with bootstrappable.
      req.bootstrappable = true;
      req.automaticBootstrapping = true;
    }
    req.multiplicationDepth = getBestFeasibleMulDepth(req);
  }
  // The searches' results are not tested on their own: getMinFeasibleNumSlots reports failure as
  // -1, which lands in numSlots, so this check is what judges the finished requirement.
  if (!isConfigRequirementFeasible(req))
    throw std::runtime_error("Internal error: no feasible HE context for generic packing for " +
                             getContextFileHeaderCode());
  return req;
}

HeConfigRequirement HeContext::getActualConfigRequirement(const HeConfigRequirement& req) const
{
  HeConfigRequirement actual = req;
  // A configuration supplied by the caller is kept as it is. Only a missing one is requested from
  // the backend, and the base getBootstrapChainIndexes refuses, so a backend relying on this
  // completion must override it.
  if (actual.bootstrappable && !actual.bootstrapConfig.has_value())
    actual.bootstrapConfig = getBootstrapChainIndexes(req);
  return actual;
}

// Throws a type private to this source file that derives from std::runtime_error, so outside
// callers see a plain runtime error while initForGenericPacking can catch it alone. The
// declaration is [[noreturn]], which is why the functions calling it need no return value.
void HeContext::refuseNotImplemented(const char* function) const
{
  throw HeContextNotImplementedError(CallName::of(function) + " is not implemented by the " +
                                     getContextFileHeaderCode() + " backend");
}

int HeContext::getBestFeasibleFractionalPartPrecision(const HeConfigRequirement& req) const
{
  refuseNotImplemented("HeContext.get_best_feasible_fractional_part_precision");
}

int HeContext::getBestFeasibleMulDepth(const HeConfigRequirement& req) const
{
  refuseNotImplemented("HeContext.get_best_feasible_mul_depth");
}

// Tries 4, 8, 16 and so on up to 65536 on a copy and returns the first feasible count: if 4096
// fails and 8192 passes, the answer is 8192. Any slot count already in req is ignored, and callers
// must handle -1.
int HeContext::getMinFeasibleNumSlots(const HeConfigRequirement& req) const
{
  if (req.fractionalPartPrecision == -1 || req.integerPartPrecision == -1 || req.multiplicationDepth == -1)
    throw std::invalid_argument("The requirement must set every parameter but num_slots (its multiplication depth, "
                                "fractional and integer part precisions) to find its smallest feasible slot count");
  HeConfigRequirement candidate = req;
  for (int slots = 4; slots <= 65536; slots *= 2) {
    candidate.numSlots = slots;
    if (isConfigRequirementFeasible(candidate))
      return slots;
  }
  return -1;
}

void HeContext::validateInit() const
{
  if (!initialized)
    throw std::runtime_error("HE context has not been initialized yet");
}

void HeContext::validateNotInit() const
{
  if (initialized)
    throw std::runtime_error("HE context has already been initialized");
}

void HeContext::initRotateDependencyMapper(const std::vector<int>& steps)
{
  const int n = heConfigRequirement.numSlots;
  const PublicFunctions& pf = heConfigRequirement.publicFunctions;
  if (n != -1) {
    // An empty argument falls back to the stored steps, so a caller cannot use it to ask for a
    // mapper without steps.
    rotateDependencyMapper.init(n, steps.empty() ? pf.rotationSteps : steps);
    return;
  }
  const std::string lib = getLibraryName();
  // rfind with position 0 can match only at the start, so this is a prefix test that also accepts
  // debug library names with a suffix.
  const bool kestrel = lib == "KESTREL" || lib.rfind("DEBUG:KESTREL", 0) == 0;
  // An unset slot count is tolerated only for this library with default rotations and no explicit
  // steps. The mapper then stays uninitialised, so composeRotate and canComposeRotate are not
  // usable afterwards.
  if (kestrel && steps.empty() && pf.rotate == DEFAULT_ROTATIONS)
    return;
  throw std::runtime_error("Internal error: invalid numSlots: -1");
}

bool HeContext::composeRotate(int rotation, std::vector<int>& out) const
{
  return rotateDependencyMapper.composeRotate(rotation, out);
}

bool HeContext::canComposeRotate(int rotation) const { return rotateDependencyMapper.canComposeRotate(rotation); }

// ------------------------------------------------------------------ bootstrapping

void HeContext::initBootstrap()
{
  if (!heConfigRequirement.bootstrappable) {
    // Automatic bootstrapping without bootstrappable is a contradiction, so the assertion inside
    // always fails when reached. Without either flag there is nothing to prepare.
    if (getAutomaticBootstrapping())
      always_assert(!getAutomaticBootstrapping());
    return;
  }
  always_assert(traits.getSupportsCKKSBootstrapping());
  // The evaluator below dereferences the configuration, so an absent one is replaced by a default
  // before it is built.
  if (!heConfigRequirement.bootstrapConfig.has_value())
    heConfigRequirement.bootstrapConfig = BootstrapConfig();
  initBootstrapEvaluator();
  // Both indexes are asked of the backend once the evaluator exists, and they overwrite whatever
  // the requirement held, so getBootstrapConfig reports the backend's values. A bootstrapping
  // backend must override both getters, since the base versions throw.
  heConfigRequirement.bootstrapConfig->minChainIndexForBootstrapping = getMinChainIndexForBootstrapping();
  heConfigRequirement.bootstrapConfig->targetChainIndex = getChainIndexAfterBootstrapping();
}

void HeContext::initBootstrapEvaluator()
{
  if (!getBootstrappable())
    return;
  always_assert(getHeConfigRequirement().bootstrapConfig.has_value());
  bootstrapEvaluator = std::make_shared<BootstrapEvaluator>(*this, *heConfigRequirement.bootstrapConfig);
}

const BootstrapEvaluator& HeContext::getBootstrapEvaluator() const
{
  // A context that was never bootstrappable gives an ordinary error the user can act on. The
  // assertion below covers a different case: a bootstrappable context whose evaluator has not been
  // built yet by initBootstrapEvaluator.
  if (!getBootstrappable())
    throw std::runtime_error("This HE context does not support bootstrap");
  always_assert(bootstrapEvaluator != nullptr);
  return *bootstrapEvaluator;
}

const BootstrapConfig& HeContext::getBootstrapConfig() const
{
  if (!getBootstrappable())
    throw std::runtime_error("This HE context does not support bootstrap");
  always_assert(getHeConfigRequirement().bootstrapConfig.has_value());
  return *heConfigRequirement.bootstrapConfig;
}

void HeContext::setAutomaticBootstrapping(bool v)
{
  // Switching the flag on needs a bootstrappable context, the same rule brokenRequirementRule
  // applies, so the stored requirement stays valid. Switching it off is accepted on any context.
  if (v && !getBootstrappable())
    throw std::runtime_error("This HeContext does not support bootstrapping.");
  heConfigRequirement.automaticBootstrapping = v;
}

// ------------------------------------------------------------------ factories and defaults

std::shared_ptr<AbstractMessage> HeContext::createAbstractMessage() const
{
  return std::make_shared<VectorMessage>(*this);
}

std::shared_ptr<AbstractFunctionEvaluator> HeContext::getFunctionEvaluator() const
{
  // A new evaluator is made on each call and the context keeps no reference to it.
  return std::make_shared<AbstractFunctionEvaluator>(*this);
}

std::shared_ptr<AbstractBitwiseEvaluator> HeContext::getBitwiseEvaluator() const
{
  throw std::runtime_error("This HeContext cannot provide BitwiseEvaluator");
}

std::shared_ptr<MultiPartyUtils> HeContext::getMultiPartyUtils()
{
  throw std::runtime_error("This HeContext cannot provide MultiPartyUtils");
}

std::shared_ptr<MultiPartyUtils> HeContext::getMultiPartyUtils() const
{
  throw std::runtime_error("This HeContext cannot provide MultiPartyUtils");
}

std::shared_ptr<AbstractBootstrapEvaluator>
HeContext::createAbstractBootstrapEvaluator(const BootstrapConfig& config) const
{
  throw std::runtime_error("This HE context does not support bootstrap");
}

void HeContext::printSignature(std::ostream& out) const
{
  out << ORVANE_CURRENT_VERSION << std::endl;
  out << getLibraryName();
  // The scheme is printed only when it differs from the library name, so a backend using one name
  // for both does not print it twice.
  if (getSchemeName() != getLibraryName())
    out << " " << getSchemeName();
  out << " context. Context id=" << contextId;
  // hasSecretKey is asked only of an initialised context, so printing also works on a bare clone
  // or prototype.
  if (initialized)
    out << (hasSecretKey() ? " (WITH SECRET KEY)" : " (NO SECRET KEY)");
  else
    out << " (not initialized)";
  out << std::endl;
}

std::shared_ptr<std::vector<uint64_t>> HeContext::getModulusChain() const
{
  refuseNotImplemented("HeContext.get_modulus_chain");
}

void HeContext::setModulusChain(const std::vector<uint64_t>& chain)
{
  refuseNotImplemented("HeContext.set_modulus_chain");
}

int HeContext::getNumDevicesOfType(DeviceType type) const { return type == DEVICE_CPU ? 1 : 0; }

// The hybrid argument defaults to false, so a later call that passes only a type and an index also
// switches hybrid use off.
void HeContext::setDefaultDevice(DeviceType type, int deviceId, bool hybrid)
{
  defaultDevice = {type, deviceId};
  if (type != DEVICE_CPU && hybrid)
    throw std::runtime_error("Hybrid utilization of different device types is applicable only for DEVICE_CPU as "
                             "the default device type");
  hybridDeviceUtilization = hybrid;
}

std::string HeContext::getSignature() const { return getSchemeName(); }

std::map<std::string, long long> HeContext::getEstimatedMeasures() const
{
  refuseNotImplemented("HeContext.get_estimated_measures");
}

std::vector<double> HeContext::getMaxAllowedValues() const { refuseNotImplemented("HeContext.get_max_allowed_values"); }

// The upper index is excluded unless both are equal: higher 5 and lower 2 compare indexes 2, 3 and
// 4, while 2 and 2 read index 2.
double HeContext::getMaxAllowedValueByRange(int higher, int lower) const
{
  if (lower > higher)
    throw std::runtime_error("When getting max allowed values by range, the lower chain index must not be higher "
                             "than the higher chain index");
  // The list is fetched once and reused, since getMaxAllowedValues returns a whole vector by value
  // on each call.
  const std::vector<double> vals = getMaxAllowedValues();
  if (higher == lower)
    return vals.at(lower);
  double res = vals.at(lower);
  for (int ci = lower + 1; ci < higher; ++ci)
    res = std::max(res, vals.at(ci));
  return res;
}

// A negative index converts to a huge unsigned one, so at() reports it as out of range like an
// index past the end.
double HeContext::getMaxAllowedValue(int chainIndex) const { return getMaxAllowedValues().at(chainIndex); }

double HeContext::getMaxAllowedBsValue() const { refuseNotImplemented("HeContext.get_max_allowed_bs_value"); }

// The registry hands out contexts through clone, so a registered backend must override this or
// every lookup of its name will throw.
std::shared_ptr<HeContext> HeContext::clone() const { refuseNotImplemented("HeContext.clone"); }

double HeContext::getAccurateScale(int chainIndex) const { refuseNotImplemented("HeContext.get_accurate_scale"); }

int HeContext::getMinChainIndexForBootstrapping() const
{
  refuseNotImplemented("HeContext.get_min_chain_index_for_bootstrapping");
}

int HeContext::getChainIndexAfterBootstrapping() const
{
  refuseNotImplemented("HeContext.get_chain_index_after_bootstrapping");
}

BootstrapConfig HeContext::getBootstrapChainIndexes(const HeConfigRequirement& req) const
{
  refuseNotImplemented("HeContext.get_bootstrap_chain_indexes");
}

int HeContext::getMinSupportedNumSlots() const { refuseNotImplemented("HeContext.get_min_supported_num_slots"); }

// The non-minimal path of getConfigRequirementForGenericPacking starts here, so a backend needs
// this and getBestFeasibleMulDepth to choose its own configuration.
int HeContext::getMaxSupportedNumSlots() const { refuseNotImplemented("HeContext.get_max_supported_num_slots"); }

bool HeContext::isRotationExist(int rotation) const { refuseNotImplemented("HeContext.is_rotation_exist"); }

void HeContext::genRotKeysFromHierarchicalKeys()
{
  refuseNotImplemented("HeContext.gen_rot_keys_from_hierarchical_keys");
}

void requireSameContext(const HeContext& own, const HeContext& operand)
{
  // Compares addresses, not parameters or ids: two contexts made from the same requirement, or a
  // context and its reloaded copy, count as different.
  if (&operand != &own)
    throw std::invalid_argument("operand belongs to another context: make both with the same HeContext object (encrypt "
                                "or encode the one with the context of the other)");
}

} // namespace orvane
