#include "bindings/NumpyConversions.h"

#include <climits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvane::bindings {

namespace {

thread_local std::optional<ArgumentValueRefusal> noted;

// refuseValue notes the refusal of value and throws it, in the words of an argument outside any
// named call: subject, then predicate. The dispatch of a named call replaces the subject by the
// call and the argument.
[[noreturn]] void refuseValue(py::handle value, const std::string& subject, const std::string& predicate)
{
  const std::string text = subject + predicate;
  noted = ArgumentValueRefusal{value.ptr(), text, predicate};
  throw std::invalid_argument(text);
}

// refuseText refuses the text found at where (e.g. "[0][2]", empty for the whole argument); text
// is its Python repr.
[[noreturn]] void refuseText(py::handle value, const std::string& text, const std::string& where)
{
  refuseValue(value, "An argument of numbers",
              " holds the text " + text + (where.empty() ? std::string() : " at " + where) +
                  ", which is not taken as a number: give numbers, not strings (a file or CSV field "
                  "read as text converts with np.asarray(x, dtype=float) once it is checked)");
}

// findText returns the position of the first str or bytes in a nest of lists and tuples (or an
// object array), with its repr; empty text when there is none. depth bounds the nesting walked.
std::pair<std::string, std::string> findText(py::handle obj, int depth)
{
  if (py::isinstance<py::str>(obj) || py::isinstance<py::bytes>(obj))
    return {"", py::repr(obj).cast<std::string>()};
  if (depth == 0 || !(py::isinstance<py::list>(obj) || py::isinstance<py::tuple>(obj)))
    return {};
  py::ssize_t i = 0;
  for (py::handle element : obj) {
    auto [where, text] = findText(element, depth - 1);
    if (!text.empty())
      return {"[" + std::to_string(i) + "]" + where, text};
    ++i;
  }
  return {};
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

void refuseTextForNumbers(py::handle obj)
{
  // numpy's limit on dimensions, which the nesting of a list cannot exceed either.
  constexpr int maxDepth = 64;
  if (py::isinstance<py::array>(obj)) {
    const auto arr = py::reinterpret_borrow<py::array>(obj);
    const char kind = arr.dtype().kind();
    // numpy's cast to float would drop the imaginary parts with no more than a warning.
    if (kind == 'c')
      refuseValue(obj, "An argument of real numbers",
                  " is an array of dtype " + py::str(arr.dtype()).cast<std::string>() +
                      ", whose imaginary parts would be dropped: give real numbers (x.real, if dropping them is "
                      "meant)");
    if (arr.size() == 0 || (kind != 'U' && kind != 'S' && kind != 'O'))
      return;
    const py::object flat = arr.attr("flat");
    py::ssize_t i = 0;
    for (py::handle element : flat) {
      if (py::isinstance<py::str>(element) || py::isinstance<py::bytes>(element))
        refuseText(obj, py::repr(element).cast<std::string>(),
                   "flat index " + std::to_string(i) + " of an array of dtype " +
                       py::str(arr.dtype()).cast<std::string>());
      ++i;
    }
    return;
  }
  const auto [where, text] = findText(obj, maxDepth);
  if (!text.empty())
    refuseText(obj, text, where);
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
  constexpr int maxDepth = 64;
  if (!(py::isinstance<py::list>(obj) || py::isinstance<py::tuple>(obj)))
    return;
  try {
    const std::string where = findRagged(obj, "", maxDepth);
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
