// Number formats: the factories, their refusals and the saved form.
#include "AesTestUtils.h"
#include "math/aes/NumberConfig.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::number_config_test {

using test::outcomeOf;

// The saved bytes of a configuration.
std::string savedBytes(const NumberConfig& c)
{
  std::ostringstream out(std::ios::binary);
  // The 21 bytes are three 4-byte fields (type, size, sign), a 1-byte fixed point flag and an
  // 8-byte fraction count. This is an EXPECT because an ASSERT can't be used in a function that
  // returns a value.
  EXPECT_EQ(c.save(out), 21);
  return out.str();
}

// A description: kind, bits, sign and fraction bits.
std::string describe(const NumberConfig& c)
{
  // The first predicate that holds names the kind, and "?" appears if none does, so a broken state
  // shows up in the comparison instead of passing for another kind.
  const std::string kind = c.isBit()             ? "bit"
                           : c.isInteger()       ? "integer"
                           : c.isFixedPoint()    ? "fixed"
                           : c.isFloatingPoint() ? "float"
                                                 : "?";
  // The fraction bits are printed for every kind, so a stray count on an integer, a bit or a float
  // would be noticed.
  return kind + " " + std::to_string(c.getNumBits()) + (c.isSigned() ? " signed " : " unsigned ") +
         std::to_string(c.getFixedPointFracBits());
}

TEST(NumberConfigTest, FactoriesAndRefusals)
{
  const std::string magnitudeMessage = "runtime_error: A fixed point fraction with ";
  // Each row wraps its factory in a function, so a refusal is raised when the row runs and not
  // while the table is built. A signed number gives one bit to its sign: 8 signed bits hold at
  // most 7 fraction bits, while 8 unsigned bits hold 8. The default constructor and bit() differ
  // in sign.
  const std::vector<std::pair<std::function<NumberConfig()>, std::string>> rows = {
      {[] { return NumberConfig(); }, "bit 1 signed 0"},
      {[] { return NumberConfig::bit(); }, "bit 1 unsigned 0"},
      {[] { return NumberConfig::integer(SIZE_8_BIT, SIGNED); }, "integer 8 signed 0"},
      {[] { return NumberConfig::integer(SIZE_32_BIT, UNSIGNED); }, "integer 32 unsigned 0"},
      {[] { return NumberConfig::integer(SIZE_1_BIT, SIGNED); },
       "runtime_error: A single bit cannot represent an integer"},
      {[] { return NumberConfig::integer(static_cast<NumberSize>(4), SIGNED); },
       "runtime_error: Unknown or unsupported number of bits"},
      {[] { return NumberConfig::integer(SIZE_16_BIT, static_cast<NumberSigned>(2)); },
       "runtime_error: Unknown or unsupported number sign"},
      {[] { return NumberConfig::fixedPoint(SIZE_8_BIT, SIGNED, 7); }, "fixed 8 signed 7"},
      {[] { return NumberConfig::fixedPoint(SIZE_8_BIT, SIGNED, 8); },
       magnitudeMessage + "7 magnitude bits cannot contain 8 fractional part bits"},
      {[] { return NumberConfig::fixedPoint(SIZE_8_BIT, UNSIGNED, 8); }, "fixed 8 unsigned 8"},
      {[] { return NumberConfig::fixedPoint(SIZE_32_BIT, SIGNED, 40); },
       magnitudeMessage + "31 magnitude bits cannot contain 40 fractional part bits"},
      // The checks run in order: a single bit first, then the size, then the sign.
      {[] { return NumberConfig::fixedPoint(SIZE_1_BIT, static_cast<NumberSigned>(9), 99); },
       "runtime_error: A single bit cannot represent a fixed point fraction"},
      {[] { return NumberConfig::fixedPoint(static_cast<NumberSize>(7), static_cast<NumberSigned>(9), 99); },
       "runtime_error: Unknown or unsupported number of bits"},
      {[] { return NumberConfig::fixedPoint(SIZE_16_BIT, static_cast<NumberSigned>(9), 99); },
       "runtime_error: Unknown or unsupported number sign"},
      {[] { return NumberConfig::floatingPoint(SIZE_16_BIT); }, "float 16 signed 0"},
      {[] { return NumberConfig::floatingPoint(SIZE_32_BIT); }, "float 32 signed 0"},
      {[] { return NumberConfig::floatingPoint(SIZE_8_BIT); },
       "runtime_error: Floating point is supported for 16 or 32 bits only"},
      {[] { return NumberConfig::floatingPoint(SIZE_1_BIT); },
       "runtime_error: Floating point is supported for 16 or 32 bits only"},
  };
  // The factory is called inside the lambda given to outcomeOf, so its exception becomes text that
  // can be compared like a description.
  for (std::size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(outcomeOf([&] { return describe(rows[i].first()); }), rows[i].second) << i;
}

TEST(NumberConfigTest, SavedForm)
{
  // The explicit length is needed because the literal contains zero bytes, and the string would
  // otherwise end at the first one. Byte 8 is the sign field, where 1 means unsigned.
  const std::string bitForm = std::string("\0\0\0\0\0\0\0\0\1\0\0\0\0\0\0\0\0\0\0\0\0", 21);
  EXPECT_EQ(savedBytes(NumberConfig::bit()), bitForm);
  // Read field by field, with the lowest byte first: type 2, size code 1, sign 1, flag 1, then 5
  // fraction bits in eight bytes. The size is stored as a code, not as the number 8.
  const std::string fixedForm = std::string("\2\0\0\0\1\0\0\0\1\0\0\0\1\5\0\0\0\0\0\0\0", 21);
  EXPECT_EQ(savedBytes(NumberConfig::fixedPoint(SIZE_8_BIT, UNSIGNED, 5)), fixedForm);

  for (const NumberConfig& c :
       {NumberConfig(), NumberConfig::integer(SIZE_16_BIT, SIGNED), NumberConfig::fixedPoint(SIZE_32_BIT, UNSIGNED, 12),
        NumberConfig::floatingPoint(SIZE_32_BIT)}) {
    std::istringstream in(savedBytes(c));
    // The target starts as an unsigned bit, which none of the listed configurations is, so a load
    // that changed nothing would fail the comparison below.
    NumberConfig loaded = NumberConfig::bit();
    EXPECT_EQ(loaded.load(in), 21);
    EXPECT_EQ(describe(loaded), describe(c));
  }
}

TEST(NumberConfigTest, LoadRefusesWhatNoConfigurationHolds)
{
  // A valid form to corrupt one byte at a time, so each error can be traced to that byte.
  const std::string good = savedBytes(NumberConfig::fixedPoint(SIZE_16_BIT, SIGNED, 3));
  // (byte offset, new byte, expected error)
  struct Row
  {
    std::size_t offset;
    char value;
    std::string error;
  };
  const std::string range = "runtime_error: The loaded value (";
  // The offsets hit single bytes of little-endian fields. Byte 11 is the top byte of the sign, so
  // ff there reads as -16777216. Byte 16 is the fourth byte of the fraction count, so 1 there adds
  // 2^24 to the 3 already stored: 16777219.
  const std::vector<Row> rows = {
      {0, 3, range + "3) doesn't fall in the specified valid range ([0, 2])."},
      {4, 4, range + "4) doesn't fall in the specified valid range ([0, 3])."},
      {11, '\xff', range + "-16777216) doesn't fall in the specified valid range ([0, 1])."},
      {16, 1,
       "runtime_error: The loaded value (16777219) is larger than the "
       "specified maximum (100000)."},
  };
  for (const Row& r : rows) {
    std::string bytes = good;
    bytes[r.offset] = r.value;
    std::istringstream in(bytes);
    NumberConfig c = NumberConfig::bit();
    // load and describe run in one lambda: if a bad form were accepted, the row would fail by
    // showing the description of what was loaded.
    EXPECT_EQ(outcomeOf([&] {
                c.load(in);
                return describe(c);
              }),
              r.error)
        << r.offset;
    EXPECT_EQ(describe(c), "bit 1 unsigned 0") << r.offset; // unchanged
  }
  // 100000 fraction bits are more than 16 bits hold, 100001 more than a saved form may hold; a
  // short stream fails.
  std::string bytes = good;
  // Overwrites the fraction count at bytes 13 to 20. a0 86 01, lowest byte first, is 0x0186a0 =
  // 100000, the largest count the range check lets through, so the refusal comes from the
  // comparison with the 15 magnitude bits.
  bytes.replace(13, 8, std::string("\xa0\x86\x01\0\0\0\0\0", 8));
  std::istringstream in(bytes);
  NumberConfig c = NumberConfig::fixedPoint(SIZE_32_BIT, UNSIGNED, 32);
  EXPECT_EQ(outcomeOf([&] {
              c.load(in);
              return describe(c);
            }),
            "runtime_error: NumberConfig.load: A fixed point fraction with 15 magnitude bits cannot contain 100000 "
            "fractional part bits");
  // Raises the count to 100001, one past the maximum for a saved form.
  bytes[13] = '\xa1';
  std::istringstream over(bytes);
  EXPECT_THROW(c.load(over), std::runtime_error);
  // One byte less than a full form, so the fraction count is cut off.
  std::istringstream shortStream(good.substr(0, 20));
  EXPECT_THROW(c.load(shortStream), std::runtime_error);
  // After three failed loads the target still has its first value: a load must not assign anything
  // until the whole form has been read and checked.
  EXPECT_EQ(describe(c), "fixed 32 unsigned 32");
}

// The saved form of fields type, size, sign, fixed flag and fraction bits.
std::string rawForm(NumberType type, NumberSize size, NumberSigned sign, bool fixed, uint64_t fractionBits)
{
  // The 4-byte fields start at 0, 4 and 8. Just their lowest byte is set below, and the zero fill
  // supplies the other three.
  std::string bytes(21, '\0');
  bytes[0] = static_cast<char>(type);
  bytes[4] = static_cast<char>(size);
  bytes[8] = static_cast<char>(sign);
  bytes[12] = fixed ? 1 : 0;
  // Writes the count lowest byte first; the cast keeps the low 8 bits of each shifted value. A
  // count of 3 gives 03 followed by seven zero bytes.
  for (int i = 0; i < 8; ++i)
    bytes[13 + i] = static_cast<char>(fractionBits >> (8 * i));
  return bytes;
}

// A saved form whose fields no factory combines is refused (it decoded wrong numbers: an integer
// with 3 fraction bits read 1 as 8, a 1-bit integer dropped its numbers); every form a factory
// writes, and the default-constructed bit, loads.
TEST(NumberConfigTest, LoadAcceptsOnlyWhatAFactoryBuilds)
{
  // Refusals of a combination carry this prefix, while the range refusals in the test above don't.
  // Where a factory has the same rule, its message follows the prefix unchanged.
  const std::string prefix = "runtime_error: NumberConfig.load: ";
  struct Row
  {
    const char* name;
    std::string bytes;
    std::string error;
  };
  // Each field is within its own range in all of these rows, so the per-field checks let them
  // through and just the combination is wrong.
  const std::vector<Row> rows = {
      {"integer with fraction bits", rawForm(TYPE_INTEGER, SIZE_8_BIT, SIGNED, false, 3),
       prefix + "an integer is no fixed point fraction (3 fraction bits)"},
      {"integer marked fixed", rawForm(TYPE_INTEGER, SIZE_16_BIT, UNSIGNED, true, 0),
       prefix + "an integer is no fixed point fraction (0 fraction bits)"},
      {"1-bit integer", rawForm(TYPE_INTEGER, SIZE_1_BIT, SIGNED, false, 0),
       prefix + "A single bit cannot represent an integer"},
      {"8-bit bit", rawForm(TYPE_BIT, SIZE_8_BIT, UNSIGNED, false, 0), prefix + "a bit has 1 bit, not 8"},
      {"bit marked fixed", rawForm(TYPE_BIT, SIZE_1_BIT, UNSIGNED, true, 0),
       prefix + "a bit is no fixed point fraction (0 fraction bits)"},
      {"bit with fraction bits", rawForm(TYPE_BIT, SIZE_1_BIT, UNSIGNED, false, 1),
       prefix + "a bit is no fixed point fraction (1 fraction bits)"},
      {"1-bit fixed point", rawForm(TYPE_FRACTION, SIZE_1_BIT, UNSIGNED, true, 0),
       prefix + "A single bit cannot represent a fixed point fraction"},
      {"signed fixed point beyond its magnitude", rawForm(TYPE_FRACTION, SIZE_8_BIT, SIGNED, true, 8),
       prefix + "A fixed point fraction with 7 magnitude bits cannot contain 8 fractional part bits"},
      {"unsigned fixed point beyond its magnitude", rawForm(TYPE_FRACTION, SIZE_32_BIT, UNSIGNED, true, 33),
       prefix + "A fixed point fraction with 32 magnitude bits cannot contain 33 fractional part bits"},
      {"8-bit float", rawForm(TYPE_FRACTION, SIZE_8_BIT, SIGNED, false, 0),
       prefix + "Floating point is supported for 16 or 32 bits only"},
      {"1-bit float", rawForm(TYPE_FRACTION, SIZE_1_BIT, SIGNED, false, 0),
       prefix + "Floating point is supported for 16 or 32 bits only"},
      {"unsigned float", rawForm(TYPE_FRACTION, SIZE_32_BIT, UNSIGNED, false, 0),
       prefix + "a floating point number is signed"},
      {"float with fraction bits", rawForm(TYPE_FRACTION, SIZE_16_BIT, SIGNED, false, 4),
       prefix + "a floating point number has no fraction bits, 4 given"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::istringstream in(row.bytes);
    // The starting value matches none of the rows, so the check after the load can tell an
    // untouched target from a partly written one.
    NumberConfig c = NumberConfig::floatingPoint(SIZE_16_BIT);
    EXPECT_EQ(outcomeOf([&] {
                c.load(in);
                return describe(c);
              }),
              row.error);
    EXPECT_EQ(describe(c), "float 16 signed 0"); // unchanged
  }
  // The default-constructed bit is listed on its own: it is signed, so bit() doesn't cover it.
  std::vector<NumberConfig> built = {NumberConfig(), NumberConfig::bit(), NumberConfig::floatingPoint(SIZE_16_BIT),
                                     NumberConfig::floatingPoint(SIZE_32_BIT)};
  for (NumberSize size : {SIZE_8_BIT, SIZE_16_BIT, SIZE_32_BIT})
    for (NumberSigned sign : {SIGNED, UNSIGNED}) {
      built.push_back(NumberConfig::integer(size, sign));
      // The largest fraction count the format can hold: 8, 16 or 32 bits, less one for the sign if
      // there is one. The loop below tries it together with 0 and 1, so both ends of the accepted
      // range are loaded.
      const uint64_t magnitude = NumberConfig::integer(size, sign).getNumBits() - (sign == SIGNED ? 1 : 0);
      for (uint64_t f : {uint64_t(0), uint64_t(1), magnitude})
        built.push_back(NumberConfig::fixedPoint(size, sign, f));
    }
  for (const NumberConfig& c : built) {
    SCOPED_TRACE(describe(c));
    std::istringstream in(savedBytes(c));
    NumberConfig loaded = NumberConfig::bit();
    EXPECT_EQ(loaded.load(in), 21);
    // Compares the saved bytes and not the descriptions, so a difference in any of the stored
    // fields is caught.
    EXPECT_EQ(savedBytes(loaded), savedBytes(c));
  }
}

} // namespace orvane::number_config_test
