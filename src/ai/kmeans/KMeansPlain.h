#pragma once

#include "ai/model/PlainModel.h"
#include "math/tensor/DoubleTensor.h"

#include <memory>
#include <string>
#include <vector>

namespace orvane {

/// KMeansPlain is the plaintext k-means model: a fixed set of centroids that assigns every sample
/// to its closest centroid (the smallest squared Euclidean distance; ties keep the lowest index).
/// It predicts only, and it is the plain twin from which the encrypted KMeans takes its centroids.
///
/// The centroids come from a CSV file (one line per centroid, one value per feature, no header;
/// the file alone decides the sizes; blank lines may only end it), from a matrix (setCentroids)
/// or are drawn at random (the
/// hyper-parameters numberOfFeatures, numCenters and initRandomWeights, without a file). They are
/// stored as [features, centroids, 1]: the trailing dimension is the batch dimension of the
/// encrypted layout.
///
/// Input [batch, features]; output [1, batch], element (0, b) the index of the closest centroid of
/// sample b, as a double.
class KMeansPlain : public PlainModel
{
public:
  /// An uninitialised model: no centroids, both counts -1.
  KMeansPlain() = default;
  ~KMeansPlain() override;
  KMeansPlain(const KMeansPlain&) = default;
  KMeansPlain& operator=(const KMeansPlain&) = default;

  std::string getClassName() const override { return "KMeansPlain"; }
  std::string getKindName() const override { return "k-means model"; }

  /// Returns one description: shape [-1, numFeatures] (any batch size), channels last, batch
  /// dimension 0.
  /// @throws std::runtime_error "The k-means model has not been initialized yet: ..."; assert_error
  ///         "!isFitMode()".
  std::vector<PlainTensorMetadata> getInputsPlainTensorMetadata() const override;

  /// Returns a new, uninitialised KMeans on the context.
  std::shared_ptr<HeModel> getEmptyHeModel(const HeContext& he) const override;

  /// Initialises the model from a centroid matrix with default hyper-parameters (predict mode).
  /// Nothing changes when it throws.
  /// @param c The centroids, shape [number of centroids, number of features]; row i is centroid i.
  /// @throws assert_error "c.order() == 2" for another order; std::runtime_error "The k-means
  ///         model has already been initialized: ..."; std::invalid_argument "The k-means model's centroids must be
  ///         finite numbers: centroid <k>, feature <f> holds <value>" for a NaN or an infinity.
  void setCentroids(const DoubleTensor& c);

  /// Replaces the centroids by reproducible pseudo-random values: uniform in [min, max), about the
  /// fraction sparseRate of them 0, in the shape [numFeatures, numCentroids, 1].
  /// @throws assert_error "sparseRate >= 0 && sparseRate <= 1" or "min <= max"; std::invalid_argument
  ///         or std::length_error for counts that make no tensor. Nothing changes when it throws.
  void initRandomWeights(double min, double max, double sparseRate);

  /// Returns the index of the centroid closest to sample b of x ([batch, features]): the first
  /// centroid with the smallest squared distance, -1 without centroids.
  /// @throws std::out_of_range for a sample or feature outside x.
  int findClosest(const DoubleTensor& x, int b) const;

  /// Returns why the profile's precisions cannot hold the centroids (KMeansRanges::getCentroidsRefusal,
  /// as HeModel.encode_encrypt would refuse them), what the samples within their ranges form
  /// (KMeansRanges::getSpanRefusal, as the encoder would refuse even the centroids as samples), or
  /// its precision and slots cannot resolve samples near them (KMeansRanges::getProfileRefusal);
  /// empty when they can.
  std::string getProfileRefusal(const HeProfile& profile, const HeContext& option) const override;

  /// Returns, where the profile's precisions cannot hold the centroids or what the samples within
  /// their ranges form, the values beyond the range and the factor or the precisions that fit them
  /// (KMeansRanges::getRangeSummary); else, where its noise cannot resolve samples near them, the
  /// span against the noise and the factor or the precisions that resolve them
  /// (KMeansRanges::getNoiseSummary); empty otherwise.
  std::string getProfileRefusalSummary(const HeProfile& profile, const HeContext& option) const override;

  /// Returns the run requirements' text with its ranges narrowed to the precisions that hold and
  /// resolve what the samples the factor advice covers form (KMeansRanges::holdsAdvised); where none
  /// does, the factor by which to scale the data with the precisions offered, and a pair of
  /// precisions that holds and resolves them.
  std::string getUnofferedPrecisionsText(const HeRunRequirements& runReq, const HeContext& option) const override;

  /// Returns the centroids, [numFeatures, numCentroids, 1] (empty before initialisation).
  const DoubleTensor& getCentroids() const { return centroids; }
  int getNumCentroids() const { return numCentroids; }
  int getNumFeatures() const { return numFeatures; }

  /// Prints the title line, an empty line, the plain-model part, the centroids and the expected
  /// input and output shapes; nothing at VERBOSITY_NONE.
  /// @throws std::runtime_error the not-initialised error of the plain-model part.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

protected:
  bool readsSettings(SettingsGroup group) const override
  {
    return group == SettingsGroup::KMEANS || group == SettingsGroup::RANDOM_WEIGHTS;
  }
  /// Random centroids are drawn without a file alone: with one, "its centroids come from the
  /// file. ..." with the fix.
  std::string getUndrawnWeightsReason(const PlainModelHyperParams& hp,
                                      const std::vector<std::string>& fileNames) const override;
  /// Reads the centroids from one CSV stream, or draws them at random without streams.
  /// @throws std::runtime_error "A k-means model does not train: ..." for a trainable model;
  ///         std::invalid_argument "k-means without a centroid file makes random centroids, ..."
  ///         without streams unless number_of_features and num_centers are 1 or more and
  ///         init_random_weights is set; std::runtime_error "k-means reads its centroids from one
  ///         CSV file, <n> were given: give one file", "k-means reads its centroids from a CSV
  ///         file, a <ext> file was given"; std::invalid_argument "k-means takes its sizes from the
  ///         centroid file ..." with a file unless those three are left unset; the CSV reader's
  ///         errors; "The k-means model's centroids must be finite numbers: line <l>, column <c> of
  ///         the centroid file holds <value> ..." for a NaN or an infinity.
  void doInit(const PlainModelHyperParams& hyperParams, const Streams& streams,
              const std::vector<std::string>& fileNames) override;

  /// Returns [1, batch] of closest-centroid indexes for the first input.
  /// @throws the not-initialised error; std::out_of_range without inputs; std::invalid_argument
  ///         InputShapeRefusal::requireRowsOfFeatures' refusal for an input of another order than
  ///         2, "PlainModel.predict: the k-means model takes samples of shape [batch, <F>], ..."
  ///         for another feature count, "PlainModel.predict: input 0, sample <b>, feature <f> holds
  ///         <value>: ..." for a NaN or an infinity.
  Tensors predictImpl(const Tensors& inputs) const override;

private:
  DoubleTensor centroids;
  int numCentroids = -1;
  int numFeatures = -1;

  // takeCentroids makes c ([features, centroids, 1]) the centroids and sets both counts from it.
  void takeCentroids(DoubleTensor&& c);
};

} // namespace orvane
