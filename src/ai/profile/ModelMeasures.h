#pragma once

#include "hebase/utils/Saveable.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

class JsonWrapper;

/// ModelMeasures holds what the profile optimiser estimated for one candidate configuration by
/// simulating a whole run: CPU times of every client and server step (microseconds), memory sizes
/// (bytes), latencies and upload times (microseconds), throughput (samples per second), the chain
/// indexes the model consumes, the bootstraps it needs and the rotation offsets it performs.
/// Every scalar is -1 while not measured. Stored in every HeProfile; belongs to no context.
/// Saved as "ModelMeasures" (loadable without a context); the JSON form leaves out the rotations.
class ModelMeasures : public Saveable
{
public:
  /// Most rotation offsets that loadImpl reads.
  static constexpr int MAX_ROTATIONS = 100000;

  int64_t predictCpuTime = -1;
  int64_t fitCpuTime = -1;
  int64_t initModelCpuTime = -1;
  int64_t decryptModelCpuTime = -1;
  int64_t encryptInputCpuTime = -1;
  int64_t decryptAesInputCpuTime = -1;
  int64_t packAesInputCpuTime = -1;
  int64_t adjustGenericInputCpuTime = -1;
  int64_t decryptOutputCpuTime = -1;
  int64_t modelMemory = -1;
  int64_t inputMemory = -1;
  int64_t outputMemory = -1;
  int64_t contextMemory = -1;
  int64_t clientLatency = -1;
  int64_t serverLatency = -1;
  int64_t clientUploadTime = -1;
  int64_t serverUploadTime = -1;
  /// End-to-end latency of one inference.
  int64_t latency = -1;
  double throughput = -1.0;
  int chainIndexConsumedByModel = -1;
  int chainIndexConsumedTotal = -1;
  /// Bootstrap operations required.
  int bootstraps = -1;
  /// Distinct rotation offsets of the simulated run, ascending.
  std::vector<int32_t> rotations;
  /// Bytes of the ciphertexts alive at once at the peak of the simulated prediction or training
  /// (inputs, intermediates, outputs, encrypted weights), each priced at the inputs' chain index.
  /// Neither saved nor printed.
  int64_t predictMemory = -1;
  /// For each size of the parallel loops of the simulated prediction or training (their iterations,
  /// ascending), the bytes that one of their iterations adds at its peak (beyond what it keeps at its
  /// end, its part of the loop's output, where the simulation saw every parallel loop of a prediction,
  /// or in a fit that does not bootstrap), each ciphertext at its own chain index and a product before
  /// relinearisation as three polynomials: a loop of n iterations
  /// on T threads holds min(n, T) - 1 of them besides the one the simulation counts. Neither saved
  /// nor printed.
  std::vector<std::pair<int, int64_t>> loopIterationMemory;
  /// For each size of the parallel loops, as loopIterationMemory, the bytes of the buffers that one
  /// of their iterations added, summed over the buffer sizes at the most of each it added at once
  /// (TrackingContext::getLoopIterationLevelledMemory): what each further thread's iterations leave
  /// in the engine's pool, which hands a block out again only for a request of its size. Neither
  /// saved nor printed.
  std::vector<std::pair<int, int64_t>> loopIterationLevelledMemory;
  /// Whether every parallel loop of the simulated prediction or training that works on several
  /// ciphertexts at once marked its iterations (loopIterationMemory sees them all): none that may
  /// run on further threads unseen (TrackingContext::getRanUnmarkedLoop). Neither saved nor printed
  /// (false in a loaded profile).
  bool parallelLoopsMarked = false;
  /// The most iterations of the parallel loops that encrypted (or encoded) the simulated model and
  /// inputs, the outermost of each: a run of T threads encrypts on min(this, T) of them. -1 where a
  /// loop did not say or nothing was simulated (every thread may encrypt). Neither saved nor printed
  /// (-1 in a loaded profile).
  int encryptionLoopIterations = -1;
  /// Bytes of the ciphertexts of the simulated prediction or training summed over their chain
  /// indexes, at each the most alive at once: what the run's ciphertext blocks, live or kept freed
  /// for a request of their size, come to. Neither saved nor printed.
  int64_t levelledPeakMemory = -1;
  /// Bytes the whole run holds at once in one process: the context with its keys, the larger of the
  /// model with the inputs and outputs and of predictMemory with a plaintext model, the work buffers
  /// of every thread, and the freed blocks the engine keeps for reuse. Bounded by the
  /// inference-memory limit, or by what the process may use. Printed, not saved (-1 in a loaded
  /// profile).
  int64_t runMemory = -1;
  /// Bytes the whole run maps at once: the run memory less the freed blocks the engine's pool
  /// keeps, which it gives back when a mapping fails. Bounded by what the address-space and data
  /// limits leave the process. Printed with the run memory, not saved (-1 in a loaded profile).
  int64_t runAddressSpace = -1;
  /// Bytes that compile's search left mapped in this process, which runAddressSpace counts: mapped
  /// before the run begins. Not saved (0 in a loaded profile).
  int64_t searchLeftMapped = 0;
  /// Bytes of the context that the run memory and address space count: contextMemory and the tables
  /// the engine's context holds besides its keys. Not saved (-1 in a loaded profile).
  int64_t runContextMemory = -1;
  /// The batches of the profile's batch size whose encrypted inputs and outputs the run memory
  /// holds at once: those that the samples compile was told to optimise for fill (a prediction
  /// cuts them so), else 1. Not saved (1 in a loaded profile).
  int pricedBatches = 1;

  ModelMeasures() = default;
  ~ModelMeasures() override = default;
  ModelMeasures(const ModelMeasures&) = default;
  ModelMeasures& operator=(const ModelMeasures&) = default;

  /// Returns -1: measures belong to no context.
  int getContextId() const override { return -1; }
  /// Returns "ModelMeasures".
  std::string getClassNameImpl() const override { return "ModelMeasures"; }
  /// Writes the eighteen int64 fields, throughput, the three int32 fields and the rotations.
  void saveImpl(std::ostream& stream) const override;
  /// Reads the body into a temporary and takes it when complete; predictMemory, loopIterationMemory,
  /// loopIterationLevelledMemory, runMemory, runAddressSpace and runContextMemory, which are not
  /// saved, become -1 or empty (pricedBatches 1).
  /// @throws std::runtime_error on a truncated stream or more than MAX_ROTATIONS rotations; the
  ///         measures are then unchanged.
  void loadImpl(std::istream& stream) override;

  /// Sets the 22 scalar keys under the prefix ("predict_cpu_time", ..., "bootstraps").
  /// @throws assert_error when jw is not initialised.
  void toJson(JsonWrapper& jw, const std::string& prefix) const;
  /// Reads the 22 scalar keys under the prefix, all required; the rotations keep their value,
  /// predictMemory, loopIterationMemory, loopIterationLevelledMemory, runMemory, runAddressSpace and
  /// runContextMemory become -1 or empty (pricedBatches 1).
  /// @throws assert_error when jw is not initialised; the JsonWrapper getter's error for a missing
  ///         or mistyped key; the measures are then unchanged.
  void fromJson(const JsonWrapper& jw, const std::string& prefix);

  /// Prints the title, the bootstraps and every measured time, memory (the run memory last) and
  /// latency: times in seconds, two decimals, and memory in MiB (MemoryUtils::formatMebibytes),
  /// e.g. "Estimated run memory: 183.7 MiB (96.2 MiB of address space)", followed by ", holding the
  /// inputs and outputs of <k> batches" where pricedBatches is above 1. Nothing at VERBOSITY_NONE.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Prints label, ": ", value / 1000000 and a newline, in the stream's format; nothing for -1.
  static void printMeasure(std::ostream& out, const std::string& label, int64_t value);
  /// Prints label, ": ", the bytes in MiB and a newline; nothing for -1.
  static void printMemory(std::ostream& out, const std::string& label, int64_t bytes);
};

} // namespace orvane
