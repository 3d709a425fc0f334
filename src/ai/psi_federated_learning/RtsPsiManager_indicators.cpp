// The client party's indicators: its answers over another party's masked table, and the product
// of the other parties' answers over its own samples.
#include "ai/psi_federated_learning/RtsPsiManager.h"

#include "ai/psi_federated_learning/AggregatorPsiManager.h"
#include "hebase/BitwiseEvaluator.h"
#include "hebase/HeContext.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/MemoryUtils.h"
#include "hebase/utils/OmpParallelFor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/PTileTensor.h"
#include "math/tile/TTShape.h"

#include <algorithm>
#include <array>
#include <iostream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane {

namespace {

// psiIsPartyTable returns whether shape is the layout of a party's table on a context of the
// given slot count: [T (interleaved, slots), width/1], T at least 2.
bool psiIsPartyTable(const TTShape& shape, int slots)
{
  // These three tests come first because a shape with another number of dimensions has no bins and
  // bits to look up below.
  if (shape.getNumDims() != 2 || shape.isDiagonalized() || shape.getNumComplexPackedDims() > 0)
    return false;
  const TTDim& bins = shape.getDim(0);
  const TTDim& bits = shape.getDim(1);
  // Dimension 0 must fill the slots of each tile and dimension 1 must have one column per tile, so
  // that a range of bit columns can be cut out as whole tiles.
  return bins.isInterleaved() && bins.getTileSize() == slots && bins.getNumDuplicated() == 1 &&
         bins.getOriginalSize() >= 2 && bits.getTileSize() == 1 && bits.getNumDuplicated() == 1 &&
         bits.getOriginalSize() >= 1;
}

} // namespace

// Spreads this party's UIDs over plaintext tables shaped like the source's, each UID written into
// all its candidate bins of exactly one layer. Placement is greedy: a UID goes into the current
// layer if all its candidate bins are still free there, else it waits for a later one. With two
// candidates each, A {1,4}, B {4,7} and C {7,2} give a first layer of A and C and a second of B.
// No UIDs give no layers.
std::vector<DoubleTensor> RtsPsiManager::buildLayers(const std::vector<uint64_t>& sourcePerm, uint64_t size,
                                                     int width) const
{
  // The UIDs in ascending order (they are distinct).
  std::vector<uint64_t> sorted(uids);
  std::sort(sorted.begin(), sorted.end());
  // Pending UIDs by index, with their candidate bins in the source's table.
  std::vector<std::array<uint64_t, NUM_HASH_FUNCTIONS>> candidates(sorted.size());
  // Computed once up front, since a UID that is put off is looked at again for every further
  // layer.
  for (std::size_t k = 0; k < sorted.size(); ++k)
    candidates[k] = candidateBins(sorted[k], sourcePerm, size);
  std::vector<std::size_t> pending(sorted.size());
  for (std::size_t k = 0; k < pending.size(); ++k)
    pending[k] = k;
  std::vector<DoubleTensor> layers;
  std::vector<bool> used(size);
  // Each round starts with all bins free, so the first pending UID always finds its place and the
  // loop ends after at most one layer per UID.
  while (!pending.empty()) {
    DoubleTensor layer({static_cast<int>(size), width});
    std::fill(used.begin(), used.end(), false);
    std::vector<std::size_t> later;
    for (std::size_t k : pending) {
      const auto& bins = candidates[k];
      // All candidates are tested before one is marked. A UID that is put off therefore blocks no
      // bin, and a UID with two equal candidates does not collide with itself.
      if (std::any_of(bins.begin(), bins.end(), [&](uint64_t b) { return used[b]; })) {
        later.push_back(k);
        continue;
      }
      // Whichever candidate the source party chose, the UID sits in that bin of this layer.
      for (uint64_t b : bins) {
        used[b] = true;
        uidToBin(layer, static_cast<int64_t>(b), sorted[k]);
      }
    }
    layers.push_back(std::move(layer));
    pending.swap(later);
  }
  return layers;
}

// Takes the source's pad off the table and returns it as consecutive groups of bit columns, in
// column order. The pad is drawn again from the shared secret; XOR with the same bit twice gives
// the bit back.
std::vector<CTileTensor> RtsPsiManager::unmaskedColumnGroups(const CTileTensor& maskedHashTable, uint8_t source) const
{
  // The pad needs the table's full original sizes: generateOtp draws one bit per element in
  // sequence, so drawing it group by group would restart the stream and give other bits.
  DoubleTensor pad(maskedHashTable.getShape().getOriginalSizes());
  generateOtp(pad, source, OTP_PURPOSE_TABLE);
  const int width = pad.getDimSize(1);
  std::vector<CTileTensor> groups;
  for (int start = 0; start < width; start += PSI_GROUP_BITS) {
    // The last group takes what is left: were PSI_GROUP_BITS 4, a width of 10 would give groups of
    // 4, 4 and 2.
    const int len = std::min(PSI_GROUP_BITS, width - start);
    CTileTensor g = maskedHashTable.getSlice(1, start, len);
    xorWithPad(g, pad.getSlice(1, start, len));
    if (printsAbove(VERBOSITY_LOW))
      g.debugPrint("Unmasked hash table", VERBOSITY_REGULAR, std::cout);
    groups.push_back(std::move(g));
  }
  return groups;
}

// Compares one plaintext layer with the source's bits and leaves one value per bin: the product of
// the XNORs of all its bits, 1 where every bit agrees and 0 otherwise. The groups must come in
// column order, because start walks along the layer by their lengths.
CTileTensor RtsPsiManager::matchLayer(const DoubleTensor& layer, const std::vector<CTileTensor>& groups) const
{
  std::vector<CTileTensor> products;
  int start = 0;
  for (const CTileTensor& g : groups) {
    const int len = g.getShape().getDim(1).getOriginalSize();
    TTShape shape = g.getShape();
    shape.clearUnknowns();
    CTileTensor t(psiHe);
    // The layer is encrypted at the group's chain index so that both operands of the comparison
    // are at the same level.
    psiEncoder.encodeEncrypt(t, shape, layer.getSlice(1, start, len), g.getChainIndex());
    start += len;
    if (printsAbove(VERBOSITY_REGULAR))
      t.debugPrint("tmp hash table", VERBOSITY_REGULAR, std::cout);
    if (bitwiseEvaluator) {
      t.applyBitwiseMethod(g, *bitwiseEvaluator, &BitwiseEvaluator::bitwiseXnor, ADDITIVE_ACTION_TYPE);
    } else {
      // XNOR of bits: 1 - (a - b)^2; the constant goes to the used slots only, so the unused
      // slots stay known zeros and the result needs no clearing level.
      t.sub(g);
      // Traced for one bit: a = 1, b = 0 gives a square of 1, then 0 after adding -1, and 0
      // negated; a = b gives 0, then -1, then 1.
      t.square();
      t.addScalar(-1.0, true);
      t.negate();
    }
    if (printsAbove(VERBOSITY_REGULAR))
      t.debugPrint("XNORed hash tables", VERBOSITY_REGULAR, std::cout);
    // Folds the bit columns of this group into one, leaving a single partial match per bin.
    t.multiplyOverDim(1);
    if (printsAbove(VERBOSITY_REGULAR))
      t.debugPrint("After multiply over dim", VERBOSITY_REGULAR, std::cout);
    products.push_back(std::move(t));
  }
  // The groups' products as a balanced tree: with groups of a power of two bits, the whole product
  // takes ceil(log2 width) levels, as one product over all the bits does.
  const int k = static_cast<int>(products.size());
  // With 5 products, step 1 multiplies 1 into 0 and 3 into 2, step 2 multiplies 2 into 0, and step
  // 4 multiplies 4 into 0: three levels. A product without a partner waits unchanged for a later
  // step.
  for (int step = 1; step < k; step *= 2)
    for (int q = 0; q + step < k; q += 2 * step)
      products[q].multiply(products[q + step]);
  // There is at least one product, since the caller accepts only tables with at least one bit
  // column.
  return std::move(products[0]);
}

// Answers another party's masked table with one encrypted indicator per bin of that table, telling
// whether this party holds the UID there. The result follows the source's bins, not this party's
// samples, and leaves under a pad that multiplyIndicatorVectors draws again on the receiving side.
void RtsPsiManager::generateIndicatorVector(uint8_t sourceSiteId, PsiMessage& res,
                                            const PsiMessage& maskedHashTableMessage) const
{
  const TimerSection timer("RtsPsiManager::generateIndicatorVector");
  const std::string who = "RtsPsiManager.generate_indicator_vector: ";
  if (sourceSiteId == siteId)
    throw std::invalid_argument(who + "the source party must be another party, not this one (" +
                                std::to_string(siteId) + ")");
  checkMessage(maskedHashTableMessage, PSI_HASH_TABLE, sourceSiteId, PsiMessage::EVERY_OTHER_PARTY,
               "RtsPsiManager.generate_indicator_vector");
  const CTileTensor& maskedHashTable = maskedHashTableMessage.getTensor();
  // The addresses are compared, so an equal but separate context object is refused too.
  if (&maskedHashTable.getHeContext() != &psiHe)
    throw std::invalid_argument(who + maskedHashTableMessage.describe() +
                                " belongs to another context than this manager's PSI context: load it into the "
                                "HeContext object given to this manager as psi_he");
  if (!maskedHashTable.getIsPacked() || !psiIsPartyTable(maskedHashTable.getShape(), psiHe.slotCount()))
    throw std::invalid_argument(who + "the tensor is not a party's hash table");
  const int tableWidth = maskedHashTable.getShape().getDim(1).getOriginalSize();
  // The layers are built at the table's width, and uidToBin asserts that this equals uidBits;
  // checking here gives a readable error instead.
  if (tableWidth != uidBits)
    throw std::invalid_argument(who + maskedHashTableMessage.describe() + " holds UIDs of " +
                                std::to_string(tableWidth) + " bits, this party's of " + std::to_string(uidBits) +
                                ": every party must use the same uid_bits");
  if (printsAbove(VERBOSITY_NONE))
    std::cout << "Running RtsPsiManager::generateIndicatorVector..." << std::endl;
  if (printsAbove(VERBOSITY_LOW))
    maskedHashTable.debugPrint("Given masked hash table", VERBOSITY_REGULAR, std::cout);

  // The layers first, before any encrypted work.
  const TTShape& shape = maskedHashTable.getShape();
  const uint64_t bins = shape.getDim(0).getOriginalSize();
  std::vector<uint64_t> sourcePerm;
  // Drawn with the source's site id, not this party's: the candidate bins must be those of the
  // source's own table.
  generateRandomPerm(sourcePerm, bins, sourceSiteId);
  const std::vector<DoubleTensor> layers = buildLayers(sourcePerm, bins, shape.getDim(1).getOriginalSize());

  // The source's bit table under encryption, a few bit columns per tensor.
  const std::vector<CTileTensor> groups = unmaskedColumnGroups(maskedHashTable, sourceSiteId);

  TTShape indicatorShape(shape);
  indicatorShape.clearUnknowns();
  // The bins stay as they are in the table while the bit dimension shrinks to 1, which is the
  // shape matchLayer's results have.
  indicatorShape.getDim(1).setOriginalSize(1, false);
  CTileTensor acc(psiHe);
  // Encrypted zeros are the neutral start for both the OR and the sum below, and remain the answer
  // if there are no layers.
  psiEncoder.encodeEncrypt(acc, indicatorShape, DoubleTensor(indicatorShape.getOriginalSizes()), -1);
  if (printsAbove(VERBOSITY_REGULAR))
    acc.debugPrint("Indicators vector after init", VERBOSITY_REGULAR, std::cout);

  // One encrypted comparison per layer: a bin matches when all its bits agree.
  const int numLayers = static_cast<int>(layers.size());
  // An exception must not leave an OpenMP region, so it is caught inside the loop body and thrown
  // again after the loop.
  OmpExceptionCapture capture;
  MemoryUtils::requireRunThreads();
  parallelFor(numLayers, [&](int l) {
    capture.run([&] {
      // The costly comparison stays outside the critical section; only the update of the shared
      // accumulator is serialized. The layers may finish in any order, as neither OR nor addition
      // depends on it.
      const CTileTensor match = matchLayer(layers[l], groups);
#pragma omp critical(orvanePsiIndicatorAccumulate)
      // The inner capture is needed as well, because an exception must not cross the border of the
      // critical section either.
      capture.run([&] {
        // Each UID of this party sits in one layer only, so the UID in a source bin is written
        // there by at most one layer. That is why a plain addition can take the place of the OR.
        if (bitwiseEvaluator)
          acc.applyBitwiseMethod(match, *bitwiseEvaluator, &BitwiseEvaluator::bitwiseOr, ADDITIVE_ACTION_TYPE);
        else
          acc.add(match);
        if (printsAbove(VERBOSITY_REGULAR))
          acc.debugPrint("Current indicators vector", VERBOSITY_REGULAR, std::cout);
      });
    });
  });
  capture.rethrow();

  if (printsAbove(VERBOSITY_REGULAR))
    acc.debugPrint("Final indicators vector", VERBOSITY_REGULAR, std::cout);
  acc.clearUnknowns();
  // This party's pad for this source: no pad serves two targets.
  xorWithOtp(acc, siteId, OTP_PURPOSE_INDICATORS, sourceSiteId);
  if (printsAbove(VERBOSITY_LOW))
    acc.debugPrint("Output masked indicators vector", VERBOSITY_REGULAR, std::cout);
  // The answer is addressed to the source party alone, whose id also went into the pad.
  res = PsiMessage(PSI_INDICATORS, siteId, sourceSiteId, runTag, std::make_shared<const CTileTensor>(std::move(acc)));
}

// Shared precondition of multiplyIndicatorVectors and compaction: an FL-context vector with one
// interleaved entry per sample of this party. Both index it by sample, so a vector over table bins
// must not pass.
void RtsPsiManager::checkIndicatorVector(const CTileTensor& v, const char* who) const
{
  if (&v.getHeContext() != &flHe)
    throw std::invalid_argument(std::string(who) +
                                ": the indicator vector belongs to another context than this manager's FL context: "
                                "load it into the HeContext object given to this manager as fl_he");
  const TTShape& s = v.getShape();
  const int n = static_cast<int>(uids.size());
  const bool ok = v.getIsPacked() && s.getNumDims() == 2 && !s.isDiagonalized() && s.getNumComplexPackedDims() == 0 &&
                  s.getDim(0).isInterleaved() && s.getDim(0).getTileSize() == flHe.slotCount() &&
                  s.getDim(0).getOriginalSize() == n && s.getDim(0).getNumDuplicated() == 1 &&
                  s.getDim(1).getOriginalSize() == 1 && s.getDim(1).getTileSize() == 1;
  if (!ok)
    throw std::invalid_argument(std::string(who) + ": the tensor is not an indicator vector over this party's " +
                                std::to_string(n) + " samples");
}

// Takes the pads off the other parties' rearranged answers and multiplies them entry by entry, so
// sample i ends as 1 only if every listed party answered 1 for it. All the checks run before the
// encrypted work starts.
void RtsPsiManager::multiplyIndicatorVectors(CTileTensor& res, const std::vector<uint8_t>& siteIds,
                                             const std::vector<PsiMessage>& rearrangedIndicators) const
{
  const TimerSection timer("RtsPsiManager::multiplyIndicatorVectors");
  const char* who = "RtsPsiManager.multiply_indicator_vectors";
  if (rearrangedIndicators.empty())
    throw std::invalid_argument(std::string(who) + ": no indicator vectors given");
  if (siteIds.size() != rearrangedIndicators.size())
    throw std::invalid_argument(std::string(who) + ": " + std::to_string(siteIds.size()) + " site ids for " +
                                std::to_string(rearrangedIndicators.size()) + " indicator vectors");
  std::set<uint8_t> seen;
  std::string idList;
  for (uint8_t id : siteIds) {
    if (id == siteId)
      throw std::invalid_argument(std::string(who) + ": the site ids include this party's own id (" +
                                  std::to_string(id) + ")");
    if (!seen.insert(id).second)
      throw std::invalid_argument(std::string(who) + ": site id " + std::to_string(id) + " is given twice");
    idList += (idList.empty() ? "" : ", ") + std::to_string(id);
  }
  // Every answer names its party: matched to the ids by it, whatever order they come in.
  std::vector<const PsiMessage*> byParty(256, nullptr);
  for (const PsiMessage& m : rearrangedIndicators) {
    // An empty message names no party: any party's answers are what it is not.
    const int from = m.getKind() == PSI_EMPTY_MESSAGE ? -1 : m.getSourceSiteId();
    // This has to run before from is used: the -1 of an empty message is no valid index into
    // byParty.
    checkMessage(m, PSI_REARRANGED_INDICATORS, from, siteId, who);
    if (seen.count(static_cast<uint8_t>(from)) == 0)
      throw std::invalid_argument(std::string(who) + ": " + m.describe() + " come from none of the site ids (" +
                                  idList + ")");
    if (byParty[from] != nullptr)
      throw std::invalid_argument(std::string(who) + ": " + m.describe() + " are given twice");
    byParty[from] = &m;
  }
  std::vector<const CTileTensor*> vectors;
  for (uint8_t id : siteIds) {
    // No entry can be null here: the ids are distinct, there are as many messages as ids, and each
    // message came from a different one of them.
    vectors.push_back(&byParty[id]->getTensor());
    checkIndicatorVector(*vectors.back(), who);
  }
  if (printsAbove(VERBOSITY_NONE))
    std::cout << "Running RtsPsiManager::multiplyIndicatorVectors..." << std::endl;

  const int k = static_cast<int>(vectors.size());
  const int n = static_cast<int>(uids.size());
  const TTEncoder flEncoder(flHe);
  // Each iteration writes only its own element, so the parallel loop needs no lock.
  std::vector<CTileTensor> work(k, CTileTensor(flHe));
  MemoryUtils::requireRunThreads();
  parallelFor(k, [&](int j) {
    if (printsAbove(VERBOSITY_REGULAR))
      vectors[j]->debugPrint("#" + std::to_string(j + 1) + " given masked indicators vector", VERBOSITY_REGULAR,
                             std::cout);
    CTileTensor w(*vectors[j]);
    // Party j's pad for this party, reordered by this party's mapping as the aggregator did.
    DoubleTensor pad({static_cast<int>(tableSize), 1});
    // The two ids mirror the call in generateIndicatorVector: the answering party is the site and
    // this party the target. Swapping them would draw a different pad.
    generateOtp(pad, siteIds[j], OTP_PURPOSE_INDICATORS, siteId);
    const std::vector<double> padVals = pad.getFlattened(true);
    std::vector<double> vals(n);
    for (int i = 0; i < n; ++i)
      vals[i] = padVals[uidsMapping[i]];
    DoubleTensor p(w.getShape().getOriginalSizes());
    p.init(vals, true);
    TTShape plainShape = w.getShape();
    plainShape.clearUnknowns();
    PTileTensor plain(flHe);
    flEncoder.encode(plain, plainShape, p, w.getChainIndex());
    // On bits, (v - p)^2 is XOR: 1 - 1 gives 0, 1 - 0 gives 1, and 0 - 1 gives -1, squared 1. The
    // squaring is the one level that compaction's error message adds to ceil(log2 k).
    w.subPlain(plain);
    w.square();
    if (printsAbove(VERBOSITY_REGULAR))
      w.debugPrint("Unmasked indicators vector", VERBOSITY_REGULAR, std::cout);
    work[j] = std::move(w);
  });

  // A balanced product tree: ceil(log2 k) levels.
  for (int step = 1; step < k; step *= 2) {
    // The number of blocks of 2 * step, rounded up. For k = 5 and step 1 that is 3, and the last
    // block has no partner at index 5, which the test inside the loop skips.
    const int pairs = (k + 2 * step - 1) / (2 * step);
    MemoryUtils::requireRunThreads();
    parallelFor(pairs, [&](int q) {
      // Pairs of one step touch separate elements and can run in parallel; the steps themselves
      // must follow one another.
      if (2 * step * q + step < k)
        work[2 * step * q].multiply(work[2 * step * q + step]);
    });
  }

  if (printsAbove(VERBOSITY_LOW))
    work[0].debugPrint("res", VERBOSITY_REGULAR, std::cout);
  // With a single other party the tree does nothing, and the result is that party's unmasked
  // vector.
  res = std::move(work[0]);
}

void RtsPsiManager::validateIndicatorVectorShape(const TTShape& shape, bool checkSize) const
{
  // Looser than checkIndicatorVector: it sees only the shape, not the context or the tile size of
  // dimension 0, and with checkSize off it accepts any length.
  const bool ok = shape.getNumDims() == 2 && shape.getDim(1).getOriginalSize() == 1 &&
                  shape.getDim(1).getTileSize() == 1 && shape.getDim(0).isInterleaved() &&
                  (!checkSize || static_cast<std::size_t>(shape.getDim(0).getOriginalSize()) == uids.size());
  if (!ok)
    throw std::runtime_error("RtsPsiManager.validate_indicator_vector_shape: shape is not valid");
}

} // namespace orvane
