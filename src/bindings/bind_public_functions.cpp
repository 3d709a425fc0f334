// Python bindings of the public-key functionalities and their enumerations.
#include "bindings/BindingUtils.h"
#include "bindings/Bindings.h"
#include "bindings/BytesInputStream.h"
#include "hebase/PublicFunctions.h"

#include <pybind11/numpy.h>

#include <memory>

namespace orvane::bindings {

void bindPublicFunctions(py::module_& m)
{
  py::enum_<RotationSetType>(m, "RotationSetType", R"doc(
        The set of rotations an HE context supports.
        )doc")
      .value("NO_ROTATIONS", NO_ROTATIONS, "Rotations are not supported.")
      .value("DEFAULT_ROTATIONS", DEFAULT_ROTATIONS, "The default rotation set of the context is supported.")
      .value("CUSTOM_ROTATIONS", CUSTOM_ROTATIONS, "A user-specified rotation set is supported.");

  py::enum_<ConjugationSupport> conj(m, "ConjugationSupport", R"doc(
        Whether the public keys of an HE context support conjugation.
        )doc");
  conj.value("FALSE", ConjugationSupport::FALSE, "Conjugation is not supported.")
      .value("DEFAULT", ConjugationSupport::DEFAULT, "Conjugation support follows the default of the library in use.")
      .value("TRUE", ConjugationSupport::TRUE, "Conjugation is supported.");
  makeEnumComparableWithInt(conj);

  using IntArray = py::array_t<int32_t, py::array::c_style | py::array::forcecast>;
  py::class_<PublicFunctions, SaveableBasic, std::shared_ptr<PublicFunctions>> cls(m, "PublicFunctions", R"doc(
        The functionalities that the public keys of an HE context should support:
        encryption, relinearization, rotations and conjugation.
        )doc");
  defPlainLoadFromBuffer(cls);
  cls.def(py::init<>(), R"doc(
        Constructs an object with support for the default functionalities.
        )doc")
      .def_readwrite("encrypt", &PublicFunctions::encrypt, R"doc(
        Whether the public keys support encryption.
        )doc")
      .def_readwrite("relinearize", &PublicFunctions::relinearize, R"doc(
        Whether the public keys support relinearization.
        )doc")
      .def_readwrite("rotate", &PublicFunctions::rotate, R"doc(
        The type of the supported rotation set.
        )doc")
      .def_readwrite("conjugate", &PublicFunctions::conjugate, R"doc(
        Whether the public keys support conjugation.
        )doc")
      .def(
          "set_rotation_steps",
          [](PublicFunctions& pf, const IntArray& steps) {
            // The steps' own rules (each once, within the slot count) apply now, so that nothing is
            // set that would not load back; whether rotate allows steps is checked where they are used.
            PublicFunctions checked;
            checked.rotate = CUSTOM_ROTATIONS;
            checked.rotationSteps.assign(steps.data(), steps.data() + steps.size());
            checked.validate();
            pf.rotationSteps = std::move(checked.rotationSteps);
          },
          py::arg("rotation_steps"), R"doc(
        Sets the rotation offsets that can be performed in one step. A non-empty
        set is supported only when rotate is CUSTOM_ROTATIONS.

        :param rotation_steps: The rotation offsets.
        :type rotation_steps: numpy.ndarray of int32
        :raises ValueError: "Invalid PublicFunctions: the rotation step <s> is listed twice: give each
            step once, within the slot count", or "... is out of range: a step lies strictly between
            -1048576 and 1048576: ..." for a step no ring has.
        )doc")
      .def(
          "get_rotation_steps",
          [](const PublicFunctions& pf) {
            py::array_t<int32_t> res(static_cast<py::ssize_t>(pf.rotationSteps.size()));
            std::copy(pf.rotationSteps.begin(), pf.rotationSteps.end(), res.mutable_data());
            return res;
          },
          R"doc(
        Returns the rotation offsets that can be performed in one step;
        meaningful when rotate is CUSTOM_ROTATIONS.

        :rtype: numpy.ndarray of int32
        )doc")
      .def("clear", &PublicFunctions::clear, R"doc(
        Turns off support for all functionalities.
        )doc");
}

} // namespace orvane::bindings
