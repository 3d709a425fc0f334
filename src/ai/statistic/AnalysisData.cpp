#include "ai/statistic/AnalysisData.h"

#include "ai/io/IntegerRange.h"
#include "ai/statistic/AnalysisDataPlain.h"
#include "ai/statistic/StatisticIo.h"
#include "ai/statistic/StatisticMemoryCheck.h"
#include "ai/statistic/StatisticOutput.h"
#include "ai/statistic/StatisticsCalculator.h"
#include "ai/statistic/SumNoise.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/MemoryUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/InputValueCheck.h"
#include "math/tile/TTEncoder.h"
#include "math/tile/TTShape.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

namespace {

const bool analysisDataLoaderRegistered = Saveable::internalRegisterSaveable(
    "AnalysisData", [](const HeContext& he, const SaveableHeader& header, std::istream& in) {
      auto res = std::make_shared<AnalysisData>(he);
      res->loadAfterLoadingHeader(in, header);
      return std::static_pointer_cast<Saveable>(res);
    });

// validateEncodableTable refuses a table value that is not finite or whose magnitude reaches the
// context's bound (InputValueCheck), naming its sample (row) and column.
void validateEncodableTable(const AnalysisDataPlain& plain, const HeContext& he)
{
  const DoubleTensor& values = plain.getData();
  const double bound = InputValueCheck::getBound(he);
  const int pos = InputValueCheck::findFirstRefused(values, bound);
  if (pos < 0)
    return;
  // Storage order: the rows vary fastest.
  const int rows = values.getDimSize(0);
  const int row = pos % rows;
  const int col = pos / rows;
  const std::vector<std::string>& names = plain.getColumnNames();
  const std::string column = col < static_cast<int>(names.size()) ? "\"" + names[col] + "\"" : std::to_string(col);
  // The smallest integer part precision whose bound 2^p exceeds the value; a context of another
  // security may offer none (1e308 needs 1024 bits).
  const double value = values.at(pos);
  std::string advice;
  if (std::isfinite(value))
    advice = IntegerRange::describePrecisionAdvice(he, std::ilogb(value) + 1);
  throw std::invalid_argument(InputValueCheck::describeRefusal("AnalysisData.encode_encrypt",
                                                               "sample " + std::to_string(row) + ", column " + column,
                                                               value, bound, std::nullopt, advice));
}

// validateResolvableColumns refuses columns whose values all lie below the precision of the
// context's fractional bits, 2^-f: encrypted, such a column holds nothing but noise (and its
// histogram scale, over its range, exceeds what a context holds). The refusal names every such
// column and the power of ten that brings it to [1, 10).
void validateResolvableColumns(const AnalysisDataPlain& plain, const HeContext& he)
{
  const int f = StatisticOutput::getFractionalBits(he);
  const double precision = std::ldexp(1.0, -f);
  const DoubleTensor& values = plain.getData();
  const std::vector<std::string>& names = plain.getColumnNames();
  const int rows = values.getDimSize(0);
  std::vector<std::pair<std::string, double>> small;
  for (int c = 0; c < plain.getNumColumns(); ++c) {
    double largest = 0;
    for (int r = 0; r < rows; ++r)
      largest = std::max(largest, std::abs(values.at(r, c)));
    if (largest > 0 && largest < precision)
      small.emplace_back(c < static_cast<int>(names.size()) ? "\"" + names[c] + "\"" : std::to_string(c), largest);
  }
  if (small.empty())
    return;
  constexpr std::size_t shown = 8;
  std::string which;
  std::string factors;
  for (std::size_t i = 0; i < small.size() && i < shown; ++i) {
    const bool last = i + 1 == small.size() || i + 1 == shown;
    const std::string sep = i == 0 ? "" : (last && small.size() <= shown ? " and " : ", ");
    const int k = SumNoise::getScaleUpPower(small[i].second);
    which += sep + small[i].first + " (largest magnitude " + SumNoise::format(small[i].second) + ")";
    factors += sep + "column " + small[i].first + " by 1e" + std::to_string(k);
  }
  if (small.size() > shown) {
    which += " and " + std::to_string(small.size() - shown) + " more";
    factors += " and so on";
  }
  const bool one = small.size() == 1;
  throw std::invalid_argument(
      "AnalysisData.encode_encrypt: the values of " + std::string(one ? "column " : "columns ") + which +
      (one ? " are" : " all are") + " too small for the context's " + std::to_string(f) +
      " fractional bits, whose precision is 2^-" + std::to_string(f) + " (about " + SumNoise::format(precision) +
      "): encrypted, they would hold nothing but noise. Scale " + (one ? "the column" : "each") + " up: " +
      (one ? SumNoise::describeScaleUp(SumNoise::getScaleUpPower(small[0].second))
           : "multiply " + factors +
                 " before encryption, then divide the mean, std and confidence interval of each by its factor and the "
                 "variance by "
                 "the factor's square (skewness, kurtosis and correlations stay as they are)"));
}

// statisticsFor returns the configuration of the statistics, with their default settings, that
// need no more levels for md than data encrypted at chainIndex has, and sets names to what they are
// called in messages ("the heat map and the simple statistics"); null where there are none.
nlohmann::json statisticsFor(const HeContext& he, const AnalysisMetadata& md, int chainIndex, std::string& names)
{
  const StatisticsCalculator none(he, nlohmann::json());
  nlohmann::json res;
  std::vector<std::string> called;
  for (const auto& [type, name] : {std::pair<std::string, std::string>{"heatmap", "the heat map"},
                                   {"histogram", "the histogram"},
                                   {"simpleStats", "the simple statistics"}})
    if (none.create(type)->getRequiredDepth(md) <= chainIndex) {
      res[type] = nlohmann::json::object();
      called.push_back(name);
    }
  names.clear();
  for (std::size_t i = 0; i < called.size(); ++i)
    names += (i == 0 ? "" : (i + 1 == called.size() ? " and " : ", ")) + called[i];
  return res;
}

} // namespace

AnalysisData::AnalysisData(const HeContext& heVal)
    : he(&heVal), heOwner(heVal.getSharedOwner()), data(heVal), metadata(heVal)
{}

AnalysisData::AnalysisData(const AnalysisData& src) = default;

AnalysisData::~AnalysisData() = default;

int AnalysisData::getContextId() const { return he->getContextId(); }

void AnalysisData::encodeEncrypt(const AnalysisDataPlain& plain, int chainIndex)
{
  validateEncodableTable(plain, *he);
  validateResolvableColumns(plain, *he);
  const int rows = plain.getNumRows();
  // A table without rows is refused by the metadata; an illegal chain index by the encoder, here
  // before it is priced.
  Encoder encoder(*he);
  encoder.validateChainIndex(chainIndex);
  if (rows >= 1 && plain.getNumColumns() >= 1) {
    // The table is priced by a ciphertext of the context, before any column is encrypted.
    CTile sample(*he);
    encoder.encodeEncrypt(sample, 0.0);
    // Each ciphertext maps somewhat more than its polynomials: the allocator's pages and the objects
    // that hold them (measured: up to 8% of its bytes on rings of 8192 and 16384 coefficients),
    // counted as a tenth.
    const auto estimate = [&](int columns) {
      StatisticMemory res = estimateMemory(*he, rows, columns, chainIndex);
      int64_t bytes = 0;
      for (const auto& [index, count] : res.getHeld())
        bytes += count * std::max<int64_t>(CiphertextMemory::getCiphertextBytes(sample, index), 0);
      res.addHeldBytes(bytes / 10);
      return res;
    };
    // The statistics run on the table once it is encrypted, and set_metadata refuses them where they
    // do not fit beside it: a refusal's advice counts, on the columns at a time it names, those the
    // data will have the levels for, with their default settings (held beside the table, their
    // working set after the encryption's), so that applied once it lets them run too.
    const int columns = plain.getNumColumns();
    const UsableMemory usable = MemoryUtils::getUsableMemory();
    std::optional<AnalysisMetadata> clear;
    std::optional<StatisticsCalculator> statistics;
    std::string names;
    if (!estimate(columns).fitsIn(sample, usable)) {
      clear = AnalysisMetadata::getClearMetadata(*he, plain);
      statistics.emplace(*he, statisticsFor(*he, *clear, chainIndex < 0 ? he->getTopChainIndex() : chainIndex, names));
    }
    const auto thenFits = [&](int count, const UsableMemory& room) {
      const StatisticMemory table = estimate(count);
      for (int first = 0; first < columns; first += count) {
        StatisticMemory all = table;
        all.addSequential(statistics->estimateMemory(clear->getColumnRun(first, std::min(count, columns - first))));
        if (!all.fitsIn(sample, room))
          return false;
      }
      return true;
    };
    StatisticMemoryCheck::requireColumns(
        estimate, columns, sample, usable, "encrypt the table",
        statistics.has_value() && !statistics->getStatistics().empty() ? StatisticMemoryCheck::RunsFit(thenFits)
                                                                       : nullptr,
        "Encrypt fewer columns at a time (the metadata holds six ciphertexts per column besides its values, and " +
            names + " then work on them), use a context of less depth and fewer slots, or give the process more memory",
        "use a context of less depth and fewer slots");
  }
  AnalysisMetadata md(*he);
  md.init(plain);
  CTileTensor values(*he);
  TTEncoder(*he).encodeEncrypt(values, TTShape({he->slotCount(), 1}), plain.getData(), chainIndex);
  std::vector<std::string> names = plain.getColumnNames();
  metadata = std::move(md);
  data = std::move(values);
  columnNames = std::move(names);
}

StatisticMemory AnalysisData::estimateMemory(const HeContext& he, int rows, int columns, int chainIndex)
{
  const int t = he.getTopChainIndex();
  const int64_t m = columns;
  const int64_t rowTiles = (static_cast<int64_t>(rows) + he.slotCount() - 1) / he.slotCount();
  StatisticMemory res("the encrypted table of " + std::to_string(rows) + " rows and " + std::to_string(columns) +
                          " columns",
                      "Encrypt fewer columns at a time (the metadata holds six ciphertexts per column besides its "
                      "values), use a context of less depth and fewer slots, or give the process more memory",
                      "while it is encrypted");
  res.addHeld(rowTiles * m, chainIndex < 0 ? t : chainIndex);
  // ColMetadata: the sum, the lower and upper limits, the scale, and the spread's flag and minimum.
  res.addHeld(6 * m, t);
  // The encryption's plaintext and temporaries on each thread (measured: about 8 ciphertexts).
  res.addWorking(8 * StatisticMemory::getThreadsInFlight(rowTiles * m), t);
  return res;
}

void AnalysisData::saveImpl(std::ostream& out) const
{
  StatisticIo::writeNames(out, columnNames);
  metadata.save(out);
  data.save(out);
}

void AnalysisData::loadImpl(std::istream& in)
{
  std::vector<std::string> names = StatisticIo::readNames(in);
  AnalysisMetadata md(*he);
  md.load(in);
  CTileTensor values(*he);
  values.load(in);
  // An object saved before any encryption holds nothing; otherwise the data is a table of the
  // metadata's columns.
  const bool empty = names.empty() && md.isEmpty() && !values.getIsPacked();
  const TTShape& shape = values.getShape();
  if (!empty && (names != md.getColumnNames() || !values.getIsPacked() || shape.getNumDims() != 2 ||
                 shape.getDim(0).getTileSize() != he->slotCount() || shape.getDim(1).getTileSize() != 1 ||
                 shape.getDim(1).getOriginalSize() != static_cast<int>(names.size())))
    throw std::runtime_error("AnalysisData.load: the data is not a packed table of the " +
                             std::to_string(names.size()) + " metadata columns with tile sizes [" +
                             std::to_string(he->slotCount()) + ", 1]");
  // The metadata is that of this one chunk: its id identifies the values, and its rows are theirs.
  if (!empty && (md.getNumChunks() != 1 || md.getChunks().at(0).rows != shape.getDim(0).getOriginalSize()))
    throw std::runtime_error("AnalysisData.load: the metadata describes " +
                             AnalysisMetadata::describeChunks(md.getChunks()) + ", while the data hold " +
                             std::to_string(shape.getDim(0).getOriginalSize()) + " rows of one chunk");
  columnNames = std::move(names);
  metadata = std::move(md);
  data = std::move(values);
}

void AnalysisData::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "AnalysisData", title);
  out << std::endl;
  metadata.debugPrint("metadata", verbosity, out);
  data.debugPrint("data", verbosity, out);
}

} // namespace orvane
