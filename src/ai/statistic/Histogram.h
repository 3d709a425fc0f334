#pragma once

#include "ai/statistic/Statistic.h"

#include <map>
#include <memory>
#include <string>
#include <utility>

namespace orvane {

class AnalysisMetadata;
class CTileTensor;
class PTileTensor;
class HistogramOutput;
struct HistogramZone;
class StatisticOutput;
class TTShape;

/// Histogram (type "histogram") counts, under encryption, the rows of each column that fall
/// into each of numBins equal-width bins. A row's membership in a bin is the product of two
/// zero-one sign indicators, that the value lies above the bin's lower edge and below its upper
/// edge, each a polynomial approximation of the sign (gRep coarse and fRep fine rounds) of the
/// difference scaled into [-1, 1]. The edges come from the column's bounds in the configuration
/// ("lower_bounds" and "upper_bounds", both needed, of columns of the data) or, for metadata of a
/// single chunk, from the metadata's encrypted limits. The counts keep one row per slot: the row
/// tiles of every chunk follow one another, and the rows are added after decryption.
///
/// Bins are as numpy's: [lower, upper), the last one closed, so that every value in the range
/// counts in exactly one bin. Each comparison's input is moved towards the lower side of its
/// edge, so that a value on an inner edge counts in the bin above it and one on the last edge in
/// the last bin: at an inner edge by the smallest shift that makes the zero-one sign 0.502 (2e-5
/// of the scaled range for grep 3 and frep 1, 5e-7 for grep 5 and frep 2; at most a quarter of a
/// bin), so that a value closer than that below it counts above it; at the first and the last
/// edge by the shift that makes the sign 0.99 (0.009 for grep 3 and frep 1), so that a value
/// closer than that outside the range counts in its end bin. A value's shares of two
/// adjacent bins add up to one, and the decryption shares each slot's rounded total out by
/// largest remainder (HistogramOutput), so every row counts once, in its own bin, however many
/// row tiles and chunks the data come in. The output states each column's edge zones
/// (getEdgeZone, HistogramZone: the shift and the margin by which the sign passes it, 4.6e-5 and
/// 0.0095 of the scaled range for grep 3, frep 1 and 5 bins), in the column's units: a value
/// farther than them from every edge counts as numpy counts it. Outside the range the sign leaves
/// a value small shares of every bin (it ripples about 0 and 1, by up to 0.0044 for grep 3 and
/// frep 1), which the rounding of its row adds to its end bin's: the zone of the ends holds them
/// too, and widens with the bins (wine's alcohol less 13 in 40 bins over [-0.995, 1.005]: 0.0048
/// of the scaled range, against 0.0042 of the end bin's own).
///
/// Past its transition the sign ripples about 0 and 1 however far from the edge, so a row's shares
/// of the bins far from its value add up with the bins: bins over which they could reach half a
/// count (a value counted in a far bin, or twice) are refused (frep 1: at most about 110 to 190 with
/// grep 4 to 6; a second frep round flattens the ripple).
///
/// Values beyond the bounds are in no bin, as numpy's histogram with a range leaves them out
/// (except those within the zone of the range's ends). The sign approximation holds only for
/// inputs within [-1, 1], beyond which its polynomial diverges and wraps every slot of the ring,
/// so the differences are scaled by the bounds' own scale only when every value the column may
/// hold (below 2^e, e the metadata's magnitude exponent) keeps them there; otherwise by the
/// smaller getBoundsScale, whose finer bins checkSettings then checks against the sign (the
/// refusal names the column's magnitude, its bounds and the grep that separates the bins).
///
/// The encryption's error of the values and edges, times the scale and the sign's slope at 0, must
/// stay well within [0, 1]. Without bounds the scale, 1 / (the span of the metadata's limits), is
/// encrypted: only its largest for the column's magnitude, 20 2^-e (the limits widen the range by
/// 5% of each end's magnitude), is known at checkSettings, and it is checked at that. The encrypted
/// scale carries its encryption's error too, which relative to its smallest, 1 / (2.1 2^e), must
/// stay within what keeps values far from an edge in the sign's range (columns below 2^20 at 30
/// fractional bits and 256 slots came out with counts of millions, blamed on the data). Measured on
/// 512 slots at 30 fractional bits without that check, 4 bins over columns of 300 rows (5 seeds
/// each): below 1e-4 every run failed at decryption with counts far beyond a row's, blamed on the
/// data; columns of 3e-3 + 1e-5 N(0, 1) came out with rows in neighbouring bins.
///
/// Each refusal's advice is tried before it is named: the grep, the count of bins or the bounds
/// it names, applied alone, pass checkSettings of the same metadata (and need no more levels than
/// the context has, or than the present settings need); a context it names, of more levels or
/// fractional bits, is one that can be created at the context's slots, integer bits and security.
///
/// Configuration (init, a JSON object): "bins" (at least 1, default 5), "grep" (default 3) and
/// "frep" (default 1), both at least 0 and not both 0, and the bound maps from column name to a
/// finite number, a lower bound below the upper bound of its column.
class Histogram : public Statistic
{
public:
  explicit Histogram(const HeContext& he);
  ~Histogram() override;

  /// Reads the configuration. A value that is not an object only clears the bound maps; in an
  /// object, a key that is missing keeps its setting, except the bound maps, which are replaced.
  /// Nothing changes when it throws.
  /// @throws nlohmann::json::type_error 302 "type must be number, but is <kind>" for a setting of
  ///         another kind; std::invalid_argument "Histogram initialization failed: ..." for a
  ///         setting out of its range; once the metadata is set, the errors of checkSettings'
  ///         bound and bin checks for the new settings.
  void init(const nlohmann::json& config) override;
  /// checkSettings of Statistic, then the bound maps against the metadata's columns, then that
  /// the sign approximation separates the bins of every column.
  /// @throws std::invalid_argument "Histogram: \"<lower_bounds|upper_bounds>\" names the column
  ///         <n>, which the data do not have; the data's columns are <names>." for a bound of a
  ///         column the metadata does not have; std::runtime_error "The lower and upper bounds on
  ///         column <n> are not fully provided. ..." for metadata of several chunks and a column
  ///         without both bounds; std::invalid_argument "Histogram: with \"grep\" <g> and
  ///         \"frep\" <f>, the sign approximation is too coarse for the <b> bins of column <n>:
  ///         ..." when a value on an edge could not be put into one bin, naming the grep that
  ///         would (or, where no grep the context holds does, the power of ten to multiply the
  ///         column and its bounds by), and when the column's values may lie beyond its bounds
  ///         their magnitude, the bounds and the scales, with the shift and the power of ten that
  ///         give values within the bounds the bounds' own scale; std::invalid_argument "Histogram:
  ///         with \"grep\" <g> and \"frep\" <f>, the ripple of the sign approximation past its
  ///         transition adds up over the <b> bins of column <n> to more than half a count: ..." when
  ///         the sign's ripple summed over the bins could count a value in a bin far from its own
  ///         or twice (histogramRippleHolds), naming at most how many bins hold and a frep one round
  ///         finer; std::invalid_argument
  ///         "Histogram: the bins of column <n> between <L> and <U> are too narrow for the
  ///         context's <f> fractional bits: ..." when the encryption's error of the values and
  ///         edges, times the bounds' scale and the sign's slope at 0, would take the sign's
  ///         outputs beyond [0, 1] (naming the power of ten to multiply the column and its bounds
  ///         by, or more fractional bits or a smaller grep); "Histogram: column <n> has no
  ///         bounds, ..." when the largest scale of its limits would (naming the power of ten to
  ///         multiply the column by; not bounds, whose scale for values as narrow may be as
  ///         large), and when the error of its encrypted scale would take values far from an edge
  ///         beyond the sign's range (naming the fractional bits of a context of its depth that
  ///         can be created and holds them, and the power of ten to divide the column by).
  void checkSettings(const AnalysisMetadata& metadata) const override;
  /// setMetadata of Statistic, then one empty HistogramBins per column in the output.
  void setMetadata(const AnalysisMetadata& metadata) override;
  /// Returns 3 (grep + frep) for the two sign approximations, + 3 when every column has
  /// both bounds (the scaling, the shift and the product of the two indicators), + 5 otherwise
  /// (the encrypted edges and scale take two more).
  int getRequiredDepth(const AnalysisMetadata& metadata) const override;
  std::string describeRequiredDepth(const AnalysisMetadata& metadata) const override;
  /// Returns the output's edges and counts of every column (held) and, while a chunk is added, one
  /// column's comparisons with their sign evaluations, and the new output before it replaces the
  /// old (working), besides the freed temporaries of the sign that the engine's pool keeps for reuse
  /// (pooled: resident, but no room under an address-space or data limit).
  StatisticMemory estimateMemory(const AnalysisMetadata& metadata) const override;
  /// Where not one column fits with the bins set, names the most bins with which some columns fit
  /// and how many at a time, on the run's OpenMP threads, else on the most threads with which one
  /// column does (naming them), and the memory all would take; where one column with one bin does
  /// not fit on one thread either, the memory alone.
  std::string getAdviceWhereNoColumnFits(const AnalysisMetadata& metadata, const UsableMemory& usable) const override;

  /// Writes the bin edges of a column: plain edges from its bounds when both are configured,
  /// otherwise encrypted edges from the metadata's limits of a single chunk.
  /// @throws std::runtime_error "The lower and upper bounds on column <n> are not fully
  ///         provided. ..." for metadata of several chunks.
  void getHistogramBins(CTileTensor& lower, CTileTensor& upper, const AnalysisMetadata& metadata, int column) const;
  /// Writes plain edges from lowerBound to upperBound in numBins equal steps, encrypted into
  /// shape ([1, numBins], dimension 0 duplicated) at the top chain index.
  void getHistogramBins(CTileTensor& lower, CTileTensor& upper, const TTShape& shape, double lowerBound,
                        double upperBound) const;
  /// Writes encrypted edges from lowerLimit to upperLimit in numBins equal steps.
  void getHistogramBins(CTileTensor& lower, CTileTensor& upper, const CTileTensor& lowerLimit,
                        const CTileTensor& upperLimit) const;
  /// Multiplies t by the column's scale: the plain getBoundsScale of its bounds, or the metadata's
  /// encrypted scale of a single chunk.
  /// @throws std::runtime_error "lower and upper bounds on column <n>are not fully provided. ..."
  ///         for metadata of several chunks.
  void multiplyByScale(CTileTensor& t, const AnalysisMetadata& metadata, int column) const;
  /// Returns the plain factor by which the differences of a column with bounds L and U are
  /// scaled for the sign, whose input must stay within [-1, 1] for every value the column may
  /// hold (below 2^e in magnitude, e the metadata's magnitude exponent of the column), the shift
  /// of a comparison included: the scale of the bounds (ColMetadata::getScaleForHistogram) when
  /// it keeps them there, (1 - s) / (2^e + max(|L|, |U|)) otherwise, s the largest shift.
  /// @throws std::out_of_range for a column without both bounds.
  double getBoundsScale(const AnalysisMetadata& metadata, int column) const;
  /// Replaces the output's histograms with one empty HistogramBins per metadata column and its
  /// names with the metadata's.
  void initializeEmptyOutput();
  /// Returns the edge zones of a column with the present settings (HistogramZone): in the scaled
  /// units of the sign's input, and the column's units per scaled unit (0 for encrypted edges,
  /// whose span gives them).
  HistogramZone getEdgeZone(const AnalysisMetadata& metadata, int column) const;

  int getNumBins() const { return numBins; }
  /// estimateMemory with bins bins in place of the settings'.
  StatisticMemory estimateMemoryWithBins(const AnalysisMetadata& metadata, int bins) const;
  int getGRep() const { return gRep; }
  int getFRep() const { return fRep; }
  const std::map<std::string, double>& getLowerBounds() const { return lowerBounds; }
  const std::map<std::string, double>& getUpperBounds() const { return upperBounds; }

protected:
  /// checkLayout of Statistic, then the bounds of every column when the metadata merges several
  /// chunks.
  /// @throws std::runtime_error "The lower and upper bounds on column <n> are not fully provided.
  ///         Computing a histogram on more than one chunk of data requires providing lower and
  ///         upper bounds on all of the histogram columns."
  void checkLayout(const CTileTensor& data) const override;
  /// Adds the counts of one checked chunk; the output changes only when every column succeeded.
  /// @throws the sign evaluation's errors (too few levels for its depth).
  void addChunk(const CTileTensor& data) override;
  std::shared_ptr<StatisticOutput> getOutput() const override;

private:
  // The end of the memory advice: "use a context sized for the histogram: it needs <d>
  // multiplication levels, ...".
  std::string contextAdvice(const AnalysisMetadata& metadata) const;
  int numBins = 5;
  int gRep = 3;
  int fRep = 1;
  std::map<std::string, double> lowerBounds;
  std::map<std::string, double> upperBounds;
  std::shared_ptr<HistogramOutput> output;

  // checkBoundColumns refuses a bound of a column that the metadata does not have, then a column
  // given one bound without the other (a misspelt column is named as such first).
  static void checkBoundColumns(const AnalysisMetadata& metadata, const std::map<std::string, double>& lower,
                                const std::map<std::string, double>& upper);
  // checkColumnSettings refuses bounds of columns the metadata does not have and bins that the
  // sign approximation cannot separate (checkSettings' own checks).
  void checkColumnSettings(const AnalysisMetadata& metadata) const;
  // requireBoundsOfChunks refuses metadata of several chunks while a column has not both bounds.
  void requireBoundsOfChunks(const AnalysisMetadata& metadata) const;
  // checkSeparation refuses settings whose sign approximation cannot put a value on an edge of
  // the column into one bin (HistogramShifts: it must reach its target within a quarter of a bin).
  void checkSeparation(const AnalysisMetadata& metadata, int column) const;
  // throwRipple refuses bins over which the sign's ripple adds up to half a count (histogramRippleHolds),
  // naming advice (fewerBinsOrMoreGrep) and a frep one round finer.
  [[noreturn]] void throwRipple(const AnalysisMetadata& metadata, int column, const std::string& advice) const;
  // checkNoise refuses bounds whose scale takes the error of the encrypted values and edges, as
  // the sign approximation amplifies it near an edge, beyond what the sign can count, naming the
  // power of ten that scales the column and its bounds up to where it can.
  void checkNoise(const AnalysisMetadata& metadata, int column) const;
  // scaledBoundsPower returns the least k >= 1 for which the column's values and bounds, times
  // 10^k, pass the separation and noise checks for every value the metadata allows; -1 when none
  // does within what the context encodes.
  int scaledBoundsPower(const AnalysisMetadata& metadata, int column) const;
  // scaledBoundsPass returns whether bounds [lowerBound, upperBound] of a column whose values lie
  // below 2^magnitudeExponent in magnitude pass the separation and noise checks.
  bool scaledBoundsPass(double lowerBound, double upperBound, int magnitudeExponent) const;
  // ShiftedScaling is how a column shifted to 0 passes the checks: its values and bounds, less the
  // shift, times 10^power, and its values then clipped to [-clip, clip] (0: not clipped, as every
  // value the metadata allows passes); power -1 when no such scaling is found.
  struct ShiftedScaling
  {
    int power = -1;
    double clip = 0;
  };
  // shiftedScaling returns the least power of ten, and the widest clip it needs, for which the
  // column's values and bounds less shift pass the checks; values clipped lie beyond the end
  // zones of the bounds, so that the counts stay as they are.
  ShiftedScaling shiftedScaling(const AnalysisMetadata& metadata, int column, double shift) const;
  // endZoneWidth returns, in the column's units, how far beyond the bounds a value may still count
  // in an end bin ("ends" of HistogramZone) for values below 2^magnitudeExponent in magnitude.
  double endZoneWidth(double lowerBound, double upperBound, int magnitudeExponent) const;
  // getStoredEdgesChainIndex returns the chain index at which the output keeps the edges of a
  // column: 1, or that of their encryption for bounds beyond the integer precision.
  int getStoredEdgesChainIndex(const AnalysisMetadata& metadata, int column) const;
  // hasBounds returns whether both bounds of the column are configured.
  bool hasBounds(const std::string& name) const;
  // scaledBinWidth returns a bin's width after multiplyByScale with the sign of (gRepVal, fRep).
  double scaledBinWidth(const AnalysisMetadata& metadata, int column, int gRepVal) const;
  // boundsScale returns getBoundsScale for the sign of (gRepVal, fRep), and whether the column's
  // magnitude set it (false: the scale of the bounds).
  std::pair<double, bool> boundsScale(const AnalysisMetadata& metadata, int column, int gRepVal) const;
  // boundsScaleOf is boundsScale for the bounds [lowerBound, upperBound] of a column of the given
  // magnitude exponent, with bins bins and the sign of (gRepVal, fRepVal).
  static std::pair<double, bool> boundsScaleOf(double lowerBound, double upperBound, int magnitudeExponent, int gRepVal,
                                               int fRepVal, int bins);
  // contextHolds returns whether a context like this one (its slots, integer precision and security)
  // can be created with depth multiplication levels and fractionalBits fractional bits: what a
  // context named in advice must be.
  bool contextHolds(int depth, int fractionalBits) const;
  // leastFractionalBits returns the fewest fractional bits above the context's with which the
  // column's comparisons pass the noise check and a context of its depth can be created (0 when
  // none).
  int leastFractionalBits(const AnalysisMetadata& metadata, int column) const;
  // moreBitsAdvice returns "use a context of at least <leastFractionalBits> fractional bits" and
  // rest, or, where no context holds them, rest's own alternative alone.
  std::string moreBitsAdvice(const AnalysisMetadata& metadata, int column, const std::string& rest) const;
  // separates returns whether the sign separates the bins of the column (checkSeparation's test).
  bool separates(const AnalysisMetadata& metadata, int column) const;
  // noiseHolds returns whether the comparisons of the column keep the encryption's error, as the
  // sign amplifies it, within what it can count (checkNoise's test): with bounds at their scale,
  // without at the largest scale the metadata's limits may take (unboundedScale).
  bool noiseHolds(const AnalysisMetadata& metadata, int column) const;
  // noiseHolds at fractionalBits fractional bits on a ring of the context's slots. Without bounds,
  // the encrypted scale's own error, relative to its smallest for the column's magnitude, must stay
  // within what keeps values far from an edge in the sign's range.
  bool noiseHolds(const AnalysisMetadata& metadata, int column, int fractionalBits) const;
  // accepts returns whether the settings pass checkSettings of the metadata and need at most depth
  // levels (the memory aside): what an advice is tried against before it is named.
  bool accepts(const AnalysisMetadata& metadata, int depth) const;
  // acceptsWith returns accepts for other settings, within the context's depth or the present
  // settings' (whose refusal is another's).
  bool acceptsWith(const AnalysisMetadata& metadata, int gRepVal, int fRepVal, int bins,
                   const std::map<std::string, double>& lower, const std::map<std::string, double>& upper) const;
  // mostBinsAccepted returns the most bins, below tooMany, that the metadata accepts with the other
  // settings given (0 when not one bin is).
  int mostBinsAccepted(const AnalysisMetadata& metadata, int gRepVal, int fRepVal, int tooMany,
                       const std::map<std::string, double>& lower, const std::map<std::string, double>& upper) const;
  // mostBinsOfBounds returns the most bins, below tooMany, that the sign of (gRepVal, fRepVal)
  // separates for every column of the bounds given and for the columns without (their limits'
  // span), with each column's values within its bounds: the count named where the metadata is
  // not known yet.
  int mostBinsOfBounds(int gRepVal, int fRepVal, int tooMany, const std::map<std::string, double>& lower,
                       const std::map<std::string, double>& upper) const;
  // fewerBinsOrMoreGrep returns the advice of a refusal that more grep rounds or fewer bins mend:
  // the grep and the count of bins that the metadata accepts, each applied alone ("" when neither).
  std::string fewerBinsOrMoreGrep(const AnalysisMetadata& metadata) const;
  // fewerFRep returns the most frep rounds below the present that the same metadata accepts with
  // the other settings as they are (each round multiplies the noise near an edge by 35 / 16), 0
  // when none does.
  int fewerFRep(const AnalysisMetadata& metadata) const;
  // noiseAdvice returns the end of a noise refusal that names neither scaling nor bins: the most
  // frep that fits (fewerFRep), else other.
  std::string noiseAdvice(const AnalysisMetadata& metadata, const std::string& other) const;
  // HistogramShifts are the moves of the comparisons' inputs towards the lower side of their
  // edges, in the scaled units of the sign's input (at most a quarter of a bin each). At an inner
  // edge the two comparisons share one input of opposite signs, so a value's shares of the two
  // bins add up to one: the move is the smallest that makes the zero-one sign 0.502, so a value on
  // the edge gets 0.004 more of the bin above (far more than the encryption noise of a share,
  // enough for the largest remainders of the decryption), and a value closer below the edge counts
  // above it too. At the first and the last edge the value's other share falls outside the range:
  // the move makes the sign 0.99, so values on them count whole (values closer than it outside
  // the range count too).
  struct HistogramShifts
  {
    double inner;
    double rangeEnd;
  };
  HistogramShifts edgeShifts(const AnalysisMetadata& metadata, int column) const;
  // shiftTensor returns the plain shifts of one comparison in its shape [rows, numBins], encoded
  // at the chain index: first for bin 0, last for the last bin, middle for the others.
  PTileTensor shiftTensor(const TTShape& shape, int chainIndex, double first, double middle, double last) const;
};

} // namespace orvane
