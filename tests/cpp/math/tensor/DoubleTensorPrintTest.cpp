/*
 * Pins down the text that DoubleTensor prints and the results of its comparison, error-measuring
 * and element-wise helpers. Printing is checked by sending it to a string stream, or by capturing
 * standard output where the tested method writes there itself, and comparing the whole string, so
 * spacing and line breaks matter. Parameterised suites cover the choice of dimensions for a
 * two-dimensional table and the tolerance rules. The print options are shared state, so the test
 * that changes them puts the saved copy back before it checks anything.
 */
#include "hebase/utils/AssertError.h"
#include "hebase/utils/PrintOptions.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tensor/TensorTestUtils.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

using namespace orvane;
using namespace orvane::test;

namespace {

const double PRINT_NAN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

std::string debugText(const DoubleTensor& t, const std::string& title, int verbosity)
{
  std::ostringstream out;
  t.debugPrint(title, verbosity, out);
  return out.str();
}

std::string niceText(const DoubleTensor& t, bool header = true)
{
  std::ostringstream out;
  t.nicePrint(out, header);
  return out.str();
}

} // namespace

TEST(DoubleTensorPrintTest, DebugPrint)
{
  const DoubleTensor t = rowMajor({2, 3}, {1, 2, 3, 4, 5, 6});
  // Verbosity 0 stops after the shape line, while verbosity 1 adds the values. The title line
  // appears only for a non-empty title, and the stream operator gives the same text as verbosity 1
  // without a title.
  EXPECT_EQ(debugText(t, "x", 0), "x:\nTensor[2,3]\n");
  EXPECT_EQ(debugText(t, "", 1), "Tensor[2,3]\n[ ... \n1 2 3 ; \n4 5 6 ]\n");
  std::ostringstream streamed;
  streamed << t;
  EXPECT_EQ(streamed.str(), "Tensor[2,3]\n[ ... \n1 2 3 ; \n4 5 6 ]\n");

  DoubleTensor scalar;
  scalar.init({}, 4.0);
  // An order-0 tensor prints just its empty shape, even at verbosity 3, although it holds the
  // value 4.
  EXPECT_EQ(debugText(scalar, "", 3), "Tensor[]\n");

  const DoubleTensor v = rowMajor({3}, {1.23456, 2, 3});
  // Values are printed with three significant digits, so 1.23456 becomes 1.23. A vector is written
  // on one line with commas, unlike the space-separated rows of a matrix.
  EXPECT_EQ(debugText(v, "v", 1), "v:\nTensor[3]\n[1.23,2,3]\n");

  DoubleTensor longShape({1, 1, 1, 1, 1, 2});
  // A shape of six dimensions is shortened to its first four sizes and the last one, with two
  // spaces before the last.
  EXPECT_EQ(debugText(longShape, "", 0), "Tensor[1,1,1,1 ...  2]\n");
}

TEST(DoubleTensorPrintTest, DebugPrintRestoresFlags)
{
  const DoubleTensor t = rowMajor({2}, {1.5, 2});
  std::ostringstream out;
  out << std::hex;
  t.debugPrint("", 1, out);
  // The caller's hex flag must survive the call, but the precision of 3 set for printing stays on
  // the stream. A change that restores the precision too would break the next check.
  EXPECT_TRUE(out.flags() & std::ios_base::hex);
  EXPECT_EQ(out.precision(), 3);
}

TEST(DoubleTensorPrintTest, NicePrintTables)
{
  EXPECT_EQ(niceText(rowMajor({2, 3}, {1, 2, 3, 4, 5, 6})), "Tensor[2,3]\n    1    2    3\n    4    5    6\n");
  DoubleTensor t({1, 3, 1, 4});
  std::vector<double> vals(12);
  for (int i = 0; i < 12; ++i)
    vals[i] = i;
  t.init(vals, false);
  // Dimensions of size 1 are dropped from the layout and from the header: [1,3,1,4] prints as a 3
  // by 4 table, with cells five characters wide.
  EXPECT_EQ(niceText(t), "Tensor[3,4]\n    0    1    2    3\n    4    5    6    7\n    8    9   10   11\n");
  EXPECT_EQ(niceText(rowMajor({5}, {1, 2, 3, 4, 5}), false), "    1    2    3    4    5\n");
  // When every dimension has size 1, two of them are still kept, so the header reads [1,1].
  EXPECT_EQ(niceText(rowMajor({1, 1, 1}, {0.5})), "Tensor[1,1]\n  0.5\n");
  const DoubleTensor cube = rowMajor({2, 2, 2}, {1, 2, 3, 4, 5, 6, 7, 8});
  // Three dimensions larger than 1 do not fit in a flat table, so the output is the same as that
  // of debugPrint at verbosity 2.
  EXPECT_EQ(niceText(cube), debugText(cube, "", 2));
  EXPECT_EQ(niceText(DoubleTensor()), "Tensor[0]\n[]\n");
  DoubleTensor scalar;
  scalar.init({}, 1.0);
  EXPECT_THROW(scalar.nicePrint(std::cout, true), std::invalid_argument);
}

TEST(DoubleTensorPrintTest, PrintDoubleTable)
{
  // This is a copy, while getPrintOptions gives access to the shared settings themselves. Without
  // the copy the narrow format would carry over into later tests.
  PrintOptions saved = getPrintOptions();
  getPrintOptions().tableCellWidth = 8;
  getPrintOptions().useScientificNotation = false;
  getPrintOptions().precision = 2;
  std::ostringstream out;
  rowMajor({1, 2}, {3.14159, -1}).printDoubleTable(out, false);
  getPrintOptions() = saved;
  // Both cells are padded to width 8 with two decimals: four spaces before 3.14 and three before
  // -1.00.
  EXPECT_EQ(out.str(), "    3.14   -1.00\n");

  try {
    rowMajor({2}, {1, 2}).printDoubleTable(out, true);
    // Reached only when the call above did not throw, so a missing exception fails the test
    // instead of passing unnoticed.
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Expecting a 2 dimensional tensor as input");
  }
}

namespace {

struct DimsCase
{
  std::vector<int> shape;
  // Indices of the dimensions used for the table, rows before columns. Empty means that the shape
  // has no two-dimensional layout.
  std::vector<int> dims;
};

class DimsFor2dArrayPrintTest : public ::testing::TestWithParam<DimsCase>
{};

TEST_P(DimsFor2dArrayPrintTest, Dims)
{
  EXPECT_EQ(DoubleTensor::getDimsFor2dArrayPrint(GetParam().shape), GetParam().dims);
}

// With two sizes above 1, those two dimensions are chosen. With one, it is paired with the last
// dimension, as {5,1,1} gives {0,2}, or with the one before it if it is itself last, as {1,1,5}
// gives {1,2}. If all sizes are 1 the last two are taken, and three sizes above 1 give an empty
// list.
INSTANTIATE_TEST_SUITE_P(Cases, DimsFor2dArrayPrintTest,
                         ::testing::Values(DimsCase{{7}, {0}}, DimsCase{{3, 1}, {0, 1}}, DimsCase{{1, 5, 1}, {1, 2}},
                                           DimsCase{{1, 1, 5}, {1, 2}}, DimsCase{{5, 1, 1}, {0, 2}},
                                           DimsCase{{1, 1, 1}, {1, 2}}, DimsCase{{1, 3, 1, 4}, {1, 3}},
                                           DimsCase{{2, 3, 4}, {}}));

} // namespace

TEST(DoubleTensorPrintTest, NonTrivialDims)
{
  EXPECT_EQ(DoubleTensor::getNonTrivialDims({1, 3, 1, 4}), (std::vector<int>{1, 3}));
  EXPECT_EQ(DoubleTensor({2, 1}).getNonTrivialDims(), (std::vector<int>{0}));
  try {
    DoubleTensor::getDimsFor2dArrayPrint({});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "internal error: can't compute 2d array dims for empty shape");
  }
}

TEST(DoubleTensorPrintTest, AssertShapeEquals)
{
  DoubleTensor t({7, 5});
  // An expected size of 0 accepts any size in that dimension and is shown as "any" in the error
  // text. The 5 must still match.
  EXPECT_NO_THROW(t.assertShapeEquals({0, 5}));
  try {
    t.assertShapeEquals({0, 4});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Expecting shape [any,4] but found [7,5]");
  }
}

namespace {

struct EqualsCase
{
  const char* name;
  double a;
  double b;
  double eps;
  bool relative;
  std::string error; // empty when accepted
};

const std::string FAILED = "Assert Equals Failed";

class AssertEqualsTest : public ::testing::TestWithParam<EqualsCase>
{};

// Both exception types are turned into text, with a prefix for invalid_argument, so one string
// comparison covers acceptance, a failed comparison and a refused tolerance. Catching them here
// also lets the test reach the line that ends the output capture.
TEST_P(AssertEqualsTest, Tolerance)
{
  const EqualsCase& c = GetParam();
  const DoubleTensor a = rowMajor({1}, {c.a});
  const DoubleTensor b = rowMajor({1}, {c.b});
  testing::internal::CaptureStdout();
  std::string error;
  try {
    a.assertEquals(b, "t", c.eps, c.relative);
  } catch (const std::runtime_error& e) {
    error = e.what();
  } catch (const std::invalid_argument& e) {
    error = std::string("invalid_argument: ") + e.what();
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(error, c.error);
}

// In relative mode 1000 against 1000.5 passes, because 0.5 / 1000 is 0.0005, below 0.001. Against
// zero the plain difference decides: 0.0005 passes and 0.002 fails. A NaN element fails in both
// modes, a negative eps turns the check off, and a NaN eps is refused even for equal values.
INSTANTIATE_TEST_SUITE_P(
    Cases, AssertEqualsTest,
    ::testing::Values(
        EqualsCase{"rel_1000_vs_1000p5", 1000, 1000.5, 0.001, true, ""},
        EqualsCase{"rel_0_vs_0p0005", 0, 0.0005, 0.001, true, ""},
        EqualsCase{"rel_0_vs_0p002", 0, 0.002, 0.001, true, FAILED}, EqualsCase{"abs_within", 1, 1.05, 0.1, false, ""},
        EqualsCase{"abs_beyond", 1, 1.2, 0.1, false, FAILED}, EqualsCase{"abs_nan", PRINT_NAN, 1, 0.1, false, FAILED},
        EqualsCase{"rel_nan", 1, PRINT_NAN, 0.1, true, FAILED}, EqualsCase{"no_check", 1, 100, -1, false, ""},
        // A NaN tolerance would check nothing and pass different tensors.
        EqualsCase{"eps_nan", 1, 100, PRINT_NAN, false, "invalid_argument: The tolerance eps is NaN"},
        EqualsCase{"eps_nan_relative", 1, 1, PRINT_NAN, true, "invalid_argument: The tolerance eps is NaN"}),
    [](const ::testing::TestParamInfo<EqualsCase>& info) { return info.param.name; });

} // namespace

TEST(DoubleTensorPrintTest, AssertEqualsReportAndResult)
{
  const DoubleTensor a = rowMajor({3}, {1, 2, 3});
  const DoubleTensor b = rowMajor({3}, {1, 3, 3});
  testing::internal::CaptureStdout();
  EXPECT_THROW(a.assertEquals(b, "cmp", 0.5, false), std::runtime_error);
  // Only index 1 differs by more than 0.5, so the report holds a single line after its heading.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error in checking diff:\ncmp, at index 1, this value: 2, other value: 3, diff: 1, "
            "epsilon: 0.5\n");
  // A negative eps skips the check but still returns the error: one element of three differs, by
  // 1, which gives 1/3.
  EXPECT_DOUBLE_EQ(a.assertEquals(b, "", -1, false), 1.0 / 3);
  EXPECT_DOUBLE_EQ(a.assertEquals(a), 0);
  try {
    a.assertEquals(DoubleTensor({4}), "cmp");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "cmp: Tensors shape mismatch: [3] vs [4]: Dimension 0 size mismatch");
  }
}

TEST(DoubleTensorPrintTest, TestMse)
{
  const DoubleTensor a = rowMajor({2}, {1, 2});
  const DoubleTensor b = rowMajor({2}, {1, 4});
  EXPECT_DOUBLE_EQ(a.testMse(b, "", -1), 2);
  // The squared differences are 0 and 4, so the mean is 2. A limit equal to the mean passes, and a
  // negative limit means no limit.
  EXPECT_DOUBLE_EQ(a.testMse(b, "", 2), 2);
  testing::internal::CaptureStdout();
  try {
    a.testMse(b, "run", 1.5);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "run MSE too large: 2.000000, max-allowed: 1.500000");
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "run MSE: 2\n");
  try {
    a.testMse(DoubleTensor({3}), "run", 1);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Tensors shape mismatch: [2] vs [3]: Dimension 0 size mismatch");
  }
}

// A NaN error compares false with any limit, so a bare "greater than" test would let it pass. With
// a limit set, both NaN and an empty tensor must throw. Without one, both return NaN.
TEST(DoubleTensorPrintTest, TestMseFailsOnNaNAndEmpty)
{
  const DoubleTensor a = rowMajor({2}, {1, PRINT_NAN});
  const DoubleTensor b = rowMajor({2}, {1, 2});
  testing::internal::CaptureStdout();
  try {
    a.testMse(b, "nan", 1);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "nan MSE too large: nan, max-allowed: 1.000000");
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "nan MSE: nan\n");
  EXPECT_TRUE(std::isnan(a.testMse(b, "", -1)));

  const DoubleTensor empty;
  testing::internal::CaptureStdout();
  try {
    empty.testMse(DoubleTensor(), "empty", 1);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "empty MSE undefined: no elements to compare");
  }
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::isnan(empty.testMse(DoubleTensor(), "", -1)));
}

TEST(DoubleTensorPrintTest, CalculateError)
{
  double mse = 0;
  double maxAbs = 0;
  double maxRel = 0;
  // Start values that no index can take, so the checks below prove that the call wrote its output
  // arguments.
  int absIndex = -7;
  int relIndex = -7;
  rowMajor({2}, {1, INF}).calculateError(rowMajor({2}, {1, 2}), mse, maxAbs, absIndex, maxRel, relIndex);
  // An infinite element in this tensor counts as DBL_MAX in both maxima and is left out of the
  // mean, which stays 0 because the other pair is equal.
  EXPECT_EQ(maxAbs, DBL_MAX);
  EXPECT_EQ(maxRel, DBL_MAX);
  EXPECT_EQ(absIndex, 1);
  EXPECT_EQ(relIndex, 1);
  EXPECT_EQ(mse, 0);

  rowMajor({2}, {1, 2}).calculateError(rowMajor({2}, {1, INF}), mse, maxAbs, absIndex, maxRel, relIndex);
  // With the infinity in the other tensor, the absolute maximum is infinite, while the relative
  // one stays 0 at index 0. The two sides are not interchangeable.
  EXPECT_EQ(maxAbs, INF);
  EXPECT_EQ(absIndex, 1);
  EXPECT_EQ(maxRel, 0);
  EXPECT_EQ(relIndex, 0);

  rowMajor({3}, {1, 2, 5}).calculateError(rowMajor({3}, {1, 4, 4}), mse, maxAbs, absIndex, maxRel, relIndex);
  EXPECT_DOUBLE_EQ(mse, 5.0 / 3);
  EXPECT_EQ(maxAbs, 2);
  EXPECT_EQ(absIndex, 1);
  // The differences are 0, 2 and 1. The largest relative error is 2 / 4, so the divisor at index 1
  // is the other tensor's 4 and not this tensor's 2.
  EXPECT_DOUBLE_EQ(maxRel, 0.5);
  EXPECT_EQ(relIndex, 1);

  EXPECT_THROW(rowMajor({3}, {1, 2, 3}).calculateError(rowMajor({2}, {1, 2}), mse, maxAbs, absIndex, maxRel, relIndex),
               std::invalid_argument);
}

TEST(DoubleTensorPrintTest, ElementQueriesAndCasts)
{
  // Of equal maxima the last index wins. NaN is skipped, and -1 is returned when nothing exceeds
  // minus infinity or the tensor is empty.
  EXPECT_EQ(rowMajor({3}, {3, 7, 7}).argmax(), 2);
  EXPECT_EQ(rowMajor({3}, {PRINT_NAN, -1, 5}).argmax(), 2);
  EXPECT_EQ(rowMajor({2}, {-INF, PRINT_NAN}).argmax(), -1);
  EXPECT_EQ(DoubleTensor().argmax(), -1);
  EXPECT_EQ(rowMajor({2}, {-5, 2}).maxAbs(), 5);
  EXPECT_EQ(rowMajor({2}, {PRINT_NAN, -1}).maxAbs(), 1);
  EXPECT_EQ(DoubleTensor().maxAbs(), 0);

  DoubleTensor ints = rowMajor({5}, {2.7, -2.7, 1e20, PRINT_NAN, -0.5});
  ints.castToInt();
  // The cast cuts towards zero, limits 1e20 to the largest 32-bit int and turns NaN into 0.
  EXPECT_EQ(ints.getFlattened(true), (std::vector<double>{2, -2, 2147483647, 0, 0}));
  // An integer has no negative zero.
  EXPECT_FALSE(std::signbit(ints.at(4)));

  DoubleTensor bools = rowMajor({4}, {0, -0.0, PRINT_NAN, -3});
  bools.castToBool();
  // Negative zero counts as false, but NaN counts as true because it is not equal to zero.
  EXPECT_EQ(bools.getFlattened(true), (std::vector<double>{0, 0, 1, 1}));
}

TEST(DoubleTensorPrintTest, FlattenAndChangeOrder)
{
  std::vector<double> vals(24);
  for (int i = 0; i < 24; ++i)
    vals[i] = i;
  DoubleTensor t = rowMajor({2, 3, 4}, vals);
  DoubleTensor f1 = t;
  f1.flatten(1, false);
  // The sizes before the axis multiply into the rows and the rest into the columns: 2 by 3*4. Axis
  // 0 therefore gives one row, and an axis equal to the order gives one column.
  EXPECT_EQ(f1.getShape(), (std::vector<int>{2, 12}));
  EXPECT_EQ(f1.getFlattened(false), vals);
  DoubleTensor f0 = t;
  f0.flatten(0, false);
  EXPECT_EQ(f0.getShape(), (std::vector<int>{1, 24}));
  DoubleTensor f3 = t;
  f3.flatten(3, true);
  EXPECT_EQ(f3.getShape(), (std::vector<int>{24, 1}));
  EXPECT_EQ(f3.getFlattened(true), t.getFlattened(true));
  expectAssert([&] { t.flatten(4, true); }, "axis <= order()");
  expectAssert([&] { t.flatten(-1, true); }, "axis >= 0");

  DoubleTensor m({2, 3});
  m.changeOrder(4);
  // Raising the order appends dimensions of size 1, and lowering it strips them again. Order 1 is
  // refused because it would drop the dimension of size 3, and the shape must stay as it was.
  EXPECT_EQ(m.getShape(), (std::vector<int>{2, 3, 1, 1}));
  m.changeOrder(2);
  EXPECT_EQ(m.getShape(), (std::vector<int>{2, 3}));
  expectAssert([&] { m.changeOrder(1); }, "newShape.back() == 1");
  expectAssert([&] { m.changeOrder(0); }, "numDims > 0");
  EXPECT_EQ(m.getShape(), (std::vector<int>{2, 3}));
}
