#pragma once

#include "hebase/AbstractEncoder.h"

#include <complex>
#include <vector>

namespace orvane {

class EmptyContext;

/// EmptyEncoder is the encoder of the empty backend: it moves chain indexes and devices
/// between plaintexts and ciphertexts and counts, ignoring values; decoding yields zeros.
class EmptyEncoder : public AbstractEncoder
{
public:
  explicit EmptyEncoder(const EmptyContext& he);
  ~EmptyEncoder() override;

  void setDefaultScale(double scale) override { defaultScale = scale; }
  /// Returns the default scale, for every chain index.
  double getDefaultScale(int chainIndex) const override { return defaultScale; }
  /// Sets the default scale to 1.
  void restoreDefaultScale() override { defaultScale = 1.0; }

  using AbstractEncoder::encode;
  /// Counts "encode", then sets the plaintext's chain index and device; values are ignored
  /// (no slot vector is ever built).
  /// @throws std::invalid_argument "Given chain index is out of range".
  void encode(AbstractPlaintext& p, const std::vector<double>& vals, int chainIndex) const override;
  void encode(AbstractPlaintext& p, const std::vector<std::complex<double>>& vals, int chainIndex) const override;
  void encode(AbstractPlaintext& p, int val, int chainIndex) const override;
  void encode(AbstractPlaintext& p, double val, int chainIndex) const override;
  void encode(AbstractPlaintext& p, const std::complex<double>& val, int chainIndex) const override;
  void encode(AbstractPlaintext& p, const std::vector<int>& vals, int chainIndex) const override;
  void encode(AbstractPlaintext& p, const std::vector<long>& vals, int chainIndex) const override;

  /// Counts "decodeDouble"; returns slotCount() zeros.
  std::vector<double> decodeDouble(const AbstractPlaintext& p) const override;
  std::vector<std::complex<double>> decodeComplex(const AbstractPlaintext& p) const override;

  /// Counts "encrypt"; the ciphertext takes the plaintext's chain index and device, whatever
  /// it held before.
  /// @throws std::bad_cast for a ciphertext of another backend.
  void encrypt(AbstractCiphertext& result, const AbstractPlaintext& src) const override;
  /// Counts "decrypt"; the plaintext takes the ciphertext's chain index and device.
  void decrypt(AbstractPlaintext& result, const AbstractCiphertext& src) const override;

  const HeContext& getHeContext() const override;

private:
  const EmptyContext& emptyContext;
  double defaultScale = 1.0;

  /// Counts an encoding and sets the plaintext's chain index and device; compact: the engine keeps it
  /// as a constant (one value in every slot), with no polynomial buffer.
  void encodeChainIndex(AbstractPlaintext& p, int chainIndex, bool compact) const;
};

} // namespace orvane
