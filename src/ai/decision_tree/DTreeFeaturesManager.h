#pragma once

#include "hebase/utils/SaveableBasic.h"

#include <cstdint>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

class DTreeNodeEvaluator;
class HeContext;
class PlainModelHyperParams;

/// DTreeFeaturesManager maps feature values (on the client, before encryption) and thresholds (on
/// the model side, before encoding) into the small range where the encrypted comparison of a tree
/// is accurate, in one of three modes chosen by the hyper-parameters:
///  - stored thresholds (storeThresholds): every distinct threshold of every feature is kept in the
///    clear; a threshold becomes its rank k / (n + 1) and a feature value the point halfway between
///    the ranks around it, so the two differ by at least 0.5 / (n + 1);
///  - scale and round (featureRanges given): values are scaled from the feature's range to
///    [0, featuresScaleTarget], rounded to a multiple of featuresBinSize and divided by
///    1.2 featuresScaleTarget; thresholds lie floor(featuresBinSize / 2) above their multiple;
///  - otherwise values pass unchanged (passthrough), compared with a bound of PASSTHROUGH_BOUND
///    on |value - threshold|.
/// It also picks the comparison bound of the node evaluator that matches the mode.
///
/// Values the encrypted comparison cannot take are refused by mapFeatureValue, naming the feature
/// and the range: in the scale mode a value outside the feature's range (or NaN, infinite), in
/// passthrough mode a value farther than PASSTHROUGH_BOUND from a threshold of the feature (the
/// range [largest threshold - bound, smallest threshold + bound]) or not finite. The stored-
/// thresholds mode maps every value, infinities as the plain tree sends them.
///
/// Missing values (NaN): each feature has a NaN route, the way its nodes send a NaN. NAN_RIGHT (the
/// route of every feature when none is given) and NAN_LEFT map a NaN above, respectively below,
/// every stored threshold, so the encrypted comparisons send it the way the plain trees do;
/// NAN_REFUSED (nodes of the feature that disagree) refuses it. The scale and passthrough modes
/// refuse every NaN. Each refusal says to impute the value.
///
/// Comparison repetitions: in stored-thresholds mode a mapped value lies 0.5 / (n + 1) or more from
/// every threshold of its feature (n stored thresholds), which the sign polynomials resolve only
/// with enough repetitions. getResolvingRepetitions raises a (gRep, fRep) pair to the least total
/// that brings every such comparison within COMPARISON_TOLERANCE of 0 or 1 (grep 3 and frep 2 up to
/// 63 thresholds, 15 levels; 18 levels up to 286; 21 up to about 1000); createEvaluator uses it.
///
/// In stored-thresholds mode the manager holds the model's thresholds in the clear: it belongs to
/// the client (the input/output encoder saves a copy) and never travels with the encrypted model.
///
/// Immutable after construction or load; every query is const and safe from many threads.
///
/// Saved form (no header): storeThresholds, roundBeforeStoringThresholds (bools); the number of
/// threshold sets (size_t, at most MAX_NUM_FEATURES), per set its size (size_t, at most
/// MAX_NUM_THRESHOLDS) and its values ascending (double val, int32 rank); featuresScaleTarget
/// (double); featuresBinSize (int32); the number of ranges (size_t, at most MAX_NUM_FEATURES) and
/// each (double min, double max); the number of passthrough ranges (size_t, at most
/// MAX_NUM_FEATURES) and each (double min, double max); the number of NaN routes (size_t, at most
/// MAX_NUM_FEATURES) and each (int32: 0 right, 1 left, 2 refused).
class DTreeFeaturesManager : public SaveableBasic
{
public:
  /// Most features (threshold sets or ranges) that load accepts.
  static constexpr int MAX_NUM_FEATURES = 30000;
  /// Most stored thresholds per feature that load accepts.
  static constexpr int MAX_NUM_THRESHOLDS = 100000;
  /// The evaluator's bound on |value - threshold| when values pass unchanged.
  static constexpr double PASSTHROUGH_BOUND = 10.0;
  /// The largest distance from 0 or 1 of a resolved stored-thresholds comparison. Only a value next
  /// to a threshold comes that close to it; a tree of depth d with L leaves of values up to v then
  /// errs by at most about (d ln d + L) v 1e-5, an ensemble by the sum over its trees (about 1e-3
  /// on margins of up to 350 for 100 trees of depth 6 on 277 thresholds per feature).
  static constexpr double COMPARISON_TOLERANCE = 1e-5;
  /// The largest gRep + fRep that getResolvingRepetitions tries.
  static constexpr int MAX_RESOLVING_REPETITIONS = 40;

  /// How a missing feature value (NaN) goes at the nodes of a feature. Saved as an int32.
  enum NanRoute : int32_t
  {
    /// Right at every node (the walk of a tree without default directions).
    NAN_RIGHT = 0,
    /// Left at every node.
    NAN_LEFT = 1,
    /// Left at some nodes and right at others: no single encrypted value follows it.
    NAN_REFUSED = 2,
  };

  /// A stored threshold: its value and its 1-based rank among its feature's distinct values.
  struct Threshold
  {
    double val = 0;
    int index = 0;

    /// Writes val (double) then index (int32); returns the bytes written.
    std::streamoff save(std::ostream& stream) const;
    /// Reads val then index; returns the bytes read.
    std::streamoff load(std::istream& stream);
    /// Orders thresholds by value.
    bool operator<(const Threshold& other) const { return val < other.val; }
  };

  /// An empty manager (both flags off, no thresholds or ranges, S = 0, b = 0), to be loaded.
  DTreeFeaturesManager() = default;

  /// Builds the manager from the hyper-parameters' tree settings and each feature's raw thresholds
  /// (ascending, as DTreePlain::getAllThresholds returns them): stored in stored-thresholds mode,
  /// where with roundBeforeStoringThresholds and feature ranges they are scaled and rounded first
  /// and those falling into one bin become one; in passthrough mode their span gives each
  /// feature's passthrough range (a feature without thresholds, or beyond the list, takes any
  /// finite value).
  /// nanRoutes gives each feature's NaN route (empty: NAN_RIGHT for every feature; a feature beyond
  /// the list takes NAN_RIGHT). In stored-thresholds mode the repetitions resolving the thresholds
  /// are found at once for the hyper-parameters' gRep and fRep (when valid).
  /// @throws std::invalid_argument "features_bin_size must be at least 1, <b> given",
  ///         "features_scale_target must be a positive finite number, <s> given",
  ///         "feature_ranges[<i>] must hold finite bounds with min < max, (<lo>, <hi>) given"; as
  ///         getResolvingRepetitions; assert_error when rounding needs a missing range.
  DTreeFeaturesManager(const PlainModelHyperParams& hp, const std::vector<std::set<double>>& rawThresholds,
                       const std::vector<NanRoute>& nanRoutes = {});

  // ---------------------------------------------------------------- mapping

  /// Returns the feature value as the encrypted tree compares it.
  /// @throws std::invalid_argument "feature <f>: the value <v> is not a number within the
  ///         feature's range [<min>, <max>]" (scale mode), "feature <f>: the value <v> is not a finite
  ///         number within [<lo>, <hi>], the values within 10 of every threshold of the feature"
  ///         (passthrough), both followed by "; impute missing values before encrypting" for NaN
  ///         (passthrough: "; set store_thresholds = True, ..." for an infinity); for a finite value
  ///         outside, "feature <f>: the value <v> is outside the feature's range [<min>, <max>]:
  ///         give feature_ranges ..." (scale mode) or "feature <f>: the value <v> is out of range:
  ///         without stored thresholds or feature ranges, a value must lie within 10 of every
  ///         threshold of its feature, here within [<lo>, <hi>]; set store_thresholds = True, ..."
  ///         (passthrough); std::out_of_range for a negative feature (scale mode); as
  ///         mapUsingStoredThresholds and scaleAndRoundFeature.
  double mapFeatureValue(double value, int feature) const;
  /// Returns the threshold as the encrypted tree holds it.
  /// @throws std::runtime_error "Failed encoding the given threshold. ..." for a threshold that is
  ///         not stored (stored-thresholds mode); as scaleAndRoundThreshold.
  double mapThresholdValue(double threshold, int feature) const;

  /// Returns r b / (1.2 S), r the rounded scaled value; x unchanged without ranges.
  /// @throws std::out_of_range for a negative feature; assert_error for a feature without a range.
  double scaleAndRoundFeature(double x, int feature) const;
  /// Returns (floor(b / 2) + r b) / (1.2 S); x unchanged without ranges.
  /// @throws as scaleAndRoundFeature.
  double scaleAndRoundThreshold(double x, int feature) const;
  /// The scale-and-round computation with the range check always applied.
  /// @throws as scaleAndRoundFeature.
  double mapUsingScale(double x, int feature, bool isThreshold) const;

  /// Returns the stored-thresholds image of a threshold or a feature value, over n + 1.
  /// @throws assert_error when the mode is off; std::out_of_range for a feature without stored
  ///         thresholds; as the two mappings below.
  double mapUsingStoredThresholds(double x, int feature, bool isThreshold) const;
  /// Returns the rank of the stored threshold equal to t.
  /// @throws std::runtime_error "Failed encoding the given threshold. The given threshold value
  ///         (<t>) is not found in the set of the stored thresholds."; as getNumUniqueThresholds.
  double mapThresholdUsingStoredThresholds(double t, int feature) const;
  /// Returns the position of x between the stored ranks: rank + 0.5 when x equals a stored value,
  /// rank - 0.5 below the first value not below x, n + 0.5 above all; a NaN by the feature's route:
  /// n + 0.5 (right), 0.5 (left).
  /// @throws as getNumUniqueThresholds; std::invalid_argument "feature <f>: a missing value (NaN)
  ///         cannot be encrypted: ..." for a NaN of a NAN_REFUSED feature.
  double mapFeatureUsingStoredThresholds(double x, int feature) const;

  /// Returns the number of distinct stored thresholds of the feature.
  /// @throws assert_error when the mode is off; std::out_of_range for a feature outside those with
  ///         stored thresholds.
  int getNumUniqueThresholds(int feature) const;

  /// Returns the NaN route of the feature (NAN_RIGHT for a feature beyond the routes given).
  NanRoute getNanRoute(int feature) const;

  /// Returns the sign repetitions that resolve every stored-thresholds comparison: the given pair
  /// when it does, else the pair of at least gRep and fRep with the least gRep + fRep (on a tie the
  /// smaller error) whose comparison of a mapped value with a threshold of any feature, at every
  /// distance (k + 0.5) / (n + 1) the two can lie apart, ends within COMPARISON_TOLERANCE of 0 or
  /// 1. Outside stored-thresholds mode, without thresholds, or for a pair the evaluator refuses
  /// (negative, both 0), the given pair.
  /// @throws std::invalid_argument "feature <f> has <n> stored thresholds, which no gRep + fRep up
  ///         to 40 tells apart ...".
  std::pair<int, int> getResolvingRepetitions(int gRep, int fRep) const;

  /// Returns why the encrypted comparison cannot meet these thresholds (each feature's, ascending,
  /// as the constructor takes them) unmapped, empty when it can or when values are mapped: a
  /// threshold beyond +-PASSTHROUGH_BOUND. The comparison also meets every threshold with the
  /// zeros that pad the encrypted input, and a difference beyond the bound breaks the whole
  /// ciphertext, the samples' slots too. The text is "feature <f> has the threshold <t>, ...;
  /// set store_thresholds = True, ...".
  std::string getPassthroughThresholdRefusal(const std::vector<std::set<double>>& rawThresholds) const;

  /// Returns the advice on the comparison levels for a model whose memory exceeds its limit: in
  /// stored-thresholds mode when getResolvingRepetitions raises (gRep, fRep), how to avoid that;
  /// empty otherwise.
  std::string getRepetitionsAdvice(int gRep, int fRep) const;

  /// Returns how close to a threshold a raw value must come for its passthrough comparison (bound
  /// PASSTHROUGH_BOUND, these repetitions) to end more than 0.01 from 0 or 1: the largest such
  /// distance on a grid of 100 points per decade from 1e-6 of the bound up to the bound (0.09 for
  /// gRep 3 and fRep 1). PASSTHROUGH_BOUND for a pair the evaluator refuses.
  static double getPassthroughBlurWidth(int gRep, int fRep);

  /// Returns a DTreeDefaultEvaluator with bound 1.0 for stored thresholds or scaling, 10.0 when
  /// values pass unchanged; in stored-thresholds mode with getResolvingRepetitions(gRep, fRep).
  /// @throws the evaluator's errors for invalid gRep and fRep; as getResolvingRepetitions.
  std::shared_ptr<DTreeNodeEvaluator> createEvaluator(const HeContext& he, int gRep, int fRep) const;

  // ---------------------------------------------------------------- fields

  bool getStoreThresholds() const { return storeThresholds; }
  bool getRoundBeforeStoringThresholds() const { return roundBeforeStoringThresholds; }
  const std::vector<std::set<Threshold>>& getThresholds() const { return thresholds; }
  double getFeaturesScaleTarget() const { return featuresScaleTarget; }
  int getFeaturesBinSize() const { return featuresBinSize; }
  const std::vector<std::pair<double, double>>& getFeatureRanges() const { return featureRanges; }
  const std::vector<std::pair<double, double>>& getPassthroughRanges() const { return passthroughRanges; }
  const std::vector<NanRoute>& getNanRoutes() const { return nanRoutes; }

  // ---------------------------------------------------------------- persistence and printing

  std::streamoff save(std::ostream& stream) const override;
  /// Reads the saved form into a temporary, checks it and takes it: the read sets are appended to
  /// the thresholds, the ranges replaced.
  /// @throws std::runtime_error for a count above its maximum, a truncated stream, thresholds that
  ///         are not finite and strictly ascending with ranks 1 ... n, a bin size below 1, a scale
  ///         target that is not positive and finite, a range that is not finite with min < max;
  ///         the manager is then unchanged.
  std::streamoff load(std::istream& stream) override;

  /// Prints the mode, the thresholds per feature (their values at VERBOSITY_EXTRA_DETAILED) and the
  /// scaling settings; nothing at VERBOSITY_NONE.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

private:
  bool storeThresholds = false;
  bool roundBeforeStoringThresholds = false;
  std::vector<std::set<Threshold>> thresholds;
  double featuresScaleTarget = 0;
  int featuresBinSize = 0;
  std::vector<std::pair<double, double>> featureRanges;
  // Per feature, the values passthrough mode compares correctly; empty in the other modes.
  std::vector<std::pair<double, double>> passthroughRanges;
  // Per feature, how a NaN goes; empty when every NaN goes right.
  std::vector<NanRoute> nanRoutes;
  // The hyper-parameters' repetitions and those resolving the stored thresholds, found at
  // construction (-1: none).
  std::pair<int, int> askedRepetitions{-1, -1};
  std::pair<int, int> resolvingRepetitions{-1, -1};

  // findResolvingRepetitions is getResolvingRepetitions without the pair found at construction.
  std::pair<int, int> findResolvingRepetitions(int gRep, int fRep) const;

  // validateFeatureValue refuses a value that the mode cannot compare (see the class comment).
  void validateFeatureValue(double x, int feature) const;
  // scaledBin returns r, the scaled value rounded half away from zero.
  double scaledBin(double x, int feature) const;
  // storedSet returns the feature's stored thresholds; std::out_of_range for an unknown feature.
  const std::set<Threshold>& storedSet(int feature) const;
};

} // namespace orvane
