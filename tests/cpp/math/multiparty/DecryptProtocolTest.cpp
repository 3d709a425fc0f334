// Joint decryption on the mockup after key generation: the three input kinds in both setups,
// repeated runs, and the refusals of the decryption protocol.
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "math/multiparty/AbstractProtocolMessage.h"
#include "math/multiparty/DecryptProtocol.h"
#include "math/multiparty/InitProtocol.h"
#include "math/multiparty/MockupDecryptProtocol.h"
#include "math/multiparty/MultiPartyTestUtils.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/EncryptedData.h"
#include "math/tile/TTEncoder.h"

#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>

namespace orvane {
namespace {

using test::errorOf;
using test::MessageRouter;
using test::MultiPartySetup;

// decInput returns a tensor of the sizes with distinct values (offset + index / 8).
DoubleTensor decInput(const std::vector<int>& sizes, double offset)
{
  DoubleTensor t(sizes);
  for (int i = 0; i < t.size(); ++i)
    t.at(i) = offset + i / 8.0;
  return t;
}

std::shared_ptr<const CTileTensor> decEncrypt(const HeContext& he, const std::vector<int>& sizes,
                                              const std::vector<int>& tileSizes, double offset)
{
  auto res = std::make_shared<CTileTensor>(he);
  TTEncoder(he).encodeEncrypt(*res, TTShape(tileSizes), decInput(sizes, offset));
  return res;
}

// DecryptRun holds a setup after key generation, with one DecryptProtocol per participant.
struct DecryptRun
{
  std::vector<std::shared_ptr<HeContext>> contexts;
  std::vector<std::unique_ptr<DecryptProtocol>> protocols;
  std::vector<int> ids;

  explicit DecryptRun(const MultiPartySetup& setup) : contexts(test::makeSetupContexts(setup)), ids(setup.participants)
  {
    std::vector<std::unique_ptr<InitProtocol>> init;
    std::vector<Protocol*> initPtrs;
    for (const auto& he : contexts) {
      init.push_back(std::make_unique<InitProtocol>(*he));
      initPtrs.push_back(init.back().get());
    }
    EXPECT_TRUE(MessageRouter(initPtrs, ids).runAll());
    for (const auto& he : contexts)
      protocols.push_back(std::make_unique<DecryptProtocol>(*he));
  }

  std::size_t indexOf(int id) const { return std::find(ids.begin(), ids.end(), id) - ids.begin(); }

  // run sets the plaintext aggregator on everybody and runs the three rounds.
  bool run(int plaintextAggregator)
  {
    std::vector<Protocol*> ptrs;
    for (auto& p : protocols) {
      p->setPlaintextAggregatorId(plaintextAggregator);
      ptrs.push_back(p.get());
    }
    return MessageRouter(ptrs, ids).runAll();
  }

  void reset()
  {
    for (auto& p : protocols)
      p->resetProtocol();
  }
};

// DecryptCase is a ciphertext holder and a plaintext aggregator of one setup.
struct DecryptCase
{
  const char* name;
  MultiPartySetup setup;
  int holder;
  int plaintextAggregator;
};

std::vector<DecryptCase> decryptCases()
{
  const auto& setups = test::multiPartySetups();
  return {
      {"twoOwnersHolderIsOwner", setups[0], 1, 2},
      {"threeOwnersHolderOutside", setups[1], 4, 2},
      {"threeOwnersHolderIsAggregator", setups[1], 3, 3},
  };
}

class DecryptProtocolCases : public ::testing::TestWithParam<DecryptCase>
{};

TEST_P(DecryptProtocolCases, EveryInputKindEqualsDirectDecryption)
{
  const DecryptCase& c = GetParam();
  DecryptRun run(c.setup);
  const std::size_t holder = run.indexOf(c.holder);
  const std::size_t aggregator = run.indexOf(c.plaintextAggregator);
  const HeContext& he = *run.contexts[holder];
  const TTEncoder enc(he);

  // A tile: one value per slot.
  CTile tile(he);
  Encoder(he).encodeEncrypt(tile, std::vector<double>{1.5, -2, 3.25});
  run.protocols[holder]->setInput(tile);
  EXPECT_TRUE(run.run(c.plaintextAggregator));
  EXPECT_EQ(run.protocols[aggregator]->getOutputVectorDouble(), Encoder(he).decryptDecodeDouble(tile));
  EXPECT_EQ(run.protocols[aggregator]->getOutputVectorDouble().size(), 4u);

  // A [5, 3] tensor on 2 x 2 tiles: a [5, 3] tensor.
  run.reset();
  const auto tensor = decEncrypt(he, {5, 3}, {2, 2}, 0);
  run.protocols[holder]->setInput(*tensor);
  EXPECT_TRUE(run.run(c.plaintextAggregator));
  const DoubleTensor out = run.protocols[aggregator]->getOutputDoubleTensor();
  EXPECT_EQ(out.getShape(), (std::vector<int>{5, 3}));
  EXPECT_EQ(out.getFlattened(), enc.decryptDecodeDouble(*tensor).getFlattened());

  // Two batches of two items: four tensors, batch then item.
  run.reset();
  EncryptedData data(he);
  std::vector<std::shared_ptr<const CTileTensor>> items;
  for (int b = 0; b < 2; ++b) {
    EncryptedBatch batch(he);
    items.push_back(decEncrypt(he, {5, 3}, {2, 2}, 10 * b));
    items.push_back(decEncrypt(he, {6}, {4}, 10 * b + 5));
    batch.addItems({items[items.size() - 2], items.back()});
    data.addBatch(batch);
  }
  run.protocols[holder]->setInput(data);
  EXPECT_TRUE(run.run(c.plaintextAggregator));
  const auto& outs = run.protocols[aggregator]->getOutputVectorDoubleTensorCPtr();
  ASSERT_EQ(outs.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const std::vector<int> shape = i % 2 == 0 ? std::vector<int>{5, 3} : std::vector<int>{6};
    EXPECT_EQ(outs[i]->getShape(), shape);
    EXPECT_EQ(outs[i]->getFlattened(), enc.decryptDecodeDouble(*items[i]).getFlattened());
  }
  // Only the plaintext aggregator holds the plaintext.
  for (std::size_t p = 0; p < run.protocols.size(); ++p) {
    if (p != aggregator && p != holder && run.protocols[p]->isRole(MP_KEY_OWNER)) {
      EXPECT_TRUE(run.protocols[p]->getOutputVectorDoubleTensorCPtr().empty());
    }
  }
  EXPECT_EQ(errorOf<std::runtime_error>([&] { run.protocols[aggregator]->getOutputDoubleTensor(); }),
            "Protocol was not initialized with CTileTensor");
}

INSTANTIATE_TEST_SUITE_P(Cases, DecryptProtocolCases, ::testing::ValuesIn(decryptCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DecryptProtocol, SettingUpARun)
{
  DecryptRun run(test::multiPartySetups()[1]); // owners 1, 2, 3; participant 4 owns no key
  DecryptProtocol& one = *run.protocols[0];
  DecryptProtocol& outsider = *run.protocols[3];
  const HeContext& he = *run.contexts[0];
  EXPECT_EQ(one.getPlaintextAggregatorId(), -1);
  EXPECT_EQ(one.getProtocolType(), PROTOCOL_DECRYPT);
  EXPECT_EQ(one.getTotalNumberOfRounds(), 3);

  // Empty inputs are refused after the holder's role was taken; a proper one can follow.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { one.setInput(CTile(he)); }), "Input is empty");
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { one.setInput(CTileTensor(he)); }), "Input is empty");
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { one.setInput(EncryptedData(he)); }), "Input is empty");
  EXPECT_TRUE(one.isRole(MP_CIPHERTEXT_HOLDER));
  // Without a plaintext aggregator round 1 fails on everybody; without input on the holder.
  std::vector<ProtocolMessage> out;
  for (auto& p : run.protocols)
    EXPECT_EQ(errorOf<std::runtime_error>([&] { p->executeNextRound(out, {}); }),
              "Plaintext aggregator ID is not set.");
  one.setPlaintextAggregatorId(2);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { one.executeNextRound(out, {}); }), "Input is not set.");
  // An input of another context is refused.
  const auto foreign = decEncrypt(*run.contexts[1], {3}, {4}, 0);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { one.setInput(*foreign); }),
            "operand belongs to another context: make both with the same HeContext object (encrypt or encode the one "
            "with the context of the other)");
  const auto tensor = decEncrypt(he, {3}, {4}, 0);
  one.setInput(*tensor);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { one.setInput(*tensor); }), "Input is already set.");

  // The plaintext aggregator must be a key owner; choosing another drops the role.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { outsider.setPlaintextAggregatorId(4); }),
            "Plaintext-aggregator which is a non-key-owner is not supported.");
  EXPECT_EQ(outsider.getPlaintextAggregatorId(), -1);
  DecryptProtocol& two = *run.protocols[1];
  two.setPlaintextAggregatorId(2);
  EXPECT_TRUE(two.isRole(MP_PLAINTEXT_AGGREGATOR));
  two.setPlaintextAggregatorId(3);
  EXPECT_FALSE(two.isRole(MP_PLAINTEXT_AGGREGATOR));

  // A reset drops the input, the outputs' kind and the temporary roles, and keeps the id.
  one.resetProtocol();
  EXPECT_FALSE(one.isRole(MP_CIPHERTEXT_HOLDER));
  EXPECT_EQ(one.getPlaintextAggregatorId(), 2);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { one.getOutputVectorDouble(); }),
            "Protocol was not initialized with CTile");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { one.getOutputVectorDoubleTensorCPtr(); }),
            "Protocol was not initialized with "
            "EncryptedData");
  EXPECT_NO_THROW(one.setInput(*tensor));
}

TEST(DecryptProtocol, RoundsRefuseWhatTheyDoNotExpect)
{
  DecryptRun run(test::multiPartySetups()[1]);
  const std::size_t holder = 3; // participant 4
  const auto tensor = decEncrypt(*run.contexts[holder], {5, 3}, {2, 2}, 1);
  run.protocols[holder]->setInput(*tensor);
  for (auto& p : run.protocols)
    p->setPlaintextAggregatorId(1);
  // Round 1 takes no input, even a valid one.
  ProtocolMessage early(*run.contexts[1], PROTOCOL_DECRYPT, MP_KEY_OWNER, 1);
  early.getImpl().setRunId(1);
  std::vector<ProtocolMessage> out;
  EXPECT_EQ(test::assertConditionOf([&] { run.protocols[0]->executeNextRound(out, {early}); }),
            "inputMessages.size() == 0");

  std::vector<Protocol*> ptrs;
  for (auto& p : run.protocols)
    ptrs.push_back(p.get());
  MessageRouter router(ptrs, run.ids);
  router.runRound();
  router.runRound();
  // Round 3 on participant 1: shares from 2 and 3. Without 3's: refused; with none: false.
  auto& inputs = router.inputsOf(0, 3);
  ASSERT_EQ(inputs.size(), 2u);
  const std::vector<ProtocolMessage> fromTwo{inputs[0].getSourceParticipantId() == 2 ? inputs[0] : inputs[1]};
  EXPECT_EQ(errorOf<std::invalid_argument>([&] {
              std::vector<ProtocolMessage> twice{fromTwo[0], fromTwo[0]};
              run.protocols[0]->executeNextRound(out, twice);
            }),
            "The input messages does not contain messages from "
            "all other key-owners. Missing key-owners: 3");
  EXPECT_FALSE(run.protocols[0]->executeNextRound(out, fromTwo));
  EXPECT_FALSE(run.protocols[0]->needsAnotherRound());
  EXPECT_TRUE(run.protocols[0]->getOutputDoubleTensor().getFlattened().empty());
}

// decRound runs the current round of protocol with the inputs; returns its outputs.
std::vector<ProtocolMessage> decRound(Protocol& protocol, const std::vector<ProtocolMessage>& inputs,
                                      bool* ok = nullptr)
{
  std::vector<ProtocolMessage> out;
  const bool res = protocol.executeNextRound(out, inputs);
  if (ok != nullptr)
    *ok = res;
  return out;
}

// decCarry returns the messages as the receiver's context loads their bytes.
std::vector<ProtocolMessage> decCarry(const std::vector<ProtocolMessage>& messages, const HeContext& receiver)
{
  std::vector<ProtocolMessage> res;
  for (const ProtocolMessage& m : messages)
    res.push_back(test::messageFromBytes(receiver, test::messageBytes(m)));
  return res;
}

TEST(DecryptProtocol, AMessageOfAnEndedRunIsRefusedAndChangesNothing)
{
  // Key owners 1 and 2; participant 1 holds the ciphertext, participant 2 receives the plaintext.
  DecryptRun run(test::multiPartySetups()[0]);
  DecryptProtocol& holder = *run.protocols[0];
  DecryptProtocol& aggregator = *run.protocols[1];
  const HeContext& he = *run.contexts[0];
  const HeContext& heAggregator = *run.contexts[1];
  const auto first = decEncrypt(he, {3}, {4}, 1);
  const auto second = decEncrypt(he, {3}, {4}, 20);
  const auto startRun = [&](const CTileTensor& input) {
    holder.setPlaintextAggregatorId(2);
    aggregator.setPlaintextAggregatorId(2);
    holder.setInput(input);
  };

  // Run 1, round by round; its round-1 message is kept as the bytes that travelled.
  startRun(*first);
  const std::vector<ProtocolMessage> oneRoundOne = decRound(holder, {});
  ASSERT_EQ(oneRoundOne.size(), 1u);
  const std::string staleBytes = test::messageBytes(oneRoundOne[0]);
  EXPECT_TRUE(decRound(aggregator, {}).empty());
  const auto share = decRound(holder, {});
  decRound(aggregator, decCarry(oneRoundOne, heAggregator));
  decRound(holder, {});
  bool ok = false;
  decRound(aggregator, decCarry(share, heAggregator), &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(aggregator.getOutputDoubleTensor().getFlattened(), decInput({3}, 1).getFlattened());
  const uint64_t runOne = aggregator.getRunId();
  EXPECT_NE(runOne, 0u);
  EXPECT_EQ(holder.getRunId(), runOne);

  // Run 2 after a reset: run 1's round-1 message is refused in round 2, and nothing changes.
  holder.resetProtocol();
  aggregator.resetProtocol();
  startRun(*second);
  const std::vector<ProtocolMessage> twoRoundOne = decRound(holder, {});
  ASSERT_EQ(twoRoundOne.size(), 1u);
  EXPECT_NE(twoRoundOne[0].getRunId(), runOne);
  decRound(aggregator, {});
  const ProtocolMessage stale = test::messageFromBytes(heAggregator, staleBytes);
  EXPECT_FALSE(aggregator.isInputMessageValidForCurrentRound(stale));
  std::vector<ProtocolMessage> out;
  EXPECT_EQ(
      errorOf<std::invalid_argument>([&] { aggregator.executeNextRound(out, {stale}); }),
      "The given message is invalid.\n Error message: The message belongs to an "
      "earlier run of this protocol (run " +
          [&] {
            std::ostringstream hex;
            hex << "0x" << std::hex << std::setw(16) << std::setfill('0') << runOne;
            return hex.str();
          }() +
          "), which a reset ended." + stale.getMetadataAsString(false));
  EXPECT_EQ(aggregator.getCurrentRound(), 2);
  EXPECT_EQ(aggregator.getRunId(), 0u);
  EXPECT_TRUE(aggregator.isRole(MP_PLAINTEXT_AGGREGATOR));
  // The run goes on with its own messages and decrypts its own input.
  const auto shareTwo = decRound(holder, {});
  decRound(aggregator, decCarry(twoRoundOne, heAggregator));
  decRound(holder, {});
  decRound(aggregator, decCarry(shareTwo, heAggregator), &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(aggregator.getOutputDoubleTensor().getFlattened(), decInput({3}, 20).getFlattened());
}

TEST(DecryptProtocol, AWholeReplayIsRefusedByTheReusedObjectAndTakenByANewOne)
{
  // Run 1 between key owners 1 (ciphertext holder) and 2 (plaintext aggregator); everything that
  // reached participant 2 is recorded as the bytes that travelled. Then the recording is replayed,
  // round by round, to participant 2's object after a reset, and to a new object on its context.
  DecryptRun run(test::multiPartySetups()[0]);
  DecryptProtocol& holder = *run.protocols[0];
  const HeContext& heAggregator = *run.contexts[1];
  const auto recorded = decEncrypt(*run.contexts[0], {3}, {4}, 1);
  holder.setPlaintextAggregatorId(2);
  run.protocols[1]->setPlaintextAggregatorId(2);
  holder.setInput(*recorded);
  const std::vector<ProtocolMessage> roundOne = decRound(holder, {});
  decRound(*run.protocols[1], {});
  const std::vector<ProtocolMessage> roundTwo = decRound(holder, {});
  decRound(*run.protocols[1], decCarry(roundOne, heAggregator));
  decRound(holder, {});
  decRound(*run.protocols[1], decCarry(roundTwo, heAggregator));
  ASSERT_EQ(run.protocols[1]->getOutputDoubleTensor().getFlattened(), decInput({3}, 1).getFlattened());

  struct Row
  {
    const char* name;
    bool reuse;
  };
  for (const Row& r : {Row{"the object of run 1, reset", true}, Row{"a new object", false}}) {
    SCOPED_TRACE(r.name);
    std::unique_ptr<DecryptProtocol> fresh;
    if (r.reuse)
      run.protocols[1]->resetProtocol();
    else
      fresh = std::make_unique<DecryptProtocol>(heAggregator);
    DecryptProtocol& target = r.reuse ? *run.protocols[1] : *fresh;
    target.setPlaintextAggregatorId(2);
    decRound(target, {});
    const std::vector<ProtocolMessage> replayedOne = decCarry(roundOne, heAggregator);
    if (r.reuse) {
      // The run it ended is refused, and nothing changes.
      EXPECT_FALSE(target.isInputMessageValidForCurrentRound(replayedOne[0]));
      std::vector<ProtocolMessage> out;
      EXPECT_NE(errorOf<std::invalid_argument>([&] {
                  target.executeNextRound(out, replayedOne);
                }).find("The message belongs to an earlier run of this protocol"),
                std::string::npos);
      EXPECT_EQ(target.getCurrentRound(), 2);
      EXPECT_EQ(target.getRunId(), 0u);
      continue;
    }
    // A new object takes the run of the first message it accepts: the whole replay goes through
    // and yields run 1's plaintext again.
    bool ok = false;
    decRound(target, replayedOne, &ok);
    EXPECT_TRUE(ok);
    decRound(target, decCarry(roundTwo, heAggregator), &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(target.getRunId(), roundOne[0].getRunId());
    EXPECT_EQ(target.getOutputDoubleTensor().getFlattened(), decInput({3}, 1).getFlattened());
  }
}

TEST(DecryptProtocol, AShareOfAnotherProtocolInstanceIsRefused)
{
  // Owners 1, 2, 3 and an outside participant 4; participant 1 holds, participant 2 aggregates.
  // Two decryptions run side by side on the same contexts, each with its own protocol objects.
  DecryptRun a(test::multiPartySetups()[1]);
  std::vector<std::unique_ptr<DecryptProtocol>> b;
  for (const auto& he : a.contexts)
    b.push_back(std::make_unique<DecryptProtocol>(*he));
  const HeContext& he = *a.contexts[0];
  const auto inputA = decEncrypt(he, {4}, {4}, 3);
  const auto inputB = decEncrypt(he, {4}, {4}, 40);
  for (std::size_t p = 0; p < 4; ++p) {
    a.protocols[p]->setPlaintextAggregatorId(2);
    b[p]->setPlaintextAggregatorId(2);
  }
  a.protocols[0]->setInput(*inputA);
  b[0]->setInput(*inputB);
  // Round 1 on every participant of both instances.
  std::vector<std::vector<ProtocolMessage>> roundOneA(4), roundOneB(4);
  for (std::size_t p = 0; p < 4; ++p) {
    roundOneA[p] = decRound(*a.protocols[p], {});
    roundOneB[p] = decRound(*b[p], {});
  }
  // Round 2: the key owners 2 and 3 take their instance's round-1 message, 1 (the holder) none.
  std::vector<std::vector<ProtocolMessage>> sharesA(4), sharesB(4);
  for (std::size_t p = 0; p < 4; ++p) {
    const bool takes = p == 1 || p == 2;
    sharesA[p] =
        decRound(*a.protocols[p], takes ? decCarry(roundOneA[0], *a.contexts[p]) : std::vector<ProtocolMessage>{});
    sharesB[p] = decRound(*b[p], takes ? decCarry(roundOneB[0], *a.contexts[p]) : std::vector<ProtocolMessage>{});
  }
  ASSERT_NE(a.protocols[1]->getRunId(), b[1]->getRunId());
  // Round 3 on the plaintext aggregator of instance a: participant 3's share of instance b is
  // refused, and the round stays.
  const HeContext& two = *a.contexts[1];
  const std::vector<ProtocolMessage> mixed = {decCarry(sharesA[0], two)[0], decCarry(sharesB[2], two)[0]};
  std::vector<ProtocolMessage> out;
  const std::string refusal = errorOf<std::invalid_argument>([&] { a.protocols[1]->executeNextRound(out, mixed); });
  EXPECT_EQ(refusal.rfind("The given message is invalid.\n Error message: The message "
                          "belongs to another run or another protocol instance (run ",
                          0),
            0u)
      << refusal;
  EXPECT_EQ(a.protocols[1]->getCurrentRound(), 3);
  // With its own instance's shares it decrypts its own input; b decrypts b's.
  bool ok = false;
  decRound(*a.protocols[1], {decCarry(sharesA[0], two)[0], decCarry(sharesA[2], two)[0]}, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(a.protocols[1]->getOutputDoubleTensor().getFlattened(), decInput({4}, 3).getFlattened());
  decRound(*b[1], {decCarry(sharesB[0], two)[0], decCarry(sharesB[2], two)[0]}, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(b[1]->getOutputDoubleTensor().getFlattened(), decInput({4}, 40).getFlattened());
}

// ExposedDecrypt opens the rebuilding of the output to the test.
struct ExposedDecrypt : MockupDecryptProtocol
{
  using AbstractDecryptProtocol::transformInputToCTileVector;
  using AbstractDecryptProtocol::transformPTileVectorToOutput;
  using MockupDecryptProtocol::MockupDecryptProtocol;
};

TEST(DecryptProtocol, TooFewPlaintextsAreRefusedPerItem)
{
  auto he = test::makeParticipantContext({1, 2}, 1, 2, 1);
  ExposedDecrypt p(*he);
  EncryptedData data(*he);
  EncryptedBatch batch(*he);
  batch.addItems({decEncrypt(*he, {5, 3}, {2, 2}, 0), decEncrypt(*he, {6}, {4}, 1)});
  data.addBatch(batch);
  p.setInput(data);
  std::vector<CTile> tiles;
  p.transformInputToCTileVector(tiles);
  ASSERT_EQ(tiles.size(), 8u);
  std::vector<PTile> plains;
  for (const CTile& t : tiles) {
    plains.emplace_back(*he);
    Encoder(*he).decrypt(plains.back(), t);
  }
  // One tile short: the second item would read past the end.
  plains.pop_back();
  EXPECT_EQ(test::assertConditionOf([&] { p.transformPTileVectorToOutput(plains); }),
            "offset + numTiles <= plaintexts.size()");
  EXPECT_TRUE(p.getOutputVectorDoubleTensorCPtr().empty());
}

TEST(DecryptProtocol, KeepsItsContextAlive)
{
  auto he = test::makeParticipantContext({1, 2}, 1, 2, 2);
  DecryptProtocol p(*he);
  CTile tile(*he);
  Encoder(*he).encodeEncrypt(tile, 2.0);
  he.reset();
  p.setPlaintextAggregatorId(2);
  p.setInput(tile);
  std::vector<ProtocolMessage> out;
  EXPECT_TRUE(p.executeNextRound(out, {}));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].getHeContext().getMultiPartyConfig().participantId, 2);
}

} // namespace
} // namespace orvane
