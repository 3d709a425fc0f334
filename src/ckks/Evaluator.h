#pragma once

#include "ckks/Ciphertext.h"
#include "ckks/Context.h"
#include "ckks/GaloisKeys.h"
#include "ckks/Plaintext.h"
#include "ckks/RelinKeys.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace orvane::ckks {

/// Evaluator computes on CKKS ciphertexts of one context. Every method is const and keeps no
/// state, so one evaluator may serve many threads at once as long as each thread works on its
/// own ciphertexts. Each operation has an in-place form and an out-of-place form whose
/// destination may alias an input. Arguments are validated before anything is written.
///
/// Common failures (std::invalid_argument): an object that is not valid for the context
/// ("ciphertext is not valid for the context" / "plaintext is not valid for the context"),
/// operands at different levels ("level mismatch"), scales that differ by more than 2^-52
/// relatively ("scale mismatch"), a result scale of log2 at least the level's total bit count
/// ("scale out of bounds").
class Evaluator
{
public:
  /// Binds the evaluator to `context`.
  /// @throws std::invalid_argument if context is null
  explicit Evaluator(std::shared_ptr<const Context> context);

  const Context& context() const noexcept { return *context_; }

  /// a = -a.
  void negateInPlace(Ciphertext& a) const;
  void negate(const Ciphertext& a, Ciphertext& destination) const;

  /// a = a + b (sizes may differ; the result has the larger size).
  void addInPlace(Ciphertext& a, const Ciphertext& b) const;
  void add(const Ciphertext& a, const Ciphertext& b, Ciphertext& destination) const;

  /// a = a - b (sizes may differ; the result has the larger size).
  void subInPlace(Ciphertext& a, const Ciphertext& b) const;
  void sub(const Ciphertext& a, const Ciphertext& b, Ciphertext& destination) const;

  /// a = a + p (same level and scale).
  void addPlainInPlace(Ciphertext& a, const Plaintext& p) const;
  void addPlain(const Ciphertext& a, const Plaintext& p, Ciphertext& destination) const;

  /// a = a - p (same level and scale).
  void subPlainInPlace(Ciphertext& a, const Plaintext& p) const;
  void subPlain(const Ciphertext& a, const Plaintext& p, Ciphertext& destination) const;

  /// a = a · b: size s1 + s2 - 1, scale multiplied, no relinearisation.
  void multiplyInPlace(Ciphertext& a, const Ciphertext& b) const;
  void multiply(const Ciphertext& a, const Ciphertext& b, Ciphertext& destination) const;

  /// a = a · a.
  void squareInPlace(Ciphertext& a) const;
  void square(const Ciphertext& a, Ciphertext& destination) const;

  /// a = a · p: scale multiplied; an all-zero p gives a transparent ciphertext.
  void multiplyPlainInPlace(Ciphertext& a, const Plaintext& p) const;
  void multiplyPlain(const Ciphertext& a, const Plaintext& p, Ciphertext& destination) const;

  /// Brings a size-3 ciphertext back to size 2 (size 2 is left as it is).
  /// @throws std::invalid_argument "not enough relinearization keys" above size 3; for keys
  ///         that do not belong to the context
  void relinearizeInPlace(Ciphertext& a, const RelinKeys& keys) const;
  void relinearize(const Ciphertext& a, const RelinKeys& keys, Ciphertext& destination) const;

  /// Divides by the last prime of the level with rounding and moves to the next level; the scale
  /// is divided by that prime.
  /// @throws std::invalid_argument "end of modulus switching chain reached" at chain index 0
  void rescaleToNextInPlace(Ciphertext& a) const;
  void rescaleToNext(const Ciphertext& a, Ciphertext& destination) const;

  /// Drops the last prime without dividing (scale kept).
  /// @throws std::invalid_argument "end of modulus switching chain reached" at chain index 0
  void modSwitchToNextInPlace(Ciphertext& a) const;
  void modSwitchToNext(const Ciphertext& a, Ciphertext& destination) const;
  void modSwitchToNextInPlace(Plaintext& p) const;
  void modSwitchToNext(const Plaintext& p, Plaintext& destination) const;

  /// Drops primes down to the level `levelId` (scale kept).
  /// @throws std::invalid_argument "level id is not valid for this context" for an unknown id,
  ///         "cannot switch to a higher level" for a level above the current one
  void modSwitchToInPlace(Ciphertext& a, const LevelId& levelId) const;
  void modSwitchTo(const Ciphertext& a, const LevelId& levelId, Ciphertext& destination) const;
  void modSwitchToInPlace(Plaintext& p, const LevelId& levelId) const;
  void modSwitchTo(const Plaintext& p, const LevelId& levelId, Plaintext& destination) const;

  /// Raises a ciphertext at chain index 0 to the data level `chainIndex`: every polynomial is
  /// lifted from its residues mod p0 to the centred integers in (-p0/2, p0/2] and reduced mod
  /// p1 ... p_chainIndex. The decryption becomes the old one plus p0 · I for small integers I
  /// (I is bounded by the secret key's weight); size and scale are kept.
  /// @throws std::invalid_argument "modulus raising needs a ciphertext at chain index 0" above
  ///         chain index 0, "modulus raising target above the top data level" for a target
  ///         beyond the last data level
  void raiseModulusInPlace(Ciphertext& a, std::size_t chainIndex) const;
  void raiseModulus(const Ciphertext& a, std::size_t chainIndex, Ciphertext& destination) const;

  /// Rotates the slots left by `step` (right when negative), with the key of that step when
  /// present, else composed from the keys of the signed powers of two of its non-adjacent form.
  /// @throws std::invalid_argument "step count too large" when |step| >= N/2, "Galois key not
  ///         present" when a needed key is missing
  void rotateInPlace(Ciphertext& a, int step, const GaloisKeys& keys) const;
  void rotate(const Ciphertext& a, int step, const GaloisKeys& keys, Ciphertext& destination) const;

  /// Conjugates every slot.
  /// @throws std::invalid_argument "Galois key not present" without the conjugation key
  void complexConjugateInPlace(Ciphertext& a, const GaloisKeys& keys) const;
  void complexConjugate(const Ciphertext& a, const GaloisKeys& keys, Ciphertext& destination) const;

  /// Applies the automorphism X -> X^elt.
  /// @throws std::invalid_argument "Galois element is not valid" unless elt is odd and below 2N;
  ///         "Galois key not present" without its key
  void applyGaloisInPlace(Ciphertext& a, std::uint32_t elt, const GaloisKeys& keys) const;
  void applyGalois(const Ciphertext& a, std::uint32_t elt, const GaloisKeys& keys, Ciphertext& destination) const;

private:
  const LevelData& checkCiphertext(const Ciphertext& a) const;
  const LevelData& checkPlaintext(const Plaintext& p) const;
  void checkScaleBound(double scale, const LevelData& level) const;
  void checkKeySwitchKey(const KeySwitchKey& key) const;
  void addOrSub(const Ciphertext& a, const Ciphertext& b, Ciphertext& destination, bool subtract) const;
  void addOrSubPlain(const Ciphertext& a, const Plaintext& p, Ciphertext& destination, bool subtract) const;

  // Key switch of `target` (one NTT-form polynomial at `level`): outputs[c] = addends[c] + the
  // switched component c, or the component alone where addends[c] is null. An output may be its
  // addend; neither may overlap target.
  void switchKey(const LevelData& level, const std::uint64_t* target, const KeySwitchKey& key,
                 const std::uint64_t* const addends[2], std::uint64_t* const outputs[2]) const;
  // Gives destination the shape and metadata of the size-2 ciphertext a (nothing to do when it is
  // a), its words left to be written.
  static void shapeForKeySwitch(const Ciphertext& a, Ciphertext& destination);
  // destination = the automorphism elt of a, switched back to the secret key; destination is
  // shaped like a or is a.
  void applyGaloisUnchecked(const Ciphertext& a, std::uint32_t elt, const KeySwitchKey& key,
                            Ciphertext& destination) const;
  // The Galois elements whose keys realise a rotation by step (validated, all present).
  std::vector<std::uint32_t> rotationPlan(int step, const GaloisKeys& keys) const;
  // Divides the `size` polynomials at `input` (k blocks each) by the last prime of `level` into
  // `output` (k - 1 blocks each); output may be input.
  void rescaleUnchecked(const std::uint64_t* input, std::size_t size, std::uint64_t* output,
                        const LevelData& level) const;

  std::shared_ptr<const Context> context_;
};

} // namespace orvane::ckks
