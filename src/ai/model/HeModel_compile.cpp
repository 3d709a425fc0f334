// Compiling a model with the profile optimiser, and the one-call forms of encode and encodeEncrypt
// that read a plain model, compile it and initialise the encrypted model on a context of its own.

#include "ai/model/HeModel.h"

#include "ai/model/PlainModel.h"
#include "ai/optimizer/HeProfileOptimizer.h"
#include "ai/profile/HeRunRequirements.h"
#include "circuit/cache/CtxtCacheMem.h"
#include "hebase/HeContext.h"
#include "hebase/utils/MemoryUtils.h"
#include "hebase/utils/PrintUtils.h"

#include <iostream>
#include <new>
#include <stdexcept>
#include <string>

namespace orvane {

void validateModelEncryptedStatus(const HeRunRequirements& heRunReq, bool encrypt)
{
  if (heRunReq.getModelEncrypted() != encrypt)
    throw std::runtime_error(std::string("HeModel.encode") + (encrypt ? "_encrypt" : "") +
                             ": the HeRunRequirements given have model_encrypted " +
                             (heRunReq.getModelEncrypted() ? "True" : "False") + "; call " +
                             (heRunReq.getModelEncrypted() ? "encode_encrypt" : "encode") +
                             " instead, or set_model_encrypted(" + (encrypt ? "True" : "False") + ") on them");
}

std::optional<HeProfile> HeModel::compile(const PlainModel& plain, const HeRunRequirements& heRunReq)
{
  plain.validateInit();
  // A family that takes no lazy mode is refused before any search.
  if (heRunReq.lazyMode != NONE && !heRunReq.getHeContextOptions().empty())
    plain.getEmptyHeModel(*heRunReq.getHeContextOptions().front())->validateLazyMode(heRunReq.lazyMode);
  // Without a bound on the whole run, the run must fit in what this process may use now.
  HeRunRequirements req = heRunReq;
  // Compile's own working memory (reading the room, the optimiser's tables, the profile it returns)
  // may not fit either: that is a refusal like any other, not an error.
  try {
    req.setUsableMemoryLimitOfThisProcess();
    // The room is read before the search, which leaves some heap mapped (the estimates it reads, its
    // simulations): the profile's run address space prices that too.
    const int64_t mappedAtRoomReading = MemoryUtils::getMappedBytes();
    const int64_t reusableAtRoomReading = MemoryUtils::getReusableMappedBytes();
    HeProfileOptimizer optimizer(plain, req);
    optimizer.setMappedAtRoomReading(mappedAtRoomReading, reusableAtRoomReading);
    return optimizer.getOptimizedProfile(plain.isVerbose(), std::cout);
  } catch (const std::bad_alloc&) {
    HeProfileOptimizer::printOutOfMemory(req, std::cout);
    return std::nullopt;
  }
}

HeProfile HeModel::compileAndInitOwnedHeContext(const PlainModel& plain, const HeRunRequirements& heRunReq)
{
  const std::optional<HeProfile> profile = compile(plain, heRunReq);
  if (!profile.has_value())
    throw std::runtime_error("No HE configuration meets the HeRunRequirements given (the reasons are printed "
                             "above); relax their limits or give other context options");
  std::shared_ptr<HeContext> created = createContext(*profile);
  auto cache = std::make_shared<circuit::CtxtCacheMem>(*created);
  // The cache made by the constructor belonged to the previous context.
  createdHeContext = std::move(created);
  he = createdHeContext.get();
  heOwner = createdHeContext;
  ctxtCache = std::move(cache);
  return *profile;
}

void HeModel::encodeInOneCall(const std::vector<std::shared_ptr<std::istream>>* streams,
                              const std::vector<std::string>& fileNames, const HeRunRequirements& heRunReq,
                              const PlainModelHyperParams& hyperParams, const Tensors& inputs, bool encrypt)
{
  validateModelEncryptedStatus(heRunReq, encrypt);
  // An initialised model keeps its context: its tiles and cache live there.
  validateNotInit();
  const std::shared_ptr<PlainModel> plain = getPlainModel();
  if (streams != nullptr)
    plain->init(hyperParams, *streams, fileNames);
  else
    plain->initFromFiles(hyperParams, fileNames);
  // Settings no context can run are the caller's to mend, not a search's to report.
  if (const std::string refusal = plain->getSettingsCompileRefusal(); !refusal.empty())
    throw std::invalid_argument(std::string(encrypt ? "HeModel.encode_encrypt: " : "HeModel.encode: ") + refusal);
  const HeProfile profile = compileAndInitOwnedHeContext(*plain, heRunReq);
  if (encrypt)
    encodeEncrypt(*plain, profile, inputs);
  else
    encode(*plain, profile, inputs);
}

void HeModel::encode(const std::vector<std::shared_ptr<std::istream>>& streams,
                     const std::vector<std::string>& fileNames, const HeRunRequirements& heRunReq,
                     const PlainModelHyperParams& hyperParams, const Tensors& inputs)
{
  encodeInOneCall(&streams, fileNames, heRunReq, hyperParams, inputs, false);
}

void HeModel::encode(const std::vector<std::string>& files, const HeRunRequirements& heRunReq,
                     const PlainModelHyperParams& hyperParams, const Tensors& inputs)
{
  encodeInOneCall(nullptr, files, heRunReq, hyperParams, inputs, false);
}

void HeModel::encodeEncrypt(const std::vector<std::shared_ptr<std::istream>>& streams,
                            const std::vector<std::string>& fileNames, const HeRunRequirements& heRunReq,
                            const PlainModelHyperParams& hyperParams, const Tensors& inputs)
{
  encodeInOneCall(&streams, fileNames, heRunReq, hyperParams, inputs, true);
}

void HeModel::encodeEncrypt(const std::vector<std::string>& files, const HeRunRequirements& heRunReq,
                            const PlainModelHyperParams& hyperParams, const Tensors& inputs)
{
  encodeInOneCall(nullptr, files, heRunReq, hyperParams, inputs, true);
}

} // namespace orvane
