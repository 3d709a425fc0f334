#pragma once

#include "hebase/AbstractEncoder.h"
#include "math/tile/CircuitRecordingHooks.h"

#include <complex>
#include <vector>

namespace orvane {

class CircuitContext;

/// CircuitEncoder is the encoder of the recording context. Encoding stores the slot values in a
/// plaintext placeholder (recorded at its first use as an input node, "SET"); encryption records
/// an input ciphertext ("READ") whose values become a parameter of the circuit; decryption copies
/// the values a ciphertext placeholder was encrypted or loaded with. Nothing is encoded or
/// encrypted for real.
///
/// encodeWithMTile records a tile of a plaintext tile tensor as a cut of the whole tensor: the
/// tensor is stored once in the circuit's tensor repository, and each tile costs an
/// "EXTRACT_MTILE" node and an "ENCODE" node instead of a slot-count vector of values.
///
/// Every operation requires the recording placeholders (std::bad_cast otherwise). Threads: the
/// encoder's fields are only read while encoding, so parallel loops may share one encoder, each
/// thread on its own placeholder.
class CircuitEncoder : public AbstractEncoder, public CircuitTileRecorder
{
public:
  explicit CircuitEncoder(const CircuitContext& he);
  ~CircuitEncoder() override;

  /// Stores the scale that getDefaultScale reports (no encoding uses it).
  void setDefaultScale(double scale) override { defaultScale = scale; }
  /// Returns the stored scale, whatever the chain index.
  double getDefaultScale(int chainIndex) const override { return defaultScale; }
  /// Sets the scale back to 1.
  void restoreDefaultScale() override { defaultScale = 1.0; }

  using AbstractEncoder::encode;
  /// Replaces the plaintext's values by vals (imaginary parts 0), padded with zeros to the slot
  /// count; sets the chain index as given, the encoder's default device and a new id, and clears
  /// encodedWithMTile (the plaintext now stands for its values). Nothing is recorded.
  /// @throws assert_error "p.rawVals.size() == p.slotCount()" for more values than slots (the
  ///         plaintext is unchanged); std::bad_cast for another backend's plaintext.
  void encode(AbstractPlaintext& pt, const std::vector<double>& vals, int chainIndex) const override;
  /// The same with complex values, copied unchanged.
  void encode(AbstractPlaintext& pt, const std::vector<std::complex<double>>& vals, int chainIndex) const override;

  /// Returns the real parts of the plaintext's values.
  std::vector<double> decodeDouble(const AbstractPlaintext& pt) const override;
  /// Returns a copy of the plaintext's values.
  std::vector<std::complex<double>> decodeComplex(const AbstractPlaintext& pt) const override;

  /// Copies the plaintext's values, chain index and device into the ciphertext, gives it a new id
  /// and records it as an input ciphertext ("READ") whose values become a parameter. The
  /// plaintext's id is not used.
  void encrypt(AbstractCiphertext& result, const AbstractPlaintext& src) const override;
  /// Copies the ciphertext's values, chain index and device into the plaintext (its id stays).
  /// Note: these are the values the ciphertext placeholder was encrypted or loaded with, not the
  /// result of the operations recorded on it since: the recording computes nothing.
  void decrypt(AbstractPlaintext& result, const AbstractCiphertext& src) const override;

  /// Registers tensor and shape under tensorId in the circuit's tensor repository (once per id),
  /// then makes pt stand for tile tileFlatIndex of it at chainIndex: slot-count zeros as values,
  /// encodedWithMTile set, two new ids e and n (n kept), an "EXTRACT_MTILE" node e and an
  /// "ENCODE" node n reading e, both recorded at chainIndex.
  /// @throws std::bad_cast for another backend's plaintext (checked before the tensor is
  ///         registered); the repository's errors.
  void encodeWithMTile(AbstractPlaintext& pt, int tensorId, const DoubleTensor& tensor, const TTShape& shape,
                       int tileFlatIndex, int chainIndex) const override;
  void encodeWithMTile(AbstractPlaintext& pt, int tensorId, const ComplexTensor& tensor, const TTShape& shape,
                       int tileFlatIndex, int chainIndex) const override;

  const HeContext& getHeContext() const override;

private:
  const CircuitContext& context;
  double defaultScale = 1.0;

  template <class Tensor>
  void encodeTileCut(AbstractPlaintext& pt, int tensorId, const Tensor& tensor, const TTShape& shape, int tileFlatIndex,
                     int chainIndex) const;
};

} // namespace orvane
