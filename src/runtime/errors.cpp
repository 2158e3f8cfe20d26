#include "runtime/errors.h"
#include "runtime/blocking.h"
#include "runtime/module_init.h"
#include "runtime/urls.h"

#include <cxxabi.h>
#include <frameobject.h>

#include <array>

#include <pybind11/detail/exception_translation.h>

namespace nuvra {
namespace {

struct KindRow {
  ErrorKind kind;
  const char* name;
  PyObject* const* builtin;
  const char* doc;
};

const std::array<KindRow, 9>& kinds() {
  static const std::array<KindRow, 9> rows{{
      {ErrorKind::kBase, "NuvraError", &PyExc_Exception, "Base of every error the kit raises."},
      {ErrorKind::kValue, "NuvraValueError", &PyExc_ValueError, "A value the kit cannot use."},
      {ErrorKind::kType, "NuvraTypeError", &PyExc_TypeError, "A value of the wrong type."},
      {ErrorKind::kKey, "NuvraKeyError", &PyExc_KeyError, "A missing key or name."},
      {ErrorKind::kRuntime, "NuvraRuntimeError", &PyExc_RuntimeError, "An operation that failed while running."},
      {ErrorKind::kTimeout, "NuvraTimeoutError", &PyExc_TimeoutError, "An operation that ran out of time."},
      {ErrorKind::kConnection, "NuvraConnectionError", &PyExc_ConnectionError, "A peer that cannot be reached."},
      {ErrorKind::kNotImplemented, "NuvraNotImplementedError", &PyExc_NotImplementedError,
       "A hook that a subclass must supply."},
      {ErrorKind::kFileNotFound, "NuvraFileNotFoundError", &PyExc_FileNotFoundError, "A file that does not exist."},
  }};
  return rows;
}

}  // namespace

py::handle error_class(ErrorKind kind) {
  static PyObject* classes[9] = {};  // leaked on purpose: they live as long as the process
  if (classes[0] == nullptr) {
    PyObject* base = nullptr;
    for (const auto& row : kinds()) {
      std::string qualified = std::string("nuvra_core.") + row.name;
      PyObject* bases = row.kind == ErrorKind::kBase ? PyTuple_Pack(1, *row.builtin) : PyTuple_Pack(2, base, *row.builtin);
      PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), row.doc, bases, nullptr);
      Py_DECREF(bases);
      if (cls == nullptr) throw py::error_already_set();
      if (row.kind == ErrorKind::kBase) base = cls;
      classes[static_cast<int>(row.kind)] = cls;
    }
  }
  return classes[static_cast<int>(kind)];
}

void raise(py::handle type, std::string_view message) {
  // Bytes UTF-8 cannot read (a name taken raw from a file or a peer) show as \xNN: the error says
  // what it is about instead of becoming a UnicodeDecodeError of its own.
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "backslashreplace");
  if (text != nullptr) {
    PyErr_SetObject(type.ptr(), text);
    Py_DECREF(text);
  }
  throw py::error_already_set();
}

namespace {

[[noreturn]] void raise_after(const py::error_already_set& earlier, py::handle error, bool cause) {
  if (cause) PyException_SetCause(error.ptr(), earlier.value().inc_ref().ptr());
  PyException_SetContext(error.ptr(), earlier.value().inc_ref().ptr());
  // Set as it is: PyErr_SetObject would chain it again to whatever the thread is handling.
  restore_exception(error.inc_ref().ptr());
  throw py::error_already_set();
}

py::object plain_exception(std::string_view message) {
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "backslashreplace");
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(PyExc_Exception)(py::reinterpret_steal<py::str>(text));
}

}  // namespace

void raise_from(const py::error_already_set& earlier, py::handle error) { raise_after(earlier, error, true); }
void raise_during(const py::error_already_set& earlier, py::handle error) { raise_after(earlier, error, false); }
void plain_error_from(const py::error_already_set& earlier, std::string_view message) {
  raise_after(earlier, plain_exception(message), true);
}
void plain_error_during(const py::error_already_set& earlier, std::string_view message) {
  raise_after(earlier, plain_exception(message), false);
}

bool is_ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

void rethrow_unless_ordinary() {
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    park_exiting_thread();  // the thread's end at shutdown, met by a catch-all
  } catch (const py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
  } catch (...) {  // NOLINT(bugprone-empty-catch): a C++ exception is the caller's to handle
  }
}

namespace {

// "Type: text" of an error, on one line and with any URL in it redacted: the line a caller shows
// for the import must say what broke without the traceback.
constexpr std::string_view kInitFailed = "initialization failed";

std::string one_line(const py::error_already_set& e) {
  if (Py_TYPE(e.value().ptr()) == reinterpret_cast<PyTypeObject*>(PyExc_ImportError)) {
    // A kit module that failed the same way while this one imported it: its cause, said once.
    std::string text = py::str(e.value());
    if (text.starts_with(kInitFailed) && text.size() > kInitFailed.size() + 2) return text.substr(kInitFailed.size() + 2);
  }
  PyObject* name = PyType_GetName(Py_TYPE(e.value().ptr()));
  if (name == nullptr) throw py::error_already_set();
  std::string line = py::reinterpret_steal<py::str>(name);
  std::string text = py::str(e.value());
  // Its lines, each trimmed, joined by one space.
  std::string flat;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    size_t first = text.find_first_not_of(" \t", start);
    size_t last = text.find_last_not_of(" \t", end == 0 ? 0 : end - 1);
    if (first != std::string::npos && first < end && last != std::string::npos && last >= first) {
      if (!flat.empty()) flat += ' ';
      flat.append(text, first, last - first + 1);
    }
    start = end + 1;
  }
  if (!flat.empty()) line += ": " + flat;
  return redacted_text(line);
}

}  // namespace

void module_init_failed(py::error_already_set& e) noexcept {
  if (!is_ordinary(e)) {
    e.restore();
    return;
  }
  std::string message(kInitFailed);
  try {
    message += ": " + one_line(e);
  } catch (py::error_already_set& unprintable) {
    if (!is_ordinary(unprintable)) {  // a Ctrl-C meanwhile leaves as itself
      unprintable.restore();
      return;
    }
  } catch (...) {  // NOLINT(bugprone-empty-catch): the line without the cause's text
  }
  py::raise_from(e, PyExc_ImportError, message.c_str());
}

std::string hook_message(std::string_view name) { return std::string(name) + " not implemented but is required"; }

void hook_not_implemented(std::string_view name) { raise(error_class(ErrorKind::kNotImplemented), hook_message(name)); }

void set_python_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    park_exiting_thread();  // no Python error to set: the thread is being ended at shutdown
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (...) {
    try {
      py::detail::try_translate_exceptions();
    } catch (...) {
      PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
  }
}

PyObject* fetch_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  return PyErr_GetRaisedException();
#else
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return nullptr;
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return value;
#endif
}

void restore_exception(PyObject* exc) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc);
#else
  PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc)));
  PyErr_Restore(type, exc, PyException_GetTraceback(exc));
#endif
}

void add_traceback(const char* function, const char* file, int line) noexcept {
  PyObject* exc = fetch_exception();
  if (exc == nullptr) return;
  PyCodeObject* code = PyCode_NewEmpty(file, function, line);
  PyObject* globals = PyDict_New();
  PyFrameObject* frame = nullptr;
  if (code != nullptr && globals != nullptr) frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
  PyErr_Clear();  // a failed traceback line must not replace the real error
  restore_exception(exc);
  if (frame != nullptr) PyTraceBack_Here(frame);
  Py_XDECREF(frame);
  Py_XDECREF(globals);
  Py_XDECREF(code);
}

std::string type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

}  // namespace nuvra
