// The README's table of input ranges ("Input ranges of the approximations") is this test's
// output: each approximation runs on the mockup, which computes in the clear with the library's
// own polynomials, inside its range and just beyond it, and the README's table must be the
// measured text. The docstrings that quote a row's figures must quote the measured ones.
// Errors are rounded up to two significant digits, values to the nearest.

#include "FunctionsTestUtils.h"
#include "math/functions/SigmoidType.h"
#include "math/functions/TTFunctionEvaluator.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TTEncoder.h"
#include "math/tile/TTShape.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::approximation_range_table_test {
namespace {

constexpr int SLOTS = 4096;
constexpr int INSIDE_POINTS = 2001;
/// Points per side from the bound to 20% beyond it: 1e-4 of the bound apart.
constexpr int BAND_POINTS = 2000;
/// How far beyond the bound each band reaches, relative to the bound.
const std::vector<double> BANDS = {0.05, 0.10, 0.20};

using Apply = std::function<CTileTensor(const TTFunctionEvaluator&, const CTileTensor&)>;

/// Returns apply at every x, computed on a mockup tensor.
std::vector<double> evaluate(const Apply& apply, const std::vector<double>& xs)
{
  auto he = test::fnMockup(test::fnReq(SLOTS, 40));
  const TTEncoder enc(*he);
  DoubleTensor values(std::vector<int>{static_cast<int>(xs.size())});
  values.init(xs);
  CTileTensor c(*he);
  enc.encodeEncrypt(c, TTShape(std::vector<int>{SLOTS}), values, -1);
  const TTFunctionEvaluator tfe(*he);
  return enc.decryptDecodeDouble(apply(tfe, c)).getFlattened();
}

/// Returns v with two significant digits: rounded up (an error) or to the nearest (a value);
/// plain between 0.1 and 100, otherwise as 1.7e298.
std::string figure(double v, bool up)
{
  if (std::isnan(v))
    return "nan";
  if (std::isinf(v))
    return v > 0 ? "inf" : "-inf";
  if (v == 0)
    return "0";
  const double a = std::abs(v);
  int e = static_cast<int>(std::floor(std::log10(a)));
  double m = a / std::pow(10.0, e) * 10; // 10 <= m < 100
  m = up ? std::ceil(m - 1e-9) : std::round(m);
  if (m >= 100) {
    m /= 10;
    ++e;
  }
  const double sig = (v < 0 ? -m : m) / 10; // one digit before the point
  char buf[64];
  if (e >= -1 && e <= 1)
    std::snprintf(buf, sizeof buf, "%.*f", 1 - e, sig * std::pow(10.0, e));
  else
    std::snprintf(buf, sizeof buf, "%.1fe%d", sig, e);
  return buf;
}

struct Row
{
  std::string function; // the README's first column
  std::string valid;    // the second
  std::string how;      // the third
  double lo, hi;        // the range; a band beyond lo is measured only when lowerBeyond
  bool lowerBeyond;
  Apply apply;
  std::function<double(double)> exact;
  bool relative;                 // the error of y is |x y - 1| (an inverse)
  double insideFrom;             // inside, the error counts where insideFrom <= |x| <= insideTo
  double insideTo;               // (0: no upper limit)
  std::string insideText;        // the fourth column, with %s for the measured error
  std::vector<double> probes;    // the "further out" points
  std::vector<std::string> docs; // files that quote the row's figures beyond the bound
};

double sigmoid(double x) { return 1 / (1 + std::exp(-x)); }

double gelu(double x) { return 0.5 * x * (1 + std::erf(x / std::sqrt(2.0))); }

Apply sigmoidOf(SigmoidType type)
{
  return [type](const TTFunctionEvaluator& tfe, const CTileTensor& x) {
    CTileTensor y(x);
    tfe.sigmoidInPlace(y, type);
    return y;
  };
}

Apply signOf(int rounds)
{
  return [rounds](const TTFunctionEvaluator& tfe, const CTileTensor& x) {
    CTileTensor y(x);
    tfe.signInPlace(y, rounds, rounds, 1, false);
    return y;
  };
}

const std::string TT_BINDING = "src/bindings/bind_tt_function_evaluator.cpp";
const std::string TILE_BINDING = "src/bindings/bind_function_evaluator.cpp";
const std::string TT_HEADER = "src/math/functions/TTFunctionEvaluator.h";

std::vector<Row> rows()
{
  const auto sign = [](double x) { return x < 0 ? -1.0 : 1.0; };
  return {
      {"`sigmoid_in_place`, degree 3",
       "[-7, 7]",
       "none: scale the scores",
       -7,
       7,
       true,
       sigmoidOf(SIGMOID_DEGREE_3_POLYNOMIAL),
       sigmoid,
       false,
       0,
       0,
       "within %s",
       {10, 11, 12},
       {TT_BINDING}},
      {"`sigmoid_in_place`, degree 7",
       "[-7.7, 7.7]",
       "none: scale the scores",
       -7.7,
       7.7,
       true,
       sigmoidOf(SIGMOID_DEGREE_7_POLYNOMIAL),
       sigmoid,
       false,
       0,
       0,
       "within %s",
       {10, 12},
       {TT_BINDING}},
      {"`sigmoid_in_place`, degree 9",
       "[-7.8, 7.8]",
       "none: scale the scores",
       -7.8,
       7.8,
       true,
       sigmoidOf(SIGMOID_DEGREE_9_POLYNOMIAL),
       sigmoid,
       false,
       0,
       0,
       "within %s",
       {10, 12, 20},
       {TT_BINDING}},
      {"`sign_in_place`, `gRep=2, fRep=2`; `sign` alike",
       "[-`max_abs_val`, `max_abs_val`] (figures for a bound of 1; any bound scales alike)",
       "`max_abs_val`, a bound on abs(x)",
       -1,
       1,
       true,
       signOf(2),
       sign,
       false,
       0.1,
       0,
       "within %s of -1 or 1 where abs(x) >= 0.1 `max_abs_val`; nearer 0 between -1 and 1",
       {1.2, 2},
       {TT_BINDING, TILE_BINDING}},
      {"`compare(a, b, 2, 2, max_diff=2)`",
       "abs(a - b) <= `max_diff`",
       "`max_diff`",
       -2,
       2,
       true,
       [](const TTFunctionEvaluator& tfe, const CTileTensor& x) {
         CTileTensor zero(x);
         zero.multiplyScalar(0);
         return tfe.compare(x, zero, 2, 2, 2);
       },
       [](double d) { return d < 0 ? 0.0 : 1.0; },
       false,
       0.2,
       0,
       "within %s of 1 (a > b) or 0 (a < b) where abs(a - b) >= 0.1 `max_diff`",
       {2.4, 4},
       {TT_BINDING, TILE_BINDING}},
      {"`inverse_positive`, bounds [1, 10], `bit_resolution=5`",
       "[`lower_bound`, `upper_bound`], lower bound >= 0",
       "both bounds: tight ones give accuracy",
       1,
       10,
       true,
       [](const TTFunctionEvaluator& tfe, const CTileTensor& x) {
         CTileTensor y(x);
         tfe.inversePositive(y, 1, 10, 5);
         return y;
       },
       [](double x) { return 1 / x; },
       true,
       0,
       0,
       "x times the result within %s of 1",
       {0.5, 0.1, 12, 15},
       {TT_BINDING, TILE_BINDING}},
      {"square root, 10 iterations (C++ `TTFunctionEvaluator::sqrt`)",
       "(0, 3)",
       "none: scale the inputs into it",
       0,
       3,
       false,
       [](const TTFunctionEvaluator& tfe, const CTileTensor& x) {
         CTileTensor y(x);
         tfe.sqrt(y, 10);
         return y;
       },
       [](double x) { return std::sqrt(x); },
       false,
       0.01,
       2.8,
       "within %s on [0.01, 2.8] (nearer 3 it needs more iterations)",
       {3.5, 4},
       {TT_HEADER}},
      {"ReLU, bound 10 (C++ `TTFunctionEvaluator::relu`)",
       "[-m, m], m = max(abs(p), abs(q))",
       "`p`, `q`",
       -10,
       10,
       true,
       [](const TTFunctionEvaluator& tfe, const CTileTensor& x) {
         CTileTensor y(x);
         tfe.relu(y, -10, 10);
         return y;
       },
       [](double x) { return std::max(x, 0.0); },
       false,
       0,
       0,
       "within %s (m = 10)",
       {11, 12},
       {TT_HEADER}},
      {"GELU (C++ `TTFunctionEvaluator::geluBySigmoid`)",
       "[-30, 30]",
       "`range`, which must be 30",
       -30,
       30,
       true,
       [](const TTFunctionEvaluator& tfe, const CTileTensor& x) {
         CTileTensor y(x);
         tfe.geluBySigmoid(y, 30);
         return y;
       },
       gelu,
       false,
       0,
       0,
       "within %s of x Phi(x)",
       {32, 35},
       {TT_HEADER}},
  };
}

/// A row's measurements.
struct Measured
{
  double inside = 0;
  std::vector<double> beyond; // one per band
  std::vector<double> probes;
};

double errorAt(const Row& r, double x, double y) { return r.relative ? std::abs(x * y - 1) : std::abs(y - r.exact(x)); }

/// Returns n points spread over (from, to], or [to, from) when to < from: the bound itself
/// excluded.
std::vector<double> band(double from, double to, int n)
{
  std::vector<double> xs(n);
  for (int i = 0; i < n; ++i)
    xs[i] = from + (to - from) * (i + 1) / n;
  return xs;
}

Measured measure(const Row& r)
{
  // One tensor: the inside points, the points up to 20% beyond each bound, then the probes.
  std::vector<double> xs = test::fnInputs(INSIDE_POINTS, r.lo, r.hi);
  if (r.lo == 0)
    xs.front() = r.hi / INSIDE_POINTS; // (0, hi]: 0 itself is outside
  std::vector<double> beyond = band(r.hi, r.hi + BANDS.back() * std::abs(r.hi), BAND_POINTS);
  if (r.lowerBeyond) {
    const std::vector<double> lower = band(r.lo, r.lo - BANDS.back() * std::abs(r.lo), BAND_POINTS);
    beyond.insert(beyond.end(), lower.begin(), lower.end());
  }
  std::vector<double> all = xs;
  all.insert(all.end(), beyond.begin(), beyond.end());
  all.insert(all.end(), r.probes.begin(), r.probes.end());
  const std::vector<double> ys = evaluate(r.apply, all);

  Measured m;
  size_t k = 0;
  for (double x : xs) {
    const double y = ys.at(k++);
    if (std::abs(x) >= r.insideFrom && (r.insideTo == 0 || std::abs(x) <= r.insideTo))
      m.inside = std::max(m.inside, errorAt(r, x, y));
  }
  m.beyond.assign(BANDS.size(), 0);
  for (double x : beyond) {
    const double e = errorAt(r, x, ys.at(k++));
    // The distance beyond the nearer bound, relative to that bound.
    const double past = x > r.hi ? (x - r.hi) / std::abs(r.hi) : (r.lo - x) / std::abs(r.lo);
    for (size_t b = 0; b < BANDS.size(); ++b)
      if (past <= BANDS[b] * (1 + 1e-12))
        m.beyond[b] = std::isnan(e) || std::isnan(m.beyond[b]) ? NAN : std::max(m.beyond[b], e);
  }
  for (size_t i = 0; i < r.probes.size(); ++i)
    m.probes.push_back(ys.at(k++));
  return m;
}

std::string beyondText(const Measured& m)
{
  std::string text;
  for (size_t i = 0; i < m.beyond.size(); ++i)
    text += (i == 0 ? "" : " / ") + figure(m.beyond[i], true);
  return text;
}

std::string insideText(const Row& r, const Measured& m)
{
  const size_t at = r.insideText.find("%s");
  return r.insideText.substr(0, at) + figure(m.inside, true) + r.insideText.substr(at + 2);
}

std::string probesText(const Row& r, const Measured& m)
{
  std::string text = r.relative ? "x times the result: " : "";
  for (size_t i = 0; i < r.probes.size(); ++i) {
    char at[32];
    std::snprintf(at, sizeof at, "%g", r.probes[i]);
    const double shown = r.relative ? r.probes[i] * m.probes[i] : m.probes[i];
    text += (i == 0 ? "" : ", ") + figure(shown, false) + " at " + at;
  }
  return text;
}

std::string sourceFile(const std::string& relative)
{
  const char* root = std::getenv("ORVANE_SOURCE_DIR");
  if (root == nullptr)
    throw std::runtime_error("ORVANE_SOURCE_DIR is not set: run the tests through ctest");
  std::ifstream in(std::string(root) + "/" + relative);
  if (!in)
    throw std::runtime_error(relative + " not found in " + root);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

/// Returns the lines of the README between the two markers.
std::string readmeTable()
{
  std::istringstream in(sourceFile("README.md"));
  std::string line;
  std::string table;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.rfind("<!-- ranges table", 0) == 0) {
      inside = true;
      continue;
    }
    if (line.rfind("<!-- end of ranges table", 0) == 0)
      return table;
    if (inside)
      table += line + "\n";
  }
  throw std::runtime_error("README.md has no ranges table between its markers");
}

TEST(ApproximationRangeTableTest, ReadmeTableAndDocstringsAreWhatTheMockupMeasures)
{
  std::ostringstream table;
  table << "| function | valid inputs | how to pass the range | accuracy inside | worst error up to 5% / 10% / 20% "
           "beyond the bound | further out |\n|---|---|---|---|---|---|\n";
  for (const Row& r : rows()) {
    const Measured m = measure(r);
    const std::string beyond = beyondText(m);
    table << "| " << r.function << " | " << r.valid << " | " << r.how << " | " << insideText(r, m) << " | " << beyond
          << " | " << probesText(r, m) << " |\n";
    for (const std::string& doc : r.docs)
      EXPECT_NE(sourceFile(doc).find(beyond), std::string::npos)
          << doc << " does not quote the figures beyond the bound of " << r.function << ": " << beyond;
  }
  std::string readme;
  try {
    readme = readmeTable();
  } catch (const std::runtime_error& e) {
    ADD_FAILURE() << e.what();
  }
  EXPECT_EQ(readme, table.str()) << "The README's table of input ranges differs from what is measured; the measured "
                                    "table:\n"
                                 << table.str();
}

TEST(ApproximationRangeTableTest, FiguresRoundUpErrorsAndValuesToTwoDigits)
{
  EXPECT_EQ(figure(0.0984, true), "9.9e-2");
  EXPECT_EQ(figure(0.0224, true), "2.3e-2");
  EXPECT_EQ(figure(0.098, true), "9.8e-2");
  EXPECT_EQ(figure(0.41, false), "0.41");
  EXPECT_EQ(figure(4.46, false), "4.5");
  EXPECT_EQ(figure(43.6, false), "44");
  EXPECT_EQ(figure(-209.4, false), "-2.1e2");
  EXPECT_EQ(figure(1.7e298, false), "1.7e298");
  EXPECT_EQ(figure(9.96, true), "10");
  EXPECT_EQ(figure(2, true), "2.0");
  EXPECT_EQ(figure(INFINITY, true), "inf");
}

} // namespace
} // namespace orvane::approximation_range_table_test
