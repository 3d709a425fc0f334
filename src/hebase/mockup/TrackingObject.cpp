/*
 * Stores the chain index of a simulated ciphertext or plaintext and derives from it the level
 * whose buffer the object holds, reporting moves to the context's live totals. Loading goes
 * through the same store step as a computed change. Copying and destruction report nothing here,
 * which leaves that to the subclasses.
 */
#include "hebase/mockup/TrackingObject.h"

#include "hebase/mockup/TrackingContext.h"
#include "hebase/utils/BinIoUtils.h"

#include <type_traits>

namespace orvane {

template <class Base>
TrackingObject<Base>::TrackingObject(const TrackingContext& he) : Base(he), trackingContext(he)
{}

template <class Base>
TrackingObject<Base>::TrackingObject(const TrackingObject& src) = default;

template <class Base>
TrackingObject<Base>::~TrackingObject() = default;

template <class Base>
void TrackingObject<Base>::toDevice(DeviceType type, int id)
{
  deviceType = type;
  deviceId = id;
}

template <class Base>
void TrackingObject<Base>::increaseOpCounter(RunStats::OperationType op) const
{
  trackingContext.increaseOpCounter(op, this->getChainIndex(), deviceType, 1);
}

template <class Base>
void TrackingObject<Base>::storeChainIndex(int ci)
{
  if constexpr (std::is_same_v<Base, AbstractCiphertext>) {
    // The drop is measured from the held level, not the previous chain index, so small drops add
    // up: with offset 0, going from 17 to 15 drops 2 primes with 16 left and keeps the buffer,
    // then 14 drops 3 with 15 left and shrinks it.
    int held = ci;
    // Lowered, the buffer shrinks only when the primes dropped exceed an eighth of those the engine's
    // run has left.
    if (ci >= 0 && heldChainIndex > ci && trackingContext.keepsLoweredBuffer(heldChainIndex, ci))
      held = heldChainIndex;
    trackingContext.moveLiveCiphertextLevel(heldChainIndex, heldPolys, held, heldPolys);
    heldChainIndex = held;
  } else {
    const int held = heldCompact ? -1 : ci;
    trackingContext.moveLivePlaintextLevel(heldChainIndex, held);
    heldChainIndex = held;
  }
  chainIndex = ci;
}

template <class Base>
void TrackingObject<Base>::holdPolys(int polys)
{
  // Reported before heldPolys changes, because the move needs the old count.
  trackingContext.moveLiveCiphertextLevel(heldChainIndex, heldPolys, heldChainIndex, polys);
  heldPolys = polys;
}

template <class Base>
std::streamoff TrackingObject<Base>::saveChainIndex(std::ostream& stream, RunStats::OperationType op) const
{
  const std::streampos start = stream.tellp();
  BinIoUtils::writeInt32(stream, chainIndex);
  increaseOpCounter(op);
  return stream.tellp() - start;
}

template <class Base>
std::streamoff TrackingObject<Base>::loadChainIndex(std::istream& stream, RunStats::OperationType op)
{
  const std::streampos start = stream.tellg();
  // Stored before counting, so that op is counted with the loaded index in place.
  storeChainIndex(BinIoUtils::readInt32(stream));
  increaseOpCounter(op);
  return stream.tellg() - start;
}

template class TrackingObject<AbstractCiphertext>;
template class TrackingObject<AbstractPlaintext>;

} // namespace orvane
