#include "bindings/BytesInputStream.h"

namespace orvane::bindings {

namespace {

// BytesReadBuf reads a byte range that it does not own.
class BytesReadBuf : public std::streambuf
{
public:
  BytesReadBuf(char* begin, std::size_t size) { setg(begin, begin, begin + size); }

protected:
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override
  {
    if ((which & std::ios_base::in) == 0)
      return pos_type(off_type(-1));
    const off_type base = dir == std::ios_base::beg   ? 0
                          : dir == std::ios_base::cur ? gptr() - eback()
                                                      : egptr() - eback();
    const off_type at = base + off;
    if (at < 0 || at > egptr() - eback())
      return pos_type(off_type(-1));
    setg(eback(), eback() + at, egptr());
    return pos_type(at);
  }

  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override
  {
    return seekoff(off_type(pos), std::ios_base::beg, which);
  }
};

} // namespace

BytesInputStream::BytesInputStream(const py::bytes& bytes) : std::istream(nullptr), bytes(bytes)
{
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(this->bytes.ptr(), &data, &size) != 0)
    throw py::error_already_set();
  buffer = std::make_unique<BytesReadBuf>(data, static_cast<std::size_t>(size));
  rdbuf(buffer.get());
}

BytesInputStream::~BytesInputStream() = default;

} // namespace orvane::bindings
