#pragma once

#include "hebase/BootstrapConfig.h"
#include "hebase/CTile.h"
#include "hebase/PTile.h"

#include <complex>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

class HeContext;
class Chebyshev;
class FFTUtils;
class FunctionalMatrix;

/// SealBootstrapUtils holds what CKKS bootstrapping precomputes for one context and one
/// configuration, and the arithmetic its stages call: the roots of unity of the cyclotomic
/// ring (slot j of a plaintext m is m(zeta^(5^j)), zeta = exp(2 pi i / 4n)), the bootstrapping
/// parameters (double-angle factor R, chain-index cost, encoding and decoding chain indexes,
/// factors and scales), the rotation dependency map, the Chebyshev coefficients of the sine
/// step, and the coefficient-to-slot and slot-to-coefficient material: FFT layers, or the n
/// diagonals of the encoding and decoding matrices. Real-data material is cached in files below
/// getOutputDir(), in a directory named by the context's signature.
///
/// The matrix path keeps n diagonal plaintexts and, while applying them, n rotated copies of the
/// ciphertext: it suits small slot counts only; large ones use the FFT layers.
///
/// Built once; every operation is const and may be called from parallel loops. The context must
/// outlive the object. Works with HeContext, CTile, PTile and Encoder only.
class SealBootstrapUtils
{
public:
  /// Target chain index used when the configuration leaves it at -1.
  static constexpr int32_t defaultTargetChainIndex = 4;
  /// Relative difference between a transform's output scale and the accurate scale above which a
  /// warning is printed (the scale is set exactly either way). Rescaling divides in double: the
  /// rounding alone leaves a few 1e-16, far below this.
  static constexpr double scaleWarnEpsilon = 1e-12;
  /// Returns the double-angle factor R (72 whatever the argument).
  static int computeR(int param);
  /// Returns 14 + 1 per FFT step of the configuration (the integer is ignored).
  static int getExpectedBSCost(const BootstrapConfig& config, int param);
  /// Returns 16, the cost of the default configuration.
  static int getDefaultExpectedBSCost();

  /// Builds the material with a default configuration and the first prime of the chain.
  /// @throws std::runtime_error as the full constructor.
  explicit SealBootstrapUtils(const HeContext& he);

  /// Builds the material for the configuration; firstMod 0 stands for the first prime of the
  /// context's modulus chain.
  /// @throws std::runtime_error "Can't bootstrap. Need chain with at least <E> primes, but max
  ///         chain depth was set to <top>" for a short chain; std::runtime_error for a modulus
  ///         chain shorter than the set-up reads; "i too small" / "i too big" for nT outside
  ///         13..50; std::runtime_error naming the file for a cache file that fails its checks.
  SealBootstrapUtils(const HeContext& he, const BootstrapConfig& config, uint64_t firstMod);
  ~SealBootstrapUtils();
  SealBootstrapUtils(const SealBootstrapUtils&) = delete;
  SealBootstrapUtils& operator=(const SealBootstrapUtils&) = delete;

  // ---- arithmetic on the roots of unity and constant encodings

  /// Returns zeta^(b * 5^a), entry (b * (5^a mod M)) mod M of the roots of unity (5^a mod M is 1
  /// for a <= 0); 64-bit index arithmetic.
  std::complex<double> zeta(int a, int b) const;
  /// Returns a^b mod m: a mod m (C++ remainder), 0 when that is 0, 1 when b <= 0, else square and
  /// multiply with 64-bit products.
  static int powMod(int a, int b, int m);
  /// Returns a plaintext holding value in every slot at the chain index and scale.
  PTile encode(int value, int chainIndex, double scale) const;
  PTile encode(double value, int chainIndex, double scale) const;
  /// Returns a plaintext of n copies of value at scale 1 (chain index -1: the top).
  PTile getScale1Encoding(const std::complex<double>& value, int chainIndex) const;
  /// Returns the plaintext scale that brings a product with a ciphertext of scale s at chain
  /// index k to the accurate scale of k - 2 after two rescales (the default scale on a mockup).
  double getRequiredScaleOfMultipliedPTile(double s, int k) const;
  /// Fills the M roots of unity exp(2 pi i k / M); sets standard output's precision to 16.
  void setRootsOfUnity();
  /// Returns the m roots of unity exp(2 pi i k / m), k = 0..m-1.
  static std::vector<std::complex<double>> computeRootsOfUnity(int m);
  /// Returns zeta(a, b) over the given roots of unity (M = their number).
  static std::complex<double> zeta(const std::vector<std::complex<double>>& roots, int a, int b);

  /// RotationDependencyMap plans the n rotations of a ciphertext: amount t is computed from
  /// parent[t] by one rotation of step[t] (+-2^j), depth[t] rotations after the input.
  struct RotationDependencyMap
  {
    std::vector<int32_t> parent;
    std::vector<int32_t> step;
    std::vector<int32_t> depth;
    /// The amounts of each depth, ascending.
    std::vector<std::vector<int32_t>> byDepth;
  };
  /// Returns the map of n slots: every amount at its smallest depth, the smallest step among
  /// the parents of that depth (the first parent and the + direction on ties).
  static RotationDependencyMap computeRotationDependencyMap(int n);

  // ---- set-up

  /// Prints the context's signature and the configuration's R and nT.
  void printSignature(std::ostream& os) const;
  /// Returns the diagonals (rows) of F's window, each of n entries times f, encoded at chain
  /// index k with scale s (-1: the encoder's default scale).
  /// @throws what encoding throws (after the parallel loop).
  std::shared_ptr<std::vector<PTile>> getEncodedVectorsFromFunctionalMatrix(const FunctionalMatrix& F, int k, double f,
                                                                            double s) const;
  /// Returns the directory of the cached material: getOutputDir() + "/" + the context's
  /// signature with every character outside [A-Za-z0-9._-] mapped to "_".
  std::string getMaterialDir() const;
  /// Returns the signature as a single safe file-name component.
  static std::string sanitizeSignature(const std::string& signature);
  /// Returns the decimal integer of -1000 ln(factor), truncated toward zero.
  static long long getFactorTag(double factor);

  // ---- linear transforms

  /// Returns sum_k rot(c, k) * V[k] (product scale, not rescaled).
  /// @throws std::runtime_error "Unexpected chain-index" when c's chain index is not V's;
  ///         std::invalid_argument for no diagonals or more than n.
  CTile getMulCipherWithDiagonalizedMatrix(const CTile& c, const std::vector<PTile>& V) const;
  /// Returns (2 Re, 2 Im) of the product with V, each rescaled twice; the second is empty on
  /// the real path.
  std::pair<CTile, CTile> getMulCipherWithDiagonalizedEncodingMatrix(const CTile& c, const std::vector<PTile>& V) const;
  /// Returns the product with V, not rescaled.
  CTile getMulCipherWithDiagonalizedDecodingMatrix(const CTile& c, const std::vector<PTile>& V) const;
  /// Sets out to the n left rotations of c (out[k] = c rotated by k), each obtained from an
  /// earlier one by one rotation of +-2^j along the rotation dependency map.
  /// @throws what a rotation throws (after every worker stopped; out is then unchanged).
  void getAllRotationsOf(const CTile& c, std::vector<CTile>& out) const;
  /// Coefficient-to-slot: (real part, imaginary part; empty on the real paths).
  std::pair<CTile, CTile> coef2slot(const CTile& c) const;
  std::pair<CTile, CTile> coef2slotFFT(const CTile& c) const;
  /// Slot-to-coefficient of (a, b) (b is used on the complex path only).
  CTile slot2coef(const CTile& a, const CTile& b) const;
  CTile slot2coefFFT(const CTile& c) const;

  // ---- polynomials in the power basis

  /// Returns a copy of x evaluated by polyEvalInPlace.
  CTile polyEval(const std::vector<double>& coefs, const CTile& x) const;
  /// Replaces x by p(x), powers formed depth-first over the exponent tree.
  /// @throws std::runtime_error "Can't evaluate zero polynomial to Ctxt" when every
  ///         coefficient is negligible (|a| <= 1 / default scale) or there is none.
  void polyEvalInPlace(const std::vector<double>& coefs, CTile& x) const;
  /// Replaces x by p(x), powers memoised, coefficients as scalars.
  /// @throws std::runtime_error "Can't evaluate zero polynomial to Ctxt" as polyEvalInPlace.
  void polyEvalInPlace2(const std::vector<double>& coefs, CTile& x) const;
  /// Returns p(x), each coefficient multiplied into its lowest-level factor first.
  /// @throws std::invalid_argument for no coefficients.
  CTile polyEvalCoefFirst(const std::vector<double>& coefs, const CTile& x) const;
  /// Returns p(x) by Horner's rule.
  /// @throws std::invalid_argument for no coefficients.
  CTile polyEvalHorner(const std::vector<double>& coefs, const CTile& x) const;
  /// Returns p(v) by Horner's rule in the clear.
  /// @throws std::invalid_argument for no coefficients.
  double polyEvalPlainHorner(const std::vector<double>& coefs, double v) const;
  /// Recursive worker of polyEvalInPlace (pw holds x^i).
  void polyEvalDFS(CTile& res, const std::vector<double>& coefs, const CTile& base, int i, CTile& pw,
                   bool& first) const;
  /// Recursive worker of polyEvalInPlace2: res = x^k, memoised in cache.
  void recursiveExp(CTile& res, const CTile& base, int k, std::vector<std::shared_ptr<CTile>>& cache) const;

  // ---- approximate modular reduction (SealBootstrapUtils_mod.cpp)

  /// The reduction of the bootstrap: modInPlace with the object's R under the timer section
  /// "modInPlaceForBootstrap".
  void modInPlaceForBootstrap(CTile& c, double q, bool verbose) const;
  /// Replaces every slot x of c by 2 sin(pi Ra x) (x = 2c/(qR) after coefficient-to-slot):
  /// Chebyshev cos and sin of pi x, z = cos + i sin, z^Ra, twice its imaginary part. Ra = -1
  /// uses the object's R, r1 and r2; otherwise R = Ra, r1 = 2/(Ra q), r2 = q/(4 pi). With
  /// multiplyFactorsInMod the input is first multiplied by r1 (two chain indexes) and the result
  /// by r2. Verbose traces every step (needs the secret key).
  /// @throws std::runtime_error "mod1 abs(cis input)>0.5: <value>" when traced and a slot's
  ///         real part is outside [-0.5, 0.5].
  void modInPlace(CTile& c, double q, bool verbose, int Ra = -1) const;
  /// c = c^d by right-to-left binary exponentiation (d = 72: six squarings and one product).
  /// d = 0 gives a fresh encryption of ones at the top chain index.
  /// @throws std::runtime_error "d must be >= 0".
  void powInPlace(CTile& c, int d) const;
  /// Returns c^d (as powInPlace).
  CTile pow(const CTile& c, int d) const;
  /// Turns cos(A), sin(A) into cos(nA), sin(nA) by log2(n) doublings (one level each).
  /// @throws std::runtime_error "n must be >= 1", "n must be power of 2" (both before any
  ///         change to the tiles).
  void multiplyAngleInPlace(CTile& cosA, CTile& sinA, int n) const;
  /// Returns the reference half of a debug ciphertext decrypted by a mockup encoder, or an
  /// empty vector for any other ciphertext.
  std::vector<std::complex<double>> decryptDecodeComplexMockup(const CTile& c) const;
  /// Error sweep of modInPlace over x = m q + y (m = 0 ... mMax, y = 0 ... Z in steps of
  /// Z / (steps - 1)), written as CSV rows to fileName; returns the largest error (-1 when nothing
  /// was tried).
  /// @throws std::invalid_argument "steps must be at least 1" (before the file is opened);
  ///         std::runtime_error "Failed to open file <fileName>".
  double searchMods(double q, double Z, int mMax, int Rs, int steps, const std::string& fileName) const;
  /// Experimental reduction through one fixed polynomial of degree 43; always traced.
  void modInPlaceViaPolyEstimate(CTile& c, double q) const;

  // ---- accessors

  const HeContext& getHeContext() const { return he; }
  const BootstrapConfig& getConfig() const { return config; }
  int getSlotCount() const { return n; }
  int getM() const { return M; }
  int getN() const { return N; }
  int getVerbose() const { return config.verbose; }
  int getCost() const { return cost; }
  int getR() const { return R; }
  int getTargetChainIndex() const { return target; }
  int getEncodingChainIndex() const { return encodingChainIndex; }
  int getDecodingChainIndex() const { return decodingChainIndex; }
  double getR1() const { return r1; }
  double getR2() const { return r2; }
  double getScale() const { return scale; }
  double getEncodingFactor() const { return encodingFactor; }
  double getDecodingFactor() const { return decodingFactor; }
  uint64_t getFirstMod() const { return firstMod; }
  std::complex<double> getInverseRingDegree() const { return inverseRingDegree; }
  const std::vector<std::complex<double>>& getRootsOfUnity() const { return rootsOfUnity; }
  const std::vector<long double>& getCcos() const { return ccos; }
  const std::vector<long double>& getCsin() const { return csin; }
  const Chebyshev& getChebyshev() const { return *chebyshev; }
  const std::vector<int32_t>& getRotationParent() const { return rotationParent; }
  const std::vector<int32_t>& getRotationStep() const { return rotationStep; }
  const std::vector<int32_t>& getRotationDepth() const { return rotationDepth; }
  const std::vector<std::vector<int32_t>>& getRotationsByDepth() const { return rotationsByDepth; }
  /// The FFT material (null unless a step goes through FFT layers).
  const std::shared_ptr<FFTUtils>& getFftUtils() const { return fftUtils; }
  /// The diagonal vectors (null when not built).
  const std::shared_ptr<std::vector<PTile>>& getEncodingVectors() const { return encodingVectors; }
  const std::shared_ptr<std::vector<PTile>>& getDecodingVectorsLow() const { return decodingVectorsLow; }
  const std::shared_ptr<std::vector<PTile>>& getDecodingVectorsHigh() const { return decodingVectorsHigh; }
  const std::shared_ptr<std::vector<PTile>>& getDecodingRealsVectors() const { return decodingRealsVectors; }

private:
  const HeContext& he;
  std::shared_ptr<Chebyshev> chebyshev;
  int32_t M = 0;
  int32_t N = 0;
  std::vector<std::complex<double>> rootsOfUnity;
  std::shared_ptr<std::vector<PTile>> encodingVectors;
  std::shared_ptr<std::vector<PTile>> decodingVectorsLow;
  std::shared_ptr<std::vector<PTile>> decodingVectorsHigh;
  std::shared_ptr<std::vector<PTile>> decodingRealsVectors;
  BootstrapConfig config;
  int32_t cost = 0;
  int32_t n = 0;
  std::vector<long double> ccos;
  std::vector<long double> csin;
  std::vector<int32_t> rotationParent;
  std::vector<int32_t> rotationStep;
  std::vector<int32_t> rotationDepth;
  std::vector<std::vector<int32_t>> rotationsByDepth;
  std::shared_ptr<FFTUtils> fftUtils;
  int32_t R = 0;
  double r1 = 0;
  double encodingFactor = 1;
  double scale = 0;
  double r2 = 0;
  double decodingFactor = 1;
  int32_t target = 0;
  int32_t encodingChainIndex = 0;
  int32_t decodingChainIndex = 0;
  std::complex<double> inverseRingDegree;
  uint64_t firstMod = 0;

  void createRotationDependencyMap();
  void setEncodingMatrices();
  void setEncodingRealsMatrices();
  double getEncodingScale() const;
  void checkModulusChain() const;
  std::shared_ptr<std::vector<PTile>> loadMatrixFile(const std::string& path, int chainIndex, double expectedScale,
                                                     bool printProgress) const;
  void storeMatrixFile(const std::string& path, const std::vector<PTile>& vectors, bool progressFromZero) const;
};

} // namespace orvane
