// Python bindings of the hyper-parameter records of plain models: FitHyperParams and
// PlainModelHyperParams, each field a read-write property.
//
// Int properties refuse floats of every kind (defIntField); float properties take ints; the counts
// are checked when set, as loading checks them (the record's validate, on a copy); list
// properties are rebuilt on every read, so changing the list read leaves the record unchanged.
// fit_hyper_params reads as a view of the nested record that keeps its parent alive (it shares
// the parent's ownership), and assigning a FitHyperParams copies its four fields.
#include "ai/model/FitHyperParams.h"
#include "ai/model/HyperParamsCountBounds.h"
#include "ai/model/PlainModelHyperParams.h"
#include "bindings/BindingUtils.h"
#include "bindings/Bindings.h"
#include "hebase/utils/JsonWrapper.h"

#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace orvane::bindings {

namespace {

// The refusal of bytes given to PlainModelHyperParams.load_from_buffer that hold no JSON document:
// what the bytes are (a saved object, or text the JSON reader refused) and the fix.
std::string hyperParamsBufferRefusal(const std::string& bytes, std::string reason)
{
  // The text is only built here; the caller throws it. The cases run from the most specific to the
  // least, so the JSON reader's own reason is used just when the bytes are neither empty nor a
  // saved object.
  std::string found;
  if (bytes.empty()) {
    found = "the buffer is empty";
  } else if (bytes.starts_with("ORVC") || bytes.starts_with("ORVN")) {
    // No JSON value begins with a capital O, so these prefixes cannot belong to a valid document,
    // and naming the saved object tells the user more than a syntax error at its first byte.
    found = "it holds a saved object (bytes that save_to_buffer wrote), not hyperparameters";
  } else {
    // The JSON reader names no source for bytes: "<unspecified file>(<line>): <what>".
    const std::string unnamed = "<unspecified file>(";
    if (reason.starts_with(unnamed)) {
      const std::size_t close = reason.find("): ");
      if (close != std::string::npos)
        reason = reason.substr(close + 3) + " at line " + reason.substr(unnamed.size(), close - unnamed.size());
    }
    found = "it is no valid JSON document: " + reason;
  }
  return "PlainModelHyperParams: the buffer holds no saved hyperparameters (a JSON document): " + found +
         ". Give the bytes of a JSON document of hyperparameters, such as the text of a file that load reads "
         "(for example b'{\"trainable\": true}').";
}

using HyperParamsClass = py::class_<PlainModelHyperParams, std::shared_ptr<PlainModelHyperParams>>;

// defCountField adds a read-write property over a count field of a record (FitHyperParams or
// PlainModelHyperParams) whose setter refuses what the record's validate refuses, leaving the
// record unchanged. It takes an int (a float field also a float) and refuses a bool, and an int
// field a float of any kind (numpy.float32 included), with a TypeError naming the setting, the
// value and what to give, in the form of the module's other refusals of a wrong type. A setter
// with a given flag also marks the field as set by the user.
template <typename Class, typename Record, typename Field>
void defCountField(Class& cls, const char* name, Field Record::*field, const char* doc, bool Record::*given = nullptr)
{
  // The lambdas capture the member pointer and the texts by value, since they run long after this
  // function has returned.
  py::cpp_function getter([field](const Record& r) { return r.*field; }, py::is_method(cls));
  // Taken from the Python class, so that one template names either record correctly, for example
  // "FitHyperParams.fit_batch_size".
  const std::string who = std::string(py::str(cls.attr("__name__"))) + "." + name;
  // Used in the TypeError for float and optional fields; for a plain int field countOf writes the
  // message.
  const std::string holds = std::is_same_v<Field, double>               ? "a float (or an int)"
                            : std::is_same_v<Field, std::optional<int>> ? "an int, or None"
                                                                        : "an int";
  // An int beyond the field's type is refused naming the values the record's validation accepts.
  const std::optional<HyperParamsCountBounds> bounds =
      std::is_same_v<Record, FitHyperParams> ? fitHyperParamsCountBounds(name) : plainHyperParamsCountBounds(name);
  // This text serves messages only and checks nothing: the limits themselves are enforced by
  // validate in the setter. With least 0 and most 100 it reads "an int of 0 to 100"; without
  // bounds for the name it gives the range of the C++ int.
  std::string range = bounds ? "an int of " + std::to_string(bounds->least) + " to " + std::to_string(bounds->most)
                             : intRangeText<int>();
  // The validation refuses a sample of no feature.
  if (std::string(name) == "number_of_features" && bounds)
    range = "-1 (not given) or an int of 1 to " + std::to_string(bounds->most);
  // Comes last because a wording supplied with the bounds replaces both texts built above.
  if (bounds && !bounds->used.empty())
    range = bounds->used;
  // read converts the value as the field takes it; an int field goes through the shared count check.
  const auto read = [who, holds, range](const py::object& value) -> Field {
    // Plain int fields take this branch; double and std::optional<int> are not integral types and
    // take the other.
    if constexpr (std::is_integral_v<Field>) {
      // Python's bool is a subclass of int and would pass as 0 or 1, so it is tested by itself,
      // and numpy's bool_, which is not a subclass, separately. For a value that is no Python bool
      // this imports numpy, so the setter needs numpy to be installed.
      const bool isBool =
          PyBool_Check(value.ptr()) || py::isinstance(value, py::module_::import("numpy").attr("bool_"));
      py::detail::make_caster<Field> caster;
      // An integer object that the caster cannot load without conversion is too large or too small
      // for the field: 2**40 does not fit a 32-bit int. It gets the message with the accepted
      // range, while a bool, a float or a string goes on to countOf.
      if (!isBool && !caster.load(value, false) && isIntegerObject(value))
        refuseIntBeyondRange(who, "the value", value, range);
      return countOf<Field>(who, "the value", value);
    } else {
      const bool isBool =
          PyBool_Check(value.ptr()) || py::isinstance(value, py::module_::import("numpy").attr("bool_"));
      // The second argument of load decides what may be converted. For double it is true, so 3
      // becomes 3.0; for an optional int it is false, so 32.0 is refused and not cut to 32. None
      // loads as an empty optional.
      py::detail::make_caster<Field> caster;
      // A float field converts ints and numpy numbers; an optional int takes only ints and __index__.
      const bool loaded = !isBool && caster.load(value, std::is_same_v<Field, double>);
      // Must come before the general refusal below, which would otherwise report an int such as
      // 2**40 as a value of the wrong type.
      if constexpr (std::is_same_v<Field, std::optional<int>>)
        if (!loaded && isIntegerObject(value))
          refuseIntBeyondRange(who, "the value", value, range + ", or None");
      if (!loaded)
        throw py::type_error(who + ": the value is " + describeValue(value) + "; give " + holds);
      return py::detail::cast_op<Field>(std::move(caster));
    }
  };
  // All the steps work on a copy, so an exception from read or validate leaves r as it was.
  // Because validate sees the whole record, the new value is judged together with the values the
  // other fields hold at that moment.
  const auto set = [field, given, read](Record& r, const py::object& value) {
    Record checked = r;
    checked.*field = read(value);
    // The flag is set on the copy too, so a refused value does not count as given. It is set even
    // if the value equals the one already held, and this setter never clears it.
    if (given != nullptr)
      checked.*given = true;
    checked.validate();
    r = std::move(checked);
  };
  // The setter takes a py::object so that a wrong type reaches read and gets its message, instead
  // of pybind11's general one about incompatible arguments.
  cls.def_property(name, getter, py::cpp_function(set, py::is_method(cls), py::arg("value")), doc);
}

// defHyperParamsGeneral defines the general, fitting, logistic and linear regression properties.
void defHyperParamsGeneral(HyperParamsClass& cls)
{
  using H = PlainModelHyperParams;
  // A property made with def_readwrite stores the converted value straight into the field, without
  // the copy and the validate call that defCountField adds.
  cls.def_readwrite("verbose", &H::verbose,
                    "Verbosity of the plain model; with it, PlainModel.create also "
                    "prints which model type accepted the input.");
  cls.def_readwrite("trainable", &H::trainable,
                    "Whether the plain model allows fit: a model made with True "
                    "is in fit mode, with False in predict mode.");
  // The getter uses the aliasing constructor of shared_ptr: the pointer is to the nested record,
  // the ownership is the parent's. The setter copies into that same nested record, so a view read
  // earlier shows the new values. Setting a count through a view validates the nested record
  // alone, not its parent.
  cls.def_property(
      "fit_hyper_params",
      [](const std::shared_ptr<H>& hp) { return std::shared_ptr<FitHyperParams>(hp, &hp->fitHyperParams); },
      [](H& hp, const FitHyperParams& fit) { hp.fitHyperParams = fit; },
      "Hyper-parameters common to most fitting algorithms. Reading gives a view of this record's own "
      "fitting settings; assigning copies the four fields of the given object.");
  cls.def_readwrite("init_random_weights", &H::initRandomWeights,
                    "Initialise the plain model with random weights. PlainModel.create refuses this and the three "
                    "settings below, away from their defaults, where the model draws no random weights (weights "
                    "from a file, for instance, or the trainable linear regression fitted in closed form, "
                    "use_linear_regression_estimator True), naming the setting and the fix.");
  cls.def_readwrite("min_rand_value", &H::minRandValue,
                    "Lower limit of the random values, when init_random_weights is True.");
  cls.def_readwrite("max_rand_value", &H::maxRandValue,
                    "Upper limit of the random values, when init_random_weights is True.");
  cls.def_readwrite("sparse_rate", &H::sparseRate,
                    "When init_random_weights is True, the rate of values set to zero, in [0, 1]: 0 sets none "
                    "to zero; 0.3 sets about 30% to zero and gives the others random values in [min, max).");
  // The property name is also a key: defCountField looks up the bounds by it and compares it to
  // choose the "-1 (not given)" wording. A new name here must be changed there and in the bounds
  // lookup as well.
  defCountField(cls, "number_of_features", &H::numberOfFeatures,
                "Number of features of an input sample; -1 means that the model file determines it. "
                "ValueError below -1 and for 0.");
  cls.def_readwrite("model_subclass", &H::modelSubclass,
                    "A named parameter that selects a specific model type, for instance a specific class of "
                    "neural-network architecture.");
  cls.def_readwrite("logistic_regression_activation", &H::logisticRegressionActivation,
                    "Activation of logistic regression.");
  // The extra flag tells a count the user chose from the default, which the number alone cannot
  // do. Assigning the default value itself therefore still marks the count as given.
  defCountField(cls, "number_of_classes", &H::numberOfClasses,
                "Number of classes; ValueError when negative. Trees and XGBoost take the count from the model "
                "file when this is left unset, and refuse a count set here (2 included) that differs from it.",
                &H::numberOfClassesGiven);
  // True is the setting that the text of init_random_weights describes as fitted in closed form,
  // where no random weights are drawn.
  cls.def_readwrite("use_linear_regression_estimator", &H::useLinearRegressionEstimator);
  cls.def_readwrite("linear_regression_distribution_x", &H::linearRegressionDistributionX,
                    "Distribution type of the X values in linear-regression training.");
  cls.def_readwrite("linear_regression_min_x", &H::linearRegressionMinX,
                    "Minimum of the X values in linear-regression training with a uniform or unknown "
                    "distribution.");
  cls.def_readwrite("linear_regression_max_x", &H::linearRegressionMaxX,
                    "Maximum of the X values in linear-regression training with a uniform or unknown "
                    "distribution.");
  cls.def_readwrite("linear_regression_mean_x", &H::linearRegressionMeanX,
                    "Mean of the X values in linear-regression training with a normal distribution.");
  cls.def_readwrite("linear_regression_std_x", &H::linearRegressionStdX,
                    "Standard deviation of the X values in linear-regression training with a normal "
                    "distribution. For a trainable linear regression fitted in closed form, PlainModel.create "
                    "refuses a distribution that holds no values (a minimum not below the maximum, a bound or mean "
                    "that is not finite, a standard deviation that is not a positive number), naming the field, "
                    "its value and the fix, and fields of the other kind of distribution set to other than "
                    "their defaults (0 and 1), which it would leave unused, naming them and the fix (choose the "
                    "kind that reads them, or leave them unset).");
  defCountField(cls, "inverse_approximation_precision", &H::inverseApproximationPrecision,
                "Approximation precision of the inverse operation of linear regression (its number of "
                "iterations); ValueError when negative.");
  cls.def_readwrite("negate_sigmoid_input", &H::negateSigmoidInput,
                    "Whether the input of the sigmoid activation is negated.");
}

// defHyperParamsFamilies defines the properties of ARIMA, k-means, trees, neural networks and the
// anti-money-laundering model.
void defHyperParamsFamilies(HyperParamsClass& cls)
{
  using H = PlainModelHyperParams;
  defCountField(cls, "p", &H::p, "ARIMA: number of past values that affect the current value.");
  // Each differentiation replaces the series by the differences of its neighbours and shortens it
  // by one: 3, 5, 9 becomes 2, 4 with d = 1, and 2 with d = 2.
  defCountField(cls, "d", &H::d, "ARIMA: number of differentiations.");
  defCountField(cls, "q", &H::q, "ARIMA: number of past errors that affect the current value.");
  // The lower limit does not depend on q: with p = 2 and d = 1 at least 2 + 1 + 1 = 4 previous
  // values are needed.
  defCountField(cls, "num_values_used_for_prediction", &H::numValuesUsedForPrediction,
                "ARIMA: number of previous values of the time series used in prediction; a greater value "
                "gives better precision, compared with a plain ARIMA model, at the cost of a higher "
                "multiplication depth; at least p + d + 1. -1: not given.");
  defCountField(cls, "num_samples", &H::numSamples, "Number of values used for fitting and training; -1: not given.");
  cls.def_readwrite("mu", &H::mu, "The mu coefficient of the ARIMA model.");
  cls.def_readwrite("theta1", &H::theta1, "The theta1 coefficient of the ARIMA model.");
  cls.def_readwrite("varw", &H::varw, "The error variance of the ARIMA model.");
  // To change one coefficient from Python, read the list, change it and assign it back; an append
  // to hp.phi alone changes just the copy.
  cls.def_readwrite("phi", &H::phi, "The phi coefficients of the ARIMA model.");
  defCountField(cls, "num_centers", &H::numCenters, "Number of centres of k-means; -1: not given.");
  cls.def_readwrite("features_scale_target", &H::featuresScaleTarget,
                    "XGBoost and decision trees scale the features and thresholds into the range [0, "
                    "features_scale_target].");
  // With a bin size of 5, a feature value of 12 is taken as 10 and one of 13 as 15, while
  // thresholds of 11 and 14 both become 12.5, the middle of 10 and 15.
  defIntField(cls, "features_bin_size", &H::featuresBinSize,
              "XGBoost and decision trees approximate each feature value by the closest multiple of "
              "features_bin_size and each threshold by the mid-point between its two closest multiples.");
  // Like phi, this is converted as a whole on each read and write, so a changed range has to be
  // assigned back with the full list.
  cls.def_readwrite("feature_ranges", &H::featureRanges,
                    "For each feature, the minimum and maximum supported values, for XGBoost and decision "
                    "trees.");
  defCountField(cls, "grep", &H::gRep,
                "Accuracy of the comparison approximation in XGBoost and decision-tree prediction; a higher "
                "value is more accurate at the cost of deeper and slower computation.");
  defCountField(cls, "frep", &H::fRep,
                "The second accuracy parameter of the same comparison approximation; a higher value is more "
                "accurate at the cost of deeper and slower computation.");
  defCountField(cls, "number_of_cached_nodes", &H::numberOfCachedNodes,
                "Number of nodes shared among trees whose results are cached as an optimisation.");
  cls.def_readwrite("store_thresholds", &H::storeThresholds,
                    "XGBoost and decision trees keep all thresholds of the model on the user side, in "
                    "plaintext: prediction is faster and more accurate, but more (possibly sensitive) data "
                    "stays on the user side, and the user does some additional preprocessing.");
  cls.def_readwrite("round_before_storing_thresholds", &H::roundBeforeStoringThresholds,
                    "When store_thresholds is True, whether the thresholds are scaled and rounded before they "
                    "are stored; close thresholds then count as one, which saves run time and may cost "
                    "accuracy.");
  cls.def_readwrite("model_specified_fixed_batch_size", &H::modelSpecifiedFixedBatchSize,
                    "Whether the batch size specified in the plain neural-network model is fixed: then every "
                    "later prediction must provide exactly that many elements per batch. When False the batch "
                    "size is dynamic, but the network must not change or compute with the batch dimension.");
  defCountField(cls, "num_accounts", &H::numAccounts,
                "Combined number of accounts at all banks, for the anti-money-laundering model.");
  cls.def_readwrite("aml_delta", &H::amlDelta,
                    "Weight of the risk of the other banks when the anti-money-laundering model evaluates the "
                    "risks of the next iteration.");
  // The field is a double, so this goes through the converting branch of defCountField: 3 is
  // accepted as 3.0, and 2.7 is stored as it is although the model then runs 2 iterations. A bool
  // is still refused.
  defCountField(cls, "aml_iterations", &H::amlIterations,
                "Number of iterations of the anti-money-laundering model, a float: the model uses its whole "
                "part. ValueError when negative or NaN.");
  cls.def_readwrite("plain_poly_activation_coeffs_in_encrypted_nn", &H::plainPolyActivationCoeffsInEncryptedNn,
                    "Whether the coefficients of the polynomial activations of an encrypted neural network "
                    "stay in plaintext instead of being encrypted; often faster.");
  cls.def_readwrite("plain_batch_norm_in_encrypted_nn", &H::plainBatchNormInEncryptedNn,
                    "Whether the batch-normalisation constants of an encrypted neural network stay in "
                    "plaintext instead of being encrypted; often faster.");
}

} // namespace

// A class object must exist before its properties are added, since defCountField reads the class's
// __name__ for its messages.
void bindHyperParams(py::module_& m)
{
  // Registered before PlainModelHyperParams, so that pybind11 can write the Python name of this
  // type in the signatures there. The shared_ptr holder is what lets the getter of
  // fit_hyper_params hand out a view that shares ownership. No constructor is bound: Python gets
  // an object by reading that property.
  py::class_<FitHyperParams, std::shared_ptr<FitHyperParams>> fit(
      m, "FitHyperParams", "Hyper-parameters common to most fitting algorithms.");
  // The one optional count: None clears it, 32 sets it, 32.0 raises a TypeError and 0 a
  // ValueError.
  defCountField(fit, "fit_batch_size", &FitHyperParams::fitBatchSize,
                "Size of the batches when training with stochastic gradient descent (None: not set); "
                "ValueError below 1.");
  fit.def_readwrite("learning_rate", &FitHyperParams::learningRate, "Learning rate of training.");
  defCountField(fit, "number_of_iterations", &FitHyperParams::numberOfIterations,
                "Number of iterations (batches) of one epoch of training; ValueError when negative.");
  defCountField(fit, "number_of_epochs", &FitHyperParams::numberOfEpochs,
                "Number of epochs of training; ValueError when negative.");

  HyperParamsClass cls(m, "PlainModelHyperParams", "A record of the hyper-parameters of a plain AI model.");
  cls.def(py::init<>(), "Constructs a record with every default.");
  // The cast picks the overload that takes a file name; the one that takes a parsed JsonWrapper is
  // used by load_from_buffer.
  cls.def("load", py::overload_cast<const std::string&>(&PlainModelHyperParams::load), py::arg("file"), R"doc(
        Reads a JSON document from a file into this record: a key present sets its field, the other
        fields keep their values. A failed load leaves the record unchanged.

        :param file: The file name.
        :type file: str
        :raises RuntimeError: "Failed to open file " and the name, or a document that is not valid.
        :raises ValueError: for an invalid value.
        )doc");
  // Loading has two stages, parsing the bytes and then filling the record. Parsing goes into a
  // local JsonWrapper, so a syntax error is raised before the record is touched.
  cls.def(
      "load_from_buffer",
      [](PlainModelHyperParams& hp, const py::bytes& buffer) {
        std::istringstream in = bytesToInputStream(buffer);
        JsonWrapper jw;
        // The try block covers the parsing only. Were hp.load inside it, a well-formed document
        // with a bad setting would be reported as bytes that hold no JSON.
        try {
          jw.load(in);
        } catch (const std::runtime_error& e) {
          // The original bytes are passed along with the reader's reason, because the refusal
          // looks at how they begin.
          throw std::runtime_error(hyperParamsBufferRefusal(static_cast<std::string>(buffer), e.what()));
        }
        // Exceptions from here reach Python with their own text, and pybind11 turns
        // std::invalid_argument into ValueError and std::runtime_error into RuntimeError.
        hp.load(jw);
      },
      py::arg("buffer"), R"doc(
        Reads a JSON document held in bytes into this record, as load does.

        :param buffer: The document.
        :type buffer: bytes
        :raises RuntimeError: "PlainModelHyperParams: the buffer holds no saved hyperparameters (a JSON
            document): " and what it holds (nothing, a saved object, or text that is no valid JSON and
            where), with the fix.
        :raises ValueError: for an invalid value.
        )doc");
  // Both helpers add properties to the same class object and share no property name, so their
  // order has no effect on the result.
  defHyperParamsGeneral(cls);
  defHyperParamsFamilies(cls);
}

} // namespace orvane::bindings
