/*
 * Collects from the metadata what is needed to turn encrypted column sums into plain numbers, and
 * carries it through saving and loading. fromMetadata fills the per-column lists and the two
 * counts; the decrypt methods then combine those counts and checks with an Encoder and a tile
 * passed in by the caller. The row count is shared state: it limits which slots decryptSum adds
 * and is the divisor in decryptMean. save and load must keep the same field order, since the body
 * has no tags to tell fields apart.
 */
#include "ai/statistic/MomentColumns.h"

#include "ai/statistic/AnalysisMetadata.h"
#include "ai/statistic/ColMetadata.h"
#include "ai/statistic/StatisticIo.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace orvane {

MomentColumns::MomentColumns(const HeContext& heVal) : he(&heVal) {}

MomentColumns MomentColumns::fromMetadata(const AnalysisMetadata& md, const std::vector<ScaledCentring::Column>& plan)
{
  MomentColumns res(md.getHeContext());
  for (int c = 0; c < md.getNumColumns(); ++c)
    res.checks.push_back(md.getSpread(c).getConstancyCheck());
  // The checks follow the metadata's columns and the scales follow the plan, so the plan needs one
  // entry per column in the same order; load refuses a body whose two counts differ.
  for (const ScaledCentring::Column& c : plan) {
    res.exponents.push_back(c.exponent);
    res.factors.push_back(c.factor);
  }
  res.numRows = md.getNumRows();
  res.numChunks = md.getNumChunks();
  return res;
}

double MomentColumns::decryptSum(const Encoder& encoder, const CTile& tile) const
{
  const std::vector<double> slots = encoder.decryptDecodeDouble(tile);
  // With 8 slots, 5 rows give 5 occupied slots and 20 rows give all 8. The clamp to 0 comes before
  // the cast because a negative int would become a huge size_t.
  const std::size_t occupied = std::min<std::size_t>(slots.size(), static_cast<std::size_t>(std::max(numRows, 0)));
  double total = 0.0;
  for (std::size_t s = 0; s < occupied; ++s)
    total += slots[s];
  return total;
}

double MomentColumns::decryptMean(const Encoder& encoder, const CTile& sum) const
{
  const std::vector<double> slots = encoder.decryptDecodeDouble(sum);
  double total = 0.0;
  for (double v : slots)
    total += v;
  // Averaging the slots evens out their separate errors: 4 slots near 30 with 10 rows give 120 / 4
  // / 10 = 3.
  return total / static_cast<double>(slots.size()) / numRows;
}

bool MomentColumns::decryptIsConstant(const Encoder& encoder, int column) const
{
  return ColumnSpread::decryptIsConstant(encoder, checks.at(column));
}

void MomentColumns::save(std::ostream& out) const
{
  BinIoUtils::writeSizeT(out, checks.size());
  for (const CTile& t : checks)
    t.save(out);
  BinIoUtils::writeSizeT(out, exponents.size());
  for (std::size_t i = 0; i < exponents.size(); ++i) {
    BinIoUtils::writeInt32(out, exponents[i]);
    BinIoUtils::writeDouble(out, factors[i]);
  }
  BinIoUtils::writeInt32(out, numRows);
  BinIoUtils::writeInt32(out, numChunks);
}

void MomentColumns::load(std::istream& in, std::size_t numColumns, const std::string& who)
{
  // A throw further down leaves this object as it was, because only the last statement assigns to
  // it.
  MomentColumns tmp(*he);
  const std::size_t numChecks = BinIoUtils::readSizeTChecked(in, StatisticIo::MAX_NAMES);
  StatisticIo::checkStream(in, who);
  if (numChecks != numColumns)
    throw std::runtime_error(who + ": " + std::to_string(numChecks) + " constancy checks for " +
                             std::to_string(numColumns) + " columns");
  tmp.checks.assign(numChecks, CTile(*he));
  for (CTile& c : tmp.checks)
    c.load(in);
  const std::size_t numExponents = BinIoUtils::readSizeTChecked(in, StatisticIo::MAX_NAMES);
  StatisticIo::checkStream(in, who);
  if (numExponents != numColumns)
    throw std::runtime_error(who + ": " + std::to_string(numExponents) + " scales for " + std::to_string(numColumns) +
                             " columns");
  for (std::size_t i = 0; i < numExponents; ++i) {
    const int e =
        BinIoUtils::readInt32Checked(in, ColMetadata::MIN_MAGNITUDE_EXPONENT, ColMetadata::MAX_MAGNITUDE_EXPONENT);
    // For e = 3, a factor of 0.125 scales back to 1 and passes, while 0.13 gives 1.04 and is
    // refused. The negated comparison also refuses NaN.
    const double factor = BinIoUtils::readDouble(in);
    StatisticIo::checkStream(in, who);
    // The factor is 2^-e as a backend encodes it, rounded to the scale of its level.
    if (!(std::abs(std::ldexp(factor, e) - 1) < 0.01))
      throw std::runtime_error(who + ": the scale factor of column " + std::to_string(i) + " is not 2^-" +
                               std::to_string(e));
    tmp.exponents.push_back(e);
    tmp.factors.push_back(factor);
  }
  tmp.numRows = BinIoUtils::readInt32Checked(in, 0, INT_MAX);
  tmp.numChunks = BinIoUtils::readInt32Checked(in, 1, INT_MAX);
  StatisticIo::checkStream(in, who);
  // Every chunk holds a row; an output without columns holds none.
  if (numColumns == 0 ? tmp.numRows != 0 : tmp.numRows < tmp.numChunks)
    throw std::runtime_error(who + ": " + std::to_string(tmp.numRows) + " rows do not fit " +
                             std::to_string(tmp.numChunks) + " chunks");
  *this = std::move(tmp);
}

} // namespace orvane
