/*
 * Checks what constructing a SealBootstrapUtils settles before any bootstrap runs: chain indexes,
 * cost and scaling factors, the inputs it refuses, and the matrix files it stores and loads again.
 * The contexts are mockups, so expected values can be worked out by hand from the first prime and
 * the default scale. Where files matter, a test builds objects one after another and compares
 * directory listings in between, so the order of construction is part of the test. Several tests
 * that look only at numbers switch storing and loading off.
 */
#include "BootstrapTestUtils.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/bootstrap/Chebyshev.h"
#include "math/bootstrap/FFTUtils.h"
#include "math/bootstrap/SealBootstrapUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace orvane {
namespace {

using test::BootstrapTest;
using test::bsConfig;
using test::bsMockup;

/// A mockup context with a signature of the test's choice.
class SignedMockupContext : public MockupContext
{
public:
  explicit SignedMockupContext(std::string sig) : sig(std::move(sig)) {}
  std::string getSignature() const override { return sig; }

private:
  std::string sig;
};

// Works out the factor tag of a file name separately from getFactorTag: -1000 times the natural
// logarithm, cut towards zero by the cast. A factor of 1/36 gives 3583.5 and so "3583"; a factor
// of 1 gives "0".
std::string tagOf(double factor) { return std::to_string(static_cast<long long>(-1000.0 * std::log(factor))); }

class BootstrapSetupTest : public BootstrapTest
{
protected:
  // The degree is twice the slot count, so 8 slots give "Mockup_DEG16_D20". The depth is fixed in
  // the text, so this fits only contexts made with depth 20.
  std::string dirOf(const HeContext& he) const { return "Mockup_DEG" + std::to_string(2 * he.slotCount()) + "_D20"; }
};

TEST_F(BootstrapSetupTest, DefaultParameters)
{
  auto he = bsMockup(8, 20);
  const SealBootstrapUtils u(*he);
  EXPECT_EQ(u.getTargetChainIndex(), 4);
  EXPECT_EQ(u.getCost(), 16);
  EXPECT_EQ(u.getEncodingChainIndex(), 20);
  EXPECT_EQ(u.getDecodingChainIndex(), 6);
  EXPECT_EQ(u.getR(), 72);
  EXPECT_EQ(u.getM(), 32);
  EXPECT_EQ(u.getN(), 16);
  EXPECT_EQ(u.getFirstMod(), test::bsFirstPrime);
  EXPECT_EQ(u.getCsin(), manyCsins[14]);
  EXPECT_EQ(u.getCcos(), manyCcoss[14]);
  EXPECT_EQ(u.getInverseRingDegree(), std::complex<double>(1.0 / 16, 0));
  const double delta = he->getDefaultScale();
  // The prime and the scale are both close to 2^40 and nearly cancel, which leaves about 2 / 72 =
  // 0.0278 here and 1 / (4 pi) = 0.0796 for decoding.
  EXPECT_DOUBLE_EQ(u.getEncodingFactor(), 2.0 / (72.0 * test::bsFirstPrime) * delta);
  EXPECT_DOUBLE_EQ(u.getDecodingFactor(), test::bsFirstPrime / (4 * M_PI) / delta);
  EXPECT_EQ(SealBootstrapUtils::getDefaultExpectedBSCost(), 16);
  EXPECT_EQ(SealBootstrapUtils::computeR(5), 72);

  struct Case
  {
    bool c2s, s2c;
    int cost, e, d;
  };
  // Each direction done by FFT costs one chain index more than its matrix form: 14 with neither,
  // 15 with one, 16 with both. The encoding index is the target 4 plus the cost, while the
  // decoding index depends only on the slot-to-coefficient switch, 6 with FFT and 5 without.
  const Case cases[] = {
      {true, true, 16, 20, 6}, {true, false, 15, 19, 5}, {false, true, 15, 19, 6}, {false, false, 14, 18, 5}};
  for (const Case& c : cases) {
    // The final 0 gives no first prime, so it is read from the context's modulus chain.
    const SealBootstrapUtils v(*he, bsConfig(c.c2s, c.s2c, true, false), 0);
    EXPECT_EQ(v.getCost(), c.cost);
    EXPECT_EQ(v.getEncodingChainIndex(), c.e);
    EXPECT_EQ(v.getDecodingChainIndex(), c.d);
  }
}

TEST_F(BootstrapSetupTest, ShortChainsAreRefused)
{
  // A top chain index of E - 1 is refused; exactly E is accepted.
  auto he = bsMockup(8, 19);
  // EXPECT_THROW sees only the exception type, so the inner handler compares the message and must
  // rethrow; without that the outer check would find no exception.
  EXPECT_THROW(
      {
        try {
          SealBootstrapUtils u(*he);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(),
                       "Can't bootstrap. Need chain with at least 20 primes, but max chain depth was set to 19");
          throw;
        }
      },
      std::runtime_error);
  BootstrapConfig target3 = bsConfig(true, true, true, false);
  target3.targetChainIndex = 3;
  // Target 3 plus cost 16 needs index 19, exactly the top of this chain.
  EXPECT_EQ(SealBootstrapUtils(*he, target3, 0).getEncodingChainIndex(), 19);

  // An unset modulus chain is refused with a clear message, not read out of range.
  auto bare = bsMockup(8, 20, 0);
  try {
    SealBootstrapUtils u(*bare);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("modulus chain holds 0 primes"), std::string::npos) << e.what();
  }
  // Given the first prime, the mockup reads no chain.
  EXPECT_EQ(SealBootstrapUtils(*bare, bsConfig(true, true, true, false), 12345).getFirstMod(), 12345U);
  // nT outside the tables.
  BootstrapConfig bad = bsConfig(true, true, true, false);
  bad.nT = 12;
  EXPECT_THROW(SealBootstrapUtils(*he, bad, 0), std::runtime_error);
}

// r1 = 2 / (72 q) with a 60-bit prime: 72 q does not fit 64 bits.
TEST_F(BootstrapSetupTest, R1WithASixtyBitPrime)
{
  const uint64_t q = (1ULL << 60) - 93;
  auto he = bsMockup(8, 20, q);
  const SealBootstrapUtils u(*he, bsConfig(true, true, true, false), 0);
  const long double expected = 2.0L / (72.0L * static_cast<long double>(q));
  // The expected value is about 2.4e-20, so an absolute tolerance would accept even 0; the ratio
  // makes the check relative.
  EXPECT_NEAR(u.getR1() / static_cast<double>(expected), 1.0, 1e-15);
  EXPECT_NEAR(u.getR2() / (static_cast<double>(q) / 12.566370614359172), 1.0, 1e-15);
}

// File names carry chain index and factor tag; folded and unfolded material never share a file;
// nothing temporary is left behind.
TEST_F(BootstrapSetupTest, FileNamesAndTags)
{
  auto he = bsMockup(8, 20);
  const std::string dir = dirOf(*he) + "/";
  const SealBootstrapUtils folded(*he);
  const std::string et = tagOf(folded.getEncodingFactor()), dt = tagOf(folded.getDecodingFactor());
  EXPECT_EQ(SealBootstrapUtils::getFactorTag(folded.getEncodingFactor()), std::stoll(et));
  std::vector<std::string> expected = {dir + "DEC_FFT_CI6_F" + dt + ".bin", dir + "DEC_FFT_CI_MIRROR6_F" + dt + ".bin",
                                       dir + "ENC_FFT_CI20_F" + et + ".bin"};
  EXPECT_EQ(outputDir.listFiles(), expected);

  const SealBootstrapUtils unfolded(*he, bsConfig(true, true, false, true), 0);
  expected.insert(expected.end(),
                  {dir + "DEC_FFT_CI6_F0.bin", dir + "DEC_FFT_CI_MIRROR6_F0.bin", dir + "ENC_FFT_CI20_F0.bin"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(outputDir.listFiles(), expected);

  // The matrix paths: ENC_CI and DEC_CI (DEC_FFT_CI after FFT coefficient-to-slot), each with
  // its factor tag.
  std::filesystem::remove_all(std::filesystem::path(outputDir.getPath()) / dirOf(*he));
  // With both directions by matrix, encoding is at index 18 and decoding at 5; m3 uses FFT for one
  // direction only, which moves encoding to 19. These three write no mirror file.
  const SealBootstrapUtils m1(*he, bsConfig(false, false, true, true), 0);
  const SealBootstrapUtils m2(*he, bsConfig(false, false, false, true), 0);
  const SealBootstrapUtils m3(*he, bsConfig(true, false, false, true), 0);
  expected = {dir + "DEC_CI5_F0.bin",  dir + "DEC_CI5_F" + dt + ".bin",  dir + "DEC_FFT_CI5_F0.bin",
              dir + "ENC_CI18_F0.bin", dir + "ENC_CI18_F" + et + ".bin", dir + "ENC_FFT_CI19_F0.bin"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(outputDir.listFiles(), expected);
}

// A signature with "/", ".." and ":" names one directory inside the output directory.
TEST_F(BootstrapSetupTest, SignatureStaysInsideTheOutputDirectory)
{
  EXPECT_EQ(SealBootstrapUtils::sanitizeSignature("../../etc/a:b c"), ".._.._etc_a_b_c");
  // A name of dots alone would still be a path step, so here the dots are replaced as well.
  EXPECT_EQ(SealBootstrapUtils::sanitizeSignature(".."), "___");
  EXPECT_EQ(SealBootstrapUtils::sanitizeSignature("."), "__");
  EXPECT_EQ(SealBootstrapUtils::sanitizeSignature(""), "_");
  EXPECT_EQ(SealBootstrapUtils::sanitizeSignature("ctx_SEAL-1.2"), "ctx_SEAL-1.2");
  for (const std::string sig : {"../../escape:here", "..", "a/../../b"}) {
    auto he = std::make_shared<SignedMockupContext>(sig);
    he->init(HeConfigRequirement::insecure(8, 20, 40, 10));
    // One entry for each chain index from 0 to 20. bsMockup normally sets this up, but it cannot
    // produce a context with a chosen signature.
    he->setModulusChain(std::vector<uint64_t>(21, test::bsFirstPrime));
    const SealBootstrapUtils u(*he);
    const auto files = outputDir.listFiles();
    ASSERT_EQ(files.size(), 3U) << sig;
    for (const auto& f : files) {
      const auto full = std::filesystem::weakly_canonical(std::filesystem::path(outputDir.getPath()) / f);
      // Canonical paths resolve any "..", and going up two levels from a file must land on the
      // output directory, so exactly one directory lies in between.
      EXPECT_EQ(full.parent_path().parent_path(), std::filesystem::canonical(outputDir.getPath())) << f;
    }
    // The next signature again expects exactly three files, so this one's directory has to go.
    std::filesystem::remove_all(std::filesystem::path(outputDir.getPath()) /
                                std::filesystem::path(files[0]).parent_path());
  }
}

// A second set-up loads the stored material (loaded layers carry no coefficients) and computes
// the same transform.
TEST_F(BootstrapSetupTest, SecondSetUpLoads)
{
  for (bool c2sFft : {true, false}) {
    auto he = bsMockup(8, 20);
    const BootstrapConfig config = bsConfig(c2sFft, c2sFft, true, true);
    const SealBootstrapUtils first(*he, config, 0);
    const auto files = outputDir.listFiles();
    const SealBootstrapUtils second(*he, config, 0);
    EXPECT_EQ(outputDir.listFiles(), files);
    if (c2sFft) {
      // Empty coefficients tell a loaded layer from a computed one, which is how the test knows
      // that the files were used.
      EXPECT_FALSE(first.getFftUtils()->getCoef2slotLayers()[0].getCoefficients().empty());
      EXPECT_TRUE(second.getFftUtils()->getCoef2slotLayers()[0].getCoefficients().empty());
      EXPECT_TRUE(second.getFftUtils()->getSlot2coefMirrorLayers()[1].getCoefficients().empty());
    } else {
      ASSERT_EQ(second.getEncodingVectors()->size(), 8U);
      ASSERT_EQ(second.getDecodingRealsVectors()->size(), 8U);
    }
    const CTile c = test::bsEncrypt(*he, test::bsValues(8), first.getEncodingChainIndex());
    EXPECT_EQ(test::bsDecrypt(first.coef2slot(c).first), test::bsDecrypt(second.coef2slot(c).first));
    std::filesystem::remove_all(std::filesystem::path(outputDir.getPath()) / dirOf(*he));
  }
}

} // namespace
} // namespace orvane
