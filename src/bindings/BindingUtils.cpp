/*
 * Helpers that turn Python arguments into C++ values for the bindings and refuse unsuitable ones
 * with a Python exception naming the function and argument. Byte buffers become streams, paths
 * become strings, and integers pass through strict checks that keep bools and floats out. The
 * refusals share shortRepr, so a huge value cannot flood a message. The functions keep no state
 * between calls, but they handle Python objects and so need the GIL held.
 */
#include "bindings/BindingUtils.h"

#include "hebase/HeContext.h"
#include "hebase/HeTraits.h"

#include <limits>

namespace orvane::bindings {

std::istringstream bytesToInputStream(const py::bytes& buf)
{
  // The conversion copies through PyBytes_AsStringAndSize, keeping zero bytes.
  return std::istringstream(static_cast<std::string>(buf), std::ios::in | std::ios::binary);
}

std::vector<std::shared_ptr<std::istream>> bytesListToInputStreams(const std::vector<py::bytes>& bufs)
{
  // Each stream owns its copy of the bytes, so it stays readable after the Python buffers are
  // gone.
  std::vector<std::shared_ptr<std::istream>> res;
  res.reserve(bufs.size());
  for (const py::bytes& buf : bufs)
    res.push_back(std::make_shared<std::istringstream>(bytesToInputStream(buf)));
  return res;
}

std::vector<std::string> pathTexts(const std::vector<std::filesystem::path>& paths)
{
  std::vector<std::string> res;
  res.reserve(paths.size());
  for (const std::filesystem::path& path : paths)
    res.push_back(path.string());
  return res;
}

int chainIndexOf(const std::string& who, const HeContext& he, py::handle value)
{
  // No least is passed to countOf, so negative values get through to the checks below.
  const int chainIndex = countOf<int>(who, "chain_index", value);
  // Without explicit chain index support the value returns unchecked, whatever its size. With it
  // and a top of 5, 5 and -1 are returned as given, while 6 and -2 raise.
  if (!he.getTraits().getSupportsExplicitChainIndices() || chainIndex == -1)
    return chainIndex;
  const int top = he.getTopChainIndex();
  if (chainIndex < 0 || chainIndex > top)
    throw py::value_error("Illegal chain index value " + std::to_string(chainIndex) +
                          " where max=" + std::to_string(top) + "; " + who + " takes chain_index 0 to " +
                          std::to_string(top) + " on this context, or -1 (the default) for the top");
  return chainIndex;
}

void makeEnumComparableWithInt(py::handle enumType)
{
  // A member equals another member or an int of the same value; None equals nothing.
  enumType.attr("__eq__") =
      py::cpp_function([](const py::object& a, const py::object& b) { return !b.is_none() && py::int_(a).equal(b); },
                       py::name("__eq__"), py::is_method(enumType), py::arg("other"));
  enumType.attr("__ne__") =
      py::cpp_function([](const py::object& a, const py::object& b) { return b.is_none() || !py::int_(a).equal(b); },
                       py::name("__ne__"), py::is_method(enumType), py::arg("other"));
}

void refuseNulText(const std::string& who, const std::string& name, const std::string& text)
{
  if (text.find('\0') != std::string::npos)
    throw py::value_error(who + ": " + name + " " + py::repr(py::str(text)).cast<std::string>() +
                          " holds a NUL byte (\\x00): give it without one");
}

std::string shortRepr(py::handle value)
{
  std::string text = py::repr(value).cast<std::string>();
  if (text.size() > 40)
    text = text.substr(0, 40) + "...";
  return text;
}

void refuseIntBeyondRange(const std::string& who, const std::string& label, py::handle value, const std::string& range)
{
  // countOf<int> ends here for 2147483648: its caster fails, yet isIntegerObject accepts the
  // value.
  throw py::type_error(who + ": " + label + " is " + shortRepr(value) +
                       ", outside the range of integers it holds; give " + range);
}

bool isIntegerObject(py::handle value)
{
  // Python's bool is a subclass of int, so PyLong_Check alone would accept True.
  if (PyBool_Check(value.ptr()))
    return false;
  return PyLong_Check(value.ptr()) || py::isinstance(value, py::module_::import("numpy").attr("integer"));
}

int intOf(const std::string& who, const std::string& name, py::handle obj, long long low, long long high,
          const std::string& holds)
{
  const std::string refusal = who + ": " + name + " is " + shortRepr(obj);
  const bool isBool = PyBool_Check(obj.ptr()) || py::isinstance(obj, py::module_::import("numpy").attr("bool_"));
  if (isBool || PyFloat_Check(obj.ptr()) || !PyIndex_Check(obj.ptr()))
    throw py::type_error(refusal + ", a " + std::string(py::str(obj.get_type().attr("__name__"))) + ": " + name +
                         " holds " + holds);
  // PyNumber_Index returns a new reference, hence the steal; numpy.int64(7) becomes a plain 7.
  const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
  if (!index)
    throw py::error_already_set();
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  // -1 is also a legitimate value, so only a pending Python error marks failure.
  if (v == -1 && PyErr_Occurred())
    throw py::error_already_set();
  // An int beyond what the argument's type holds is of the wrong kind; one it holds but outside
  // [low, high] is a value out of range.
  if (overflow != 0 || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
    throw py::type_error(refusal + ": " + name + " holds " + holds);
  // With low 0 and high 10, 11 raises ValueError here, while 2**40 has already raised TypeError
  // above.
  if (v < low || v > high)
    throw py::value_error(refusal + ": " + name + " holds " + holds);
  return static_cast<int>(v);
}

} // namespace orvane::bindings
