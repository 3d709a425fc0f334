#include "CrossBackendCircuit.h"
#include "common/ErrorText.h"
#include "hebase/mockup/DebugContext.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/Saveable.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>

// The CTile circuit on the real "SEAL_CKKS" backend and on "Mockup_Mockup", each against
// a plain std::complex reference, plus the tile operations the circuit does not reach.
namespace orvane::test {
namespace {

struct Backend
{
  const char* label;
  /// A registered context name; "SEAL_CKKS_plainScales" is SEAL_CKKS without accurate
  /// scaling and "DEBUG" a debug context over SEAL_CKKS and the mockup.
  const char* name;
  /// Largest error accepted, relative to max(1, largest reference magnitude). SEAL at a
  /// 40-bit scale reaches about 1e-8 here; a wrong rotation, scale or operand gives
  /// errors of the order of the values themselves.
  double relTol;
};

std::shared_ptr<HeContext> makeContext(const std::string& name)
{
  if (name == "SEAL_CKKS")
    return sealContext();
  if (name == "SEAL_CKKS_plainScales") {
    static const std::shared_ptr<SealCkksContext> he = [] {
      auto c = std::make_shared<SealCkksContext>();
      c->setUseAccurateScaling(false);
      c->init(circuitReq());
      return c;
    }();
    return he;
  }
  if (name == "DEBUG") {
    // Every operation runs on SEAL and on the mockup and is compared (1e-4 per slot).
    auto mockup = HeContext::create("Mockup_Mockup", circuitReq());
    return std::make_shared<DebugContext>(*sealContext(), *mockup, 1e-4);
  }
  return HeContext::create(name, circuitReq());
}

class BackendCircuit : public ::testing::TestWithParam<Backend>
{
protected:
  std::shared_ptr<HeContext> he = makeContext(GetParam().name);

  void expectClose(const CVec& got, const CVec& want, const std::string& what) const
  {
    const double tol = GetParam().relTol * std::max(1.0, maxAbs(want));
    EXPECT_LE(maxDiff(got, want), tol) << what << " (largest reference magnitude " << maxAbs(want) << ")";
  }
};

TEST_P(BackendCircuit, EveryStepMatchesThePlainReference)
{
  Tiles t(*he);
  Plain r;
  for (const Step& s : circuit()) {
    SCOPED_TRACE(s.name);
    s.run(t);
    s.ref(r);
    EXPECT_EQ(t.x.getChainIndex(), s.chainIndex);
    expectClose(decryptTile(t.x), r.x, s.name);
    // Every step leaves SEAL's scale exactly where its bookkeeping puts it: the accurate
    // scale of the chain index, or the plain 2^40 without accurate scaling.
    if (auto* seal = dynamic_cast<const SealCkksContext*>(he.get())) {
      const double want = seal->getUseAccurateScaling() ? seal->getAccurateScale(s.chainIndex) : std::ldexp(1.0, 40);
      EXPECT_EQ(t.x.getScale(), want);
    }
    // Operands keep their chain indexes whatever the equalising did.
    ASSERT_EQ(t.y.getChainIndex(), Y_CI);
    ASSERT_EQ(t.p.getChainIndex(), P_CI);
    ASSERT_EQ(t.q.getChainIndex(), Q_CI);
    if (HasFailure())
      break; // later steps would only repeat the first difference
  }
  // ... and their values.
  expectClose(decryptTile(t.y), r.y, "y");
  expectClose(decodeTile(t.p), r.p, "p");
  expectClose(decodeTile(t.q), r.q, "q");
}

// Chain-index equalising in both directions for every binary form; the argument tile is untouched.
struct EqualiseCase
{
  const char* name;
  int thisCi, otherCi;
  std::function<void(CTile&, const CTile&)> op;
  std::function<C(C, C)> ref;
  int resultCi;
};

TEST_P(BackendCircuit, EqualisingNeverTouchesTheArgument)
{
  const Inputs in = circuitInputs();
  const Encoder enc(*he);
  const std::vector<EqualiseCase> cases = {
      {"addAbove", 5, 2, [](CTile& a, const CTile& b) { a.add(b); }, [](C a, C b) { return a + b; }, 2},
      {"addBelow", 2, 5, [](CTile& a, const CTile& b) { a.add(b); }, [](C a, C b) { return a + b; }, 2},
      {"subRawBelow", 3, 6, [](CTile& a, const CTile& b) { a.subRaw(b); }, [](C a, C b) { return a - b; }, 3},
      {"addToBelow", 1, 4, [](CTile& a, const CTile& b) { b.addTo(a); }, [](C a, C b) { return a + b; }, 1},
      {"subFromAbove", 6, 4, [](CTile& a, const CTile& b) { b.subFrom(a); }, [](C a, C b) { return a - b; }, 4},
      {"multiplyAbove", 6, 3, [](CTile& a, const CTile& b) { a.multiply(b); }, [](C a, C b) { return a * b; }, 2},
      {"multiplyBelow", 3, 8, [](CTile& a, const CTile& b) { a.multiply(b); }, [](C a, C b) { return a * b; }, 2},
      {"multiplyTileBelow", 4, 7, [](CTile& a, const CTile& b) { a.multiplyTile(b); }, [](C a, C b) { return a * b; },
       3},
      {"addTileAbove", 7, 4, [](CTile& a, const CTile& b) { a.addTile(b); }, [](C a, C b) { return a + b; }, 4},
  };
  for (const EqualiseCase& c : cases) {
    SCOPED_TRACE(c.name);
    CTile a(*he), b(*he);
    enc.encodeEncrypt(a, in.x, c.thisCi);
    enc.encodeEncrypt(b, in.y, c.otherCi);
    c.op(a, b);
    EXPECT_EQ(a.getChainIndex(), c.resultCi);
    EXPECT_EQ(b.getChainIndex(), c.otherCi);
    CVec want(SLOTS);
    for (int i = 0; i < SLOTS; ++i)
      want[i] = c.ref(in.x[i], in.y[i]);
    expectClose(decryptTile(a), want, "result");
    expectClose(decryptTile(b), in.y, "argument");
  }
}

// Plaintext operands above and below the ciphertext, through the dispatching forms too.
TEST_P(BackendCircuit, PlaintextOperandsAtOtherChainIndexes)
{
  const Inputs in = circuitInputs();
  const Encoder enc(*he);
  struct Case
  {
    const char* name;
    int cCi, pCi;
    std::function<void(CTile&, const PTile&)> op;
    std::function<C(C, C)> ref;
    int resultCi;
  };
  const std::vector<Case> cases = {
      {"addPlainBelow", 5, 1, [](CTile& c, const PTile& p) { c.addPlain(p); }, [](C a, C b) { return a + b; }, 5},
      {"subPlainAbove", 2, 7, [](CTile& c, const PTile& p) { c.subPlain(p); }, [](C a, C b) { return a - b; }, 2},
      {"multiplyPlainBelow", 6, 2, [](CTile& c, const PTile& p) { c.multiplyPlain(p); }, [](C a, C b) { return a * b; },
       5},
      {"addTilePlainAbove", 3, 8, [](CTile& c, const PTile& p) { c.addTile(p); }, [](C a, C b) { return a + b; }, 3},
      {"multiplyTilePlainAbove", 4, 6, [](CTile& c, const PTile& p) { c.multiplyTile(p); },
       [](C a, C b) { return a * b; }, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CTile x(*he);
    PTile p(*he);
    enc.encodeEncrypt(x, in.x, c.cCi);
    enc.encode(p, in.p, c.pCi);
    c.op(x, p);
    EXPECT_EQ(x.getChainIndex(), c.resultCi);
    EXPECT_EQ(p.getChainIndex(), c.pCi);
    CVec want(SLOTS);
    for (int i = 0; i < SLOTS; ++i)
      want[i] = c.ref(in.x[i], in.p[i]);
    expectClose(decryptTile(x), want, "result");
    expectClose(decodeTile(p), in.p, "plaintext");
  }
}

// Conjugation and the imaginary unit on complex data. The chain-index cost of
// multiplyImaginaryUnit is backend-specific and checked in SimulationCircuitTest.
TEST_P(BackendCircuit, ComplexOperations)
{
  const CVec in = circuitInputs().x;
  const Encoder enc(*he);
  struct Case
  {
    const char* name;
    std::function<void(CTile&)> op;
    std::function<C(C)> ref;
  };
  const std::vector<Case> cases = {
      {"conjugate", [](CTile& c) { c.conjugate(); }, [](C z) { return std::conj(z); }},
      {"conjugateRaw", [](CTile& c) { c.conjugateRaw(); }, [](C z) { return std::conj(z); }},
      {"getConjugate", [](CTile& c) { c = c.getConjugate(); }, [](C z) { return std::conj(z); }},
      {"multiplyImaginaryUnit", [](CTile& c) { c.multiplyImaginaryUnit(); }, [](C z) { return z * C(0, 1); }},
      {"imaginaryUnitTwiceNegates",
       [](CTile& c) {
         c.multiplyImaginaryUnit();
         c.multiplyImaginaryUnit();
       },
       [](C z) { return -z; }},
      {"nullifyImaginaryPart", [](CTile& c) { c.nullifyImaginaryPart(); }, [](C z) { return C(z.real(), 0); }},
      {"multiplyScalarComplexRaw",
       [](CTile& c) {
         c.multiplyScalarRaw(C(0, 2));
         c.rescale();
       },
       [](C z) { return z * C(0, 2); }},
      {"addScalarComplexWithZeroImag", [](CTile& c) { c.addScalar(C(-1.5, 0)); }, [](C z) { return z - 1.5; }},
      {"multiplyScalarComplexWithZeroImag", [](CTile& c) { c.multiplyScalar(C(3, 0)); }, [](C z) { return 3.0 * z; }},
      {"multiplyByChangingScale", [](CTile& c) { c.multiplyByChangingScale(4); }, [](C z) { return 4.0 * z; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CTile x(*he);
    enc.encodeEncrypt(x, in, 4);
    c.op(x);
    CVec want(in);
    forEachSlot(want, c.ref);
    expectClose(decryptTile(x), want, c.name);
  }
}

TEST_P(BackendCircuit, SumsByRotations)
{
  const CVec in = circuitInputs().x;
  const Encoder enc(*he);
  // Slot i ends with the sum of slots i .. i + w - 1 for both binary methods.
  for (int w : {1, 2, 5, 8, 13}) {
    for (bool leftToRight : {true, false}) {
      SCOPED_TRACE("w=" + std::to_string(w) + (leftToRight ? " leftToRight" : " rightToLeft"));
      CTile x(*he);
      enc.encodeEncrypt(x, in, 3);
      if (leftToRight)
        x.sumExpBySquaringLeftToRight(w);
      else
        x.sumExpBySquaringRightToLeft(w);
      CVec want(SLOTS, 0);
      for (int i = 0; i < SLOTS; ++i)
        for (int j = 0; j < w; ++j)
          want[i] += in[(i + j) % SLOTS];
      EXPECT_EQ(x.getChainIndex(), 3);
      expectClose(decryptTile(x), want, "window sum");
    }
  }
}

// Composed rotations equal the single rotation by the sum of the offsets.
TEST_P(BackendCircuit, ComposedRotations)
{
  const CVec in = circuitInputs().x;
  const Encoder enc(*he);
  const int maxInt = std::numeric_limits<int>::max(), minInt = std::numeric_limits<int>::min();
  const std::vector<std::vector<int>> sequences = {{1, -1},
                                                   {7, 9, -16},
                                                   {-3, -200},
                                                   {255, 256, 1},
                                                   {-511},
                                                   {1024 + 3, -2048 - 1},
                                                   {100, 100, 100, 100, 100, 100},
                                                   {maxInt},
                                                   {minInt},
                                                   {minInt + 1},
                                                   {maxInt, 1},
                                                   {minInt + 5, -5}};
  for (const auto& seq : sequences) {
    CTile x(*he);
    enc.encodeEncrypt(x, in, 2);
    int64_t total = 0;
    for (int k : seq) {
      x.rotate(k);
      total += k;
    }
    SCOPED_TRACE("total " + std::to_string(total));
    expectClose(decryptTile(x), rotatedRef(in, static_cast<int>(total % SLOTS)), "rotation");
  }
}

// A tile as its own operand: the backend receives the same object twice.
TEST_P(BackendCircuit, TileAsItsOwnOperand)
{
  const CVec in = circuitInputs().x;
  const Encoder enc(*he);
  struct Case
  {
    const char* name;
    std::function<void(CTile&)> op;
    std::function<C(C)> ref;
    int chainIndex;
  };
  const std::vector<Case> cases = {
      {"multiply", [](CTile& c) { c.multiply(c); }, [](C z) { return z * z; }, 3},
      {"multiplyRawRelinRescale",
       [](CTile& c) {
         c.multiplyRaw(c);
         c.relinearize();
         c.rescale();
       },
       [](C z) { return z * z; }, 3},
      {"multiplyTile", [](CTile& c) { c.multiplyTile(c); }, [](C z) { return z * z; }, 3},
      {"getMultiply", [](CTile& c) { c = c.getMultiply(c); }, [](C z) { return z * z; }, 3},
      {"add", [](CTile& c) { c.add(c); }, [](C z) { return 2.0 * z; }, 4},
      {"addRaw", [](CTile& c) { c.addRaw(c); }, [](C z) { return 2.0 * z; }, 4},
      {"sub", [](CTile& c) { c.sub(c); }, [](C) { return C(0); }, 4},
      {"addToSelf", [](CTile& c) { c.addTo(c); }, [](C z) { return 2.0 * z; }, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CTile x(*he);
    enc.encodeEncrypt(x, in, 4);
    c.op(x);
    CVec want(in);
    forEachSlot(want, c.ref);
    EXPECT_EQ(x.getChainIndex(), c.chainIndex);
    expectClose(decryptTile(x), want, c.name);
  }
}

TEST_P(BackendCircuit, ClearLastNSlots)
{
  const CVec in = circuitInputs().x;
  const Encoder enc(*he);
  for (int n : {0, 1, 100, SLOTS}) {
    SCOPED_TRACE("n=" + std::to_string(n));
    CTile x(*he);
    enc.encodeEncrypt(x, in, 3);
    x.clearLastNSlots(n);
    CVec want(in);
    std::fill(want.end() - n, want.end(), C(0));
    EXPECT_EQ(x.getChainIndex(), n == 0 ? 3 : 2);
    expectClose(decryptTile(x), want, "cleared");
  }
  CTile x(*he);
  enc.encodeEncrypt(x, in, 3);
  for (int n : {-1, SLOTS + 1})
    EXPECT_THROW(x.clearLastNSlots(n), std::invalid_argument);
  EXPECT_EQ(x.getChainIndex(), 3);
  // Offsets of a rotate-and-sum must be positive on every backend.
  EXPECT_THROW(x.innerSum(0, 8, false), std::invalid_argument);
  EXPECT_THROW(x.innerSum(2, 0, false), std::invalid_argument);
  expectClose(decryptTile(x), in, "after refusals");
}

// x - x is a transparent ciphertext on SEAL; the tile turns it into a genuine encryption of zeros.
TEST_P(BackendCircuit, SubtractingACopyGivesAGenuineZero)
{
  CTile x(*he);
  Encoder(*he).encodeEncrypt(x, circuitInputs().x, 5);
  const CTile copy(x);
  x.sub(copy);
  EXPECT_FALSE(x.getImpl().isTransparent());
  EXPECT_EQ(x.getChainIndex(), 5);
  expectClose(decryptTile(x), CVec(SLOTS, 0), "x - x");
  x.addScalar(2);
  expectClose(decryptTile(x), CVec(SLOTS, 2), "x - x + 2");
}

TEST_P(BackendCircuit, SaveAndLoadThroughBytes)
{
  const Encoder enc(*he);
  CTile x(*he);
  enc.encodeEncrypt(x, circuitInputs().x, 6);
  x.square(); // a computed ciphertext, at 5 with a computed scale
  const CVec before = decryptTile(x);

  std::stringstream bytes;
  const std::streamoff written = x.save(bytes);
  EXPECT_EQ(written, static_cast<std::streamoff>(bytes.str().size()));

  CTile loaded(*he);
  EXPECT_TRUE(loaded.isEmpty());
  EXPECT_EQ(loaded.load(bytes), written);
  EXPECT_FALSE(loaded.isEmpty());
  EXPECT_EQ(loaded.getChainIndex(), 5);
  EXPECT_EQ(loaded.getScale(), x.getScale());
  expectClose(decryptTile(loaded), before, "loaded");
  // The loaded tile computes on.
  loaded.multiply(x);
  CVec want = before;
  for (int i = 0; i < SLOTS; ++i)
    want[i] *= before[i];
  expectClose(decryptTile(loaded), want, "loaded squared");

  // The registry loader rebuilds a CTile from the same bytes.
  std::stringstream again(bytes.str());
  auto any = std::dynamic_pointer_cast<CTile>(Saveable::load(*he, again));
  ASSERT_NE(any, nullptr);
  EXPECT_EQ(any->getChainIndex(), 5);
  expectClose(decryptTile(*any), before, "registry-loaded");

  // Truncated bytes are refused, not read past the end.
  std::stringstream cut(bytes.str().substr(0, bytes.str().size() / 2));
  CTile broken(*he);
  EXPECT_ANY_THROW(broken.load(cut));
}

// Saved tile bytes carry their context's id: another context refuses them and its tile stays empty.
TEST(TileBytes, AreBoundToTheirContext)
{
  const std::shared_ptr<HeContext> seal = sealContext();
  const std::shared_ptr<HeContext> mockup = HeContext::create("Mockup_Mockup", circuitReq());
  for (const auto& [from, to] : {std::pair{seal, mockup}, std::pair{mockup, seal}}) {
    SCOPED_TRACE(from->getLibraryName() + " -> " + to->getLibraryName());
    CTile x(*from);
    Encoder(*from).encodeEncrypt(x, circuitInputs().x, 3);
    std::stringstream bytes;
    x.save(bytes);
    CTile y(*to);
    testing::internal::CaptureStderr();
    EXPECT_EQ(
        errorOf<std::runtime_error>([&] { y.load(bytes); }).rfind("loading failed due to mismatching contexts. ", 0),
        0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the exception says it all";
    EXPECT_TRUE(y.isEmpty());
  }
}

// A transparent ciphertext (made below the tile, so the tile cannot mend it) is saved as
// a genuine encryption of its values, and the tile in memory becomes one too.
TEST(SealTile, SavingATransparentTileWritesAGenuineEncryption)
{
  const HeContext& he = *sealContext();
  CTile x(he);
  Encoder(he).encodeEncrypt(x, circuitInputs().x, 4);
  const CTile copy(x);
  x.getImpl().sub(copy.getImpl());
  x.getImpl().addScalar(0.75);
  ASSERT_TRUE(x.getImpl().isTransparent());

  std::stringstream bytes;
  x.save(bytes);
  EXPECT_FALSE(x.getImpl().isTransparent());
  CTile loaded(he);
  loaded.load(bytes);
  EXPECT_FALSE(loaded.getImpl().isTransparent());
  EXPECT_EQ(loaded.getChainIndex(), 4);
  EXPECT_LE(maxDiff(decryptTile(loaded), CVec(SLOTS, 0.75)), 1e-6);
  EXPECT_LE(maxDiff(decryptTile(x), CVec(SLOTS, 0.75)), 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Backends, BackendCircuit,
                         ::testing::Values(Backend{"Seal", "SEAL_CKKS", 1e-6},
                                           Backend{"SealPlainScales", "SEAL_CKKS_plainScales", 1e-6},
                                           Backend{"Mockup", "Mockup_Mockup", 1e-12},
                                           Backend{"DebugSealMockup", "DEBUG", 1e-6}),
                         [](const auto& info) { return std::string(info.param.label); });

} // namespace
} // namespace orvane::test
