#pragma once

#include "hebase/utils/Saveable.h"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>

namespace orvane {

class HeContext;

/// StatisticOutput is the encrypted result of a statistic: saved, sent and loaded like any
/// saveable object (loadStatisticOutput), and decrypted by the key holder into a JSON value
/// whose objects order their members by key. It shares ownership of its context, as tiles do.
class StatisticOutput : public Saveable
{
public:
  ~StatisticOutput() override;

  /// Returns the type name of the statistic: "heatmap", "histogram", "simpleStats" or
  /// "multiple_statistics".
  virtual std::string getStatisticType() const = 0;
  /// Decrypts the result (the context must hold the secret key) into its JSON form.
  virtual nlohmann::json decryptDecode() const = 0;

  int getContextId() const override;
  const HeContext& getHeContext() const { return *he; }

  /// Returns the largest decrypted variance that cannot be told from 0 on the context: the sum
  /// of one tile's slots, each accurate to about 2^-f (f the requirement's fractional
  /// precision), of squares whose centring is off by about |mean| 2^-f:
  /// 128 slots 2^-f (1 + mean^2 2^-f). (Measured on small "SEAL_CKKS" rings, a constant column's
  /// variance stays within 27 slots 2^-f of 0 whatever its mean.) A variance at or below it,
  /// negative ones included, is that of a constant column.
  double getZeroVarianceBound(double mean) const;

protected:
  explicit StatisticOutput(const HeContext& he);

  const HeContext* he;
  std::shared_ptr<const HeContext> heOwner;
};

} // namespace orvane
