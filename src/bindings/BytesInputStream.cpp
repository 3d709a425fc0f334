#include "bindings/BytesInputStream.h"

#include "hebase/utils/CheckedForm.h"
#include "hebase/utils/MemoryReadBuf.h"
#include "hebase/utils/SaveableHeader.h"

#include <exception>
#include <new>
#include <stdexcept>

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

void BytesInputStream::readPlainForm(const std::string& what, const std::function<void(std::istream&)>& read)
{
  const std::string saved = CheckedForm::getSavedClassName(whole);
  if (!saved.empty())
    throw std::runtime_error(SaveableHeader::describeUnexpectedClass(what, saved));
  // A plain form names no class: the bytes of another plain form are read as this one, and what
  // the reading meets (a value out of range, an inconsistent size, the end of the bytes) tells
  // nothing of what the buffer holds. The refusal says so, in place of the inner text; a reader
  // that refuses values as a damaged form of its class ("<what>: the saved form is damaged
  // (...)") says what it found, and the fix is appended.
  const std::string fix = "Give exactly the bytes that save_to_buffer returned, unchanged.";
  try {
    read(*this);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    const std::string text = e.what();
    const std::string damaged = what + ": the saved form is damaged (";
    if (text.compare(0, damaged.size(), damaged) == 0)
      throw std::runtime_error(text + ". " + fix);
    throw std::runtime_error(what + ": the buffer holds no saved " + what + ": it holds another kind of object, or a " +
                             "damaged " + what + ". " + fix);
  }
}

} // namespace orvane::bindings
