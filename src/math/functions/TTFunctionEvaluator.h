#pragma once

#include "math/functions/EvalType.h"
#include "math/functions/FunctionEvaluator.h"
#include "math/functions/SigmoidType.h"

#include <vector>

namespace orvane {

class CTile;
class CTileTensor;
class HeContext;
class SortNetwork;
class TileTensor;

/// TTFunctionEvaluator applies the approximations of FunctionEvaluator to whole encrypted tile
/// tensors: polynomials (plain or encrypted coefficients), powers, sigmoid, sign and
/// comparison, inverse, square root, Goldschmidt's inverse square root, ReLU and GELU; and on
/// top of them sorting along a dimension, partial-sum indicators and the Lagrange basis.
///
/// Most operations apply one tile operation to every tile in a parallel loop (when the tensor's
/// shouldParallelize says so). Each operation checks its arguments before anything changes,
/// decides bootstrapping once for the whole tensor before each loop (from the tensor's chain
/// index, so that all tiles are bootstrapped together), computes every loop into copies of the
/// tiles and commits them only after the whole loop succeeded: a tile operation that fails in a
/// loop (a chain index exhausted, a missing key) reaches the caller and leaves the tiles as they
/// were before that loop. Timer sections are opened on the calling thread only.
///
/// Levels: on a context that cannot bootstrap, each approximation first compares the levels it
/// needs with the tensor's chain index (FunctionLevels, once per tensor) and refuses, before
/// anything changes, a tensor with too few: std::invalid_argument "<operation> needs <n> levels,
/// but its input is at chain index <c>: ...".
///
/// Every operation on a tensor refuses one that was never packed: std::runtime_error "This tile
/// tensor has not been packed".
///
/// Ranges: each approximation is close to its function only on the input range it documents;
/// just beyond it the result is plausible and wrong, further out it grows without bound, and
/// nothing can signal either under encryption. The worst errors up to 5% / 10% / 20% beyond
/// each bound, measured, are in the README's "Input ranges of the approximations" and below.
///
/// Unused slots: operations that put non-zero values into unused slots mark them unknown in the
/// shape; the free coefficient of a plain polynomial is added through the used-slot mask, so
/// unused slots that held zeros still do.
///
/// The evaluator holds a reference to its context (which must outlive it) and a tile evaluator;
/// all operations are const, and one evaluator may serve many threads.
class TTFunctionEvaluator
{
public:
  /// Builds an evaluator whose tile evaluator prints nothing.
  explicit TTFunctionEvaluator(const HeContext& he);
  ~TTFunctionEvaluator();

  /// Bootstraps c when its context is bootstrappable and fewer than depth chain indexes are
  /// left above the bootstrap floor.
  static void bootstrapAheadOfUncomposedComputationOfGivenDepth(CTileTensor& c, int depth);

  // ---------------------------------------------------------------- polynomials

  /// c becomes p(c), coefs[0] the free coefficient, by the strategy of type. The free
  /// coefficient is added once, to the used slots only; a constant polynomial gives coefs[0]
  /// in the used slots and 0 in the unused ones. In automatic-bootstrapping mode c is
  /// bootstrapped first when the polynomial would not fit.
  /// @throws std::runtime_error "This tile tensor has not been packed"; std::out_of_range
  ///         "TTFunctionEvaluator.poly_eval_in_place: coefs is empty ..." for an empty list;
  ///         std::runtime_error "Evaluation type not supported" for another type, "Can't
  ///         evaluate a zero polynomial ..." when every coefficient is 0; the errors of the tile
  ///         evaluation (c then keeps its tiles).
  void polyEvalInPlace(CTileTensor& c, const std::vector<double>& coefs, EvalType type) const;

  /// c becomes sum coefs[i] c^i (plus c^n, n = coefs.size(), when normalized) with encrypted
  /// coefficients; coefs[0] is added masked to the used slots. A single coefficient gives that
  /// coefficient (or c + coefs[0] when normalized).
  /// @throws std::runtime_error "This tile tensor has not been packed"; std::invalid_argument
  ///         for an empty list.
  void polyEvalInPlace(CTileTensor& c, const std::vector<CTile>& coefs, bool normalized) const;

  /// c becomes c^degree, tile by tile. Degree 0 gives 1 in every slot (unused slots become
  /// unknown).
  /// @throws std::runtime_error "degree must be >= 0" before anything changes.
  void powInPlace(CTileTensor& c, int degree) const;

  // ---------------------------------------------------------------- sigmoid, sign, comparison

  /// c becomes a0 + a1 (f c) + a3 (f c)^3 from sig3Coeffs with f = sig3Factor, computed on the
  /// whole tensor; for inputs in [-7, 7].
  void sigmoid3InPlace(CTileTensor& c) const;
  /// c becomes the degree-7 sigmoid polynomial at sig7Factor c; for inputs in [-7.7, 7.7].
  void sigmoid7InPlace(CTileTensor& c) const;
  /// c becomes the degree-9 sigmoid polynomial at sig9Factor c; for inputs in [-7.8, 7.8].
  void sigmoid9InPlace(CTileTensor& c) const;
  /// c becomes the sigmoid approximation of type.
  /// @throws assert_error for a value outside the three SigmoidType values.
  void sigmoidInPlace(CTileTensor& c, SigmoidType type) const;

  /// c becomes about sign(c) (or (sign(c) + 1) / 2 with binaryRes): c / maxAbsVal through g3
  /// gRep times, then f3 fRep times, tile by tile over the used tiles; only the very last
  /// round gives the binary form. The unused slots become unknown. Bootstrapping is decided
  /// for the whole tensor before each round.
  /// @throws std::invalid_argument "FunctionEvaluator.sign_in_place: given gRep and fRep are
  ///         invalid." when a count is negative or both are 0; std::invalid_argument when
  ///         maxAbsVal is not a positive number, or c is complex packed; all before anything
  ///         changes. The rounds run on a copy: c changes only when all of them succeeded.
  void signInPlace(CTileTensor& c, int gRep, int fRep, double maxAbsVal, bool binaryRes) const;

  /// Returns about 1 where a > b, 0 where a < b and 0.5 where they are equal: the binary sign
  /// of a - b (with the broadcasting of binary operations), for |a - b| <= maxDiff.
  /// @throws as signInPlace (with maxDiff for maxAbsVal), before the subtraction; the shape
  ///         errors of the subtraction.
  CTileTensor compare(const CTileTensor& a, const TileTensor& b, int gRep, int fRep, double maxDiff) const;

  // ---------------------------------------------------------------- inverse and roots

  /// c becomes about sqrt(c) by FunctionEvaluator::sqrt on every tile; inputs in (0, 3) (10
  /// iterations: within 1.2e-12 on [0.01, 2.8]). Past 3 the result turns negative: the worst
  /// error up to 5% / 10% / 20% beyond 3 is 3.6 / 3.7 / 3.8 (10 iterations).
  void sqrt(CTileTensor& c, int iterations) const;

  /// c becomes about 1 / c for inputs in [lowerBound, upperBound]; the unused slots become
  /// unknown.
  /// @throws std::invalid_argument "FunctionEvaluator.inverse_positive() failed: ..." for
  ///         invalid bounds, before anything changes.
  void inversePositive(CTileTensor& c, double lowerBound, double upperBound, int bitResolution) const;

  /// a becomes a * b; in automatic-bootstrapping mode the product is bootstrapped when its
  /// chain index has come down to chainIndexForBootstrapping, the values being scaled down by
  /// 3000 around that bootstrapping.
  /// @throws assert_error "chainIndexForBootstrapping >= he.getMinChainIndexForBootstrapping()"
  ///         in automatic-bootstrapping mode.
  void multiplyAndBootstrapIfNeeded(CTileTensor& a, const CTileTensor& b, int chainIndexForBootstrapping) const;

  /// res becomes the product of all factors, pairing factors of equal chain index first (so n
  /// factors at one chain index take about log2 n levels).
  /// @throws assert_error "!cIToCTileTensor.empty()" for an empty list.
  void multiplyMany(CTileTensor& res, const std::vector<CTileTensor>& factors) const;

  /// c becomes about outputFactor sqrt(inputFactor) / sqrt(c) by Goldschmidt's iteration, for
  /// inputs 0 < c <= inputFactor maxAbsVal: iterations + 1 factors multiplied by multiplyMany.
  /// @throws std::invalid_argument "1/sqrt approximation failed: the given maxAbsVal (<v>) is
  ///         not positive." and likewise for inputFactor; "... is not finite." for an infinite
  ///         maxAbsVal or inputFactor and a non-finite outputFactor; before anything changes.
  void goldschmitInverseSqrt(CTileTensor& c, int iterations, double maxAbsVal, double inputFactor,
                             double outputFactor) const;

  // ---------------------------------------------------------------- ReLU and GELU

  /// c becomes about max(c, 0) for inputs in [-max(|p|, |q|), max(|p|, |q|)]: c (B(A(c / m)) +
  /// 0.5) with the degree-15 sign polynomials, m = max(|p|, |q|); within 2.0e-2 at m = 10.
  /// Beyond the bound it explodes at once: the worst error up to 5% / 10% / 20% beyond m is
  /// 2.5e22 / 1.8e35 / 7.1e52 (m = 10): pass p and q with a margin.
  /// @throws std::invalid_argument when max(|p|, |q|) is not a positive number.
  void relu(CTileTensor& c, double p, double q) const;
  /// c becomes about sigmoid(scale c) for inputs in [-range, range] (range must be 30).
  /// @throws std::runtime_error "GeLU approximation currently supports only range of [-30,30]"
  ///         before anything changes.
  void sigmoidBySignScaled(CTileTensor& c, double range, double scale) const;
  /// c becomes about c sigmoid(1.702 c), an approximation of GELU, for inputs in [-30, 30]
  /// (within 0.17 of x Phi(x)). Just beyond, the result is plausible and wrong, then explodes:
  /// the worst error up to 5% / 10% / 20% beyond 30 is 3.2 / 33 / 5.6e16.
  /// @throws as sigmoidBySignScaled.
  void geluBySigmoid(CTileTensor& c, double range) const;

  // ---------------------------------------------------------------- sorting

  /// Sorts src along dim in descending order (largest at index 0) by the stages of net: each
  /// stage compares src with a copy shifted by the stage's distance and reassembles maxima,
  /// minima and untouched elements through the stage's masks. maxAbsVal bounds |src|.
  /// @throws std::invalid_argument when maxAbsVal is not positive, gRep and fRep are invalid (as
  ///         signInPlace), the network sorts fewer elements than dim holds, or dim does not
  ///         exist or is neither interleaved nor of external size 1; assert_error for a stage of
  ///         distance 0 or less.
  void sortAlongDim(CTileTensor& src, const SortNetwork& net, int dim, int gRep, int fRep, double maxAbsVal) const;

  // ---------------------------------------------------------------- partial sums and Lagrange basis

  /// res becomes layer 0 of the partial-sum indicators of the 0/1 vector src: tile (a, 0)
  /// holds 1 for every tile a along dimension 0, every other tile 0.
  /// @throws std::runtime_error "Src must be of 2 dimension",
  ///         "Src must be interleaved.", "Src must
  ///         contain at least 2 entries"; std::invalid_argument when dimension 0's tile size is
  ///         not the slot count or dimension 1's original size is not 1.
  void partialSumsIndicatorsGetLayerZero(CTileTensor& res, const CTileTensor& src) const;
  /// res becomes layer 1: tile (a, 1) = src tile a, tile (a, 0) = 1 - src tile a.
  /// @throws as partialSumsIndicatorsGetLayerZero.
  void partialSumsIndicatorsGetLayerOne(CTileTensor& res, const CTileTensor& src) const;
  /// res becomes layer k from layer 1 and layer k - 1 of the same vector: tile (a, v) holds,
  /// for every element i of tile a, [x_i + ... + x_(i+k-1) = v].
  /// @throws std::invalid_argument unless 1 <= k <= n - 1, or when the layers' shapes differ
  ///         or are not layers; std::runtime_error "Src must be interleaved." when a layer's
  ///         dimension 0 is not interleaved; the errors of the tile operations.
  void partialSumsIndicatorsGetLayer(CTileTensor& res, const CTileTensor& layerOne, const CTileTensor& prevLayer,
                                     int k) const;
  /// res becomes the vertical form of src: tile j holds element j in slot 0.
  /// @throws std::runtime_error "Src must be of 2 dimension"; std::invalid_argument
  ///         as partialSumsIndicatorsGetLayerZero for the tile sizes.
  void reshapeVectorHorizontalToVertical(CTileTensor& res, const CTileTensor& src) const;
  /// res becomes l_j(x), the Lagrange basis polynomial that is 1 at points[j] and 0 at the other
  /// points, in log2 N levels (N = points.size() - 1).
  /// @throws std::runtime_error "we don't support non powers of 2 right now" unless N is a
  ///         power of 2; std::invalid_argument for j outside 0 .. N or repeated points.
  void computeLagrangeBasis(CTileTensor& res, const CTileTensor& x, const std::vector<double>& points, int j) const;

  /// Returns the context.
  const HeContext& getHeContext() const { return he; }

private:
  const HeContext& he;
  FunctionEvaluator fe;

  // marginGuard bootstraps c when the context is bootstrappable and fewer than m chain indexes
  // are left above the floor.
  void marginGuard(CTileTensor& c, int m) const;
};

} // namespace orvane
