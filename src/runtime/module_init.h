// A module whose initialisation fails: pybind11 turns every error into ImportError("initialization
// failed"), so a Ctrl-C while the kit loads would arrive as an import error. Its catch is a macro,
// expanded where a module's entry is written: ordinary errors keep that ImportError, while
// KeyboardInterrupt, SystemExit and the other BaseException kinds leave the import unchanged.
#pragma once

#include <pybind11/pybind11.h>

#include "runtime/export.h"

static_assert(PYBIND11_VERSION_MAJOR >= 3, "the module entry's error handling is written for pybind11 3");

namespace nuvra {
// Sets the Python error a failed module initialisation leaves.
NUVRA_API void module_init_failed(pybind11::error_already_set& e) noexcept;
}  // namespace nuvra

#undef PYBIND11_CATCH_INIT_EXCEPTIONS
#define PYBIND11_CATCH_INIT_EXCEPTIONS                          \
  catch (pybind11::error_already_set & e) {                     \
    ::nuvra::module_init_failed(e);                             \
  }                                                             \
  catch (const std::exception& e) {                             \
    ::pybind11::set_error(PyExc_ImportError, e.what());         \
  }
