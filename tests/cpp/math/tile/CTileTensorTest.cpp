/*
 * Exercises encrypted tile tensors end to end: plain counting values are encrypted under a tile
 * shape, the tensor is copied, moved, saved, put to sleep, bootstrapped or re-encrypted, and the
 * decrypted result is compared with the plain values. The persistence tests take the content out
 * of a saved form, edit it, seal it again and load it, and a target's old value must survive a
 * failed load. Operation counters of the context are read where the number of saves, decryptions
 * or bootstraps matters. The lazyGpu flag and the timer tree are shared by the whole process, so
 * one test restores the flag and another compares only differences in a section's count.
 */
#include "common/SavedForms.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/InternalFlags.h"
#include "hebase/utils/OrvaneTimer.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/EncryptedData.h"
#include "math/tile/PTileTensor.h"
#include "math/tile/TTEncoder.h"
#include "math/tile/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <complex>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::ctile_tensor_test {

using test::countingTensor;
using test::errorOf;
using test::savedContent;
using test::sealedForm;
using test::shapeErrorText;
using test::tileEmpty;
using test::tileMockup;
using test::TileTempDir;

// A complete shape of the given original sizes and tile sizes.
TTShape completeShape(const std::vector<int>& originalSizes, const std::vector<int>& tileSizes)
{
  // Tile sizes alone make an incomplete shape, which the tensor constructor refuses; the original
  // sizes complete it.
  TTShape s(tileSizes);
  s.setOriginalSizes(originalSizes);
  return s;
}

// Returns a packed tensor encrypting countingTensor(sizes) by tile sizes tileSizes.
CTileTensor encryptedCounting(const HeContext& he, const std::vector<int>& sizes, const std::vector<int>& tileSizes,
                              int chainIndex = -1, LazyMode mode = NONE)
{
  CTileTensor res(he);
  // The shape passed in has tile sizes only; the original sizes come from the plain tensor. With
  // LAZY_LOADING the result comes back asleep.
  TTEncoder(he, mode).encodeEncrypt(res, TTShape(tileSizes), countingTensor(sizes), chainIndex);
  return res;
}

// The result is the sealed form that load expects. Tests that edit it first take the content out
// with savedContent and close it again with sealedForm.
std::string bytesOf(const Saveable& obj)
{
  std::ostringstream out(std::ios::binary);
  obj.save(out);
  return out.str();
}

// Exceptions of load pass through to the caller, which the refusal tests rely on.
void loadBytes(Saveable& obj, const std::string& bytes)
{
  std::istringstream in(bytes, std::ios::binary);
  obj.load(in);
}

// ---------------------------------------------------------------- tiles and factories

TEST(CTileTensorTest, TileIndexes)
{
  auto he = tileMockup();
  struct Case
  {
    TTShape shape;
    std::vector<int> indices;
    int64_t flat;        // expected flat index, or -1 when refused
    std::string message; // the refusal
  };
  // Flat indexes run along the first dimension fastest: (1, 2) is 1 + 2 * 2 = 5. Trailing indices
  // may be left out only where the external size is 1, so {1, 2} is accepted and {1} is not,
  // because dim 1 has 3 tiles.
  const TTShape shape231 = completeShape({8, 12, 1}, {4, 4, 1}); // external sizes (2, 3, 1)
  const TTShape shape41 = completeShape({16, 1}, {4, 4});        // external sizes (4, 1)
  const std::vector<Case> cases = {
      {shape231, {1, 2}, 5, ""},
      {shape231, {1, 2, 0}, 5, ""},
      {shape231, {1}, -1, "Accessing a tensor with 1 indices, but the tensor has additional non-trivial dimensions"},
      {shape231, {}, -1, "Accessing a tensor with 0 indices, but the tensor has additional non-trivial dimensions"},
      {shape231, {1, 2, 0, 0}, -1, "Accessing a tensor with too many indices: 4"},
      {shape231, {2, 0}, -1, "Accessing a tensor with illegal tile index 2"},
      {shape41, {3}, 3, ""},
      {shape41, {4}, -1, "Accessing order 1 tensor with illegal tile index 4"},
  };
  for (const Case& c : cases) {
    CTileTensor t(*he, c.shape);
    SCOPED_TRACE(c.shape.toString());
    if (c.flat >= 0) {
      EXPECT_EQ(t.tileIndsToFlatInd(c.indices), c.flat);
      // Compares addresses: both accessors must reach the same stored tile, not two equal copies.
      EXPECT_EQ(t.getTileImpl(c.indices), &t.getTileByFlatIndexImpl(static_cast<int>(c.flat)));
    } else {
      EXPECT_EQ(shapeErrorText([&] { t.tileIndsToFlatInd(c.indices); }), c.message);
    }
  }
}

TEST(CTileTensorTest, ConstructionAndFactories)
{
  auto he = tileMockup();
  CTileTensor t(*he, completeShape({12, 8}, {4, 4})); // external sizes (3, 2)
  EXPECT_EQ(t.getTilesExtents(), (std::vector<int>{3, 2}));
  // There are 3 tiles along dim 0, so a step along dim 1 skips 3 tiles and (1, 1) is 1 + 3 = 4.
  EXPECT_EQ(t.getTilesStrides(), (std::vector<uint64_t>{1, 3}));
  // The constructor allocates the tiles but leaves them empty, and the tensor does not count as
  // packed until it is given ciphertexts.
  EXPECT_FALSE(t.getIsPacked());
  EXPECT_EQ(t.tileIndsToFlatInd({1, 1}), 4);
  for (int i = 0; i < 6; ++i)
    EXPECT_TRUE(t.getTileByFlatIndex(i).isEmpty());
  // The two values just outside the valid range 0 to 5.
  for (int bad : {-1, 6})
    EXPECT_EQ(shapeErrorText([&] { t.getTileByFlatIndex(bad); }),
              "Accessing tensor by an illegal flat index " + std::to_string(bad));
  EXPECT_EQ(shapeErrorText([&] { CTileTensor(*he, TTShape({4, 4})); }), "Object must have a complete shape");

  // Reinterpreting an original size keeps the tiles.
  CTileTensor packed = encryptedCounting(*he, {6, 5}, {4, 4});
  // Sizes 5 and 7 both need two tiles of 4, so the number of tiles still fits.
  packed.reinterpretOriginalSize(1, 7);
  EXPECT_EQ(packed.getShape().getOriginalSizes(), (std::vector<int>{6, 7}));
  EXPECT_EQ(shapeErrorText([&] { packed.reinterpretOriginalSize(2, 1); }), "Given dim 2 doesn't exists");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { t.reinterpretOriginalSize(0, 10); }),
            "This tile tensor has not been packed");

  // One tile: sizes above the tile size or known unused slots are refused; incomplete completes.
  CTile tile(*he);
  Encoder(*he).encodeEncrypt(tile, std::vector<double>{1, 2, 3, 4}, -1);
  TTShape tooLarge({4});
  tooLarge.setOriginalSizes({5});
  EXPECT_EQ(shapeErrorText([&] { CTileTensor::createSingleTile(*he, tooLarge, tile); }),
            "The original size of the given shape must not be greater than its tile size");
  // One of the 4 slots is unused, and this shape claims to know what it holds. A ready-made tile
  // gives no ground for that claim.
  TTShape knownUnused({4});
  knownUnused.setOriginalSizes({3});
  EXPECT_EQ(shapeErrorText([&] { CTileTensor::createSingleTile(*he, knownUnused, tile); }),
            "Unused slots must be unknown");
  // Duplication claims one value repeated over all 4 slots, while this tile holds 1, 2, 3, 4.
  TTShape duplicated({4});
  duplicated.getDim(0).setOriginalSize(1);
  duplicated.getDim(0).duplicate();
  EXPECT_EQ(shapeErrorText([&] { CTileTensor::createSingleTile(*he, duplicated, tile); }),
            "A shape without any duplicated slots is expected");
  // With no original sizes given, each dimension is taken as full, 4 of 4.
  const TTShape incomplete({4, 4});
  const CTileTensor single = CTileTensor::createSingleTile(*he, incomplete, tile);
  EXPECT_TRUE(single.getIsPacked());
  EXPECT_EQ(single.getShape().getOriginalSizes(), (std::vector<int>{4, 4}));
  EXPECT_TRUE(incomplete.isIncomplete()); // the caller's shape is not changed
  EXPECT_EQ(Encoder(*he).decryptDecodeDouble(single.getTileByFlatIndex(0))[2], 3);

  const TTShape four = completeShape({8, 8}, {4, 4});
  EXPECT_EQ(shapeErrorText([&] {
              CTileTensor::internalCreateFromCTileVector(*he, four, {tile, tile, tile});
            }),
            "Number of tiles in the given shape doesn't match the vector size. The given shape has 4 tiles. While "
            "the given vector is of size 3.");
  // The factory already marks the tensor as packed, so a second internalSetPacked must trip its
  // assertion.
  CTileTensor fromVector = CTileTensor::internalCreateFromCTileVector(*he, four, {tile, tile, tile, tile});
  EXPECT_TRUE(fromVector.getIsPacked());
  EXPECT_EQ(errorOf<assert_error>([&] { fromVector.internalSetPacked(); }).find("Assertion failed: !isPacked") !=
                std::string::npos,
            true);
}

TEST(CTileTensorTest, CopiesAreDeepAndMovesLeaveAnEmptyTensor)
{
  auto he = tileMockup();
  const TTEncoder enc(*he);
  CTileTensor src = encryptedCounting(*he, {6, 5}, {4, 4});
  const DoubleTensor expected = countingTensor({6, 5});

  CTileTensor copy(src);
  // Doubling the copy's first tile takes its first value from 1 to 2. If the two tensors shared
  // tiles, src would change as well.
  copy.getTileByFlatIndexImpl(0).multiplyScalar(2);
  EXPECT_EQ(enc.decryptDecodeDouble(src).getFlattened(), expected.getFlattened());
  EXPECT_EQ(enc.decryptDecodeDouble(copy).at(0), 2);

  CTileTensor assigned(*he);
  assigned = src;
  assigned = assigned; // self-assignment changes nothing
  EXPECT_EQ(enc.decryptDecodeDouble(assigned).getFlattened(), expected.getFlattened());

  // Moving leaves the source unpacked, without dimensions or tiles, so asking it for a chain index
  // gives the usual not-packed error.
  CTileTensor moved(std::move(copy));
  EXPECT_EQ(enc.decryptDecodeDouble(moved).at(0), 2);
  EXPECT_FALSE(copy.getIsPacked()); // NOLINT: the moved-from state is specified
  EXPECT_EQ(copy.getShape().getNumDims(), 0);
  EXPECT_EQ(copy.getTilesExtents().size(), 0u);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { copy.getChainIndex(); }), "This tile tensor has not been packed");

  CTileTensor moveAssigned(*he);
  moveAssigned = std::move(moved);
  EXPECT_EQ(enc.decryptDecodeDouble(moveAssigned).at(0), 2);
  EXPECT_FALSE(moved.getIsPacked()); // NOLINT
  EXPECT_EQ(moved.getShape().getNumDims(), 0);
}

TEST(CTileTensorTest, LazyTileCopies)
{
  auto he = tileMockup();
  const CTileTensor t = encryptedCounting(*he, {6, 5}, {4, 4});
  // The flag is shared by the whole process, so its value is kept here and put back at the end for
  // the tests that follow.
  const bool before = orvaneInternalFlags().lazyGpu;
  orvaneInternalFlags().lazyGpu = false;
  // The lazy accessor asserts that the flag is on, and a non-empty mask list is refused even then.
  EXPECT_THROW(t.getTileByFlatIndexLazy(0, {}), assert_error);
  orvaneInternalFlags().lazyGpu = true;
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { t.getTileByFlatIndexLazy(0, {1}); }), "Masks not supported");
  // The new tile is on the GPU while the tensor's own tile stays on the CPU. It comes back as the
  // base type Tile, hence the cast before decrypting.
  const std::unique_ptr<Tile> copy = t.getTileByFlatIndexLazy(1, {});
  EXPECT_EQ(copy->getCurrentDevice().first, DEVICE_GPU);
  EXPECT_EQ(t.getTileByFlatIndex(1).getCurrentDevice().first, DEVICE_CPU);
  EXPECT_EQ(Encoder(*he).decryptDecodeDouble(dynamic_cast<const CTile&>(*copy)),
            Encoder(*he).decryptDecodeDouble(t.getTileByFlatIndex(1)));
  orvaneInternalFlags().lazyGpu = before;
}

TEST(CTileTensorTest, TensorsAndEncodersKeepTheirContextAlive)
{
  std::shared_ptr<HeContext> he = tileMockup();
  // A weak pointer watches the context without keeping it alive, so once he is reset only the
  // tensors and the encoder can hold it.
  const std::weak_ptr<HeContext> weak = he;
  auto empty = std::make_unique<CTileTensor>(*he);
  auto plain = std::make_unique<PTileTensor>(*he);
  auto enc = std::make_unique<TTEncoder>(*he);
  he.reset();
  EXPECT_FALSE(weak.expired());
  CTileTensor c(enc->getHeContext());
  enc->encodeEncrypt(c, TTShape({4, 4}), countingTensor({3, 5}));
  EXPECT_EQ(enc->decryptDecodeDouble(c).getFlattened(), countingTensor({3, 5}).getFlattened());
  // The holders are let go one by one, with a check before each step. Replacing c reads the
  // context from empty, so empty has to be dropped after that; from then on c alone holds the
  // context.
  for (auto drop :
       std::vector<std::function<void()>>{[&] { enc.reset(); }, [&] { plain.reset(); },
                                          [&] { c = CTileTensor(empty->getHeContext()); }, [&] { empty.reset(); }}) {
    EXPECT_FALSE(weak.expired());
    drop();
  }
  // Giving c a tensor on a new context releases the last hold on the old one. The pointer returned
  // by tileMockup dies with this statement, and c keeps the new context alive.
  c = CTileTensor(*tileMockup());
  EXPECT_TRUE(weak.expired());
}

TEST(CTileTensorTest, FailingTileRaisesAfterTheLoop)
{
  auto he = test::tileBootstrappableMockup(16, 10, 8, 1);
  const Encoder tileEnc(*he);
  std::vector<CTile> tiles;
  // Tile 2 is at chain index 0, with no level left to drop, and stands between tiles that can be
  // reduced.
  for (int ci : {3, 3, 0, 3}) {
    CTile c(*he);
    tileEnc.encodeEncrypt(c, std::vector<double>{1, 2}, ci);
    tiles.push_back(c);
  }
  CTileTensor t = CTileTensor::internalCreateFromCTileVector(*he, completeShape({16, 4}, {4, 4}), tiles);
  // Tile 2 cannot go below chain index 0: its error arrives after the loop.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] {
              t.reduceChainIndex();
            }).rfind("CTile.reduce_chain_index needs 1 level, but its input is at chain index 0: ", 0),
            0U);
  // Now tile 2 holds no ciphertext at all, so bootstrapping a second tensor made from the vector
  // has to report the empty tile.
  tiles[2] = CTile(*he);
  CTileTensor withEmpty = CTileTensor::internalCreateFromCTileVector(*he, completeShape({16, 4}, {4, 4}), tiles);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { withEmpty.bootstrap(); }), "Ciphertext is empty.");
}

// ---------------------------------------------------------------- persistence

TEST(CTileTensorTest, SaveAndLoad)
{
  auto he = tileMockup();
  const TTEncoder enc(*he);
  // Chain index 7 is asked for explicitly, so the check after loading shows that the level travels
  // with the bytes.
  const CTileTensor src = encryptedCounting(*he, {6, 5}, {4, 4}, 7);
  CTileTensor loaded(*he);
  loadBytes(loaded, bytesOf(src));
  EXPECT_TRUE(loaded.getIsPacked());
  EXPECT_EQ(loaded.getShape(), src.getShape());
  EXPECT_EQ(loaded.getChainIndex(), 7);
  EXPECT_EQ(enc.decryptDecodeDouble(loaded).getFlattened(), countingTensor({6, 5}).getFlattened());

  // Polymorphic loading by class name.
  std::istringstream in(bytesOf(src), std::ios::binary);
  auto poly = std::dynamic_pointer_cast<CTileTensor>(Saveable::load(*he, in));
  ASSERT_NE(poly, nullptr);
  EXPECT_EQ(enc.decryptDecodeDouble(*poly).getFlattened(), countingTensor({6, 5}).getFlattened());

  // An unpacked tensor saves the base part only and loads into an empty tile array.
  CTileTensor unpacked(*he, completeShape({8, 8}, {4, 4}));
  CTileTensor loadedUnpacked(*he);
  loadBytes(loadedUnpacked, bytesOf(unpacked));
  EXPECT_FALSE(loadedUnpacked.getIsPacked());
  EXPECT_TRUE(loadedUnpacked.getTilesExtents().empty());

  // Another context is refused on the tensor's own header.
  auto other = tileMockup();
  // Made by the same call as he, but a separate context: being set up alike is not enough for a
  // load.
  CTileTensor foreign(*other);
  EXPECT_THROW(loadBytes(foreign, bytesOf(src)), std::runtime_error);
}

// Saved bytes of a tensor on he whose base part is written by hand.
std::string handMadeBytes(const HeContext& he, const TTShape& shape, bool packed, LazyMode mode,
                          const std::string& path = "")
{
  // The fields have to be written in the order in which load reads them, or the later ones are
  // misread. No tile records follow, so the refusals tested with these bytes must come from the
  // base part alone.
  std::ostringstream out(std::ios::binary);
  CTileTensor(he).saveHeader(out);
  shape.save(out);
  BinIoUtils::writeBool(out, packed);
  BinIoUtils::writeInt32(out, mode);
  BinIoUtils::writeInt32(out, -1);
  BinIoUtils::writeString(out, path);
  return sealedForm(out.str());
}

TEST(CTileTensorTest, LoadsAreBoundedAndAtomic)
{
  auto he = tileMockup();
  const TTEncoder enc(*he);
  const CTileTensor src = encryptedCounting(*he, {6, 5}, {4, 4});
  const std::string bytes = bytesOf(src);
  // One target serves all the cases. It must come through each failed load unchanged, so load may
  // not write into it before the whole input has been accepted.
  CTileTensor target = encryptedCounting(*he, {2, 2}, {4, 4});

  struct Case
  {
    std::string name;
    std::string bytes;
    std::string message; // a substring of the error
  };
  // 2^10 * 2^10 * 2^10 = 2^30 tiles of one slot, above the limit of 2^24 = 16777216. The bytes
  // hold none of them, so the refusal has to follow from the shape.
  TTShape huge({1, 1, 1});
  huge.setOriginalSizes({1 << 10, 1 << 10, 1 << 10});
  // Unpacked together with LAZY_LOADING is how a sleeping tensor looks, and with no tiles in the
  // bytes there is nothing to wake. LAZY_ENCODING is used with plaintext tensors, as in the next
  // test, so an encrypted tensor in that mode is refused.
  const std::vector<Case> cases = {
      {"truncated in a tile", bytes.substr(0, bytes.size() - 7), ""},
      {"truncated in the base part", bytes.substr(0, 60), ""},
      {"too many tiles", handMadeBytes(*he, huge, true, NONE), "has more than 16777216 tiles"},
      {"incomplete packed shape", handMadeBytes(*he, TTShape({4, 4}), true, NONE), "must have a complete shape"},
      {"sleeping lazy-loading form", handMadeBytes(*he, completeShape({4, 4}, {4, 4}), false, LAZY_LOADING),
       "a sleeping LAZY_LOADING tensor holds no tiles"},
      {"lazy-encoding form", handMadeBytes(*he, completeShape({4, 4}, {4, 4}), true, LAZY_ENCODING),
       "cannot be in LAZY_ENCODING mode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string msg = errorOf<std::exception>([&] { loadBytes(target, c.bytes); });
    // errorOf gives this text when nothing was thrown, so a load that goes through is not taken
    // for a refusal.
    EXPECT_NE(msg, "<no exception>");
    EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
    // The target is unchanged.
    EXPECT_TRUE(target.getIsPacked());
    EXPECT_EQ(enc.decryptDecodeDouble(target).getFlattened(), countingTensor({2, 2}).getFlattened());
  }
}

// Loaded layouts must be of the context's tiles, as encoding requires: a tile size changed in the
// bytes once loaded and gave sums of the wrong elements.
TEST(CTileTensorTest, LoadedLayoutsMustHaveTheContextsSlotCount)
{
  auto he = tileMockup(16);
  const TTShape shape = completeShape({8, 8}, {4, 4});
  const TTShape wider = completeShape({8, 8}, {8, 8}); // 64 slots per tile
  std::ostringstream shapeOut(std::ios::binary), widerOut(std::ios::binary);
  shape.save(shapeOut);
  widerOut.str("");
  wider.save(widerOut);
  // Equal lengths let one shape overwrite the other in place without moving the bytes behind it.
  ASSERT_EQ(shapeOut.str().size(), widerOut.str().size());

  const TTEncoder enc(*he);
  const TTEncoder lazyEnc(*he, LAZY_ENCODING);
  // The same shape is saved in four settings: an encrypted tensor, a plaintext one, a lazily
  // encoded plaintext one, and an encrypted item nested in a batch of EncryptedData. The edit
  // below has to be caught in each of them.
  auto item = std::make_shared<CTileTensor>(*he);
  enc.encodeEncrypt(*item, shape, countingTensor({8, 8}));
  PTileTensor plain(*he), lazy(*he);
  enc.encode(plain, shape, countingTensor({8, 8}));
  lazyEnc.encode(lazy, shape, countingTensor({8, 8}));
  EncryptedBatch batch(*he);
  batch.addItem(item);
  EncryptedData data(*he);
  data.addBatch(batch);

  const struct
  {
    const char* name;
    const Saveable* source;
    // Makes a fresh target for each load, so the load of the genuine bytes can't influence the one
    // after it.
    std::function<std::shared_ptr<Saveable>()> make;
  } rows[] = {
      {"CTileTensor", item.get(), [&] { return std::make_shared<CTileTensor>(*he); }},
      {"PTileTensor", &plain, [&] { return std::make_shared<PTileTensor>(*he); }},
      {"lazy-encoding PTileTensor", &lazy, [&] { return std::make_shared<PTileTensor>(*he); }},
      {"EncryptedData item", &data, [&] { return std::make_shared<EncryptedData>(*he); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string bytes = savedContent(bytesOf(*row.source));
    const std::size_t at = bytes.find(shapeOut.str());
    ASSERT_NE(at, std::string::npos);
    loadBytes(*row.make(), sealedForm(bytes)); // the genuine bytes load
    bytes.replace(at, widerOut.str().size(), widerOut.str());
    // A tile of the edited shape has 8 * 8 = 64 slots against the context's 16. The content is
    // sealed again after the edit, so the refusal is about the layout and not about the seal.
    const std::string msg = errorOf<std::runtime_error>([&] { loadBytes(*row.make(), sealedForm(bytes)); });
    EXPECT_NE(msg.find("has tiles of 64 slots, the context's tiles have 16"), std::string::npos) << msg;
  }
}

// The tile records of a tensor's saved content: where each saved CTile starts, and the end.
std::vector<std::size_t> tileRecordBounds(const std::string& content, const HeContext& he)
{
  std::ostringstream header(std::ios::binary);
  CTile(he).saveHeader(header);
  std::vector<std::size_t> bounds;
  // Each saved tile starts with the header that an empty tile on the same context writes too. The
  // header depends on the context, so content must be searched with the context it was saved
  // under.
  for (std::size_t at = content.find(header.str()); at != std::string::npos; at = content.find(header.str(), at + 1))
    bounds.push_back(at);
  // With the end as the last bound, record i spans bounds[i] to bounds[i + 1], the final record
  // included.
  bounds.push_back(content.size());
  return bounds;
}

// A loaded tensor is checked whole: as many tiles as its shape asks, each of its context and at
// its chain index. Before, a tensor whose tiles came from two saves loaded and failed later inside
// an operation, extra tiles were ignored, and an edited shape gave the error of a tile's header.
// The bytes are sealed again after the edit, as a writer of such forms would have done.
TEST(CTileTensorTest, LoadedTensorsAreCheckedWhole)
{
  auto he = tileMockup(16);
  auto other = tileMockup(16);
  const std::vector<int> sizes = {6, 5};
  const std::string atTwo = savedContent(bytesOf(encryptedCounting(*he, sizes, {4, 4}, 2)));
  const std::string atOne = savedContent(bytesOf(encryptedCounting(*he, sizes, {4, 4}, 1)));
  const std::string foreign = savedContent(bytesOf(encryptedCounting(*other, sizes, {4, 4}, 2)));
  const std::vector<std::size_t> t = tileRecordBounds(atTwo, *he);
  const std::vector<std::size_t> u = tileRecordBounds(atOne, *he);
  const std::vector<std::size_t> f = tileRecordBounds(foreign, *other);
  ASSERT_EQ(t.size(), 5u); // 2 x 2 tiles and the end
  // The records lie at the same offsets in both saves, so a record of one can take the place of
  // the same record in the other.
  ASSERT_EQ(u, t);
  const auto record = [](const std::string& c, const std::vector<std::size_t>& b, int i) {
    return c.substr(b[i], b[i + 1] - b[i]);
  };
  // The number of tiles is stored in the 8 bytes just before the first tile record. The content is
  // passed by value, so the caller's string stays as it was.
  const auto withCount = [&](std::string c, uint64_t n) {
    std::memcpy(&c[t[0] - 8], &n, sizeof(n));
    return c;
  };
  // 6 / 4 and 5 / 4 both round up to 2, and 2 * 2 = 4 tiles.
  const std::string asks = "the saved shape [6/4, 5/4] asks for 4 tiles";
  const std::string shape = "tile 2 (" + asks + ")";
  // The first original size 6 -> 9: 3 x 2 tiles.
  std::ostringstream genuine(std::ios::binary), edited(std::ios::binary);
  completeShape(sizes, {4, 4}).save(genuine);
  completeShape({9, 5}, {4, 4}).save(edited);
  // This relies on both shapes taking the same number of bytes; only the value of one size
  // differs.
  std::string reshaped = atTwo;
  reshaped.replace(reshaped.find(genuine.str()), edited.str().size(), edited.str());

  // In the first two rows the stored count agrees with the records present, so only the comparison
  // with the shape can refuse them. The next two put a foreign record in the place of tile 2. The
  // last row loses 5 bytes at the end of tile 2's record, which shifts the start of tile 3; its
  // expected text leaves open which tile is reported.
  const struct
  {
    const char* name;
    std::string content;
    std::string message;
  } cases[] = {
      {"one tile more", withCount(atTwo, 5) + record(atTwo, t, 3),
       "CTileTensor.load: " + asks + ", the saved tensor holds 5"},
      {"one tile less", withCount(atTwo.substr(0, t[3]), 3),
       "CTileTensor.load: " + asks + ", the saved tensor holds 3"},
      {"a tile of another save at another chain index",
       atTwo.substr(0, t[2]) + record(atOne, u, 2) + atTwo.substr(t[3]),
       "CTileTensor.load: " + shape + " is at chain index 1, where the tensor's tiles are at chain index 2"},
      {"a tile of another context", atTwo.substr(0, t[2]) + record(foreign, f, 2) + atTwo.substr(t[3]),
       "CTileTensor.load: " + shape + ": loading failed due to mismatching contexts."},
      {"a shape asking for other tiles", reshaped,
       "CTileTensor.load: the saved shape [9/4, 5/4] asks for 6 tiles, the saved tensor holds 4"},
      {"a tile record cut", atTwo.substr(0, t[3] - 5) + atTwo.substr(t[3]), "CTileTensor.load: tile "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CTileTensor target = encryptedCounting(*he, {2, 2}, {4, 4});
    const std::string msg = errorOf<std::exception>([&] { loadBytes(target, sealedForm(c.content)); });
    // Searching backwards from position 0 matches only at the start, so the message may go on
    // after the expected part.
    EXPECT_EQ(msg.rfind(c.message, 0), 0u) << msg;
    EXPECT_EQ(TTEncoder(*he).decryptDecodeDouble(target).getFlattened(), countingTensor({2, 2}).getFlattened());
  }
  // The genuine content loads.
  CTileTensor loaded(*he);
  loadBytes(loaded, sealedForm(atTwo));
  EXPECT_EQ(loaded.getChainIndex(), 2);
}

// ---------------------------------------------------------------- lazy loading

TEST(CTileTensorTest, LazyLoadingUsesThePrivateDirectory)
{
  // Declared before the tensors, so the directory is destroyed after them and their files.
  TileTempDir dir;
  auto he = tileMockup();
  const TTEncoder enc(*he);
  const DoubleTensor expected = countingTensor({6, 5});
  {
    CTileTensor t = encryptedCounting(*he, {6, 5}, {4, 4}, 5, LAZY_LOADING);
    // Encrypting in this mode writes the tiles out at once. The chain index and the number of
    // tiles are still answered while the tensor sleeps; the memory estimate reads -1.
    EXPECT_TRUE(t.isSleeping());
    EXPECT_EQ(t.getChainIndex(), 5);
    EXPECT_EQ(t.getNumUsedTiles(), 4);
    EXPECT_EQ(t.getEstimatedMemoryUsageBytes(), -1);
    // The tensor picked this file itself, and its path is not reported as the lazy load file.
    EXPECT_TRUE(t.getLazyLoadFile().empty());
    EXPECT_EQ(dir.countFiles(), 1);

    // Cycles of sleep and wakeup, with and without saving.
    for (bool save : {false, true, false}) {
      // sleep(false) goes back to the file already written, which is enough because the tiles were
      // only read while awake; sleep(true) writes them anew. Either way one file is left for all
      // four tiles.
      t.wakeup();
      EXPECT_EQ(enc.decryptDecodeDouble(t).getFlattened(), expected.getFlattened());
      t.sleep(save);
      EXPECT_TRUE(t.isSleeping());
      EXPECT_EQ(dir.countFiles(), 1); // a new file replaces the old one
    }

    // A copy shares the file; it survives the original.
    auto copy = std::make_unique<CTileTensor>(t);
    // Replacing t gives up its share of the file. The copy still holds the file, which goes away
    // when copy is reset below.
    t = CTileTensor(*he);
    EXPECT_EQ(dir.countFiles(), 1);
    copy->setChainIndex(3); // recorded while asleep, applied on wakeup
    EXPECT_EQ(copy->getChainIndex(), 3);
    copy->wakeup();
    EXPECT_EQ(copy->getTileByFlatIndex(0).getChainIndex(), 3);
    EXPECT_EQ(enc.decryptDecodeDouble(*copy).getFlattened(), expected.getFlattened());
    copy.reset();
    EXPECT_EQ(dir.countFiles(), 0);
  }
  // The directory goes with its last file.
  EXPECT_TRUE(std::filesystem::is_empty(dir.getPath()));
}

TEST(CTileTensorTest, LazyLoadingHonoursTheOwnersPath)
{
  TileTempDir dir;
  auto he = tileMockup();
  const TTEncoder enc(*he);
  CTileTensor t = encryptedCounting(*he, {6, 5}, {4, 4});
  // Mode and path are set before sleeping, so the tiles go to the given path; the count of 1 shows
  // that no private file was made beside it.
  t.setLazyMode(LAZY_LOADING);
  t.setLazyLoadFile(dir.file("weights.bin"));
  t.sleep(true);
  EXPECT_TRUE(std::filesystem::exists(dir.file("weights.bin")));
  EXPECT_EQ(dir.countFiles(), 1);
  t.wakeup();
  EXPECT_EQ(enc.decryptDecodeDouble(t).getFlattened(), countingTensor({6, 5}).getFlattened());

  // sleep(false) without any saved file would lose the tiles: refused.
  CTileTensor unsaved = encryptedCounting(*he, {6, 5}, {4, 4});
  unsaved.setLazyMode(LAZY_LOADING);
  // The refusal comes before any tile is dropped, so the tensor is still packed afterwards.
  EXPECT_THROW(unsaved.sleep(false), std::logic_error);
  EXPECT_TRUE(unsaved.getIsPacked());
}

TEST(CTileTensorTest, LoadedPathsAreNeverUsed)
{
  TileTempDir dir;
  auto he = tileMockup();
  const TTEncoder enc(*he);
  const std::string foreignPath = dir.file("foreign.bin");
  CTileTensor t = encryptedCounting(*he, {6, 5}, {4, 4});
  t.setLazyMode(LAZY_LOADING);
  // The owner's path becomes part of the saved bytes, but whoever loads them must not write to a
  // place that the bytes name.
  t.setLazyLoadFile(foreignPath);
  CTileTensor loaded(*he);
  loadBytes(loaded, bytesOf(t)); // awake: the bytes name foreignPath
  EXPECT_TRUE(loaded.getIsPacked());
  // The loaded tensor starts without a path, so its first sleep picks a private file and nothing
  // appears at foreignPath.
  EXPECT_TRUE(loaded.getLazyLoadFile().empty());
  loaded.sleep(true);
  EXPECT_FALSE(std::filesystem::exists(foreignPath));
  EXPECT_EQ(dir.countFiles(), 1); // a private file
  loaded.wakeup();
  EXPECT_EQ(enc.decryptDecodeDouble(loaded).getFlattened(), countingTensor({6, 5}).getFlattened());
}

TEST(CTileTensorTest, SleepingTensorSavesItsAwakeForm)
{
  TileTempDir dir;
  auto he = tileMockup();
  const TTEncoder enc(*he);
  // The tiles are in a file at this point, yet the saved bytes must contain them: the loaded
  // tensor comes up awake with all its values, and keeps the mode and chain index 4.
  const CTileTensor sleeping = encryptedCounting(*he, {6, 5}, {4, 4}, 4, LAZY_LOADING);
  ASSERT_TRUE(sleeping.isSleeping());
  CTileTensor loaded(*he);
  loadBytes(loaded, bytesOf(sleeping));
  EXPECT_TRUE(sleeping.isSleeping()); // saving does not wake the tensor
  EXPECT_TRUE(loaded.getIsPacked());
  EXPECT_EQ(loaded.getLazyMode(), LAZY_LOADING);
  EXPECT_EQ(loaded.getChainIndex(), 4);
  EXPECT_EQ(enc.decryptDecodeDouble(loaded).getFlattened(), countingTensor({6, 5}).getFlattened());
}

TEST(CTileTensorTest, DebugEmptyContextOnlyCountsLazySaving)
{
  TileTempDir dir;
  auto he = tileEmpty();
  // Counting starts before the encryption, so the encodings of the 2 x 2 tiles are included.
  he->startOperationCountTrack();
  CTileTensor t = encryptedCounting(*he, {6, 5}, {4, 4}, 6, LAZY_LOADING);
  EXPECT_TRUE(t.isSleeping());
  t.wakeup();
  t.sleep(true);
  EXPECT_EQ(dir.countFiles(), 0);
  // Falling asleep after encryption counts 4 saves and sleep(true) another 4; the one wakeup
  // between them counts 4 loads. The counters move although no file is written.
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::C_SAVE, 6), 8);
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::C_LOAD, 6), 4);
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::ENCODE), 4);
}

// ---------------------------------------------------------------- chain indexes and bootstrapping

TEST(CTileTensorTest, AShapeOfTooManyTilesIsRefusedBeforeAnyTileIsAllocated)
{
  // 2^32 tiles: the 32-bit count was 0, and the constructor made a tensor without tiles.
  auto he = tileEmpty();
  struct Case
  {
    std::string name;
    std::vector<int> sizes;
  };
  // 2^25 fits in 32 bits and is twice the limit of 2^24, so a check for overflow alone would let
  // the second row through.
  for (const Case& c : {Case{"2^32 tiles", {65536, 65536}}, Case{"2^25 tiles", {1 << 16, 1 << 9}}}) {
    SCOPED_TRACE(c.name);
    TTShape s({1, 16});
    // The factor 16 cancels the tile size 16, so sizes[1] is the number of tiles along the second
    // dimension: 65536 * 65536 = 2^32 in the first row.
    s.setOriginalSizes({c.sizes[0], c.sizes[1] * 16});
    EXPECT_EQ(shapeErrorText([&] { CTileTensor(*he, s); }), "The shape has more than 16777216 tiles");
    EXPECT_EQ(shapeErrorText([&] { PTileTensor(*he, s); }), "The shape has more than 16777216 tiles");
  }
  // The allocation itself is bounded too (a broadcast result, say).
  TileArray<CTile> tiles;
  EXPECT_EQ(errorOf<std::invalid_argument>([&] {
              tiles.reset({1 << 16, 1 << 16}, CTile(*he));
            }),
            "The extents hold a negative size or more than 16777216 tiles");
  // The refused reset leaves the array as it was, without tiles.
  EXPECT_TRUE(tiles.empty());
}

TEST(CTileTensorTest, ChainOperationsOpenTheirTimerSections)
{
  auto he = tileMockup();
  struct Case
  {
    std::string section;
    std::function<void(CTileTensor&)> op;
  };
  const std::vector<Case> cases = {
      {"CTileTensor::reduceChainIndex", [](CTileTensor& t) { t.reduceChainIndex(); }},
      {"CTileTensor::setChainIndex", [](CTileTensor& t) { t.setChainIndex(3); }},
      {"CTileTensor::reEncrypt", [](CTileTensor& t) { t.reEncrypt(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    CTileTensor t = encryptedCounting(*he, {6, 5}, {4, 4}, 5);
    // Earlier tests may have opened this section already, so its count is read first, or taken as
    // 0 when the section does not exist yet. Only the increase by one is checked.
    const OrvaneTimer::SectionInfo* before = OrvaneTimer::top.findDescendent(c.section);
    const int64_t count = before != nullptr ? before->count.load() : 0;
    c.op(t);
    const OrvaneTimer::SectionInfo* after = OrvaneTimer::top.findDescendent(c.section);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->count.load(), count + 1);
  }
}

TEST(CTileTensorTest, ChainIndexes)
{
  auto he = tileMockup();
  const TTEncoder enc(*he);
  const Encoder tileEnc(*he);
  std::vector<CTile> tiles;
  // Aligning has to bring 7 and 6 down to 5, the lowest of the three.
  for (int ci : {7, 5, 6}) {
    CTile c(*he);
    tileEnc.encodeEncrypt(c, std::vector<double>{double(ci)}, ci);
    tiles.push_back(c);
  }
  // Size 16 fills one tile along the first dimension and the second has tile size 1, so size 3
  // there gives three tiles.
  TTShape threeTiles({16, 1});
  threeTiles.setOriginalSizes({16, 3});
  CTileTensor t = CTileTensor::internalCreateFromCTileVector(*he, threeTiles, tiles);
  t.alignChainIndexes();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(t.getTileByFlatIndex(i).getChainIndex(), 5);

  struct Case
  {
    int from;
    int to;
    bool reEncrypts;
  };
  // Values are checked on the mockup, operation counts on this context.
  auto empty = tileEmpty();
  // Dropping levels can't take a tensor from 2 up to 5, so each of its 4 tiles is decrypted and
  // encrypted again. Going from 8 down to 5 needs no decryption.
  for (const Case& c : {Case{2, 5, true}, Case{8, 5, false}}) {
    CTileTensor m = encryptedCounting(*he, {6, 5}, {4, 4}, c.from);
    m.adjustChainIndex(c.to);
    EXPECT_EQ(m.getChainIndex(), c.to);
    EXPECT_EQ(enc.decryptDecodeDouble(m).getFlattened(), countingTensor({6, 5}).getFlattened());
    CTileTensor e = encryptedCounting(*empty, {6, 5}, {4, 4}, c.from);
    // Started after encrypting, so that only the work of adjustChainIndex is counted.
    empty->startOperationCountTrack();
    e.adjustChainIndex(c.to);
    EXPECT_EQ(empty->getRunStats()->getOperationCount(RunStats::DECRYPT), c.reEncrypts ? 4 : 0);
    EXPECT_EQ(e.getChainIndex(), c.to);
  }

  // Returning forms leave the tensor as it was.
  const CTileTensor src = encryptedCounting(*he, {6, 5}, {4, 4}, 6);
  EXPECT_EQ(src.getReduceChainIndex().getChainIndex(), 5);
  EXPECT_EQ(src.getSetChainIndex(2).getChainIndex(), 2);
  // This overload takes the chain index of the other tensor, here 3; its different shape does not
  // matter.
  EXPECT_EQ(src.getSetChainIndex(encryptedCounting(*he, {2}, {16}, 3)).getChainIndex(), 3);
  EXPECT_EQ(src.getChainIndex(), 6);
}

TEST(CTileTensorTest, ReEncryptKeepsComplexValuesAndNeedsTheSecretKey)
{
  // Tiles of 4 slots; a re-encrypted tile comes back at chain index 5 here.
  auto he = tileMockup(4, 5);
  const Encoder tileEnc(*he);
  CTile c(*he);
  // Each value has a non-zero imaginary part, so a path that goes through real numbers would show
  // in every slot.
  const std::vector<std::complex<double>> vals = {{1, 2}, {-3, 0.5}, {0, 4}, {5, -6}};
  tileEnc.encodeEncrypt(c, vals, 1);
  CTileTensor t = CTileTensor::createSingleTile(*he, TTShape({4}), c);
  t.reEncrypt();
  EXPECT_EQ(t.getChainIndex(), 5);
  EXPECT_EQ(tileEnc.decryptDecodeComplex(t.getTileByFlatIndex(0)), vals);
  t.setChainIndex(2);
  t.fakeBootstrap();
  EXPECT_EQ(tileEnc.decryptDecodeComplex(t.getTileByFlatIndex(0)), vals);
  // Going up from 1 to 3 takes the re-encryption path, so the imaginary parts are at stake here
  // too.
  t.setChainIndex(1);
  t.adjustChainIndex(3);
  EXPECT_EQ(tileEnc.decryptDecodeComplex(t.getTileByFlatIndex(0)), vals);

  // A context without the secret key refuses before any work.
  std::stringstream saved;
  he->save(saved);
  // The context as saved here comes back without its secret key. It can still encrypt but not
  // decrypt, so reEncrypt has to refuse before it changes a tile, and the chain index stays at 2.
  auto keyless = loadHeContext(saved);
  ASSERT_FALSE(keyless->hasSecretKey());
  CTileTensor k = encryptedCounting(*keyless, {4}, {4}, 2);
  EXPECT_NE(errorOf<std::runtime_error>([&] { k.reEncrypt(); }).find("no secret key"), std::string::npos);
  EXPECT_EQ(k.getChainIndex(), 2);
}

TEST(CTileTensorTest, BootstrappingTwoAtOnce)
{
  auto he = test::tileBootstrappableMockup(16, 10, 8, 1);
  HeTraits traits = he->getTraits();
  // With this trait two tiles of real values can share one bootstrap. Five tiles make two pairs
  // and one left over: 2 BOOTSTRAP_REAL and 1 BOOTSTRAP.
  traits.setSupportsBootstrapReal(true);
  he->imitateTraits(traits);
  const TTEncoder enc(*he);
  CTileTensor t = encryptedCounting(*he, {5, 16}, {1, 16}, 2); // 5 tiles
  ASSERT_EQ(t.getNumUsedTiles(), 5);
  // Counting starts after encryption, so the counters cover the bootstrap alone.
  he->startOperationCountTrack();
  t.bootstrap();
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::BOOTSTRAP_REAL), 2);
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::BOOTSTRAP), 1);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(t.getTileByFlatIndex(i).getChainIndex(), 8);
  EXPECT_EQ(enc.decryptDecodeDouble(t).getFlattened(), countingTensor({5, 16}).getFlattened());
}

TEST(CTileTensorTest, AutomaticBootstrapping)
{
  // With automatic bootstrapping off the answer is no at each of the three indexes, even at 1,
  // which trips an assertion when it is on.
  auto off = test::tileBootstrappableMockup(16, 10, 8, 2, false);
  for (int ci : {1, 2, 3})
    EXPECT_FALSE(encryptedCounting(*off, {4}, {16}, ci).shouldBootstrap());

  auto on = test::tileBootstrappableMockup(16, 10, 8, 2, true);
  // Bootstrapping falls due at chain index 2. At 3 there is still a level to spend, and at 1 the
  // tensor has gone past the point where it should have happened, which the assertion reports.
  EXPECT_FALSE(encryptedCounting(*on, {4}, {16}, 3).shouldBootstrap());
  EXPECT_TRUE(encryptedCounting(*on, {4}, {16}, 2).shouldBootstrap());
  const CTileTensor below = encryptedCounting(*on, {4}, {16}, 1);
  EXPECT_NE(errorOf<assert_error>([&] {
              below.shouldBootstrap();
            }).find("getChainIndex() == he->getMinChainIndexForBootstrapping()"),
            std::string::npos);

  CTileTensor due = encryptedCounting(*on, {4}, {16}, 2);
  const CTileTensor other = encryptedCounting(*on, {4}, {16}, 2);
  // The tensor due is bootstrapped in place. The argument is const, so its bootstrapped form comes
  // back as a new tensor while other stays at 2. A null result means that the argument needed no
  // bootstrap, as in the last check, where it is at 5.
  std::shared_ptr<CTileTensor> bootstrapped = due.handleAutomaticBs(other);
  EXPECT_EQ(due.getChainIndex(), 8);
  ASSERT_NE(bootstrapped, nullptr);
  EXPECT_EQ(bootstrapped->getChainIndex(), 8);
  EXPECT_EQ(other.getChainIndex(), 2);
  EXPECT_EQ(due.handleAutomaticBs(encryptedCounting(*on, {4}, {16}, 5)), nullptr);
}

} // namespace orvane::ctile_tensor_test
