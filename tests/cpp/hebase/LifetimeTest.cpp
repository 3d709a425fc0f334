/*
 * Checks who keeps a context alive once its last outside owner lets go. Each tile, encoder or
 * cache built from a reference shares ownership when the context belongs to a shared_ptr, so the
 * tests drop their own pointer, go on computing and watch a weak_ptr for the moment of release. A
 * context that is not held by a shared_ptr gives out no ownership, and there its owner must
 * outlive the objects.
 */
#include "FakeBackend.h"
#include "hebase/CTileRotationCache.h"
#include "hebase/Encoder.h"
#include "hebase/MTile.h"
#include "hebase/PTile.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

using namespace orvane;
using namespace orvane::test;

// Objects built on a context keep it alive: a context dropped by its last outside
// owner stays usable through them, and is released with the last of them.

TEST(ContextLifetime, TilesOutliveTheDroppedContext)
{
  std::shared_ptr<FakeContext> he = makeFake(fakeRequirement(8, 3));
  std::weak_ptr<HeContext> watch = he;
  auto enc = std::make_unique<Encoder>(*he);
  auto a = std::make_unique<CTile>(*he);
  auto b = std::make_unique<CTile>(*he);
  auto p = std::make_unique<PTile>(*he);
  auto m = std::make_unique<MTile>(*he);
  enc->encodeEncrypt(*a, std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8});
  enc->encodeEncrypt(*b, 2.0);
  enc->encode(*p, 3.0);
  m->set({{1, 0}});

  he.reset();
  ASSERT_FALSE(watch.expired());

  // Doubling 1 to 8 and adding 3 per slot gives a total of 2 * 36 + 8 * 3 = 96. Rotation just
  // reorders the slots, and innerSum puts the total in each of them.
  a->multiply(*b);
  a->addPlain(*p);
  a->rotate(3);
  a->innerSum();
  CTile copy = *a;
  std::stringstream ss;
  copy.save(ss);
  std::shared_ptr<CTile> loaded = loadCTile(a->getHeContext(), ss);
  EXPECT_EQ(enc->decryptDecodeDouble(*loaded), std::vector<double>(8, 2 * 36.0 + 8 * 3.0));
  PTile fromM(a->getHeContext());
  enc->encode(fromM, *m);
  EXPECT_EQ(m->slotCount(), 1);

  a.reset();
  b.reset();
  p.reset();
  m.reset();
  loaded.reset();
  EXPECT_FALSE(watch.expired()); // the encoder, copy and fromM still hold it
  enc.reset();
  {
    // The moved-from copy and fromM outlive this block, yet the context must be gone after it: a
    // move has to hand over the share in the context, not duplicate it.
    CTile last = std::move(copy);
    PTile lastP = std::move(fromM);
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

TEST(ContextLifetime, LoadedContextAndItsTiles)
{
  std::stringstream ctx, tile;
  {
    auto he = makeFake();
    he->save(ctx);
    CTile c(*he);
    Encoder(*he).encodeEncrypt(c, 4.0);
    c.save(tile);
  }
  std::shared_ptr<HeContext> he = loadHeContext(ctx);
  std::weak_ptr<HeContext> watch = he;
  std::shared_ptr<CTile> c = loadCTile(*he, tile);
  he.reset();
  c->addScalar(1.0);
  c->square();
  EXPECT_FALSE(watch.expired());
  c.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(ContextLifetime, BootstrappableContextFormsNoCycle)
{
  HeConfigRequirement req = fakeRequirement(16, 4);
  req.bootstrappable = true;
  req.automaticBootstrapping = true;
  auto he = makeFake(req);
  std::weak_ptr<HeContext> watch = he;
  {
    Encoder enc(*he);
    CTile c(*he);
    enc.encodeEncrypt(c, 2.0, 1);
    CTileRotationCache cache(c);
    he.reset();
    // The tile starts at index 1, the lowest that can bootstrap. It is lifted to 4 and the square
    // costs one level, hence 3 below. The cache was built earlier and still rotates the ciphertext
    // at index 1.
    c.square(); // bootstraps through the context's evaluator
    CTile r(c.getHeContext());
    cache.rotate(r, 5);
    EXPECT_EQ(r.getChainIndex(), 1);
    EXPECT_EQ(c.getChainIndex(), 3);
  }
  EXPECT_TRUE(watch.expired());
}

TEST(ContextLifetime, TilesOfADroppedContextAcrossThreads)
{
  auto he = makeFake(fakeRequirement(8, 3));
  std::weak_ptr<HeContext> watch = he;
  std::vector<CTile> tiles;
  {
    Encoder enc(*he);
    for (int i = 0; i < 8; ++i) {
      tiles.emplace_back(*he);
      enc.encodeEncrypt(tiles.back(), static_cast<double>(i));
    }
  }
  he.reset();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&tiles, t] {
      // Thread t handles tiles t and t + 4, so no tile is touched by two threads and the vector
      // needs no lock. Its size must not change meanwhile.
      for (int i = t; i < 8; i += 4) {
        CTile copy = tiles[i];
        copy.multiply(tiles[i]);
        tiles[i] = std::move(copy);
      }
    });
  for (auto& th : threads)
    th.join();
  Encoder enc(tiles[0].getHeContext());
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(enc.decryptDecodeDouble(tiles[i])[0], static_cast<double>(i * i));
  tiles.clear();
  EXPECT_FALSE(watch.expired()); // enc
}

TEST(ContextLifetime, ContextNotOwnedByASharedPointer)
{
  // Declared first so that it is destroyed last: enc and c hold plain references here.
  FakeContext he;
  he.init(fakeRequirement());
  EXPECT_EQ(he.getSharedOwner(), nullptr);
  Encoder enc(he);
  CTile c(he);
  enc.encodeEncrypt(c, 1.5);
  c.addScalar(1.0);
  EXPECT_EQ(enc.decryptDecodeDouble(c)[0], 2.5);
}
