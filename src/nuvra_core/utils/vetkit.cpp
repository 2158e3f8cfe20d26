// nuvra_core.utils.vetkit: checks that user agent classes implement the abstract hooks as coroutines.
#include <string>

#include "runtime/module.h"

namespace {

constexpr const char* kModule = "nuvra_core.utils.vetkit";

std::string class_name(py::handle cls) { return nuvra::str_text(cls.attr("__name__")); }

bool marked_abstract(py::handle value) {
  return nuvra::truth(nuvra::attr_or(value, "__isabstractmethod__", py::bool_(false)));
}

py::list get_abstract_methods(py::object cls) {
  py::list names;
  for (auto item : py::dict(cls.attr("__dict__"))) {
    if (PyCallable_Check(item.second.ptr()) && marked_abstract(item.second)) names.append(item.first);
  }
  return names;
}

py::tuple validate_abstract_class_implementation(py::object cls, py::object base_cls) {
  py::object is_async_func = nuvra::import("nuvra_core.utils.loopkit", "is_async_func");
  py::list errors;
  const std::string user = class_name(cls);
  const std::string base = class_name(base_cls);
  for (auto name : get_abstract_methods(base_cls)) {
    const std::string hook = nuvra::str_text(name);
    py::object method = cls.attr(name);
    if (method.is_none() || marked_abstract(method)) {
      errors.append("'" + user + "' does not implemented method '" + hook + "' as required by '" + base + "'");
    } else if (!py::bool_(is_async_func(method))) {
      errors.append("'" + user + "' does not mark method '" + hook + "' as async as required by '" + base + "'");
    }
  }
  return py::make_tuple(py::bool_(py::len(errors) == 0), errors);
}

// The interface a class answers to; the first match wins, as a class may derive from several.
py::object interface_of(py::handle impl_cls) {
  const std::pair<const char*, const char*> interfaces[] = {
      {"nuvra_core.orchestration.agent.helmbrain", "AgentController"},
      {"nuvra_core.orchestration.agent.tutorbrain", "AgentTeacher"},
      {"nuvra_core.orchestration.agent.mentorbrain", "AgentCoach"}};
  py::object issubclass = py::module_::import("builtins").attr("issubclass");
  for (const auto& [module, name] : interfaces) {
    py::object interface = nuvra::import(module, name);
    if (py::bool_(issubclass(impl_cls, interface))) return interface;
  }
  return py::none();
}

nuvra::Task validate_orchestration_implementation(py::object orchestration) {
  py::list errors;
  for (auto agent : orchestration.attr("get_all_agents")()) {
    py::object impl_cls = agent.attr("get_impl_cls")();
    // Text (an address or a folder) and none (a remote agent) have no class here to check.
    if (impl_cls.is_none() || py::isinstance<py::str>(impl_cls)) continue;
    py::object interface = interface_of(impl_cls);
    if (interface.is_none()) continue;
    py::tuple result = validate_abstract_class_implementation(impl_cls, interface);
    for (auto error : py::list(result[1])) errors.append(error);
  }
  co_return py::make_tuple(py::bool_(py::len(errors) == 0), errors);
}

nuvra::Task validate_orchestration(py::object orchestration) {
  py::tuple result = co_await py::module_::import(kModule).attr("validate_orchestration_implementation")(orchestration);
  co_return py::make_tuple(result[0], result[1]);
}

}  // namespace

NUVRA_MODULE(vetkit, m) {
  m.doc() = "Validation of the user classes behind an orchestration's agents.";
  nuvra::def(m, "validate_orchestration", {"orchestration: 'Orchestration'"}, validate_orchestration,
             "Whether every agent's class implements its interface's abstract hooks as coroutines, and the problems.");
  nuvra::def(m, "validate_orchestration_implementation", {"orchestration: 'Orchestration'"},
             validate_orchestration_implementation, "The check of validate_orchestration, agent by agent.");
  nuvra::def(m, "get_abstract_methods", {"cls"}, get_abstract_methods,
             "The names of the abstract hooks a class itself defines, in definition order.");
  nuvra::def(m, "validate_abstract_class_implementation", {"cls", "base_cls"},
             validate_abstract_class_implementation, "Whether cls implements base_cls's abstract hooks as coroutines.");
}
