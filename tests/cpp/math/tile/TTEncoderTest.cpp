/*
 * Encodes tensors into packed tiles, encrypts, decrypts and decodes them, and checks values, slot
 * positions, tile counts, error texts and operation counts at each stage. Most tests take a
 * 16-slot mock context, pack a counting tensor under a chosen tile shape, and then read it back
 * either as a tensor or tile by tile through the plain tile encoder. Exact comparison is used on
 * the mock context, and a tolerance only where the SEAL context does the arithmetic. Small helpers
 * build the shapes, hold the mapping switch for a scope and record loop sizes, so the switch and
 * the observers must be alive while the encoder runs.
 */
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "hebase/utils/InternalFlags.h"
#include "hebase/utils/LoopIterationObserver.h"
#include "math/tensor/ComplexTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/GenericPackingUtils.h"
#include "math/tile/PTileTensor.h"
#include "math/tile/TTComplexPackUtils.h"
#include "math/tile/TTEncoder.h"
#include "math/tile/TTTileMappingRepository.h"
#include "math/tile/TileTensorTestUtils.h"
#include "math/tile/TileTestUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <string>
#include <vector>

namespace orvane::tt_encoder_test {

using test::countingTensor;
using test::errorOf;
using test::shapeErrorText;
using test::tileEmpty;
using test::tileMockup;

using C = std::complex<double>;

// Sets the useTileMappingRepository switch for the lifetime of the object.
class MappingSwitch
{
public:
  // The old value is saved in the initializer list, before the body overwrites it; reading it any
  // later would save the new setting.
  explicit MappingSwitch(bool on) : before(orvaneInternalFlags().useTileMappingRepository)
  {
    orvaneInternalFlags().useTileMappingRepository = on;
  }
  // Restoring in the destructor means that a test left early, by an exception or a fatal
  // assertion, doesn't leak its setting into later tests that share these flags.
  ~MappingSwitch() { orvaneInternalFlags().useTileMappingRepository = before; }

private:
  bool before;
};

// Only the last flag is set, which marks the dimension as complex packed, so one slot holds two
// values. An original size of -1 leaves the dimension incomplete, and encoding then takes the size
// from the values.
TTDim complexDim(int originalSize, int tileSize) { return TTDim(originalSize, tileSize, 1, false, false, true); }

TTShape shapeOfDims(const std::vector<TTDim>& dims)
{
  TTShape s;
  for (const TTDim& d : dims)
    s.addDim(d);
  return s;
}

// Unlike the shapes built with -1, the result already has its original sizes, so it must be
// encoded with values of exactly those sizes. The complex flag can go on dimension 0 only.
TTShape diagonalShape(const std::vector<int>& tileSizes, const std::vector<int>& sizes, bool complexFirst = false)
{
  TTShape s(tileSizes);
  if (complexFirst)
    s.getDim(0).setIsComplexPacked(true);
  s.setOriginalSizes(sizes);
  s.setDiagonalized(true);
  return s;
}

// The decoded slot values of every tile of a packed plaintext tensor.
std::vector<std::vector<C>> tileValues(const PTileTensor& p)
{
  // The encoder is built from the tensor's own context, so callers need not pass one. The result
  // is indexed as [tile][slot] and includes the slots that hold no tensor element.
  const Encoder enc(p.getHeContext());
  std::vector<std::vector<C>> res;
  for (int i = 0; i < p.getNumUsedTiles(); ++i)
    res.push_back(enc.decodeComplex(p.getTileByFlatIndex(i)));
  return res;
}

// ---------------------------------------------------------------- round trips

struct RoundTripCase
{
  std::string name;
  // A factory rather than a stored shape, so every run of a case starts from a newly built shape.
  std::function<TTShape()> shape;
  std::vector<int> sizes;
  // Expected count, which is the product over the dimensions of the size divided by what one tile
  // covers, rounded up. A complex dimension covers twice its tile size.
  int numTiles;
};

TEST(TTEncoderTest, RoundTripsAreExactOnTheMockup)
{
  auto he = tileMockup(16, 6);
  const TTEncoder enc(*he);
  // Worked counts: basic 3x5 on 4x4 gives 1 * 2 = 2 tiles. Complex 6/4 covers 8 values per tile,
  // so 6 rows fit in 1 tile and 16 rows need 2. The complex diagonal case has tile size 1, thus 2
  // values per tile, and 32 / 2 = 16 tiles. All tile sizes multiply to the 16 slots of the
  // context.
  const std::vector<RoundTripCase> cases = {
      {"basic",
       [] {
         return TTShape({4, 4});
       },
       {3, 5},
       2},
      {"interleaved",
       [] {
         TTShape s({4, 4});
         s.getDim(0).setInterleaved(true);
         return s;
       },
       {6, 3},
       2},
      {"duplicated",
       [] {
         return shapeOfDims({test::fullyDuplicated(4), TTDim(-1, 4)});
       },
       {1, 3},
       1},
      {"incomplete",
       [] {
         return TTShape({4, 4});
       },
       {5, 3},
       2},
      {"diagonal",
       [] {
         return diagonalShape({4, 4}, {16, 4});
       },
       {16, 4},
       4},
      {"complex 6/4",
       [] {
         return shapeOfDims({complexDim(-1, 4), TTDim(-1, 4)});
       },
       {6, 4},
       1},
      {"complex 16/4",
       [] {
         return shapeOfDims({complexDim(-1, 4), TTDim(-1, 4)});
       },
       {16, 4},
       2},
      {"complex diagonal",
       [] {
         return diagonalShape({1, 16}, {32, 16}, true);
       },
       {32, 16},
       16},
  };
  // Both settings must give identical results, because the mapping cache may change how slots are
  // found but not where the values land.
  for (bool mapping : {false, true}) {
    MappingSwitch sw(mapping);
    for (const RoundTripCase& c : cases) {
      SCOPED_TRACE(c.name + (mapping ? " with the mapping cache" : ""));
      const TTShape shape = c.shape();
      const DoubleTensor t = countingTensor(c.sizes);
      PTileTensor p(*he);
      // Chain index 4 is below the maximum of 6, so the check on it further down can tell a
      // requested index from the top one.
      enc.encode(p, shape, t, 4);
      EXPECT_EQ(p.getShape().getOriginalSizes(), c.sizes);
      EXPECT_EQ(p.getNumUsedTiles(), c.numTiles);
      EXPECT_EQ(p.getChainIndex(), 4);
      // Equality without a tolerance holds because the mock context brings no noise into these
      // values.
      EXPECT_EQ(enc.decodeDouble(p).getFlattened(), t.getFlattened());
      EXPECT_EQ(p.assertIntegrity(0), 0);
      CTileTensor ct(*he);
      // Encrypts the tiles that were just encoded, so the plaintext and the ciphertext paths are
      // checked against the same source tensor.
      enc.encrypt(ct, p);
      EXPECT_EQ(enc.decryptDecodeDouble(ct).getFlattened(), t.getFlattened());
      EXPECT_EQ(ct.assertIntegrity(0), 0);
    }
  }
}

TEST(TTEncoderTest, SlotPlacement)
{
  auto he = tileMockup(16, 6);
  const TTEncoder enc(*he);
  // A duplicated dimension repeats each element along it; the shape is completed on a copy.
  const TTShape dupShape = shapeOfDims({test::fullyDuplicated(4), TTDim(-1, 4)});
  PTileTensor dup(*he);
  enc.encode(dup, dupShape, countingTensor({1, 3}));
  EXPECT_TRUE(dupShape.getDim(1).isIncomplete());
  const std::vector<C> dupVals = tileValues(dup)[0];
  // The first dimension is the outer one, so slot = 4 * row + column and each group of four slots
  // is one copy of the row 1, 2, 3. The fourth slot of a copy lies beyond the size of 3 and holds
  // zero.
  for (int k = 0; k < 4; ++k)
    EXPECT_EQ(std::vector<C>(dupVals.begin() + 4 * k, dupVals.begin() + 4 * k + 4), (std::vector<C>{1, 2, 3, 0}));

  // Decoding keeps the last copy (in slot order) of a duplicated element.
  const Encoder tileEnc(*he);
  std::vector<double> altered = tileEnc.decodeDouble(dup.getTileByFlatIndex(0));
  altered[12] = 40; // the last copy of element 0
  altered[4] = 20;  // the second copy of element 0
  altered[9] = 30;  // the third copy of element 1
  // The tensor is assembled from a shape and a bare tile, and the tile is filled directly, since
  // encoding through the tensor encoder would write equal copies and hide which one decoding
  // reads.
  PTileTensor copies = PTileTensor::internalCreateFromPTileVector(*he, dup.getShape(), {PTile(*he)});
  tileEnc.encode(copies.getTileByFlatIndexImpl(0), altered, -1);
  // Element 0 sits in slots 0, 4, 8 and 12, so the 40 in slot 12 wins over the 20 in slot 4.
  // Element 1 sits in slots 1, 5, 9 and 13; slot 13 still holds 2, so the 30 in slot 9 is ignored.
  EXPECT_EQ(enc.decodeDouble(copies).getFlattened(), (std::vector<double>{40, 2, 3}));

  // A scalar fills every used slot of a duplicated shape.
  PTileTensor scalar(*he);
  enc.encode(scalar, shapeOfDims({test::fullyDuplicated(4), test::fullyDuplicated(4)}), 7.5);
  EXPECT_EQ(tileValues(scalar)[0], std::vector<C>(16, 7.5));
  // All 16 slots are copies of one element, so decoding collapses them to a single value.
  EXPECT_EQ(enc.decodeDouble(scalar).getFlattened(), std::vector<double>{7.5});
  // A dimension of size 3 that is not duplicated can't take a scalar. Searching from position 0
  // and expecting 0 tests only the start of the message, leaving the rest of the text free to
  // change.
  EXPECT_EQ(shapeErrorText([&] {
              enc.encode(scalar, shapeOfDims({TTDim(3, 4), TTDim(-1, 4)}), 1.0);
            }).rfind("Attempting to encode a tensor with shape", 0),
            0u);

  // 6/4(c): slot k of a tile pairs the values k and k + 4 of its block: t0+i*t4, t1+i*t5, t2, t3.
  const DoubleTensor t = countingTensor({6, 4});
  PTileTensor packed(*he);
  enc.encode(packed, shapeOfDims({complexDim(-1, 4), TTDim(-1, 4)}), t);
  const std::vector<C> vals = tileValues(packed)[0];
  for (int j = 0; j < 4; ++j) {
    EXPECT_EQ(vals[0 * 4 + j], C(t.at(0, j), t.at(4, j)));
    EXPECT_EQ(vals[1 * 4 + j], C(t.at(1, j), t.at(5, j)));
    // Rows 6 and 7 don't exist in a tensor of 6 rows, so slots 2 and 3 of the complex dimension
    // get a zero imaginary part.
    EXPECT_EQ(vals[2 * 4 + j], C(t.at(2, j), 0));
    EXPECT_EQ(vals[3 * 4 + j], C(t.at(3, j), 0));
  }
}

TEST(TTEncoderTest, DirectComplexPackingPairsNeighbours)
{
  auto he = tileMockup(16, 6);
  const Encoder tileEnc(*he);
  const DoubleTensor t = countingTensor({6, 4});
  TTShape shape = shapeOfDims({complexDim(6, 4), TTDim(4, 4)});
  PTileTensor p(*he, shape);
  // Calls the packing utility directly with its last argument true, which pairs rows 2k and 2k + 1
  // in slot k, whereas the tensor encoder pairs k with k + 4. The shape has to be complete here
  // because the tensor is constructed from it before any values are seen.
  TTComplexPackUtils::encode(p, t, tileEnc, -1, true);
  const std::vector<C> vals = tileEnc.decodeComplex(p.getTileByFlatIndex(0));
  // Six rows make three pairs, so k stops at 2: slot row 0 holds rows 0 and 1, slot row 1 holds
  // rows 2 and 3, slot row 2 holds rows 4 and 5.
  for (int j = 0; j < 4; ++j)
    for (int k = 0; k < 3; ++k)
      EXPECT_EQ(vals[k * 4 + j], C(t.at(2 * k, j), t.at(2 * k + 1, j)));
  // The target is given its 6x4 size up front, and decoding then fills it. No pairing argument is
  // passed, yet the neighbouring rows must come back in their original order.
  DoubleTensor back(std::vector<int>{6, 4});
  TTComplexPackUtils::decode(back, p, tileEnc);
  EXPECT_EQ(back.getFlattened(), t.getFlattened());
}

TEST(TTEncoderTest, SealRoundTripsWithinTolerance)
{
  auto he = test::tileSeal(32, 3);
  const TTEncoder enc(*he);
  // Tile sizes multiply to 32 slots. Basic 5x7 on 4x8 needs 2 * 1 tiles; complex 16 rows at 8 per
  // tile also need 2.
  const std::vector<RoundTripCase> cases = {
      {"basic",
       [] {
         return TTShape({4, 8});
       },
       {5, 7},
       2},
      {"complex",
       [] {
         return shapeOfDims({complexDim(-1, 4), TTDim(-1, 8)});
       },
       {16, 8},
       2},
  };
  for (const RoundTripCase& c : cases) {
    SCOPED_TRACE(c.name);
    const DoubleTensor t = countingTensor(c.sizes);
    CTileTensor ct(*he);
    enc.encodeEncrypt(ct, c.shape(), t);
    EXPECT_EQ(ct.getNumUsedTiles(), c.numTiles);
    // CKKS arithmetic is approximate, so the returned difference is bounded instead of being
    // compared with zero.
    EXPECT_LT(enc.assertEquals(ct, c.name, t, 1e-3), 1e-3);
    EXPECT_LT(ct.assertIntegrity(1e-3), 1e-3);
  }
}

// ---------------------------------------------------------------- refusals

TEST(TTEncoderTest, EncodeRefusesBeforeTouchingTheResult)
{
  auto he = tileMockup(16, 6);
  auto noComplex = std::dynamic_pointer_cast<MockupContext>(tileMockup(16, 6));
  // A copy of the traits is changed and handed back to the mock, which gives a second context that
  // differs in its lack of complex numbers but still has 16 slots.
  HeTraits traits = noComplex->getTraits();
  traits.setSupportsComplexNumbers(false);
  noComplex->imitateTraits(traits);

  TTDim unknown(3, 4);
  unknown.setAreUnusedSlotsUnknown(true);
  // The context is part of the case because one refusal depends on the context and not on the
  // shape.
  struct Case
  {
    std::string name;
    const HeContext* context;
    TTShape shape;
    std::vector<int> sizes;
    int chainIndex;
    std::string message;
  };
  // Each entry is meant to break one rule while meeting the others. For example, {4, 2, 2} still
  // multiplies to 16 slots, so it passes the slot count and fails on having three dimensions for
  // two-dimensional values; {4, 2} gives 8 slots and fails the count itself.
  const std::vector<Case> cases = {
      {"no dimensions",
       he.get(),
       TTShape(),
       {3},
       -1,
       "Tile Tensor shape must be populated with at least one dimension"},
      {"half the slots",
       he.get(),
       TTShape({4, 2}),
       {3, 2},
       -1,
       "Tile Tensor shape defines tiles with incompatible number of slots (8 slots, while 16 were expected)"},
      {"unknown slots",
       he.get(),
       shapeOfDims({unknown, TTDim(-1, 4)}),
       {3, 2},
       -1,
       "Tile Tensor shape defines unknown unused slots"},
      {"order 2 vs 3",
       he.get(),
       TTShape({4, 2, 2}),
       {3, 5},
       -1,
       "Values are of mismatched shape: received 2 dimensions, expecting 3 dimensions: the values have shape [3,5] "
       "and the tile tensor shape [-1/4, -1/2, -1/2] has 3. Give values of 3 dimensions (reshape them), or a shape of "
       "2 "
       "tile sizes, one per dimension of the values"},
      {"mismatching size",
       he.get(),
       shapeOfDims({TTDim(4, 4), TTDim(-1, 4)}),
       {3, 5},
       -1,
       "Attempting to encode a tensor with shape [3,5] to a mismatching tile tensor shape. Dimension 0 has size 3, "
       "mismatching tile tensor shape dimension."},
      {"no complex support",
       noComplex.get(),
       shapeOfDims({complexDim(-1, 4), TTDim(-1, 4)}),
       {4, 4},
       -1,
       "Cannot perform complex packing: complex numbers not supported by HE context"},
      {"two complex dims",
       he.get(),
       shapeOfDims({complexDim(-1, 4), complexDim(-1, 4)}),
       {4, 4},
       -1,
       "Cannot encode with more than one complex packed dim"},
      {"chain index", he.get(), TTShape({4, 4}), {3, 5}, 7, "Illegal chain index value 7 where max=6"},
      {"complex diagonal tile size",
       he.get(),
       diagonalShape({2, 8}, {32, 8}, true),
       {32, 8},
       -1,
       "Complex packing of the first diagonalized dimension is currently only supported for tile size=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TTEncoder enc(*c.context);
    PTileTensor res(*c.context);
    // The result first receives known contents. After the refused call, its sizes and values must
    // be unchanged, so a check that ran only after part of the result was written would show up
    // here.
    enc.encode(res, TTShape({4, 4}), countingTensor({2, 2}));
    EXPECT_EQ(shapeErrorText([&] { enc.encode(res, c.shape, countingTensor(c.sizes), c.chainIndex); }), c.message);
    EXPECT_EQ(res.getShape().getOriginalSizes(), (std::vector<int>{2, 2}));
    EXPECT_EQ(enc.decodeDouble(res).getFlattened(), countingTensor({2, 2}).getFlattened());
  }

  // This tensor has a context but was never given a shape or values, so decoding has nothing to
  // read and must throw.
  PTileTensor fresh(*he);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { TTEncoder(*he).decodeDouble(fresh); }),
            "Tile Tensor has not been encoded yet");

  // Tensors of another context are refused.
  const TTEncoder enc(*he);
  PTileTensor foreignPlain(*noComplex);
  CTileTensor foreignCipher(*noComplex);
  PTileTensor plain(*he);
  // Encoded properly beforehand, so that encrypting it fails because of the foreign result and not
  // because the source is empty.
  enc.encode(plain, TTShape({4, 4}), countingTensor({2, 2}));
  // Covers a foreign result of encoding, a foreign result of encryption and a foreign operand of
  // decoding. Sharing the slot count is not enough; the context must be the same object.
  for (const auto& f : std::vector<std::function<void()>>{
           [&] {
             enc.encode(foreignPlain, TTShape({4, 4}), countingTensor({2, 2}));
           },
           [&] { enc.encrypt(foreignCipher, plain); },
           [&] { TTEncoder(*noComplex).decodeDouble(plain); },
       })
    EXPECT_EQ(errorOf<std::invalid_argument>(f),
              "operand belongs to another context: make both with the same HeContext object (encrypt or encode the one "
              "with the context of the other)");
}

TEST(TTEncoderTest, LazyEncodingEncoderRefusesToEncrypt)
{
  auto he = tileEmpty();
  const TTEncoder lazy(*he, LAZY_ENCODING);
  PTileTensor plain(*he);
  // An ordinary encoder prepares the source before counting starts, so its encode operations don't
  // appear in the zero counts checked at the end.
  TTEncoder(*he).encode(plain, TTShape({4, 4}), countingTensor({4, 4}));
  CTileTensor res(*he);
  he->startOperationCountTrack();
  EXPECT_THROW(lazy.encrypt(res, plain), std::invalid_argument);
  // The combined calls would normally encode first. The zero encode count shows that they refuse
  // before doing that work, not just before encrypting.
  EXPECT_THROW(lazy.encodeEncrypt(res, TTShape({4, 4}), countingTensor({4, 4})), std::invalid_argument);
  EXPECT_THROW(lazy.encodeEncrypt(res, TTShape({4, 4}), 1.0), std::invalid_argument);
  EXPECT_FALSE(res.getIsPacked());
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::ENCODE), 0);
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::ENCRYPT), 0);
}

// ---------------------------------------------------------------- lazy encoding and simulations

TEST(TTEncoderTest, LazyEncodingKeepsTheRawValues)
{
  auto he = tileMockup(16, 6);
  const TTEncoder lazy(*he, LAZY_ENCODING);
  // One plain, one complex and one complex diagonal shape, since the three lay out their values
  // differently and each must survive the delay.
  for (const TTShape& shape :
       {TTShape({4, 4}), shapeOfDims({complexDim(-1, 4), TTDim(-1, 4)}), diagonalShape({1, 16}, {32, 16}, true)}) {
    SCOPED_TRACE(shape.toString());
    // Incomplete shapes accept any matching size, so 6x4 is used; the diagonal shape is fixed at
    // 32x16 and must be given exactly that.
    const std::vector<int> sizes = shape.isIncomplete() ? std::vector<int>{6, 4} : shape.getOriginalSizes();
    const DoubleTensor t = countingTensor(sizes, 0.5);
    PTileTensor p(*he);
    lazy.encode(p, shape, t, 3);
    EXPECT_TRUE(p.isSleeping());
    EXPECT_EQ(p.getLazyMode(), LAZY_ENCODING);
    EXPECT_EQ(p.getChainIndex(), 3);
    // No tiles exist yet, so the decode that follows has to be answered from the stored raw
    // values.
    EXPECT_TRUE(p.getTilesExtents().empty());
    EXPECT_EQ(lazy.decodeDouble(p).getFlattened(), t.getFlattened());
    // After waking, the tensor is read with an ordinary encoder, which shows that the values also
    // arrive correctly once they are in tiles.
    p.wakeup();
    EXPECT_EQ(TTEncoder(*he).decodeDouble(p).getFlattened(), t.getFlattened());
  }
}

TEST(TTEncoderTest, DebugEmptyContextComputesNoValues)
{
  // The mapping cache is switched on deliberately: with it off, an unchanged repository count
  // would prove nothing.
  MappingSwitch sw(true);
  auto he = tileEmpty();
  // The repository is shared by the whole process and other tests may have filled it, so the count
  // is compared with its earlier value and not with zero.
  const int mappedBefore = TTTileMappingRepository::get().getNumTileTensors();
  he->startOperationCountTrack();
  CTileTensor c(*he);
  TTEncoder(*he).encodeEncrypt(c, TTShape({2, 8}), countingTensor({6, 20}), 5);
  // 6 rows at 2 per tile give 3, 20 columns at 8 per tile round up to 3, so 9 tiles. Encoding and
  // encryption are each counted once per tile, at the requested chain index 5.
  EXPECT_EQ(c.getNumUsedTiles(), 9);
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::ENCODE, 5), 9);
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::ENCRYPT, 5), 9);
  EXPECT_EQ(TTTileMappingRepository::get().getNumTileTensors(), mappedBefore);
  // Only the shape is compared, because this context carries no values.
  EXPECT_EQ(TTEncoder(*he).decryptDecodeDouble(c).getShape(), (std::vector<int>{6, 20}));
}

// ---------------------------------------------------------------- comparison and generic packing

TEST(TTEncoderTest, AssertEquals)
{
  auto he = tileMockup(16, 6);
  const TTEncoder enc(*he);
  CTileTensor c(*he);
  const DoubleTensor t = countingTensor({3, 5});
  enc.encodeEncrypt(c, TTShape({4, 4}), t);
  EXPECT_EQ(enc.assertEquals(c, "same", t), 0);
  DoubleTensor off = t;
  // Flat index 4 is row 0, column 4. The shift of 0.5 is exact in binary, so the returned
  // difference can be compared for equality: it passes under a tolerance of 0.6 and fails under
  // 0.1.
  off.at(4) += 0.5;
  EXPECT_EQ(enc.assertEquals(c, "near", off, 0.6), 0.5);
  // The exception has a fixed text, while the label and the slot go to standard output. Capturing
  // must start before the failing call, or those details would be missed.
  testing::internal::CaptureStdout();
  EXPECT_EQ(errorOf<std::runtime_error>([&] { enc.assertEquals(c, "far", off, 0.1); }), "Assert Equals Failed");
  EXPECT_NE(testing::internal::GetCapturedStdout().find("far, at slot 4"), std::string::npos);
  DoubleTensor reshaped = t;
  // Still 15 elements with the same values in the same flat order, so the shape alone causes the
  // refusal.
  reshaped.reshape({5, 3});
  EXPECT_EQ(errorOf<std::runtime_error>([&] { enc.assertEquals(c, "shape", reshaped); }),
            "Mismatching original shapes: tile tensor=[3/4, 5/4] expected: [5,3]");
}

TEST(TTEncoderTest, GenericPackingEncryption)
{
  auto he = tileMockup(16, 6);
  const TTEncoder enc(*he);
  const DoubleTensor t = countingTensor({4, 5});
  CTileTensor c(*he);
  enc.encodeEncryptGenericPacking(c, t, GenericPackingConfig());
  // The default configuration splits the 16 slots evenly into 4x4, and the chain index ends at 6,
  // the top of this context.
  EXPECT_EQ(c.getShape().getTileSizes(), (std::vector<int>{4, 4}));
  EXPECT_EQ(c.getChainIndex(), 6);
  EXPECT_EQ(enc.decryptDecodeDouble(c).getFlattened(), t.getFlattened());
  GenericPackingConfig separate;
  separate.option = SEPARATE_ELEMENTS;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { enc.encodeEncryptGenericPacking(c, t, separate); }),
            "Generic packing configuration with generic packing option of SEPARATE_ELEMENTS or BATCH_PACKING must "
            "indicate a batch dimension");
}

// LoopSizes records the iterations of the parallel loops a LoopIterationObserver is told of: those
// that say their iterations as they begin (unmarked) and those that mark each iteration (marked, one
// entry a loop).
class LoopSizes : public LoopIterationObserver
{
public:
  std::vector<int> unmarked;
  std::vector<int> marked;

  void iterationBegins(int loopIterations) override
  {
    // Each iteration reports the size of its whole loop, so only the first report is recorded. For
    // a loop of 5, the first call stores 5 and sets the counter to 5; the other four find it above
    // zero, and the five endings bring it back to 0, ready for the next loop.
    if (remaining == 0) {
      marked.push_back(loopIterations);
      remaining = loopIterations;
    }
  }
  void iterationEnds() override { --remaining; }
  void unmarkedLoopBegins(int loopIterations) override { unmarked.push_back(loopIterations); }

private:
  int remaining = 0;
};

// The threads that encrypt a tensor are those of its loop over the tiles, min(threads, tiles): the
// loop tells the simulation's observer its tiles (a tensor of one tile is encrypted on the calling
// thread, with no loop), whether it encodes and encrypts each tile at once or encrypts tiles encoded
// before.
TEST(TTEncoderTest, EncryptionLoopsTellTheirTiles)
{
  auto he = tileMockup(16, 6);
  const TTEncoder enc(*he);
  for (const int rows : {3, 8, 20}) {
    SCOPED_TRACE(rows);
    // Rounds up: 3, 8 and 20 rows give 1, 2 and 5 tiles, which covers the case without a loop as
    // well as two loop sizes.
    const int tiles = (rows + 3) / 4;
    const std::vector<int> loops = tiles > 1 ? std::vector<int>{tiles} : std::vector<int>{};
    const DoubleTensor t = countingTensor({rows, 4});
    LoopSizes encodeEncrypt;
    CTileTensor c(*he);
    {
      // The braces limit observation to this one call, so loops run by other calls don't reach the
      // recorder.
      const LoopIterationObserver::Scope observe(encodeEncrypt);
      enc.encodeEncrypt(c, TTShape({4, 4}), t);
    }
    EXPECT_EQ(c.getNumUsedTiles(), tiles);
    EXPECT_EQ(encodeEncrypt.unmarked, loops);
    EXPECT_TRUE(encodeEncrypt.marked.empty());
    PTileTensor p(*he);
    // Encoding and encryption get separate recorders because they report in different ways:
    // encoding announces its loop once, while encrypting ready tiles marks each iteration.
    LoopSizes encode;
    LoopSizes encrypt;
    {
      const LoopIterationObserver::Scope observe(encode);
      enc.encode(p, TTShape({4, 4}), t);
    }
    {
      const LoopIterationObserver::Scope observe(encrypt);
      // Reuses the ciphertext tensor from the combined call, so the final decode also checks that
      // an existing result is replaced correctly.
      enc.encrypt(c, p);
    }
    EXPECT_EQ(encode.unmarked, loops);
    EXPECT_TRUE(encrypt.unmarked.empty());
    EXPECT_EQ(encrypt.marked, loops);
    EXPECT_EQ(enc.decryptDecodeDouble(c).getFlattened(), t.getFlattened());
  }
}

} // namespace orvane::tt_encoder_test
