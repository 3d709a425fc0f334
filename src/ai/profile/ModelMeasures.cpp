/*
 * Saves, loads, converts to JSON and prints the estimates made for one candidate configuration.
 * Two tables of member pointers drive both the binary and the JSON form, so a field added to a
 * table enters all four conversions at once. Loading in either form fills a copy and assigns it to
 * the object last, so a read that throws leaves the old values in place. Estimates outside the
 * saved forms are reset at each load. Printing treats -1 as not measured and mostly skips such
 * values.
 */
#include "ai/profile/ModelMeasures.h"

#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/JsonWrapper.h"
#include "hebase/utils/MemoryUtils.h"
#include "hebase/utils/PrintUtils.h"

#include <ios>
#include <memory>
#include <utility>

namespace orvane {

namespace {

// Registers the loader of saved measures (no context) while the library loads.
const bool modelMeasuresLoaderRegistered = Saveable::internalRegisterSaveableNoContext(
    "ModelMeasures", [](const SaveableHeader& header, std::istream& stream) -> std::shared_ptr<Saveable> {
      // The header has already been consumed here, so it is handed on with the stream, which
      // stands at the body. If loading throws, the shared pointer frees the half-read object.
      auto res = std::make_shared<ModelMeasures>();
      res->loadAfterLoadingHeader(stream, header);
      return res;
    });

// The int64 fields with their JSON keys, in the order of both forms.
struct MeasureInt64Field
{
  const char* key;
  int64_t ModelMeasures::*field;
};

// The binary body is written without keys, so position alone identifies a value: reordering,
// inserting or removing an entry makes existing saved data load into the wrong fields. The JSON
// form looks values up by key, so there a renamed key is what breaks old data.
constexpr MeasureInt64Field MEASURE_INT64_FIELDS[] = {
    {"predict_cpu_time", &ModelMeasures::predictCpuTime},
    {"fit_cpu_time", &ModelMeasures::fitCpuTime},
    {"init_model_cpu_time", &ModelMeasures::initModelCpuTime},
    {"decrypt_model_cpu_time", &ModelMeasures::decryptModelCpuTime},
    {"encrypt_input_cpu_time", &ModelMeasures::encryptInputCpuTime},
    {"decrypt_aes_input_cpu_time", &ModelMeasures::decryptAesInputCpuTime},
    {"pack_aes_input_cpu_time", &ModelMeasures::packAesInputCpuTime},
    {"adjust_generic_input_cpu_time", &ModelMeasures::adjustGenericInputCpuTime},
    {"decrypt_output_cpu_time", &ModelMeasures::decryptOutputCpuTime},
    {"model_memory", &ModelMeasures::modelMemory},
    {"input_memory", &ModelMeasures::inputMemory},
    {"output_memory", &ModelMeasures::outputMemory},
    {"context_memory", &ModelMeasures::contextMemory},
    {"client_latency", &ModelMeasures::clientLatency},
    {"server_latency", &ModelMeasures::serverLatency},
    {"client_upload_time", &ModelMeasures::clientUploadTime},
    {"server_upload_time", &ModelMeasures::serverUploadTime},
    {"latency", &ModelMeasures::latency},
};

// The int32 fields with their JSON keys, after the throughput in both forms.
struct MeasureIntField
{
  const char* key;
  // A pointer to an int member has a different type from one to an int64_t member, hence the
  // second table.
  int ModelMeasures::*field;
};

constexpr MeasureIntField MEASURE_INT_FIELDS[] = {
    {"chain_index_consumed_by_model", &ModelMeasures::chainIndexConsumedByModel},
    {"chain_index_consumed_total", &ModelMeasures::chainIndexConsumedTotal},
    {"bootstraps", &ModelMeasures::bootstraps},
};

// Restores a stream's format flags and precision when it goes out of scope.
class MeasuresFormatGuard
{
public:
  // The initialisers read the parameter, which hides the member of the same name.
  explicit MeasuresFormatGuard(std::ostream& out) : out(out), flags(out.flags()), precision(out.precision()) {}
  ~MeasuresFormatGuard()
  {
    out.flags(flags);
    out.precision(precision);
  }
  MeasuresFormatGuard(const MeasuresFormatGuard&) = delete;
  MeasuresFormatGuard& operator=(const MeasuresFormatGuard&) = delete;

private:
  std::ostream& out;
  std::ios_base::fmtflags flags;
  std::streamsize precision;
};

} // namespace

void ModelMeasures::saveImpl(std::ostream& stream) const
{
  // The member access f.field binds tighter than ->*, so this picks the field that the table entry
  // points to. loadImpl must read in exactly this order.
  for (const auto& f : MEASURE_INT64_FIELDS)
    BinIoUtils::writeInt64(stream, this->*f.field);
  BinIoUtils::writeDouble(stream, throughput);
  for (const auto& f : MEASURE_INT_FIELDS)
    BinIoUtils::writeInt32(stream, this->*f.field);
  BinIoUtils::writeInt32Vector(stream, rotations);
}

void ModelMeasures::loadImpl(std::istream& stream)
{
  // Starting from a copy means that whatever is not read below keeps its old value, so a new field
  // that is not saved needs a reset here and in fromJson.
  ModelMeasures loaded = *this;
  for (const auto& f : MEASURE_INT64_FIELDS)
    loaded.*f.field = BinIoUtils::readInt64(stream);
  loaded.throughput = BinIoUtils::readDouble(stream);
  for (const auto& f : MEASURE_INT_FIELDS)
    loaded.*f.field = BinIoUtils::readInt32(stream);
  loaded.rotations = BinIoUtils::readInt32Vector(stream, MAX_ROTATIONS);
  // Estimates of the search only: a loaded profile has none.
  loaded.predictMemory = -1;
  loaded.loopIterationMemory.clear();
  loaded.loopIterationLevelledMemory.clear();
  loaded.parallelLoopsMarked = false;
  loaded.encryptionLoopIterations = -1;
  loaded.levelledPeakMemory = -1;
  loaded.runMemory = -1;
  loaded.runAddressSpace = -1;
  // Zero rather than -1, as this is an amount of bytes already mapped, and none is known for a
  // loaded profile.
  loaded.searchLeftMapped = 0;
  loaded.runContextMemory = -1;
  loaded.pricedBatches = 1;
  *this = std::move(loaded);
}

void ModelMeasures::toJson(JsonWrapper& jw, const std::string& prefix) const
{
  always_assert(jw.isInitialized());
  // The prefix is joined to the key with no separator: "m." gives "m.latency", while "m" gives
  // "mlatency".
  for (const auto& f : MEASURE_INT64_FIELDS)
    jw.setInt64(prefix + f.key, this->*f.field);
  jw.setDouble(prefix + "throughput", throughput);
  for (const auto& f : MEASURE_INT_FIELDS)
    jw.setInt(prefix + f.key, this->*f.field);
}

void ModelMeasures::fromJson(const JsonWrapper& jw, const std::string& prefix)
{
  always_assert(jw.isInitialized());
  ModelMeasures loaded = *this;
  for (const auto& f : MEASURE_INT64_FIELDS)
    loaded.*f.field = jw.getInt64(prefix + f.key);
  // Read apart from the tables because it is the only double.
  loaded.throughput = jw.getDouble(prefix + "throughput");
  for (const auto& f : MEASURE_INT_FIELDS)
    loaded.*f.field = jw.getInt(prefix + f.key);
  // Same resets as in loadImpl; the two lists have to stay in step. The rotations are left alone
  // because the JSON form does not carry them.
  loaded.predictMemory = -1;
  loaded.loopIterationMemory.clear();
  loaded.loopIterationLevelledMemory.clear();
  loaded.parallelLoopsMarked = false;
  loaded.encryptionLoopIterations = -1;
  loaded.levelledPeakMemory = -1;
  loaded.runMemory = -1;
  loaded.runAddressSpace = -1;
  loaded.searchLeftMapped = 0;
  loaded.runContextMemory = -1;
  loaded.pricedBatches = 1;
  *this = std::move(loaded);
}

void ModelMeasures::printMeasure(std::ostream& out, const std::string& label, int64_t value)
{
  // Only -1 is skipped; a measured 0 is printed.
  if (value == -1)
    return;
  // The cast avoids integer division: 1500000 microseconds print as 1.50 under debugPrint's
  // format, not as 1.
  out << label << ": " << static_cast<double>(value) / 1000000 << std::endl;
}

void ModelMeasures::printMemory(std::ostream& out, const std::string& label, int64_t bytes)
{
  if (bytes == -1)
    return;
  out << label << ": " << MemoryUtils::formatMebibytes(bytes) << std::endl;
}

void ModelMeasures::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "Model measures", title);
  out << std::endl;
  // Declared before the format changes, so the caller's stream gets its settings back on leaving
  // the function, even by an exception.
  const MeasuresFormatGuard guard(out);
  // With fixed, the precision counts decimals instead of significant digits: 1234.567 prints as
  // 1234.57 rather than 1.2e+03.
  out << std::fixed;
  out.precision(2);
  out << "Required bootstrap operations: " << bootstraps << std::endl;
  printMeasure(out, "Estimated predict CPU time (s)", predictCpuTime);
  printMeasure(out, "Estimated fit CPU time (s)", fitCpuTime);
  printMeasure(out, "Estimated init model CPU time (s)", initModelCpuTime);
  printMeasure(out, "Estimated decrypt model CPU time (s)", decryptModelCpuTime);
  printMeasure(out, "Estimated encrypt input CPU time (s)", encryptInputCpuTime);
  printMeasure(out, "Estimated decrypt AES input CPU time (s)", decryptAesInputCpuTime);
  printMeasure(out, "Estimated pack AES input CPU time (s)", packAesInputCpuTime);
  printMeasure(out, "Estimated adjust generically-packed input CPU time (s)", adjustGenericInputCpuTime);
  printMeasure(out, "Estimated decrypt output CPU time (s)", decryptOutputCpuTime);
  // Exact comparison works because -1.0 is stored exactly in a double.
  if (throughput != -1.0)
    out << "Estimated throughput (samples/s): " << throughput << std::endl;
  printMemory(out, "Estimated model memory", modelMemory);
  printMemory(out, "Estimated input memory", inputMemory);
  printMemory(out, "Estimated output memory", outputMemory);
  printMemory(out, "Estimated context memory", contextMemory);
  // The address space and batch count only qualify the run memory, so they appear on its line or
  // not at all. A loaded profile has -1 here and prints none of them.
  if (runMemory != -1) {
    out << "Estimated run memory: " << MemoryUtils::formatMebibytes(runMemory);
    if (runAddressSpace != -1)
      out << " (" << MemoryUtils::formatMebibytes(runAddressSpace) << " of address space)";
    if (pricedBatches > 1)
      out << ", holding the inputs and outputs of " << pricedBatches << " batches";
    out << std::endl;
  }
  // The total decides for the whole group: without it the four parts stay hidden even if measured,
  // and with it each part still drops out on its own -1.
  if (latency != -1) {
    printMeasure(out, "Estimated client-side latency (s)", clientLatency);
    printMeasure(out, "Estimated server-side latency (s)", serverLatency);
    printMeasure(out, "Estimated client-side upload time (s)", clientUploadTime);
    printMeasure(out, "Estimated server-side upload time (s)", serverUploadTime);
    printMeasure(out, "Estimated end-to-end inference latency (s)", latency);
  }
}

} // namespace orvane
