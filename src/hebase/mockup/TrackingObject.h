#pragma once

#include "hebase/AbstractCiphertext.h"
#include "hebase/AbstractPlaintext.h"
#include "hebase/mockup/RunStats.h"

#include <istream>
#include <ostream>

namespace orvane {

class TrackingContext;

/// TrackingObject is what the simulation backends' ciphertexts and plaintexts share, on
/// top of their interface Base (AbstractCiphertext or AbstractPlaintext): the stored chain
/// index and the device, counting of their operations into the context's statistics, and
/// the saved chain index. Subclasses interpret the stored chain index through
/// getChainIndex and setChainIndex.
template <class Base>
class TrackingObject : public Base
{
public:
  ~TrackingObject() override;

  /// Records the device; nothing moves and nothing is counted.
  void toDevice(DeviceType deviceType, int deviceId) override;
  Device getCurrentDevice() const override { return {deviceType, deviceId}; }

  /// Counts one op at the visible chain index and current device (while counting is on).
  void increaseOpCounter(RunStats::OperationType op) const;

  /// Returns the stored chain index, whether the context exposes chain indexes or not.
  int getStoredChainIndex() const { return chainIndex; }

  /// Returns the tracking context.
  const TrackingContext& getTrackingContext() const { return trackingContext; }
  /// Sets whether a plaintext is held compact, as the engine keeps a constant (one word a prime,
  /// no polynomial): such a plaintext holds no buffer of its level. Takes effect at the next
  /// stored chain index (an encoder sets it before the chain index).
  void holdCompact(bool compact) { heldCompact = compact; }

protected:
  explicit TrackingObject(const TrackingContext& he);
  TrackingObject(const TrackingObject& src);

  /// Writes the stored chain index (int32), then counts op; returns the bytes written.
  std::streamoff saveChainIndex(std::ostream& stream, RunStats::OperationType op) const;
  /// Reads the stored chain index, then counts op; returns the bytes read.
  std::streamoff loadChainIndex(std::istream& stream, RunStats::OperationType op);

  /// Sets the stored chain index. A ciphertext's held level follows as the engine's buffer
  /// would (see getHeldChainIndex), and its move is counted in the context's live ciphertext
  /// levels (TrackingContext::moveLiveCiphertextLevel); a plaintext's, in the context's live
  /// plaintexts (TrackingContext::moveLivePlaintextLevel).
  void storeChainIndex(int ci);
  /// Returns the chain index whose size a ciphertext's buffer holds: the engine keeps the
  /// buffer of a higher level while the primes dropped since are at most an eighth of those
  /// its run has left (TrackingContext::keepsLoweredBuffer), and reallocates it at the current
  /// level beyond; -1 for none. A plaintext holds the
  /// buffer of its chain index, none when compact (holdCompact).
  int getHeldChainIndex() const { return heldChainIndex; }
  /// Makes the held level the stored chain index, as a copy's fresh buffer is (not counted).
  void holdStoredChainIndex() { heldChainIndex = chainIndex; }
  /// Sets the polynomials a ciphertext holds: 3 for a product before relinearisation, 2 otherwise;
  /// the move is counted in the context's live ciphertext levels.
  void holdPolys(int polys);
  /// Returns the polynomials a ciphertext holds (see holdPolys).
  int getHeldPolys() const { return heldPolys; }

  DeviceType deviceType = DEVICE_CPU;
  int deviceId = 0;

private:
  const TrackingContext& trackingContext;
  int chainIndex = -1;
  int heldChainIndex = -1;
  int heldPolys = 2;
  bool heldCompact = false;
};

extern template class TrackingObject<AbstractCiphertext>;
extern template class TrackingObject<AbstractPlaintext>;

} // namespace orvane
