// Module loggers from the package logger module, and the bracketed line prefix.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "runtime/export.h"

namespace nuvra {
namespace py = pybind11;

// A module's logger: nuvra_core.utils.logger.get_logger(name), looked up at the first line.
// Constructing one touches no Python, so it is safe in a function-local static.
class NUVRA_API Logger {
 public:
  explicit Logger(std::string_view name);
  void debug(std::string_view text) const { log(10, text); }
  void info(std::string_view text) const { log(20, text); }
  void warning(std::string_view text) const { log(30, text); }
  void error(std::string_view text) const { log(40, text); }
  bool enabled(int level) const;
  void log(int level, std::string_view text) const;
  py::handle object() const;

 private:
  std::string name_;
  mutable PyObject* logger_ = nullptr;  // leaked: loggers live as long as the process
};

// "[id] text": how log lines name their class or resource.
NUVRA_API std::string prefixed(std::string_view id, std::string_view text);

}  // namespace nuvra
