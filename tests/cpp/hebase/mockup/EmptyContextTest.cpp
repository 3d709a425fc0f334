#include "MockupTestUtils.h"
#include "common/ErrorText.h"
#include "common/SavedForms.h"
#include "hebase/mockup/EmptyCiphertext.h"
#include "hebase/mockup/EmptyEncoder.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/LoopIterationObserver.h"
#include "hebase/utils/MemoryUtils.h"
#include "hebase/utils/OmpExceptionCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

namespace orvane {
namespace {

using test::bootstrappableReq;
using test::encode;
using test::encrypt;
using test::errorOf;
using test::insecureReq;
using test::makeEmpty;

const std::vector<double> EMPTY_VALS = {1, 2, 3};

TEST(EmptyContextTest, FixedAnswersAndTraits)
{
  auto he = makeEmpty(insecureReq(16, 7));
  EXPECT_EQ(he->getLibraryName(), "Empty");
  EXPECT_EQ(he->getSchemeName(), "Empty");
  EXPECT_EQ(he->slotCount(), 16);
  EXPECT_EQ(he->getTopChainIndex(), 7);
  EXPECT_TRUE(he->hasSecretKey());
  EXPECT_EQ(he->getSecurityLevel(), 0);
  EXPECT_TRUE(he->getTraits().getIsDebugEmpty());
  EXPECT_TRUE(he->getTraits().getSupportsCKKSBootstrapping());
  EXPECT_EQ(he->getChainIndexOffset(), 0);
  EXPECT_EQ(he->getChainIndexToAbort(), -1);
  he->setChainIndexOffset(3);
  EXPECT_EQ(he->getChainIndexOffset(), 3);
  for (auto f : std::vector<std::function<void()>>{
           [&] { he->isConfigRequirementFeasible(insecureReq(16, 7)); },
           [&] { he->getSignature(); },
           [&] {
             std::ostringstream out;
             he->saveSecretKey(out);
           },
           [&] {
             std::istringstream in(test::sealedForm(""));
             he->loadSecretKey(in);
           },
           [&] {
             std::ostringstream out;
             he->save(out);
           },
           [&] { encrypt(*he, EMPTY_VALS, 3)->multiplyByChangingScale(2); },
       }) {
    EXPECT_EQ(errorOf<std::runtime_error>([&] { f(); }), "Not implemented");
  }
  EXPECT_THROW(he->clone(), std::runtime_error);
}

// The context counts its live ciphertexts and their peak since the last reset: what the
// optimiser prices as the working memory of a prediction.
TEST(EmptyContextTest, CountsLiveCiphertextsAndTheirPeak)
{
  auto he = makeEmpty(insecureReq(16, 10));
  EXPECT_EQ(he->getLiveCiphertexts(), 0);
  auto a = he->createAbstractCipher();
  {
    he->resetPeakLiveCiphertexts();
    std::vector<std::shared_ptr<AbstractCiphertext>> temporaries;
    for (int i = 0; i < 3; ++i)
      temporaries.push_back(a->doClone());
    EXPECT_EQ(he->getLiveCiphertexts(), 4);
  }
  EXPECT_EQ(he->getLiveCiphertexts(), 1);
  EXPECT_EQ(he->getPeakLiveCiphertexts(), 4);
  he->resetPeakLiveCiphertexts();
  EXPECT_EQ(he->getPeakLiveCiphertexts(), 1);
  a.reset();
  EXPECT_EQ(he->getLiveCiphertexts(), 0);
}

// makeSizedEmpty returns an empty context of 16 slots and chain indexes 0 to 10 whose measured
// ciphertext sizes are a fixed part of 100 bytes and 1000 a prime.
std::shared_ptr<EmptyContext> makeSizedEmpty()
{
  auto he = makeEmpty(insecureReq(16, 10));
  std::map<std::string, long long> sizes;
  for (int c = 0; c <= 10; ++c)
    sizes[RunStats::getSizeKey(RunStats::CTILE, c, 16)] = 100 + 1000 * (c + 1);
  he->setEstimatedMeasures(sizes);
  return he;
}

// The peak of the live ciphertexts prices each at its own level: a ciphertext at chain index c
// holds c + 1 - offset primes in the run whose chain indexes are the context's less the offset,
// and the measured sizes (a fixed part and one part a prime) price those primes.
TEST(EmptyContextTest, PeakLiveMemoryFollowsEachCiphertextsLevel)
{
  auto he = makeSizedEmpty();
  auto a = encrypt(*he, EMPTY_VALS, 8);
  he->resetPeakLiveCiphertexts();
  {
    auto b = a->doClone(); // two at 8: the peak of levels
    b->setChainIndex(2);
    auto c = b->doClone(); // one at 8 and two at 2: the peak of the count, fewer levels
    std::stringstream saved;
    a->save(saved);
    c->load(saved); // raised from 2 to 8: one at 2 and two at 8, again the peak of levels
    c.reset();
  }
  EXPECT_EQ(he->getPeakLiveCiphertexts(), 3);
  struct Case
  {
    int offset;
    int64_t levels;
  };
  // Levels are counted in one-prime polynomials: two a prime for each ciphertext.
  for (const Case& k : {Case{0, 3 + 9 + 9}, Case{2, 1 + 7 + 7}}) {
    SCOPED_TRACE(k.offset);
    EXPECT_EQ(he->getPeakLiveLevels(k.offset), 2 * k.levels);
    EXPECT_EQ(he->getPeakLiveCiphertextMemory(k.offset), 1000 * k.levels + 100 * 3);
  }
  he->resetPeakLiveCiphertexts();
  EXPECT_EQ(he->getPeakLiveLevels(0), 2 * 9);
  // The engine keeps a buffer while the primes dropped are at most an eighth of those left: one
  // of 9 primes dropped keeps the 9-prime buffer, two reallocate at 7 primes.
  auto b = a->doClone();
  b->setChainIndex(7);
  EXPECT_EQ(he->getPeakLiveLevels(0), 2 * (9 + 9));
  b->setChainIndex(6);
  auto c = b->doClone();
  EXPECT_EQ(he->getPeakLiveLevels(0), 2 * (9 + 7 + 7));
  b.reset();
  c.reset();
  a.reset();
  EXPECT_EQ(errorOf<std::out_of_range>([&] { he->getPeakLiveLevels(-1); }),
            "TrackingContext: chain index offset out of range: -1");
  he->setEstimatedMeasures({});
  EXPECT_EQ(he->getPeakLiveCiphertextMemory(0), -1);
}

// The engine keeps a lowered ciphertext's buffer while the primes dropped are at most an eighth of
// those its run has left, which a simulation whose chain indexes lie an offset above the run's
// counts from its chain index less the offset: the same drop keeps its buffer at a small offset and
// shrinks it at a large one. A later drop measures the primes dropped from the size the buffer held.
TEST(EmptyContextTest, LoweredBufferShrinksByTheEnginesPrimesLeft)
{
  const struct
  {
    int offset;
    std::vector<int> drops; // the chain indexes the ciphertext is lowered to, from 99
    int held;               // the chain index whose size its buffer then holds
  } rows[] = {
      {0, {98}, 99},      // 1 of 100 primes dropped: kept
      {0, {88}, 99},      // 11 of 100
      {0, {87}, 87},      // 12 of 100: more than an eighth of the 88 left
      {87, {98}, 99},     // 1 of the run's 13 primes: kept while 8 or more are left
      {91, {98}, 99},     // 1 of 9, 8 left
      {92, {98}, 98},     // 1 of 8, 7 left
      {87, {97}, 97},     // 2 of 13
      {87, {88}, 88},     // 11 of 13
      {0, {98, 97}, 99},  // 2 of 100, in two steps
      {87, {98, 97}, 97}, // 2 of 13 from the buffer kept at 99
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "offset " << row.offset << ", to " << row.drops.back());
    auto he = makeEmpty(insecureReq(16, 100));
    he->setEngineChainIndexOffset(row.offset);
    EXPECT_EQ(he->getEngineChainIndexOffset(), row.offset);
    auto a = encrypt(*he, EMPTY_VALS, 99);
    for (int ci : row.drops)
      a->setChainIndex(ci);
    he->resetPeakLiveCiphertexts(); // the peak then counts what is live: two polynomials a prime held
    EXPECT_EQ(he->getPeakLiveLevels(0), 2 * (row.held + 1));
    EXPECT_EQ(a->getChainIndex(), row.drops.back());
  }
}

// The offset is known only once the run reached its lowest chain index: the context tells whether
// every lowering since the offset was set would have gone alike at another. Dropping one prime at 98
// keeps the buffer for the offsets up to 91 and shrinks it above.
TEST(EmptyContextTest, LoweringsRecordTheOffsetsTheyHoldFor)
{
  auto he = makeEmpty(insecureReq(16, 100));
  he->setEngineChainIndexOffset(87);
  auto a = encrypt(*he, EMPTY_VALS, 99);
  const struct
  {
    int offset;
    bool alike;
  } rows[] = {{87, true}, {0, true}, {91, true}, {92, false}, {99, false}};
  EXPECT_TRUE(he->lowersAlikeAt(99)); // nothing lowered yet
  a->setChainIndex(98);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.offset);
    EXPECT_EQ(he->lowersAlikeAt(row.offset), row.alike);
  }
  // Setting the offset starts a fresh record; a drop that shrinks at every offset records none.
  he->setEngineChainIndexOffset(92);
  EXPECT_TRUE(he->lowersAlikeAt(0));
  a->setChainIndex(80);
  EXPECT_TRUE(he->lowersAlikeAt(0));
  EXPECT_TRUE(he->lowersAlikeAt(99));
  for (int offset : {-1, RunStats::MAX_CHAIN_INDEX + 1})
    EXPECT_EQ(errorOf<std::out_of_range>([&] { he->setEngineChainIndexOffset(offset); }),
              "TrackingContext: chain index offset out of range: " + std::to_string(offset));
}

// The engine hands a freed block out again only for a request of its size: the levelled peak sums,
// for each buffer size (a chain index and a count of polynomials), the most buffers of it alive at
// once, and at each chain index visited four polynomials of the engine's own temporaries.
TEST(EmptyContextTest, LevelledPeakSumsThePeakOfEachBufferSize)
{
  auto he = makeSizedEmpty();
  auto a = encrypt(*he, EMPTY_VALS, 8); // 2 polynomials of 9 primes
  he->resetPeakLiveCiphertexts();
  {
    auto b = a->doClone(); // two of 2 polynomials at 8
    b->multiplyRaw(*a);    // one of 3 at 8
    b->relinearize();
    b->setChainIndex(2);
    auto c = b->doClone(); // two of 2 at 2, when one is left at 8
  }
  const auto price = [](int64_t levels, int64_t polys) { return (1000 * levels + 100 * polys + 1) / 2; };
  struct Case
  {
    int offset;
    int64_t primesAt8;
    int64_t primesAt2;
  };
  for (const Case& k : {Case{0, 9, 3}, Case{2, 7, 1}}) {
    SCOPED_TRACE(k.offset);
    // At 8: 2 x 2 + 3 + 4 polynomials; at 2: 2 x 2 + 4.
    EXPECT_EQ(he->getLevelledPeakCiphertextMemory(k.offset), price(11 * k.primesAt8, 11) + price(8 * k.primesAt2, 8));
    EXPECT_GT(he->getLevelledPeakCiphertextMemory(k.offset), he->getPeakLiveCiphertextMemory(k.offset));
  }
  he->resetPeakLiveCiphertexts();
  EXPECT_EQ(he->getLevelledPeakCiphertextMemory(0), price(6 * 9, 6));
  EXPECT_EQ(errorOf<std::out_of_range>([&] { he->getLevelledPeakCiphertextMemory(-1); }),
            "TrackingContext: chain index offset out of range: -1");
  he->setEstimatedMeasures({});
  EXPECT_EQ(he->getLevelledPeakCiphertextMemory(0), -1);
}

// The engine keeps a plaintext's one polynomial of its level in a buffer of that size, freed to the
// pool as a ciphertext's is: a tensor of masks holds one a tile at once, and the levelled peak counts
// the most of them alive at once at each level. A constant (one value in every slot, or a scalar) is
// kept compact and holds none; a level that only plaintexts visit adds no engine temporaries.
TEST(EmptyContextTest, LevelledPeakCountsTheFullPlaintextsOfEachLevel)
{
  const auto price = [](int64_t levels, int64_t polys) { return (1000 * levels + 100 * polys + 1) / 2; };
  const std::vector<double> sameInEverySlot(16, 0.5);
  const struct
  {
    const char* name;
    std::vector<double> vals;
    int64_t held; // plaintext buffers at chain index 8 at once
  } rows[] = {{"mask", EMPTY_VALS, 4}, {"constant", sameInEverySlot, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto he = makeSizedEmpty();
    auto a = encrypt(*he, EMPTY_VALS, 8); // 2 polynomials of 9 primes
    he->resetPeakLiveCiphertexts();
    {
      std::vector<std::shared_ptr<AbstractPlaintext>> masks;
      for (int i = 0; i < 3; ++i)
        masks.push_back(encode(*he, row.vals, 8));
      masks.push_back(masks.back()->doClone()); // a copy holds a buffer of its own
      auto scalar = he->createAbstractPlain();
      he->getEncoder()->encode(*scalar, 0.5, 8);
      auto low = encode(*he, row.vals, 2); // a level no ciphertext visits
    }
    // Each size on its own: at 8 the plaintexts, and the ciphertext with four polynomials of
    // temporaries; at 2 the plaintext alone.
    const int64_t plaintexts = row.held == 0 ? 0 : price(row.held * 9, row.held) + price(3, 1);
    EXPECT_EQ(he->getLevelledPeakCiphertextMemory(0), price(6 * 9, 6) + plaintexts);
    // Gone: only the ciphertext is left.
    he->resetPeakLiveCiphertexts();
    EXPECT_EQ(he->getLevelledPeakCiphertextMemory(0), price(6 * 9, 6));
    EXPECT_EQ(he->getPeakLiveLevels(0), 2 * 9); // the live ciphertext peak counts no plaintext
  }
}

// A product holds three polynomials until relinearised. One iteration of a parallel loop is priced
// by what it adds at its peak to what was alive when it began (the outermost loop's iterations), for
// each loop size: each further thread that the loop keeps busy holds that again; and by what it adds
// beyond what it keeps at its end (its part of the loop's output, which the run holds once the loop
// is done whatever the threads), which is what each further thread adds where the simulation holds one
// iteration with the others' outputs.
TEST(EmptyContextTest, ProductsAndLoopIterationsInThePeak)
{
  auto he = makeSizedEmpty();
  auto a = encrypt(*he, EMPTY_VALS, 8); // 2 polynomials of 9 primes
  he->resetPeakLiveCiphertexts();
  {
    auto b = a->doClone();
    b->multiplyRaw(*a);
    EXPECT_EQ(he->getPeakLiveLevels(0), 18 + 27);
    b->relinearize();
    auto c = b->doClone();
    EXPECT_EQ(he->getPeakLiveLevels(0), 3 * 18);
    EXPECT_EQ(he->getPeakLiveCiphertextMemory(0), (1000 * 54 + 100 * 6 + 1) / 2);
  }
  EXPECT_TRUE(he->getLoopIterationMemory(0).empty());

  he->resetPeakLiveCiphertexts();
  std::vector<std::shared_ptr<AbstractCiphertext>> outputs;
  {
    // An iteration of a loop of 2 adds a product (27) and, in a nested loop, a copy (18); its
    // product is relinearised and kept as the loop's output (18): 27 beyond it.
    const LoopIterationObserver::Iteration first(*he, 2);
    auto t = a->doClone();
    t->multiplyRaw(*a);
    {
      const LoopIterationObserver::Iteration nested(*he, 5);
      auto u = a->doClone();
    }
    t->relinearize();
    outputs.push_back(t);
  }
  {
    // An iteration of a loop of 6 begins with the first's output alive and adds one copy (18),
    // dropped to chain index 2 and kept (6): 12 beyond it, and no polynomial.
    const LoopIterationObserver::Iteration second(*he, 6);
    auto t = a->doClone();
    t->setChainIndex(2);
    outputs.push_back(t);
  }
  const auto price = [](int64_t levels, int64_t polys) { return (1000 * levels + 100 * polys + 1) / 2; };
  struct Case
  {
    int offset;
    std::vector<std::pair<int, int64_t>> loops;
    std::vector<std::pair<int, int64_t>> beyondOutputs;
  };
  for (const Case& k : {Case{0, {{2, price(27 + 18, 5)}, {6, price(18, 2)}}, {{2, price(27, 3)}, {6, price(12, 0)}}},
                        Case{2, {{2, price(21 + 14, 5)}, {6, price(14, 2)}}, {{2, price(21, 3)}, {6, price(12, 0)}}}}) {
    SCOPED_TRACE(k.offset);
    EXPECT_EQ(he->getLoopIterationMemory(k.offset), k.loops);
    EXPECT_EQ(he->getLoopIterationMemory(k.offset, true), k.beyondOutputs);
  }
  // By buffer size alike: the first iteration's product of 3 polynomials at 8 and its copy or output
  // of 2 there, the second's copy of 2 at 8 and its output of 2 at 2, each level with the engine's
  // temporaries (4 polynomials); beyond the outputs kept, the product and the copy at 8 alone.
  EXPECT_EQ(he->getLoopIterationLevelledMemory(0),
            (std::vector<std::pair<int, int64_t>>{{2, price((3 + 2 + 4) * 9, 9)},
                                                  {6, price((2 + 4) * 9 + (2 + 4) * 3, 12)}}));
  EXPECT_EQ(he->getLoopIterationLevelledMemory(0, true),
            (std::vector<std::pair<int, int64_t>>{{2, price((3 + 4) * 9, 7)}, {6, price((2 + 4) * 9, 6)}}));
  he->resetPeakLiveCiphertexts();
  EXPECT_TRUE(he->getLoopIterationMemory(0).empty());
  EXPECT_EQ(errorOf<std::out_of_range>([&] { he->getLoopIterationMemory(101); }),
            "TrackingContext: chain index offset out of range: 101");
}

// Every parallel loop asks for the run's threads first (MemoryUtils::requireRunThreads); one that
// marks no iterations runs on further threads that the simulation does not see, unless it begins
// inside a marked iteration, where the run's loop is nested and keeps to the iteration's thread.
TEST(EmptyContextTest, UnmarkedParallelLoopsOutsideIterationsAreNoted)
{
  struct Case
  {
    const char* name;
    bool observed;
    bool inIteration;
    int loops;
    bool noted;
  };
  for (const Case& k : {Case{"no loop", true, false, 0, false}, Case{"one loop", true, false, 1, true},
                        Case{"two loops", true, false, 2, true}, Case{"loop inside an iteration", true, true, 1, false},
                        Case{"loop with no observer", false, false, 1, false}}) {
    SCOPED_TRACE(k.name);
    auto he = makeSizedEmpty();
    he->resetPeakLiveCiphertexts();
    {
      std::optional<LoopIterationObserver::Scope> scope;
      if (k.observed)
        scope.emplace(*he);
      std::optional<LoopIterationObserver::Iteration> iteration;
      if (k.inIteration)
        iteration.emplace(*he, 4);
      for (int i = 0; i < k.loops; ++i)
        MemoryUtils::requireRunThreads();
    }
    EXPECT_EQ(he->getRanUnmarkedLoop(), k.noted);
    // A marked iteration after the loop leaves the note as it is; a reset clears it.
    {
      const LoopIterationObserver::Scope scope(*he);
      const LoopIterationObserver::Iteration iteration(*he, 2);
    }
    EXPECT_EQ(he->getRanUnmarkedLoop(), k.noted);
    he->resetPeakLiveCiphertexts();
    EXPECT_FALSE(he->getRanUnmarkedLoop());
  }
}

// The engine's pool keeps freed blocks by size: what one iteration of a parallel loop leaves there
// sums, for each buffer size, the most buffers of it that the iteration added at once, with the
// engine's temporaries at each chain index where it added ciphertexts. An iteration that works down
// the levels leaves more there than it adds at its peak.
TEST(EmptyContextTest, LoopIterationLevelledMemorySumsWhatEachIterationAddsOfEachSize)
{
  auto he = makeSizedEmpty();
  auto a = encrypt(*he, EMPTY_VALS, 8); // 2 polynomials of 9 primes
  he->resetPeakLiveCiphertexts();
  EXPECT_TRUE(he->getLoopIterationLevelledMemory(0).empty());
  for (int i = 0; i < 2; ++i) {
    // Each iteration of a loop of 4: a copy of a (one more of 2 polynomials at 8), its product (one
    // of 3 at 8), relinearised and lowered to chain index 2, and a copy of that (two of 2 at 2).
    const LoopIterationObserver::Iteration mark(*he, 4);
    auto t = a->doClone();
    t->multiplyRaw(*a);
    t->relinearize();
    t->setChainIndex(2);
    auto u = t->doClone();
  }
  {
    // An iteration of a loop of 3 that only lowers a copy of a: the copy at 8, then at 5.
    const LoopIterationObserver::Iteration mark(*he, 3);
    auto t = a->doClone();
    t->setChainIndex(5);
  }
  const auto price = [](int64_t levels, int64_t polys) { return (1000 * levels + 100 * polys + 1) / 2; };
  struct Case
  {
    int offset;
    std::vector<std::pair<int, int64_t>> levelled;
    // At its peak an iteration of the loop of 4 adds the product's levels, and at most 4 polynomials
    // (the two copies at 2).
    std::vector<std::pair<int, int64_t>> peak;
  };
  for (const Case& k :
       {Case{0,
             {{3, price(6 * 9, 6) + price(6 * 6, 6)}, {4, price(6 * 9, 6) + price(3 * 9, 3) + price(8 * 3, 8)}},
             {{3, price(18, 2)}, {4, price(27, 4)}}},
        Case{2,
             {{3, price(6 * 7, 6) + price(6 * 4, 6)}, {4, price(6 * 7, 6) + price(3 * 7, 3) + price(8 * 1, 8)}},
             {{3, price(14, 2)}, {4, price(21, 4)}}}}) {
    SCOPED_TRACE(k.offset);
    EXPECT_EQ(he->getLoopIterationLevelledMemory(k.offset), k.levelled);
    EXPECT_EQ(he->getLoopIterationMemory(k.offset), k.peak);
  }
  he->resetPeakLiveCiphertexts();
  EXPECT_TRUE(he->getLoopIterationLevelledMemory(0).empty());
  EXPECT_EQ(errorOf<std::out_of_range>([&] { he->getLoopIterationLevelledMemory(101); }),
            "TrackingContext: chain index offset out of range: 101");
}

TEST(EmptyContextTest, CiphertextLifecycle)
{
  auto he = makeEmpty(insecureReq(16, 10));
  auto c = he->createAbstractCipher();
  EXPECT_EQ(c->getChainIndex(), -1);
  EXPECT_TRUE(c->isEmpty());
  auto p = encode(*he, EMPTY_VALS, 7);
  he->getEncoder()->encrypt(*c, *p);
  EXPECT_EQ(c->getChainIndex(), 7);
  EXPECT_FALSE(c->isEmpty());
  c->setChainIndex(5);
  c->setChainIndex(5);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { c->setChainIndex(6); }),
            "Given chain index is out of range or higher than current");
  EXPECT_EQ(c->getChainIndex(), 5);
  auto q = encode(*he, EMPTY_VALS, 5);
  q->setChainIndex(6);
  EXPECT_EQ(q->getChainIndex(), 6);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { q->setChainIndex(11); }), "Given chain index is out of range");
  // Encryption replaces what the ciphertext held, also at a higher chain index.
  he->getEncoder()->encrypt(*c, *encode(*he, EMPTY_VALS, 9));
  EXPECT_EQ(c->getChainIndex(), 9);

  EXPECT_EQ(he->getEncoder()->decodeDouble(*q), std::vector<double>(16, 0.0));
  EXPECT_EQ(he->getEncoder()->decryptDecodeComplex(*c), std::vector<std::complex<double>>(16));
  c->setScale(std::ldexp(1.0, 40));
  EXPECT_EQ(c->getScale(), 1.0);
  q->setScale(std::ldexp(1.0, 40));
  EXPECT_EQ(q->getScale(), 1.0);
}

/// One row of the operation table: the operation on c (with b and p at the same chain
/// index), the chain-index change and the counts at the starting chain index.
struct EmptyOpCase
{
  std::string name;
  std::function<void(AbstractCiphertext& c, const AbstractCiphertext& b, const AbstractPlaintext& p)> apply;
  int chainIndexChange;
  std::map<RunStats::OperationType, int> counts;
};

std::ostream& operator<<(std::ostream& out, const EmptyOpCase& c) { return out << c.name; }

class EmptyOperationTest : public ::testing::TestWithParam<EmptyOpCase>
{};

TEST_P(EmptyOperationTest, ChainIndexAndCounts)
{
  const EmptyOpCase& op = GetParam();
  auto he = makeEmpty(insecureReq(16, 5));
  auto c = encrypt(*he, EMPTY_VALS, 3);
  auto b = encrypt(*he, EMPTY_VALS, 3);
  auto p = encode(*he, EMPTY_VALS, 3);
  he->startOperationCountTrack();
  op.apply(*c, *b, *p);
  EXPECT_EQ(c->getChainIndex(), 3 + op.chainIndexChange);
  for (int t = 0; t < RunStats::NUM_OPERATION_TYPES; ++t) {
    const auto type = static_cast<RunStats::OperationType>(t);
    const auto it = op.counts.find(type);
    const int count = it == op.counts.end() ? 0 : it->second;
    EXPECT_EQ(he->getRunStats()->getOperationCount(type, 3), count) << RunStats::getOperationTypeName(type);
    EXPECT_EQ(he->getRunStats()->getOperationCount(type), count) << RunStats::getOperationTypeName(type);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ops, EmptyOperationTest,
    ::testing::Values(
        EmptyOpCase{"add", [](auto& c, auto& b, auto& p) { c.add(b); }, 0, {{RunStats::ADD_RAW, 1}}},
        EmptyOpCase{"sub", [](auto& c, auto& b, auto& p) { c.sub(b); }, 0, {{RunStats::SUB_RAW, 1}}},
        EmptyOpCase{"addPlain", [](auto& c, auto& b, auto& p) { c.addPlain(p); }, 0, {{RunStats::ADD_PLAIN_RAW, 1}}},
        EmptyOpCase{
            "subPlainRaw", [](auto& c, auto& b, auto& p) { c.subPlainRaw(p); }, 0, {{RunStats::SUB_PLAIN_RAW, 1}}},
        EmptyOpCase{"multiply",
                    [](auto& c, auto& b, auto& p) { c.multiply(b); },
                    -1,
                    {{RunStats::MULTIPLY_RAW, 1}, {RunStats::RELINEARIZE, 1}, {RunStats::RESCALE_RAW, 1}}},
        EmptyOpCase{
            "multiplyRaw", [](auto& c, auto& b, auto& p) { c.multiplyRaw(b); }, 0, {{RunStats::MULTIPLY_RAW, 1}}},
        EmptyOpCase{"multiplyPlain",
                    [](auto& c, auto& b, auto& p) { c.multiplyPlain(p); },
                    -1,
                    {{RunStats::MULTIPLY_PLAIN_RAW, 1}, {RunStats::RESCALE_RAW, 1}}},
        EmptyOpCase{"square",
                    [](auto& c, auto& b, auto& p) { c.square(); },
                    -1,
                    {{RunStats::SQUARE_RAW, 1}, {RunStats::RELINEARIZE, 1}, {RunStats::RESCALE_RAW, 1}}},
        EmptyOpCase{"multiplyScalarInt",
                    [](auto& c, auto& b, auto& p) { c.multiplyScalar(2); },
                    0,
                    {{RunStats::MULTIPLY_PLAIN_RAW, 1}}},
        EmptyOpCase{"multiplyScalarDouble",
                    [](auto& c, auto& b, auto& p) { c.multiplyScalar(0.5); },
                    -1,
                    {{RunStats::ENCODE, 1}, {RunStats::MULTIPLY_PLAIN_RAW, 1}, {RunStats::RESCALE_RAW, 1}}},
        EmptyOpCase{"multiplyImaginaryUnit",
                    [](auto& c, auto& b, auto& p) { c.multiplyImaginaryUnit(); },
                    0,
                    {{RunStats::MULTIPLY_IMAGINARY_UNIT, 1}}},
        EmptyOpCase{"conjugate", [](auto& c, auto& b, auto& p) { c.conjugate(); }, 0, {{RunStats::CONJUGATE, 1}}},
        EmptyOpCase{"negate", [](auto& c, auto& b, auto& p) { c.negate(); }, 0, {{RunStats::NEGATE, 1}}},
        EmptyOpCase{"rotate", [](auto& c, auto& b, auto& p) { c.rotate(7); }, 0, {{RunStats::ROTATE, 2}}}, // 8 - 1
        EmptyOpCase{"rescale", [](auto& c, auto& b, auto& p) { c.rescale(); }, -1, {{RunStats::RESCALE_RAW, 1}}},
        EmptyOpCase{"innerSum",
                    [](auto& c, auto& b, auto& p) { c.innerSum(2, 16, false); },
                    0,
                    {{RunStats::C_COPY, 3}, {RunStats::ROTATE, 3}, {RunStats::ADD_RAW, 3}}},
        EmptyOpCase{"doClone", [](auto& c, auto& b, auto& p) { c.doClone(); }, 0, {{RunStats::C_COPY, 1}}}),
    [](const auto& info) { return info.param.name; });

TEST(EmptyContextTest, MismatchingChainIndexes)
{
  auto he = makeEmpty(insecureReq(16, 5));
  auto c = encrypt(*he, EMPTY_VALS, 3);
  auto b = encrypt(*he, EMPTY_VALS, 2);
  he->startOperationCountTrack();
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { c->addRaw(*b); }), "mismatching chain indexes");
  EXPECT_THROW(c->multiplyPlain(*encode(*he, EMPTY_VALS, 2)), std::invalid_argument);
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::ADD_RAW), 0);
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::MULTIPLY_PLAIN_RAW), 0);
  he->stopOperationCountTrack();
  he->setSupportsChainIndices(false);
  c->addRaw(*b);
  EXPECT_EQ(c->getChainIndex(), -1);
  EXPECT_EQ(b->getChainIndex(), -1);
}

TEST(EmptyContextTest, RescaleAtChainIndexZeroRefusesBeforeCounting)
{
  auto he = makeEmpty(insecureReq(16, 5));
  auto c = encrypt(*he, EMPTY_VALS, 0);
  auto b = encrypt(*he, EMPTY_VALS, 0);
  he->startOperationCountTrack();
  EXPECT_THROW(c->rescale(), std::invalid_argument);
  EXPECT_THROW(c->multiply(*b), std::invalid_argument);
  EXPECT_THROW(c->square(), std::invalid_argument);
  EXPECT_EQ(he->getRunStats()->getTotalCpuTime({}), 0); // nothing was counted
  EXPECT_EQ(c->getChainIndex(), 0);
}

TEST(EmptyContextTest, AbortFlagAtTheAbortChainIndex)
{
  auto he = makeEmpty(insecureReq(16, 100));
  he->enableAbort();
  EXPECT_EQ(he->getChainIndexToAbort(), 50);
  auto c = encrypt(*he, EMPTY_VALS, 52);
  c->rescale();
  EXPECT_EQ(c->getChainIndex(), 51);
  EXPECT_FALSE(he->wasAbortFlagRaised());
  c->rescale(); // reaches 50: raises the flag, the operation completes
  EXPECT_EQ(c->getChainIndex(), 50);
  EXPECT_TRUE(he->wasAbortFlagRaised());
  c->rescale();
  EXPECT_TRUE(he->wasAbortFlagRaised());

  auto plainRun = makeEmpty(insecureReq(16, 100));
  plainRun->setChainIndexToAbort(20);
  encode(*plainRun, EMPTY_VALS, 21);
  EXPECT_FALSE(plainRun->wasAbortFlagRaised());
  encode(*plainRun, EMPTY_VALS, 20);
  EXPECT_TRUE(plainRun->wasAbortFlagRaised());
}

TEST(EmptyContextTest, AbortConfiguration)
{
  HeConfigRequirement automatic = bootstrappableReq(16, 100);
  automatic.automaticBootstrapping = true;
  auto autoBs = makeEmpty(automatic);
  autoBs->enableAbort();
  EXPECT_EQ(autoBs->getChainIndexToAbort(), -1);

  auto he = makeEmpty(insecureReq(16, 10));
  try {
    he->setChainIndexToAbort(10);
    FAIL();
  } catch (const assert_error& e) {
    EXPECT_NE(std::string(e.what()).find("Assertion failed: chainIndex < getTopChainIndex()"), std::string::npos);
  }
  he->enableAbort(); // top below 50: a negative bound no chain index reaches
  EXPECT_EQ(he->getChainIndexToAbort(), -40);
  EXPECT_EQ(encrypt(*he, EMPTY_VALS, 0)->getChainIndex(), 0);
  EXPECT_FALSE(he->wasAbortFlagRaised());

  auto follower = makeEmpty(insecureReq(16, 10));
  auto mockup = test::makeMockup(16, 10);
  follower->followAbortBehaviour(*mockup);
  EXPECT_EQ(follower->getChainIndexToAbort(), -1);
  auto armed = makeEmpty(insecureReq(16, 10));
  armed->setChainIndexToAbort(3);
  follower->followAbortBehaviour(*armed);
  EXPECT_EQ(follower->getChainIndexToAbort(), 3);
  auto small = makeEmpty(insecureReq(16, 2));
  EXPECT_THROW(small->followAbortBehaviour(*armed), assert_error);
}

TEST(EmptyContextTest, SavedBodies)
{
  auto he = makeEmpty(insecureReq(16, 10));
  auto c = encrypt(*he, EMPTY_VALS, 4);
  std::stringstream ss;
  EXPECT_EQ(c->save(ss), 5);
  EXPECT_EQ(ss.str(), std::string("\x04\x00\x00\x00\x01", 5));
  std::stringstream fresh;
  EXPECT_EQ(he->createAbstractCipher()->save(fresh), 5);
  EXPECT_EQ(fresh.str(), std::string("\xff\xff\xff\xff\x00", 5));
  auto loaded = he->createAbstractCipher();
  ss.seekg(0);
  EXPECT_EQ(loaded->load(ss), 5);
  EXPECT_EQ(loaded->getChainIndex(), 4);
  EXPECT_FALSE(loaded->isEmpty());
  std::stringstream ps;
  EXPECT_EQ(encode(*he, EMPTY_VALS, 6)->save(ps), 4);
  auto q = he->createAbstractPlain();
  q->load(ps);
  EXPECT_EQ(q->getChainIndex(), 6);
}

TEST(EmptyContextTest, BootstrapAnswers)
{
  auto he = makeEmpty(bootstrappableReq(16, 20));
  EXPECT_EQ(he->getChainIndexAfterBootstrapping(), 4);
  EXPECT_EQ(he->getMinChainIndexForBootstrapping(), 0);
  auto plain = makeEmpty(insecureReq(16, 20));
  EXPECT_THROW(plain->getChainIndexAfterBootstrapping(), assert_error);
  EmptyContext uninit;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { uninit.getMinChainIndexForBootstrapping(); }),
            "HE context has not been initialized yet");
}

TEST(EmptyContextTest, ParallelRunCountsExactly)
{
  auto he = makeEmpty(insecureReq(16, 10));
  const int n = 256;
  std::vector<std::shared_ptr<AbstractCiphertext>> cs;
  for (int i = 0; i < n; ++i)
    cs.push_back(encrypt(*he, EMPTY_VALS, 10));
  he->startOperationCountTrack();
  OmpExceptionCapture cap;
#pragma omp parallel for num_threads(8)
  for (int i = 0; i < n; ++i)
    cap.run([&] {
      for (int k = 0; k < 5; ++k) {
        cs[i]->square();
        cs[i]->rotate(1);
        cs[i]->addScalar(1.0);
      }
    });
  cap.rethrow();
  const RunStats& rs = *he->getRunStats();
  EXPECT_EQ(rs.getOperationCount(RunStats::SQUARE_RAW), 5 * n);
  EXPECT_EQ(rs.getOperationCount(RunStats::RESCALE_RAW, 10), n);
  EXPECT_EQ(rs.getOperationCount(RunStats::ROTATE), 5 * n);
  EXPECT_EQ(rs.getOperationCount(RunStats::ENCODE), 5 * n);
  EXPECT_EQ(rs.getMinChainIndex(), 5);
  EXPECT_EQ(rs.getMaxChainIndex(), 9);
}

} // namespace
} // namespace orvane
