#pragma once

#include <cstdint>

namespace orvane {

/// HeTraits is the set of capability flags by which a context tells scheme-oblivious
/// code what its scheme can do and how its simulations behave. Each backend's
/// constructor sets its own flags; simulation contexts copy those of the context they
/// imitate. A plain value class, copied whole.
class HeTraits
{
public:
  bool getSupportsCKKSBootstrapping() const { return supportsCKKSBootstrapping; }
  void setSupportsCKKSBootstrapping(bool v) { supportsCKKSBootstrapping = v; }
  bool getSupportsBootstrapping() const { return supportsBootstrapping; }
  void setSupportsBootstrapping(bool v) { supportsBootstrapping = v; }
  bool getSupportsExplicitRescale() const { return supportsExplicitRescale; }
  void setSupportsExplicitRescale(bool v) { supportsExplicitRescale = v; }
  bool getSupportsBootstrapUtils() const { return supportsBootstrapUtils; }
  void setSupportsBootstrapUtils(bool v) { supportsBootstrapUtils = v; }
  bool getAutomaticallyManagesChainIndices() const { return automaticallyManagesChainIndices; }
  void setAutomaticallyManagesChainIndices(bool v) { automaticallyManagesChainIndices = v; }
  bool getUsesChainIndices() const { return usesChainIndices; }
  void setUsesChainIndices(bool v) { usesChainIndices = v; }
  /// Another name of usesChainIndices.
  bool getSupportsChainIndices() const { return usesChainIndices; }
  /// Another name of setUsesChainIndices.
  void setSupportsChainIndices(bool v) { usesChainIndices = v; }
  bool getArithmeticRequiresDefaultScale() const { return arithmeticRequiresDefaultScale; }
  void setArithmeticRequiresDefaultScale(bool v) { arithmeticRequiresDefaultScale = v; }
  bool getDefersRescale() const { return defersRescale; }
  void setDefersRescale(bool v) { defersRescale = v; }
  bool getSupportsExplicitChainIndices() const { return supportsExplicitChainIndices; }
  void setSupportsExplicitChainIndices(bool v) { supportsExplicitChainIndices = v; }
  bool getSupportsComplexNumbers() const { return supportsComplexNumbers; }
  void setSupportsComplexNumbers(bool v) { supportsComplexNumbers = v; }
  bool getSupportsBitwiseOperations() const { return supportsBitwiseOperations; }
  void setSupportsBitwiseOperations(bool v) { supportsBitwiseOperations = v; }
  bool getSupportsValuesLimitation() const { return supportsValuesLimitation; }
  void setSupportsValuesLimitation(bool v) { supportsValuesLimitation = v; }
  bool getSupportsBsValuesLimitation() const { return supportsBsValuesLimitation; }
  void setSupportsBsValuesLimitation(bool v) { supportsBsValuesLimitation = v; }
  bool getBootstrappingRequiresDefaultRotations() const { return bootstrappingRequiresDefaultRotations; }
  void setBootstrappingRequiresDefaultRotations(bool v) { bootstrappingRequiresDefaultRotations = v; }
  bool getIsModularArithmetic() const { return isModularArithmetic; }
  void setIsModularArithmetic(bool v) { isModularArithmetic = v; }
  bool getSupportsScaledEncoding() const { return supportsScaledEncoding; }
  void setSupportsScaledEncoding(bool v) { supportsScaledEncoding = v; }
  uint64_t getArithmeticModulus() const { return arithmeticModulus; }
  void setArithmeticModulus(uint64_t v) { arithmeticModulus = v; }
  bool getIsDebugEmpty() const { return isDebugEmpty; }
  void setIsDebugEmpty(bool v) { isDebugEmpty = v; }
  bool getIsDebug() const { return isDebug; }
  void setIsDebug(bool v) { isDebug = v; }
  bool getSupportsDecryptAddedNoise() const { return supportsDecryptAddedNoise; }
  void setSupportsDecryptAddedNoise(bool v) { supportsDecryptAddedNoise = v; }
  bool getIsMockup() const { return isMockup; }
  void setIsMockup(bool v) { isMockup = v; }
  bool getRecordsCircuit() const { return recordsCircuit; }
  void setRecordsCircuit(bool v) { recordsCircuit = v; }
  /// Another name of recordsCircuit.
  bool getIsCircuit() const { return recordsCircuit; }
  /// Another name of setRecordsCircuit.
  void setIsCircuit(bool v) { recordsCircuit = v; }
  bool getSupportsParallelOperations() const { return supportsParallelOperations; }
  void setSupportsParallelOperations(bool v) { supportsParallelOperations = v; }
  bool getSupportsSecKeySeed() const { return supportsSecKeySeed; }
  void setSupportsSecKeySeed(bool v) { supportsSecKeySeed = v; }
  bool getSupportsGpu() const { return supportsGpu; }
  void setSupportsGpu(bool v) { supportsGpu = v; }
  bool getHasGpuMeasures() const { return hasGpuMeasures; }
  void setHasGpuMeasures(bool v) { hasGpuMeasures = v; }
  bool getSupportsBootstrapReal() const { return supportsBootstrapReal; }
  void setSupportsBootstrapReal(bool v) { supportsBootstrapReal = v; }
  bool getSupportsHandleTransparentCiphertexts() const { return supportsHandleTransparentCiphertexts; }
  void setSupportsHandleTransparentCiphertexts(bool v) { supportsHandleTransparentCiphertexts = v; }
  bool getReserved() const { return reserved; }
  void setReserved(bool v) { reserved = v; }

private:
  /// CKKS bootstrapping is available.
  bool supportsCKKSBootstrapping = false;
  /// Bootstrapping in general.
  bool supportsBootstrapping = false;
  /// Rescaling is a separate operation of the ciphertext.
  bool supportsExplicitRescale = false;
  /// The scheme offers the bootstrapping utilities.
  bool supportsBootstrapUtils = false;
  /// The backend keeps chain indexes consistent by itself.
  bool automaticallyManagesChainIndices = false;
  /// Chain indexes are tracked: tile operations equalise the operands' chain indexes.
  bool usesChainIndices = false;
  /// Operands of arithmetic must carry the default scale.
  bool arithmeticRequiresDefaultScale = false;
  /// Rescaling is deferred.
  bool defersRescale = false;
  /// Chain indexes can be set explicitly.
  bool supportsExplicitChainIndices = false;
  /// Slots hold complex numbers.
  bool supportsComplexNumbers = false;
  /// A bitwise evaluator exists.
  bool supportsBitwiseOperations = false;
  /// The context reports the largest allowed value per chain index.
  bool supportsValuesLimitation = false;
  /// The context reports the largest value allowed into bootstrapping.
  bool supportsBsValuesLimitation = false;
  /// A bootstrappable requirement must use DEFAULT_ROTATIONS.
  bool bootstrappingRequiresDefaultRotations = false;
  /// Arithmetic is modular (integer schemes).
  bool isModularArithmetic = false;
  /// Encoding takes a scale.
  bool supportsScaledEncoding = false;
  /// The modulus of modular arithmetic.
  uint64_t arithmeticModulus = 0;
  /// The context computes no values, only metadata.
  bool isDebugEmpty = false;
  /// Marks the debug context.
  bool isDebug = false;
  /// Decryption can add noise.
  bool supportsDecryptAddedNoise = false;
  /// The context computes in the clear.
  bool isMockup = false;
  /// The context records a circuit.
  bool recordsCircuit = false;
  /// Operations of one context may run on several threads at once (every context).
  bool supportsParallelOperations = true;
  /// The secret key can be saved and loaded as its seed.
  bool supportsSecKeySeed = false;
  /// GPU devices exist.
  bool supportsGpu = false;
  /// Per-operation measures exist for the GPU.
  bool hasGpuMeasures = false;
  /// Two ciphertexts can be bootstrapped in one call (bootstrapReal).
  bool supportsBootstrapReal = false;
  /// Transparent ciphertexts are handled.
  bool supportsHandleTransparentCiphertexts = false;
  /// Reserved; no reader.
  bool reserved = false;
};

} // namespace orvane
