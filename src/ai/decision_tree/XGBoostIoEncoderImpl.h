#pragma once

#include "ai/io/ModelIoEncoderImpl.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>

namespace orvane {

class DTreeFeaturesManager;
class DoubleTensor;

/// XGBoostIoEncoderImpl is the client-side input/output encoder of the tree models: from the
/// client's table [samples, all features] it keeps the features that some internal node compares,
/// in ascending order, and maps each value with the model's features manager before the base class
/// encrypts [samples, used features]. Outputs are decrypted and decoded by the base class.
///
/// In stored-thresholds mode the features manager holds the model's thresholds in the clear: this
/// encoder (and any saved copy of it) belongs to the client and must not be handed to the server,
/// which holds the encrypted model only.
///
/// Immutable after construction (and setFeaturesManager) or load; the hooks are const and may run
/// on many threads at once.
///
/// Saved body ("XGBoostIoEncoderImpl"): the ModelIoEncoderImpl body, the number of used features
/// (uint64, at most maxNumUsedFeatures), the used features (int32 each, ascending), the features
/// manager.
class XGBoostIoEncoderImpl : public ModelIoEncoderImpl
{
public:
  /// An empty encoder on the context, to be loaded.
  explicit XGBoostIoEncoderImpl(const HeContext& he);
  /// The encoder of an initialised model comparing the used features; the features manager comes
  /// with setFeaturesManager.
  /// @throws ModelIoEncoderImpl's construction errors.
  XGBoostIoEncoderImpl(const HeModel& model, const std::set<int>& usedFeatures);
  ~XGBoostIoEncoderImpl() override;

  std::string getClassNameImpl() const override { return "XGBoostIoEncoderImpl"; }
  bool allowsStorage() const override { return false; }

  /// Shares the model's features manager.
  void setFeaturesManager(const std::shared_ptr<const DTreeFeaturesManager>& manager) { featuresManager = manager; }
  const std::shared_ptr<const DTreeFeaturesManager>& getFeaturesManager() const { return featuresManager; }
  const std::set<int>& getUsedFeatures() const { return usedFeatures; }

  /// Returns the one input reduced to its used features [samples, used features], in ascending
  /// feature order, each value mapped by the features manager unless skipMapping. Every mapped value
  /// it returns lies below 2^p in magnitude, p the context's integer part precision (when it has
  /// one); the unmapped way, which the data packing takes with element indexes, is not bounded.
  /// @throws assert_error "!isFitMode()", "originals.size() == 1", "!usedFeatures.empty()";
  ///         std::invalid_argument (InputShapeRefusal::requireRowsOfFeatures) for an input that is
  ///         not rows of features; std::logic_error without features manager; the manager's
  ///         mapping errors, those refusing a value (std::invalid_argument, a NaN the model cannot
  ///         follow among them) prefixed with "ModelIoEncoder.encode_encrypt: input 0, sample
  ///         <row>, "; std::invalid_argument "ModelIoEncoder.encode_encrypt: input 0, sample <row>,
  ///         feature <f>: the value <x> is out of range: it is encrypted as <y>, and an encrypted
  ///         value must lie below 2^<p> in magnitude, ..." for a value at or beyond 2^p.
  Items preprocess(const Items& originals, bool skipMapping) const override;

  /// Maps every sample given as preprocess does, before the samples are cut into batches, so that
  /// a refusal names the sample among all those given.
  /// @throws preprocess's refusals of a value.
  void validateInputValues(const Items& inputs) const override;

  /// Returns the record of how the samples were packed (packingRecord), which the tree and
  /// XGBoost models compare with their own before a prediction.
  std::string getValuesRecord(const Items& inputs) const override;

  /// Returns the record of a packing: the features packed, in order, and a digest of the mapping of
  /// their values (the saved form of the features manager; none without manager).
  static std::string packingRecord(const std::set<int>& usedFeatures, const DTreeFeaturesManager* manager);

  /// Refuses encrypted samples whose record shows another packing than the model's: other features,
  /// or the same features mapped by other thresholds (compared when the model holds its manager; a
  /// model loaded from a buffer has none). Data without a record (saved before records existed, or
  /// added to after encryption) is taken, as another model's input of the same layout was before.
  /// @throws std::invalid_argument "HeModel.predict: input 0 was encrypted by an encoder that packs
  ///         ..." naming the features of both and the fix.
  static void validatePackingRecord(const std::string& record, const std::set<int>& usedFeatures,
                                    const DTreeFeaturesManager* manager);

  /// Writes the body above.
  /// @throws std::logic_error without features manager.
  void saveImpl(std::ostream& stream) const override;
  /// Reads the body above; all or nothing.
  /// @throws the base's and the features manager's load errors; std::runtime_error for more than
  ///         maxNumUsedFeatures used features, or used features that are negative or not
  ///         ascending; the encoder is then unchanged.
  void loadImpl(std::istream& stream) override;

private:
  int32_t maxNumUsedFeatures = 10000;
  std::shared_ptr<const DTreeFeaturesManager> featuresManager;
  std::set<int> usedFeatures;

  bool isFitMode() const { return fitMode; }
  // mapInput returns [samples, used features] of the input, each value mapped unless skipMapping.
  DoubleTensor mapInput(const std::shared_ptr<const DoubleTensor>& origInput, bool skipMapping) const;
};

} // namespace orvane
