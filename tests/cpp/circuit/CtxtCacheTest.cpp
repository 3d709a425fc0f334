// The ciphertext cache interface and the memory cache: texts of the interface, duplicates, the
// memory account, encryption of parameters, fetches through a hub from several threads, merge,
// labels, printing and the saved form.

#include "CircuitTestUtils.h"
#include "circuit/cache/CacheHub.h"
#include "circuit/cache/CtxtCacheMem.h"
#include "circuit/graph/Circuit.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/MTile.h"
#include "hebase/PTile.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TTEncoder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <complex>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

namespace orvane::test {
namespace {

using circuit::CacheHub;
using circuit::CtxtCache;
using circuit::CtxtCacheMem;
using Cplx = std::complex<double>;

// A cache with only the required operations: the base bodies answer the rest. Its type and an
// optional slow delivery of one tile make it a holder for the hub tests.
class ProbeCache : public CtxtCache
{
public:
  // A hub refuses a second cache of the class CtxtCacheMem, so the hub tests register the probe,
  // with this default kind, as the other holder beside the memory cache.
  explicit ProbeCache(const HeContext& he, CacheType type = CACHE_GPU) : CtxtCache(he), type(type) {}

  // Null means that the probe holds nothing: hasIdReady checks the pointer before the id, so the
  // default heldId of 0 does not make id 0 look present.
  std::shared_ptr<Tile> held;
  uint64_t heldId = 0;
  // Atomic because two test threads may reach getById through the hub at the same time.
  std::atomic<int> deliveries{0};
  int delayMs = 0;

  bool hasIdReady(const uint64_t& id) const override { return held && id == heldId; }
  // Counts the call before anything else, even for an id that is not held, and sleeps before the
  // lookup to keep a transfer in flight. The answer is true whether or not out was set, so a test
  // can tell it from the false that CtxtCacheMem gives for a tile it already has.
  bool getById(std::shared_ptr<Tile>& out, const uint64_t& id) override
  {
    ++deliveries;
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    if (hasIdReady(id))
      out = held;
    return true;
  }
  void setByIdShare(const uint64_t&, const std::shared_ptr<Tile>&) override {}
  void translateLabelsToIds(const std::map<std::string, uint64_t>&) override {}
  std::vector<uint64_t> getCtxtIdsInMemory() const override { return {}; }
  CacheType getCacheType() override { return type; }
  std::string getClassNameImpl() const override { return "ProbeCache"; }

private:
  CacheType type;
};

class CtxtCacheTest : public ::testing::Test
{
protected:
  // Must stay declared before enc: members are initialised in declaration order, and enc is built
  // from *he.
  std::shared_ptr<HeContext> he = circuitSeal(16, 3);
  Encoder enc{*he};

  // Slot i holds (base + i) + 0.5i on the imaginary axis; with base 2, slot 3 is 5 + 1.5 times the
  // imaginary unit. Two different bases differ in every slot by the same real amount, so
  // decrypting a tile shows which stored entry it came from.
  std::vector<Cplx> values(double base) const
  {
    std::vector<Cplx> res(he->slotCount());
    for (size_t i = 0; i < res.size(); ++i)
      res[i] = Cplx(base + static_cast<double>(i), 0.5 * static_cast<double>(i));
    return res;
  }
  CTile encrypted(double base, int ci = -1) const
  {
    CTile res(*he);
    enc.encodeEncrypt(res, values(base), ci);
    return res;
  }
  // The reference cast throws std::bad_cast when the tile is not a ciphertext. The size check has
  // to be an ASSERT, since the loop indexes want by the length of got. The tolerance of 1e-3
  // allows for the approximate result of decryption, while the bases used in one test lie at least
  // 1 apart.
  void expectDecrypts(const Tile& tile, double base) const
  {
    const auto& ctile = dynamic_cast<const CTile&>(tile);
    const std::vector<Cplx> got = enc.decryptDecodeComplex(ctile);
    const std::vector<Cplx> want = values(base);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_NEAR(std::abs(got[i] - want[i]), 0.0, 1e-3) << "slot " << i;
  }
  static std::string printed(const CtxtCacheMem& cache, Verbosity v)
  {
    std::ostringstream out;
    cache.debugPrint("", v, out);
    return out.str();
  }
};

TEST(CtxtCacheInfoTest, NamesEveryKindAndRefusesOthers)
{
  struct Case
  {
    CtxtCache::CacheType type;
    int32_t device;
    const char* text;
  };
  // The disk row carries device 3 and still expects plain "Disk": the device number shows up in
  // the text of the GPU kind alone.
  const Case cases[] = {{CtxtCache::CACHE_RAM, 0, "RAM"},
                        {CtxtCache::CACHE_DISK, 3, "Disk"},
                        {CtxtCache::CACHE_GPU, 0, "GPU0-Memory"},
                        {CtxtCache::CACHE_GPU, 1, "GPU1-Memory"}};
  for (const Case& c : cases)
    EXPECT_EQ((CtxtCache::CacheInfo{c.type, c.device}.toString()), c.text);
  // The cast makes a value that matches none of the named kinds, which is the only way to reach
  // the refusal in toString.
  const CtxtCache::CacheInfo bad{static_cast<CtxtCache::CacheType>(3), 0};
  EXPECT_EQ(errorOf<std::runtime_error>([&] { (void)bad.toString(); }), "Invalid cache type.");
}

TEST_F(CtxtCacheTest, BaseBodiesNameTheMissingOperation)
{
  ProbeCache cache(*he, CtxtCache::CACHE_RAM);
  const ProbeCache& constCache = cache;
  std::shared_ptr<Tile> out;
  CTile tile = encrypted(1);
  PTile ptile(*he);
  auto shared = std::make_shared<CTile>(tile);
  // Each row pairs the operation's name, as it stands in the error text, with a call that must
  // throw. ProbeCache declares its own getById, which hides the base overloads, so the const one
  // needs the qualified call. The tiles can be shared between rows because a base body throws
  // instead of storing; std::move by itself is only a cast. The last two rows expect one text:
  // copying by label is reported as sharing.
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"Taking a tile out by id", [&] { cache.getAndDeleteById(1); }},
      {"Encrypting the cached plaintexts", [&] { cache.encrypt(); }},
      {"Reading a tile by id", [&] { constCache.CtxtCache::getById(out, 1); }},
      {"Merging another cache into this one", [&] { cache.merge(cache); }},
      {"Storing a copy of a tile by id", [&] { cache.setByIdCopy(1, tile); }},
      {"Moving a tile in by id", [&] { cache.setByIdMove(1, std::move(tile)); }},
      {"Storing a plaintext by id", [&] { cache.setPtxtById(1, std::move(ptile)); }},
      {"Removing a tile by id", [&] { cache.removeById(1); }},
      {"Looking a label up", [&] { (void)cache.hasByLabel("x"); }},
      {"Asking whether a label is ready", [&] { (void)cache.isReadyByLabel("x"); }},
      {"Sharing a tile by label", [&] { cache.setByLabelShare("x", shared); }},
      {"Sharing a tile by label", [&] { cache.setByLabelCopy("x", *shared); }},
  };
  for (const auto& [operation, op] : cases)
    EXPECT_EQ(errorOf<std::runtime_error>(op),
              std::string(operation) + " is not implemented by this cache: a memory cache provides it");
}

TEST_F(CtxtCacheTest, DuplicatesAreRefusedWithTheirTextsAndChangeNothing)
{
  CtxtCacheMem cache(*he);
  cache.setByIdCopy(7, encrypted(1));
  const int64_t afterFirst = cache.getMemoryUsed();
  EXPECT_GT(afterFirst, 0);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { cache.setByIdCopy(7, encrypted(2)); }),
            "Adding a Ctxt to cache but id 7already exists in cache.");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { cache.setByIdShare(7, std::make_shared<CTile>(encrypted(2))); }),
            "Adding a Ctxt to cache but id 7 already exists in cache.");
  CTile moved = encrypted(2);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { cache.setByIdMove(7, std::move(moved)); }),
            "Adding a Ctxt to cache but id 7 already exists in cache.");
  PTile ptile(*he);
  enc.encode(ptile, values(2));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { cache.setPtxtById(7, std::move(ptile)); }),
            "Adding a Ptxt to cache but id 7 already exists in cache.");
  cache.setByLabelCopy("in", encrypted(3));
  const int64_t afterLabel = cache.getMemoryUsed();
  EXPECT_EQ(errorOf<std::runtime_error>([&] { cache.setByLabelCopy("in", encrypted(4)); }),
            "Adding a Ctxt to cache but id inalready exists in cache.");
  EXPECT_EQ(cache.getMemoryUsed(), afterLabel);
  // Both counted entries are ciphertexts made in the same way, so each adds the same amount. Four
  // refused attempts on id 7 lie between the two readings; if one of them had been counted, the
  // total would no longer be exactly twice the first.
  EXPECT_EQ(afterLabel, 2 * afterFirst);
  std::shared_ptr<Tile> got;
  // False means that the tile was already in this cache and no fetch took place. Decrypting to
  // base 1 rather than 2 proves that the refused tiles did not replace the first one.
  EXPECT_FALSE(cache.getById(got, 7));
  expectDecrypts(*got, 1);

  // An MTile is a Tile but neither a ciphertext nor a plaintext. Id 8 is free, so the refusal
  // comes from the kind of tile and not from a duplicate, and the id must stay absent afterwards.
  MTile message(*he);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { cache.setByIdMove(8, std::move(message)); }), "Unknown tile type.");
  EXPECT_FALSE(cache.hasIdReady(8));
}

TEST_F(CtxtCacheTest, PlaintextsStayPlaintextsAndKindsAreChecked)
{
  CtxtCacheMem cache(*he);
  PTile ptile(*he);
  enc.encode(ptile, values(1));
  // The copy has to come first, because the next call moves from the same ptile and its contents
  // cannot be relied on after that.
  cache.setByIdCopy(1, ptile);
  cache.setPtxtById(2, std::move(ptile));
  cache.setByIdCopy(3, encrypted(3));
  std::shared_ptr<PTile> p;
  std::shared_ptr<CTile> c;
  EXPECT_FALSE(cache.getPtxtById(p, 1));
  EXPECT_FALSE(cache.getPtxtById(p, 2));
  EXPECT_FALSE(cache.getCtxtById(c, 3));
  // The typed getters do not convert: asking for the wrong kind is an error, even though the id is
  // present.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { cache.getCtxtById(c, 1); }), "Expecting CTile but found something else");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { cache.getPtxtById(p, 3); }), "Expecting PTile but found something else");
  // Plaintext ids are listed together with ciphertext ids, in ascending order.
  EXPECT_EQ(cache.getCtxtIdsInMemory(), (std::vector<uint64_t>{1, 2, 3}));
}

TEST_F(CtxtCacheTest, ReadsShareTheStoredTileAndAbsentIdsNeedAHub)
{
  CtxtCacheMem cache(*he);
  auto tile = std::make_shared<CTile>(encrypted(1));
  cache.setByIdShare(4, tile);
  std::shared_ptr<Tile> got;
  EXPECT_FALSE(cache.getById(got, 4));
  // Comparing addresses shows that neither storing by share nor reading makes a copy. A caller
  // that changes the tile it got therefore changes the cached one too.
  EXPECT_EQ(got.get(), tile.get());
  const CtxtCacheMem& constCache = cache;
  EXPECT_FALSE(constCache.getById(got, 4));
  EXPECT_EQ(got.get(), tile.get());
  // An absent id sends getById to the hub, and this cache was never registered with one. Only the
  // failed condition is searched for, as the rest of an assertion text may vary.
  const std::string err = errorOf<assert_error>([&] { cache.getById(got, 5); });
  EXPECT_NE(err.find("cacheHub != nullptr"), std::string::npos) << err;
  // The two removals treat an absent id differently: removeById throws, while getAndDeleteById
  // returns null, so callers of the latter have to check the pointer.
  EXPECT_EQ(errorOf<std::out_of_range>([&] { cache.removeById(5); }), "map::at:  key not found");
  EXPECT_EQ(cache.getAndDeleteById(5), nullptr);
}

// The account counts the entries stored through the set operations; removing an entry that
// encrypt, a label translation or loading stored subtracts only what was counted for it, so it
// never drops below zero.
TEST_F(CtxtCacheTest, MemoryAccountNeverGoesNegative)
{
  CtxtCacheMem cache(*he);
  // Raw values are not counted, and neither is the tile that encrypt makes of them. The account is
  // 0 while tile 1 is held, so removing it must subtract nothing.
  cache.setById(1, values(1), -1);
  cache.encrypt();
  EXPECT_EQ(cache.getMemoryUsed(), 0);
  cache.removeById(1);
  EXPECT_EQ(cache.getMemoryUsed(), 0);

  cache.setByLabelCopy("a", encrypted(2));
  const int64_t one = cache.getMemoryUsed();
  EXPECT_GT(one, 0);
  // Translation moves the tile from label "a" to id 2 and its count goes along: the account stays
  // at one, and taking id 2 out brings it back to 0.
  cache.translateLabelsToIds({{"a", 2}});
  EXPECT_EQ(cache.getMemoryUsed(), one);
  EXPECT_NE(cache.getAndDeleteById(2), nullptr);
  EXPECT_EQ(cache.getMemoryUsed(), 0);

  cache.setByIdCopy(3, encrypted(3));
  std::stringstream saved;
  cache.save(saved);
  CtxtCacheMem loaded(*he);
  loaded.load(saved);
  // The loaded cache holds tile 3 with an account of 0, because loading does not count. The source
  // keeps its own count through the save, so its removal below still ends at 0.
  EXPECT_EQ(loaded.getMemoryUsed(), 0);
  loaded.removeById(3);
  EXPECT_EQ(loaded.getMemoryUsed(), 0);
  cache.removeById(3);
  EXPECT_EQ(cache.getMemoryUsed(), 0);
}

TEST_F(CtxtCacheTest, EncryptReplacesTilesByTheEncryptedRawValues)
{
  CtxtCacheMem cache(*he);
  cache.setByIdCopy(9, encrypted(9));
  const int64_t account = cache.getMemoryUsed();
  cache.setById(2, values(2), -1);
  cache.setById(2, values(20), -1); // the first raw values stay
  cache.setById(5, values(5), 1);
  cache.encrypt();
  // Tile 9 is gone since it had no raw values: encrypt builds a new set of tiles from the raw
  // values and puts it in place of the old one instead of adding to it. The account is not touched
  // by this and keeps the amount that was counted for tile 9.
  EXPECT_EQ(cache.getCtxtIdsInMemory(), (std::vector<uint64_t>{2, 5}));
  EXPECT_EQ(cache.getMemoryUsed(), account);
  std::shared_ptr<CTile> c;
  cache.getCtxtById(c, 2);
  expectDecrypts(*c, 2);
  cache.getCtxtById(c, 5);
  expectDecrypts(*c, 5);
  EXPECT_EQ(c->getChainIndex(), 1);
  // Encrypting uses up the raw values. That is why the second call below has nothing to build from
  // and leaves no tiles.
  EXPECT_EQ(printed(cache, VERBOSITY_NONE).find("0 raw values") != std::string::npos, true);

  cache.encrypt(); // no raw values: ends empty
  EXPECT_TRUE(cache.getCtxtIdsInMemory().empty());
  EXPECT_EQ(cache.getMemoryUsed(), account);
}

// An entry that cannot be encrypted fails the whole operation after the parallel loop, on the
// caller's thread, and leaves the tiles and raw values as they were.
TEST_F(CtxtCacheTest, EncryptFailureLeavesTheCacheUnchanged)
{
  CtxtCacheMem cache(*he);
  cache.setByIdCopy(1, encrypted(1));
  // Thirty entries, ids 10 to 39, of which only id 25 asks for a chain index the context does not
  // have. Placing it in the middle gives the loop valid entries on both sides, whose results must
  // be discarded as well.
  for (uint64_t id = 10; id < 40; ++id)
    cache.setById(id, values(static_cast<double>(id)), id == 25 ? 99 : -1);
  const std::string err = errorOf<std::invalid_argument>([&] { cache.encrypt(); });
  // rfind with position 0 can match only at the start, so this is a prefix check; the remainder of
  // the message is left open.
  EXPECT_EQ(err.rfind("Illegal chain index value ", 0), 0u) << err;
  EXPECT_EQ(cache.getCtxtIdsInMemory(), (std::vector<uint64_t>{1}));
  EXPECT_NE(printed(cache, VERBOSITY_NONE).find("->plaintextCacheById has 30 raw values"), std::string::npos);
}

TEST_F(CtxtCacheTest, TwoThreadsFetchingOneIdCauseOneTransfer)
{
  CtxtCacheMem cache(*he);
  ProbeCache holder(*he);
  holder.held = std::make_shared<CTile>(encrypted(6));
  holder.heldId = 6;
  // The delay keeps the first fetch running long enough for the second thread to ask for the same
  // id meanwhile. Without it the second thread would often find the tile already stored, and the
  // waiting path would go untested.
  holder.delayMs = 150;
  // The hub is given the plain addresses of the caches. Declared after them, it is destroyed
  // before them.
  CacheHub hub;
  hub.registerCache(&cache);
  hub.registerCache(&holder);
  // Registering also tells the cache its hub, which getById then uses for ids it does not hold.
  EXPECT_EQ(cache.getCacheHub(), &hub);

  std::shared_ptr<Tile> got[2];
  bool results[2] = {false, false};
  std::string errors[2];
  std::vector<std::thread> threads;
  // Each thread writes only its own element of got, results and errors, so no lock is needed. The
  // index t is captured by value because the loop goes on changing it. errorOf turns an exception
  // into text, since one that left the thread function would end the whole program.
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] { errors[t] = errorOf([&] { results[t] = cache.getById(got[t], 6); }); });
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(holder.deliveries.load(), 1);
  EXPECT_EQ(errors[0], "<no exception>");
  EXPECT_EQ(errors[1], "<no exception>");
  EXPECT_NE(results[0], results[1]); // the fetching caller reports the holder's answer
  ASSERT_TRUE(got[0] && got[1]);
  // Both callers end up with the one tile stored in the memory cache, not with a copy each.
  EXPECT_EQ(got[0].get(), got[1].get());
  EXPECT_NE(got[0].get(), holder.held.get()); // a copy from a holder that is not a disk cache
  expectDecrypts(*got[0], 6);
  EXPECT_TRUE(holder.hasIdReady(6));
}

TEST_F(CtxtCacheTest, HubRefusalsAndMissingIds)
{
  CtxtCacheMem cache(*he);
  CtxtCacheMem second(*he);
  CacheHub hub;
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { hub.registerCache(nullptr); }), "Given cache is nullptr.");
  hub.registerCache(&cache);
  // The first registration stays in force: the fetches below still go through cache.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { hub.registerCache(&second); }),
            "Cache of type CtxtCacheMem already set.");
  std::shared_ptr<Tile> got;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { cache.getById(got, 42); }),
            "The given ID was not found in the cache hub. ID: 42");
  // The failed fetch released its per-id mutex: a later fetch of the id works.
  ProbeCache holder(*he);
  // The holder joins the hub only after the failed fetch, so the same id 42 is first missing and
  // then found. The true returned below is the probe's answer, passed on by the memory cache.
  holder.held = std::make_shared<CTile>(encrypted(4));
  holder.heldId = 42;
  hub.registerCache(&holder);
  EXPECT_TRUE(cache.getById(got, 42));
  expectDecrypts(*got, 4);
}

TEST_F(CtxtCacheTest, MergeKeepsOwnEntriesAndEmptiesTheOther)
{
  CtxtCacheMem cache(*he);
  CtxtCacheMem other(*he);
  cache.setByIdCopy(1, encrypted(1));
  // Id 1 exists on both sides with different contents, base 1 here and base 100 there, so
  // decrypting it after the merge shows whose tile survived.
  other.setByIdCopy(1, encrypted(100));
  other.setByIdCopy(2, encrypted(2));
  other.setByLabelCopy("x", encrypted(3));
  other.setById(5, values(5), -1);
  const int64_t ownAccount = cache.getMemoryUsed();
  const int64_t otherAccount = other.getMemoryUsed();
  cache.merge(other);
  // Id 5 is missing from the list because it has raw values only; they are checked through the
  // printed count below.
  EXPECT_EQ(cache.getCtxtIdsInMemory(), (std::vector<uint64_t>{1, 2}));
  std::shared_ptr<Tile> got;
  cache.getById(got, 1);
  expectDecrypts(*got, 1);
  EXPECT_TRUE(cache.hasByLabel("x"));
  EXPECT_TRUE(cache.isReadyByLabel("x"));
  EXPECT_NE(printed(cache, VERBOSITY_NONE).find("->plaintextCacheById has 1 raw values"), std::string::npos);
  // The other cache is emptied completely: its tile for id 1 is dropped too, although it was not
  // taken over.
  EXPECT_TRUE(other.getCtxtIdsInMemory().empty());
  EXPECT_FALSE(other.hasByLabel("x"));
  // Merging moves entries but not their counts, so both accounts read the same as before. Tile 2
  // and label "x" are now held here without being part of this account.
  EXPECT_EQ(cache.getMemoryUsed(), ownAccount);
  EXPECT_EQ(other.getMemoryUsed(), otherAccount);

  ProbeCache probe(*he, CtxtCache::CACHE_DISK);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { cache.merge(probe); }),
            "Trying to add a cache that is not CtxtCacheMem into CtxtCacheMem.");
}

TEST_F(CtxtCacheTest, LabelsTranslateToIdsAndTensorsGetNumberedLabels)
{
  CtxtCacheMem cache(*he);
  cache.setByLabelCopy("a", encrypted(1));
  cache.setByLabelMove("b", encrypted(2));
  cache.setByLabelCopy("c", encrypted(3));
  cache.setByIdCopy(30, encrypted(30));
  // Covers three outcomes: "a" becomes id 10, "b" is not in the map and is dropped, and "c" points
  // at id 30, which is already taken. No label is left after a translation, whether it was mapped
  // or not.
  cache.translateLabelsToIds({{"a", 10}, {"c", 30}});
  EXPECT_FALSE(cache.hasByLabel("a"));
  EXPECT_FALSE(cache.hasByLabel("b"));
  EXPECT_EQ(cache.getCtxtIdsInMemory(), (std::vector<uint64_t>{10, 30}));
  std::shared_ptr<Tile> got;
  cache.getById(got, 10);
  expectDecrypts(*got, 1);
  cache.getById(got, 30);
  expectDecrypts(*got, 30); // a held id keeps its tile

  cache.setByLabelCopy("d", encrypted(4));
  cache.translateLabelsToIds({});
  EXPECT_FALSE(cache.hasByLabel("d"));

  DoubleTensor plain;
  plain.init({6, 7}, 0.0);
  for (int i = 0; i < plain.size(); ++i)
    plain.at(i) = i;
  CTileTensor tensor(*he);
  // A 6 x 7 tensor in 4 x 4 tiles needs 2 tiles along each dimension (6/4 and 7/4 rounded up), 4
  // in all. Storing it under "x" therefore gives the labels x-tensor-1 to x-tensor-4, numbered
  // from 1.
  TTEncoder(*he, NONE).encodeEncrypt(tensor, TTShape({4, 4}), plain, -1);
  cache.setByLabelCopy("x", tensor);
  std::ostringstream out;
  cache.debugPrint("", VERBOSITY_LOW, out);
  EXPECT_NE(out.str().find("Labels I know:\n\tx-tensor-1\n\tx-tensor-2\n\tx-tensor-3\n\tx-tensor-4\n"),
            std::string::npos)
      << out.str();
}

TEST_F(CtxtCacheTest, DebugPrintLevels)
{
  CtxtCacheMem cache(*he);
  cache.setByIdCopy(3, encrypted(3));
  cache.setByLabelCopy("in", encrypted(1));
  cache.setById(8, {Cplx(1, 0), Cplx(2, 0)}, 1);
  // The count lines begin with the address of the cache, which changes from run to run. Streaming
  // it as a void pointer gives the same form as in the printed text.
  std::ostringstream addr;
  addr << static_cast<const void*>(&cache);
  const std::string counts = addr.str() + "->cacheById has 1 ctiles\n" + addr.str() + "->cacheByLabel has 1 ctiles\n" +
                             addr.str() + "->plaintextCacheById has 1 raw values\n";
  EXPECT_EQ(printed(cache, VERBOSITY_NONE), counts);
  EXPECT_EQ(printed(cache, VERBOSITY_LOW), counts + "Ids I know:\n\t3\nLabels I know:\n\tin\n");
  EXPECT_EQ(printed(cache, VERBOSITY_REGULAR), printed(cache, VERBOSITY_LOW));
  const std::string detailed = printed(cache, VERBOSITY_DETAILED);
  // The detailed level adds a SET line for the raw values of id 8 with their chain index. Only the
  // text up to the opening bracket is fixed here; the form of the values is left open.
  EXPECT_EQ(detailed.rfind(counts + "Ids I know:\n\t3\nLabels I know:\n\tin\nSET 8 CI=1 (", 0), 0u) << detailed;
}

TEST_F(CtxtCacheTest, SavedFormRoundTripsThroughTheRegistry)
{
  CtxtCacheMem cache(*he);
  cache.setByIdCopy(3, encrypted(3));
  PTile ptile(*he);
  enc.encode(ptile, values(4));
  cache.setPtxtById(4, std::move(ptile));
  cache.setByLabelCopy("in", encrypted(1));
  cache.setById(8, values(8), 1);
  std::stringstream saved;
  cache.save(saved);

  // Loading through the base class finds the right class from the stream itself, so the result has
  // to be cast back before the cache's own methods can be used.
  std::shared_ptr<Saveable> obj = Saveable::load(*he, saved);
  auto loaded = std::dynamic_pointer_cast<CtxtCacheMem>(obj);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->getMemoryUsed(), 0);
  EXPECT_EQ(loaded->getCtxtIdsInMemory(), (std::vector<uint64_t>{3, 4}));
  EXPECT_TRUE(loaded->hasByLabel("in"));
  // The lines before "Ids" carry the object's address and would differ between the two caches.
  // From there on the texts must agree, including the raw values of id 8.
  EXPECT_EQ(printed(*loaded, VERBOSITY_DETAILED).substr(printed(*loaded, VERBOSITY_DETAILED).find("Ids")),
            printed(cache, VERBOSITY_DETAILED).substr(printed(cache, VERBOSITY_DETAILED).find("Ids")));
  std::shared_ptr<CTile> c;
  loaded->getCtxtById(c, 3);
  expectDecrypts(*c, 3);
  std::shared_ptr<PTile> p;
  EXPECT_FALSE(loaded->getPtxtById(p, 4));
  // Has to come after the reads of ids 3 and 4, because encrypt replaces the held tiles and leaves
  // only id 8.
  loaded->encrypt();
  loaded->getCtxtById(c, 8);
  expectDecrypts(*c, 8);
  EXPECT_EQ(c->getChainIndex(), 1);
}

TEST_F(CtxtCacheTest, SavedFormWithAnotherClassInsideIsRefused)
{
  CtxtCacheMem inner(*he);
  struct Case
  {
    const char* name;
    bool asLabel;
    const char* text;
  };
  for (const Case& c :
       {Case{"tile", false,
             "Buffer holds a saved object of type CtxtCacheMem where a tile (CTile or PTile) belongs inside a saved "
             "object"
             ": the bytes are damaged, or were put together from other saved objects. Give the bytes that "
             "save_to_buffer or save_to_file wrote, unchanged (an undamaged copy)."},
        Case{"label", true,
             "Buffer holds a saved plaintext tile (PTile) where a ciphertext (CTile) belongs inside a saved object"
             ": the bytes are damaged, or were put together from other saved objects. Give the bytes that "
             "save_to_buffer or save_to_file wrote, unchanged (an undamaged copy)."}}) {
    SCOPED_TRACE(c.name);
    std::stringstream body;
    // The body is written by hand in the order that loading reads it: the number of raw value
    // entries, the number of id entries with id and tile each, then the number of label entries
    // with label and ciphertext each.
    BinIoUtils::writeUint64(body, 0); // no raw values
    PTile ptile(*he);
    enc.encode(ptile, values(1));
    if (!c.asLabel) {
      // One id entry, id 5, followed by a saved cache where its tile belongs. Loading stops there,
      // so no label section is needed.
      BinIoUtils::writeUint64(body, 1);
      BinIoUtils::writeUint64(body, 5);
      inner.save(body);
    } else {
      // An empty id section and one label entry whose tile is a plaintext. A plaintext would be
      // accepted under an id, but label entries must be ciphertexts.
      BinIoUtils::writeUint64(body, 0);
      BinIoUtils::writeUint64(body, 1);
      BinIoUtils::writeString(body, "in");
      ptile.save(body);
    }
    CtxtCacheMem target(*he);
    // The target already holds a tile, so the last check can show that a failed load leaves
    // earlier contents in place.
    target.setByIdCopy(1, encrypted(1));
    EXPECT_EQ(errorOf<std::runtime_error>([&] { target.loadImpl(body); }), c.text);
    EXPECT_EQ(target.getCtxtIdsInMemory(), (std::vector<uint64_t>{1}));
  }
}

// The circuit's parameters reach the cache as raw values, in ascending id order, and become
// ciphertexts of those values with encrypt.
TEST_F(CtxtCacheTest, CircuitParametersAreSavedIntoTheCache)
{
  circuit::Circuit c;
  // Added in the order 4, 2, so that the ascending order does not simply follow from the order of
  // insertion.
  c.addInputNode(4, 2, {DEVICE_CPU, 0}, values(4));
  c.addInputNode(2, -1, {DEVICE_CPU, 0}, values(2));
  c.uniteNodeMaps();
  c.buildEdges();
  CtxtCacheMem cache(*he);
  // The flag decides whether the circuit gives up its inputs: with false both are still there
  // afterwards, with true the circuit's list is emptied.
  c.saveUnlabeledInputs(&cache, false);
  EXPECT_EQ(c.getUnlabeledInputs().size(), 2u);
  c.saveUnlabeledInputs(&cache, true); // again: the first raw values stay
  EXPECT_TRUE(c.getUnlabeledInputs().empty());
  EXPECT_NE(printed(cache, VERBOSITY_DETAILED).find("SET 2 CI=-1 ("), std::string::npos);
  cache.encrypt();
  EXPECT_EQ(cache.getCtxtIdsInMemory(), (std::vector<uint64_t>{2, 4}));
  std::shared_ptr<CTile> tile;
  cache.getCtxtById(tile, 4);
  expectDecrypts(*tile, 4);
  EXPECT_EQ(tile->getChainIndex(), 2);
  cache.getCtxtById(tile, 2);
  expectDecrypts(*tile, 2);
  // The template argument is spelled out because nullptr has no cache type from which it could be
  // deduced.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { c.saveUnlabeledInputs<CtxtCacheMem>(nullptr, false); }),
            "Given cache is nullptr.");
}

} // namespace
} // namespace orvane::test
