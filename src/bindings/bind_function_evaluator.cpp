// Python bindings of the tile function evaluator and its two enumerations.
#include "bindings/BindingUtils.h"
#include "bindings/Bindings.h"
#include "bindings/NumpyConversions.h"
#include "bindings/RealArguments.h"
#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/Tile.h"
#include "math/functions/EvalType.h"
#include "math/functions/FunctionEvaluator.h"
#include "math/functions/SigmoidType.h"

#include <memory>
#include <utility>
#include <vector>

namespace orvane::bindings {

namespace {

// Registers two enumerations and then one class on a pybind11 module, holding no state of its own.
// A Python call reaches the evaluator by one of two routes: the comparisons and the sign are bound
// directly as member functions, while the inverse and the one-hot encoding go through small
// lambdas that turn a C++ output argument into a return value. The lambdas check no ranges or
// levels themselves; that is left to the evaluator, whose exceptions pybind11 translates for
// Python. The enumeration helpers are local to the file and run first, from the one public
// function.
void bindEvalType(py::module_& m)
{
  // Python reaches the members as EvalType.MIN_DEPTH and not as module-level names, since
  // export_values is not called. The quoted strings are what Python code spells out, so changing
  // one breaks callers even when the C++ name stays. int() of a member gives the C++ enumerator's
  // number, so renumbering the enumeration is visible from Python too.
  py::enum_<EvalType>(m, "EvalType", "Specifies a polynomial evaluation algorithm.")
      .value("PATERSONSTOCKMAYER", PATERSONSTOCKMAYER,
             "Baby-step giant-step evaluation by recursive polynomial division. The other "
             "methods were faster in internal benchmarks.")
      .value("EFFICIENT_POWERS", EFFICIENT_POWERS,
             "Reuses the computed powers: fewer multiplications than MIN_DEPTH, but may consume "
             "one chain index more.")
      .value("MIN_DEPTH", MIN_DEPTH,
             "Minimizes the multiplication depth, possibly with more multiplications than "
             "EFFICIENT_POWERS. The default and recommended method.")
      .value("NUMERICAL_STABILITY", NUMERICAL_STABILITY,
             "Better numerical stability at the cost of speed; may consume one chain index more "
             "than MIN_DEPTH. For high degrees or very small coefficients.");
}

// Must run once per module: pybind11 throws when the same C++ type is registered again, which
// would make the import fail.
void bindSigmoidType(py::module_& m)
{
  // The documented ranges widen with the degree, so the largest input rules members out: values up
  // to 7.5 in size exceed the 7 of degree 3 but fit the 7.7 of degree 7 and the 7.8 of degree 9.
  py::enum_<SigmoidType>(m, "SigmoidType", "Specifies a polynomial degree for the sigmoid approximation.")
      .value("SIGMOID_DEGREE_3_POLYNOMIAL", SIGMOID_DEGREE_3_POLYNOMIAL,
             "Degree 3 approximation for the range [-7, 7].")
      .value("SIGMOID_DEGREE_7_POLYNOMIAL", SIGMOID_DEGREE_7_POLYNOMIAL,
             "Degree 7 approximation for the range [-7.7, 7.7].")
      .value("SIGMOID_DEGREE_9_POLYNOMIAL", SIGMOID_DEGREE_9_POLYNOMIAL,
             "Degree 9 approximation for the range [-7.8, 7.8].");
}

} // namespace

// HeContext and CTile appear in the signatures below but are not registered by this function.
// pybind11 can convert such arguments only once their types are registered, and it writes the help
// text while def runs, so registering them earlier gives Python names there instead of C++ ones.
void bindFunctionEvaluator(py::module_& m)
{
  // pybind11 converts default values while def runs, so a method with an enumeration member as
  // default needs that type registered first. The methods bound below take neither enumeration,
  // but this order lets one be added.
  bindEvalType(m);
  bindSigmoidType(m);

  // The repetition counts drive the cost of sign: 2 and 2 rounds take 3 * (2 + 2) = 12 chain
  // indexes with max_abs_val 1, 13 with max_abs_val 4 because 1/4 is not an integer, and 12 again
  // with 0.5, where 1/0.5 is 2. compare maps the sign from -1..1 to 0..1, which halves the error,
  // from 1.1e-7 to 5.4e-8. No holder type is named, so each Python evaluator owns its object
  // through a unique_ptr, the type the constructor lambda returns.
  py::class_<FunctionEvaluator>(m, "FunctionEvaluator", R"doc(
        Evaluates available functions, such as the approximate inverse, on CTile objects.
        Each approximation is accurate only on its documented input range. Just beyond it the
        result is plausible and wrong, further out it diverges, and neither can be seen under
        encryption: choose every bound with a margin (README, "Input ranges of the
        approximations").
        )doc")
      .def(py::init([](const HeContext& he) { return std::make_unique<FunctionEvaluator>(he, VERBOSITY_NONE); }),
           py::arg("he"), R"doc(
        A constructor from an HE context.

        :param he: The HE context. It must be kept alive as long as the evaluator and the
            tiles it produces are in use.
        :type he: HeContext
        )doc")
      .def(
          "inverse_positive",
          [](const FunctionEvaluator& fe, const CTile& src, double lowerBound, double upperBound, int bitResolution) {
            // inversePositive overwrites its first argument, and src refers to the tile inside the
            // caller's Python object, so the work is done on a copy. If the call throws, the copy
            // is dropped and the caller's tile keeps its values.
            CTile res(src);
            // With bounds 1 and 10, s is 2/11, and x = 10 gives 1 - 20/11 = -0.818; its size to
            // the power 2^5 = 32 is about 1.6e-3, the relative error at both ends. At x = 11 the
            // term is -1, which no power shrinks, so x y comes out as 0. This call takes 5 + 2 = 7
            // levels because s is a fraction; bounds 0.5 and 1.5 give s = 1 and 5 levels.
            fe.inversePositive(res, lowerBound, upperBound, bitResolution);
            return res;
          },
          py::arg("src"), py::arg("lower_bound"), py::arg("upper_bound"), intArg("bit_resolution") = 5, R"doc(
        Returns an approximation of 1/src slot by slot, as a new tile; src is not modified.
        The values of src must lie between the bounds. Tighter bounds give a more accurate
        result; the relative error is about abs(1 - s x)^(2^bit_resolution) with
        s = 2 / (lower_bound + upper_bound) (bounds [1, 10], bit_resolution 5: within 1.7e-3,
        measured). Just beyond the bounds the result is plausible and wrong, with no signal:
        with bounds [1, 10] the worst abs(x y - 1) up to 5% / 10% / 20% beyond a bound is
        4.8e-2 / 1.0 / 2.1e2 (x y is 0.77 at 10.75, 0 at 11); above lower_bound + upper_bound
        the iteration diverges. Choose upper_bound at least 1.25 times the largest value the
        data can reach, lower_bound at most 0.8 times the smallest. Levels: bit_resolution, two
        more when s is not an integer.

        :param src: The tile to invert.
        :type src: CTile
        :param lower_bound: A lower bound on the values of src; must be non-negative.
        :type lower_bound: float
        :param upper_bound: An upper bound on the values of src.
        :type upper_bound: float
        :param bit_resolution: A higher value gives more accuracy at the cost of
            multiplication depth (default 5).
        :type bit_resolution: int
        :rtype: CTile
        :raises ValueError: if lower_bound exceeds upper_bound, lower_bound is negative or
            upper_bound is not positive; when src has fewer levels left than this needs on a
            context that cannot bootstrap (src is not changed either way).
        )doc")
      .def("compareInPlace", &FunctionEvaluator::compareInPlace, py::arg("a"), py::arg("b"), intArg("g_rep"),
           intArg("f_rep"), py::arg("max_possible_abs_of_diff"), R"doc(
        Replaces a by the comparison of a and b: about 1 in the slots where a > b, about 0
        where a < b and about 0.5 where they are equal, computed as the sign of a - b.

        :param a: The first tile.
        :type a: CTile
        :param b: The second tile.
        :type b: CTile or PTile
        :param g_rep: Number of repetitions of the sign polynomial g (see sign).
        :type g_rep: int
        :param f_rep: Number of repetitions of the sign polynomial f (see sign).
        :type f_rep: int
        :param max_possible_abs_of_diff: An upper bound on abs(a - b); a tighter bound gives
            a more accurate result. Larger differences give plausible wrong values first, then
            meaningless ones (see compare); choose it with a margin.
        :type max_possible_abs_of_diff: float
        :raises ValueError: if g_rep or f_rep is negative, both are 0, or
            max_possible_abs_of_diff is not positive; when the difference would have fewer
            levels left than the comparison needs on a context that cannot bootstrap; a is
            then unchanged.
        )doc")
      .def("compare", &FunctionEvaluator::compare, py::arg("a"), py::arg("b"), intArg("g_rep"), intArg("f_rep"),
           py::arg("max_possible_abs_of_diff"), R"doc(
        Returns the comparison of a and b as a new tile: about 1 in the slots where a > b,
        about 0 where a < b and about 0.5 where they are equal, computed as the sign of
        a - b; a is not modified.

        Range: abs(a - b) must not exceed max_possible_abs_of_diff. With 2 and 2 rounds the
        result is within 5.4e-8 of 1 or 0 where abs(a - b) >= 0.1 times the bound. Just beyond
        it the result is plausible and wrong before it explodes, with no signal: with 2 and 2
        rounds the worst error up to 5% / 10% / 20% beyond the bound is
        5.4e-8 / 1.0 / 8.7e297 (a - b from 1.07 to 1.10 times the bound reads as a < b). Pass
        at least 1.25 times the largest abs(a - b) the data can reach.

        :param a: The first tile.
        :type a: CTile
        :param b: The second tile.
        :type b: CTile or PTile
        :param g_rep: Number of repetitions of the sign polynomial g (see sign).
        :type g_rep: int
        :param f_rep: Number of repetitions of the sign polynomial f (see sign).
        :type f_rep: int
        :param max_possible_abs_of_diff: An upper bound on abs(a - b), with a margin; a tighter
            bound gives a more accurate result. Larger differences give plausible wrong values
            first, then meaningless ones.
        :type max_possible_abs_of_diff: float
        :rtype: CTile
        :raises ValueError: if g_rep or f_rep is negative, both are 0, or
            max_possible_abs_of_diff is not positive; when the difference would have too few
            levels left on a context that cannot bootstrap.
        )doc")
      .def("sign", &FunctionEvaluator::sign, py::arg("a"), intArg("g_rep"), intArg("f_rep"), py::arg("max_abs_val") = 1,
           py::arg("binary_res") = false, R"doc(
        Returns the approximate sign of a as a new tile, computed by composing two
        polynomials g and f of degree 7: g is applied g_rep times, then f f_rep times.
        More repetitions sharpen the result near 0 at the cost of 3 chain indexes each (one
        more when 1 / max_abs_val is not an integer). With 2 and 2 rounds the result is within
        1.1e-7 of -1 or 1 where abs(a) >= 0.1 max_abs_val. Just beyond
        [-max_abs_val, max_abs_val] the result is plausible and wrong before it explodes, with
        no signal: with 2 and 2 rounds the worst error up to 5% / 10% / 20% beyond the bound is
        1.1e-7 / 2.0 / 1.8e298 (-1 for a from 1.07 to 1.10 times the bound). Pass as
        max_abs_val at least 1.25 times the largest abs(a) the data can reach.

        :param a: The tile; its values must lie in [-max_abs_val, max_abs_val].
        :type a: CTile
        :param g_rep: Number of repetitions of g.
        :type g_rep: int
        :param f_rep: Number of repetitions of f.
        :type f_rep: int
        :param max_abs_val: An upper bound on the absolute values of a (default 1).
        :type max_abs_val: float
        :param binary_res: If true, the result is about 0 for negative values and 1 for
            positive ones; otherwise about -1 and 1 (default False).
        :type binary_res: bool
        :rtype: CTile
        :raises ValueError: if g_rep or f_rep is negative, both are 0, or max_abs_val is not
            positive; when a has fewer levels left than this needs on a context that cannot
            bootstrap.
        )doc")
      .def(
          "one_hot",
          [](const FunctionEvaluator& fe, const CTile& src, const RealArray& possibleValues) {
            // Flattening fixes the order of the result: [[1, 2], [3, 4]] is read as 1, 2, 3, 4, so
            // the tile for the value 3 is at index 2.
            const std::vector<double> values = numpyToVector(possibleValues.array);
            std::vector<CTile> res;
            // res goes in empty and is filled as the output argument. With the values 0, 1, 2, a
            // slot of src holding 2 ends up as 0, 0, 1 across the three tiles. The depth grows
            // with the logarithm of the list: 8 values need about 6 levels, 16 about 8.
            fe.oneHot(res, src, values);
            return res;
          },
          py::arg("src"), py::arg("possible_values"), R"doc(
        Returns one indicator tile per possible value, in the order of the values: tile i
        holds 1 in each slot where src equals value i, and 0 in each slot where src equals
        another listed value (other values of src give other results).

        :param src: The tile whose values are encoded.
        :type src: CTile
        :param possible_values: The list of doubles that src may hold, distinct; an array of
            any shape is read in row-major order.
        :type possible_values: numpy.ndarray[numpy.float64]
        :rtype: CTileVector
        :raises ValueError: for fewer than two values or a repeated value; when src has fewer
            levels left than the products need (about 2 log2 of the number of values) on a
            context that cannot bootstrap.
        :raises TypeError: for complex values.
        )doc");
}

} // namespace orvane::bindings
