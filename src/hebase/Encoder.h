#pragma once

#include "hebase/utils/DeviceType.h"

#include <complex>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace orvane {

class HeContext;
class AbstractEncoder;
class CTile;
class PTile;
class MTile;
class Tile;

/// Encoder encodes, encrypts, decrypts and decodes single tiles of a context. It owns
/// a backend encoder of the context and validates every chain index it is given: -1
/// means the context's top chain index; on a context without explicit chain indexes
/// every chain index is ignored. Every tile it is given (to fill, encrypt, decrypt or
/// decode) must belong to its context, or the call fails with std::invalid_argument
/// "operand belongs to another context" before anything changes: a ciphertext of another
/// context, even one of the same parameters, never decrypts into noise. Cheap to construct;
/// neither copyable nor movable. It shares ownership of its context (when the context is
/// owned by a shared pointer).
class Encoder
{
public:
  /// An encoder on the context's backend encoder, placed on the context's default device.
  explicit Encoder(const HeContext& he);
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  /// Returns the chain index to pass to the backend: -1 without explicit chain indexes,
  /// the top chain index for -1, chainIndex itself otherwise.
  /// @throws std::invalid_argument "Illegal chain index value <c> where max=<top>".
  int validateChainIndex(int chainIndex) const;

  void setDefaultDevice(DeviceType deviceType, int deviceId);
  Device getDefaultDevice() const;
  /// @throws std::runtime_error when the backend has no default-scale support.
  void setDefaultScale(double scale);
  /// @throws std::invalid_argument for an illegal chain index; std::runtime_error when
  ///         the backend has no default-scale support.
  double getDefaultScale(int chainIndex = -1) const;
  /// @throws std::runtime_error when the backend has no default-scale support.
  void restoreDefaultScale();
  /// @throws std::runtime_error when enabling is not supported.
  void setDecryptAddedNoiseEnabled(bool enabled);
  bool getDecryptAddedNoiseEnabled() const;
  /// @throws std::runtime_error when not supported.
  void setDecryptAddedNoisePrecision(int precision);
  /// @throws std::runtime_error when not supported.
  int getDecryptAddedNoisePrecision() const;

  /// Encodes the value (a scalar fills every slot) into result at chainIndex.
  /// @throws std::invalid_argument "Illegal chain index value <c> where max=<top>"
  ///         (validateChainIndex); "operand belongs to another context: ..." for a result of
  ///         another context; the backend encoder's refusals of the values (on SEAL_CKKS more values
  ///         than slots, "encoded values are not finite: ...", "encoded values are too large: ...":
  ///         SealCkksEncoder::encode).
  void encode(PTile& result, int val, int chainIndex = -1) const;
  void encode(PTile& result, double val, int chainIndex = -1) const;
  void encode(PTile& result, const std::complex<double>& val, int chainIndex = -1) const;
  void encode(PTile& result, const std::vector<int>& vals, int chainIndex = -1) const;
  void encode(PTile& result, const std::vector<long>& vals, int chainIndex = -1) const;
  void encode(PTile& result, const std::vector<double>& vals, int chainIndex = -1) const;
  void encode(PTile& result, const std::vector<std::complex<double>>& vals, int chainIndex = -1) const;
  void encode(PTile& result, const MTile& vals, int chainIndex = -1) const;

  std::vector<int> decodeInt(const PTile& src) const;
  std::vector<long> decodeLong(const PTile& src) const;
  std::vector<double> decodeDouble(const PTile& src) const;
  std::vector<std::complex<double>> decodeComplex(const PTile& src) const;

  void encrypt(CTile& result, const PTile& src) const;
  void decrypt(PTile& result, const CTile& src) const;

  /// Encodes and encrypts the value into result at chainIndex.
  /// @throws as encode; the backend's encryption errors.
  void encodeEncrypt(CTile& result, int val, int chainIndex = -1) const;
  void encodeEncrypt(CTile& result, double val, int chainIndex = -1) const;
  void encodeEncrypt(CTile& result, const std::complex<double>& val, int chainIndex = -1) const;
  void encodeEncrypt(CTile& result, const std::vector<int>& vals, int chainIndex = -1) const;
  void encodeEncrypt(CTile& result, const std::vector<long>& vals, int chainIndex = -1) const;
  void encodeEncrypt(CTile& result, const std::vector<double>& vals, int chainIndex = -1) const;
  void encodeEncrypt(CTile& result, const std::vector<std::complex<double>>& vals, int chainIndex = -1) const;

  std::vector<int> decryptDecodeInt(const CTile& src) const;
  std::vector<long> decryptDecodeLong(const CTile& src) const;
  std::vector<double> decryptDecodeDouble(const CTile& src) const;
  std::vector<std::complex<double>> decryptDecodeComplex(const CTile& src) const;

  /// result becomes a copy of a CTile, or the encryption of a PTile.
  /// @throws assert_error "typeid(src) == typeid(PTile)" for another tile kind.
  void encryptTile(CTile& result, const Tile& src) const;

  /// Decrypts and decodes a CTile, or decodes a PTile.
  /// @throws assert_error "typeid(t) == typeid(PTile)" for another tile kind.
  std::vector<double> decryptDecodeTileDouble(const Tile& t) const;

  /// Compares the decrypted slots with expectedVals; returns the largest difference.
  /// @throws std::runtime_error "Assert Equals Failed" or a size mismatch message.
  double assertEquals(const CTile& c, const std::string& title, const std::vector<int>& expectedVals, double eps = 1e-6,
                      bool percent = false) const;
  double assertEquals(const CTile& c, const std::string& title, const std::vector<long>& expectedVals,
                      double eps = 1e-6, bool percent = false) const;
  double assertEquals(const CTile& c, const std::string& title, const std::vector<double>& expectedVals,
                      double eps = 1e-6, bool percent = false) const;
  double assertEquals(const CTile& c, const std::string& title, const std::vector<std::complex<double>>& expectedVals,
                      double eps = 1e-6, bool percent = false) const;

  /// Prints error statistics of the decrypted slots against expectedZ (max, mean and
  /// standard deviation of the absolute and percentage differences).
  /// @throws std::invalid_argument when expectedZ holds fewer values than the slot count.
  void printErrorStats(CTile& actualC, std::vector<double> expectedZ, std::ostream& out = std::cout,
                       bool asCsv = false) const;

  /// Returns the context.
  const HeContext& getHeContext() const { return he; }

  /// Returns the backend encoder.
  AbstractEncoder& getEncoder() const { return *encoder; }

private:
  const HeContext& he;
  std::shared_ptr<const HeContext> heOwner;
  std::shared_ptr<AbstractEncoder> encoder;
};

} // namespace orvane
