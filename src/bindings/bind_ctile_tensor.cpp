// Python binding of CTileTensor, the encrypted tile tensor: construction, copies, element-wise
// arithmetic, sums and products over dimensions, rotations, layout changes, slices and chain
// indexes. Copies use the library's copy constructor (every tile is copied); every returned
// tensor is moved into a new Python object.
//
// multiply_scalar: the int overload comes first and refuses floats of every kind (intArg), so
// Python and numpy integers and bools take the integer product (unknown slots stay unknown)
// while floats, numpy.float32 included, and ints beyond 32 bits take the masked real product.
#include "bindings/BindingUtils.h"
#include "bindings/Bindings.h"
#include "bindings/RealArguments.h"
#include "hebase/HeContext.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/PTileTensor.h"

#include <memory>

namespace orvane::bindings {

namespace {

using CTileTensorClass = py::class_<CTileTensor, TileTensor, std::shared_ptr<CTileTensor>>;

// bindCTileTensorArithmetic adds the in-place element-wise members, add to multiply_plain_and_sum.
void bindCTileTensorArithmetic(CTileTensorClass& cls)
{
  // The lambdas unwrap Real, the argument type that accepts the numbers, before calling the
  // library with its value. The type of a scalar changes the outcome: multiply_scalar(3) keeps the
  // chain index and unknown slots, whereas multiply_scalar(3.0) uses the mask, drops one index and
  // turns unknown slots into zeros. For multiply_and_sum, A as [2, 3, *] and B as [*, 3, 4] with
  // sum_dim 1 multiply as [2, 3, 4] and sum to [2, 1, 4], so the summed dimension remains with
  // size 1 and later dimension numbers do not shift.
  cls.def("add", &CTileTensor::add, py::arg("other"), R"doc(
        Adds other element-wise, in place; relies on CTile.add. A dimension that one operand holds
        once (fully duplicated) is repeated over the other's tiles (broadcasting).

        :param other: The encrypted operand.
        :type other: CTileTensor
        :raises ValueError: for incompatible shapes or an operand that has not been packed.
        )doc")
      .def("add_raw", &CTileTensor::addRaw, py::arg("other"), "As add in the raw form.")
      .def("sub", &CTileTensor::sub, py::arg("other"), "Subtracts other element-wise, in place.")
      .def("sub_raw", &CTileTensor::subRaw, py::arg("other"), "As sub in the raw form.")
      .def("multiply", &CTileTensor::multiply, py::arg("other"), R"doc(
        Multiplies by other element-wise, in place, relinearising and rescaling (one chain index).
        With automatic bootstrapping this tensor, and a copy of other, are bootstrapped first when
        due; other never changes.
        )doc")
      .def("multiply_raw", &CTileTensor::multiplyRaw, py::arg("other"),
           "As multiply without relinearisation or rescaling.")
      .def("add_plain", &CTileTensor::addPlain, py::arg("other"), "Adds a plaintext tile tensor, in place.")
      .def("add_plain_raw", &CTileTensor::addPlainRaw, py::arg("other"), "As add_plain in the raw form.")
      .def("sub_plain", &CTileTensor::subPlain, py::arg("other"), "Subtracts a plaintext tile tensor, in place.")
      .def("sub_plain_raw", &CTileTensor::subPlainRaw, py::arg("other"), "As sub_plain in the raw form.")
      .def("multiply_plain", &CTileTensor::multiplyPlain, py::arg("other"),
           "Multiplies by a plaintext tile tensor, in place (one chain index).")
      .def("multiply_plain_raw", &CTileTensor::multiplyPlainRaw, py::arg("other"),
           "As multiply_plain without rescaling.")
      .def(
          "multiply_scalar", [](CTileTensor& t, int scalar) { t.multiplyScalar(scalar); }, intArg("scalar"), R"doc(
        Multiplies every element by an integer, in place. Unknown unused slots stay unknown.

        :param scalar: The integer (int, bool or a numpy integer).
        :type scalar: int
        )doc")
      .def(
          "multiply_scalar", [](CTileTensor& t, Real scalar) { t.multiplyScalar(scalar.value); }, py::arg("scalar"),
          R"doc(
        Multiplies every element by a real number, in place, through a plaintext mask that holds
        the number in the used slots and 0 elsewhere: consumes one chain index and makes unknown
        unused slots known zeros.

        :param scalar: The number.
        :type scalar: float
        )doc")
      .def(
          "multiply_scalar_raw", [](CTileTensor& t, Real scalar) { t.multiplyScalarRaw(scalar.value); },
          py::arg("scalar"), "Multiplies every slot by a real number in the raw form, in place; unknowns stay.")
      .def(
          "add_scalar",
          [](CTileTensor& t, Real scalar, bool keepUnknownsClear) { t.addScalar(scalar.value, keepUnknownsClear); },
          py::arg("scalar"), py::arg("keep_unknowns_clear") = false, R"doc(
        Adds a real number to the elements, in place. With keep_unknowns_clear false (the default)
        every slot gets the number and all unused slots become unknown; with true a plaintext mask
        adds it to the used slots only.

        :param scalar: The number.
        :type scalar: float
        :param keep_unknowns_clear: Whether the unused slots keep their contents.
        :type keep_unknowns_clear: bool
        )doc")
      .def("square", &CTileTensor::square, "Squares every element, in place (one chain index).")
      .def("square_raw", &CTileTensor::squareRaw, "As square without relinearisation or rescaling.")
      .def("negate", &CTileTensor::negate, "Negates every element, in place.")
      .def("multiply_and_sum", &CTileTensor::multiplyAndSum, py::arg("other"), intArg("sum_dim"), R"doc(
        Multiplies by other element-wise and sums over dimension sum_dim, in place. The choice of
        shapes gives an inner product (two vectors, sum_dim 0), a matrix-vector product (a matrix
        [m, n] with a vector [*, n], sum_dim 1) or a matrix product (A as [m, k, *] with B as
        [*, k, n], sum_dim 1, giving [m, 1, n]).

        :param other: The encrypted operand.
        :type other: CTileTensor
        :param sum_dim: The dimension to sum over.
        :type sum_dim: int
        )doc")
      .def("multiply_plain_and_sum", &CTileTensor::multiplyPlainAndSum, py::arg("other"), intArg("sum_dim"),
           "As multiply_and_sum with a plaintext tile tensor.")
      .def("relinearize", &CTileTensor::relinearize, "Relinearises every tile.")
      .def("rescale", &CTileTensor::rescale, "Rescales every tile.")
      .def("relinearize_and_rescale", &CTileTensor::relinearizeAndRescale, "Relinearises, then rescales every tile.");
}

// bindCTileTensorDimensions adds the in-place members over dimensions, rotate_along_dim to flatten.
void bindCTileTensorDimensions(CTileTensorClass& cls)
{
  // For size 5 and rot 2, rotate_along_dim puts element 2 at index 0 and element (4 + 2) mod 5 = 1
  // at index 4. The pseudo rotation with offset 2 guarantees just indexes 0 to 2, whose sources 2,
  // 3 and 4 exist; callers must not rely on indexes 3 and 4. multiply_over_dim pairs tiles in
  // rounds, so 5 tiles need ceil(log2 5) = 3 chain indexes. flatten takes a half-open range: on
  // original sizes [4, 1, 1, 6], start_dim 1 and end_dim 3 give [4, 1, 6].
  cls.def("rotate_along_dim", &CTileTensor::rotateAlongDim, intArg("dim"), intArg("rot"), R"doc(
        Rotates cyclically along a dimension, in place: the element at index (i + rot) modulo the
        original size moves to i (numpy.roll by -rot). The dimension must be the first one whose
        tile size is above 1 and have no unused slots, and a dimension that is not interleaved must
        lie in one tile.

        :param dim: The dimension.
        :type dim: int
        :param rot: The rotation.
        :type rot: int
        :raises ValueError: when the layout does not allow an exact rotation.
        )doc")
      .def("pseudo_rotate_along_dim", &CTileTensor::pseudoRotateAlongDim, intArg("dim"), intArg("offset"),
           py::arg("real_rotate") = false, R"doc(
        Rotates along a dimension, in place: indexes whose source lies inside the dimension get
        the right elements, the others whatever the rotation of the tiles brings. With
        real_rotate, requires an exact rotation as rotate_along_dim does.
        )doc")
      .def("get_pseudo_rotate_along_dim", &CTileTensor::getPseudoRotateAlongDim, intArg("dim"), intArg("offset"),
           py::arg("real_rotate") = false, "Returns a pseudo-rotated copy.")
      .def("sum_over_dim", &CTileTensor::sumOverDim, intArg("dim"), R"doc(
        Sums over a dimension, in place; its original size becomes 1.

        :param dim: The dimension.
        :type dim: int
        )doc")
      .def("multiply_over_dim", &CTileTensor::multiplyOverDim, intArg("dim"),
           "Multiplies over a dimension of tile size 1, in place (ceil(log2 n) chain indexes for n tiles).")
      .def("sum_tiles_over_dim", &CTileTensor::sumTilesOverDim, intArg("dim"),
           "Adds the tiles along a dimension, in place; it then lies in one tile.")
      .def("sum_in_tiles_over_dim", &CTileTensor::sumInTilesOverDim, intArg("dim"),
           "Sums along a dimension inside each tile, in place; the dimension must lie in one tile.")
      .def("duplicate_over_dim", &CTileTensor::duplicateOverDim, intArg("dim"),
           "Copies the single value of a dimension of original size 1 into every slot of its tile, in place.")
      .def("clear_unknowns", &CTileTensor::clearUnknowns, R"doc(
        Makes every unknown unused slot a known zero, in place (a product by 1.0, one chain index,
        only when there are unknown slots).
        )doc")
      .def("flatten", &CTileTensor::flatten, intArg("start_dim"), intArg("end_dim"), R"doc(
        Merges the dimensions [start_dim, end_dim), all of original size 1, into one, in place.

        :raises RuntimeError: for an empty or reversed range.
        :raises ValueError: for a missing dimension or one of original size above 1.
        )doc");
}

// bindCTileTensorReturning adds the members that return a new tensor, get_sub to get_slice.
void bindCTileTensorReturning(CTileTensorClass& cls)
{
  // add_dim is the exception in this group: it changes the tensor itself. The const_ tags select
  // the const overloads, and a tensor and an int cannot be confused, so the order of the
  // get_set_chain_index pair is free. For get_convolution, a 6 by 7 image, a 3 by 3 kernel and
  // strides of 2 give H = 3 // 2 + 1 = 2 and W = 4 // 2 + 1 = 3; with 4 filters that is 24 tiles,
  // and output (1, 2) of filter 3 is tile (1*3 + 2)*4 + 3 = 23, the last. For get_slice with tile
  // size 4 and no interleaving, start_index 4 is valid and 6 is not.
  cls.def("get_sub", &CTileTensor::getSub, py::arg("other"), "Returns the element-wise difference.")
      .def("get_sub_raw", &CTileTensor::getSubRaw, py::arg("other"), "As get_sub in the raw form.")
      .def("get_add_plain", &CTileTensor::getAddPlain, py::arg("plain"), "Returns the sum with a plaintext tensor.")
      .def("get_add_plain_raw", &CTileTensor::getAddPlainRaw, py::arg("plain"), "As get_add_plain in the raw form.")
      .def("get_sub_plain", &CTileTensor::getSubPlain, py::arg("plain"),
           "Returns the difference with a plaintext tensor.")
      .def("get_sub_plain_raw", &CTileTensor::getSubPlainRaw, py::arg("plain"), "As get_sub_plain in the raw form.")
      .def("get_multiply_plain", &CTileTensor::getMultiplyPlain, py::arg("plain"),
           "Returns the product with a plaintext tensor.")
      .def("get_multiply_plain_raw", &CTileTensor::getMultiplyPlainRaw, py::arg("plain"),
           "As get_multiply_plain in the raw form.")
      .def(
          "get_add_scalar", [](const CTileTensor& t, Real val) { return t.getAddScalar(val.value); }, py::arg("val"),
          "Returns the sum with a real number, as add_scalar with keep_unknowns_clear False.")
      .def(
          "get_multiply_scalar", [](const CTileTensor& t, Real val) { return t.getMultiplyScalar(val.value); },
          py::arg("val"), "Returns the product with a real number (the masked product of multiply_scalar).")
      .def("get_square", &CTileTensor::getSquare, "Returns the element-wise square.")
      .def("get_square_raw", &CTileTensor::getSquareRaw, "As get_square in the raw form.")
      .def("get_matrix_multiplication", &CTileTensor::getMatrixMultiplication, py::arg("other"), intArg("sum_dim"),
           R"doc(
        Returns the matrix product of other and this tensor: other multiplied by this tensor and
        summed over sum_dim. other may be a CTileTensor or a PTileTensor.

        A diagonally packed other (its shape diagonalized) is a matrix [rows, cols, batch...]
        multiplied by this vector [rows, batch...]: result[0, j, batch] = sum_i this[i, batch] *
        other[i, j, batch]. Then sum_dim must be 0 (ValueError otherwise); the matrix needs a
        batch dimension; the vector has one dimension fewer than the matrix, is not diagonalized,
        its dimension 0 has the matrix's row count and the tile size t0 * t1 (the matrix's first
        two tile sizes), and its other dimensions are compatible with the matrix's batch
        dimensions for multiplication; complex packing is allowed on dimension 0 of both (the
        result is the product plus its conjugate) or on one other dimension of one of them. The
        result is one chain index lower.

        :param other: The matrix.
        :type other: TileTensor
        :param sum_dim: The dimension to sum over.
        :type sum_dim: int
        :rtype: CTileTensor
        )doc")
      .def("get_multiply_and_sum", &CTileTensor::getMultiplyAndSum, py::arg("other"), intArg("sum_dim"),
           "Returns the element-wise product with other summed over sum_dim.")
      .def("get_multiply_plain_and_sum", &CTileTensor::getMultiplyPlainAndSum, py::arg("other"), intArg("sum_dim"),
           "As get_multiply_and_sum with a plaintext tile tensor.")
      .def("get_relinearize", &CTileTensor::getRelinearize, "Returns a relinearised copy.")
      .def("get_rescale", &CTileTensor::getRescale, "Returns a rescaled copy.")
      .def("get_sum_over_dim", &CTileTensor::getSumOverDim, intArg("dim"), "Returns the sum over a dimension.")
      .def("get_sum_tiles_over_dim", &CTileTensor::getSumTilesOverDim, intArg("dim"),
           "Returns the sum of the tiles along a dimension.")
      .def("get_sum_in_tiles_over_dim", &CTileTensor::getSumInTilesOverDim, intArg("dim"),
           "Returns the sum inside the tiles along a dimension.")
      .def("get_duplicate_over_dim", &CTileTensor::getDuplicateOverDim, intArg("dim"),
           "Returns a copy with the dimension duplicated.")
      .def("get_clear_unknowns", &CTileTensor::getClearUnknowns, "Returns a copy with the unknowns cleared.")
      .def("add_dim", &CTileTensor::addDim, intArg("place") = -1, R"doc(
        Inserts a dimension of original size 1 and tile size 1 at position place, in place; -1
        appends it after the last one.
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
      .def("get_convolution", &CTileTensor::getConvolution, py::arg("filters"), py::arg("biases"),
           intArg("stride_rows"), intArg("stride_cols"), R"doc(
        Returns the convolution of this image, laid out one pixel per tile ([a/1, b/1, n/s]: a rows,
        b columns, the n <= s values of a pixel in one tile), with encrypted filters
        [c/1, d/1, e/1, *f/s] (one tile per kernel position and filter, each duplicated f >= n
        times), adding the encrypted biases [1/1, 1/1, e/1, *g/s] when given. No padding. The result
        is [1/1, H*W*e/1, n/s], H = (a - c) // stride_rows + 1 and W = (b - d) // stride_cols + 1,
        tile (i*W + j)*e + k holding output (i, j) of filter k; it is one chain index lower.

        :param filters: The filters, at this tensor's chain index.
        :type filters: CTileTensor
        :param biases: The biases, one chain index lower, or None for none.
        :type biases: CTileTensor
        :param stride_rows: The row stride.
        :type stride_rows: int
        :param stride_cols: The column stride.
        :type stride_cols: int
        :rtype: CTileTensor
        :raises ValueError: "This convolution method currently doesn't work with a diagonal shape",
            for filters, biases or strides of another form, a kernel larger than the image, or
            chain indexes that do not match.
        :raises RuntimeError: for an image of another form.
        )doc")
      .def("get_slice", &CTileTensor::getSlice, intArg("dim"), intArg("start_index"), intArg("slice_depth"), R"doc(
        Returns elements start_index .. start_index + slice_depth - 1 along dim, every other
        dimension whole (a negative dim counts from the last). Along a dimension that is not
        interleaved, start_index must be a multiple of its tile size.

        :param dim: The dimension.
        :type dim: int
        :param start_index: The first element.
        :type start_index: int
        :param slice_depth: The number of elements.
        :type slice_depth: int
        :rtype: CTileTensor
        )doc");
}

} // namespace

// Unlike bindCTile, this function does not create its class but completes one that the module
// already has. It must therefore run after the code that registers CTileTensor. Splitting the two
// steps has a useful effect: once the class is registered, other bindings defined before this call
// can show its Python name in their signatures, and the members added here can in turn refer to
// classes registered in between, such as the shape and the plaintext tensor.
void bindCTileTensor(py::module_& m)
{
  // If the module has no such attribute, the conversion of the accessor raises AttributeError and
  // the import stops. reinterpret_borrow takes a new reference to the existing type object and
  // checks nothing about the template arguments, so the base class and the shared_ptr holder in
  // CTileTensorClass must be the same as in the registration. The constructors below build their
  // objects through that holder type; a different one would treat the memory of an instance as the
  // wrong kind of holder.
  auto cls = py::reinterpret_borrow<CTileTensorClass>(m.attr("CTileTensor"));
  // The type object already exists, so its text can no longer be passed to the class_ constructor
  // and is assigned to __doc__ instead, replacing whatever stood there. The check described in the
  // text concerns the whole operation, not its first step: multiply_over_dim over 5 tiles needs 3
  // levels, so an input at chain index 2 is refused at the start and is not left half multiplied.
  cls.doc() = R"doc(
        An encrypted tile tensor: a data structure that stores a tensor of any order (a vector, a
        matrix or higher) in a set of fixed-size tiles, here ciphertexts.

        Levels: every operation that consumes levels (the products, multiply_scalar with a float,
        square, clear_unknowns over unknown slots, rescale, multiply_over_dim, the matrix products,
        get_convolution) refuses inputs with too few left before any work, with ValueError
        "CTileTensor.<operation> needs <n> level(s), but its input is at chain index <c>: ..."
        and how to get more (the README's "Levels").
        )doc";
  // The overloads differ in the number or type of their arguments, so their order does not decide
  // a call. The keyword names are part of the Python interface and are not uniform: the context is
  // he in the first constructor and HeContext in the second, so renaming either breaks callers
  // that pass it by keyword. A tensor built from a shape has its tiles but no contents, and
  // members such as get_chain_index refuse it until it is packed. The memo of __deepcopy__ is
  // required by Python's protocol and not read.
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
      .def("__deepcopy__", [](const CTileTensor& t, const py::dict&) { return CTileTensor(t); });
  // The helpers receive the same handle and add to the same Python type, so nothing has to be
  // returned or merged. Both multiply_scalar overloads are registered inside this one call; a
  // further overload added elsewhere would be tried after them, and one that accepts integers
  // would have to keep its place behind the int form for whole numbers to retain their unknown
  // slots.
  bindCTileTensorArithmetic(cls);
  // The dimension numbers, rotations and offsets are all taken through intArg, so a value such as
  // numpy.float32(1.0) raises TypeError instead of being cut to an integer and silently selecting
  // a dimension. The real_rotate flags are ordinary bool arguments with conversion allowed, so 0
  // and 1 work for them too.
  bindCTileTensorDimensions(cls);
  // The members differ in what they do when the target lies above the current chain index. From
  // index 5, reduce_chain_index goes to 4 and set_chain_index(3) goes to 3, but set_chain_index(7)
  // is outside its range, since lowering cannot restore levels. adjust_chain_index(7) first
  // re-encrypts to the top and then comes down to 7, so it works only where the secret key is
  // present. Bringing two tensors to one index before combining them is the usual reason for the
  // overload that takes a tensor: the higher one is set to the lower.
  cls.def("reduce_chain_index", &CTileTensor::reduceChainIndex, R"doc(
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
        )doc");
  // Many of these are the copying forms of in-place members bound above, with get_ before the
  // name. They leave the tensor they are called on unchanged at the price of a second set of
  // tiles, so in a long computation the in-place form saves memory when the old value is not
  // needed.
  bindCTileTensorReturning(cls);
  // The plaintext exists in memory during this call, so it belongs on the side that holds the
  // secret key; CTile.bootstrap is the way to regain levels without it. The result is always at
  // the top, wherever the tensor was: with a top index of 8, a tensor at 0 and one at 5 both end
  // at 8. To stop at a particular index, use adjust_chain_index, which also skips the
  // re-encryption when the tensor is already high enough.
  cls.def("re_encrypt", &CTileTensor::reEncrypt, R"doc(
        Decrypts and encrypts every tile again, bringing the tensor to the top chain index; complex
        values are kept where the context supports them.

        :raises RuntimeError: when the context has no secret key.
        )doc");
}

} // namespace orvane::bindings
