/*
 * Wraps a message made by the context as a tile: storing values, the slot count and the device
 * calls are forwarded to that message, while the operations that need an encoded tile all end in
 * one shared throw.
 */
#include "hebase/MTile.h"

#include "hebase/AbstractMessage.h"
#include "hebase/HeContext.h"
#include "hebase/TileLoader.h"

#include <stdexcept>

namespace orvane {

namespace {

// Registration happens as a side effect of initialising this constant; the name matches what
// getClassNameImpl returns.
const bool mtileLoaderRegistered = detail::registerTileLoader<MTile>("MTile");

// Being noreturn lets the non-void methods below consist of this call alone, with no dummy return
// value.
[[noreturn]] void notImplemented() { throw std::runtime_error("not implemented"); }

} // namespace

MTile::MTile(const HeContext& he) : message(he.createAbstractMessage()) {}

MTile::~MTile() = default;

void MTile::set(const std::vector<std::complex<double>>& values) { message->set(values); }

int MTile::slotCount() const { return message->slotCount(); }

void MTile::toDevice(DeviceType deviceType, int deviceId) { message->toDevice(deviceType, deviceId); }

Device MTile::getCurrentDevice() const { return message->getCurrentDevice(); }

int MTile::getContextId() const { notImplemented(); }

void MTile::saveImpl(std::ostream& stream) const { notImplemented(); }

void MTile::loadImpl(std::istream& stream) { notImplemented(); }

Tile* MTile::cloneRaw() const { notImplemented(); }

std::shared_ptr<Tile> MTile::cloneShared() const { notImplemented(); }

int64_t MTile::getEstimatedMemoryUsageBytes() const { notImplemented(); }

void MTile::reduceChainIndex() { notImplemented(); }

void MTile::setChainIndex(int chainIndex) { notImplemented(); }

// Throws rather than reporting -1 for an unknown index, so code that asks a tile for its level
// cannot be handed a message tile.
int MTile::getChainIndex() const { notImplemented(); }

void MTile::setScale(double scale) { notImplemented(); }

double MTile::getScale() const { notImplemented(); }

// Like the other arithmetic methods here, this throws before touching target, so the ciphertext
// keeps its value.
void MTile::addTo(CTile& target) const { notImplemented(); }

void MTile::addToRaw(CTile& target) const { notImplemented(); }

void MTile::subFrom(CTile& target) const { notImplemented(); }

void MTile::subFromRaw(CTile& target) const { notImplemented(); }

void MTile::multiplyToRaw(CTile& target) const { notImplemented(); }

void MTile::multiplyTo(CTile& target) const { notImplemented(); }

void MTile::rotate(int n) { notImplemented(); }

} // namespace orvane
