/*
 * Evaluates AES homomorphically: blocks become tiles that hold one bit position each, with one
 * block per slot, and the steps of AesState run on them with the round keys of an AesKey. ECB
 * decryption runs the rounds backwards, while CTR decryption encrypts counters and XORs the
 * resulting keystream with the given blocks. Longer inputs are handled in batches sized by
 * slotCount(), and NumbersExtractor turns the decrypted bit tiles of each batch into numbers. The
 * constructor checks context and key and fixes the round count that later calls share.
 */
#include "math/aes/AesConverter.h"

#include "hebase/AbstractBootstrapEvaluator.h"
#include "hebase/BootstrapEvaluator.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/TimerSection.h"
#include "math/aes/AesHTable.h"
#include "math/aes/AesKey.h"
#include "math/aes/AesUtils.h"
#include "math/aes/NumbersExtractor.h"
#include "math/aes/impl/AesBitwiseKey.h"
#include "math/aes/impl/AesState.h"
#include "math/tile/TileLoop.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace orvane {

AesConverter::AesConverter(const HeContext& he, const AesKey& key, Verbosity verbosity, std::ostream& out)
    : he(he), key(key), verbosity(verbosity), out(out)
{
  if (!he.getBootstrappable())
    throw std::runtime_error("AES converter requires bootstrappable HE context: create the AES key on a context of a "
                             "bootstrappable requirement (from Python, the bootstrappable mockup)");
  requireSameContext(he, key.getHeContext());
  key.validatePrepared();
  // One key goes in before the first round, so 11 round keys make 10 rounds.
  numRounds = key.getNumRoundKeys() - 1;
  bootstrapError = he.getBootstrapEvaluator().getImpl().getMaxError();
  // Below (or without) the precision the gap-8 table needs, its reducing form is the one to run.
  reduceAfterBootstrap = shouldManuallyHandleCi() && getBootstrapGap() == 8 &&
                         !(getBootstrapPrecisionBits() >= getNeededBootstrapPrecisionBits(false));
}

// A null table is accepted and removes the one in use; there is no context to compare then.
void AesConverter::setHTable(std::shared_ptr<const AesHTable> table)
{
  if (table != nullptr)
    requireSameContext(he, table->getHeContext());
  hTable = std::move(table);
}

// Key 0 is added before the loop, keys 1 to numRounds - 1 inside it and the last key after it. As
// AES prescribes, the final round has no mixColumns. The handleCi calls are tied to their places
// between the steps, so reordering steps means rethinking them too.
AesConverter::Tiles AesConverter::encryptAesBatchEcb(const Blocks& blocks) const
{
  if (!shouldManuallyHandleCi() && !he.getAutomaticBootstrapping())
    throw std::runtime_error(
        "AES converter requires HE context with automatic bootstrapping for the given HE context: set "
        "automatic_bootstrapping in the context's requirement");
  validateBootstrapPrecision(false);
  const auto& roundKeys = key.getRoundKeys();
  AesState state(he, true, verbosity, out);
  state.heEncrypt(blocks, getCiToEncrypt());
  state.addRoundKey(*roundKeys.at(0));
  for (int r = 1; r < numRounds; ++r) {
    printStepTitle("round " + std::to_string(r));
    state.subBytes();
    handleCiAfterSubBytes(state);
    state.shiftRows();
    state.mixColumns();
    handleCiAfterMixColumns(state);
    state.addRoundKey(*roundKeys.at(static_cast<std::size_t>(r)));
    handleCiAfterAddRoundKey(state);
  }
  printStepTitle("round " + std::to_string(numRounds));
  state.subBytes();
  state.shiftRows();
  handleCiAtEnd(state);
  state.addRoundKey(*roundKeys.at(static_cast<std::size_t>(numRounds)));
  state.reduceNoise();
  return state.getFlattenedCTiles();
}

AesConverter::Tiles AesConverter::decryptAesBatchEcb(const Blocks& blocks, const NumberConfig& config) const
{
  const TimerSection timer("AesConverter::decryptAesBatchEcb");
  // Unlike encryption, this path has no handleCi calls between its round steps, and it demands
  // automatic bootstrapping whatever shouldManuallyHandleCi() says.
  if (!he.getAutomaticBootstrapping())
    throw std::runtime_error("AES decryption in ECB mode requires HE context with automatic bootstrapping: set "
                             "automatic_bootstrapping in the context's requirement");
  validateBootstrapPrecision(true);
  const auto& roundKeys = key.getRoundKeys();
  AesState state(he, false, verbosity, out);
  state.heEncrypt(blocks, -1);
  state.addRoundKey(*roundKeys.at(static_cast<std::size_t>(numRounds)));
  // Keys are taken from last to first. In AES's inverse cipher the key is added before the columns
  // are mixed, the reverse of encryption; swapping these two calls would need transformed round
  // keys.
  for (int r = numRounds - 1; r >= 1; --r) {
    printStepTitle("round " + std::to_string(r));
    state.shiftRows();
    state.subBytes();
    state.addRoundKey(*roundKeys.at(static_cast<std::size_t>(r)));
    state.mixColumns();
    state.reduceNoise();
  }
  printStepTitle("round " + std::to_string(0));
  state.shiftRows();
  state.subBytes();
  state.addRoundKey(*roundKeys.at(0));
  state.reduceNoise();
  return NumbersExtractor::extract(state.getFlattenedCTiles(), config);
}

AesConverter::DecryptedNumbers AesConverter::decryptAesEcb(const Blocks& blocks, const NumberConfig& config) const
{
  const TimerSection timer("AesConverter::decryptAesEcb");
  AesUtils::validateAesBlocks(blocks);
  if (!he.getAutomaticBootstrapping())
    throw std::runtime_error("AES decryption in ECB mode requires HE context with automatic bootstrapping: set "
                             "automatic_bootstrapping in the context's requirement");
  const auto slots = static_cast<std::size_t>(he.slotCount());
  DecryptedNumbers res;
  // The loop ends once b * slots reaches the block count: 10 blocks with 4 slots give batches 0, 1
  // and 2, and thus three results.
  for (std::size_t b = 0; b * slots < blocks.size(); ++b)
    res.push_back(decryptAesBatchEcb(getVectorBatch(blocks, b, slots), config));
  return res;
}

AesConverter::DecryptedNumbers AesConverter::decryptAesCtr(const Bytes& iv, const Blocks& blocks,
                                                           const NumberConfig& config) const
{
  const TimerSection timer("AesConverter::decryptAesCtr");
  AesUtils::validateIv(iv);
  AesUtils::validateAesBlocks(blocks);
  if (!shouldManuallyHandleCi() && !he.getAutomaticBootstrapping())
    throw std::runtime_error(
        "AES converter requires HE context with automatic bootstrapping for the given HE context: set "
        "automatic_bootstrapping in the context's requirement");
  Blocks counters;
  // All counters are made in one go, so the count runs on across batches and does not start again
  // with each one.
  AesUtils::generateCounters(counters, iv, static_cast<int>(blocks.size()), false);
  const auto slots = static_cast<std::size_t>(he.slotCount());
  DecryptedNumbers res;
  for (std::size_t b = 0; b * slots < blocks.size(); ++b) {
    const Tiles bits = doDecryptAesBatchCtr(getVectorBatch(blocks, b, slots), getVectorBatch(counters, b, slots));
    res.push_back(NumbersExtractor::extract(bits, config));
  }
  return res;
}

AesConverter::Tiles AesConverter::doDecryptAesBatchCtr(const Blocks& blocks, const Blocks& counters) const
{
  const TimerSection timer("AesConverter::doDecryptAesBatchCtr");
  AesUtils::validateAesBlocks(blocks);
  if (blocks.size() > counters.size())
    throw std::invalid_argument(std::to_string(blocks.size()) + " blocks for " + std::to_string(counters.size()) +
                                " counters");
  const Encoder encoder(he);
  Tiles stream = encryptAesBatchEcb(counters);
  const auto slots = static_cast<std::size_t>(he.slotCount());
  // Iteration i touches just tile i of stream and its own bits vector, so the iterations can run
  // in parallel.
  detail::runTileLoop(static_cast<int>(AesUtils::numBitsInAesBlock), shouldParallelize(), [&](int i) {
    // Bit i of every ciphertext block, subtracted as a plaintext: (k - c)^2 is k XOR c.
    std::vector<int> bits(slots, 0);
    const auto bit = static_cast<std::size_t>(i);
    for (std::size_t j = 0; j < blocks.size(); ++j)
      bits[j] = AesUtils::getBitAt(blocks[j][bit / 8], bit % 8, true) ? 1 : 0;
    CTile& tile = *stream[bit];
    PTile plain(he);
    // Encoding at the tile's own chain index puts both operands of the subtraction at the same
    // level.
    encoder.encode(plain, bits, tile.getChainIndex());
    tile.subPlain(plain);
    handleCiCtrMode(tile);
    // A keystream bit 0 minus a block bit 1 gives -1, which the square turns into 1; 1 minus 1
    // stays 0. A slot beyond the last block had 0 subtracted and so keeps its bit.
    tile.square();
  });
  return stream;
}

bool AesConverter::shouldParallelize() const { return he.getDefaultDevice().first != DEVICE_GPU; }

int AesConverter::getNumUsedTiles() const
{
  return key.getNumUsedTiles() + (hTable != nullptr ? hTable->getNumUsedTiles() : 0);
}

void AesConverter::printStepTitle(const std::string& title) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (verbosity >= VERBOSITY_REGULAR)
    out << std::endl;
  out << "*** Starting AES " << title << " ***" << std::endl;
}

// Works on copies and swaps them in after the whole loop, so anyone else holding the old tile
// pointers keeps the tiles as they were.
void AesConverter::bootstrapTiles(Tiles& tiles) const
{
  const BootstrapEvaluator& evaluator = he.getBootstrapEvaluator();
  const bool pairs = he.getTraits().getSupportsBootstrapReal();
  const auto n = static_cast<int>(tiles.size());
  // Sized up front, so each job can store into its own entries without a lock.
  Tiles fresh(tiles.size());
  // Rounds up for an odd count: 5 tiles make 3 jobs, which take tiles 0 and 1, then 2 and 3, then
  // 4 alone.
  const int jobs = pairs ? (n + 1) / 2 : n;
  detail::runTileLoop(jobs, shouldParallelize(), [&](int job) {
    const auto first = static_cast<std::size_t>(pairs ? 2 * job : job);
    auto a = std::make_shared<CTile>(*tiles[first]);
    if (pairs && first + 1 < tiles.size()) {
      auto b = std::make_shared<CTile>(*tiles[first + 1]);
      evaluator.bootstrapReal(*a, *b);
      fresh[first + 1] = std::move(b);
    } else {
      a->bootstrap();
    }
    fresh[first] = std::move(a);
  });
  tiles = std::move(fresh);
}

} // namespace orvane
