#include "bindings/BytesInputStream.h"

#include "hebase/utils/MemoryReadBuf.h"

namespace orvane::bindings {

BytesInputStream::BytesInputStream(const py::bytes& bytes) : std::istream(nullptr), bytes(bytes)
{
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(this->bytes.ptr(), &data, &size) != 0)
    throw py::error_already_set();
  buffer = std::make_unique<MemoryReadBuf>(data, static_cast<std::size_t>(size));
  rdbuf(buffer.get());
}

BytesInputStream::~BytesInputStream() = default;

} // namespace orvane::bindings
