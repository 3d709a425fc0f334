// The protocol framework: roles, the validation of incoming messages with its texts, the round
// driver, messages stored for oneself and the status printout, on a protocol whose rounds only
// count their inputs.
#include "common/ErrorText.h"
#include "math/multiparty/AbstractProtocol.h"
#include "math/multiparty/AbstractProtocolMessage.h"
#include "math/multiparty/DecryptProtocol.h"
#include "math/multiparty/InitProtocol.h"
#include "math/multiparty/MultiPartyTestUtils.h"

#include <gtest/gtest.h>

#include <sstream>

namespace orvane {
namespace {

using test::errorOf;
using test::makeParticipantContext;

// CountingProtocol is a PROTOCOL_DECRYPT protocol of three rounds in which round r expects
// expected[r - 1] inputs and sends nothing.
class CountingProtocol : public AbstractProtocol
{
public:
  // The round count is fixed at three, while the list may be shorter: tests that never run a round
  // pass an empty one. Inside the initializer, the moved name is the parameter, not the field.
  CountingProtocol(const HeContext& he, std::vector<int> expected)
      : AbstractProtocol(he, PROTOCOL_DECRYPT, 3), expected(std::move(expected))
  {}

  using AbstractProtocol::storedMessageFromMyself;
  using AbstractProtocol::validateSender;

protected:
  // Rounds count from 1, hence the shift by one into the list. Too few inputs give false, while
  // too many make validateNumMessages throw: with {1, 0, 0}, round 1 returns false for no input
  // and throws for two.
  bool executeRound(int round, std::vector<ProtocolMessage>& outputMessages,
                    const std::vector<ProtocolMessage>& inputMessages) override
  {
    // The list is emptied before the count is checked, so the caller also gets an empty list when
    // the check returns false.
    outputMessages.clear();
    return validateNumMessages(expected.at(round - 1), inputMessages);
  }

private:
  // It needs an entry for each round that is actually run, since at() throws std::out_of_range
  // beyond its end.
  std::vector<int> expected;
};

// Participants 1, 2, 3 own keys; 4 does not.
std::shared_ptr<HeContext> fwContext(int participant) { return makeParticipantContext({1, 2, 3}, 1, 4, participant); }

// This is a plain C string, so the tests wrap a literal in std::string before joining the two;
// adding two C strings would not compile.
const char* const INVALID = "The given message is invalid.\n Error message: ";

// runMessage returns a message from participant source's context stamped with a run identifier.
ProtocolMessage runMessage(const HeContext& source, ProtocolType type, MultiPartyRole role, int round, uint64_t run)
{
  // The source participant is not passed in: the message takes it from the context it is made on.
  // A run of 0 means that the message carries no run identifier, which the noRun case below relies
  // on.
  ProtocolMessage m(source, type, role, round);
  m.getImpl().setRunId(run);
  return m;
}

// The fields from source to run feed runMessage, and reason holds just the middle of the expected
// error text, between the fixed prefix and the message's metadata.
struct InputCase
{
  const char* name;
  int source;
  ProtocolType type;
  MultiPartyRole role;
  int round;
  uint64_t run;
  std::string reason; // empty: accepted
};

// The later rows carry several faults at once, and only the first in checking order may be
// reported. That pins the order type, role, round, run: typeRoleAndRound is wrong in all four and
// must complain about the type alone.
TEST(ProtocolFramework, InputMessageValidationReportsTheFirstFault)
{
  // Participant 1 is both key owner and initiator, so messages for either role pass the role
  // check, and a message made on its own context counts as its own.
  auto he = fwContext(1);
  // No round is executed here, so the expected input counts play no part and the protocol stays in
  // round 1 for every row.
  CountingProtocol protocol(*he, {1, 0, 0});
  const std::vector<InputCase> cases = {
      {"accepted", 2, PROTOCOL_DECRYPT, MP_KEY_OWNER, 1, 77, ""},
      {"ownMessage", 1, PROTOCOL_DECRYPT, MP_KEY_OWNER, 1, 77,
       "The message was created by the participant of this protocol. It "
       "should not receive it."},
      {"typeRoleAndRound", 2, PROTOCOL_INIT, MP_AGGREGATOR, 3, 0,
       "The protocol type of the message does not match the protocol type "
       "of the protocol. Protocol type of message: INIT, protocol type of the protocol: DECRYPT"},
      {"roleAndRound", 2, PROTOCOL_DECRYPT, MP_AGGREGATOR, 3, 0,
       "The destination role of the message does not match the roles of the current participant. Message destination "
       "role: AGGREGATOR, roles of the current participant: KEY-OWNER; INITIATOR"},
      {"roundAndRun", 3, PROTOCOL_DECRYPT, MP_INITIATOR, 2, 0,
       "The round number in which this message is to be received by the destination does not match the current round "
       "number. The message should be received on round: 2, the current round number:1"},
      {"noRun", 3, PROTOCOL_DECRYPT, MP_INITIATOR, 1, 0, "The message carries no run identifier."},
  };
  for (const InputCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto sender = fwContext(c.source);
    const ProtocolMessage m = runMessage(*sender, c.type, c.role, c.round, c.run);
    // The yes-or-no form and the throwing form are asked about the same message and must agree.
    EXPECT_EQ(protocol.isInputMessageValidForCurrentRound(m), c.reason.empty());
    // errorOf yields "<no exception>" when the call throws nothing, so accepted and refused rows
    // share one comparison.
    const std::string expected =
        c.reason.empty() ? "<no exception>" : INVALID + c.reason + m.getMetadataAsString(false);
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { protocol.validateInputMessage(m); }), expected);
  }
  // Validation alone, whether it accepts or refuses, must not advance the round.
  EXPECT_EQ(protocol.getCurrentRound(), 1);
}

// The driver has two kinds of failure: an exception leaves the round where it was, so the call can
// be repeated, while a false result still uses the round up.
TEST(ProtocolFramework, RoundDriverCountsAndAdvances)
{
  auto he = fwContext(2);
  auto other = fwContext(3);
  CountingProtocol protocol(*he, {1, 0, 0});
  const ProtocolMessage m = runMessage(*other, PROTOCOL_DECRYPT, MP_KEY_OWNER, 1, 5);
  // The output list starts with a message in it, so finding it empty further down shows that
  // leftovers of the caller do not survive a round.
  std::vector<ProtocolMessage> out{m};
  // Two inputs where one is expected: refused, the round stays.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] {
              protocol.executeNextRound(out, {m, m});
            }),
            "Too many input messages received. Expected: 1, received: 2");
  EXPECT_EQ(protocol.getCurrentRound(), 1);
  // One list as output and input: refused before it is emptied.
  std::vector<ProtocolMessage> both{m};
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { protocol.executeNextRound(both, both); }),
            "The output and input message lists must be different lists");
  // Had the round started, executeRound would have cleared the list and lost the input with it;
  // the surviving message proves the refusal came first.
  EXPECT_EQ(both.size(), 1u);
  // Too few: false, no output, and the round moves on.
  EXPECT_FALSE(protocol.executeNextRound(out, {}));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(protocol.getCurrentRound(), 2);
  // Rounds 2 and 3 expect no inputs, so empty lists satisfy them and take the counter from 2 to 4,
  // one past the last round.
  EXPECT_TRUE(protocol.executeNextRound(out, {}));
  EXPECT_TRUE(protocol.executeNextRound(out, {}));
  EXPECT_FALSE(protocol.needsAnotherRound());
  // Running a finished protocol is an error of state, so it throws runtime_error, unlike the
  // invalid_argument for bad inputs.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { protocol.executeNextRound(out, {}); }),
            "The current round number is out of range. The protocol has already finished or an unexpected error "
            "occurred. Current round number: 4, total number of rounds in the protocol: 3");
  // A reset also revives a finished protocol, taking the counter from 4 back to 1.
  protocol.resetProtocol();
  EXPECT_EQ(protocol.getCurrentRound(), 1);
}

// A protocol takes its run from the first input it accepts, holds later inputs to it, and
// remembers it as ended after a reset.
TEST(ProtocolFramework, TheFirstAcceptedRunIsKeptAndEndedRunsAreRefused)
{
  auto he = fwContext(2);
  auto three = fwContext(3);
  // This context belongs to participant 1, so a1 and b1 come from two different key owners of the
  // same setup.
  auto four = fwContext(1);
  // Rounds 1 and 2 take one input each, so the run can be fixed in the first and checked in the
  // second.
  CountingProtocol protocol(*he, {1, 1, 0});
  std::vector<ProtocolMessage> out;
  // Zero means that no run has been fixed yet.
  EXPECT_EQ(protocol.getRunId(), 0u);
  // Messages of one call must belong to one run; refused, nothing changes.
  const ProtocolMessage a1 = runMessage(*three, PROTOCOL_DECRYPT, MP_KEY_OWNER, 1, 0xa);
  const ProtocolMessage b1 = runMessage(*four, PROTOCOL_DECRYPT, MP_KEY_OWNER, 1, 0xb);
  // Two inputs are also one too many for this round, yet the differing runs are what gets
  // reported: they are compared before executeRound counts. The metadata is that of b1, the
  // message that departs from the first.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] {
              protocol.executeNextRound(out, {a1, b1});
            }),
            INVALID +
                std::string("The input messages belong to different runs "
                            "(0x000000000000000a and 0x000000000000000b).") +
                b1.getMetadataAsString(false));
  EXPECT_EQ(protocol.getCurrentRound(), 1);
  // a1 would have been acceptable alone, but a refused call must not adopt its run either.
  EXPECT_EQ(protocol.getRunId(), 0u);
  // The first accepted message fixes the run.
  EXPECT_TRUE(protocol.executeNextRound(out, {a1}));
  EXPECT_EQ(protocol.getRunId(), 0xau);
  // A message of another run (or of another protocol instance) is refused, and the round stays.
  const ProtocolMessage b2 = runMessage(*three, PROTOCOL_DECRYPT, MP_KEY_OWNER, 2, 0xb);
  // b2 is addressed to round 2, the current one, so its run is the only thing wrong with it.
  const std::string other = INVALID +
                            std::string("The message belongs to another run or another "
                                        "protocol instance (run 0x000000000000000b); the current run of this "
                                        "participant is 0x000000000000000a.") +
                            b2.getMetadataAsString(false);
  EXPECT_FALSE(protocol.isInputMessageValidForCurrentRound(b2));
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { protocol.executeNextRound(out, {b2}); }), other);
  EXPECT_EQ(protocol.getCurrentRound(), 2);
  // The refusal left round 2 open, so a message of the fixed run can still complete it.
  EXPECT_TRUE(protocol.executeNextRound(out, {runMessage(*three, PROTOCOL_DECRYPT, MP_KEY_OWNER, 2, 0xa)}));
  // After a reset the ended run is refused for good; a new run is taken.
  protocol.resetProtocol();
  EXPECT_EQ(protocol.getRunId(), 0u);
  // a1 fits round 1 and no run is fixed, so just the memory of ended runs can refuse it. Without
  // that memory, a late message would restart the old run.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { protocol.executeNextRound(out, {a1}); }),
            INVALID +
                std::string("The message belongs to an earlier run of this protocol "
                            "(run 0x000000000000000a), which a reset ended.") +
                a1.getMetadataAsString(false));
  EXPECT_EQ(protocol.getCurrentRound(), 1);
  // b1 was part of the refused call above. Its run 0xb was never adopted, so the reset did not end
  // it and it can be taken now.
  EXPECT_TRUE(protocol.executeNextRound(out, {b1}));
  EXPECT_EQ(protocol.getRunId(), 0xbu);
}

// The check compares the sources of the messages with the key owners of the setup, leaving out the
// participant itself when it owns a key.
TEST(ProtocolFramework, MessagesFromAllKeyOwners)
{
  auto three = fwContext(3);
  // No run identifier is set on these messages, and this check does not ask for one.
  const std::vector<ProtocolMessage> fromThree{ProtocolMessage(*three, PROTOCOL_DECRYPT, MP_KEY_OWNER, 1)};
  const std::string prefix = "The input messages does not contain messages from all";
  auto owner = fwContext(1);
  // Participant 1 expects owners 2 and 3 but not itself; with a message from 3, only 2 is missing.
  EXPECT_EQ(
      errorOf<std::invalid_argument>([&] { CountingProtocol(*owner, {}).validateMessagesFromAllKeyOwners(fromThree); }),
      prefix + " other key-owners. Missing key-owners: 2");
  auto outsider = fwContext(4);
  // Participant 4 owns no key, so it needs messages from 1, 2 and 3, and the text drops the word
  // "other".
  EXPECT_EQ(errorOf<std::invalid_argument>(
                [&] { CountingProtocol(*outsider, {}).validateMessagesFromAllKeyOwners(fromThree); }),
            prefix + " key-owners. Missing key-owners: 1, 2");
  auto two = fwContext(2);
  // The messages arrive as 3 then 2, which shows that they need not be in the order of the owners.
  const std::vector<ProtocolMessage> all{fromThree[0], ProtocolMessage(*two, PROTOCOL_DECRYPT, MP_KEY_OWNER, 1)};
  EXPECT_NO_THROW(CountingProtocol(*owner, {}).validateMessagesFromAllKeyOwners(all));
}

// Roles that follow from the configuration survive removeAllTempRoles; those added later do not.
TEST(ProtocolFramework, Roles)
{
  auto initiator = fwContext(1);
  CountingProtocol p(*initiator, {});
  EXPECT_EQ(p.getRoles(), (std::set<MultiPartyRole>{MP_KEY_OWNER, MP_INITIATOR}));
  for (MultiPartyRole role : {MP_AGGREGATOR, MP_CIPHERTEXT_HOLDER, MP_PLAINTEXT_AGGREGATOR})
    p.addRole(role);
  // Roles form a set, so adding one twice changes nothing: two configured and three added roles
  // make 5, not 6.
  p.addRole(MP_AGGREGATOR);
  EXPECT_EQ(p.getRoles().size(), 5u);
  p.removeAllTempRoles();
  EXPECT_EQ(p.getRoles(), (std::set<MultiPartyRole>{MP_KEY_OWNER, MP_INITIATOR}));
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { p.removeRole(MP_KEY_OWNER); }), "Cannot remove key-owner role.");
  auto outsider = fwContext(4);
  CountingProtocol q(*outsider, {});
  // Participant 4 is the configured aggregator and still starts with no role: the base class does
  // not derive MP_AGGREGATOR from the configuration.
  EXPECT_TRUE(q.getRoles().empty());
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { q.addRole(MP_INITIATOR); }),
            "The participant is not a key-owner and therefore cannot be the initiator.");
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { q.addRole(MP_PLAINTEXT_AGGREGATOR); }),
            "Plaintext-aggregator which is a non-key-owner is not supported.");
  // An initiator that is not a key owner cannot construct any protocol.
  auto lone = makeParticipantContext({1, 2}, 5, 2, 5);
  // The constructors themselves throw, so each one is wrapped in a callable that errorOf can run.
  // The context names participant 5 as initiator while the owners are 1 and 2.
  for (const auto& make :
       std::vector<std::function<void()>>{[&] { InitProtocol p(*lone); }, [&] { DecryptProtocol p(*lone); }})
    EXPECT_EQ(errorOf<std::invalid_argument>(make),
              "The participant is not a key-owner and therefore cannot be the initiator.");
}

// The two texts separate a backend that supports multi-party work but was not configured for it
// from a backend that has no such support.
TEST(ProtocolFramework, ContextsWithoutProtocols)
{
  auto plain = HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(4, 3, 20, 10));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { InitProtocol p(*plain); }), "This HE context is not multi-party");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { DecryptProtocol p(*plain); }), "This HE context is not multi-party");
  auto seal = HeContext::getRegisteredHeContext("SEAL_CKKS");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { InitProtocol p(*seal); }),
            "This HeContext cannot provide MultiPartyUtils");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { DecryptProtocol p(*seal); }),
            "This HeContext cannot provide MultiPartyUtils");
}

// Each round has one slot for a message to oneself, and filling a slot that is taken is refused
// rather than overwriting it.
TEST(ProtocolFramework, MessagesStoredForOneself)
{
  auto he = fwContext(1);
  CountingProtocol p(*he, {0, 0, 0});
  const ProtocolMessage m(*he, PROTOCOL_DECRYPT, MP_KEY_OWNER, 2);
  // Valid rounds run from 1 to 3, so 0 and 4 are the nearest values outside on either side.
  for (int round : {0, 4})
    EXPECT_EQ(errorOf<std::runtime_error>([&] { p.sendMessageToMyself(m, round); }), "Round number is invalid.");
  // Without a round argument, the message goes to the round it names itself, here 2.
  p.sendMessageToMyself(m);
  EXPECT_TRUE(p.existsMessageFromMyself(2));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { p.sendMessageToMyself(m, 2); }),
            "There is already exist a message from the participant to itself "
            "for the given round.");
  // Without a round argument, receiving looks at the current round, which is still 1, while the
  // message waits for round 2.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { p.receiveMessageFromMyself(); }),
            "There doesn't exist a message from the participant to itself "
            "for the current round.");
  // A deep copy is stored.
  p.storedMessageFromMyself(2).getImpl().setContextId(8);
  EXPECT_EQ(m.getImpl().getContextId(), 0);
  EXPECT_EQ(p.receiveMessageFromMyself(2).getImpl().getContextId(), 8);
  // A reset forgets them, so the next run can store for the same round.
  p.resetProtocol();
  EXPECT_FALSE(p.existsMessageFromMyself(2));
  EXPECT_NO_THROW(p.sendMessageToMyself(m));
}

// The role argument serves the error text only: a message from participant 3 passes with
// MP_AGGREGATOR although the aggregator is participant 4.
TEST(ProtocolFramework, SenderCheck)
{
  auto he = fwContext(2);
  auto three = fwContext(3);
  CountingProtocol p(*he, {});
  const ProtocolMessage m(*three, PROTOCOL_DECRYPT, MP_KEY_OWNER, 1);
  EXPECT_NO_THROW(p.validateSender(m, 3, MP_AGGREGATOR));
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { p.validateSender(m, 4, MP_AGGREGATOR); }),
            INVALID +
                std::string("The message must come from the AGGREGATOR "
                            "(participant 4), not from participant 3.") +
                m.getMetadataAsString(false));
}

TEST(ProtocolFramework, StatusPrintout)
{
  auto he = fwContext(1);
  CountingProtocol p(*he, {0, 0, 0});
  // A new protocol is silent by default, so nothing is written until a verbosity is given.
  std::ostringstream none;
  p.reportCurrentState(none);
  EXPECT_EQ(none.str(), "");
  std::ostringstream low;
  // An empty title is replaced by "Protocol:", whereas a given title is printed as it stands.
  p.debugPrint("", VERBOSITY_LOW, low);
  EXPECT_EQ(low.str(), "Protocol:\nCurrent round: 1 out of 3\n\n");
  std::vector<ProtocolMessage> out;
  // Running all three rounds makes the next printout take its finished form instead of showing a
  // round count.
  for (int r = 0; r < 3; ++r)
    p.executeNextRound(out, {});
  std::ostringstream regular;
  p.debugPrint("Decryption", VERBOSITY_REGULAR, regular);
  EXPECT_EQ(regular.str(), "Decryption\nCurrent round: the protocol already finished\nProtocol type: DECRYPT\n"
                           "Participant roles: KEY-OWNER, INITIATOR\nParticipant ID: 1\n\n");
  // The driver prints at the protocol's verbosity.
  p.resetProtocol();
  p.setVerbosity(VERBOSITY_LOW);
  // The driver writes to standard output, not to a stream of the caller, so the capture has to
  // start before the round runs.
  testing::internal::CaptureStdout();
  p.executeNextRound(out, {});
  // The text still says round 1 although the call moves on to round 2: the status is printed
  // before the counter advances.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Protocol:\nCurrent round: 1 out of 3\n\n");
}

} // namespace
} // namespace orvane
