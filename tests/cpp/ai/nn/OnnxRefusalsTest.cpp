// Files the reader refuses with a message naming the node and the attribute (or input) at fault:
// values that divided by zero, gave another network than the file describes, or let the file set
// the run time; and the neighbouring forms that stay accepted.

#include "OnnxTestUtils.h"
#include "ai/tc/nodes/PolyApproxNode.h"
#include "common/ErrorText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace orvane::test {
namespace {

using B = OnnxModelBuilder;

// refusalImage returns a builder with the input x [1,1,8,8], the 3x3 filter f of one channel and
// the output "y".
B refusalImage()
{
  B b;
  b.input("x", {1, 1, 8, 8}).output("y").initializer("f", {1, 1, 3, 3}, std::vector<double>(9, 1.0));
  return b;
}

orvane_onnx::NodeProto& refusalConv(B& b, const std::string& in, const std::string& out)
{
  orvane_onnx::NodeProto& n = b.node("Conv", {in, "f"}, {out}, "conv");
  setInts(n, "kernel_shape", {3, 3});
  return n;
}

orvane_onnx::NodeProto& refusalPool(B& b, const std::string& in, const std::string& out,
                                    const std::string& name = "pool")
{
  orvane_onnx::NodeProto& n = b.node("AveragePool", {in}, {out}, name);
  setInts(n, "kernel_shape", {2, 2});
  setInts(n, "strides", {2, 2});
  return n;
}

// refusalPadded returns refusalImage with a Pad "pad" of one row and column on each side, x -> p.
B refusalPadded()
{
  B b = refusalImage();
  b.ints("pads", {0, 0, 1, 1, 0, 0, 1, 1});
  b.node("Pad", {"x", "pads"}, {"p"}, "pad");
  return b;
}

// refusalVector returns a builder with the input x [1,3] and the output "y".
B refusalVector()
{
  B b;
  b.input("x", {1, 3}).output("y");
  return b;
}

B refusalGoldschmidt(int64_t iterations)
{
  B b;
  b.input("x", {1, 4}).output("y");
  auto& n = b.node("PolyApprox", {"x"}, {"y"}, "isqrt");
  setString(n, "function", "1/sqrt");
  setString(n, "approximationMethod", "goldschmidt");
  setInt(n, "numIterations", iterations);
  return b;
}

struct RefusalRow
{
  std::string name;
  std::function<B()> build;
  std::string message;
};

const std::vector<RefusalRow>& refusalRows()
{
  static const std::vector<RefusalRow> rows = {
      // A group count of 0 divided by zero (SIGFPE); a negative one failed on the filter shape.
      {"Conv group 0",
       [] {
         B b = refusalImage();
         setInt(refusalConv(b, "x", "y"), "group", 0);
         return b;
       },
       "Node conv includes an attribute \"group\" of 0, while the smallest value supported is 1"},
      {"Conv group -1",
       [] {
         B b = refusalImage();
         setInt(refusalConv(b, "x", "y"), "group", -1);
         return b;
       },
       "Node conv includes an attribute \"group\" of -1, while the smallest value supported is 1"},
      {"Conv kernel_shape [0,3]",
       [] {
         B b = refusalImage();
         auto& n = b.node("Conv", {"x", "f"}, {"y"}, "conv");
         setInts(n, "kernel_shape", {0, 3});
         return b;
       },
       "Node conv includes an attribute \"kernel_shape\" of [0,3], while the smallest value supported is 1"},
      {"Conv strides [0,1]",
       [] {
         B b = refusalImage();
         setInts(refusalConv(b, "x", "y"), "strides", {0, 1});
         return b;
       },
       "Node conv includes an attribute \"strides\" of [0,1], while the smallest value supported is 1"},
      {"Conv pads of -1",
       [] {
         B b = refusalImage();
         setInts(refusalConv(b, "x", "y"), "pads", {0, -1, 0, 0});
         return b;
       },
       "Node conv includes an attribute \"pads\" of [0,-1,0,0], while the smallest value supported is 0"},
      {"AveragePool strides [2,0]",
       [] {
         B b = refusalImage();
         auto& n = b.node("AveragePool", {"x"}, {"y"}, "pool");
         setInts(n, "kernel_shape", {2, 2});
         setInts(n, "strides", {2, 0});
         return b;
       },
       "Node pool includes an attribute \"strides\" of [2,0], while the smallest value supported is 1"},
      {"Pad of -1",
       [] {
         B b = refusalImage();
         b.ints("pads", {0, 0, -1, 0, 0, 0, 0, 0});
         b.node("Pad", {"x", "pads"}, {"p"}, "pad");
         refusalPool(b, "p", "y");
         return b;
       },
       "Node pad includes an attribute \"pads\" of [0,0,-1,0,0,0,0,0], while the smallest value supported is 0"},
      // The pool's own pads count in the averages only with count_include_pad 1; the attribute's
      // default 0 (as torch writes AvgPool2d(count_include_pad=False)) was read as 1 with a warning.
      {"AveragePool pads without count_include_pad",
       [] {
         B b = refusalImage();
         setInts(refusalPool(b, "x", "y"), "pads", {1, 1, 1, 1});
         return b;
       },
       "Node pool has non-zero pads and no attribute \"count_include_pad\", whose default value 0 leaves the pads "
       "out of the averages; the only value currently supported is 1"},
      // A Pad makes no node: its readers other than AveragePool saw the input unpadded.
      {"Pad read by an AveragePool and a Conv",
       [] {
         B b = refusalPadded();
         refusalPool(b, "p", "a");
         setInts(refusalConv(b, "p", "c"), "strides", {2, 2});
         b.node("Add", {"a", "c"}, {"y"});
         return b;
       },
       "Pad operator must be followed by an AveragePool operator: node pad is also read by node conv of type Conv"},
      {"Pad read by an AveragePool and an Identity",
       [] {
         B b = refusalPadded();
         refusalPool(b, "p", "a");
         b.node("Identity", {"p"}, {"q"}, "same");
         refusalPool(b, "q", "c", "pool2");
         b.node("Add", {"a", "c"}, {"y"});
         return b;
       },
       "Pad operator must be followed by an AveragePool operator: node pad is also read by node same of type "
       "Identity"},
      {"Pad giving the graph's output",
       [] {
         B b = refusalPadded();
         b.graph().mutable_output(0)->set_name("p");
         refusalPool(b, "p", "y");
         return b;
       },
       "Pad operator must be followed by an AveragePool operator: node pad also gives the graph's output p"},
      // A second range on an axis silently replaced the first.
      {"Slice axes [1,1]",
       [] {
         B b;
         b.input("x", {1, 6, 5}).output("y").ints("st", {1, 2}).ints("en", {4, 4}).ints("ax", {1, 1});
         b.node("Slice", {"x", "st", "en", "ax"}, {"y"}, "slice");
         return b;
       },
       "Node slice includes an attribute \"axes\" of [1,1], which names the axis 1 more than once"},
      {"Slice axes [1,-2] of a 3-D input",
       [] {
         B b;
         b.input("x", {1, 6, 5}).output("y").ints("st", {1, 2}).ints("en", {4, 4}).ints("ax", {1, -2});
         b.node("Slice", {"x", "st", "en", "ax"}, {"y"}, "slice");
         return b;
       },
       "Node slice includes an attribute \"axes\" of [1,-2], which names the axis 1 more than once"},
      // Zero-sized dimensions divided by zero (SIGFPE) when the result was sized.
      {"Gather on an empty weight",
       [] {
         B b = refusalVector();
         b.initializer("e", {0}, {}).ints("i", {0});
         b.node("Gather", {"e", "i"}, {"g"}, "gather");
         b.node("Add", {"x", "g"}, {"y"});
         return b;
       },
       "Node gather of type Gather reads tensor e of shape [0], which has a dimension of size 0"},
      {"Gather by empty indices, gathered again",
       [] {
         B b = refusalVector();
         b.initializer("w", {3}, {1, 2, 3}).ints("i", {0});
         orvane_onnx::TensorProto& none = *b.graph().add_initializer();
         none.set_name("none");
         none.set_data_type(orvane_onnx::TensorProto::INT64);
         none.add_dims(0);
         b.node("Gather", {"w", "none"}, {"g"}, "gather");
         b.node("Gather", {"g", "i"}, {"h"}, "gather2");
         b.node("Add", {"x", "h"}, {"y"});
         return b;
       },
       "Node gather of type Gather reads tensor none of shape [0], which has a dimension of size 0"},
      {"Shape of an empty weight",
       [] {
         B b = refusalVector();
         b.initializer("e", {0}, {});
         b.node("Shape", {"e"}, {"s"}, "shape");
         b.node("Add", {"x", "s"}, {"y"});
         return b;
       },
       "Node shape of type Shape reads tensor e of shape [0], which has a dimension of size 0"},
      // 2^31 - 1 iterations took 44 s for a 4-element prediction.
      {"Goldschmidt 2^31-1 iterations", [] { return refusalGoldschmidt(2147483647); },
       "Node isqrt includes an attribute \"numIterations\" of 2147483647, outside the supported range [1,64]"},
      {"Goldschmidt 2^40 iterations", [] { return refusalGoldschmidt(int64_t{1} << 40); },
       "Node isqrt includes an attribute \"numIterations\" of 2147483647, outside the supported range [1,64]"},
      {"Goldschmidt 65 iterations", [] { return refusalGoldschmidt(65); },
       "Node isqrt includes an attribute \"numIterations\" of 65, outside the supported range [1,64]"},
      {"Goldschmidt 0 iterations", [] { return refusalGoldschmidt(0); },
       "Node isqrt includes an attribute \"numIterations\" of 0, outside the supported range [1,64]"},
      {"Goldschmidt -1 iterations", [] { return refusalGoldschmidt(-1); },
       "Node isqrt includes an attribute \"numIterations\" of -1, outside the supported range [1,64]"},
  };
  return rows;
}

// refusalReadInChild reads bytes and exits 0 on a clean refusal: a division by zero kills the
// child instead of the test program.
void refusalReadInChild(const std::string& bytes)
{
  try {
    readOnnx(bytes);
  } catch (const std::runtime_error&) {
    std::fprintf(stderr, "refused cleanly\n");
    std::_Exit(0);
  } catch (...) {
    std::_Exit(2);
  }
  std::_Exit(1);
}

TEST(OnnxRefusals, EachRefusalNamesTheNodeAndTheAttribute)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const RefusalRow& row : refusalRows()) {
    SCOPED_TRACE(row.name);
    const std::string bytes = row.build().bytes();
    EXPECT_EXIT(refusalReadInChild(bytes), testing::ExitedWithCode(0), "refused cleanly");
    testing::internal::CaptureStdout();
    EXPECT_EQ(errorOf<std::runtime_error>([&] { readOnnx(bytes); }), row.message);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
}

TEST(OnnxRefusals, TheNeighbouringFormsStayAcceptedAndCompute)
{
  // The pads of a Pad operator count in the averages whatever count_include_pad says, and the
  // reading prints nothing; two pools may read one Pad; 64 iterations remain allowed.
  B twoPools = refusalPadded();
  refusalPool(twoPools, "p", "a");
  refusalPool(twoPools, "p", "c", "pool2");
  twoPools.node("Add", {"a", "c"}, {"y"});
  B included = refusalImage();
  auto& pool = refusalPool(included, "x", "y");
  setInts(pool, "pads", {1, 1, 1, 1});
  setInt(pool, "count_include_pad", 1);
  B zeroPads = refusalPadded();
  setInt(refusalPool(zeroPads, "p", "y"), "count_include_pad", 0);
  for (auto* b : {&twoPools, &included, &zeroPads}) {
    testing::internal::CaptureStdout();
    TensorCircuit tc = readOnnx(b->bytes());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    DoubleTensor x;
    x.init({1, 1, 8, 8}, 1.0);
    // Windows of the padded image: a corner holds one input, an edge two, the inside four.
    const std::vector<double> flat = forwardPlain(tc, x).getFlattened();
    ASSERT_EQ(flat.size(), std::size_t{25});
    const double factor = b == &twoPools ? 2 : 1;
    EXPECT_EQ(flat[0], 0.25 * factor);
    EXPECT_EQ(flat[1], 0.5 * factor);
    EXPECT_EQ(flat[6], 1.0 * factor);
  }

  B most = refusalGoldschmidt(PolyApproxNode::MAX_GOLDSCHMIDT_ITERATIONS);
  TensorCircuit tc = readOnnx(most.bytes());
  EXPECT_EQ(dynamic_cast<const PolyApproxNode&>(tc.getNode(1)).numIterations, 64);
  DoubleTensor x;
  x.init({1, 4}, 0.25);
  EXPECT_NEAR(forwardPlain(tc, x).at(0, 0), 2.0, 1e-12);
}

} // namespace
} // namespace orvane::test
