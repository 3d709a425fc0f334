/*
 * Turns a convolution's plain filters and biases into tile tensors and hands out filter tiles
 * ready for multiplication, masked where needed. The constructor finalizes the configuration,
 * places the plain values into the derived layouts by a dim mapping, then encodes or encrypts
 * them. In the tile loop, getFiltersExternalIterator picks the filter tiles for an input tile and
 * getMaskedFilterTile delivers each one, either from the stored tensor or through getOnTheFlyTile.
 * The latter shares a mutex-guarded cache between threads, so initCache must come before the loop
 * and clearCache after it. Loading builds and checks new tensors before it replaces the current
 * state.
 */
#include "math/algorithms/TTConvFilters.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/mockup/TrackingPlaintext.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/InternalFlags.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/SaveableHeader.h"
#include "math/algorithms/TTInterleavedTileMask.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tensor/GeneralRemapIteratorTarget.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/PTileTensor.h"
#include "math/tile/TTEncoder.h"

#include <algorithm>
#include <cctype>
#include <complex>
#include <stdexcept>
#include <typeinfo>

namespace orvane {

namespace {

// convFiltersLoadTileTensor loads a saved tile tensor of any kind.
std::shared_ptr<TileTensor> convFiltersLoadTileTensor(const HeContext& he, std::istream& stream)
{
  // The saved object may be of any registered class, so the cast decides whether it is a tile
  // tensor; if not, the error names the class that was found.
  std::shared_ptr<Saveable> obj = Saveable::load(he, stream);
  auto res = std::dynamic_pointer_cast<TileTensor>(obj);
  if (!res)
    throw std::runtime_error(SaveableHeader::describeUnexpectedPart("TileTensor", obj->getClassNameImpl()));
  return res;
}

// convFiltersLoadError returns the refusal of loaded tensors that do not match the configuration.
std::runtime_error convFiltersLoadError(const std::string& what)
{
  return std::runtime_error(std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(what[0])))) +
                            what.substr(1));
}

} // namespace

// Registration is a side effect of initializing this static member, so the loader is known under
// its name without an explicit call.
const bool TTConvFilters::loaderRegistered =
    Saveable::internalRegisterSaveable("TTConvFilters", &TTConvFilters::loadRegistered);

std::shared_ptr<Saveable> TTConvFilters::loadRegistered(const HeContext& he, const SaveableHeader& header,
                                                        std::istream& stream)
{
  // Plain new is used because std::make_shared cannot reach the private constructor. The header
  // has already been consumed by the caller, so only the rest is read here.
  std::shared_ptr<TTConvFilters> res(new TTConvFilters(he));
  res->loadAfterLoadingHeader(stream, header);
  return res;
}

TTConvFilters::TTConvFilters(const HeContext& he) : config(he) {}

TTConvFilters::TTConvFilters(const TTConvConfig& configVal, const DoubleTensor* plainFilters,
                             const DoubleTensor* plainBiases)
    : config(configVal)
{
  // Must come first: the presence of filterShape and biasShape, tested next, and the layouts used
  // for encoding are read from the finalized configuration.
  config.finalize();
  always_assert((plainFilters != nullptr) == config.filterShape.has_value());
  always_assert((plainBiases != nullptr) == config.biasShape.has_value());
  // Refused early because getOnTheFlyTile can only hand out plaintext tiles.
  if (plainFilters != nullptr && config.encodeOnTheFly && config.encrypted)
    throw std::invalid_argument("Filters encoded on the fly must be plaintext: the configuration encrypts them");
  if (plainFilters != nullptr) {
    // Entry i lists the layout dims that plain dim i goes to. The layout puts filter rows and
    // columns first, so input dim d sits at d + 2. With channelDims {2} and filtersDim 3 the
    // mapping becomes {0}, {1}, {4}, {5}.
    std::vector<std::vector<int>> mapping{{0}, {1}, {}, {}};
    for (int c : config.channelDims)
      mapping[2].push_back(c + 2);
    if (config.filtersDim >= 0)
      mapping[3].push_back(config.filtersDim + 2);
    filters = encodeMappedConditionalEncrypt(config.encrypted, *config.filterShape, *plainFilters, mapping,
                                             config.filtersChainIndex, config.getLazyLoadFileInUse(false));
    onesMask.assign(config.getHeContext().slotCount(), 1);
  }
  if (plainBiases != nullptr) {
    std::vector<std::vector<int>> mapping;
    const TTShape split = splitBiasShapeAndMapping(mapping);
    biases = encodeMappedConditionalEncrypt(config.encrypted, split, *plainBiases, mapping, config.biasesChainIndex,
                                            config.getLazyLoadFileInUse(true));
  }
}

TTConvFilters::~TTConvFilters() = default;

// Splits a copy of the bias layout for the internal strides and fills mapping for the one dim of
// the plain biases. Splitting renumbers dims, so targets are looked up in the returned map, not
// used directly. When summing over channels the biases follow the filters dim, otherwise the
// channel dims; summing without a filters dim leaves the entry empty.
TTShape TTConvFilters::splitBiasShapeAndMapping(std::vector<std::vector<int>>& mapping) const
{
  TTShape split = *config.biasShape;
  std::map<int, int> m = config.splitShapeDueToInternalStrides(split);
  mapping.assign(1, {});
  if (config.sumOverChannels) {
    if (config.filtersDim >= 0)
      mapping[0].push_back(m.at(config.filtersDim));
  } else {
    for (int c : config.channelDims)
      mapping[0].push_back(m.at(c));
  }
  return split;
}

// ---- Encoding ----

std::shared_ptr<TileTensor>
TTConvFilters::encodeMappedConditionalEncrypt(bool encrypt, const TTShape& shape, const DoubleTensor& plain,
                                              const std::vector<std::vector<int>>& dimsMapping, int chainIndex,
                                              const std::string& lazyLoadFile) const
{
  // The target has the layout's full original size, and only the mapped positions are written.
  // With the mapping {0}, {1}, {4}, {5}, plain element (1, 2, 5, 7) lands at index 1, 2, 5 and 7
  // of dims 0, 1, 4 and 5, and at 0 in the dims between.
  DoubleTensor placed(shape.getOriginalSizes());
  TensorIterator source(plain.getShape(), true);
  TensorIterator target(placed.getShape(), true);
  GeneralRemapIteratorTarget remap(target, dimsMapping);
  // Sizes are checked before the walk, since the loop indexes the target without further tests of
  // its own.
  remap.validate(plain.getShape());
  // Ties the target to the source, so that source.next() also moves the target through the remap.
  source.setTarget(remap);
  do
    placed.at(target.getPos()) = plain.at(source.getPos());
  while (source.next());
  return encodeConditionalEncrypt(encrypt, shape, placed, chainIndex, lazyLoadFile);
}

std::shared_ptr<TileTensor> TTConvFilters::encodeConditionalEncrypt(bool encrypt, const TTShape& shape,
                                                                    const DoubleTensor& values, int chainIndex,
                                                                    const std::string& lazyLoadFile) const
{
  const TTEncoder encoder(config.getHeContext(), config.lazyMode);
  // With this flag set, the encoder's default device becomes the CPU before any tile is encoded.
  if (orvaneInternalFlags().lazyGpu)
    encoder.getEncoder().setDefaultDevice(DEVICE_CPU, 0);
  if (encrypt) {
    auto res = std::make_shared<CTileTensor>(config.getHeContext());
    // The file is set before encoding, so the tensor already knows it when its tiles are made in
    // the configured lazy mode.
    res->setLazyLoadFile(lazyLoadFile);
    encoder.encodeEncrypt(*res, shape, values, chainIndex);
    return res;
  }
  auto res = std::make_shared<PTileTensor>(config.getHeContext());
  res->setLazyLoadFile(lazyLoadFile);
  encoder.encode(*res, shape, values, chainIndex);
  return res;
}

// ---- Masked filter tiles ----

bool TTConvFilters::allZeroes(const std::vector<int>& values)
{
  return std::all_of(values.begin(), values.end(), [](int v) { return v == 0; });
}

bool TTConvFilters::isDebugEmpty() const { return config.getHeContext().getTraits().getIsDebugEmpty(); }

std::unique_ptr<PTile> TTConvFilters::encodeMask(const std::vector<int>& mask, int chainIndex) const
{
  auto res = std::make_unique<PTile>(config.getHeContext());
  Encoder(config.getHeContext()).encode(*res, mask, chainIndex);
  return res;
}

// A ciphertext is multiplied by the mask encoded at its own chain index. A plaintext is decoded,
// multiplied slot by slot and encoded again one index lower, so both kinds end at the same level:
// from chain index 5 to 4.
void TTConvFilters::multiplyFilterWithMask(Tile& filterTile, const std::vector<int>& mask) const
{
  const HeContext& he = config.getHeContext();
  if (auto* c = dynamic_cast<CTile*>(&filterTile)) {
    c->multiplyPlain(*encodeMask(mask, c->getChainIndex()));
    return;
  }
  auto* p = dynamic_cast<PTile*>(&filterTile);
  if (p == nullptr)
    throw std::runtime_error("Filter must be PTile ot CTile");
  const int chainIndex = p->getChainIndex();
  if (isDebugEmpty()) {
    // No values to mask: keep the chain index and the operation counts right.
    p->setChainIndex(chainIndex - 1);
    const auto& tracking = dynamic_cast<const TrackingPlaintext&>(p->getImpl());
    tracking.increaseOpCounter(RunStats::DECODE_DOUBLE);
    tracking.increaseOpCounter(RunStats::ENCODE);
    return;
  }
  const Encoder encoder(he);
  std::vector<std::complex<double>> values = encoder.decodeComplex(*p);
  // The loop below indexes mask by the tile's slots, so a shorter mask would be read past its end.
  if (values.size() != mask.size())
    throw std::runtime_error("InterleavedConvolution: sizes of mask (" + std::to_string(mask.size()) +
                             ") and filter tile (" + std::to_string(values.size()) + ") are different");
  for (size_t i = 0; i < values.size(); ++i)
    values[i] *= static_cast<double>(mask[i]);
  // Writes back into the same tile, replacing its values; callers therefore pass a clone, not the
  // stored tile.
  encoder.encode(*p, values, chainIndex - 1);
}

bool TTConvFilters::requiresMultiplication(const TTShape& inputShape) const
{
  return config.needMasks(inputShape) || filters != nullptr;
}

TensorIterator TTConvFilters::getFiltersExternalIterator(const TensorIterator& inputTileIterator) const
{
  // Without filters there are no tiles to walk, only window positions: filter sizes 3 and 3 give 9
  // steps.
  if (!filters)
    return TensorIterator({config.imageDims[0].filterSize, config.imageDims[1].filterSize}, false);
  const TTShape& fs = *config.filterShape;
  TensorIterator res(fs.getExternalSizes(), true);
  const std::vector<int>& inputIndices = inputTileIterator.getIndices();
  // Pins every dim along which input and filter tiles must correspond. The filters dim stays free,
  // so all filters are visited, and a dim with a single external tile needs no pinning. For
  // example, with filter external sizes 3, 3, 1, 1, 4 and input tile index 2 along dim 2, the last
  // entry is fixed at 2 and 9 tiles remain.
  for (int i = 0; i < static_cast<int>(inputIndices.size()); ++i)
    if (i != config.filtersDim && fs.getDim(i + 2).getExternalSize() != 1)
      res.clamp(i + 2, inputIndices[i]);
  return res;
}

// Null has two meanings, told apart by allZero: false means no product is needed, true means the
// contribution vanishes. The caller deletes the tile only if owned is set; other tiles belong to
// the stored tensor or the cache.
const Tile* TTConvFilters::getMaskedFilterTile(bool& allZero, bool& owned, int chainIndex, int filterIndex,
                                               const TTInterleavedTileMask& mask, int rowOffset, int colOffset,
                                               bool useMask, int outputTileIndex) const
{
  // Both flags are cleared here for every path; getOnTheFlyTile only ever sets them and relies on
  // this.
  allZero = false;
  owned = false;
  if (!filters) {
    if (!useMask)
      return nullptr;
    if (isDebugEmpty()) {
      owned = true;
      return encodeMask(onesMask, chainIndex).release();
    }
    // Without filters the encoded mask itself serves as the tile, at the chain index the caller
    // asked for.
    std::vector<int> m;
    mask.genMask(m, rowOffset, colOffset, outputTileIndex);
    if (allZeroes(m)) {
      allZero = true;
      return nullptr;
    }
    owned = true;
    return encodeMask(m, chainIndex).release();
  }
  if (config.encodeOnTheFly)
    return getOnTheFlyTile(allZero, owned, filterIndex, mask, rowOffset, colOffset, useMask, outputTileIndex);
  const Tile& stored = filters->getTileByFlatIndex(filterIndex);
  if (!useMask)
    return &stored;
  // Masking changes the tile in place, so it works on a copy; the stored tile is shared by other
  // positions and threads.
  std::unique_ptr<Tile> clone(stored.cloneRaw());
  if (isDebugEmpty()) {
    multiplyFilterWithMask(*clone, onesMask);
    owned = true;
    return clone.release();
  }
  std::vector<int> m;
  // False from genMask marks a mask of ones. Skipping the decode and encode saves work, while
  // reducing the chain index keeps the tile level with its masked neighbours.
  if (!mask.genMask(m, rowOffset, colOffset, outputTileIndex)) {
    // A mask of ones: no product, but the tile must sit where a masked one would.
    clone->reduceChainIndex();
  } else if (allZeroes(m)) {
    allZero = true;
    return nullptr;
  } else {
    multiplyFilterWithMask(*clone, m);
  }
  owned = true;
  return clone.release();
}

// Encodes the tile when it is asked for, with the mask already applied. Unmasked tiles with an
// index below the capacity are cached and stay owned by the cache; the rest are handed to the
// caller. With capacity 1000, index 999 is cached and index 1000 is encoded anew on each request.
const Tile* TTConvFilters::getOnTheFlyTile(bool& allZero, bool& owned, int filterIndex,
                                           const TTInterleavedTileMask& mask, int rowOffset, int colOffset,
                                           bool useMask, int outputTileIndex) const
{
  const bool cached = !useMask && filterIndex < filterCacheCapacity;
  if (cached) {
    // The lock is held only for the lookup, so threads can encode different tiles at the same
    // time. The price is that two of them may encode the same tile. The at() call throws if
    // initCache has not sized the cache.
    std::lock_guard<std::mutex> lock(filterCacheMutex);
    if (filterCache.at(filterIndex))
      return filterCache[filterIndex].get();
  }
  // Stays empty when no mask is used, and is passed on like that.
  std::vector<int> m;
  if (useMask) {
    mask.genMask(m, rowOffset, colOffset, outputTileIndex);
    if (allZeroes(m)) {
      allZero = true;
      return nullptr;
    }
  }
  std::unique_ptr<Tile> tile = filters->getTileByFlatIndexLazy(filterIndex, m);
  // The type is tested while the unique_ptr still owns the tile, so the throw frees it and the
  // static_cast after release is sound.
  if (dynamic_cast<PTile*>(tile.get()) == nullptr)
    throw std::runtime_error("Filter must be PTile ot CTile");
  std::unique_ptr<PTile> plain(static_cast<PTile*>(tile.release()));
  if (!cached) {
    owned = true;
    return plain.release();
  }
  std::lock_guard<std::mutex> lock(filterCacheMutex);
  // Another thread may have stored the same tile meanwhile: keep that one, free this one.
  if (!filterCache[filterIndex])
    filterCache[filterIndex] = std::move(plain);
  // The pointer outlives the lock because the cache is not resized during the loop; it is valid
  // until the cache is cleared.
  return filterCache[filterIndex].get();
}

// Fills the cache with null entries, which getOnTheFlyTile takes as not yet encoded. No lock is
// taken, so it must not run while tiles are being requested.
void TTConvFilters::initCache() const
{
  if (filterCacheCapacity == 0 || !config.encodeOnTheFly)
    return;
  filterCache.clear();
  filterCache.resize(filterCacheCapacity);
}

// Frees the cached tiles without a lock: call it only once no thread uses a pointer obtained from
// the cache.
void TTConvFilters::clearCache() const
{
  if (filterCacheCapacity == 0 || !config.encodeOnTheFly)
    return;
  filterCache.clear();
}

// ---- Lazy modes ----

void TTConvFilters::wakeup()
{
  // Filters encoded on the fly are left out, as their tiles are produced one by one through
  // getTileByFlatIndexLazy.
  if (filters && !config.encodeOnTheFly)
    filters->wakeup();
  if (biases)
    biases->wakeup();
}

void TTConvFilters::sleep()
{
  if (filters && !config.encodeOnTheFly)
    filters->sleep(false);
  if (biases)
    biases->sleep(false);
}

// ---- Printing and persistence ----

void TTConvFilters::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "", title);
  out << std::endl;
  if (filters)
    filters->debugPrint("Filters", verbosity, out);
  else
    out << "No filters" << std::endl;
  if (biases)
    biases->debugPrint("Biases", verbosity, out);
  else
    out << "No Biases" << std::endl;
}

int TTConvFilters::getContextId() const { return config.getHeContext().getContextId(); }

// Each presence byte comes right before its tensor, and loadImpl reads the parts in this same
// order: configuration, filters, biases.
void TTConvFilters::saveImpl(std::ostream& stream) const
{
  config.save(stream);
  BinIoUtils::writeBool(stream, filters != nullptr);
  if (filters)
    filters->save(stream);
  BinIoUtils::writeBool(stream, biases != nullptr);
  if (biases)
    biases->save(stream);
}

// All reads and checks work on locals, and the members are replaced only after the last check.
void TTConvFilters::loadImpl(std::istream& stream)
{
  const HeContext& he = config.getHeContext();
  TTConvConfig newConfig(he);
  newConfig.load(stream);
  std::shared_ptr<TileTensor> newFilters;
  std::shared_ptr<TileTensor> newBiases;
  if (BinIoUtils::readBool(stream))
    newFilters = convFiltersLoadTileTensor(he, stream);
  if (!stream)
    throw convFiltersLoadError("unexpected end of stream");
  if (BinIoUtils::readBool(stream))
    newBiases = convFiltersLoadTileTensor(he, stream);
  if (!stream)
    throw convFiltersLoadError("unexpected end of stream");

  // Applies the constructor's rule to loaded data: a tensor exists exactly when the configuration
  // has a layout for it. The dereferences of filterShape and biasShape below depend on this.
  if ((newFilters != nullptr) != newConfig.filterShape.has_value())
    throw convFiltersLoadError("filters present or missing against the configuration");
  if ((newBiases != nullptr) != newConfig.biasShape.has_value())
    throw convFiltersLoadError("biases present or missing against the configuration");
  if (newFilters && newConfig.encodeOnTheFly && newConfig.encrypted)
    throw convFiltersLoadError("filters encoded on the fly must be plaintext");
  if (newFilters) {
    if (newFilters->isEncrypted() != newConfig.encrypted)
      throw convFiltersLoadError("the filters' kind (encrypted or plaintext) does not match the configuration");
    if (newFilters->getShape() != *newConfig.filterShape)
      throw convFiltersLoadError("the filters' shape " + newFilters->getShape().toString() +
                                 " does not match the configured " + newConfig.filterShape->toString());
  }
  if (newBiases) {
    // Biases are stored in the split layout, so the configured one is split the same way before
    // comparing. Without this, valid biases would be refused whenever the split changes the
    // layout.
    TTShape split = *newConfig.biasShape;
    newConfig.splitShapeDueToInternalStrides(split);
    if (newBiases->getShape() != split)
      throw convFiltersLoadError("the biases' shape " + newBiases->getShape().toString() +
                                 " does not match the configured " + split.toString());
  }
  config = newConfig;
  filters = std::move(newFilters);
  biases = std::move(newBiases);
  onesMask.clear();
  // Cached tiles are keyed by index alone, so those of the former filters would otherwise be
  // served for the new ones.
  std::lock_guard<std::mutex> lock(filterCacheMutex);
  filterCache.clear();
}

} // namespace orvane
