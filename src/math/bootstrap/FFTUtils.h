#pragma once

#include "math/bootstrap/FFTLayer.h"

#include <complex>
#include <cstdint>
#include <string>
#include <vector>

namespace orvane {

class CTile;
class SealBootstrapUtils;

/// FFTUtils builds, joins, encodes, stores, loads and applies the three lists of FFT layers of
/// bootstrapping: coefficient-to-slot, slot-to-coefficient and its mirror. Each list starts as
/// log2(n) butterfly layers (the mirror has two more) and is joined into two dense layers. The
/// SealBootstrapUtils it is built on must outlive it.
class FFTUtils
{
public:
  explicit FFTUtils(const SealBootstrapUtils& utils);

  /// Returns the butterfly root exp(2 pi i (5^i mod 4m) / 4m) of block size m (64-bit indexes).
  std::complex<double> butterflyRoot(int m, int i) const;
  /// The same over the given roots of unity (M = their number) for slot count n.
  static std::complex<double> butterflyRoot(const std::vector<std::complex<double>>& roots, int n, int m, int i);

  /// Replaces layers by the inverse butterflies, block size n first, the whole list scaled by
  /// scale / 2.
  void calculateLayersCoef2Slot(std::vector<FFTLayer>& layers, double scale) const;
  /// Replaces layers by the forward butterflies, block size 2 first, the last scaled by scale.
  void calculateLayersSlot2Coef(std::vector<FFTLayer>& layers, double scale) const;
  /// Replaces layers by the mirror list: -i off slot 0, the forward mirror butterflies, and the
  /// roots zeta(j, 1) times scale.
  void calculateLayersSlot2CoefMirror(std::vector<FFTLayer>& layers, double scale) const;
  /// Folds layers 0..k-1 and k..L-1 (k = L / 2) each into one layer.
  /// @throws std::invalid_argument for fewer than two layers.
  void joinLayers(std::vector<FFTLayer>& layers) const;
  /// Returns the scale of layer i of a list encoded at chainIndex.
  double getLayerScale(int i, int chainIndex, bool isCoef2Slot) const;
  /// Encodes every layer at chainIndex with its scale (getLayerScale).
  void encodeLayers(std::vector<FFTLayer>& layers, int chainIndex, bool isCoef2Slot) const;
  /// Builds the rotation graph of every layer.
  void createRotationDependencyMaps(std::vector<FFTLayer>& layers) const;
  /// Applies the layers in order to c in place, without rescaling.
  void processCiphertextByLayers(const std::vector<FFTLayer>& layers, CTile& c) const;
  /// Prints every layer.
  void printLayers(const std::vector<FFTLayer>& layers) const;
  /// Writes the bodies of layers 0 and 1, with a check value, to a temporary file beside path and
  /// renames it into place (a reader never sees a partial file).
  /// @throws std::invalid_argument unless the list has two layers; std::runtime_error when the
  ///         file cannot be written (no temporary file is left).
  void storeEncodedLayersToFile(const std::vector<FFTLayer>& layers, const std::string& path) const;
  /// Returns false, changing nothing, when path does not exist. Otherwise reads exactly two
  /// layer bodies from the regular file at path, checked as FFTLayer::loadEncodedLayerFromFile
  /// with the chain index and the scales of encodeLayers, followed by the end of the file, the
  /// whole matching its check value, and replaces layers by them.
  /// @throws "Failed to open file <path>: <reason>" (a link, a FIFO); std::runtime_error "FFT
  ///         layer file <path> refused: <check>" (layers unchanged).
  bool loadEncodedLayersFromFile(std::vector<FFTLayer>& layers, const std::string& path, int chainIndex,
                                 bool isCoef2Slot) const;

  int getN() const { return n; }
  std::vector<FFTLayer>& getCoef2slotLayers() { return coef2slotLayers; }
  std::vector<FFTLayer>& getSlot2coefLayers() { return slot2coefLayers; }
  std::vector<FFTLayer>& getSlot2coefMirrorLayers() { return slot2coefMirrorLayers; }
  const std::vector<FFTLayer>& getCoef2slotLayers() const { return coef2slotLayers; }
  const std::vector<FFTLayer>& getSlot2coefLayers() const { return slot2coefLayers; }
  const std::vector<FFTLayer>& getSlot2coefMirrorLayers() const { return slot2coefMirrorLayers; }

private:
  const SealBootstrapUtils& utils;
  int32_t n;
  int32_t generator = 5;
  int32_t verbose;
  std::vector<FFTLayer> coef2slotLayers;
  std::vector<FFTLayer> slot2coefLayers;
  std::vector<FFTLayer> slot2coefMirrorLayers;
};

} // namespace orvane
