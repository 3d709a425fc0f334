/*
 * Simulates encoding, encryption and their inverses by passing chain index and device from object
 * to object and counting each step. Values are read only to tell whether a plaintext is a
 * constant; the encode overloads decide that and then share encodeChainIndex. Decoding returns one
 * zero per slot, whatever was encoded.
 */
#include "hebase/mockup/EmptyEncoder.h"

#include "hebase/AbstractPlaintext.h"
#include "hebase/mockup/EmptyCiphertext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/TrackingObject.h"

#include <algorithm>
#include <complex>
#include <vector>

namespace orvane {

EmptyEncoder::EmptyEncoder(const EmptyContext& he) : AbstractEncoder(he), emptyContext(he) {}

EmptyEncoder::~EmptyEncoder() = default;

namespace {

// Tells a simulated plaintext whether the engine would keep it compact (see
// TrackingObject::holdCompact).
void holdEmptyPlainCompact(AbstractPlaintext& p, bool compact)
{
  // A plaintext of another type gives a null pointer and is left alone.
  if (auto* tracked = dynamic_cast<TrackingObject<AbstractPlaintext>*>(&p))
    tracked->holdCompact(compact);
}

// Returns whether values fill every slot with one value, which the engine encodes as a constant.
template <class T>
bool fillsSlotsWithOneValue(const std::vector<T>& vals, int slots)
{
  // With 4 slots, {2, 2, 2, 2} passes, but {2, 2} and {2, 2, 2, 3} do not. Clamping keeps a
  // negative slot count from turning into a huge size, and the emptiness test rejects an empty
  // vector when there are 0 slots. NaN differs from itself, so it does not pass.
  return vals.size() == static_cast<std::size_t>(std::max(slots, 0)) && !vals.empty() &&
         std::all_of(vals.begin(), vals.end(), [&](const T& v) { return v == vals.front(); });
}

} // namespace

void EmptyEncoder::encodeChainIndex(AbstractPlaintext& p, int chainIndex, bool compact) const
{
  const Device dev = getDefaultDevice();
  // Counted with the index as passed, before p has taken it over.
  emptyContext.increaseOpCounter(RunStats::ENCODE, chainIndex, dev.first, 1);
  holdEmptyPlainCompact(p, compact);
  p.setChainIndex(chainIndex);
  p.toDevice(dev.first, dev.second);
}

void EmptyEncoder::encode(AbstractPlaintext& p, const std::vector<double>& vals, int chainIndex) const
{
  encodeChainIndex(p, chainIndex, fillsSlotsWithOneValue(vals, emptyContext.slotCount()));
}

void EmptyEncoder::encode(AbstractPlaintext& p, const std::vector<std::complex<double>>& vals, int chainIndex) const
{
  // front() is reached only after the helper has ruled out an empty vector. A uniform 3+0i is
  // compact, a uniform 3+1i is not.
  encodeChainIndex(p, chainIndex, fillsSlotsWithOneValue(vals, emptyContext.slotCount()) && vals.front().imag() == 0);
}

void EmptyEncoder::encode(AbstractPlaintext& p, int val, int chainIndex) const
{
  encodeChainIndex(p, chainIndex, true);
}

void EmptyEncoder::encode(AbstractPlaintext& p, double val, int chainIndex) const
{
  encodeChainIndex(p, chainIndex, true);
}

void EmptyEncoder::encode(AbstractPlaintext& p, const std::complex<double>& val, int chainIndex) const
{
  encodeChainIndex(p, chainIndex, val.imag() == 0);
}

void EmptyEncoder::encode(AbstractPlaintext& p, const std::vector<int>& vals, int chainIndex) const
{
  encodeChainIndex(p, chainIndex, fillsSlotsWithOneValue(vals, emptyContext.slotCount()));
}

void EmptyEncoder::encode(AbstractPlaintext& p, const std::vector<long>& vals, int chainIndex) const
{
  encodeChainIndex(p, chainIndex, fillsSlotsWithOneValue(vals, emptyContext.slotCount()));
}

std::vector<double> EmptyEncoder::decodeDouble(const AbstractPlaintext& p) const
{
  emptyContext.increaseOpCounter(RunStats::DECODE_DOUBLE, p.getChainIndex(), p.getCurrentDevice().first, 1);
  return std::vector<double>(std::max(emptyContext.slotCount(), 0), 0.0);
}

std::vector<std::complex<double>> EmptyEncoder::decodeComplex(const AbstractPlaintext& p) const
{
  emptyContext.increaseOpCounter(RunStats::DECODE_DOUBLE, p.getChainIndex(), p.getCurrentDevice().first, 1);
  return std::vector<std::complex<double>>(std::max(emptyContext.slotCount(), 0));
}

void EmptyEncoder::encrypt(AbstractCiphertext& result, const AbstractPlaintext& src) const
{
  auto& c = dynamic_cast<EmptyCiphertext&>(result);
  const Device dev = src.getCurrentDevice();
  emptyContext.increaseOpCounter(RunStats::ENCRYPT, src.getChainIndex(), dev.first, 1);
  // Encryption replaces whatever the ciphertext held, as in a real scheme: its chain index
  // starts over instead of being lowered.
  const int oldChainIndex = c.getStoredChainIndex();
  // setChainIndex refuses to raise an index, so encrypting a source at 5 into a ciphertext at 2
  // would throw without this reset.
  c.storeChainIndex(-1);
  try {
    c.setChainIndex(src.getChainIndex());
  } catch (...) {
    // A refused index, for example one above the top, must not leave the ciphertext at -1.
    c.storeChainIndex(oldChainIndex);
    throw;
  }
  c.toDevice(dev.first, dev.second);
}

void EmptyEncoder::decrypt(AbstractPlaintext& result, const AbstractCiphertext& src) const
{
  const Device dev = src.getCurrentDevice();
  emptyContext.increaseOpCounter(RunStats::DECRYPT, src.getChainIndex(), dev.first, 1);
  // The decrypted plaintext is not held compact even if the ciphertext came from a constant, and
  // this replaces the setting an earlier encode gave result.
  holdEmptyPlainCompact(result, false);
  result.setChainIndex(src.getChainIndex());
  result.toDevice(dev.first, dev.second);
}

const HeContext& EmptyEncoder::getHeContext() const { return emptyContext; }

} // namespace orvane
