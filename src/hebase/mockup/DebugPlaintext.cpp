/*
 * Keeps two plaintexts in step by applying each change of chain index, scale or rotation to both,
 * and reads chain index and scale back from p1 alone.
 */
#include "hebase/mockup/DebugPlaintext.h"

#include "hebase/mockup/DebugContext.h"

namespace orvane {

// The context is held by reference, so he must outlive this object and its clones.
DebugPlaintext::DebugPlaintext(const DebugContext& he, std::shared_ptr<AbstractPlaintext> p1,
                               std::shared_ptr<AbstractPlaintext> p2)
    : AbstractPlaintext(he), debugContext(he), p1(std::move(p1)), p2(std::move(p2))
{}

DebugPlaintext::~DebugPlaintext() = default;

std::shared_ptr<AbstractPlaintext> DebugPlaintext::doClone() const
{
  return std::make_shared<DebugPlaintext>(debugContext, p1->doClone(), p2->doClone());
}

std::streamoff DebugPlaintext::save(std::ostream& stream) const
{
  // p1 must be finished before p2 starts; the separate statement ensures this, as the operands of
  // + may be evaluated in either order. load relies on the same sequence, because nothing is
  // written between the two bodies.
  const std::streamoff n1 = p1->save(stream);
  return n1 + p2->save(stream);
}

std::streamoff DebugPlaintext::load(std::istream& stream)
{
  const std::streamoff n1 = p1->load(stream);
  return n1 + p2->load(stream);
}

void DebugPlaintext::setChainIndex(int chainIndex)
{
  p1->setChainIndex(chainIndex);
  p2->setChainIndex(chainIndex);
}

int DebugPlaintext::getChainIndex() const { return p1->getChainIndex(); }

void DebugPlaintext::setScale(double scale)
{
  p1->setScale(scale);
  p2->setScale(scale);
}

double DebugPlaintext::getScale() const { return p1->getScale(); }

int DebugPlaintext::slotCount() const { return debugContext.slotCount(); }

void DebugPlaintext::rotate(int n)
{
  p1->rotate(n);
  p2->rotate(n);
}

void DebugPlaintext::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  p1->debugPrint("p1: " + title, verbosity, out);
  p2->debugPrint("p2: " + title, verbosity, out);
}

} // namespace orvane
