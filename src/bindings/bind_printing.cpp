// Python bindings of the print levels and the printing base class.
#include "ai/completely_random_forest/CrfPlain.h"
#include "ai/model/PlainModel.h"
#include "bindings/Bindings.h"
#include "hebase/utils/Printable.h"

#include <memory>
#include <string>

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

namespace {

// printedText returns the print of self: for a plain model that holds no model yet (whose own print
// refuses it, or prints nothing), a line that says so and how to get one, so that a print never
// raises.
std::string printedText(const Printable& p, Verbosity verbosity)
{
  std::string empty;
  if (const auto* model = dynamic_cast<const PlainModel*>(&p); model != nullptr && !model->isInitialized())
    empty = model->getClassName() + " holding no model yet: create one with PlainModel.create, or call init or "
                                    "init_from_files";
  else if (const auto* forest = dynamic_cast<const CrfPlain*>(&p); forest != nullptr && forest->getTrees().empty())
    empty = forest->getClassNameImpl() + " holding no model yet: get one from Crf.decrypt_decode, or load a saved "
                                         "one with load_from_file or load_from_buffer";
  if (empty.empty())
    return p.toString(verbosity);
  return verbosity == VERBOSITY_NONE ? "" : empty;
}

} // namespace

void bindPrintable(py::module_& m)
{
  py::class_<Printable, std::shared_ptr<Printable>>(m, "Printable")
      .def("to_string", &printedText, py::arg("verbosity") = VERBOSITY_REGULAR, R"doc(
        Convert object to string.

        :param verbosity: Verbosity level (default=VERBOSITY_REGULAR)
        :type verbosity: Verbosity
        )doc")
      .def("__repr__", [](const Printable& p) { return printedText(p, VERBOSITY_REGULAR); });
}

} // namespace orvane::bindings
