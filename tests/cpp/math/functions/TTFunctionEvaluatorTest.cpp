/*
 * Checks functions evaluated on encrypted tile tensors (polynomials, powers, sigmoid, sign,
 * comparison, inverse, roots, ReLU and GELU) against the same functions computed on plain doubles.
 * A typical case builds a context, encrypts known values into a tile tensor, runs one evaluator
 * method that overwrites the tensor, then decrypts it and compares values, chain index and the
 * state of the unused slots. Refusal cases take a snapshot before the call and check after the
 * exception that the tensor is unchanged. Chain indexes act as a level budget that products lower
 * and bootstrapping raises, so many expected numbers are level counts. The tests share only
 * constants and small factories; contexts are made inside the tests, so no operation count or
 * level carries over from one to the next.
 */
#include "TTFunctionsTestUtils.h"
#include "hebase/utils/AssertError.h"
#include "math/functions/FunctionEvaluator.h"
#include "math/functions/PlainPolyApprox.h"
#include "math/functions/TTFunctionEvaluator.h"
#include "math/tile/PTileTensor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace orvane::tt_function_evaluator_test {
namespace {

using test::algDecrypt;
using test::algEncode;
using test::algEncrypt;
using test::algExpectTensor;
using test::algShape;
using test::errorOf;
using test::expectAssertFailure;
using test::nestedEval;
using test::ttfCount;
using test::ttfMap;
using test::ttfSign;
using test::ttfValues;
using test::TTSnapshot;

// The layout of most tests: [5/4, 3/2] on 8 slots, four tiles with unused slots along both
// dimensions, so that a value leaking into them shows (the checker verifies known zeros).
const std::vector<int> kSizes = {5, 3};
// The tile extents multiply to 8, the slot count given to the mockup contexts, and must keep doing
// so. Five rows over tiles of 4 leave 3 rows empty and three columns over tiles of 2 leave 1
// column empty, so 15 of the 32 slots in the four tiles are used.
const std::vector<int> kTiles = {4, 2};

TTShape layout() { return algShape(kSizes, kTiles); }

// The default depth of 40 leaves room for the evaluations whose values are compared, so they do
// not run out of levels. Tests about missing levels pass a smaller depth here or encrypt at a low
// chain index instead.
std::shared_ptr<HeContext> mockup(int depth = 40) { return test::tileMockup(8, depth); }

/// A bootstrappable mockup with automatic bootstrapping: from floor 2 back to 12.
std::shared_ptr<MockupContext> bootstrappingMockup()
{
  // The floor of 2 and the target of 12 are repeated as literals in the expected chain indexes of
  // the tests that use this context, so changing them here means recomputing those numbers.
  auto he = test::tileBootstrappableMockup(8, 14, 12, 2, true);
  // Counting has to be on before the evaluation runs, since the tests read the number of
  // bootstraps from this context afterwards. The count is cumulative over the life of the context.
  he->startOperationCountTrack();
  return he;
}

// Reference value for the polynomial tests, computed on plain numbers without the evaluator under
// test. As in the evaluator, coefs[0] is the free coefficient and coefs[i] belongs to x to the
// power i.
double plainPoly(const std::vector<double>& coefs, double x) { return static_cast<double>(nestedEval(coefs, x)); }

// ------------------------------------------------------------------ polynomials

TEST(TTFunctionEvaluatorTest, PolyEvalMatchesPlainPolynomialForEveryStrategy)
{
  // The rows vary what the evaluator treats specially: a free coefficient that is present, zero,
  // negative or so small that it counts as zero, and gaps of zero coefficients between the powers.
  struct Row
  {
    std::string name;
    std::vector<double> coefs;
  };
  const std::vector<Row> rows = {
      {"cubic with free coefficient 2", {2, 0.5, -0.3, 0.1}},
      {"no free coefficient", {0, 1.5, 0, -0.7}},
      {"free coefficient within 1e-10 of 0", {1e-11, 0.25, 0.5}},
      {"degree 7", {0.5, 0.197, 0, -0.004, 0, 1e-4, 0, -2e-6}},
      {"negative free coefficient, degree 5", {-1.25, 0, 0.75, 0.1, 0, 0.3}},
  };
  // The four strategies may order their products differently but must agree on the values. Each
  // combination gets a fresh context and a fresh ciphertext, because the evaluation overwrites its
  // input and uses up levels.
  for (EvalType type : {PATERSONSTOCKMAYER, EFFICIENT_POWERS, MIN_DEPTH, NUMERICAL_STABILITY}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name + ", type " + std::to_string(type));
      auto he = mockup();
      const DoubleTensor x = ttfValues(kSizes, -0.9, 0.9);
      CTileTensor c = algEncrypt(*he, layout(), x);
      TTFunctionEvaluator(*he).polyEvalInPlace(c, row.coefs, type);
      // The checker also sees that the unused slots still hold zeros: the free coefficient was
      // added to the used slots only.
      algExpectTensor(c, ttfMap(x, [&](double v) { return plainPoly(row.coefs, v); }), 1e-9);
      // Adding a free coefficient such as 2 to a whole tile would leave 2 in the empty slots and
      // force the shape to mark them unknown. The flag must stay clear so that later sums over a
      // dimension remain allowed.
      EXPECT_FALSE(c.getShape().containsUnknownUnusedSlots());
    }
  }
}

// A list whose coefficients above the free one are zero, or as near to it as 1e-12, is a constant.
// The result must be coefs[0] in the 15 used slots and still zero in the others.
TEST(TTFunctionEvaluatorTest, ConstantPolynomialGivesItsValueOnUsedSlotsOnly)
{
  // A constant used to reach the tile loop as a zero polynomial and end the process.
  for (const std::vector<double>& coefs : std::vector<std::vector<double>>{{3}, {-2.5, 0, 1e-12}, {0.75, 0, 0, 0}}) {
    for (EvalType type : {PATERSONSTOCKMAYER, MIN_DEPTH, NUMERICAL_STABILITY}) {
      auto he = mockup();
      CTileTensor c = algEncrypt(*he, layout(), ttfValues(kSizes, -1, 1));
      // Remembered because a constant needs no product of ciphertexts: the chain index after the
      // call has to equal this one, so the evaluation may not spend a level on multiplying the
      // input by zero.
      const int ci = c.getChainIndex();
      TTFunctionEvaluator(*he).polyEvalInPlace(c, coefs, type);
      DoubleTensor expected;
      expected.init(kSizes, coefs[0]);
      algExpectTensor(c, expected, 1e-12);
      EXPECT_EQ(c.getChainIndex(), ci);
    }
  }
}

// Bad arguments are told apart by exception type and text: an empty list is out_of_range, while a
// zero polynomial, an unknown strategy and an unpacked tensor are runtime_error. One snapshot
// covers the first three calls, as none of them may touch the tensor.
TEST(TTFunctionEvaluatorTest, PolyEvalRefusesEmptyAndZeroListsBeforeAnyChange)
{
  auto he = mockup();
  const TTFunctionEvaluator tfe(*he);
  CTileTensor c = algEncrypt(*he, layout(), ttfValues(kSizes, -1, 1));
  const TTSnapshot before(c);
  EXPECT_EQ(errorOf<std::out_of_range>([&] { tfe.polyEvalInPlace(c, std::vector<double>{}, MIN_DEPTH); }),
            "TTFunctionEvaluator.poly_eval_in_place: coefs is empty (0 coefficients): give at least one coefficient, "
            "coefs[0] being the free one");
  // The last coefficient is 1e-9 and not 0, so this also fixes that zero is judged by closeness:
  // such a list is refused like one of exact zeros.
  const std::string zero = errorOf<std::runtime_error>([&] { tfe.polyEvalInPlace(c, {0, 0, 1e-9}, MIN_DEPTH); });
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // leaves the rest of the message free. The same idiom is used for other long messages below.
  EXPECT_EQ(zero.rfind("Can't evaluate a zero polynomial", 0), 0u) << zero;
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              tfe.polyEvalInPlace(c, {1, 2}, static_cast<EvalType>(7));
            }),
            "Evaluation type not supported");
  before.expectSame(c);
  CTileTensor unpacked(*he);
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              tfe.polyEvalInPlace(unpacked, {1, 2}, MIN_DEPTH);
            }),
            "This tile tensor has not been packed");
}

TEST(TTFunctionEvaluatorTest, FailureInsideTheTileLoopReachesTheCallerAndKeepsTheTensor)
{
  // Chain index 2 cannot hold a degree-7 polynomial: the tile strategies throw in the loop. (A
  // bootstrappable context that does not bootstrap automatically: the levels are not checked
  // before the loop, since bootstrapping could provide them.)
  auto he = test::tileBootstrappableMockup(8, 14, 12, 0, false);
  CTileTensor c = algEncrypt(*he, layout(), ttfValues(kSizes, -1, 1), 2);
  // Makes sure the tile loop is one that runs in parallel. An exception that escapes from a worker
  // thread ends the process, so the evaluator has to carry it back to the calling thread for the
  // checks below to be reached.
  ASSERT_TRUE(c.shouldParallelize());
  const TTSnapshot before(c);
  const TTFunctionEvaluator tfe(*he);
  for (EvalType type : {EFFICIENT_POWERS, MIN_DEPTH}) {
    EXPECT_ANY_THROW(tfe.polyEvalInPlace(c, {0.5, 1, 0, 1, 0, 1, 0, 1}, type));
    before.expectSame(c);
  }
  // The eighth power needs three squarings, x^2, x^4 and x^8, one more than chain index 2 allows,
  // so the power loop fails in the same way as the polynomial loop.
  EXPECT_ANY_THROW(tfe.powInPlace(c, 8));
  before.expectSame(c);
}

TEST(TTFunctionEvaluatorTest, TooFewLevelsAreRefusedBeforeAnythingChanges)
{
  // Each evaluation passes at exactly the chain index it needs and is refused, unchanged, one
  // below, naming itself and the levels: on the mockup and on SEAL_CKKS.
  struct Row
  {
    // Part of the expected message: the text after "TTFunctionEvaluator." must match this name
    // exactly, including the degree in brackets for the two sigmoids.
    std::string name;
    std::function<void(const TTFunctionEvaluator&, CTileTensor&)> op;
    // The exact cost of the operation in chain indexes. Degree 7 at minimum depth takes 3 and a
    // fifth power also 3, through x^2 and x^4; sign with one g and one f round takes 3 per round
    // plus 1 for scaling by 1/2, which is 7.
    int levels;
  };
  const std::vector<Row> rows = {
      {"poly_eval_in_place",
       [](const TTFunctionEvaluator& t, CTileTensor& c) {
         t.polyEvalInPlace(c, {0.5, 1, 0, 1, 0, 1, 0, 1}, MIN_DEPTH);
       },
       3},
      {"pow_in_place", [](const TTFunctionEvaluator& t, CTileTensor& c) { t.powInPlace(c, 5); }, 3},
      {"sigmoid_in_place (degree 3)", [](const TTFunctionEvaluator& t, CTileTensor& c) { t.sigmoid3InPlace(c); }, 2},
      {"sigmoid_in_place (degree 9)", [](const TTFunctionEvaluator& t, CTileTensor& c) { t.sigmoid9InPlace(c); }, 5},
      {"sign_in_place", [](const TTFunctionEvaluator& t, CTileTensor& c) { t.signInPlace(c, 1, 1, 2, false); }, 7},
      {"inverse_positive", [](const TTFunctionEvaluator& t, CTileTensor& c) { t.inversePositive(c, 1, 3, 3); }, 5},
      {"sqrt", [](const TTFunctionEvaluator& t, CTileTensor& c) { t.sqrt(c, 2); }, 4},
  };
  const DoubleTensor x = ttfValues(kSizes, 0.5, 1);
  for (const std::shared_ptr<HeContext>& he : {mockup(10), test::tileSeal(8, 8)}) {
    const TTFunctionEvaluator tfe(*he);
    for (const Row& r : rows) {
      SCOPED_TRACE(he->getContextFileHeaderCode() + " " + r.name);
      // Starting at exactly the stated level count must succeed and end at chain index 0. This
      // proves the count is not too small, and the refusal one level lower proves that the check
      // really uses it.
      CTileTensor enough = algEncrypt(*he, layout(), x, r.levels);
      EXPECT_NO_THROW(r.op(tfe, enough));
      EXPECT_EQ(enough.getChainIndex(), 0);
      CTileTensor c = algEncrypt(*he, layout(), x, r.levels - 1);
      const TTSnapshot before(c);
      EXPECT_EQ(errorOf<std::invalid_argument>([&] { r.op(tfe, c); }),
                "TTFunctionEvaluator." + r.name + " needs " + std::to_string(r.levels) +
                    " levels, but its input is at chain index " + std::to_string(r.levels - 1) +
                    ": out of levels, and this context cannot bootstrap. Nothing was changed; a requirement with a "
                    "larger multiplication depth leaves more levels");
      before.expectSame(c);
    }
  }
  // A comparison counts from the lower chain index of its two ciphertexts.
  auto he = mockup(10);
  const TTFunctionEvaluator tfe(*he);
  const CTileTensor high = algEncrypt(*he, layout(), x, 9);
  const CTileTensor low = algEncrypt(*he, layout(), x, 5);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] {
              tfe.compare(high, low, 1, 1, 2);
            }).rfind("TTFunctionEvaluator.compare needs 7 levels, but its input is at chain index 5: ", 0),
            0U);
  // The counterpart of the refusal above: with the lower operand at 7 the comparison has just
  // enough levels, although the other one is at 9.
  EXPECT_NO_THROW(tfe.compare(high, algEncrypt(*he, layout(), x, 7), 1, 1, 2));
}

TEST(TTFunctionEvaluatorTest, EncryptedCoefficients)
{
  auto he = mockup();
  const TTFunctionEvaluator tfe(*he);
  const DoubleTensor x = ttfValues(kSizes, -1, 1);
  const std::vector<double> k = {0.5, -0.25, 0.75};
  std::vector<CTile> coefs;
  // Each encrypted coefficient is a tile with its value repeated in all 8 slots, so one
  // coefficient tile serves every data tile and every element is evaluated with the same
  // polynomial.
  for (double v : k)
    coefs.push_back(test::fnEncrypt(*he, std::vector<double>(8, v)));
  struct Row
  {
    std::string name;
    int count;
    // When set, a leading coefficient of 1 is implied above the listed ones, so the degree equals
    // the count. Two coefficients 0.5 and -0.25 then give 0.5 - 0.25x + x^2, which at x = 0.5 is
    // 0.625.
    bool normalized;
    std::function<double(double)> ref;
  };
  const std::vector<Row> rows = {
      {"three", 3, false, [&](double v) { return k[0] + k[1] * v + k[2] * v * v; }},
      {"three normalized", 3, true, [&](double v) { return k[0] + k[1] * v + k[2] * v * v + v * v * v; }},
      {"two normalized (degree 2, leading 1)", 2, true, [&](double v) { return k[0] + k[1] * v + v * v; }},
      {"one: the constant", 1, false, [&](double) { return k[0]; }},
      {"one normalized: x + c0", 1, true, [&](double v) { return v + k[0]; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CTileTensor c = algEncrypt(*he, layout(), x);
    // A prefix copy of the coefficients is passed for each row, so the encrypted originals stay
    // available for the next one.
    tfe.polyEvalInPlace(c, std::vector<CTile>(coefs.begin(), coefs.begin() + row.count), row.normalized);
    algExpectTensor(c, ttfMap(x, row.ref), 1e-12);
  }
  CTileTensor c = algEncrypt(*he, layout(), x);
  // An empty list of encrypted coefficients is an invalid_argument, unlike the empty list of plain
  // ones, which is an out_of_range.
  EXPECT_THROW(tfe.polyEvalInPlace(c, std::vector<CTile>{}, false), std::invalid_argument);
}

TEST(TTFunctionEvaluatorTest, PolynomialBootstrapsAllTilesOnceWhenItWouldNotFit)
{
  auto he = bootstrappingMockup();
  const TTFunctionEvaluator tfe(*he);
  const DoubleTensor x = ttfValues(kSizes, -0.9, 0.9);
  const std::vector<double> coefs = {0.1, 1, 0, -0.3, 0, 0.1, 0, -0.01};
  // The depth is taken from the list with its free coefficient set to zero, since that coefficient
  // is only added at the end and an addition takes no level.
  std::vector<double> rest = coefs;
  rest[0] = 0;
  const int depth = FunctionEvaluator::getPolyEvalMulDepth(rest, MIN_DEPTH);
  // One level short above the floor (2): every tile is bootstrapped once, before the loop.
  CTileTensor c = algEncrypt(*he, layout(), x, 2 + depth - 1);
  tfe.polyEvalInPlace(c, coefs, MIN_DEPTH);
  // Four is one bootstrap for each of the four tiles. After it the tensor stands at 12 and the
  // evaluation brings it down to 12 - depth.
  EXPECT_EQ(ttfCount(*he, RunStats::BOOTSTRAP), 4);
  EXPECT_EQ(c.getChainIndex(), 12 - depth);
  algExpectTensor(c, ttfMap(x, [&](double v) { return plainPoly(coefs, v); }), 1e-9);
  // When it fits: no bootstrap.
  CTileTensor d = algEncrypt(*he, layout(), x, 2 + depth);
  tfe.polyEvalInPlace(d, coefs, MIN_DEPTH);
  // The count is still 4 because it carries over from the first evaluation on the same context:
  // this second one added none. It ends exactly on the floor of 2, which shows that reaching the
  // floor is allowed.
  EXPECT_EQ(ttfCount(*he, RunStats::BOOTSTRAP), 4);
  EXPECT_EQ(d.getChainIndex(), 2);
}

TEST(TTFunctionEvaluatorTest, Powers)
{
  auto he = mockup();
  const TTFunctionEvaluator tfe(*he);
  const DoubleTensor x = ttfValues(kSizes, -1, 1);
  // Degree 1 is the case without a product, 2 and 8 need only squarings, and 3 and 5 also combine
  // different powers. For a positive degree a zero slot stays zero, so the shape keeps its known
  // zeros.
  for (int degree : {1, 2, 3, 5, 8}) {
    CTileTensor c = algEncrypt(*he, layout(), x);
    tfe.powInPlace(c, degree);
    algExpectTensor(c, ttfMap(x, [&](double v) { return std::pow(v, degree); }), 1e-12);
    EXPECT_FALSE(c.getShape().containsUnknownUnusedSlots());
  }
  // Degree 0 puts 1 into every slot: the unused slots are no longer zeros, and the shape says so
  // (a sum over dimension 0 refuses them instead of counting them; cleared, they are zeros).
  CTileTensor c = algEncrypt(*he, layout(), x);
  tfe.powInPlace(c, 0);
  EXPECT_TRUE(c.getShape().getDim(0).getAreUnusedSlotsUnknown());
  EXPECT_TRUE(c.getShape().getDim(1).getAreUnusedSlotsUnknown());
  DoubleTensor ones;
  ones.init(kSizes, 1.0);
  EXPECT_EQ(algDecrypt(c).getFlattened(), ones.getFlattened());
  EXPECT_EQ(test::shapeErrorText([&] { c.sumOverDim(0); }),
            "Operation sumOverDim is not applicable to a dimension with unknown values in unused slots" +
                test::UNKNOWN_SLOTS_HINT);
  // The order matters: clearing first puts zeros back in the unused slots, so each column sums its
  // 5 rows to 5. With the ones left in place, a column would run over two tiles of 4 rows and give
  // 8.
  c.clearUnknowns();
  c.sumOverDim(0);
  DoubleTensor fives;
  fives.init({1, 3}, 5.0);
  EXPECT_EQ(algDecrypt(c).getFlattened(), fives.getFlattened());
  // A negative degree fails before the loop, with the tile form's message.
  CTileTensor d = algEncrypt(*he, layout(), x);
  const TTSnapshot before(d);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { tfe.powInPlace(d, -1); }), "degree must be >= 0");
  before.expectSame(d);
}

// ------------------------------------------------------------------ sigmoid

TEST(TTFunctionEvaluatorTest, SigmoidPolynomials)
{
  struct Row
  {
    SigmoidType type;
    const std::vector<double>& coefs;
    // The input is multiplied by this before the polynomial is applied, so the reference below
    // evaluates the coefficients at factor times v and not at v.
    double factor;
    double range;
    double error; // against the logistic function on the range
  };
  const std::vector<Row> rows = {
      {SIGMOID_DEGREE_3_POLYNOMIAL, FunctionEvaluator::sig3Coeffs, FunctionEvaluator::sig3Factor, 7, 0.1},
      {SIGMOID_DEGREE_7_POLYNOMIAL, FunctionEvaluator::sig7Coeffs, FunctionEvaluator::sig7Factor, 7.7, 0.025},
      {SIGMOID_DEGREE_9_POLYNOMIAL, FunctionEvaluator::sig9Coeffs, FunctionEvaluator::sig9Factor, 7.8, 0.011},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    auto he = mockup();
    const DoubleTensor x = ttfValues(kSizes, -row.range, row.range);
    CTileTensor c = algEncrypt(*he, layout(), x);
    TTFunctionEvaluator(*he).sigmoidInPlace(c, row.type);
    // A copy, because the row refers to the evaluator's own coefficient table, which must not be
    // changed by the adjustment below.
    std::vector<double> coefs = row.coefs;
    if (row.type == SIGMOID_DEGREE_3_POLYNOMIAL)
      coefs[2] = 0; // the degree-3 form uses entries 0, 1 and 3 only
    // Two checks with different purposes: the tight one shows that the encrypted evaluation
    // follows its polynomial, and the loose one shows that the polynomial is close to the logistic
    // function over the stated range.
    algExpectTensor(c, ttfMap(x, [&](double v) { return plainPoly(coefs, row.factor * v); }), 1e-9);
    algExpectTensor(c, ttfMap(x, [](double v) { return 1 / (1 + std::exp(-v)); }), row.error);
  }
  auto he = mockup();
  CTileTensor c = algEncrypt(*he, layout(), ttfValues(kSizes, -1, 1));
  test::expectAssertFailure([&] { TTFunctionEvaluator(*he).sigmoidInPlace(c, static_cast<SigmoidType>(5)); }, "false");
}

// ------------------------------------------------------------------ sign and comparison

TEST(TTFunctionEvaluatorTest, SignRoundsAndOnlyTheLastIsBinary)
{
  struct Row
  {
    int gRep;
    int fRep;
    double maxAbsVal;
    bool binary;
    // Three for each round of either kind, plus one for scaling when maxAbsVal is not 1. Three g
    // and two f rounds with bound 0.5 give 5 * 3 + 1 = 16. The binary form, with results in 0 to 1
    // in place of -1 to 1, adds nothing.
    int levels; // chain indexes consumed
  };
  const std::vector<Row> rows = {
      {1, 0, 1, false, 3}, {2, 0, 1, true, 6},  {2, 1, 1, true, 9},
      {0, 2, 1, true, 6},  {1, 1, 2, false, 7}, {3, 2, 0.5, true, 16},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.gRep) + "g " + std::to_string(row.fRep) + "f /" + std::to_string(row.maxAbsVal) +
                 (row.binary ? " binary" : ""));
    auto he = mockup();
    const DoubleTensor x = ttfValues(kSizes, -row.maxAbsVal, row.maxAbsVal);
    CTileTensor c = algEncrypt(*he, layout(), x);
    const int ci = c.getChainIndex();
    TTFunctionEvaluator(*he).signInPlace(c, row.gRep, row.fRep, row.maxAbsVal, row.binary);
    // maxAbsVal 1 costs no scaling level.
    EXPECT_EQ(ci - c.getChainIndex(), row.levels);
    // Expected for the rows that are not binary too: after a sign the shape no longer vouches for
    // zeros in the unused slots. Values are therefore compared through the decrypted used elements
    // and not with the checker that verifies zeros.
    EXPECT_TRUE(c.getShape().getDim(0).getAreUnusedSlotsUnknown());
    const DoubleTensor got = algDecrypt(c);
    const DoubleTensor want =
        ttfMap(x, [&](double v) { return ttfSign(v, row.gRep, row.fRep, row.maxAbsVal, row.binary); });
    const std::vector<double> g = got.getFlattened();
    const std::vector<double> w = want.getFlattened();
    for (size_t i = 0; i < g.size(); ++i)
      EXPECT_NEAR(g[i], w[i], 1e-9) << i;
  }
}

TEST(TTFunctionEvaluatorTest, SignRefusesCountsAndBoundsBeforeAnyChange)
{
  auto he = mockup();
  const TTFunctionEvaluator tfe(*he);
  CTileTensor c = algEncrypt(*he, layout(), ttfValues(kSizes, -1, 1));
  const TTSnapshot before(c);
  const std::string counts = "FunctionEvaluator.sign_in_place: given gRep and fRep are invalid.";
  // A negative count is refused even when the sum is positive, as in (-1, 2), so the two counts
  // have to be checked one by one and not only by their total.
  for (auto [g, f] : std::vector<std::pair<int, int>>{{0, 0}, {-1, 2}, {2, -1}, {-3, 0}}) {
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { tfe.signInPlace(c, g, f, 1, true); }), counts) << g << " " << f;
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { tfe.compare(c, c, g, f, 1); }), counts);
  }
  // NaN is in the list because each ordered comparison with it is false: a check written as bound
  // <= 0 would let it through, while one that demands bound > 0 stops it.
  for (double bound : {0.0, -2.0, std::nan("")}) {
    EXPECT_THROW(tfe.signInPlace(c, 1, 1, bound, false), std::invalid_argument) << bound;
    EXPECT_THROW(tfe.compare(c, c, 1, 1, bound), std::invalid_argument) << bound;
  }
  before.expectSame(c);
}

TEST(TTFunctionEvaluatorTest, SignOutOfDepthInALaterRoundLeavesTheTensorUnchanged)
{
  struct Row
  {
    std::string name;
    int gRep;
    int fRep;
    double maxAbsVal;
    int depth; // too small for all rounds, enough for the first
  };
  // A round takes 3 chain indexes, scaling by 1 / maxAbsVal one more.
  const std::vector<Row> rows = {
      {"second g round", 2, 0, 1, 4},
      {"f round after a g round", 1, 1, 1, 5},
      {"third g round after scaling", 3, 0, 2, 8},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto he = mockup(row.depth);
    CTileTensor c = algEncrypt(*he, layout(), ttfValues(kSizes, -1, 1));
    const TTSnapshot before(c);
    EXPECT_ANY_THROW(TTFunctionEvaluator(*he).signInPlace(c, row.gRep, row.fRep, row.maxAbsVal, true));
    // The sign is computed in place over several rounds, so a failure must not leave the caller
    // with the result of the earlier ones.
    before.expectSame(c);
  }
}

TEST(TTFunctionEvaluatorTest, ComplexPackedTensorsAreRefusedBeforeAnyChange)
{
  // A slot of a complex-packed tensor holds two elements; a function of the slot is a function of
  // a complex number: sign((1 + 2i)) is no pair of signs.
  auto he = mockup();
  const TTFunctionEvaluator tfe(*he);
  // Eight elements along a dimension with 4 slots per tile fit in one tile once two elements share
  // a slot. The packing flag has to be set before encryption, as it decides how the values are
  // laid out.
  TTShape packed = algShape({8, 2}, {4, 2});
  packed.getDim(0).setIsComplexPacked(true);
  CTileTensor c = algEncrypt(*he, packed, ttfValues({8, 2}, 0.1, 0.9));
  const TTSnapshot before(c);
  const std::string refused = "is not applicable to complex packed dimension";
  const std::vector<std::pair<std::string, std::function<void()>>> rows = {
      {"signInPlace", [&] { tfe.signInPlace(c, 1, 1, 1, false); }},
      {"polyEvalInPlace",
       [&] {
         tfe.polyEvalInPlace(c, {0.5, 1, 2}, MIN_DEPTH);
       }},
      {"powInPlace", [&] { tfe.powInPlace(c, 3); }},
      {"inversePositive", [&] { tfe.inversePositive(c, 0.1, 1, 3); }},
      {"sqrt", [&] { tfe.sqrt(c, 3); }},
      {"relu", [&] { tfe.relu(c, -1, 1); }},
      {"sigmoid3InPlace", [&] { tfe.sigmoid3InPlace(c); }},
  };
  for (const auto& [name, call] : rows) {
    // Keeps whatever a refused call prints to standard error out of the test log. GoogleTest
    // allows one such capture at a time, so it is ended before the next pass of the loop begins
    // another.
    testing::internal::CaptureStderr();
    const std::string msg = errorOf<std::invalid_argument>(call);
    testing::internal::GetCapturedStderr();
    EXPECT_NE(msg.find(refused), std::string::npos) << name << ": " << msg;
    before.expectSame(c);
  }
}

TEST(TTFunctionEvaluatorTest, CompareWithEncryptedAndPlainOperands)
{
  auto he = mockup();
  const TTFunctionEvaluator tfe(*he);
  const DoubleTensor a = ttfValues(kSizes, -1, 1);
  // Chosen so that the differences change sign and stay within the bound of 2: a - b is 1.5a -
  // 0.3, which runs from -1.8 at a = -1 to 1.2 at a = 1.
  const DoubleTensor b = ttfMap(a, [](double v) { return 0.3 - 0.5 * v; });
  const CTileTensor ca = algEncrypt(*he, layout(), a);
  const TTSnapshot before(ca);
  // Plain model of a comparison: the binary sign of the difference, with the same rounds (2, 2)
  // and bound (2) as the calls below. The result is near 1 where a is larger and near 0 where it
  // is smaller.
  const auto ref = [&](const DoubleTensor& other) {
    std::vector<double> va = a.getFlattened();
    const std::vector<double> vb = other.getFlattened();
    for (size_t i = 0; i < va.size(); ++i)
      va[i] = ttfSign(va[i] - vb[i], 2, 2, 2, true);
    DoubleTensor r(kSizes);
    r.init(va);
    return r;
  };
  const CTileTensor viaCipher = tfe.compare(ca, algEncrypt(*he, layout(), b), 2, 2, 2);
  // The second operand is only encoded here, not encrypted. Both forms must give the same result
  // and leave the first operand as it was.
  const CTileTensor viaPlain = tfe.compare(ca, algEncode(*he, layout(), b), 2, 2, 2);
  for (const CTileTensor* r : {&viaCipher, &viaPlain}) {
    const std::vector<double> got = algDecrypt(*r).getFlattened();
    const std::vector<double> want = ref(b).getFlattened();
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_NEAR(got[i], want[i], 1e-9);
  }
  before.expectSame(ca);
  // Equal inputs give one half.
  const std::vector<double> same = algDecrypt(tfe.compare(ca, ca, 1, 1, 1)).getFlattened();
  for (double v : same)
    EXPECT_NEAR(v, 0.5, 1e-12);
}

// ------------------------------------------------------------------ inverse and roots

TEST(TTFunctionEvaluatorTest, InverseAndSquareRoot)
{
  auto he = mockup();
  const TTFunctionEvaluator tfe(*he);
  const DoubleTensor x = ttfValues(kSizes, 0.5, 2);
  CTileTensor inv = algEncrypt(*he, layout(), x);
  tfe.inversePositive(inv, 0.5, 2, 5);
  // Relative error |1 - 0.8 x|^32 <= 0.6^32; the unused slots now hold 1/0 garbage: unknown.
  const std::vector<double> gi = algDecrypt(inv).getFlattened();
  const std::vector<double> xs = x.getFlattened();
  // The 0.8 is 2 / (0.5 + 2), which makes the starting error 1 - 0.8x equal to 0.6 at x = 0.5 and
  // -0.6 at x = 2. Five iterations square it five times, giving the power 32, about 8e-8. The
  // factor 1.01 leaves room for rounding.
  for (size_t i = 0; i < xs.size(); ++i)
    EXPECT_LE(std::abs(gi[i] * xs[i] - 1), std::pow(0.6, 32) * 1.01) << xs[i];
  EXPECT_TRUE(inv.getShape().containsUnknownUnusedSlots());

  CTileTensor root = algEncrypt(*he, layout(), ttfValues(kSizes, 0.1, 1));
  tfe.sqrt(root, 10);
  algExpectTensor(root, ttfMap(ttfValues(kSizes, 0.1, 1), [](double v) { return std::sqrt(v); }), 1e-6);

  CTileTensor c = algEncrypt(*he, layout(), x);
  const TTSnapshot before(c);
  // The lower bound 3 lies above the upper bound 2. The call after it has a negative lower bound,
  // which cannot belong to an inverse for positive inputs.
  const std::string msg = errorOf<std::invalid_argument>([&] { tfe.inversePositive(c, 3, 2, 5); });
  EXPECT_EQ(msg.rfind("FunctionEvaluator.inverse_positive() failed: ", 0), 0u) << msg;
  EXPECT_THROW(tfe.inversePositive(c, -1, 2, 5), std::invalid_argument);
  before.expectSame(c);
}

TEST(TTFunctionEvaluatorTest, MultiplyManyPairsByChainIndex)
{
  auto he = mockup();
  const TTFunctionEvaluator tfe(*he);
  struct Row
  {
    // A product ends one below the lower chain index of its two factors, so the pairing decides
    // the result. For 5, 5, 4 the two 5s give 4, and 4 with 4 gives 3; starting with 5 and 4 would
    // give 3 and then 2.
    std::vector<int> chainIndexes;
    int result;
  };
  // 6, 6, 6, 3: the two 6s meet first (-> 5); then 6 and 5 (-> 4) and 4 with 3 (-> 2). A
  // balanced tree regardless of chain indexes would end at 1.
  const std::vector<Row> rows = {
      {{9}, 9},       {{9, 9}, 8},       {{9, 9, 9, 9}, 7}, {{9, 9, 9, 9, 9, 9, 9, 9}, 6},
      {{5, 5, 4}, 3}, {{6, 6, 6, 3}, 2}, {{6, 4, 6, 4}, 2},
  };
  for (const Row& row : rows) {
    std::vector<CTileTensor> factors;
    // One running product for each of the 5 * 3 elements, starting at the neutral value 1.
    std::vector<double> expected(15, 1.0);
    for (size_t i = 0; i < row.chainIndexes.size(); ++i) {
      // The value range shifts with i so that the factors differ and a skipped or repeated one
      // would show. The values stay between 0.5 and 1.5, which keeps a product of eight at a
      // moderate size.
      const DoubleTensor v = ttfValues(kSizes, 0.5 + 0.1 * i, 1.5 - 0.05 * i);
      factors.push_back(algEncrypt(*he, layout(), v, row.chainIndexes[i]));
      const std::vector<double> f = v.getFlattened();
      for (size_t j = 0; j < f.size(); ++j)
        expected[j] *= f[j];
    }
    CTileTensor res(*he);
    tfe.multiplyMany(res, factors);
    EXPECT_EQ(res.getChainIndex(), row.result) << row.chainIndexes.size();
    DoubleTensor want(kSizes);
    want.init(expected);
    algExpectTensor(res, want, 1e-12);
  }
  CTileTensor res(*he);
  // An empty product has no chain index or shape to take on, so it is stopped by an assertion
  // instead of returning ones.
  expectAssertFailure([&] { tfe.multiplyMany(res, {}); }, "!cIToCTileTensor.empty()");
}

TEST(TTFunctionEvaluatorTest, MultiplyAndBootstrapIfNeeded)
{
  auto he = bootstrappingMockup();
  const TTFunctionEvaluator tfe(*he);
  const DoubleTensor x = ttfValues(kSizes, 1, 2);
  // The product comes down to chain index 3 <= 3: bootstrapped, scaled by 1/3000 around it.
  CTileTensor a = algEncrypt(*he, layout(), x, 4);
  const CTileTensor b = algEncrypt(*he, layout(), x, 6);
  tfe.multiplyAndBootstrapIfNeeded(a, b, 3);
  EXPECT_EQ(ttfCount(*he, RunStats::BOOTSTRAP), 4);
  EXPECT_EQ(a.getChainIndex(), 12);
  algExpectTensor(a, ttfMap(x, [](double v) { return v * v; }), 1e-9);
  // A threshold of 1 lies below the context's floor of 2, where a tensor could no longer be
  // bootstrapped, so it is rejected as a wrong call.
  expectAssertFailure([&] { tfe.multiplyAndBootstrapIfNeeded(a, b, 1); },
                      "chainIndexForBootstrapping >= he.getMinChainIndexForBootstrapping()");
}

TEST(TTFunctionEvaluatorTest, GoldschmidtInverseSqrtAgainstThePlainTwin)
{
  struct Row
  {
    int iterations;
    double maxAbsVal;
    // The tensor holds inputFactor times the value whose root is wanted, and maxAbsVal bounds that
    // value, not the stored one. The stored numbers therefore reach up to inputFactor * maxAbsVal.
    double inputFactor;
    double outputFactor;
  };
  const std::vector<Row> rows = {{1, 1, 1, 1}, {3, 4, 1, 1}, {5, 2, 2, 3}, {7, 1, 0.5, 2}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.iterations);
    auto he = mockup();
    const double top = row.inputFactor * row.maxAbsVal;
    const DoubleTensor x = ttfValues(kSizes, 0.05 * top, top);
    CTileTensor c = algEncrypt(*he, layout(), x);
    TTFunctionEvaluator(*he).goldschmitInverseSqrt(c, row.iterations, row.maxAbsVal, row.inputFactor, row.outputFactor);
    const std::vector<double> got = algDecrypt(c).getFlattened();
    const std::vector<double> xs = x.getFlattened();
    for (size_t i = 0; i < xs.size(); ++i) {
      // Dividing the stored x by inputFactor inside the root moves sqrt(inputFactor) to the front.
      // For the row {5, 2, 2, 3} the plain function runs with bound 4 and its result is multiplied
      // by 3 * sqrt(2), about 4.24.
      const double twin = row.outputFactor * std::sqrt(row.inputFactor) *
                          PlainPolyApprox::goldschmitInverseSqrt(xs[i], row.iterations, top);
      // The tolerance is relative because 1/sqrt(x) varies strongly over the inputs, which start
      // at a twentieth of the upper bound.
      EXPECT_NEAR(got[i], twin, 1e-9 * std::abs(twin)) << xs[i];
    }
  }
  // inputFactor maxAbsVal = 1 and outputFactor = sqrt(maxAbsVal): no scaling product. One
  // iteration: y0 y1 with t = x y0^2 / 2: levels 1 (0.5) + 1 (product) for t, then y0 y1.
  auto he = mockup();
  CTileTensor c = algEncrypt(*he, layout(), ttfValues(kSizes, 0.2, 1), 20);
  TTFunctionEvaluator(*he).goldschmitInverseSqrt(c, 1, 4, 0.25, 2);
  // Three levels below the starting 20: two for t and one for the final product. An extra scaling
  // product would show here as 16.
  EXPECT_EQ(c.getChainIndex(), 17);
}

TEST(TTFunctionEvaluatorTest, GoldschmidtRefusesNonPositiveBoundsBeforeAnyChange)
{
  auto he = mockup();
  const TTFunctionEvaluator tfe(*he);
  CTileTensor c = algEncrypt(*he, layout(), ttfValues(kSizes, 0.1, 1));
  const TTSnapshot before(c);
  // The numbers in the expected messages have six decimals, so 0 appears as 0.000000.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { tfe.goldschmitInverseSqrt(c, 3, 0, 1, 1); }),
            "1/sqrt approximation failed: the given maxAbsVal (0.000000) is not positive.");
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { tfe.goldschmitInverseSqrt(c, 3, -2, 1, 1); }),
            "1/sqrt approximation failed: the given maxAbsVal (-2.000000) is not positive.");
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { tfe.goldschmitInverseSqrt(c, 3, 1, 0, 1); }),
            "1/sqrt approximation failed: the given inputFactor (0.000000) is not positive.");
  // Factors that are not finite: an infinite maxAbsVal scaled every input to 0.
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row
  {
    double maxAbsVal;
    double inputFactor;
    double outputFactor;
    std::string message;
  };
  const std::string head = "1/sqrt approximation failed: the given ";
  // The messages fix the order of the checks: NaN as maxAbsVal is reported as not positive, so
  // that test comes first, and infinity passes it and is caught as not finite. For outputFactor,
  // NaN and minus infinity are both reported as not finite.
  const std::vector<Row> rows = {
      {inf, 1, 1, head + "maxAbsVal (inf) is not finite."},
      {nan, 1, 1, head + "maxAbsVal (nan) is not positive."},
      {1, inf, 1, head + "inputFactor (inf) is not finite."},
      {1, 1, nan, head + "outputFactor (nan) is not finite."},
      {1, 1, -inf, head + "outputFactor (-inf) is not finite."},
  };
  for (const Row& r : rows)
    EXPECT_EQ(errorOf<std::invalid_argument>(
                  [&] { tfe.goldschmitInverseSqrt(c, 3, r.maxAbsVal, r.inputFactor, r.outputFactor); }),
              r.message);
  before.expectSame(c);
}

TEST(TTFunctionEvaluatorTest, InverseRefusesBoundsThatAreNotFiniteBeforeAnyChange)
{
  auto he = mockup();
  const TTFunctionEvaluator tfe(*he);
  CTileTensor c = algEncrypt(*he, layout(), ttfValues(kSizes, 0.5, 2));
  const TTSnapshot before(c);
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // (0, inf) used to give 0 everywhere with no error.
  for (auto [lo, hi] : std::vector<std::pair<double, double>>{{0, inf}, {nan, 2}, {0.5, nan}, {-inf, inf}}) {
    const std::string msg = errorOf<std::invalid_argument>([&] { tfe.inversePositive(c, lo, hi, 5); });
    EXPECT_EQ(msg.rfind("FunctionEvaluator.inverse_positive() failed: the bounds must be finite", 0), 0u)
        << lo << " " << hi << ": " << msg;
  }
  before.expectSame(c);
}

// ------------------------------------------------------------------ ReLU and GELU

TEST(TTFunctionEvaluatorTest, ReluAgainstThePlainTwin)
{
  struct Row
  {
    double p;
    double q;
  };
  // The two bounds may come in either order and need not enclose 0: only the larger absolute value
  // counts. The pairs (-8, 3) and (3, 8) both give 8, and (2, -0.5) gives 2.
  for (const Row& row : std::vector<Row>{{-8, 3}, {3, 8}, {2, -0.5}}) {
    auto he = mockup();
    const double m = std::max(std::abs(row.p), std::abs(row.q));
    const DoubleTensor x = ttfValues(kSizes, -m, m);
    CTileTensor c = algEncrypt(*he, layout(), x);
    TTFunctionEvaluator(*he).relu(c, row.p, row.q);
    DoubleTensor twin(x);
    PlainPolyApprox::reluBySign15(twin, m);
    const std::vector<double> got = algDecrypt(c).getFlattened();
    const std::vector<double> want = twin.getFlattened();
    const std::vector<double> xs = x.getFlattened();
    for (size_t i = 0; i < got.size(); ++i) {
      // The first check ties the encrypted result to the plain approximation almost exactly. The
      // second measures that approximation against the true max(x, 0) and is far looser: for m = 8
      // it allows an error of 0.016.
      EXPECT_NEAR(got[i], want[i], 1e-9 * m) << xs[i];
      EXPECT_NEAR(got[i], std::max(xs[i], 0.0), 2e-3 * m) << xs[i];
    }
  }
  auto he = mockup();
  CTileTensor c = algEncrypt(*he, layout(), ttfValues(kSizes, -1, 1));
  const TTSnapshot before(c);
  // Both bounds are zero, one of them negative zero, so the larger absolute value is 0 and there
  // is no range to scale by.
  EXPECT_THROW(TTFunctionEvaluator(*he).relu(c, 0, -0.0), std::invalid_argument);
  before.expectSame(c);
}

TEST(TTFunctionEvaluatorTest, GeluAndSigmoidBySignAgainstThePlainTwin)
{
  auto he = mockup();
  const TTFunctionEvaluator tfe(*he);
  const DoubleTensor x = ttfValues(kSizes, -30, 30);
  CTileTensor c = algEncrypt(*he, layout(), x);
  tfe.geluBySigmoid(c, 30);
  DoubleTensor twin(x);
  PlainPolyApprox::geluBySigmoid(twin, 30);
  const std::vector<double> got = algDecrypt(c).getFlattened();
  const std::vector<double> want = twin.getFlattened();
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], want[i], 1e-9 * 30);

  CTileTensor s = algEncrypt(*he, layout(), x);
  // The steepness 1.702 is the one that turns a sigmoid into GELU, as x * sigmoid(1.702x).
  // Multiplying the decrypted sigmoid by x must therefore reproduce the GELU values checked above,
  // which tests this function without a reference of its own.
  tfe.sigmoidBySignScaled(s, 30, 1.702);
  EXPECT_TRUE(s.getShape().containsUnknownUnusedSlots());
  const std::vector<double> gs = algDecrypt(s).getFlattened();
  const std::vector<double> xs = x.getFlattened();
  for (size_t i = 0; i < gs.size(); ++i)
    EXPECT_NEAR(gs[i] * xs[i], want[i], 1e-9 * 30);

  const std::string msg = "GeLU approximation currently supports only range of [-30,30]";
  CTileTensor d = algEncrypt(*he, layout(), x);
  const TTSnapshot before(d);
  // The range has to be 30: a bound just above it is refused, and the next call shows that the
  // smaller 29 is refused as well, although it lies inside the interval named in the message.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { tfe.sigmoidBySignScaled(d, 30.0000001, 1); }), msg);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { tfe.geluBySigmoid(d, 29); }), msg);
  before.expectSame(d);
}

// ------------------------------------------------------------------ bootstrapping, counts, CKKS

TEST(TTFunctionEvaluatorTest, SignBootstrapsTheWholeTensorOncePerRoundAtTheMargin)
{
  auto he = bootstrappingMockup();
  const DoubleTensor x = ttfValues(kSizes, -1, 1);
  // From 12: rounds at 12, 9, 6 fit (6 >= 2 + 3); the round at 3 bootstraps all 4 tiles to 12,
  // then 12 -> 9 -> 6.
  CTileTensor c = algEncrypt(*he, layout(), x, 12);
  // Five rounds without scaling need 15 levels, while only 10 lie between 12 and the floor, so one
  // bootstrap is unavoidable. It falls between the g rounds and the f rounds, and the values below
  // show that it does not disturb the result.
  TTFunctionEvaluator(*he).signInPlace(c, 3, 2, 1, false);
  EXPECT_EQ(ttfCount(*he, RunStats::BOOTSTRAP), 4);
  EXPECT_EQ(c.getChainIndex(), 6);
  const std::vector<double> got = algDecrypt(c).getFlattened();
  const std::vector<double> xs = x.getFlattened();
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], ttfSign(xs[i], 3, 2), 1e-9);
}

TEST(TTFunctionEvaluatorTest, DepthOnEmptyContext)
{
  // Only chain indexes are checked here, not values: the tensors are filled with 0.0 and the
  // expected numbers follow from level counts alone.
  auto he = test::tileEmpty(8, 30);
  he->startOperationCountTrack();
  const TTFunctionEvaluator tfe(*he);
  TTShape shape = layout();
  CTileTensor c = algEncrypt(*he, shape, 0.0, 30);
  const std::vector<double> coefs = {0.5, 1, 0.5, 0.25, 0.1, 0.2, 0.3, 0.4};
  std::vector<double> rest = coefs;
  rest[0] = 0;
  tfe.polyEvalInPlace(c, coefs, MIN_DEPTH);
  EXPECT_EQ(c.getChainIndex(), 30 - FunctionEvaluator::getPolyEvalMulDepth(rest, MIN_DEPTH));
  CTileTensor s = algEncrypt(*he, shape, 0.0, 30);
  tfe.signInPlace(s, 2, 1, 1, true);
  // Three rounds at 3 levels each take 30 down to 21, and the binary form adds none. The degree-3
  // sigmoid then continues on the same tensor and takes 2 more, one for scaling its input and one
  // beyond it, ending at 19.
  EXPECT_EQ(s.getChainIndex(), 21);
  tfe.sigmoidInPlace(s, SIGMOID_DEGREE_3_POLYNOMIAL);
  EXPECT_EQ(s.getChainIndex(), 19);
}

TEST(TTFunctionEvaluatorTest, PolynomialAndCompareOnSealCkks)
{
  auto he = test::fnSeal(8);
  const TTFunctionEvaluator tfe(*he);
  const std::vector<int> sizes = {6, 3};
  const TTShape shape = algShape(sizes, {8, 2});
  const DoubleTensor x = ttfValues(sizes, -1, 1);
  CTileTensor c = algEncrypt(*he, shape, x);
  const std::vector<double> coefs = {0.25, 1, -0.5, 0.3};
  tfe.polyEvalInPlace(c, coefs, MIN_DEPTH);
  // CKKS arithmetic is approximate, so the tolerance is 1e-3 here, against 1e-9 or tighter for
  // polynomials on the mockup.
  algExpectTensor(c, ttfMap(x, [&](double v) { return plainPoly(coefs, v); }), 1e-3);

  // Comparing x with -x gives the difference 2x, which covers -2 to 2 and so uses the whole range
  // allowed by the bound of 2. The reference below is the sign of that same 2x.
  const DoubleTensor y = ttfMap(x, [](double v) { return -v; });
  const CTileTensor r = tfe.compare(algEncrypt(*he, shape, x), algEncrypt(*he, shape, y), 1, 1, 2);
  const std::vector<double> got = algDecrypt(r).getFlattened();
  const std::vector<double> xs = x.getFlattened();
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], ttfSign(2 * xs[i], 1, 1, 2, true), 1e-3);
}

} // namespace
} // namespace orvane::tt_function_evaluator_test
