/*
 * Tests how PolyNode links its input scale, output scale and coefficients. In normalised mode the
 * leading coefficient is scaled to 1, so either scale determines the other; outside it the scales
 * are independent and the coefficients absorb both. The fixture's make prepares a node, after
 * which tests move the scales through the setters and read back the derived state. Further tests
 * cover the choice of mode, setters that fail, clearing of coefficients and the need for
 * compression.
 */
#include "ai/tc/TcTestUtils.h"
#include "ai/tc/nodes/PolyNode.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "hebase/utils/InternalFlags.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TTShape.h"
#include "math/tile/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

// PolyNodeTest holds a circuit input -> poly with plain parameters and a network configuration.
class PolyNodeTest : public ::testing::Test
{
protected:
  TensorCircuit tc;
  // The circuit holds a pointer to this object, so a change made here during a test takes effect
  // on the node without setting it again.
  NeuralNetConfig netConfig;
  std::shared_ptr<PolyNode> node;

  void SetUp() override
  {
    tc.setNeuralNetConfig(&netConfig);
    // Encrypted mode rules out normalisation of poly activations, so the tests start from plain
    // mode.
    tc.getConfig().isEncryptedMode = false;
    node = addNodeOn<PolyNode>(tc, POLY_NODE, {freeShape({0, 4})});
    node->setName("act");
  }

  // The flag lives outside the fixture, and a test that switches it off would otherwise affect the
  // ones that run later.
  void TearDown() override { orvaneInternalFlags().allowPolyNormalization = true; }

  // make sets the activation and initialises the scales from the input (scale 1).
  void make(const std::string& type, const std::vector<double>& coeffs)
  {
    node->activationType = type;
    node->coeffs = coeffs;
    node->stepValidateAndInitPlainInfo();
    // Must follow the assignments above, because the actual coefficients are derived from them
    // here. Calling make again on the same node starts over with new ones.
    node->initScaleHandlingMembers();
  }
};

// The rows fix an order of precedence: encrypted mode refuses first, then a pure negation is
// accepted, then the internal flag can refuse, then an explicit request decides, and finally up to
// five coefficients are normalised by default.
TEST_F(PolyNodeTest, NormalisationRulesInOrder)
{
  struct Row
  {
    std::string name;
    std::vector<double> coeffs;
    bool encrypted;
    bool allow;
    // No value leaves the decision to the default rule, which differs from an explicit false.
    std::optional<bool> requested;
    bool normalized;
    std::string printed;
  };
  const std::string encWarning =
      "WARNING: ignoring the request to normalize polynomial activation coefficients in encrypted mode.\n";
  const std::string offWarning =
      "WARNING: ignoring the request to normalize polynomial, disabled by the configuration.\n";
  const std::vector<double> six = {1, 2, 3, 4, 5, 6};
  const std::vector<double> five = {1, 2, 3, 4, 5};
  const std::vector<Row> rows = {
      {"degree 2", {0.5, 0, -2}, false, true, std::nullopt, true, ""},
      {"five coefficients", five, false, true, std::nullopt, true, ""},
      {"six coefficients", six, false, true, std::nullopt, false, ""},
      {"six, requested", six, false, true, true, true, ""},
      {"five, refused", five, false, true, false, false, ""},
      {"negation, normalisation off", {0, -1}, false, false, std::nullopt, true, ""},
      {"normalisation off", five, false, false, std::nullopt, false, ""},
      {"normalisation off, requested", five, false, false, true, false, offWarning},
      {"encrypted", five, true, true, std::nullopt, false, ""},
      {"encrypted, requested", five, true, true, true, false, encWarning},
      {"encrypted negation", {0, -1}, true, true, std::nullopt, false, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    node->activationType = PolyNode::polyActivation;
    node->coeffs = r.coeffs;
    tc.getConfig().isEncryptedMode = r.encrypted;
    orvaneInternalFlags().allowPolyNormalization = r.allow;
    netConfig.setNormalizePolyActivation(r.requested);
    testing::internal::CaptureStdout();
    EXPECT_EQ(node->isNormalizedPolyMode(), r.normalized);
    EXPECT_EQ(node->isOutputScaleIndependentOfInputScale(), !r.normalized);
    // Both queries above evaluate the rules and each prints the warning, so the expected text
    // appears twice.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), r.printed + r.printed);
  }
  // The last row left encrypted mode on, so this also shows that square counts as normalised
  // there.
  node->activationType = PolyNode::squareActivation;
  EXPECT_TRUE(node->isNormalizedPolyMode());
  node->activationType = "cube";
  EXPECT_EQ(assertConditionOf([&] { node->isNormalizedPolyMode(); }), "activationType == polyActivation");
  // Without a network configuration a poly activation cannot be decided, and the query throws
  // instead of assuming a default.
  tc.setNeuralNetConfig(nullptr);
  node->activationType = PolyNode::polyActivation;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { node->isNormalizedPolyMode(); }), "NeuralNetConfig not set");
}

TEST_F(PolyNodeTest, SquareScales)
{
  make(PolyNode::squareActivation, {});
  node->setInputScaleFactor(3, 0);
  // Squaring an input scaled by 3 scales the result by 9, and in reverse an output scale of 16
  // needs an input scale of 4. Square has no coefficients to adjust.
  EXPECT_EQ(node->getOutputScaleFactor(), 9);
  node->setOutputScaleFactor(16);
  EXPECT_EQ(node->getInputScaleFactor(), 4);
  EXPECT_TRUE(node->getActualCoeffs().empty());
  EXPECT_EQ(node->computeNormFactor(), 1.0);
}

TEST_F(PolyNodeTest, ActualCoefficientsFoldTheScales)
{
  make(PolyNode::polyActivation, {0.5, 0, -2});
  node->setInputScaleFactor(2, 0);
  // For 0.5 - 2x² with input scale 2 the output scale is 2² / |-2| = 2, and the negative leading
  // coefficient sets the negation. Coefficient i becomes -2 * c / 2^i, which gives -1, 0 and 1.
  EXPECT_EQ(node->getOutputScaleFactor(), 2);
  EXPECT_TRUE(node->getNegation());
  EXPECT_EQ(node->getActualCoeffs(), (std::vector<double>{-1, 0, 1}));
  // Evaluating the actual coefficients on s·x gives e·p(x), e the negated output scale.
  const double x = 0.7;
  const double s = 2;
  const std::vector<double>& a = node->getActualCoeffs();
  EXPECT_NEAR(a[0] + a[1] * s * x + a[2] * s * x * s * x, -2 * (0.5 - 2 * x * x), 1e-12);
  node->setOutputScaleFactor(8);
  EXPECT_DOUBLE_EQ(node->getInputScaleFactor(), 4); // sqrt(2 * 8)
  EXPECT_DOUBLE_EQ(node->getActualCoeffs()[2], 1);
  // Outside normalised mode both scales are free and the coefficients absorb them.
  netConfig.setNormalizePolyActivation(false);
  // Continues on a second node fed by the first, so that make and the checks below start from
  // fresh scales.
  node = std::dynamic_pointer_cast<PolyNode>(tc.addNode(POLY_NODE, {node}));
  make(PolyNode::polyActivation, {1, 3});
  node->setInputScaleFactor(2, 0);
  node->setOutputScaleFactor(10);
  EXPECT_EQ(node->getInputScaleFactor(), 2);
  EXPECT_FALSE(node->getNegation());
  // The constant becomes 1 * 10 = 10 and the linear term 3 * 10 / 2 = 15. The input scale stays at
  // 2 although the output scale was set after it.
  EXPECT_EQ(node->getActualCoeffs(), (std::vector<double>{10, 15}));
}

TEST_F(PolyNodeTest, ASetterThatThrowsChangesNothing)
{
  // The node is prepared with normalisation off, then the request is withdrawn. With three
  // coefficients the default rule turns normalisation on, so the setters meet the tiny leading
  // coefficient.
  netConfig.setNormalizePolyActivation(false);
  make(PolyNode::polyActivation, {1, 2, 1e-11});
  netConfig.setNormalizePolyActivation(std::nullopt);
  const double in = node->getInputScaleFactor();
  const double out = node->getOutputScaleFactor();
  const std::vector<double> actual = node->getActualCoeffs();
  const std::string nearZero =
      "Encountered polynomial activation of degree 2 where the coefficient of the highest power has a value of "
      "0.000000 which equals zero or is very close to zero. This is not allowed unless normalization of "
      "coefficients is turned off. Please turn it off using NeuralNetConfig.set_normalize_poly_activation(false) "
      "applied on the NeuralNetConfig object of the plain neural network.";
  EXPECT_EQ(errorOf<std::runtime_error>([&] { node->setInputScaleFactor(3, 0); }), nearZero);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { node->setOutputScaleFactor(3); }), nearZero);
  // Both failed calls must leave scales and coefficients as they were in the snapshot, so a new
  // value may be stored only after its consequences are checked.
  EXPECT_EQ(node->getInputScaleFactor(), in);
  EXPECT_EQ(node->getOutputScaleFactor(), out);
  EXPECT_EQ(node->getActualCoeffs(), actual);
  EXPECT_EQ(assertConditionOf([&] { node->setInputScaleFactor(3, 1); }), "index == 0");
  EXPECT_EQ(assertConditionOf([&] { node->setInputScaleFactor(0, 0); }), "newScaleFactor > 0");
  EXPECT_EQ(assertConditionOf([&] { node->setOutputScaleFactor(-1); }), "newScaleFactor > 0");
  netConfig.setNormalizePolyActivation(false);
  // The call that failed above succeeds once normalisation is off, because nothing is then divided
  // by the leading coefficient.
  EXPECT_NO_THROW(node->setInputScaleFactor(3, 0));

  netConfig.setNormalizePolyActivation(std::nullopt);
  make(PolyNode::squareActivation, {});
  node->setInputScaleFactor(2, 0);
  // 1e200 squared exceeds the range of a double and becomes infinity. The scales 2 and 4 from the
  // previous call have to survive.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { node->setInputScaleFactor(1e200, 0); }),
            "Reached an output scale factor of infinity or nan. Current output scale factor=inf maxDegree=2");
  EXPECT_EQ(node->getInputScaleFactor(), 2);
  EXPECT_EQ(node->getOutputScaleFactor(), 4);
  make(PolyNode::polyActivation, {0, 0, 0, 1});
  // The argument is already infinite and passes the check for a positive scale; its cube root, the
  // input scale, is what gets reported.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { node->setOutputScaleFactor(1e308 * 10); }),
            "Reached an input scale factor of infinity or nan. Current input scale factor=inf maxDegree=3");
  EXPECT_EQ(node->getOutputScaleFactor(), 1);
  TensorCircuit bare;
  // This node never goes through initScaleHandlingMembers, so its setters have no scale entry to
  // work on and throw.
  const auto lone = addNodeOn<PolyNode>(bare, POLY_NODE, {freeShape({0, 4})});
  bare.setNeuralNetConfig(&netConfig);
  lone->activationType = PolyNode::squareActivation;
  EXPECT_THROW(lone->setInputScaleFactor(2, 0), std::out_of_range);
  EXPECT_THROW(lone->setOutputScaleFactor(2), std::out_of_range);
}

TEST_F(PolyNodeTest, EvaluationTypeNegationAndClearing)
{
  // Six coefficients select numerical stability and five select minimum depth, unless the network
  // configuration names a type.
  make(PolyNode::polyActivation, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(node->getPolyEvalType(), NUMERICAL_STABILITY);
  make(PolyNode::polyActivation, {1, 2, 3, 4, 5});
  EXPECT_EQ(node->getPolyEvalType(), MIN_DEPTH);
  netConfig.setPolyActivationEvalType(PATERSONSTOCKMAYER);
  EXPECT_EQ(node->getPolyEvalType(), PATERSONSTOCKMAYER);
  EXPECT_FALSE(node->isNegate());
  node->coeffs = {0, -1};
  EXPECT_TRUE(node->isNegate());
  // Only the exact list {0, -1} counts as a negation; a trailing zero coefficient is not trimmed.
  node->coeffs = {0, -1, 0};
  EXPECT_FALSE(node->isNegate());

  make(PolyNode::polyActivation, {1, 2});
  EXPECT_FALSE(node->getActualCoeffs().empty());
  node->stepClearConfidentialInfo(); // plain parameters: kept
  EXPECT_FALSE(node->getActualCoeffs().empty());
  // Coefficients are cleared only in encrypted mode, and only if the configuration does not
  // declare them plain.
  tc.getConfig().isEncryptedMode = true;
  tc.getConfig().plainPolyActivationCoeffsInEncryptedNn = true;
  node->stepClearConfidentialInfo();
  EXPECT_FALSE(node->getActualCoeffs().empty());
  tc.getConfig().plainPolyActivationCoeffsInEncryptedNn = false;
  node->stepClearConfidentialInfo();
  EXPECT_TRUE(node->getActualCoeffs().empty());
  const std::shared_ptr<HeContext> he = tileMockup();
  CTileTensor out(*he);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { node->stepRunHe({}, out); }), "PolyNode::stepRunHe not implemented");
}

TEST_F(PolyNodeTest, RequiresCompressOnlyForHighDegreesWithAutomaticBootstrapping)
{
  // The first row combines the three conditions that lead to true: this shape, six coefficients
  // and the bootstrappable context. Each later row changes one of them and expects false.
  TTShape compressible;
  compressible.addDim(TTDim(32, 8));
  compressible.addDim(TTDim(2, 16));
  TTShape compact;
  compact.addDim(TTDim(8, 8));
  compact.addDim(TTDim(2, 8));
  // The rows keep raw pointers to the contexts, so these owners must outlive the loop.
  const std::shared_ptr<HeContext> plainHe = tileMockup(16, 6);
  const std::shared_ptr<HeContext> autoHe = tileBootstrappableMockup(16, 6, 5, 2, true);
  struct Row
  {
    const HeContext* he;
    std::vector<double> coeffs;
    const TTShape* shape;
    bool expected;
  };
  const std::vector<double> six = {1, 2, 3, 4, 5, 6};
  const std::vector<Row> rows = {
      {autoHe.get(), six, &compressible, true},
      {autoHe.get(), six, &compact, false},
      {autoHe.get(), {1, 2, 3, 4, 5}, &compressible, false},
      {plainHe.get(), six, &compressible, false},
  };
  for (const Row& r : rows) {
    tc.setHeContext(*r.he);
    node->activationType = PolyNode::polyActivation;
    node->coeffs = r.coeffs;
    EXPECT_EQ(node->getRequiresCompress(*r.shape), r.expected);
  }
  node->activationType = PolyNode::squareActivation;
  EXPECT_FALSE(node->getRequiresCompress(compressible));
}

} // namespace
} // namespace orvane::test
