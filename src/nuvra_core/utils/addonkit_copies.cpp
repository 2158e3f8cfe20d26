// Deep-copy and pickling hooks for plug-in modules, whose __path__ points into their folder.
#include "nuvra_core/utils/addonkit.h"

namespace addonkit {
namespace {

nuvra::FunctionSpec hook_spec(const char* name, std::vector<std::string> params) {
  return nuvra::FunctionSpec{.name = name,
                             .qualname = std::string("fake_deepcopy_module_with_override.<locals>.") + name,
                             .module = py::module_::import("nuvra_core.utils.addonkit"),
                             .params = std::move(params)};
}

constexpr const char* kHooks[] = {"__deepcopy__", "__reduce__", "__setstate__"};

bool is_hook(py::handle name) {
  for (const char* hook : kHooks)
    if (name.equal(py::str(hook))) return true;
  return false;
}

// The module a hook stands for. Hooks hold it weakly: a module that held itself through its own
// hooks would go only with the collector, and its plug-in folder with it.
py::object module_of(const py::object& weak) {
  py::object module = weak();
  if (module.is_none()) nuvra::raise(PyExc_ReferenceError, "the plug-in module of this hook is gone");
  return module;
}

// Copies every name: imported modules and the builtins are shared (a module cannot be
// deep-copied), functions come back as themselves, everything else is deep-copied with
// the memo. The copy is entered in the memo first, so any value that refers back to the
// module binds to the copy; the copy gets hooks of its own.
py::object deepcopy_module(py::object self, py::object memo) {
  py::object module_type = nuvra::import("types", "ModuleType");
  py::object deepcopy = nuvra::import("copy", "deepcopy");
  py::object copy = module_type(self.attr("__name__"));
  memo[py::int_(reinterpret_cast<uintptr_t>(self.ptr()))] = copy;
  for (py::handle name : nuvra::import("builtins", "dir")(self)) {
    if (is_hook(name)) continue;
    py::object value = self.attr(name);
    const bool shared = name.equal(py::str("__builtins__")) || py::isinstance(value, module_type);
    py::setattr(copy, name, shared ? value : deepcopy(value, memo));
  }
  copy.attr("__path__") = self.attr("__path__");
  fake_deepcopy_module_with_override(copy);
  return copy;
}

void update_namespace(py::object module, py::object state) { module.attr("__dict__").attr("update")(state); }

py::object recreate_module(py::object name, py::object state) {
  py::object module = nuvra::import("sys", "modules")[name];
  update_namespace(module, state);
  return module;
}

}  // namespace

void fake_deepcopy_module_with_override(py::object module) {
  py::object weak = nuvra::import("weakref", "ref")(module);
  py::object recreate = nuvra::function(hook_spec("recreate_module", {"name", "state"}), recreate_module);
  module.attr("__reduce__") = nuvra::function(hook_spec("__reduce__", {}), [recreate, weak]() {
    py::object self = module_of(weak);
    return py::make_tuple(recreate, py::make_tuple(self.attr("__name__"), self.attr("__dict__")));
  });
  module.attr("__setstate__") = nuvra::function(hook_spec("__setstate__", {"state"}), [weak](py::object state) {
    update_namespace(module_of(weak), std::move(state));
  });
  module.attr("__deepcopy__") = nuvra::function(hook_spec("__deepcopy__", {"memo"}), [weak](py::object memo) {
    return deepcopy_module(module_of(weak), std::move(memo));
  });
}

void init_copies(py::module_& m) {
  nuvra::def(m, "fake_deepcopy_module_with_override", {"module"},
             [](py::object module) { fake_deepcopy_module_with_override(std::move(module)); },
             "Gives a plug-in module deep-copy and pickling hooks that keep its __path__.");
}

}  // namespace addonkit
