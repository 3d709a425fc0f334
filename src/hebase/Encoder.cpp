/*
 * Puts two checks in front of a context's backend encoder and otherwise forwards to it. Calls that
 * take tiles first compare each wrapper's context with this encoder's, then resolve the chain
 * index if there is one, and only then hand the tiles' inner implementations to the backend, so a
 * refused call never reaches it. Values flow from encode to encrypt and back through decrypt to
 * decode, with combined calls for both halves. Device, scale and noise settings live in the
 * backend encoder, not here. The tile-generic calls pick a path by runtime type, and the error
 * statistics are computed here from decrypted slots.
 */
#include "hebase/Encoder.h"

#include "hebase/AbstractEncoder.h"
#include "hebase/AbstractMessage.h"
#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/MTile.h"
#include "hebase/PTile.h"
#include "hebase/utils/AssertError.h"

#include <cmath>
#include <stdexcept>
#include <typeinfo>

namespace orvane {

// Members initialise in declaration order, so the reference and the shared owner are set before
// the backend encoder is obtained. If the context has no shared owner, only the reference is held,
// and the caller must keep the context alive as long as this object.
Encoder::Encoder(const HeContext& he) : he(he), heOwner(he.getSharedOwner()), encoder(he.getEncoder())
{
  // Start from the context's device; a later setDefaultDevice call replaces this choice on the
  // backend encoder.
  const Device dev = he.getDefaultDevice();
  encoder->setDefaultDevice(dev.first, dev.second);
}

// Members are released in reverse order of declaration: this object's hold on the backend encoder
// goes first, then its share of the context.
Encoder::~Encoder() = default;

// With a top index of 5, -1 gives 5, 3 gives 3, and both 6 and -2 throw.
int Encoder::validateChainIndex(int chainIndex) const
{
  // This test comes first, so on such a context even an out-of-range index such as 99 is turned
  // into -1 instead of being refused.
  if (!he.getTraits().getSupportsExplicitChainIndices())
    return -1;
  const int top = he.getTopChainIndex();
  // -1 must be resolved before the range test below, which would otherwise reject it as negative.
  if (chainIndex == -1)
    return top;
  if (chainIndex >= 0 && chainIndex <= top)
    return chainIndex;
  throw std::invalid_argument("Illegal chain index value " + std::to_string(chainIndex) +
                              " where max=" + std::to_string(top));
}

void Encoder::setDefaultDevice(DeviceType deviceType, int deviceId) { encoder->setDefaultDevice(deviceType, deviceId); }

Device Encoder::getDefaultDevice() const { return encoder->getDefaultDevice(); }

void Encoder::setDefaultScale(double scale) { encoder->setDefaultScale(scale); }

// The default argument -1 asks for the scale at the top chain index, since the index is resolved
// before the backend sees it.
double Encoder::getDefaultScale(int chainIndex) const
{
  return encoder->getDefaultScale(validateChainIndex(chainIndex));
}

void Encoder::restoreDefaultScale() { encoder->restoreDefaultScale(); }

void Encoder::setDecryptAddedNoiseEnabled(bool enabled) { encoder->setDecryptAddedNoiseEnabled(enabled); }

bool Encoder::getDecryptAddedNoiseEnabled() const { return encoder->getDecryptAddedNoiseEnabled(); }

void Encoder::setDecryptAddedNoisePrecision(int precision) { encoder->setDecryptAddedNoisePrecision(precision); }

int Encoder::getDecryptAddedNoisePrecision() const { return encoder->getDecryptAddedNoisePrecision(); }

// The encode overloads share one pattern: context check, index check, backend call. The value
// keeps its C++ type all the way, so overload resolution also selects the backend's int, long,
// double or complex version; a new value type needs an overload on both sides.
void Encoder::encode(PTile& result, int val, int chainIndex) const
{
  requireSameContext(he, result.getHeContext());
  // Resolved after the context check, so when both the tile and the index are wrong the caller
  // sees the context error.
  const int ci = validateChainIndex(chainIndex);
  encoder->encode(result.getImpl(), val, ci);
}

void Encoder::encode(PTile& result, double val, int chainIndex) const
{
  requireSameContext(he, result.getHeContext());
  const int ci = validateChainIndex(chainIndex);
  encoder->encode(result.getImpl(), val, ci);
}

void Encoder::encode(PTile& result, const std::complex<double>& val, int chainIndex) const
{
  requireSameContext(he, result.getHeContext());
  const int ci = validateChainIndex(chainIndex);
  encoder->encode(result.getImpl(), val, ci);
}

void Encoder::encode(PTile& result, const std::vector<int>& vals, int chainIndex) const
{
  requireSameContext(he, result.getHeContext());
  const int ci = validateChainIndex(chainIndex);
  encoder->encode(result.getImpl(), vals, ci);
}

void Encoder::encode(PTile& result, const std::vector<long>& vals, int chainIndex) const
{
  requireSameContext(he, result.getHeContext());
  const int ci = validateChainIndex(chainIndex);
  encoder->encode(result.getImpl(), vals, ci);
}

void Encoder::encode(PTile& result, const std::vector<double>& vals, int chainIndex) const
{
  requireSameContext(he, result.getHeContext());
  const int ci = validateChainIndex(chainIndex);
  encoder->encode(result.getImpl(), vals, ci);
}

void Encoder::encode(PTile& result, const std::vector<std::complex<double>>& vals, int chainIndex) const
{
  requireSameContext(he, result.getHeContext());
  const int ci = validateChainIndex(chainIndex);
  encoder->encode(result.getImpl(), vals, ci);
}

// Only result is checked against the context; vals contributes just the message it wraps, which
// goes to the backend in place of a plain vector.
void Encoder::encode(PTile& result, const MTile& vals, int chainIndex) const
{
  requireSameContext(he, result.getHeContext());
  const int ci = validateChainIndex(chainIndex);
  encoder->encode(result.getImpl(), vals.getMessage(), ci);
}

// The decode calls take no chain index: the only input is the encoded tile, and the method chosen
// fixes the element type of the returned vector.
std::vector<int> Encoder::decodeInt(const PTile& src) const
{
  requireSameContext(he, src.getHeContext());
  return encoder->decodeInt(src.getImpl());
}

std::vector<long> Encoder::decodeLong(const PTile& src) const
{
  requireSameContext(he, src.getHeContext());
  return encoder->decodeLong(src.getImpl());
}

std::vector<double> Encoder::decodeDouble(const PTile& src) const
{
  requireSameContext(he, src.getHeContext());
  return encoder->decodeDouble(src.getImpl());
}

std::vector<std::complex<double>> Encoder::decodeComplex(const PTile& src) const
{
  requireSameContext(he, src.getHeContext());
  return encoder->decodeComplex(src.getImpl());
}

// Both tiles are checked before the backend runs, so a mismatch in either one leaves result as it
// was.
void Encoder::encrypt(CTile& result, const PTile& src) const
{
  requireSameContext(he, result.getHeContext());
  requireSameContext(he, src.getHeContext());
  encoder->encrypt(result.getImpl(), src.getImpl());
}

void Encoder::decrypt(PTile& result, const CTile& src) const
{
  requireSameContext(he, src.getHeContext());
  requireSameContext(he, result.getHeContext());
  encoder->decrypt(result.getImpl(), src.getImpl());
}

// Does the work of encode and encrypt in one backend call, so the caller needs no intermediate
// PTile. The checks and their order match those of encode.
void Encoder::encodeEncrypt(CTile& result, int val, int chainIndex) const
{
  requireSameContext(he, result.getHeContext());
  const int ci = validateChainIndex(chainIndex);
  encoder->encodeEncrypt(result.getImpl(), val, ci);
}

void Encoder::encodeEncrypt(CTile& result, double val, int chainIndex) const
{
  requireSameContext(he, result.getHeContext());
  const int ci = validateChainIndex(chainIndex);
  encoder->encodeEncrypt(result.getImpl(), val, ci);
}

void Encoder::encodeEncrypt(CTile& result, const std::complex<double>& val, int chainIndex) const
{
  requireSameContext(he, result.getHeContext());
  const int ci = validateChainIndex(chainIndex);
  encoder->encodeEncrypt(result.getImpl(), val, ci);
}

void Encoder::encodeEncrypt(CTile& result, const std::vector<int>& vals, int chainIndex) const
{
  requireSameContext(he, result.getHeContext());
  const int ci = validateChainIndex(chainIndex);
  encoder->encodeEncrypt(result.getImpl(), vals, ci);
}

void Encoder::encodeEncrypt(CTile& result, const std::vector<long>& vals, int chainIndex) const
{
  requireSameContext(he, result.getHeContext());
  const int ci = validateChainIndex(chainIndex);
  encoder->encodeEncrypt(result.getImpl(), vals, ci);
}

void Encoder::encodeEncrypt(CTile& result, const std::vector<double>& vals, int chainIndex) const
{
  requireSameContext(he, result.getHeContext());
  const int ci = validateChainIndex(chainIndex);
  encoder->encodeEncrypt(result.getImpl(), vals, ci);
}

void Encoder::encodeEncrypt(CTile& result, const std::vector<std::complex<double>>& vals, int chainIndex) const
{
  requireSameContext(he, result.getHeContext());
  const int ci = validateChainIndex(chainIndex);
  encoder->encodeEncrypt(result.getImpl(), vals, ci);
}

// Counterpart of encodeEncrypt: decrypts and decodes in one backend call without exposing a PTile
// to the caller.
std::vector<int> Encoder::decryptDecodeInt(const CTile& src) const
{
  requireSameContext(he, src.getHeContext());
  return encoder->decryptDecodeInt(src.getImpl());
}

std::vector<long> Encoder::decryptDecodeLong(const CTile& src) const
{
  requireSameContext(he, src.getHeContext());
  return encoder->decryptDecodeLong(src.getImpl());
}

std::vector<double> Encoder::decryptDecodeDouble(const CTile& src) const
{
  requireSameContext(he, src.getHeContext());
  return encoder->decryptDecodeDouble(src.getImpl());
}

std::vector<std::complex<double>> Encoder::decryptDecodeComplex(const CTile& src) const
{
  requireSameContext(he, src.getHeContext());
  return encoder->decryptDecodeComplex(src.getImpl());
}

void Encoder::encryptTile(CTile& result, const Tile& src) const
{
  // typeid compares the exact runtime type, so an object of a class derived from CTile would not
  // match here and would fail the assertion below.
  if (typeid(src) == typeid(CTile)) {
    requireSameContext(he, static_cast<const CTile&>(src).getHeContext());
    // Already encrypted, so the tile is assigned as it stands and no encryption takes place.
    result = static_cast<const CTile&>(src);
    return;
  }
  // Must hold before the static_cast, which does no runtime check of its own.
  always_assert(typeid(src) == typeid(PTile));
  // encrypt performs the context checks for this path.
  encrypt(result, static_cast<const PTile&>(src));
}

std::vector<double> Encoder::decryptDecodeTileDouble(const Tile& t) const
{
  // Each branch ends in a method that checks the tile's context itself, so no check is needed
  // here.
  if (typeid(t) == typeid(CTile))
    return decryptDecodeDouble(static_cast<const CTile&>(t));
  always_assert(typeid(t) == typeid(PTile));
  return decodeDouble(static_cast<const PTile&>(t));
}

// The context is checked before the backend decrypts and compares; eps and percent are passed on
// unchanged.
double Encoder::assertEquals(const CTile& c, const std::string& title, const std::vector<int>& expectedVals, double eps,
                             bool percent) const
{
  requireSameContext(he, c.getHeContext());
  return encoder->assertEquals(c.getImpl(), title, expectedVals, eps, percent);
}

double Encoder::assertEquals(const CTile& c, const std::string& title, const std::vector<long>& expectedVals,
                             double eps, bool percent) const
{
  requireSameContext(he, c.getHeContext());
  return encoder->assertEquals(c.getImpl(), title, expectedVals, eps, percent);
}

double Encoder::assertEquals(const CTile& c, const std::string& title, const std::vector<double>& expectedVals,
                             double eps, bool percent) const
{
  requireSameContext(he, c.getHeContext());
  return encoder->assertEquals(c.getImpl(), title, expectedVals, eps, percent);
}

double Encoder::assertEquals(const CTile& c, const std::string& title,
                             const std::vector<std::complex<double>>& expectedVals, double eps, bool percent) const
{
  requireSameContext(he, c.getHeContext());
  return encoder->assertEquals(c.getImpl(), title, expectedVals, eps, percent);
}

void Encoder::printErrorStats(CTile& actualC, std::vector<double> expectedZ, std::ostream& out, bool asCsv) const
{
  // One statistic sample is taken per slot. Values in expectedZ beyond the slot count are ignored,
  // and a count of zero skips decryption and reports zeros.
  const int n = he.slotCount();
  if (n > 0 && expectedZ.size() < static_cast<size_t>(n))
    throw std::invalid_argument("Encoder.print_error_stats: expected " + std::to_string(n) +
                                " values (one per slot), but got " + std::to_string(expectedZ.size()));
  std::vector<double> a;
  if (n > 0) {
    // Slots are decoded as complex and only the real parts kept, so an imaginary part does not
    // show up in the statistics.
    for (const auto& v : decryptDecodeComplex(actualC))
      a.push_back(v.real());
    // The loop below indexes a up to n - 1, so a shorter result has to stop here.
    if (a.size() < static_cast<size_t>(n))
      throw std::runtime_error("Encoder.print_error_stats: the decrypted tile holds fewer values than the slot count");
  }
  double sumDiff = 0, sumPct = 0, sumSq = 0, sumPctSq = 0;
  double maxDiff = 0, maxPct = 0, pctAtMaxDiff = 0;
  int imax = 0, jmax = 0;
  for (int i = 0; i < n; ++i) {
    const double e = expectedZ[i];
    const double diff = std::abs(a[i] - e);
    // The percentage is relative to the actual value, not the expected one: actual 4 and expected
    // 5 give 25%. An actual value of 0 would divide by zero, so the difference is then scaled by
    // 100 directly, and 0.5 becomes 50%.
    const double pct = a[i] == 0 ? 100 * diff : 100 * diff / std::abs(a[i]);
    sumDiff += diff;
    sumPct += pct;
    sumSq += (a[i] - e) * (a[i] - e);
    sumPctSq += pct * pct;
    // Slot 0 seeds the maximum, and the strict comparison keeps the earliest slot on a tie. The
    // largest absolute and largest percentage differences are tracked separately because they can
    // fall in different slots.
    if (i == 0 || diff > maxDiff) {
      maxDiff = diff;
      imax = i;
      pctAtMaxDiff = pct;
    }
    if (i == 0 || pct > maxPct) {
      maxPct = pct;
      jmax = i;
    }
  }
  const double meanDiff = n > 0 ? sumDiff / n : 0;
  const double meanPct = n > 0 ? sumPct / n : 0;
  // Population standard deviation, the root of the mean square minus the squared mean: differences
  // 1 and 3 give mean 2, mean square 5 and result 1. The absolute value keeps a slightly negative
  // rounding result out of the square root.
  const double stdDiff = n > 0 ? std::sqrt(std::abs(sumSq / n - meanDiff * meanDiff)) : 0;
  const double stdPct = n > 0 ? std::sqrt(std::abs(sumPctSq / n - meanPct * meanPct)) : 0;
  // The CSV form carries only the absolute maximum, mean and deviation, with no header and no line
  // end, so the caller can append further columns.
  if (asCsv) {
    out << maxDiff << ", " << meanDiff << ", " << stdDiff;
    return;
  }
  // With zero slots both vectors may be empty, so indexing them at 0 must be avoided.
  const double eMax = n > 0 ? expectedZ[imax] : 0;
  const double aMax = n > 0 ? a[imax] : 0;
  const double eMaxPct = n > 0 ? expectedZ[jmax] : 0;
  const double aMaxPct = n > 0 ? a[jmax] : 0;
  out << "Max diff  : expected=" << eMax << " actual=" << aMax << " diff=" << maxDiff << " diff%=" << pctAtMaxDiff
      << "%" << std::endl;
  out << "Max diff% : expected=" << eMaxPct << " actual=" << aMaxPct << " diff=" << std::abs(eMaxPct - aMaxPct)
      << " diff%=" << maxPct << "%" << std::endl;
  out << "Mean diff :"
      << " diff=" << meanDiff << " diff%= " << meanPct << std::endl;
  out << "STD diff  :"
      << " diff=" << stdDiff << " diff%= " << stdPct << std::endl;
}

} // namespace orvane
