#pragma once

#include "ai/model/HeModel.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

class TileTensor;
class TTShape;

/// KMeans is the encrypted k-means model: it holds the centroids of a KMeansPlain as a tile tensor
/// (encrypted, or plain when the profile says the model is not encrypted) and computes, for a
/// batch of encrypted samples, the squared Euclidean distance of every sample to every centroid.
/// The nearest centroid is chosen after decryption by KMeansIoEncoderImpl::postprocess.
///
/// Privacy: the client that decrypts the output learns every squared distance, not only the index
/// of the nearest centroid, and so learns much about where the centroids lie.
///
/// Layout: every tensor is a 3-dimensional tile tensor over (features, centroids, batch). An input
/// [batch, features] is packed as [features, 1 duplicated over the centroids, batch]; the
/// centroids [features, centroids, 1] take the profile's tile layout with the batch dimension
/// fully duplicated; the output [1, centroids, batch] holds the squared distances. One
/// multiplication level (the square) and, per output tile, log2 of the features' tile size
/// rotations (the sum over the features).
///
/// Ranges: the differences are computed at the input's chain index, the squares and their sums
/// one level lower, where the context holds less (InputValueCheck::getBoundAtChainIndex). The
/// slots no sample fills compute the squared norms of the centroids, and the slots no centroid
/// fills those of the samples. init refuses centroids whose own values or squared norms do not
/// fit; the encoder bounds each sample's squared distances from the centroids' per-feature
/// ranges, which the model hands it (they are not saved with the model: a server holding an
/// encrypted model learns nothing of the centroids).
///
/// Inputs: the encoder records in the data it encrypts that a k-means encoder packed samples of
/// numFeatures features for this model's centroids (the CRC-64 of their saved form); predict
/// refuses data whose record another model's encoder wrote.
///
/// Saved body ("KMeans"): the HeModel part, numFeatures and numCentroids (int32), then the
/// centroids as a complete saved tile tensor. Predicts only; fitting is refused.
class KMeans : public HeModel
{
public:
  /// A model bound to no context: the one-call encode and encodeEncrypt give it one of its own.
  KMeans();
  /// An empty model on the context.
  explicit KMeans(const HeContext& he);
  ~KMeans() override;

  std::string getClassNameImpl() const override { return "KMeans"; }

  /// Checks a tile layout for the model.
  /// @throws std::invalid_argument "A 3-dimensional shape is expected, while the received shape has
  ///         <n> dimensions.", "Tile layout is expected to be incomplete".
  void validateTileLayout(const TTShape& layout) const;

  /// Builds the model from a KMeansPlain under the profile (called by the HeModel initialisation
  /// once the input and output metadata are prepared); inputs are not used.
  /// @throws assert_error "getProfile().getLazyMode() == NONE", "inputsHeTensorMetadata.size() ==
  ///         1"; std::bad_cast for another plain model type; validateTileLayout's errors;
  ///         std::invalid_argument "Centroid <k> ..." for a centroid whose values or
  ///         squared norm reach what the context holds where they are computed, naming the scale
  ///         to apply (KMeansRanges::validateCentroids; not on compile's simulation context, the
  ///         empty one, where compile judges the centroids on each profile it finds).
  void init(const PlainModel& plain, const HeProfile& profile, const Tensors& inputs) override;

  /// Returns the one mode "DEFAULT": order 3, batch dimension 2 for inputs and outputs.
  std::vector<ModelMode> getModelModes(const PlainModel& plain) const override;

  /// Returns the chain index of the centroids with their number of tiles.
  /// @throws the not-initialised error.
  std::map<int32_t, int32_t> getUsedTiles() const override;

  /// Returns a new, empty KMeansPlain.
  std::shared_ptr<PlainModel> getPlainModel() const override;

  /// Returns a new KMeansIoEncoderImpl of this model, with the centroids' ranges (getCentroidRanges).
  /// @throws the not-initialised error.
  std::shared_ptr<ModelIoEncoderImpl> createIoEncoderImpl() const override;

  /// Returns per feature the smallest and the largest coordinate of the centroids: kept from init;
  /// after a load, decoded from plain centroids or decrypted when the context holds the secret key
  /// (and widened past the error of either); nothing for encrypted centroids without the key.
  /// @throws the not-initialised error.
  std::optional<std::vector<std::pair<double, double>>> getCentroidRanges() const;

  /// Writes the body described in the class comment.
  /// @throws the not-initialised error.
  void saveImpl(std::ostream& stream) const override;
  /// Reads the body; the model's own fields change only when everything was read and checked.
  /// @throws std::runtime_error "<Buffer|File> holds <the saved kind> where <the TileTensor kind> belongs inside a
  /// saved object: ..." (SaveableHeader::describeUnexpectedPart); "The saved k-means model cannot be loaded: ..." for
  /// negative counts, centroids whose shape
  ///         or kind does not match them or the profile, or a truncated stream; the HeModel part's and the tile
  ///         tensor's load errors.
  void loadImpl(std::istream& stream) override;

  /// Returns the centroids (null before initialisation or load).
  std::shared_ptr<const TileTensor> getCentroids() const { return centroids; }
  int getNumFeatures() const { return numFeatures; }
  int getNumCentroids() const { return numCentroids; }
  /// Returns the CRC-64 of the centroids' saved form, in hex (empty before initialisation or load):
  /// what tells this model's inputs from those of another model of as many features. It holds
  /// through a save and a load of the model.
  const std::string& getCentroidsCrc() const { return centroidsCrc; }

  /// Refuses input data whose values record another model's encoder wrote
  /// (KMeansIoEncoderImpl::validatePackingRecord); data without a record is taken.
  /// @throws validatePackingRecord's std::invalid_argument.
  void validatePredictData(const EncryptedData& inputs) const override;

protected:
  /// Returns the squared distances [1, centroids, batch] of the one input.
  /// @throws assert_error "inputs.size() == 1"; the tile-tensor operations' errors.
  std::vector<std::shared_ptr<CTileTensor>> predictImpl(const CTensors& inputs) const override;

private:
  std::shared_ptr<TileTensor> centroids;
  /// The packed dimension that runs over the centroids.
  int centroidsDim = 1;
  int numFeatures = -1;
  int numCentroids = -1;
  /// Per feature the smallest and largest coordinate of the centroids, from init (not saved).
  std::optional<std::vector<std::pair<double, double>>> centroidRanges;
  /// getCentroidsCrc, set with the centroids.
  std::string centroidsCrc;
};

} // namespace orvane
