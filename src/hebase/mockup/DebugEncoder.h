#pragma once

#include "hebase/AbstractEncoder.h"

#include <complex>
#include <memory>
#include <vector>

namespace orvane {

class DebugContext;
class DebugCiphertext;

/// DebugEncoder encodes, encrypts and decrypts both halves of debug plaintexts and
/// ciphertexts with an encoder of each context; decoding reads the first half.
class DebugEncoder : public AbstractEncoder
{
public:
  /// An encoder over new encoders of both contexts.
  explicit DebugEncoder(const DebugContext& he);
  ~DebugEncoder() override;

  /// Applied to both encoders.
  void setDefaultScale(double scale) override;
  void restoreDefaultScale() override;
  /// The first encoder's answers.
  double getDefaultScale(int chainIndex) const override;
  void setDecryptAddedNoiseEnabled(bool enabled) override;
  bool getDecryptAddedNoiseEnabled() const override;
  void setDecryptAddedNoisePrecision(int precision) override;
  int getDecryptAddedNoisePrecision() const override;

  using AbstractEncoder::encode;
  /// Encodes into both plaintexts.
  /// @throws std::bad_cast for a plaintext that is not a DebugPlaintext.
  void encode(AbstractPlaintext& p, const std::vector<double>& vals, int chainIndex) const override;
  void encode(AbstractPlaintext& p, const std::vector<std::complex<double>>& vals, int chainIndex) const override;
  /// Decodes the first plaintext.
  /// @throws std::bad_cast for a plaintext that is not a DebugPlaintext.
  std::vector<double> decodeDouble(const AbstractPlaintext& p) const override;
  std::vector<std::complex<double>> decodeComplex(const AbstractPlaintext& p) const override;
  /// Encrypts each plaintext into its ciphertext (no comparison).
  /// @throws std::bad_cast for objects that are not debug objects.
  void encrypt(AbstractCiphertext& result, const AbstractPlaintext& src) const override;
  /// Decrypts each ciphertext into its plaintext (no comparison).
  /// @throws std::bad_cast for objects that are not debug objects.
  void decrypt(AbstractPlaintext& result, const AbstractCiphertext& src) const override;

  /// Returns, per slot, c1's decrypted value minus c2's.
  std::vector<double> diffDouble(const DebugCiphertext& c) const;
  /// Returns, per slot, the magnitude of the difference of the decrypted complex values.
  std::vector<double> diffComplex(const DebugCiphertext& c) const;

private:
  std::shared_ptr<AbstractEncoder> e1;
  std::shared_ptr<AbstractEncoder> e2;
};

} // namespace orvane
