// The weight readers of the plain logistic-regression model: JSON (scikit-learn's "coef_" and
// "intercept_") and HDF5 ("weights" and "bias").

#include "ai/logistic_regression/LogisticRegressionPlain.h"

#include "ai/weights/H5Parser.h"
#include "ai/weights/JsonArrays.h"
#include "hebase/utils/FileInputStream.h"
#include "hebase/utils/FileUtils.h"
#include "hebase/utils/JsonSubtree.h"
#include "hebase/utils/JsonWrapper.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

namespace {

// lrJsonNumber returns the finite number of a JSON element; position names it in the refusal
// (e.g. "coef_"[0][2]).
double lrJsonNumber(const JsonSubtree& element, const std::string& position)
{
  if (element.doesDoubleExist("")) {
    const double v = element.getDouble("");
    if (std::isfinite(v))
      return v;
  }
  throw std::invalid_argument("PlainModel.create: " + position + " is not a finite number");
}

// lrJsonNumbers returns the elements of a JSON array, each a finite number; name names the array
// in the refusals.
std::vector<double> lrJsonNumbers(const JsonSubtree& array, const std::string& name)
{
  const std::vector<JsonSubtree> elements = array.getArrayChild("");
  std::vector<double> res;
  res.reserve(elements.size());
  for (std::size_t i = 0; i < elements.size(); ++i)
    res.push_back(lrJsonNumber(elements[i], name + "[" + std::to_string(i) + "]"));
  return res;
}

// lrIsJsonNumber tells whether a JSON element is a number rather than an array or an object.
bool lrIsJsonNumber(const JsonSubtree& element) { return element.getAllKeys().empty() && element.doesDoubleExist(""); }

// lrJsonIntercepts returns the values of "intercept_": a list of numbers, or one number alone (as
// scikit-learn's LinearRegression holds its intercept_).
std::vector<double> lrJsonIntercepts(const JsonSubtree& root)
{
  if (!root.doesChildExist("intercept_"))
    throw std::invalid_argument(
        "PlainModel.create: the file holds \"coef_\" but no \"intercept_\": write the model's intercept_ "
        "beside its coef_ (\"intercept_\": np.atleast_1d(m.intercept_).tolist()), or \"intercept_\": [0] for a "
        "model fit without one");
  const JsonSubtree intercept = root.getChild("intercept_");
  if (lrIsJsonNumber(intercept))
    return {lrJsonNumber(intercept, "\"intercept_\"")};
  return lrJsonNumbers(intercept, "\"intercept_\"");
}

// lrPerClassRoute tells how to run k rows of weights (one score per class, scikit-learn's file of
// more than two classes): one model per row.
std::string lrPerClassRoute(std::size_t k)
{
  const std::string n = std::to_string(k);
  return "this model reads exactly one row of weights, the score of one class against the rest (scikit-learn "
         "writes one row for two classes). For " +
         n +
         " rows, run one model per row: write row i of \"coef_\" and element i of \"intercept_\" into a file of "
         "their own, predict with each model, and take the class of the highest score (the README's "
         "logistic-regression block shows how)";
}

// lrRefuseExtraIntercepts refuses more than one intercept for one row of weights: the coef_ of a
// model of several classes flattened into one list, or intercepts that would be dropped.
void lrRefuseExtraIntercepts(const std::vector<double>& w, const std::vector<double>& b, bool flat)
{
  if (b.size() <= 1)
    return;
  const std::string k = std::to_string(b.size());
  if (flat && w.size() % b.size() == 0 && w.size() > b.size())
    throw std::invalid_argument("PlainModel.create: \"coef_\" holds " + std::to_string(w.size()) +
                                " numbers in one flat list and \"intercept_\" " + k + ": " + k + " rows of " +
                                std::to_string(w.size() / b.size()) +
                                " weights flattened? Write coef_ with one row per intercept (coef_.tolist()); " +
                                lrPerClassRoute(b.size()));
  throw std::invalid_argument("PlainModel.create: \"intercept_\" holds " + k +
                              " values for the one row of \"coef_\": a two-class model has exactly one intercept. "
                              "Write the intercept of this row alone (\"intercept_\": [b] or b)");
}

// lrNesting returns how deep lists nest in the JSON value of "coef_" or "intercept_" (0 for a number,
// 1 for a list of numbers), walking at most cap levels. It refuses first a string where a number is
// expected ("0.5" for 0.5: the tree reader would take its text as the number) and an object where
// a list or a number is expected (the tree reader would take its values as a list, in the order of
// its keys). position names the value (e.g. "coef_"[0][2]); fix is the form to write instead.
int lrNesting(const nlohmann::json& node, const std::string& position, const std::string& fix, int cap)
{
  if (node.is_string())
    throw std::invalid_argument("PlainModel.create: " + position + " holds the text " + node.dump() +
                                " where a number is expected: write the number without quotes (as json.dump "
                                "writes m.coef_.tolist() and m.intercept_.tolist())");
  if (node.is_object())
    throw std::invalid_argument("PlainModel.create: " + position +
                                " holds a JSON object where a list of numbers or a number is expected (an object's "
                                "keys give its values no order): write " +
                                fix);
  if (node.is_null() || node.is_boolean())
    throw std::invalid_argument("PlainModel.create: " + position + " holds " + describeJsonValue(node) +
                                " where a list of numbers or a number is expected: write " + fix);
  if (!node.is_array())
    return 0;
  if (cap <= 1)
    return 1;
  int res = 1;
  for (std::size_t i = 0; i < node.size(); ++i)
    res = std::max(res, 1 + lrNesting(node[i], position + "[" + std::to_string(i) + "]", fix, cap - 1));
  return res;
}

// lrRefuseDeepNesting refuses "coef_" nested deeper than rows of numbers and "intercept_" deeper
// than one list of numbers (as m.intercept_.reshape(1, 1).tolist() writes it), which the reader
// would otherwise report as elements that are not numbers.
void lrRefuseDeepNesting(const nlohmann::json& typed)
{
  struct Key
  {
    const char* name;
    int allowed;
    const char* expected;
    const char* fix;
  };
  const Key keys[] = {{"coef_", 2, "one row of weights, [[w1, ..., wn]] or [w1, ..., wn],",
                       "\"coef_\": [[w1, ..., wn]] in feature order (np.atleast_2d(m.coef_).tolist())"},
                      {"intercept_", 1, "a number or a flat list, b or [b],",
                       "\"intercept_\": [b] or b (np.atleast_1d(m.intercept_).tolist())"}};
  for (const Key& key : keys) {
    if (!typed.contains(key.name))
      continue;
    const std::string position = std::string("\"") + key.name + "\"";
    // Deeper nests than this are not walked: the refusal names their least depth.
    constexpr int cap = 8;
    const int depth = lrNesting(typed[key.name], position, key.fix, cap);
    if (depth == 0 && key.allowed == 2)
      throw std::invalid_argument("PlainModel.create: " + position + " holds " + describeJsonValue(typed[key.name]) +
                                  " where " + key.expected + " is expected: write " + key.fix);
    if (depth > key.allowed)
      throw std::invalid_argument("PlainModel.create: " + position + " holds lists nested " + std::to_string(depth) +
                                  (depth == cap ? " or more" : "") + " deep (as " +
                                  std::string(static_cast<std::size_t>(depth), '[') + "..." +
                                  std::string(static_cast<std::size_t>(depth), ']') + ") where " + key.expected +
                                  " is expected: write " + key.fix);
  }
}

// lrPlaceKind says what each place of the weights file holds, for the refusal of a number beyond a
// double there: "coef_" itself is a row of weights; its elements, and "intercept_", numbers.
JsonPlaceKind lrPlaceKind(const std::vector<JsonStep>& steps)
{
  if (steps.size() == 1 && !steps[0].inArray && steps[0].key == "coef_")
    return {"one row of weights, [[w1, ..., wn]] or [w1, ..., wn],",
            "write \"coef_\": [[w1, ..., wn]] in feature order (np.atleast_2d(m.coef_).tolist())"};
  return {"a number", "write the model's weights as \"coef_\": np.atleast_2d(m.coef_).tolist() and \"intercept_\": "
                      "np.atleast_1d(m.intercept_).tolist()"};
}

// lrReadDataSet reads one data set of a weight file; a missing one (a file of another model, or
// no weight file at all) is refused saying which data sets the file must hold.
void lrReadDataSet(const H5Parser& parser, const std::string& name, DoubleTensor& out)
{
  try {
    parser.readData(name, out);
  } catch (const std::invalid_argument& e) {
    if (parser.objectExists(name))
      throw;
    throw std::invalid_argument(std::string(e.what()) +
                                ": LogisticRegressionPlain reads its weights from the data sets \"weights\" (1 x "
                                "the number of features) and \"bias\" (1 x 1) of an HDF5 file: give the file the "
                                "logistic regression's weights were saved to");
  }
}

} // namespace

void LogisticRegressionPlain::initFromJsonStream(std::istream& in)
{
  const auto* file = dynamic_cast<const FileInputStream*>(&in);
  const std::string text = FileUtils::readStream(in);
  JsonWrapper jw;
  jw.load(text, file != nullptr ? file->getPath() : std::string());
  // The text parsed: parse it again keeping the types of its values.
  const nlohmann::json typed = parseTypedJson(text, "PlainModel.create", lrPlaceKind);
  if (typed.is_object())
    lrRefuseDeepNesting(typed);
  const JsonSubtree root = jw.getRoot();
  // One row of weights and its intercept: the model is two-class, and a file of several classes
  // (scikit-learn writes one row per class) is refused rather than read as class 0 alone. A flat
  // list of numbers is that one row: the coef_ of a two-class model, shape (1, n), written as (n,).
  if (!root.doesChildExist("coef_"))
    throw std::invalid_argument("PlainModel.create: the file holds no \"coef_\": write the model's weights as "
                                "\"coef_\": np.atleast_2d(m.coef_).tolist(), beside its \"intercept_\"");
  const std::vector<JsonSubtree> rows = root.getArrayChild("coef_");
  if (rows.empty())
    throw std::invalid_argument("PlainModel.create: \"coef_\" holds an empty list, no row of weights: write the "
                                "model's weights as \"coef_\": np.atleast_2d(m.coef_).tolist()");
  if (lrIsJsonNumber(rows[0])) {
    const std::vector<double> flat = lrJsonNumbers(root.getChild("coef_"), "\"coef_\"");
    const std::vector<double> b = lrJsonIntercepts(root);
    lrRefuseExtraIntercepts(flat, b, true);
    takeJsonWeights(flat, b);
    return;
  }
  if (rows.size() > 1)
    throw std::invalid_argument("PlainModel.create: \"coef_\" holds " + std::to_string(rows.size()) +
                                " rows of weights: " + lrPerClassRoute(rows.size()));
  const std::vector<double> w = lrJsonNumbers(rows[0], "\"coef_\"[0]");
  if (w.empty())
    throw std::invalid_argument("PlainModel.create: the first row of \"coef_\" holds no number: write the model's "
                                "weights as \"coef_\": np.atleast_2d(m.coef_).tolist()");
  const std::vector<double> b = lrJsonIntercepts(root);
  lrRefuseExtraIntercepts(w, b, false);
  takeJsonWeights(w, b);
}

void LogisticRegressionPlain::takeJsonWeights(const std::vector<double>& w, const std::vector<double>& b)
{
  if (b.empty())
    throw std::invalid_argument("PlainModel.create: \"intercept_\" holds an empty list, no number: write the "
                                "model's intercept as \"intercept_\": np.atleast_1d(m.intercept_).tolist(), or "
                                "\"intercept_\": [0] for a model fit without one");
  const int n = static_cast<int>(w.size());
  updateNumFeatures(n, "Value loaded from json file");
  DoubleTensor newWeights({n, 1, 1});
  newWeights.init(w);
  setWeightsAndBias(std::move(newWeights), b[0]);
}

void LogisticRegressionPlain::initFromJsonFile(const std::string& path)
{
  FileInputStream in =
      FileUtils::openIfstream(path, std::ios_base::binary, std::ios_base::badbit, JSON_MODEL_READ_LIMIT);
  initFromJsonStream(in);
}

void LogisticRegressionPlain::initFromHdf5Stream(std::istream& in)
{
  const H5Parser parser(in);
  initFromHdf5(parser);
}

void LogisticRegressionPlain::initFromHdf5File(const std::string& path)
{
  const H5Parser parser(path);
  initFromHdf5(parser);
}

void LogisticRegressionPlain::initFromHdf5(const H5Parser& parser)
{
  DoubleTensor w;
  DoubleTensor b;
  lrReadDataSet(parser, "weights", w);
  lrReadDataSet(parser, "bias", b);
  if (w.order() != 2 || w.getDimSize(0) != 1)
    throw std::invalid_argument("Weights should have dimensions of (1, n)");
  if (b.order() != 2 || b.getDimSize(0) != 1 || b.getDimSize(1) != 1)
    throw std::invalid_argument("Bias should have dimensions of (1, 1)");
  const int n = w.getDimSize(1);
  w.reshape({n, 1, 1});
  updateNumFeatures(n, "Value loaded from hdf5 file");
  initFromTensor(PlainModelHyperParams(), w, b.at(0));
}

} // namespace orvane
