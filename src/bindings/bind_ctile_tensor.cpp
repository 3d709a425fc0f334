// Python binding of CTileTensor, the encrypted tile tensor: construction, copies and chain
// indexes. Copies use the library's copy constructor (every tile is copied).
#include "bindings/BindingUtils.h"
#include "bindings/Bindings.h"
#include "hebase/HeContext.h"
#include "math/tile/CTileTensor.h"

#include <memory>

namespace orvane::bindings {

void bindCTileTensor(py::module_& m)
{
  auto cls =
      py::reinterpret_borrow<py::class_<CTileTensor, TileTensor, std::shared_ptr<CTileTensor>>>(m.attr("CTileTensor"));
  cls.doc() = R"doc(
        An encrypted tile tensor: a data structure that stores a tensor of any order (a vector, a
        matrix or higher) in a set of fixed-size tiles, here ciphertexts.
        )doc";
  cls.def(py::init<const HeContext&>(), py::arg("he"), R"doc(
        Constructs an empty object.

        :param he: The context.
        :type he: HeContext
        )doc")
      .def(py::init<const HeContext&, const TTShape&>(), py::arg("HeContext"), py::arg("s"), R"doc(
        Constructs an object of a given shape, holding one empty tile per tile position; it is
        not packed until filled.

        :param HeContext: The context.
        :type HeContext: HeContext
        :param s: The shape; every original size must be known.
        :type s: TTShape
        :raises ValueError: for an incomplete shape.
        )doc")
      .def(py::init([](const CTileTensor& src) { return std::make_shared<CTileTensor>(src); }), py::arg("src"),
           "Copy constructor.")
      .def("__copy__", [](const CTileTensor& t) { return CTileTensor(t); })
      .def("__deepcopy__", [](const CTileTensor& t, const py::dict&) { return CTileTensor(t); })
      .def("reduce_chain_index", &CTileTensor::reduceChainIndex, R"doc(
        Lowers the chain index of every tile by one.

        :raises RuntimeError: for a tensor that has not been packed.
        )doc")
      .def("set_chain_index", py::overload_cast<const CTileTensor&>(&CTileTensor::setChainIndex), py::arg("other"),
           R"doc(
        Sets the chain index of every tile to that of other.

        :param other: The tensor whose chain index to take.
        :type other: CTileTensor
        )doc")
      .def("set_chain_index", py::overload_cast<int>(&CTileTensor::setChainIndex), intArg("chain_index"), R"doc(
        Sets the chain index of every tile to a value not above the current one.

        :param chain_index: The chain index.
        :type chain_index: int
        )doc")
      .def("adjust_chain_index", &CTileTensor::adjustChainIndex, intArg("chain_index"), R"doc(
        Brings the tensor to exactly the given chain index, re-encrypting it first when it is below
        (which needs the secret key).

        :param chain_index: The chain index.
        :type chain_index: int
        )doc")
      .def("get_chain_index", &CTileTensor::getChainIndex, R"doc(
        Returns the chain index of the tiles, which are kept equal.

        :raises RuntimeError: for a tensor that has not been packed.
        )doc")
      .def("get_reduce_chain_index", &CTileTensor::getReduceChainIndex, R"doc(
        Returns a copy with every tile's chain index lowered by one.
        )doc")
      .def("get_set_chain_index", py::overload_cast<const CTileTensor&>(&CTileTensor::getSetChainIndex, py::const_),
           py::arg("other"), R"doc(
        Returns a copy set to the chain index of other.
        )doc")
      .def("get_set_chain_index", py::overload_cast<int>(&CTileTensor::getSetChainIndex, py::const_),
           intArg("chain_index"), R"doc(
        Returns a copy set to the given chain index.
        )doc")
      .def("re_encrypt", &CTileTensor::reEncrypt, R"doc(
        Decrypts and encrypts every tile again, bringing the tensor to the top chain index; complex
        values are kept where the context supports them.

        :raises RuntimeError: when the context has no secret key.
        )doc");
}

} // namespace orvane::bindings
