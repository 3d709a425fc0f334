// Benchmarks of the CKKS engine's scheme operations, one row per operation and parameter set,
// named like the reference library's rows ("n=8192 / log(q)=218 / CKKS / EvaluateMulCt").

#include "ckks/CkksEncoder.h"
#include "ckks/CoeffModulus.h"
#include "ckks/Context.h"
#include "ckks/Decryptor.h"
#include "ckks/Encryptor.h"
#include "ckks/Evaluator.h"
#include "ckks/GaloisElements.h"
#include "ckks/KeyGenerator.h"

#include <benchmark/benchmark.h>

#include <complex>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace orvane::ckks;

// Fixture holds one parameter set with its keys (built once) and ready operands.
struct Fixture
{
  std::shared_ptr<const Context> context;
  std::unique_ptr<KeyGenerator> keygen;
  PublicKey publicKey;
  RelinKeys relinKeys;
  GaloisKeys galoisKeys;
  std::unique_ptr<Encryptor> encryptor;
  std::unique_ptr<Decryptor> decryptor;
  std::unique_ptr<Evaluator> evaluator;
  Plaintext plain;
  Ciphertext ct[3];
  Ciphertext product; // size 3
  // The roofline: buffers of half the bytes a MultiplyPlain moves (it reads a ciphertext and a
  // plaintext and writes a ciphertext), so one memcpy between them moves as many.
  std::vector<std::uint64_t> copyFrom;
  std::vector<std::uint64_t> copyTo;
  // One input and one output ciphertext per thread of the threaded rows.
  std::vector<Ciphertext> threadInputs;
  std::vector<Ciphertext> threadOutputs;

  Fixture(std::size_t n, const std::vector<int>& bits)
  {
    const EncryptionParameters parameters(n, CoeffModulus::create(n, bits));
    context = Context::create(parameters, SecLevel::TC128);
    keygen = std::make_unique<KeyGenerator>(context);
    keygen->createPublicKey(publicKey);
    keygen->createRelinKeys(relinKeys);
    keygen->createGaloisKeys(galois::eltsFromSteps({1}, n), galoisKeys);
    encryptor = std::make_unique<Encryptor>(context, publicKey);
    decryptor = std::make_unique<Decryptor>(context, keygen->secretKey());
    evaluator = std::make_unique<Evaluator>(context);

    const CkksEncoder encoder(n);
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> dist(-1, 1);
    std::vector<std::complex<double>> values(n / 2);
    for (auto& v : values) {
      v = {dist(rng), dist(rng)};
    }
    const LevelData& level = context->firstDataLevel();
    plain.resize(level.id(), n, level.primeCount());
    encoder.encode(values, level.ring(), 0x1p40, std::span<std::uint64_t>(plain.data(), plain.coeffCount()));
    plain.setScale(0x1p40);
    for (Ciphertext& c : ct) {
      encryptor->encrypt(plain, c);
    }
    evaluator->multiply(ct[0], ct[1], product);
    const std::size_t moved = ct[0].wordCount() + plain.coeffCount() + ct[0].wordCount();
    copyFrom.assign(moved / 2, 1);
    copyTo.assign(moved / 2, 0);
    threadInputs.assign(THREADS, ct[0]);
    threadOutputs.resize(THREADS);
  }

  static constexpr int THREADS = 8;

  std::string prefix() const
  {
    return "n=" + std::to_string(context->polyModulusDegree()) +
           " / log(q)=" + std::to_string(context->keyLevel().totalBitCount()) + " / CKKS / ";
  }
};

void registerRows(Fixture& f)
{
  auto add = [&f](const std::string& name, auto body) {
    benchmark::RegisterBenchmark((f.prefix() + name).c_str(), body)->Unit(benchmark::kMicrosecond);
  };
  add("EncryptPublic", [&f](benchmark::State& state) {
    for (auto _ : state) {
      f.encryptor->encrypt(f.plain, f.ct[2]);
    }
  });
  add("Decrypt", [&f](benchmark::State& state) {
    Plaintext out;
    for (auto _ : state) {
      f.decryptor->decrypt(f.ct[0], out);
    }
  });
  add("EvaluateAddCt", [&f](benchmark::State& state) {
    for (auto _ : state) {
      f.evaluator->add(f.ct[0], f.ct[1], f.ct[2]);
    }
  });
  add("EvaluateMulCt", [&f](benchmark::State& state) {
    for (auto _ : state) {
      f.evaluator->multiply(f.ct[0], f.ct[1], f.ct[2]);
    }
  });
  add("EvaluateMulPt", [&f](benchmark::State& state) {
    for (auto _ : state) {
      f.evaluator->multiplyPlain(f.ct[0], f.plain, f.ct[2]);
    }
  });
  add("EvaluateSquare", [&f](benchmark::State& state) {
    for (auto _ : state) {
      f.evaluator->square(f.ct[0], f.ct[2]);
    }
  });
  add("EvaluateRescaleInplace", [&f](benchmark::State& state) {
    Ciphertext work;
    for (auto _ : state) {
      state.PauseTiming();
      work = f.ct[0];
      state.ResumeTiming();
      f.evaluator->rescaleToNextInPlace(work);
    }
  });
  add("EvaluateRelinInplace", [&f](benchmark::State& state) {
    Ciphertext work;
    for (auto _ : state) {
      state.PauseTiming();
      work = f.product;
      state.ResumeTiming();
      f.evaluator->relinearizeInPlace(work, f.relinKeys);
    }
  });
  add("EvaluateRotate", [&f](benchmark::State& state) {
    for (auto _ : state) {
      f.evaluator->rotate(f.ct[0], 1, f.galoisKeys, f.ct[2]);
    }
  });
  // Each thread rotates its own ciphertext with the shared evaluator and keys; the time per row
  // is the wall time per rotation of all threads together (per thread: times the thread count).
  benchmark::RegisterBenchmark((f.prefix() + "EvaluateRotate").c_str(),
                               [&f](benchmark::State& state) {
                                 const auto t = static_cast<std::size_t>(state.thread_index());
                                 for (auto _ : state) {
                                   f.evaluator->rotate(f.threadInputs[t], 1, f.galoisKeys, f.threadOutputs[t]);
                                 }
                               })
      ->Threads(Fixture::THREADS)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
  // memcpy of as many bytes as EvaluateMulPt reads and writes: the memory roofline of the
  // element-wise rows.
  add("MemcpyMulPtBytes", [&f](benchmark::State& state) {
    for (auto _ : state) {
      std::memcpy(f.copyTo.data(), f.copyFrom.data(), f.copyFrom.size() * sizeof(std::uint64_t));
      benchmark::DoNotOptimize(f.copyTo.data());
      benchmark::ClobberMemory();
    }
  });
}

} // namespace

// The fixtures are built once, before any row runs, and live for the whole process.
int main(int argc, char** argv)
{
  Fixture small(8192, {43, 43, 44, 44, 44});
  Fixture large(16384, {48, 48, 48, 49, 49, 49, 49, 49, 49});
  registerRows(small);
  registerRows(large);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
