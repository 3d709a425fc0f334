// Multi-party protocols on the mockup (the only context that provides them), 8192 slots:
// - saving and loading a ProtocolMessage that carries an EncryptedData of 8 batches (one item of
//   two full tiles each), against saving and loading that EncryptedData alone: time, and size in
//   MB with the message's overhead in bytes and percent;
// - one full joint decryption of that data among 3 key owners (the ciphertext holder is key owner
//   1, the plaintext aggregator key owner 2), every message carried as saved bytes and loaded on
//   the receiver's context, after one key generation outside the timing.
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/MultiPartyConfig.h"
#include "math/multiparty/AbstractProtocolMessage.h"
#include "math/multiparty/DecryptProtocol.h"
#include "math/multiparty/InitProtocol.h"
#include "math/multiparty/ProtocolMessage.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/EncryptedData.h"
#include "math/tile/TTEncoder.h"

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace orvane;

constexpr int MPB_SLOTS = 8192;
constexpr int MPB_BATCHES = 8;
constexpr double MPB_MB = 1 << 20;

// The participants' configurations differ only in participantId; all name the same three key
// owners, initiator and aggregator, so their contexts can run one protocol together.
std::shared_ptr<HeContext> mpbContext(int participant)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(MPB_SLOTS, 3, 40, 20);
  MultiPartyConfig config;
  config.participantId = participant;
  config.keyOwnersIds = {1, 2, 3};
  config.initiatorId = 1;
  config.aggregatorId = 2;
  req.setMultiPartyConfig(config);
  return HeContext::create("Mockup_Mockup", req);
}

// Encrypts the same tensor once per batch. Its 16384 values fill two tiles of shape {8192}, so 8
// batches hold 16 full tiles. The values repeat every 1000 elements: element 8192, the first of
// the second tile, is 0.192.
std::shared_ptr<EncryptedData> mpbData(const HeContext& he)
{
  auto data = std::make_shared<EncryptedData>(he);
  DoubleTensor t(std::vector<int>{2 * MPB_SLOTS});
  for (int i = 0; i < t.size(); ++i)
    t.at(i) = (i % 1000) / 1000.0;
  for (int b = 0; b < MPB_BATCHES; ++b) {
    auto item = std::make_shared<CTileTensor>(he);
    TTEncoder(he).encodeEncrypt(*item, TTShape({MPB_SLOTS}), t);
    EncryptedBatch batch(he);
    batch.addItem(item);
    data->addBatch(batch);
  }
  return data;
}

// MpbFixture holds the participants after key generation and the data of participant 1.
struct MpbFixture
{
  // Participant p sits at index p - 1. The data is declared after the contexts, so it is destroyed
  // before this vector lets go of them.
  std::vector<std::shared_ptr<HeContext>> contexts;
  std::shared_ptr<EncryptedData> data;

  MpbFixture()
  {
    for (int p = 1; p <= 3; ++p)
      contexts.push_back(mpbContext(p));
    // One protocol per context, in the order of the contexts, because runAll uses one index for
    // both.
    std::vector<std::unique_ptr<Protocol>> init;
    for (const auto& he : contexts)
      init.push_back(std::make_unique<InitProtocol>(*he));
    runAll(init);
    // Encrypted only once key generation has run, on participant 1's context.
    data = mpbData(*contexts[0]);
  }

  // runAll runs every round, each output saved and loaded on every other participant holding its
  // destination role.
  void runAll(std::vector<std::unique_ptr<Protocol>>& protocols) const
  {
    // Messages waiting to be read, keyed by the receiver's index and the round in which it reads
    // them.
    std::map<std::pair<std::size_t, int>, std::vector<ProtocolMessage>> inbox;
    // The first protocol decides for all, so the list must not be empty and its protocols must
    // take the same number of rounds.
    while (protocols.front()->needsAnotherRound()) {
      // Outputs are collected here and delivered only after every participant has run the round.
      std::vector<std::pair<std::size_t, std::vector<ProtocolMessage>>> sent;
      for (std::size_t p = 0; p < protocols.size(); ++p) {
        std::vector<ProtocolMessage> out;
        // Read before the round runs, so that the lookup and the erase use the same key even if
        // executeNextRound advances the counter. A participant without messages gets an empty list
        // from operator[].
        const int round = protocols[p]->getCurrentRound();
        protocols[p]->executeNextRound(out, inbox[{p, round}]);
        inbox.erase({p, round});
        sent.emplace_back(p, std::move(out));
      }
      for (const auto& [source, messages] : sent)
        for (const ProtocolMessage& m : messages) {
          // Saved once per message, however many receivers load it.
          std::ostringstream bytes(std::ios::binary);
          m.save(bytes);
          for (std::size_t q = 0; q < protocols.size(); ++q)
            if (q != source && protocols[q]->isRole(m.getDestinationRole())) {
              // Built on the receiver's own context, so nothing but the saved bytes passes between
              // participants.
              ProtocolMessage received(*contexts[q]);
              std::istringstream in(bytes.str(), std::ios::binary);
              received.load(in);
              // Filed under the round the message itself names, which need not be the next one.
              inbox[{q, m.getToBeReceivedOnRound()}].push_back(std::move(received));
            }
        }
    }
  }
};

// Built on the first call, key generation included, then shared by all benchmarks of the process.
const MpbFixture& mpbFixture()
{
  static const MpbFixture fixture;
  return fixture;
}

const ProtocolMessage& mpbMessage()
{
  static const ProtocolMessage message = [] {
    ProtocolMessage m(*mpbFixture().contexts[0], PROTOCOL_DECRYPT, MP_KEY_OWNER, 2);
    m.getImpl().setEncryptedData(mpbFixture().data);
    return m;
  }();
  return message;
}

std::string mpbSaved(const Saveable& obj)
{
  std::ostringstream out(std::ios::binary);
  obj.save(out);
  return std::move(out).str();
}

// Saves both objects once more, after the timed loop. The overhead is relative to the data alone:
// 1000 bytes of data in a message of 1050 would give 50 bytes and 5 percent.
void mpbSizes(benchmark::State& state)
{
  const double data = static_cast<double>(mpbSaved(*mpbFixture().data).size());
  const double message = static_cast<double>(mpbSaved(mpbMessage()).size());
  state.counters["MB"] = message / MPB_MB;
  state.counters["dataMB"] = data / MPB_MB;
  state.counters["overheadBytes"] = message - data;
  state.counters["overheadPercent"] = 100 * (message - data) / data;
}

void saveEncryptedData(benchmark::State& state)
{
  const EncryptedData& data = *mpbFixture().data;
  for (auto _ : state)
    benchmark::DoNotOptimize(mpbSaved(data));
  state.counters["MB"] = static_cast<double>(mpbSaved(data).size()) / MPB_MB;
}

void saveProtocolMessage(benchmark::State& state)
{
  for (auto _ : state)
    benchmark::DoNotOptimize(mpbSaved(mpbMessage()));
  mpbSizes(state);
}

void loadEncryptedData(benchmark::State& state)
{
  const std::string bytes = mpbSaved(*mpbFixture().data);
  // The bytes come from participant 1 and are loaded on participant 2's context. Copying them into
  // the stream is part of the time here and in loadProtocolMessage alike.
  const HeContext& he = *mpbFixture().contexts[1];
  for (auto _ : state) {
    EncryptedData data(he);
    std::istringstream in(bytes, std::ios::binary);
    data.load(in);
    benchmark::DoNotOptimize(data.getNumBatches());
  }
  state.counters["MB"] = static_cast<double>(bytes.size()) / MPB_MB;
}

void loadProtocolMessage(benchmark::State& state)
{
  const std::string bytes = mpbSaved(mpbMessage());
  const HeContext& he = *mpbFixture().contexts[1];
  for (auto _ : state) {
    ProtocolMessage m(he);
    std::istringstream in(bytes, std::ios::binary);
    m.load(in);
    benchmark::DoNotOptimize(m.getToBeReceivedOnRound());
  }
  mpbSizes(state);
}

void jointDecryption(benchmark::State& state)
{
  const MpbFixture& f = mpbFixture();
  std::vector<std::unique_ptr<Protocol>> protocols;
  for (const auto& he : f.contexts)
    protocols.push_back(std::make_unique<DecryptProtocol>(*he));
  for (auto _ : state) {
    for (auto& p : protocols) {
      // runAll stops once the first protocol needs no further round, so protocols reused across
      // iterations must be reset before each run.
      p->resetProtocol();
      static_cast<DecryptProtocol&>(*p).setPlaintextAggregatorId(2);
    }
    // Only participant 1 supplies ciphertexts, and the result is read from participant 2, the
    // plaintext aggregator set above.
    static_cast<DecryptProtocol&>(*protocols[0]).setInput(*f.data);
    f.runAll(protocols);
    benchmark::DoNotOptimize(static_cast<DecryptProtocol&>(*protocols[1]).getOutputVectorDoubleTensorCPtr().size());
  }
}

BENCHMARK(saveEncryptedData)
    ->Name("slots=8192 / Mockup / EncryptedData(8x2 tiles) / Save")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(saveProtocolMessage)
    ->Name("slots=8192 / Mockup / ProtocolMessage(EncryptedData 8x2 tiles) / Save")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(loadEncryptedData)
    ->Name("slots=8192 / Mockup / EncryptedData(8x2 tiles) / Load")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(loadProtocolMessage)
    ->Name("slots=8192 / Mockup / ProtocolMessage(EncryptedData 8x2 tiles) / Load")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(jointDecryption)
    ->Name("slots=8192 / Mockup / DecryptProtocol(3 key owners, EncryptedData 8x2 tiles)")
    ->Unit(benchmark::kMillisecond);

} // namespace
