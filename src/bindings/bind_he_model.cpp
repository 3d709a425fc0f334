// Python binding of HeModel, the base of every encrypted model. bindAi creates the class empty
// (PlainModel and HeModel name each other); bindHeModel completes it. Models keep their context
// alive, as the library's models do.
//
// The three encode_encrypt forms, and the three encode forms, are told apart by their argument
// types alone: a plain model and a profile; a list of bytes with a list of file names; a list of
// file names. Virtual operations are bound as such, so a concrete model's own implementation runs.
#include "ai/io/ModelIoEncoder.h"
#include "ai/model/FitHyperParams.h"
#include "ai/model/HeModel.h"
#include "ai/model/PlainModel.h"
#include "ai/profile/HeRunRequirements.h"
#include "bindings/BindingUtils.h"
#include "bindings/Bindings.h"
#include "bindings/BytesInputStream.h"
#include "bindings/NumpyConversions.h"
#include "hebase/HeContext.h"
#include "math/tile/EncryptedData.h"

#include <pybind11/stl.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvane::bindings {
namespace {

using HeModelClass = py::class_<HeModel, Saveable, std::shared_ptr<HeModel>>;
using Arrays = std::vector<DoubleArray>;
using Buffers = std::vector<py::bytes>;
using Names = std::vector<std::string>;

// The docstring lines shared by the encode forms.
constexpr const char* encodeInputsDoc = R"doc(
        :param inputs: Optional representative plaintext inputs, including ones that produce high
                       intermediate values, used to tune the model against overflows. Derivatives
                       of them or of the weights may then sit in plaintext inside the model and in
                       every input/output encoder made from it.
        :type inputs: List[numpy.ndarray[numpy.float64]])doc";

// The docstring lines shared by the one-call forms.
constexpr const char* oneCallDoc = R"doc(
        :param he_run_req: The run requirements.
        :type he_run_req: HeRunRequirements
        :param hyper_params: The plain model's hyper-parameters.
        :type hyper_params: PlainModelHyperParams)doc";

// Builds the docstring of one encode form: summary, the parameters of that form, the lines on
// inputs, the errors. inputs is the last parameter of all three forms, so its lines can follow
// each params text. Nothing is put between the pieces, so they have to bring their own line
// breaks.
std::string encodeDoc(const std::string& summary, const std::string& params, const char* raises)
{
  // summary is a std::string, which makes each + a string concatenation; an expression starting
  // with two const char* would not compile.
  return summary + params + encodeInputsDoc + raises;
}

// defEncodeForms defines one name's three forms: from a plain model and a profile, from buffers
// and their file names, and from files.
template <class FromPlain, class FromBuffers, class FromFiles>
void defEncodeForms(HeModelClass& cls, const char* name, const char* summary, const char* raises, FromPlain fromPlain,
                    FromBuffers fromBuffers, FromFiles fromFiles)
{
  // pybind11 stores the lambda and runs it long after defEncodeForms has returned, so the member
  // pointer is captured by value; a call through it still dispatches virtually. c_str() points
  // into a temporary that lives until the end of this statement, which suffices because pybind11
  // copies the text while defining the function. The default list for inputs is made once and
  // shared by the calls, and each call converts it to a vector of its own.
  cls.def(
      name,
      [fromPlain](HeModel& model, const PlainModel& plain, const HeProfile& profile, const Arrays& inputs) {
        (model.*fromPlain)(plain, profile, numpyListToDoubleTensors(inputs));
      },
      py::arg("plain"), py::arg("profile"), py::arg("inputs") = py::list(),
      encodeDoc(summary, R"doc(
        :param plain: The initialised plain model.
        :type plain: PlainModel
        :param profile: The profile to build the model for, obtained from compile.
        :type profile: HeProfile)doc",
                raises)
          .c_str());
  // py::bytes does not accept a str, so a list of file names does not match streams:
  // encode(["a.csv"], req) fails the first form, because a list is no PlainModel, then this one,
  // and reaches the files form. The default of hyper_params becomes a Python object while this
  // statement runs, so PlainModelHyperParams must already be registered or the import fails. The
  // last argument of arg_v is the text shown for that default in the signature.
  cls.def(
      name,
      [fromBuffers](HeModel& model, const Buffers& streams, const Names& files, const HeRunRequirements& req,
                    const PlainModelHyperParams& hp, const Arrays& inputs) {
        (model.*fromBuffers)(bytesListToInputStreams(streams), files, req, hp, numpyListToDoubleTensors(inputs));
      },
      py::arg("streams"), py::arg("files"), py::arg("he_run_req"),
      py::arg_v("hyper_params", PlainModelHyperParams(), "PlainModelHyperParams()"), py::arg("inputs") = py::list(),
      encodeDoc(
          "\n        In one call: creates a plain model of this model's kind from the buffers, compiles it under\n"
          "        the run requirements, creates the profile's context (which the model owns) and builds the\n"
          "        model on it.\n",
          R"doc(
        :param streams: The contents, one per file name.
        :type streams: List[bytes]
        :param files: The file names of the contents; their extensions tell the kinds of content.
        :type files: List[str])doc" +
              std::string(oneCallDoc),
          raises)
          .c_str());
  // Tried last. After files its parameters are those of the buffers form, so both share
  // oneCallDoc. Wrapping that in std::string is needed for the +, as a literal and a const char*
  // cannot be added.
  cls.def(
      name,
      [fromFiles](HeModel& model, const Names& files, const HeRunRequirements& req, const PlainModelHyperParams& hp,
                  const Arrays& inputs) { (model.*fromFiles)(files, req, hp, numpyListToDoubleTensors(inputs)); },
      py::arg("files"), py::arg("he_run_req"),
      py::arg_v("hyper_params", PlainModelHyperParams(), "PlainModelHyperParams()"), py::arg("inputs") = py::list(),
      encodeDoc("\n        As the buffers form, reading the named files.\n", R"doc(
        :param files: The file names; their extensions tell the kinds of content.
        :type files: List[str])doc" + std::string(oneCallDoc),
                raises)
          .c_str());
}

// defHeModelInit defines compile, the contexts and the encode forms.
void defHeModelInit(HeModelClass& cls)
{
  // First step of the long way: the profile goes to create_context, a model is made on that
  // context, and plain and profile then go to encode or encode_encrypt. The one-call forms do
  // these steps themselves. It is static because no HeModel exists yet. The caller has to check
  // for None, since the encode forms take the profile by reference and pybind11 raises TypeError
  // for None there.
  cls.def_static("compile", &HeModel::compile, py::arg("plain"), py::arg("he_run_req"), R"doc(
        Compiles the initialised plain model under the run requirements: returns the profile under
        which it runs best, or None when no profile meets the requirements (the reasons are
        printed, with each exceeded limit and its estimate). Without an inference-memory limit
        (HeRunRequirements.set_max_inference_memory), the run memory of the profile (all that the
        run holds at once: context and keys, model, inputs and outputs or the peak of live
        ciphertexts, the threads' work buffers and freed blocks kept for reuse, printed as
        "Estimated run memory") must fit in what this process may use: the smallest of the
        machine's available memory, the room of its memory cgroup, and its address-space and data
        limits less what it has mapped. A refusal names the figure, the limit and where it comes
        from, and the ways to shrink the run.

        :param plain: The initialised plain model.
        :type plain: PlainModel
        :param he_run_req: The run requirements.
        :type he_run_req: HeRunRequirements
        :rtype: Optional[HeProfile]
        :raises RuntimeError: for a plain model that is not initialised, or invalid requirements.
        :raises ValueError: for the context option "Mockup_Mockup", which has no slot bounds or costs
            to search: compile for "SEAL_CKKS" and run the profile on the mockup after
            HeProfile.set_not_secure_mockup(); for a lazy mode (HeRunRequirements.set_lazy_mode)
            on a model other than a neural network, which takes none ("<family> takes no lazy
            mode ...").
        )doc");
  cls.def_static("create_context", &HeModel::createContext, py::arg("profile"), R"doc(
        Creates and initialises the context that the profile names, with the profile's
        configuration requirement.

        :param profile: The profile.
        :type profile: HeProfile
        :return: the context, as the Python class of its own type (for example SealCkksContext).
        :rtype: HeContext
        )doc");
  // None here does not mean that the model has no context, only that it did not create one;
  // get_he_context also returns a context created beforehand.
  cls.def("get_created_he_context", &HeModel::getCreatedHeContext, R"doc(
        Returns the context the model created and owns after a one-call encode or encode_encrypt,
        or None for a model built on a context created beforehand.

        :rtype: Optional[HeContext]
        )doc");
  cls.def(
      "get_he_context",
      [](const HeModel& model) {
        // The model gives out a const context, while the Python class is registered with
        // shared_ptr<HeContext>, hence the cast. It works on the existing owner, so the reference
        // count stays common; a new shared_ptr made from the raw address would be a second,
        // independent owner, and the context would be deleted twice. With const gone, a setter
        // such as set_default_scale called from Python acts on the context that the model uses.
        std::shared_ptr<HeContext> he = std::const_pointer_cast<HeContext>(model.getHeContext().getSharedOwner());
        // A null pointer would reach Python as None and fail only later, wherever the caller first
        // used it, so it is turned into an error here.
        if (!he)
          throw std::runtime_error("The context of this model is not owned by a shared pointer");
        // pybind11 looks the address up among the objects it already wraps, so while the Python
        // context is alive the caller gets that very object back and a test with "is" holds.
        return he;
      },
      R"doc(
        Returns the context the model uses: the Python object that already wraps it, or a new one
        sharing it.

        :rtype: HeContext
        :raises RuntimeError: " has no HE context: ..." after the class name, for a model built
                              without a context.
        )doc");
  // encodeEncrypt is overloaded, and a template parameter cannot be deduced from a set of
  // overloads, so each static_cast names one signature. The order must be plain model, buffers,
  // files, as in defEncodeForms; two of them swapped would not compile, because the calls inside
  // would not fit.
  defEncodeForms(
      cls, "encode_encrypt",
      "\n        Initialises the model with encrypted weights. The architecture stays visible: the number,\n"
      "        order and types of the layers, the input and output shapes and the layer parameters (such as\n"
      "        the neurons of a dense layer, the kernel size, strides and padding of a convolution, the\n"
      "        degree of a polynomial activation and the sign of its leading coefficient).\n",
      R"doc(
        :raises RuntimeError: " has already been initialized (HeModel.encode_encrypt): ..." after
                              the class name ("KMeans has already been initialized ..."), naming
                              the fix, a new HeModel; for a profile of a model with plaintext
                              weights, "<class>.encode_encrypt was called with a profile that
                              indicates a non-encrypted model. Either call "encode", or set
                              encrypted model when defining the HE run requirements."
                              ("XGBoost.encode_encrypt was called ..."); "HeModel.encode_encrypt:
                              the HeRunRequirements given have model_encrypted False; call encode
                              instead, or set_model_encrypted(True) on them"; "No HE configuration
                              meets the HeRunRequirements given (the reasons are printed above);
                              relax their limits or give other context options" when no profile
                              meets the requirements.
        )doc",
      static_cast<void (HeModel::*)(const PlainModel&, const HeProfile&, const HeModel::Tensors&)>(
          &HeModel::encodeEncrypt),
      static_cast<void (HeModel::*)(const std::vector<std::shared_ptr<std::istream>>&, const Names&,
                                    const HeRunRequirements&, const PlainModelHyperParams&, const HeModel::Tensors&)>(
          &HeModel::encodeEncrypt),
      static_cast<void (HeModel::*)(const Names&, const HeRunRequirements&, const PlainModelHyperParams&,
                                    const HeModel::Tensors&)>(&HeModel::encodeEncrypt));
  // The signatures equal those of encode_encrypt, so the compiler cannot notice a mix-up: only the
  // name &HeModel::encode in the three casts decides that this Python name builds a model with
  // plaintext weights.
  defEncodeForms(
      cls, "encode", "\n        Initialises the model with plaintext weights (encoded, not encrypted).\n",
      R"doc(
        :raises RuntimeError: " has already been initialized (HeModel.encode): ..." after the
                              class name, naming the fix, a new HeModel; for a profile of a model
                              with encrypted weights, "<class>.encode was called with a profile
                              that indicates an encrypted model. Either call "encode_encrypt", or
                              set non-encrypted model when defining the HE run requirements.";
                              "HeModel.encode: the HeRunRequirements given have model_encrypted
                              True; call encode_encrypt instead, or set_model_encrypted(False) on
                              them"; "No HE configuration meets the HeRunRequirements given (the
                              reasons are printed above); relax their limits or give other context
                              options" when no profile meets the requirements.
        )doc",
      static_cast<void (HeModel::*)(const PlainModel&, const HeProfile&, const HeModel::Tensors&)>(&HeModel::encode),
      static_cast<void (HeModel::*)(const std::vector<std::shared_ptr<std::istream>>&, const Names&,
                                    const HeRunRequirements&, const PlainModelHyperParams&, const HeModel::Tensors&)>(
          &HeModel::encode),
      static_cast<void (HeModel::*)(const Names&, const HeRunRequirements&, const PlainModelHyperParams&,
                                    const HeModel::Tensors&)>(&HeModel::encode));
}

// defHeModelUse defines the profile, prediction, training, internals, encoders and data.
void defHeModelUse(HeModelClass& cls)
{
  // The returned profile is a new object, so changing it in Python does not alter the model
  // already built.
  cls.def(
      "get_profile", [](const HeModel& model) { return HeProfile(model.getProfile()); }, R"doc(
        Returns a copy of the profile the model was built with.

        :rtype: HeProfile
        :raises RuntimeError: for a model that is not initialised.
        )doc");
  // Compares the contexts before the library call, so that foreign data is refused with the name
  // of the argument at fault. The predictions go into res, which is changed in place; Python gets
  // None.
  cls.def(
      "predict",
      [](const HeModel& model, EncryptedData& res, const EncryptedData& inputs) {
        // An initialised model names the context its data must come from; an uninitialised one
        // is refused by predict's own guard first.
        if (model.isInitialized()) {
          // The comparison below goes by address and not by context id. Two contexts loaded from
          // the same saved buffer are two objects, so data made on one is refused by a model on
          // the other.
          const HeContext& he = model.getHeContext();
          // inputs is checked before res, so when both are foreign the error names inputs. Each
          // pair carries the argument's Python name for the message. The pair type is written out
          // because the loop could not deduce one from nested braces alone.
          for (const auto& [data, name] : {std::pair<const EncryptedData*, const char*>{&inputs, "inputs"},
                                           std::pair<const EncryptedData*, const char*>{&res, "res"}})
            if (&data->getHeContext() != &he)
              throw py::value_error(
                  std::string("HeModel.predict: ") + name +
                  " belongs to another context than the model: encrypt the data with the model's context (the "
                  "same HeContext object the model was created on) and give an EncryptedData of that context");
        }
        // One object given as both res and inputs passes the loop above when its context is right;
        // refusing it is left to predict itself.
        model.predict(res, inputs);
      },
      py::arg("res"), py::arg("inputs"), R"doc(
        Runs inference over every batch of the encrypted inputs and adds the encrypted predictions to
        res, one batch per input batch. The batches are appended after those res already holds (it is
        not cleared): give a new empty EncryptedData to hold these predictions alone.

        :param res: The container of the predictions.
        :type res: EncryptedData
        :param inputs: The encrypted inputs.
        :type inputs: EncryptedData
        :raises RuntimeError: for a model that is not initialised or in fit mode; inputs of the wrong
                              number.
        :raises ValueError: "HeModel.predict: inputs belongs to another context than the model: ..."
                            for data of another context (res likewise); "HeModel.predict: input <i>
                            holds ..., where this model takes ..." for another model's input, and
                            "... was encrypted by an encoder that packs ..." for a tree's or XGBoost
                            model's samples that another model's encoder packed, "... was
                            encrypted by <the encoder>, where this model takes ..." for k-means
                            samples that another model's encoder encrypted; an input below the
                            model's chain index (a predict's output); "HeModel.predict: res and
                            inputs are the same EncryptedData, ...: give a new empty EncryptedData
                            as res" when they are one object.
        )doc");
  // The argument types decide between this form and the one above. py::const_ is required because
  // this predict is const. The method is bound directly, so a refusal comes from HeModel::predict
  // and not from the binding.
  cls.def("predict", py::overload_cast<EncryptedBatch&, const EncryptedBatch&>(&HeModel::predict, py::const_),
          py::arg("res"), py::arg("inputs"), R"doc(
        Runs inference on a single batch and adds the encrypted predictions to res.

        :param res: The batch of the predictions.
        :type res: EncryptedBatch
        :param inputs: The encrypted inputs.
        :type inputs: EncryptedBatch
        :raises ValueError: "HeModel.predict: res and inputs are the same EncryptedBatch, ...: give a
                            new empty EncryptedBatch as res" when they are one object.
        )doc");
  // Picked without py::const_, since fit changes the model. Afterwards the holder of the secret
  // key can call decrypt_decode, or the model goes on to encrypted inference through
  // switch_to_predict_mode, as predict refuses a model in fit mode.
  cls.def("fit", py::overload_cast<const EncryptedData&>(&HeModel::fit), py::arg("inputs"), R"doc(
        Trains the model under encryption.

        :param inputs: The encrypted training inputs.
        :type inputs: EncryptedData
        :raises RuntimeError: for a model that is not initialised or in predict mode.
        :raises ValueError: for a logistic regression fitting by gradient descent, training data
                            whose encoder bounded the scores for other settings (see
                            LogisticRegression).
        )doc");
  cls.def("decrypt_decode", &HeModel::decryptDecode, R"doc(
        Decrypts a trained model into a trained plain model; needs the secret key.

        :return: the plain model, as the Python class of its own type.
        :rtype: PlainModel
        :raises RuntimeError: "<class>.decrypt_decode: this model only predicts ..." for a model
                              kind that does not train (only Aml, Arima, LogisticRegression and
                              NeuralNet do); its predictions are read with
                              ModelIoEncoder.decrypt_decode_output. "Cannot decrypt the
                              weights of layer " and the layer, for a NeuralNet layer that holds
                              its weights packed or folded (convolutions, batch normalisation),
                              before anything is decrypted.
        )doc");
  cls.def(
      "get_fit_hyperparams", [](const HeModel& model) { return FitHyperParams(model.getFitHyperParams()); }, R"doc(
        Returns a copy of the common training hyper-parameters.

        :rtype: FitHyperParams
        :raises RuntimeError: for a model that is not initialised.
        )doc");
  // First half of a round trip with get_plain_model_from_decoded_internals. Decryption and
  // decoding happen in between, outside this model, so it can stay where there is no secret key.
  cls.def("get_encrypted_internals", &HeModel::getEncryptedInternals, R"doc(
        Returns the encrypted internals of the model (for example its weights), packed as the model
        kind decides.

        :rtype: EncryptedData
        :raises RuntimeError: "<class>.get_encrypted_internals: this model holds no encrypted
                              weights ..." for a model kind other than Aml and
                              LogisticRegression, naming what to call instead.
        )doc");
  // Takes a plain list, where the encode forms take Arrays, because each element has to be
  // examined before it is converted. The arrays are passed on in the order of the list, so the
  // caller must keep the order in which the internals were given out.
  cls.def(
      "get_plain_model_from_decoded_internals",
      [](const HeModel& model, const py::list& decodedInternals) {
        std::vector<DoubleArray> arrays;
        arrays.reserve(decodedInternals.size());
        // An element numpy cannot convert raises numpy's own error.
        for (const py::handle item : decodedInternals) {
          // This has to see the element as the caller gave it: once the next line has made a
          // DoubleArray of it, its earlier type can no longer be told.
          refuseMisreadArray(item);
          // item is a borrowed reference that belongs to the list. reinterpret_borrow adds a
          // reference of its own and releases it later; stealing would use up the list's reference
          // and could free the array too early. The DoubleArray constructor then does the
          // conversion.
          arrays.emplace_back(py::reinterpret_borrow<py::object>(item));
        }
        return model.getPlainModelFromDecodedInternals(numpyListToDoubleTensors(arrays));
      },
      py::arg("decoded_internals"), R"doc(
        Builds a plain model from the decrypted and decoded internals of get_encrypted_internals of
        this same model.

        :param decoded_internals: The decoded internals.
        :type decoded_internals: list
        :rtype: PlainModel
        :raises RuntimeError: "<class>.get_plain_model_from_decoded_internals: this model has no
                              encrypted weights ..." for a model kind other than Aml and
                              LogisticRegression.
        )doc");
}

// defHeModelData defines the encoder, the loading of encrypted data and the mode switch.
void defHeModelData(HeModelClass& cls)
{
  // The encoder comes from the model because the packing of the samples depends on it: predict
  // refuses inputs that were packed for another model.
  cls.def("create_model_io_encoder", &HeModel::createModelIoEncoder, R"doc(
        Returns a new encoder of this model's inputs and outputs.

        :rtype: ModelIoEncoder
        :raises RuntimeError: for a model that is not initialised.
        )doc");
  // A method of the model because the data has to be loaded onto the model's own context object.
  // Data loaded onto another context, even one restored from the same save, would fail the address
  // comparison in predict.
  cls.def(
      "load_encrypted_data",
      [](const HeModel& model, const py::bytes& buf) {
        return loadWholeBuffer(buf, [&](std::istream& in) { return model.loadEncryptedData(in); });
      },
      py::arg("buf"), R"doc(
        Loads encrypted data saved with save_to_buffer onto the model's context.

        :param buf: The saved data.
        :type buf: bytes
        :rtype: EncryptedData
        :raises RuntimeError: for data that is not a saved EncryptedData of this context.
        )doc");
  cls.def("load_encrypted_data_from_file", &HeModel::loadEncryptedDataFromFile, py::arg("path"), R"doc(
        Loads encrypted data saved with save_to_file onto the model's context.

        :param path: The file to read.
        :type path: str
        :rtype: EncryptedData
        :raises RuntimeError: "Failed to open file " and the path; as load_encrypted_data.
        )doc");
  cls.def("get_can_switch_between_predict_fit_modes", &HeModel::getCanSwitchBetweenPredictFitModes, R"doc(
        Returns whether this model can be switched from fit to predict mode.

        :rtype: bool
        )doc");
  // Belongs after fit and before predict. No method bound here leads back to fit mode, so training
  // has to be finished first. A script can ask get_can_switch_between_predict_fit_modes beforehand
  // to avoid the error.
  cls.def("switch_to_predict_mode", &HeModel::switchToPredictMode, R"doc(
        Switches a trained model from fit to predict mode.

        :raises RuntimeError: "switch_to_predict_mode: this model has no training mode to leave; ..."
                              for a model kind that only predicts.
        )doc");
}

} // namespace

// Must run after bindAi has put the empty class into the module; before that, m.attr raises
// AttributeError and the import fails. PlainModelHyperParams has to be registered by then as well,
// for the default arguments of the encode forms.
void bindHeModel(py::module_& m)
{
  // Borrows the existing class object and creates none. The cast is not checked, so HeModelClass
  // has to list the same base and holder as the code that created the class; with another holder,
  // pybind11 would mishandle the ownership of the models.
  auto cls = py::reinterpret_borrow<HeModelClass>(m.attr("HeModel"));
  cls.doc() = R"doc(
        An AI model that is encoded and possibly encrypted under HE and supports running inference
        and possibly training. Models come from PlainModel.get_empty_he_model, from the constructors
        of the concrete model classes and from load_he_model.
        )doc";
  // The three calls define different Python names, so their order among themselves does not
  // matter. The overloads of one name sit together in one function, which keeps the order in which
  // pybind11 tries them.
  defHeModelInit(cls);
  defHeModelUse(cls);
  defHeModelData(cls);
}

} // namespace orvane::bindings
