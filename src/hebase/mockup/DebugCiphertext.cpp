/*
 * Mirrors ciphertext operations on a pair of ciphertexts, so that a divergence between two
 * contexts shows at the operation that caused it. An operation changes c1, then c2, and ends in
 * verifyAndLog, which extends the log and decrypts both halves to compare them. Queries such as
 * scale and chain index are answered from c1. remod and the two copy methods bypass the log and
 * the comparison. The context supplies the threshold, the verbosity and the two encoders, and must
 * outlive the pair, which holds it by reference.
 */
#include "hebase/mockup/DebugCiphertext.h"

#include "hebase/AbstractEncoder.h"
#include "hebase/AbstractPlaintext.h"
#include "hebase/mockup/DebugContext.h"
#include "hebase/mockup/DebugPlaintext.h"
#include "hebase/utils/PrintUtils.h"

#include <cmath>
#include <complex>
#include <iostream>
#include <stdexcept>
#include <vector>

namespace orvane {

namespace {

// trunc(log2(x)) as an integer; 0 where the logarithm is not finite (x = 0: no bits).
int truncLog2(double x)
{
  // Truncation is towards zero: x = 10 gives 3.32 and so 3, while x = 0.3 gives -1.74 and so -1.
  // Callers that must not see negative bits wrap the result in clamp0.
  const double l = std::log2(x);
  return std::isfinite(l) ? static_cast<int>(std::trunc(l)) : 0;
}

int clamp0(int v) { return v < 0 ? 0 : v; }

// Applies op to both ciphertexts of the pair, then logs and compares under name.
template <class Op>
void applyToBoth(DebugCiphertext& d, const std::string& name, Op op)
{
  // The halves change in place and nothing is rolled back: if the comparison throws, both already
  // hold the result of op.
  op(*d.getC1());
  op(*d.getC2());
  d.verifyAndLog(name);
}

} // namespace

DebugCiphertext::DebugCiphertext(const DebugContext& he, std::shared_ptr<AbstractCiphertext> c1,
                                 std::shared_ptr<AbstractCiphertext> c2)
    : AbstractCiphertext(he), debugContext(he), c1(std::move(c1)), c2(std::move(c2))
{}

DebugCiphertext::~DebugCiphertext() = default;

std::shared_ptr<AbstractCiphertext> DebugCiphertext::doClone() const
{
  // Clones the halves directly and runs no comparison, so copying a pair costs no decryption. The
  // clone's log starts empty, so its error reports cover only what happens to it afterwards.
  return std::make_shared<DebugCiphertext>(debugContext, c1->doClone(), c2->doClone());
}

std::streamoff DebugCiphertext::save(std::ostream& stream) const
{
  // The first size is taken in its own statement because the operands of + may be evaluated in
  // either order. Written as one sum, c2 could reach the stream before c1, and load would read the
  // halves swapped.
  const std::streamoff n1 = c1->save(stream);
  return n1 + c2->save(stream);
}

std::streamoff DebugCiphertext::load(std::istream& stream)
{
  // Both halves must be read before the comparison, since until then c2 does not yet hold the
  // value that belongs to c1.
  const std::streamoff n1 = c1->load(stream);
  const std::streamoff n2 = c2->load(stream);
  verifyAndLog("load");
  return n1 + n2;
}

// Applies a binary operation to both halves of the pair and to the operand's halves.
#define DEBUG_BINARY_OP(NAME, OPERAND, CAST, FIRST, SECOND)                                                            \
  void DebugCiphertext::NAME(const OPERAND& other)                                                                     \
  {                                                                                                                    \
    const auto& o = dynamic_cast<const CAST&>(other);                                                                  \
    c1->NAME(*o.FIRST());                                                                                              \
    c2->NAME(*o.SECOND());                                                                                             \
    verifyAndLog(#NAME);                                                                                               \
  }

// For add this expands to c1->add(*o.getC1()), c2->add(*o.getC2()) and verifyAndLog("add"). The
// reference cast throws before either half is touched, so an operand of the wrong type leaves the
// pair and its log unchanged. The plain variants differ only in casting to DebugPlaintext and
// taking getP1 and getP2.
DEBUG_BINARY_OP(add, AbstractCiphertext, DebugCiphertext, getC1, getC2)
DEBUG_BINARY_OP(addRaw, AbstractCiphertext, DebugCiphertext, getC1, getC2)
DEBUG_BINARY_OP(sub, AbstractCiphertext, DebugCiphertext, getC1, getC2)
DEBUG_BINARY_OP(subRaw, AbstractCiphertext, DebugCiphertext, getC1, getC2)
DEBUG_BINARY_OP(multiply, AbstractCiphertext, DebugCiphertext, getC1, getC2)
DEBUG_BINARY_OP(multiplyRaw, AbstractCiphertext, DebugCiphertext, getC1, getC2)
DEBUG_BINARY_OP(addPlain, AbstractPlaintext, DebugPlaintext, getP1, getP2)
DEBUG_BINARY_OP(addPlainRaw, AbstractPlaintext, DebugPlaintext, getP1, getP2)
DEBUG_BINARY_OP(subPlain, AbstractPlaintext, DebugPlaintext, getP1, getP2)
DEBUG_BINARY_OP(subPlainRaw, AbstractPlaintext, DebugPlaintext, getP1, getP2)
DEBUG_BINARY_OP(multiplyPlain, AbstractPlaintext, DebugPlaintext, getP1, getP2)
DEBUG_BINARY_OP(multiplyPlainRaw, AbstractPlaintext, DebugPlaintext, getP1, getP2)

#undef DEBUG_BINARY_OP

void DebugCiphertext::square()
{
  applyToBoth(*this, "square", [](AbstractCiphertext& c) { c.square(); });
}

void DebugCiphertext::squareRaw()
{
  applyToBoth(*this, "squareRaw", [](AbstractCiphertext& c) { c.squareRaw(); });
}

void DebugCiphertext::addScalar(int scalar)
{
  applyToBoth(*this, "addScalar", [scalar](AbstractCiphertext& c) { c.addScalar(scalar); });
}

void DebugCiphertext::addScalar(double scalar)
{
  applyToBoth(*this, "addScalar", [scalar](AbstractCiphertext& c) { c.addScalar(scalar); });
}

void DebugCiphertext::multiplyScalar(int scalar)
{
  // The suffix in the logged name tells the int overload from the double one, which addScalar does
  // not do.
  applyToBoth(*this, "multiplyScalar-int", [scalar](AbstractCiphertext& c) { c.multiplyScalar(scalar); });
}

void DebugCiphertext::multiplyScalar(double scalar)
{
  applyToBoth(*this, "multiplyScalar-double", [scalar](AbstractCiphertext& c) { c.multiplyScalar(scalar); });
}

void DebugCiphertext::relinearize()
{
  applyToBoth(*this, "relinearize", [](AbstractCiphertext& c) { c.relinearize(); });
}

void DebugCiphertext::rescale()
{
  applyToBoth(*this, "rescale", [](AbstractCiphertext& c) { c.rescale(); });
}

void DebugCiphertext::rescaleRaw()
{
  applyToBoth(*this, "rescaleRaw", [](AbstractCiphertext& c) { c.rescaleRaw(); });
}

void DebugCiphertext::setScale(double scale)
{
  // std::to_string prints a double with six decimals, so a scale of 1024 is logged as "set scale
  // 1024.000000" and a very small one as zeros.
  applyToBoth(*this, "set scale " + std::to_string(scale), [scale](AbstractCiphertext& c) { c.setScale(scale); });
}

double DebugCiphertext::getScale() const { return c1->getScale(); }

void DebugCiphertext::conjugateRaw()
{
  applyToBoth(*this, "conjugate", [](AbstractCiphertext& c) { c.conjugateRaw(); });
}

void DebugCiphertext::negate()
{
  applyToBoth(*this, "negate", [](AbstractCiphertext& c) { c.negate(); });
}

void DebugCiphertext::rotate(int n)
{
  applyToBoth(*this, "rotate " + std::to_string(n), [n](AbstractCiphertext& c) { c.rotate(n); });
}

void DebugCiphertext::setChainIndex(int chainIndex)
{
  applyToBoth(*this, "setChainIndex", [chainIndex](AbstractCiphertext& c) { c.setChainIndex(chainIndex); });
}

int DebugCiphertext::getChainIndex() const { return c1->getChainIndex(); }

void DebugCiphertext::multiplyByChangingScale(double factor)
{
  applyToBoth(*this, "multiplyByChangingScale", [factor](AbstractCiphertext& c) { c.multiplyByChangingScale(factor); });
}

// c2 keeps its chain index and values, so the halves may stand at different indexes afterwards.
// copyFirstToSecond brings c2 to c1's index again.
void DebugCiphertext::remod(int chainIndex) { c1->remod(chainIndex); }

int DebugCiphertext::slotCount() const { return debugContext.slotCount(); }

bool DebugCiphertext::isEmpty() const { return c1->isEmpty(); }

bool DebugCiphertext::isTransparent() const { return c1->isTransparent(); }

void DebugCiphertext::verifyAndLog(const std::string& name)
{
  // Logging comes first because assertSimilar prints the log when it throws; the failing operation
  // is then the last entry.
  addToLog(name);
  assertSimilar("After operation " + name);
}

void DebugCiphertext::addToLog(const std::string& text)
{
  log += text;
  log += '\n';
}

void DebugCiphertext::assertSimilar(const std::string& title) const
{
  const double threshold = debugContext.getDiffThreshold();
  // Returns before any decryption, so a negative threshold also saves the cost of the check. A
  // threshold of 0 still compares and accepts only equal values.
  if (threshold < 0)
    return;
  const HeContext& he1 = debugContext.getHe1();
  const HeContext& he2 = debugContext.getHe2();
  // Both keys are needed because each half is decrypted by its own context. Without them the
  // operation goes through unchecked.
  if (!he1.hasSecretKey() || !he2.hasSecretKey()) {
    std::cout << "Warn: contexts don't have a secret key" << std::endl;
    return;
  }
  std::shared_ptr<AbstractEncoder> e1 = he1.getEncoder();
  std::shared_ptr<AbstractEncoder> e2 = he2.getEncoder();
  e1->setDecryptAddedNoiseEnabled(false);
  const std::vector<double> v1 = e1->decryptDecodeDouble(*c1);
  const std::vector<double> v2 = e2->decryptDecodeDouble(*c2);
  if (v1.size() != v2.size())
    throw std::runtime_error("Sizes of c1 and c2 are not equal");

  // The profiles come before the slot check, so they are printed for comparisons that pass as well
  // as for the one that fails.
  if (debugContext.getVerbose()) {
    std::vector<double> diff(v1.size());
    for (std::size_t i = 0; i < v1.size(); ++i)
      diff[i] = v1[i] - v2[i];
    std::cout << title << std::endl;
    PrintUtils::printDoubleArrayProfile(std::cout, "c1", v1);
    PrintUtils::printDoubleArrayProfile(std::cout, "c2", v2);
    PrintUtils::printDoubleArrayProfile(std::cout, "diff", diff);
  }

  // The difference is absolute, not relative to the value. With a threshold of 1e-5, 1.00002
  // against 1 differs by 2e-5 and fails, while 1.000005 against 1 passes. Only the first failing
  // slot is reported, since the throw ends the loop.
  for (std::size_t i = 0; i < v1.size(); ++i) {
    const double d = std::abs(v1[i] - v2[i]);
    if (!(d > threshold))
      continue; // within the threshold, or NaN
    std::cout << "DebugCiphertext verification error:" << std::endl;
    c1->debugPrint("c1", VERBOSITY_REGULAR, std::cout);
    c2->debugPrint("c2", VERBOSITY_REGULAR, std::cout);
    std::cout << std::endl;
    std::cout << "Operation log (beta):" << std::endl << log << std::endl;
    std::cout << "Slot: " << i << std::endl;
    std::cout << "c1 value: " << v1[i] << std::endl;
    std::cout << "c2 value: " << v2[i] << std::endl;
    std::cout << "Difference: " << d << std::endl;
    std::cout << "Difference threshold: " << threshold << std::endl;
    throw std::runtime_error("DebugCiphertext verification error");
  }
}

double DebugCiphertext::getMeanAbsoluteError() const
{
  const std::vector<double> v1 = debugContext.getHe1().getEncoder()->decryptDecodeDouble(*c1);
  const std::vector<double> v2 = debugContext.getHe2().getEncoder()->decryptDecodeDouble(*c2);
  if (v1.size() != v2.size())
    throw std::runtime_error("Sizes of c1 and c2 are not equal");
  // Avoids dividing zero by zero below. Otherwise differences of 0.1 and 0.3 over two slots give a
  // mean of 0.2.
  if (v1.empty())
    return 0;
  double sum = 0;
  for (std::size_t i = 0; i < v1.size(); ++i)
    sum += std::abs(v1[i] - v2[i]);
  return sum / static_cast<double>(v1.size());
}

void DebugCiphertext::copyFirstToSecond()
{
  const std::vector<std::complex<double>> vals = debugContext.getHe1().getEncoder()->decryptDecodeComplex(*c1);
  // Encoding at c1's chain index, not at c2's own, is what lines the halves up again after remod.
  debugContext.getHe2().getEncoder()->encodeEncrypt(*c2, vals, c1->getChainIndex());
}

void DebugCiphertext::copySecondToFirst()
{
  std::shared_ptr<AbstractEncoder> e1 = debugContext.getHe1().getEncoder();
  std::shared_ptr<AbstractEncoder> e2 = debugContext.getHe2().getEncoder();
  // The scale must be set before encodeEncrypt and on the same encoder object, hence the local e1.
  // It is read from c1 while c1 still holds its old contents, which the encryption then replaces.
  if (debugContext.getTraits().getSupportsScaledEncoding())
    e1->setDefaultScale(c1->getScale());
  const std::vector<std::complex<double>> vals = e2->decryptDecodeComplex(*c2);
  e1->encodeEncrypt(*c1, vals, c1->getChainIndex());
}

void DebugCiphertext::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "DebugCiphertext", title);
  out << std::endl;
  c1->debugPrint("c1: " + title, verbosity, out);
  c2->debugPrint("c2: " + title, verbosity, out);

  const HeContext& he1 = debugContext.getHe1();
  const std::vector<std::complex<double>> a = he1.getEncoder()->decryptDecodeComplex(*c1);
  const std::vector<std::complex<double>> b = debugContext.getHe2().getEncoder()->decryptDecodeComplex(*c2);
  const bool scaled = he1.getTraits().getSupportsScaledEncoding();
  // The scale is read only where the encoding has one; 1.0 is a neutral stand-by, as the loop
  // skips the bit counts in the other case.
  const double s = scaled ? c1->getScale() : 1.0;
  // Unlike assertSimilar, vectors of different lengths do not throw here; the surplus slots are
  // left out.
  const std::size_t count = std::min(a.size(), b.size());

  double errC = 0, errR = 0, errI = 0;
  double usedC = 0, goodC = 0, usedR = 0, goodR = 0, usedI = 0, goodI = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double dr = std::abs(a[i].real() - b[i].real());
    const double di = std::abs(a[i].imag() - b[i].imag());
    const double dc = std::hypot(dr, di);
    errC += dc;
    errR += dr;
    errI += di;
    if (!scaled)
      continue;
    // Used bits are the size of the scaled value, and good bits are those left after taking off
    // the size of the scaled error. With s = 2^20, a value of 4 uses 22 bits; an error of 2^-10
    // spoils 10 of them, leaving 12 good.
    const int uc = truncLog2(std::abs(a[i]) * s);
    const int ur = truncLog2(std::abs(a[i].real()) * s);
    const int ui = clamp0(truncLog2(std::abs(a[i].imag()) * s));
    usedC += uc;
    // An error below one unit after scaling has a logarithm of at most 0. The clamp counts it as
    // no bits lost, so good bits cannot exceed used bits.
    goodC += uc - clamp0(truncLog2(s * dc));
    usedR += ur;
    goodR += ur - clamp0(truncLog2(s * dr));
    usedI += ui;
    goodI += ui - clamp0(truncLog2(s * di));
  }
  const double n = slotCount();
  out << "Mean abs error complex/real/imag        (" << title << "): " << errC / n << "/" << errR / n << "/" << errI / n
      << std::endl;
  if (scaled)
    out << "Mean (used/good) bits complex/real/imag (" << title << "): (" << usedC / n << "/" << goodC / n << ")/("
        << usedR / n << "/" << goodR / n << ")/(" << usedI / n << "/" << goodI / n << ")" << std::endl;
}

} // namespace orvane
