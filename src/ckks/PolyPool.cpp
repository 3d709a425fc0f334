#include "ckks/PolyPool.h"

#include <mutex>
#include <new>
#include <sys/mman.h>
#include <unordered_map>
#include <vector>

namespace orvane::ckks {

namespace {

constexpr std::align_val_t POLY_POOL_ALIGNMENT{64};

// Under AddressSanitizer every block goes back to the allocator, so use after free stays visible.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool POLY_POOL_ENABLED = false;
#else
constexpr bool POLY_POOL_ENABLED = true;
#endif
constexpr std::size_t POLY_POOL_GRANULE = std::size_t(4) << 10;

// Sizes are rounded up to whole pages, so vectors of nearby lengths share blocks.
std::size_t poolBlockBytes(std::size_t bytes)
{
  return (bytes + POLY_POOL_GRANULE - 1) / POLY_POOL_GRANULE * POLY_POOL_GRANULE;
}

// Every pooled block is a mapping of its own (page-aligned, so 64-byte aligned), not a piece of the
// allocator's heaps: a heap keeps what is freed in it mapped for the thread that owns it, so under
// an address-space or data limit the blocks freed on one thread would stay out of reach of the
// others, and giving the kept blocks back would return no room.
void* mapBlock(std::size_t block)
{
  void* p = mmap(nullptr, block, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void unmapBlock(void* p, std::size_t block) noexcept { munmap(p, block); }

struct PolyPoolState
{
  std::mutex mutex;
  std::unordered_map<std::size_t, std::vector<void*>> freeBlocks;
  std::size_t retained = 0;
};

// Never destroyed: buffers of static objects may be freed after every other static is gone.
PolyPoolState& polyPoolState()
{
  static PolyPoolState* state = new PolyPoolState;
  return *state;
}

// resizeKeptBlock takes the kept block nearest in size to block (the smallest larger one, else the
// largest) and resizes its mapping, so that its pages, already touched, serve a request of another
// size: a run that works its way down the levels asks for ever smaller blocks. Returns nullptr when
// none is kept or the resize fails.
void* resizeKeptBlock(PolyPoolState& pool, std::size_t block)
{
  void* p = nullptr;
  std::size_t from = 0;
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    auto best = pool.freeBlocks.end();
    for (auto it = pool.freeBlocks.begin(); it != pool.freeBlocks.end(); ++it) {
      if (it->second.empty())
        continue;
      if (best == pool.freeBlocks.end())
        best = it;
      else if (it->first >= block ? best->first < block || it->first < best->first
                                  : best->first < block && it->first > best->first)
        best = it;
    }
    if (best == pool.freeBlocks.end())
      return nullptr;
    p = best->second.back();
    best->second.pop_back();
    from = best->first;
    pool.retained -= from;
  }
  void* q = mremap(p, from, block, MREMAP_MAYMOVE);
  if (q != MAP_FAILED)
    return q;
  unmapBlock(p, from);
  return nullptr;
}

} // namespace

void* polyAllocate(std::size_t bytes)
{
  if (!POLY_POOL_ENABLED || bytes < POLY_POOL_MIN_BYTES)
    return ::operator new(bytes, POLY_POOL_ALIGNMENT);
  const std::size_t block = poolBlockBytes(bytes);
  PolyPoolState& pool = polyPoolState();
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    auto it = pool.freeBlocks.find(block);
    if (it != pool.freeBlocks.end() && !it->second.empty()) {
      void* p = it->second.back();
      it->second.pop_back();
      pool.retained -= block;
      return p;
    }
  }
  if (void* p = resizeKeptBlock(pool, block))
    return p;
  if (void* p = mapBlock(block))
    return p;
  // Under a memory limit, the kept blocks of other sizes may hold the room this one needs.
  if (polyPoolRetainedBytes() != 0) {
    polyPoolRelease();
    if (void* p = mapBlock(block))
      return p;
  }
  throw std::bad_alloc();
}

void polyDeallocate(void* p, std::size_t bytes) noexcept
{
  if (p == nullptr)
    return;
  if (!POLY_POOL_ENABLED || bytes < POLY_POOL_MIN_BYTES) {
    ::operator delete(p, POLY_POOL_ALIGNMENT);
    return;
  }
  const std::size_t block = poolBlockBytes(bytes);
  PolyPoolState& pool = polyPoolState();
  try {
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (pool.retained + block <= POLY_POOL_MAX_RETAINED_BYTES) {
      pool.freeBlocks[block].push_back(p);
      pool.retained += block;
      return;
    }
  } catch (...) {
    // No room to record the block: give it back instead.
  }
  unmapBlock(p, block);
}

std::size_t polyPoolRetainedBytes() noexcept
{
  PolyPoolState& pool = polyPoolState();
  std::lock_guard<std::mutex> lock(pool.mutex);
  return pool.retained;
}

void polyPoolRelease() noexcept
{
  PolyPoolState& pool = polyPoolState();
  std::unordered_map<std::size_t, std::vector<void*>> blocks;
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    blocks.swap(pool.freeBlocks);
    pool.retained = 0;
  }
  for (auto& [size, list] : blocks)
    for (void* p : list)
      unmapBlock(p, size);
}

} // namespace orvane::ckks
