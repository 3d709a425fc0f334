/*
 * Expands a seed, given by the caller or drawn from the system, through one Blake2xbPrng that all
 * generate overloads advance, so a repeated run must make the same calls in the same order. Copies
 * of a generator share that prng through the shared_ptr and so draw from one stream.
 */
#include "hebase/utils/PseudoRandomGenerator.h"

#include "ckks/Blake2xbPrng.h"
#include "ckks/ByteOrder.h"
#include "ckks/RandomSource.h"
#include "ckks/SecureWipe.h"

#include <algorithm>
#include <span>
#include <stdexcept>

namespace orvane {

PseudoRandomGenerator::PseudoRandomGenerator()
{
  ckks::PrngSeed seed{};
  for (auto& word : seed) {
    std::byte bytes[8];
    ckks::randomBytes(bytes);
    word = ckks::loadLe64(bytes);
    ckks::secureWipe(bytes, sizeof(bytes));
  }
  prng = std::make_shared<ckks::Blake2xbPrng>(seed);
  ckks::secureWipe(seed.data(), sizeof(seed));
}

PseudoRandomGenerator::PseudoRandomGenerator(const std::vector<uint64_t>& seed)
{
  // Tested before the copy, which would otherwise write past the array; the seed {5} becomes 5 and
  // zero words.
  if (seed.size() > ckks::PrngSeed{}.size())
    throw std::invalid_argument("seed must be at most 8 elements long");
  ckks::PrngSeed words{};
  std::copy(seed.begin(), seed.end(), words.begin());
  prng = std::make_shared<ckks::Blake2xbPrng>(words);
  ckks::secureWipe(words.data(), sizeof(words));
}

PseudoRandomGenerator::~PseudoRandomGenerator() = default;

void PseudoRandomGenerator::generate(uint8_t* buffer, std::size_t count)
{
  generate(reinterpret_cast<std::byte*>(buffer), count);
}

void PseudoRandomGenerator::generate(std::byte* buffer, std::size_t count)
{
  // Returns before a span is formed, so the stream does not move.
  if (count == 0)
    return;
  prng->generate(std::span(buffer, count));
}

uint64_t PseudoRandomGenerator::generate() { return prng->nextUint64(); }

} // namespace orvane
