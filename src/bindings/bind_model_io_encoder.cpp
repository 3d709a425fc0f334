// Python binding of ModelIoEncoder, the client side of an encrypted model, and of DataPacking, the
// opaque result of its get_data_packing. Encoders keep their context alive, as the library's
// encoders do; an encoder made from a context holds nothing to encode with until a saved encoder
// is loaded into it, and refuses until then. The constructor from a model is added once the class
// HeModel exists (bindModelIoEncoderFromModel), so that its signature names it.
#include "ai/io/ModelIoEncoder.h"
#include "ai/model/HeModel.h"
#include "bindings/BindingUtils.h"
#include "bindings/Bindings.h"
#include "bindings/NumpyConversions.h"
#include "hebase/HeContext.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/DataPacking.h"
#include "math/tile/EncryptedData.h"

#include <pybind11/stl.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace orvane::bindings {
namespace {

using ModelIoEncoderClass = py::class_<ModelIoEncoder, Saveable, std::shared_ptr<ModelIoEncoder>>;

// decodedToNumpyList returns a new array for each decoded output, in order.
py::list decodedToNumpyList(const std::vector<std::shared_ptr<DoubleTensor>>& tensors)
{
  // The range constructor converts each pointer to one to const, which a vector as a whole does
  // not do implicitly. Tensors are shared, not copied, by this step, and an empty vector gives an
  // empty list.
  return doubleTensorsToNumpyList(std::vector<std::shared_ptr<const DoubleTensor>>(tensors.begin(), tensors.end()));
}

// defModelIoEncoderEncoding defines the constructors and the encoding side.
void defModelIoEncoderEncoding(ModelIoEncoderClass& cls)
{
  // The factory returns the std::shared_ptr that the class declares as its holder, so Python takes
  // over that very object. A second constructor, from a model, joins this one later, and pybind11
  // picks between them by the argument's type.
  cls.def(py::init([](const HeContext& he) { return std::make_shared<ModelIoEncoder>(he); }), py::arg("he"), R"doc(
        An empty encoder on the context, to be filled by loading a saved encoder into it
        (load_from_buffer, load_from_file).

        :param he: The context.
        :type he: HeContext
        )doc");
  // res is changed in place and nothing is returned. If it already holds 2 batches, 16 samples at
  // batch size 8 bring it to 4, and predictions made from it cover the old samples as well.
  cls.def(
      "encode_encrypt",
      [](const ModelIoEncoder& encoder, EncryptedData& res, const std::vector<DoubleArray>& inputs) {
        // Compares addresses, not settings: two contexts configured alike are still different
        // objects and are refused, and so is a reloaded copy of the same context. Testing this
        // first spares the conversion of the inputs and leaves res unchanged.
        if (&res.getHeContext() != &encoder.getHeContext())
          throw py::value_error("ModelIoEncoder.encode_encrypt: res belongs to another context than the encoder's "
                                "model: give an EncryptedData of the model's context (the same HeContext object the "
                                "model was created on)");
        // The arguments are evaluated before the call, so an input that cannot be converted raises
        // while res is still untouched. The method name is passed along for the error messages.
        encoder.encodeEncrypt(res, modelInputsToDoubleTensors(inputs, "ModelIoEncoder.encode_encrypt"));
      },
      py::arg("res"), py::arg("inputs"), R"doc(
        Encodes and encrypts plaintext inputs, one array per model input holding any number of
        samples, and adds them to res in batches of the model's batch size. The batches are appended
        after those res already holds (it is not cleared): give a new empty EncryptedData to hold
        these inputs alone.

        Every value to encrypt must be finite and of magnitude below 2^p, p the context's
        integer_part_precision: a value beyond it would decrypt to garbage. The check is the same
        on every backend and applies to the values as encrypted (after the model's own scaling or
        mapping); what the model computes from them must stay within the bound too. Some families
        bound it from what they know in the clear: k-means its squared distances, ARIMA every
        value of the forecast (replayed from the coefficients and the window), and a logistic
        regression in fit mode the scores the fit can reach over all its training data, which
        therefore comes in one call into an empty res (see LogisticRegression), and in predict
        mode, when the encoder knows the weights, every score x·w + b: without activation within
        what the context holds, with a sigmoid polynomial or the sign within the activation's
        range; each refuses with a ValueError that names the value, the bound and the fix.

        :param res: The container of the encrypted inputs.
        :type res: EncryptedData
        :param inputs: One array per model input.
        :type inputs: List[numpy.ndarray[numpy.float64]]
        :raises RuntimeError: "ModelIoEncoder.encode_encrypt: The model requires <n> input(s), <m>
                              input(s) given: a list of input arrays is expected, ..."; for inputs
                              whose shapes do not fit the model.
        :raises ValueError: "operand belongs to another context: make both with the same HeContext object (encrypt or encode the one with the context of the other)"; "ModelIoEncoder.encode_encrypt -
                            input <i>, sample <s>, feature <f> holds <v>: only finite values can
                            be encrypted; ..." or "... holds <v>, whose magnitude reaches the
                            bound 2^<p> = <bound> of the context's integer_part_precision (<p>):
                            ... Scale the data or raise integer_part_precision: standardise the
                            features (...), or call HeRunRequirements.set_integer_part_precision(<q>)
                            ... before compile (...)", q holding every value given; the families'
                            refusals above; res is unchanged then.
        :raises MemoryError: "ModelIoEncoder.encode_encrypt: the inputs hold <n> samples, ...
                             they exceed what this process may still use: <limit>. ..." with the
                             batch size or the samples per call that fit, for more batches than
                             compile priced that this process cannot hold; res is unchanged then.
        )doc");
  // The default of 1 has to be stated here because a pointer to a member function carries no
  // default arguments.
  cls.def("encode_encrypt_random_inputs", &ModelIoEncoder::encodeEncryptRandomInputs, py::arg("res"),
          intArg("num_batches") = 1, R"doc(
        Encodes and encrypts random inputs of the model's shapes, for simulations where the values do
        not matter.

        :param res: The container of the encrypted inputs.
        :type res: EncryptedData
        :param num_batches: The number of batches to add.
        :type num_batches: int
        )doc");
  // The returned flag matters to the caller: when it is True, the adjusted inputs have one level
  // fewer left for the model than the tensors passed in.
  cls.def(
      "adjust_generic_packing_inputs",
      [](const ModelIoEncoder& encoder, EncryptedData& res, const std::vector<std::shared_ptr<CTileTensor>>& inputs) {
        // The braces build the argument from the iterator range, copying the shared pointers and
        // not the ciphertexts; the list the caller passed keeps its own entries.
        return encoder.adjustGenericPackingInputs(res, {inputs.begin(), inputs.end()});
      },
      py::arg("res"), py::arg("inputs"), R"doc(
        Brings inputs encrypted in the generic packing into the model's layout without decrypting
        them, and adds them to res.

        :param res: The container of the adjusted inputs.
        :type res: EncryptedData
        :param inputs: The generically packed inputs (not changed).
        :type inputs: List[CTileTensor]
        :return: whether the adjustment consumed a chain index.
        :rtype: bool
        )doc");
}

// defModelIoEncoderDecoding defines the decoding side and the data packing.
void defModelIoEncoderDecoding(ModelIoEncoderClass& cls)
{
  // This name is defined twice, for EncryptedData here and for EncryptedBatch below; pybind11
  // tries the definitions in turn and takes the one whose argument type fits.
  cls.def(
      "decrypt_decode_outputs",
      [](const ModelIoEncoder& encoder, const EncryptedData& outputs) {
        // The result is a list even for a model with one output, which is then element 0;
        // decrypt_decode_output returns the bare array instead.
        return decodedToNumpyList(encoder.decryptDecodeOutputs(outputs));
      },
      py::arg("outputs"), R"doc(
        Decrypts and decodes every output of predict, one new array per model output.

        :param outputs: The encrypted predictions.
        :type outputs: EncryptedData
        :rtype: List[numpy.ndarray[numpy.float64]]
        )doc");
  // Lets a caller decode predictions batch by batch, without first gathering them in an
  // EncryptedData.
  cls.def(
      "decrypt_decode_outputs",
      [](const ModelIoEncoder& encoder, const EncryptedBatch& outputs) {
        return decodedToNumpyList(encoder.decryptDecodeOutputs(outputs));
      },
      py::arg("outputs"), R"doc(
        Decrypts and decodes the outputs of predict over a single batch.

        :param outputs: The encrypted predictions of one batch.
        :type outputs: EncryptedBatch
        :rtype: List[numpy.ndarray[numpy.float64]]
        )doc");
  cls.def(
      "decrypt_decode_output",
      [](const ModelIoEncoder& encoder, const EncryptedData& output) {
        // The pointer returned by decryptDecodeOutput lives until the end of the full expression,
        // so the tensor is still there while the array is made from it.
        return doubleTensorToNumpy(*encoder.decryptDecodeOutput(output));
      },
      py::arg("output"), R"doc(
        Decrypts and decodes the single output of predict, for a model with exactly one output.

        :param output: The encrypted predictions.
        :type output: EncryptedData
        :rtype: numpy.ndarray[numpy.float64]
        :raises RuntimeError: "Decrypt decode of a single output failed: the decrypted result contains
                              <n> outputs. Use decrypt_decode_outputs() instead".
        )doc");
  // None as the default keeps "not given" distinct from every number, 0 included.
  cls.def("get_data_packing", &ModelIoEncoder::getDataPacking, intArg("num_elements") = py::none(), R"doc(
        Returns the data packing the model requires of its inputs.

        :param num_elements: The number of elements along the batch dimension, where that applies.
        :type num_elements: Optional[int]
        :rtype: DataPacking
        )doc");
}

} // namespace

// No constructor is defined, so calling DataPacking() in Python raises TypeError; instances come
// from the library, as from get_data_packing. Registering it before ModelIoEncoder lets that
// method's signature show the Python name.
void bindDataPacking(py::module_& m) { py::class_<DataPacking, std::shared_ptr<DataPacking>>(m, "DataPacking"); }

// Must run after bindModelIoEncoder, which creates the class it extends, and after HeModel is
// registered.
void bindModelIoEncoderFromModel(py::module_& m)
{
  // Fetches the existing class, because constructing a second py::class_ for the same C++ type
  // raises in pybind11. If the class is not in the module yet, m.attr raises AttributeError. The
  // cast checks nothing, so the alias must keep the base and holder the class was created with.
  auto cls = py::reinterpret_borrow<ModelIoEncoderClass>(m.attr("ModelIoEncoder"));
  // Adds an overload of __init__; the constructor from a context stays available.
  cls.def(py::init([](const HeModel& model) { return std::make_shared<ModelIoEncoder>(model); }), py::arg("he_model"),
          R"doc(
        An encoder for an initialised model, on the model's context.

        :param he_model: The model.
        :type he_model: HeModel
        :raises RuntimeError: for a model that is not initialised, or has no context.
        )doc");
}

// Needs Saveable registered beforehand, since it is the base in the alias ModelIoEncoderClass.
void bindModelIoEncoder(py::module_& m)
{
  ModelIoEncoderClass cls(m, "ModelIoEncoder", R"doc(
        Handles the input and output of an HE model: encodes and encrypts the inputs of predict and
        fit, and decrypts and decodes the outputs of predict.
        )doc");
  // cls is a handle to the Python type, so what the helpers define lands on the registered class
  // and remains after this local variable is gone.
  defModelIoEncoderEncoding(cls);
  defModelIoEncoderDecoding(cls);
}

} // namespace orvane::bindings
