/*
 * Pins the wording of the ONNX importer's refusals and the values its tensor decoder produces.
 * Most cases are table rows: a row takes the partial model from image() or vector(), or an empty
 * builder, adds nodes with one defect, and the first test serialises it, reads it back and
 * compares the whole error text. The later tests cover unreadable files and streams, the epsilon
 * of batch normalisation, and OnnxTensorDecoder called directly without a graph. Texts are
 * compared exactly, so rewording an importer message means changing its row here too.
 */
#include "H5TestFiles.h"
#include "OnnxTestUtils.h"
#include "common/ErrorText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>

namespace orvane::test {
namespace {

using B = OnnxModelBuilder;
using T = orvane_onnx::TensorProto;

// image returns a builder with the input x [1,1,4,4], the 1x1 filter f and the output "y".
B image()
{
  // No node is added here, so a row has to supply whatever produces "y" unless that absence is
  // irrelevant to the refusal it expects. The input holds 16 values, the number the Reshape rows
  // reckon with.
  B b;
  b.input("x", {1, 1, 4, 4}).output("y").initializer("f", {1, 1, 1, 1}, {2.0});
  return b;
}

// vector returns a builder with the input x [1,3], the output "y" and the initializers W [3,2],
// V [2,3], s = 2 and z [3] holding a zero.
B vector()
{
  // As in image(), the graph has no nodes yet. The empty dimension list makes s a true scalar,
  // while z has one dimension, a difference several rows depend on.
  B b;
  b.input("x", {1, 3}).output("y").initializer("s", {}, {2.0});
  b.initializer("W", {3, 2}, {1, 2, 3, 4, 5, 6}).initializer("V", {2, 3}, {1, 2, 3, 4, 5, 6});
  b.initializer("z", {3}, {1, 0, 2});
  return b;
}

// Adds a Conv node over the filter f and returns a reference to it inside b, so a row can attach
// one more attribute. The kernel_shape is already set, so a row that needs another one builds its
// own node.
orvane_onnx::NodeProto& conv(B& b, const std::string& in, const std::string& out)
{
  orvane_onnx::NodeProto& n = b.node("Conv", {in, "f"}, {out}, "conv");
  setInts(n, "kernel_shape", {1, 1});
  return n;
}

// The builder is made only when the test calls build, and it is returned by value, so no row can
// affect the model of another.
struct OnnxMessageRow
{
  std::string name;
  std::function<B()> build;
  std::string message; // the full text
};

// The table is a function-local static, built on the first call and shared afterwards, so the
// returned reference stays valid for the rest of the run. Rows are grouped by operator family.
const std::vector<OnnxMessageRow>& onnxMessageRows()
{
  static const std::vector<OnnxMessageRow> rows = {
      // The walk, the graph input and output, names and tensors.
      {"unsupported operators",
       [] {
         // Relu occurs twice and before Erf, but the expected list names each type once and in
         // alphabetical order. Advice follows only for the types that have some, so Erf gets none.
         B b = vector();
         b.node("Relu", {"x"}, {"a"});
         b.node("Erf", {"a"}, {"c"});
         b.node("Relu", {"c"}, {"y"});
         return b;
       },
       "Neural network initialization from ONNX encountered the following currently-unsupported operator type(s): "
       "Erf, Relu: Relu has no encrypted form, use a polynomial activation or a square instead"},
      {"operators with an encrypted alternative",
       [] {
         // Three types with advice: the hints are joined by semicolons and follow the sorted order
         // of the names, not the order of the nodes.
         B b = vector();
         b.node("Sigmoid", {"x"}, {"a"});
         b.node("Tanh", {"a"}, {"c"});
         b.node("Softmax", {"c"}, {"y"});
         return b;
       },
       "Neural network initialization from ONNX encountered the following currently-unsupported operator type(s): "
       "Sigmoid, Softmax, Tanh: Sigmoid has no encrypted form, use a polynomial activation or a square instead; "
       "Softmax has no encrypted form, apply it after decryption; Tanh has no encrypted form, use a polynomial "
       "activation or a square instead"},
      {"max pooling",
       [] {
         B b = image();
         b.node("MaxPool", {"x"}, {"y"});
         return b;
       },
       "Neural network initialization from ONNX encountered the following currently-unsupported operator type(s): "
       "MaxPool: MaxPool has no encrypted form, use AveragePool instead"},
      {"input is an initializer",
       [] {
         // An initializer with the name of the only graph input turns that input into a weight,
         // leaving no real input. Nothing produces y either, yet the input is what gets reported,
         // so that check comes first.
         B b = vector();
         b.initializer("x", {1, 3}, {1, 2, 3});
         return b;
       },
       "NN with a single non-initializer input only is supported. Received NN with multiple inputs and no "
       "non-initializer inputs"},
      {"two inputs",
       [] {
         // The names in the message are sorted: a is declared after x but is listed before it.
         B b = vector();
         b.input("a", {1, 3});
         b.node("Add", {"x", "a"}, {"y"});
         return b;
       },
       "NN with a single non-initializer input only is supported. Received NN with multiple non-initializer inputs "
       "(for example, a and x)"},
      {"1-D input",
       [] {
         // A shape of [3] has no separate batch dimension, so it is refused before the lack of
         // nodes matters.
         B b;
         b.input("x", {3}).output("y");
         return b;
       },
       "Expecting the NN input to be at least 2D"},
      {"unknown attribute",
       [] {
         // The space before the closing quote is part of the expected text, and the exact
         // comparison needs it.
         B b = vector();
         setInt(b.node("Add", {"x", "s"}, {"y"}, "add"), "foo", 1);
         return b;
       },
       "Node add includes an unknown attribute: \"foo \""},
      {"three inputs",
       [] {
         B b = vector();
         b.node("Add", {"x", "s", "s"}, {"y"}, "add");
         return b;
       },
       "Expecting Add operator to have 2 input(s), 3 found"},
      {"two outputs of a node",
       [] {
         B b = vector();
         b.node("Neg", {"x"}, {"y", "w"}, "neg");
         return b;
       },
       "Expecting Neg operator to have 1 output(s), 2 found"},
      {"values short of the shape",
       [] {
         // The shape [2,3] calls for 2 * 3 = 6 values and 5 are given. The MatMul shapes do not
         // fit either, but the tensor is reported, so its values are checked before the product
         // is.
         B b = vector();
         b.initializer("A", {2, 3}, {1, 2, 3, 4, 5});
         b.node("MatMul", {"x", "A"}, {"y"});
         return b;
       },
       "Error when parsing tensor: tensor declares a shape with 6 values but the actual number of values found is 5"},
      {"no graph output",
       [] {
         // Drops the output that vector() declared. The node still produces y, so only the
         // declaration is missing.
         B b = vector();
         b.graph().clear_output();
         b.node("MatMul", {"x", "W"}, {"y"});
         return b;
       },
       "NN with a single output only is supported. Received NN with 0 outputs"},
      {"two graph outputs",
       [] {
         // The second output names the initializer z, but the refusal rests on the count of 2
         // alone.
         B b = vector();
         b.output("z");
         b.node("MatMul", {"x", "W"}, {"y"});
         return b;
       },
       "NN with a single output only is supported. Received NN with 2 outputs"},
      {"a dead branch",
       [] {
         // The convolution reads x but nothing consumes its result, while y is computed by another
         // path. The message gives the layer kind, Convolution, followed by the node name, not the
         // operator type Conv.
         B b = image();
         conv(b, "x", "unused");
         b.node("Mul", {"x", "x"}, {"y"});
         return b;
       },
       "Node Convolution (conv) does not lead to the NN output y"},
      {"output is a weight",
       [] {
         // Here y is s * s, made from weights alone, so it would be the same for any input. The
         // MatMul gives x a consumer, but its result m does not reach y.
         B b = vector();
         b.node("MatMul", {"x", "W"}, {"m"});
         b.node("Mul", {"s", "s"}, {"y"});
         return b;
       },
       "The NN output y is a weight, it does not depend on the NN input"},
      {"output is unknown",
       [] {
         // The declared output is renamed after the builder made it, so the MatMul result y no
         // longer matches it.
         B b = vector();
         b.graph().mutable_output(0)->set_name("nope");
         b.node("MatMul", {"x", "W"}, {"y"});
         return b;
       },
       "The NN output nope is not produced by the graph"},
      {"a node reads its own output",
       [] {
         B b = vector();
         b.node("Add", {"x", "y"}, {"y"}, "add");
         return b;
       },
       "Node add of type Add reads y before any node produces it: the graph must be acyclic and sorted"},
      {"an output named twice",
       [] {
         // Both nodes are valid on their own. The second is refused because a name may be produced
         // only once; otherwise a later reader of y would be ambiguous.
         B b = vector();
         b.node("Neg", {"x"}, {"y"}, "n1");
         b.node("Neg", {"x"}, {"y"}, "n2");
         return b;
       },
       "Node n2 of type Neg produces y, a name the graph already holds"},
      {"input dim beyond int",
       [] {
         // 2^40 does not fit the int range used for dimensions. The same limit applies to
         // initializers, but here the message speaks of an input.
         B b;
         b.input("x", {1, int64_t{1} << 40}).output("y");
         b.node("Neg", {"x"}, {"y"});
         return b;
       },
       "Input x declares dimension 1 of size 1099511627776, outside [0,2147483647]"},
      // Element-wise arithmetic.
      {"two non-scalar weights",
       [] {
         // W is [3,2] and V is [2,3], both weights and neither a scalar. The sum is refused
         // although its result would only be combined with x afterwards.
         B b = vector();
         b.node("Add", {"W", "V"}, {"a"});
         b.node("Add", {"x", "a"}, {"y"});
         return b;
       },
       "Performing binary operation on two weights tensors (W and V) where at least one is non-scalar is not "
       "supported"},
      {"Pow 2.5",
       [] {
         // The exponent is printed with six decimals, which is why 2.5 appears as 2.500000.
         B b = vector();
         b.initializer("e", {}, {2.5});
         b.node("Pow", {"x", "e"}, {"y"});
         return b;
       },
       "Pow operator should have a positive integer exponent, 2.500000 found"},
      {"Pow -1",
       [] {
         // A whole number is not enough: -1 passes as an integer but fails the demand for a
         // positive one.
         B b = vector();
         b.initializer("e", {}, {-1});
         b.node("Pow", {"x", "e"}, {"y"});
         return b;
       },
       "Pow operator should have a positive integer exponent, -1.000000 found"},
      {"Div by 0",
       [] {
         // The node has no name, so the message calls it Div_1, the operator type and its position
         // in the graph counted from 1. The test for zero has a tolerance, so a divisor within
         // 1e-10 of zero would be refused with the same text.
         B b = vector();
         b.initializer("zero", {}, {0});
         b.node("Div", {"x", "zero"}, {"y"});
         return b;
       },
       "Node Div_1 of type Div divides by zero, whose value 0.000000 is zero or within 1e-10 of it: the divisor must "
       "be a non-zero scalar"},
      {"Div by data",
       [] {
         // The divisor is looked up among the weight tensors. Since x is encrypted data and not a
         // weight, the failure shows up as a missing tensor and not as a message about division.
         B b = vector();
         b.node("Div", {"x", "x"}, {"y"});
         return b;
       },
       "No tensor exists under the name x"},
      {"Reciprocal of data",
       [] {
         B b = vector();
         b.node("Reciprocal", {"x"}, {"y"});
         return b;
       },
       "Reciprocal operator is only supported on weights, cannot apply it on data item x"},
      {"Reciprocal of a zero",
       [] {
         // z holds 1, 0, 2, so a single zero among valid values is enough for refusal. The Mul
         // makes y depend on x, which keeps the output checks from being the cause.
         B b = vector();
         b.node("Reciprocal", {"z"}, {"r"});
         b.node("Mul", {"x", "r"}, {"y"});
         return b;
       },
       "Cannot apply element-wise inverse on a tensor with zero values"},
      // Convolution, pooling and padding.
      {"Conv auto_pad",
       [] {
         B b = image();
         setString(conv(b, "x", "y"), "auto_pad", "SAME_UPPER");
         return b;
       },
       "Node conv includes an attribute \"auto_pad\" for which the only value currently supported is \"NOTSET\", "
       "value given: SAME_UPPER"},
      {"Conv dilations",
       [] {
         B b = image();
         setInts(conv(b, "x", "y"), "dilations", {2, 2});
         return b;
       },
       "Node conv includes an attribute \"dilations\" for which the only value currently supported is [1,1], value "
       "given: [2,2]"},
      {"Conv kernel of 3",
       [] {
         // Built without conv(), which would already have set a kernel_shape of two integers.
         // Three integers would describe a 3-D kernel, while the layer is 2-D.
         B b = image();
         setInts(b.node("Conv", {"x", "f"}, {"y"}, "conv"), "kernel_shape", {1, 1, 1});
         return b;
       },
       "Conv2D layer kernel_shape should contain 2 integers, 3 found"},
      {"Conv filters of a Constant",
       [] {
         // The filter is complete and valid, with four dimensions of 1 and therefore one value,
         // but it comes from a Constant node instead of an initializer. The refusal is thus about
         // where the filter comes from, not its content.
         B b = image();
         auto& c = addAttribute(b.node("Constant", {}, {"cf"}), "value", orvane_onnx::AttributeProto::TENSOR);
         c.mutable_t()->set_data_type(T::DOUBLE);
         for (int d = 0; d < 4; ++d)
           c.mutable_t()->add_dims(1);
         c.mutable_t()->add_double_data(1);
         setInts(b.node("Conv", {"x", "cf"}, {"y"}, "conv"), "kernel_shape", {1, 1});
         return b;
       },
       "No tensor exists under the name cf"},
      {"Pad before Conv",
       [] {
         B b = image();
         // ONNX lists the padding at the start of all axes first, then at the end of all axes.
         // These values leave batch and channel alone and add 1 on each side of height and width,
         // turning 4x4 into 6x6.
         b.ints("pads", {0, 0, 1, 1, 0, 0, 1, 1});
         b.node("Pad", {"x", "pads"}, {"p"});
         conv(b, "p", "y");
         return b;
       },
       "Pad operator must be followed by an AveragePool operator"},
      {"Pad consumed by nothing",
       [] {
         // The Pad result is itself the graph output, so the search for the node that consumes y
         // finds none.
         B b = image();
         b.ints("pads", {0, 0, 1, 1, 0, 0, 1, 1});
         b.node("Pad", {"x", "pads"}, {"y"});
         return b;
       },
       "Node with input name y not found"},
      {"Pad of a non-zero float value",
       [] {
         // The pads and the AveragePool that follows are acceptable, so only the fill value of 1
         // can cause the refusal. The message ends with the shared advice constant, so its wording
         // is kept in one place.
         B b = image();
         b.ints("pads", {0, 0, 1, 1, 0, 0, 1, 1});
         setFloat(b.node("Pad", {"x", "pads"}, {"p"}, "pad"), "value", 1.0f);
         setInts(b.node("AveragePool", {"p"}, {"y"}), "kernel_shape", {2, 2});
         return b;
       },
       "Node pad includes an attribute \"value\" for which the only value currently supported is 0, value given: "
       "1.000000; " +
           ONNX_NON_ZERO_PAD_ADVICE},
      {"Pad on channels",
       [] {
         // The second number is the padding before the channel axis. It is 1 here, which is enough
         // for refusal even though the matching end value is 0.
         B b = image();
         b.ints("pads", {0, 1, 1, 1, 0, 0, 1, 1});
         b.node("Pad", {"x", "pads"}, {"p"});
         setInts(b.node("AveragePool", {"p"}, {"y"}), "kernel_shape", {2, 2});
         return b;
       },
       "Pad operator pads should contain 0 padding for the channels and batch dimensions, received "
       "[0,1,1,1,0,0,1,1]"},
      {"Pad and AveragePool pads",
       [] {
         // Both nodes ask for padding. The four numbers quoted for the Pad are its height and
         // width entries, with batch and channel left out. A single non-zero entry in the pool's
         // own pads is enough for the conflict.
         B b = image();
         b.ints("pads", {0, 0, 1, 1, 0, 0, 1, 1});
         b.node("Pad", {"x", "pads"}, {"p"});
         auto& pool = b.node("AveragePool", {"p"}, {"y"});
         setInts(pool, "kernel_shape", {2, 2});
         setInts(pool, "pads", {1, 0, 0, 0});
         return b;
       },
       "AveragePooling2D layer cannot specify non-zero pads if previous Pad operator specifies non-zero pads, received "
       "pads of [1,0,0,0] in AveragePooling2D layer and pads of [1,1,1,1] in previous Pad operator"},
      {"AveragePool count_include_pad 0",
       [] {
         // With padding left out of the count, the divisor would change with the position: a 2x2
         // window at a padded corner covers one real value and would divide by 1 instead of 4.
         // Only the fixed divisor, a value of 1 for this attribute, is accepted.
         B b = image();
         auto& pool = b.node("AveragePool", {"x"}, {"y"}, "pool");
         setInts(pool, "kernel_shape", {2, 2});
         setInts(pool, "pads", {1, 1, 1, 1});
         setInt(pool, "count_include_pad", 0);
         return b;
       },
       "Node pool includes an attribute \"count_include_pad\" for which the only value currently supported is 1, "
       "value given: 0"},
      // Dense, matrix, normalisation and concatenation.
      {"Gemm transA",
       [] {
         B b = vector();
         setInt(b.node("Gemm", {"x", "W"}, {"y"}, "gemm"), "transA", 1);
         return b;
       },
       "Node gemm includes an attribute \"transA\" for which the only value currently supported is 0, value given: 1"},
      {"Gemm 1-D weights",
       [] {
         // z has the right length for x but only one dimension, and the dense layer expects a 2-D
         // weight matrix.
         B b = vector();
         b.node("Gemm", {"x", "z"}, {"y"});
         return b;
       },
       "Dense layer weights is expected to have 2D shape, while shape is 1D"},
      {"MatMul by a scalar",
       [] {
         B b = vector();
         b.node("MatMul", {"x", "s"}, {"y"});
         return b;
       },
       "Performing MatMul operation involving a scalar weight (s) is not supported"},
      {"MatMul of two weights",
       [] {
         // The shapes are compatible: [3,2] times [2,3] gives [3,3], which could be added to x.
         // The row therefore fails only because both factors are weights.
         B b = vector();
         b.node("MatMul", {"W", "V"}, {"m"});
         b.node("Add", {"x", "m"}, {"y"});
         return b;
       },
       "Performing MatMul operation on two non-scalar weights tensors (W and V) is not supported"},
      {"BatchNormalization of 4 inputs",
       [] {
         // ONNX defines the inputs as data, scale, bias, mean and variance; the last one is left
         // out.
         B b = vector();
         b.node("BatchNormalization", {"x", "z", "z", "z"}, {"y"});
         return b;
       },
       "Expecting BatchNormalization operator to have 5 input(s), 4 found"},
      {"Concat of data and a weight",
       [] {
         // The weight is named first in the message, although the node lists x first.
         B b = vector();
         setInt(b.node("Concat", {"x", "W"}, {"y"}), "axis", 1);
         return b;
       },
       "Performing Concat operation between a weight and a non-weight tensors (W and x) is not supported"},
      {"Flatten axis 2",
       [] {
         // For the shape [1,1,4,4], axis 1 and axis 2 would both give [1,16]. The attribute value
         // alone is refused, without comparing results.
         B b = image();
         setInt(b.node("Flatten", {"x"}, {"y"}, "flat"), "axis", 2);
         return b;
       },
       "Node flat includes an attribute \"axis\" for which the only value currently supported is 1, value given: 2"},
      // Shape operators.
      {"Reshape of the batch",
       [] {
         // The -1 is resolved before the batch check: 16 values over a first dimension of 2 leave
         // 8, so the message shows [2,8] and not [2,-1].
         B b = image();
         b.ints("shape", {2, -1});
         b.node("Reshape", {"x", "shape"}, {"y"});
         return b;
       },
       "Cannot reshape into shape [2,8]. The shape has batch size of 2 while the batch size of the model input is 1. "
       "The batch size must not be manipulated"},
      {"Reshape with two -1",
       [] {
         B b = image();
         b.ints("shape", {1, -1, -1});
         b.node("Reshape", {"x", "shape"}, {"y"});
         return b;
       },
       "Cannot reshape into shape [1,-1,-1], shape must include positive values only, with the exception of an "
       "optional single -1 value"},
      {"Reshape slots",
       [] {
         // 1 * 7 gives 7 slots, and 16 is not a multiple of 7, so no whole number can stand in for
         // the -1.
         B b = image();
         b.ints("shape", {1, 7, -1});
         b.node("Reshape", {"x", "shape"}, {"y"});
         return b;
       },
       "Cannot reshape into shape [1,7,-1]. The new shape defines 7 slots and a \"-1\" value, while the original "
       "shape has 16 slots. No integer value can replace the \"-1\" value such that the new shape has the same "
       "number of slots."},
      {"Reshape to 2.5",
       [] {
         // The shape is given as a floating-point initializer, so a fractional entry is possible
         // and has to be caught when it is turned into integers.
         B b = image();
         b.initializer("shape", {2}, {1, 2.5});
         b.node("Reshape", {"x", "shape"}, {"y"}, "r");
         return b;
       },
       "Parsing shape for node r encountered a value of 2.500000 which is not an integer"},
      {"Squeeze without axes",
       [] {
         // ONNX lets Squeeze omit its axes and then drops the dimensions of size 1. The importer
         // wants them stated, either as a second input or as an attribute.
         B b = image();
         b.node("Squeeze", {"x"}, {"y"}, "sq");
         return b;
       },
       "Parsing axes for node sq failed: could not detect the desired element either as a separate input or as an "
       "attribute of the node"},
      {"Unsqueeze of no axes",
       [] {
         // An INT64 tensor of shape [0] is a well-formed empty list, built by hand because it
         // carries no values. It gets as far as the layer, which refuses it for having nothing to
         // insert.
         B b = image();
         b.graph().add_initializer()->CopyFrom([] {
           T t;
           t.set_name("none");
           t.set_data_type(T::INT64);
           t.add_dims(0);
           return t;
         }());
         b.node("Unsqueeze", {"x", "none"}, {"y"});
         return b;
       },
       "Unsqueeze layer axes should not be empty"},
      {"Transpose without perm",
       [] {
         // ONNX reverses the dimensions when perm is absent; here the attribute is required
         // instead.
         B b = image();
         b.node("Transpose", {"x"}, {"y"}, "tr");
         return b;
       },
       "Node tr is missing an attribute perm"},
      {"Slice step 2",
       [] {
         B b = image();
         b.ints("st", {0}).ints("en", {2}).ints("ax", {2}).ints("sp", {2});
         b.node("Slice", {"x", "st", "en", "ax", "sp"}, {"y"});
         return b;
       },
       "Slice operator is currently supported only with steps equal 1, 2 received"},
      {"Slice of the batch",
       [] {
         // This row needs its own model because the batch has to hold two samples. The slice [1,2)
         // on axis 0 would keep only the second one.
         B b;
         b.input("x", {2, 3}).output("y").ints("st", {1}).ints("en", {2}).ints("ax", {0});
         b.node("Slice", {"x", "st", "en", "ax"}, {"y"});
         return b;
       },
       "Cannot slice along a batch dimension (0) unless a model-specified fixed batch size is effective."},
      // PolyApprox and reductions.
      {"PolyApprox degree",
       [] {
         // The function is a valid string attribute, so degree is the one that is refused, with
         // the same trailing space as in the unknown attribute row above.
         B b = vector();
         auto& n = b.node("PolyApprox", {"x"}, {"y"}, "pa");
         setString(n, "function", "relu");
         setInt(n, "degree", 3);
         return b;
       },
       "Node pa includes an unknown attribute: \"degree \""},
      {"PolyApprox without numIterations",
       [] {
         B b = vector();
         auto& n = b.node("PolyApprox", {"x"}, {"y"}, "pa");
         setString(n, "function", "1/sqrt");
         setString(n, "approximationMethod", "goldschmidt");
         return b;
       },
       "Node pa is missing an attribute numIterations"},
      {"PolyApprox function of two strings",
       [] {
         // Uses the STRINGS attribute type, which can hold a list. Two names leave it open which
         // function is meant, so the count has to be exactly one.
         B b = vector();
         auto& n = b.node("PolyApprox", {"x"}, {"y"}, "pa");
         auto& f = addAttribute(n, "function", orvane_onnx::AttributeProto::STRINGS);
         f.add_strings("relu");
         f.add_strings("gelu");
         return b;
       },
       "Attribute function of node pa contains an array of 2 strings, while exactly one string is expected."},
      {"ReduceSum of two axes",
       [] {
         B b = image();
         setInts(b.node("ReduceSum", {"x"}, {"y"}), "axes", {1, 2});
         return b;
       },
       "Reduce layer axes should contain a single integer, 2 found"},
      {"ReduceSum keepdims 2",
       [] {
         // The attribute is a flag stored as an integer, so 2 is refused instead of being read as
         // true. The axes are valid, which isolates the cause.
         B b = image();
         auto& n = b.node("ReduceSum", {"x"}, {"y"});
         setInts(n, "axes", {1});
         setInt(n, "keepdims", 2);
         return b;
       },
       "Node ReduceSum_1 includes an attribute \"keepdims\" of 2, outside the supported range [0,1]"},
      {"ReduceMean of an initializer",
       [] {
         // The reduction treats its input as data. W is a weight, so the lookup of its state as a
         // data item fails.
         B b = vector();
         setInts(b.node("ReduceMean", {"W"}, {"y"}), "axes", {1});
         return b;
       },
       "Expecting coefficients state object to exist for data item named W"},
      // Constant and renaming operators.
      {"Cast of data to INT64",
       [] {
         // On data, a cast is accepted only to the two floating-point types listed. INT64 has the
         // type number 7, the number shown at the end of the message.
         B b = vector();
         setInt(b.node("Cast", {"x"}, {"y"}), "to", T::INT64);
         return b;
       },
       "Orvane only supports Cast operator on a non-weight with \"to\" attribute that specifies casting into "
       "onnx.TensorProto.FLOAT (1) or onnx.TensorProto.DOUBLE (11), a value of 7 given"},
      {"Cast of a weight to FLOAT16",
       [] {
         // On weights the list of target types is longer and includes integers, but FLOAT16, type
         // number 10, is not among them.
         B b = vector();
         setInt(b.node("Cast", {"z"}, {"c"}), "to", T::FLOAT16);
         b.node("Mul", {"x", "c"}, {"y"});
         return b;
       },
       "Cast operator \"to\" attribute encountered data type 10 that is not supported. Expecting one of the "
       "following types: onnx.TensorProto.FLOAT (1), TensorProto.DOUBLE (11), TensorProto.BOOL (9), "
       "TensorProto.UINT8 (2), TensorProto.INT8 (3), TensorProto.UINT16 (4), TensorProto.INT16 (5), "
       "TensorProto.UINT32 (12), TensorProto.INT32 (6), TensorProto.UINT64 (13), TensorProto.INT64 (7)"},
      {"Constant without a tensor",
       [] {
         // The attribute is declared as a tensor but never filled, so its data type keeps the
         // protobuf default of 0, which is what the message quotes.
         B b = vector();
         addAttribute(b.node("Constant", {}, {"c"}), "value", orvane_onnx::AttributeProto::TENSOR);
         b.node("Mul", {"x", "c"}, {"y"});
         return b;
       },
       "Bad data type 0 for a tensor. Expecting one of the following types: onnx.TensorProto.FLOAT (1), "
       "TensorProto.DOUBLE (11), TensorProto.BOOL (9), TensorProto.UINT8 (2), TensorProto.INT8 (3), "
       "TensorProto.UINT16 (4), TensorProto.INT16 (5), TensorProto.UINT32 (12), TensorProto.INT32 (6), "
       "TensorProto.UINT64 (13), TensorProto.INT64 (7)"},
      {"Expand of data",
       [] {
         B b = vector();
         b.ints("shape", {2, 3});
         b.node("Expand", {"x", "shape"}, {"y"});
         return b;
       },
       "Expand operator is only supported on weights, cannot apply it on data item x"},
      {"Expand to a zero",
       [] {
         // The operand z is a weight, so the row passes the check of the previous one and reaches
         // the check of the shape values.
         B b = vector();
         b.ints("shape", {2, 0});
         b.node("Expand", {"z", "shape"}, {"e"});
         b.node("Mul", {"x", "e"}, {"y"});
         return b;
       },
       "Expand operator shape must include positive values for all dimension sizes, a shape of [2,0] received"},
      {"Gather of data",
       [] {
         // Only x is data; idx is a weight. Both have to be weights, and the message names both
         // without saying which one fails.
         B b = vector();
         b.ints("idx", {0});
         b.node("Gather", {"x", "idx"}, {"y"});
         return b;
       },
       "Gather operator is only supported on data and indices which are weights, cannot apply it on data and "
       "indices associated with data items x and idx"},
      {"Shape start 2 end 2",
       [] {
         // Shape returns the dimensions from start up to but not including end, so 2 to 2 selects
         // nothing. For this input, 2 to 4 would select [4,4].
         B b = image();
         auto& n = b.node("Shape", {"x"}, {"sh"});
         setInt(n, "start", 2);
         setInt(n, "end", 2);
         b.node("Reshape", {"x", "sh"}, {"y"});
         return b;
       },
       "Node Shape_1 of type Shape selects no dimension of x: start 2 is not below end 2"},
  };
  return rows;
}

// Each model goes through its serialised form, so the parser sees bytes as it would from a file. A
// model that is accepted yields the marker "<no exception>", which differs from every expected
// text and so fails its row.
TEST(OnnxMessages, EveryRefusalNamesItsCause)
{
  for (const OnnxMessageRow& row : onnxMessageRows()) {
    SCOPED_TRACE(row.name);
    const std::string bytes = row.build().bytes();
    EXPECT_EQ(errorOf<std::runtime_error>([&] { readOnnx(bytes); }), row.message);
  }
}

// An empty or cut model file is refused as such, naming the file: an empty file used to parse as a
// model of nothing and be refused for having no input.
TEST(OnnxMessages, FilesThatCannotBeRead)
{
  TensorCircuit tc;
  // The open failure is reported with the reason from the system, and no parsing is attempted.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { NeuralNetOnnxParser("/nonexistent/model.onnx", false, tc); }),
            "Failed to open file /nonexistent/model.onnx: No such file or directory");
  const std::string damaged = "the protobuf message is truncated or damaged, not a whole ONNX model";
  // These two cases read from memory, so the messages carry no path and speak of a stream. The
  // rows below go through a file and expect its path in the text.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { readOnnx(std::string("\x0a\xff\x01", 3)); }),
            "Failed to parse ONNX model: " + damaged);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { readOnnx(""); }), "Failed to parse ONNX model: the stream is empty");
  const std::string model = readOnnxFile("plain_cnn.onnx");
  // The reason is only the tail of the message; the loop puts the fixed prefix and the path in
  // front of it.
  struct Row
  {
    const char* name;
    std::string bytes;
    std::string reason;
  };
  const Row rows[] = {
      {"empty", "", "the file is empty"},
      {"cut in the middle", model.substr(0, model.size() / 2), damaged},
      {"cut 5 bytes short", model.substr(0, model.size() - 5), damaged},
      {"a prefix of 3 bytes", std::string("\x0a\xff\x01", 3), damaged},
  };
  const ScopedTempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = dir.file("model.onnx");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the parser opens it. Truncation matters because each row reuses the same path.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << row.bytes;
    TensorCircuit circuit;
    EXPECT_EQ(errorOf<std::runtime_error>([&] { NeuralNetOnnxParser(path, false, circuit); }),
              "Failed to parse ONNX model " + path + ": " + row.reason);
    // A refused file must leave the circuit without nodes, not with a partly built model.
    EXPECT_EQ(circuit.getNumNodes(), 0);
  }
}

// Zero, NaN and both infinities are all refused with the same text, although it mentions only
// zero. The value 1e-3 is the counterexample that must be accepted.
TEST(OnnxMessages, BatchNormalizationEpsilon)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (double eps : {0.0, nan, inf, -inf, 1e-3}) {
    SCOPED_TRACE(eps);
    B b = vector();
    // Scale and variance are ones, bias and mean are zeros, each with 3 entries to match x. These
    // inputs are valid, so epsilon is the only possible cause of a refusal.
    b.initializer("one", {3}, {1, 1, 1}).initializer("zero", {3}, {0, 0, 0});
    setFloat(b.node("BatchNormalization", {"x", "one", "zero", "zero", "one"}, {"y"}), "epsilon",
             static_cast<float>(eps));
    const std::string error = errorOf<std::runtime_error>([&] { readOnnx(b.bytes()); });
    // The comparison uses the double from the list, not the float stored in the node, so 1e-3
    // matches exactly. NaN compares unequal and falls into the refusal branch.
    EXPECT_EQ(error, eps == 1e-3 ? "<no exception>"
                                 : "Batch normalization layer epsilon attribute should contain a non-zero float value");
  }
}

// Calls the decoder directly in three stages: raw bytes for each supported type, then the typed
// protobuf fields, then tensors that must be refused.
TEST(OnnxMessages, DecodingOfEveryType)
{
  struct Row
  {
    int type;
    std::string raw; // little-endian bytes of the values 1 and -2 (or 254 when unsigned)
    std::vector<double> expected;
  };
  // Both arguments must have the same type, since the buffer is twice the size of the first. The
  // bytes are copied in host order, which matches the expected little-endian order only on a
  // little-endian machine.
  const auto bytesOf = [](auto a, auto b) {
    std::string s(sizeof(a) * 2, '\0');
    std::memcpy(s.data(), &a, sizeof(a));
    std::memcpy(s.data() + sizeof(a), &b, sizeof(b));
    return s;
  };
  // Several second values would come out wrong if read with the wrong sign or width: 254 as a
  // signed byte is -2, 4000000000 exceeds the int32 range, and 2^40 needs more than 32 bits yet is
  // exact in a double.
  const std::vector<Row> rows = {
      {T::FLOAT, bytesOf(1.0f, -2.5f), {1, -2.5}},
      {T::UINT8, bytesOf(uint8_t{1}, uint8_t{254}), {1, 254}},
      {T::INT8, bytesOf(int8_t{1}, int8_t{-2}), {1, -2}},
      {T::UINT16, bytesOf(uint16_t{1}, uint16_t{65534}), {1, 65534}},
      {T::INT16, bytesOf(int16_t{1}, int16_t{-2}), {1, -2}},
      {T::INT32, bytesOf(int32_t{1}, int32_t{-2}), {1, -2}},
      {T::INT64, bytesOf(int64_t{1}, int64_t{-2}), {1, -2}},
      {T::BOOL, bytesOf(uint8_t{1}, uint8_t{0}), {1, 0}},
      {T::DOUBLE, bytesOf(1.0, -2.25), {1, -2.25}},
      {T::UINT32, bytesOf(uint32_t{1}, uint32_t{4000000000u}), {1, 4e9}},
      {T::UINT64, bytesOf(uint64_t{1}, uint64_t{1} << 40), {1, 1099511627776.0}},
  };
  // One extra byte is appended only where elements are wider than one byte. For the one-byte
  // types, whose raw string has length 2, it would be a complete third element and contradict the
  // declared shape.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    T t;
    t.set_data_type(row.type);
    t.add_dims(2);
    // A trailing partial element is ignored.
    t.set_raw_data(row.raw.size() > 2 ? row.raw + "\x07" : row.raw);
    DoubleTensor out;
    OnnxTensorDecoder::decode(t, out, "t");
    EXPECT_EQ(out.getFlattened(false), row.expected);
  }

  // Typed fields win over raw bytes; INT8 values in int32_data are not read.
  T typed;
  typed.set_data_type(T::FLOAT);
  typed.add_dims(2);
  typed.add_dims(3);
  for (float v : {1.f, 2.f, 3.f, 4.f, 5.f, 6.f})
    typed.add_float_data(v);
  // 24 bytes are exactly six floats, so the raw data would also fit the shape. Had it been
  // preferred, the elements checked below would be 0.
  typed.set_raw_data(std::string(24, '\0'));
  DoubleTensor matrix;
  OnnxTensorDecoder::decode(typed, matrix, "m");
  EXPECT_EQ(matrix.getShape(), (std::vector<int>{2, 3}));
  // Values fill the matrix row by row: position (1,0) is index 1 * 3 + 0 = 3, the fourth value,
  // and (0,2) is index 2, the third.
  EXPECT_EQ(matrix.at(1, 0), 4.0);
  EXPECT_EQ(matrix.at(0, 2), 3.0);
  // Pairs a data type with the protobuf field that carries it, so one loop can cover the typed
  // fields.
  struct Typed
  {
    int type;
    std::function<void(T&)> fill;
  };
  const std::vector<Typed> typedRows = {
      {T::INT32, [](T& x) { x.add_int32_data(-7); }},
      {T::INT64, [](T& x) { x.add_int64_data(-7); }},
      {T::DOUBLE, [](T& x) { x.add_double_data(-7); }},
      {T::UINT64, [](T& x) { x.add_uint64_data(7); }},
  };
  for (const Typed& row : typedRows) {
    SCOPED_TRACE(row.type);
    // No dimension is added, so the tensor is a scalar of order 0 holding one value.
    T t;
    t.set_data_type(row.type);
    row.fill(t);
    DoubleTensor scalar;
    OnnxTensorDecoder::decode(t, scalar, "s");
    EXPECT_EQ(scalar.order(), 0);
    // The absolute value lets one check serve all rows, since UINT64 cannot hold the -7 used by
    // the others.
    EXPECT_EQ(std::abs(scalar.at(0)), 7.0);
  }
  // The two values are in a field that is not read for this type, so the decoder counts 0 against
  // the 2 that the shape declares.
  T int8;
  int8.set_data_type(T::INT8);
  int8.add_dims(2);
  int8.add_int32_data(1);
  int8.add_int32_data(2);
  DoubleTensor ignored;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { OnnxTensorDecoder::decode(int8, ignored, "i"); }),
            "Error when parsing tensor: tensor declares a shape with 2 values but the actual number of values found "
            "is 0");
  T str;
  str.set_data_type(T::STRING);
  // Only the first 40 characters are compared, up to the start of the list of accepted types, so
  // this check does not depend on that list.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { OnnxTensorDecoder::decode(str, ignored, "s"); }).substr(0, 40),
            "Bad data type 8 for a tensor. Expecting ");
  // A shape of [2,0] calls for 0 values and none are given, so the counts agree. The refusal comes
  // from the zero dimension itself.
  T zero;
  zero.set_data_type(T::DOUBLE);
  zero.add_dims(2);
  zero.add_dims(0);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { OnnxTensorDecoder::decode(zero, ignored, "z"); }),
            "Tensor z has a dimension of size 0");
}

} // namespace
} // namespace orvane::test
