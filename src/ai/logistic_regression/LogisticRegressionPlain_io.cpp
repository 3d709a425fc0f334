// The weight readers of the plain logistic-regression model: JSON (scikit-learn's "coef_" and
// "intercept_") and HDF5 ("weights" and "bias").

#include "ai/logistic_regression/LogisticRegressionPlain.h"

#include "ai/weights/H5Parser.h"
#include "hebase/utils/FileUtils.h"
#include "hebase/utils/JsonSubtree.h"
#include "hebase/utils/JsonWrapper.h"

#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

void LogisticRegressionPlain::initFromJsonStream(std::istream& in)
{
  JsonWrapper jw;
  jw.load(in);
  const JsonSubtree root = jw.getRoot();
  // Only the first row of "coef_" and the first "intercept_" are used; an empty one would leave
  // the model without weights or bias.
  const std::vector<JsonSubtree> rows = root.getArrayChild("coef_");
  if (rows.empty())
    throw std::invalid_argument("LogisticRegressionPlain - \"coef_\" holds no row of weights");
  const std::vector<double> w = rows[0].getDoubleArray("");
  if (w.empty())
    throw std::invalid_argument("LogisticRegressionPlain - the first row of \"coef_\" holds no number");
  const std::vector<double> b = root.getDoubleArray("intercept_");
  if (b.empty())
    throw std::invalid_argument("LogisticRegressionPlain - \"intercept_\" holds no number");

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
  parser.readData("weights", w);
  parser.readData("bias", b);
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
