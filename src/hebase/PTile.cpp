#include "hebase/PTile.h"

#include "hebase/AbstractPlaintext.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/TileLoader.h"

namespace orvane {

namespace {

const bool ptileLoaderRegistered = detail::registerTileLoader<PTile>("PTile");

} // namespace

PTile::PTile(const HeContext& he) : impl(he.createAbstractPlain()) {}

PTile::PTile(const PTile& src) : Tile(src), impl(src.impl ? src.impl->doClone() : nullptr) {}

PTile::PTile(PTile&& src) noexcept : Tile(src), impl(std::move(src.impl)) {}

PTile& PTile::operator=(const PTile& src)
{
  if (this != &src)
    impl = src.impl ? src.impl->doClone() : nullptr;
  return *this;
}

PTile& PTile::operator=(PTile&& src) noexcept
{
  if (this != &src)
    impl = std::move(src.impl);
  return *this;
}

PTile::~PTile() = default;

int PTile::getContextId() const { return getHeContext().getContextId(); }

void PTile::saveImpl(std::ostream& stream) const { impl->save(stream); }

void PTile::loadImpl(std::istream& stream)
{
  impl->load(stream);
  const Device dev = getHeContext().getDefaultDevice();
  impl->toDevice(dev.first, dev.second);
}

void PTile::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  impl->debugPrint(title, verbosity, out);
}

PTile* PTile::cloneRaw() const { return new PTile(*this); }

std::shared_ptr<Tile> PTile::cloneShared() const { return std::make_shared<PTile>(*this); }

int64_t PTile::getEstimatedMemoryUsageBytes() const { return impl->getEstimatedMemoryUsageBytes(); }

void PTile::reduceChainIndex() { impl->reduceChainIndex(); }

void PTile::setChainIndex(int chainIndex) { impl->setChainIndex(chainIndex); }

int PTile::getChainIndex() const { return impl->getChainIndex(); }

void PTile::setScale(double scale) { impl->setScale(scale); }

double PTile::getScale() const { return impl->getScale(); }

void PTile::toDevice(DeviceType deviceType, int deviceId) { impl->toDevice(deviceType, deviceId); }

Device PTile::getCurrentDevice() const { return impl->getCurrentDevice(); }

int PTile::slotCount() const { return impl->slotCount(); }

void PTile::addTo(CTile& target) const { target.addPlain(*this); }

void PTile::addToRaw(CTile& target) const { target.addPlainRaw(*this); }

void PTile::subFrom(CTile& target) const { target.subPlain(*this); }

void PTile::subFromRaw(CTile& target) const { target.subPlainRaw(*this); }

void PTile::multiplyToRaw(CTile& target) const { target.multiplyPlainRaw(*this); }

void PTile::multiplyTo(CTile& target) const { target.multiplyPlain(*this); }

void PTile::rotate(int n)
{
  const int r = Tile::mod(n, slotCount());
  if (r != 0)
    impl->rotate(r);
}

bool PTile::isAllZeroes() const { return impl->isAllZeroes(); }

void PTile::multiplyPlain(const PTile& other) { impl->multiplyPlain(*other.impl); }

void PTile::reencode(PTile& result, int chainIndex) const
{
  Encoder enc(getHeContext());
  if (getHeContext().getTraits().getSupportsComplexNumbers())
    enc.encode(result, enc.decodeComplex(*this), chainIndex);
  else
    enc.encode(result, enc.decodeDouble(*this), chainIndex);
}

const HeContext& PTile::getHeContext() const { return impl->getHeContext(); }

} // namespace orvane
