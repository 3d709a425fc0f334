// Single-threaded figures of the CKKS engine's arithmetic core: NTTs per prime,
// and the encoder at the parameter sets of 128-bit security.

#include "ckks/CkksEncoder.h"
#include "ckks/CoeffModulus.h"
#include "ckks/Ntt.h"
#include "ckks/NttTables.h"
#include "ckks/RingView.h"
#include "ckks/RnsBase.h"
#include "ckks/Simd.h"

#include <benchmark/benchmark.h>

#include <complex>
#include <random>
#include <string>
#include <vector>

using namespace orvane::ckks;

namespace {

// One ring at the first data level: every prime of the chain but the special (last) one.
struct EncoderFixture
{
  EncoderFixture(std::size_t degree, const std::vector<int>& chainBits)
      : n(degree), chain(CoeffModulus::create(degree, chainBits)), data(chain.begin(), chain.end() - 1), rns(data),
        encoder(degree)
  {
    for (const Modulus& q : data) {
      ntt.emplace_back(degree, q);
    }
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    values.resize(degree / 2);
    for (auto& z : values) {
      z = {dist(rng), dist(rng)};
    }
    plain.resize(data.size() * degree);
    decoded.resize(degree / 2);
  }

  RingView view() const { return RingView(n, ntt, &rns); }

  std::size_t n;
  std::vector<Modulus> chain;
  std::vector<Modulus> data;
  std::vector<NttTables> ntt;
  RnsBase rns;
  CkksEncoder encoder;
  std::vector<std::complex<double>> values;
  std::vector<std::uint64_t> plain;
  std::vector<std::complex<double>> decoded;
};

// One transform per iteration on one prime of the given size; avx512 selects the
// AVX-512 kernels (IFMA ones below 50 bits) where the CPU has them, else the portable ones.
void ntt(benchmark::State& state, std::size_t n, int bits, bool inverse, bool avx512)
{
  const NttTables tables(n, CoeffModulus::getPrimes(n, bits, 1)[0]);
  std::vector<std::uint64_t> a(n);
  std::mt19937_64 rng(2);
  for (auto& x : a) {
    x = rng() % tables.modulus().value();
  }
  const bool previous = setAvx512Enabled(avx512);
  for (auto _ : state) {
    if (inverse) {
      inverseNttNegacyclicHarvey(a, tables);
    } else {
      nttNegacyclicHarvey(a, tables);
    }
    benchmark::DoNotOptimize(a.data());
  }
  setAvx512Enabled(previous);
}

void encode(benchmark::State& state, const EncoderFixture* f, bool avx512)
{
  const bool previous = setAvx512Enabled(avx512);
  const RingView ring = f->view();
  std::vector<std::uint64_t> plain(f->plain.size());
  for (auto _ : state) {
    f->encoder.encode(f->values, ring, 0x1p40, plain);
    benchmark::DoNotOptimize(plain.data());
  }
  setAvx512Enabled(previous);
}

void decode(benchmark::State& state, const EncoderFixture* f, bool avx512)
{
  const bool previous = setAvx512Enabled(avx512);
  const RingView ring = f->view();
  std::vector<std::uint64_t> plain(f->plain.size());
  f->encoder.encode(f->values, ring, 0x1p40, plain);
  std::vector<std::complex<double>> decoded(f->n / 2);
  for (auto _ : state) {
    f->encoder.decode(plain, ring, 0x1p40, decoded);
    benchmark::DoNotOptimize(decoded.data());
  }
  setAvx512Enabled(previous);
}

// Row names: "n=<N> / log(q)=<bits> / <operation>", with a "Portable" suffix for the
// portable kernels (what runs on CPUs without AVX-512).
const bool registered = [] {
  for (int logN = 12; logN <= 16; ++logN) {
    const std::size_t n = std::size_t{1} << logN;
    for (int bits : {60, 49}) {
      const std::string prefix = "n=" + std::to_string(n) + " / log(q)=" + std::to_string(bits) + " / ";
      for (bool avx512 : {true, false}) {
        const std::string suffix = avx512 ? "" : "Portable";
        benchmark::RegisterBenchmark((prefix + "NttForward" + suffix).c_str(), ntt, n, bits, false, avx512)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((prefix + "NttInverse" + suffix).c_str(), ntt, n, bits, true, avx512)
            ->Unit(benchmark::kMicrosecond);
      }
    }
  }
  // Chains of SEAL's 128-bit defaults; the encoder works at the first data level.
  static const EncoderFixture f8192(8192, {43, 43, 44, 44, 44});
  static const EncoderFixture f16384(16384, {48, 48, 48, 49, 49, 49, 49, 49, 49});
  for (const EncoderFixture* f : {&f8192, &f16384}) {
    const std::string prefix =
        "n=" + std::to_string(f->n) + " / log(q)=" + std::to_string(f->n == 8192 ? 218 : 438) + " / CKKS / ";
    for (bool avx512 : {true, false}) {
      const std::string suffix = avx512 ? "" : "Portable";
      benchmark::RegisterBenchmark((prefix + "EncodeDouble" + suffix).c_str(), encode, f, avx512)
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark((prefix + "DecodeDouble" + suffix).c_str(), decode, f, avx512)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  return true;
}();

} // namespace
