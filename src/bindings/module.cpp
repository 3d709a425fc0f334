// Entry point of the extension module _pyorvane_cppwrappers.
//
// PYBIND11_MODULE refuses an interpreter other than the one the module was built for,
// with ImportError "Python version mismatch: module was compiled for Python X.Y, but
// the interpreter version is incompatible: ...", and turns an exception thrown while
// registering into an ImportError.
//
// The registrations run in a fixed order: every Python base class before the classes
// derived from it (Printable, SaveableBasic, Saveable, Tile; HeContext before the
// concrete contexts), and every type that a default value or a signature names before
// the function that names it. The concrete contexts come last.
#include "bindings/Bindings.h"
#include "hebase/utils/Constants.h"
#include "hebase/utils/InternalFlags.h"
#include "hebase/utils/OrvaneVersion.h"

#include <pybind11/pybind11.h>

namespace py = pybind11;
using namespace orvane;
using namespace orvane::bindings;

namespace {

void addNameConstants(py::module_& m)
{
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

} // namespace

PYBIND11_MODULE(_pyorvane_cppwrappers, m)
{
  m.doc() = py::none();
  registerErrorTranslation();
  m.attr("VERSION") = ORVANE_CURRENT_VERSION.getVersionStr();

  // Printing and persistence bases, configuration records.
  bindVerbosity(m);
  bindPrintable(m);
  bindPrintOptions(m);
  bindSaveableBasic(m);
  bindStorageClass(m);
  bindSaveable(m);
  bindBootstrapConfig(m);

  // The HE context and what its signatures name.
  bindPublicFunctions(m);
  bindDeviceType(m);
  bindHeTraits(m);
  // The multi-party configuration, which HeConfigRequirement's accessors take and return.
  bindMultiPartyConfig(m);
  bindHeConfigRequirement(m);
  bindHeContext(m);
  addNameConstants(m);
  m.def("set_parameter", &InternalFlags::setParameter, py::arg("param_name"), py::arg("val"), R"doc(
        Sets a parameter of the library's internal flags.

        :param param_name: The name of the parameter.
        :type param_name: str
        :param val: The value, as text ("true" or "false" for a boolean parameter).
        :type val: str
        :raises ValueError: for an unknown parameter name or an illegal value.
        )doc");

  // Plain tensors, tiles and the tile encoder.
  bindDoubleTensor(m);
  bindTile(m);
  bindPTile(m);
  bindCTile(m);
  // The loaders of contexts and tiles, once CTile exists.
  bindContextLoaders(m);
  bindEncoder(m);

  bindStorages(m);

  // The tile tensors, encrypted data and protocols come before the list of tiles; the
  // function evaluators and the AES classes between the native function evaluator and
  // the 2-D padding; the AI classes after the padding.
  bindTTDim(m);
  bindTTShape(m);
  bindTTRemapOpsClass(m);
  // The tile tensors: the three classes first (each base before its derived class), then their
  // members; the static method of TTRemapOps once CTileTensor exists, so its signature names it;
  // the generic packing configuration before the encoder whose default names it.
  bindTileTensorClasses(m);
  bindTileTensor(m);
  bindCTileTensor(m);
  bindPTileTensor(m);
  bindTTRemapOps(m);
  bindGenericPacking(m);
  bindTTEncoder(m);
  bindEncryptedData(m);
  // The multi-party protocols: the messages first, so the protocols' signatures name them.
  bindProtocolMessages(m);
  bindProtocols(m);
  bindCTileVector(m);
  bindNativeFunctionEvaluator(m);
  bindFunctionEvaluator(m);
  bindTTFunctionEvaluator(m);
  bindNumberConfig(m);
  // The data packing of the model encoders, which the AES classes take.
  bindDataPacking(m);
  // The encrypted AES key and the AES module functions, whose signatures name DataPacking.
  bindAes(m);
  bindPadding2d(m);

  // The AI framework, the model families and the analytics, in their own fixed order.
  bindAi(m);

  // The concrete contexts, after every other class.
  bindSealCkksContext(m);
  bindTrackingContext(m);
  bindMockupContext(m);
  bindDebugContext(m);

  // Over every function registered above.
  installArgumentErrors(m);
}
