#include "ckks/PolyBuffer.h"
#include "ckks/PolyPool.h"
#include "ckks/Scratch.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

using namespace orvane::ckks;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool POOL_TEST_POOLING = false;
#else
constexpr bool POOL_TEST_POOLING = true;
#endif

// LooseAddressSpaceLimit sets an address-space limit far above any use for its lifetime: under a
// limit the pool's new blocks are mappings of their own.
class LooseAddressSpaceLimit
{
public:
  LooseAddressSpaceLimit()
  {
    getrlimit(RLIMIT_AS, &saved);
    rlimit loose = saved;
    if (loose.rlim_cur == RLIM_INFINITY)
      loose.rlim_cur = loose.rlim_max == RLIM_INFINITY ? rlim_t(1) << 44 : loose.rlim_max;
    setrlimit(RLIMIT_AS, &loose);
  }
  ~LooseAddressSpaceLimit() { setrlimit(RLIMIT_AS, &saved); }
  LooseAddressSpaceLimit(const LooseAddressSpaceLimit&) = delete;
  LooseAddressSpaceLimit& operator=(const LooseAddressSpaceLimit&) = delete;

private:
  rlimit saved{};
};

// TightAllocation: the block polyAllocate gave under a tight address-space limit (nullptr when it
// threw std::bad_alloc), and whether the limit could be set at all.
struct TightAllocation
{
  bool limited = false;
  void* block = nullptr;
};

// allocateUnderLimit asks allocate (polyAllocate by default) for wanted bytes under an address-space
// limit of what the process has mapped plus room bytes, then restores the limit; res.limited stays
// false when the hard limit is below that one.
void allocateUnderLimit(std::size_t room, std::size_t wanted, TightAllocation& res,
                        void* (*allocate)(std::size_t) = polyAllocate)
{
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
  std::ifstream status("/proc/self/status");
  std::string line;
  std::size_t mappedKib = 0;
  while (std::getline(status, line))
    if (line.rfind("VmSize:", 0) == 0)
      mappedKib = std::stoull(line.substr(7));
  ASSERT_GT(mappedKib, 0u);
  rlimit tight = saved;
  tight.rlim_cur = mappedKib * 1024 + room;
  if (saved.rlim_max != RLIM_INFINITY && tight.rlim_cur > saved.rlim_max)
    return;
  ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
  res.limited = true;
  try {
    res.block = allocate(wanted);
  } catch (const std::bad_alloc&) {}
  ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
}

// With no limit and under a limit with room, a request is served by a kept block of its size, else
// by a new block: the kept blocks of other sizes stay kept for their own sizes (a run that works its
// way down the levels, call after call, finds each level's blocks where it left them).
void checkReuseOfFreedBlocks()
{
  polyPoolRelease();
  const std::size_t bytes = std::size_t(8192) * 4 * 8;
  void* a = polyAllocate(bytes);
  void* c = polyAllocate(2 * bytes);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % 64, 0u);
  static_cast<char*>(a)[bytes - 1] = 7;
  polyDeallocate(c, 2 * bytes);
  polyDeallocate(a, bytes);
  EXPECT_EQ(polyPoolRetainedBytes(), 3 * bytes);
  void* b = polyAllocate(bytes - 8); // same page-rounded size: the kept block of that size
  EXPECT_EQ(b, a);
  EXPECT_EQ(polyPoolRetainedBytes(), 2 * bytes);
  // No kept block of this size: a new one, every byte usable, and the other block still kept.
  const std::size_t third = bytes + bytes / 2;
  auto* other = static_cast<unsigned char*>(polyAllocate(third));
  EXPECT_EQ(polyPoolRetainedBytes(), 2 * bytes);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(other) % 64, 0u);
  for (std::size_t i = 0; i < third; i += 4096)
    other[i] = 1;
  other[third - 1] = 2;
  void* d = polyAllocate(2 * bytes);
  EXPECT_EQ(d, c);
  polyDeallocate(d, 2 * bytes);
  polyDeallocate(other, third);
  polyDeallocate(b, bytes - 8);
  EXPECT_EQ(polyPoolRetainedBytes(), 3 * bytes + third);
  polyPoolRelease();
  EXPECT_EQ(polyPoolRetainedBytes(), 0u);
}

TEST(PolyPool, ReusesFreedBlocksOfTheSameSizeAndKeepsTheOthers)
{
  if (!POOL_TEST_POOLING)
    GTEST_SKIP() << "the pool is off under AddressSanitizer";
  for (const bool limited : {false, true}) {
    SCOPED_TRACE(limited ? "under an address-space limit" : "with no limit");
    std::optional<LooseAddressSpaceLimit> limit;
    if (limited)
      limit.emplace();
    checkReuseOfFreedBlocks();
  }
}

TEST(PolyPool, SmallBlocksAreNotKeptAndTheTotalIsCapped)
{
  polyPoolRelease();
  void* small = polyAllocate(POLY_POOL_MIN_BYTES - 64);
  polyDeallocate(small, POLY_POOL_MIN_BYTES - 64);
  EXPECT_EQ(polyPoolRetainedBytes(), 0u);

  const std::size_t bytes = std::size_t(64) << 20;
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < POLY_POOL_MAX_RETAINED_BYTES / bytes + 4; ++i)
    blocks.push_back(polyAllocate(bytes));
  for (void* p : blocks)
    polyDeallocate(p, bytes);
  EXPECT_LE(polyPoolRetainedBytes(), POLY_POOL_MAX_RETAINED_BYTES);
  polyPoolRelease();
}

// A small block freed between blocks that stay serves the next request of its size: a run that
// keeps one block of each step among its freed temporaries (a forest's counters) leaves no holes
// in the allocator's heap that add up to what it keeps.
TEST(PolyPool, AFreedSmallBlockServesTheNextRequestOfItsSize)
{
  if (!POOL_TEST_POOLING)
    GTEST_SKIP() << "every block goes to the allocator under AddressSanitizer";
  for (const std::size_t bytes : {std::size_t(2) << 10, std::size_t(8) << 10, std::size_t(48) << 10}) {
    constexpr int STEPS = 400;
    std::vector<void*> kept;
    const std::size_t freeBefore = mallinfo2().fordblks;
    for (int i = 0; i < STEPS; ++i) {
      void* temporary = polyAllocate(bytes);
      kept.push_back(polyAllocate(bytes));
      polyDeallocate(temporary, bytes);
    }
    const std::size_t freeAfter = mallinfo2().fordblks;
    for (void* p : kept) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 64, 0u);
      polyDeallocate(p, bytes);
    }
    // One hole at most stays free (the last temporary's), not one per step.
    EXPECT_LT(freeAfter, freeBefore + 4 * bytes) << bytes << " bytes: " << freeAfter - freeBefore << " bytes free";
  }
}

TEST(PolyPool, KeptBlocksAreGivenBackWhenTheAllocatorHasNoRoom)
{
  if (!POOL_TEST_POOLING)
    GTEST_SKIP() << "the pool is off under AddressSanitizer";
  polyPoolRelease();
  // Blocks of 64 MiB are mapped on their own, so giving them back returns their address space.
  const std::size_t kept = std::size_t(64) << 20;
  std::vector<void*> blocks;
  for (int i = 0; i < 8; ++i)
    blocks.push_back(polyAllocate(kept));
  for (void* p : blocks)
    polyDeallocate(p, kept);
  ASSERT_EQ(polyPoolRetainedBytes(), 8 * kept);

  // 256 MiB more than the limit leaves, of another size than the kept blocks.
  const std::size_t wanted = std::size_t(256) << 20;
  TightAllocation tight;
  ASSERT_NO_FATAL_FAILURE(allocateUnderLimit(std::size_t(128) << 20, wanted, tight));
  if (!tight.limited)
    GTEST_SKIP() << "the hard address-space limit is below the test's";
  void* p = tight.block;
  EXPECT_NE(p, nullptr);
  EXPECT_EQ(polyPoolRetainedBytes(), 0u);
  if (p != nullptr)
    polyDeallocate(p, wanted);
  polyPoolRelease();
}

// Close to the limit a request of a size none is kept for takes a kept block of another size,
// resized, rather than a new mapping: what is left stays for the rest of the process.
TEST(PolyPool, CloseToTheLimitAKeptBlockIsResizedRatherThanANewOneMapped)
{
  if (!POOL_TEST_POOLING)
    GTEST_SKIP() << "the pool is off under AddressSanitizer";
  polyPoolRelease();
  const LooseAddressSpaceLimit limited;
  const std::size_t kept = std::size_t(64) << 20;
  polyDeallocate(polyAllocate(kept), kept);
  ASSERT_EQ(polyPoolRetainedBytes(), kept);

  // 80 MiB of room: a new 32 MiB block would fit, but leave less than the pool's reserve.
  const std::size_t wanted = std::size_t(32) << 20;
  TightAllocation tight;
  ASSERT_NO_FATAL_FAILURE(allocateUnderLimit(std::size_t(80) << 20, wanted, tight));
  if (!tight.limited)
    GTEST_SKIP() << "the hard address-space limit is below the test's";
  EXPECT_NE(tight.block, nullptr);
  EXPECT_EQ(polyPoolRetainedBytes(), 0u);
  if (tight.block != nullptr)
    polyDeallocate(tight.block, wanted);
  polyPoolRelease();
}

// Kept blocks hold room that the rest of the process may need: an allocation of the global allocator
// that finds no room under the limit gets theirs, as the pool's own mappings do.
TEST(PolyPool, KeptBlocksAreGivenBackWhenAnotherAllocationHasNoRoom)
{
  if (!POOL_TEST_POOLING)
    GTEST_SKIP() << "the pool is off under AddressSanitizer";
  polyPoolRelease();
  const LooseAddressSpaceLimit limited;
  const std::size_t kept = std::size_t(64) << 20;
  std::vector<void*> blocks;
  for (int i = 0; i < 4; ++i)
    blocks.push_back(polyAllocate(kept));
  for (void* p : blocks)
    polyDeallocate(p, kept);
  ASSERT_EQ(polyPoolRetainedBytes(), 4 * kept);

  const std::size_t wanted = std::size_t(192) << 20;
  TightAllocation tight;
  ASSERT_NO_FATAL_FAILURE(allocateUnderLimit(std::size_t(32) << 20, wanted, tight,
                                             [](std::size_t bytes) { return ::operator new(bytes); }));
  if (!tight.limited)
    GTEST_SKIP() << "the hard address-space limit is below the test's";
  EXPECT_NE(tight.block, nullptr);
  EXPECT_EQ(polyPoolRetainedBytes(), 0u);
  ::operator delete(tight.block);
}

// Blocks that several threads took and gave to the pool between blocks they still use, sized
// as a ciphertext's polynomials: under an address-space limit, giving them back must return their
// address space, whichever thread took them (a thread's heap keeps the freed ones mapped).
TEST(PolyPool, KeptBlocksOfOtherThreadsGiveTheirAddressSpaceBack)
{
  if (!POOL_TEST_POOLING)
    GTEST_SKIP() << "the pool is off under AddressSanitizer";
  polyPoolRelease();
  const LooseAddressSpaceLimit limited;
  // A large block freed once makes the allocator keep blocks of this size in its heaps.
  char* volatile large = static_cast<char*>(std::malloc(std::size_t(8) << 20));
  ASSERT_NE(large, nullptr);
  large[0] = 1;
  std::free(large);
  const std::size_t bytes = std::size_t(1) << 20;
  constexpr int THREADS = 4;
  constexpr int PAIRS = 48;
  std::vector<std::vector<void*>> used(THREADS);
  std::vector<std::vector<void*>> freed(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([t, bytes, &used, &freed] {
      for (int i = 0; i < PAIRS; ++i) {
        freed[t].push_back(polyAllocate(bytes));
        used[t].push_back(polyAllocate(bytes));
      }
    });
  for (auto& th : threads)
    th.join();
  for (const auto& blocks : freed)
    for (void* p : blocks)
      polyDeallocate(p, bytes);
  ASSERT_EQ(polyPoolRetainedBytes(), THREADS * PAIRS * bytes);

  // 128 MiB of another size: less than the kept blocks, far more than the limit leaves.
  const std::size_t wanted = std::size_t(128) << 20;
  TightAllocation tight;
  ASSERT_NO_FATAL_FAILURE(allocateUnderLimit(std::size_t(16) << 20, wanted, tight));
  if (!tight.limited)
    GTEST_SKIP() << "the hard address-space limit is below the test's";
  void* p = tight.block;
  EXPECT_NE(p, nullptr);
  if (p != nullptr)
    polyDeallocate(p, wanted);
  for (int t = 0; t < THREADS; ++t)
    for (void* q : used[t])
      polyDeallocate(q, bytes);
  polyPoolRelease();
}

// mappedChunks is the number of the C allocator's chunks that are mappings of their own.
std::size_t mappedChunks() { return mallinfo2().hblks; }

// Fills the pool to its cap with blocks of one size and frees more of them beyond it, twice (a run
// whose threads hold more than the pool keeps), then asks the C allocator for a smaller block that
// its default threshold maps on its own. Exits with 0 when it is still a mapping, with 1 and a
// message otherwise. Runs in a fresh process: the threshold moves with what the process freed
// before.
[[noreturn]] void checkThresholdAfterBlocksBeyondTheCap()
{
  const std::size_t probe = std::size_t(1) << 20;
  const std::size_t bytes = std::size_t(4) << 20;
  // A probe is kept until the end: freeing it would raise the threshold to its size.
  std::vector<void*> probes;
  const auto isMapping = [&probes](std::size_t size) {
    const std::size_t before = mappedChunks();
    probes.push_back(std::malloc(size));
    return mappedChunks() > before;
  };
  if (!isMapping(probe)) {
    std::fprintf(stderr, "a block of %zu bytes was no mapping of its own before the pool was used\n", probe);
    std::_Exit(2);
  }
  polyPoolRelease();
  const std::size_t count = POLY_POOL_MAX_RETAINED_BYTES / bytes + 8;
  for (int round = 0; round < 2; ++round) {
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < count; ++i) {
      blocks.push_back(polyAllocate(bytes));
      static_cast<char*>(blocks.back())[0] = 1;
    }
    for (void* p : blocks)
      polyDeallocate(p, bytes);
  }
  const std::size_t kept = polyPoolRetainedBytes();
  polyPoolRelease();
  if (kept != POLY_POOL_MAX_RETAINED_BYTES) {
    std::fprintf(stderr, "the pool kept %zu bytes, not its cap\n", kept);
    std::_Exit(1);
  }
  if (!isMapping(probe)) {
    std::fprintf(stderr, "the blocks freed beyond the cap moved the allocator's mapping threshold above %zu bytes\n",
                 probe);
    std::_Exit(1);
  }
  std::_Exit(0);
}

// Blocks freed beyond the pool's cap go back to the system: had they gone to the C allocator, it
// would have raised its threshold for mappings to their size and kept every later block of that
// size, and the freed ones, in each thread's heap, resident beyond what the pool holds.
TEST(PolyPoolDeathTest, BlocksFreedBeyondTheCapLeaveTheAllocatorsThresholdForMappings)
{
  if (!POOL_TEST_POOLING)
    GTEST_SKIP() << "the pool is off under AddressSanitizer";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(checkThresholdAfterBlocksBeyondTheCap(), testing::ExitedWithCode(0), "");
}

// Once blocks have been freed beyond the cap, a request of a size none is kept for takes a kept
// block of another size, resized, rather than fresh pages, which would only go back to the system
// when it is freed.
void checkBeyondTheCapARequestOfANewSizeTakesAKeptBlock()
{
  polyPoolRelease();
  const std::size_t bytes = std::size_t(4) << 20;
  std::vector<void*> blocks(POLY_POOL_MAX_RETAINED_BYTES / bytes + 2);
  for (void*& p : blocks)
    p = polyAllocate(bytes);
  for (void* p : blocks)
    polyDeallocate(p, bytes);
  ASSERT_EQ(polyPoolRetainedBytes(), POLY_POOL_MAX_RETAINED_BYTES);

  for (const std::size_t wanted : {std::size_t(3) << 20, std::size_t(6) << 20}) {
    SCOPED_TRACE(wanted);
    auto* p = static_cast<unsigned char*>(polyAllocate(wanted));
    EXPECT_EQ(polyPoolRetainedBytes(), POLY_POOL_MAX_RETAINED_BYTES - bytes);
    for (std::size_t i = 0; i < wanted; i += 4096)
      p[i] = 1;
    p[wanted - 1] = 2;
    polyDeallocate(p, wanted);
    // Freed, it is kept for its new size where the cap leaves room, else given back.
    if (wanted <= bytes) {
      EXPECT_EQ(polyPoolRetainedBytes(), POLY_POOL_MAX_RETAINED_BYTES - bytes + wanted);
      EXPECT_EQ(polyAllocate(wanted), p);
      polyDeallocate(p, wanted);
    } else {
      EXPECT_EQ(polyPoolRetainedBytes(), POLY_POOL_MAX_RETAINED_BYTES - bytes);
    }
    polyPoolRelease();
    for (void*& q : blocks)
      q = polyAllocate(bytes);
    for (void* q : blocks)
      polyDeallocate(q, bytes);
  }
  polyPoolRelease();
}

TEST(PolyPool, BeyondTheCapARequestOfANewSizeTakesAKeptBlock)
{
  if (!POOL_TEST_POOLING)
    GTEST_SKIP() << "the pool is off under AddressSanitizer";
  rlimit as{};
  rlimit data{};
  if ((getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) ||
      (getrlimit(RLIMIT_DATA, &data) == 0 && data.rlim_cur != RLIM_INFINITY))
    GTEST_SKIP() << "the process has a memory limit";
  checkBeyondTheCapARequestOfANewSizeTakesAKeptBlock();
}

// Under a limit with room, as with none: mapping fresh pages for every block beyond the cap made the
// CNN's batch of 8192 images more than four times as slow under a 6 GiB limit.
TEST(PolyPool, UnderALimitBeyondTheCapARequestOfANewSizeTakesAKeptBlock)
{
  if (!POOL_TEST_POOLING)
    GTEST_SKIP() << "the pool is off under AddressSanitizer";
  const LooseAddressSpaceLimit limited;
  checkBeyondTheCapARequestOfANewSizeTakesAKeptBlock();
}

// A thread's work buffer grows to what it is asked for: the simple linear-regression fit's first key
// switch comes at 11 primes and a later one at 12, and the vector's growth doubled the buffers of 11
// (33.5 MiB at 16384 slots for the 19 the run prices), where compile accepted runs that then failed
// under an address-space limit. A smaller request keeps the buffer, and the thread's bytes are counted
// out when it ends.
TEST(PolyPool, AWorkBufferGrowsToWhatItIsAskedFor)
{
  constexpr std::size_t n = 4096;
  const std::size_t before = scratchHeldBytes();
  std::vector<std::size_t> held;
  std::thread worker([&] {
    for (const std::size_t primes : {11, 12, 10, 13}) {
      std::uint64_t* words = scratch(ScratchSlot::KeySwitchCoeff, primes * n);
      words[primes * n - 1] = primes;
      held.push_back(scratchHeldBytes() - before);
    }
  });
  worker.join();
  const std::size_t word = sizeof(std::uint64_t);
  EXPECT_EQ(held, (std::vector<std::size_t>{11 * n * word, 12 * n * word, 12 * n * word, 13 * n * word}));
  EXPECT_EQ(scratchHeldBytes(), before);
}

TEST(PolyPool, BuffersFromManyThreadsStayIntact)
{
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t, &ok] {
      bool good = true;
      for (int round = 0; round < 50; ++round) {
        PolyBuffer buf(std::size_t(16384) * (1 + round % 3));
        for (std::size_t i = 0; i < buf.size(); ++i)
          buf[i] = static_cast<std::uint64_t>(t) * 1000003u + i;
        PolyBuffer copy = buf;
        for (std::size_t i = 0; i < copy.size(); ++i)
          good = good && copy[i] == static_cast<std::uint64_t>(t) * 1000003u + i;
      }
      ok[t] = good;
    });
  for (auto& th : threads)
    th.join();
  for (int t = 0; t < 8; ++t)
    EXPECT_TRUE(ok[t]) << "thread " << t;
}

} // namespace
