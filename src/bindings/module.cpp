// Entry point of the extension module _pyorvane_cppwrappers.
//
// PYBIND11_MODULE refuses an interpreter other than the one the module was
// built for, with ImportError "Python version mismatch: module was compiled
// for Python X.Y, but the interpreter version is incompatible: ...".
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(_pyorvane_cppwrappers, m)
{
  m.doc() = py::none();
  m.attr("VERSION") = "1.5.4.0";
  m.attr("SEAL_LIBRARY_NAME") = "SEAL";
  m.attr("HEAAN_LIBRARY_NAME") = "HEaaN";
  m.attr("OPENFHE_LIBRARY_NAME") = "OpenFHE";
  m.attr("PALISADE_LIBRARY_NAME") = "PALISADE";
  m.attr("LATTIGO_LIBRARY_NAME") = "Lattigo";
  m.attr("MOCKUP_LIBRARY_NAME") = "Mockup";
  m.attr("EMPTY_LIBRARY_NAME") = "Empty";
  m.attr("CKKS_SCHEME_NAME") = "CKKS";
  m.attr("TFHE_SCHEME_NAME") = "TFHE";
  m.attr("BGV_SCHEME_NAME") = "BGV";
  m.attr("MOCKUP_SCHEME_NAME") = "Mockup";
  m.attr("EMPTY_SCHEME_NAME") = "Empty";
}
