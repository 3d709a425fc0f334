/*
 * Fixes the binary format of BinIoUtils from both sides. One table compares the bytes each writer
 * produces with expected hex, so a change of width, byte order or length prefix fails even when
 * writer and reader change together. Round trips then check that readers consume just what the
 * writers produced. A second table feeds readers damaged input or bad limits and compares the
 * whole error message. Both tables drive parameterised tests, where each row supplies a lambda
 * that performs one call on a stream.
 */
#include "TestHelpers.h"
#include "hebase/utils/BinIoUtils.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <sstream>

using namespace orvane;
using namespace orvane::test;
using B = BinIoUtils;

namespace {

// One row of the format table; write must put a single value on the stream, since the whole output
// is compared.
struct GoldenCase
{
  const char* name;
  std::function<void(std::ostream&)> write;
  // Expected bytes in hex; spaces only separate fields for the reader of the table.
  const char* hex;
};

class BinIoGolden : public testing::TestWithParam<GoldenCase>
{};

TEST_P(BinIoGolden, WritesExactBytes)
{
  std::ostringstream out;
  GetParam().write(out);
  // Passing the expected text through fromHex and back drops its spacing, so both sides have the
  // same form and a mismatch prints as readable hex.
  EXPECT_EQ(toHex(out.str()), toHex(fromHex(GetParam().hex)));
}

// Multi-byte numbers are little-endian: 0x01020304 is written as 04 03 02 01. A long double takes
// eight bytes, the same as a double. An optional is a presence byte, followed by the value only
// when that byte is 01. A string's int32 length counts its closing zero byte, so the empty string
// is 01000000 00, and the three characters of "a\0b" give length 4. The explicit size 3 in that
// row keeps the embedded zero, which a plain literal would end at.
INSTANTIATE_TEST_SUITE_P(
    Primitives, BinIoGolden,
    testing::Values(
        GoldenCase{"BoolTrue", [](std::ostream& o) { B::writeBool(o, true); }, "01"},
        GoldenCase{"BoolFalse", [](std::ostream& o) { B::writeBool(o, false); }, "00"},
        GoldenCase{"Int16", [](std::ostream& o) { B::writeInt16(o, -2); }, "feff"},
        GoldenCase{"Int32", [](std::ostream& o) { B::writeInt32(o, 0x01020304); }, "04030201"},
        GoldenCase{"DimInt", [](std::ostream& o) { B::writeDimInt(o, -1); }, "ffffffff"},
        GoldenCase{"Uint32", [](std::ostream& o) { B::writeUint32(o, 0x4F52564E); }, "4e56524f"},
        GoldenCase{"ResultType", [](std::ostream& o) { B::writeResultType(o, 7); }, "07000000"},
        GoldenCase{"Int64", [](std::ostream& o) { B::writeInt64(o, -2); }, "feffffffffffffff"},
        GoldenCase{"Uint64", [](std::ostream& o) { B::writeUint64(o, 0x0102030405060708ULL); }, "0807060504030201"},
        GoldenCase{"SizeT", [](std::ostream& o) { B::writeSizeT(o, 1); }, "0100000000000000"},
        GoldenCase{"Double", [](std::ostream& o) { B::writeDouble(o, 1.0); }, "000000000000f03f"},
        GoldenCase{"LongDouble", [](std::ostream& o) { B::writeLongDouble(o, -2.0L); }, "00000000000000c0"},
        GoldenCase{"Complex",
                   [](std::ostream& o) {
                     // The real part comes first, then the imaginary part, eight bytes each: 1.0
                     // is 3ff0000000000000 and -2.0 is c000000000000000 before the byte order is
                     // reversed.
                     B::writeComplex(o, {1.0, -2.0});
                   },
                   "000000000000f03f 00000000000000c0"},
        GoldenCase{"OptionalAbsent", [](std::ostream& o) { B::writeOptionalDimInt(o, std::nullopt); }, "00"},
        GoldenCase{"OptionalPresent", [](std::ostream& o) { B::writeOptionalDimInt(o, 5); }, "01 05000000"},
        GoldenCase{"EmptyString", [](std::ostream& o) { B::writeString(o, ""); }, "01000000 00"},
        GoldenCase{"String", [](std::ostream& o) { B::writeString(o, std::string("a\0b", 3)); }, "04000000 610062 00"},
        GoldenCase{"DimIntVector",
                   [](std::ostream& o) {
                     // A vector is an int32 element count followed by the elements without
                     // padding, here 2, 1 and -1.
                     B::writeDimIntVector(o, {1, -1});
                   },
                   "02000000 01000000 ffffffff"},
        GoldenCase{"ComplexVector",
                   [](std::ostream& o) {
                     B::writeComplexVector(o, {{1, 0}, {0, -2}});
                   },
                   "02000000 000000000000f03f 0000000000000000 0000000000000000 00000000000000c0"},
        GoldenCase{"StringVector",
                   [](std::ostream& o) {
                     // Every element carries its own length: "x" is 2 then 78 00, and the empty
                     // string is 1 then 00.
                     B::writeStringVector(o, {"x", ""});
                   },
                   "02000000 02000000 7800 01000000 00"}),
    [](const testing::TestParamInfo<GoldenCase>& info) { return info.param.name; });

// The stream holds no type tags, so the reads below must follow the writes in the same order and
// with the same types.
TEST(BinIoUtils, RoundTripsEveryPrimitive)
{
  std::stringstream s;
  B::writeBool(s, true);
  B::writeInt16(s, -12345);
  B::writeInt64(s, INT64_MIN);
  B::writeLongDouble(s, 1.1L);
  B::writeOptionalDimInt(s, -7);
  B::writeString(s, std::string("z\0y", 3));
  B::writeDoubleVector(s, {0.5, -1e300});
  B::writeComplexVector(s, {{1, 2}, {3, 4}});
  B::writeInt32Vector(s, {INT32_MIN, 0});
  B::writeUint64Vector(s, {UINT64_MAX});
  B::writeStringVector(s, {"ab", "", "c"});

  EXPECT_TRUE(B::readBool(s));
  EXPECT_EQ(B::readInt16(s), -12345);
  EXPECT_EQ(B::readInt64(s), INT64_MIN);
  // The value passes through an eight-byte double, so 1.1L comes back rounded to the double 1.1;
  // comparing with 1.1L would fail wherever long double is wider.
  EXPECT_EQ(B::readLongDouble(s), static_cast<long double>(1.1));
  EXPECT_EQ(B::readOptionalDimInt(s), std::optional<int>(-7));
  EXPECT_EQ(B::readString(s, 10), std::string("z\0y", 3));
  EXPECT_EQ(B::readDoubleVector(s, 2), (std::vector<double>{0.5, -1e300}));
  EXPECT_EQ(B::readComplexVector(s, 2), (std::vector<std::complex<double>>{{1, 2}, {3, 4}}));
  EXPECT_EQ(B::readInt32Vector(s, 2), (std::vector<int32_t>{INT32_MIN, 0}));
  EXPECT_EQ(B::readUint64Vector(s, 1), (std::vector<uint64_t>{UINT64_MAX}));
  // The second limit bounds the stored length, closing zero included, so "ab" needs 3 and just
  // fits.
  EXPECT_EQ(B::readStringVector(s, 3, 3), (std::vector<std::string>{"ab", "", "c"}));
  // Nothing may be left over, which shows that the readers together consumed as many bytes as were
  // written.
  EXPECT_EQ(s.peek(), EOF);
}

TEST(BinIoUtils, StringAtExactMaximumIsAccepted)
{
  // Length 5 is four characters plus the closing zero, equal to the maximum passed below; the
  // limit is inclusive and counts that zero.
  std::istringstream in(fromHex("05000000 61626364 00"));
  EXPECT_EQ(B::readString(in, 5), "abcd");
}

// Every reader limit and corrupt-input report, with its exact message.
struct LimitCase
{
  const char* name;
  // Empty for rows whose limits are themselves invalid: those must be refused before anything is
  // read, or the report would be about truncation instead.
  const char* inputHex;
  std::function<void(std::istream&)> read;
  // Only the pointer is kept, so the text must outlive the tests; literals and the constants below
  // do.
  const char* message;
};

class BinIoLimits : public testing::TestWithParam<LimitCase>
{};

TEST_P(BinIoLimits, FailsWithMessage)
{
  std::istringstream in(fromHex(GetParam().inputHex));
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { GetParam().read(in); }), GetParam().message);
}

// The upper bound 3 in these texts is the limit the vector rows pass to their readers, so the two
// must change together.
const std::string VEC_MSG_4 = "The loaded value (4) doesn't fall in the specified valid range ([0, 3]).";
const std::string VEC_MSG_NEG = "The loaded value (-1) doesn't fall in the specified valid range ([0, 3]).";
const char* TRUNCATED = "Input stream is corrupt. Unexpected end of stream: the saved data is truncated or damaged; "
                        "give an undamaged copy.";

// Stored lengths are signed, so ffffffff reads as -1 and is refused like an oversized one.
// IllegalString claims 3 bytes but its third is 78 rather than zero. The limit 10737418241 is 10 *
// 2^30 + 1. In StringVectorTooMuchData each argument is acceptable alone, but 100000 * 200000 =
// 20000000000 exceeds the total allowed. A count or length that passes its limit can still end in
// the truncation report, as with ffffff7f, which is 2147483647.
INSTANTIATE_TEST_SUITE_P(
    Readers, BinIoLimits,
    testing::Values(
        LimitCase{"StringTooLong", "06000000 6162636465 00", [](std::istream& i) { B::readString(i, 5); },
                  "Input stream is corrupt. A text field claims 6 bytes where the expected maximum at "
                  "current position is 5. The saved data is damaged: give an undamaged copy."},
        LimitCase{"StringNegativeLength", "ffffffff", [](std::istream& i) { B::readString(i, 5); },
                  "Input stream is corrupt. A text field claims -1 bytes where the expected maximum at "
                  "current position is 5. The saved data is damaged: give an undamaged copy."},
        LimitCase{"IllegalString", "03000000 616278", [](std::istream& i) { B::readString(i); },
                  "Input stream is corrupt. A text field does not end where its length says. The saved data is "
                  "damaged: give an undamaged copy."},
        LimitCase{"MaxLenTooLarge", "", [](std::istream& i) { B::readString(i, 10737418241LL); },
                  "Internal error. Maximum length too large"},
        LimitCase{"MaxLenNegative", "", [](std::istream& i) { B::readString(i, -2); },
                  "Internal error. Maximum length too large"},
        LimitCase{"StringTruncated", "ffffff7f 6162", [](std::istream& i) { B::readString(i); }, TRUNCATED},
        LimitCase{"DoubleVectorCount", "04000000", [](std::istream& i) { B::readDoubleVector(i, 3); },
                  VEC_MSG_4.c_str()},
        LimitCase{"ComplexVectorNegative", "ffffffff", [](std::istream& i) { B::readComplexVector(i, 3); },
                  VEC_MSG_NEG.c_str()},
        LimitCase{"Int32VectorCount", "04000000", [](std::istream& i) { B::readInt32Vector(i, 3); }, VEC_MSG_4.c_str()},
        LimitCase{"DimIntVectorNegative", "ffffffff", [](std::istream& i) { B::readDimIntVector(i, 3); },
                  VEC_MSG_NEG.c_str()},
        LimitCase{"Uint64VectorCount", "04000000", [](std::istream& i) { B::readUint64Vector(i, 3); },
                  VEC_MSG_4.c_str()},
        LimitCase{"VectorTruncated", "03000000 0000000000000000", [](std::istream& i) { B::readDoubleVector(i, 3); },
                  TRUNCATED},
        // A huge stored count in a tiny stream fails at the end of the data, without a 16 GiB allocation.
        LimitCase{"HugeVectorTruncated", "ffffff7f 00", [](std::istream& i) { B::readDoubleVector(i, INT_MAX); },
                  TRUNCATED},
        LimitCase{"ScalarTruncated", "0102", [](std::istream& i) { B::readInt32(i); }, TRUNCATED},
        LimitCase{"StringVectorNonPositive", "", [](std::istream& i) { B::readStringVector(i, 0, 5); },
                  "Internal error. Maximum number of elements and element length must be positive"},
        LimitCase{"StringVectorTooLarge", "", [](std::istream& i) { B::readStringVector(i, 1LL << 31, 1); },
                  "Internal error. Maximum number of elements and/or element length too large"},
        LimitCase{"StringVectorTooMuchData", "", [](std::istream& i) { B::readStringVector(i, 100000, 200000); },
                  "Internal error. Maximum amount of data too large"},
        LimitCase{"StringVectorCount", "03000000", [](std::istream& i) { B::readStringVector(i, 2, 5); },
                  "Internal error. Number of elements exceeds maximum allowed"},
        LimitCase{"StringVectorElement", "01000000 07000000", [](std::istream& i) { B::readStringVector(i, 2, 5); },
                  "Input stream is corrupt. A text field claims 7 bytes where the expected maximum at "
                  "current position is 5. The saved data is damaged: give an undamaged copy."},
        LimitCase{"Int32Checked", "0a000000", [](std::istream& i) { B::readInt32Checked(i, -5, 9); },
                  "The loaded value (10) doesn't fall in the specified "
                  "valid range ([-5, 9])."},
        LimitCase{"SizeTChecked", "ffffffffffffffff", [](std::istream& i) { B::readSizeTChecked(i, 10); },
                  "The loaded value (18446744073709551615) is larger than "
                  "the specified maximum (10)."}),
    [](const testing::TestParamInfo<LimitCase>& info) { return info.param.name; });

TEST(BinIoUtils, TruncatedStreamWithExceptionsRaisesStreamFailure)
{
  std::istringstream in(fromHex("05000000 6162"));
  // With these bits set, the stream itself throws when the five claimed bytes turn out to be two,
  // so the caller gets the standard stream failure instead of the library's truncation text.
  in.exceptions(std::ios_base::badbit | std::ios_base::failbit);
  EXPECT_THROW(B::readString(in), std::ios_base::failure);
}

TEST(BinIoUtils, LargeVectorRoundTripsAcrossChunks)
{
  // 300000 doubles make 2400000 bytes of data.
  std::vector<double> vals(300000);
  // Each element differs from the others, so a block that is lost, repeated or misplaced changes
  // the result; multiples of 0.25 of this size are exact in a double.
  for (std::size_t i = 0; i < vals.size(); ++i)
    vals[i] = static_cast<double>(i) * 0.25;
  std::stringstream s;
  B::writeDoubleVector(s, vals);
  EXPECT_EQ(B::readDoubleVector(s, 300000), vals);
}

} // namespace
