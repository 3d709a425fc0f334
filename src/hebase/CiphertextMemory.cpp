#include "hebase/CiphertextMemory.h"

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/utils/MemoryRefusal.h"
#include "hebase/utils/MemoryUtils.h"

#include <omp.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace orvane {

namespace {

constexpr double CIPHERTEXT_MEMORY_MIB = 1024.0 * 1024.0;

} // namespace

CiphertextMemory::CiphertextMemory(std::string whatVal, std::string adviceVal, std::string workingVal)
    : what(std::move(whatVal)), advice(std::move(adviceVal)), workingWhen(std::move(workingVal))
{}

void CiphertextMemory::addHeld(int64_t count, int chainIndex)
{
  if (count > 0)
    held[std::max(chainIndex, 0)] += count;
}

void CiphertextMemory::addWorking(int64_t count, int chainIndex)
{
  if (count > 0)
    working[std::max(chainIndex, 0)] += count;
}

void CiphertextMemory::addSequential(const CiphertextMemory& other)
{
  for (const auto& [chainIndex, count] : other.held)
    held[chainIndex] += count;
  heldBytes += other.heldBytes;
  // The working sets do not meet; the larger by count and chain index is kept (the counts of one
  // statistic are priced alike, so the one with more primes in all is the larger).
  const auto primes = [](const std::map<int, int64_t>& counts) {
    int64_t res = 0;
    for (const auto& [chainIndex, count] : counts)
      res += count * (chainIndex + 1);
    return res;
  };
  if (primes(other.working) > primes(working))
    working = other.working;
}

int64_t CiphertextMemory::getHeldCount() const
{
  int64_t res = 0;
  for (const auto& item : held)
    res += item.second;
  return res;
}

int64_t CiphertextMemory::getWorkingCount() const
{
  int64_t res = 0;
  for (const auto& item : working)
    res += item.second;
  return res;
}

int CiphertextMemory::getThreadsInFlight(int64_t tiles)
{
  return static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(tiles, omp_get_max_threads())));
}

int64_t CiphertextMemory::getCiphertextBytes(const CTile& sample, int chainIndex)
{
  const int64_t bytes = sample.getEstimatedMemoryUsageBytes();
  if (bytes <= 0)
    return -1;
  // Bytes per prime and polynomial of the sample, for two polynomials over chainIndex + 1 primes.
  const int64_t perPrimeAndPoly = bytes / (static_cast<int64_t>(sample.getSize()) * (sample.getChainIndex() + 1));
  return perPrimeAndPoly * 2 * (std::max(chainIndex, 0) + 1);
}

int64_t CiphertextMemory::price(const std::map<int, int64_t>& counts, const CTile& sample)
{
  int64_t res = 0;
  for (const auto& [chainIndex, count] : counts) {
    const int64_t bytes = getCiphertextBytes(sample, chainIndex);
    if (bytes < 0)
      return -1;
    res += bytes * count;
  }
  return res;
}

int64_t CiphertextMemory::getBytes(const CTile& sample) const
{
  const int64_t h = price(held, sample);
  const int64_t w = price(working, sample);
  return h < 0 || w < 0 ? -1 : h + w + heldBytes;
}

bool CiphertextMemory::fitsIn(const CTile& sample, const UsableMemory& usable) const
{
  const int64_t bytes = getBytes(sample);
  return bytes < 0 || usable.mebibytes < 0 || static_cast<double>(bytes) <= usable.mebibytes * CIPHERTEXT_MEMORY_MIB;
}

void CiphertextMemory::requireFits(const CTile& sample, const UsableMemory& usable, const std::string& action) const
{
  if (fitsIn(sample, usable))
    return;
  const HeContext& he = sample.getHeContext();
  // The room is the smaller of what may stay resident and what may be mapped: name the one that gave it.
  const std::string room = usable.mappedMebibytes == usable.mebibytes ? "of address space this process may still map"
                           : usable.residentMebibytes == usable.mebibytes
                               ? "of memory this process may still keep resident"
                               : "this process may still take";
  std::ostringstream msg;
  msg << "Can't " << action << ": " << what << " would take about " << MemoryUtils::formatMebibytes(getBytes(sample))
      << " (" << getHeldCount() << " ciphertexts held"
      << (heldBytes > 0 ? " with " + MemoryUtils::formatMebibytes(heldBytes) + " of the objects that hold them" : "")
      << ", up to " << getWorkingCount() << " more at once " << workingWhen << ", "
      << MemoryUtils::formatMebibytes(getCiphertextBytes(sample, he.getTopChainIndex()))
      << " each at the top chain index " << he.getTopChainIndex() << " of " << he.slotCount()
      << " slots), more than the "
      << MemoryUtils::formatMebibytes(usable.mebibytes * static_cast<int64_t>(CIPHERTEXT_MEMORY_MIB)) << " " << room
      << " (" << usable.source << "). " << advice << ".";
  throw MemoryRefusal(msg.str());
}

} // namespace orvane
