// SealBootstrapUtils: approximate reduction modulo the first prime (Chebyshev sine and cosine,
// the power of exp(i pi x), twice its imaginary part) and the tools around it.

#include "math/bootstrap/SealBootstrapUtils.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/TimerSection.h"
#include "hebase/mockup/DebugCiphertext.h"
#include "hebase/mockup/DebugContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/MockupEncoder.h"
#include "hebase/utils/FileUtils.h"
#include "math/bootstrap/PatersonStockmeyerChHe.h"

#include <cmath>
#include <complex>
#include <fstream>
#include <iostream>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane {

namespace {

// A line of 53 "=".
void modTraceRule() { std::cout << std::string(53, '=') << std::endl; }

// Prints the slot-0 values of c: the mock half when there is one, then the decrypted value and
// the chain index.
void modTraceValues(const SealBootstrapUtils& utils, const CTile& c, const std::string& step)
{
  // An empty mock vector means the tile carries no mock half, and that alone selects between the
  // two output forms below.
  const std::vector<std::complex<double>> mock = utils.decryptDecodeComplexMockup(c);
  const std::vector<std::complex<double>> actual = Encoder(c.getHeContext()).decryptDecodeComplex(c);
  if (!mock.empty()) {
    std::cout << step << " C       mock      : " << mock[0] << std::endl;
    std::cout << "           actual    : " << actual[0] << std::endl;
  } else {
    std::cout << step << " C       actual    : " << actual[0] << std::endl;
  }
  std::cout << "           CI        : " << c.getChainIndex() << std::endl;
}

// Refuses a traced input whose slots leave [-0.5, 0.5] (the sine step would wrap).
void modCheckRange(const CTile& c, double q, int R, double r1)
{
  // The tile tested here holds the scaled x = 2c/(qR), so the bound 0.5 on x stands for |c| <=
  // qR/4. Real parts alone are tested, and the first slot out of range throws after printing the
  // values that led to it.
  const std::vector<std::complex<double>> s = Encoder(c.getHeContext()).decryptDecodeComplex(c);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const double a = std::abs(s[i].real());
    if (a > 0.5) {
      std::cout << "s[" << i << "] = " << s[i].real() << std::endl;
      std::cout << "abs(s[" << i << "]) = " << a << std::endl;
      std::cout << "q = " << q << std::endl;
      std::cout << "R = " << R << std::endl;
      std::cout << "r1 = 2/qR = " << r1 << std::endl;
      throw std::runtime_error("mod1 abs(cis input)>0.5: " + std::to_string(a));
    }
  }
}

// The 44 coefficients (degree 0 to 43) of the fixed reduction polynomial.
const std::vector<double>& modEstimatePolynomial()
{
  // Lowest degree first, the order polyEvalCoefFirst and polyEvalPlainHorner expect. The
  // coefficients go with the shrink by 1/(3 * 2^30) and the final 2^20 in
  // modInPlaceViaPolyEstimate and must change together with them: the linear term gives 3072 * c /
  // (3 * 2^30) * 2^20, which is about c.
  static const std::vector<double> coefs{
      3.8039698423301705e-10, 3072.000002062379,   -0.003576560783332004, -5.641932698771097,  -46.3938668170213,
      -3998809.4363494436,    1700.6656663007545,  82605046.08938633,     -23912.379514041146, -635994031.6742617,
      153742.6563423743,      1765845926.7376971,  -352243.0862287792,    712391029.1866399,   -647028.3929662436,
      -5232693541.106179,     3269128.431611211,   -10245393056.885593,   4325260.908826019,   -2488950497.4556417,
      -30276063.328252073,    31541345453.872326,  31393265.620144237,    94473781726.3248,    -38224199.815363966,
      147314734565.6062,      161081417.61648062,  55334523862.938126,    -21252250.274642162, -464360406837.3972,
      -489462256.56411886,    -1767444586437.9358, 793107023.5172682,     -3651472871730.8115, -270919461.36364347,
      -3404875212598.8623,    -6384169109.694547,  7885601397285.51,      6218433283.155995,   44884750479852.92,
      27123659233.126328,     83101956858725.16,   -36610385852.60687,    -211538119253962.66};
  return coefs;
}

} // namespace

// Passing R explicitly makes modInPlace derive both factors from the q given here instead of
// taking r1 and r2, which the constructor computed from firstMod.
void SealBootstrapUtils::modInPlaceForBootstrap(CTile& c, double q, bool verbose) const
{
  const TimerSection section("modInPlaceForBootstrap");
  modInPlace(c, q, verbose, R);
}

// Replaces c by roughly c mod q, centred on zero, as q/(2 pi) * sin(2 pi c/q). The sine has period
// q in c, so multiples of q drop out, and near 0 it is almost linear: q = 100 and c = 301 give
// 15.9155 * sin(0.062832) = 0.9993 instead of 1. The error grows with the distance to the nearest
// multiple of q, so the remainder has to be small against q.
void SealBootstrapUtils::modInPlace(CTile& c, double q, bool verbose, int Ra) const
{
  const TimerSection section("modInPlace");
  int rr = R;
  double rr1 = r1;
  double rr2 = r2;
  // With Ra = -1 the stored R, r1 and r2 are used and q reaches nothing but the trace and the
  // range report, so it has to agree with firstMod. Another Ra recomputes both factors from q.
  if (Ra != -1) {
    rr = Ra;
    rr1 = 2.0 / (Ra * q);
    rr2 = q / (4 * std::numbers::pi);
  }
  if (verbose) {
    c.debugPrint("pre mod", VERBOSITY_REGULAR, std::cout);
    const std::vector<std::complex<double>> in = Encoder(he).decryptDecodeComplex(c);
    std::cout << "Computing " << in[0] << " mod " << q << std::endl;
    std::cout << "R=" << rr << std::endl;
    std::cout << "q=" << q << std::endl;
    std::cout << "r1=2/qR =" << rr1 << " encFactor=r1*scale =" << encodingFactor << std::endl;
    std::cout << "r2=q/2Pi=" << rr2 << "  decFactor=r2/2scale=" << decodingFactor << std::endl;
    std::cout << "verbose slot = " << 0 << std::endl;
    modTraceRule();
    std::cout << "1. input" << std::endl;
    modTraceValues(*this, c, "1.");
  }

  // 2. The factor 2/(qR), when the encoding material does not carry it.
  if (config.multiplyFactorsInMod) {
    // The plaintext scale is worked out from c's scale and chain index before the product, because
    // the rescale that follows divides the scale again. With the flag off, the tile must already
    // hold x = 2c/(qR) on entry.
    const double s = c.getScale();
    const int k = c.getChainIndex();
    const PTile p = encode(rr1, k, getRequiredScaleOfMultipliedPTile(s, k));
    c.multiplyPlain(p);
    c.rescale();
    if (verbose) {
      std::cout << "2. last*r1 (r1=" << rr1 << ")" << std::endl;
      modTraceValues(*this, c, "2.");
    }
  }
  if (verbose)
    modCheckRange(c, q, rr, rr1);

  // 3. cos(pi x) and sin(pi x).
  CTile cosT(he);
  CTile sinT(he);
  {
    // One precompute on x serves both evaluations. It is sized by ccos, so csin must not need more
    // terms than ccos has.
    const TimerSection spt("spt_hx");
    PatersonStockmeyerChHe ps(he, *this);
    ps.precompute(static_cast<int>(ccos.size()), c);
    cosT = ps.eval(ccos);
    sinT = ps.eval(csin);
  }
  if (verbose) {
    modTraceValues(*this, cosT, "3. cos");
    modTraceValues(*this, sinT, "   sin");
  }

  // 4. z = cos + i sin = exp(i pi x).
  CTile z(sinT);
  // A plaintext of scale 1 leaves the scale of z as it was, so cosT can be added right after. The
  // encoding of i is exact even at scale 1, since it is a single monomial of the ring.
  PTile p1 = getScale1Encoding(std::complex<double>(0, 1), -1);
  p1.setChainIndex(z.getChainIndex());
  z.multiplyPlainRaw(p1);
  z.add(cosT);
  if (verbose)
    modTraceValues(*this, z, "4. cis");

  // 5. z^R = exp(2 pi i c / q).
  {
    const TimerSection power("powInPlace");
    // With x = 2c/(qR), raising exp(i pi x) to the power R multiplies the angle by R and cancels
    // the R in x. The Chebyshev series therefore has to be accurate just on a short interval.
    powInPlace(z, rr);
  }
  if (verbose)
    z.debugPrint("ccis^R", VERBOSITY_REGULAR, std::cout);

  // 6. 2 Im(z) = -i z + conj(-i z).
  PTile pm = getScale1Encoding(std::complex<double>(0, -1), -1);
  pm.setChainIndex(z.getChainIndex());
  z.multiplyPlainRaw(pm);
  // For z = a + ib the tile now holds -i z = b - ia. Adding its conjugate b + ia cancels the
  // imaginary part and leaves 2b, that is 2 sin(2 pi c/q).
  CTile w(z);
  w.conjugate();
  z.add(w);
  c = z;
  if (verbose)
    c.debugPrint("img part", VERBOSITY_REGULAR, std::cout);

  // 7. The factor q/(4 pi), when the decoding material does not carry it.
  if (config.multiplyFactorsInMod) {
    // The 2 from the conjugate sum is why the factor is q/(4 pi) and not q/(2 pi). It is encoded
    // at c's present chain index, which the steps above have lowered.
    const PTile p = encode(rr2, c.getChainIndex(), c.getScale());
    c.multiplyPlain(p);
    if (verbose) {
      std::cout << "7. last*r2 (r2=" << rr2 << ")" << std::endl;
      modTraceValues(*this, c, "7.");
    }
  }
}

// Square and multiply: at the top of the loop the wanted power equals acc * c^d, with acc counted
// as 1 until it is set. For d = 13, acc = x and c = x^2, then c = x^4, then acc = x^5 and c = x^8,
// and the final product is x^13.
void SealBootstrapUtils::powInPlace(CTile& c, int d) const
{
  if (d < 0)
    throw std::runtime_error("d must be >= 0");
  if (d == 1)
    return;
  // The given tile is replaced by a fresh encryption of ones, so its former chain index is not
  // kept.
  if (d == 0) {
    Encoder(he).encodeEncrypt(c, std::vector<double>(static_cast<std::size_t>(n), 1.0), -1);
    return;
  }
  CTile acc(he);
  bool accSet = false;
  while (true) {
    if (d % 2 == 1) {
      if (!accSet) {
        acc = c;
        accSet = true;
      } else {
        // acc was taken before the later squarings of c and may sit at a higher chain index. It is
        // brought down to c's index before the two are multiplied.
        if (acc.getChainIndex() != c.getChainIndex())
          acc.setChainIndex(c.getChainIndex());
        acc.multiply(c);
      }
      c.multiply(c);
      --d;
    } else {
      c.multiply(c);
    }
    // d is even here and at least 2, so d < 4 means d = 2: the squaring just done covers it, and
    // what remains is acc * c.
    if (d < 4)
      break;
    d /= 2;
  }
  // For a power of two no odd step occurs, acc stays unset and c is already the result.
  if (accSet) {
    if (acc.getChainIndex() != c.getChainIndex())
      acc.setChainIndex(c.getChainIndex());
    c.multiply(acc);
  }
}

CTile SealBootstrapUtils::pow(const CTile& c, int d) const
{
  CTile res(c);
  powInPlace(res, d);
  return res;
}

// Multiplies the angle by n through log2(n) doublings, using sin 2A = 2 sin A cos A and cos 2A = 2
// cos^2 A - 1. For A = 60 degrees, (cos, sin) = (0.5, 0.866) becomes (-0.5, 0.866). The parameter
// n hides the member n, the slot count.
void SealBootstrapUtils::multiplyAngleInPlace(CTile& cosA, CTile& sinA, int n) const
{
  const int v = config.verbose;
  if (v > 0) {
    std::cout << "Computing cos/sin of angle times " << n << std::endl;
    cosA.debugPrint("input cosA", static_cast<Verbosity>(v), std::cout);
    sinA.debugPrint("input sinA", static_cast<Verbosity>(v), std::cout);
  }
  if (n < 1)
    throw std::runtime_error("n must be >= 1");
  // Checked before the first doubling, so a refused n leaves both tiles as given.
  if ((n & (n - 1)) != 0)
    throw std::runtime_error("n must be power of 2");
  int k = 1;
  while (n > 1) {
    // The sine goes first because it needs the cosine of the old angle, which the next lines
    // overwrite.
    sinA.multiply(cosA);
    sinA.add(sinA);
    cosA.multiply(cosA);
    cosA.add(cosA);
    // The 1 is encoded at the chain index and scale cosA has after its squaring, since a
    // subtraction needs operands that match in both.
    cosA.subPlain(encode(1, cosA.getChainIndex(), cosA.getScale()));
    k *= 2;
    if (v > 0) {
      sinA.debugPrint("sin(" + std::to_string(k) + "A)", static_cast<Verbosity>(v), std::cout);
      cosA.debugPrint("cos(" + std::to_string(k) + "A)", static_cast<Verbosity>(v), std::cout);
    }
    n /= 2;
  }
  if (v > 0) {
    std::cout << "Computed cos/sin of angle times " << 1 << std::endl;
    cosA.debugPrint("output cosA", static_cast<Verbosity>(v), std::cout);
    sinA.debugPrint("output sinA", static_cast<Verbosity>(v), std::cout);
  }
}

// Returns an empty vector for a tile that is not a DebugCiphertext, which callers take as "no mock
// half". For a debug tile the second context must be a MockupContext, otherwise the reference cast
// throws std::bad_cast.
std::vector<std::complex<double>> SealBootstrapUtils::decryptDecodeComplexMockup(const CTile& c) const
{
  const auto* debug = dynamic_cast<const DebugCiphertext*>(c.getImplPtr().get());
  if (debug == nullptr)
    return {};
  const auto& debugContext = dynamic_cast<const DebugContext&>(c.getHeContext());
  const auto& mockup = dynamic_cast<const MockupContext&>(debugContext.getHe2());
  return MockupEncoder(mockup).decryptDecodeComplex(*debug->getC2());
}

// Measures modInPlace on x = m * q + y for m from 0 to mMax and y from 0 to Z, both ends included,
// and writes a row per try to the file. Z = 1 with steps = 5 tries y = 0, 0.25, 0.5, 0.75 and 1.
// Returns the largest absolute error over the slots, or -1 when a negative mMax or Z leaves
// nothing to try.
double SealBootstrapUtils::searchMods(double q, double Z, int mMax, int Rs, int steps,
                                      const std::string& fileName) const
{
  if (steps < 1)
    throw std::invalid_argument("steps must be at least 1, got " + std::to_string(steps));
  std::ofstream out = FileUtils::openOfstream(fileName, std::ios::binary, std::ios::badbit);
  out << "x, m, logq, y, diff, mean, std" << std::endl;
  Encoder enc(he);
  double maxDiff = -1;
  double maxQ = 0;
  double maxY = 0;
  int maxM = 0;
  double sum = 0;
  double sumSquares = 0;
  long long count = 0;
  if (mMax >= 0 && Z >= 0) {
    // With one step only y = 0 is tried.
    const double step = steps > 1 ? Z / (steps - 1) : 0;
    for (int m = 0; m <= mMax; ++m) {
      for (int j = 0; j < steps; ++j) {
        // The last j * step may round to just above Z and is then dropped. A step of 0 would
        // repeat y = 0, so one try is enough.
        const double y = j * step;
        if (y > Z || (j > 0 && step == 0))
          break;
        const double x = m * q + y;
        std::cout << "x=" << x << " m=" << m << " q=" << q << " y=" << y << " maxDiffBefore=" << maxDiff;
        out << x << ", " << m << ", " << q << ", " << y << ", ";
        CTile c(he);
        enc.encodeEncrypt(c, std::vector<double>(static_cast<std::size_t>(n), x), -1);
        modInPlace(c, q, false, Rs);
        const std::vector<double> res = enc.decryptDecodeDouble(c);
        double tryMax = 0;
        for (double r : res) {
          const double e = r - y;
          tryMax = std::max(tryMax, std::abs(e));
          // maxDiff starts at -1, so even an error of 0 is recorded together with its q, m and y.
          if (std::abs(e) > maxDiff) {
            maxDiff = std::abs(e);
            maxQ = q;
            maxM = m;
            maxY = y;
          }
          // Absolute errors feed the mean, while the squares give a root mean square about zero,
          // printed as std.
          sum += std::abs(e);
          sumSquares += e * e;
          ++count;
        }
        std::cout << " maxDiffOfTry=" << tryMax << std::endl;
        enc.printErrorStats(c, std::vector<double>(static_cast<std::size_t>(n), y), out, true);
        out << std::endl;
      }
    }
  }
  out.close();
  std::cout << "For q=" << q << " Z=" << Z << " M=" << mMax << " R=" << Rs << std::endl;
  std::cout << "maximum diff is at q=" << maxQ << " m=" << maxM << " y=" << maxY << std::endl;
  std::cout << "diff max=" << maxDiff << " mean=" << (count > 0 ? sum / count : 0.0)
            << " std=" << (count > 0 ? std::sqrt(sumSquares / count) : 0.0) << std::endl;
  return maxDiff;
}

// Reduces c with a fixed polynomial: shrink, evaluate, enlarge. q appears in the printed line and
// nowhere else, because the constants are fixed. Each step decrypts and prints slot 0 beside the
// expected value.
void SealBootstrapUtils::modInPlaceViaPolyEstimate(CTile& c, double q) const
{
  Encoder enc(he);
  const std::vector<double>& coefs = modEstimatePolynomial();
  std::vector<std::complex<double>> actual = enc.decryptDecodeComplex(c);
  std::vector<double> expected(actual.size());
  // Rounding the real parts removes the encryption noise, which presumes that the slots hold
  // integers.
  for (std::size_t i = 0; i < actual.size(); ++i)
    expected[i] = std::round(actual[i].real());
  std::cout << "computing  " << expected[0] << " % " << q << std::endl;
  std::cout << "1. C       actual  : " << actual[0] << std::endl;
  std::cout << "           expected: " << expected[0] << std::endl;
  std::cout << "           level   : " << c.getChainIndex() << std::endl;

  const double shrink = 1.0 / (3.0 * std::ldexp(1.0, 30));
  PTile p(he);
  enc.encode(p, std::vector<double>(static_cast<std::size_t>(n), shrink), -1);
  c.multiplyPlain(p);
  std::vector<double> expected2(expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    expected2[i] = expected[i] * shrink;
  actual = enc.decryptDecodeComplex(c);
  std::cout << "2: C/(q*(mm+1)): expected  : " << expected2[0] << std::endl;
  std::cout << "           expected' : " << actual[0].real() << std::endl;
  std::cout << "           actual    : " << actual[0] << std::endl;

  c = polyEvalCoefFirst(coefs, c);
  std::vector<double> expected3(expected2.size());
  for (std::size_t i = 0; i < expected2.size(); ++i)
    expected3[i] = polyEvalPlainHorner(coefs, expected2[i]);
  // Starting from the decrypted value instead of the ideal one separates the error of the
  // polynomial step from the error already present in its input.
  const double expected3b = polyEvalPlainHorner(coefs, actual[0].real());
  actual = enc.decryptDecodeComplex(c);
  std::cout << "3. Poly    expected  : " << expected3[0] << std::endl;
  std::cout << "           expected' : " << expected3b << std::endl;
  std::cout << "           actual    : " << actual[0] << std::endl;

  PTile z(he);
  // The evaluation has used up chain indices, so the factor 2^20 is encoded at the index c has
  // now.
  enc.encode(z, std::vector<double>(static_cast<std::size_t>(n), std::ldexp(1.0, 20)), c.getChainIndex());
  c.multiplyPlain(z);
  actual = enc.decryptDecodeComplex(c);
  std::cout << "4. c3*Z    expected  : " << expected3[0] * std::ldexp(1.0, 20) << std::endl;
  std::cout << "           expected' : " << expected3b * std::ldexp(1.0, 20) << std::endl;
  std::cout << "           actual    : " << actual[0] << std::endl;
  std::cout << "           level    : " << c.getChainIndex() << std::endl;
}

} // namespace orvane
