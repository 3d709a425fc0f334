#pragma once

#include "hebase/HeConfigRequirement.h"
#include "hebase/HeTraits.h"
#include "hebase/RotateDependencyMapper.h"
#include "hebase/utils/DeviceType.h"
#include "hebase/utils/Printable.h"
#include "hebase/utils/Saveable.h"

#include <atomic>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace orvane {

class AbstractCiphertext;
class AbstractPlaintext;
class AbstractEncoder;
class AbstractMessage;
class AbstractFunctionEvaluator;
class AbstractBitwiseEvaluator;
class AbstractBootstrapEvaluator;
class BootstrapEvaluator;
class MultiPartyUtils;
class CTile;
class AbstractInitProtocol;

/// ContextIdChange is the permission to change a context's id after its initialisation: only the
/// key-generation protocol can make one, when the participants adopt their shared id.
class ContextIdChange
{
  friend class AbstractInitProtocol;
  ContextIdChange() = default;
};

/// HeContext is the scheme-oblivious HE context: the configuration it was initialised
/// with, the capability traits of its scheme, the default scale and device of new tiles,
/// the context id written into saved objects, the rotation dependency mapper, the
/// bootstrap evaluator and an abort flag raised by simulations. Each backend derives
/// from it. Contexts are created by name through a process-wide registry of prototypes
/// (create) and are initialised exactly once, by init or load.
///
/// Lifetime: contexts are held by shared pointers (registry prototypes, clones, created
/// and loaded contexts). Every object built on a context (backend ciphertexts,
/// plaintexts, encoders and messages, and through them tiles, the tile encoder, the
/// evaluators and everything above) shares ownership of the context when it is owned
/// by a shared pointer (getSharedOwner), so dropping the last outside reference to a
/// context, in C++ or from Python, never leaves such an object dangling. A context that
/// is not owned by a shared pointer (one on the stack, in a test) is referred to plainly
/// and must outlive its objects. Objects that the context owns itself (its bootstrap
/// evaluator) keep a plain reference, which would otherwise form a cycle.
class HeContext : public Printable, public std::enable_shared_from_this<HeContext>
{
public:
  /// KeySaver writes and checks the "SECRETKEY" header of a secret-key file; its body is empty.
  class KeySaver : public Saveable
  {
  public:
    explicit KeySaver(const HeContext& he) : he(he) {}
    int getContextId() const override { return he.getContextId(); }
    std::string getClassNameImpl() const override { return "SECRETKEY"; }
    void saveImpl(std::ostream& stream) const override {}
    void loadImpl(std::istream& stream) override {}

  private:
    const HeContext& he;
  };

  HeContext();
  ~HeContext() override;
  HeContext(const HeContext&) = delete;
  HeContext& operator=(const HeContext&) = delete;

  /// Prints the title (when not empty) and the signature; nothing at VERBOSITY_NONE.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  // ---------------------------------------------------------------- registry

  /// Takes ownership of an uninitialised prototype and registers it under its
  /// getContextFileHeaderCode(); returns true (for a static registration flag).
  /// @throws std::runtime_error "Duplicate context <name>" (the first prototype stays).
  static bool internalRegisterContext(HeContext* prototype);

  /// Returns an uninitialised clone of the prototype registered under name.
  /// @throws std::runtime_error "No registered HE context under the name <name>: the registered
  ///         names are <names>" (comma-separated, in order).
  static std::shared_ptr<HeContext> getRegisteredHeContext(const std::string& name);

  /// Returns whether a prototype is registered under name.
  static bool isRegisteredHeContext(const std::string& name);

  /// Clones the prototype registered under name and initialises the clone with req.
  /// @throws std::runtime_error when name is not registered; whatever init throws.
  static std::shared_ptr<HeContext> create(const std::string& name, const HeConfigRequirement& req);

  /// Returns an uninitialised clone of the first registered name of the list.
  /// @throws std::invalid_argument "No suitable HE context found" when none is registered.
  static std::shared_ptr<HeContext> create(const std::vector<std::string>& names);

  /// Returns the process-wide registry (name to prototype), created on first use.
  static std::map<std::string, std::shared_ptr<HeContext>>& getRegisteredHeContextMap();

  // ---------------------------------------------------------------- initialisation

  /// Initialises the context with the requirement (the backend's initImpl). A failed
  /// init leaves the context not initialised.
  /// @throws std::runtime_error "HE context has already been initialized";
  ///         std::invalid_argument "HeContext.init: the number of slots <n> is outside [1, 1048576]
  ///         (or -1 for unset)" and the like for the depth and the precisions (validateLimits),
  ///         "HeContext.init: <rule>" for a requirement a context may not hold (e.g. "bootstrapping
  ///         is asked for, but this context cannot bootstrap"), the refusals of
  ///         PublicFunctions::validate, "the given PublicFunctions object is not supported by this
  ///         HeContext"; assert_error "!getAutomaticBootstrapping()" for automatic bootstrapping
  ///         without bootstrapping; std::runtime_error "Hybrid utilization of different device
  ///         types ..." (setDefaultDevice); whatever the backend's initialisation throws.
  void init(const HeConfigRequirement& req);

  /// Initialises the context with getConfigRequirementForGenericPacking(minimalSlots).
  /// @throws std::runtime_error "HeContext.init_for_generic_packing: the <backend> backend cannot
  ///         choose a configuration by itself; call init with a HeConfigRequirement (num_slots,
  ///         multiplication_depth, precisions) instead" for a backend that cannot choose one; the
  ///         errors of getConfigRequirementForGenericPacking and init.
  void initForGenericPacking(bool minimalSlots);

  /// Returns a requirement fit for generic packing on this context.
  /// @throws std::runtime_error "Internal error: no feasible HE context for generic packing for <name>";
  ///         the not-implemented refusals of getMaxSupportedNumSlots and getBestFeasibleMulDepth.
  virtual HeConfigRequirement getConfigRequirementForGenericPacking(bool minimalSlots) const;

  /// Returns whether the backend can satisfy the requirement.
  virtual bool isConfigRequirementFeasible(const HeConfigRequirement& req) const = 0;

  /// Returns the requirement the context will store: a copy of req, completed with
  /// getBootstrapChainIndexes when it is bootstrappable without a bootstrap configuration.
  virtual HeConfigRequirement getActualConfigRequirement(const HeConfigRequirement& req) const;

  /// @throws std::runtime_error "HeContext.<function> is not implemented by the <backend>
  ///         backend" (<function> as Python calls it, <backend> as getContextFileHeaderCode names it).
  virtual int getBestFeasibleFractionalPartPrecision(const HeConfigRequirement& req) const;

  /// @throws std::runtime_error "HeContext.<function> is not implemented by the <backend>
  ///         backend" (<function> as Python calls it, <backend> as getContextFileHeaderCode names it).
  virtual int getBestFeasibleMulDepth(const HeConfigRequirement& req) const;

  /// Returns the smallest power-of-two slot count from 4 to 65536 for which the
  /// requirement is feasible, or -1.
  /// @throws std::invalid_argument when a precision or the depth is unset.
  virtual int getMinFeasibleNumSlots(const HeConfigRequirement& req) const;

  // ---------------------------------------------------------------- factories

  /// Returns a new empty backend ciphertext of this context.
  virtual std::shared_ptr<AbstractCiphertext> createAbstractCipher() const = 0;
  /// Returns a new empty backend plaintext of this context.
  virtual std::shared_ptr<AbstractPlaintext> createAbstractPlain() const = 0;
  /// Returns a new empty VectorMessage bound to this context.
  virtual std::shared_ptr<AbstractMessage> createAbstractMessage() const;
  /// Returns a backend encoder of this context.
  virtual std::shared_ptr<AbstractEncoder> getEncoder() const = 0;
  /// Returns a new base function evaluator (whose operations refuse).
  virtual std::shared_ptr<AbstractFunctionEvaluator> getFunctionEvaluator() const;
  /// @throws std::runtime_error "This HeContext cannot provide BitwiseEvaluator".
  virtual std::shared_ptr<AbstractBitwiseEvaluator> getBitwiseEvaluator() const;
  /// @throws std::runtime_error "This HeContext cannot provide MultiPartyUtils".
  virtual std::shared_ptr<MultiPartyUtils> getMultiPartyUtils();
  /// @throws std::runtime_error "This HeContext cannot provide MultiPartyUtils".
  virtual std::shared_ptr<MultiPartyUtils> getMultiPartyUtils() const;
  /// @throws std::runtime_error "This HE context does not support bootstrap".
  virtual std::shared_ptr<AbstractBootstrapEvaluator>
  createAbstractBootstrapEvaluator(const BootstrapConfig& config) const;

  // ---------------------------------------------------------------- properties

  virtual bool hasSecretKey() const = 0;
  virtual int slotCount() const = 0;
  virtual int getTopChainIndex() const = 0;
  virtual int getSecurityLevel() const = 0;

  /// Writes the version line and "<library> [<scheme>] context. Context id=<id> (...)".
  virtual void printSignature(std::ostream& out) const;

  /// @throws std::runtime_error "HeContext.<function> is not implemented by the <backend>
  ///         backend" (<function> as Python calls it, <backend> as getContextFileHeaderCode names it).
  virtual std::shared_ptr<std::vector<uint64_t>> getModulusChain() const;
  /// @throws std::runtime_error "HeContext.<function> is not implemented by the <backend>
  ///         backend" (<function> as Python calls it, <backend> as getContextFileHeaderCode names it).
  virtual void setModulusChain(const std::vector<uint64_t>& chain);

  /// Writes the secret key as one checked form (CheckedForm): the "SECRETKEY" header, the
  /// seed-only flag and the backend's key (saveSecretKeyImpl).
  /// @throws std::runtime_error "this HeContext does not support secret key I/O using seeds";
  ///         the backend's refusals.
  void saveSecretKey(std::ostream& stream, bool seedOnly = false) const;
  /// Checks the secret key's form whole, then reads the "SECRETKEY" header, the seed-only flag
  /// and the backend's key (loadSecretKeyImpl).
  /// @throws std::runtime_error "secret key: the saved form is damaged (...)" and the other
  ///         refusals of CheckedForm::read; on a header mismatch or "expecting seedOnly=..., but
  ///         the given stream has seedOnly=..."; the backend's refusals.
  void loadSecretKey(std::istream& stream, bool seedOnly = false);

  /// Returns the number of devices of a type (1 CPU, no GPU in the base).
  virtual int getNumDevicesOfType(DeviceType type) const;
  /// Returns the device of new ciphertexts and plaintexts.
  virtual Device getDefaultDevice() const { return defaultDevice; }
  /// Stores the default device, then the hybrid flag.
  /// @throws std::runtime_error "Hybrid utilization of different device types is applicable only
  ///         for DEVICE_CPU as the default device type" (type and index stay stored).
  virtual void setDefaultDevice(DeviceType type, int deviceId, bool hybrid = false);
  virtual double getDefaultScale() const { return defaultScale; }
  /// Sets the default encoding scale.
  /// @throws std::invalid_argument "The default scale must be finite and positive, got <scale>"
  ///         (the rule a saved context's loader applies).
  virtual void setDefaultScale(double scale);

  virtual std::string getLibraryName() const = 0;
  virtual std::string getSchemeName() const = 0;
  /// Returns a text that tells context configurations apart (the base: the scheme name).
  virtual std::string getSignature() const;

  /// @throws std::runtime_error "HeContext.<function> is not implemented by the <backend>
  ///         backend" (<function> as Python calls it, <backend> as getContextFileHeaderCode names it).
  virtual std::map<std::string, long long> getEstimatedMeasures() const;
  /// @throws std::runtime_error "HeContext.<function> is not implemented by the <backend>
  ///         backend" (<function> as Python calls it, <backend> as getContextFileHeaderCode names it).
  virtual std::vector<double> getMaxAllowedValues() const;
  /// Returns the largest allowed value at chain indexes lower..higher-1 (at lower when equal).
  /// @throws std::runtime_error when lower > higher; std::out_of_range outside the list.
  virtual double getMaxAllowedValueByRange(int higher, int lower) const;
  /// Returns the allowed value at the chain index.
  /// @throws std::out_of_range outside the list.
  virtual double getMaxAllowedValue(int chainIndex) const;
  /// @throws std::runtime_error "HeContext.<function> is not implemented by the <backend>
  ///         backend" (<function> as Python calls it, <backend> as getContextFileHeaderCode names it).
  virtual double getMaxAllowedBsValue() const;

  /// Returns a new, uninitialised context of the same type.
  /// @throws std::runtime_error "HeContext.<function> is not implemented by the <backend>
  ///         backend" (<function> as Python calls it, <backend> as getContextFileHeaderCode names it).
  virtual std::shared_ptr<HeContext> clone() const;

  /// @throws std::runtime_error "HeContext.<function> is not implemented by the <backend>
  ///         backend" (<function> as Python calls it, <backend> as getContextFileHeaderCode names it).
  virtual double getAccurateScale(int chainIndex) const;
  /// @throws std::runtime_error "HeContext.<function> is not implemented by the <backend>
  ///         backend" (<function> as Python calls it, <backend> as getContextFileHeaderCode names it).
  virtual int getMinChainIndexForBootstrapping() const;
  /// @throws std::runtime_error "HeContext.<function> is not implemented by the <backend>
  ///         backend" (<function> as Python calls it, <backend> as getContextFileHeaderCode names it).
  virtual int getChainIndexAfterBootstrapping() const;
  /// @throws std::runtime_error "HeContext.<function> is not implemented by the <backend>
  ///         backend" (<function> as Python calls it, <backend> as getContextFileHeaderCode names it).
  virtual BootstrapConfig getBootstrapChainIndexes(const HeConfigRequirement& req) const;
  /// @throws std::runtime_error "HeContext.<function> is not implemented by the <backend>
  ///         backend" (<function> as Python calls it, <backend> as getContextFileHeaderCode names it).
  virtual int getMinSupportedNumSlots() const;
  /// @throws std::runtime_error "HeContext.<function> is not implemented by the <backend>
  ///         backend" (<function> as Python calls it, <backend> as getContextFileHeaderCode names it).
  virtual int getMaxSupportedNumSlots() const;
  /// @throws std::runtime_error "HeContext.<function> is not implemented by the <backend>
  ///         backend" (<function> as Python calls it, <backend> as getContextFileHeaderCode names it).
  virtual bool isRotationExist(int rotation) const;
  /// Returns the most bytes of freed memory that the backend keeps in this process for reuse (its
  /// engine's pool), which a run holds besides its objects; the base: 0, none kept.
  virtual int64_t getMemoryPoolCapBytes() const { return 0; }
  /// Returns the size of the smallest block that the backend's engine pool serves: smaller blocks
  /// (the polynomials of rings whose one-prime polynomial is under it) come from the C library's
  /// allocator, which keeps them mapped once freed; the base: 0, no pool (every block is the
  /// allocator's).
  virtual int64_t getMemoryPoolMinBlockBytes() const { return 0; }

  /// Returns whether the backend can provide the public functions.
  virtual bool publicFunctionsSupported(const PublicFunctions& pf) const = 0;
  /// @throws std::invalid_argument when pf is not supported or not a subset of the
  ///         context's public functions.
  virtual void assertSavePublicFunctionsSupported(const PublicFunctions& pf) const;
  /// @throws std::runtime_error "HeContext.<function> is not implemented by the <backend>
  ///         backend" (<function> as Python calls it, <backend> as getContextFileHeaderCode names it).
  virtual void genRotKeysFromHierarchicalKeys();
  /// Does nothing.
  virtual void noOpHook() const {}

  // ---------------------------------------------------------------- accessors

  const HeTraits& getTraits() const { return traits; }
  const HeConfigRequirement& getHeConfigRequirement() const { return heConfigRequirement; }
  const PublicFunctions& getPublicFunctions() const { return heConfigRequirement.publicFunctions; }
  /// @throws std::bad_optional_access when the context is not multi-party.
  const MultiPartyConfig& getMultiPartyConfig() const { return heConfigRequirement.getMultiPartyConfig(); }
  bool getAutomaticBootstrapping() const { return heConfigRequirement.automaticBootstrapping; }
  /// Sets the stored requirement's automatic-bootstrapping flag.
  /// @throws std::runtime_error "This HeContext does not support bootstrapping." for true on a
  ///         context that is not bootstrappable.
  void setAutomaticBootstrapping(bool v);
  bool getBootstrappable() const { return heConfigRequirement.bootstrappable; }
  bool isMultiParty() const { return heConfigRequirement.multiPartyConfig.has_value(); }

  /// Returns the context id that every participant of a multi-party setup derives alike: 31
  /// bits of a BLAKE2b hash of the context code, the requirement's slots, depth, precisions,
  /// security level and bootstrappability, and its key owners' ids in ascending order (so
  /// their order does not matter, and other owner sets or parameters give unrelated ids).
  static int deriveMultiPartyContextId(const std::string& contextCode, const HeConfigRequirement& req);
  int getContextId() const { return contextId; }
  /// Replaces the context id with the one the participants of a multi-party setup agreed on in
  /// key generation (the only caller): objects saved before no longer load into the context.
  /// @throws std::invalid_argument "HeContext.set_context_id: a context id must not be negative,
  ///         got <id>".
  void setContextId(int id, ContextIdChange permission);
  bool getHybridDeviceUtilization() const { return hybridDeviceUtilization; }
  bool isInitialized() const { return initialized; }
  /// Returns the library name, "_" and the scheme name: the registry key of the context type.
  std::string getContextFileHeaderCode() const { return getLibraryName() + "_" + getSchemeName(); }

  /// Returns a shared pointer owning this context, or an empty one when the context is
  /// not owned by a shared pointer. Objects built on the context keep it (see above).
  std::shared_ptr<const HeContext> getSharedOwner() const { return weak_from_this().lock(); }

  /// @throws std::runtime_error "HE context has not been initialized yet".
  void validateInit() const;
  /// @throws std::runtime_error "HE context has already been initialized".
  void validateNotInit() const;

  /// Initialises the rotation mapper with the steps, or with the stored rotation steps
  /// when steps is empty.
  /// @throws std::runtime_error "Internal error: invalid numSlots: -1".
  void initRotateDependencyMapper(const std::vector<int>& steps);
  /// Appends the available steps that compose rotation; returns false when impossible.
  /// @throws std::runtime_error "RotateDependencyMapper not initialized".
  bool composeRotate(int rotation, std::vector<int>& out) const;
  /// Returns whether rotation can be composed from the available steps.
  /// @throws std::runtime_error "RotateDependencyMapper not initialized".
  bool canComposeRotate(int rotation) const;
  /// Returns the rotation mapper.
  const RotateDependencyMapper& getRotateDependencyMapper() const { return rotateDependencyMapper; }

  /// Prepares bootstrapping after the common initialisation (called by backends' initImpl).
  /// @throws assert_error "!getAutomaticBootstrapping()" or "traits.getSupportsCKKSBootstrapping()".
  void initBootstrap();
  /// Builds the bootstrap evaluator of a bootstrappable context.
  /// @throws assert_error "getHeConfigRequirement().bootstrapConfig.has_value()".
  void initBootstrapEvaluator();
  /// @throws std::runtime_error "This HE context does not support bootstrap".
  const BootstrapEvaluator& getBootstrapEvaluator() const;
  /// @throws std::runtime_error "This HE context does not support bootstrap".
  const BootstrapConfig& getBootstrapConfig() const;

  /// Raises the abort flag (atomic; callable from worker threads).
  void raiseAbortFlag() const { abortFlag.exchange(true); }
  bool wasAbortFlagRaised() const { return abortFlag.load(); }

  // ---------------------------------------------------------------- persistence

  /// Writes the context with the given public functions as one checked form (CheckedForm: the
  /// "HeContext" header, the common part and the backend's body, under one check value);
  /// returns the bytes written. Nothing is written when the checks fail. The keys stream to
  /// the stream: saving holds no copy of them. The secret key is never written (every saved
  /// context is fit for a server); saveSecretKey writes it apart.
  /// @throws std::runtime_error "HE context has not been initialized yet";
  ///         std::invalid_argument when pf is unsupported or not a subset;
  ///         std::runtime_error "HeContext: out of memory while saving; ..." (Saveable::guardSave).
  std::streamoff save(std::ostream& stream, const PublicFunctions& pf) const;
  /// save with the context's own public functions.
  std::streamoff save(std::ostream& stream) const;
  /// save into a binary file. The bytes go to a new file that replaces the old one only once
  /// complete (AtomicFileWriter): a refused or failed save keeps it.
  /// @throws std::runtime_error "Failed to open file <path>" when it cannot be created, "Failed
  ///         to open file <path>: the path is a symbolic link" (or "...: the path is not a regular
  ///         file"), "Failed to write file <path>: <step>" when writing fails; the errors of save.
  std::streamoff saveToFile(const std::string& path) const;
  std::streamoff saveToFile(const std::string& path, const PublicFunctions& pf) const;

  /// Reads a saved context into this uninitialised context; returns the bytes read. The form is
  /// checked whole before any of it is used. A refused or failed load leaves the context not
  /// initialised, with the members of the common part as they were (and an initialised context
  /// untouched).
  /// @throws std::runtime_error "HE context has already been initialized"; "HeContext: the
  ///         saved form is damaged (...)" and the other refusals of CheckedForm::read; header errors,
  ///         "Context for <own> trying to read a context for <other>", a saved value out
  ///         of range ("HeContext.load: the saved ..." for the scale and the device,
  ///         HeConfigRequirement::load's errors for the requirement, "HeContext.load: <rule>" for
  ///         a requirement a context may not hold, e.g. too many rotation steps for the slot
  ///         count), and backend errors.
  std::streamoff load(std::istream& stream);
  /// load from a binary file; its errors name the file, and a truncated or empty file says so
  /// (Saveable::readFile).
  std::streamoff loadFromFile(const std::string& path);

  /// Writes a saved-object header with class name "HeContext" and the context id.
  void saveHeader(std::ostream& stream) const;
  /// Reports a class name other than "HeContext".
  /// @throws std::runtime_error "<Buffer|File> holds <the saved kind>, not an HE context: <the call
  ///         that loads it>." (SaveableHeader::reportClassNameError).
  void verifyHeader(const SaveableHeader& header) const;

  /// saveSecretKey into a binary file of mode 0600. The key goes to a new file beside the old
  /// one, which it replaces only once complete: a refused save (no secret key) or a failed
  /// one keeps the old key file. A symbolic link at the path is refused, not followed.
  /// @throws std::runtime_error "Failed to open file <path>" (with the reason for a link or
  ///         another kind of entry at the path) when it cannot be created, "Failed to write file
  ///         <path>: <step>" when writing fails, and the errors of saveSecretKey.
  void saveSecretKeyToFile(const std::string& path, bool seedOnly = false) const;
  /// loadSecretKey from a binary file; its errors name the file (Saveable::readFile).
  void loadSecretKeyFromFile(const std::string& path, bool seedOnly = false);

protected:
  /// The capability flags; each backend's constructor sets its own.
  HeTraits traits;

  /// The backend's initialisation. Overrides check their own parameters, call
  /// HeContext::initImpl (the common initialisation), build keys and evaluators and
  /// finally call initBootstrap.
  virtual void initImpl(const HeConfigRequirement& req);

  /// Throws std::runtime_error "<function> is not implemented by the <backend> backend", <backend>
  /// as getContextFileHeaderCode names it ("Mockup_Mockup"): the refusal of every function a
  /// backend does not offer.
  [[noreturn]] void refuseNotImplemented(const char* function) const;

  /// Returns "Given configuration requirement is not feasible", then ": " and the bound the
  /// requirement breaks, with its figures, when bound is not empty: every backend's refusal of
  /// a requirement reads so.
  static std::string notFeasibleText(const std::string& bound);

  /// Writes the common part of a saved context; backends append their body.
  virtual void saveImpl(std::ostream& stream, const PublicFunctions& pf) const;
  /// Reads the common part of a saved context; backends read their body after it.
  virtual void loadImpl(std::istream& stream);

  /// Writes the "SECRETKEY" header and the seed-only flag; backends check that they hold a key
  /// first and append it.
  /// @throws std::runtime_error "this HeContext does not support secret key I/O using seeds".
  virtual void saveSecretKeyImpl(std::ostream& stream, bool seedOnly) const;
  /// Reads and checks the "SECRETKEY" header and the seed-only flag; backends read the key.
  /// @throws std::runtime_error on a header mismatch or "expecting seedOnly=..., but the given
  ///         stream has seedOnly=...".
  virtual void loadSecretKeyImpl(std::istream& stream, bool seedOnly);

private:
  Device defaultDevice{DEVICE_CPU, 0};
  bool hybridDeviceUtilization = false;
  double defaultScale = 1.0;
  int contextId = 0;
  std::shared_ptr<BootstrapEvaluator> bootstrapEvaluator;
  HeConfigRequirement heConfigRequirement;
  RotateDependencyMapper rotateDependencyMapper;
  mutable std::atomic<bool> abortFlag{false};
  bool initialized = false;

  /// Returns what a requirement breaks of the rules that a context's requirement must meet,
  /// or "" when it breaks none: the rotation mapper's search limit, automatic bootstrapping
  /// only with bootstrapping, bootstrapping only with the trait and a bootstrap configuration.
  /// init and load apply the same rules, so a context never holds what it could not load back.
  std::string brokenRequirementRule(const HeConfigRequirement& req) const;

  /// Reads the content of a checked context form: header, common part, backend body; restores
  /// the common part when it fails.
  void loadContent(std::istream& stream);

  /// Draws the context id: for a multi-party setup the id derived from the key owners and
  /// the parameters (deriveMultiPartyContextId), otherwise a value from the system's random
  /// device.
  void drawContextId();
};

/// The one cross-context check of the HE layer, before anything changes: an object (tile,
/// backend ciphertext or plaintext) given to an operation of `own` must belong to `own`
/// itself, so it was made with its keys and parameters (and its backend).
/// @throws std::invalid_argument "operand belongs to another context: make both with the same
///         HeContext object (encrypt or encode the one with the context of the other)".
void requireSameContext(const HeContext& own, const HeContext& operand);

/// Reads a saved context of any registered type from the stream's current position, its form
/// checked whole first (CheckedForm).
/// @throws std::runtime_error "HeContext: the saved form is damaged (...)" and the other refusals
///         of CheckedForm::read (a stream that cannot be repositioned among them); header errors,
///         an unregistered type, or load errors.
std::shared_ptr<HeContext> loadHeContext(std::istream& stream);

/// loadHeContext from a binary file; its errors name the file, and a truncated or empty file
/// says so (Saveable::readFile).
std::shared_ptr<HeContext> loadHeContextFromFile(const std::string& path);

/// Loads a CTile saved in the stream.
/// @throws std::runtime_error "<Buffer|File> holds <the saved kind>, not <the CTile kind>: <the call that loads it>."
///         and the call that loads it (SaveableHeader::describeUnexpectedClass);
///         the refusals of loadSaveableAs (the form's beginning "CTile: ").
std::shared_ptr<CTile> loadCTile(const HeContext& he, std::istream& stream);

/// loadCTile from a binary file; its errors name the file (Saveable::readFile).
std::shared_ptr<CTile> loadCTileFromFile(const HeContext& he, const std::string& path);

} // namespace orvane
