/*
 * Builds, checks, saves and loads descriptions of a number format: its kind, width, sign and
 * fraction bits. The factories fill in a fresh object, and those that take parameters throw
 * std::runtime_error for combinations they do not support. save writes the fields in a fixed
 * order, which load must mirror. load fills a temporary and has requireBuildable run its values
 * through the factories, so a stream is held to the same limits as a direct caller.
 */
#include "math/aes/NumberConfig.h"

#include "hebase/utils/BinIoUtils.h"

#include <stdexcept>
#include <string>

namespace orvane {

namespace {

// The most fraction bits a saved configuration may hold.
constexpr std::size_t MAX_SAVED_FRACTION_BITS = 100000;

// Refuses a size outside NumberSize.
void requireKnownNumberSize(NumberSize size)
{
  if (size > SIZE_32_BIT)
    throw std::runtime_error("Unknown or unsupported number of bits");
}

// Refuses a sign outside NumberSigned.
void requireKnownNumberSign(NumberSigned sign)
{
  if (sign != SIGNED && sign != UNSIGNED)
    throw std::runtime_error("Unknown or unsupported number sign");
}

} // namespace

NumberConfig NumberConfig::bit()
{
  NumberConfig res;
  res.type = TYPE_BIT;
  res.size = SIZE_1_BIT;
  res.sign = UNSIGNED;
  return res;
}

NumberConfig NumberConfig::integer(NumberSize size, NumberSigned sign)
{
  if (size == SIZE_1_BIT)
    throw std::runtime_error("A single bit cannot represent an integer");
  requireKnownNumberSize(size);
  requireKnownNumberSign(sign);
  NumberConfig res;
  res.type = TYPE_INTEGER;
  res.size = size;
  res.sign = sign;
  return res;
}

NumberConfig NumberConfig::fixedPoint(NumberSize size, NumberSigned sign, uint64_t fractionalPartBits)
{
  if (size == SIZE_1_BIT)
    throw std::runtime_error("A single bit cannot represent a fixed point fraction");
  requireKnownNumberSize(size);
  requireKnownNumberSign(sign);
  NumberConfig res;
  res.type = TYPE_FRACTION;
  res.size = size;
  res.sign = sign;
  res.fixed = true;
  // One bit of a signed number goes to the sign: 8 signed bits leave 7, so 7 fraction bits pass
  // and 8 are refused, while 8 unsigned bits accept 8. The size must already be set in res, since
  // getNumBits reads it.
  const uint64_t magnitudeBits = res.getNumBits() - (sign == SIGNED ? 1 : 0);
  if (fractionalPartBits > magnitudeBits)
    throw std::runtime_error("A fixed point fraction with " + std::to_string(magnitudeBits) +
                             " magnitude bits cannot contain " + std::to_string(fractionalPartBits) +
                             " fractional part bits");
  res.fractionalPartBits = fractionalPartBits;
  return res;
}

// Takes no sign because the result is always SIGNED; requireBuildable holds loaded values to the
// same rule.
NumberConfig NumberConfig::floatingPoint(NumberSize size)
{
  if (size != SIZE_16_BIT && size != SIZE_32_BIT)
    throw std::runtime_error("Floating point is supported for 16 or 32 bits only");
  NumberConfig res;
  res.type = TYPE_FRACTION;
  res.size = size;
  res.sign = SIGNED;
  res.fixed = false;
  return res;
}

uint64_t NumberConfig::getNumBits() const
{
  switch (size) {
  case SIZE_1_BIT: return 1;
  case SIZE_8_BIT: return 8;
  case SIZE_16_BIT: return 16;
  case SIZE_32_BIT: return 32;
  }
  throw std::runtime_error("Unknown or unsupported number of bits");
}

// Calls the factories only for their exceptions and discards what they build. Fields that a
// factory does not take as a parameter are compared separately in each case.
void NumberConfig::requireBuildable() const
{
  // Always throws, so no statement after a call to it runs.
  const auto refuse = [](const std::string& what) { throw std::runtime_error("NumberConfig.load: " + what); };
  // The factory of the kind refuses the size, sign and fraction bits it cannot build.
  const auto factory = [&](const auto& build) {
    // Rethrows a factory's refusal with the load prefix, for example "NumberConfig.load: A single
    // bit cannot represent an integer".
    try {
      build();
    } catch (const std::runtime_error& e) {
      refuse(e.what());
    }
  };
  const std::string fractionBits = std::to_string(fractionalPartBits);
  switch (type) {
  case TYPE_BIT:
    if (size != SIZE_1_BIT)
      refuse("a bit has 1 bit, not " + std::to_string(getNumBits()));
    if (fixed || fractionalPartBits != 0)
      refuse("a bit is no fixed point fraction (" + fractionBits + " fraction bits)");
    return;
  case TYPE_INTEGER:
    factory([&] { integer(size, sign); });
    if (fixed || fractionalPartBits != 0)
      refuse("an integer is no fixed point fraction (" + fractionBits + " fraction bits)");
    return;
  case TYPE_FRACTION:
    if (fixed) {
      // fixedPoint receives size, sign and fraction bits, so nothing is left to compare
      // afterwards.
      factory([&] { fixedPoint(size, sign, fractionalPartBits); });
      return;
    }
    // floatingPoint sees only the size; the sign and the fraction bits are therefore tested below.
    factory([&] { floatingPoint(size); });
    if (sign != SIGNED)
      refuse("a floating point number is signed");
    if (fractionalPartBits != 0)
      refuse("a floating point number has no fraction bits, " + fractionBits + " given");
    return;
  }
  refuse("unknown number type " + std::to_string(type));
}

std::streamoff NumberConfig::save(std::ostream& stream) const
{
  // The result is the distance between two stream positions, so it counts the bytes written only
  // on a stream that can report its position.
  const std::streampos start = stream.tellp();
  BinIoUtils::writeInt32(stream, static_cast<int32_t>(type));
  BinIoUtils::writeInt32(stream, static_cast<int32_t>(size));
  BinIoUtils::writeInt32(stream, static_cast<int32_t>(sign));
  BinIoUtils::writeBool(stream, fixed);
  BinIoUtils::writeUint64(stream, fractionalPartBits);
  return stream.tellp() - start;
}

std::streamoff NumberConfig::load(std::istream& stream)
{
  const std::streampos start = stream.tellg();
  NumberConfig loaded;
  loaded.type = static_cast<NumberType>(BinIoUtils::readInt32Checked(stream, TYPE_BIT, TYPE_FRACTION));
  loaded.size = static_cast<NumberSize>(BinIoUtils::readInt32Checked(stream, SIZE_1_BIT, SIZE_32_BIT));
  loaded.sign = static_cast<NumberSigned>(BinIoUtils::readInt32Checked(stream, SIGNED, UNSIGNED));
  loaded.fixed = BinIoUtils::readFlag(stream);
  // This bound is only a coarse first limit; for fixed point, fixedPoint later caps the value at
  // the magnitude bits, at most 32.
  loaded.fractionalPartBits = BinIoUtils::readSizeTChecked(stream, MAX_SAVED_FRACTION_BITS);
  // Must stay ahead of the assignment: when it throws, this object keeps its old values, although
  // the stream has already moved past the fields.
  loaded.requireBuildable();
  *this = loaded;
  return stream.tellg() - start;
}

} // namespace orvane
