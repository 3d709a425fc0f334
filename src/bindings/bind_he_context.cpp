// Python binding of the scheme-oblivious HE context and the module functions that load
// contexts and ciphertext tiles.
#include "bindings/BindingUtils.h"
#include "bindings/Bindings.h"
#include "bindings/BytesInputStream.h"
#include "bindings/BytesOutputStream.h"
#include "hebase/CTile.h"
#include "hebase/HeContext.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <memory>
#include <sstream>

namespace orvane::bindings {

namespace {

// Adds the saving, loading and query methods to the class object that bindHeContext creates. The
// template arguments have to be the very ones used there, base and holder included, because
// another combination is another C++ type. The buffer forms adapt stream methods of HeContext to
// Python bytes: saving writes into a local BytesOutputStream and returns what take gives, loading
// goes through loadWholeBuffer.
void bindHeContextPersistence(py::class_<HeContext, Printable, std::shared_ptr<HeContext>>& cls)
{
  // saveSecretKey writes to a stream, which Python callers do not have, so a lambda stands between
  // them. An exception leaves the lambda before take is reached, so Python receives either the
  // finished bytes or the error, never a partly written buffer.
  cls.def(
      "save_secret_key",
      [](const HeContext& he, bool seedOnly) {
        BytesOutputStream out;
        he.saveSecretKey(out, seedOnly);
        return out.take();
      },
      py::arg("seed_only") = false, R"doc(
        Saves the secret key into a buffer: the one saved form that holds it (save_to_file and
        save_to_buffer never do). Keep it with the key holder; load_secret_key puts it into
        the context loaded from the same party's saved context.

        :param seed_only: Save only the seed from which the secret key is generated.
        :type seed_only: bool
        :return: a memory buffer containing the secret key.
        :rtype: bytes
        :raises RuntimeError: if the context has no secret key, or if seed_only is true
                              and the context does not support secret key I/O using seeds.
        )doc");
  // The flag comes from the caller and is not worked out from the bytes here. With the default
  // false on both sides, a key saved and loaded without the flag matches; one saved with
  // seed_only=True has to be loaded with seed_only=True too.
  cls.def(
      "load_secret_key",
      [](HeContext& he, const py::bytes& buf, bool seedOnly) {
        // seedOnly is captured by reference and lives only as long as this call, so
        // loadWholeBuffer must have run the callback by the time it returns.
        loadWholeBuffer(buf, [&](std::istream& in) { he.loadSecretKey(in, seedOnly); });
      },
      py::arg("buf"), py::arg("seed_only") = false, R"doc(
        Loads a secret key saved by save_secret_key().

        :param buf: A memory buffer containing the secret key.
        :type buf: bytes
        :param seed_only: The buffer holds only the seed of the secret key.
        :type seed_only: bool
        :raises RuntimeError: if the context already has a secret key; for the key of another
                              context, before anything of it is read ("loading failed due to
                              mismatching contexts. The input file belongs to context with id
                              <saved>, while the context in memory has id <own>."); for a
                              damaged key ("... check value mismatch"); if seed_only is not the
                              form the key was saved in, or is true and the context does not
                              support seeds.
        :raises ValueError: if a seed of this context's id regenerates a key that does not match
                            the context's public keys (a damaged seed).
        )doc");
  cls.def("get_library_name", &HeContext::getLibraryName, R"doc(
        Returns the name of the underlying library.
        )doc");
  cls.def("get_scheme_name", &HeContext::getSchemeName, R"doc(
        Returns the name of the underlying scheme.
        )doc");
  // saveToFile has more than one overload, so its plain address would be ambiguous. overload_cast
  // picks one by its parameter list, and py::const_ is needed because the method is const.
  cls.def("save_to_file", py::overload_cast<const std::string&>(&HeContext::saveToFile, py::const_),
          py::arg("file_name"), R"doc(
        Saves the context with all its public keys to a file: its configuration and public
        keys, never the secret key, so the file is fit for a server (save_secret_key_to_file
        saves the secret key apart).

        :param file_name: File to write to.
        :type file_name: str
        :return: the number of bytes written.
        :rtype: int
        )doc");
  // pybind11 tries the overloads of a name in the order of their definition and takes the first
  // that fits: save_to_file("a.bin") ends at the form above, while save_to_file("a.bin", pf) has
  // one argument too many for it and falls to this one.
  cls.def("save_to_file",
          py::overload_cast<const std::string&, const PublicFunctions&>(&HeContext::saveToFile, py::const_),
          py::arg("file_name"), py::arg("public_fuctions"), R"doc(
        Saves the context to a file with only the public keys that the given
        functionalities need; never the secret key. A SEAL_CKKS context saves its rotation
        and conjugation keys as one set: all of them, as it holds them, or none.

        :param file_name: File to write to.
        :type file_name: str
        :param public_fuctions: The functionalities whose keys are saved.
        :type public_fuctions: PublicFunctions
        :return: the number of bytes written.
        :rtype: int
        :raises ValueError: for functions that ask for keys the context does not hold, or for
                            part of its rotation and conjugation keys.
        )doc");
  cls.def("load_from_file", &HeContext::loadFromFile, py::arg("file_name"), R"doc(
        Loads a context saved by save_to_file() into this uninitialized context. It holds no
        secret key (load_secret_key_from_file adds the key holder's).

        :param file_name: File to load from.
        :type file_name: str
        :return: the number of bytes read.
        :rtype: int
        :raises RuntimeError: if the context is already initialized; "<file_name>: the file ends
                              after <n> bytes, where reading needs at least <m>" (or "the file is
                              empty") for a truncated file; other errors after "<file_name>: "
                              ("HeContext: the saved form is damaged (...)" for a damaged file).
        )doc");
  cls.def(
      "save_to_buffer",
      [](const HeContext& he) {
        BytesOutputStream out;
        he.save(out);
        return out.take();
      },
      R"doc(
        Saves the context with all its public keys into a buffer: its configuration and
        public keys, never the secret key, so the buffer is fit for a server (save_secret_key
        saves the secret key apart). The keys are written straight into the buffer: saving
        needs little memory besides the context and the buffer.

        :return: a memory buffer containing the saved context.
        :rtype: bytes
        :raises RuntimeError: "HeContext: out of memory while saving; ..." when memory runs out.
        )doc");
  // pf is taken by reference, so None does not stand for all keys: pybind11 cannot make a
  // reference from None and raises TypeError. A caller who wants all the public keys uses the form
  // without arguments.
  cls.def(
      "save_to_buffer",
      [](const HeContext& he, const PublicFunctions& pf) {
        BytesOutputStream out;
        he.save(out, pf);
        return out.take();
      },
      py::arg("public_functions"), R"doc(
        Saves the context into a buffer with only the public keys that the given
        functionalities need; never the secret key. A SEAL_CKKS context saves its rotation
        and conjugation keys as one set: all of them, as it holds them, or none.

        :param public_functions: The functionalities whose keys are saved.
        :type public_functions: PublicFunctions
        :return: a memory buffer containing the saved context.
        :rtype: bytes
        )doc");
  // The callback returns nothing, so Python gets None, where load_from_file passes on a byte
  // count. loadWholeBuffer therefore has to accept callbacks without a result as well as those of
  // load_he_context and load_ctile, whose result it hands back.
  cls.def(
      "load_from_buffer",
      [](HeContext& he, const py::bytes& buf) { loadWholeBuffer(buf, [&](std::istream& in) { he.load(in); }); },
      py::arg("buf"), R"doc(
        Loads a context saved by save_to_buffer() into this uninitialized context. It holds no
        secret key (load_secret_key adds the key holder's).

        :param buf: A memory buffer containing the saved context.
        :type buf: bytes
        :raises RuntimeError: if the context is already initialized; "HeContext: the saved form is
            damaged (...)" when any byte differs from what was saved (checked before any byte is
            used).
        )doc");
  cls.def("public_functions_supported", &HeContext::publicFunctionsSupported, py::arg("public_functions"), R"doc(
        Returns whether the context supports the given functionalities.

        :param public_functions: The functionalities to check.
        :type public_functions: PublicFunctions
        :rtype: bool
        )doc");
  // The copy policy gives Python an object of its own. A script may change it, for example before
  // passing it to save_to_buffer, without altering the context, and may keep it after the context
  // is gone.
  cls.def("get_public_functions", &HeContext::getPublicFunctions, py::return_value_policy::copy, R"doc(
        Returns a copy of the functionalities that the public keys of the context support.

        :rtype: PublicFunctions
        )doc");
  // Copied so that edits made in Python do not reach the context. An edited copy can be given to
  // create to make another context.
  cls.def("get_he_config_requirement", &HeContext::getHeConfigRequirement, py::return_value_policy::copy, R"doc(
        Returns a copy of the requirement the context was initialized with,
        as completed by the context.

        :rtype: HeConfigRequirement
        )doc");
  cls.def_static("is_registered_context", &HeContext::isRegisteredHeContext, py::arg("context_name"), R"doc(
        Returns whether a context type is registered under the given name.

        :param context_name: The registry name, such as "SEAL_CKKS".
        :type context_name: str
        :rtype: bool
        )doc");
}

} // namespace

// Printable has to be registered before this runs: pybind11 refuses a class whose base it does not
// know, and the import would fail. Argument and result types such as PublicFunctions are looked up
// only when a method is called, though a type registered later appears under its C++ name in the
// generated signatures.
void bindHeContext(py::module_& m)
{
  // No py::init is defined, so HeContext() raises TypeError in Python; objects come from create,
  // clone, the loaders or a concrete class. With shared_ptr as the holder, Python and C++ owners
  // count references together, and whichever lets go last frees the context.
  py::class_<HeContext, Printable, std::shared_ptr<HeContext>> cls(m, "HeContext", R"doc(
        An abstract context representing an underlying HE library and scheme,
        configured, initialized and ready to work. It bundles the data structures
        and keys needed for HE operations: a key pair, or only the public keys when
        decryption is not available. A context is created through a concrete class
        or through HeContext.create, then used through this generic interface, and
        is passed to the constructors of most other classes.
        )doc");
  // This form returns a context ready for use, while the list form below returns an uninitialized
  // one. A lambda replaces the method's address so that the name can be checked first.
  cls.def_static(
      "create",
      [](const std::string& name, const HeConfigRequirement& req) {
        // A Python string may contain a NUL, and std::string keeps it, but code that reads the
        // name as a C string stops there: the 11 characters "SEAL_CKKS\0x" would be shown as
        // SEAL_CKKS, and an error would seem to reject a valid name. The check therefore comes
        // before the lookup.
        refuseNulText("HeContext.create", "context_name", name);
        return HeContext::create(name, req);
      },
      py::arg("context_name"), py::arg("req"), R"doc(
        Creates and returns an initialized context of the type registered under a name.

        :param context_name: The registry name, such as "SEAL_CKKS".
        :type context_name: str
        :param req: The requirement to initialize the context with.
        :type req: HeConfigRequirement
        :rtype: HeContext
        :raises RuntimeError: if no context is registered under the name (the message lists
                              the registered names), or the requirement cannot be fulfilled
                              ("Given configuration requirement is not feasible: " and the
                              first bound it breaks, with its figures).
        :raises ValueError: for a name holding a NUL byte, shown escaped.
        )doc");
  // pybind11 does not turn a str into a vector of strings, so create("SEAL_CKKS") raises TypeError
  // and is not read as nine one-letter names; a single name goes in a list. The result still has
  // to be initialized, for example by init_for_generic_packing or by loading a saved context into
  // it.
  cls.def_static("create", py::overload_cast<const std::vector<std::string>&>(&HeContext::create),
                 py::arg("prioritized_context_names"), R"doc(
        Creates an uninitialized context of the first registered name of a list,
        highest priority first.

        :param prioritized_context_names: Registry names, highest priority first.
        :type prioritized_context_names: List[str]
        :rtype: HeContext
        :raises ValueError: if no name of the list is registered.
        )doc");
  // Useful where the concrete type is known only through an existing context: the clone is
  // uninitialized, so it can take load_from_buffer, which an initialized context refuses.
  cls.def("clone", &HeContext::clone, R"doc(
        Returns a new uninitialized context of the same type.

        :rtype: HeContext
        :raises RuntimeError: if the context type cannot be cloned.
        )doc");
  cls.def("init_for_generic_packing", &HeContext::initForGenericPacking, py::arg("light") = false, R"doc(
        Initializes this uninitialized context with a requirement fit for generic packing.

        :param light: Ask for a smaller multiplication depth.
        :type light: bool
        )doc");
  cls.def("has_secret_key", &HeContext::hasSecretKey, R"doc(
        Returns whether the context holds a secret key. Without one, decryption
        and the operations that rely on it fail.
        )doc");
  cls.def("slot_count", &HeContext::slotCount, R"doc(
        Returns the number of slots of each ciphertext or plaintext tile made over this context.
        )doc");
  cls.def("get_context_id", &HeContext::getContextId, R"doc(
        Returns the id of the key set this context uses.
        )doc");
  cls.def("get_top_chain_index", &HeContext::getTopChainIndex, R"doc(
        Returns the highest available chain index, where the scheme has one.
        )doc");
  cls.def("get_security_level", &HeContext::getSecurityLevel, R"doc(
        Returns the security level the context provides.
        )doc");
  // The Python method prints nothing, whatever its name suggests: printSignature writes to the
  // stream it is given, here a string stream, and the text is returned.
  cls.def(
      "print_signature",
      [](const HeContext& he) {
        std::ostringstream out;
        he.printSignature(out);
        // From C++20 on, str() on an rvalue hands over the stream's buffer without a copy; under
        // an earlier standard the same expression copies it. The stream is not used afterwards.
        return std::move(out).str();
      },
      R"doc(
        Returns a summary of the library details and configuration parameters.

        :rtype: str
        )doc");
  // Gives Python a numpy array with its own memory, so it stays valid after the context is gone
  // and writing to it changes nothing in the context.
  cls.def(
      "get_modulus_chain",
      [](const HeContext& he) {
        // The shared pointer is kept in a local so that the vector lives until the copy below is
        // done, even if nothing else owns it.
        const std::shared_ptr<std::vector<uint64_t>> chain = he.getModulusChain();
        // One element per prime: a chain of 3 primes gives shape (3,), an empty chain an array of
        // length 0. The cast is there because numpy shapes are signed and size() is not. The
        // uint64 type keeps the values exact, where float64 would round many integers above 2^53.
        py::array_t<uint64_t> res(static_cast<py::ssize_t>(chain->size()));
        std::copy(chain->begin(), chain->end(), res.mutable_data());
        return res;
      },
      R"doc(
        Returns the value of each prime in the modulus chain, where applicable.

        :rtype: numpy.ndarray of uint64
        :raises RuntimeError: if the context has no modulus chain.
        )doc");
  cls.def("get_traits", &HeContext::getTraits, py::return_value_policy::copy, R"doc(
        Returns a copy of the properties of the underlying scheme.

        :rtype: HeTraits
        )doc");
  cls.def("save_secret_key_to_file", &HeContext::saveSecretKeyToFile, py::arg("file_name"),
          py::arg("seed_only") = false, R"doc(
        Writes the secret key to a file readable by its owner only: with save_secret_key, the
        one saved form that holds it (save_to_file never does). The key goes to a
        new file that replaces an existing one only once complete: a refused or failed
        save keeps the old file. A symbolic link at the path is refused.

        :param file_name: File to write to.
        :type file_name: str
        :param seed_only: Write only the seed from which the secret key is generated.
        :type seed_only: bool
        :raises RuntimeError: if the context has no secret key, or the file cannot be written.
        )doc");
  // The key belongs to one key set, so the usual order is to load that party's saved context first
  // and the key second. seed_only must repeat the value used when the file was written.
  cls.def("load_secret_key_from_file", &HeContext::loadSecretKeyFromFile, py::arg("file_name"),
          py::arg("seed_only") = false, R"doc(
        Reads a secret key written by save_secret_key_to_file().

        :param file_name: File to read from.
        :type file_name: str
        :param seed_only: The file holds only the seed of the secret key, from which it is regenerated.
        :type seed_only: bool
        :raises RuntimeError: as load_secret_key, the message after "<file_name>: "; for the
                              key of another context "<file_name>: loading failed due to
                              mismatching contexts. ...".
        :raises ValueError: as load_secret_key, for a damaged seed.
        )doc");
  cls.def("get_num_devices_of_type", &HeContext::getNumDevicesOfType, py::arg("type"), R"doc(
        Returns the number of devices of a type available to the context.

        :param type: The device type.
        :type type: DeviceType
        :rtype: int
        )doc");
  cls.def("get_default_device", &HeContext::getDefaultDevice, R"doc(
        Returns the default device of tiles made over this context.

        :rtype: Tuple[DeviceType, int]
        )doc");
  cls.def("get_hybrid_device_utilization", &HeContext::getHybridDeviceUtilization, R"doc(
        Returns whether hybrid use of devices of different types is on.
        )doc");
  // Omitted arguments do not mean "leave as it is"; their defaults are passed on.
  // set_default_device(t) asks for device 0 and for hybrid_utilization false, even where an
  // earlier call had turned hybrid use on. To keep it on, pass True again.
  cls.def("set_default_device", &HeContext::setDefaultDevice, py::arg("type"), intArg("device_id") = 0,
          py::arg("hybrid_utilization") = false, R"doc(
        Sets the default device of new tiles and the hybrid utilization policy.

        :param type: The device type.
        :type type: DeviceType
        :param device_id: The index of the device among the devices of its type.
        :type device_id: int
        :param hybrid_utilization: Use devices of different types together.
        :type hybrid_utilization: bool
        )doc");
  cls.def("get_default_scale", &HeContext::getDefaultScale, R"doc(
        Returns the default encoding scale, where applicable.
        )doc");
  cls.def("set_default_scale", &HeContext::setDefaultScale, py::arg("v"), R"doc(
        Sets the default encoding scale.

        :param v: The scale.
        :type v: float
        :raises ValueError: if the scale is not finite and positive.
        )doc");
  cls.def("get_automatic_bootstrapping", &HeContext::getAutomaticBootstrapping, R"doc(
        Returns whether ciphertexts made over the context are bootstrapped automatically.
        )doc");
  cls.def("set_automatic_bootstrapping", &HeContext::setAutomaticBootstrapping, py::arg("v"), R"doc(
        Sets whether ciphertexts made over the context are bootstrapped automatically when needed.

        :param v: The new value.
        :type v: bool
        :raises RuntimeError: if v is true and the context is not bootstrappable.
        )doc");
  cls.def("get_signature", &HeContext::getSignature, R"doc(
        Returns a signature that tells contexts apart well enough to find
        previously stored contexts by it.
        )doc");
  // Adds the remaining methods to the same class object. No Python name is defined in both
  // functions, so no overload order depends on where this call stands.
  bindHeContextPersistence(cls);
}

// The context loaders are module functions and not methods because the type of the result is known
// only from the saved content, so there is no object yet to call them on.
void bindContextLoaders(py::module_& m)
{
  // The new context passes through both lambdas to Python, as loadWholeBuffer returns what its
  // callback returns. With load_from_buffer, by contrast, the caller has already chosen the type
  // by making the uninitialized context.
  m.def(
      "load_he_context",
      [](const py::bytes& buf) { return loadWholeBuffer(buf, [&](std::istream& in) { return loadHeContext(in); }); },
      py::arg("buf"), R"doc(
        Loads an HeContext from a buffer. The type of the context is determined
        by the content of the buffer. The context holds no secret key (no saved context does).

        :param buf: A memory buffer containing a saved context.
        :type buf: bytes
        :rtype: HeContext
        :raises RuntimeError: if the buffer holds no HeContext, or was saved by a
                              mismatching library version.
        )doc");
  m.def("load_he_context_from_file", &loadHeContextFromFile, py::arg("file_name"), R"doc(
        Loads an HeContext from a file. The type of the context is determined
        by the content of the file. The context holds no secret key (no saved context does).

        :param file_name: File to load from.
        :type file_name: str
        :rtype: HeContext
        :raises RuntimeError: if the file holds no HeContext, or was saved by a
                              mismatching library version.
        )doc");
  m.def(
      "load_ctile",
      [](const HeContext& context, const py::bytes& buf) {
        return loadWholeBuffer(buf, [&](std::istream& in) { return loadCTile(context, in); });
      },
      py::arg("context"), py::arg("buf"), R"doc(
        Loads a CTile from a buffer.

        :param context: The context to initialize the CTile with.
        :type context: HeContext
        :param buf: A memory buffer containing a saved CTile.
        :type buf: bytes
        :rtype: CTile
        :raises RuntimeError: if the buffer holds no CTile, or was saved by a
                              mismatching library version.
        )doc");
  // The py::arg names are matched to the C++ parameters by position, so they have to follow the
  // order in loadCTileFromFile; swapped names would compile and break keyword calls.
  m.def("load_ctile_from_file", &loadCTileFromFile, py::arg("context"), py::arg("file_name"), R"doc(
        Loads a CTile from a file.

        :param context: The context to initialize the CTile with.
        :type context: HeContext
        :param file_name: File to load from.
        :type file_name: str
        :rtype: CTile
        :raises RuntimeError: if the file holds no CTile, or was saved by a
                              mismatching library version.
        )doc");
}

} // namespace orvane::bindings
