// Benchmarks of the engine's block pool on small blocks (under POLY_POOL_MIN_BYTES), which it
// takes from the C allocator and aligns itself, on large blocks while it holds its cap, and of a
// ciphertext product at small rings, whose polynomials are such blocks. The AlignedNew rows make the same requests of
// the aligned global allocator, the way small blocks were served before, for comparison.

#include "ckks/CkksEncoder.h"
#include "ckks/CoeffModulus.h"
#include "ckks/Context.h"
#include "ckks/Encryptor.h"
#include "ckks/Evaluator.h"
#include "ckks/KeyGenerator.h"
#include "ckks/PolyPool.h"

#include <benchmark/benchmark.h>

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace {

using namespace orvane::ckks;

constexpr std::align_val_t POLY_POOL_BENCH_ALIGNMENT{64};

struct PolyPoolBenchBlocks
{
  static void* take(std::size_t bytes) { return polyAllocate(bytes); }
  static void give(void* p, std::size_t bytes) { polyDeallocate(p, bytes); }
};

struct PolyPoolBenchAlignedNew
{
  static void* take(std::size_t bytes) { return ::operator new(bytes, POLY_POOL_BENCH_ALIGNMENT); }
  static void give(void* p, std::size_t) { ::operator delete(p, POLY_POOL_BENCH_ALIGNMENT); }
};

// One block of state.range(0) bytes taken and given back per iteration: a freed block serving the
// next request of its size.
template <typename Blocks>
void polyPoolBenchAllocFree(benchmark::State& state)
{
  const auto bytes = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    void* p = Blocks::take(bytes);
    benchmark::DoNotOptimize(p);
    static_cast<unsigned char*>(p)[0] = 1;
    Blocks::give(p, bytes);
  }
  state.SetItemsProcessed(state.iterations());
}

// A working set of 256 live blocks of state.range(0) bytes; each iteration gives back one at a
// random place among those that stay and takes a new one: the pattern of temporaries freed among
// kept counters. Each thread has its own working set.
template <typename Blocks>
void polyPoolBenchChurn(benchmark::State& state)
{
  const auto bytes = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t live = 256;
  std::vector<void*> blocks(live);
  for (void*& p : blocks)
    p = Blocks::take(bytes);
  std::mt19937 rng(static_cast<unsigned>(state.thread_index()) + 1);
  std::uniform_int_distribution<std::size_t> pick(0, live - 1);
  for (auto _ : state) {
    void*& p = blocks[pick(rng)];
    Blocks::give(p, bytes);
    p = Blocks::take(bytes);
    static_cast<unsigned char*>(p)[0] = 1;
    benchmark::DoNotOptimize(p);
  }
  for (void* p : blocks)
    Blocks::give(p, bytes);
  state.SetItemsProcessed(state.iterations());
}

// Sizes of small blocks: an odd size, one prime of a 1024-coefficient ring (8 KiB), two primes
// (16 KiB) and the largest whole pages the pool still leaves to the C allocator (56 KiB).
void polyPoolBenchSmallSizes(benchmark::internal::Benchmark* b)
{
  for (const std::int64_t bytes : {1000, 8 << 10, 16 << 10, 56 << 10})
    b->Arg(bytes);
}

BENCHMARK(polyPoolBenchAllocFree<PolyPoolBenchBlocks>)->Name("PolyPool/SmallAllocFree")->Apply(polyPoolBenchSmallSizes);
BENCHMARK(polyPoolBenchAllocFree<PolyPoolBenchAlignedNew>)
    ->Name("AlignedNew/SmallAllocFree")
    ->Apply(polyPoolBenchSmallSizes);
BENCHMARK(polyPoolBenchChurn<PolyPoolBenchBlocks>)->Name("PolyPool/SmallChurn")->Apply(polyPoolBenchSmallSizes);
BENCHMARK(polyPoolBenchChurn<PolyPoolBenchAlignedNew>)->Name("AlignedNew/SmallChurn")->Apply(polyPoolBenchSmallSizes);
BENCHMARK(polyPoolBenchChurn<PolyPoolBenchBlocks>)
    ->Name("PolyPool/SmallChurn")
    ->Arg(8 << 10)
    ->Threads(4)
    ->UseRealTime();
BENCHMARK(polyPoolBenchChurn<PolyPoolBenchAlignedNew>)
    ->Name("AlignedNew/SmallChurn")
    ->Arg(8 << 10)
    ->Threads(4)
    ->UseRealTime();

// Large blocks while the pool holds its cap in blocks of another size: every block freed goes back
// to the system (before, to the C allocator, which then served blocks of that size from each
// thread's heap). Each iteration takes a ciphertext's two polynomials of state.range(0) bytes,
// writes every page and gives them back. The worst case of a run whose threads hold more than the
// pool keeps.
void polyPoolBenchFillToCap(const benchmark::State&)
{
  polyPoolRelease();
  const std::size_t bytes = std::size_t(4) << 20;
  std::vector<void*> blocks(POLY_POOL_MAX_RETAINED_BYTES / bytes);
  for (void*& p : blocks)
    p = polyAllocate(bytes);
  for (void* p : blocks)
    polyDeallocate(p, bytes);
}

void polyPoolBenchEmpty(const benchmark::State&) { polyPoolRelease(); }

void polyPoolBenchBeyondCap(benchmark::State& state)
{
  const auto bytes = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    void* p[2] = {polyAllocate(bytes), polyAllocate(bytes)};
    for (void* q : p)
      for (std::size_t i = 0; i < bytes; i += 4096)
        static_cast<unsigned char*>(q)[i] = 1;
    benchmark::DoNotOptimize(p);
    polyDeallocate(p[0], bytes);
    polyDeallocate(p[1], bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * bytes));
}

// One prime of 16384 coefficients (128 KiB) and 19 primes (2.4 MiB).
BENCHMARK(polyPoolBenchBeyondCap)
    ->Name("PolyPool/LargeBeyondCap")
    ->Arg(128 << 10)
    ->Arg(19 * (128 << 10))
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Setup(polyPoolBenchFillToCap)
    ->Teardown(polyPoolBenchEmpty);

// A ciphertext product with relinearisation and rescaling at a small ring (insecure parameters: the
// ring is chosen for its size only). At 1024 coefficients every block is small (a ciphertext of two
// primes takes 32 KiB); at 2048 the two-prime ciphertexts (64 KiB and more) are pooled and the
// one-prime ones and the key-switching temporaries small.
struct PolyPoolBenchRing
{
  std::shared_ptr<const Context> context;
  std::unique_ptr<KeyGenerator> keygen;
  PublicKey publicKey;
  RelinKeys relinKeys;
  std::unique_ptr<Evaluator> evaluator;
  Ciphertext ct[2];

  PolyPoolBenchRing(std::size_t n, const std::vector<int>& bits)
  {
    context = Context::create(EncryptionParameters(n, CoeffModulus::create(n, bits)), SecLevel::NONE);
    keygen = std::make_unique<KeyGenerator>(context);
    keygen->createPublicKey(publicKey);
    keygen->createRelinKeys(relinKeys);
    evaluator = std::make_unique<Evaluator>(context);
    const Encryptor encryptor(context, publicKey);
    const CkksEncoder encoder(n);
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> dist(-1, 1);
    std::vector<std::complex<double>> values(n / 2);
    for (auto& v : values)
      v = {dist(rng), dist(rng)};
    const LevelData& level = context->firstDataLevel();
    Plaintext plain;
    plain.resize(level.id(), n, level.primeCount());
    encoder.encode(values, level.ring(), 0x1p30, std::span<std::uint64_t>(plain.data(), plain.coeffCount()));
    plain.setScale(0x1p30);
    for (Ciphertext& c : ct)
      encryptor.encrypt(plain, c);
  }
};

// polyPoolBenchRing returns the ring of n coefficients (1024 or 2048) and three primes, built on
// first use.
PolyPoolBenchRing& polyPoolBenchRing(std::int64_t n)
{
  static PolyPoolBenchRing n1024(1024, {40, 30, 40});
  static PolyPoolBenchRing n2048(2048, {40, 30, 40});
  return n == 1024 ? n1024 : n2048;
}

void polyPoolBenchProduct(benchmark::State& state)
{
  PolyPoolBenchRing& ring = polyPoolBenchRing(state.range(0));
  Ciphertext out;
  for (auto _ : state) {
    ring.evaluator->multiply(ring.ct[0], ring.ct[1], out);
    ring.evaluator->relinearizeInPlace(out, ring.relinKeys);
    ring.evaluator->rescaleToNextInPlace(out);
    benchmark::DoNotOptimize(out.data());
  }
}

BENCHMARK(polyPoolBenchProduct)
    ->Name("PolyPool/CiphertextProduct")
    ->Arg(1024)
    ->Arg(2048)
    ->Unit(benchmark::kMicrosecond);

} // namespace
