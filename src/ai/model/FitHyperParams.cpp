/*
 * Checks, loads, saves and reports on the settings of a training run. The two plain int counts are
 * rows of one table, which both the range check and the bounds lookup walk; the batch size is
 * handled beside it because it is optional and starts at 1, not 0. Both loaders fill a copy, check
 * it and then move it over the object, so a throw on the way leaves the old settings whole. The
 * JSON loader checks through validate, while the binary loader shares its range check but words
 * its own refusals.
 */
#include "ai/model/FitHyperParams.h"

#include "ai/model/HyperParamsCountBounds.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/JsonWrapper.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvane {

namespace {

// The counts of fitting and their bounds: a damaged or hostile value must not make a fit run for
// days or allocate without end, and a negative count would make a fit do nothing and report
// success.
struct FitCount
{
  const char* key;
  const char* name;
  // Pointer to the member that holds the count, so one loop can read either count of a given
  // object as params.*c.field.
  int FitHyperParams::*field;
  int maximum;
};

const FitCount FIT_COUNTS[] = {
    {"numberOfIterations", "number_of_iterations", &FitHyperParams::numberOfIterations, FitHyperParams::MAX_ITERATIONS},
    {"numberOfEpochs", "number_of_epochs", &FitHyperParams::numberOfEpochs, FitHyperParams::MAX_EPOCHS},
};

// FitCountRefusal is a count outside its bounds: its key, attribute name, value, the bound it
// passes and whether that bound is the minimum.
struct FitCountRefusal
{
  const char* key;
  const char* name;
  int value;
  int bound;
  bool below;
};

// fitCountOutside returns the first count of params outside its bounds.
std::optional<FitCountRefusal> fitCountOutside(const FitHyperParams& params)
{
  for (const FitCount& c : FIT_COUNTS) {
    // With numberOfIterations at 100001 this returns value 100001, bound 100000 and below false;
    // at -1 the next test returns bound 0 and below true.
    if (params.*c.field > c.maximum)
      return FitCountRefusal{c.key, c.name, params.*c.field, c.maximum, false};
    if (params.*c.field < 0)
      return FitCountRefusal{c.key, c.name, params.*c.field, 0, true};
  }
  // Tests just the upper bound: the callers refuse a size under 1 themselves, with a message of
  // its own.
  if (params.fitBatchSize.has_value() && *params.fitBatchSize > FitHyperParams::MAX_FIT_BATCH_SIZE)
    return FitCountRefusal{"fitBatchSize", "fit_batch_size", *params.fitBatchSize, FitHyperParams::MAX_FIT_BATCH_SIZE,
                           false};
  return std::nullopt;
}

// fitCountName names a count as Python sets it and as a JSON file holds it.
std::string fitCountName(const char* name, const char* key)
{
  return "fit_hyper_params." + std::string(name) + " (\"" + key + "\" in a JSON file)";
}

} // namespace

// The names matched are the Python attribute names, so the JSON key "fitBatchSize" finds nothing.
// An unknown name gives nullopt, not an error.
std::optional<HyperParamsCountBounds> fitHyperParamsCountBounds(const std::string& name)
{
  if (name == "fit_batch_size")
    return HyperParamsCountBounds{1, FitHyperParams::MAX_FIT_BATCH_SIZE, ""};
  for (const FitCount& c : FIT_COUNTS)
    if (name == c.name)
      return HyperParamsCountBounds{0, c.maximum, ""};
  return std::nullopt;
}

void FitHyperParams::validate() const
{
  // saveBin would write a size that loadBin refuses.
  if (fitBatchSize.has_value() && *fitBatchSize < 1)
    throw std::invalid_argument("Hyperparameters " + fitCountName("fit_batch_size", "fitBatchSize") +
                                " must be positive (or None: not set), " + std::to_string(*fitBatchSize) +
                                " given: set it to 1 or more, or to None");
  if (const auto outside = fitCountOutside(*this))
    throw std::invalid_argument("Hyperparameters " + fitCountName(outside->name, outside->key) + " must be " +
                                (outside->below ? "at least " : "at most ") + std::to_string(outside->bound) + ", " +
                                std::to_string(outside->value) + " given: set it to " + std::to_string(outside->bound) +
                                (outside->below ? " or more" : " or less"));
}

std::string FitHyperParams::batchCountMismatch(const std::string& call, std::size_t batches) const
{
  const auto count = [](std::size_t n) { return std::to_string(n) + (n == 1 ? " batch" : " batches"); };
  // The casts come before the product below because it can pass the range of int: 100000
  // iterations of 16777216 samples make 1677721600000. They count on values that validate accepts,
  // since a negative one would wrap to a huge number.
  const std::size_t iterations = static_cast<std::size_t>(numberOfIterations);
  // 5 iterations with a batch size of 32 give "160 samples (5 batches of fit_batch_size 32)";
  // without a batch size, "5 batches".
  const std::string needed = fitBatchSize.has_value()
                                 ? std::to_string(iterations * static_cast<std::size_t>(*fitBatchSize)) + " samples (" +
                                       count(iterations) + " of fit_batch_size " + std::to_string(*fitBatchSize) + ")"
                                 : count(iterations);
  // Empty data wants data, not fewer iterations.
  if (batches == 0)
    return call + ": the training data holds no batch. Give " + needed + ": " +
           (call.starts_with("HeModel")
                ? "encrypt the training samples and labels into it first, with ModelIoEncoder(model)"
                  ".encode_encrypt(data, [x, y])"
                : "the training samples and labels, [x, y]");
  return call + ": the training data is divided into " + count(batches) +
         ", while fit_hyper_params.number_of_iterations, the batches of one epoch, is " +
         std::to_string(numberOfIterations) + ". Give " + needed + ", or set number_of_iterations to " +
         std::to_string(batches) + " in the hyper-parameters the model is created with";
}

void FitHyperParams::load(const JsonWrapper& jw)
{
  FitHyperParams loaded = *this;
  if (jw.doesKeyExist("fitBatchSize"))
    loaded.fitBatchSize = jw.getInt("fitBatchSize");
  if (jw.doesKeyExist("learningRate"))
    loaded.learningRate = jw.getDouble("learningRate");
  if (jw.doesKeyExist("numberOfIterations"))
    loaded.numberOfIterations = jw.getInt("numberOfIterations");
  if (jw.doesKeyExist("numberOfEpochs"))
    loaded.numberOfEpochs = jw.getInt("numberOfEpochs");
  // Checks the merged result, so a bad value the object already held is refused even when the
  // document does not name its key.
  loaded.validate();
  *this = std::move(loaded);
}

void FitHyperParams::saveBin(std::ostream& out) const
{
  // loadBin reads these fields back in exactly this order, and no field names are written, so an
  // added or moved field must change in both methods.
  BinIoUtils::writeInt32(out, numberOfIterations);
  BinIoUtils::writeInt32(out, numberOfEpochs);
  BinIoUtils::writeDouble(out, learningRate);
  BinIoUtils::writeBool(out, fitBatchSize.has_value());
  if (fitBatchSize.has_value())
    BinIoUtils::writeDimInt(out, *fitBatchSize);
}

void FitHyperParams::loadBin(std::istream& in)
{
  FitHyperParams loaded = *this;
  loaded.numberOfIterations = BinIoUtils::readInt32(in);
  loaded.numberOfEpochs = BinIoUtils::readInt32(in);
  loaded.learningRate = BinIoUtils::readDouble(in);
  if (BinIoUtils::readBool(in)) {
    const int size = BinIoUtils::readDimInt(in);
    // fitCountOutside has no lower bound for the size, so it is tested here before it is stored.
    if (size < 1)
      throw std::runtime_error("The saved fit hyper-parameters cannot be loaded: the stored fit batch size " +
                               std::to_string(size) + " is not positive");
    loaded.fitBatchSize = size;
  }
  // The whole record has been read by now: on this refusal the object keeps its values, but the
  // stream stands after the record.
  if (const auto outside = fitCountOutside(loaded))
    throw std::runtime_error("The saved fit hyper-parameters cannot be loaded: the stored " +
                             std::string(outside->key) + " " + std::to_string(outside->value) + " is " +
                             (outside->below ? "below the minimum " : "above the maximum ") +
                             std::to_string(outside->bound));
  *this = std::move(loaded);
}

} // namespace orvane
