// JSON architectures that the plain network refuses, naming the layer, before they cost anything:
// coefficients that are not all finite numbers, and windows that do not fit the image they slide
// over.

#include "JsonTestUtils.h"
#include "NeuralNetPlainTestUtils.h"
#include "common/ErrorText.h"

#include <gtest/gtest.h>

namespace orvane::test {
namespace {

// jrrImage returns a Sequential document with an image input [5, 5, 2], then the layer.
std::string jrrImage(const std::string& layer)
{
  return jsonModel("Sequential", {jsonLayer("InputLayer", "in", R"("batch_input_shape": [null, 5, 5, 2])"), layer});
}

// jrrPoly returns a Sequential document with an input [3] and a PolyActivation of the coefficients.
std::string jrrPoly(const std::string& coefs)
{
  return jsonModel("Sequential", {jsonLayer("InputLayer", "in", R"("batch_input_shape": [null, 3])"),
                                  jsonLayer("PolyActivation", "poly", R"("coefs": )" + coefs)});
}

const std::string JRR_WINDOW = R"("padding": "valid", "data_format": "channels_last")";

struct JsonReadOrRefuseRow
{
  std::string name;
  std::string document;
  std::string message;
};

TEST(JsonReadOrRefuse, EachRefusalNamesTheLayer)
{
  const std::string reader = "Neural network architecture initialization from JSON failed: ";
  const std::vector<JsonReadOrRefuseRow> rows = {
      {"a coefficient that is a string", jrrPoly(R"([1.0, "x", 0.5])"),
       reader + "PolyActivation layer poly has the coefficient x at position 1 of \"coefs\": every coefficient must "
                "be a finite number"},
      {"a coefficient that is null", jrrPoly("[null, 1.0]"),
       reader + "PolyActivation layer poly has the coefficient null at position 0 of \"coefs\": every coefficient "
                "must be a finite number"},
      {"a coefficient that is a list", jrrPoly("[1.0, [2.0, 3.0]]"),
       reader + "PolyActivation layer poly has the coefficient of several values at position 1 of \"coefs\": every "
                "coefficient must be a finite number"},
      {"a Conv2D kernel larger than the image",
       jrrImage(
           jsonLayer("Conv2D", "c",
                     R"("filters": 2, "kernel_size": [7, 3], "strides": [1, 1], "use_bias": true, )" + JRR_WINDOW)),
       "Node Convolution (c) slides a window of 7 over a height of 5 padded to 5: the window must fit within the "
       "padded input"},
      {"AveragePooling2D strides beyond the image",
       jrrImage(jsonLayer("AveragePooling2D", "p", R"("pool_size": [2, 2], "strides": [1, 9], )" + JRR_WINDOW)),
       "Node Average_Pooling (p) strides by 9 over a width of 5 padded to 5: the stride must not exceed the padded "
       "input"},
  };
  for (const JsonReadOrRefuseRow& row : rows) {
    SCOPED_TRACE(row.name);
    PlainModelHyperParams hp;
    hp.initRandomWeights = true;
    NeuralNetPlain model;
    EXPECT_EQ(errorOf<std::runtime_error>([&] { model.init(hp, textStreamsOf({row.document}), {"m.json"}); }),
              row.message);
    EXPECT_FALSE(model.isInitialized());
  }
  // The same documents with numbers and windows that fit read.
  for (const std::string& document :
       {jrrPoly("[0.5, 0.25, 1.0]"),
        jrrImage(jsonLayer("AveragePooling2D", "p", R"("pool_size": [2, 2], "strides": [5, 5], )" + JRR_WINDOW))}) {
    PlainModelHyperParams hp;
    hp.initRandomWeights = true;
    NeuralNetPlain model;
    EXPECT_EQ(errorOf([&] { model.init(hp, textStreamsOf({document}), {"m.json"}); }), "<no exception>");
  }
}

} // namespace
} // namespace orvane::test
