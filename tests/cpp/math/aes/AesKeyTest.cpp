// The encrypted AES key: both forms, compression, saving and loading (which uncompresses), its
// refusals, and failures that leave it as it was (exact mockup).
#include "AesFailingMockup.h"
#include "AesTestUtils.h"
#include "AesTestVectors.h"
#include "common/SavedForms.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/mockup/TrackingContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/aes/AesKey.h"
#include "math/aes/AesUtils.h"
#include "math/aes/impl/AesBitwiseKey.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::aes_key_test {

using Bytes = std::vector<uint8_t>;
using Blocks = std::vector<Bytes>;
using test::aesDecrypt;
using test::aesMockup;
using test::hexBytes;
using test::outcomeOf;

// Bootstrapping from 0 lands at target on a chain of the given depth; rotation keys for the
// powers of two below the slot count.
HeConfigRequirement keyRequirement(int slots, int depth, int target)
{
  HeConfigRequirement req =
      test_support::withBootstrapping(HeConfigRequirement::insecure(slots, depth, 40, 10), target, 0);
  // The context gets an explicit list of rotation steps, cleared first so that no earlier entry
  // stays. For 2048 slots the loop adds 1, 2, 4 up to 1024, which is 11 steps.
  req.publicFunctions.rotate = CUSTOM_ROTATIONS;
  req.publicFunctions.rotationSteps.clear();
  for (int r = 1; r < slots; r *= 2)
    req.publicFunctions.rotationSteps.push_back(r);
  return req;
}

// The caller passes the same three numbers as to keyRequirement. The context created under this
// name can be cast to TrackingContext, which the operation counts below depend on.
std::shared_ptr<HeContext> keyMockup(int slots, int depth, int target)
{
  return HeContext::create("Mockup_Mockup", keyRequirement(slots, depth, target));
}

// The complete saved form, as Saveable::load and load() read it. Errors thrown by save() pass
// through, and the refusal tests rely on that.
std::string savedBytes(const Saveable& s)
{
  std::ostringstream os;
  s.save(os);
  return os.str();
}

// Checks that every round key holds the bits of the plain expansion in every slot, at
// chainIndex.
void expectRoundKeys(const AesKey& key, const Bytes& plainKey, int chainIndex)
{
  // The reference is the plain key schedule. An ASSERT that fails here leaves only this helper,
  // not the test that called it.
  const Blocks expansion = AesUtils::expandPlain(plainKey);
  ASSERT_FALSE(key.isCompressed());
  ASSERT_EQ(key.getRoundKeys().size(), expansion.size());
  const int slots = key.getHeContext().slotCount();
  for (std::size_t k = 0; k < expansion.size(); ++k) {
    const AesBitwiseKey& rk = *key.getRoundKeys()[k];
    EXPECT_EQ(rk.getChainIndex(), chainIndex);
    for (int p = 0; p < 16; ++p)
      for (int j = 0; j < 8; ++j) {
        // Bit j counts from the least significant end: for the byte 0x05, j = 0 and j = 2 give 1.
        // One tile holds one key bit repeated in all slots, because the same round key applies to
        // the block in every slot.
        const double bit = (expansion[k][static_cast<std::size_t>(p)] >> j) & 1;
        ASSERT_EQ(aesDecrypt(*rk.getBitByByte(p, j)), std::vector<double>(static_cast<std::size_t>(slots), bit))
            << "round key " << k << " byte " << p << " bit " << j;
      }
  }
}

TEST(AesKeyTest, ACompressedKeySavedAndLoadedComesBackAsRoundKeys)
{
  struct Row
  {
    std::string name;
    // The chain depth, the index where bootstrapping lands, and the index where round keys must
    // end up. With 14, 12 and 10 the keys are cut out in place; with 20, 20 and 20 each of a round
    // key's 128 tiles needs a bootstrap.
    int depth, target, addRoundKeyIndex;
    long bootstraps; // tile bootstraps per round key
  };
  // Gap 12: round keys at 10, cut out at 10 directly. Gap 20 (outside the policy's range):
  // round keys at the top, cut out at the minimum and bootstrapped.
  const std::vector<Row> rows = {{"below the top", 14, 12, 10, 0}, {"at the top", 20, 20, 20, 128}};
  for (const Row& r : rows)
    for (const test::KeyExpansionVector& v : test::keyExpansionVectors()) {
      const Bytes plainKey = hexBytes(v.key);
      const auto numRoundKeys = static_cast<long>(v.roundKeys.size());
      if (r.bootstraps > 0 && plainKey.size() != 16)
        continue; // one key size suffices for the bootstrapped placement
      SCOPED_TRACE(r.name + ", " + std::to_string(8 * plainKey.size()) + "-bit key");
      // 2048 slots are enough for the longest case: the 15 round keys of AES-256 take 15 * 128 =
      // 1920 slots of a single tile.
      auto he = keyMockup(2048, r.depth, r.target);
      auto& tracking = dynamic_cast<TrackingContext&>(*he);
      AesKey key(*he);
      key.heEncrypt(plainKey, true);
      EXPECT_TRUE(key.isInitialized());
      EXPECT_TRUE(key.isCompressed());
      EXPECT_EQ(key.getKeySize(), static_cast<int>(8 * plainKey.size()));
      EXPECT_EQ(key.getNumUsedTiles(), 1);
      // The compressed tile sits at the top of the chain, not at the index of the round keys, as
      // expanding it still consumes levels.
      EXPECT_EQ(key.getChainIndex(), r.depth);
      EXPECT_EQ(key.getNumRoundKeys(), numRoundKeys);
      // Slot 128 k + 8 p + j holds bit j of byte p of round key k.
      const std::vector<double> slots = aesDecrypt(*key.getCompressedBits());
      // Slot 300, for example, is 128 * 2 + 8 * 5 + 4: round key 2, byte 5, bit 4. Slots after the
      // last round key must be zero.
      for (std::size_t s = 0; s < slots.size(); ++s) {
        const std::size_t k = s / 128;
        const double bit = k < v.roundKeys.size() ? (hexBytes(v.roundKeys[k])[(s % 128) / 8] >> (s % 8)) & 1 : 0;
        ASSERT_EQ(slots[s], bit) << "slot " << s;
      }

      std::istringstream in(savedBytes(key));
      // Counting starts after the key has been saved and stops before anything is decrypted, so
      // the figures below cover loading and the expansion it triggers.
      tracking.startOperationCountTrack();
      const auto loaded = std::dynamic_pointer_cast<AesKey>(Saveable::load(*he, in));
      tracking.stopOperationCountTrack();
      ASSERT_NE(loaded, nullptr);
      EXPECT_EQ(loaded->getChainIndexAtAddRoundKey(), r.addRoundKeyIndex);
      expectRoundKeys(*loaded, plainKey, r.addRoundKeyIndex);
      EXPECT_EQ(loaded->getNumUsedTiles(), 128 * numRoundKeys);
      EXPECT_EQ(loaded->getChainIndex(), r.addRoundKeyIndex);
      const RunStats& stats = *tracking.getRunStats();
      // Each bit costs one plaintext product, which isolates its slot, and 11 rotations, which
      // spread it over 2048 = 2^11 slots. For the 11 round keys of AES-128 that makes 1408
      // products and 15488 rotations.
      EXPECT_EQ(stats.getOperationCount(RunStats::MULTIPLY_PLAIN_RAW), 128 * numRoundKeys);
      EXPECT_EQ(stats.getOperationCount(RunStats::ROTATE), 128 * numRoundKeys * 11);
      EXPECT_EQ(stats.getOperationCount(RunStats::BOOTSTRAP), r.bootstraps * numRoundKeys);
      EXPECT_NO_THROW(loaded->validatePrepared());
      // Round keys cut out of the compressed tile report no blocks, unlike the directly encrypted
      // ones below, which report one per slot.
      EXPECT_EQ(loaded->getRoundKeys()[0]->getNumBlocks(), 0U);
      if (plainKey.size() != 16 || r.bootstraps > 0)
        continue;

      // Encrypted from the plain round keys, one per slot: the same bits, slotCount blocks.
      AesKey direct(*he);
      // Encrypting without compression goes straight to the round keys: 11 * 128 = 1408 tiles, at
      // the same index and with the same bits as the expanded ones.
      direct.heEncrypt(plainKey, false);
      EXPECT_EQ(direct.getRoundKeys()[0]->getNumBlocks(), 2048U);
      EXPECT_EQ(direct.getNumUsedTiles(), 1408);
      EXPECT_EQ(direct.getCompressedBits(), nullptr);
      expectRoundKeys(direct, plainKey, r.addRoundKeyIndex);

      // Saved again: uncompressed, round keys and no compressed bits.
      AesKey again(*he);
      // Loading turned the key into its uncompressed form, so saving it now writes round keys. The
      // second load must accept those and has nothing left to expand.
      std::istringstream in2(savedBytes(*loaded));
      again.load(in2);
      EXPECT_FALSE(again.isCompressed());
      EXPECT_EQ(again.getCompressedBits(), nullptr);
      expectRoundKeys(again, plainKey, r.addRoundKeyIndex);
    }
}

TEST(AesKeyTest, RefusalsLeaveTheKeyAsItWas)
{
  // 16 slots, depth 14, bootstrapping from 0 to 12, which places round keys at index 10. So few
  // slots suffice for the uncompressed form but not for the compressed one, which a later step
  // uses.
  auto he = aesMockup(16, 14, 12, 0);
  const Bytes plainKey(16, 0x17);

  // A fresh key.
  AesKey fresh(*he);
  EXPECT_EQ(outcomeOf([&] {
              fresh.heEncrypt(Bytes(20, 1), false);
              return std::string("ok");
            }),
            "runtime_error: Unsupported AES key size: 160-bit: plain_key must hold 16, 24 or 32 bytes (AES-128, "
            "AES-192 or AES-256)");
  EXPECT_FALSE(fresh.isInitialized());
  // A key size of -1 marks an empty key. It also shows up in the message of getNumRoundKeys below,
  // since -1 is not a size with a round count.
  EXPECT_EQ(fresh.getKeySize(), -1);
  const std::vector<std::pair<std::string, std::function<void()>>> unusable = {
      {"uncompress", [&] { fresh.uncompress(); }},
      {"validateLegal", [&] { fresh.validateLegal(); }},
      {"getChainIndex", [&] { fresh.getChainIndex(); }}};
  for (const auto& [name, call] : unusable)
    EXPECT_EQ(outcomeOf([&] {
                call();
                return std::string("ok");
              }),
              "assert: initialized")
        << name;
  // Saving it and a decryption's check name the fix.
  EXPECT_EQ(outcomeOf([&] {
              savedBytes(fresh);
              return std::string("ok");
            }),
            "runtime_error: The AES key is empty: fill it with he_encrypt(plain_key) before saving it");
  EXPECT_EQ(outcomeOf([&] {
              fresh.validatePrepared();
              return std::string("ok");
            }),
            "invalid_argument: The AES key is empty: fill it with he_encrypt(plain_key) or load a saved key before "
            "decrypting");
  EXPECT_EQ(outcomeOf([&] { return std::to_string(fresh.getNumRoundKeys()); }),
            "runtime_error: Unsupported AES key size: -1-bit");
  std::ostringstream printed;
  fresh.debugPrint("t", VERBOSITY_REGULAR, printed);
  EXPECT_EQ(printed.str(), "AES key t:\nNot initialized\n");
  std::ostringstream quiet;
  fresh.debugPrint("t", VERBOSITY_LOW, quiet);
  EXPECT_EQ(quiet.str(), "");

  // An encrypted key keeps its round keys after a refused size.
  AesKey key(*he);
  key.heEncrypt(plainKey, false);
  // The copied pointers keep the old round keys alive. Finding the same pointers afterwards shows
  // that the refused call did not rebuild them, even with equal contents.
  const std::vector<std::shared_ptr<AesBitwiseKey>> before = key.getRoundKeys();
  EXPECT_EQ(outcomeOf([&] {
              key.heEncrypt(Bytes(20, 1), true);
              return std::string("ok");
            }),
            "runtime_error: Unsupported AES key size: 160-bit: plain_key must hold 16, 24 or 32 bytes (AES-128, "
            "AES-192 or AES-256)");
  EXPECT_EQ(key.getRoundKeys(), before);
  EXPECT_FALSE(key.isCompressed());
  EXPECT_EQ(key.getKeySize(), 128);
  EXPECT_NO_THROW(key.validatePrepared());
  EXPECT_EQ(outcomeOf([&] {
              key.uncompress();
              return std::string("ok");
            }),
            "runtime_error: AesKey.uncompress: this AES key is not compressed");
  std::ostringstream rounds;
  key.debugPrint("k", VERBOSITY_REGULAR, rounds);
  // Searching backwards from position 0 finds the text only at the very start, so this is a prefix
  // test. Keys #0 and #10 are the first and last of AES-128.
  EXPECT_EQ(rounds.str().rfind("AES key k:\nAES round key #0, chain index: 10\n", 0), 0U) << rounds.str();
  EXPECT_NE(rounds.str().find("AES round key #10, chain index: 10\n"), std::string::npos);

  // Compressing needs 1408 slots; a 16-slot context refuses and the key keeps its round keys.
  EXPECT_EQ(outcomeOf([&] {
              key.heEncrypt(plainKey, true);
              return std::string("ok");
            }),
            "invalid_argument: A compressed AES-128 key needs 1408 slots, and the context has 16: encrypt it with "
            "compress=False, or on a context of 2048 slots or more");
  EXPECT_EQ(key.getRoundKeys(), before);
  EXPECT_NO_THROW(key.validatePrepared());

  // After setChainIndex elsewhere, the key is no longer legal.
  key.setChainIndex(9);
  const std::vector<std::pair<std::string, std::function<void()>>> moved = {
      {"validateLegal", [&] { key.validateLegal(); }},
      {"save", [&] { savedBytes(key); }},
      {"getChainIndex", [&] { key.getChainIndex(); }},
      {"setChainIndex", [&] { key.setChainIndex(8); }}};
  for (const auto& [name, call] : moved)
    EXPECT_EQ(outcomeOf([&] {
                call();
                return std::string("ok");
              }),
              "assert: getChainIndex() == chainIndex")
        << name;
}

TEST(AesKeyTest, ReEncryptionReplacesBothForms)
{
  auto he = keyMockup(2048, 14, 12);
  AesKey key(*he);
  // The sequence goes from round keys to the compressed form and back, with a new key size each
  // time. Each step must drop the form it replaces; a leftover would make the flags disagree with
  // the contents.
  key.heEncrypt(Bytes(16, 3), false);
  key.heEncrypt(Bytes(24, 4), true);
  EXPECT_TRUE(key.getRoundKeys().empty());
  EXPECT_NE(key.getCompressedBits(), nullptr);
  EXPECT_EQ(key.getKeySize(), 192);
  // Legal and prepared are separate conditions: a compressed key is consistent and can be saved,
  // but decryption needs its round keys.
  EXPECT_NO_THROW(key.validateLegal());
  EXPECT_EQ(outcomeOf([&] {
              key.validatePrepared();
              return std::string("ok");
            }),
            "invalid_argument: The AES key is compressed, and decrypts only once expanded into its round keys: save "
            "and load it (loading expands it, as a server receives it), or encrypt it with compress=False");
  std::ostringstream printed;
  key.debugPrint("c", VERBOSITY_REGULAR, printed);
  EXPECT_EQ(printed.str().rfind("AES key c:\n", 0), 0U);
  key.heEncrypt(Bytes(32, 5), false);
  EXPECT_EQ(key.getCompressedBits(), nullptr);
  EXPECT_EQ(key.getRoundKeys().size(), 15U);
  EXPECT_EQ(key.getKeySize(), 256);
  EXPECT_NO_THROW(key.validatePrepared());
}

// A saved key body: the flags, the key size and a round-key count, nothing after.
std::string keyBody(const HeContext& he, bool compressed, int32_t keySize, std::size_t numRoundKeys)
{
  std::ostringstream os;
  // An empty key refuses save(), but its header can still be written. The fields after it must
  // follow the order in which load reads them: initialised, compressed, key size, number of round
  // keys.
  AesKey(he).saveHeader(os);
  BinIoUtils::writeBool(os, true);
  BinIoUtils::writeBool(os, compressed);
  BinIoUtils::writeInt32(os, keySize);
  BinIoUtils::writeSizeT(os, numRoundKeys);
  return os.str();
}

TEST(AesKeyTest, RefusedBodiesLeaveTheKeyAsItWas)
{
  auto he = aesMockup(16, 14, 12, 0);
  AesKey key(*he);
  key.heEncrypt(Bytes(16, 9), false);
  const std::vector<std::shared_ptr<AesBitwiseKey>> before = key.getRoundKeys();
  // The rows are contents of saved forms, sealed with their check value to load.
  const std::string whole = test::savedContent(savedBytes(key));
  struct Row
  {
    std::string name;
    std::string bytes;
    std::string outcome;
  };
  // The bodies with 5 and 13 round keys end right after the count, so their message shows that the
  // count is refused before any round key is read. The extra zero byte in two rows is the flag
  // saying that no compressed bits follow.
  const std::vector<Row> rows = {
      {"5 round keys", keyBody(*he, false, 128, 5),
       "runtime_error: AesKey.load: the saved key is damaged: it holds 5 round keys, where an AES-128 key has 11"},
      {"13 round keys for AES-128", keyBody(*he, false, 128, 13),
       "runtime_error: AesKey.load: the saved key is damaged: it holds 13 round keys, where an AES-128 key has 11"},
      {"100001 round keys", keyBody(*he, false, 128, 100001), "runtime_error"},
      {"key size 100", keyBody(*he, false, 100, 11), "runtime_error: Unsupported AES key size: 100-bit"},
      {"compressed without bits", keyBody(*he, true, 128, 0) + std::string(1, '\0'),
       "runtime_error: AesKey.load: the saved key is damaged: its flags do not match what it holds (0 round keys, "
       "no compressed bits)"},
      {"uncompressed without round keys", keyBody(*he, false, 128, 0) + std::string(1, '\0'),
       "runtime_error: AesKey.load: the saved key is damaged: its flags do not match what it holds (0 round keys, "
       "no compressed bits)"},
      {"truncated", whole.substr(0, whole.size() / 3), "runtime_error"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Sealing gives each damaged body a matching check value; without it the check itself would
    // reject the row and the refusals under test would not be reached.
    std::istringstream in(test::sealedForm(r.bytes));
    // Makes a read past the end of the stream throw instead of quietly setting a flag.
    in.exceptions(std::ios::failbit | std::ios::badbit);
    const std::string outcome = outcomeOf([&] { return std::to_string(key.load(in)); });
    // Compares only as many characters as the row gives, so a plain "runtime_error" accepts any
    // message of that type.
    EXPECT_EQ(outcome.substr(0, r.outcome.size()), r.outcome) << outcome;
    EXPECT_EQ(key.getRoundKeys(), before);
    EXPECT_NO_THROW(key.validatePrepared());
  }
}

TEST(AesKeyTest, CuttingOutRoundKeys)
{
  auto he = keyMockup(2048, 14, 12);
  AesKey key(*he);
  key.heEncrypt(Bytes(32, 0x81), true);
  // A reference into the key, valid as long as the key keeps its compressed form. The 15 round
  // keys of AES-256 fill slots 0 to 1919.
  const CTile& bits = *key.getCompressedBits();
  struct Row
  {
    std::string name;
    std::size_t keySize, startIndex;
    std::string outcome;
  };
  // Start 256 is round key 2. A size of 192 is a valid key size but gives 24 bytes where a round
  // key has 16. Start 1921 plus 128 is 2049, one slot too many. The largest size_t plus 128 wraps
  // to 127 and would pass the sum check, hence the separate bounds on each value.
  const std::vector<Row> rows = {
      {"a round key", 128, 256, "ok"},
      {"a 192-bit key", 192, 0, "assert: tiles.size() == AesUtils::numBytesInAesRoundKey"},
      {"100 bits", 100, 0,
       "assert: keySize == AesUtils::numBitsInAesRoundKey || AesUtils::keySizeToNumRoundKeys.count(keySize) > 0"},
      {"past the slots", 128, 1921, "assert: startIndex + keySize <= he.slotCount()"},
      {"a wrapping start", 128, ~std::size_t{0}, "assert: startIndex <= he.slotCount() && keySize <= he.slotCount()"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    AesBitwiseKey rk(*he);
    EXPECT_EQ(outcomeOf([&] {
                rk.initFromCompressed(bits, r.keySize, r.startIndex, 10);
                return std::string("ok");
              }),
              r.outcome);
    // A failed call must leave the round key unpacked, not half filled.
    EXPECT_EQ(rk.isPacked(), r.outcome == "ok");
  }
  AesBitwiseKey rk(*he);
  EXPECT_EQ(outcomeOf([&] {
              rk.initFromCompressed(CTile(*he), 128, 0, 10);
              return std::string("ok");
            }),
            "assert: !keyBits.isEmpty()");

  struct SizeRow
  {
    int64_t bits;
    bool supported;
  };
  // The last value equals 128 in its low 32 bits, so it would be accepted if the size were
  // narrowed to 32 bits before the check.
  for (const SizeRow& r : {SizeRow{128, true}, SizeRow{192, true}, SizeRow{256, true}, SizeRow{0, false},
                           SizeRow{160, false}, SizeRow{-1, false}, SizeRow{(int64_t{1} << 32) + 128, false}})
    EXPECT_EQ(outcomeOf([&] {
                AesBitwiseKey::validateMasterKeySize(r.bits);
                return std::string("ok");
              }),
              r.supported ? "ok" : "runtime_error: Unsupported AES key size: " + std::to_string(r.bits) + "-bit");
  AesBitwiseKey master(*he);
  // The qualified call reaches the encryption of the base class, which takes blocks of other
  // lengths. The class's own heEncrypt accepts exactly 16 bytes, as the last check of this test
  // shows.
  master.AesElement::heEncrypt({Bytes(24, 1)}, -1, true);
  EXPECT_NO_THROW(master.validateMasterKey());
  AesBitwiseKey odd(*he);
  odd.AesElement::heEncrypt({Bytes(20, 1)}, -1, true);
  EXPECT_EQ(outcomeOf([&] {
              odd.validateMasterKey();
              return std::string("ok");
            }),
            "runtime_error: Unsupported AES key size: 160-bit");
  EXPECT_EQ(outcomeOf([&] {
              AesBitwiseKey(*he).heEncrypt(Bytes(15, 1), -1);
              return std::string("ok");
            }),
            "assert: key.size() == AesUtils::numBytesInAesRoundKey");
}

TEST(AesKeyTest, AContextThatCannotBootstrapPlacesNoRoundKeys)
{
  // Depth 12 and no bootstrapping. The placement of round keys is derived from the bootstrapping,
  // so anything that needs the index fails with the same message.
  auto he = aesMockup(2048, 12);
  AesKey key(*he);
  const std::string refused =
      "runtime_error: AesKey: round keys are placed by the context's bootstrapping, and this context cannot bootstrap: "
      "keep the key compressed (the default) here, and decrypt on a context of a bootstrappable requirement";
  EXPECT_EQ(outcomeOf([&] { return std::to_string(key.getChainIndexAtAddRoundKey()); }), refused);
  EXPECT_EQ(outcomeOf([&] {
              key.heEncrypt(Bytes(16, 1), false);
              return std::string("ok");
            }),
            refused);
  EXPECT_FALSE(key.isInitialized());
  // The compressed form needs no placement; expanding it does.
  key.heEncrypt(Bytes(16, 1), true);
  EXPECT_EQ(outcomeOf([&] {
              key.uncompress();
              return std::string("ok");
            }),
            refused);
  EXPECT_TRUE(key.isCompressed());
  EXPECT_NO_THROW(key.validateLegal());
}

TEST(AesKeyTest, FailuresWhileUncompressingLeaveTheKeyAsItWas)
{
  // Round keys at the top: each one is bootstrapped after its rotations.
  auto he = test::failingMockup(keyRequirement(2048, 20, 20));
  AesKey compressed(*he);
  compressed.heEncrypt(Bytes(16, 0x5c), true);
  // Saved before anything is armed, so the failures can only hit loading and expanding, not the
  // preparation.
  const std::string saved = savedBytes(compressed);
  AesKey target(*he);
  target.heEncrypt(Bytes(16, 0x11), false);
  const std::vector<std::shared_ptr<AesBitwiseKey>> before = target.getRoundKeys();

  struct Row
  {
    std::string name;
    long bootstrapAt, rotationAt;
    std::string outcome;
  };
  // One round key takes 128 bootstraps and 128 * 11 = 1408 rotations. Bootstrap 178 lies within
  // 129 to 256 and rotation 2108 within 1409 to 2816, so both strike when the first round key is
  // already complete, and a partial list would be noticed.
  const std::vector<Row> rows = {
      {"the second round key's bootstrap", 128 + 50, 0, "runtime_error: injected bootstrap failure"},
      {"a rotation of the second round key", 0, 128 * 11 + 700, "runtime_error: injected rotation failure"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    he->arm(r.bootstrapAt, r.rotationAt);
    std::istringstream in(saved);
    EXPECT_EQ(outcomeOf([&] { return std::to_string(target.load(in)); }), r.outcome);
    EXPECT_EQ(target.getRoundKeys(), before);
    EXPECT_NO_THROW(target.validatePrepared());

    // Holding the pointer lets the test check that the very same tile is still in place after the
    // failure.
    const std::shared_ptr<CTile> bits = compressed.getCompressedBits();
    // Armed again because the load above has already counted past the chosen call; without
    // restarting the counts, uncompress would run through and succeed.
    he->arm(r.bootstrapAt, r.rotationAt);
    EXPECT_EQ(outcomeOf([&] {
                compressed.uncompress();
                return std::string("ok");
              }),
              r.outcome);
    // The key must stay compressed with no round keys, which also lets the next row use it again.
    EXPECT_TRUE(compressed.isCompressed());
    EXPECT_EQ(compressed.getCompressedBits(), bits);
    EXPECT_TRUE(compressed.getRoundKeys().empty());
  }
}

TEST(AesKeyTest, KeepsItsContextAlive)
{
  std::shared_ptr<HeContext> he = aesMockup(16, 14, 12, 0);
  // A weak pointer observes the context without keeping it alive, so expired() tells whether any
  // key still owns it.
  const std::weak_ptr<HeContext> weak = he;
  auto key = std::make_unique<AesKey>(*he);
  auto empty = std::make_unique<AesKey>(*he);
  key->heEncrypt(Bytes(16, 2), false);
  // Drops the test's own reference. From here on the context lives only through the keys, and it
  // must still serve saving, loading and decrypting.
  he.reset();
  EXPECT_FALSE(weak.expired());
  auto loaded = std::make_unique<AesKey>(key->getHeContext());
  std::istringstream in(savedBytes(*key));
  loaded->load(in);
  expectRoundKeys(*loaded, Bytes(16, 2), 10);
  // The keys are released one by one, including one that was never filled. The context must
  // survive until the last is gone, and the final check shows that no reference to it leaks.
  for (auto* drop : {&key, &empty, &loaded}) {
    EXPECT_FALSE(weak.expired());
    drop->reset();
  }
  EXPECT_TRUE(weak.expired());
}

} // namespace orvane::aes_key_test
