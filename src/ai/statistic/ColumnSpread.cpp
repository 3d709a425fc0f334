#include "ai/statistic/ColumnSpread.h"

#include "ai/statistic/StatisticIo.h"
#include "ai/statistic/StatisticOutput.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace orvane {

ColumnSpread::ColumnSpread(const HeContext& heVal) : he(&heVal), flags(std::make_shared<const CTile>(heVal)) {}

ColumnSpread::ColumnSpread(const HeContext& heVal, double min, double max) : ColumnSpread(heVal)
{
  const Encoder encoder(*he);
  auto f = std::make_shared<CTile>(*he);
  encoder.encodeEncrypt(*f, min == max ? 0.0 : 1.0);
  auto m = std::make_shared<CTile>(*he);
  encoder.encodeEncrypt(*m, min);
  flags = std::move(f);
  minimums.push_back(std::move(m));
}

void ColumnSpread::add(const ColumnSpread& other)
{
  if (other.isEmpty())
    return;
  if (isEmpty()) {
    *this = other;
    return;
  }
  verifyCanAdd(other);
  // The flags add up in a new tile, so that the copies sharing these keep theirs; the minimums
  // are shared. The add refuses another context before anything changes.
  auto sum = std::make_shared<CTile>(*flags);
  sum->add(*other.flags);
  std::vector<std::shared_ptr<const CTile>> mins = minimums;
  mins.insert(mins.end(), other.minimums.begin(), other.minimums.end());
  flags = std::move(sum);
  minimums = std::move(mins);
}

void ColumnSpread::verifyCanAdd(const ColumnSpread& other) const
{
  if (static_cast<int64_t>(minimums.size() + other.minimums.size()) > MAX_CHUNKS)
    throw std::invalid_argument("ColumnSpread::add() failed: a column may merge at most " + std::to_string(MAX_CHUNKS) +
                                " chunks");
}

double ColumnSpread::getValueResolution(const HeContext& he, double value)
{
  if (he.getTraits().getIsMockup())
    return 0;
  const int bits = StatisticOutput::getFractionalBits(he);
  return std::ldexp(1.0, 12 - bits) * (1 + std::abs(value) * std::ldexp(1.0, -bits));
}

bool ColumnSpread::decryptIsConstant(const Encoder& encoder) const
{
  if (isEmpty())
    throw std::logic_error("ColumnSpread::decryptIsConstant() failed: the spread holds no chunk");
  // The flags are whole numbers; the noise is far below one half.
  if (std::round(encoder.decryptDecodeDouble(*flags).at(0)) != 0)
    return false;
  double lo = encoder.decryptDecodeDouble(*minimums.front()).at(0);
  double hi = lo;
  for (std::size_t c = 1; c < minimums.size(); ++c) {
    const double v = encoder.decryptDecodeDouble(*minimums[c]).at(0);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  return hi - lo <= getValueResolution(*he, std::max(std::abs(lo), std::abs(hi)));
}

std::streamoff ColumnSpread::save(std::ostream& out) const
{
  const std::streamoff start = out.tellp();
  flags->save(out);
  BinIoUtils::writeSizeT(out, minimums.size());
  for (const auto& m : minimums)
    m->save(out);
  return out.tellp() - start;
}

std::streamoff ColumnSpread::load(std::istream& in)
{
  const std::streamoff start = in.tellg();
  ColumnSpread tmp(*he);
  auto f = std::make_shared<CTile>(*he);
  f->load(in);
  tmp.flags = std::move(f);
  const std::size_t n = BinIoUtils::readSizeTChecked(in, MAX_CHUNKS);
  StatisticIo::checkStream(in, "ColumnSpread::load");
  if (n == 0)
    throw std::runtime_error("ColumnSpread::load - a spread holds no chunk");
  tmp.minimums.reserve(n);
  for (std::size_t c = 0; c < n; ++c) {
    auto m = std::make_shared<CTile>(*he);
    m->load(in);
    tmp.minimums.push_back(std::move(m));
  }
  *this = std::move(tmp);
  return in.tellg() - start;
}

void ColumnSpread::saveList(std::ostream& out, const List& list)
{
  BinIoUtils::writeSizeT(out, list.spreads.size());
  for (const ColumnSpread& sp : list.spreads)
    sp.save(out);
  BinIoUtils::writeDouble(out, list.varianceNoiseBound);
}

ColumnSpread::List ColumnSpread::loadList(const HeContext& he, std::istream& in, std::size_t numColumns,
                                          const std::string& who)
{
  const std::size_t numSpreads = BinIoUtils::readSizeTChecked(in, StatisticIo::MAX_NAMES);
  StatisticIo::checkStream(in, who);
  if (numSpreads != numColumns)
    throw std::runtime_error(who + " - " + std::to_string(numSpreads) + " spreads for " + std::to_string(numColumns) +
                             " columns");
  List res{std::vector<ColumnSpread>(numSpreads, ColumnSpread(he)), 0};
  for (ColumnSpread& c : res.spreads)
    c.load(in);
  res.varianceNoiseBound = BinIoUtils::readDouble(in);
  StatisticIo::checkStream(in, who);
  if (!(res.varianceNoiseBound >= 0) || !std::isfinite(res.varianceNoiseBound))
    throw std::runtime_error(who + " - the noise bound is not a finite non-negative number");
  return res;
}

} // namespace orvane
