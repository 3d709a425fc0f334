#pragma once

#include "ai/model/PlainModelHyperParams.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

class DoubleTensor;
class HeContext;

/// LogisticRegressionFitRange bounds, on the client and before encryption, the scores s = x·w + b
/// that a gradient-descent fit with a sigmoid polynomial can reach, and refuses settings that can
/// take a score out of the polynomial's range (degree 3: [-7, 7], 7: [-7.7, 7.7], 9: [-7.8, 7.8]).
/// Outside it the polynomial is wildly wrong, the steps grow with it and the weights diverge (5.5e13
/// after 5 epochs at learning rate 1 on the standardised breast-cancer data), unseen under
/// encryption.
///
/// The bound. A step on a batch B of m samples changes the score of every sample i by
/// -(lr / m) Σ_k (x_i·x_k + 1)(p_k - y_k), k over B. While every score lies in the range, the
/// polynomial p lies within [pmin, pmax] there (degree 3: [-0.061, 1.061]), so |p_k - y_k| <= e_k =
/// max(pmax - y_k, y_k - pmin), and the scores of a fit of E epochs from the weights w0, b0 stay
/// within
///
///     |s_i| <= |x_i·w0 + b0| + lr E Σ_B (1 / |B|) Σ_{k in B} |x_i·x_k + 1| e_k,
///
/// for every sample i: by induction over the steps, as long as this bound is below the range for
/// every sample, no step leaves it. The polynomial sees the scores before each of the fit's E
/// iterations steps, never those after the last: the bound covers the steps before the last (one
/// epoch of one batch sees only the starting scores).
///
/// The descent. The bound takes every step at its worst and grows with the batches an epoch (one
/// epoch of 4 batches at learning rate 0.1 on the standardised breast-cancer data: 12.7, where the
/// scores stay within 5.75). Where it reaches the range, validate computes the fit's descent itself
/// with the same polynomial, as the linear descent below is computed, and accepts the settings when
/// every score the polynomial evaluates, widened by how far the encrypted fit can be from it (the
/// starting weights to 1e-4, as much noise a step, grown by the polynomial's slope on the range step
/// after step), stays inside. Its refusal names the largest learning rate and the most epochs that
/// the bound or the descent keeps inside; the record (getRecord) keeps the bound's, and covers the
/// settings checked with fewer epochs too.
///
/// The weights. A step changes weight j by -(lr / m) Σ_k x_kj (p_k - y_k) (x_kj = 1 for the bias),
/// so while the scores stay in the range every weight stays within max_j |w0_j|, |b0| plus lr E
/// Σ_B max_j (1 / |B|) Σ_{k in B} |x_kj| e_k; given a context, validate refuses weights that can
/// reach what it holds at chain index 0, 2^(p - 1) for its integer_part_precision p, where the
/// fit's last weights lie on a context that cannot bootstrap, and where bootstrapping takes them
/// from on one that can.
///
/// The linear descent (activation NONE, trained by gradient descent). Without a polynomial nothing
/// bounds the scores but the context: the encoder holds the training data in the clear, so it
/// computes the fit's descent itself, in double precision, as the fit takes it (the batches it cuts,
/// the starting weights, w_j -= (lr / m) Σ_{k in B} x_kj (s_k - y_k) and the bias alike on every
/// batch B of m samples, epoch after epoch): epochs n (f + 1) multiply-adds for n samples of f
/// features. validate refuses a descent whose largest score (before every step, where the fit
/// computes them) or weight or bias (after every step) reaches, times 1.5 kept for the
/// encryption's noise, 2^(p - 1), naming the largest learning rate (by bisection on the same descent), the most
/// epochs and the integer_part_precision that keep it inside. The descent covers all the fit's data
/// at once: the fit's batches of an epoch must be those of one encryption call.
class LogisticRegressionFitRange
{
public:
  /// What the bound needs of the model: its activation, learning rate, epochs and the weights
  /// and bias the fit starts from; and the batches the fit takes an epoch (number_of_iterations).
  struct Settings
  {
    LRActivationType activation = LRActivationType::NONE;
    double learningRate = 0;
    int epochs = 0;
    std::vector<double> weights;
    double bias = 0;
    int iterations = 1;
    /// The number of features (the weights' count, also when the weights are not known).
    int features = 0;
    /// A digest of the model's encrypted starting weights and bias as saved (0: not known): it
    /// tells the model the fit starts from without the secret key.
    uint64_t startDigest = 0;
    /// The most epochs the model's levels last for on a context that cannot bootstrap (nothing:
    /// no such limit, or not known): advice never names more.
    std::optional<int> levelEpochs = std::nullopt;
  };

  /// The bound on every sample's score and what would keep it inside the range.
  struct Bound
  {
    /// Per sample, the magnitude of its score before the fit, and the bound on it over the fit.
    std::vector<double> initialScores;
    std::vector<double> scores;
    /// The sample of the largest bound.
    int sample = -1;
    /// The largest learning rate that keeps every bound inside the range for the epochs given
    /// (0 when the initial scores already leave it).
    double largestRate = 0;
    /// The most epochs the learning rate given keeps inside the range.
    int largestEpochs = 0;
    /// The largest magnitude of the weights and bias, at the start and over the fit while the
    /// scores stay in the range; and its growth an epoch per unit of learning rate.
    double initialWeights = 0;
    double weights = 0;
    double weightGrowth = 0;
  };

  /// A linear descent's (activation NONE) largest score magnitude before the fit (every sample) and
  /// where the fit computes them (its batch's samples, before each step), and largest weight or bias
  /// magnitude before the fit and after each step.
  struct LinearBound
  {
    double initialScores = 0;
    double initialWeights = 0;
    double scores = 0;
    double weights = 0;
  };

  /// Returns the half-width of the activation's range (7, 7.7 or 7.8), or nothing for an
  /// activation that is no sigmoid polynomial (SIGN, NONE).
  static std::optional<double> getScoreRange(LRActivationType activation);

  /// Returns the smallest and largest value of the activation's polynomial over its range.
  /// @throws std::invalid_argument "The activation is no sigmoid polynomial: ..." for another.
  static std::pair<double, double> getPolynomialRange(LRActivationType activation);

  /// Returns the bound of a fit on samples x [n, features] with labels y (n values), cut into
  /// batches of batchSize samples (one batch without it).
  /// @throws std::invalid_argument when the settings are not a sigmoid polynomial's, or the
  ///         weights do not match the features.
  static Bound computeBound(const Settings& settings, const DoubleTensor& x, const std::vector<double>& y,
                            std::optional<int> batchSize);

  /// Returns the largest values of the linear descent (activation NONE) on samples x [n, features]
  /// with labels y, cut into batches of batchSize samples (one batch without it), for settings'
  /// learning rate and epochs, computed step by step as the fit takes them, over the batches in turn.
  /// @throws std::invalid_argument when the weights do not match the features.
  static LinearBound computeLinearBound(const Settings& settings, const DoubleTensor& x, const std::vector<double>& y,
                                        std::optional<int> batchSize);

  /// Refuses samples that do not make the fit's batches of an epoch: numSamples cut into batches
  /// of batchSize (one batch without it) must make settings.iterations batches.
  /// @param who  The operation refusing, first in the text.
  /// @throws std::invalid_argument naming the samples, the batches and the fix.
  static void validateBatches(const Settings& settings, int numSamples, std::optional<int> batchSize,
                              const std::string& who);

  /// Refuses a learning rate that is not finite or is negative: descent would give NaN weights or
  /// climb the loss.
  /// @param who  The operation refusing, first in the text.
  /// @throws std::invalid_argument naming the learning rate and the fix.
  static void validateLearningRate(double rate, const std::string& who);

  /// Refuses labels outside [0, 1] for a sigmoid activation: the fit moves the probabilities toward
  /// its labels, and one of 2 (classes coded 1 and 2, or -1 and 1) drives the scores out of the
  /// polynomial's range into a model whose outputs are no probabilities. Other activations take any
  /// label.
  /// @param who  The operation refusing, first in the text; input names the labels ("y (input 1)").
  /// @throws std::invalid_argument naming the first label outside, its sample and the recoding.
  static void validateLabels(LRActivationType activation, const std::vector<double>& y, const std::string& who,
                             const std::string& input);

  /// Refuses samples x of another number of features than the weights, labels y of another count
  /// than the samples, samples that validateBatches refuses, a fit whose bound and whose descent
  /// (computed in the clear with the polynomial) both reach the activation's range, or a learning
  /// rate that validateLearningRate refuses. Given the context
  /// the data is encrypted for, also a sigmoid fit whose weights can reach 2^(p - 1), and a linear
  /// descent (activation NONE) whose scores or weights, 1.5 times them, do (computeLinearBound).
  /// @param who  The operation refusing, first in the text.
  /// @throws std::invalid_argument naming the learning rate, the epochs, the bound, the sample and
  ///         the range, with the largest learning rate and the most epochs that fit (and, against
  ///         the context, the integer_part_precision that holds the bound); validateBatches'
  ///         refusal.
  static void validate(const Settings& settings, const DoubleTensor& x, const std::vector<double>& y,
                       std::optional<int> batchSize, const std::string& who, const HeContext* he = nullptr);

  /// Returns, for samples x far from standardised (a feature's mean beyond ±1, or its standard
  /// deviation above 2 or below 0.1), the largest learning rate that keeps the standardised samples'
  /// scores inside the sigmoid polynomial's range for settings' epochs: settings' own where it does,
  /// else the one validate would name for them (0: none does). Nothing for samples near standardised.
  /// @throws std::invalid_argument as computeBound.
  static std::optional<double> getStandardisedRate(const Settings& settings, const DoubleTensor& x,
                                                   const std::vector<double>& y, std::optional<int> batchSize);

  /// Returns the record of a bound that held, kept with the training data it covers (their
  /// EncryptedData's values record): the settings it was computed for, and the largest learning
  /// rate for those epochs and the most epochs at that learning rate that keep it inside.
  /// Form: the tag "LRD2", the activation, the batches an epoch, the learning rate, the epochs,
  /// the largest learning rate, the most epochs, the number of weights, the weights, the bias and
  /// the digest of the encrypted starting weights (records "LRD1" of earlier builds end at the bias).
  static std::string getRecord(const Settings& settings, const Bound& bound);

  /// Refuses a fit with the settings given on training data whose record does not cover them: no
  /// record (data saved by an earlier build, encrypted by another encoder, or batches added after
  /// encryption), another number of features, activation, batches an epoch or starting weights
  /// (compared to 1e-5 when knownWeights; otherwise, since a model loaded on the server does not
  /// know its weights, by the digest of the encrypted ones when both sides have it), or a learning rate
  /// and epochs beyond the recorded ones. Covered are epochs up to the recorded ones with a learning
  /// rate below the recorded largest, and a learning rate up to the recorded one with epochs up to
  /// the recorded most: the bound grows with the epochs and, convex in the learning rate, starts
  /// inside the range at 0. The recorded learning rate with epochs up to the recorded ones is covered
  /// too: the encoder accepted those steps, by the bound or by the descent itself.
  /// @param who  The operation refusing, first in the text.
  /// @throws std::invalid_argument naming what differs and the fix (the largest safe learning rate
  ///         and epochs, or encrypting the data again with this model's encoder).
  static void validateRecord(const std::string& record, const Settings& settings, bool knownWeights,
                             const std::string& who);
};

} // namespace orvane
