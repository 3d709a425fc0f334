#pragma once

#include "hebase/utils/Printable.h"
#include "math/functions/EvalType.h"
#include "math/functions/PolyRootsSaver.h"

#include <complex>
#include <memory>
#include <vector>

namespace orvane {

class HeContext;
class CTile;

/// FunctionEvaluator evaluates polynomials with real coefficients on one ciphertext tile,
/// slot by slot, where every non-integer scalar product and every ciphertext product costs
/// one chain index. It offers four strategies (EvalType) with their multiplication depth
/// known beforehand, bootstraps the input first when that depth does not fit, computes
/// powers, polynomials with encrypted coefficients, products of linear factors given by
/// their roots, and the known polynomials of savedPolynomials from their roots.
///
/// Coefficient vectors hold the coefficient of x^i at index i; a coefficient is present when
/// its magnitude exceeds POLY_EVAL_EPS. The available depth of a tile is its chain index
/// minus the context's bootstrap floor (getMinChainIndexForBootstrapping).
///
/// Every operation is const and keeps its working data local, so one evaluator may serve
/// many threads at once (each on its own tiles). The evaluator shares ownership of its
/// context when the context is held by a shared pointer; otherwise the context must
/// outlive it.
class FunctionEvaluator
{
public:
  /// Negligibility threshold of the numerically stable strategy, of deg3PolyEvalInPlace and
  /// of evalProductOfPolyDeg4Or3.
  static constexpr double epsilonMin = 1e-30;
  /// Published upper tolerance (the value of POLY_EVAL_EPS).
  static constexpr double epsilonMax = 1e-8;
  /// A coefficient is present when its magnitude exceeds this; smaller scalars of the
  /// numerically stable strategy are applied through a plaintext.
  static constexpr double POLY_EVAL_EPS = 1e-8;
  /// Published limit on the number of coefficients (not checked by the operations here).
  static constexpr int MAX_NUM_COEFS = 1000;
  /// Relative tolerance per normalized coefficient by which a polynomial matches an entry
  /// of savedPolynomials.
  static constexpr double SAVED_POLYNOMIAL_EPS = 1e-9;

  /// The known polynomials with their roots, in lookup order: (x + 1)(x + 2), (x - 1)(x - 2),
  /// and three odd polynomials of degrees 27, 15 and 29 whose composition (15, then 27, then
  /// 29) approximates sign(x) on [-1, 1] away from 0. Built once at load; read-only.
  static const std::vector<PolyRootsSaver> savedPolynomials;

  /// Binds the context; verbosity is kept for diagnostic output.
  FunctionEvaluator(const HeContext& he, Verbosity verbosity);
  ~FunctionEvaluator();
  FunctionEvaluator(const FunctionEvaluator&) = default;
  FunctionEvaluator& operator=(const FunctionEvaluator&) = delete;

  // ---------------------------------------------------------------- dispatch

  /// src becomes p(src) by the strategy. In automatic-bootstrapping mode src is bootstrapped
  /// first when its available depth a satisfies 0 <= a <= coefs.size() and a is below the
  /// strategy's depth (computed only when the first two conditions hold).
  /// @throws std::runtime_error "Evaluation type not supported" for another type; the errors
  ///         of the strategy (a zero polynomial, an empty vector).
  void polyEvalInPlace(CTile& src, const std::vector<double>& coefs, EvalType type) const;

  /// res becomes p(src); src is never modified (PATERSONSTOCKMAYER evaluates src itself, or a
  /// bootstrapped copy when the bootstrap test fires).
  void polyEval(CTile& res, const CTile& src, const std::vector<double>& coefs, EvalType type) const;

  /// Returns p(src) by baby steps and giant steps, with no bootstrap test.
  CTile patersonStockmeyerPolyEval(const CTile& src, const std::vector<double>& coefs) const;

  /// src becomes p(src) by EFFICIENT_POWERS, with no bootstrap test.
  /// @throws std::runtime_error "Can't evaluate a zero polynomial ..." for the zero polynomial.
  void efficientPowersPolyEvalInPlace(CTile& src, const std::vector<double>& coefs) const;

  /// src becomes p(src) by MIN_DEPTH, with no bootstrap test.
  /// @throws std::runtime_error "Can't evaluate a zero polynomial ..." for the zero polynomial.
  void minDepthPolyEvalInPlace(CTile& src, const std::vector<double>& coefs) const;

  /// src becomes p(src) by NUMERICAL_STABILITY: a polynomial matching an entry of
  /// savedPolynomials is evaluated from the entry's roots, scaled by coefs.back(); otherwise
  /// each monomial c x^k is computed as (s x)^k, s the k-th root of |c|. Unless automatic
  /// bootstrapping could fire during the evaluation, all monomials end with a raw product at
  /// one chain index and the sum is relinearized and rescaled once. A single coefficient
  /// gives that constant (a missing linear coefficient counts as 0).
  /// @throws std::invalid_argument for an empty vector.
  void numericalStabilityPolyEvalInPlace(CTile& src, const std::vector<double>& coefs) const;

  /// src becomes the composition: each polynomial of polys applied in order.
  void compositePolynomialEvaluationInPlace(CTile& src, const std::vector<std::vector<double>>& polys,
                                            EvalType type) const;

  /// res := src, then compositePolynomialEvaluationInPlace on res.
  void compositePolynomialEvaluation(CTile& res, const CTile& src, const std::vector<std::vector<double>>& polys,
                                     EvalType type) const;

  // ---------------------------------------------------------------- depth

  /// Returns the chain indexes the evaluation of coefs by type consumes: a formula for
  /// EFFICIENT_POWERS and MIN_DEPTH; for PATERSONSTOCKMAYER and NUMERICAL_STABILITY the drop
  /// measured by one evaluation on a fresh empty simulation context.
  /// @throws std::runtime_error "Can't evaluate a zero polynomial ..." for the formulas;
  ///         assert_error "type == PATERSONSTOCKMAYER" for a type outside 0..3; the errors of
  ///         the measured evaluation.
  static int getPolyEvalMulDepth(const std::vector<double>& coefs, EvalType type);

  /// Returns ceil(log2(numCoefs + normalized)), 0 when that sum is at most 1.
  /// @throws std::invalid_argument for a negative numCoefs.
  static int getPolyEvalMulDepth(int numCoefs, bool normalized);

  /// Returns the highest index of a present coefficient.
  /// @throws std::runtime_error "Can't evaluate a zero polynomial (all coefficients are
  ///         smaller than 1e-08) to a CTile: the result will be a clear-text zero" when none.
  static int polyEvalGetMaxExponent(const std::vector<double>& coefs);

  /// Returns whether polyEvalInPlace would bootstrap src first.
  bool polyEvalNeedBs(const CTile& src, const std::vector<double>& coefs, EvalType type) const;

  /// Returns whether, in automatic-bootstrapping mode, the available depth of src is below
  /// getPolyEvalMulDepth(numCoefs, normalized).
  bool polyEvalNeedBs(const CTile& src, int numCoefs, bool normalized) const;

  /// Bootstraps src when its context is bootstrappable and fewer than depth chain indexes
  /// are left above the bootstrap floor.
  static void bootstrapAheadOfUncomposedComputationOfGivenDepth(CTile& src, int depth);

  // ---------------------------------------------------------------- monomials and powers

  /// Returns coef x^exp with minimal depth, from and into powersStore (index i holds x^i once
  /// computed; index 1 must hold x).
  /// @throws assert_error "exp > 0 && exp < (int32_t)powersStore.size()" or
  ///         "!powersStore[1].isEmpty()".
  CTile computeMonomial(int exp, std::vector<CTile>& powersStore, double coef) const;

  /// Returns coef x^exp for an encrypted coefficient, from and into powersStore.
  /// @throws assert_error as the double form.
  CTile computeMonomial(int exp, std::vector<CTile>& powersStore, const CTile& coef) const;

  /// src becomes sum coefs[i] x^i (plus x^n when normalized, n = coefs.size()); the free
  /// coefficient is left out when ignoreFreeCoef. A single coefficient gives that
  /// coefficient, or x + coefs[0] when normalized.
  /// @throws std::invalid_argument for an empty vector; assert_error "!ignoreFreeCoef" for a
  ///         single coefficient with ignoreFreeCoef.
  void polyEvalInPlace(CTile& src, const std::vector<CTile>& coefs, bool normalized, bool ignoreFreeCoef) const;

  /// src becomes src^degree by square-and-multiply; with finishRaw the last product is raw
  /// and made at chainIndex (unless 0); with only finishRescaleFirst it is rescaled before
  /// being relinearized.
  /// @throws std::runtime_error "degree must be >= 0".
  void powInPlace(CTile& src, int degree, bool finishRescaleFirst, bool finishRaw, int chainIndex) const;

  /// res := src, then powInPlace(res, degree, false, false, 0).
  void pow(CTile& res, const CTile& src, int degree) const;

  /// Marks in deps the powers needed to build x^exp: exp, every power of two below it and
  /// the remainders of the power-of-two split.
  static void polyEvalPowerDeps(int exp, std::vector<int>& deps);

  /// src becomes (c3 x + c2)(x^2 + c1/c3) + c0 - c1 c2 / c3, a cubic in depth 2; bootstraps
  /// first on a bootstrappable context with fewer than two chain indexes above the floor.
  /// @throws std::runtime_error "Expecting polynomial of degree 3 or lower" for more than
  ///         four coefficients; "Expecting non negligent coefficient for monom of degree 3"
  ///         when |c3| <= epsilonMin or c3 is missing.
  static void deg3PolyEvalInPlace(CTile& src, const std::vector<double>& coefs);

  // ---------------------------------------------------------------- roots

  /// Copies the first entry of savedPolynomials that matches coefs into out.
  /// @return whether one matched.
  static bool findSavedPolynomial(PolyRootsSaver& out, const std::vector<double>& coefs);

  /// src becomes scalar * prod (src - roots[i]), evaluated in blocks of blockSize roots
  /// (round(sqrt(n)), at most 16, when blockSize < 1) that share one set of powers, the
  /// blocks multiplied in chain-index order and |scalar| spread over them.
  /// @throws assert_error "roots.size() > 0"; std::invalid_argument "polyEvalByRoots requires
  ///         \"blockSize\" to be no more than 30. The given value is <b>".
  void polyEvalByRootsInPlace(CTile& src, const std::vector<std::complex<double>>& roots, double scalar,
                              int blockSize) const;

  /// res := src, then polyEvalByRootsInPlace on res.
  void polyEvalByRoots(CTile& res, const CTile& src, const std::vector<std::complex<double>>& roots, double scalar,
                       int blockSize) const;

  /// Returns the coefficients of prod (x - roots[i]) (index i for x^i); [1] for no roots.
  /// @throws assert_error "k <= 30" for more than 30 roots.
  static std::vector<std::complex<double>> expandPoly(const std::vector<std::complex<double>>& roots);

  /// res becomes sum coefs[i] x^i from the powers x^i held in powersStore.
  /// @throws assert_error "coefs.size() > 1", "(coefs.back().real() != 0) ||
  ///         (coefs.back().imag() != 0)", "powersStore.size() >= coefs.size()" or
  ///         "!powersStore[i].isEmpty()".
  static void polyEvalInPlace(CTile& res, const std::vector<std::complex<double>>& coefs,
                              const std::vector<CTile>& powersStore);

  /// src becomes prod polys[j](src) for cubic factors and monic quartic factors with a
  /// non-zero cubic coefficient, each in depth 2 from x and x^2.
  /// @throws std::invalid_argument for an empty list; std::runtime_error "Expecting
  ///         polynomial of degree 3 or a polynomial of degree 4 with a non-zero coefficient
  ///         for x^3 and a coefficient of 1 for x^4." for another factor (src unchanged).
  static void evalProductOfPolyDeg4Or3(CTile& src, const std::vector<std::vector<double>>& polys);

  // ---------------------------------------------------------------- numerical stability

  /// res becomes coef src^exp computed as (s src)^exp with s = |coef|^(1/exp) (sign restored);
  /// finishRescaleFirst, finishRaw and chainIndex are passed to powInPlace.
  /// @return false when the term vanished (its scalar product had no effect).
  /// @throws std::invalid_argument for exp < 1; std::runtime_error "expRootOfCoef: <r>
  ///         smaller than epsilon: <epsilonMin>" when s < epsilonMin.
  bool numericallyStableComputeMonomial(CTile& res, double coef, const CTile& src, int exp, bool finishRescaleFirst,
                                        bool finishRaw, int chainIndex) const;

  /// Multiplies src by scalar (raw when raw): nothing for 1; through a plaintext for a
  /// magnitude below POLY_EVAL_EPS.
  /// @return false when the product had no effect (a plaintext product that left the chain
  ///         index unchanged).
  bool multiplyScalarOrMultiplyScalarRawIfNot1AndNot0(CTile& src, double scalar, bool raw) const;

  /// Returns the context.
  const HeContext& getHeContext() const { return he; }

  /// Returns whether the numerically stable strategy may defer its rescaling (always true).
  bool getLazyRescale() const { return lazyRescale; }

private:
  const HeContext& he;
  std::shared_ptr<const HeContext> heOwner;
  Verbosity verbosity;
  bool lazyRescale = true;

  /// Returns the available depth of a tile: its chain index minus the bootstrap floor.
  int getAvailableDepth(const CTile& src) const;
  /// Replaces src by an encryption of value in every slot at src's chain index.
  void encryptConstant(CTile& src, double value) const;
};

} // namespace orvane
