// Python bindings of the private set intersection for federated learning: the list class
// CTileTensorVector, the enumeration PsiMessageKind and the class PsiMessage (what crosses between
// the machines), then RtsPsiManager (a client party) and AggregatorPsiManager.
//
// multiply_indicator_vectors takes any Python sequence of PsiMessage (copies share the tensors).
//
// CTileTensorVector (std::vector<CTileTensor>, opaque in Bindings.h) has the members of a Python
// list without comparisons (ViewList.h) and no implicit conversion from a Python list. Indexing and
// iteration return copies: a tensor that shared the element's tiles could change them in place
// while the element's layout stayed as it was. A copy stays valid whatever later happens to the
// list; change an element by assigning to it.
//
// The constructor converts its arrays itself, so that a refusal names the argument and the value:
// uids and clients_secret take any integer array or list (Python ints above 2**63 exactly), data
// any array of real numbers of at least one dimension (an element of a list or an object array
// that is text, None or complex is refused naming it), rts_id, uid_bits and table_size_factor any
// int. A float, bool or complex element is refused with TypeError, a negative or too wide one with
// ValueError; complex data with TypeError, 0-D data with ValueError; an int argument of another
// type or beyond what it holds with TypeError; nothing is wrapped, truncated or dropped. The id arrays of the other
// methods take a numpy array of their dtype as it is, and on the converting pass anything numpy makes an integer array
// of; a value the dtype cannot hold (negative, or above 255) and a non-integer array are refused (TypeError). The
// results are new arrays and new tensors.
#include "ai/psi_federated_learning/AggregatorPsiManager.h"
#include "ai/psi_federated_learning/PsiMessage.h"
#include "ai/psi_federated_learning/RtsPsiManager.h"
#include "bindings/BindingUtils.h"
#include "bindings/Bindings.h"
#include "bindings/NumpyConversions.h"
#include "bindings/ViewList.h"
#include "hebase/HeContext.h"
#include "math/tile/CTileTensor.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace orvane::bindings {
namespace {

/// PsiUnsignedValues holds the elements of an array argument of unsigned integers, in row-major order.
template <typename T>
struct PsiUnsignedValues
{
  std::vector<T> values;
};

/// PsiConstructorArray is an array argument of the constructor as given (any object but None):
/// the constructor converts it and names it, with the value, in its refusals.
template <typename T>
struct PsiConstructorArray
{
  py::object object;
};

/// PsiByte is an int argument of 0 to 255 (a party id, a UID width).
struct PsiByte
{
  uint8_t value = 0;
};

/// PsiConstructorInt is an int argument of the constructor as given (any object): the constructor
/// converts it and names it, with the value, in its refusals.
struct PsiConstructorInt
{
  py::object object;
};

/// Returns a copy of the element (see the file comment).
std::shared_ptr<CTileTensor> ctileTensorCopy(const CTileTensor& element)
{
  return std::make_shared<CTileTensor>(element);
}

} // namespace
} // namespace orvane::bindings

namespace pybind11::detail {

template <>
struct type_caster<orvane::bindings::PsiByte>
{
  PYBIND11_TYPE_CASTER(orvane::bindings::PsiByte, const_name("int"));

  // load takes ints and integer-index objects (numpy integers) of 0 to 255; never a float nor a bool.
  bool load(handle src, bool)
  {
    if (!src || PyFloat_Check(src.ptr()) || !orvane::bindings::isIntegerObject(src) || !PyIndex_Check(src.ptr()))
      return false;
    const object index = reinterpret_steal<object>(PyNumber_Index(src.ptr()));
    if (!index) {
      PyErr_Clear();
      return false;
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow != 0 || v < 0 || v > 255 || (v == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return false;
    }
    value.value = static_cast<uint8_t>(v);
    return true;
  }

  // cast gives the int (the default value in the signature).
  static handle cast(orvane::bindings::PsiByte src, return_value_policy, handle) { return PyLong_FromLong(src.value); }
};

template <typename T>
struct type_caster<orvane::bindings::PsiConstructorArray<T>>
{
  using Argument = orvane::bindings::PsiConstructorArray<T>;
  PYBIND11_TYPE_CASTER(Argument, const_name("numpy.ndarray[") + npy_format_descriptor<T>::name + const_name("]"));

  // load takes any object: the conversion refuses it naming the argument.
  bool load(handle src, bool) { return orvane::bindings::loadAnyObject(value.object, src); }
};

template <>
struct type_caster<orvane::bindings::PsiConstructorInt>
{
  PYBIND11_TYPE_CASTER(orvane::bindings::PsiConstructorInt, const_name("int"));

  // load takes any object, None included: the conversion refuses it naming the argument.
  bool load(handle src, bool) { return orvane::bindings::loadAnyObject(value.object, src); }
};

template <typename T>
struct type_caster<orvane::bindings::PsiUnsignedValues<T>>
{
  using Values = orvane::bindings::PsiUnsignedValues<T>;
  PYBIND11_TYPE_CASTER(Values, const_name("numpy.ndarray[") + npy_format_descriptor<T>::name + const_name("]"));

  // load takes an array of exactly T (any layout) on the first pass; on the converting pass any
  // object numpy makes an integer array of whose values T holds.
  bool load(handle src, bool convert)
  {
    if (!src)
      return false;
    if (!convert && !array_t<T>::check_(src))
      return false;
    // A flat list of Python ints converts exactly (numpy would make float64 of values above 2^63).
    if (convert && loadIntSequence(src))
      return true;
    array arr = reinterpret_steal<array>(npy_api::get().PyArray_FromAny_(src.ptr(), nullptr, 0, 0, 0, nullptr));
    if (!arr) {
      PyErr_Clear();
      return false;
    }
    const char kind = arr.dtype().kind();
    if (arr.size() > 0 && kind != 'u' && kind != 'i')
      return false;
    value.values.clear();
    value.values.reserve(static_cast<std::size_t>(arr.size()));
    if (kind == 'i') {
      const auto vals = array_t<int64_t, array::c_style | array::forcecast>::ensure(arr);
      if (!vals)
        return false;
      for (ssize_t i = 0; i < vals.size(); ++i) {
        const int64_t v = vals.data()[i];
        if (v < 0 || static_cast<uint64_t>(v) > std::numeric_limits<T>::max())
          return false;
        value.values.push_back(static_cast<T>(v));
      }
      return true;
    }
    const auto vals = array_t<uint64_t, array::c_style | array::forcecast>::ensure(arr);
    if (!vals)
      return false;
    for (ssize_t i = 0; i < vals.size(); ++i) {
      const uint64_t v = vals.data()[i];
      if (v > std::numeric_limits<T>::max())
        return false;
      value.values.push_back(static_cast<T>(v));
    }
    return true;
  }

private:
  // loadIntSequence takes a non-empty list or tuple of Python ints (bools excluded) that T holds.
  bool loadIntSequence(handle src)
  {
    if (!PyList_Check(src.ptr()) && !PyTuple_Check(src.ptr()))
      return false;
    const sequence seq = reinterpret_borrow<sequence>(src);
    if (seq.size() == 0)
      return false;
    std::vector<T> vals;
    vals.reserve(seq.size());
    for (const handle item : seq) {
      if (!PyLong_Check(item.ptr()) || PyBool_Check(item.ptr()))
        return false;
      const unsigned long long v = PyLong_AsUnsignedLongLong(item.ptr());
      if (PyErr_Occurred()) {
        PyErr_Clear(); // negative or wider than 64 bits
        return false;
      }
      if (v > std::numeric_limits<T>::max())
        return false;
      vals.push_back(static_cast<T>(v));
    }
    value.values = std::move(vals);
    return true;
  }
};

} // namespace pybind11::detail

namespace orvane::bindings {
namespace {

using SiteIds = PsiUnsignedValues<uint8_t>;

// psiReprOf returns Python's repr of a value, cut short for a message.
std::string psiReprOf(py::handle value) { return shortRepr(value); }

// psiElementName returns "name[i]" or "name[i, j, ...]" for the element of row-major index k of an
// array of the given shape, and "name" for a 0-D array.
std::string psiElementName(const std::string& name, py::ssize_t k, const std::vector<py::ssize_t>& shape)
{
  // A single value (a 0-D array) is the argument itself.
  if (shape.empty())
    return name;
  std::vector<py::ssize_t> index(shape.size());
  for (std::size_t d = shape.size(); d-- > 0;) {
    index[d] = k % shape[d];
    k /= shape[d];
  }
  std::string res = name + "[";
  for (std::size_t d = 0; d < index.size(); ++d)
    res += (d == 0 ? "" : ", ") + std::to_string(index[d]);
  return res + "]";
}

// psiArrayOf returns obj as a numpy array (a list of Python ints as an object array, so that no
// value is rounded), or refuses it naming the argument.
py::array psiArrayOf(const std::string& who, py::handle obj)
{
  // Refused in the words of every array argument: masked entries (numpy's conversion drops the mask
  // and reads the values under it), dates and durations.
  if (const std::string predicate = misreadArrayPredicate(obj); !predicate.empty())
    throw py::value_error(who + predicate);
  const py::module_ numpy = py::module_::import("numpy");
  try {
    if (py::isinstance<py::list>(obj) || py::isinstance<py::tuple>(obj))
      return numpy.attr("array")(obj, py::arg("dtype") = "object");
    return numpy.attr("asarray")(obj);
  } catch (py::error_already_set& e) {
    throw py::type_error(who + " is " + psiReprOf(obj) + ", a " +
                         std::string(py::str(obj.get_type().attr("__name__"))) + ", not an array: " + e.what());
  }
}

// psiUnsignedValues returns the elements, in row-major order, of an array argument of unsigned
// 64-bit integers (range says which): a float, complex, bool or other element is refused
// (TypeError), a negative or wider one too (ValueError), naming the argument, the element and its
// value.
std::vector<uint64_t> psiUnsignedValues(const std::string& who, const std::string& name, py::handle obj,
                                        const std::string& range)
{
  const py::array arr = psiArrayOf(who + ": " + name, obj);
  const std::vector<py::ssize_t> shape(arr.shape(), arr.shape() + arr.ndim());
  const py::array flat = arr.attr("ravel")();
  const py::ssize_t n = flat.size();
  const char kind = arr.dtype().kind();
  std::vector<uint64_t> res;
  res.reserve(static_cast<std::size_t>(n));
  if (kind == 'u' || kind == 'i') {
    // Integer arrays: only their sign can be wrong.
    if (kind == 'i') {
      const auto vals = py::array_t<int64_t, py::array::forcecast>::ensure(flat);
      for (py::ssize_t k = 0; k < n; ++k)
        if (vals.data()[k] < 0)
          throw py::value_error(who + ": " + psiElementName(name, k, shape) + " is " + std::to_string(vals.data()[k]) +
                                ": " + name + " holds " + range);
    }
    const auto vals = py::array_t<uint64_t, py::array::forcecast>::ensure(flat);
    res.assign(vals.data(), vals.data() + n);
    return res;
  }
  for (py::ssize_t k = 0; k < n; ++k) {
    const py::object item = flat.attr("__getitem__")(k);
    const std::string element = psiElementName(name, k, shape) + " is " + psiReprOf(item);
    const bool isBool = PyBool_Check(item.ptr()) || py::isinstance(item, py::module_::import("numpy").attr("bool_"));
    if (isBool || PyFloat_Check(item.ptr()) || !PyIndex_Check(item.ptr())) {
      const std::string type = py::str(item.get_type().attr("__name__"));
      throw py::type_error(who + ": " + element + ", a " + type + ": " + name + " holds " + range);
    }
    const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(item.ptr()));
    if (!index)
      throw py::error_already_set();
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
    if (PyErr_Occurred()) {
      PyErr_Clear();
      throw py::value_error(who + ": " + element + ": " + name + " holds " + range);
    }
    res.push_back(v);
  }
  return res;
}

// psiDataOf returns the data argument as an array of float64: real numbers of at least one
// dimension, else refused naming the value.
DoubleArray psiDataOf(const std::string& who, py::handle obj)
{
  const py::array arr = psiArrayOf(who + ": data", obj);
  const char kind = arr.dtype().kind();
  if (arr.ndim() == 0)
    throw py::value_error(who + ": data is the single value " + psiReprOf(arr.attr("item")()) +
                          ", not a matrix: give one row per UID and one column per feature");
  const std::vector<py::ssize_t> shape(arr.shape(), arr.shape() + arr.ndim());
  const auto complexRefusal = [&](py::ssize_t k, py::handle value) {
    return py::type_error(who + ": data holds complex numbers (" + psiElementName("data", k, shape) + " is " +
                          psiReprOf(value) +
                          "): the samples must be real; give data.real when every imaginary part is 0");
  };
  if (kind == 'c') {
    // Name the first value whose imaginary part would be lost.
    const py::array flat = arr.attr("ravel")();
    const py::array imag = flat.attr("imag");
    const py::ssize_t k = py::cast<py::ssize_t>(py::module_::import("numpy").attr("argmax")(imag.attr("__ne__")(0)));
    throw complexRefusal(k, flat.attr("__getitem__")(k));
  }
  if (kind == 'O') {
    // A list of rows, or an array of objects: each element must be a real number (float() would
    // read the text "1" as 1.0 and drop nothing of a complex number's message).
    const py::module_ numbers = py::module_::import("numbers");
    const py::object realType = numbers.attr("Real");
    const py::object complexType = numbers.attr("Complex");
    const py::array flat = arr.attr("ravel")();
    for (py::ssize_t k = 0; k < flat.size(); ++k) {
      const py::object item = flat.attr("__getitem__")(k);
      if (py::isinstance(item, realType))
        continue;
      if (py::isinstance(item, complexType))
        throw complexRefusal(k, item);
      const bool text = py::isinstance<py::str>(item) || py::isinstance<py::bytes>(item);
      bool converts = !text;
      if (converts) {
        try {
          py::float_ converted(item);
        } catch (py::error_already_set&) {
          converts = false;
        }
      }
      if (!converts)
        throw py::type_error(who + ": " + psiElementName("data", k, shape) + " is " + psiReprOf(item) + ", a " +
                             std::string(py::str(item.get_type().attr("__name__"))) +
                             ", not a number: give a matrix of float64");
    }
  }
  if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f' && kind != 'O')
    throw py::type_error(who + ": data holds " + std::string(py::str(arr.dtype())) +
                         " values, not numbers: give a matrix of float64");
  DoubleArray values;
  try {
    values = DoubleArray::ensure(arr);
  } catch (py::error_already_set&) {}
  if (!values)
    throw py::type_error(who + ": data holds values that are not numbers: give a matrix of float64");
  return values;
}

void bindPsiMessageClass(py::module_& m)
{
  py::enum_<PsiMessageKind>(m, "PsiMessageKind", "The kind of a PsiMessage.")
      .value("PSI_EMPTY_MESSAGE", PSI_EMPTY_MESSAGE)
      .value("PSI_HASH_TABLE", PSI_HASH_TABLE)
      .value("PSI_INDICATORS", PSI_INDICATORS)
      .value("PSI_REARRANGED_INDICATORS", PSI_REARRANGED_INDICATORS)
      .value("PSI_UIDS_MAPPING", PSI_UIDS_MAPPING);
  py::class_<PsiMessage, Saveable, std::shared_ptr<PsiMessage>> cls(m, "PsiMessage", R"doc(
        What one machine of the private set intersection hands to another: a party's hash table,
        a party's answers over another party's table, those answers rearranged by the aggregator,
        or a party's UID mapping. It names the party it comes from, the party it is for and the run
        (a tag derived from the clients' secret, which reveals nothing of it). Between processes it
        travels as the bytes of ``save_to_buffer``, loaded on the receiving side into a new
        ``PsiMessage(he)`` on the context it was made on (the PSI context, or the federated-learning
        context for rearranged answers). The fields say who made a message, not who sent its
        bytes: authenticating the transport is the application's job.
        )doc");
  cls.def(py::init<const HeContext&>(), py::arg("he"), R"doc(
        Constructs an empty message on an HE context, to be filled by ``load_from_buffer`` or
        ``load_from_file``. Bytes that hold a bare CTileTensor, the earlier form of these tensors,
        are refused (RuntimeError): make them again and save them again with this version.

        :param he: The context the message was made on.
        :type he: HeContext
        )doc");
  cls.def("get_kind", &PsiMessage::getKind, R"doc(
        Returns what the message holds.

        :rtype: PsiMessageKind
        )doc");
  cls.def("get_source_rts_id", &PsiMessage::getSourceSiteId, R"doc(
        Returns the id of the client party that made the message (-1 in an empty message).

        :rtype: int
        )doc");
  cls.def("get_target_rts_id", &PsiMessage::getTargetSiteId, R"doc(
        Returns the id of the client party the message is for: -1 for a hash table (every other
        party), -2 for a UID mapping (the aggregator).

        :rtype: int
        )doc");
  cls.def("describe", py::overload_cast<>(&PsiMessage::describe, py::const_), R"doc(
        Returns what the message is, naming its parties, for example "the answers of party 1 over
        the table of party 2".

        :rtype: str
        )doc");
  cls.def(
      "get_tensor", [](const PsiMessage& self) { return CTileTensor(self.getTensor()); }, R"doc(
        Returns a copy of the tile tensor of a hash table or of answers (the aggregator decrypts
        answers with the PSI context's secret key; every value is a masked bit).

        :rtype: CTileTensor
        :raises RuntimeError: for a UID mapping or an empty message.
        )doc");
}

void bindRtsPsiManagerClass(py::module_& m)
{
  py::class_<RtsPsiManager> cls(m, "RtsPsiManager", R"doc(
        The client party's side of the private set intersection for federated learning.

        Several client parties learn, under encryption, which of their samples (keyed by unsigned
        64-bit UIDs) every other party holds, and get an encrypted copy of their data with those
        samples in the first rows. The aggregator holds the secret key of the PSI context and sees
        only values masked with one-time pads keyed by a secret that the client parties share.

        The flow: each client party constructs its manager with the aggregator's two contexts,
        calls :meth:`insert_to_hash` and sends the table (through the aggregator) to the other
        parties and :meth:`get_uids_mapping_message` to the aggregator; each other party answers
        with :meth:`generate_indicator_vector`; the aggregator reorders each answer with
        :meth:`AggregatorPsiManager.rearrange_indicator_vector`; the party multiplies the answers
        with :meth:`multiply_indicator_vectors` and compacts its data with :meth:`compaction`.

        What crosses between the machines is a :class:`PsiMessage` (``save_to_buffer``, then
        ``load_from_buffer`` into ``PsiMessage(he)`` on the receiving side). Each names the party it
        comes from, the party it is for and the run (a tag derived from ``clients_secret``, which
        reveals nothing of it); every method that takes one refuses, before any work, a message of
        another party, another run or another kind than it expects, naming both parties.

        The manager keeps both contexts alive.
        )doc");
  cls.def(
      py::init([](const HeContext& psiHe, const HeContext& flHe, const PsiConstructorInt& rtsIdArg,
                  const PsiConstructorArray<uint64_t>& uidsArg, const PsiConstructorArray<double>& dataArg,
                  const PsiConstructorArray<uint64_t>& secretArg, const PsiConstructorInt& uidBitsArg,
                  const PsiConstructorInt& tableSizeFactorArg) {
        const std::string who = "RtsPsiManager";
        // uid_bits of 0 and of 65 to 255 reach the library's own refusal ("Invalid uidBits").
        const int rtsId = intOf(who, "rts_id", rtsIdArg.object, 0, 255, "an int of 0 to 255");
        const int uidBits = intOf(who, "uid_bits", uidBitsArg.object, 0, 255, "an int of 1 to 64");
        const int tableSizeFactor =
            intOf(who, "table_size_factor", tableSizeFactorArg.object, std::numeric_limits<int>::min(),
                  std::numeric_limits<int>::max(), "an int of 2 to 16");
        const std::vector<uint64_t> uids = psiUnsignedValues(who, "uids", uidsArg.object, "integers of 1 to 2**64 - 1");
        const DoubleArray data = psiDataOf(who, dataArg.object);
        const std::vector<uint64_t> secret =
            psiUnsignedValues(who, "clients_secret", secretArg.object, "integers of 0 to 2**64 - 1");
        // No UIDs come with data of no rows, and data of no columns, which no tensor holds: the
        // library's refusals first.
        if (uids.empty())
          RtsPsiManager::checkUidCount(0);
        RtsPsiManager::checkDataShape(std::vector<std::size_t>(data.shape(), data.shape() + data.ndim()), uids.size());
        return std::make_unique<RtsPsiManager>(psiHe, flHe, static_cast<uint8_t>(rtsId), uids,
                                               numpyToDoubleTensor(data), secret, static_cast<uint8_t>(uidBits),
                                               tableSizeFactor);
      }),
      py::arg("psi_he"), py::arg("fl_he"), py::arg("rts_id"), py::arg("uids"), py::arg("data"),
      py::arg("clients_secret"), py::arg("uid_bits") = 64,
      py::arg("table_size_factor") = RtsPsiManager::DEFAULT_TABLE_SIZE_FACTOR, R"doc(
        Places the client party's UIDs into its hash table: each UID into one of its three
        candidate bins, moving UIDs already placed when needed, so that every UID is placed
        whenever the table can hold them all. Every empty bin gets a dummy UID that matches no
        other party's UID.

        :param psi_he: The aggregator's PSI context (no secret key is needed).
        :type psi_he: HeContext
        :param fl_he: The aggregator's federated-learning context.
        :type fl_he: HeContext
        :param rts_id: The unique id of this client party, 0 to 255.
        :type rts_id: int
        :param uids: The unique identifiers of the party's samples, one per sample and each
            sample's own (any shape, read in row-major order), below ``2**uid_bits``; 0 is
            reserved.
        :type uids: numpy.ndarray[numpy.uint64]
        :param data: The party's samples: a matrix of one row per sample (in the order of
            ``uids``) and one column per feature, at least one column, every value finite.
        :type data: numpy.ndarray[numpy.float64]
        :param clients_secret: The secret that all client parties share and the aggregator does not
            know: two 64-bit words. Use a fresh secret for every run: the masks of two runs with one
            secret are the same. It also names the run in every message (by a keyed hash).
        :type clients_secret: numpy.ndarray[numpy.uint64]
        :param uid_bits: The largest width of a UID in bits, 1 to 64. The PSI context needs a
            multiplication depth of 3 + ceil(log2 uid_bits): 9 for the default of 64, 8 for 32.
        :type uid_bits: int
        :param table_size_factor: The bins of the hash table per sample, 2 to 16: raise it when the
            UIDs do not fit.
        :type table_size_factor: int
        :raises TypeError: for a float, bool, complex or other element that is not an integer in
            ``uids`` or ``clients_secret`` ("RtsPsiManager: uids[2] is 1.5, a float: uids holds
            integers of 1 to 2**64 - 1"); for complex ``data`` ("RtsPsiManager: data holds complex
            numbers (data[0, 1] is (1+2j)): the samples must be real; ...") or data that are not
            numbers ("RtsPsiManager: data[1, 1] is '4', a str, not a number: give a matrix of
            float64"); for ``rts_id``, ``uid_bits`` or ``table_size_factor`` of another type or
            beyond what an int holds.
        :raises RuntimeError: "Number of UIDs doesn't match number of samples." with the two counts.
        :raises ValueError: for a negative element or one of more than 64 bits ("RtsPsiManager:
            uids[1] is -2: uids holds integers of 1 to 2**64 - 1"); for ``rts_id`` or ``uid_bits``
            beyond what a byte holds ("RtsPsiManager: uid_bits is 256: uid_bits holds an int of 1 to
            64"); for 0-D ``data`` ("RtsPsiManager: data is the single value 3.5, not a matrix:
            ..."); "RtsPsiManager: the data have no column: give every sample at least one
            feature"; "RtsPsiManager: the data must be a matrix of one row per UID and one column
            per feature, not of shape [<extents>]" for data of 1 or 3 and more dimensions;
            "RtsPsiManager: the data hold nan at row <r>, column <c>: every value must be finite"
            (or inf, -inf) for the first value that is not finite; "Invalid uid_bits: uid_bits is
            <w>, where it must lie in [1, 64]; ..."; "RtsPsiManager: table_size_factor must lie in
            [2, 16]: it is <f>; ..."; before anything leaves the party, for a PSI context of fewer
            levels than the answers over a table of ``uid_bits``-bit UIDs take, 3 + ceil(log2
            uid_bits) (8 for 32 bits, 9 for 64): "RtsPsiManager: the PSI context has <d> levels
            (its top chain index), and the answers over a table of <w>-bit UIDs take ...: create
            the PSI context with a multiplication depth of <l> or more, or set uid_bits to the
            width of the UIDs (...)", unless it bootstraps automatically; "RtsPsiManager:
            clients_secret should be comprised of two 64 bit integers: it holds <n> values; ...";
            "RtsPsiManager: at least one UID is needed" for no UIDs; "RtsPsiManager: UID 0 is
            reserved for empty bins (uids[<i>]): number the UIDs from 1"; "RtsPsiManager: UID <u>
            does not fit into uid_bits (<w>) bits; raise uid_bits"; "RtsPsiManager: UID <u> is
            given twice; every sample needs a UID of its own"; "RtsPsiManager: <k> of the <m> UIDs
            do not fit into the hash table of <T> bins; raise table_size_factor (now <f>)", before
            anything leaves the party.
        )doc");
  cls.def(
      "insert_to_hash",
      [](RtsPsiManager& self) {
        PsiMessage out(self.getPsiContext());
        self.insertToHash(out);
        return out;
      },
      R"doc(
        Returns the party's hash table of UIDs, masked and encrypted under the PSI context: the
        party's first step. The message (the hash table of this party, for every other party) goes
        to the aggregator, which passes it on to the other parties.

        :rtype: PsiMessage
        )doc");
  cls.def(
      "get_uids_mapping", [](const RtsPsiManager& self) { return vectorToNumpy(self.getUidsMapping()); },
      R"doc(
        Returns, per UID given to the constructor and in that order, the hash-table bin where it
        was placed. :meth:`get_uids_mapping_message` carries it to the aggregator.

        :rtype: numpy.ndarray[numpy.uint64]
        )doc");
  cls.def("get_uids_mapping_message", &RtsPsiManager::getUidsMappingMessage, R"doc(
        Returns the party's UID mapping (:meth:`get_uids_mapping`) as the message that the party
        sends to the aggregator for :meth:`AggregatorPsiManager.rearrange_indicator_vector`.

        :rtype: PsiMessage
        )doc");
  cls.def(
      "get_uninserted_uids", [](const RtsPsiManager& self) { return vectorToNumpy(self.getUninsertedUids()); },
      R"doc(
        Returns the UIDs that found no bin: always empty, since the constructor refuses UIDs
        that do not fit.

        :rtype: numpy.ndarray[numpy.uint64]
        )doc");
  cls.def(
      "generate_indicator_vector",
      [](const RtsPsiManager& self, PsiByte sourceRtsId, const PsiMessage& maskedHashTable) {
        PsiMessage out(self.getPsiContext());
        self.generateIndicatorVector(sourceRtsId.value, out, maskedHashTable);
        return out;
      },
      py::arg("source_rts_id"), py::arg("masked_hash_table"), R"doc(
        Returns this party's masked answers over another party's table, under the PSI context: for
        every bin of that table, whether its UID is one of this party's UIDs. The message (the
        answers of this party over the table of ``source_rts_id``) goes back to the aggregator.

        :param source_rts_id: The id of the client party that made the table.
        :type source_rts_id: int
        :param masked_hash_table: That party's :meth:`insert_to_hash` result, passed on by the
            aggregator.
        :type masked_hash_table: PsiMessage
        :rtype: PsiMessage
        :raises ValueError: for this party's own id; "RtsPsiManager.generate_indicator_vector: the
            message is <what it is>, not the hash table of party <id>" for another party's table or
            another message; "RtsPsiManager.generate_indicator_vector: the hash table of party <id>
            belongs to another run: it was made with another clients' secret than this party's";
            for a table of another context than the PSI context, or a tensor that is not a party's
            table.
        )doc");
  cls.def(
      "multiply_indicator_vectors",
      [](const RtsPsiManager& self, const SiteIds& rtssIds, const std::vector<PsiMessage>& vectors) {
        CTileTensor out(self.getFlContext());
        self.multiplyIndicatorVectors(out, rtssIds.values, vectors);
        return out;
      },
      py::arg("rtss_ids"), py::arg("masked_indicator_vectors"), R"doc(
        Returns, under the federated-learning context, one indicator per sample of this party: 1
        when every other client party holds its UID. The result is not masked: it must not reach
        the aggregator and serves only as the argument of :meth:`compaction`.

        :param rtss_ids: The ids of the other client parties, one per answer.
        :type rtss_ids: numpy.ndarray[numpy.uint8]
        :param masked_indicator_vectors: Their answers over this party's table, rearranged by the
            aggregator, in any order: each is matched to its party by the party it names.
        :type masked_indicator_vectors: list[PsiMessage]
        :rtype: CTileTensor
        :raises ValueError: for no answers, a count other than the ids', a repeated id, this
            party's own id; "RtsPsiManager.multiply_indicator_vectors: the message is <what it
            is>, not the rearranged answers of party <j> for party <own id>" for answers for another
            party or another message; "RtsPsiManager.multiply_indicator_vectors: <what they are>
            belong to another run: they were made with another clients' secret than this party's"; for answers of a party not among ``rtss_ids`` or of
            one party twice, or a tensor of another context or length.
        )doc");
  cls.def(
      "compaction",
      [](const RtsPsiManager& self, const CTileTensor& finalIndicatorVector) {
        CTileTensor out(self.getFlContext());
        self.compaction(out, finalIndicatorVector);
        return out;
      },
      py::arg("final_indicator_vector"), R"doc(
        Returns, under the federated-learning context, the party's data with the samples in the
        intersection in its first rows, in ascending UID order (so that every party's rows align,
        whatever order it gave its samples in), and encryptions of zero in the others.

        Depth: compacting n samples takes n + 1 levels, and 1 more when the samples were not given
        in ascending UID order; the federated-learning context needs them on top of the
        1 + ceil(log2 k) levels that :meth:`multiply_indicator_vectors` takes for k other parties
        (three parties, n samples out of order: 2 + n + 2).

        :param final_indicator_vector: The result of :meth:`multiply_indicator_vectors`.
        :type final_indicator_vector: CTileTensor
        :rtype: CTileTensor
        :raises ValueError: for a vector of another context or length; before any work, for a
            vector at a chain index below the levels compaction takes ("RtsPsiManager.compaction:
            the final indicator vector is at chain index <c>, and compacting <n> samples takes
            <l>: ..."), unless the context bootstraps automatically.
        )doc");
  cls.def("set_verbosity", &RtsPsiManager::setVerbosity, py::arg("verbosity"), R"doc(
        Sets how much the operations print to standard output (VERBOSITY_NONE: nothing).

        :type verbosity: Verbosity
        )doc");
  cls.def("get_verbosity", &RtsPsiManager::getVerbosity, R"doc(
        Returns the verbosity.

        :rtype: Verbosity
        )doc");
}

void bindAggregatorPsiManagerClass(py::module_& m)
{
  py::class_<AggregatorPsiManager> cls(m, "AggregatorPsiManager", R"doc(
        The aggregator's side of the private set intersection for federated learning (see
        :class:`RtsPsiManager`). The aggregator holds the PSI context's secret key; every value it
        decrypts is masked by a client party's one-time pad. The manager keeps both contexts alive.
        )doc");
  cls.def(py::init<const HeContext&, const HeContext&>(), py::arg("psi_he"), py::arg("fl_he"), R"doc(
        :param psi_he: The context of the PSI algorithm, with its secret key.
        :type psi_he: HeContext
        :param fl_he: The context of the federated-learning algorithm.
        :type fl_he: HeContext
        )doc");
  cls.def(
      "rearrange_indicator_vector",
      [](const AggregatorPsiManager& self, const PsiMessage& indicatorVector, const PsiMessage& mapping) {
        PsiMessage out(self.getFlContext());
        self.rearrangeIndicatorVector(out, indicatorVector, mapping);
        return out;
      },
      py::arg("indicator_vector"), py::arg("mapping"), R"doc(
        Returns, under the federated-learning context, a client party's answers over another party's
        table in the table owner's sample order: entry j is the answer of the bin that entry j of
        the owner's mapping gives. The message (the rearranged answers of that party for the table
        owner) goes to the table owner.

        :param indicator_vector: The result of :meth:`RtsPsiManager.generate_indicator_vector`.
        :type indicator_vector: PsiMessage
        :param mapping: The table owner's :meth:`RtsPsiManager.get_uids_mapping_message`.
        :type mapping: PsiMessage
        :rtype: PsiMessage
        :raises ValueError: before any decryption, for messages of other kinds, a mapping of another
            party than the table owner ("AggregatorPsiManager.rearrange_indicator_vector: the
            answers of party <j> over the table of party <s> do not go with the UID mapping of party
            <m>: ..."), messages of different runs; for answers of another context than the PSI
            context or that are not an indicator vector, a mapping whose length is not the table's
            number of bins divided by 2 to 16, or an entry that is not a bin of it.
        :raises RuntimeError: when the PSI context has no secret key.
        )doc");
  cls.def("set_verbosity", &AggregatorPsiManager::setVerbosity, py::arg("verbosity"), R"doc(
        Sets the verbosity (stored only: the aggregator prints nothing).

        :type verbosity: Verbosity
        )doc");
  cls.def("get_verbosity", &AggregatorPsiManager::getVerbosity, R"doc(
        Returns the verbosity.

        :rtype: Verbosity
        )doc");
}

} // namespace

void bindRtsPsiManager(py::module_& m)
{
  py::class_<std::vector<CTileTensor>> list(m, "CTileTensorVector", "A vector (list) of CTileTensor objects.");
  view_list::bindViewList(list, view_list::ListKind<CTileTensor>{"CTileTensorVector", "CTileTensor", &ctileTensorCopy});
  bindPsiMessageClass(m);
  bindRtsPsiManagerClass(m);
  bindAggregatorPsiManagerClass(m);
}

} // namespace orvane::bindings
