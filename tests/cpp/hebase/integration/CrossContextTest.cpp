#include "CrossBackendCircuit.h"
#include "common/ErrorText.h"
#include "hebase/mockup/DebugContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/TrackingContext.h"

#include <gtest/gtest.h>

#include <sstream>

// Every binary tile operation refuses an operand of another context with one text, on
// every backend, before anything changes: the operand may be of another context of the
// same backend (which the backend itself could not tell apart) or of another backend.
namespace orvane::test::crosscontext {
namespace {

const std::string REFUSED = "operand belongs to another context: make both with the same HeContext object (encrypt or "
                            "encode the one with the context of the other)";

struct Backend
{
  const char* label;
  /// Returns the context under test.
  std::function<std::shared_ptr<HeContext>()> make;
  /// Returns another context of the same backend, with the same parameters.
  std::function<std::shared_ptr<HeContext>()> makeAnother;
  /// Returns a context of another backend, for operands of a foreign kind.
  std::function<std::shared_ptr<HeContext>()> makeOtherBackend;
};

void PrintTo(const Backend& b, std::ostream* out) { *out << b.label; }

std::shared_ptr<HeContext> makeMockup() { return HeContext::create("Mockup_Mockup", circuitReq()); }

std::shared_ptr<HeContext> makeEmpty()
{
  auto he = std::make_shared<EmptyContext>();
  he->init(circuitReq());
  return he;
}

// A mockup that also tracks the largest value per chain index.
std::shared_ptr<HeContext> makeValueTrackingMockup()
{
  auto he = std::make_shared<MockupContext>();
  he->init(circuitReq());
  he->setMaxAllowedValues(std::vector<double>(DEPTH + 1, 100.0));
  return he;
}

// A debug context over the shared SEAL context and a mockup: two of them run the same inner
// contexts, so only the tile layer can tell their tiles apart.
std::shared_ptr<HeContext> makeDebug()
{
  static const std::shared_ptr<HeContext> mockup = makeMockup();
  return std::make_shared<DebugContext>(*sealContext(), *mockup, 1e-4);
}

// Another SEAL context of the shared one's parameters, without the keys these tests do not use.
std::shared_ptr<HeContext> makeSeal()
{
  HeConfigRequirement req = circuitReq();
  req.publicFunctions.clear();
  req.publicFunctions.encrypt = true;
  return HeContext::create("SEAL_CKKS", req);
}

/// The operands of one binary operation: x and px of the tested context, c and p of another.
struct Operands
{
  CTile& x;
  PTile& px;
  const CTile& c;
  PTile& p;
};

struct Operation
{
  const char* name;
  std::function<void(Operands&)> run;
};

const std::vector<Operation>& binaryOperations()
{
  static const std::vector<Operation> ops = {
      {"add", [](Operands& o) { o.x.add(o.c); }},
      {"addRaw", [](Operands& o) { o.x.addRaw(o.c); }},
      {"sub", [](Operands& o) { o.x.sub(o.c); }},
      {"subRaw", [](Operands& o) { o.x.subRaw(o.c); }},
      {"multiply", [](Operands& o) { o.x.multiply(o.c); }},
      {"multiplyRaw", [](Operands& o) { o.x.multiplyRaw(o.c); }},
      {"getMultiply", [](Operands& o) { (void)o.x.getMultiply(o.c); }},
      {"addPlain", [](Operands& o) { o.x.addPlain(o.p); }},
      {"addPlainRaw", [](Operands& o) { o.x.addPlainRaw(o.p); }},
      {"subPlain", [](Operands& o) { o.x.subPlain(o.p); }},
      {"subPlainRaw", [](Operands& o) { o.x.subPlainRaw(o.p); }},
      {"multiplyPlain", [](Operands& o) { o.x.multiplyPlain(o.p); }},
      {"multiplyPlainRaw", [](Operands& o) { o.x.multiplyPlainRaw(o.p); }},
      {"addTileOfCTile", [](Operands& o) { o.x.addTile(o.c); }},
      {"addTileRawOfPTile", [](Operands& o) { o.x.addTileRaw(o.p); }},
      {"subTileOfPTile", [](Operands& o) { o.x.subTile(o.p); }},
      {"subTileRawOfCTile", [](Operands& o) { o.x.subTileRaw(o.c); }},
      {"multiplyTileOfCTile", [](Operands& o) { o.x.multiplyTile(o.c); }},
      {"multiplyTileRawOfPTile", [](Operands& o) { o.x.multiplyTileRaw(o.p); }},
      {"PTileMultiplyPlain", [](Operands& o) { o.px.multiplyPlain(o.p); }},
      {"PTileReencodeIntoForeignResult", [](Operands& o) { o.px.reencode(o.p, 2); }},
  };
  return ops;
}

/// The saved bytes of a tile's backend object: equal bytes, unchanged tile.
template <class T>
std::string bytesOf(const T& tile)
{
  std::ostringstream out;
  tile.getImpl().save(out);
  return out.str();
}

class CrossContext : public ::testing::TestWithParam<Backend>
{};

TEST_P(CrossContext, EveryBinaryTileOperationRefusesAnotherContextsOperand)
{
  const Backend& b = GetParam();
  const std::shared_ptr<HeContext> he = b.make();
  const std::shared_ptr<HeContext> sameBackend = b.makeAnother();
  const std::shared_ptr<HeContext> otherBackend = b.makeOtherBackend();
  ASSERT_NE(he.get(), sameBackend.get());

  Tiles mine(*he);
  Tiles foreignOfSameBackend(*sameBackend);
  Tiles foreignOfOtherBackend(*otherBackend);
  const std::string xBefore = bytesOf(mine.x);
  const std::string pBefore = bytesOf(mine.p);
  const std::string foreignBefore = bytesOf(foreignOfSameBackend.q);
  auto* mockup = dynamic_cast<MockupContext*>(he.get());
  const bool tracksValues = b.label == std::string("MockupValueTracking");
  const std::vector<double> seenBefore = tracksValues ? mockup->getMaxValuesSeen() : std::vector<double>{};

  // The simulation contexts count while the operations are refused: nothing may be counted.
  auto* tracking = dynamic_cast<TrackingContext*>(he.get());
  if (tracking)
    tracking->startOperationCountTrack();
  for (Tiles* foreign : {&foreignOfSameBackend, &foreignOfOtherBackend}) {
    const char* kind = foreign == &foreignOfSameBackend ? "same backend" : "other backend";
    for (const Operation& op : binaryOperations()) {
      SCOPED_TRACE(std::string(op.name) + ", operand of another context of the " + kind);
      Operands o{mine.x, mine.p, foreign->y, foreign->q};
      EXPECT_EQ(errorOf<std::invalid_argument>([&] { op.run(o); }), REFUSED);
      EXPECT_EQ(mine.x.getChainIndex(), X_CI);
      EXPECT_EQ(mine.p.getChainIndex(), P_CI);
    }
  }
  if (tracking) {
    tracking->stopOperationCountTrack();
    for (int i = 0; i < RunStats::NUM_OPERATION_TYPES; ++i) {
      const auto op = static_cast<RunStats::OperationType>(i);
      EXPECT_EQ(tracking->getRunStats()->getOperationCount(op), 0) << RunStats::getOperationTypeName(op);
    }
  }
  if (tracksValues) {
    EXPECT_EQ(mockup->getMaxValuesSeen(), seenBefore);
  }
  // Nothing changed, down to the saved bytes, on either side.
  EXPECT_EQ(bytesOf(mine.x), xBefore);
  EXPECT_EQ(bytesOf(mine.p), pBefore);
  EXPECT_EQ(bytesOf(foreignOfSameBackend.q), foreignBefore);
  // Operands of the tile's own context still pass.
  EXPECT_NO_THROW(mine.x.add(mine.y));
  EXPECT_NO_THROW(mine.x.multiplyPlain(mine.q));
  EXPECT_NO_THROW(mine.p.reencode(mine.q, 2));
}

// Every encoder path that takes a tile (decrypting above all) refuses a tile of another
// context, of the same backend and parameters or of another backend, before it changes anything.
struct EncoderOperation
{
  const char* name;
  std::function<void(const Encoder&, Tiles& foreign, Tiles& mine)> run;
};

const std::vector<EncoderOperation>& encoderOperations()
{
  static const std::vector<double> one(SLOTS, 1.0);
  static const std::vector<EncoderOperation> ops = {
      {"decrypt", [](const Encoder& e, Tiles& f, Tiles& m) { e.decrypt(m.p, f.x); }},
      {"decryptIntoForeignResult", [](const Encoder& e, Tiles& f, Tiles& m) { e.decrypt(f.p, m.x); }},
      {"decryptDecodeInt", [](const Encoder& e, Tiles& f, Tiles&) { e.decryptDecodeInt(f.x); }},
      {"decryptDecodeLong", [](const Encoder& e, Tiles& f, Tiles&) { e.decryptDecodeLong(f.x); }},
      {"decryptDecodeDouble", [](const Encoder& e, Tiles& f, Tiles&) { e.decryptDecodeDouble(f.x); }},
      {"decryptDecodeComplex", [](const Encoder& e, Tiles& f, Tiles&) { e.decryptDecodeComplex(f.x); }},
      {"decryptDecodeTileDouble", [](const Encoder& e, Tiles& f, Tiles&) { e.decryptDecodeTileDouble(f.x); }},
      {"assertEquals", [](const Encoder& e, Tiles& f, Tiles&) { e.assertEquals(f.x, "t", one, 1e9); }},
      {"assertEqualsInt",
       [](const Encoder& e, Tiles& f, Tiles&) { e.assertEquals(f.x, "t", std::vector<int>(SLOTS, 1), 1e9); }},
      {"printErrorStats",
       [](const Encoder& e, Tiles& f, Tiles&) {
         std::ostringstream out;
         e.printErrorStats(f.x, one, out);
       }},
      {"encryptIntoForeignResult", [](const Encoder& e, Tiles& f, Tiles& m) { e.encrypt(f.x, m.p); }},
      {"encryptForeignPlaintext", [](const Encoder& e, Tiles& f, Tiles& m) { e.encrypt(m.x, f.p); }},
      {"encryptTileOfForeignCTile", [](const Encoder& e, Tiles& f, Tiles& m) { e.encryptTile(m.x, f.x); }},
      {"encodeEncryptIntoForeignResult", [](const Encoder& e, Tiles& f, Tiles&) { e.encodeEncrypt(f.x, one); }},
      {"encodeIntoForeignResult", [](const Encoder& e, Tiles& f, Tiles&) { e.encode(f.p, one); }},
      {"decodeDouble", [](const Encoder& e, Tiles& f, Tiles&) { e.decodeDouble(f.p); }},
  };
  return ops;
}

TEST_P(CrossContext, EveryEncoderPathRefusesAnotherContextsTile)
{
  const Backend& b = GetParam();
  const std::shared_ptr<HeContext> he = b.make();
  Tiles mine(*he);
  const Encoder enc(*he);
  for (const std::shared_ptr<HeContext>& other : {b.makeAnother(), b.makeOtherBackend()}) {
    Tiles foreign(*other);
    const std::string xBefore = bytesOf(mine.x);
    const std::string foreignBefore = bytesOf(foreign.x);
    for (const EncoderOperation& op : encoderOperations()) {
      SCOPED_TRACE(std::string(op.name) + " with a tile of " + other->getContextFileHeaderCode());
      EXPECT_EQ(errorOf<std::invalid_argument>([&] { op.run(enc, foreign, mine); }), REFUSED);
    }
    EXPECT_EQ(bytesOf(mine.x), xBefore);
    EXPECT_EQ(bytesOf(foreign.x), foreignBefore);
  }
  EXPECT_NO_THROW(enc.decryptDecodeDouble(mine.x));
}

// The reproducer: two SEAL contexts of the same parameters. Decrypting one's ciphertext with
// the other's key gave values near 1e22; now every level refuses it, the backend's too.
TEST(CrossContextDecryption, SealCiphertextOfAnotherContextIsRefused)
{
  const std::shared_ptr<HeContext> a = sealContext();
  const std::shared_ptr<HeContext> b = HeContext::create("SEAL_CKKS", circuitReq());
  Tiles tilesOfA(*a);
  const Encoder encoderOfB(*b);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { encoderOfB.decryptDecodeDouble(tilesOfA.x); }), REFUSED);
  PTile plain(*b);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { b->getEncoder()->decrypt(plain.getImpl(), tilesOfA.x.getImpl()); }),
            REFUSED);
  // A ciphertext of a saved and reloaded A, with A's key, is A's own again.
  std::stringstream ctx, key, tile;
  a->save(ctx);
  a->saveSecretKey(key);
  tilesOfA.x.save(tile);
  auto reloaded = loadHeContext(ctx);
  reloaded->loadSecretKey(key);
  const auto x = loadCTile(*reloaded, tile);
  const std::vector<double> got = Encoder(*reloaded).decryptDecodeDouble(*x);
  const std::vector<double> want = Encoder(*a).decryptDecodeDouble(tilesOfA.x);
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_NEAR(got[i], want[i], 1e-6);
}

INSTANTIATE_TEST_SUITE_P(EveryBackend, CrossContext,
                         ::testing::Values(Backend{"SEAL_CKKS", [] { return sealContext(); }, makeSeal, makeMockup},
                                           Backend{"Mockup", makeMockup, makeMockup, [] { return sealContext(); }},
                                           Backend{"MockupValueTracking", makeValueTrackingMockup,
                                                   makeValueTrackingMockup, makeEmpty},
                                           Backend{"Empty", makeEmpty, makeEmpty, makeMockup},
                                           Backend{"Debug", makeDebug, makeDebug, makeMockup}),
                         [](const ::testing::TestParamInfo<Backend>& info) { return std::string(info.param.label); });

} // namespace
} // namespace orvane::test::crosscontext
