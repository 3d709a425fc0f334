// The comparison cache and the plain histogram that names the shared comparisons.

#include "DTreeTestUtils.h"
#include "ai/decision_tree/DTreeCache.h"
#include "ai/decision_tree/DTreeDefaultEvaluator.h"
#include "ai/decision_tree/DTreePlainHist.h"
#include "common/ErrorText.h"
#include "common/SavedForms.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TTEncoder.h"

#include <gtest/gtest.h>

#include <sstream>

namespace orvane::test {

namespace {

// Exercises a cache that holds one threshold per code and compares an input with it at most once
// until the results are cleared, and a histogram that hands out codes to repeated pairs of index
// and threshold. The cache tests add thresholds first, then compare, then clear or save, because a
// comparison needs its code to be present already. Saving carries codes and thresholds but no
// results. The histogram test adds pairs first and then asks for the top ones, with each such call
// replacing the codes chosen before.
std::shared_ptr<CTile> encryptedValue(const HeContext& he, double v)
{
  auto c = std::make_shared<CTile>(he);
  Encoder(he).encodeEncrypt(*c, v, -1);
  return c;
}

} // namespace

TEST(DTreeCacheTest, OneComputationPerCodeUntilCleared)
{
  const auto he = treeMockup(16, 16);
  DTreeCache cache(*he, std::make_shared<DTreeDefaultEvaluator>(*he, 1.0, 3, 1));
  cache.addEntry("N0", encryptedValue(*he, 0.5));
  // A second threshold for the same code is ignored.
  cache.addEntry("N0", encryptedValue(*he, 0.9));
  EXPECT_TRUE(cache.hasEntry("N0"));
  EXPECT_FALSE(cache.hasEntry("N1"));
  EXPECT_EQ(cache.getEntries().size(), 1u);

  const auto x = encryptedValue(*he, 0.7);
  bool first = false;
  // Both flags start at the opposite of the expected value, so the checks prove that each call
  // writes its flag.
  bool second = true;
  const auto r1 = cache.calcComparisonResult("N0", *x, first);
  const auto r2 = cache.calcComparisonResult("N0", *x, second);
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  // This compares pointers, not decrypted values: the second call must hand back the very tile the
  // first one made.
  EXPECT_EQ(r1, r2);
  // Compared with the first threshold, 0.5 (0.7 > 0.5).
  EXPECT_NEAR(Encoder(*he).decryptDecodeDouble(*r1).at(0), 1.0, 1e-3);

  cache.clearResults();
  EXPECT_TRUE(cache.hasEntry("N0"));
  bool third = false;
  const auto r3 = cache.calcComparisonResult("N0", *x, third);
  EXPECT_TRUE(third);
  // r1 still holds the old result, so its address cannot be reused and a differing pointer proves
  // a new computation.
  EXPECT_NE(r3, r1);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { cache.calcComparisonResult("N7", *x, third); }),
            "Internal error: entryCode N7 does not exist");
  EXPECT_THROW(DTreeCache(*he, nullptr), std::invalid_argument);
  EXPECT_THROW(cache.addEntry("N1", nullptr), std::invalid_argument);
  std::ostringstream text;
  cache.debugPrint("t", VERBOSITY_REGULAR, text);
  EXPECT_EQ(text.str(), "DTreeCache. t 1 entries");
}

TEST(DTreeCacheTest, SaveLoadKeepsCodesAndThresholdsOnly)
{
  const auto he = treeMockup(16, 16);
  const auto evaluator = std::make_shared<DTreeDefaultEvaluator>(*he, 1.0, 3, 1);
  DTreeCache cache(*he, evaluator);
  cache.addEntry("N1", encryptedValue(*he, 0.25));
  // One threshold is plain and the other encrypted, so the round trip covers both kinds of tile in
  // one cache.
  auto plainThreshold = std::make_shared<PTile>(*he);
  Encoder(*he).encode(*plainThreshold, 0.75, -1);
  cache.addEntry("N0", plainThreshold);
  bool calculated = false;
  // Filling in a result before saving gives meaning to the null results checked after the load.
  cache.calcComparisonResult("N1", *encryptedValue(*he, 0.5), calculated);

  std::ostringstream out;
  cache.save(out);
  const std::string bytes = out.str();
  DTreeCache loaded(*he, evaluator);
  std::istringstream in(bytes);
  EXPECT_EQ(loaded.load(in), static_cast<std::streamoff>(bytes.size()));
  ASSERT_EQ(loaded.getEntries().size(), 2u);
  for (const auto& [code, entry] : loaded.getEntries()) {
    EXPECT_EQ(entry.result, nullptr);
    EXPECT_NEAR(Encoder(*he).decryptDecodeTileDouble(*entry.threshold).at(0), code == "N0" ? 0.75 : 0.25, 1e-9);
  }
  // Truncations throw and leave the target as it was.
  for (std::size_t n = 0; n < bytes.size(); n += 7) {
    DTreeCache target(*he, evaluator);
    // This entry would vanish if load cleared the target before it had read everything.
    target.addEntry("keep", encryptedValue(*he, 1));
    std::istringstream cut(bytes.substr(0, n));
    EXPECT_ANY_THROW(target.load(cut));
    EXPECT_TRUE(target.hasEntry("keep"));
    EXPECT_EQ(target.getEntries().size(), 1u);
  }
  // A saved object that is not a tile.
  test::ContentStream notTile;
  // Imitates a cache of one entry: count 1, code N0, then a tensor where the threshold tile
  // belongs.
  BinIoUtils::writeSizeT(notTile, 1);
  BinIoUtils::writeString(notTile, "N0");
  CTileTensor tensor(*he);
  TTEncoder(*he).encodeEncrypt(tensor, TTShape({16}), 1.0);
  tensor.save(notTile);
  std::istringstream wrong(test::sealedForm(notTile.str()));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { loaded.load(wrong); }),
            "Buffer holds a saved encrypted tile tensor (CTileTensor) where a tile (CTile or PTile) belongs inside a "
            "saved object"
            ": the bytes are damaged, or were put together from other saved objects. Give the bytes that "
            "save_to_buffer or save_to_file wrote, unchanged (an undamaged copy).");
  // A tile of another context.
  const auto other = treeMockup(16, 16);
  // The other context is built with the same arguments, so matching sizes alone do not make a
  // saved tile acceptable.
  DTreeCache foreign(*other, evaluator);
  std::istringstream again(bytes);
  EXPECT_THROW(foreign.load(again), std::runtime_error);
  EXPECT_TRUE(foreign.getEntries().empty());
}

TEST(DTreePlainHistTest, CalcTopNamesTheSharedPairs)
{
  DTreePlainHist hist;
  // The pair with index 1 goes in first, yet N0 later goes to index 0: equal counts are not ranked
  // by insertion order.
  for (int i = 0; i < 3; ++i) {
    hist.add(1, 0.25);
    hist.add(0, 0.5);
  }
  hist.add(2, 0.1);
  hist.calcTop(0);
  EXPECT_TRUE(hist.getCodes().empty());

  hist.verbose = true;
  testing::internal::CaptureStdout();
  // Seven additions form three distinct pairs. Each pair seen 3 times saves 2 repeats, giving 2 +
  // 2 = 4, and the pair seen once saves none.
  hist.calcTop(5);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "4 duplicate nodes out of 7 saved.\n");
  EXPECT_EQ(hist.getCode(0, 0.5), "N0");
  EXPECT_EQ(hist.getCode(1, 0.25), "N1");
  EXPECT_EQ(hist.getCode(2, 0.1), "");
  EXPECT_EQ(hist.getCode(3, 0.5), "");
  // At most n codes.
  hist.verbose = false;
  // Both leading pairs have count 3, so the limit of 1 has to break a tie, and the lower index
  // wins.
  hist.calcTop(1);
  EXPECT_EQ(hist.getCodes().size(), 1u);
  EXPECT_EQ(hist.getCode(0, 0.5), "N0");

  std::ostringstream text;
  // The first list shows every added pair with its count, coded or not; only the second is cut
  // down by calcTop.
  hist.debugPrint("h", VERBOSITY_REGULAR, text);
  EXPECT_EQ(text.str(), "Plain hist h: \nInd=0, threshold=0.5 count=3\nInd=1, threshold=0.25 count=3\n"
                        "Ind=2, threshold=0.1 count=1\nCodes:\nInd=0, threshold=0.5 count=3 code=N0\n");
}

} // namespace orvane::test
