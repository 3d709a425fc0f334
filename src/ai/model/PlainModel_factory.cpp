// Plain model initialisation (hyper-parameters, mode rules, content) and the factory's trial of
// prototypes. The list of families and the create overloads live above the families
// (ai/families/PlainModel_families.cpp).

#include "ai/model/PlainModel.h"

#include "hebase/utils/AssertError.h"
#include "hebase/utils/FileInputStream.h"
#include "hebase/utils/FileUtils.h"
#include "hebase/utils/JsonWrapper.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace orvane {

namespace {

// plainModelExtensions returns the four extensions that initialisation understands.
const std::set<std::string>& plainModelExtensions()
{
  static const std::set<std::string> extensions = {PlainModel::ONNX, PlainModel::JSON, PlainModel::CSV,
                                                   PlainModel::HDF5};
  return extensions;
}

const std::string factoryNoTypeHeader =
    "The provided parameters are not a valid representation of any supported model type.";

// factoryNoTypeHead opens a refusal: what no model type reads (the files as given, or the
// hyper-parameters alone), ended by a full stop.
std::string factoryNoTypeHead(const std::vector<std::string>& files)
{
  if (files.empty())
    return factoryNoTypeHeader + " No model type is made from these hyper-parameters alone.";
  std::string list;
  for (const std::string& f : files)
    list += (list.empty() ? "" : ", ") + f;
  return factoryNoTypeHeader + " No model type reads " + list + ".";
}

// factorySections returns "\n*** <title> ***\n<reason>" for each refusal in order.
std::string factorySections(const std::vector<std::string>& titles,
                            const std::vector<PlainModel::FactoryRefusal>& reasons)
{
  std::string res;
  for (std::size_t i = 0; i < titles.size(); ++i)
    res += "\n*** " + titles[i] + " ***\n" + reasons[i].text;
  return res;
}

// factoryAssertionText returns the message of the internal assertion that e is or holds nested (a
// reader's failure wraps its cause), or nothing.
std::optional<std::string> factoryAssertionText(const std::exception& e)
{
  if (dynamic_cast<const assert_error*>(&e) != nullptr)
    return std::string(e.what());
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& nested) {
    return factoryAssertionText(nested);
  } catch (...) {}
  return std::nullopt;
}

// factoryReason returns the reason a refusal shows: its message, where an internal assertion (alone
// or wrapped) shows the condition the model type requires, without our source file, line and
// function.
std::string factoryReason(const std::exception& e)
{
  const std::string what = e.what();
  const std::optional<std::string> assertion = factoryAssertionText(e);
  const std::string failed = "Assertion failed: ";
  const std::size_t at = assertion ? assertion->find(failed) : std::string::npos;
  if (at == std::string::npos)
    return what;
  const std::string cleaned = "the hyper-parameters or content do not suit this model type: it requires " +
                              assertion->substr(at + failed.size());
  const std::size_t inner = what.find(*assertion);
  return inner == std::string::npos ? cleaned
                                    : what.substr(0, inner) + cleaned + what.substr(inner + assertion->size());
}

// throwFactoryRefusal throws the one reason a refusal shows: settings a model type does not read
// stay bad input (ValueError), as on the routes that make the model without trying every type.
[[noreturn]] void throwFactoryRefusal(const PlainModel::FactoryRefusal& refusal)
{
  if (refusal.badInput)
    throw std::invalid_argument(refusal.text);
  throw std::runtime_error(refusal.text);
}

// factoryNoReaderReason says why no model type reads the files: the first name of an extension
// that initialisation does not understand, or the mix of extensions.
std::string factoryNoReaderReason(const std::vector<std::string>& files)
{
  std::set<std::string> extensions;
  for (const std::string& f : files) {
    const std::string ext = FileUtils::extractExtension(f);
    if (plainModelExtensions().count(ext) == 0)
      return "The provided file named " + f + " has a name with invalid file extension. Extension must either be " +
             PlainModel::ONNX + " or " + PlainModel::JSON + " or " + PlainModel::CSV + " or " + PlainModel::HDF5;
    extensions.insert(ext);
  }
  std::string mix;
  for (const std::string& ext : extensions)
    mix += (mix.empty() ? "" : " and ") + ext;
  return "No supported model type reads " + mix + (extensions.size() > 1 ? " files together" : " files");
}

// FactoryJsonHead is the start of a ".json" content: the first 64 KiB, whole when the content is
// no longer.
struct FactoryJsonHead
{
  std::string file;
  std::string text;
  bool whole = false;
};

// factoryJsonHeads returns the head of every ".json" content, read from the streams (left
// rewound) or else from the named files. Every named file is opened as the families open it
// (FileUtils::openIfstream) first, so that one that cannot be opened is reported once.
std::vector<FactoryJsonHead> factoryJsonHeads(const std::vector<std::string>& files, const PlainModel::Streams& streams)
{
  constexpr std::size_t headSize = 64 * 1024;
  std::vector<FactoryJsonHead> res;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const bool json = FileUtils::extractExtension(files[i]) == PlainModel::JSON;
    std::string head(headSize, '\0');
    if (!streams.empty()) {
      if (i >= streams.size() || !json || streams[i] == nullptr)
        continue;
      // Read quietly: the stream's own exception mask is restored afterwards.
      std::istream& in = *streams[i];
      const std::ios_base::iostate mask = in.exceptions();
      in.exceptions(std::ios_base::goodbit);
      in.clear();
      in.seekg(0);
      in.read(head.data(), static_cast<std::streamsize>(headSize));
      head.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
      in.clear();
      in.seekg(0);
      in.exceptions(mask);
    } else {
      try {
        FileInputStream in = FileUtils::openIfstream(files[i], std::ios_base::binary, std::ios_base::badbit,
                                                     json ? JSON_MODEL_READ_LIMIT : MODEL_READ_LIMIT);
        if (!json)
          continue;
        in.read(head.data(), static_cast<std::streamsize>(headSize));
        head.resize(static_cast<std::size_t>(in.gcount()));
      } catch (const std::exception& e) {
        throw std::runtime_error(factoryNoTypeHead(files) + "\n" + e.what());
      }
    }
    const bool whole = head.size() < headSize;
    res.push_back({files[i], std::move(head), whole});
  }
  return res;
}

// factoryHasMark returns whether head holds one of the keys that mark a family's JSON document.
bool factoryHasMark(const FactoryJsonHead& head, const std::vector<std::string>& marks)
{
  return std::ranges::any_of(marks, [&](const std::string& mark) { return head.text.find(mark) != std::string::npos; });
}

// nonFitModeSuffix ends the messages of the settings that need fit mode.
std::string nonFitModeSuffix(const std::string& field, int value)
{
  return " (" + field + " is set to " + std::to_string(value) +
         ", while trainable is False): set trainable to True to train, or leave " + field + " at its default";
}

} // namespace

namespace {

// numberText writes a number as the messages show it.
template <class T>
std::string numberText(T value)
{
  // The shortest text that reads back as the value: 0.1000001 is not shown as the default 0.1.
  std::array<char, 64> text{};
  const std::to_chars_result res = std::to_chars(text.data(), text.data() + text.size(), value);
  return std::string(text.data(), res.ptr);
}

const char* boolText(bool value) { return value ? "True" : "False"; }

// settingsOwner names the kind that reads a group of settings, for the refusal of the others.
std::string settingsOwner(PlainModel::SettingsGroup group)
{
  using G = PlainModel::SettingsGroup;
  switch (group) {
  case G::DISTRIBUTION: return "the closed-form fit of a linear regression of one feature";
  case G::REGRESSION: return "the logistic- and linear-regression models";
  case G::ARIMA: return "the ARIMA model";
  case G::KMEANS: return "the k-means model";
  case G::TREES: return "the decision-tree and XGBoost models";
  case G::AML: return "the anti-money-laundering model";
  case G::NEURAL_NETWORK: return "the neural-network model";
  case G::CLASSES: return "the regression, decision-tree and XGBoost models, which check it against their file";
  case G::RANDOM_WEIGHTS:
    return "the neural-network, logistic-regression and k-means models, which can start from random weights";
  case G::UNREAD: return "no model";
  case G::FIT: return "the fit of a trainable model";
  }
  return "another kind of model";
}

// defaultSettings is the record every setting is compared with and reset to.
const PlainModelHyperParams& defaultSettings()
{
  static const PlainModelHyperParams defaults;
  return defaults;
}

// numberIfSet returns a numeric setting's value as text when it differs from its default (NaN
// differs from every default, a NaN default from a number).
template <auto Member>
std::optional<std::string> numberIfSet(const PlainModelHyperParams& hp)
{
  const auto value = hp.*Member;
  const auto defaultValue = defaultSettings().*Member;
  bool differs;
  if constexpr (std::is_floating_point_v<decltype(value)>)
    differs = std::isnan(defaultValue) ? !std::isnan(value) : !(value == defaultValue);
  else
    differs = value != defaultValue;
  if (!differs)
    return std::nullopt;
  return numberText(value);
}

// flagIfSet returns a flag's value as Python writes it when it differs from its default.
template <auto Member>
std::optional<std::string> flagIfSet(const PlainModelHyperParams& hp)
{
  if (hp.*Member == defaultSettings().*Member)
    return std::nullopt;
  return boolText(hp.*Member);
}

// resetSetting puts one setting back to its default.
template <auto Member>
void resetSetting(PlainModelHyperParams& hp)
{
  hp.*Member = defaultSettings().*Member;
}

// SettingField is one setting that a single kind of model reads: its group, its Python name, its
// value as text when it is set away from its default (nothing when it is not), and its reset.
struct SettingField
{
  PlainModel::SettingsGroup group;
  const char* name;
  std::optional<std::string> (*setText)(const PlainModelHyperParams& hp);
  void (*reset)(PlainModelHyperParams& hp);
};

using SettingHp = PlainModelHyperParams;
using SettingGroup = PlainModel::SettingsGroup;

// settingFields lists the settings of every group, each group in the order its refusal looks for
// the first one set.
const SettingField settingFields[] = {
    {SettingGroup::DISTRIBUTION, "linear_regression_distribution_x",
     [](const SettingHp& hp) -> std::optional<std::string> {
       if (hp.linearRegressionDistributionX == defaultSettings().linearRegressionDistributionX)
         return std::nullopt;
       return hp.linearRegressionDistributionX == LR_NORMAL_DISTRIBUTION
                  ? "LR_NORMAL_DISTRIBUTION"
                  : std::to_string(hp.linearRegressionDistributionX);
     },
     resetSetting<&SettingHp::linearRegressionDistributionX>},
    {SettingGroup::DISTRIBUTION, "linear_regression_min_x", numberIfSet<&SettingHp::linearRegressionMinX>,
     resetSetting<&SettingHp::linearRegressionMinX>},
    {SettingGroup::DISTRIBUTION, "linear_regression_max_x", numberIfSet<&SettingHp::linearRegressionMaxX>,
     resetSetting<&SettingHp::linearRegressionMaxX>},
    {SettingGroup::DISTRIBUTION, "linear_regression_mean_x", numberIfSet<&SettingHp::linearRegressionMeanX>,
     resetSetting<&SettingHp::linearRegressionMeanX>},
    {SettingGroup::DISTRIBUTION, "linear_regression_std_x", numberIfSet<&SettingHp::linearRegressionStdX>,
     resetSetting<&SettingHp::linearRegressionStdX>},

    {SettingGroup::REGRESSION, "logistic_regression_activation",
     [](const SettingHp& hp) -> std::optional<std::string> {
       if (hp.logisticRegressionActivation == defaultSettings().logisticRegressionActivation)
         return std::nullopt;
       return lrActivationName(hp.logisticRegressionActivation);
     },
     resetSetting<&SettingHp::logisticRegressionActivation>},
    {SettingGroup::REGRESSION, "use_linear_regression_estimator", flagIfSet<&SettingHp::useLinearRegressionEstimator>,
     resetSetting<&SettingHp::useLinearRegressionEstimator>},
    {SettingGroup::REGRESSION, "inverse_approximation_precision",
     numberIfSet<&SettingHp::inverseApproximationPrecision>, resetSetting<&SettingHp::inverseApproximationPrecision>},

    {SettingGroup::ARIMA, "p", numberIfSet<&SettingHp::p>, resetSetting<&SettingHp::p>},
    {SettingGroup::ARIMA, "d", numberIfSet<&SettingHp::d>, resetSetting<&SettingHp::d>},
    {SettingGroup::ARIMA, "q", numberIfSet<&SettingHp::q>, resetSetting<&SettingHp::q>},
    {SettingGroup::ARIMA, "num_values_used_for_prediction", numberIfSet<&SettingHp::numValuesUsedForPrediction>,
     resetSetting<&SettingHp::numValuesUsedForPrediction>},
    {SettingGroup::ARIMA, "num_samples", numberIfSet<&SettingHp::numSamples>, resetSetting<&SettingHp::numSamples>},
    {SettingGroup::ARIMA, "mu", numberIfSet<&SettingHp::mu>, resetSetting<&SettingHp::mu>},
    {SettingGroup::ARIMA, "theta1", numberIfSet<&SettingHp::theta1>, resetSetting<&SettingHp::theta1>},
    {SettingGroup::ARIMA, "varw", numberIfSet<&SettingHp::varw>, resetSetting<&SettingHp::varw>},
    {SettingGroup::ARIMA, "phi",
     [](const SettingHp& hp) -> std::optional<std::string> {
       if (hp.phi.empty())
         return std::nullopt;
       std::string list;
       for (const double coefficient : hp.phi)
         list += (list.empty() ? "[" : ", ") + numberText(coefficient);
       return list + "]";
     },
     resetSetting<&SettingHp::phi>},

    {SettingGroup::KMEANS, "num_centers", numberIfSet<&SettingHp::numCenters>, resetSetting<&SettingHp::numCenters>},
    {SettingGroup::CLASSES, "number_of_classes", numberIfSet<&SettingHp::numberOfClasses>,
     resetSetting<&SettingHp::numberOfClasses>},

    {SettingGroup::TREES, "features_bin_size", numberIfSet<&SettingHp::featuresBinSize>,
     resetSetting<&SettingHp::featuresBinSize>},
    {SettingGroup::TREES, "grep", numberIfSet<&SettingHp::gRep>, resetSetting<&SettingHp::gRep>},
    {SettingGroup::TREES, "frep", numberIfSet<&SettingHp::fRep>, resetSetting<&SettingHp::fRep>},
    {SettingGroup::TREES, "number_of_cached_nodes", numberIfSet<&SettingHp::numberOfCachedNodes>,
     resetSetting<&SettingHp::numberOfCachedNodes>},
    {SettingGroup::TREES, "features_scale_target", numberIfSet<&SettingHp::featuresScaleTarget>,
     resetSetting<&SettingHp::featuresScaleTarget>},
    {SettingGroup::TREES, "feature_ranges",
     [](const SettingHp& hp) -> std::optional<std::string> {
       if (hp.featureRanges.empty())
         return std::nullopt;
       return std::to_string(hp.featureRanges.size()) + " ranges";
     },
     resetSetting<&SettingHp::featureRanges>},
    {SettingGroup::TREES, "store_thresholds", flagIfSet<&SettingHp::storeThresholds>,
     resetSetting<&SettingHp::storeThresholds>},
    {SettingGroup::TREES, "round_before_storing_thresholds", flagIfSet<&SettingHp::roundBeforeStoringThresholds>,
     resetSetting<&SettingHp::roundBeforeStoringThresholds>},

    {SettingGroup::AML, "aml_delta", numberIfSet<&SettingHp::amlDelta>, resetSetting<&SettingHp::amlDelta>},
    {SettingGroup::AML, "aml_iterations", numberIfSet<&SettingHp::amlIterations>,
     resetSetting<&SettingHp::amlIterations>},
    {SettingGroup::AML, "num_accounts", numberIfSet<&SettingHp::numAccounts>, resetSetting<&SettingHp::numAccounts>},

    {SettingGroup::NEURAL_NETWORK, "model_subclass",
     [](const SettingHp& hp) -> std::optional<std::string> {
       if (hp.modelSubclass == defaultSettings().modelSubclass)
         return std::nullopt;
       return "'" + hp.modelSubclass + "'";
     },
     resetSetting<&SettingHp::modelSubclass>},
    {SettingGroup::NEURAL_NETWORK, "plain_poly_activation_coeffs_in_encrypted_nn",
     flagIfSet<&SettingHp::plainPolyActivationCoeffsInEncryptedNn>,
     resetSetting<&SettingHp::plainPolyActivationCoeffsInEncryptedNn>},
    {SettingGroup::NEURAL_NETWORK, "plain_batch_norm_in_encrypted_nn",
     flagIfSet<&SettingHp::plainBatchNormInEncryptedNn>, resetSetting<&SettingHp::plainBatchNormInEncryptedNn>},

    {SettingGroup::RANDOM_WEIGHTS, "init_random_weights", flagIfSet<&SettingHp::initRandomWeights>,
     resetSetting<&SettingHp::initRandomWeights>},
    {SettingGroup::RANDOM_WEIGHTS, "min_rand_value", numberIfSet<&SettingHp::minRandValue>,
     resetSetting<&SettingHp::minRandValue>},
    {SettingGroup::RANDOM_WEIGHTS, "max_rand_value", numberIfSet<&SettingHp::maxRandValue>,
     resetSetting<&SettingHp::maxRandValue>},
    {SettingGroup::RANDOM_WEIGHTS, "sparse_rate", numberIfSet<&SettingHp::sparseRate>,
     resetSetting<&SettingHp::sparseRate>},

    {SettingGroup::UNREAD, "negate_sigmoid_input", flagIfSet<&SettingHp::negateSigmoidInput>,
     resetSetting<&SettingHp::negateSigmoidInput>},

    {SettingGroup::FIT, "fit_hyper_params.learning_rate",
     [](const SettingHp& hp) -> std::optional<std::string> {
       const double rate = hp.fitHyperParams.learningRate;
       const double defaultRate = defaultSettings().fitHyperParams.learningRate;
       if (rate == defaultRate)
         return std::nullopt;
       return numberText(rate);
     },
     [](SettingHp& hp) { hp.fitHyperParams.learningRate = defaultSettings().fitHyperParams.learningRate; }},
};

} // namespace

std::pair<std::string, std::string> PlainModel::findSetting(const PlainModelHyperParams& hp, SettingsGroup group)
{
  for (const SettingField& field : settingFields)
    if (field.group == group)
      if (std::optional<std::string> value = field.setText(hp))
        return {field.name, std::move(*value)};
  return {};
}

std::vector<std::pair<std::string, std::string>> PlainModel::findSettings(const PlainModelHyperParams& hp,
                                                                          SettingsGroup group)
{
  std::vector<std::pair<std::string, std::string>> res;
  for (const SettingField& field : settingFields)
    if (field.group == group)
      if (std::optional<std::string> value = field.setText(hp))
        res.emplace_back(field.name, std::move(*value));
  return res;
}

void PlainModel::clearSettings(PlainModelHyperParams& hp, SettingsGroup group)
{
  for (const SettingField& field : settingFields)
    if (field.group == group)
      field.reset(hp);
}

void PlainModel::checkModeRules(const PlainModelHyperParams& hp) const
{
  // "A k-means model cannot be set ..." (a kind without a name, its class's).
  const std::string kind = getKindName();
  const std::string article = kind[0] == 'A' || kind[0] == 'a' || kind[0] == 'X' ? "An " : "A ";
  const std::string subject = kind.ends_with(" model") ? article + kind : kind;
  const FitHyperParams& fit = hp.fitHyperParams;
  if (fit.fitBatchSize.has_value() && !hp.trainable)
    throw std::runtime_error(subject + " cannot be set with a fit batch size in non-fit mode" +
                             nonFitModeSuffix("fit_hyper_params.fit_batch_size", *fit.fitBatchSize));
  if (fit.numberOfEpochs != 1 && !hp.trainable)
    throw std::runtime_error(subject + " cannot be set with a number of epochs (other than 1) in non-fit mode" +
                             nonFitModeSuffix("fit_hyper_params.number_of_epochs", fit.numberOfEpochs));
  if (fit.numberOfIterations != 1 && !hp.trainable)
    throw std::runtime_error(subject + " cannot be set with a number of iterations (other than 1) in non-fit mode" +
                             nonFitModeSuffix("fit_hyper_params.number_of_iterations", fit.numberOfIterations));
  if (fit.numberOfIterations != 1 && hp.trainable && !fit.fitBatchSize.has_value())
    throw std::runtime_error(subject +
                             " cannot be set with a number of iterations (other than 1) if fit batch size is not set "
                             "(fit_hyper_params.number_of_iterations is set to " +
                             std::to_string(fit.numberOfIterations) +
                             ", while fit_hyper_params.fit_batch_size is not set): set fit_batch_size too");
  // A setting of another kind would be ignored: refused, naming the kind that reads it.
  for (const SettingsGroup group :
       {SettingsGroup::DISTRIBUTION, SettingsGroup::REGRESSION, SettingsGroup::ARIMA, SettingsGroup::KMEANS,
        SettingsGroup::TREES, SettingsGroup::AML, SettingsGroup::NEURAL_NETWORK, SettingsGroup::CLASSES,
        SettingsGroup::RANDOM_WEIGHTS, SettingsGroup::UNREAD, SettingsGroup::FIT}) {
    // The fit settings are read by any kind that trains, when it is created to train.
    if (group == SettingsGroup::FIT ? hp.trainable : readsSettings(group))
      continue;
    const auto [setting, value] = findSetting(hp, group);
    if (setting.empty())
      continue;
    if (group == SettingsGroup::DISTRIBUTION)
      throw std::invalid_argument("PlainModel.create: " + setting + " is set to " + value + ", which this " + kind +
                                  " does not read: the distribution of x is read by the closed-form fit of a "
                                  "linear regression of one feature alone. Leave it unset");
    if (group == SettingsGroup::FIT)
      throw std::invalid_argument("PlainModel.create: " + setting + " is set to " + value + ", which this " + kind +
                                  " does not read while trainable is False: it is a setting of the fit of a "
                                  "trainable model. Leave it unset, or set trainable to True to train");
    if (group == SettingsGroup::UNREAD)
      throw std::invalid_argument("PlainModel.create: " + setting + " is set to " + value + ", which this " + kind +
                                  " does not read: no model reads it. Leave it unset");
    throw std::invalid_argument("PlainModel.create: " + setting + " is set to " + value + ", which this " + kind +
                                " does not read: it is a setting of " + settingsOwner(group) +
                                ". Leave it unset, or create that model instead");
  }
  // A fit batch size below 1 would divide the samples into nothing.
  if (fit.fitBatchSize.has_value() && *fit.fitBatchSize < 1)
    throw std::runtime_error(
        subject + " cannot be set with a fit batch size below 1 (fit_hyper_params.fit_batch_size is set to " +
        std::to_string(*fit.fitBatchSize) + "): set it to 1 or more, or to None");
}

void PlainModel::initCommon(const PlainModelHyperParams& hp)
{
  validateNotInit();
  // The record is the model's while its rules are checked, so that the refusals name the kind it
  // sets (a regression model's activation), and the default again when one refuses it.
  hyperParams = hp;
  try {
    checkModeRules(hp);
  } catch (...) {
    hyperParams = PlainModelHyperParams();
    throw;
  }
  initialized = true;
}

bool PlainModel::ignoresSettings(const PlainModelHyperParams& hp, SettingsGroup group,
                                 const std::vector<std::string>& fileNames) const
{
  if (group == SettingsGroup::FIT)
    return !hp.trainable;
  if (!readsSettings(group))
    return true;
  return group == SettingsGroup::RANDOM_WEIGHTS && !getUndrawnWeightsReason(hp, fileNames).empty();
}

template <class F>
void PlainModel::initContent(const PlainModelHyperParams& hp, const std::vector<std::string>& fileNames, F&& read)
{
  initCommon(hp);
  try {
    // What this kind refuses whatever the content, all of it in one refusal, before the settings
    // refused one by one below.
    refuseSettingsBeforeReading(hp, fileNames);
    // A kind that can start from random weights reads their settings only where it draws them.
    if (readsSettings(SettingsGroup::RANDOM_WEIGHTS)) {
      const auto [setting, value] = findSetting(hp, SettingsGroup::RANDOM_WEIGHTS);
      const std::string reason = setting.empty() ? "" : getUndrawnWeightsReason(hp, fileNames);
      if (!reason.empty())
        throw std::invalid_argument("PlainModel.create: " + setting + " is set to " + value + ", which this " +
                                    getKindName() + " does not read: " + reason);
    }
    read();
  } catch (...) {
    // The content was not read: nothing may pass as an initialised model.
    initialized = false;
    hyperParams = PlainModelHyperParams();
    throw;
  }
}

void PlainModel::init(const PlainModelHyperParams& hp, const Streams& streams,
                      const std::vector<std::string>& fileNames)
{
  if (streams.size() != fileNames.size())
    throw std::runtime_error("Plain model initialization: the same number of streams and files is expected, " +
                             std::to_string(streams.size()) + " streams and " + std::to_string(fileNames.size()) +
                             " files were given");
  Streams orderedStreams = streams;
  std::vector<std::string> orderedNames = fileNames;
  FileUtils::sortByExtension(orderedStreams, orderedNames, plainModelExtensions());
  initContent(hp, orderedNames, [&] { doInit(hp, orderedStreams, orderedNames); });
}

void PlainModel::initFromFiles(const PlainModelHyperParams& hp, const std::vector<std::string>& files)
{
  Streams noStreams;
  std::vector<std::string> ordered = files;
  FileUtils::sortByExtension(noStreams, ordered, plainModelExtensions());
  initContent(hp, ordered, [&] {
    // Whatever refuses the content names the files, unless it names one already.
    try {
      doInitFromFiles(hp, ordered);
    } catch (...) {
      rethrowNamingFiles(ordered);
    }
  });
}

void PlainModel::doInitFromFiles(const PlainModelHyperParams& hp, const std::vector<std::string>& files)
{
  const std::vector<std::string> extensions = FileUtils::extractFileExtensions(files, {});
  const std::ios_base::iostate badOrFail = std::ios_base::badbit | std::ios_base::failbit;
  Streams streams;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& ext = extensions[i];
    std::ios_base::iostate exceptionMask;
    if (ext == JSON || ext == HDF5)
      exceptionMask = badOrFail;
    else if (ext == CSV || ext == ONNX)
      exceptionMask = std::ios_base::badbit;
    else
      throw std::runtime_error("The provided file named " + files[i] +
                               " has a name with invalid file extension. Extension must either be " + ONNX + " or " +
                               JSON + " or " + CSV + " or " + HDF5);
    streams.push_back(std::make_shared<FileInputStream>(FileUtils::openIfstream(
        files[i], std::ios_base::binary, exceptionMask, ext == JSON ? JSON_MODEL_READ_LIMIT : MODEL_READ_LIMIT)));
  }
  doInit(hp, streams, files);
}

// ---------------------------------------------------------------- factory

std::shared_ptr<PlainModel> PlainModel::createFromPrototypes(const std::vector<std::shared_ptr<PlainModel>>& prototypes,
                                                             const PlainModelHyperParams& hp,
                                                             const std::vector<std::string>& files,
                                                             const Streams& streams)
{
  std::vector<std::string> titles;
  for (const auto& prototype : prototypes)
    titles.push_back(prototype->getClassName());
  return tryPrototypes(prototypes, titles, std::vector<bool>(prototypes.size(), false), hp, files, streams);
}

std::shared_ptr<PlainModel> PlainModel::createFromFamilies(const std::vector<Family>& families,
                                                           const PlainModelHyperParams& hp,
                                                           const std::vector<std::string>& files,
                                                           const Streams& streams)
{
  // The extension first: a family that cannot read a file of this kind is neither tried nor shown.
  std::vector<const Family*> readers;
  for (const Family& family : families)
    if (std::ranges::all_of(
            files, [&](const std::string& f) { return family.extensions.count(FileUtils::extractExtension(f)) > 0; }))
      readers.push_back(&family);
  if (readers.empty())
    throw std::runtime_error(factoryNoTypeHead(files) + "\n" + factoryNoReaderReason(files));
  // Then the content: a family whose mark a JSON document holds is the one the user meant.
  const std::vector<FactoryJsonHead> jsonHeads = factoryJsonHeads(files, streams);
  std::vector<std::shared_ptr<PlainModel>> prototypes;
  std::vector<std::string> titles;
  std::vector<bool> marked;
  std::string marks;
  for (const Family* family : readers) {
    prototypes.push_back(family->make());
    // The family's own name (a user reads no class name).
    const std::string className = prototypes.back()->getClassName();
    titles.push_back(family->name.empty() ? prototypes.back()->getKindName() : family->name);
    marked.push_back(
        std::ranges::any_of(jsonHeads, [&](const auto& h) { return factoryHasMark(h, family->jsonMarks); }));
    for (const std::string& mark : family->jsonMarks)
      marks += (marks.empty() ? "" : ", ") + mark + " (" + (family->name.empty() ? className : family->name) + ")";
  }
  // Where no document marks a family, settings that only one family reads say which was meant:
  // a refusal then shows that family's reason, not every family's.
  if (std::ranges::none_of(marked, [](bool m) { return m; }))
    for (std::size_t i = 0; i < readers.size(); ++i)
      marked[i] = readers[i]->settingsMark && readers[i]->settingsMark(hp);
  try {
    return tryPrototypes(prototypes, titles, marked, hp, files, streams);
  } catch (const std::runtime_error& e) {
    if (std::string(e.what()).rfind(factoryNoTypeHeader, 0) != 0)
      throw;
    // Every family refused: where a single one reads the content once the settings it does not
    // read are left at their defaults, that setting is the reason, and its refusal the answer.
    if (const std::optional<FactoryRefusal> reason = settingsOnlyReason(readers, hp, files, streams))
      throwFactoryRefusal(*reason);
    // A whole JSON document that holds no family's mark: what it lacks says more than every
    // family's reason for refusing it. A document that is not JSON at all is answered with the
    // parser's error, which names the file and line.
    for (const FactoryJsonHead& head : jsonHeads)
      if (head.whole && !marks.empty() &&
          std::ranges::none_of(readers, [&](const Family* f) { return factoryHasMark(head, f->jsonMarks); })) {
        std::string lacking;
        try {
          JsonWrapper().load(head.text, head.file);
          lacking = "The file " + head.file +
                    " holds none of the keys that mark a model type read from JSON: " + marks +
                    "; give a file written as one of these model types writes it";
        } catch (const std::exception& parseError) {
          lacking = parseError.what();
        }
        throw std::runtime_error(factoryNoTypeHead(files) + "\n" + lacking);
      }
    throw;
  }
}

std::optional<PlainModel::FactoryRefusal> PlainModel::settingsOnlyReason(const std::vector<const Family*>& readers,
                                                                         const PlainModelHyperParams& hp,
                                                                         const std::vector<std::string>& files,
                                                                         const Streams& streams)
{
  std::optional<FactoryRefusal> reason;
  int readersWithout = 0;
  for (const Family* family : readers) {
    const std::shared_ptr<PlainModel> withSetting = family->make();
    PlainModelHyperParams without = hp;
    without.verbose = false;
    bool foreign = false;
    for (const SettingsGroup group :
         {SettingsGroup::DISTRIBUTION, SettingsGroup::REGRESSION, SettingsGroup::ARIMA, SettingsGroup::KMEANS,
          SettingsGroup::TREES, SettingsGroup::AML, SettingsGroup::NEURAL_NETWORK, SettingsGroup::CLASSES,
          SettingsGroup::RANDOM_WEIGHTS, SettingsGroup::UNREAD, SettingsGroup::FIT})
      if (withSetting->ignoresSettings(hp, group, files) && !findSetting(hp, group).first.empty()) {
        clearSettings(without, group);
        foreign = true;
      }
    if (!foreign)
      continue;
    try {
      initPrototype(*family->make(), without, files, streams);
    } catch (...) {
      continue;
    }
    ++readersWithout;
    try {
      initPrototype(*withSetting, hp, files, streams);
    } catch (const std::exception& e) {
      reason = FactoryRefusal{factoryReason(e), dynamic_cast<const SettingsRefusal*>(&e) != nullptr};
    }
  }
  if (readersWithout != 1)
    return std::nullopt;
  return reason;
}

void PlainModel::initPrototype(PlainModel& prototype, const PlainModelHyperParams& hp,
                               const std::vector<std::string>& files, const Streams& streams)
{
  // A type that read to the end leaves eof (and fail) set: cleared, so that the seek works.
  for (const auto& stream : streams)
    stream->clear();
  FileUtils::rewindStreams(streams);
  if (streams.empty())
    prototype.initFromFiles(hp, files);
  else
    prototype.init(hp, streams, files);
}

std::shared_ptr<PlainModel> PlainModel::tryPrototypes(const std::vector<std::shared_ptr<PlainModel>>& prototypes,
                                                      const std::vector<std::string>& titles,
                                                      const std::vector<bool>& marked, const PlainModelHyperParams& hp,
                                                      const std::vector<std::string>& files, const Streams& streams)
{
  std::vector<std::shared_ptr<PlainModel>> accepted;
  std::vector<std::string> rejected;
  std::vector<FactoryRefusal> reasons;
  std::vector<std::string> rejectedMarked;
  std::vector<FactoryRefusal> reasonsMarked;
  for (std::size_t i = 0; i < prototypes.size(); ++i) {
    const std::shared_ptr<PlainModel>& prototype = prototypes[i];
    FactoryRefusal reason;
    try {
      initPrototype(*prototype, hp, files, streams);
      accepted.push_back(prototype);
      continue;
    } catch (const std::exception& e) {
      reason = {factoryReason(e), dynamic_cast<const SettingsRefusal*>(&e) != nullptr};
    } catch (...) {
      reason.text = "Unknown reason";
    }
    rejected.push_back(titles.at(i));
    reasons.push_back(reason);
    if (marked.at(i)) {
      rejectedMarked.push_back(titles.at(i));
      reasonsMarked.push_back(reason);
    }
  }

  if (accepted.empty()) {
    // One type recognised the content (its JSON keys or settings only it reads), or one alone was
    // tried: its reason is the answer, without the summary of the types that do not read it.
    if (rejectedMarked.size() == 1)
      throwFactoryRefusal(reasonsMarked[0]);
    if (rejectedMarked.empty() && rejected.size() == 1)
      throwFactoryRefusal(reasons[0]);
    throw std::runtime_error(
        factoryNoTypeHead(files) + " Why each refused:" +
        (rejectedMarked.empty() ? factorySections(rejected, reasons) : factorySections(rejectedMarked, reasonsMarked)));
  }
  if (accepted.size() > 1) {
    std::string msg = "Conflict: the provided parameters are a valid representation of more than one supported model "
                      "type. Printing each model type found to be valid.";
    for (const auto& model : accepted)
      msg += "\n*** " + model->getKindName() + " ***";
    throw std::runtime_error(msg);
  }
  if (hp.verbose)
    std::cout << "The provided parameters are a valid representation of " << accepted[0]->getKindName()
              << (accepted[0]->getKindName().ends_with(" model") ? "" : " model")
              << ". Printing each other supported model type and the reason for which the provided parameters "
                 "are not valid for it."
              << factorySections(rejected, reasons) << std::endl;
  return accepted[0];
}

std::string PlainModel::getModelMismatchReasons(const std::vector<std::shared_ptr<PlainModel>>& models,
                                                const std::vector<std::string>& errorMessages)
{
  always_assert(models.size() == errorMessages.size());
  std::string res;
  for (std::size_t i = 0; i < models.size(); ++i)
    res += "\n*** " + models[i]->getClassName() + " ***\n" + errorMessages[i];
  return res;
}

} // namespace orvane
