#include "math/bootstrap/FFTLayer.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/bootstrap/RotationJobs.h"
#include "math/bootstrap/SealBootstrapUtils.h"

#include <omp.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace orvane {

FFTLayer::FFTLayer(const SealBootstrapUtils& utils)
    : utils(&utils), n(utils.getSlotCount()), verbose(utils.getVerbose())
{}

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
  std::map<int32_t, PTile> fresh;
  for (const auto& [r, diag] : coefficients) {
    PTile p(he);
    enc.encode(p, diag, chainIndex);
    fresh.emplace(r, std::move(p));
  }
  encoded = std::move(fresh);
}

void FFTLayer::storeEncodedLayerToFile(std::ostream& out) const
{
  BinIoUtils::writeInt32(out, static_cast<int32_t>(encoded.size()));
  for (const auto& [r, p] : encoded) {
    BinIoUtils::writeInt32(out, r);
    p.save(out);
  }
}

void FFTLayer::loadEncodedLayerFromFile(std::istream& in, int expectedChainIndex, double expectedScale)
{
  const HeContext& he = utils->getHeContext();
  const int32_t count = BinIoUtils::readInt32(in);
  if (count < 1 || count > n)
    throw std::runtime_error("diagonal count " + std::to_string(count) + " outside [1, " + std::to_string(n) + "]");
  std::map<int32_t, PTile> fresh;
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
    if (!(std::abs(s - expectedScale) <= 1e-9 * std::abs(expectedScale)))
      throw std::runtime_error("plaintext of amount " + std::to_string(r) + " has scale " + std::to_string(s) +
                               ", not " + std::to_string(expectedScale));
    fresh.emplace(r, std::move(p));
  }
  encoded = std::move(fresh);
}

void FFTLayer::debugPrint(const std::string& title, int verbosity, std::ostream& out) const
{
  out << "Layer " << title << " with " << encoded.size() << " rotations" << std::endl;
  if (verbosity <= 0)
    return;
  Encoder enc(utils->getHeContext());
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
  std::map<int32_t, int32_t> from, by, level;
  for (const auto& entry : encoded) {
    const int32_t r = entry.first;
    if (r < 0)
      throw std::runtime_error("expecting positive rotations and got " + std::to_string(r));
    from.emplace(r, -1);
    by.emplace(r, -1);
    level.emplace(r, -1);
  }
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
          const int32_t t = ((r + sign * s) % n + n) % n;
          auto it = from.find(t);
          if (it == from.end())
            continue;
          const bool unreached = it->second == -1;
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
    if (reached == before && reached < total) {
      std::cout << total - reached << " unreachable rotations in layer out of " << total << std::endl;
      throw std::runtime_error("unreachable rotations");
    }
  }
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
    throw std::logic_error("getAllRotationsOf: the rotation graph is not built");
  if (verbose > 0) {
    std::cout << "getAllRotationsOf:" << std::endl;
    std::cout << "max number of threads = " << omp_get_max_threads() << std::endl;
  }
  std::vector<int32_t> parent(static_cast<std::size_t>(n), -1), step(static_cast<std::size_t>(n), 0);
  for (const auto& [t, src] : rotationFrom) {
    parent[static_cast<std::size_t>(t)] = src;
    step[static_cast<std::size_t>(t)] = rotationBy.at(t);
  }
  bootstrap_detail::computeRotationTree(c, parent, step, rotations, verbose);
  if (verbose > 0)
    std::cout << "done creating rotations" << std::endl;
}

void FFTLayer::processCiphertextByLayer(CTile& c) const
{
  TimerSection timer("processCiphertextByLayer");
  std::vector<std::shared_ptr<CTile>> rotations;
  getAllRotationsOf(c, rotations);
  CTile acc(c.getHeContext());
  bool empty = true;
  for (const auto& [r, p] : encoded) {
    CTile t(r == 0 ? c : *rotations[static_cast<std::size_t>(r)]);
    t.multiplyPlainRaw(p);
    if (empty) {
      acc = std::move(t);
      empty = false;
    } else {
      acc.add(t);
    }
  }
  if (empty)
    throw std::runtime_error("empty layer");
  c = std::move(acc);
}

} // namespace orvane
