#pragma once

#include <string>
#include <utility>
#include <vector>

namespace orvane {

class DoubleTensor;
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

  /// Refuses centroids [features, centroids, 1] whose coordinates the context cannot hold at the
  /// input's chain index, or whose squared norms it cannot hold one level lower.
  /// @throws std::invalid_argument "Centroid <k> ..." for the first refused.
  static void validateCentroids(const HeContext& he, const DoubleTensor& centroids, int inputChainIndex);

  /// Refuses samples x [batch, features] whose squared distances (bounded from ranges, and to the
  /// origin) the context cannot hold one level below the input's chain index, or whose
  /// differences it cannot hold at it. The factor named fits every sample of x.
  /// @throws std::invalid_argument "<who> - input 0, sample <s>: ..." for the first refused.
  static void validateSamples(const HeContext& he, const DoubleTensor& x, const Ranges& ranges, int inputChainIndex,
                              const std::string& who);

  /// Returns the smallest integer_part_precision under which the context would hold value at the
  /// chain index, its fractional part precision unchanged.
  static int getPrecisionHolding(const HeContext& he, double value, int chainIndex);
};

} // namespace orvane
