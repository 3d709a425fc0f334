#include "ai/psi_federated_learning/AggregatorPsiManager.h"

#include "hebase/HeContext.h"
#include "hebase/TimerSection.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TTShape.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace orvane {

AggregatorPsiManager::AggregatorPsiManager(const HeContext& psiHe, const HeContext& flHe)
    : psiHe(psiHe), flHe(flHe), psiEncoder(psiHe), flEncoder(flHe), psiOwner(psiHe.getSharedOwner()),
      flOwner(flHe.getSharedOwner())
{}

AggregatorPsiManager::~AggregatorPsiManager() = default;

TTShape AggregatorPsiManager::getRearrangedShape(const HeContext& he, int m)
{
  TTDim samples(m, he.slotCount(), 1, false, false, false);
  samples.setInterleaved(true, 1);
  TTShape shape;
  shape.addDim(samples);
  shape.addDim(TTDim(1, 1, 1, false, false, false));
  return shape;
}

void AggregatorPsiManager::rearrangeIndicatorVector(CTileTensor& res, const CTileTensor& indicatorVector,
                                                    const std::vector<uint64_t>& mapping) const
{
  const TimerSection timer("AggregatorPsiManager::rearrangeIndicatorVector");
  const std::string who = "AggregatorPsiManager::rearrangeIndicatorVector - ";
  if (&indicatorVector.getHeContext() != &psiHe)
    throw std::invalid_argument("operand belongs to another context");
  const TTShape& shape = indicatorVector.getShape();
  if (!indicatorVector.getIsPacked() || shape.getNumDims() != 2 || shape.getDim(1).getOriginalSize() != 1 ||
      shape.getDim(0).getOriginalSize() < 2 || shape.getDim(0).getOriginalSize() % 2 != 0)
    throw std::invalid_argument(who + "the tensor is not an indicator vector over a party's table");
  const uint64_t bins = shape.getDim(0).getOriginalSize();
  if (mapping.size() != bins / 2)
    throw std::invalid_argument(who + "the mapping has " + std::to_string(mapping.size()) +
                                " entries, while a table of " + std::to_string(bins) + " bins has " +
                                std::to_string(bins / 2) + " samples");
  for (std::size_t i = 0; i < mapping.size(); ++i)
    if (mapping[i] >= bins)
      throw std::invalid_argument(who + "mapping entry " + std::to_string(i) + " (" + std::to_string(mapping[i]) +
                                  ") is not a bin of a table of " + std::to_string(bins) + " bins");
  if (!psiHe.hasSecretKey())
    throw std::runtime_error(who + "the PSI context has no secret key");

  const std::vector<double> masked = psiEncoder.decryptDecodeDouble(indicatorVector).getFlattened(true);
  const int m = static_cast<int>(mapping.size());
  std::vector<double> vals(m);
  for (int i = 0; i < m; ++i)
    vals[i] = masked[mapping[i]];
  DoubleTensor r({m, 1});
  r.init(vals, true);
  CTileTensor out(flHe);
  flEncoder.encodeEncrypt(out, getRearrangedShape(flHe, m), r, -1);
  res = std::move(out);
}

} // namespace orvane
