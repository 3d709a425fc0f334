#pragma once

#include "ai/io/ModelIoEncoderImpl.h"

#include <memory>
#include <string>
#include <vector>

namespace orvane {

class KMeans;

/// KMeansIoEncoderImpl is the input/output encoder of KMeans. Batching, encoding, encryption and
/// decryption are the base's; postprocess turns the decrypted squared distances [1, centroids,
/// batch] into the index of the nearest centroid per sample, [1, batch], as KMeansPlain predicts
/// (ties keep the lowest index). The client that decrypts sees every squared distance, not only
/// the index. It keeps no k-means state: the saved form ("KMeansIoEncoderImpl") is the base's.
class KMeansIoEncoderImpl : public ModelIoEncoderImpl
{
public:
  /// An empty encoder on the context, to be loaded.
  explicit KMeansIoEncoderImpl(const HeContext& he);
  /// The encoder of an initialised model.
  /// @throws the base constructor's errors.
  explicit KMeansIoEncoderImpl(const KMeans& model);
  ~KMeansIoEncoderImpl() override;

  std::string getClassNameImpl() const override { return "KMeansIoEncoderImpl"; }

  /// Returns one tensor [1, batch]: per sample the index of its smallest squared distance.
  /// @param outputs The decoded outputs; the first is [1, centroids, batch].
  /// @throws std::out_of_range "KMeansIoEncoderImpl::postprocess - no output was given";
  ///         std::invalid_argument "KMeansIoEncoderImpl::postprocess - expecting an output of shape
  ///         [1,centroids,batch], received <shape>".
  std::vector<std::shared_ptr<DoubleTensor>> postprocess(const Items& outputs) const override;
};

} // namespace orvane
