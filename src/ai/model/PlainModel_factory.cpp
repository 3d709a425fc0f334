// Plain model initialisation (hyper-parameters, mode rules, content) and the factory's trial of
// prototypes. The list of families and the create overloads live above the families
// (ai/families/PlainModel_families.cpp).

#include "ai/model/PlainModel.h"

#include "hebase/utils/AssertError.h"
#include "hebase/utils/FileUtils.h"

#include <fstream>
#include <iostream>
#include <set>
#include <stdexcept>
#include <string>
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

// nonFitModeSuffix ends the messages of the settings that need fit mode.
std::string nonFitModeSuffix(const std::string& field, int value)
{
  return " (the \"" + field + "\" field it set to " + std::to_string(value) +
         ", while the \"trainable\" flag is set to \"false\" in the PlainModelHyperParams object)";
}

} // namespace

void PlainModel::checkModeRules(const PlainModelHyperParams& hp) const
{
  const FitHyperParams& fit = hp.fitHyperParams;
  if (fit.fitBatchSize.has_value() && !hp.trainable)
    throw std::runtime_error(getClassName() + " cannot be set with a fit batch size in non-fit mode" +
                             nonFitModeSuffix("fitBatchSize", *fit.fitBatchSize));
  if (fit.numberOfEpochs != 1 && !hp.trainable)
    throw std::runtime_error(getClassName() + " cannot be set with a number of epochs (other than 1) in non-fit mode" +
                             nonFitModeSuffix("numberOfEpochs", fit.numberOfEpochs));
  if (fit.numberOfIterations != 1 && !hp.trainable)
    throw std::runtime_error(getClassName() +
                             " cannot be set with a number of iterations (other than 1) in non-fit mode" +
                             nonFitModeSuffix("numberOfIterations", fit.numberOfIterations));
  if (fit.numberOfIterations != 1 && hp.trainable && !fit.fitBatchSize.has_value())
    throw std::runtime_error(getClassName() +
                             " cannot be set with a number of iterations (other than 1) if fit batch size is not set "
                             "(the \"numberOfIterations\" field it set to " +
                             std::to_string(fit.numberOfIterations) +
                             ", while the \"fitBatchSize\" is not set in the PlainModelHyperParams object)");
  // A fit batch size below 1 would divide the samples into nothing.
  if (fit.fitBatchSize.has_value() && *fit.fitBatchSize < 1)
    throw std::runtime_error(getClassName() + " cannot be set with a fit batch size below 1 (the \"fitBatchSize\" " +
                             "field is set to " + std::to_string(*fit.fitBatchSize) +
                             " in the PlainModelHyperParams object)");
}

void PlainModel::initCommon(const PlainModelHyperParams& hp)
{
  checkModeRules(hp);
  validateNotInit();
  hyperParams = hp;
  initialized = true;
}

template <class F>
void PlainModel::initContent(const PlainModelHyperParams& hp, F&& read)
{
  initCommon(hp);
  try {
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
  initContent(hp, [&] { doInit(hp, orderedStreams, orderedNames); });
}

void PlainModel::initFromFiles(const PlainModelHyperParams& hp, const std::vector<std::string>& files)
{
  Streams noStreams;
  std::vector<std::string> ordered = files;
  FileUtils::sortByExtension(noStreams, ordered, plainModelExtensions());
  initContent(hp, [&] { doInitFromFiles(hp, ordered); });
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
    streams.push_back(
        std::make_shared<FileInputStream>(FileUtils::openIfstream(files[i], std::ios_base::binary, exceptionMask)));
  }
  doInit(hp, streams, files);
}

// ---------------------------------------------------------------- factory

std::shared_ptr<PlainModel> PlainModel::createFromPrototypes(const std::vector<std::shared_ptr<PlainModel>>& prototypes,
                                                             const PlainModelHyperParams& hp,
                                                             const std::vector<std::string>& files,
                                                             const Streams& streams)
{
  std::vector<std::shared_ptr<PlainModel>> accepted;
  std::vector<std::shared_ptr<PlainModel>> rejected;
  std::vector<std::string> reasons;
  for (const std::shared_ptr<PlainModel>& prototype : prototypes) {
    try {
      // A type that read to the end leaves eof (and fail) set: cleared, so that the seek works.
      for (const auto& stream : streams)
        stream->clear();
      FileUtils::rewindStreams(streams);
      if (streams.empty())
        prototype->initFromFiles(hp, files);
      else
        prototype->init(hp, streams, files);
      accepted.push_back(prototype);
    } catch (const std::exception& e) {
      rejected.push_back(prototype);
      reasons.push_back(e.what());
    } catch (...) {
      rejected.push_back(prototype);
      reasons.push_back("Unknown reason");
    }
  }

  if (accepted.empty())
    throw std::runtime_error("The provided parameters are not a valid representation of any supported model type. "
                             "Printing each supported model type and the reason for which the provided parameters are "
                             "not valid for it." +
                             getModelMismatchReasons(rejected, reasons));
  if (accepted.size() > 1) {
    std::string msg = "Conflict: the provided parameters are a valid representation of more than one supported model "
                      "type. Printing each model type found to be valid.";
    for (const auto& model : accepted)
      msg += "\n*** " + model->getClassName() + " ***";
    throw std::runtime_error(msg);
  }
  if (hp.verbose)
    std::cout << "The provided parameters are a valid representation of " << accepted[0]->getClassName()
              << " model. Printing each other supported model type and the reason for which the provided parameters "
                 "are not valid for it."
              << getModelMismatchReasons(rejected, reasons) << std::endl;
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
