#pragma once

#include "hebase/CiphertextMemory.h"
#include "hebase/utils/Saveable.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/InputValueCheck.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

class DoubleTensor;
class HeContext;

/// LRDistribution is what is known of the x values of a simple linear regression. Saved as a
/// 32-bit integer.
enum LRDistribution : int32_t
{
  LR_UNKNOWN_DISTRIBUTION = 0,
  LR_UNIFORM_DISTRIBUTION = 1,
  LR_NORMAL_DISTRIBUTION = 2,
};

/// SimpleFitCompile is how compile made the context the samples of a simple fit go to, as the
/// model's encoder knows it.
struct SimpleFitCompile
{
  /// How advice names a change of the context's precisions or depth: the run requirements'
  /// setters, or, for a context compiled from an explicit HE config requirement, the fields of
  /// that requirement to set (InputValueCheck::describeExplicitChange).
  InputValueCheck::PrecisionSetter setter = InputValueCheck::PrecisionSetter::RUN_REQUIREMENTS;
  /// The chain index the samples are encrypted at (-1: the top one), from which the fit's levels
  /// run down to where its results land.
  int chainIndex = -1;
  /// The fractional precision the run requirements asked, where compile raises it to the most
  /// the ring holds (set_fractional_part_precision(bits, True), the default): a precision at or
  /// above it that holds a deeper fit compile takes by itself, unnamed. -1: not known.
  int raisedFrom = -1;
};

/// LinearRegressionEstimator fits linear regressions on encrypted data, entirely under
/// encryption:
/// - simple, y = phi0 + phi1 x, from any number of batches [samples/s, 2/1] (x in column 0, y in
///   column 1) added by addInput: x is centred on its stated distribution (uniform on [minX, maxX],
///   normal (meanX, stdX), or unknown on [minX, maxX]) and the residues of x and y multiplied by a
///   power of two c that brings the stated spread of x near 1, so that the sums hold any range of x;
///   phi1 = s Sxy / (s Sxx) on those residues, the inverse of s Sxx (near 1) approximated with
///   s = 2 / (c^2 (lower + upper)) of bounds of Sxx that come from the stated distribution;
/// - multiple, y = phi0 + sum_i w_i x_i, from xTrain [m/s, p/1] and yTrain [m/s, 1/1], by the
///   normal equations solved with LinearEquationsSolver. encodeEncrypt encrypts the features
///   centred and returns their means, encrypted, beside the features and the targets; the fit given
///   the means adds them back into the intercept, which is then that of the features as given
///   (given the features and targets alone, it fits the features as they are). The three tensors
///   of one call go together: nothing in them marks the call, and the means of another call of the
///   same counts give a wrong intercept without a word. Its sums add only the slots that hold
///   samples.
///
/// The input range the multiple fit assumes: the squared determinant of the features' covariance
/// matrix C (centred X'X / m), det(C)^2, within the range where the solver's inverse of it is
/// accurate. The solver runs as many rounds as the inverse approximation precision k, with the
/// relative error |1 - s det^2|^(2^k), s = 2 / 10.001 (the bounds 0.001 and 10); getDeterminantRange
/// gives where that is at most 1e-3: [0.97, 9.03] for the default 5, [0.0042, 9.996] for 13.
/// Outside, the coefficients are plainly wrong (features of variance 1/442, as scikit-learn's
/// diabetes data holds them, give det^2 about 1e-11 and weights near 0). To scale data into the
/// range, multiply every feature by c = (5 / det(C)^2)^(1 / (4p)), which brings det(C)^2 to 5
/// (the middle of the range), and multiply the weights by c afterwards (the intercept stays);
/// standardised features (correlation matrix R, det(R) <= 1) need c = (5 / det(R)^2)^(1 / (4p)).
/// encodeEncrypt sees the plain inputs: it refuses values that are not finite, then features outside
/// the range or of magnitude reaching 2^integer_part_precision, with advice that holds both (c where
/// it also brings the values below the bound, else a factor within the range that does, else c with
/// the precision that holds the values so scaled; for values alone, a factor that keeps the range,
/// or the precision), then targets the context cannot encrypt; then what it encrypts, each feature
/// less its mean, beyond the bound; then, on CKKS, coefficients the fit cannot hold where it leaves
/// them (validateFitValues).
/// The simple fit sees only the stated distribution of x: one that states no values (minX not
/// below maxX, stdX not positive) is refused. Its inverse is accurate for Sxx in [(1 - r) / s,
/// (1 + r) / s], s = 2 / (lower + upper) of its bounds, r = 1e-3^(2^-k) (getSxxRange): from 0.19
/// to 1.81 times the middle of the bounds at the default precision 5. Whoever holds the plain x
/// (the encoder of the logistic-regression model that fits with this estimator) refuses samples
/// outside it with validateSimpleInputs.
/// The results are tile tensors [1/s, 1/1] holding their coefficient in every slot, or, for samples
/// that fill part of one tile, in slot 0 (the others unknown). The plain
/// helpers encode and encrypt inputs, decrypt the coefficients and simulate training data with a
/// generator of its own, bit-exact on any toolchain. Its saved form (save, load) is that of every
/// saved object, checked whole: the settings and the fitted coefficients, encrypted (the batches
/// added for a simple fit are not saved). A saved logistic-regression model and its encoder hold
/// the settings alone (saveSettings). The context must outlive the estimator.
class LinearRegressionEstimator : public Saveable
{
public:
  /// Size of the saved settings (saveSettings) in bytes.
  static constexpr int SETTINGS_BYTES = 44;
  /// Most coefficients of a multiple fit that load reads: the intercept and 1024 weights, far more
  /// than a fit can compute (its determinants keep 2^p - p - 1 minors of p features).
  static constexpr int MAX_SAVED_COEFFICIENTS = 1025;

  /// MinStdRandom is the minimal standard linear congruential generator: x <- 48271 x mod
  /// (2^31 - 1), seeded with the seed modulo 2^31 - 1 (0 becomes 1).
  class MinStdRandom
  {
  public:
    explicit MinStdRandom(int seed);
    /// Returns the next draw, in [1, 2^31 - 2].
    uint32_t next();
    /// Returns a uniform real in [a, b) from two draws u1, u2: a + (b - a) u with u = ((u2 - 1) R
    /// + (u1 - 1)) / R^2, R = 2^31 - 2 (a u that rounds to 1 becomes the largest double below 1).
    double uniform(double a, double b);

  private:
    uint64_t state;
  };

  /// NormalValues draws normal values by the polar method: two uniform reals in [-1, 1) until
  /// their squared norm w lies in (0, 1], both scaled by sqrt(-2 ln w / w); the first is returned
  /// and the second kept for the next draw of this object.
  class NormalValues
  {
  public:
    NormalValues(double mean, double stddev) : mean(mean), stddev(stddev) {}
    double next(MinStdRandom& random);

  private:
    double mean;
    double stddev;
    double kept = 0;
    bool hasKept = false;
  };

  /// An estimator with the default settings: uniform x on [0, 1], mean 0 and standard deviation
  /// 1, inverse precision 5, verbosity none.
  explicit LinearRegressionEstimator(const HeContext& he);

  /// Appends a batch of the simple fit.
  /// @throws std::invalid_argument (reported) "expecting input tensor to be of shape
  ///         [samples/slotCount, 2/1]" unless it has 2 dimensions, the second of original size 2
  ///         and tile size 1.
  void addInput(const std::shared_ptr<const CTileTensor>& input);
  /// Fits phi0 and phi1 from the batches added.
  /// @throws assert_error "inputs.size() > 0" without batches; validateDistribution's refusal;
  ///         std::invalid_argument "The simple linear-regression fit (inverse
  ///         approximation precision <k>) needs <n> levels, but its input is at chain index <c>:
  ///         ..." (FunctionLevels::require, getSimpleFitLevels) before any work;
  ///         std::invalid_argument "LinearRegressionEstimator: the fit needs at least 2 samples, and was
  ///         given <m> ...".
  void fitSimpleLinearRegression();
  /// DistributionNames names the settings of the stated distribution of x as the caller sets them.
  struct DistributionNames
  {
    std::string distribution;
    std::string minX;
    std::string maxX;
    std::string meanX;
    std::string stdX;
  };
  /// The names of the estimator's setters (setDistribution, setMinX, ...).
  static const DistributionNames SETTER_NAMES;
  /// The names of the model's hyper-parameters as Python sets them (linear_regression_distribution_x,
  /// linear_regression_min_x, ...).
  static const DistributionNames HYPER_PARAMS_NAMES;
  /// Returns why the stated distribution of x holds no values, naming the settings it reads by
  /// names, with their values and the fix; empty when it holds values. It reads the bounds of a
  /// uniform or unknown distribution, the mean and standard deviation of a normal one:
  /// "<bound> is <v>: ... a finite number ..." for a bound that is not finite; "<min> (<a>) is
  /// above <max> (<b>): ..."; "<min> and <max> are both <a>: ... no spread ..."; "<mean> is <v>:
  /// ..."; "<std> is <v>: ... a positive standard deviation ..."; "<distribution> is <d>, not a
  /// distribution of x: ..."; then, for settings of the other kind that differ from their defaults
  /// (0 and 1), which the fit would leave unused: "<mean> is <v> [and <std> is <w>], which the stated
  /// uniform distribution of x does not read (it reads its least and greatest x, <min> = <a> and
  /// <max> = <b>): set <distribution> to LR_NORMAL_DISTRIBUTION to state x normal of mean <v> and
  /// standard deviation <w>, or leave them unset (...)" (the choice named only where they state a
  /// normal distribution), and alike for the bounds beside a normal distribution.
  static std::string describeDistributionRefusal(LRDistribution distribution, double minX, double maxX, double meanX,
                                                 double stdX, const DistributionNames& names);
  /// Returns why the settings of the other kind of distribution (first and second: the mean and the
  /// standard deviation beside a uniform or unknown distribution, the least and greatest x beside a
  /// normal one) are given though kind does not read them, when either differs from its default (0
  /// and 1), with the settings kind reads (ownFirst, ownSecond) and the fix: choose the other kind
  /// (where these settings hold values as it reads them), or leave them at their defaults; empty
  /// when both hold their defaults.
  static std::string describeUnread(const std::string& kind, double first, double second, double ownFirst,
                                    double ownSecond, const DistributionNames& names);
  /// Refuses a stated distribution of x that states no values.
  /// @throws std::invalid_argument "LinearRegressionEstimator: " and describeDistributionRefusal's
  ///         text with the setters' names.
  void validateDistribution() const;
  /// Returns the range of Sxx (the sum of squared deviations of x) in which the simple fit's
  /// inverse is accurate to 1e-3 for m samples of the stated distribution, at the current inverse
  /// approximation precision.
  std::pair<double, double> getSxxRange(double m) const;
  /// Refuses the x values of a simple fit (every element of x, all samples of the fit) that are all
  /// the same, or whose Sxx lies outside getSxxRange: values beyond the stated range, or spread much
  /// less than it says, would give a plainly wrong slope.
  /// @throws validateDistribution's refusals; std::invalid_argument "<who>: the slope is undefined:
  ///         every sample has the same x, <v> (<m> samples), ... Give samples of at least two
  ///         different x values ..."; "<who>: the samples are outside the range the fit assumes:
  ///         their x gives Sxx (...) <v> for <m> samples, outside [<lo>, <hi>], where the fit's
  ///         inverse (precision <k>) is accurate to 1e-3 for x stated <distribution> (their x lies in
  ///         [<a>, <b>], mean <u>, standard deviation <s>). State ...: <the hyper-parameters>" with a
  ///         distribution checked to hold their Sxx, as printed (the stated kind with the samples'
  ///         extremes, or mean and standard deviation; else the normal distribution of their mean and
  ///         standard deviation; else the normal distribution whose range of Sxx is centred on theirs:
  ///         two samples on [0, 1] stated uniform on [0, 1] were refused again), then ", or set the
  ///         model's inverse_approximation_precision to <k'> ..." with the least precision that holds
  ///         Sxx, when one does.
  /// @param who  The operation refusing, first in the text (the model's encoder).
  /// @param compiled How compile made the context, which the checks and the advice read.
  void validateSimpleInputs(const DoubleTensor& x, const std::string& who,
                            const SimpleFitCompile& compiled = SimpleFitCompile()) const;
  /// As validateSimpleInputs(x, who); then, on CKKS, refuses samples (x and y, as many values, all
  /// finite) with a value of magnitude 2^integer_part_precision or more, a least-squares slope that
  /// reaches 15/16 of the magnitude where the fit's results wrap around at the chain index where it
  /// leaves them (2^integer_part_precision at the last one), an intercept that reaches 15/16 of half
  /// of it (intercepts from 0.55 of it on came back wrapped), or a slope whose error from the
  /// encryption's noise exceeds 1e-2 of y's spread over x's; the first of these it finds. The noise
  /// is bounded on the context's ring (any number of slots) from a slot's noise, 2^-f (S + 16
  /// sqrt(S)) on S slots: averaged over the samples, summed over the tiles' empty slots and, for the
  /// rounding of the fit's products, over all of them (divided by m times x's spread as the fit
  /// scales it, squared), and the slope's own; x's noise also shrinks the slope. Its weights are
  /// 1.5 times the worst of 20 runs on 16 to 2048 slots, from 2 to 2000 samples.
  /// Samples that both lie outside the range of Sxx and fail a check of the values are refused for
  /// both at once ("<who>: the samples are outside the range the fit assumes: ...; besides, <the
  /// value check's cause>. To hold both, ..."), with alternatives, separated by "; or ", that each
  /// mend both: the change of the samples with x as fitted stated anew ("fit x' = ... in place of x,
  /// with x' stated in the model's hyper-parameters as <the hyper-parameters>, and recover ..."),
  /// and x's distribution stated (or the inverse precision raised) with the precisions that hold the
  /// values ("state in the model's hyper-parameters <the hyper-parameters>, and call ... before
  /// compile, which holds them"); where none does, "No shift or scale of x and y ... holds both at
  /// this context". Every alternative a refusal names is checked against every check (Sxx and the
  /// values) on the samples and the context it makes; one that fails is left out (the distribution
  /// changed alike is printed to six digits, or exactly where those would leave Sxx out of range).
  /// The advice is checked as the user applies it, once: the change of the samples of fewest parts
  /// (x's and y's shifts by their means, x's scale that brings the slope within the bound or x's
  /// spread near 1, y's scale that brings its spread near 1) whose samples pass every check, and the
  /// least integer part precision that holds the values and the coefficients together where the
  /// samples pass every check at the fractional precision named beside it (for the noise, the least
  /// fractional precision that holds it on the ring it takes), where the context's security offers
  /// it. For an intercept, the shift named says which offset makes it.
  /// @throws std::invalid_argument "<who>: x, sample <i>, holds <v>, whose magnitude reaches the bound
  ///         2^<p> ..." (or y); "<who>: the fit's slope would be about <b> by least squares on these
  ///         samples (intercept <a>), beyond <B>, the largest slope this context holds after the fit
  ///         (...)"; the same for the intercept, then ", which comes from y's offset (...)" or "x's";
  ///         "<who>: the samples' spread is small against the encryption's rounding at <f> fractional
  ///         bits: ..."; each followed by ". To hold it, fit x' = <x changed> and y' = <y changed> in
  ///         place of x and y, with the stated distribution of x changed alike (<the
  ///         hyper-parameters>), and recover the coefficients of the data as given from phi1' and
  ///         phi0', those fitted: phi1 = ... and phi0 = ...", then ", or call
  ///         HeRunRequirements.set_integer_part_precision(<p>) [and set_fractional_part_precision(<f>)
  ///         together] before compile, which holds them" (or the fractional precision alone, for the
  ///         noise), or why no precision does; under an explicit requirement (setter), "or set
  ///         fractional_part_precision = <f> [and num_slots = <n>] in the explicit HE config
  ///         requirement (set_explicit_he_config_requirement) before compile" in place of the calls.
  void validateSimpleInputs(const DoubleTensor& x, const DoubleTensor& y, const std::string& who,
                            const SimpleFitCompile& compiled = SimpleFitCompile()) const;
  /// Returns the stated distribution of x as the messages write it: "uniform on [0, 4]", "normal of
  /// mean 3 and standard deviation 2", "of unknown distribution within [0, 4]".
  std::string describeDistribution() const;
  /// Returns the range of det(C)^2 (C the features' covariance matrix) in which the multiple
  /// fit's inverse is accurate to 1e-3 at the current inverse approximation precision.
  std::pair<double, double> getDeterminantRange() const;
  /// Returns the advice on precision that follows the advice to scale features of squared
  /// determinant det2: ", or call ...set_inverse_approximation_precision(<k>) ..." with the least
  /// precision whose accurate range holds det2, when the context's levels hold that fit; otherwise
  /// why no precision does.
  std::string describePrecisionHolding(double det2, int numFeatures) const;
  /// Returns the change of the context's requirement that holds a multiple fit of numFeatures
  /// features taking needed levels, checked against the requirements the context offers at its
  /// security level: "multiplication_depth <d>[ and num_slots <s>] holds this fit (this context's
  /// is <e>) ..."; else the highest fractional part precision, down to LEAST_ADVISED_FRACTIONAL_BITS,
  /// at which that depth is offered ("multiplication_depth <d> with fractional_part_precision <f>
  /// ..."); else "no requirement at <the security level> ... holds its <d> levels", with the
  /// deepest requirement offered and the fewer features, or the lower inverse approximation
  /// precision, that it holds.
  std::string describeFitHolding(int needed, int numFeatures) const;
  /// Refuses features x [m, p] (finite values) whose det(C)^2 lies outside getDeterminantRange, or
  /// that hold a value of magnitude 2^integer_part_precision or more, with advice that passes both
  /// (anything else is left to the fit's own checks).
  /// @throws std::invalid_argument "LinearRegressionEstimator.encode_encrypt: x_train holds <m>
  ///         samples of <p> features, too few to fit <p> weights and the intercept: give at least
  ///         <p + 1> samples, or at most <m - 1> features" when m < p + 1; "... the determinant of
  ///         their covariance matrix is <d>[, zero but for rounding]: no scaling brings it into
  ///         [<lo>, <hi>]. Remove a feature that is constant or a combination of the others";
  ///         "LinearRegressionEstimator.encode_encrypt: the features are
  ///         outside the range the fit assumes: the squared determinant of their covariance matrix is <d>,
  ///         outside [<lo>, <hi>], where the fit's inverse (precision <k>) is accurate to 1e-3.
  ///         Multiply every feature by <c> (which brings it to 5) and multiply the weights the fit
  ///         returns by the same factor", then describePrecisionHolding's advice (where the values lie
  ///         below the context's bound; else "(which brings it to 5, and their values ... below the
  ///         context's bound ...)", or another factor within the range that does, or c with ", and
  ///         create the context from a HeConfigRequirement with integer_part_precision=<q> ...");
  ///         InputValueCheck::describeRefusal's text "...: x_train, sample <s>, feature <f> holds <v>,
  ///         whose magnitude reaches the bound ... Scale the data: multiply every feature by <c> ..."
  ///         (a factor that keeps det(C)^2 within the range), or "... or raise
  ///         integer_part_precision: ..." for features within the range whose values alone reach it
  ///         (StandardScaler named only where standardised features stay within the range). Then, for
  ///         values within the bound of which one less its feature's mean (what encodeEncrypt
  ///         encrypts, up to twice the bound) reaches it, "LinearRegressionEstimator.encode_encrypt:
  ///         x_train, sample <s>, feature <f> holds <v>, which less its feature's mean, <u>, is <c>:
  ///         ... Scale the data: multiply every feature by <k> ... (which brings the largest of them
  ///         less its mean ... below the bound, and keeps the squared determinant ... within [...])",
  ///         then ", or create the context from a HeConfigRequirement with integer_part_precision=<q>
  ///         ..." where the context's security offers it ("Raise integer_part_precision: ..." where
  ///         no factor keeps the range). The factors and precisions every refusal names hold both
  ///         the values and the values less their means.
  void validateFeatures(const DoubleTensor& x) const;
  /// Refuses targets y [samples, 1] with a value whose magnitude reaches the context's bound.
  /// @throws std::invalid_argument InputValueCheck::describeRefusal's text "...: y_train, sample <s>
  ///         holds <v>, whose magnitude reaches the bound ... Scale the data: multiply y_train by <c>
  ///         (which brings its largest magnitude, <l>, to half the bound) and divide the weights and
  ///         the intercept the fit returns by the same factor", then ", or create the context from a
  ///         HeConfigRequirement with integer_part_precision=<q> ..." where a precision holds it.
  void validateTargets(const DoubleTensor& y) const;
  /// On CKKS, refuses samples whose least-squares coefficients, or the terms the fit forms for the
  /// intercept (m times it, m times each feature's mean times its weight), reach 15/16 of the
  /// magnitude where values wrap around at the chain index the fit forms them at, 2^(q - 1 + c f) at
  /// chain index c (the coefficients at the last index the fit reaches from the top one: 2^(q - 1)
  /// at exactly the fit's levels, where an intercept of 28 came back as -4 at q = 5).
  /// @throws std::invalid_argument "LinearRegressionEstimator.encode_encrypt: the fit's intercept
  ///         (the fit's weight of feature <i>, ...) would be about <v> by least squares on these
  ///         samples, beyond <l>, the largest value this context holds where the fit forms it ...
  ///         Multiply y_train by <g> (...) and divide the weights and the intercept the fit returns by
  ///         the same factor, or create the context from a HeConfigRequirement with
  ///         integer_part_precision=<q> ..., which holds it" (the precision where the context's
  ///         security offers it).
  void validateFitValues(const DoubleTensor& x, const DoubleTensor& y) const;
  /// Fits phis (intercept first, then one coefficient per feature) from xTrain and yTrain; a
  /// second fit replaces the coefficients of the first. The three tensors of one encodeEncrypt call
  /// go together: the means of another call of the same counts cannot be told apart (the fit holds
  /// no key to compare values, and the shapes, levels and scales of two such calls are the same), and
  /// give a wrong intercept. Given the features' means third, as
  /// encodeEncrypt returns them, the intercept is that of the features as given: m times each mean
  /// (the tile multiplied by the integer m, brought to the sum's chain index) is added to the
  /// feature's sum, at no level; given two inputs, the features are taken as they are. The
  /// weights' rounding reaches the intercept times the features' means, as in any fit.
  /// @throws as validateInputs; then, before any work, std::invalid_argument
  ///         "LinearRegressionEstimator.fit_multiple_linear_regression (<p> features, inverse
  ///         approximation precision <k>) needs <n> levels, but its input is at chain index <c>:
  ///         ... leaves more levels: multiplication_depth <d> holds this fit (this context's is
  ///         <e>), its input encrypted again under that requirement" (LevelCheck's refusal,
  ///         getMultipleFitLevels).
  ///         Then, when the fit would take more memory than the process may still take
  ///         (estimateMultipleFitMemory), MemoryRefusal (a std::bad_alloc) "Can't fit the linear
  ///         regression: the fit of <p> features would take about <e> MiB (...), more than the <u>
  ///         MiB of address space this process may still map (<limit>) ("MiB this process may still add
  ///         to its data segment" under the data-segment limit). Fit at most <q> features at
  ///         once, or give the process more memory" (without a feature count where one feature
  ///         does not fit).
  void fitMultipleLinearRegression(const std::vector<std::shared_ptr<const CTileTensor>>& inputs);
  /// Returns a bound of the ciphertexts the multiple fit of numFeatures features allocates, its
  /// columns tilesPerColumn tiles long, each counted at chainIndex (the input's): the determinants'
  /// 2^p - p - 1 kept minors lead from about 8 features on.
  static CiphertextMemory estimateMultipleFitMemory(int numFeatures, int64_t tilesPerColumn, int chainIndex);
  /// @throws std::invalid_argument "LinearRegression fit failed. Two inputs (xTrain, yTrain) or
  ///         three (with the features' means, as encode_encrypt returns them) were expected. <n>
  ///         inputs are received."; "LinearRegressionEstimator.fit_multiple_linear_regression: the
  ///         third input, the features' means, is of shape <shape>: expecting one value per feature
  ///         of xTrain (<p>), each in every slot of its own tile, ..." for a third input other than
  ///         [1/s duplicated, p/1]; (reported) the refusals of validateInputShape,
  ///         "LinearRegression fit failed due to unmatching number of samples between xTrain and
  ///         yTrain. ...", "LinearRegression fit failed: the second dimension of yTrain must have
  ///         an original size of 1.".
  void validateInputs(const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const;
  /// @throws std::invalid_argument (reported) "LinearRegression fit expects 2 dimensional input
  ///         with tile sizes [he.slotCount(), 1]".
  void validateInputShape(const CTileTensor& input) const;

  /// Replaces out by xTrain, centred (each feature less its mean), and yTrain encoded and encrypted
  /// in the layout [rows/s, columns/1], then the features' means in [1/s duplicated, p/1] (one tile
  /// per feature, its mean in every slot), which the fit adds back into the intercept,
  /// after refusing values of either that are not finite, then xTrain with validateFeatures (naming
  /// yTrain's values beyond the bound with it), then yTrain with validateTargets.
  /// @throws std::invalid_argument "LinearRegressionEstimator.encode_encrypt: Expecting two inputs, but <n> were
  ///         received; pass the list [x_train, y_train]"; "LinearRegressionEstimator.encode_encrypt:
  ///         x_train has shape ..." unless x is [samples, features], "...: y_train has shape ..."
  ///         unless y is one column, "...: x_train holds <m> samples and y_train <n>: ..." for other
  ///         counts; "LinearRegressionEstimator.encode_encrypt: x_train, sample <s>, feature <f>
  ///         holds <v>..." (or "y_train, sample <s>") for a value that is not finite or whose
  ///         magnitude reaches 2^integer_part_precision; validateFeatures's refusal of xTrain,
  ///         followed, where yTrain also holds a value beyond the bound, by ". Besides, y_train, sample
  ///         <s> holds <v>, beyond the context's bound 2^<p> = <b>: multiply y_train by <f> as well
  ///         (...) and divide the weights and the intercept the fit returns by <f>", so that the
  ///         advice, applied once, passes both checks; validateTargets's refusal of yTrain;
  ///         validateFitValues's refusal of coefficients the fit cannot hold where it leaves them.
  ///         Then, before anything is encrypted, when the encrypted data, and the fit that follows on
  ///         it where the context can run that fit (its levels, rotation keys), would take more memory
  ///         than the process may still take (estimateEncodeEncryptMemory, then
  ///         estimateMultipleFitMemory), MemoryRefusal (a std::bad_alloc) "Can't encrypt the training
  ///         data for the fit that follows: x_train of <m> samples and <p> features with y_train, then
  ///         the fit of <p> features on them would take about ..." (without the fit: "Can't encrypt the
  ///         training data: x_train of <m> samples and <p> features with y_train would
  ///         take about <e> MiB (...), more than the <u> MiB of address space this process may still
  ///         map (<limit>)" ("MiB this process may still add to its data segment" under the
  ///         data-segment limit, "of memory this process may still keep resident" under a resident
  ///         limit), then the advice: "Run with at most <t> threads (OMP_NUM_THREADS=<t>), or give the
  ///         process more memory" where fewer threads fit (MemoryUtils::getMostThreadsThatFit); "Give
  ///         encode_encrypt at most <k> samples (...) or at most <q> features, or give the process more
  ///         memory" with the counts that fit at the run's threads (either left out where none does;
  ///         after the threads' advice, "With <n> threads: give ..."); where neither alone fits,
  ///         "Run with one thread (OMP_NUM_THREADS=1) and give encode_encrypt at most <k> samples (...)
  ///         or at most <q> features, or give the process more memory" with the counts that fit on
  ///         one thread; else "Give the process more memory".
  void encodeEncrypt(std::vector<std::shared_ptr<const CTileTensor>>& out,
                     const std::vector<std::shared_ptr<const DoubleTensor>>& in) const;
  /// Returns what encodeEncrypt takes for numSamples samples of numFeatures features, priced by
  /// sample, a ciphertext of the context at the chain index the data is encrypted at: held, the
  /// ciphertexts of x and y (one per column and per slotCount samples) and of the features' means
  /// (one per feature); working, x's plaintexts of
  /// one polynomial each (x is encoded whole before it is encrypted, y after x's are freed); the
  /// work buffers of its threads: each thread's encoder's, and the encryption's of each thread but
  /// the calling one (which made its own encrypting the sample), and on several threads 4 MiB besides
  /// for what their allocations map beyond all that, which differs from run to run.
  static CiphertextMemory estimateEncodeEncryptMemory(int numSamples, int numFeatures, const CTile& sample);
  /// Returns the first value of every coefficient of the multiple fit, intercept first.
  std::vector<double> decryptDecodePhi() const;
  /// Encodes and encrypts a matrix in the layout [rows/s, columns/1] on out's context.
  static void packDoubleTensor(CTileTensor& out, const DoubleTensor& in);

  /// Returns samples rows (x, noise + phi1 x + phi0): per row, the noise from a normal (0, 1),
  /// then x uniform on [minX, maxX).
  static DoubleTensor getSimulatedInputsUniformSimpleLR(double phi0, double phi1, double minX, double maxX, int samples,
                                                        int seed);
  /// As getSimulatedInputsUniformSimpleLR with x from a normal (meanX, stdX).
  static DoubleTensor getSimulatedInputsNormalSimpleLR(double phi0, double phi1, double meanX, double stdX, int samples,
                                                       int seed);
  /// Fills x [samples, p] and y [samples, 1], p = phi.size() - 1: per sample the noise from a
  /// normal (0, noiseStd), then x_1 .. x_p from a normal (meanX, stdX); y = noise + phi[0] +
  /// sum phi[i] x_i.
  /// @throws std::invalid_argument "Input simulation for LinearRegression failed: \"phi\" vector
  ///         must be of size 2 or more. The given vector is of size <n>."
  static void getSimulatedInputsNormalMultipleLR(DoubleTensor& x, DoubleTensor& y, const std::vector<double>& phi,
                                                 double meanX, double stdX, int samples, double noiseStd, int seed);

  /// Returns the levels the simple fit consumes from its inputs: 6 and those of the inverse of
  /// s Sxx, s = 2 / (lower + upper) of the inverse's bounds (the precision, 5 by default, so 11).
  int getSimpleFitLevels() const;
  /// Returns the levels the multiple fit of numFeatures features consumes from its inputs:
  /// numFeatures + 8 and those of the solver's inverse (numFeatures + 15 at the default
  /// precision 5; in general numFeatures + precision + 9).
  int getMultipleFitLevels(int numFeatures) const;

  /// Returns the bounds of the inverse of Sxx used by the simple fit for m samples.
  std::pair<double, double> getInverseBounds(double m) const;
  /// Returns the centre of the stated distribution of x, which the simple fit subtracts from x
  /// before its sums: (minX + maxX) / 2, or meanX for the normal distribution.
  double getSimpleFitCentre() const;
  /// Returns the power of two c by which the simple fit multiplies the residues of x and y, so that
  /// c times the stated spread of x ((maxX - minX) / 2, or stdX) lies in [1, 2); 1 for a stated
  /// distribution without spread.
  double getSimpleFitScale() const;

  /// Prints message and a line break to standard output when the verbosity is at least level.
  void printByVerbosity(const std::string& message, Verbosity level) const;

  void setVerbosity(Verbosity value) { verbosity = value; }
  Verbosity getVerbosity() const { return verbosity; }
  /// The setters of the stated distribution refuse what no distribution holds (nothing changes):
  /// a kind outside the enumeration, a bound or mean that is not finite, a standard deviation that
  /// is not a positive number. That the least x lies below the greatest is checked where the fit
  /// uses them (validateDistribution), as either may be set first.
  /// @throws std::invalid_argument describeDistributionRefusal's text, naming the setter.
  void setDistribution(LRDistribution value);
  LRDistribution getDistribution() const { return distribution; }
  void setMinX(double value);
  double getMinX() const { return minX; }
  void setMaxX(double value);
  double getMaxX() const { return maxX; }
  void setMeanX(double value);
  double getMeanX() const { return meanX; }
  void setStdX(double value);
  double getStdX() const { return stdX; }
  /// Largest inverse approximation precision; each unit costs the fit one more level.
  static constexpr int MAX_INVERSE_APPROXIMATION_PRECISION = 64;
  /// Sets the inverse approximation precision.
  /// @throw std::invalid_argument "LinearRegressionEstimator: precision is <p>; give a precision of
  ///         0 to 64 ..." outside that range (nothing changes).
  void setInverseApproximationPrecision(int value);
  int getInverseApproximationPrecision() const { return inverseApproximationPrecision; }

  const CTileTensor& getPhi0() const { return phi0; }
  const CTileTensor& getPhi1() const { return phi1; }
  const std::vector<CTileTensor>& getPhis() const { return phis; }

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  /// Writes the settings: verbosity, distribution (int32), minX, maxX, meanX, stdX (double),
  /// precision (int32); returns 44.
  std::streamoff saveSettings(std::ostream& stream) const;
  /// Reads the settings written by saveSettings (44 bytes); nothing changes when it refuses.
  /// @throws std::runtime_error "Input stream is corrupt. ..." for a truncated stream; "The saved
  ///         linear-regression estimator is damaged: ..." for a verbosity or distribution outside
  ///         its enumeration, a non-finite minX, maxX, meanX or stdX, or a negative precision.
  std::streamoff loadSettings(std::istream& stream);

  int getContextId() const override;
  std::string getClassNameImpl() const override { return "LinearRegressionEstimator"; }
  /// Writes the settings (saveSettings), whether the simple fit's coefficients follow (bool), phi0
  /// and phi1 when they do, then the number of the multiple fit's coefficients (int32, 0 before
  /// that fit) and each of them; the coefficients as saved tile tensors.
  void saveImpl(std::ostream& stream) const override;
  /// Reads what saveImpl wrote (the header is read and checked); nothing changes when it refuses.
  /// @throws as load, after the header.
  void loadImpl(std::istream& stream) override;
  /// Reads a saved estimator: its checked form, the header, then the body (loadImpl). The header's
  /// context must be the estimator's where the form holds coefficients (which only its keys
  /// decrypt); settings alone load on any context. Nothing changes when it refuses.
  /// @throws std::runtime_error "LinearRegressionEstimator: the saved form has no check value: it
  ///         was saved by an earlier release of this library, which saved the settings alone
  ///         (...); make the estimator again with these settings and save it with this release" for
  ///         the 44 bytes of settings an earlier release saved; CheckedForm::read's refusals of a
  ///         damaged, truncated or foreign form ("LinearRegressionEstimator: the saved form is
  ///         damaged (...)", "...: Input file is corrupt, or not an Orvane file. ..."); the header's
  ///         ("Buffer holds <the saved kind>, not a linear-regression estimator
  ///         (LinearRegressionEstimator): <the call that loads it>." for another saved object,
  ///         SaveableHeader::reportContextIdError for coefficients of another context); loadSettings's
  ///         refusals; SaveableHeader::describeUnexpectedPart for a coefficient that is not a saved
  ///         encrypted tile tensor; "The saved linear-regression estimator is damaged: ..." for a
  ///         count of coefficients outside 0 and 2 to MAX_SAVED_COEFFICIENTS or a coefficient that
  ///         is not one value [1, 1]; the tile tensors' own refusals.
  std::streamoff load(std::istream& stream) override;

private:
  const HeContext& he;
  std::vector<std::shared_ptr<const CTileTensor>> inputs;
  CTileTensor phi0;
  CTileTensor phi1;
  std::vector<CTileTensor> phis;
  Verbosity verbosity = VERBOSITY_NONE;
  LRDistribution distribution = LR_UNIFORM_DISTRIBUTION;
  double minX = 0.0;
  double maxX = 1.0;
  double meanX = 0.0;
  double stdX = 1.0;
  int inverseApproximationPrecision = 5;

  // readFields reads into this new estimator the body of a saved estimator whose header is header.
  void readFields(std::istream& stream, const SaveableHeader& header);
  // takeFields takes the settings and coefficients of from, which a load read whole.
  void takeFields(LinearRegressionEstimator& from);
  // describeEarlierForm returns the settings that stream holds, as a refusal names them, where it
  // holds the settings alone that an earlier release saved; else an empty text. It leaves stream
  // where it was.
  std::string describeEarlierForm(std::istream& stream) const;

  // countInverseLevels returns the levels of inversePositive at the current inverse
  // approximation precision.
  int countInverseLevels() const;
  // requireMultipleFitLevels refuses a multiple fit of numFeatures features whose input at
  // chainIndex lacks its levels, naming the change of the requirement that holds them.
  void requireMultipleFitLevels(int chainIndex, int numFeatures) const;
  // requireEncodeEncryptMemory refuses to encrypt numSamples samples of numFeatures features and
  // their targets where the process cannot hold them.
  void requireEncodeEncryptMemory(int numSamples, int numFeatures) const;
  // requireMultipleFitMemory refuses a multiple fit on x that the process cannot hold.
  void requireMultipleFitMemory(const CTileTensor& x, int numFeatures) const;
};

} // namespace orvane
