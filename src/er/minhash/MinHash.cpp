/*
 * Turns a record's weighted shingles into band digests that two parties can compare for equality.
 * Each shingle is hashed once to 32 bits, permuted with every coefficient pair, adjusted for its
 * weight and reduced to a minimum; consecutive minima are then packed into bytes and hashed band
 * by band. The configuration is held by reference and read at each call, so it must be initialized
 * and keep coefficient lists that fit the banding. Any change in rounding, widening or byte order
 * changes the digests and breaks matching with a party that computes them the old way.
 */
#include "er/minhash/MinHash.h"

#include "er/config/RecordLinkageConfig.h"
#include "er/crypto/Sha256.h"
#include "hebase/utils/AssertError.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>

namespace orvane::er {

namespace {

// reduceMersenne61 returns x mod (2^61 - 1): x = hi 2^61 + lo is congruent to hi + lo < 2 (2^61 - 1).
uint64_t reduceMersenne61(uint64_t x)
{
  // The shift leaves at most 7, so the sum is below twice the prime and one subtraction is enough.
  // For x = 2^61 + 5 the sum is 5 + 1 = 6; for x equal to the prime it is the prime itself, which
  // becomes 0.
  const uint64_t r = (x & MinHash::prime) + (x >> 61);
  return r >= MinHash::prime ? r - MinHash::prime : r;
}

// weightedMinHashValue maps v, a uniform value in [0, c], to the minimum of w such values (w >= 0).
// The mixed single/double precision steps are part of the format: both parties compute them alike.
uint64_t weightedMinHashValue(uint64_t v, int w)
{
  constexpr uint64_t c = MinHash::maxHash;
  if (w == 1)
    return v;
  // This is c (1 - sqrt(1 - v/c)): v = 3c/4 gives about c/2. The product is at most (2^32 - 1)^2,
  // which still fits in 64 bits.
  if (w == 2)
    return static_cast<uint64_t>(static_cast<double>(c) - std::sqrt(static_cast<double>((c - v) * c)));
  const float ratio = static_cast<float>(v) / static_cast<float>(c);
  const float rest = 1.0f - ratio;
  // The general form is 1 - (1 - v/c)^(1/w); for w = 3 and v = 7c/8 it gives about one half.
  const double power = std::pow(static_cast<double>(rest), 1.0 / static_cast<double>(w));
  // As a float, c rounds up to 2^32, so the result can exceed maxHash by one. The caller's minimum
  // starts at maxHash and caps it.
  const float scaled = static_cast<float>(1.0 - power) * static_cast<float>(c);
  return static_cast<uint64_t>(scaled);
}

void checkMinHashConfig(const RecordLinkageConfig& config)
{
  if (!config.isFullyInitialized())
    throw std::runtime_error("RecordLinkageConfig is not fully initialized");
}

} // namespace

MinHash::MinHash(const RecordLinkageConfig& cfg) : config(cfg), verbosity(cfg.getVerbosity())
{
  checkMinHashConfig(config);
}

uint64_t MinHash::Sha256Hash32(const std::string& str) const
{
  const Hash256 digest = Sha256::digest(str);
  const uint32_t top = (uint32_t(digest.bytes[0]) << 24) | (uint32_t(digest.bytes[1]) << 16) |
                       (uint32_t(digest.bytes[2]) << 8) | uint32_t(digest.bytes[3]);
  // The narrowing to int32_t must come before the widening, as it spreads the top bit: 0x80000000
  // becomes 0xFFFFFFFF80000000, while 0x7FFFFFFF stays as it is. The upper half matters in the
  // later multiplication.
  const uint64_t res = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(top)));
  if (verbosity >= VERBOSITY_EXTRA_DETAILED)
    std::cout << "MinHash::Sha1Hash32" << std::endl << str << " -> " << res << std::endl;
  return res;
}

std::vector<uint64_t> MinHash::genMinHashes(const std::vector<std::string>& shingles) const
{
  // The constructor made the same check, but the configuration is only referenced and may have
  // changed since.
  checkMinHashConfig(config);
  const std::size_t numOfPermutations = std::size_t(config.numBands) * std::size_t(config.sizeBands);
  always_assert(config.minHashA.size() == numOfPermutations && config.minHashB.size() == numOfPermutations);

  std::vector<uint64_t> hashes(shingles.size());
  std::vector<int> weights(shingles.size());
  for (std::size_t j = 0; j < shingles.size(); ++j) {
    const std::string& s = shingles[j];
    // The empty test comes first so that s[0] is a real character. The digit stays part of the
    // hashed string, so "2abc" and "3abc" are unrelated shingles.
    if (s.empty() || s[0] < '0' || s[0] > '9')
      throw std::invalid_argument("A shingle must begin with its weight digit: '" + s + "'");
    weights[j] = s[0] - '0';
    hashes[j] = Sha256Hash32(s);
  }

  std::vector<uint64_t> res(numOfPermutations, maxHash);
  for (std::size_t i = 0; i < numOfPermutations; ++i) {
    const uint64_t a = config.minHashA[i];
    const uint64_t b = config.minHashB[i];
    // With no shingles every value stays maxHash, so all empty lists share the same bands; the
    // encrypt calls skip such records for this reason.
    uint64_t least = maxHash;
    for (std::size_t j = 0; j < shingles.size(); ++j) {
      // The product and sum wrap modulo 2^64 before the reduction. Computing them in a wider type
      // would give other values.
      const uint64_t v = reduceMersenne61(a * hashes[j] + b) & maxHash;
      least = std::min(least, weightedMinHashValue(v, weights[j]));
    }
    res[i] = least;
  }
  if (verbosity >= VERBOSITY_EXTRA_DETAILED)
    printAllMinHashes(res);
  return res;
}

std::vector<Hash256> MinHash::genBandHashes(const std::vector<std::string>& shingles) const
{
  const std::vector<uint64_t> signature = genMinHashes(shingles);
  const std::size_t bands = std::size_t(config.numBands);
  const std::size_t size = std::size_t(config.sizeBands);
  std::vector<Hash256> res;
  res.reserve(bands);
  std::vector<unsigned char> bytes(8 * size);
  for (std::size_t b = 0; b < bands; ++b) {
    for (std::size_t i = 0; i < size; ++i) {
      // Band b covers consecutive values: with 4 values per band, band 2 reads positions 8 to 11.
      // The buffer is reused because each round overwrites all of it.
      const uint64_t v = signature[b * size + i];
      // Shifting puts the lowest byte first on any host: 0x0102 is written as 02 01 and six zero
      // bytes.
      for (std::size_t k = 0; k < 8; ++k)
        bytes[8 * i + k] = static_cast<unsigned char>(v >> (8 * k));
    }
    res.push_back(Sha256::digest(bytes));
  }
  if (verbosity >= VERBOSITY_EXTRA_DETAILED)
    printAllBandHashes(res);
  return res;
}

void MinHash::printAllMinHashes(const std::vector<uint64_t>& minHashes)
{
  std::cout << "minHashes = " << std::endl << "{";
  for (std::size_t i = 0; i < minHashes.size(); ++i)
    std::cout << (i == 0 ? "" : ", ") << minHashes[i];
  std::cout << "}" << std::endl;
}

void MinHash::printAllBandHashes(const std::vector<Hash256>& bandHashes)
{
  std::cout << "bandHashes = " << std::endl << "{'";
  for (std::size_t i = 0; i < bandHashes.size(); ++i)
    std::cout << (i == 0 ? "" : "','") << bandHashes[i].toHex();
  std::cout << "'}" << std::endl;
}

} // namespace orvane::er
