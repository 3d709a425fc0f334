/*
 * Checks how SEAL-CKKS plaintexts are encoded, moved between chain indices, rotated, saved,
 * measured and printed, down to their integer coefficients. A test typically encodes known values
 * into a plaintext, applies one operation, then decodes and compares the slots, along with the
 * chain index and scale the plaintext reports. Many tests share one context of 512 slots whose top
 * chain index is 3, and a second shared context covers the case without accurate scaling. Because
 * those contexts are shared, a test that changes the default scale does so on an encoder it builds
 * itself. Tests that need exact sizes create a context of their own.
 */
#include "SealTestUtils.h"
#include "hebase/CTile.h"
#include "hebase/PTile.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/PrintOptions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <sstream>

namespace orvane::test {
namespace {

// Largest absolute slot error after decoding with the plaintext's own context. Only the first
// expected.size() slots are compared, so {0.75} checks slot 0 alone. Passing more values than
// there are slots makes got.at throw instead of reading past the end.
double maxPlainError(const SealCkksPlaintext& p, const std::vector<double>& expected)
{
  const std::vector<double> got = p.getHeContext().getEncoder()->decodeDouble(p);
  double err = 0;
  for (std::size_t i = 0; i < expected.size(); ++i)
    err = std::max(err, std::abs(got.at(i) - expected[i]));
  return err;
}

// ---------------------------------------------------------------- encoder

TEST(SealCkksEncoderTest, DefaultScaleRule)
{
  const SealCkksContext& he = sharedContext();
  // A local encoder, so the default scale set below does not leak into the encoder that other
  // tests get from the shared context.
  SealCkksEncoder enc(he);
  SealCkksPlaintext p(he);
  for (int ci = 0; ci <= 3; ++ci) {
    enc.encode(p, 0.5, ci);
    EXPECT_EQ(p.getScale(), he.getAccurateScale(ci));
    EXPECT_EQ(p.getChainIndex(), ci);
  }
  // An explicit default scale replaces the per-index rule: the same 2^30 is then reported at chain
  // indices 0 to 3 and used by encode, until it is restored.
  enc.setDefaultScale(std::ldexp(1.0, 30));
  for (int ci = 0; ci <= 3; ++ci)
    EXPECT_EQ(enc.getDefaultScale(ci), std::ldexp(1.0, 30));
  enc.encode(p, 0.5, 2);
  EXPECT_EQ(p.getScale(), std::ldexp(1.0, 30));
  enc.restoreDefaultScale();
  EXPECT_EQ(enc.getDefaultScale(2), he.getAccurateScale(2));
  enc.setDefaultScale(std::ldexp(1.0, 30));
  // A negative scale acts like restoreDefaultScale: the 2^30 set just before is dropped and index
  // 1 reports its accurate scale again.
  enc.setDefaultScale(-1.0);
  EXPECT_EQ(enc.getDefaultScale(1), he.getAccurateScale(1));

  // Without accurate scaling the default does not depend on the chain index: both the bottom and
  // index 3 give 2^40.
  SealCkksEncoder plainEnc(sharedContextNoAccurate());
  EXPECT_EQ(plainEnc.getDefaultScale(0), std::ldexp(1.0, 40));
  EXPECT_EQ(plainEnc.getDefaultScale(3), std::ldexp(1.0, 40));
}

TEST(SealCkksEncoderTest, EncodeAndDecode)
{
  const SealCkksContext& he = sharedContext();
  SealCkksEncoder enc(he);
  SealCkksPlaintext p(he);
  enc.encode(p, 1.25, 2);
  // A single value is encoded into every slot, hence 512 copies of 1.25 are expected and not one
  // value followed by zeros.
  EXPECT_LT(maxPlainError(p, std::vector<double>(512, 1.25)), 1e-9);
  EXPECT_EQ(enc.decodeDouble(p).size(), 512u);
  EXPECT_EQ(enc.decodeComplex(p).size(), 512u);

  // Fewer values than slots are padded with zeros; more are refused.
  enc.encode(p, std::vector<double>{1.0, 2.0}, 1);
  std::vector<double> padded(512, 0.0);
  padded[0] = 1.0;
  padded[1] = 2.0;
  EXPECT_LT(maxPlainError(p, padded), 1e-9);
  EXPECT_EQ(
      errorOf([&] { enc.encode(p, std::vector<double>(513, 1.0), 1); }),
      "values_size is too large: 513 values for 512 slots; give at most 512 values per ciphertext (or "
      "use a context with more slots), or encode larger data with a TTEncoder, which spreads it over several tiles");
  EXPECT_EQ(p.getChainIndex(), 1);

  // An integer is encoded exactly as the equal double.
  SealCkksPlaintext fromInt(he);
  SealCkksPlaintext fromDouble(he);
  enc.encode(fromInt, 7, 2);
  enc.encode(fromDouble, 7.0, 2);
  std::ostringstream a;
  std::ostringstream b;
  // Comparing the saved bytes is stricter than comparing decoded values, which would hide a
  // difference of a few units in the coefficients.
  fromInt.save(a);
  fromDouble.save(b);
  EXPECT_EQ(a.str(), b.str());

  // The top index here is 3. Index 5 and index 4 are both refused, but this message is pinned only
  // for 5, while 4 must raise an assert_error.
  EXPECT_EQ(errorOf([&] { enc.encode(p, 1.0, 5); }), "illegal chain index count");
  EXPECT_THROW(enc.encode(p, 1.0, 4), assert_error);
  EXPECT_THROW(enc.setDecryptAddedNoiseEnabled(true), std::runtime_error);
}

// Values the encoder cannot take are named by index, value and fix; the plaintext is unchanged.
TEST(SealCkksEncoderTest, RefusedValuesAreNamed)
{
  const SealCkksContext& he = sharedContext();
  SealCkksEncoder enc(he);
  SealCkksPlaintext p(he);
  // Valid contents at chain index 1. The rows below all try to encode at index 2, so a refused
  // call that had already touched the plaintext would show up as a changed index.
  enc.encode(p, std::vector<double>{1.0, 2.0}, 1);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::string notFinite = "encoded values are not finite: index ";
  const std::string fix = "; only finite values can be encrypted: remove or replace the missing and infinite values";
  const std::string tooLarge = "encoded values are too large: ";
  // Each row gives a call that must fail, the exact beginning of its message and a piece that must
  // occur somewhere in it. The bit counts in between depend on the context's primes and scale, so
  // they are not pinned.
  const struct
  {
    std::string name;
    std::function<void()> encode;
    std::string start;
    std::string end;
  } rows[] = {
      {"nan in a list",
       [&] {
         enc.encode(p, std::vector<double>{1.0, nan, 3.0}, 2);
       },
       notFinite + "1 holds nan" + fix, ""},
      {"-inf in a complex list",
       [&] {
         // The real part of the third value is finite; an infinite imaginary part alone is enough
         // for refusal, and the message shows the whole complex number.
         enc.encode(p, std::vector<std::complex<double>>{{1, 0}, {2, 0}, {0, -inf}}, 2);
       },
       notFinite + "2 holds (0-infj)" + fix, ""},
      {"inf in every slot", [&] { enc.encode(p, std::vector<double>(512, inf), 2); }, notFinite + "0 holds inf" + fix,
       ""},
      {"a list beyond the modulus",
       [&] {
         // The largest value is chosen by magnitude: -1e300 at index 1 is reported although 3.0 is
         // greater as a signed number.
         enc.encode(p, std::vector<double>{1.0, -1e300, 3.0}, 2);
       },
       tooLarge + "index 1 holds -1e+300 (the largest); at chain index 2 a value times the scale (2^",
       "bits), which bounds magnitudes by about 2^"},
      {"a constant beyond the modulus", [&] { enc.encode(p, 1e300, 2); },
       tooLarge + "the value is 1e+300; at chain index 2 a value times the scale (2^", ": scale the values down"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Only std::invalid_argument is asked for here, so the error type is part of what callers can
    // rely on, as well as the text.
    const std::string text = errorOf<std::invalid_argument>(row.encode);
    EXPECT_EQ(text.substr(0, row.start.size()), row.start) << text;
    EXPECT_NE(text.find(row.end), std::string::npos) << text;
    EXPECT_EQ(p.getChainIndex(), 1);
  }
}

TEST(SealCkksEncoderTest, EncryptDecryptComplex)
{
  const SealCkksContext& he = sharedContext();
  SealCkksEncoder enc(he);
  std::vector<std::complex<double>> vals{{0.5, -1}, {2, 0.25}, {-3, 3}};
  SealCkksCiphertext c(he);
  enc.encodeEncrypt(c, vals, 3);
  EXPECT_EQ(c.getChainIndex(), 3);
  EXPECT_EQ(c.getScale(), he.getAccurateScale(3));
  const auto got = enc.decryptDecodeComplex(c);
  // Only the three supplied slots are compared. The tolerance is TOL and not the 1e-9 used for
  // plaintexts, since encryption adds noise.
  for (std::size_t i = 0; i < vals.size(); ++i)
    EXPECT_LT(std::abs(got[i] - vals[i]), TOL);
}

// ---------------------------------------------------------------- plaintext

TEST(SealCkksPlaintextTest, RaisingTheChainIndexReencodes)
{
  const SealCkksContext& he = sharedContext();
  const std::vector<double> a = testValues(512);
  SealCkksPlaintext p(he);
  // Starts at the bottom, where only one prime is present, so the raise has to produce residues
  // for three more primes.
  he.getEncoder()->encode(p, a, 0);
  p.setChainIndex(3);
  EXPECT_EQ(p.getChainIndex(), 3);
  EXPECT_EQ(p.getScale(), he.getAccurateScale(3));
  EXPECT_LT(maxPlainError(p, a), 1e-9);
  // Down again: it follows accurate scaling, so it is re-encoded onto the accurate scale.
  p.setChainIndex(1);
  EXPECT_EQ(p.getChainIndex(), 1);
  EXPECT_EQ(p.getScale(), he.getAccurateScale(1));
  EXPECT_LT(maxPlainError(p, a), 1e-9);
  // Both ends of the range are refused, but differently: a negative index names the requested
  // value, while one above the top index 3 raises an assertion.
  EXPECT_EQ(errorOf([&] { p.setChainIndex(-2); }), "cannot set the chain index below zero, and asked to set to -2");
  EXPECT_THROW(p.setChainIndex(4), assert_error);
}

// Rotation permutes the encoded slots exactly: the decoded values are the rotated input (complex
// values, so a conjugation in place of a rotation would show), scale and chain index kept.
TEST(SealCkksPlaintextTest, RotationIsTheSlotRotation)
{
  const SealCkksContext& he = sharedContext();
  const int n = he.slotCount();
  std::vector<std::complex<double>> a(static_cast<std::size_t>(n));
  for (int j = 0; j < n; ++j)
    a[static_cast<std::size_t>(j)] = {std::sin(j * 0.37), std::cos(j * 0.11)};
  // The amounts cover small steps, a negative one, the largest step below a full turn, more than
  // two turns and none. With n = 512, -3 acts as 509 and 2n + 7 = 1031 acts as 7.
  for (int amount : {1, 5, -3, n - 1, 2 * n + 7, 0}) {
    SCOPED_TRACE(amount);
    SealCkksPlaintext p(he);
    he.getEncoder()->encode(p, a, 2);
    const double scale = p.getScale();
    p.rotate(amount);
    EXPECT_EQ(p.getChainIndex(), 2);
    EXPECT_EQ(p.getScale(), scale);
    const std::vector<std::complex<double>> got = he.getEncoder()->decodeComplex(p);
    double err = 0;
    // A positive amount moves values towards lower slots: after rotate(5), slot 0 holds a[5]. The
    // double modulo is needed because % keeps the sign in C++: for j = 0 and amount -3 it turns -3
    // into 509.
    for (int j = 0; j < n; ++j)
      err = std::max(
          err, std::abs(got[static_cast<std::size_t>(j)] - a[static_cast<std::size_t>((((j + amount) % n) + n) % n)]));
    EXPECT_LT(err, 1e-9);
  }
  // A plaintext that was never encoded has no slots to permute, and rotating it must be accepted.
  SealCkksPlaintext empty(he);
  EXPECT_NO_THROW(empty.rotate(1));
}

TEST(SealCkksPlaintextTest, LoweringKeepsAnExplicitScale)
{
  const SealCkksContext& he = sharedContext();
  SealCkksEncoder enc(he);
  // A scale set by hand does not match the accurate scale of index 3, so the plaintext does not
  // follow accurate scaling. Lowering it must then keep 2^35, and not move it to the accurate
  // scale of the new index.
  enc.setDefaultScale(std::ldexp(1.0, 35));
  SealCkksPlaintext p(he);
  enc.encode(p, 0.75, 3);
  EXPECT_FALSE(p.followsAccurateScaling());
  p.setChainIndex(1);
  EXPECT_EQ(p.getScale(), std::ldexp(1.0, 35));
  EXPECT_LT(maxPlainError(p, {0.75}), 1e-9);

  const SealCkksContext& plain = sharedContextNoAccurate();
  SealCkksPlaintext q(plain);
  plain.getEncoder()->encode(q, 0.75, 3);
  q.setChainIndex(0);
  EXPECT_EQ(q.getScale(), std::ldexp(1.0, 40));
  EXPECT_LT(maxPlainError(q, {0.75}), 1e-9);
  // The question only makes sense on a context with accurate scaling; elsewhere it asserts and
  // does not answer false.
  EXPECT_THROW(q.followsAccurateScaling(), assert_error);
}

TEST(SealCkksPlaintextTest, PropertiesAndPersistence)
{
  const SealCkksContext& he = sharedContext();
  SealCkksPlaintext p(he);
  // A plaintext that was never encoded counts as all zeroes, just like one that encodes 0.0.
  EXPECT_TRUE(p.isAllZeroes());
  he.getEncoder()->encode(p, 0.0, 2);
  EXPECT_TRUE(p.isAllZeroes());
  he.getEncoder()->encode(p, testValues(512), 2);
  EXPECT_FALSE(p.isAllZeroes());
  // 512 slots need 1024 coefficients, chain index 2 means three primes, and each residue takes 8
  // bytes: 1024 * 3 * 8 = 24576, written here as 16 bytes per slot and prime.
  EXPECT_EQ(p.getEstimatedMemoryUsageBytes(), 512 * 3 * 16);

  std::stringstream s;
  const std::streamoff written = p.save(s);
  // Zstandard: well below the 3 x 1024 words of the body.
  EXPECT_LT(written, 3 * 1024 * 8);
  SealCkksPlaintext q(he);
  // load returns the number of bytes it consumed, which must equal what save reported; otherwise
  // data stored after the plaintext in the same stream would be read from the wrong place.
  EXPECT_EQ(q.load(s), written);
  EXPECT_EQ(q.getChainIndex(), 2);
  EXPECT_EQ(q.getScale(), p.getScale());
  EXPECT_LT(maxPlainError(q, testValues(512)), 1e-9);
  std::stringstream garbage("not a plaintext at all");
  // A failed load must leave the target as it was: q still reports the chain index it had from the
  // good load.
  EXPECT_ANY_THROW(q.load(garbage));
  EXPECT_EQ(q.getChainIndex(), 2);
}

TEST(SealCkksPlaintextTest, EstimatedMemoryOf4096SlotsAtChainIndexZero)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(4096, 1, 40, 20);
  // This test only encodes, so no public functions are requested.
  req.publicFunctions.clear();
  auto he = makeSeal(req);
  // N words per prime; a value repeated in every slot is held compact, one word per prime.
  std::vector<double> ramp(4096);
  for (std::size_t i = 0; i < ramp.size(); ++i)
    ramp[i] = static_cast<double>(i) / 4096;
  // 4096 slots mean 8192 coefficients, so one prime at chain index 0 takes 8192 * 8 = 65536 bytes.
  // Only a value that fills every slot is compact: 4096 copies of 0.75 take 8 bytes, but 4095
  // copies leave a padded zero in the last slot and need the full form.
  const std::vector<std::pair<std::vector<double>, int64_t>> rows = {{ramp, 65536},
                                                                     {{0.5, 0.25}, 65536},
                                                                     {std::vector<double>(4096, 0.75), 8},
                                                                     {std::vector<double>(4095, 0.75), 65536}};
  for (const auto& [vals, bytes] : rows) {
    SCOPED_TRACE(vals.size());
    SealCkksPlaintext p(*he);
    he->getEncoder()->encode(p, vals, 0);
    EXPECT_EQ(p.getEstimatedMemoryUsageBytes(), bytes);
  }
  SealCkksPlaintext scalar(*he);
  he->getEncoder()->encode(scalar, 1.0, 0);
  EXPECT_EQ(scalar.getEstimatedMemoryUsageBytes(), 8);
}

// A constant plaintext held compact acts as its full form: products, sums, rotation, decoding
// and a save/load round trip.
TEST(SealCkksPlaintextTest, ConstantActsAsItsFullForm)
{
  // 64 slots and a top chain index of 2, so a compact constant here is three words, one for each
  // prime.
  auto he = makeSeal(HeConfigRequirement::insecure(64, 2, 40, 20));
  const std::shared_ptr<AbstractEncoder> enc = he->getEncoder();
  std::vector<double> x(64);
  for (std::size_t i = 0; i < x.size(); ++i)
    x[i] = 0.01 * static_cast<double>(i) - 0.3;
  SealCkksPlaintext constant(*he);
  enc->encode(constant, std::vector<double>(64, -0.75), 2);
  EXPECT_EQ(constant.getEstimatedMemoryUsageBytes(), 3 * 8);
  // Every slot holds the same value, so rotating by any amount must change nothing in the decoded
  // result.
  constant.rotate(5);
  for (double v : enc->decodeDouble(constant))
    EXPECT_NEAR(v, -0.75, 1e-9);

  SealCkksCiphertext c(*he);
  enc->encodeEncrypt(c, x, 2);
  // Product and sum work on copies, so both start from the same fresh encryption of x.
  SealCkksCiphertext product(c);
  product.multiplyPlain(constant);
  SealCkksCiphertext sum(c);
  sum.addPlain(constant);
  const std::vector<double> p = enc->decryptDecodeDouble(product);
  const std::vector<double> s = enc->decryptDecodeDouble(sum);
  for (std::size_t i = 0; i < x.size(); ++i) {
    // The tolerance is looser than the 1e-9 above because these values went through encryption,
    // whose noise a bare plaintext does not have.
    EXPECT_NEAR(p[i], -0.75 * x[i], 1e-5);
    EXPECT_NEAR(s[i], x[i] - 0.75, 1e-5);
  }

  std::stringstream bytes;
  constant.save(bytes);
  SealCkksPlaintext loaded(*he);
  loaded.load(bytes);
  // The compact form survives the round trip: the loaded plaintext still takes 24 bytes and is not
  // expanded to one word per coefficient.
  EXPECT_EQ(loaded.getEstimatedMemoryUsageBytes(), 3 * 8);
  EXPECT_EQ(loaded.getChainIndex(), 2);
  for (double v : enc->decodeDouble(loaded))
    EXPECT_NEAR(v, -0.75, 1e-9);
}

// ---------------------------------------------------------------- coefficient inspection

TEST(SealCkksPlaintextTest, CrtReconstructsCentredIntegers)
{
  const std::vector<uint64_t> m{1099511590913ULL, 1099511592961ULL};
  // The product of two primes of about 40 bits does not fit 64 bits, so the expected values are
  // computed in 128-bit integers.
  const __int128 product = static_cast<__int128>(m[0]) * m[1];
  // Maps r to its residue in [0, p) for each prime. The remainder of a negative r is negative, so
  // p is added before the second modulo: -5 becomes p - 5.
  auto residues = [&](__int128 r) {
    std::vector<uint64_t> res;
    for (uint64_t p : m)
      res.push_back(static_cast<uint64_t>(((r % p) + p) % p));
    return res;
  };
  EXPECT_EQ(SealCkksPlaintext::crt(residues(-5), m).str(), "-5");
  // M is odd, so the division rounds down and half is the largest value of the centred range; the
  // next integer up must come back negative.
  const __int128 half = product / 2;
  EXPECT_EQ(SealCkksPlaintext::crt(residues(half), m).str(), "604462870401918001181696");
  // M/2 + 1 wraps to M/2 + 1 - M.
  EXPECT_EQ(SealCkksPlaintext::crt(residues(half + 1), m).str(), "-604462870401918001181696");
  // Fewer residues than primes are accepted and only as many primes are used: {3} gives 3 and an
  // empty list gives 0. More residues than primes is an error.
  EXPECT_EQ(SealCkksPlaintext::crt({3}, m), BigInt(3));
  EXPECT_EQ(SealCkksPlaintext::crt({}, m), BigInt(0));
  EXPECT_THROW(SealCkksPlaintext::crt({1, 2, 3}, m), std::invalid_argument);
  // Four primes (M of 203 bits): r = -(2^150 + 12345), beyond 128 bits, comes back exactly
  // from its residues (computed in exact integer arithmetic).
  const std::vector<uint64_t> m4{2305843009213693951ULL, 1099511590913ULL, 1099511592961ULL, 4611686018427387847ULL};
  const std::vector<uint64_t> r4{2305843008945246150ULL, 1021328443036ULL, 148694248774ULL, 4611685800390676366ULL};
  EXPECT_EQ(SealCkksPlaintext::crt(r4, m4).str(), "-1427247692705959881058285969449495136382758969");
}

TEST(SealCkksPlaintextTest, GcdExtendedKnownAnswers)
{
  struct Case
  {
    const char* name;
    BigInt a, b;
    const char *g, *x, *y;
  };
  // 2^64 does not fit in a uint64_t, so it is built as a BigInt from 2^63 times 2.
  const BigInt two64 = BigInt(uint64_t{1} << 63) * 2;
  const BigInt m127 = BigInt(uint64_t{1} << 63) * (uint64_t{1} << 63) * 2 - 1; // 2^127 - 1
  // Each row holds a, b, their gcd g and the exact factors x and y with a*x + b*y = g. For 240 and
  // 46 that is 240 * -9 + 46 * 47 = -2160 + 2162 = 2. Such factors are not unique, so the rows fix
  // which pair is returned, and g stays positive for a negative input.
  const std::vector<Case> cases = {
      {"aZero", 0, 7, "7", "0", "1"},
      {"small", 240, 46, "2", "-9", "47"},
      {"smallSwapped", 46, 240, "2", "47", "-9"},
      {"negativeA", -12, 18, "6", "1", "1"},
      {"mersennePrimes", m127, (uint64_t{1} << 61) - 1, "1", "-74382032555280450",
       "5488425272918362311545171852291803201"},
      {"beyond64Bits", two64 * 3, two64 * 5, "18446744073709551616", "2", "-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BigInt g, x, y;
    SealCkksPlaintext::gcd_extended(c.a, c.b, g, x, y);
    EXPECT_EQ(g.str(), c.g);
    EXPECT_EQ(x.str(), c.x);
    EXPECT_EQ(y.str(), c.y);
    // Checks the identity itself, independently of the strings in the table.
    EXPECT_EQ(c.a * x + c.b * y, g);
  }
  // The results may alias the inputs.
  BigInt a = 240, b = 46, y;
  // a receives the gcd and b the first factor while both are still inputs, so the function must
  // not write a result before it has finished reading them.
  SealCkksPlaintext::gcd_extended(a, b, a, b, y);
  EXPECT_EQ(a.str() + " " + b.str() + " " + y.str(), "2 -9 47");
}

TEST(SealCkksPlaintextTest, CoefficientListings)
{
  const SealCkksContext& he = sharedContext();
  const int n = 1024;
  SealCkksPlaintext zero(he);
  SealCkksEncoder enc(he);
  enc.encode(zero, 0.0, 2);
  // getCoefsCRT returns one row per coefficient, each holding a residue per prime.
  const std::vector<std::vector<uint64_t>> table = zero.getCoefsCRT();
  ASSERT_EQ(table.size(), 1024u);
  // The flat helpers use the other layout: one block of n residues per prime, so coefficient j
  // modulo prime k sits at k * n + j.
  std::vector<uint64_t> flat(n * 3, 0);
  EXPECT_TRUE(SealCkksPlaintext::equalCoefs(flat, n, 3));
  std::ostringstream zeroOut;
  SealCkksPlaintext::debugPrintArray(flat, n, 3, zeroOut);
  // Neighbouring coefficients with the same residues are merged into one range, and *3 says that
  // the value is the same for all three primes. With a single prime, as below, the factor is left
  // out.
  EXPECT_EQ(zeroOut.str(), "  coef[0-1023]=0*3\n");
  std::ostringstream single;
  SealCkksPlaintext::debugPrintArray(std::vector<uint64_t>(n, 0), n, 1, single);
  EXPECT_EQ(single.str(), "  coef[0-1023]=0\n");

  // A real constant: only coefficient 0 is non-zero in every block.
  SealCkksPlaintext one(he);
  // With scale 8 the constant 1.0 becomes the integer 8 in coefficient 0, small enough to have the
  // same residue for every prime and easy to read in the expected text.
  enc.setDefaultScale(8.0);
  enc.encode(one, 1.0, 2);
  const auto coefs = one.getCoefsCRT();
  std::vector<uint64_t> blocks(n * 3, 0);
  // Transposes the rows of getCoefsCRT into the block layout that the flat helpers take.
  for (int k = 0; k < 3; ++k)
    for (int j = 0; j < n; ++j)
      blocks[k * n + j] = coefs[j][k];
  EXPECT_TRUE(SealCkksPlaintext::constCoefs(blocks, n, 3));
  // Coefficient 0 is 8 and the others are 0, so the blocks are those of a constant without having
  // all coefficients equal. The two predicates must not be confused.
  EXPECT_FALSE(SealCkksPlaintext::equalCoefs(blocks, n, 3));
  std::ostringstream constOut;
  SealCkksPlaintext::debugPrintArray(blocks, n, 3, constOut);
  EXPECT_EQ(constOut.str(), "  coef[0]=8*3\n  coef[1-1023]=0\n");

  std::ostringstream all;
  // -1 prints every coefficient with nothing skipped, while 0 still prints the last one, after an
  // ellipsis for the rest.
  one.printLongCoefs(-1, all);
  // rfind with position 0 can only match at the very start, so this is a prefix test.
  EXPECT_EQ(all.str().rfind("coefsCRT:\n  coefCRT[0]=8\n  coefCRT[1]=0\n", 0), 0u);
  EXPECT_FALSE(contains(all.str(), " ... "));
  std::ostringstream last;
  one.printLongCoefs(0, last);
  EXPECT_EQ(last.str(), "coefsCRT:\n ... \n  coefCRT[1023]=0\n");

  // Copies the first five words of the raw array, so the first is coefficient 0 of the first
  // prime, the 8 from above.
  const auto copy = SealCkksPlaintext::getLongArray(blocks.data(), 5);
  EXPECT_EQ(copy->size(), 5u);
  EXPECT_EQ((*copy)[0], 8u);
}

TEST(SealCkksPlaintextTest, DetailedPrints)
{
  const SealCkksContext& he = sharedContext();
  SealCkksPlaintext p(he);
  he.getEncoder()->encode(p, std::vector<double>{0.5, -0.25}, 2);
  // The print options are returned by reference and outlive the test, so they are saved first and
  // put back after the print to keep later tests independent.
  PrintOptions& opts = getPrintOptions();
  const PrintOptions saved = opts;
  opts.numPrintedElements = 2;
  std::ostringstream out;
  p.debugPrint("t", VERBOSITY_EXTRA_DETAILED, out);
  opts = saved;
  const std::string text = out.str();
  EXPECT_TRUE(contains(text, "SEAL-CKKS Plaintext t"));
  EXPECT_TRUE(contains(text, "chain index        : 2\n"));
  EXPECT_TRUE(contains(text, "coefs (pre-NTT):\n"));
  EXPECT_TRUE(contains(text, "post remod coefs:\n"));
  // The two-prime reconstruction agrees with every prime: no coefficient is reported.
  EXPECT_FALSE(contains(text, "ERROR:"));
  // Residues of negative coefficients reconstruct with F = -1.
  EXPECT_TRUE(contains(text, "max abs(m)  :1\n"));
  EXPECT_TRUE(contains(text, "coefsCRT:\n"));
}

// An empty tile has no level to decode or decrypt at: it prints its header and no values,
// at every verbosity.
TEST(SealCkksPlaintextTest, EmptyTilesPrintWithoutValues)
{
  const SealCkksContext& he = sharedContext();
  // Tiles that were never encoded or encrypted report chain index -1 and log scale 0.
  const PTile p(he);
  const CTile c(he);
  EXPECT_EQ(p.toString(VERBOSITY_LOW), "PTile CI=-1, logscale=0\n");
  EXPECT_EQ(c.toString(VERBOSITY_LOW), "CTile CI=-1, logscale=0\n");
  const std::string emptyValues = " CI=-1, logscale=0, bit usage=-inf, max value=0\n\n";
  // From regular verbosity on, the header also carries bit usage and maximum value. With no
  // contents these are -inf and 0, and the more detailed levels must add nothing to them.
  for (Verbosity v : {VERBOSITY_REGULAR, VERBOSITY_DETAILED, VERBOSITY_EXTRA_DETAILED}) {
    EXPECT_EQ(p.toString(v), "PTile" + emptyValues) << v;
    EXPECT_EQ(c.toString(v), "CTile" + emptyValues) << v;
  }
}

} // namespace
} // namespace orvane::test
