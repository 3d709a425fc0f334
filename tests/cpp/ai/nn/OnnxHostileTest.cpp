/*
 * Feeds damaged, oversized and badly ordered ONNX models to the importer and checks that it
 * refuses them with std::runtime_error. The table rows build their bytes by altering the model of
 * validModel(), or from random noise. Each row is read twice: first in a child process through
 * readInChild(), where memory is capped, then in the test process into a circuit that already
 * holds a model and must come out unchanged. A second test cuts a stored model at many lengths.
 */
#include "OnnxTestUtils.h"
#include "common/ErrorText.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <sys/resource.h>

namespace orvane::test {
namespace {

using B = OnnxModelBuilder;
using T = orvane_onnx::TensorProto;

// validModel returns a small model that reads cleanly: x [1,3] -> MatMul W [3,2] -> square.
B validModel()
{
  B b;
  b.input("x", {1, 3}).output("y").initializer("W", {3, 2}, {1, 2, 3, 4, 5, 6});
  b.node("MatMul", {"x", "W"}, {"m"});
  b.node("Mul", {"m", "m"}, {"y"});
  return b;
}

struct OnnxHostileRow
{
  std::string name;
  // Must give the same bytes on each call: the threadsafe death-test style runs the test body
  // again in the child, which rebuilds them there.
  std::function<std::string()> bytes;
  std::string message; // empty: any std::runtime_error
};

const std::vector<OnnxHostileRow>& onnxHostileRows()
{
  static const std::vector<OnnxHostileRow> rows = {
      {"truncated model",
       [] {
         const std::string full = validModel().bytes();
         return full.substr(0, full.size() - 5);
       },
       "Failed to parse ONNX model: the protobuf message is truncated or damaged, not a whole ONNX model"},
      {"random bytes",
       [] {
         // The fixed seed keeps this 1 MiB of noise identical between runs and between parent and
         // child.
         std::mt19937 gen(5);
         std::string s(1 << 20, '\0');
         for (char& c : s)
           c = static_cast<char>(gen());
         return s;
       },
       ""},
      {"a dim of 2^40",
       [] {
         B b = validModel();
         b.graph().mutable_initializer(0)->set_dims(0, int64_t{1} << 40);
         return b.bytes();
       },
       "Tensor W declares dimension 0 of size 1099511627776, outside [0,2147483647]"},
      {"dims whose product overflows",
       [] {
         // Each dimension alone is within the limit of 2147483647, but their product is near
         // 9.9e27, far past int64. The expected count is therefore the largest int64 value, not a
         // wrapped product.
         B b = validModel();
         T& w = *b.graph().mutable_initializer(0);
         w.clear_dims();
         for (int i = 0; i < 3; ++i)
           w.add_dims(2147483647);
         return b.bytes();
       },
       "Tensor W would hold 9223372036854775807 elements, above the limit of 67108864"},
      {"Expand to [10^6, 10^6]",
       [] {
         B b = validModel();
         b.initializer("one", {1}, {1.0}).ints("big", {1000000, 1000000});
         b.node("Expand", {"one", "big"}, {"e"}, "ex");
         b.node("Mul", {"x", "e"}, {"unused"});
         return b.bytes();
       },
       "Node ex would hold 1000000000000 elements, above the limit of 67108864"},
      {"unknown operators",
       [] {
         // Softmax comes first in the graph, yet the expected list is sorted by name. Only Softmax
         // carries advice.
         B b = validModel();
         b.node("Softmax", {"y"}, {"z"});
         b.node("LSTM", {"z"}, {"w"});
         return b.bytes();
       },
       "Neural network initialization from ONNX encountered the following currently-unsupported operator type(s): "
       "LSTM, Softmax: Softmax has no encrypted form, apply it after decryption"},
      {"a node reading its own output",
       [] {
         B b = validModel();
         b.graph().mutable_node(1)->set_input(1, "y");
         return b.bytes();
       },
       "Node Mul_2 of type Mul reads y before any node produces it: the graph must be acyclic and sorted"},
      {"a node reading a later output",
       [] {
         B b = validModel();
         b.graph().mutable_node(0)->set_input(0, "y");
         return b.bytes();
       },
       "Node MatMul_1 of type MatMul reads y before any node produces it: the graph must be acyclic and sorted"},
  };
  return rows;
}

// readInChild reads bytes under a 2 GiB address-space limit (not under AddressSanitizer, whose
// shadow memory needs far more) and exits 0 on a clean refusal.
void readInChild(const std::string& bytes)
{
#ifndef __SANITIZE_ADDRESS__
  // An allocation that breaks this cap throws std::bad_alloc, which is not a std::runtime_error
  // and so ends in exit code 2.
  const rlimit limit{rlim_t{2} << 30, rlim_t{2} << 30};
  setrlimit(RLIMIT_AS, &limit);
#endif
  try {
    readOnnx(bytes);
  } catch (const std::runtime_error& e) {
    std::fprintf(stderr, "refused cleanly\n");
    std::_Exit(0);
  } catch (...) {
    std::_Exit(2);
  }
  // Reached when the bytes were read without an exception, so 1 means the model was accepted.
  std::_Exit(1);
}

TEST(OnnxHostile, RefusedCleanlyInBoundedMemoryLeavingTheCircuit)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const OnnxHostileRow& row : onnxHostileRows()) {
    SCOPED_TRACE(row.name);
    const std::string bytes = row.bytes();
    EXPECT_EXIT(readInChild(bytes), testing::ExitedWithCode(0), "refused cleanly");

    // The circuit is filled beforehand so that a parse failing halfway would show as a difference
    // between the two saved forms.
    TensorCircuit tc = readOnnx(validModel().bytes());
    std::ostringstream before;
    tc.save(before);
    std::istringstream in(bytes);
    const std::string error = errorOf<std::runtime_error>([&] { NeuralNetOnnxParser(in, false, tc); });
    EXPECT_NE(error, "<no exception>");
    if (!row.message.empty()) {
      EXPECT_EQ(error, row.message);
    }
    std::ostringstream after;
    tc.save(after);
    EXPECT_EQ(before.str(), after.str());
    EXPECT_TRUE(tc.hasFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS}));
    EXPECT_EQ(tc.getNode(1).getPlainWeights().at(0).size(), 6);
  }
}

TEST(OnnxHostile, EveryTruncationIsRefused)
{
  const std::string full = readOnnxFile("cnn.onnx");
  // Lengths run 0, 7, 14 and so on, below the full size, so the intact model is not among them.
  for (std::size_t len = 0; len < full.size(); len += 7) {
    SCOPED_TRACE(len);
    const std::string error = errorOf<std::runtime_error>([&] { readOnnx(full.substr(0, len)); });
    EXPECT_NE(error, "<no exception>");
  }
}

} // namespace
} // namespace orvane::test
