#pragma once

#include "math/aes/impl/AesElement.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane {

class CTile;

/// AesBitwiseKey is one encrypted AES round key: a 16-byte AesElement, least significant bit
/// first, whose bit tiles hold the round key's bit in every slot. It is either encrypted from a
/// plain round key or cut out of the compressed key ciphertext of an AesKey. Its trace goes to
/// standard output.
class AesBitwiseKey : public AesElement
{
public:
  /// An empty round key.
  AesBitwiseKey(const HeContext& he, Verbosity verbosity = VERBOSITY_NONE);

  /// Encrypts a 16-byte round key at chainIndex (-1: the top): every slot holds the key, and
  /// the element counts as many blocks as the context has slots.
  /// @throws assert_error "key.size() == AesUtils::numBytesInAesRoundKey"; the errors of
  ///         AesElement::heEncrypt.
  void heEncrypt(const std::vector<uint8_t>& key, int chainIndex);

  /// Cuts keySize bits out of a compressed key ciphertext, starting at slot startIndex: bit i
  /// is the masked product of keyBits with a plaintext holding 1 in slot startIndex + i, summed
  /// over all slots by power-of-two rotations, so every slot holds it. The products lie at
  /// chainIndex, or (for chainIndex at the top) at the minimal chain index for bootstrapping,
  /// from where one bootstrap of the element lifts them to chainIndex. The element is replaced
  /// only once everything succeeded (its block count and bit order are kept).
  /// @throws assert_error "!keyBits.isEmpty()", "keySize == AesUtils::numBitsInAesRoundKey ||
  ///         AesUtils::keySizeToNumRoundKeys.count(keySize) > 0", "startIndex + keySize <=
  ///         he.slotCount()", "chainIndex == he.getChainIndexAfterBootstrapping()", and those of
  ///         validateRoundKey (so a keySize other than 128 fails there).
  void initFromCompressed(const CTile& keyBits, std::size_t keySize, std::size_t startIndex, int chainIndex);

  /// Checks a round key: 16 bytes, packed and at chainIndex.
  /// @throws assert_error "tiles.size() == AesUtils::numBytesInAesRoundKey",
  ///         "getChainIndex() == chainIndex"; the errors of validate(true).
  void validateRoundKey(int chainIndex) const;

  /// Checks that the element is a whole AES key (16, 24 or 32 bytes) and valid.
  /// @throws std::runtime_error "Unsupported AES key size: <bits>-bit"; the errors of
  ///         validate(true).
  void validateMasterKey() const;

  /// Refuses a key size in bits that is not 128, 192 or 256.
  /// @throws std::runtime_error "Unsupported AES key size: <keySize>-bit".
  static void validateMasterKeySize(int64_t keySize);
};

} // namespace orvane
