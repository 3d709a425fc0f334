/*
 * Checks the numbers and index arithmetic that bootstrapping rests on against values worked out
 * separately in the test. The Chebyshev coefficient tables come first, compared with listed values
 * and by evaluating the series at its interpolation points. Modular powers and root lookups
 * follow, with negative arguments and sizes at which 32-bit products overflow. The last group
 * builds a mockup context and a SealBootstrapUtils with file storage off, then checks constant
 * encodings and that the encoding and decoding matrices undo each other.
 */
#include "BootstrapTestUtils.h"
#include "math/bootstrap/BootstrapMatrices.h"
#include "math/bootstrap/Chebyshev.h"
#include "math/bootstrap/FFTUtils.h"
#include "math/bootstrap/SealBootstrapUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <string>
#include <vector>

namespace orvane {
namespace {

using test::BootstrapTest;
using test::bsConfig;
using test::bsMockup;

// The telling values of entry 14 (the default nT) and of entry 4. The listed values of entry 14
// carry rounding errors of up to 5e-17 (the interpolation rule evaluated in 40 digits gives, for
// example, c_1 = 0.56923068635950551470); the table follows the rule, so they agree to 1e-16.
TEST(ChebyshevTablesTest, KnownValues)
{
  const long double sin14[] = {0, 0.5692306863595054667L,    0, -0.6669166724059790718L,
                               0, 0.1042823687342374073L,    0, -0.006840633537068931472L,
                               0, 0.0002500068955246588683L, 0, -0.000005851393947080853277L,
                               0, 9.534772750299401533e-8L};
  const long double cos14[] = {-0.3042421776440938919L,  0, -0.9708678652630182704L,  0, 0.3028491552626993988L,      0,
                               -0.02909193396500501030L, 0, 0.001392243990246702168L, 0, -0.00004018983099983715026L, 0,
                               7.674501708396722718e-7L, 0};
  ASSERT_EQ(manyCsins[14].size(), 14U);
  ASSERT_EQ(manyCcoss[14].size(), 14U);
  for (int k = 0; k < 14; ++k) {
    // The difference is taken in long double and narrowed afterwards; narrowing each value first
    // would round away the digits being compared.
    EXPECT_NEAR(static_cast<double>(manyCsins[14][k] - sin14[k]), 0.0, 1e-16) << "sin k = " << k;
    EXPECT_NEAR(static_cast<double>(manyCcoss[14][k] - cos14[k]), 0.0, 1e-16) << "cos k = " << k;
  }
  EXPECT_NEAR(static_cast<double>(manyCsins[14][1] - 0.56923068635950551470L), 0.0, 1e-18);
  EXPECT_NEAR(static_cast<double>(manyCcoss[14][0] + 0.30424217764409386420L), 0.0, 1e-18);
  EXPECT_NEAR(static_cast<double>(manyCcoss[14][2] + 0.97086786526301821926L), 0.0, 1e-18);
  // Entry 4 is small enough to check by hand. At x = 0.5, T_1 = 0.5 and T_3 = -1, so the sine
  // series gives 1/3 + 2/3 = 1 = sin(pi/2); with T_2 = -0.5 the cosine series gives -1/3 + 1/3 =
  // 0.
  const long double sin4[] = {0, 2.0L / 3, 0, -2.0L / 3};
  const long double cos4[] = {-1.0L / 3, 0, -2.0L / 3, 0};
  for (int k = 0; k < 4; ++k) {
    EXPECT_NEAR(static_cast<double>(manyCsins[4][k] - sin4[k]), 0.0, 1e-18);
    EXPECT_NEAR(static_cast<double>(manyCcoss[4][k] - cos4[k]), 0.0, 1e-18);
  }
  // These indexes hold a single 0 as filler; the entries in use run from 4 to 50.
  for (int i : {0, 1, 2, 3, 51}) {
    EXPECT_EQ(manyCsins[i], std::vector<long double>{0.0L});
    EXPECT_EQ(manyCcoss[i], std::vector<long double>{0.0L});
  }
}

// Every entry reproduces sin(pi x) and cos(pi x) at its extreme points; the coefficients of
// the wrong parity are exactly 0.
TEST(ChebyshevTablesTest, InterpolatesAtTheExtremePoints)
{
  const long double pi = std::numbers::pi_v<long double>;
  ASSERT_EQ(manyCsins.size(), 52U);
  for (int i = 4; i <= 50; ++i) {
    const auto& s = manyCsins[i];
    const auto& c = manyCcoss[i];
    ASSERT_EQ(s.size(), static_cast<std::size_t>(i));
    ASSERT_EQ(c.size(), static_cast<std::size_t>(i));
    for (int k = 0; k < i; ++k) {
      if (k % 2 == 0)
        EXPECT_EQ(s[k], 0.0L) << "entry " << i << " k " << k;
      else
        EXPECT_EQ(c[k], 0.0L) << "entry " << i << " k " << k;
    }
    // A series of i coefficients has degree i - 1 and is fixed by its values at the i points
    // cos(pi j / (i - 1)); for i = 4 these are 1, 0.5, -0.5 and -1.
    const int nn = i - 1;
    for (int j = 0; j <= nn; ++j) {
      const long double theta = pi * j / nn;
      const long double x = std::cos(theta);
      long double ps = 0, pc = 0;
      for (int k = 0; k < i; ++k) {
        // T_k(cos theta) = cos(k theta), so each term needs only the angle and no recurrence.
        ps += s[k] * std::cos(k * theta);
        pc += c[k] * std::cos(k * theta);
      }
      EXPECT_NEAR(static_cast<double>(ps - std::sin(pi * x)), 0.0, 1e-15) << "entry " << i << " j " << j;
      EXPECT_NEAR(static_cast<double>(pc - std::cos(pi * x)), 0.0, 1e-15) << "entry " << i << " j " << j;
    }
  }
}

TEST(ChebyshevTablesTest, BoundsOfTheGetters)
{
  // The limits come from the constructor, not from the table: entry 12 is filled in the tables but
  // lies below 13 and is refused. Both limits themselves are accepted.
  const Chebyshev cheb(13, 50);
  for (auto get : {&Chebyshev::getCsin, &Chebyshev::getCcos}) {
    EXPECT_THROW(
        {
          try {
            (cheb.*get)(12);
          } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "i too small");
            throw;
          }
        },
        std::runtime_error);
    EXPECT_THROW(
        {
          try {
            (cheb.*get)(51);
          } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "i too big");
            throw;
          }
        },
        std::runtime_error);
    EXPECT_EQ((cheb.*get)(13).size(), 13U);
    EXPECT_EQ((cheb.*get)(50).size(), 50U);
  }
  EXPECT_EQ(cheb.getCsin(14), manyCsins[14]);
}

TEST(BootstrapArithmeticTest, PowModEdges)
{
  struct Case
  {
    int a, b, m, expected;
  };
  // An expected value of -1 marks the cases worked out by the loop below. Base 5 with exponent 0
  // or -3 gives 1, but 64, a multiple of 32, gives 0 even with exponent 0. Residues are not
  // negative: 5^3 = 125 = 3 * 32 + 29 gives 29, and (-3)^2 mod 7 gives 2.
  const Case cases[] = {{5, 0, 32, 1}, {5, -3, 32, 1}, {32, 7, 32, 0},      {64, 0, 32, 0},        {5, 3, 32, 29},
                        {5, 1, 7, 5},  {-3, 2, 7, 2},  {5, 40, 131072, -1}, {7, 100000, 65537, -1}};
  for (const Case& c : cases) {
    long long expected = c.expected;
    if (expected < 0) {
      expected = 1;
      for (int i = 0; i < c.b; ++i)
        expected = expected * c.a % c.m;
    }
    EXPECT_EQ(SealBootstrapUtils::powMod(c.a, c.b, c.m), expected) << c.a << "^" << c.b << " mod " << c.m;
  }
  EXPECT_THROW(SealBootstrapUtils::powMod(3, 2, 0), std::invalid_argument);
}

TEST(BootstrapArithmeticTest, ZetaEdges)
{
  const int n = 8, m = 4 * n;
  const auto roots = SealBootstrapUtils::computeRootsOfUnity(m);
  for (int b = -40; b <= 40; ++b) {
    // C++ remainders keep the sign of b, so the index adds m before reducing again: b = -5 gives
    // -5 + 32 = 27. A negative a counts as 0, as the next check shows.
    EXPECT_EQ(SealBootstrapUtils::zeta(roots, 0, b), roots[static_cast<std::size_t>(((b % m) + m) % m)]);
    EXPECT_EQ(SealBootstrapUtils::zeta(roots, -2, b), SealBootstrapUtils::zeta(roots, 0, b));
  }
  for (int a = 0; a < 20; ++a)
    EXPECT_EQ(SealBootstrapUtils::zeta(roots, a, 0), std::complex<double>(1, 0));
  // zeta(a, b) = exp(2 pi i b 5^a / M).
  EXPECT_NEAR(std::abs(SealBootstrapUtils::zeta(roots, 3, -5) - std::polar(1.0, 2 * std::numbers::pi * -5 * 125 / m)),
              0, 1e-14);
}

// At 2^15 slots b * 5^a mod 4n overflows 32 bits; the 64-bit index matches exp.
TEST(BootstrapArithmeticTest, ZetaAtTwoToTheFifteenSlots)
{
  const int n = 1 << 15, m = 4 * n;
  const auto roots = SealBootstrapUtils::computeRootsOfUnity(m);
  const int as[] = {1, 7, 1000, 32767};
  const int bs[] = {1, 12345, 65535, -65535, 131071};
  for (int a : as) {
    long long p = 1;
    for (int i = 0; i < a; ++i)
      p = p * 5 % m;
    for (int b : bs) {
      // The product is reduced before it is scaled to an angle, so cos and sin get an argument
      // below 2 pi in size and lose no precision to large multiples.
      const long double angle = 2 * std::numbers::pi_v<long double> * ((static_cast<long long>(b) * p) % m) / m;
      const std::complex<double> expected(static_cast<double>(std::cos(angle)), static_cast<double>(std::sin(angle)));
      EXPECT_NEAR(std::abs(SealBootstrapUtils::zeta(roots, a, b) - expected), 0, 1e-12) << a << " " << b;
    }
  }
}

// The butterfly roots exp(2 pi i (5^i mod 4m) / 4m): (5^i mod 4m) n overflows 32 bits at 2^15.
TEST(BootstrapArithmeticTest, ButterflyRootsAtTwoToTheFifteenSlots)
{
  const int n = 1 << 15;
  const auto roots = SealBootstrapUtils::computeRootsOfUnity(4 * n);
  for (int m : {2, 64, n / 2, n}) {
    for (int i : {0, 1, 77, m / 2 - 1}) {
      long long p = 1;
      for (int k = 0; k < i; ++k)
        p = p * 5 % (4LL * m);
      // The same root sits in the table of 4n entries at index p n / m: for m = 2 and i = 1, p = 5
      // and the index is 5 * 16384 = 81920, which is 5/8 of a full turn.
      const std::complex<double> expected = std::polar(1.0, 2 * std::numbers::pi * static_cast<double>(p) / (4.0 * m));
      EXPECT_NEAR(std::abs(FFTUtils::butterflyRoot(roots, n, m, i) - expected), 0, 1e-12) << m << " " << i;
    }
  }
}

class BootstrapObjectTest : public BootstrapTest
{};

TEST_F(BootstrapObjectTest, ConstantEncodings)
{
  auto he = bsMockup(8, 20);
  const SealBootstrapUtils u(*he, bsConfig(true, true, true, false), 0);
  Encoder enc(*he);
  const PTile p = u.encode(3, 7, 1024.0);
  EXPECT_EQ(p.getChainIndex(), 7);
  EXPECT_EQ(p.getScale(), 1024.0);
  for (double v : enc.decodeDouble(p))
    EXPECT_EQ(v, 3.0);
  const PTile q = u.encode(-0.25, 5, 2.0);
  EXPECT_EQ(q.getChainIndex(), 5);
  // At scale 2 the scaled value is -0.5, not an integer; exact equality holds because the mockup
  // does not round it.
  for (double v : enc.decodeDouble(q))
    EXPECT_EQ(v, -0.25);
  // A scale-1 plaintext multiplied raw keeps the ciphertext's scale.
  const PTile one = u.getScale1Encoding({1, 0}, -1);
  // A chain index of -1 stands for the top of the chain, for this encoding and for the encryption
  // below, so the two tiles can be multiplied.
  EXPECT_EQ(one.getChainIndex(), he->getTopChainIndex());
  EXPECT_EQ(one.getScale(), 1.0);
  CTile c = test::bsEncrypt(*he, test::bsValues(8), -1);
  const double before = c.getScale();
  c.multiplyPlainRaw(one);
  EXPECT_EQ(c.getScale(), before);
  EXPECT_EQ(u.getRequiredScaleOfMultipliedPTile(123.0, 9), he->getDefaultScale());
}

// Row 0 of the decoding matrix holds the roots; encoding columns c and c + n are conjugate;
// the decoding and encoding matrices invert each other on real data.
TEST_F(BootstrapObjectTest, MatrixEntries)
{
  const int n = 8;
  auto he = bsMockup(n, 20);
  const SealBootstrapUtils u(*he, bsConfig(true, true, true, false), 0);
  const DecodingMatrix dec(u);
  const EncodingMatrix encm(u);
  for (int col = 0; col < 2 * n; ++col)
    EXPECT_EQ(dec.getter(0, col), u.getRootsOfUnity()[static_cast<std::size_t>(col)]);
  for (int r = 0; r < 2 * n; ++r)
    for (int c = 0; c < n; ++c)
      EXPECT_NEAR(std::abs(encm.getter(r, c) - std::conj(encm.getter(r, c + n))), 0, 1e-15);
  EXPECT_THROW(dec.getter(n, 0), std::runtime_error);
  const DecodingRealsMatrix reals(u);
  EXPECT_THROW(reals.getter(n, 0), std::runtime_error);
  EXPECT_THROW(reals.getter(0, n), std::runtime_error);
  EXPECT_EQ(reals.getter(3, 0), u.zeta(3, 0));
  // Encoding then decoding a vector returns it: sum_c D[j][c] (sum_k E[c][k] z_k + conj).
  const auto z = test::bsValues(n, true);
  for (int j = 0; j < n; ++j) {
    std::complex<double> back = 0;
    // Columns k and k + n are conjugate, so each coefficient is a value plus its own conjugate and
    // comes out real, even though z is complex. The 2n real coefficients then carry the n complex
    // slots.
    for (int c = 0; c < 2 * n; ++c) {
      std::complex<double> coef = 0;
      for (int k = 0; k < n; ++k)
        coef += encm.getter(c, k) * z[static_cast<std::size_t>(k)] +
                encm.getter(c, k + n) * std::conj(z[static_cast<std::size_t>(k)]);
      back += dec.getter(j, c) * coef;
    }
    EXPECT_NEAR(std::abs(back - z[static_cast<std::size_t>(j)]), 0, 1e-13);
  }
}

} // namespace
} // namespace orvane
