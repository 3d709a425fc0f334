// Python bindings of TTShape, the layout of a tile tensor.
//
// get_dim hands out the shape's own dimension, not a copy: the Python TTDim shares the
// dimension with the shape (TTShape::shareDim) and keeps the shape alive. It stays valid
// whatever later happens to the shape: while the shape holds the dimension, changes through it
// change the shape (also after add_dim, insert_dim_at and load_from_buffer, which refreshes
// dimension i in place); once the shape has dropped it, it is a detached copy.
#include "bindings/BindingUtils.h"
#include "bindings/Bindings.h"
#include "bindings/BytesInputStream.h"
#include "bindings/NumpyConversions.h"
#include "math/tile/TTShape.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace orvane::bindings {
namespace {

// tileSizesOf reads the tile sizes of the TTShape constructor: a list or array of counts, each an
// int (a whole float too, as a float array gives) and never a bool; a fraction would be cut to
// another size than the one meant, so it is refused naming its place and value.
std::vector<int> tileSizesOf(const py::object& tshape)
{
  // The reading is done in two passes: the first turns the entries into ints and refuses wrong
  // types and fractions, the second checks that the sizes are positive powers of 2. This name
  // opens the messages of the first pass.
  const std::string who = "TTShape";
  // Text has to be refused up front because str and bytes are iterable in Python: "32" would
  // otherwise be walked as the two entries "3" and "2", and the error would speak of an entry the
  // caller did not write.
  if (py::isinstance<py::str>(tshape) || py::isinstance<py::bytes>(tshape))
    throw py::type_error(who + ": tshape is " + describeValue(tshape) + "; give a list of int");
  // One number (or a 0-d array) is the one tile size of a one-dimensional shape.
  const bool scalar = !py::isinstance<py::iterable>(tshape) ||
                      (py::hasattr(tshape, "ndim") && py::int_(tshape.attr("ndim")).cast<int>() == 0);
  // Filled only in the scalar case, so that one number and a list can share the loop below. An
  // object with ndim, such as a 0-d array, is unwrapped by item() to a plain Python number first;
  // a plain 32 is appended as it is. A non-iterable that is not a number also lands here and is
  // left for countOf to judge.
  py::list items;
  if (scalar)
    items.append(py::hasattr(tshape, "ndim") ? tshape.attr("item")() : tshape);
  // Grows by one for each accepted entry, so during the loop its size is also the index of the
  // entry being read.
  std::vector<int> res;
  // The scalar case walks the one-element list and the other case walks the argument itself, which
  // needs only to be iterable and not to have a length.
  for (const py::handle item : scalar ? items : tshape) {
    // Taken before the push, so the third entry is called "tshape[2]", counting from 0 as Python
    // does.
    const std::string label = "tshape[" + std::to_string(res.size()) + "]";
    // True for Python floats and their subclasses, among them the np.float64 entries of a float
    // array. Entries of other types, np.float32 included, go on to countOf.
    if (PyFloat_Check(item.ptr())) {
      const double v = item.cast<double>();
      // This test has to precede the cast, because converting a double outside the range of int is
      // undefined behaviour in C++. 2147483648 is 2^31, one more than the largest int. Infinity
      // equals its own floor and is therefore caught here, while NaN is not equal to itself and
      // falls through to the next test.
      if (std::floor(v) == v && std::abs(v) >= 2147483648.0)
        throw py::value_error(who + ": " + label + " is " + shortRepr(item) +
                              ", too large for a tile size; give a positive power of 2 of at most 1073741824 (2**30)");
      // Refuses fractions such as 32.5, and also NaN, for which the comparison is true.
      if (std::floor(v) != v)
        throw py::value_error(who + ": " + label + " is " + shortRepr(item) +
                              ", not a whole number; give each tile size as an int (a positive power of 2)");
      // The value is now known to be whole and to fit an int, so the cast is exact: 32.0 becomes
      // 32. Zero and negative values still pass at this point and are refused in the second pass.
      res.push_back(static_cast<int>(v));
      continue;
    }
    // Handles ints and whatever else is not a float. A bool is a subclass of int in Python, so
    // without a check True would read as a tile size of 1; countOf gets the label so that its
    // message names the place.
    res.push_back(countOf<int>(who, label, item, 1));
  }
  // A tile size that is not a positive power of 2 is refused naming its place, with the sizes on
  // either side and what the sizes together make.
  const std::string product = " whose product is the slot count of the context to encode with, e.g. TTShape([32, 32]) "
                              "for 1024 slots";
  // Starts only after the whole input has been read, so an entry of the wrong kind is reported
  // before a bad size that stands earlier: [3, 2.5] complains about tshape[1] and not about the 3.
  // With an empty list the loop does not run and an empty result is returned.
  for (std::size_t i = 0; i < res.size(); ++i) {
    const int size = res[i];
    // Must come before the bit test below, which 0 would pass, since 0 & -1 is 0.
    if (size <= 0)
      throw py::value_error("Tile size must be a positive number: tshape[" + std::to_string(i) + "] is " +
                            std::to_string(size) + "; give positive powers of 2" + product);
    // A power of 2 has a single bit set, and subtracting 1 turns that bit off and the lower ones
    // on, so the two share no bit: 32 & 31 is 0, while 48 & 47 is 32. Size 1 passes as 2^0.
    if ((size & (size - 1)) == 0)
      continue;
    // Finds the largest power of 2 below the size, for use in the advice. For 48 it doubles from 1
    // to 32 and stops there, because 32 is above 48 / 2 = 24; the message then suggests 32 or 64.
    // For 3 it suggests 2 or 4.
    int below = 1;
    // Comparing with half the size, rather than doubling first and comparing afterwards, keeps
    // below within the size and therefore within the range of int.
    while (below <= size / 2)
      below *= 2;
    // The upper suggestion is computed as long long because below can be 2^30, and twice that no
    // longer fits an int.
    throw py::value_error("Tile size must be a power of 2: tshape[" + std::to_string(i) + "] is " +
                          std::to_string(size) + "; give powers of 2 (such as " + std::to_string(below) + " or " +
                          std::to_string(static_cast<long long>(below) * 2) + ")" + product);
  }
  // The sizes keep the order of the input and are positive powers of 2. Their product is not
  // compared with a slot count, since no context is known at this point; the messages only remind
  // the caller of that rule.
  return res;
}

} // namespace

// Several methods are registered twice under one name, and pybind11 tries the forms in the order
// of registration, so the order of the def calls is part of the behaviour. Mutating methods change
// the C++ shape behind the Python object, while the get_with and get_sub forms return a new shape.
// For tile sizes 16 and 32, get_num_slots_in_tile gives 512 and get_rotate_offset_of_dim gives 32
// for dimension 0 and 1 for dimension 1.
void bindTTShape(py::module_& m)
{
  // SaveableBasic is named as the base, so it must be registered before this class; pybind11
  // raises an error for an unknown base. The shared_ptr holder matches the make_shared calls in
  // the constructors.
  py::class_<TTShape, SaveableBasic, std::shared_ptr<TTShape>> cls(
      m, "TTShape",
      "A tile-tensor shape: the metadata that defines how a tile tensor is packed, printed in the tile-tensor shape "
      "notation.");
  defPlainLoadFromBuffer(cls);
  // If the tile-sizes form came before the copy constructor, a TTShape argument would reach
  // tileSizesOf and be refused instead of copied. The two copy hooks let copy.copy and
  // copy.deepcopy work through the same C++ copy constructor; the memo dictionary that deepcopy
  // passes is accepted and ignored.
  cls.def(py::init<>(), "Initialises an empty shape: no dimensions, not diagonalized.")
      .def(py::init([](const TTShape& src) { return std::make_shared<TTShape>(src); }), py::arg("src"), R"doc(
        Copy constructor (tried before the tile-sizes form, which takes any object).

        :param src: The shape to copy.
        :type src: TTShape
        )doc")
      .def(py::init([](const TTShape& src) { return std::make_shared<TTShape>(src); }),
           "Copy constructor (the keyword form above is the one selected).")
      .def(py::init([](const CountListArg& tshape) { return std::make_shared<TTShape>(tileSizesOf(tshape.object)); }),
           py::arg("tshape"), R"doc(
        Initialises a shape with only the tile sizes defined: one incomplete dimension per tile size.

        :param tshape: The tile sizes, each a positive power of 2.
        :type tshape: List[int] or numpy.ndarray of int
        :raises ValueError: for a tile size that is not a positive power of 2, or not a whole number.
        :raises TypeError: for a tile size that is a bool or not a number, naming it.
        )doc")
      .def("__copy__", [](const TTShape& s) { return TTShape(s); })
      .def("__deepcopy__", [](const TTShape& s, const py::dict&) { return TTShape(s); })
      .def(
          "add_dim", [](TTShape& s, const TTDim& dim, int place) { s.addDim(dim, place); }, py::arg("dim"),
          intArg("place") = -1,
          "Adds a copy of dim before position place, or at the end when place is negative or past the last "
          "dimension.")
      .def(
          "add_dim",
          [](TTShape& s, int originalSize, int tileSize, int numDuplicated, bool unknown, bool interleaved,
             bool complexPacked) {
            // Unlike the form that takes a TTDim, this one has no place argument and appends. The
            // six values are passed by position, and the last three are all bools, so a swapped
            // pair would still compile: keep their order in line with the TTDim constructor and
            // with the argument names below.
            s.addDim(TTDim(originalSize, tileSize, numDuplicated, unknown, interleaved, complexPacked));
          },
          intArg("original_size"), intArg("tile_size"), intArg("num_duplicated") = 1,
          py::arg("are_unused_slots_unkown") = false, py::arg("is_interleaved") = false,
          py::arg("is_complex_packed") = false,
          "Appends a dimension built from these values, as the TTDim constructor builds it (original_size -1: "
          "incomplete).")
      .def(
          "get_dim", [](TTShape& s, int dim) { return s.shareDim(dim); }, intArg("dim"), py::keep_alive<0, 1>(),
          "Returns dimension dim itself, not a copy: changes through it change the shape. ValueError when it does "
          "not exist.")
      .def(
          "get_dim", [](const TTShape& s, int dim) { return s.shareDim(dim); }, intArg("dim"), py::keep_alive<0, 1>(),
          "As the form above (which is the one selected).")
      .def("get_sub_shape", &TTShape::getSubShape, intArg("first"), intArg("last"), R"doc(
        Returns a new shape made of the dimensions from first up to but not including last.

        :param first: The first dimension.
        :type first: int
        :param last: The dimension after the last one.
        :type last: int
        :rtype: TTShape
        :raises ValueError: for an empty range or one outside the shape.
        )doc")
      .def(
          "get_original_sizes",
          [](const TTShape& s, bool includeDuplications) {
            // The element type is fixed at 32 bits, so Python sees the same dtype on every
            // platform. With include_duplications, a dimension of original size 1 duplicated 8
            // times is reported as 8 instead of 1, while one of original size 5 with a single copy
            // stays 5.
            return vectorToNumpy<int32_t>(s.getOriginalSizes(includeDuplications));
          },
          py::arg("include_duplications") = false,
          "Returns the original size of every dimension (-1 for an incomplete one); with include_duplications, the "
          "larger of it and the number of duplicates.")
      .def(
          "get_tile_sizes", [](const TTShape& s) { return vectorToNumpy<int32_t>(s.getTileSizes()); },
          "Returns the tile size of every dimension: they multiply to the slots of a tile.")
      .def(
          "get_external_sizes", [](const TTShape& s) { return vectorToNumpy<int32_t>(s.getExternalSizes()); },
          "Returns the number of tiles along every dimension.")
      .def("get_with_duplicated_dim", &TTShape::getWithDuplicatedDim, intArg("dim"), R"doc(
        Returns a copy of the shape with one dimension duplicated across its whole tile.

        :param dim: The dimension to duplicate.
        :type dim: int
        :rtype: TTShape
        )doc")
      .def(
          "get_with_duplicated_dims",
          [](const TTShape& s, const IntArray& dims) { return s.getWithDuplicatedDims(numpyToVector(dims)); },
          py::arg("dims_to_duplicate"), R"doc(
        Returns a copy of the shape with every listed dimension duplicated across its whole tile.

        :param dims_to_duplicate: The dimensions to duplicate.
        :type dims_to_duplicate: numpy.ndarray of int32
        :rtype: TTShape
        )doc")
      .def("get_incomplete_tile_sizes_and_interleaved", &TTShape::getIncompleteTileSizesAndInterleaved,
           "Returns a new shape that keeps only each dimension's tile size and interleaving.")
      .def(
          "set_original_sizes",
          [](TTShape& s, const IntArray& sizes, bool keep) { s.setOriginalSizes(numpyToVector(sizes), keep); },
          py::arg("org_sizes"), py::arg("keep_interleaved_external_sizes") = false,
          "Sets the original size of every dimension, in order (one size per dimension); interleaved dimensions "
          "keep their external sizes when asked.")
      .def("is_incomplete", &TTShape::isIncomplete, "Returns whether some dimension has no original size yet.")
      .def("are_all_dims_incomplete", &TTShape::areAllDimsIncomplete,
           "Returns whether no dimension has an original size (True for an empty shape).")
      .def("is_diagonalized", &TTShape::isDiagonalized, R"doc(
        Returns whether the shape is diagonalized in its first two dimensions.

        :rtype: bool
        )doc")
      .def("set_diagonalized", &TTShape::setDiagonalized, py::arg("val"), R"doc(
        Sets whether the shape is diagonalized in its first two dimensions. A diagonalized shape needs
        at least two dimensions, dimensions 0 and 1 neither duplicated, interleaved nor complex packed,
        and an original size of dimension 0 divisible by the product of the first two tile sizes.

        :param val: The new value of the flag.
        :type val: bool
        :raises ValueError: when the shape cannot be diagonalized; the shape is then unchanged.
        )doc")
      .def("is_compatible", &TTShape::isCompatible, py::arg("other"), py::arg("actionType") = OTHER_ACTION_TYPE,
           "Returns whether tensors of this shape and other can be combined by an operation of the action type.")
      .def("assert_compatible", &TTShape::assertCompatible, py::arg("other"),
           py::arg("action_type") = OTHER_ACTION_TYPE, py::arg("text") = std::string(),
           "Raises ValueError naming the mismatch when the shapes are not compatible (is_compatible), after text and "
           "': ' when text is given.")
      .def("apply_compatibility_adjustments", &TTShape::applyCompatibilityAdjustments, py::arg("other"),
           py::arg("action_type"),
           "Adjusts each dimension of this shape to the dimension at the same position of other, for an operation of "
           "the action type.")
      .def("tile_layout_to_string", &TTShape::tileLayoutToString,
           "Returns the tile sizes as text, for example \"( 16 x 32 )\".")
      .def("get_num_used_tiles", &TTShape::getNumUsedTiles,
           "Returns the number of tiles a tensor of this shape takes (the product of the external sizes).")
      .def("get_num_slots_in_tile", &TTShape::getNumSlotsInTile,
           "Returns the product of the tile sizes, the slots of one tile.")
      .def("get_num_dims", &TTShape::getNumDims, "Returns the number of dimensions.")
      .def("get_rotate_offset_of_dim", &TTShape::getRotateOffsetOfDim, intArg("i"),
           "Returns the slots between neighbouring elements of dimension i in a tile: the product of the tile sizes "
           "after it.")
      .def("contains_unknown_unused_slots", &TTShape::containsUnknownUnusedSlots,
           "Returns whether some dimension marks its unused slots as holding unknown values (? in the printed "
           "shape).")
      .def("clear_unknowns", &TTShape::clearUnknowns,
           "Clears the unknown mark of every dimension; the shape only (CTileTensor.clear_unknowns also zeroes the "
           "slots).")
      .def("set_all_unused_slots_unknown", &TTShape::setAllUnusedSlotsUnknown, R"doc(
        Marks the unused slots of every dimension that has unused slots as holding unknown values.
        )doc")
      .def("insert_dim_at", &TTShape::insertDimAt, py::arg("dim"), intArg("pos"), R"doc(
        Inserts a copy of a dimension at a position; the dimension at that position and those after it move up by one.

        :param dim: The dimension to insert.
        :type dim: TTDim
        :param pos: The position, from 0 to the number of dimensions.
        :type pos: int
        :raises ValueError: for a position outside that range.
        )doc")
      .def("is_first_non_degenerate_tile_dim", &TTShape::isFirstNonDegenerateTileDim, intArg("dim"),
           "Returns whether dimension dim has a tile size above 1 and every dimension before it has tile size 1.");
}

} // namespace orvane::bindings
