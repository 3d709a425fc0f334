#include "bindings/PythonBackedStorage.h"

#include <sstream>

namespace orvane::bindings {

namespace {

// handlerMethod returns the handler's attribute name, which must be callable.
py::object handlerMethod(const py::object& handler, const char* name)
{
  py::object method = handler.attr(name);
  if (!PyCallable_Check(method.ptr()))
    throw py::value_error(std::string("Handler object doesn't have method ") + name);
  return method;
}

} // namespace

PythonBackedStorage::PythonBackedStorage(const py::object& handler)
    : getBufferForRead(handlerMethod(handler, "get_buffer_for_read")),
      onBufferWriteOpen(handlerMethod(handler, "on_buffer_write_open")),
      onBufferWriteClose(handlerMethod(handler, "on_buffer_write_close"))
{}

PythonBackedStorage::~PythonBackedStorage()
{
  // The last owner may be a library object released outside Python code; take the lock
  // for the reference counts. After interpreter shutdown the references are abandoned.
  if (!Py_IsInitialized()) {
    getBufferForRead.release();
    onBufferWriteOpen.release();
    onBufferWriteClose.release();
    return;
  }
  py::gil_scoped_acquire gil;
  getBufferForRead = py::object();
  onBufferWriteOpen = py::object();
  onBufferWriteClose = py::object();
}

std::unique_ptr<Buffer> PythonBackedStorage::openForRead(const std::string& name)
{
  py::object res = getBufferForRead(py::str(name));
  if (!py::isinstance<py::bytes>(res))
    throw py::type_error("Object of type '" + py::str(py::type::handle_of(res).attr("__name__")).cast<std::string>() +
                         "' is not an instance of 'bytes'");
  auto stream = std::make_shared<std::istringstream>(res.cast<std::string>(), std::ios::in | std::ios::binary);
  return std::make_unique<Buffer>(*this, name, std::shared_ptr<std::istream>(std::move(stream)));
}

std::unique_ptr<Buffer> PythonBackedStorage::openForWrite(const std::string& name)
{
  onBufferWriteOpen(py::str(name));
  auto stream = std::make_shared<std::ostringstream>(std::ios::out | std::ios::binary);
  return std::make_unique<Buffer>(*this, name, std::shared_ptr<std::ostream>(std::move(stream)));
}

void PythonBackedStorage::onBufferClose(Buffer& buffer)
{
  if (buffer.getMode() != Buffer::OPEN_OUT)
    return;
  // Every write buffer of this storage was made by openForWrite over a string stream.
  const auto& out = static_cast<const std::ostringstream&>(*buffer.getOutputStream());
  py::bytes data(out.str());
  onBufferWriteClose(py::str(buffer.getName()), data);
}

} // namespace orvane::bindings
