// Python bindings of generic packing (GenericPackingOption, GenericPackingConfig) and of
// TTEncoder, the door between numpy arrays and tile tensors.
//
// Encoders made from Python have lazy mode NONE. Arrays are copied in (row-major, force-cast to
// float64; complex arrays are refused rather than stripped of their imaginary parts) and results
// are new arrays. get_encoder returns the Encoder the TTEncoder encodes with, and keeps the
// TTEncoder alive while it is used.
#include "bindings/BindingUtils.h"
#include "bindings/Bindings.h"
#include "bindings/NumpyConversions.h"
#include "bindings/RealArguments.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/GenericPackingUtils.h"
#include "math/tile/PTileTensor.h"
#include "math/tile/TTEncoder.h"

#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace orvane::bindings {

// Exposes to Python the generic packing settings and the encoder that turns numpy arrays into tile
// tensors and back. Values going in pass through numpyToDoubleTensor to the TTEncoder, which fills
// a fresh tile tensor built on its own context; values coming out pass through
// doubleTensorToNumpy. The encrypt and decrypt methods instead write into a tensor that the caller
// supplies as first argument. bindGenericPacking has to run before bindTTEncoder, because one
// encoder method has a GenericPackingConfig as default argument and pybind11 converts defaults to
// Python objects while the method is being defined.
void bindGenericPacking(py::module_& m)
{
  // The values are not exported to the module, so Python reaches them through the enum, as in
  // GenericPackingOption.LOW_SPACE. The enum comes before the config class so that the option
  // property already has a Python type.
  py::enum_<GenericPackingOption>(m, "GenericPackingOption", "The option by which to pack data generically")
      .value("LOW_SPACE", LOW_SPACE)
      .value("SEPARATE_ELEMENTS", SEPARATE_ELEMENTS)
      .value("BATCH_PACKING", BATCH_PACKING);

  // The setters only store what they are given: whether option and batch_dim fit together is not
  // checked here but left to the encoding call, so the two can be set in either order.
  py::class_<GenericPackingConfig, std::shared_ptr<GenericPackingConfig>>(
      m, "GenericPackingConfig", "A configuration by which to pack data generically.")
      .def(py::init<>(), "A configuration with the default option and no batch dimension.")
      .def_readwrite("option", &GenericPackingConfig::option, "The option by which to pack data generically.")
      .def_property(
          "batch_dim", [](const GenericPackingConfig& c) { return c.batchDim; },
          [](GenericPackingConfig& c, const py::object& v) {
            // None clears the batch dimension. Other values go through countOf, which gets the
            // property's name for its error text. Both branches are spelled as std::optional<int>
            // because std::nullopt and an int have no common type for the conditional operator.
            c.batchDim = v.is_none()
                             ? std::nullopt
                             : std::optional<int>(countOf<int>("GenericPackingConfig.batch_dim", "the value", v));
          },
          R"doc(
        The batch dimension of the tensor (None when not given); it must be given when the option is
        SEPARATE_ELEMENTS or BATCH_PACKING.
        )doc");
}

namespace {

// refuseSingleValue refuses values of no dimension (np.array(0.5), the result of a reduction) for a
// shape of one or more dimensions, before the shape is fitted to them: "<who>: vals is a single
// value (an array of no dimension, shape ()), where an array of 2 dimensions is expected ...".
void refuseSingleValue(const std::string& who, const TTShape& shape, const DoubleArray& vals)
{
  // The number of dimensions comes from the shape and not from the array, since the message has to
  // tell the caller how many dimensions the layout needs.
  const int dims = shape.getNumDims();
  // Only an array of no dimension is refused here. Arrays with one or more dimensions pass, even
  // when their count differs from the shape's, and so does a single value for a shape without
  // dimensions; those cases are left to the encoder.
  if (vals.ndim() != 0 || dims < 1)
    return;
  // Builds the argument list of the suggested reshape, a 1 for each dimension: the string starts
  // with the first 1 and the loop adds dims - 1 more, so 3 dimensions give "1, 1, 1" and the
  // advice x.reshape(1, 1, 1).
  std::string ones = "1";
  for (int i = 1; i < dims; ++i)
    ones += ", 1";
  // pybind11 turns std::invalid_argument into a Python ValueError. The numpy shortcut is added for
  // 1 and 2 dimensions only, as np.atleast_1d(x) or np.atleast_2d(x); from 3 dimensions on the
  // reshape stands alone.
  throw std::invalid_argument(who +
                              ": vals is a single value (an array of no dimension, shape ()), where an array of " +
                              std::to_string(dims) + (dims == 1 ? " dimension" : " dimensions") +
                              " is expected, one per dimension of shape: give x.reshape(" + ones + ")" +
                              (dims == 1   ? " (np.atleast_1d(x))"
                               : dims == 2 ? " (np.atleast_2d(x))"
                                           : ""));
}

} // namespace

// The methods that take numpy values are lambdas, because arguments must be checked and converted
// and a result object created; encrypt and decrypt already work on tile tensors and are bound
// directly. assert_equals converts its expected values by the same route as encode, so both read
// an array in the same element order.
void bindTTEncoder(py::module_& m)
{
  // No holder type is named, so pybind11 uses std::unique_ptr, which matches the make_unique in
  // the constructor: the Python object is the sole owner of its TTEncoder.
  py::class_<TTEncoder>(m, "TTEncoder", R"doc(
        An encoder for tile tensors: encodes and/or encrypts a tensor into a tile tensor and back
        again.
        )doc")
      .def(py::init([](const HeContext& he) { return std::make_unique<TTEncoder>(he, NONE); }), py::arg("he"),
           R"doc(
        A constructor from an HE context, constructs an empty object.

        :param he: The context.
        :type he: HeContext
        )doc")
      .def("get_encoder", &TTEncoder::getEncoder, py::return_value_policy::reference_internal, R"doc(
        Returns the basic encoder used by the TTEncoder; its settings (default scale, device,
        decrypt-added noise) are those this TTEncoder encodes with.

        :rtype: Encoder
        )doc")
      .def(
          "encode",
          [](const TTEncoder& enc, const TTShape& shape, const RealArray& vals, const CountArg& chainIndexArg) {
            // The chain index is resolved first, with the encoder's own context at hand, so a bad
            // one is reported before any array is converted or any tensor is created.
            const int chainIndex = chainIndexOf("TTEncoder.encode", enc.getHeContext(), chainIndexArg.object);
            // This must come before the encode call: dimensions of the shape without an original
            // size take theirs from the array, and a single value has no sizes to give.
            refuseSingleValue("TTEncoder.encode", shape, vals.array);
            // The result is built on the encoder's context rather than on one passed from Python,
            // so tensor and encoder cannot belong to different contexts.
            auto res = std::make_shared<PTileTensor>(enc.getHeContext());
            // The result is an output argument of the C++ call. If encoding throws, the half-built
            // tensor is released with the shared pointer and Python sees only the exception.
            enc.encode(*res, shape, numpyToDoubleTensor(vals.array), chainIndex);
            // Returning the shared pointer hands the same tensor to Python, without copying its
            // tiles.
            return res;
          },
          py::arg("shape"), py::arg("vals"), py::arg("chain_index") = -1, R"doc(
        Encodes an array into a new plaintext tile tensor laid out by shape; dimensions of shape
        without an original size take the array's sizes (shape itself is not changed).

        :param shape: The layout.
        :type shape: TTShape
        :param vals: The values, with one array dimension per shape dimension.
        :type vals: numpy.ndarray of float64
        :param chain_index: The chain index (-1: the top chain index).
        :type chain_index: int
        :rtype: PTileTensor
        :raises ValueError: for a shape that does not fit the array or the context, or an illegal
                            chain index.
        )doc")
      .def(
          "decode_double",
          [](const TTEncoder& enc, const PTileTensor& src) { return doubleTensorToNumpy(enc.decodeDouble(src)); },
          py::arg("src"), R"doc(
        Decodes a plaintext tile tensor into a new array of its original sizes.

        :param src: The tensor.
        :type src: PTileTensor
        :rtype: numpy.ndarray of float64
        :raises RuntimeError: "Tile Tensor has not been encoded yet".
        )doc")
      .def("encrypt", &TTEncoder::encrypt, py::arg("res"), py::arg("src"), R"doc(
        Encrypts a plaintext tile tensor.

        :param res: The resulting CTileTensor (its tiles and shape are replaced).
        :type res: CTileTensor
        :param src: The input PTileTensor.
        :type src: PTileTensor
        )doc")
      .def("decrypt", &TTEncoder::decrypt, py::arg("res"), py::arg("src"), R"doc(
        Decrypts an encrypted tile tensor.

        :param res: The resulting PTileTensor (its tiles and shape are replaced).
        :type res: PTileTensor
        :param src: The input CTileTensor.
        :type src: CTileTensor
        )doc")
      .def(
          "encode_encrypt",
          [](const TTEncoder& enc, const TTShape& shape, const RealArray& vals, const CountArg& chainIndexArg) {
            // Same order of checks as in encode, but under this method's own name, so that an
            // error names the call the user made.
            const int chainIndex = chainIndexOf("TTEncoder.encode_encrypt", enc.getHeContext(), chainIndexArg.object);
            refuseSingleValue("TTEncoder.encode_encrypt", shape, vals.array);
            // The result type is what differs from encode: the ciphertext tensor is filled in one
            // call, and the plaintext stage does not surface in Python.
            auto res = std::make_shared<CTileTensor>(enc.getHeContext());
            enc.encodeEncrypt(*res, shape, numpyToDoubleTensor(vals.array), chainIndex);
            return res;
          },
          py::arg("shape"), py::arg("vals"), py::arg("chain_index") = -1, R"doc(
        Encodes and encrypts an array into a new tile tensor laid out by shape (see encode).

        :param shape: The layout.
        :type shape: TTShape
        :param vals: The values.
        :type vals: numpy.ndarray of float64
        :param chain_index: The chain index (-1: the top chain index).
        :type chain_index: int
        :rtype: CTileTensor
        )doc")
      .def(
          "encode_encrypt_generic_packing",
          [](const TTEncoder& enc, const RealArray& vals, const GenericPackingConfig& config) {
            // There is no single-value check and no chain index here, because the caller gives no
            // shape to compare with and the layout and index are chosen during the call.
            auto res = std::make_shared<CTileTensor>(enc.getHeContext());
            // The config is passed by const reference. That matters for the default, which is one
            // object created when the method was defined and reused by later calls that omit the
            // argument.
            enc.encodeEncryptGenericPacking(*res, numpyToDoubleTensor(vals.array), config);
            return res;
          },
          py::arg("vals"), py::arg("generic_packing_config") = GenericPackingConfig(), R"doc(
        Encodes and encrypts an array with a layout and chain index chosen from the configuration.

        :param vals: The values.
        :type vals: numpy.ndarray of float64
        :param generic_packing_config: How to pack.
        :type generic_packing_config: GenericPackingConfig
        :rtype: CTileTensor
        :raises RuntimeError: for a configuration that does not fit the array.
        )doc")
      .def(
          "decrypt_decode_double",
          [](const TTEncoder& enc, const CTileTensor& src) {
            // Decryption and decoding happen in one C++ call, so the plaintext tile tensor between
            // them is not handed to Python; use decrypt and then decode_double to keep it.
            return doubleTensorToNumpy(enc.decryptDecodeDouble(src));
          },
          py::arg("src"), R"doc(
        Decrypts and decodes an encrypted tile tensor into a new array of its original sizes.

        :param src: The tensor.
        :type src: CTileTensor
        :rtype: numpy.ndarray of float64
        )doc")
      .def(
          "assert_equals",
          [](const TTEncoder& enc, const CTileTensor& c, const std::string& title, const RealArray& expected,
             double eps,
             bool percent) { return enc.assertEquals(c, title, numpyToDoubleTensor(expected.array), eps, percent); },
          py::arg("c"), py::arg("title"), py::arg("expected_vals"), py::arg("eps") = 1e-6, py::arg("percent") = false,
          R"doc(
        Compares the decrypted contents of c with the expected values.

        :return: the largest absolute difference.
        :rtype: float
        :raises RuntimeError: "Assert Equals Failed" on a difference above eps (absolute, or
                              relative when percent), or when the shapes differ.
        )doc");
}

} // namespace orvane::bindings
