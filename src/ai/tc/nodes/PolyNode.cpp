/*
 * Evaluates an elementwise activation on plain tensors, differentiates it, and keeps the scale
 * bookkeeping for encrypted evaluation. Plain runs read the raw coeffs, while actualCoeffs holds
 * the same polynomial with the input and output scales folded in. Both scale setters follow one
 * path: isNormalizedPolyMode decides whether the two scales are tied, normFactor supplies the
 * leading coefficient's size and sign, and calcActualCoeffs rebuilds the list. The scale factors,
 * negation and actualCoeffs must therefore change together, and input shapes and scale factors
 * must exist before the methods that read them run.
 */
#include "ai/tc/nodes/PolyNode.h"

#include "ai/tc/NeuralNetConfig.h"
#include "ai/tc/TensorCircuitConfig.h"
#include "hebase/HeContext.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/InternalFlags.h"
#include "hebase/utils/MathUtils.h"
#include "hebase/utils/OrvaneTimer.h"
#include "math/algorithms/TTRemapOps.h"

#include <cmath>
#include <iostream>
#include <stdexcept>

namespace orvane {

const std::string PolyNode::squareActivation = "square";
const std::string PolyNode::polyActivation = "poly";

PolyNode::~PolyNode() = default;

// Returns the number of bytes written, taken from the stream position before and after. The field
// order is the format that load reads back, so a change here needs the same change there.
std::streamoff PolyNode::save(std::ostream& stream) const
{
  const std::streamoff start = stream.tellp();
  TcNode::save(stream);
  BinIoUtils::writeString(stream, activationType);
  BinIoUtils::writeDoubleVector(stream, coeffs);
  BinIoUtils::writeDoubleVector(stream, actualCoeffs);
  BinIoUtils::writeBool(stream, negation);
  BinIoUtils::writeSizeT(stream, coeffTiles.size());
  for (const CTile& t : coeffTiles)
    t.save(stream);
  return static_cast<std::streamoff>(stream.tellp()) - start;
}

// Reads this class's fields into locals and assigns them only after the last tile has loaded, so a
// failed read cannot leave coefficients of one node beside tiles of another. The base part is read
// first and is outside that protection.
std::streamoff PolyNode::load(std::istream& stream)
{
  const std::streamoff start = stream.tellg();
  TcNode::load(stream);
  std::string type = BinIoUtils::readString(stream, MAX_LOADED_TYPE_LENGTH + 1);
  std::vector<double> loadedCoeffs = BinIoUtils::readDoubleVector(stream, MAX_LOADED_COEFFS);
  std::vector<double> loadedActual = BinIoUtils::readDoubleVector(stream, MAX_LOADED_COEFFS);
  const bool loadedNegation = BinIoUtils::readBool(stream);
  const std::size_t numTiles = BinIoUtils::readSizeTChecked(stream, MAX_LOADED_TILES);
  std::vector<CTile> tiles;
  if (numTiles > 0) {
    const HeContext& he = getHeContext();
    tiles.reserve(numTiles);
    for (std::size_t i = 0; i < numTiles; ++i) {
      // The tile is built on the context first and then filled in place from the stream.
      tiles.emplace_back(he);
      tiles.back().load(stream);
    }
  }
  activationType = std::move(type);
  coeffs = std::move(loadedCoeffs);
  actualCoeffs = std::move(loadedActual);
  negation = loadedNegation;
  coeffTiles = std::move(tiles);
  return static_cast<std::streamoff>(stream.tellg()) - start;
}

std::shared_ptr<TcNode> PolyNode::cloneWithoutWeights() const { return std::make_shared<PolyNode>(*this); }

void PolyNode::requireCoeffs() const
{
  if (activationType == polyActivation && coeffs.empty())
    throw std::runtime_error("Node " + getTypeAndNameAsString() + " is a polynomial activation without coefficients");
}

void PolyNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  requireCoeffs();
  outputShape = inputShapes.at(0);
}

void PolyNode::stepClearConfidentialInfo()
{
  if (isEncryptedParameters())
    actualCoeffs.clear();
}

DoubleTensor PolyNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  OrvaneTimer timer("PolyNode::tcComputeForwardPlain");
  DoubleTensor res = inputs.at(0);
  if (activationType == squareActivation)
    res.elementMultiply(inputs.at(0));
  else if (activationType == polyActivation)
    res.elementPolyEval(coeffs);
  else
    throw std::runtime_error("Unsupported activation type: " + activationType);
  return res;
}

// Applies the chain rule to each input on its own. It differentiates the raw coeffs, as plain
// values carry no scale.
std::vector<DoubleTensor> PolyNode::tcComputeBackwardPlain(const DoubleTensor& outputGradient,
                                                           const std::vector<DoubleTensor>& inputs) const
{
  OrvaneTimer timer("PolyNode::tcComputeBackwardPlain");
  std::vector<DoubleTensor> res = inputs;
  if (activationType == squareActivation) {
    // The derivative of x^2 is 2x, and res already holds a copy of x.
    for (DoubleTensor& r : res)
      r.multiplyScalar(2);
  } else if (activationType == polyActivation) {
    std::vector<double> derivative;
    // Starting at 1 drops the constant term and shifts each power down by one: coefficients {3, 2,
    // 4} give {2, 8}, that is 2 + 8x.
    for (std::size_t i = 1; i < coeffs.size(); ++i)
      derivative.push_back(static_cast<double>(i) * coeffs[i]);
    for (DoubleTensor& r : res)
      r.elementPolyEval(derivative);
  } else {
    throw std::runtime_error("Unsupported activation type: " + activationType);
  }
  for (DoubleTensor& r : res)
    r.elementMultiply(outputGradient);
  return res;
}

void PolyNode::stepRunHe(const std::vector<std::shared_ptr<const CTileTensor>>& /*inputs*/,
                         CTileTensor& /*output*/) const
{
  throw std::runtime_error("PolyNode::stepRunHe not implemented");
}

// computeActualCoeffs reads the first input scale factor and the output scale factor, so it runs
// after the base step. It uses negation as stored and does not work out the sign again.
void PolyNode::initScaleHandlingMembers()
{
  TcNode::initScaleHandlingMembers();
  computeActualCoeffs();
}

bool PolyNode::isEncryptedParameters() const
{
  return TcNode::isEncryptedParameters() && !getConfig().plainPolyActivationCoeffsInEncryptedNn;
}

// The order of the tests matters: encrypted parameters rule out normalisation before the
// coefficient values are looked at, and the pure negation is accepted before the configuration is
// consulted. A request that cannot be honoured only prints a warning.
bool PolyNode::isNormalizedPolyMode() const
{
  if (activationType == squareActivation)
    return true;
  always_assert(activationType == polyActivation);
  const std::optional<bool>& requested = getNeuralNetConfig().getNormalizePolyActivation();
  const bool requestedTrue = requested.has_value() && *requested;
  if (isEncryptedParameters()) {
    if (requestedTrue)
      std::cout << "WARNING: ignoring the request to normalize polynomial activation coefficients in encrypted mode."
                << std::endl;
    return false;
  }
  // For coefficients {0, -1}, normFactor gives factor 1 and a set sign, so the scale passes
  // through unchanged and the actual linear coefficient becomes 1. The minus is then carried by
  // negation alone.
  if (coeffs.size() == 2 && coeffs[0] == 0.0 && coeffs[1] == -1.0)
    return true;
  // An explicit request wins in either direction. Without one, up to five coefficients, meaning
  // degree 4, are normalised.
  if (orvaneInternalFlags().allowPolyNormalization)
    return requested.has_value() ? *requested : coeffs.size() < 6;
  if (requestedTrue)
    std::cout << "WARNING: ignoring the request to normalize polynomial, disabled by the configuration." << std::endl;
  return false;
}

// A "poly" node without coefficients gives -1 here; normFactor rejects such a node through
// requireCoeffs.
int PolyNode::degree() const
{
  if (activationType == squareActivation)
    return 2;
  return static_cast<int>(coeffs.size()) - 1;
}

// Leaves the node untouched so that the setters can learn the new sign before they commit
// anything. A leading coefficient of -2 in normalised mode gives {2, true}; outside normalised
// "poly" mode the stored negation is handed back, so assigning it changes nothing.
std::pair<double, bool> PolyNode::normFactor() const
{
  if (!isNormalizedPolyMode() || activationType != polyActivation)
    return {1.0, negation};
  // Guards the call to back() below, which is undefined on an empty vector.
  requireCoeffs();
  const double c = coeffs.back();
  // The factor becomes a divisor in setInputScaleFactor, so a value near zero would blow up the
  // output scale.
  if (MathUtils::isEqual(c, 0, 1e-10))
    throw std::runtime_error("Encountered polynomial activation of degree " + std::to_string(coeffs.size() - 1) +
                             " where the coefficient of the highest power has a value of " + std::to_string(c) +
                             " which equals zero or is very close to zero. This is not allowed unless normalization "
                             "of coefficients is turned off. Please turn it off using "
                             "NeuralNetConfig.set_normalize_poly_activation(false) applied on the NeuralNetConfig "
                             "object of the plain neural network.");
  return {std::abs(c), c < 0};
}

double PolyNode::computeNormFactor()
{
  const auto [factor, negate] = normFactor();
  negation = negate;
  return factor;
}

// Power i of the scaled input s·x carries s^i, so each coefficient is divided by s^i and
// multiplied by the output scale. With {3, 2, 4}, input scale 6 and output scale 9, the result is
// {27, 3, 1}: 27 + 18x + 36x^2, which is 9 times the polynomial.
std::vector<double> PolyNode::calcActualCoeffs(double inputScale, double outputScale, bool negate) const
{
  // "square" has no coefficients to scale; returning the current list makes the callers'
  // assignment harmless.
  if (activationType != polyActivation)
    return actualCoeffs;
  const double e = negate ? -outputScale : outputScale;
  std::vector<double> res(coeffs.size());
  for (std::size_t i = 0; i < coeffs.size(); ++i)
    res[i] = (e / std::pow(inputScale, static_cast<double>(i))) * coeffs[i];
  return res;
}

void PolyNode::computeActualCoeffs()
{
  actualCoeffs = calcActualCoeffs(inputScaleFactors.at(0), outputMetadata.scaleFactor, negation);
}

// Works out everything in locals and commits at the end. With {1, 0, -2} in normalised mode and a
// new input scale of 4, x is 16, the factor 2, the output scale 8 and the sign negative, giving
// actual coefficients {-8, 0, 1} up to the sign of zero. Outside normalised mode the output scale
// stays and the coefficients absorb the change.
void PolyNode::setInputScaleFactor(double newScaleFactor, int index)
{
  always_assert(index == 0);
  always_assert(newScaleFactor > 0);
  if (inputScaleFactors.empty())
    throw std::out_of_range("Node " + getTypeAndNameAsString() + " has no input scale factor");
  double output = outputMetadata.scaleFactor;
  bool negate = negation;
  if (!isOutputScaleIndependentOfInputScale()) {
    const double x = std::pow(newScaleFactor, static_cast<double>(degree()));
    if (std::isinf(x) || std::isnan(x))
      throw std::runtime_error("Reached an output scale factor of infinity or nan. Current output scale factor=" +
                               std::to_string(x) + " maxDegree=" + std::to_string(degree()));
    const auto [factor, sign] = normFactor();
    output = x / factor;
    negate = sign;
  }
  // This can still throw while allocating, so it comes before the four assignments.
  std::vector<double> actual = calcActualCoeffs(newScaleFactor, output, negate);
  inputScaleFactors.at(0) = newScaleFactor;
  outputMetadata.scaleFactor = output;
  negation = negate;
  actualCoeffs = std::move(actual);
}

// Inverts the normalised relation used by setInputScaleFactor: input scale = (factor x output
// scale)^(1/degree). For a leading coefficient of 4, degree 2 and output scale 9, the input scale
// is the root of 36, which is 6; going back, 6^2 / 4 is 9.
void PolyNode::setOutputScaleFactor(double newScaleFactor)
{
  always_assert(newScaleFactor > 0);
  double input = inputScaleFactors.at(0);
  bool negate = negation;
  if (isNormalizedPolyMode()) {
    const auto [factor, sign] = normFactor();
    const double x = std::pow(factor * newScaleFactor, 1.0 / degree());
    if (std::isinf(x) || std::isnan(x))
      throw std::runtime_error("Reached an input scale factor of infinity or nan. Current input scale factor=" +
                               std::to_string(x) + " maxDegree=" + std::to_string(degree()));
    input = x;
    negate = sign;
  }
  std::vector<double> actual = calcActualCoeffs(input, newScaleFactor, negate);
  outputMetadata.scaleFactor = newScaleFactor;
  inputScaleFactors.at(0) = input;
  negation = negate;
  actualCoeffs = std::move(actual);
}

bool PolyNode::getRequiresCompress(const TTShape& shape) const
{
  return getHeContext().getAutomaticBootstrapping() && activationType == polyActivation && coeffs.size() >= 6 &&
         TTRemapOps::requiresCompress(shape);
}

// Six coefficients mean degree 5, the same bound from which getRequiresCompress can apply and
// default normalisation stops.
EvalType PolyNode::getPolyEvalType() const
{
  const std::optional<EvalType>& configured = getNeuralNetConfig().getPolyActivationEvalType();
  if (configured)
    return *configured;
  return coeffs.size() >= 6 ? NUMERICAL_STABILITY : MIN_DEPTH;
}

// The comparison is exact and by length, so {0, -1, 0} does not count although it is the same
// function. isNormalizedPolyMode makes the same test.
bool PolyNode::isNegate() const { return coeffs.size() == 2 && coeffs[0] == 0.0 && coeffs[1] == -1.0; }

} // namespace orvane
