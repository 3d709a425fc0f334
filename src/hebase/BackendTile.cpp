/*
 * Implements what ciphertext and plaintext tiles have in common by forwarding to one backend
 * object held in impl. The context, and through it the context id and the default device, is
 * reached by way of that same object, so the forwarding calls need a non-null impl; copying and
 * moving also accept a null one. Copies clone the backend object, while moves hand it over. The
 * templates are compiled here for two pairs of types, which the header declares extern.
 */
#include "hebase/BackendTile.h"

#include "hebase/AbstractCiphertext.h"
#include "hebase/AbstractPlaintext.h"
#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"

#include <stdexcept>

namespace orvane {

template <class Derived, class Impl>
BackendTile<Derived, Impl>::BackendTile(std::shared_ptr<Impl> impl) : impl(std::move(impl))
{}

template <class Derived, class Impl>
BackendTile<Derived, Impl>::BackendTile(const BackendTile& src)
    : Tile(src), impl(src.impl ? src.impl->doClone() : nullptr)
{}

// Takes over the pointer without cloning and leaves src.impl null. The Tile base is copied, since
// src is an lvalue inside this constructor.
template <class Derived, class Impl>
BackendTile<Derived, Impl>::BackendTile(BackendTile&& src) noexcept : Tile(src), impl(std::move(src.impl))
{}

template <class Derived, class Impl>
BackendTile<Derived, Impl>& BackendTile<Derived, Impl>::operator=(const BackendTile& src)
{
  // The clone is complete before impl releases the old object, so a doClone that throws leaves
  // this tile with what it had. Self-assignment keeps the same object and saves a clone.
  if (this != &src)
    impl = src.impl ? src.impl->doClone() : nullptr;
  return *this;
}

template <class Derived, class Impl>
BackendTile<Derived, Impl>& BackendTile<Derived, Impl>::operator=(BackendTile&& src) noexcept
{
  if (this != &src)
    impl = std::move(src.impl);
  return *this;
}

template <class Derived, class Impl>
BackendTile<Derived, Impl>::~BackendTile() = default;

template <class Derived, class Impl>
int BackendTile<Derived, Impl>::getContextId() const
{
  return getHeContext().getContextId();
}

template <class Derived, class Impl>
void BackendTile<Derived, Impl>::loadImpl(std::istream& stream)
{
  // The backend object must exist before loading: it does the reading and also leads to the
  // context that names the default device.
  impl->load(stream);
  const Device dev = getHeContext().getDefaultDevice();
  impl->toDevice(dev.first, dev.second);
}

template <class Derived, class Impl>
void BackendTile<Derived, Impl>::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  impl->debugPrint(title, verbosity, out);
}

template <class Derived, class Impl>
std::shared_ptr<Tile> BackendTile<Derived, Impl>::cloneShared() const
{
  // The cast relies on Derived being the class that inherits from this instantiation. Derived's
  // copy constructor then makes the deep copy.
  return std::make_shared<Derived>(static_cast<const Derived&>(*this));
}

template <class Derived, class Impl>
int64_t BackendTile<Derived, Impl>::getEstimatedMemoryUsageBytes() const
{
  return impl->getEstimatedMemoryUsageBytes();
}

template <class Derived, class Impl>
void BackendTile<Derived, Impl>::reduceChainIndex()
{
  impl->reduceChainIndex();
}

template <class Derived, class Impl>
void BackendTile<Derived, Impl>::setChainIndex(int chainIndex)
{
  impl->setChainIndex(chainIndex);
}

template <class Derived, class Impl>
int BackendTile<Derived, Impl>::getChainIndex() const
{
  return impl->getChainIndex();
}

template <class Derived, class Impl>
void BackendTile<Derived, Impl>::setScale(double scale)
{
  impl->setScale(scale);
}

template <class Derived, class Impl>
double BackendTile<Derived, Impl>::getScale() const
{
  return impl->getScale();
}

template <class Derived, class Impl>
void BackendTile<Derived, Impl>::toDevice(DeviceType deviceType, int deviceId)
{
  impl->toDevice(deviceType, deviceId);
}

template <class Derived, class Impl>
Device BackendTile<Derived, Impl>::getCurrentDevice() const
{
  return impl->getCurrentDevice();
}

template <class Derived, class Impl>
int BackendTile<Derived, Impl>::slotCount() const
{
  return impl->slotCount();
}

template <class Derived, class Impl>
void BackendTile<Derived, Impl>::rotate(int n)
{
  // With 8 slots, n = 11 becomes a rotation by 3, and n = 16 becomes 0 and skips the backend call.
  const int r = Tile::mod(n, slotCount());
  if (r != 0)
    impl->rotate(r);
}

template <class Derived, class Impl>
const HeContext& BackendTile<Derived, Impl>::getHeContext() const
{
  return impl->getHeContext();
}

template <class Derived, class Impl>
void BackendTile<Derived, Impl>::requireSameContext(const HeContext& operandContext) const
{
  orvane::requireSameContext(getHeContext(), operandContext);
}

// Another tile class needs its own instantiation here and a matching extern declaration in the
// header, or its members will not link.
template class BackendTile<CTile, AbstractCiphertext>;
template class BackendTile<PTile, AbstractPlaintext>;

} // namespace orvane
