/*
 * Holds slot values in the clear and keeps the context informed when their chain index changes or
 * new values are loaded. Saving and loading wrap the base class's part and the mockup body in the
 * same order.
 */
#include "hebase/mockup/MockupPlaintext.h"

#include "hebase/mockup/MockupBody.h"
#include "hebase/mockup/MockupContext.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace orvane {

MockupPlaintext::MockupPlaintext(const MockupContext& he) : TrackingPlaintext(he), mockupContext(he) {}

MockupPlaintext::MockupPlaintext(const MockupPlaintext& src) = default;

MockupPlaintext::~MockupPlaintext() = default;

std::shared_ptr<AbstractPlaintext> MockupPlaintext::doClone() const { return std::make_shared<MockupPlaintext>(*this); }

std::streamoff MockupPlaintext::save(std::ostream& stream) const
{
  // The size is a difference of stream positions, so it is meaningful only on a stream that can
  // report them.
  const std::streampos start = stream.tellp();
  TrackingPlaintext::save(stream);
  detail::saveMockupBody(stream, scale, rawVals);
  return stream.tellp() - start;
}

std::streamoff MockupPlaintext::load(std::istream& stream)
{
  const std::streampos start = stream.tellg();
  // Remembered before the base load can overwrite it, so that the last callback can put it back.
  const int oldChainIndex = getStoredChainIndex();
  detail::loadMockupObject(
      stream, scale, rawVals, [&] { TrackingPlaintext::load(stream); },
      [&] { mockupContext.updateSeenValues(rawVals, getChainIndex()); }, [&] { storeChainIndex(oldChainIndex); });
  return stream.tellg() - start;
}

void MockupPlaintext::setChainIndex(int ci)
{
  if (!getHeContext().getTraits().getSupportsExplicitChainIndices())
    return;
  const int top = mockupContext.getTopChainIndex();
  if (ci < 0 || ci > top)
    throw std::invalid_argument("Given chain index is out of range. Given chain index: " + std::to_string(ci) +
                                ", allowed range: [0, " + std::to_string(top) + "]");
  // Only the index changes, not values or scale. The values are reported again because they now
  // fall under another index's limit.
  storeChainIndex(ci);
  mockupContext.updateSeenValues(rawVals, ci);
  mockupContext.addChainIndex(ci);
}

int MockupPlaintext::getChainIndex() const
{
  return getHeContext().getTraits().getSupportsExplicitChainIndices() ? getStoredChainIndex() : -1;
}

int MockupPlaintext::slotCount() const { return mockupContext.slotCount(); }

void MockupPlaintext::rotate(int n)
{
  const int64_t size = static_cast<int64_t>(rawVals.size());
  if (size == 0)
    return;
  // The remainder keeps the sign of n: with 8 values, -3 becomes 5, and 5 to the left equals 3 to
  // the right. The signed size matters, as an unsigned one would convert a negative n first.
  int64_t left = static_cast<int64_t>(n) % size;
  if (left < 0)
    left += size;
  std::rotate(rawVals.begin(), rawVals.begin() + left, rawVals.end());
}

} // namespace orvane
