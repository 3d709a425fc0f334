/*
 * Keeps a recorded plaintext and its identity in step: construction and loading take a node id
 * from the context, while a copy keeps the id it was made from. Giving an object a new id also
 * clears its recorded flag, so the next use counts as a first use. Between encodings the chain
 * index can only go down, and save and load must agree on one field order.
 */
#include "circuit/recording/CircuitPlaintext.h"

#include "circuit/recording/CircuitContext.h"
#include "hebase/utils/BinIoUtils.h"

#include <algorithm>
#include <stdexcept>

namespace orvane {

CircuitPlaintext::CircuitPlaintext(const CircuitContext& he) : AbstractPlaintext(he), id(he.takeNodeId()), context(&he)
{}

// The atomic flag has no copy constructor, so its value is read and passed on. The copy shares the
// id, and therefore also whether that id's input node is already recorded.
CircuitPlaintext::CircuitPlaintext(const CircuitPlaintext& src)
    : AbstractPlaintext(src), rawVals(src.rawVals), chainIndex(src.chainIndex), deviceType(src.deviceType),
      deviceId(src.deviceId), id(src.id), encodedWithMTile(src.encodedWithMTile), context(src.context),
      recorded(src.recorded.load(std::memory_order_relaxed))
{}

CircuitPlaintext::~CircuitPlaintext() = default;

std::shared_ptr<AbstractPlaintext> CircuitPlaintext::doClone() const
{
  return std::make_shared<CircuitPlaintext>(*this);
}

void CircuitPlaintext::setNewId(uint64_t above)
{
  id = context->takeNodeId(above);
  recorded.store(false, std::memory_order_relaxed);
}

void CircuitPlaintext::toDevice(DeviceType type, int index)
{
  deviceType = type;
  deviceId = index;
}

void CircuitPlaintext::setChainIndex(int ci)
{
  if (!context->getTraits().getSupportsExplicitChainIndices())
    return;
  // At chain index 5, 3 is accepted and 7 is refused. A fresh placeholder stands at -1, so no
  // value passes until an encode or a load sets the field.
  if (ci < 0 || ci > context->getTopChainIndex() || ci > chainIndex)
    throw std::invalid_argument("Given chain index is out of range or higher than current");
  chainIndex = ci;
}

int CircuitPlaintext::getChainIndex() const
{
  return context->getTraits().getSupportsExplicitChainIndices() ? chainIndex : -1;
}

int CircuitPlaintext::slotCount() const { return context->slotCount(); }

std::streamoff CircuitPlaintext::save(std::ostream& stream) const
{
  const std::streampos start = stream.tellp();
  BinIoUtils::writeUint64(stream, rawVals.size());
  for (const auto& v : rawVals) {
    BinIoUtils::writeDouble(stream, v.real());
    BinIoUtils::writeDouble(stream, v.imag());
  }
  BinIoUtils::writeInt32(stream, chainIndex);
  BinIoUtils::writeBool(stream, encodedWithMTile);
  return stream.tellp() - start;
}

std::streamoff CircuitPlaintext::load(std::istream& stream)
{
  const std::streampos start = stream.tellg();
  // A plaintext holds at most one value per slot.
  const std::size_t n = BinIoUtils::readSizeTChecked(stream, static_cast<std::size_t>(std::max(slotCount(), 0)));
  std::vector<std::complex<double>> vals(n);
  for (auto& v : vals) {
    const double re = BinIoUtils::readDouble(stream);
    const double im = BinIoUtils::readDouble(stream);
    v = {re, im};
  }
  const int32_t ci = BinIoUtils::readInt32(stream);
  const bool mtile = BinIoUtils::readBool(stream);
  // The members change only after the last read, so a stream that ends early leaves the old
  // plaintext intact.
  rawVals = std::move(vals);
  chainIndex = ci;
  encodedWithMTile = mtile;
  setNewId();
  return stream.tellg() - start;
}

} // namespace orvane
