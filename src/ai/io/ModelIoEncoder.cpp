#include "ai/io/ModelIoEncoder.h"

#include "ai/io/ModelIoEncoderImpl.h"
#include "ai/metadata/BatchUtils.h"
#include "ai/model/HeModel.h"
#include "ai/model/ModelLoaders.h"
#include "ai/profile/HeProfile.h"
#include "ai/profile/ModelMeasures.h"
#include "ai/profile/RunMemory.h"
#include "ckks/Serialization.h"
#include "hebase/HeContext.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/MathUtils.h"
#include "hebase/utils/MemoryRefusal.h"
#include "hebase/utils/MemoryUtils.h"
#include "hebase/utils/OmpParallelFor.h"
#include "hebase/utils/PrintUtils.h"
#include "math/algorithms/TTPermutator.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/DataPacking.h"
#include "math/tile/EncryptedData.h"
#include "math/tile/GenericPackingUtils.h"
#include "math/tile/InputValueCheck.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace orvane {

namespace {

// BETWEEN_CALLS_MARGIN is what the process maps besides the run between repeated calls of one size
// (the allocator's and Python's own blocks), left free by the samples-per-call advice so that every
// call of the advised size fits: twice the 2 MiB that k-means calls at 1 and 3 threads mapped after
// their first call (the engine's reused blocks are counted apart).
constexpr int64_t BETWEEN_CALLS_MARGIN = int64_t{4} << 20;

// A batch beyond those compile priced holds its inputs and outputs and this share of them more (a
// quarter; ModelIoEncoder::requireRoomForBatches).
constexpr int64_t BATCH_BEYOND_PRICED_SHARE = 4;

// perCallAdvice names the samples a call may take when a prediction's batches do not fit at once.
std::string perCallAdvice(int64_t samples, bool heldBatches)
{
  return std::string(heldBatches ? "encrypt each call into a new EncryptedData, and " : "encrypt and ") +
         "predict at most " + std::to_string(samples) + (samples == 1 ? " sample" : " samples") + " at a time";
}

// inputListAdvice ends the refusal of a wrong number of inputs: a single array given where the
// list is expected reaches the model as one input per row.
const char* const inputListAdvice =
    "a list of input arrays is expected, one per model input ([x] for a model of one input x)";

// refuseOtherSizesThanOutput refuses a tensor whose layout differs from that of the model's output
// m: another number of dimensions, or other original sizes than the output's, the batch dimension
// aside (a model's inputs of several features, another model's output). The refusal names both
// shapes, the samples in the batch dimension. An output described without sizes is taken as it is.
void refuseOtherSizesThanOutput(const HeTensorMetadata& m, const TTShape& given, std::size_t index,
                                const std::string& where, const std::string& fix)
{
  const TensorDimensionMapping& mapping = m.tensorDimensionMapping;
  const std::vector<int>& plainShape = m.plainTensorMetadata.getShape();
  if (mapping.isGeneralMapping() || mapping.getOrder() < 1 ||
      mapping.getOrigOrder() != static_cast<int>(plainShape.size()))
    return;
  const std::optional<int> batchDim = m.plainTensorMetadata.getBatchDim();
  const int order = mapping.getOrder();
  bool differs = given.getNumDims() != order;
  std::optional<int> packedBatch;
  int64_t wantPerSample = 1;
  std::string wantShape = "[";
  for (int p = 0; p < order; ++p) {
    const std::optional<int> orig = mapping.packedToOrigDim(p);
    wantShape += p > 0 ? ", " : "";
    if (orig.has_value() && batchDim.has_value() && *orig == *batchDim) {
      packedBatch = p;
      wantShape += "samples";
      continue;
    }
    const int want = orig.has_value() ? plainShape[*orig] : 1;
    wantShape += want > 0 ? std::to_string(want) : "any";
    wantPerSample *= std::max(want, 1);
    if (differs || want <= 0)
      continue;
    const int have = given.getDim(p).getOriginalSize();
    if (have > 0 && have != want)
      differs = true;
  }
  if (!differs)
    return;
  std::string haveShape = "[";
  for (int p = 0; p < given.getNumDims(); ++p)
    haveShape += (p > 0 ? ", " : "") + std::to_string(given.getDim(p).getOriginalSize());
  const auto perSample = [](int64_t n) { return std::to_string(n) + (n == 1 ? " value" : " values") + " per sample"; };
  const bool counted = given.getNumDims() == order && packedBatch.has_value();
  int64_t havePerSample = 1;
  if (counted) {
    for (int p = 0; p < order; ++p)
      if (p != *packedBatch)
        havePerSample *= std::max(given.getDim(p).getOriginalSize(), 1);
  }
  throw std::invalid_argument("ModelIoEncoder.decrypt_decode_output: tensor " + std::to_string(index) + " of " + where +
                              " of the data given holds values of shape " + haveShape + "]" +
                              (counted ? " (" + perSample(havePerSample) + ")" : "") + ", where this model's output " +
                              std::to_string(index) + " has shape " + wantShape + "]" +
                              (packedBatch.has_value() ? " (" + perSample(wantPerSample) + ")" : "") +
                              ", so the data is not this model's output (another model's output, or this model's "
                              "inputs?)" +
                              fix);
}

// refuseOtherThanOutputs refuses a batch that is not the model's outputs: other item counts or tile
// sizes than the model's outputs have (its inputs, or another model's outputs).
void refuseOtherThanOutputs(const std::vector<HeTensorMetadata>& metadata, const EncryptedBatch& batch,
                            std::size_t index)
{
  if (metadata.empty())
    return;
  const std::string fix = ": give decrypt_decode_output the EncryptedData that this model's predict filled";
  const std::string where = "batch " + std::to_string(index);
  if (batch.getNumItems() != metadata.size())
    throw std::invalid_argument("ModelIoEncoder.decrypt_decode_output: " + where + " of the data holds " +
                                std::to_string(batch.getNumItems()) + " tensors, and the model has " +
                                std::to_string(metadata.size()) + " outputs, so the data is not this model's output" +
                                fix);
  for (std::size_t i = 0; i < metadata.size(); ++i) {
    // Some families describe their outputs without a tile layout: their sizes still tell.
    if (metadata[i].ttShape.getNumDims() == 0) {
      refuseOtherSizesThanOutput(metadata[i], batch.getItem(i)->getShape(), i, where, fix);
      continue;
    }
    const std::vector<int> given = batch.getItem(i)->getShape().getTileSizes();
    const std::vector<int> expected = metadata[i].ttShape.getTileSizes();
    if (given != expected)
      throw std::invalid_argument("ModelIoEncoder.decrypt_decode_output: tensor " + std::to_string(i) + " of " + where +
                                  " is laid out in tiles of " + vectorToString(given) + ", and the model's output " +
                                  std::to_string(i) + " in tiles of " + vectorToString(expected) +
                                  ", so the data is not this model's output (its inputs?)" + fix);
    // The same tiles can hold other sizes: a model's inputs of several features and its
    // output of one. The batch dimension is the data's own.
    const std::optional<int> batchDim = metadata[i].getPackedBatchDim();
    const TTShape& givenShape = batch.getItem(i)->getShape();
    for (int d = 0; d < metadata[i].ttShape.getNumDims() && d < givenShape.getNumDims(); ++d) {
      const int want = metadata[i].ttShape.getDim(d).getOriginalSize();
      const int have = givenShape.getDim(d).getOriginalSize();
      if ((batchDim.has_value() && *batchDim == d) || want <= 0 || have == want)
        continue;
      throw std::invalid_argument("ModelIoEncoder.decrypt_decode_output: tensor " + std::to_string(i) + " of " + where +
                                  " has size " + std::to_string(have) + " in dimension " + std::to_string(d) +
                                  ", and the model's output " + std::to_string(i) + " has size " +
                                  std::to_string(want) + ", so the data is not this model's output (its inputs?)" +
                                  fix);
    }
  }
}

const bool modelIoEncoderLoaderRegistered = Saveable::internalRegisterSaveable(
    "ModelIoEncoder", [](const HeContext& he, const SaveableHeader& header, std::istream& stream) {
      auto obj = std::make_shared<ModelIoEncoder>(he);
      obj->loadAfterLoadingHeader(stream, header);
      return std::static_pointer_cast<Saveable>(obj);
    });

// Largest body of a saved encoder (its implementation's saved form: metadata of inputs and outputs).
constexpr uint64_t MAX_SAVED_ENCODER_BYTES = uint64_t(1) << 30;

// startsWithSaveableHeader tells whether the stream continues with a saved object's header (the
// form without check value, written by earlier builds, had the implementation there), leaving
// the stream where it was. Unseekable streams tell nothing.
bool startsWithSaveableHeader(std::istream& stream)
{
  const std::streampos start = stream.tellg();
  if (start == std::streampos(-1))
    return false;
  uint32_t magic = 0;
  stream.read(reinterpret_cast<char*>(&magic), sizeof(magic));
  const bool found = stream.gcount() == sizeof(magic) && magic == SaveableHeader::MAGIC_NUMBER;
  stream.clear();
  stream.seekg(start);
  return found;
}

// runPerBatch runs body(b) for every batch b, in parallel when there are several, and rethrows the
// first failure after the loop. One batch runs outside any parallel region, so that the parallel
// loops of the body run on the threads; with several, those loops run on each batch's thread.
template <class F>
void runPerBatch(std::size_t numBatches, F&& body)
{
  const int n = static_cast<int>(numBatches);
  if (n > 1)
    MemoryUtils::requireRunThreads(n);
  parallelFor(n, body, {.schedule = OmpSchedule::DYNAMIC});
}

// RefusedValue is where a batch's check stopped: the item and its storage position after the
// preprocessing (item -1: every value passed).
struct RefusedValue
{
  int item = -1;
  int pos = -1;
};

// findRefusedValue returns the first value of the preprocessed items that cannot be encrypted.
RefusedValue findRefusedValue(const ModelIoEncoder::Items& items, double bound)
{
  for (std::size_t i = 0; i < items.size(); ++i)
    if (const int pos = InputValueCheck::findFirstRefused(*items[i], bound); pos >= 0)
      return {static_cast<int>(i), pos};
  return {};
}

// originOfPackedValue returns the storage position, in the given item, of the element that the
// preprocessing put at position pos of its result item, or -1 when it cannot be told. Tensors of
// element indexes take the preprocessing's way (without the scale), as the data packing does.
int originOfPackedValue(const ModelIoEncoderImpl& im, const ModelIoEncoder::Items& given, const RefusedValue& refused)
{
  ModelIoEncoder::Items indexes;
  for (const auto& t : given) {
    auto index = std::make_shared<DoubleTensor>(t->getShape());
    for (int k = 0; k < index->size(); ++k)
      index->at(k) = k;
    indexes.push_back(std::move(index));
  }
  const ModelIoEncoder::Items packed = im.preprocess(indexes, true);
  if (packed.size() != given.size())
    return -1;
  const double k = packed[refused.item]->at(refused.pos);
  const bool found = k >= 0 && k < given[refused.item]->size() && k == std::floor(k);
  return found ? static_cast<int>(k) : -1;
}

// valueRefusal returns the refusal of the value found in batch b: the given value, what it was
// encoded as, and where it lies in the caller's inputs (sample numbered over all batches).
std::invalid_argument valueRefusal(const ModelIoEncoderImpl& im, const ModelIoEncoder::Items& given,
                                   const ModelIoEncoder::Items& packed, const RefusedValue& refused, double bound,
                                   std::optional<int> sampleDim, int firstSample, const std::string& advice)
{
  const std::string who = "ModelIoEncoder.encode_encrypt";
  const std::string input = "input " + std::to_string(refused.item);
  const double encoded = packed[refused.item]->at(refused.pos);
  int origin = -1;
  try {
    origin = originOfPackedValue(im, given, refused);
  } catch (const std::exception&) {
    // An encoder whose preprocessing cannot follow indexes: the refusal names the input only.
  }
  if (origin < 0)
    return std::invalid_argument(InputValueCheck::describeRefusal(
        who, input + ", encoded position " + std::to_string(refused.pos), encoded, bound, std::nullopt, advice));
  const DoubleTensor& item = *given[refused.item];
  const std::string where =
      input + ", " + InputValueCheck::describeLocation(item.getShape(), origin, sampleDim, firstSample);
  return std::invalid_argument(InputValueCheck::describeRefusal(who, where, item.at(origin), bound, encoded, advice));
}

} // namespace

ModelIoEncoder::ModelIoEncoder(const HeContext& heVal) : he(&heVal), heOwner(heVal.getSharedOwner()) {}

ModelIoEncoder::ModelIoEncoder(const HeModel& model)
    : he(&model.getHeContext()), heOwner(model.getHeContext().getSharedOwner()), impl(model.getIoEncoderImpl())
{
  // Only a profile of this process's compile carries its run-memory estimate.
  const ModelMeasures& m = model.getProfile().getModelMeasures();
  if (m.runMemory < 0)
    return;
  // A prediction holds the inputs and outputs of all its batches at once; compile priced those of
  // the batches that the samples it was told fill (one at least), and the rest of the run besides
  // the context (its keys and tables) and the model, which are made by now.
  if (!model.isFitMode()) {
    const auto priced = [](int64_t v) { return std::max<int64_t>(v, 0); };
    const HeProfile& profile = model.getProfile();
    const int64_t made = priced(m.runContextMemory) + priced(m.modelMemory);
    PricedPrediction p;
    p.batch = priced(m.inputMemory) + priced(m.outputMemory);
    p.input = priced(m.inputMemory);
    p.pricedBatches = std::max(m.pricedBatches, 1);
    p.restResident = std::max<int64_t>(m.runMemory - made, 0);
    // What compile's search left mapped is mapped by now too (the address space counts it).
    const int64_t searchLeft = priced(m.searchLeftMapped);
    p.restMapped = std::max<int64_t>(m.runAddressSpace - made - searchLeft, 0);
    p.runResident = m.runMemory;
    p.runMapped = std::max<int64_t>(m.runAddressSpace - searchLeft, 0);
    // The peak's ciphertexts besides encrypted weights grow with the samples, as the inputs do.
    const int64_t peak =
        m.predictMemory < 0 ? 0 : m.predictMemory - (profile.getIsModelEncrypted() ? priced(m.modelMemory) : 0);
    p.perBatchWorking = std::max(p.batch, peak);
    p.batchSizeFixed = model.getMode().fixesBatchSize();
    if (profile.getNumSlotsFixed())
      p.largestBatch = profile.getHeConfigRequirement().numSlots;
    p.numSlots = profile.getHeConfigRequirement().numSlots;
    p.poolMinBlockBytes = he->getMemoryPoolMinBlockBytes();
    pricedPrediction = p;
    return;
  }
  // Without a fit batch size a fit takes all its samples as one batch, and compile priced one tile
  // of them along the batch dimension (unless the mode keeps one sample per tile there).
  if (model.getFitHyperParams().fitBatchSize.has_value())
    return;
  const ModelMode& mode = model.getMode();
  const std::optional<int> batchDim = mode.getInputsBatchDim();
  if (batchDim.has_value() &&
      std::find(mode.degenerateDims.begin(), mode.degenerateDims.end(), *batchDim) == mode.degenerateDims.end())
    pricedTrainingSamples = impl->getInputsHeTensorMetadata().at(0).getSystemBatchSize();
}

void ModelIoEncoder::requirePricedTrainingData(const Items& inputs, std::optional<int> batchDim) const
{
  if (!pricedTrainingSamples.has_value() || !batchDim.has_value() || inputs.empty() || *batchDim >= inputs[0]->order())
    return;
  const int given = inputs[0]->getDimSize(*batchDim);
  if (given <= *pricedTrainingSamples)
    return;
  throw std::invalid_argument(
      "ModelIoEncoder.encode_encrypt: the training data holds " + std::to_string(given) + " samples, more than the " +
      std::to_string(*pricedTrainingSamples) + (*pricedTrainingSamples == 1 ? " sample" : " samples") +
      " whose memory and time compile priced (the profile's batch size: a fit without fit_batch_size takes all its "
      "samples as one batch, and compile priced a batch of the samples one tile holds): set "
      "fit_hyper_params.fit_batch_size to " +
      std::to_string(given) +
      " (or to a part of it, with number_of_iterations batches) before creating the plain "
      "model, then compile again, so that the profile's estimates cover the training data");
}

void ModelIoEncoder::requireRoomForBatches(std::size_t heldBatches, std::size_t newBatches, int newSamples,
                                           int batchSize) const
{
  const std::size_t numBatches = heldBatches + newBatches;
  if (!pricedPrediction.has_value() || numBatches <= 1)
    return;
  const PricedPrediction& p = *pricedPrediction;
  const int64_t priced = p.pricedBatches;
  const UsableMemory usable = MemoryUtils::getUsableMemory();
  // What earlier calls left mapped for reuse (the threads' work buffers, the allocator's free
  // blocks) is part of the rest of the run, which the mapped room already counts as taken: counted
  // once, up to the rest's parts besides the working memory. The held batches' inputs are mapped
  // too. What the further threads' arenas hold free differs from run to run with the share of the
  // earlier work each took, while compile priced each the same (its small blocks, which an arena
  // places within the address space reserved for it): each is counted with that. Counted with what
  // they held, a logistic regression on 3 threads (8192 slots, 2 batches) at the smallest room
  // compile accepted was refused in 4 of 30 runs, where a thread that had taken no earlier work
  // held 0.13 MiB free for the 1.04 to 1.44 of the others.
  const int64_t furtherThreads = std::max(omp_get_max_threads(), 1) - 1;
  const int64_t reusable = MemoryUtils::getReusableMappedBytes() +
                           furtherThreads * RunMemory::Parts::MIN_ALLOCATOR_MAPPED_PER_FURTHER_THREAD;
  const int64_t reused = std::min(reusable, std::max<int64_t>(p.restMapped - p.perBatchWorking, 0));
  const int64_t restMapped = std::max<int64_t>(p.restMapped - reused, 0);
  const int64_t restResident = p.restResident;
  const auto exceeds = [](int64_t roomMebibytes, int64_t need) {
    return roomMebibytes >= 0 && (roomMebibytes << 20) < need;
  };
  // The mapped room is read in whole MiB, rounded down, as compile's was: the two readings of one
  // process's growth differ by up to a MiB, which compile's room at its edge leaves the check.
  const int64_t mappedRoom = usable.mappedMebibytes < 0 ? -1 : usable.mappedMebibytes + MemoryUtils::READING_MEBIBYTES;
  // heldFor returns what total batches at once hold beyond the priced ones, of which the inputs of
  // heldInputs bytes are mapped. A batch beyond them is priced with its inputs and outputs and a
  // quarter more: the batches take their turns through the same working memory, which the priced
  // run holds, and each adds what it keeps to the end. A prediction of 4 batches of 8192 samples
  // where compile priced 2 took 11.5 MiB more room for each, for 9 MiB of inputs and outputs (1.28
  // times), and failed where the room left 10.1 MiB for each; on an insecure ring of 8192 slots
  // (linear regression of 5 features, one batch priced) 4 batches took 10.9 MiB more room each (1.21
  // times), and 8 batches of 1024 slots 1.09 MiB each for 1.13 of inputs and outputs. Priced with a
  // batch's working memory (the ciphertexts alive at its peak, 22.8 MiB there), compile's room for
  // 4 batches was 1.46 times the tightest room they completed in, for 8 batches of 1024 slots 2.07
  // times. Fewer batches than the priced ones need their inputs and outputs less (the room may be
  // smaller than where compile priced them), down to one batch.
  const auto heldFor = [&](int64_t total, int64_t heldInputs) {
    const int64_t perBatch = total > priced ? p.batch + p.batch / BATCH_BEYOND_PRICED_SHARE : p.batch;
    return std::max<int64_t>((total - priced) * perBatch - heldInputs, -(priced - 1) * p.batch);
  };
  // fits tells whether total batches at once, of which the inputs of heldInputs bytes are mapped,
  // leave margin bytes of room.
  const auto fits = [&](int64_t total, int64_t heldInputs, int64_t margin) {
    const int64_t held = heldFor(total, heldInputs);
    const int64_t needMapped =
        std::max<int64_t>(restMapped + RunMemory::getMappedForHeld(held, p.numSlots, p.poolMinBlockBytes), 0);
    const int64_t needResident =
        std::max<int64_t>(restResident + RunMemory::getResidentForHeld(held, p.numSlots, p.poolMinBlockBytes), 0);
    return !exceeds(mappedRoom, needMapped + margin) && !exceeds(usable.residentMebibytes, needResident + margin);
  };
  const int64_t heldInputs = static_cast<int64_t>(heldBatches) * p.input;
  if (fits(static_cast<int64_t>(numBatches), heldInputs, 0))
    return;
  const bool mapped = exceeds(
      mappedRoom, restMapped + RunMemory::getMappedForHeld(heldFor(static_cast<int64_t>(numBatches), heldInputs),
                                                           p.numSlots, p.poolMinBlockBytes));
  // The most batches a call into a new EncryptedData may take, leaving what the process maps
  // between calls, so that repeated calls of that size fit too.
  int64_t fitBatches = 1;
  while (fitBatches + 1 < static_cast<int64_t>(numBatches) && fits(fitBatches + 1, 0, BETWEEN_CALLS_MARGIN))
    ++fitBatches;
  const int64_t samples = static_cast<int64_t>(heldBatches) * batchSize + newSamples;
  const int64_t rest = mapped ? restMapped : restResident;
  const std::string& source = mapped ? usable.mappedSource : usable.residentSource;
  std::string text = "ModelIoEncoder.encode_encrypt: the inputs hold " + std::to_string(newSamples) + " samples, ";
  if (heldBatches > 0)
    text += "and with the " + std::to_string(heldBatches) + (heldBatches == 1 ? " batch" : " batches") +
            " the data already holds, " + std::to_string(samples) + " samples make ";
  text += std::to_string(numBatches) + " batches of the profile's batch size " + std::to_string(batchSize) +
          ", whose encrypted inputs and outputs take " + MemoryUtils::formatMebibytes(numBatches * p.batch) +
          " where compile priced " + (priced == 1 ? std::string("one batch") : std::to_string(priced) + " batches") +
          " (" + MemoryUtils::formatMebibytes(priced * p.batch) + "); ";
  if (static_cast<int64_t>(numBatches) > priced)
    text += "each batch beyond those is counted with a quarter more for what its encryption leaves (" +
            MemoryUtils::formatMebibytes(p.batch + p.batch / BATCH_BEYOND_PRICED_SHARE) + "), and ";
  text += "with the rest of the run (" + MemoryUtils::formatMebibytes(rest) +
          ") they exceed what this process may still use: " + source + ". ";
  const std::optional<int64_t> size = getAdvisedBatchSize(samples, batchSize, usable);
  if (size.has_value())
    text += "Compile with optimize_for_batch_size(" + std::to_string(*size) +
            ") so that the profile prices them as one batch (compile takes a batch size that is a power of two, "
            "rounding others down), or " +
            perCallAdvice(fitBatches * batchSize, heldBatches > 0);
  else if (p.batchSizeFixed)
    text += "This model's batch size is fixed by its profile (optimize_for_batch_size cannot change it): " +
            perCallAdvice(fitBatches * batchSize, heldBatches > 0);
  else
    text += "To fit: " + perCallAdvice(fitBatches * batchSize, heldBatches > 0);
  throw MemoryRefusal(text);
}

std::optional<int64_t> ModelIoEncoder::getAdvisedBatchSize(int64_t samples, int batchSize,
                                                           const UsableMemory& usable) const
{
  const PricedPrediction& p = *pricedPrediction;
  if (p.batchSizeFixed || batchSize <= 0)
    return std::nullopt;
  // Compile rounds a requested batch size down to a power of two: the one that holds the samples.
  const auto advised =
      static_cast<int64_t>(MathUtils::roundUpToPowerOf2(static_cast<uint64_t>(std::max<int64_t>(samples, 1))));
  int64_t largest = p.largestBatch;
  if (largest < 0) {
    try {
      largest = he->getMaxSupportedNumSlots();
    } catch (const std::runtime_error&) {
      // A backend with no slot bound: any power of two can be asked.
    }
  }
  if (largest >= 0 && advised > largest)
    return std::nullopt;
  // A profile of that batch holds the working memory of as many batches as it takes at once, and
  // compile bounds its whole run by the same room: advised only where that fits.
  const int64_t more = (advised + batchSize - 1) / batchSize - 1;
  const int64_t grown = std::max<int64_t>(more * p.perBatchWorking - (p.pricedBatches - 1) * p.batch, 0);
  const auto exceeds = [](int64_t roomMebibytes, int64_t need) {
    return roomMebibytes >= 0 && (roomMebibytes << 20) < need;
  };
  if (exceeds(usable.mappedMebibytes, p.runMapped +
                                          RunMemory::getMappedForHeld(grown, p.numSlots, p.poolMinBlockBytes) +
                                          BETWEEN_CALLS_MARGIN) ||
      exceeds(usable.residentMebibytes, p.runResident +
                                            RunMemory::getResidentForHeld(grown, p.numSlots, p.poolMinBlockBytes) +
                                            BETWEEN_CALLS_MARGIN))
    return std::nullopt;
  return advised;
}

ModelIoEncoder::~ModelIoEncoder() = default;

int ModelIoEncoder::getContextId() const { return he->getContextId(); }

const ModelIoEncoderImpl& ModelIoEncoder::requireImpl() const
{
  if (!impl)
    throw std::runtime_error("This ModelIoEncoder holds no model encoding: it was built from an HE context only; load "
                             "a saved encoder first");
  return *impl;
}

void ModelIoEncoder::saveImpl(std::ostream& stream) const
{
  std::ostringstream body(std::ios::binary);
  requireImpl().save(body);
  const std::string_view bytes = body.view();
  ckks::Serialization::write(stream, std::as_bytes(std::span<const char>(bytes.data(), bytes.size())),
                             ckks::ComprMode::none);
}

void ModelIoEncoder::loadImpl(std::istream& stream)
{
  const std::string failed = "The saved model encoder cannot be loaded: ";
  if (startsWithSaveableHeader(stream))
    throw std::runtime_error(failed + "the encoder was saved without a check value (by an earlier build of this "
                                      "library) and is refused: save it again");
  // The check value is verified before anything of the body is parsed.
  std::vector<std::byte> body;
  try {
    body = ckks::Serialization::read(stream, MAX_SAVED_ENCODER_BYTES);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(failed + e.what());
  }
  std::istringstream in(std::string(reinterpret_cast<const char*>(body.data()), body.size()), std::ios::binary);
  in.exceptions(std::ios_base::badbit | std::ios_base::failbit);
  std::shared_ptr<ModelIoEncoderImpl> loaded =
      castLoadedObject<ModelIoEncoderImpl>(Saveable::load(*he, in), "ModelIoEncoder");
  if (in.peek() != std::char_traits<char>::eof())
    throw std::runtime_error(failed + "bytes follow the encoder's implementation");
  impl = std::move(loaded);
}

void ModelIoEncoder::validateNumInputs(int32_t numGiven, int32_t numRequired)
{
  if (numGiven != numRequired)
    throw std::runtime_error("The model requires " + std::to_string(numRequired) + " input(s), " +
                             std::to_string(numGiven) + " input(s) given: " + inputListAdvice);
}

void ModelIoEncoder::setHeContext(const HeContext& newHe)
{
  if (impl)
    impl->setHeContext(newHe);
  heOwner = newHe.getSharedOwner();
  he = &newHe;
}

const std::vector<HeTensorMetadata>& ModelIoEncoder::getInputsHeTensorMetadata() const
{
  return requireImpl().getInputsHeTensorMetadata();
}

std::vector<int> ModelIoEncoder::getInputChainIndexes() const
{
  std::vector<int> res;
  for (const HeTensorMetadata& m : getInputsHeTensorMetadata())
    res.push_back(m.chainIndex);
  return res;
}

DataPacking ModelIoEncoder::getDataPacking(std::optional<int> numElements) const
{
  return requireImpl().getDataPacking(numElements);
}

// ---- Encoding ----

void ModelIoEncoder::encryptBatches(EncryptedData& out, const std::vector<Items>& batches, bool clientInputs,
                                    std::optional<int> sampleDim, int batchSize, const Items* inputs) const
{
  const ModelIoEncoderImpl& im = requireImpl();
  const double bound = InputValueCheck::getBound(*he);
  std::vector<std::unique_ptr<EncryptedBatch>> encrypted(batches.size());
  std::vector<RefusedValue> refused(batches.size());
  std::vector<Items> refusedPacked(batches.size());
  runPerBatch(batches.size(), [&](int b) {
    if (!clientInputs) {
      encrypted[b] = std::make_unique<EncryptedBatch>(im.encodeEncryptBatch(batches[b]));
      return;
    }
    // The values are checked as they go to encryption: after the model's scaling or mapping.
    Items packed = im.preprocess(batches[b], false);
    refused[b] = findRefusedValue(packed, bound);
    if (refused[b].item >= 0)
      refusedPacked[b] = std::move(packed);
    else
      encrypted[b] = std::make_unique<EncryptedBatch>(im.encodeEncryptBatch(packed));
  });
  // The precision advised holds every value given: those of the batches that pass lie below the bound.
  double largest = 0;
  for (const Items& packed : refusedPacked)
    for (const auto& item : packed)
      largest = std::max(largest, InputValueCheck::getLargestMagnitude(*item));
  for (std::size_t b = 0; b < batches.size(); ++b)
    if (refused[b].item >= 0)
      throw valueRefusal(im, batches[b], refusedPacked[b], refused[b], bound, sampleDim,
                         static_cast<int>(b) * batchSize,
                         im.describeValueAdvice(inputs != nullptr ? *inputs : batches[b], largest));
  for (const auto& batch : encrypted)
    out.addBatch(*batch);
}

void ModelIoEncoder::encodeEncrypt(EncryptedData& out, const Items& inputs) const
{
  const ModelIoEncoderImpl& im = requireImpl();
  requireSameContext(*he, out.getHeContext());
  im.validateAppend(out.getNumBatches(), true);
  im.validateInputs(inputs);

  const HeTensorMetadata& first = im.getInputsHeTensorMetadata().at(0);
  const std::optional<int> batchDim = first.plainTensorMetadata.getBatchDim();
  requirePricedTrainingData(inputs, batchDim);
  const std::optional<int> batchSize = BatchUtils::computeBatchSizeForInputDivision(
      batchDim.has_value(), im.getFitMode(), im.getFitBatchSize(), first.getSystemBatchSize(), im.getFixedBatchSize());
  const std::vector<Items> batches =
      batchSize.has_value() ? BatchUtils::extractBatches(inputs, *batchDim, *batchSize) : std::vector<Items>{inputs};
  if (batchSize.has_value() && !inputs.empty() && *batchDim < inputs[0]->order())
    requireRoomForBatches(out.getNumBatches(), batches.size(), inputs[0]->getDimSize(*batchDim), *batchSize);
  // The record covers the batches held before only when they were checked for the same.
  const std::string held = out.getNumBatches() == 0 ? std::string() : out.getValuesRecord();
  const std::string record = im.getValuesRecord(inputs);
  const bool covered = out.getNumBatches() == 0 || held == record;
  encryptBatches(out, batches, true, batchDim, batchSize.value_or(0), &inputs);
  out.setValuesRecord(covered ? record : std::string());
}

void ModelIoEncoder::encodeEncryptRandomInputs(EncryptedData& out, std::size_t numBatches) const
{
  const ModelIoEncoderImpl& im = requireImpl();
  always_assert(!getInputsHeTensorMetadata().empty());
  requireSameContext(*he, out.getHeContext());

  const std::vector<HeTensorMetadata>& metadata = im.getInputsHeTensorMetadata();
  const int samples = BatchUtils::computeBatchSizeForRandomGeneration(
      im.getFitMode(), im.getFitBatchSize(), metadata[0].getSystemBatchSize(), im.getFixedBatchSize());
  Items random;
  for (const HeTensorMetadata& m : metadata) {
    // The TT shape's original sizes are already in packed order.
    std::vector<int> shape = m.ttShape.getOriginalSizes(false);
    if (const std::optional<int> packedBatchDim = m.getPackedBatchDim())
      shape.at(*packedBatchDim) = samples;
    auto t = std::make_shared<DoubleTensor>(shape);
    t->initRandom();
    random.push_back(std::move(t));
  }
  encryptBatches(out, std::vector<Items>(numBatches, random), false);
}

std::vector<std::shared_ptr<DoubleTensor>> ModelIoEncoder::decryptDecodeOutputs(const EncryptedData& outputs) const
{
  const ModelIoEncoderImpl& im = requireImpl();
  requireSameContext(*he, outputs.getHeContext());
  if (outputs.getNumBatches() == 0)
    throw std::invalid_argument("ModelIoEncoder.decrypt_decode_output: the data holds no batches: give it the output "
                                "that the model's predict filled");
  const std::vector<HeTensorMetadata>& metadata = im.getOutputsHeTensorMetadata();
  const std::optional<int> packedBatchDim = metadata.empty() ? std::nullopt : metadata[0].getPackedBatchDim();
  if (packedBatchDim.has_value() && (!im.getFitMode() || im.getFitBatchSize().has_value())) {
    // The batches are fetched on this thread (a container may read them from its storage), then
    // decrypted in parallel.
    std::vector<EncryptedBatch> batches;
    batches.reserve(outputs.getNumBatches());
    for (std::size_t b = 0; b < outputs.getNumBatches(); ++b) {
      batches.push_back(outputs.getBatch(b));
      refuseOtherThanOutputs(metadata, batches.back(), b);
    }
    std::vector<BatchUtils::Items> decrypted(batches.size());
    runPerBatch(batches.size(), [&](int b) {
      const auto plain = im.decryptDecodeBatch(batches[b]);
      decrypted[b] = BatchUtils::Items(plain.begin(), plain.end());
    });
    return im.postprocess(BatchUtils::joinBatches(decrypted, *packedBatchDim));
  }
  always_assert(outputs.getNumBatches() == 1);
  return decryptDecodeOutputs(outputs.getBatch(0));
}

std::vector<std::shared_ptr<DoubleTensor>> ModelIoEncoder::decryptDecodeOutputs(const EncryptedBatch& outputs) const
{
  const ModelIoEncoderImpl& im = requireImpl();
  requireSameContext(*he, outputs.getHeContext());
  refuseOtherThanOutputs(im.getOutputsHeTensorMetadata(), outputs, 0);
  const auto plain = im.decryptDecodeBatch(outputs);
  return im.postprocess(Items(plain.begin(), plain.end()));
}

std::shared_ptr<DoubleTensor> ModelIoEncoder::decryptDecodeOutput(const EncryptedData& outputs) const
{
  std::vector<std::shared_ptr<DoubleTensor>> res = decryptDecodeOutputs(outputs);
  if (res.size() != 1)
    throw std::runtime_error("Decrypt decode of a single output failed: the decrypted result contains " +
                             std::to_string(res.size()) + " outputs. Use decrypt_decode_outputs() instead");
  return res[0];
}

// ---- Generic packing ----

std::vector<std::shared_ptr<const CTileTensor>>
ModelIoEncoder::alignGenericPackingInputsCi(const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  const std::vector<HeTensorMetadata>& metadata = getInputsHeTensorMetadata();
  const bool bootstrappable = he->getBootstrappable();
  std::vector<std::shared_ptr<const CTileTensor>> res;
  res.reserve(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const int currCi = inputs[i]->getChainIndex();
    const int expectedChainIndex = metadata.at(i).chainIndex;
    always_assert(currCi == GenericPackingUtils::getChainIndex(getHeContext()));
    if (!bootstrappable)
      always_assert(currCi >= expectedChainIndex);
    if (!bootstrappable && currCi > expectedChainIndex + 1) {
      auto lowered = std::make_shared<CTileTensor>(*inputs[i]);
      lowered->setChainIndex(expectedChainIndex + 1);
      res.push_back(std::move(lowered));
    } else {
      res.push_back(inputs[i]);
    }
  }
  return res;
}

bool ModelIoEncoder::adjustGenericPackingInputs(EncryptedData& out,
                                                const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  const ModelIoEncoderImpl& im = requireImpl();
  requireSameContext(*he, out.getHeContext());
  for (const auto& input : inputs)
    requireSameContext(*he, input->getHeContext());
  im.validateAppend(out.getNumBatches(), false);
  im.validateInputs(inputs);
  const std::vector<std::shared_ptr<const CTileTensor>> aligned = alignGenericPackingInputsCi(inputs);

  const std::optional<int> batchDim = im.getInputsHeTensorMetadata().at(0).plainTensorMetadata.getBatchDim();
  const int numSamples = batchDim.has_value() ? BatchUtils::getBatchSizeAndVerifyAllSame(aligned, *batchDim) : 1;
  const DataPacking packing = getDataPacking(numSamples);

  const bool bootstrappable = he->getBootstrappable();
  bool consumed = false;
  std::vector<EncryptedBatch> batches;
  for (std::size_t b = 0; b < packing.getNumBatches(); ++b) {
    EncryptedBatch batch(*he);
    for (std::size_t i = 0; i < aligned.size(); ++i) {
      const TensorPacking& entry = packing.at(i, b);
      const TTPermutator permutator(*aligned[i], entry.getPackedToOrigCordsMapping(aligned[i]->getShape().getNumDims()),
                                    entry.shape, 1.0);
      auto permuted = std::make_shared<CTileTensor>(*he);
      permutator.getPermutation(*permuted);
      consumed = consumed || permuted->getChainIndex() != aligned[i]->getChainIndex();
      const int expected = im.getInputsHeTensorMetadata().at(i).chainIndex;
      if (!bootstrappable && permuted->getChainIndex() > expected)
        permuted->setChainIndex(expected);
      batch.addItem(std::move(permuted));
    }
    batches.push_back(std::move(batch));
  }
  for (const EncryptedBatch& batch : batches)
    out.addBatch(batch);
  return consumed;
}

} // namespace orvane
