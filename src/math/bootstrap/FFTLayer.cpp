/*
 * Applies a sparse linear transform to the slots of a ciphertext with few rotations. Diagonals are
 * first collected or merged as complex vectors; encoding them, or loading plaintexts from a
 * stream, fixes the giant step, and the rotation graph must be built after that and before a
 * ciphertext is processed. Encoding, storing, graph building and application split amounts by the
 * same giant step, so the plaintexts and that step have to change together. Processing rotates the
 * input by the baby amounts, sums products per giant index in parallel, and joins the sums with
 * two chains of giant rotations.
 */
#include "math/bootstrap/FFTLayer.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/MemoryUtils.h"
#include "hebase/utils/OmpParallelFor.h"
#include "math/bootstrap/RotationJobs.h"
#include "math/bootstrap/SealBootstrapUtils.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>
#include <string>

namespace orvane {

namespace {

// FFTBabyGiant is an amount r split by a giant step G as r = giant * G + baby, 0 <= baby < G,
// r taken in (-n/2, n/2]; with G = n the baby is r itself.
struct FFTBabyGiant
{
  // An index, not an amount: the rotation it stands for is giant * G, and it can be negative.
  int32_t giant;
  int32_t baby;
};

FFTBabyGiant fftSplitAmount(int32_t r, int32_t giantStep, int32_t n)
{
  if (giantStep >= n)
    return {0, r};
  const int32_t centred = r > n / 2 ? r - n : r;
  // The quotient is rounded down for negative amounts too, which keeps the baby non-negative. For
  // n = 16, G = 4 and r = 13, centred is -3, giant is -(6 / 4) = -1 and baby is -3 + 4 = 1.
  const int32_t giant = centred >= 0 ? centred / giantStep : -((-centred + giantStep - 1) / giantStep);
  return {giant, centred - giant * giantStep};
}

// The rotation graph over amounts (0 among them): each amount reached from one reached at the
// previous level by +-2^j, the smallest step winning within a level. Returns the number of
// amounts left unreached (0 on success; the maps are then complete).
int64_t fftRotationGraph(const std::set<int32_t>& amounts, int32_t n, std::map<int32_t, int32_t>& from,
                         std::map<int32_t, int32_t>& by, std::map<int32_t, int32_t>& level)
{
  from.clear();
  by.clear();
  level.clear();
  for (int32_t r : amounts) {
    // The value -1 marks an amount as not reached yet.
    from.emplace(r, -1);
    by.emplace(r, -1);
    level.emplace(r, -1);
  }
  // Amount 0 is the root and its own source. Indexing also inserts it when the set lacks it, so it
  // counts in total.
  from[0] = 0;
  by[0] = 0;
  level[0] = 0;
  const int64_t total = static_cast<int64_t>(from.size());
  int64_t reached = 1;
  for (int32_t l = 0; reached < total; ++l) {
    const int64_t before = reached;
    for (const auto& [r, src] : from) {
      if (level[r] != l)
        continue;
      if (!(n > 1 && reached < total))
        break;
      for (int32_t s = 1; s < n && reached < total; s *= 2) {
        for (int32_t sign : {+1, -1}) {
          // Amounts wrap around: with n = 16, a step of -1 from 0 leads to 15.
          const int32_t t = ((r + sign * s) % n + n) % n;
          auto it = from.find(t);
          if (it == from.end())
            continue;
          const bool unreached = it->second == -1;
          // A source may be replaced by one with a smaller step only while t belongs to the level
          // being built. Earlier levels stay fixed, so each source lies exactly one level above
          // its target and no cycle can form.
          if (unreached || (s < std::abs(by[t]) && level[t] == l + 1)) {
            it->second = r;
            by[t] = sign * s;
            level[t] = l + 1;
            if (unreached)
              ++reached;
          }
        }
      }
    }
    // A level that reaches nothing new ends the search. For {0, 5} and n = 16, no single
    // power-of-two step leads from 0 to 5, so 1 is returned.
    if (reached == before)
      return total - reached;
  }
  return 0;
}

// Amounts that share a baby collapse into one rotation of the input: with G = 4, amounts 1 and 5
// both need baby 1.
std::set<int32_t> fftBabyAmounts(const std::set<int32_t>& amounts, int32_t giantStep, int32_t n)
{
  std::set<int32_t> babies;
  for (int32_t r : amounts)
    babies.insert(fftSplitAmount(r, giantStep, n).baby);
  return babies;
}

// The giant step of the fewest rotations (baby steps plus Horner steps), when it needs at most
// half the rotations of the direct form (one per amount but 0); n otherwise.
int32_t fftChooseGiantStep(const std::set<int32_t>& amounts, int32_t n)
{
  // Amount 0 needs no rotation, hence the minus one.
  const int64_t direct = static_cast<int64_t>(amounts.size()) - 1;
  int64_t bestCost = direct;
  int32_t best = n;
  std::map<int32_t, int32_t> from, by, level;
  for (int32_t g = 2; g < n; g *= 2) {
    // Both bounds start at 0 because the Horner chains always run back to giant index 0.
    int32_t lowest = 0;
    int32_t highest = 0;
    for (int32_t r : amounts) {
      const int32_t giant = fftSplitAmount(r, g, n).giant;
      lowest = std::min(lowest, giant);
      highest = std::max(highest, giant);
    }
    const std::set<int32_t> babies = fftBabyAmounts(amounts, g, n);
    // A chain rotates once per giant index, empty ones included, so the span counts and not the
    // number of groups. For amounts 0..15 with n = 16 and G = 4, babies 0..3 cost 3 and giants
    // -2..2 cost 4, which makes 7 against 15 direct rotations.
    const int64_t cost = static_cast<int64_t>(babies.size()) - 1 + highest - lowest;
    // The baby amounts must be reachable among themselves, or the graph could not be built later.
    // The strict comparison keeps the smaller step on a tie.
    if (cost < bestCost && fftRotationGraph(babies, n, from, by, level) == 0) {
      bestCost = cost;
      best = g;
    }
  }
  return 2 * bestCost <= direct ? best : n;
}

template <class T>
std::set<int32_t> fftAmountsOf(const std::map<int32_t, T>& m)
{
  std::set<int32_t> amounts;
  for (const auto& entry : m)
    amounts.insert(entry.first);
  return amounts;
}

} // namespace

// Until diagonals are encoded or loaded, the giant step is n, which makes every giant rotation 0.
FFTLayer::FFTLayer(const SealBootstrapUtils& utils)
    : utils(&utils), n(utils.getSlotCount()), giantStep(n), verbose(utils.getVerbose())
{}

int32_t FFTLayer::giantRotation(int32_t r) const { return fftSplitAmount(r, giantStep, n).giant * giantStep; }

// Amounts are reduced first, so -1 and n - 1 name the same diagonal. The reference stays valid
// when further amounts are inserted, since std::map does not move its entries.
std::vector<std::complex<double>>& FFTLayer::getCoefsForRot(int r)
{
  int32_t key = r % n;
  if (key < 0)
    key += n;
  auto it = coefficients.find(key);
  if (it == coefficients.end())
    it = coefficients.emplace(key, std::vector<std::complex<double>>(static_cast<std::size_t>(n))).first;
  return it->second;
}

// Changes only the coefficients of out, which must be encoded afterwards to be applied. Since out
// is cleared before the inputs are read, it must be a different layer from both of them. Amounts
// that meet modulo n are summed: with n = 8, the pair 6 and 3 adds to diagonal 1.
void FFTLayer::mergeWith(const FFTLayer& other, FFTLayer& out) const
{
  out.coefficients.clear();
  if (coefficients.empty() || other.coefficients.empty())
    return;
  // other(this(x)) = sum_{a,b} (d_b * rot(c_a, b)) * rot(x, a + b).
  for (const auto& [a, ca] : coefficients) {
    for (const auto& [b, db] : other.coefficients) {
      auto& t = out.getCoefsForRot(a + b);
      for (int32_t i = 0; i < n; ++i)
        t[static_cast<std::size_t>(i)] += ca[static_cast<std::size_t>((i + b) % n)] * db[static_cast<std::size_t>(i)];
    }
  }
}

void FFTLayer::encodeLayer(int chainIndex, double scale)
{
  const HeContext& he = utils->getHeContext();
  Encoder enc(he);
  enc.setDefaultScale(scale);
  // This has to precede the loop, because giantRotation reads the member set here.
  giantStep = fftChooseGiantStep(fftAmountsOf(coefficients), n);
  std::map<int32_t, PTile> fresh;
  for (const auto& [r, diag] : coefficients) {
    PTile p(he);
    enc.encode(p, diag, chainIndex);
    // The later giant rotation of the inner sum cancels this one: rotating rot(c_r, -g G) * rot(x,
    // b) by g G gives c_r * rot(x, r).
    p.rotate(-giantRotation(r));
    fresh.emplace(r, std::move(p));
  }
  encoded = std::move(fresh);
}

void FFTLayer::storeEncodedLayerToFile(std::ostream& out) const
{
  BinIoUtils::writeInt32(out, static_cast<int32_t>(encoded.size()));
  for (const auto& [r, p] : encoded) {
    BinIoUtils::writeInt32(out, r);
    const int32_t g = giantRotation(r);
    if (g == 0) {
      p.save(out);
      continue;
    }
    // The rotation is undone on a copy, so the layer itself stays ready for use.
    PTile diagonal(p);
    diagonal.rotate(g);
    diagonal.save(out);
  }
}

// Reads and checks everything into local objects and touches the members only in the last two
// assignments, so a failure part-way leaves the old plaintexts with their matching giant step.
void FFTLayer::loadEncodedLayerFromFile(std::istream& in, int expectedChainIndex, double expectedScale)
{
  const HeContext& he = utils->getHeContext();
  const int32_t count = BinIoUtils::readInt32(in);
  if (count < 1 || count > n)
    throw std::runtime_error("diagonal count " + std::to_string(count) + " outside [1, " + std::to_string(n) + "]");
  std::map<int32_t, PTile> fresh;
  // Starting from -1 lets 0 pass as the first amount; afterwards the ascending check also rejects
  // duplicates and negative amounts.
  int32_t previous = -1;
  for (int32_t k = 0; k < count; ++k) {
    const int32_t r = BinIoUtils::readInt32(in);
    if (k == 0 && r != 0)
      throw std::runtime_error("first rotation amount " + std::to_string(r) + " is not 0");
    if (r <= previous || r >= n)
      throw std::runtime_error("rotation amount " + std::to_string(r) + " not ascending in [0, " + std::to_string(n) +
                               ")");
    previous = r;
    PTile p(he);
    p.load(in);
    if (p.slotCount() != n)
      throw std::runtime_error("plaintext of amount " + std::to_string(r) + " has " + std::to_string(p.slotCount()) +
                               " slots, not " + std::to_string(n));
    if (he.getTraits().getSupportsExplicitChainIndices() && p.getChainIndex() != expectedChainIndex)
      throw std::runtime_error("plaintext of amount " + std::to_string(r) + " has chain index " +
                               std::to_string(p.getChainIndex()) + ", not " + std::to_string(expectedChainIndex));
    const double s = p.getScale();
    // The negated form also rejects a NaN scale, for which every comparison is false.
    if (!(std::abs(s - expectedScale) <= 1e-9 * std::abs(expectedScale)))
      throw std::runtime_error("plaintext of amount " + std::to_string(r) + " has scale " + std::to_string(s) +
                               ", not " + std::to_string(expectedScale));
    fresh.emplace(r, std::move(p));
  }
  // The file holds no giant step; it follows from the amounts alone. It stays in a local here, so
  // the split below names it instead of calling giantRotation, which would read the old member.
  const int32_t freshGiantStep = fftChooseGiantStep(fftAmountsOf(fresh), n);
  for (auto& [r, p] : fresh)
    p.rotate(-fftSplitAmount(r, freshGiantStep, n).giant * freshGiantStep);
  encoded = std::move(fresh);
  giantStep = freshGiantStep;
}

void FFTLayer::debugPrint(const std::string& title, int verbosity, std::ostream& out) const
{
  out << "Layer " << title << " with " << encoded.size() << " rotations" << std::endl;
  if (verbosity <= 0)
    return;
  Encoder enc(utils->getHeContext());
  // The values printed are those of the plaintexts as kept, so a diagonal with a nonzero giant
  // index appears rotated.
  for (const auto& [r, p] : encoded) {
    out << "rotation " << r;
    if (verbosity > 1) {
      out << " coefs = ";
      const auto vals = enc.decodeComplex(p);
      for (std::size_t i = 0; i < vals.size(); ++i)
        out << (i == 0 ? "" : ", ") << vals[i];
    }
    out << std::endl;
  }
}

void FFTLayer::createRotationDependencyMap()
{
  TimerSection timer("createRotationDependencyMap");
  if (verbose > 0)
    std::cout << "creating dependency DAG" << std::endl;
  if (!rotationFrom.empty()) {
    if (verbose > 0)
      std::cout << "done creating dependency DAG" << std::endl;
    return;
  }
  // Applying a layer starts from amount 0; without it no job would ever start the others.
  if (encoded.find(0) == encoded.end())
    throw std::runtime_error("layer without rotation amount 0");
  const std::set<int32_t> amounts = fftAmountsOf(encoded);
  for (int32_t r : amounts)
    if (r < 0)
      throw std::runtime_error("expecting positive rotations and got " + std::to_string(r));
  const std::set<int32_t> babies = fftBabyAmounts(amounts, giantStep, n);
  std::map<int32_t, int32_t> from, by, level;
  const int64_t unreached = fftRotationGraph(babies, n, from, by, level);
  if (unreached > 0) {
    std::cout << unreached << " unreachable rotations in layer out of " << babies.size() << std::endl;
    throw std::runtime_error("unreachable rotations");
  }
  // The maps are filled only after the whole graph succeeded. Empty maps therefore mean "not
  // built", which is what the early return above and getAllRotationsOf test.
  rotationFrom = std::move(from);
  rotationBy = std::move(by);
  rotationLevel = std::move(level);
  if (verbose > 0)
    std::cout << "done creating dependency DAG" << std::endl;
}

void FFTLayer::printDependencyDAG() const
{
  for (const auto& [t, src] : rotationFrom)
    std::cout << "[" << t << "]: from " << src << " by " << rotationBy.at(t) << std::endl;
}

void FFTLayer::getAllRotationsOf(const CTile& c, std::vector<std::shared_ptr<CTile>>& rotations) const
{
  TimerSection timer("getAllRotationsOf");
  if (rotationFrom.empty())
    throw std::logic_error("The rotation graph is not built");
  if (verbose > 0) {
    std::cout << "getAllRotationsOf:" << std::endl;
    std::cout << "max number of threads = " << omp_get_max_threads() << std::endl;
  }
  // The tree is passed on as arrays indexed by amount, where a parent of -1 marks an amount
  // outside the graph.
  std::vector<int32_t> parent(static_cast<std::size_t>(n), -1), step(static_cast<std::size_t>(n), 0);
  for (const auto& [t, src] : rotationFrom) {
    parent[static_cast<std::size_t>(t)] = src;
    step[static_cast<std::size_t>(t)] = rotationBy.at(t);
  }
  bootstrap_detail::computeRotationTree(c, parent, step, rotations, verbose);
  if (verbose > 0)
    std::cout << "done creating rotations" << std::endl;
}

// Evaluates the layer in two stages: inner sums over the baby rotations, then chains over the
// giant indexes. The input is overwritten at the very end, because the inner sums still read it
// and a failure should leave it unchanged.
void FFTLayer::processCiphertextByLayer(CTile& c) const
{
  TimerSection timer("processCiphertextByLayer");
  std::vector<std::shared_ptr<CTile>> rotations;
  getAllRotationsOf(c, rotations);
  if (encoded.empty())
    throw std::runtime_error("empty layer");
  const HeContext& he = c.getHeContext();

  // 1. The inner sums, one per giant index g in [lowest, highest], in parallel.
  int32_t lowest = 0;
  // Starting both bounds at 0 keeps index 0 inside the range, so group(0) can be addressed below.
  int32_t highest = 0;
  for (const auto& entry : encoded) {
    const int32_t g = fftSplitAmount(entry.first, giantStep, n).giant;
    lowest = std::min(lowest, g);
    highest = std::max(highest, g);
  }
  const int32_t count = highest - lowest + 1;
  std::vector<std::vector<std::pair<int32_t, const PTile*>>> groups(static_cast<std::size_t>(count));
  for (const auto& [r, p] : encoded) {
    const FFTBabyGiant split = fftSplitAmount(r, giantStep, n);
    // The shift by lowest makes the index non-negative: with lowest = -2, giant index 1 goes to
    // group 3. The pointers stay valid because encoded is not modified here.
    groups[static_cast<std::size_t>(split.giant - lowest)].emplace_back(split.baby, &p);
  }
  std::vector<CTile> inner(static_cast<std::size_t>(count), CTile(he));
  // An exception must not leave an OpenMP parallel region, so it is caught inside the loop body
  // and thrown again after the loop.
  OmpExceptionCapture capture;
  MemoryUtils::requireRunThreads();
  parallelFor(count,
              [&](int32_t i) {
                capture.run([&] {
                  bool first = true;
                  CTile& acc = inner[static_cast<std::size_t>(i)];
                  for (const auto& [b, p] : groups[static_cast<std::size_t>(i)]) {
                    // Once another iteration has failed, the remaining products would be wasted
                    // work.
                    if (capture.hasException())
                      return;
                    // The product is formed in place on a copy, since several groups may read the
                    // same rotation at once.
                    CTile t(b == 0 ? c : *rotations[static_cast<std::size_t>(b)]);
                    t.multiplyPlainRaw(*p);
                    if (first)
                      acc = std::move(t);
                    else
                      acc.add(t);
                    first = false;
                  }
                });
              },
              {.schedule = OmpSchedule::DYNAMIC});
  capture.rethrow();

  // 2. Horner over the positive and the negative giant indexes, the two chains in parallel:
  // chain(d) = sum over g of sign d of rot(inner_g, g G). Each inner sum is read by one chain,
  // the first one taken over.
  const auto group = [&](int32_t g) -> CTile& { return inner[static_cast<std::size_t>(g - lowest)]; };
  // A giant index between the ends can have no diagonals. The chain still rotates past it, but has
  // no sum to add.
  const auto filled = [&](int32_t g) { return !groups[static_cast<std::size_t>(g - lowest)].empty(); };
  std::vector<CTile> chains(2, CTile(he));
  MemoryUtils::requireRunThreads();
  parallelFor(2, [&](int32_t d) {
    const int32_t dir = d == 0 ? 1 : -1;
    const int32_t end = d == 0 ? highest : lowest;
    // No giant index has this sign, so the chain stays empty and is skipped when the result is put
    // together.
    if (end == 0)
      return;
    CTile acc(std::move(group(end)));
    // With highest = 2 and G = 4, the chain takes inner sum 2, rotates by 4, adds inner sum 1 and
    // rotates by 4 again, so the sums end up rotated by 8 and 4.
    for (int32_t g = end - dir; g != 0; g -= dir) {
      acc.rotate(dir * giantStep);
      if (filled(g))
        acc.add(group(g));
    }
    acc.rotate(dir * giantStep);
    chains[static_cast<std::size_t>(d)] = std::move(acc);
  });
  // Group 0 is filled, because the graph cannot be built without amount 0, whose giant index is 0.
  CTile result(std::move(group(0)));
  if (highest > 0)
    result.add(chains[0]);
  if (lowest < 0)
    result.add(chains[1]);
  c = std::move(result);
}

} // namespace orvane
