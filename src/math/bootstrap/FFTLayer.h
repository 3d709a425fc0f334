#pragma once

#include "hebase/PTile.h"

#include <complex>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace orvane {

class CTile;
class SealBootstrapUtils;

/// FFTLayer is one factor of the coefficient-to-slot or slot-to-coefficient transform: the
/// sparse linear map L(x) = sum_r c_r * rot(x, r) on the n slots, one diagonal c_r per rotation
/// amount r in [0, n) (rot is the left rotation: slot j of rot(x, r) holds x[(j + r) mod n]).
/// It keeps the diagonals as complex vectors (to merge layers), as plaintexts (to apply the
/// layer), and the rotation graph that derives every rotation it needs from an earlier one by
/// one rotation of +-2^j. Copied by value; the SealBootstrapUtils it is built on must outlive it.
///
/// A layer with many diagonals is applied baby-step giant-step: with a giant step G (a power of
/// two) each amount r, taken in (-n/2, n/2], splits as r = g G + b with 0 <= b < G, and
/// L(x) = sum_g rot(sum_b rot(c_r, -g G) * rot(x, b), g G), the outer sum evaluated Horner-wise
/// with rotations by +-G. The input is rotated by the baby amounts b only, and the plaintext of
/// amount r holds its diagonal rotated by -g G (files keep the plain diagonals). The giant step
/// is chosen from the amounts when at most half the rotations of the direct form are needed
/// (the Horner rotations run one after another); otherwise G = n: every amount is a baby step.
class FFTLayer
{
public:
  explicit FFTLayer(const SealBootstrapUtils& utils);

  /// Returns the diagonal of amount r mod n, inserting a zero diagonal first when missing.
  std::vector<std::complex<double>>& getCoefsForRot(int r);
  /// Makes out the composition that applies this layer first and other second.
  void mergeWith(const FFTLayer& other, FFTLayer& out) const;
  /// Chooses the giant step from the amounts and encodes every diagonal (rotated by its giant
  /// step) at chainIndex and scale, replacing the plaintexts.
  void encodeLayer(int chainIndex, double scale);

  /// Writes the count, then per diagonal (ascending) its amount and its saved plaintext (the
  /// diagonal itself, whatever the giant step).
  void storeEncodedLayerToFile(std::ostream& out) const;
  /// Reads a body written by storeEncodedLayerToFile into the plaintexts (coefficients are not
  /// touched). Checks 1 <= count <= n, amounts strictly ascending in [0, n) starting at 0, and
  /// each plaintext's slot count, chain index (expectedChainIndex) and scale (expectedScale,
  /// relative 1e-9); the layer is unchanged when a check fails. The giant step is chosen again
  /// from the amounts.
  /// @throws std::runtime_error naming the failed check (or the stream's failure).
  void loadEncodedLayerFromFile(std::istream& in, int expectedChainIndex, double expectedScale);

  /// Prints "Layer <title> with <count> rotations", then (verbosity > 0) the amounts and
  /// (verbosity > 1) the decoded diagonals.
  void debugPrint(const std::string& title, int verbosity, std::ostream& out) const;

  /// Builds the rotation graph over the baby amounts of the encoded amounts (every encoded amount
  /// when the giant step is n; once, later calls do nothing).
  /// @throws std::runtime_error "expecting positive rotations and got <r>" for a negative
  ///         amount; "unreachable rotations" when an amount cannot be reached by +-2^j steps
  ///         through other encoded amounts; std::runtime_error when amount 0 is not encoded.
  void createRotationDependencyMap();
  /// Prints "[t]: from <source> by <step>" per amount of the graph.
  void printDependencyDAG() const;
  /// Sets rotations (n entries) to the input rotated left by every baby amount (entry 0 a copy
  /// of c); other entries stay null.
  /// @throws std::logic_error without a graph; what a rotation throws (rotations unchanged).
  void getAllRotationsOf(const CTile& c, std::vector<std::shared_ptr<CTile>>& rotations) const;
  /// Replaces c by the layer applied to it (scale times the layer's scale, not rescaled).
  /// @throws std::runtime_error "empty layer" without encoded diagonals.
  void processCiphertextByLayer(CTile& c) const;

  int getN() const { return n; }
  /// Returns the giant step: a power of two below n, or n when every amount is a baby step.
  int getGiantStep() const { return giantStep; }
  const std::map<int32_t, std::vector<std::complex<double>>>& getCoefficients() const { return coefficients; }
  const std::map<int32_t, PTile>& getEncoded() const { return encoded; }
  const std::map<int32_t, int32_t>& getRotationFrom() const { return rotationFrom; }
  const std::map<int32_t, int32_t>& getRotationBy() const { return rotationBy; }
  const std::map<int32_t, int32_t>& getRotationLevel() const { return rotationLevel; }

private:
  const SealBootstrapUtils* utils;
  int32_t n;
  int32_t giantStep;
  std::map<int32_t, std::vector<std::complex<double>>> coefficients;
  std::map<int32_t, PTile> encoded;
  std::map<int32_t, int32_t> rotationFrom;
  std::map<int32_t, int32_t> rotationBy;
  std::map<int32_t, int32_t> rotationLevel;
  int32_t verbose;

  // The rotation by g G that the plaintext of amount r is kept rotated back by.
  int32_t giantRotation(int32_t r) const;
};

} // namespace orvane
