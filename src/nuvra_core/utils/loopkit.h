// What the parts of nuvra_core.utils.loopkit share.
#pragma once

#include "runtime/module.h"

namespace loopkit {

const nuvra::Logger& log();
py::object get_or_create_event_loop();
py::object run_async_in_thread(py::object fn, py::args args, py::kwargs kwargs);

void init_bridge(py::module_& m);
void init_relays(py::module_& m);

}  // namespace loopkit
