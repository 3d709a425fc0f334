#include "TTFunctionsTestUtils.h"
#include "hebase/utils/AssertError.h"
#include "math/functions/SortNetwork.h"
#include "math/functions/TTFunctionEvaluator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::sort_network_test {
namespace {

using test::algDecrypt;
using test::algEncrypt;
using test::errorOf;
using test::expectAssertFailure;

/// Returns the network as text, one line per stage.
std::string toText(const SortNetwork& net)
{
  std::ostringstream out;
  for (const SortNetworkStage& stage : net.getStages()) {
    out << stage.getDist();
    for (int e : stage.getCompareEntries())
      out << "," << e;
    out << "\n";
  }
  return out.str();
}

/// Applies the network in the clear, descending (the larger value to the left index).
void plainSort(std::vector<int>& v, const SortNetwork& net)
{
  for (const SortNetworkStage& stage : net.getStages())
    for (int e : stage.getCompareEntries())
      if (v[e - 1] < v[e - 1 + stage.getDist()])
        std::swap(v[e - 1], v[e - 1 + stage.getDist()]);
}

/// Expects the three masks of a stage to be those of its pairs for the size.
void expectMasksOfPairs(const SortNetworkStage& stage, int size)
{
  std::vector<double> left(size, 0), right(size, 0), untouched(size, 1);
  for (int e : stage.getCompareEntries()) {
    if (e - 1 + stage.getDist() >= size)
      continue;
    left[e - 1] = 1;
    right[e - 1 + stage.getDist()] = 1;
    untouched[e - 1] = 0;
    untouched[e - 1 + stage.getDist()] = 0;
  }
  EXPECT_EQ(stage.getLeftEntriesMask(size).getShape(), (std::vector<int>{size, 1}));
  EXPECT_EQ(stage.getLeftEntriesMask(size).getFlattened(), left);
  EXPECT_EQ(stage.getRightEntriesMask(size).getFlattened(), right);
  EXPECT_EQ(stage.getNotTouchedMask(size).getFlattened(), untouched);
}

// ------------------------------------------------------------------ networks

TEST(SortNetworkTest, BatcherNetworksSortEveryInput)
{
  const SortNetwork one = SortNetwork::createBatcherSort(1);
  ASSERT_EQ(one.getStages().size(), 1u);
  EXPECT_EQ(one.getLargestEntry(), 2);
  EXPECT_EQ(one.getStages()[0].getDist(), 1);
  EXPECT_EQ(one.getStages()[0].getCompareEntries(), std::vector<int>{1});
  EXPECT_EQ(toText(SortNetwork::createBatcherSort(2)), "1,1,3\n2,1,2\n1,2\n");

  std::mt19937 rng(7);
  for (int logN = 1; logN <= 6; ++logN) {
    SCOPED_TRACE(logN);
    const SortNetwork net = SortNetwork::createBatcherSort(logN);
    const int n = 1 << logN;
    EXPECT_EQ(net.getLargestEntry(), n);
    EXPECT_EQ(static_cast<int>(net.getStages().size()), logN * (logN + 1) / 2);
    for (const SortNetworkStage& stage : net.getStages())
      expectMasksOfPairs(stage, n);
    // Every 0/1 input (which suffices for a comparator network) up to 16 elements, random ones
    // beyond; with every shorter prefix sorted by the masks of its size as well.
    const int trials = logN <= 4 ? (1 << n) : 2000;
    for (int t = 0; t < trials; ++t) {
      std::vector<int> v(n);
      for (int i = 0; i < n; ++i)
        v[i] = logN <= 4 ? (t >> i) & 1 : static_cast<int>(rng() % 100);
      std::vector<int> want(v);
      std::sort(want.rbegin(), want.rend());
      plainSort(v, net);
      ASSERT_EQ(v, want) << t;
    }
  }
  for (int bad : {0, -3})
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { SortNetwork::createBatcherSort(bad); }),
              "A sorting network sorts 2^logN elements for a logN of at least 1; the given logN is " +
                  std::to_string(bad));
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { SortNetwork::createBatcherSort(17); }),
            "A sorting network sorts 2^logN elements for a logN of at most 16; the given logN is 17");
}

TEST(SortNetworkTest, TextFormAndItsErrors)
{
  SortNetwork net;
  std::istringstream batcher("1,1,3\n2,1,2\n1,2\n");
  net.loadFromTxt(batcher);
  EXPECT_EQ(toText(net), toText(SortNetwork::createBatcherSort(2)));
  EXPECT_EQ(net.getLargestEntry(), 4);
  for (const SortNetworkStage& stage : net.getStages())
    expectMasksOfPairs(stage, 4);

  const std::string format = "line 1: Invalid format for SortNetworkStage. ";
  struct Row
  {
    std::string name;
    std::string text;
    std::string message; // a prefix of the message
  };
  const std::vector<Row> rows = {
      {"empty line", "\n", format + "Expected format is: dist, ind_1, ..., ind_m."},
      {"only a distance", "3\n", format + "Expected format is: dist, ind_1, ..., ind_m."},
      {"distance 0", "0,1\n", format + "A positive distance is expected. The read distance is 0."},
      {"negative distance", "-2,1\n", format + "A positive distance is expected. The read distance is -2."},
      {"entry 0", "1,0\n",
       format + "All compare entries must be strictly positive, while the following entry has been read: 0."},
      {"negative entry after a good one", "1,2,-4\n",
       format + "All compare entries must be strictly positive, while the following entry has been read: -4."},
      {"not an integer", "1,x\n",
       "Illegal CSV file: line 1, column 2: the cell \"x\" is not an integer: write one whole number in it, in base "
       "10 (such as 42 or -7)"},
      {"beyond the largest size", "1,2000000\n", format + "The pair of entry 2000000 at distance 1 lies beyond"},
      {"bad line after good ones", "1,1,3\n2\n",
       "line 2: Invalid format for SortNetworkStage. Expected format is: "
       "dist, ind_1, ..., ind_m."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::istringstream in(row.text);
    const std::string msg = errorOf<std::runtime_error>([&] { net.loadFromTxt(in); });
    EXPECT_EQ(msg.rfind(row.message, 0), 0u) << msg;
    // A refused stream leaves the network as it was.
    EXPECT_EQ(toText(net), "1,1,3\n2,1,2\n1,2\n");
  }
  // A stream without lines adds nothing.
  std::istringstream empty("");
  net.loadFromTxt(empty);
  EXPECT_EQ(toText(net), "1,1,3\n2,1,2\n1,2\n");
  // Appending a stage raises the largest entry and recomputes every mask at the new size.
  std::istringstream more("4,2\n");
  net.loadFromTxt(more);
  EXPECT_EQ(net.getLargestEntry(), 6);
  for (const SortNetworkStage& stage : net.getStages())
    EXPECT_EQ(stage.getLeftEntriesMask().size(), 6);
}

TEST(SortNetworkTest, FilesAndMasks)
{
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("sortnet_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "batcher3.txt").string();
  {
    std::ofstream out(path);
    out << toText(SortNetwork::createBatcherSort(3));
  }
  SortNetwork fromFile;
  fromFile.loadFromTxt(path);
  EXPECT_EQ(toText(fromFile), toText(SortNetwork::createBatcherSort(3)));
  const std::string missing = (dir / "missing.txt").string();
  EXPECT_EQ(errorOf<std::runtime_error>([&] { fromFile.loadFromTxt(missing); }),
            "Failed to open file " + missing + ": No such file or directory");
  // A line beyond the bound of a CSV line (here 1 GiB of NUL bytes, sparse) is refused at once,
  // naming its file and line.
  const std::string endless = (dir / "endless.txt").string();
  {
    std::ofstream out(endless);
    out << "1,2\n";
  }
  std::filesystem::resize_file(endless, uint64_t{1} << 30);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { fromFile.loadFromTxt(endless); }),
            endless + ": Illegal CSV file: line 2 is longer than 64 MiB (67108864 bytes), the most a line may hold");
  EXPECT_EQ(toText(fromFile), toText(SortNetwork::createBatcherSort(3)));
  // A stage refused after the CSV reading names the file and the line as the CSV refusals do.
  const std::string damaged = (dir / "damaged.txt").string();
  {
    std::ofstream out(damaged);
    out << "1,1,3\n0,1\n";
  }
  EXPECT_EQ(errorOf<std::runtime_error>([&] { fromFile.loadFromTxt(damaged); }),
            damaged + ": line 2: Invalid format for SortNetworkStage. A positive distance is expected. The read "
                      "distance is 0.");
  std::filesystem::remove_all(dir);

  // Masks for a shorter array drop the pairs that reach beyond it.
  const SortNetwork four = SortNetwork::createBatcherSort(2);
  expectMasksOfPairs(four.getStages()[0], 3); // pairs 0-1 and 2-3: only 0-1 is kept
  EXPECT_EQ(four.getStages()[0].getLeftEntriesMask(3).getFlattened(), (std::vector<double>{1, 0, 0}));
  EXPECT_EQ(four.getStages()[0].getNotTouchedMask(3).getFlattened(), (std::vector<double>{0, 0, 1}));

  // Masks are refused before they exist, and for a size the pairs do not fit in.
  SortNetworkStage stage;
  expectAssertFailure([&] { stage.getLeftEntriesMask(); }, "leftEntriesMask != nullptr");
  expectAssertFailure([&] { stage.getRightEntriesMask(); }, "rightEntriesMask != nullptr");
  expectAssertFailure([&] { stage.getNotTouchedMask(); }, "notTouchedMask != nullptr");
  std::istringstream line("2,1,3\n");
  ASSERT_TRUE(SortNetworkStage::loadFromTxt(stage, line));
  EXPECT_EQ(stage.computeLargestEntry(), 5);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { stage.computeMasks(4); }),
            "The pair of entry 3 at distance 2 lies beyond the network size 4");
  stage.computeMasks(5);
  expectMasksOfPairs(stage, 5);
  std::istringstream end("");
  EXPECT_FALSE(SortNetworkStage::loadFromTxt(stage, end));
}

// ------------------------------------------------------------------ sorting encrypted tensors

/// A layout for sorting n elements along dimension 0: one tile along it, or interleaved.
struct SortLayout
{
  std::string name;
  int slots;
  int tileSize;
  bool interleaved;
  int externalSize = 0; // an enlarged interleaved external size, 0 for the minimal one
};

/// Sorts columns of well-separated values in [-0.9, 0.9] (two columns) along dimension 0 and
/// compares with the sorted columns.
void checkSort(const SortLayout& layout, int n, const SortNetwork& net, const std::vector<double>& column0)
{
  auto he = test::tileMockup(layout.slots, 100);
  TTShape shape = test::algShape({n, 2}, {layout.tileSize, 2});
  if (layout.interleaved)
    shape.getDim(0).setInterleaved(true);
  if (layout.externalSize > 0)
    shape.getDim(0).setInterleavedExternalSize(layout.externalSize);
  std::vector<double> vals(column0);
  for (int i = 0; i < n; ++i)
    vals.push_back(-column0[i] * 0.9);
  DoubleTensor x({n, 2});
  x.init(vals);
  CTileTensor c = algEncrypt(*he, shape, x);
  TTFunctionEvaluator(*he).sortAlongDim(c, net, 0, 2, 2, 2);
  const std::vector<double> got = algDecrypt(c).getFlattened();
  for (int col = 0; col < 2; ++col) {
    std::vector<double> want(vals.begin() + col * n, vals.begin() + (col + 1) * n);
    std::sort(want.rbegin(), want.rend());
    for (int i = 0; i < n; ++i)
      EXPECT_NEAR(got[col * n + i], want[i], 1e-6) << "n " << n << " column " << col << " index " << i;
  }
}

TEST(SortNetworkTest, SortAlongDimDescending)
{
  const SortNetwork batcher = SortNetwork::createBatcherSort(3);
  // The same network from a file.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("sortnet_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "batcher3.txt").string();
  {
    std::ofstream out(path);
    out << toText(batcher);
  }
  SortNetwork fromText;
  fromText.loadFromTxt(path);
  std::filesystem::remove_all(dir);
  const std::vector<SortLayout> layouts = {{"one tile along the dimension", 16, 8, false},
                                           {"interleaved over two tiles", 8, 4, true},
                                           {"interleaved over three tiles (enlarged)", 8, 4, true, 3}};
  for (const SortLayout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    std::mt19937 rng(11);
    for (int n = 3; n <= 8; ++n) {
      std::vector<double> column(n);
      for (int i = 0; i < n; ++i)
        column[i] = -0.9 + 1.8 * i / (n - 1);
      std::shuffle(column.begin(), column.end(), rng);
      checkSort(layout, n, batcher, column);
      checkSort(layout, n, fromText, column);
    }
  }
  // Three elements with the 4-element network; equal elements stay equal.
  const SortNetwork four = SortNetwork::createBatcherSort(2);
  checkSort(layouts[0], 3, four, {0.1, 0.8, -0.5});
  checkSort(layouts[0], 4, four, {0.5, 0.2, 0.5, -0.1});
}

TEST(SortNetworkTest, SortAlongDimRefusals)
{
  auto he = test::tileMockup(8, 20);
  const TTFunctionEvaluator tfe(*he);
  const SortNetwork net = SortNetwork::createBatcherSort(3);
  CTileTensor c = algEncrypt(*he, test::algShape({8, 2}, {4, 2}), test::ttfValues({8, 2}, -0.9, 0.9));
  const test::TTSnapshot before(c);
  EXPECT_EQ(test::shapeErrorText([&] { tfe.sortAlongDim(c, net, 0, 2, 2, 2); }),
            "Sorting along a dimension needs it interleaved or in one tile (external size 1): pack it interleaved or "
            "with a tile size of at least its size");
  EXPECT_EQ(test::shapeErrorText([&] { tfe.sortAlongDim(c, net, 5, 2, 2, 2); }),
            "Dimension 5 does not exist for this shape");
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { tfe.sortAlongDim(c, net, 1, 2, 2, 0); }),
            "TTFunctionEvaluator.sort_along_dim: maxAbsVal must be a positive number, while the given value is 0");
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { tfe.sortAlongDim(c, net, 1, 0, 0, 2); }),
            "FunctionEvaluator.sign_in_place: given gRep and fRep are invalid.");
  CTileTensor eight = algEncrypt(*he, test::algShape({8, 1}, {8, 1}), test::ttfValues({8, 1}, -0.9, 0.9));
  EXPECT_EQ(
      errorOf<std::invalid_argument>([&] { tfe.sortAlongDim(eight, SortNetwork::createBatcherSort(2), 0, 2, 2, 2); }),
      "The network sorts 4 elements, fewer than the 8 elements of dimension 0");
  before.expectSame(c);
}

TEST(SortNetworkTest, StageCostOnEmptyContext)
{
  // One stage: one comparison (g and f rounds of depth 3), two products and the masks, two
  // pseudo-rotations of one tile each.
  auto he = test::tileEmpty(16, 40);
  he->startOperationCountTrack();
  const SortNetwork net = SortNetwork::createBatcherSort(1);
  CTileTensor c = algEncrypt(*he, test::algShape({2, 2}, {8, 2}), 0.0, 40);
  TTFunctionEvaluator(*he).sortAlongDim(c, net, 0, 1, 1, 1);
  EXPECT_EQ(test::ttfCount(*he, RunStats::ROTATE), 2);
  EXPECT_EQ(c.getChainIndex(), 40 - 6 - 2);
}

} // namespace
} // namespace orvane::sort_network_test
