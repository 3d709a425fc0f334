// Python binding of PlainModel, the base of every unencrypted model. bindAi creates the class empty
// (PlainModel and HeModel name each other); bindPlainModel registers the hyper-parameter records
// and then completes it.
//
// Arguments: buffers are a list of bytes objects (bytearray, memoryview and str are refused, every
// element is checked before any stream is made), file names a list of str, inputs a list of arrays
// that numpy can force-cast to float64 (each copied once). Results come back as new arrays, and
// models as the Python class of their own type.
#include "ai/metadata/PlainTensorMetadata.h"
#include "ai/model/HeModel.h"
#include "ai/model/PlainModel.h"
#include "ai/model/PlainModelHyperParams.h"
#include "bindings/BindingUtils.h"
#include "bindings/Bindings.h"
#include "bindings/NumpyConversions.h"
#include "hebase/HeContext.h"

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::bindings {
namespace {

using PlainModelClass = py::class_<PlainModel, Printable, std::shared_ptr<PlainModel>>;

// defPlainModelInit defines the first two create overloads, init and init_from_files.
void defPlainModelInit(PlainModelClass& cls)
{
  // The first of three overloads named create, which differ in their number of arguments: one for
  // hyper-parameters alone, two with files, three with buffers and files. pybind11 tries them in
  // the order of registration and takes the first that fits. C++ returns a pointer to the base
  // class, and pybind11 looks up the dynamic type to choose the Python class, so a concrete model
  // type has to be registered for its own methods to be visible.
  cls.def_static(
      "create", [](const PlainModelHyperParams& hp) { return PlainModel::create(hp); }, py::arg("hyper_params"),
      R"doc(
        Creates a plain model from hyper-parameters alone, trying every supported model type.

        :param hyper_params: The hyper-parameters.
        :type hyper_params: PlainModelHyperParams
        :return: the model, as the Python class of its own type.
        :rtype: PlainModel
        :raises RuntimeError: "The provided parameters are not a valid representation of any
                              supported model type." followed by each type's reason, or "Conflict:
                              the provided parameters are a valid representation of more than one
                              supported model type. ..." when several types accept them.
        )doc");
  // The elements are taken as std::filesystem::path so that str, bytes and os.PathLike objects
  // such as pathlib.Path all convert, and pathTexts then turns them into the text form that
  // PlainModel::create expects. A single string in place of the list is refused, because the
  // sequence caster of pybind11 does not split a str into elements.
  cls.def_static(
      "create",
      [](const PlainModelHyperParams& hp, const std::vector<std::filesystem::path>& files) {
        return PlainModel::create(hp, pathTexts(files));
      },
      py::arg("hyper_params"), py::arg("files"), R"doc(
        Creates a plain model from hyper-parameters and files (model, weights, data), trying the
        supported model types that read files of these kinds: the extension tells the kind (.onnx
        a network; .json a decision tree, an XGBoost model, a network architecture or regression
        weights, told apart by their keys; .csv k-means centroids or transfers; .h5 weights). When
        none accepts, only their reasons are shown, and the reason of the type whose keys a JSON
        document holds alone.

        :param hyper_params: The hyper-parameters.
        :type hyper_params: PlainModelHyperParams
        :param files: The file names.
        :type files: List[str, bytes or os.PathLike]
        :rtype: PlainModel
        :raises RuntimeError: as the first form, and when a file cannot be opened.
        )doc");
  // Works on a model whose type is already chosen, while create finds the type itself. The lists
  // are matched by position: with buffers [a, b] and files ["net.json", "net.h5"], a is read as
  // JSON and b as weights. A buffer element that is not a bytes object fails during argument
  // conversion, before the model is touched. The names are plain strings here, so a pathlib.Path
  // is not accepted as it is by the forms that open files.
  cls.def(
      "init",
      [](PlainModel& model, const PlainModelHyperParams& hp, const std::vector<py::bytes>& buffers,
         const std::vector<std::string>& files) { model.init(hp, bytesListToInputStreams(buffers), files); },
      py::arg("hyper_params"), py::arg("buffers"), py::arg("files"), R"doc(
        Initialises this empty model of a concrete type from buffers. The i-th file name belongs to
        the i-th buffer and tells its kind by its extension.

        :param hyper_params: The hyper-parameters.
        :type hyper_params: PlainModelHyperParams
        :param buffers: The contents.
        :type buffers: List[bytes]
        :param files: The file names of the contents.
        :type files: List[str]
        :raises RuntimeError: " has already been initialized" after the class name; "Plain model
                              initialization: the same number of streams and files is expected,
                              ..." for lists of different lengths; the model's reading errors.
        )doc");
  // A separate name and not a second form of init, so a call always says whether the content comes
  // from memory or from disk. As with init, the model must still be empty; a second initialisation
  // raises and does not replace the first.
  cls.def(
      "init_from_files",
      [](PlainModel& model, const PlainModelHyperParams& hp, const std::vector<std::filesystem::path>& files) {
        model.initFromFiles(hp, pathTexts(files));
      },
      py::arg("hyper_params"), py::arg("files"), R"doc(
        Initialises this empty model of a concrete type from files.

        :param hyper_params: The hyper-parameters.
        :type hyper_params: PlainModelHyperParams
        :param files: The file names.
        :type files: List[str, bytes or os.PathLike]
        :raises RuntimeError: " has already been initialized" after the class name; "Failed to open
                              file " and the name; the model's reading errors, the path of the
                              file first ("<path>: ...") unless they name it.
        )doc");
  // The three-argument form of create. The file names matter even when the content is in memory,
  // because their extensions decide which model types are tried. With no buffers the names become
  // real paths: create(hp, [], ["net.onnx"]) opens net.onnx, while create(hp, [data],
  // ["net.onnx"]) only takes the kind from the name.
  cls.def_static(
      "create",
      [](const PlainModelHyperParams& hp, const std::vector<py::bytes>& buffers,
         const std::vector<std::string>& files) {
        return PlainModel::create(hp, bytesListToInputStreams(buffers), files);
      },
      py::arg("hyper_params"), py::arg("buffers"), py::arg("files"), R"doc(
        Creates a plain model from hyper-parameters and buffers, trying the supported model types
        that read these kinds of content, as the form with files does; the i-th file name belongs
        to the i-th buffer and tells its kind. With an empty buffer list the named files are read
        from disk.

        :param hyper_params: The hyper-parameters.
        :type hyper_params: PlainModelHyperParams
        :param buffers: The contents.
        :type buffers: List[bytes]
        :param files: The file names of the contents.
        :type files: List[str]
        :rtype: PlainModel
        :raises RuntimeError: as the first form.
        )doc");
}

// defPlainModelUse defines prediction, training and the accessors.
void defPlainModelUse(PlainModelClass& cls)
{
  // Data passes through three steps: pybind11 casts each input to a float64 array,
  // modelInputsToDoubleTensors turns the arrays into tensors, and the tensors that predict returns
  // become new numpy arrays. The text "PlainModel.predict" is given to the input conversion so
  // that its errors name the Python method the user called. The model is taken as const, so a
  // prediction goes through its read-only interface.
  cls.def(
      "predict",
      [](const PlainModel& model, const std::vector<DoubleArray>& inputs) {
        return doubleTensorsToNumpyList(model.predict(modelInputsToDoubleTensors(inputs, "PlainModel.predict")));
      },
      py::arg("inputs"), R"doc(
        Runs inference.

        :param inputs: One array per model input.
        :type inputs: List[numpy.ndarray[numpy.float64]]
        :return: the predictions, one new array per model output.
        :rtype: List[numpy.ndarray[numpy.float64]]
        :raises RuntimeError: for a model that is not initialised, or inputs of the wrong number or
                              shape.
        :raises ValueError: for an input that holds no sample (shape (0, features)).
        )doc");
  // Converts its inputs in the same way as predict but changes the model and returns None. The
  // inputs include the labels where the model type needs them, and samples and labels must agree
  // in number: 100 rows of x call for 100 labels in y. The model has to be in fit mode, which
  // is_fit_mode tells beforehand.
  cls.def(
      "fit",
      [](PlainModel& model, const std::vector<DoubleArray>& inputs) {
        model.fit(modelInputsToDoubleTensors(inputs, "PlainModel.fit"));
      },
      py::arg("inputs"), R"doc(
        Trains the model.

        :param inputs: The training inputs.
        :type inputs: List[numpy.ndarray[numpy.float64]]
        :raises RuntimeError: for a model in predict mode, or inputs of the wrong number.
        :raises ValueError: for an input that holds no sample, inputs of the wrong shape, labels
                            y in another number than the samples x, or a value of x or y that
                            is not finite (NaN or infinite).
        )doc");
  // Decides which of predict and fit can be called and which inputs
  // get_inputs_plain_tensor_metadata describes. An uninitialised model has no mode yet, so it
  // raises and does not answer False.
  cls.def("is_fit_mode", &PlainModel::isFitMode, R"doc(
        Returns True when the model is in fit-only mode, False when it is in predict-only mode.

        :rtype: bool
        :raises RuntimeError: for a model that is not initialised.
        )doc");
  cls.def("is_verbose", &PlainModel::isVerbose, R"doc(
        Returns whether the model's verbosity is on.

        :rtype: bool
        :raises RuntimeError: for a model that is not initialised.
        )doc");
  // The signature names HeModel and HeContext, so its help text shows their Python names only when
  // both are registered before bindPlainModel runs. The returned model is empty: it matches this
  // model in type but does not hold its weights yet.
  cls.def("get_empty_he_model", &PlainModel::getEmptyHeModel, py::arg("he_context"), R"doc(
        Returns an empty encrypted model of the type that corresponds to this plain model, on a
        context. The encrypted model keeps the context alive.

        :param he_context: The context.
        :type he_context: HeContext
        :rtype: HeModel
        )doc");
  // Reports only through the exception and returns None on success, so it is called as a statement
  // and not used as a condition.
  cls.def("validate_init", &PlainModel::validateInit, R"doc(
        Raises unless the model has been initialised.

        :raises RuntimeError: " has not been initialized yet" after the class name.
        )doc");
  // The copy is made explicitly in the lambda, so it does not depend on a return value policy of
  // pybind11. To use changed values, a script edits the copy and passes it to create or to init of
  // a new model.
  cls.def(
      "get_hyper_params", [](const PlainModel& model) { return PlainModelHyperParams(model.getHyperParams()); },
      R"doc(
        Returns a copy of the model's hyper-parameters; changing it does not change the model.

        :rtype: PlainModelHyperParams
        :raises RuntimeError: for a model that is not initialised.
        )doc");
  // The order of the entries is the order in which predict or fit expects its arrays, so a caller
  // can check input i against entry i before the call.
  cls.def("get_inputs_plain_tensor_metadata", &PlainModel::getInputsPlainTensorMetadata, R"doc(
        Returns the shape and batch dimension of each model input, in input order: of the inputs of
        predict in predict mode, of those of fit in fit mode.

        :rtype: List[PlainTensorMetadata]
        )doc");
  // Neither verbose nor eps has a default, so each call states its own tolerance.
  cls.def("compare_weights", &PlainModel::compareWeights, py::arg("plain"), py::arg("verbose"), py::arg("eps"), R"doc(
        Compares the weights of this model with those of another, with a tolerance.

        :param plain: The other model.
        :type plain: PlainModel
        :param verbose: Whether to print details.
        :type verbose: bool
        :param eps: The tolerance.
        :type eps: float
        :raises RuntimeError: "<class>.compare_weights: this model has no trained weights to
                              compare; ..." for a model type that cannot compare (only
                              AmlPlain and NeuralNetPlain can).
        :raises ValueError: "PlainModel.compare_weights: ..." for two networks of different
                            architectures (the number of layers, a layer's kind, or its weight
                            tensors), naming what differs, or a network and another kind of model.
        )doc");
}

} // namespace

// Completes a class that already exists on the module and raises AttributeError if PlainModel has
// not been created there. Until this has run, Python sees PlainModel without its methods.
void bindPlainModel(py::module_& m)
{
  // Has to come first because create, init and get_hyper_params name PlainModelHyperParams in
  // their signatures, and pybind11 writes that text when each method is defined.
  bindHyperParams(m);
  // Wraps the class created earlier, since registering PlainModel a second time would throw. The
  // cast is unchecked, so the base class and the holder in PlainModelClass must be the same as
  // where the class was created.
  auto cls = py::reinterpret_borrow<PlainModelClass>(m.attr("PlainModel"));
  // The class text is set here because the class object already exists, so there is no constructor
  // call of py::class_ to pass it to.
  cls.doc() = "A plaintext representation of an ML model.";
  // The order of the definitions inside this call fixes the order in which the forms of create are
  // tried and listed in the help text.
  defPlainModelInit(cls);
  defPlainModelUse(cls);
}

} // namespace orvane::bindings
