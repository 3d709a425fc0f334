/*
 * Turns plain samples into the columns a tree model reads, and describes that packing in a text
 * record so that data packed for another model can be refused. mapInput does the conversion: it
 * picks the used features in ascending order and maps each value through the features manager,
 * both for preprocess and for the check made ahead of it. packingRecord writes the record and
 * validatePackingRecord compares a given one with the model's own. Saving stores the used features
 * and then the manager, and loading reads them in that order and replaces the fields only when
 * both are complete.
 */
#include "ai/decision_tree/XGBoostIoEncoderImpl.h"

#include "ai/decision_tree/DTreeFeaturesManager.h"
#include "ai/io/InputShapeRefusal.h"
#include "hebase/HeContext.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/Crc64.h"
#include "hebase/utils/MathUtils.h"
#include "math/tensor/DoubleTensor.h"

#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace orvane {

namespace {

// The object is created from the context alone, with no features and no manager; it can map
// samples only after the load has filled both.
const bool xgboostIoEncoderImplLoaderRegistered = Saveable::internalRegisterSaveable(
    "XGBoostIoEncoderImpl", [](const HeContext& he, const SaveableHeader& header, std::istream& stream) {
      auto obj = std::make_shared<XGBoostIoEncoderImpl>(he);
      obj->loadAfterLoadingHeader(stream, header);
      return std::static_pointer_cast<Saveable>(obj);
    });

// Used both to write records and to parse them, so a change here makes records written earlier
// unreadable to the check.
const std::string XGB_RECORD_HEAD = "tree packing;features=";
const std::string XGB_RECORD_MAPPING = ";mapping=";

// xgbFeaturesText names features as a user counts them: "feature 3", "features 0, 2 and 5".
std::string xgbFeaturesText(const std::vector<int>& features)
{
  std::string res = features.size() == 1 ? "feature " : "features ";
  // The separator goes in front of each item: none for the first, " and " for the last, a comma
  // for those between. With two features the second counts as the last.
  for (std::size_t i = 0; i < features.size(); ++i)
    res += (i == 0 ? "" : i + 1 == features.size() ? " and " : ", ") + std::to_string(features[i]);
  return res;
}

// xgbReadFeatures reads the comma-separated features of a record; none when it is not such a list.
std::optional<std::vector<int>> xgbReadFeatures(const std::string& text)
{
  std::vector<int> res;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    // Nine digits at most keep std::stoi within the range of a 32-bit int, as 999999999 still
    // fits. An empty item or a sign rejects the whole list, while an empty text yields an empty
    // list rather than none.
    if (item.empty() || item.size() > 9 || item.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    res.push_back(std::stoi(item));
  }
  return res;
}

} // namespace

std::string XGBoostIoEncoderImpl::getValuesRecord(const Items& /*inputs*/) const
{
  // The record depends on the features and the mapping only, so it is the same for every batch.
  return packingRecord(usedFeatures, featuresManager.get());
}

std::string XGBoostIoEncoderImpl::packingRecord(const std::set<int>& usedFeatures, const DTreeFeaturesManager* manager)
{
  // Features 0, 2 and 5 give "tree packing;features=0,2,5;mapping=" followed by a checksum in
  // hexadecimal. Without a manager nothing follows the last equals sign.
  std::string res = XGB_RECORD_HEAD;
  bool first = true;
  for (int f : usedFeatures) {
    res += (first ? "" : ",") + std::to_string(f);
    first = false;
  }
  res += XGB_RECORD_MAPPING;
  if (manager != nullptr) {
    // The checksum covers the manager's saved bytes, so two managers match only if they save
    // identically. A change to that saved form changes the records too.
    std::ostringstream form;
    manager->save(form);
    const std::string bytes = form.str();
    std::ostringstream hex;
    hex << std::hex << Crc64::of(std::as_bytes(std::span<const char>(bytes.data(), bytes.size())));
    res += hex.str();
  }
  return res;
}

void XGBoostIoEncoderImpl::validatePackingRecord(const std::string& record, const std::set<int>& usedFeatures,
                                                 const DTreeFeaturesManager* manager)
{
  // Data without a record cannot be judged and is accepted.
  if (record.empty())
    return;
  const std::string fix = " (another model's input?): encrypt the input with this model's encoder, "
                          "ModelIoEncoder(model).encode_encrypt";
  // The set yields its features in ascending order, the order in which packingRecord lists them,
  // so the two vectors can be compared element by element.
  const std::vector<int> own(usedFeatures.begin(), usedFeatures.end());
  const std::size_t mapping = record.find(XGB_RECORD_MAPPING);
  // rfind from position 0 tests for the head as a prefix. The head does not contain the mapping
  // mark or overlap with it, so the length passed to substr cannot fall below zero.
  const std::optional<std::vector<int>> packed =
      record.rfind(XGB_RECORD_HEAD, 0) == 0 && mapping != std::string::npos
          ? xgbReadFeatures(record.substr(XGB_RECORD_HEAD.size(), mapping - XGB_RECORD_HEAD.size()))
          : std::nullopt;
  if (!packed.has_value())
    throw std::invalid_argument("HeModel.predict: input 0 was encrypted by an encoder that packs no tree model's "
                                "samples, where this model reads " +
                                xgbFeaturesText(own) + " of each sample" + fix);
  if (*packed != own)
    throw std::invalid_argument("HeModel.predict: input 0 was encrypted by an encoder that packs " +
                                xgbFeaturesText(*packed) + " of each sample, where this model reads " +
                                xgbFeaturesText(own) + fix);
  // Without a manager there is no mapping of its own to compare, so matching features are enough.
  if (manager == nullptr)
    return;
  const std::string ownRecord = packingRecord(usedFeatures, manager);
  // The feature lists already agree, so the difference is put down to the mapping. A record
  // written without a manager is refused here as well, because its mapping part is empty.
  if (record != ownRecord)
    throw std::invalid_argument("HeModel.predict: input 0 was encrypted by an encoder that packs " +
                                xgbFeaturesText(*packed) +
                                " of each sample by other thresholds than this model compares them with" + fix);
}

XGBoostIoEncoderImpl::XGBoostIoEncoderImpl(const HeContext& he) : ModelIoEncoderImpl(he) {}

XGBoostIoEncoderImpl::XGBoostIoEncoderImpl(const HeModel& model, const std::set<int>& usedFeatures)
    : ModelIoEncoderImpl(model), usedFeatures(usedFeatures)
{}

XGBoostIoEncoderImpl::~XGBoostIoEncoderImpl() = default;

ModelIoEncoderImpl::Items XGBoostIoEncoderImpl::preprocess(const Items& originals, bool skipMapping) const
{
  always_assert(!isFitMode());
  always_assert(originals.size() == 1);
  return {std::make_shared<DoubleTensor>(mapInput(originals[0], skipMapping))};
}

void XGBoostIoEncoderImpl::validateInputValues(const Items& inputs) const
{
  // The mapping of preprocess over all the samples given, so that a refusal numbers its sample
  // among them (preprocess sees one batch at a time).
  if (!isFitMode() && inputs.size() == 1 && featuresManager)
    mapInput(inputs[0], false);
}

DoubleTensor XGBoostIoEncoderImpl::mapInput(const std::shared_ptr<const DoubleTensor>& origInput,
                                            bool skipMapping) const
{
  always_assert(!usedFeatures.empty());
  // The samples arrive with the plain model's full row of features; the selection of the used ones
  // happens below.
  InputShapeRefusal::requireRowsOfFeatures("ModelIoEncoder.encode_encrypt", "input 0", origInput->getShape(),
                                           inputsPlainTensorMetadata.at(0).getShape().at(1));
  if (!skipMapping && !featuresManager)
    throw std::logic_error("No features manager is set");
  const int rows = origInput->getDimSize(0);
  // Every encrypted value must lie below 2^p in magnitude, p the context's integer part precision. The
  // unmapped way also carries element indexes for the data packing, which are never encrypted.
  const int precision = getHeContext().getHeConfigRequirement().integerPartPrecision;
  // A precision of 10 gives a limit of 1024, so 1023.5 passes and -1024 does not. With no positive
  // precision the limit is infinite and only infinities and NaN are refused.
  const double limit = precision > 0 ? std::ldexp(1.0, precision) : HUGE_VAL;
  DoubleTensor res(std::vector<int>{rows, static_cast<int>(usedFeatures.size())});
  for (int a = 0; a < rows; ++a) {
    // i is the output column and feature the input column: with used features 2 and 5, input
    // column 5 lands in output column 1. Prediction hands out tiles by the same ascending order,
    // so the two must stay in step.
    int i = 0;
    for (int feature : usedFeatures) {
      always_assert(feature < origInput->getDimSize(1));
      const double x = origInput->at(a, feature);
      double y = 0;
      try {
        y = skipMapping ? x : featuresManager->mapFeatureValue(x, feature);
      } catch (const std::invalid_argument& e) {
        // The mapping's own message does not know the sample, so it is wrapped with the row
        // number, counted from 0 within the tensor given.
        throw std::invalid_argument("ModelIoEncoder.encode_encrypt: input 0, sample " + std::to_string(a) + ", " +
                                    e.what());
      }
      // Written as a negated "less than" so that NaN, for which every comparison is false, is
      // refused too.
      if (!skipMapping && !(std::fabs(y) < limit))
        throw std::invalid_argument("ModelIoEncoder.encode_encrypt: input 0, sample " + std::to_string(a) +
                                    ", feature " + std::to_string(feature) + ": the value " +
                                    MathUtils::toString(x, 10) + " is out of range: it is encrypted as " +
                                    MathUtils::toString(y, 10) + ", and an encrypted value must lie below 2^" +
                                    std::to_string(precision) +
                                    " in magnitude, the context's integer part precision; set store_thresholds = "
                                    "True, which takes any value, or give feature_ranges that hold the feature");
      res.at(a, i++) = y;
    }
  }
  return res;
}

void XGBoostIoEncoderImpl::saveImpl(std::ostream& stream) const
{
  // Checked before the first write, so a refusal leaves nothing in the stream.
  if (!featuresManager)
    throw std::logic_error("No features manager is set");
  ModelIoEncoderImpl::saveImpl(stream);
  // loadImpl reads the count, the features and the manager in exactly this order. The set writes
  // its features ascending, which loading insists on.
  BinIoUtils::writeUint64(stream, usedFeatures.size());
  for (int f : usedFeatures)
    BinIoUtils::writeInt32(stream, f);
  featuresManager->save(stream);
}

void XGBoostIoEncoderImpl::loadImpl(std::istream& stream)
{
  loadImplThen(stream, [&] {
    const uint64_t n = BinIoUtils::readUint64(stream);
    // The count is bounded before the loop, so a damaged one cannot drive a long run of reads.
    if (n > static_cast<uint64_t>(maxNumUsedFeatures))
      throw std::runtime_error("The saved model encoder cannot be loaded: " + std::to_string(n) +
                               " used features, more than " + std::to_string(maxNumUsedFeatures));
    std::set<int> loadedUsed;
    for (uint64_t i = 0; i < n; ++i) {
      const int f = BinIoUtils::readInt32(stream);
      // A negative feature would read before the row.
      if (f < 0 || (!loadedUsed.empty() && f <= *loadedUsed.rbegin()))
        throw std::runtime_error("The saved model encoder cannot be loaded: the used features are not ascending "
                                 "non-negative indices");
      // Each accepted feature is greater than all before it, so the end is the correct insertion
      // hint. Repeats such as 3, 3 have already been refused above.
      loadedUsed.insert(loadedUsed.end(), f);
    }
    auto loadedManager = std::make_shared<DTreeFeaturesManager>();
    loadedManager->load(stream);
    // Both fields are replaced only after the manager has loaded, so a failed read leaves the
    // earlier features and manager paired as they were.
    usedFeatures = std::move(loadedUsed);
    featuresManager = std::move(loadedManager);
  });
}

} // namespace orvane
