#include "ai/model/ModelLoaders.h"

#include "ai/io/ModelIoEncoder.h"
#include "ai/model/HeModel.h"
#include "ai/statistic/StatisticOutput.h"
#include "hebase/utils/Saveable.h"

#include <stdexcept>

namespace orvane {

void throwUnexpectedLoadedObject(const std::string& expectedType, const Saveable& found)
{
  throw std::runtime_error("Expected input to contain an object of type " + expectedType + ". Instead found " +
                           found.getClassNameImpl());
}

std::shared_ptr<HeModel> loadHeModel(const HeContext& he, std::istream& in)
{
  return castLoadedObject<HeModel>(Saveable::load(he, in), "HeModel");
}

std::shared_ptr<HeModel> loadHeModelFromFile(const HeContext& he, const std::string& fileName)
{
  return castLoadedObject<HeModel>(Saveable::loadFromFile(he, fileName), "HeModel");
}

std::shared_ptr<ModelIoEncoder> loadIoEncoder(const HeContext& he, std::istream& in)
{
  return castLoadedObject<ModelIoEncoder>(Saveable::load(he, in), "ModelIoEncoder");
}

std::shared_ptr<ModelIoEncoder> loadIoEncoderFromFile(const HeContext& he, const std::string& fileName)
{
  return castLoadedObject<ModelIoEncoder>(Saveable::loadFromFile(he, fileName), "ModelIoEncoder");
}

std::shared_ptr<StatisticOutput> loadStatisticOutput(const HeContext& he, std::istream& in)
{
  return castLoadedObject<StatisticOutput>(Saveable::load(he, in), "StatisticOutput");
}

std::shared_ptr<StatisticOutput> loadStatisticOutputFromFile(const HeContext& he, const std::string& fileName)
{
  return castLoadedObject<StatisticOutput>(Saveable::loadFromFile(he, fileName), "StatisticOutput");
}

} // namespace orvane
