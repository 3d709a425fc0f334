#pragma once

// Helpers of the converter tests: mockups with a given bootstrapping gap, plain numbers packed
// into AES blocks (as a client would) and read back from decrypted number tiles.

#include "AesTestUtils.h"
#include "BootstrappingRequirement.h"
#include "hebase/CTile.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/MockupContext.h"
#include "math/aes/NumberConfig.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace orvane::test {

/// Returns a bootstrappable mockup of slots slots whose bootstrapping starts at minCi and lands
/// gap levels above it (by default the top), with automatic bootstrapping and pair
/// bootstrapping as given.
inline std::shared_ptr<HeContext> gapMockup(int gap, bool automatic, bool pairs, int slots = 16, int minCi = 0,
                                            int depth = -1)
{
  HeConfigRequirement req = test_support::withBootstrapping(
      HeConfigRequirement::insecure(slots, depth < 0 ? minCi + gap : depth, 40, 10), minCi + gap, minCi);
  req.automaticBootstrapping = automatic;
  auto he = HeContext::create("Mockup_Mockup", req);
  auto& mockup = dynamic_cast<MockupContext&>(*he);
  HeTraits traits = mockup.getTraits();
  traits.setSupportsBootstrapReal(pairs);
  mockup.imitateTraits(traits);
  return he;
}

/// Returns an empty context of 16 slots and the given depth whose bootstrapping starts at m = 0
/// and lands at gap.
inline std::shared_ptr<EmptyContext> aesEmptyContext(int gap, int depth, bool automatic)
{
  HeConfigRequirement req = test_support::withBootstrapping(HeConfigRequirement::insecure(16, depth, 40, 10), gap, 0);
  req.automaticBootstrapping = automatic;
  auto he = std::make_shared<EmptyContext>();
  he->init(req);
  return he;
}

/// Plain numbers of a format in blocks: numbers[b][v] is number v of block b.
struct AesPlainNumbers
{
  std::vector<std::vector<uint8_t>> blocks;
  std::vector<std::vector<double>> numbers;
};

/// Returns numBlocks blocks of random numbers of the format, packed as the extractor reads them:
/// number v of a block in bits v * width .. (v + 1) * width - 1, byte i bit j at 8i + j (so the
/// bytes of a number are little-endian). Floats are drawn with exponents the extractor decodes.
inline AesPlainNumbers aesRandomNumbers(const NumberConfig& config, std::size_t numBlocks, unsigned seed)
{
  std::mt19937_64 rng(seed);
  const std::size_t width = config.getNumBits();
  const std::size_t perBlock = 128 / width;
  AesPlainNumbers res;
  for (std::size_t b = 0; b < numBlocks; ++b) {
    std::vector<uint8_t> block(16, 0);
    std::vector<double> vals;
    for (std::size_t v = 0; v < perBlock; ++v) {
      uint64_t raw = rng() & (width == 64 ? ~0ULL : ((1ULL << width) - 1));
      double value = 0;
      if (config.isFloatingPoint()) {
        const float f = static_cast<float>(
            std::ldexp(std::uniform_real_distribution<double>(-1, 1)(rng), static_cast<int>(rng() % 21) - 10));
        uint32_t bits = 0;
        std::memcpy(&bits, &f, 4);
        raw = bits;
        value = f;
      } else if (config.isBit()) {
        value = static_cast<double>(raw);
      } else {
        const bool negative = config.isSigned() && ((raw >> (width - 1)) & 1) != 0;
        const double magnitude = static_cast<double>(raw);
        value = negative ? magnitude - std::ldexp(1.0, static_cast<int>(width)) : magnitude;
        if (config.isFixedPoint())
          value = std::ldexp(value, -static_cast<int>(config.getFixedPointFracBits()));
      }
      for (std::size_t k = 0; k < width; ++k)
        if ((raw >> k) & 1)
          block[(v * width + k) / 8] |= static_cast<uint8_t>(1 << ((v * width + k) % 8));
      vals.push_back(value);
    }
    res.blocks.push_back(block);
    res.numbers.push_back(vals);
  }
  return res;
}

/// Returns the largest distance between the decrypted numbers of the blocks and the expected
/// ones, relative to max(1, |expected|).
inline double aesNumbersError(const std::vector<std::vector<std::shared_ptr<CTile>>>& batches,
                              const std::vector<std::vector<double>>& expected, int slots)
{
  double worst = 0;
  std::vector<std::vector<double>> decrypted;
  for (const auto& batch : batches)
    for (const auto& tile : batch)
      decrypted.push_back(aesDecrypt(*tile));
  const std::size_t perBlock = expected.empty() ? 0 : expected[0].size();
  for (std::size_t b = 0; b < expected.size(); ++b)
    for (std::size_t v = 0; v < perBlock; ++v) {
      const std::size_t batch = b / static_cast<std::size_t>(slots);
      const double got = decrypted.at(batch * perBlock + v).at(b % static_cast<std::size_t>(slots));
      worst = std::max(worst, std::abs(got - expected[b][v]) / std::max(1.0, std::abs(expected[b][v])));
    }
  return worst;
}

} // namespace orvane::test
