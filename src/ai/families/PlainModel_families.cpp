// The list of model families, read top to bottom: the plain-model factory's fresh prototypes in
// its fixed order and its create overloads. The base classes (ai/model) know no family; these
// members of PlainModel are defined here, above every family.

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

std::vector<std::shared_ptr<PlainModel>> PlainModel::getAllModelTypes()
{
  std::vector<std::shared_ptr<PlainModel>> res;
  res.push_back(std::make_shared<ArimaPlain>());
  res.push_back(std::make_shared<DTreePlain>());
  res.push_back(std::make_shared<KMeansPlain>());
  res.push_back(std::make_shared<XGBoostPlain>());
  res.push_back(std::make_shared<NeuralNetPlain>());
  res.push_back(std::make_shared<LogisticRegressionPlain>());
  res.push_back(std::make_shared<AmlPlain>());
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
  return createFromPrototypes(getAllModelTypes(), hp, files, streams);
}

} // namespace orvane
