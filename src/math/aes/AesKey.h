#pragma once

#include "hebase/utils/Saveable.h"

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace orvane {

class AesBitwiseKey;
class CTile;
class HeContext;

/// AesKey is an AES-128, -192 or -256 key in encrypted form, for decrypting AES under HE. It
/// holds either its round keys, each an AesBitwiseKey (128 bit tiles holding the round key's
/// bits in every slot) at the add-round-key chain index, or, compressed, all bits of the
/// expanded key in the slots of one ciphertext at the top chain index: bit j (least
/// significant first) of byte p of round key k in slot 128k + 8p + j. The compressed form is
/// one ciphertext to store or send instead of 1408 to 1920; loading a saved key always expands
/// it into round keys (power-of-two rotations, and one bootstrap per round key when the round
/// keys sit at the top chain index).
///
/// Saved under the class name "AesKey" (loadable through Saveable::load). The key keeps its
/// context alive as its tiles do. Plain key material appears in no message, and the working
/// copies made of it are wiped. A failed heEncrypt, uncompress or load leaves the key as it was.
class AesKey : public Saveable
{
public:
  /// An empty key: not initialised, marked compressed, key size -1.
  AesKey(const HeContext& he, Verbosity verbosity = VERBOSITY_NONE);
  ~AesKey() override;
  AesKey(const AesKey&) = delete;
  AesKey& operator=(const AesKey&) = delete;

  /// Expands a plain AES key of 16, 24 or 32 bytes and encrypts it, compressed into one
  /// ciphertext or as round keys at the add-round-key chain index. The new form replaces
  /// whatever the key held. Nothing can tell later whether the plain key is the one the client
  /// encrypts its blocks under: blocks of another key decrypt to garbage without an error (see
  /// decryptDefaultAesEncryptedBlocksUnderFhe for the check client and server run).
  /// @throws std::runtime_error "Unsupported AES key size: <bits>-bit: plain_key must hold 16,
  ///         24 or 32 bytes (AES-128, AES-192 or AES-256)"; std::invalid_argument "A compressed
  ///         AES-<bits> key needs <n> slots, and the context has <slots>: ..." for a context of
  ///         fewer slots than the compressed key's bits; both before anything changes; the
  ///         refusal of getChainIndexAtAddRoundKey for round keys on a context that cannot
  ///         bootstrap.
  void heEncrypt(const std::vector<uint8_t>& key, bool compress);

  /// Packs the bits of plain round keys (round key 0 first) into a new compressed ciphertext.
  /// @throws assert_error as encryptBits.
  void encryptCompressed(const std::vector<std::vector<uint8_t>>& roundKeys);

  /// Returns the bits of the bytes in order, each byte least significant bit first.
  static std::vector<bool> extractBits(const std::vector<uint8_t>& roundKey);

  /// Encrypts bits (0 or 1, one per slot, later slots 0) at the top chain index into a new
  /// compressed ciphertext.
  /// @throws assert_error "bits.size() <= he.slotCount()" with "bits.size()= <n> while
  ///         he.slotCount()= <slots>".
  void encryptBits(const std::vector<bool>& bits);

  /// Expands the compressed form into round keys at the add-round-key chain index, one round
  /// key after the other; the key changes only once all round keys are built.
  /// @throws std::runtime_error "AesKey.uncompress: this AES key is not compressed"; the
  ///         errors of validateLegal for a key that was never encrypted.
  void uncompress();

  /// Checks the invariants of the form held.
  /// @throws assert_error "initialized", "keySize != -1", then for a compressed key
  ///         "roundKeys.empty()", "compressedBits != nullptr", "!compressedBits->isEmpty()", for
  ///         an uncompressed one "compressedBits == nullptr", "roundKeys.size() ==
  ///         getNumRoundKeys()", "key != nullptr" and the round-key checks;
  ///         std::runtime_error "Unsupported AES key size: <bits>-bit".
  void validateLegal() const;

  /// The key must be ready to decrypt: filled, and holding round keys; then validateLegal.
  /// @throws std::invalid_argument "The AES key is empty: ..." for a key never filled, "The AES
  ///         key is compressed, and decrypts only once expanded into its round keys: ..." for a
  ///         compressed one (save and load it, or encrypt it uncompressed); validateLegal's.
  void validatePrepared() const;

  /// Returns 11, 13 or 15.
  /// @throws std::runtime_error "Unsupported AES key size: <bits>-bit".
  int getNumRoundKeys() const;

  /// Returns the chain index at which round keys meet the AES state (AesConverter's rule for
  /// the context's bootstrapping gap and minimum).
  /// @throws std::runtime_error "AesKey: round keys are placed by the context's bootstrapping,
  ///         and this context cannot bootstrap: keep the key compressed (the default) here, and
  ///         decrypt on a context of a bootstrappable requirement".
  int getChainIndexAtAddRoundKey() const;

  /// Sets the chain index of the compressed ciphertext or of every round key, after
  /// validateLegal.
  void setChainIndex(int chainIndex);
  /// Returns the chain index of the compressed ciphertext or of round key 0, after
  /// validateLegal.
  int getChainIndex() const;

  /// Returns the context.
  const HeContext& getHeContext() const { return he; }
  /// Returns the round keys (empty while compressed).
  const std::vector<std::shared_ptr<AesBitwiseKey>>& getRoundKeys() const { return roundKeys; }
  /// Returns the compressed ciphertext (null unless compressed).
  const std::shared_ptr<CTile>& getCompressedBits() const { return compressedBits; }
  /// Returns whether heEncrypt or load filled the key.
  bool isInitialized() const { return initialized; }
  /// Returns whether the key holds its compressed form.
  bool isCompressed() const { return compressed; }
  /// Returns the key size in bits (-1 while unset).
  int getKeySize() const { return keySize; }

  /// Returns the number of ciphertexts held: 128 per round key, plus 1 for the compressed
  /// form. No validation.
  int getNumUsedTiles() const;

  /// Prints nothing below VERBOSITY_REGULAR; otherwise "AES key <title>:" and "Not
  /// initialized", or the compressed ciphertext, or every round key. Validates an initialised
  /// key first.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  int getContextId() const override;
  /// Writes the body after validateLegal: initialized, compressed, key size, the round keys
  /// (count, then element bodies), whether compressed bits follow, then the complete saved
  /// ciphertext.
  /// @throws std::runtime_error "The AES key is empty: fill it with he_encrypt(plain_key) before
  ///         saving it" for a key never filled; validateLegal's.
  void saveImpl(std::ostream& stream) const override;
  /// Reads a body into a temporary key, checks it, uncompresses it when compressed and only
  /// then replaces this key.
  /// @throws std::runtime_error for more than 100000 round keys or an unsupported key size;
  ///         "AesKey.load: the saved key is damaged: ..." for a round-key count other than the
  ///         key size's (or 0), or flags that do not match what the body holds; the errors of the
  ///         element and tile loaders, validateLegal and uncompress.
  void loadImpl(std::istream& stream) override;
  std::string getClassNameImpl() const override { return "AesKey"; }

private:
  const HeContext& he;
  /// Shares the ownership of the context when it is held by a shared pointer.
  std::shared_ptr<const HeContext> heOwner;
  std::vector<std::shared_ptr<AesBitwiseKey>> roundKeys;
  std::shared_ptr<CTile> compressedBits;
  bool initialized = false;
  bool compressed = true;
  int32_t keySize = -1;
  Verbosity verbosity;

  /// Returns a new ciphertext of bits (the body of encryptBits).
  std::shared_ptr<CTile> encryptBitsAside(const std::vector<bool>& bits) const;
  /// Returns a new ciphertext of the bits of plain round keys.
  std::shared_ptr<CTile> encryptCompressedAside(const std::vector<std::vector<uint8_t>>& roundKeys) const;
  /// Returns the round keys cut out of the compressed ciphertext.
  std::vector<std::shared_ptr<AesBitwiseKey>> uncompressAside() const;
  /// Takes all fields of other.
  void takeFrom(AesKey& other);
};

} // namespace orvane
