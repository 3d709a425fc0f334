#include "PsiTestUtils.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "hebase/utils/PseudoRandomGenerator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace orvane::psi_test {
namespace {

const std::vector<uint64_t> kSecretA = {11, 22};
const std::vector<uint64_t> kSecretB = {11, 23};

// manager returns a party of the given id holding uids (one feature per sample) on ctx's contexts.
std::unique_ptr<RtsPsiManager> manager(const AggregatorContexts& ctx, uint8_t id, const std::vector<uint64_t>& uids,
                                       const std::vector<uint64_t>& secret = kSecretA, uint8_t uidBits = 64)
{
  DoubleTensor data({static_cast<int>(uids.size()), 1});
  return std::make_unique<RtsPsiManager>(*ctx.psi, *ctx.fl, id, uids, data, secret, uidBits);
}

std::vector<uint64_t> range(uint64_t from, int n)
{
  std::vector<uint64_t> res;
  for (int i = 0; i < n; ++i)
    res.push_back(from + i);
  return res;
}

// ---- The hash ----

TEST(RtsPsiManagerHashingTest, HashDrawsTheLowBitsOfMt19937SeededByTheUidWords)
{
  for (uint64_t uid : {uint64_t(1), uint64_t(0x89abcdefULL), uint64_t(0x7fffffffffffffffULL), ~uint64_t(0)}) {
    for (uint32_t index : {0U, 1U}) {
      SCOPED_TRACE(std::to_string(uid) + " / " + std::to_string(index));
      // The four seed words, overlapping in bit 31 as the hash defines them.
      std::seed_seq seq{static_cast<uint32_t>(uid & 0xffffffffULL), static_cast<uint32_t>((uid >> 31) & 0xffffffffULL),
                        static_cast<uint32_t>(uid >> 62), index};
      std::mt19937 gen(seq);
      const uint32_t first = gen();
      // A power of two takes the first draw's low bits.
      EXPECT_EQ(RtsPsiManager::hash(uid, index, 1024), first & 1023U);
      EXPECT_EQ(RtsPsiManager::hash(uid, index, uint64_t(1) << 32), first);
      // Size 1 draws nothing; any other size keeps the first low-bit value below it.
      EXPECT_EQ(RtsPsiManager::hash(uid, index, 1), 0U);
      std::mt19937 again(seq);
      uint64_t v = 0;
      do
        v = again() & 127U;
      while (v >= 100);
      EXPECT_EQ(RtsPsiManager::hash(uid, index, 100), v);
    }
  }
  EXPECT_THROW(RtsPsiManager::hash(5, 0, 0), std::invalid_argument);
}

// ---- The permutation ----

// referencePerm is Sattolo's algorithm over the generator seeded by the secret and the site.
std::vector<uint64_t> referencePerm(const std::vector<uint64_t>& secret, uint8_t site, uint64_t n)
{
  PseudoRandomGenerator prg({secret[0], secret[1], secret[0], secret[1], site, site});
  std::vector<uint64_t> p(n);
  for (uint64_t i = 0; i < n; ++i)
    p[i] = i;
  for (uint64_t k = n - 1; k >= 1 && n > 1; --k) {
    int bits = 0;
    while ((uint64_t(1) << bits) < k)
      ++bits;
    uint64_t j = 0;
    if (bits > 0) {
      do {
        uint64_t v = 0;
        for (int b = 0; b < (bits + 7) / 8; ++b) {
          uint8_t byte = 0;
          prg.generate(&byte, 1);
          v |= uint64_t(byte) << (8 * b);
        }
        j = v % (uint64_t(1) << bits);
      } while (j >= k);
    }
    std::swap(p[k], p[j]);
  }
  return p;
}

// cycleLength returns the length of the cycle of p through 0.
uint64_t cycleLength(const std::vector<uint64_t>& p)
{
  uint64_t len = 1;
  for (uint64_t i = p[0]; i != 0; i = p[i])
    ++len;
  return len;
}

TEST(RtsPsiManagerHashingTest, PermutationIsOneKeyedCycle)
{
  const AggregatorContexts ctx = mockupContexts();
  const auto a1 = manager(ctx, 1, range(1, 4));
  const auto a2 = manager(ctx, 2, range(1, 4));
  const auto b1 = manager(ctx, 1, range(1, 4), kSecretB);
  for (uint64_t n : {uint64_t(1), uint64_t(2), uint64_t(3), uint64_t(257), uint64_t(300), uint64_t(70000)}) {
    SCOPED_TRACE(n);
    std::vector<uint64_t> p, same, otherSite, otherSecret;
    a1->generateRandomPerm(p, n, 7);
    ASSERT_EQ(p.size(), n);
    EXPECT_EQ(p, referencePerm(kSecretA, 7, n));
    EXPECT_EQ(cycleLength(p), n);
    // Every holder of the secret reproduces it, whatever its own id; another key gives another one.
    a2->generateRandomPerm(same, n, 7);
    EXPECT_EQ(same, p);
    if (n > 3) {
      a1->generateRandomPerm(otherSite, n, 8);
      b1->generateRandomPerm(otherSecret, n, 7);
      EXPECT_NE(otherSite, p);
      EXPECT_NE(otherSecret, p);
    }
  }
  std::vector<uint64_t> two;
  a1->generateRandomPerm(two, 2, 200);
  EXPECT_EQ(two, (std::vector<uint64_t>{1, 0}));
  for (uint8_t site = 0; site < 20; ++site) {
    std::vector<uint64_t> three;
    a1->generateRandomPerm(three, 3, site);
    EXPECT_TRUE(three == (std::vector<uint64_t>{1, 2, 0}) || three == (std::vector<uint64_t>{2, 0, 1}));
  }
}

// ---- The pads ----

TEST(RtsPsiManagerHashingTest, PadBitsComeFromTheKeyedStreamLeastSignificantFirst)
{
  const AggregatorContexts ctx = mockupContexts();
  const auto a = manager(ctx, 1, range(1, 4));
  // A pad of 16 elements uses the first 2 of the 3 bytes drawn, in storage order.
  DoubleTensor pad({8, 2});
  a->generateOtp(pad, 5, 1);
  PseudoRandomGenerator prg({kSecretA[0], kSecretA[1], 5, 1});
  uint8_t bytes[3];
  prg.generate(bytes, 3);
  const std::vector<double> flat = pad.getFlattened(true);
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(flat[i], (bytes[i / 8] >> (i % 8)) & 1) << i;
  EXPECT_EQ(pad.at(1, 0), flat[1]); // storage order: dimension 0 fastest
  // An indicator pad names its target as a fifth word.
  DoubleTensor target({100, 1});
  a->generateOtp(target, 5, 2, 9);
  PseudoRandomGenerator prg2({kSecretA[0], kSecretA[1], 5, 2, 9});
  uint8_t bytes2[13];
  prg2.generate(bytes2, 13);
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(target.getFlattened(true)[i], (bytes2[i / 8] >> (i % 8)) & 1) << i;
}

TEST(RtsPsiManagerHashingTest, PadsAgreeAcrossPartiesAndDifferByKeyPurposeAndTarget)
{
  const AggregatorContexts ctx = mockupContexts();
  const auto a1 = manager(ctx, 1, range(1, 4));
  const auto a3 = manager(ctx, 3, range(9, 4));
  const auto b1 = manager(ctx, 1, range(1, 4), kSecretB);
  const auto pad = [](const RtsPsiManager& m, uint8_t site, uint64_t purpose, std::optional<uint8_t> target) {
    DoubleTensor t({64, 3});
    m.generateOtp(t, site, purpose, target);
    return t.getFlattened(true);
  };
  const auto base = pad(*a1, 1, 2, 2);
  EXPECT_EQ(pad(*a3, 1, 2, 2), base); // party 2 reproduces party 1's pad for it
  EXPECT_NE(pad(*b1, 1, 2, 2), base);
  EXPECT_NE(pad(*a1, 1, 1, std::nullopt), base);
  EXPECT_NE(pad(*a1, 3, 2, 2), base);
  // No pad serves two targets: the aggregator cannot XOR two answers of party 1 into a relation.
  EXPECT_NE(pad(*a1, 1, 2, 3), base);
}

// ---- Writing UIDs ----

TEST(RtsPsiManagerHashingTest, UidToBinWritesBitsAndAssertsItsPreconditions)
{
  const AggregatorContexts ctx = mockupContexts();
  const auto wide = manager(ctx, 1, range(1, 4), kSecretA, 64);
  const auto narrow = manager(ctx, 1, range(1, 4), kSecretA, 40);
  DoubleTensor t64({4, 64});
  wide->uidToBin(t64, 2, ~uint64_t(0) - 1);
  EXPECT_EQ(t64.at(2, 0), 0.0);
  for (int j = 1; j < 64; ++j)
    EXPECT_EQ(t64.at(2, j), 1.0);
  DoubleTensor t40({4, 40});
  narrow->uidToBin(t40, 3, 5);
  EXPECT_EQ(t40.at(3, 0), 1.0);
  EXPECT_EQ(t40.at(3, 1), 0.0);
  EXPECT_EQ(t40.at(3, 2), 1.0);
  struct Row
  {
    const char* condition;
    std::function<void()> call;
  };
  const std::vector<Row> rows = {
      {"uidBits == 64 || uid < (1ULL << uidBits)", [&] { narrow->uidToBin(t40, 0, uint64_t(1) << 40); }},
      {"dest.getDimSize(1) == uidBits", [&] { narrow->uidToBin(t64, 0, 1); }},
      {"idx < dest.getDimSize(0)", [&] { narrow->uidToBin(t40, 4, 1); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.condition);
    EXPECT_EQ(test::assertConditionOf(r.call).rfind(r.condition, 0), 0U);
  }
}

// ---- Placement ----

// candidatesOf returns the candidate bins of uid in a table keyed by perm.
std::vector<uint64_t> candidatesOf(const std::vector<uint64_t>& perm, uint64_t uid)
{
  std::vector<uint64_t> res;
  for (uint32_t i = 0; i < RtsPsiManager::NUM_HASH_FUNCTIONS; ++i)
    res.push_back(perm[RtsPsiManager::hash(uid, i, perm.size())]);
  return res;
}

// greedyPlaced returns how many of the distinct UIDs the placement without moves (first free
// candidate of two) would place: the placement this class used to make.
std::size_t greedyPlaced(const std::vector<uint64_t>& uids, uint64_t bins)
{
  std::vector<bool> occupied(bins);
  std::set<uint64_t> seen;
  std::size_t placed = 0;
  for (uint64_t u : uids) {
    if (!seen.insert(u).second)
      continue;
    for (uint32_t i = 0; i < 2; ++i)
      if (!occupied[RtsPsiManager::hash(u, i, bins)]) {
        occupied[RtsPsiManager::hash(u, i, bins)] = true;
        ++placed;
        break;
      }
  }
  return placed;
}

struct PlacementCase
{
  const char* name;
  int n;
  int uidBits;
  int factor;
};

class RtsPsiManagerPlacementTest : public ::testing::TestWithParam<PlacementCase>
{};

TEST_P(RtsPsiManagerPlacementTest, EveryUidGoesToOneOfItsCandidatesAndEveryEmptyBinToADummy)
{
  const PlacementCase& c = GetParam();
  const AggregatorContexts ctx = mockupContexts();
  std::size_t greedyLost = 0;
  // Many seeds where a construction is quick; the largest size once (its hashes dominate).
  const unsigned seeds = c.n >= 10000 ? 1 : 8;
  for (unsigned seed = 1; seed <= seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed * 1000 + c.n);
    std::set<uint64_t> taken;
    const std::vector<uint64_t> uids = freshUids(rng, c.n, c.uidBits, taken);
    DoubleTensor data({static_cast<int>(uids.size()), 1});
    const RtsPsiManager m(*ctx.psi, *ctx.fl, static_cast<uint8_t>(seed), uids, data, kSecretA,
                          static_cast<uint8_t>(c.uidBits), c.factor);
    const uint64_t bins = static_cast<uint64_t>(c.factor) * uids.size();
    ASSERT_EQ(m.getTableSize(), bins);
    std::vector<uint64_t> perm;
    m.generateRandomPerm(perm, bins, m.getSiteId());
    EXPECT_TRUE(m.getUninsertedUids().empty());
    const auto& mapping = m.getUidsMapping();
    const auto& binUids = m.getBinUids();
    ASSERT_EQ(mapping.size(), uids.size());
    ASSERT_EQ(binUids.size(), bins);
    std::map<uint64_t, uint64_t> binOf;
    std::set<uint64_t> usedBins;
    for (std::size_t f = 0; f < uids.size(); ++f) {
      const auto cands = candidatesOf(perm, uids[f]);
      EXPECT_NE(std::find(cands.begin(), cands.end(), mapping[f]), cands.end()) << "sample " << f;
      EXPECT_EQ(binUids[mapping[f]], uids[f]);
      binOf.emplace(uids[f], mapping[f]);
      EXPECT_TRUE(usedBins.insert(mapping[f]).second) << "two UIDs in bin " << mapping[f];
    }
    // Every other bin holds a dummy of uidBits bits that cannot sit there as a real UID.
    const uint64_t top = c.uidBits == 64 ? ~uint64_t(0) : (uint64_t(1) << c.uidBits) - 1;
    for (uint64_t b = 0; b < bins; ++b) {
      if (usedBins.count(b) > 0)
        continue;
      ASSERT_NE(binUids[b], 0U) << "bin " << b;
      EXPECT_LE(binUids[b], top);
      const auto cands = candidatesOf(perm, binUids[b]);
      EXPECT_EQ(std::find(cands.begin(), cands.end(), b), cands.end()) << "bin " << b;
    }
    greedyLost += binOf.size() - greedyPlaced(uids, bins);
  }
  // The placement without moves loses UIDs of these sets (2n bins, two candidates).
  if (c.n >= 100 && c.factor == 2) {
    EXPECT_GT(greedyLost, 0U);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, RtsPsiManagerPlacementTest,
                         ::testing::Values(PlacementCase{"n1", 1, 64, 2}, PlacementCase{"n2", 2, 64, 2},
                                           PlacementCase{"n17_bits12", 17, 12, 2}, PlacementCase{"n60", 60, 64, 2},
                                           PlacementCase{"n300_bits20", 300, 20, 2},
                                           PlacementCase{"n2000", 2000, 64, 2},
                                           PlacementCase{"n20000_bits32", 20000, 32, 2},
                                           PlacementCase{"n50_factor3", 50, 64, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RtsPsiManagerHashingTest, UidsThatDoNotFitAreRefusedWithTheParameterToRaise)
{
  const AggregatorContexts ctx = mockupContexts();
  // Two UIDs whose three candidates in a table of 4 bins are one and the same bin cannot both be
  // placed, whatever the permutation; in a table of 6 bins (factor 3) they can.
  std::vector<uint64_t> pair;
  std::set<uint64_t> binOfPair;
  for (uint64_t u = 1; pair.size() < 2; ++u) {
    const uint64_t b = RtsPsiManager::hash(u, 0, 4);
    if (RtsPsiManager::hash(u, 1, 4) != b || RtsPsiManager::hash(u, 2, 4) != b)
      continue;
    if (!pair.empty() && RtsPsiManager::hash(pair[0], 0, 4) != b)
      continue;
    std::set<uint64_t> six;
    for (uint32_t i = 0; i < 3; ++i)
      six.insert(RtsPsiManager::hash(u, i, 6));
    if (six.size() >= 2)
      pair.push_back(u);
  }
  const std::string msg = test::errorOf<std::invalid_argument>([&] { manager(ctx, 1, pair); });
  EXPECT_EQ(msg, "RtsPsiManager: 1 of the 2 UIDs do not fit into the hash table of 4 bins; raise "
                 "table_size_factor (now 2)");
  DoubleTensor data({2, 1});
  const RtsPsiManager wider(*ctx.psi, *ctx.fl, 1, pair, data, kSecretA, 64, 3);
  EXPECT_EQ(wider.getTableSize(), 6U);
  EXPECT_NE(wider.getUidsMapping()[0], wider.getUidsMapping()[1]);
}

// ---- Construction ----

TEST(RtsPsiManagerHashingTest, ConstructionRefusesBadInput)
{
  const AggregatorContexts ctx = mockupContexts();
  struct Row
  {
    const char* name;
    std::vector<uint64_t> uids;
    int samples;
    std::vector<uint64_t> secret;
    int uidBits;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"10 UIDs for 9 samples", range(1, 10), 9, kSecretA, 64,
       "Number of UIDs doesn't match number of samples. 10 UIDs for 9 samples (the data's first dimension): give one "
       "UID per sample"},
      {"width 65", range(1, 4), 4, kSecretA, 65,
       "Invalid uid_bits: uid_bits is 65, where it must lie in [1, 64]; give the width of the UIDs in bits"},
      {"width 0", range(1, 4), 4, kSecretA, 0,
       "Invalid uid_bits: uid_bits is 0, where it must lie in [1, 64]; give the width of the UIDs in bits"},
      {"one secret word",
       range(1, 4),
       4,
       {1},
       64,
       "RtsPsiManager: clients_secret should be comprised of two 64 bit integers: it holds 1 value; give the clients' "
       "shared secret as two unsigned 64-bit integers"},
      {"three secret words",
       range(1, 4),
       4,
       {1, 2, 3},
       64,
       "RtsPsiManager: clients_secret should be comprised of two 64 bit integers: it holds 3 values; give the clients' "
       "shared secret as two unsigned 64-bit integers"},
      {"no UIDs", {}, 0, kSecretA, 64, "RtsPsiManager: at least one UID is needed"},
      {"UID 0",
       {4, 0, 9},
       3,
       kSecretA,
       64,
       "RtsPsiManager: UID 0 is reserved for empty bins (uids[1]): number the UIDs from 1"},
      // A UID listed twice used to be accepted; compaction then listed both samples, against one
      // row of every other party ([10, 10, 30] against [10, 30]).
      {"UID given twice",
       {10, 30, 10},
       3,
       kSecretA,
       64,
       "RtsPsiManager: UID 10 is given twice; every sample needs a UID of its own"},
      {"UID given three times",
       {77, 5, 77, 77},
       4,
       kSecretA,
       64,
       "RtsPsiManager: UID 77 is given twice; every sample needs a UID of its own"},
      // A UID wider than the width used to pass construction and fail an internal assertion in
      // insertToHash.
      {"UID of 41 bits at width 40",
       {3, uint64_t(1) << 40},
       2,
       kSecretA,
       40,
       "RtsPsiManager: UID 1099511627776 does not fit into uid_bits (40) bits; raise uid_bits"},
      {"UID of 2 bits at width 1",
       {1, 2},
       2,
       kSecretA,
       1,
       "RtsPsiManager: UID 2 does not fit into uid_bits (1) bits; raise uid_bits"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const DoubleTensor data = r.samples > 0 ? DoubleTensor({r.samples, 2}) : DoubleTensor();
    const std::string msg = test::errorOf(
        [&] { RtsPsiManager m(*ctx.psi, *ctx.fl, 1, r.uids, data, r.secret, static_cast<uint8_t>(r.uidBits)); });
    EXPECT_EQ(msg, r.message);
  }
  // The error types: runtime_error for the count, invalid_argument for the others.
  EXPECT_THROW(RtsPsiManager(*ctx.psi, *ctx.fl, 1, range(1, 10), DoubleTensor({9, 1}), kSecretA, 64),
               std::runtime_error);
  EXPECT_THROW(RtsPsiManager(*ctx.psi, *ctx.fl, 1, {0}, DoubleTensor({1, 1}), kSecretA, 64), std::invalid_argument);
  EXPECT_THROW(RtsPsiManager(*ctx.psi, *ctx.fl, 1, {}, DoubleTensor(), kSecretA, 64), std::invalid_argument);
  for (int factor : {-1, 0, 1, 17})
    EXPECT_EQ(test::errorOf<std::invalid_argument>([&] {
                RtsPsiManager m(*ctx.psi, *ctx.fl, 1, range(1, 4), DoubleTensor({4, 1}), kSecretA, 64, factor);
              }),
              "RtsPsiManager: table_size_factor must lie in [2, 16]: it is " + std::to_string(factor) +
                  "; give a number of bins per UID from 2 to 16 (the default is 2)")
        << factor;
  EXPECT_EQ(test::errorOf<std::invalid_argument>([] { RtsPsiManager::checkUidCount(0); }),
            "RtsPsiManager: at least one UID is needed");
  // Data of no column (which no tensor holds) is refused before it becomes one.
  EXPECT_EQ(test::errorOf<std::invalid_argument>([] {
              RtsPsiManager::checkDataShape({3, 0}, 3);
            }),
            "RtsPsiManager: the data have no column: give every sample at least one feature");
  EXPECT_EQ(test::errorOf<std::invalid_argument>([] {
              RtsPsiManager::checkDataShape({3, 2, 0}, 3);
            }),
            "RtsPsiManager: the data have no column: give every sample at least one feature");
  EXPECT_EQ(test::errorOf<std::runtime_error>([] {
              RtsPsiManager::checkDataShape({0, 2}, 3);
            }),
            "Number of UIDs doesn't match number of samples. 3 UIDs for 0 samples (the data's first dimension): give "
            "one UID per sample");
  EXPECT_NO_THROW(RtsPsiManager::checkDataShape({3, 2}, 3));
}

// Data that compaction cannot take are refused before anything leaves the party: a shape that is
// not one row per UID by features (it used to pass until compaction, at the end of the protocol),
// and a value that is not finite (on the mockup one NaN made a whole column of the compacted data
// NaN; on "SEAL_CKKS" it was refused only when compaction encoded it).
TEST(RtsPsiManagerHashingTest, ConstructionRefusesDataThatIsNoFiniteMatrix)
{
  const AggregatorContexts ctx = mockupContexts();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::string notMatrix = "RtsPsiManager: the data must be a matrix of one row per UID and one column per "
                                "feature, not of shape ";
  const std::string finite = ": every value must be finite";
  struct Row
  {
    const char* name;
    std::vector<int> shape;
    int row; // the position of the bad value, -1 for none
    int col;
    double value;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"one dimension", {4}, -1, 0, 0, notMatrix + "[4]; give a single feature as a matrix of one column"},
      {"three dimensions", {4, 2, 1}, -1, 0, 0, notMatrix + "[4,2,1]"},
      {"nan", {4, 2}, 2, 1, nan, "RtsPsiManager: the data hold nan at row 2, column 1" + finite},
      {"inf", {4, 3}, 0, 0, inf, "RtsPsiManager: the data hold inf at row 0, column 0" + finite},
      {"-inf", {4, 3}, 3, 2, -inf, "RtsPsiManager: the data hold -inf at row 3, column 2" + finite},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    DoubleTensor data(r.shape);
    data.init(std::vector<double>(static_cast<std::size_t>(data.size()), 1.5), true);
    if (r.row >= 0)
      data.at(r.row, r.col) = r.value;
    EXPECT_EQ(test::errorOf<std::invalid_argument>(
                  [&] { RtsPsiManager m(*ctx.psi, *ctx.fl, 1, range(1, 4), data, kSecretA, 64); }),
              r.message);
  }
  EXPECT_EQ(test::errorOf<std::invalid_argument>([] { RtsPsiManager::checkDataShape({3}, 3); }),
            notMatrix + "[3]; give a single feature as a matrix of one column");
}

TEST(RtsPsiManagerHashingTest, TheWidestUidOfAWidthIsTakenAndAnyUidAtWidth64)
{
  const AggregatorContexts ctx = mockupContexts();
  PsiMessage out(*ctx.psi);
  auto m = manager(ctx, 1, {3, (uint64_t(1) << 40) - 1}, kSecretA, 40);
  EXPECT_NO_THROW(m->insertToHash(out));
  auto any = manager(ctx, 1, {3, ~uint64_t(0)}, kSecretA, 64);
  EXPECT_NO_THROW(any->insertToHash(out));
}

TEST(RtsPsiManagerHashingTest, RunTagIsAKeyedHashOfTheSecret)
{
  // The first eight bytes of BLAKE2b-64 keyed by the secret's 16 bytes, of a fixed label: one tag
  // per secret, another for any other secret; the tag reveals nothing of the secret.
  const uint64_t a = RtsPsiManager::runTagOf(kSecretA);
  // Python's hashlib.blake2b(b"orvane psi run tag, version 1", digest_size=8, key=the two words
  // little-endian), read little-endian.
  EXPECT_EQ(a, 0xc865af7ea38518eaULL);
  EXPECT_EQ(RtsPsiManager::runTagOf({0x0123456789abcdefULL, 0xfedcba9876543210ULL}), 0x2319aeeba83e0bf0ULL);
  EXPECT_NE(a, RtsPsiManager::runTagOf(kSecretB));
  EXPECT_NE(a, RtsPsiManager::runTagOf({22, 11}));
  EXPECT_NE(a, 0U);
  EXPECT_EQ(manager(mockupContexts(), 3, {5, 6})->getRunTag(), a);
  EXPECT_EQ(test::errorOf<std::invalid_argument>([] { RtsPsiManager::runTagOf({1}); }),
            "RtsPsiManager: clients_secret should be comprised of two 64 bit integers: it holds 1 value; give the "
            "clients' shared secret as two unsigned 64-bit integers");
}

TEST(RtsPsiManagerHashingTest, MaskedTableIsTheBitTableXoredWithThePad)
{
  const AggregatorContexts ctx = mockupContexts(8);
  const std::vector<uint64_t> uids = {0x9, 0x3c, 0x5, 0xff, 0x80};
  auto m = manager(ctx, 2, uids, kSecretA, 8);
  PsiMessage message(*ctx.psi);
  m->insertToHash(message);
  const CTileTensor& out = message.getTensor();
  // The layout: bins interleaved over the slots, one tile column per bit.
  const TTShape& s = out.getShape();
  ASSERT_EQ(s.getNumDims(), 2);
  EXPECT_EQ(s.getDim(0).getOriginalSize(), 10);
  EXPECT_TRUE(s.getDim(0).isInterleaved());
  EXPECT_EQ(s.getDim(0).getTileSize(), 8);
  EXPECT_EQ(s.getDim(1).getOriginalSize(), 8);
  EXPECT_EQ(s.getDim(1).getTileSize(), 1);
  const DoubleTensor got = TTEncoder(*ctx.psi).decryptDecodeDouble(out);
  DoubleTensor pad({10, 8});
  m->generateOtp(pad, 2, 1);
  // Every bin holds a UID: its sample's, or the dummy of an empty bin (never 0).
  std::vector<uint64_t> expected = m->getBinUids();
  for (std::size_t i = 0; i < uids.size(); ++i)
    EXPECT_EQ(expected[m->getUidsMapping()[i]], uids[i]);
  for (int b = 0; b < 10; ++b) {
    EXPECT_NE(expected[b], 0U);
    for (int j = 0; j < 8; ++j) {
      const int bit = static_cast<int>((expected[b] >> j) & 1U);
      EXPECT_EQ(got.at(b, j), bit ^ static_cast<int>(pad.at(b, j))) << b << "," << j;
    }
  }
}

} // namespace
} // namespace orvane::psi_test
