// AgentSchema.from_agent and AgentSchema.from_json: a live agent to its record, a record to an agent.
#include <string>

#include "nuvra_core/config/brainsetup.h"
#include "runtime/argcheck.h"
#include "runtime/documents.h"
#include "runtime/class_records.h"
#include "runtime/module.h"
#include "runtime/keywordcall.h"

namespace brainsetup {
namespace {


bool is_director(py::module_& m, py::handle type, const char* member) {
  return type.equal(m.attr("AgentDirector").attr(member));
}

// The options of a teacher or controller; a controller keeps its scenarios and implementation data too.
py::object options_for(py::module_& m, py::object agent, py::object setup, py::list scenarios, py::object remote,
                       py::object impl) {
  py::object type = agent.attr("config").attr("type");
  if (is_director(m, type, "TEACHER") || is_director(m, type, "TEACHER_GOAL")) {
    return m.attr("AgentDRLOptions")(
        py::arg("impl_cls") = impl, py::arg("remote_address") = remote, py::arg("learning") = setup.attr("learning"),
        py::arg("resources") = setup.attr("resources"), py::arg("model") = setup.attr("model"),
        py::arg("model_io") = setup.attr("model_io"), py::arg("scenarios") = scenarios,
        py::arg("scenarios_current_idx") = setup.attr("scenarios_current_idx"),
        py::arg("impl_cls_data") = setup.attr("impl_cls_data"), py::arg("use_image_nn") = setup.attr("use_image_nn"));
  }
  if (is_director(m, agent.attr("config").attr("type"), "CONTROLLER")) {
    return m.attr("AgentControllerOptions")(
        py::arg("remote_address") = remote, py::arg("impl_cls") = impl, py::arg("model_io") = setup.attr("model_io"),
        py::arg("scenarios") = scenarios, py::arg("scenarios_current_idx") = setup.attr("scenarios_current_idx"),
        py::arg("impl_cls_data") = setup.attr("impl_cls_data"));
  }
  std::string name = nuvra::str_text(agent.attr("get_name")());
  nuvra::plain_error("Trying to serialize a Agent (name: '" + name +
                   "') without a valid implementation, choose either a type, URL or serialized class");
}

// The classes a record reads back into, looked up at each call in this order.
struct Readers {
  py::object teacher = nuvra::import("nuvra_core.orchestration.agent.tutorbrain", "AgentTeacher");
  py::object controller = nuvra::import("nuvra_core.orchestration.agent.helmbrain", "AgentController");
  py::object teacher_json = nuvra::import("nuvra_core.orchestration.agent.tutorscript", "AgentTeacherJson");
  py::object deserializer = nuvra::import("nuvra_core.networking.textunpacker", "DeserializerJson");
  py::object model_io_config = nuvra::import("nuvra_core.config", "ModelIOConfig");
};

// The implementation of a teacher or controller read from its record: none, an address, or a class.
py::object implementation_from(py::module_& m, const Readers& readers, py::object config) {
  if (!config.attr("get")("remote_address").is_none()) return py::none();
  py::object impl_cls = config.attr("get")("impl_cls");
  if (py::isinstance<py::str>(impl_cls) && nuvra::truth(impl_cls.attr("startswith")("http"))) return impl_cls;
  py::dict ns;
  ns[m.attr("AgentDirector").attr("TEACHER")] = readers.teacher;
  ns[m.attr("AgentDirector").attr("CONTROLLER")] = readers.controller;
  return readers.deserializer.attr("deserialize_cls")(impl_cls, ns);
}

}  // namespace

py::object from_agent(py::module_ m, py::object agent) {
  py::object serializer = nuvra::import("nuvra_core.networking.textpacker", "SerializerJson");
  py::object setup = agent.attr("brainsetup");
  py::list scenarios = nuvra::scenario_forms(setup.attr("scenarios"));
  py::object remote = setup.attr("remote_address");
  py::object impl = py::none();
  if (remote.is_none()) {
    py::object impl_cls = agent.attr("impl_cls");
    // An address text is the implementation itself, not a class to record.
    impl = py::isinstance<py::str>(impl_cls)
               ? impl_cls
               : nuvra::class_record(impl_cls, "agent '" + nuvra::str_text(agent.attr("get_name")()) + "'");
  }
  py::object options = options_for(m, agent, setup, scenarios, remote, impl);
  if (py::bool_(agent.attr("is_teacher")()))
    m.attr("loopkit").attr("async_to_sync")(agent.attr("export"))();
  return m.attr("AgentSchema")(py::arg("name") = agent.attr("get_name")(),
                               py::arg("type") = agent.attr("config").attr("type"), py::arg("config") = options);
}

py::object from_json(py::module_ m, py::object, py::object data) {
  nuvra::require_type(data, &PyDict_Type, "data", "from_json");
  Readers readers;
  py::dict entry = nuvra::require_document(data, "Agent");
  py::object name = entry.attr("get")("name", py::str(""));
  py::object type = nuvra::required_item(entry, "type", "Agent");
  py::object config = entry.attr("get")("config", py::dict());
  py::dict renames = m.attr("RENAME_TYPE_STRINGS");
  if (renames.contains(type)) type = renames[type];
  config.attr("get")("remote_address");  // a config that is no mapping fails here, for every kind
  py::object impl;
  py::object options;
  if (is_director(m, type, "TEACHER_GOAL")) {
    impl = readers.teacher_json;
    options = m.attr("AgentDRLOptions").attr("model_validate")(config);
  } else if (is_director(m, type, "TEACHER") || is_director(m, type, "CONTROLLER")) {
    impl = implementation_from(m, readers, config);
    py::object as_dict = py::module_::import("builtins").attr("dict");
    py::dict validated = as_dict(config);  // a copy: the caller's entry is not changed
    py::dict model_io = as_dict(config.attr("get")("model_io", py::dict()));
    validated["model_io"] = nuvra::keywordcall::call(readers.model_io_config, model_io);
    const char* kind = is_director(m, type, "TEACHER") ? "AgentDRLOptions" : "AgentControllerOptions";
    options = m.attr(kind).attr("model_validate")(validated);
  } else {
    nuvra::plain_error("Trying to construct a Agent with unsupported type: '" + nuvra::str_text(type) + "'");
  }
  py::object schema =
      m.attr("AgentSchema")(py::arg("name") = name, py::arg("type") = type, py::arg("config") = options);
  return nuvra::import("nuvra_core.orchestration.agent.agent", "Agent")(name, impl, schema);
}

}  // namespace brainsetup
