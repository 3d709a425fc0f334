#pragma once

#include "hebase/utils/Printable.h"
#include "math/functions/EvalType.h"
#include "math/functions/PolyRootsSaver.h"
#include "math/functions/SigmoidType.h"

#include <complex>
#include <functional>
#include <memory>
#include <vector>

namespace orvane {

class HeContext;
class CTile;
class CTileTensor;
class Tile;

/// FunctionEvaluator evaluates polynomials with real coefficients on one ciphertext tile,
/// slot by slot, where every non-integer scalar product and every ciphertext product costs
/// one chain index. It offers four strategies (EvalType) with their multiplication depth
/// known beforehand, bootstraps the input first when that depth does not fit, computes
/// powers, polynomials with encrypted coefficients, products of linear factors given by
/// their roots, and the known polynomials of savedPolynomials from their roots. On top of
/// them it approximates non-polynomial functions with fixed polynomials: sigmoid, sign,
/// comparison, absolute value, inverse, square root, one-hot indicators, ReLU and GELU.
/// Every approximation is close to its function only on the input range it documents; just
/// beyond it the result is plausible and wrong (the sign of 1.07 times the bound is -1),
/// further out it diverges, and under encryption neither can be seen: the README's "Input
/// ranges of the approximations" gives the measured errors up to 5%, 10% and 20% beyond
/// each bound and how to choose a bound with a margin.
///
/// Levels: on a context that cannot bootstrap, the evaluations (polynomials, sigmoid, sign and
/// comparison, inverse, square root, one-hot, ReLU, GELU) first compare the levels they need
/// with the chain index of their input (FunctionLevels) and refuse, unchanged, an input that
/// has too few: "<operation> needs <n> levels, but its input is at chain index <c>: ...".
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

  /// Input factors of the sigmoid polynomials: the sigmoid of x is sigNCoeffs at sigNFactor x.
  static constexpr double sig3Factor = 0.125;
  static constexpr double sig7Factor = -0.125;
  static constexpr double sig9Factor = 0.1;
  /// The sigmoid polynomials of degree 3, 7 and 9 (coefficient of x^k at index k).
  static const std::vector<double> sig3Coeffs;
  static const std::vector<double> sig7Coeffs;
  static const std::vector<double> sig9Coeffs;

  /// The input divisor that turns the sign composition g3, g1, f3 into a sigmoid.
  static constexpr double SIGMOID_FROM_SIGN_SCALE = 51.06005478143692;
  /// Four factors each (a cubic, then three monic quartics) of two odd polynomials A and B
  /// of degree 15 with B(A(x)) close to sign(x)/2 on [-1, 1] away from 0.
  static const std::vector<std::vector<double>> sign15Apolys;
  static const std::vector<std::vector<double>> sign15Bpolys;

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
  /// @throws assert_error "roots.size() > 0"; std::invalid_argument "Evaluating a polynomial by its
  ///         roots takes a block size of at most 30; the given block size is <b>".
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
  /// @throws std::invalid_argument for exp < 1; std::runtime_error "<r>
  ///         smaller than epsilon: <epsilonMin>" when s < epsilonMin.
  bool numericallyStableComputeMonomial(CTile& res, double coef, const CTile& src, int exp, bool finishRescaleFirst,
                                        bool finishRaw, int chainIndex) const;

  /// Multiplies src by scalar (raw when raw): nothing for 1; through a plaintext for a
  /// magnitude below POLY_EVAL_EPS.
  /// @return false when the product had no effect (a plaintext product that left the chain
  ///         index unchanged).
  bool multiplyScalarOrMultiplyScalarRawIfNot1AndNot0(CTile& src, double scalar, bool raw) const;

  /// Checks a bound by which an approximation scales its input (a zero would divide by zero,
  /// a negative one would flip the result).
  /// @throws std::invalid_argument "<operation>: <name> must be a positive number, while the
  ///         given value is <value>" (the operation as Python calls it) unless value is positive
  ///         and finite.
  static void validatePositiveScale(const char* operation, const char* name, double value);

  // ---------------------------------------------------------------- sigmoid

  /// x becomes the degree-3 sigmoid approximation of x, for x in [-7, 7]. In
  /// automatic-bootstrapping mode x is bootstrapped (after its input factor) when the
  /// polynomial would not fit (polyEvalNeedBs with MIN_DEPTH). Depth 3.
  void sigmoid3InPlace(CTile& x) const;
  /// x becomes the degree-7 sigmoid approximation, for x in [-7.7, 7.7]. Depth 4.
  void sigmoid7InPlace(CTile& x) const;
  /// x becomes the degree-9 sigmoid approximation, for x in [-7.8, 7.8]. Depth 5.
  void sigmoid9InPlace(CTile& x) const;
  /// x becomes the sigmoid approximation of the type.
  /// @throws assert_error "false" for a type other than the three SigmoidType values.
  void sigmoidInPlace(CTile& x, SigmoidType type) const;
  /// res := src, then sigmoidInPlace.
  void sigmoid(CTile& res, const CTile& src, SigmoidType type) const;

  // ---------------------------------------------------------------- sign and comparison

  /// a becomes about sign(a): f3 applied fRep times after g3 applied gRep times to
  /// a / maxAbsVal, where g3 and f3 are odd degree-7 polynomials (depth 3 each, plus 1 for a
  /// non-integer 1 / maxAbsVal). a must lie in [-maxAbsVal, maxAbsVal]; values near 0 give
  /// values between -1 and 1. With binaryRes the last step gives (sign + 1) / 2 instead
  /// (about 0 and 1). In automatic-bootstrapping mode a is bootstrapped (and its imaginary
  /// part nullified) before a step that would reach the bootstrap floor.
  /// @throws std::invalid_argument "FunctionEvaluator.sign_in_place: given gRep and fRep are
  ///         invalid." when gRep or fRep is negative or both are 0; std::invalid_argument
  ///         when maxAbsVal is not a positive number. a is unchanged when it throws.
  void signInPlace(CTile& a, int gRep, int fRep, double maxAbsVal, bool binaryRes) const;
  /// Returns signInPlace applied to a copy of a.
  CTile sign(const CTile& a, int gRep, int fRep, double maxAbsVal, bool binaryRes) const;
  /// Returns the value that signInPlace (maxAbsVal 1, binaryRes false) gives a plain x in
  /// [-1, 1]: g3 gRep times, then f3 fRep times, in double arithmetic. Callers use it to find
  /// how close to 0 an input may lie and still be told apart from it.
  /// @throws std::invalid_argument "FunctionEvaluator.sign_in_place: given gRep and fRep are
  ///         invalid." as signInPlace.
  static double signPolynomialValue(double x, int gRep, int fRep);
  /// Returns about |a|: sign(a) a, for a in [-maxAbsVal, maxAbsVal].
  /// @throws as signInPlace.
  CTile abs(const CTile& a, int gRep, int fRep, double maxAbsVal) const;
  /// Returns about 1 where a > b, 0 where a < b and 0.5 where a = b: the binary sign of
  /// a - b, for |a - b| <= maxPossibleAbsOfDiff. b is a ciphertext or a plaintext tile.
  /// @throws as signInPlace (with maxPossibleAbsOfDiff for maxAbsVal).
  CTile compare(const CTile& a, const Tile& b, int gRep, int fRep, double maxPossibleAbsOfDiff) const;
  /// a becomes compare(a, b, ...). Every argument is checked before a changes; a is
  /// unchanged when it throws.
  /// @throws as compare.
  void compareInPlace(CTile& a, const Tile& b, int gRep, int fRep, double maxPossibleAbsOfDiff) const;
  /// x becomes g1(x) (index 1, depth 2, with the bootstrap test of deg3PolyEvalInPlace) or
  /// g3(x) (index 3, depth 3); with binary, (g + 1) / 2. On a bootstrappable context x is
  /// bootstrapped first when fewer than 3 chain indexes are left above the floor (index 3).
  /// @throws std::runtime_error "Giant step functions for sign (g1, g2, ...) supported only
  ///         for index 1 or 3 (i.e. g1 or g3)" for another index (x unchanged).
  void signGiant(CTile& x, int index, bool binary) const;
  /// x becomes f3(x) (depth 3); with binary, (f3 + 1) / 2. Bootstraps as signGiant.
  /// @throws std::runtime_error "baby step functions for sign (f1, f2, ...) supported only
  ///         for index 3 (i.e. f3)" for another index (x unchanged).
  void signBaby(CTile& x, int index, bool binary) const;
  /// Returns compositeRemezDepth12SignInPlace applied to a copy of x.
  CTile compositeRemezDepth12Sign(const CTile& x, double maxAbsVal, bool halfRes) const;
  /// x becomes about sign(x) (sign(x) / 2 with halfRes) by three odd polynomials of degrees
  /// 7, 15 and 27 on x / maxAbsVal, in depth 12 (plus 1 for a non-integer 1 / maxAbsVal). x
  /// must lie in [-maxAbsVal, maxAbsVal]; the error is about 2.6e-4 for |x| / maxAbsVal of
  /// 0.005 or more and grows fast closer to 0.
  /// @throws std::invalid_argument when maxAbsVal is not a positive number (x unchanged).
  void compositeRemezDepth12SignInPlace(CTile& x, double maxAbsVal, bool halfRes) const;
  /// The three steps of the depth-12 sign, in place: depth 3, 4 and 5; each bootstraps first
  /// on a bootstrappable context with fewer chain indexes than its depth above the floor.
  static void compositeRemezDepth12Poly1(CTile& x);
  static void compositeRemezDepth12Poly2(CTile& x);
  static void compositeRemezDepth12Poly3(CTile& x, bool halfRes);
  /// coefs becomes the polynomial p(s x): coefs[k] is multiplied by s^k.
  void scalePolyInput(std::vector<double>& coefs, double s) const;
  /// coefs becomes s p(x): every coefficient is multiplied by s.
  void scalePolyRes(std::vector<double>& coefs, double s) const;

  // ---------------------------------------------------------------- inverse, square root, one-hot

  /// Checks the bounds of inversePositive.
  /// @throws std::invalid_argument "FunctionEvaluator.inverse_positive() failed: " followed by
  ///         the first violated rule: a bound not finite (NaN or infinite), lowerBound >
  ///         upperBound, lowerBound < 0, upperBound <= 0.
  static void inverseValidateBounds(double lowerBound, double upperBound);
  /// src becomes about 1 / src, for src in [lowerBound, upperBound] (lowerBound >= 0): src is
  /// scaled by s = 2 / (lowerBound + upperBound), inverted by inversePositiveWithoutScaling
  /// and scaled by s again. The relative error is |1 - s x|^(2^bitResolution); just beyond the
  /// bounds it is plausible and wrong (bounds [1, 10], 5 bits: x times the result is 0.77 at
  /// 10.75, 0 at 11), above lowerBound + upperBound the iteration diverges. Consumes
  /// bitResolution chain indexes (none for 1), and one
  /// more for each of the two products when s is not an integer.
  /// @throws as inverseValidateBounds, before src changes.
  void inversePositive(CTile& src, double lowerBound, double upperBound, int bitResolution) const;
  /// src becomes (1 - (1 - x)^(2^bitResolution)) / x, about 1 / x for 0 < x < 2: 2 - x times
  /// 1 + (1 - x)^(2^i) for i = 1 .. bitResolution - 1. Prints its steps at verbosity 2 and up.
  void inversePositiveWithoutScaling(CTile& src, int bitResolution) const;
  /// src becomes about sqrt(src) by iterations steps of a <- a (1 - c / 2),
  /// c <- c^2 (c - 3) / 4 from c = a - 1 (two chain indexes per step). It converges only for
  /// src in (0, 3), slowly near 0 and 3 (10 steps: within 1.2e-12 on [0.01, 2.8]); past 3 the
  /// result turns negative (-1.9 at 3.5). On a bootstrappable context a and c are bootstrapped when
  /// a step would not fit. iterations <= 0 leaves src unchanged.
  void sqrt(CTile& src, int iterations) const;
  /// res becomes one tile per possible value: res[i] is about 1 in the slots where src
  /// equals possibleValues[i] and about 0 where src equals another listed value (the
  /// Lagrange basis polynomial of the values at src; other inputs give other values). The
  /// products of all factors but one share one product tree: with k = ceil(log2 n), at most
  /// n k - 2 ciphertext products instead of n (n - 1), in depth at most 2 k - 1. res is written only
  /// after every tile is computed.
  /// @throws std::invalid_argument for fewer than two values or a repeated value (res and
  ///         src unchanged).
  void oneHot(std::vector<CTile>& res, const CTile& src, const std::vector<double>& possibleValues) const;

  /// Returns the element-wise product of all factors, multiplied as a balanced tree:
  /// multiplyMany(res, factors, 0, factors.size()). n factors take ceil(log2 n) levels.
  /// @throws std::invalid_argument "The list of factors is empty".
  static CTileTensor multiplyMany(const std::vector<CTileTensor>& factors);
  /// res becomes the product of factors[start .. end - 1]: with
  /// mid = start + roundDownToPowerOf2(end - start - 1), the product of [start, mid) times the
  /// product of [mid, end); five factors multiply as ((f0 f1)(f2 f3)) f4. The factors are not
  /// changed.
  /// @throws std::invalid_argument "The range [start, end) ... is not inside the
  ///         list of n factors" for an empty range or one outside the list.
  static void multiplyMany(CTileTensor& res, const std::vector<CTileTensor>& factors, int start, int end);

  // ---------------------------------------------------------------- minimum

  /// res becomes about min(a, b) (twice it when twiceRes) and ind about [a < b] (0.5 where
  /// equal), by MinMaxEvaluator::min.
  /// @throws std::invalid_argument "Invalid gRep", "Invalid fRep" for a negative count; as
  ///         signInPlace.
  void min(CTile& res, CTile& ind, const CTile& a, const CTile& b, int gRep, int fRep, double maxAbsVal,
           bool twiceRes) const;
  /// res becomes about the slot-wise minimum of cs and indicators one tile per element of cs,
  /// about 1 where that element is the minimum, by MinMaxEvaluator::min.
  /// @throws std::invalid_argument for an empty list; as the pairwise form.
  void min(CTile& res, std::vector<CTile>& indicators, const std::vector<CTile>& cs, int gRep, int fRep,
           double maxAbsVal) const;

  // ---------------------------------------------------------------- ReLU and GELU

  /// x becomes about max(x, 0) for x in [-maxAbsVal, maxAbsVal]: x (B(A(x / maxAbsVal)) + 0.5)
  /// with the degree-15 polynomials of sign15Apolys and sign15Bpolys, in depth 10 (9 for an
  /// integer 1 / maxAbsVal). The error is within 2.0e-3 maxAbsVal (measured); beyond the bound
  /// it explodes at once (2.5e22 at 1.05 maxAbsVal for maxAbsVal 10).
  /// @throws std::invalid_argument when maxAbsVal is not a positive number (x unchanged).
  void reluBySign15(CTile& x, double maxAbsVal) const;
  /// x becomes about sigmoid(scale x) for x in [-range, range]: (f3(g1(g3(y))) + 1) / 2 with
  /// y = scale x / SIGMOID_FROM_SIGN_SCALE, in depth 9.
  /// @throws std::runtime_error "Sigmoid approximation currently supports only range of
  ///         [-30,30]" for a range other than 30 (x unchanged).
  void sigmoidBySignScaled(CTile& x, double range, double scale) const;
  /// x becomes about x sigmoid(1.702 x), an approximation of GELU, for x in [-30, 30], in
  /// depth 10. The largest error against GELU on that range is 0.17 (near -27.4); just beyond
  /// it the result is plausible and wrong (3.2 off up to 31.5), further out it explodes.
  /// @throws as sigmoidBySignScaled.
  void geluBySigmoid(CTile& x, double range) const;

  /// Returns the context.
  const HeContext& getHeContext() const { return he; }

  /// Returns whether the numerically stable strategy may defer its rescaling (always true).
  bool getLazyRescale() const { return lazyRescale; }

private:
  /// The tile-tensor evaluator checks levels once per tensor, not once per tile.
  friend class TTFunctionEvaluator;

  const HeContext& he;
  std::shared_ptr<const HeContext> heOwner;
  Verbosity verbosity;
  bool lazyRescale = true;
  bool levelChecks = true;

  /// Refuses src when it has fewer levels left than op, the same evaluation, needs
  /// (FunctionLevels::requireForTile), unless levelChecks is off.
  void requireLevels(const CTile& src, const char* operation,
                     const std::function<void(const FunctionEvaluator&, CTile&)>& op) const;
  /// requireLevels for compare(a, b, ...): the binary sign of the difference, at the lower
  /// chain index of a and a ciphertext b.
  void requireCompareLevels(const CTile& a, const Tile& b, int gRep, int fRep, double maxDiff) const;

  /// Returns the available depth of a tile: its chain index minus the bootstrap floor.
  int getAvailableDepth(const CTile& src) const;
  /// Replaces src by an encryption of value in every slot at src's chain index.
  void encryptConstant(CTile& src, double value) const;
};

} // namespace orvane
