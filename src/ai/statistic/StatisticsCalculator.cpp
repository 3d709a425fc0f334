#include "ai/statistic/StatisticsCalculator.h"

#include "ai/statistic/Heatmap.h"
#include "ai/statistic/Histogram.h"
#include "ai/statistic/SimpleStats.h"
#include "ai/statistic/StatisticMemoryCheck.h"
#include "ai/statistic/StatisticOutput.h"
#include "ai/statistic/StatisticOutputs.h"
#include "hebase/HeContext.h"
#include "hebase/utils/MemoryUtils.h"
#include "hebase/utils/NumberText.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

namespace {

// statisticShownJson returns the JSON text of a value as a message shows it: a number as written
// (nan, not JSON's null), the rest cut after 60 characters.
std::string statisticShownJson(const nlohmann::json& value)
{
  if (value.is_number_float())
    return formatNumber(value.get<double>());
  std::string text = value.dump();
  return text.size() > 60 ? text.substr(0, 57) + "..." : text;
}

// pythonKindOf names the kind of a value as the Python caller gave it: "a list", "a str", ...
std::string pythonKindOf(const nlohmann::json& value)
{
  if (value.is_object())
    return "a dict";
  if (value.is_array())
    return "a list";
  if (value.is_string())
    return "a str";
  if (value.is_boolean())
    return "a bool";
  return value.is_null() ? "None" : "a number";
}

// checkStatisticParameters refuses settings that are not a dict, a parameter that the statistic of
// this type does not take, and one whose value is of the wrong kind, naming the statistic, the
// parameter, what was given and the fix.
void checkStatisticParameters(const std::string& type, const nlohmann::json& config)
{
  enum class Kind
  {
    WHOLE,     // a whole number
    NUMBER,    // any number
    PER_COLUMN // an object of column name to number
  };
  struct Parameter
  {
    const char* name;
    Kind kind;
    const char* example; // a value the fix shows (per column: the value of one column)
  };
  struct Settings
  {
    const char* example; // the settings the fix shows
    std::vector<Parameter> parameters;
  };
  static const std::map<std::string, Settings> known = {
      {"heatmap", {"{}", {}}},
      {"histogram",
       {"{\"bins\": 4}",
        {{"bins", Kind::WHOLE, "4"},
         {"frep", Kind::WHOLE, "1"},
         {"grep", Kind::WHOLE, "3"},
         {"lower_bounds", Kind::PER_COLUMN, "0"},
         {"upper_bounds", Kind::PER_COLUMN, "80"}}}},
      {"simpleStats", {"{\"confidence_level\": 0.95}", {{"confidence_level", Kind::NUMBER, "0.95"}}}},
  };
  const auto settings = known.find(type);
  if (settings == known.end())
    return;
  // A list of pairs, a number or None would be taken as no settings at all: the defaults would
  // run in place of what was meant.
  if (!config.is_object()) {
    const std::string given = config.is_null() ? "None" : statisticShownJson(config) + ", " + pythonKindOf(config);
    const std::string fix =
        settings->second.parameters.empty()
            ? "give " + std::string(settings->second.example) + ": the " + type + " takes no settings"
            : "give a dict such as " + std::string(settings->second.example) + ", or {} for the default settings";
    throw std::invalid_argument("Statistic creation failed: the " + type + " settings are " + given +
                                ", where a dict of setting name to value is expected; " + fix);
  }
  const std::string who = "Statistic creation failed: the " + type + " parameter \"";
  // A value of another kind than a number: named in Python's words with a number to give.
  const auto notNumber = [&who](const std::string& name, const nlohmann::json& value, const Parameter& p) {
    const std::string number = p.kind == Kind::WHOLE ? "a whole number" : "a number";
    return std::runtime_error(
        who + name + "\" holds " + (value.is_null() ? "None" : statisticShownJson(value) + ", " + pythonKindOf(value)) +
        "; give " + number + " such as " + p.example + (value.is_string() ? ", without quotes" : ""));
  };
  const auto& list = settings->second.parameters;
  for (const auto& item : config.items()) {
    const auto it = std::find_if(list.begin(), list.end(), [&](const Parameter& p) { return item.key() == p.name; });
    if (it == list.end()) {
      std::string names;
      for (const Parameter& p : list)
        names += (names.empty() ? "" : ", ") + std::string(p.name);
      throw std::invalid_argument("Statistic creation failed: " + type + " takes no parameter \"" + item.key() +
                                  "\"; " + (names.empty() ? "give it {}" : "its parameters are " + names) + ".");
    }
    if (it->kind == Kind::NUMBER) {
      if (!item.value().is_number() && !item.value().is_boolean())
        throw notNumber(item.key(), item.value(), *it);
      continue;
    }
    if (it->kind == Kind::WHOLE) {
      // A fraction or a boolean would be truncated to another count than the one meant.
      const nlohmann::json& v = item.value();
      if (v.is_boolean() || (v.is_number_float() && v.get<double>() != std::trunc(v.get<double>())))
        throw std::invalid_argument(who + item.key() + "\" holds " + statisticShownJson(v) +
                                    ", which is not a whole number; give " + item.key() +
                                    " as a whole number, e.g. 10");
      if (!v.is_number())
        throw notNumber(item.key(), v, *it);
      continue;
    }
    // Per-column settings: an object of column name to number. A list's positions name no column.
    if (!item.value().is_object())
      throw std::runtime_error(who + item.key() + "\" holds " + statisticShownJson(item.value()) + ", " +
                               pythonKindOf(item.value()) +
                               ", where a dict of column name to number is expected; give one, e.g. {\"age\": 0}, "
                               "naming the columns of the data");
    for (const auto& column : item.value().items())
      if (!column.value().is_number())
        throw notNumber(item.key() + "\" of column \"" + column.key(), column.value(), *it);
  }
}

} // namespace

StatisticsCalculator::StatisticsCalculator(const HeContext& heVal, const nlohmann::json& config)
    : he(&heVal), heOwner(heVal.getSharedOwner())
{
  // A non-empty list or a plain value would read as statistics named "0" or "": refused as a
  // whole, with the form it must take.
  if (!config.is_object() && !config.is_null() && !(config.is_array() && config.empty()))
    throw std::invalid_argument("Statistic creation failed: params holds " + statisticShownJson(config) +
                                (config.is_array() ? ", an " : ", a ") + config.type_name() +
                                "; give a dict from statistic type (\"heatmap\", \"histogram\" or \"simpleStats\") "
                                "to its parameters, e.g. {\"histogram\": {\"bins\": 10}}");
  for (const auto& item : config.items()) {
    std::shared_ptr<Statistic> statistic = create(item.key());
    checkStatisticParameters(item.key(), item.value());
    statistic->init(item.value());
    statistics.push_back(std::move(statistic));
  }
}

StatisticsCalculator::~StatisticsCalculator() = default;

std::shared_ptr<Statistic> StatisticsCalculator::create(const std::string& type) const
{
  if (type == "heatmap")
    return std::make_shared<Heatmap>(*he);
  if (type == "histogram")
    return std::make_shared<Histogram>(*he);
  if (type == "simpleStats")
    return std::make_shared<SimpleStats>(*he);
  throw std::invalid_argument("Statistic creation failed: Unknown statistic type " + type +
                              ". The statistic types are \"heatmap\", \"histogram\" and \"simpleStats\": key "
                              "each statistic's parameters by one of them, e.g. {\"histogram\": {\"bins\": 10}}");
}

std::shared_ptr<StatisticOutput> StatisticsCalculator::compute() const
{
  auto res = std::make_shared<StatisticOutputs>(*he);
  for (const auto& statistic : statistics)
    res->addOutput(statistic->compute());
  return res;
}

void StatisticsCalculator::addData(const CTileTensor& data)
{
  for (const auto& statistic : statistics)
    statistic->checkData(data);
  for (const auto& statistic : statistics)
    statistic->addData(data);
}

void StatisticsCalculator::addData(const AnalysisData& data)
{
  for (const auto& statistic : statistics)
    statistic->checkData(data);
  for (const auto& statistic : statistics)
    statistic->addData(data);
}

void StatisticsCalculator::setMetadata(const AnalysisMetadata& md)
{
  // What every statistic's settings need of the metadata comes before what any of them needs of
  // the context: a misspelt column is reported as such, not as a depth the context lacks.
  for (const auto& statistic : statistics)
    statistic->checkSettings(md);
  for (const auto& statistic : statistics)
    statistic->checkLevels(md);
  // All statistics together hold more than any one: when they fit, each one's own check passes.
  checkMemory(md, MemoryUtils::getUsableMemory());
  for (const auto& statistic : statistics)
    statistic->setMetadata(md);
}

StatisticMemory StatisticsCalculator::estimateMemory(const AnalysisMetadata& md) const
{
  // One statistic: its own estimate and advice.
  if (statistics.size() == 1)
    return statistics[0]->estimateMemory(md);
  std::string types;
  std::string levels;
  for (std::size_t i = 0; i < statistics.size(); ++i) {
    const std::string type = statistics[i]->getStatisticType();
    const std::string sep = i == 0 ? "" : (i + 1 == statistics.size() ? " and " : ", ");
    types += sep + type;
    levels += (i == 0 ? "" : ", ") + type + " " + std::to_string(statistics[i]->getRequiredDepth(md));
  }
  StatisticMemory res(
      "the statistics " + types + " of " + std::to_string(md.getNumColumns()) + " columns",
      "Run the statistics one at a time, each on a context sized for it (multiplication levels: " + levels +
          "; a context of less depth and fewer slots has smaller ciphertexts), or run "
          "fewer columns at a time");
  for (const auto& statistic : statistics)
    res.addSequential(statistic->estimateMemory(md));
  return res;
}

void StatisticsCalculator::checkMemory(const AnalysisMetadata& md, const UsableMemory& usable) const
{
  if (md.isEmpty() || statistics.empty())
    return;
  const CTile& sample = md.getSum(0);
  if (estimateMemory(md).fitsIn(sample, usable))
    return;
  // Running the statistics one at a time helps only when the largest fits alone: else say so, and
  // what shrinks that one.
  // One statistic: its own advice where even one column does not fit.
  std::string advice = statistics.size() == 1 ? statistics[0]->getAdviceWhereNoColumnFits(md, usable) : "";
  if (statistics.size() > 1) {
    std::optional<StatisticMemory> largest;
    for (const auto& statistic : statistics) {
      StatisticMemory alone = statistic->estimateMemory(md);
      if (!largest.has_value() || alone.getBytesFor(sample, usable) > largest->getBytesFor(sample, usable))
        largest = std::move(alone);
    }
    if (!largest->fitsIn(sample, usable)) {
      std::string own = largest->getAdvice();
      own[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(own[0])));
      advice = "Running the statistics one at a time would not do: " + largest->getWhat() + " alone would take about " +
               MemoryUtils::formatMebibytes(largest->getBytesFor(sample, usable)) +
               ", more than this process may still take. To shrink it, " + own;
    }
  }
  StatisticMemoryCheck::require([this](const AnalysisMetadata& part) { return estimateMemory(part); }, md, usable,
                                "set the metadata", advice);
}

} // namespace orvane
