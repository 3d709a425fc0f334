/*
 * Turns plain tensors into encoded or encrypted tiles and back again. On the way in,
 * prepareEncoding checks the shape against the tensor and completes it. Each tile's slot vector is
 * then filled from a slot table or a TTIterator walk, and the shared Encoder encodes it. The way
 * back walks the same layout, copying slots to original positions. New tiles are built in a
 * separate array and swapped into the destination after the loop, so a throw midway leaves the
 * destination's old tiles in place. Complex-packed shapes take a side path that folds the values
 * into a complex tensor first and unpacks it after decoding.
 */
#include "math/tile/TTEncoder.h"

#include "hebase/AbstractEncoder.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/InternalFlags.h"
#include "hebase/utils/MemoryUtils.h"
#include "hebase/utils/OmpParallelFor.h"
#include "math/tensor/ComplexTensor.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/CircuitRecordingHooks.h"
#include "math/tile/GenericPackingUtils.h"
#include "math/tile/PTileTensor.h"
#include "math/tile/TTComplexPackUtils.h"
#include "math/tile/TTIterator.h"
#include "math/tile/TTTileMapping.h"
#include "math/tile/TTTileMappingRepository.h"

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>

namespace orvane {

namespace {

// Fills vals with the values of the iterator's tile: data[original position] in a used slot,
// 0 elsewhere. data holds the tensor in storage order. The walk writes every slot, so a vector
// reused from the previous tile needs no clearing.
template <class T>
void ttEncoderWalkTile(std::vector<T>& vals, const T* data, TTIterator& it, int tileIndex, int numSlots)
{
  vals.resize(numSlots);
  T* out = vals.data();
  // setTile puts the iterator on the first slot of the tile, so one iterator can serve tiles in
  // any order. The do loop handles that first slot before it advances.
  it.setTile(tileIndex);
  do {
    // The original position means something only in a used slot: past the valid range the iterator
    // leaves it at the last valid element. Reading data without the isUsed test would repeat that
    // element instead of writing 0. With one dimension of original size 5 in a tile of 8, slots 0
    // to 4 receive elements and slots 5 to 7 receive 0.
    out[it.getInternalPos()] = it.isUsed() ? data[it.getOriginalPos()] : T(0);
  } while (it.nextInTile());
}

// Refuses a tensor with fewer elements than the shape's original sizes hold.
template <class Tensor>
void ttEncoderCheckTensorSize(const Tensor& t, const TTShape& shape)
{
  // Only the element count is compared here, not the sizes per dimension; prepareEncoding does
  // that for whole-tensor encoding.
  if (t.size() < shape.getNumOriginalSlots())
    throw std::out_of_range("TTEncoder: the tensor has " + std::to_string(t.size()) + " elements, the shape " +
                            shape.toString() + " holds " + std::to_string(shape.getNumOriginalSlots()));
}

// Common body of both extractTileValues overloads, for real and complex values. It builds a new
// iterator per call, which suits a single tile; ttEncoderEncodeTiles keeps one per thread instead.
template <class T, class Tensor>
void ttEncoderExtract(std::vector<T>& vals, const Tensor& t, const TTShape& shape, int tileIndex,
                      const std::shared_ptr<const TTTileMapping>& mapping)
{
  vals.clear();
  if (mapping) {
    mapping->fillTile(vals, t, tileIndex);
    return;
  }
  // The walk reads through a raw pointer with no bounds check, so a short tensor has to be refused
  // before it starts.
  ttEncoderCheckTensorSize(t, shape);
  TTIterator it(shape);
  ttEncoderWalkTile(vals, &t.at(0), it, tileIndex, shape.getNumSlotsInTile());
}

// Multiplies the first mask.size() values by the mask's entries.
/// Records tile tileIndex of t as a cut of the tensor whose values id is valsId, through the
/// recording encoder behind encoder, at chainIndex (-1: the top chain index).
template <class Tensor>
void ttEncoderRecordCut(const Encoder& encoder, PTile& tile, const TTShape& shape, const Tensor& t, int valsId,
                        int tileIndex, int chainIndex)
{
  // A recorded cut names its tensor by id instead of carrying slot values, so the values need an
  // id before this point.
  always_assert(valsId != -1);
  const int ci = encoder.validateChainIndex(chainIndex);
  // The cast to a reference throws for a backend encoder that cannot record cuts, where a pointer
  // cast would yield null.
  dynamic_cast<const CircuitTileRecorder&>(encoder.getEncoder())
      .encodeWithMTile(tile.getImpl(), valsId, t, shape, tileIndex, ci);
}

// Works in place and expects vals to hold numSlots entries already. Values 4, 5, 6 with mask 1, 0
// become 4, 0, 6: slots beyond the mask keep their values, and an empty mask changes nothing. For
// complex values both parts are scaled.
template <class T>
void ttEncoderApplyMask(std::vector<T>& vals, const std::vector<int>& mask, int numSlots)
{
  // Without this limit the loop below would write past the end of vals.
  if (static_cast<int>(mask.size()) > numSlots)
    throw std::invalid_argument("TTEncoder.encode_one_tile: the mask has " + std::to_string(mask.size()) +
                                " entries, the tile " + std::to_string(numSlots) + " slots");
  for (size_t i = 0; i < mask.size(); ++i)
    vals[i] *= static_cast<double>(mask[i]);
}

// Encodes every tile of t in the completed layout (not complex packed) at chainIndex, on the run's
// threads: tile i into target(i, own), where own is a plaintext of the thread's own, then
// done(i, encoded) takes it. Every slot value comes from the mapping where there is one, from the
// tile iterator otherwise, and none on a debug-empty context (fillValues false).
template <class Target, class Done>
void ttEncoderEncodeTiles(const HeContext& he, const Encoder& encoder, const TTShape& completed, const DoubleTensor& t,
                          int chainIndex, const std::shared_ptr<const TTTileMapping>& mapping, bool fillValues,
                          Target target, Done done)
{
  // The size is checked once here, before the threads start, because the walk inside the loop does
  // not check it. Callers pass a mapping only together with fillValues true, since the loop body
  // tests the mapping first.
  if (fillValues && !mapping)
    ttEncoderCheckTensorSize(t, completed);
  const int numTiles = completed.getNumUsedTiles();
  const int numSlots = completed.getNumSlotsInTile();
  const double* data = fillValues ? &t.at(0) : nullptr;
  // One tile runs on the calling thread: a team for it costs more than the tile, and much more
  // when the cores are shared and the team's threads wait for their turn.
  if (numTiles > 1)
    MemoryUtils::requireRunThreads(numTiles);
  // A thread's working state: the iterator over the layout, the slot values, its own plaintext.
  struct Work
  {
    // Built on the thread's first walked tile, so runs that use a mapping or fill no values never
    // construct an iterator.
    std::optional<TTIterator> it;
    // Kept between tiles to reuse its memory. When no values are filled it stays empty, and the
    // encoder receives the empty vector.
    std::vector<double> vals;
    PTile own;
  };
  parallelForWithState(
      numTiles,
      [&] {
        return Work{std::nullopt, {}, PTile(he)};
      },
      [&](Work& w, int i) {
        if (mapping) {
          mapping->fillTile(w.vals, t, i);
        } else if (fillValues) {
          if (!w.it)
            w.it.emplace(completed);
          ttEncoderWalkTile(w.vals, data, *w.it, i, numSlots);
        }
        // target decides where the plaintext lives. encode returns the staging tile i, so the
        // result stays; encodeEncrypt returns the thread's own plaintext, which the next tile
        // overwrites.
        PTile& encoded = target(i, w.own);
        encoder.encode(encoded, w.vals, chainIndex);
        // done runs on the same thread before that thread takes another tile, so it must finish
        // with a plaintext held in own before returning.
        done(i, encoded);
      });
}

} // namespace

// he is the pointer used for access and for the identity test in checkOwnContext, while heOwner
// holds the ownership that keeps it valid. Copying a TTEncoder copies the pointer to the Encoder,
// not the Encoder itself.
TTEncoder::TTEncoder(const HeContext& heVal, LazyMode lazyModeVal)
    : he(&heVal), heOwner(heVal.getSharedOwner()), encoder(std::make_shared<Encoder>(heVal)), lazyMode(lazyModeVal)
{}

void TTEncoder::checkCanEncrypt() const
{
  if (lazyMode == LAZY_ENCODING)
    throw std::invalid_argument("A TTEncoder in LAZY_ENCODING mode cannot encrypt: its tensors keep raw values");
}

void TTEncoder::checkOwnContext(const TileTensor& operand) const
{
  // Contexts are compared by address, so two contexts built with equal settings still count as
  // different.
  if (&operand.getHeContext() != he)
    throw std::invalid_argument("operand belongs to another context: make both with the same HeContext object (encrypt "
                                "or encode the one with the context of the other)");
}

void TTEncoder::commitEncrypted(CTileTensor& res, const TTShape& shape, TileArray<CTile>& fresh, int chainIndex) const
{
  // Runs after every tile has been encrypted. The swap hands the previous tiles of res to fresh,
  // and they are released with the caller's array.
  res.shape = shape;
  res.tiles.swap(fresh);
  res.isPacked = true;
  // The chain index and mode are stored before sleep is called, and the tiles are already in place
  // by then, so res is fully described when it goes to sleep.
  if (lazyMode == LAZY_LOADING) {
    res.lazyChainIndex = chainIndex;
    res.lazyMode = LAZY_LOADING;
    res.sleep(true);
  }
}

// Works on a copy, so the caller's shape stays incomplete if it was. The number of dimensions is
// compared before the loop that reads one tensor size per shape dimension.
TTShape TTEncoder::prepareEncoding(const TTShape& shape, const DoubleTensor& t) const
{
  const int numDims = shape.getNumDims();
  if (numDims == 0)
    throw std::invalid_argument("Tile Tensor shape must be populated with at least one dimension");
  if (shape.getNumSlotsInTile() != he->slotCount())
    throw std::invalid_argument("Tile Tensor shape defines tiles with incompatible number of slots (" +
                                std::to_string(shape.getNumSlotsInTile()) + " slots, while " +
                                std::to_string(he->slotCount()) + " were expected)");
  if (shape.containsUnknownUnusedSlots())
    throw std::invalid_argument("Tile Tensor shape defines unknown unused slots");
  if (t.order() != numDims)
    throw std::invalid_argument("Values are of mismatched shape: received " + std::to_string(t.order()) +
                                " dimensions, expecting " + std::to_string(numDims) +
                                " dimensions: the values have "
                                "shape " +
                                t.getShapeAsString() + " and the tile tensor shape " +
                                shape.toString(VERBOSITY_REGULAR) + " has " + std::to_string(numDims) +
                                ". Give values of " + std::to_string(numDims) +
                                " dimensions (reshape them), or a shape of " + std::to_string(t.order()) +
                                (t.order() == 1 ? " tile size" : " tile sizes") + ", one per dimension of the values");
  const int numComplexPacked = shape.getNumComplexPackedDims();
  if (numComplexPacked > 0 && !he->getTraits().getSupportsComplexNumbers())
    shape.reportError("Cannot perform complex packing: complex numbers not supported by HE context", -1);
  if (numComplexPacked > 1)
    shape.reportError("Cannot encode with more than one complex packed dim", -1);
  // A dimension without an original size takes it from the tensor, and one that has a size must
  // agree. For a tensor of 5 by 8, an open first dimension becomes 5, a second dimension fixed at
  // 8 passes, and one fixed at 7 is refused.
  TTShape completed(shape);
  for (int i = 0; i < numDims; ++i) {
    TTDim& dim = completed.getDim(i);
    const int size = t.getDimSize(i);
    if (dim.isIncomplete())
      dim.setOriginalSize(size, false);
    else if (dim.getOriginalSize() != size)
      completed.reportError("Attempting to encode a tensor with shape " + t.getShapeAsString() +
                                " to a mismatching tile tensor shape. Dimension " + std::to_string(i) + " has size " +
                                std::to_string(size) + ", mismatching tile tensor shape dimension.",
                            i);
  }
  // The shape is validated as a whole only now, when every dimension has its original size.
  completed.validate();
  return completed;
}

void TTEncoder::encode(PTileTensor& res, const TTShape& shape, const DoubleTensor& t, int chainIndex) const
{
  TimerSection timer("TTEncoder::encode");
  const TTShape completed = prepareEncoding(shape, t);
  const int ci = encoder->validateChainIndex(chainIndex);
  checkOwnContext(res);
  // Zero or one is possible here, because prepareEncoding has refused more than one complex-packed
  // dimension.
  const bool complexPacked = completed.getNumComplexPackedDims() == 1;
  const bool fillValues = !he->getTraits().getIsDebugEmpty();
  // Tying the mapping to fillValues keeps it null when no slot values are wanted, as
  // ttEncoderEncodeTiles expects.
  const bool useMapping = fillValues && orvaneInternalFlags().useTileMappingRepository;

  // The complex-packed layout and its folded values.
  TTShape complexShape;
  // Both stay default-constructed and unused unless the shape is complex packed.
  ComplexTensor folded;
  if (complexPacked)
    TTComplexPackUtils::complexPackingPreprocessing(completed, t, complexShape, folded);
  // The slot table has to match the tensor it is applied to, so for complex packing it is looked
  // up for the folded layout and not for the completed shape.
  const TTShape& layout = complexPacked ? complexShape : completed;
  std::shared_ptr<const TTTileMapping> mapping;
  if (useMapping)
    mapping = TTTileMappingRepository::get().getTileMapping(layout);

  if (lazyMode == LAZY_ENCODING) {
    // Old raw values go first, so that a real tensor and a folded one are not held together;
    // decodeDouble asserts that just one is present.
    res.clearRawData();
    res.shape = completed;
    res.lazyChainIndex = ci;
    res.lazyMode = LAZY_ENCODING;
    if (complexPacked) {
      // The folded layout is stored beside the values, while res.shape keeps the completed shape.
      // decodeDouble reads that one to unpack them.
      res.rawDataComplexShape = complexShape;
      res.setRawDataComplex(folded);
      res.isRawDataComplex = true;
    } else {
      res.setRawData(t);
    }
    // Tiles from an earlier encoding would no longer match the new raw values, so they are
    // dropped, and isPacked is cleared below.
    res.tiles.clear();
    res.tileMapping = mapping;
    res.isPacked = false;
    return;
  }

  // NONE and LAZY_LOADING: the tiles are encoded now, into a staging tensor taken after the loop.
  PTileTensor staging(*he);
  // The staging array gets its full extent up front, so each thread can write its own tile without
  // resizing anything.
  staging.tiles.reset(completed.getExternalSizes(), PTile(*he));
  if (complexPacked) {
    TTComplexPackUtils::encodeComplex(staging, complexShape, *encoder, folded, ci, mapping, fillValues);
  } else {
    // Tiles are encoded straight into staging, each index going to a different tile, so nothing is
    // left for done to do.
    ttEncoderEncodeTiles(
        *he, *encoder, completed, t, ci, mapping, fillValues, [&](int i, PTile&) -> PTile& { return staging.tiles[i]; },
        [](int, PTile&) {});
  }
  res.shape = completed;
  res.tiles.swap(staging.tiles);
  res.isPacked = true;
  if (lazyMode == LAZY_LOADING) {
    res.lazyChainIndex = ci;
    res.lazyMode = LAZY_LOADING;
    // Comes last, after the shape, tiles and lazy fields of res are set, in the same order as in
    // commitEncrypted.
    res.sleep(true);
  }
}

void TTEncoder::encode(PTileTensor& res, const TTShape& shape, double value, int chainIndex) const
{
  // A single element with size 1 in every dimension, such as 1 by 1 by 1 for three dimensions,
  // gives the tensor the order prepareEncoding expects. Open dimensions become size 1, and a
  // dimension already fixed at another size is refused.
  DoubleTensor t(std::vector<int>(shape.getNumDims(), 1));
  t.init(std::vector<double>{value});
  encode(res, shape, t, chainIndex);
}

bool TTEncoder::recordsTileAsCut(const std::vector<int>& mask) const
{
  // A masked tile is not a plain cut of its tensor: it is recorded by its slot values, so that
  // the replay multiplies by the mask as the recording did.
  return he->getTraits().getIsCircuit() && orvaneInternalFlags().circuitEncodeWithMTile && mask.empty();
}

// Takes shape as given, without prepareEncoding, so the caller must pass a complete shape that
// fits t. A recorded cut returns before any slot value is computed.
void TTEncoder::encodeOneTile(PTile& tile, const TTShape& shape, const DoubleTensor& t, int valsId, int tileIndex,
                              const std::vector<int>& mask, int chainIndex,
                              const std::shared_ptr<const TTTileMapping>& mapping) const
{
  TimerSection timer("TTEncoder::encodeOneTile(DoubleTensor)");
  if (recordsTileAsCut(mask)) {
    ttEncoderRecordCut(*encoder, tile, shape, t, valsId, tileIndex, chainIndex);
    return;
  }
  std::vector<double> vals;
  // On a debug-empty context vals stays empty and the mask is skipped too, since applying it would
  // index into an empty vector. The mask's length is therefore not checked there.
  if (!he->getTraits().getIsDebugEmpty()) {
    extractTileValues(vals, t, shape, tileIndex, mapping);
    ttEncoderApplyMask(vals, mask, shape.getNumSlotsInTile());
  }
  encoder->encode(tile, vals, chainIndex);
}

// Follows the same steps as the real overload, for a tensor that is already folded into complex
// values.
void TTEncoder::encodeOneTile(PTile& tile, const TTShape& shape, const ComplexTensor& t, int valsId, int tileIndex,
                              const std::vector<int>& mask, int chainIndex,
                              const std::shared_ptr<const TTTileMapping>& mapping) const
{
  TimerSection timer("TTEncoder::encodeOneTile(ComplexTensor)");
  if (recordsTileAsCut(mask)) {
    ttEncoderRecordCut(*encoder, tile, shape, t, valsId, tileIndex, chainIndex);
    return;
  }
  std::vector<std::complex<double>> vals;
  if (!he->getTraits().getIsDebugEmpty()) {
    extractTileValues(vals, t, shape, tileIndex, mapping);
    ttEncoderApplyMask(vals, mask, shape.getNumSlotsInTile());
  }
  encoder->encode(tile, vals, chainIndex);
}

void TTEncoder::extractTileValues(std::vector<double>& vals, const DoubleTensor& t, const TTShape& shape, int tileIndex,
                                  const std::shared_ptr<const TTTileMapping>& mapping)
{
  ttEncoderExtract(vals, t, shape, tileIndex, mapping);
}

void TTEncoder::extractTileValues(std::vector<std::complex<double>>& vals, const ComplexTensor& t, const TTShape& shape,
                                  int tileIndex, const std::shared_ptr<const TTTileMapping>& mapping)
{
  ttEncoderExtract(vals, t, shape, tileIndex, mapping);
}

DoubleTensor TTEncoder::decodeDouble(const PTileTensor& src) const
{
  TimerSection timer("TTEncoder::decodeDouble");
  checkOwnContext(src);
  // This test has to come before the isPacked test below: a lazily encoded tensor is marked not
  // packed, yet its raw values can be returned at once.
  if (src.lazyMode == LAZY_ENCODING) {
    if (src.isRawDataComplex) {
      always_assert(src.rawDataComplex);
      always_assert(!src.rawData);
      // src.shape describes the tensor before folding, so it supplies the dimension, block size
      // and original size that unpack needs to restore the real values.
      const int d = src.shape.getComplexPackedDim();
      return src.rawDataComplex->unpack(d, TTComplexPackUtils::getPackingBlockSize(src.shape),
                                        src.shape.getDim(d).getOriginalSize());
    }
    always_assert(!src.rawDataComplex);
    always_assert(src.rawData);
    return *src.rawData;
  }
  if (!src.isPacked)
    throw std::runtime_error("Tile Tensor has not been encoded yet");
  src.shape.validate();
  const bool complexPacked = src.shape.getNumComplexPackedDims() > 0;
  // The tiles of a complex-packed tensor follow the folded layout, but src.shape keeps the
  // unfolded one, so the folded layout is derived again here.
  const TTShape layout =
      complexPacked ? TTComplexPackUtils::createPreprocessedShapeForComplexPacking(src.shape) : src.shape;
  const std::vector<int> sizes = layout.getOriginalSizes(false);
  const int numTiles = layout.getNumUsedTiles();

  // Each tile writes the elements it holds; in slot order, so the last duplicate stays.
  auto decodeInto = [&](auto* out, auto decodeTile) {
    // As in encoding, thread room is requested only when there are several tiles.
    if (numTiles > 1)
      MemoryUtils::requireRunThreads(numTiles);
    parallelForWithState(
        numTiles, [] { return std::optional<TTIterator>(); },
        [&](std::optional<TTIterator>& it, int i) {
          const auto vals = decodeTile(src.tiles[i]);
          if (vals.empty()) // a debug-empty context decodes no values
            return;
          if (!it)
            it.emplace(layout);
          it->setTile(i);
          // nextUsedInTile moves on from the current slot, so the first one is tested separately.
          // Where valid slots form a prefix along each dimension, an unused first slot means that
          // the tile holds no element.
          if (!it->isUsed())
            return;
          do {
            // The target position is not bounds-checked, as out is sized from the same layout; the
            // at call throws if the decoded vector is shorter than the tile.
            out[it->getOriginalPos()] = vals.at(it->getInternalPos());
          } while (it->nextUsedInTile());
        });
  };
  if (!complexPacked) {
    DoubleTensor res(sizes);
    decodeInto(&res.at(0), [this](const PTile& p) { return encoder->decodeDouble(p); });
    return res;
  }
  // The complex path decodes into a folded tensor of the layout's sizes, then unpacks it just as
  // the raw complex values are unpacked above.
  ComplexTensor folded(sizes);
  decodeInto(&folded.at(0), [this](const PTile& p) { return encoder->decodeComplex(p); });
  const int d = src.shape.getComplexPackedDim();
  return folded.unpack(d, TTComplexPackUtils::getPackingBlockSize(src.shape), src.shape.getDim(d).getOriginalSize());
}

void TTEncoder::encrypt(CTileTensor& res, const PTileTensor& src) const
{
  TimerSection timer("TTEncoder::encrypt");
  checkCanEncrypt();
  src.validatePacked();
  checkOwnContext(res);
  checkOwnContext(src);
  // Encrypting into a separate array leaves res unchanged if a tile fails partway.
  TileArray<CTile> fresh;
  fresh.reset(src.tiles.getExtents(), CTile(*he));
  detail::runTileLoop(fresh.size(), true, [&](int i) { encoder->encrypt(fresh[i], src.tiles[i]); });
  // The chain index of src is passed on so that a res put to sleep remembers the level of its
  // tiles.
  commitEncrypted(res, src.shape, fresh, src.getChainIndex());
}

void TTEncoder::decrypt(PTileTensor& res, const CTileTensor& src) const
{
  TimerSection timer("TTEncoder::decrypt");
  src.validatePacked();
  checkOwnContext(res);
  checkOwnContext(src);
  TileArray<PTile> fresh;
  fresh.reset(src.tiles.getExtents(), PTile(*he));
  detail::runTileLoop(fresh.size(), true, [&](int i) { encoder->decrypt(fresh[i], src.tiles[i]); });
  // The result stays awake with its tiles in memory, whatever this encoder's lazy mode: no sleep
  // follows here, unlike in encrypt.
  res.shape = src.shape;
  res.tiles.swap(fresh);
  res.isPacked = true;
}

void TTEncoder::encodeEncrypt(CTileTensor& res, const TTShape& shape, const DoubleTensor& t, int chainIndex) const
{
  checkCanEncrypt();
  const TTShape completed = prepareEncoding(shape, t);
  if (completed.getNumComplexPackedDims() == 1) {
    // The copy shares the Encoder but runs in mode NONE, so the intermediate plaintext tensor is
    // packed and awake when encrypt reads it. encrypt is then called on this object, so its own
    // lazy mode applies to res.
    TTEncoder plainEncoder(*this);
    plainEncoder.lazyMode = NONE;
    PTileTensor plain(*he);
    plainEncoder.encode(plain, shape, t, chainIndex);
    encrypt(res, plain);
    return;
  }
  // Each thread encrypts a tile as soon as it has encoded it: the plaintexts of all the tiles would
  // take half the ciphertexts' memory again at once.
  TimerSection timer("TTEncoder::encodeEncrypt");
  const int ci = encoder->validateChainIndex(chainIndex);
  checkOwnContext(res);
  const bool fillValues = !he->getTraits().getIsDebugEmpty();
  std::shared_ptr<const TTTileMapping> mapping;
  if (fillValues && orvaneInternalFlags().useTileMappingRepository)
    mapping = TTTileMappingRepository::get().getTileMapping(completed);
  TileArray<CTile> fresh;
  fresh.reset(completed.getExternalSizes(), CTile(*he));
  // The target lambda ignores the index and returns the thread's own plaintext. The done lambda
  // encrypts it into tile i straight away, which frees the plaintext for the next tile.
  ttEncoderEncodeTiles(
      *he, *encoder, completed, t, ci, mapping, fillValues, [](int, PTile& own) -> PTile& { return own; },
      [&](int i, PTile& encoded) { encoder->encrypt(fresh[i], encoded); });
  commitEncrypted(res, completed, fresh, ci);
}

void TTEncoder::encodeEncrypt(CTileTensor& res, const TTShape& shape, double value, int chainIndex) const
{
  checkCanEncrypt();
  // Mode NONE matters here as well: under LAZY_LOADING the temporary would be put to sleep before
  // encrypt could read it.
  TTEncoder plainEncoder(*this);
  plainEncoder.lazyMode = NONE;
  PTileTensor plain(*he);
  plainEncoder.encode(plain, shape, value, chainIndex);
  encrypt(res, plain);
}

void TTEncoder::encodeEncryptGenericPacking(CTileTensor& res, const DoubleTensor& t,
                                            const GenericPackingConfig& config) const
{
  // The layout is chosen from the tensor's dimensions and the context's slot count, so the
  // resulting tiles fit this context.
  const TTShape shape = GenericPackingUtils::getShape(t.getShape(), config, he->slotCount());
  encodeEncrypt(res, shape, t, GenericPackingUtils::getChainIndex(*he));
}

DoubleTensor TTEncoder::decryptDecodeDouble(const CTileTensor& src) const
{
  PTileTensor plain(*he);
  decrypt(plain, src);
  return decodeDouble(plain);
}

double TTEncoder::assertEquals(const CTileTensor& c, const std::string& title, const DoubleTensor& expected, double eps,
                               bool percent) const
{
  const DoubleTensor actual = decryptDecodeDouble(c);
  // Tested before the shapes, so an expected tensor with too many elements gets the size message
  // rather than the shape message.
  if (expected.size() > actual.size())
    throw std::runtime_error("Size of expected values vector is bigger than size of cipher");
  if (c.getShape().getOriginalSizes(false) != expected.getShape())
    throw std::runtime_error("Mismatching original shapes: tile tensor=" + c.getShape().toString(VERBOSITY_REGULAR) +
                             " expected: " + expected.getShapeAsString());
  // The slot comparison of the HE layer: a NaN or an infinity on either side fails with its position.
  const std::vector<double> a = actual.getFlattened();
  const std::vector<double> e = expected.getFlattened();
  // The helper compares complex vectors, so both real vectors are widened with zero imaginary
  // parts.
  return encoder->getEncoder().assertEqualsHelper(title, std::vector<std::complex<double>>(a.begin(), a.end()),
                                                  std::vector<std::complex<double>>(e.begin(), e.end()), eps, percent);
}

double TTEncoder::testMse(const CTileTensor& c, const DoubleTensor& expected, const std::string& title,
                          double eps) const
{
  return decryptDecodeDouble(c).testMse(expected, title, eps);
}

} // namespace orvane
