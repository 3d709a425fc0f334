/*
 * Holds the degree and prime list, checks them against the rules of the scheme and moves them
 * through a framed byte form. Construction and the setters accept anything, and loading tests only
 * the limits it needs to read the data, so validate is the step that decides whether a set is
 * usable. Saving and loading must agree on the field order: degree, prime count, then the prime
 * values.
 */
#include "ckks/EncryptionParameters.h"

#include "ckks/ByteOrder.h"
#include "ckks/EngineLimits.h"
#include "ckks/Modulus.h"
#include "ckks/ObjectIo.h"
#include "ckks/SecurityTable.h"

#include <bit>
#include <set>
#include <stdexcept>
#include <string>

namespace orvane::ckks {

EncryptionParameters::EncryptionParameters(std::size_t polyModulusDegree, std::vector<Modulus> coeffModulus)
    : polyModulusDegree_(polyModulusDegree), coeffModulus_(std::move(coeffModulus))
{}

int EncryptionParameters::totalBitCount() const noexcept
{
  int total = 0;
  for (const Modulus& p : coeffModulus_) {
    total += p.bitCount();
  }
  return total;
}

std::vector<std::uint64_t> EncryptionParameters::primeValues() const
{
  std::vector<std::uint64_t> values;
  values.reserve(coeffModulus_.size());
  for (const Modulus& p : coeffModulus_) {
    values.push_back(p.value());
  }
  return values;
}

void EncryptionParameters::validate(SecLevel level) const
{
  const std::size_t n = polyModulusDegree_;
  // The degree is settled first because the congruence test and the security table lookup below
  // both use it.
  if (n < MIN_DEGREE || n > MAX_DEGREE || !std::has_single_bit(n)) {
    throw std::invalid_argument("polynomial degree must be a power of two from 2 to 65536");
  }
  if (coeffModulus_.size() < 2) {
    throw std::invalid_argument("coefficient modulus needs at least one data prime and the special prime");
  }
  if (coeffModulus_.size() > MAX_PRIME_COUNT) {
    throw std::invalid_argument("coefficient modulus has more than 64 primes");
  }
  std::set<std::uint64_t> seen;
  for (const Modulus& modulus : coeffModulus_) {
    const std::uint64_t p = modulus.value();
    // A value of 0 has bit width 0 and is refused here, before the primality and congruence tests.
    const int bits = std::bit_width(p);
    if (bits < COEFF_PRIME_BIT_COUNT_MIN || bits > COEFF_PRIME_BIT_COUNT_MAX) {
      throw std::invalid_argument("coefficient modulus prime " + std::to_string(p) + " is not of 2 to 60 bits");
    }
    if (!modulus.isPrime()) {
      throw std::invalid_argument("coefficient modulus value " + std::to_string(p) + " is not prime");
    }
    // A prime has the 2N-th roots of unity that the negacyclic NTT needs only if 2N divides p - 1.
    // For N = 8, 17 and 97 pass, while 19 leaves 3 and is refused.
    if (p % (2 * n) != 1) {
      throw std::invalid_argument("coefficient modulus prime " + std::to_string(p) + " is not 1 mod 2N");
    }
    if (!seen.insert(p).second) {
      throw std::invalid_argument("coefficient modulus primes are not distinct");
    }
  }
  if (level != SecLevel::NONE) {
    const int bound = maxCoeffModulusBitCount(n, level);
    // A bound of 0 means the table has no entry for this degree, so it gets its own message
    // instead of a misleading one about too many bits.
    if (bound == 0) {
      throw std::invalid_argument("polynomial degree " + std::to_string(n) +
                                  " has no parameters at this security level");
    }
    // The total adds up the bit widths of the primes, which is never less than the width of their
    // product. For 17 and 29 it is 5 + 5 = 10, though 493 has 9 bits, so the check errs on the
    // strict side.
    if (totalBitCount() > bound) {
      throw std::invalid_argument("coefficient modulus of " + std::to_string(totalBitCount()) +
                                  " bits exceeds the security bound of " + std::to_string(bound) + " bits");
    }
  }
}

std::size_t EncryptionParameters::save(std::ostream& out, ComprMode mode) const
{
  return Serialization::write(
      out,
      [this](ByteWriter& body) {
        body.writeU64(polyModulusDegree_);
        body.writeU64(coeffModulus_.size());
        for (const Modulus& p : coeffModulus_) {
          body.writeU64(p.value());
        }
      },
      mode);
}

std::size_t EncryptionParameters::load(std::istream& in)
{
  static constexpr const char* INVALID = "encryption parameters data is invalid";
  // Everything is parsed into this local object and moved into place only after readFrame returns,
  // so an exception on the way leaves the current parameters unchanged.
  EncryptionParameters loaded;
  // The size limit is the largest possible body: two 8-byte header fields plus 64 primes of 8
  // bytes, 528 bytes in all.
  const std::size_t bytes = io::readFrame(in, 16 + 8 * MAX_PRIME_COUNT, [&](ByteReader& body) {
    const std::uint64_t n = body.readU64();
    const std::uint64_t count = body.readU64();
    // The count comes from the stream, so it is bounded before it sizes the reserve below. Counts
    // of 0 and 1 pass here and are refused by validate.
    if (n < MIN_DEGREE || n > MAX_DEGREE || !std::has_single_bit(n) || count > MAX_PRIME_COUNT) {
      throw std::invalid_argument(INVALID);
    }
    std::vector<Modulus> primes;
    primes.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t value = body.readU64();
      // The width is tested before a Modulus is built from the value, so one outside the supported
      // range gives the error of this method.
      if (std::bit_width(value) < COEFF_PRIME_BIT_COUNT_MIN || std::bit_width(value) > COEFF_PRIME_BIT_COUNT_MAX) {
        throw std::invalid_argument(INVALID);
      }
      primes.emplace_back(value);
    }
    loaded = EncryptionParameters(n, std::move(primes));
  });
  *this = std::move(loaded);
  return bytes;
}

} // namespace orvane::ckks
