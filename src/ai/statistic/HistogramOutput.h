#pragma once

#include "ai/statistic/HistogramBins.h"
#include "ai/statistic/StatisticOutput.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orvane {

/// HistogramOutput is the encrypted result of a Histogram: one HistogramBins and one
/// HistogramZone per column. It decrypts into an object with one member per column name, each
/// {"bins": [{"max", "min", "samples"}, ...], "edge_zone": {"ends", "inner", "noise"}}: the edges rounded
/// to six significant digits of the largest, three of a bin's width and a tenth of an inner edge's zone (without
/// bounds coarser where the encryption's error would reach such a step: histogramNoiseStep; an inner edge once, from
/// the mean of its two decryptions, as one bin's "max" and the next one's "min"), the count the sum over the decrypted
/// slots of each slot's share of its row, the zones in the column's units. A slot holds the approximate counts of one
/// row (the Histogram keeps one row per slot); its rounded total (halves away from zero) is shared out among the bins
/// by largest remainder, so that every row is counted once, in one bin, even where the approximation split it between
/// two adjacent bins. (Counts of a slot that adds several rows, saved by an earlier version, are shared out the same
/// way.) An output without columns decrypts to null.
///
/// With bounds, the edges are printed from the bounds in the clear (the lower bound plus the bins'
/// steps added one by one, as the Histogram encrypts them; the two ends as given), so that they and
/// "noise" are the same in every run; edges of the metadata's limits are known from their
/// decryption only.
///
/// Saved body (class name "HistogramOutput"): the column names (32-bit count, then the strings),
/// then one HistogramBins body per name, then, when there are names, the mark (the double whose
/// bits are HISTOGRAM_ZONE_BOUNDS_MARK, a NaN) and per name its zone (inner, ends, units, lower
/// and upper, doubles). Earlier builds wrote no mark and no bounds (inner, ends and units per
/// name): such a form loads, and its edges print from their decryption.
/// The bits of the double (a quiet NaN, "HZB1" in its low bytes) that marks the saved zones as
/// holding their bounds.
inline constexpr uint64_t HISTOGRAM_ZONE_BOUNDS_MARK = 0x7ff8000031425a48ULL;

/// HistogramZone is how close to an edge a value of a column may be counted in the neighbouring
/// bin (Histogram): a value less than inner below an inner edge may count in the bin above; one
/// less than ends outside the range, in the end bin; besides, the encryption's error and the
/// rounding of the printed edges may move a value less than "noise" from a printed edge to either
/// side of it (computed at decryption from the context, in the column's units, as a bound that is the
/// same in every run; on the mockup how far the rounding moves the edges). Farther from every edge, a value counts in
/// its bin as numpy counts it. Inner and ends are in the scaled units of the sign's input; units is the
/// column's units per scaled unit, 0 where the span of the decrypted edges gives it.
struct HistogramZone
{
  double inner = 0;
  double ends = 0;
  double units = 0;
  // The bounds the edges were computed from where units > 0 (a column with bounds), else 0.
  double lower = 0;
  double upper = 0;
  // False for a zone loaded from the form of earlier builds, which holds no bounds.
  bool boundsKnown = true;
};

class HistogramOutput : public StatisticOutput
{
public:
  /// An empty output on the context.
  explicit HistogramOutput(const HeContext& he);
  ~HistogramOutput() override;

  std::string getStatisticType() const override { return "histogram"; }
  /// @throws std::runtime_error "HistogramOutput::decryptDecode() failed: no data has been added
  ///         for column <name>"; "... a row of column <name> counts <c> in bin <b> ..., where a row
  ///         counts once at most ..." for a value far beyond the range its bins were compared over,
  ///         which data of the metadata never hold; the decryption errors. std::invalid_argument
  ///         "... the values of column <name> lie within about <r> of each other, ..." for edges of
  ///         the metadata's limits whose inner edges' zones cover more than 1% of the values' range,
  ///         a range narrower than a bin (values close together against their magnitude), naming
  ///         the shift and the power of ten that make the bins span the values; "... the values
  ///         of column <name> are all about <v> (equal within the <r> to which the encryption
  ///         resolves them), and an inner edge ... lies among them ..." for limits whose values the
  ///         decryption does not tell apart with an inner edge among them, naming an odd number of
  ///         bins and the bounds.
  nlohmann::json decryptDecode() const override;

  const std::vector<HistogramBins>& getHistograms() const { return histograms; }
  std::vector<HistogramBins>& getHistograms() { return histograms; }
  const std::vector<std::string>& getColumnNames() const { return columnNames; }
  const std::vector<HistogramZone>& getEdgeZones() const { return zones; }
  /// Replaces the names, the histograms and the zones (one of each per name).
  void setContent(std::vector<std::string> names, std::vector<HistogramBins> bins, std::vector<HistogramZone> zones);

  /// @throws assert_error "histograms.size() == columnNames.size()" (and for the zones).
  void saveImpl(std::ostream& out) const override;
  /// Reads the body into temporaries and, when it is complete and valid, takes it.
  /// @throws std::runtime_error for names beyond the limits, zones that are not finite and
  ///         non-negative, bounds that are not finite or not ordered where the zone has units, or
  ///         truncated input; the histograms' load errors.
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override { return "HistogramOutput"; }

private:
  std::vector<HistogramBins> histograms;
  std::vector<std::string> columnNames;
  std::vector<HistogramZone> zones;
};

} // namespace orvane
