/*
 * Calls evaluation functions with bad arguments and checks that each call throws the expected kind
 * of error, with the expected text, before it has changed or computed anything. The cases are rows
 * of one table: a lambda, the error kind and the message. For each row the loop builds a new set
 * of operands, starts the operation counters, runs the lambda inside the matching check, then
 * reads operands back and compares them with their starting values. Counter readings come last and
 * must show no multiplication, squaring or subtraction, which also catches work done on a
 * temporary copy.
 */
#include "FunctionsTestUtils.h"
#include "math/functions/FunctionEvaluator.h"
#include "math/functions/PlainPolyApprox.h"
#include "math/functions/SQLUtils.h"
#include "math/tensor/DoubleTensor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::approximation_refusal_test {
namespace {

using test::errorOf;
using test::expectAssertFailure;
using test::fnDecrypt;
using test::fnEncrypt;
using test::fnInputs;
using test::fnMockup;
using test::fnReq;

/// What every refused call may touch: it must leave all of it unchanged.
struct Subjects
{
  // Must stay the first member: members are initialised in declaration order and the evaluators
  // and tiles below are built from *he. Destruction runs in reverse, so the context also outlives
  // them.
  std::shared_ptr<MockupContext> he = fnMockup(fnReq(8, 20));
  FunctionEvaluator fe{*he, VERBOSITY_NONE};
  SQLUtils sql{*he};
  // Encrypted at the top of the chain, which is index 20 for this depth; the loop checks both the
  // values and that index.
  CTile x = fnEncrypt(*he, fnInputs(8, -0.5, 0.5));
  CTile b = fnEncrypt(*he, fnInputs(8, 0.1, 0.2));
  // A single tile with 42 as a marker: a oneHot that cleared, resized or overwrote its output
  // before checking the list of values would lose it.
  std::vector<CTile> res = {fnEncrypt(*he, {42})};
  DoubleTensor t = DoubleTensor({3});
  // Two different lengths, 4 and 3, plus an empty vector further down, are what the bit vector
  // rows need. The messages depend on the lengths and index ranges, not on the encrypted bits.
  std::vector<CTile> bits4 = std::vector<CTile>(4, fnEncrypt(*he, {1}));
  std::vector<CTile> bits3 = std::vector<CTile>(3, fnEncrypt(*he, {0}));
  std::vector<CTile> none;
};

// Selects the exception type in the loop: std::invalid_argument, std::runtime_error or
// assert_error. For the first two the whole text must match, while for ASSERTION it is enough that
// the text contains the failed condition.
enum RefusalKind
{
  INVALID,
  RUNTIME,
  ASSERTION,
};

// The value comes as text because it must match the printed form exactly: "-0.5" or "nan", not the
// six decimals of the inverse bounds. For example ("FunctionEvaluator.sign", "maxAbsVal", "-2")
// gives "FunctionEvaluator.sign: maxAbsVal must be a positive number, while the given value is
// -2".
std::string scaleText(const std::string& operation, const std::string& name, const std::string& value)
{
  return operation + ": " + name + " must be a positive number, while the given value is " + value;
}

TEST(ApproximationRefusalTest, RefusedBeforeAnyChange)
{
  struct Row
  {
    std::string name;
    // Takes its operands as a parameter, so the table can be built once, before there is a
    // context, and each row still runs on its own operands.
    std::function<void(Subjects&)> call;
    RefusalKind kind;
    std::string message;
  };
  // Being constexpr, these can be used by lambdas without a capture wherever only their value is
  // read.
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  // Shared by the rows for sign, abs and both compare forms, which all expect the error to name
  // sign. The compare rows differ only in the parameter name, maxPossibleAbsOfDiff.
  const std::string signOp = "FunctionEvaluator.sign";
  // One text covers both ways to be invalid: two zero counts, as in (0, 0), and a negative count
  // beside a positive one, as in (-1, 2).
  const std::string reps = "FunctionEvaluator.sign_in_place: given gRep and fRep are invalid.";
  // Bounds are printed with six decimals, so 2 appears as 2.000000. The order of checks decides
  // the text when several apply: (-2, -1) has two bad bounds and must report the lower one.
  const std::string inv = "FunctionEvaluator.inverse_positive() failed: ";
  // The rows expect this text for 20 and 29.5, although both lie inside the interval it names. The
  // argument is therefore not just capped at 30; the level tests pass exactly 30 and expect it to
  // run.
  const std::string range = "Sigmoid approximation currently supports only range of [-30,30]";
  // Begins with a space because it follows the method name, and ends where a row adds its own
  // lengths, such as "4 and 3 bits".
  const std::string sqlVectors = " requires two non-empty bit vectors of equal length, got ";
  const Row rows[] = {
      // Repetition counts (compareInPlace checks them before subtracting b).
      {"sign (0, 0)", [](Subjects& s) { s.fe.signInPlace(s.x, 0, 0, 1, false); }, INVALID, reps},
      {"sign (-1, 2)", [](Subjects& s) { s.fe.sign(s.x, -1, 2, 1, false); }, INVALID, reps},
      {"compareInPlace (0, 0)", [](Subjects& s) { s.fe.compareInPlace(s.x, s.b, 0, 0, 1); }, INVALID, reps},
      {"compareInPlace (2, -1)", [](Subjects& s) { s.fe.compareInPlace(s.x, s.b, 2, -1, 1); }, INVALID, reps},
      {"compare (0, 0)", [](Subjects& s) { s.fe.compare(s.x, s.b, 0, 0, 1); }, INVALID, reps},
      // Scales: zero, negative, not a number.
      {"signInPlace maxAbsVal 0", [](Subjects& s) { s.fe.signInPlace(s.x, 1, 1, 0, false); }, INVALID,
       scaleText(signOp, "maxAbsVal", "0")},
      {"sign maxAbsVal -2", [](Subjects& s) { s.fe.sign(s.x, 1, 1, -2, true); }, INVALID,
       scaleText(signOp, "maxAbsVal", "-2")},
      {"sign maxAbsVal NaN", [nan](Subjects& s) { s.fe.sign(s.x, 1, 1, nan, false); }, INVALID,
       scaleText(signOp, "maxAbsVal", "nan")},
      {"abs maxAbsVal 0", [](Subjects& s) { s.fe.abs(s.x, 1, 1, 0); }, INVALID, scaleText(signOp, "maxAbsVal", "0")},
      {"compareInPlace maxPossibleAbsOfDiff -1", [](Subjects& s) { s.fe.compareInPlace(s.x, s.b, 1, 1, -1); }, INVALID,
       scaleText(signOp, "maxPossibleAbsOfDiff", "-1")},
      {"compare maxPossibleAbsOfDiff 0", [](Subjects& s) { s.fe.compare(s.x, s.b, 1, 1, 0); }, INVALID,
       scaleText(signOp, "maxPossibleAbsOfDiff", "0")},
      {"depth-12 sign in place maxAbsVal 0", [](Subjects& s) { s.fe.compositeRemezDepth12SignInPlace(s.x, 0, false); },
       INVALID, scaleText("FunctionEvaluator.composite_remez_depth12_sign_in_place", "maxAbsVal", "0")},
      {"depth-12 sign maxAbsVal -0.5", [](Subjects& s) { s.fe.compositeRemezDepth12Sign(s.x, -0.5, true); }, INVALID,
       scaleText("FunctionEvaluator.composite_remez_depth12_sign_in_place", "maxAbsVal", "-0.5")},
      {"ReLU maxAbsVal 0", [](Subjects& s) { s.fe.reluBySign15(s.x, 0); }, INVALID,
       scaleText("FunctionEvaluator.relu_by_sign15", "maxAbsVal", "0")},
      {"plain ReLU maxAbsVal -1", [](Subjects& s) { PlainPolyApprox::reluBySign15(s.t, -1); }, INVALID,
       scaleText("PlainPolyApprox::reluBySign15", "maxAbsVal", "-1")},
      {"plain inverse square root maxAbsVal 0", [](Subjects&) { PlainPolyApprox::goldschmitInverseSqrt(0.5, 3, 0); },
       INVALID, scaleText("PlainPolyApprox::goldschmitInverseSqrt", "maxAbsVal", "0")},
      {"plain inverse square root of a tensor, maxAbsVal -3",
       [](Subjects& s) { PlainPolyApprox::goldschmitInverseSqrt(s.t, 3, -3); }, INVALID,
       scaleText("PlainPolyApprox::goldschmitInverseSqrt", "maxAbsVal", "-3")},
      // Step indexes and sigmoid types.
      {"signGiant index 2", [](Subjects& s) { s.fe.signGiant(s.x, 2, false); }, RUNTIME,
       "Giant step functions for sign (g1, g2, ...) supported only for index 1 or 3 (i.e. g1 or g3)"},
      {"signBaby index 1", [](Subjects& s) { s.fe.signBaby(s.x, 1, true); }, RUNTIME,
       "baby step functions for sign (f1, f2, ...) supported only for index 3 (i.e. f3)"},
      {"sigmoid type 7", [](Subjects& s) { s.fe.sigmoidInPlace(s.x, static_cast<SigmoidType>(7)); }, ASSERTION,
       "false"},
      // Inverse bounds, in the order of the checks.
      {"inverse (2, 1)", [](Subjects& s) { s.fe.inversePositive(s.x, 2, 1, 5); }, INVALID,
       inv + "The given \"lowerBound\" (2.000000) is larger than \"upperBound\" (1.000000)."},
      {"inverse (-1, 1)", [](Subjects& s) { s.fe.inversePositive(s.x, -1, 1, 5); }, INVALID,
       inv + "\"lowerBound\" must be non-negative, while the given \"lowerBound\" is -1.000000."},
      {"inverse (0, 0)", [](Subjects& s) { s.fe.inversePositive(s.x, 0, 0, 5); }, INVALID,
       inv + "\"upperBound\" must be strictly positive, while the given \"upperBound\" is 0.000000."},
      {"inverse (-2, -1)", [](Subjects&) { FunctionEvaluator::inverseValidateBounds(-2, -1); }, INVALID,
       inv + "\"lowerBound\" must be non-negative, while the given \"lowerBound\" is -2.000000."},
      // A bound that is not finite: an infinite one scaled every input to 0, a NaN passed every check.
      {"inverse (0, inf)", [](Subjects& s) { s.fe.inversePositive(s.x, 0, inf, 5); }, INVALID,
       inv + "the bounds must be finite, while the given \"lowerBound\" is 0.000000 and \"upperBound\" is inf."},
      {"inverse (nan, 2)", [](Subjects& s) { s.fe.inversePositive(s.x, nan, 2, 5); }, INVALID,
       inv + "the bounds must be finite, while the given \"lowerBound\" is nan and \"upperBound\" is 2.000000."},
      {"inverse (1, nan)", [](Subjects& s) { s.fe.inversePositive(s.x, 1, nan, 5); }, INVALID,
       inv + "the bounds must be finite, while the given \"lowerBound\" is 1.000000 and \"upperBound\" is nan."},
      {"inverse (-inf, 1)", [](Subjects&) { FunctionEvaluator::inverseValidateBounds(-inf, 1); }, INVALID,
       inv + "the bounds must be finite, while the given \"lowerBound\" is -inf and \"upperBound\" is 1.000000."},
      // Ranges of the sigmoid from sign and GELU.
      {"sigmoid from sign, range 20", [](Subjects& s) { s.fe.sigmoidBySignScaled(s.x, 20, 1); }, RUNTIME, range},
      {"GELU, range 29.5", [](Subjects& s) { s.fe.geluBySigmoid(s.x, 29.5); }, RUNTIME, range},
      {"plain GELU, range 29.5", [](Subjects& s) { PlainPolyApprox::geluBySigmoid(s.t, 29.5); }, RUNTIME,
       "GeLU approximation currently supports only range of [-30,30]"},
      // One-hot lists.
      {"one-hot of no value", [](Subjects& s) { s.fe.oneHot(s.res, s.x, {}); }, INVALID,
       "FunctionEvaluator.one_hot requires at least two possible values, got 0"},
      {"one-hot of one value", [](Subjects& s) { s.fe.oneHot(s.res, s.x, {1}); }, INVALID,
       "FunctionEvaluator.one_hot requires at least two possible values, got 1"},
      {"one-hot of a repeated value",
       [](Subjects& s) {
         // The two 1s are not neighbours, so a check that only compared adjacent values would let
         // this list through.
         s.fe.oneHot(s.res, s.x, {0, 1, 2, 1});
       },
       INVALID, "FunctionEvaluator.one_hot requires distinct possible values; 1 appears more than once"},
      // Bit vectors.
      {"isEqual of empty vectors", [](Subjects& s) { s.sql.isEqual(s.none, s.none, false); }, INVALID,
       "SQLUtils::isEqual" + sqlVectors + "0 and 0 bits"},
      {"isEqual of 4 and 3 bits", [](Subjects& s) { s.sql.isEqual(s.bits4, s.bits3, true); }, INVALID,
       "SQLUtils::isEqual" + sqlVectors + "4 and 3 bits"},
      {"isEqualInverse of 3 and 4 bits", [](Subjects& s) { s.sql.isEqualInverse(s.bits3, s.bits4); }, INVALID,
       "SQLUtils::isEqualInverse" + sqlVectors + "3 and 4 bits"},
      {"isEqualNoOptimization of empty vectors", [](Subjects& s) { s.sql.isEqualNoOptimization(s.none, s.none); },
       INVALID, "SQLUtils::isEqualNoOptimization" + sqlVectors + "0 and 0 bits"},
      {"createSuffixEquals of 4 and 3 bits", [](Subjects& s) { s.sql.createSuffixEquals(s.bits4, s.bits3); }, INVALID,
       "SQLUtils::createSuffixEquals" + sqlVectors + "4 and 3 bits"},
      {"isEqBits range 2..1", [](Subjects& s) { s.sql.isEqBits(s.bits4, s.bits4, 2, 1); }, INVALID,
       "SQLUtils::isEqBits: the bit range 2..1 is not inside 0..3"},
      {"isEqBits range -1..2", [](Subjects& s) { s.sql.isEqBits(s.bits4, s.bits4, -1, 2); }, INVALID,
       "SQLUtils::isEqBits: the bit range -1..2 is not inside 0..3"},
      {"isEqBitsInverse range 0..4", [](Subjects& s) { s.sql.isEqBitsInverse(s.bits4, s.bits4, 0, 4); }, INVALID,
       "SQLUtils::isEqBitsInverse: the bit range 0..4 is not inside 0..3"},
      {"createSuffixEqualsRec range 1..3 of 3 bits",
       [](Subjects& s) {
         // Starts empty, so no remembered result can answer for the range before it is checked.
         SQLUtils::SuffixMemo memo;
         // Three bits have the indexes 0..2, so an end of 3 is exactly one too far.
         s.sql.createSuffixEqualsRec(s.bits3, s.bits3, 1, 3, memo);
       },
       INVALID, "SQLUtils::createSuffixEqualsRec: the bit range 1..3 is not inside 0..2"},
      {"bitwiseCompareOptimized IS_EQUAL",
       [](Subjects& s) { s.sql.bitwiseCompareOptimized(s.bits4, s.bits4, IS_EQUAL, true); }, INVALID,
       "SQLUtils::bitwiseCompareOptimized does not compute IS_EQUAL; use SQLUtils::isEqual for equality"},
      {"bitwiseCompareOptimized type 9",
       [](Subjects& s) { s.sql.bitwiseCompareOptimized(s.bits4, s.bits4, static_cast<ComparisonType>(9), false); },
       INVALID, "Unknown comparison type 9"},
      {"bitwiseCompareOptimized of empty vectors",
       [](Subjects& s) { s.sql.bitwiseCompareOptimized(s.none, s.none, IS_GREATER, false); }, INVALID,
       "SQLUtils::bitwiseCompareOptimized" + sqlVectors + "0 and 0 bits"},
  };
  for (const Row& r : rows) {
    // A new context and new operands for each row: a call that does alter something fails its own
    // row and cannot disturb the next.
    Subjects s;
    // The same three values are compared below; they matter to the rows that pass the plain
    // tensor.
    s.t.init({0.25, -0.5, 2});
    // Started after the encryptions, so that setting up the operands does not count towards the
    // zero expected at the end.
    s.he->startOperationCountTrack();
    // The checking helpers run a callable without arguments, so the row's lambda is bound to its
    // operands here.
    const auto call = [&] { r.call(s); };
    // The exception type is a template argument and must be known at compile time, hence a branch
    // for each kind instead of a field in the row.
    switch (r.kind) {
    case INVALID: EXPECT_EQ(errorOf<std::invalid_argument>(call), r.message) << r.name; break;
    case RUNTIME: EXPECT_EQ(errorOf<std::runtime_error>(call), r.message) << r.name; break;
    // The message is only the condition: "false" makes the helper look for "Assertion failed:
    // false" within the text.
    case ASSERTION: expectAssertFailure(call, r.message); break;
    }
    // Compared exactly, without a tolerance, which relies on the mockup context giving back the
    // very doubles that were encrypted.
    EXPECT_EQ(fnDecrypt(s.x), fnInputs(8, -0.5, 0.5)) << r.name;
    // A lower index would reveal a level spent on the operand even if its values had come out the
    // same.
    EXPECT_EQ(s.x.getChainIndex(), 20) << r.name;
    // An ASSERT, since the next check indexes res[0]. It ends the whole test on failure, so later
    // rows do not run.
    ASSERT_EQ(s.res.size(), 1U) << r.name;
    EXPECT_EQ(fnDecrypt(s.res[0])[0], 42) << r.name;
    EXPECT_EQ(s.t.getFlattened(), (std::vector<double>{0.25, -0.5, 2})) << r.name;
    // Nothing was computed before the refusal.
    const RunStats& stats = *s.he->getRunStats();
    // Counts are not negative, so a zero sum means that each of the three is zero. Subtraction is
    // included because a comparison starts by subtracting b.
    EXPECT_EQ(stats.getOperationCount(RunStats::MULTIPLY_RAW) + stats.getOperationCount(RunStats::SQUARE_RAW) +
                  stats.getOperationCount(RunStats::SUB_RAW),
              0)
        << r.name;
  }
}

} // namespace
} // namespace orvane::approximation_refusal_test
