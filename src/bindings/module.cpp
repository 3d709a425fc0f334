// Entry point of the extension module _pyorvane_cppwrappers.
//
// PYBIND11_MODULE refuses an interpreter other than the one the module was
// built for, with ImportError "Python version mismatch: module was compiled
// for Python X.Y, but the interpreter version is incompatible: ...".
#include <pybind11/pybind11.h>

#include "hebase/utils/Constants.h"
#include "hebase/utils/OrvaneVersion.h"

namespace py = pybind11;
using namespace orvane;

PYBIND11_MODULE(_pyorvane_cppwrappers, m)
{
  m.doc() = py::none();
  m.attr("VERSION") = ORVANE_CURRENT_VERSION.getVersionStr();
  m.attr("SEAL_LIBRARY_NAME") = SEAL_LIBRARY_NAME;
  m.attr("HEAAN_LIBRARY_NAME") = HEAAN_LIBRARY_NAME;
  m.attr("OPENFHE_LIBRARY_NAME") = OPENFHE_LIBRARY_NAME;
  m.attr("PALISADE_LIBRARY_NAME") = PALISADE_LIBRARY_NAME;
  m.attr("LATTIGO_LIBRARY_NAME") = LATTIGO_LIBRARY_NAME;
  m.attr("MOCKUP_LIBRARY_NAME") = MOCKUP_LIBRARY_NAME;
  m.attr("EMPTY_LIBRARY_NAME") = EMPTY_LIBRARY_NAME;
  m.attr("CKKS_SCHEME_NAME") = CKKS_SCHEME_NAME;
  m.attr("TFHE_SCHEME_NAME") = TFHE_SCHEME_NAME;
  m.attr("BGV_SCHEME_NAME") = BGV_SCHEME_NAME;
  m.attr("MOCKUP_SCHEME_NAME") = MOCKUP_SCHEME_NAME;
  m.attr("EMPTY_SCHEME_NAME") = EMPTY_SCHEME_NAME;
}
