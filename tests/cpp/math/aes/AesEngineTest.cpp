// AES on the CKKS engine through the test-only bootstrappable context (sparse secret of 64
// non-zero coefficients, security level 0): its bootstrap brings the bit tiles of an AES element
// back to 0s and 1s, and a full AES-128 CTR batch of 64 blocks decrypts every bit at the policy
// gap 8, where the bootstrap's precision calls for a noise reduction after every bootstrap (the
// same batch at 1024 slots is bench_aes's engine row, by hand).

#include "AesTestUtils.h"
#include "BootstrappableSealCkksContext.h"
#include "BootstrappingRequirement.h"
#include "common/ScopedOutputDir.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "math/aes/AesConverter.h"
#include "math/aes/AesKey.h"
#include "math/aes/AesUtils.h"
#include "math/aes/NumberConfig.h"
#include "math/aes/impl/AesElement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::aes_engine_test {
namespace {

using test::aesDecrypt;
using test::outcomeOf;

// The bootstrappable requirement: 64 slots, depth 20 (bootstrapping takes 16 levels and lands at
// chain index 4), the power-of-two rotation keys and the conjugation key.
HeConfigRequirement engineRequirement()
{
  HeConfigRequirement req = test_support::withBootstrapping(test_support::engineRequirement(64, 20, 40, 5), -1, -1);
  req.automaticBootstrapping = true;
  return req;
}

TEST(AesEngineTest, BootstrapsTheBitsOfAnElement)
{
  const test::ScopedOutputDir outputDir;
  auto he = std::make_shared<test_support::BootstrappableSealCkksContext>();
  he->init(engineRequirement());
  EXPECT_TRUE(he->getBootstrappable());
  EXPECT_TRUE(he->getAutomaticBootstrapping());
  EXPECT_EQ(he->getMinChainIndexForBootstrapping(), 0);
  EXPECT_EQ(he->getChainIndexAfterBootstrapping(), 4);
  EXPECT_EQ(he->getBootstrapConfig().targetChainIndex, 4);

  // Two bytes of random blocks at chain index 0: 16 tile bootstraps.
  std::mt19937 rng(3);
  std::vector<std::vector<uint8_t>> blocks(64, std::vector<uint8_t>(2));
  for (auto& b : blocks)
    for (uint8_t& x : b)
      x = static_cast<uint8_t>(rng());
  AesElement e(*he);
  e.heEncrypt(blocks, 0, true);
  e.bootstrap();
  EXPECT_EQ(e.getChainIndex(), 4);
  double worst = 0;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 8; ++j) {
      const std::vector<double> vals = aesDecrypt(*e.getBitByByte(i, j));
      for (std::size_t k = 0; k < blocks.size(); ++k)
        worst = std::max(worst, std::abs(vals[k] - ((blocks[k][static_cast<std::size_t>(i)] >> j) & 1)));
    }
  std::cout << "[ bits     ] AES element bits after a bootstrap: " << -std::log2(worst) << std::endl;
  // About 9.4 bits measured.
  EXPECT_LE(worst, std::pow(2.0, -8.5));

  // The converter accepts the context (gap 4: automatic bootstrapping takes over), but runs no
  // cipher on it: between the automatic bootstraps nothing reduces the noise, which needs a
  // precision no engine bootstrap reaches.
  AesKey key(*he);
  key.heEncrypt(std::vector<uint8_t>(16, 1), false);
  const AesConverter converter(*he, key);
  EXPECT_EQ(converter.getBootstrapGap(), 4);
  EXPECT_FALSE(converter.shouldManuallyHandleCi());
  EXPECT_GT(converter.getBootstrapPrecisionBits(), 6.5);
  EXPECT_LT(converter.getBootstrapPrecisionBits(), 12);
  EXPECT_FALSE(converter.getReducesAfterEveryBootstrap());
  std::ostringstream measured;
  measured << std::fixed << std::setprecision(2) << converter.getBootstrapPrecisionBits();
  EXPECT_EQ(outcomeOf([&] {
              converter.decryptAesCtr(AesUtils::getEmptyIv(), {std::vector<uint8_t>(16, 7)}, NumberConfig::bit());
              return std::string("ok");
            }),
            "runtime_error: AES converter: the bootstrap precision of this context, " + measured.str() +
                " bits, is below the 41 bits that the forward cipher with automatic bootstrapping needs");

  // The library's context keeps refusing bootstrapping.
  EXPECT_EQ(outcomeOf([] {
              HeContext::create("SEAL_CKKS", engineRequirement());
              return std::string("ok");
            }),
            "runtime_error: Given configuration requirement is not feasible: a SEAL_CKKS context cannot bootstrap; "
            "bootstrappable requirements run on the mockup context");
}

// A full AES-128 CTR batch (64 blocks, every slot) on the engine at the policy gap 8: depth 24
// of 36-bit primes, bootstrapping from 0 lands at 8. The bootstrap's precision (the sine's
// deviation shrinks a tile of ones by some 2^-7.3) is below the 12 bits the gap-8 table needs,
// so the policy reduces the noise after every bootstrap. Every decrypted bit lies within 2^-8 of
// the plaintext's bit (2^-13.5 measured); the table alone decrypted 32
// of the 8192 bits wrong.
TEST(AesEngineTest, DecryptsAFullCtrBatchAtGap8)
{
  const test::ScopedOutputDir outputDir;
  auto he = std::make_shared<test_support::BootstrappableSealCkksContext>();
  he->init(test_support::withBootstrapping(test_support::engineRequirement(64, 24, 36, 5), -1, -1));
  std::mt19937 rng(12);
  std::vector<uint8_t> plainKey(16);
  for (uint8_t& x : plainKey)
    x = static_cast<uint8_t>(rng());
  std::vector<uint8_t> iv(16);
  for (uint8_t& x : iv)
    x = static_cast<uint8_t>(rng());
  iv[12] = iv[13] = iv[14] = 0;
  iv[15] = 1;
  std::vector<std::vector<uint8_t>> plain(64, std::vector<uint8_t>(16));
  for (auto& b : plain)
    for (uint8_t& x : b)
      x = static_cast<uint8_t>(rng());
  const std::vector<std::vector<uint8_t>> cipher = AesUtils::encryptUnderPlainAes(plainKey, plain, AES_CTR, iv).first;

  AesKey key(*he);
  key.heEncrypt(plainKey, false);
  const AesConverter converter(*he, key);
  EXPECT_EQ(converter.getBootstrapGap(), 8);
  EXPECT_TRUE(converter.shouldManuallyHandleCi());
  EXPECT_TRUE(converter.getReducesAfterEveryBootstrap());
  EXPECT_GE(converter.getBootstrapPrecisionBits(), converter.getNeededBootstrapPrecisionBits(false));
  const AesConverter::DecryptedNumbers bits = converter.decryptAesCtr(iv, cipher, NumberConfig::bit());
  ASSERT_EQ(bits.size(), 1u);
  ASSERT_EQ(bits[0].size(), 128u);
  int wrong = 0;
  double worst = 0;
  for (std::size_t f = 0; f < 128; ++f) {
    const std::vector<double> vals = aesDecrypt(*bits[0][f]);
    for (std::size_t k = 0; k < plain.size(); ++k) {
      const double expected = (plain[k][f / 8] >> (f % 8)) & 1;
      wrong += std::lround(vals[k]) != std::lround(expected) ? 1 : 0;
      worst = std::max(worst, std::abs(vals[k] - expected));
    }
  }
  std::cout << "[ bits     ] AES-128 CTR batch at gap 8: " << wrong << " wrong bits, worst deviation "
            << -std::log2(worst) << " bits" << std::endl;
  EXPECT_EQ(wrong, 0);
  EXPECT_LE(worst, std::pow(2.0, -8));
}

} // namespace
} // namespace orvane::aes_engine_test
