// The HDF5 weight reader on files written by the tests: shapes and values, refused types, missing
// objects, files and streams that are no HDF5, temporary directories, and bounded reads.

#include "H5TestFiles.h"
#include "ai/logistic_regression/LogisticRegressionPlain.h"
#include "ai/model/PlainModelHyperParams.h"
#include "ai/weights/H5Parser.h"
#include "common/ErrorText.h"
#include "hebase/utils/FileInputStream.h"
#include "hebase/utils/FileUtils.h"
#include "math/tensor/DoubleTensor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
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

/// Returns the path of a file of tests/fixtures/hdf5 (ctest passes the repository root).
std::string h5FixturePath(const std::string& file)
{
  const char* root = std::getenv("ORVANE_SOURCE_DIR");
  if (root == nullptr)
    throw std::runtime_error("ORVANE_SOURCE_DIR is not set: run the tests through ctest");
  return std::string(root) + "/tests/fixtures/hdf5/" + file;
}

/// Runs read in a child process that exits 0 when it throws a standard exception: a crash of the
/// HDF5 library fails the row instead of the whole test program.
void refusedInChild(const std::function<void()>& read)
{
  int code = 1;
  try {
    read();
  } catch (const std::exception&) {
    std::fprintf(stderr, "refused cleanly\n");
    code = 0;
  } catch (...) {
    code = 2;
  }
  std::_Exit(code);
}

/// Reads the data set at path of a fixture file.
DoubleTensor h5ReadFixture(const std::string& file, const std::string& path)
{
  DoubleTensor out;
  H5Parser(h5FixturePath(file)).readData(path, out);
  return out;
}

/// Returns " in file <path>" of a fixture file, as the reader's messages name the file.
std::string h5InFixture(const std::string& file) { return " in file " + h5FixturePath(file); }

// What every refusal of a damaged file ends with.
const std::string H5_DAMAGED_FIX = ": the file is damaged (its bytes are not those its writer saved): give an "
                                   "undamaged copy of it, or save the weights again";

/// Returns the message of h5ReadFixture's exception.
std::string h5ReadError(const std::string& file, const std::string& path)
{
  return errorOf<std::exception>([&] { h5ReadFixture(file, path); });
}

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
            "Reading HDF5 data failed, unsupported data type: 3. Expecting H5T_INTEGER (0) or H5T_FLOAT (1), under "
            "path: names in file " +
                path);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(parser.objectExists("missing/weights"));
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { parser.readData("missing/weights", out); }),
            "Reading HDF5 data failed, missing object under path: missing/weights in file " + path);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // A group is no data set: the library's refusal arrives as a standard exception.
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              parser.readData("group", out);
            }).rfind("Reading HDF5 data failed under path: group in file " + path + ": ", 0),
            0u);
  EXPECT_EQ(out.getFlattened(), (std::vector<double>{7, 8}));
}

TEST(H5ParserTest, NonFiniteValuesAreRefusedWithTheirPosition)
{
  const H5TestDir dir;
  const std::string path = dir.file("non_finite.h5");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Row
  {
    std::string name;
    std::vector<uint64_t> extents;
    H5Kind kind;
    std::size_t at; // the flat index of the non-finite value
    double value;
    std::string position;
  };
  const Row rows[] = {
      {"vector", {10}, H5Kind::FLOAT64, 3, nan, "[3] is nan"},
      {"matrix", {2, 3}, H5Kind::FLOAT64, 5, inf, "[1, 2] is inf"},
      {"float32", {2, 3}, H5Kind::FLOAT32, 0, -inf, "[0, 0] is -inf"},
      {"cube", {2, 3, 4}, H5Kind::FLOAT32, 14, nan, "[1, 0, 2] is nan"},
      {"scalar", {}, H5Kind::FLOAT64, 0, inf, "[] is inf"},
      // In the third block of rows that the reader reads.
      {"layer/kernel:0", {1000, 600}, H5Kind::FLOAT32, 900 * 600 + 7, nan, "[900, 7] is nan"},
  };
  for (const Row& row : rows) {
    std::size_t count = 1;
    for (uint64_t e : row.extents)
      count *= e;
    std::vector<double> values = h5Counting(static_cast<int>(count));
    values[row.at] = row.value;
    writeH5DataSet(path, row.name, row.extents, row.kind, values);
  }
  const H5Parser parser(path);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DoubleTensor out({1});
    out.at(0) = 7;
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { parser.readData(row.name, out); }),
              "Reading HDF5 data failed, non-finite value under path: " + row.name + " in file " + path + " (element " +
                  row.position + ")");
    EXPECT_EQ(out.getFlattened(), (std::vector<double>{7}));
  }
  DoubleTensor kernel;
  EXPECT_THROW(parser.parseFC("layer", kernel), std::invalid_argument);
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
              std::string("Reading HDF5 data failed, data set too large under path: ") + row.name + " in file " + path +
                  " (" + row.detail + ")");
  }
}

// A file the HDF5 library cannot open is refused naming the file and the library's innermost
// reason (it used to say "unknown exception"), and the library prints nothing.
TEST(H5ParserTest, FilesThatCannotBeOpened)
{
  const H5TestDir dir;
  std::ifstream whole(h5FixturePath("soft_link_in.h5"), std::ios::binary);
  const std::string valid(std::istreambuf_iterator<char>(whole), {});
  ASSERT_GT(valid.size(), 1000u);
  struct Row
  {
    const char* name;
    std::string content;
    std::string reason;
  };
  const Row rows[] = {
      {"text", "not an HDF5 file", "file signature not found"},
      {"empty", "", "file signature not found"},
      {"truncated", valid.substr(0, valid.size() / 2),
       "truncated file: eof = " + std::to_string(valid.size() / 2) +
           ", sblock->base_addr = 0, stored_eof = " + std::to_string(valid.size())},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = dir.file(std::string(row.name) + ".h5");
    std::ofstream(path, std::ios::binary) << row.content;
    testing::internal::CaptureStderr();
    EXPECT_EQ(errorOf<std::runtime_error>([&] { H5Parser parser(path); }),
              "Reading HDF5 from input file failed: " + path + ": " + row.reason);
    // Read as a model reads a named file: a stream of that file.
    FileInputStream in = FileUtils::openIfstream(path, std::ios::binary, std::ios::badbit, MODEL_READ_LIMIT);
    const std::string fromStream = errorOf<std::runtime_error>([&] { H5Parser parser(in); });
    EXPECT_EQ(fromStream, "Reading HDF5 from input stream failed: " + path + ": " + row.reason);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
  const std::string missing = dir.file("missing.h5");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { H5Parser parser(missing); }),
            "Failed to open file " + missing + ": No such file or directory");
}

// A stream is read in memory: no file is written, while it is open or after a failure.
TEST(H5ParserTest, StreamsWriteNoFile)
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
    EXPECT_EQ(errorOf<std::runtime_error>([&] { H5Parser parser(stream); }),
              "Reading HDF5 from input stream failed: the stream: file signature not found");
    EXPECT_EQ(dir.tempEntries(), 0);
  }
}

// Every type and storage that the checks accept reads exactly (the values of make_fixtures.py).
TEST(H5ParserTest, EveryAcceptedTypeAndStorageReadsItsValues)
{
  const H5Parser parser(h5FixturePath("layouts.h5"));
  const auto expected = [](bool negateOdd) {
    std::vector<double> v(12);
    for (int i = 0; i < 12; ++i)
      v[i] = negateOdd && i % 2 == 1 ? -i : i;
    return v;
  };
  std::vector<std::string> names = {"compact", "chunked", "unlimited"};
  for (const char* kind : {"i1", "u1", "i2", "u2", "i4", "u4", "i8", "u8", "f2", "f4", "f8"})
    for (const char* order : {"le", "be"})
      names.push_back(std::string(kind) + "_" + order);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    DoubleTensor t;
    parser.readData(name, t);
    EXPECT_EQ(t.getShape(), (std::vector<int>{3, 4}));
    const bool isUnsigned = name.size() == 5 && name[0] == 'u';
    EXPECT_EQ(t.getFlattened(false), expected(!isUnsigned));
  }
  DoubleTensor scalar;
  parser.readData("scalar", scalar);
  EXPECT_EQ(scalar.getFlattened(false), (std::vector<double>{2.5}));
  DoubleTensor cube;
  parser.readData("cube", cube);
  EXPECT_EQ(cube.getShape(), (std::vector<int>{2, 3, 2}));
  EXPECT_EQ(cube.getFlattened(false), expected(false));
}

// Bit-flipped copies of weight files (tests/fixtures/hdf5/README.md) on which the HDF5 library
// copied past its buffers: a float type whose size disagrees with its precision, chunks larger
// than the data set, compact storage without its bytes. Each is refused before a value is read.
TEST(H5ParserTest, DamagedFilesAreRefusedBeforeTheLibraryReadsThem)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string floatType = "Reading HDF5 data failed, unsupported float type under path: chunk";
  const std::string chunks = "Reading HDF5 data failed, damaged chunk layout under path: chunk";
  struct Row
  {
    const char* file;
    std::string message;
    std::string detail;
  };
  const Row rows[] = {
      {"crash_1368.h5", chunks, "chunk extent 1048581 in dimension 1 for a maximum extent of 10"},
      {"crash_1545.h5", floatType, "8200 bytes"},
      {"crash_2029.h5", floatType, "16711688 bytes"},
      {"crash_2343.h5", chunks, "chunk extent 131077 in dimension 1 for a maximum extent of 10"},
      {"crash_528.h5", floatType, "16711688 bytes"},
      {"crash_770.h5", chunks, "chunk extent 4194309 in dimension 1 for a maximum extent of 10"},
      {"crash_827.h5", floatType, "4194312 bytes"},
      {"crash_h5_chunk.h5", floatType, "16711688 bytes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    EXPECT_EXIT(refusedInChild([&] { h5ReadFixture(row.file, "chunk"); }), testing::ExitedWithCode(0),
                "refused cleanly");
    const std::string error = h5ReadError(row.file, "chunk");
    EXPECT_EQ(error.rfind(row.message + h5InFixture(row.file) + " (" + row.detail, 0), 0u) << error;
  }
}

// Files found by fuzzing whose root group's links cannot be read: the HDF5 library crashed
// looking a name up in one and counting the links of the other (a copy from a null buffer in its
// metadata accumulator, which the reader's file driver does without). Both are refused.
TEST(H5ParserTest, AGroupWhoseLinksCannotBeReadIsRefused)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* file : {"damaged_group.h5", "damaged_group_index.h5"}) {
    SCOPED_TRACE(file);
    EXPECT_EXIT(refusedInChild([&] { h5ReadFixture(file, "weights"); }), testing::ExitedWithCode(0), "refused cleanly");
    const std::string error = h5ReadError(file, "dense/dense/kernel:0");
    const std::string start = "Reading HDF5 data failed, damaged group under path: dense/dense/kernel:0" +
                              h5InFixture(file) + " (the links of group / cannot be read: ";
    EXPECT_EQ(error.rfind(start, 0), 0u) << error;
    const H5Parser parser(h5FixturePath(file));
    EXPECT_THROW(parser.objectExists("bias"), std::runtime_error);
  }
}

// Chunks written raw (make_fixtures.py): what their filters give is checked against the chunk's
// size before the library reads them (it copied a chunk that inflates short past its buffer).
TEST(H5ParserTest, ChunksThatTheirFiltersDoNotRestoreAreRefused)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string damaged = "Reading HDF5 data failed, damaged chunk under path: ";
  const std::string filter = "Reading HDF5 data failed, unsupported filter under path: ";
  const std::string order = "; only shuffle, deflate and Fletcher-32 are read, in that order";
  struct Row
  {
    const char* path;
    std::string message;
    std::string detail;
  };
  const Row rows[] = {
      {"short", damaged, "chunk at (0, 0): its filters give 8 bytes for 2097152"},
      {"long", damaged, "chunk at (0, 0): its filters give 200 bytes for 160"},
      {"garbage", damaged, "chunk at (0, 0): its filters give no data for 160"},
      {"reordered", filter, "filter 2 at position 1" + order},
      {"scaleoffset", filter, "filter 6 at position 0" + order},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EXIT(refusedInChild([&] { h5ReadFixture("chunks.h5", row.path); }), testing::ExitedWithCode(0),
                "refused cleanly");
    // A damaged chunk says what to do; a filter the reader does not take says which it takes.
    const std::string fix = row.message == damaged ? H5_DAMAGED_FIX : "";
    EXPECT_EQ(h5ReadError("chunks.h5", row.path),
              row.message + row.path + h5InFixture("chunks.h5") + " (" + row.detail + ")" + fix);
  }
  std::vector<double> values(20);
  std::iota(values.begin(), values.end(), 0.0);
  EXPECT_EQ(h5ReadFixture("chunks.h5", "good").getFlattened(false), values);
}

// The logistic-regression weight file whose "weights" are compact storage of 0 bytes for 3
// doubles, read as the model reads a stream.
TEST(H5ParserTest, ALogisticRegressionFileWithoutItsCompactBytesIsRefused)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto init = [] {
    std::ifstream in(h5FixturePath("lr_weights_crash.h5"), std::ios::binary);
    const std::vector<std::shared_ptr<std::istream>> streams = {
        std::make_shared<std::stringstream>(std::string(std::istreambuf_iterator<char>(in), {}))};
    LogisticRegressionPlain plain;
    plain.init(PlainModelHyperParams(), streams, {"m.h5"});
  };
  EXPECT_EXIT(refusedInChild(init), testing::ExitedWithCode(0), "refused cleanly");
  EXPECT_EQ(errorOf<std::runtime_error>(init),
            "Reading HDF5 data failed, damaged compact storage under path: weights (0 bytes stored for 24 expected)" +
                H5_DAMAGED_FIX);
}

// Files whose data set "weights" takes its values from another file (tests/fixtures/hdf5/
// make_fixtures.py): each is refused naming the data set, before any other file is opened.
TEST(H5ParserTest, ValuesFromOtherFilesAreRefused)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Row
  {
    const char* file;
    std::string message;
  };
  const std::string start = "Reading HDF5 data failed, ";
  const auto refusal = [&](const char* file, const std::string& what, const std::string& path,
                           const std::string& detail) {
    return start + what + " under path: " + path + h5InFixture(file) + " (" + detail + ")";
  };
  const Row rows[] = {
      {"external_raw.h5",
       refusal("external_raw.h5", "external raw storage refused", "weights", "its values are kept in 1 other file(s)")},
      {"external_link.h5",
       refusal("external_link.h5", "external link refused", "weights", "link /weights names another file")},
      {"soft_link_out.h5",
       refusal("soft_link_out.h5", "external link refused", "weights", "link /ext names another file")},
      {"virtual.h5",
       refusal("virtual.h5", "virtual data set refused", "weights", "its values are mapped from other data sets")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    EXPECT_EXIT(refusedInChild([&] { h5ReadFixture(row.file, "weights"); }), testing::ExitedWithCode(0),
                "refused cleanly");
    EXPECT_EQ(h5ReadError(row.file, "weights"), row.message);
  }
  // Looking a path up follows no link out of the file either.
  const H5Parser parser(h5FixturePath("soft_link_out.h5"));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { parser.objectExists("weights"); }), rows[2].message);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { parser.objectExists("ext/data"); }),
            refusal("soft_link_out.h5", "external link refused", "ext/data", "link /ext names another file"));
  EXPECT_FALSE(parser.objectExists("missing"));
}

TEST(H5ParserTest, SoftLinksInsideTheFileAreFollowed)
{
  const std::vector<double> values = {4, 5, 6};
  for (const char* path : {"data", "weights", "/weights", "group/relative"}) {
    SCOPED_TRACE(path);
    const DoubleTensor t = h5ReadFixture("soft_link_in.h5", path);
    EXPECT_EQ(t.getShape(), (std::vector<int>{3, 1}));
    EXPECT_EQ(t.getFlattened(false), values);
  }
  EXPECT_EQ(h5ReadError("soft_link_in.h5", "loop"), "Reading HDF5 data failed, too many soft links under path: loop" +
                                                        h5InFixture("soft_link_in.h5") + " (more than 16)");
  EXPECT_EQ(h5ReadError("soft_link_in.h5", "group/missing"),
            "Reading HDF5 data failed, missing object under path: group/missing" + h5InFixture("soft_link_in.h5"));
}

TEST(H5ParserTest, DataSetsWithoutValuesAreRefusedWithTheirPath)
{
  struct Row
  {
    const char* path;
    std::string message;
  };
  const std::string start = "Reading HDF5 data failed, ";
  const std::string in = h5InFixture("empty.h5");
  const Row rows[] = {
      {"zero", start + "empty data set under path: zero" + in + " (extent 0 in dimension 0)"},
      {"zero2", start + "empty data set under path: zero2" + in + " (extent 0 in dimension 1)"},
      {"null", start + "data set without data space under path: null" + in},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(h5ReadError("empty.h5", row.path), row.message);
  }
  EXPECT_EQ(h5ReadFixture("empty.h5", "ok").getFlattened(false), (std::vector<double>{7, 8, 9}));
}

} // namespace
} // namespace orvane::test
