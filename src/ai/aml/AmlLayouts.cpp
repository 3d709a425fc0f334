/*
 * Derives all five tile layouts from one base shape [c, f, 1], varying only the original sizes and
 * whether dimension 0 is duplicated; with 8192 slots, f is 64 and c is 128.
 */
#include "ai/aml/AmlLayouts.h"

#include "ai/aml/Aml.h"

namespace orvane {

AmlLayouts AmlLayouts::build(int32_t accounts, int32_t numSlots)
{
  const int f = Aml::squareRootNumSlotsFloor(numSlots);
  const int c = numSlots / f;
  const TTShape base({c, f, 1});
  AmlLayouts res;
  res.risksInput = base.getWithDuplicatedDim(0);
  res.risksInput.setOriginalSizes({1, accounts, -1});
  res.evenIterMatrix = base;
  res.evenIterMatrix.setOriginalSizes({c, accounts, 1});
  res.oddIterMatrix = base;
  res.oddIterMatrix.setOriginalSizes({accounts, f, 1});
  res.evenIterPart = base;
  res.evenIterPart.setOriginalSizes({c, 1, 1});
  res.oddIterPart = base.getWithDuplicatedDim(0);
  res.oddIterPart.setOriginalSizes({1, f, 1});
  return res;
}

} // namespace orvane
