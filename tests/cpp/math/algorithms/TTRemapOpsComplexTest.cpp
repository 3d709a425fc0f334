/*
 * Checks how two real tiles share one ciphertext, one in the real and one in the imaginary parts,
 * and how they are taken apart again. Two forms are covered: pairing the tiles along a dimension
 * of one tensor, and joining two tensors of size 1 along a dimension. The tests encrypt counting
 * values, transform the tensor in place, then compare its slots or values, shape and chain index
 * with results worked out in plain. Unpacking either halves its result at the cost of one chain
 * index or leaves it doubled for free, so the expected factors and chain indices go together. The
 * last test repeats both round trips on SEAL within a tolerance.
 */
#include "common/ErrorText.h"
#include "hebase/Encoder.h"
#include "hebase/mockup/RunStats.h"
#include "math/algorithms/LayoutOpsTestUtils.h"
#include "math/algorithms/TTRemapOps.h"

#include <gtest/gtest.h>

#include <complex>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::complex_test {

using namespace test;

// Returns the decrypted complex slots of tile i of t.
std::vector<std::complex<double>> complexSlots(const CTileTensor& t, int i)
{
  // Decodes the raw slots of one tile, so it also shows the imaginary parts and the unused slots
  // that a comparison through the tensor's original sizes would hide.
  return Encoder(t.getHeContext()).decryptDecodeComplex(t.getTileByFlatIndex(i));
}

// Returns x scaled per element: factor(q) times the element at q.
template <class F>
DoubleTensor scaledBy(const DoubleTensor& x, F&& factor)
{
  DoubleTensor res(x);
  // The iterator gives both the position in the flattened values and the matching indices. The
  // do-while handles its starting position before the first next(), so x must have at least one
  // element.
  TensorIterator it(x.getShape(), true);
  std::vector<double> vals = x.getFlattened();
  do {
    vals[it.getPos()] *= factor(it.getIndices());
  } while (it.next());
  res.init(vals);
  return res;
}

// Returns the plain concatenation of a and b along dim.
DoubleTensor joined(const DoubleTensor& a, const DoubleTensor& b, int dim)
{
  // joinSlices takes shared pointers, so both inputs are copied into owned objects first; the
  // result is copied out before its own pointer goes away.
  return *DoubleTensor::joinSlices({std::make_shared<const DoubleTensor>(a), std::make_shared<const DoubleTensor>(b)},
                                   dim);
}

// ---------------------------------------------------------------- packing a dimension

TEST(TTRemapOpsComplexTest, FiveTilesPackIntoThreeAndBack)
{
  // Dimension 0: original size 10, tile size 2, so 5 tiles; packed, 3 tiles, the third holding
  // only the fifth tile, in its real part.
  struct Case
  {
    const char* name;
    bool conjugate;
    bool divideByTwo;
    double even; // factor of the elements of the even (and odd) tiles after the round trip
    double odd;
    int chainIndexDrop;
  };
  // With z = a + ib, z plus its conjugate is 2a, and their difference yields 2b, hence the factor
  // 2 without halving. Packing with conjugate stores a - ib, which turns the second result into
  // -2b, so only the odd tiles change sign. Halving brings the factors to 1 or -1 and costs one
  // chain index.
  const Case cases[] = {
      {"plainHalved", false, true, 1, 1, 1},
      {"plainDoubled", false, false, 2, 2, 0},
      {"conjugateDoubled", true, false, 2, -2, 0},
      {"conjugateHalved", true, true, 1, -1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto he = permMockup(8);
    const TTShape shape = layoutShape({10, 3}, {2, 4});
    const DoubleTensor x = countingTensor({10, 3});
    CTileTensor ctt = algEncrypt(*he, shape, x);
    const int chainIndex = ctt.getChainIndex();
    // The section counter may already hold counts from earlier cases, so the test checks its
    // growth by one rather than its value.
    const int64_t sections = layoutSectionCount("compressDimensionByComplexPacking");
    TTRemapOps::compressDimensionByComplexPacking(ctt, 0, c.conjugate);
    EXPECT_EQ(layoutSectionCount("compressDimensionByComplexPacking"), sections + 1);
    EXPECT_TRUE(ctt.getShape().getDim(0).getIsComplexPacked());
    EXPECT_EQ(ctt.getShape().getDim(0).getExternalSize(), 3);
    EXPECT_EQ(ctt.getChainIndex(), chainIndex);
    // Packed tile k: unpacked tile 2k in the real parts, tile 2k + 1 (negated with conjugate) in
    // the imaginary parts; the third only the fifth tile.
    for (int k = 0; k < 3; ++k) {
      const std::vector<std::complex<double>> slots = complexSlots(ctt, k);
      for (int r = 0; r < 2; ++r)
        for (int j = 0; j < 3; ++j) {
          // Dimension 1 has tile size 4, so row r of a tile starts at slot 4r; slot 4r + 3 is
          // unused because there are only 3 columns.
          const std::complex<double> v = slots[r * 4 + j];
          EXPECT_EQ(v.real(), x.at(4 * k + r, j)) << k << r << j;
          // Packed tile k covers rows 4k to 4k + 3. For k = 2 the odd tile would have index 5,
          // which is not below 5, so zero is expected; without this test the lookup would ask for
          // row 10 of a tensor with rows 0 to 9.
          const double imag = 2 * k + 1 < 5 ? x.at(4 * k + 2 + r, j) : 0;
          EXPECT_EQ(v.imag(), c.conjugate ? -imag : imag) << k << r << j;
        }
    }
    // With conjugate the imaginary parts carry the opposite sign, so a plain decode would not give
    // x back.
    if (!c.conjugate) { // the tile-tensor encoder reads the packed dimension the same way
      EXPECT_TRUE(layoutMatches(algDecrypt(ctt), x));
    }

    const int64_t unpacks = layoutSectionCount("uncompressComplexPackedDimension");
    TTRemapOps::uncompressComplexPackedDimension(ctt, 0, c.divideByTwo);
    EXPECT_EQ(layoutSectionCount("uncompressComplexPackedDimension"), unpacks + 1);
    EXPECT_EQ(ctt.getShape(), shape);
    EXPECT_EQ(ctt.getChainIndex(), chainIndex - c.chainIndexDrop);
    // q[0] / 2 is the index of the unpacked tile. Row 5 is in tile 2 and takes the even factor,
    // row 6 is in tile 3 and takes the odd one.
    const DoubleTensor expected =
        scaledBy(x, [&](const std::vector<int>& q) { return (q[0] / 2) % 2 == 0 ? c.even : c.odd; });
    EXPECT_TRUE(layoutMatches(algDecrypt(ctt), expected));
  }
}

TEST(TTRemapOpsComplexTest, PackingCosts)
{
  // 5 tiles along dimension 0 times 2 along dimension 1: 2 pairs per column of tiles, each one
  // product by the imaginary unit; unpacking conjugates each of the 6 packed tiles once.
  auto he = permEmpty(8);
  CTileTensor ctt = encryptCounting(*he, layoutShape({10, 8}, {2, 4}), 4);
  // Drops the counts of the encryption, so that what follows is the cost of packing alone.
  he->getRunStats()->resetAll();
  TTRemapOps::compressDimensionByComplexPacking(ctt, 0, true);
  // Of the 5 tiles in a column the fifth has no partner and needs no arithmetic: 2 pairs times 2
  // columns give 4 products, 4 negations (due to conjugate) and 4 additions.
  EXPECT_EQ(permCount(*he, RunStats::MULTIPLY_IMAGINARY_UNIT), 4);
  EXPECT_EQ(permCount(*he, RunStats::NEGATE), 4);
  EXPECT_EQ(permCount(*he, RunStats::ADD_RAW), 4);
  EXPECT_EQ(permCount(*he, RunStats::ROTATE) + permCount(*he, RunStats::MULTIPLY_PLAIN_RAW), 0);
  he->getRunStats()->resetAll();
  TTRemapOps::uncompressComplexPackedDimension(ctt, 0, false);
  EXPECT_EQ(permCount(*he, RunStats::CONJUGATE), 6);
  // Only the 4 packed tiles that hold a pair need a product to recover the odd tile; the 2 that
  // hold just a fifth tile do not. Without halving the chain index stays at 4.
  EXPECT_EQ(permCount(*he, RunStats::MULTIPLY_IMAGINARY_UNIT), 4);
  EXPECT_EQ(ctt.getChainIndex(), 4);
}

TEST(TTRemapOpsComplexTest, PackingRefusals)
{
  auto he = permMockup(8);
  CTileTensor packed = encryptCounting(*he, layoutShape({4, 4}, {2, 4}));
  // Packs dimension 1 while the first refused call below names dimension 0: one packed dimension
  // rules out packing another, and the message names the one already packed.
  TTRemapOps::compressDimensionByComplexPacking(packed, 1, false);
  const TTShape before = packed.getShape();
  EXPECT_EQ(layoutReported([&] { TTRemapOps::compressDimensionByComplexPacking(packed, 0, false); }),
            "The tileTensor to be compressed is already complex packed in "
            "dimension 1");
  EXPECT_EQ(layoutReported([&] { TTRemapOps::uncompressComplexPackedDimension(packed, 0, false); }),
            "Dimension 0 is not complex packed");
  EXPECT_EQ(layoutReported([&] { TTRemapOps::uncompressComplexPackedDimension(packed, 2, false); }),
            "Dimension 2 does not exist for this shape");
  // A refused call must leave the tensor as it was.
  EXPECT_EQ(packed.getShape(), before);
  // This tensor has a shape but was never encrypted, which is reported as a std::runtime_error.
  CTileTensor unpacked(*he, layoutShape({4, 4}, {2, 4}));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { TTRemapOps::compressDimensionByComplexPacking(unpacked, 0, false); }),
            "This tile tensor has not been packed");
}

// ---------------------------------------------------------------- concatenation by complex packing

TEST(TTRemapOpsComplexTest, ConcatenateAndDeconcatenate)
{
  for (bool divideByTwo : {true, false}) {
    SCOPED_TRACE(divideByTwo);
    auto he = permMockup(8);
    const TTShape shape = layoutShape({1, 3}, {1, 8});
    const DoubleTensor x = countingTensor({1, 3});
    const DoubleTensor y = countingTensor({1, 3}, 11);
    CTileTensor first = algEncrypt(*he, shape, x);
    const CTileTensor second = algEncrypt(*he, shape, y);
    const int chainIndex = first.getChainIndex();
    TTRemapOps::concatenateUsingComplexPacking(first, second, 0);
    // The original size grows from 1 to 2 while the tile size stays 1, yet a single tile is used,
    // since both indices share it.
    EXPECT_EQ(first.getShape().getDim(0), TTDim(2, 1, 1, false, false, true));
    EXPECT_EQ(first.getNumUsedTiles(), 1);
    // Index 0 in the real parts, index 1 in the imaginary parts: what the encoder reads.
    EXPECT_TRUE(layoutMatches(algDecrypt(first), joined(x, y, 0)));
    // Slot 1 pairs the second value of x, 2, with the second value of y, 12.
    EXPECT_EQ(complexSlots(first, 0)[1], std::complex<double>(2, 12));
    EXPECT_TRUE(layoutMatches(algDecrypt(second), y)); // unchanged

    CTileTensor out(*he);
    TTRemapOps::deconcatenateUsingComplexPacking(first, out, 0, divideByTwo);
    EXPECT_EQ(first.getShape(), shape);
    EXPECT_EQ(out.getShape(), shape);
    const double f = divideByTwo ? 1 : 2;
    EXPECT_TRUE(layoutMatches(algDecrypt(first), scaledBy(x, [f](const std::vector<int>&) { return f; })));
    EXPECT_TRUE(layoutMatches(algDecrypt(out), scaledBy(y, [f](const std::vector<int>&) { return f; })));
    EXPECT_EQ(out.getChainIndex(), chainIndex - (divideByTwo ? 1 : 0));
  }
}

TEST(TTRemapOpsComplexTest, TileSizeAbove1WouldBeMisreadAndIsRefused)
{
  // Along a complex-packed dimension of tile size t the encoder reads index 1 in the real part of
  // slot 1 (blocks of t), while ctt1 + i * ctt2 holds it in the imaginary part of slot 0: built by
  // hand, that tensor decodes wrong. With tile size 1 both readings agree.
  for (int tileSize : {1, 2}) {
    auto he = permMockup(8);
    // The two tile sizes multiply to 8 in both rounds, which fills the 8 slots of the context.
    const TTShape shape = layoutShape({1, 3}, {tileSize, 8 / tileSize});
    const DoubleTensor x = countingTensor({1, 3});
    const DoubleTensor y = countingTensor({1, 3}, 11);
    // Builds x + iy without the library's concatenation, which would refuse tile size 2. Only the
    // metadata is then changed to declare a packed dimension of size 2, so the decode shows how
    // the encoder reads these slots.
    CTileTensor byHand = algEncrypt(*he, shape, y);
    byHand.multiplyImaginaryUnit();
    byHand.add(algEncrypt(*he, shape, x));
    TTShape packedShape(shape);
    packedShape.getDim(0).setOriginalSize(2).setIsComplexPacked(true);
    byHand.internalChangeMetadata(packedShape);
    // The match is reduced to a bool because a mismatch is the expected outcome for tile size 2.
    EXPECT_EQ(static_cast<bool>(layoutMatches(algDecrypt(byHand), joined(x, y, 0))), tileSize == 1) << tileSize;
  }
  auto he = permMockup(8);
  const TTShape shape = layoutShape({1, 3}, {2, 4});
  CTileTensor first = encryptCounting(*he, shape);
  const CTileTensor second = encryptCounting(*he, shape);
  EXPECT_EQ(layoutReported([&] { TTRemapOps::concatenateUsingComplexPacking(first, second, 0); }),
            "The dimension to concatenate along must have a tile size of 1");
  EXPECT_EQ(first.getShape(), shape);
  // A complex-packed dimension of original size 2 and tile size 2, as the encoder lays it out.
  TTShape packedShape = layoutShape({2, 3}, {2, 4});
  packedShape.getDim(0).setIsComplexPacked(true);
  CTileTensor packed = encryptCounting(*he, packedShape);
  CTileTensor out(*he);
  EXPECT_EQ(layoutReported([&] { TTRemapOps::deconcatenateUsingComplexPacking(packed, out, 0, true); }),
            "The dimension to deconcatenate must have a tile size of 1");
}

TEST(TTRemapOpsComplexTest, ConcatenationRefusalsInCheckOrder)
{
  auto he = permMockup(8);
  auto other = permMockup(8);
  const TTShape shape = layoutShape({1, 3}, {1, 8});
  CTileTensor first = encryptCounting(*he, shape);
  const CTileTensor second = encryptCounting(*he, shape);
  // Differs from first in both context and shape, so the error shows that the context is checked
  // before the shapes.
  const CTileTensor foreign = encryptCounting(*other, layoutShape({2, 3}, {1, 8}));
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { TTRemapOps::concatenateUsingComplexPacking(first, foreign, 0); }),
            "operand belongs to another context: make both with the same HeContext object (encrypt or encode the one "
            "with the context of the other)");
  EXPECT_EQ(layoutReported([&] {
              TTRemapOps::concatenateUsingComplexPacking(first, encryptCounting(*he, layoutShape({2, 3}, {1, 8})), 0);
            }),
            "Shape1 and shape2 are not equal");
  // Dimension 0 has original size 2 and tile size 2, which concatenation also refuses; the message
  // shows that existing complex packing is reported first.
  CTileTensor packed = encryptCounting(*he, layoutShape({2, 4}, {2, 4}));
  TTRemapOps::compressDimensionByComplexPacking(packed, 1, false);
  EXPECT_EQ(layoutReported([&] { TTRemapOps::concatenateUsingComplexPacking(packed, packed, 0); }),
            "The given CTileTensors are already complex packed");
  // Dimension 1 has original size 3 and tile size 8, so it breaks both size rules, and the
  // original size is the one reported.
  EXPECT_EQ(layoutReported([&] { TTRemapOps::concatenateUsingComplexPacking(first, second, 1); }),
            "The dimension to concatenate along must have an original size "
            "of 1.");
  EXPECT_EQ(first.getShape(), shape);

  CTileTensor out(*he);
  EXPECT_EQ(layoutReported([&] { TTRemapOps::deconcatenateUsingComplexPacking(first, out, 0, true); }),
            "The given dimension is not complex packed");
  // Four tiles of size 1 pack into two, but the original size stays 4. Splitting gives two tensors
  // of size 1, so only an original size of 2 is accepted.
  CTileTensor fourPacked = encryptCounting(*he, layoutShape({4, 2}, {1, 8}));
  TTRemapOps::compressDimensionByComplexPacking(fourPacked, 0, false);
  EXPECT_EQ(layoutReported([&] { TTRemapOps::deconcatenateUsingComplexPacking(fourPacked, out, 0, true); }),
            "The dimension to deconcatenate must have an original size of 2");
  EXPECT_FALSE(out.getIsPacked());
}

TEST(TTRemapOpsComplexTest, SealWithinTolerance)
{
  auto he = test::layoutSeal(8);
  // Starting at -3.5 brings in negative and fractional values; CKKS is approximate, hence the
  // tolerance of 1e-3 in place of exact equality.
  const DoubleTensor x = countingTensor({10, 3}, -3.5);
  CTileTensor ctt = algEncrypt(*he, layoutShape({10, 3}, {2, 4}), x);
  TTRemapOps::compressDimensionByComplexPacking(ctt, 0, false);
  EXPECT_TRUE(layoutMatches(algDecrypt(ctt), x, 1e-3));
  TTRemapOps::uncompressComplexPackedDimension(ctt, 0, true);
  EXPECT_TRUE(layoutMatches(algDecrypt(ctt), x, 1e-3));

  const DoubleTensor y = countingTensor({1, 3}, 0.25);
  CTileTensor first = algEncrypt(*he, layoutShape({1, 3}, {1, 8}), y);
  // y goes into the real parts and the first row of x into the imaginary parts, so after the split
  // first must hold y and out that row.
  TTRemapOps::concatenateUsingComplexPacking(first, algEncrypt(*he, layoutShape({1, 3}, {1, 8}), x.getSlice(0, 0, 1)),
                                             0);
  CTileTensor out(*he);
  TTRemapOps::deconcatenateUsingComplexPacking(first, out, 0, true);
  EXPECT_TRUE(layoutMatches(algDecrypt(first), y, 1e-3));
  EXPECT_TRUE(layoutMatches(algDecrypt(out), x.getSlice(0, 0, 1), 1e-3));
}

} // namespace orvane::complex_test
