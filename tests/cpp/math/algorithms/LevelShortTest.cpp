// One level too few, for every operation that consumes levels, on every backend: each operation
// runs with its inputs at the chain index of the levels it consumes, and one level lower it is
// refused before any work, in one form ("<operation> needs <n> level(s), but its input is at
// chain index <n - 1>: ..."), with its input unchanged.

#include "common/ErrorText.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/mockup/EmptyContext.h"
#include "math/algorithms/TTConvolution.h"
#include "math/algorithms/TTRemapOps.h"
#include "math/functions/TTFunctionEvaluator.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/PTileTensor.h"
#include "math/tile/TTEncoder.h"
#include "math/tile/TTShape.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::level_short_test {
namespace {

using test::errorOf;

// The tile sizes of each shape in the cases multiply to this number (4 x 4, 1 x 16, 2 x 2 x 4, 1 x
// 1 x 16), so a change here means changing those shapes too.
constexpr int SLOTS = 16;
constexpr int DEPTH = 21; // the deepest case: the square root of 10 iterations, 20 levels

// The empty context is constructed directly and needs its own init call before use; the other
// backends are created by name from the same requirement, so all of them get the same slots and
// depth.
std::shared_ptr<HeContext> makeContext(const std::string& backend)
{
  const HeConfigRequirement req = HeConfigRequirement::insecure(SLOTS, DEPTH, 40, 20);
  if (backend != "Empty")
    return HeContext::create(backend, req);
  auto he = std::make_shared<EmptyContext>();
  he->init(req);
  return he;
}

TTShape shapeOf(const std::vector<int>& sizes, const std::vector<int>& tiles)
{
  TTShape s(tiles);
  s.setOriginalSizes(sizes);
  return s;
}

// The values rise evenly from 0.25 and stay below 0.75: 16 elements run from 0.25 to 0.25 + 0.5 *
// 15 / 16 = 0.71875. They are distinct and positive, so a changed or moved element shows when x is
// compared after a refusal.
DoubleTensor valuesOf(const std::vector<int>& sizes)
{
  DoubleTensor t(sizes);
  std::vector<double> v(t.size());
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = 0.25 + 0.5 * static_cast<double>(i) / static_cast<double>(v.size());
  t.init(v);
  return t;
}

/// Inputs: every operand of the cases, made at one chain index. x is the operand checked for
/// changes after a refusal.
struct Inputs
{
  const HeContext& he;
  int ci;
  // Members are initialized in declaration order, and encrypt and encode read he, ci and enc, so
  // these three must stay declared above the tensors.
  TTEncoder enc{he};
  CTileTensor x = encrypt(shapeOf({4, 4}, {4, 4}));
  CTileTensor y = encrypt(shapeOf({4, 4}, {4, 4}));
  PTileTensor p = encode(shapeOf({4, 4}, {4, 4}));
  // A 4 x 4 tensor in 4 x 4 tiles is a single tile, so flat index 0 holds the whole tensor. The
  // CTile cases work on these members, the CTileTensor cases on x and y.
  CTile tile = x.getTileByFlatIndex(0);
  CTile tile2 = y.getTileByFlatIndex(0);
  PTile plainTile = p.getTileByFlatIndex(0);

  // Only the reference and the chain index are set here; the default initializers above then build
  // the operands. The context is held by reference and must outlive this object.
  Inputs(const HeContext& he, int ci) : he(he), ci(ci) {}

  CTileTensor encrypt(const TTShape& shape) const
  {
    CTileTensor c(he);
    enc.encodeEncrypt(c, shape, valuesOf(shape.getOriginalSizes(false)), ci);
    return c;
  }
  // The plaintext is encoded at the same chain index as the ciphertexts, so in the plain products
  // both operands are one level short together.
  PTileTensor encode(const TTShape& shape) const
  {
    PTileTensor res(he);
    enc.encode(res, shape, valuesOf(shape.getOriginalSizes(false)), ci);
    return res;
  }
};

struct Case
{
  // This text is compared as the start of the exception message, so it must match to the letter,
  // including a suffix such as "(degree 3)".
  std::string operation; // as the refusal names it
  int levels;            // what the operation consumes
  std::function<void(Inputs&)> run;
};

// Each level count is pinned from both sides: if it is too low, the run at that chain index
// throws, and if it is too high, the run one level lower is not refused. The power of 8, for
// example, is three squarings, so it runs at chain index 3 and is refused at 2. A new case must
// not need more than DEPTH levels, since its inputs are encoded at that chain index.
std::vector<Case> cases()
{
  return {
      {"CTile.multiply", 1, [](Inputs& in) { in.tile.multiply(in.tile2); }},
      {"CTile.multiply_plain", 1, [](Inputs& in) { in.tile.multiplyPlain(in.plainTile); }},
      {"CTile.square", 1, [](Inputs& in) { in.tile.square(); }},
      {"CTile.multiply_scalar", 1, [](Inputs& in) { in.tile.multiplyScalar(0.5); }},
      {"CTile.rescale", 1, [](Inputs& in) { in.tile.rescale(); }},
      {"CTile.reduce_chain_index", 1, [](Inputs& in) { in.tile.reduceChainIndex(); }},
      {"CTile.clear_last_n_slots", 1, [](Inputs& in) { in.tile.clearLastNSlots(2); }},
      {"CTile.nullify_imaginary_part", 1, [](Inputs& in) { in.tile.nullifyImaginaryPart(); }},
      {"CTileTensor.multiply", 1, [](Inputs& in) { in.x.multiply(in.y); }},
      {"CTileTensor.multiply_plain", 1, [](Inputs& in) { in.x.multiplyPlain(in.p); }},
      {"CTileTensor.multiply_scalar", 1, [](Inputs& in) { in.x.multiplyScalar(0.5); }},
      {"CTileTensor.square", 1, [](Inputs& in) { in.x.square(); }},
      {"CTileTensor.rescale", 1, [](Inputs& in) { in.x.rescale(); }},
      {"CTileTensor.clear_unknowns", 1,
       [](Inputs& in) {
         // Three rows in a tile of four leave a row of unused slots. Adding a scalar with false
         // makes them unknown, which gives clearUnknowns something to clear and so a level to
         // consume.
         CTileTensor u = in.encrypt(shapeOf({3, 4}, {4, 4}));
         u.addScalar(1, false);
         u.clearUnknowns();
       }},
      {"CTileTensor.multiply_and_sum", 1, [](Inputs& in) { in.x.multiplyAndSum(in.y, 1); }},
      {"CTileTensor.multiply_plain_and_sum", 1, [](Inputs& in) { in.x.multiplyPlainAndSum(in.p, 1); }},
      {"CTileTensor.multiply_over_dim", 2,
       [](Inputs& in) {
         // A tile size of 1 along dimension 0 spreads the four rows over four tiles. Multiplying
         // them pairwise takes two rounds, 4 to 2 to 1, hence two levels.
         in.encrypt(shapeOf({4, 16}, {1, 16})).multiplyOverDim(0);
       }},
      {"CTileTensor.get_matrix_multiplication", 1,
       [](Inputs& in) {
         TTShape ms = shapeOf({4, 4, 4}, {2, 2, 4});
         // The flag belongs to the shape that the matrix is encoded with, so it has to be set
         // before encode is called.
         ms.setDiagonalized(true);
         in.x.getMatrixMultiplication(in.encode(ms), 0);
       }},
      {"CTileTensor.get_convolution", 1,
       [](Inputs& in) {
         const CTileTensor image = in.encrypt(shapeOf({3, 3, 2}, {1, 1, 16}));
         TTShape fs = shapeOf({2, 2, 1, 1}, {1, 1, 1, 16});
         // The filter's last dimension has size 1 and is duplicated twice, the same number as the
         // image's last size. This too must be set before the filter is encrypted.
         fs.getDim(3).setNumDuplicated(2);
         TTConvolution::getConvolution(image, in.encrypt(fs), nullptr, 1, 1);
       }},
      {"TTRemapOps.get_reorder_dims_and_modify_tile_layout", 1,
       [](Inputs& in) {
         TTRemapOps::getReorderDimsAndModifyTileLayout(in.x, {1, 0}, TTShape({4, 4}), 1, true);
       }},
      {"TTFunctionEvaluator.pow_in_place", 3, [](Inputs& in) { TTFunctionEvaluator(in.he).powInPlace(in.x, 8); }},
      {"TTFunctionEvaluator.poly_eval_in_place", 3,
       [](Inputs& in) {
         // Eight coefficients make a polynomial of degree 7, which MIN_DEPTH evaluates in three
         // levels.
         TTFunctionEvaluator(in.he).polyEvalInPlace(in.x, {0.5, 1, 0.5, 0.25, 0.1, 0.2, 0.3, 0.4}, MIN_DEPTH);
       }},
      {"TTFunctionEvaluator.sigmoid_in_place (degree 3)", 2,
       [](Inputs& in) { TTFunctionEvaluator(in.he).sigmoidInPlace(in.x, SIGMOID_DEGREE_3_POLYNOMIAL); }},
      {"TTFunctionEvaluator.sigmoid_in_place (degree 7)", 4,
       [](Inputs& in) { TTFunctionEvaluator(in.he).sigmoidInPlace(in.x, SIGMOID_DEGREE_7_POLYNOMIAL); }},
      {"TTFunctionEvaluator.sigmoid_in_place (degree 9)", 5,
       [](Inputs& in) { TTFunctionEvaluator(in.he).sigmoidInPlace(in.x, SIGMOID_DEGREE_9_POLYNOMIAL); }},
      {"TTFunctionEvaluator.sign_in_place", 12,
       [](Inputs& in) { TTFunctionEvaluator(in.he).signInPlace(in.x, 2, 2, 1, false); }},
      {"TTFunctionEvaluator.compare", 13, [](Inputs& in) { TTFunctionEvaluator(in.he).compare(in.x, in.y, 2, 2, 2); }},
      {"TTFunctionEvaluator.inverse_positive", 7,
       [](Inputs& in) { TTFunctionEvaluator(in.he).inversePositive(in.x, 1, 10, 5); }},
      {"TTFunctionEvaluator.sqrt", 20, [](Inputs& in) { TTFunctionEvaluator(in.he).sqrt(in.x, 10); }},
      {"TTFunctionEvaluator.relu", 10, [](Inputs& in) { TTFunctionEvaluator(in.he).relu(in.x, -10, 10); }},
      {"TTFunctionEvaluator.gelu_by_sigmoid", 10,
       [](Inputs& in) { TTFunctionEvaluator(in.he).geluBySigmoid(in.x, 30); }},
  };
}

// Builds the whole message for a context that cannot bootstrap. With levels = 1 it reads "needs 1
// level, but its input is at chain index 0"; with 3 it reads "needs 3 levels" and chain index 2. A
// bootstrappable context ends its message differently, so this text does not fit there.
std::string refusal(const std::string& operation, int levels)
{
  return operation + " needs " + std::to_string(levels) + (levels == 1 ? " level" : " levels") +
         ", but its input is at chain index " + std::to_string(levels - 1) +
         ": out of levels, and this context cannot bootstrap. Nothing was changed; a requirement with a larger "
         "multiplication depth leaves more levels";
}

// The parameter is the backend name given to makeContext. The plain TESTs further down share only
// the suite name and do not use this fixture.
class LevelShortTest : public ::testing::TestWithParam<std::string>
{};

TEST_P(LevelShortTest, EachOperationRunsAtItsLevelsAndIsRefusedOneLevelShort)
{
  const std::shared_ptr<HeContext> he = makeContext(GetParam());
  // The empty context tracks chain indexes but holds no values, so for it only the messages and
  // chain indexes are compared.
  const bool values = GetParam() != "Empty";
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.operation);
    // The operations change their operands in place, so each case gets new inputs, and the refused
    // run gets a set of its own.
    Inputs enough(*he, c.levels);
    EXPECT_NO_THROW(c.run(enough));
    Inputs shortOne(*he, c.levels - 1);
    const std::vector<double> before =
        values ? shortOne.enc.decryptDecodeDouble(shortOne.x).getFlattened() : std::vector<double>{};
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { c.run(shortOne); }), refusal(c.operation, c.levels));
    // Both x and tile are checked whichever one the case uses. An operation that lowered or
    // rescaled its input before checking the levels would show here.
    EXPECT_EQ(shortOne.x.getChainIndex(), c.levels - 1);
    EXPECT_EQ(shortOne.tile.getChainIndex(), c.levels - 1);
    if (values) {
      const std::vector<double> after = shortOne.enc.decryptDecodeDouble(shortOne.x).getFlattened();
      // CKKS values are approximate, hence a tolerance rather than equality. The ASSERT ends the
      // test at the first difference, so the remaining cases of that backend do not run.
      for (size_t i = 0; i < before.size(); ++i)
        ASSERT_NEAR(after[i], before[i], 1e-6);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, LevelShortTest, ::testing::Values("Mockup_Mockup", "SEAL_CKKS", "Empty"),
                         [](const auto& info) {
                           // GoogleTest advises against underscores in test names, so the two
                           // backend names that have one are mapped to plain words.
                           return info.param == "Mockup_Mockup" ? std::string("Mockup")
                                  : info.param == "SEAL_CKKS"   ? std::string("SealCkks")
                                                                : info.param;
                         });

// The receiver has three levels left, but the product can only be computed at min(3, 0) = 0, so it
// is refused as if both operands were at 0. The receiver must still be at 3 afterwards, not
// lowered to match the other operand.
TEST(LevelShortTest, AProductTakesTheLowerChainIndexOfItsOperands)
{
  const std::shared_ptr<HeContext> he = makeContext("Mockup_Mockup");
  Inputs high(*he, 3);
  Inputs low(*he, 0);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { high.x.multiply(low.y); }), refusal("CTileTensor.multiply", 1));
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { high.tile.multiply(low.tile2); }), refusal("CTile.multiply", 1));
  EXPECT_EQ(high.x.getChainIndex(), 3);
  EXPECT_EQ(high.tile.getChainIndex(), 3);
}

TEST(LevelShortTest, ChainIndexesOnlyGoDownToZero)
{
  const std::shared_ptr<HeContext> he = makeContext("Mockup_Mockup");
  Inputs in(*he, 2);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { in.tile.setChainIndex(-1); }),
            "CTile.set_chain_index: chain index -1 is out of range for a ciphertext at chain index 2: a chain index "
            "can only be lowered, down to 0");
  // Raising from 2 to 3 is refused like a negative index. The message still gives the current
  // index as 2, which also shows that the refusal before it changed nothing.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { in.tile.setChainIndex(3); }),
            "CTile.set_chain_index: chain index 3 is out of range for a ciphertext at chain index 2: a chain index "
            "can only be lowered, down to 0");
  in.tile.setChainIndex(0);
  EXPECT_EQ(in.tile.getChainIndex(), 0);
}

TEST(LevelShortTest, ABootstrappableContextSaysToBootstrap)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(SLOTS, DEPTH, 40, 20);
  // The flag must be set before the context is created from the requirement. Even then the
  // operation does not bootstrap by itself here: it throws, and the message names the two ways to
  // go on.
  req.bootstrappable = true;
  const std::shared_ptr<HeContext> he = HeContext::create("Mockup_Mockup", req);
  Inputs in(*he, 0);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { in.x.square(); }),
            "CTileTensor.square needs 1 level, but its input is at chain index 0: out of levels. Nothing was changed; "
            "bootstrap the input first (bootstrap()), or let the context bootstrap automatically "
            "(automatic_bootstrapping)");
}

} // namespace
} // namespace orvane::level_short_test
