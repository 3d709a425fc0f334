/*
 * Pins BigInt arithmetic, ordering, copying and text output to fixed answers, many of them beyond
 * the 64-bit range. Operands come from built-in integers, directly or by repeated doubling, so no
 * check depends on parsing text into a BigInt. Results are compared as strings or as BigInt
 * values.
 */
#include "hebase/utils/BigInt.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace orvane::bigint_test {
namespace {

// 2^k by repeated doubling from a built-in value.
BigInt powerOfTwo(int k)
{
  BigInt v = 1;
  for (int i = 0; i < k; ++i)
    v = v * 2;
  return v;
}

TEST(BigIntTest, ArithmeticBeyondSixtyFourBitsAgainstKnownAnswers)
{
  struct Case
  {
    const char* name;
    BigInt value;
    const char* decimal;
  };
  const BigInt maxU64 = std::numeric_limits<uint64_t>::max();
  // For quotientOfBig, 2^200 = (2^64 - 1) * (2^136 + 2^72 + 2^8) + 2^8, so the truncated quotient
  // is 2^136 + 2^72 + 256.
  const Case cases[] = {
      {"zero", BigInt(), "0"},
      {"minInt64", std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {"maxUint64Squared", maxU64 * maxU64, "340282366920938463426481119284349108225"},
      {"twoTo200", powerOfTwo(200), "1606938044258990275541962092341162602522202993782792835301376"},
      {"sumCarries", maxU64 + 1, "18446744073709551616"},
      {"differenceBelowZero", BigInt(5) - powerOfTwo(70), "-1180591620717411303419"},
      {"quotientOfBig", powerOfTwo(200) / maxU64, "87112285931760246651346265985402307346688"},
      {"negation", -powerOfTwo(64), "-18446744073709551616"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.str(), c.decimal);
  }
}

TEST(BigIntTest, DivisionAndRemainderTruncate)
{
  struct Case
  {
    int a, b, quotient, remainder;
  };
  // Quotients round towards zero and the remainder takes the dividend's sign: -7 / 2 gives -3 and
  // -1, since -3 * 2 - 1 = -7.
  for (const Case& c : {Case{7, 2, 3, 1}, Case{-7, 2, -3, -1}, Case{7, -2, -3, 1}, Case{-7, -2, 3, -1}}) {
    SCOPED_TRACE(std::to_string(c.a) + " / " + std::to_string(c.b));
    EXPECT_EQ(BigInt(c.a) / c.b, BigInt(c.quotient));
    EXPECT_EQ(BigInt(c.a) % c.b, BigInt(c.remainder));
  }
  EXPECT_THROW(BigInt(1) / 0, std::overflow_error);
  EXPECT_THROW(BigInt(1) % 0, std::overflow_error);
}

TEST(BigIntTest, OrderingCopiesAndStreamFlags)
{
  const BigInt big = powerOfTwo(100);
  EXPECT_LT(-big, BigInt(-1));
  EXPECT_GT(big, BigInt(std::numeric_limits<uint64_t>::max()));
  EXPECT_EQ(BigInt(0), BigInt(-0));
  BigInt copy = big;
  copy = copy + 1;
  EXPECT_EQ(copy - big, BigInt(1)); // the copy is independent
  BigInt moved = std::move(copy);
  EXPECT_EQ(moved - big, BigInt(1));

  std::ostringstream out;
  // Base and sign flags stay set on the stream, so dec must undo hex before the 5. In hex, 2^100
  // is a 1 followed by 100 / 4 = 25 zeros.
  out << big << " " << std::hex << big << " " << std::dec << std::showpos << BigInt(5);
  EXPECT_EQ(out.str(), "1267650600228229401496703205376 10000000000000000000000000 +5");
}

} // namespace
} // namespace orvane::bigint_test
