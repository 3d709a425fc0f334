/*
 * Tests a context that pairs two mockup contexts, carries each ciphertext operation out on both
 * halves and compares their decrypted slots afterwards. To make the halves disagree, the tests
 * change only the second one through getC2(), then look at the printed report, the exception and
 * the operation log. Stdout is captured around the operations under test because the report goes
 * there. Other tests check that settings, initialisation, saving and loading reach both contexts,
 * and that operands of another kind are refused.
 */
#include "MockupTestUtils.h"
#include "common/ErrorText.h"
#include "hebase/mockup/DebugCiphertext.h"
#include "hebase/mockup/DebugContext.h"
#include "hebase/mockup/DebugEncoder.h"
#include "hebase/mockup/DebugPlaintext.h"
#include "hebase/utils/AssertError.h"

#include <gtest/gtest.h>

#include <sstream>

namespace orvane {
namespace {

using test::decrypt;
using test::encode;
using test::encrypt;
using test::errorOf;
using test::insecureReq;
using test::makeMockup;

using C = std::complex<double>;

// One value for each of the 8 slots, so decoded vectors compare whole with no padding. All are
// exact in binary, which lets the tests use EXPECT_EQ.
const std::vector<double> DEBUG_VALS = {0.5, -1, 2, 3, -4, 1.25, 0, 8};

/// Two mockup contexts of 8 slots and depth 4 under a debug context.
struct DebugPair
{
  // Both contexts must stay declared before he: members are initialised in declaration order, and
  // the constructor dereferences these two to build he.
  std::shared_ptr<MockupContext> he1 = makeMockup(8, 4);
  std::shared_ptr<MockupContext> he2 = makeMockup(8, 4);
  std::shared_ptr<DebugContext> he;

  explicit DebugPair(double threshold = 1e-5) : he(std::make_shared<DebugContext>(*he1, *he2, threshold)) {}

  std::shared_ptr<DebugCiphertext> encrypt(const std::vector<double>& vals, int chainIndex) const
  {
    // The test:: prefix is needed because this member's own name hides the imported function. The
    // cast gives the tests access to the halves and the log.
    return std::dynamic_pointer_cast<DebugCiphertext>(test::encrypt(*he, vals, chainIndex));
  }
};

TEST(DebugContextTest, SilentWhenBothAgree)
{
  DebugPair d;
  auto a = d.encrypt(DEBUG_VALS, 4);
  auto b = d.encrypt(DEBUG_VALS, 4);
  testing::internal::CaptureStdout();
  a->add(*b);
  a->multiply(*b);
  a->rotate(-3);
  a->setScale(1024);
  a->multiplyScalar(2);
  a->multiplyScalar(0.5);
  a->conjugate();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The log has one line per call and starts at add: encryption leaves no entry.
  EXPECT_EQ(a->getLog(), "add\nmultiply\nrotate -3\nset scale 1024.000000\nmultiplyScalar-int\n"
                         "multiplyScalar-double\nconjugate\n");
  // The multiply and the multiplyScalar(0.5) each use up one chain index, 4 to 2; the integer
  // factor 2 uses none.
  EXPECT_EQ(a->getChainIndex(), 2);
  EXPECT_EQ(a->getScale(), 1024);
  EXPECT_EQ(a->doClone()->getChainIndex(), 2);
  // A clone starts with an empty log instead of inheriting the history.
  EXPECT_EQ(std::dynamic_pointer_cast<DebugCiphertext>(a->doClone())->getLog(), "");
  EXPECT_DOUBLE_EQ(a->getMeanAbsoluteError(), 0.0);
}

TEST(DebugContextTest, ReportsTheFirstDifferenceAndThrows)
{
  DebugPair d;
  auto a = d.encrypt(DEBUG_VALS, 4);
  // Make the second half differ in slots 3 and 5.
  const std::vector<double> delta = {0, 0, 0, 0.5, 0, -2, 0, 0};
  // Changing the half directly bypasses the debug ciphertext, so nothing is compared or logged
  // yet. Slot 3 becomes 3.5 and slot 5 becomes 1.25 - 2 = -0.75.
  a->getC2()->addPlain(*encode(*d.he2, delta, 4));
  EXPECT_EQ(d.he->getEncoder()->decryptDecodeDouble(*a), DEBUG_VALS); // decoding reads the first half
  auto enc = std::dynamic_pointer_cast<DebugEncoder>(d.he->getEncoder());
  // The real difference is signed, first half minus second: 3 - 3.5 = -0.5 and 1.25 + 0.75 = 2.
  // The complex one below is a magnitude, hence 0.5.
  EXPECT_EQ(enc->diffDouble(*a), std::vector<double>({0, 0, 0, -0.5, 0, 2, 0, 0}));
  EXPECT_EQ(enc->diffComplex(*a), std::vector<double>({0, 0, 0, 0.5, 0, 2, 0, 0}));
  EXPECT_DOUBLE_EQ(a->getMeanAbsoluteError(), 2.5 / 8);

  testing::internal::CaptureStdout();
  EXPECT_EQ(errorOf<std::runtime_error>([&] { a->negate(); }), "DebugCiphertext verification error");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("DebugCiphertext verification error:\n", 0), 0u) << out;
  EXPECT_NE(out.find("Operation log (beta):\nnegate\n\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Slot: 3\nc1 value: -3\nc2 value: -3.5\nDifference: 0.5\nDifference threshold: 1e-05\n"),
            std::string::npos)
      << out;
  // Slot 5 differs by more (2 against 0.5), but the report stops at the first slot over the
  // threshold.
  EXPECT_EQ(out.find("Slot: 5"), std::string::npos);
  // Both halves were negated before the comparison.
  EXPECT_EQ(decrypt(*a->getC1())[3], C(-3, 0));
  EXPECT_EQ(decrypt(*a->getC2())[3], C(-3.5, 0));

  // Making the halves equal again lets the same ciphertext be used after a failure.
  a->copyFirstToSecond();
  testing::internal::CaptureStdout();
  a->negate();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(DebugContextTest, NegativeThresholdComparesNothing)
{
  // A negative threshold switches the comparison off; it does not make every slot fail. The halves
  // hold opposite values below, yet nothing is printed or thrown.
  DebugPair d(-1);
  auto a = d.encrypt(DEBUG_VALS, 4);
  a->getC2()->negate();
  testing::internal::CaptureStdout();
  a->add(*d.encrypt(DEBUG_VALS, 4));
  a->square();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(a->getLog(), "add\nsquare\n");
  EXPECT_EQ(a->getChainIndex(), 3);
  EXPECT_EQ(decrypt(*a->getC2())[7], C(0, 0)); // -8 + 8, squared
  // The untouched first half gives 8 + 8 = 16, squared 256.
  EXPECT_EQ(decrypt(*a->getC1())[7], C(256, 0));
}

TEST(DebugContextTest, ChangedThresholdAppliesToLaterComparisons)
{
  DebugPair d;
  EXPECT_EQ(d.he->getDiffThreshold(), 1e-5);
  auto a = d.encrypt(DEBUG_VALS, 4);
  // The difference of 0.25 lies between the two thresholds used below: it passes at 0.5 and fails
  // at 0.1. Negating keeps its size, so the same ciphertext serves for both.
  a->getC2()->addPlain(*encode(*d.he2, std::vector<double>{0.25}, 4));
  d.he->setDiffThreshold(0.5);
  EXPECT_EQ(d.he->getDiffThreshold(), 0.5);
  testing::internal::CaptureStdout();
  a->negate();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  d.he->setDiffThreshold(0.1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(errorOf<std::runtime_error>([&] { a->negate(); }), "DebugCiphertext verification error");
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Difference threshold: 0.1\n"), std::string::npos);
}

TEST(DebugContextTest, CopySecondToFirst)
{
  DebugPair d;
  auto a = d.encrypt(DEBUG_VALS, 3);
  // An integer factor keeps the chain index at 3, and slot 4 becomes -4 * 3 = -12 in the second
  // half only.
  a->getC2()->multiplyScalar(3);
  a->copySecondToFirst();
  EXPECT_EQ(a->getChainIndex(), 3);
  EXPECT_EQ(decrypt(*a->getC1())[4], C(-12, 0));
  testing::internal::CaptureStdout();
  // Any compared operation would do here; its silence shows that the halves agree after the copy.
  a->relinearize();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(DebugContextTest, NamesSignatureAndTraits)
{
  DebugPair d;
  EXPECT_EQ(d.he->getLibraryName(), "DEBUG:Mockup:Mockup");
  EXPECT_EQ(d.he->getSchemeName(), "DEBUG:Mockup:Mockup");
  EXPECT_EQ(d.he->getSignature(), "DEBUG_Mockup_DEG16_D4");
  EXPECT_TRUE(d.he->isInitialized());
  EXPECT_TRUE(d.he->getTraits().getIsDebug());
  EXPECT_TRUE(d.he->getTraits().getIsMockup());
  EXPECT_EQ(d.he->slotCount(), 8);
  EXPECT_EQ(d.he->getTopChainIndex(), 4);
  // One bound for each chain index from 0 to 4.
  EXPECT_EQ(d.he->getMaxAllowedValues(), std::vector<double>(5, 100.0));
  std::ostringstream sig;
  d.he->printSignature(sig);
  EXPECT_NE(sig.str().find("Comparing two contexts with eps=1e-05\nHE context 1:\n"), std::string::npos);
  EXPECT_NE(sig.str().find("HE context 2:\n"), std::string::npos);
  EXPECT_THROW(d.he->clone(), std::runtime_error);
  EXPECT_THROW(d.he->createAbstractBootstrapEvaluator(BootstrapConfig()), std::runtime_error);

  // The scale set on the debug context must reach both contexts, or their halves would be encoded
  // differently.
  d.he->setDefaultScale(64);
  EXPECT_EQ(d.he1->getDefaultScale(), 64);
  EXPECT_EQ(d.he2->getDefaultScale(), 64);
  EXPECT_EQ(d.he->getEncoder()->getDefaultScale(0), 64);

  auto c = d.encrypt(DEBUG_VALS, 2);
  std::ostringstream print;
  c->debugPrint("t", VERBOSITY_LOW, print);
  EXPECT_NE(print.str().find("Mean abs error complex/real/imag        (t): 0/0/0\n"), std::string::npos) << print.str();
}

TEST(DebugContextTest, ContextsMustShareTheirInitialisation)
{
  auto init = makeMockup(8, 4);
  MockupContext uninit;
  try {
    // One initialised and one uninitialised context are refused at construction. Two uninitialised
    // ones are accepted, as below, and a single init() then sets up both.
    DebugContext bad(*init, uninit, 1e-5);
    FAIL();
  } catch (const assert_error& e) {
    EXPECT_NE(std::string(e.what()).find("Assertion failed: h1.isInitialized() == h2.isInitialized()"),
              std::string::npos);
  }

  auto h1 = std::make_shared<MockupContext>();
  auto h2 = std::make_shared<MockupContext>();
  auto he = std::make_shared<DebugContext>(*h1, *h2, 1e-5);
  EXPECT_FALSE(he->isInitialized());
  he->init(insecureReq(4, 2));
  EXPECT_TRUE(h1->isInitialized());
  EXPECT_TRUE(h2->isInitialized());
  EXPECT_EQ(he->slotCount(), 4);
}

TEST(DebugContextTest, OperandsMustBeDebugObjects)
{
  DebugPair d;
  auto a = d.encrypt(DEBUG_VALS, 4);
  // Objects made by he1 itself are plain mockup ones with no second half, so the cast of the
  // operand throws std::bad_cast.
  EXPECT_THROW(a->add(*encrypt(*d.he1, DEBUG_VALS, 4)), std::bad_cast);
  EXPECT_THROW(a->multiplyPlain(*encode(*d.he1, DEBUG_VALS, 4)), std::bad_cast);
  EXPECT_THROW(d.he->getEncoder()->encode(*d.he1->createAbstractPlain(), DEBUG_VALS, 4), std::bad_cast);
  // The refused calls left no entry, so the operand is cast before the operation is logged.
  EXPECT_EQ(a->getLog(), "");
}

TEST(DebugContextTest, SaveAndLoad)
{
  DebugPair d;
  auto a = d.encrypt(DEBUG_VALS, 3);
  std::stringstream cs;
  const std::streamoff written = a->save(cs);
  auto b = std::dynamic_pointer_cast<DebugCiphertext>(d.he->createAbstractCipher());
  // Loading must consume exactly the bytes that saving reported, for both halves together.
  EXPECT_EQ(b->load(cs), written);
  EXPECT_EQ(b->getLog(), "load\n");
  EXPECT_EQ(d.he->getEncoder()->decryptDecodeDouble(*b), DEBUG_VALS);

  auto p = encode(*d.he, DEBUG_VALS, 2);
  std::stringstream ps;
  p->save(ps);
  auto q = d.he->createAbstractPlain();
  q->load(ps);
  EXPECT_EQ(q->getChainIndex(), 2);

  std::stringstream ctx, key;
  d.he->save(ctx);
  d.he->saveSecretKey(key);
  // These start uninitialised and are filled through the debug context; the ids checked below show
  // that the saved order, first then second, is kept.
  auto l1 = std::make_shared<MockupContext>();
  auto l2 = std::make_shared<MockupContext>();
  auto loaded = std::make_shared<DebugContext>(*l1, *l2, 1e-5);
  loaded->load(ctx);
  EXPECT_TRUE(loaded->isInitialized());
  EXPECT_EQ(l1->getContextId(), d.he1->getContextId());
  EXPECT_EQ(l2->getContextId(), d.he2->getContextId());
  EXPECT_FALSE(loaded->hasSecretKey());
  auto c = std::dynamic_pointer_cast<DebugCiphertext>(loaded->createAbstractCipher());
  testing::internal::CaptureStdout();
  // Comparing needs decryption. The key is saved apart from the context and is not loaded yet, so
  // the check prints a warning instead of throwing.
  c->verifyAndLog("check");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Warn: contexts don't have a secret key\n");
  loaded->loadSecretKey(key);
  EXPECT_TRUE(l1->hasSecretKey());
  EXPECT_TRUE(l2->hasSecretKey());
}

} // namespace
} // namespace orvane
