#include "hebase/seal/SealCkksEncoder.h"

#include "ckks/CkksEncoder.h"
#include "ckks/Context.h"
#include "ckks/Decryptor.h"
#include "ckks/Encryptor.h"
#include "hebase/seal/SealCkksCiphertext.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/seal/SealCkksPlaintext.h"
#include "hebase/utils/EncodedValues.h"
#include "hebase/utils/NumberText.h"
#include "hebase/utils/OrvaneTimer.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace orvane {

namespace {

// The full NTT form of a plaintext: itself, or the expansion of a compact constant into `full`.
const ckks::Plaintext& sealEncoderFullForm(const ckks::Plaintext& plain, ckks::Plaintext& full)
{
  if (!plain.isConstant())
    return plain;
  full = plain;
  full.expand();
  return full;
}

// The largest magnitude a value times the scale may have at a level: half the modulus, less what a
// fresh encryption's noise adds to a coefficient (far below twice the ring degree: a sum of the
// degree's ternary-times-Gaussian terms). A coefficient beyond half the modulus decodes as a
// negative one: the engine refuses only those beyond the whole modulus, so values between would
// come back wrapped with no word.
double sealEncoderLargestScaled(const ckks::LevelData& level)
{
  double log2Modulus = 0;
  for (std::size_t i = 0; i < level.primeCount(); ++i)
    log2Modulus += std::log2(static_cast<double>(level.ring().modulus(i).value()));
  return std::exp2(log2Modulus - 1) - 2.0 * static_cast<double>(level.polyModulusDegree());
}

// The bound on magnitudes at a level and scale (sealEncoderLargestScaled / scale), rounded down to
// three significant digits, so that every value below the text fits.
std::string sealEncoderBoundText(const ckks::LevelData& level, double scale)
{
  const double bound = sealEncoderLargestScaled(level) / scale;
  if (!(bound > 0))
    return "0";
  // Dividing by a power of ten, exact below 10^22, gives the double nearest the decimal digits.
  const int exponent = static_cast<int>(std::floor(std::log10(bound))) - 2;
  if (exponent < 0) {
    const double inverse = std::pow(10.0, -exponent);
    return formatNumber(std::floor(bound * inverse) / inverse);
  }
  const double unit = std::pow(10.0, exponent);
  return formatNumber(std::floor(bound / unit) * unit);
}

// sealEncoderTooLarge returns the engine's refusal of values too large for the modulus with what
// was too large (where) and the bound: about 2^(modulus bits - 1) / scale, and the bound itself.
std::invalid_argument sealEncoderTooLarge(const ckks::LevelData& level, int chainIndex, double scale,
                                          const std::string& where)
{
  const int modulusBits = level.ring().rns()->productBitCount();
  const int bound = modulusBits - 1 - static_cast<int>(std::lround(std::log2(scale)));
  return std::invalid_argument("encoded values are too large: " + where + "; at chain index " +
                               std::to_string(chainIndex) + " a value times the scale (2^" +
                               std::to_string(static_cast<int>(std::lround(std::log2(scale)))) +
                               ") must stay below half the modulus (" + std::to_string(modulusBits) +
                               " bits), which bounds magnitudes by about 2^" + std::to_string(bound) + " (below " +
                               sealEncoderBoundText(level, scale) + "): scale the values down");
}

// sealEncoderIsTooLarge returns whether e is the engine's refusal of values too large, or of
// finite values (the caller checked them) whose product with the scale is not finite.
bool sealEncoderIsTooLarge(const std::invalid_argument& e)
{
  const std::string text = e.what();
  return text == "encoded values are too large" || text == "encoded values are not finite";
}

// refuseNamingTheValues throws, for the engine's refusal e of vals, the refusal that names the
// value at fault: the first that is not finite, or the largest with the bound. The engine's
// refusals name no value, so the values are looked at only once refused. Returns for any other
// refusal, which the caller rethrows.
template <typename T>
void refuseNamingTheValues(const std::invalid_argument& e, const std::vector<T>& vals, const ckks::LevelData& level,
                           int chainIndex, double scale)
{
  EncodedValues::refuseNonFinite(vals);
  if (sealEncoderIsTooLarge(e))
    throw sealEncoderTooLarge(level, chainIndex, scale, EncodedValues::describeLargest(vals) + " (the largest)");
}

// Refuses values whose largest magnitude times the scale reaches half the modulus (see
// sealEncoderLargestScaled); a slot's value bounds every coefficient of its encoding.
template <typename T>
void refuseWrapping(const std::vector<T>& vals, const ckks::LevelData& level, int chainIndex, double scale)
{
  double largest = 0;
  for (const T& v : vals) {
    if constexpr (std::is_same_v<T, std::complex<double>>)
      largest = std::max({largest, std::fabs(v.real()), std::fabs(v.imag())});
    else
      largest = std::max(largest, std::fabs(v));
  }
  if (largest * scale >= sealEncoderLargestScaled(level))
    throw sealEncoderTooLarge(level, chainIndex, scale, EncodedValues::describeLargest(vals) + " (the largest)");
}

} // namespace

SealCkksEncoder::SealCkksEncoder(const SealCkksContext& he) : AbstractEncoder(he), he(he) {}

SealCkksEncoder::~SealCkksEncoder() = default;

const HeContext& SealCkksEncoder::getHeContext() const { return he; }

void SealCkksEncoder::setDefaultScale(double scale) { explicitDefaultScale = scale; }

void SealCkksEncoder::restoreDefaultScale() { explicitDefaultScale = -1.0; }

double SealCkksEncoder::getDefaultScale(int chainIndex) const
{
  if (explicitDefaultScale != -1.0)
    return explicitDefaultScale;
  if (he.getUseAccurateScaling())
    return he.getAccurateScale(chainIndex);
  return he.getDefaultScale();
}

template <class EncodeFn>
void SealCkksEncoder::encodeWith(AbstractPlaintext& p, int chainIndex, EncodeFn encodeFn) const
{
  OrvaneTimer timer("SEAL::encode");
  auto& plain = dynamic_cast<SealCkksPlaintext&>(p).getPlaintext();
  // The level is looked up before the scale, so an index past the chain fails there first.
  const ckks::LevelData& level = he.getSealContext().level(he.getParmsId(chainIndex));
  const double scale = getDefaultScale(chainIndex);
  // Encode into a fresh plaintext and move it in, so a failed encoding leaves p as it was.
  ckks::Plaintext res;
  res.resize(level.id(), level.polyModulusDegree(), level.primeCount());
  encodeFn(level.ring(), scale, std::span<uint64_t>(res.data(), res.coeffCount()));
  res.setScale(scale);
  plain = std::move(res);
}

void SealCkksEncoder::encode(AbstractPlaintext& p, int val, int chainIndex) const
{
  encode(p, static_cast<double>(val), chainIndex);
}

void SealCkksEncoder::encode(AbstractPlaintext& p, double val, int chainIndex) const
{
  OrvaneTimer timer("SEAL::encode");
  auto& plain = dynamic_cast<SealCkksPlaintext&>(p).getPlaintext();
  const ckks::LevelData& level = he.getSealContext().level(he.getParmsId(chainIndex));
  const double scale = getDefaultScale(chainIndex);
  EncodedValues::refuseNonFinite(std::span<const double>(&val, 1));
  if (std::fabs(val) * scale >= sealEncoderLargestScaled(level))
    throw sealEncoderTooLarge(level, chainIndex, scale, "the value is " + formatNumber(val));
  // A constant is kept compact: one residue per prime (ckks::Plaintext::isConstant).
  std::vector<uint64_t> residues(level.primeCount());
  try {
    he.getCkksEncoder().encodeConstant(val, level.ring(), scale, std::span<uint64_t>(residues));
  } catch (const std::invalid_argument& e) {
    if (!sealEncoderIsTooLarge(e))
      throw;
    // The engine's compact form stops a bit short: at a quarter of the modulus. Below half of it,
    // checked above, the value fits as a whole encoding, as when the slots differ.
    const std::vector<double> vals(static_cast<std::size_t>(he.slotCount()), val);
    const ckks::CkksEncoder& encoder = he.getCkksEncoder();
    encodeWith(p, chainIndex, [&](const ckks::RingView& ring, double s, std::span<uint64_t> dest) {
      encoder.encode(std::span<const double>(vals), ring, s, dest);
    });
    return;
  }
  ckks::Plaintext res;
  res.setConstant(level.id(), level.polyModulusDegree(), residues);
  res.setScale(scale);
  plain = std::move(res);
}

void SealCkksEncoder::encode(AbstractPlaintext& p, const std::vector<double>& vals, int chainIndex) const
{
  // One value in every slot encodes as a constant.
  if (vals.size() == static_cast<std::size_t>(he.slotCount()) &&
      std::all_of(vals.begin(), vals.end(), [&](double v) { return v == vals.front(); })) {
    encode(p, vals.front(), chainIndex);
    return;
  }
  EncodedValues::refuseNonFinite(vals);
  refuseWrapping(vals, he.getSealContext().level(he.getParmsId(chainIndex)), chainIndex, getDefaultScale(chainIndex));
  const ckks::CkksEncoder& encoder = he.getCkksEncoder();
  try {
    encodeWith(p, chainIndex, [&](const ckks::RingView& ring, double scale, std::span<uint64_t> dest) {
      encoder.encode(std::span<const double>(vals), ring, scale, dest);
    });
  } catch (const std::invalid_argument& e) {
    refuseNamingTheValues(e, vals, he.getSealContext().level(he.getParmsId(chainIndex)), chainIndex,
                          getDefaultScale(chainIndex));
    throw;
  }
}

void SealCkksEncoder::encode(AbstractPlaintext& p, const std::vector<std::complex<double>>& vals, int chainIndex) const
{
  if (vals.size() == static_cast<std::size_t>(he.slotCount()) && vals.front().imag() == 0 &&
      std::all_of(vals.begin(), vals.end(), [&](const std::complex<double>& v) { return v == vals.front(); })) {
    encode(p, vals.front().real(), chainIndex);
    return;
  }
  EncodedValues::refuseNonFinite(vals);
  refuseWrapping(vals, he.getSealContext().level(he.getParmsId(chainIndex)), chainIndex, getDefaultScale(chainIndex));
  const ckks::CkksEncoder& encoder = he.getCkksEncoder();
  try {
    encodeWith(p, chainIndex, [&](const ckks::RingView& ring, double scale, std::span<uint64_t> dest) {
      encoder.encode(std::span<const std::complex<double>>(vals), ring, scale, dest);
    });
  } catch (const std::invalid_argument& e) {
    refuseNamingTheValues(e, vals, he.getSealContext().level(he.getParmsId(chainIndex)), chainIndex,
                          getDefaultScale(chainIndex));
    throw;
  }
}

std::vector<double> SealCkksEncoder::decodeDouble(const AbstractPlaintext& p) const
{
  OrvaneTimer timer("SEAL::decode");
  ckks::Plaintext full;
  const ckks::Plaintext& plain = sealEncoderFullForm(dynamic_cast<const SealCkksPlaintext&>(p).getPlaintext(), full);
  const ckks::LevelData& level = he.getSealContext().level(plain.levelId());
  std::vector<double> res(he.getCkksEncoder().slotCount());
  he.getCkksEncoder().decode(std::span<const uint64_t>(plain.data(), plain.coeffCount()), level.ring(), plain.scale(),
                             std::span<double>(res));
  return res;
}

std::vector<std::complex<double>> SealCkksEncoder::decodeComplex(const AbstractPlaintext& p) const
{
  OrvaneTimer timer("SEAL::decode");
  ckks::Plaintext full;
  const ckks::Plaintext& plain = sealEncoderFullForm(dynamic_cast<const SealCkksPlaintext&>(p).getPlaintext(), full);
  const ckks::LevelData& level = he.getSealContext().level(plain.levelId());
  std::vector<std::complex<double>> res(he.getCkksEncoder().slotCount());
  he.getCkksEncoder().decode(std::span<const uint64_t>(plain.data(), plain.coeffCount()), level.ring(), plain.scale(),
                             std::span<std::complex<double>>(res));
  return res;
}

void SealCkksEncoder::encrypt(AbstractCiphertext& result, const AbstractPlaintext& src) const
{
  OrvaneTimer timer("SEAL::encrypt");
  requireSameContext(he, result.getHeContext());
  requireSameContext(he, src.getHeContext());
  auto& cipher = dynamic_cast<SealCkksCiphertext&>(result).getCiphertext();
  const ckks::Plaintext& plain = dynamic_cast<const SealCkksPlaintext&>(src).getPlaintext();
  he.getEncryptor().encrypt(plain, cipher);
}

void SealCkksEncoder::decrypt(AbstractPlaintext& result, const AbstractCiphertext& src) const
{
  OrvaneTimer timer("SEAL::decrypt");
  if (!he.hasSecretKey())
    throw std::runtime_error("This context has no secret key");
  requireSameContext(he, src.getHeContext());
  requireSameContext(he, result.getHeContext());
  auto& plain = dynamic_cast<SealCkksPlaintext&>(result).getPlaintext();
  const ckks::Ciphertext& cipher = dynamic_cast<const SealCkksCiphertext&>(src).getCiphertext();
  he.getDecryptor().decrypt(cipher, plain);
}

} // namespace orvane
