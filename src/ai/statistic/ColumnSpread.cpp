#include "ai/statistic/ColumnSpread.h"

#include "ai/statistic/StatisticIo.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace orvane {

ColumnSpread::ColumnSpread(const HeContext& heVal) : he(&heVal), flags(std::make_shared<const CTile>(heVal)) {}

namespace {

// The fingerprint's digits: DIGITS of DIGIT_BITS bits each, digit s % DIGITS in slot s (a ring of
// fewer slots keeps the first digits only).
constexpr int DIGITS = 4;
constexpr int DIGIT_BITS = 16;

} // namespace

ColumnSpread::ColumnSpread(const HeContext& heVal, double min, double max) : ColumnSpread(heVal)
{
  const int slots = he->slotCount();
  const Encoder encoder(*he);
  auto f = std::make_shared<CTile>(*he);
  encoder.encodeEncrypt(*f, min == max ? 0.0 : 1.0);
  const uint64_t print = getFingerprint(min);
  std::vector<double> digits(slots);
  for (int s = 0; s < slots; ++s)
    digits[s] = static_cast<double>((print >> (DIGIT_BITS * (s % DIGITS))) & ((1U << DIGIT_BITS) - 1));
  auto t = std::make_shared<CTile>(*he);
  encoder.encodeEncrypt(*t, digits);
  flags = std::move(f);
  fingerprints.push_back(std::move(t));
}

uint64_t ColumnSpread::getFingerprint(double value)
{
  // The bits of the value (0 for -0), through splitmix64's finaliser: values that differ in any
  // bit get unrelated fingerprints.
  uint64_t x = 0;
  const double v = value == 0 ? 0.0 : value;
  static_assert(sizeof(x) == sizeof(v));
  std::memcpy(&x, &v, sizeof(x));
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

uint64_t ColumnSpread::decryptFingerprint(const Encoder& encoder, const CTile& tile)
{
  // Every slot of a digit is averaged, so the noise of the average is far below a half.
  const std::vector<double> slots = encoder.decryptDecodeDouble(tile);
  double sums[DIGITS] = {};
  int counts[DIGITS] = {};
  for (std::size_t s = 0; s < slots.size(); ++s) {
    sums[s % DIGITS] += slots[s];
    ++counts[s % DIGITS];
  }
  uint64_t res = 0;
  for (int d = 0; d < DIGITS; ++d) {
    const double digit = counts[d] > 0 ? std::round(sums[d] / counts[d]) : 0;
    res |= static_cast<uint64_t>(std::clamp(digit, 0.0, 65535.0)) << (DIGIT_BITS * d);
  }
  return res;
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
  // The flags add up in a new tile, so that the copies sharing these keep theirs; the fingerprints
  // are shared. The add refuses another context before anything changes.
  auto sum = std::make_shared<CTile>(*flags);
  sum->add(*other.flags);
  std::vector<std::shared_ptr<const CTile>> prints = fingerprints;
  prints.insert(prints.end(), other.fingerprints.begin(), other.fingerprints.end());
  flags = std::move(sum);
  fingerprints = std::move(prints);
}

void ColumnSpread::verifyCanAdd(const ColumnSpread& other) const
{
  if (static_cast<int64_t>(fingerprints.size() + other.fingerprints.size()) > MAX_CHUNKS)
    throw std::invalid_argument("ColumnSpread::add() failed: a column may merge at most " + std::to_string(MAX_CHUNKS) +
                                " chunks");
}

bool ColumnSpread::decryptIsConstant(const Encoder& encoder) const
{
  if (isEmpty())
    throw std::logic_error("ColumnSpread::decryptIsConstant() failed: the spread holds no chunk");
  // The flags are whole numbers, below the chunk count; every slot holds them.
  const std::vector<double> f = encoder.decryptDecodeDouble(*flags);
  double total = 0;
  for (double v : f)
    total += v;
  if (std::round(total / static_cast<double>(f.size())) != 0)
    return false;
  const uint64_t first = decryptFingerprint(encoder, *fingerprints.front());
  for (std::size_t c = 1; c < fingerprints.size(); ++c)
    if (decryptFingerprint(encoder, *fingerprints[c]) != first)
      return false;
  return true;
}

std::streamoff ColumnSpread::save(std::ostream& out) const
{
  const std::streamoff start = out.tellp();
  flags->save(out);
  BinIoUtils::writeSizeT(out, fingerprints.size());
  for (const auto& t : fingerprints)
    t->save(out);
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
  tmp.fingerprints.reserve(n);
  for (std::size_t c = 0; c < n; ++c) {
    auto t = std::make_shared<CTile>(*he);
    t->load(in);
    tmp.fingerprints.push_back(std::move(t));
  }
  *this = std::move(tmp);
  return in.tellg() - start;
}

} // namespace orvane
