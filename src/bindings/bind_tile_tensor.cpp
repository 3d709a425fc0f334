// Python bindings of the tile-tensor classes TileTensor and PTileTensor, and of LazyMode.
//
// Tile access hands out views, as CTileVector does: get_tile_at and get_tile_by_flat_index return
// a CTile or PTile of its own that shares the stored tile's backend object, so an in-place
// operation on it changes the tile inside the tensor, and it stays valid whatever later happens to
// the tensor (after the tensor's tiles are replaced or the tensor is gone it keeps the old tile).
// get_shape returns a copy: changing it cannot make the shape and the tiles drift apart.
#include "bindings/BindingUtils.h"
#include "bindings/Bindings.h"
#include "bindings/NumpyConversions.h"
#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/PTileTensor.h"

#include <pybind11/stl.h>

#include <memory>
#include <stdexcept>

namespace orvane::bindings {

namespace {

using TileTensorClass = py::class_<TileTensor, Saveable, std::shared_ptr<TileTensor>>;
using PTileTensorClass = py::class_<PTileTensor, TileTensor, std::shared_ptr<PTileTensor>>;

/// Returns a new Python tile sharing the backend object of a stored tile.
py::object tileTensorTileView(const Tile& tile)
{
  // The pointer form of dynamic_cast yields null on a mismatch instead of throwing, so the
  // function can test one kind after another. The choice rests on the tile's runtime type, not on
  // the static type Tile.
  if (const auto* c = dynamic_cast<const CTile*>(&tile)) {
    // The view starts as a fresh wrapper on the stored tile's own context, because the backend
    // object attached next belongs to that context.
    auto view = std::make_shared<CTile>(c->getHeContext());
    // Both wrappers refer to one backend object from here on. The const on the tile parameter
    // covers the wrapper alone, so Python can still modify the contents through the view, even
    // when the tensor was passed as const.
    view->setImpl(c->getImplPtr());
    // Casting the shared_ptr lets the Python object co-own the view after this local goes away.
    // The static type is CTile, so Python gets the encrypted tile's methods; that class must be
    // registered by the time of the call.
    return py::cast(view);
  }
  // A plaintext tile follows the same steps but needs its own branch, since the view must be built
  // as the concrete class that Python will see.
  if (const auto* p = dynamic_cast<const PTile*>(&tile)) {
    auto view = std::make_shared<PTile>(p->getHeContext());
    view->setImpl(p->getImplPtr());
    // Python receives a PTile here, so methods such as is_all_zeroes work on the result without a
    // downcast.
    return py::cast(view);
  }
  // Reached when the tile is neither a CTile nor a PTile. pybind11 turns std::logic_error into a
  // Python RuntimeError. Another kind of stored tile would need its own branch above this line.
  throw std::logic_error("A tile tensor holds a tile of an unknown kind");
}

} // namespace

// Creates the three Python types without methods, so that signatures which refer to each other's
// classes can be written with their Python names. For example, get_multiply on TileTensor takes
// and returns a CTileTensor, which itself derives from TileTensor. Call this once, before
// bindTileTensor and bindPTileTensor: those look the types up in the module and fail if they are
// absent, while a second call would try to register the same types again.
void bindTileTensorClasses(py::module_& m)
{
  // The base goes first because the two classes below name it as their parent; Saveable must
  // already be registered for the same reason.
  TileTensorClass(m, "TileTensor");
  py::class_<CTileTensor, TileTensor, std::shared_ptr<CTileTensor>>(m, "CTileTensor");
  // The alias fixes the base and the holder in one place, so this registration and the later
  // lookup in bindPTileTensor cannot disagree about them.
  PTileTensorClass(m, "PTileTensor");
}

// Fills in the methods of the common base, which both derived tensor classes then inherit. Most
// entries point straight at C++ methods; lambdas serve where the result has to be adapted, as with
// tile views. It can run before or after bindPTileTensor, since Python finds inherited methods at
// lookup time.
void bindTileTensor(py::module_& m)
{
  // The values are not exported to the module, so scripts write LazyMode.NONE and not a bare NONE.
  py::enum_<LazyMode>(m, "LazyMode", "Lazy mode.")
      .value("NONE", NONE)
      .value("LAZY_ENCODING", LAZY_ENCODING)
      .value("LAZY_LOADING", LAZY_LOADING);

  // Takes a counted reference to the type made in bindTileTensorClasses, so the methods land on
  // that type instead of on a second registration. reinterpret_borrow does not check the type, so
  // the name looked up and the alias must stay in step.
  auto cls = py::reinterpret_borrow<TileTensorClass>(m.attr("TileTensor"));
  // The text is attached here because the class was created without a docstring.
  cls.doc() = R"doc(
        A tile tensor: a data structure that stores a tensor (a vector, a matrix or a tensor of
        higher order) in a set of fixed-size tiles. The common base of the encrypted tile tensor
        (CTileTensor) and the plaintext tile tensor (PTileTensor).
        )doc";
  // In the calls named with to or from, the receiver is the source and the argument is what
  // changes: with a holding 2 and b holding 5, a.sub_from(b) leaves 3 in b and 2 in a. Flat tile
  // indexes run with the first dimension fastest, so in a grid of 2 by 3 tiles the indexes [1, 2]
  // name flat tile 1 + 2 * 2 = 5.
  cls.def("validate_packed", &TileTensor::validatePacked, R"doc(
        Asserts that the object is packed (filled with content).

        :raises RuntimeError: "This tile tensor has not been packed".
        )doc")
      .def(
          "get_shape", [](const TileTensor& t) { return TTShape(t.getShape()); }, R"doc(
        Returns a copy of this object's tile-tensor shape.

        :rtype: TTShape
        )doc")
      .def(
          "get_tile_at",
          [](TileTensor& t, const IntArray& ind) { return tileTensorTileView(*t.getTileImpl(numpyToVector(ind))); },
          R"doc(
        Returns the tile at the given tile indexes: a tile object sharing the stored tile, so
        in-place operations on it change the tensor.

        :param ind: The tile index along each dimension, from the first; omitted trailing
                    dimensions must hold a single tile.
        :type ind: numpy.ndarray of int32
        :rtype: Tile
        :raises ValueError: for too many indexes, an index out of range, or omitted dimensions
                            holding several tiles.
        )doc")
      .def(
          "get_tile_by_flat_index",
          [](const TileTensor& t, int ind) { return tileTensorTileView(t.getTileByFlatIndex(ind)); }, intArg("ind"),
          R"doc(
        Returns the i-th tile in the flattened order (first dimension fastest): a tile object
        sharing the stored tile.

        :param ind: The flat index.
        :type ind: int
        :rtype: Tile
        :raises ValueError: for an index outside the tiles.
        )doc")
      .def("get_num_used_tiles", &TileTensor::getNumUsedTiles, R"doc(
        Returns the number of tiles the tensor uses.

        :raises RuntimeError: for a tensor that has not been packed.
        )doc")
      .def("get_multiply", &TileTensor::getMultiply, py::arg("other"), R"doc(
        Returns the element-wise product of this tensor and other as a new tensor; relies on
        CTile.multiply (relinearised and rescaled). Neither operand changes.

        :param other: The encrypted operand.
        :type other: CTileTensor
        :rtype: CTileTensor
        :raises ValueError: for incompatible shapes or an operand that has not been packed.
        )doc")
      .def("get_multiply_raw", &TileTensor::getMultiplyRaw, py::arg("other"), R"doc(
        As get_multiply in the raw form (no relinearisation or rescaling); relies on
        CTile.multiply_raw.
        )doc")
      .def("get_add", &TileTensor::getAdd, py::arg("other"), R"doc(
        Returns the element-wise sum of this tensor and other as a new tensor; relies on CTile.add.
        )doc")
      .def("get_add_raw", &TileTensor::getAddRaw, py::arg("other"), R"doc(
        As get_add in the raw form; relies on CTile.add_raw.
        )doc")
      .def("add_to", &TileTensor::addTo, py::arg("other"), R"doc(
        Adds this tensor into other, in place; equivalent to calling add of other with this tensor.
        This tensor does not change.
        )doc")
      .def("add_to_raw", &TileTensor::addToRaw, py::arg("other"), R"doc(
        As add_to in the raw form.
        )doc")
      .def("sub_from", &TileTensor::subFrom, py::arg("other"), R"doc(
        Subtracts this tensor from other in place (other becomes other minus this); equivalent to
        calling sub of other with this tensor.
        )doc")
      .def("sub_from_raw", &TileTensor::subFromRaw, py::arg("other"), R"doc(
        As sub_from in the raw form.
        )doc")
      .def("multiply_to", &TileTensor::multiplyTo, py::arg("other"), R"doc(
        Multiplies other by this tensor in place; equivalent to calling multiply of other with
        this tensor.
        )doc")
      .def("multiply_to_raw", &TileTensor::multiplyToRaw, py::arg("other"), R"doc(
        As multiply_to in the raw form.
        )doc")
      .def("get_multiply_and_sum", &TileTensor::getMultiplyAndSum, py::arg("other"), intArg("dim"), R"doc(
        Returns the element-wise product of this tensor and other summed over dimension dim, as a
        new tensor.

        :param other: The encrypted operand.
        :type other: CTileTensor
        :param dim: The dimension to sum over.
        :type dim: int
        :rtype: CTileTensor
        )doc")
      .def("multiply_and_sum_to", &TileTensor::multiplyAndSumTo, py::arg("other"), intArg("dim"), R"doc(
        Makes other the element-wise product of other and this tensor summed over dimension dim;
        equivalent to calling multiply_and_sum of other with this tensor and dim.
        )doc")
      .def("to_device", &TileTensor::toDevice, py::arg("type"), intArg("device_id") = 0, R"doc(
        Moves every tile to a device.

        :param type: The type of the device.
        :type type: DeviceType
        :param device_id: The ID of the device, from 0 to n-1 for n devices of the type.
        :type device_id: int
        )doc")
      .def("get_current_device", &TileTensor::getCurrentDevice, R"doc(
        Returns the device type and index of the first tile.

        :rtype: tuple(DeviceType, int)
        )doc")
      .def("assert_integrity", &TileTensor::assertIntegrity, py::arg("epsilon") = 1e-6, R"doc(
        Checks that every slot holds what the shape promises (the element in a used slot, zero in an
        unused slot that is not marked unknown) within epsilon; an encrypted tensor is decrypted,
        which needs the secret key. For internal checks.

        :param epsilon: The tolerance.
        :type epsilon: float
        :return: the largest difference found.
        :rtype: float
        :raises RuntimeError: when the check fails or the tensor has not been packed.
        )doc")
      .def("get_estimated_memory_usage_bytes", &TileTensor::getEstimatedMemoryUsageBytes, R"doc(
        Returns the estimated memory of the tiles in bytes: the first tile's estimate times the
        number of tiles; -1 when the tensor is not packed or the tile gives no estimate.
        )doc");
}

// Adds the plaintext tensor's constructors, copies and chain-index methods to the type created by
// bindTileTensorClasses, which must have run first. Everything bound on TileTensor is inherited
// and is not repeated here.
void bindPTileTensor(py::module_& m)
{
  // As with the base class, this is an unchecked borrow: looking up another name would attach
  // these methods to the wrong Python type.
  auto cls = py::reinterpret_borrow<PTileTensorClass>(m.attr("PTileTensor"));
  cls.doc() = R"doc(
        A plaintext tile tensor: a data structure that stores a tensor (a vector, a matrix or a
        tensor of higher order) in a set of fixed-size tiles, here plaintexts.
        )doc";
  // Names starting with get_ return a changed copy, the others work in place: from chain index 5,
  // get_reduce_chain_index gives a tensor at 4 and leaves this one at 5, while reduce_chain_index
  // moves this one to 4. overload_cast is needed because setChainIndex and getSetChainIndex each
  // have two signatures, and py::const_ selects the const member. At run time an int does not
  // match the PTileTensor overload, so the call falls through to the int one.
  cls.def(py::init<const HeContext&>(), py::arg("he"), R"doc(
        Constructs an empty PTileTensor.

        :param he: The context.
        :type he: HeContext
        )doc")
      .def(py::init([](const PTileTensor& src) { return std::make_shared<PTileTensor>(src); }), py::arg("src"),
           "Copy constructor.")
      .def("__copy__", [](const PTileTensor& t) { return PTileTensor(t); })
      .def("__deepcopy__", [](const PTileTensor& t, const py::dict&) { return PTileTensor(t); })
      .def("reduce_chain_index", &PTileTensor::reduceChainIndex, R"doc(
        Lowers the chain index of every tile by one.
        )doc")
      .def("set_chain_index", py::overload_cast<const PTileTensor&>(&PTileTensor::setChainIndex), py::arg("other"),
           R"doc(
        Sets the chain index of every tile to that of other.

        :param other: The tensor whose chain index to take.
        :type other: PTileTensor
        )doc")
      .def("set_chain_index", py::overload_cast<int>(&PTileTensor::setChainIndex), intArg("chain_index"), R"doc(
        Sets the chain index of every tile.

        :param chain_index: The chain index.
        :type chain_index: int
        )doc")
      .def("get_chain_index", &PTileTensor::getChainIndex, R"doc(
        Returns the chain index of the tiles (the lazy chain index of a lazy tensor).
        )doc")
      .def("get_reduce_chain_index", &PTileTensor::getReduceChainIndex, R"doc(
        Returns a copy whose chain index is one lower.
        )doc")
      .def("get_set_chain_index", py::overload_cast<const PTileTensor&>(&PTileTensor::getSetChainIndex, py::const_),
           py::arg("other"), R"doc(
        Returns a copy with the chain index of other.
        )doc")
      .def("get_set_chain_index", py::overload_cast<int>(&PTileTensor::getSetChainIndex, py::const_),
           intArg("chain_index"), R"doc(
        Returns a copy with the given chain index.
        )doc");
}

} // namespace orvane::bindings
