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

void CiphertextMemory::addPooled(int64_t count, int chainIndex)
{
  if (count > 0)
    pooled[std::max(chainIndex, 0)] += count;
}

void CiphertextMemory::addSequential(const CiphertextMemory& other)
{
  for (const auto& [chainIndex, count] : other.held)
    held[chainIndex] += count;
  heldBytes += other.heldBytes;
  workBufferBytes += other.workBufferBytes;
  if (!other.workBuffersWhat.empty())
    workBuffersWhat = other.workBuffersWhat;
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
  // The pool hands a kept block to the next request of its size, whichever computation made it.
  if (primes(other.pooled) > primes(pooled))
    pooled = other.pooled;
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

int64_t CiphertextMemory::getMappedBytes(const CTile& sample) const
{
  const int64_t h = price(held, sample);
  const int64_t w = price(working, sample);
  return h < 0 || w < 0 ? -1 : h + w + heldBytes + workBufferBytes;
}

int64_t CiphertextMemory::getBytes(const CTile& sample) const
{
  const int64_t mapped = getMappedBytes(sample);
  const int64_t p = price(pooled, sample);
  return mapped < 0 || p < 0 ? -1 : mapped + p;
}

namespace {

// The rooms that bound an estimate, in mebibytes (-1 where no such limit is set): that of the
// mapping limits and that of the resident ones, each with what the caller added to the usable
// mebibytes beyond the smaller of them (the room of columns left out of a run, say); with neither
// set, the usable mebibytes bound what stays resident.
struct CiphertextRooms
{
  int64_t mapped = -1;
  int64_t resident = -1;
};

CiphertextRooms ciphertextRooms(const UsableMemory& usable)
{
  CiphertextRooms res;
  if (usable.mebibytes < 0)
    return res;
  if (usable.mappedMebibytes < 0 && usable.residentMebibytes < 0) {
    res.resident = usable.mebibytes;
    return res;
  }
  const int64_t smaller = usable.mappedMebibytes < 0     ? usable.residentMebibytes
                          : usable.residentMebibytes < 0 ? usable.mappedMebibytes
                                                         : std::min(usable.mappedMebibytes, usable.residentMebibytes);
  const int64_t added = usable.mebibytes - smaller;
  if (usable.mappedMebibytes >= 0)
    res.mapped = usable.mappedMebibytes + added;
  if (usable.residentMebibytes >= 0)
    res.resident = usable.residentMebibytes + added;
  return res;
}

bool ciphertextBytesFit(int64_t bytes, int64_t mebibytes)
{
  return mebibytes < 0 || static_cast<double>(bytes) <= mebibytes * CIPHERTEXT_MEMORY_MIB;
}

} // namespace

int64_t CiphertextMemory::getBytesFor(const CTile& sample, const UsableMemory& usable) const
{
  const CiphertextRooms rooms = ciphertextRooms(usable);
  const bool mappedBinds = rooms.mapped >= 0 && (rooms.resident < 0 || rooms.mapped <= rooms.resident);
  return mappedBinds ? getMappedBytes(sample) : getBytes(sample);
}

bool CiphertextMemory::fitsIn(const CTile& sample, const UsableMemory& usable) const
{
  const int64_t bytes = getBytes(sample);
  if (bytes < 0)
    return true;
  const CiphertextRooms rooms = ciphertextRooms(usable);
  return ciphertextBytesFit(getMappedBytes(sample), rooms.mapped) && ciphertextBytesFit(bytes, rooms.resident);
}

void CiphertextMemory::requireFits(const CTile& sample, const UsableMemory& usable, const std::string& action) const
{
  if (fitsIn(sample, usable))
    return;
  const HeContext& he = sample.getHeContext();
  // Name the room that refuses: the mapping limits' for what the work maps, unless the resident
  // room refuses too and is the smaller; else the resident room's for all it keeps resident.
  const CiphertextRooms rooms = ciphertextRooms(usable);
  const bool residentFits = ciphertextBytesFit(getBytes(sample), rooms.resident);
  const bool byMapping =
      !ciphertextBytesFit(getMappedBytes(sample), rooms.mapped) && (residentFits || rooms.mapped <= rooms.resident);
  const int64_t bytes = byMapping ? getMappedBytes(sample) : getBytes(sample);
  const int64_t roomMebibytes = byMapping ? rooms.mapped : rooms.resident;
  const std::string& source =
      byMapping
          ? (usable.mappedSource.empty() ? usable.source : usable.mappedSource)
          : (usable.residentSource.empty() || usable.residentMebibytes < 0 ? usable.source : usable.residentSource);
  // The mapping room is the address-space limit's or the data-segment limit's, whichever is the
  // smaller.
  const MemoryLimit mappedLimit = usable.mappedSource.empty() ? usable.limit : usable.mappedLimit;
  const bool dataSegment = byMapping && mappedLimit == MemoryLimit::DATA_SEGMENT;
  const std::string room = dataSegment                     ? "this process may still add to its data segment"
                           : byMapping                     ? "of address space this process may still map"
                           : usable.residentMebibytes >= 0 ? "of memory this process may still keep resident"
                                                           : "this process may still take";
  int64_t pooledCount = 0;
  for (const auto& item : pooled)
    pooledCount += item.second;
  std::ostringstream msg;
  msg << "Can't " << action << ": " << what << " would take about " << MemoryUtils::formatMebibytes(bytes) << " ("
      << getHeldCount() << " ciphertexts held"
      << (heldBytes > 0 ? " with " + MemoryUtils::formatMebibytes(heldBytes) + " of the objects that hold them" : "")
      << ", up to " << getWorkingCount() << " more at once " << workingWhen
      << (!byMapping && pooledCount > 0
              ? " and up to " + std::to_string(pooledCount) + " freed ones that the engine's pool keeps for reuse"
              : "")
      << ", " << MemoryUtils::formatMebibytes(getCiphertextBytes(sample, he.getTopChainIndex()))
      << " each at the top chain index " << he.getTopChainIndex() << " of " << he.slotCount() << " slots"
      << (workBufferBytes > 0 ? ", and " + MemoryUtils::formatMebibytes(workBufferBytes) + " of " + workBuffersWhat
                              : "")
      << "), more than the "
      << MemoryUtils::formatMebibytes(roomMebibytes * static_cast<int64_t>(CIPHERTEXT_MEMORY_MIB)) << " " << room
      << " (" << source << "). " << advice << ".";
  throw MemoryRefusal(msg.str());
}

} // namespace orvane
