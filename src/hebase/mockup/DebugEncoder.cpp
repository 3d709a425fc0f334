/*
 * Does each encoding, encryption and decryption twice, once per context of a debug pair, so that
 * the outcomes can be compared later. e1 works on the first half of a debug object (p1, c1) and e2
 * on the second (p2, c2). Decoding answers from the first half alone, while diffDouble and
 * diffComplex decrypt both halves of a ciphertext and return the distance per slot.
 */
#include "hebase/mockup/DebugEncoder.h"

#include "hebase/mockup/DebugCiphertext.h"
#include "hebase/mockup/DebugContext.h"
#include "hebase/mockup/DebugPlaintext.h"

#include <cmath>

namespace orvane {

// The pairing is fixed here: e1 must belong to the context of p1 and c1, and e2 to that of p2 and
// c2, since the methods below match the halves by position.
DebugEncoder::DebugEncoder(const DebugContext& he)
    : AbstractEncoder(he), e1(he.getHe1().getEncoder()), e2(he.getHe2().getEncoder())
{}

DebugEncoder::~DebugEncoder() = default;

void DebugEncoder::setDefaultScale(double scale)
{
  e1->setDefaultScale(scale);
  e2->setDefaultScale(scale);
}

void DebugEncoder::restoreDefaultScale()
{
  e1->restoreDefaultScale();
  e2->restoreDefaultScale();
}

double DebugEncoder::getDefaultScale(int chainIndex) const { return e1->getDefaultScale(chainIndex); }

void DebugEncoder::setDecryptAddedNoiseEnabled(bool enabled) { e1->setDecryptAddedNoiseEnabled(enabled); }

bool DebugEncoder::getDecryptAddedNoiseEnabled() const { return e1->getDecryptAddedNoiseEnabled(); }

void DebugEncoder::setDecryptAddedNoisePrecision(int precision) { e1->setDecryptAddedNoisePrecision(precision); }

int DebugEncoder::getDecryptAddedNoisePrecision() const { return e1->getDecryptAddedNoisePrecision(); }

void DebugEncoder::encode(AbstractPlaintext& p, const std::vector<double>& vals, int chainIndex) const
{
  // A wrong type throws here, before either half has been written.
  auto& dp = dynamic_cast<DebugPlaintext&>(p);
  e1->encode(*dp.getP1(), vals, chainIndex);
  e2->encode(*dp.getP2(), vals, chainIndex);
}

void DebugEncoder::encode(AbstractPlaintext& p, const std::vector<std::complex<double>>& vals, int chainIndex) const
{
  auto& dp = dynamic_cast<DebugPlaintext&>(p);
  e1->encode(*dp.getP1(), vals, chainIndex);
  e2->encode(*dp.getP2(), vals, chainIndex);
}

std::vector<double> DebugEncoder::decodeDouble(const AbstractPlaintext& p) const
{
  return e1->decodeDouble(*dynamic_cast<const DebugPlaintext&>(p).getP1());
}

std::vector<std::complex<double>> DebugEncoder::decodeComplex(const AbstractPlaintext& p) const
{
  return e1->decodeComplex(*dynamic_cast<const DebugPlaintext&>(p).getP1());
}

void DebugEncoder::encrypt(AbstractCiphertext& result, const AbstractPlaintext& src) const
{
  auto& c = dynamic_cast<DebugCiphertext&>(result);
  const auto& p = dynamic_cast<const DebugPlaintext&>(src);
  e1->encrypt(*c.getC1(), *p.getP1());
  e2->encrypt(*c.getC2(), *p.getP2());
}

void DebugEncoder::decrypt(AbstractPlaintext& result, const AbstractCiphertext& src) const
{
  auto& p = dynamic_cast<DebugPlaintext&>(result);
  const auto& c = dynamic_cast<const DebugCiphertext&>(src);
  e1->decrypt(*p.getP1(), *c.getC1());
  e2->decrypt(*p.getP2(), *c.getC2());
}

std::vector<double> DebugEncoder::diffDouble(const DebugCiphertext& c) const
{
  const std::vector<double> a = e1->decryptDecodeDouble(*c.getC1());
  const std::vector<double> b = e2->decryptDecodeDouble(*c.getC2());
  // The length comes from the first half: a missing slot of b counts as 0, and surplus slots of b
  // are not compared. With a = {1.5, 2, 3} and b = {1, 2.5} the result is {0.5, -0.5, 3}.
  std::vector<double> res(a.size());
  for (std::size_t i = 0; i < a.size(); ++i)
    res[i] = a[i] - (i < b.size() ? b[i] : 0.0);
  return res;
}

std::vector<double> DebugEncoder::diffComplex(const DebugCiphertext& c) const
{
  const std::vector<std::complex<double>> a = e1->decryptDecodeComplex(*c.getC1());
  const std::vector<std::complex<double>> b = e2->decryptDecodeComplex(*c.getC2());
  // The magnitude drops the sign of the error: 1+1i against 1-1i gives 2, and 3+4i against a
  // missing slot gives 5.
  std::vector<double> res(a.size());
  for (std::size_t i = 0; i < a.size(); ++i)
    res[i] = std::abs(a[i] - (i < b.size() ? b[i] : std::complex<double>()));
  return res;
}

} // namespace orvane
