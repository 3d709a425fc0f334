// Python bindings of the public-key functionalities and their enumerations.
#include "bindings/BindingUtils.h"
#include "bindings/Bindings.h"
#include "bindings/BytesInputStream.h"
#include "hebase/PublicFunctions.h"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::bindings {

namespace {

// Shared exit of the step checks in wholeRotationSteps. pybind11 turns std::invalid_argument into
// a Python ValueError, and [[noreturn]] lets callers carry on after the call as if the check had
// passed.
[[noreturn]] void refuseStep(const std::string& problem)
{
  throw std::invalid_argument("Invalid PublicFunctions: " + problem);
}

// The rotation steps of an array or sequence, refusing a step that is no whole number or that no
// ring has, which a cast to int32 would have turned silently into another step (1.5 into 1,
// 2^32 + 1 into 1).
std::vector<int> wholeRotationSteps(const py::object& steps)
{
  // asarray gives lists, tuples, scalars and arrays one form, so the dtype kind alone picks the
  // branch below. An empty list becomes a float64 array, takes the 'f' branch with no elements and
  // yields an empty result.
  const py::array arr = py::module_::import("numpy").attr("asarray")(steps);
  const char kind = arr.dtype().kind();
  std::vector<int> res;
  // Range check shared by the branches. The text is passed apart from the number because callers
  // clamp values that do not fit int64, and the message must still show what the user gave.
  const auto take = [&](int64_t step, const std::string& shown) {
    if (!PublicFunctions::rotationStepInRange(step))
      refuseStep(PublicFunctions::rotationStepRangeText(shown) + ": give each step once, within the slot count");
    // Narrowing to int comes only after the range check, since refuseStep does not return.
    res.push_back(static_cast<int>(step));
  };
  if (kind == 'f') {
    // c_style with forcecast yields a contiguous row-major copy where needed, so strided or
    // multi-dimensional input can be read through data() with a flat index.
    const auto vals = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(arr);
    for (py::ssize_t i = 0; i < vals.size(); ++i) {
      const double v = vals.data()[i];
      const std::string shown = py::str(py::float_(v));
      // The finiteness test is needed on its own because infinity equals its own floor. 1.5 is
      // refused here since its floor is 1, while 3.0 passes.
      if (!std::isfinite(v) || v != std::floor(v))
        refuseStep("the rotation step " + shown + " is not a whole number: give whole-number steps");
      // Casting a double beyond the int64 range is undefined behaviour, so larger magnitudes of
      // either sign are replaced by the int64 maximum, which the range check then refuses. Small
      // values print as integers, so 70000.0 is shown as 70000.
      const bool small = std::fabs(v) < 0x1p62;
      take(small ? static_cast<int64_t>(v) : std::numeric_limits<int64_t>::max(),
           small ? std::to_string(static_cast<int64_t>(v)) : shown);
    }
  } else if (kind == 'u') {
    const auto vals = py::array_t<uint64_t, py::array::c_style | py::array::forcecast>::ensure(arr);
    for (py::ssize_t i = 0; i < vals.size(); ++i) {
      const uint64_t v = vals.data()[i];
      // A plain cast would wrap: 2^64 - 1 would become -1 and could pass as a real step. Clamping
      // keeps it out of range.
      take(v > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                             : static_cast<int64_t>(v),
           std::to_string(v));
    }
  } else if (kind == 'i' || kind == 'b') {
    // Booleans share this branch, so True counts as step 1 and False as step 0.
    const auto vals = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(arr);
    for (py::ssize_t i = 0; i < vals.size(); ++i)
      take(vals.data()[i], std::to_string(vals.data()[i]));
  } else {
    // Strings, complex numbers and object arrays end here, including Python integers too large for
    // any 64-bit dtype, which numpy stores as objects. Python sees a TypeError, not a ValueError.
    throw py::type_error("PublicFunctions.set_rotation_steps: the rotation steps are " +
                         std::string(py::str(arr.dtype())) +
                         " values, where steps are whole numbers: give an int array such as numpy.array([1, 2])");
  }
  return res;
}

} // namespace

void bindPublicFunctions(py::module_& m)
{
  // The enumerations are registered before the class so that pybind11 can write their Python names
  // into the signatures of the properties that use them.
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

  // pybind11 requires the base SaveableBasic to be registered already when this line runs,
  // otherwise importing the module fails.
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
          [](PublicFunctions& pf, const py::object& steps) {
            // The steps' own rules (each once, within the slot count) apply now, so that nothing is
            // set that would not load back; whether rotate allows steps is checked where they are used.
            PublicFunctions checked;
            // A non-empty step set goes only with CUSTOM_ROTATIONS, so the scratch object takes
            // that type whatever pf.rotate holds.
            checked.rotate = CUSTOM_ROTATIONS;
            checked.rotationSteps = wholeRotationSteps(steps);
            // wholeRotationSteps looks at each step alone, so a repeat such as [3, 3] gets through
            // it and is left to this call. A throw here or in the conversion leaves pf unchanged.
            checked.validate();
            // Replaces the earlier steps rather than adding to them, and leaves pf.rotate as it
            // was, so the caller sets that separately.
            pf.rotationSteps = std::move(checked.rotationSteps);
          },
          py::arg("rotation_steps"), R"doc(
        Sets the rotation offsets that can be performed in one step. A non-empty
        set is supported only when rotate is CUSTOM_ROTATIONS.

        :param rotation_steps: The rotation offsets.
        :type rotation_steps: numpy.ndarray of int32
        :raises ValueError: "Invalid PublicFunctions: the rotation step <s> is listed twice: give each
            step once, within the slot count", "... is out of range: a step lies strictly between
            -65536 and 65536: ..." for a step no ring has, or "Invalid PublicFunctions: the rotation
            step <s> is not a whole number: give whole-number steps".
        )doc")
      .def(
          "get_rotation_steps",
          [](const PublicFunctions& pf) {
            // A new array is filled on each call, so editing it in Python does not change the
            // object; new steps have to go through set_rotation_steps and its checks.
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
