// GCM decryption with the encrypted tag check: GHASH under the encrypted powers of the hash
// subkey, the XOR with the encrypted E(iv), the comparison with the tag and the AND of its bits.
#include "math/aes/AesConverter.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/AssertError.h"
#include "math/aes/AesHTable.h"
#include "math/aes/AesUtils.h"
#include "math/aes/NumbersExtractor.h"
#include "math/aes/impl/AesBitwiseHTable.h"
#include "math/tile/TileLoop.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvane {

namespace {

// Returns deep copies of tiles.
AesConverter::Tiles gcmCopyTiles(const AesConverter::Tiles& tiles)
{
  AesConverter::Tiles copies;
  copies.reserve(tiles.size());
  for (const auto& t : tiles)
    copies.push_back(std::make_shared<CTile>(*t));
  return copies;
}

} // namespace

AesConverter::DecryptedNumbers AesConverter::decryptAesGcm(CTile& authResult, const Bytes& iv, const Blocks& blocks,
                                                           const Bytes& tag, const NumberConfig& config) const
{
  const TimerSection timer("AesConverter::decryptAesGcm");
  AesUtils::validateIv(iv);
  AesUtils::validateAesBlocks(blocks);
  requireSameContext(he, authResult.getHeContext());
  const std::size_t n = blocks.size();
  const auto s = static_cast<std::size_t>(he.slotCount());
  const std::size_t rem = n % s;
  if (tag.size() != AesUtils::numBytesInAesBlock)
    throw std::invalid_argument("The given tag is not of valid size. Given tag size= " + std::to_string(tag.size()) +
                                ". Expected tag size= " + std::to_string(AesUtils::numBytesInAesBlock));
  if (hTable == nullptr)
    throw std::runtime_error("H table is not set.");
  if (static_cast<std::size_t>(std::max(hTable->getSizeMaxAuthGroup(), 0)) < n)
    throw std::runtime_error("H table too small to authenticated the given number of "
                             "blocks. H table size: " +
                             std::to_string(hTable->getSizeMaxAuthGroup()) +
                             ". Given number of blocks: " + std::to_string(n));
  hTable->validateInit();
  hTable->validateLegal();
  if (!shouldManuallyHandleCi() && !he.getAutomaticBootstrapping())
    throw std::runtime_error(
        "AES converter requires HE context with automatic bootstrapping for the given HE context: set "
        "automatic_bootstrapping in the context's requirement");
  validateBootstrapPrecision(false);
  validateTagCheckPrecision();

  // Counters iv + 1 ... iv + n, then iv itself.
  Blocks counters;
  AesUtils::generateCounters(counters, iv, static_cast<int>(n), true);
  DecryptedNumbers res;
  Tiles encryptedIv;
  for (std::size_t b = 0; b * s < n; ++b) {
    const Tiles bits = doDecryptAesBatchCtr(getVectorBatch(blocks, b, s), getVectorBatch(counters, b, s));
    // In the last batch of a partial one, slot rem holds the key stream of the iv. Copied:
    // extraction bootstraps groups of bits in place, formats with groups of different depth
    // would leave them at different chain indexes.
    if (rem != 0 && (b + 1) * s >= n)
      encryptedIv = gcmCopyTiles(bits);
    res.push_back(NumbersExtractor::extract(bits, config));
  }

  printStepTitle("authentication");
  if (rem == 0)
    encryptedIv = encryptAesBatchEcb({iv});
  always_assert(encryptedIv.at(0) != nullptr);
  const int encryptedIvCi = encryptedIv[0]->getChainIndex();
  for (const std::shared_ptr<CTile>& tilePtr : encryptedIv)
    always_assert(tilePtr != nullptr && tilePtr->getChainIndex() == encryptedIvCi);
  if (encryptedIvCi == minCi())
    bootstrapTiles(encryptedIv);

  // Numbers at m (single bits straight from the key stream) would sink below it when masked.
  Tiles numbers;
  for (const Tiles& batch : res)
    numbers.insert(numbers.end(), batch.begin(), batch.end());
  detail::runTileLoop(static_cast<int>(numbers.size()), shouldParallelize(),
                      [&](int i) { handleCiCtrMode(*numbers[static_cast<std::size_t>(i)]); });

  CTile indicator(he);
  authenticateAesBlocks(indicator, blocks, tag, encryptedIv, static_cast<int>(rem), res.at(0).at(0)->getChainIndex());
  detail::runTileLoop(static_cast<int>(numbers.size()), shouldParallelize(),
                      [&](int i) { numbers[static_cast<std::size_t>(i)]->multiply(indicator); });
  if (verbosity >= VERBOSITY_REGULAR)
    out << "AES finished multiplying the AES-decrypted blocks by the authentication results, chain index: "
        << res.at(0).at(0)->getChainIndex() << std::endl;
  authResult = std::move(indicator);
  return res;
}

void AesConverter::authenticateAesBlocks(CTile& authResult, const Blocks& blocks, const Bytes& tag,
                                         const Tiles& encryptedIv, int ivSlot, int targetChainIndex) const
{
  const TimerSection timer("AesConverter::authenticateAesBlocks");
  if (hTable == nullptr)
    throw std::runtime_error("H table is not set.");
  hTable->validateInit();
  hTable->validateLegal();
  AesUtils::validateAesBlocks(blocks);
  validateTagCheckPrecision();
  requireSameContext(he, authResult.getHeContext());
  const auto s = static_cast<std::size_t>(he.slotCount());
  const std::size_t n = blocks.size();
  const std::size_t numGroups = (n + s) / s; // ceil((n + 1) / s)
  if (ivSlot < 0 || static_cast<std::size_t>(ivSlot) >= s)
    throw std::out_of_range("IV slot " + std::to_string(ivSlot) + " is outside the " + std::to_string(s) + " slots");
  if (numGroups > hTable->getHTableBatches().size())
    throw std::out_of_range(std::to_string(n + 1) + " GHASH blocks need " + std::to_string(numGroups) +
                            " H table batches, the table has " + std::to_string(hTable->getHTableBatches().size()));
  if (encryptedIv.size() < AesUtils::numBitsInAesBlock)
    throw std::out_of_range(std::to_string(encryptedIv.size()) + " IV bit tiles, 128 are needed");
  if (tag.size() < AesUtils::numBytesInAesBlock)
    throw std::out_of_range("The tag holds " + std::to_string(tag.size()) + " bytes, 16 are needed");
  const int m = minCi();

  // GHASH input: the blocks and the length block (bit length of the ciphertext; no additional
  // data), reversed so that entry k is multiplied by H^(k + 1).
  Blocks ghashInput = blocks;
  ghashInput.push_back(AesUtils::bigIntToAesBlock(static_cast<AesUtils::Uint128>(n) * AesUtils::numBitsInAesBlock));
  std::reverse(ghashInput.begin(), ghashInput.end());

  AesBitwiseHTable acc(he, VERBOSITY_NONE);
  for (std::size_t q = 0; q < numGroups; ++q) {
    AesBitwiseHTable x(*hTable->getHTableBatches()[q]);
    // A batch moved where the multiplication's bootstraps would be skipped starts afresh.
    if (!AesBitwiseHTable::acceptsGfMultAt(he, x.getChainIndex()))
      x.bootstrap();
    x.gfMultInplace(getVectorBatch(ghashInput, q, s));
    x.debugPrint("finished multiplying batch of encrypted AES blocks by the corresponding H table batch", verbosity,
                 out);
    x.rotateAndXorInplace();
    x.debugPrint("finished computing the XOR of the resulted products", verbosity, out);
    if (x.getChainIndex() <= m + 1)
      x.bootstrap();
    x.reduceNoise();
    if (q == 0) {
      acc = std::move(x);
    } else {
      if (x.getChainIndex() == m)
        x.bootstrap();
      acc.xorInplace(x);
    }
  }

  // The bitwise steps need the accumulator above m; the thresholds inside them fire at m + 2
  // only, so an accumulator at m is bootstrapped first.
  if (!AesBitwiseHTable::acceptsBitOperationAt(he, acc.getChainIndex()))
    acc.bootstrap();
  acc.xorInplace(encryptedIv);
  acc.debugPrint("finished computing the XOR of the result and the initialization vector (IV)", verbosity, out);
  if (!AesBitwiseHTable::acceptsBitOperationAt(he, acc.getChainIndex()))
    acc.bootstrap();
  acc.xnorInplace(tag);
  acc.debugPrint("finished generating indicator of whether the result and the tag are equal", verbosity, out);
  if (acc.getChainIndex() < m + 2)
    acc.bootstrap();
  acc.reduceNoise();

  // AND of the 128 bits: strides 1, 2, ..., 64; bit 2di *= bit 2di + d.
  Tiles bits = acc.getFlattenedCTiles();
  const auto numBits = static_cast<int>(AesUtils::numBitsInAesBlock);
  for (int d = 1; d < numBits; d *= 2) {
    if (bits[0]->getChainIndex() == m) {
      // The bits of the round in pair order: (0, d), (2d, 3d), ...
      Tiles round;
      for (int k = 0; k < numBits; k += d)
        round.push_back(bits[static_cast<std::size_t>(k)]);
      bootstrapTiles(round);
      for (int k = 0; k < numBits; k += d)
        bits[static_cast<std::size_t>(k)] = round[static_cast<std::size_t>(k / d)];
    }
    Tiles products(static_cast<std::size_t>((d + numBits - 1) / (2 * d)));
    detail::runTileLoop(static_cast<int>(products.size()), shouldParallelize(), [&](int i) {
      auto p = std::make_shared<CTile>(*bits[static_cast<std::size_t>(2 * d * i)]);
      p->multiply(*bits[static_cast<std::size_t>(2 * d * i + d)]);
      products[static_cast<std::size_t>(i)] = std::move(p);
    });
    for (std::size_t i = 0; i < products.size(); ++i)
      bits[2 * static_cast<std::size_t>(d) * i] = std::move(products[i]);
  }

  CTile res = *bits[0];
  if (res.getChainIndex() == m)
    res.bootstrap();
  // Spread the indicator of slot ivSlot to every slot.
  std::vector<int> mask(s, 0);
  mask[static_cast<std::size_t>(ivSlot)] = 1;
  PTile maskPlain(he);
  Encoder(he).encode(maskPlain, mask, res.getChainIndex());
  res.multiplyPlain(maskPlain);
  res.innerSum(1, static_cast<int>(s), false);
  if (res.getChainIndex() < targetChainIndex)
    res.bootstrap();
  res.setChainIndex(targetChainIndex);
  authResult = std::move(res);
}

} // namespace orvane
