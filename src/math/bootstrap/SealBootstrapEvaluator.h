#pragma once

#include "hebase/AbstractBootstrapEvaluator.h"
#include "hebase/BootstrapConfig.h"
#include "hebase/Encoder.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace orvane {

class CTile;
class HeContext;
class SealBootstrapUtils;

/// SealBootstrapEvaluator is the CKKS bootstrapping of the "SEAL_CKKS" backend. It owns the
/// precomputed material (SealBootstrapUtils) and refreshes one tile in place in five stages:
/// drop to chain index 0; raise the modulus to the encoding chain index E (the decryption
/// becomes the message plus multiples of the first prime); coefficient-to-slot; approximate
/// reduction modulo the first prime by a scaled sine; slot-to-coefficient, which lands on the
/// target chain index.
///
/// The real path (the default) assumes real slot values: the imaginary parts are lost. Complex
/// slot values need supportComplexData, which carries the real and imaginary halves in two
/// tiles between the transforms and ends one chain index higher.
///
/// The backend's contexts never set the CKKS-bootstrapping trait, so the evaluator refuses
/// them; a context type that sets it must also make the secret sparse enough that the raised
/// multiples of the first prime stay within the sine's range. Duplicated real input is not
/// supported. Built once; bootstrap is const and may run on several tiles at once.
class SealBootstrapEvaluator : public AbstractBootstrapEvaluator
{
public:
  /// Builds the material for the context and a copy of the configuration: coefficient-to-slot
  /// through FFT layers is switched off for complex data, a target chain index of -1 becomes the
  /// top chain index minus the bootstrapping cost.
  /// @throws assert_error "he.getTraits().getSupportsCKKSBootstrapping()";
  ///         std::invalid_argument "Seal supports only default BootstrapRange";
  ///         std::invalid_argument "Bootstrapping with <nT> Chebyshev coefficients for the sine and
  ///         cosine would take more levels than the bootstrapping cost allows: give at most 14" for
  ///         nT above 14, "Bootstrapping cannot multiply the factors into the modular reduction:
  ///         ...; leave that option off" for multiplyFactorsInMod (both would make the reduction
  ///         land below the decoding chain index);
  ///         whatever building the material throws (a chain too short).
  SealBootstrapEvaluator(const HeContext& he, const BootstrapConfig& config);
  ~SealBootstrapEvaluator() override;
  SealBootstrapEvaluator(const SealBootstrapEvaluator&) = delete;
  SealBootstrapEvaluator& operator=(const SealBootstrapEvaluator&) = delete;

  /// Bootstraps c in place (the real or the complex pipeline).
  /// @throws std::runtime_error "bootstrap of duplicated real input is not supported" with
  ///         duplicateRealInput (c unchanged); "Unexpected chain-index" when the reduction does
  ///         not land on the decoding chain index; what the stages throw.
  void bootstrap(CTile& c) const override;

  /// Stages 3 to 5 of the real pipeline only: c must already be at the encoding chain index
  /// with the raised content.
  void bootstrapMockup(CTile& c) const override;

  /// Returns the largest error of a bootstrapped slot, measured on the first call with the
  /// context's secret key: two probe tiles from chain index 0, every slot 1 (the largest constant
  /// coefficient, where the sine's deviation from a line is largest: 1 - sin(2 pi x) / (2 pi x)
  /// for x the scale over the first prime) and seeded random values in [-1, 1]. Returns
  /// std::nullopt, and measures again on a later call, while the context holds no secret key.
  /// @throws what bootstrap throws (nothing is kept then).
  std::optional<double> getMaxError() const override;

  /// Returns the material.
  const SealBootstrapUtils& getUtils() const { return *utils; }
  /// Returns the first prime of the chain, the modulus of the reduction.
  uint64_t getFirstMod() const { return firstMod; }

private:
  std::unique_ptr<SealBootstrapUtils> utils;
  Encoder encoder;
  int32_t slotCount;
  uint64_t firstMod;
  mutable std::mutex maxErrorMutex;
  mutable std::optional<double> maxError;

  void internalBootstrapReal(CTile& c) const;
  void internalBootstrapComplex(CTile& c) const;
  void dropChainIndexTo0(CTile& c) const;
  void remod(CTile& c) const;
  std::pair<CTile, CTile> coef2slot(const CTile& c) const;
  void mod(CTile& c) const;
  void modComplex(CTile& a, CTile& b) const;
  void slot2coef(CTile& c) const;
  void slot2coefComplex(CTile& a, const CTile& b) const;
  void modByMockSin(CTile& c) const;
  void modByMockMod(CTile& c) const;
};

} // namespace orvane
