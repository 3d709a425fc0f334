#pragma once

#include "hebase/MultiPartyRole.h"
#include "hebase/utils/Printable.h"

#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace orvane {

class HeContext;
class MultiPartyConfig;
class ProtocolMessage;

/// AbstractProtocol is what every multi-party protocol shares: the participant's roles, the round
/// counter, the validation of incoming messages, the messages a participant stores for itself and
/// the status printout. Each participant runs its own protocol object on its own context (which
/// carries its MultiPartyConfig) and calls executeNextRound once per round with the messages the
/// others produced for it; the call fills the messages it sends. Backends implement executeRound.
///
/// The protocol checks what a message says about itself (sender, protocol, destination role,
/// round, run, and where a round expects a given sender, that sender), not who actually sent it:
/// authenticating the transport between the participants is the application's job.
///
/// Runs: every message carries the identifier of the run that sent it. The participant that
/// starts a run (the first to send in it: the initiator of key generation, the ciphertext holder
/// of a decryption) draws a fresh identifier; every other participant takes the identifier of the
/// first messages it accepts in the run. From then on the protocol refuses a message of any other
/// run (an earlier run, or another protocol instance), and it always refuses the runs that it
/// ended with resetProtocol. A refused message changes nothing.
///
/// Replay protection therefore holds for one protocol object reused across runs with
/// resetProtocol: the object remembers the runs it ended. A new object remembers nothing and takes
/// the run of the first valid messages it is given, so it accepts a complete recording of an old
/// run; an application keeps one object per participant and protocol, resets it between runs, and
/// authenticates the transport.
///
/// The protocol keeps its context alive. Every call runs on the caller's thread.
class AbstractProtocol : public Printable
{
public:
  ~AbstractProtocol() override;
  AbstractProtocol(const AbstractProtocol&) = delete;
  AbstractProtocol& operator=(const AbstractProtocol&) = delete;

  /// Prints the status: the title (or "Protocol:"), the current round ("Current round: <r> out of
  /// <n>", or "the protocol already finished"), above VERBOSITY_LOW also the protocol type, the
  /// roles and the participant id; then a blank line. Nothing at VERBOSITY_NONE.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Runs the current round: prints the status at the protocol's verbosity, validates the round
  /// number and every input, runs the round (outputMessages is cleared, then filled with the
  /// messages this participant sends) and advances the round, also when the round returns false.
  /// Returns false when fewer inputs than the round needs were given: the round's work is then
  /// skipped. A call that throws leaves the round unchanged. The first messages this object
  /// accepts in a run fix the run (see the class comment: a new object takes the run of whatever
  /// it accepts first; only a reused object refuses the runs it ended).
  /// @throws std::invalid_argument "The output and input
  ///         message lists must be different lists" when both are one list; the validation errors
  ///         (validateRoundNumber, validateInputMessage) and those of the round.
  virtual bool executeNextRound(std::vector<ProtocolMessage>& outputMessages,
                                const std::vector<ProtocolMessage>& inputMessages);
  /// Returns whether validateInputMessage accepts the message.
  virtual bool isInputMessageValidForCurrentRound(const ProtocolMessage& message) const;
  /// Prepares another run: back to round 1, the messages stored for oneself are dropped, and the
  /// run ends: this object refuses its messages from now on (a new object would not know it).
  virtual void resetProtocol();

  /// Returns the identifier of the current run, 0 until this participant sent or accepted a
  /// message in it.
  uint64_t getRunId() const { return runId; }

  bool needsAnotherRound() const { return currentRound <= totalNumberOfRounds; }
  /// Returns the round the next executeNextRound runs (1 after construction or reset).
  int getCurrentRound() const { return currentRound; }
  int getTotalNumberOfRounds() const { return totalNumberOfRounds; }
  ProtocolType getProtocolType() const { return protocolType; }
  const HeContext& getHeContext() const { return he; }
  void setVerbosity(Verbosity v) { verbosity = v; }
  Verbosity getVerbosity() const { return verbosity; }
  /// Returns the configuration of the context.
  /// @throws std::runtime_error "This HE context is not multi-party".
  const MultiPartyConfig& getMultiPartyConfig() const;

  /// Adds a role (nothing when held).
  /// @throws std::invalid_argument "The participant is not a key-owner
  ///         and therefore cannot be the initiator." for MP_INITIATOR, and "Plaintext-aggregator
  ///         which is a non-key-owner is not supported." for MP_PLAINTEXT_AGGREGATOR, without
  ///         MP_KEY_OWNER.
  void addRole(MultiPartyRole role);
  /// Removes a role (nothing when not held).
  /// @throws std::invalid_argument "Cannot remove key-owner role.".
  void removeRole(MultiPartyRole role);
  /// Removes MP_AGGREGATOR, MP_CIPHERTEXT_HOLDER and MP_PLAINTEXT_AGGREGATOR.
  void removeAllTempRoles();
  bool isRole(MultiPartyRole role) const { return roles.count(role) > 0; }
  /// Returns a copy of the roles, ascending.
  std::set<MultiPartyRole> getRoles() const { return roles; }

  /// Prints the status (debugPrint with an empty title at the protocol's verbosity).
  void reportCurrentState(std::ostream& out) const;

  /// Returns "KEY-OWNER", "INITIATOR", "AGGREGATOR", "CIPHERTEXT-HOLDER", "PLAINTEXT-AGGREGATOR",
  /// or "INVALID-ROLE-TYPE" for another value.
  static std::string protocolRoleToString(MultiPartyRole role);
  /// Returns "INIT", "DECRYPT", or "INVALID-PROTOCOL-TYPE" for another value.
  static std::string protocolTypeToString(ProtocolType type);

  /// Refuses a message: std::invalid_argument "The given message is invalid.", then, for a
  /// non-empty reason, "\n Error message: " and the reason, then the message's metadata.
  [[noreturn]] static void invalidMessage(const ProtocolMessage& message, const std::string& reason);

  /// @throws std::runtime_error "The current round number is out of range. ..." when the
  ///         protocol has finished.
  void validateRoundNumber() const;
  /// Checks, in this order, that the context is multi-party (std::runtime_error "This HE context
  /// is not multi-party"), and that the message comes from another participant, belongs to this
  /// protocol type, is addressed to one of this participant's roles and to the current round, and
  /// belongs to the current run (invalidMessage with the reason; validateRun).
  void validateInputMessage(const ProtocolMessage& message) const;
  /// validateInputMessage on each message in order; messages of one call must belong to one run.
  /// @throws std::invalid_argument (invalidMessage) "The input
  ///         messages belong to different runs (<id> and <id>)."
  void validateInputMessages(const std::vector<ProtocolMessage>& inputMessages) const;
  /// Refuses (invalidMessage: "The given message is invalid.\n Error message: " and the reason,
  /// then the message's metadata) a message without a run identifier ("The message carries no run
  /// identifier."), of a run this protocol ended with a reset ("The message belongs to an earlier
  /// run of this protocol (run <id>), which a reset ended."), or of another run than the current
  /// one once that is fixed ("The message belongs to another run or another protocol instance (run
  /// <id>); the current run of this participant is <id>.").
  void validateRun(const ProtocolMessage& message) const;
  /// Returns whether exactly `expected` messages were given (fewer is no error).
  /// @throws std::invalid_argument "Too many input
  ///         messages received. Expected: <n>, received: <m>".
  bool validateNumMessages(int expected, const std::vector<ProtocolMessage>& inputMessages) const;
  /// Checks that the messages come from every key owner other than this participant.
  /// @throws std::invalid_argument "The input
  ///         messages does not contain messages from all[ other] key-owners. Missing key-owners:
  ///         <ids>"; std::runtime_error "This HE context is not multi-party".
  void validateMessagesFromAllKeyOwners(const std::vector<ProtocolMessage>& inputMessages) const;

  /// Stores a deep copy of the message for one of this participant's later rounds (-1: the
  /// message's round); not validated.
  /// @throws std::runtime_error "Round number is
  ///         invalid." outside 1..total; "There is already
  ///         exist a message from the participant to itself for the given round." when taken.
  void sendMessageToMyself(const ProtocolMessage& message, int round = -1);
  /// Returns whether a message is stored for the round.
  bool existsMessageFromMyself(int round) const { return messagesToMyself.count(round) > 0; }
  /// Returns the message stored for the round (-1: the current round); it stays stored.
  /// @throws std::runtime_error "There doesn't exist
  ///         a message from the participant to itself for the current round.".
  const ProtocolMessage& receiveMessageFromMyself(int round = -1) const;

protected:
  /// The common construction: refuses a context that is not multi-party (std::runtime_error "This
  /// HE context is not multi-party"), then takes MP_KEY_OWNER for a key owner and MP_INITIATOR for
  /// the initiator (addRole's refusal for an initiator that is not a key owner).
  AbstractProtocol(const HeContext& he, ProtocolType type, int totalNumberOfRounds);

  /// Runs one round; every round begins by clearing outputMessages.
  virtual bool executeRound(int round, std::vector<ProtocolMessage>& outputMessages,
                            const std::vector<ProtocolMessage>& inputMessages) = 0;

  /// The checks that precede a round (the driver's steps before executeRound).
  void validateBeforeRound(const std::vector<ProtocolMessage>& outputMessages,
                           const std::vector<ProtocolMessage>& inputMessages) const;
  /// Moves to the next round.
  void advanceRound() { ++currentRound; }
  /// After a round ran: fixes the run from the inputs, or draws it when this participant is the
  /// first to send in it, and stamps it into every output.
  void settleRun(std::vector<ProtocolMessage>& outputMessages, const std::vector<ProtocolMessage>& inputMessages);
  /// Returns the message stored for the round, to be changed (receiveMessageFromMyself's error).
  ProtocolMessage& storedMessageFromMyself(int round);
  /// Refuses a message that does not come from the participant the round expects it from.
  /// @throws std::invalid_argument (invalidMessage) "The
  ///         message must come from the <role> (participant <id>), not from participant <id>.".
  void validateSender(const ProtocolMessage& message, int expectedId, MultiPartyRole expectedRole) const;

private:
  const HeContext& he;
  std::shared_ptr<const HeContext> heOwner;
  Verbosity verbosity = VERBOSITY_NONE;
  ProtocolType protocolType;
  int totalNumberOfRounds;
  int currentRound = 1;
  std::set<MultiPartyRole> roles;
  std::map<int, std::shared_ptr<ProtocolMessage>> messagesToMyself;
  uint64_t runId = 0;
  std::set<uint64_t> endedRuns;

  // storedMessage returns the message stored for the round (-1: the current round).
  const std::shared_ptr<ProtocolMessage>& storedMessage(int round) const;
};

} // namespace orvane
