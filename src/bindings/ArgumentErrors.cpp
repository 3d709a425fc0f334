// Refusals of arguments of the wrong type, as a Python user reads them.
//
// pybind11 refuses a call that no overload of a function converts with its own TypeError
// "f(): incompatible function arguments. The following argument types are supported: ... Invoked
// with: ...", which names the module's internal path and no fix. Every function of the module is
// dispatched through dispatchWithArgumentErrors, which calls pybind11's dispatcher and replaces
// that one refusal (never a TypeError that a bound function raises itself) with a TypeError that
// names the function or setting, the argument, the value's type and what to give, read from the
// bound signature: "PlainModelHyperParams.p: the value 2.5 is a float; give an int". A bool given
// for an intArg int, which pybind11 would take as 0 or 1, is refused before the call in the same
// words. A keyword argument that no form of the function takes is named with the names its forms
// take. A class with no constructor refuses construction saying how to obtain one (howToObtain),
// in place of pybind11's "No constructor defined!".
#include "ai/arima/ArimaIoEncoderImpl.h"
#include "ai/arima/ArimaPlain.h"
#include "ai/io/ModelIoEncoder.h"
#include "bindings/BindingUtils.h"
#include "bindings/Bindings.h"
#include "bindings/NumpyConversions.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace orvane::bindings {

namespace {

// pybind11 keeps its dispatcher protected: this subclass reaches it.
struct PybindDispatch : py::cpp_function
{
  using py::cpp_function::dispatcher;
};

// The name a Python user calls each function by ("HeModel.predict", "PlainModelHyperParams.p"),
// by its overload chain; a setter is marked so its argument reads "the value".
struct CallableName
{
  std::string name;
  bool setter = false;
};

std::unordered_map<const py::detail::function_record*, CallableName>& callableNames()
{
  static std::unordered_map<const py::detail::function_record*, CallableName> names;
  return names;
}

// callNameOf is the name the user called rec by: its registered name, with the class of the object
// it was called on where a method of a base class is reached through a subclass named after it
// (CTile.get_chain_index, not Tile.get_chain_index).
std::string callNameOf(const py::detail::function_record& rec, py::handle args)
{
  const auto known = callableNames().find(&rec);
  std::string name = known != callableNames().end() ? known->second.name : rec.name;
  if (!rec.is_method || rec.is_constructor || !PyTuple_Check(args.ptr()) || PyTuple_GET_SIZE(args.ptr()) == 0)
    return name;
  const std::string attr = std::string(".") + rec.name;
  if (!name.ends_with(attr))
    return name;
  const py::handle self = PyTuple_GET_ITEM(args.ptr(), 0);
  const py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()));
  if (!rec.scope || type.is(rec.scope) || !py::hasattr(type, "__module__") ||
      std::string(py::str(type.attr("__module__"))).find("_pyorvane_cppwrappers") == std::string::npos)
    return name;
  // Only a kind of the base that the user knows by its own name (a CTile or a PTile of Tile): an
  // HeContext stays one whichever backend made it.
  const std::string own = py::str(type.attr("__qualname__"));
  const std::string base = py::str(rec.scope.attr("__qualname__"));
  return own.ends_with(base) ? own + attr : name;
}

// The module whose classes the signatures name ("pyorvane._pyorvane_cppwrappers.HeContext").
py::handle& boundModule()
{
  static py::handle module;
  return module;
}

struct SignatureParam
{
  std::string name;
  std::string type;
  bool hasDefault = false;
};

// splitTopLevel splits text at the ", " that lie outside brackets.
std::vector<std::string> splitTopLevel(std::string_view text)
{
  std::vector<std::string> res;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    depth += (c == '[' || c == '(') ? 1 : (c == ']' || c == ')') ? -1 : 0;
    if (depth == 0 && text.compare(i, 2, ", ") == 0) {
      res.emplace_back(text.substr(start, i - start));
      start = i + 2;
      ++i;
    }
  }
  if (start < text.size())
    res.emplace_back(text.substr(start));
  return res;
}

// withoutModulePaths drops the module's path from the class names of a type
// ("pyorvane._pyorvane_cppwrappers.HeContext" reads "HeContext").
std::string withoutModulePaths(std::string type)
{
  for (const std::string_view path : {"pyorvane._pyorvane_cppwrappers.", "_pyorvane_cppwrappers."})
    for (std::size_t at = type.find(path); at != std::string::npos; at = type.find(path))
      type.erase(at, path.size());
  // A C++ type that was bound after the signature was written ("orvane::LRActivationType").
  for (std::size_t at = type.find("::"); at != std::string::npos; at = type.find("::")) {
    std::size_t start = at;
    while (start > 0 && (std::isalnum(static_cast<unsigned char>(type[start - 1])) != 0 || type[start - 1] == '_'))
      --start;
    type.erase(start, at + 2 - start);
  }
  return type;
}

// pythonClass returns the Python class of the module named name, by its Python or its C++ name
// ("LRActivationType" is LRActivation), or null.
py::handle pythonClass(std::string_view name)
{
  if (boundModule() && py::hasattr(boundModule(), std::string(name).c_str())) {
    const py::object cls = boundModule().attr(std::string(name).c_str());
    if (PyType_Check(cls.ptr()))
      return cls;
  }
  for (const auto& [type, info] : py::detail::get_internals().registered_types_cpp) {
    std::string cppName = type.name();
    py::detail::clean_type_id(cppName);
    if (cppName.ends_with(name) && (cppName.size() == name.size() || cppName[cppName.size() - name.size() - 1] == ':'))
      return reinterpret_cast<PyObject*>(info->type);
  }
  return {};
}

// parameters reads the parameters of a signature "(self: X, arg0: int, x: float = 1.0) -> None",
// without self for a method.
std::vector<SignatureParam> parameters(const py::detail::function_record& rec)
{
  const std::string_view sig = rec.signature == nullptr ? "" : rec.signature;
  const std::size_t open = sig.find('(');
  const std::size_t ret = sig.rfind(") -> ");
  std::vector<SignatureParam> res;
  if (open == std::string_view::npos || ret == std::string_view::npos || ret < open)
    return res;
  for (const std::string& piece : splitTopLevel(sig.substr(open + 1, ret - open - 1))) {
    SignatureParam p;
    const std::size_t colon = piece.find(": ");
    p.name = piece.substr(0, colon);
    std::string type = colon == std::string::npos ? "object" : piece.substr(colon + 2);
    if (const std::size_t eq = type.find(" = "); eq != std::string::npos) {
      p.hasDefault = true;
      type.erase(eq);
    }
    p.type = withoutModulePaths(type);
    res.push_back(std::move(p));
  }
  if (rec.is_method && !res.empty())
    res.erase(res.begin());
  return res;
}

bool startsWithVowel(std::string_view word)
{
  return !word.empty() && std::string_view("aeiouAEIOU").find(word[0]) != std::string_view::npos;
}

std::string withArticle(std::string_view word)
{
  return std::string(startsWithVowel(word) ? "an " : "a ") + std::string(word);
}

// innerTypes returns the types inside "Name[...]".
std::vector<std::string> innerTypes(std::string_view type)
{
  const std::size_t open = type.find('[');
  if (open == std::string_view::npos || type.back() != ']')
    return {};
  return splitTopLevel(type.substr(open + 1, type.size() - open - 2));
}

bool isGeneric(std::string_view type, std::string_view name)
{
  return type.size() > name.size() && type.starts_with(name) && type[name.size()] == '[';
}

// describeType says what a type takes, for "give ...": "an int", "a list of float".
std::string describeType(std::string_view type)
{
  const std::vector<std::string> inner = innerTypes(type);
  if (type == "int")
    return "an int";
  if (type == "float")
    return "a float (or an int)";
  if (type == "str")
    return "a str";
  if (type == "bool")
    return "a bool (True or False)";
  if (type == "bytes")
    return "bytes";
  if (type == "None")
    return "None";
  if (isGeneric(type, "numpy.ndarray"))
    return inner.empty() ? "a numpy array" : "a numpy array of " + inner[0].substr(inner[0].rfind('.') + 1);
  if (isGeneric(type, "List") && inner.size() == 1) {
    if (inner[0] == "List[float]")
      return "a list of lists of float (or a 2-D numpy array)";
    if (isGeneric(inner[0], "Tuple"))
      return "a list of tuples (" + std::string(inner[0].substr(6, inner[0].size() - 7)) + ")";
    return "a list of " + std::string(inner[0]);
  }
  if (isGeneric(type, "Set") && inner.size() == 1)
    return "a set of " + inner[0];
  if (isGeneric(type, "Dict") && inner.size() == 2)
    return "a dict from " + inner[0] + " to " + inner[1];
  if (isGeneric(type, "Tuple"))
    return "a tuple (" + std::string(type.substr(6, type.size() - 7)) + ")";
  if ((isGeneric(type, "Optional")) && inner.size() == 1)
    return describeType(inner[0]) + " or None";
  if (isGeneric(type, "Union")) {
    std::string res;
    for (std::size_t i = 0; i < inner.size(); ++i)
      res += (i == 0 ? "" : i + 1 == inner.size() ? " or " : ", ") + describeType(inner[i]);
    return res;
  }
  if (const py::handle cls = pythonClass(type)) {
    const std::string_view name = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_name;
    return withArticle(name.substr(name.rfind('.') + 1));
  }
  return withArticle(type);
}

enum class ArgumentMatch
{
  yes,
  no,
  unknown
};

ArgumentMatch bothMatch(ArgumentMatch a, ArgumentMatch b)
{
  if (a == ArgumentMatch::no || b == ArgumentMatch::no)
    return ArgumentMatch::no;
  return a == ArgumentMatch::unknown || b == ArgumentMatch::unknown ? ArgumentMatch::unknown : ArgumentMatch::yes;
}

ArgumentMatch matchOf(bool ok) { return ok ? ArgumentMatch::yes : ArgumentMatch::no; }

ArgumentMatch matches(py::handle value, std::string_view type);

// elementsMatch checks the first elements of an iterable against a type (a long list that
// matches so far is taken as matching).
ArgumentMatch elementsMatch(py::handle iterable, std::string_view type)
{
  constexpr int maxChecked = 4096;
  int checked = 0;
  ArgumentMatch res = ArgumentMatch::yes;
  for (py::handle item : py::reinterpret_borrow<py::iterable>(iterable)) {
    res = bothMatch(res, matches(item, type));
    if (res == ArgumentMatch::no || ++checked == maxChecked)
      break;
  }
  return res;
}

bool isNumber(py::handle value)
{
  PyObject* v = value.ptr();
  if (PyUnicode_Check(v) || PyBytes_Check(v))
    return false;
  return PyNumber_Check(v) != 0;
}

// isBoolObject tells whether value is a Python or a numpy bool.
bool isBoolObject(py::handle value)
{
  const std::string_view name = Py_TYPE(value.ptr())->tp_name;
  return PyBool_Check(value.ptr()) || name == "numpy.bool_" || name == "numpy.bool";
}

// isIndex tells whether value converts to a Python int by __index__ (a numpy array of one int
// has the slot but refuses it).
bool isIndex(py::handle value)
{
  if (!PyIndex_Check(value.ptr()))
    return false;
  PyObject* index = PyNumber_Index(value.ptr());
  if (index == nullptr) {
    PyErr_Clear();
    return false;
  }
  Py_DECREF(index);
  return true;
}

// matches tells whether pybind11 converts value to type (with conversion allowed), as far as
// the type's name tells.
ArgumentMatch matches(py::handle value, std::string_view type)
{
  PyObject* v = value.ptr();
  const std::vector<std::string> inner = innerTypes(type);
  if (type == "object" || type == "Any" || type == "*args" || type == "**kwargs")
    return ArgumentMatch::yes;
  if (type == "int")
    return matchOf(!PyFloat_Check(v) && !isBoolObject(value) && isNumber(value) && isIndex(value));
  if (type == "float")
    return matchOf(isNumber(value) && (PyFloat_Check(v) || PyLong_Check(v) || PyIndex_Check(v) ||
                                       Py_TYPE(v)->tp_as_number->nb_float != nullptr));
  if (type == "str")
    return matchOf(PyUnicode_Check(v) || PyBytes_Check(v));
  if (type == "bytes")
    return matchOf(PyBytes_Check(v));
  if (type == "bool") {
    const std::string_view name = Py_TYPE(v)->tp_name;
    return matchOf(PyBool_Check(v) || name == "numpy.bool_" || name == "numpy.bool" || v == Py_None);
  }
  if (type == "None")
    return matchOf(v == Py_None);
  if (isGeneric(type, "Optional") && inner.size() == 1)
    return v == Py_None ? ArgumentMatch::yes : matches(value, inner[0]);
  if (isGeneric(type, "Union")) {
    ArgumentMatch res = ArgumentMatch::no;
    for (const std::string& t : inner) {
      const ArgumentMatch m = matches(value, t);
      if (m == ArgumentMatch::yes)
        return m;
      res = m == ArgumentMatch::unknown ? m : res;
    }
    return res;
  }
  if ((isGeneric(type, "List") || isGeneric(type, "Tuple")) && !inner.empty()) {
    if (!PySequence_Check(v) || PyUnicode_Check(v) || PyBytes_Check(v) || PyDict_Check(v))
      return ArgumentMatch::no;
    if (isGeneric(type, "List"))
      return elementsMatch(value, inner[0]);
    if (PySequence_Size(v) != static_cast<Py_ssize_t>(inner.size())) {
      PyErr_Clear();
      return ArgumentMatch::no;
    }
    ArgumentMatch res = ArgumentMatch::yes;
    for (std::size_t i = 0; i < inner.size(); ++i)
      res = bothMatch(res, matches(py::reinterpret_borrow<py::sequence>(value)[i], inner[i]));
    return res;
  }
  if (isGeneric(type, "Set") && inner.size() == 1)
    return PyAnySet_Check(v) ? elementsMatch(value, inner[0]) : ArgumentMatch::no;
  if (isGeneric(type, "Dict") && inner.size() == 2) {
    if (!PyDict_Check(v))
      return ArgumentMatch::no;
    ArgumentMatch res = ArgumentMatch::yes;
    for (auto [key, item] : py::reinterpret_borrow<py::dict>(value))
      res = bothMatch(res, bothMatch(matches(key, inner[0]), matches(item, inner[1])));
    return res;
  }
  if (isGeneric(type, "numpy.ndarray")) {
    if (PyUnicode_Check(v) || PyBytes_Check(v) || v == Py_None)
      return ArgumentMatch::no;
    return ArgumentMatch::unknown;
  }
  // A class of the module, by its name.
  if (type.find_first_of("[. ") == std::string_view::npos)
    if (const py::handle cls = pythonClass(type))
      return matchOf(PyObject_IsInstance(v, cls.ptr()) == 1);
  return ArgumentMatch::unknown;
}

// argumentLabel names a parameter as the user reads it: "x", "argument 2", "the value".
std::string argumentLabel(const SignatureParam& p, std::size_t index, bool setter)
{
  if (setter)
    return "the value";
  const bool unnamed =
      p.name.size() > 3 && p.name.starts_with("arg") && p.name.find_first_not_of("0123456789", 3) == std::string::npos;
  return unnamed ? "argument " + std::to_string(index + 1) : p.name;
}

// One overload's reading of the call: the values by parameter and the first that does not match.
struct CallReading
{
  std::vector<SignatureParam> params;
  std::vector<py::handle> values; // null where a parameter is left to its default
  std::string arityProblem;       // a count or a name that the overload does not take
  std::optional<std::size_t> wrong;
  bool allKnown = true;
};

CallReading readCall(const py::detail::function_record& rec, py::handle args, py::handle kwargs)
{
  CallReading r;
  r.params = parameters(rec);
  const auto tuple = py::reinterpret_borrow<py::tuple>(args);
  const std::size_t first = rec.is_method || rec.is_constructor ? 1 : 0;
  const std::size_t given = tuple.size() > first ? tuple.size() - first : 0;
  for (const SignatureParam& p : r.params)
    if (p.type == "*args" || p.type == "**kwargs" || p.name.starts_with("*"))
      r.allKnown = false;
  if (!r.allKnown)
    return r;
  r.values.assign(r.params.size(), py::handle());
  if (given > r.params.size()) {
    r.arityProblem = "takes " + std::to_string(r.params.size()) + " argument" + (r.params.size() == 1 ? "" : "s") +
                     ", " + std::to_string(given) + (given == 1 ? " was given" : " were given");
    return r;
  }
  for (std::size_t i = 0; i < given; ++i)
    r.values[i] = PyTuple_GET_ITEM(args.ptr(), first + i);
  if (kwargs && !kwargs.is_none()) {
    for (auto [key, item] : py::reinterpret_borrow<py::dict>(kwargs)) {
      const std::string name = py::str(key);
      std::size_t i = 0;
      while (i < r.params.size() && r.params[i].name != name)
        ++i;
      if (i == r.params.size()) {
        r.arityProblem = "takes no argument named " + name;
        return r;
      }
      r.values[i] = item;
    }
  }
  for (std::size_t i = 0; i < r.params.size(); ++i) {
    if (!r.values[i]) {
      if (!r.params[i].hasDefault) {
        r.arityProblem = "needs " + argumentLabel(r.params[i], i, false) + ", which was not given";
        return r;
      }
      continue;
    }
    const ArgumentMatch m = matches(r.values[i], r.params[i].type);
    if (m == ArgumentMatch::no && !r.wrong)
      r.wrong = i;
    r.allKnown = r.allKnown && m != ArgumentMatch::unknown;
  }
  return r;
}

// signatureText lists what an overload takes: "(x: float, y: int = 1)".
std::string signatureText(const std::vector<SignatureParam>& params)
{
  std::string res = "(";
  for (std::size_t i = 0; i < params.size(); ++i)
    res += (i == 0 ? "" : ", ") + params[i].name + ": " + params[i].type;
  return res + ")";
}

// keywordNoFormTakes names the first keyword argument that no overload takes, with the names the
// overloads do take: "takes no argument named rq; its arguments are named context_name, req, ...".
// It returns "" when every keyword is taken by some overload.
std::string keywordNoFormTakes(const std::vector<CallReading>& readings, py::handle kwargs)
{
  if (!kwargs || kwargs.is_none())
    return "";
  std::vector<std::string> accepted;
  for (const CallReading& r : readings)
    for (const SignatureParam& p : r.params)
      if (std::find(accepted.begin(), accepted.end(), p.name) == accepted.end())
        accepted.push_back(p.name);
  for (auto [key, item] : py::reinterpret_borrow<py::dict>(kwargs)) {
    const std::string keyword = py::str(key);
    if (std::find(accepted.begin(), accepted.end(), keyword) != accepted.end())
      continue;
    std::string names;
    for (const std::string& n : accepted)
      names += (names.empty() ? "" : ", ") + n;
    return "takes no argument named " + keyword + "; give the arguments by the names its forms take: " + names;
  }
  return "";
}

// isDimensionArgument tells whether an argument is a dimension index by its name ("dim", "sum_dim").
bool isDimensionArgument(const std::string& name) { return name == "dim" || name.ends_with("_dim"); }

// dimensionCountOf returns the number of dimensions of the shape a method with a dimension index
// is called on (a TTShape, or a tile tensor's shape), or nothing.
std::optional<long long> dimensionCountOf(py::handle args)
{
  if (!PyTuple_Check(args.ptr()) || PyTuple_GET_SIZE(args.ptr()) == 0)
    return std::nullopt;
  try {
    py::object shape = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args.ptr(), 0));
    if (!py::hasattr(shape, "get_num_dims") && py::hasattr(shape, "get_shape"))
      shape = shape.attr("get_shape")();
    if (!py::hasattr(shape, "get_num_dims"))
      return std::nullopt;
    return shape.attr("get_num_dims")().cast<long long>();
  } catch (const py::error_already_set&) {
    return std::nullopt;
  } catch (const py::cast_error&) {
    return std::nullopt;
  }
}

// dimensionRangeText names the dimension indexes of a shape of the given number of dimensions:
// "a dimension index of 0 to 1 (the shape has 2 dimensions)".
std::string dimensionRangeText(std::optional<long long> count)
{
  if (!count || *count < 1)
    return "a dimension index: an int of 0 to the number of dimensions of the shape less 1";
  return "a dimension index of 0 to " + std::to_string(*count - 1) + " (the shape has " + std::to_string(*count) +
         (*count == 1 ? " dimension)" : " dimensions)");
}

// intRangeRefusal names the int argument of a reading whose value its integer type cannot hold,
// or returns "". The signature tells no argument's width, so the value tells which one was
// refused: the first beyond 64 bits, else the first beyond 32 bits, else the first negative one
// (an argument that takes no negative value).
std::string intRangeRefusal(const std::string& name, const CallReading& r, bool setter, py::handle args)
{
  constexpr long long int32Min = std::numeric_limits<int32_t>::min();
  constexpr long long int32Max = std::numeric_limits<int32_t>::max();
  int worst = 0;
  std::size_t at = 0;
  long long atValue = 0;
  for (std::size_t i = 0; i < r.params.size(); ++i) {
    if (!r.values[i] || r.params[i].type != "int" || !isIntegerObject(r.values[i]))
      continue;
    const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(r.values[i].ptr()));
    if (!index)
      throw py::error_already_set();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    const int tier = overflow != 0 ? 3 : (v < int32Min || v > int32Max) ? 2 : v < 0 ? 1 : 0;
    if (tier > worst) {
      worst = tier;
      at = i;
      atValue = v;
    }
  }
  if (worst == 0)
    return "";
  const std::string head = name + ": " + argumentLabel(r.params[at], at, setter) + " is " +
                           std::string(py::repr(r.values[at])) + ", outside the range of integers it holds; give ";
  if (isDimensionArgument(r.params[at].name))
    return head + dimensionRangeText(dimensionCountOf(args));
  if (worst == 3) {
    const std::string signedRange = std::to_string(std::numeric_limits<int64_t>::min()) + " to " +
                                    std::to_string(std::numeric_limits<int64_t>::max());
    // A value that an unsigned 64-bit argument would hold was refused by a signed one.
    const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(r.values[at].ptr()));
    if (!index)
      throw py::error_already_set();
    PyLong_AsUnsignedLongLong(index.ptr());
    const bool fitsUnsigned = PyErr_Occurred() == nullptr;
    PyErr_Clear();
    if (fitsUnsigned)
      return head + "an int from " + signedRange;
    return head + "an int of at most 64 bits: " + signedRange + ", or 0 to " +
           std::to_string(std::numeric_limits<uint64_t>::max()) + " where it takes no negative value";
  }
  if (worst == 1)
    return head + "an int of 0 or more";
  if (atValue < 0)
    return head + "an int from " + std::to_string(int32Min) + " to " + std::to_string(int32Max) +
           ", or 0 or more where it takes no negative value";
  return head + "an int of at most 32 bits: " + std::to_string(int32Min) + " to " + std::to_string(int32Max) +
         ", or 0 to " + std::to_string(std::numeric_limits<uint32_t>::max()) + " where it takes no negative value";
}

// takesIntOnly tells whether parameter i of the reading r of rec is an int that converts nothing
// (intArg): pybind11 would take a bool there as 0 or 1. A count argument that converts itself
// (CountArg) refuses a bool in its own words.
bool takesIntOnly(const py::detail::function_record& rec, const CallReading& r, std::size_t i)
{
  const std::size_t first =
      rec.is_method && !rec.args.empty() && rec.args[0].name != nullptr && std::string_view(rec.args[0].name) == "self"
          ? 1
          : 0;
  return (r.params[i].type == "int" || r.params[i].type == "Optional[int]") && first + i < rec.args.size() &&
         !rec.args[first + i].convert;
}

// boolForIntRefusal refuses a call that gives a bool for an int argument, which pybind11's int
// conversion would take as 0 or 1: "<name>: <argument> is a bool (True); give an int", in the
// wording of the count arguments that convert themselves. It returns "" when some form of the
// function takes the call without a bool for an int. Item access (list[True]) takes a bool as an
// index, as a Python list does.
std::string boolForIntRefusal(const py::detail::function_record& rec, py::handle args, py::handle kwargs)
{
  const auto tuple = py::reinterpret_borrow<py::tuple>(args);
  bool anyBool = false;
  for (std::size_t i = rec.is_method || rec.is_constructor ? 1 : 0; i < tuple.size() && !anyBool; ++i)
    anyBool = isBoolObject(PyTuple_GET_ITEM(args.ptr(), i));
  if (kwargs && !kwargs.is_none())
    for (auto [key, item] : py::reinterpret_borrow<py::dict>(kwargs))
      anyBool = anyBool || isBoolObject(item);
  if (!anyBool || (std::string_view(rec.name).starts_with("__") && !rec.is_constructor))
    return "";
  const auto known = callableNames().find(&rec);
  std::string name = callNameOf(rec, args);
  const bool setter = known != callableNames().end() && known->second.setter;
  if (name.ends_with("()"))
    name.resize(name.size() - 2);
  std::string text;
  for (const py::detail::function_record* it = &rec; it != nullptr; it = it->next) {
    const CallReading r = readCall(*it, args, kwargs);
    if (!r.arityProblem.empty())
      continue;
    std::size_t i = 0;
    while (i < r.values.size() && !(r.values[i] && isBoolObject(r.values[i]) && takesIntOnly(*it, r, i)))
      ++i;
    if (i == r.values.size()) {
      // A form refused for another argument's type does not take the call either.
      if (r.wrong)
        continue;
      return "";
    }
    if (text.empty())
      text =
          name + ": " + argumentLabel(r.params[i], i, setter) + " is " + describeValue(r.values[i]) + "; give an int";
  }
  return text;
}

// refusalText is the text that replaces pybind11's refusal of a call to the chain rec.
std::string refusalText(const py::detail::function_record& rec, py::handle args, py::handle kwargs)
{
  const auto known = callableNames().find(&rec);
  std::string name = callNameOf(rec, args);
  const bool setter = known != callableNames().end() && known->second.setter;
  std::vector<CallReading> readings;
  for (const py::detail::function_record* it = &rec; it != nullptr; it = it->next)
    readings.push_back(readCall(*it, args, kwargs));
  // A form that takes every value's type was refused for an int beyond what its argument holds:
  // that argument is named, not a mismatch of another form (create_compare_value(2**31, "a") is
  // no wrong bit_len).
  for (const CallReading& r : readings) {
    if (!r.arityProblem.empty() || r.wrong || !r.allKnown)
      continue;
    if (std::string text = intRangeRefusal(name, r, setter, args); !text.empty())
      return text;
  }
  // The overload whose arguments all arrive and match furthest: its first mismatch is named.
  const CallReading* furthest = nullptr;
  for (const CallReading& r : readings)
    if (r.arityProblem.empty() && r.wrong && (furthest == nullptr || *r.wrong > *furthest->wrong))
      furthest = &r;
  if (furthest != nullptr) {
    const CallReading& r = *furthest;
    const std::size_t i = *r.wrong;
    std::string give;
    for (const CallReading& other : readings)
      if (other.arityProblem.empty() && other.params.size() > i &&
          give.find(describeType(other.params[i].type)) == std::string::npos)
        give += (give.empty() ? "" : ", or ") + describeType(other.params[i].type);
    // Forms that differ at the same argument name it each (create_compare_value's column_name or
    // bit_len).
    std::string label = argumentLabel(r.params[i], i, setter);
    for (const CallReading& other : readings) {
      if (&other == &r || !other.arityProblem.empty() || !other.wrong || *other.wrong != i)
        continue;
      const std::string otherLabel = argumentLabel(other.params[i], i, setter);
      if (otherLabel != label && label.find(" or " + otherLabel) == std::string::npos)
        label += " or " + otherLabel;
    }
    return name + ": " + label + " is " + describeValue(r.values[i]) + "; give " + give;
  }
  if (readings.size() == 1 && !readings[0].arityProblem.empty())
    return name + " " + readings[0].arityProblem +
           (readings[0].params.empty() ? "; it takes no arguments" : "; it takes " + signatureText(readings[0].params));
  if (const std::string unknown = keywordNoFormTakes(readings, kwargs); !unknown.empty())
    return name + " " + unknown;
  // A constructor is named "Class()"; its forms read "Class(left: int, ...)".
  const std::string callee = name.ends_with("()") ? name.substr(0, name.size() - 2) : name;
  std::string forms;
  for (const CallReading& r : readings)
    forms += "\n    " + callee + signatureText(r.params);
  std::string given;
  const auto tuple = py::reinterpret_borrow<py::tuple>(args);
  for (std::size_t i = rec.is_method || rec.is_constructor ? 1 : 0; i < tuple.size(); ++i)
    given += (given.empty() ? "" : ", ") + describeValue(PyTuple_GET_ITEM(args.ptr(), i));
  return name + ": the arguments given (" + given + ") match none of its forms; give the arguments of one of:" + forms;
}

// dimensionRefusalText returns the shape's refusal of a dimension index ("Dimension 5 does not exist
// for this shape", "dim 5 is out of range: ...") with the call and the argument's range added, or ""
// for another text: "Dimension 5 does not exist for this shape (CTileTensor.multiply_plain_and_sum):
// give sum_dim a dimension index of 0 to 1 (the shape has 2 dimensions)".
std::string dimensionRefusalText(const py::detail::function_record& rec, py::handle args, py::handle kwargs,
                                 const std::string& text)
{
  const std::string_view tail = " does not exist for this shape";
  const bool missing = text.starts_with("Dimension ") && text.ends_with(tail);
  if (!missing && !(text.starts_with("dim ") && text.find(" is out of range: ") != std::string::npos))
    return "";
  const std::string call = callNameOf(rec, args);
  // The shape's own accessors keep the message as it stands: it is their documented text.
  if (call == "TTShape.get_dim" || call == "TTShape.is_first_non_degenerate_tile_dim")
    return "";
  if (!missing)
    return call + ": " + text;
  const std::string index = text.substr(10, text.size() - 10 - tail.size());
  std::string argument;
  const CallReading r = readCall(rec, args, kwargs);
  for (std::size_t i = 0; i < r.params.size() && i < r.values.size(); ++i)
    if (r.values[i] && isDimensionArgument(r.params[i].name) && isIntegerObject(r.values[i]) &&
        std::string(py::str(r.values[i])) == index)
      argument = r.params[i].name;
  if (argument.empty())
    return text + " (" + call + ")";
  return text + " (" + call + "): give " + argument + " " + dimensionRangeText(dimensionCountOf(args));
}

// isPybindRefusal tells whether the TypeError text is pybind11's refusal of the call's arguments.
bool isPybindRefusal(const py::detail::function_record& rec, std::string_view text)
{
  const std::string head = std::string(rec.name) + "(): incompatible ";
  return text.starts_with(head) &&
         text.find(" arguments. The following argument types are supported:") != std::string_view::npos;
}

// replacePendingError replaces the pending error by one of type newType (the pending one's own
// type when null) with the text textFor returns for the pending text; an empty text, or a failure
// while forming it, keeps the error as raised. Returns whether it replaced it.
bool replacePendingError(const std::function<std::string(const std::string&)>& textFor, PyObject* newType)
{
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  std::string replaced;
  try {
    replaced = textFor(value != nullptr ? std::string(py::str(value)) : std::string());
  } catch (const py::error_already_set&) {
    replaced.clear();
  } catch (const std::exception&) {
    replaced.clear();
  }
  if (replaced.empty()) {
    PyErr_Restore(type, value, trace);
    return false;
  }
  Py_XDECREF(value);
  Py_XDECREF(trace);
  PyErr_SetString(newType != nullptr ? newType : type, replaced.c_str());
  Py_XDECREF(type);
  return true;
}

// nameTheCallOfADimensionRefusal replaces the pending ValueError or IndexError of a dimension index
// outside the shape by dimensionRefusalText's, of the same type; any other error stays as raised.
void nameTheCallOfADimensionRefusal(const py::detail::function_record& rec, PyObject* args, PyObject* kwargs)
{
  replacePendingError(
      [&](const std::string& text) { return text.empty() ? text : dimensionRefusalText(rec, args, kwargs, text); },
      nullptr);
}

// valueHolderLabel names the argument of the call that holds value as the user reads it: "x", "input
// 0" (an element of a list of model inputs), "y[2]" (of another list); empty when none holds it.
std::string valueHolderLabel(const py::detail::function_record& rec, py::handle args, py::handle kwargs,
                             PyObject* value)
{
  const auto known = callableNames().find(&rec);
  const bool setter = known != callableNames().end() && known->second.setter;
  for (const py::detail::function_record* it = &rec; it != nullptr; it = it->next) {
    const CallReading r = readCall(*it, args, kwargs);
    for (std::size_t i = 0; i < r.values.size(); ++i) {
      PyObject* v = r.values[i].ptr();
      if (v == nullptr)
        continue;
      const std::string label = argumentLabel(r.params[i], i, setter);
      if (v == value)
        return label;
      const bool list = PyList_Check(v) != 0;
      if (!list && PyTuple_Check(v) == 0)
        continue;
      const Py_ssize_t n = list ? PyList_GET_SIZE(v) : PyTuple_GET_SIZE(v);
      for (Py_ssize_t j = 0; j < n; ++j)
        if ((list ? PyList_GET_ITEM(v, j) : PyTuple_GET_ITEM(v, j)) == value)
          return r.params[i].name == "inputs" ? "input " + std::to_string(j) : label + "[" + std::to_string(j) + "]";
    }
  }
  return "";
}

// holdsASeries tells whether the call is made on an ARIMA model or its encoder, whose input is a
// window of a series read in order.
bool holdsASeries(py::handle args)
{
  if (!PyTuple_Check(args.ptr()) || PyTuple_GET_SIZE(args.ptr()) == 0)
    return false;
  const py::handle self = PyTuple_GET_ITEM(args.ptr(), 0);
  try {
    if (py::isinstance<PlainModel>(self))
      return dynamic_cast<const ArimaPlain*>(&py::cast<const PlainModel&>(self)) != nullptr;
    if (py::isinstance<ModelIoEncoder>(self)) {
      const std::shared_ptr<ModelIoEncoderImpl> impl = py::cast<const ModelIoEncoder&>(self).getImpl();
      return dynamic_cast<const ArimaIoEncoderImpl*>(impl.get()) != nullptr;
    }
  } catch (const py::cast_error&) {
    return false;
  }
  return false;
}

// maskedFixFor returns the fix of a refusal of masked entries (predicate, " is a masked array with
// ...: <fix>") that fits what the refused array is to its call, or predicate as it is: for a window
// of a series, filling (dropping values would change the series); for an array of a list of
// arrays that go together row by row (a model's inputs, features and labels), dropping the same
// rows from every one.
std::string maskedFixFor(const py::detail::function_record& rec, py::handle args, py::handle kwargs, PyObject* value,
                         const std::string& predicate)
{
  const std::string tail = ", whose hidden values would be read as data: ";
  const std::size_t at = predicate.find(tail);
  if (!predicate.starts_with(" is a masked array with ") || at == std::string::npos ||
      !py::isinstance<py::array>(value))
    return predicate;
  const std::string head = predicate.substr(0, at + tail.size());
  const std::string fill = "fill them with the values they stand for (x.filled(value))";
  if (holdsASeries(args))
    return head + fill +
           ", or interpolate them from their neighbours; do not drop them: the window is a series read "
           "in order, and dropping values would change it";
  const auto arr = py::reinterpret_borrow<py::array>(value);
  if (arr.ndim() == 0)
    return predicate;
  // The list argument that holds the array among others, and its place there.
  for (const py::detail::function_record* it = &rec; it != nullptr; it = it->next) {
    const CallReading r = readCall(*it, args, kwargs);
    for (std::size_t i = 0; i < r.values.size(); ++i) {
      PyObject* v = r.values[i].ptr();
      if (v == nullptr || (PyList_Check(v) == 0 && PyTuple_Check(v) == 0) || PySequence_Size(v) < 2)
        continue;
      const auto seq = py::reinterpret_borrow<py::sequence>(v);
      for (std::size_t j = 0; j < seq.size(); ++j) {
        if (seq[j].ptr() != value)
          continue;
        const std::string list = r.params[i].name;
        // The rows a masked array of the list masks, and the list's other masked arrays, named in
        // the same refusal (x and y masked were refused in two rounds, x's first).
        const auto rowsMasked = [&list](std::size_t k, int ndim) {
          const std::string self = list + "[" + std::to_string(k) + "]";
          const std::string mask = "numpy.ma.getmaskarray(" + self + ")";
          return ndim == 1   ? mask
                 : ndim == 2 ? mask + ".any(axis=1)"
                             : mask + ".reshape(len(" + self + "), -1).any(axis=1)";
        };
        const py::object ma = py::module_::import("numpy.ma");
        std::string others;
        std::string masks = rowsMasked(j, static_cast<int>(arr.ndim()));
        int masked = 1;
        for (std::size_t k = 0; k < seq.size(); ++k) {
          const py::object other = seq[k];
          if (k == j || !py::isinstance(other, ma.attr("MaskedArray")) ||
              py::reinterpret_borrow<py::array>(other).ndim() == 0)
            continue;
          const auto count = ma.attr("count_masked")(other).cast<py::ssize_t>();
          if (count == 0)
            continue;
          const auto n = py::reinterpret_borrow<py::array>(other).size();
          others += (others.empty() ? "; so is " : ", and ") +
                    (list == "inputs" ? "input " + std::to_string(k) : list + "[" + std::to_string(k) + "]") +
                    ", with " + std::to_string(count) + " of its " + std::to_string(n) + " entries masked";
          masks += " | " + rowsMasked(k, static_cast<int>(py::reinterpret_borrow<py::array>(other).ndim()));
          ++masked;
        }
        const std::string keep = masked == 1 ? "~" + masks : "~(" + masks + ")";
        const std::string headOf = others.empty() ? head : predicate.substr(0, at) + others + tail;
        return headOf + fill + ", or drop the same rows from every array of " + list +
               ", which go together row by row: keep = " + keep + ", then give [numpy.asanyarray(a)[keep] for a in " +
               list + "]";
      }
    }
  }
  return predicate;
}

// takesOneRowOnly tells whether every form of rec that is given a sparse matrix in the call takes it
// as a number or a list of numbers (one dimension), never as a nest of lists or an array.
bool takesOneRowOnly(const py::detail::function_record& rec, py::handle args, py::handle kwargs)
{
  static constexpr std::array<std::string_view, 6> oneRow = {"int",       "float",       "complex",
                                                             "List[int]", "List[float]", "List[complex]"};
  bool any = false;
  for (const py::detail::function_record* it = &rec; it != nullptr; it = it->next) {
    const CallReading r = readCall(*it, args, kwargs);
    for (std::size_t i = 0; i < r.values.size(); ++i) {
      if (r.values[i].ptr() == nullptr || sparseMatrixPredicate(r.values[i]).empty())
        continue;
      if (std::find(oneRow.begin(), oneRow.end(), r.params[i].type) == oneRow.end())
        return false;
      any = true;
    }
  }
  return any;
}

// withOneRowAdvice returns the refusal text of a sparse matrix, whose fix is its dense array
// ("x.toarray()"), with that array's row (".ravel()") where the call takes one row of values only:
// the dense array of two dimensions is refused in turn. Any other text is returned as it is.
std::string withOneRowAdvice(const py::detail::function_record& rec, py::handle args, py::handle kwargs,
                             std::string text)
{
  if (text.ends_with("x.toarray()") && takesOneRowOnly(rec, args, kwargs))
    text += ".ravel()";
  return text;
}

// nameTheArgumentOfAValueRefusal replaces the pending error, of type errorType, by the refusal of an
// argument's values that the array conversion noted, with the call and the argument named in place
// of "An argument of numbers": "PlainModel.predict: input 0 holds the text '0.5' at ...". It returns
// whether it did; the error stays as raised when its text is not the noted one (raised, or none for
// a conversion that only failed) or no argument holds the refused value.
bool nameTheArgumentOfAValueRefusal(const py::detail::function_record& rec, PyObject* args, PyObject* kwargs,
                                    const ArgumentValueRefusal& noted, PyObject* errorType)
{
  return replacePendingError(
      [&](const std::string& text) {
        if (!noted.raised.empty() && text != noted.raised)
          return std::string();
        const std::string label = valueHolderLabel(rec, args, kwargs, noted.value);
        return label.empty() ? label
                             : withOneRowAdvice(rec, args, kwargs,
                                                callNameOf(rec, args) + ": " + label +
                                                    maskedFixFor(rec, args, kwargs, noted.value, noted.predicate));
      },
      errorType);
}

// argumentRefusalText returns the refusal of the first value of the call (an argument, or an item
// of a list or tuple argument) that predicateOf refuses: "<call>: <argument><predicate>"; empty
// when there is none.
std::string argumentRefusalText(const py::detail::function_record& rec, PyObject* args, PyObject* kwargs,
                                std::string (*predicateOf)(py::handle))
{
  // The values given, with the argument's name where a keyword gives it ("" for positions).
  std::vector<std::pair<py::handle, std::string>> candidates;
  const auto addWithItems = [&](py::handle v, const std::string& name) {
    candidates.emplace_back(v, name);
    if (PyList_Check(v.ptr()) == 0 && PyTuple_Check(v.ptr()) == 0)
      return;
    std::size_t j = 0;
    for (py::handle item : py::reinterpret_borrow<py::sequence>(v))
      candidates.emplace_back(item, name.empty() ? name : name + "[" + std::to_string(j++) + "]");
  };
  if (args != nullptr && PyTuple_Check(args) != 0)
    for (py::handle v : py::reinterpret_borrow<py::tuple>(args))
      addWithItems(v, "");
  if (kwargs != nullptr && PyDict_Check(kwargs) != 0)
    for (const auto& item : py::reinterpret_borrow<py::dict>(kwargs))
      addWithItems(item.second, py::str(item.first));
  for (const auto& [v, name] : candidates) {
    const std::string predicate = predicateOf(v);
    if (predicate.empty())
      continue;
    const std::string label = name.empty() ? valueHolderLabel(rec, args, kwargs, v.ptr()) : name;
    return label.empty() ? label : callNameOf(rec, args) + ": " + label + predicate;
  }
  return "";
}

// nameASingleValueArray replaces the pending TypeError that numpy raises for the length of an array
// of no dimension given where a list of numbers is expected ("len() of unsized object") by a
// ValueError naming the call and the argument; it returns whether it did.
bool nameASingleValueArray(const py::detail::function_record& rec, PyObject* args, PyObject* kwargs)
{
  return replacePendingError(
      [&](const std::string& text) {
        if (text != "len() of unsized object")
          return std::string();
        return argumentRefusalText(rec, args, kwargs, singleValueArrayPredicate);
      },
      PyExc_ValueError);
}

// nameASparseMatrix replaces the pending TypeError of a call given a sparse matrix where a list of
// numbers is expected (its length is ambiguous, in scipy's words) by a ValueError naming the call,
// the argument and the fix; it returns whether it did.
bool nameASparseMatrix(const py::detail::function_record& rec, PyObject* args, PyObject* kwargs)
{
  return replacePendingError(
      [&](const std::string&) {
        return withOneRowAdvice(rec, args, kwargs, argumentRefusalText(rec, args, kwargs, sparseMatrixPredicate));
      },
      PyExc_ValueError);
}

// numpyKind returns the dtype kind of a numpy array of one or more dimensions ('b' for bool, 'U'
// for text), 0 for anything else.
char numpyKind(py::handle value)
{
  if (!py::isinstance<py::array>(value))
    return 0;
  const auto arr = py::reinterpret_borrow<py::array>(value);
  return arr.ndim() == 0 ? 0 : arr.dtype().kind();
}

// takesNumberLists tells whether the forms of rec take, for the argument at position i (after self)
// or named name, a list of ints in one form and a list of floats in another.
bool takesNumberLists(const py::detail::function_record& rec, std::size_t i, const std::string& name)
{
  bool ints = false;
  bool floats = false;
  for (const py::detail::function_record* it = &rec; it != nullptr; it = it->next) {
    const std::vector<SignatureParam> params = parameters(*it);
    for (std::size_t j = 0; j < params.size(); ++j) {
      if (name.empty() ? j != i : params[j].name != name)
        continue;
      ints = ints || params[j].type == "List[int]";
      floats = floats || params[j].type == "List[float]";
    }
  }
  return ints && floats;
}

// boolArraysAsFloats returns the call's arguments with each numpy bool array given where one form
// takes a list of ints and another a list of floats replaced by its float64 copy (0 and 1): the
// list of ints would read its values one by one through numpy's deprecated index of a bool, with
// a warning each. It returns false when there is none to replace.
bool boolArraysAsFloats(const py::detail::function_record& rec, PyObject* args, PyObject* kwargs, py::object& newArgs,
                        py::object& newKwargs)
{
  if (args == nullptr || PyTuple_Check(args) == 0)
    return false;
  // Most calls hold no bool array: they are handed on as they are, with nothing copied.
  bool anyBool = false;
  for (py::handle v : py::reinterpret_borrow<py::tuple>(args))
    anyBool = anyBool || numpyKind(v) == 'b';
  if (kwargs != nullptr && PyDict_Check(kwargs) != 0)
    for (const auto& item : py::reinterpret_borrow<py::dict>(kwargs))
      anyBool = anyBool || numpyKind(item.second) == 'b';
  if (!anyBool)
    return false;
  const auto asFloats = [](py::handle v) { return v.attr("astype")("float64"); };
  bool replaced = false;
  const std::size_t first = rec.is_method || rec.is_constructor ? 1 : 0;
  py::list items = py::reinterpret_steal<py::list>(PySequence_List(args));
  if (!items)
    throw py::error_already_set();
  for (std::size_t i = first; i < items.size(); ++i)
    if (numpyKind(items[i]) == 'b' && takesNumberLists(rec, i - first, "")) {
      items[i] = asFloats(items[i]);
      replaced = true;
    }
  py::dict named;
  if (kwargs != nullptr && PyDict_Check(kwargs) != 0)
    for (const auto& [key, value] : py::reinterpret_borrow<py::dict>(kwargs)) {
      const std::string keyword = py::str(key);
      const bool convert = numpyKind(value) == 'b' && takesNumberLists(rec, 0, keyword);
      named[key] = convert ? asFloats(value) : py::reinterpret_borrow<py::object>(value);
      replaced = replaced || convert;
    }
  if (!replaced)
    return false;
  newArgs = py::tuple(items);
  newKwargs = kwargs != nullptr ? py::object(named) : py::object();
  return true;
}

// takesText tells whether a parameter of the type may take text (str, a list of str, any object).
bool takesText(const std::string& type)
{
  if (type == "object" || type == "Any" || type == "str" || type == "bytes")
    return true;
  for (const std::string& inner : innerTypes(type))
    if (takesText(inner))
      return true;
  return false;
}

// takesNumbers tells whether a parameter's type takes numbers in a list or an array (data, not a
// setting): "List[float]", "numpy.ndarray[numpy.float64]", within Optional or Union.
bool takesNumbers(std::string_view type)
{
  if (isGeneric(type, "numpy.ndarray"))
    return true;
  const std::vector<std::string> inner = innerTypes(type);
  if (isGeneric(type, "List") && inner.size() == 1)
    return inner[0] == "int" || inner[0] == "float" || inner[0] == "complex" || takesNumbers(inner[0]);
  if (isGeneric(type, "Optional") || isGeneric(type, "Union"))
    for (const std::string& t : inner)
      if (takesNumbers(t))
        return true;
  return false;
}

// nameTextForNumbers replaces the pending pybind11 refusal of a call whose forms take no text with
// a ValueError naming the argument that holds text where numbers are expected, a numpy array of
// strings, in the words of the array conversions: "<call>: <argument> holds the text '1' at flat
// index 0 ...: give numbers, not strings ...". A list holding text keeps the refusal in the words
// of the forms. It returns whether it did. Before the call (beforeCall) it names arrays of text
// alone, which the forms would otherwise read as numbers where they can: an array of one text
// value as that number, one of shape (n, 1) as a list of them (b"5" was taken as 5).
bool nameTextForNumbers(const py::detail::function_record& rec, PyObject* args, PyObject* kwargs,
                        bool beforeCall = false)
{
  if (args == nullptr || PyTuple_Check(args) == 0)
    return false;
  for (const py::detail::function_record* it = &rec; it != nullptr; it = it->next)
    for (const SignatureParam& p : parameters(*it))
      if (takesText(p.type))
        return false;
  std::vector<py::handle> values;
  const std::size_t first = rec.is_method || rec.is_constructor ? 1 : 0;
  for (std::size_t i = first; i < static_cast<std::size_t>(PyTuple_GET_SIZE(args)); ++i)
    values.emplace_back(PyTuple_GET_ITEM(args, i));
  if (kwargs != nullptr && PyDict_Check(kwargs) != 0)
    for (const auto& item : py::reinterpret_borrow<py::dict>(kwargs))
      values.push_back(item.second);
  for (py::handle v : values) {
    // A str or bytes given where the forms take numbers, as a list among them: the text of the
    // arrays, as a TypeError (a str is not a number of any form).
    const auto known = callableNames().find(&rec);
    const bool setter = known != callableNames().end() && known->second.setter;
    if (!beforeCall && !setter && (PyUnicode_Check(v.ptr()) != 0 || PyBytes_Check(v.ptr()) != 0)) {
      const std::string label = valueHolderLabel(rec, args, kwargs, v.ptr());
      bool numbers = false;
      for (const py::detail::function_record* it = &rec; it != nullptr && !label.empty(); it = it->next) {
        const CallReading r = readCall(*it, args, kwargs);
        for (std::size_t i = 0; i < r.values.size(); ++i)
          numbers = numbers || (r.values[i].ptr() == v.ptr() && takesNumbers(r.params[i].type));
      }
      if (!numbers)
        continue;
      PyErr_Clear();
      PyErr_SetString(PyExc_TypeError,
                      (callNameOf(rec, args) + ": " + label + " is the text " + py::repr(v).cast<std::string>() +
                       ", which is not taken as a number: give numbers, not strings (a file or CSV field read as "
                       "text converts with float(x), or np.asarray(x, dtype=float), once it is checked)")
                          .c_str());
      return true;
    }
    const char kind = numpyKind(v);
    if (kind != 'U' && kind != 'S' && (!beforeCall || kind != 'O'))
      continue;
    // Before the call, only what the forms would read as numbers: bytes, objects, one value. Other
    // text arrays meet the forms' own refusals.
    if (beforeCall && kind == 'U' && py::reinterpret_borrow<py::array>(v).size() != 1)
      continue;
    std::optional<ArgumentValueRefusal> enclosing = takeArgumentValueRefusal();
    std::optional<ArgumentValueRefusal> refusal;
    try {
      refuseMisreadNumbers(v, true);
    } catch (const std::invalid_argument&) {
      refusal = takeArgumentValueRefusal();
    }
    restoreArgumentValueRefusal(std::move(enclosing));
    // Only text: the other values numpy misreads are the conversions' own to refuse.
    if (!refusal || !refusal->predicate.starts_with(" holds the text "))
      continue;
    const std::string label = valueHolderLabel(rec, args, kwargs, v.ptr());
    if (label.empty())
      continue;
    PyErr_Clear();
    PyErr_SetString(PyExc_ValueError, (callNameOf(rec, args) + ": " + label + refusal->predicate).c_str());
    return true;
  }
  return false;
}

PyObject* dispatchWithArgumentErrors(PyObject* self, PyObject* args, PyObject* kwargs)
{
  // A method called through its class with something else than an object of it as self (None
  // among them, which pybind11 hands on as a null object) is refused before the call.
  if (const auto* rec = static_cast<const py::detail::function_record*>(
          PyCapsule_GetPointer(self, py::detail::get_function_record_capsule_name()));
      rec == nullptr)
    PyErr_Clear();
  else if (rec->is_method && !rec->is_constructor && rec->scope && PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 0 &&
           PyObject_IsInstance(PyTuple_GET_ITEM(args, 0), rec->scope.ptr()) == 0) {
    const auto known = callableNames().find(rec);
    const std::string name = known != callableNames().end() ? known->second.name : std::string(rec->name);
    const std::string cls = py::str(rec->scope.attr("__name__"));
    try {
      const std::string text = name + ": called on " + describeValue(PyTuple_GET_ITEM(args, 0)) + "; call it on " +
                               withArticle(cls) + " object";
      PyErr_SetString(PyExc_TypeError, text.c_str());
    } catch (const py::error_already_set&) {
      PyErr_SetString(PyExc_TypeError, (name + ": call it on " + withArticle(cls) + " object").c_str());
    }
    return nullptr;
  }
  const auto* rec = static_cast<const py::detail::function_record*>(
      PyCapsule_GetPointer(self, py::detail::get_function_record_capsule_name()));
  if (rec == nullptr) {
    PyErr_Clear();
  } else {
    std::string boolRefusal;
    try {
      boolRefusal = boolForIntRefusal(*rec, args, kwargs);
    } catch (const py::error_already_set&) {
      boolRefusal.clear(); // the call goes on to pybind11, which refuses what it cannot read
    } catch (const std::exception&) {
      boolRefusal.clear();
    }
    if (!boolRefusal.empty()) {
      PyErr_SetString(PyExc_TypeError, boolRefusal.c_str());
      return nullptr;
    }
    try {
      if (nameTextForNumbers(*rec, args, kwargs, true))
        return nullptr;
    } catch (const py::error_already_set&) {
      PyErr_Clear(); // the call goes on to pybind11, which refuses what it cannot read
    } catch (const std::exception&) {}
  }
  // A refusal noted before this call belongs to a call that this one runs within (pybind11 takes
  // the repr of an object whose arguments it refuses): it is handed back after.
  py::object boolFreeArgs;
  py::object boolFreeKwargs;
  if (rec != nullptr) {
    try {
      if (boolArraysAsFloats(*rec, args, kwargs, boolFreeArgs, boolFreeKwargs)) {
        args = boolFreeArgs.ptr();
        kwargs = boolFreeKwargs.ptr();
      }
    } catch (const py::error_already_set&) {
      // The arguments stay as given: pybind11 reads them as it can.
    }
  }
  std::optional<ArgumentValueRefusal> enclosing = takeArgumentValueRefusal();
  PyObject* res = PybindDispatch::dispatcher(self, args, kwargs);
  const std::optional<ArgumentValueRefusal> valueRefusal = takeArgumentValueRefusal();
  restoreArgumentValueRefusal(std::move(enclosing));
  if (res == nullptr && rec != nullptr && valueRefusal && !valueRefusal->raised.empty() &&
      PyErr_ExceptionMatches(PyExc_ValueError) != 0 &&
      nameTheArgumentOfAValueRefusal(*rec, args, kwargs, *valueRefusal, PyExc_ValueError))
    return nullptr;
  if (res == nullptr && rec != nullptr &&
      (PyErr_ExceptionMatches(PyExc_ValueError) != 0 || PyErr_ExceptionMatches(PyExc_IndexError) != 0))
    nameTheCallOfADimensionRefusal(*rec, args, kwargs);
  if (res == nullptr && rec != nullptr && PyErr_ExceptionMatches(PyExc_TypeError) != 0 &&
      (nameASingleValueArray(*rec, args, kwargs) || nameASparseMatrix(*rec, args, kwargs)))
    return nullptr;
  if (res != nullptr || PyErr_ExceptionMatches(PyExc_TypeError) == 0)
    return res;
  if (rec == nullptr) {
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, "incompatible function arguments");
    return nullptr;
  }
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  const py::object error = py::reinterpret_steal<py::object>(value);
  const py::object errorType = py::reinterpret_steal<py::object>(type);
  const py::object errorTrace = py::reinterpret_steal<py::object>(trace);
  try {
    const std::string text = error ? std::string(py::str(error)) : std::string();
    if (!isPybindRefusal(*rec, text)) {
      PyErr_Restore(errorType.inc_ref().ptr(), error.inc_ref().ptr(), errorTrace.inc_ref().ptr());
      return nullptr;
    }
    // No form converts the arguments because one of them is a ragged nest of rows.
    if (valueRefusal && valueRefusal->raised.empty()) {
      PyErr_Restore(errorType.inc_ref().ptr(), error.inc_ref().ptr(), errorTrace.inc_ref().ptr());
      if (nameTheArgumentOfAValueRefusal(*rec, args, kwargs, *valueRefusal, PyExc_TypeError))
        return nullptr;
      PyErr_Clear();
    }
    if (nameTextForNumbers(*rec, args, kwargs))
      return nullptr;
    const std::string replaced = refusalText(*rec, args, kwargs);
    PyErr_SetString(PyExc_TypeError, replaced.c_str());
  } catch (const py::error_already_set&) {
    // CallReading the call failed: pybind11's own text stands.
    PyErr_Restore(errorType.inc_ref().ptr(), error.inc_ref().ptr(), errorTrace.inc_ref().ptr());
  } catch (const std::exception&) {
    PyErr_Restore(errorType.inc_ref().ptr(), error.inc_ref().ptr(), errorTrace.inc_ref().ptr());
  }
  return nullptr;
}

// redirect makes the pybind11 function f dispatch through dispatchWithArgumentErrors, known to
// the user as name.
void redirectFunction(py::handle f, const std::string& name, bool setter)
{
  if (f && PyInstanceMethod_Check(f.ptr()))
    f = PyInstanceMethod_GET_FUNCTION(f.ptr());
  if (!f || !PyCFunction_Check(f.ptr()))
    return;
  PyObject* self = PyCFunction_GET_SELF(f.ptr());
  if (self == nullptr || !PyCapsule_CheckExact(self) ||
      !py::detail::is_function_record_capsule(py::reinterpret_borrow<py::capsule>(self)))
    return;
  auto* method = reinterpret_cast<PyCFunctionObject*>(f.ptr())->m_ml;
  const auto pybindDispatcher = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(PybindDispatch::dispatcher));
  if (method->ml_meth == pybindDispatcher)
    method->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dispatchWithArgumentErrors));
  const auto* rec = static_cast<const py::detail::function_record*>(
      PyCapsule_GetPointer(self, py::detail::get_function_record_capsule_name()));
  callableNames().emplace(rec, CallableName{name, setter});
}

// redirectClass redirects the methods, static methods, constructors and property setters of a
// class of the module, and those of the classes nested in it.
void redirectClass(py::handle cls, const std::string& className, std::unordered_set<PyObject*>& seen)
{
  if (!seen.insert(cls.ptr()).second)
    return;
  const py::dict members = py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict);
  for (auto [key, member] : members) {
    const std::string attr = py::str(key);
    const std::string name = attr == "__init__" ? className + "()" : className + "." + attr;
    if (PyInstanceMethod_Check(member.ptr())) {
      redirectFunction(member, name, false);
    } else if (py::isinstance<py::staticmethod>(member)) {
      redirectFunction(member.attr("__func__"), name, false);
    } else if (PyObject_TypeCheck(member.ptr(), &PyProperty_Type)) {
      redirectFunction(member.attr("fget"), name, false);
      redirectFunction(member.attr("fset"), name, true);
    } else if (PyCFunction_Check(member.ptr())) {
      redirectFunction(member, name, false);
    } else if (PyType_Check(member.ptr()) && py::hasattr(member, "__module__") &&
               std::string(py::str(member.attr("__module__"))).find("_pyorvane_cppwrappers") != std::string::npos) {
      redirectClass(member, name, seen);
    }
  }
}

// howToObtain says how a user gets an object of a class that has no constructor, by class; a
// base class not listed here is answered with its subclasses.
std::string howToObtain(const std::string& cls)
{
  static const std::unordered_map<std::string, std::string> ways = {
      {"HeContext", "create one with HeContext.create(context_name, req), or load a saved one with "
                    "load_he_context_from_file(file_name)"},
      {"HeModel", "compile one with HeModel.compile(plain, he_run_req), take an empty one from "
                  "plain.get_empty_he_model(he), or load a saved one with load_he_model_from_file(context, file_name)"},
      {"PlainModel", "create one with PlainModel.create(hyper_params, files)"},
      {"FitHyperParams", "use the one that a PlainModelHyperParams holds (hyper_params.fit_hyper_params) or that "
                         "model.get_fit_hyperparams() returns"},
      {"PrintOptions", "take the module's own with get_print_options()"},
      {"HeTraits", "take a context's with he.get_traits()"},
      {"DataPacking", "take a model encoder's with ModelIoEncoder.get_data_packing()"},
      {"NeuralNetConfig", "take a plain network's with NeuralNetPlain.get_neural_net_config()"},
      {"TTRemapOps", "call its static method on the class: TTRemapOps.get_reorder_dims_and_modify_tile_layout(...)"},
      {"StatisticOutput", "a statistic's compute() returns one; load a saved one with "
                          "load_statistic_output_from_file(context, file_name)"},
  };
  const auto it = ways.find(cls);
  return it == ways.end() ? "" : it->second;
}

// refuseConstruction replaces pybind11's "No constructor defined!" of a class that has no
// constructor with a TypeError that says how to obtain one.
void refuseConstruction(py::handle cls)
{
  const std::string name = py::str(cls.attr("__name__"));
  std::string how = howToObtain(name);
  if (how.empty()) {
    std::string subclasses;
    for (py::handle sub : cls.attr("__subclasses__")())
      subclasses += (subclasses.empty() ? "" : ", ") + std::string(py::str(sub.attr("__name__")));
    how = subclasses.empty() ? "the library's functions return its objects"
                             : "it is a base class: create an object of one of its subclasses (" + subclasses + ")";
  }
  const std::string text = name + "() has no constructor: " + how;
  cls.attr("__init__") = py::cpp_function([text](py::handle, py::args, py::kwargs) { throw py::type_error(text); },
                                          py::name("__init__"), py::is_method(cls), py::doc(text.c_str()));
}

// refuseConstructionOfUnconstructible gives every class of the module that pybind11 refuses to
// construct ("No constructor defined!") a refusal that says how to obtain one; the classes are
// found first, so a subclass that inherits its base's refusal is given its own.
void refuseConstructionOfUnconstructible(py::module_& m)
{
  const initproc noConstructor = reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base)->tp_init;
  std::vector<py::handle> classes;
  for (auto [key, item] : py::reinterpret_borrow<py::dict>(m.attr("__dict__")))
    if (PyType_Check(item.ptr()) && reinterpret_cast<PyTypeObject*>(item.ptr())->tp_init == noConstructor)
      classes.push_back(item);
  for (py::handle cls : classes)
    refuseConstruction(cls);
}

} // namespace

// describeValue names a value and its type: "a float (2.5)", "None", "a numpy array of shape (2, 3, 4)".
std::string describeValue(py::handle value)
{
  if (value.is_none())
    return "None";
  const std::string typeName = Py_TYPE(value.ptr())->tp_name;
  // A numpy scalar (numpy.float32(2.5)) reads as a value, an array by its shape.
  if (py::hasattr(value, "shape") && py::hasattr(value, "dtype") &&
      !py::isinstance(value, py::module_::import("numpy").attr("generic"))) {
    const std::string shape = py::str(value.attr("shape"));
    return "a numpy array of shape " + shape + " and dtype " + std::string(py::str(value.attr("dtype")));
  }
  std::string repr;
  try {
    repr = py::repr(value);
  } catch (const py::error_already_set&) {
    repr.clear();
  }
  const std::string type = withArticle(typeName.substr(typeName.rfind('.') + 1));
  if (repr.empty() || repr.size() > 60 || repr.starts_with("<"))
    return type;
  return type + " (" + repr + ")";
}

void installArgumentErrors(py::module_& m)
{
  boundModule() = m;
  std::unordered_set<PyObject*> seen;
  for (auto [key, item] : py::reinterpret_borrow<py::dict>(m.attr("__dict__"))) {
    const std::string name = py::str(key);
    if (PyCFunction_Check(item.ptr()))
      redirectFunction(item, name, false);
    else if (PyType_Check(item.ptr()))
      redirectClass(item, name, seen);
  }
  refuseConstructionOfUnconstructible(m);
}

} // namespace orvane::bindings
