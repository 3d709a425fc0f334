// Python binding of the tile-tensor function evaluator. Registered right after FunctionEvaluator,
// whose EvalType and SigmoidType it takes (the default of poly_eval_in_place is EvalType.MIN_DEPTH).
#include "bindings/BindingUtils.h"
#include "bindings/Bindings.h"
#include "bindings/NumpyConversions.h"
#include "bindings/RealArguments.h"
#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "math/functions/EvalType.h"
#include "math/functions/SigmoidType.h"
#include "math/functions/TTFunctionEvaluator.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TileTensor.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::bindings {

// Exposes the approximations of non-linear functions on encrypted tile tensors to Python. Some
// methods change the tensor they are given, as their _in_place names tell, while inverse_positive
// and compare leave their inputs alone and return a new tensor. Where Python arguments need
// converting or checking, a lambda does that and then calls the evaluator; the others are bound
// straight to the member functions. EvalType has to be registered before this function runs,
// because pybind11 converts the MIN_DEPTH default to a Python object while poly_eval_in_place is
// being defined.
void bindTTFunctionEvaluator(py::module_& m)
{
  // The figures in the texts below can be derived. A sign round costs 3 levels, so sign_in_place
  // with 2 and 2 rounds takes 3 * (2 + 2) = 12, or 13 when max_abs_val is not 1. compare is the
  // binary form of that sign applied to a - b: a sign s becomes (s + 1) / 2, so -1, 0 and 1 turn
  // into 0, 0.5 and 1, and the error bound halves from about 1.1e-7 to 5.4e-8. Keep the texts of
  // the two methods in step when either one changes.
  py::class_<TTFunctionEvaluator>(m, "TTFunctionEvaluator", R"doc(
        Evaluates the available functions, such as polynomial evaluation and sigmoid, on
        CTileTensor objects, tile by tile (in parallel over the tiles). Each approximation is
        accurate only on its documented input range.
        )doc")
      .def(py::init<const HeContext&>(), py::arg("he"), R"doc(
        A constructor from an HE context.

        :param he: The HE context. It must be kept alive as long as the evaluator and the
            tensors it works on are in use.
        :type he: HeContext
        )doc")
      .def(
          "inverse_positive",
          [](const TTFunctionEvaluator& tfe, const CTileTensor& src, double lowerBound, double upperBound,
             int bitResolution) {
            // The C++ method works in place, so it runs on a copy, which is what lets this binding
            // promise that src is not modified. The copy also carries over the shape and packing
            // that the evaluator needs.
            CTileTensor res(src);
            // The error figures follow from the residual 1 - s x, which is raised to the power
            // 2^bitResolution. For bounds [1, 10], s = 2/11, and both x = 1 and x = 10 give a
            // residual of size 9/11, about 0.818; to the power 32 that is about 1.6e-3. At x = 11
            // the residual is -1, its power 1 and x times the result 0; at x = 12 it is about
            // -1.18, whose power is about 210, hence -209. A residual of size below 1 is what
            // makes the iteration converge. If the call throws, only the copy is lost.
            tfe.inversePositive(res, lowerBound, upperBound, bitResolution);
            // The tensor is returned by value, so Python receives an object of its own that is
            // independent of src.
            return res;
          },
          py::arg("src"), py::arg("lower_bound"), py::arg("upper_bound"), intArg("bit_resolution") = 5, R"doc(
        Returns an approximation of 1/src element by element, as a new tensor; src is not
        modified. Like FunctionEvaluator.inverse_positive, applied tile by tile.

        Range: the values must lie in [lower_bound, upper_bound]; the relative error is about
        abs(1 - s x)^(2^bit_resolution) with s = 2 / (lower_bound + upper_bound) (bounds [1, 10],
        bit_resolution 5: x times the result within 1.7e-3 of 1, measured). Just beyond the
        bounds the result is plausible and wrong, not huge, and nothing signals it: with bounds
        [1, 10] the worst abs(x y - 1) up to 5% / 10% / 20% beyond a bound is 4.8e-2 / 1.0 / 2.1e2
        (x y is 0.77 at 10.75, 0 at 11, -209 at 12); above lower_bound + upper_bound the iteration
        diverges. Choose the bounds with a margin: upper_bound at least 1.25 times the largest
        value the data can reach, lower_bound at most 0.8 times the smallest (README, "Input
        ranges of the approximations"). Levels: bit_resolution, two more when s is not an
        integer.

        :param src: The tensor to invert; its values must lie between the bounds.
        :type src: CTileTensor
        :param lower_bound: A lower bound on the values of src; must be non-negative.
        :type lower_bound: float
        :param upper_bound: An upper bound on the values of src. Tighter bounds give better
            accuracy.
        :type upper_bound: float
        :param bit_resolution: A higher value gives more accuracy at the cost of
            multiplication depth (default 5).
        :type bit_resolution: int
        :rtype: CTileTensor
        :raises ValueError: if lower_bound exceeds upper_bound, lower_bound is negative or
            upper_bound is not positive; when src has fewer levels left than this needs on a
            context that cannot bootstrap (the message names both; src is then unchanged).
        :raises RuntimeError: if src has not been packed.
        )doc")
      .def(
          "poly_eval_in_place",
          [](const TTFunctionEvaluator& tfe, CTileTensor& src, const RealArray& coefs, EvalType type) {
            // numpyToVector flattens the array, so its shape does not matter, only its row-major
            // order. For example [1, 0, 2] stands for 1 + 2x^2, and [[1, 2], [3, 4]] for 1 + 2x +
            // 3x^2 + 4x^3. Zero coefficients in the middle must be written out, since the position
            // of a value is its exponent. This form is registered before the one with encrypted
            // coefficients, and pybind11 picks between the two by whether coefs converts to the
            // parameter type.
            tfe.polyEvalInPlace(src, numpyToVector(coefs.array), type);
          },
          py::arg("src"), py::arg("coefs"), py::arg("type") = MIN_DEPTH, R"doc(
        Replaces src by the polynomial with plain coefficients evaluated on it, element by
        element; coefs[0] is the free coefficient. The evaluation algorithm is chosen by type.

        :param src: The tensor, changed in place.
        :type src: CTileTensor
        :param coefs: The coefficients, the coefficient of x^i at index i (an array of any
            shape is read in row-major order).
        :type coefs: numpy.ndarray[numpy.float64]
        :param type: The evaluation algorithm (default EvalType.MIN_DEPTH).
        :type type: EvalType
        :raises IndexError: for an empty coefficient array.
        :raises ValueError: when src has fewer levels left than this needs on a context that
            cannot bootstrap (the message names both; src is then unchanged).
        :raises RuntimeError: if src has not been packed, or for the zero polynomial.
        )doc")
      .def(
          "poly_eval_in_place",
          [](const TTFunctionEvaluator& tfe, CTileTensor& src, const std::vector<CTile>& coefs, bool normalized) {
            // The third argument differs between the two forms: an EvalType with plain
            // coefficients, a bool here. With normalized set, the leading term needs no ciphertext
            // of its own: two coefficients c0 and c1 then mean c0 + c1 x + x^2, where without it
            // they mean c0 + c1 x. The power of the added term is the length of the list, so
            // appending a coefficient also moves that term up by one.
            tfe.polyEvalInPlace(src, coefs, normalized);
          },
          py::arg("src"), py::arg("coefs"), py::arg("normalized") = false, R"doc(
        Replaces src by the polynomial with encrypted coefficients evaluated on it; coefs[0] is
        the free coefficient.

        :param src: The tensor, changed in place.
        :type src: CTileTensor
        :param coefs: The encrypted coefficients, the coefficient of x^i at index i.
        :type coefs: CTileVector
        :param normalized: If true, an extra term of coefficient 1 and power len(coefs) is
            added (default False).
        :type normalized: bool
        :raises ValueError: for an empty list.
        :raises RuntimeError: if src has not been packed.
        )doc")
      .def(
          "pow_in_place",
          [](const TTFunctionEvaluator& tfe, CTileTensor& src, const CountArg& degreeArg) {
            // The qualified name is kept in one string because two messages use it, the one from
            // countOf and the one thrown below.
            const std::string who = "TTFunctionEvaluator.pow_in_place";
            // The degree arrives as the raw Python object rather than as an int, so that countOf
            // can look at its type before any conversion. That is how a bool or a float is refused
            // by name instead of being quietly turned into a number.
            const int degree = countOf<int>(who, "degree", degreeArg.object, 0);
            // Negative degrees get a std::runtime_error, which pybind11 turns into RuntimeError,
            // and not the ValueError used for most bad arguments in these bindings; Python callers
            // may depend on that type and on the leading words. A degree of -2 gives "degree must
            // be >= 0: TTFunctionEvaluator.pow_in_place got degree=-2; ...". The test comes before
            // the evaluator is called, so src is still unchanged when it fails.
            if (degree < 0)
              throw std::runtime_error("degree must be >= 0: " + who + " got degree=" + std::to_string(degree) +
                                       "; the supported exponents are the ints 0, 1, 2 and up");
            // From here on the degree is 0 or more. The depth grows with the logarithm of the
            // degree because powers can be built by repeated squaring: x^2, x^4 and x^8 take three
            // multiplications in a row, which is the 3 levels quoted for degree 8.
            tfe.powInPlace(src, degree);
          },
          py::arg("src"), py::arg("degree"), R"doc(
        Replaces src by src to the power degree, element by element (levels: about
        log2(degree), 3 for degree 8).

        :param src: The tensor, changed in place.
        :type src: CTileTensor
        :param degree: The exponent (0 or more).
        :type degree: int
        :raises RuntimeError: "degree must be >= 0: ..." for a negative degree, naming it, or if src
            has not been packed.
        :raises TypeError: for a degree that is a bool or a float, naming it.
        :raises ValueError: when src has fewer levels left than this needs on a context that
            cannot bootstrap (the message names both; src is then unchanged).
        )doc")
      .def("sigmoid_in_place", &TTFunctionEvaluator::sigmoidInPlace, py::arg("src"), py::arg("type"), R"doc(
        Replaces src by the sigmoid approximation whose polynomial degree type selects (3, 7 or
        9).

        Range: inputs in [-7, 7], [-7.7, 7.7] or [-7.8, 7.8] (degree 3, 7 or 9), where the
        result is within 9.9e-2, 2.3e-2 or 1.1e-2 of the sigmoid (measured). Just beyond the
        range the result is plausible and wrong, not huge, and nothing signals it: the worst
        error up to 5% / 10% / 20% beyond is 2.9e-2 / 7.1e-2 / 0.19 (degree 3),
        4.7e-2 / 0.16 / 0.67 (degree 7) and 4.8e-2 / 0.19 / 1.2 (degree 9). Further out degree 3 turns back
        (0.41 at 10, 0.031 at 11: a flipped class) and the others grow (degree 9: 4.5 at 10, 44
        at 12). Scale the inputs, or regularise the model that produces them, so that the largest
        score the data can reach stays within 80% of the range. Levels: 2, 4 or 5.

        :param src: The tensor, changed in place.
        :type src: CTileTensor
        :param type: The polynomial degree.
        :type type: SigmoidType
        :raises RuntimeError: for a value that is not one of the three members.
        :raises ValueError: when src has fewer levels left than this needs on a context that
            cannot bootstrap (the message names both; src is then unchanged).
        )doc")
      .def("sign_in_place", &TTFunctionEvaluator::signInPlace, py::arg("src"), intArg("gRep"), intArg("fRep"),
           py::arg("max_abs_val") = 1, py::arg("binary_res") = false, R"doc(
        Replaces src by the approximate sign of its values: a polynomial g of degree 7 applied
        gRep times, then a polynomial f of degree 7 applied fRep times. The result is near -1
        or 1, or near 0 or 1 when binary_res is True. Unused slots become unknown.

        Range: pass as max_abs_val a bound on abs(src). With 2 and 2 rounds the result is within
        1.1e-7 of -1 or 1 where abs(src) >= 0.1 max_abs_val; values nearer 0 give results
        between -1 and 1 (more rounds sharpen). Just beyond the bound the result is plausible and
        wrong before it explodes, and nothing signals it: with 2 and 2 rounds the worst error up
        to 5% / 10% / 20% beyond the bound is 1.1e-7 / 2.0 / 1.8e298 (-1 for src from 1.07 to
        1.10 times the bound, 1.7e298 at 1.2 times). Choose max_abs_val with a margin: at least
        1.25 times the largest abs(src) the data can reach; more rounds buy back the sharpness a
        wider bound costs near 0. Levels: 3 per round, one more when max_abs_val is not 1.

        :param src: The tensor, changed in place; its values must lie in
            [-max_abs_val, max_abs_val].
        :type src: CTileTensor
        :param gRep: Number of repetitions of g.
        :type gRep: int
        :param fRep: Number of repetitions of f.
        :type fRep: int
        :param max_abs_val: An upper bound on the absolute values of src (default 1).
        :type max_abs_val: float
        :param binary_res: If true, the result is near 0 for negative and 1 for positive values
            (default False).
        :type binary_res: bool
        :raises ValueError: if gRep or fRep is negative, both are 0, or max_abs_val is not
            positive; src is then unchanged.
        :raises ValueError: when src has fewer levels left than this needs on a context that
            cannot bootstrap (the message names both; src is then unchanged).
        )doc")
      .def("compare", &TTFunctionEvaluator::compare, py::arg("a"), py::arg("b"), intArg("g_rep"), intArg("f_rep"),
           py::arg("max_diff"), R"doc(
        Returns a new tensor comparing a and b element-wise: near 1 where a is greater, near 0
        where b is greater and near 0.5 where they are equal (the binary sign of a - b). The
        broadcasting of binary operations applies; a and b are not modified.

        Range: abs(a - b) must not exceed max_diff. With 2 and 2 rounds the result is within
        5.4e-8 of 1 or 0 where abs(a - b) >= 0.1 max_diff. Just beyond max_diff the result is
        plausible and wrong before it explodes, as in sign_in_place, and nothing signals it:
        with 2 and 2 rounds the worst error up to 5% / 10% / 20% beyond is
        5.4e-8 / 1.0 / 8.7e297 (a - b from 1.07 to 1.10 times max_diff reads as a < b). Choose max_diff with a
        margin: at least 1.25 times the largest abs(a - b) the data can reach. Levels: as
        sign_in_place with max_diff for max_abs_val.

        :param a: The first operand.
        :type a: CTileTensor
        :param b: The second operand, encrypted or plaintext.
        :type b: TileTensor
        :param g_rep: Number of repetitions of the sign polynomial g (see sign_in_place).
        :type g_rep: int
        :param f_rep: Number of repetitions of the sign polynomial f (see sign_in_place).
        :type f_rep: int
        :param max_diff: An upper bound on abs(a - b).
        :type max_diff: float
        :rtype: CTileTensor
        :raises ValueError: when a and b do not have the same shape (after broadcasting), or for
            invalid repetitions or bound; when the difference would have fewer levels left
            than the comparison needs on a context that cannot bootstrap.
        )doc");
}

} // namespace orvane::bindings
