// Every refusal of the JSON architecture reader and of the HDF5 weight step, with its message.

#include "JsonTestUtils.h"
#include "ai/tc/nodes/MatMulUnaryNode.h"
#include "common/ErrorText.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace orvane::test {
namespace {

// Feeds faulty architectures and weight files to the readers and compares the exact text of the
// exception raised. Small builders assemble JSON around a valid prefix, edit spoils one token of a
// document, and json or loadWeights wraps the read in a closure, so the readers run only when a
// row is run. messageRows pairs each closure with its text, and the last test runs the rows in
// turn through errorOf, with the exception type chosen by the row's flag. Temporary paths are
// replaced by fixed tokens before the comparison, because they would differ between runs.
const bool F = true; // functional layers

// seq returns a Sequential document whose first layer is a Dense with input [3], then layers.
std::string seq(const std::vector<std::string>& layers)
{
  // The leading Dense carries the input shape, so the document has its input before the caller's
  // layers start and a refusal can be traced to those layers.
  std::vector<std::string> all = {jsonLayer("Dense", "first", jsonDense(3, R"("batch_input_shape": [null, 3])"))};
  all.insert(all.end(), layers.begin(), layers.end());
  return jsonModel("Sequential", all);
}

// seqImage returns a Sequential document with an image input [5, 5, 2], then layers.
std::string seqImage(const std::vector<std::string>& layers)
{
  // The null stands for the open batch size. The "fixed batch size" row swaps this first null for
  // 1, so it has to stay in the text.
  std::vector<std::string> all = {jsonLayer("InputLayer", "in", R"("batch_input_shape": [null, 5, 5, 2])")};
  all.insert(all.end(), layers.begin(), layers.end());
  return jsonModel("Sequential", all);
}

// func returns a Functional document with input "x" [3] and Dense layers "a" and "b" fed by it, then layers.
std::string func(const std::vector<std::string>& layers)
{
  // Both Dense layers have 3 units and come before the caller's layers, so an Add of "a" and "b"
  // has equal operands from sources already read. That leaves the connection under test as the
  // thing to refuse.
  std::vector<std::string> all = {jsonLayer("InputLayer", "x", R"("batch_input_shape": [null, 3])", {}, F),
                                  jsonLayer("Dense", "a", jsonDense(3), {"x"}, F),
                                  jsonLayer("Dense", "b", jsonDense(3), {"x"}, F)};
  all.insert(all.end(), layers.begin(), layers.end());
  return jsonModel("Functional", all);
}

// edit returns s with the first occurrence of from replaced by to.
std::string edit(std::string s, const std::string& from, const std::string& to)
{
  // The text from must occur in s: otherwise find gives npos and replace throws std::out_of_range
  // while the table is still being built. Only the earliest match changes, so a token must first
  // appear in the attribute a row means to spoil, as "[1, 1]" does in the strides.
  return s.replace(s.find(from), from.size(), to);
}

// The layer name is fixed because the activation and dilation rows expect it in their texts, as in
// "[2,2] in layer c".
std::string conv(const std::string& attrs) { return jsonLayer("Conv2D", "c", attrs); }

std::string pool(const std::string& attrs) { return jsonLayer("AveragePooling2D", "p", attrs); }

// There is no comma at the end, so this fragment can close a config; a row that adds an attribute
// after it starts its own text with a comma, as the "groups" row does.
const std::string WINDOW = R"("strides": [1, 1], "padding": "valid", "data_format": "channels_last")";
// The trailing comma means another attribute has to follow, so the rows write CONV + WINDOW and
// not the reverse.
const std::string CONV = R"("filters": 2, "kernel_size": [3, 3], "use_bias": true, )";

// readWeights reads the architecture, then the weights of the file written by write, then validates.
// The messages name the file, a temporary one, as "<w.h5>".
std::function<void()> loadWeights(const std::string& arch, const std::function<void(const std::string&)>& write)
{
  // Both arguments are captured by value: the closure runs after messageRows has returned, when
  // its local denseArch and the temporary writers are gone.
  return [arch, write] {
    const ScopedTempDir dir;
    const std::string path = dir.file("w.h5");
    const auto shown = [&](const char* what) {
      std::string text = what;
      // Replaces every occurrence of the path, searching from the start each time. The loop ends
      // because "<w.h5>" does not contain the path, so each pass leaves one fewer.
      for (std::size_t at; (at = text.find(path)) != std::string::npos;)
        text.replace(at, path.size(), "<w.h5>");
      return text;
    };
    // The file has to exist before H5Parser opens it below.
    write(path);
    TensorCircuit tc = readJson(arch);
    try {
      const H5Parser parser(path);
      StepLoadWeightsFromH5(parser).apply(tc);
      StepValidatePlainCircuitAndInitPlainInfo().apply(tc);
    } catch (const std::invalid_argument& e) {
      // std::invalid_argument derives from std::logic_error, not std::runtime_error, so each type
      // needs its own handler. Each one throws its own type again, which keeps the type visible to
      // errorOf while the text changes.
      throw std::invalid_argument(shown(e.what()));
    } catch (const std::runtime_error& e) {
      throw std::runtime_error(shown(e.what()));
    }
  };
}

struct MessageRow
{
  std::string name;
  std::function<void()> run;
  std::string message;
  // Defaulted so that rows can leave it out; the row for a missing HDF5 object is the one that
  // sets it.
  bool invalidArgument = false; // else std::runtime_error
};

std::function<void()> json(const std::string& doc)
{
  // The document is copied into the closure and the circuit it yields is dropped, since a row
  // looks only at the exception.
  return [doc] { readJson(doc); };
}

std::vector<MessageRow> messageRows()
{
  // The shared prefixes end in a colon and a space; a row appends the refused value and the layer,
  // giving for instance "relu in layer d".
  const std::string unsupportedActivation =
      "Neural network initialization from JSON encountered an activation that is currently not supported: ";
  const std::string unsupportedDilation =
      "Neural network initialization from JSON encountered a dilation rate that is currently not supported: ";
  // Rows append the sizes as the reader reports them. A leading null is left out, so [null, 28,
  // 28] is shown as [28,28], while a fixed batch of 1 stays and gives all four sizes, [1,5,5,2].
  const std::string inputShape =
      "Input shape for Conv2D layer must be (height,width,channels), input shape for Dense layer must be (height,), "
      "any other shape is not supported. Received the following input sizes: ";
  // With 3 inputs and 2 units the kernel is 3 x 2, which is why the HDF5 rows below write six
  // values.
  const std::string denseArch =
      jsonModel("Sequential", {jsonLayer("Dense", "dense", jsonDense(2, R"("batch_input_shape": [null, 3])"))});
  // The document strings, edits included, are built together with the table; the reading waits
  // until a row's closure is called. Lists are echoed without the spaces of the source, so strides
  // written as [1, 1, 1] are expected as [1,1,1]. A row should hold a single fault, because the
  // text compared is that of the first refusal reached.
  return {
      {"class name", json(jsonModel("Model", {})),
       "Only Sequential or Functional model architectures are supported, received Model"},
      {"unsupported layer", json(seqImage({jsonLayer("MaxPooling2D", "m")})),
       "Neural network initialization from JSON encountered an operator type that is currently not supported: "
       "MaxPooling2D"},
      {"fixed batch size", json(edit(seqImage({}), "null", "1")), inputShape + "[1,5,5,2]"},
      {"two sizes",
       json(jsonModel("Sequential", {jsonLayer("InputLayer", "in", R"("batch_input_shape": [null, 28, 28])")})),
       inputShape + "[28,28]"},
      {"a zero size",
       json(jsonModel("Sequential", {jsonLayer("InputLayer", "in", R"("batch_input_shape": [null, 0])")})),
       inputShape + "[0]"},
      {"kernel of one integer", json(edit(seqImage({conv(CONV + WINDOW)}), "[3, 3]", "[3]")),
       "Conv2D kernel_size must consist of 2 legal integers, [3] given"},
      {"kernel of size 0", json(edit(seqImage({conv(CONV + WINDOW)}), "[3, 3]", "[0, 3]")),
       "Conv2D kernel_size must consist of 2 legal integers, [0,3] given"},
      {"conv strides", json(edit(seqImage({conv(CONV + WINDOW)}), "[1, 1]", "[1, 1, 1]")),
       "Conv2D strides must consist of 2 legal integers, [1,1,1] given"},
      {"conv padding", json(edit(seqImage({conv(CONV + WINDOW)}), "valid", "causal")),
       "Supported padding modes for Conv2D are \"valid\" or \"same\", \"causal\" given"},
      {"conv data format", json(edit(seqImage({conv(CONV + WINDOW)}), "channels_last", "channels_first")),
       "Only channels_last data format is supported, channels_first given"},
      {"pool size", json(seqImage({pool(R"("pool_size": [2], )" + WINDOW)})),
       "AveragePooling2D pool_size must consist of 2 legal integers, [2] given"},
      {"pool strides", json(edit(seqImage({pool(R"("pool_size": [2, 2], )" + WINDOW)}), "[1, 1]", "[-1, 1]")),
       "AveragePooling2D strides must consist of 2 legal integers, [-1,1] given"},
      {"pool padding", json(edit(seqImage({pool(R"("pool_size": [2, 2], )" + WINDOW)}), "valid", "full")),
       "Supported padding modes for AveragePooling2D are \"valid\" or \"same\", \"full\" given"},
      {"pool data format", json(edit(seqImage({pool(R"("pool_size": [2, 2], )" + WINDOW)}), "channels_last", "x")),
       "Only channels_last data format is supported, x given"},
      {"Activation relu", json(seq({jsonLayer("Activation", "act", R"("activation": "relu")")})),
       "Using the \"Activation\" class is deprecated, please use the SquareActivation class"},
      {"BN axis", json(seqImage({jsonLayer("BatchNormalization", "bn", R"("axis": [1, 3], "epsilon": 0.001)")})),
       "Batch normalization axis attribute is expected to include a single axis, [1,3] given"},
      {"missing integer", json(seq({jsonLayer("Dense", "d", R"("use_bias": true)")})),
       "No integer exists under the specified key: config.units"},
      {"missing string", json(seq({R"({"class_name": "Dense", "config": {"units": 2, "use_bias": true}})"})),
       "No string exists under the specified key: config.name"},
      {"missing Boolean", json(seq({jsonLayer("Dense", "d", R"("units": 2)")})),
       "No Boolean exists under the specified key: config.use_bias"},
      {"missing double", json(seqImage({jsonLayer("BatchNormalization", "bn", R"("axis": [3])")})),
       "No double exists under the specified key: config.epsilon"},
      {"missing layers", json(R"({"class_name": "Sequential", "config": {}})"),
       "No subtree exists under the specified key: config.layers"},
      {"no input", json(jsonModel("Sequential", {jsonLayer("Dense", "d", jsonDense(2))})),
       "Tensor circuit must contain a single input node"},
      {"Add of three",
       json(func({jsonLayer("Dense", "c", jsonDense(3), {"x"}, F), jsonLayer("Add", "sum", "", {"a", "b", "c"}, F)})),
       "Node Add_Binary (sum) is expected to have 2 inputs, 3 given"},
      {"filters 0", json(edit(seqImage({conv(CONV + WINDOW)}), "\"filters\": 2", "\"filters\": 0")),
       "Conv2D filters must be a positive integer, 0 given"},
      {"groups 0", json(seqImage({conv(CONV + WINDOW + R"(, "groups": 0)")})),
       "Conv2D groups must be a positive integer, 0 given"},
      {"units 0", json(seq({jsonLayer("Dense", "d", jsonDense(0))})),
       "Dense units must be a positive integer, 0 given"},
      // Settings the nodes cannot compute are refused, not dropped.
      {"Dense relu", json(seq({jsonLayer("Dense", "d", jsonDense(2, R"("activation": "relu")"))})),
       unsupportedActivation + "relu in layer d"},
      {"Conv2D sigmoid", json(seqImage({conv(CONV + WINDOW + R"(, "activation": "sigmoid")")})),
       unsupportedActivation + "sigmoid in layer c"},
      {"dilation [2,2]", json(seqImage({conv(CONV + WINDOW + R"(, "dilation_rate": [2, 2])")})),
       unsupportedDilation + "[2,2] in layer c"},
      {"dilation 2", json(seqImage({conv(CONV + WINDOW + R"(, "dilation_rate": 2)")})),
       unsupportedDilation + "2 in layer c"},
      // Functional connections that name no layer read before.
      {"empty connection", json(func({R"({"class_name": "Add", "config": {"name": "sum"}, "inbound_nodes": [[[]]]})"})),
       "Layer sum has an input connection that names no source layer"},
      {"connection without a name",
       json(func({R"({"class_name": "Add", "config": {"name": "sum"}, "inbound_nodes": [[[{}, 0]]]})"})),
       "Layer sum has an input connection that names no source layer"},
      {"connections not a list",
       json(func({R"({"class_name": "Add", "config": {"name": "sum"}, "inbound_nodes": ["a"]})"})),
       "Layer sum has an input connection that names no source layer"},
      {"unknown source", json(func({jsonLayer("Add", "sum", "", {"a", "zz"}, F)})),
       "Layer sum is connected to zz, which is not a layer read before it"},
      {"later source",
       json(func({jsonLayer("Add", "sum", "", {"a", "d"}, F), jsonLayer("Dense", "d", jsonDense(3), {"x"}, F)})),
       "Layer sum is connected to d, which is not a layer read before it"},
      {"itself as source", json(func({jsonLayer("Add", "sum", "", {"a", "sum"}, F)})),
       "Layer sum is connected to sum, which is not a layer read before it"},
      {"fed by a skipped InputLayer",
       json(func({jsonLayer("InputLayer", "x2", R"("batch_input_shape": [null, 3])", {}, F),
                  jsonLayer("Dense", "d", jsonDense(3), {"x2"}, F)})),
       "Layer d is connected to x2, which is not a layer read before it"},
      // Python's json.dump writes NaN and Infinity for floats that are not finite: no JSON values.
      {"NaN literal", json(seqImage({jsonLayer("BatchNormalization", "bn", R"("axis": [3], "epsilon": NaN)")})),
       "JSON text(1): NaN is not a JSON value: write a finite JSON number in its place (Python's json.dump writes NaN "
       "for a float that is not finite)"},
      {"-Infinity literal on line 3", json("{\n\"class_name\": \"Sequential\",\n\"scale\": -Infinity}"),
       "JSON text(3): -Infinity is not a JSON value: write a finite JSON number in its place (Python's json.dump "
       "writes -Infinity for a float that is not finite)"},
      {"NaN literal in a file",
       [] {
         const ScopedTempDir dir;
         // The unnamed stream is destroyed at the end of this statement, which flushes and closes
         // the file before the loader opens it. NaN stands after two line breaks, hence the (3) in
         // the expected text.
         std::ofstream(dir.file("arch.json")) << "{\n  \"class_name\": \"Sequential\",\n  \"epsilon\": NaN\n}\n";
         try {
           TensorCircuit tc;
           NeuralNetJsonParser::loadArchFromFile(dir.file("arch.json"), tc);
         } catch (const std::runtime_error& e) {
           // The file is named by its path: the temporary folder differs from run to run.
           const std::string text = e.what();
           const std::string path = dir.file("arch.json");
           // rfind with position 0 matches only at the start of the text, so the path is replaced
           // only as a prefix. A text that starts otherwise is passed on whole, and the failed
           // comparison then shows it as it was.
           throw std::runtime_error(text.rfind(path, 0) == 0 ? "<path>" + text.substr(path.size()) : text);
         }
       },
       "<path>(3): NaN is not a JSON value: write a finite JSON number in its place (Python's json.dump writes NaN "
       "for a float that is not finite)"},
      // The weight step.
      {"H5 missing path",
       loadWeights(denseArch,
                   [](const std::string& p) {
                     // The kernel is complete and of the right shape, so the step gets past it and
                     // stops at the bias, which is not written.
                     writeH5DataSet(p, "dense/dense/kernel:0", {3, 2}, H5Kind::FLOAT32, {1, 2, 3, 4, 5, 6});
                   }),
       "Reading HDF5 data failed, missing object under path: dense/dense/bias:0 in file <w.h5>", true},
      {"H5 string data set",
       loadWeights(denseArch,
                   [](const std::string& p) {
                     // Shape and values equal those of the row above; only the stored type
                     // differs. The bias is absent here too, yet the expected text names the
                     // kernel, so its type is refused before the bias is looked up.
                     writeH5DataSet(p, "dense/dense/kernel:0", {3, 2}, H5Kind::STRING, {1, 2, 3, 4, 5, 6});
                   }),
       "Reading HDF5 data failed, unsupported data type: 3. Expecting H5T_INTEGER (0) or H5T_FLOAT (1), under path: "
       "dense/dense/kernel:0 in file <w.h5>"},
      {"H5 node type without a loader",
       [] {
         TensorCircuit tc;
         tc.addNode(INPUT_NODE, {});
         // The name has to match the "mm/mm" path of the data set written below, so that the
         // refusal concerns the node's type and not an absent object.
         tc.addNode(MATMUL_UNARY_NODE, {tc.getNodePtr(0)})->setName("mm");
         const ScopedTempDir dir;
         writeH5DataSet(dir.file("w.h5"), "mm/mm/kernel:0", {2}, H5Kind::FLOAT64, {1, 2});
         const H5Parser parser(dir.file("w.h5"));
         // The text expected here names no file, so this row needs no path replacement.
         StepLoadWeightsFromH5(parser).apply(tc);
       },
       "Loading weights from H5 for node of type Matrix_Multiplication_Unary is not supported"},
  };
}

TEST(JsonMessages, ANaNWithinAStringIsAName)
{
  // The check for bare NaN literals must pass over quoted text: here the same three letters are a
  // layer name, and the document has to be read without an exception.
  const TensorCircuit tc = readJson(seq({jsonLayer("Dense", "NaN", jsonDense(2))}));
  // The named Dense is the last layer of the document, so it is looked up as the circuit's last
  // node.
  EXPECT_EQ(tc.getNode(tc.getLastNodeIndex()).getName(), "NaN");
}

TEST(JsonMessages, EveryRefusalWithItsMessage)
{
  for (const MessageRow& row : messageRows()) {
    SCOPED_TRACE(row.name);
    // The expected type is a template argument and cannot be taken from the row at run time, hence
    // the two branches. EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
    if (row.invalidArgument)
      EXPECT_EQ(errorOf<std::invalid_argument>(row.run), row.message);
    else
      EXPECT_EQ(errorOf<std::runtime_error>(row.run), row.message);
  }
}

} // namespace
} // namespace orvane::test
