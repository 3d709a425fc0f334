#pragma once

#include <pybind11/pybind11.h>

#include <filesystem>
#include <istream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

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
/// (numpy.float32 included): only Python ints and objects with __index__ convert.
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
/// <type>]: <name> holds <holds>", naming the argument, its value and what it takes.
int intOf(const std::string& who, const std::string& name, py::handle obj, long long low, long long high,
          const std::string& holds);

/// Makes == and != of a bound scoped enumeration also accept plain integers of the same
/// value, as pybind11 does by itself for unscoped ones.
void makeEnumComparableWithInt(py::handle enumType);

/// Adds a read-write property over an int field whose setter refuses floats (intArg).
template <typename Class, typename Cls, typename Field>
void defIntField(Class& cls, const char* name, Field Cls::*field, const char* doc = nullptr)
{
  py::cpp_function getter([field](const Cls& obj) { return obj.*field; }, py::is_method(cls));
  py::cpp_function setter([field](Cls& obj, Field v) { obj.*field = v; }, py::is_method(cls),
                          py::arg("value").noconvert());
  if (doc != nullptr)
    cls.def_property(name, getter, setter, doc);
  else
    cls.def_property(name, getter, setter);
}

} // namespace orvane::bindings
