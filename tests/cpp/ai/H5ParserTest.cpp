// The HDF5 weight reader on files written by the tests: shapes and values, refused types, missing
// objects, files and streams that are no HDF5, temporary directories, and bounded reads.

#include "H5TestFiles.h"
#include "ai/weights/H5Parser.h"
#include "common/ErrorText.h"
#include "hebase/utils/FileUtils.h"
#include "math/tensor/DoubleTensor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

// H5TestDir is a fresh directory for the test's files that is also the base temporary directory
// of the library (ORVANE_TEMP_DIR) while the object lives, so that the reader's temporary
// directories can be counted.
class H5TestDir
{
public:
  H5TestDir() : root(FileUtils::createUniqueTempDir())
  {
    const char* old = std::getenv("ORVANE_TEMP_DIR");
    if (old != nullptr)
      oldValue = old;
    hadOld = old != nullptr;
    temp = root + "/tmp";
    FileUtils::createDir(temp);
    setenv("ORVANE_TEMP_DIR", temp.c_str(), 1);
  }
  ~H5TestDir()
  {
    if (hadOld)
      setenv("ORVANE_TEMP_DIR", oldValue.c_str(), 1);
    else
      unsetenv("ORVANE_TEMP_DIR");
    FileUtils::removeDir(root);
  }
  H5TestDir(const H5TestDir&) = delete;
  H5TestDir& operator=(const H5TestDir&) = delete;

  std::string file(const std::string& name) const { return root + "/" + name; }
  /// The number of entries in the base temporary directory.
  int tempEntries() const
  {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(temp))
      ++n;
    return n;
  }

private:
  std::string root;
  std::string temp;
  std::string oldValue;
  bool hadOld = false;
};

std::vector<double> h5Counting(int n, double scale = 0.5)
{
  std::vector<double> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = scale * i - 3;
  return v;
}

TEST(H5ParserTest, DataSetsReadInRowMajorOrderWithTheirShapes)
{
  const H5TestDir dir;
  const std::string path = dir.file("weights.h5");
  writeH5DataSet(path, "vector", {10}, H5Kind::FLOAT32, h5Counting(10));
  writeH5DataSet(path, "ints", {3, 4}, H5Kind::INT32, h5Counting(12, 2));
  writeH5DataSet(path, "cube", {2, 3, 4}, H5Kind::FLOAT64, h5Counting(24, 0.25));
  writeH5DataSet(path, "scalar", {}, H5Kind::FLOAT64, {2.5});
  // Large enough to be read in several blocks of rows.
  writeH5DataSet(path, "wide", {600, 1000}, H5Kind::FLOAT32, h5Counting(600000, 0.125));
  writeH5DataSet(path, "long", {300000}, H5Kind::FLOAT64, h5Counting(300000, 0.25));
  writeH5DataSet(path, "conv1/kernel:0", {2, 2}, H5Kind::FLOAT64, {1, 2, 3, 4});
  writeH5DataSet(path, "conv1/bias:0", {2}, H5Kind::FLOAT64, {5, 6});
  const H5Parser parser(path);
  struct Row
  {
    std::string name;
    std::vector<int> shape;
    std::vector<double> values;
  };
  const Row rows[] = {
      {"vector", {10, 1}, h5Counting(10)},
      {"ints", {3, 4}, h5Counting(12, 2)},
      {"cube", {2, 3, 4}, h5Counting(24, 0.25)},
      {"scalar", {}, {2.5}},
      {"wide", {600, 1000}, h5Counting(600000, 0.125)},
      {"long", {300000, 1}, h5Counting(300000, 0.25)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DoubleTensor t;
    parser.readData(row.name, t);
    EXPECT_EQ(t.getShape(), row.shape);
    EXPECT_EQ(t.getFlattened(false), row.values);
  }
  DoubleTensor kernel;
  DoubleTensor filters;
  DoubleTensor bias;
  parser.parseFC("conv1", kernel);
  parser.parseFilters("conv1", filters);
  parser.parseBias("conv1", bias);
  EXPECT_EQ(kernel.getFlattened(false), (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(filters.getFlattened(false), kernel.getFlattened(false));
  EXPECT_EQ(bias.getShape(), (std::vector<int>{2, 1}));
  EXPECT_TRUE(parser.objectExists("conv1"));
  EXPECT_TRUE(parser.objectExists("conv1/bias:0"));
}

TEST(H5ParserTest, RefusedReadsLeaveTheTensorUnchanged)
{
  const H5TestDir dir;
  const std::string path = dir.file("refused.h5");
  writeH5DataSet(path, "names", {3}, H5Kind::STRING, {1, 2, 3});
  writeH5DataSet(path, "group/kept", {1}, H5Kind::FLOAT64, {1});
  const H5Parser parser(path);
  DoubleTensor out({2});
  out.init({7, 8});
  EXPECT_EQ(errorOf<std::runtime_error>([&] { parser.readData("names", out); }),
            "Reading HDF5 data failed, unsupported data type: 3. Expecting H5T_INTEGER (0) or H5T_FLOAT (1)");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(parser.objectExists("missing/weights"));
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { parser.readData("missing/weights", out); }),
            "Reading HDF5 data failed, missing object under path: missing/weights");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // A group is no data set: the library's refusal arrives as a standard exception.
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              parser.readData("group", out);
            }).rfind("Reading HDF5 data failed under path: group: ", 0),
            0u);
  EXPECT_EQ(out.getFlattened(), (std::vector<double>{7, 8}));
}

TEST(H5ParserTest, DeclaredExtentsAreBoundedBeforeAnythingIsAllocated)
{
  const H5TestDir dir;
  const std::string path = dir.file("declared.h5");
  const uint64_t limit = uint64_t(1) << 26;
  writeH5DataSet(path, "over", {limit + 1}, H5Kind::FLOAT32, {}, false);
  writeH5DataSet(path, "product", {uint64_t(1) << 13, (uint64_t(1) << 13) + 1}, H5Kind::FLOAT32, {}, false);
  writeH5DataSet(path, "extent", {uint64_t(1) << 31}, H5Kind::FLOAT32, {}, false);
  ASSERT_LT(std::filesystem::file_size(path), 1u << 20) << "declared data sets take no space";
  const H5Parser parser(path);
  struct Row
  {
    const char* name;
    std::string detail;
  };
  const Row rows[] = {
      {"over", "more than 67108864 elements"},
      {"product", "more than 67108864 elements"},
      {"extent", "extent 2147483648 in dimension 0 is above 2147483647"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DoubleTensor out;
    EXPECT_EQ(errorOf<std::runtime_error>([&] { parser.readData(row.name, out); }),
              std::string("Reading HDF5 data failed, data set too large under path: ") + row.name + " (" + row.detail +
                  ")");
  }
}

TEST(H5ParserTest, FilesThatCannotBeOpened)
{
  const H5TestDir dir;
  const std::string text = dir.file("text.h5");
  std::ofstream(text) << "not an HDF5 file";
  EXPECT_EQ(errorOf<std::runtime_error>([&] { H5Parser parser(text); }),
            "Reading HDF5 from input file failed: unknown exception");
  const std::string missing = dir.file("missing.h5");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { H5Parser parser(missing); }),
            "Failed to open file " + missing + ": No such file or directory");
}

TEST(H5ParserTest, StreamsLeaveNoTemporaryDirectory)
{
  const H5TestDir dir;
  const std::string path = dir.file("stream.h5");
  writeH5DataSet(path, "w", {4}, H5Kind::FLOAT64, {1, 2, 3, 4});
  std::ifstream in(path, std::ios::binary);
  {
    const H5Parser parser(in);
    EXPECT_EQ(dir.tempEntries(), 0);
    DoubleTensor w;
    parser.readData("w", w);
    EXPECT_EQ(w.getFlattened(false), (std::vector<double>{1, 2, 3, 4}));
  }
  struct Row
  {
    const char* name;
    std::string content;
  };
  for (const Row& row : {Row{"garbage", std::string(5000, 'x')}, Row{"empty", ""}}) {
    SCOPED_TRACE(row.name);
    std::istringstream stream(row.content);
    const std::string message = errorOf<std::runtime_error>([&] { H5Parser parser(stream); });
    EXPECT_EQ(message.rfind("Reading HDF5 from input stream failed (loaded from temporary file ", 0), 0u) << message;
    EXPECT_NE(message.find("/tmp.h5)"), std::string::npos) << message;
    EXPECT_EQ(dir.tempEntries(), 0);
  }
}

} // namespace
} // namespace orvane::test
