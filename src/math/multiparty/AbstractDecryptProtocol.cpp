/*
 * Carries a decryption input from the ciphertext holder to a flat tile list, and turns the
 * decrypted tiles back into values. The input arrives through a setInput overload or, on the
 * receiving side, from a round 1 message through loadInputFromMessages. Three flags record its
 * kind, and flattening, rebuilding and the output getters all branch on them. A plaintext is tied
 * to its item by list position alone, so transformInputToCTileVector and
 * transformPTileVectorToOutput must walk batches, items and tiles in the same order. One run takes
 * one input, and resetProtocol makes room for the next.
 */
#include "math/multiparty/AbstractDecryptProtocol.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/MultiPartyConfig.h"
#include "hebase/PTile.h"
#include "hebase/utils/AssertError.h"
#include "math/multiparty/AbstractProtocolMessage.h"
#include "math/multiparty/ProtocolMessage.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/EncryptedData.h"
#include "math/tile/PTileTensor.h"
#include "math/tile/TTEncoder.h"

#include <algorithm>
#include <stdexcept>

namespace orvane {

namespace {

// shareTile returns a tile sharing the backend ciphertext of src (no copy).
CTile shareTile(const CTile& src)
{
  CTile res(src.getHeContext());
  res.setImpl(src.getImplPtr());
  return res;
}

// appendTensorTiles appends the tensor's tiles in flat order, sharing their ciphertexts (a
// sleeping tensor's are read from its file first).
void appendTensorTiles(const CTileTensor& tensor, std::vector<CTile>& tiles)
{
  // The tensor is const, so a copy is woken instead. The recursion goes one level deep, because
  // the copy is no longer asleep, and the tiles it appends share the copy's ciphertexts after the
  // copy itself is gone.
  if (tensor.isSleeping()) {
    CTileTensor awake(tensor);
    awake.wakeup();
    appendTensorTiles(awake, tiles);
    return;
  }
  // Used tiles are counted here, and transformPTileVectorToOutput advances its offset by the same
  // count. Changing one without the other would shift the plaintexts of every later item.
  const int n = tensor.getNumUsedTiles();
  tiles.reserve(tiles.size() + static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    tiles.push_back(shareTile(tensor.getTileByFlatIndex(i)));
}

// decodeTiles decodes the plaintexts [begin, begin + count) as a tensor of the shape.
DoubleTensor decodeTiles(const HeContext& he, const TTShape& shape, const std::vector<PTile>& plaintexts,
                         std::size_t begin, std::size_t count)
{
  // The tensor factory copies its tiles: the part only shares the plaintexts.
  std::vector<PTile> part;
  // There is no range check here, so the caller must ensure that begin + count stays within
  // plaintexts. With begin 2 and count 3, entries 2, 3 and 4 are taken.
  part.reserve(count);
  for (std::size_t i = begin; i < begin + count; ++i) {
    part.emplace_back(he);
    part.back().setImpl(plaintexts[i].getImplPtr());
  }
  return TTEncoder(he).decodeDouble(PTileTensor::internalCreateFromPTileVector(he, shape, part));
}

} // namespace

AbstractDecryptProtocol::AbstractDecryptProtocol(const HeContext& he, int totalRounds)
    : AbstractProtocol(he, PROTOCOL_DECRYPT, totalRounds)
{}

AbstractDecryptProtocol::~AbstractDecryptProtocol() = default;

void AbstractDecryptProtocol::resetProtocol()
{
  // The input has to go as well as the base state, since validateNotInit would otherwise refuse
  // the next setInput.
  AbstractProtocol::resetProtocol();
  clearInputAndOutputs();
  removeAllTempRoles();
}

void AbstractDecryptProtocol::clearInputAndOutputs()
{
  // Each flag is cleared together with its pointer, because a set flag is taken as leave to
  // dereference that pointer without a null test.
  isEncryptedDataInput = false;
  encryptedDataInput.reset();
  encryptedDataOutput.clear();
  isCTileTensorInput = false;
  cTileTensorInput.reset();
  cTileTensorOutput = DoubleTensor();
  isCTileInput = false;
  cTileInput.reset();
  cTileOutput.clear();
}

// ---- Setting up a run ----

void AbstractDecryptProtocol::setPlaintextAggregatorId(int id)
{
  // A participant that was chosen before and is not now must not keep the role: it would be sent
  // the decryption shares and decrypt too.
  if (id == getMultiPartyConfig().participantId)
    addRole(MP_PLAINTEXT_AGGREGATOR);
  else
    removeRole(MP_PLAINTEXT_AGGREGATOR);
  // Stored after the role change, so an exception from addRole leaves the previous id in place.
  plaintextAggregatorId = id;
}

bool AbstractDecryptProtocol::isPlaintextAggregatorAKeyOwner() const
{
  return getMultiPartyConfig().isIdKeyOwner(plaintextAggregatorId);
}

void AbstractDecryptProtocol::validateInit() const
{
  if (!isEncryptedDataInput && !isCTileTensorInput && !isCTileInput)
    throw std::runtime_error("Input is not set.");
}

void AbstractDecryptProtocol::validateNotInit() const
{
  if (isEncryptedDataInput || isCTileTensorInput || isCTileInput)
    throw std::runtime_error("Input is already set.");
}

void AbstractDecryptProtocol::beginSetInput(const HeContext& inputContext)
{
  // Both checks come before the role is added, so a second input or one of another context leaves
  // the roles unchanged.
  validateNotInit();
  requireSameContext(getHeContext(), inputContext);
  addRole(MP_CIPHERTEXT_HOLDER);
}

void AbstractDecryptProtocol::setInput(const EncryptedData& input)
{
  beginSetInput(input.getHeContext());
  if (input.getNumBatches() == 0)
    throw std::invalid_argument("Input is empty");
  // In memory whatever the source: the batches of an input storage are read once here.
  auto copy = std::make_shared<EncryptedData>(getHeContext());
  copy->addEncryptedData(input);
  encryptedDataInput = std::move(copy);
  // The flag is set last: if copying the batches throws, the object still counts as having no
  // input.
  isEncryptedDataInput = true;
}

void AbstractDecryptProtocol::setInput(const CTileTensor& input)
{
  beginSetInput(input.getHeContext());
  // A sleeping tensor is accepted even when it does not report itself packed, as its tiles are
  // read later, in appendTensorTiles.
  if (!input.getIsPacked() && !input.isSleeping())
    throw std::invalid_argument("Input is empty");
  cTileTensorInput = std::make_shared<const CTileTensor>(input);
  isCTileTensorInput = true;
}

void AbstractDecryptProtocol::setInput(const CTile& input)
{
  beginSetInput(input.getHeContext());
  if (input.isEmpty())
    throw std::invalid_argument("Input is empty");
  cTileInput = std::make_shared<const CTile>(input);
  isCTileInput = true;
}

// ---- Outputs ----

const std::vector<std::shared_ptr<const DoubleTensor>>& AbstractDecryptProtocol::getOutputVectorDoubleTensorCPtr() const
{
  // This tests the kind of the input, not whether decryption has finished, so before the output is
  // rebuilt the caller gets an empty list rather than an error.
  if (!isEncryptedDataInput)
    throw std::runtime_error("Protocol was not "
                             "initialized with EncryptedData");
  return encryptedDataOutput;
}

DoubleTensor AbstractDecryptProtocol::getOutputDoubleTensor() const
{
  if (!isCTileTensorInput)
    throw std::runtime_error("Protocol was not initialized with CTileTensor");
  return cTileTensorOutput;
}

std::vector<double> AbstractDecryptProtocol::getOutputVectorDouble() const
{
  if (!isCTileInput)
    throw std::runtime_error("Protocol was not initialized with CTile");
  return cTileOutput;
}

// ---- Building blocks of the rounds ----

bool AbstractDecryptProtocol::executeRoundOne(std::vector<ProtocolMessage>& outputMessages,
                                              const std::vector<ProtocolMessage>& inputMessages)
{
  outputMessages.clear();
  always_assert(inputMessages.size() == 0);
  // Tested ahead of the role, so participants that hold no ciphertext also fail when the id was
  // not chosen.
  if (plaintextAggregatorId == -1)
    throw std::runtime_error("Plaintext aggregator ID is not set.");
  if (!isRole(MP_CIPHERTEXT_HOLDER))
    return true;
  validateInit();
  // The message is addressed to the round after the current one: sent in round 1, it is meant for
  // round 2.
  ProtocolMessage message(getHeContext(), getProtocolType(), MP_KEY_OWNER, getCurrentRound() + 1);
  AbstractProtocolMessage& impl = message.getImpl();
  // All three pointers are passed on, though setInput fills just one. The receiver tells the kind
  // from which of them is not null.
  impl.setEncryptedData(encryptedDataInput);
  impl.setCTileTensor(cTileTensorInput);
  impl.setCTile(cTileInput);
  outputMessages.push_back(std::move(message));
  return true;
}

void AbstractDecryptProtocol::loadInputFromMessages(const std::vector<ProtocolMessage>& inputMessages)
{
  const ProtocolMessage& message = inputMessages.at(0);
  const AbstractProtocolMessage& impl = message.getImpl();
  if (!impl.getEncryptedData() && !impl.getCTileTensor() && !impl.getCTile())
    invalidMessage(message, "The message does not contain encrypted input.");
  encryptedDataInput = impl.getEncryptedData();
  cTileTensorInput = impl.getCTileTensor();
  cTileInput = impl.getCTile();
  // The flags are derived so that exactly one is true, even if several payloads are present: a
  // message with both a tensor and a tile gives false, true, false. Input held before is replaced,
  // without a call to validateNotInit.
  isEncryptedDataInput = encryptedDataInput != nullptr;
  isCTileTensorInput = !isEncryptedDataInput && cTileTensorInput != nullptr;
  isCTileInput = !isEncryptedDataInput && !isCTileTensorInput;
}

void AbstractDecryptProtocol::transformInputToCTileVector(std::vector<CTile>& tiles) const
{
  // The list is appended to, not cleared, so the caller should pass an empty one if positions are
  // to match the plaintexts later.
  validateInit();
  if (isEncryptedDataInput) {
    for (std::size_t b = 0; b < encryptedDataInput->getNumBatches(); ++b) {
      const EncryptedBatch batch = encryptedDataInput->getBatch(b);
      for (std::size_t i = 0; i < batch.getNumItems(); ++i)
        appendTensorTiles(*batch.getItem(i), tiles);
    }
  } else if (isCTileTensorInput) {
    appendTensorTiles(*cTileTensorInput, tiles);
  } else {
    tiles.push_back(shareTile(*cTileInput));
  }
}

void AbstractDecryptProtocol::transformPTileVectorToOutput(const std::vector<PTile>& plaintexts)
{
  validateInit();
  const HeContext& he = getHeContext();
  if (isEncryptedDataInput) {
    // Decoded into a new list, taken when every item decoded.
    std::vector<std::shared_ptr<const DoubleTensor>> outputs;
    // Offset is the position of the current item's first plaintext. Items of 2 and 3 tiles start
    // at 0 and 2, and the assertion for the second needs at least 5 plaintexts.
    std::size_t offset = 0;
    for (std::size_t b = 0; b < encryptedDataInput->getNumBatches(); ++b) {
      const EncryptedBatch batch = encryptedDataInput->getBatch(b);
      for (std::size_t i = 0; i < batch.getNumItems(); ++i) {
        const CTileTensor& item = *batch.getItem(i);
        const auto numTiles = static_cast<std::size_t>(item.getNumUsedTiles());
        always_assert(offset + numTiles <= plaintexts.size());
        outputs.push_back(
            std::make_shared<const DoubleTensor>(decodeTiles(he, item.getShape(), plaintexts, offset, numTiles)));
        offset += numTiles;
      }
    }
    encryptedDataOutput.swap(outputs);
  } else if (isCTileTensorInput) {
    // A tensor is the sole item, so it takes the whole list, with no count check at this point.
    cTileTensorOutput = decodeTiles(he, cTileTensorInput->getShape(), plaintexts, 0, plaintexts.size());
  } else {
    always_assert(plaintexts.size() == 1);
    cTileOutput = Encoder(he).decodeDouble(plaintexts.front());
  }
}

} // namespace orvane
