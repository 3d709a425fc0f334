// The module's translation of C++ exceptions into Python exceptions.
//
// The categories are pybind11's own (std::invalid_argument and its kin to ValueError,
// std::out_of_range to IndexError, std::overflow_error to OverflowError, std::bad_alloc to
// MemoryError, every other std::exception to RuntimeError), with a nested cause raised as the
// Python exception's __cause__. What differs is the text: a message may quote bytes of the
// input (a class name, a file name, a CSV field) that are not UTF-8, and pybind11's
// translation then raises the exception with no text at all. Here the text is decoded with
// undecodable bytes escaped ("\xff"), so it always reaches Python readable and whole. The text
// is otherwise the library's own, unchanged: the library writes the operations it names as
// Python calls them ("CTileTensor.multiply_over_dim") and names no internal operation, so the
// text is passed on unchanged and the user's own text in it (a file, column or context name)
// reaches Python byte for byte.
#include "bindings/Bindings.h"

#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

namespace orvane::bindings {

namespace {

// pythonErrorType returns the Python exception type of a C++ exception.
PyObject* pythonErrorType(const std::exception& e)
{
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr)
    return PyExc_MemoryError;
  if (dynamic_cast<const std::out_of_range*>(&e) != nullptr)
    return PyExc_IndexError;
  if (dynamic_cast<const std::overflow_error*>(&e) != nullptr)
    return PyExc_OverflowError;
  if (dynamic_cast<const std::invalid_argument*>(&e) != nullptr ||
      dynamic_cast<const std::domain_error*>(&e) != nullptr || dynamic_cast<const std::length_error*>(&e) != nullptr ||
      dynamic_cast<const std::range_error*>(&e) != nullptr)
    return PyExc_ValueError;
  return PyExc_RuntimeError;
}

// raiseReadable sets the Python error type(text), text decoded as UTF-8 with undecodable bytes
// escaped; an error already set (the translated cause) becomes its __cause__.
void raiseReadable(PyObject* type, const char* text)
{
  PyObject* causeType = nullptr;
  PyObject* cause = nullptr;
  PyObject* causeTrace = nullptr;
  const bool hasCause = PyErr_Occurred() != nullptr;
  if (hasCause) {
    PyErr_Fetch(&causeType, &cause, &causeTrace);
    PyErr_NormalizeException(&causeType, &cause, &causeTrace);
    if (causeTrace != nullptr) {
      PyException_SetTraceback(cause, causeTrace);
      Py_DECREF(causeTrace);
    }
    Py_DECREF(causeType);
  }
  PyObject* message = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "backslashreplace");
  if (message == nullptr) {
    // Only running out of memory gets here: that error stands.
    Py_XDECREF(cause);
    return;
  }
  PyErr_SetObject(type, message);
  Py_DECREF(message);
  if (!hasCause)
    return;
  PyObject* errorType = nullptr;
  PyObject* error = nullptr;
  PyObject* errorTrace = nullptr;
  PyErr_Fetch(&errorType, &error, &errorTrace);
  PyErr_NormalizeException(&errorType, &error, &errorTrace);
  Py_INCREF(cause);
  PyException_SetCause(error, cause);   // steals one reference
  PyException_SetContext(error, cause); // steals the other
  PyErr_Restore(errorType, error, errorTrace);
}

// userText returns the text of e as a Python user reads it.
std::string userText(const std::exception& e)
{
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr && std::strcmp(e.what(), "std::bad_alloc") == 0)
    return "out of memory: an allocation failed; give the process more memory (its limits: ulimit -v, ulimit -d, "
           "the container's memory limit) or run with fewer threads (OMP_NUM_THREADS); a model compiled under the "
           "limits it runs with gets a profile whose run fits them";
  return e.what();
}

void translateException(const std::exception_ptr& p);

// translateNested translates the cause nested in e, if any, so that it is the error set.
void translateNested(const std::exception& e, const std::exception_ptr& p)
{
  const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
  if (nested == nullptr)
    return;
  const std::exception_ptr cause = nested->nested_ptr();
  if (cause != nullptr && cause != p)
    translateException(cause);
}

// translateException sets the Python error of the exception p. Exceptions that pybind11
// raises for Python (error_already_set, builtin_exception) and those that are no
// std::exception keep pybind11's own translation.
void translateException(const std::exception_ptr& p)
{
  try {
    std::rethrow_exception(p);
  } catch (const py::error_already_set&) {
    py::detail::translate_exception(p);
  } catch (const py::builtin_exception&) {
    py::detail::translate_exception(p);
  } catch (const std::exception& e) {
    translateNested(e, p);
    raiseReadable(pythonErrorType(e), userText(e).c_str());
  } catch (...) {
    py::detail::translate_exception(p);
  }
}

} // namespace

void registerErrorTranslation()
{
  py::register_local_exception_translator([](std::exception_ptr p) {
    if (p)
      translateException(p);
  });
}

} // namespace orvane::bindings
