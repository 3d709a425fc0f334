// Files that the ONNX reader reads right, or refuses naming the node before they cost anything:
// the optional constant of Pad, a batch size the file leaves symbolic (dynamic_axes) carried into
// a Reshape that keeps it, windows bounded by the image they slide over, finite attributes, weights
// and folded coefficients, and refusals worded for the user where an internal check spoke before.

#include "OnnxTestUtils.h"
#include "ai/tc/nodes/ReshapeNode.h"
#include "common/ErrorText.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace orvane::test {
namespace {

using B = OnnxModelBuilder;

// Kept as a double for initializer data; rows that set a float attribute cast it, and infinity
// stays infinity in the narrower type.
const double ROR_INF = std::numeric_limits<double>::infinity();
// A NaN compares unequal to everything, itself included, so the rows that use it check the text of
// the refusal and not a value.
const double ROR_NAN = std::numeric_limits<double>::quiet_NaN();

// rorImage returns a builder with the input x [1,1,4,4], the 2x2 filter f and the output "y".
B rorImage()
{
  // Rows that pool or slice leave f unread, so those that must read also show that an unused
  // initializer does no harm.
  B b;
  b.input("x", {1, 1, 4, 4}).output("y").initializer("f", {1, 1, 2, 2}, {1, 1, 1, 1});
  return b;
}

// rorSymbolic returns a builder with the input x [batch,2,2,2], the batch symbolic, and the output "y".
B rorSymbolic()
{
  // The -1 writes dimension 0 without a size, which is what makes the batch symbolic. Each sample
  // holds 2*2*2 = 8 values, the number behind the 8 and the 4 in the expected shapes.
  B b;
  b.input("x", {-1, 2, 2, 2}).output("y");
  return b;
}

// Adds the 2x2, stride 2 pool that ends a graph at "y". The node is returned by reference so that
// a row can still set pads on it; the name "pool" is what the refusals quote.
orvane_onnx::NodeProto& rorPool(B& b, const std::string& in, const std::vector<int64_t>& kernel = {2, 2})
{
  orvane_onnx::NodeProto& n = b.node("AveragePool", {in}, {"y"}, "pool");
  setInts(n, "kernel_shape", kernel);
  setInts(n, "strides", {2, 2});
  // Padded zeros count in the divisor, so a corner window over padded ones gives 1/4 and not 1/1.
  // The values in rorPaddedOnes depend on this.
  setInt(n, "count_include_pad", 1);
  return n;
}

// Reads the filter f, so the builder must come from rorImage. No strides are set, which leaves the
// ONNX default of 1 until a row overrides it.
orvane_onnx::NodeProto& rorConv(B& b)
{
  orvane_onnx::NodeProto& n = b.node("Conv", {"x", "f"}, {"y"}, "conv");
  setInts(n, "kernel_shape", {2, 2});
  return n;
}

// rorViewBatch adds x.view(x.size(0), -1) as torch exports it: the batch size taken from the
// shape of x (through a Cast) and a -1.
void rorViewBatch(B& b, const std::string& last = "y")
{
  // The chain is Shape, Gather, Cast, Unsqueeze, Concat, Reshape. The symbolic size has to survive
  // every step to reach the Reshape as its dimension 0.
  b.node("Shape", {"x"}, {"shape"});
  // The index zero is a scalar, so Gather yields a scalar batch; axes0 then lets Unsqueeze turn it
  // into a list of one entry, which Concat can join with rest.
  b.initializer("zero", {}, {0}).ints("axes0", {0}).ints("rest", {-1});
  b.node("Gather", {"shape", "zero"}, {"batch"});
  setInt(b.node("Cast", {"batch"}, {"batch64"}), "to", orvane_onnx::TensorProto::INT64);
  b.node("Unsqueeze", {"batch64", "axes0"}, {"batch1"});
  // The target becomes [batch, -1]. For an x of [batch,2,2,2] the -1 resolves to 8, hence the {0,
  // 8} that the row expects.
  setInt(b.node("Concat", {"batch1", "rest"}, {"target"}), "axis", 0);
  b.node("Reshape", {"x", "target"}, {last}, "view");
}

// rorPadded adds Pad (pads of one on each side and the given inputs) and a 2x2 pool; the constants
// zeroValue, one (scalars), zeroVector [1], zeroMatrix [1,1], oneVector [1] and zeros [2] may be read.
B rorPadded(const std::vector<std::string>& padInputs)
{
  // Starts from the 4x4 image, which the padding of one on each side turns into 6x6, so the pool
  // that follows gives a 3x3 output.
  B b = rorImage();
  // ONNX lists the pads of all axes at their start, then of all axes at their end: 0,0,1,1 and
  // again 0,0,1,1 pad height and width by one and leave batch and channels alone.
  b.ints("pads", {0, 0, 1, 1, 0, 0, 1, 1}).initializer("zeroValue", {}, {0}).initializer("one", {}, {1});
  // These hold the same values as the scalars in other shapes, so that a row can tell whether the
  // shape of a single value matters.
  b.initializer("zeroVector", {1}, {0}).initializer("zeroMatrix", {1, 1}, {0}).initializer("oneVector", {1}, {1});
  b.initializer("zeros", {2}, {0, 0});
  // The name "pad" matters, since the refusals of a non-zero constant quote it.
  setString(b.node("Pad", padInputs, {"p"}, "pad"), "mode", "constant");
  // The pool reads p and not x, so its windows start in the padding.
  rorPool(b, "p");
  return b;
}

// rorPaddedOnes checks the output of a 2x2 pool of stride 2 over a 4x4 image of ones padded by one:
// a corner window holds one input, an edge window two, the inside four.
void rorPaddedOnes(TensorCircuit& tc)
{
  DoubleTensor x;
  x.init({1, 1, 4, 4}, 1.0);
  // The nine values run row by row over the 3x3 output: 1/4 in the corners, 2/4 on the edges and
  // 4/4 in the middle. Padding with anything but 0, or on one side too few, would change them.
  EXPECT_EQ(forwardPlain(tc, x).getFlattened(), (std::vector<double>{0.25, 0.5, 0.25, 0.5, 1, 0.5, 0.25, 0.5, 0.25}));
}

// rorKeepsBatch checks that the last node is a Reshape to newShape and that the plain forward on
// a batch of 3 keeps every value in its order.
std::function<void(TensorCircuit&)> rorKeepsBatch(const std::vector<int>& newShape)
{
  // newShape is captured by value because the returned function sits in a static table and
  // outlives the argument it was made from.
  return [newShape](TensorCircuit& tc) {
    // The cast is to a reference, so a last node of another type throws std::bad_cast instead of
    // giving a null pointer.
    const auto& reshape = dynamic_cast<const ReshapeNode&>(tc.getNode(tc.getLastNodeIndex()));
    // Dimension 0 of newShape is 0 for the batch axis, so the expected lists start with 0 and not
    // with -1 or a number of samples.
    EXPECT_EQ(reshape.newShape.getDimSizes(), newShape);
    // A batch of 3 differs from the example size of 1 and from the sample dimensions, so a batch
    // size fixed while reading would show.
    DoubleTensor x({3, 2, 2, 2});
    for (int i = 0; i < x.size(); ++i)
      x.at(i) = i - 0.5;
    // A reshape does no arithmetic on the values, which is why exact comparison is enough below.
    const DoubleTensor y = forwardPlain(tc, x);
    // The expected output shape is newShape with the 0 replaced by the real batch: {0, 2, 4}
    // becomes {3, 2, 4}.
    std::vector<int> shape = newShape;
    shape[0] = 3;
    EXPECT_EQ(y.getShape(), shape);
    // The inputs are all distinct, from -0.5 up to 22.5 for 24 values, so two values that changed
    // places would fail here.
    EXPECT_EQ(y.getFlattened(false), x.getFlattened(false));
  };
}

// rorFlattensKeepingBatch checks that the last node is a Reshape to [batch, elements per sample]
// and that the plain forward on a batch of 3 of the given sample shape keeps every value in its order.
std::function<void(TensorCircuit&)> rorFlattensKeepingBatch(const std::vector<int>& sampleShape)
{
  // Differs from rorKeepsBatch in taking the sample shape and working out the flattened length
  // itself, so it suits inputs that are not [batch,2,2,2].
  return [sampleShape](TensorCircuit& tc) {
    const auto& reshape = dynamic_cast<const ReshapeNode&>(tc.getNode(tc.getLastNodeIndex()));
    // The product of the sample dimensions: {2, 4} gives 8 and {2, 1, 2, 3} gives 12.
    int elements = 1;
    for (int d : sampleShape)
      elements *= d;
    // The five-dimensional row declares a batch of 1 in its file, yet 0 is expected here too: the
    // batch axis is kept open and not frozen at 1.
    EXPECT_EQ(reshape.newShape.getDimSizes(), (std::vector<int>{0, elements}));
    // The batch goes in front of the sample dimensions, so {2, 4} becomes {3, 2, 4}.
    std::vector<int> shape = {3};
    shape.insert(shape.end(), sampleShape.begin(), sampleShape.end());
    DoubleTensor x(shape);
    for (int i = 0; i < x.size(); ++i)
      x.at(i) = i - 0.5;
    const DoubleTensor y = forwardPlain(tc, x);
    // All axes after the batch collapse into one, while the 3 samples stay apart.
    EXPECT_EQ(y.getShape(), (std::vector<int>{3, elements}));
    EXPECT_EQ(y.getFlattened(false), x.getFlattened(false));
  };
}

// rorComputedPads adds the Pad that torch exports for its paddings (pads that ConstantOfShape helps
// compute) and a 2x2 pool; padInputs follow the data and the pads.
B rorComputedPads(const std::string& mode, const std::vector<std::string>& constantInputs = {})
{
  // Each row built on this expects a refusal, so the graph needs to be complete enough to be
  // recognised, not to run.
  B b = rorImage();
  // ConstantOfShape takes a list of dimensions: {4} asks for a vector of four entries, which are
  // zeros as no value attribute is set.
  b.ints("four", {4});
  b.node("ConstantOfShape", {"four"}, {"pads"});
  // The order is fixed by Pad: data, pads, then the optional constant. With no constantInputs the
  // node has two inputs and the constant is left to its default.
  std::vector<std::string> inputs = {"x", "pads"};
  inputs.insert(inputs.end(), constantInputs.begin(), constantInputs.end());
  // The mode decides which advice is expected: "constant" leads to the zero or the non-zero
  // padding text, "reflect" to the one on padding modes.
  setString(b.node("Pad", inputs, {"p"}, "pad"), "mode", mode);
  rorPool(b, "p");
  return b;
}

// One table entry: a file to build and either the exact refusal or a check of the circuit that was
// read. The last two fields have defaults, so a refusal row can stop after its message.
struct ReadOrRefuseRow
{
  // Shown with a failure through SCOPED_TRACE, so it should tell the row apart from its
  // neighbours.
  std::string name;
  // Run by the test loop and not while the table is made, so each file is built just before it is
  // read.
  std::function<B()> build;
  std::string message;                                 // empty: the file reads
  // A row with an empty message must set this: the test calls it without looking, and calling an
  // empty std::function throws.
  std::function<void(TensorCircuit&)> check = nullptr; // for a file that reads
  // Handed to the reader as the request for the model's own fixed batch size; a file with a
  // symbolic batch cannot meet it.
  bool fixedBatch = false;
};

// The table is a function-local static, built on the first call and shared after that. Callers get
// a reference to it and must not expect a fresh copy.
const std::vector<ReadOrRefuseRow>& readOrRefuseRows()
{
  static const std::vector<ReadOrRefuseRow> rows = {
      // Pad's optional constant (opset 11 and later).
      {"Pad with a constant_value input of 0",
       [] {
         return rorPadded({"x", "pads", "zeroValue"});
       },
       "", rorPaddedOnes},
      {"Pad with its constant_value left out by an empty name",
       [] {
         // ONNX marks an optional input as absent by an empty name, so three listed inputs here
         // mean the same as two.
         return rorPadded({"x", "pads", ""});
       },
       "", rorPaddedOnes},
      {"Pad with a constant_value input of 1",
       [] {
         // The refusal prints the value with six decimals and then the name of the tensor it came
         // from, here one.
         return rorPadded({"x", "pads", "one"});
       },
       "Node pad pads with the constant value 1.000000 of one: only padding with the constant 0 is supported; " +
           ONNX_NON_ZERO_PAD_ADVICE},
      {"Pad with a constant_value input of [0]",
       [] {
         // A vector of one element is accepted like a scalar, because it still holds a single
         // value.
         return rorPadded({"x", "pads", "zeroVector"});
       },
       "", rorPaddedOnes},
      {"Pad with a constant_value input of [[0]]",
       [] {
         return rorPadded({"x", "pads", "zeroMatrix"});
       },
       "", rorPaddedOnes},
      {"Pad with a constant_value input of [1]",
       [] {
         // Takes the same refusal as the scalar 1: the value is what counts here, not the shape
         // [1].
         return rorPadded({"x", "pads", "oneVector"});
       },
       "Node pad pads with the constant value 1.000000 of oneVector: only padding with the constant 0 is supported; " +
           ONNX_NON_ZERO_PAD_ADVICE},
      {"Pad with a constant_value input of [0, 0]",
       [] {
         // Both entries are 0, yet the row is refused: a constant of two elements is turned down
         // for its shape, before its value could excuse it.
         return rorPadded({"x", "pads", "zeros"});
       },
       "Node pad pads with the constant zeros of shape [2]: constant_value must hold a single value, and only "
       "padding with the constant 0 is supported"},
      {"Pad whose pads ConstantOfShape computes, as torch exports nn.ZeroPad2d",
       [] {
         // Written out by hand because this Pad carries no mode attribute, unlike that of
         // rorComputedPads. The default mode is constant, so the text for zero padding is
         // expected.
         B b = rorImage();
         b.ints("four", {4});
         b.node("ConstantOfShape", {"four"}, {"pads"});
         b.node("Pad", {"x", "pads"}, {"p"}, "pad");
         rorPool(b, "p");
         return b;
       },
       "Neural network initialization from ONNX encountered the following currently-unsupported operator type(s): "
       "ConstantOfShape: ConstantOfShape computes the pads of a zero padding as torch exports nn.ZeroPad2d and F.pad, "
       "which is not supported: pad in the layer that follows instead (AvgPool2d(..., padding=p) or Conv2d(..., "
       "padding=p))"},
      {"Pad with the constant 0.5 of a Constant node, whose pads ConstantOfShape computes (nn.ConstantPad2d)",
       [] {
         // The name half is used before anything produces it; the Constant node added below
         // supplies it.
         B b = rorComputedPads("constant", {"half"});
         auto& value =
             addAttribute(b.node("Constant", {}, {"half"}, "halfValue"), "value", orvane_onnx::AttributeProto::TENSOR);
         // No dimensions are added to the tensor, which makes it a scalar.
         value.mutable_t()->set_data_type(orvane_onnx::TensorProto::FLOAT);
         value.mutable_t()->add_float_data(0.5f);
         // The Constant comes first in the file, as torch writes it.
         b.graph().mutable_node()->SwapElements(b.graph().node_size() - 1, 1);
         // The nodes start as ConstantOfShape, Pad, AveragePool, Constant. The first swap gives
         // ConstantOfShape, Constant, AveragePool, Pad, and this one puts Pad back ahead of the
         // pool. The Constant then stands before the Pad that reads it, as the topological order
         // of ONNX requires.
         b.graph().mutable_node()->SwapElements(b.graph().node_size() - 1, 2);
         return b;
       },
       "Neural network initialization from ONNX encountered the following currently-unsupported operator type(s): "
       "ConstantOfShape: ConstantOfShape computes the pads of a padding as torch exports nn.ConstantPad2d and "
       "F.pad(..., value=v): node pad pads with the constant value 0.500000, which is not supported: only padding "
       "with the constant 0 is; " +
           ONNX_NON_ZERO_PAD_ADVICE},
      {"Pad with the constant 0 of an initializer, whose pads ConstantOfShape computes (nn.ZeroPad2d)",
       [] {
         B b = rorComputedPads("constant", {"zeroValue"});
         // Initializers are kept apart from the nodes, so declaring this one after the Pad that
         // names it needs no reordering.
         b.initializer("zeroValue", {}, {0});
         return b;
       },
       "Neural network initialization from ONNX encountered the following currently-unsupported operator type(s): "
       "ConstantOfShape: ConstantOfShape computes the pads of a zero padding as torch exports nn.ZeroPad2d and F.pad, "
       "which is not supported: pad in the layer that follows instead (AvgPool2d(..., padding=p) or Conv2d(..., "
       "padding=p))"},
      {"Pad in mode reflect, whose pads ConstantOfShape computes (nn.ReflectionPad2d)",
       [] { return rorComputedPads("reflect"); },
       "Neural network initialization from ONNX encountered the following currently-unsupported operator type(s): "
       "ConstantOfShape: ConstantOfShape computes the pads of a padding as torch exports nn.ReflectionPad2d, "
       "nn.ReplicationPad2d and F.pad(..., mode=...): node pad pads in mode reflect, which is not supported: only "
       "padding with zeros is; train the network with zero padding in the layer that follows (AvgPool2d(..., "
       "padding=p) or Conv2d(..., padding=p)) instead"},
      {"Concat of slices of x around it (circular padding)",
       [] {
         B b = rorImage();
         // With a start of -1 and the largest int64 as end, which Slice clamps to the size of the
         // axis, the slice holds just the last row.
         b.ints("lastStart", {-1}).ints("end", {INT64_MAX}).ints("firstStart", {0}).ints("one", {1});
         b.ints("axis", {2});
         // On the height of 4 this takes row 3, and the next slice takes row 0.
         b.node("Slice", {"x", "lastStart", "end", "axis"}, {"last"});
         b.node("Slice", {"x", "firstStart", "one", "axis"}, {"first"});
         // The order last, x, first wraps the image around: rows 3, 0, 1, 2, 3, 0, a height of 6.
         // It is this pattern that the refusal recognises, so x must stay in the middle.
         setInt(b.node("Concat", {"last", "x", "first"}, {"p"}, "circ"), "axis", 2);
         rorPool(b, "p");
         return b;
       },
       "Node circ of type Concat puts slices of x on both sides of it along axis 2, as torch exports circular "
       "padding (F.pad(..., mode=\"circular\") or Conv2d(..., padding_mode=\"circular\")): padding in mode "
       "circular is not supported, only padding with zeros is: train the network with zero padding in the layer "
       "that follows (AvgPool2d(..., padding=p) or Conv2d(..., padding=p)) instead"},
      // A batch size the file leaves symbolic.
      {"view(x.size(0), -1) folded by torch into [1, -1] on a symbolic batch",
       [] {
         B b = rorSymbolic();
         // The literal 1 claims a batch of one sample while x leaves the batch open, so the two
         // contradict each other even though the -1 could absorb the 8 values of a sample.
         b.ints("target", {1, -1});
         b.node("Reshape", {"x", "target"}, {"y"}, "view");
         return b;
       },
       "Cannot reshape into shape [1,-1]. The shape has batch size of 1 while the batch size of the model input is "
       "symbolic. The batch size must not be manipulated. torch writes the batch size of its example input into "
       "such a shape when dynamic_axes names an input that the export does not create: export with input_names "
       "matching the keys of dynamic_axes (input_names=[\"input\"], dynamic_axes={\"input\": {0: \"batch\"}}), or "
       "without dynamic_axes for a fixed batch"},
      {"Flatten of a three-dimensional input on a symbolic batch",
       [] {
         B b;
         // Flatten has no axis attribute, so the default of 1 applies and [batch,2,4] becomes
         // [batch,8].
         b.input("x", {-1, 2, 4}).output("y");
         b.node("Flatten", {"x"}, {"y"}, "flatten");
         return b;
       },
       "", rorFlattensKeepingBatch({2, 4})},
      {"Flatten of a five-dimensional input",
       [] {
         B b;
         // The size-1 dimension in the middle must not disturb the flattening: 2*1*2*3 gives 12
         // values per sample.
         b.input("x", {1, 2, 1, 2, 3}).output("y");
         b.node("Flatten", {"x"}, {"y"}, "flatten");
         return b;
       },
       "", rorFlattensKeepingBatch({2, 1, 2, 3})},
      {"view(x.size(0), -1) on a symbolic batch",
       [] {
         B b = rorSymbolic();
         // Uses the default output name "y", so the Reshape is the last node, as rorKeepsBatch
         // requires.
         rorViewBatch(b);
         return b;
       },
       "", rorKeepsBatch({0, 8})},
      {"flatten(x, 2) on a symbolic batch",
       [] {
         B b = rorSymbolic();
         // The range [0,2) of the shape keeps [batch, 2], and rest adds the -1.
         b.ints("st", {0}).ints("en", {2}).ints("rest", {-1});
         b.node("Shape", {"x"}, {"shape"});
         b.node("Slice", {"shape", "st", "en"}, {"kept"});
         // The target is [batch, 2, -1]; with 8 values per sample the -1 resolves to 4, giving the
         // {0, 2, 4} that is checked.
         setInt(b.node("Concat", {"kept", "rest"}, {"target"}), "axis", 0);
         b.node("Reshape", {"x", "target"}, {"y"}, "flatten");
         return b;
       },
       "", rorKeepsBatch({0, 2, 4})},
      {"reshape(-1, 8) on a symbolic batch",
       [] {
         B b = rorSymbolic();
         // Here the -1 stands on the batch axis itself. As 8 is exactly the size of a sample, it
         // can only mean the batch, so the shape is read as {0, 8}.
         b.ints("target", {-1, 8});
         b.node("Reshape", {"x", "target"}, {"y"}, "reshape");
         return b;
       },
       "", rorKeepsBatch({0, 8})},
      {"reshape(-1, 3) on a symbolic batch",
       [] {
         B b = rorSymbolic();
         // With 3 slots against 8 per sample, the -1 in front would have to mix samples, so this
         // is refused where [-1,8] is read.
         b.ints("target", {-1, 3});
         b.node("Reshape", {"x", "target"}, {"y"}, "reshape");
         return b;
       },
       "Cannot reshape into shape [-1,3]. The new shape defines 3 slots per sample while a sample of the original "
       "shape has 8 slots. The batch size must not be manipulated"},
      {"the symbolic batch size moved to dimension 1",
       [] {
         B b = rorSymbolic();
         b.ints("first", {-1});
         b.node("Shape", {"x"}, {"shape"});
         b.ints("st", {0}).ints("en", {1});
         // A slice of [0,1) keeps the batch size as a list of one entry, so no Unsqueeze is needed
         // before the Concat.
         b.node("Slice", {"shape", "st", "en"}, {"batch"});
         // The batch size comes second, giving [-1, batch]. The refusal prints the symbolic entry
         // as the word batch, having no number for it.
         setInt(b.node("Concat", {"first", "batch"}, {"target"}), "axis", 0);
         b.node("Reshape", {"x", "target"}, {"y"}, "view");
         return b;
       },
       "Cannot reshape into shape [-1,batch] in node view: the batch size of the model input must stay dimension 0. "
       "The batch size must not be manipulated"},
      {"the symbolic batch size in arithmetic",
       [] {
         B b = rorSymbolic();
         b.initializer("zero", {}, {0}).initializer("two", {}, {2});
         b.node("Shape", {"x"}, {"shape"});
         b.node("Gather", {"shape", "zero"}, {"batch"});
         // Passing the batch size along is allowed, computing with it is not, so the refusal names
         // this Mul and not the Add after it.
         b.node("Mul", {"batch", "two"}, {"double"}, "twice");
         b.node("Add", {"x", "double"}, {"y"});
         return b;
       },
       "Node twice of type Mul computes with batch, which holds the batch size of the NN input that the file leaves "
       "symbolic: it may only be passed on into the shape of a Reshape that keeps the batch axis; export the model "
       "with a fixed batch size for anything else"},
      {"a symbolic height",
       [] {
         B b;
         // The batch is a fixed 1 and the missing size is at dimension 2, so the rule for the
         // other axes is what gets tested.
         b.input("x", {1, 1, -1, 4}).output("y");
         b.node("Neg", {"x"}, {"y"});
         return b;
       },
       "Input x declares dimension 2 with no size: only the batch dimension (0) may be symbolic; export the model "
       "with fixed sizes for the others"},
      {"a symbolic batch with a fixed batch size asked for",
       [] {
         B b = rorSymbolic();
         // The Neg is there just to complete the graph; the conflict is between the input's open
         // batch and the fixedBatch flag at the end of this row.
         b.node("Neg", {"x"}, {"y"});
         return b;
       },
       "Input x declares dimension 0 with no size, while a model-specified fixed batch size is asked for: export the "
       "model with a fixed batch size or clear modelSpecifiedFixedBatchSize",
       nullptr, true},
      // Windows bounded by the image.
      {"Conv pads of 8000 on a 4x4 image",
       [] {
         B b = rorImage();
         // Pads are given as top, left, bottom, right. Both axes break the limit here, and the
         // expected text reports the height.
         setInts(rorConv(b), "pads", {8000, 8000, 8000, 8000});
         return b;
       },
       "Node Convolution (conv) pads the height of 4 by 8000 and 8000 for a window of 2: each pad must be smaller "
       "than the window (at most 1)"},
      {"AveragePool pads of 8000 on a 4x4 image",
       [] {
         B b = rorImage();
         // Only the second and fourth entries are large, so the height passes and the width is
         // reported.
         setInts(rorPool(b, "x"), "pads", {0, 8000, 0, 8000});
         return b;
       },
       "Node Average_Pooling (pool) pads the width of 4 by 8000 and 8000 for a window of 2: each pad must be "
       "smaller than the window (at most 1)"},
      {"Pad of 8000 before an AveragePool",
       [] {
         B b = rorImage();
         // Entries 2 and 6 of the eight are the start and end of the height, so the width stays
         // unpadded.
         b.ints("pads", {0, 0, 8000, 0, 0, 0, 8000, 0});
         b.node("Pad", {"x", "pads"}, {"p"}, "pad");
         // The refusal names the pool although the pads come from a separate Pad node: they are
         // judged against the window of the layer that follows, where 2 allows at most 1.
         rorPool(b, "p");
         return b;
       },
       "Node Average_Pooling (pool) pads the height of 4 by 8000 and 8000 for a window of 2: each pad must be "
       "smaller than the window (at most 1)"},
      {"AveragePool window beyond the padded image",
       [] {
         B b = rorImage();
         // Each pad of 1 is below the window of 7 and so passes the limit on pads, but the height
         // is 4+1+1 = 6, one short of the window.
         setInts(rorPool(b, "x", {7, 2}), "pads", {1, 0, 1, 0});
         return b;
       },
       "Node Average_Pooling (pool) slides a window of 7 over a height of 4 padded to 6: the window must fit within "
       "the padded input"},
      {"Conv stride beyond the image",
       [] {
         B b = rorImage();
         // No pads are set, so the width stays 4 and a stride of 9 passes beyond it; the height
         // keeps a valid stride of 1.
         setInts(rorConv(b), "strides", {1, 9});
         return b;
       },
       "Node Convolution (conv) strides by 9 over a width of 4 padded to 4: the stride must not exceed the padded "
       "input"},
      {"Conv1d",
       [] {
         B b;
         // The filter has two output channels, one input channel and a length of 3, hence the six
         // ones and the kernel_size of (1, 3) in the advice.
         b.input("x", {1, 1, 8}).output("y").initializer("f", {2, 1, 3}, std::vector<double>(6, 1.0));
         auto& n = b.node("Conv", {"x", "f"}, {"y"}, "conv");
         setInts(n, "kernel_shape", {3});
         setInts(n, "dilations", {1});
         return b;
       },
       "Node conv is a one-dimensional convolution (kernel_shape [3]), as nn.Conv1d exports it: only "
       "two-dimensional ones are supported; use nn.Conv2d with kernel_size=(1, 3) on inputs of shape [N, C, 1, L]"},
      {"AvgPool1d",
       [] {
         B b;
         b.input("x", {1, 1, 8}).output("y");
         // The single entry in kernel_shape is what marks the pooling as one-dimensional; the
         // advice turns [2] into (1, 2).
         setInts(b.node("AveragePool", {"x"}, {"y"}, "pool"), "kernel_shape", {2});
         return b;
       },
       "Node pool is a one-dimensional average pooling (kernel_shape [2]), as nn.AvgPool1d exports it: only "
       "two-dimensional ones are supported; use nn.AvgPool2d with kernel_size=(1, 2) on inputs of shape [N, C, 1, "
       "L]"},
      // Finite attributes and coefficients.
      {"Gemm alpha of infinity",
       [] {
         B b;
         b.input("x", {1, 3}).output("y").initializer("W", {3, 2}, {1, 2, 3, 4, 5, 6});
         // The weight itself is finite, so the refusal can come from the attribute alone.
         setFloat(b.node("Gemm", {"x", "W"}, {"y"}, "gemm"), "alpha", static_cast<float>(ROR_INF));
         return b;
       },
       "Node gemm includes an attribute \"alpha\" of inf, while it must be a finite number"},
      {"Gemm beta of NaN",
       [] {
         B b;
         // Beta scales the bias, so this row supplies c as a third input to make the attribute
         // matter.
         b.input("x", {1, 3}).output("y").initializer("W", {3, 2}, {1, 2, 3, 4, 5, 6}).initializer("c", {2}, {1, 2});
         setFloat(b.node("Gemm", {"x", "W", "c"}, {"y"}, "gemm"), "beta", static_cast<float>(ROR_NAN));
         return b;
       },
       "Node gemm includes an attribute \"beta\" of nan, while it must be a finite number"},
      {"Mul by scalars whose product overflows",
       [] {
         B b;
         // 1e200 is finite, but its square, 1e400, lies beyond the largest double of about
         // 1.8e308.
         b.input("x", {1, 3}).output("y").initializer("big", {}, {1e200});
         b.node("Mul", {"x", "big"}, {"m"});
         // Each Mul is fine by itself; the overflow appears when this second one is folded with
         // the first, so it is the one named.
         b.node("Mul", {"m", "big"}, {"y"}, "scale");
         return b;
       },
       "Node scale of type Mul folds into a polynomial whose coefficient of degree 1 is inf: the scalars it combines "
       "must keep every coefficient a finite number"},
      // Finite weights, whichever node reads them; the element is counted in the file's dimensions.
      {"Mul by an infinite scalar",
       [] {
         B b;
         // The tensor is a scalar, so the refusal gives no element position, unlike the rows
         // below.
         b.input("x", {1, 3}).output("y").initializer("big", {}, {ROR_INF});
         b.node("Mul", {"x", "big"}, {"y"}, "scale");
         return b;
       },
       "Tensor big used by node scale holds inf, while only finite weights can be used"},
      {"Gemm transposed weight holding NaN",
       [] {
         B b;
         // The NaN is value 3 of a 2x3 tensor, which is row 1, column 0.
         b.input("x", {1, 3}).output("y").initializer("W", {2, 3}, {1, 2, 3, ROR_NAN, 5, 6});
         // After the transposition the same value would stand at [0, 1]; the expected [1, 0] shows
         // that the position refers to the tensor as stored.
         setInt(b.node("Gemm", {"x", "W"}, {"y"}, "gemm"), "transB", 1);
         return b;
       },
       "Tensor W used by node gemm holds nan at element [1, 0], while only finite weights can be used"},
      {"Gemm bias of raw floats holding -inf",
       [] {
         B b;
         b.input("x", {1, 3}).output("y").initializer("W", {3, 2}, {1, 2, 3, 4, 5, 6});
         // The tensor is filled by hand because this row needs its values in raw_data and not in a
         // typed field.
         orvane_onnx::TensorProto& c = *b.graph().add_initializer();
         c.set_name("c");
         c.set_data_type(orvane_onnx::TensorProto::FLOAT);
         c.add_dims(2);
         const float values[] = {1, -static_cast<float>(ROR_INF)};
         // Copies the eight bytes of the two floats as they lie in memory. ONNX defines raw data
         // as little-endian, so this relies on a host with that byte order.
         c.set_raw_data(std::string(reinterpret_cast<const char*>(values), sizeof(values)));
         b.node("Gemm", {"x", "W", "c"}, {"y"}, "gemm");
         return b;
       },
       "Tensor c used by node gemm holds -inf at element [1], while only finite weights can be used"},
      {"Conv filter holding infinity",
       [] {
         B b = rorImage();
         // A filter of its own replaces f. The infinity is value 3 of a [1,1,2,2] tensor, hence
         // element [0, 0, 1, 1].
         b.initializer("g", {1, 1, 2, 2}, {1, 1, 1, ROR_INF});
         setInts(b.node("Conv", {"x", "g"}, {"y"}, "conv"), "kernel_shape", {2, 2});
         return b;
       },
       "Tensor g used by node conv holds inf at element [0, 0, 1, 1], while only finite weights can be used"},
      {"Constant holding NaN added to the data",
       [] {
         B b;
         b.input("x", {1, 3}).output("y");
         // The tensor is called cv after the node's output, and the user named is the Constant
         // node itself, not the Add that reads it.
         auto& c = addAttribute(b.node("Constant", {}, {"cv"}, "const"), "value", orvane_onnx::AttributeProto::TENSOR);
         c.mutable_t()->set_data_type(orvane_onnx::TensorProto::DOUBLE);
         c.mutable_t()->add_dims(3);
         // The middle one of three values is the bad one, so a position of [1] is expected and not
         // merely the first element.
         for (double v : {0.0, ROR_NAN, 0.0})
           c.mutable_t()->add_double_data(v);
         b.node("Add", {"x", "cv"}, {"y"});
         return b;
       },
       "Tensor cv used by node const holds nan at element [1], while only finite weights can be used"},
      {"Div by zero",
       [] {
         B b;
         b.input("x", {1, 3}).output("y").initializer("zero", {}, {0});
         // The divisor is a finite weight, so it passes the check on weights and is refused by the
         // rule for Div.
         b.node("Div", {"x", "zero"}, {"y"}, "div");
         return b;
       },
       "Node div of type Div divides by zero, whose value 0.000000 is zero or within 1e-10 of it: the divisor must be "
       "a non-zero scalar"},
      {"PolyApprox minInput of infinity",
       [] {
         B b;
         b.input("x", {1, 3}).output("y");
         auto& n = b.node("PolyApprox", {"x"}, {"y"}, "relu");
         setString(n, "function", "relu");
         setString(n, "approximationMethod", "reluByRoots");
         // maxInput is finite, so the one bad bound is the one that must be named.
         setFloat(n, "minInput", static_cast<float>(-ROR_INF));
         setFloat(n, "maxInput", 4);
         return b;
       },
       "Node relu includes an attribute \"minInput\" of -inf, while it must be a finite number"},
      {"PolyApprox range [0,0]",
       [] {
         B b;
         b.input("x", {1, 3}).output("y");
         auto& n = b.node("PolyApprox", {"x"}, {"y"}, "relu");
         setString(n, "function", "relu");
         setString(n, "approximationMethod", "reluByRoots");
         // The bounds are written as integer attributes here, while the row above writes floats.
         // Zero is finite, so what is refused is the empty range and not either attribute alone.
         setInt(n, "minInput", 0);
         setInt(n, "maxInput", 0);
         return b;
       },
       "Node relu declares the input range [0,0]: minInput and maxInput must bound the values the approximation "
       "receives, and at least one must be non-zero"},
      // Refusals worded for the user where an internal check spoke.
      {"Shape with start beyond the rank",
       [] {
         B b = rorImage();
         // For rank 4 a start may lie in [-4,3], negative values counting from the end, so 5 is
         // out of range.
         setInt(b.node("Shape", {"x"}, {"shape"}, "shape"), "start", 5);
         b.node("Reshape", {"x", "shape"}, {"y"});
         return b;
       },
       "Node shape of type Shape includes an attribute \"start\" of 5, outside the rank 4 of x: it must lie in "
       "[-4,3]"},
      {"Shape with end beyond the rank",
       [] {
         B b = rorImage();
         // The allowed range reaches 4 here, one further than for start, because end is exclusive.
         // The value -7 lies below the lower bound of -4.
         setInt(b.node("Shape", {"x"}, {"shape"}, "shape"), "end", -7);
         b.node("Reshape", {"x", "shape"}, {"y"});
         return b;
       },
       "Node shape of type Shape includes an attribute \"end\" of -7, outside the rank 4 of x: it must lie in [-4,4]"},
      {"Slice starting beyond its axis",
       [] {
         B b = rorImage();
         // Axis 3 has the indices 0 to 3, so [5,6) selects nothing.
         b.ints("st", {5}).ints("en", {6}).ints("ax", {3});
         b.node("Slice", {"x", "st", "en", "ax"}, {"y"}, "slice");
         return b;
       },
       "Node slice of type Slice selects the range [5,6) of axis 3 of x, whose size is 4: the range must hold at "
       "least one element of the axis"},
      {"Slice of more axes than starts",
       [] {
         B b = rorImage();
         // Two axes are listed against one start and one end, so axis 3 has no range. No steps
         // input is given, which the refusal counts as 0.
         b.ints("st", {0}).ints("en", {1}).ints("ax", {2, 3});
         b.node("Slice", {"x", "st", "en", "ax"}, {"y"}, "slice");
         return b;
       },
       "Node slice of type Slice lists 1 starts, 1 ends, 2 axes and 0 steps for x of rank 4: starts and ends need "
       "one entry per sliced axis, as do axes and steps when given (one per dimension without axes)"},
      {"Gather of an index outside the axis",
       [] {
         B b = rorImage();
         // The index equals the number of elements, the first value past the end: three elements
         // allow -3 to 2.
         b.initializer("w", {3}, {1, 2, 3}).ints("idx", {3});
         b.node("Gather", {"w", "idx"}, {"g"}, "gather");
         b.node("Mul", {"x", "g"}, {"y"});
         return b;
       },
       "Node gather of type Gather reads index 3.000000 of idx, outside the 3 elements of axis 0 of w: indices must "
       "be integers in [-3,2]"},
      {"Reshape to a shape computed from data",
       [] {
         B b = rorImage();
         // x serves both as the data and as its own target shape, so the shape is not known until
         // the network runs.
         b.node("Reshape", {"x", "x"}, {"y"}, "view");
         return b;
       },
       "Parsing shape for node view encountered x, which depends on the NN input, while expecting a constant list of "
       "integers"},
      {"a weight where a layer takes data",
       [] {
         B b;
         b.input("x", {1, 3}).output("y").initializer("s", {}, {2});
         b.node("Mul", {"x", "s"}, {"m"});
         // The sum is taken over the weight s alone and never touches x, which leaves this layer
         // without data from the input.
         setInts(b.node("ReduceSum", {"s"}, {"r"}), "axes", {0});
         b.node("Add", {"m", "r"}, {"y"});
         return b;
       },
       "Expecting data computed from the NN input, the weight s given: a layer takes data as its main input"},
      {"an initializer named twice",
       [] {
         B b;
         // The two declarations hold different values, 2 and 3, so picking either one silently
         // would change the result.
         b.input("x", {1, 3}).output("y").initializer("s", {}, {2}).initializer("s", {}, {3});
         b.node("Mul", {"x", "s"}, {"y"});
         return b;
       },
       "The graph declares its initializer s twice: each initializer must have a name of its own"},
  };
  return rows;
}

// Runs every row through the reader in one test. Failures are recorded with EXPECT and do not stop
// the loop, so one run can report several rows.
TEST(OnnxReadOrRefuse, EachFileReadsRightOrIsRefusedNamingTheNode)
{
  for (const ReadOrRefuseRow& row : readOrRefuseRows()) {
    SCOPED_TRACE(row.name);
    // The model is serialized first, so the reader gets the bytes of a file and not the builder's
    // objects.
    const std::string bytes = row.build().bytes();
    if (!row.message.empty()) {
      // Compares the whole text, so rewording a refusal or one of its numbers in the reader means
      // changing its row as well.
      EXPECT_EQ(errorOf<std::runtime_error>([&] { readOnnx(bytes, row.fixedBatch); }), row.message);
      continue;
    }
    // Declared outside the lambda so that the circuit is still there for the check after reading.
    TensorCircuit tc;
    // A failure to read is caught and turned into text, so the trace shows the reader's own words
    // instead of a bare exception.
    const std::string error = errorOf([&] { tc = readOnnx(bytes, row.fixedBatch); });
    EXPECT_EQ(error, "<no exception>");
    // EXPECT_EQ does not leave the loop body, so this guard keeps the check from running on a
    // circuit that was not read.
    if (error == "<no exception>")
      row.check(tc);
  }
}

} // namespace
} // namespace orvane::test
