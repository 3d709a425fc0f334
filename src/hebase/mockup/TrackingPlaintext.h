#pragma once

#include "hebase/AbstractPlaintext.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/mockup/TrackingObject.h"

namespace orvane {

class TrackingContext;

/// TrackingPlaintext is the abstract base of the simulation backends' plaintexts: it
/// holds the stored chain index and the device, counts its operations into its
/// context's statistics, and saves and loads the chain index.
class TrackingPlaintext : public TrackingObject<AbstractPlaintext>
{
public:
  ~TrackingPlaintext() override;

  /// Writes the stored chain index (int32), then counts "pSave"; returns the bytes written.
  std::streamoff save(std::ostream& stream) const override;
  /// Reads the stored chain index, then counts "pLoad"; returns the bytes read.
  std::streamoff load(std::istream& stream) override;

protected:
  explicit TrackingPlaintext(const TrackingContext& he);
  TrackingPlaintext(const TrackingPlaintext& src);
};

} // namespace orvane
