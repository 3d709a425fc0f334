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

  /// Returns the fractional bits f of the context's values that the scaling and the noise bounds
  /// of the statistics use: the requirement's fractional precision, at most 52 (a double's), or 52
  /// when the requirement has none.
  static int getFractionalBits(const HeContext& he);

protected:
  explicit StatisticOutput(const HeContext& he);

  const HeContext* he;
  std::shared_ptr<const HeContext> heOwner;
};

} // namespace orvane
