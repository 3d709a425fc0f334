/*
 * Encrypts an expanded AES key in one of two forms, converts the compressed form into round keys,
 * and saves and loads either. The flag compressed says which of roundKeys and compressedBits is in
 * use, and validateLegal requires the other to be empty or null. heEncrypt, uncompress and
 * loadImpl build the new form through helpers or a temporary key before they touch the members. A
 * key is ready for decryption only in round-key form, which validatePrepared checks; loadImpl
 * produces that form from both kinds of saved body.
 */
#include "math/aes/AesKey.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/aes/AesConverter.h"
#include "math/aes/AesUtils.h"
#include "math/aes/AesWipe.h"
#include "math/aes/impl/AesBitwiseKey.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvane {

namespace {

// The most round keys a saved key may announce (more are refused before anything is read).
constexpr std::size_t MAX_SAVED_ROUND_KEYS = 100000;

// The loader gets a stream whose header is already consumed, so it creates an empty key on the
// given context and lets loadAfterLoadingHeader read the body.
const bool aesKeyLoaderRegistered = Saveable::internalRegisterSaveable(
    "AesKey", [](const HeContext& he, const SaveableHeader& header, std::istream& stream) {
      auto key = std::make_shared<AesKey>(he, VERBOSITY_NONE);
      key->loadAfterLoadingHeader(stream, header);
      return std::static_pointer_cast<Saveable>(key);
    });

} // namespace

AesKey::AesKey(const HeContext& he, Verbosity verbosity) : he(he), heOwner(he.getSharedOwner()), verbosity(verbosity) {}

AesKey::~AesKey() = default;

void AesKey::heEncrypt(const std::vector<uint8_t>& key, bool compress)
{
  const auto newKeySize = static_cast<int64_t>(key.size() * AesUtils::numBitsInByte);
  if (AesUtils::keySizeToNumRoundKeys.count(static_cast<int>(newKeySize)) == 0)
    throw std::runtime_error("Unsupported AES key size: " + std::to_string(newKeySize) +
                             "-bit: plain_key must hold 16, 24 or 32 bytes (AES-128, AES-192 or AES-256)");
  // The expanded key takes 11 x 128 = 1408, 13 x 128 = 1664 or 15 x 128 = 1920 bits, one slot
  // each. A context of 1024 slots therefore refuses all three sizes in compressed form, and one of
  // 2048 slots fits them all.
  const std::size_t bits =
      AesUtils::keySizeToNumRoundKeys.at(static_cast<int>(newKeySize)) * AesUtils::numBitsInAesRoundKey;
  if (compress && bits > static_cast<std::size_t>(he.slotCount()))
    throw std::invalid_argument("A compressed AES-" + std::to_string(newKeySize) + " key needs " +
                                std::to_string(bits) + " slots, and the context has " + std::to_string(he.slotCount()) +
                                ": encrypt it with compress=False, or on a context of 2048 slots or more");
  std::vector<std::vector<uint8_t>> plainRoundKeys = AesUtils::expandPlain(key);
  // Declared after plainRoundKeys, so it is destroyed first and acts while the round keys are
  // still allocated, whether the method returns or throws.
  const aes_detail::WipedBlocksGuard wipeRoundKeys(plainRoundKeys);

  // The new form is built aside and replaces both forms only once complete.
  std::shared_ptr<CTile> newCompressedBits;
  std::vector<std::shared_ptr<AesBitwiseKey>> newRoundKeys;
  if (compress) {
    newCompressedBits = encryptCompressedAside(plainRoundKeys);
  } else {
    // Only this branch needs a context that can bootstrap. The index is fetched before the first
    // round key is encrypted, so an unsuitable context fails early, while the compressed form can
    // be made on it.
    const int chainIndex = getChainIndexAtAddRoundKey();
    for (const std::vector<uint8_t>& roundKey : plainRoundKeys) {
      auto encrypted = std::make_shared<AesBitwiseKey>(he, verbosity);
      encrypted->heEncrypt(roundKey, chainIndex);
      newRoundKeys.push_back(std::move(encrypted));
    }
  }
  // One of the two new forms is empty or null, so assigning both drops whatever form the key held
  // before and keeps the exclusivity that validateLegal checks.
  roundKeys = std::move(newRoundKeys);
  compressedBits = std::move(newCompressedBits);
  keySize = static_cast<int32_t>(newKeySize);
  initialized = true;
  compressed = compress;
}

std::vector<bool> AesKey::extractBits(const std::vector<uint8_t>& roundKey)
{
  std::vector<bool> bits;
  bits.reserve(roundKey.size() * AesUtils::numBitsInByte);
  for (uint8_t byte : roundKey)
    for (std::size_t j = 0; j < AesUtils::numBitsInByte; ++j)
      bits.push_back(AesUtils::getBitAt(byte, j, true));
  return bits;
}

std::shared_ptr<CTile> AesKey::encryptCompressedAside(const std::vector<std::vector<uint8_t>>& plainRoundKeys) const
{
  std::vector<bool> bits;
  for (const std::vector<uint8_t>& roundKey : plainRoundKeys) {
    std::vector<bool> keyBits = extractBits(roundKey);
    // Appending in round-key order puts round key k at bit 128k. Bit 1 of byte 3 of round key 2
    // lands at 256 + 24 + 1 = 281.
    bits.insert(bits.end(), keyBits.begin(), keyBits.end());
    std::fill(keyBits.begin(), keyBits.end(), false);
  }
  std::shared_ptr<CTile> res;
  try {
    res = encryptBitsAside(bits);
  } catch (...) {
    std::fill(bits.begin(), bits.end(), false);
    throw;
  }
  std::fill(bits.begin(), bits.end(), false);
  return res;
}

void AesKey::encryptCompressed(const std::vector<std::vector<uint8_t>>& plainRoundKeys)
{
  compressedBits = encryptCompressedAside(plainRoundKeys);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare" // the assertion texts compare sizes with int counts

std::shared_ptr<CTile> AesKey::encryptBitsAside(const std::vector<bool>& bits) const
{
  // The transform below writes one value per bit into a vector of slotCount entries, so a longer
  // input would run past its end.
  always_assert_msg(bits.size() <= he.slotCount(), "bits.size()= " + std::to_string(bits.size()) +
                                                       " while he.slotCount()= " + std::to_string(he.slotCount()));
  // Every slot starts at 0, so the slots after the last bit are encrypted as 0: an AES-128 key on
  // 2048 slots leaves slots 1408 to 2047 at 0.
  std::vector<int> values(static_cast<std::size_t>(he.slotCount()), 0);
  const aes_detail::WipedVectorGuard<int> wipeValues(values);
  std::transform(bits.begin(), bits.end(), values.begin(), [](bool b) { return b ? 1 : 0; });
  auto res = std::make_shared<CTile>(he);
  Encoder(he).encodeEncrypt(*res, values, -1);
  return res;
}

void AesKey::encryptBits(const std::vector<bool>& bits) { compressedBits = encryptBitsAside(bits); }

std::vector<std::shared_ptr<AesBitwiseKey>> AesKey::uncompressAside() const
{
  const int chainIndex = getChainIndexAtAddRoundKey();
  const int numRoundKeys = getNumRoundKeys();
  std::vector<std::shared_ptr<AesBitwiseKey>> res;
  for (int k = 0; k < numRoundKeys; ++k) {
    auto key = std::make_shared<AesBitwiseKey>(he, VERBOSITY_NONE);
    // Each round key is a window of 128 slots starting at 128k, so round key 1 comes from slots
    // 128 to 255. The windows match the order in which encryptCompressedAside appended the bits.
    key->initFromCompressed(*compressedBits, AesUtils::numBitsInAesRoundKey,
                            AesUtils::numBitsInAesRoundKey * static_cast<std::size_t>(k), chainIndex);
    res.push_back(std::move(key));
  }
  return res;
}

void AesKey::uncompress()
{
  if (!compressed)
    throw std::runtime_error("AesKey.uncompress: this AES key is not compressed");
  // A new key is marked compressed, so it passes the test above; the check of initialized in here
  // is what stops a key that was never filled.
  validateLegal();
  std::vector<std::shared_ptr<AesBitwiseKey>> newRoundKeys = uncompressAside();
  roundKeys = std::move(newRoundKeys);
  // The ciphertext and the flag have to change together with roundKeys, because validateLegal
  // rejects an uncompressed key that still has compressed bits.
  compressedBits.reset();
  compressed = false;
  validateLegal();
}

void AesKey::validateLegal() const
{
  always_assert(initialized);
  always_assert(keySize != -1);
  // A compressed key is checked without asking for the add-round-key chain index, so it stays
  // legal on a context that cannot bootstrap. The checks below do ask for it and throw on such a
  // context.
  if (compressed) {
    always_assert(roundKeys.empty());
    always_assert(compressedBits != nullptr);
    always_assert(!compressedBits->isEmpty());
    return;
  }
  always_assert(compressedBits == nullptr);
  always_assert(roundKeys.size() == getNumRoundKeys());
  const int chainIndex = getChainIndexAtAddRoundKey();
  for (const std::shared_ptr<AesBitwiseKey>& key : roundKeys) {
    always_assert(key != nullptr);
    key->validateRoundKey(chainIndex);
  }
}

#pragma GCC diagnostic pop

void AesKey::validatePrepared() const
{
  // This test must come first: an empty key also has compressed set, and would otherwise be
  // reported as a compressed one.
  if (!initialized)
    throw std::invalid_argument(
        "The AES key is empty: fill it with he_encrypt(plain_key) or load a saved key before decrypting");
  if (compressed)
    throw std::invalid_argument("The AES key is compressed, and decrypts only once expanded into its round keys: save "
                                "and load it (loading expands it, as a server receives it), or encrypt it with "
                                "compress=False");
  validateLegal();
}

int AesKey::getNumRoundKeys() const
{
  // Checking first turns an unset size of -1, or a damaged one, into the unsupported-size error
  // instead of an out_of_range from the map lookup.
  AesBitwiseKey::validateMasterKeySize(keySize);
  return AesUtils::keySizeToNumRoundKeys.at(keySize);
}

int AesKey::getChainIndexAtAddRoundKey() const
{
  if (!he.getBootstrappable())
    throw std::runtime_error(
        "AesKey: round keys are placed by the context's bootstrapping, and this context cannot bootstrap: keep "
        "the key compressed (the default) here, and decrypt on a context of a bootstrappable requirement");
  const int minChainIndex = he.getMinChainIndexForBootstrapping();
  // The first argument is the gap between the index after bootstrapping and the minimum index for
  // it: with 10 and 2, the rule receives a gap of 8 and a minimum of 2.
  return AesConverter::getChainIndexAtAddRoundKey(he.getChainIndexAfterBootstrapping() - minChainIndex, minChainIndex);
}

void AesKey::setChainIndex(int chainIndex)
{
  validateLegal();
  if (compressed) {
    compressedBits->setChainIndex(chainIndex);
    return;
  }
  for (const std::shared_ptr<AesBitwiseKey>& key : roundKeys)
    key->setChainIndex(chainIndex);
}

int AesKey::getChainIndex() const
{
  validateLegal();
  // Index 0 exists here, since validateLegal has just required the full count of round keys for an
  // uncompressed key.
  return compressed ? compressedBits->getChainIndex() : roundKeys[0]->getChainIndex();
}

int AesKey::getNumUsedTiles() const
{
  // Nothing is validated here, so an empty key must avoid roundKeys[0] and counts 0. An AES-192
  // key in round-key form counts 13 x 128 = 1664, and a compressed one counts 1.
  const int perRoundKey = roundKeys.empty() ? 0 : roundKeys[0]->getNumUsedTiles();
  return static_cast<int>(roundKeys.size()) * perRoundKey + (compressedBits != nullptr ? 1 : 0);
}

void AesKey::debugPrint(const std::string& title, Verbosity v, std::ostream& os) const
{
  // validateLegal asserts initialized, so an empty key skips it and can still be printed as not
  // initialised.
  if (initialized)
    validateLegal();
  if (v < VERBOSITY_REGULAR)
    return;
  os << "AES key " << title << ":" << '\n';
  if (!initialized) {
    os << "Not initialized" << '\n';
    return;
  }
  if (compressed) {
    compressedBits->debugPrint("compressed bits", v, os);
    return;
  }
  for (std::size_t k = 0; k < roundKeys.size(); ++k)
    roundKeys[k]->debugPrint("round key #" + std::to_string(k), v, os);
}

int AesKey::getContextId() const { return he.getContextId(); }

void AesKey::saveImpl(std::ostream& stream) const
{
  // An empty key is a caller's mistake (an AesKey made and saved before he_encrypt), not a broken key.
  if (!initialized)
    throw std::runtime_error("The AES key is empty: fill it with he_encrypt(plain_key) before saving it");
  validateLegal();
  // loadImpl reads these fields in the same order, so the two must change together. A compressed
  // key writes a count of 0, then true and its ciphertext; an uncompressed one writes its round
  // keys, then false.
  BinIoUtils::writeBool(stream, initialized);
  BinIoUtils::writeBool(stream, compressed);
  BinIoUtils::writeInt32(stream, keySize);
  BinIoUtils::writeSizeT(stream, roundKeys.size());
  for (const std::shared_ptr<AesBitwiseKey>& key : roundKeys)
    key->save(stream);
  BinIoUtils::writeBool(stream, compressedBits != nullptr);
  if (compressedBits != nullptr)
    compressedBits->save(stream);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare" // the assertion text compares the read count with an int

void AesKey::loadImpl(std::istream& stream)
{
  AesKey loaded(he, verbosity);
  loaded.initialized = BinIoUtils::readBool(stream);
  loaded.compressed = BinIoUtils::readBool(stream);
  loaded.keySize = BinIoUtils::readInt32(stream);
  // The limit bounds the count before the key size is known to be valid; the exact count for that
  // size is compared below, still before any round key is read.
  const std::size_t numRoundKeys = BinIoUtils::readSizeTChecked(stream, MAX_SAVED_ROUND_KEYS);
  AesBitwiseKey::validateMasterKeySize(loaded.keySize);
  const std::string damaged = "AesKey.load: the saved key is damaged: ";
  // A count of 0 passes for now because a compressed body has no round keys; the flag test further
  // down decides whether 0 was right. A count of 12 for AES-128 fails here, where 11 is expected.
  if (numRoundKeys != 0 && numRoundKeys != static_cast<std::size_t>(loaded.getNumRoundKeys()))
    throw std::runtime_error(damaged + "it holds " + std::to_string(numRoundKeys) + " round keys, where an AES-" +
                             std::to_string(loaded.keySize) + " key has " + std::to_string(loaded.getNumRoundKeys()));
  for (std::size_t k = 0; k < numRoundKeys; ++k) {
    auto key = std::make_shared<AesBitwiseKey>(he, verbosity);
    key->load(stream);
    loaded.roundKeys.push_back(std::move(key));
  }
  if (BinIoUtils::readBool(stream)) {
    auto bits = std::make_shared<CTile>(he);
    bits->load(stream);
    loaded.compressedBits = std::move(bits);
  }
  // A key holds one form, the one its flag says: compressed bits alone, or all its round keys.
  const bool holdsBits = loaded.compressedBits != nullptr && !loaded.compressedBits->isEmpty();
  // A compressed body needs non-empty bits and no round keys; an uncompressed one needs round keys
  // and no ciphertext at all. For example, compressed set together with 11 round keys is refused,
  // and so is any body whose initialized flag is false.
  if (!loaded.initialized ||
      (loaded.compressed ? !holdsBits || numRoundKeys != 0 : loaded.compressedBits != nullptr || numRoundKeys == 0))
    throw std::runtime_error(damaged + "its flags do not match what it holds (" + std::to_string(numRoundKeys) +
                             " round keys, " + (loaded.compressedBits != nullptr ? "" : "no ") + "compressed bits)");
  loaded.validateLegal();
  // Expansion happens on the temporary key, so a failure leaves this key alone. It needs the
  // add-round-key chain index, so a compressed key cannot be loaded on a context that cannot
  // bootstrap.
  if (loaded.compressed)
    loaded.uncompress();
  takeFrom(loaded);
}

#pragma GCC diagnostic pop

void AesKey::takeFrom(AesKey& other)
{
  // The context, its owner and the verbosity are not taken over. That fits loadImpl, whose
  // temporary key is made with this key's own context and verbosity.
  roundKeys = std::move(other.roundKeys);
  compressedBits = std::move(other.compressedBits);
  initialized = other.initialized;
  compressed = other.compressed;
  keySize = other.keySize;
}

} // namespace orvane
