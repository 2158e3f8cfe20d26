// What a module file includes: the runtime, and the module entry.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "runtime/argcheck.h"
#include "runtime/checked.h"
#include "runtime/classes.h"
#include "runtime/coroutine.h"
#include "runtime/errors.h"
#include "runtime/function.h"
#include "runtime/log.h"
#include "runtime/models.h"
#include "runtime/module_init.h"
#include "runtime/once.h"
#include "runtime/text.h"
#include "runtime/truth.h"

namespace py = pybind11;

namespace nuvra {
// Loads nuvra_core._native, which readies the runtime's types, once per process.
NUVRA_API void init_runtime();
}  // namespace nuvra

// NUVRA_MODULE(loopkit, m) { ... }: the entry of an extension module.
#define NUVRA_MODULE(name, m)                                  \
  static void nuvra_module_body_##name(::pybind11::module_&); \
  PYBIND11_MODULE(name, m) {                                   \
    ::nuvra::init_runtime();                                   \
    nuvra_module_body_##name(m);                               \
  }                                                            \
  static void nuvra_module_body_##name(::pybind11::module_& m)
