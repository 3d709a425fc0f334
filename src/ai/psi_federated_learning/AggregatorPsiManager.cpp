/*
 * Moves one party's masked answers from the PSI context to the FL context while changing their
 * order from table bins to samples. rearrangeIndicatorVector first checks that the answers and the
 * mapping belong together, then decrypts, picks one bin per sample and encrypts the result in the
 * layout of getRearrangedShape. Each check comes before the decryption, and res is written last,
 * so a refused call leaves it unchanged.
 */
#include "ai/psi_federated_learning/AggregatorPsiManager.h"

#include "ai/psi_federated_learning/PsiMessage.h"
#include "ai/psi_federated_learning/RtsPsiManager.h"
#include "hebase/HeContext.h"
#include "hebase/TimerSection.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TTShape.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane {

// The secret key is not checked here: a PSI context without one is accepted, and the refusal comes
// from rearrangeIndicatorVector.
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
  // The second dimension, of size 1, matches the {samples, 1} tensor that rearrangeIndicatorVector
  // encodes in this shape.
  shape.addDim(TTDim(1, 1, 1, false, false, false));
  return shape;
}

void AggregatorPsiManager::rearrangeIndicatorVector(PsiMessage& res, const PsiMessage& answers,
                                                    const PsiMessage& mappingMessage) const
{
  const TimerSection timer("AggregatorPsiManager::rearrangeIndicatorVector");
  const std::string who = "AggregatorPsiManager.rearrange_indicator_vector: ";
  // The answers of j over the table of s go with the mapping of s, of their run.
  if (answers.getKind() != PSI_INDICATORS)
    throw std::invalid_argument(who + "the message is " + answers.describe() + ", not answers over a party's table");
  if (mappingMessage.getKind() != PSI_UIDS_MAPPING)
    throw std::invalid_argument(who + "the message is " + mappingMessage.describe() + ", not a party's UID mapping");
  // The mapping must come from the party that owns the table: answers of party 2 over the table of
  // party 5 need the mapping whose source is 5.
  if (mappingMessage.getSourceSiteId() != answers.getTargetSiteId())
    throw std::invalid_argument(who + answers.describe() + " do not go with " + mappingMessage.describe() +
                                ": it is the mapping of another party than the table's (party " +
                                std::to_string(answers.getTargetSiteId()) + ")");
  // A mapping of the same party from another run could pass the size and range checks below and
  // pick the wrong bins, so the tags must be equal.
  if (mappingMessage.getRunTag() != answers.getRunTag())
    throw std::invalid_argument(who + answers.describe() + " and " + mappingMessage.describe() +
                                " belong to different runs");
  const CTileTensor& indicatorVector = answers.getTensor();
  const std::vector<uint64_t>& mapping = mappingMessage.getMapping();
  // Contexts are compared by address, so a second HeContext object loaded from the same bytes is
  // refused too.
  if (&indicatorVector.getHeContext() != &psiHe)
    throw std::invalid_argument(who + answers.describe() +
                                " belong to another context than this manager's PSI context: load them into the "
                                "HeContext object given to this manager as psi_he");
  const TTShape& shape = indicatorVector.getShape();
  if (!indicatorVector.getIsPacked() || shape.getNumDims() != 2 || shape.getDim(1).getOriginalSize() != 1 ||
      shape.getDim(0).getOriginalSize() < 2)
    throw std::invalid_argument(who + "the tensor is not an indicator vector over a party's table");
  // A party's table has tableSizeFactor (2 to 16) bins per sample.
  const uint64_t bins = shape.getDim(0).getOriginalSize();
  const uint64_t m = mapping.size();
  // Testing m == 0 first keeps the remainder and the division defined. With 1000 entries, 4000
  // bins pass at 4 per sample, while 4500 bins leave a remainder of 500 and are refused.
  if (m == 0 || bins % m != 0 || bins / m < 2 || bins / m > RtsPsiManager::MAX_TABLE_SIZE_FACTOR)
    throw std::invalid_argument(who + "the mapping has " + std::to_string(m) + " entries, while a table of " +
                                std::to_string(bins) + " bins has 2 to " +
                                std::to_string(RtsPsiManager::MAX_TABLE_SIZE_FACTOR) +
                                " bins per sample: it is not the mapping of this table's party");
  // This bound is what keeps the unchecked read masked[mapping[i]] inside the vector.
  for (std::size_t i = 0; i < mapping.size(); ++i)
    if (mapping[i] >= bins)
      throw std::invalid_argument(who + "mapping entry " + std::to_string(i) + " (" + std::to_string(mapping[i]) +
                                  ") is not a bin of a table of " + std::to_string(bins) + " bins");
  if (!psiHe.hasSecretKey())
    throw std::runtime_error(who + "the PSI context has no secret key");

  // The tensor is [bins, 1], so the flattened values stand in bin order and a bin number indexes
  // them directly.
  const std::vector<double> masked = psiEncoder.decryptDecodeDouble(indicatorVector).getFlattened(true);
  const int samples = static_cast<int>(m);
  std::vector<double> vals(samples);
  // With 6 bins and the mapping 5, 0, 3, the result is masked[5], masked[0], masked[3].
  for (int i = 0; i < samples; ++i)
    vals[i] = masked[mapping[i]];
  DoubleTensor r({samples, 1});
  r.init(vals, true);
  auto out = std::make_shared<CTileTensor>(flHe);
  flEncoder.encodeEncrypt(*out, getRearrangedShape(flHe, samples), r, -1);
  // Source, target and run tag carry over from the answers. The new message is complete before the
  // assignment, so res may be the same object as answers.
  res = PsiMessage(PSI_REARRANGED_INDICATORS, answers.getSourceSiteId(), answers.getTargetSiteId(), answers.getRunTag(),
                   std::move(out));
}

} // namespace orvane
