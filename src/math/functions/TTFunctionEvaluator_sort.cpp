// Sorting an encrypted tile tensor along one dimension by a sorting network.
#include "math/functions/TTFunctionEvaluator.h"

#include "hebase/utils/AssertError.h"
#include "math/functions/SortNetwork.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/PTileTensor.h"
#include "math/tile/TTEncoder.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace orvane {

namespace {

// ttSortEncodeMask encodes a [n, 1] stage mask, reshaped to sizes, in the mask layout.
PTileTensor ttSortEncodeMask(const TTEncoder& encoder, const TTShape& maskShape, DoubleTensor mask,
                             const std::vector<int>& sizes)
{
  mask.reshape(sizes, false, true);
  PTileTensor res(encoder.getHeContext());
  encoder.encode(res, maskShape, mask);
  return res;
}

} // namespace

void TTFunctionEvaluator::sortAlongDim(CTileTensor& src, const SortNetwork& net, int dim, int gRep, int fRep,
                                       double maxAbsVal) const
{
  src.validatePacked();
  TTShape shape(src.getShape());
  shape.validateDimExists(dim);
  const TTDim& d = shape.getDim(dim);
  if (!d.isInterleaved() && d.getExternalSize() > 1)
    shape.reportError("Sorting along a dimension needs it interleaved or in one tile (external size 1): pack it "
                      "interleaved or with a tile size of at least its size",
                      dim);
  FunctionEvaluator::validatePositiveScale("TTFunctionEvaluator.sort_along_dim", "maxAbsVal", maxAbsVal);
  if (gRep < 0 || fRep < 0 || (gRep == 0 && fRep == 0))
    throw std::invalid_argument("FunctionEvaluator.sign_in_place: given gRep and fRep are invalid.");
  for (const SortNetworkStage& stage : net.getStages())
    always_assert(stage.getDist() > 0);
  // A network of fewer elements would leave the elements beyond it where they are.
  const int n = d.getOriginalSize();
  if (n > 1 && n > net.getLargestEntry())
    throw std::invalid_argument("The network sorts " + std::to_string(net.getLargestEntry()) +
                                " elements, fewer than the " + std::to_string(n) + " elements of dimension " +
                                std::to_string(dim));

  // The masks hold the stage pattern along dim and broadcast over the other dimensions.
  std::vector<int> sizes(shape.getNumDims(), 1);
  sizes[dim] = n;
  TTShape maskShape(shape.getTileSizes());
  maskShape.setOriginalSizes(sizes);
  for (int i = 0; i < maskShape.getNumDims(); ++i) {
    if (i == dim) {
      // Laid out like src's dimension: interleaved with its external size (which may exceed the
      // minimal one), or basic within one tile.
      if (d.isInterleaved()) {
        maskShape.getDim(i).setInterleaved(true, 1);
        maskShape.getDim(i).setInterleavedExternalSize(d.getExternalSize());
      }
    } else {
      maskShape.getDim(i).setFullyDuplicated();
    }
  }
  const TTEncoder encoder(he, NONE);

  CTileTensor work(src);
  if (maxAbsVal != 1)
    work.multiplyScalar(1 / maxAbsVal);
  for (const SortNetworkStage& stage : net.getStages()) {
    const int dist = stage.getDist();
    // h[i] = work[i + dist]; g[i] = [work[i] > h[i]] (0.5 when equal).
    const CTileTensor h = work.getPseudoRotateAlongDim(dim, dist, false);
    const CTileTensor g = compare(work, h, gRep, fRep, 1.0);
    CTileTensor f(g);
    f.negate();
    f.addScalar(1.0, false);
    // mx: the larger of each pair at the left index; mn: the smaller, moved to the right index.
    CTileTensor mx = work.getMultiply(g);
    mx.add(h.getMultiply(f));
    CTileTensor mn = work.getAdd(h);
    mn.sub(mx);
    mn.pseudoRotateAlongDim(dim, -dist, false);

    const PTileTensor left = ttSortEncodeMask(encoder, maskShape, stage.getLeftEntriesMask(n), sizes);
    const PTileTensor right = ttSortEncodeMask(encoder, maskShape, stage.getRightEntriesMask(n), sizes);
    const PTileTensor notTouched = ttSortEncodeMask(encoder, maskShape, stage.getNotTouchedMask(n), sizes);
    mx.multiplyPlain(left);
    mx.add(mn.getMultiplyPlain(right));
    mx.add(work.getMultiplyPlain(notTouched));
    work = std::move(mx);
  }
  if (maxAbsVal != 1)
    work.multiplyScalar(maxAbsVal);
  src = std::move(work);
}

} // namespace orvane
