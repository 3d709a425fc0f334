// Python bindings of homomorphic AES: the encrypted key AesKey and the module functions of the
// default round trip (blocks prepared on the client, decrypted and packed under HE on the server),
// with load_encrypted_data.
//
// he_encrypt and decrypt_default_aes_encrypted_blocks_under_fhe release the interpreter lock
// around the library call, once their arguments are converted: the work runs for seconds to hours
// and touches no Python object (a Python-backed storage of the result takes the lock itself).
// he_encrypt copies the key straight out of the bytes object and wipes its copy afterwards.
#include "bindings/BindingUtils.h"
#include "bindings/Bindings.h"
#include "bindings/BytesInputStream.h"
#include "bindings/NumpyConversions.h"
#include "hebase/HeContext.h"
#include "math/aes/AesKey.h"
#include "math/aes/AesTtPacker.h"
#include "math/aes/AesWipe.h"
#include "math/aes/NumberConfig.h"
#include "math/tile/DataPacking.h"
#include "math/tile/EncryptedData.h"

#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <vector>

namespace orvane::bindings {
namespace {

// bytesToByteVector returns a copy of the content of buf.
std::vector<uint8_t> bytesToByteVector(const py::bytes& buf)
{
  char* data = nullptr;
  Py_ssize_t size = 0;
  // PyBytes_AsStringAndSize reports the length separately, so zero bytes inside a key or a
  // ciphertext block are kept; without the size argument it would refuse them. On failure Python's
  // error is already set, and error_already_set carries it to the caller.
  if (PyBytes_AsStringAndSize(buf.ptr(), &data, &size) != 0)
    throw py::error_already_set();
  // The pointer still leads into the Python object's own storage, which belongs to buf.
  const auto* first = reinterpret_cast<const uint8_t*>(data);
  // The copy owns its memory, which lets callers go on using it once the interpreter lock is
  // released. An empty bytes object gives an empty vector; no length is checked here.
  return std::vector<uint8_t>(first, first + size);
}

// Registers the class with its constructor and he_encrypt; saving and loading come from the base
// Saveable. pybind11 refuses a class whose base is not registered yet, so Saveable has to be bound
// before this runs.
void bindAesKey(py::module_& m)
{
  py::class_<AesKey, Saveable, std::shared_ptr<AesKey>> cls(m, "AesKey", R"doc(
        Holds the AES secret key encrypted under FHE, required for decrypting AES
        ciphertexts under FHE. The context must be bootstrappable for the decryption.

        Nothing can tell whether it holds the key the client encrypts its blocks under: blocks
        of another AES key (or another IV) decrypt without an error to garbage. Client and
        server check that they agree before any data with a known test tensor (see
        decrypt_default_aes_encrypted_blocks_under_fhe).
        )doc");
  // The factory returns the same shared_ptr type that the class names as its holder, so pybind11
  // takes it over directly. The verbosity is fixed and cannot be chosen from Python.
  cls.def(py::init([](const HeContext& he) { return std::make_shared<AesKey>(he, VERBOSITY_NONE); }), py::arg("he"),
          R"doc(
        Creates an empty AES key on an HE context, to be filled by he_encrypt or a load.

        :param he: The HE context (bootstrappable, for the decryption under FHE).
        :type he: HeContext
        )doc");
  // plain_key is taken as a general object so that a wrong type still reaches the lambda. With
  // py::bytes in the signature, pybind11 would reject the call first, with its generic message
  // about incompatible arguments.
  cls.def(
      "he_encrypt",
      [](AesKey& key, const py::object& plainKey, bool compress) {
        // A str gives "he_encrypt: plain_key is a str; give the key as bytes...". A bytearray is
        // refused too, since it is not a subclass of bytes. The message names the type and leaves
        // out the value, which may be key material.
        if (!py::isinstance<py::bytes>(plainKey))
          throw py::type_error("he_encrypt: plain_key is a " + std::string(Py_TYPE(plainKey.ptr())->tp_name) +
                               "; give the key as bytes of 16, 24 or 32 bytes (bytes.fromhex for a key in hex)");
        // Not const, because the guard on the next line has to overwrite it.
        std::vector<uint8_t> bytes = bytesToByteVector(plainKey.cast<py::bytes>());
        // The order of these three locals matters, as they are destroyed in reverse. The lock is
        // taken back first, then the guard wipes the bytes, and the vector frees its memory last.
        // A guard declared before the vector could not refer to it. Destructors also run when
        // heEncrypt throws, so the wipe covers failures as well.
        const aes_detail::WipedBytesGuard wipe(bytes);
        // From here to the end of the lambda no Python object may be touched; plainKey has already
        // been read. The destructor takes the lock back before an exception reaches pybind11,
        // which needs it to build the Python error.
        const py::gil_scoped_release release;
        // The key length has not been checked up to this point, so a key of 15 bytes gets this far
        // and is refused by the library.
        key.heEncrypt(bytes, compress);
      },
      py::arg("plain_key"), py::arg("compress") = true, R"doc(
        Encrypts a plain AES key under FHE and stores it in this object.

        :param plain_key: The AES key: 128, 192 or 256 bits, that is 16, 24 or 32 bytes.
        :type plain_key: bytes
        :param compress: Store the encrypted key compressed (recommended): a much smaller
                         object when saved, which takes longer to uncompress when the key is
                         loaded. A compressed key decrypts only once it has been saved and
                         loaded; an uncompressed one decrypts at once. Defaults to True.
        :type compress: bool
        :raises TypeError: for a key that is not bytes, naming its type.
        :raises RuntimeError: "Unsupported AES key size: " followed by the key length in bits
                              and "-bit" for another key length, with the sizes to give.
        :raises ValueError: with compress True on a context of fewer slots than the compressed
                            key's bits (1408 to 1920: 2048 slots or more), saying so.
        )doc");
}

// Defines the three module functions. Lists of arrays or of bytes in their signatures are
// converted by pybind11/stl.h, which must stay included.
void bindAesFunctions(py::module_& m)
{
  m.def(
      "load_encrypted_data",
      [](const HeContext& context, const py::bytes& buf) {
        // loadWholeBuffer supplies the stream and the lambda just picks the loader, the same
        // pattern the model and encoder loaders of bind_ai.cpp follow.
        return loadWholeBuffer(buf, [&](std::istream& in) { return loadEncryptedData(context, in); });
      },
      py::arg("context"), py::arg("buf"), R"doc(
        Loads encrypted data saved into a buffer (by save_to_buffer of an EncryptedData).

        :param context: The HE context that initialises the loaded tile tensors.
        :type context: HeContext
        :param buf: The saved data.
        :type buf: bytes
        :rtype: EncryptedData
        :raises RuntimeError: when the buffer holds no EncryptedData, or was saved by a
                              mismatching library version.
        )doc");
  m.def(
      "prepare_default_plain_blocks_for_aes_encryption",
      [](const std::vector<DoubleArray>& inputs, const NumberConfig& numberConfig) {
        // The interpreter lock stays held for this whole function, because both the reading of the
        // numpy arrays before the library call and the building of the lists after it work on
        // Python objects.
        const std::vector<std::vector<uint8_t>> blocks =
            prepareDefaultPlainBlocksForAesEncryption(numpyListToDoubleTensors(inputs), numberConfig);
        py::list res;
        for (const std::vector<uint8_t>& block : blocks) {
          // A new list for each block: one list reused across rounds would make every entry of res
          // the same object.
          py::list bytes;
          // Bytes come out as ints, so a block starting with the 32-bit integer 258 begins 2, 1,
          // 0, 0. The decryption function takes its blocks as bytes objects instead, so a client
          // converts between the two forms when it encrypts.
          for (uint8_t b : block)
            bytes.append(py::int_(b));
          res.append(std::move(bytes));
        }
        return res;
      },
      py::arg("inputs"), py::arg("number_config"), R"doc(
        Arranges tensors of numbers into blocks of bytes to be encrypted under AES, in a
        default arrangement that ignores how the data will be packed after the AES
        decryption: the numbers of all tensors one after the other (each tensor in the order
        of its elements with dimension 0 fastest), least significant byte first. Encrypt the
        blocks with AES in counter mode under a 16-byte IV whose last four bytes are
        00 00 00 01.

        :param inputs: The tensors, in the order of the model's inputs.
        :type inputs: List[numpy.ndarray]
        :param number_config: The format of the numbers in the blocks. An integer format keeps
                              the whole part of a value (3.9 is carried as 3, -2.7 as -2), and a
                              fixed-point one the multiples of its last fraction bit, as the
                              format holds them; carry fractions with fixed_point or
                              floating_point.
        :type number_config: NumberConfig
        :return: The blocks, each a list of 16 ints from 0 to 255.
        :rtype: List[List[int]]
        :raises ValueError: for an empty list of inputs.
        :raises RuntimeError: "Number config not supported for bytes extraction" for bits and
                              16-bit floats.
        :raises ValueError: for a value the format cannot carry: not finite, outside the
                            range of the integer or fixed-point format (after truncation toward
                            zero), or a 32-bit float of magnitude 2^33 or more. A 32-bit float of
                            magnitude below 2^-31 is carried but decrypts as 0.
        )doc");
  // The result goes into the caller's res, and Python receives None. Items that are not bytes, or
  // a single bytes object in place of the list, fail in pybind11's argument conversion with a
  // TypeError before the lambda starts.
  m.def(
      "decrypt_default_aes_encrypted_blocks_under_fhe",
      [](EncryptedData& res, const std::vector<py::bytes>& encryptedBlocks, const AesKey& aesKey, const py::bytes& iv,
         const NumberConfig& numberConfig, const DataPacking& dataPacking) {
        // The IV and the blocks are copied while the lock is held, since the library call below
        // runs without it and must not read Python objects.
        const std::vector<uint8_t> ivBytes = bytesToByteVector(iv);
        std::vector<std::vector<uint8_t>> blocks;
        blocks.reserve(encryptedBlocks.size());
        // Blocks keep their order and their length. Counter mode ties each block to its position:
        // with an IV ending in 00 00 00 01 the first block uses counter 1 and the third counter 3,
        // so swapped blocks would both decrypt to garbage. A block of 15 bytes is passed on as it
        // is, for the library to refuse.
        for (const py::bytes& block : encryptedBlocks)
          blocks.push_back(bytesToByteVector(block));
        // Must stay below the copying loop, which calls into Python. The caller's arguments keep
        // res, aesKey and the configuration objects alive while the lock is released.
        const py::gil_scoped_release release;
        // Takes the copies, ivBytes and blocks, and not the Python objects they were made from.
        decryptDefaultAesEncryptedBlocksUnderFhe(res, blocks, aesKey, ivBytes, numberConfig, dataPacking);
      },
      py::arg("res"), py::arg("encrypted_blocks"), py::arg("aes_key"), py::arg("iv"), py::arg("number_config"),
      py::arg("data_packing"), R"doc(
        Decrypts AES-encrypted blocks under FHE with an FHE-encrypted AES key, and fills res
        with the numbers packed as the model needs them. Supports the counter (CTR) mode and
        assumes the default arrangement of prepare_default_plain_blocks_for_aes_encryption.
        The key's context must be bootstrappable; a compressed key decrypts only once it has
        been saved and loaded.

        A wrong key or IV cannot be told: blocks encrypted under another AES key than the one
        aes_key holds, or under another well-formed IV than iv, decrypt without an error to
        numbers that are garbage (values near 1e9 for 32-bit integers). Client and server check
        that they agree before any data: the client prepares and encrypts a test tensor of known
        values, of the model inputs' sizes, under the AES key and a nonce used for nothing else
        (counter mode must never reuse a counter with the same key); the server decrypts it with
        this function as it will the data and returns the result; the client, which holds the HE
        secret key, decrypts each item (TTEncoder(he).decrypt_decode_double of
        res.get_batch(0).get_item(i)) and compares it with the known values.

        :param res: Receives one batch per model batch; unchanged when the call fails.
        :type res: EncryptedData
        :param encrypted_blocks: The AES ciphertext blocks, 16 bytes each.
        :type encrypted_blocks: List[bytes]
        :param aes_key: The AES key encrypted under FHE.
        :type aes_key: AesKey
        :param iv: The 16-byte (128-bit) IV of the counter mode, ending in 00 00 00 01.
        :type iv: bytes
        :param number_config: The format the blocks were prepared with.
        :type number_config: NumberConfig
        :param data_packing: The model's data packing (ModelIoEncoder.get_data_packing); its
                             tensors must have the sizes of the tensors the blocks were prepared
                             from, in the same order.
        :type data_packing: DataPacking
        :raises ValueError: for a missing or wrongly sized block, a wrong IV (size other than
                            16, or last four bytes other than 00 00 00 01), a number of blocks
                            other than the data packing's tensors need, res on another context,
                            an empty key or a compressed one; each message names the fix.
        :raises RuntimeError: "AES converter requires bootstrappable HE context" for a key on
                              a context that cannot bootstrap.
        )doc");
}

} // namespace

void bindAes(py::module_& m)
{
  // The key class comes first because the decryption function names AesKey in its signature.
  // pybind11 writes signatures into the docstrings at definition time, and a class not yet
  // registered would appear there under its C++ name.
  bindAesKey(m);
  bindAesFunctions(m);
}

} // namespace orvane::bindings
