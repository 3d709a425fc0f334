#pragma once

#include "hebase/utils/Printable.h"

#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

class AesHTable;
class AesKey;
class AesState;
class CTile;
class HeContext;
class NumberConfig;

/// AesConverter decrypts AES ciphertexts under homomorphic encryption (transciphering): the
/// server holds the AES key only as an AesKey and runs AES bit-sliced, one tile per bit of the
/// state and one AES block per slot, so a batch of slotCount blocks costs one run. ECB runs the
/// inverse cipher on the ciphertext; CTR runs the forward cipher on the counter blocks and XORs
/// the known ciphertext bits in; GCM adds an encrypted GHASH tag check whose encrypted result (1
/// or 0 in every slot) multiplies every decrypted number. The decrypted bits become encrypted
/// numbers at once (NumbersExtractor).
///
/// ECB and CTR cannot tell a wrong key or IV: blocks encrypted under another AES key, or under
/// another well-formed IV, decrypt without an error to numbers that are garbage (values near 1e9
/// for 32-bit integers). Only GCM's tag check detects it, under encryption. See
/// decryptDefaultAesEncryptedBlocksUnderFhe for the check a client and a server run before data.
///
/// Chain indexes: with m the context's minimal chain index for bootstrapping and g the
/// bootstrapping gap (the chain index after bootstrapping minus m), gaps 5 to 13 follow the
/// converter's own policy of bootstraps, level drops and noise reductions round by round; other
/// gaps, and the inverse cipher, need a context that bootstraps automatically.
///
/// Bootstrap precision: every bootstrap adds an error to the bits, which the XORs and products
/// of the following steps amplify until a noise reduction (3b^2 - 2b^3) pulls the bits back to 0
/// and 1. The converter reads the largest error a bootstrap adds from the context's bootstrap
/// evaluator (exact on the simulating contexts, measured on the engine) and runs a cipher only
/// where that precision suffices for its noise reductions: the policy of gap 8 adds a noise
/// reduction after every bootstrap when its table alone would need more precision; anything
/// else short of precision is refused, naming the measured precision and the one needed.
///
/// Decrypted numbers: one entry per batch, each holding one tile per number of a block (128 /
/// bits per number); slot s of number v of batch b is number v of block b * slotCount + s. Slots
/// beyond the last block hold no meaningful value.
///
/// The converter keeps references to the context and the key, which must outlive it. All
/// operations but setHTable are const, validate their inputs before any HE work, keep no state
/// and write their outputs only once they succeeded.
class AesConverter
{
public:
  /// Plain bytes; a list of 16-byte blocks.
  using Bytes = std::vector<uint8_t>;
  using Blocks = std::vector<Bytes>;
  /// Bit or number tiles.
  using Tiles = std::vector<std::shared_ptr<CTile>>;
  /// One list of number tiles per batch.
  using DecryptedNumbers = std::vector<Tiles>;

  /// A converter for the context and an encrypted key on it. Reads the context's bootstrap
  /// precision (AbstractBootstrapEvaluator::getMaxError; the engine measures it on the first
  /// call) and, for gap 8 below the precision its table needs, chooses the policy with a noise
  /// reduction after every bootstrap.
  /// @throws std::runtime_error "AES converter requires bootstrappable HE context";
  ///         std::invalid_argument "operand belongs to another context" for a key of another
  ///         context; the failure of AesKey::validatePrepared for a key without round keys; what
  ///         measuring the precision throws.
  AesConverter(const HeContext& he, const AesKey& key, Verbosity verbosity = VERBOSITY_NONE,
               std::ostream& out = std::cout);

  /// Stores the GHASH table that decryptAesGcm needs, replacing any earlier one (null: none).
  /// @throws std::invalid_argument "operand belongs to another context".
  void setHTable(std::shared_ptr<const AesHTable> table);
  /// Returns whether a GHASH table is stored.
  bool isHTableSet() const { return hTable != nullptr; }

  /// Runs the forward cipher on one batch of 1 to slotCount blocks; returns the 128 bit tiles.
  /// @throws std::runtime_error "AES converter requires HE context with automatic bootstrapping
  ///         for the given HE context" for a gap outside 5..13 without automatic bootstrapping;
  ///         then the refusal of a bootstrap precision short of the policy
  ///         (getNeededBootstrapPrecisionBits); the errors of AesState::heEncrypt for the blocks.
  Tiles encryptAesBatchEcb(const Blocks& blocks) const;

  /// Runs the inverse cipher on one batch and returns its numbers.
  /// @throws std::runtime_error "AES decryption in ECB mode requires HE context with automatic
  ///         bootstrapping"; then the refusal of a bootstrap precision short of the inverse cipher
  ///         (getNeededBootstrapPrecisionBits); the errors of AesState::heEncrypt and
  ///         NumbersExtractor::extract.
  Tiles decryptAesBatchEcb(const Blocks& blocks, const NumberConfig& config) const;

  /// Decrypts any number of blocks in ECB mode, batch by batch.
  /// @throws the errors of AesUtils::validateAesBlocks, then those of decryptAesBatchEcb.
  DecryptedNumbers decryptAesEcb(const Blocks& blocks, const NumberConfig& config) const;

  /// Decrypts blocks in CTR mode: block j is XORed with the encryption of the counter iv + j
  /// (the whole 128-bit block counts, big-endian).
  /// @throws the errors of AesUtils::validateIv and validateAesBlocks, then those of
  ///         encryptAesBatchEcb and NumbersExtractor::extract.
  DecryptedNumbers decryptAesCtr(const Bytes& iv, const Blocks& blocks, const NumberConfig& config) const;

  /// Returns the 128 decrypted bit tiles of one CTR batch: the key stream of the counters with
  /// the ciphertext bits subtracted as a plaintext, then squared; slots of counters without a
  /// block keep the key-stream bit.
  /// @throws std::invalid_argument for more blocks than counters, and the errors of
  ///         AesUtils::validateAesBlocks and encryptAesBatchEcb.
  Tiles doDecryptAesBatchCtr(const Blocks& blocks, const Blocks& counters) const;

  /// Decrypts blocks in GCM mode (no additional data; iv is the pre-counter block, ending in
  /// 00 00 00 01) and checks the tag under encryption: authResult receives 1 in every slot when
  /// the tag matches and 0 otherwise, and every number is multiplied by it.
  /// @throws the errors of validateIv and validateAesBlocks; std::invalid_argument "The given tag
  ///         is not of valid size. Given tag size= <n>. Expected tag size= 16";
  ///         std::runtime_error "H table is not set.", then
  ///         "H table too small to authenticated the given number
  ///         of blocks. H table size: <m>. Given number of blocks: <n>"; the refusals of a
  ///         bootstrap precision short of the forward cipher or of the tag check
  ///         (getNeededBootstrapPrecisionBits), before any HE work; those of the steps.
  DecryptedNumbers decryptAesGcm(CTile& authResult, const Bytes& iv, const Blocks& blocks, const Bytes& tag,
                                 const NumberConfig& config) const;

  /// The encrypted tag check: GHASH of the blocks and the length block under the encrypted
  /// powers of H, XORed with the encrypted E(iv) (in slot ivSlot of encryptedIv), compared with
  /// tag; authResult receives the indicator in every slot, at targetChainIndex.
  /// @throws std::runtime_error "H table is not set.";
  ///         assert_error "initialized" and those of AesHTable::validateLegal; std::out_of_range
  ///         for an ivSlot outside the slots, a table with too few batches, fewer than 128 IV
  ///         tiles or a tag shorter than 16 bytes; the errors of validateAesBlocks; then the
  ///         refusal of a bootstrap precision short of the tag check.
  void authenticateAesBlocks(CTile& authResult, const Blocks& blocks, const Bytes& tag, const Tiles& encryptedIv,
                             int ivSlot, int targetChainIndex) const;

  /// Returns the bootstrap precision read at construction, in bits: -log2 of the largest error a
  /// bootstrap adds; infinity for an exact bootstrap, NaN when the evaluator cannot tell.
  double getBootstrapPrecisionBits() const;
  /// Returns whether the policy adds a noise reduction after every bootstrap (gap 8 with a
  /// bootstrap precision below what its table needs).
  bool getReducesAfterEveryBootstrap() const { return reduceAfterBootstrap; }
  /// Returns the least bootstrap precision, in bits, that the inverse cipher (inverse) or the
  /// forward cipher needs on this context with the noise reductions it runs: with automatic
  /// bootstrapping 18 (inverse: a reduction every round) or 41 (forward: no reduction before the
  /// end); under the policy 10, 12, 12, 12, 8, 8, 8, 9, 20 for gaps 5 .. 13, and 6 for gap 8 with
  /// a reduction after every bootstrap. Each is the least precision at which every bit of an
  /// AES-128 batch decrypted within 1/8 of its value on a mockup whose bootstraps add errors of
  /// that size (independent per slot, or a shift of the whole tile as the engine's sine makes).
  /// A cipher run short of it is refused before any HE work with std::runtime_error "AES
  /// converter: the bootstrap precision of this context, <p> bits, is below the <n> bits that
  /// <what> needs" (p with two decimals), or "AES converter: the bootstrap precision of this
  /// context is unknown; <what> needs <n> bits"; what is "the inverse cipher with automatic
  /// bootstrapping", "the forward cipher with automatic bootstrapping", "the chain-index policy of
  /// gap <g>" (followed by " with a noise reduction after every bootstrap" for the reducing form)
  /// or "the GCM tag check".
  int getNeededBootstrapPrecisionBits(bool inverse) const;
  /// Returns the least bootstrap precision, in bits, that the GCM tag check needs (23): its
  /// GHASH, comparison and AND of 128 bits bootstrap and multiply with few noise reductions, and
  /// short of it a genuine message is rejected (or the result is no number). Measured as the
  /// figures above, for the largest policy gap (the least, gap 5, needs 13).
  static int getNeededBootstrapPrecisionBitsForTagCheck();

  /// Returns whether the converter's policy handles chain indexes: 5 <= gap <= 13.
  bool shouldManuallyHandleCi() const;
  /// Returns the bootstrapping gap: chain index after bootstrapping minus m.
  int getBootstrapGap() const;
  /// Returns chainIndex - m >= margin.
  bool isAboveMinBsCi(int chainIndex, int margin) const;
  /// Returns the chain index at which the state is encrypted: the chain index of round key 0
  /// without manual handling; with it m + 8 or m + 7 for gap 8, m + 10 for gaps 12 and 13 with
  /// the round keys 10 levels above m, m + 4 for keys fewer than 7 levels above it, else m plus
  /// 4, 7, 7, 4, 4, 4, 7, 7 for gaps 5, 6, 7, 9 .. 13.
  /// @throws assert_error "isAboveMinBsCi(keyCi, 7)" (gap 8) or "isAboveMinBsCi(keyCi, 4)" for
  ///         round keys too low.
  int getCiToEncrypt() const;
  /// The policy steps after subBytes, mixColumns and addRoundKey (nothing without manual
  /// handling). With a noise reduction after every bootstrap, the gap-8 steps that bootstrap
  /// without one reduce right after it (in place of the level drop after subBytes).
  void handleCiAfterSubBytes(AesState& state) const;
  void handleCiAfterMixColumns(AesState& state) const;
  void handleCiAfterAddRoundKey(AesState& state) const;
  /// With manual handling, bootstraps the state (before the last addRoundKey).
  void handleCiAtEnd(AesState& state) const;
  /// With manual handling, bootstraps a tile at m.
  void handleCiCtrMode(CTile& tile) const;

  /// Returns the chain index at which the round keys meet the state (the add-round-key chain
  /// index) on a context whose bootstrapping lands gap levels above its minimal chain index
  /// for bootstrapping: that minimum plus 4, 4, 4, 8, 4, 4, 4, 10, 10 for a gap of 5 .. 13, the
  /// gaps the converter's chain-index policy handles; the minimum plus the gap (the chain index
  /// after bootstrapping) for any other gap, where automatic bootstrapping takes over.
  /// @param gap                           Chain index after bootstrapping minus the minimum.
  /// @param minChainIndexForBootstrapping The context's minimal chain index for bootstrapping.
  static int getChainIndexAtAddRoundKey(int gap, int minChainIndexForBootstrapping);

  /// Returns false when the context's default device is a GPU.
  bool shouldParallelize() const;
  /// Returns the tiles of the key plus those of the GHASH table when one is stored.
  int getNumUsedTiles() const;
  /// Writes "*** Starting AES <title> ***" (after an empty line from VERBOSITY_REGULAR on);
  /// nothing at VERBOSITY_NONE.
  void printStepTitle(const std::string& title) const;

private:
  const HeContext& he;
  const AesKey& key;
  std::shared_ptr<const AesHTable> hTable;
  int numRounds = -1;
  Verbosity verbosity;
  std::ostream& out;
  /// Largest error a bootstrap adds (std::nullopt: unknown), from the context's evaluator.
  std::optional<double> bootstrapError;
  /// The gap-8 policy reduces the noise after every bootstrap.
  bool reduceAfterBootstrap = false;

  /// Returns m.
  int minCi() const;
  /// Refuse a bootstrap precision below getNeededBootstrapPrecisionBits(inverse), below the tag
  /// check's, or below needed bits, which what needs (texts at getNeededBootstrapPrecisionBits).
  void validateBootstrapPrecision(bool inverse) const;
  void validateTagCheckPrecision() const;
  void requireBootstrapPrecision(int needed, const std::string& what) const;
  /// Bootstraps every tile of the list once, entries 2k and 2k + 1 together when the scheme can
  /// bootstrap two at once, in a parallel loop; the entries are replaced by new tiles only after
  /// every bootstrap succeeded.
  void bootstrapTiles(Tiles& tiles) const;
};

} // namespace orvane
