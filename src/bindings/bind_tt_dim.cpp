// Python bindings of ActionType and TTDim, one dimension of a tile-tensor layout.
#include "bindings/BindingUtils.h"
#include "bindings/Bindings.h"
#include "bindings/BytesInputStream.h"
#include "math/tile/TTDim.h"

#include <pybind11/operators.h>

#include <memory>

namespace orvane::bindings {

// Exposes to Python a single dimension of a tile layout, together with the kinds of operation
// against which two dimensions can be checked. A script builds a dimension, adjusts it through
// chained setters, then reads sizes and slot counts back from it. For an operation, is_compatible
// answers whether two dimensions fit, and apply_compatibility_adjustments then rewrites the
// receiver into the result's dimension, so a caller who still needs the original has to keep a
// copy. The enum is registered before the class because one of the class's default arguments is an
// enum value.
void bindTTDim(py::module_& m)
{
  // pybind11 converts default arguments to Python objects while a method is being defined, so the
  // OTHER_ACTION_TYPE default of is_compatible would fail at module load if this enum came later.
  // export_values also places the three names in the module itself, so both
  // ActionType.ADDITIVE_ACTION_TYPE and the bare name work, and removing it would break scripts
  // that use the short form. A plain int is not converted to the enum implicitly: passing 0 as the
  // action type raises TypeError.
  py::enum_<ActionType>(m, "ActionType", "Action types for tile-tensor dimensions.")
      .value("ADDITIVE_ACTION_TYPE", ADDITIVE_ACTION_TYPE)
      .value("MULTIPLICATIVE_ACTION_TYPE", MULTIPLICATIVE_ACTION_TYPE)
      .value("OTHER_ACTION_TYPE", OTHER_ACTION_TYPE)
      .export_values();

  // The setters return the dimension they changed; pybind11 hands back the Python object that
  // already holds it, so they return the receiver and calls chain.
  py::class_<TTDim, SaveableBasic, std::shared_ptr<TTDim>> cls(
      m, "TTDim", "One dimension of a tile-tensor shape: its sizes and packing. See TTShape for more.");
  // The class is held in a named variable because both this helper and the chain below extend the
  // same Python type. pybind11 tries overloads in the order they were defined, so if the helper
  // and the chain ever bind the same method name, the helper's version is tried first. The
  // variable may go out of scope at the end of the function, since the module keeps its own
  // reference to the type. SaveableBasic has to be registered before this function runs, as it is
  // named as the base.
  defPlainLoadFromBuffer(cls);
  // With original size 5 and tile size 4 the dimension needs two tiles, 8 slots in total, of which
  // 5 are used and 3 unused. If interleaved over those two tiles, element i goes to tile i modulo
  // 2: elements 0, 2 and 4 to the first, 1 and 3 to the second. Argument names are part of the
  // Python interface, so keyword callers depend on the exact spelling, including action_type in
  // one method and actionType in another. The last entry makes == compare through the C++ operator
  // instead of by object identity.
  cls.def(py::init<int, int, int, bool, bool, bool>(), intArg("original_size"), intArg("tile_size"),
          intArg("num_duplicated") = 1, py::arg("are_unused_slots_unkown") = false, py::arg("is_interleaved") = false,
          py::arg("is_complex_packed") = false,
          "Builds a dimension: original_size values (-1: not yet known) along tile_size slots of each tile (a power "
          "of 2), with its duplication and flags. ValueError for inconsistent values.")
      .def("is_incomplete", &TTDim::isIncomplete, "Returns whether the original size is not yet known (-1).")
      .def("is_compatible", &TTDim::isCompatible, py::arg("other"), py::arg("action_type") = OTHER_ACTION_TYPE,
           R"doc(
        Returns whether the other dimension is compatible with this one for a tile-tensor operation of the given kind.

        :param other: The other dimension.
        :type other: TTDim
        :param action_type: The kind of operation.
        :type action_type: ActionType
        :rtype: bool
        )doc")
      .def("apply_compatibility_adjustments", &TTDim::applyCompatibilityAdjustments, py::arg("other"),
           py::arg("actionType"), R"doc(
        Changes this dimension into the dimension of the result of applying the operation to this and the other dimension.

        :param other: The other dimension.
        :type other: TTDim
        :param actionType: The kind of operation.
        :type actionType: ActionType
        )doc")
      .def("reduce_original_size", &TTDim::reduceOriginalSize, intArg("new_original_size"),
           intArg("new_interleaved_external_size") = false,
           "Lowers the original size (RuntimeError for a larger one), and sets the external size when "
           "new_interleaved_external_size is positive; returns this dimension.")
      .def("set_original_size", &TTDim::setOriginalSize, intArg("size"),
           py::arg("keep_interleaved_external_size") = false,
           "Sets the original size; an interleaved dimension keeps its external size when asked. Returns this "
           "dimension; ValueError for an invalid size.")
      .def("set_tile_size", &TTDim::setTileSize, intArg("size"),
           "Sets the tile size (a power of 2); returns this dimension. ValueError for an invalid size.")
      .def("set_num_duplicated", &TTDim::setNumDuplicated, intArg("num"),
           "Sets the number of duplicates (only for an original size of 1); returns this dimension.")
      .def("set_are_unused_slots_unknown", &TTDim::setAreUnusedSlotsUnknown, py::arg("are_unknown"), R"doc(
        Sets whether the unused slots of this dimension hold unknown values.

        :param are_unknown: The new value of the flag.
        :type are_unknown: bool
        :return: this dimension.
        :raises ValueError: when setting it on a dimension without unused slots.
        )doc")
      .def("set_unused_slots_unknown", &TTDim::setUnusedSlotsUnknown, R"doc(
        Marks the unused slots of this dimension as holding unknown values, only if it has unused slots.

        :return: this dimension.
        )doc")
      .def("set_interleaved", &TTDim::setInterleaved, py::arg("is_interleaved"), intArg("external_size_divisor") = 1,
           R"doc(
        Turns interleaving on or off. When turned on, the external size can be forced to a multiple of a divisor.

        :param is_interleaved: Whether the dimension is interleaved.
        :type is_interleaved: bool
        :param external_size_divisor: The external size is raised to a multiple of this value.
        :type external_size_divisor: int
        :return: this dimension.
        )doc")
      .def("set_interleaved_external_size", &TTDim::setInterleavedExternalSize, intArg("new_size"), R"doc(
        Sets the external size (number of tiles) of an interleaved dimension.

        :param new_size: The new external size; at least the minimal external size.
        :type new_size: int
        :return: this dimension.
        :raises ValueError: for a size below the minimal external size.
        :raises RuntimeError: for a dimension that is not interleaved.
        )doc")
      .def("set_is_complex_packed", &TTDim::setIsComplexPacked, py::arg("val"), R"doc(
        Sets whether the dimension is complex packed.

        :param val: The new value of the flag.
        :type val: bool
        :return: this dimension.
        )doc")
      .def("set_incomplete", &TTDim::setIncomplete,
           "Makes the dimension incomplete: original size -1, no duplication, unused slots known.")
      .def("duplicate", &TTDim::duplicate, intArg("dup") = -1, R"doc(
        Marks the dimension as duplicated.

        :param dup: The number of duplicates; -1 duplicates across the whole tile.
        :type dup: int
        :raises ValueError: when the original size is above 1 or the dimension is already duplicated.
        )doc")
      .def("get_are_unused_slots_unknown", &TTDim::getAreUnusedSlotsUnknown,
           "Returns whether the unused slots hold unknown values instead of zeros (? in the printed shape).")
      .def("is_fully_duplicated", &TTDim::isFullyDuplicated,
           "Returns whether one value is repeated over the whole tile (* in the printed shape).")
      .def("get_original_size", &TTDim::getOriginalSize, R"doc(
        Returns the original size of the dimension (-1 when incomplete).

        :rtype: int
        )doc")
      .def("get_original_size_slots", &TTDim::getOriginalSizeSlots, R"doc(
        Returns the smallest number of slots that hold the original size's elements.

        :rtype: int
        )doc")
      .def("get_tile_size", &TTDim::getTileSize, "Returns the slots a tile spans along this dimension.")
      .def("get_num_duplicated", &TTDim::getNumDuplicated, R"doc(
        Returns the number of duplicates.

        :rtype: int
        )doc")
      .def("get_num_duplicated_slots", &TTDim::getNumDuplicatedSlots, R"doc(
        Returns the number of slots holding duplicated values.

        :rtype: int
        )doc")
      .def("get_is_complex_packed", &TTDim::getIsComplexPacked, R"doc(
        Returns whether the dimension is complex packed.

        :rtype: bool
        )doc")
      .def("get_external_size", &TTDim::getExternalSize,
           "Returns the number of tiles along the dimension (-1 when incomplete and not set).")
      .def("get_num_used_slots", &TTDim::getNumUsedSlots,
           "Returns the slots that hold values: the larger of the original size's and the duplicates' slots (-1 "
           "when incomplete).")
      .def("get_num_unused_slots", &TTDim::getNumUnusedSlots,
           "Returns the slots of all its tiles that hold no value (-1 when incomplete).")
      .def("is_degenerate_tile", &TTDim::isDegenerateTile, "Returns whether the tile size is 1.")
      .def("is_interleaved", &TTDim::isInterleaved,
           "Returns whether the dimension is interleaved: element i in tile i modulo the external size (~ in the "
           "printed shape).")
      .def("get_max_used_slots_in_tile", &TTDim::getMaxUsedSlotsInTile, R"doc(
        Returns a bound on the used slots of this dimension in one tile.

        :rtype: int
        )doc")
      .def("is_equal_on_original_slots", &TTDim::isEqualOnOriginalSlots, py::arg("other"),
           py::arg("enforceInterleavedExternalSize") = true,
           "Returns whether both dimensions hold the same original values in the same slots.")
      .def(py::self == py::self);
}

} // namespace orvane::bindings
