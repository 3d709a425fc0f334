#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace orvane {

class CTile;
struct UsableMemory;

/// CiphertextMemory is what a computation over ciphertexts takes, counted by chain index before
/// the work starts: those it holds once the work is done (its output and what it keeps besides),
/// and those alive at once on top of them while it works (working: the intermediate tensors, the
/// new output before it replaces the old one, the evaluation's temporaries on each thread). The
/// caller counts next to the code that allocates, prices the counts with the size of a ciphertext
/// of the context and refuses work that this process cannot hold (requireFits), before it starts.
/// The statistics (StatisticMemory) and the completely random forest's training count theirs so.
///
/// The price of a ciphertext at chain index c is that of a sample ciphertext scaled by its number
/// of primes: a CKKS ciphertext of two polynomials over c + 1 primes.
///
/// Besides, the freed ciphertexts that the engine's pool keeps for reuse while the work runs
/// (pooled) stay resident, so the available memory and the memory cgroups must hold them; but the
/// pool gives them back when a mapping fails, so the address-space and data limits need room for
/// the held and working ciphertexts alone.
class CiphertextMemory
{
public:
  /// @param what    What is estimated, for the messages ("the heat map of 14 columns").
  /// @param advice  How to shrink it, for the messages ("run fewer columns at a time").
  /// @param working When the working ciphertexts are alive, for the messages ("while a chunk is
  ///                added").
  CiphertextMemory(std::string what, std::string advice, std::string working = "while a chunk is added");

  /// Counts count ciphertexts at chainIndex held once the work is done.
  void addHeld(int64_t count, int chainIndex);
  /// Counts count ciphertexts at chainIndex alive at once, on top of those held, while it works.
  void addWorking(int64_t count, int chainIndex);
  /// Counts count freed ciphertexts at chainIndex that the engine's pool keeps for reuse while it
  /// works: resident, but given back when a mapping fails under an address-space or data limit.
  void addPooled(int64_t count, int chainIndex);
  /// Counts bytes held besides the polynomials of the held ciphertexts (the objects that hold
  /// them, the capacity a ciphertext keeps when it shrinks).
  void addHeldBytes(int64_t bytes) { heldBytes += std::max<int64_t>(bytes, 0); }
  /// Counts bytes of work buffers that the threads map while it works and keep afterwards (the
  /// engine's buffers of an encryption on threads that had none yet), named in the messages as
  /// "<bytes> of <what>".
  void addWorkBufferBytes(int64_t bytes, std::string what)
  {
    workBufferBytes += std::max<int64_t>(bytes, 0);
    workBuffersWhat = std::move(what);
  }
  /// Adds the estimate of a computation that runs after this one on the same data: the held
  /// ciphertexts add up, the larger working set counts (one works after the other).
  void addSequential(const CiphertextMemory& other);

  const std::map<int, int64_t>& getHeld() const { return held; }
  const std::map<int, int64_t>& getWorking() const { return working; }
  const std::map<int, int64_t>& getPooled() const { return pooled; }
  int64_t getHeldCount() const;
  int64_t getWorkingCount() const;
  const std::string& getWhat() const { return what; }
  const std::string& getAdvice() const { return advice; }

  /// Returns the threads that work at once on an operation over tiles tiles: the tiles, at most
  /// the OpenMP threads.
  static int getThreadsInFlight(int64_t tiles);

  /// Returns the bytes of the held, the working and the pooled ciphertexts, each priced by the
  /// sample (getCiphertextBytes), the held bytes besides (addHeldBytes) and the work buffers
  /// (addWorkBufferBytes): what the work keeps resident; -1 when the sample's backend does not tell
  /// its size (the mockup).
  int64_t getBytes(const CTile& sample) const;
  /// Returns getBytes without the pooled ciphertexts: what the work maps at once under an
  /// address-space or data limit; -1 as getBytes.
  int64_t getMappedBytes(const CTile& sample) const;
  /// Returns the bytes that the room usable gives bounds: getMappedBytes where a mapping limit gives
  /// it (UsableMemory::mappedMebibytes no more than residentMebibytes), else getBytes.
  int64_t getBytesFor(const CTile& sample, const UsableMemory& usable) const;

  /// Returns the bytes of a ciphertext of two polynomials at chainIndex on the sample's context:
  /// the sample's size per prime and polynomial, times 2 (chainIndex + 1); -1 when the sample's
  /// backend does not tell its size.
  static int64_t getCiphertextBytes(const CTile& sample, int chainIndex);

  /// Returns whether the estimate fits in what this process may still take, or either is unknown
  /// (an unpriced backend, or no limit that could be read): getMappedBytes in the room of the
  /// mapping limits and getBytes in that of the resident ones, each with what the caller added to
  /// usable.mebibytes beyond the smaller of them.
  bool fitsIn(const CTile& sample, const UsableMemory& usable) const;
  /// Refuses an estimate that does not fit in what this process may still take (fitsIn).
  /// @param action What the caller would do, for the message ("set the metadata").
  /// @throws MemoryRefusal (a std::bad_alloc) "Can't <action>: <what> would take about <e> (<h> ciphertexts held
  ///         [with <b> of the objects that hold them], up to <w> more at once <working>[ and up to <p> freed ones
  ///         that the engine's pool keeps for reuse], <b> each at the top chain index <t> of <s> slots[, and <b> of
  ///         <work buffers>]), more than the <u> of address space this process may still map (<source>).
  ///         <advice>." ("<u> this process may still add to its data segment" when the data-segment limit gave
  ///         the room, "of memory this process may still keep resident" when a resident limit did, and then the
  ///         pool's part), every figure in MiB (MemoryUtils::formatMebibytes).
  void requireFits(const CTile& sample, const UsableMemory& usable, const std::string& action) const;
  /// Replaces the advice, for a caller that knows better which change helps.
  void setAdvice(std::string text) { advice = std::move(text); }

private:
  std::string what;
  std::string advice;
  std::string workingWhen;
  std::map<int, int64_t> held;
  std::map<int, int64_t> working;
  std::map<int, int64_t> pooled;
  int64_t heldBytes = 0;
  int64_t workBufferBytes = 0;
  std::string workBuffersWhat;

  // price returns the bytes of the counts at the sample's price per prime and polynomial.
  static int64_t price(const std::map<int, int64_t>& counts, const CTile& sample);
};

} // namespace orvane
