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

// Copies every name: imported modules and the builtins are shared (a module cannot be
// deep-copied), functions come back as themselves, everything else is deep-copied with
// the memo. The copy is entered in the memo first, so the module's own hooks and any
// value that refers back to it bind to the copy.
py::object deepcopy_module(py::object self, py::object memo) {
  py::object module_type = nuvra::import("types", "ModuleType");
  py::object deepcopy = nuvra::import("copy", "deepcopy");
  py::object copy = module_type(self.attr("__name__"));
  memo[py::int_(reinterpret_cast<uintptr_t>(self.ptr()))] = copy;
  for (py::handle name : nuvra::import("builtins", "dir")(self)) {
    py::object value = self.attr(name);
    const bool shared = name.equal(py::str("__builtins__")) || py::isinstance(value, module_type);
    py::setattr(copy, name, shared ? value : deepcopy(value, memo));
  }
  copy.attr("__path__") = self.attr("__path__");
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
  py::object bind = nuvra::import("types", "MethodType");
  py::object recreate = nuvra::function(hook_spec("recreate_module", {"name", "state"}), recreate_module);
  py::object reduce = nuvra::function(hook_spec("__reduce__", {"self"}), [recreate](py::object self) {
    return py::make_tuple(recreate, py::make_tuple(self.attr("__name__"), self.attr("__dict__")));
  });
  py::object setstate = nuvra::function(hook_spec("__setstate__", {"self", "state"}), update_namespace);
  py::object deepcopy = nuvra::function(hook_spec("__deepcopy__", {"self", "memo"}), deepcopy_module);
  module.attr("__deepcopy__") = bind(deepcopy, module);
  module.attr("__reduce__") = bind(reduce, module);
  module.attr("__setstate__") = bind(setstate, module);
}

void init_copies(py::module_& m) {
  nuvra::def(m, "fake_deepcopy_module_with_override", {"module"},
             [](py::object module) { fake_deepcopy_module_with_override(std::move(module)); },
             "Gives a plug-in module deep-copy and pickling hooks that keep its __path__.");
}

}  // namespace addonkit
