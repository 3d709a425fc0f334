#include "ai/statistic/StatisticOutputs.h"

#include "ai/model/ModelLoaders.h"
#include "hebase/utils/BinIoUtils.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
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
  for (const auto& output : outputs)
    res[output->getStatisticType()] = output->decryptDecode();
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
