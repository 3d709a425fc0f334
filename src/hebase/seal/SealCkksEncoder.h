#pragma once

#include "hebase/AbstractEncoder.h"

#include <complex>
#include <memory>
#include <vector>

namespace orvane {

class SealCkksContext;

/// SealCkksEncoder encodes numbers into SealCkksPlaintext objects at a chain index and
/// scale, decodes them, and encrypts and decrypts SealCkksCiphertext objects.
///
/// The default scale is the explicit one when set, otherwise the accurate scale of the
/// target chain index (accurate scaling on) or the context's default scale. The context
/// hands out a new encoder on every getEncoder call, so changing one encoder's default
/// scale affects nobody else. One encoder is used by one thread while its default scale
/// changes; encoding, decoding, encryption and decryption are otherwise thread-safe.
class SealCkksEncoder : public AbstractEncoder
{
public:
  /// Binds the encoder to the context; no explicit default scale.
  explicit SealCkksEncoder(const SealCkksContext& he);
  ~SealCkksEncoder() override;

  using AbstractEncoder::encode;

  /// Stores scale as the explicit default scale (-1 restores the context's rule).
  void setDefaultScale(double scale) override;
  /// Returns the explicit default scale, or the accurate scale of the chain index, or the
  /// context's default scale.
  /// @throws as SealCkksContext::getAccurateScale for a chain index outside the chain.
  double getDefaultScale(int chainIndex) const override;
  /// Forgets the explicit default scale.
  void restoreDefaultScale() override;

  /// Encodes n as the equal double.
  void encode(AbstractPlaintext& p, int val, int chainIndex) const override;
  /// Encodes x into every slot, at the default scale of the chain index.
  /// @throws std::invalid_argument "illegal chain index count" above the key level;
  ///         "encoded values are not finite: index <i> holds <v>; ..." (EncodedValues);
  ///         "encoded values are too large: the value is <v>; at chain index <c> a value times the
  ///         scale (2^<s>) must stay below half the modulus (<b> bits), which bounds magnitudes by
  ///         about 2^<k> (below <bound>): scale the values down"; the engine's "scale out of
  ///         bounds".
  void encode(AbstractPlaintext& p, double val, int chainIndex) const override;
  /// Encodes the values into the first slots (the others zero).
  /// @throws std::invalid_argument "values_size is too large: <n> values for <slots> slots; give at
  ///         most ..." for more values than slots, and as the scalar form ("...: index <i> holds <v>
  ///         (the largest); at chain index <c> ..." for values too large).
  void encode(AbstractPlaintext& p, const std::vector<double>& vals, int chainIndex) const override;
  void encode(AbstractPlaintext& p, const std::vector<std::complex<double>>& vals, int chainIndex) const override;

  /// Returns exactly slotCount() real slot values.
  std::vector<double> decodeDouble(const AbstractPlaintext& p) const override;
  /// Returns exactly slotCount() complex slot values.
  std::vector<std::complex<double>> decodeComplex(const AbstractPlaintext& p) const override;

  /// Encrypts the plaintext with the public key; chain index and scale are the plaintext's.
  /// @throws std::runtime_error "This SealCkksContext doesn't have an encryptor".
  void encrypt(AbstractCiphertext& result, const AbstractPlaintext& src) const override;
  /// Decrypts with the secret key (no added noise).
  /// @throws std::runtime_error "This context has no secret key".
  void decrypt(AbstractPlaintext& result, const AbstractCiphertext& src) const override;

  const HeContext& getHeContext() const override;

private:
  const SealCkksContext& he;
  double explicitDefaultScale = -1.0;

  // Encodes into p at the chain index with the given encoding step.
  template <class EncodeFn>
  void encodeWith(AbstractPlaintext& p, int chainIndex, EncodeFn encodeFn) const;
};

} // namespace orvane
