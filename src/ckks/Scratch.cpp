#include "ckks/Scratch.h"

#include <array>
#include <atomic>

namespace orvane::ckks {

namespace {

// scratchBytesOfAllThreads sums the bytes that every thread's work buffers hold.
std::atomic<std::size_t> scratchBytesOfAllThreads{0};

// ThreadScratch is one thread's work buffers and the bytes they hold, counted out when it ends.
struct ThreadScratch
{
  std::array<PolyBuffer, static_cast<std::size_t>(ScratchSlot::Count)> buffers;
  std::size_t bytes = 0;

  ~ThreadScratch() { scratchBytesOfAllThreads.fetch_sub(bytes, std::memory_order_relaxed); }
};

} // namespace

std::uint64_t* scratch(ScratchSlot slot, std::size_t words)
{
  thread_local ThreadScratch threadScratch;
  PolyBuffer& buffer = threadScratch.buffers[static_cast<std::size_t>(slot)];
  if (buffer.size() < words) {
    const std::size_t before = buffer.capacity();
    // A buffer grows to what it is asked for, no more: the vector's growth would double it, and a
    // thread whose first key switch comes below the top of the chain (the simple linear-regression
    // fit's, on x lowered by its mask) kept up to twice the buffers the run prices from then on (33.5
    // MiB for 19 at 12 primes of 16384 slots). The old words need not survive: they are given back
    // before the new ones are taken.
    if (words > before) {
      PolyBuffer().swap(buffer);
      buffer.reserve(words);
    }
    buffer.resize(words);
    const std::size_t added = (buffer.capacity() - before) * sizeof(std::uint64_t);
    threadScratch.bytes += added;
    scratchBytesOfAllThreads.fetch_add(added, std::memory_order_relaxed);
  }
  return buffer.data();
}

std::size_t scratchHeldBytes() noexcept { return scratchBytesOfAllThreads.load(std::memory_order_relaxed); }

} // namespace orvane::ckks
