// Logical tensors, bootstrapping on demand, gradient shapes and the comparison with a plain
// expectation.

#include "ai/tc/utils/TensorCircuitUtils.h"

#include "ai/metadata/TensorDimensionMapping.h"
#include "hebase/HeContext.h"
#include "hebase/utils/AssertError.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/PTileTensor.h"
#include "math/tile/TTEncoder.h"

#include <iostream>
#include <stdexcept>
#include <string>

namespace orvane {

// ---------------------------------------------------------------- logical tensors

DoubleTensor TensorCircuitUtils::extractLogicalTensor(const TileTensor& tt, const TensorDimensionMapping& mapping,
                                                      double scale)
{
  const TTEncoder encoder(tt.getHeContext(), NONE);
  DoubleTensor res = tt.isEncrypted() ? encoder.decryptDecodeDouble(dynamic_cast<const CTileTensor&>(tt))
                                      : encoder.decodeDouble(dynamic_cast<const PTileTensor&>(tt));
  // The packed values carry the scale as a factor: with scale 4, a stored 10 becomes 10 * 0.25 =
  // 2.5.
  if (scale != 1)
    res.multiplyScalar(1 / scale);
  mapping.convertTensorFromPackedToOrig(res);
  return res;
}

CTileTensor TensorCircuitUtils::packLogicalTensor(const HeContext& he, const DoubleTensor& tensor, const TTShape& shape,
                                                  const TensorDimensionMapping& mapping, int chainIndex)
{
  // The mapping converts in place, so it gets a copy and the caller's tensor keeps its original
  // arrangement.
  DoubleTensor packed = tensor;
  mapping.convertTensorFromOrigToPacked(packed, shape);
  CTileTensor res(he);
  TTEncoder(he, NONE).encodeEncrypt(res, shape, packed, chainIndex);
  return res;
}

// ---------------------------------------------------------------- bootstrapping on demand

bool TensorCircuitUtils::isBootstrapNeeded(const CTileTensor& tt, int consumedDepth)
{
  const HeContext& he = tt.getHeContext();
  if (!he.getAutomaticBootstrapping())
    return false;
  const int chainIndex = tt.getChainIndex();
  const int minChainIndex = he.getMinChainIndexForBootstrapping();
  // With a minimum of 3 and a consumed depth of 2, chain index 5 or more goes on unchanged, since
  // the operation still leaves the 3 that a later bootstrap needs; 4 and 3 ask for a bootstrap
  // now, and 2 falls through to the exception.
  if (chainIndex >= consumedDepth + minChainIndex)
    return false;
  if (chainIndex >= minChainIndex)
    return true;
  throw std::invalid_argument("Tile tensor's chain index is too low :" + std::to_string(chainIndex));
}

void TensorCircuitUtils::bootstrapIfNeededInPlace(CTileTensor& tt, int consumedDepth, bool verbose)
{
  if (!isBootstrapNeeded(tt, consumedDepth))
    return;
  tt.bootstrap();
  if (verbose)
    tt.printInfo("   Preprocess: bootstrapping", std::cout);
}

std::shared_ptr<const CTileTensor> TensorCircuitUtils::bootstrapIfNeeded(const std::shared_ptr<const CTileTensor>& tt,
                                                                         int consumedDepth, bool verbose)
{
  if (!isBootstrapNeeded(*tt, consumedDepth))
    return tt;
  // Others may hold the same tensor, so the bootstrap runs on a copy; the caller must go on with
  // the returned pointer, not with the argument.
  auto copy = std::make_shared<CTileTensor>(*tt);
  copy->bootstrap();
  if (verbose)
    copy->printInfo("   Preprocess: bootstrapping", std::cout);
  return copy;
}

// ---------------------------------------------------------------- gradients

void TensorCircuitUtils::reduceSumToShape(CTileTensor& tt, const TTShape& shape, const std::vector<int>& outputSizes)
{
  // A reference, not a copy: the later tests need the shape as the sums and duplications leave it.
  const TTShape& currentShape = tt.getShape();
  always_assert(currentShape.getNumDims() == shape.getNumDims());
  // Unknown values in unused slots would otherwise be added into the sums below.
  tt.clearUnknowns();
  int multiplier = 1;
  for (int j = 0; j < shape.getNumDims(); ++j) {
    if (shape.getDim(j).getOriginalSize() != 1)
      continue;
    // Example: shape [1, 8, 1], gradient [16, 8, 1] and output sizes [16, 8, 4]. Dimension 0 is
    // summed over its 16 entries, dimension 1 is left alone, and dimension 2 gives a multiplier of
    // 4: the gradient holds one value for 4 equal output positions, so their sum is 4 times that
    // value. Empty outputSizes leave the multiplier at 1.
    if (currentShape.getDim(j).getOriginalSize() != 1)
      tt.sumOverDim(j);
    else if (!outputSizes.empty())
      multiplier *= outputSizes.at(j);
  }
  if (multiplier != 1)
    tt.multiplyScalar(multiplier);
  // Cleared again before duplicating, which would otherwise spread leftover values along the
  // dimension.
  tt.clearUnknowns();
  for (int j = 0; j < shape.getNumDims(); ++j)
    if (shape.getDim(j).isFullyDuplicated() && !currentShape.getDim(j).isFullyDuplicated())
      tt.duplicateOverDim(j);
  always_assert_msg(currentShape.isCompatible(shape, ADDITIVE_ACTION_TYPE),
                    "result shape: " + currentShape.toString(VERBOSITY_REGULAR) +
                        "; expected shape: " + shape.toString(VERBOSITY_REGULAR));
}

// ---------------------------------------------------------------- checking results

void TensorCircuitUtils::compareWithExpected(const CTileTensor& result, const TensorDimensionMapping& mapping,
                                             double scale, const DoubleTensor& expected, double threshold, bool verbose,
                                             const std::string& title)
{
  DoubleTensor computed = extractLogicalTensor(result, mapping, scale);
  const std::vector<int> expectedShape = expected.getShape();
  if (computed.getShape() != expectedShape) {
    const std::size_t numDims = computed.getShape().size();
    always_assert(expectedShape.size() == numDims);
    // A dimension the result holds once (e.g. a sum) stands for every row of the expectation; a
    // longer one (a batch padded to the tile size) is cropped to it.
    for (std::size_t d = 0; d < numDims; ++d) {
      const int dim = static_cast<int>(d);
      if (computed.getDimSize(dim) != expectedShape[d]) {
        // The size must be read before resizeDim changes it. A computed [1, 10] against an
        // expected [16, 10] is resized to 16 rows and its one row is then copied into them; a
        // computed [32, 10] just loses its last 16 rows.
        const bool once = computed.getDimSize(dim) == 1;
        computed.resizeDim(dim, expectedShape[d]);
        if (once)
          computed.duplicateOverDim(dim);
      }
    }
  }
  double mse = 0;
  double maxAbs = 0;
  double maxRel = 0;
  int maxAbsIndex = 0;
  int maxRelIndex = 0;
  // The two maxima are taken separately and may come from different elements. The final test fails
  // only when both limits are exceeded: with threshold 0.1, a maxRel of 1 passes while maxAbs is
  // 0.001.
  computed.calculateError(expected, mse, maxAbs, maxAbsIndex, maxRel, maxRelIndex);

  if (verbose) {
    const std::vector<double> fhe = computed.getFlattened();
    const std::vector<double> plain = expected.getFlattened();
    const auto valuesAt = [&](int index) {
      std::cout << "FHE value at index " << index << " = " << fhe.at(index) << ", plain value at index " << index
                << " = " << plain.at(index) << std::endl;
    };
    const std::ios_base::fmtflags flags = std::cout.flags();
    // The call returns the previous precision, which is put back after printing because std::cout
    // is shared by the whole program.
    const std::streamsize precision = std::cout.precision(10);
    if (!title.empty())
      std::cout << title << ":" << std::endl;
    std::cout << "Comparison with plain MSE=" << mse << std::endl;
    std::cout << "max absolute difference with plain = " << maxAbs << std::endl;
    if (maxAbs > 0)
      valuesAt(maxAbsIndex);
    std::cout << "max relative error with plain = " << maxRel << std::endl;
    if (maxRel > 0)
      valuesAt(maxRelIndex);
    std::cout.flags(flags);
    std::cout.precision(precision);
  }
  // A large relative error on a value near zero is no failure while the absolute one is small.
  if (maxRel > 0.5 && maxAbs > threshold)
    throw std::runtime_error("The FHE output is too far from the expected output");
}

} // namespace orvane
