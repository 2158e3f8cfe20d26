// Raising Python exceptions from C++, and the kit's own exception classes.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "runtime/export.h"

namespace nuvra {
namespace py = pybind11;

// The kit's exception kinds. Each derives from NuvraError and the matching built-in,
// so callers can catch either.
enum class ErrorKind { kBase, kValue, kType, kKey, kRuntime, kTimeout, kConnection, kNotImplemented, kFileNotFound };

// The Python class of a kind (created once per process).
NUVRA_API py::handle error_class(ErrorKind kind);

// Sets the Python error and throws py::error_already_set.
[[noreturn]] NUVRA_API void raise(py::handle type, std::string_view message);
[[noreturn]] inline void raise(PyObject* type, std::string_view message) { raise(py::handle(type), message); }
[[noreturn]] inline void raise(ErrorKind kind, std::string_view message) { raise(error_class(kind), message); }
[[noreturn]] inline void value_error(std::string_view message) { raise(PyExc_ValueError, message); }
[[noreturn]] inline void type_error(std::string_view message) { raise(PyExc_TypeError, message); }
[[noreturn]] inline void key_error(std::string_view message) { raise(PyExc_KeyError, message); }
[[noreturn]] inline void runtime_error(std::string_view message) { raise(PyExc_RuntimeError, message); }
// The general Exception class, for errors the kit reports as plain Exception.
[[noreturn]] inline void plain_error(std::string_view message) { raise(PyExc_Exception, message); }
// Raises `error` (an exception instance) while `earlier` is handled: `raise_from` as
// `raise error from earlier` (cause and context), `raise_during` as a bare `raise error` in its
// except block (context only). The plain_error forms raise Exception(message) so.
[[noreturn]] NUVRA_API void raise_from(const py::error_already_set& earlier, py::handle error);
[[noreturn]] NUVRA_API void raise_during(const py::error_already_set& earlier, py::handle error);
[[noreturn]] NUVRA_API void plain_error_from(const py::error_already_set& earlier, std::string_view message);
[[noreturn]] NUVRA_API void plain_error_during(const py::error_already_set& earlier, std::string_view message);

// The standard error of a hook a subclass must supply: "<name> not implemented but is required".
[[noreturn]] NUVRA_API void hook_not_implemented(std::string_view name);
NUVRA_API std::string hook_message(std::string_view name);

// What `except Exception` catches. KeyboardInterrupt, SystemExit, GeneratorExit and
// asyncio.CancelledError derive from BaseException only: a native catch standing for
// `except Exception` (or for a named kind, a `hasattr`, a cleanup keeping the first error) lets
// them pass unchanged.
NUVRA_API bool is_ordinary(const py::error_already_set& e);
// First in `catch (py::error_already_set& e)`: rethrows `e` unless it is ordinary.
inline void rethrow_unless_ordinary(const py::error_already_set& e) {
  if (!is_ordinary(e)) throw;  // NOLINT(misc-throw-by-value-catch-by-reference): rethrows e itself
}
// First in `catch (...)`: rethrows a Python error that is not ordinary; a C++ exception or an
// ordinary Python error stays caught.
NUVRA_API void rethrow_unless_ordinary();

// Turns the C++ exception being handled into the current Python error. Call inside catch (...).
NUVRA_API void set_python_error_from_current_exception() noexcept;

// The current Python exception as one object (new reference), clearing the indicator; and back.
NUVRA_API PyObject* fetch_exception() noexcept;
NUVRA_API void restore_exception(PyObject* exc) noexcept;  // steals exc

// Adds a line for native code to the traceback of the current Python error.
NUVRA_API void add_traceback(const char* function, const char* file, int line) noexcept;

// "type(obj).__name__", for error texts.
NUVRA_API std::string type_name(py::handle obj);

}  // namespace nuvra
