// AES packing: location tables, the bytes of numbers and the plain blocks (client side), packing
// decrypted number tiles into tile tensors (on encrypted tiles made directly), and the default
// round trip through libcrypto's AES-CTR and the converter on a 16-slot bootstrappable mockup.

#include "AesConverterTestUtils.h"
#include "AesTestUtils.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/RunStats.h"
#include "math/aes/AesKey.h"
#include "math/aes/AesTtPacker.h"
#include "math/aes/AesUtils.h"
#include "math/aes/NumberConfig.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/DataPacking.h"
#include "math/tile/EncryptedData.h"
#include "math/tile/TTEncoder.h"
#include "math/tile/TTShape.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::aes_tt_packer_test {
namespace {

using test::assertConditionOf;
using test::errorOf;
using Bytes = std::vector<uint8_t>;
using Blocks = std::vector<Bytes>;
using Locations = AesTtPacker::Locations;
using Tensors = std::vector<std::shared_ptr<const DoubleTensor>>;

// Number of slots per tile in the contexts used here, and so the number of AES blocks that one
// block batch holds: block k sits in batch k / 16, slot k % 16. Tile sizes handed to pack must
// multiply to this value, as 4 x 4, 2 x 8 and 16 do; the tests that want a refusal use 4 x 2.
constexpr int SLOTS = 16;

const NumberConfig int8 = NumberConfig::integer(SIZE_8_BIT, SIGNED);
const NumberConfig uint8 = NumberConfig::integer(SIZE_8_BIT, UNSIGNED);
const NumberConfig int16 = NumberConfig::integer(SIZE_16_BIT, SIGNED);
const NumberConfig int32 = NumberConfig::integer(SIZE_32_BIT, SIGNED);
const NumberConfig uint32 = NumberConfig::integer(SIZE_32_BIT, UNSIGNED);
// With 7 fraction bits in a signed byte the stored integer is value * 128, so the range is [-128 /
// 128, 127 / 128] = [-1, 0.9921875].
const NumberConfig fixed8 = NumberConfig::fixedPoint(SIZE_8_BIT, SIGNED, 7);
const NumberConfig ufixed16 = NumberConfig::fixedPoint(SIZE_16_BIT, UNSIGNED, 4);
// The stored integer is value * 4096 and must fit 32 signed bits, which limits magnitudes to about
// 2^19 = 524288; randomItems stays below that.
const NumberConfig fixed32 = NumberConfig::fixedPoint(SIZE_32_BIT, SIGNED, 12);
const NumberConfig float32 = NumberConfig::floatingPoint(SIZE_32_BIT);

// Takes the position inside the block first and the block second, and counts positions in numbers,
// not bytes: for 32-bit numbers at(3, 1) means bytes 12 to 15 of block 1. The result is an
// optional so that table literals can mix locations with std::nullopt for numbers that are not
// carried.
std::optional<NumberLocation> at(uint64_t indexInBlock, uint64_t blockIndex)
{
  return NumberLocation{indexInBlock, blockIndex};
}

// A complete shape of the given original sizes in tiles of the given sizes.
TTShape packerShape(const std::vector<int>& originalSizes, const std::vector<int>& tileSizes)
{
  TTShape s(tileSizes);
  s.setOriginalSizes(originalSizes);
  return s;
}

// The values are listed with dimension 0 running fastest, so in a tensor [8, F] element (s, c)
// comes from entry s + 8 * c. The mappings of twoBatchPacking and the default location tables
// count numbers in the same order.
std::shared_ptr<const DoubleTensor> tensorOf(const std::vector<int>& shape, const std::vector<double>& storageOrder)
{
  auto t = std::make_shared<DoubleTensor>(shape);
  t->init(storageOrder);
  return t;
}

// The model-side packing of the tests: items [8, F] split into two model batches of 4 samples;
// the share of batch b holds samples 4b .. 4b + 3 in the given tile sizes (16 slots).
DataPacking twoBatchPacking(const std::vector<int>& features, const std::vector<std::vector<int>>& tileSizes)
{
  // The constructor takes the item count and then the number of model batches. Both batches draw
  // on the same original tensors, which is why the size set below is that of the full [8, f]
  // tensor and not of a share.
  DataPacking p(features.size(), 2);
  for (std::size_t i = 0; i < features.size(); ++i) {
    const int f = features[i];
    p.setNumSlotsInOrigTensor(8 * f, i);
    for (int b = 0; b < 2; ++b) {
      // The mapping is filled in share order, so entry s + 4 * c describes share element (s, c).
      // Example for b = 1, s = 2, c = 3: entry 14 holds 4 + 2 + 24 = 30, which is original element
      // (6, 3). Swapping the two loops would keep the entries but attach them to the wrong
      // positions.
      TensorPacking& packing = p.at(i, static_cast<std::size_t>(b));
      packing.shape = packerShape({4, f}, tileSizes[i]);
      // The share's own shape is [4, f], while origShape records the tensor that the mapping
      // indexes into.
      packing.origShape = {8, f};
      // Share position (s, c), dimension 0 fastest, holds original element (4b + s, c).
      for (int c = 0; c < f; ++c)
        for (int s = 0; s < 4; ++s)
          packing.packedToOrigTensorMapping.push_back(4 * b + s + 8 * c);
    }
  }
  return p;
}

// Random tensors [8, F] of values the format carries (integers, fixed point or floats).
Tensors randomItems(const std::vector<int>& features, const NumberConfig& config, unsigned seed)
{
  // The generator is seeded by the caller, so a test repeats the same values from run to run and a
  // failure can be reproduced.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> uniform(-1, 1);
  Tensors res;
  for (int f : features) {
    std::vector<double> vals(static_cast<std::size_t>(8 * f));
    for (double& v : vals) {
      // The ranges are chosen for signed 32-bit formats: 2e9 lies below 2^31 = 2147483648, and 5e5
      // * 2^12 = 2.048e9 does too. Float exponents run from -20 to 19, far below the 2^33 limit of
      // getBytes. A narrower or unsigned format needs other ranges here, because getBytes would
      // refuse most of these values or the negative ones.
      if (config.isInteger())
        v = std::round(uniform(rng) * 2e9);
      else if (config.isFixedPoint())
        v = uniform(rng) * 5e5;
      else
        v = std::ldexp(uniform(rng), static_cast<int>(rng() % 40) - 20);
    }
    res.push_back(tensorOf({8, f}, vals));
  }
  return res;
}

// The value the server should decode for a plain value of the format.
double carriedValue(double v, const NumberConfig& config)
{
  // Going through float reproduces the rounding to 24 significant bits that the 4-byte encoding
  // applies.
  if (config.isFloatingPoint())
    return static_cast<double>(static_cast<float>(v));
  // Numbers are scaled and then cut towards zero, as getBytes does, rather than rounded. With 12
  // fraction bits 0.3 becomes 1228.8, is cut to 1228 and comes back as 1228 / 4096 = 0.2998046875;
  // comparing with 0.3 itself would exceed the tolerance of the tests.
  const double scale = std::ldexp(1.0, static_cast<int>(config.getFixedPointFracBits()));
  return std::trunc(v * scale) / scale;
}

// Returns the largest distance, relative to max(1, |expected|), between the decrypted items of
// data and the elements of the original tensors the packing maps them to.
double packedItemsError(const EncryptedData& data, const DataPacking& packing, const Tensors& originals,
                        const NumberConfig& config)
{
  const TTEncoder encoder(data.getHeContext());
  double worst = 0;
  // Batch b of the data is compared with batch b of the packing, so the data may not hold more
  // batches than the packing describes. Data without batches gives 0, which means a correct batch
  // count has to be asserted separately.
  for (std::size_t b = 0; b < data.getNumBatches(); ++b)
    for (std::size_t i = 0; i < originals.size(); ++i) {
      const std::vector<double> got = encoder.decryptDecodeDouble(*data.getBatch(b).getItem(i)).getFlattened(true);
      const std::vector<double> orig = originals[i]->getFlattened(true);
      const std::vector<int>& mapping = packing.at(i, b).packedToOrigTensorMapping;
      // A size mismatch is reported without ending the function, which returns a value and so
      // cannot use an ASSERT macro. The loop below therefore stops at the shorter of the two
      // vectors.
      EXPECT_EQ(got.size(), mapping.size());
      for (std::size_t p = 0; p < got.size() && p < mapping.size(); ++p) {
        const double expected = carriedValue(orig.at(static_cast<std::size_t>(mapping[p])), config);
        // The divisor makes the error absolute for small values and relative for large ones: an
        // expected 0.25 is compared as it is, while at an expected 1000 a bound of 1e-9 allows a
        // distance of 1e-6.
        worst = std::max(worst, std::abs(got[p] - expected) / std::max(1.0, std::abs(expected)));
      }
    }
  return worst;
}

// Encrypted number tiles as the converter would give them for a table: tile v of block batch b
// holds, in slot s, the number at position v of block 16b + s.
AesTtPacker::BlockBatches numberTilesFor(const HeContext& he, const Tensors& tensors, const Locations& locations,
                                         const NumberConfig& config)
{
  // An AES block has 128 bits, so 32-bit numbers give 4 tiles per block batch and 16-bit numbers
  // would give 8.
  const std::size_t perBlock = 128 / config.getNumBits();
  const uint64_t numBatches = AesTtPacker::getNumRequiredBatches(locations, SLOTS);
  // Indexed by block batch, position in the block and slot. Slots that receive no number keep 0,
  // such as those of the unused blocks in the last batch.
  std::vector<std::vector<std::vector<double>>> slots(
      numBatches, std::vector<std::vector<double>>(perBlock, std::vector<double>(SLOTS)));
  for (std::size_t t = 0; t < tensors.size(); ++t) {
    const std::vector<double> vals = tensors[t]->getFlattened(true);
    for (std::size_t j = 0; j < vals.size(); ++j) {
      // value() throws when the number has no location, so the table has to place each element of
      // the given tensors. The default table does, and so does the one made from twoBatchPacking,
      // whose two batches together cover all samples.
      const NumberLocation& loc = locations.at(t).at(j).value();
      // For a number at position 2 of block 17 this writes batch 1, tile 2, slot 1. The checked
      // accesses turn a table that does not match the format into an exception instead of a stray
      // write.
      slots.at(loc.blockIndex / SLOTS).at(loc.indexInBlock).at(loc.blockIndex % SLOTS) = vals[j];
    }
  }
  AesTtPacker::BlockBatches res;
  for (const auto& batch : slots) {
    res.emplace_back();
    for (const auto& vals : batch)
      res.back().push_back(test::aesEncrypt(he, vals));
  }
  return res;
}

// ---------------------------------------------------------------- location tables and bytes

TEST(AesTtPackerTest, DefaultLocationsFollowEachOther)
{
  struct Row
  {
    std::string name;
    std::vector<int> counts;
    NumberConfig config;
    Locations expected;
  };
  // Sixteen 8-bit numbers fill a block, so number 17 is expected at position 1 of block 1.
  Locations twenty(1);
  for (uint64_t j = 0; j < 20; ++j)
    twenty[0].push_back(at(j % 16, j / 16));
  // Tensors are laid out back to back without starting a new block: after 3 numbers of 32 bits the
  // next tensor begins at position 3 of block 0 and continues in block 1. An empty tensor still
  // keeps its own empty entry, so that table indices match tensor indices.
  const std::vector<Row> rows = {
      {"3 and 5 numbers of 32 bits",
       {3, 5},
       int32,
       {{at(0, 0), at(1, 0), at(2, 0)}, {at(3, 0), at(0, 1), at(1, 1), at(2, 1), at(3, 1)}}},
      {"20 numbers of 8 bits", {20}, uint8, twenty},
      {"an empty tensor between two", {1, 0, 2}, int16, {{at(0, 0)}, {}, {at(1, 0), at(2, 0)}}},
      {"no tensors", {}, int32, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(AesTtPacker::getDefaultLocationsForEncryption(r.counts, r.config), r.expected);
  }
  // The message has to name the index of the offending tensor, here 1, as well as the count given.
  EXPECT_EQ(errorOf<std::invalid_argument>([] {
              AesTtPacker::getDefaultLocationsForEncryption({2, -1}, int32);
            }),
            "The number count of tensor 1 must not be negative, -1 given");
}

TEST(AesTtPackerTest, BytesOfNumbers)
{
  struct Row
  {
    std::string name;
    double value;
    NumberConfig config;
    Bytes bytes;
  };
  // Bytes come least significant first, and fractions are cut towards zero before the range is
  // judged. That is why 127.9 and -128.9 pass as int8 and -0.9 passes as uint8. Fixed point scales
  // first: 2.5 with 4 fraction bits is 40 = 0x28. Between 2^32 and 2^33 floats are 512 apart,
  // which makes 2^33 - 512 the largest one accepted.
  const std::vector<Row> rows = {
      {"-2.7 as int16", -2.7, int16, {0xFE, 0xFF}},
      {"3.9 as uint8", 3.9, uint8, {0x03}},
      {"1.0 as float32", 1.0, float32, {0x00, 0x00, 0x80, 0x3F}},
      {"0.5 as fixed s8.7", 0.5, fixed8, {0x40}},
      {"-1.0 as fixed s8.7", -1.0, fixed8, {0x80}},
      {"127.9 as int8", 127.9, int8, {0x7F}},
      {"-128.9 as int8", -128.9, int8, {0x80}},
      {"-0.9 as uint8 truncates to 0", -0.9, uint8, {0x00}},
      {"2^32 - 1 as uint32", 4294967295.0, uint32, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"-2^31 as int32", -2147483648.0, int32, {0x00, 0x00, 0x00, 0x80}},
      {"2.5 as fixed u16.4", 2.5, ufixed16, {0x28, 0x00}},
      {"-3 as float32", -3.0, float32, {0x00, 0x00, 0x40, 0xC0}},
      {"2^-40 as float32 (decoded as 0 by the server)", std::ldexp(1.0, -40), float32, {0x00, 0x00, 0x80, 0x2B}},
      {"the largest float below 2^33", std::ldexp(1.0, 33) - 512, float32, {0xFF, 0xFF, 0xFF, 0x4F}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(AesTtPacker::getBytes(r.value, r.config), r.bytes);
  }
}

// The mended fault: values that wrapped, reached an undefined cast or decoded to 0 are refused.
TEST(AesTtPackerTest, BytesRefuseValuesTheFormatCannotCarry)
{
  struct Row
  {
    std::string name;
    double value;
    NumberConfig config;
    std::string error;
  };
  // outcomeOf puts the kind of the exception before its message, so a row checks both at once:
  // values out of range are an invalid_argument, whereas formats that cannot be turned into bytes
  // are a runtime_error.
  const std::string prefix = "invalid_argument: Cannot convert ";
  const std::string unsupported = "runtime_error: Number config not supported for bytes extraction: give a "
                                  "NumberConfig.integer, NumberConfig.fixed_point or a 32-bit "
                                  "NumberConfig.floating_point";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The integer rows sit just past the limits that BytesOfNumbers accepts. The last row shows that
  // floats are judged after rounding: 2^33 - 1 is below the limit as a double, but the nearest
  // float is 2^33 itself.
  const std::vector<Row> rows = {
      {"a bit", 1, NumberConfig::bit(), unsupported},
      {"a 16-bit float", 1, NumberConfig::floatingPoint(SIZE_16_BIT), unsupported},
      {"NaN", nan, int16, prefix + "nan into bytes for AES: not a finite number"},
      {"infinity", inf, float32, prefix + "inf into bytes for AES: not a finite number"},
      {"-infinity", -inf, uint32, prefix + "-inf into bytes for AES: not a finite number"},
      {"128 as int8", 128, int8,
       prefix + "128 into bytes for AES: outside the range of a signed 8-bit integer [-128, 127]"},
      {"256 as uint8", 256, uint8,
       prefix + "256 into bytes for AES: outside the range of an unsigned 8-bit integer [0, 255]"},
      {"-1 as uint8", -1, uint8,
       prefix + "-1 into bytes for AES: outside the range of an unsigned 8-bit integer [0, 255]"},
      {"1.0 as fixed s8.7", 1.0, fixed8,
       prefix + "1 into bytes for AES: outside the range of a signed 8-bit fixed point number with 7 fraction "
                "bits [-1, 0.9921875]"},
      {"2^32 as uint32", 4294967296.0, uint32,
       prefix + "4294967296 into bytes for AES: outside the range of an unsigned 32-bit integer [0, 4294967295]"},
      {"2^31 as int32", 2147483648.0, int32,
       prefix + "2147483648 into bytes for AES: outside the range of a signed 32-bit integer [-2147483648, "
                "2147483647]"},
      {"1e300 as int32", 1e300, int32,
       prefix + "1e+300 into bytes for AES: outside the range of a signed 32-bit integer [-2147483648, "
                "2147483647]"},
      {"2^33 as float32", std::ldexp(1.0, 33), float32,
       prefix + "8589934592 into bytes for AES: a 32-bit floating point magnitude must lie below 2^33"},
      {"-2^34 as float32", -std::ldexp(1.0, 34), float32,
       prefix + "-17179869184 into bytes for AES: a 32-bit floating point magnitude must lie below 2^33"},
      {"2^33 - 1 rounds to 2^33", std::ldexp(1.0, 33) - 1, float32,
       prefix + "8589934591 into bytes for AES: a 32-bit floating point magnitude must lie below 2^33"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The text "ok" stands for a call that did not throw, so a value accepted by mistake shows up
    // as a readable mismatch with the expected error.
    EXPECT_EQ(test::outcomeOf([&] {
                AesTtPacker::getBytes(r.value, r.config);
                return std::string("ok");
              }),
              r.error);
  }
}

TEST(AesTtPackerTest, BlocksForEncryption)
{
  // 20 numbers of 8 bits need 2 blocks; bytes 4-15 of the second stay 0.
  std::vector<double> vals(20);
  // Values start at 1 so that a carried number can be told from the zero padding.
  for (std::size_t j = 0; j < vals.size(); ++j)
    vals[j] = static_cast<double>(j + 1);
  const Tensors twenty = {tensorOf({20}, vals)};
  const Blocks blocks = prepareDefaultPlainBlocksForAesEncryption(twenty, uint8);
  ASSERT_EQ(blocks.size(), 2u);
  for (std::size_t k = 0; k < 16; ++k) {
    EXPECT_EQ(blocks[0][k], k + 1);
    // Block 1 carries numbers 16 to 19, whose values are 17 to 20, in its first four bytes.
    EXPECT_EQ(blocks[1][k], k < 4 ? k + 17 : 0);
  }

  // Storage order (dimension 0 fastest), 16-bit numbers little-endian, a tensor starting inside
  // a block.
  auto matrix = std::make_shared<DoubleTensor>(std::vector<int>{2, 2});
  // The four elements have different values so that the order shows: with dimension 0 fastest they
  // must appear as 1, 2, 3, -2, while the other order would give 1, 3, 2, -2.
  matrix->at(0, 0) = 1;
  matrix->at(1, 0) = 2;
  matrix->at(0, 1) = 3;
  matrix->at(1, 1) = -2;
  // 258 is 0x0102, so its two bytes differ and reveal the byte order. It takes bytes 0 and 1, the
  // matrix follows at byte 2, and the five numbers end at byte 9.
  const Tensors two = {tensorOf({1}, {258}), matrix};
  const Blocks mixed = prepareDefaultPlainBlocksForAesEncryption(two, int16);
  ASSERT_EQ(mixed.size(), 1u);
  EXPECT_EQ(mixed[0], (Bytes{0x02, 0x01, 1, 0, 2, 0, 3, 0, 0xFE, 0xFF, 0, 0, 0, 0, 0, 0}));
  // No tensor at all is no input of any model: refused, where it gave one block of zeros.
  EXPECT_THROW(prepareDefaultPlainBlocksForAesEncryption({}, int16), std::invalid_argument);

  // A table by hand: numbers skipped and placed anywhere.
  const Locations table = {{at(3, 1), std::nullopt, at(0, 0)}};
  // The 7 goes to position 3 of block 1, which is bytes 12 to 15; the 8 has no location and
  // appears nowhere; the 9 goes to the start of block 0. There are two blocks because the highest
  // block index used is 1.
  EXPECT_EQ(
      AesTtPacker::getBlocksForEncryption({tensorOf({3}, {7, 8, 9})}, table, int32),
      (Blocks{{9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0}}));

  // Tables that do not fit the tensors.
  const auto three = tensorOf({3}, {1, 2, 3});
  // The three misfits are a table with fewer entries than the tensor has numbers, a table with
  // fewer tensors than given, and position 4 in a block that holds only positions 0 to 3 for
  // 32-bit numbers.
  EXPECT_THROW(AesTtPacker::getBlocksForEncryption({three}, {{at(0, 0), at(1, 0)}}, int32), std::out_of_range);
  EXPECT_THROW(AesTtPacker::getBlocksForEncryption({three, three}, {{at(0, 0), at(1, 0), at(2, 0)}}, int32),
               std::out_of_range);
  EXPECT_THROW(AesTtPacker::getBlocksForEncryption({three}, {{at(0, 0), at(4, 0), at(2, 0)}}, int32),
               std::out_of_range);
  EXPECT_EQ(errorOf<std::invalid_argument>([] { prepareDefaultPlainBlocksForAesEncryption({nullptr}, int32); }),
            "Input 0 is null");
  EXPECT_THROW(prepareDefaultPlainBlocksForAesEncryption({tensorOf({1}, {300})}, uint8), std::invalid_argument);
}

TEST(AesTtPackerTest, BlockAndBatchCounts)
{
  struct Row
  {
    std::string name;
    Locations table;
    uint64_t blocksPerBatch;
    uint64_t blocks;
    uint64_t batches;
  };
  // The block count is the highest block index in use plus one, wherever in the table it occurs,
  // and at least 1 even when nothing is carried. Batches round up: 4097 blocks at 4096 per batch
  // need 2, and 33 at 16 need 3.
  const std::vector<Row> rows = {
      {"last number in block 4096 of 4096", {{at(0, 0)}, {at(3, 4096)}}, 4096, 4097, 2},
      {"last number in block 4095 of 4096", {{at(0, 4095), at(1, 7)}}, 4096, 4096, 1},
      {"empty table", {}, 4096, 1, 1},
      {"nothing carried", {{std::nullopt}, {}}, 16, 1, 1},
      {"33 blocks of 16", {{at(0, 32)}}, 16, 33, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(AesTtPacker::getNumRequiredBlocks(r.table), r.blocks);
    EXPECT_EQ(AesTtPacker::getNumRequiredBatches(r.table, r.blocksPerBatch), r.batches);
  }
  EXPECT_THROW(AesTtPacker::getNumRequiredBatches({}, 0), std::invalid_argument);
}

TEST(AesTtPackerTest, LocationsByFirstUseInADataPacking)
{
  // Item 0 has 6 numbers; its two model batches both use number 2, none uses number 3.
  DataPacking p(2, 2);
  // The size comes first and the item index second. Each TensorPacking below lists the share's
  // shape, the original shape and the mapping, in that order.
  p.setNumSlotsInOrigTensor(6, 0);
  p.at(0, 0) = TensorPacking{packerShape({3}, {4}), {6}, {4, 0, 2}};
  p.at(0, 1) = TensorPacking{packerShape({3}, {4}), {6}, {2, 5, 1}};
  // Item 1: both batches hold all of it, without a mapping.
  p.setNumSlotsInOrigTensor(2, 1);
  p.at(1, 0) = TensorPacking{packerShape({2}, {4}), {2}, {}};
  p.at(1, 1) = TensorPacking{packerShape({2}, {4}), {2}, {}};
  // Locations are handed out in the order of first use, going through the batches of item 0 before
  // item 1. Batch 0 takes numbers 4, 0 and 2, batch 1 adds 5 and 1 while 2 keeps its place, and
  // item 1 continues at position 1 of block 1. Without a mapping, positions stand for the numbers
  // themselves.
  const Locations expected = {{at(1, 0), at(0, 1), at(2, 0), std::nullopt, at(0, 0), at(3, 0)}, {at(1, 1), at(2, 1)}};
  EXPECT_EQ(AesTtPacker::getLocationsForEncryption(p, int32), expected);

  // A position that maps to the number no batch uses has no location to pack from.
  auto he = test::gapMockup(8, true, true);
  const AesTtPacker::BlockBatches tiles = {
      {test::aesEncrypt(*he, std::vector<double>(SLOTS, 1.0)), test::aesEncrypt(*he, std::vector<double>(SLOTS, 2.0)),
       test::aesEncrypt(*he, std::vector<double>(SLOTS, 3.0)), test::aesEncrypt(*he, std::vector<double>(SLOTS, 4.0))}};
  // Share position 1 maps to number 3, the one without a location in expected[0].
  const TensorPacking usesThree{packerShape({2}, {16}), {6}, {0, 3}};
  CTileTensor res(*he);
  EXPECT_EQ(assertConditionOf([&] { AesTtPacker::pack(res, usesThree, tiles, expected[0]); }),
            "locations.at(indexInOrigTensor).has_value()");

  // Complex-packed shapes are refused by both.
  TTShape complex({4, 4});
  complex.getDim(0).setIsComplexPacked(true);
  complex.setOriginalSizes({8, 4});
  DataPacking c(1, 1);
  // 8 x 4 = 32 numbers, matching the original sizes of the complex-packed shape.
  c.setNumSlotsInOrigTensor(32, 0);
  c.at(0, 0) = TensorPacking{complex, {8, 4}, {}};
  const std::string complexError = "Packing AES into tile-tensors is not supported for complex-packed shapes";
  EXPECT_EQ(errorOf<std::runtime_error>([&] { AesTtPacker::getLocationsForEncryption(c, int32); }), complexError);
  // 32 numbers of 32 bits fill 8 blocks, which fit the single block batch in tiles, and the table
  // has an entry for each number. The complex packing is thus the property left for pack to
  // refuse.
  const Locations full = AesTtPacker::getDefaultLocationsForEncryption({32}, int32);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { AesTtPacker::pack(res, c.at(0, 0), tiles, full[0]); }), complexError);

  // A mapping entry beyond the item's table.
  DataPacking wide(1, 1);
  wide.setNumSlotsInOrigTensor(6, 0);
  wide.at(0, 0) = TensorPacking{packerShape({3}, {16}), {6}, {0, 1, 2}};
  // The table ends at number 1 while the mapping reaches number 2. This surfaces as out_of_range
  // and not as the assertion seen for a number that merely has no location.
  const Locations shortTable = {{at(0, 0), at(1, 0)}};
  EXPECT_THROW(AesTtPacker::pack(res, wide.at(0, 0), tiles, shortTable[0]), std::out_of_range);
  // The same result object went through all the failing calls above, so this also shows that none
  // of them left it packed.
  EXPECT_FALSE(res.getIsPacked());
}

// ---------------------------------------------------------------- packing tiles

TEST(AesTtPackerTest, PacksEveryNumberWhereThePackingSays)
{
  auto he = test::gapMockup(8, true, true);
  const std::vector<int> features = {6, 3};
  // The two items use different tile shapes with the same 16 slots, so a packer that assumed one
  // tile shape for all items would fail here.
  const DataPacking packing = twoBatchPacking(features, {{4, 4}, {2, 8}});
  // 72 numbers of 32 bits: 18 blocks in two block batches.
  const Tensors items = randomItems(features, int32, 5);
  // The table is built from the sizes stored in the packing, so it has 48 and 24 entries, in the
  // order of the items.
  const Locations table = AesTtPacker::getDefaultLocationsForEncryption(packing.getNumSlotsInOrigTensors(), int32);
  const AesTtPacker::BlockBatches tiles = numberTilesFor(*he, items, table, int32);
  ASSERT_EQ(tiles.size(), 2u);

  EncryptedData res(*he);
  AesTtPacker::pack(res, packing, tiles, table);
  ASSERT_EQ(res.getNumBatches(), 2u);
  ASSERT_EQ(res.getBatch(1).getNumItems(), 2u);
  // A packed item has the shape of its batch's share, 4 samples, and not that of the original 8.
  EXPECT_EQ(res.getBatch(1).getItem(1)->getShape().getOriginalSizes(), (std::vector<int>{4, 3}));
  EXPECT_LE(packedItemsError(res, packing, items, int32), 1e-9);

  // A table by the packing packs the same numbers.
  const Locations byPacking = AesTtPacker::getLocationsForEncryption(packing, int32);
  // This table orders numbers differently: element (4, 0) of item 0 has index 4 and sits in block
  // 1 by default, but here it follows the 24 numbers of the first model batch and lands in block
  // 6. The tiles must be rebuilt with the same table that is passed to pack, or the values would
  // be read from the wrong places.
  EncryptedData again(*he);
  AesTtPacker::pack(again, packing, numberTilesFor(*he, items, byPacking, int32), byPacking);
  EXPECT_LE(packedItemsError(again, packing, items, int32), 1e-9);

  // Batches already in the result stay.
  AesTtPacker::pack(again, packing, tiles, table);
  // The two batches packed before are followed by two new ones; pack appends and does not replace.
  EXPECT_EQ(again.getNumBatches(), 4u);
}

TEST(AesTtPackerTest, PackAssertions)
{
  auto he = test::gapMockup(8, true, true);
  // Made with the same settings as he but a separate object, because it is the object that decides
  // whether operands belong together.
  auto other = test::gapMockup(8, true, true);
  const DataPacking packing = twoBatchPacking({2}, {{4, 4}});
  // The 16 numbers of the single [8, 2] item fill 4 blocks, so one block batch of four tiles is
  // enough.
  const Locations table = AesTtPacker::getDefaultLocationsForEncryption({16}, int32);
  auto tile = [&] { return test::aesEncrypt(*he, std::vector<double>(SLOTS, 0.5)); };
  const AesTtPacker::BlockBatches good = {{tile(), tile(), tile(), tile()}};
  TTShape eightSlots = packerShape({4, 2}, {4, 2});
  // The mapping is the valid one for a [4, 2] share, which leaves the 8-slot tile as the sole
  // difference from a packing that works.
  const TensorPacking narrow{eightSlots, {8, 2}, packing.at(0, 0).packedToOrigTensorMapping};

  struct Row
  {
    std::string name;
    std::function<void()> call;
    std::string condition;
  };
  // The expected texts are the asserted expressions as written in the packer, so renaming a
  // variable there changes them. In the calls, {} means no block batch at all and {{}} means one
  // batch without tiles. Each row builds its own result, so that no row depends on another.
  const std::vector<Row> rows = {
      {"no block batch",
       [&] {
         CTileTensor r(*he);
         AesTtPacker::pack(r, packing.at(0, 0), {}, table[0]);
       },
       "numBatches > 0"},
      {"an empty block batch",
       [&] {
         CTileTensor r(*he);
         AesTtPacker::pack(r, packing.at(0, 0), {{}}, table[0]);
       },
       "numValsPerBlock > 0"},
      {"batches of different sizes",
       [&] {
         // The first batch sets the expected size of 4 tiles; the second has one tile and breaks
         // it.
         CTileTensor r(*he);
         AesTtPacker::pack(r, packing.at(0, 0), {good[0], {tile()}}, table[0]);
       },
       "batch.size() == numValsPerBlock"},
      {"a null tile",
       [&] {
         CTileTensor r(*he);
         AesTtPacker::pack(r, packing.at(0, 0), {{tile(), nullptr, tile(), tile()}}, table[0]);
       },
       "tile != nullptr"},
      {"tiles of 8 slots from batches of 16 blocks",
       [&] {
         CTileTensor r(*he);
         AesTtPacker::pack(r, narrow, good, table[0]);
       },
       "shape.getNumSlotsInTile() == numBlocksPerBatch"},
      {"an item count other than the table's",
       [&] {
         EncryptedData r(*he);
         AesTtPacker::pack(r, packing, good, {table[0], table[0]});
       },
       "dataPacking.getNumItems() == locations.size()"},
      {"no block batch for the data",
       [&] {
         EncryptedData r(*he);
         AesTtPacker::pack(r, packing, {}, table);
       },
       "!batchesOfBlocks.empty()"},
      {"an empty first block batch for the data",
       [&] {
         EncryptedData r(*he);
         AesTtPacker::pack(r, packing, {{}}, table);
       },
       "!batchesOfBlocks.at(0).empty()"},
      {"an item size other than its table's",
       [&] {
         // 15 entries against the 16 numbers that the packing records for the item.
         EncryptedData r(*he);
         AesTtPacker::pack(r, packing, good, AesTtPacker::getDefaultLocationsForEncryption({15}, int32));
       },
       "dataPacking.getNumSlotsInOrigTensor(item) == locations.at(item).size()"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(assertConditionOf(r.call), r.condition);
  }
  // A result of another context is refused before any tile tensor is built.
  EncryptedData foreign(*other);
  // This one is an invalid_argument with advice for the caller and not an assertion, hence the
  // separate check outside the table.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { AesTtPacker::pack(foreign, packing, good, table); }),
            "operand belongs to another context: make both with the same HeContext object (encrypt or encode the one "
            "with the context of the other)");
}

// The mended fault: a failure in a later item left the earlier model batches in the result.
TEST(AesTtPackerTest, AFailingLaterItemLeavesTheResultUnchanged)
{
  auto he = test::gapMockup(8, true, true);
  const std::vector<int> features = {6, 3};
  // Not const, since the test damages one share after a first successful pack.
  DataPacking packing = twoBatchPacking(features, {{4, 4}, {2, 8}});
  const Tensors items = randomItems(features, int32, 6);
  const Locations table = AesTtPacker::getDefaultLocationsForEncryption(packing.getNumSlotsInOrigTensors(), int32);
  const AesTtPacker::BlockBatches tiles = numberTilesFor(*he, items, table, int32);

  EncryptedData res(*he);
  AesTtPacker::pack(res, packing, tiles, table);
  ASSERT_EQ(res.getNumBatches(), 2u);
  // The second item of the second model batch takes 8-slot tiles: it fails after three tensors.
  packing.at(1, 1).shape = packerShape({4, 3}, {4, 2});
  EXPECT_EQ(assertConditionOf([&] { AesTtPacker::pack(res, packing, tiles, table); }),
            "shape.getNumSlotsInTile() == numBlocksPerBatch");
  // The count would be 3 if the first model batch of the failed call had been appended before the
  // second one was complete.
  EXPECT_EQ(res.getNumBatches(), 2u);
}

// ---------------------------------------------------------------- the default round trip

// A key and its encryption on a bootstrappable mockup of 16 slots (policy gap 8, automatic
// bootstrapping for the permutator's masks).
struct RoundTripFixture
{
  // Declared before key so that the context exists when the key is made from it and is destroyed
  // after the key.
  std::shared_ptr<HeContext> he = test::gapMockup(8, true, true);
  Bytes plainKey =
      Bytes{0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
  // The last four bytes start the block counter at 1, so the 18 blocks of the tests advance it
  // without a carry out of the last byte.
  Bytes iv = Bytes{0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0, 0, 0, 1};
  std::unique_ptr<AesKey> key;

  RoundTripFixture()
  {
    key = std::make_unique<AesKey>(*he);
    key->heEncrypt(plainKey, false);
  }

  // Plays the client: the numbers become plain blocks in the default layout and are encrypted with
  // the same key bytes and IV that the server side uses. A different key, IV or layout on either
  // side would decode to unrelated numbers.
  Blocks clientBlocks(const Tensors& tensors, const NumberConfig& config) const
  {
    const Blocks plain = prepareDefaultPlainBlocksForAesEncryption(tensors, config);
    return AesUtils::encryptUnderPlainAes(plainKey, plain, AES_CTR, iv).first;
  }
};

TEST(AesTtPackerTest, DefaultRoundTripThroughPlainAesCtr)
{
  const RoundTripFixture f;
  const std::vector<int> features = {6, 3};
  const DataPacking packing = twoBatchPacking(features, {{4, 4}, {2, 8}});
  struct Row
  {
    std::string name;
    NumberConfig config;
  };
  unsigned seed = 10;
  // The three rows cover the encodings randomItems can produce for 32 bits. The seed grows with
  // each row, so the formats are tested on different values.
  for (const Row& r : {Row{"int32", int32}, Row{"fixed32 with 12 fraction bits", fixed32}, Row{"float32", float32}}) {
    SCOPED_TRACE(r.name);
    const Tensors items = randomItems(features, r.config, ++seed);
    const Blocks cipher = f.clientBlocks(items, r.config);
    // 72 numbers at 4 per block give 18 blocks; the second block batch is filled to 2 of its 16
    // slots.
    ASSERT_EQ(cipher.size(), 18u); // two block batches
    EncryptedData res(*f.he);
    decryptDefaultAesEncryptedBlocksUnderFhe(res, cipher, *f.key, f.iv, r.config, packing);
    ASSERT_EQ(res.getNumBatches(), 2u);
    EXPECT_LE(packedItemsError(res, packing, items, r.config), 1e-9);
  }
}

// The mended fault: a client whose tensors differ from the model's inputs got garbled numbers.
TEST(AesTtPackerTest, DefaultRoundTripRefusesABlockCountOtherThanTheModelsBeforeAnyHeWork)
{
  const RoundTripFixture f;
  const DataPacking packing = twoBatchPacking({6, 3}, {{4, 4}, {2, 8}});
  const Blocks cipher = f.clientBlocks(randomItems({6, 3}, int32, 3), int32);
  // The operation counters belong to the mockup, and a context of another kind would make this
  // reference cast throw.
  auto& mockup = dynamic_cast<MockupContext&>(*f.he);
  EncryptedData res(*f.he);
  // 17 and 19 blocks need two block batches just as 18 do, so comparing batch counts would not
  // notice them; the check has to be on the exact number of blocks.
  for (std::size_t count : {std::size_t{17}, std::size_t{19}, std::size_t{1}}) {
    SCOPED_TRACE(count);
    Blocks blocks = cipher;
    // Shortens the list or pads it with copies of the last block, so the blocks themselves stay
    // well formed and their number is all that is wrong.
    blocks.resize(count, cipher.back());
    mockup.startOperationCountTrack();
    EXPECT_EQ(errorOf<std::invalid_argument>(
                  [&] { decryptDefaultAesEncryptedBlocksUnderFhe(res, blocks, *f.key, f.iv, int32, packing); }),
              "Expected 18 AES blocks for the data packing's tensors, " + std::to_string(count) +
                  " given: prepare the blocks from tensors of the model inputs' sizes, in their order");
    mockup.stopOperationCountTrack();
    int64_t operations = 0;
    // Sums over all operation types, so a single encryption-side operation of whatever kind before
    // the refusal would make the total differ from 0.
    for (int op = 0; op < RunStats::NUM_OPERATION_TYPES; ++op)
      operations += mockup.getRunStats()->getOperationCount(static_cast<RunStats::OperationType>(op));
    EXPECT_EQ(operations, 0);
    EXPECT_EQ(res.getNumBatches(), 0u);
  }

  // The IV and the blocks are checked as the converter checks them; a result of another context
  // is refused before any HE work too.
  Bytes shortIv(12, 0);
  // 12 bytes is a common nonce length, but this function expects the full 16-byte starting counter
  // block.
  EXPECT_THROW(decryptDefaultAesEncryptedBlocksUnderFhe(res, cipher, *f.key, shortIv, int32, packing),
               std::invalid_argument);
  EXPECT_THROW(decryptDefaultAesEncryptedBlocksUnderFhe(res, {}, *f.key, f.iv, int32, packing), std::invalid_argument);
  auto other = test::gapMockup(8, true, true);
  // The key and the context in f match each other; the result object alone comes from elsewhere.
  EncryptedData foreign(*other);
  EXPECT_EQ(errorOf<std::invalid_argument>(
                [&] { decryptDefaultAesEncryptedBlocksUnderFhe(foreign, cipher, *f.key, f.iv, int32, packing); }),
            "operand belongs to another context: make both with the same HeContext object (encrypt or encode the one "
            "with the context of the other)");
}

} // namespace
} // namespace orvane::aes_tt_packer_test
