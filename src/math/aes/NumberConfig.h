#pragma once

#include "hebase/utils/SaveableBasic.h"

#include <cstdint>

namespace orvane {

/// NumberType is the kind of a number carried in AES blocks.
enum NumberType : unsigned int
{
  /// A single bit.
  TYPE_BIT = 0,
  /// An integer.
  TYPE_INTEGER = 1,
  /// A fraction: fixed or floating point.
  TYPE_FRACTION = 2,
};

/// NumberSize is the width of a number carried in AES blocks.
enum NumberSize : unsigned int
{
  SIZE_1_BIT = 0,
  SIZE_8_BIT = 1,
  SIZE_16_BIT = 2,
  SIZE_32_BIT = 3,
};

/// NumberSigned says whether a number is signed: two's complement for integers and fixed
/// point, the IEEE sign bit for floating point.
enum NumberSigned : unsigned int
{
  SIGNED = 0,
  UNSIGNED = 1,
};

/// NumberConfig is the format of a number carried in AES blocks: a single bit, an integer, a
/// fixed-point fraction or an IEEE floating-point number, of 1, 8, 16 or 32 bits, signed or
/// unsigned, with its number of fraction bits for fixed point. Built by the static factories
/// (or default-constructed and loaded) and not changed afterwards.
///
/// A default-constructed configuration has every field zero: a bit, SIZE_1_BIT, SIGNED, not
/// fixed point, 0 fraction bits. Fields a kind does not use hold false and 0.
///
/// Within a block an n-bit number at position v occupies bits v*n .. v*n + n - 1, counted
/// from bit 0 of byte 0 (bytes little-endian, bits least significant first); bit t has weight
/// 2^t in the raw integer and the last bit of a signed number is its sign.
class NumberConfig : public SaveableBasic
{
public:
  NumberConfig() = default;
  ~NumberConfig() override = default;
  NumberConfig(const NumberConfig&) = default;
  NumberConfig& operator=(const NumberConfig&) = default;

  /// Returns the configuration of a single unsigned bit.
  static NumberConfig bit();

  /// Returns the configuration of an integer.
  /// @param size The width.
  /// @param sign Signed (two's complement) or unsigned.
  /// @throws std::runtime_error "A single bit cannot represent an integer" for SIZE_1_BIT;
  ///         "Unknown or unsupported number of bits" for a size outside NumberSize;
  ///         "Unknown or unsupported number sign" for a sign outside NumberSigned.
  static NumberConfig integer(NumberSize size, NumberSigned sign);

  /// Returns the configuration of a fixed-point fraction: the raw integer times 2^-f.
  /// @param size               The width.
  /// @param sign               Signed (two's complement) or unsigned.
  /// @param fractionalPartBits f, at most the magnitude bits (the width, minus one when signed).
  /// @throws std::runtime_error, checked in this order: "A single bit cannot represent a fixed
  ///         point fraction" for SIZE_1_BIT; "Unknown or unsupported number of bits" for a size
  ///         outside NumberSize; "Unknown or unsupported number sign" for a sign outside
  ///         NumberSigned; "A fixed point fraction with <m> magnitude bits cannot contain <f>
  ///         fractional part bits" when f exceeds the magnitude bits m.
  static NumberConfig fixedPoint(NumberSize size, NumberSigned sign, uint64_t fractionalPartBits);

  /// Returns the configuration of a signed IEEE floating-point number (binary16 or binary32).
  /// @throws std::runtime_error "Floating point is supported for 16 or 32 bits only" for other sizes.
  static NumberConfig floatingPoint(NumberSize size);

  /// Returns the width in bits: 1, 8, 16 or 32.
  /// @throws std::runtime_error "Unknown or unsupported number of bits" for a size outside NumberSize.
  uint64_t getNumBits() const;

  bool isBit() const { return type == TYPE_BIT; }
  bool isInteger() const { return type == TYPE_INTEGER; }
  bool isFixedPoint() const { return type == TYPE_FRACTION && fixed; }
  bool isFloatingPoint() const { return type == TYPE_FRACTION && !fixed; }
  bool isSigned() const { return sign == SIGNED; }
  /// Returns the number of fraction bits (fixed point; 0 otherwise).
  uint64_t getFixedPointFracBits() const { return fractionalPartBits; }

  /// Writes the 21-byte form: type, size and sign as 32-bit integers, the fixed-point flag as
  /// one byte and the fraction bits as a 64-bit integer (little-endian); returns 21.
  std::streamoff save(std::ostream& stream) const override;

  /// Reads the form save writes; returns the bytes read. Only what a factory builds loads (and
  /// the default-constructed bit): a bit of 1 bit, an integer or a fixed point fraction of 8, 16
  /// or 32 bits, fraction bits only for fixed point and at most its magnitude bits, a signed
  /// floating-point number of 16 or 32 bits. The configuration is unchanged when reading fails.
  /// @throws std::runtime_error for a short stream, a type, size or sign outside its
  ///         enumeration, or more than 100000 fraction bits; "NumberConfig.load: " followed by
  ///         the factory's refusal ("A single bit cannot represent an integer", "A fixed point
  ///         fraction with <m> magnitude bits cannot contain <f> fractional part bits", ...) or by
  ///         "a bit has 1 bit, not <n>", "a bit is no fixed point fraction (<f> fraction bits)",
  ///         "an integer is no fixed point fraction (<f> fraction bits)", "a floating point
  ///         number is signed", "a floating point number has no fraction bits, <f> given".
  std::streamoff load(std::istream& stream) override;

private:
  // requireBuildable refuses a combination of fields that no factory builds (load's checks).
  void requireBuildable() const;

  NumberType type = TYPE_BIT;
  NumberSize size = SIZE_1_BIT;
  NumberSigned sign = SIGNED;
  /// For TYPE_FRACTION: fixed point (true) or floating point (false).
  bool fixed = false;
  uint64_t fractionalPartBits = 0;
};

} // namespace orvane
