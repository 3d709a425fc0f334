/*
 * Holds one column's edges and counts as three encrypted tensors that are written, read back and
 * replaced together, in the order lower edges, upper edges, counts. Loading checks the three
 * against each other, while setBins stores them as given, so its caller must pass tensors of one
 * bin count.
 */
#include "ai/statistic/HistogramBins.h"

#include "hebase/HeContext.h"

#include <stdexcept>
#include <utility>

namespace orvane {

HistogramBins::HistogramBins(const HeContext& he) : binLowerLimits(he), binUpperLimits(he), binCounts(he) {}

HistogramBins::~HistogramBins() = default;

HistogramBins::HistogramBins(const HistogramBins& src) = default;

// Being noexcept lets a growing std::vector of these move the tensors instead of copying them.
HistogramBins::HistogramBins(HistogramBins&& src) noexcept = default;

HistogramBins& HistogramBins::operator=(const HistogramBins& src) = default;

HistogramBins& HistogramBins::operator=(HistogramBins&& src) = default;

std::streamoff HistogramBins::save(std::ostream& out) const
{
  const std::streamoff start = out.tellp();
  binLowerLimits.save(out);
  binUpperLimits.save(out);
  binCounts.save(out);
  return out.tellp() - start;
}

std::streamoff HistogramBins::load(std::istream& in)
{
  const std::streamoff start = in.tellg();
  const HeContext& he = binCounts.getHeContext();
  // Reading into temporaries leaves the members unchanged when a load or the check below throws.
  CTileTensor lower(he);
  CTileTensor upper(he);
  CTileTensor counts(he);
  lower.load(in);
  upper.load(in);
  counts.load(in);
  const bool empty = !lower.getIsPacked() && !upper.getIsPacked() && !counts.getIsPacked();
  if (!empty) {
    bool fits = true;
    int bins = -1;
    for (const CTileTensor* t : {&lower, &upper, &counts}) {
      // The first tensor sets bins (-1 until then) and the others must match it: edges of 5 bins
      // with counts of 4 fail at the third. Dimension 0 is not compared, as counts have a row per
      // slot.
      fits = fits && t->getIsPacked() && t->getShape().getNumDims() == 2 &&
             (bins < 0 || t->getShape().getDim(1).getOriginalSize() == bins);
      if (fits)
        bins = t->getShape().getDim(1).getOriginalSize();
    }
    if (!fits)
      throw std::runtime_error("The edges and counts are not packed 2-D tensors of one bin count");
  }
  binLowerLimits = std::move(lower);
  binUpperLimits = std::move(upper);
  binCounts = std::move(counts);
  return in.tellg() - start;
}

void HistogramBins::setBins(CTileTensor lower, CTileTensor upper, CTileTensor counts)
{
  binLowerLimits = std::move(lower);
  binUpperLimits = std::move(upper);
  binCounts = std::move(counts);
}

} // namespace orvane
