/*
 * Refreshes a CKKS tile by passing it through five private stages in a fixed order, since each
 * stage expects the chain index and scaling left by the one before. The constructor checks and
 * adjusts the configuration, then builds the SealBootstrapUtils object that does the homomorphic
 * arithmetic; the stages here add tracing and choose between the sine reduction and its mock
 * forms. The real path carries one tile between the two transforms, the complex path two. Verbose
 * runs also decrypt intermediate tiles, so they need the secret key, and they change the shared
 * timer and print options. The error measurement runs the same pipeline on probe tiles and caches
 * its result under a mutex.
 */
#include "math/bootstrap/SealBootstrapEvaluator.h"

#include "hebase/AbstractCiphertext.h"
#include "hebase/BootstrapEvaluatorHook.h"
#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/TimerSection.h"
#include "hebase/mockup/DebugCiphertext.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/MathUtils.h"
#include "hebase/utils/OrvaneTimer.h"
#include "hebase/utils/PrintOptions.h"
#include "hebase/utils/PrintUtils.h"
#include "math/bootstrap/SealBootstrapUtils.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <iostream>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane {

namespace {

// The largest number of Chebyshev coefficients whose sine and cosine evaluate within the levels
// the bootstrapping cost sets aside.
constexpr int32_t maxBootstrapChebyshevCoefs = 14;

// Checks what the chain-index budget of the pipeline cannot absorb, before any precomputation.
BootstrapConfig checkedSealBootstrapConfig(const HeContext& he, const BootstrapConfig& config)
{
  always_assert(he.getTraits().getSupportsCKKSBootstrapping());
  if (config.range != BOOTSTRAP_RANGE_DEFAULT)
    throw std::invalid_argument("Seal supports only default BootstrapRange");
  if (config.nT > maxBootstrapChebyshevCoefs)
    throw std::invalid_argument("Bootstrapping with " + std::to_string(config.nT) +
                                " Chebyshev coefficients for the sine and cosine would take more levels than the "
                                "bootstrapping cost allows: give at most " +
                                std::to_string(maxBootstrapChebyshevCoefs));
  if (config.multiplyFactorsInMod)
    throw std::invalid_argument(
        "Bootstrapping cannot multiply the factors into the modular reduction: the reduction would "
        "take more levels than the bootstrapping cost allows; leave that option off");
  BootstrapConfig copy = config;
  if (copy.supportComplexData)
    copy.coef2slotViaFFT = false;
  // The cost is taken after the FFT switch above, because it counts one level for each FFT step.
  // With slot2coefViaFFT set, complex data costs 15 instead of 16, so a top chain index of 20
  // gives target 5 rather than 4.
  if (copy.targetChainIndex == -1)
    copy.targetChainIndex = he.getTopChainIndex() - SealBootstrapUtils::getExpectedBSCost(copy, 0);
  return copy;
}

void sealBootstrapRule() { std::cout << std::string(53, '=') << std::endl; }

// Installed for "SEAL_CKKS" contexts when the library loads.
std::shared_ptr<AbstractBootstrapEvaluator> makeSealBootstrapEvaluator(const HeContext& he,
                                                                       const BootstrapConfig& config)
{
  return std::make_shared<SealBootstrapEvaluator>(he, config);
}

// Initialising this constant performs the registration; the constructor mentions the value only so
// that it counts as used.
const bool sealBootstrapEvaluatorInstalled = installBootstrapEvaluatorMaker("SEAL_CKKS", &makeSealBootstrapEvaluator);

} // namespace

// The base class receives the checked copy, so a rejected configuration throws before the encoder
// or any precomputed material is built.
SealBootstrapEvaluator::SealBootstrapEvaluator(const HeContext& he, const BootstrapConfig& config)
    : AbstractBootstrapEvaluator(he, checkedSealBootstrapConfig(he, config)), encoder(he), slotCount(he.slotCount()),
      firstMod(he.getModulusChain()->at(0))
{
  (void)sealBootstrapEvaluatorInstalled;
  // this->config is the adjusted copy. The bare name would be the caller's parameter, whose target
  // chain index may still be -1.
  utils = std::make_unique<SealBootstrapUtils>(he, this->config, firstMod);
  if (this->config.verbose > 0)
    utils->printSignature(std::cout);
}

// Defined here because the header only forward-declares SealBootstrapUtils, and unique_ptr needs
// the complete type to delete it.
SealBootstrapEvaluator::~SealBootstrapEvaluator() = default;

void SealBootstrapEvaluator::bootstrap(CTile& c) const
{
  if (config.duplicateRealInput)
    throw std::runtime_error("bootstrap of duplicated real input is not supported");
  const bool traced = config.verbose > 0;
  if (traced)
    OrvaneTimer::push("bootstrap");
  try {
    if (config.supportComplexData)
      internalBootstrapComplex(c);
    else
      internalBootstrapReal(c);
  } catch (...) {
    // Balances the push above when a stage throws, so that later sections do not nest under a
    // stale one. The tile is not restored: it keeps whatever the completed stages wrote.
    if (traced)
      OrvaneTimer::pop();
    throw;
  }
  if (traced) {
    c.debugPrint("final ciphertext", VERBOSITY_LOW, std::cout);
    OrvaneTimer::pop();
    OrvaneTimer::printMeasuresSummary(std::cout);
    OrvaneTimer::printMeasuresSummaryFlat(std::cout);
    OrvaneTimer::printMeasureSummary("bootstrap", std::cout, false, 0);
  }
}

std::optional<double> SealBootstrapEvaluator::getMaxError() const
{
  // Held for the whole measurement, so concurrent first callers wait for one result instead of
  // each bootstrapping the probes. The mutex is not recursive: nothing reached from bootstrap may
  // call getMaxError.
  const std::lock_guard<std::mutex> lock(maxErrorMutex);
  if (maxError.has_value() || !he.hasSecretKey())
    return maxError;
  // The fixed seed repeats the same probe values from run to run, which keeps the measured error
  // comparable.
  std::mt19937 rng(17);
  std::uniform_real_distribution<double> uniform(-1, 1);
  std::vector<double> randomValues(static_cast<std::size_t>(slotCount));
  for (double& v : randomValues)
    v = uniform(rng);
  double worst = 0;
  for (const std::vector<double>& probe :
       {std::vector<double>(static_cast<std::size_t>(slotCount), 1.0), randomValues}) {
    CTile c(he);
    encoder.encodeEncrypt(c, probe, 0);
    bootstrap(c);
    const std::vector<double> out = encoder.decryptDecodeDouble(c);
    // Keeps one maximum over both probes: a slot that returns 0.998 for an input of 1 contributes
    // 0.002.
    for (std::size_t i = 0; i < probe.size(); ++i)
      worst = std::max(worst, std::abs(out[i] - probe[i]));
  }
  // Stored only once both probes have finished, so an exception leaves the cache empty and the
  // next call measures again.
  maxError = worst;
  return maxError;
}

void SealBootstrapEvaluator::bootstrapMockup(CTile& c) const
{
  // Only the first tile goes on; the second carries nothing on the real path.
  auto [a, b] = coef2slot(c);
  c = a;
  mod(c);
  slot2coef(c);
}

void SealBootstrapEvaluator::internalBootstrapReal(CTile& c) const
{
  dropChainIndexTo0(c);
  remod(c);
  auto [a, b] = coef2slot(c);
  c = a;
  mod(c);
  slot2coef(c);
}

void SealBootstrapEvaluator::internalBootstrapComplex(CTile& c) const
{
  dropChainIndexTo0(c);
  remod(c);
  auto [a, b] = coef2slot(c);
  // Both halves are reduced before slot2coefComplex recombines them, with c taking over the first
  // half and b passed alongside.
  modComplex(a, b);
  c = a;
  slot2coefComplex(c, b);
}

void SealBootstrapEvaluator::dropChainIndexTo0(CTile& c) const
{
  c.setChainIndex(0);
  const int v = config.verbose;
  if (v > 0) {
    sealBootstrapRule();
    std::cout << "1. Input" << std::endl;
    sealBootstrapRule();
    // This decryption serves the trace only; the pipeline itself works on the ciphertext.
    PTile p(he);
    encoder.decrypt(p, c);
    c.debugPrint("c1 pre BS", static_cast<Verbosity>(v), std::cout);
    if (v == 1)
      std::cout << std::endl;
    sealBootstrapRule();
    p.debugPrint("p1 pre BS", static_cast<Verbosity>(v), std::cout);
    if (v == 1)
      std::cout << std::endl;
  }
}

void SealBootstrapEvaluator::remod(CTile& c) const
{
  const int v = config.verbose;
  if (v > 0) {
    sealBootstrapRule();
    std::cout << "2. Remod" << std::endl;
    std::cout << "raising chain-index from 0 to " << he.getTopChainIndex() << std::endl;
  }
  c.getImpl().remod(utils->getEncodingChainIndex());
  if (v > 0) {
    PTile p(he);
    encoder.decrypt(p, c);
    p.debugPrint("p2: post remod to " + std::to_string(c.getChainIndex()), VERBOSITY_EXTRA_DETAILED, std::cout);
  }
  // The cast yields null for other implementations, so this concerns debug ciphertexts only. It
  // has to follow the raise, so that the second half takes over the raised content, multiples of
  // the first prime included.
  if (auto* debug = dynamic_cast<DebugCiphertext*>(c.getImplPtr().get()))
    debug->copyFirstToSecond();
}

std::pair<CTile, CTile> SealBootstrapEvaluator::coef2slot(const CTile& c) const
{
  const int v = config.verbose;
  const Verbosity lowered = PrintUtils::lowerVerbosity(static_cast<Verbosity>(v));
  if (v > 0) {
    sealBootstrapRule();
    c.debugPrint("pre coef2slot", lowered, std::cout);
    if (v == 2)
      std::cout << std::endl;
    std::cout << "3. Coef2Slot" << std::endl;
  }
  std::pair<CTile, CTile> res = utils->coef2slot(c);
  if (v > 0) {
    // The print factor is shared state that stays set after this call; mod replaces it with its
    // own when it traces.
    getPrintOptions().factor = utils->getScale() / utils->getEncodingFactor();
    res.first.debugPrint("post coef2slot", lowered, std::cout);
    if (v <= 2)
      std::cout << std::endl;
  }
  return res;
}

void SealBootstrapEvaluator::mod(CTile& c) const
{
  const int v = config.verbose;
  if (v > 0) {
    sealBootstrapRule();
    std::cout << "4. Mod firstMod=" << firstMod << " = " << std::log2(static_cast<double>(firstMod)) << std::endl;
    std::cout << "Mod 1st part" << std::endl;
  }
  // mockSin wins when both mock options are set. Both mocks decrypt and re-encrypt, so they need
  // the secret key, while the last branch works on the ciphertext alone.
  if (config.mockSin)
    modByMockSin(c);
  else if (config.mockMod)
    modByMockMod(c);
  else
    utils->modInPlaceForBootstrap(c, static_cast<double>(firstMod), v > 0);
  if (v > 0) {
    sealBootstrapRule();
    // The extra division by 2 pi R matches the slope of the reduction: for small x, 2 sin(pi R x)
    // is about 2 pi R x.
    getPrintOptions().factor = utils->getScale() / (utils->getR() * utils->getEncodingFactor() * 2 * std::numbers::pi);
    c.debugPrint("post mod", PrintUtils::lowerVerbosity(static_cast<Verbosity>(v)), std::cout);
    if (v == 2)
      std::cout << std::endl;
  }
}

void SealBootstrapEvaluator::modComplex(CTile& a, CTile& b) const
{
  const int v = config.verbose;
  if (v > 0) {
    sealBootstrapRule();
    std::cout << "4. Mod firstMod=" << firstMod << std::endl;
    std::cout << "Mod 1st part" << std::endl;
  }
  utils->modInPlaceForBootstrap(a, static_cast<double>(firstMod), v > 0);
  if (config.supportComplexData) {
    if (v > 0)
      std::cout << "Mod 2nd part" << std::endl;
    utils->modInPlaceForBootstrap(b, static_cast<double>(firstMod), v > 0);
  }
  if (v > 0) {
    sealBootstrapRule();
    a.debugPrint("post mod", PrintUtils::lowerVerbosity(static_cast<Verbosity>(v)), std::cout);
  }
}

void SealBootstrapEvaluator::slot2coef(CTile& c) const
{
  const int v = config.verbose;
  if (v > 0) {
    sealBootstrapRule();
    std::cout << "5. Slot2Coef" << std::endl;
  }
  // The empty tile only fills the second parameter, which the real path does not use.
  c = utils->slot2coef(c, CTile(he));
  if (v > 0)
    c.debugPrint("final", static_cast<Verbosity>(v), std::cout);
}

void SealBootstrapEvaluator::slot2coefComplex(CTile& a, const CTile& b) const
{
  if (config.verbose > 0) {
    sealBootstrapRule();
    std::cout << "5. Slot2Coef" << std::endl;
  }
  a = utils->slot2coef(a, b);
}

void SealBootstrapEvaluator::modByMockSin(CTile& c) const
{
  std::vector<std::complex<double>> vals = encoder.decryptDecodeComplex(c);
  const double r = utils->getR();
  // Adding 2/R to x leaves the result unchanged, which is how multiples of the first prime vanish.
  // With R = 72, x = 1/36 gives 2 sin(2 pi) = 0, and x = 1/144 gives 2 sin(pi / 2) = 2. Imaginary
  // parts pass through untouched.
  for (int i = 0; i < slotCount && i < static_cast<int>(vals.size()); ++i)
    vals[i].real(2 * std::sin(r * (vals[i].real() * std::numbers::pi)));
  // Encrypting at the decoding chain index puts the tile at the level slot2coef expects after a
  // real reduction.
  encoder.encodeEncrypt(c, vals, utils->getDecodingChainIndex());
}

void SealBootstrapEvaluator::modByMockMod(CTile& c) const
{
  std::vector<std::complex<double>> vals = encoder.decryptDecodeComplex(c);
  const double r = utils->getR();
  for (int i = 0; i < slotCount && i < static_cast<int>(vals.size()); ++i) {
    // Exact counterpart of the sine: R x is reduced modulo 2 and centred into [-1, 1], whichever
    // sign the remainder has, then scaled by the sine's slope at 0. With R = 72 and x = 0.025, R x
    // = 1.8 becomes -0.2 and the slot about -1.257, where the sine form gives about -1.176.
    double m = MathUtils::mod(r * vals[i].real(), 2.0);
    if (m > 1)
      m -= 2;
    if (m < -1)
      m += 2;
    vals[i].real(m * 2 * std::numbers::pi);
  }
  encoder.encodeEncrypt(c, vals, utils->getDecodingChainIndex());
}

} // namespace orvane
