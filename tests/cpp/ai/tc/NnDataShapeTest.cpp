/*
 * Checks the rules that a network data shape keeps on its sizes, batch dimension and channel
 * layout. A free batch is stored as 0 and printed as a word, while a fixed batch holds its real
 * size. The constructor, copies with new sizes and load apply the rules, whereas the setters check
 * the batch rule and the index but not the sign of a size. Bodies that break the rules are written
 * by hand with ndsBody, because a valid shape could not produce them.
 */
#include "ai/tc/NnDataShape.h"
#include "ai/tc/TcTestUtils.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "hebase/utils/BinIoUtils.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

const std::string NDS_NONE = "none";

// ndsRole returns the dimension of a role as text, or "none" when the shape has none.
template <class F>
std::string ndsRole(F&& f)
{
  // A std::runtime_error is what counts as a missing role; an exception of an unrelated type
  // escapes and fails the test.
  try {
    return std::to_string(f());
  } catch (const std::runtime_error&) {
    return NDS_NONE;
  }
}

// The number of dimensions is checked first: {7} with a free batch breaks the batch rule too, yet
// the 2D message is reported. A fixed batch must be positive like the other sizes, so {0, 3} fails
// when fixed, while {0, 10} passes when free.
TEST(NnDataShapeTest, ConstructionChecksInOrder)
{
  struct Row
  {
    std::vector<int> sizes;
    bool fixed;
    std::string runtimeError;    // empty: none
    std::string assertCondition; // empty: none
  };
  const std::vector<Row> rows = {
      {{0, 10}, false, "", ""},
      {{5, 10}, false, "NN data shape batch dim must be of size 0 (representing no size), 5 given", ""},
      {{5, 10}, true, "", ""},
      {{0, 3, 0}, false, "", "dimSizes.at(dim) > 0"},
      {{0, -1}, false, "", "dimSizes.at(dim) > 0"},
      {{0, 3}, true, "", "dimSizes.at(dim) > 0"},
      {{7}, false, "NN data shape must be at least 2D", ""},
      {{}, true, "NN data shape must be at least 2D", ""},
      {{7}, true, "NN data shape must be at least 2D", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.sizes) + (r.fixed ? " fixed" : " free"));
    const auto make = [&] { NnDataShape(r.sizes, true, r.fixed); };
    // A row sets at most one of the two expectations; with both empty, construction has to
    // succeed.
    if (!r.assertCondition.empty())
      EXPECT_EQ(assertConditionOf(make), r.assertCondition);
    else if (!r.runtimeError.empty())
      EXPECT_EQ(errorOf<std::runtime_error>(make), r.runtimeError);
    else
      EXPECT_NO_THROW(make());
  }
}

// A role's position depends on the number of dimensions. The layout flag matters with four of
// them: {0, 3, 4, 5} with channels first has its height at 2 instead of 1. With three, both
// layouts give height 1 and width 2. Two dimensions have a height alone, and five have no roles.
TEST(NnDataShapeTest, RoleTable)
{
  struct Row
  {
    std::vector<int> sizes;
    bool channelsLast;
    std::string height, width, channels;
  };
  const std::vector<Row> rows = {
      {{0, 10}, true, "1", NDS_NONE, NDS_NONE}, {{0, 4, 5}, true, "1", "2", NDS_NONE},
      {{0, 4, 5}, false, "1", "2", NDS_NONE},   {{0, 4, 5, 3}, true, "1", "2", "3"},
      {{0, 3, 4, 5}, false, "2", "3", "1"},     {{0, 2, 3, 4, 5}, true, NDS_NONE, NDS_NONE, NDS_NONE},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.sizes) + (r.channelsLast ? " last" : " first"));
    const NnDataShape s(r.sizes, r.channelsLast, false);
    EXPECT_EQ(ndsRole([&] { return s.getHeightDim(); }), r.height);
    EXPECT_EQ(ndsRole([&] { return s.getWidthDim(); }), r.width);
    EXPECT_EQ(ndsRole([&] { return s.getChannelsDim(); }), r.channels);
  }
  const NnDataShape twoD = freeShape({0, 10});
  EXPECT_EQ(errorOf<std::runtime_error>([&] { twoD.getWidthDim(); }),
            "No width dimension in shape [batch,10] (channels last: true)");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { twoD.getChannelsDim(); }),
            "No channels dimension in shape [batch,10] (channels last: true)");
  EXPECT_EQ(errorOf<std::runtime_error>([] {
              freeShape({0, 1, 2, 3, 4}).getHeightDim();
            }),
            "No height dimension in shape [batch,1,2,3,4] (channels last: true)");
  const NnDataShape image = freeShape({0, 3, 28, 27}, false);
  EXPECT_EQ(image.getHeight(), 28);
  EXPECT_EQ(image.getWidth(), 27);
  EXPECT_EQ(image.getNumChannels(), 3);
}

TEST(NnDataShapeTest, ElementsAndBatchSizes)
{
  // The count leaves out a free batch, giving 10 here, but includes a fixed one, so {5, 10} has 50
  // elements. A default shape has no sizes and gives the empty product, 1.
  EXPECT_EQ(freeShape({0, 10}).getNumElements(), 10);
  EXPECT_EQ(fixedShape({5, 10}).getNumElements(), 50);
  EXPECT_EQ(NnDataShape().getNumElements(), 1);
  EXPECT_EQ(freeShape({0, 4}).getDimSizesWithBatchSize(7), (std::vector<int>{7, 4}));
  // A free batch is replaced by 2, so that the dimension does not collapse to size 1; a fixed
  // batch keeps its own size.
  EXPECT_EQ(freeShape({0, 4}).getDimSizesWithNonDegenerateBatchSize(), (std::vector<int>{2, 4}));
  EXPECT_EQ(fixedShape({3, 4}).getDimSizesWithNonDegenerateBatchSize(), (std::vector<int>{3, 4}));
  EXPECT_EQ(assertConditionOf([] { fixedShape({3, 4}).getDimSizesWithBatchSize(7); }), "!modelSpecifiedFixedBatchSize");
  EXPECT_EQ(freeShape({0, 4}).getDimSizes(), (std::vector<int>{0, 4}));
  EXPECT_THROW(freeShape({0, 4}).getDimSize(2), std::out_of_range);
}

TEST(NnDataShapeTest, ElementCountBeyondInt32IsRefused)
{
  // 65536 * 65536 wraps to 0 in 32 bits.
  EXPECT_EQ(errorOf<std::overflow_error>([] {
              freeShape({0, 65536, 65536}).getNumElements();
            }),
            "Number of elements of NN data shape [batch,65536,65536] (channels last: true) exceeds the 32-bit "
            "integer range");
  // 2 * 1073741824 is 2147483648, one above the largest 32-bit integer, while 2 * 1073741823 on
  // the next line still fits. The fixed batch takes part in this check.
  EXPECT_THROW(fixedShape({2, 1073741824}).getNumElements(), std::overflow_error);
  EXPECT_EQ(fixedShape({2, 1073741823}).getNumElements(), 2147483646);
}

TEST(NnDataShapeTest, SettersKeepOnlyTheBatchRule)
{
  NnDataShape s = freeShape({0, 4, 5, 3});
  s.setHeight(6);
  s.setWidth(7);
  s.setNumChannels(8);
  EXPECT_EQ(s.getDimSizes(), (std::vector<int>{0, 6, 7, 8}));
  // The constructor would refuse -3, so code that reads a size after a setter cannot rely on it
  // being positive.
  s.setDimSize(2, -3); // stored as given
  EXPECT_EQ(s.getDimSize(2), -3);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { s.setDimSize(0, 4); }),
            "NN data shape batch dim must be of size 0 (representing no size), 4 given");
  // The refused call must leave the old batch size in place.
  EXPECT_EQ(s.getDimSize(0), 0);
  EXPECT_THROW(s.setDimSize(4, 1), std::out_of_range);
  NnDataShape fixed = fixedShape({2, 3});
  fixed.setDimSize(0, 9);
  EXPECT_EQ(fixed.getDimSize(0), 9);
}

TEST(NnDataShapeTest, EqualityAndPrinting)
{
  EXPECT_EQ(freeShape({0, 28, 28, 1}), freeShape({0, 28, 28, 1}));
  EXPECT_NE(freeShape({0, 28, 28, 1}, true), freeShape({0, 28, 28, 1}, false));
  EXPECT_NE(freeShape({0, 28}), freeShape({0, 29}));
  // The copy keeps the fixed flag of its source; with a free batch, size 2 in the first place
  // would be refused.
  EXPECT_NE(fixedShape({1, 28}), NnDataShape({1, 28}, true, true).copyWithNewDimSizes({2, 28}));
  EXPECT_EQ(freeShape({0, 28, 28, 1}).toString(), "[batch,28,28,1] (channels last: true)");
  EXPECT_EQ(fixedShape({4, 3}, false).toString(), "[4,3] (channels last: false)");
  EXPECT_EQ(NnDataShape().toString(), " (channels last: true)");
  EXPECT_EQ(freeShape({0, 2}).toString(VERBOSITY_NONE), "");
  std::ostringstream titled;
  freeShape({0, 2}).debugPrint("in", VERBOSITY_REGULAR, titled);
  EXPECT_EQ(titled.str(), "NnDataShape in:\n[batch,2] (channels last: true)");
  // A copy may change the number of dimensions, but the free batch rule still applies to it, as
  // the next check shows.
  EXPECT_EQ(freeShape({0, 2}).copyWithNewDimSizes({0, 5, 6}), freeShape({0, 5, 6}));
  EXPECT_EQ(errorOf<std::runtime_error>([] {
              freeShape({0, 2}).copyWithNewDimSizes({3, 5});
            }),
            "NN data shape batch dim must be of size 0 (representing no size), 3 given");
}

TEST(NnDataShapeTest, SavedShapesLoadBackEqual)
{
  for (const NnDataShape& s : {freeShape({0, 28, 28, 1}), fixedShape({3, 4}, false), NnDataShape()}) {
    SCOPED_TRACE(s.toString());
    const std::string bytes = bytesOf(s);
    // A body is a 4-byte count, 4 bytes for each size and two flag bytes, so four dimensions take
    // 4 + 16 + 2 = 22. The default shape takes 6 and loads back, although the constructor refuses
    // an empty list.
    EXPECT_EQ(bytes.size(), 4 + 4 * s.getDimSizes().size() + 2);
    // Starting from a different shape makes the equality below prove that load replaced the
    // content.
    NnDataShape loaded = freeShape({0, 9});
    std::istringstream in(bytes);
    EXPECT_EQ(loaded.load(in), static_cast<std::streamoff>(bytes.size()));
    EXPECT_EQ(loaded, s);
  }
}

// ndsBody writes a shape body by hand, without any check.
std::string ndsBody(const std::vector<int>& sizes, bool channelsLast, bool fixed)
{
  std::ostringstream out;
  BinIoUtils::writeDimIntVector(out, sizes);
  BinIoUtils::writeBool(out, channelsLast);
  BinIoUtils::writeBool(out, fixed);
  return out.str();
}

TEST(NnDataShapeTest, LoadRefusesWhatTheConstructorRefusesAndKeepsTheShape)
{
  struct Row
  {
    std::string name;
    std::string body;
    std::string error; // the message, or the assertion condition
  };
  // The 100001 sizes of 1 satisfy the dimension and sign rules, so that refusal comes from the
  // count itself. The body of {0, 3} has 4 + 8 + 2 = 14 bytes: keeping 12 drops both flags, and
  // keeping 6 stops inside the first size.
  const std::vector<Row> rows = {
      {"one dimension", ndsBody({4}, true, false), "NN data shape must be at least 2D"},
      {"batch 5 without fixed flag", ndsBody({5, 3}, true, false),
       "NN data shape batch dim must be of size 0 (representing no size), 5 given"},
      {"zero size", ndsBody({0, 0}, true, false), "dimSizes.at(dim) > 0"},
      {"negative fixed batch", ndsBody({-2, 3}, true, true), "dimSizes.at(dim) > 0"},
      {"count above the limit", ndsBody(std::vector<int>(100001, 1), true, true), ""},
      {"truncated flags", ndsBody({0, 3}, true, false).substr(0, 12), ""},
      {"truncated sizes", ndsBody({0, 3}, true, false).substr(0, 6), ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    NnDataShape target = fixedShape({2, 7}, false);
    std::istringstream in(r.body);
    try {
      target.load(in);
      ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
      // With an empty text the type of the exception is enough. Other rows search inside the
      // message, which lets one column serve both plain errors and assertion failures.
      if (!r.error.empty()) {
        EXPECT_NE(std::string(e.what()).find(r.error), std::string::npos) << e.what();
      }
    }
    // Nothing read before the failure may reach the target.
    EXPECT_EQ(target, fixedShape({2, 7}, false));
  }
}

} // namespace
} // namespace orvane::test
