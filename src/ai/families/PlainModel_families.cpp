// The list of model families, read top to bottom: the plain-model factory's families in its fixed
// order, each with the model files it reads and the keys that mark a JSON document as its own, and
// the create overloads over them. The base classes (ai/model) know no family; these members of
// PlainModel are defined here, above every family.

#include "ai/model/PlainModel.h"

#include "ai/aml/AmlPlain.h"
#include "ai/arima/ArimaPlain.h"
#include "ai/decision_tree/DTreePlain.h"
#include "ai/decision_tree/XGBoostPlain.h"
#include "ai/kmeans/KMeansPlain.h"
#include "ai/logistic_regression/LogisticRegressionPlain.h"
#include "ai/nn/plain/NeuralNetPlain.h"

#include <memory>
#include <string>
#include <vector>

namespace orvane {

namespace {

template <class Model>
std::shared_ptr<PlainModel> makePlainModel()
{
  return std::make_shared<Model>();
}

// plainModelFamilies lists the families PlainModel::create tries, in order. The completely random
// forest is trained under encryption and has no model file: the factory does not make it.
const std::vector<PlainModel::Family>& plainModelFamilies()
{
  using P = PlainModel;
  static const std::vector<PlainModel::Family> families = {
      // ARIMA: the hyper-parameters alone.
      {"ARIMA", makePlainModel<ArimaPlain>, {}, {}, [](const auto& hp) { return hp.numValuesUsedForPrediction != -1; }},
      // A two-class decision tree in the tree JSON document ("n_features_", "tree_").
      {"decision tree", makePlainModel<DTreePlain>, {P::JSON}, {"\"tree_\""}, {}},
      // k-means centroids in a CSV file (or random ones, without a file).
      {"k-means", makePlainModel<KMeansPlain>, {P::CSV}, {}, [](const auto& hp) { return hp.numCenters != -1; }},
      // An XGBoost model saved by save_model as JSON.
      {"XGBoost", makePlainModel<XGBoostPlain>, {P::JSON}, {"\"learner\""}, {}},
      // A network: ONNX, or a JSON architecture with its HDF5 weights.
      {"neural network", makePlainModel<NeuralNetPlain>, {P::ONNX, P::JSON, P::HDF5}, {"\"class_name\""}, {}},
      // Logistic or linear regression weights in JSON or HDF5 (or random ones, without a file).
      {"logistic or linear regression",
       makePlainModel<LogisticRegressionPlain>,
       {P::JSON, P::HDF5},
       {"\"coef_\""},
       [](const auto& hp) { return hp.trainable && hp.numberOfFeatures != -1; }},
      // Anti-money-laundering transfers in a CSV file.
      {"anti-money laundering",
       makePlainModel<AmlPlain>,
       {P::CSV},
       {},
       [](const auto& hp) { return hp.numAccounts > 0; }},
  };
  return families;
}

} // namespace

std::vector<std::shared_ptr<PlainModel>> PlainModel::getAllModelTypes()
{
  std::vector<std::shared_ptr<PlainModel>> res;
  for (const Family& family : plainModelFamilies())
    res.push_back(family.make());
  return res;
}

std::shared_ptr<PlainModel> PlainModel::create(const PlainModelHyperParams& hp) { return createHelper(hp, {}, {}); }

std::shared_ptr<PlainModel> PlainModel::create(const PlainModelHyperParams& hp, const Streams& streams,
                                               const std::vector<std::string>& fileNames)
{
  return createHelper(hp, fileNames, streams);
}

std::shared_ptr<PlainModel> PlainModel::create(const PlainModelHyperParams& hp, const std::vector<std::string>& files)
{
  return createHelper(hp, files, {});
}

std::shared_ptr<PlainModel> PlainModel::createHelper(const PlainModelHyperParams& hp,
                                                     const std::vector<std::string>& files, const Streams& streams)
{
  return createFromFamilies(plainModelFamilies(), hp, files, streams);
}

} // namespace orvane
