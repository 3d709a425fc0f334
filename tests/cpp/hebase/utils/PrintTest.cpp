/*
 * Checks the exact text that the print helpers write, by rendering each call into a string and
 * comparing it with a literal. The tests share one process-wide options object: some read its
 * defaults, others change it partway and then print again, so the order of statements inside a
 * test matters. The fixture copies the options before a test body runs and puts them back
 * afterwards, which keeps the tests independent of their order.
 */
#include "hebase/utils/PrintOptions.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/Printable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <sstream>

using namespace orvane;
using C = std::complex<double>;

namespace {

/// Restores the process-wide print options after each test.
class Print : public testing::Test
{
protected:
  // Must be a copy, not a reference: getPrintOptions() hands out the live object, so a reference
  // would follow the test's changes and TearDown would restore nothing.
  PrintOptions saved = getPrintOptions();
  void TearDown() override { getPrintOptions() = saved; }

  // Hands f a fresh string stream with default formatting and returns what f wrote, so no
  // precision or flags carry over from one expectation to the next.
  template <class F>
  static std::string out(F&& f)
  {
    std::ostringstream s;
    f(s);
    return s.str();
  }
  // Yields 0, 1, ..., n-1 with zero imaginary parts, so a printed value equals its index and a
  // dropped element is easy to spot.
  static std::vector<C> range(int n)
  {
    std::vector<C> res;
    for (int i = 0; i < n; ++i)
      res.emplace_back(i, 0);
    return res;
  }
};

TEST_F(Print, OptionsDefaultsAndIdentity)
{
  const PrintOptions& o = getPrintOptions();
  // Repeated calls must return the same object, or the option changes made in the other tests
  // would never reach the printers.
  EXPECT_EQ(&o, &getPrintOptions());
  EXPECT_EQ(o.numPrintedElements, 4);
  EXPECT_EQ(o.numPrintedLastElements, 1);
  EXPECT_TRUE(o.printComplexNumbers);
  EXPECT_TRUE(o.useScientificNotation);
  EXPECT_EQ(o.precision, 3);
  EXPECT_EQ(o.tableCellWidth, 5);
  EXPECT_EQ(o.factor, 1.0);
  EXPECT_FALSE(o.printEncryptedContent);
  EXPECT_FALSE(o.ttDemoTiles);
  EXPECT_FALSE(o.printIndexes);
}

TEST_F(Print, Titles)
{
  EXPECT_EQ(out([](auto& s) { PrintUtils::printTitle(s, "CTile", "x"); }), "CTile x:");
  // The colon belongs to the second part: without it the title stands bare, and without the first
  // part no leading space is left.
  EXPECT_EQ(out([](auto& s) { PrintUtils::printTitle(s, "CTile", ""); }), "CTile");
  EXPECT_EQ(out([](auto& s) { PrintUtils::printTitle(s, "", "x"); }), "x:");
  const std::string sep = std::string(53, '=') + "\n";
  EXPECT_EQ(out([](auto& s) { PrintUtils::printSeparator(s); }), sep);
  EXPECT_EQ(out([](auto& s) { PrintUtils::printLargeTitle(s, "A", "b"); }), sep + "A b:\n" + sep);
}

TEST_F(Print, Numbers)
{
  std::ostringstream s;
  // A precision unlike the options' 3 shows that printDouble formats by the options and leaves the
  // caller's stream alone.
  s.precision(10);
  PrintUtils::printDouble(s, 3.14159);
  s << " ";
  PrintUtils::printDouble(s, 1234567.0);
  s << " " << 3.14159; // the target stream's settings are untouched
  EXPECT_EQ(s.str(), "3.14 1.23e+06 3.14159");
  EXPECT_EQ(out([](auto& s) { PrintUtils::printComplex(s, C(1.5, -2)); }), "(1.5,-2)");

  getPrintOptions().printComplexNumbers = false;
  EXPECT_EQ(out([](auto& s) { PrintUtils::printComplex(s, C(1.5, -2)); }), "1.5");
  // In fixed notation the precision of 3 counts digits after the point, giving 1234567.000,
  // whereas above it counted significant digits, giving 1.23e+06.
  getPrintOptions().useScientificNotation = false;
  EXPECT_EQ(out([](auto& s) { PrintUtils::printDouble(s, 1234567.0); }), "1234567.000");
}

TEST_F(Print, AbbreviatedArrays)
{
  getPrintOptions().printComplexNumbers = false;
  EXPECT_EQ(out([](auto& s) { PrintUtils::printComplexArray(s, range(10)); }), "0 1 2 3 ...  9");
  // Five elements are exactly the 4 leading plus 1 trailing that the defaults allow, so nothing is
  // elided; the dots need at least six.
  EXPECT_EQ(out([](auto& s) { PrintUtils::printComplexArray(s, range(5)); }), "0 1 2 3 4");
  EXPECT_EQ(out([](auto& s) { PrintUtils::printComplexArray(s, range(3)); }), "0 1 2");
  EXPECT_EQ(out([](auto& s) { PrintUtils::printComplexArray(s, {}); }), "");
  getPrintOptions().numPrintedElements = 2;
  getPrintOptions().printIndexes = true;
  // Indexes are positions in the whole array, so the element after the dots is labelled 9, not 2.
  EXPECT_EQ(out([](auto& s) { PrintUtils::printComplexArray(s, range(10)); }), "0:0 1:1 ...  9:9");
  getPrintOptions().printComplexNumbers = true;
  getPrintOptions().printIndexes = false;
  EXPECT_EQ(out([](auto& s) { PrintUtils::printFactoredComplexArray(s, {C(1, 0)}, 2); }), "Factored (by 2): (2,0)");
}

TEST_F(Print, SmallHelpers)
{
  EXPECT_EQ(PrintUtils::boolToString(true), "true");
  EXPECT_EQ(PrintUtils::boolToString(false), "false");
  EXPECT_EQ(PrintUtils::deviceToString({DEVICE_CPU, 0}), "CPU");
  EXPECT_EQ(PrintUtils::deviceToString({DEVICE_GPU, 1}), "GPU_1");
  EXPECT_EQ(PrintUtils::lowerVerbosity(VERBOSITY_DETAILED), VERBOSITY_REGULAR);
  // The lowest level stays where it is instead of stepping below the enumeration.
  EXPECT_EQ(PrintUtils::lowerVerbosity(VERBOSITY_NONE), VERBOSITY_NONE);

  // Overrides nothing, so toString() gives the base class's fallback text, and operator<< must
  // print the same.
  struct Plain : Printable
  {
  } p;
  EXPECT_EQ(p.toString(), "Object (detailed printing not implemented yet)");
  std::ostringstream s;
  s << p;
  EXPECT_EQ(s.str(), p.toString());
}

TEST_F(Print, ArrayProfile)
{
  EXPECT_EQ(out([](auto& s) {
              // Mean is (1-3)/2 = -1 and meanSquares is (1+9)/2 = 5; the magnitudes ignore sign,
              // so -3 supplies the maximum and 1 the minimum.
              PrintUtils::printDoubleArrayProfile(s, "v", {1, -3});
            }),
            "v: N=2, mean=-1, meanSquares=5, maxMag=3, minMag=1\n");
  // With no elements the averages are nan, while both magnitudes are reported as 0.
  EXPECT_EQ(out([](auto& s) { PrintUtils::printDoubleArrayProfile(s, "e", {}); }),
            "e: N=0, mean=nan, meanSquares=nan, maxMag=0, minMag=0\n");
}

} // namespace

TEST_F(Print, IntVectorText)
{
  struct Case
  {
    std::vector<int> v;
    bool withIndexes;
    bool full;
    std::string text;
  };
  // The limit is again 4 + 1: five values print whole, six lose the fifth unless full is set. The
  // indexed form drops the brackets and starts every entry with a space.
  const std::vector<Case> cases = {
      {{2, 3}, false, false, "[2,3]"},
      {{}, false, false, "[]"},
      {{1, 2, 3, 4, 5}, false, false, "[1,2,3,4,5]"},
      {{1, 2, 3, 4, 5, 6}, false, false, "[1,2,3,4 ...  6]"},
      {{1, 2, 3, 4, 5, 6}, false, true, "[1,2,3,4,5,6]"},
      {{1, 3, 1}, true, false, " [0]=1  [1]=3  [2]=1"},
      {{7}, true, false, " [0]=7"},
      {{1, 2, 3, 4, 5, 6}, true, false, " [0]=1  [1]=2  [2]=3  [3]=4 ...  [5]=6"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(vectorToString(c.v, c.withIndexes, c.full), c.text) << c.text;

  getPrintOptions().numPrintedElements = 2;
  getPrintOptions().numPrintedLastElements = 2;
  // Only the 3 is left out, as 2 + 2 elements are kept; values after the dots are separated by
  // spaces, not commas.
  EXPECT_EQ(vectorToString({1, 2, 3, 4, 5}), "[1,2 ...  4 5]");
  EXPECT_EQ(vectorToString({1, 2, 3, 4}), "[1,2,3,4]");
  const std::vector<std::string> names = {"a", "b", "c", "d", "e"};
  EXPECT_EQ(vectorToString(names), "[a,b ...  d e]");
  // For strings the second argument asks for the full text, while for ints it turns on indexes.
  EXPECT_EQ(vectorToString(names, true), "[a,b,c,d,e]");
  EXPECT_EQ(vectorToString(std::vector<std::string>{}), "[]");
}

TEST_F(Print, FlatIndexAndNonFiniteText)
{
  EXPECT_EQ(flatIndexToString(0, {}), "[]");
  EXPECT_EQ(flatIndexToString(4, {7}), "[4]");
  // The last dimension varies fastest: 5 = 1*3 + 2 gives [1, 2], and below 23 = 1*12 + 2*4 + 3
  // gives [1, 2, 3].
  EXPECT_EQ(flatIndexToString(5, {2, 3}), "[1, 2]");
  EXPECT_EQ(flatIndexToString(23, {2, 3, 4}), "[1, 2, 3]");
  EXPECT_EQ(flatIndexToString(6, {2, 1, 4}), "[1, 0, 2]");
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(nonFiniteToString(std::nan("")), "nan");
  // The sign of a NaN is dropped, unlike that of an infinity.
  EXPECT_EQ(nonFiniteToString(-std::nan("")), "nan");
  EXPECT_EQ(nonFiniteToString(inf), "inf");
  EXPECT_EQ(nonFiniteToString(-inf), "-inf");
}

TEST_F(Print, VectorBrackets)
{
  EXPECT_EQ(out([](auto& s) { printVector(s, std::vector<double>{1.5, 2, 3}); }), "[1.5,2,3]");
  EXPECT_EQ(out([](auto& s) { printVector(s, std::vector<double>{}); }), "[]");
  // All five values appear, but the trailing group is set off by a space even though nothing was
  // elided; vectorToString uses commas for the same count.
  EXPECT_EQ(out([](auto& s) { printVector(s, std::vector<double>{0, 1, 2, 3, 4}); }), "[0,1,2,3 4]");
  EXPECT_EQ(out([](auto& s) {
              printVectorAbbreviated(s, std::vector<double>{0, 1, 2, 3, 4, 5, 6});
            }),
            "[0,1,2,3 ...  6]");
  EXPECT_EQ(out([](auto& s) { printVector(s, std::vector<C>{C(1, 2), C(0, -1)}); }), "[(1,2),(0,-1)]");
  EXPECT_EQ(out([](auto& s) { printVectorAbbreviated(s, range(6)); }), "[(0,0),(1,0),(2,0),(3,0) ...  (5,0)]");
  // Elements follow the stream's own formatting.
  EXPECT_EQ(out([](auto& s) {
              s.precision(2);
              printVector(s, std::vector<double>{3.14159});
            }),
            "[3.1]");
}
