// The table of levels in the README ("Levels: what each operation consumes") is this test's
// output: each row is measured on the empty context, which tracks chain indexes only, and the
// README's table must be the same text, so that it cannot drift from the code.

#include "common/ErrorText.h"
#include "hebase/HeConfigRequirement.h"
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

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::level_table_test {
namespace {

// Each row starts at this chain index and its level count is TOP minus the index it ends at, so
// TOP must exceed what the costliest row consumes. A tensor that ends at 97 has consumed 3 levels.
constexpr int TOP = 100;
constexpr int SLOTS = 16;

/// What a row works on: a fresh empty context, its encoder and evaluator, a [4/4, 4/4] tensor
/// at chain index TOP.
struct Bench
{
  // The lambda runs init before the encoder and the evaluator below are constructed from the
  // context. The order of the members matters: x comes last because encrypt uses both he and enc.
  std::shared_ptr<EmptyContext> he = [] {
    auto e = std::make_shared<EmptyContext>();
    e->init(HeConfigRequirement::insecure(SLOTS, TOP, 40, 10));
    return e;
  }();
  TTEncoder enc{*he};
  TTFunctionEvaluator tfe{*he};
  CTileTensor x = encrypt({4, 4}, {4, 4});

  CTileTensor encrypt(const std::vector<int>& sizes, const std::vector<int>& tiles) const
  {
    TTShape shape(tiles);
    shape.setOriginalSizes(sizes);
    CTileTensor c(*he);
    enc.encodeEncrypt(c, shape, values(sizes), TOP);
    return c;
  }
  // The shape must already carry its original sizes; the sizes argument only gives the dimensions
  // of the values and has to agree with them.
  PTileTensor encode(const TTShape& shape, const std::vector<int>& sizes) const
  {
    PTileTensor p(*he);
    enc.encode(p, shape, values(sizes), TOP);
    return p;
  }
  // One constant is enough, because the measurement reads chain indexes and never the values.
  static DoubleTensor values(const std::vector<int>& sizes)
  {
    DoubleTensor t(sizes);
    std::vector<double> v(t.size(), 0.5);
    t.init(v);
    return t;
  }
};

struct Row
{
  std::string operation; // the README's first column
  // Returns the tensor whose chain index is measured. Operations that work in place run on a copy,
  // and the copy is returned.
  std::function<CTileTensor(Bench&)> run;
};

// The order of the entries is the order of the table's lines, and the labels are printed as they
// stand. Adding, moving or rewording an entry therefore requires the same change in the README.
std::vector<Row> rows()
{
  return {
      {"`add`, `sub`, `add_scalar`, `negate`, `sum_over_dim`, `rotate_along_dim`",
       [](Bench& b) {
         // The operations of this row run one after another on the same copy, so the row shows the
         // sum of their levels. If one of them began to consume a level, the figure would rise.
         CTileTensor y(b.x);
         y.add(b.x);
         y.sub(b.x);
         y.addScalar(0.5, true);
         y.negate();
         y.rotateAlongDim(0, 1);
         y.sumOverDim(1);
         return y;
       }},
      {"`multiply_scalar` with an `int`",
       [](Bench& b) {
         CTileTensor y(b.x);
         // The type of the literal decides which row this is: 3 is an int, while the next row
         // passes 3.0, the same value as a double. Dropping the ".0" there would measure the
         // integer product twice.
         y.multiplyScalar(3);
         return y;
       }},
      {"`multiply_scalar` with a `float`, `3.0` included (a product by a plaintext mask)",
       [](Bench& b) {
         CTileTensor y(b.x);
         y.multiplyScalar(3.0);
         return y;
       }},
      {"`multiply_plain`",
       [](Bench& b) {
         return b.x.getMultiplyPlain(b.encode(b.x.getShape(), {4, 4}));
       }},
      {"`multiply`", [](Bench& b) { return b.x.getMultiply(b.x); }},
      {"`square`", [](Bench& b) { return b.x.getSquare(); }},
      {"`clear_unknowns` (when unused slots are unknown)",
       [](Bench& b) {
         // The fourth row of the tile is unused, and adding a scalar with false leaves it unknown.
         // Without that step there would be nothing to clear.
         CTileTensor y = b.encrypt({3, 4}, {4, 4});
         y.addScalar(1, false);
         y.clearUnknowns();
         return y;
       }},
      {"`multiply_and_sum`, `multiply_plain_and_sum`: inner, matrix-vector and matrix-matrix products",
       [](Bench& b) {
         CTileTensor y(b.x);
         y.multiplyAndSum(b.x, 1);
         return y;
       }},
      {"`multiply_over_dim` over 4 tiles: ceil(log2 tiles)",
       [](Bench& b) {
         // Tile size 1 along dimension 0 gives the four tiles that the label names, and ceil(log2
         // 4) = 2.
         CTileTensor y = b.encrypt({4, 16}, {1, 16});
         y.multiplyOverDim(0);
         return y;
       }},
      {"`rescale`, `relinearize_and_rescale`",
       [](Bench& b) {
         CTileTensor y(b.x);
         y.rescale();
         return y;
       }},
      {"`get_convolution`",
       [](Bench& b) {
         TTShape fs(std::vector<int>{1, 1, 1, 16});
         fs.setOriginalSizes({2, 2, 1, 1});
         fs.getDim(3).setNumDuplicated(2);
         CTileTensor filters(*b.he);
         // The filter is encrypted through the encoder directly because the encrypt helper builds
         // its shape from sizes and tiles alone and cannot set a duplication.
         b.enc.encodeEncrypt(filters, fs, Bench::values({2, 2, 1, 1}), TOP);
         return TTConvolution::getConvolution(b.encrypt({3, 3, 2}, {1, 1, 16}), filters, nullptr, 1, 1);
       }},
      {"`TTRemapOps.get_reorder_dims_and_modify_tile_layout` moving slots (a transpose)",
       [](Bench& b) {
         return TTRemapOps::getReorderDimsAndModifyTileLayout(b.x, {1, 0}, TTShape({4, 4}), 1, false);
       }},
      {"`get_matrix_multiplication` by a diagonally packed matrix",
       [](Bench& b) {
         TTShape ms(std::vector<int>{2, 2, 4});
         ms.setOriginalSizes({4, 4, 4});
         // Must be set before encode, which packs the matrix according to the shape it is given.
         ms.setDiagonalized(true);
         return b.encrypt({4, 4}, {4, 4}).getMatrixMultiplication(b.encode(ms, {4, 4, 4}), 0);
       }},
      {"`pow_in_place`, degree 2 / 3 / 8",
       [](Bench& b) {
         CTileTensor y(b.x);
         // The level count of this run does not reach the table: measuredTable recognizes the row
         // by its label and prints powLevels() instead, which covers all three degrees.
         b.tfe.powInPlace(y, 8);
         return y;
       }},
      {"`poly_eval_in_place`, degree 7, `MIN_DEPTH`",
       [](Bench& b) {
         CTileTensor y(b.x);
         b.tfe.polyEvalInPlace(y, {0.5, 1, 0.5, 0.25, 0.1, 0.2, 0.3, 0.4}, MIN_DEPTH);
         return y;
       }},
      {"`sigmoid_in_place`, `SIGMOID_DEGREE_3_POLYNOMIAL`",
       [](Bench& b) {
         CTileTensor y(b.x);
         b.tfe.sigmoidInPlace(y, SIGMOID_DEGREE_3_POLYNOMIAL);
         return y;
       }},
      {"`sigmoid_in_place`, `SIGMOID_DEGREE_7_POLYNOMIAL`",
       [](Bench& b) {
         CTileTensor y(b.x);
         b.tfe.sigmoidInPlace(y, SIGMOID_DEGREE_7_POLYNOMIAL);
         return y;
       }},
      {"`sigmoid_in_place`, `SIGMOID_DEGREE_9_POLYNOMIAL`",
       [](Bench& b) {
         CTileTensor y(b.x);
         b.tfe.sigmoidInPlace(y, SIGMOID_DEGREE_9_POLYNOMIAL);
         return y;
       }},
      {"`sign_in_place`, `gRep=2, fRep=2, max_abs_val=1`",
       [](Bench& b) {
         CTileTensor y(b.x);
         b.tfe.signInPlace(y, 2, 2, 1, false);
         return y;
       }},
      {"`sign_in_place`, `gRep=2, fRep=2, max_abs_val=10`",
       [](Bench& b) {
         CTileTensor y(b.x);
         // This row differs from the one before only in the bound, 10 instead of 1, so the two
         // figures together show what a larger bound costs.
         b.tfe.signInPlace(y, 2, 2, 10, false);
         return y;
       }},
      {"`compare`, `g_rep=2, f_rep=2, max_diff=2`", [](Bench& b) { return b.tfe.compare(b.x, b.x, 2, 2, 2); }},
      {"`inverse_positive`, bounds [1, 10], `bit_resolution=5`",
       [](Bench& b) {
         CTileTensor y(b.x);
         b.tfe.inversePositive(y, 1, 10, 5);
         return y;
       }},
      {"`inverse_positive`, bounds [0, 2], `bit_resolution=5`",
       [](Bench& b) {
         CTileTensor y(b.x);
         // Same resolution as the row above, but with a lower bound of 0, so the pair shows how
         // the bounds affect the depth.
         b.tfe.inversePositive(y, 0, 2, 5);
         return y;
       }},
      {"square root, 10 iterations (C++ `TTFunctionEvaluator::sqrt`)",
       [](Bench& b) {
         CTileTensor y(b.x);
         b.tfe.sqrt(y, 10);
         return y;
       }},
      {"ReLU, bound 10 (C++ `TTFunctionEvaluator::relu`)",
       [](Bench& b) {
         CTileTensor y(b.x);
         b.tfe.relu(y, -10, 10);
         return y;
       }},
      {"GELU (C++ `TTFunctionEvaluator::geluBySigmoid`)",
       [](Bench& b) {
         CTileTensor y(b.x);
         b.tfe.geluBySigmoid(y, 30);
         return y;
       }},
  };
}

// The levels of pow_in_place for the degrees its row names.
std::string powLevels()
{
  std::string text;
  // These degrees and their order must match the label "degree 2 / 3 / 8"; the results are joined
  // with the same " / ". Each degree gets a new Bench, so each starts from TOP.
  for (int degree : {2, 3, 8}) {
    Bench b;
    CTileTensor y(b.x);
    b.tfe.powInPlace(y, degree);
    text += (text.empty() ? "" : " / ") + std::to_string(TOP - y.getChainIndex());
  }
  return text;
}

/// Returns the table as the README holds it.
std::string measuredTable()
{
  // The header, the spaces around the bars and the newline after each row are part of the
  // comparison with the README, which is exact.
  std::ostringstream out;
  out << "| operation | levels |\n|---|---|\n";
  for (const Row& r : rows()) {
    // A new Bench for each row keeps the rows independent: no row starts from a chain index that
    // another one lowered.
    Bench b;
    const CTileTensor y = r.run(b);
    // Searching backwards from position 0 can only match at the start, so this tests whether the
    // label begins with `pow_in_place`. Rewording the start of that label would make the row fall
    // back to the single figure for degree 8.
    const std::string levels =
        r.operation.rfind("`pow_in_place`", 0) == 0 ? powLevels() : std::to_string(TOP - y.getChainIndex());
    out << "| " << r.operation << " | " << levels << " |\n";
  }
  return out.str();
}

/// Returns the lines of the README between the two markers.
std::string readmeTable()
{
  // The source directory comes from the environment because the README is read at run time,
  // wherever the test binary is started.
  const char* root = std::getenv("ORVANE_SOURCE_DIR");
  if (root == nullptr)
    throw std::runtime_error("ORVANE_SOURCE_DIR is not set: run the tests through ctest");
  std::ifstream in(std::string(root) + "/README.md");
  if (!in)
    throw std::runtime_error("README.md not found in " + std::string(root));
  std::string line;
  std::string table;
  bool inside = false;
  while (std::getline(in, line)) {
    // Only the beginning of a marker line is compared, so the rest of that line is free text. The
    // marker must start in the first column, and the line itself is not part of the table.
    if (line.rfind("<!-- levels table", 0) == 0) {
      inside = true;
      continue;
    }
    if (line.rfind("<!-- end of levels table", 0) == 0)
      return table;
    // getline drops the newline, so it is put back to match the measured text. Every line between
    // the markers counts: a blank line there would make the comparison fail.
    if (inside)
      table += line + "\n";
  }
  // Reached when the end marker does not appear, even if the start marker did, so a table without
  // an end is an error and not read to the end of the file.
  throw std::runtime_error("README.md has no levels table between its markers");
}

TEST(LevelTableTest, ReadmeTableIsWhatTheEmptyContextMeasures)
{
  const std::string measured = measuredTable();
  std::string readme;
  try {
    readme = readmeTable();
  } catch (const std::runtime_error& e) {
    // The failure is recorded without leaving the test. The comparison below then fails against an
    // empty string as well, and so still prints the measured table, which can be copied between
    // the README's markers.
    ADD_FAILURE() << e.what();
  }
  EXPECT_EQ(readme, measured) << "The README's table of levels differs from what is measured; the "
                                 "measured table:\n"
                              << measured;
}

} // namespace
} // namespace orvane::level_table_test
