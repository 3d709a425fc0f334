#include "SealTestUtils.h"
#include "common/ResourcesDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

// Slot counts and chain indexes a simulated run of this backend can be priced at: every
// supported slot count, and chain indexes up to the deepest chain the context offers
// without a security table (30), which covers every 128-bit chain of the default precisions.
const std::vector<int> SLOT_COUNTS{512, 1024, 2048, 4096, 8192, 16384};
constexpr int MAX_CHAIN_INDEX = 30;

// Operation types the simulation counts on the CPU; the backend performs all of them at
// every chain index (bootstrapping and device moves are never counted for this context).
const std::vector<std::string> OPERATIONS_EVERYWHERE{"encode",
                                                     "encrypt",
                                                     "decodeDouble",
                                                     "decrypt",
                                                     "cCopy",
                                                     "addRaw",
                                                     "subRaw",
                                                     "addPlainRaw",
                                                     "subPlainRaw",
                                                     "negate",
                                                     "relinearize",
                                                     "rotate",
                                                     "multiplyRaw",
                                                     "multiplyPlainRaw",
                                                     "squareRaw",
                                                     "conjugate",
                                                     "multiplyImaginaryUnit",
                                                     "cSave",
                                                     "cLoad",
                                                     "pSave",
                                                     "pLoad"};
// Operation types that need a prime to drop, so exist from chain index 1 on.
const std::vector<std::string> OPERATIONS_ABOVE_ZERO{"rescaleRaw"};
const std::vector<std::string> OBJECTS{"ctile", "ptile", "ptileConstant", "context", "rotationKey"};

std::string key(const std::string& kind, const std::string& name, int slots, int chainIndex)
{
  return kind + "." + name + "." + std::to_string(slots) + "." + std::to_string(chainIndex);
}

TEST(SealCostFileTest, CoversEveryPricedKey)
{
  ResourcesDir dir(repositoryResourcesDir());
  const std::map<std::string, long long> measures = SealCkksContext().getEstimatedMeasures();
  int missing = 0;
  auto check = [&](const std::string& k) {
    const auto it = measures.find(k);
    if (it == measures.end() || it->second <= 0) {
      if (++missing <= 10)
        ADD_FAILURE() << "missing or non-positive measure " << k;
    }
  };
  for (int slots : SLOT_COUNTS) {
    for (int c = 0; c <= MAX_CHAIN_INDEX; ++c) {
      for (const std::string& op : OPERATIONS_EVERYWHERE)
        check(key("time", op, slots, c));
      if (c > 0)
        for (const std::string& op : OPERATIONS_ABOVE_ZERO)
          check(key("time", op, slots, c));
      for (const std::string& obj : OBJECTS)
        check(key("size", obj, slots, c));
    }
  }
  EXPECT_EQ(missing, 0);
}

TEST(SealCostFileTest, MeasuresAreConsistent)
{
  ResourcesDir dir(repositoryResourcesDir());
  const std::map<std::string, long long> m = SealCkksContext().getEstimatedMeasures();
  for (int slots : SLOT_COUNTS) {
    for (int c = 1; c <= MAX_CHAIN_INDEX; ++c) {
      // A ciphertext holds two polynomials of c + 1 primes of 8-byte words.
      EXPECT_GE(m.at(key("size", "ctile", slots, c)), 2LL * 2 * slots * (c + 1) * 8);
      EXPECT_GT(m.at(key("size", "ctile", slots, c)), m.at(key("size", "ctile", slots, c - 1)));
      EXPECT_GT(m.at(key("size", "context", slots, c)), m.at(key("size", "context", slots, c - 1)));
      // A constant plaintext is saved compact: one residue per prime.
      EXPECT_LT(10 * m.at(key("size", "ptileConstant", slots, c)), m.at(key("size", "ptile", slots, c)));
      // Key switching costs more than an addition.
      EXPECT_GT(m.at(key("time", "relinearize", slots, c)), m.at(key("time", "addRaw", slots, c)));
    }
    if (slots < 16384) {
      EXPECT_GT(m.at(key("time", "rotate", 2 * slots, MAX_CHAIN_INDEX)),
                m.at(key("time", "rotate", slots, MAX_CHAIN_INDEX)));
    }
  }
}

TEST(SealCostFileTest, MissingFileIsReported)
{
  ResourcesDir dir("/nonexistent-orvane-resources");
  EXPECT_EQ(errorOf([] { SealCkksContext().getEstimatedMeasures(); }),
            "SEAL measures file not found at: /nonexistent-orvane-resources/optimizer/seal.json: looked in "
            "/nonexistent-orvane-resources, named by ORVANE_RESOURCES_DIR; set ORVANE_RESOURCES_DIR to the resources "
            "folder that holds optimizer/seal.json");
}

} // namespace
} // namespace orvane::test
