// Encrypted numbers from encrypted bits: exact values on the mockup, levels and products on the
// empty context, when bit groups are bootstrapped, failures inside the parallel loops, and the
// error on a small "SEAL_CKKS" ring.
#include "AesTestUtils.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/mockup/TrackingContext.h"
#include "math/aes/NumberConfig.h"
#include "math/aes/NumbersExtractor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace orvane::numbers_extractor_test {

using Bits = NumbersExtractor::Bits;
using test::aesDecrypt;
using test::aesEncrypt;
using test::aesMockup;
using test::outcomeOf;

// The n bit tiles of n-bit patterns, one pattern per slot (later slots 0), at chainIndex.
Bits bitTiles(const HeContext& he, const std::vector<uint32_t>& patterns, int n, int chainIndex = -1)
{
  Bits bits;
  for (int j = 0; j < n; ++j) {
    std::vector<double> vals(static_cast<std::size_t>(he.slotCount()), 0);
    for (std::size_t s = 0; s < patterns.size(); ++s)
      vals[s] = (patterns[s] >> j) & 1;
    bits.push_back(aesEncrypt(he, vals, chainIndex));
  }
  return bits;
}

// The number a pattern holds in a format, decoded in the clear: two's complement, 2^-f for
// fixed point; IEEE binary16 with the exponent field 0 read as 0, binary32 with exponent
// fields outside 96..159 read as 0 (what the extraction computes).
double decodePattern(uint32_t p, const NumberConfig& c)
{
  const int n = static_cast<int>(c.getNumBits());
  if (n < 32)
    p &= (1U << n) - 1;
  if (c.isBit())
    return p & 1;
  if (c.isInteger() || c.isFixedPoint()) {
    double v = static_cast<double>(p);
    if (c.isSigned() && ((p >> (n - 1)) & 1) != 0)
      v -= std::ldexp(1.0, n);
    return std::ldexp(v, -static_cast<int>(c.getFixedPointFracBits()));
  }
  if (n == 16) {
    const int e = static_cast<int>((p >> 10) & 31);
    const double m = 1 + (p & 1023) / 1024.0;
    return e == 0 ? 0 : ((p >> 15) != 0 ? -1 : 1) * std::ldexp(m, e - 15);
  }
  const uint32_t e = (p >> 23) & 255;
  return e < 96 || e > 159 ? 0 : static_cast<double>(std::bit_cast<float>(p));
}

// The largest error of the extracted numbers (slot s of number v from pattern v * slots + s)
// against decodePattern.
double extractionError(const Bits& numbers, const std::vector<std::vector<uint32_t>>& patterns, const NumberConfig& c,
                       double scaleFloor = 1)
{
  double worst = 0;
  for (std::size_t v = 0; v < numbers.size(); ++v) {
    const std::vector<double> got = aesDecrypt(*numbers[v]);
    for (std::size_t s = 0; s < patterns[v].size(); ++s) {
      const double want = decodePattern(patterns[v][s], c);
      worst = std::max(worst, std::fabs(got[s] - want) / std::max(scaleFloor, std::fabs(want)));
    }
  }
  return worst;
}

struct FormatRow
{
  std::string name;
  NumberConfig config;
  std::vector<uint32_t> patterns;
  std::vector<double> expected;
};

std::vector<FormatRow> formatRows()
{
  return {
      {"bit", NumberConfig::bit(), {1, 0, 1}, {1, 0, 1}},
      {"uint8", NumberConfig::integer(SIZE_8_BIT, UNSIGNED), {0xff, 0, 1, 0x80, 0x5a}, {255, 0, 1, 128, 90}},
      {"int8", NumberConfig::integer(SIZE_8_BIT, SIGNED), {0xff, 0, 1, 0x80, 0x7f}, {-1, 0, 1, -128, 127}},
      {"fixed8 signed 7",
       NumberConfig::fixedPoint(SIZE_8_BIT, SIGNED, 7),
       {0xff, 0x80, 0x40, 0x01},
       {-1.0 / 128, -1, 0.5, 1.0 / 128}},
      {"fixed16 unsigned 16",
       NumberConfig::fixedPoint(SIZE_16_BIT, UNSIGNED, 16),
       {0xffff, 0x8000},
       {65535.0 / 65536, 0.5}},
      {"int16", NumberConfig::integer(SIZE_16_BIT, SIGNED), {0x8000, 0x7fff, 0xfffe}, {-32768, 32767, -2}},
      {"int32",
       NumberConfig::integer(SIZE_32_BIT, SIGNED),
       {0xffffffff, 0x80000000, 123456789},
       {-1, -2147483648.0, 123456789}},
      {"uint32", NumberConfig::integer(SIZE_32_BIT, UNSIGNED), {0xffffffff}, {4294967295.0}},
      {"fixed32 signed 16", NumberConfig::fixedPoint(SIZE_32_BIT, SIGNED, 16), {0xfffe8000, 0x00018000}, {-1.5, 1.5}},
      // binary16: 1.0, -2.5, 0, 65504, 0.5, a subnormal (0), the exponent field 31 (2^16).
      {"float16",
       NumberConfig::floatingPoint(SIZE_16_BIT),
       {0x3c00, 0xc100, 0x0000, 0x7bff, 0x3800, 0x0001, 0x7c00},
       {1, -2.5, 0, 65504, 0.5, 0, 65536}},
      // binary32: 1.0, -3.75, 2^32, 2^-40 and 2^40 (outside the range: 0), 0, 2^-31, just below 2^33.
      {"float32",
       NumberConfig::floatingPoint(SIZE_32_BIT),
       {0x3f800000, 0xc0700000, 0x4f800000, 0x2b800000, 0x53800000, 0, 0x30000000, 0x4fffffff},
       {1, -3.75, 4294967296.0, 0, 0, 0, std::ldexp(1.0, -31), static_cast<double>(std::bit_cast<float>(0x4fffffffU))}},
  };
}

TEST(NumbersExtractorTest, ExactValuesOnTheMockup)
{
  // A bootstrappable mockup: the bits lie far above the minimum, so nothing is bootstrapped.
  auto he = aesMockup(16, 30, 24, 6);
  std::mt19937 rng(7);
  for (const FormatRow& r : formatRows()) {
    SCOPED_TRACE(r.name);
    const int n = static_cast<int>(r.config.getNumBits());
    ASSERT_EQ(r.patterns.size(), r.expected.size());
    for (std::size_t s = 0; s < r.patterns.size(); ++s)
      EXPECT_EQ(decodePattern(r.patterns[s], r.config), r.expected[s]) << s;

    // Three numbers per slot: the row's patterns, and two of random bits (16 slots each).
    std::vector<std::vector<uint32_t>> patterns = {r.patterns, {}, {}};
    const uint32_t mask = n == 32 ? 0xffffffffU : (1U << n) - 1;
    for (int v = 1; v < 3; ++v)
      for (int s = 0; s < 16; ++s)
        patterns[v].push_back(static_cast<uint32_t>(rng()) & mask);
    Bits bits;
    for (const auto& p : patterns) {
      const Bits b = bitTiles(*he, p, n, 25);
      bits.insert(bits.end(), b.begin(), b.end());
    }
    const Bits numbers = NumbersExtractor::extract(bits, r.config);
    ASSERT_EQ(numbers.size(), 3U);
    EXPECT_LE(extractionError(numbers, patterns, r.config), 1e-12);
    if (r.config.isBit()) {
      EXPECT_EQ(numbers[1], bits[1]); // the bit itself
    }
  }
}

TEST(NumbersExtractorTest, ABlockOfBitsSplitsIntoNumbers)
{
  auto he = aesMockup(16, 30, 24, 6);
  const Bits bits = bitTiles(*he, {0x12345678}, 32);
  Bits block;
  for (int k = 0; k < 4; ++k)
    block.insert(block.end(), bits.begin(), bits.end());
  EXPECT_EQ(NumbersExtractor::extract(block, NumberConfig::floatingPoint(SIZE_32_BIT)).size(), 4U);
  EXPECT_EQ(NumbersExtractor::extract(block, NumberConfig::integer(SIZE_16_BIT, SIGNED)).size(), 8U);
  EXPECT_EQ(NumbersExtractor::extract(block, NumberConfig::integer(SIZE_8_BIT, UNSIGNED)).size(), 16U);
  EXPECT_EQ(NumbersExtractor::extract(block, NumberConfig::bit()).size(), 128U);
  block.pop_back();
  EXPECT_EQ(outcomeOf([&] {
              NumbersExtractor::extract(block, NumberConfig::integer(SIZE_32_BIT, SIGNED));
              return std::string("ok");
            }),
            "assert: bits.size() % bitsPerVal == 0");

  const Bits eight(bits.begin(), bits.begin() + 8);
  const auto run = [](const std::function<void()>& f) {
    return outcomeOf([&] {
      f();
      return std::string("ok");
    });
  };
  EXPECT_EQ(run([&] { NumbersExtractor::extractBit(eight); }), "assert: bits.size() == 1");
  EXPECT_EQ(run([&] { NumbersExtractor::extractFloat(eight); }), "assert: numBits == 16 || numBits == 32");
  EXPECT_EQ(run([&] { NumbersExtractor::extractFloatFrac(eight); }), "assert: numBits == 10 || numBits == 23");
  EXPECT_EQ(run([&] { NumbersExtractor::extractFloat16Exp(eight); }), "assert: bits.size() == 5");
  EXPECT_EQ(run([&] { NumbersExtractor::extractFloat32Exp(Bits(bits.begin(), bits.begin() + 5)); }),
            "assert: bits.size() == 8");
  EXPECT_EQ(run([&] { NumbersExtractor::extractFixedPoint(Bits(33, bits[0]), false, 0); }),
            "assert: bits.size() <= 32");
  EXPECT_EQ(run([&] { NumbersExtractor::extractFixedPoint({}, true, 0); }), "out_of_range");
  EXPECT_EQ(run([&] { NumbersExtractor::bootstrap(Bits{}, 3); }), "out_of_range");
  EXPECT_EQ(run([&] { NumbersExtractor::getPoweredBits(Bits(6, bits[0])); }), "assert: bits.size() <= 5");
  EXPECT_EQ(run([&] {
              NumbersExtractor::extract({bits[0], nullptr}, NumberConfig::bit());
            }),
            "invalid_argument: NumbersExtractor: a bit tile is null");

  // The bit helpers on 0 and 1.
  const auto zeroOne = aesEncrypt(*he, {0, 1});
  EXPECT_EQ(aesDecrypt(*NumbersExtractor::oneMinus(*zeroOne))[1], 0);
  EXPECT_EQ(aesDecrypt(*NumbersExtractor::getSign(*zeroOne))[1], -1);
  EXPECT_EQ(aesDecrypt(*NumbersExtractor::bitPower(256, *zeroOne))[0], 1);
  EXPECT_EQ(aesDecrypt(*NumbersExtractor::bitPower(256, *zeroOne))[1], 256);
}

TEST(NumbersExtractorTest, LevelsAndProductsOnTheEmptyContext)
{
  // Levels each format consumes from bits at chain index 20, and its ciphertext products.
  struct Row
  {
    std::string name;
    NumberConfig config;
    int levels;
    long products;
  };
  const std::vector<Row> rows = {
      {"uint8", NumberConfig::integer(SIZE_8_BIT, UNSIGNED), 1, 7},
      {"fixed8 unsigned 3", NumberConfig::fixedPoint(SIZE_8_BIT, UNSIGNED, 3), 2, 7},
      {"int8", NumberConfig::integer(SIZE_8_BIT, SIGNED), 3, 6 + 6 + 4},
      {"fixed8 signed 7", NumberConfig::fixedPoint(SIZE_8_BIT, SIGNED, 7), 4, 6 + 6 + 4},
      // sign x fraction x (4 + 4 + 1 products of the exponent)
      {"float16", NumberConfig::floatingPoint(SIZE_16_BIT), 5, 2 + 4 + 4 + 1},
      // sign x fraction x (3 + 4 + 4 products of the exponent)
      {"float32", NumberConfig::floatingPoint(SIZE_32_BIT), 6, 2 + 3 + 4 + 4},
  };
  auto he = std::make_shared<EmptyContext>();
  he->init(HeConfigRequirement::insecure(16, 20, 40, 10));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const Bits bits = bitTiles(*he, {}, static_cast<int>(r.config.getNumBits()), 20);
    he->startOperationCountTrack();
    const Bits numbers = NumbersExtractor::extract(bits, r.config);
    he->stopOperationCountTrack();
    ASSERT_EQ(numbers.size(), 1U);
    EXPECT_EQ(numbers[0]->getChainIndex(), 20 - r.levels);
    const RunStats& stats = *he->getRunStats();
    EXPECT_EQ(stats.getOperationCount(RunStats::MULTIPLY_RAW) + stats.getOperationCount(RunStats::SQUARE_RAW),
              r.products);
    EXPECT_EQ(stats.getOperationCount(RunStats::BOOTSTRAP), 0);
  }
}

TEST(NumbersExtractorTest, GroupsNearTheMinimumAreBootstrapped)
{
  // Minimum 6, bootstrapping lands at 24; bits at 6 + above. Bootstrapped are: fixed point
  // below 2 (unsigned) or 4 (signed) levels above the minimum; for floats the sign below 2, the
  // fraction below 3 and the exponent below 5. Never below the minimum.
  struct Row
  {
    NumberConfig config;
    int above;
    long bootstraps;
  };
  const NumberConfig uint8 = NumberConfig::integer(SIZE_8_BIT, UNSIGNED);
  const NumberConfig int8 = NumberConfig::integer(SIZE_8_BIT, SIGNED);
  const NumberConfig half = NumberConfig::floatingPoint(SIZE_16_BIT);
  const NumberConfig single = NumberConfig::floatingPoint(SIZE_32_BIT);
  const std::vector<Row> rows = {
      {uint8, -1, 0}, {uint8, 0, 8},   {uint8, 1, 8},     {uint8, 2, 0},  {int8, 3, 8},
      {int8, 4, 0},   {half, 1, 16},   {half, 2, 10 + 5}, {half, 3, 5},   {half, 4, 5},
      {half, 5, 0},   {single, 1, 32}, {single, 2, 31},   {single, 4, 8}, {single, 5, 0},
  };
  auto he = aesMockup(16, 30, 24, 6);
  auto& tracking = dynamic_cast<TrackingContext&>(*he);
  const std::vector<uint32_t> patterns = {0x3c00, 0xc100, 0xff, 0x7f};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.config.getNumBits()) + (r.config.isSigned() ? " signed" : " unsigned") + " bits, " +
                 std::to_string(r.above) + " above the minimum");
    const Bits bits = bitTiles(*he, patterns, static_cast<int>(r.config.getNumBits()), 6 + r.above);
    tracking.startOperationCountTrack();
    const Bits numbers = NumbersExtractor::extract(bits, r.config);
    EXPECT_EQ(tracking.getRunStats()->getOperationCount(RunStats::BOOTSTRAP), r.bootstraps);
    EXPECT_LE(extractionError(numbers, {patterns}, r.config), 1e-12);
  }

  // A single tile: the same test.
  CTile tile = *aesEncrypt(*he, {1}, 7);
  NumbersExtractor::bootstrap(tile, 2);
  EXPECT_EQ(tile.getChainIndex(), 24);
  tile = *aesEncrypt(*he, {1}, 8);
  NumbersExtractor::bootstrap(tile, 2);
  EXPECT_EQ(tile.getChainIndex(), 8);
}

TEST(NumbersExtractorTest, NothingIsBootstrappedOnAContextThatCannotBootstrap)
{
  // A mockup without bootstrapping answers no minimal chain index (it asserts): none is asked.
  auto he = aesMockup(16, 10);
  const Bits bits = bitTiles(*he, {0xff}, 8, 4);
  const Bits numbers = NumbersExtractor::extract(bits, NumberConfig::integer(SIZE_8_BIT, SIGNED));
  EXPECT_EQ(aesDecrypt(*numbers[0])[0], -1);
  EXPECT_EQ(numbers[0]->getChainIndex(), 1);
  CTile tile = *bits[0];
  NumbersExtractor::bootstrap(tile, 100);
  EXPECT_EQ(tile.getChainIndex(), 4);
}

TEST(NumbersExtractorTest, FailuresInsideTheParallelLoopsAreThrown)
{
  // Bits at chain index 0 leave no level for the products: every number fails in the loop.
  auto he = aesMockup(16, 4);
  const Bits low = bitTiles(*he, {3, 5}, 8, 0);
  Bits many;
  for (int k = 0; k < 8; ++k)
    many.insert(many.end(), low.begin(), low.end());
  EXPECT_ANY_THROW(NumbersExtractor::extract(many, NumberConfig::integer(SIZE_8_BIT, SIGNED)));

  // An empty tile in a group that is bootstrapped: the bootstrap loop fails.
  auto bs = aesMockup(16, 30, 24, 6);
  Bits group = bitTiles(*bs, {3}, 8, 6);
  group[5] = std::make_shared<CTile>(*bs);
  EXPECT_EQ(outcomeOf([&] {
              NumbersExtractor::bootstrap(group, 2);
              return std::string("ok");
            }),
            "runtime_error: Ciphertext is empty.");
}

TEST(NumbersExtractorTest, ErrorOnASmallSealRing)
{
  // A "SEAL_CKKS" ring of 16 slots cannot bootstrap: the bits start at the top with depth to spare.
  auto he = HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(16, 8, 40, 20));
  struct Row
  {
    NumberConfig config;
    std::vector<uint32_t> patterns;
    double tolerance;
  };
  const std::vector<Row> rows = {
      {NumberConfig::integer(SIZE_8_BIT, UNSIGNED), {0xff, 0x5a, 0}, 1e-8},
      {NumberConfig::integer(SIZE_8_BIT, SIGNED), {0xff, 0x80, 0x7f}, 1e-8},
      {NumberConfig::fixedPoint(SIZE_8_BIT, SIGNED, 7), {0xff, 0x80, 0x40}, 1e-8},
      {NumberConfig::floatingPoint(SIZE_16_BIT), {0x3c00, 0xc100, 0x0000, 0x3555}, 2e-5},
      {NumberConfig::floatingPoint(SIZE_32_BIT), {0x3f800000, 0xc0700000, 0x3eaaaaab}, 2e-5},
  };
  double worst = 0;
  for (const Row& r : rows) {
    const Bits bits = bitTiles(*he, r.patterns, static_cast<int>(r.config.getNumBits()));
    const double err = extractionError(NumbersExtractor::extract(bits, r.config), {r.patterns}, r.config);
    EXPECT_LE(err, r.tolerance) << r.config.getNumBits();
    worst = std::max(worst, err);
  }
  RecordProperty("largest_relative_error", std::to_string(worst));
}

} // namespace orvane::numbers_extractor_test
