#include "runtime/kept_errors.h"

#include <csignal>

namespace nuvra {

void keep_interrupt_or_report(PyObject* where) noexcept {
  if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
    PyErr_Clear();
    PyErr_SetInterruptEx(SIGINT);
    return;
  }
  PyErr_WriteUnraisable(where);
}

void keep_interrupt_or_report(pybind11::error_already_set& e, const char* where) noexcept {
  if (e.matches(PyExc_KeyboardInterrupt)) {
    PyErr_SetInterruptEx(SIGINT);
    return;
  }
  e.discard_as_unraisable(where);
}

}  // namespace nuvra
