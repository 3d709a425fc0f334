// The matrix product of TensorCircuitUtils: encrypted and plaintext b against a plain reference,
// the plaintext form on a context without secret key and on the empty context (no decryption),
// and the layouts it refuses.

#include "ai/metadata/TensorDimensionMapping.h"
#include "ai/tc/TcTestUtils.h"
#include "ai/tc/utils/TensorCircuitUtils.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/mockup/RunStats.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/PTileTensor.h"
#include "math/tile/TTEncoder.h"
#include "math/tile/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

// The mapping that holds a tensor of the given order with its dimensions reversed.
TensorDimensionMapping matMulReversed(int order)
{
  // Filling from the back gives {2, 1, 0} for order 3, so packed dimension 0 holds the last
  // logical dimension.
  std::vector<int> perm(order);
  std::iota(perm.rbegin(), perm.rend(), 0);
  return TensorDimensionMapping::createFromPerm(perm);
}

// The logical product a × b over the last two dimensions, the leading ones broadcast (b's may
// be 1); a naive loop.
DoubleTensor matMulReference(const DoubleTensor& a, const DoubleTensor& b)
{
  const Nd x(a);
  const Nd y(b);
  const bool batched = a.order() == 3;
  // An unbatched product is treated as a batch of one, and the batch index is then left out when
  // elements are read and written.
  const int e = batched ? a.getDimSize(0) : 1;
  const int p = a.getDimSize(a.order() - 2);
  const int q = a.getDimSize(a.order() - 1);
  const int s = b.getDimSize(b.order() - 1);
  Nd r(batched ? std::vector<int>{e, p, s} : std::vector<int>{p, s});
  for (int n = 0; n < e; ++n)
    for (int i = 0; i < p; ++i)
      for (int j = 0; j < s; ++j) {
        double sum = 0;
        for (int k = 0; k < q; ++k) {
          const double av = batched ? x({n, i, k}) : x({i, k});
          // A b with batch size 1 is read at index 0 for each n, which is the broadcast.
          const double bv = b.order() == 3 ? y({b.getDimSize(0) == 1 ? 0 : n, k, j}) : y({k, j});
          sum += av * bv;
        }
        if (batched)
          r({n, i, j}) = sum;
        else
          r({i, j}) = sum;
      }
  return r.tensor();
}

// The packed shape of a logical tensor held reversed, in tiles of the given sizes.
TTShape matMulShape(const std::vector<int>& logical, const std::vector<int>& tiles)
{
  // The tile sizes are given in packed order and the logical sizes are read from the back: logical
  // {3, 8, 4} gives original sizes 4, 8 and 3 for packed dimensions 0, 1 and 2.
  TTShape shape(tiles);
  for (std::size_t p = 0; p < tiles.size(); ++p)
    shape.getDim(static_cast<int>(p)).setOriginalSize(logical[logical.size() - 1 - p]);
  return shape;
}

// The logical tensor b packed reversed as a plaintext (encrypted when asked).
std::shared_ptr<TileTensor> matMulOperand(const HeContext& he, const DoubleTensor& logical,
                                          const std::vector<int>& tiles, bool encrypted)
{
  // The conversion works in place, so it is done on a copy and the caller's tensor stays logical
  // for the reference product.
  DoubleTensor packed = logical;
  matMulReversed(logical.order()).convertTensorFromOrigToPacked(packed);
  const TTShape shape = matMulShape(logical.getShape(), tiles);
  if (encrypted) {
    auto c = std::make_shared<CTileTensor>(he);
    TTEncoder(he).encodeEncrypt(*c, shape, packed);
    return c;
  }
  auto p = std::make_shared<PTileTensor>(he);
  TTEncoder(he).encode(*p, shape, packed);
  return p;
}

// One product to check. The operand shapes are logical, but tiles lists sizes in packed order, so
// its first entry belongs to the last logical dimension; eps is the largest error accepted for the
// context used.
struct MatMulRow
{
  std::string name;
  std::shared_ptr<HeContext> he;
  std::vector<int> aLogical;
  std::vector<int> bLogical;
  std::vector<int> tiles;
  bool encrypted;
  double eps;
};

TEST(TensorCircuitUtilsMatMulTest, EncryptedAndPlaintextBMatchTheReference)
{
  const auto mockup = tileMockup(64, 8);
  const auto seal = tileSeal(512, 4);
  // In each row the tile sizes multiply to the slot count of the context, 64 or 512. In the
  // broadcast row the 5 rows of a exceed the tile size 4, and in the row after it the inner size
  // 12 exceeds 8, so these operands span several tiles.
  const std::vector<MatMulRow> rows = {
      {"mockup, encrypted b, batched", mockup, {3, 8, 4}, {3, 4, 4}, {4, 4, 4}, true, 1e-9},
      {"mockup, plaintext b, batched", mockup, {3, 8, 4}, {3, 4, 4}, {4, 4, 4}, false, 1e-9},
      {"mockup, plaintext b broadcast, odd sizes", mockup, {3, 5, 6}, {1, 6, 7}, {8, 4, 2}, false, 1e-9},
      {"mockup, plaintext b, two tiles along the product", mockup, {3, 12}, {12, 10}, {8, 8}, false, 1e-9},
      {"seal, encrypted b", seal, {2, 8, 8}, {2, 8, 8}, {8, 8, 8}, true, 1e-3},
      {"seal, plaintext b", seal, {2, 8, 8}, {2, 8, 8}, {8, 8, 8}, false, 1e-3},
  };
  for (const MatMulRow& row : rows) {
    SCOPED_TRACE(row.name);
    const DoubleTensor a = randomTensor(row.aLogical, 11);
    const DoubleTensor b = randomTensor(row.bLogical, 12);
    // The first operand is encrypted in each row; row.encrypted decides about b only.
    const auto aTensor = std::dynamic_pointer_cast<CTileTensor>(matMulOperand(*row.he, a, row.tiles, true));
    const auto bTensor = matMulOperand(*row.he, b, row.tiles, row.encrypted);
    const TensorDimensionMapping aMapping = matMulReversed(a.order());
    const CTileTensor r =
        TensorCircuitUtils::matrixMultiplication(*aTensor, aMapping, *bTensor, matMulReversed(b.order()));
    // The product is packed reversed just like a, so a's mapping also reads the result back.
    const DoubleTensor logical = TensorCircuitUtils::extractLogicalTensor(r, aMapping, 1);
    EXPECT_LE(maxAbsDiff(logical, matMulReference(a, b)), row.eps);
    if (!row.encrypted) {
      // Multiplying by a plaintext b must use up exactly one level of the chain.
      EXPECT_EQ(r.getChainIndex(), aTensor->getChainIndex() - 1);
    }
  }
}

TEST(TensorCircuitUtilsMatMulTest, PlaintextProductClearsTheUnknownSlotsOfA)
{
  const auto he = tileMockup(64, 8);
  // a is encoded with 8 columns, then declared to hold 5: the other 3 hold what was there.
  const DoubleTensor wide = randomTensor({8, 4}, 21);
  auto a = std::dynamic_pointer_cast<CTileTensor>(matMulOperand(*he, wide, {4, 16}, true));
  a->reinterpretOriginalSize(1, 5);
  // Makes sure the setup works: if the slots past the declared size were known to be zero, the
  // product would have nothing to clear.
  ASSERT_TRUE(a->getShape().getDim(1).getAreUnusedSlotsUnknown());
  const DoubleTensor b = randomTensor({4, 3}, 22);
  const auto bTensor = matMulOperand(*he, b, {4, 16}, false);
  const CTileTensor r = TensorCircuitUtils::matrixMultiplication(*a, matMulReversed(2), *bTensor, matMulReversed(2));
  // The product has to mark the unused slots of both dimensions as known again, since later
  // operations may rely on them being zero.
  for (int p = 0; p < 2; ++p)
    EXPECT_FALSE(r.getShape().getDim(p).getAreUnusedSlotsUnknown());
  // Row i (dimension 0, stride 16) of the tile holds columns 0..4 of the product, then zeros.
  const std::vector<double> slots = Encoder(*he).decryptDecodeDouble(r.getTileByFlatIndex(0));
  // The reference uses only the first 5 rows of wide, the part a still claims to hold. Logically
  // the product is 5×4 times 4×3, giving 5×3.
  DoubleTensor narrow({5, 4});
  for (int i = 0; i < 5; ++i)
    for (int k = 0; k < 4; ++k)
      narrow.at(i, k) = wide.at(i, k);
  const DoubleTensor expected = matMulReference(narrow, b);
  // All 64 slots are compared, including the padding. The tile holds the product transposed, hence
  // at(c, i): slot 1·16 + 2 = 18 must hold element (2, 1), while slot 5 lies past the 5 declared
  // entries and must be 0.
  for (int i = 0; i < 4; ++i)
    for (int c = 0; c < 16; ++c)
      EXPECT_NEAR(slots[i * 16 + c], i < 3 && c < 5 ? expected.at(c, i) : 0.0, 1e-9) << i << ", " << c;
}

TEST(TensorCircuitUtilsMatMulTest, PlaintextProductNeedsNoSecretKeyAndDecryptsNothing)
{
  const DoubleTensor a = randomTensor({4, 4}, 31);
  const DoubleTensor b = randomTensor({4, 4}, 32);

  // On a copy of the context without its secret key; the result is read back on the original.
  const auto seal = tileSeal(16, 3);
  std::stringstream savedContext;
  seal->save(savedContext);
  const std::shared_ptr<HeContext> keyless = loadHeContext(savedContext);
  // Confirms that saving left the secret key out; with the key present, a hidden decryption in the
  // product would go unnoticed.
  ASSERT_FALSE(keyless->hasSecretKey());
  const auto aKeyless = std::dynamic_pointer_cast<CTileTensor>(matMulOperand(*keyless, a, {4, 4}, true));
  const CTileTensor onKeyless = TensorCircuitUtils::matrixMultiplication(
      *aKeyless, matMulReversed(2), *matMulOperand(*keyless, b, {4, 4}, false), matMulReversed(2));
  std::stringstream savedResult;
  onKeyless.save(savedResult);
  // Reading the values needs the secret key, so the result travels through a stream into a tensor
  // that belongs to the original context.
  CTileTensor r(*seal);
  r.load(savedResult);
  EXPECT_LE(maxAbsDiff(TensorCircuitUtils::extractLogicalTensor(r, matMulReversed(2), 1), matMulReference(a, b)), 1e-3);

  // On the empty context: one product per diagonal, baby-step giant-step rotations, no decryption.
  const auto empty = tileEmpty(16, 6);
  const auto aEmpty = std::dynamic_pointer_cast<CTileTensor>(matMulOperand(*empty, a, {4, 4}, true));
  const auto bEmpty = matMulOperand(*empty, b, {4, 4}, false);
  // Counting starts only after both operands are ready, so encoding and encryption do not show up
  // in the numbers.
  empty->startOperationCountTrack();
  TensorCircuitUtils::matrixMultiplication(*aEmpty, matMulReversed(2), *bEmpty, matMulReversed(2));
  const std::shared_ptr<RunStats> stats = empty->getRunStats();
  EXPECT_EQ(stats->getOperationCount(RunStats::DECRYPT), 0);
  // A 4×4 matrix has 4 diagonals, each multiplied once.
  EXPECT_EQ(stats->getOperationCount(RunStats::MULTIPLY_PLAIN_RAW), 4);
  // The 4 diagonals are split into 2 baby steps by 2 giant steps. Step 0 of each kind needs no
  // rotation, which leaves 1 + 1 = 2, where rotating for each diagonal separately would take 3.
  EXPECT_EQ(stats->getOperationCount(RunStats::ROTATE), 2);
}

TEST(TensorCircuitUtilsMatMulTest, LayoutsThatCannotBeServedAreRefusedNamingBothShapes)
{
  const auto he = tileMockup(64, 8);
  const DoubleTensor a = randomTensor({4, 4}, 41);
  const auto aTensor = std::dynamic_pointer_cast<CTileTensor>(matMulOperand(*he, a, {4, 16}, true));
  const auto bTensor = matMulOperand(*he, randomTensor({4, 4}, 42), {4, 16}, false);
  // Sizes 8 and 8 fill the 64 slots as well, so this operand is valid in itself and only fails to
  // match a's tile sizes of 4 and 16.
  const auto bOtherTile = matMulOperand(*he, randomTensor({4, 4}, 43), {8, 8}, false);
  // The logical shape {3, 4} gives b an inner size of 3 where a has 4.
  const auto bWrongInner = matMulOperand(*he, randomTensor({3, 4}, 44), {4, 16}, false);
  // Claims that a is stored in logical order. Only the mapping handed to the product changes; the
  // tensor itself remains packed reversed.
  const TensorDimensionMapping identity = TensorDimensionMapping::createFromPerm({0, 1});
  struct Row
  {
    const char* name;
    // Held by reference, so the operands created above must outlive the rows.
    const TileTensor& b;
    TensorDimensionMapping aMapping;
    std::string reason;
  };
  const Row rows[] = {
      {"a's mapping not transposed", *bTensor, identity, "a's mapping does not hold its matrix transposed"},
      {"b's rows in another tile size", *bOtherTile, matMulReversed(2), "tile size of a's dimension 0"},
      {"b's inner size differs", *bWrongInner, matMulReversed(2), "b's dimension 1 must hold a's dimension 0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The message stays empty if nothing is thrown, and the prefix check below then fails, so a
    // missing exception is noticed too.
    std::string message;
    try {
      TensorCircuitUtils::matrixMultiplication(*aTensor, row.aMapping, row.b, matMulReversed(2));
    } catch (const std::invalid_argument& e) {
      message = e.what();
    }
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(message.rfind("A plaintext b cannot be multiplied", 0), 0u) << message;
    EXPECT_NE(message.find(row.reason), std::string::npos) << message;
    EXPECT_NE(message.find("a's shape " + aTensor->getShape().toString(VERBOSITY_REGULAR)), std::string::npos);
    EXPECT_NE(message.find("b's shape " + row.b.getShape().toString(VERBOSITY_REGULAR)), std::string::npos);
  }
}

} // namespace
} // namespace orvane::test
