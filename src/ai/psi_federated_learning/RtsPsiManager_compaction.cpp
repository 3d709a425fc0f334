// The client party's compaction: its samples in the intersection move to the first rows of an
// encrypted copy of its data, by the partial-sum indicators of the final indicator vector.
#include "ai/psi_federated_learning/RtsPsiManager.h"

#include "hebase/HeContext.h"
#include "hebase/TimerSection.h"
#include "math/functions/TTFunctionEvaluator.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TTShape.h"

#include <iostream>
#include <stdexcept>
#include <string>

namespace orvane {

void RtsPsiManager::compaction(CTileTensor& res, const CTileTensor& finalIndicatorVector) const
{
  const TimerSection timer("RtsPsiManager::compaction");
  checkIndicatorVector(finalIndicatorVector, "RtsPsiManager::compaction");
  if (data.order() != 2)
    throw std::invalid_argument("RtsPsiManager::compaction - the data must be a matrix (samples by features), not of "
                                "shape " +
                                data.getShapeAsString());
  if (printsAbove(VERBOSITY_NONE))
    std::cout << "Running RtsPsiManager::compaction..." << std::endl;

  const TTEncoder flEncoder(flHe);
  const TTShape s({flHe.slotCount(), 1});
  // The data features by samples: column i holds sample i.
  DoubleTensor x(data);
  x.transpose(0, 1);
  if (printsAbove(VERBOSITY_REGULAR))
    x.debugPrint("Transposed data DoubleTensor", VERBOSITY_LOW, std::cout);
  CTileTensor f(flHe);
  flEncoder.encodeEncrypt(f, s, x, -1);
  CTileTensor out(flHe);
  flEncoder.encodeEncrypt(out, s.getWithDuplicatedDims({0, 1}), 0.0, -1);
  if (printsAbove(VERBOSITY_REGULAR)) {
    out.debugPrint("empty res", VERBOSITY_REGULAR, std::cout);
    f.debugPrint("transposedDataTensor", VERBOSITY_REGULAR, std::cout);
  }

  const TTFunctionEvaluator tfe(flHe);
  const int n = finalIndicatorVector.getShape().getDim(0).getOriginalSize();
  CTileTensor vertical(flHe);
  tfe.reshapeVectorHorizontalToVertical(vertical, finalIndicatorVector);
  // Layer i's slice 0 is the one-hot vector of the number of intersecting samples before sample
  // i: the output row that sample i goes to. One sample goes to row 0 and needs no layer.
  CTileTensor layerOne(flHe);
  CTileTensor layer(flHe);
  if (n >= 2)
    tfe.partialSumsIndicatorsGetLayerOne(layerOne, finalIndicatorVector);
  for (int i = 0; i < n; ++i) {
    const std::string name = "LLayer #" + std::to_string(i);
    if (n >= 2) {
      if (i == 0)
        tfe.partialSumsIndicatorsGetLayerZero(layer, finalIndicatorVector);
      else if (i == 1)
        layer = layerOne;
      else
        tfe.partialSumsIndicatorsGetLayer(layer, layerOne, CTileTensor(layer), i);
    }
    CTileTensor t = vertical.getSlice(1, i, 1);
    if (printsAbove(VERBOSITY_REGULAR))
      t.debugPrint(name + " after reshape", VERBOSITY_REGULAR, std::cout);
    if (n >= 2) {
      const CTileTensor row = layer.getSlice(0, 0, 1);
      if (printsAbove(VERBOSITY_REGULAR))
        row.debugPrint("currLayer slice", VERBOSITY_REGULAR, std::cout);
      t.multiply(row);
      if (printsAbove(VERBOSITY_REGULAR))
        t.debugPrint(name + " after multiply with currLayer slice", VERBOSITY_REGULAR, std::cout);
    }
    // The selector spread over the feature dimension.
    t.setDimInterleaved(0, false);
    if (printsAbove(VERBOSITY_REGULAR))
      t.debugPrint(name + " setting dim 0 to being not interleaved", VERBOSITY_REGULAR, std::cout);
    t.clearUnknowns();
    if (printsAbove(VERBOSITY_REGULAR))
      t.debugPrint(name + " after clear unknown over dim 0", VERBOSITY_REGULAR, std::cout);
    t.duplicateOverDim(0);
    if (printsAbove(VERBOSITY_REGULAR))
      t.debugPrint(name + " after duplicate over dim 0", VERBOSITY_REGULAR, std::cout);
    t.multiply(f.getSlice(1, i, 1));
    out.add(t);
    if (printsAbove(VERBOSITY_REGULAR))
      out.debugPrint("Current sorted data (transposed)", VERBOSITY_REGULAR, std::cout);
  }
  if (printsAbove(VERBOSITY_REGULAR))
    out.debugPrint("Final sorted data (transposed)", VERBOSITY_REGULAR, std::cout);
  out.reorderDims({1, 0});
  if (printsAbove(VERBOSITY_LOW))
    out.debugPrint("Output CTileTensor", VERBOSITY_REGULAR, std::cout);
  res = std::move(out);
}

} // namespace orvane
