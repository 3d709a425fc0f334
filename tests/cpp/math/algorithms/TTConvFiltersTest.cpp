#include "common/SavedForms.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/MTile.h"
#include "hebase/PTile.h"
#include "hebase/utils/AssertError.h"
#include "math/algorithms/ConvTestUtils.h"
#include "math/algorithms/TTConvFilters.h"
#include "math/algorithms/TTInterleavedTileMask.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/PTileTensor.h"
#include "math/tile/TTEncoder.h"
#include "math/tile/TileAlgebraTestUtils.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orvane::conv_filters_test {

using namespace orvane::test;

// A layout [channels 2/2, rows 4/4, cols 4/4 (both interleaved), filters */2, batch 1/1]: 64 slots,
// no unused image slots (so any padding needs masks).
TTShape layout(int rows = 4, int cols = 4)
{
  TTShape s({2, 4, 4, 2, 1});
  s.setOriginalSizes({2, rows, cols, 1, 1});
  s.getDim(1).setInterleaved(true);
  s.getDim(2).setInterleaved(true);
  s.getDim(3).setFullyDuplicated();
  return s;
}

// A plaintext configuration of layout() with a 3x3 window and 2 filters.
TTConvConfig plainConfig(const HeContext& he, int numFilters = 2, bool bias = false)
{
  TTConvConfig c(he, layout(), 3, 3, numFilters, bias);
  c.setDefaultDims(true).setEncrypted(false);
  return c;
}

DoubleTensor plainFilters() { return convValues({3, 3, 2, 2}, 2); }

// decodedTile returns the slot values of a plaintext tile.
std::vector<double> decodedTile(const HeContext& he, const Tile& t)
{
  return Encoder(he).decodeDouble(dynamic_cast<const PTile&>(t));
}

TEST(TTConvFiltersTest, FiltersAndBiasesLandInTheirLayouts)
{
  auto he = tileMockup(64);
  TTConvConfig c = plainConfig(*he, 2, true);
  c.setInternalStrides(1, 2).setPadding(Padding2d(1, 1, 0, 0));
  const DoubleTensor f = plainFilters();
  const DoubleTensor b = convValues({2}, 3);
  TTConvFilters filters(c, &f, &b);
  const TTConvConfig& fc = filters.getConfig();
  ASSERT_TRUE(fc.filterShape.has_value());
  // Filters [3, 3, channels 2, 1, 1, filters 2, 1]: element (fi, fj, ch, 0, 0, k, 0) = f(fi, fj, ch, k).
  const DoubleTensor placed = TTEncoder(*he).decodeDouble(dynamic_cast<const PTileTensor&>(*filters.getFilters()));
  ASSERT_EQ(placed.getShape(), (std::vector<int>{3, 3, 2, 1, 1, 2, 1}));
  for (int fi = 0; fi < 3; ++fi)
    for (int fj = 0; fj < 3; ++fj)
      for (int ch = 0; ch < 2; ++ch)
        for (int k = 0; k < 2; ++k)
          EXPECT_EQ(placed.at(fi, fj, ch, 0, 0, k, 0), f.at(fi, fj, ch, k));
  // One tile per filter position; a tile holds every image position of its channel and filter.
  EXPECT_EQ(filters.getFilters()->getNumUsedTiles(), 9);
  // Biases: the bias layout split for the internal strides (a dim after rows and after cols), one
  // value per filter along the split filters dim.
  const DoubleTensor bias = TTEncoder(*he).decodeDouble(dynamic_cast<const PTileTensor&>(*filters.getBiases()));
  ASSERT_EQ(bias.getShape(), (std::vector<int>{1, 1, 1, 1, 1, 2, 1}));
  EXPECT_EQ(bias.at(0, 0, 0, 0, 0, 1, 0), b.at(1));
  EXPECT_EQ(filters.getBiases()->getShape().getNumDims(), 7);
  // Without summing over channels the biases are one per channel.
  TTConvConfig perChannel = plainConfig(*he, 1, true);
  perChannel.setSumOverChannels(false);
  const DoubleTensor one = convValues({3, 3, 2, 1}, 4);
  TTConvFilters depthwise(perChannel, &one, &b);
  const DoubleTensor bias2 = TTEncoder(*he).decodeDouble(dynamic_cast<const PTileTensor&>(*depthwise.getBiases()));
  ASSERT_EQ(bias2.getShape(), (std::vector<int>{2, 1, 1, 1, 1}));
  EXPECT_EQ(bias2.at(1, 0, 0, 0, 0), b.at(1));
}

TEST(TTConvFiltersTest, ConstructionRefusals)
{
  auto he = tileMockup(64);
  const DoubleTensor f = plainFilters();
  const DoubleTensor b = convValues({2}, 3);
  const TTConvConfig c = plainConfig(*he);
  EXPECT_NE(errorOf<assert_error>([&] {
              TTConvFilters(c, nullptr, nullptr);
            }).find("Assertion failed: (plainFilters != nullptr) == config.filterShape.has_value()"),
            std::string::npos);
  EXPECT_NE(errorOf<assert_error>([&] {
              TTConvFilters(c, &f, &b);
            }).find("Assertion failed: (plainBiases != nullptr) == config.biasShape.has_value()"),
            std::string::npos);
  // Plain filters of the wrong size: the remap's size message.
  const DoubleTensor wrong = convValues({3, 3, 3, 2}, 2);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { TTConvFilters(c, &wrong, nullptr); }),
            "Trying to map a tensor with 54 elements to a tensor with 36 elements");
  // Encoding on the fly hands out plaintext tiles: encrypted filters are refused.
  TTConvConfig onTheFly = plainConfig(*he);
  onTheFly.setEncrypted(true).setLazyMode(LAZY_ENCODING, "", "").setEncodeOnTheFly(true);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { TTConvFilters(onTheFly, &f, nullptr); }),
            "Filters encoded on the fly must be plaintext: the configuration encrypts them");
  // Configuration errors propagate.
  TTConvConfig noDims(*he, layout(), 3, 3, 2, false);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { TTConvFilters(noDims, &f, nullptr); }),
            "Input image dimensions not set");
}

TEST(TTConvFiltersTest, MaskedTilesAndOwnership)
{
  auto he = tileMockup(64, 6);
  const DoubleTensor f = plainFilters();
  TTConvConfig c = plainConfig(*he);
  c.setPadding(Padding2d(1, 1, 1, 1)); // no unused slots: masks are needed
  TTConvFilters filters(c, &f, nullptr);
  const TTShape in = layout();
  EXPECT_TRUE(filters.getConfig().needMasks(in));
  TTInterleavedTileMask mask(filters.getConfig());
  mask.init(filters.getConfig().computeOutputDimensions(in));
  const Tile& stored = filters.getFilters()->getTileByFlatIndex(4); // filter position (1, 1)
  const int top = he->getTopChainIndex();
  bool allZero = true;
  bool owned = false;
  // Without a mask: the stored tile itself, not owned.
  EXPECT_EQ(filters.getMaskedFilterTile(allZero, owned, top - 1, 4, mask, 0, 0, false, 0), &stored);
  EXPECT_FALSE(owned || allZero);
  // A mask with no zero: a clone one chain index lower, values unchanged.
  std::unique_ptr<const Tile> ones(filters.getMaskedFilterTile(allZero, owned, top - 1, 4, mask, 0, 0, true, 0));
  ASSERT_TRUE(owned && ones);
  EXPECT_EQ(ones->getChainIndex(), top - 1);
  EXPECT_EQ(decodedTile(*he, *ones), decodedTile(*he, stored));
  // A mask with zeros (offset -1 reads outside the image on row and column 0): multiplied in.
  std::unique_ptr<const Tile> masked(filters.getMaskedFilterTile(allZero, owned, top - 1, 0, mask, -1, -1, true, 0));
  ASSERT_TRUE(owned && masked);
  EXPECT_EQ(masked->getChainIndex(), top - 1);
  std::vector<int> m;
  mask.genMask(m, -1, -1, 0);
  const std::vector<double> source = decodedTile(*he, filters.getFilters()->getTileByFlatIndex(0));
  const std::vector<double> got = decodedTile(*he, *masked);
  for (size_t i = 0; i < m.size(); ++i)
    EXPECT_EQ(got[i], source[i] * m[i]) << i;
  // A mask of zeros only: nothing, and the contribution is skipped.
  EXPECT_EQ(filters.getMaskedFilterTile(allZero, owned, top - 1, 0, mask, 4, 0, true, 0), nullptr);
  EXPECT_TRUE(allZero);
  EXPECT_FALSE(owned);
  // Filters without padding: they multiply, but no masks are needed.
  TTConvFilters plain(plainConfig(*he), &f, nullptr);
  EXPECT_FALSE(plain.getConfig().needMasks(in));
  EXPECT_TRUE(plain.requiresMultiplication(in));
}

TEST(TTConvFiltersTest, WindowSumTiles)
{
  auto he = tileMockup(64, 6);
  TTConvConfig pool(*he, layout(), 2, 2, 0, false);
  pool.setDefaultDims(true);
  TTConvFilters plainPool(pool, nullptr, nullptr);
  const TTShape in = layout();
  EXPECT_FALSE(plainPool.requiresMultiplication(in));
  TTInterleavedTileMask mask(plainPool.getConfig());
  mask.init(plainPool.getConfig().computeOutputDimensions(in));
  bool allZero = true;
  bool owned = true;
  EXPECT_EQ(plainPool.getMaskedFilterTile(allZero, owned, 5, -1, mask, 0, 0, false, 0), nullptr);
  EXPECT_FALSE(allZero || owned);
  // Padding beyond the unused slots: plaintext masks at the input's chain index.
  pool.setPadding(Padding2d(0, 1, 0, 1));
  TTConvFilters maskedPool(pool, nullptr, nullptr);
  EXPECT_TRUE(maskedPool.requiresMultiplication(in));
  TTInterleavedTileMask mask2(maskedPool.getConfig());
  mask2.init(maskedPool.getConfig().computeOutputDimensions(in));
  std::unique_ptr<const Tile> t(maskedPool.getMaskedFilterTile(allZero, owned, 5, -1, mask2, 1, 1, true, 0));
  ASSERT_TRUE(t && owned);
  EXPECT_EQ(t->getChainIndex(), 5);
  std::vector<int> m;
  mask2.genMask(m, 1, 1, 0);
  std::vector<double> expected(m.begin(), m.end());
  EXPECT_EQ(decodedTile(*he, *t), expected);
  EXPECT_EQ(maskedPool.getMaskedFilterTile(allZero, owned, 5, -1, mask2, 4, 4, true, 0), nullptr);
  EXPECT_TRUE(allZero);
}

TEST(TTConvFiltersTest, MultiplyFilterWithMask)
{
  auto he = tileMockup(64, 6);
  const DoubleTensor f = plainFilters();
  TTConvFilters filters(plainConfig(*he), &f, nullptr);
  Encoder enc(*he);
  std::vector<int> mask(64, 1);
  mask[3] = 0;
  // A ciphertext tile: multiplied and rescaled.
  CTile c(*he);
  enc.encodeEncrypt(c, std::vector<double>(64, 2.0), 6);
  filters.multiplyFilterWithMask(c, mask);
  EXPECT_EQ(c.getChainIndex(), 5);
  std::vector<double> expected(64, 2.0);
  expected[3] = 0;
  EXPECT_EQ(enc.decryptDecodeDouble(c), expected);
  // A plaintext tile: re-encoded one chain index lower.
  PTile p(*he);
  enc.encode(p, std::vector<double>(64, 2.0), 6);
  filters.multiplyFilterWithMask(p, mask);
  EXPECT_EQ(p.getChainIndex(), 5);
  EXPECT_EQ(enc.decodeDouble(p), expected);
  // The refusals.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { filters.multiplyFilterWithMask(p, std::vector<int>(3, 1)); }),
            "InterleavedConvolution: sizes of mask (3) and filter tile (64) are different");
  MTile raw(*he);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { filters.multiplyFilterWithMask(raw, mask); }),
            "Filter must be PTile ot CTile");
  // The empty context only counts and moves the chain index.
  auto empty = tileEmpty(64, 6);
  TTConvFilters emptyFilters(plainConfig(*empty), &f, nullptr);
  PTile e(*empty);
  Encoder(*empty).encode(e, std::vector<double>(), 6);
  empty->startOperationCountTrack();
  emptyFilters.multiplyFilterWithMask(e, {});
  EXPECT_EQ(e.getChainIndex(), 5);
  EXPECT_EQ(convOps(*empty, RunStats::DECODE_DOUBLE), 1);
  EXPECT_EQ(convOps(*empty, RunStats::ENCODE), 1);
}

TEST(TTConvFiltersTest, FiltersIteratorPinsChannelTiles)
{
  // Channels 3 of tile size 2 (two channel tiles), 3 filters of tile size 2 (two filter tiles).
  auto he = tileMockup(64);
  TTShape s({2, 4, 4, 2, 1});
  s.setOriginalSizes({3, 4, 4, 1, 1});
  s.getDim(1).setInterleaved(true);
  s.getDim(2).setInterleaved(true);
  s.getDim(3).setFullyDuplicated();
  TTConvConfig c(*he, s, 2, 3, 3, false);
  c.setDefaultDims(true).setEncrypted(false);
  const DoubleTensor f = convValues({2, 3, 3, 3}, 5);
  TTConvFilters filters(c, &f, nullptr);
  TensorIterator input(s.getExternalSizes(), true); // [2, 1, 1, 1, 1]
  input.set(0, 1);
  TensorIterator it = filters.getFiltersExternalIterator(input);
  std::set<std::vector<int>> seen;
  do {
    EXPECT_EQ(it.getIndices()[2], 1); // the input tile's channel tile
    EXPECT_EQ(it.getPos(), filters.getFilters()->tileIndsToFlatInd(it.getIndices()));
    seen.insert(it.getIndices());
  } while (it.next());
  EXPECT_EQ(seen.size(), 2u * 3u * 2u); // filter positions times filter tiles
  // Without filters: the window positions only.
  TTConvConfig pool(*he, s, 2, 3, 0, false);
  pool.setDefaultDims(true);
  TTConvFilters window(pool, nullptr, nullptr);
  EXPECT_EQ(window.getFiltersExternalIterator(input).getTotalSize(), 6);
}

// ---- Encoding on the fly ----

TTConvConfig onTheFlyConfig(const HeContext& he)
{
  TTConvConfig c = plainConfig(he);
  c.setLazyMode(LAZY_ENCODING, "", "").setEncodeOnTheFly(true);
  return c;
}

TEST(TTConvFiltersTest, OnTheFlyWithLazyLoadingIsRefusedAtConstruction)
{
  // Used to be built, then to fail on the first filter tile inside the convolution loop.
  TileTempDir dir;
  auto he = tileMockup(64, 6);
  const DoubleTensor f = plainFilters();
  TTConvConfig c = plainConfig(*he);
  c.setLazyMode(LAZY_LOADING, "", "").setEncodeOnTheFly(true);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { TTConvFilters(c, &f, nullptr); }),
            "Cannot encode-on-the fly when lazy-mode is LAZY_LOADING: encoding on the fly needs LAZY_ENCODING");
  EXPECT_EQ(dir.countFiles(), 0);
}

TEST(TTConvFiltersTest, OnTheFlyCache)
{
  auto he = tileMockup(64, 6);
  const DoubleTensor f = plainFilters();
  TTConvFilters filters(onTheFlyConfig(*he), &f, nullptr);
  EXPECT_TRUE(filters.getFilters()->isSleeping());
  TTConvFilters eager(plainConfig(*he), &f, nullptr);
  TTInterleavedTileMask mask(filters.getConfig());
  mask.init(filters.getConfig().computeOutputDimensions(layout()));
  filters.initCache();
  bool allZero = false;
  bool owned = true;
  const Tile* first = filters.getMaskedFilterTile(allZero, owned, 6, 3, mask, 0, 0, false, 0);
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(owned);
  EXPECT_EQ(filters.getMaskedFilterTile(allZero, owned, 6, 3, mask, 0, 0, false, 0), first);
  EXPECT_FALSE(owned);
  EXPECT_EQ(decodedTile(*he, *first), decodedTile(*he, eager.getFilters()->getTileByFlatIndex(3)));
  // Masked tiles are encoded on demand, owned by the caller, at the filters' chain index.
  std::unique_ptr<const Tile> masked(filters.getMaskedFilterTile(allZero, owned, 6, 3, mask, -1, 0, true, 0));
  ASSERT_TRUE(masked && owned);
  EXPECT_EQ(masked->getChainIndex(), he->getTopChainIndex());
  EXPECT_EQ(filters.getMaskedFilterTile(allZero, owned, 6, 3, mask, 9, 0, true, 0), nullptr);
  EXPECT_TRUE(allZero);
  // After clearCache the cache is empty: a lookup outside initCache / clearCache is refused.
  filters.clearCache();
  EXPECT_THROW(filters.getMaskedFilterTile(allZero, owned, 6, 3, mask, 0, 0, false, 0), std::out_of_range);
  // The filters stay asleep: wakeup and sleep leave tiles encoded on the fly alone.
  filters.wakeup();
  EXPECT_TRUE(filters.getFilters()->isSleeping());
}

TEST(TTConvFiltersTest, OnTheFlyCacheKeepsOneTileUnderRaces)
{
  auto he = tileMockup(64, 6);
  const DoubleTensor f = plainFilters();
  TTConvFilters filters(onTheFlyConfig(*he), &f, nullptr);
  TTInterleavedTileMask mask(filters.getConfig());
  mask.init(filters.getConfig().computeOutputDimensions(layout()));
  for (int round = 0; round < 20; ++round) {
    filters.initCache();
    constexpr int THREADS = 8;
    std::vector<const Tile*> got(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
      threads.emplace_back([&, t] {
        bool allZero = false;
        bool owned = true;
        got[t] = filters.getMaskedFilterTile(allZero, owned, 6, round % 9, mask, 0, 0, false, 0);
        EXPECT_FALSE(owned);
      });
    for (std::thread& th : threads)
      th.join();
    // Every thread gets the one tile the cache kept; the others' tiles were freed.
    for (const Tile* t : got)
      EXPECT_EQ(t, got[0]);
    filters.clearCache();
  }
}

TEST(TTConvFiltersTest, WakeupAndSleep)
{
  auto he = tileMockup(64, 6);
  const DoubleTensor f = plainFilters();
  const DoubleTensor b = convValues({2}, 3);
  TTConvConfig c = plainConfig(*he, 2, true);
  c.setLazyMode(LAZY_ENCODING, "", "");
  TTConvFilters filters(c, &f, &b);
  EXPECT_TRUE(filters.getFilters()->isSleeping());
  EXPECT_TRUE(filters.getBiases()->isSleeping());
  filters.wakeup();
  EXPECT_FALSE(filters.getFilters()->isSleeping());
  EXPECT_FALSE(filters.getBiases()->isSleeping());
  filters.sleep();
  EXPECT_TRUE(filters.getFilters()->isSleeping());
  EXPECT_TRUE(filters.getBiases()->isSleeping());
}

// ---- Persistence ----

std::string savedObject(const Saveable& s)
{
  std::ostringstream out;
  s.save(out);
  return out.str();
}

// Returns s as it is saved inside another object's form (without a checked form of its own).
std::string savedPlain(const Saveable& s) { return test::savedContent(savedObject(s)); }

TEST(TTConvFiltersTest, SavedLayoutAndLoader)
{
  auto he = tileMockup(64, 6);
  const DoubleTensor f = plainFilters();
  TTConvFilters filters(plainConfig(*he), &f, nullptr);
  const std::string bytes = savedObject(filters);
  // The header, the configuration, true, a saved "PTileTensor", false.
  std::ostringstream configOut;
  filters.getConfig().save(configOut);
  const std::string configBytes = configOut.str();
  const std::string content = test::savedContent(bytes);
  const size_t at = content.find(configBytes);
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(content.substr(0, at).find("TTConvFilters"), std::string::npos);
  const std::string tensorBytes = savedPlain(*filters.getFilters());
  EXPECT_NE(tensorBytes.find("PTileTensor"), std::string::npos);
  EXPECT_EQ(content.substr(at + configBytes.size()), std::string(1, '\1') + tensorBytes + std::string(1, '\0'));
  // The registered loader gives equal filters and no biases.
  std::istringstream in(bytes);
  auto loaded = std::dynamic_pointer_cast<TTConvFilters>(Saveable::load(*he, in));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->getBiases(), nullptr);
  EXPECT_EQ(savedObject(*loaded), bytes);
  EXPECT_EQ(TTEncoder(*he).decodeDouble(dynamic_cast<const PTileTensor&>(*loaded->getFilters())).getFlattened(),
            TTEncoder(*he).decodeDouble(dynamic_cast<const PTileTensor&>(*filters.getFilters())).getFlattened());
  // Encrypted filters and biases round-trip too.
  TTConvConfig enc = plainConfig(*he, 2, true);
  enc.setEncrypted(true);
  const DoubleTensor b = convValues({2}, 3);
  TTConvFilters encrypted(enc, &f, &b);
  std::istringstream in2(savedObject(encrypted));
  auto loaded2 = std::dynamic_pointer_cast<TTConvFilters>(Saveable::load(*he, in2));
  ASSERT_TRUE(loaded2 && loaded2->getFilters() && loaded2->getBiases());
  EXPECT_TRUE(loaded2->getFilters()->isEncrypted());
  EXPECT_EQ(algDecrypt(dynamic_cast<const CTileTensor&>(*loaded2->getBiases())).getFlattened(),
            algDecrypt(dynamic_cast<const CTileTensor&>(*encrypted.getBiases())).getFlattened());
}

TEST(TTConvFiltersTest, LoadRefusesBodiesThatDoNotMatch)
{
  auto he = tileMockup(64, 6);
  const DoubleTensor f = plainFilters();
  TTConvFilters filters(plainConfig(*he), &f, nullptr);
  const std::string bytes = savedObject(filters);
  std::ostringstream configOut;
  filters.getConfig().save(configOut);
  const std::string configBytes = configOut.str();
  // The cases are contents of saved forms, sealed with their check value to load.
  const std::string content = test::savedContent(bytes);
  const std::string prefix = content.substr(0, content.find(configBytes)) + configBytes; // header + configuration
  // Other tensors to put in place of the filters.
  const PTileTensor otherShape = algEncode(*he, layout(), convToLayout(convValues({4, 4, 2, 1}, 1)));
  TTConvConfig enc = plainConfig(*he);
  enc.setEncrypted(true);
  TTConvFilters encrypted(enc, &f, nullptr);
  const DoubleTensor b = convValues({2}, 3);
  TTConvConfig biased = plainConfig(*he, 2, true);
  TTConvFilters withBias(biased, &f, &b);
  CTile tile(*he);
  Encoder(*he).encodeEncrypt(tile, std::vector<double>{1.0});
  struct Case
  {
    const char* name;
    std::string body;
    const char* message;
  };
  const std::string T(1, '\1');
  const std::string F(1, '\0');
  const std::vector<Case> cases = {
      {"filters missing", prefix + F + F, "Filters present or missing"},
      {"biases not configured", prefix + T + savedPlain(*filters.getFilters()) + T + savedPlain(*withBias.getBiases()),
       "Biases present or missing"},
      {"filters of another shape", prefix + T + savedPlain(otherShape) + F, "The filters' shape"},
      {"encrypted filters, plaintext configured", prefix + T + savedPlain(*encrypted.getFilters()) + F,
       "The filters' kind"},
      {"not a tile tensor", prefix + T + savedPlain(tile) + F,
       "Buffer holds a saved ciphertext (CTile) where a tile tensor (CTileTensor or PTileTensor) belongs inside a "
       "saved object"
       ": the bytes are damaged, or were put together from other saved objects. Give the bytes that save_to_buffer or "
       "save_to_file wrote, unchanged (an undamaged copy)."},
  };
  for (const Case& c : cases) {
    TTConvFilters target(plainConfig(*he, 2, true), &f, &b);
    const std::shared_ptr<TileTensor> before = target.getFilters();
    std::istringstream in(test::sealedForm(c.body));
    const std::string msg = errorOf<std::runtime_error>([&] { target.load(in); });
    EXPECT_EQ(msg.rfind(c.message, 0), 0u) << c.name << ": " << msg;
    EXPECT_EQ(target.getFilters(), before) << c.name; // unchanged
    EXPECT_TRUE(target.getConfig().hasBias) << c.name;
  }
  // Truncations anywhere are refused.
  for (size_t len : {bytes.size() / 4, bytes.size() / 2, bytes.size() - 1}) {
    TTConvFilters target(plainConfig(*he), &f, nullptr);
    std::istringstream in(bytes.substr(0, len));
    EXPECT_ANY_THROW(target.load(in)) << len;
  }
}

TEST(TTConvFiltersTest, DebugPrint)
{
  auto he = tileMockup(64, 6);
  TTConvConfig pool(*he, layout(), 2, 2, 0, false);
  pool.setDefaultDims(true);
  TTConvFilters window(pool, nullptr, nullptr);
  std::ostringstream out;
  window.debugPrint("W", VERBOSITY_REGULAR, out);
  EXPECT_EQ(out.str(), "W:\nNo filters\nNo Biases\n");
  std::ostringstream none;
  window.debugPrint("W", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
}

} // namespace orvane::conv_filters_test
