/*
 * Runs operations on bitwise ciphertext tiles by taking the backend ciphertext out of each tile,
 * calling the evaluator obtained from the context, and placing a returned ciphertext in a new tile
 * through wrap. Queries pass back the evaluator's plain value, and the two setters act on the
 * given tile's own ciphertext. Integer arguments go to the backend as given, so their valid ranges
 * are the backend's to define. The evaluator object itself keeps no state between calls beyond its
 * context and backend pointers.
 */
#include "hebase/BitwiseEvaluator.h"

#include "hebase/AbstractBitwiseEvaluator.h"
#include "hebase/AbstractCiphertext.h"
#include "hebase/HeContext.h"

#include <stdexcept>

namespace orvane {

// The initialisers run before the trait check, so a context that cannot supply an evaluator throws
// its own error first. heOwner keeps the raw pointer he valid; a context that no shared pointer
// owns must be kept alive by the caller for as long as this evaluator is used.
BitwiseEvaluator::BitwiseEvaluator(const HeContext& he)
    : he(&he), heOwner(he.getSharedOwner()), impl(he.getBitwiseEvaluator())
{
  if (!he.getTraits().getSupportsBitwiseOperations())
    throw std::runtime_error("Can't create BitwiseEvaluator with an HeContext that does not support bitwise "
                             "operations. Such a context included in full orvane version.");
}

CTile BitwiseEvaluator::wrap(std::shared_ptr<AbstractCiphertext> c) const
{
  // The tile is first built from the context, which gives it a backend object of its own, and
  // setImpl then puts the result in its place.
  CTile res(*he);
  res.setImpl(std::move(c));
  return res;
}

CTile BitwiseEvaluator::getMSB(const CTile& c) const { return wrap(impl->getMSB(c.getImpl())); }

CTile BitwiseEvaluator::getFlippedMSB(const CTile& c) const { return wrap(impl->getFlippedMSB(c.getImpl())); }

CTile BitwiseEvaluator::hamming(const CTile& c, int a, int b) const { return wrap(impl->hamming(c.getImpl(), a, b)); }

void BitwiseEvaluator::setIsSigned(CTile& c, bool isSigned) const { impl->setIsSigned(c.getImpl(), isSigned); }

bool BitwiseEvaluator::getIsSigned(const CTile& c) const { return impl->getIsSigned(c.getImpl()); }

std::vector<CTile> BitwiseEvaluator::split(const CTile& c) const
{
  const std::vector<std::shared_ptr<AbstractCiphertext>> parts = impl->split(c.getImpl());
  const CTile proto(*he);
  // Filling the vector copies proto once per part, and each copy then receives its own ciphertext.
  // No parts give an empty vector.
  std::vector<CTile> res(parts.size(), proto);
  for (size_t i = 0; i < parts.size(); ++i)
    res[i].setImpl(parts[i]);
  return res;
}

CTile BitwiseEvaluator::combine(const std::vector<CTile>& bits, int a, int b, int c) const
{
  std::vector<std::shared_ptr<AbstractCiphertext>> parts;
  parts.reserve(bits.size());
  // The backend receives shared pointers to the tiles' own ciphertexts, in the order of bits, so
  // nothing is cloned for the call.
  for (const CTile& t : bits)
    parts.push_back(t.getImplPtr());
  return wrap(impl->combine(parts, a, b, c));
}

CTile BitwiseEvaluator::isEqual(const CTile& a, const CTile& b) const
{
  return wrap(impl->isEqual(a.getImpl(), b.getImpl()));
}

CTile BitwiseEvaluator::multiply(const CTile& a, const CTile& b, int n) const
{
  return wrap(impl->multiply(a.getImpl(), b.getImpl(), n));
}

CTile BitwiseEvaluator::add(const CTile& a, const CTile& b, int n) const
{
  return wrap(impl->add(a.getImpl(), b.getImpl(), n));
}

CTile BitwiseEvaluator::sub(const CTile& a, const CTile& b, int n) const
{
  return wrap(impl->sub(a.getImpl(), b.getImpl(), n));
}

CTile BitwiseEvaluator::multiplyBit(const CTile& a, const CTile& b) const
{
  return wrap(impl->multiplyBit(a.getImpl(), b.getImpl()));
}

CTile BitwiseEvaluator::bitwiseXor(const CTile& a, const CTile& b) const
{
  return wrap(impl->bitwiseXor(a.getImpl(), b.getImpl()));
}

CTile BitwiseEvaluator::bitwiseXnor(const CTile& a, const CTile& b) const
{
  return wrap(impl->bitwiseXnor(a.getImpl(), b.getImpl()));
}

CTile BitwiseEvaluator::bitwiseOr(const CTile& a, const CTile& b) const
{
  return wrap(impl->bitwiseOr(a.getImpl(), b.getImpl()));
}

int BitwiseEvaluator::getNumBits(const CTile& c) const { return impl->getNumBits(c.getImpl()); }

// Changes the tile in place: the non-const getImpl hands the backend the tile's own ciphertext, so
// no new tile is wrapped.
void BitwiseEvaluator::setNumBits(CTile& c, int numBits) const { impl->setNumBits(c.getImpl(), numBits); }

int BitwiseEvaluator::getDefaultNumBits() const { return impl->getDefaultNumBits(); }

void BitwiseEvaluator::debugPrintWithBinary(const CTile& c, const std::string& title, Verbosity verbosity,
                                            std::ostream& out) const
{
  impl->debugPrintWithBinary(c.getImpl(), title, verbosity, out);
}

double BitwiseEvaluator::getScale(const CTile& c) const { return impl->getScale(c.getImpl()); }

CTile BitwiseEvaluator::max(const CTile& a, const CTile& b) const { return wrap(impl->max(a.getImpl(), b.getImpl())); }

CTile BitwiseEvaluator::min(const CTile& a, const CTile& b) const { return wrap(impl->min(a.getImpl(), b.getImpl())); }

CTile BitwiseEvaluator::isGreater(const CTile& a, const CTile& b) const
{
  return wrap(impl->isGreater(a.getImpl(), b.getImpl()));
}

CTile BitwiseEvaluator::isLess(const CTile& a, const CTile& b) const
{
  return wrap(impl->isLess(a.getImpl(), b.getImpl()));
}

CTile BitwiseEvaluator::isGreaterEqual(const CTile& a, const CTile& b) const
{
  return wrap(impl->isGreaterEqual(a.getImpl(), b.getImpl()));
}

CTile BitwiseEvaluator::isLessEqual(const CTile& a, const CTile& b) const
{
  return wrap(impl->isLessEqual(a.getImpl(), b.getImpl()));
}

} // namespace orvane
