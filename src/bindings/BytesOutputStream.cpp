#include "bindings/BytesOutputStream.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace orvane::bindings {

namespace {

// BytesWriteBuf writes into the bytes object it owns, whose size is its capacity until taken.
class BytesWriteBuf : public std::streambuf
{
public:
  ~BytesWriteBuf() override { Py_XDECREF(bytes); }

  py::bytes take()
  {
    const std::size_t used = written();
    if (bytes == nullptr)
      return py::bytes("", 0);
    resize(used);
    PyObject* res = bytes;
    bytes = nullptr;
    setp(nullptr, nullptr);
    return py::reinterpret_steal<py::bytes>(res);
  }

protected:
  int_type overflow(int_type c) override
  {
    if (traits_type::eq_int_type(c, traits_type::eof()))
      return traits_type::not_eof(c);
    reserve(1);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override
  {
    reserve(static_cast<std::size_t>(n));
    std::memcpy(pptr(), s, static_cast<std::size_t>(n));
    // pbump takes an int: advance in steps that fit one.
    for (std::streamsize left = n; left > 0;) {
      const int step = static_cast<int>(std::min<std::streamsize>(left, 1 << 30));
      pbump(step);
      left -= step;
    }
    return n;
  }

  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override
  {
    // Only tellp: the position is the number of bytes written.
    if (off != 0 || dir != std::ios_base::cur || (which & std::ios_base::out) == 0)
      return pos_type(off_type(-1));
    return pos_type(off_type(written()));
  }

private:
  std::size_t written() const { return bytes == nullptr ? 0 : static_cast<std::size_t>(pptr() - pbase()); }

  // reserve makes room for n more bytes, doubling the capacity.
  void reserve(std::size_t n)
  {
    const std::size_t used = written();
    const std::size_t capacity = bytes == nullptr ? 0 : static_cast<std::size_t>(epptr() - pbase());
    if (capacity - used >= n)
      return;
    resize(std::max({used + n, 2 * capacity, std::size_t(1) << 12}));
    setp(PyBytes_AS_STRING(bytes), PyBytes_AS_STRING(bytes) + PyBytes_GET_SIZE(bytes));
    for (std::size_t left = used; left > 0;) {
      const int step = static_cast<int>(std::min<std::size_t>(left, 1 << 30));
      pbump(step);
      left -= step;
    }
  }

  void resize(std::size_t size)
  {
    if (size > static_cast<std::size_t>(PY_SSIZE_T_MAX))
      throw std::bad_alloc();
    const auto n = static_cast<Py_ssize_t>(size);
    if (bytes == nullptr) {
      bytes = PyBytes_FromStringAndSize(nullptr, n);
    } else if (_PyBytes_Resize(&bytes, n) != 0) {
      // The object is gone (bytes is null); so is what was written.
      setp(nullptr, nullptr);
    }
    if (bytes == nullptr) {
      PyErr_Clear();
      throw std::bad_alloc();
    }
  }

  PyObject* bytes = nullptr;
};

} // namespace

BytesOutputStream::BytesOutputStream() : std::ostream(nullptr), buffer(std::make_unique<BytesWriteBuf>())
{
  rdbuf(buffer.get());
  exceptions(std::ios_base::badbit);
}

BytesOutputStream::~BytesOutputStream() = default;

py::bytes BytesOutputStream::take()
{
  flush();
  return static_cast<BytesWriteBuf*>(buffer.get())->take();
}

} // namespace orvane::bindings
