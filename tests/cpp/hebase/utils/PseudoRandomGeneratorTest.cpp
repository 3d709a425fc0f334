/*
 * Checks that a seeded generator yields one fixed byte stream that depends on the seed alone, not
 * on how the bytes are requested. Most tests build generators from related seeds, draw from them
 * through a helper and compare the results. Drawing advances a generator, so comparisons from the
 * start of a stream need fresh objects.
 */
#include "hebase/utils/PseudoRandomGenerator.h"

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane {
namespace {

// Returns the next count bytes and moves prg on, so two calls on one generator give consecutive
// pieces.
std::vector<uint8_t> draw(PseudoRandomGenerator& prg, std::size_t count)
{
  std::vector<uint8_t> bytes(count);
  prg.generate(bytes.data(), count);
  return bytes;
}

TEST(PseudoRandomGenerator, SeedLength)
{
  try {
    PseudoRandomGenerator prg(std::vector<uint64_t>(9, 1));
    FAIL() << "nine words accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "seed must be at most 8 elements long");
  }
  // Eight words is the longest seed accepted.
  PseudoRandomGenerator eight(std::vector<uint64_t>(8, 1));
  EXPECT_EQ(draw(eight, 8).size(), 8u);
}

TEST(PseudoRandomGenerator, ShortSeedsAreZeroPadded)
{
  PseudoRandomGenerator shortSeed({5});
  PseudoRandomGenerator padded({5, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(draw(shortSeed, 1000), draw(padded, 1000));
  PseudoRandomGenerator empty(std::vector<uint64_t>{});
  PseudoRandomGenerator zeros(std::vector<uint64_t>(8, 0));
  EXPECT_EQ(draw(empty, 100), draw(zeros, 100));
  PseudoRandomGenerator other({6});
  // A new generator is needed because shortSeed has already given out its first 1000 bytes.
  PseudoRandomGenerator five({5});
  EXPECT_NE(draw(other, 16), draw(five, 16));
}

// The stream of a seed is the same on every machine and in every release.
TEST(PseudoRandomGenerator, GoldenStream)
{
  PseudoRandomGenerator prg({5});
  const std::vector<uint8_t> expected = {0xc8, 0xfa, 0x29, 0x12, 0x4f, 0xb9, 0x74, 0x59,
                                         0x80, 0x0c, 0x2b, 0x54, 0x99, 0xee, 0x4f, 0x6d};
  EXPECT_EQ(draw(prg, 16), expected);
}

TEST(PseudoRandomGenerator, RequestSplitDoesNotMatter)
{
  const std::vector<uint64_t> seed = {1, 2, 3};
  PseudoRandomGenerator one(seed), two(seed), words(seed);
  const auto sixteen = draw(one, 16);
  auto halves = draw(two, 8);
  const auto second = draw(two, 8);
  halves.insert(halves.end(), second.begin(), second.end());
  EXPECT_EQ(halves, sixteen);
  for (int w = 0; w < 2; ++w) {
    // A word takes the next eight stream bytes, lowest byte first: bits 16 to 23 of word 1 must
    // equal sixteen[10].
    const uint64_t value = words.generate();
    for (int b = 0; b < 8; ++b)
      EXPECT_EQ(uint8_t(value >> (8 * b)), sixteen[8 * w + b]) << "word " << w << " byte " << b;
  }

  // Also across the generator's internal block boundaries.
  PseudoRandomGenerator big(seed), pieces(seed);
  const auto whole = draw(big, 40000);
  std::vector<uint8_t> joined;
  // Chunks grow as 1, 4, 13, 40, ..., so many requests start and end off word boundaries; the
  // tenth, 29524, is cut to the 25243 bytes still missing.
  for (std::size_t chunk = 1; joined.size() < whole.size(); chunk = chunk * 3 + 1) {
    const auto part = draw(pieces, std::min(chunk, whole.size() - joined.size()));
    joined.insert(joined.end(), part.begin(), part.end());
  }
  EXPECT_EQ(joined, whole);
  // A request for zero bytes must accept a null pointer.
  pieces.generate(static_cast<uint8_t*>(nullptr), 0);
}

TEST(PseudoRandomGenerator, UnseededGeneratorsDiffer)
{
  // Without a seed argument each generator must start differently, unlike the empty seed above,
  // which is fixed.
  PseudoRandomGenerator a, b;
  EXPECT_NE(draw(a, 32), draw(b, 32));
}

} // namespace
} // namespace orvane
