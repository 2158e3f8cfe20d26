// What the parts of nuvra_core.drillcore share.
#pragma once

#include <string>
#include <string_view>

#include "runtime/hooks.h"
#include "runtime/module.h"

namespace drillcore {

// The module, for the names it imported (looked up at call time, so they can be replaced).
py::module_& module();
py::object imported(const char* name);
py::object settings();

const nuvra::Logger& log();

// The target kind of the run's configuration, and whether it is one of the named members.
py::object target_type(py::handle self);
bool is_target(py::handle kind, const char* member);

// Work that blocks (external commands, file writes) is awaited on a worker thread.
py::object on_worker(py::handle callable);

// The members of TrainerBase, by the file that makes them.
py::object handle_kubernetes(const nuvra::HookMaker& hooks);
py::object init(const nuvra::HookMaker& hooks);
py::object init_system(const nuvra::HookMaker& hooks);
py::object init_trainer(const nuvra::HookMaker& hooks);
py::object init_orchestration(const nuvra::HookMaker& hooks);
py::object init_historian(const nuvra::HookMaker& hooks);
py::object print_log_line(const nuvra::HookMaker& hooks);
py::object print_run_info(const nuvra::HookMaker& hooks);
py::object print_header(const nuvra::HookMaker& hooks);
py::object print_debug_info(const nuvra::HookMaker& hooks);

}  // namespace drillcore
