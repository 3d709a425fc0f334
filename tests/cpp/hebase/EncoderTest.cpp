/*
 * Drives Encoder over the fake backend: chain index validation, conversions between value types,
 * settings, dispatch on the tile kind, and the comparison and error statistics helpers. Most tests
 * encode or encrypt known values and read them back through the same Encoder. Since the fake
 * backend keeps slots in the clear, differences and printed statistics can be worked out by hand.
 * Tests of failing comparisons capture stdout, because the report goes there while the exception
 * carries just a short message.
 */
#include "FakeBackend.h"
#include "common/ErrorText.h"
#include "hebase/Encoder.h"
#include "hebase/MTile.h"
#include "hebase/PTile.h"
#include "hebase/utils/AssertError.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>

using namespace orvane;
using namespace orvane::test;

namespace {

struct ChainIndexCase
{
  int given;
  int expected; // -100: refused
};

// Carries no state of its own; it exists so that each ChainIndexCase becomes a separate test.
class EncoderValidateChainIndex : public ::testing::TestWithParam<ChainIndexCase>
{};

} // namespace

TEST_P(EncoderValidateChainIndex, WithExplicitChainIndexes)
{
  auto he = makeFake(fakeRequirement(8, 5));
  Encoder enc(*he);
  const ChainIndexCase& c = GetParam();
  if (c.expected == -100) {
    EXPECT_EQ(errorOf([&] { enc.validateChainIndex(c.given); }),
              "Illegal chain index value " + std::to_string(c.given) + " where max=5");
    // The same index is sent through encode as well, to show that encoding applies the check and
    // not just the direct call.
    PTile p(*he);
    EXPECT_THROW(enc.encode(p, 1.0, c.given), std::invalid_argument);
  } else {
    EXPECT_EQ(enc.validateChainIndex(c.given), c.expected);
    PTile p(*he);
    enc.encode(p, 1.0, c.given);
    EXPECT_EQ(p.getChainIndex(), c.expected);
  }
}

// With a depth of 5 the valid indexes run from 0 to 5, and -1 stands for the top, giving 5. The
// refused values 6 and -2 are the nearest ones outside that range.
INSTANTIATE_TEST_SUITE_P(Cases, EncoderValidateChainIndex,
                         ::testing::Values(ChainIndexCase{-1, 5}, ChainIndexCase{5, 5}, ChainIndexCase{0, 0},
                                           ChainIndexCase{3, 3}, ChainIndexCase{6, -100}, ChainIndexCase{-2, -100}));

TEST(Encoder, ChainIndexIgnoredWithoutExplicitChainIndexes)
{
  auto he = makeFake(fakeRequirement(8, 5));
  // With this trait off the given index is not judged at all: 1000 and -7 both become -1, which
  // FakeEncoder::encode then maps to the top index.
  he->mutableTraits().setSupportsExplicitChainIndices(false);
  Encoder enc(*he);
  EXPECT_EQ(enc.validateChainIndex(1000), -1);
  EXPECT_EQ(enc.validateChainIndex(-7), -1);
}

TEST(Encoder, EncodeDecodeKinds)
{
  auto he = makeFake();
  Encoder enc(*he);
  PTile p(*he);
  // A scalar is repeated in all eight slots, whereas a vector fills the first slots and leaves
  // zeros behind it.
  enc.encode(p, 3);
  EXPECT_EQ(enc.decodeInt(p), std::vector<int>(8, 3));
  enc.encode(p, std::vector<long>{1, -2});
  EXPECT_EQ(enc.decodeLong(p), (std::vector<long>{1, -2, 0, 0, 0, 0, 0, 0}));
  // Decoding to integers rounds to the nearest, with halves going away from zero: 2.5 gives 3,
  // -2.5 gives -3, -0.5 gives -1, and 2.4999 gives 2.
  enc.encode(p, std::vector<double>{2.5, -2.5, 2.4999, -0.5});
  EXPECT_EQ(enc.decodeInt(p), (std::vector<int>{3, -3, 2, -1, 0, 0, 0, 0}));
  enc.encode(p, std::complex<double>(1, 2));
  EXPECT_EQ(enc.decodeComplex(p)[7], std::complex<double>(1, 2));
  CTile c(*he);
  enc.encodeEncrypt(c, std::vector<int>{4, 5});
  EXPECT_EQ(enc.decryptDecodeInt(c), (std::vector<int>{4, 5, 0, 0, 0, 0, 0, 0}));
  enc.encodeEncrypt(c, 7.0, 1);
  EXPECT_EQ(c.getChainIndex(), 1);
  EXPECT_EQ(enc.decryptDecodeLong(c), std::vector<long>(8, 7));
  PTile d(*he);
  enc.decrypt(d, c);
  EXPECT_EQ(enc.decodeDouble(d), std::vector<double>(8, 7.0));
  EXPECT_THROW(enc.encode(p, std::vector<double>(9, 1.0)), std::invalid_argument); // the backend refuses
}

TEST(Encoder, SettingsForwardToTheBackend)
{
  auto he = makeFake();
  he->setDefaultDevice(DEVICE_CPU, 0, false);
  Encoder enc(*he);
  EXPECT_EQ(enc.getDefaultDevice(), Device(DEVICE_CPU, 0));
  // No GPU is needed here, as the fake backend merely records the device pair.
  enc.setDefaultDevice(DEVICE_GPU, 1);
  EXPECT_EQ(enc.getDefaultDevice(), Device(DEVICE_GPU, 1));
  enc.setDefaultScale(8);
  EXPECT_DOUBLE_EQ(enc.getDefaultScale(), 8);
  // Index 9 lies above the top index 2. FakeEncoder::getDefaultScale ignores its argument, so the
  // refusal comes from Encoder itself.
  EXPECT_THROW(enc.getDefaultScale(9), std::invalid_argument);
  enc.restoreDefaultScale();
  EXPECT_DOUBLE_EQ(enc.getDefaultScale(1), 1);
  // FakeEncoder does not override the noise settings, so these are the base answers: switching the
  // noise off is accepted, switching it on is refused.
  EXPECT_NO_THROW(enc.setDecryptAddedNoiseEnabled(false));
  EXPECT_FALSE(enc.getDecryptAddedNoiseEnabled());
  EXPECT_EQ(errorOf([&] { enc.setDecryptAddedNoiseEnabled(true); }), "Enabling decrypt added noise not supported");
  EXPECT_EQ(errorOf([&] { enc.setDecryptAddedNoisePrecision(3); }), "Decrypt added noise precision not supported");
  EXPECT_EQ(errorOf([&] { enc.getDecryptAddedNoisePrecision(); }), "Decrypt added noise precision not supported");
}

TEST(Encoder, TileKindDispatch)
{
  auto he = makeFake();
  Encoder enc(*he);
  PTile p(*he);
  enc.encode(p, std::vector<double>{1, 2, 3});
  CTile c(*he);
  enc.encryptTile(c, p);
  EXPECT_EQ(enc.decryptDecodeTileDouble(c), (std::vector<double>{1, 2, 3, 0, 0, 0, 0, 0}));
  EXPECT_EQ(enc.decryptDecodeTileDouble(p), (std::vector<double>{1, 2, 3, 0, 0, 0, 0, 0}));
  CTile copy(*he);
  // Given a ciphertext instead of a plaintext, encryptTile makes a copy: the values agree, but the
  // implementation object is a different one.
  enc.encryptTile(copy, c);
  EXPECT_NE(&copy.getImpl(), &c.getImpl());
  EXPECT_EQ(enc.decryptDecodeDouble(copy), enc.decryptDecodeDouble(c));
  // An MTile is neither a PTile nor a CTile, so both dispatching methods must refuse it. The
  // message also holds a file path, hence the substring checks.
  MTile m(*he);
  try {
    enc.encryptTile(c, m);
    FAIL();
  } catch (const assert_error& e) {
    EXPECT_NE(std::string(e.what()).find("encryptTile: Assertion failed: typeid(src) == typeid(PTile)"),
              std::string::npos);
    EXPECT_NE(std::string(e.what()).find("hebase/Encoder"), std::string::npos);
  }
  try {
    enc.decryptDecodeTileDouble(m);
    FAIL();
  } catch (const assert_error& e) {
    EXPECT_NE(std::string(e.what()).find("decryptDecodeTileDouble: Assertion failed: typeid(t) == typeid(PTile)"),
              std::string::npos);
  }
}

TEST(Encoder, AssertEquals)
{
  auto he = makeFake();
  Encoder enc(*he);
  CTile c(*he);
  enc.encodeEncrypt(c, std::vector<double>{1, 2, 0, 4});
  EXPECT_DOUBLE_EQ(enc.assertEquals(c, "empty", std::vector<double>{}), 0);
  EXPECT_NEAR(enc.assertEquals(c, "near", std::vector<double>{1, 2.1, 0, 4}, 0.11), 0.1, 1e-12);
  // A difference equal to the tolerance passes. Just the two given slots are compared; otherwise
  // the 4 in slot 3 would raise the returned maximum above 0.5.
  EXPECT_NEAR(enc.assertEquals(c, "exactEps", std::vector<double>{1, 2.5}, 0.5), 0.5, 1e-12);
  EXPECT_EQ(enc.assertEquals(c, "ints", std::vector<int>{1, 2, 0, 4}), 0);
  EXPECT_EQ(errorOf([&] { enc.assertEquals(c, "size", std::vector<double>(9, 0.0)); }),
            "Size of expected values vector is bigger than size of cipher");
  testing::internal::CaptureStdout();
  EXPECT_EQ(errorOf([&] { enc.assertEquals(c, "far", std::vector<long>{1, 3}); }), "Assert Equals Failed");
  const std::string report = testing::internal::GetCapturedStdout();
  // rfind with position 0 tests for a prefix, which leaves the formatting of the numbers after it
  // open.
  EXPECT_EQ(report.rfind("Error in checking diff:\nfar, at slot 1, expected value: ", 0), 0u);
  // Percent mode: a decrypted 0 is judged by the magnitude of the expected value.
  testing::internal::CaptureStdout();
  EXPECT_EQ(errorOf([&] {
              enc.assertEquals(c, "rel", std::vector<double>{1, 2, 0.5}, 0.1, true);
            }),
            "Assert Equals Failed");
  EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("Error in checking relative diff:\n", 0), 0u);
  // Slot 0 is off by about 5%, and the decrypted 0 in slot 2 is judged by 0.05, so both stay
  // within 0.1. The 0.5 in the call before did not.
  EXPECT_NO_THROW(enc.assertEquals(c, "rel", std::vector<double>{1.05, 2, 0.05}, 0.1, true));
  // Complex expectations keep their imaginary parts.
  CTile z(*he);
  enc.encodeEncrypt(z, std::vector<std::complex<double>>{{1, 1}});
  EXPECT_NO_THROW(enc.assertEquals(z, "complex", std::vector<std::complex<double>>{{1, 1}}));
}

TEST(Encoder, AssertEqualsFailsOnNaN)
{
  // A NaN difference is not within any tolerance: it must fail, not pass as 0.
  auto he = makeFake();
  Encoder enc(*he);
  CTile c(*he);
  // Comparisons such as diff > eps are false for NaN, so a plain threshold test would let it
  // through. The loop covers absolute and percent mode, and the second ciphertext puts the NaN on
  // the expected side.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  enc.encodeEncrypt(c, std::vector<double>{1, nan, 3, 4});
  for (bool percent : {false, true}) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(errorOf([&] {
                enc.assertEquals(c, "nan", std::vector<double>{1, 2}, 0.5, percent);
              }),
              "Assert Equals Failed");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("nan, at slot 1,"), std::string::npos) << out;
  }
  CTile ok(*he);
  enc.encodeEncrypt(ok, std::vector<double>{1, 2, 3, 4});
  testing::internal::CaptureStdout();
  EXPECT_EQ(errorOf([&] {
              enc.assertEquals(ok, "expected nan", std::vector<double>{1, nan});
            }),
            "Assert Equals Failed");
  // The text is dropped, but the capture still has to be ended, since GoogleTest allows one stdout
  // capture at a time.
  testing::internal::GetCapturedStdout();
}

TEST(Encoder, PrintErrorStats)
{
  auto he = makeFake(fakeRequirement(4, 2));
  Encoder enc(*he);
  CTile c(*he);
  enc.encodeEncrypt(c, std::vector<double>{0, 1, 2, 4});
  std::ostringstream csv;
  enc.printErrorStats(c, {0.5, 1, 2, 4}, csv, true);
  // diffs 0.5, 0, 0, 0: max 0.5, mean 0.125, std sqrt(0.0625 - 0.015625)
  EXPECT_EQ(csv.str(), "0.5, 0.125, 0.216506");
  std::ostringstream text;
  // Differences 0.5, 0, 0, 1 give mean 0.375 and deviation sqrt(0.3125 - 0.140625) = 0.414578.
  // Percentages 50, 0, 0, 25 give mean 18.75 and deviation sqrt(781.25 - 351.5625) = 20.7289. The
  // largest difference and the largest percentage come from different slots.
  enc.printErrorStats(c, {0.5, 1, 2, 3}, text);
  // Slot 0: decrypted 0 against 0.5 counts as 50%; slot 3: |4 - 3| / 4 = 25%.
  EXPECT_EQ(text.str(), "Max diff  : expected=3 actual=4 diff=1 diff%=25%\n"
                        "Max diff% : expected=0.5 actual=0 diff=0.5 diff%=50%\n"
                        "Mean diff : diff=0.375 diff%= 18.75\n"
                        "STD diff  : diff=0.414578 diff%= 20.7289\n");
  std::ostringstream unused;
  // Unlike assertEquals, this method refuses fewer expected values than slots, and does so before
  // writing anything.
  EXPECT_THROW(enc.printErrorStats(c, {1, 2}, unused), std::invalid_argument);
  EXPECT_EQ(unused.str(), "");
}
