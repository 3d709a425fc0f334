#include "ai/profile/RunMemory.h"

#include "ai/profile/HeProfile.h"
#include "ai/profile/HeRunRequirements.h"
#include "ai/profile/ModelMeasures.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/utils/MemoryUtils.h"

#include <algorithm>
#include <bit>
#include <sstream>

namespace orvane {

namespace {

// poolPolynomials is whether every polynomial of a ring of numSlots slots is the pool's: one of a
// single prime, 2 numSlots words, is at least its smallest block (poolMinBlockBytes, 0 for none).
bool poolPolynomials(int numSlots, int64_t poolMinBlockBytes)
{
  const int64_t primeBytes = int64_t{2} * numSlots * int64_t{sizeof(uint64_t)};
  return poolMinBlockBytes > 0 && numSlots > 0 && primeBytes >= poolMinBlockBytes;
}

} // namespace

RunMemory::RunMemory(const std::map<std::string, long long>& estimatedMeasuresVal, int64_t poolCapBytesVal,
                     int64_t poolMinBlockBytesVal, int runThreadsVal, int pricedSamplesVal)
    : estimatedMeasures(estimatedMeasuresVal), poolCapBytes(std::max<int64_t>(poolCapBytesVal, 0)),
      poolMinBlockBytes(std::max<int64_t>(poolMinBlockBytesVal, 0)), runThreads(std::max(runThreadsVal, 1)),
      pricedSamples(pricedSamplesVal)
{}

int RunMemory::getPricedBatches(const HeProfile& profile) const
{
  const int64_t batch = profile.getOptimalBatchSize();
  if (pricedSamples <= 0 || batch <= 0)
    return 1;
  return static_cast<int>(std::max<int64_t>((pricedSamples + batch - 1) / batch, 1));
}

int64_t RunMemory::getFurtherThreadsMemory(const ModelMeasures& measures, int threads)
{
  int64_t res = 0;
  for (const auto& [loopIterations, bytes] : measures.loopIterationMemory)
    res = std::max(res, (std::min(loopIterations, threads) - int64_t{1}) * std::max<int64_t>(bytes, 0));
  return res;
}

int64_t RunMemory::getFurtherThreadsPooledMemory(const ModelMeasures& measures, int threads)
{
  int64_t res = getFurtherThreadsMemory(measures, threads);
  for (const auto& [loopIterations, bytes] : measures.loopIterationLevelledMemory)
    res = std::max(res, (std::min(loopIterations, threads) - int64_t{1}) * std::max<int64_t>(bytes, 0));
  return res;
}

int64_t RunMemory::getBusyThreads(const HeProfile& profile, int threads)
{
  const ModelMeasures& m = profile.getModelMeasures();
  if (m.bootstraps != 0 || (!profile.getFitMode() && !m.parallelLoopsMarked))
    return threads;
  int busy = 1;
  for (const auto& [loopIterations, bytes] : m.loopIterationMemory)
    busy = std::max(busy, std::min(loopIterations, threads));
  for (const auto& [loopIterations, bytes] : m.loopIterationLevelledMemory)
    busy = std::max(busy, std::min(loopIterations, threads));
  return busy;
}

int64_t RunMemory::getEncryptingThreads(const HeProfile& profile, int threads)
{
  if (profile.getFitMode())
    return 0;
  const ModelMeasures& m = profile.getModelMeasures();
  const int64_t busy = getBusyThreads(profile, threads);
  if (m.encryptionLoopIterations < 0)
    return std::max<int64_t>(threads - busy, 0);
  // The tiles of a tensor are encrypted in a parallel loop over them, on the first threads, as the
  // run's own loops are; the inputs of several batches in a loop over the batches, each on whichever
  // thread takes it first.
  int64_t res = std::max<int64_t>(std::min(threads, std::max(m.encryptionLoopIterations, 1)) - busy, 0);
  if (m.pricedBatches > 1)
    res += std::min(threads, m.pricedBatches);
  return std::min<int64_t>(res, std::max<int64_t>(threads - busy, 0));
}

int RunMemory::getSearchThreads(int threads) const
{
  if (layoutsSimulated < 0)
    return threads;
  return static_cast<int>(std::min<int64_t>(threads, int64_t{1} + layoutsSimulated));
}

RunMemory::Parts RunMemory::getParts(const HeProfile& profile) const { return getParts(profile, runThreads); }

int64_t RunMemory::getAllocatorShare(int64_t working, int numSlots, int64_t poolMinBlockBytes)
{
  if (poolPolynomials(numSlots, poolMinBlockBytes))
    return 0;
  return std::max<int64_t>(working, 0) / ALLOCATOR_SHARE;
}

int64_t RunMemory::getAllocatorMappedShare(int64_t working, int numSlots, int64_t poolMinBlockBytes)
{
  const int64_t share = getAllocatorShare(working, numSlots, poolMinBlockBytes);
  return share != 0 ? share : std::max<int64_t>(working, 0) / ALLOCATOR_MAPPED_SHARE;
}

RunMemory::Parts RunMemory::getParts(const HeProfile& profile, int threads) const
{
  const ModelMeasures& m = profile.getModelMeasures();
  const auto priced = [](int64_t v) { return std::max<int64_t>(v, 0); };
  Parts parts;
  parts.context = priced(m.contextMemory) + getContextTablesMemory(profile);
  // The model, the inputs and the outputs are held together; at the peak of the run the ciphertexts
  // alive at once (encrypted weights and the training data among them) with the weights kept as
  // plaintexts.
  parts.working = priced(m.modelMemory) + priced(m.inputMemory) + priced(m.outputMemory);
  if (m.predictMemory >= 0)
    parts.working =
        std::max(parts.working, m.predictMemory + (profile.getIsModelEncrypted() ? 0 : priced(m.modelMemory)));
  // A prediction of more samples than one batch holds takes them in batches of the profile's batch
  // size, and holds the encrypted inputs and outputs of every batch at once while it works on one.
  parts.working += (getPricedBatches(profile) - int64_t{1}) * (priced(m.inputMemory) + priced(m.outputMemory));
  // Every thread of the engine keeps work buffers for key switching, rotation, rescaling and
  // encryption, (9k + 7) N words at k primes against a ciphertext's 2k N, and holds the plaintext
  // that a product or sum with a scalar encodes at the ciphertext's level (k N words).
  const int numSlots = profile.getHeConfigRequirement().numSlots;
  const int chainIndex = profile.getBaseChainIndex();
  // A thread takes them as it first works on ciphertexts: those of a run without bootstrapping whose
  // parallel loops the simulation all saw are the first and the further ones that its parallel loops
  // keep busy (the 128-bit fits of the README's training table held the same work buffers on eight
  // threads as on one). The threads of a prediction's loops over the tiles (and batches) it encrypts
  // take encryption buffers of their own besides, 3 (k + 1) N words (a prime more than the
  // ciphertext), where they have no others (getEncryptingThreads): on eight threads the README's
  // logistic regression, linear regression, k-means and ONNX network took those on one to three
  // further threads, and key-switching buffers on the first alone; ARIMA, whose tensors are of one
  // tile, on none, and priced for every thread it peaked at 0.84 times its estimate.
  int64_t threadBuffers = 0;
  int64_t encryptBuffers = 0;
  const int64_t busyThreads = getBusyThreads(profile, threads);
  const int64_t encryptingThreads = getEncryptingThreads(profile, threads);
  if (chainIndex >= 0 && estimatedMeasures.count(RunStats::getSizeKey(RunStats::CTILE, chainIndex, numSlots)) != 0) {
    const int64_t primes = chainIndex + 1;
    const int64_t ciphertext = RunStats::getObjectSize(estimatedMeasures, RunStats::CTILE, chainIndex, numSlots);
    threadBuffers = ciphertext * (10 * primes + 7) / (2 * primes);
    encryptBuffers = ciphertext * 3 * (primes + 1) / (2 * primes);
    parts.workBuffers = busyThreads * threadBuffers + encryptingThreads * encryptBuffers;
    // A fit's product in place holds for a moment the four polynomials it grew into beside the three
    // it is trimmed to, on each busy thread. The 128-bit closed-form fit of wine's first feature (16384
    // slots, one thread) peaked there, 10 MiB above the ciphertexts the simulation counted, and completed
    // under ulimit -v from 2 MiB below the smallest limit compile accepted without it.
    // A prediction's products grow in place too, but its estimate leaves them room: at the smallest room
    // compile accepted under ulimit -v on 1, 3 and 8 threads (the README's logistic regression, the
    // fixture network and the XGBoost fixture, insecure and at 128 bits) 3 of 3 runs completed, and the
    // prediction alone, the limit lowered as it started, in 2% to half less room; XGBoost at 128 bits
    // on one thread in 11 MiB less of 1726, where two ciphertexts at its base chain index would have
    // asked 19 MiB more.
    if (profile.getFitMode())
      parts.productGrowth = busyThreads * 2 * ciphertext;
  }
  // The simulated run works through each parallel loop's iterations one after another; every
  // further thread that the loop keeps busy holds one more iteration's peak at once.
  const int64_t furtherThreads = getFurtherThreadsMemory(m, threads);
  parts.workBuffers += furtherThreads;
  // Freed blocks go to the backend's pool for reuse: a run that works through its levels leaves
  // about what it works with there, up to the pool's cap. The allocator keeps some more in its free
  // lists where the lower levels' polynomials fall under the pool's smallest block (rings under 4096
  // slots): an eighth of the working memory covered what the fits of the README's small rings held.
  // On larger rings every polynomial is the pool's, which maps its blocks of 128 KiB and more itself,
  // and the allocator keeps only the run's other small blocks (the floors below): counted there, the
  // eighth came to 464 MiB of the CNN's throughput step (5369 MiB estimated, 4524 at the peak on eight
  // threads), 40 of the decision tree's 2473 and 104 of XGBoost's 3053 (peaks 2028 and 2522); without
  // it they peaked at 0.92, 0.86 and 0.88 times their estimates.
  // The pool hands a block out again only for a request of its size: a run that works through
  // several levels keeps, for each, the most it held there at once (the simulated levelled peak,
  // whose lowered buffers shrink as the engine's do on its own chain), which may come to more than
  // its working memory again. On the 128-bit logistic-regression fits of the README's training table
  // the blocks of each size the engine's pool held beyond the context's came to 0.85 to 1.04 times
  // that peak on one thread, beyond it by less than what one thread's work buffers leave there. The
  // pool is one for all threads: it keeps what one thread's work buffers leave behind as they grow,
  // and the further threads' iterations once, by size: the further threads work through their
  // iterations' levels together with the first, and the pool keeps, for each level, the blocks they
  // held there at once (the decision tree's comparisons on three and eight threads filled the pool
  // to its cap, 1 GiB, where the further iterations' peaks alone priced 0.54 and 0.70 GiB). Each
  // thread keeps its own work buffers to itself (a fit on eight threads kept no more in the pool
  // than on one). What an iteration keeps at its end, its part of the loop's output, the run holds in
  // any case once the loop is done: the further iterations count only what they add beyond it (their
  // temporaries). Counted with their outputs, breast cancer's degree-3 fit (a loop of 4 iterations,
  // one output tile each, at every level) priced 9.75 MiB of blocks for each further iteration, 2.25
  // without, and peaked at 0.84 and 0.80 times its estimate on three and eight threads, now 0.89 and
  // 0.87.
  // A prediction holds the model's ciphertexts (or its plaintexts) from their encryption to its end,
  // so none of them reaches the pool: it works through its levels with the rest of its working
  // memory. Counted with the model, the pool's part came to 894 MiB of XGBoost's estimate on one
  // thread (2224 MiB, peak 1683: 0.76) where the pool held 556 MiB at the peak, and to 285 of the
  // example CNN's latency step (1013 MiB, peak 852: 0.84) where it held 168.
  const int64_t freedWorking =
      profile.getFitMode() ? parts.working : std::max<int64_t>(parts.working - priced(m.modelMemory), 0);
  // The further iterations' blocks of each size, alive or kept, come to at most their levelled sum:
  // at their peak those the work buffers count above (furtherThreads) are alive, not in the pool.
  // Counted in both, the example CNN's latency step on three threads priced 68 MiB twice.
  const int64_t otherLevels = m.levelledPeakMemory - parts.working;
  parts.pooledBlocks =
      std::min(poolCapBytes, std::max(freedWorking, otherLevels) + threadBuffers +
                                 std::max<int64_t>(getFurtherThreadsPooledMemory(m, threads) - furtherThreads, 0));
  parts.keptBlocks = parts.pooledBlocks + getAllocatorShare(parts.working, numSlots, poolMinBlockBytes);
  parts.allocatorMapped = getAllocatorMappedShare(parts.working, numSlots, poolMinBlockBytes);
  // The pages that compile's search left in the arena of each further thread that simulated a layout
  // hold its work buffers where it has them and they fit; the arena is reserved with the thread, so
  // only what stays resident counts. The threads the run keeps busy count first among those, then
  // those that only encrypt. A thread that simulated none takes its arena's pages as it first encrypts,
  // for which the estimate leaves room as it stands: the README's classifier and k-means on 512 insecure
  // slots, whose searches simulate one and three layouts, completed at the smallest room compile
  // accepted under ulimit -d on 3, 5 and 8 threads (10 of 10 runs on 5 and 8), which asked 1.06 to 1.16
  // times the tightest room.
  const int64_t searchThreads = getSearchThreads(threads) - 1;
  const int64_t busyAndSearched = std::min(searchThreads, busyThreads - 1);
  const int64_t encryptingAndSearched = std::min(searchThreads - busyAndSearched, encryptingThreads);
  // Where every polynomial is the engine's pool's (rings of 4096 slots and more), so are the work
  // buffers, which the pool maps itself: they take none of the arena's pages, and each thread counts
  // them in full. Counting them only beyond the buffers, the JSON network of the README on eight
  // threads (7 threads that encrypt, 8192 slots) peaked 16.5 MiB above what the pool held, 1.1 MiB
  // more for each further thread than on one (as ONNX's and breast cancer's fit did), with none of it
  // priced.
  const bool poolBuffers = poolPolynomials(numSlots, poolMinBlockBytes);
  const auto arenaBeyond = [poolBuffers](int64_t buffers) {
    return std::max<int64_t>(Parts::MIN_ARENA_RESIDENT_PER_FURTHER_THREAD - (poolBuffers ? 0 : buffers), 0);
  };
  parts.furtherArenas =
      busyAndSearched * arenaBeyond(threadBuffers) + encryptingAndSearched * arenaBeyond(encryptBuffers) +
      (searchThreads - busyAndSearched - encryptingAndSearched) * Parts::MIN_ARENA_RESIDENT_PER_FURTHER_THREAD;
  // A data-segment limit counts those pages as mapped too, from the search on: each thread's beyond
  // the small blocks of the run that the allocator's part counts for it, which take them again.
  if (dataSegmentBound) {
    const auto beyondSmallBlocks = [](int64_t pages) {
      return std::max<int64_t>(pages - Parts::MIN_ALLOCATOR_MAPPED_PER_FURTHER_THREAD, 0);
    };
    parts.arenasLeftMapped = busyAndSearched * beyondSmallBlocks(arenaBeyond(threadBuffers)) +
                             encryptingAndSearched * beyondSmallBlocks(arenaBeyond(encryptBuffers)) +
                             (searchThreads - busyAndSearched - encryptingAndSearched) *
                                 beyondSmallBlocks(Parts::MIN_ARENA_RESIDENT_PER_FURTHER_THREAD);
  }
  parts.minAllocatorMapped = (profile.getFitMode() ? Parts::MIN_ALLOCATOR_MAPPED_FIT : Parts::MIN_ALLOCATOR_MAPPED) +
                             (threads - int64_t{1}) * Parts::MIN_ALLOCATOR_MAPPED_PER_FURTHER_THREAD;
  parts.minAllocatorResident =
      profile.getFitMode() ? Parts::MIN_ALLOCATOR_RESIDENT_FIT : Parts::MIN_ALLOCATOR_RESIDENT_PREDICT;
  // The run's small blocks take the freed blocks the search left again first.
  parts.searchLeftMapped =
      searchLeftMapped - std::min(searchLeftFree, std::max(parts.allocatorMapped, parts.minAllocatorMapped));
  return parts;
}

int64_t RunMemory::getContextTablesMemory(const HeProfile& profile) const
{
  const HeConfigRequirement& req = profile.getHeConfigRequirement();
  const int depth = req.multiplicationDepth;
  if (depth < 0 || req.numSlots <= 0 ||
      estimatedMeasures.count(RunStats::getSizeKey(RunStats::CTILE, depth, req.numSlots)) == 0)
    return 0;
  // A ring of N = 2 slots coefficients: four words a coefficient of NTT tables (the roots and their
  // Shoup quotients, forward and inverse) for each prime of the key level (the chain's and the
  // special prime); a permutation of the coefficients (4 bytes each) for the identity and each
  // power-of-two rotation, both ways; the encoder's roots (two doubles for each slot but one) and
  // bit reversal (4 bytes a slot).
  const auto slots = static_cast<int64_t>(req.numSlots);
  const int64_t coefficients = 2 * slots;
  const int64_t keyPrimes = depth + 2;
  const int64_t rotations = 1 + 2 * static_cast<int64_t>(std::bit_width(static_cast<uint64_t>(slots)) - 1);
  return keyPrimes * 4 * coefficients * int64_t{sizeof(uint64_t)} + rotations * coefficients * int64_t{4} +
         (slots - 1) * 2 * int64_t{sizeof(double)} + slots * 4;
}

std::string RunMemory::describeParts(const HeProfile& profile) const
{
  const Parts parts = getParts(profile);
  std::ostringstream out;
  const int batches = getPricedBatches(profile);
  out << "The run holds at once the context and its keys (" << MemoryUtils::formatMebibytes(parts.context)
      << "), the model with the inputs and outputs or the ciphertexts alive at the peak of the run, whichever is "
         "larger";
  if (batches > 1)
    out << ", with the inputs and outputs of the other " << (batches - 1) << (batches == 2 ? " batch" : " batches")
        << " that " << pricedSamples << " samples fill at the batch size " << profile.getOptimalBatchSize();
  const int64_t busy = getBusyThreads(profile, runThreads);
  const int64_t encrypting = getEncryptingThreads(profile, runThreads);
  out << " (" << MemoryUtils::formatMebibytes(parts.working) << "), the work buffers of " << busy << " thread"
      << (busy == 1 ? "" : "s");
  if (encrypting > 0)
    out << " and the encryption buffers of " << encrypting << " more";
  out << " (" << MemoryUtils::formatMebibytes(parts.workBuffers) << ")";
  if (parts.furtherArenas > 0)
    out << ", the pages that compile's search of layouts left in the other threads' allocator arenas beyond "
           "their work buffers ("
        << MemoryUtils::formatMebibytes(parts.furtherArenas) << ")";
  out << " and the freed blocks kept for reuse (" << MemoryUtils::formatMebibytes(parts.keptBlocks) << ", "
      << MemoryUtils::formatMebibytes(parts.pooledBlocks)
      << " of them in the engine's pool, which gives them back when a mapping fails). Without the pool's blocks "
         "it maps "
      << MemoryUtils::formatMebibytes(parts.getAddressSpace()) << " at once";
  std::vector<std::string> mappedBesides;
  if (parts.productGrowth > 0)
    mappedBesides.push_back("the fit's products that grow in place before they are trimmed (" +
                            MemoryUtils::formatMebibytes(parts.productGrowth) + ")");
  if (parts.searchLeftMapped > 0)
    mappedBesides.push_back("what compile's search left mapped in this process beyond the freed blocks the run "
                            "takes again (" +
                            MemoryUtils::formatMebibytes(parts.searchLeftMapped) + ")");
  if (parts.arenasLeftMapped > 0)
    mappedBesides.push_back("the pages compile's search left in the other threads' allocator arenas, which the "
                            "data-segment limit counts, beyond the run's small blocks (" +
                            MemoryUtils::formatMebibytes(parts.arenasLeftMapped) + ")");
  for (size_t i = 0; i < mappedBesides.size(); ++i)
    out << (i == 0 ? ", with " : " and ") << mappedBesides[i];
  out << ".";
  // The profile prints the context's saved size (its keys) as its context memory; the run holds
  // the tables the context computes when it is created too.
  const int64_t keys = std::max<int64_t>(profile.getModelMeasures().contextMemory, 0);
  if (keys > 0 && parts.context > keys)
    out << " The context's share is the profile's estimated context memory (" << MemoryUtils::formatMebibytes(keys)
        << ", its configuration and keys) and the tables it computes when it is created ("
        << MemoryUtils::formatMebibytes(parts.context - keys) << ").";
  return out.str();
}

std::vector<RunMemory::Advice> RunMemory::getCandidateAdvice(const HeProfile& profile, const HeRunRequirements& req,
                                                             int minSlots, bool modelFixesBatch)
{
  std::vector<Advice> res;
  const bool explicitRequirement = req.explicitHeConfReq.has_value();
  const int batch = profile.getOptimalBatchSize();
  if (!modelFixesBatch && batch > 1) {
    const int smaller = batch / 2;
    res.push_back({"optimize for a batch size of " + std::to_string(smaller) + " (optimize_for_batch_size(" +
                       std::to_string(smaller) + "))",
                   [smaller](HeRunRequirements& r) {
                     r.noFixedBatchSize = false;
                     r.batchSize = -1;
                     r.optimizeForBatchSize(smaller);
                   }});
  }
  const int slots = profile.getHeConfigRequirement().numSlots;
  if (!explicitRequirement && slots / 2 >= minSlots) {
    const int fewer = slots / 2;
    res.push_back({"fix " + std::to_string(fewer) + " slots (set_fixed_num_slots(" + std::to_string(fewer) + "))",
                   [fewer](HeRunRequirements& r) { r.setFixedNumSlots(fewer); }});
  }
  if (profile.getIsModelEncrypted() && !profile.getFitMode())
    res.push_back({"encode the model instead of encrypting it (set_model_encrypted(False), then model.encode)",
                   [](HeRunRequirements& r) { r.setModelEncrypted(false); }});
  if (!explicitRequirement && profile.getHeConfigRequirement().securityLevel > 128)
    res.push_back(
        {"a security level of 128 (set_security_level(128))", [](HeRunRequirements& r) { r.setSecurityLevel(128); }});
  return res;
}

} // namespace orvane
