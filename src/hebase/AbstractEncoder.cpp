/*
 * Reduces the integer, scalar and message forms of encoding and decoding to the vector and
 * plaintext operations that a backend supplies. On the way in, values are widened to doubles or
 * repeated across the slots, encoded into a plaintext made by the context, and then encrypted. On
 * the way out, a ciphertext is decrypted into such a temporary plaintext, decoded as doubles or
 * complex numbers, and rounded if integers are wanted. The assertEquals overloads follow the
 * complex route and end in one shared comparison. Scale and decrypt-noise settings have no generic
 * implementation, so their setters and getters mostly refuse.
 */
#include "hebase/AbstractEncoder.h"

#include "hebase/AbstractCiphertext.h"
#include "hebase/AbstractPlaintext.h"
#include "hebase/HeContext.h"
#include "hebase/VectorMessage.h"
#include "hebase/utils/PrintUtils.h"

#include <cmath>
#include <iostream>
#include <stdexcept>

namespace orvane {

namespace {

template <class T>
std::vector<double> toDoubles(const std::vector<T>& vals)
{
  // The conversion is exact for int, but a long beyond 2^53 in magnitude may lose its low bits:
  // 9007199254740993 becomes 9007199254740992 under the usual rounding mode.
  return std::vector<double>(vals.begin(), vals.end());
}

template <class T>
std::vector<std::complex<double>> toComplex(const std::vector<T>& vals)
{
  // The imaginary parts are set to zero, so a comparison against these values also measures any
  // imaginary residue in the decrypted slots.
  std::vector<std::complex<double>> res;
  res.reserve(vals.size());
  for (const T& v : vals)
    res.emplace_back(static_cast<double>(v), 0.0);
  return res;
}

template <class Int>
std::vector<Int> roundAll(const std::vector<double>& vals)
{
  // Rounding rather than truncating absorbs the small error of approximate decoding: 2.9999 gives
  // 3, where a plain cast would give 2. Ties move away from zero, so 2.5 gives 3 and -2.5 gives
  // -3.
  std::vector<Int> res;
  res.reserve(vals.size());
  for (double v : vals)
    res.push_back(static_cast<Int>(std::lround(v)));
  return res;
}

} // namespace

// Calls go through the raw pointer, while heOwner just holds a share of the context's lifetime.
// When heOwner is null, whoever creates the encoder must keep the context alive for as long as the
// encoder is used.
AbstractEncoder::AbstractEncoder(const HeContext& he, bool shareContextOwnership)
    : he(&he), heOwner(shareContextOwnership ? he.getSharedOwner() : nullptr)
{}

AbstractEncoder::~AbstractEncoder() = default;

void AbstractEncoder::setDefaultDevice(DeviceType deviceType, int deviceId) { defaultDevice = {deviceType, deviceId}; }

void AbstractEncoder::setDefaultScale(double scale)
{
  // The base stores no scale at all, so a backend that supports a default scale has to override
  // the setter, the getter and the restore together.
  throw std::runtime_error("Encoder.set_default_scale is not supported by this encoder");
}

double AbstractEncoder::getDefaultScale(int chainIndex) const
{
  throw std::runtime_error("Encoder.get_default_scale is not supported by this encoder");
}

void AbstractEncoder::restoreDefaultScale()
{
  throw std::runtime_error("Encoder.restore_default_scale is not supported by this encoder");
}

void AbstractEncoder::setDecryptAddedNoiseEnabled(bool enabled)
{
  // Passing false succeeds because the noise is already reported as disabled, which lets callers
  // switch it off without first asking whether the backend supports it.
  if (enabled)
    throw std::runtime_error("Enabling decrypt added noise not supported");
}

void AbstractEncoder::setDecryptAddedNoisePrecision(int precision)
{
  throw std::runtime_error("Decrypt added noise precision not supported");
}

int AbstractEncoder::getDecryptAddedNoisePrecision() const
{
  throw std::runtime_error("Decrypt added noise precision not supported");
}

void AbstractEncoder::encode(AbstractPlaintext& p, int val, int chainIndex) const
{
  // The vector length comes from the plaintext being filled, so the scalar reaches each slot: with
  // 4 slots, 7 becomes {7.0, 7.0, 7.0, 7.0}.
  encode(p, std::vector<double>(p.slotCount(), static_cast<double>(val)), chainIndex);
}

void AbstractEncoder::encode(AbstractPlaintext& p, double val, int chainIndex) const
{
  encode(p, std::vector<double>(p.slotCount(), val), chainIndex);
}

void AbstractEncoder::encode(AbstractPlaintext& p, const std::complex<double>& val, int chainIndex) const
{
  encode(p, std::vector<std::complex<double>>(p.slotCount(), val), chainIndex);
}

void AbstractEncoder::encode(AbstractPlaintext& p, const std::vector<int>& vals, int chainIndex) const
{
  encode(p, toDoubles(vals), chainIndex);
}

void AbstractEncoder::encode(AbstractPlaintext& p, const std::vector<long>& vals, int chainIndex) const
{
  encode(p, toDoubles(vals), chainIndex);
}

void AbstractEncoder::encode(AbstractPlaintext& p, const AbstractMessage& msg, int chainIndex) const
{
  // The reference form of dynamic_cast throws on a mismatch instead of yielding null, so p is
  // still untouched when another message type is passed.
  const auto& vm = dynamic_cast<const VectorMessage&>(msg);
  encode(p, vm.getValues(), chainIndex);
}

std::vector<int> AbstractEncoder::decodeInt(const AbstractPlaintext& p) const { return roundAll<int>(decodeDouble(p)); }

std::vector<long> AbstractEncoder::decodeLong(const AbstractPlaintext& p) const
{
  return roundAll<long>(decodeDouble(p));
}

// encodeEncrypt of every value kind: encode into a new plaintext, then encrypt.
#define ORVANE_ENCODE_ENCRYPT(ValueType)                                                                               \
  void AbstractEncoder::encodeEncrypt(AbstractCiphertext& c, ValueType val, int chainIndex) const                      \
  {                                                                                                                    \
    std::shared_ptr<AbstractPlaintext> p = getHeContext().createAbstractPlain();                                       \
    encode(*p, val, chainIndex);                                                                                       \
    encrypt(c, *p);                                                                                                    \
  }

// Overload resolution on ValueType picks the matching encode, so scalars are spread over the slots
// there and vectors go directly to the backend. The temporary plaintext is released on return, and
// if encode throws, encrypt is not reached and c is not modified.
ORVANE_ENCODE_ENCRYPT(int)
ORVANE_ENCODE_ENCRYPT(double)
ORVANE_ENCODE_ENCRYPT(const std::complex<double>&)
ORVANE_ENCODE_ENCRYPT(const std::vector<double>&)
ORVANE_ENCODE_ENCRYPT(const std::vector<std::complex<double>>&)
#undef ORVANE_ENCODE_ENCRYPT

void AbstractEncoder::encodeEncrypt(AbstractCiphertext& c, const std::vector<int>& vals, int chainIndex) const
{
  // Converting first and calling the double overload, which is virtual, means that a backend
  // overriding that overload also changes how integers are encrypted.
  encodeEncrypt(c, toDoubles(vals), chainIndex);
}

void AbstractEncoder::encodeEncrypt(AbstractCiphertext& c, const std::vector<long>& vals, int chainIndex) const
{
  encodeEncrypt(c, toDoubles(vals), chainIndex);
}

std::vector<int> AbstractEncoder::decryptDecodeInt(const AbstractCiphertext& c) const
{
  // Rounding happens after decryptDecodeDouble, so a backend override of that method serves the
  // integer forms as well.
  return roundAll<int>(decryptDecodeDouble(c));
}

std::vector<long> AbstractEncoder::decryptDecodeLong(const AbstractCiphertext& c) const
{
  return roundAll<long>(decryptDecodeDouble(c));
}

std::vector<double> AbstractEncoder::decryptDecodeDouble(const AbstractCiphertext& c) const
{
  std::shared_ptr<AbstractPlaintext> p = getHeContext().createAbstractPlain();
  decrypt(*p, c);
  return decodeDouble(*p);
}

std::vector<std::complex<double>> AbstractEncoder::decryptDecodeComplex(const AbstractCiphertext& c) const
{
  // Differs from the double form only in the final decoding, which keeps the imaginary parts.
  std::shared_ptr<AbstractPlaintext> p = getHeContext().createAbstractPlain();
  decrypt(*p, c);
  return decodeComplex(*p);
}

double AbstractEncoder::assertEquals(const AbstractCiphertext& c, const std::string& title,
                                     const std::vector<int>& expectedVals, double eps, bool percent) const
{
  // The slots are decoded as complex even for integer expectations: a decrypted 3+0.5i against an
  // expected 3 gives a difference of 0.5 instead of passing on its real part.
  return assertEqualsHelper(title, decryptDecodeComplex(c), toComplex(expectedVals), eps, percent);
}

double AbstractEncoder::assertEquals(const AbstractCiphertext& c, const std::string& title,
                                     const std::vector<long>& expectedVals, double eps, bool percent) const
{
  return assertEqualsHelper(title, decryptDecodeComplex(c), toComplex(expectedVals), eps, percent);
}

double AbstractEncoder::assertEquals(const AbstractCiphertext& c, const std::string& title,
                                     const std::vector<double>& expectedVals, double eps, bool percent) const
{
  return assertEqualsHelper(title, decryptDecodeComplex(c), toComplex(expectedVals), eps, percent);
}

double AbstractEncoder::assertEquals(const AbstractCiphertext& c, const std::string& title,
                                     const std::vector<std::complex<double>>& expectedVals, double eps,
                                     bool percent) const
{
  return assertEqualsHelper(title, decryptDecodeComplex(c), expectedVals, eps, percent);
}

double AbstractEncoder::assertEqualsHelper(const std::string& title, const std::vector<std::complex<double>>& actual,
                                           const std::vector<std::complex<double>>& expected, double eps,
                                           bool percent) const
{
  // A shorter expected vector is allowed and checks just the leading slots; an empty one compares
  // nothing and returns 0.
  if (expected.size() > actual.size())
    throw std::runtime_error("Size of expected values vector is bigger than size of cipher");
  double maxDiff = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    const double diff = std::abs(actual[i] - expected[i]);
    // The difference is relative to the actual value, not the expected one: actual 2.0 and
    // expected 2.5 give 0.5 / 2.0 = 0.25. A zero actual value would divide by zero, so the
    // magnitude of the expected value stands in, and 0 against 0 still passes.
    const double relDiff = actual[i] == 0.0 ? std::abs(expected[i]) : diff / std::abs(actual[i]);
    // Written as "not within" so that a NaN value fails instead of passing; an infinity on either
    // side fails even against an infinite eps.
    const bool finite = std::isfinite(actual[i].real()) && std::isfinite(actual[i].imag()) &&
                        std::isfinite(expected[i].real()) && std::isfinite(expected[i].imag());
    const bool fails = !finite || (percent ? !(relDiff <= eps) : !(diff <= eps));
    if (fails) {
      std::cout << (percent ? "Error in checking relative diff:" : "Error in checking diff:") << std::endl;
      std::cout << title << ", at slot " << i << ", expected value: ";
      PrintUtils::printComplex(std::cout, expected[i]);
      std::cout << ", actual value: ";
      PrintUtils::printComplex(std::cout, actual[i]);
      std::cout << ", diff: ";
      PrintUtils::printComplex(std::cout, std::complex<double>(diff, 0));
      std::cout << ", relative-diff: ";
      PrintUtils::printDouble(std::cout, relDiff);
      std::cout << ", epsilon: ";
      PrintUtils::printDouble(std::cout, eps);
      std::cout << std::endl;
      throw std::runtime_error("Assert Equals Failed");
    }
    // The maximum tracks absolute differences even when percent selects the relative test, so the
    // result must not be compared with a relative eps.
    maxDiff = std::max(maxDiff, diff);
  }
  return maxDiff;
}

} // namespace orvane
