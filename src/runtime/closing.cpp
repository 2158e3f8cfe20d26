#include "runtime/closing.h"

#include <cxxabi.h>

#include "runtime/blocking.h"
#include "runtime/classes.h"
#include "runtime/errors.h"
#include "runtime/kept_errors.h"

namespace nuvra {

Closing::~Closing() {
  if (!handle_) return;
  park_if_detached();
  try {
    close();
  } catch (abi::__forced_unwind&) {
    park_exiting_thread();  // a destructor is noexcept: the unwind must not leave it
  } catch (py::error_already_set& e) {
    // An error is already leaving the scope: it is the one the caller needs, unless close() was
    // interrupted.
    if (!is_ordinary(e)) keep_interrupt_or_report(e, "closing a handle");
  }
}

void Closing::close() {
  py::object handle = std::move(handle_);
  handle_ = py::object();
  if (handle) handle.attr("close")();
}

py::object open_file(py::handle path, const char* mode, const char* encoding) {
  py::object open = import("builtins", "open");
  if (encoding == nullptr) return open(path, mode);
  return open(path, mode, py::arg("encoding") = encoding);
}

}  // namespace nuvra
