#include "ai/statistic/StatisticOutputs.h"

#include "ai/model/ModelLoaders.h"
#include "ai/statistic/HeatmapOutput.h"
#include "ai/statistic/SimpleStatsOutput.h"
#include "hebase/utils/BinIoUtils.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvane {

namespace {

const bool statisticOutputsLoaderRegistered = Saveable::internalRegisterSaveable(
    "StatisticOutputs", [](const HeContext& he, const SaveableHeader& header, std::istream& in) {
      auto res = std::make_shared<StatisticOutputs>(he);
      res->loadAfterLoadingHeader(in, header);
      return std::static_pointer_cast<Saveable>(res);
    });

// statisticOutputsLoadDepth counts the StatisticOutputs being loaded on this thread, one inside
// the other, so that a crafted input cannot nest them until the stack runs out.
thread_local int statisticOutputsLoadDepth = 0;

// StatisticOutputsDepthGuard holds one level of statisticOutputsLoadDepth.
class StatisticOutputsDepthGuard
{
public:
  StatisticOutputsDepthGuard()
  {
    if (statisticOutputsLoadDepth >= StatisticOutputs::MAX_NESTING)
      throw std::runtime_error("Outputs nested deeper than " + std::to_string(StatisticOutputs::MAX_NESTING) +
                               " levels");
    ++statisticOutputsLoadDepth;
  }
  ~StatisticOutputsDepthGuard() { --statisticOutputsLoadDepth; }
  StatisticOutputsDepthGuard(const StatisticOutputsDepthGuard&) = delete;
  StatisticOutputsDepthGuard& operator=(const StatisticOutputsDepthGuard&) = delete;
};

} // namespace

StatisticOutputs::StatisticOutputs(const HeContext& heVal) : StatisticOutput(heVal) {}

StatisticOutputs::~StatisticOutputs() = default;

void StatisticOutputs::addOutput(std::shared_ptr<StatisticOutput> output)
{
  if (!output)
    throw std::invalid_argument("Null output");
  outputs.push_back(std::move(output));
}

nlohmann::json StatisticOutputs::decryptDecode() const
{
  nlohmann::json res;
  // The heat maps come last: their notes name a narrow column's shift by the simple statistics' mean,
  // the one the simple statistics' note names where the heat map's trial accepts it.
  std::map<std::string, double> shifts;
  for (const auto& output : outputs)
    if (const auto* moments = dynamic_cast<const SimpleStatsOutput*>(output.get()))
      res[output->getStatisticType()] = moments->decryptDecode(shifts);
    else if (dynamic_cast<const HeatmapOutput*>(output.get()) == nullptr)
      res[output->getStatisticType()] = output->decryptDecode();
  std::map<std::string, double> means;
  if (res.contains("simpleStats") && res["simpleStats"].contains("mean") && res["simpleStats"]["mean"].is_object())
    for (const auto& [name, mean] : res["simpleStats"]["mean"].items())
      if (mean.is_number() && std::isfinite(mean.get<double>()))
        means[name] = mean.get<double>();
  for (const auto& output : outputs)
    if (const auto* heatmap = dynamic_cast<const HeatmapOutput*>(output.get()))
      res[output->getStatisticType()] = heatmap->decryptDecode(means, shifts);
  return res;
}

void StatisticOutputs::saveImpl(std::ostream& out) const
{
  BinIoUtils::writeSizeT(out, outputs.size());
  for (const auto& output : outputs)
    output->save(out);
}

void StatisticOutputs::loadImpl(std::istream& in)
{
  const StatisticOutputsDepthGuard guard;
  const std::size_t n = BinIoUtils::readSizeTChecked(in, MAX_OUTPUTS);
  std::vector<std::shared_ptr<StatisticOutput>> loaded;
  for (std::size_t i = 0; i < n; ++i)
    loaded.push_back(loadStatisticOutput(*he, in));
  outputs.swap(loaded);
}

} // namespace orvane
