/*
 * Holds one encoded CKKS plaintext and lets it be copied, stored, moved along the modulus chain,
 * rotated and printed. The engine plaintext carries its own level and scale, and the context
 * translates that level into a chain index. Changing the chain index either switches the modulus
 * in place or goes through decoding and encoding, depending on the direction and on whether the
 * scale matches the context's table. Rotation permutes the encoded data directly, without
 * decoding.
 */
#include "hebase/seal/SealCkksPlaintext.h"

#include "ckks/Automorphism.h"
#include "ckks/Context.h"
#include "ckks/Evaluator.h"
#include "ckks/GaloisElements.h"
#include "hebase/AbstractEncoder.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/seal/SealEmptyTilePrint.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/PrintOptions.h"
#include "hebase/utils/PrintUtils.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <span>
#include <stdexcept>

namespace orvane {

namespace {

// 2^-52: the relative tolerance within which a scale counts as the accurate one.
constexpr double PLAIN_SCALE_EPSILON = 2.220446049250313e-16;

} // namespace

SealCkksPlaintext::SealCkksPlaintext(const SealCkksContext& he) : AbstractPlaintext(he), he(he) {}

SealCkksPlaintext::SealCkksPlaintext(const SealCkksPlaintext& src) = default;

SealCkksPlaintext::~SealCkksPlaintext() = default;

std::shared_ptr<AbstractPlaintext> SealCkksPlaintext::doClone() const
{
  return std::make_shared<SealCkksPlaintext>(*this);
}

std::streamoff SealCkksPlaintext::save(std::ostream& stream) const
{
  return static_cast<std::streamoff>(plain.save(stream, ckks::ComprMode::zstd));
}

std::streamoff SealCkksPlaintext::load(std::istream& stream)
{
  return static_cast<std::streamoff>(plain.load(he.getSealContext(), stream));
}

int SealCkksPlaintext::getChainIndex() const { return he.getChainIndexOfLevel(plain.levelId()); }

void SealCkksPlaintext::setChainIndex(int chainIndex)
{
  if (chainIndex < 0)
    throw std::runtime_error("cannot set the chain index below zero, and asked to set to " +
                             std::to_string(chainIndex));
  const int current = getChainIndex();
  if (chainIndex == current)
    return;
  // Modulus switching only goes down and keeps the scale, while the accurate scale differs between
  // chain indexes, so a plaintext on the table must be encoded again to stay on it. One with a
  // scale of its own is just switched and keeps that scale. The order of the tests matters:
  // followsAccurateScaling asserts that accurate scaling is on, and an unknown level (-1) already
  // satisfies the first test.
  const bool reencode = current < chainIndex || (he.getUseAccurateScaling() && followsAccurateScaling());
  if (!reencode) {
    he.getEvaluator().modSwitchToInPlace(plain, he.getParmsId(chainIndex));
    return;
  }
  // Encoding afresh from the decoded values reaches any chain index, at its default scale.
  std::shared_ptr<AbstractEncoder> encoder = he.getEncoder();
  // The slot values are copied out first, because encode then replaces this plaintext's data,
  // level and scale.
  const std::vector<std::complex<double>> vals = encoder->decodeComplex(*this);
  encoder->encode(*this, vals, chainIndex);
}

int SealCkksPlaintext::slotCount() const { return he.slotCount(); }

bool SealCkksPlaintext::isAllZeroes() const { return plain.isZero(); }

int64_t SealCkksPlaintext::getEstimatedMemoryUsageBytes() const
{
  if (plain.isConstant())
    return static_cast<int64_t>(plain.memoryBytes());
  // A full plaintext has two coefficients per slot, of 8 bytes each, for every prime: 8192 slots
  // at chain index 2 give 8192 * 3 * 16 = 393216 bytes.
  return static_cast<int64_t>(slotCount()) * (getChainIndex() + 1) * 16;
}

void SealCkksPlaintext::rotate(int n)
{
  const int slots = slotCount();
  // The remainder in C++ takes the sign of n, hence the second step: with 8 slots, n = -3 gives
  // -3, then 5, and n = -8 gives 0.
  const int left = ((n % slots) + slots) % slots;
  // A constant is the same in every slot.
  if (plain.empty() || left == 0 || plain.isConstant())
    return;
  if (!plain.isNttForm())
    throw std::logic_error("The plaintext is not in NTT form");
  const std::size_t degree = plain.polyModulusDegree();
  const std::uint32_t elt = ckks::galois::eltFromStep(left, degree);
  // Declared outside the branch so that table still points to live data when the permutation is
  // applied.
  std::vector<std::uint32_t> computed;
  const std::vector<std::uint32_t>* table = he.getSealContext().galoisPermutation(elt);
  if (table == nullptr) {
    computed = ckks::galois::nttPermutation(elt, degree);
    table = &computed;
  }
  // The copy brings the level, scale and size along; its data is then overwritten from the
  // untouched source, since permuting in place would read values already replaced.
  ckks::Plaintext rotated(plain);
  ckks::applyGaloisNtt(std::span<const std::uint64_t>(plain.data(), plain.coeffCount()), *table,
                       std::span<std::uint64_t>(rotated.data(), rotated.coeffCount()));
  plain = std::move(rotated);
}

bool SealCkksPlaintext::followsAccurateScaling() const
{
  const SealCkksContext& heContext = he;
  always_assert(heContext.getUseAccurateScaling());
  const double s = getScale();
  const double a = he.getAccurateScale(getChainIndex());
  // The tolerance grows with the scale: at 2^40 it is 2^-12, about one step between neighbouring
  // doubles, so only rounding differences pass.
  return std::abs(s - a) < PLAIN_SCALE_EPSILON * std::max({1.0, std::abs(s), std::abs(a)});
}

void SealCkksPlaintext::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  // Handled first, as there is no data to decode.
  if (plain.coeffCount() == 0) {
    detail::printEmptySealTile(out, he, "PTile", title, verbosity, getScale());
    return;
  }
  if (verbosity <= VERBOSITY_REGULAR) {
    AbstractPlaintext::debugPrint(title, verbosity, out);
    return;
  }
  const std::vector<std::complex<double>> vals = he.getEncoder()->decodeComplex(*this);
  double maxVal = 0;
  for (const auto& v : vals)
    maxVal = std::max(maxVal, std::abs(v));
  PrintUtils::printLargeTitle(out, "SEAL-CKKS Plaintext", title);
  out << "chain index        : " << getChainIndex() << std::endl;
  out << "max value          : " << maxVal << std::endl;
  // The bits that the largest scaled value takes up: a maximum of 8 at scale 2^40 gives 43.
  // All-zero slots print minus infinity.
  out << "bit usage          : " << std::log2(maxVal * getScale()) << std::endl;
  out << "scale              : " << getScale() << "=2^" << std::log2(getScale()) << std::endl;
  out << "slots              : " << vals.size() << std::endl;
  if (verbosity >= VERBOSITY_EXTRA_DETAILED) {
    out << "is_ntt_form : " << (plain.isNttForm() ? 1 : 0) << std::endl;
    out << "coeff_count        : " << plain.coeffCount() << std::endl;
    out << "data_.size         : " << plain.coeffCount() << std::endl;
  }
  PrintUtils::printComplexArray(out, vals);
  out << std::endl;
  debugPrintPlaintext(verbosity, out);
  printLongCoefs(getPrintOptions().numPrintedElements, out);
  PrintUtils::printSeparator(out);
}

} // namespace orvane
