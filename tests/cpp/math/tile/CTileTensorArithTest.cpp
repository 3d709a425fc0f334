// Element-wise arithmetic of CTileTensor: broadcasting, the sum over tiles, scalars and their
// unknown-slot marks, automatic bootstrapping, the returning and double-dispatch forms, refusals,
// and failures inside the tile loop.
#include "hebase/mockup/RunStats.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/InternalFlags.h"
#include "math/tile/TileAlgebraTestUtils.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

namespace orvane::ctt_arith_test {

using test::algBroadcast;
using test::algDecrypt;
using test::algEncode;
using test::algEncrypt;
using test::algExpectTensor;
using test::algShape;
using test::algShapeDup;
using test::algTileSlots;
using test::countingTensor;
using test::errorOf;
using test::shapeErrorText;
using test::tileEmpty;
using test::tileMockup;

// A named function, because the same product serves as the reference operation in many of the
// tests below.
double mul(double a, double b) { return a * b; }

// ---------------------------------------------------------------- broadcasting

TEST(CTileTensorArithTest, BroadcastThisBuildsEveryResultTileFromItsRepeatedTile)
{
  auto he = tileMockup();
  // this: external sizes [1, 3] (dimension 0 duplicated); other: [4, 3].
  const DoubleTensor a = countingTensor({1, 12});
  const DoubleTensor b = countingTensor({16, 12}, 100);
  const CTileTensor thisT = algEncrypt(*he, algShapeDup({1, 12}, {4, 4}, {0}), a);
  const CTileTensor otherT = algEncrypt(*he, algShape({16, 12}, {4, 4}), b);
  // Makes sure the case needs a broadcast over tiles: 3 tiles have to supply a result of 12.
  ASSERT_EQ(thisT.getTilesExtents(), (std::vector<int>{1, 3}));

  const CTileTensor res = thisT.getMultiply(otherT);
  EXPECT_EQ(res.getTilesExtents(), (std::vector<int>{4, 3}));
  EXPECT_EQ(res.getShape().getOriginalSizes(), (std::vector<int>{16, 12}));
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 3; ++j) {
      // Tiles are numbered with the first dimension fastest, so tile (i, j) of a 4 by 3 grid is i
      // + 4 * j; tile (2, 1) is number 6. The operand with extents [1, 3] has one row of tiles,
      // and its tile for column j is number j.
      const std::vector<double> r = algTileSlots(res, i + 4 * j);
      const std::vector<double> x = algTileSlots(thisT, j);
      const std::vector<double> y = algTileSlots(otherT, i + 4 * j);
      // Comparing raw slots checks which tile was paired with which, before the decoded tensors
      // are compared as a whole.
      for (size_t s = 0; s < r.size(); ++s)
        ASSERT_EQ(r[s], x[s] * y[s]) << "tile (" << i << ", " << j << ") slot " << s;
    }
  algExpectTensor(res, algBroadcast(a, b, mul));
  // Neither operand changed.
  algExpectTensor(thisT, a);
  algExpectTensor(otherT, b);
}

TEST(CTileTensorArithTest, BroadcastOtherUpdatesTheTilesInPlace)
{
  auto he = tileMockup();
  const DoubleTensor a = countingTensor({16, 12});
  // Here the second operand is the one repeated, along dimension 1. The left tensor already has
  // the extents of the result, so no larger array is needed.
  const DoubleTensor b = countingTensor({16, 1}, 50);
  CTileTensor t = algEncrypt(*he, algShape({16, 12}, {4, 4}), a);
  const CTileTensor other = algEncrypt(*he, algShapeDup({16, 1}, {4, 4}, {1}), b);
  ASSERT_EQ(other.getTilesExtents(), (std::vector<int>{4, 1}));
  const CTile* before = &t.getTileByFlatIndex(0);
  t.multiply(other);
  EXPECT_EQ(&t.getTileByFlatIndex(0), before); // same array: updated in place
  EXPECT_EQ(t.getTilesExtents(), (std::vector<int>{4, 3}));
  algExpectTensor(t, algBroadcast(a, b, mul));
}

TEST(CTileTensorArithTest, BroadcastCopiesNoOperandTile)
{
  // Copies of ciphertexts are counted: the broadcast this tensor gives one copy per result tile
  // (the result itself); the repeated operand is never copied.
  auto he = tileEmpty();
  const CTileTensor small = algEncrypt(*he, algShapeDup({1, 12}, {4, 4}, {0}), countingTensor({1, 12}));
  const CTileTensor big = algEncrypt(*he, algShape({16, 12}, {4, 4}), countingTensor({16, 12}));
  // The operands are held by reference, so filling the table copies no tensor. They have to
  // outlive it, which they do here because both are locals declared above.
  struct Case
  {
    const char* name;
    const CTileTensor& left;
    const CTileTensor& right;
    int64_t copies;
  };
  for (const Case& c : {Case{"broadcast this", small, big, 12}, Case{"broadcast other", big, small, 0}}) {
    SCOPED_TRACE(c.name);
    // This copy is made before tracking starts; otherwise its own ciphertext copies would be added
    // to the count of the addition.
    CTileTensor t(c.left);
    he->startOperationCountTrack();
    t.add(c.right);
    he->stopOperationCountTrack();
    EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::C_COPY), c.copies);
    // One addition for each of the 12 result tiles, whichever side is repeated.
    EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::ADD_RAW), 12);
  }
}

TEST(CTileTensorArithTest, OperationsAgainstPlainReferences)
{
  auto he = tileMockup(16, 12);
  // Sizes 6 and 5 do not fill tiles of 4 by 4, so the 2 by 2 tiles have unused slots and each
  // operation is also tried with padding present.
  const DoubleTensor a = countingTensor({6, 5});
  const DoubleTensor b = countingTensor({6, 5}, -7);
  const TTShape shape = algShape({6, 5}, {4, 4});
  const CTileTensor x = algEncrypt(*he, shape, a);
  const CTileTensor y = algEncrypt(*he, shape, b);
  const PTileTensor p = algEncode(*he, shape, b);
  // Pairs a call on the tile tensors with the plain function that gives the expected value of each
  // element.
  struct Case
  {
    const char* name;
    std::function<CTileTensor()> run;
    std::function<double(double, double)> op;
  };
  const auto plus = [](double u, double v) { return u + v; };
  const auto minus = [](double u, double v) { return u - v; };
  // The raw forms are expected to give the same values as the full ones. The calls that start from
  // the plaintext return an encrypted tensor as well; they cover sums and products, where swapping
  // the operands does not change the result.
  const std::vector<Case> cases = {
      {"add", [&] { return x.getAdd(y); }, plus},
      {"addRaw", [&] { return x.getAddRaw(y); }, plus},
      {"sub", [&] { return x.getSub(y); }, minus},
      {"subRaw", [&] { return x.getSubRaw(y); }, minus},
      {"subTileTensor (plain)", [&] { return x.getSubTileTensor(p); }, minus},
      {"subTileTensor (encrypted)", [&] { return x.getSubTileTensor(y); }, minus},
      {"multiply", [&] { return x.getMultiply(y); }, mul},
      {"multiplyRaw", [&] { return x.getMultiplyRaw(y); }, mul},
      {"addPlain", [&] { return x.getAddPlain(p); }, plus},
      {"addPlainRaw", [&] { return x.getAddPlainRaw(p); }, plus},
      {"subPlain", [&] { return x.getSubPlain(p); }, minus},
      {"subPlainRaw", [&] { return x.getSubPlainRaw(p); }, minus},
      {"multiplyPlain", [&] { return x.getMultiplyPlain(p); }, mul},
      {"multiplyPlainRaw", [&] { return x.getMultiplyPlainRaw(p); }, mul},
      {"PTileTensor.get_multiply", [&] { return p.getMultiply(x); }, mul},
      {"PTileTensor.get_add", [&] { return p.getAdd(x); }, plus},
      {"TileTensor& getAddRaw", [&] { return static_cast<const TileTensor&>(p).getAddRaw(x); }, plus},
      {"PTileTensor.get_multiply_raw", [&] { return p.getMultiplyRaw(x); }, mul},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    algExpectTensor(c.run(), algBroadcast(a, b, c.op));
  }
  // The source tensors are unchanged.
  algExpectTensor(x, a);
  algExpectTensor(y, b);

  // The To forms change only their argument; subFrom leaves other - this.
  struct ToCase
  {
    const char* name;
    std::function<void(CTileTensor&)> run;
    std::function<double(double, double)> op;
  };
  // The target starts as a copy of x, which holds a, and the source holds b. Subtracting the
  // source from the target therefore gives a - b, which matches minus in the table without
  // swapping its arguments.
  const std::vector<ToCase> toCases = {
      {"addTo", [&](CTileTensor& c) { y.addTo(c); }, plus},
      {"addToRaw", [&](CTileTensor& c) { y.addToRaw(c); }, plus},
      {"subFrom", [&](CTileTensor& c) { y.subFrom(c); }, minus},
      {"subFromRaw", [&](CTileTensor& c) { y.subFromRaw(c); }, minus},
      {"multiplyTo", [&](CTileTensor& c) { y.multiplyTo(c); }, mul},
      {"multiplyToRaw", [&](CTileTensor& c) { y.multiplyToRaw(c); }, mul},
      {"plain addTo", [&](CTileTensor& c) { p.addTo(c); }, plus},
      {"plain subFrom", [&](CTileTensor& c) { p.subFrom(c); }, minus},
      {"plain subFromRaw", [&](CTileTensor& c) { p.subFromRaw(c); }, minus},
      {"plain multiplyTo", [&](CTileTensor& c) { p.multiplyTo(c); }, mul},
      {"plain multiplyToRaw", [&](CTileTensor& c) { p.multiplyToRaw(c); }, mul},
      {"plain addToRaw", [&](CTileTensor& c) { p.addToRaw(c); }, plus},
  };
  for (const ToCase& c : toCases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps the results from building on one another and leaves x
    // usable below.
    CTileTensor target(x);
    c.run(target);
    algExpectTensor(target, algBroadcast(a, b, c.op));
  }
  algExpectTensor(y, b);

  // Per-tile operations.
  CTileTensor n(x);
  n.negate();
  // The reference helper takes two tensors, so a is passed twice and the second value is ignored.
  algExpectTensor(n, algBroadcast(a, a, [](double u, double) { return -u; }));
  algExpectTensor(x.getSquare(), algBroadcast(a, a, mul));
  // The raw square leaves relinearization and rescaling to the caller. Rescaling is the step that
  // costs a level, so the chain index ends one below that of x.
  CTileTensor sq = x.getSquareRaw();
  sq.relinearizeAndRescale();
  algExpectTensor(sq, algBroadcast(a, a, mul));
  EXPECT_EQ(sq.getChainIndex(), x.getChainIndex() - 1);
  EXPECT_EQ(x.getSquareRaw().getRescale().getChainIndex(), x.getChainIndex() - 1);
  // The values are real, so conjugation has to leave them as they are.
  algExpectTensor(x.getConjugate(), a);
}

// ---------------------------------------------------------------- multiply and sum over tiles

TEST(CTileTensorArithTest, OperationAndSumAddsEachGroupInIncreasingOrder)
{
  auto he = tileMockup();
  // External sizes E [3, 2]; summing over dimension 0 gives R [1, 2].
  const DoubleTensor a = countingTensor({12, 8});
  const DoubleTensor b = countingTensor({12, 8}, 3);
  CTileTensor t = algEncrypt(*he, algShape({12, 8}, {4, 4}), a);
  const CTileTensor other = algEncrypt(*he, algShape({12, 8}, {4, 4}), b);
  ASSERT_EQ(t.getTilesExtents(), (std::vector<int>{3, 2}));
  // The first slot of every tile of t tells which tile it is.
  std::map<double, int> tileOf;
  // The map is keyed by exact doubles. The lookup in the callback works because decrypting there
  // gives the same number as reading the slots here, and at() throws if it does not.
  for (int i = 0; i < 6; ++i)
    tileOf[algTileSlots(t, i)[0]] = i;
  // Groups may run on different threads, so the shared list and the lookup are guarded.
  std::mutex lock;
  std::vector<int> seen;
  const Encoder enc(*he);
  // The method pointer is null because the operation comes as a function; the engine refuses both
  // together, and neither. The last argument is the dimension to sum over.
  t.binaryOperationAndSum(
      other, MULTIPLICATIVE_ACTION_TYPE, nullptr,
      [&](CTile& target, const Tile& operand) {
        {
          const std::lock_guard<std::mutex> guard(lock);
          // The tile is identified before it is multiplied, since the map knows the original first
          // slots. The guard ends with the inner block, so the multiplication itself runs outside
          // the lock.
          seen.push_back(tileOf.at(enc.decryptDecodeDouble(target)[0]));
        }
        target.multiplyTile(operand);
      },
      0);
  EXPECT_EQ(t.getTilesExtents(), (std::vector<int>{1, 2}));
  // Summing over tiles leaves one tile along dimension 0, so its original size falls from 12 to
  // the tile size 4. The slots inside a tile are not added together.
  EXPECT_EQ(t.getShape().getOriginalSizes(), (std::vector<int>{4, 8}));
  // Each group ran on one thread in order: 0, 1, 2 and 3, 4, 5.
  std::vector<int> first;
  std::vector<int> second;
  // Separating the groups removes the interleaving of threads but keeps the order within each
  // group. A run seen as 0, 3, 1, 4, 2, 5 still gives 0, 1, 2 and 3, 4, 5.
  for (int s : seen)
    (s < 3 ? first : second).push_back(s);
  EXPECT_EQ(first, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(second, (std::vector<int>{3, 4, 5}));
  // Result tile r is the sum of the products of its group.
  const CTileTensor products = algEncrypt(*he, algShape({12, 8}, {4, 4}), a).getMultiply(other);
  for (int r = 0; r < 2; ++r) {
    std::vector<double> expected(16, 0.0);
    for (int k = 0; k < 3; ++k) {
      // Tiles count dimension 0 first and there are 3 of them along it, so result tile 1 gathers
      // tiles 3, 4 and 5.
      const std::vector<double> s = algTileSlots(products, 3 * r + k);
      for (int i = 0; i < 16; ++i)
        expected[i] += s[i];
    }
    EXPECT_EQ(algTileSlots(t, r), expected) << "result tile " << r;
  }
}

// The fused product and sum over several dimensions equals the product followed by the sums over
// each dimension, tile by tile, for a plaintext and an encrypted operand and a broadcast this.
TEST(CTileTensorArithTest, MultiplyRawAndSumTilesEqualsProductThenSums)
{
  auto he = tileMockup();
  const DoubleTensor a = countingTensor({8, 1, 12});
  const DoubleTensor b = countingTensor({8, 6, 12}, 3);
  // This tensor has 4 by 1 by 3 tiles against 4 by 3 by 3 in the other, so it is repeated along
  // dimension 1 while products are formed and summed.
  const CTileTensor thisT = algEncrypt(*he, algShapeDup({8, 1, 12}, {2, 2, 4}, {1}), a);
  const TTShape otherShape = algShape({8, 6, 12}, {2, 2, 4});
  const CTileTensor encrypted = algEncrypt(*he, otherShape, b);
  const PTileTensor plain = algEncode(*he, otherShape, b);
  const std::vector<std::pair<std::string, const TileTensor*>> operands = {{"encrypted", &encrypted},
                                                                           {"plain", &plain}};
  // Both orders of 0 and 2 are tried, and the last set includes dimension 1, the one that is
  // broadcast.
  const std::vector<std::vector<int>> dimSets = {{0}, {2}, {0, 2}, {2, 0}, {0, 1, 2}};
  for (const auto& [name, other] : operands)
    for (const std::vector<int>& dims : dimSets) {
      SCOPED_TRACE(name + " over " + std::to_string(dims.size()) + " dims starting " + std::to_string(dims[0]));
      CTileTensor expected = thisT;
      // Called through the base class, so the same line forms the reference product for the
      // plaintext and the encrypted operand. No rescaling happens before the sums, as in the fused
      // call.
      other->multiplyToRaw(expected);
      for (int d : dims)
        expected.sumTilesOverDim(d);
      CTileTensor fused = thisT;
      fused.multiplyRawAndSumTiles(*other, dims);
      // The text form also shows unknown marks, as in 6?/4, so they are compared together with the
      // sizes.
      EXPECT_EQ(fused.getShape().toString(), expected.getShape().toString());
      ASSERT_EQ(fused.getTilesExtents(), expected.getTilesExtents());
      for (int i = 0; i < expected.getNumUsedTiles(); ++i)
        EXPECT_EQ(algTileSlots(fused, i), algTileSlots(expected, i)) << "tile " << i;
    }
}

TEST(CTileTensorArithTest, EngineRefusals)
{
  auto he = tileMockup();
  CTileTensor t = algEncrypt(*he, algShape({6, 5}, {4, 4}), countingTensor({6, 5}));
  const CTileTensor same(t);
  const TTShape before = t.getShape();
  // Does nothing, since the calls below must be refused before any tile is handed to it.
  const auto f = [](CTile&, const Tile&) {};
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { t.binaryOperation(same, ADDITIVE_ACTION_TYPE, &CTile::addTile, f); }),
            "Internal error: Both method pointer and function pointer were supplied.");
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { t.binaryOperation(same, ADDITIVE_ACTION_TYPE, nullptr, {}); }),
            "Internal error: No operator supplied. Either the method pointer or function pointer must be supplied.");
  // Has a shape but no encrypted tiles. As the operand it gives invalid_argument and as the target
  // runtime_error, so the two roles are told apart by type as well as text.
  const CTileTensor unpacked(*he, algShape({6, 5}, {4, 4}));
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { t.add(unpacked); }), "Other has not been encoded yet");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { CTileTensor(unpacked).add(t); }), "This tile tensor has not been packed");
  // Sizes 5 and 6 both need two tiles of 4, so the tile counts agree here. The refusal has to come
  // from comparing the shapes, not the extents.
  const CTileTensor wrong = algEncrypt(*he, algShape({6, 6}, {4, 4}), countingTensor({6, 6}));
  // Both shapes, the first dimension that differs and the fix.
  const std::string incompatible =
      "Attempting action with an incompatible shape: [6/4, 6/4] (the other tensor's), where this tensor's shape is "
      "[6/4, 5/4]: dimension 1 is 5/4 in this tensor and 6/4 in the other. Combine tensors of equal original sizes and "
      "tile sizes in every dimension; to repeat a dimension of size 1 over the other, encode it with that dimension "
      "duplicated (TTShape.get_with_duplicated_dim)";
  EXPECT_EQ(shapeErrorText([&] { t.add(wrong); }), incompatible);
  EXPECT_EQ(shapeErrorText([&] { t.multiplyAndSum(wrong, 0); }), incompatible);
  // A second context made in the same way, with the same shape and values, so the context object
  // is all that can cause the refusal.
  auto foreign = tileMockup();
  const CTileTensor alien = algEncrypt(*foreign, algShape({6, 5}, {4, 4}), countingTensor({6, 5}));
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { t.multiply(alien); }),
            "operand belongs to another context: make both with the same HeContext object (encrypt or encode the one "
            "with the context of the other)");
  // Nothing changed.
  EXPECT_EQ(t.getShape(), before);
  algExpectTensor(t, countingTensor({6, 5}));
}

// ---------------------------------------------------------------- scalars

TEST(CTileTensorArithTest, ScalarsKeepTheUnknownMarksExact)
{
  auto he = tileMockup(16, 12);
  const DoubleTensor a = countingTensor({6, 3});
  // The 3 columns leave the fourth column of each tile unused, and the 6 rows leave two rows
  // unused in the second tile.
  const CTileTensor clean = algEncrypt(*he, algShape({6, 3}, {4, 4}), a);
  const int ci = clean.getChainIndex();
  const auto plus15 = algBroadcast(a, a, [](double u, double) { return u + 1.5; });
  const auto times2 = algBroadcast(a, a, [](double u, double) { return 2 * u; });

  CTileTensor kept(clean);
  // With true the value goes to the used slots alone, so the others stay zero and no mark is set.
  // With false, as below, it reaches the whole tile, and both dimensions are marked because both
  // have unused slots.
  kept.addScalar(1.5, true);
  EXPECT_FALSE(kept.getShape().containsUnknownUnusedSlots());
  algExpectTensor(kept, plus15); // the integrity check sees zeros in the unused slots
  CTileTensor marked(clean);
  marked.addScalar(1.5, false);
  EXPECT_EQ(marked.getShape().toString(), "[6?/4, 3?/4]");
  // Slot 3 of the first tile is row 0, column 3, which lies past the 3 used columns.
  EXPECT_EQ(algTileSlots(marked, 0)[3], 1.5); // an unused slot got the value
  algExpectTensor(marked, plus15);
  const CTileTensor got = clean.getAddScalar(1.5);
  EXPECT_TRUE(got.getShape().containsUnknownUnusedSlots());
  EXPECT_FALSE(clean.getShape().containsUnknownUnusedSlots());

  struct Case
  {
    const char* name;
    std::function<void(CTileTensor&)> run;
    bool unknownAfter;
    int chainIndexAfter;
  };
  // A double factor costs a level and clears the marks, while an int factor and the raw form keep
  // both the marks and the extra values. clearUnknowns pays the same level as the double factor
  // but leaves the used values as they were.
  const std::vector<Case> cases = {
      {"multiplyScalar(2.0)", [](CTileTensor& t) { t.multiplyScalar(2.0); }, false, ci - 1},
      {"multiplyScalar(2)", [](CTileTensor& t) { t.multiplyScalar(2); }, true, ci},
      {"multiplyScalarRaw(2.0)", [](CTileTensor& t) { t.multiplyScalarRaw(2.0); }, true, ci},
      {"getMultiplyScalar(2.0)", [](CTileTensor& t) { t = t.getMultiplyScalar(2.0); }, false, ci - 1},
      {"clearUnknowns", [](CTileTensor& t) { t.clearUnknowns(); }, false, ci - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CTileTensor t(marked);
    // Brings the used slots back to a but leaves 1.5 in the unused ones, because true restricts
    // the addition to used slots. A zero in slot 3 afterwards can then only come from the
    // operation in the case.
    t.addScalar(-1.5, true);
    c.run(t);
    EXPECT_EQ(t.getShape().containsUnknownUnusedSlots(), c.unknownAfter);
    const double factor = std::string(c.name) == "clearUnknowns" ? 1 : 2;
    algExpectTensor(t, factor == 1 ? a : times2);
    if (!c.unknownAfter) {
      EXPECT_EQ(algTileSlots(t, 0)[3], 0);
    }
  }
  // A second pass starts from the marked tensor without the correcting addition and looks at the
  // level alone. The raw form is left out of this comparison.
  for (const Case& c : cases) {
    CTileTensor t(marked);
    c.run(t);
    if (std::string(c.name) != "multiplyScalarRaw(2.0)") {
      EXPECT_EQ(t.getChainIndex(), c.chainIndexAfter) << c.name;
    }
  }
}

TEST(CTileTensorArithTest, MasksAndDuplicatedTiles)
{
  auto he = tileMockup();
  const CTileTensor t = algEncrypt(*he, algShape({3, 2}, {4, 4}), countingTensor({3, 2}));
  // The mask is encoded at the chain index of t, so the two can be combined without moving either
  // to another level.
  const PTileTensor mask = t.getPlainScalarMask(2.5);
  EXPECT_EQ(mask.getChainIndex(), t.getChainIndex());
  const std::vector<double> slots = TTEncoder(*he).decodeDouble(mask).getFlattened();
  // Decoding returns the 3 * 2 used elements, not the 16 slots of the tile.
  EXPECT_EQ(slots, std::vector<double>(6, 2.5));

  // A tile holding 7 everywhere lifted to the layout: 7 in the used slots, 0 elsewhere.
  CTile sevens(*he);
  Encoder(*he).encodeEncrypt(sevens, std::vector<double>(16, 7.0), -1);
  const CTileTensor lifted = t.duplicateAndMaskTile(sevens);
  EXPECT_EQ(lifted.getShape().getOriginalSizes(), (std::vector<int>{3, 2}));
  algExpectTensor(lifted,
                  algBroadcast(countingTensor({3, 2}), countingTensor({3, 2}), [](double, double) { return 7.0; }));
  // The one level spent is the price of the masking product that puts zeros in the unused slots.
  EXPECT_EQ(lifted.getChainIndex(), t.getChainIndex() - 1);
  // An interleaved layout over five tiles: the single tile is repeated over all of them.
  TTShape wide;
  wide.addDim(test::interleavedDim(10, 4, 5));
  wide.addDim(TTDim(4, 4));
  const CTileTensor spread = algEncrypt(*he, wide, countingTensor({10, 4}));
  const CTileTensor liftedWide = spread.duplicateAndMaskTile(sevens);
  EXPECT_EQ(liftedWide.getShape(), spread.getShape());
  algExpectTensor(liftedWide,
                  algBroadcast(countingTensor({10, 4}), countingTensor({10, 4}), [](double, double) { return 7.0; }));
}

// ---------------------------------------------------------------- automatic bootstrapping

TEST(CTileTensorArithTest, AutomaticBootstrappingBeforeProducts)
{
  // Bootstrapping lands at chain index 8; the minimum for bootstrapping is m = 2.
  auto he = test::tileBootstrappableMockup(16, 10, 8, 2, true);
  const DoubleTensor a = countingTensor({4, 4});
  const TTShape shape = algShape({4, 4}, {4, 4});
  const auto square = algBroadcast(a, a, mul);

  // Starts exactly at the minimum of 2, the level at which a product triggers bootstrapping.
  CTileTensor atMin = algEncrypt(*he, shape, a, 2);
  const CTileTensor other = algEncrypt(*he, shape, a, 5);
  atMin.multiply(other);
  EXPECT_EQ(atMin.getChainIndex(), 4); // bootstrapped to 8, then met other at 5, then rescaled
  algExpectTensor(atMin, square);

  // One level lower is already too late: the tensor is not bootstrapped, and the product stops at
  // an assertion about the chain index. The test searches for part of that condition, so other
  // details of the message may vary.
  CTileTensor below = algEncrypt(*he, shape, a, 1);
  EXPECT_NE(errorOf<assert_error>([&] { below.multiply(other); }).find("getChainIndex() =="), std::string::npos);

  // This tensor stays at 6 while a copy of the operand goes from 2 to 8. The two meet at the lower
  // level, 6, and rescaling the product gives 5.
  CTileTensor high = algEncrypt(*he, shape, a, 6);
  const CTileTensor otherAtMin = algEncrypt(*he, shape, a, 2);
  high.multiply(otherAtMin);
  EXPECT_EQ(otherAtMin.getChainIndex(), 2); // the caller's object is not bootstrapped
  EXPECT_EQ(high.getChainIndex(), 5);       // other's copy was bootstrapped to 8
  algExpectTensor(high, square);

  struct Case
  {
    const char* name;
    std::function<void(CTileTensor&)> run;
  };
  // Encoded at 8 so that it is on the level the ciphertext has after bootstrapping, not on the
  // level 2 it starts from.
  const PTileTensor plain = algEncode(*he, shape, a, 8);
  for (const Case& c : {Case{"multiplyPlain", [&](CTileTensor& t) { t.multiplyPlain(plain); }},
                        Case{"multiplyScalar(double)", [](CTileTensor& t) { t.multiplyScalar(0.5); }},
                        Case{"square", [](CTileTensor& t) { t.square(); }}}) {
    SCOPED_TRACE(c.name);
    CTileTensor t = algEncrypt(*he, shape, a, 2);
    c.run(t);
    // From 2 up to 8, then one rescale. Without bootstrapping the result could not be above the
    // starting level.
    EXPECT_EQ(t.getChainIndex(), 7);
  }
}

// ---------------------------------------------------------------- lazy operands

TEST(CTileTensorArithTest, LazyPlainOperandEncodesOneTileAtATime)
{
  auto he = tileMockup();
  const DoubleTensor a = countingTensor({6, 5});
  const DoubleTensor b = countingTensor({6, 5}, 2);
  const TTShape shape = algShape({6, 5}, {4, 4});
  PTileTensor lazy(*he);
  // Lazy encoding leaves the plaintext tensor asleep until its tiles are needed.
  TTEncoder(*he, LAZY_ENCODING).encode(lazy, shape, b);
  ASSERT_TRUE(lazy.isSleeping());
  CTileTensor t = algEncrypt(*he, shape, a);
  t.multiplyPlain(lazy);
  // The product used the encoded tiles without waking the tensor, so the caller's operand is still
  // in its lazy state afterwards.
  EXPECT_TRUE(lazy.isSleeping());
  algExpectTensor(t, algBroadcast(a, b, mul));
}

// ---------------------------------------------------------------- failures inside the loop

TEST(CTileTensorArithTest, AFailingTileLeavesShapeAndTilesConsistent)
{
  auto he = tileMockup(16, 4);
  const DoubleTensor a = countingTensor({1, 12});
  const DoubleTensor b = countingTensor({16, 12});
  // this at chain index 0 cannot rescale its products: the failure arrives after the loop.
  const CTileTensor broadcastSource = algEncrypt(*he, algShapeDup({1, 12}, {4, 4}, {0}), a, 0);
  const CTileTensor big = algEncrypt(*he, algShape({16, 12}, {4, 4}), b, 0);

  // A copy is multiplied so that the source remains as the reference for the unchanged shape.
  CTileTensor t(broadcastSource);
  EXPECT_THROW(t.multiply(big), std::exception);
  // A new array was being built: the tensor is unchanged.
  EXPECT_EQ(t.getShape(), broadcastSource.getShape());
  EXPECT_EQ(t.getTilesExtents(), (std::vector<int>{1, 3}));
  algExpectTensor(t, a);

  // In place: the shape keeps its unknown marks (the product would have cleared them) and
  // matches the tiles.
  CTileTensor inPlace = algEncrypt(*he, algShape({14, 12}, {4, 4}), countingTensor({14, 12}), 0);
  // The 14 rows leave two unused in the last row of tiles, so dimension 0 gets a mark. The 12
  // columns fill three tiles exactly, and dimension 1 gets none.
  inPlace.addScalar(1, false);
  const CTileTensor known = algEncrypt(*he, algShape({14, 12}, {4, 4}), countingTensor({14, 12}), 0);
  const TTShape before = inPlace.getShape();
  EXPECT_EQ(before.toString(), "[14?/4, 12/4]");
  // The extents are equal on both sides, so tiles are updated in place and may have changed before
  // the failure. For that reason the checks below cover the shape and the extents but not the
  // values.
  EXPECT_THROW(inPlace.multiply(known), std::exception);
  EXPECT_EQ(inPlace.getShape(), before);
  EXPECT_EQ(inPlace.getTilesExtents(), before.getExternalSizes());
}

// ---------------------------------------------------------------- counts and tolerance

TEST(CTileTensorArithTest, CountsPerTileOnTheEmptyContext)
{
  auto he = tileEmpty(16, 6);
  const TTShape shape = algShape({16, 12}, {4, 4}); // 12 tiles
  CTileTensor t = algEncrypt(*he, shape, countingTensor({16, 12}), 5);
  const CTileTensor other = algEncrypt(*he, shape, countingTensor({16, 12}), 5);
  // Encoded at 4, where the ciphertext stands after its first product has been rescaled from 5.
  const PTileTensor plain = algEncode(*he, shape, countingTensor({16, 12}), 4);
  he->startOperationCountTrack();
  t.multiply(other);
  t.multiplyPlain(plain);
  // The int factor multiplies each tile once without rescaling, so it adds 12 plain products but
  // no level. The two rescales before it account for 24 tile operations and for the final chain
  // index 3.
  t.multiplyScalar(3);
  he->stopOperationCountTrack();
  const auto& stats = *he->getRunStats();
  EXPECT_EQ(stats.getOperationCount(RunStats::MULTIPLY_RAW), 12);
  // One for each tile of the ciphertext product; the plaintext and scalar products need none.
  EXPECT_EQ(stats.getOperationCount(RunStats::RELINEARIZE), 12);
  EXPECT_EQ(stats.getOperationCount(RunStats::RESCALE_RAW), 24);
  EXPECT_EQ(stats.getOperationCount(RunStats::MULTIPLY_PLAIN_RAW), 24); // the plaintext and the int scalar
  EXPECT_EQ(t.getChainIndex(), 3);
}

TEST(CTileTensorArithTest, SealBroadcastProductWithinTolerance)
{
  auto he = test::tileSeal(32, 3);
  const DoubleTensor a = countingTensor({1, 8}, -0.5);
  DoubleTensor b = countingTensor({12, 8});
  // Keeps the products small, since the fixed tolerance below is absolute.
  b.multiplyScalar(0.01);
  const CTileTensor x = algEncrypt(*he, algShapeDup({1, 8}, {4, 8}, {0}), a);
  const CTileTensor y = algEncrypt(*he, algShape({12, 8}, {4, 8}), b);
  CTileTensor r = x.getMultiply(y);
  r.addScalar(0.25, true);
  const DoubleTensor expected = algBroadcast(a, b, [](double u, double v) { return u * v + 0.25; });
  const std::vector<double> got = algDecrypt(r).getFlattened();
  const std::vector<double> want = expected.getFlattened();
  ASSERT_EQ(got.size(), want.size());
  // This context computes on real, approximate ciphertexts, so values are compared within 1e-3
  // instead of exactly as on the mockup.
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], want[i], 1e-3) << i;
}

} // namespace orvane::ctt_arith_test
