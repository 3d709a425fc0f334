/*
 * Compares the map from byte strings to points of the P-256 curve with fixed known answers at
 * three stages: the expanded bytes, the first field element and the final affine coordinates. A
 * failure can thus be traced to the earliest stage that differs. Further tests cover the effect of
 * the domain tag and the accepted lengths of tag and output.
 */
#include "er/crypto/HashToCurve.h"

#include <gtest/gtest.h>

#include <memory>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <span>
#include <string>
#include <vector>

using orvane::er::HashToCurve;

namespace {

// The tag of the standard's own known answers for this suite.
const char* const suiteTestDst = "QUUX-V01-CS02-with-P256_XMD:SHA-256_SSWU_RO_";

// The high half of each byte comes first, so 0x0b gives "0b" and the text has two digits per byte.
std::string lowerHex(std::span<const unsigned char> bytes)
{
  static constexpr char digits[] = "0123456789abcdef";
  std::string res;
  for (const unsigned char b : bytes) {
    res.push_back(digits[b >> 4]);
    res.push_back(digits[b & 0xF]);
  }
  return res;
}

// The span borrows the characters of s. A temporary string lasts until the end of the full
// expression, so the result may be passed straight to a call but not kept.
std::span<const unsigned char> bytesOf(const std::string& s)
{
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// The affine coordinates of the image of msg, as 64 lower-case hexadecimal digits each.
std::pair<std::string, std::string> imageOf(const HashToCurve& map, const std::string& msg)
{
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1),
                                                            EC_GROUP_free);
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> point(EC_POINT_new(group.get()), EC_POINT_free);
  map.hashToCurve(group.get(), point.get(), bytesOf(msg), ctx.get());
  EXPECT_EQ(EC_POINT_is_on_curve(group.get(), point.get(), ctx.get()), 1);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> x(BN_new(), BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> y(BN_new(), BN_free);
  EXPECT_EQ(EC_POINT_get_affine_coordinates(group.get(), point.get(), x.get(), y.get(), ctx.get()), 1);
  unsigned char bx[32];
  unsigned char by[32];
  // Padding to 32 bytes keeps leading zero bytes, which BN_bn2bin would drop, so the text has 64
  // digits for small coordinates too.
  EXPECT_EQ(BN_bn2binpad(x.get(), bx, 32), 32);
  EXPECT_EQ(BN_bn2binpad(y.get(), by, 32), 32);
  return {lowerHex(bx), lowerHex(by)};
}

} // namespace

TEST(HashToCurve, ExpandMessageXmdKnownAnswers)
{
  const std::string dst = "QUUX-V01-CS02-with-expander-SHA256-128";
  EXPECT_EQ(lowerHex(HashToCurve::expandMessageXmd(bytesOf(""), dst, 0x20)),
            "68a985b87eb6b46952128911f2a4412bbc302a9d759667f87f7a21d803f07235");
  EXPECT_EQ(lowerHex(HashToCurve::expandMessageXmd(bytesOf("abc"), dst, 0x20)),
            "d8ccab23b5985ccea865c6c97b6e5b8350e794e603b4b97902f53a8a0d605615");
  // Three times the 32 bytes of a SHA-256 digest, so several blocks have to be joined; only the
  // length is checked.
  EXPECT_EQ(HashToCurve::expandMessageXmd(bytesOf("abc"), dst, 96).size(), 96u);
}

TEST(HashToCurve, SuiteKnownAnswers)
{
  const HashToCurve map(suiteTestDst);
  EXPECT_EQ(lowerHex(map.hashToField(bytesOf(""))[0]),
            "ad5342c66a6dd0ff080df1da0ea1c04b96e0330dd89406465eeba11582515009");
  const auto empty = imageOf(map, "");
  EXPECT_EQ(empty.first, "2c15230b26dbc6fc9a37051158c95b79656e17a1a920b11394ca91c44247d3e4");
  EXPECT_EQ(empty.second, "8a7a74985cc5c776cdfe4b1f19884970453912e9d31528c060be9ab5c43e8415");
  const auto abc = imageOf(map, "abc");
  EXPECT_EQ(abc.first, "0bb8b87485551aa43ed54f009230450b492fead5f1cc91658775dac4a3388a0f");
  EXPECT_EQ(abc.second, "5c41b3d0731a27a7b14bc0bf0ccded2d8751f83493404c84a88e71ffd424212e");
}

TEST(HashToCurve, TagSeparatesDomains)
{
  const HashToCurve a(suiteTestDst);
  const HashToCurve b("ORVANE-TEST-with-P256_XMD:SHA-256_SSWU_RO_");
  // The message is the same on both sides, so only the tag can make the points differ.
  EXPECT_NE(imageOf(a, "abc"), imageOf(b, "abc"));
  EXPECT_EQ(b.getDst(), "ORVANE-TEST-with-P256_XMD:SHA-256_SSWU_RO_");
}

TEST(HashToCurve, LimitsRefused)
{
  EXPECT_THROW(HashToCurve(""), std::invalid_argument);
  EXPECT_THROW(HashToCurve(std::string(256, 'x')), std::invalid_argument);
  EXPECT_THROW(HashToCurve::expandMessageXmd(bytesOf("a"), "t", 0), std::invalid_argument);
  EXPECT_THROW(HashToCurve::expandMessageXmd(bytesOf("a"), "t", 8161), std::invalid_argument);
  EXPECT_THROW(HashToCurve::expandMessageXmd(bytesOf("a"), "", 32), std::invalid_argument);
  // The longest accepted output is 255 blocks of 32 bytes, 255 × 32 = 8160; the 8161 refused above
  // would need a 256th block, beyond a one-byte counter.
  EXPECT_EQ(HashToCurve::expandMessageXmd(bytesOf("a"), "t", 8160).size(), 8160u);
}
