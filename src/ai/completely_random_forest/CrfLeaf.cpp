/*
 * Keeps the two encrypted sample counters of a forest leaf together with its column conditions. A
 * batch flows through getUpdatedCounters, which computes new counters without touching the leaf,
 * and setCounters, which installs them; decryptDecode then turns the result into a plain leaf.
 * save and load share one fixed field order, and load builds everything in locals first.
 */
#include "ai/completely_random_forest/CrfLeaf.h"

#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/TTEncoder.h"

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvane {

namespace {

// crfRoundCounter rounds a decrypted counter to the nearest integer, halves away from zero.
int32_t crfRoundCounter(double v, int leafIndex)
{
  const double r = std::round(v);
  // The test is negated so that NaN, which fails both comparisons, is refused too; the cast below
  // is undefined for NaN and for a value such as 3e9.
  if (!(r >= std::numeric_limits<int32_t>::min() && r <= std::numeric_limits<int32_t>::max())) {
    std::ostringstream out;
    out << "Leaf #" << leafIndex << " has a decrypted counter out of the 32-bit integer range: " << v << ".";
    throw std::runtime_error(out.str());
  }
  return static_cast<int32_t>(r);
}

// crfLeafLoadError returns the refusal of a saved leaf.
std::runtime_error crfLeafLoadError(const std::string& what)
{
  return std::runtime_error("The saved random forest cannot be loaded: a leaf: " + what);
}

} // namespace

// Only the address of the context is kept, so the context must outlive the leaf.
CrfLeaf::CrfLeaf(const HeContext& heVal) : he(&heVal), counters(CRF_NUM_CATEGORIES, CTileTensor(heVal)) {}

std::vector<CTileTensor> CrfLeaf::getUpdatedCounters(CTileTensor indicator, const CTileTensor& labels) const
{
  // The product must come before the indicator is summed, because it needs one value per sample.
  // Indicator 1, 1, 0, 1 with labels 1, 0, 1, 0 gives positives 1, an indicator sum of 3, and 3 -
  // 1 = 2 samples of label 0.
  CTileTensor positives = indicator.getMultiply(labels);
  positives.sumOverDim(0);
  indicator.sumOverDim(0);
  indicator.sub(positives); // the samples of label 0
  std::vector<CTileTensor> res;
  if (!hasCounts()) {
    res.push_back(std::move(indicator));
    res.push_back(std::move(positives));
    return res;
  }
  res = counters;
  res[0].add(indicator);
  res[1].add(positives);
  return res;
}

void CrfLeaf::updateSampleCounters(const CTileTensor& indicator, const CTileTensor& labels)
{
  setCounters(getUpdatedCounters(indicator, labels));
}

void CrfLeaf::setCounters(std::vector<CTileTensor>&& newCounters)
{
  if (newCounters.size() != CRF_NUM_CATEGORIES)
    throw std::logic_error("A leaf has exactly two counters");
  counters = std::move(newCounters);
}

void CrfLeaf::clearTrainingData()
{
  // The conditions stay, so the next batch starts the counts afresh on the same leaf.
  for (CTileTensor& c : counters)
    c = CTileTensor(*he);
}

CrfLeafPlain CrfLeaf::decryptDecode(const TTEncoder& encoder, int leafIndex) const
{
  const double c0 = encoder.decryptDecodeDouble(counters[0]).getFlattened()[0];
  const double c1 = encoder.decryptDecodeDouble(counters[1]).getFlattened()[0];
  return CrfLeafPlain(conditions, crfRoundCounter(c0, leafIndex), crfRoundCounter(c1, leafIndex));
}

void CrfLeaf::save(std::ostream& stream) const
{
  BinIoUtils::writeSizeT(stream, conditions.size());
  for (const std::set<int>& condition : conditions) {
    BinIoUtils::writeSizeT(stream, condition.size());
    for (int col : condition)
      BinIoUtils::writeDimInt(stream, col);
  }
  for (const CTileTensor& c : counters)
    c.save(stream);
}

void CrfLeaf::load(std::istream& stream, int numConditions, int numCols)
{
  const std::size_t count = BinIoUtils::readSizeTChecked(stream, MAX_LOADED_CONDITIONS);
  if (count != static_cast<std::size_t>(numConditions))
    throw crfLeafLoadError("a leaf has " + std::to_string(count) + " conditions, while the tree has " +
                           std::to_string(numConditions) + " levels");
  std::vector<std::set<int>> loaded;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t numColumns = BinIoUtils::readSizeTChecked(stream, MAX_LOADED_CONDITION_COLUMNS);
    if (numColumns == 0)
      throw crfLeafLoadError("a condition has no columns");
    std::set<int> condition;
    for (std::size_t j = 0; j < numColumns; ++j) {
      const int col = BinIoUtils::readDimInt(stream);
      if (col < 0 || col >= numCols)
        throw crfLeafLoadError("column " + std::to_string(col) + " is outside [0, " + std::to_string(numCols) + ")");
      // Strict order also refuses duplicates, so 2, 5, 5 fails at the second 5, and it makes the
      // end hint of the insert right.
      if (!condition.empty() && col <= *condition.rbegin())
        throw crfLeafLoadError("the columns of a condition must be strictly ascending");
      condition.insert(condition.end(), col);
    }
    loaded.push_back(std::move(condition));
  }
  std::vector<CTileTensor> loadedCounters;
  for (int i = 0; i < CRF_NUM_CATEGORIES; ++i) {
    CTileTensor c(*he);
    c.load(stream);
    loadedCounters.push_back(std::move(c));
  }
  // Nothing is read from the stream after this point, so a failure above cannot leave new
  // conditions beside old counters.
  conditions.swap(loaded);
  counters.swap(loadedCounters);
}

} // namespace orvane
