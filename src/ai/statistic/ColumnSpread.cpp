#include "ai/statistic/ColumnSpread.h"

#include "ai/statistic/StatisticIo.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PseudoRandomGenerator.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace orvane {

ColumnSpread::ColumnSpread(const HeContext& heVal) : he(&heVal), flags(std::make_shared<const CTile>(heVal)) {}

namespace {

// The random factors of a constancy check's terms are whole numbers from 1 to SPREAD_MAX_FACTOR
// (applied without a level); its blinding values lie within +-SPREAD_BLINDING.
constexpr uint64_t SPREAD_MAX_FACTOR = 16;
constexpr double SPREAD_BLINDING = 1 << 20;

// spreadDigits returns the number of digits of a fingerprint on a ring of slots slots.
int spreadDigits(int slots) { return 64 / ColumnSpread::getDigitBits(slots); }

// spreadFactor returns a random whole factor from 1 to SPREAD_MAX_FACTOR.
int spreadFactor(PseudoRandomGenerator& prng) { return static_cast<int>(1 + prng.generate() % SPREAD_MAX_FACTOR); }

} // namespace

int ColumnSpread::getDigitBits(int slots)
{
  int bits = 1;
  while (bits < 16 && static_cast<int64_t>(slots) * bits < 64)
    bits *= 2;
  return bits;
}

ColumnSpread::ColumnSpread(const HeContext& heVal, double min, double max) : ColumnSpread(heVal)
{
  const int slots = he->slotCount();
  const int bits = getDigitBits(slots);
  const int digits = spreadDigits(slots);
  const Encoder encoder(*he);
  auto f = std::make_shared<CTile>(*he);
  encoder.encodeEncrypt(*f, min == max ? 0.0 : 1.0);
  const uint64_t print = getFingerprint(min);
  const uint64_t mask = bits == 64 ? ~0ULL : (1ULL << bits) - 1;
  std::vector<double> values(slots);
  for (int s = 0; s < slots; ++s)
    values[s] = static_cast<double>((print >> (bits * (s % digits))) & mask);
  auto t = std::make_shared<CTile>(*he);
  encoder.encodeEncrypt(*t, values);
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
    throw std::invalid_argument("A column may merge at most " + std::to_string(MAX_CHUNKS) + " chunks");
}

CTile ColumnSpread::getConstancyCheck() const
{
  if (isEmpty())
    throw std::logic_error("The spread holds no chunk");
  PseudoRandomGenerator prng;
  // The squared digit differences of every chunk with the first, each under a factor of its own.
  std::vector<CTile> terms;
  for (std::size_t c = 1; c < fingerprints.size(); ++c) {
    CTile first = *fingerprints.front();
    CTile d = *fingerprints[c];
    const int chainIndex = std::min(first.getChainIndex(), d.getChainIndex());
    first.setChainIndex(chainIndex);
    d.setChainIndex(chainIndex);
    d.sub(first);
    d.square();
    d.multiplyScalar(spreadFactor(prng));
    terms.push_back(std::move(d));
  }
  CTile res = *flags;
  for (const CTile& t : terms)
    res.setChainIndex(std::min(res.getChainIndex(), t.getChainIndex()));
  res.multiplyScalar(spreadFactor(prng));
  for (CTile& t : terms) {
    t.setChainIndex(res.getChainIndex());
    res.add(t);
  }
  // The blinding: random values adding up to 0 over the slots hide every slot's own value.
  const int slots = he->slotCount();
  std::vector<double> blinding(slots);
  double total = 0;
  for (double& b : blinding) {
    b = (static_cast<double>(prng.generate() >> 11) * 0x1p-53 * 2 - 1) * SPREAD_BLINDING;
    total += b;
  }
  for (double& b : blinding)
    b -= total / slots;
  PTile plain(*he);
  Encoder(*he).encode(plain, blinding, res.getChainIndex());
  res.addPlain(plain);
  return res;
}

bool ColumnSpread::decryptIsConstant(const Encoder& encoder, const CTile& check)
{
  // Any flag or digit difference puts at least the slots of one digit, each weighed at least 1,
  // into the sum: half of that separates it from the noise.
  const std::vector<double> slots = encoder.decryptDecodeDouble(check);
  double total = 0;
  for (double v : slots)
    total += v;
  const int n = static_cast<int>(slots.size());
  const double least = std::max(1, n / spreadDigits(n));
  return total < least / 2;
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
    throw std::runtime_error("A spread holds no chunk");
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
