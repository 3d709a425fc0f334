// Python binding of the tile encoder.
//
// Overloads of encode and encode_encrypt: the int parameters (scalar and list elements)
// refuse conversion, so a float of any kind (numpy.float32 included) is never truncated
// into the int overload and an int beyond 32 bits goes to the real overload; the real
// parameters refuse complex values of every kind, which reach the complex overload. The
// int32 array of assert_equals takes only int32 arrays and its float64 array refuses
// complex input, so expected values are never truncated or stripped of imaginary parts.
#include "bindings/BindingUtils.h"
#include "bindings/Bindings.h"
#include "bindings/NumpyConversions.h"
#include "bindings/RealArguments.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "math/tile/InputValueCheck.h"

#include <pybind11/complex.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvane::bindings {

namespace {

using Complex = std::complex<double>;
using EncoderClass = py::class_<Encoder>;

/// Returns the library value of a parameter.
template <typename T>
const T& libraryValue(const T& val)
{
  // Passes the argument through by reference, so nothing is copied. The result stays valid only
  // while the argument lives, which holds for the calls below because the bound function's
  // parameter outlives them.
  return val;
}
// A plain overload is preferred to the template on an exact match, so Real and RealList are
// unwrapped here while int, Complex and their vectors take the template. Code that deduces its
// type from the result therefore sees double, not Real.
double libraryValue(const Real& val) { return val.value; }
// Returns a reference into the wrapper, so a long list is checked and encoded without being
// copied.
const std::vector<double>& libraryValue(const RealList& vals) { return vals.values; }

/// Refuses, before encoding, a value that no ciphertext of the context carries: not finite, or of
/// magnitude 2^p or more, p the integer_part_precision (InputValueCheck). Such a value would be
/// taken and decrypt wrong, or spoil its neighbours' precision.
// The fix a refusal of refuseUnencodable names: its precision holds every value given, the largest
// finite magnitude of parts (doubles, or the real and imaginary parts of each value).
std::string encodableAdvice(const Encoder& enc, const double* parts, std::size_t count)
{
  // If no part is finite, as for a single NaN, this stays 0 and the advice is worked out for
  // magnitude 0.
  double largest = 0;
  // Infinities and NaN are skipped because no precision could hold them. For the parts 3, -700 and
  // inf the result is 700: the sign is dropped, and the infinite value does not hide the largest
  // one that can be served.
  for (std::size_t i = 0; i < count; ++i)
    if (std::isfinite(parts[i]))
      largest = std::max(largest, std::fabs(parts[i]));
  return InputValueCheck::describeFeatureAdvice(enc.getHeContext(), largest,
                                                InputValueCheck::PrecisionSetter::CONFIG_REQUIREMENT);
}
// The other real and int overloads end up here, so the rule and the wording of the refusal live in
// one place. An empty list passes the loop without complaint, which is why callers run
// refuseNoValue first.
void refuseUnencodable(const Encoder& enc, const std::vector<double>& vals, const std::string& who)
{
  // The bound depends on the context alone, so one read serves the whole list.
  const double bound = InputValueCheck::getBound(enc.getHeContext());
  // Stops at the first bad value but computes the advice from the whole list, so that following it
  // once suits all the finite values. With a precision of 10 the bound is 1024: the list 5, 2000,
  // 9000 is refused at index 1, with advice for 9000. A list of one element is reported as "the
  // value", like a scalar.
  for (std::size_t i = 0; i < vals.size(); ++i)
    if (!InputValueCheck::isEncodable(vals[i], bound))
      throw std::invalid_argument(
          InputValueCheck::describeRefusal(who, vals.size() == 1 ? "the value" : "index " + std::to_string(i), vals[i],
                                           bound, std::nullopt, encodableAdvice(enc, vals.data(), vals.size())));
}
// Tests the real and imaginary parts separately, not the modulus. With a bound of 1024, 1000+1000i
// passes although its modulus is about 1414, while 0+1024i is refused for its imaginary part.
void refuseUnencodable(const Encoder& enc, const std::vector<Complex>& vals, const std::string& who)
{
  const double bound = InputValueCheck::getBound(enc.getHeContext());
  // The real part is tested first, so when both parts of a value are out of range the message
  // names the real one. The index counts complex values, whereas the advice is given twice as many
  // doubles.
  for (std::size_t i = 0; i < vals.size(); ++i)
    for (const auto& [part, v] : {std::pair{"real", vals[i].real()}, std::pair{"imaginary", vals[i].imag()}})
      if (!InputValueCheck::isEncodable(v, bound))
        throw std::invalid_argument(InputValueCheck::describeRefusal(
            who,
            std::string("the ") + part + " part of " + (vals.size() == 1 ? "the value" : "index " + std::to_string(i)),
            v, bound, std::nullopt,
            // std::complex<double> is laid out as its two parts (an array of two doubles).
            encodableAdvice(enc, reinterpret_cast<const double*>(vals.data()), 2 * vals.size())));
}
// A double holds every 32-bit int exactly, so widening the list cannot move a value across the
// bound. The price is a temporary copy of the list for the check; the ints themselves are what
// gets encoded.
void refuseUnencodable(const Encoder& enc, const std::vector<int>& vals, const std::string& who)
{
  refuseUnencodable(enc, std::vector<double>(vals.begin(), vals.end()), who);
}
// Wraps the number in a list of one, which makes the shared check report it as "the value" rather
// than by an index.
void refuseUnencodable(const Encoder& enc, int val, const std::string& who)
{
  refuseUnencodable(enc, std::vector<double>{static_cast<double>(val)}, who);
}
void refuseUnencodable(const Encoder& enc, double val, const std::string& who)
{
  refuseUnencodable(enc, std::vector<double>{val}, who);
}
// Goes through the complex list overload, so a scalar too has both of its parts tested and named.
void refuseUnencodable(const Encoder& enc, const Complex& val, const std::string& who)
{
  refuseUnencodable(enc, std::vector<Complex>{val}, who);
}

/// Runs encode, naming the call (who) before the backend's refusals of values its modulus cannot
/// hold and of more values than slots, which know no call; the latter also names the list
/// argument (arg).
template <typename Encode>
void namingTheCall(const std::string& who, const char* arg, Encode&& encode)
{
  // Only std::invalid_argument is caught. Exceptions of other types, such as a std::runtime_error,
  // pass through with their own text.
  try {
    encode();
  } catch (const std::invalid_argument& e) {
    // The view points into the exception's own text, so it may be used only inside this handler.
    const std::string_view text = e.what();
    // The refusals are recognised by the start of their text. This ties the code to the backend's
    // wording: were that to change, the call would still be refused, but through the plain rethrow
    // below and without its name in the message.
    if (text.starts_with("encoded values are too large"))
      throw std::invalid_argument(who + ": " + e.what());
    // A list that is too long is the fault of one argument, so the message names that argument as
    // well as the call.
    if (text.starts_with("values_size is too large"))
      throw std::invalid_argument(who + ": " + arg + " is too long: " + e.what());
    // The bare throw passes on the original exception object, keeping its exact type and text.
    throw;
  }
}

/// The name of the Python argument that holds the values of an overload of encode or
/// encode_encrypt: a list of ints is val for encode and vals for encode_encrypt, other lists vals,
/// a scalar val.
template <typename T>
const char* valuesArgumentOf(bool encrypting)
{
  // T must be the parameter type of the binding (RealList, not the vector inside it), so callers
  // name it explicitly instead of letting it be deduced from libraryValue. The names returned must
  // match the keywords given in bindEncode and bindEncrypt, or an error would name an argument the
  // user cannot find.
  if constexpr (std::is_same_v<T, std::vector<int>>)
    return encrypting ? "vals" : "val";
  else if constexpr (std::is_same_v<T, RealList> || std::is_same_v<T, std::vector<Complex>>)
    return "vals";
  else
    return "val";
}

/// Refuses an empty list of values (arg), which would encode only the zeros of the slots beyond
/// it: an array or a list left empty by a mistake upstream would pass unnoticed.
template <typename T>
void refuseNoValue(const T& vals, const std::string& who, const char* arg)
{
  // Numbers have no empty(), so the test has to be discarded at compile time for them; an ordinary
  // if would not compile. T is deduced from the unwrapped value here, so a Real arrives as double
  // and counts as arithmetic.
  if constexpr (!std::is_arithmetic_v<T> && !std::is_same_v<T, Complex>)
    if (vals.empty())
      throw std::invalid_argument(who + ": " + arg +
                                  " is empty, which holds no value: give at least one (the slots beyond the last "
                                  "value given are zero)");
}

/// Returns a new plaintext tile on the encoder's context holding val.
template <typename T>
PTile encodeNew(const Encoder& enc, const T& val, const CountArg& chainIndexArg)
{
  // The chain index is resolved before the values are looked at, so a call with both a bad index
  // and bad values is refused for its index.
  const int chainIndex = chainIndexOf("Encoder.encode", enc.getHeContext(), chainIndexArg.object);
  // Must come before the range check, which has nothing to object to in an empty list.
  refuseNoValue(libraryValue(val), "Encoder.encode", valuesArgumentOf<T>(false));
  refuseUnencodable(enc, libraryValue(val), "Encoder.encode");
  // The tile is created only after the checks have passed, so refused input costs no tile.
  PTile res(enc.getHeContext());
  // The lambda fills res by reference and runs before namingTheCall returns. If it throws, res is
  // destroyed as the exception leaves and Python gets no partly filled tile.
  namingTheCall("Encoder.encode", valuesArgumentOf<T>(false), [&] { enc.encode(res, libraryValue(val), chainIndex); });
  return res;
}

/// Returns a new ciphertext tile on the encoder's context encrypting val.
template <typename T>
CTile encodeEncryptNew(const Encoder& enc, const T& val, const CountArg& chainIndexArg)
{
  // Keeps the order of encodeNew: index, empty list, range, then the tile. The two functions
  // therefore refuse the same bad input for the same reason, differing in the call and the
  // argument they name.
  const int chainIndex = chainIndexOf("Encoder.encode_encrypt", enc.getHeContext(), chainIndexArg.object);
  refuseNoValue(libraryValue(val), "Encoder.encode_encrypt", valuesArgumentOf<T>(true));
  refuseUnencodable(enc, libraryValue(val), "Encoder.encode_encrypt");
  // The result belongs to the encoder's context, the same one whose bound and chain index were
  // used in the checks above.
  CTile res(enc.getHeContext());
  namingTheCall("Encoder.encode_encrypt", valuesArgumentOf<T>(true),
                [&] { enc.encodeEncrypt(res, libraryValue(val), chainIndex); });
  return res;
}

// Binds the constructor and the settings that an encoder keeps between calls. Most are bound
// straight to the member functions, so whatever these throw reaches Python through pybind11's
// usual translation.
void bindSettings(EncoderClass& cls)
{
  cls.def(py::init<const HeContext&>(), py::arg("he"), R"doc(
        A constructor from HeContext, constructs an empty object.

        :param he: The heContext.
        :type he: HeContext
        )doc");
  cls.def("set_default_device", &Encoder::setDefaultDevice, py::arg("type"), intArg("device_id") = 0, R"doc(
        Sets the default device type and device id: the device on which the tiles
        this encoder produces are placed.

        :param type: The type of the device.
        :type type: DeviceType
        :param device_id: The ID of the device, from 0 to n-1 for n devices of the type.
        :type device_id: int
        )doc");
  cls.def("get_default_device", &Encoder::getDefaultDevice, R"doc(
        Returns the default device type and device id.

        :rtype: DeviceType, int
        )doc");
  cls.def("set_default_scale", &Encoder::setDefaultScale, py::arg("scale"), R"doc(
        Sets the scale used to encode values in CKKS-like schemes. Unless set, the
        scheme's default scale is used; once set, the given scale is used from then on.

        :param scale: The scale.
        :type scale: float
        :raises RuntimeError: if not supported.
        )doc");
  // The chain index has no default here, unlike in encode and encode_encrypt, so a caller who
  // wants the top index must pass -1.
  cls.def("get_default_scale", &Encoder::getDefaultScale, intArg("chain_index"), R"doc(
        Returns the scale set by set_default_scale(), or else the context's default
        scale for the chain index.

        :param chain_index: The chain index (-1: the top chain index).
        :type chain_index: int
        :rtype: float
        :raises ValueError: for an illegal chain index.
        :raises RuntimeError: if not supported.
        )doc");
  cls.def("restore_default_scale", &Encoder::restoreDefaultScale, R"doc(
        Returns to the context's default scale.

        :raises RuntimeError: if not supported.
        )doc");
  cls.def("set_decrypt_added_noise_enabled", &Encoder::setDecryptAddedNoiseEnabled, py::arg("val"), R"doc(
        Turns on or off the noise added to decrypted values: a security measure for
        CKKS, on by default in the libraries that support it (see Li and Micciancio,
        "On the Security of Homomorphic Encryption on Approximate Numbers").

        :param val: Whether to add noise.
        :type val: bool
        :raises RuntimeError: when enabling is not supported.
        )doc");
  cls.def("get_decrypt_added_noise_enabled", &Encoder::getDecryptAddedNoiseEnabled, R"doc(
        Returns whether noise is added to decrypted values.
        )doc");
  // The argument has no name, so Python can pass it by position only, although the docstring calls
  // it precision. With noconvert, pybind11 does not try implicit conversions on it.
  cls.def("set_decrypt_added_noise_precision", &Encoder::setDecryptAddedNoisePrecision, py::arg().noconvert(),
          R"doc(
        Sets the precision to preserve when noise is added to decrypted values.
        Ignored while the noise is off.

        :param precision: The precision in bits.
        :type precision: int
        :raises RuntimeError: if not supported.
        )doc");
  cls.def("get_decrypt_added_noise_precision", &Encoder::getDecryptAddedNoisePrecision, R"doc(
        Returns the precision preserved when noise is added to decrypted values.

        :raises RuntimeError: if not supported.
        )doc");
}

void bindEncode(EncoderClass& cls)
{
  // One text serves the int, real and complex scalar overloads, so an edit here must stay true for
  // all three.
  const char* scalarDoc = R"doc(
        Encodes a number into every slot of a new PTile. Usually more efficient than
        encoding a list.

        :param val: The number.
        :param chain_index: The chain index of the result (-1: the top chain index).
                            Applies to CKKS contexts, ignored by others.
        :type chain_index: int
        :rtype: PTile
        :raises ValueError: for an illegal chain index, or a number that is not finite or whose
            magnitude reaches 2^integer_part_precision (no ciphertext of the context carries it).
        )doc";
  const char* listDoc = R"doc(
        Encodes a list of numbers, slot by slot, into a new PTile. Slots beyond the
        list are zero; a list longer than the slot count is an error.

        :param vals: The numbers.
        :param chain_index: The chain index of the result (-1: the top chain index).
                            Applies to CKKS contexts, ignored by others.
        :type chain_index: int
        :rtype: PTile
        :raises ValueError: for an illegal chain index, a list that is empty or too long, or a
            number that is not finite or whose magnitude reaches 2^integer_part_precision (named by
            its index).
        )doc";
  // pybind11 tries overloads in the order they are registered, so the narrowest type comes first:
  // 3 is taken as an int, 2.5 falls through to Real and 1+2j to Complex. Keep this order when
  // adding an overload.
  cls.def("encode", &encodeNew<int>, intArg("val"), py::arg("chain_index") = -1, scalarDoc);
  // Also takes the ints that do not fit the overload above: 3000000000 exceeds the 32-bit limit of
  // 2147483647 and is encoded as a real number, if the context's precision allows it.
  cls.def("encode", &encodeNew<Real>, py::arg("val"), py::arg("chain_index") = -1, scalarDoc);
  cls.def("encode", &encodeNew<Complex>, py::arg("val"), py::arg("chain_index") = -1, scalarDoc);
  // The keyword is val here but vals for the other two lists. A call that writes vals=[1, 2]
  // therefore does not match this overload and moves on to the real one. valuesArgumentOf repeats
  // this choice for the error messages.
  cls.def("encode", &encodeNew<std::vector<int>>, intArg("val"), py::arg("chain_index") = -1, listDoc);
  // One element decides for the whole list: [1, 2.5] fails the int overload because of 2.5, and
  // both numbers are then encoded as reals.
  cls.def("encode", &encodeNew<RealList>, py::arg("vals"), py::arg("chain_index") = -1, listDoc);
  cls.def("encode", &encodeNew<std::vector<Complex>>, py::arg("vals"), py::arg("chain_index") = -1, listDoc);
  // Wrapped in a lambda because pybind11 would turn a returned std::vector into a Python list;
  // vectorToNumpy gives an array instead. The other decoding methods do the same.
  cls.def(
      "decode_int", [](const Encoder& enc, const PTile& src) { return vectorToNumpy(enc.decodeInt(src)); },
      py::arg("src"), R"doc(
        Decodes a PTile into integers, one per slot (rounded).

        :param src: The plaintext.
        :type src: PTile
        :rtype: numpy.ndarray[numpy.int32]
        )doc");
  cls.def(
      "decode_double", [](const Encoder& enc, const PTile& src) { return vectorToNumpy(enc.decodeDouble(src)); },
      py::arg("src"), R"doc(
        Decodes a PTile into real numbers, one per slot.

        :param src: The plaintext.
        :type src: PTile
        :rtype: numpy.ndarray[numpy.float64]
        )doc");
  // The one plaintext decoder whose result has room for imaginary parts; the integer and real
  // arrays of the two above do not.
  cls.def(
      "decode_complex", [](const Encoder& enc, const PTile& src) { return vectorToNumpy(enc.decodeComplex(src)); },
      py::arg("src"), R"doc(
        Decodes a PTile into an array of complex numbers, one per slot.

        :param src: The plaintext.
        :type src: PTile
        :rtype: numpy.ndarray[numpy.complex128]
        )doc");
}

// The counterpart of bindEncode for ciphertexts. The encode_encrypt overloads go through
// encodeEncryptNew and its checks, while encrypt_tile takes a tile that is already encoded and so
// has no values to check.
void bindEncrypt(EncoderClass& cls)
{
  const char* scalarDoc = R"doc(
        Encodes and encrypts a number into every slot of a new CTile.

        :param val: The number.
        :param chain_index: The chain index of the result (-1: the top chain index).
                            Applies to CKKS contexts, ignored by others.
        :type chain_index: int
        :rtype: CTile
        :raises ValueError: for an illegal chain index, or a number that is not finite or whose
            magnitude reaches 2^integer_part_precision (no ciphertext of the context carries it).
        )doc";
  const char* listDoc = R"doc(
        Encodes and encrypts a list of numbers, slot by slot, into a new CTile. Slots
        beyond the list are zero; a list longer than the slot count is an error.

        :param vals: The numbers.
        :param chain_index: The chain index of the result (-1: the top chain index).
                            Applies to CKKS contexts, ignored by others.
        :type chain_index: int
        :rtype: CTile
        :raises ValueError: for an illegal chain index, a list that is empty or too long, or a
            number that is not finite or whose magnitude reaches 2^integer_part_precision (named by
            its index).
        )doc";
  // The order follows that of encode, for the same reason: int before real before complex, scalars
  // and lists alike.
  cls.def("encode_encrypt", &encodeEncryptNew<int>, intArg("val"), py::arg("chain_index") = -1, scalarDoc);
  cls.def("encode_encrypt", &encodeEncryptNew<Real>, py::arg("val"), py::arg("chain_index") = -1, scalarDoc);
  cls.def("encode_encrypt", &encodeEncryptNew<Complex>, py::arg("val"), py::arg("chain_index") = -1, scalarDoc);
  // Here the list of ints is called vals like the other lists, so vals=[1, 2] does reach the int
  // overload. This is the case for which valuesArgumentOf takes its encrypting flag.
  cls.def("encode_encrypt", &encodeEncryptNew<std::vector<int>>, intArg("vals"), py::arg("chain_index") = -1, listDoc);
  cls.def("encode_encrypt", &encodeEncryptNew<RealList>, py::arg("vals"), py::arg("chain_index") = -1, listDoc);
  cls.def("encode_encrypt", &encodeEncryptNew<std::vector<Complex>>, py::arg("vals"), py::arg("chain_index") = -1,
          listDoc);
  // The parameter is the base type Tile, so one binding serves both kinds of tile. The source is
  // taken as const and the result is built in a separate CTile.
  cls.def(
      "encrypt_tile",
      [](const Encoder& enc, const Tile& src) {
        CTile res(enc.getHeContext());
        enc.encryptTile(res, src);
        return res;
      },
      py::arg("src"), R"doc(
        Returns a new CTile: the encryption of a PTile, or a copy of a CTile.

        :param src: The tile.
        :type src: Tile
        :rtype: CTile
        )doc");
  // Takes any Tile, which suits code that does not know whether a value is encrypted; the three
  // methods after it ask for a CTile.
  cls.def(
      "decrypt_decode_tile_double",
      [](const Encoder& enc, const Tile& src) { return vectorToNumpy(enc.decryptDecodeTileDouble(src)); },
      py::arg("src"), R"doc(
        Decrypts and decodes a CTile, or decodes a PTile, into real numbers.

        :param src: The tile.
        :type src: Tile
        :rtype: numpy.ndarray[numpy.float64]
        :raises RuntimeError: if the context has no secret key.
        )doc");
  cls.def(
      "decrypt_decode_double",
      [](const Encoder& enc, const CTile& ctxt) { return vectorToNumpy(enc.decryptDecodeDouble(ctxt)); },
      py::arg("ctxt"), R"doc(
        Decrypts and decodes a CTile into real numbers.

        :param ctxt: The ciphertext.
        :type ctxt: CTile
        :rtype: numpy.ndarray[numpy.float64]
        :raises RuntimeError: if the context has no secret key.
        )doc");
  cls.def(
      "decrypt_decode_int",
      [](const Encoder& enc, const CTile& ctxt) { return vectorToNumpy(enc.decryptDecodeInt(ctxt)); }, py::arg("ctxt"),
      R"doc(
        Decrypts and decodes a CTile into integers (rounded).

        :param ctxt: The ciphertext.
        :type ctxt: CTile
        :rtype: numpy.ndarray[numpy.int32]
        :raises RuntimeError: if the context has no secret key.
        )doc");
  cls.def(
      "decrypt_decode_complex",
      [](const Encoder& enc, const CTile& ctxt) { return vectorToNumpy(enc.decryptDecodeComplex(ctxt)); },
      py::arg("ctxt"), R"doc(
        Decrypts and decodes a CTile into complex numbers.

        :param ctxt: The ciphertext.
        :type ctxt: CTile
        :rtype: numpy.ndarray[numpy.complex128]
        :raises RuntimeError: if the context has no secret key.
        )doc");
}

// Binds the comparisons with expected values, which are meant for tests and diagnosis: they
// decrypt, so they need a context that holds the secret key.
void bindChecks(EncoderClass& cls)
{
  cls.def(
      "print_error_stats",
      [](const Encoder& enc, CTile& actual, const RealArray& expected, bool asCsv) {
        const int slots = enc.getHeContext().slotCount();
        // The count must match exactly: with 8192 slots, both 8191 and 8193 values are refused.
        // size() counts the elements over all dimensions. The check comes before any decryption
        // and names the argument by its Python keyword.
        if (expected.array.size() != slots)
          throw std::invalid_argument("expected_z holds " + std::to_string(expected.array.size()) +
                                      " values, but the context has " + std::to_string(slots) + " slots");
        // The library writes its report to a stream. Collecting it in a string lets Python receive
        // the text as a result instead of having it go to the process's output.
        std::ostringstream out;
        enc.printErrorStats(actual, numpyToVector(expected.array), out, asCsv);
        // Moving the stream lets str() hand over its buffer rather than copy it.
        return std::move(out).str();
      },
      py::arg("actual_c"), py::arg("expected_z"), py::arg("as_csv") = false, R"doc(
        Returns statistics of the differences between the decrypted values of a CTile
        and the expected values: the largest difference, the largest relative
        difference, the mean and the standard deviation of the differences.

        :param actual_c: The ciphertext.
        :type actual_c: CTile
        :param expected_z: The expected values, one per slot.
        :type expected_z: numpy.ndarray[numpy.float64]
        :param as_csv: Return the largest difference, the mean and the standard
                       deviation separated by commas (default False).
        :type as_csv: bool
        :rtype: str
        :raises ValueError: if expected_z does not hold one value per slot.
        :raises RuntimeError: if the context has no secret key.
        )doc");
  const char* assertDoc = R"doc(
        Compares the decrypted values of a CTile with expected values. They are equal
        when every absolute difference (or, with percent, every difference relative to
        the decrypted value) is below eps.

        :param c: The ciphertext.
        :type c: CTile
        :param title: Names the comparison in the failure report.
        :type title: str
        :param expected_vals: The expected values.
        :param eps: The largest allowed difference (default 1e-6).
        :type eps: float
        :param percent: Compare relative differences (default False).
        :type percent: bool
        :return: the largest absolute difference.
        :rtype: float
        :raises RuntimeError: if more values are expected than the ciphertext has
                              slots, or if the values differ (after printing a report).
        )doc";
  // noconvert matters because this overload is tried first: a list such as [1.5, 2.5] could
  // otherwise be cast to the ints 1 and 2 and compared wrongly. Whatever is not already an int32
  // array is left to the overloads below.
  cls.def(
      "assert_equals",
      [](const Encoder& enc, const CTile& c, const std::string& title, const IntArray& expected, double eps,
         bool percent) { return enc.assertEquals(c, title, numpyToVector(expected), eps, percent); },
      py::arg("c"), py::arg("title"), py::arg("expected_vals").noconvert(), py::arg("eps") = 1e-6,
      py::arg("percent") = false, assertDoc);
  // With percent, eps scales with the decrypted value: at the default 1e-6, a slot that decrypts
  // to 200 may differ by less than 0.0002. Without it the limit is 0.000001 whatever the size of
  // the value.
  cls.def(
      "assert_equals",
      [](const Encoder& enc, const CTile& c, const std::string& title, const RealArray& expected, double eps,
         bool percent) { return enc.assertEquals(c, title, numpyToVector(expected.array), eps, percent); },
      py::arg("c"), py::arg("title"), py::arg("expected_vals"), py::arg("eps") = 1e-6, py::arg("percent") = false,
      assertDoc);
  // Comes last, to receive the complex arrays that the real overload refuses. Registered earlier,
  // it could take real input too, since real numbers convert to complex ones.
  cls.def(
      "assert_equals",
      [](const Encoder& enc, const CTile& c, const std::string& title, const ComplexArray& expected, double eps,
         bool percent) { return enc.assertEquals(c, title, numpyToVector(expected), eps, percent); },
      py::arg("c"), py::arg("title"), py::arg("expected_vals"), py::arg("eps") = 1e-6, py::arg("percent") = false,
      assertDoc);
}

} // namespace

// Registers the class first, because the four helpers add their methods to this one class object.
void bindEncoder(py::module_& m)
{
  EncoderClass cls(m, "Encoder", R"doc(
        A class used to encode, encrypt, decode and decrypt ciphertexts and plaintexts.
        )doc");
  // The helpers define different method names, so their order does not matter. What matters is the
  // order of overloads of one name, and each such group is kept within a single helper.
  bindSettings(cls);
  bindEncode(cls);
  bindEncrypt(cls);
  bindChecks(cls);
}

} // namespace orvane::bindings
