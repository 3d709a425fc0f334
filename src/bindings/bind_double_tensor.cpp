// Python binding of the plain tensor of doubles.
#include "bindings/Bindings.h"
#include "bindings/NumpyConversions.h"
#include "math/tensor/DoubleTensor.h"

namespace orvane::bindings {

void bindDoubleTensor(py::module_& m)
{
  py::class_<DoubleTensor>(m, "DoubleTensor", R"doc(
        A thin wrapper over an N-dimensional tensor of doubles.
        Uses the first-order convention.
        )doc")
      .def(py::init([](const DoubleArray& arr) { return numpyToDoubleTensor(arr); }), R"doc(
        Constructs a tensor with the shape and values of a numpy array (or of
        anything numpy can convert to an array of float64).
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
