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

  template <class... A>
  void log(int level, const char* format, A&&... args) const {
    py::handle l = object();
    if (!l.attr("isEnabledFor")(level).template cast<bool>()) return;
    l.attr("log")(level, format, std::forward<A>(args)...);
  }

 private:
  const char* name_;
  mutable PyObject* logger_ = nullptr;  // leaked: loggers live as long as the process
};

}  // namespace nuvra
