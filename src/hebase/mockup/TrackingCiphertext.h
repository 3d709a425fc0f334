#pragma once

#include "hebase/AbstractCiphertext.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/mockup/TrackingObject.h"

namespace orvane {

class TrackingContext;

/// TrackingCiphertext is the abstract base of the simulation backends' ciphertexts: it
/// holds the stored chain index and the device, counts its operations into its
/// context's statistics, and saves and loads the chain index. Subclasses interpret the
/// stored chain index through getChainIndex and setChainIndex. The context counts the
/// ciphertexts alive (TrackingContext::countLiveCiphertexts) and the chain levels they hold
/// (TrackingContext::moveLiveCiphertextLevel).
class TrackingCiphertext : public TrackingObject<AbstractCiphertext>
{
public:
  ~TrackingCiphertext() override;

  /// Writes the stored chain index (int32), then counts "cSave"; returns the bytes written.
  std::streamoff save(std::ostream& stream) const override;
  /// Reads the stored chain index, then counts "cLoad"; returns the bytes read.
  std::streamoff load(std::istream& stream) override;

  /// Counts a rotation by offset at the visible chain index and current device.
  void increaseRotationCounter(int offset) const;

  /// Writes the stored chain index directly, with no range check and no side effect
  /// (bootstrap evaluators set the chain index a bootstrapping produces).
  void setStoredChainIndex(int ci) { storeChainIndex(ci); }

protected:
  explicit TrackingCiphertext(const TrackingContext& he);
  TrackingCiphertext(const TrackingCiphertext& src);
};

} // namespace orvane
