/*
 * Holds a tensor of encoded plaintext tiles and moves it between an awake state, with the tiles in
 * memory, and a sleeping one. Under LAZY_ENCODING the raw values stay in the object and the tiles
 * are encoded from them again; under LAZY_LOADING sleep writes the tiles to a file and wakeup
 * reads them back. lazyMode, isPacked and lazyChainIndex tie these paths together: the chain index
 * recorded during sleep is the one the tiles get on waking. A LAZY_ENCODING tensor needs its raw
 * values, real or complex but not both, before it can wake.
 */
#include "math/tile/PTileTensor.h"

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/InternalFlags.h"
#include "math/tensor/ComplexTensor.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tensor/TensorIterator.h"
#include "math/tile/CircuitRecordingHooks.h"
#include "math/tile/LazyLoadFile.h"
#include "math/tile/TTComplexPackUtils.h"
#include "math/tile/TTEncoder.h"
#include "math/tile/TTTileMappingRepository.h"

#include <stdexcept>
#include <string>

namespace orvane {

PTileTensor::PTileTensor(const HeContext& heVal) : TileTensor(heVal) {}

PTileTensor::PTileTensor(const HeContext& heVal, const TTShape& shapeVal) : TileTensor(heVal, shapeVal)
{
  tiles.reset(shape.getExternalSizes(), PTile(heVal));
}

PTileTensor::PTileTensor(const PTileTensor& src) : TileTensor(src)
{
  tiles.copyFrom(src.tiles, PTile(*he));
  copyRawFrom(src);
}

// The base constructor takes only the base part of src, so the members of this class can still be
// moved from it afterwards.
PTileTensor::PTileTensor(PTileTensor&& src) noexcept
    : TileTensor(std::move(src)), rawData(std::move(src.rawData)), rawDataComplex(std::move(src.rawDataComplex)),
      rawDataComplexShape(std::move(src.rawDataComplexShape)), isRawDataComplex(src.isRawDataComplex),
      valsId(src.valsId), tileMapping(std::move(src.tileMapping))
{
  tiles.swap(src.tiles);
  // A move leaves plain members such as the flag and the id as they were. Without these resets src
  // would go on claiming complex values whose pointer it has given away.
  src.rawDataComplexShape = TTShape();
  src.isRawDataComplex = false;
  src.valsId = -1;
}

PTileTensor& PTileTensor::operator=(const PTileTensor& src)
{
  if (this != &src) {
    // The tiles are copied before this object changes, so a failure in that copy leaves it as it
    // was.
    TileArray<PTile> copy;
    copy.copyFrom(src.tiles, PTile(*src.he));
    TileTensor::operator=(src);
    tiles.swap(copy);
    copyRawFrom(src);
  }
  return *this;
}

PTileTensor& PTileTensor::operator=(PTileTensor&& src)
{
  if (this != &src) {
    Saveable::operator=(src);
    takeBaseFrom(src);
    // Has to follow takeBaseFrom, which still reads the base state that is reset here.
    src.resetBase();
    // The swap hands this object's old tiles to src, and the clear then drops them there.
    tiles.swap(src.tiles);
    src.tiles.clear();
    rawData = std::move(src.rawData);
    rawDataComplex = std::move(src.rawDataComplex);
    rawDataComplexShape = src.rawDataComplexShape;
    isRawDataComplex = src.isRawDataComplex;
    valsId = src.valsId;
    tileMapping = std::move(src.tileMapping);
    src.clearRawData();
    src.rawDataComplexShape = TTShape();
  }
  return *this;
}

PTileTensor::~PTileTensor() = default;

void PTileTensor::copyRawFrom(const PTileTensor& src)
{
  // The raw values are cloned because each tensor owns its own through a unique_ptr. valsId is
  // carried over rather than renewed, as the copy holds the same values.
  rawData = src.rawData ? std::make_unique<DoubleTensor>(*src.rawData) : nullptr;
  rawDataComplex = src.rawDataComplex ? std::make_unique<ComplexTensor>(*src.rawDataComplex) : nullptr;
  rawDataComplexShape = src.rawDataComplexShape;
  isRawDataComplex = src.isRawDataComplex;
  valsId = src.valsId;
  tileMapping = src.tileMapping;
}

PTileTensor PTileTensor::internalCreateFromPTileVector(const HeContext& he, const TTShape& shape,
                                                       const std::vector<PTile>& tiles)
{
  if (static_cast<int>(tiles.size()) != shape.getNumUsedTiles())
    shape.reportError("Number of tiles in the given shape doesn't match the vector size. The given shape has " +
                          std::to_string(shape.getNumUsedTiles()) + " tiles. While the given vector is of size " +
                          std::to_string(tiles.size()) + ".",
                      -1);
  if (shape.isIncomplete())
    shape.reportError("Object must have a complete shape", -1);
  PTileTensor res(he);
  res.shape = shape;
  res.tiles.assign(shape.getExternalSizes(), std::vector<PTile>(tiles));
  // Set by hand because the tiles arrive already encoded and no encoding step runs here.
  res.isPacked = true;
  return res;
}

// ---- Tiles ----

void PTileTensor::checkFlatIndex(int index) const
{
  // The limit is the number of tiles now in memory, so once sleep has cleared them an index that
  // was valid before is refused.
  if (index < 0 || index >= tiles.size())
    shape.reportError("Accessing tensor by an illegal flat index " + std::to_string(index), -1);
}

const PTile& PTileTensor::getTileByFlatIndex(int index) const
{
  checkFlatIndex(index);
  return tiles[index];
}

PTile& PTileTensor::getTileByFlatIndexImpl(int index)
{
  checkFlatIndex(index);
  return tiles[index];
}

PTile* PTileTensor::getTileImpl(const std::vector<int>& tileIndices)
{
  return &getTileByFlatIndexImpl(static_cast<int>(tileIndsToFlatInd(tileIndices)));
}

std::vector<uint64_t> PTileTensor::getTilesStrides() const { return tiles.getStrides(); }

// Returns a separate tile owned by the caller and leaves the tensor's state alone. An awake tensor
// gives a copy moved to GPU 0, which needs the lazyGpu flag and an empty mask; a sleeping one
// encodes just this tile from the raw values, at lazyChainIndex.
std::unique_ptr<Tile> PTileTensor::getTileByFlatIndexLazy(int flatIndex, const std::vector<int>& mask) const
{
  if (!isSleeping()) {
    always_assert(orvaneInternalFlags().lazyGpu);
    if (!mask.empty())
      throw std::invalid_argument("Masks not supported");
    auto res = std::make_unique<PTile>(getTileByFlatIndex(flatIndex));
    res->toDevice(DEVICE_GPU, 0);
    return res;
  }
  always_assert(lazyMode == LAZY_ENCODING);
  auto res = std::make_unique<PTile>(*he);
  if (isDebugEmpty()) {
    Encoder(*he).encode(*res, std::vector<double>(), lazyChainIndex);
    return res;
  }
  const TTEncoder encoder(*he, NONE);
  // Complex values are laid out by rawDataComplexShape, real ones by the tensor's own shape;
  // wakeup makes the same choice.
  if (isRawDataComplex)
    encoder.encodeOneTile(*res, rawDataComplexShape, *rawDataComplex, valsId, flatIndex, mask, lazyChainIndex,
                          tileMapping);
  else
    encoder.encodeOneTile(*res, shape, *rawData, valsId, flatIndex, mask, lazyChainIndex, tileMapping);
  return res;
}

// ---- Chain index ----

int PTileTensor::getChainIndex() const
{
  // A sleeping tensor has no tiles to ask, so the recorded index answers; an awake one lets its
  // first tile speak for the rest.
  if (isSleeping())
    return lazyChainIndex;
  validatePacked();
  return tiles[0].getChainIndex();
}

void PTileTensor::setChainIndex(int chainIndex)
{
  TimerSection timer("PTileTensor::setChainIndex");
  // A lazy tensor records the index even while awake, so a later sleep and wakeup keep it. If it
  // is not packed, recording is all that happens, and wakeup applies the index to the tiles.
  if (lazyMode != NONE) {
    lazyChainIndex = chainIndex;
    if (!isPacked)
      return;
  }
  validatePacked();
  for (PTile& t : tiles.getTiles())
    t.setChainIndex(chainIndex);
}

void PTileTensor::setChainIndex(const PTileTensor& other) { setChainIndex(other.getChainIndex()); }

void PTileTensor::reduceChainIndex()
{
  TimerSection timer("PTileTensor::reduceChainIndex");
  setChainIndex(getChainIndex() - 1);
}

PTileTensor PTileTensor::getReduceChainIndex() const
{
  PTileTensor res(*this);
  res.reduceChainIndex();
  return res;
}

PTileTensor PTileTensor::getSetChainIndex(const PTileTensor& other) const
{
  PTileTensor res(*this);
  res.setChainIndex(other.getChainIndex());
  return res;
}

PTileTensor PTileTensor::getSetChainIndex(int chainIndex) const
{
  PTileTensor res(*this);
  res.setChainIndex(chainIndex);
  return res;
}

// ---- Lazy raw data ----

void PTileTensor::setRawData(const DoubleTensor& t)
{
  if (rawDataComplex)
    throw std::runtime_error("Can not set non-complex raw data when complex raw data is set");
  // Copied before anything is assigned, so a failed copy leaves the earlier values and their id in
  // place.
  auto copy = std::make_unique<DoubleTensor>(t);
  valsId = nextValsId();
  rawData = std::move(copy);
}

void PTileTensor::setRawDataComplex(const ComplexTensor& t)
{
  if (rawData)
    throw std::runtime_error("Can not set complex raw data when non-complex raw data is set");
  auto copy = std::make_unique<ComplexTensor>(t);
  valsId = nextValsId();
  rawDataComplex = std::move(copy);
}

int PTileTensor::nextValsId() const
{
  // A circuit context hands out an id for each new set of values; with other contexts the id stays
  // as it is. The reference cast throws std::bad_cast if a circuit context is not a
  // CircuitValuesIdSource.
  if (he->getTraits().getIsCircuit())
    return dynamic_cast<const CircuitValuesIdSource&>(*he).takeValuesId();
  return valsId;
}

void PTileTensor::clearRawData()
{
  rawData.reset();
  rawDataComplex.reset();
  isRawDataComplex = false;
  valsId = -1;
}

void PTileTensor::wakeup()
{
  if (!isSleeping())
    return;
  if (lazyMode == LAZY_LOADING) {
    if (isDebugEmpty()) {
      fakeLoadFromFile();
      return;
    }
    // Reading into a temporary keeps this tensor asleep and unchanged if the read throws; the
    // encoding path below works the same way.
    PTileTensor tmp(*he);
    readLazyFile(tmp, "PTileTensor.wakeup");
    // The file keeps the chain index the tiles had when saved, while setChainIndex on a sleeping
    // tensor changes only lazyChainIndex. Tiles saved at 5 and reduced once during sleep are
    // brought to 4 here.
    if (tmp.tiles[0].getChainIndex() != lazyChainIndex)
      for (PTile& t : tmp.tiles.getTiles())
        t.setChainIndex(lazyChainIndex);
    tiles.swap(tmp.tiles);
    isPacked = true;
    return;
  }
  // LAZY_ENCODING: encode the tiles from the raw values, which stay for the next sleep.
  PTileTensor tmp(*he);
  if (isRawDataComplex) {
    always_assert(!rawData);
    always_assert(rawDataComplex);
    tmp.tiles.reset(rawDataComplexShape.getExternalSizes(), PTile(*he));
    const Encoder encoder(*he);
    TTComplexPackUtils::encodeComplex(tmp, rawDataComplexShape, encoder, *rawDataComplex, lazyChainIndex, tileMapping,
                                      !isDebugEmpty());
  } else {
    always_assert(rawData);
    always_assert(!rawDataComplex);
    TTEncoder(*he, NONE).encode(tmp, shape, *rawData, lazyChainIndex);
  }
  tiles.swap(tmp.tiles);
  isPacked = true;
}

void PTileTensor::sleep(bool saveToFile)
{
  if (lazyMode == NONE || !isPacked)
    return;
  if (saveToFile) {
    if (lazyMode != LAZY_LOADING)
      throw std::logic_error("PTileTensor.sleep: only a LAZY_LOADING tensor saves its tiles when sleeping");
    if (isDebugEmpty()) {
      fakeSaveToFile();
      return;
    }
    // Read while the tiles are still in memory, but stored only after the write succeeds, so a
    // failed write leaves the recorded index alone.
    const int chainIndex = tiles[0].getChainIndex();
    writeLazyFile();
    lazyChainIndex = chainIndex;
  } else if (lazyMode == LAZY_LOADING) {
    if (isDebugEmpty()) {
      isPacked = false;
      return;
    }
    // The tiles are about to be dropped, so an earlier save must exist for wakeup to read.
    // LAZY_ENCODING needs no such check here, since it encodes from the raw values.
    if (getLazyWakeupFile().empty() || !lazyFileIdentity)
      throw std::logic_error("PTileTensor.sleep: the tiles have not been saved: sleep(true) first");
  }
  isPacked = false;
  tiles.clear();
}

// ---- Slicing ----

PTileTensor PTileTensor::getSlice(int dim, int startIndex, int sliceDepth) const
{
  validatePacked();
  const int numDims = shape.getNumDims();
  if (dim < 0)
    dim += numDims;
  if (dim < 0 || dim >= numDims)
    throw std::invalid_argument("Invalid dim");
  const TTDim& src = shape.getDim(dim);
  const int originalSize = src.getOriginalSize();
  const int tileSize = src.getTileSize();
  const int external = src.getExternalSize();
  // With a tile size of 1 each tile holds a single element along the dim, so interleaving makes no
  // difference and the plain arithmetic applies.
  const bool interleaved = src.isInterleaved() && tileSize >= 2;
  if (startIndex < 0 || startIndex >= originalSize)
    throw std::invalid_argument("Start index " + std::to_string(startIndex) + " is outside dim " + std::to_string(dim) +
                                " of size " + std::to_string(originalSize) + "; give a start index from 0 to " +
                                std::to_string(originalSize - 1));
  if (startIndex + sliceDepth > originalSize)
    throw std::invalid_argument("Slice depth " + std::to_string(sliceDepth) + " from start index " +
                                std::to_string(startIndex) + " runs past dim " + std::to_string(dim) + " of size " +
                                std::to_string(originalSize) + "; give a slice depth of at most " +
                                std::to_string(originalSize - startIndex));
  // Slicing copies whole tiles and never shifts elements within them, so the slice has to begin at
  // the first slot of a tile.
  if (tileSize >= 2) {
    if (startIndex % tileSize != 0)
      throw std::invalid_argument("The start index must be a multiple of the dim's tile size");
    if (src.isInterleaved() && startIndex != 0)
      throw std::invalid_argument("StartIndex must be a 0 for interleaved dim");
  }
  // For size 10, tile size 4, start 4 and depth 5, first is 1 and count is (5 + 3) / 4 = 2. In an
  // interleaved dim neighbouring elements lie in different tiles, so a depth of 2 over 3 tiles
  // keeps 2 of them.
  const int first = startIndex / tileSize;
  const int count = interleaved ? std::min(external, sliceDepth) : (sliceDepth + tileSize - 1) / tileSize;

  // The kept tiles may carry elements after the slice in their tail slots: those become unknown.
  bool tailCarriesElements;
  // In the plain example above, the kept tiles reach min(10, 12) = 10, past the slice's end at 9,
  // so element 9 is still in a tail slot. An interleaved tile holds elements from across the dim,
  // so a shorter slice leaves extras behind unless each tile holds just one.
  if (interleaved)
    tailCarriesElements = sliceDepth < originalSize && (count == external || external < originalSize);
  else
    tailCarriesElements = std::min(originalSize, (first + count) * tileSize) > startIndex + sliceDepth;
  TTDim sliced(src);
  // Cleared before the resize and set again only if the smaller dim has unused slots. Marking them
  // unknown matters because later code must not take leftover elements for zeros.
  sliced.setAreUnusedSlotsUnknown(false);
  sliced.setOriginalSize(sliceDepth, interleaved);
  if ((src.getAreUnusedSlotsUnknown() || tailCarriesElements) && sliced.getNumUnusedSlots() > 0)
    sliced.setAreUnusedSlotsUnknown(true);
  TTShape newShape(shape);
  newShape.getDim(dim) = sliced;
  newShape.validate();

  PTileTensor res(*he, newShape);
  // Both iterators walk in the same order and the two shapes differ only along dim, so advancing
  // the target only on a kept tile pairs each one with its new place.
  TensorIterator srcIt(shape.getExternalSizes(), true);
  TensorIterator dstIt(newShape.getExternalSizes(), true);
  do {
    const int index = srcIt.getIndices()[dim];
    if (index >= first && index < first + count) {
      res.tiles[dstIt.getPos()] = tiles[srcIt.getPos()];
      dstIt.next();
    }
  } while (srcIt.next());
  res.isPacked = true;
  return res;
}

} // namespace orvane
