// libFuzzer target over the messages of the multi-party protocols: a ProtocolMessage loaded from
// bytes (its form version, routing fields, run identifier and nested payloads), then handed to
// the protocols that receive such messages on a participant of two key owners: round 2 and 3 of a
// decryption on the plaintext aggregator (which takes the payload as its input, decrypts it and
// rebuilds the output) and round 2 of key generation (which adopts a context id from it).
// The first byte selects the mode: 0, the rest is a saved message as is; 1 to 6, the rest is a list
// of (position, mask) pairs flipped into a genuine saved message (empty; with a tile; with a tile
// tensor; with encrypted data; the round-1 message of a real decryption run; the round-1 message
// of a real key generation).
// Every input must end in a std::exception or a run of the protocols: no crash, no hang, no
// allocation beyond what the data carries (run with -rss_limit_mb / -malloc_limit_mb).
#include "FuzzMutation.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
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

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

using namespace orvane;

namespace {

// participant returns a new mockup context of participant id among key owners 1 and 2
// (initiator 1, aggregator 2): every one of them starts with the same context id.
std::shared_ptr<HeContext> participant(int id)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(4, 3, 20, 10);
  MultiPartyConfig config;
  config.participantId = id;
  config.keyOwnersIds = {1, 2};
  config.initiatorId = 1;
  config.aggregatorId = 2;
  req.setMultiPartyConfig(config);
  return HeContext::create("Mockup_Mockup", req);
}

const HeContext& one()
{
  static const std::shared_ptr<HeContext> he = participant(1);
  return *he;
}

const HeContext& two()
{
  static const std::shared_ptr<HeContext> he = participant(2);
  return *he;
}

std::string bytesOf(const ProtocolMessage& m)
{
  std::ostringstream out(std::ios::binary);
  m.save(out);
  return out.str();
}

// The genuine saved messages of modes 1 to 6, all sent by participant 1.
const std::vector<std::string>& genuine()
{
  static const std::vector<std::string> g = [] {
    const HeContext& he = one();
    const TTEncoder enc(he);
    DoubleTensor values({5, 3});
    std::vector<double> v(15);
    std::iota(v.begin(), v.end(), 1.0);
    values.init(v);
    auto tensor = std::make_shared<CTileTensor>(he);
    enc.encodeEncrypt(*tensor, TTShape({2, 2}), values);
    auto tile = std::make_shared<CTile>(he);
    Encoder(he).encodeEncrypt(*tile, std::vector<double>{1, 2, 3, 4});
    auto data = std::make_shared<EncryptedData>(he);
    EncryptedBatch batch(he);
    batch.addItem(tensor);
    batch.addItem(tensor);
    data->addBatch(batch);

    std::vector<std::string> res;
    ProtocolMessage empty(he, PROTOCOL_DECRYPT, MP_KEY_OWNER, 2);
    empty.getImpl().setRunId(7);
    res.push_back(bytesOf(empty));
    ProtocolMessage withTile(empty), withTensor(empty), withData(empty);
    withTile.getImpl().setCTile(tile);
    withTensor.getImpl().setCTileTensor(tensor);
    withData.getImpl().setEncryptedData(data);
    res.push_back(bytesOf(withTile));
    res.push_back(bytesOf(withTensor));
    res.push_back(bytesOf(withData));
    // Round 1 of a decryption with participant 1 as the ciphertext holder.
    DecryptProtocol holder(he);
    holder.setPlaintextAggregatorId(2);
    holder.setInput(*tensor);
    std::vector<ProtocolMessage> out;
    holder.executeNextRound(out, {});
    res.push_back(bytesOf(out.at(0)));
    // Round 1 of key generation on a copy of participant 1's context (the run changes no id yet).
    const std::shared_ptr<HeContext> initiatorContext = participant(1);
    InitProtocol initiator(*initiatorContext);
    initiator.executeNextRound(out, {});
    res.push_back(bytesOf(out.at(0)));
    return res;
  }();
  return g;
}

// decryptWith runs a decryption on participant 2, the plaintext aggregator, with the message as
// the input of its round 2 and, in round 3, participant 1's share of the same run.
void decryptWith(const ProtocolMessage& m)
{
  DecryptProtocol p(two());
  p.setPlaintextAggregatorId(2);
  std::vector<ProtocolMessage> out;
  p.executeNextRound(out, {});
  p.isInputMessageValidForCurrentRound(m);
  try {
    p.executeNextRound(out, {m});
  } catch (const std::exception&) {
    return;
  }
  ProtocolMessage share(one(), PROTOCOL_DECRYPT, MP_PLAINTEXT_AGGREGATOR, 3);
  share.getImpl().setRunId(p.getRunId());
  std::istringstream in(bytesOf(share), std::ios::binary);
  ProtocolMessage received(two());
  received.load(in);
  if (p.executeNextRound(out, {received})) {
    try {
      p.getOutputVectorDouble();
    } catch (const std::exception&) {}
    try {
      p.getOutputDoubleTensor();
    } catch (const std::exception&) {}
    try {
      p.getOutputVectorDoubleTensorCPtr();
    } catch (const std::exception&) {}
  }
}

// initWith runs round 2 of key generation on a fresh participant 2 with the message as its input.
void initWith(const std::string& bytes)
{
  const std::shared_ptr<HeContext> he = participant(2);
  InitProtocol p(*he);
  std::vector<ProtocolMessage> out;
  p.executeNextRound(out, {});
  std::istringstream in(bytes, std::ios::binary);
  ProtocolMessage m(*he);
  m.load(in);
  p.executeNextRound(out, {m});
}

void loadAndUse(const std::string& bytes)
{
  try {
    std::istringstream in(bytes, std::ios::binary);
    ProtocolMessage m(two());
    m.load(in);
    m.getMetadataAsString(true);
    std::ostringstream sink;
    m.debugPrint("fuzz", VERBOSITY_REGULAR, sink);
    const ProtocolMessage copy(m);
    bytesOf(copy);
    decryptWith(m);
  } catch (const std::exception&) {}
  try {
    initWith(bytes);
  } catch (const std::exception&) {}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0)
    return 0;
  const int mode = data[0] % 7;
  if (mode == 0) {
    loadAndUse(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    return 0;
  }
  const std::string bytes = orvane::fuzz::flipped(genuine()[mode - 1], data, size);
  loadAndUse(bytes);
  return 0;
}
