/*
 * Manages the life of a tensor whose values sit in an array of ciphertext tiles: construction,
 * copying, checked access, sleeping and waking, and the saved form. The base class carries the
 * shape, the context, the packed flag and the lazy state while the tile array lives here, so the
 * two have to change in step. A tensor gets its shape, then its tiles, and is marked packed once
 * they hold data; only then can it sleep. Loading and waking build a temporary tensor first and
 * swap its tiles in at the end.
 */
#include "math/tile/CTileTensor.h"

#include "hebase/HeContext.h"
#include "hebase/TileLoader.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/InternalFlags.h"
#include "hebase/utils/NestedFailure.h"
#include "math/tile/LazyLoadFile.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane {

namespace {

// The constant exists for its initializer, which registers the class during static initialization
// under the same string that getClassNameImpl returns.
const bool cTileTensorLoaderRegistered = detail::registerTileLoader<CTileTensor>("CTileTensor");

} // namespace

CTileTensor::CTileTensor(const HeContext& heVal) : TileTensor(heVal) {}

CTileTensor::CTileTensor(const HeContext& heVal, const TTShape& shapeVal) : TileTensor(heVal, shapeVal)
{
  // The positions are filled with empty tiles of this context; isPacked is not set here, so a
  // producer must fill them and then call internalSetPacked.
  tiles.reset(shape.getExternalSizes(), CTile(heVal));
}

CTileTensor::CTileTensor(const CTileTensor& src) : TileTensor(src) { tiles.copyFrom(src.tiles, CTile(*he)); }

// The base part, packed flag included, comes from src, so fresh must already hold tiles that fit
// it.
CTileTensor::CTileTensor(const CTileTensor& src, TileArray<CTile>&& fresh) : TileTensor(src) { tiles.swap(fresh); }

// The base constructor takes only the base part of src, so src.tiles is still intact when the body
// swaps it out.
CTileTensor::CTileTensor(CTileTensor&& src) noexcept : TileTensor(std::move(src)) { tiles.swap(src.tiles); }

std::shared_ptr<CTileTensor> CTileTensor::getSharingTiles() const
{
  std::vector<CTile> shared(static_cast<std::size_t>(tiles.size()), CTile(*he));
  for (int i = 0; i < tiles.size(); ++i)
    shared[static_cast<std::size_t>(i)].setImpl(tiles[i].getImplPtr());
  TileArray<CTile> view;
  view.assign(tiles.getExtents(), std::move(shared));
  return std::shared_ptr<CTileTensor>(new CTileTensor(*this, std::move(view)));
}

CTileTensor& CTileTensor::operator=(const CTileTensor& src)
{
  if (this != &src) {
    TileArray<CTile> copy;
    // The copy is made before anything in this tensor changes, so a failure while copying tiles
    // leaves it as it was. It uses the context of src, because this tensor may still refer to
    // another one.
    copy.copyFrom(src.tiles, CTile(*src.he));
    TileTensor::operator=(src);
    tiles.swap(copy);
  }
  return *this;
}

CTileTensor& CTileTensor::operator=(CTileTensor&& src)
{
  // Without this test a self-move would reset its own base part and clear its own tiles.
  if (this != &src) {
    Saveable::operator=(src);
    takeBaseFrom(src);
    src.resetBase();
    tiles.swap(src.tiles);
    // After the swap src holds the former tiles of this tensor; clearing them releases them now
    // instead of when src dies.
    src.tiles.clear();
  }
  return *this;
}

CTileTensor::~CTileTensor() = default;

// ---- Factories ----

void CTileTensor::verifyAndCompleteTileShape(TTShape& shape)
{
  if (shape.includesDuplicatedSlots())
    shape.reportError("A shape without any duplicated slots is expected", -1);
  // For tile size 8, an incomplete dimension gets original size 8, an original size of 9 is
  // refused, and 5 is accepted only when its unused slots are marked unknown. Dimensions are
  // completed as the loop goes, so a refusal can leave earlier ones already changed.
  for (int i = 0; i < shape.getNumDims(); ++i) {
    shape.validateDimExists(i);
    TTDim& dim = shape.getDim(i);
    if (dim.isIncomplete())
      dim.setOriginalSize(dim.getTileSize(), false);
    else if (dim.getOriginalSize() > dim.getTileSize())
      shape.reportError("The original size of the given shape must not be greater than its tile size", i);
    else if (dim.getOriginalSize() < dim.getTileSize() && !dim.getAreUnusedSlotsUnknown())
      shape.reportError("Unused slots must be unknown", i);
  }
}

CTileTensor CTileTensor::createSingleTile(const HeContext& he, const TTShape& shape, const CTile& tile)
{
  // Completion edits the shape it is given, so it runs on a copy and the caller's shape stays
  // untouched.
  TTShape copy(shape);
  verifyAndCompleteTileShape(copy);
  CTileTensor res(he, copy);
  res.tiles[0] = tile;
  res.isPacked = true;
  return res;
}

CTileTensor CTileTensor::internalCreateFromCTileVector(const HeContext& he, const TTShape& shape,
                                                       const std::vector<CTile>& tiles)
{
  if (static_cast<int>(tiles.size()) != shape.getNumUsedTiles())
    shape.reportError("Number of tiles in the given shape doesn't match the vector size. The given shape has " +
                          std::to_string(shape.getNumUsedTiles()) + " tiles. While the given vector is of size " +
                          std::to_string(tiles.size()) + ".",
                      -1);
  if (shape.isIncomplete())
    shape.reportError("Object must have a complete shape", -1);
  // Starting without a shape avoids allocating empty tiles that the assign below would replace at
  // once.
  CTileTensor res(he);
  res.shape = shape;
  res.tiles.assign(shape.getExternalSizes(), std::vector<CTile>(tiles));
  res.isPacked = true;
  return res;
}

void CTileTensor::internalSetPacked()
{
  always_assert(!isPacked);
  isPacked = true;
}

// ---- Tiles ----

void CTileTensor::checkFlatIndex(int index) const
{
  if (index < 0 || index >= tiles.size())
    shape.reportError("Accessing tensor by an illegal flat index " + std::to_string(index), -1);
}

const CTile& CTileTensor::getTileByFlatIndex(int index) const
{
  checkFlatIndex(index);
  return tiles[index];
}

CTile& CTileTensor::getTileByFlatIndexImpl(int index)
{
  checkFlatIndex(index);
  return tiles[index];
}

CTile* CTileTensor::getTileImpl(const std::vector<int>& tileIndices)
{
  return &getTileByFlatIndexImpl(static_cast<int>(tileIndsToFlatInd(tileIndices)));
}

std::vector<uint64_t> CTileTensor::getTilesStrides() const { return tiles.getStrides(); }

std::unique_ptr<Tile> CTileTensor::getTileByFlatIndexLazy(int index, const std::vector<int>& masks) const
{
  always_assert(!isSleeping());
  always_assert(orvaneInternalFlags().lazyGpu);
  if (!masks.empty())
    throw std::invalid_argument("Masks not supported");
  // The tile is copied before the move to the GPU, so the tensor's own tile stays on its device.
  auto res = std::make_unique<CTile>(getTileByFlatIndex(index));
  res->toDevice(DEVICE_GPU, 0);
  return res;
}

bool CTileTensor::shouldParallelize() const
{
  // This test also protects the read of tiles[0] below from an empty array. Tile 0 stands for the
  // device of the whole tensor.
  if (tiles.size() < 2)
    return false;
  return tiles[0].getCurrentDevice().first != DEVICE_GPU;
}

// ---- Lazy loading ----

void CTileTensor::sleep(bool saveToFile)
{
  // A tensor that is already asleep returns here too, so sleep(true) on it writes nothing.
  if (lazyMode == NONE || !isPacked)
    return;
  if (lazyMode != LAZY_LOADING)
    throw std::logic_error("CTileTensor.sleep: an encrypted tile tensor sleeps only in LAZY_LOADING mode");
  if (isDebugEmpty()) {
    // The tiles carry no values: they stay in memory and the save is only counted.
    if (saveToFile)
      fakeSaveToFile();
    else
      isPacked = false;
    return;
  }
  if (saveToFile) {
    // The file records the tiles' own chain index; wakeup compares it with lazyChainIndex.
    const int chainIndex = tiles[0].getChainIndex();
    writeLazyFile();
    // Recorded only once the write has returned, so a failed write does not change the index here
    // and the tiles are still in memory.
    lazyChainIndex = chainIndex;
  } else if (getLazyWakeupFile().empty() || !lazyFileIdentity) {
    throw std::logic_error("CTileTensor.sleep: the tiles have not been saved: sleep(true) first");
  }
  // With saveToFile false the tiles are not compared with the file: changes made since the last
  // sleep(true) are absent from what wakeup reads.
  isPacked = false;
  tiles.clear();
}

void CTileTensor::wakeup()
{
  if (!isSleeping())
    return;
  if (lazyMode != LAZY_LOADING)
    throw std::logic_error("CTileTensor.wakeup: an encrypted tile tensor sleeps only in LAZY_LOADING mode");
  if (isDebugEmpty()) {
    fakeLoadFromFile();
    return;
  }
  CTileTensor tmp(*he);
  readLazyFile(tmp, "CTileTensor.wakeup");
  // A chain index recorded while asleep (setChainIndex) applies to the loaded tiles.
  if (tmp.tiles[0].getChainIndex() != lazyChainIndex) {
    const int chainIndex = lazyChainIndex;
    // If the file holds tiles at chain index 7 and 4 was recorded while asleep, each loaded tile
    // is set to 4. This happens on tmp, so a failing tile leaves this tensor asleep.
    tmp.forEachTile([chainIndex](CTile& t) { t.setChainIndex(chainIndex); });
  }
  tiles.swap(tmp.tiles);
  isPacked = true;
}

// ---- Persistence ----

void CTileTensor::saveImpl(std::ostream& stream) const
{
  TimerSection timer("CTileTensor::save");
  if (isSleeping() && !isDebugEmpty()) {
    // The saved form of a sleeping tensor is its awake form, read from its file.
    CTileTensor awake(*this);
    // Saving is const, so a copy is woken and this tensor stays asleep. The copy is then packed,
    // which ends the recursion after one step.
    awake.wakeup();
    awake.saveImpl(stream);
    return;
  }
  // In a debug-empty context a sleeping tensor still holds its tiles.
  const bool withTiles = isPacked || (lazyMode == LAZY_LOADING && !tiles.empty());
  // The base part is told whether tiles follow, since loadImpl decides by the loaded packed flag
  // whether to read a tile count.
  saveBasePart(stream, withTiles);
  if (withTiles) {
    // The tile count, so that a loader refuses a shape that asks for another number of tiles.
    BinIoUtils::writeUint64(stream, tiles.getTiles().size());
    for (const CTile& t : tiles.getTiles())
      t.save(stream);
  }
}

void CTileTensor::loadImpl(std::istream& stream)
{
  TimerSection timer("CTileTensor::load");
  CTileTensor tmp(*he);
  // The qualified call reads the base part only; an unqualified one would dispatch back to this
  // override and recurse.
  tmp.TileTensor::loadImpl(stream);
  if (tmp.lazyMode == LAZY_ENCODING)
    throw std::runtime_error("CTileTensor.load: an encrypted tile tensor cannot be in LAZY_ENCODING mode");
  if (tmp.isPacked) {
    std::vector<CTile> loaded = tmp.loadTiles(stream);
    tmp.tiles.assign(tmp.shape.getExternalSizes(), std::move(loaded));
  } else if (tmp.lazyMode == LAZY_LOADING) {
    throw std::runtime_error("CTileTensor.load: a sleeping LAZY_LOADING tensor holds no tiles; save it awake");
  }
  // Everything has been read and checked by now, so an earlier exception leaves this tensor
  // unchanged. An unpacked form brings an empty tile array, which replaces the present tiles.
  takeBaseFrom(tmp);
  tiles.swap(tmp.tiles);
}

std::vector<CTile> CTileTensor::loadTiles(std::istream& stream) const
{
  const std::string failed = "CTileTensor.load: ";
  const int n = checkedLoadedTileCount("CTileTensor.load");
  const uint64_t stored = BinIoUtils::readUint64(stream);
  // Tested before the counts are compared, so a truncated stream is reported as such and not as a
  // wrong tile count.
  if (!stream)
    throw std::runtime_error(failed + "unexpected end of stream");
  const std::string asked =
      "the saved shape " + shape.toString() + " asks for " + std::to_string(n) + " tile" + (n == 1 ? "" : "s");
  if (stored != static_cast<uint64_t>(n))
    throw std::runtime_error(failed + asked + ", the saved tensor holds " + std::to_string(stored));
  std::vector<CTile> loaded;
  // The reservation is capped because the count comes from loaded data: a shape asking for 5000
  // tiles reserves 1024, and the vector grows further only as tiles are really read.
  loaded.reserve(std::min(n, 1024));
  // Each tile is of this context (its header), at the tensor's chain index: that of the lazy
  // tensor, else that of the first tile.
  int chainIndex = lazyMode != NONE ? lazyChainIndex : -1;
  for (int i = 0; i < n; ++i) {
    const std::string tile = "tile " + std::to_string(i) + " (" + asked + ")";
    CTile t(*he);
    runWithNestedFailure(failed + tile, [&] {
      t.load(stream);
      if (!stream)
        throw std::runtime_error("unexpected end of stream");
    });
    // Empty tiles are kept but take no part in the chain index check. In a tensor that is not
    // lazy, tiles at 9, empty, 9 and 8 set the expected index to 9 at tile 0 and are refused at
    // tile 3.
    if (!t.isEmpty()) {
      const int c = t.getChainIndex();
      if (chainIndex < 0)
        chainIndex = c;
      else if (c != chainIndex)
        throw std::runtime_error(failed + tile + " is at chain index " + std::to_string(c) +
                                 ", where the tensor's tiles are at chain index " + std::to_string(chainIndex));
    }
    loaded.push_back(std::move(t));
  }
  return loaded;
}

} // namespace orvane
