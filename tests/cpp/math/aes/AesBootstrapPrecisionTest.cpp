// The converter against the precision of the context's bootstrap, on mockups whose bootstraps add
// errors of a chosen size (NumberConfig bits out of an AES-128 batch of 16 blocks): every cipher
// and policy decrypts every bit at the precision it states it needs and is refused below it; the
// gap-8 policy reduces the noise after every bootstrap where its table alone decrypts wrong bits;
// a precision the evaluator cannot tell is refused.

#include "AesTestUtils.h"
#include "BootstrappingRequirement.h"
#include "NoisyBootstrapMockupContext.h"
#include "hebase/CTile.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/RunStats.h"
#include "math/aes/AesConverter.h"
#include "math/aes/AesHTable.h"
#include "math/aes/AesKey.h"
#include "math/aes/AesUtils.h"
#include "math/aes/NumberConfig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace orvane::aes_precision_test {
namespace {

using test::aesDecrypt;
using test::outcomeOf;
using test_support::BootstrapNoise;
using test_support::NoisyBootstrapMockupContext;
using Bytes = std::vector<uint8_t>;
using Blocks = std::vector<Bytes>;

constexpr int SLOTS = 16;

// A mockup of 16 slots whose bootstrapping lands gap levels above 0 (automatically outside the
// policy's gaps 5 to 13) and adds errors of at most 2^-bits; its evaluator reports 2^-reportedBits
// (0 bits: exact; none: it cannot tell).
std::shared_ptr<NoisyBootstrapMockupContext> noisyMockup(int gap, int bits, BootstrapNoise noise,
                                                         std::optional<int> reportedBits)
{
  const std::optional<double> reported =
      reportedBits.has_value() ? std::optional<double>(*reportedBits == 0 ? 0.0 : std::ldexp(1.0, -*reportedBits))
                               : std::nullopt;
  auto he = std::make_shared<NoisyBootstrapMockupContext>(std::ldexp(1.0, -bits), noise, reported);
  HeConfigRequirement req = test_support::withBootstrapping(HeConfigRequirement::insecure(SLOTS, gap, 40, 10), gap, 0);
  req.automaticBootstrapping = gap < 5 || gap > 13;
  he->init(req);
  return he;
}

enum class Mode
{
  CTR,
  ECB,
  GCM,
};

// What decrypting a batch of random blocks gave: the refusal, or the bits that lie beyond 1/2 of
// the plaintext's bit and the largest deviation of any bit (with GCM's genuine tag, of its
// authentication result from 1 too).
struct BatchResult
{
  std::string outcome;
  int wrong = 0;
  double worst = 0;
};

BatchResult decryptBatch(const HeContext& he, Mode mode, unsigned seed)
{
  std::mt19937 rng(seed);
  Bytes plainKey(16);
  for (uint8_t& x : plainKey)
    x = static_cast<uint8_t>(rng());
  Bytes iv(16);
  for (uint8_t& x : iv)
    x = static_cast<uint8_t>(rng());
  iv[12] = iv[13] = iv[14] = 0;
  iv[15] = 1;
  Blocks plain(SLOTS, Bytes(16));
  for (Bytes& b : plain)
    for (uint8_t& x : b)
      x = static_cast<uint8_t>(rng());
  AesKey key(he);
  key.heEncrypt(plainKey, false);
  AesConverter converter(he, key);
  BatchResult res;
  AesConverter::DecryptedNumbers bits;
  CTile authResult(he);
  res.outcome = outcomeOf([&] {
    if (mode == Mode::ECB) {
      bits = converter.decryptAesEcb(AesUtils::encryptUnderPlainAes(plainKey, plain, AES_ECB, {}).first,
                                     NumberConfig::bit());
    } else if (mode == Mode::CTR) {
      bits = converter.decryptAesCtr(iv, AesUtils::encryptUnderPlainAes(plainKey, plain, AES_CTR, iv).first,
                                     NumberConfig::bit());
    } else {
      const auto [cipher, tag] = AesUtils::encryptUnderPlainAes(plainKey, plain, AES_GCM, iv);
      auto table = std::make_shared<AesHTable>(he);
      table->heEncrypt(plainKey, 0);
      converter.setHTable(table);
      bits = converter.decryptAesGcm(authResult, iv, cipher, tag, NumberConfig::bit());
    }
    return std::string("ok");
  });
  if (res.outcome != "ok")
    return res;
  if (mode == Mode::GCM)
    for (double v : aesDecrypt(authResult))
      res.worst = std::max(res.worst, std::isnan(v) ? 1.0 : std::abs(v - 1));
  for (std::size_t f = 0; f < 128; ++f) {
    const std::vector<double> vals = aesDecrypt(*bits.at(0).at(f));
    for (std::size_t k = 0; k < plain.size(); ++k) {
      const double d = std::abs(vals[k] - ((plain[k][f / 8] >> (f % 8)) & 1));
      res.wrong += d < 0.5 ? 0 : 1;
      res.worst = std::max(res.worst, std::isnan(d) ? 1.0 : d);
    }
  }
  return res;
}

// Every policy gap, the gap-8 policy that reduces after every bootstrap, and automatic
// bootstrapping forward (CTR) and inverse (ECB): at the precision the converter states it needs,
// every bit lies within 1/8 of the plaintext's; one bit less (for gap 8: below its reducing form)
// is refused before any HE work, naming both precisions.
TEST(AesBootstrapPrecisionTest, EveryCipherDecryptsEveryBitAtThePrecisionItNeeds)
{
  struct Row
  {
    std::string name;
    int gap;
    Mode mode;
    int needed;
    BootstrapNoise noise;
    std::string refusedAs;
  };
  const std::string policy = "the chain-index policy of gap ";
  const std::vector<Row> rows = {
      {"gap 5", 5, Mode::CTR, 10, BootstrapNoise::UNIFORM, policy + "5"},
      {"gap 6", 6, Mode::CTR, 12, BootstrapNoise::UNIFORM, policy + "6"},
      {"gap 7", 7, Mode::CTR, 12, BootstrapNoise::UNIFORM, policy + "7"},
      {"gap 8 reducing", 8, Mode::CTR, 6, BootstrapNoise::UNIFORM,
       policy + "8 with a noise reduction after every bootstrap"},
      {"gap 8 reducing, tile shift", 8, Mode::CTR, 6, BootstrapNoise::TILE_SHIFT,
       policy + "8 with a noise reduction after every bootstrap"},
      {"gap 9", 9, Mode::CTR, 8, BootstrapNoise::UNIFORM, policy + "9"},
      {"gap 10", 10, Mode::CTR, 8, BootstrapNoise::TILE_SHIFT, policy + "10"},
      {"gap 11", 11, Mode::CTR, 8, BootstrapNoise::UNIFORM, policy + "11"},
      {"gap 12", 12, Mode::CTR, 9, BootstrapNoise::TILE_SHIFT, policy + "12"},
      {"gap 13", 13, Mode::CTR, 20, BootstrapNoise::UNIFORM, policy + "13"},
      {"automatic forward", 14, Mode::CTR, 41, BootstrapNoise::UNIFORM,
       "the forward cipher with automatic bootstrapping"},
      {"automatic inverse", 14, Mode::ECB, 18, BootstrapNoise::UNIFORM,
       "the inverse cipher with automatic bootstrapping"},
      {"gcm tag check at gap 9", 9, Mode::GCM, 23, BootstrapNoise::TILE_SHIFT, "the GCM tag check"},
  };
  unsigned seed = 20;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto he = noisyMockup(r.gap, r.needed, r.noise, r.needed);
    const BatchResult at = decryptBatch(*he, r.mode, ++seed);
    EXPECT_EQ(at.outcome, "ok");
    EXPECT_EQ(at.wrong, 0);
    EXPECT_LE(at.worst, 0.125);

    const int below = r.needed - 1;
    auto short1 = noisyMockup(r.gap, below, r.noise, below);
    short1->startOperationCountTrack();
    EXPECT_EQ(decryptBatch(*short1, r.mode, seed).outcome,
              "runtime_error: AES converter: the bootstrap precision of this context, " + std::to_string(below) +
                  ".00 bits, is below the " + std::to_string(r.needed) + " bits that " + r.refusedAs + " needs");
    EXPECT_EQ(short1->getRunStats()->getOperationCount(RunStats::MULTIPLY_RAW), 0);
  }
}

// At 8 bits the gap-8 table alone decrypts wrong bits (what the engine's bootstrap did at 1024
// slots: 1,492 of 131,072); told the precision, the converter reduces the noise after every
// bootstrap and decrypts every bit, for 2 more state bootstraps and 10 more reductions than the
// table's 12 and 12 (no tile below m). An exact bootstrap keeps the table.
TEST(AesBootstrapPrecisionTest, Gap8ReducesTheNoiseAfterEveryBootstrapWhenPrecisionIsShort)
{
  const BatchResult trusted = decryptBatch(*noisyMockup(8, 8, BootstrapNoise::UNIFORM, 0), Mode::CTR, 31);
  EXPECT_EQ(trusted.outcome, "ok");
  EXPECT_GT(trusted.wrong, 0);
  const BatchResult told = decryptBatch(*noisyMockup(8, 8, BootstrapNoise::UNIFORM, 8), Mode::CTR, 31);
  EXPECT_EQ(told.outcome, "ok");
  EXPECT_EQ(told.wrong, 0);
  EXPECT_LE(told.worst, 0.01);
  // GCM's tag check needs more: at the engine's 7 bits a genuine message would be rejected.
  EXPECT_EQ(decryptBatch(*noisyMockup(8, 7, BootstrapNoise::UNIFORM, 7), Mode::GCM, 31).outcome,
            "runtime_error: AES converter: the bootstrap precision of this context, 7.00 bits, is below the 23 bits "
            "that the GCM tag check needs");

  struct Row
  {
    std::optional<int> reportedBits;
    bool reduces;
    int bootstraps;
    int reductions;
  };
  for (const Row& r : {Row{0, false, 12, 12}, Row{8, true, 14, 22}, Row{11, true, 14, 22}, Row{12, false, 12, 12}}) {
    SCOPED_TRACE(r.reportedBits.value_or(-1));
    auto he = noisyMockup(8, 52, BootstrapNoise::UNIFORM, r.reportedBits);
    AesKey key(*he);
    key.heEncrypt(Bytes(16, 0), false);
    const AesConverter converter(*he, key);
    EXPECT_EQ(converter.getReducesAfterEveryBootstrap(), r.reduces);
    he->startOperationCountTrack();
    converter.encryptAesBatchEcb(Blocks(SLOTS, Bytes(16, 0)));
    const RunStats& stats = *he->getRunStats();
    EXPECT_EQ(stats.getOperationCount(RunStats::BOOTSTRAP), 128 * r.bootstraps);
    EXPECT_EQ(stats.getOperationCount(RunStats::MULTIPLY_RAW), 4432 * 10 + 128 * r.reductions);
    EXPECT_GE(stats.getMinChainIndex(), 0);
  }
}

// An evaluator that cannot tell its precision: the converter is built, but runs no cipher.
TEST(AesBootstrapPrecisionTest, RefusesAPrecisionTheEvaluatorCannotTell)
{
  auto policy = noisyMockup(8, 52, BootstrapNoise::UNIFORM, std::nullopt);
  EXPECT_EQ(decryptBatch(*policy, Mode::CTR, 41).outcome,
            "runtime_error: AES converter: the bootstrap precision of this context is unknown; the chain-index "
            "policy of gap 8 with a noise reduction after every bootstrap needs 6 bits");
  auto automatic = noisyMockup(14, 52, BootstrapNoise::UNIFORM, std::nullopt);
  EXPECT_EQ(decryptBatch(*automatic, Mode::ECB, 41).outcome,
            "runtime_error: AES converter: the bootstrap precision of this context is unknown; the inverse cipher "
            "with automatic bootstrapping needs 18 bits");
  AesKey key(*policy);
  key.heEncrypt(Bytes(16, 0), false);
  const AesConverter converter(*policy, key);
  EXPECT_TRUE(std::isnan(converter.getBootstrapPrecisionBits()));
  EXPECT_TRUE(converter.getReducesAfterEveryBootstrap());
}

} // namespace
} // namespace orvane::aes_precision_test
