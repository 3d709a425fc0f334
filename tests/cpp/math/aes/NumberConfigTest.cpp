// Number formats: the factories, their refusals and the saved form.
#include "AesTestUtils.h"
#include "math/aes/NumberConfig.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(c.save(out), 21);
  return out.str();
}

// A description: kind, bits, sign and fraction bits.
std::string describe(const NumberConfig& c)
{
  const std::string kind = c.isBit()             ? "bit"
                           : c.isInteger()       ? "integer"
                           : c.isFixedPoint()    ? "fixed"
                           : c.isFloatingPoint() ? "float"
                                                 : "?";
  return kind + " " + std::to_string(c.getNumBits()) + (c.isSigned() ? " signed " : " unsigned ") +
         std::to_string(c.getFixedPointFracBits());
}

TEST(NumberConfigTest, FactoriesAndRefusals)
{
  const std::string magnitudeMessage = "runtime_error: A fixed point fraction with ";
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
  for (std::size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(outcomeOf([&] { return describe(rows[i].first()); }), rows[i].second) << i;
}

TEST(NumberConfigTest, SavedForm)
{
  const std::string bitForm = std::string("\0\0\0\0\0\0\0\0\1\0\0\0\0\0\0\0\0\0\0\0\0", 21);
  EXPECT_EQ(savedBytes(NumberConfig::bit()), bitForm);
  const std::string fixedForm = std::string("\2\0\0\0\1\0\0\0\1\0\0\0\1\5\0\0\0\0\0\0\0", 21);
  EXPECT_EQ(savedBytes(NumberConfig::fixedPoint(SIZE_8_BIT, UNSIGNED, 5)), fixedForm);

  for (const NumberConfig& c :
       {NumberConfig(), NumberConfig::integer(SIZE_16_BIT, SIGNED), NumberConfig::fixedPoint(SIZE_32_BIT, UNSIGNED, 12),
        NumberConfig::floatingPoint(SIZE_32_BIT)}) {
    std::istringstream in(savedBytes(c));
    NumberConfig loaded = NumberConfig::bit();
    EXPECT_EQ(loaded.load(in), 21);
    EXPECT_EQ(describe(loaded), describe(c));
  }
}

TEST(NumberConfigTest, LoadRefusesWhatNoConfigurationHolds)
{
  const std::string good = savedBytes(NumberConfig::fixedPoint(SIZE_16_BIT, SIGNED, 3));
  // (byte offset, new byte, expected error)
  struct Row
  {
    std::size_t offset;
    char value;
    std::string error;
  };
  const std::string range = "runtime_error: BinIoUtils::readInt32Checked() failed: The loaded value (";
  const std::vector<Row> rows = {
      {0, 3, range + "3) doesn't fall in the specified valid range ([0, 2])."},
      {4, 4, range + "4) doesn't fall in the specified valid range ([0, 3])."},
      {11, '\xff', range + "-16777216) doesn't fall in the specified valid range ([0, 1])."},
      {16, 1,
       "runtime_error: BinIoUtils::readSizeTChecked() failed: the loaded value (16777219) is larger than the "
       "specified maximum (100000)."},
  };
  for (const Row& r : rows) {
    std::string bytes = good;
    bytes[r.offset] = r.value;
    std::istringstream in(bytes);
    NumberConfig c = NumberConfig::bit();
    EXPECT_EQ(outcomeOf([&] {
                c.load(in);
                return describe(c);
              }),
              r.error)
        << r.offset;
    EXPECT_EQ(describe(c), "bit 1 unsigned 0") << r.offset; // unchanged
  }
  // 100000 fraction bits load, 100001 do not; a short stream fails.
  std::string bytes = good;
  bytes.replace(13, 8, std::string("\xa0\x86\x01\0\0\0\0\0", 8));
  std::istringstream in(bytes);
  NumberConfig c;
  c.load(in);
  EXPECT_EQ(c.getFixedPointFracBits(), 100000U);
  bytes[13] = '\xa1';
  std::istringstream over(bytes);
  EXPECT_THROW(c.load(over), std::runtime_error);
  std::istringstream shortStream(good.substr(0, 20));
  EXPECT_THROW(c.load(shortStream), std::runtime_error);
  EXPECT_EQ(c.getFixedPointFracBits(), 100000U);
}

} // namespace orvane::number_config_test
