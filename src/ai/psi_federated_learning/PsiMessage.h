#pragma once

#include "hebase/utils/Saveable.h"

#include <climits>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace orvane {

class CTileTensor;
class HeContext;

/// The kinds of what crosses between the machines of the private set intersection.
enum PsiMessageKind : int32_t
{
  /// A message made empty, to be loaded.
  PSI_EMPTY_MESSAGE = 0,
  /// A party's masked hash table (PSI context), for every other party.
  PSI_HASH_TABLE = 1,
  /// A party's masked answers over another party's table (PSI context), for the aggregator.
  PSI_INDICATORS = 2,
  /// Those answers in the table owner's sample order (FL context), for the table owner.
  PSI_REARRANGED_INDICATORS = 3,
  /// A party's UID mapping, for the aggregator.
  PSI_UIDS_MAPPING = 4,
};

/// PsiMessage is what one machine of the private set intersection hands to another: a party's
/// table, a party's answers over another party's table, those answers rearranged by the aggregator,
/// or a party's UID mapping (see RtsPsiManager for the flow). Besides its payload (a tile tensor,
/// or the mapping) it names the party it comes from, the party it is for, and the run: a tag that
/// every party derives from the clients' secret with a keyed hash (RtsPsiManager::runTagOf), which
/// tells runs apart and reveals nothing of the secret. Every call that receives a message checks
/// these against what it expects, so a message handed on under another party's id, given in
/// another order, or kept from a run with another secret is refused rather than read as garbage.
///
/// The parties are named by their site ids (0 to 255). A table goes to every other party and a
/// mapping to the aggregator: their target is EVERY_OTHER_PARTY and AGGREGATOR. The answers of
/// party j over the table of party s come from j and are for s, before and after the aggregator
/// rearranges them.
///
/// The fields tell who made a message, not who sent its bytes: authenticating the transport
/// between the machines is the application's job. Copies share the payload, which no operation
/// changes. The message keeps its context alive.
///
/// Saved form: the saved-object header (class name "PsiMessage", the id of the message's context,
/// so a message loads only into a context with the same id), then the body: the form version
/// FORM_VERSION (uint32); the kind, the source and the target (int32 each); the run tag (uint64);
/// then the payload: for a mapping, its entries (a uint64 vector: int32 count, then the entries),
/// else the complete saved form of the tile tensor. Bytes holding a bare tile tensor, the form in
/// which these tensors crossed before they named their parties, are refused.
class PsiMessage : public Saveable
{
public:
  /// The form version of the saved body.
  static constexpr uint32_t FORM_VERSION = 1;
  /// The target of a table: every party but its source.
  static constexpr int EVERY_OTHER_PARTY = -1;
  /// The target of a mapping: the aggregator.
  static constexpr int AGGREGATOR = -2;
  /// The largest number of mapping entries a message loads: as many UIDs as a party may hold
  /// (RtsPsiManager::checkUidCount).
  static constexpr int MAX_MAPPING_ENTRIES = INT_MAX / 16;

  /// An empty message on the context, to be filled by load.
  explicit PsiMessage(const HeContext& he);
  /// A table, answers or rearranged answers: the tensor (shared, not copied) with its kind,
  /// parties and run tag. The message's context is the tensor's.
  /// @throws std::invalid_argument for a kind that carries no tensor, a source above 255, a target
  ///         that does not fit the kind (EVERY_OTHER_PARTY for a table, another party's id for
  ///         answers), or a tensor that is not packed.
  PsiMessage(PsiMessageKind kind, int sourceSiteId, int targetSiteId, uint64_t runTag,
             std::shared_ptr<const CTileTensor> tensor);
  /// A party's UID mapping, for the aggregator, on the party's PSI context.
  /// @throws std::invalid_argument for a source above 255 or an empty mapping.
  PsiMessage(const HeContext& he, int sourceSiteId, uint64_t runTag, std::vector<uint64_t> mapping);
  ~PsiMessage() override;

  PsiMessage(const PsiMessage&) = default;
  PsiMessage& operator=(const PsiMessage&) = default;

  PsiMessageKind getKind() const { return kind; }
  /// Returns the site id of the party that made the message (-1 in an empty message).
  int getSourceSiteId() const { return sourceSiteId; }
  /// Returns the site id of the party the message is for, EVERY_OTHER_PARTY for a table and
  /// AGGREGATOR for a mapping.
  int getTargetSiteId() const { return targetSiteId; }
  /// Returns the tag of the run (RtsPsiManager::runTagOf of the clients' secret).
  uint64_t getRunTag() const { return runTag; }
  /// Returns the tensor of a table or of answers.
  /// @throws std::logic_error "PsiMessage: <description> carries no tile tensor" for a mapping or
  ///         an empty message.
  const CTileTensor& getTensor() const;
  /// Returns the entries of a mapping.
  /// @throws std::logic_error "PsiMessage: <description> carries no UID mapping" for another kind.
  const std::vector<uint64_t>& getMapping() const;
  const HeContext& getHeContext() const { return *he; }

  /// Returns what the message is, naming its parties: "the hash table of party 2", "the answers of
  /// party 1 over the table of party 2", "the rearranged answers of party 1 for party 2", "the UID
  /// mapping of party 2" or "an empty message".
  std::string describe() const;
  /// Returns describe() of a message of the kind, source and target given.
  static std::string describe(PsiMessageKind kind, int sourceSiteId, int targetSiteId);

  /// Prints "PsiMessage", the title and describe(); nothing at VERBOSITY_NONE.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Reads the header, then the body (loadImpl).
  /// @throws std::runtime_error "PsiMessage: the bytes hold a bare CTileTensor, the form PSI
  ///         tensors had before they named their parties and run, which is no longer accepted:
  ///         make it again and save it again with this version of the library"; the header errors;
  ///         loadImpl's errors.
  std::streamoff load(std::istream& stream) override;

  /// Returns the id of the message's context.
  int getContextId() const override;
  /// Writes the body.
  /// @throws std::logic_error "PsiMessage: an empty message cannot be saved".
  void saveImpl(std::ostream& stream) const override;
  /// Reads a body into temporaries and takes it once all of it loaded and passed the checks; a
  /// failed load leaves the message unchanged.
  /// @throws std::runtime_error "PsiMessage: unsupported saved form version <v>"; "PsiMessage:
  ///         the saved message is not valid: <what>" for an unknown kind, a party id out of range
  ///         or a target that does not fit the kind; the mapping count's and the tensor's load
  ///         errors (the tensor loads on the message's context, with its header checks).
  void loadImpl(std::istream& stream) override;
  std::string getClassNameImpl() const override { return "PsiMessage"; }

private:
  const HeContext* he;
  std::shared_ptr<const HeContext> heOwner;
  PsiMessageKind kind = PSI_EMPTY_MESSAGE;
  int sourceSiteId = -1;
  int targetSiteId = -1;
  uint64_t runTag = 0;
  std::shared_ptr<const CTileTensor> tensor;
  std::shared_ptr<const std::vector<uint64_t>> mapping;

  // fieldsError returns what is wrong with a message of these fields, or an empty text.
  static std::string fieldsError(PsiMessageKind kind, int sourceSiteId, int targetSiteId);
};

} // namespace orvane
