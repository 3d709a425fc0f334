// The AES converter end to end on mockups (exact numbers against plain AES from libcrypto), its
// refusals, the chain-index policy and failures inside its parallel loops.

#include "AesConverterTestUtils.h"
#include "AesFailingMockup.h"
#include "AesTestUtils.h"
#include "hebase/CTile.h"
#include "hebase/HeContext.h"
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
  bool forgeTag = false;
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
      {"gcm aes128 g13 17 blocks forged uint16", Mode::GCM, 16, 13, false, false, 17, u16, true},
      {"gcm aes128 g5 3 blocks bits", Mode::GCM, 16, 5, false, false, 3, NumberConfig::bit()},
  };
}

// Every mode, key size, policy gap (and automatic bootstrapping outside it), batch border and
// number format: the decrypted numbers equal the client's exactly on the mockup.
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
    if (r.mode == Mode::CTR) {
      const Blocks cipher = AesUtils::encryptUnderPlainAes(plainKey, plain.blocks, AES_CTR, iv).first;
      numbers = converter.decryptAesCtr(iv, cipher, r.config);
    } else if (r.mode == Mode::ECB) {
      const Blocks cipher = AesUtils::encryptUnderPlainAes(plainKey, plain.blocks, AES_ECB, {}).first;
      numbers = converter.decryptAesEcb(cipher, r.config);
    } else {
      auto [cipher, tag] = AesUtils::encryptUnderPlainAes(plainKey, plain.blocks, AES_GCM, iv);
      if (r.forgeTag)
        tag[5] ^= 0x10;
      auto table = std::make_shared<AesHTable>(*he);
      table->heEncrypt(plainKey, r.numBlocks > 16 ? 32 : 0);
      converter.setHTable(table);
      CTile authResult(*he);
      numbers = converter.decryptAesGcm(authResult, iv, cipher, tag, r.config);
      for (double v : aesDecrypt(authResult))
        ASSERT_NEAR(v, r.forgeTag ? 0 : 1, 1e-9);
    }
    ASSERT_EQ(numbers.size(), (r.numBlocks + 15) / 16);
    ASSERT_EQ(numbers[0].size(), 128 / r.config.getNumBits());
    std::vector<std::vector<double>> expected = plain.numbers;
    if (r.forgeTag)
      for (auto& block : expected)
        block.assign(block.size(), 0.0);
    EXPECT_LE(test::aesNumbersError(numbers, expected, 16), 1e-9);
  }
}

} // namespace
} // namespace orvane::aes_converter_test
