#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <istream>
#include <memory>
#include <streambuf>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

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

  /// Refuses bytes left unread: a buffer given to a load holds one saved object, so bytes after
  /// its end mean a damaged or wrong buffer. Called once the outermost load of the buffer is done.
  /// @param what How the message names an object whose form names no class (a plain form).
  /// @throws std::runtime_error "<class>: the saved form is damaged (<n> bytes follow its end ...".
  void requireAllRead(const std::string& what = "") const;
  /// Refuses, before any byte is used, a checked form that ends before the buffer does (as
  /// requireAllRead).
  void requireOneForm(const std::string& what = "") const;
  /// Runs read, the reader of a plain form (no check value, no header) of the class what, on this
  /// stream. A buffer that holds a saved object (a header) is refused naming it and its loader
  /// before read runs; any refusal of read (a damaged or truncated form, or the bytes of another
  /// plain form) names what and the fix, not read's own text, except a refusal "<what>: the saved
  /// form is damaged (<what was found>)", which is passed on with the fix appended.
  /// @throws std::runtime_error "Buffer holds a saved <kind>, not an object of type <what>: <its
  ///         loader>." (SaveableHeader::describeUnexpectedClass); "<what>: the buffer holds no saved
  ///         <what>: it holds another kind of object, or a damaged <what>. Give exactly the bytes
  ///         that save_to_buffer returned, unchanged."; "<what>: the saved form is damaged (...). Give
  ///         exactly the bytes that save_to_buffer returned, unchanged."; std::bad_alloc as it is.
  void readPlainForm(const std::string& what, const std::function<void(std::istream&)>& read);

private:
  py::bytes bytes;
  std::string_view whole;
  std::unique_ptr<std::streambuf> buffer;
};

/// Runs load on a stream over the whole of buf and returns what it returns, refusing bytes of buf
/// after its saved object: before the load for a checked form (BytesInputStream::requireOneForm),
/// and after it for any form (BytesInputStream::requireAllRead). Every load of a Python buffer
/// passes through it.
/// what names an object whose form names no class.
template <typename Load>
decltype(auto) loadWholeBuffer(const py::bytes& buf, Load&& load, const std::string& what = "")
{
  BytesInputStream in(buf);
  in.requireOneForm(what);
  if constexpr (std::is_void_v<decltype(load(in))>) {
    load(in);
    in.requireAllRead(what);
  } else {
    auto res = load(in);
    in.requireAllRead(what);
    return res;
  }
}

/// Loads buf into obj, all or nothing, for an object whose saved form is plain (no check value):
/// such a form shows where it ends only once it is read, so the load runs on a copy of obj, which
/// replaces obj only once the whole buffer is accepted. A refused buffer (damaged, truncated, or
/// with bytes after the object) leaves obj as it was. what names the object in the messages.
template <typename T>
void loadWholeBufferInto(T& obj, const py::bytes& buf, const std::string& what)
{
  T loaded(obj);
  BytesInputStream in(buf);
  in.readPlainForm(what, [&](std::istream& form) { loaded.load(form); });
  in.requireAllRead(what);
  obj = std::move(loaded);
}

/// Binds load_from_buffer of a class whose saved form is plain (loadWholeBufferInto), in place of
/// the one it inherits from SaveableBasic, which loads into the object itself.
template <typename T, typename... Options>
void defPlainLoadFromBuffer(py::class_<T, Options...>& cls)
{
  cls.def(
      "load_from_buffer",
      [](py::object self, const py::bytes& buf) {
        // A plain form names no class: the message names the object's Python class.
        const auto name = py::str(py::type::of(self).attr("__name__")).cast<std::string>();
        loadWholeBufferInto(self.cast<T&>(), buf, name);
      },
      py::arg("buf"), R"doc(
        Loads this object from a buffer that save_to_buffer wrote, all or nothing: a refused buffer
        leaves the object as it was.

        :param buf: a memory buffer to load the object from.
        :raises RuntimeError: "<class>: the saved form is damaged (<n> bytes follow its end, ...)"
            for a buffer with bytes after its saved object (a buffer holds one); "Buffer holds a
            saved <kind>, not an object of type <class>: <its loader>." for a saved object of
            another class; "<class>: the buffer holds no saved <class>: it holds another kind of
            object, or a damaged <class>. ..." with the fix for other bytes.
        )doc");
}

} // namespace orvane::bindings
