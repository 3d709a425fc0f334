// The matrix product of an encrypted tile tensor with an encrypted or a plaintext one.
//
// In packed coordinates both forms compute R(i, c1, c2, ...) = sum_k B(i, k, c2, ...) A(k, c1, c2, ...):
// b's rows times a's dimension 0, batched over the dimensions from 2 on. With the matrices held
// transposed by their mappings, that is the logical product a × b.
//
// The plaintext form never decrypts a. Along dimension 0 a tile holds t0 rows, one per stride
// slots, so a rotation by d * stride slots moves row i + d (mod t0) to row i and leaves every
// other coordinate in place. Block (I, J) of the product is then the diagonal method
//   R_I += sum_d rot(A_J, d * stride) * D_{I,J,d},   D_{I,J,d}(i, c) = B(I t0 + i, J t0 + (i + d) mod t0, c),
// evaluated baby-step giant-step: d = g * g1 + h, the g1 baby rotations of every tile of a are
// shared, each giant step's diagonals are rotated back in the clear, and one giant rotation per
// step follows its sum. The diagonals are zero outside the original sizes, which also clears
// whatever a held in its unused slots.

#include "ai/tc/utils/TensorCircuitUtils.h"

#include "ai/metadata/TensorDimensionMapping.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "math/algorithms/MatrixEvaluator.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/PTileTensor.h"
#include "math/tile/TTEncoder.h"
#include "math/tile/TileLoop.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane {

namespace {

[[noreturn]] void matMulLayoutError(const std::string& reason, const TTShape& a, const TTShape& b)
{
  throw std::invalid_argument("A plaintext b cannot be multiplied in this layout (" + reason + "): a's shape " +
                              a.toString(VERBOSITY_REGULAR) + ", b's shape " + b.toString(VERBOSITY_REGULAR));
}

// matMulMappingProblem returns why the mapping does not hold a matrix transposed in packed
// dimensions 0 and 1 of a shape of packedOrder dimensions (empty when it does).
std::string matMulMappingProblem(const TensorDimensionMapping& m, int packedOrder, const std::string& name)
{
  if (m.isGeneralMapping())
    return name + "'s mapping is general";
  if (m.getOrder() != packedOrder)
    return name + "'s mapping has another packed order than its shape";
  const int orig = m.getOrigOrder();
  if (orig < 2 || m.packedToOrigDim(0) != std::optional<int>(orig - 1) ||
      m.packedToOrigDim(1) != std::optional<int>(orig - 2))
    return name + "'s mapping does not hold its matrix transposed in packed dimensions 0 and 1";
  return "";
}

// MatMulPlainPlan is the plaintext product of one call: the validated layout, b's values in the
// clear, and the per-slot geometry of a tile.
class MatMulPlainPlan
{
public:
  MatMulPlainPlan(const CTileTensor& a, const TensorDimensionMapping& aMapping, const PTileTensor& b,
                  const TensorDimensionMapping& bMapping)
      : he(a.getHeContext()), a(a), aShape(a.getShape()), bShape(b.getShape())
  {
    validate(aMapping, bMapping);
    slots = he.slotCount();
    t0 = aShape.getDim(0).getTileSize();
    stride = aShape.getRotateOffsetOfDim(0);
    numRows = bShape.getDim(0).getOriginalSize();
    rowsDuplicated = bShape.getDim(0).isFullyDuplicated();
    numInner = aShape.getDim(0).getOriginalSize();
    aExt0 = aShape.getDim(0).getExternalSize();
    const DoubleTensor bValues = TTEncoder(he, NONE).decodeDouble(b);
    bFlat = bValues.getFlattened(false);
    const std::vector<int> sizes = bValues.getShape();
    bStrides.assign(sizes.size(), 1);
    for (int p = static_cast<int>(sizes.size()) - 2; p >= 0; --p)
      bStrides[p] = bStrides[p + 1] * sizes[p + 1];
    bSizes = sizes;
    buildOutShape();
  }

  CTileTensor run() const
  {
    const int numOuter = outShape.getNumUsedTiles() / outShape.getDim(0).getExternalSize();
    const int outExt0 = outShape.getDim(0).getExternalSize();
    const int babySteps = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(t0))));
    const int giantSteps = (t0 + babySteps - 1) / babySteps;
    const Encoder encoder(he);
    const int chainIndex = a.getChainIndex();

    // Baby rotations of every tile of a: babies[(J + aExt0 * T) * babySteps + h] = rot(A_{J,T}, h * stride).
    std::vector<CTile> babies(static_cast<std::size_t>(aExt0) * numOuter * babySteps, CTile(he));
    detail::runTileLoop(static_cast<int>(babies.size()), true, [&](int n) {
      const int h = n % babySteps;
      CTile& t = babies[n];
      t = a.getTileByFlatIndex(n / babySteps);
      if (h > 0)
        t.rotate(h * stride);
    });

    // One work item per (output tile, giant step): the step's sum, rescaled and rotated.
    const int numOut = outExt0 * numOuter;
    std::vector<std::optional<CTile>> partial(static_cast<std::size_t>(numOut) * giantSteps);
    detail::runTileLoop(static_cast<int>(partial.size()), true, [&](int n) {
      const int g = n % giantSteps;
      const int outFlat = n / giantSteps;
      const int rowTile = outFlat % outExt0;
      const int outer = outFlat / outExt0;
      const std::vector<SlotRest> rest = slotRest(outer);
      std::vector<double> diag(slots);
      for (int j = 0; j < aExt0; ++j)
        for (int h = 0; h < babySteps; ++h) {
          const int d = g * babySteps + h;
          if (d >= t0 || !fillDiagonal(diag, rest, rowTile, j, d, g * babySteps * stride))
            continue;
          PTile pt(he);
          encoder.encode(pt, diag, chainIndex);
          CTile term = babies[(static_cast<std::size_t>(j) + static_cast<std::size_t>(aExt0) * outer) * babySteps + h];
          term.multiplyPlainRaw(pt);
          if (partial[n])
            partial[n]->addRaw(term);
          else
            partial[n] = std::move(term);
        }
      if (!partial[n])
        return;
      partial[n]->rescale();
      if (g > 0)
        partial[n]->rotate(g * babySteps * stride);
    });

    std::vector<CTile> tiles(numOut, CTile(he));
    detail::runTileLoop(numOut, true, [&](int outFlat) {
      std::optional<CTile> sum;
      for (int g = 0; g < giantSteps; ++g) {
        std::optional<CTile>& p = partial[static_cast<std::size_t>(outFlat) * giantSteps + g];
        if (!p)
          continue;
        if (sum)
          sum->add(*p);
        else
          sum = std::move(*p);
      }
      if (!sum) {
        // The block lies outside b: still an encryption at the product's chain index.
        PTile zero(he);
        encoder.encode(zero, 0.0, chainIndex);
        sum = babies[static_cast<std::size_t>(aExt0) * (outFlat / outExt0) * babySteps];
        sum->multiplyPlain(zero);
      }
      tiles[outFlat] = std::move(*sum);
    });
    return CTileTensor::internalCreateFromCTileVector(he, outShape, tiles);
  }

private:
  // SlotRest is what a slot's coordinates in dimensions 1, 2, ... give for one external position
  // of those dimensions: whether they fall inside the original sizes, and b's offset there.
  struct SlotRest
  {
    bool valid = true;
    int64_t bOffset = 0;
  };

  const HeContext& he;
  const CTileTensor& a;
  const TTShape& aShape;
  const TTShape& bShape;
  TTShape outShape;
  int slots = 0;
  int t0 = 0;
  int stride = 0;
  int numRows = 0;
  bool rowsDuplicated = false;
  int numInner = 0;
  int aExt0 = 0;
  std::vector<double> bFlat;
  std::vector<int> bSizes;
  std::vector<int64_t> bStrides;

  void validate(const TensorDimensionMapping& aMapping, const TensorDimensionMapping& bMapping) const
  {
    const int na = aShape.getNumDims();
    const int nb = bShape.getNumDims();
    const auto fail = [&](const std::string& reason) { matMulLayoutError(reason, aShape, bShape); };
    if (na < 2 || nb < 2 || nb > na)
      fail("a needs 2 or more dimensions and b between 2 and as many as a");
    if (aShape.isDiagonalized() || bShape.isDiagonalized())
      fail("diagonalized shape");
    for (int p = 0; p < na; ++p) {
      const TTDim& d = aShape.getDim(p);
      if (d.isInterleaved() || d.getIsComplexPacked())
        fail("interleaved or complex-packed dimension in a");
      if (d.getNumDuplicated() != 1 && (p == 0 || !d.isFullyDuplicated()))
        fail(p == 0 ? "a's dimension 0 is duplicated" : "a's dimension " + std::to_string(p) + " is partly duplicated");
    }
    for (int p = 0; p < nb; ++p) {
      const TTDim& d = bShape.getDim(p);
      if (d.isInterleaved() || d.getIsComplexPacked())
        fail("interleaved or complex-packed dimension in b");
      if (d.getNumDuplicated() != 1 && !d.isFullyDuplicated())
        fail("b's dimension " + std::to_string(p) + " is partly duplicated");
    }
    if (bShape.getDim(1).getOriginalSize() != aShape.getDim(0).getOriginalSize() ||
        bShape.getDim(1).getNumDuplicated() != 1)
      fail("b's dimension 1 must hold a's dimension 0");
    if (bShape.getDim(0).getTileSize() != aShape.getDim(0).getTileSize())
      fail("b's dimension 0 must have the tile size of a's dimension 0");
    for (int p = 2; p < nb; ++p) {
      const int sb = bShape.getDim(p).getOriginalSize();
      if (sb != 1 && (sb != aShape.getDim(p).getOriginalSize() || aShape.getDim(p).isFullyDuplicated()))
        fail("b's dimension " + std::to_string(p) + " neither 1 nor a's size");
    }
    std::string problem = matMulMappingProblem(aMapping, na, "a");
    if (problem.empty())
      problem = matMulMappingProblem(bMapping, nb, "b");
    if (!problem.empty())
      fail(problem);
    // Batch dimensions meet as broadcasting meets them: aligned from the last original dimension.
    const int ra = aMapping.getOrigOrder();
    const int rb = bMapping.getOrigOrder();
    if (rb > ra)
      fail("b has more original dimensions than a");
    for (int p = 2; p < nb; ++p) {
      const std::optional<int> oa = aMapping.packedToOrigDim(p);
      const std::optional<int> ob = bMapping.packedToOrigDim(p);
      if (oa.has_value() != ob.has_value() || (oa && ra - *oa != rb - *ob))
        fail("the mappings place packed dimension " + std::to_string(p) + " on different batch dimensions");
    }
  }

  void buildOutShape()
  {
    TTDim rows = bShape.getDim(0);
    rows.setAreUnusedSlotsUnknown(false);
    outShape.addDim(rows);
    for (int p = 1; p < aShape.getNumDims(); ++p) {
      TTDim d = aShape.getDim(p);
      d.setAreUnusedSlotsUnknown(false);
      outShape.addDim(d);
    }
    outShape.clearUnknowns();
  }

  // slotRest returns, per slot, the validity and b's offset of its coordinates in dimensions 1,
  // 2, ... at the external position outer of those dimensions (dimension 1 fastest).
  std::vector<SlotRest> slotRest(int outer) const
  {
    std::vector<SlotRest> res(slots);
    int rem = outer;
    for (int p = 1; p < aShape.getNumDims(); ++p) {
      const TTDim& d = aShape.getDim(p);
      const int ext = d.getExternalSize();
      const int tilePos = rem % ext;
      rem /= ext;
      const int offset = aShape.getRotateOffsetOfDim(p);
      const bool dup = d.isFullyDuplicated();
      const bool inB = p >= 2 && p < static_cast<int>(bSizes.size()) && bSizes[p] > 1;
      for (int s = 0; s < slots; ++s) {
        if (!res[s].valid)
          continue;
        const int global = tilePos * d.getTileSize() + (s / offset) % d.getTileSize();
        if (!dup && global >= d.getOriginalSize())
          res[s].valid = false;
        else if (inB)
          res[s].bOffset += static_cast<int64_t>(global) * bStrides[p];
      }
    }
    return res;
  }

  // fillDiagonal fills diag with diagonal d of block (rowTile, j), rotated right by shift slots;
  // returns false when the diagonal lies wholly outside the original sizes. Only the layout
  // decides what is skipped, never b's values, so a simulation counts what a real run does.
  bool fillDiagonal(std::vector<double>& diag, const std::vector<SlotRest>& rest, int rowTile, int j, int d,
                    int shift) const
  {
    bool any = false;
    for (int s = 0; s < slots; ++s) {
      // Slot s of the rotated diagonal holds slot s - shift of the diagonal.
      const int src = (s - shift % slots + slots) % slots;
      const int i = src / stride;
      const int row = rowTile * t0 + i;
      const int inner = j * t0 + (i + d) % t0;
      const bool inside = rest[src].valid && (rowsDuplicated || row < numRows) && inner < numInner;
      diag[s] = inside ? bFlat[static_cast<std::size_t>((rowsDuplicated ? 0 : row) * bStrides[0] + inner * bStrides[1] +
                                                        rest[src].bOffset)]
                       : 0.0;
      any = any || inside;
    }
    return any;
  }
};

} // namespace

CTileTensor TensorCircuitUtils::matrixMultiplication(const CTileTensor& a, const TensorDimensionMapping& aMapping,
                                                     const TileTensor& b, const TensorDimensionMapping& bMapping)
{
  requireSameContext(a.getHeContext(), b.getHeContext());
  if (b.isEncrypted()) {
    const CTileTensor& bc = dynamic_cast<const CTileTensor&>(b);
    MatrixEvaluator evaluator(a.getHeContext(), a.getShape().getTileSizes(), true);
    CTileTensor res(a.getHeContext());
    evaluator.mult(bc, a, res);
    return res;
  }
  return MatMulPlainPlan(a, aMapping, dynamic_cast<const PTileTensor&>(b), bMapping).run();
}

} // namespace orvane
