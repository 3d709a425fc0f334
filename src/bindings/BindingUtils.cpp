#include "bindings/BindingUtils.h"

namespace orvane::bindings {

std::istringstream bytesToInputStream(const py::bytes& buf)
{
  // The conversion copies through PyBytes_AsStringAndSize, keeping zero bytes.
  return std::istringstream(static_cast<std::string>(buf), std::ios::in | std::ios::binary);
}

std::vector<std::shared_ptr<std::istream>> bytesListToInputStreams(const std::vector<py::bytes>& bufs)
{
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

} // namespace orvane::bindings
