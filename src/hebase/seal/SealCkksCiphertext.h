#pragma once

#include "ckks/Ciphertext.h"
#include "ckks/LevelId.h"
#include "hebase/AbstractCiphertext.h"

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>

namespace orvane {

class SealCkksContext;

/// SealCkksCiphertext is the ciphertext of the SEAL_CKKS backend: one engine ciphertext
/// plus the bookkeeping of scale and chain index. The complete forms (add, multiply,
/// square, multiplyPlain) leave a ciphertext relinearised and rescaled; the Raw forms do
/// only the scheme's raw step. With accurate scaling, rescaling and lowering the chain
/// index land exactly on the accurate scale of the new chain index; without it scales
/// stay powers of two.
///
/// Operands must belong to the same context and arrive at equal chain indexes (CTile
/// refuses another context's operand and equalises chain indexes). One ciphertext is used by one thread at a time; many
/// ciphertexts of one context may be used in parallel.
class SealCkksCiphertext : public AbstractCiphertext
{
public:
  /// An empty ciphertext of the context (no polynomials, scale 1).
  explicit SealCkksCiphertext(const SealCkksContext& he);
  SealCkksCiphertext(const SealCkksCiphertext& src);
  ~SealCkksCiphertext() override;

  using AbstractCiphertext::setChainIndex;

  /// Prints the ciphertext; above VERBOSITY_REGULAR with its decrypted values (needs the
  /// secret key).
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  std::shared_ptr<AbstractCiphertext> doClone() const override;
  /// Writes the engine ciphertext (uncompressed); returns the bytes written.
  std::streamoff save(std::ostream& stream) const override;
  /// Reads a ciphertext written by save and checks it against the context; on failure the
  /// ciphertext keeps its value.
  /// @throws std::logic_error "ciphertext data is invalid"; std::runtime_error for a corrupt frame.
  std::streamoff load(std::istream& stream) override;

  // The complete forms (add, sub, multiply, square and the plaintext forms) are
  // AbstractCiphertext's, under the sections "SealCkksCipher::add" etc.
  void addRaw(const AbstractCiphertext& other) override;
  void subRaw(const AbstractCiphertext& other) override;
  /// Multiplies without relinearising or rescaling (3 polynomials, product of the scales).
  /// @throws std::invalid_argument "CTile.multiply_raw needs 1 level, but its input is at chain
  ///         index 0: ..." (LevelCheck) when the product does not fit at chain index 0.
  void multiplyRaw(const AbstractCiphertext& other) override;
  void addPlainRaw(const AbstractPlaintext& other) override;
  void subPlainRaw(const AbstractPlaintext& other) override;
  /// @throws std::invalid_argument "CTile.multiply_plain_raw needs 1 level, but its input is at
  ///         chain index 0: ..." (LevelCheck) when the product does not fit at chain index 0.
  void multiplyPlainRaw(const AbstractPlaintext& other) override;
  /// @throws std::invalid_argument "CTile.square_raw needs 1 level, but its input is at chain
  ///         index 0: ..." (LevelCheck) when the square does not fit at chain index 0.
  void squareRaw() override;
  /// validateRescale's check under its own name, then the complete square.
  /// @throws std::invalid_argument "CTile.square needs 1 level, but its input is at chain index
  ///         0: ..." (LevelCheck; the ciphertext unchanged).
  void square() override;
  /// Multiplies by an integer without consuming a prime: a few additions for -4 ... 6,
  /// else a plaintext of n at scale 1.
  void multiplyScalar(int scalar) override;
  /// Multiplies by a plaintext of the scalar at the default scale, then rescales.
  /// @throws std::invalid_argument "CTile.multiply_plain needs 1 level, but its input is at chain
  ///         index 0: ..." (LevelCheck) at chain index 0; the encoder's "encoded values are not
  ///         finite: ..." or "encoded values are too large: ..." for a scalar it cannot encode.
  void multiplyScalar(double scalar) override;
  using AbstractCiphertext::multiplyScalar;
  /// @throws std::runtime_error "This SealCkksContext doesn't have reliniarization keys".
  void relinearize() override;
  /// rescaleRaw, then the scale bookkeeping of the accurate or power-of-two mode.
  void rescale() override;
  /// Divides by the last prime of the level; the scale is divided by that prime.
  void rescaleRaw() override;
  void setScale(double scale) override { cipher.setScale(scale); }
  double getScale() const override { return cipher.scale(); }
  /// @throws std::invalid_argument "Conjugation needs a conjugation key, and the context holds none.
  ///         ..." with the fix when the context's conjugate is FALSE; the engine's
  ///         "ciphertext size must be 2" for a product not yet relinearised.
  void conjugateRaw() override;
  void negate() override;
  /// Rotates left by n (right when negative) with the context's rotation keys, by the context's
  /// rotation policy (PublicFunctions::rotate).
  /// @throws std::runtime_error "This SealCkksContext does not support rotations: ..." (NO_ROTATIONS),
  ///         "The used SealCKKSContext does not support the required rotation. ..." (CUSTOM_ROTATIONS
  ///         whose steps do not compose n), each with the fix; "Unknown rotation policy <p>" for a policy outside
  ///         RotationSetType, "This SealCkksContext doesn't have galois keys"; the engine's
  ///         std::invalid_argument "Galois key not present" where a key the rotation needs is
  ///         missing, "ciphertext size must be 2" for a product not yet relinearised, "step count
  ///         too large" for |n| not below the slot count (CTile reduces n first).
  void rotate(int n) override;
  /// Lowers the chain index (to the accurate scale of the target with accurate scaling).
  /// @throws std::runtime_error "can only set the chain index down the prime chain, and asked
  ///         to go from <c> to <t>", "cannot set the chain index below zero, and asked to set to <t>".
  void setChainIndex(int chainIndex) override;
  /// Modulus-switches down to the level id (nothing when already there).
  void setChainIndex(const ckks::LevelId& levelId);
  /// Returns the chain index, or -1 for an empty ciphertext.
  int getChainIndex() const override;
  /// Raises the modulus of a ciphertext at chain index 0 to chainIndex: the decryption becomes
  /// the old message plus p0 · I per coefficient for small integers I (p0 the first prime);
  /// size and scale are kept. Bootstrapping starts with it.
  /// @throws std::invalid_argument for an input above chain index 0 or a target outside
  ///         0 ... top chain index.
  void remod(int chainIndex) override;
  int slotCount() const override;
  bool isEmpty() const override { return cipher.empty(); }
  /// Returns the number of polynomials (2 after encryption or relinearisation, 3 after a raw product).
  int getSize() const override { return static_cast<int>(cipher.size()); }
  /// Multiplies every slot by i exactly: no noise, no prime consumed, scale unchanged.
  void multiplyImaginaryUnit() override;
  /// True when empty, of fewer than 2 polynomials, or when every polynomial after the first is zero.
  bool isTransparent() const override;
  /// Returns slots × (chain index + 1) × 16 × polynomials.
  int64_t getEstimatedMemoryUsageBytes() const override;

  /// Returns true when the scale equals the accurate scale of the chain index (relative 2^-52).
  /// @throws assert_error "he.getUseAccurateScaling()" without accurate scaling.
  bool followsAccurateScaling() const;
  /// Sets the scale to the accurate scale of the chain index.
  /// @throws assert_error "he.getUseAccurateScaling()" without accurate scaling.
  void alignWithAccurateScaling();
  /// Multiplies by an encoding of 1 at scale x: the scale is multiplied by x, the values and
  /// the chain index stay.
  /// @throws assert_error "he.getUseAccurateScaling()" without accurate scaling.
  void multiplyByOneWithScale(double x);

  /// Returns the engine ciphertext.
  ckks::Ciphertext& getCiphertext() { return cipher; }
  const ckks::Ciphertext& getCiphertext() const { return cipher; }

protected:
  const CompleteFormSections& completeFormSections() const override;
  /// The complete product rescales, impossible at chain index 0: refuses it before anything
  /// changes ("CTile.multiply needs 1 level, but its input is at chain index 0: ...").
  void validateOperand(const AbstractCiphertext& other) const override;
  /// @throws std::invalid_argument "CTile.multiply_plain needs 1 level, but its input is at chain
  ///         index 0: ..." (also for a non-integer scalar).
  void validateOperand(const AbstractPlaintext& other) const override;
  /// @throws std::invalid_argument "CTile.rescale needs 1 level, but its input is at chain
  ///         index 0: ..." for a complete form at chain index 0.
  void validateRescale() const override;

private:
  const SealCkksContext& he;
  ckks::Ciphertext cipher;
};

} // namespace orvane
