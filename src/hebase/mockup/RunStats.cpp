/*
 * Counts operations per device, operation type and chain index from many threads at once, and
 * turns the counts into time estimates with a table of measured values. Each thread writes to one
 * shard, created on first use, and readers add the shards up, so only the set of rotation offsets
 * needs a lock. Operation and object names form the keys into the table. A read or reset that
 * overlaps with counting does not see one single moment, so exact totals need the counting threads
 * to have finished.
 */
#include "hebase/mockup/RunStats.h"

#include "hebase/utils/PrintUtils.h"

#include <iomanip>
#include <stdexcept>

namespace orvane {

namespace {

// The key names, built once; function-local so that static initialisers of other files
// may use them.
const std::array<std::string, RunStats::NUM_OPERATION_TYPES>& operationTypeNames()
{
  // Indexed by OperationType, so the order must match the enum. A missing entry would compile and
  // leave an empty name at the end. The names are also part of the measurement keys, so renaming
  // one stops its stored times from being found.
  static const std::array<std::string, RunStats::NUM_OPERATION_TYPES> names = {"encode",       "encrypt",
                                                                               "decodeDouble", "decrypt",
                                                                               "cCopy",        "addRaw",
                                                                               "subRaw",       "addPlainRaw",
                                                                               "subPlainRaw",  "negate",
                                                                               "relinearize",  "rotate",
                                                                               "multiplyRaw",  "multiplyPlainRaw",
                                                                               "squareRaw",    "rescaleRaw",
                                                                               "bootstrap",    "bootstrapReal",
                                                                               "conjugate",    "multiplyImaginaryUnit",
                                                                               "cSave",        "cLoad",
                                                                               "pSave",        "pLoad",
                                                                               "toDevice"};
  return names;
}

const std::array<std::string, RunStats::NUM_OBJECT_TYPES>& objectTypeNames()
{
  // Indexed by ObjectType under the same rule, and used in the size keys.
  static const std::array<std::string, RunStats::NUM_OBJECT_TYPES> names = {
      "context", "contextBs", "contextBsDefaultRot", "rotationKey", "rotationKeyBs", "ctile", "ptile", "ptileConstant"};
  return names;
}

// Name printed by debugPrint: the key name without a trailing "Raw", "copy" for "cCopy".
std::string printedName(int op)
{
  const std::string& name = operationTypeNames()[op];
  if (name == "cCopy")
    return "copy";
  // Turns "multiplyPlainRaw" into "multiplyPlain"; the keys keep the full name.
  if (name.size() > 3 && name.compare(name.size() - 3, 3, "Raw") == 0)
    return name.substr(0, name.size() - 3);
  return name;
}

// Each thread gets the next shard in turn, so a pool of up to NUM_SHARDS threads counts
// without sharing a counter.
std::atomic<unsigned> nextShard{0};

} // namespace

RunStats::RunStats(int numSlots, const std::vector<int>& rotationSteps) : numSlots(numSlots)
{
  // Initialised through a modifiable pointer, then stored as pointer to const, so counting threads
  // can only read it.
  auto mapper = std::make_shared<RotateDependencyMapper>();
  mapper->init(numSlots, rotationSteps);
  rotateMapper = std::move(mapper);
}

RunStats::RunStats(std::shared_ptr<const RotateDependencyMapper> mapper) : rotateMapper(std::move(mapper))
{
  if (!rotateMapper || !rotateMapper->isInitialized())
    throw std::invalid_argument("RunStats needs an initialised rotation mapper");
  // Taken from the mapper, so that the time keys and the rotation steps refer to the same slot
  // count.
  numSlots = rotateMapper->getNumSlots();
}

RunStats::~RunStats()
{
  // Shards that were never used are null, which delete ignores. No thread may still be counting at
  // this point.
  for (auto& s : shards)
    delete s.load();
}

void RunStats::resetAll()
{
  // Shards are zeroed but not freed, because another thread may be holding a reference from
  // localShard.
  for (auto& shardPtr : shards) {
    Shard* shard = shardPtr.load(std::memory_order_acquire);
    if (shard == nullptr)
      continue;
    for (auto& c : shard->counters)
      c.store(0, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(shard->rotationsMutex);
    shard->rotations.clear();
  }
  // -1 stands for no chain index seen yet, the state addChainIndex tests for.
  minChainIndex.store(-1);
  maxChainIndex.store(-1);
}

void RunStats::validateDevice(DeviceType device)
{
  if (device < 0 || device >= NUM_DEVICE_TYPES)
    throw std::out_of_range("RunStats: device type out of range: " + std::to_string(device));
}

void RunStats::validateOperation(OperationType op)
{
  if (op < 0 || op >= NUM_OPERATION_TYPES)
    throw std::out_of_range("RunStats: operation type out of range: " + std::to_string(op));
}

void RunStats::validateChainIndex(int chainIndex)
{
  if (chainIndex < 0 || chainIndex > MAX_CHAIN_INDEX)
    throw std::out_of_range("RunStats: chain index out of range: " + std::to_string(chainIndex));
}

RunStats::Shard& RunStats::localShard()
{
  // The index belongs to the thread, not to this object: a thread uses the same shard number in
  // every RunStats. Beyond NUM_SHARDS threads the numbers repeat and threads share a shard, which
  // stays correct because the counters are atomic and the rotation set is locked.
  thread_local const unsigned shardIndex = nextShard.fetch_add(1, std::memory_order_relaxed) % NUM_SHARDS;
  std::atomic<Shard*>& slot = shards[shardIndex];
  Shard* shard = slot.load(std::memory_order_acquire);
  if (shard != nullptr)
    return *shard;
  // First count of this shard: publish a zeroed shard, or use the one another thread won with.
  auto fresh = std::make_unique<Shard>();
  // On success the array takes ownership, and the destructor deletes the shard. On failure the
  // exchange loads the winner's pointer into shard, and the unused fresh one is freed on return.
  if (slot.compare_exchange_strong(shard, fresh.get(), std::memory_order_acq_rel))
    return *fresh.release();
  return *shard;
}

int64_t RunStats::mergedCount(int device, int op, int chainIndex) const
{
  // The arguments are not checked here, so callers must pass values already in range.
  const int idx = counterIndex(device, op, chainIndex);
  int64_t sum = 0;
  for (const auto& shardPtr : shards)
    if (const Shard* shard = shardPtr.load(std::memory_order_acquire))
      sum += shard->counters[idx].load(std::memory_order_relaxed);
  return sum;
}

void RunStats::increaseOpCounter(OperationType op, int chainIndex, DeviceType device, int count)
{
  // All three checks come before the index is computed, since an out-of-range value would address
  // a wrong counter.
  validateDevice(device);
  validateOperation(op);
  validateChainIndex(chainIndex);
  localShard().counters[counterIndex(device, op, chainIndex)].fetch_add(count, std::memory_order_relaxed);
}

void RunStats::increaseRotationCounter(int offset, int chainIndex, DeviceType device)
{
  // The mapper is read-only after construction; ask it before touching anything.
  const int numRotations = rotateMapper->getNumComposedRotations(offset);
  validateDevice(device);
  validateChainIndex(chainIndex);
  Shard& shard = localShard();
  {
    std::lock_guard<std::mutex> lock(shard.rotationsMutex);
    // The set keeps the offset as requested, while the counter below grows by the rotations it is
    // composed of. An offset made from two steps appears once in getRotations but adds 2 to
    // ROTATE.
    shard.rotations.insert(offset);
  }
  shard.counters[counterIndex(device, ROTATE, chainIndex)].fetch_add(numRotations, std::memory_order_relaxed);
}

std::vector<int> RunStats::getRotations() const
{
  // The set removes offsets that several shards recorded and sorts the result: {1, 4} and {-2, 4}
  // give -2, 1, 4.
  std::set<int> merged;
  for (const auto& shardPtr : shards) {
    Shard* shard = shardPtr.load(std::memory_order_acquire);
    if (shard == nullptr)
      continue;
    std::lock_guard<std::mutex> lock(shard->rotationsMutex);
    merged.insert(shard->rotations.begin(), shard->rotations.end());
  }
  return {merged.begin(), merged.end()};
}

void RunStats::addChainIndex(int chainIndex)
{
  // Lock-free minimum and maximum: most calls only read, since the range settles early.
  int cur = minChainIndex.load(std::memory_order_relaxed);
  // A failed exchange reloads cur, so the test runs again and the loop ends once another thread
  // has stored a value at least as low. Starting from -1, the indexes 5, 3, 7 leave a minimum of 3
  // and a maximum of 7.
  while ((cur == -1 || chainIndex < cur) &&
         !minChainIndex.compare_exchange_weak(cur, chainIndex, std::memory_order_relaxed)) {}
  cur = maxChainIndex.load(std::memory_order_relaxed);
  while ((cur == -1 || chainIndex > cur) &&
         !maxChainIndex.compare_exchange_weak(cur, chainIndex, std::memory_order_relaxed)) {}
}

int RunStats::getMinChainIndex() const { return minChainIndex.load(); }

int RunStats::getMaxChainIndex() const { return maxChainIndex.load(); }

int64_t RunStats::getOperationCount(OperationType op, int chainIndex) const
{
  validateOperation(op);
  validateChainIndex(chainIndex);
  int64_t sum = 0;
  for (int d = 0; d < NUM_DEVICE_TYPES; ++d)
    sum += mergedCount(d, op, chainIndex);
  return sum;
}

int64_t RunStats::getOperationCount(OperationType op) const
{
  validateOperation(op);
  int64_t sum = 0;
  for (int d = 0; d < NUM_DEVICE_TYPES; ++d)
    for (int c = 0; c < NUM_CHAIN_INDEXES; ++c)
      sum += mergedCount(d, op, c);
  return sum;
}

int64_t RunStats::getOperationTotalCpuTime(const Measures& measures, OperationType op, int chainIndexOffset) const
{
  validateOperation(op);
  int64_t total = 0;
  for (int d = 0; d < NUM_DEVICE_TYPES; ++d) {
    const DeviceType device = static_cast<DeviceType>(d);
    for (int c = 0; c < NUM_CHAIN_INDEXES; ++c) {
      const int64_t n = mergedCount(d, op, c);
      // Combinations that never ran need no measurement.
      if (n <= 0)
        continue;
      if (c < chainIndexOffset)
        throw std::runtime_error("The given chain index offset " + std::to_string(chainIndexOffset) +
                                 " is too large. Some operations have been executed with a chain index " +
                                 std::to_string(c) + " which is smaller than this chain index offset.");
      // The offset shifts the executed index down to the measured one: 3 operations at index 6
      // with offset 2 use the time for index 4, and a time of 50 adds 150. Rotation counts are
      // composed steps, so their time is per step.
      const auto it = measures.find(getTimeKey(op, c - chainIndexOffset, numSlots, device));
      if (it != measures.end()) {
        total += n * it->second;
        continue;
      }
      // Measured, but not at this chain index: no estimate.
      const std::string fallbackKey = getTimeKey(op, 1, numSlots, device);
      // Index 1 serves only as a probe for whether the operation was measured at all. If so, -1
      // replaces the whole sum, including what was already added; if not, the call throws.
      if (measures.count(fallbackKey) > 0)
        return -1;
      throw std::runtime_error("Error retrieving CPU time for key " + fallbackKey);
    }
  }
  return total;
}

int64_t RunStats::getTotalCpuTime(const Measures& measures, int chainIndexOffset) const
{
  int64_t total = 0;
  for (int op = 0; op < NUM_OPERATION_TYPES; ++op) {
    const int64_t t = getOperationTotalCpuTime(measures, static_cast<OperationType>(op), chainIndexOffset);
    // -1 means no estimate and must be passed on, since adding it would just make the total
    // slightly too small.
    if (t == -1)
      return -1;
    total += t;
  }
  return total;
}

const std::string& RunStats::getOperationTypeName(OperationType op)
{
  validateOperation(op);
  return operationTypeNames()[op];
}

const std::string& RunStats::getObjectTypeName(ObjectType type)
{
  if (type < 0 || type >= NUM_OBJECT_TYPES)
    throw std::out_of_range("RunStats: object type out of range: " + std::to_string(type));
  return objectTypeNames()[type];
}

std::string RunStats::getTimeKey(OperationType op, int chainIndex, int numSlots, DeviceType device)
{
  // For example "time.addRaw.8192.3", or "time_gpu.addRaw.8192.3" on the GPU. The measurement
  // table must use exactly this spelling.
  return std::string(device == DEVICE_GPU ? "time_gpu" : "time") + "." + getOperationTypeName(op) + "." +
         std::to_string(numSlots) + "." + std::to_string(chainIndex);
}

std::string RunStats::getSizeKey(ObjectType type, int chainIndex, int numSlots)
{
  return "size." + getObjectTypeName(type) + "." + std::to_string(numSlots) + "." + std::to_string(chainIndex);
}

long long RunStats::getOperationTime(const Measures& measures, OperationType op, int chainIndex, int numSlots,
                                     DeviceType device)
{
  const std::string key = getTimeKey(op, chainIndex, numSlots, device);
  const auto it = measures.find(key);
  if (it == measures.end())
    throw std::runtime_error("Key doesn't exists. Key: " + key);
  return it->second;
}

long long RunStats::getObjectSize(const Measures& measures, ObjectType type, int chainIndex, int numSlots)
{
  // A missing key throws std::out_of_range from at, unlike getOperationTime, whose
  // std::runtime_error names the key.
  return measures.at(getSizeKey(type, chainIndex, numSlots));
}

long long RunStats::getObjectMemory(const Measures& measures, ObjectType type, int chainIndex, int numSlots)
{
  if (type == PTILE) {
    // A ptile is taken as half the ctile size at the same chain index and slot count, so 1000
    // gives 500. Its own measured size is used only when the ctile entry is missing.
    const auto ctile = measures.find(getSizeKey(CTILE, chainIndex, numSlots));
    if (ctile != measures.end())
      return ctile->second / 2;
  }
  return getObjectSize(measures, type, chainIndex, numSlots);
}

void RunStats::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "Run stats", title);
  out << std::endl;
  for (int op = 0; op < NUM_OPERATION_TYPES; ++op) {
    const int64_t count = getOperationCount(static_cast<OperationType>(op));
    if (count == 0)
      continue;
    // The widths are minimums: a longer name such as "multiplyImaginaryUnit" is printed in full
    // and pushes its count to the right.
    out << std::left << std::setw(15) << printedName(op) << std::right << ": " << std::setw(4) << count << std::endl;
  }
}

} // namespace orvane
