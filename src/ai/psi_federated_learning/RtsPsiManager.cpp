// The client party's construction, the placement of its UIDs and its masked hash table.
#include "ai/psi_federated_learning/RtsPsiManager.h"

#include "hebase/BitwiseEvaluator.h"
#include "hebase/HeContext.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/AssertError.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/PTileTensor.h"
#include "math/tile/TTShape.h"

#include <climits>
#include <iostream>
#include <stdexcept>
#include <vector>

namespace orvane {

RtsPsiManager::RtsPsiManager(const HeContext& psiHe, const HeContext& flHe, uint8_t siteId,
                             const std::vector<uint64_t>& uids, const DoubleTensor& data,
                             const std::vector<uint64_t>& clientsSecret, uint8_t uidBits, int tableSizeFactor)
    : psiHe(psiHe), flHe(flHe), siteId(siteId), psiEncoder(psiHe), uids(uids), data(data), clientsSecret(clientsSecret),
      uidBits(uidBits), tableSizeFactor(tableSizeFactor), psiOwner(psiHe.getSharedOwner()),
      flOwner(flHe.getSharedOwner())
{
  const TimerSection timer("RtsPsiManager::RtsPsiManager");
  if (this->data.order() == 0 || static_cast<std::size_t>(this->data.getDimSize(0)) != this->uids.size())
    throw std::runtime_error("Number of UIDs doesn't match number of samples.");
  if (uidBits == 0 || uidBits > 64)
    throw std::invalid_argument("Invalid uidBits");
  if (this->clientsSecret.size() != REQUIRED_SECRET_WORDS)
    throw std::invalid_argument("clientsSecret should be comprised of two 64 bit integers");
  checkUidCount(this->uids.size());
  // An empty bin of another party's layer is a row of zeros: UID 0 would match it.
  for (uint64_t uid : this->uids)
    if (uid == 0)
      throw std::invalid_argument("RtsPsiManager - UID 0 is reserved for empty bins");
  if (tableSizeFactor < 2 || tableSizeFactor > MAX_TABLE_SIZE_FACTOR)
    throw std::invalid_argument("RtsPsiManager - tableSizeFactor must lie in [2, " +
                                std::to_string(MAX_TABLE_SIZE_FACTOR) + "]");
  if (psiHe.getTraits().getSupportsBitwiseOperations())
    bitwiseEvaluator = std::make_shared<BitwiseEvaluator>(psiHe);
  insertUids();
  fillEmptyBins();
}

RtsPsiManager::~RtsPsiManager() = default;

void RtsPsiManager::checkUidCount(std::size_t count)
{
  // No UIDs would make an empty table; the largest table must fit a tile-tensor dimension.
  if (count == 0)
    throw std::invalid_argument("RtsPsiManager - at least one UID is needed");
  if (count > static_cast<std::size_t>(INT_MAX / MAX_TABLE_SIZE_FACTOR))
    throw std::invalid_argument("RtsPsiManager - too many UIDs");
}

TTShape RtsPsiManager::tableShape(uint64_t size) const
{
  TTDim bins(static_cast<int>(size), psiHe.slotCount(), 1, false, false, false);
  bins.setInterleaved(true, 1);
  TTShape shape;
  shape.addDim(bins);
  shape.addDim(TTDim(uidBits, 1, 1, false, false, false));
  return shape;
}

void RtsPsiManager::insertToHash(CTileTensor& res)
{
  const TimerSection timer("RtsPsiManager::insertToHash");
  if (printsAbove(VERBOSITY_NONE))
    std::cout << "Running RtsPsiManager::insertToHash..." << std::endl << std::endl;
  for (uint64_t uid : uids)
    always_assert(uidBits == 64 || uid < (1ULL << uidBits));

  // The bit table: every bin holds its UID or, when empty, its dummy.
  DoubleTensor table({static_cast<int>(tableSize), static_cast<int>(uidBits)});
  for (uint64_t b = 0; b < tableSize; ++b)
    uidToBin(table, static_cast<int64_t>(b), binUids[b]);
  if (printsAbove(VERBOSITY_REGULAR))
    table.debugPrint("UIDs after binning", VERBOSITY_LOW, std::cout);

  DoubleTensor pad(table.getShape());
  generateOtp(pad, siteId, OTP_PURPOSE_TABLE);
  // The pad is secret: only its shape is printed.
  if (printsAbove(VERBOSITY_REGULAR))
    std::cout << "Generated OTP " << pad.getShapeAsString() << std::endl;

  // XOR of two bits: (x - p)^2.
  std::vector<double> vals = table.getFlattened(true);
  const std::vector<double> padVals = pad.getFlattened(true);
  for (std::size_t i = 0; i < vals.size(); ++i)
    vals[i] = (vals[i] - padVals[i]) * (vals[i] - padVals[i]);
  table.init(vals, true);
  if (printsAbove(VERBOSITY_REGULAR))
    table.debugPrint("UIDs after XORing with OTP", VERBOSITY_LOW, std::cout);

  CTileTensor out(psiHe);
  psiEncoder.encodeEncrypt(out, tableShape(tableSize), table, -1);
  if (printsAbove(VERBOSITY_LOW))
    out.debugPrint("Output CTileTensor", verbosity, std::cout);
  res = std::move(out);
}

void RtsPsiManager::xorWithOtp(CTileTensor& tensor, uint8_t site, uint64_t purpose,
                               std::optional<uint8_t> targetSiteId) const
{
  if (&tensor.getHeContext() != &psiHe)
    throw std::invalid_argument("operand belongs to another context");
  tensor.validatePacked();
  if (printsAbove(VERBOSITY_REGULAR))
    tensor.debugPrint(": xorWithOtp - source CTileTensor", VERBOSITY_REGULAR, std::cout);
  DoubleTensor pad(tensor.getShape().getOriginalSizes());
  generateOtp(pad, site, purpose, targetSiteId);
  if (printsAbove(VERBOSITY_REGULAR))
    std::cout << "xorWithOtp - Generated OTP " << pad.getShapeAsString() << std::endl;
  xorWithPad(tensor, pad);
}

void RtsPsiManager::xorWithPad(CTileTensor& tensor, const DoubleTensor& pad) const
{
  TTShape shape = tensor.getShape();
  shape.clearUnknowns();
  PTileTensor plain(psiHe);
  psiEncoder.encode(plain, shape, pad, tensor.getChainIndex());
  if (bitwiseEvaluator) {
    CTileTensor encrypted(psiHe);
    psiEncoder.encrypt(encrypted, plain);
    tensor.applyBitwiseMethod(encrypted, *bitwiseEvaluator, &BitwiseEvaluator::bitwiseXor, ADDITIVE_ACTION_TYPE);
    return;
  }
  tensor.subPlain(plain);
  tensor.square();
}

} // namespace orvane
