// Hostile weight files through the HDF5 weight step: each refused with a clean error, in a child
// process with a bounded address space, and without changing the circuit.

#include "JsonTestUtils.h"
#include "common/ErrorText.h"
#include "hebase/utils/FileUtils.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sys/resource.h>

namespace orvane::test {
namespace {

// H5DataSetSpec is one data set of a weight file written by the tests.
struct H5DataSetSpec
{
  std::string path;
  std::vector<uint64_t> extents;
  H5Kind kind = H5Kind::FLOAT32;
  bool write = true;
};

// seqCnnDataSets returns the data sets of the seq_cnn fixture's weights, with their shapes.
std::vector<H5DataSetSpec> seqCnnDataSets()
{
  return {{"conv1/conv1/kernel:0", {3, 3, 2, 3}}, {"conv1/conv1/bias:0", {3}},
          {"conv2/conv2/kernel:0", {3, 3, 3, 4}}, {"conv2/conv2/bias:0", {4}},
          {"dense/dense/kernel:0", {16, 5}},      {"dense/dense/bias:0", {5}}};
}

// writeWeights writes the data sets (values 0.01 i) with the one named changed replaced by change.
void writeWeights(const std::string& file, const H5DataSetSpec& change)
{
  for (H5DataSetSpec spec : seqCnnDataSets()) {
    if (spec.path == change.path)
      spec = change;
    std::vector<double> values;
    if (spec.write) {
      uint64_t n = 1;
      for (uint64_t e : spec.extents)
        n *= e;
      for (uint64_t i = 0; i < n; ++i)
        values.push_back(0.01 * static_cast<double>(i));
    }
    writeH5DataSet(file, spec.path, spec.extents, spec.kind, values, spec.write);
  }
}

std::string fixtureBytes(const std::string& name)
{
  std::ifstream in(nnFixturePath(name), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct HostileRow
{
  std::string name;
  std::function<void(const std::string&)> write;
  std::string messageStart;         // the beginning of the message, "<file>" standing for the file
  bool refusedByValidation = false; // else refused before the step stores anything
};

const std::vector<HostileRow>& hostileRows()
{
  static const std::vector<HostileRow> rows = {
      {"declared extents of 2^40 elements",
       [](const std::string& f) {
         writeWeights(f, {"dense/dense/kernel:0", {uint64_t(1) << 20, uint64_t(1) << 20}, H5Kind::FLOAT32, false});
       },
       "Reading HDF5 data failed, data set too large under path: dense/dense/kernel:0 in file <file> (more than "
       "67108864 elements)"},
      {"a declared extent above 2^31",
       [](const std::string& f) {
         writeWeights(f, {"conv2/conv2/bias:0", {uint64_t(1) << 33}, H5Kind::FLOAT64, false});
       },
       "Reading HDF5 data failed, data set too large under path: conv2/conv2/bias:0 in file <file> (extent "
       "8589934592"},
      {"not an HDF5 file",
       [](const std::string& f) {
         std::mt19937 gen(3);
         std::string s(1 << 16, '\0');
         for (char& c : s)
           c = static_cast<char>(gen());
         std::ofstream(f, std::ios::binary) << s;
       },
       "Reading HDF5 from input file failed: <file>: file signature not found"},
      {"a truncated file",
       [](const std::string& f) {
         const std::string bytes = fixtureBytes("seq_cnn.h5");
         std::ofstream(f, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
       },
       "Reading HDF5 from input file failed: <file>: truncated file: eof = "},
      {"a kernel of the wrong shape",
       [](const std::string& f) {
         writeWeights(f, {"conv1/conv1/kernel:0", {3, 3, 2, 4}});
       },
       "Node Convolution (conv1), weight filters: shape meta data is [3,3,2,3] while actual shape is [3,3,2,4]", true},
      {"a bias of the wrong length",
       [](const std::string& f) {
         writeWeights(f, {"dense/dense/bias:0", {6}});
       },
       "Expecting shape [5,1] but found [6,1]"},
      {"a kernel of 3 dimensions",
       [](const std::string& f) {
         writeWeights(f, {"dense/dense/kernel:0", {16, 5, 1}});
       },
       "Node Fully_Connected (dense), weight weights: shape meta data is [16,5] while actual shape is [16,5,1]", true},
  };
  return rows;
}

// loadSeqCnn reads the seq_cnn architecture, then the weight file, then validates.
void loadSeqCnn(TensorCircuit& tc, const std::string& weightFile)
{
  const H5Parser parser(weightFile);
  StepLoadWeightsFromH5(parser).apply(tc);
  StepValidatePlainCircuitAndInitPlainInfo().apply(tc);
}

// loadInChild loads under a 2 GiB address-space limit (not under AddressSanitizer, whose shadow
// memory needs far more) and exits 0 on a clean refusal. The child runs the test body afresh up to
// here and leaves without destructors, so it removes the directory of its own weight file first.
void loadInChild(const std::string& weightFile, const std::string& dir)
{
#ifndef __SANITIZE_ADDRESS__
  const rlimit limit{rlim_t{2} << 30, rlim_t{2} << 30};
  setrlimit(RLIMIT_AS, &limit);
#endif
  int code = 1;
  try {
    TensorCircuit tc;
    NeuralNetJsonParser::loadArchFromFile(nnFixturePath("seq_cnn.json"), tc);
    loadSeqCnn(tc, weightFile);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "refused cleanly\n");
    code = 0;
  } catch (...) {
    code = 2;
  }
  FileUtils::removeDir(dir);
  std::_Exit(code);
}

TEST(H5Hostile, RefusedCleanlyInBoundedMemoryLeavingTheCircuit)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const HostileRow& row : hostileRows()) {
    SCOPED_TRACE(row.name);
    const ScopedTempDir dir;
    const std::string file = dir.file("weights.h5");
    row.write(file);
    EXPECT_EXIT(loadInChild(file, dir.path()), testing::ExitedWithCode(0), "refused cleanly");

    TensorCircuit tc;
    NeuralNetJsonParser::loadArchFromFile(nnFixturePath("seq_cnn.json"), tc);
    const std::string error = errorOf<std::exception>([&] { loadSeqCnn(tc, file); });
    std::string start = row.messageStart;
    if (const std::size_t at = start.find("<file>"); at != std::string::npos)
      start.replace(at, 6, file);
    EXPECT_EQ(error.rfind(start, 0), 0u) << error;
    EXPECT_FALSE(tc.hasFlags({TensorCircuit::FLAG_INIT_ARCH}));
    EXPECT_EQ(tc.hasFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS}), row.refusedByValidation);
  }
}

TEST(H5Hostile, AFailedStepStoresNoWeight)
{
  const ScopedTempDir dir;
  const std::string file = dir.file("weights.h5");
  // Every data set but the last is fine: nothing is stored all the same.
  writeWeights(file, {"dense/dense/bias:0", {2, 3}});
  TensorCircuit tc;
  NeuralNetJsonParser::loadArchFromFile(nnFixturePath("seq_cnn.json"), tc);
  const H5Parser parser(file);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { StepLoadWeightsFromH5(parser).apply(tc); }),
            "Expecting shape [5,1] but found [2,3]");
  for (int i = 0; i < tc.getNumNodes(); ++i)
    for (const DoubleTensor& w : tc.getNode(i).getPlainWeights())
      EXPECT_EQ(w.size(), 0);
  EXPECT_FALSE(tc.hasFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS}));
}

TEST(H5Hostile, EveryTruncationIsRefused)
{
  const ScopedTempDir dir;
  const std::string file = dir.file("weights.h5");
  const std::string full = fixtureBytes("seq_cnn.h5");
  for (std::size_t len = 0; len < full.size(); len += 397) {
    SCOPED_TRACE(len);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << full.substr(0, len);
    TensorCircuit tc;
    NeuralNetJsonParser::loadArchFromFile(nnFixturePath("seq_cnn.json"), tc);
    // Every cut is refused naming the file.
    const std::string error = errorOf<std::exception>([&] { loadSeqCnn(tc, file); });
    EXPECT_NE(error.find(file), std::string::npos) << error;
  }
}

} // namespace
} // namespace orvane::test
