// Key generation on the mockup: the six-round flow in both setups, the agreed context id, and the
// refusals of messages from the wrong sender.
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "math/multiparty/AbstractProtocolMessage.h"
#include "math/multiparty/InitProtocol.h"
#include "math/multiparty/MultiPartyTestUtils.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace orvane {
namespace {

using test::errorOf;
using test::messageBytes;
using test::messageFromBytes;
using test::MessageRouter;
using test::MultiPartySetup;

// InitRun holds one key generation: the participants' contexts and protocols.
struct InitRun
{
  std::vector<std::shared_ptr<HeContext>> contexts;
  std::vector<std::unique_ptr<InitProtocol>> protocols;
  MessageRouter router;

  explicit InitRun(const MultiPartySetup& setup)
      : contexts(test::makeSetupContexts(setup)), router(make(), setup.participants)
  {}

  std::vector<Protocol*> make()
  {
    std::vector<Protocol*> res;
    for (const auto& he : contexts) {
      protocols.push_back(std::make_unique<InitProtocol>(*he));
      res.push_back(protocols.back().get());
    }
    return res;
  }
};

class InitProtocolSetups : public ::testing::TestWithParam<MultiPartySetup>
{};

TEST_P(InitProtocolSetups, EveryParticipantAdoptsTheNewId)
{
  const MultiPartySetup& setup = GetParam();
  InitRun run(setup);
  const int oldId = run.contexts.front()->getContextId();
  for (const auto& he : run.contexts)
    ASSERT_EQ(he->getContextId(), oldId);
  // A ciphertext saved before key generation.
  CTile before(*run.contexts[0]);
  Encoder(*run.contexts[0]).encodeEncrypt(before, 1.0);
  std::ostringstream saved(std::ios::binary);
  before.save(saved);

  // Round 1: the initiator's messages carry the old id in their header, the new one as data.
  std::vector<ProtocolMessage> out;
  EXPECT_TRUE(run.protocols[0]->executeNextRound(out, {}));
  const bool outsideAggregator = !run.contexts[0]->getMultiPartyConfig().isIdKeyOwner(setup.aggregator);
  ASSERT_EQ(out.size(), outsideAggregator ? 2u : 1u);
  const int newId = out[0].getImpl().getContextId();
  EXPECT_NE(newId, oldId);
  EXPECT_GE(newId, 0);
  EXPECT_EQ(out.back().getImpl().getContextId(), newId);
  EXPECT_EQ(out[0].getDestinationRole(), MP_KEY_OWNER);
  EXPECT_EQ(out.back().getDestinationRole(), outsideAggregator ? MP_AGGREGATOR : MP_KEY_OWNER);
  EXPECT_EQ(out[0].getContextId(), oldId);
  for (std::size_t p = 1; p < run.protocols.size(); ++p) {
    std::vector<ProtocolMessage> none;
    EXPECT_TRUE(run.protocols[p]->executeNextRound(none, {}));
    EXPECT_TRUE(none.empty());
  }
  for (const ProtocolMessage& m : out)
    for (std::size_t q = 1; q < run.protocols.size(); ++q)
      if (run.protocols[q]->isRole(m.getDestinationRole()))
        run.router.inputsOf(q, 2).push_back(messageFromBytes(*run.contexts[q], messageBytes(m)));
  EXPECT_TRUE(run.router.runAll());

  for (std::size_t p = 0; p < run.protocols.size(); ++p) {
    EXPECT_EQ(run.contexts[p]->getContextId(), newId) << setup.participants[p];
    EXPECT_EQ(run.protocols[p]->getCurrentRound(), 7);
    EXPECT_FALSE(run.protocols[p]->needsAnotherRound());
  }
  // Rounds 2 to 6: each key owner sends to the aggregator twice and receives from it twice; the
  // aggregator's own messages stay inside its protocol.
  const int n = static_cast<int>(setup.keyOwners.size());
  const int others = outsideAggregator ? n : n - 1;
  EXPECT_EQ(run.router.numDelivered(), 4 * others);
  // What was saved under the old id no longer loads.
  std::istringstream in(saved.str(), std::ios::binary);
  EXPECT_THROW(loadCTile(*run.contexts[1], in), std::runtime_error);
}

INSTANTIATE_TEST_SUITE_P(Setups, InitProtocolSetups, ::testing::ValuesIn(test::multiPartySetups()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InitProtocol, RoundsOfTheTwoOwnerSetup)
{
  // Owners 1 and 2, initiator 1, aggregator 2: one message crosses in each of rounds 1 to 5 (1 to
  // 2, 1 to 2, 2 to 1, 1 to 2, 2 to 1); the aggregator stores its round-2 message and its round-4
  // one goes to its own role only; round 6 sends nothing.
  InitRun run(test::multiPartySetups()[0]);
  const std::vector<int> delivered = {1, 1, 1, 1, 1, 0};
  for (std::size_t r = 0; r < delivered.size(); ++r) {
    SCOPED_TRACE(r + 1);
    const int before = run.router.numDelivered();
    EXPECT_EQ(run.router.runRound(), (std::vector<bool>{true, true}));
    EXPECT_EQ(run.router.numDelivered() - before, delivered[r]);
  }
}

TEST(InitProtocol, IdsComeFromTheConfiguredSendersOnly)
{
  const MultiPartySetup& setup = test::multiPartySetups()[1]; // owners 1, 2, 3; aggregator 4
  InitRun run(setup);
  run.router.runRound();
  // Participant 3 forges the round-2 id message; participant 2 refuses it.
  auto& inputs = run.router.inputsOf(1, 2);
  ASSERT_EQ(inputs.size(), 1u);
  // (Forged messages carry the run's identifier: the sender is what gives them away.)
  const uint64_t runId = inputs[0].getRunId();
  ProtocolMessage forged(*run.contexts[2], PROTOCOL_INIT, MP_KEY_OWNER, 2);
  forged.getImpl().setContextId(12345);
  forged.getImpl().setRunId(runId);
  std::vector<ProtocolMessage> out;
  const std::vector<ProtocolMessage> forgedInputs{messageFromBytes(*run.contexts[1], messageBytes(forged))};
  const int idBefore = run.contexts[1]->getContextId();
  const std::string text =
      errorOf<std::invalid_argument>([&] { run.protocols[1]->executeNextRound(out, forgedInputs); });
  EXPECT_EQ(text.rfind("The given message is invalid.\n Error message: The message "
                       "must come from the INITIATOR (participant 1), not from participant 3.",
                       0),
            0u)
      << text;
  EXPECT_EQ(run.contexts[1]->getContextId(), idBefore);
  EXPECT_EQ(run.protocols[1]->getCurrentRound(), 2);
  // A negative id from the initiator itself is refused too.
  ProtocolMessage negative(*run.contexts[0], PROTOCOL_INIT, MP_KEY_OWNER, 2);
  negative.getImpl().setContextId(-3);
  negative.getImpl().setRunId(runId);
  const std::vector<ProtocolMessage> negativeInputs{messageFromBytes(*run.contexts[1], messageBytes(negative))};
  EXPECT_THROW(run.protocols[1]->executeNextRound(out, negativeInputs), std::invalid_argument);
  // Zero or two inputs break the round-2 form.
  EXPECT_EQ(test::assertConditionOf([&] { run.protocols[1]->executeNextRound(out, {}); }),
            "inputMessages.size() == 1 Init protocol first round output is not of the expected form. Number of "
            "messages: 0. Expected: 1.");

  // Up to round 4: the aggregator's message comes from participant 4 only.
  run.router.runRound();
  run.router.runRound();
  ProtocolMessage fake(*run.contexts[2], PROTOCOL_INIT, MP_KEY_OWNER, 4);
  fake.getImpl().setRunId(runId);
  const std::vector<ProtocolMessage> fakeInputs{messageFromBytes(*run.contexts[0], messageBytes(fake))};
  EXPECT_NE(errorOf<std::invalid_argument>([&] {
              run.protocols[0]->executeNextRound(out, fakeInputs);
            }).find("The message must come from the AGGREGATOR (participant 4), not from participant 3."),
            std::string::npos);
  // The genuine run goes on.
  run.router.runRound();
  run.router.runRound();
  ProtocolMessage late(*run.contexts[1], PROTOCOL_INIT, MP_KEY_OWNER, 6);
  late.getImpl().setRunId(runId);
  const std::vector<ProtocolMessage> lateInputs{messageFromBytes(*run.contexts[0], messageBytes(late))};
  EXPECT_THROW(run.protocols[0]->executeNextRound(out, lateInputs), std::invalid_argument);
  EXPECT_TRUE(run.router.runAll());
}

TEST(InitProtocol, ARoundOneMessageOfAnEndedRunIsRefusedAndTheIdStays)
{
  // Key owners 1 and 2, initiator 1, aggregator 2. Run 1 goes through; its round-1 message, as
  // participant 2 loaded it, is kept.
  InitRun run(test::multiPartySetups()[0]);
  std::vector<ProtocolMessage> out, none;
  EXPECT_TRUE(run.protocols[0]->executeNextRound(out, {}));
  EXPECT_TRUE(run.protocols[1]->executeNextRound(none, {}));
  ASSERT_EQ(out.size(), 1u);
  const ProtocolMessage stale = messageFromBytes(*run.contexts[1], messageBytes(out[0]));
  run.router.inputsOf(1, 2).push_back(stale);
  EXPECT_TRUE(run.router.runAll());
  const int idOne = run.contexts[1]->getContextId();
  EXPECT_EQ(run.protocols[1]->getRunId(), stale.getRunId());

  // Run 2: round 2 of participant 2 refuses run 1's message, keeps its context id and its round.
  for (auto& p : run.protocols)
    p->resetProtocol();
  EXPECT_TRUE(run.protocols[0]->executeNextRound(out, {}));
  EXPECT_TRUE(run.protocols[1]->executeNextRound(none, {}));
  const std::string text = errorOf<std::invalid_argument>([&] { run.protocols[1]->executeNextRound(none, {stale}); });
  EXPECT_EQ(text.rfind("The given message is invalid.\n Error message: The message "
                       "belongs to an earlier run of this protocol (run ",
                       0),
            0u)
      << text;
  EXPECT_EQ(run.contexts[1]->getContextId(), idOne);
  EXPECT_EQ(run.protocols[1]->getCurrentRound(), 2);
  // The message of run 2 carries the new id.
  const ProtocolMessage fresh = messageFromBytes(*run.contexts[1], messageBytes(out[0]));
  EXPECT_TRUE(run.protocols[1]->executeNextRound(none, {fresh}));
  EXPECT_EQ(run.contexts[1]->getContextId(), out[0].getImpl().getContextId());
  EXPECT_NE(run.protocols[1]->getRunId(), stale.getRunId());
}

TEST(InitProtocol, RefusalsAtConstructionAndRoundOne)
{
  // The initiator must be a key owner, whoever checks.
  auto he = test::makeParticipantContext({1, 2}, 3, 2, 2);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { InitProtocol p(*he); }), "Initiator must be a key-owner.");
  // Round 1 takes no input.
  auto one = test::makeParticipantContext({1, 2}, 1, 2, 1);
  auto two = test::makeParticipantContext({1, 2}, 1, 2, 2);
  InitProtocol p(*two);
  ProtocolMessage m(*one, PROTOCOL_INIT, MP_KEY_OWNER, 1);
  m.getImpl().setRunId(1);
  std::vector<ProtocolMessage> out;
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { p.executeNextRound(out, {m}); }),
            "Too many input messages received. Expected: 0, received: 1");
  EXPECT_EQ(p.getRoles(), (std::set<MultiPartyRole>{MP_KEY_OWNER, MP_AGGREGATOR}));
  EXPECT_EQ(p.getProtocolType(), PROTOCOL_INIT);
  EXPECT_EQ(p.getTotalNumberOfRounds(), 6);
}

TEST(InitProtocol, DrawsFreshIdsWithoutReseedingTheProcessGenerator)
{
  // The process-wide rand sequence goes on untouched through the initiator's draw.
  std::srand(1234);
  const int first = std::rand();
  const int expectedSecond = std::rand();
  std::srand(1234);
  EXPECT_EQ(std::rand(), first);
  std::vector<int> ids;
  for (int k = 0; k < 2; ++k) {
    auto he = test::makeParticipantContext({1, 2}, 1, 2, 1);
    InitProtocol p(*he);
    std::vector<ProtocolMessage> out;
    p.executeNextRound(out, {});
    ids.push_back(out.at(0).getImpl().getContextId());
  }
  EXPECT_EQ(std::rand(), expectedSecond);
  // Two setups started at the same moment draw different ids (equal with probability 2^-31).
  EXPECT_NE(ids[0], ids[1]);
}

} // namespace
} // namespace orvane
