#pragma once

#include <pybind11/pybind11.h>

#include <filesystem>
#include <istream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace orvane {
class HeContext;
}

namespace orvane::bindings {

namespace py = pybind11;

/// Returns an input stream over a copy of the content of buf (embedded zero bytes included).
std::istringstream bytesToInputStream(const py::bytes& buf);

/// Returns a shared input stream over a copy of each buffer, in order. The streams are seekable,
/// so a reader may rewind them.
std::vector<std::shared_ptr<std::istream>> bytesListToInputStreams(const std::vector<py::bytes>& bufs);

/// pathTexts returns the paths as the library takes them: their bytes as the file system has them
/// (a str with surrogate escapes, as os.listdir gives a name that is not UTF-8, its own bytes).
std::vector<std::string> pathTexts(const std::vector<std::filesystem::path>& paths);

/// Returns a named argument of an integer parameter that refuses floats of every kind
/// (numpy.float32 included): only Python ints and objects with __index__ convert. The module's
/// dispatch refuses a bool given for it, naming the argument, unless another form of the
/// function takes the bool.
inline py::arg intArg(const char* name) { return py::arg(name).noconvert(); }

/// Refuses a user text holding a NUL byte, which would cut every message that shows it: raises
/// ValueError "<who> - <name> <repr of text> holds a NUL byte (\x00): give it without one".
void refuseNulText(const std::string& who, const std::string& name, const std::string& text);

/// Returns Python's repr of a value, cut short for a message.
std::string shortRepr(py::handle value);

/// Names a value and its type for a refusal: "a float (2.5)", "None", "a numpy array of shape
/// (2, 3, 4) and dtype float64".
std::string describeValue(py::handle value);

/// Returns an int argument that lies in [low, high]: a Python int or an integer-index object such
/// as a numpy integer, not a bool nor a float. Else raises TypeError "<who> - <name> is <value>[, a
/// <type>]: <name> holds <holds>", naming the argument, its value and what it takes; the same text
/// is a ValueError for an int that fits an int but lies outside [low, high].
int intOf(const std::string& who, const std::string& name, py::handle obj, long long low, long long high,
          const std::string& holds);

/// CountArg is a count argument as given (any object), shown as "int" in signatures; the function
/// converts it with countOf or chainIndexOf, which name it in their refusals.
struct CountArg
{
  py::object object;
};

/// CountListArg is a list of counts as given (any object), shown as "List[int]" in signatures.
struct CountListArg
{
  py::object object;
};

/// loadAnyObject takes any object (not a missing one) into an argument's object, for the casters of
/// arguments whose function converts them itself and refuses a wrong one naming the argument.
inline bool loadAnyObject(py::object& into, py::handle src)
{
  if (!src)
    return false;
  into = py::reinterpret_borrow<py::object>(src);
  return true;
}

/// Raises TypeError "<who>: <label> is <value>, outside the range of integers it holds; give
/// <range>" for an int that the argument's integer type cannot hold (an int of another width is
/// of the wrong type, as pybind11 takes it).
[[noreturn]] void refuseIntBeyondRange(const std::string& who, const std::string& label, py::handle value,
                                       const std::string& range);

/// Names the ints that T holds: "an int from -2147483648 to 2147483647".
template <typename T>
std::string intRangeText()
{
  return "an int from " + std::to_string(std::numeric_limits<T>::min()) + " to " +
         std::to_string(std::numeric_limits<T>::max());
}

/// isIntegerObject tells whether value is a Python int or a numpy integer, bools excluded.
bool isIntegerObject(py::handle value);

/// countOf returns a count argument as T: a Python int or an integer-index object such as a numpy
/// integer, not a bool nor a float. label names the argument ("batch_size", or "the value" for a
/// setter). Else raises TypeError "<who>: <label> is a bool (True); give an int" (the wording of
/// every refusal of an argument of the wrong type), or for an int beyond T the refusal of
/// refuseIntBeyondRange naming the ints T holds, from least on where the argument takes no
/// smaller value (a count or a size: 0 or 1).
template <typename T>
T countOf(const std::string& who, const std::string& label, py::handle value,
          std::optional<long long> least = std::nullopt);

/// chainIndexOf returns a chain_index argument of who for a context: -1 (the top) or 0 to its top
/// chain index. A bool or a float is refused as countOf refuses it; another index raises ValueError
/// "Illegal chain index value <c> where max=<top>: <who> - chain_index takes 0 to <top> on this
/// context, or -1 (the default) for the top".
int chainIndexOf(const std::string& who, const HeContext& he, py::handle value);

/// Makes == and != of a bound scoped enumeration also accept plain integers of the same
/// value, as pybind11 does by itself for unscoped ones.
void makeEnumComparableWithInt(py::handle enumType);

/// Adds a read-write property over an int field whose setter refuses bools and floats (countOf).
template <typename Class, typename Cls, typename Field>
void defIntField(Class& cls, const char* name, Field Cls::*field, const char* doc = nullptr)
{
  py::cpp_function getter([field](const Cls& obj) { return obj.*field; }, py::is_method(cls));
  const std::string who = std::string(py::str(cls.attr("__name__"))) + "." + name;
  py::cpp_function setter(
      [field, who](Cls& obj, const py::object& v) { obj.*field = countOf<Field>(who, "the value", v); },
      py::is_method(cls), py::arg("value"));
  if (doc != nullptr)
    cls.def_property(name, getter, setter, doc);
  else
    cls.def_property(name, getter, setter);
}

template <typename T>
T countOf(const std::string& who, const std::string& label, py::handle value, std::optional<long long> least)
{
  const bool isBool = PyBool_Check(value.ptr()) || py::isinstance(value, py::module_::import("numpy").attr("bool_"));
  py::detail::make_caster<T> caster;
  if (!isBool && caster.load(value, false))
    return py::detail::cast_op<T>(std::move(caster));
  if (!isBool && isIntegerObject(value))
    refuseIntBeyondRange(who, label, value,
                         least ? "an int of " + std::to_string(*least) + " to " +
                                     std::to_string(std::numeric_limits<T>::max())
                               : intRangeText<T>());
  throw py::type_error(who + ": " + label + " is " + describeValue(value) + "; give an int");
}

} // namespace orvane::bindings

namespace pybind11::detail {

// The casters of CountArg and CountListArg take any object: the function's conversion refuses a
// wrong one naming the argument and the value.
template <>
struct type_caster<orvane::bindings::CountArg>
{
  PYBIND11_TYPE_CASTER(orvane::bindings::CountArg, const_name("int"));

  bool load(handle src, bool) { return orvane::bindings::loadAnyObject(value.object, src); }
};

template <>
struct type_caster<orvane::bindings::CountListArg>
{
  PYBIND11_TYPE_CASTER(orvane::bindings::CountListArg, const_name("List[int]"));

  bool load(handle src, bool) { return orvane::bindings::loadAnyObject(value.object, src); }
};

} // namespace pybind11::detail
