#pragma once

#include <pybind11/pybind11.h>

#include <istream>
#include <memory>
#include <streambuf>

namespace orvane::bindings {

namespace py = pybind11;

/// BytesInputStream reads the content of a Python bytes object in place, without a copy
/// (MemoryReadBuf, which the check of a saved form also reads in place), so that loading from a
/// buffer holds the saved bytes only once (the caller's). It keeps the
/// object alive while it lives, can be repositioned, and has no exceptions enabled: reading
/// beyond the end sets the fail state, as with a string stream.
class BytesInputStream : public std::istream
{
public:
  explicit BytesInputStream(const py::bytes& bytes);
  ~BytesInputStream() override;
  BytesInputStream(const BytesInputStream&) = delete;
  BytesInputStream& operator=(const BytesInputStream&) = delete;

private:
  py::bytes bytes;
  std::unique_ptr<std::streambuf> buffer;
};

} // namespace orvane::bindings
