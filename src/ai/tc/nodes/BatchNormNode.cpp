/*
 * Normalises each feature along one axis with four plain weights: means, variances, scales and
 * biases. Validation fixes the weight shapes from the input, and every use of the variances in the
 * forward and scale computations first goes through checkedVariances. For scale handling, the
 * multiplication by scale / sqrt(variance + epsilon) is expressed as per-feature scale factors on
 * the input or the output side, depending on the propagation direction.
 */
#include "ai/tc/nodes/BatchNormNode.h"

#include "ai/tc/TensorCircuitConfig.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/MathUtils.h"
#include "hebase/utils/OrvaneTimer.h"

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace orvane {

// The order fixes the weight indices: tcComputeForwardPlain reads them as 0 to 3, while other
// methods look them up by name.
BatchNormNode::BatchNormNode() : TcNode({"means", "vars", "scales", "biases"}) {}

std::streamoff BatchNormNode::save(std::ostream& stream) const
{
  const std::streamoff start = stream.tellp();
  TcNode::save(stream);
  BinIoUtils::writeInt32(stream, axis);
  BinIoUtils::writeDouble(stream, epsilon);
  return static_cast<std::streamoff>(stream.tellp()) - start;
}

std::streamoff BatchNormNode::load(std::istream& stream)
{
  const std::streamoff start = stream.tellg();
  TcNode::load(stream);
  // Held in a local until epsilon has been read, so a failure in either read leaves axis and
  // epsilon as a consistent pair.
  const int loadedAxis = BinIoUtils::readInt32(stream);
  epsilon = BinIoUtils::readDouble(stream);
  axis = loadedAxis;
  return static_cast<std::streamoff>(stream.tellg()) - start;
}

std::shared_ptr<TcNode> BatchNormNode::cloneWithoutWeights() const { return std::make_shared<BatchNormNode>(*this); }

int BatchNormNode::getNumFeatures() const { return inputShapes.at(0).getDimSize(axis); }

int BatchNormNode::getNumParameters() const { return checkedParameterCount(productOf({4, getNumFeatures()})); }

void BatchNormNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  const NnDataShape& in = inputShapes.at(0);
  // Axis 0 is the batch, whose size is usable as a feature count only when the model fixes it. For
  // an 8x3x32x32 input and axis 1, each weight gets shape {3}, which makes 12 parameters.
  if (axis < 0 || axis >= in.getOrder() || (axis == 0 && !in.getModelSpecifiedFixedBatchSize()))
    throw std::runtime_error("Illegal axis " + std::to_string(axis) + " for batch normalization with input " +
                             in.toString(VERBOSITY_REGULAR));
  const int f = in.getDimSize(axis);
  for (std::size_t i = 0; i < plainWeightShapes.size(); ++i)
    plainWeightShapes[i] = {f};
  outputShape = in;
}

void BatchNormNode::stepInitRandomWeights(double low, double high, double sparseRate)
{
  TcNode::stepInitRandomWeights(low, high, sparseRate);
  // Random values from low to high could be negative or zero, which is no use under a square root,
  // so the variances are reset to 1.
  const int vars = getWeightIndexByName("vars");
  DoubleTensor ones;
  ones.init(plainWeightShapes.at(vars), 1.0);
  setPlainWeight(vars, ones);
}

// Returns the variances without epsilon, so callers must add it themselves.
std::vector<double> BatchNormNode::checkedVariances() const
{
  const std::vector<double> vars = getPlainWeightByName("vars").getFlattened();
  for (std::size_t i = 0; i < vars.size(); ++i) {
    const double v = vars[i] + epsilon;
    // Written as !(v > 0) so that NaN is rejected too. Variance 0 with epsilon 0.001 passes;
    // variance -0.001 with the same epsilon gives 0 and throws.
    if (!(v > 0) || !std::isfinite(v)) {
      std::ostringstream msg;
      msg << "Node " << getTypeAndNameAsString() << ": variance plus epsilon of feature " << i << " is " << v
          << ", it must be positive and finite";
      throw std::runtime_error(msg.str());
    }
  }
  return vars;
}

// A scale of 3 with variance plus epsilon of 4 gives 3 / 2 = 1.5.
std::vector<double> BatchNormNode::calcPlainMultFactor() const
{
  const std::vector<double> vars = checkedVariances();
  const std::vector<double> scales = getPlainWeightByName("scales").getFlattened();
  std::vector<double> res(vars.size());
  for (std::size_t i = 0; i < vars.size(); ++i)
    res[i] = scales.at(i) / std::sqrt(vars[i] + epsilon);
  return res;
}

DoubleTensor BatchNormNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  OrvaneTimer timer("BatchNormNode::tcComputeForwardPlain");
  // Called for its check alone; the result is dropped, and bad variances throw before the input is
  // copied.
  checkedVariances();
  DoubleTensor res = inputs.at(0);
  res.batchNorm(axis, plainWeights.at(0).getFlattened(), plainWeights.at(1).getFlattened(),
                plainWeights.at(2).getFlattened(), plainWeights.at(3).getFlattened(), epsilon);
  return res;
}

void BatchNormNode::initScaleHandlingMembers()
{
  TcNode::initScaleHandlingMembers();
  // Computed before the switch, so the plain weights must be present and valid in every
  // propagation mode, including the default one.
  const std::vector<double> m = calcPlainMultFactor();
  switch (perFeatureScalesPropagation) {
  case FORWARD_PROPAGATION:
    // For a feature with factor 4, forward propagation leaves the data unmultiplied and records
    // 0.25 on the output, whereas backward propagation asks for an input already scaled by 4. The
    // opposite side is cleared so that the factor is not counted twice.
    outputPerFeatureScaleFactors = MathUtils::getInverse(m);
    inputPerFeatureScaleFactors.clear();
    break;
  case BACKWARD_PROPAGATION:
    inputPerFeatureScaleFactors = m;
    outputPerFeatureScaleFactors.clear();
    break;
  default:
    inputPerFeatureScaleFactors.clear();
    outputPerFeatureScaleFactors.clear();
    break;
  }
}

bool BatchNormNode::initiatesPerFeatureScales() const
{
  const NnDataShape& in = inputShapes.at(0);
  // The order test comes first, so the channels dimension is asked for only on 4-D input. The
  // parameters must be plain because the factors are computed from their values.
  return in.getOrder() == 4 && axis == in.getChannelsDim() && !isEncryptedParameters();
}

bool BatchNormNode::isEncryptedParameters() const
{
  // The configuration can keep these parameters plain even where the base class would treat them
  // as encrypted, which in turn allows initiatesPerFeatureScales to return true.
  return TcNode::isEncryptedParameters() && !getConfig().plainBatchNormInEncryptedNn;
}

} // namespace orvane
