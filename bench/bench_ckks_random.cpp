// Throughput of the engine's hashing, generator, samplers and framing.
#include "ckks/Blake2b.h"
#include "ckks/Blake2bLanes.h"
#include "ckks/Blake2xb.h"
#include "ckks/Blake2xbPrng.h"
#include "ckks/Sampling.h"
#include "ckks/Serialization.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using namespace orvane::ckks;

constexpr std::size_t N = 16384;

// Nine 60-bit moduli, as in a depth-7 parameter set at N = 16384.
const std::vector<uint64_t> MODULI = {1152921504606584833ULL, 1152921504598720513ULL, 1152921504597016577ULL,
                                      1152921504595968001ULL, 1152921504592822273ULL, 1152921504592429057ULL,
                                      1152921504589938689ULL, 1152921504586530817ULL, 1152921504585547777ULL};

// Hashes the same 1 MiB buffer in each iteration into a 64-byte digest. The throughput counts
// input bytes.
void blake2bHash(benchmark::State& state)
{
  std::vector<std::byte> in(std::size_t(1) << 20, std::byte{0x5A});
  std::array<std::byte, 64> out;
  for (auto _ : state) {
    Blake2b::hash(out, in);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}
BENCHMARK(blake2bHash)->Name("size=1MiB / Blake2b / hash")->Unit(benchmark::kMicrosecond);

void blake2xbNodes(benchmark::State& state)
{
  // The argument is cast straight to the enum, so the numbers in the row name must stay equal to
  // the enum's values.
  const auto lanes = static_cast<Blake2bLanes>(state.range(0));
  // Skipping before the loop marks the row as an error on processors that lack the instructions,
  // and none of those kernels is run.
  if (!isSupported(lanes)) {
    state.SkipWithError("not supported by this processor");
    return;
  }
  std::array<std::byte, 64> root{};
  // Each node yields 64 bytes, so 1 MiB takes 1048576 / 64 = 16384 nodes.
  const std::size_t nodes = (std::size_t(1) << 20) / 64;
  const auto words = Blake2xb::nodeParams(0xFFFFFFFEu, 0).toWords();
  std::vector<std::byte> out(nodes * 64);
  for (auto _ : state) {
    // Starts at node 0 with the same words and root each time, so the iterations repeat identical
    // work. Here the throughput counts output bytes, unlike blake2bHash.
    hashBlake2xbNodes(words, root, 0, nodes, out.data(), lanes);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}
BENCHMARK(blake2xbNodes)
    ->Name("size=1MiB / Blake2xb / output lanes(0=scalar,1=avx2,2=avx512)")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMicrosecond);

void prngGenerate(benchmark::State& state)
{
  // The generator lives across iterations, so its setup is not timed and each call carries on from
  // the one before. The fixed seed makes runs repeatable.
  Blake2xbPrng prng(PrngSeed{1, 2, 3});
  std::vector<std::byte> out(std::size_t(1) << 20);
  for (auto _ : state) {
    prng.generate(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}
BENCHMARK(prngGenerate)->Name("size=1MiB / Blake2xbPrng / generate")->Unit(benchmark::kMicrosecond);

void sampleUniformRns(benchmark::State& state)
{
  Blake2xbPrng prng(PrngSeed{4});
  // One row of N words per modulus: 9 x 16384 = 147456 words. The ternary, Gaussian and seeded
  // rows size their buffers the same way.
  std::vector<uint64_t> out(MODULI.size() * N);
  for (auto _ : state) {
    sampleUniform(prng, MODULI, N, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(sampleUniformRns)->Name("n=16384 / primes=9 / sampleUniform")->Unit(benchmark::kMicrosecond);

void sampleTernaryRns(benchmark::State& state)
{
  Blake2xbPrng prng(PrngSeed{5});
  std::vector<uint64_t> out(MODULI.size() * N);
  for (auto _ : state) {
    sampleTernary(prng, MODULI, N, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(sampleTernaryRns)->Name("n=16384 / primes=9 / sampleTernary")->Unit(benchmark::kMicrosecond);

void sampleGaussianRns(benchmark::State& state)
{
  Blake2xbPrng prng(PrngSeed{6});
  std::vector<uint64_t> out(MODULI.size() * N);
  for (auto _ : state) {
    sampleGaussian(prng, MODULI, N, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(sampleGaussianRns)->Name("n=16384 / primes=9 / sampleGaussian")->Unit(benchmark::kMicrosecond);

void sampleGaussianOnly(benchmark::State& state)
{
  // Same seed as sampleGaussianRns, but the output is N signed bytes and no moduli are passed, so
  // comparing the two rows shows what output for nine primes adds.
  Blake2xbPrng prng(PrngSeed{6});
  std::vector<int8_t> out(N);
  for (auto _ : state) {
    sampleGaussianValues(prng, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(sampleGaussianOnly)->Name("n=16384 / sampleGaussianValues")->Unit(benchmark::kMicrosecond);

void secretFromSeed(benchmark::State& state)
{
  std::vector<uint64_t> out(MODULI.size() * N);
  for (auto _ : state) {
    // Passes the seed itself and not a running generator, so each iteration starts over from the
    // same seed and whatever that start costs is timed.
    sampleTernaryFromSeed(PrngSeed{7}, MODULI, N, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(secretFromSeed)->Name("n=16384 / primes=9 / sampleTernaryFromSeed")->Unit(benchmark::kMicrosecond);

// A two-polynomial ciphertext body (2.25 MiB) through the framing.
void frameRoundTrip(benchmark::State& state)
{
  const auto mode = static_cast<ComprMode>(state.range(0));
  // 2 x 9 x 16384 = 294912 words of 8 bytes, which is 2359296 bytes.
  std::vector<uint64_t> words(2 * MODULI.size() * N);
  Blake2xbPrng prng(PrngSeed{8});
  // One sampleUniform call fills a single polynomial of MODULI.size() * N words, so each half of
  // the buffer is drawn by its own call from the same generator.
  sampleUniform(prng, MODULI, N, std::span(words).first(MODULI.size() * N));
  sampleUniform(prng, MODULI, N, std::span(words).subspan(MODULI.size() * N));
  // A byte view of words, not a copy, so words has to outlive it and stay unchanged during the
  // loop.
  const auto body = std::as_bytes(std::span(words));
  std::size_t stored = 0;
  for (auto _ : state) {
    // A new writer per iteration keeps frames from piling up behind one another; its buffer growth
    // is therefore part of the time.
    ByteWriter out;
    stored = Serialization::write(out, body, mode);
    ByteReader in(out.bytes());
    auto back = Serialization::read(in, body.size());
    benchmark::DoNotOptimize(back.data());
  }
  // Holds the size reported by the last write, so the two modes can be compared by size as well as
  // speed.
  state.counters["stored_bytes"] = double(stored);
  // Counts the uncompressed body once per iteration, although it is both written and read back.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(frameRoundTrip)
    ->Name("n=16384 / primes=9 / ciphertext body write+read compr(0=none,1=zstd)")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

} // namespace
