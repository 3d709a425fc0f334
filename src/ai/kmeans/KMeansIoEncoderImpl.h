#pragma once

#include "ai/io/ModelIoEncoderImpl.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

class KMeans;

/// KMeansIoEncoderImpl is the input/output encoder of KMeans. Batching, encoding, encryption and
/// decryption are the base's; postprocess turns the decrypted squared distances [1, centroids,
/// batch] into the index of the nearest centroid per sample, [1, batch], as KMeansPlain predicts
/// (ties keep the lowest index). The client that decrypts sees every squared distance, not only
/// the index.
///
/// It keeps the centroids' per-feature ranges (smallest and largest coordinate), from which
/// validateInputValues bounds the squared distances each sample will produce under encryption,
/// and refuses a sample whose distances the context cannot hold where they are computed, or that
/// holds a value beyond the context's bound 2^p (with the advice that fits its distances too), and
/// data whose scale (the centroids' squared span) the context's noise cannot resolve.
///
/// The data it encrypts carries its record, "k-means;features=<n>;centroids=<crc>" (packingRecord),
/// which KMeans compares before a prediction (validatePackingRecord) and a tree or XGBoost model
/// refuses as another encoder's. The CRC is the model's (KMeans::getCentroidsCrc) and is saved with
/// the encoder; an encoder saved by an earlier build, which holds none, writes
/// "k-means;features=<n>" alone.
///
/// Saved form ("KMeansIoEncoderImpl"): the base's body, then the tag "KMR1", the number of
/// features (int32, at most MAX_LOADED_FEATURES) and per feature the two coordinates (doubles);
/// then the tag "KMC1" and the CRC as a string (1 to 16 lowercase hexadecimal digits). Either part
/// is absent where the encoder knows no such value. The forms of earlier builds still load: the
/// base's body alone (such an encoder knows no ranges and refuses to encrypt until built again from
/// the model), or with the ranges alone (its data is checked by its number of features alone).
class KMeansIoEncoderImpl : public ModelIoEncoderImpl
{
public:
  /// Largest number of features whose ranges a load accepts.
  static constexpr int MAX_LOADED_FEATURES = 1 << 24;

  /// An empty encoder on the context, to be loaded.
  explicit KMeansIoEncoderImpl(const HeContext& he);
  /// The encoder of an initialised model, with the centroids' ranges (nothing when unknown).
  /// @throws the base constructor's errors.
  KMeansIoEncoderImpl(const KMeans& model, std::optional<std::vector<std::pair<double, double>>> centroidRanges);
  ~KMeansIoEncoderImpl() override;

  std::string getClassNameImpl() const override { return "KMeansIoEncoderImpl"; }

  /// Writes the body described in the class comment.
  void saveImpl(std::ostream& stream) const override;
  /// Reads the body; nothing changes unless all of it was read and checked.
  /// @throws std::runtime_error "The saved model encoder cannot be loaded: ..." for another tag or
  ///         the parts in another order, a count of features that is negative, above
  ///         MAX_LOADED_FEATURES or not the input's, ranges that are not finite or not ordered, a
  ///         CRC that is not 1 to 16 hexadecimal digits, or a truncated stream; the base's load
  ///         errors.
  void loadImpl(std::istream& stream) override;

  /// Checks each sample of input 0 ([batch, features]) by KMeansRanges::validateSamples: the
  /// squared distances it will form (bounded from the centroids' ranges) and its differences must
  /// fit the context where they are computed. Values that cannot be encrypted at all are left to
  /// the encoder's value check, which follows and names their place.
  /// @throws std::invalid_argument "ModelIoEncoder.encode_encrypt: input 0, sample <s>: ..." for the
  ///         first sample refused, with the factor by which to scale the samples and the centroids
  ///         so that every sample given fits; "ModelIoEncoder.encode_encrypt: input 0: the centroids
  ///         span ..." for data too small for the context's noise (KMeansRanges::resolution), with the
  ///         factor that resolves them; std::runtime_error "ModelIoEncoder.encode_encrypt: this
  ///         encoder knows no range of the centroids ..." for an encoder without ranges.
  void validateInputValues(const Items& inputs) const override;

  /// Returns the record of the data this encoder encrypts, packingRecord of its number of features
  /// and its model's centroids.
  std::string getValuesRecord(const Items& inputs) const override;

  /// Returns the record a k-means encoder writes into the data it encrypts for samples of
  /// numFeatures features: with ";centroids=<centroidsCrc>" when the CRC is known.
  static std::string packingRecord(int numFeatures, const std::string& centroidsCrc = "");

  /// Refuses, before a prediction, input data whose record another model's encoder wrote: a tree or
  /// XGBoost model's, an ARIMA model's, a logistic or linear regression fit's, a k-means model's of
  /// other features or of other centroids (a CRC other than centroidsCrc), or one of no known
  /// encoder. Data without a record (saved by an earlier build, or put together batch by batch),
  /// or whose k-means record names no centroids (written by an encoder saved by an earlier build),
  /// is taken.
  /// @throws std::invalid_argument "HeModel.predict: input 0 was encrypted by <the encoder>, where
  ///         this model takes samples of <n> features (another model's input?): encrypt the input
  ///         with this model's encoder, ModelIoEncoder(model).encode_encrypt"; "HeModel.predict:
  ///         input 0 was encrypted by a k-means model's encoder for other centroids than this
  ///         model's (another model's input?): ..." with the same advice.
  static void validatePackingRecord(const std::string& record, int numFeatures, const std::string& centroidsCrc = "");

  /// Returns one tensor [1, batch]: per sample the index of its smallest squared distance.
  /// @param outputs The decoded outputs; the first is [1, centroids, batch].
  /// @throws std::out_of_range "ModelIoEncoder.decrypt_decode_output: no output was given";
  ///         std::invalid_argument "ModelIoEncoder.decrypt_decode_output: expecting an output of shape
  ///         [1,centroids,batch], received <shape>".
  std::vector<std::shared_ptr<DoubleTensor>> postprocess(const Items& outputs) const override;

  /// Returns the centroids' per-feature ranges (nothing for an encoder of an earlier build).
  const std::optional<std::vector<std::pair<double, double>>>& getCentroidRanges() const { return centroidRanges; }

private:
  std::optional<std::vector<std::pair<double, double>>> centroidRanges;
  /// The model's KMeans::getCentroidsCrc (empty for an encoder saved by an earlier build).
  std::string centroidsCrc;
};

} // namespace orvane
