// The AES converter end to end on mockups (exact numbers against plain AES from libcrypto), its
// refusals, the chain-index policy and failures inside its parallel loops.

#include "AesConverterTestUtils.h"
#include "AesFailingMockup.h"
#include "AesTestUtils.h"
#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/RunStats.h"
#include "math/aes/AesConverter.h"
#include "math/aes/AesHTable.h"
#include "math/aes/AesKey.h"
#include "math/aes/AesUtils.h"
#include "math/aes/NumberConfig.h"
#include "math/aes/impl/AesBitwiseKey.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::aes_converter_test {
namespace {

using test::aesDecrypt;
using test::gapMockup;
using test::outcomeOf;
using Bytes = std::vector<uint8_t>;
using Blocks = std::vector<Bytes>;

Bytes randomBytes(std::size_t n, unsigned seed)
{
  std::mt19937 rng(seed);
  Bytes b(n);
  for (uint8_t& x : b)
    x = static_cast<uint8_t>(rng());
  return b;
}

// An IV whose counter part is 1, as GCM's pre-counter block and the converter's checks want.
Bytes randomIv(unsigned seed)
{
  Bytes iv = randomBytes(16, seed);
  iv[12] = iv[13] = iv[14] = 0;
  iv[15] = 1;
  return iv;
}

enum class Mode
{
  CTR,
  ECB,
  GCM,
};

// What a GCM row changes in the message before the server decrypts it: nothing, one bit of the
// tag, one bit of a ciphertext block, or a whole block dropped.
enum class Tamper
{
  NONE,
  TAG,
  BLOCK,
  DROP,
};

struct DecryptRow
{
  std::string name;
  Mode mode;
  std::size_t keyBytes;
  int gap;
  bool automatic;
  bool pairs;
  std::size_t numBlocks;
  NumberConfig config;
  Tamper tamper = Tamper::NONE;
};

std::vector<DecryptRow> decryptRows()
{
  const NumberConfig u8 = NumberConfig::integer(SIZE_8_BIT, UNSIGNED);
  const NumberConfig i8 = NumberConfig::integer(SIZE_8_BIT, SIGNED);
  const NumberConfig u16 = NumberConfig::integer(SIZE_16_BIT, UNSIGNED);
  const NumberConfig i16 = NumberConfig::integer(SIZE_16_BIT, SIGNED);
  const NumberConfig u32 = NumberConfig::integer(SIZE_32_BIT, UNSIGNED);
  const NumberConfig i32 = NumberConfig::integer(SIZE_32_BIT, SIGNED);
  const NumberConfig fixed = NumberConfig::fixedPoint(SIZE_32_BIT, SIGNED, 16);
  const NumberConfig f32 = NumberConfig::floatingPoint(SIZE_32_BIT);
  return {
      {"ctr aes128 g5 16 blocks uint8", Mode::CTR, 16, 5, false, true, 16, u8},
      {"ctr aes128 g8 17 blocks int16", Mode::CTR, 16, 8, false, false, 17, i16},
      {"ctr aes128 g12 16 blocks uint32", Mode::CTR, 16, 12, false, true, 16, u32},
      {"ctr aes128 g13 17 blocks int32", Mode::CTR, 16, 13, false, false, 17, i32},
      {"ctr aes192 g8 5 blocks fixed32", Mode::CTR, 24, 8, false, true, 5, fixed},
      {"ctr aes256 g12 16 blocks float32", Mode::CTR, 32, 12, false, false, 16, f32},
      {"ctr aes128 g4 automatic int8", Mode::CTR, 16, 4, true, true, 16, i8},
      {"ctr aes256 g14 automatic uint16", Mode::CTR, 32, 14, true, false, 16, u16},
      {"ecb aes128 g14 automatic uint8", Mode::ECB, 16, 14, true, true, 16, u8},
      {"ecb aes192 g4 automatic int32", Mode::ECB, 24, 4, true, false, 3, i32},
      {"ecb aes256 g8 automatic float32", Mode::ECB, 32, 8, true, true, 16, f32},
      {"gcm aes128 g5 16 blocks uint8", Mode::GCM, 16, 5, false, true, 16, u8},
      {"gcm aes128 g8 5 blocks float32", Mode::GCM, 16, 8, false, false, 5, f32},
      {"gcm aes256 g12 17 blocks int16", Mode::GCM, 32, 12, false, true, 17, i16},
      {"gcm aes128 g13 17 blocks forged uint16", Mode::GCM, 16, 13, false, false, 17, u16, Tamper::TAG},
      {"gcm aes128 g8 17 blocks changed block int16", Mode::GCM, 16, 8, false, true, 17, i16, Tamper::BLOCK},
      {"gcm aes256 g12 5 blocks dropped block uint8", Mode::GCM, 32, 12, false, false, 5, u8, Tamper::DROP},
      {"gcm aes128 g5 3 blocks bits", Mode::GCM, 16, 5, false, false, 3, NumberConfig::bit()},
  };
}

// Every mode, key size, policy gap (and automatic bootstrapping outside it), batch border and
// number format: the decrypted numbers equal the client's exactly on the mockup. A GCM message
// whose tag or ciphertext was changed, or that lost a block, decrypts to zeros, and its
// authentication result to 0.
TEST(AesConverterTest, DecryptsEveryModeExactlyOnTheMockup)
{
  unsigned seed = 1;
  for (const DecryptRow& r : decryptRows()) {
    SCOPED_TRACE(r.name);
    ++seed;
    auto he = gapMockup(r.gap, r.automatic, r.pairs);
    const Bytes plainKey = randomBytes(r.keyBytes, seed);
    AesKey key(*he);
    key.heEncrypt(plainKey, false);
    AesConverter converter(*he, key);
    const test::AesPlainNumbers plain = test::aesRandomNumbers(r.config, r.numBlocks, seed);
    const Bytes iv = randomIv(seed + 100);

    AesConverter::DecryptedNumbers numbers;
    std::size_t numBlocks = r.numBlocks;
    if (r.mode == Mode::CTR) {
      const Blocks cipher = AesUtils::encryptUnderPlainAes(plainKey, plain.blocks, AES_CTR, iv).first;
      numbers = converter.decryptAesCtr(iv, cipher, r.config);
    } else if (r.mode == Mode::ECB) {
      const Blocks cipher = AesUtils::encryptUnderPlainAes(plainKey, plain.blocks, AES_ECB, {}).first;
      numbers = converter.decryptAesEcb(cipher, r.config);
    } else {
      auto [cipher, tag] = AesUtils::encryptUnderPlainAes(plainKey, plain.blocks, AES_GCM, iv);
      if (r.tamper == Tamper::TAG)
        tag[5] ^= 0x10;
      if (r.tamper == Tamper::BLOCK)
        cipher[r.numBlocks / 2][9] ^= 0x04;
      if (r.tamper == Tamper::DROP) {
        cipher.erase(cipher.begin() + 1);
        numBlocks = cipher.size();
      }
      auto table = std::make_shared<AesHTable>(*he);
      table->heEncrypt(plainKey, r.numBlocks > 16 ? 32 : 0);
      converter.setHTable(table);
      CTile authResult(*he);
      numbers = converter.decryptAesGcm(authResult, iv, cipher, tag, r.config);
      for (double v : aesDecrypt(authResult))
        ASSERT_NEAR(v, r.tamper == Tamper::NONE ? 1 : 0, 1e-9);
    }
    ASSERT_EQ(numbers.size(), (numBlocks + 15) / 16);
    ASSERT_EQ(numbers[0].size(), 128 / r.config.getNumBits());
    std::vector<std::vector<double>> expected = plain.numbers;
    expected.resize(numBlocks);
    if (r.tamper != Tamper::NONE)
      for (auto& block : expected)
        block.assign(block.size(), 0.0);
    EXPECT_LE(test::aesNumbersError(numbers, expected, 16), 1e-9);
  }
}

// ---------------------------------------------------------------- refusals

// A converter on key of the context he (AES-128, round keys placed), or the refusal.
std::string converterOutcome(const HeContext& he, const AesKey& key)
{
  return outcomeOf([&] {
    AesConverter converter(he, key);
    return std::string("ok");
  });
}

TEST(AesConverterTest, RefusesContextsKeysAndGapsItCannotRun)
{
  const Bytes plainKey = randomBytes(16, 3);
  // Contexts that cannot bootstrap, before the key is looked at.
  auto seal = HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(16, 4, 40, 10));
  auto plainMockup = test::aesMockup(16, 8);
  for (const HeContext* he : {seal.get(), plainMockup.get()}) {
    const AesKey key(*he);
    EXPECT_EQ(converterOutcome(*he, key),
              "runtime_error: AES converter requires bootstrappable HE context: create the AES key on a context of a "
              "bootstrappable requirement (from Python, the bootstrappable mockup)");
  }
  // Keys of another context, not encrypted, or still compressed.
  auto he = gapMockup(8, false, true);
  auto other = gapMockup(8, false, true);
  AesKey foreign(*other);
  foreign.heEncrypt(plainKey, false);
  EXPECT_EQ(converterOutcome(*he, foreign),
            "invalid_argument: operand belongs to another context: make both with the same HeContext object (encrypt "
            "or encode the one with the context of the other)");
  AesKey empty(*he);
  EXPECT_EQ(converterOutcome(*he, empty), "invalid_argument: The AES key is empty: fill it with he_encrypt(plain_key) "
                                          "or load a saved key before decrypting");
  auto wide = gapMockup(8, false, true, 2048); // a compressed AES-128 key takes 1408 slots
  AesKey compressed(*wide);
  compressed.heEncrypt(plainKey, true);
  EXPECT_EQ(converterOutcome(*wide, compressed),
            "invalid_argument: The AES key is compressed, and decrypts only once expanded into its round keys: save "
            "and load it (loading expands it, as a server receives it), or encrypt it with compress=False");

  // Gaps outside the policy and ECB need automatic bootstrapping; the policy gaps run without.
  const Bytes iv = AesUtils::getEmptyIv();
  const Blocks blocks = {randomBytes(16, 4)};
  const NumberConfig config = NumberConfig::integer(SIZE_8_BIT, UNSIGNED);
  struct Row
  {
    int gap;
    bool ecb;
    std::string outcome;
  };
  const std::string needsAutomatic =
      "runtime_error: AES converter requires HE context with automatic bootstrapping for the given HE context: set "
      "automatic_bootstrapping in the context's requirement";
  for (const Row& r : {Row{14, false, needsAutomatic}, Row{4, false, needsAutomatic},
                       Row{8, true,
                           "runtime_error: AES decryption in ECB mode requires HE context with automatic "
                           "bootstrapping: set automatic_bootstrapping in the context's requirement"},
                       Row{8, false, "ok"}}) {
    SCOPED_TRACE("gap " + std::to_string(r.gap) + (r.ecb ? " ecb" : " ctr"));
    auto ctx = gapMockup(r.gap, false, true);
    AesKey key(*ctx);
    key.heEncrypt(plainKey, false);
    const AesConverter converter(*ctx, key);
    EXPECT_EQ(outcomeOf([&] {
                if (r.ecb)
                  converter.decryptAesEcb(blocks, config);
                else
                  converter.decryptAesCtr(iv, blocks, config);
                return std::string("ok");
              }),
              r.outcome);
  }

  // Bad IVs and blocks, before any HE work; a table of another context.
  AesKey key(*he);
  key.heEncrypt(plainKey, false);
  AesConverter converter(*he, key);
  Bytes badIv = iv;
  badIv[15] = 2;
  EXPECT_EQ(outcomeOf([&] {
              converter.decryptAesCtr(badIv, blocks, config);
              return std::string("ok");
            }),
            "invalid_argument: The given IV is not valid. The 4 last bytes, which represent the counter, must "
            "equal 0x00000001: encrypt the blocks in counter mode under a 12-byte nonce followed by 00 00 00 01, and "
            "give that IV");
  EXPECT_EQ(outcomeOf([&] {
              converter.decryptAesCtr(iv, {}, config);
              return std::string("ok");
            }),
            "invalid_argument: No AES blocks were given: give the encrypted blocks, 16 bytes each");
  auto foreignTable = std::make_shared<AesHTable>(*other);
  EXPECT_EQ(outcomeOf([&] {
              converter.setHTable(foreignTable);
              return std::string("ok");
            }),
            "invalid_argument: operand belongs to another context: make both with the same HeContext object (encrypt "
            "or encode the one with the context of the other)");
  EXPECT_FALSE(converter.isHTableSet());
  EXPECT_EQ(converter.getNumUsedTiles(), 11 * 128);
}

TEST(AesConverterTest, GcmChecksItsInputsInOrder)
{
  auto he = gapMockup(8, false, true);
  const Bytes plainKey = randomBytes(16, 5);
  AesKey key(*he);
  key.heEncrypt(plainKey, false);
  AesConverter converter(*he, key);
  const Bytes iv = randomIv(6);
  const Blocks blocks(17, randomBytes(16, 7));
  const NumberConfig config = NumberConfig::integer(SIZE_8_BIT, UNSIGNED);
  auto gcm = [&](const Bytes& tag) {
    return outcomeOf([&] {
      CTile authResult(*he);
      converter.decryptAesGcm(authResult, iv, blocks, tag, config);
      return std::string("ok");
    });
  };
  EXPECT_EQ(gcm(Bytes(15, 0)),
            "invalid_argument: The given tag is not of valid size. Given tag size= 15. Expected tag size= 16");
  EXPECT_EQ(gcm(Bytes(16, 0)), "runtime_error: H table is not set.");
  auto table = std::make_shared<AesHTable>(*he);
  table->heEncrypt(plainKey, 0);
  converter.setHTable(table);
  EXPECT_TRUE(converter.isHTableSet());
  EXPECT_EQ(converter.getNumUsedTiles(), 11 * 128 + 2 * 128);
  EXPECT_EQ(gcm(Bytes(16, 0)), "runtime_error: H table too small to authenticated the "
                               "given number of blocks. H table size: 16. Given number of blocks: 17");
}

// ---------------------------------------------------------------- the chain-index policy

TEST(AesConverterTest, EncryptsTheStateWhereThePolicySays)
{
  struct Row
  {
    int gap;
    int minCi;
    int keyOffset; // round key 0 moved this far above m (-1: where the key places it)
    std::string outcome;
  };
  const std::vector<Row> rows = {
      {5, 0, -1, "4"},
      {6, 0, -1, "4"},
      {7, 0, -1, "4"},
      {8, 0, -1, "8"},
      {9, 0, -1, "4"},
      {10, 0, -1, "4"},
      {11, 0, -1, "4"},
      {12, 0, -1, "10"},
      {13, 0, -1, "10"},
      {14, 0, -1, "14"},
      {4, 0, -1, "4"},
      {8, 3, 9, "11"},
      {12, 2, 12, "12"},
      {12, 2, 8, "9"},
      {9, 1, 9, "5"},
      {6, 0, 7, "7"},
      {13, 0, 9, "7"},
      {8, 0, 7, "7"},
      {8, 0, 6, "assert: isAboveMinBsCi(keyCi, 7)"},
      {5, 2, 3, "assert: isAboveMinBsCi(keyCi, 4)"},
  };
  const Bytes plainKey = randomBytes(16, 8);
  const Blocks roundKeys = AesUtils::expandPlain(plainKey);
  for (const Row& r : rows) {
    SCOPED_TRACE("gap " + std::to_string(r.gap) + ", m " + std::to_string(r.minCi) + ", key " +
                 std::to_string(r.keyOffset));
    auto he = gapMockup(r.gap, r.gap < 5 || r.gap > 13, true, 16, r.minCi, r.minCi + 14);
    AesKey key(*he);
    key.heEncrypt(plainKey, false);
    const AesConverter converter(*he, key);
    if (r.keyOffset >= 0) {
      AesBitwiseKey moved(*he);
      moved.heEncrypt(roundKeys[0], r.minCi + r.keyOffset);
      *key.getRoundKeys()[0] = moved;
    }
    EXPECT_EQ(converter.getBootstrapGap(), r.gap);
    EXPECT_EQ(converter.shouldManuallyHandleCi(), r.gap >= 5 && r.gap <= 13);
    EXPECT_EQ(outcomeOf([&] { return std::to_string(converter.getCiToEncrypt()); }), r.outcome);
  }
}

// Bootstraps and noise reductions of the forward cipher for every policy gap and key size on the
// empty context (m = 0), no tile ever below m: the counts follow from the policy's table.
TEST(AesConverterTest, PolicyCountsOnTheEmptyContext)
{
  // Per key size: state bootstraps and noise reductions (the final one included) for g = 5..13.
  struct Row
  {
    std::size_t keyBytes;
    int numRounds;
    std::vector<int> bootstraps;
    std::vector<int> reductions;
  };
  const std::vector<Row> rows = {
      {16, 10, {19, 15, 15, 12, 10, 10, 10, 8, 7}, {10, 10, 10, 12, 10, 10, 10, 11, 7}},
      {24, 12, {23, 18, 18, 15, 12, 12, 12, 9, 8}, {12, 12, 12, 15, 12, 12, 12, 12, 8}},
      {32, 14, {27, 21, 21, 18, 14, 14, 14, 11, 10}, {14, 14, 14, 18, 14, 14, 14, 15, 10}},
  };
  for (const Row& r : rows)
    for (int g = 5; g <= 13; ++g) {
      SCOPED_TRACE("key " + std::to_string(r.keyBytes) + ", gap " + std::to_string(g));
      auto he = test::aesEmptyContext(g, g, false);
      AesKey key(*he);
      key.heEncrypt(Bytes(r.keyBytes, 0), false);
      const AesConverter converter(*he, key);
      he->startOperationCountTrack();
      const AesConverter::Tiles bits = converter.encryptAesBatchEcb(Blocks(16, Bytes(16, 0)));
      he->stopOperationCountTrack();
      const RunStats& stats = *he->getRunStats();
      const auto i = static_cast<std::size_t>(g - 5);
      EXPECT_EQ(stats.getOperationCount(RunStats::BOOTSTRAP), 128 * r.bootstraps[i]);
      EXPECT_EQ(stats.getOperationCount(RunStats::MULTIPLY_RAW), 4432 * r.numRounds + 128 * r.reductions[i]);
      EXPECT_GE(stats.getMinChainIndex(), 0);
    }
}

// Without bootstrapping (m = 0, gap 120, automatic on): the depth of the forward cipher per key
// size and of the AES-128 inverse; the products of an AES-128 batch (gap 100, so that every
// chain index is counted).
TEST(AesConverterTest, DepthAndProductsWithoutBootstrapping)
{
  struct Row
  {
    std::size_t keyBytes;
    int forwardLevels;
  };
  for (const Row& r : {Row{16, 70}, Row{24, 84}, Row{32, 98}}) {
    SCOPED_TRACE(r.keyBytes);
    auto he = test::aesEmptyContext(120, 120, true);
    AesKey key(*he);
    key.heEncrypt(Bytes(r.keyBytes, 0), false);
    const AesConverter converter(*he, key);
    EXPECT_EQ(converter.encryptAesBatchEcb(Blocks(16, Bytes(16, 0)))[0]->getChainIndex(), 120 - r.forwardLevels);
    if (r.keyBytes == 16) {
      EXPECT_EQ(converter.decryptAesBatchEcb(Blocks(16, Bytes(16, 0)), NumberConfig::bit())[0]->getChainIndex(),
                120 - 115);
    }
  }
  auto he = test::aesEmptyContext(100, 100, true);
  AesKey key(*he);
  key.heEncrypt(Bytes(16, 0), false);
  const AesConverter converter(*he, key);
  he->startOperationCountTrack();
  converter.encryptAesBatchEcb(Blocks(16, Bytes(16, 0)));
  const RunStats& stats = *he->getRunStats();
  EXPECT_EQ(stats.getOperationCount(RunStats::MULTIPLY_RAW), 44448);
  EXPECT_EQ(stats.getOperationCount(RunStats::SQUARE_RAW), 6576);
  EXPECT_EQ(stats.getOperationCount(RunStats::BOOTSTRAP), 0);
}

// ---------------------------------------------------------------- failures

// A failure inside each parallel loop of the converter reaches the caller (no process end), and
// the output tile keeps its value. Each failure is placed by counting a dry run of the steps
// before the loop.
TEST(AesConverterTest, FailuresInsideItsParallelLoopsAreThrown)
{
  auto he = test::failingMockup(test_support::withBootstrapping(HeConfigRequirement::insecure(16, 5, 40, 10), 5, 0));
  const Bytes plainKey = randomBytes(16, 9);
  AesKey key(*he);
  key.heEncrypt(plainKey, false);
  AesConverter converter(*he, key);
  auto table = std::make_shared<AesHTable>(*he);
  table->heEncrypt(plainKey, 0);
  converter.setHTable(table);
  const NumberConfig config = NumberConfig::integer(SIZE_8_BIT, UNSIGNED);
  const Bytes iv = randomIv(10);
  const test::AesPlainNumbers plain = test::aesRandomNumbers(config, 3, 11);
  const auto [cipher, tag] = AesUtils::encryptUnderPlainAes(plainKey, plain.blocks, AES_GCM, iv);
  Blocks counters;
  AesUtils::generateCounters(counters, iv, 3, false);
  auto gcm = [&](CTile& authResult) { converter.decryptAesGcm(authResult, iv, cipher, tag, config); };
  const AesConverter::Tiles ivBits = converter.encryptAesBatchEcb({iv});

  struct Row
  {
    std::string loop;
    std::function<void()> dryRun;     // the steps before the loop (or the whole call)
    std::function<long()> failAt;     // the count of the failing call, after the dry run
    std::function<void(long)> arm;    // arms that failure
    std::function<void(CTile&)> call; // the call that runs into it
    std::string outcome;
  };
  const auto& f = *he->failures;
  const std::vector<Row> rows = {
      {"ctr xor", [&] { converter.encryptAesBatchEcb(counters); }, [&] { return f.products.load() + 1; },
       [&](long n) { he->arm(0, 0, n); }, [&](CTile&) { converter.doDecryptAesBatchCtr(cipher, counters); },
       "runtime_error: injected product failure"},
      {"iv bootstrap", [&] { converter.decryptAesCtr(iv, cipher, config); }, [&] { return f.bootstraps.load() + 1; },
       [&](long n) { he->arm(n, 0, 0); }, gcm, "runtime_error: injected bootstrap failure"},
      {"ghash", [] {}, [] { return 1L; }, [&](long n) { he->arm(0, n, 0); },
       [&](CTile& a) { converter.authenticateAesBlocks(a, cipher, tag, ivBits, 0, 1); },
       "runtime_error: injected rotation failure"},
      {"and tree",
       [&] {
         CTile a(*he);
         converter.authenticateAesBlocks(a, cipher, tag, ivBits, 0, 1);
       },
       [&] { return f.products.load(); }, [&](long n) { he->arm(0, 0, n); },
       [&](CTile& a) { converter.authenticateAesBlocks(a, cipher, tag, ivBits, 0, 1); },
       "runtime_error: injected product failure"},
      {"masking",
       [&] {
         CTile a(*he);
         gcm(a);
       },
       [&] { return f.products.load(); }, [&](long n) { he->arm(0, 0, n); }, gcm,
       "runtime_error: injected product failure"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.loop);
    he->arm(0, 0, 0);
    r.dryRun();
    const long at = r.failAt();
    r.arm(at);
    CTile authResult = *test::aesEncrypt(*he, std::vector<double>(16, 7.0), 3);
    EXPECT_EQ(outcomeOf([&] {
                r.call(authResult);
                return std::string("ok");
              }),
              r.outcome);
    EXPECT_EQ(authResult.getChainIndex(), 3);
    EXPECT_EQ(aesDecrypt(authResult), std::vector<double>(16, 7.0));
  }
  // Disarmed, the same call succeeds.
  he->arm(0, 0, 0);
  CTile authResult(*he);
  const AesConverter::DecryptedNumbers numbers = converter.decryptAesGcm(authResult, iv, cipher, tag, config);
  EXPECT_LE(test::aesNumbersError(numbers, plain.numbers, 16), 1e-9);
}

// ---------------------------------------------------------------- small pieces

TEST(AesConverterTest, PrintsStepTitlesByVerbosity)
{
  auto he = gapMockup(8, false, true);
  AesKey key(*he);
  key.heEncrypt(randomBytes(16, 12), false);
  struct Row
  {
    Verbosity verbosity;
    std::string printed;
  };
  for (const Row& r : {Row{VERBOSITY_NONE, ""}, Row{VERBOSITY_LOW, "*** Starting AES round 3 ***\n"},
                       Row{VERBOSITY_REGULAR, "\n*** Starting AES round 3 ***\n"}}) {
    std::ostringstream out;
    const AesConverter converter(*he, key, r.verbosity, out);
    converter.printStepTitle("round 3");
    EXPECT_EQ(out.str(), r.printed);
  }
}

TEST(AesConverterTest, CutsBatchesOutOfAList)
{
  const std::vector<int> v = {0, 1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(getVectorBatch(v, 1, 4), (std::vector<int>{4, 5, 6, 7}));
  EXPECT_EQ(getVectorBatch(v, 2, 3), (std::vector<int>{6, 7}));
  EXPECT_EQ(outcomeOf([&] { return std::to_string(getVectorBatch(v, 2, 4).size()); }),
            "invalid_argument: Cannot get batch number 2 with batch size 4, vector contains only 8elements");
  EXPECT_EQ(outcomeOf([&] { return std::to_string(getVectorBatch(v, 0, 0).size()); }),
            "invalid_argument: Cannot get batch number 0 with batch size 0, vector contains only 8elements");
}

} // namespace
} // namespace orvane::aes_converter_test
