#pragma once

#include "hebase/AbstractEncoder.h"

#include <complex>
#include <vector>

namespace orvane {

class MockupContext;

/// MockupEncoder encodes plain vectors into mockup plaintexts and decodes them; its
/// encryption and decryption copy values, chain index and scale between plaintexts and
/// ciphertexts.
class MockupEncoder : public AbstractEncoder
{
public:
  /// An encoder on the context with the context's default scale.
  explicit MockupEncoder(const MockupContext& he);
  ~MockupEncoder() override;

  void setDefaultScale(double scale) override { defaultScale = scale; }
  /// Returns the default scale, for every chain index.
  double getDefaultScale(int chainIndex) const override { return defaultScale; }
  /// Sets the default scale to 1.
  void restoreDefaultScale() override { defaultScale = 1.0; }

  using AbstractEncoder::encode;
  /// Encodes vals, padded with zeros to the slot count, at chainIndex (not checked).
  /// @throws std::bad_cast for another backend's plaintext; std::invalid_argument
  ///         "values_size is too large: ..." for more values than slots (p unchanged).
  void encode(AbstractPlaintext& p, const std::vector<double>& vals, int chainIndex) const override;
  void encode(AbstractPlaintext& p, const std::vector<std::complex<double>>& vals, int chainIndex) const override;

  /// Returns the real parts of the values.
  /// @throws std::bad_cast for another backend's plaintext.
  std::vector<double> decodeDouble(const AbstractPlaintext& p) const override;
  std::vector<std::complex<double>> decodeComplex(const AbstractPlaintext& p) const override;

  /// Copies the plaintext's values, chain index and scale into the ciphertext.
  /// @throws std::bad_cast for objects of another backend.
  void encrypt(AbstractCiphertext& result, const AbstractPlaintext& src) const override;
  /// Copies the ciphertext's values, chain index and scale into the plaintext.
  /// @throws std::bad_cast for objects of another backend.
  void decrypt(AbstractPlaintext& result, const AbstractCiphertext& src) const override;

private:
  const MockupContext& mockupContext;
  double defaultScale;

  // Stores the values (padded with zeros to the slot count) in the plaintext.
  void encodeValues(AbstractPlaintext& p, std::vector<std::complex<long double>>&& vals, int chainIndex) const;
};

} // namespace orvane
