#include "bindings/NumpyConversions.h"

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvane::bindings {

namespace {

thread_local std::optional<ArgumentValueRefusal> noted;

// numpy's limit on dimensions, which the nesting of a list cannot exceed either.
constexpr int maxNesting = 64;

// refuseValue notes the refusal of value and throws it, in the words of an argument outside any
// named call: subject, then predicate. The dispatch of a named call replaces the subject by the
// call and the argument.
[[noreturn]] void refuseValue(py::handle value, const std::string& subject, const std::string& predicate)
{
  const std::string text = subject + predicate;
  noted = ArgumentValueRefusal{value.ptr(), text, predicate};
  throw std::invalid_argument(text);
}

// timeUnitText returns the unit of a numpy dtype of dates or durations in words ("days", "10-second
// steps" for datetime64[10s]).
std::string timeUnitText(py::handle dtype)
{
  static const std::pair<const char*, const char*> words[] = {
      {"Y", "year"},        {"M", "month"},        {"W", "week"},         {"D", "day"},          {"h", "hour"},
      {"m", "minute"},      {"s", "second"},       {"ms", "millisecond"}, {"us", "microsecond"}, {"ns", "nanosecond"},
      {"ps", "picosecond"}, {"fs", "femtosecond"}, {"as", "attosecond"}};
  std::string code;
  long count = 1;
  try {
    const py::tuple unit = py::module_::import("numpy").attr("datetime_data")(dtype);
    code = unit[0].cast<std::string>();
    count = unit[1].cast<long>();
  } catch (const py::error_already_set&) {
    return "its unit"; // a dtype of dates that is not numpy's own (pandas' dates with a time zone)
  } catch (const py::cast_error&) {
    return "its unit";
  }
  std::string word;
  for (const auto& [c, w] : words)
    if (code == c)
      word = w;
  if (word.empty())
    return "its unit (" + code + ")";
  return count == 1 ? word + "s" : std::to_string(count) + "-" + word + " steps";
}

// timePredicate refuses dates (kind 'M') or durations (kind 'm') of dtype, which numpy's cast to
// float reads as counts of their unit; head says where they are (" is an array of dtype ...").
std::string timePredicate(py::handle dtype, char kind, const std::string& head)
{
  const std::string unit = timeUnitText(dtype);
  if (kind == 'M')
    return head + ", dates that would be read as counts of " + unit +
           " since 1970-01-01: give the numbers the model was trained on, e.g. days since a date ((x - "
           "numpy.datetime64('2020-01-01')) / numpy.timedelta64(1, 'D')), or x.astype('int64') if those counts are "
           "meant";
  return head + ", durations that would be read as counts of " + unit +
         ": give the numbers the model was trained on, e.g. days (x / numpy.timedelta64(1, 'D')), or "
         "x.astype('int64') if those counts are meant";
}

// pythonTimePredicate refuses a Python date, time of day or duration (pandas' Timestamp and
// Timedelta among them) at where, which numpy keeps as an object no cast reads as a number; empty
// for anything else.
std::string pythonTimePredicate(py::handle value, const std::string& where)
{
  const py::module_ datetime = py::module_::import("datetime");
  const bool date = py::isinstance(value, datetime.attr("date")) || py::isinstance(value, datetime.attr("time"));
  if (!date && !py::isinstance(value, datetime.attr("timedelta")))
    return "";
  const std::string head = " holds " + py::repr(value).cast<std::string>() + " at " + where;
  if (date)
    return head + ", a date, not a number: give the numbers the model was trained on, e.g. days since a date";
  return head + ", a duration, not a number: give the numbers the model was trained on, e.g. its days "
                "(x.total_seconds() / 86400)";
}

// maskedEntries returns the number of masked entries of a numpy masked array, none for another
// object.
std::optional<py::ssize_t> maskedEntries(py::handle obj)
{
  const auto& api = py::detail::npy_api::get();
  // A plain ndarray, the common case, is no masked array.
  if (!api.PyArray_Check_(obj.ptr()) || Py_TYPE(obj.ptr()) == api.PyArray_Type_)
    return std::nullopt;
  const py::module_ ma = py::module_::import("numpy.ma");
  if (!py::isinstance(obj, ma.attr("MaskedArray")))
    return std::nullopt;
  // The mask as an array of the data's shape, also for numpy.ma.masked (of no dimension).
  const py::object mask = ma.attr("getmaskarray")(obj);
  return py::module_::import("numpy").attr("count_nonzero")(mask).cast<py::ssize_t>();
}

// maskedPredicate refuses a masked array, masked of whose entries are masked, which numpy's
// conversion reads as the values hidden under the mask; at says where it lies in a nest of lists
// (empty for the argument itself).
std::string maskedPredicate(py::handle obj, py::ssize_t masked, const std::string& at)
{
  const auto arr = py::reinterpret_borrow<py::array>(obj);
  const py::ssize_t n = arr.size();
  std::string count;
  if (masked < n)
    count = std::to_string(masked) + " of its " + std::to_string(n) + " entries masked";
  else
    count = n == 1 ? "its one entry masked" : "all its " + std::to_string(n) + " entries masked";
  const std::string tail = ", whose hidden values would be read as data: ";
  if (!at.empty())
    return " holds a masked array with " + count + " at " + at + tail +
           "fill them with the values they stand for (row.filled(value)), or leave those rows out";
  std::string fix = "fill them with the values they stand for (x.filled(value))";
  if (arr.ndim() == 0)
    fix = "give the number it stands for";
  else if (arr.ndim() == 1)
    fix += ", or drop them (x.compressed())";
  else if (arr.ndim() == 2)
    fix += ", or drop the rows that hold them (numpy.ma.compress_rows(x))";
  else
    fix += ", or drop the samples that hold them (x[~numpy.ma.getmaskarray(x).reshape(len(x), -1).any(axis=1)])";
  return " is a masked array with " + count + tail + fix;
}

// numpyValuePredicate refuses a numpy array or value (or another object of a numpy dtype, such as
// a pandas Series) that numpy's conversion to float would read wrongly without an error: masked
// entries, dates, durations; at says where it lies in a nest of lists (empty for the argument
// itself). Empty for anything else.
std::string numpyValuePredicate(py::handle obj, const std::string& at)
{
  if (const std::optional<py::ssize_t> masked = maskedEntries(obj); masked && *masked > 0)
    return maskedPredicate(obj, *masked, at);
  py::object dtype;
  char kind = 0;
  try {
    if (!py::hasattr(obj, "dtype"))
      return "";
    dtype = obj.attr("dtype");
    const py::object k = dtype.attr("kind");
    if (!py::isinstance<py::str>(k) || py::len(k) != 1)
      return "";
    kind = k.cast<std::string>().front();
  } catch (const py::error_already_set&) {
    return ""; // no numpy dtype: the conversion that follows decides
  }
  if (kind != 'M' && kind != 'm')
    return "";
  const std::string name = py::str(dtype).cast<std::string>();
  const bool isArray = py::isinstance<py::array>(obj);
  if (at.empty())
    return timePredicate(dtype, kind, std::string(isArray ? " is an array" : " is") + " of dtype " + name);
  const bool isValue = py::isinstance(obj, py::module_::import("numpy").attr("generic"));
  return timePredicate(dtype, kind,
                       std::string(isValue ? " holds a value" : " holds an array") + " of dtype " + name + " at " + at);
}

// complexPredicate refuses complex values (one: single), whose cast to float drops the imaginary
// parts with no more than a warning; head says what and where they are (" is an array of dtype
// complex128").
std::string complexPredicate(const std::string& head, bool single = false)
{
  return head + (single ? ", whose imaginary part would be dropped: give real numbers (x.real, if dropping it is meant)"
                        : ", whose imaginary parts would be dropped: give real numbers (x.real, if dropping them is "
                          "meant)");
}

// textPredicate refuses the text found at where (e.g. "[0][2]", empty for the whole argument);
// text is its Python repr.
std::string textPredicate(const std::string& text, const std::string& where)
{
  return " holds the text " + text + (where.empty() ? std::string() : " at " + where) +
         ", which is not taken as a number: give numbers, not strings (a file or CSV field read as text converts with "
         "np.asarray(x, dtype=float) once it is checked)";
}

// complexValuePredicate refuses the complex number value at where (empty for the argument itself).
std::string complexValuePredicate(py::handle value, const std::string& where)
{
  return complexPredicate((where.empty() ? " is the complex number " : " holds the complex number ") +
                              py::repr(value).cast<std::string>() + (where.empty() ? "" : " at " + where),
                          true);
}

// A value found in a nest of lists and tuples, and where it lies ("[0][2]"; empty for the nest itself).
using FoundValue = std::optional<std::pair<std::string, py::handle>>;

// findValue returns the first value of a nest of lists and tuples (or obj itself, when it is none)
// that test holds for; none when there is none. Numbers pass untested. depth bounds the nesting
// walked. The place is written on the way back, for the one value found.
template <typename Test>
FoundValue findValue(py::handle obj, int depth, const Test& test)
{
  PyObject* p = obj.ptr();
  if (PyFloat_Check(p) || PyLong_Check(p))
    return std::nullopt;
  if (!(PyList_Check(p) || PyTuple_Check(p)))
    return test(obj) ? FoundValue(std::pair<std::string, py::handle>{"", obj}) : std::nullopt;
  if (depth == 0)
    return std::nullopt;
  py::ssize_t i = 0;
  for (py::handle element : obj) {
    if (FoundValue found = findValue(element, depth - 1, test)) {
      found->first = "[" + std::to_string(i) + "]" + found->first;
      return found;
    }
    ++i;
  }
  return std::nullopt;
}

bool isText(py::handle value) { return PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()); }

// Python's complex and numpy's complex values alike.
bool isComplex(py::handle value) { return PyComplex_Check(value.ptr()); }

// findComplex returns the refusal of the first complex number of a nest of lists and tuples (or of
// obj itself); empty when there is none.
std::string findComplex(py::handle obj)
{
  const FoundValue found = findValue(obj, maxNesting, isComplex);
  return found ? complexValuePredicate(found->second, found->first) : std::string();
}

// findMisread returns the refusal (the text after the argument's name) of the first value of a
// nest of lists and tuples that numpy would not read as the real number it shows: text (str or
// bytes), a complex number, a numpy array or value of masked entries, dates or durations, or a
// Python date or duration; empty when there is none. Text or a complex number alone is refused as
// well.
std::string findMisread(py::handle obj)
{
  // The types of numpy numbers found to pass: a list of them holds one type (numpy.int64, say),
  // tested once.
  std::vector<PyTypeObject*> passing;
  py::object numpyNumber;
  const FoundValue found = findValue(obj, maxNesting, [&](py::handle value) {
    if (isText(value) || isComplex(value))
      return true;
    PyTypeObject* type = Py_TYPE(value.ptr());
    if (std::find(passing.begin(), passing.end(), type) != passing.end())
      return false;
    // A numpy value, or a Python date, is told by its refusal at any place.
    if (!numpyValuePredicate(value, "[0]").empty() || !pythonTimePredicate(value, "[0]").empty())
      return true;
    if (!numpyNumber)
      numpyNumber = py::module_::import("numpy").attr("number");
    // The dtype of a numpy number is its type's; an array's or a Series' is its own.
    if (passing.size() < 8 && py::isinstance(value, numpyNumber))
      passing.push_back(type);
    return false;
  });
  if (!found)
    return "";
  const auto& [where, value] = *found;
  if (isText(value))
    return textPredicate(py::repr(value).cast<std::string>(), where);
  if (isComplex(value))
    return complexValuePredicate(value, where);
  if (std::string predicate = pythonTimePredicate(value, where); !predicate.empty())
    return predicate;
  // A numpy object as the argument itself is refuseMisreadArray's to refuse.
  return where.empty() ? "" : numpyValuePredicate(value, where);
}

// emptyRefusal returns the refusal of an array with no element, naming the call (who) and the
// argument (what) when given: no sample, or samples with no value.
std::invalid_argument emptyRefusal(const std::vector<py::ssize_t>& shape, const std::string& who,
                                   const std::string& what)
{
  std::string text;
  for (std::size_t i = 0; i < shape.size(); ++i)
    text += (i == 0 ? "" : ", ") + std::to_string(shape[i]);
  if (shape.size() == 1)
    text += ",";
  // An array converted outside any named call.
  if (who.empty())
    return std::invalid_argument("the array of shape (" + text +
                                 ") holds no elements: give at least one sample with at least one element");
  const std::string head = who + ": " + (what.empty() ? "the array" : what) + " has shape (" + text + ")";
  if (shape.empty() || shape[0] == 0)
    return std::invalid_argument(head + ", which holds no sample: give at least one");
  const std::string n = std::to_string(shape[0]);
  return std::invalid_argument(head + ", which holds " + n + (shape[0] == 1 ? " sample" : " samples") +
                               " but no value in them: give each sample its values (its features, or its label), "
                               "at least one");
}

} // namespace

void refuseMisreadArray(py::handle obj)
{
  if (const std::string predicate = misreadArrayPredicate(obj); !predicate.empty())
    refuseValue(obj, "An argument of numbers", predicate);
}

void refuseMisreadNumbers(py::handle obj, bool converting)
{
  // A masked array of float64 is taken in the pass that does not convert as well.
  refuseMisreadArray(obj);
  if (!converting)
    return;
  if (py::isinstance<py::array>(obj)) {
    const auto arr = py::reinterpret_borrow<py::array>(obj);
    const char kind = arr.dtype().kind();
    // numpy's cast to float would drop the imaginary parts with no more than a warning.
    if (kind == 'c')
      refuseValue(obj, "An argument of real numbers",
                  complexPredicate(" is an array of dtype " + py::str(arr.dtype()).cast<std::string>()));
    if (arr.size() == 0 || (kind != 'U' && kind != 'S' && kind != 'O'))
      return;
    const py::object flat = arr.attr("flat");
    const std::string dtype = py::str(arr.dtype()).cast<std::string>();
    py::ssize_t i = 0;
    for (py::handle element : flat) {
      const std::string where = "flat index " + std::to_string(i) + " of an array of dtype " + dtype;
      if (py::isinstance<py::str>(element) || py::isinstance<py::bytes>(element))
        refuseValue(obj, "An argument of numbers", textPredicate(py::repr(element).cast<std::string>(), where));
      if (kind == 'O')
        for (const std::string& predicate : {numpyValuePredicate(element, where), pythonTimePredicate(element, where)})
          if (!predicate.empty())
            refuseValue(obj, "An argument of numbers", predicate);
      ++i;
    }
    return;
  }
  if (const std::string predicate = findMisread(obj); !predicate.empty())
    refuseValue(obj, "An argument of numbers", predicate);
}

void noteComplexForReals(py::handle obj)
{
  std::string predicate;
  if (py::isinstance<py::array>(obj))
    predicate = complexPredicate(" is an array of dtype " + py::str(obj.attr("dtype")).cast<std::string>());
  else
    predicate = findComplex(obj);
  if (!predicate.empty())
    noted = ArgumentValueRefusal{obj.ptr(), "", predicate};
}

bool holdsComplexNumbers(py::handle obj) { return findValue(obj, maxNesting, isComplex).has_value(); }

std::string misreadArrayPredicate(py::handle obj)
{
  PyObject* p = obj.ptr();
  // Numbers, and nests of them, which refuseMisreadNumbers walks, hold no dtype.
  if (PyFloat_Check(p) || PyLong_Check(p) || PyList_Check(p) || PyTuple_Check(p))
    return "";
  if (std::string predicate = sparseMatrixPredicate(obj); !predicate.empty())
    return predicate;
  return numpyValuePredicate(obj, "");
}

std::string sparseMatrixPredicate(py::handle obj)
{
  // scipy's sparse matrices and arrays, told by their methods (scipy need not be loaded): numpy
  // cannot read them as numbers, and their length is ambiguous.
  const auto& api = py::detail::npy_api::get();
  if (api.PyArray_Check_(obj.ptr()) || !py::hasattr(obj, "toarray") ||
      !(py::hasattr(obj, "tocsr") || py::hasattr(obj, "format")))
    return "";
  std::string shape;
  std::string format;
  try {
    shape = " of shape " + py::str(obj.attr("shape")).cast<std::string>();
  } catch (const py::error_already_set&) {
    shape.clear();
  }
  try {
    format = " (" + py::str(obj.attr("format")).cast<std::string>() + ")";
  } catch (const py::error_already_set&) {
    format.clear();
  }
  return " is a sparse matrix" + shape + format +
         ", which is not read as numbers: give it as a dense array, x.toarray()";
}

std::string singleValueArrayPredicate(py::handle obj)
{
  if (!py::isinstance<py::array>(obj) || py::reinterpret_borrow<py::array>(obj).ndim() != 0)
    return "";
  return " is a single value (an array of no dimension, shape ()), where a list of numbers is expected: give "
         "np.atleast_1d(x) or a list [x]";
}

namespace {

// rowLength is the number of values a row holds: its length for a list, a tuple or an array of
// one or more dimensions, none for anything else (a number).
std::optional<py::ssize_t> rowLength(py::handle row)
{
  if (py::isinstance<py::list>(row) || py::isinstance<py::tuple>(row))
    return py::len(row);
  if (py::isinstance<py::array>(row)) {
    const auto arr = py::reinterpret_borrow<py::array>(row);
    if (arr.ndim() > 0)
      return arr.shape(0);
  }
  return std::nullopt;
}

std::string valuesText(std::optional<py::ssize_t> n)
{
  if (!n)
    return "is a single number";
  return "holds " + std::to_string(*n) + (*n == 1 ? " value" : " values");
}

// findRagged returns the first place where the rows of a nest of lists and tuples (at) differ in
// length from their first, described; empty when there is none. depth bounds the nesting walked.
std::string findRagged(py::handle obj, const std::string& at, int depth)
{
  if (depth == 0 || !(py::isinstance<py::list>(obj) || py::isinstance<py::tuple>(obj)) || py::len(obj) == 0)
    return "";
  const auto seq = py::reinterpret_borrow<py::sequence>(obj);
  const std::optional<py::ssize_t> first = rowLength(seq[0]);
  const auto row = [&at](py::ssize_t i) {
    return "row " + (at.empty() ? std::to_string(i) : at + "[" + std::to_string(i) + "]");
  };
  for (py::ssize_t i = 1; i < static_cast<py::ssize_t>(seq.size()); ++i) {
    const std::optional<py::ssize_t> length = rowLength(seq[i]);
    if (length != first)
      return row(i) + " " + valuesText(length) + " where " + row(0) + " " + valuesText(first);
  }
  for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(seq.size()); ++i) {
    const std::string inner = findRagged(seq[i], at + "[" + std::to_string(i) + "]", depth - 1);
    if (!inner.empty())
      return inner;
  }
  return "";
}

} // namespace

void noteRaggedNumbers(py::handle obj)
{
  if (!(py::isinstance<py::list>(obj) || py::isinstance<py::tuple>(obj)))
    return;
  try {
    const std::string where = findRagged(obj, "", maxNesting);
    if (!where.empty())
      noted = ArgumentValueRefusal{
          obj.ptr(), "", " is ragged: its " + where + ": give rows of equal length, the same number of values in each"};
  } catch (const py::error_already_set&) {
    // A sequence whose items cannot be read: the call's refusal stays as it is.
  }
}

std::optional<ArgumentValueRefusal> takeArgumentValueRefusal()
{
  std::optional<ArgumentValueRefusal> res = std::move(noted);
  noted.reset();
  return res;
}

void restoreArgumentValueRefusal(std::optional<ArgumentValueRefusal> refusal) { noted = std::move(refusal); }

DoubleTensor numpyToDoubleTensor(const DoubleArray& arr, const std::string& who, const std::string& what)
{
  std::vector<int> shape;
  shape.reserve(arr.ndim());
  for (py::ssize_t i = 0; i < arr.ndim(); ++i) {
    const py::ssize_t dim = arr.shape(i);
    if (dim > INT_MAX)
      throw std::invalid_argument("array dimension " + std::to_string(i) + " too large: " + std::to_string(dim));
    shape.push_back(static_cast<int>(dim));
  }
  // A one-dimensional empty array is an empty vector; a matrix or deeper array with a zero
  // dimension holds no sample a tensor can carry.
  if (shape.size() > 1 && arr.size() == 0)
    throw emptyRefusal(std::vector<py::ssize_t>(arr.shape(), arr.shape() + arr.ndim()), who, what);
  DoubleTensor res(shape);
  // The accepted array is row-major and contiguous, so its memory order is row-major order.
  const double* data = arr.data();
  res.init(std::vector<double>(data, data + arr.size()), false);
  return res;
}

std::shared_ptr<DoubleTensor> numpyToDoubleTensorPtr(const DoubleArray& arr, const std::string& who,
                                                     const std::string& what)
{
  return std::make_shared<DoubleTensor>(numpyToDoubleTensor(arr, who, what));
}

py::array_t<double> doubleTensorToNumpy(const DoubleTensor& tensor)
{
  const std::vector<int> shape = tensor.getShape();
  const std::vector<double> vals = tensor.getFlattened(false);
  py::array_t<double> res(std::vector<py::ssize_t>(shape.begin(), shape.end()));
  std::copy(vals.begin(), vals.end(), res.mutable_data());
  return res;
}

std::vector<std::shared_ptr<const DoubleTensor>> numpyListToDoubleTensors(const std::vector<DoubleArray>& arrays)
{
  std::vector<std::shared_ptr<const DoubleTensor>> res;
  res.reserve(arrays.size());
  for (const DoubleArray& arr : arrays)
    res.push_back(numpyToDoubleTensorPtr(arr));
  return res;
}

std::vector<std::shared_ptr<const DoubleTensor>> modelInputsToDoubleTensors(const std::vector<DoubleArray>& inputs,
                                                                            const std::string& who)
{
  for (std::size_t i = 0; i < inputs.size(); ++i)
    if (inputs[i].size() == 0)
      throw emptyRefusal(std::vector<py::ssize_t>(inputs[i].shape(), inputs[i].shape() + inputs[i].ndim()), who,
                         "input " + std::to_string(i));
  return numpyListToDoubleTensors(inputs);
}

py::list doubleTensorsToNumpyList(const std::vector<std::shared_ptr<const DoubleTensor>>& tensors)
{
  py::list res;
  for (const auto& tensor : tensors)
    res.append(doubleTensorToNumpy(*tensor));
  return res;
}

} // namespace orvane::bindings
