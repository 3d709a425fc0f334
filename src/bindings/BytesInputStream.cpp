#include "bindings/BytesInputStream.h"

#include "hebase/utils/CheckedForm.h"
#include "hebase/utils/MemoryReadBuf.h"

namespace orvane::bindings {

BytesInputStream::BytesInputStream(const py::bytes& bytes) : std::istream(nullptr), bytes(bytes)
{
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(this->bytes.ptr(), &data, &size) != 0)
    throw py::error_already_set();
  whole = std::string_view(data, static_cast<std::size_t>(size));
  buffer = std::make_unique<MemoryReadBuf>(data, static_cast<std::size_t>(size));
  rdbuf(buffer.get());
}

BytesInputStream::~BytesInputStream() = default;

void BytesInputStream::requireOneForm(const std::string& what) const { CheckedForm::refuseBytesAfterForm(whole, what); }

void BytesInputStream::requireAllRead(const std::string& what) const
{
  CheckedForm::refuseBytesAfter(whole, static_cast<const MemoryReadBuf&>(*buffer).remaining().size(), what);
}

} // namespace orvane::bindings
