// Loggers taken straight from the standard logging facility, for modules whose lines go to
// logging.getLogger(<module path>) with %-arguments formatted only when the level is on.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace nuvra {
namespace py = pybind11;

class StdLogger {
 public:
  static constexpr int kDebug = 10, kInfo = 20, kWarning = 30, kError = 40;

  // Touches no Python: safe in a function-local static.
  explicit StdLogger(const char* name) : name_(name) {}

  // Under the GIL; two threads racing here both get the same logger.
  py::handle object() const {
    if (logger_ == nullptr)
      logger_ = py::module_::import("logging").attr("getLogger")(name_).release().ptr();
    return logger_;
  }

  // Whether a line at `level` goes out: callers that build their text first test it.
  bool enabled(int level) const {
    static PyObject* const is_enabled_for = interned("isEnabledFor");  // leaked, as the logger
    py::int_ level_value(level);
    PyObject* args[] = {object().ptr(), level_value.ptr()};
    PyObject* answer = PyObject_VectorcallMethod(is_enabled_for, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (answer == nullptr) throw py::error_already_set();
    const int on = PyObject_IsTrue(answer);
    Py_DECREF(answer);
    if (on < 0) throw py::error_already_set();
    return on == 1;
  }

  template <class... A>
  void log(int level, const char* format, A&&... args) const {
    if (!enabled(level)) return;
    object().attr("log")(level, format, std::forward<A>(args)...);
  }

 private:
  static PyObject* interned(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (name == nullptr) throw py::error_already_set();
    return name;
  }

  const char* name_;
  mutable PyObject* logger_ = nullptr;  // leaked: loggers live as long as the process
};

}  // namespace nuvra
