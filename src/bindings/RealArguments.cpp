#include "bindings/RealArguments.h"

#include <string>

namespace orvane::bindings {

bool isComplexValued(py::handle obj)
{
  PyObject* p = obj.ptr();
  if (PyComplex_Check(p))
    return true;
  if (PyFloat_Check(p) || PyLong_Check(p) || PyList_Check(p) || PyTuple_Check(p))
    return false;
  // numpy arrays and numpy scalars carry their element type in "dtype".
  if (!py::hasattr(obj, "dtype"))
    return false;
  try {
    const py::object kind = obj.attr("dtype").attr("kind");
    return py::isinstance<py::str>(kind) && kind.cast<std::string>() == "c";
  } catch (const py::error_already_set&) {
    return false; // not a numpy object: the conversion that follows decides
  }
}

} // namespace orvane::bindings
