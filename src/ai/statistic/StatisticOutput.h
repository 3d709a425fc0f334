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

  /// Returns the fractional bits f of the context's values that the noise bounds of the
  /// statistics use: the requirement's fractional precision, at most 52 (a double's), or 52 when
  /// the requirement has none.
  static int getFractionalBits(const HeContext& he);
  /// Returns the noise bound of a decrypted variance (or covariance) of numRows rows merged from
  /// numChunks chunks on the context: the sum of one tile's slots, each accurate to about 2^-f (f
  /// the requirement's fractional precision) per row tile added into it: 16 slots 2^-f (2 + row
  /// tiles), the row tiles ceil(numRows / slots) + numChunks - 1. (Measured on "SEAL_CKKS" rings
  /// of 32 to 2048 slots: at most 13 slots 2^-f for one row tile, 58 for three.) 0 on the mockup,
  /// whose values carry no noise. A column that is not constant but whose variance is not above
  /// it gets a precision note (precisionNote).
  double getVarianceResolution(int numRows, int numChunks) const;
  /// Returns the note on a column whose variance is not above the noise bound resolution: it
  /// names the column, the variance, the context's fractional bits and the bits that would put
  /// the bound 16 times below the variance.
  std::string precisionNote(const std::string& column, double variance, double resolution) const;

protected:
  explicit StatisticOutput(const HeContext& he);

  const HeContext* he;
  std::shared_ptr<const HeContext> heOwner;
};

} // namespace orvane
