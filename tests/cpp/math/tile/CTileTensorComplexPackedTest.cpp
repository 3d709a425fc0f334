// Complex-packed tile tensors: a slot holds two elements (index k of a tile group in the real part,
// index t + k in the imaginary part). Reductions and element-wise operations against plain
// references, and the operations that would mix the two halves refused before any change.
#include "math/tile/TileAlgebraTestUtils.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace orvane::ctt_complex_packed_test {

using test::algBroadcast;
using test::algDecrypt;
using test::algEncode;
using test::algEncrypt;
using test::algExpectTensor;
using test::algFlatOf;
using test::algIndexOf;
using test::algShape;
using test::algShapeDup;
using test::algSumOver;
using test::countingTensor;
using test::shapeErrorText;
using test::tileMockup;

// Returns a shape of the given sizes whose dimension packed is complex packed.
TTShape packedShape(const std::vector<int>& sizes, const std::vector<int>& tiles, int packed)
{
  TTShape s = algShape(sizes, tiles);
  s.getDim(packed).setIsComplexPacked(true);
  return s;
}

// Returns t summed over dim in blocks of block indexes (index k gets k, k + block, k + 2 block,
// ...): the values of a sum over the tiles of dim when one tile holds block of its values.
DoubleTensor blockSum(const DoubleTensor& t, int dim, int block)
{
  const std::vector<int> s = t.getShape();
  std::vector<int> sr = s;
  sr[dim] = std::min(s[dim], block);
  const std::vector<double> v = t.getFlattened();
  std::vector<double> vr(v.size() / s[dim] * sr[dim], 0.0);
  for (int p = 0; p < t.size(); ++p) {
    std::vector<int> idx = algIndexOf(p, s);
    idx[dim] %= block;
    vr[algFlatOf(idx, sr)] += v[p];
  }
  DoubleTensor res(sr);
  res.init(vr);
  return res;
}

DoubleTensor mapValues(const DoubleTensor& t, const std::function<double(double)>& f)
{
  std::vector<double> v = t.getFlattened();
  for (double& x : v)
    x = f(x);
  DoubleTensor res(t.getShape());
  res.init(v);
  return res;
}

double product(double a, double b) { return a * b; }

// ---------------------------------------------------------------- reductions

TEST(CTileTensorComplexPackedTest, ReductionsAgainstPlainSums)
{
  auto he = tileMockup(16);
  struct Case
  {
    std::string name;
    TTShape shape;
    std::function<void(CTileTensor&)> op;
    std::function<DoubleTensor(const DoubleTensor&)> reference;
  };
  const DoubleTensor weights = countingTensor({1, 6}, -2);
  const CTileTensor encWeights = algEncrypt(*he, algShapeDup({1, 6}, {4, 4}, {0}), weights);
  const PTileTensor plainWeights = algEncode(*he, algShapeDup({1, 6}, {4, 4}, {0}), weights);
  const auto times = [&](const DoubleTensor& a) { return algSumOver(algBroadcast(a, weights, product), 1); };
  const std::vector<Case> cases = {
      // Two tiles of 8 values each: the sum holds 8 values, not the 4 slots of one tile.
      {"16 values over tiles of 4 slots", packedShape({16, 1}, {4, 4}, 0), [](CTileTensor& c) { c.sumTilesOverDim(0); },
       [](const DoubleTensor& a) { return blockSum(a, 0, 8); }},
      {"last tile real parts only", packedShape({12, 2}, {4, 4}, 0), [](CTileTensor& c) { c.sumTilesOverDim(0); },
       [](const DoubleTensor& a) { return blockSum(a, 0, 8); }},
      {"last tile half its real parts", packedShape({10, 3}, {4, 4}, 0), [](CTileTensor& c) { c.sumTilesOverDim(0); },
       [](const DoubleTensor& a) { return blockSum(a, 0, 8); }},
      {"tile size 1", packedShape({6, 5}, {1, 16}, 0), [](CTileTensor& c) { c.sumTilesOverDim(0); },
       [](const DoubleTensor& a) { return blockSum(a, 0, 2); }},
      {"packed second dimension", packedShape({3, 16}, {4, 4}, 1), [](CTileTensor& c) { c.sumTilesOverDim(1); },
       [](const DoubleTensor& a) { return blockSum(a, 1, 8); }},
      {"tiles of the other dimension", packedShape({8, 12}, {4, 4}, 0), [](CTileTensor& c) { c.sumTilesOverDim(1); },
       [](const DoubleTensor& a) { return blockSum(a, 1, 4); }},
      {"sum over the other dimension", packedShape({8, 6}, {4, 4}, 0), [](CTileTensor& c) { c.sumOverDim(1); },
       [](const DoubleTensor& a) { return algSumOver(a, 1); }},
      {"multiplyAndSum over the other dimension", packedShape({8, 6}, {4, 4}, 0),
       [&](CTileTensor& c) { c.multiplyAndSum(encWeights, 1); }, times},
      {"multiplyPlainAndSum over the other dimension", packedShape({8, 6}, {4, 4}, 0),
       [&](CTileTensor& c) { c.multiplyPlainAndSum(plainWeights, 1); }, times},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.shape.toString());
    const DoubleTensor a = countingTensor(c.shape.getOriginalSizes());
    CTileTensor t = algEncrypt(*he, c.shape, a);
    c.op(t);
    algExpectTensor(t, c.reference(a), 1e-9);
  }
}

TEST(CTileTensorComplexPackedTest, ReductionsThatWouldMixTheHalvesAreRefusedBeforeAnyChange)
{
  auto he = tileMockup(16);
  const DoubleTensor weights = countingTensor({1, 4});
  const CTileTensor dupRows = algEncrypt(*he, algShapeDup({1, 4}, {4, 4}, {0}), weights);
  struct Case
  {
    std::string name;
    TTShape shape;
    std::function<void(CTileTensor&)> op;
  };
  const std::vector<Case> cases = {
      {"sumOverDim of the packed dimension", packedShape({16, 4}, {4, 4}, 0), [](CTileTensor& c) { c.sumOverDim(0); }},
      {"sumInTilesOverDim of the packed dimension", packedShape({8, 4}, {4, 4}, 0),
       [](CTileTensor& c) { c.sumInTilesOverDim(0); }},
      {"multiplyTilesOverDim of the packed dimension", packedShape({16, 4}, {4, 4}, 0),
       [](CTileTensor& c) { c.multiplyTilesOverDim(0); }},
      // The slots of two tiles would multiply as complex numbers.
      {"multiplyTilesOverDim of another dimension", packedShape({8, 4, 2}, {4, 4, 1}, 0),
       [](CTileTensor& c) { c.multiplyTilesOverDim(2); }},
      {"multiplyAndSum over the packed dimension", packedShape({16, 4}, {4, 4}, 0),
       [&](CTileTensor& c) { c.multiplyAndSum(dupRows, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DoubleTensor a = countingTensor(c.shape.getOriginalSizes());
    CTileTensor t = algEncrypt(*he, c.shape, a);
    const std::string msg = shapeErrorText([&] { c.op(t); });
    EXPECT_NE(msg.find("is not applicable to"), std::string::npos) << msg;
    EXPECT_EQ(t.getShape(), c.shape);
    algExpectTensor(t, a);
  }
}

// ---------------------------------------------------------------- element-wise operations

TEST(CTileTensorComplexPackedTest, ElementWiseOperationsAgainstPlainReferences)
{
  auto he = tileMockup(16);
  // Dimension 0: a full group of 8 values in tile 0, 4 real parts in tile 1 (its imaginary parts
  // hold no element); dimension 1: 3 of 4 slots used.
  const TTShape shape = packedShape({12, 3}, {4, 4}, 0);
  const DoubleTensor a = countingTensor({12, 3}, -17);
  const DoubleTensor b = mapValues(countingTensor({12, 3}), [](double v) { return 0.5 * v - 3; });
  const DoubleTensor r = countingTensor({1, 3}, -1.5); // real, duplicated over dimension 0
  const TTShape rowShape = algShapeDup({1, 3}, {4, 4}, {0});
  const CTileTensor encB = algEncrypt(*he, shape, b);
  const PTileTensor plainB = algEncode(*he, shape, b);
  const CTileTensor encR = algEncrypt(*he, rowShape, r);
  const PTileTensor plainR = algEncode(*he, rowShape, r);
  const auto plus = [&] { return algBroadcast(a, b, [](double u, double v) { return u + v; }); };
  const auto minus = [&] { return algBroadcast(a, b, [](double u, double v) { return u - v; }); };
  const auto timesR = [&] { return algBroadcast(a, r, product); };
  const auto scaled = [&](double f) { return mapValues(a, [f](double v) { return f * v; }); };
  const auto shifted = [&](double s) { return mapValues(a, [s](double v) { return v + s; }); };
  struct Case
  {
    std::string name;
    std::function<void(CTileTensor&)> op;
    std::function<DoubleTensor()> reference;
  };
  const std::vector<Case> cases = {
      {"add", [&](CTileTensor& c) { c.add(encB); }, plus},
      {"addRaw", [&](CTileTensor& c) { c.addRaw(encB); }, plus},
      {"sub", [&](CTileTensor& c) { c.sub(encB); }, minus},
      {"subRaw", [&](CTileTensor& c) { c.subRaw(encB); }, minus},
      {"subTileTensor", [&](CTileTensor& c) { c.subTileTensor(plainB); }, minus},
      {"addPlain", [&](CTileTensor& c) { c.addPlain(plainB); }, plus},
      {"addPlainRaw", [&](CTileTensor& c) { c.addPlainRaw(plainB); }, plus},
      {"subPlain", [&](CTileTensor& c) { c.subPlain(plainB); }, minus},
      {"subPlainRaw", [&](CTileTensor& c) { c.subPlainRaw(plainB); }, minus},
      {"multiply by a real row", [&](CTileTensor& c) { c.multiply(encR); }, timesR},
      {"multiplyRaw by a real row", [&](CTileTensor& c) { c.multiplyRaw(encR); }, timesR},
      {"multiplyPlain by a real row", [&](CTileTensor& c) { c.multiplyPlain(plainR); }, timesR},
      {"multiplyPlainRaw by a real row", [&](CTileTensor& c) { c.multiplyPlainRaw(plainR); }, timesR},
      {"addScalar keeping unknowns clear", [](CTileTensor& c) { c.addScalar(2.5, true); },
       [&] { return shifted(2.5); }},
      // Used to add to the real parts only.
      {"addScalar", [](CTileTensor& c) { c.addScalar(2.5, false); }, [&] { return shifted(2.5); }},
      {"getAddScalar", [](CTileTensor& c) { c = c.getAddScalar(-4); }, [&] { return shifted(-4); }},
      // Used to be refused as an incompatible shape.
      {"multiplyScalar", [](CTileTensor& c) { c.multiplyScalar(0.75); }, [&] { return scaled(0.75); }},
      {"getMultiplyScalar", [](CTileTensor& c) { c = c.getMultiplyScalar(-1.25); }, [&] { return scaled(-1.25); }},
      {"multiplyScalarRaw", [](CTileTensor& c) { c.multiplyScalarRaw(0.5); }, [&] { return scaled(0.5); }},
      {"multiplyScalar by an int", [](CTileTensor& c) { c.multiplyScalar(3); }, [&] { return scaled(3); }},
      {"negate", [](CTileTensor& c) { c.negate(); }, [&] { return scaled(-1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CTileTensor t = algEncrypt(*he, shape, a);
    c.op(t);
    EXPECT_EQ(t.getShape().getComplexPackedDim(), 0);
    algExpectTensor(t, c.reference(), 1e-9);
    // The imaginary parts without an element are still zero: summing the tiles keeps the values.
    if (!t.getShape().containsUnknownUnusedSlots()) {
      t.sumTilesOverDim(0);
      algExpectTensor(t, blockSum(c.reference(), 0, 8), 1e-9);
    }
  }
}

TEST(CTileTensorComplexPackedTest, SquaresAreRefusedBeforeAnyChange)
{
  // A slot squares as a complex number: (x + y i)^2 = x^2 - y^2 + 2xy i, not x^2 + y^2 i.
  auto he = tileMockup(16);
  const TTShape shape = packedShape({8, 4}, {4, 4}, 0);
  const DoubleTensor a = countingTensor({8, 4});
  const std::vector<std::pair<std::string, std::function<void(CTileTensor&)>>> cases = {
      {"square", [](CTileTensor& c) { c.square(); }},
      {"squareRaw", [](CTileTensor& c) { c.squareRaw(); }},
      {"square", [](CTileTensor& c) { c = c.getSquare(); }},
      {"squareRaw", [](CTileTensor& c) { c = c.getSquareRaw(); }},
  };
  for (const auto& [name, op] : cases) {
    SCOPED_TRACE(name);
    CTileTensor t = algEncrypt(*he, shape, a);
    const int chainIndex = t.getChainIndex();
    EXPECT_EQ(shapeErrorText([&] { op(t); }), "Operation " + name + " is not applicable to complex packed dimension");
    EXPECT_EQ(t.getChainIndex(), chainIndex);
    algExpectTensor(t, a);
  }
}

} // namespace orvane::ctt_complex_packed_test
