/*
 * Expresses the FFTs of bootstrapping as lists of layers, each a set of coefficient vectors keyed
 * by rotation amount, and applies such lists to a ciphertext. A list is calculated as sparse
 * butterflies, joined into two layers, encoded, and then run in list order. Storing works on the
 * joined, encoded form, and loading gives that form back without the earlier steps. Encoding and
 * loading both take their scales from getLayerScale, so they have to be given the same chain index
 * and direction.
 */
#include "math/bootstrap/FFTUtils.h"

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/FileUtils.h"
#include "hebase/utils/OrvaneTimer.h"
#include "math/bootstrap/MaterialFiles.h"
#include "math/bootstrap/SealBootstrapUtils.h"

#include <iostream>
#include <stdexcept>
#include <string>

namespace orvane {

FFTUtils::FFTUtils(const SealBootstrapUtils& utils) : utils(utils), n(utils.getSlotCount()), verbose(utils.getVerbose())
{}

std::complex<double> FFTUtils::butterflyRoot(int m, int i) const
{
  return butterflyRoot(utils.getRootsOfUnity(), n, m, i);
}

std::complex<double> FFTUtils::butterflyRoot(const std::vector<std::complex<double>>& roots, int n, int m, int i)
{
  // (5^i mod 4m) * n reaches 2^33 at 2^15 slots: 64-bit index.
  const int64_t p = SealBootstrapUtils::powMod(5, i, 4 * m);
  // With 4n roots in the table, the angle p / 4m of a turn lies at index p * n / m. For n = 8, m =
  // 4, i = 1 and 32 roots, p is 5 and the index is 10, and 10/32 equals 5/16. The division is
  // exact when m divides n.
  const int64_t idx = (p * n / m) % static_cast<int64_t>(roots.size());
  return roots[static_cast<std::size_t>(idx)];
}

void FFTUtils::calculateLayersCoef2Slot(std::vector<FFTLayer>& layers, double scale) const
{
  layers.clear();
  if (n < 2)
    return;
  // The blocks shrink from n to 2 because this list undoes calculateLayersSlot2Coef starting from
  // its last butterfly. The factor 1/2 in each of the log2(n) layers multiplies up to the 1/n of
  // an inverse transform.
  for (int32_t m = n; m >= 2; m /= 2) {
    const int32_t h = m / 2;
    FFTLayer layer(utils);
    // Rotation r brings slot j + r (mod n) to slot j. For n = 8 and m = 4 the rotations are 0, 2
    // and 6: slot 0 reads slot 2 through rotation 2, and slot 2 reads slot 0 through rotation 6.
    // When m = n, h equals n - h, so cP and cM address the same rotation and fill different halves
    // of it.
    auto& c0 = layer.getCoefsForRot(0);
    auto& cP = layer.getCoefsForRot(h);
    auto& cM = layer.getCoefsForRot(n - h);
    for (int32_t b = 0; b < n; b += m) {
      for (int32_t i = 0; i < h; ++i) {
        // The forward step gives u = x + z * y and v = x - z * y, so x = (u + v) / 2 and y = (u -
        // v) / (2z), which is where the weight 0.5 / z comes from.
        std::complex<double> w = 0.5 / butterflyRoot(m, i);
        double a = 0.5;
        // The factor scale / 2 enters the product of the layers once, so both weights of this one
        // layer carry it: 0.5 * scale / 2 is scale / 4.
        if (m == n) {
          w *= scale / 2;
          a = scale / 4;
        }
        c0[static_cast<std::size_t>(b + i)] += a;
        cP[static_cast<std::size_t>(b + i)] += a;
        cM[static_cast<std::size_t>(b + h + i)] += w;
        c0[static_cast<std::size_t>(b + h + i)] -= w;
      }
    }
    layers.push_back(std::move(layer));
  }
}

void FFTUtils::calculateLayersSlot2Coef(std::vector<FFTLayer>& layers, double scale) const
{
  layers.clear();
  if (n < 2)
    return;
  for (int32_t m = 2; m <= n; m *= 2) {
    const int32_t h = m / 2;
    FFTLayer layer(utils);
    auto& c0 = layer.getCoefsForRot(0);
    auto& cP = layer.getCoefsForRot(h);
    auto& cM = layer.getCoefsForRot(n - h);
    for (int32_t b = 0; b < n; b += m) {
      for (int32_t i = 0; i < h; ++i) {
        std::complex<double> z = butterflyRoot(m, i);
        double a = 1;
        if (m == n) {
          z *= scale;
          a = scale;
        }
        // The lower slot becomes x + z * y and the upper one x - z * y, with x read from slot b +
        // i and y from slot b + h + i.
        c0[static_cast<std::size_t>(b + i)] += a;
        cP[static_cast<std::size_t>(b + i)] += z;
        cM[static_cast<std::size_t>(b + h + i)] += a;
        c0[static_cast<std::size_t>(b + h + i)] -= z;
      }
    }
    layers.push_back(std::move(layer));
  }
}

void FFTUtils::calculateLayersSlot2CoefMirror(std::vector<FFTLayer>& layers, double scale) const
{
  layers.clear();
  FFTLayer first(utils);
  auto& d = first.getCoefsForRot(0);
  // Slot 0 is skipped and keeps the value a new layer starts with.
  for (int32_t j = 1; j < n; ++j)
    d[static_cast<std::size_t>(j)] = {0, -1};
  layers.push_back(std::move(first));
  for (int32_t m = 2; m <= n; m *= 2) {
    const int32_t h = m / 2;
    FFTLayer layer(utils);
    auto& c0 = layer.getCoefsForRot(0);
    auto& cP = layer.getCoefsForRot(h);
    auto& cM = layer.getCoefsForRot(n - h);
    for (int32_t b = 0; b < n; b += m) {
      for (int32_t i = 0; i < h; ++i) {
        const std::complex<double> z = butterflyRoot(m, i);
        // Here the root multiplies the lower input instead of the upper one: the outputs are z * x
        // + y and y - z * x.
        c0[static_cast<std::size_t>(b + i)] += z;
        cP[static_cast<std::size_t>(b + i)] += 1;
        cM[static_cast<std::size_t>(b + h + i)] -= z;
        c0[static_cast<std::size_t>(b + h + i)] += 1;
      }
    }
    layers.push_back(std::move(layer));
  }
  FFTLayer last(utils);
  // The scale is applied together with the zeta factors, so the butterflies above need no special
  // case for m = n.
  auto& e = last.getCoefsForRot(0);
  for (int32_t j = 0; j < n; ++j)
    e[static_cast<std::size_t>(j)] = utils.zeta(j, 1) * scale;
  layers.push_back(std::move(last));
}

void FFTUtils::joinLayers(std::vector<FFTLayer>& layers) const
{
  OrvaneTimer timer("joinLayers");
  const std::size_t count = layers.size();
  if (count < 2)
    throw std::invalid_argument("Needs at least two layers, got " + std::to_string(count));
  // With an odd count the second group gets the extra layer: 15 layers split into 0..6 and 7..14.
  const std::size_t k = count / 2;
  if (verbose > 0)
    std::cout << "Merging [" << 0 << "," << k - 1 << "], [" << k << "," << count - 1 << "]" << std::endl;
  // Merging goes in list order with the earlier layers as the receiver, since the layers are
  // applied in that order and do not commute.
  auto fold = [&](std::size_t from, std::size_t to) {
    FFTLayer acc = layers[from];
    for (std::size_t i = from + 1; i < to; ++i) {
      FFTLayer merged(utils);
      acc.mergeWith(layers[i], merged);
      acc = std::move(merged);
    }
    return acc;
  };
  std::vector<FFTLayer> joined;
  joined.push_back(fold(0, k));
  joined.push_back(fold(k, count));
  layers = std::move(joined);
}

double FFTUtils::getLayerScale(int i, int chainIndex, bool isCoef2Slot) const
{
  const HeContext& he = utils.getHeContext();
  const double delta = he.getDefaultScale();
  // Tested before the mockup case, so this layer has scale delta * delta there too.
  if (isCoef2Slot && i == 0)
    return delta * delta;
  if (he.getTraits().getIsMockup())
    return delta;
  if (isCoef2Slot && i == 1) {
    // Takes an input at getAccurateScale(0) to the accurate scale three levels down. Layer 0
    // contributes delta * delta, which the two divisions cancel, and rescaling by the three primes
    // q(chainIndex), q(chainIndex - 1) and q(chainIndex - 2) cancels the rest. The chain index
    // must be at least 3.
    const auto chain = he.getModulusChain();
    const auto q = [&](int k) { return static_cast<double>(chain->at(static_cast<std::size_t>(k))); };
    return he.getAccurateScale(chainIndex - 3) * q(chainIndex - 2) * q(chainIndex - 1) * q(chainIndex) / delta / delta /
           he.getAccurateScale(0);
  }
  return he.getAccurateScale(chainIndex - i);
}

void FFTUtils::encodeLayers(std::vector<FFTLayer>& layers, int chainIndex, bool isCoef2Slot) const
{
  TimerSection timer("encodeLayers");
  // The chain index is the same for the whole list because the ciphertext is not rescaled between
  // layers; only the scale depends on i.
  for (std::size_t i = 0; i < layers.size(); ++i)
    layers[i].encodeLayer(chainIndex, getLayerScale(static_cast<int>(i), chainIndex, isCoef2Slot));
}

void FFTUtils::createRotationDependencyMaps(std::vector<FFTLayer>& layers) const
{
  for (auto& layer : layers)
    layer.createRotationDependencyMap();
}

void FFTUtils::processCiphertextByLayers(const std::vector<FFTLayer>& layers, CTile& c) const
{
  TimerSection timer("processCiphertextByLayers");
  if (verbose > 0)
    std::cout << "Processing ciphertext by FT layers" << std::endl;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    if (verbose > 0)
      std::cout << "Processing ciphertext by FT layer " << i << std::endl;
    layers[i].processCiphertextByLayer(c);
  }
  if (verbose > 0)
    std::cout << "Done processing ciphertext by FT layers" << std::endl;
}

void FFTUtils::printLayers(const std::vector<FFTLayer>& layers) const
{
  for (std::size_t i = 0; i < layers.size(); ++i) {
    layers[i].debugPrint("----- layer-" + std::to_string(i), 0, std::cout);
    std::cout << std::endl;
  }
}

void FFTUtils::storeEncodedLayersToFile(const std::vector<FFTLayer>& layers, const std::string& path) const
{
  // Checked before the file is touched; loading reads exactly two bodies.
  if (layers.size() != 2)
    throw std::invalid_argument("Expects two joined layers, got " + std::to_string(layers.size()));
  if (verbose > 0)
    std::cout << "storing encoding FFT layers in " << path << std::endl;
  bootstrap_detail::writeMaterialFile(path, [&](std::ostream& out) {
    layers[0].storeEncodedLayerToFile(out);
    layers[1].storeEncodedLayerToFile(out);
  });
  if (verbose > 0)
    std::cout << "encoding FFT layers stored" << std::endl;
}

bool FFTUtils::loadEncodedLayersFromFile(std::vector<FFTLayer>& layers, const std::string& path, int chainIndex,
                                         bool isCoef2Slot) const
{
  TimerSection timer("loadEncodedLayersFromFile");
  if (!FileUtils::fileExists(path))
    return false;
  if (verbose > 0)
    std::cout << "loading encoding FFT layers from " << path << std::endl;
  // Filled aside and moved into layers only after the whole file has been accepted, so an
  // exception leaves the caller's list as it was.
  std::vector<FFTLayer> loaded;
  bootstrap_detail::readMaterialFile("FFT layer", path, [&](std::istream& in) {
    for (int i = 0; i < 2; ++i) {
      FFTLayer layer(utils);
      layer.loadEncodedLayerFromFile(in, chainIndex, getLayerScale(i, chainIndex, isCoef2Slot));
      loaded.push_back(std::move(layer));
    }
  });
  layers = std::move(loaded);
  return true;
}

} // namespace orvane
