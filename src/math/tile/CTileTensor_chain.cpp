// Chain indexes, re-encryption and bootstrapping of CTileTensor.
#include "math/tile/CTileTensor.h"

#include "hebase/BootstrapEvaluator.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/LevelCheck.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/AssertError.h"

#include <algorithm>
#include <complex>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane {

namespace {

// ctileTensorRequireChainIndex refuses a chain index outside [0, highest] for the call named,
// on a context whose ciphertexts carry chain indexes; current is the tensor's chain index.
void ctileTensorRequireChainIndex(const HeContext& he, int current, int chainIndex, int highest,
                                  const std::string& call)
{
  // A negative current index, or a context without explicit chain indexes, skips the check, so on
  // such contexts every requested index passes.
  if (current < 0 || !he.getTraits().getSupportsExplicitChainIndices())
    return;
  if (chainIndex >= 0 && chainIndex <= highest)
    return;
  throw std::invalid_argument(call + ": chain index " + std::to_string(chainIndex) +
                              " is out of range for a tensor at chain index " + std::to_string(current) +
                              ": give a chain index from 0 to " + std::to_string(highest));
}

} // namespace

// A sleeping tensor answers from the stored lazyChainIndex, since its tiles are not in memory.
// Otherwise tile 0 speaks for the whole tensor, which holds only while all tiles share one index;
// alignChainIndexes restores that when they differ.
int CTileTensor::getChainIndex() const
{
  if (isSleeping())
    return lazyChainIndex;
  validatePacked();
  return tiles[0].getChainIndex();
}

void CTileTensor::reduceChainIndex()
{
  TimerSection timer("CTileTensor::reduceChainIndex");
  validatePacked();
  // Checked once before the loop, so that a tensor without a level to give up is refused while its
  // tiles still agree, rather than part way through them.
  LevelCheck::require(*he, getChainIndex(), 1, "CTileTensor.reduce_chain_index");
  forEachTile([](CTile& t) { t.reduceChainIndex(); });
}

void CTileTensor::setChainIndex(int chainIndex)
{
  TimerSection timer("CTileTensor::setChainIndex");
  // A lazy tensor records the requested index first. If it has no packed tiles that is all there
  // is to do; if it is also packed, the tiles are lowered below as well, so both stay in step.
  if (lazyMode != NONE) {
    setLazyChainIndex(chainIndex);
    if (!isPacked)
      return;
  }
  validatePacked();
  const int current = getChainIndex();
  // The current index is also the highest one accepted, because this method can only lower. A
  // tensor at index 5 takes 0 to 5 and refuses 6; going up needs adjustChainIndex.
  ctileTensorRequireChainIndex(*he, current, chainIndex, current, "CTileTensor.set_chain_index");
  forEachTile([chainIndex](CTile& t) { t.setChainIndex(chainIndex); });
}

void CTileTensor::setChainIndex(const CTileTensor& other) { setChainIndex(other.getChainIndex()); }

void CTileTensor::adjustChainIndex(int chainIndex)
{
  validatePacked();
  ctileTensorRequireChainIndex(*he, getChainIndex(), chainIndex, he->getTopChainIndex(),
                               "CTileTensor.adjust_chain_index");
  // Raising goes through reEncrypt, which needs the secret key, and then setChainIndex lowers the
  // fresh tiles to the exact target. For a tensor at 2 and a target of 7, the tiles are first
  // encrypted anew and then brought down to 7; for a target of 1 only the lowering runs.
  if (getChainIndex() < chainIndex)
    reEncrypt();
  setChainIndex(chainIndex);
}

void CTileTensor::alignChainIndexes()
{
  validatePacked();
  // Every tile is inspected here, because getChainIndex looks at tile 0 alone and would miss a
  // difference. Tiles at 4, 3 and 4 give lowest 3 and highest 4, and all end at 3.
  int lowest = getTileByFlatIndex(0).getChainIndex();
  int highest = lowest;
  for (const CTile& t : tiles.getTiles()) {
    lowest = std::min(lowest, t.getChainIndex());
    highest = std::max(highest, t.getChainIndex());
  }
  if (lowest == highest)
    return;
  forEachTile([lowest](CTile& t) { t.setChainIndex(lowest); });
}

// Refreshes the tensor by decrypting and encrypting again, so unlike bootstrap it works only where
// the secret key is present.
void CTileTensor::fakeBootstrap() { reEncrypt(); }

void CTileTensor::reEncrypt()
{
  TimerSection timer("CTileTensor::reEncrypt");
  validatePacked();
  if (!he->hasSecretKey())
    throw std::runtime_error("CTileTensor.re_encrypt: the context has no secret key");
  const Encoder encoder(*he);
  // Decoding as doubles would lose the imaginary parts, so a context that supports complex slots
  // takes the complex path for all tiles.
  const bool complexSlots = he->getTraits().getSupportsComplexNumbers();
  // New tiles, taken only when every tile succeeded.
  TileArray<CTile> fresh;
  // Filled to full size up front, so that each loop iteration writes only its own element and the
  // iterations can run in parallel.
  fresh.reset(tiles.getExtents(), CTile(*he));
  detail::runTileLoop(tiles.size(), shouldParallelize(), [&](int i) {
    if (complexSlots)
      encoder.encodeEncrypt(fresh[i], encoder.decryptDecodeComplex(tiles[i]), -1);
    else
      encoder.encodeEncrypt(fresh[i], encoder.decryptDecodeDouble(tiles[i]), -1);
  });
  tiles.swap(fresh);
}

void CTileTensor::bootstrap()
{
  TimerSection timer("CTileTensor::bootstrap");
  validatePacked();
  const BootstrapEvaluator& evaluator = he->getBootstrapEvaluator();
  const int n = tiles.size();
  if (he->getTraits().getSupportsBootstrapReal()) {
    // One call serves a pair of tiles; an odd last tile goes alone.
    detail::runTileLoop((n + 1) / 2, shouldParallelize(), [&](int pair) {
      // With n = 5 the loop runs 3 times: tiles 0 and 1, tiles 2 and 3, then tile 4 alone because
      // first + 1 equals n. No tile belongs to two iterations, so they may run in parallel.
      const int first = 2 * pair;
      if (first + 1 < n)
        evaluator.bootstrapReal(tiles[first], tiles[first + 1]);
      else
        tiles[first].bootstrap();
    });
    return;
  }
  forEachTile([](CTile& t) { t.bootstrap(); });
}

bool CTileTensor::shouldBootstrap() const
{
  // Tested first, so that without automatic bootstrapping the chain index is not read at all.
  if (!he->getAutomaticBootstrapping())
    return false;
  if (getChainIndex() > he->getMinChainIndexForBootstrapping())
    return false;
  // Bootstrapping is due exactly at the minimum index. With a minimum of 3, index 5 returns false,
  // 3 returns true, and 2 fails this assertion because the tensor has already gone below the point
  // where it should have been refreshed.
  always_assert(getChainIndex() == he->getMinChainIndexForBootstrapping());
  return true;
}

void CTileTensor::handleAutomaticBs()
{
  if (shouldBootstrap())
    bootstrap();
}

// Prepares both operands of a binary operation. This tensor is refreshed in place, but other is
// const, so a bootstrapped copy is returned for the caller to use instead; a null result means
// other can be used as it is. The caller must hold the pointer for as long as it works on the
// copy.
std::shared_ptr<CTileTensor> CTileTensor::handleAutomaticBs(const CTileTensor& other)
{
  handleAutomaticBs();
  if (!other.shouldBootstrap())
    return nullptr;
  auto res = std::make_shared<CTileTensor>(other);
  res->bootstrap();
  return res;
}

double CTileTensor::getScale() const
{
  // Unlike the chain index, the scale has no stored lazy value to fall back on, so packed tiles
  // are required.
  validatePacked();
  return tiles[0].getScale();
}

int CTileTensor::getSize() const
{
  validatePacked();
  return tiles[0].getSize();
}

CTileTensor CTileTensor::getReduceChainIndex() const
{
  CTileTensor res(*this);
  res.reduceChainIndex();
  return res;
}

CTileTensor CTileTensor::getSetChainIndex(const CTileTensor& other) const
{
  CTileTensor res(*this);
  res.setChainIndex(other.getChainIndex());
  return res;
}

CTileTensor CTileTensor::getSetChainIndex(int chainIndex) const
{
  // A lazy tensor keeps its tiles elsewhere: setChainIndex handles it on a copy.
  if (lazyMode != NONE) {
    CTileTensor res(*this);
    res.setChainIndex(chainIndex);
    return res;
  }
  TimerSection timer("CTileTensor::setChainIndex");
  validatePacked();
  // The lazy case has returned above, so this reads the index of the packed tiles, and a bad
  // request is refused before any tile is copied.
  const int current = getChainIndex();
  ctileTensorRequireChainIndex(*he, current, chainIndex, current, "CTileTensor.set_chain_index");
  // Each tile is copied and lowered in one iteration: the copies at this tensor's level are one a
  // thread at a time, not the whole tensor's besides the lowered ones.
  std::vector<CTile> fresh(tiles.size(), CTile(*he));
  detail::runTileLoop(tiles.size(), shouldParallelize(), [&](int i) {
    fresh[i] = tiles[i];
    fresh[i].setChainIndex(chainIndex);
  });
  TileArray<CTile> lowered;
  lowered.assign(tiles.getExtents(), std::move(fresh));
  return CTileTensor(*this, std::move(lowered));
}

} // namespace orvane
