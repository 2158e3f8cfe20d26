#include "runtime/log.h"
#include "runtime/kept_errors.h"
#include "runtime/member_text.h"
#include "runtime/text.h"
#include "runtime/truth.h"

namespace nuvra {

Logger::Logger(std::string_view name) : name_(name) {}

py::handle Logger::object() const {
  // Under the GIL; two threads racing here both get the same logger.
  if (logger_ == nullptr) {
    py::object get = py::module_::import("nuvra_core.utils.logger").attr("get_logger");
    logger_ = get(py::str(name_)).release().ptr();
  }
  return logger_;
}

bool Logger::enabled(int level) const { return truth(object().attr("isEnabledFor")(level)); }

void Logger::log(int level, std::string_view text) const {
  // A log line never raises into its caller.
  PyObject* logger = nullptr;
  try {
    logger = object().ptr();
  } catch (py::error_already_set& e) {
    keep_interrupt_or_report(e, name_.c_str());
    return;
  }
  PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  PyObject* r = message != nullptr ? PyObject_CallMethod(logger, "log", "iO", level, message) : nullptr;
  if (r == nullptr) keep_interrupt_or_report(logger);
  Py_XDECREF(message);
  Py_XDECREF(r);
}

std::string prefixed(std::string_view id, std::string_view text) {
  std::string out;
  out.reserve(id.size() + text.size() + 3);
  out.append("[").append(id).append("] ").append(text);
  return out;
}

}  // namespace nuvra

namespace nuvra {

std::string member_text(py::handle value) {
  if (py::isinstance(value, py::module_::import("enum").attr("Enum")))
    return str_text(py::type::handle_of(value).attr("__name__")) + "." + str_text(value.attr("name"));
  return str_text(value);
}

}  // namespace nuvra
