#pragma once

#include "ai/statistic/AnalysisData.h"
#include "ai/statistic/AnalysisDataPlain.h"
#include "ai/statistic/AnalysisMetadata.h"
#include "ai/statistic/ColMetadata.h"
#include "common/ErrorText.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace orvane::statistic_test {

/// The columns of the fixture: a positive one, an all-negative one and one of both signs.
inline const std::vector<std::string>& fixtureNames()
{
  static const std::vector<std::string> names = {"age", "delta", "score"};
  return names;
}

/// The range [min, max] of each fixture column; rows 0 and 1 hold the two ends.
inline const std::vector<std::pair<double, double>>& fixtureRanges()
{
  static const std::vector<std::pair<double, double>> ranges = {{20, 80}, {-100, -60}, {-8, 10}};
  return ranges;
}

/// The edges of numBins equal bins between the histogram limits of [min, max].
inline std::vector<double> binEdges(double min, double max, int numBins)
{
  const double lo = ColMetadata::getHistogramLimit(min, 0);
  const double hi = ColMetadata::getHistogramLimit(max, 1);
  std::vector<double> edges;
  for (int j = 0; j <= numBins; ++j)
    edges.push_back(lo + (hi - lo) * j / numBins);
  return edges;
}

/// The fixture: numRows seeded rows (37: three row tiles on 16 slots, the last partial). Rows 0
/// and 1 hold each column's minimum and maximum; every other value lies between them, at least
/// 15% of a bin's width away from the edges of the 5 bins between the column's histogram limits.
inline std::vector<std::vector<double>> fixtureRows(int numRows = 37, unsigned seed = 73)
{
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> offset(0.15, 0.85);
  const int numBins = 5;
  std::vector<std::vector<double>> rows(numRows, std::vector<double>(fixtureNames().size()));
  for (std::size_t c = 0; c < fixtureNames().size(); ++c) {
    const auto [min, max] = fixtureRanges()[c];
    const std::vector<double> edges = binEdges(min, max, numBins);
    std::uniform_int_distribution<int> bin(0, numBins - 1);
    for (int r = 0; r < numRows; ++r) {
      if (r < 2) {
        rows[r][c] = r == 0 ? min : max;
        continue;
      }
      double v;
      do {
        const int b = bin(rng);
        v = edges[b] + (edges[b + 1] - edges[b]) * offset(rng);
      } while (v <= min || v >= max);
      // Three decimals, as a CSV file would hold them.
      rows[r][c] = std::round(v * 1000) / 1000;
    }
  }
  return rows;
}

/// Returns the CSV text of rows [first, last) under the fixture header (or none).
inline std::string csvOf(const std::vector<std::vector<double>>& rows, std::size_t first, std::size_t last,
                         bool withHeader = true)
{
  std::ostringstream out;
  out.precision(17);
  if (withHeader)
    out << "age,delta,score\n";
  for (std::size_t r = first; r < last; ++r) {
    for (std::size_t c = 0; c < rows[r].size(); ++c)
      out << (c ? "," : "") << rows[r][c];
    out << '\n';
  }
  return out.str();
}

/// Returns the plain table of rows [first, last).
inline AnalysisDataPlain plainOf(const std::vector<std::vector<double>>& rows, std::size_t first, std::size_t last)
{
  std::istringstream in(csvOf(rows, first, last));
  return AnalysisDataPlain(in, true);
}

/// Returns the plain table of a CSV text.
inline AnalysisDataPlain plainOfCsv(const std::string& csv, bool withHeader = true)
{
  std::istringstream in(csv);
  return AnalysisDataPlain(in, withHeader);
}

/// Returns an initialised mockup context.
inline std::shared_ptr<HeContext> statMockup(int slots = 16, int depth = 24)
{
  return HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(slots, depth, 40, 10));
}

/// Returns a small insecure "SEAL_CKKS" context.
inline std::shared_ptr<HeContext> statSeal(int slots, int depth)
{
  return HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(slots, depth, 40, 20));
}

/// Returns a second context object of the same id (a saved and loaded copy of he, keys included).
inline std::shared_ptr<HeContext> sameIdContext(const HeContext& he)
{
  std::stringstream buf;
  he.save(buf);
  return loadHeContext(buf);
}

/// Returns the encrypted chunk of rows [first, last).
inline std::shared_ptr<AnalysisData> encryptChunk(const HeContext& he, const std::vector<std::vector<double>>& rows,
                                                  std::size_t first, std::size_t last)
{
  auto data = std::make_shared<AnalysisData>(he);
  data->encodeEncrypt(plainOf(rows, first, last));
  return data;
}

/// Returns the merged metadata of the chunks.
inline AnalysisMetadata mergedMetadata(const HeContext& he, const std::vector<std::shared_ptr<AnalysisData>>& chunks)
{
  AnalysisMetadata md(he);
  for (const auto& c : chunks)
    md.add(c->getMetadata());
  return md;
}

/// Returns column c of the rows.
inline std::vector<double> columnOf(const std::vector<std::vector<double>>& rows, std::size_t c)
{
  std::vector<double> res;
  for (const auto& r : rows)
    res.push_back(r[c]);
  return res;
}

inline double meanOf(const std::vector<double>& x)
{
  double s = 0;
  for (double v : x)
    s += v;
  return s / x.size();
}

/// Returns sum((x - mean)^k) / (n - 1).
inline double centredMoment(const std::vector<double>& x, int k)
{
  const double m = meanOf(x);
  double s = 0;
  for (double v : x)
    s += std::pow(v - m, k);
  return s / (x.size() - 1);
}

/// Returns the Pearson correlation of two columns.
inline double correlationOf(const std::vector<double>& x, const std::vector<double>& y)
{
  const double mx = meanOf(x);
  const double my = meanOf(y);
  double sxy = 0, sxx = 0, syy = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    sxy += (x[i] - mx) * (y[i] - my);
    sxx += (x[i] - mx) * (x[i] - mx);
    syy += (y[i] - my) * (y[i] - my);
  }
  return sxy / std::sqrt(sxx * syy);
}

/// Returns the number of values in each bin [edges[j], edges[j + 1]).
inline std::vector<double> countsOf(const std::vector<double>& x, const std::vector<double>& edges)
{
  std::vector<double> counts(edges.size() - 1, 0);
  for (double v : x)
    for (std::size_t j = 0; j + 1 < edges.size(); ++j)
      if (v >= edges[j] && v < edges[j + 1])
        ++counts[j];
  return counts;
}

/// A case of a column x next to a varying column y: x constant at value (spread 0) or varying
/// around it by spread, on the mockup or on a small "SEAL_CKKS" ring.
struct ConstantColumnCase
{
  std::string name;
  bool seal;
  double value;
  double spread;
};

/// Returns 37 rows of the columns x and y of a case.
inline std::vector<std::vector<double>> constantColumnRows(const ConstantColumnCase& c)
{
  std::vector<std::vector<double>> rows;
  for (int r = 0; r < 37; ++r)
    rows.push_back({c.value + c.spread * std::sin(0.7 * r + 0.2), 3 * std::cos(1.3 * r) + 1});
  return rows;
}

/// Returns the encrypted table of the case's rows (header "x,y") on a new context of its backend
/// and of the depth given.
inline std::pair<std::shared_ptr<HeContext>, std::shared_ptr<AnalysisData>>
constantColumnData(const ConstantColumnCase& c, int depth)
{
  auto he = c.seal ? statSeal(32, depth) : statMockup(16, depth);
  std::ostringstream csv;
  csv.precision(17);
  csv << "x,y\n";
  for (const auto& r : constantColumnRows(c))
    csv << r[0] << "," << r[1] << "\n";
  auto data = std::make_shared<AnalysisData>(*he);
  data->encodeEncrypt(plainOfCsv(csv.str()));
  return {he, data};
}

/// The cases: constant columns of several magnitudes and signs on both backends (a column of
/// zeros on the mockup is exact and needs no case), and columns that vary little but do vary
/// (they must keep their figures).
inline std::vector<ConstantColumnCase> constantColumnCases()
{
  return {{"mockupTenth", false, 0.1, 0},
          {"mockupFive", false, 5, 0},
          {"mockupMinus3p3", false, -3.3, 0},
          {"mockupThousand", false, 1000, 0},
          {"mockupSmallSpread", false, 0, 1e-3},
          {"mockupSpreadAt1000", false, 1000, 0.1},
          {"sealZero", true, 0, 0},
          {"sealTenth", true, 0.1, 0},
          {"sealFive", true, 5, 0},
          {"sealMinus3p3", true, -3.3, 0},
          {"sealHundred", true, 100, 0},
          {"sealThousand", true, 1000, 0},
          {"sealSmallSpread", true, 0, 0.1}};
}

/// A case of a column x of a small but real spread (or of chunks that are each constant) next to a
/// varying column y correlated with it, on the mockup or on a small "SEAL_CKKS" ring: x holds
/// mean + spread sin(0.7 r + 0.2) at row r, or, with constantChunks, mean + c spread in every row
/// of chunk c.
struct SpreadCase
{
  std::string name;
  bool seal;
  int slots;
  int fractionalBits;
  double mean;
  double spread;
  int rows;
  int chunks;
  bool constantChunks;
  // A figure that x's precision note of the simple statistics names, where the context's noise
  // reaches it (empty: no note at all).
  std::string statsNote;
  // Whether the heat map notes x's correlation with y.
  bool correlationNote;
};

/// Returns the rows (x, y) of a case.
inline std::vector<std::vector<double>> spreadRows(const SpreadCase& c)
{
  std::vector<std::vector<double>> rows;
  for (int r = 0; r < c.rows; ++r) {
    const int chunk = r * c.chunks / c.rows;
    const double wave = std::sin(0.7 * r + 0.2);
    const double x = c.constantChunks ? c.mean + chunk * c.spread : c.mean + c.spread * wave;
    rows.push_back({x, wave + std::cos(1.3 * r) + (c.constantChunks ? chunk : 0)});
  }
  return rows;
}

/// Returns the context of a case (of the depth given) and its chunks, encrypted.
inline std::pair<std::shared_ptr<HeContext>, std::vector<std::shared_ptr<AnalysisData>>> spreadData(const SpreadCase& c,
                                                                                                    int depth)
{
  auto he =
      c.seal ? HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(c.slots, depth, c.fractionalBits, 20))
             : HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(c.slots, depth, c.fractionalBits, 10));
  const auto rows = spreadRows(c);
  std::vector<std::shared_ptr<AnalysisData>> chunks;
  for (int k = 0; k < c.chunks; ++k) {
    std::ostringstream csv;
    csv.precision(17);
    csv << "x,y\n";
    for (int r = k * c.rows / c.chunks; r < (k + 1) * c.rows / c.chunks; ++r)
      csv << rows[r][0] << "," << rows[r][1] << "\n";
    auto data = std::make_shared<AnalysisData>(*he);
    data->encodeEncrypt(plainOfCsv(csv.str()));
    chunks.push_back(data);
  }
  return {he, chunks};
}

/// Returns sum((x - mean)^k) / (n - 1), in long double, so that the reference keeps the digits
/// of a small spread around a large mean.
inline double preciseMoment(const std::vector<double>& x, int k)
{
  long double mean = 0;
  for (double v : x)
    mean += v;
  mean /= x.size();
  long double s = 0;
  for (double v : x) {
    const long double d = v - mean;
    long double p = 1;
    for (int i = 0; i < k; ++i)
      p *= d;
    s += p;
  }
  return static_cast<double>(s / (x.size() - 1));
}

/// Returns the Pearson correlation of two columns, in long double.
inline double preciseCorrelation(const std::vector<double>& x, const std::vector<double>& y)
{
  long double mx = 0, my = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    mx += x[i];
    my += y[i];
  }
  mx /= x.size();
  my /= y.size();
  long double sxy = 0, sxx = 0, syy = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    sxy += (x[i] - mx) * (y[i] - my);
    sxx += (x[i] - mx) * (x[i] - mx);
    syy += (y[i] - my) * (y[i] - my);
  }
  return static_cast<double>(sxy / std::sqrt(sxx * syy));
}

/// The cases. The first ones failed once: their column had a variance below the former
/// zero-variance bound 128 slots 2^-f (1 + mean^2 2^-f), and was reported as constant (variance 0,
/// correlations NaN), on the mockup too; sealConstantChunks guards that chunks constant at one
/// value still merge into a constant column, at 30 fractional bits too, and
/// sealConstantChunksApart (which failed before: chunk minimums were compared within 2^(12 - f))
/// that chunks constant at values 1e-7 apart do not.
inline std::vector<SpreadCase> spreadCases()
{
  return {// The rates of the report: mean 0.05, standard deviation 0.018, 500 rows, 16384 slots.
          {"mockupRates", false, 16384, 30, 0.05, 0.025, 500, 1, false, "", false},
          {"mockupRatesInThreeChunks", false, 16384, 30, 0.05, 0.025, 500, 3, false, "", false},
          // A spread of 1e-5 around 1000, over three row tiles and two chunks.
          {"mockupSmallSpreadAt1000", false, 16, 40, 1000, 1e-5, 37, 2, false, "", false},
          // Two chunks, each constant, 1e-6 apart: the column is not constant.
          {"mockupConstantChunksApart", false, 16, 40, 5, 1e-6, 37, 2, true, "", false},
          // The variance resolved on the ring; its fourth powers, near 1e-12 each once scaled, are
          // below the noise of a slot.
          {"sealSmallSpread", true, 32, 40, 0.05, 8e-5, 37, 1, false, "kurtosis", false},
          // Within the ring's noise: the figures as computed, and a note.
          {"sealTinySpreadNoted", true, 32, 40, 0.05, 1e-6, 37, 1, false, "variance", true},
          {"sealConstantChunks", true, 32, 40, -3.3, 0, 37, 3, true, "", false},
          {"sealConstantChunksAt30Bits", true, 32, 30, 5, 0, 37, 3, true, "", false},
          {"sealConstantChunksApart", true, 32, 30, 5, 1e-7, 37, 3, true, "variance", true}};
}

/// Expects f to throw E with a message containing text.
template <class E, class F>
void expectError(F&& f, const std::string& text)
{
  const std::string msg = test::errorOf<E>(std::forward<F>(f));
  EXPECT_NE(msg.find(text), std::string::npos) << "message: " << msg << "\nexpected to contain: " << text;
}

} // namespace orvane::statistic_test
