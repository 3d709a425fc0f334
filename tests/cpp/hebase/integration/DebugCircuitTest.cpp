#include "CrossBackendCircuit.h"
#include "hebase/mockup/DebugCiphertext.h"
#include "hebase/mockup/DebugContext.h"
#include "hebase/mockup/MockupContext.h"

#include <gtest/gtest.h>

#include <sstream>

// A debug context over the real "SEAL_CKKS" backend and the mockup: the circuit runs on
// both side by side, every ciphertext operation compared; agreement keeps it silent and
// a divergence produces the report and the exception.
namespace orvane::test {
namespace {

/// Largest slot difference accepted between SEAL and the exact mockup. The circuit's
/// largest values are about 2e3 (after the full inner sum), where SEAL's error stays
/// below 1e-5; a wrong operation differs by the order of the values.
constexpr double DEBUG_THRESHOLD = 1e-4;

struct DebugPair
{
  std::shared_ptr<HeContext> seal = sealContext();
  std::shared_ptr<HeContext> mockup = HeContext::create("Mockup_Mockup", circuitReq());
  /// The debug context's first and second contexts.
  std::shared_ptr<HeContext> first, second;
  std::shared_ptr<DebugContext> he;

  explicit DebugPair(double threshold, bool sealFirst = true)
      : first(sealFirst ? seal : mockup), second(sealFirst ? mockup : seal),
        he(std::make_shared<DebugContext>(*first, *second, threshold))
  {}
};

DebugCiphertext& debugOf(CTile& c) { return dynamic_cast<DebugCiphertext&>(c.getImpl()); }

class DebugCircuit : public ::testing::TestWithParam<bool>
{};

// Either order: the first context answers for the pair (traits, scales, chain indexes).
TEST_P(DebugCircuit, BothBackendsAgreeSilentlyOnTheWholeCircuit)
{
  const bool sealFirst = GetParam();
  DebugPair d(DEBUG_THRESHOLD, sealFirst);
  EXPECT_EQ(d.he->getLibraryName(), sealFirst ? "DEBUG:SEAL:Mockup" : "DEBUG:Mockup:SEAL");
  EXPECT_EQ(d.he->getSchemeName(), sealFirst ? "DEBUG:CKKS:Mockup" : "DEBUG:Mockup:CKKS");
  EXPECT_EQ(d.he->getSignature().rfind("DEBUG_", 0), 0u);

  testing::internal::CaptureStdout();
  Tiles t(*d.he);
  Plain r;
  std::vector<int> trace;
  for (const Step& s : circuit()) {
    s.run(t);
    s.ref(r);
    trace.push_back(t.x.getChainIndex());
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "");

  // Both halves are at the expected chain index at every step and hold the reference.
  for (std::size_t i = 0; i < circuit().size(); ++i)
    EXPECT_EQ(trace[i], circuit()[i].chainIndex) << circuit()[i].name;
  const DebugCiphertext& x = debugOf(t.x);
  EXPECT_EQ(x.getC1()->getChainIndex(), 0);
  EXPECT_EQ(x.getC2()->getChainIndex(), 0);
  const double tol = 1e-6 * std::max(1.0, maxAbs(r.x));
  EXPECT_LE(maxDiff(d.first->getEncoder()->decryptDecodeComplex(*x.getC1()), r.x), tol);
  EXPECT_LE(maxDiff(d.second->getEncoder()->decryptDecodeComplex(*x.getC2()), r.x), tol);
  EXPECT_LE(maxDiff(decryptTile(t.x), r.x), tol);
  EXPECT_LT(x.getMeanAbsoluteError(), DEBUG_THRESHOLD / 10);
  // The log names the backend operations in order; the circuit's first product lowers
  // x (setChainIndex) and then multiplies.
  EXPECT_EQ(x.getLog().rfind("setChainIndex\nmultiply\nadd\nmultiplyScalar-int\nmultiplyScalar-int\nsub\n", 0), 0u)
      << x.getLog();
  EXPECT_NE(x.getLog().find("rotate 3\nrotate -5\nrotate 5\nsquare\nconjugate\n"), std::string::npos) << x.getLog();
  // The argument tiles are unchanged in both halves.
  const DebugCiphertext& y = debugOf(t.y);
  EXPECT_EQ(y.getC1()->getChainIndex(), Y_CI);
  EXPECT_EQ(y.getC2()->getChainIndex(), Y_CI);
  EXPECT_LE(maxDiff(d.mockup->getEncoder()->decryptDecodeComplex(sealFirst ? *y.getC2() : *y.getC1()), r.y), 1e-12);

  // A debug tile saves both halves and loads them back, compared once more on load.
  std::stringstream bytes;
  t.x.save(bytes);
  CTile loaded(*d.he);
  testing::internal::CaptureStdout();
  loaded.load(bytes);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(debugOf(loaded).getLog(), "load\n");
  EXPECT_EQ(debugOf(loaded).getC2()->getChainIndex(), 0);
  EXPECT_LE(maxDiff(decryptTile(loaded), r.x), tol);
}

INSTANTIATE_TEST_SUITE_P(Order, DebugCircuit, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "SealFirst" : "MockupFirst"); });

// The debug context checks after each operation, so a transparent x - x on SEAL is
// re-encrypted through the debug encoder and both halves still agree.
TEST(DebugTile, TransparentResultStaysInAgreement)
{
  DebugPair d(DEBUG_THRESHOLD);
  testing::internal::CaptureStdout();
  CTile x(*d.he);
  Encoder(*d.he).encodeEncrypt(x, circuitInputs().x, 3);
  x.sub(CTile(x));
  x.addScalar(1.5);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(debugOf(x).getC1()->isTransparent());
  EXPECT_LE(maxDiff(decryptTile(x), CVec(SLOTS, 1.5)), 1e-6);
}

struct DivergenceCase
{
  const char* name;
  double threshold;
  /// Makes the two halves of x differ.
  std::function<void(DebugPair&, CTile&)> diverge;
  /// The operation whose comparison must report.
  std::function<void(CTile&)> op;
  /// The start of the operation log printed in the report.
  const char* loggedOp;
  int slot;
  /// The reported difference (checked to 1e-6), or a negative value: above the threshold only.
  double difference;
};

class DebugDivergence : public ::testing::TestWithParam<DivergenceCase>
{};

TEST_P(DebugDivergence, ReportsTheFirstDifferingSlotAndThrows)
{
  const DivergenceCase& c = GetParam();
  DebugPair d(c.threshold);
  CTile x(*d.he);
  Encoder(*d.he).encodeEncrypt(x, circuitInputs().x, 4);
  c.diverge(d, x);

  testing::internal::CaptureStdout();
  std::string error;
  try {
    c.op(x);
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(error, "DebugCiphertext verification error");
  EXPECT_EQ(out.rfind("DebugCiphertext verification error:\n", 0), 0u) << out;
  EXPECT_NE(out.find(std::string("Operation log (beta):\n") + c.loggedOp), std::string::npos) << out;
  const std::string slotLine = "Slot: " + std::to_string(c.slot) + "\n";
  ASSERT_NE(out.find(slotLine), std::string::npos) << out;

  // The report's values are those of the two halves at that slot.
  const DebugCiphertext& dx = debugOf(x);
  const double v1 = d.seal->getEncoder()->decryptDecodeDouble(*dx.getC1())[c.slot];
  const double v2 = d.mockup->getEncoder()->decryptDecodeDouble(*dx.getC2())[c.slot];
  auto valueAfter = [&](const std::string& label) {
    const std::size_t at = out.find(label, out.find(slotLine));
    return std::stod(out.substr(at + label.size()));
  };
  EXPECT_NEAR(valueAfter("c1 value: "), v1, 1e-4 * std::max(1.0, std::abs(v1)));
  EXPECT_NEAR(valueAfter("c2 value: "), v2, 1e-4 * std::max(1.0, std::abs(v2)));
  const double diff = valueAfter("Difference: ");
  EXPECT_GT(diff, c.threshold);
  if (c.difference >= 0) {
    EXPECT_NEAR(diff, c.difference, 1e-6);
  }
  std::ostringstream thr;
  thr << "Difference threshold: " << c.threshold << "\n";
  EXPECT_NE(out.find(thr.str()), std::string::npos) << out;
}

std::vector<double> spike(int slot, double v)
{
  std::vector<double> d(SLOTS, 0);
  d[slot] = v;
  return d;
}

INSTANTIATE_TEST_SUITE_P(Cases, DebugDivergence,
                         ::testing::Values(
                             // The mockup half is shifted at slot 37 behind the debug context's back.
                             DivergenceCase{"perturbedSecondHalf", DEBUG_THRESHOLD,
                                            [](DebugPair& d, CTile& x) {
                                              auto p = d.mockup->createAbstractPlain();
                                              d.mockup->getEncoder()->encode(*p, spike(37, 0.5), 4);
                                              debugOf(x).getC2()->addPlain(*p);
                                            },
                                            [](CTile& x) { x.negate(); }, "negate\n\n", 37, 0.5},
                             // The same shift, found after a rotation has moved it to slot 37 - 5.
                             DivergenceCase{"perturbationFollowsRotation", DEBUG_THRESHOLD,
                                            [](DebugPair& d, CTile& x) {
                                              auto p = d.mockup->createAbstractPlain();
                                              d.mockup->getEncoder()->encode(*p, spike(37, -2), 4);
                                              debugOf(x).getC2()->addPlain(*p);
                                            },
                                            [](CTile& x) { x.rotate(5); }, "rotate 5\n\n", 32, 2},
                             // A threshold far below CKKS noise: SEAL's own error is reported at once.
                             DivergenceCase{"thresholdBelowNoise", 1e-13, [](DebugPair&, CTile&) {},
                                            [](CTile& x) { x.multiplyScalar(2); }, "multiplyScalar-int\n\n", 0, -1},
                             // Overwriting the scale rescales SEAL's decoded values but not the mockup's.
                             DivergenceCase{"scaleOverwritten", DEBUG_THRESHOLD, [](DebugPair&, CTile&) {},
                                            [](CTile& x) { x.setScale(x.getScale() * 2); }, "set scale ", 0, 0.125}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace orvane::test
