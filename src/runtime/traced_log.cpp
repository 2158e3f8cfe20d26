#include "runtime/traced_log.h"

#include "runtime/blocking.h"
#include "runtime/kept_errors.h"

namespace nuvra {

void log_error_with_traceback(py::handle logger, std::string_view text, const py::error_already_set& error) noexcept {
  try {
    py::object message = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (!message) throw py::error_already_set();
    logger.attr("error")("%s", message, py::arg("exc_info") = error.value());
  } catch (py::error_already_set& e) {
    keep_interrupt_or_report(e, "log_error_with_traceback");
  } catch (...) {
    park_if_thread_exit();  // an exiting thread's unwind cannot end here: it would terminate
  }
}

}  // namespace nuvra
