/*
 * Holds a predictor's columns, splits them at random into two non-empty sets for a tree node, and
 * saves or restores them. The kind picks the split: an ordinal predictor is cut at one point of
 * its sorted columns, while a categorical one has each column assigned on its own. Both advance
 * the caller's generator, so a split also affects the draws that follow it.
 */
#include "ai/completely_random_forest/PredictorDescription.h"

#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/MathUtils.h"

#include <iterator>
#include <stdexcept>
#include <string>

namespace orvane {

namespace {

// crfRequireSplittable refuses a predictor whose columns cannot form two non-empty sets.
void crfRequireSplittable(const std::set<int>& columns)
{
  if (columns.size() < 2)
    throw std::logic_error("A predictor needs at least two columns to be partitioned, this one has " +
                           std::to_string(columns.size()));
}

} // namespace

PredictorDescription::PredictorDescription(int32_t isOrdinalVal, std::set<int> columnsVal)
    : isOrdinal(isOrdinalVal), columns(std::move(columnsVal))
{}

std::pair<std::set<int>, std::set<int>> PredictorDescription::getRandomPartition(std::mt19937& generator) const
{
  return isOrdinal != 0 ? getOrdinalPartition(generator) : getCategoricalPartition(generator);
}

std::pair<std::set<int>, std::set<int>> PredictorDescription::getCategoricalPartition(std::mt19937& generator) const
{
  crfRequireSplittable(columns);
  // With two columns, fair draws put both in the same set half of the time, so repeats are common;
  // a single column would never leave this loop, hence the check above.
  while (true) {
    std::set<int> first;
    std::set<int> second;
    for (int col : columns) {
      if (MathUtils::randInt(0, 1, generator) == 1)
        second.insert(col);
      else
        first.insert(col);
    }
    if (!first.empty() && !second.empty())
      return {std::move(first), std::move(second)};
  }
}

std::pair<std::set<int>, std::set<int>> PredictorDescription::getOrdinalPartition(std::mt19937& generator) const
{
  crfRequireSplittable(columns);
  // Stopping at size - 1 leaves a column for the second set: with columns 4 to 7, k = 1 gives 4
  // alone and then 5, 6, 7.
  const int k = MathUtils::randInt(1, static_cast<int>(columns.size()) - 1, generator);
  auto cut = columns.begin();
  std::advance(cut, k);
  return {std::set<int>(columns.begin(), cut), std::set<int>(cut, columns.end())};
}

void PredictorDescription::save(std::ostream& stream) const
{
  BinIoUtils::writeInt32(stream, isOrdinal);
  BinIoUtils::writeSizeT(stream, columns.size());
  for (int col : columns)
    BinIoUtils::writeInt32(stream, col);
}

void PredictorDescription::load(std::istream& stream)
{
  const int32_t kind = BinIoUtils::readInt32(stream);
  const std::size_t count = BinIoUtils::readSizeTChecked(stream, MAX_LOADED_COLUMNS);
  std::set<int> loaded;
  for (std::size_t i = 0; i < count; ++i) {
    const int col = BinIoUtils::readInt32(stream);
    // Refusing equal columns keeps the set as large as the count read, and the ascending order
    // makes the end the right insertion hint.
    if (!loaded.empty() && col <= *loaded.rbegin())
      throw std::runtime_error(
          "The saved random forest cannot be loaded: the columns of a predictor must be strictly ascending");
    loaded.insert(loaded.end(), col);
  }
  isOrdinal = kind;
  columns.swap(loaded);
}

} // namespace orvane
