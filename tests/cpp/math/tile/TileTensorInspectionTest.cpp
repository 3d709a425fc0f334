/*
 * Checks what tile tensors report about themselves: their printed text at each verbosity, the
 * integrity check of their slots, and the comparison against expected values. Tests encrypt or
 * encode a small counting tensor, sometimes alter one tile or element, and then look at the
 * returned deviation, the exception message and the report on standard output. Several rely on
 * process or context state, so operation counting is restarted just before the call being
 * measured, stdout capture starts before the failing call, and changed print options are put back.
 */
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "hebase/utils/PrintOptions.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/PTileTensor.h"
#include "math/tile/TTEncoder.h"
#include "math/tile/TileTensorTestUtils.h"
#include "math/tile/TileTestUtils.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::tile_tensor_inspection_test {

using test::countingTensor;
using test::errorOf;
using test::tileMockup;

// Packs 3 x 5 elements into 4 x 4 tiles at chain index 2. One tile covers the rows and two cover
// the columns, which gives the "tiles=2" and "CI=2" expected in the texts below.
CTileTensor inspectedTensor(const HeContext& he, const std::vector<int>& sizes = {3, 5})
{
  CTileTensor c(he);
  TTEncoder(he).encodeEncrypt(c, TTShape({4, 4}), countingTensor(sizes), 2);
  return c;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(TileTensorInspectionTest, PrintingDecryptsOnlyFromDetailed)
{
  auto he = test::tileEmpty();
  const CTileTensor c = inspectedTensor(*he);
  // Expected output of one verbosity level: content tells whether the decrypted elements are
  // shown, tiles whether the single tiles are listed as well.
  struct Case
  {
    Verbosity verbosity;
    bool content;
    bool tiles;
  };
  for (const Case& v :
       {Case{VERBOSITY_NONE, false, false}, Case{VERBOSITY_LOW, false, false}, Case{VERBOSITY_REGULAR, false, false},
        Case{VERBOSITY_DETAILED, true, false}, Case{VERBOSITY_EXTRA_DETAILED, true, true}}) {
    SCOPED_TRACE(v.verbosity);
    // Restarting the count leaves out operations of earlier rounds, so a decryption found below
    // comes from this toString call.
    he->startOperationCountTrack();
    const std::string text = c.toString(v.verbosity);
    EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::DECRYPT) > 0, v.content);
    EXPECT_EQ(contains(text, "Tile tensor logical content:"), v.content) << text;
    EXPECT_EQ(contains(text, "Tile Tensor Tiles:"), v.tiles) << text;
    if (v.verbosity != VERBOSITY_NONE) {
      // rfind with position 0 matches only at the start of the text, so this is a prefix test that
      // leaves the memory figure open.
      EXPECT_EQ(text.rfind("CTileTensor [3/4, 5/4] packed=1 CI=2 tiles=2 memory=", 0), 0u) << text;
    } else {
      EXPECT_EQ(text, "");
    }
  }
  // The stream output is the summary: no decryption.
  he->startOperationCountTrack();
  std::ostringstream out;
  out << c;
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::DECRYPT), 0);
  EXPECT_FALSE(contains(out.str(), "content"));

  // An empty tensor prints its summary instead of failing.
  EXPECT_EQ(CTileTensor(*he).toString(VERBOSITY_DETAILED), "CTileTensor [] packed=0\n");
  EXPECT_EQ(PTileTensor(*he).toString(VERBOSITY_DETAILED), "PTileTensor [] packed=0\n");
}

TEST(TileTensorInspectionTest, ContentOfMockupAndKeylessContexts)
{
  auto he = tileMockup(16, 6);
  const std::string text = inspectedTensor(*he).toString(VERBOSITY_DETAILED);
  EXPECT_TRUE(contains(text, "(MOCKUP)\n")) << text;
  EXPECT_TRUE(contains(text, "Tile tensor logical content:")) << text;

  auto seal = test::tileSeal(32, 2);
  std::stringstream saved;
  // Saving the context this way leaves out the secret key, so the loaded one can encrypt but not
  // decrypt. The ASSERT below stops the test if a key is present, since the hidden-content checks
  // would then mean nothing.
  seal->save(saved);
  auto keyless = loadHeContext(saved);
  ASSERT_FALSE(keyless->hasSecretKey());
  CTileTensor c(*keyless);
  TTEncoder(*keyless).encodeEncrypt(c, TTShape({4, 8}), countingTensor({3, 5}));
  const std::string hidden = c.toString(VERBOSITY_DETAILED);
  EXPECT_TRUE(contains(hidden, "NO SECRET KEY - content hidden\n")) << hidden;
  EXPECT_FALSE(contains(hidden, "logical content")) << hidden;
}

TEST(TileTensorInspectionTest, IntegrityCheck)
{
  auto he = tileMockup(16, 6);
  const Encoder enc(*he);
  CTileTensor c = inspectedTensor(*he);
  // The return value is the largest deviation found, 0 for an intact tensor; a deviation above the
  // given epsilon throws instead.
  EXPECT_EQ(c.assertIntegrity(1e-9), 0);

  // Slots holding one element (a duplicated dimension) must agree: one altered by more than
  // epsilon fails, by exactly epsilon passes.
  TTShape duplicated;
  duplicated.addDim(test::fullyDuplicated(4));
  // The open size -1 is completed from the values, here to 4.
  duplicated.addDim(TTDim(-1, 4));
  CTileTensor d(*he);
  TTEncoder(*he).encodeEncrypt(d, duplicated, countingTensor({1, 4}), 2);
  EXPECT_EQ(d.assertIntegrity(0), 0);
  std::vector<double> vals = enc.decryptDecodeDouble(d.getTileByFlatIndex(0));
  // Slots run row by row in the 4 x 4 tile, so slot 5 is row 1, column 1. Its value becomes 2 +
  // 0.25, the 2.25 expected in the report.
  vals[5] += 0.25; // the second copy of element 1
  // Encrypting again at chain index 2 keeps the tile at the level of its tensor, so that only the
  // slot value differs.
  enc.encodeEncrypt(d.getTileByFlatIndexImpl(0), vals, 2);
  // 0.25 is exact in binary, so the deviation equals epsilon without rounding and tests that the
  // limit itself is allowed.
  EXPECT_EQ(d.assertIntegrity(0.25), 0.25);
  // The details go to standard output while the exception carries only a short message, so both
  // are collected.
  testing::internal::CaptureStdout();
  EXPECT_EQ(errorOf<std::runtime_error>([&] { d.assertIntegrity(0.1); }), "Tile tensor integrity check failed.");
  const std::string report = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(contains(report, "Actual value: 2.25")) << report;
  EXPECT_FALSE(contains(report, "At an unused slot location")) << report;

  // Lazily encoded raw values are the reference of an awake plaintext tensor.
  PTileTensor lazy(*he);
  TTEncoder(*he, LAZY_ENCODING).encode(lazy, TTShape({4, 4}), countingTensor({3, 5}), 2);
  lazy.wakeup();
  EXPECT_EQ(lazy.assertIntegrity(0), 0);

  // A known unused slot must be zero; an unknown one may hold anything.
  CTileTensor u = inspectedTensor(*he);
  std::vector<double> withGarbage = enc.decryptDecodeDouble(u.getTileByFlatIndex(0));
  withGarbage[15] = 9; // row 3 is unused (3 rows of 4)
  enc.encodeEncrypt(u.getTileByFlatIndexImpl(0), withGarbage, 2);
  testing::internal::CaptureStdout();
  EXPECT_THROW(u.assertIntegrity(0.1), std::runtime_error);
  EXPECT_TRUE(contains(testing::internal::GetCapturedStdout(), "At an unused slot location"));
  // The tile keeps its 9 in slot 15; only the promise about unused slots of dimension 0 changes.
  // Unknown slots do not count towards the deviation, so the result is 0.
  u.setDimUnknown(0);
  EXPECT_EQ(u.assertIntegrity(0.1), 0);

  // An unpacked tensor is refused instead of passing unchecked.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { CTileTensor(*he).assertIntegrity(1); }),
            "This tile tensor has not been packed");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { PTileTensor(*he).assertIntegrity(1); }),
            "This tile tensor has not been packed");
}

TEST(TileTensorInspectionTest, ComparisonsFailOnNaNAndInfinity)
{
  // A NaN compares false with everything, so "difference > eps" let it pass, and max() dropped it.
  auto he = tileMockup(16, 6);
  const TTEncoder enc(*he);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case
  {
    std::string name;
    double actual;   // element 4 of the tensor
    double expected; // element 4 of the reference
    double eps;
    bool percent;
  };
  // Infinity on both sides has the difference inf - inf, which is NaN, and must fail even though
  // the two values are equal. With an infinite eps, |inf - 5| <= inf would hold, so the limit
  // alone cannot decide either.
  const std::vector<Case> cases = {
      {"NaN in the tensor", nan, 5, 1e-6, false},        {"NaN in the reference", 5, nan, 1e-6, false},
      {"NaN on both sides", nan, nan, 1e-6, false},      {"NaN, relative", nan, 5, 1e-6, true},
      {"infinity on both sides", inf, inf, 1e-6, false}, {"infinity against an infinite eps", inf, 5, inf, false},
      {"minus infinity, relative", -inf, 5, 1e-6, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoubleTensor actual = countingTensor({3, 5});
    DoubleTensor expected = actual;
    actual.at(4) = c.actual;
    expected.at(4) = c.expected;
    CTileTensor t(*he);
    enc.encodeEncrypt(t, TTShape({4, 4}), actual);
    testing::internal::CaptureStdout();
    EXPECT_EQ(errorOf<std::runtime_error>([&] { enc.assertEquals(t, "special", expected, c.eps, c.percent); }),
              "Assert Equals Failed");
    // The report has to name the altered element, not just the failure.
    EXPECT_TRUE(contains(testing::internal::GetCapturedStdout(), "special, at slot 4"));
  }

  // The integrity check compares a tile with the tensor read from it: a NaN or an infinity there
  // equals itself nowhere, and fails with its position.
  const auto integrityOf = [](const TileTensor& t) {
    testing::internal::CaptureStdout();
    const std::string msg = errorOf<std::runtime_error>([&] { t.assertIntegrity(1e-9); });
    const std::string report = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(contains(report, "Tile tensor iterator at current position")) << report;
    return msg;
  };
  TTShape packed({4, 4});
  packed.setOriginalSizes({8, 3});
  // Complex packing stores pairs of elements as real and imaginary parts, which lets a special
  // value sit in an imaginary part alone.
  packed.getDim(0).setIsComplexPacked(true);
  // Each special value goes through three tensors: encrypted, encoded, and encoded with complex
  // packing.
  for (double special : {nan, inf, -inf}) {
    SCOPED_TRACE(special);
    DoubleTensor values = countingTensor({3, 5});
    values.at(7) = special;
    CTileTensor c(*he);
    enc.encodeEncrypt(c, TTShape({4, 4}), values);
    EXPECT_EQ(integrityOf(c), "Tile tensor integrity check failed.");
    PTileTensor p(*he);
    enc.encode(p, TTShape({4, 4}), values);
    EXPECT_EQ(integrityOf(p), "Tile tensor integrity check failed.");
    DoubleTensor packedValues = countingTensor({8, 3});
    packedValues.at(13) = special; // an imaginary part
    PTileTensor q(*he);
    enc.encode(q, packed, packedValues);
    EXPECT_EQ(integrityOf(q), "Tile tensor integrity check failed.");
  }
}

TEST(TileTensorInspectionTest, DemoTiles)
{
  auto he = tileMockup(16, 6);
  // The options are shared through this reference, so the old value is kept for restoring.
  PrintOptions& options = getPrintOptions();
  const bool before = options.ttDemoTiles;
  options.ttDemoTiles = true;
  PTileTensor p(*he);
  TTEncoder(*he).encode(p, TTShape({4, 4}), countingTensor({3, 5}));
  std::ostringstream out;
  p.debugPrintContent(out);
  EXPECT_TRUE(contains(out.str(), "Tile array:")) << out.str();
  EXPECT_TRUE(p.printTilesAsBoxed());
  // The checks above are EXPECTs, which do not end the test when they fail, so the option is still
  // put back for later tests.
  options.ttDemoTiles = before;
}

TEST(TileTensorInspectionTest, OneLineSummaries)
{
  auto he = tileMockup(16, 6);
  const CTileTensor c = inspectedTensor(*he);
  std::ostringstream out;
  c.printInfo("", out);
  // This one-line form has its own layout, unlike the toString summary; again only the part before
  // the memory figure is fixed.
  EXPECT_EQ(out.str().rfind("[C] [3/4, 5/4] tiles=2 ci=2 memory=", 0), 0u) << out.str();
  EXPECT_TRUE(contains(out.str(), " GB dev=CPU\n")) << out.str();
  std::ostringstream none;
  // printTtInfo is static and takes a pointer, so a missing tensor can be reported as text.
  TileTensor::printTtInfo(nullptr, "", none);
  EXPECT_EQ(none.str(), " not initialized\n");
  std::ostringstream empty;
  // Unlike toString, which prints "packed=0" for an empty tensor, printInfo throws.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { CTileTensor(*he).printInfo("e", empty); }),
            "This tile tensor has not been packed");
}

} // namespace orvane::tile_tensor_inspection_test
