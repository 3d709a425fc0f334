#pragma once

#include "hebase/utils/SaveableBasic.h"
#include "math/tile/CTileTensor.h"

#include <iostream>

namespace orvane {

class HeContext;

/// HistogramBins is one column's encrypted histogram: the lower and upper edge of every bin
/// (shape [1, bins]) and the bin counts (shape [rows, bins], one row per slot, the row tiles of
/// every chunk one after another, padding slots 0), whose slots along dimension 0 are rounded and
/// added up after decryption.
///
/// Saved without header: the lower edges, upper edges and counts, each a complete saved
/// CTileTensor.
class HistogramBins : public SaveableBasic
{
public:
  /// Three empty tensors on the context.
  explicit HistogramBins(const HeContext& he);
  ~HistogramBins() override;
  HistogramBins(const HistogramBins& src);
  HistogramBins(HistogramBins&& src) noexcept;
  HistogramBins& operator=(const HistogramBins& src);
  HistogramBins& operator=(HistogramBins&& src);

  std::streamoff save(std::ostream& out) const override;
  /// Reads the three tensors into temporaries and, when all loaded and fit together, takes them.
  /// @throws std::runtime_error for tensors that are not all packed 2-D tensors of one bin count
  ///         (or all empty); the tensors' load errors.
  std::streamoff load(std::istream& in) override;

  const CTileTensor& getBinLowerLimits() const { return binLowerLimits; }
  const CTileTensor& getBinUpperLimits() const { return binUpperLimits; }
  const CTileTensor& getBinCounts() const { return binCounts; }
  /// Replaces the three tensors.
  void setBins(CTileTensor lower, CTileTensor upper, CTileTensor counts);
  /// Returns whether counts have been added.
  bool hasCounts() const { return binCounts.getIsPacked(); }

private:
  CTileTensor binLowerLimits;
  CTileTensor binUpperLimits;
  CTileTensor binCounts;
};

} // namespace orvane
