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
    buffer.resize(words);
    const std::size_t added = (buffer.capacity() - before) * sizeof(std::uint64_t);
    threadScratch.bytes += added;
    scratchBytesOfAllThreads.fetch_add(added, std::memory_order_relaxed);
  }
  return buffer.data();
}

std::size_t scratchHeldBytes() noexcept { return scratchBytesOfAllThreads.load(std::memory_order_relaxed); }

} // namespace orvane::ckks
