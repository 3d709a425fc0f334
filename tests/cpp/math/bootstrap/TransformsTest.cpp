/*
 * Checks the linear steps of bootstrapping on the mockup, comparing decrypted results with values
 * worked out on plain complex numbers. The matrix product takes a tile and encoded diagonals at
 * one shared chain index, and refuses input that breaks this or has an unusable number of
 * diagonals. The transforms between coefficients and slots are tested as a pair: coef2slot spends
 * levels, the chain index is lowered to where slot2coef works, and slot2coef must give the input
 * back.
 */
#include "BootstrapTestUtils.h"
#include "math/bootstrap/SealBootstrapUtils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane {
namespace {

using test::BootstrapTest;
using test::bsConfig;
using test::bsDecrypt;
using test::bsEncrypt;
using test::bsMaxDiff;
using test::bsMockup;
using test::bsValues;

class TransformsTest : public BootstrapTest
{};

// sum_t V[t] * rot(x, t) against the plain product, for one job (16 diagonals), 32 jobs of 2
// (64) and 32 jobs whose last takes the remainder (40 = 32 + 8).
TEST_F(TransformsTest, DiagonalProducts)
{
  const int n = 64;
  auto he = bsMockup(n, 20);
  const SealBootstrapUtils u(*he, bsConfig(true, true, true, false), 0);
  const auto x = bsValues(n, true);
  Encoder enc(*he);
  for (int m : {16, 64, 40, 1}) {
    std::vector<PTile> V;
    std::vector<std::vector<std::complex<double>>> diags;
    for (int t = 0; t < m; ++t) {
      diags.push_back(bsValues(n, true, t + 2));
      PTile p(*he);
      enc.encode(p, diags.back(), 10);
      V.push_back(std::move(p));
    }
    std::vector<std::complex<double>> expected(n);
    // Diagonal t multiplies x rotated left by t, with wrap-around: at n = 64, slot 60 of diagonal
    // 10 reads x[70 % 64] = x[6].
    for (int j = 0; j < n; ++j)
      for (int t = 0; t < m; ++t)
        expected[static_cast<std::size_t>(j)] +=
            diags[static_cast<std::size_t>(t)][static_cast<std::size_t>(j)] * x[static_cast<std::size_t>((j + t) % n)];
    const CTile r = u.getMulCipherWithDiagonalizedMatrix(bsEncrypt(*he, x, 10), V);
    // The chain index stays at 10: the product itself spends no level.
    EXPECT_EQ(r.getChainIndex(), 10);
    EXPECT_LT(bsMaxDiff(bsDecrypt(r), expected), 1e-12) << m << " diagonals";
  }
}

TEST_F(TransformsTest, ProductRefusals)
{
  const int n = 16;
  auto he = bsMockup(n, 20);
  const SealBootstrapUtils u(*he, bsConfig(true, true, true, false), 0);
  Encoder enc(*he);
  std::vector<PTile> V(4, PTile(*he));
  for (auto& p : V)
    enc.encode(p, 1.0, 9);
  // The mismatch is also reported on standard output before the exception, so the capture has to
  // begin before the call.
  testing::internal::CaptureStdout();
  try {
    u.getMulCipherWithDiagonalizedMatrix(bsEncrypt(*he, bsValues(n), 10), V);
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unexpected chain-index");
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Expecting chain-index = 9 and got 10.\nMay need to fix default enc/decodingChainIndex indices in "
            "setEncodingMatrices().\n");
  // From here the tile is at 9 like the diagonals, so a chain-index mismatch cannot be what is
  // refused.
  EXPECT_THROW(u.getMulCipherWithDiagonalizedMatrix(bsEncrypt(*he, bsValues(n), 9), {}), std::invalid_argument);
  // With 16 slots, a 17th diagonal would need a rotation by 16, which is the same as no rotation.
  std::vector<PTile> tooMany(n + 1, V[0]);
  EXPECT_THROW(u.getMulCipherWithDiagonalizedMatrix(bsEncrypt(*he, bsValues(n), 9), tooMany), std::invalid_argument);
  // A job that fails (a diagonal of another context) stops the product; the error comes out.
  auto other = bsMockup(n, 20);
  // n diagonals at chain index 9 pass the other checks, leaving the foreign context of number 7 as
  // the cause.
  std::vector<PTile> mixed(n, V[0]);
  PTile foreign(*other);
  Encoder(*other).encode(foreign, 1.0, 9);
  mixed[7] = foreign;
  EXPECT_THROW(u.getMulCipherWithDiagonalizedMatrix(bsEncrypt(*he, bsValues(n), 9), mixed), std::invalid_argument);
}

// With the factors not folded in, slot-to-coefficient after coefficient-to-slot returns the
// input (the chain index lowered to the decoding chain index in between, where bootstrapping
// reduces modulo q).
TEST_F(TransformsTest, RoundTripsWithoutFolding)
{
  struct Case
  {
    std::string name;
    bool c2sFft, s2cFft, complex;
    int c2sCost;
  };
  const Case cases[] = {
      {"FFT/FFT", true, true, false, 3},
      {"FFT/matrix", true, false, false, 3},
      {"matrix/matrix", false, false, false, 2},
      {"complex split", false, false, true, 2},
  };
  for (int n : {8, 32}) {
    auto he = bsMockup(n, 20);
    for (const Case& c : cases) {
      const SealBootstrapUtils u(*he, bsConfig(c.c2sFft, c.s2cFft, false, false, c.complex), 0);
      const auto x = bsValues(n, c.complex);
      const int e = u.getEncodingChainIndex();
      auto [a, b] = u.coef2slot(bsEncrypt(*he, x, e));
      ASSERT_EQ(a.getChainIndex(), e - c.c2sCost) << c.name;
      EXPECT_EQ(b.isEmpty(), !c.complex) << c.name;
      // The coefficients are real.
      for (const auto& v : bsDecrypt(a))
        EXPECT_NEAR(v.imag(), 0, 1e-12) << c.name;
      a.setChainIndex(u.getDecodingChainIndex());
      if (c.complex)
        b.setChainIndex(u.getDecodingChainIndex());
      const CTile back = u.slot2coef(a, b);
      // FFT/FFT goes from e to e - 3, is lowered to the decoding index d and ends at d - 2; the
      // matrix way back ends at d - 1.
      EXPECT_EQ(back.getChainIndex(), u.getDecodingChainIndex() - (c.s2cFft && !c.complex ? 2 : 1)) << c.name;
      EXPECT_LT(bsMaxDiff(bsDecrypt(back), x), 1e-12) << c.name << " n = " << n;
    }
  }
}

} // namespace
} // namespace orvane
