/*
 * Keeps the state that tile tensors share whatever their tiles are: the context, the shape, the
 * packed flag and the lazy-loading fields. Access to the tiles themselves goes through methods
 * such as getTileByFlatIndex, while counts and flat positions come from the shape. Saving and
 * loading handle this common part in a fixed field order. A sleeping tensor is written by
 * writeLazyFile, which records the file's identity, and readLazyFile later needs that identity to
 * read it back into a temporary. Most methods that need tiles first check that the tensor is
 * packed.
 */
#include "math/tile/TileTensor.h"

#include "hebase/HeContext.h"
#include "hebase/LoadLimits.h"
#include "hebase/Tile.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/tile/LazyLoadFile.h"

#include <climits>
#include <iomanip>
#include <stdexcept>

namespace orvane {

TileTensor::TileTensor(const HeContext& heVal) : he(&heVal), heOwner(heVal.getSharedOwner()) {}

TileTensor::TileTensor(const HeContext& heVal, const TTShape& shapeVal)
    : he(&heVal), heOwner(heVal.getSharedOwner()), shape(shapeVal)
{
  if (shape.isIncomplete())
    shape.reportError("Object must have a complete shape", -1);
  // Refuses a shape of more tiles than a tensor may hold before any tile is allocated.
  shape.getNumUsedTiles();
}

// The context pointer and its owner are copied, not moved, and resetBase leaves them alone. The
// source therefore ends up with an empty shape and no tiles, yet still belongs to its context.
TileTensor::TileTensor(TileTensor&& src) noexcept
    : Saveable(src), he(src.he), heOwner(src.heOwner), isPacked(src.isPacked), shape(std::move(src.shape)),
      lazyMode(src.lazyMode), lazyChainIndex(src.lazyChainIndex), lazyLoadFile(std::move(src.lazyLoadFile)),
      lazyTempFile(std::move(src.lazyTempFile)), lazyFileIdentity(src.lazyFileIdentity)
{
  src.resetBase();
}

TileTensor::~TileTensor() = default;

int TileTensor::getContextId() const { return he->getContextId(); }

bool TileTensor::isDebugEmpty() const { return he->getTraits().getIsDebugEmpty(); }

std::string TileTensor::indicesToString(const std::vector<int>& indices)
{
  std::string res = "[";
  for (size_t i = 0; i < indices.size(); ++i)
    res += (i > 0 ? ", " : "") + std::to_string(indices[i]);
  return res + "]";
}

void TileTensor::saveImpl(std::ostream& stream) const { saveBasePart(stream, isPacked); }

// The flag is a parameter so that a caller can write a value other than isPacked. The field order
// here must match the reads in loadImpl.
void TileTensor::saveBasePart(std::ostream& stream, bool packed) const
{
  shape.save(stream);
  BinIoUtils::writeBool(stream, packed);
  BinIoUtils::writeInt32(stream, lazyMode);
  BinIoUtils::writeInt32(stream, lazyChainIndex);
  BinIoUtils::writeString(stream, lazyLoadFile);
}

void TileTensor::loadImpl(std::istream& stream)
{
  shape.load(stream);
  isPacked = BinIoUtils::readBool(stream);
  // The range check must precede the cast to LazyMode below, so that a number outside the
  // enumeration's bounds never becomes a mode.
  const int mode = BinIoUtils::readInt32Checked(stream, NONE, LAZY_LOADING);
  const int chainIndex = BinIoUtils::readInt32Checked(stream, -1, load_limits::MAX_CHAIN_INDEX);
  // A path in the bytes is never used: it named a file of whoever saved the tensor.
  BinIoUtils::readString(stream, MAX_LAZY_LOAD_FILE_LENGTH);
  if (!stream)
    throw std::runtime_error("TileTensor.load: unexpected end of stream");
  lazyMode = static_cast<LazyMode>(mode);
  lazyChainIndex = chainIndex;
  lazyLoadFile.clear();
  lazyTempFile.reset();
  lazyFileIdentity.reset();
}

int TileTensor::checkedLoadedTileCount(const char* who) const
{
  if (shape.isIncomplete())
    throw std::runtime_error(std::string(who) + ": a tensor with tiles must have a complete shape");
  shape.validate();

  // The loop throws as soon as the product passes the bound, so n is still small at each
  // multiplication and cannot overflow 64 bits. A size below 1 is refused with the same message.
  int64_t n = 1;
  for (int e : shape.getExternalSizes()) {
    n *= e;
    if (e < 1 || n > MAX_LOADED_TILES)
      throw std::runtime_error(std::string(who) + ": the saved shape " + shape.toString() + " has more than " +
                               std::to_string(MAX_LOADED_TILES) + " tiles");
  }
  // The layout must be one of this context's tiles, as encoding requires: otherwise every
  // position read from the tiles is wrong. (Multiplied in 64 bits, stopping early: tile sizes
  // of loaded bytes may be large.)
  int64_t slots = 1;
  // Three dimensions of tile size 65536 give 65536, then 4294967296, which exceeds INT_MAX and
  // ends the loop before the third factor. Each product is at most INT_MAX times an int, which
  // fits 64 bits.
  for (int d = 0; d < shape.getNumDims() && slots <= INT_MAX; ++d)
    slots *= shape.getDim(d).getTileSize();
  if (slots != he->slotCount())
    throw std::runtime_error(std::string(who) + ": the saved shape " + shape.toString() + " has tiles of " +
                             (slots > INT_MAX ? "more than " + std::to_string(INT_MAX) : std::to_string(slots)) +
                             " slots, the context's tiles have " + std::to_string(he->slotCount()));
  return static_cast<int>(n);
}

// The shape is copied by assignment, which refreshes dimensions in place, so handles obtained from
// this shape's shareDim stay attached. The source is not reset: it keeps its shape and packed flag
// but gives up its lazy file path and its share of the temporary file.
void TileTensor::takeBaseFrom(TileTensor& src)
{
  he = src.he;
  heOwner = src.heOwner;
  isPacked = src.isPacked;
  shape = src.shape;
  lazyMode = src.lazyMode;
  lazyChainIndex = src.lazyChainIndex;
  lazyLoadFile = std::move(src.lazyLoadFile);
  lazyTempFile = std::move(src.lazyTempFile);
  lazyFileIdentity = src.lazyFileIdentity;
}

// Dropping lazyTempFile releases this tensor's share only; copies that hold the same file keep it.
void TileTensor::resetBase()
{
  isPacked = false;
  shape = TTShape();
  lazyMode = NONE;
  lazyChainIndex = -1;
  lazyLoadFile.clear();
  lazyTempFile.reset();
  lazyFileIdentity.reset();
}

void TileTensor::validatePacked() const
{
  if (!isPacked)
    throw std::runtime_error("This tile tensor has not been packed");
  shape.validate();
}

int TileTensor::getNumUsedTiles() const
{
  // A lazy tensor may have no tiles in memory, and its count follows from the shape alone, so it
  // is not required to be packed.
  if (lazyMode == NONE)
    validatePacked();
  return shape.getNumUsedTiles();
}

TensorIterator TileTensor::getExternalIterator() const { return TensorIterator(shape.getExternalSizes(), true); }

int64_t TileTensor::getEstimatedMemoryUsageBytes() const
{
  if (!isPacked)
    return -1;
  if (lazyMode == NONE)
    shape.validate();
  const int n = shape.getNumUsedTiles();
  if (n == 0)
    return 0;
  // Tile 0 stands for all tiles: 1000 bytes for it and 6 tiles give 6000. A negative answer from
  // the tile means no estimate and is passed on as -1.
  const int64_t perTile = getTileByFlatIndex(0).getEstimatedMemoryUsageBytes();
  return perTile < 0 ? -1 : perTile * n;
}

// A named file takes precedence over the temporary one. The result is empty when there is neither,
// which readLazyFile reports as an error.
std::string TileTensor::getLazyWakeupFile() const
{
  if (!lazyLoadFile.empty())
    return lazyLoadFile;
  return lazyTempFile ? lazyTempFile->getPath() : std::string();
}

void TileTensor::writeLazyFile()
{
  // Every sleep into the private directory writes a new file: copies of this tensor may still
  // wake from the previous one.
  std::shared_ptr<const LazyLoadFile> newFile;
  if (lazyLoadFile.empty())
    newFile = LazyLoadFile::create();
  const std::string path = newFile ? newFile->getPath() : lazyLoadFile;
  // The owner id is kept from the previous write when there was one, so successive files of this
  // tensor carry the same owner.
  const uint64_t owner = lazyFileIdentity ? lazyFileIdentity->ownerId : CheckedFile::newOwnerId();
  const FileIdentity identity =
      CheckedFile::writeFile(path, 0600, owner, [this](std::ostream& out) { Saveable::save(out); });
  // Both members change only after the write has succeeded. If it throws, the tensor keeps its
  // earlier identity and its share of the earlier temporary file. With a named file newFile is
  // null, so any temporary share is released here.
  lazyFileIdentity = identity;
  lazyTempFile = std::move(newFile);
}

// Loads into tmp and leaves this tensor unchanged, so a refused file costs the caller nothing. The
// expected values come from this tensor's present shape, which must therefore still equal the one
// that was saved.
void TileTensor::readLazyFile(TileTensor& tmp, const char* who) const
{
  const std::string path = getLazyWakeupFile();
  if (path.empty() || !lazyFileIdentity)
    throw std::logic_error(std::string(who) +
                           ": no lazy-load file to wake from: the tensor has not slept with saving (sleep(true))");
  CheckedFile::readFile("lazy-load", path, lazyFileIdentity, [&tmp](std::istream& in) { tmp.load(in); });
  const auto refuse = [&](const std::string& what) {
    return std::runtime_error(std::string(who) + ": lazy-load file " + path + " refused: " + what);
  };
  if (!tmp.isPacked)
    throw refuse("it holds no tiles");
  if (tmp.shape != shape)
    throw refuse("it holds a tensor of shape " + tmp.shape.toString() + ", not " + shape.toString());
  // An equal shape does not prove that the tiles are there, so the number actually held is
  // compared as well.
  if (tmp.getNumTilesHeld() != shape.getNumUsedTiles())
    throw refuse("it holds " + std::to_string(tmp.getNumTilesHeld()) + " tiles, not " +
                 std::to_string(shape.getNumUsedTiles()));
}

// Changes the shape's description of the dimension; no tile is touched.
void TileTensor::reinterpretOriginalSize(int dim, int newSize)
{
  if (!isPacked)
    throw std::runtime_error("This tile tensor has not been packed");
  shape.validate();
  if (dim < 0 || dim >= shape.getNumDims())
    shape.reportError("Given dim " + std::to_string(dim) + " doesn't exists", -1);
  shape.getDim(dim).reinterpretOriginalSize(newSize);
}

int64_t TileTensor::tileIndsToFlatInd(const std::vector<int>& tileIndices) const
{
  const int n = static_cast<int>(tileIndices.size());
  const int d = shape.getNumDims();
  if (n > d)
    shape.reportError("Accessing a tensor with too many indices: " + std::to_string(n), -1);
  // Trailing indexes may be left out where the dimension has a single tile, since the missing
  // index can only be 0 and adds nothing. External sizes 5, 1, 1 accept the one index 4. With no
  // indexes at all, a shape of single-tile dimensions gives 0.
  for (int i = n; i < d; ++i) {
    shape.validateDimExists(i);
    if (shape.getDim(i).getExternalSize() >= 2)
      shape.reportError("Accessing a tensor with " + std::to_string(n) +
                            " indices, but the tensor has additional non-trivial dimensions",
                        i);
  }
  if (n == 1) {
    const int v = tileIndices[0];
    if (v < 0 || v >= shape.getDim(0).getExternalSize())
      shape.reportError("Accessing order 1 tensor with illegal tile index " + std::to_string(v), -1);
    return v;
  }
  // The strides of the tile array follow from the external sizes (dimension 0 fastest).
  int64_t res = 0;
  int64_t stride = 1;
  for (int i = 0; i < n; ++i) {
    const int external = shape.getDim(i).getExternalSize();
    const int v = tileIndices[i];
    if (v < 0 || v >= external)
      shape.reportError("Accessing a tensor with illegal tile index " + std::to_string(v), i);
    // With external sizes 3, 4, 2 the strides are 1, 3, 12, so indexes 2, 1, 1 give 2 + 3 + 12 =
    // 17. The range check before this keeps different index lists from landing on the same tile.
    res += v * stride;
    stride *= external;
  }
  return res;
}

void TileTensor::setDimUnknown(int dim)
{
  shape.validateDimExists(dim);
  shape.getDim(dim).setUnusedSlotsUnknown();
}

// The sleep test has to come first: getNumUsedTiles answers for a lazy tensor from its shape, so
// the loop would otherwise ask for tiles that are not in memory.
void TileTensor::toDevice(DeviceType type, int deviceIndex)
{
  if (isSleeping()) // no tiles in memory; a wakeup places them on the context's default device
    return;
  for (int i = 0; i < getNumUsedTiles(); ++i)
    getTileByFlatIndexImpl(i).toDevice(type, deviceIndex);
}

Device TileTensor::getCurrentDevice() const
{
  validatePacked();
  // The device of tile 0 is reported for the whole tensor.
  return getTileByFlatIndex(0).getCurrentDevice();
}

// Imitates a save in a debug-empty context: the operation is counted once per tile and the packed
// flag is cleared, but nothing is written.
void TileTensor::fakeSaveToFile()
{
  always_assert(he->getTraits().getIsDebugEmpty());
  always_assert(lazyMode == LAZY_LOADING);
  always_assert(isPacked);
  const auto& empty = dynamic_cast<const EmptyContext&>(*he);
  // Counting must precede clearing the flag, because getCurrentDevice throws for a tensor that is
  // not packed.
  empty.increaseOpCounter(isEncrypted() ? RunStats::C_SAVE : RunStats::P_SAVE, getChainIndex(),
                          getCurrentDevice().first, shape.getNumUsedTiles());
  isPacked = false;
}

void TileTensor::fakeLoadFromFile()
{
  always_assert(he->getTraits().getIsDebugEmpty());
  always_assert(lazyMode == LAZY_LOADING);
  always_assert(!isPacked);
  // Set before the counting below for the same reason: getCurrentDevice requires a packed tensor.
  isPacked = true;
  const auto& empty = dynamic_cast<const EmptyContext&>(*he);
  empty.increaseOpCounter(isEncrypted() ? RunStats::C_LOAD : RunStats::P_LOAD, getChainIndex(),
                          getCurrentDevice().first, shape.getNumUsedTiles());
}

void TileTensor::printInfo(const std::string& title, std::ostream& out) const
{
  // The caller's stream may have its own number format, so it is saved here and restored on both
  // the normal and the throwing path.
  const std::ios_base::fmtflags flags = out.flags();
  const std::streamsize precision = out.precision();
  try {
    if (!title.empty())
      out << title << ": ";
    out << (isEncrypted() ? "[C]" : "[P]") << " ";
    if (isSleeping())
      out << "[sleep] ";
    out << shape;
    out << " tiles=" << getNumUsedTiles();
    out << " ci=" << getChainIndex();
    // The unit is 2^30 bytes: 1610612736 bytes print as 1.50 GB.
    out << " memory=" << std::fixed << std::setprecision(2)
        << static_cast<double>(getEstimatedMemoryUsageBytes()) / (1 << 30) << " GB";
    out.flags(flags);
    if (isPacked)
      out << " dev=" << PrintUtils::deviceToString(getCurrentDevice());
    else
      out << "[not packed]";
    out << std::endl;
  } catch (...) {
    out.flags(flags);
    out.precision(precision);
    throw;
  }
  out.precision(precision);
}

// Accepts a null pointer, which a member call to printInfo could not, and prints a placeholder for
// it.
void TileTensor::printTtInfo(const std::shared_ptr<const TileTensor>& tt, const std::string& title, std::ostream& out)
{
  if (tt) {
    tt->printInfo(title, out);
    return;
  }
  if (!title.empty())
    out << title << ": ";
  out << " not initialized" << std::endl;
}

} // namespace orvane
