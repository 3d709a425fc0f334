#pragma once

#include "ckks/EncryptionParameters.h"
#include "ckks/LevelId.h"
#include "hebase/HeContext.h"

#include <array>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

namespace ckks {
class CkksEncoder;
class Context;
class Decryptor;
class Encryptor;
class Evaluator;
class GaloisKeys;
class PublicKey;
class RelinKeys;
class SecretKey;
} // namespace ckks

/// SealCkksContext is the real CKKS backend, registered as "SEAL_CKKS" (library "SEAL",
/// scheme "CKKS"). It follows the CKKS parameter rules of the SEAL library family (the
/// same security table, prime layout and chain conventions) and computes with the
/// project's own engine (orvane::ckks); its saved files are in the engine's format.
///
/// A requirement becomes a chain of d + 2 primes: a first prime of f + i bits, d middle
/// primes of f bits (one consumed by each rescale) and a special key-switching prime of
/// f + i bits. The secret key is always derived from a 64-byte seed. With accurate
/// scaling (the default) every chain index has its own scale, chosen so that rescaling a
/// product lands exactly on the scale of the next chain index.
///
/// After init or load the context is only read; its engine objects may be used from
/// many threads at once.
class SealCkksContext : public HeContext
{
public:
  /// An uninitialised context: security level 128, accurate scaling on.
  SealCkksContext();
  ~SealCkksContext() override;

  /// Prints the context; the form depends on the verbosity (nothing at VERBOSITY_NONE). From
  /// VERBOSITY_DETAILED on, the block ends with the memory its public keys take ("key
  /// memory"): rotation keys are most of it.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  // ---------------------------------------------------------------- parameters

  /// Returns whether the requirement fits the security table, the 60-bit prime limit, the
  /// engine (power-of-two rings, at most 64 primes) and its slots (custom rotation steps);
  /// bootstrappable requirements are never feasible.
  /// @throws assert_error for an incomplete requirement;
  ///         std::runtime_error "Security level above 256 not supported: requested <level>;
  ///         the levels offered are ...".
  bool isConfigRequirementFeasible(const HeConfigRequirement& req) const override;

  /// Returns min(60 - i, (B - 2i) / (d + 2)), B the largest modulus bit count allowed; for an
  /// insecure requirement of depth d > 0 also at most the largest ring's bits / d, so the
  /// precision found is feasible.
  /// @throws std::runtime_error "HE context has already been initialized" when initialised;
  ///         assert_error when slots, depth or the integer precision is unset; std::invalid_argument
  ///         for a negative depth; std::runtime_error "Security level above 256 not supported: ...".
  int getBestFeasibleFractionalPartPrecision(const HeConfigRequirement& req) const override;

  /// Returns the deepest feasible chain (30 at security level 0), or -1.
  /// @throws std::runtime_error "HE context has already been initialized" when initialised;
  ///         assert_error when slots or a precision is unset; at a security level above 0,
  ///         std::invalid_argument for a non-positive fractional precision and std::runtime_error
  ///         "Security level above 256 not supported: ...".
  int getBestFeasibleMulDepth(const HeConfigRequirement& req) const override;

  /// Returns the largest total coefficient-modulus bit count for the level and degree:
  /// 2147483647 at level 0, 0 for a degree outside 1024..32768.
  /// @throws std::runtime_error "Security level above 256 not supported".
  int getMaxPolyModulusLength(int securityLevel, int polyModulusDegree) const;

  /// Returns CKKS parameters of degree polyModulusDegree with primes of bit sizes i + f (+ 1 at
  /// depth 0 where the 60-bit limit and the modulus budget allow), f (depth times), i + f (+ 1).
  /// @throws std::invalid_argument "poly_modulus_degree is invalid" for a degree that is not
  ///         positive; "bit_sizes is invalid" for more primes than the engine holds;
  ///         std::invalid_argument or std::logic_error from the prime generator.
  ckks::EncryptionParameters genParams(int polyModulusDegree, int fractionalPartPrecision, int multiplicationDepth,
                                       int integerPartPrecision) const;

  /// Sets the signature expected for req, then initialises with req (the generated
  /// parameters must match it).
  /// @throws std::runtime_error "inconsistent signatures" and whatever init throws.
  void initAndSaveOrLoad(const HeConfigRequirement& req);

  // ---------------------------------------------------------------- factories

  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override;
  std::shared_ptr<AbstractPlaintext> createAbstractPlain() const override;
  /// Returns a new SealCkksEncoder on every call.
  std::shared_ptr<AbstractEncoder> getEncoder() const override;
  /// Returns a new bootstrap evaluator of this context from the maker that the bootstrapping
  /// code installs for "SEAL_CKKS". The evaluator itself refuses a context whose traits do not
  /// support CKKS bootstrapping (every context of this type).
  /// @throws std::runtime_error "This HE context does not support bootstrap" when no maker is
  ///         installed.
  std::shared_ptr<AbstractBootstrapEvaluator>
  createAbstractBootstrapEvaluator(const BootstrapConfig& config) const override;

  // ---------------------------------------------------------------- properties

  bool hasSecretKey() const override;
  /// @throws std::runtime_error when not initialised.
  int slotCount() const override;
  /// Returns the chain index of the first data level (the multiplication depth).
  /// @throws std::runtime_error when not initialised.
  int getTopChainIndex() const override;
  /// Returns 0, 128, 192 or 256.
  int getSecurityLevel() const override { return securityLevel; }
  /// The common lines, then the degree, security level and default scale when initialised.
  void printSignature(std::ostream& out) const override;
  /// Writes "CKKS" and the degree, modulus bit counts and slot count ("Context not set"
  /// when uninitialised).
  void print(std::ostream& out) const;
  std::string getLibraryName() const override;
  std::string getSchemeName() const override;
  /// Returns the text that names the parameter set ("context_SEAL_KEY_DEG..."), empty
  /// before initialisation.
  std::string getSignature() const override { return signature; }
  /// Reads the cost measures from the first "optimizer/seal.json" of the resources folders
  /// (findResourceFile).
  /// @throws std::runtime_error "SEAL measures file not found at: <path>: looked in <folders>; set
  ///         ORVANE_RESOURCES_DIR ..."; JSON errors.
  std::map<std::string, long long> getEstimatedMeasures() const override;
  /// Returns a new uninitialised SealCkksContext.
  std::shared_ptr<HeContext> clone() const override;
  /// Returns 512.
  int getMinSupportedNumSlots() const override { return 512; }
  /// Returns 16384.
  int getMaxSupportedNumSlots() const override { return 16384; }
  /// Returns the cap of the engine's pool of freed polynomial blocks (ckks/PolyPool.h).
  int64_t getMemoryPoolCapBytes() const override;
  /// Returns the smallest block of the engine's pool of polynomial blocks (ckks/PolyPool.h).
  int64_t getMemoryPoolMinBlockBytes() const override;
  /// Returns true: every combination of keys can be generated.
  bool publicFunctionsSupported(const PublicFunctions& pf) const override { return true; }
  /// The common checks, then: rotation and conjugation keys are saved all or none.
  /// @throws std::invalid_argument "SealCkksContext does not support saving a non-trivial
  ///         subset of the conjugation and rotation keys".
  void assertSavePublicFunctionsSupported(const PublicFunctions& pf) const override;

  // ---------------------------------------------------------------- keys

  /// Returns the secret key derived from the seed for the parameters and security level.
  /// @throws std::invalid_argument for parameters the level does not allow.
  static std::shared_ptr<ckks::SecretKey> createSecretKey(const ckks::EncryptionParameters& parms, int securityLevel,
                                                          const std::array<uint64_t, 8>& seed);
  /// Returns 64 fresh bytes of the system's secure random source.
  /// @throws std::runtime_error when the source fails.
  static std::array<uint64_t, 8> getRandomSeed();

  /// @throws std::runtime_error "This SealCkksContext doesn't have an encryptor".
  const ckks::Encryptor& getEncryptor() const;
  /// @throws std::runtime_error "This SealCkksContext doesn't have reliniarization keys".
  const ckks::RelinKeys& getRelinKeys() const;
  /// @throws std::runtime_error "This SealCkksContext doesn't have galois keys".
  const ckks::GaloisKeys& getGalKeys() const;
  /// @throws std::runtime_error "This context has no secret key".
  const ckks::Decryptor& getDecryptor() const;
  /// Returns the seed of the secret key, when the key came from one.
  const std::optional<std::array<uint64_t, 8>>& getSeed() const { return seedArray; }

  // ---------------------------------------------------------------- chain and scales

  /// Returns the primes p0 ... pL of the data levels (the special prime excluded).
  /// @throws std::runtime_error "Context not set" when not initialised.
  std::shared_ptr<std::vector<uint64_t>> getModulusChain() const override;
  /// Returns the level id of the chain index (top + 1: the key level; negative: chain index 0).
  /// @throws std::runtime_error when not initialised; std::invalid_argument "illegal chain
  ///         index count" above the key level.
  ckks::LevelId getParmsId(int chainIndex) const;
  /// Returns the chain index of a level id, or -1 for an id that names no level.
  int getChainIndexOfLevel(const ckks::LevelId& levelId) const;
  /// Returns the bit count of prime number chainIndex (top + 1: the special prime).
  /// @throws std::out_of_range outside 0 ... top + 1.
  int getBitCountAtChainIndex(int chainIndex) const;
  /// Returns the bit count of primes 0 ... chainIndex, 0 for a negative index.
  int getTotalBitCountAtChainIndex(int chainIndex) const;
  bool getUseAccurateScaling() const { return useAccurateScaling; }
  /// @throws std::runtime_error "This context is already initialized" once initialised.
  void setUseAccurateScaling(bool v);
  /// Returns the accurate scale of the chain index.
  /// @throws std::runtime_error "This context has not been initialized" or "Accurate scaling
  ///         is not enabled"; assert_error for a chain index outside 0 ... top.
  double getAccurateScale(int chainIndex) const override;
  /// Returns, per chain index, the largest value that may be encoded with the default scale.
  /// @throws std::runtime_error when not initialised.
  std::vector<double> getMaxAllowedValues() const override;
  /// @throws std::runtime_error when not initialised; assert_error (never bootstrappable).
  int getMinChainIndexForBootstrapping() const override;
  /// @throws std::runtime_error when not initialised; assert_error (never bootstrappable).
  int getChainIndexAfterBootstrapping() const override;
  /// @throws std::runtime_error when initialised; assert_error: a bootstrappable requirement
  ///         is never feasible here.
  BootstrapConfig getBootstrapChainIndexes(const HeConfigRequirement& req) const override;

  // ---------------------------------------------------------------- engine objects

  /// Returns the engine context.
  /// @throws std::runtime_error "HE context has not been initialized yet".
  const ckks::Context& getSealContext() const;
  const std::shared_ptr<const ckks::Context>& getSealContextPtr() const { return sealContext; }
  /// @throws std::runtime_error "HE context has not been initialized yet".
  const ckks::Evaluator& getEvaluator() const;
  /// @throws std::runtime_error "HE context has not been initialized yet".
  const ckks::CkksEncoder& getCkksEncoder() const;
  /// @throws std::runtime_error "HE context has not been initialized yet".
  const ckks::EncryptionParameters& getEncryptionParameters() const;

  /// What the chain of a feasible requirement cannot hold, checked before anything is built (init
  /// refuses it; the profile optimiser skips it): an integer part too narrow for the last prime
  /// to hold the scale, a scale too small against a fresh encryption's noise, then the primes.
  /// Empty when none; with advise, followed by the values that work (workingChangesText), with
  /// fixedDepth of the arguments other than the multiplication depth.
  std::string getChainRefusal(const HeConfigRequirement& req, bool advise, bool fixedDepth = false) const;
  /// Returns the first bound the requirement breaks, in the order: prime size, power-of-two
  /// slots, the largest ring, the number of primes, the security table's rings, the modulus
  /// budget of the security level, custom rotation steps within the slots, bootstrapping;
  /// each with its figures. Empty when the requirement is feasible. With advise, the ring and
  /// budget bounds name values that pass every check of initialisation when applied once.
  /// @throws as isConfigRequirementFeasible.
  std::string getFirstFailingBound(const HeConfigRequirement& req, bool advise = false) const;

protected:
  /// Writes the secret key, whole (compressed) or as its 64-byte seed, after the common
  /// "SECRETKEY" header.
  /// @throws std::runtime_error "this HeContext does not have a secret key";
  ///         assert_error "seedArray.has_value()" for seed only without a seed.
  void saveSecretKeyImpl(std::ostream& stream, bool seedOnly) const override;
  /// Reads a secret key written by saveSecretKey and builds the decryptor. The key must be
  /// the one of the context's public keys: the public key (or, without one, a relinearisation
  /// or Galois key) decrypted with it must be the small error it was made with.
  /// @throws std::runtime_error "this HeContext already has a secret key", header errors;
  ///         std::logic_error for a key that does not fit the context's parameters;
  ///         std::invalid_argument "the secret key does not match this context's public keys"
  ///         for a key of another context or from a corrupted seed.
  void loadSecretKeyImpl(std::istream& stream, bool seedOnly) override;
  /// Makes the secret keys of later initialisations (and of seeds loaded later) sparse: exactly
  /// `weight` non-zero coefficients; 0 restores the dense ternary secret. Bootstrapping needs a
  /// sparse secret so that modulus raising adds small multiples of the first prime; only a
  /// context type made for that purpose calls this.
  /// @throws std::runtime_error "HE context has already been initialized" once initialised;
  ///         std::invalid_argument for a negative weight.
  void setSecretWeight(int weight);
  int getSecretWeight() const { return secretWeight; }

  /// Checks feasibility, maps the security level, runs the common initialisation, builds
  /// parameters, keys and accurate scales, then prepares bootstrapping.
  /// @throws std::runtime_error "Given configuration requirement is not feasible: " followed by
  ///         the first bound the requirement breaks, with its figures (getFirstFailingBound), or
  ///         what the chain cannot hold, with the values that work (getChainRefusal);
  ///         "Security level above 256 not supported: ..."; "inconsistent signatures".
  void initImpl(const HeConfigRequirement& req) override;
  /// Returns the coefficient-modulus bits of the largest ring (degree 2 *
  /// getMaxSupportedNumSlots()) at the 128-bit security level.
  int getLargestRingModulusBits() const;
  /// Returns the deepest chain an insecure requirement may ask for: as many levels of
  /// fractionalPartPrecision bits as the largest ring holds at the 128-bit level. The keys grow
  /// as the square of the depth, so nothing deeper is built even without a security check.
  int getInsecureMaxDepth(int fractionalPartPrecision) const;
  /// Returns why an insecure requirement deeper than getInsecureMaxDepth is refused, with the figures.
  std::string insecureDepthText(const HeConfigRequirement& req) const;
  /// The common part, then parameters, default scale, security level, the public keys
  /// that pf asks for and the accurate scales.
  void saveImpl(std::ostream& stream, const PublicFunctions& pf) const override;
  /// Reads what saveImpl writes; the loaded context has no secret key.
  /// @throws std::runtime_error "This context is already initialized" and on corrupt data.
  void loadImpl(std::istream& stream) override;

private:
  /// The primes the chain of a feasible requirement takes, checked before they are searched for:
  /// a ring of degree 2n holds only so many primes of a given size that are 1 modulo 4n. Empty
  /// when every size has enough; with advise, the text names for each argument the nearest value
  /// that works with the others as given.
  std::string primeShortageText(const HeConfigRequirement& req, bool advise, bool fixedDepth) const;
  /// "; each of these works with the other arguments as given: " and, for each of the
  /// precisions, the depth and the slot count, the nearest value that passes every bound and
  /// getChainRefusal with the others as given; when none does, says no change alone + lacking.
  /// With fixedDepth the depth is not among them: a model's run takes the depth it takes.
  std::string workingChangesText(const HeConfigRequirement& req, const std::string& lacking, bool fixedDepth) const;
  /// The modulus-budget bound: the bits needed against those allowed; with advise, the deepest
  /// chain that passes every check there and the smallest slot count (with the fractional part
  /// that takes) that holds the depth.
  std::string modulusBudgetText(const HeConfigRequirement& req, int64_t neededBits, int64_t maxBits,
                                const std::string& security, bool advise) const;
  /// Whether key is the secret key of the context's public keys (true when it holds none).
  bool fitsPublicKeys(const ckks::SecretKey& key) const;

  std::optional<std::array<uint64_t, 8>> seedArray;
  std::shared_ptr<const ckks::Context> sealContext;
  std::shared_ptr<ckks::PublicKey> publicKey;
  std::shared_ptr<ckks::SecretKey> secretKey;
  std::shared_ptr<ckks::RelinKeys> relinKeys;
  std::shared_ptr<ckks::GaloisKeys> galKeys;
  std::shared_ptr<ckks::Encryptor> encryptor;
  std::shared_ptr<ckks::Evaluator> evaluator;
  std::shared_ptr<ckks::Decryptor> decryptor;
  std::shared_ptr<ckks::CkksEncoder> encoder;
  std::shared_ptr<ckks::EncryptionParameters> encryptionParams;
  int securityLevel = 128;
  std::string signature;
  bool useAccurateScaling = true;
  int secretWeight = 0;
  std::vector<double> accurateScalesTable;

  /// Generates the keys the public functions ask for and builds the engine objects.
  void initHelper(const ckks::EncryptionParameters& parms, const PublicFunctions& publicFunctions);
  /// Builds the accurate-scales table and makes its top entry the default scale.
  void initAccurateScalesTable();
  /// Returns the signature text of the parameters and a security level.
  /// @throws std::out_of_range for parameters of fewer than two primes.
  static std::string computeSignature(const ckks::EncryptionParameters& parms, int level);
  /// Prints the key-level description of VERBOSITY_DETAILED and above.
  void printDetailed(const std::string& title, Verbosity verbosity, std::ostream& out) const;
};

} // namespace orvane
