#pragma once

#include <string>
#include <utility>
#include <vector>

namespace orvane {

class DoubleTensor;
class HeConfigRequirement;
class HeContext;

/// KMeansRanges checks that the values the encrypted distance computation of KMeans forms fit the
/// context where it forms them (InputValueCheck::getBoundAtChainIndex): the differences between
/// samples and centroids at the input's chain index, the squares and their sums over the features
/// one level lower. A tile holds more slots than samples and centroids: the slots no sample fills
/// hold 0 and compute the centroids' squared norms, those no centroid fills compute the samples'.
/// The model checks its centroids once; the encoder checks each sample against the centroids'
/// per-feature ranges (smallest and largest coordinate), which bound its squared distance to
/// every centroid without the centroids themselves. Refusals name the centroid or the sample, the
/// value, the bound and the factor by which to scale the samples and the centroids.
class KMeansRanges
{
public:
  /// Per feature, the smallest and the largest coordinate of the centroids.
  using Ranges = std::vector<std::pair<double, double>>;

  /// Returns the ranges of centroids [features, centroids, 1], each end moved out by slack.
  static Ranges of(const DoubleTensor& centroids, double slack);

  /// Returns the chain index where the squares and their sums are computed: one below the input's.
  static int getDistancesChainIndex(int inputChainIndex);

  /// Returns, for centroids [features, centroids, 1] two of which are equal, the pair of lowest
  /// indices: "centroids <i> and <j> coincide (both at [...]): ...", with the fix; empty when all
  /// differ. Encrypted, the noise alone decides between the two labels of a sample nearest to them.
  static std::string getCoincidence(const DoubleTensor& centroids);
  /// Returns, for centroids [features, centroids, 1] whose closest pair lies closer (squared) than
  /// a context of slots slots and fractionalBits fractional bits resolves a difference of two
  /// squared distances of a sample amid them, that pair: "centroids <i> and <j> lie <d> apart ...",
  /// with the fix (drop or merge one); empty when the noise resolves every pair, or not even such a
  /// sample (the noise's own refusal, with its factor, speaks then).
  static std::string getNearCoincidence(const DoubleTensor& centroids, int slots, int fractionalBits,
                                        int featuresTileSize);

  /// Refuses coincident centroids [features, centroids, 1] (getCoincidence), centroids the context's
  /// noise cannot tell apart (getNearCoincidence), and centroids whose
  /// coordinates the context cannot hold at the input's chain index, or whose squared norms it
  /// cannot hold one level lower.
  /// The features are packed in tiles of featuresTileSize slots.
  /// @throws std::invalid_argument "the k-means centroids <i> and <j> coincide ...", "Centroid <k>
  ///         ..." for the first refused (getCentroidsRefusal).
  static void validateCentroids(const HeContext& he, const DoubleTensor& centroids, int inputChainIndex,
                                int featuresTileSize = 1);

  /// Returns why a context of req cannot hold the centroids [features, centroids, 1] with the input
  /// at inputChainIndex (what validateCentroids refuses), naming the factor and the precisions that
  /// do where option offers them at req's security and depth: the integer part precision alone
  /// where req's fractional one leaves room for it (as a pair with it where pairsOnly: compile's
  /// profile may have more fractional bits than were asked), else both, to set together, the
  /// fractional one below req's where one does, else above; where no one factor both fits and
  /// resolves those samples, that the features be centered instead (with the factor that fits and
  /// resolves the centered data, where one is needed); empty when it holds them. Where
  /// explicitRequirement (compile's profile of an explicit HE config requirement, beside which it
  /// refuses the run requirements' precision setters), the precisions are that requirement's
  /// fields to set, with the slots that hold them.
  static std::string getCentroidsRefusal(const HeContext& option, const HeConfigRequirement& req,
                                         const DoubleTensor& centroids, int inputChainIndex, int featuresTileSize,
                                         bool pairsOnly = false, bool explicitRequirement = false);

  /// Returns why a context of req cannot hold what the samples within the centroids' range of every
  /// feature form with the input at inputChainIndex (the centroids themselves among them: a sample
  /// at a corner of those ranges reaches what the encoder bounds for any), with the advice of
  /// getCentroidsRefusal; empty when it holds them.
  static std::string getSpanRefusal(const HeContext& option, const HeConfigRequirement& req,
                                    const DoubleTensor& centroids, int inputChainIndex, int featuresTileSize,
                                    bool pairsOnly = false, bool explicitRequirement = false);

  /// Returns, where getCentroidsRefusal or getSpanRefusal refuses a context of req, the one sentence
  /// that ends compile's opening when no profile is found: the values beyond the context's range (the
  /// squared distances, else the differences) and the advice of those refusals, with the precisions
  /// as a pair; empty when they hold them.
  static std::string getRangeSummary(const HeContext& option, const HeConfigRequirement& req,
                                     const DoubleTensor& centroids, int inputChainIndex, int featuresTileSize,
                                     bool explicitRequirement = false);

  /// Returns the factor by which to multiply the samples and the centroids so that a context of req
  /// holds what the samples the refusals' advice covers form (the centroids and the samples within
  /// their ranges widened by three times the range on either side).
  static double getFittingFactor(const HeConfigRequirement& req, const DoubleTensor& centroids, int inputChainIndex);
  /// Returns the smallest integer part precision under which a context of fractionalBits fractional
  /// bits holds what those samples form.
  static int getFittingIntegerPrecision(int fractionalBits, const DoubleTensor& centroids, int inputChainIndex);
  /// Returns the smallest factor by which to multiply the samples and the centroids so that a
  /// context of req, the features packed in tiles of featuresTileSize slots, resolves the labels of
  /// those samples; at most 1 when it resolves them unscaled.
  static double getResolvingFactor(const HeConfigRequirement& req, const DoubleTensor& centroids, int featuresTileSize);
  /// Factors are the factors by which to multiply the samples and the centroids that both fit a
  /// context and resolve the labels: at most `most` (the largest that fits, rounded down to one
  /// significant digit) and at least `least` (the smallest that resolves, rounded up; 0 where the
  /// noise asks for none). Where least exceeds most, no one factor does both: the refusals then say
  /// to center the features.
  struct Factors
  {
    double most = 0;
    double least = 0;

    /// Returns the factors from resolving (0: none needed) up to fitting, each rounded inwards.
    static Factors between(double fitting, double resolving);
    /// Tells whether no one factor both fits and resolves.
    bool isEmpty() const { return least > most; }
  };
  /// Returns the factors that fit a context of req what the samples the refusals' advice covers form
  /// with the input at inputChainIndex (getFittingFactor) and resolve their labels, the features
  /// packed in tiles of featuresTileSize slots (getResolvingFactor).
  static Factors getAdvisedFactors(const HeConfigRequirement& req, const DoubleTensor& centroids, int inputChainIndex,
                                   int featuresTileSize);
  /// Tells whether a context of req both holds what those samples form with the input at
  /// inputChainIndex (getFittingFactor of 1 or more) and resolves their labels (getResolvingFactor).
  static bool holdsAdvised(const HeConfigRequirement& req, const DoubleTensor& centroids, int inputChainIndex,
                           int featuresTileSize);

  /// The relative resolution the labels keep: the noise bound of a difference of two squared
  /// distances stays below this part of the centroids' squared span, so a label can differ from the
  /// nearest centroid's only where two squared distances differ by less, a near tie at the data's
  /// scale. The smallest gap between a sample's two nearest squared distances is 2.7e-3 of the span
  /// for iris, 3.2e-3 for wine and 6.3e-3 for breast cancer (scikit-learn's centroids): below it,
  /// and the bound about seven deviations of the measured noise, every label of those holds. Iris
  /// times 1e-5, where the bound is 3.3e-2 of the span and that gap 0.6 deviations, gave one label
  /// other than scikit-learn's in 6 of 23 runs at 128-bit.
  static constexpr double RESOLUTION = 2.5e-3;
  /// The deviations a noise bound spans.
  static constexpr double Z = 6;
  /// The variance the square's rescale and the rotations of the sum over the features leave in a
  /// squared distance, per feature slot summed plus four for the rotations, in units of the slot
  /// error's variance. Measured at 128-bit (4096 slots, f = 50) on data far below 1: 6.5 (iris, 4
  /// feature slots, 52; wine, 13 features in two tiles of 8, 128); 8 keeps a margin.
  static constexpr double SUM_NOISE = 8;

  /// Resolution is how finely the context's noise lets the squared distances of samples at most
  /// farthest from the centroids (squared) be compared, against the centroids' squared span (the sum
  /// over the features of their range squared), the data's scale.
  struct Resolution
  {
    double span = 0;
    /// The variance of a squared distance that does not grow with the data, and the one that grows
    /// with the data's scale squared.
    double sumTerm = 0;
    double distanceTerm = 0;
    /// The bound of the error of a difference of two squared distances.
    double noise = 0;

    /// Returns the noise bound with the samples and the centroids multiplied by factor.
    double getNoiseAt(double factor) const;
    /// Returns the smallest factor for the samples and the centroids under which the noise bound
    /// stays below RESOLUTION times the span; 0 when there is nothing to resolve.
    double getFactor() const;
    /// Returns the fractional part precision under which the noise bound, with the samples and the
    /// centroids multiplied by factor, stays below RESOLUTION times the span.
    int getFractionalPrecisionHolding(const HeContext& he, double factor) const;
  };

  /// Returns the resolution on the context of samples whose largest squared distance to the
  /// centroids is farthest, the features packed in tiles of featuresTileSize slots (all of whose
  /// slots are summed). On every backend
  /// alike: a run on the noiseless mockup tells what the real context gives.
  static Resolution resolution(const HeContext& he, const Ranges& ranges, double farthest, int featuresTileSize);
  /// Returns the resolution on a context of slots slots and fractionalBits fractional bits.
  static Resolution resolution(int slots, int fractionalBits, const Ranges& ranges, double farthest,
                               int featuresTileSize);

  /// Returns why a profile with the context requirement req, the features packed in tiles of
  /// featuresTileSize slots, cannot resolve the labels of any sample, not even of one amid the
  /// centroids [features, centroids, 1] (a squared distance of a quarter of their span to the
  /// farthest), with the factor that resolves the samples the advice of validateCentroids covers and
  /// the precisions that would, where a requirement of option at the same security, slots and depth
  /// has them (explicitRequirement: as getCentroidsRefusal); empty when the profile resolves them.
  /// Where the profile's inputs lie at inputChainIndex (-1: unknown) and that factor, applied,
  /// leaves what those samples form beyond the profile's range (holdsAdvised of the scaled
  /// centroids), it names no factor but says that no one factor does, with the centering advice.
  /// Coincident centroids are refused on every profile: "KMeans: the centroids <i> and <j>
  /// coincide ..." (getCoincidence).
  static std::string getProfileRefusal(const HeContext& option, const HeConfigRequirement& req, int featuresTileSize,
                                       const DoubleTensor& centroids, bool explicitRequirement = false,
                                       int inputChainIndex = -1);

  /// Returns, where getProfileRefusal refuses a profile of req, the one sentence that ends compile's
  /// opening when no profile is found: the centroids' span against the noise of a difference of two
  /// squared distances, and the factor (or why no one factor does) and the precisions of that
  /// refusal; empty when the profile resolves them; for coincident centroids, "The k-means
  /// centroids <i> and <j> coincide ...".
  static std::string getNoiseSummary(const HeContext& option, const HeConfigRequirement& req, int featuresTileSize,
                                     const DoubleTensor& centroids, bool explicitRequirement = false,
                                     int inputChainIndex = -1);

  /// Refuses samples x [batch, features] (finite values) whose squared distances (bounded from
  /// ranges, and to the origin) the context cannot hold one level below the input's chain index,
  /// whose differences it cannot hold at it, or that hold a value of magnitude 2^p or more (p the
  /// integer part precision); then data too small for the context's noise (resolution). The
  /// factor and the precision named fit every sample of x, and the factor resolves them; where no
  /// factor does both, the refusal says so.
  /// @throws std::invalid_argument "<who>: input 0, sample <s>: ..." for the first sample refused,
  ///         "<who>: input 0: the centroids span ..." for data the noise cannot resolve.
  static void validateSamples(const HeContext& he, const DoubleTensor& x, const Ranges& ranges, int inputChainIndex,
                              int featuresTileSize, const std::string& who);

  /// Returns the smallest integer_part_precision under which the context would hold value at the
  /// chain index, its fractional part precision unchanged.
  static int getPrecisionHolding(const HeContext& he, double value, int chainIndex);
};

} // namespace orvane
