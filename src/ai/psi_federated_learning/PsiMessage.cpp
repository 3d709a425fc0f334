/*
 * Holds one message of the PSI exchange: a kind, the sites it goes between, a run tag and either a
 * tile tensor or a UID mapping. The constructors and loadImpl put the fields through the same
 * rules in fieldsError, so a loaded message meets the conditions of a constructed one. saveImpl
 * and loadImpl must agree on the order of the fields, and the kind decides which payload follows
 * them. The getters throw when the message does not carry the payload asked for.
 */
#include "ai/psi_federated_learning/PsiMessage.h"

#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/CheckedForm.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/SaveableHeader.h"
#include "math/tile/CTileTensor.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace orvane {

namespace {

// The constant exists for its initialiser, which registers the loader under the class name during
// static initialisation. The loader makes a message bound to the given context and fills it from
// the stream once the header has been read.
const bool psiMessageLoaderRegistered = Saveable::internalRegisterSaveable(
    "PsiMessage", [](const HeContext& he, const SaveableHeader& header, std::istream& stream) {
      auto obj = std::make_shared<PsiMessage>(he);
      obj->loadAfterLoadingHeader(stream, header);
      return std::static_pointer_cast<Saveable>(obj);
    });

// psiPartyText returns "party <id>".
std::string psiPartyText(int id) { return "party " + std::to_string(id); }

} // namespace

PsiMessage::PsiMessage(const HeContext& heVal) : he(&heVal), heOwner(heVal.getSharedOwner()) {}

// The initialiser of he reads tensorVal before the move empties it. Members are initialised in the
// order of their declaration, so he has to be declared before tensor.
PsiMessage::PsiMessage(PsiMessageKind kindVal, int source, int target, uint64_t tag,
                       std::shared_ptr<const CTileTensor> tensorVal)
    : he(tensorVal ? &tensorVal->getHeContext() : nullptr), kind(kindVal), sourceSiteId(source), targetSiteId(target),
      runTag(tag), tensor(std::move(tensorVal))
{
  if (kind == PSI_UIDS_MAPPING || kind == PSI_EMPTY_MESSAGE)
    throw std::invalid_argument("PsiMessage: " + describe() + " carries no tile tensor");
  if (const std::string error = fieldsError(kind, source, target); !error.empty())
    throw std::invalid_argument("PsiMessage: " + error);
  // A null tensor has left he null, so this check must come before he is dereferenced for its
  // owner.
  if (!tensor || !tensor->getIsPacked())
    throw std::invalid_argument("PsiMessage: the tensor of " + describe() + " is empty");
  heOwner = he->getSharedOwner();
}

// The target is not a parameter, since fieldsError accepts only the aggregator for a mapping.
PsiMessage::PsiMessage(const HeContext& heVal, int source, uint64_t tag, std::vector<uint64_t> mappingVal)
    : he(&heVal), heOwner(heVal.getSharedOwner()), kind(PSI_UIDS_MAPPING), sourceSiteId(source),
      targetSiteId(AGGREGATOR), runTag(tag)
{
  if (const std::string error = fieldsError(kind, source, targetSiteId); !error.empty())
    throw std::invalid_argument("PsiMessage: " + error);
  if (mappingVal.empty())
    throw std::invalid_argument("PsiMessage: the UID mapping of " + psiPartyText(source) + " is empty");
  // The vector is shared as const, so holders of the pointer cannot change the entries under one
  // another.
  mapping = std::make_shared<const std::vector<uint64_t>>(std::move(mappingVal));
}

PsiMessage::~PsiMessage() = default;

// Returns the reason the fields are refused, or an empty string when they are valid. Callers
// choose the exception: invalid_argument in the constructors, runtime_error in loadImpl.
std::string PsiMessage::fieldsError(PsiMessageKind kind, int source, int target)
{
  // The test goes by enumerator values, so a new kind is accepted only if its value lies between
  // these two.
  if (kind < PSI_HASH_TABLE || kind > PSI_UIDS_MAPPING)
    return "unknown message kind " + std::to_string(static_cast<int>(kind));
  if (source < 0 || source > 255)
    return "source site id " + std::to_string(source) + " is not in [0, 255]";
  switch (kind) {
  case PSI_HASH_TABLE:
    if (target != EVERY_OTHER_PARTY)
      return "a hash table goes to every other party, not to target " + std::to_string(target);
    break;
  case PSI_UIDS_MAPPING:
    if (target != AGGREGATOR)
      return "a UID mapping goes to the aggregator, not to target " + std::to_string(target);
    break;
  // Both kinds of answers come here, as would a new kind without a case of its own. Source 3 with
  // target 7 passes; source 3 with target 3 is refused, as a party does not answer over its own
  // table.
  default:
    if (target < 0 || target > 255 || target == source)
      return "answers of " + psiPartyText(source) + " cannot be for target " + std::to_string(target);
  }
  return "";
}

// Takes the fields as arguments so that loadImpl can name a message in an error before it has
// stored anything in the object.
std::string PsiMessage::describe(PsiMessageKind kind, int source, int target)
{
  switch (kind) {
  case PSI_HASH_TABLE: return "the hash table of " + psiPartyText(source);
  case PSI_INDICATORS: return "the answers of " + psiPartyText(source) + " over the table of " + psiPartyText(target);
  case PSI_REARRANGED_INDICATORS:
    return "the rearranged answers of " + psiPartyText(source) + " for " + psiPartyText(target);
  case PSI_UIDS_MAPPING: return "the UID mapping of " + psiPartyText(source);
  case PSI_EMPTY_MESSAGE: break;
  }
  // A kind with no case above also gets this text, which is why the constructors report an unknown
  // kind through fieldsError.
  return "an empty message";
}

std::string PsiMessage::describe() const { return describe(kind, sourceSiteId, targetSiteId); }

// The reference stays valid while some holder keeps the shared tensor, so it should not outlive
// the message it came from.
const CTileTensor& PsiMessage::getTensor() const
{
  if (!tensor)
    throw std::logic_error("PsiMessage: " + describe() + " carries no tile tensor");
  return *tensor;
}

const std::vector<uint64_t>& PsiMessage::getMapping() const
{
  if (!mapping)
    throw std::logic_error("PsiMessage: " + describe() + " carries no UID mapping");
  return *mapping;
}

void PsiMessage::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "PsiMessage", title);
  out << " " << describe() << std::endl;
}

// he is not null here: the other constructors take a context by reference, and the tensor
// constructor throws on a null tensor.
int PsiMessage::getContextId() const { return he->getContextId(); }

// Returns the bytes consumed as the difference of two stream positions, so the stream must be able
// to report its position.
std::streamoff PsiMessage::load(std::istream& stream)
{
  const std::streampos start = stream.tellg();
  // The header and the fields are read from the stream that CheckedForm passes in, not from the
  // outer one.
  CheckedForm::read(stream, getClassNameImpl(), [&](std::istream& in) {
    const SaveableHeader header(in);
    // The earlier form: a PSI tensor saved on its own, naming neither its parties nor its run.
    if (header.className == "CTileTensor")
      throw std::runtime_error("PsiMessage: the bytes hold a bare CTileTensor, the form PSI tensors had before they "
                               "named their parties and run, which is no longer accepted: make it again and save it "
                               "again with this version of the library");
    loadAfterLoadingHeader(in, header);
  });
  return stream.tellg() - start;
}

void PsiMessage::saveImpl(std::ostream& stream) const
{
  if (kind == PSI_EMPTY_MESSAGE)
    throw std::logic_error("PsiMessage: an empty message cannot be saved");
  // The version goes first so that loadImpl can refuse another form before it interprets any other
  // field.
  BinIoUtils::writeUint32(stream, FORM_VERSION);
  BinIoUtils::writeInt32(stream, kind);
  BinIoUtils::writeInt32(stream, sourceSiteId);
  BinIoUtils::writeInt32(stream, targetSiteId);
  BinIoUtils::writeUint64(stream, runTag);
  // No flag marks which payload follows; the reader derives it from the kind written above.
  if (kind == PSI_UIDS_MAPPING)
    BinIoUtils::writeUint64Vector(stream, *mapping);
  else
    tensor->save(stream);
}

void PsiMessage::loadImpl(std::istream& stream)
{
  const uint32_t version = BinIoUtils::readUint32(stream);
  if (version != FORM_VERSION)
    throw std::runtime_error("PsiMessage: unsupported saved form version " + std::to_string(version));
  // The number read may match no kind, so fieldsError has to see it before it selects a payload.
  const auto newKind = static_cast<PsiMessageKind>(BinIoUtils::readInt32(stream));
  const int source = BinIoUtils::readInt32(stream);
  const int target = BinIoUtils::readInt32(stream);
  if (const std::string error = fieldsError(newKind, source, target); !error.empty())
    throw std::runtime_error("PsiMessage: the saved message is not valid: " + error);
  const uint64_t tag = BinIoUtils::readUint64(stream);
  // The payload is built in locals, so a failure while reading leaves the message as it was.
  std::shared_ptr<const CTileTensor> newTensor;
  std::shared_ptr<const std::vector<uint64_t>> newMapping;
  if (newKind == PSI_UIDS_MAPPING) {
    // MAX_MAPPING_ENTRIES is handed to the reader as the limit on the entry count, which comes
    // from the stream.
    auto entries = std::make_shared<std::vector<uint64_t>>(BinIoUtils::readUint64Vector(stream, MAX_MAPPING_ENTRIES));
    if (entries->empty())
      throw std::runtime_error("PsiMessage: the saved message is not valid: the UID mapping of " +
                               psiPartyText(source) + " is empty");
    newMapping = std::move(entries);
  } else {
    // The tensor is loaded into the context this message was constructed with.
    auto t = std::make_shared<CTileTensor>(*he);
    t->load(stream);
    if (!t->getIsPacked())
      throw std::runtime_error("PsiMessage: the saved message is not valid: the tensor of " +
                               describe(newKind, source, target) + " is empty");
    newTensor = std::move(t);
  }
  // Everything loaded: take it.
  kind = newKind;
  sourceSiteId = source;
  targetSiteId = target;
  runTag = tag;
  // One of the two locals is null, so assigning both also drops a payload of the other sort left
  // from an earlier load.
  tensor = std::move(newTensor);
  mapping = std::move(newMapping);
}

} // namespace orvane
