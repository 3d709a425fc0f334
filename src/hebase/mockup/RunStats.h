#pragma once

#include "hebase/RotateDependencyMapper.h"
#include "hebase/utils/DeviceType.h"
#include "hebase/utils/Printable.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace orvane {

/// RunStats counts what a simulated HE run did: operations per type, chain index and
/// device, the rotation offsets used and the basic rotations they cost, and the range of
/// chain indexes reached. With a map of measured per-operation costs it estimates the
/// CPU time of the run and gives object sizes.
///
/// Counting is safe from any number of threads and scales with them: each thread counts
/// into its own shard of atomic counters and rotation offsets (allocated on the thread's
/// first count), and readers merge the shards. A read taken while other threads still
/// count is not a consistent snapshot.
class RunStats : public Printable
{
public:
  /// OperationType names a counted operation; getOperationTypeName gives its key name.
  enum OperationType : unsigned int
  {
    ENCODE = 0,
    ENCRYPT = 1,
    DECODE_DOUBLE = 2,
    DECRYPT = 3,
    C_COPY = 4,
    ADD_RAW = 5,
    SUB_RAW = 6,
    ADD_PLAIN_RAW = 7,
    SUB_PLAIN_RAW = 8,
    NEGATE = 9,
    RELINEARIZE = 10,
    ROTATE = 11,
    MULTIPLY_RAW = 12,
    MULTIPLY_PLAIN_RAW = 13,
    SQUARE_RAW = 14,
    RESCALE_RAW = 15,
    BOOTSTRAP = 16,
    BOOTSTRAP_REAL = 17,
    CONJUGATE = 18,
    MULTIPLY_IMAGINARY_UNIT = 19,
    C_SAVE = 20,
    C_LOAD = 21,
    P_SAVE = 22,
    P_LOAD = 23,
    TO_DEVICE = 24,
  };

  /// ObjectType names an object whose size is measured; getObjectTypeName gives its key name.
  enum ObjectType : unsigned int
  {
    CONTEXT = 0,
    CONTEXT_BS = 1,
    CONTEXT_BS_DEFAULT_ROT = 2,
    ROTATION_KEY = 3,
    ROTATION_KEY_BS = 4,
    CTILE = 5,
    PTILE = 6,
    /// A plaintext tile holding one value in every slot (a backend may keep it compact).
    PTILE_CONSTANT = 7,
  };

  /// Measures map: key (see getTimeKey, getSizeKey) to microseconds or bytes.
  using Measures = std::map<std::string, long long>;

  static constexpr int NUM_DEVICE_TYPES = 2;
  static constexpr int NUM_OPERATION_TYPES = 25;
  static constexpr int NUM_OBJECT_TYPES = 8;
  /// Chain indexes 0 to MAX_CHAIN_INDEX are counted.
  static constexpr int MAX_CHAIN_INDEX = 100;

  /// Builds empty statistics for a slot count and the available rotation steps.
  /// @param numSlots      Slot count; also part of the measure keys.
  /// @param rotationSteps Rotation steps from which rotations are composed.
  /// @throws std::invalid_argument when numSlots < 1 (from the rotation mapper).
  RunStats(int numSlots, const std::vector<int>& rotationSteps);
  /// Builds empty statistics for the mapper's slot count that compose rotations with the mapper
  /// (shared and read only: the statistics of one context's successive steps share its mapper).
  /// @throws std::invalid_argument for a null or uninitialised mapper.
  explicit RunStats(std::shared_ptr<const RotateDependencyMapper> rotateMapper);
  ~RunStats() override;
  RunStats(const RunStats&) = delete;
  RunStats& operator=(const RunStats&) = delete;

  /// Sets every counter to 0, empties the rotation set, and sets the chain-index range to -1.
  void resetAll();

  /// Adds count to the counter of a device, operation type and chain index.
  /// @throws std::out_of_range for a device, operation type or chain index out of range
  ///         (nothing is changed).
  void increaseOpCounter(OperationType op, int chainIndex, DeviceType device, int count);

  /// Adds the number of basic rotations composing offset to the "rotate" counter of a device
  /// and chain index, and records offset (unreduced) in the rotation set.
  /// @throws std::runtime_error when the rotation steps cannot compose offset;
  ///         std::out_of_range for a device or chain index out of range (nothing is changed).
  void increaseRotationCounter(int offset, int chainIndex, DeviceType device);

  /// Returns the distinct rotation offsets recorded, ascending.
  std::vector<int> getRotations() const;

  /// Widens the recorded chain-index range to include chainIndex.
  void addChainIndex(int chainIndex);

  /// Returns the lowest chain index recorded, or -1.
  int getMinChainIndex() const;
  /// Returns the highest chain index recorded, or -1.
  int getMaxChainIndex() const;

  /// Returns the count of an operation at a chain index, summed over the devices.
  /// @throws std::out_of_range for an operation type or chain index out of range.
  int64_t getOperationCount(OperationType op, int chainIndex) const;
  /// Returns the count of an operation summed over devices and chain indexes.
  /// @throws std::out_of_range for an operation type out of range.
  int64_t getOperationCount(OperationType op) const;

  /// Returns the estimated CPU time of all counts of one operation, each priced at its chain
  /// index minus chainIndexOffset; -1 when the operation is measured only at other chain indexes.
  /// @param measures         Measures map.
  /// @param op               Operation type.
  /// @param chainIndexOffset Amount by which the counted chain indexes exceed the real ones.
  /// @throws std::runtime_error "The given chain index offset ..." when a count lies below the
  ///         offset, or "Error retrieving CPU time for key <key>" when the operation is not measured.
  int64_t getOperationTotalCpuTime(const Measures& measures, OperationType op, int chainIndexOffset = 0) const;

  /// Returns the sum of getOperationTotalCpuTime over all operation types, or -1 when any is -1.
  /// @throws std::runtime_error as getOperationTotalCpuTime.
  int64_t getTotalCpuTime(const Measures& measures, int chainIndexOffset = 0) const;

  /// Returns the key name of an operation type ("multiplyRaw").
  /// @throws std::out_of_range for a value out of range.
  static const std::string& getOperationTypeName(OperationType op);
  /// Returns the key name of an object type ("ctile").
  /// @throws std::out_of_range for a value out of range.
  static const std::string& getObjectTypeName(ObjectType type);

  /// Returns "time" (or "time_gpu") "." op "." numSlots "." chainIndex.
  static std::string getTimeKey(OperationType op, int chainIndex, int numSlots, DeviceType device = DEVICE_CPU);
  /// Returns "size." type "." numSlots "." chainIndex.
  static std::string getSizeKey(ObjectType type, int chainIndex, int numSlots);

  /// Returns the measured time of an operation.
  /// @throws std::runtime_error "Key doesn't exists. Key: <key>".
  static long long getOperationTime(const Measures& measures, OperationType op, int chainIndex, int numSlots,
                                    DeviceType device = DEVICE_CPU);
  /// Returns the measured size of an object.
  /// @throws std::out_of_range when the key is missing.
  static long long getObjectSize(const Measures& measures, ObjectType type, int chainIndex, int numSlots);
  /// Returns the bytes an object holds in memory: its measured size, except for a plaintext tile,
  /// whose measured (saved) form is compressed while in memory it holds one of the two polynomials
  /// of a ciphertext tile: half the ciphertext tile's size at the same chain index, when measured.
  /// @throws std::out_of_range when the key is missing.
  static long long getObjectMemory(const Measures& measures, ObjectType type, int chainIndex, int numSlots);

  /// Prints "Run stats" and the title, then one line per operation type counted.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

private:
  static constexpr int NUM_CHAIN_INDEXES = MAX_CHAIN_INDEX + 1;
  static constexpr int NUM_COUNTERS = NUM_DEVICE_TYPES * NUM_OPERATION_TYPES * NUM_CHAIN_INDEXES;
  /// Number of shards; threads beyond it share shards (still correct, atomics).
  static constexpr int NUM_SHARDS = 16;

  /// Shard is the part of the statistics one thread writes.
  struct alignas(64) Shard
  {
    std::array<std::atomic<int64_t>, NUM_COUNTERS> counters;
    std::mutex rotationsMutex;
    std::set<int> rotations;
  };

  std::shared_ptr<const RotateDependencyMapper> rotateMapper;
  int numSlots;
  /// Shards, allocated on first use; owned (deleted by the destructor).
  std::array<std::atomic<Shard*>, NUM_SHARDS> shards{};
  std::atomic<int> minChainIndex{-1};
  std::atomic<int> maxChainIndex{-1};

  static int counterIndex(int device, int op, int chainIndex)
  {
    return (device * NUM_OPERATION_TYPES + op) * NUM_CHAIN_INDEXES + chainIndex;
  }
  static void validateDevice(DeviceType device);
  static void validateOperation(OperationType op);
  static void validateChainIndex(int chainIndex);
  /// Returns the shard of the calling thread, allocating it on first use.
  Shard& localShard();
  /// Returns the merged counter of a device, operation type and chain index.
  int64_t mergedCount(int device, int op, int chainIndex) const;
};

} // namespace orvane
