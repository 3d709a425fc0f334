/*
 * Fills a round key element in one of two ways: by encrypting a plain key copied into every slot,
 * or by masking single slots out of one ciphertext and spreading each bit over all slots. Both end
 * in a packed element, least significant bit first in the encrypting case. The checks on round
 * keys and master keys read only the tile count, the packed form and the chain index.
 */
#include "math/aes/impl/AesBitwiseKey.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/utils/AssertError.h"
#include "math/aes/AesUtils.h"
#include "math/aes/AesWipe.h"
#include "math/tile/TileLoop.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace orvane {

AesBitwiseKey::AesBitwiseKey(const HeContext& he, Verbosity verbosity) : AesElement(he, verbosity, std::cout) {}

void AesBitwiseKey::heEncrypt(const std::vector<uint8_t>& key, int chainIndex)
{
  always_assert(key.size() == AesUtils::numBytesInAesRoundKey);
  std::vector<std::vector<uint8_t>> blocks(static_cast<std::size_t>(he.slotCount()), key);
  // Declared right after the copies, so it is destroyed before them and still finds their storage;
  // the caller's key stays the caller's to clear.
  const aes_detail::WipedBlocksGuard wipeBlocks(blocks);
  AesElement::heEncrypt(blocks, chainIndex, true);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare" // the assertion texts compare sizes with the int slot count

void AesBitwiseKey::initFromCompressed(const CTile& keyBits, std::size_t keySize, std::size_t startIndex,
                                       int chainIndex)
{
  always_assert(!keyBits.isEmpty());
  always_assert(keySize == AesUtils::numBitsInAesRoundKey || AesUtils::keySizeToNumRoundKeys.count(keySize) > 0);
  always_assert(startIndex + keySize <= he.slotCount());
  // Neither part may wrap the sum above.
  always_assert(startIndex <= he.slotCount() && keySize <= he.slotCount());

  const int slots = he.slotCount();
  // One masked product costs one level, so the mask starts one above the target: for chainIndex 5
  // it lies at 6. Nothing lies above the top, so there the work is done low and lifted by the
  // bootstrap below.
  const int maskChainIndex =
      chainIndex == he.getTopChainIndex() ? he.getMinChainIndexForBootstrapping() + 1 : chainIndex + 1;
  const Encoder encoder(he);
  std::vector<ByteTiles> cut(keySize / AesUtils::numBitsInByte, ByteTiles(AesUtils::numBitsInByte));
  const bool parallel = keyBits.getCurrentDevice().first != DEVICE_GPU;
  detail::runTileLoop(static_cast<int>(keySize), parallel, [&](int i) {
    // Bit i alone in its slot, then summed into every slot.
    std::vector<int> maskValues(static_cast<std::size_t>(slots), 0);
    // With startIndex 128 and i = 10 the 1 stands in slot 138, and the result lands in byte 1, bit
    // 2.
    maskValues[startIndex + static_cast<std::size_t>(i)] = 1;
    PTile mask(he);
    encoder.encode(mask, maskValues, maskChainIndex);
    auto bit = std::make_shared<CTile>(keyBits);
    bit->setChainIndex(maskChainIndex);
    bit->multiplyPlain(mask);
    bit->innerSum(1, slots, false);
    cut[static_cast<std::size_t>(i) / AesUtils::numBitsInByte][static_cast<std::size_t>(i) % AesUtils::numBitsInByte] =
        std::move(bit);
  });

  // Built aside: this element changes only once the key is complete and valid.
  AesBitwiseKey res(he, verbosity);
  res.commitPacked(std::move(cut), numBlocks, lsbFirst);
  if (res.getChainIndex() < chainIndex) {
    // A bootstrap ends at one fixed chain index, so it can only serve a target equal to that
    // index.
    always_assert(chainIndex == he.getChainIndexAfterBootstrapping());
    res.bootstrap();
  }
  res.validateRoundKey(chainIndex);
  commitPacked(std::move(res.tiles), numBlocks, lsbFirst);
}

void AesBitwiseKey::validateRoundKey(int chainIndex) const
{
  always_assert(tiles.size() == AesUtils::numBytesInAesRoundKey);
  validate(true);
  always_assert(getChainIndex() == chainIndex);
}

#pragma GCC diagnostic pop

void AesBitwiseKey::validateMasterKey() const
{
  validateMasterKeySize(static_cast<int64_t>(tiles.size() * AesUtils::numBitsInByte));
  validate(true);
}

void AesBitwiseKey::validateMasterKeySize(int64_t keySize)
{
  // The range is tested before the cast to int: 2^32 + 128 could otherwise narrow to 128 and pass
  // as a valid size.
  constexpr auto maxKeySize = static_cast<int64_t>(AesUtils::maxNumBytesInElement * AesUtils::numBitsInByte);
  if (keySize < 0 || keySize > maxKeySize || AesUtils::keySizeToNumRoundKeys.count(static_cast<int>(keySize)) == 0)
    throw std::runtime_error("Unsupported AES key size: " + std::to_string(keySize) + "-bit");
}

} // namespace orvane
