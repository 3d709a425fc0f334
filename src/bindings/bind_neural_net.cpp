// Python bindings of the neural networks, registered in this order at their place in bindAi: the
// module function set_neural_net_verbosity_level, NeuralNetConfig (no constructor: it is reached
// through a plain network), NeuralNet (an HeModel) and NeuralNetPlain (a PlainModel). Everything
// else they do (creating from model files, compiling, encrypting, predicting, training, saving)
// is inherited from HeModel and PlainModel.
#include "ai/nn/network/NeuralNet.h"
#include "ai/nn/plain/NeuralNetPlain.h"
#include "ai/tc/NeuralNetConfig.h"
#include "bindings/Bindings.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Printable.h"
#include "math/functions/EvalType.h"

#include <pybind11/stl.h>

#include <memory>

namespace orvane::bindings {
namespace {

// Registers the network side of the Python module: a process-wide verbosity setter, the
// configuration record, and the encrypted and plain network classes. bindNeuralNet is the entry
// point and calls bindNeuralNetConfig before it registers the two networks. A configuration is
// obtained from a plain network and edited in place, so settings meant for an encrypted network
// have to be made before that network is built from the plain one. The networks name HeModel and
// PlainModel as base classes, and pybind11 needs both registered before this code runs.
void bindNeuralNetConfig(py::module_& m)
{
  // The shared_ptr holder matches what get_neural_net_config returns, so Python can take a share
  // in the ownership without copying the record. As no py::init is defined, calling
  // NeuralNetConfig() from Python raises TypeError.
  py::class_<NeuralNetConfig, std::shared_ptr<NeuralNetConfig>>(m, "NeuralNetConfig", R"doc(
        Holds the configuration details of a network. It has no constructor: a plain network's
        get_neural_net_config returns the configuration the network holds.
        )doc")
      .def("get_channels_last", &NeuralNetConfig::getChannelsLast, R"doc(
        Returns whether the network and its input follow the channels-last convention.

        :return: True for image data as [rows][cols][channels], False for [channels][rows][cols].
        :rtype: bool
        )doc")
      .def("set_clear_for_physical_padding", &NeuralNetConfig::setClearForPhysicalPadding,
           py::arg("clear_for_physical_padding"), R"doc(
        Sets whether a sliding 2-D layer clears unknown values from its input when clearing is
        needed only to fit the physical padding mode.

        :param clear_for_physical_padding: The setting.
        :type clear_for_physical_padding: bool
        )doc")
      .def("get_clear_for_physical_padding", &NeuralNetConfig::getClearForPhysicalPadding, R"doc(
        Returns whether a sliding 2-D layer clears unknown values from its input when clearing is
        needed only to fit the physical padding mode.

        :rtype: bool
        )doc")
      .def("set_overflow_margin", &NeuralNetConfig::setOverflowMargin, py::arg("overflow_margin"), R"doc(
        Sets the ratio between the highest value an inference over the representative data set
        produces and the actual overflow threshold, meaningful in (0, 1]. Smaller values tune the
        network more strictly (possibly more noise, more room for samples unlike the
        representative set); values near 1 tune for the least noise with little margin. The value
        is stored unchanged.

        :param overflow_margin: The ratio.
        :type overflow_margin: float
        )doc")
      .def("get_overflow_margin", &NeuralNetConfig::getOverflowMargin, R"doc(
        Returns the overflow margin (see set_overflow_margin).

        :rtype: float
        )doc")
      .def(
          "set_normalize_poly_activation",
          [](NeuralNetConfig& c, bool normalizePolyActivation) {
            // The parameter is a plain bool although the getter can return None. pybind11 converts
            // None to False for a bool argument, so passing None stores False and does not bring
            // back the unset state: the getter returns None before the first call and False after
            // it.
            c.setNormalizePolyActivation(normalizePolyActivation);
          },
          py::arg("normalize_poly_activation"), R"doc(
        Sets whether the coefficients of a polynomial activation are normalised so that the leading
        coefficient is one (less multiplication depth, but the sign of the leading coefficient is
        no longer hidden). While unset, the network normalises polynomials of degree 4 or lower
        only. Ignored in encrypted-coefficients mode. Once set, the setting cannot be unset.

        :param normalize_poly_activation: The setting.
        :type normalize_poly_activation: bool
        )doc")
      .def("get_normalize_poly_activation", &NeuralNetConfig::getNormalizePolyActivation, R"doc(
        Returns whether polynomial activations are normalised.

        :return: None while unset, otherwise the setting.
        :rtype: Optional[bool]
        )doc")
      .def(
          "set_poly_activation_eval_type",
          [](NeuralNetConfig& c, EvalType polyActivationEvalType) {
            // The enumeration is taken by value, so None is refused with a TypeError before this
            // body runs. A None read from get_poly_activation_eval_type therefore cannot be passed
            // back, and code that saves and restores the setting has to skip the call in that
            // case.
            c.setPolyActivationEvalType(polyActivationEvalType);
          },
          py::arg("poly_activation_eval_type"), R"doc(
        Sets the polynomial evaluation type of the network's polynomial activation layers. While
        unset, the network evaluates polynomials of degree 5 or more with NUMERICAL_STABILITY.
        Once set, the setting cannot be unset.

        :param poly_activation_eval_type: The evaluation type.
        :type poly_activation_eval_type: EvalType
        )doc")
      .def("get_poly_activation_eval_type", &NeuralNetConfig::getPolyActivationEvalType, R"doc(
        Returns the polynomial evaluation type of the polynomial activation layers.

        :return: None while unset, otherwise the enumeration member.
        :rtype: Optional[EvalType]
        )doc")
      .def("get_extra_low_memory", &NeuralNetConfig::getExtraLowMemory, R"doc(
        Returns whether the computation is adapted to a machine with low memory.

        :rtype: bool
        )doc")
      .def("set_extra_low_memory", &NeuralNetConfig::setExtraLowMemory, py::arg("val"), R"doc(
        Sets whether the computation is adapted to a machine with low memory.

        :param val: The setting.
        :type val: bool
        )doc");
}

} // namespace

// Runs once per module, after the bindings of the two model base classes. If a base is still
// unknown to pybind11, registering the derived class throws and the import of the module fails.
void bindNeuralNet(py::module_& m)
{
  // The level is a static data member of NeuralNetConfig held as an int, not a method, so a lambda
  // does the assignment and the cast from the enumeration. No network object is involved, which is
  // why this is a module function and not a method of a class.
  m.def(
      "set_neural_net_verbosity_level",
      [](Verbosity verbosity) { NeuralNetConfig::verbosity = static_cast<int>(verbosity); }, py::arg("verbosity"),
      R"doc(
        Sets the process-wide level of the messages of network operations: every network, existing
        or later, prints by it. VERBOSITY_NONE (the level at load) prints nothing; higher levels
        print details such as the chain indexes of weight tensors and the memory consumed.

        :param verbosity: The level.
        :type verbosity: Verbosity
        )doc");

  // Comes before NeuralNetPlain because pybind11 writes the signature text when a method is
  // defined. With the record already registered, the help of get_neural_net_config shows the
  // Python class name and not the C++ one.
  bindNeuralNetConfig(m);

  // In keep_alive<1, 2> the number 1 is the network being constructed and 2 is the he argument. In
  // net = NeuralNet(HeContext()) nothing else refers to the context object, so without this policy
  // Python could free it while the network still exists. The holder is a shared_ptr because
  // pybind11 expects a derived class to use the same kind of holder as its base.
  py::class_<NeuralNet, HeModel, std::shared_ptr<NeuralNet>>(m, "NeuralNet", R"doc(
        An encrypted neural network that runs inference and consists of encrypted layers.
        )doc")
      .def(py::init<>(), R"doc(
        Constructs an empty network bound to no context. The encode and encode_encrypt forms that
        take model files and HE run requirements give it a context of its own; every other
        operation that needs a context raises RuntimeError "NeuralNet has no HE context: ...".
        )doc")
      .def(py::init<const HeContext&>(), py::arg("he"), py::keep_alive<1, 2>(), R"doc(
        Constructs an empty network on a context; the network keeps the context alive.

        :param he: The context.
        :type he: HeContext
        )doc");

  // get_neural_net_config uses the aliasing constructor of shared_ptr: the pointer it returns
  // addresses the configuration but counts as an owner of the whole network. After cfg =
  // NeuralNetPlain().get_neural_net_config(), the network has no Python name left, yet cfg remains
  // valid. This is why the lambda takes the shared_ptr and not a plain reference, which would
  // carry no ownership to share. Two calls on one network reach the same record, so a value set
  // through one result is seen through the other.
  py::class_<NeuralNetPlain, PlainModel, std::shared_ptr<NeuralNetPlain>>(m, "NeuralNetPlain", R"doc(
        A plaintext neural network that runs inference and consists of plaintext layers.
        )doc")
      .def(py::init<>(), R"doc(
        Constructs an empty plain network; it is filled through the PlainModel methods (create,
        init, init_from_files).
        )doc")
      .def(
          "get_neural_net_config",
          [](const std::shared_ptr<NeuralNetPlain>& plain) {
            // Shares the network's ownership: the record stays valid while Python holds it.
            return std::shared_ptr<NeuralNetConfig>(plain, &plain->getNeuralNetConfig());
          },
          R"doc(
        Returns the configuration the network holds, not a copy: changes through it change the
        configuration the network uses and later hands to the encrypted network built from it.
        The returned object keeps the network alive.

        :rtype: NeuralNetConfig
        )doc");
}

} // namespace orvane::bindings
