#pragma once

#include "hebase/utils/Storage.h"

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

namespace orvane::bindings {

namespace py = pybind11;

/// PythonBackedStorage is a Storage whose buffers live in Python: a handler object
/// supplies the content of a buffer opened for reading (get_buffer_for_read(name) ->
/// bytes), is told when a buffer is opened for writing (on_buffer_write_open(name)) and
/// receives the whole content of a written buffer when it is closed
/// (on_buffer_write_close(name, data)). Buffers are kept in memory; nothing is cached.
///
/// It calls Python, so it is used only from threads that hold the interpreter lock.
class PythonBackedStorage : public Storage
{
public:
  /// Takes the handler's three methods.
  /// @throws py::error_already_set (AttributeError) when a method is missing;
  ///         py::value_error "Handler object doesn't have method <name>" when one is not callable.
  explicit PythonBackedStorage(const py::object& handler);

  /// Releases the three methods (under the interpreter lock).
  ~PythonBackedStorage() override;

  PythonBackedStorage(const PythonBackedStorage&) = delete;
  PythonBackedStorage& operator=(const PythonBackedStorage&) = delete;

  /// Returns a read buffer over a copy of what get_buffer_for_read returns.
  /// @throws py::type_error when the handler returns something other than bytes;
  ///         py::error_already_set for an exception of the handler.
  std::unique_ptr<Buffer> openForRead(const std::string& name) override;

  /// Calls on_buffer_write_open, then returns a write buffer over an empty memory stream.
  /// @throws py::error_already_set for an exception of the handler.
  std::unique_ptr<Buffer> openForWrite(const std::string& name) override;

  /// Hands a write buffer's whole content to on_buffer_write_close; a read buffer needs nothing.
  /// @throws py::error_already_set for an exception of the handler.
  void onBufferClose(Buffer& buffer) override;

private:
  py::object getBufferForRead;
  py::object onBufferWriteOpen;
  py::object onBufferWriteClose;
};

} // namespace orvane::bindings
