// Python bindings of logistic regression: the enumerations of its hyper-parameter fields
// (LRActivation, LRDistribution), registered after the properties that hold them, and (with the
// model family) its models.
//
// Members are reached through their enumeration only. LRActivation wraps a scoped enumeration:
// its members are made comparable with ints as those of unscoped ones are. Its DEFAULT is a
// second name of SIGMOID_POLY_9, registered last so that the value reports the first name.
#include "ai/model/PlainModelHyperParams.h"
#include "bindings/BindingUtils.h"
#include "bindings/Bindings.h"
#include "math/algorithms/LinearRegressionEstimator.h"

namespace orvane::bindings {

void bindLogisticRegression(py::module_& m)
{
  py::enum_<LRActivationType> activation(m, "LRActivation", "Types of logistic regression activation functions.");
  activation
      .value("SIGMOID_POLY_3", LRActivationType::SIGMOID_POLY_3, "Sigmoid approximated by a polynomial of degree 3.")
      .value("SIGMOID_POLY_7", LRActivationType::SIGMOID_POLY_7, "Sigmoid approximated by a polynomial of degree 7.")
      .value("SIGMOID_POLY_9", LRActivationType::SIGMOID_POLY_9, "Sigmoid approximated by a polynomial of degree 9.")
      .value("SIGN", LRActivationType::SIGN, "The sign function.")
      .value("NONE", LRActivationType::NONE, "No activation.")
      .value("DEFAULT", LRActivationType::SIGMOID_POLY_9, "A second name of SIGMOID_POLY_9.");
  makeEnumComparableWithInt(activation);

  py::enum_<LRDistribution>(m, "LRDistribution", "Types of linear regression input distributions.")
      .value("LR_NORMAL_DISTRIBUTION", LR_NORMAL_DISTRIBUTION)
      .value("LR_UNIFORM_DISTRIBUTION", LR_UNIFORM_DISTRIBUTION)
      .value("LR_UNKNOWN_DISTRIBUTION", LR_UNKNOWN_DISTRIBUTION);

  // The logistic-regression models follow here, with their family.
}

} // namespace orvane::bindings
