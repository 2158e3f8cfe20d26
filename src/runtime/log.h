// Module loggers from the package logger module, and the bracketed line prefix.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "runtime/export.h"

namespace nuvra {
namespace py = pybind11;

// A module's logger: nuvra_core.utils.logger.get_logger(name). Safe to keep in a static.
class NUVRA_API Logger {
 public:
  explicit Logger(std::string_view name);
  void debug(std::string_view text) const { log(10, text); }
  void info(std::string_view text) const { log(20, text); }
  void warning(std::string_view text) const { log(30, text); }
  void error(std::string_view text) const { log(40, text); }
  bool enabled(int level) const;
  void log(int level, std::string_view text) const;
  py::handle object() const { return logger_; }

 private:
  PyObject* logger_;  // leaked: loggers live as long as the process
};

// "[id] text": how log lines name their class or resource.
NUVRA_API std::string prefixed(std::string_view id, std::string_view text);

}  // namespace nuvra
