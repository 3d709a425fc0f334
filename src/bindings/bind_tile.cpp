// Python bindings of the tile base class and the plaintext tile.
#include "bindings/BindingUtils.h"
#include "bindings/Bindings.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"

#include <pybind11/stl.h>

#include <memory>

namespace orvane::bindings {

// Exposes the shared tile interface and the plaintext tile to Python. The base class carries
// scale, chain index and slot count as direct method pointers, and PTile inherits them while
// adding construction, copying, device moves and a zero test. pybind11 needs a base registered
// before its derived class, so Saveable has to come before bindTile, and bindTile before
// bindPTile, or registration fails while the module loads.
void bindTile(py::module_& m)
{
  // No py::init is defined on Tile, so calling Tile() from Python raises TypeError; scripts obtain
  // tiles through concrete classes such as PTile. The shared_ptr holder has to match across the
  // hierarchy.
  py::class_<Tile, Saveable, std::shared_ptr<Tile>>(m, "Tile", R"doc(
        A class representing a tile: a vector of numbers, either encrypted or
        encoded.
        )doc")
      .def("set_scale", &Tile::setScale, py::arg("scale"), R"doc(
        Sets the attached meta data scale of the plaintext / ciphertext.
        This may change the way its content are interpreted.

        :param scale: The new scale.
        :type scale: float
        :raises RuntimeError: if not supported.
        )doc")
      .def("get_scale", &Tile::getScale, R"doc(
        Returns the attached meta data scale of the plaintext / ciphertext.
        )doc")
      .def("reduce_chain_index", &Tile::reduceChainIndex, R"doc(
        Reduces the chain-index property of the plaintext / ciphertext by 1.
        Ignored if not supported.

        :raises RuntimeError: if the chain index is already at its lowest value.
        )doc")
      .def("set_chain_index", &Tile::setChainIndex, intArg("chain_index"), R"doc(
        Sets the chain-index property of the plaintext / ciphertext to a value
        not above the current one. Ignored if not supported.

        :param chain_index: The new chain index.
        :type chain_index: int
        :raises RuntimeError: if chain_index is above the current chain index.
        )doc")
      .def("get_chain_index", &Tile::getChainIndex, R"doc(
        Returns the value of the chain-index property of this object, which is a
        non-negative integer.
        Returns a negative value if not supported.
        )doc")
      .def("slot_count", &Tile::slotCount, R"doc(
        A Tile represents a plaintext / ciphertext consisting of multiple slots.
        This method returns the number of slots in this object.
        )doc");
}

void bindPTile(py::module_& m)
{
  // Overloads of the constructor are tried in the order given here: a HeContext argument picks the
  // first and builds an empty tile, while a PTile fails that match and reaches the copying one.
  py::class_<PTile, Tile, std::shared_ptr<PTile>>(m, "PTile", R"doc(
        A class representing an encoded (unencrypted) plaintext.
        It's called a PTile because from a high-level point of view
        we'll usually use several of these combined for holding a more complicated
        object such as a matrix.
        )doc")
      .def(py::init([](const HeContext& he) { return std::make_shared<PTile>(he); }), py::arg("he"), R"doc(
        A constructor from HeContext, constructs an empty object.

        :param he: The heContext.
        :type he: HeContext
        )doc")
      .def(py::init([](const PTile& src) { return std::make_shared<PTile>(src); }), py::arg("src"), R"doc(
        Copy constructor.

        :param src: Object to copy.
        :type src: PTile
        )doc")
      .def("to_device", &PTile::toDevice, py::arg("type"), intArg("device_id") = 0, R"doc(
        Move this PTile to another device.

        :param type: The type of the device.
        :type type: DeviceType
        :param device_id: The ID of the device, from 0 to n-1 for n devices of the type.
        :type device_id: int
        )doc")
      .def("get_current_device", &PTile::getCurrentDevice, R"doc(
        Returns the current device of this PTile.

        :rtype: DeviceType, int
        )doc")
      .def("is_all_zeroes", &PTile::isAllZeroes, R"doc(
        Returns true if this PTile encodes all zeroes plaintext,
        and false otherwise.
        )doc")
      .def("__copy__", [](const PTile& self) { return PTile(self); })
      .def("__deepcopy__", [](const PTile& self, const py::dict&) { return PTile(self); });
}

} // namespace orvane::bindings
