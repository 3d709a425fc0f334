// Python binding of the ciphertext tile.
//
// Scalar overloads: a Python number reaches an overload by its own type in the first
// pass (int, bool and integer-index objects the int overload, float the float overload,
// complex the complex overload). The int parameters refuse conversion, so in the second
// pass no float of any kind (numpy.float32 included) is truncated into an int, and an int
// beyond 32 bits is not wrapped: both reach the complex overload with their value intact.
#include "bindings/BindingUtils.h"
#include "bindings/Bindings.h"
#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"

#include <pybind11/complex.h>
#include <pybind11/stl.h>

#include <complex>
#include <memory>
#include <stdexcept>

namespace orvane::bindings {

namespace {

using Complex = std::complex<double>;
using CTileClass = py::class_<CTile, Tile, std::shared_ptr<CTile>>;

/// Returns the shared context of a tile, so that Python gets the object that already
/// wraps it (of its concrete class) or a new owner of it.
std::shared_ptr<HeContext> sharedContextOf(const CTile& tile)
{
  // The weak pointer is locked instead of calling shared_from_this(), which would throw
  // std::bad_weak_ptr for a context without a shared owner; here that case gives a null pointer
  // that the next check can report. The const cast changes only the pointer type: the result
  // shares the control block of the existing owners, so no second owner group can delete the
  // context twice.
  std::shared_ptr<HeContext> he = std::const_pointer_cast<HeContext>(tile.getHeContext().weak_from_this().lock());
  // The pointer is null when the context was created on the stack or inside another kind of owner,
  // or when its last shared owner is already gone. pybind11 turns the exception into a Python
  // RuntimeError.
  if (!he)
    throw std::runtime_error("The context of this tile is not owned by a shared pointer");
  // The returned pointer takes part in the ownership, so the context stays alive while Python
  // holds the result, even after the tile is gone.
  return he;
}

// Both constructors and both copy hooks end in a constructor of CTile, so a change to what copying
// a tile means belongs in that class and reaches Python without an edit here.
void bindConstruction(CTileClass& cls)
{
  // The factory returns the same pointer type as the holder in CTileClass, so pybind11 adopts it
  // directly. A factory returning another smart pointer type would have to be convertible to that
  // holder.
  cls.def(py::init([](const HeContext& he) { return std::make_shared<CTile>(he); }), py::arg("he"), R"doc(
        A constructor from HeContext, constructs an empty ciphertext.

        :param he: The heContext.
        :type he: HeContext
        )doc");
  // pybind11 tries the __init__ overloads in the order of their registration, and an argument that
  // does not load as a HeContext reaches this one.
  cls.def(py::init([](const CTile& src) { return std::make_shared<CTile>(src); }), py::arg("src"), R"doc(
        Copy constructor.

        :param src: Object to copy.
        :type src: CTile
        )doc");
  // The copy is returned by value, and pybind11 moves it into a new Python object. copy.copy() on
  // an instance of a Python subclass therefore gives a plain CTile, without the attributes added
  // in Python.
  cls.def("__copy__", [](const CTile& self) { return CTile(self); });
  // Python's protocol passes a memo dictionary, so the parameter must be there although it is not
  // read. copy.deepcopy() records the result in the memo itself, so a list holding the same tile
  // twice still gets one copy, referenced twice.
  cls.def("__deepcopy__", [](const CTile& self, const py::dict&) { return CTile(self); });
}

// Apart from get_conjugate and get_multiply, the members bound here change the tile they are
// called on. Callers that still need the old value must copy it first.
void bindTileArithmetic(CTileClass& cls)
{
  cls.def("conjugate", &CTile::conjugate, R"doc(
        Conjugates every slot in place. Has no effect on real values.
        May perform light maintenance work; conjugate_raw() is the scheme's raw operation.
        )doc");
  cls.def("get_conjugate", &CTile::getConjugate, R"doc(
        Returns a conjugated copy of this ciphertext; this ciphertext is unchanged.

        :rtype: CTile
        )doc");
  cls.def("conjugate_raw", &CTile::conjugateRaw, R"doc(
        Conjugates every slot in place with the scheme's raw operation.
        )doc");
  cls.def("add", &CTile::add, py::arg("other"), R"doc(
        Adds other slot by slot, in place.
        May perform light maintenance work; add_raw() is the raw operation.

        :param other: The ciphertext to add.
        :type other: CTile
        )doc");
  cls.def("add_raw", &CTile::addRaw, py::arg("other"), R"doc(
        Adds other slot by slot with the scheme's raw operation, in place.

        :param other: The ciphertext to add.
        :type other: CTile
        )doc");
  // The *_tile members take the base class, so Python code can pass either kind of tile without
  // testing its type; the choice between the ciphertext and the plaintext form is made at run time
  // in C++.
  cls.def("add_tile", &CTile::addTile, py::arg("other"), R"doc(
        Adds a tile slot by slot, in place: add() for a CTile, add_plain() for a PTile.

        :param other: The tile to add.
        :type other: Tile
        )doc");
  cls.def("add_tile_raw", &CTile::addTileRaw, py::arg("other"), R"doc(
        add_raw() for a CTile, add_plain_raw() for a PTile.

        :param other: The tile to add.
        :type other: Tile
        )doc");
  cls.def("sub_tile", &CTile::subTile, py::arg("other"), R"doc(
        Subtracts a tile slot by slot, in place: sub() for a CTile, sub_plain() for a PTile.

        :param other: The tile to subtract.
        :type other: Tile
        )doc");
  cls.def("sub_tile_raw", &CTile::subTileRaw, py::arg("other"), R"doc(
        sub_raw() for a CTile, sub_plain_raw() for a PTile.

        :param other: The tile to subtract.
        :type other: Tile
        )doc");
  cls.def("multiply_tile", &CTile::multiplyTile, py::arg("other"), R"doc(
        Multiplies by a tile slot by slot, in place: multiply() for a CTile,
        multiply_plain() for a PTile.

        :param other: The tile to multiply by.
        :type other: Tile
        )doc");
  cls.def("multiply_tile_raw", &CTile::multiplyTileRaw, py::arg("other"), R"doc(
        multiply_raw() for a CTile, multiply_plain_raw() for a PTile.

        :param other: The tile to multiply by.
        :type other: Tile
        )doc");
  // Multiplying two ciphertexts of 2 polynomials gives one of 3, and in CKKS the scales multiply
  // too: 2^40 times 2^40 is 2^80. The maintenance work brings both back down, which is why this
  // form uses up a level.
  cls.def("multiply", &CTile::multiply, py::arg("other"), R"doc(
        Multiplies by other slot by slot, in place.
        May perform light maintenance work (relinearization, rescaling);
        multiply_raw() is the raw operation.

        :param other: The ciphertext to multiply by.
        :type other: CTile
        )doc");
  // After this call the larger size and the multiplied scale remain until relinearize() and
  // rescale() are called. Adding such a product to a ciphertext at the old scale would mix two
  // different scales.
  cls.def("multiply_raw", &CTile::multiplyRaw, py::arg("other"), R"doc(
        Multiplies by other slot by slot with the scheme's raw operation, in place.
        Relinearization and rescaling are left to the caller.

        :param other: The ciphertext to multiply by.
        :type other: CTile
        )doc");
  cls.def("get_multiply", &CTile::getMultiply, py::arg("other"), R"doc(
        Returns the product of this ciphertext and other as a new ciphertext;
        this ciphertext is unchanged.

        :param other: The ciphertext to multiply by.
        :type other: CTile
        :rtype: CTile
        )doc");
  cls.def("sub", &CTile::sub, py::arg("other"), R"doc(
        Subtracts other slot by slot, in place; sub_raw() is the raw operation.

        :param other: The ciphertext to subtract.
        :type other: CTile
        )doc");
  cls.def("sub_raw", &CTile::subRaw, py::arg("other"), R"doc(
        Subtracts other slot by slot with the scheme's raw operation, in place.

        :param other: The ciphertext to subtract.
        :type other: CTile
        )doc");
}

// Plaintext operands do not enlarge the ciphertext, so these products need no relinearization; in
// CKKS the scale still grows by the scale of the plaintext. square belongs with the ciphertext
// products in this respect, since it multiplies the tile by itself.
void bindPlainArithmetic(CTileClass& cls)
{
  cls.def("add_plain", &CTile::addPlain, py::arg("other"), R"doc(
        Adds a plaintext slot by slot, in place.

        :param other: The plaintext to add.
        :type other: PTile
        )doc");
  cls.def("add_plain_raw", &CTile::addPlainRaw, py::arg("other"), R"doc(
        Adds a plaintext slot by slot with the scheme's raw operation, in place.

        :param other: The plaintext to add.
        :type other: PTile
        )doc");
  cls.def("sub_plain", &CTile::subPlain, py::arg("other"), R"doc(
        Subtracts a plaintext slot by slot, in place.

        :param other: The plaintext to subtract.
        :type other: PTile
        )doc");
  cls.def("sub_plain_raw", &CTile::subPlainRaw, py::arg("other"), R"doc(
        Subtracts a plaintext slot by slot with the scheme's raw operation, in place.

        :param other: The plaintext to subtract.
        :type other: PTile
        )doc");
  cls.def("multiply_plain", &CTile::multiplyPlain, py::arg("other"), R"doc(
        Multiplies by a plaintext slot by slot, in place.

        :param other: The plaintext to multiply by.
        :type other: PTile
        )doc");
  cls.def("multiply_plain_raw", &CTile::multiplyPlainRaw, py::arg("other"), R"doc(
        Multiplies by a plaintext slot by slot with the scheme's raw operation, in place.

        :param other: The plaintext to multiply by.
        :type other: PTile
        )doc");
  cls.def("square", &CTile::square, R"doc(
        Squares every slot in place; square_raw() is the raw operation.
        )doc");
  cls.def("square_raw", &CTile::squareRaw, R"doc(
        Squares every slot in place with the scheme's raw operation.
        )doc");
  // The member pointer comes from the base class; pybind11 adapts it so that self is still a
  // CTile. With four slots [a, b, c, d], n = 1 gives [b, c, d, a] and n = -1 gives [d, a, b, c].
  cls.def("rotate", &Tile::rotate, intArg("n"), R"doc(
        Rotates the slots left by n, in place: the value in slot i moves to slot i-n,
        and the first n values wrap around to the end. A negative n rotates right.

        :param n: The rotation offset.
        :type n: int
        )doc");
  // A CKKS slot decodes as the stored value divided by the scale, so dividing the scale by the
  // factor multiplies the result: with scale 2^40 and factor 4 the scale becomes 2^38 and every
  // slot reads four times as large. The stored polynomials need no work, but the tile no longer
  // has the scale that other tiles at its chain index have.
  cls.def("multiply_by_changing_scale", &CTile::multiplyByChangingScale, py::arg("factor"), R"doc(
        Multiplies every slot by factor by changing only the attached scale.
        Extremely fast, but not available in every scheme, and may cause scale
        mismatches in later operations.

        :param factor: The factor to multiply by.
        :type factor: float
        :raises RuntimeError: if not supported.
        )doc");
}

// The order of registration matters inside each overloaded name. When no overload matches exactly,
// the second pass takes the first one that can convert, so the complex overload must stand before
// the double one: a numpy.complex64 tried as a double first could lose its imaginary part.
void bindScalarArithmetic(CTileClass& cls)
{
  cls.def("add_scalar", py::overload_cast<const Complex&>(&CTile::addScalar), py::arg("scalar"), R"doc(
        Adds a complex number to every slot, in place.

        :param scalar: The number to add.
        :type scalar: complex
        )doc");
  // A Python float such as 0.5 arrives here in the first pass, whereas numpy.float32(0.5) is not a
  // Python float and ends in the complex overload as 0.5+0i.
  cls.def("add_scalar", py::overload_cast<double>(&CTile::addScalar), py::arg("scalar"), R"doc(
        Adds a real number to every slot, in place.

        :param scalar: The number to add.
        :type scalar: float
        )doc");
  // intArg keeps the second pass from truncating: without it numpy.float32(2.7) could be added as
  // 2.
  cls.def("add_scalar", py::overload_cast<int>(&CTile::addScalar), intArg("scalar"), R"doc(
        Adds an integer to every slot, in place.

        :param scalar: The number to add.
        :type scalar: int
        )doc");
  // This overload stands first, yet it takes no calls from the others, because it refuses
  // everything that is not an integer of 32 bits. 2**40, for example, goes on to the complex
  // overload.
  cls.def("multiply_scalar", py::overload_cast<int>(&CTile::multiplyScalar), intArg("scalar"), R"doc(
        Multiplies every slot by an integer, in place.

        :param scalar: The number to multiply by.
        :type scalar: int
        )doc");
  cls.def("multiply_scalar", py::overload_cast<const Complex&>(&CTile::multiplyScalar), py::arg("scalar"), R"doc(
        Multiplies every slot by a complex number, in place.

        :param scalar: The number to multiply by.
        :type scalar: complex
        )doc");
  // The type of the number decides the cost: 2.0 comes here and needs a level, while 2 takes the
  // int overload, which is not among the operations listed as consuming one.
  cls.def("multiply_scalar", py::overload_cast<double>(&CTile::multiplyScalar), py::arg("scalar"), R"doc(
        Multiplies every slot by a real number, in place.

        :param scalar: The number to multiply by.
        :type scalar: float
        )doc");
  // The raw form has no int overload. An int such as 3 is therefore converted by the complex
  // overload, which comes first, and multiplies as 3+0i.
  cls.def("multiply_scalar_raw", py::overload_cast<const Complex&>(&CTile::multiplyScalarRaw), py::arg("scalar"),
          R"doc(
        Multiplies every slot by a complex number with the scheme's raw operation, in place.

        :param scalar: The number to multiply by.
        :type scalar: complex
        )doc");
  cls.def("multiply_scalar_raw", py::overload_cast<double>(&CTile::multiplyScalarRaw), py::arg("scalar"), R"doc(
        Multiplies every slot by a real number with the scheme's raw operation, in place.

        :param scalar: The number to multiply by.
        :type scalar: float
        )doc");
  // A slot a+bi becomes -b+ai, so 3+2i turns into -2+3i; four calls in a row give back the
  // starting value.
  cls.def("multiply_imaginary_unit", &CTile::multiplyImaginaryUnit, R"doc(
        Multiplies every slot by the imaginary unit, in place.
        )doc");
  // A slot 3+2i becomes 3. Unlike conjugate, which gives 3-2i, this needs a level, so it cannot be
  // used on a tile at chain index 0.
  cls.def("nullify_imaginary_part", &CTile::nullifyImaginaryPart, R"doc(
        Sets the imaginary part of every slot to zero, in place.
        )doc");
}

// After raw products the usual order is relinearize, then rescale. The sums below are built from
// rotations and additions, so their cost lies in the number of rotations and not in levels.
void bindMaintenance(CTileClass& cls)
{
  cls.def("relinearize", &CTile::relinearize, R"doc(
        Reduces the size of the ciphertext after a multiplication. Done automatically
        by the non-raw multiplications; ignored when not needed or not supported.
        )doc");
  // In CKKS a scale of 2^80 divided by a prime near 2^40 returns to about 2^40, and the chain
  // index drops by one. The prime is not exactly 2^40, which is why scales can drift and
  // assert_correct_scale exists.
  cls.def("rescale", &CTile::rescale, R"doc(
        Reduces the modulus bits and the attached scale. Done automatically by the
        non-raw multiplications; ignored when not needed or not supported.
        rescale_raw() is the raw operation.
        )doc");
  cls.def("rescale_raw", &CTile::rescaleRaw, R"doc(
        Rescales with the scheme's raw operation.
        )doc");
  cls.def("negate", &CTile::negate, R"doc(
        Negates every slot, in place.
        )doc");
  // The empty template list selects the overload without parameters. Traced on [1, 2, 3, 4]:
  // rotating by 1 and adding gives [3, 5, 7, 5], then rotating by 2 and adding gives [10, 10, 10,
  // 10]. The doubling reaches each slot exactly once because the slot count is a power of two.
  cls.def("inner_sum", py::overload_cast<>(&CTile::innerSum), R"doc(
        Sums all slots: rotations by 1, 2, 4, ... below the slot count, each followed
        by an addition. Every slot ends with the sum.
        )doc");
  // With rot1 = 1 and rot2 = 8 the offsets are 1, 2 and 4, so a slot collects 8 neighbours; rot1 =
  // 2 collects every second one, at distances 0, 2, 4 and 6. A rot2 of 6 also runs through offset
  // 4 and sums 8 slots, not 6; the sum_exp_by_squaring members handle such lengths exactly.
  cls.def("inner_sum", py::overload_cast<int, int, bool>(&CTile::innerSum), intArg("rot1"), intArg("rot2"),
          py::arg("reverse") = false, R"doc(
        Rotates and adds, with rotation offsets rot1, 2*rot1, 4*rot1, ... while below rot2.

        :param rot1: The first rotation offset.
        :type rot1: int
        :param rot2: The bound of the rotation offsets.
        :type rot2: int
        :param reverse: Rotate in the opposite direction (default False).
        :type reverse: bool
        :raises ValueError: if rot1 or rot2 is not positive.
        )doc");
  // The window grows along the binary digits of n from the top: for n = 6 (binary 110) it covers
  // 1, 2, 3 and then 6 slots. On [1, 2, 3, 4] with n = 3 the result is [6, 9, 8, 7], the last two
  // wrapping around.
  cls.def("sum_exp_by_squaring_left_to_right", &CTile::sumExpBySquaringLeftToRight, intArg("n"), R"doc(
        Afterwards slot i holds the sum of slots i to i+n-1 (cyclically), computed in
        the manner of left-to-right repeated squaring.

        :param n: The number of slots summed.
        :type n: int
        :raises ValueError: if n is not positive.
        )doc");
  // Here the digits are used from the lowest up: for n = 6 the windows 1, 2 and 4 are built by
  // doubling, and those of length 2 and 4 are joined. The result equals that of the left-to-right
  // form.
  cls.def("sum_exp_by_squaring_right_to_left", &CTile::sumExpBySquaringRightToLeft, intArg("n"), R"doc(
        Afterwards slot i holds the sum of slots i to i+n-1 (cyclically), computed in
        the manner of right-to-left repeated squaring.

        :param n: The number of slots summed.
        :type n: int
        :raises ValueError: if n is not positive.
        )doc");
  // The argument has no name, so it can only be passed by position, and noconvert() makes it
  // refuse floats like the other integer arguments. With 8 slots and n = 3 the mask is 1 in the
  // first five slots and 0 in the last three; the product with it is what costs a level.
  cls.def("clear_last_n_slots", &CTile::clearLastNSlots, py::arg().noconvert(), R"doc(
        Sets the last n slots to 0 by multiplying with a mask; 0 does nothing.

        :param n: The number of slots to clear.
        :type n: int
        :raises ValueError: if n is negative or above the slot count.
        )doc");
  // This is the only member bound in this function that raises the chain index. It works without
  // decrypting, unlike a re-encryption.
  cls.def("bootstrap", &CTile::bootstrap, R"doc(
        Bootstraps the ciphertext, raising its chain index. Slow, and may add noise
        (CKKS).

        :raises RuntimeError: unless the context was initialized as bootstrappable.
        )doc");
}

// Not everything here leaves the tile alone: to_device moves it, and assert_correct_scale changes
// its scale by default.
void bindQueries(CTileClass& cls)
{
  cls.def("to_device", &Tile::toDevice, py::arg("type"), intArg("device_id") = 0, R"doc(
        Move this CTile to another device.

        :param type: The type of the device.
        :type type: DeviceType
        :param device_id: The ID of the device, from 0 to n-1 for n devices of the type.
        :type device_id: int
        )doc");
  cls.def("get_current_device", &Tile::getCurrentDevice, R"doc(
        Returns the current device of this CTile.

        :rtype: DeviceType, int
        )doc");
  // In the usual schemes a fresh ciphertext has 2 polynomials and an unrelinearized product of two
  // such has 3, so this shows whether relinearize() is still due.
  cls.def("get_size", &CTile::getSize, R"doc(
        Returns the number of polynomials of the ciphertext.
        )doc");
  cls.def("is_empty", &CTile::isEmpty, R"doc(
        Returns True when the ciphertext holds no encryption of any value.
        )doc");
  cls.def("get_estimated_memory_usage_bytes", &Tile::getEstimatedMemoryUsageBytes, R"doc(
        Returns the estimated memory usage in bytes, or -1 if not supported.
        )doc");
  // The helper is bound instead of the getter itself because pybind11 by default copies an object
  // returned by lvalue reference, and Python would then hold a separate context.
  cls.def("get_he_context", &sharedContextOf, R"doc(
        Returns the HE context of this ciphertext.

        :rtype: HeContext
        )doc");
  // The two limits form bands: with the defaults a difference of 1e-15 prints a warning and 1e-8
  // raises. Because fix defaults to true, a call that passes also sets the scale to the target, so
  // a caller who only wants to inspect must pass fix=False.
  cls.def("assert_correct_scale", &CTile::assertCorrectScale, py::arg("message") = "", py::arg("warn_epsilon") = 1e-20,
          py::arg("error_epsilon") = 1e-10, py::arg("fix") = true, py::arg("target_scale") = -1, R"doc(
        Checks the scale of this ciphertext against a target scale and optionally
        sets it to the target.

        :param message: A text added to the warning or the error.
        :type message: str
        :param warn_epsilon: Prints a warning when the scale differs more than this.
        :type warn_epsilon: float
        :param error_epsilon: Raises when the scale differs more than this.
        :type error_epsilon: float
        :param fix: Set the scale to the target afterwards.
        :type fix: bool
        :param target_scale: The target scale; negative: the context's accurate scale
                             for the ciphertext's chain index.
        :type target_scale: float
        :raises RuntimeError: if the scale differs from the target beyond error_epsilon.
        )doc");
}

} // namespace

// Tile must be registered in pybind11 before this runs, since creating a class with an unknown
// base fails and the import with it.
void bindCTile(py::module_& m)
{
  // cls is a handle to the new Python type, so passing it by reference lets the helpers below add
  // members to that one type.
  CTileClass cls(m, "CTile", R"doc(
        A class representing a ciphertext. It's called a CTile because from a
        high-level point of view we'll usually use several of these combined for
        holding a more complicated object such as a matrix.
        For lower-level documentation (for example the effect of an operation on the
        chain index) see the underlying encryption scheme.
        repr() and to_string() show a summary (chain index, scale); the decrypted
        values appear only in to_string(VERBOSITY_DETAILED) and above.
        Levels: the operations that consume one (multiply, multiply_plain, square,
        multiply_scalar with a float, rescale, reduce_chain_index, clear_last_n_slots,
        nullify_imaginary_part) refuse a tile at chain index 0 before any work, with
        ValueError "CTile.<operation> needs 1 level, but its input is at chain index 0: ..."
        and how to get more.
        )doc");
  // No member name is shared between two helpers, so their order is free; only the order of the
  // overloads inside a helper affects which one a call reaches.
  bindConstruction(cls);
  bindTileArithmetic(cls);
  bindPlainArithmetic(cls);
  bindScalarArithmetic(cls);
  bindMaintenance(cls);
  bindQueries(cls);
}

} // namespace orvane::bindings
