// Implementations that agents and perceptors are given as text.
#pragma once

#include <pybind11/pybind11.h>

#include "runtime/coroutine.h"
#include "runtime/export.h"

namespace nuvra {
namespace py = pybind11;

// Resolves the `impl_cls` of `owner` when it is text: an "http" address stays the implementation
// and has no requirements (`deps` becomes empty); any other text is a plug-in folder, loaded into
// `impl_cls_module`, `impl_cls` (the entry class) and `deps`. Other values are left as they are.
// Loading may run pip, so it happens on a worker thread and the event loop keeps serving.
NUVRA_API Task resolve_text_implementation(py::object owner);

}  // namespace nuvra
