// The client party's hash table: cuckoo placement of its UIDs over their candidate bins,
// and the dummy UIDs of the bins left empty.
#include "ai/psi_federated_learning/RtsPsiManager.h"

#include "hebase/utils/PseudoRandomGenerator.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

namespace {

// PSI_NO_BIN marks a bin not reached by the search, PSI_START_BIN a candidate bin of the UID being
// placed (the start of a chain of moves).
constexpr int64_t PSI_NO_BIN = -2;
constexpr int64_t PSI_START_BIN = -1;

} // namespace

std::array<uint64_t, RtsPsiManager::NUM_HASH_FUNCTIONS>
RtsPsiManager::candidateBins(uint64_t uid, const std::vector<uint64_t>& tablePerm, uint64_t size)
{
  std::array<uint64_t, NUM_HASH_FUNCTIONS> res{};
  for (uint32_t i = 0; i < NUM_HASH_FUNCTIONS; ++i)
    res[i] = tablePerm[hash(uid, i, size)];
  return res;
}

void RtsPsiManager::insertUids()
{
  const uint64_t n = uids.size();
  tableSize = static_cast<uint64_t>(tableSizeFactor) * n;
  generateRandomPerm(perm, tableSize, siteId);

  // The UIDs are distinct (checkUids): UID k is sample k's.
  const std::size_t m = n;
  std::vector<std::array<uint64_t, NUM_HASH_FUNCTIONS>> candidates(m);
  for (std::size_t k = 0; k < m; ++k)
    candidates[k] = candidateBins(uids[k], perm, tableSize);

  // Cuckoo placement: a UID whose candidates are all taken takes a bin that a chain of moves frees,
  // each placed UID on the chain moving to another of its candidates. The breadth-first search
  // visits every bin at most once and finds the shortest chain whenever one exists, so a UID stays
  // out only when no placement of the UIDs before it leaves room for it.
  std::vector<int64_t> owner(tableSize, -1);
  std::vector<uint64_t> binOf(m, 0);
  std::vector<int64_t> from(tableSize, PSI_NO_BIN);
  std::vector<uint64_t> queue;
  std::size_t notPlaced = 0;
  for (std::size_t k = 0; k < m; ++k) {
    queue.clear();
    for (uint64_t b : candidates[k])
      if (from[b] == PSI_NO_BIN) {
        from[b] = PSI_START_BIN;
        queue.push_back(b);
      }
    int64_t freeBin = -1;
    for (std::size_t head = 0; head < queue.size() && freeBin < 0; ++head) {
      const uint64_t b = queue[head];
      if (owner[b] < 0) {
        freeBin = static_cast<int64_t>(b);
        break;
      }
      for (uint64_t next : candidates[owner[b]])
        if (from[next] == PSI_NO_BIN) {
          from[next] = static_cast<int64_t>(b);
          queue.push_back(next);
        }
    }
    if (freeBin < 0) {
      ++notPlaced;
    } else {
      // Move every UID on the chain one bin on, from the free end back to the start.
      auto b = static_cast<uint64_t>(freeBin);
      while (from[b] != PSI_START_BIN) {
        const auto prev = static_cast<uint64_t>(from[b]);
        owner[b] = owner[prev];
        binOf[owner[b]] = b;
        b = prev;
      }
      owner[b] = static_cast<int64_t>(k);
      binOf[k] = b;
    }
    for (uint64_t b : queue)
      from[b] = PSI_NO_BIN;
  }
  // Refused here, before any table leaves the party.
  if (notPlaced > 0)
    throw std::invalid_argument("RtsPsiManager: " + std::to_string(notPlaced) + " of the " + std::to_string(m) +
                                " UIDs do not fit into the hash table of " + std::to_string(tableSize) +
                                " bins; raise table_size_factor (now " + std::to_string(tableSizeFactor) + ")");

  uidsMapping = std::move(binOf);
  uninsertedUids.clear();
  binUids.assign(tableSize, 0);
  for (uint64_t b = 0; b < tableSize; ++b)
    if (owner[b] >= 0)
      binUids[b] = uids[owner[b]];
}

void RtsPsiManager::fillEmptyBins()
{
  // A dummy of bin b is a non-zero UID of uidBits bits none of whose candidates is b: another
  // party writes each of its UIDs into its candidate bins only, so none matches the dummy, and an
  // empty bin of a layer (zeros) does not match it either.
  PseudoRandomGenerator prg({clientsSecret[0], clientsSecret[1], siteId, DUMMY_PURPOSE});
  const uint64_t mask = uidBits == 64 ? ~uint64_t(0) : (uint64_t(1) << uidBits) - 1;
  for (uint64_t b = 0; b < tableSize; ++b) {
    if (binUids[b] != 0)
      continue;
    for (int draw = 0; draw < MAX_DUMMY_DRAWS && binUids[b] == 0; ++draw) {
      const uint64_t v = prg.generate() & mask;
      if (v == 0)
        continue;
      const auto c = candidateBins(v, perm, tableSize);
      if (std::find(c.begin(), c.end(), b) == c.end())
        binUids[b] = v;
    }
    if (binUids[b] == 0)
      throw std::invalid_argument("RtsPsiManager: no UID of " + std::to_string(uidBits) + " bits can fill empty bin " +
                                  std::to_string(b) + " without matching another party's UID; raise uid_bits");
  }
}

} // namespace orvane
