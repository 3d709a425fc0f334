// Python bindings of the print levels and the printing base class.
#include "bindings/Bindings.h"
#include "hebase/utils/Printable.h"

#include <memory>

namespace orvane::bindings {

void bindVerbosity(py::module_& m)
{
  py::enum_<Verbosity>(m, "Verbosity", "Verbosity levels.")
      .value("VERBOSITY_NONE", VERBOSITY_NONE)
      .value("VERBOSITY_LOW", VERBOSITY_LOW)
      .value("VERBOSITY_REGULAR", VERBOSITY_REGULAR)
      .value("VERBOSITY_DETAILED", VERBOSITY_DETAILED)
      .value("VERBOSITY_EXTRA_DETAILED", VERBOSITY_EXTRA_DETAILED)
      .export_values();
}

void bindPrintable(py::module_& m)
{
  py::class_<Printable, std::shared_ptr<Printable>>(m, "Printable")
      .def("to_string", &Printable::toString, py::arg("verbosity") = VERBOSITY_REGULAR, R"doc(
        Convert object to string.

        :param verbosity: Verbosity level (default=VERBOSITY_REGULAR)
        :type verbosity: Verbosity
        )doc")
      .def("__repr__", [](const Printable& p) { return p.toString(VERBOSITY_REGULAR); });
}

} // namespace orvane::bindings
