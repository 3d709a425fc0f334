/*
 * Prepares what bootstrapping needs before its first run: chain indices, scaling factors,
 * Chebyshev coefficients, the rotation plan and the encoded matrices between coefficients and
 * slots. The constructor drives this in a fixed order, because the chain check needs the indices,
 * the factors need the first prime, and the matrices need both. For complex data the matrices are
 * computed in memory; for real data they may also be loaded from files and stored there. Parallel
 * tasks fill local variables, which move into the object once the tasks are done.
 */
#include "math/bootstrap/SealBootstrapUtils.h"

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/FileUtils.h"
#include "hebase/utils/MemoryUtils.h"
#include "hebase/utils/OmpParallelFor.h"
#include "math/bootstrap/BootstrapMatrices.h"
#include "math/bootstrap/Chebyshev.h"
#include "math/bootstrap/FFTUtils.h"
#include "math/bootstrap/MaterialFiles.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>

namespace orvane {

namespace {

// 4 pi, not 2 pi, because modInPlace ends with twice the imaginary part.
constexpr double fourPi = 12.566370614359172;

} // namespace

// A first modulus of 0 means "take it from the modulus chain".
SealBootstrapUtils::SealBootstrapUtils(const HeContext& he) : SealBootstrapUtils(he, BootstrapConfig(), 0) {}

SealBootstrapUtils::SealBootstrapUtils(const HeContext& he, const BootstrapConfig& bsConfig, uint64_t firstModulus)
    : he(he), config(bsConfig)
{
  // config is the object's own copy, so filling in the default target does not touch the caller's
  // configuration.
  if (config.targetChainIndex == -1)
    config.targetChainIndex = defaultTargetChainIndex;
  target = config.targetChainIndex;
  chebyshev = std::make_shared<Chebyshev>(13, 50);
  n = he.slotCount();
  M = 4 * n;
  N = 2 * n;
  R = computeR(0);
  // Bootstrapping starts cost indices above the index it must end on: target 2 and cost 10 need a
  // chain whose top index is at least 12.
  cost = getExpectedBSCost(config, 0);
  encodingChainIndex = target + cost;
  if (he.getTopChainIndex() < encodingChainIndex)
    throw std::runtime_error("Can't bootstrap. Need chain with at least " + std::to_string(encodingChainIndex) +
                             " primes, but max chain depth was set to " + std::to_string(he.getTopChainIndex()));
  // The decoding step starts one index above the target, or two when it runs as FFT layers.
  decodingChainIndex = target + 1 + (config.slot2coefViaFFT ? 1 : 0);
  firstMod = firstModulus;
  // Has to come after encodingChainIndex and firstMod are set, which it reads, and before the
  // first prime is fetched, which would fail on an empty chain.
  checkModulusChain();
  if (firstMod == 0)
    firstMod = he.getModulusChain()->at(0);

  // 72 * q exceeds 64 bits for q >= 2^57.8: form the product in long double.
  r1 = static_cast<double>(2.0L / (static_cast<long double>(R) * static_cast<long double>(firstMod)));
  scale = he.getAccurateScale(0);
  // The scale cancels between the two factors: encodingFactor * decodingFactor = r1 * r2 = 1/(2 pi
  // R).
  encodingFactor = r1 * scale;
  r2 = static_cast<double>(firstMod) / fourPi;
  decodingFactor = r2 / scale;
  // With factors of 1 the matrices carry no scaling, and modInPlace multiplies by r1 and r2 itself
  // if multiplyFactorsInMod is set.
  if (!config.foldFactorsIntoMatrices) {
    encodingFactor = 1.0;
    decodingFactor = 1.0;
  }
  ccos = chebyshev->getCcos(config.nT);
  csin = chebyshev->getCsin(config.nT);
  setRootsOfUnity();
  inverseRingDegree = {1.0 / N, 0};
  // FFTUtils receives this object while it is still being constructed, so it is created after the
  // sizes, factors and roots of unity are in place.
  if (config.coef2slotViaFFT || config.slot2coefViaFFT)
    fftUtils = std::make_shared<FFTUtils>(*this);
  if (config.verbose > 0) {
    std::cout << "R    = " << R << std::endl;
    std::cout << "cost = " << cost << std::endl;
    std::cout << "EncodingChainIndex=" << encodingChainIndex << std::endl;
    std::cout << "DecodingChainIndex=" << decodingChainIndex << std::endl;
  }
  // The matrices come last: they use the chain indices, both factors and, for the FFT forms,
  // fftUtils.
  createRotationDependencyMap();
  setEncodingMatrices();
}

void SealBootstrapUtils::checkModulusChain() const
{
  // The set-up reads the first prime (unless given) and, off the mockup, the primes up to the
  // encoding chain index.
  const bool mockup = he.getTraits().getIsMockup();
  // Indices count from 0, so reading up to encoding chain index 12 takes 13 primes. A mockup needs
  // the first prime at most, and nothing if that was given.
  const std::size_t needed = mockup ? (firstMod == 0 ? 1 : 0) : static_cast<std::size_t>(encodingChainIndex) + 1;
  if (needed == 0)
    return;
  const auto chain = he.getModulusChain();
  if (chain->size() < needed)
    throw std::runtime_error("Can't bootstrap. The modulus chain holds " + std::to_string(chain->size()) +
                             " primes, but the bootstrapping set-up reads " + std::to_string(needed) +
                             (mockup ? " (set the mockup context's modulus chain first)" : ""));
  // r1 divides by the first prime, so a 0 here has to be refused before the factors are computed.
  if (firstMod == 0 && chain->front() == 0)
    throw std::runtime_error("Can't bootstrap. The first prime of the modulus chain is 0");
}

void SealBootstrapUtils::createRotationDependencyMap()
{
  TimerSection timer("createRotationDependencyMap");
  if (!rotationParent.empty())
    return;
  RotationDependencyMap map = computeRotationDependencyMap(n);
  rotationParent = std::move(map.parent);
  rotationStep = std::move(map.step);
  rotationDepth = std::move(map.depth);
  rotationsByDepth = std::move(map.byDepth);
}

// Breadth-first search from rotation 0 over steps of plus or minus a power of two, modulo n. Each
// rotation t gets a parent and a step with t = parent + step (mod n), and its depth is the
// smallest number of steps that reaches it. For n = 8, depth 1 holds 1, 2, 4, 6 and 7, while 3
// comes from 1 by step 2 and 5 from 1 by step 4.
SealBootstrapUtils::RotationDependencyMap SealBootstrapUtils::computeRotationDependencyMap(int n)
{
  if (n < 1)
    throw std::invalid_argument("Slot count " + std::to_string(n));
  const std::size_t size = static_cast<std::size_t>(n);
  RotationDependencyMap map;
  auto& parent = map.parent;
  auto& step = map.step;
  auto& depth = map.depth;
  parent.assign(size, -1);
  step.assign(size, -1);
  depth.assign(size, -1);
  parent[0] = 0;
  step[0] = 0;
  depth[0] = 0;
  int64_t reached = 1;
  // A rotation already reached changes its parent just for a shorter step at the same depth, so
  // depths stay minimal. It is not counted again, because reached is what ends the search.
  const auto consider = [&](int32_t j, int32_t k, int32_t s, int32_t d) {
    const std::size_t kk = static_cast<std::size_t>(k);
    const bool unreached = parent[kk] == -1;
    if (unreached || (std::abs(s) < std::abs(step[kk]) && depth[kk] == d + 1)) {
      parent[kk] = j;
      step[kk] = s;
      depth[kk] = d + 1;
      if (unreached)
        ++reached;
    }
  };
  // The search stops as soon as the last rotation is reached, even in the middle of a layer, so
  // that rotation keeps the first step found for it. For n = 1 the loop is not entered.
  for (int32_t d = 0; reached < n; ++d) {
    if (d > n)
      throw std::logic_error("rotation dependency map: no progress");
    for (int32_t j = 0; j < n && reached < n; ++j) {
      if (depth[static_cast<std::size_t>(j)] != d)
        continue;
      for (int32_t c = 1; c < n && reached < n; c *= 2) {
        consider(j, static_cast<int32_t>((static_cast<int64_t>(j) + c) % n), c, d);
        // The remainder of a negative number is negative in C++, hence the second reduction: j =
        // 1, c = 4, n = 8 gives -3, then 5.
        if (reached < n)
          consider(j, static_cast<int32_t>(((static_cast<int64_t>(j) - c) % n + n) % n), -c, d);
      }
    }
  }
  int32_t maxDepth = 0;
  for (int32_t v : depth)
    maxDepth = std::max(maxDepth, v);
  map.byDepth.resize(static_cast<std::size_t>(maxDepth) + 1);
  // Rotations are listed by depth and ascending within a depth, so going through the lists in
  // order meets a parent before its children.
  for (int32_t t = 0; t < n; ++t)
    map.byDepth[static_cast<std::size_t>(depth[static_cast<std::size_t>(t)])].push_back(t);
  return map;
}

// Chosen so that a tile at the accurate scale of index 0, multiplied by such a plaintext and
// rescaled by the primes e and e - 1, lands on the accurate scale of index e - 2. That takes an
// encoding chain index of at least 2. A mockup returns before the chain is read, which is why
// checkModulusChain asks for no further primes there.
double SealBootstrapUtils::getEncodingScale() const
{
  if (he.getTraits().getIsMockup())
    return he.getDefaultScale();
  const auto chain = he.getModulusChain();
  const int e = encodingChainIndex;
  return he.getAccurateScale(e - 2) / he.getAccurateScale(0) * static_cast<double>(chain->at(e - 1)) *
         static_cast<double>(chain->at(e));
}

// Encodes the window of F as one plaintext per row at chain index k, with the entries multiplied
// by f. An s of -1 keeps the encoder's own default scale.
std::shared_ptr<std::vector<PTile>>
SealBootstrapUtils::getEncodedVectorsFromFunctionalMatrix(const FunctionalMatrix& F, int k, double f, double s) const
{
  TimerSection timer("getEncodedVectorsFromFunctionalMatrix");
  // Window ends are inclusive: crop(0, 0, n - 1, n - 1) gives n rows and n columns.
  const int rows = F.getRowEnd() - F.getRowStart() + 1;
  const int cols = F.getColEnd() - F.getColStart() + 1;
  if (rows < 1 || cols < 1)
    throw std::invalid_argument("Empty window");
  if (cols - 1 >= n)
    std::cout << "WARNING: Functional matrix is wider than number of slots. Ignoring finals matrix row entries.";
  // Columns beyond the slot count are dropped after the warning, and a narrower window leaves the
  // remaining slots at zero.
  const int width = std::min(cols, n);
  // The vector has its full size before the loop starts, so the tasks write to separate elements
  // without a lock. The mutex guards the progress output.
  auto result = std::make_shared<std::vector<PTile>>(static_cast<std::size_t>(rows), PTile(he));
  std::mutex progressMutex;
  MemoryUtils::requireRunThreads();
  parallelFor(rows, [&](int i) {
    // Each task has an encoder of its own, because setDefaultScale changes the encoder's state.
    Encoder enc(he);
    if (s != -1)
      enc.setDefaultScale(s);
    std::vector<std::complex<double>> row(static_cast<std::size_t>(n));
    for (int j = 0; j < width; ++j) {
      std::complex<double> v = F.get(i, j);
      if (f != 1)
        v *= f;
      row[static_cast<std::size_t>(j)] = v;
    }
    enc.encode((*result)[static_cast<std::size_t>(i)], row, k);
    if (rows > 256 && i % 256 == 0) {
      std::lock_guard<std::mutex> lock(progressMutex);
      std::cout << i << " " << std::flush;
    }
  });
  if (rows > 256)
    std::cout << std::endl;
  return result;
}

// Sends real data to setEncodingRealsMatrices. For complex data it encodes the matrices once and
// returns early when encodingVectors is already set.
void SealBootstrapUtils::setEncodingMatrices()
{
  if (config.verbose > 0)
    std::cout << "setEncodingMatrices" << std::endl;
  if (!config.supportComplexData) {
    setEncodingRealsMatrices();
    return;
  }
  if (encodingVectors)
    return;
  TimerSection timer("setEncodingMatrices");
  EncodingMatrix encoding(*this);
  encoding.crop(0, 0, n - 1, n - 1);
  encoding.setDiagonal(true);
  const double encodingScale = getEncodingScale();
  if (config.verbose > 0) {
    std::cout << "EncodingFactor=" << encodingFactor << std::endl;
    std::cout << "EncodingScale =" << encodingScale << std::endl;
    std::cout << "DecodingFactor=" << decodingFactor << std::endl;
  }
  // There are 2n coefficients but n slots, so the decoding matrix is split into two square halves:
  // columns 0 to n - 1 here and n to 2n - 1 in high.
  DecodingMatrix low(*this);
  low.crop(0, 0, n - 1, n - 1);
  low.setDiagonal(true);
  DecodingMatrix high(*this);
  high.crop(0, n, n - 1, 2 * n - 1);
  high.setDiagonal(true);

  std::shared_ptr<std::vector<PTile>> enc, decLow, decHigh;
  MemoryUtils::requireRunThreads();
  parallelFor(3, [&](int task) {
    if (task == 0)
      enc = getEncodedVectorsFromFunctionalMatrix(encoding, encodingChainIndex, encodingFactor, encodingScale);
    else if (task == 1)
      decLow = getEncodedVectorsFromFunctionalMatrix(low, decodingChainIndex, decodingFactor, -1);
    else
      decHigh = getEncodedVectorsFromFunctionalMatrix(high, decodingChainIndex, decodingFactor, -1);
  });
  // The members are set after the three tasks have finished, so a filled encodingVectors also
  // stands for finished decoding halves.
  encodingVectors = std::move(enc);
  decodingVectorsLow = std::move(decLow);
  decodingVectorsHigh = std::move(decHigh);
}

// Prepares the matrices for real data, each direction either as FFT layers or as a full matrix,
// loading them from files where the configuration allows and computing them otherwise.
void SealBootstrapUtils::setEncodingRealsMatrices()
{
  // The decoding side is the mark that this has already run, and where to look for it depends on
  // the form slot2coef uses.
  const bool missing =
      config.slot2coefViaFFT ? (!fftUtils || fftUtils->getSlot2coefLayers().empty()) : !decodingRealsVectors;
  if (!missing)
    return;
  TimerSection timer("setEncodingRealsMatrices");
  const int verbose = config.verbose;
  EncodingMatrix encoding(*this);
  encoding.crop(0, 0, n - 1, n - 1);
  encoding.setDiagonal(true);
  if (verbose > 0) {
    std::cout << "EncodingFactor=" << encodingFactor << std::endl;
    std::cout << "DecodingFactor=" << decodingFactor << std::endl;
  }
  DecodingRealsMatrix decodingReals(*this);
  decodingReals.setDiagonal(true);
  // The bit order has to match the form of coef2slot, so both follow the same setting.
  decodingReals.setBitReverse(config.coef2slotViaFFT);

  FileUtils::createDir(getOutputDir());
  const std::string dir = getMaterialDir();
  FileUtils::createDir(dir);
  // Chain index and factor tag become part of the file names, so a changed parameter leads to
  // another file instead of material made for the old one.
  const std::string encTag = std::to_string(getFactorTag(encodingFactor));
  const std::string decTag = std::to_string(getFactorTag(decodingFactor));
  const std::string e = std::to_string(encodingChainIndex);
  const std::string d = std::to_string(decodingChainIndex);

  // The tasks fill these; the object takes them only when every task succeeded.
  std::vector<FFTLayer> c2s, s2c, s2cMirror;
  std::shared_ptr<std::vector<PTile>> enc, decReals;

  // Loads the layer list from path, or computes, joins, encodes and stores it.
  const auto layerList = [&](std::vector<FFTLayer>& layers, const std::string& path, bool isCoef2Slot,
                             const std::string& what, const std::string& encodingWhat, int chainIndex,
                             void (FFTUtils::*calculate)(std::vector<FFTLayer>&, double) const, double factor) {
    // A file that is refused (damaged, of other parameters) is built and written again.
    const auto load = [&] { return fftUtils->loadEncodedLayersFromFile(layers, path, chainIndex, isCoef2Slot); };
    const bool loaded = config.loadEncMatrices && bootstrap_detail::loadMaterialOrRebuild(load, verbose);
    if (!loaded) {
      if (verbose > 0)
        std::cout << what << std::endl << "calculating layers" << std::endl;
      ((*fftUtils).*calculate)(layers, factor);
      if (verbose > 0)
        std::cout << "joining layers" << std::endl;
      // Joining comes before encoding because it combines plain layers. What is stored is
      // therefore the joined and encoded form, which a later load can use directly.
      fftUtils->joinLayers(layers);
      if (verbose > 0)
        std::cout << encodingWhat << chainIndex << std::endl;
      fftUtils->encodeLayers(layers, chainIndex, isCoef2Slot);
      if (config.storeEncMatrices)
        fftUtils->storeEncodedLayersToFile(layers, path);
    }
    // Runs after a load as well as after a computation, so the rotation maps of the layers are
    // rebuilt on both paths.
    fftUtils->createRotationDependencyMaps(layers);
  };

  MemoryUtils::requireRunThreads();
  // Tasks 0 and 2 are the two forms of the encoding side, 1 and 3 those of the decoding side.
  // Whatever the configuration, exactly two of the four have work to do.
  parallelFor(4, [&](int task) {
    if (task == 0 && config.coef2slotViaFFT) {
      layerList(c2s, dir + "/ENC_FFT_CI" + e + "_F" + encTag + ".bin", true, "computing encoding FFT layers",
                "encoding coef2slot layers at ", encodingChainIndex, &FFTUtils::calculateLayersCoef2Slot,
                encodingFactor);
    } else if (task == 1 && config.slot2coefViaFFT) {
      layerList(s2c, dir + "/DEC_FFT_CI" + d + "_F" + decTag + ".bin", false, "computing decoding FFT slot2coef layers",
                "encoding slot2coef layers at ", decodingChainIndex, &FFTUtils::calculateLayersSlot2Coef,
                decodingFactor);
      layerList(s2cMirror, dir + "/DEC_FFT_CI_MIRROR" + d + "_F" + decTag + ".bin", false,
                "computing decoding FFT slot2coef mirror layers", "encoding slot2coefMirror layers at ",
                decodingChainIndex, &FFTUtils::calculateLayersSlot2CoefMirror, decodingFactor);
    } else if (task == 2 && !config.coef2slotViaFFT) {
      const std::string f = dir + "/ENC_CI" + e + "_F" + encTag + ".bin";
      const double encodingScale = getEncodingScale();
      // A missing file returns false and leads to the computation below. enc is assigned after the
      // whole file has been read and checked, so a refused file leaves it empty.
      const auto load = [&] {
        if (!FileUtils::fileExists(f))
          return false;
        if (verbose > 0)
          std::cout << "loading encoding matrix from " << f << std::endl;
        enc = loadMatrixFile(f, encodingChainIndex, encodingScale, true);
        return true;
      };
      if (!(config.loadEncMatrices && bootstrap_detail::loadMaterialOrRebuild(load, verbose))) {
        if (verbose > 0) {
          std::cout << "EncodingScale =" << encodingScale << std::endl;
          std::cout << "computing encoding matrix" << std::endl;
        }
        enc = getEncodedVectorsFromFunctionalMatrix(encoding, encodingChainIndex, encodingFactor, encodingScale);
        if (config.storeEncMatrices) {
          if (verbose > 0)
            std::cout << "storing encoding matrix in " << f << std::endl;
          storeMatrixFile(f, *enc, false);
          std::cout << "encoding matrix stored" << std::endl;
        }
      }
    } else if (task == 3 && !config.slot2coefViaFFT) {
      // The prefix tells the bit-reversed matrix, used when coef2slot runs as FFT, from the one in
      // natural order.
      const std::string f = dir + (config.coef2slotViaFFT ? "/DEC_FFT_CI" : "/DEC_CI") + d + "_F" + decTag + ".bin";
      const auto load = [&] {
        if (!FileUtils::fileExists(f))
          return false;
        TimerSection loading("load decoding matrix");
        if (verbose > 0)
          std::cout << "loading decoding matrix from " << f << std::endl;
        // The expected scale is the encoder's default at this index, matching the -1 passed as
        // scale when the matrix is computed below.
        decReals = loadMatrixFile(f, decodingChainIndex, Encoder(he).getDefaultScale(decodingChainIndex), false);
        return true;
      };
      if (!(config.loadEncMatrices && bootstrap_detail::loadMaterialOrRebuild(load, verbose))) {
        std::cout << "computing decoding matrix" << std::endl;
        decReals = getEncodedVectorsFromFunctionalMatrix(decodingReals, decodingChainIndex, decodingFactor, -1);
        if (config.storeEncMatrices) {
          if (verbose > 0)
            std::cout << "storing decoding matrix in " << f << std::endl;
          storeMatrixFile(f, *decReals, true);
          std::cout << "decoding matrix stored" << std::endl;
        }
      }
    }
  });
  // The tasks have finished, so the results can move into the object. A direction that runs as FFT
  // layers leaves its matrix pointer null, and the member is then not touched.
  if (fftUtils) {
    if (config.coef2slotViaFFT)
      fftUtils->getCoef2slotLayers() = std::move(c2s);
    if (config.slot2coefViaFFT) {
      fftUtils->getSlot2coefLayers() = std::move(s2c);
      fftUtils->getSlot2coefMirrorLayers() = std::move(s2cMirror);
    }
  }
  if (enc)
    encodingVectors = std::move(enc);
  if (decReals)
    decodingRealsVectors = std::move(decReals);
}

// Reads n plaintexts and compares each with the present parameters. A mismatch throws, and callers
// that go through loadMaterialOrRebuild then compute the matrix anew.
std::shared_ptr<std::vector<PTile>> SealBootstrapUtils::loadMatrixFile(const std::string& path, int chainIndex,
                                                                       double expectedScale, bool printProgress) const
{
  auto vectors = std::make_shared<std::vector<PTile>>();
  vectors->reserve(static_cast<std::size_t>(n));
  // Without explicit chain indices in the backend, the index of a loaded plaintext is not
  // compared.
  const bool checkChainIndex = he.getTraits().getSupportsExplicitChainIndices();
  bootstrap_detail::readMaterialFile("matrix", path, [&](std::istream& in) {
    for (int i = 0; i < n; ++i) {
      PTile p(he);
      p.load(in);
      if (p.slotCount() != n)
        throw std::runtime_error("diagonal " + std::to_string(i) + " has " + std::to_string(p.slotCount()) +
                                 " slots, not " + std::to_string(n));
      if (checkChainIndex && p.getChainIndex() != chainIndex)
        throw std::runtime_error("diagonal " + std::to_string(i) + " has chain index " +
                                 std::to_string(p.getChainIndex()) + ", not " + std::to_string(chainIndex));
      // The tolerance is relative: a scale of 2^40 may differ by about 1100. Writing the test as a
      // negated <= also refuses a NaN scale.
      if (!(std::abs(p.getScale() - expectedScale) <= 1e-9 * std::abs(expectedScale)))
        throw std::runtime_error("diagonal " + std::to_string(i) + " has scale " + std::to_string(p.getScale()) +
                                 ", not " + std::to_string(expectedScale));
      vectors->push_back(std::move(p));
      if (printProgress && i > 0 && i % 256 == 0)
        std::cout << i << " " << std::flush;
    }
  });
  if (printProgress)
    std::cout << std::endl;
  return vectors;
}

// Writes the plaintexts one after another in the order loadMatrixFile reads them. No count is
// written here, so the vector must hold n entries for the file to load again.
void SealBootstrapUtils::storeMatrixFile(const std::string& path, const std::vector<PTile>& vectors,
                                         bool progressFromZero) const
{
  bootstrap_detail::writeMaterialFile(path, [&](std::ostream& out) {
    for (std::size_t i = 0; i < vectors.size(); ++i) {
      vectors[i].save(out);
      if (i % 256 == 0 && (i > 0 || progressFromZero))
        std::cout << i << " " << std::flush;
    }
  });
  std::cout << std::endl;
}

} // namespace orvane
