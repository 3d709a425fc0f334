#pragma once

#include "hebase/utils/DeviceType.h"

#include <complex>
#include <memory>
#include <string>
#include <vector>

namespace orvane {

class HeContext;
class AbstractCiphertext;
class AbstractPlaintext;
class AbstractMessage;

/// AbstractEncoder is the interface a backend implements to turn slot values into its
/// plaintexts and ciphertexts and back. A backend supplies the vector encodings of
/// doubles and complex numbers, the two decodings, encrypt and decrypt; the base
/// reduces every other operation to those.
class AbstractEncoder
{
public:
  /// Compares actual with expected slot by slot; returns the largest absolute difference. A NaN or
  /// an infinity on either side fails.
  /// @throws std::runtime_error "Size of expected values vector is bigger than size of cipher"
  ///         or "Assert Equals Failed" (after printing the first failing slot).
  virtual double assertEqualsHelper(const std::string& title, const std::vector<std::complex<double>>& actual,
                                    const std::vector<std::complex<double>>& expected, double eps, bool percent) const;

  virtual ~AbstractEncoder();

  /// Sets the device on which new objects are placed.
  virtual void setDefaultDevice(DeviceType deviceType, int deviceId);
  /// Returns the device on which new objects are placed.
  virtual Device getDefaultDevice() const { return defaultDevice; }

  /// @throws std::runtime_error "Encoder.set_default_scale is not supported by this encoder".
  virtual void setDefaultScale(double scale);
  /// @throws std::runtime_error "Encoder.get_default_scale is not supported by this encoder".
  virtual double getDefaultScale(int chainIndex) const;
  /// @throws std::runtime_error "Encoder.restore_default_scale is not supported by this encoder".
  virtual void restoreDefaultScale();

  /// Accepts false; refuses true.
  /// @throws std::runtime_error "Enabling decrypt added noise not supported" for true.
  virtual void setDecryptAddedNoiseEnabled(bool enabled);
  /// Returns false.
  virtual bool getDecryptAddedNoiseEnabled() const { return false; }
  /// @throws std::runtime_error "Decrypt added noise precision not supported".
  virtual void setDecryptAddedNoisePrecision(int precision);
  /// @throws std::runtime_error "Decrypt added noise precision not supported".
  virtual int getDecryptAddedNoisePrecision() const;

  /// Encodes the scalar into every slot of p (p must belong to the context).
  virtual void encode(AbstractPlaintext& p, int val, int chainIndex) const;
  virtual void encode(AbstractPlaintext& p, double val, int chainIndex) const;
  virtual void encode(AbstractPlaintext& p, const std::complex<double>& val, int chainIndex) const;
  /// Encodes the values, converted to doubles, one per slot.
  virtual void encode(AbstractPlaintext& p, const std::vector<int>& vals, int chainIndex) const;
  virtual void encode(AbstractPlaintext& p, const std::vector<long>& vals, int chainIndex) const;
  /// Encodes the values one per slot.
  virtual void encode(AbstractPlaintext& p, const std::vector<double>& vals, int chainIndex) const = 0;
  virtual void encode(AbstractPlaintext& p, const std::vector<std::complex<double>>& vals, int chainIndex) const = 0;
  /// Encodes the values of a VectorMessage.
  /// @throws std::bad_cast for another message type.
  virtual void encode(AbstractPlaintext& p, const AbstractMessage& msg, int chainIndex) const;

  /// Decodes and rounds to the nearest integers (halves away from zero).
  virtual std::vector<int> decodeInt(const AbstractPlaintext& p) const;
  virtual std::vector<long> decodeLong(const AbstractPlaintext& p) const;
  virtual std::vector<double> decodeDouble(const AbstractPlaintext& p) const = 0;
  virtual std::vector<std::complex<double>> decodeComplex(const AbstractPlaintext& p) const = 0;

  virtual void encrypt(AbstractCiphertext& result, const AbstractPlaintext& src) const = 0;
  virtual void decrypt(AbstractPlaintext& result, const AbstractCiphertext& src) const = 0;

  /// Encodes into a new plaintext of the context and encrypts it into c.
  virtual void encodeEncrypt(AbstractCiphertext& c, int val, int chainIndex) const;
  virtual void encodeEncrypt(AbstractCiphertext& c, double val, int chainIndex) const;
  virtual void encodeEncrypt(AbstractCiphertext& c, const std::complex<double>& val, int chainIndex) const;
  virtual void encodeEncrypt(AbstractCiphertext& c, const std::vector<int>& vals, int chainIndex) const;
  virtual void encodeEncrypt(AbstractCiphertext& c, const std::vector<long>& vals, int chainIndex) const;
  virtual void encodeEncrypt(AbstractCiphertext& c, const std::vector<double>& vals, int chainIndex) const;
  virtual void encodeEncrypt(AbstractCiphertext& c, const std::vector<std::complex<double>>& vals,
                             int chainIndex) const;

  /// Decrypts into a new plaintext of the context and decodes it.
  virtual std::vector<int> decryptDecodeInt(const AbstractCiphertext& c) const;
  virtual std::vector<long> decryptDecodeLong(const AbstractCiphertext& c) const;
  virtual std::vector<double> decryptDecodeDouble(const AbstractCiphertext& c) const;
  virtual std::vector<std::complex<double>> decryptDecodeComplex(const AbstractCiphertext& c) const;

  /// Decrypts c and compares its first slots with expectedVals (see assertEqualsHelper).
  virtual double assertEquals(const AbstractCiphertext& c, const std::string& title,
                              const std::vector<int>& expectedVals, double eps, bool percent) const;
  virtual double assertEquals(const AbstractCiphertext& c, const std::string& title,
                              const std::vector<long>& expectedVals, double eps, bool percent) const;
  virtual double assertEquals(const AbstractCiphertext& c, const std::string& title,
                              const std::vector<double>& expectedVals, double eps, bool percent) const;
  virtual double assertEquals(const AbstractCiphertext& c, const std::string& title,
                              const std::vector<std::complex<double>>& expectedVals, double eps, bool percent) const;

  /// Returns the context.
  virtual const HeContext& getHeContext() const { return *he; }

protected:
  /// Binds the encoder to its context, sharing ownership of it as AbstractCiphertext does.
  explicit AbstractEncoder(const HeContext& he, bool shareContextOwnership = true);

private:
  const HeContext* he;
  std::shared_ptr<const HeContext> heOwner;
  Device defaultDevice{DEVICE_CPU, 0};
};

} // namespace orvane
