/*
 * Implements ciphertext tiles on top of a backend ciphertext, adding what must happen around the
 * backend's arithmetic. Binary operations go through prepareOperand, which checks the context,
 * bootstraps when due before a product, checks for a remaining level where asked, and brings both
 * operands to one chain index. An operand that needs changing is altered in a temporary copy,
 * whereas this tile may itself be bootstrapped or lowered. Operations on a general Tile are turned
 * round, so that the operand's own type chooses the ciphertext or plaintext version.
 */
#include "hebase/CTile.h"

#include "hebase/AbstractCiphertext.h"
#include "hebase/BootstrapEvaluator.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/LevelCheck.h"
#include "hebase/PTile.h"
#include "hebase/TileLoader.h"
#include "hebase/utils/CallName.h"
#include "hebase/utils/MathUtils.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace orvane {

namespace {

// Registration happens while this variable is initialised at program start, so no explicit call is
// needed.
const bool ctileLoaderRegistered = detail::registerTileLoader<CTile>("CTile");

// ctileRequireNotEmpty refuses operation on a tile that holds nothing (it reports chain index -1,
// which the backends would meet with their own texts): "<operation>: the tile is empty ...".
void ctileRequireNotEmpty(const CTile& tile, std::string_view operation)
{
  // The test asks isEmpty and does not rely on a chain index of -1, because a filled tile also
  // reports -1 in a context without chain indexes.
  if (tile.isEmpty())
    throw std::invalid_argument(CallName::of(operation) +
                                ": the tile is empty (nothing has been encrypted into it); encrypt values into it "
                                "first (Encoder.encode_encrypt)");
}

} // namespace

CTile::CTile(const HeContext& he) : BackendTile(he.createAbstractCipher()) {}

// Copying clones the backend ciphertext through BackendTile, which lets prepareOperand alter a
// copy while the caller's operand stays as it was.
CTile::CTile(const CTile& src) = default;

CTile::CTile(CTile&& src) noexcept = default;

CTile& CTile::operator=(const CTile& src) = default;

CTile& CTile::operator=(CTile&& src) noexcept = default;

CTile::~CTile() = default;

void CTile::saveImpl(std::ostream& stream) const
{
  // This can change the backend ciphertext although the method is const, since constness does not
  // extend through the pointer. It must come before save so that the result is what gets written.
  impl->encryptZeroIfTransparent();
  impl->save(stream);
}

CTile* CTile::cloneRaw() const { return new CTile(*this); }

// Second half of the double dispatch begun in addTile: here the operand is known to be a
// ciphertext, so the target's ciphertext overload is called. The methods down to multiplyTo work
// in the same way.
void CTile::addTo(CTile& target) const { target.add(*this); }

void CTile::addToRaw(CTile& target) const { target.addRaw(*this); }

void CTile::subFrom(CTile& target) const { target.sub(*this); }

void CTile::subFromRaw(CTile& target) const { target.subRaw(*this); }

void CTile::multiplyToRaw(CTile& target) const { target.multiplyRaw(*this); }

void CTile::multiplyTo(CTile& target) const { target.multiply(*this); }

int CTile::getSize() const { return impl->getSize(); }

void CTile::relinearize() { impl->relinearize(); }

void CTile::rescale()
{
  requireLevel("CTile.rescale");
  impl->rescale();
}

void CTile::rescaleRaw()
{
  requireLevel("CTile.rescale_raw");
  impl->rescaleRaw();
}

bool CTile::isEmpty() const { return impl->isEmpty(); }

void CTile::conjugate() { impl->conjugate(); }

void CTile::conjugateRaw() { impl->conjugateRaw(); }

void CTile::negate() { impl->negate(); }

void CTile::multiplyImaginaryUnit() { impl->multiplyImaginaryUnit(); }

void CTile::nullifyImaginaryPart()
{
  // Without complex numbers there is nothing to clear; otherwise a product by 1/2 follows.
  if (getHeContext().getTraits().getSupportsComplexNumbers())
    requireLevel("CTile.nullify_imaginary_part");
  impl->nullifyImaginaryPart();
}

void CTile::multiplyByChangingScale(double factor) { impl->multiplyByChangingScale(factor); }

void CTile::addScalar(int scalar) { impl->addScalar(scalar); }

void CTile::addScalar(double scalar) { impl->addScalar(scalar); }

void CTile::addScalar(const std::complex<double>& scalar)
{
  // A purely real value such as 2+0i takes the double overload, so the backend's complex routine
  // is reached with a nonzero imaginary part.
  if (scalar.imag() == 0)
    addScalar(scalar.real());
  else
    impl->addScalar(scalar);
}

void CTile::multiplyScalar(int scalar) { impl->multiplyScalar(scalar); }

void CTile::multiplyScalar(double scalar)
{
  // A whole number such as 3.0 goes to the integer overload, which neither bootstraps nor asks for
  // a level. A factor such as 0.5 goes through both steps below.
  if (MathUtils::isInt(scalar)) {
    multiplyScalar(static_cast<int>(scalar));
    return;
  }
  // Bootstrapping comes first because it can change the chain index that the level check reads.
  handleAutomaticBs();
  requireLevel("CTile.multiply_scalar");
  impl->multiplyScalar(scalar);
}

void CTile::multiplyScalar(const std::complex<double>& scalar)
{
  if (scalar.imag() == 0) {
    multiplyScalar(scalar.real());
    return;
  }
  handleAutomaticBs();
  requireLevel("CTile.multiply_scalar");
  impl->multiplyScalar(scalar);
}

void CTile::multiplyScalarRaw(double scalar)
{
  // Unlike multiplyScalar, the raw form has no shortcut for whole numbers and makes no level
  // check, so 3.0 also reaches the backend as a double.
  handleAutomaticBs();
  impl->multiplyScalarRaw(scalar);
}

void CTile::multiplyScalarRaw(const std::complex<double>& scalar)
{
  handleAutomaticBs();
  if (scalar.imag() == 0)
    impl->multiplyScalarRaw(scalar.real());
  else
    impl->multiplyScalarRaw(scalar);
}

void CTile::innerSum() { impl->innerSum(1, slotCount(), false); }

void CTile::innerSum(int rot1, int rot2, bool reverse) { impl->innerSum(rot1, rot2, reverse); }

void CTile::sumExpBySquaringLeftToRight(int n) { impl->sumExpBySquaringLeftToRight(n); }

void CTile::sumExpBySquaringRightToLeft(int n) { impl->sumExpBySquaringRightToLeft(n); }

bool CTile::isBootstrapDue() const
{
  const HeContext& he = getHeContext();
  // The test is for equality: with a minimum of 3, a tile at chain index 3 is due, while one at 4
  // or 2 is not.
  return he.getAutomaticBootstrapping() && getChainIndex() == he.getMinChainIndexForBootstrapping();
}

void CTile::handleAutomaticBs()
{
  if (isBootstrapDue())
    bootstrap();
}

void CTile::requireLevel(std::string_view operation, int chainIndex) const
{
  // An empty tile reports chain index -1: refused by name before the backend meets it.
  if (chainIndex < 0) [[unlikely]]
    ctileRequireNotEmpty(*this, operation);
  // The index is a parameter so that prepareOperand can pass the lower of two operands' indexes.
  // The emptiness test above looks at this tile alone.
  LevelCheck::require(getHeContext(), chainIndex, 1, operation);
}

void CTile::requireLevel(std::string_view operation) const { requireLevel(operation, getChainIndex()); }

void CTile::reduceChainIndex()
{
  requireLevel("CTile.reduce_chain_index");
  BackendTile::reduceChainIndex();
}

// With the tile at chain index 5 and explicit chain indices supported, 5 and 3 are accepted, while
// 6 and -1 throw. The check comes before the backend is called, so a refused call leaves the tile
// as it was.
void CTile::setChainIndex(int chainIndex)
{
  const int current = getChainIndex();
  if (current < 0)
    ctileRequireNotEmpty(*this, "CTile.set_chain_index");
  // A chain index only goes down, and not below 0 (a context without chain indexes reports -1
  // and ignores the call).
  if ((chainIndex < 0 || chainIndex > current) && current >= 0 &&
      getHeContext().getTraits().getSupportsExplicitChainIndices())
    throw std::invalid_argument("CTile.set_chain_index: chain index " + std::to_string(chainIndex) +
                                " is out of range for a ciphertext at chain index " + std::to_string(current) +
                                ": a chain index can only be lowered, down to 0");
  BackendTile::setChainIndex(chainIndex);
}

// Returns the operand to use, either other itself or the copy held in tmp, so the caller must keep
// tmp alive until the backend call has finished. An empty consuming name skips the level check. If
// that check throws, this tile may already have been bootstrapped.
const CTile& CTile::prepareOperand(const CTile& other, bool product, std::unique_ptr<CTile>& tmp,
                                   std::string_view consuming)
{
  requireSameContext(other.getHeContext());
  const CTile* op = &other;
  if (product) {
    handleAutomaticBs();
    if (other.isBootstrapDue()) {
      // The other operand is const, so its bootstrapping is done on a copy.
      tmp = std::make_unique<CTile>(other);
      tmp->bootstrap();
      op = tmp.get();
    }
  }
  if (!consuming.empty()) {
    if (op->getChainIndex() < 0)
      ctileRequireNotEmpty(*op, consuming);
    // The lower index decides, because the operands are equalised downwards. With this tile at 4
    // and the operand at 0, the check is made for 0.
    requireLevel(consuming, std::min(getChainIndex(), op->getChainIndex()));
  }
  // A tile that holds nothing reports -1: the backend's operation refuses it, not the equalising.
  const int a = getChainIndex();
  // Both indexes are read after any bootstrapping, which may have changed them. With a = 3 and b =
  // 5 a copy of the operand is lowered to 3; with a = 5 and b = 3 this tile itself is lowered to
  // 3.
  const int b = op->getChainIndex();
  if (getHeContext().getTraits().getUsesChainIndices() && a >= 0 && b >= 0) {
    if (a < b) {
      // A copy already made for bootstrapping is reused; copying other again would lose that work.
      if (!tmp)
        tmp = std::make_unique<CTile>(other);
      tmp->setChainIndex(a);
      op = tmp.get();
    } else if (b < a) {
      setChainIndex(b);
    }
  }
  return *op;
}

const PTile& CTile::prepareOperand(const PTile& other, bool product, std::unique_ptr<PTile>& tmp,
                                   std::string_view consuming)
{
  requireSameContext(other.getHeContext());
  if (product)
    handleAutomaticBs();
  // A plaintext is re-encoded at this tile's chain index: only this tile's levels count.
  if (!consuming.empty())
    requireLevel(consuming);
  const int a = getChainIndex();
  const int b = other.getChainIndex();
  // A plaintext below this tile is encoded anew at the tile's index, so the ciphertext gives up no
  // levels for it. For a = 5 and b = 2 the new plaintext is at 5, and other is not modified.
  if (b < a) {
    tmp = std::make_unique<PTile>(getHeContext());
    other.reencode(*tmp, a);
    return *tmp;
  }
  if (getHeContext().getTraits().getUsesChainIndices() && a < b) {
    // A plaintext above this tile needs no new encoding: a copy is lowered to a.
    tmp = std::make_unique<PTile>(other);
    tmp->setChainIndex(a);
    return *tmp;
  }
  return other;
}

// A sum is not treated as a product, so it neither bootstraps nor asks for a level, though this
// tile may be lowered to the operand's chain index.
void CTile::add(const CTile& other)
{
  std::unique_ptr<CTile> tmp;
  impl->add(prepareOperand(other, false, tmp).getImpl());
  impl->encryptZeroIfTransparent();
}

void CTile::addRaw(const CTile& other)
{
  std::unique_ptr<CTile> tmp;
  impl->addRaw(prepareOperand(other, false, tmp).getImpl());
  impl->encryptZeroIfTransparent();
}

void CTile::sub(const CTile& other)
{
  std::unique_ptr<CTile> tmp;
  impl->sub(prepareOperand(other, false, tmp).getImpl());
  // Subtracting equal ciphertexts can cancel the parts that depend on the key, leaving a
  // transparent ciphertext that anyone can read. This call has the backend deal with that case
  // after the result exists.
  impl->encryptZeroIfTransparent();
}

void CTile::subRaw(const CTile& other)
{
  std::unique_ptr<CTile> tmp;
  impl->subRaw(prepareOperand(other, false, tmp).getImpl());
  impl->encryptZeroIfTransparent();
}

void CTile::multiply(const CTile& other)
{
  std::unique_ptr<CTile> tmp;
  // Passing the operation name turns on the level check and puts the name in its error.
  // multiplyRaw passes none and so goes without the check.
  impl->multiply(prepareOperand(other, true, tmp, "CTile.multiply").getImpl());
}

void CTile::multiplyRaw(const CTile& other)
{
  std::unique_ptr<CTile> tmp;
  impl->multiplyRaw(prepareOperand(other, true, tmp).getImpl());
}

void CTile::addPlain(const PTile& other)
{
  std::unique_ptr<PTile> tmp;
  impl->addPlain(prepareOperand(other, false, tmp).getImpl());
}

void CTile::addPlainRaw(const PTile& other)
{
  std::unique_ptr<PTile> tmp;
  impl->addPlainRaw(prepareOperand(other, false, tmp).getImpl());
  impl->encryptZeroIfTransparent();
}

void CTile::subPlain(const PTile& other)
{
  std::unique_ptr<PTile> tmp;
  impl->subPlain(prepareOperand(other, false, tmp).getImpl());
}

void CTile::subPlainRaw(const PTile& other)
{
  std::unique_ptr<PTile> tmp;
  impl->subPlainRaw(prepareOperand(other, false, tmp).getImpl());
}

void CTile::multiplyPlain(const PTile& other)
{
  std::unique_ptr<PTile> tmp;
  impl->multiplyPlain(prepareOperand(other, true, tmp, "CTile.multiply_plain").getImpl());
  impl->encryptZeroIfTransparent();
}

void CTile::multiplyPlainRaw(const PTile& other)
{
  std::unique_ptr<PTile> tmp;
  impl->multiplyPlainRaw(prepareOperand(other, true, tmp).getImpl());
  impl->encryptZeroIfTransparent();
}

void CTile::square()
{
  handleAutomaticBs();
  requireLevel("CTile.square");
  impl->square();
}

void CTile::squareRaw()
{
  handleAutomaticBs();
  impl->squareRaw();
}

CTile CTile::getMultiply(const CTile& other) const
{
  requireSameContext(other.getHeContext()); // before the copy
  // Bootstrapping or lowering caused by the product falls on the copy, so this tile keeps its
  // chain index.
  CTile res(*this);
  res.multiply(other);
  return res;
}

CTile CTile::getConjugate() const
{
  CTile res(*this);
  res.conjugate();
  return res;
}

// The virtual call on other picks the ciphertext or plaintext addition, so no type test is needed
// here. The other Tile operations below do the same.
void CTile::addTile(const Tile& other) { other.addTo(*this); }

void CTile::addTileRaw(const Tile& other) { other.addToRaw(*this); }

void CTile::subTile(const Tile& other) { other.subFrom(*this); }

void CTile::subTileRaw(const Tile& other) { other.subFromRaw(*this); }

void CTile::multiplyTile(const Tile& other) { other.multiplyTo(*this); }

void CTile::multiplyTileRaw(const Tile& other) { other.multiplyToRaw(*this); }

void CTile::bootstrap() { getHeContext().getBootstrapEvaluator().bootstrap(*this); }

void CTile::clearLastNSlots(int n)
{
  const int slots = slotCount();
  if (n < 0 || n > slots)
    throw std::invalid_argument("The number of slots to clear must be in the range [0, " + std::to_string(slots) +
                                "], while the given number is " + std::to_string(n));
  // Nothing to clear, so the call ends before it can bootstrap or need a level.
  if (n == 0)
    return;
  // multiplyPlain repeats both steps, but doing them here refuses a tile without a level under
  // this method's name, before a mask is encoded.
  handleAutomaticBs();
  requireLevel("CTile.clear_last_n_slots");
  std::vector<double> mask(slots, 1.0);
  // With 8 slots and n = 3 the mask is five ones followed by three zeros, and the product keeps
  // the first five slots.
  std::fill(mask.end() - n, mask.end(), 0.0);
  Encoder enc(getHeContext());
  PTile p(getHeContext());
  enc.encode(p, mask, -1);
  // prepareOperand brings the mask to this tile's chain index if the encoding has another one.
  multiplyPlain(p);
}

void CTile::assertCorrectScale(const std::string& message, double warnEpsilon, double errorEpsilon, bool fix,
                               double targetScale)
{
  // A negative targetScale selects the context's accurate scale for the tile's current chain
  // index.
  const double target = targetScale < 0 ? getHeContext().getAccurateScale(getChainIndex()) : targetScale;
  const double s = getScale();
  const double diff = std::abs(s - target);
  // The error limit is tested first, so errorEpsilon should be the wider one; otherwise a
  // deviation throws before it could merely warn.
  if (!MathUtils::isEqual(s, target, errorEpsilon))
    throw std::runtime_error("ERROR: " + message + ", wrong scale: actual=" + std::to_string(s) +
                             " expected=" + std::to_string(target) + " diff=" + std::to_string(diff) +
                             " epsilon=" + std::to_string(errorEpsilon));
  if (!MathUtils::isEqual(s, target, warnEpsilon))
    std::cout << "WARNING: " << message << ", wrong scale: actual=" << s << " expected=" << target << " diff=" << diff
              << " epsilon=" << warnEpsilon << std::endl;
  // Reached when the scale is within the error limit, with or without a warning; the tile then
  // takes exactly the target scale.
  if (fix)
    setScale(target);
}

} // namespace orvane
