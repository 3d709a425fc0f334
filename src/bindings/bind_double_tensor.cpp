// Python binding of the plain tensor of doubles.
#include "bindings/Bindings.h"
#include "bindings/NumpyConversions.h"
#include "math/tensor/DoubleTensor.h"

namespace orvane::bindings {
namespace {

// TensorValuesArg is the constructor's argument as Python gave it, shown in signatures as a float64
// array; tensorFromValues converts it.
struct TensorValuesArg
{
  py::object values;
};

} // namespace
} // namespace orvane::bindings

namespace pybind11::detail {

template <>
struct type_caster<orvane::bindings::TensorValuesArg>
{
  PYBIND11_TYPE_CASTER(orvane::bindings::TensorValuesArg, const_name("numpy.ndarray[numpy.float64]"));

  bool load(handle src, bool)
  {
    value.values = reinterpret_borrow<object>(src);
    return true;
  }
};

} // namespace pybind11::detail

namespace orvane::bindings {

namespace {

// tensorFromValues converts the constructor's argument like a float64 array argument (complex
// values, masked entries, dates and text are refused, not misread).
DoubleTensor tensorFromValues(const TensorValuesArg& arg)
{
  const py::object& values = arg.values;
  py::detail::make_caster<DoubleArray> caster;
  if (!caster.load(values, true))
    throw py::type_error("DoubleTensor(): the argument cannot be converted to an array of float64");
  return numpyToDoubleTensor(py::detail::cast_op<DoubleArray&>(caster));
}

} // namespace

void bindDoubleTensor(py::module_& m)
{
  py::class_<DoubleTensor>(m, "DoubleTensor", R"doc(
        A thin wrapper over an N-dimensional tensor of doubles.
        Uses the first-order convention.
        )doc")
      .def(py::init(&tensorFromValues), R"doc(
        Constructs a tensor with the shape and values of a numpy array (or of
        anything numpy can convert to an array of float64).

        :raises ValueError: for complex values (their imaginary parts would be lost).
        :raises TypeError: for an argument numpy cannot turn into an array of float64.
        )doc")
      .def("to_numpy", &doubleTensorToNumpy, R"doc(
        Converts a DoubleTensor to a numpy array.
        )doc")
      .def("add_scalar", &DoubleTensor::addScalar, py::arg("val"), R"doc(
        Adds given scalar to all elements.

        :param val: the scalar to add.
        :type val: double
        )doc")
      .def("assert_equals", &DoubleTensor::assertEquals, py::arg("other"), py::arg("title"), py::arg("eps") = 1e-5,
           py::arg("relative") = false, R"doc(
        Verifies this tensor equals other tensor. Returns the mean squared
        error (MSE).

        :param other: The tensor to verify equality to.
        :type other: DoubleTensor
        :param title: A title printed when the assertion fails.
        :type title: str
        :param eps: The largest allowed difference per slot (default 1e-5).
        :type eps: float
        :param relative: Compare by relative difference (default false).
        :type relative: bool
        :rtype: float
        :raises ValueError: if the shapes differ.
        :raises RuntimeError: if an element pair differs by more than eps.
        )doc");
}

} // namespace orvane::bindings
