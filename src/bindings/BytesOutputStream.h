#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <ostream>
#include <streambuf>

namespace orvane::bindings {

namespace py = pybind11;

/// BytesOutputStream is an output stream that writes straight into a Python bytes object, so
/// that saving into a buffer holds the saved bytes once: the object grows by reallocation (a
/// large one is remapped, not copied) and is trimmed to its content by take(). The stream has
/// exceptions enabled for the bad state, so a failure to grow reaches the caller as the
/// std::bad_alloc it is. tellp() reports the bytes written. Use with the interpreter lock held.
class BytesOutputStream : public std::ostream
{
public:
  BytesOutputStream();
  ~BytesOutputStream() override;
  BytesOutputStream(const BytesOutputStream&) = delete;
  BytesOutputStream& operator=(const BytesOutputStream&) = delete;

  /// Returns the bytes written; the stream is empty afterwards.
  /// @throws std::bad_alloc when the object cannot be trimmed.
  py::bytes take();

private:
  std::unique_ptr<std::streambuf> buffer;
};

} // namespace orvane::bindings
