/*
 * Turns a profile into JSON text and back, in memory or through a file. Both readers end in
 * fromText, where readJson fills a copy of the profile that replaces the object once the last key
 * has been read. toString and readJson mirror each other key by key, so a field added to one needs
 * the same key and type in the other.
 */
#include "ai/profile/HeProfile.h"

#include "hebase/utils/AtomicFileWriter.h"
#include "hebase/utils/FileUtils.h"
#include "hebase/utils/JsonWrapper.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace orvane {

namespace {

const std::string PROFILE_LOAD_FAILED = "Loading HE profile from string failed";

} // namespace

std::string HeProfile::toString() const
{
  JsonWrapper jw;
  jw.init();
  heConfReq.toJson(jw, "he_conf_req.");
  measures.toJson(jw, "measures.");
  jw.setString("context_name", contextName);
  jw.setBool("fit_mode", fitMode);
  // Only the tile sizes: the text form does not carry original sizes or packing flags.
  jw.setDimImt("tile_layout.num_dims", tileLayout.getNumDims());
  // Keys count from 1 while getDim counts from 0: tile sizes 8 and 4 are written as num_dims 2, t1
  // 8 and t2 4.
  for (int i = 1; i <= tileLayout.getNumDims(); ++i)
    jw.setDimImt("tile_layout.t" + std::to_string(i), tileLayout.getDim(i - 1).getTileSize());
  jw.setString("mode_name", modeName);
  jw.setInt("optimal_batch_size", optimalBatchSize);
  jw.setBool("model_encrypted", isModelEncrypted);
  jw.setBool("circuit_optimization", circuitOptimization);
  jw.setString("circuit_scheduling_strategy", circuitSchedulingStrategy);
  jw.setInt("circuit_num_threads", circuitNumThreads);
  jw.setInt64("circuit_memory_limit", circuitMemoryLimit);
  jw.setInt("circuit_gpu_workers", circuitGpuWorkers);
  jw.setInt64("circuit_gpu_memory_limit", circuitGpuMemoryLimit);
  // Enums go out as their integer values, so renumbering LazyMode or DeviceType would change the
  // meaning of texts already saved.
  jw.setInt("lazy_mode", lazyMode);
  jw.setString("lazy_load_dir", lazyLoadDir);
  jw.setInt("base_chain_index", baseChainIndex);
  jw.setBool("use_aes_inputs", useAesInputs);
  jw.setBool("use_generic_packing_inputs", useGenericPackingInputs);
  jw.setInt("optimized_device", optimizedDevice);
  jw.setBool("hybrid_device_utilization", hybridDeviceUtilization);
  return jw.toString();
}

void HeProfile::readJson(const std::string& text, const std::string& sourceName)
{
  JsonWrapper jw;
  jw.load(text, sourceName);
  heConfReq.fromJson(jw, "he_conf_req.");
  measures.fromJson(jw, "measures.");
  contextName = jw.getString("context_name");
  fitMode = jw.getBool("fit_mode");
  const int numDims = jw.getDimInt("tile_layout.num_dims");
  // The count comes from the text and drives the loop below, so it is bounded first; 0 gives a
  // layout without dimensions.
  if (numDims < 0 || numDims > TTShape::MAX_LOADED_DIMS)
    throw std::runtime_error("Invalid number of tile layout dimensions: " + std::to_string(numDims));
  // Built apart because the copy still holds the previous layout, and addDim on that would append
  // to its dimensions.
  TTShape layout;
  for (int i = 1; i <= numDims; ++i)
    layout.addDim(TTDim(-1, jw.getDimInt("tile_layout.t" + std::to_string(i)), 1, false, false, false));
  tileLayout = std::move(layout);
  modeName = jw.getString("mode_name");
  optimalBatchSize = checkedBatchSize(jw.getInt("optimal_batch_size"));
  isModelEncrypted = jw.getBool("model_encrypted");
  circuitOptimization = jw.getBool("circuit_optimization");
  circuitSchedulingStrategy = jw.getString("circuit_scheduling_strategy");
  circuitNumThreads = jw.getInt("circuit_num_threads");
  circuitMemoryLimit = jw.getInt64("circuit_memory_limit");
  circuitGpuWorkers = jw.getInt("circuit_gpu_workers");
  circuitGpuMemoryLimit = jw.getInt64("circuit_gpu_memory_limit");
  lazyMode = checkedLazyMode(jw.getInt("lazy_mode"));
  lazyLoadDir = jw.getString("lazy_load_dir");
  baseChainIndex = jw.getInt("base_chain_index");
  useAesInputs = jw.getBool("use_aes_inputs");
  useGenericPackingInputs = jw.getBool("use_generic_packing_inputs");
  optimizedDevice = checkedDevice(jw.getInt("optimized_device"));
  hybridDeviceUtilization = jw.getBool("hybrid_device_utilization");
}

void HeProfile::fromString(const std::string& text) { fromText(text, ""); }

void HeProfile::fromText(const std::string& text, const std::string& sourceName)
{
  HeProfile loaded = *this;
  try {
    loaded.readJson(text, sourceName);
  } catch (const std::exception& e) {
    throw std::runtime_error(PROFILE_LOAD_FAILED + ": " + e.what());
  } catch (...) {
    throw std::runtime_error(PROFILE_LOAD_FAILED + ": unknown exception");
  }
  *this = std::move(loaded);
}

void HeProfile::toJsonFile(const std::string& path) const
{
  // Made before the file is opened, so a failure while building the text touches nothing on disk.
  const std::string text = toString();
  // Written beside the file and renamed over it when complete: a failed write leaves no file.
  AtomicFileWriter out(path, 0666);
  // The constructor stays outside the try, so a failure to open keeps its own message instead of
  // becoming a write failure.
  try {
    out << text;
    out.commit();
  } catch (const std::exception&) {
    out.discard();
    throw std::runtime_error("Failed to write file " + path);
  }
}

void HeProfile::fromJsonFile(const std::string& path)
{
  // The file is read before fromText starts, so a read error arrives without the load-failed
  // prefix, while JSON errors carry the prefix and are given the path.
  fromText(FileUtils::readFile(path, SETTINGS_READ_LIMIT), path);
}

} // namespace orvane
