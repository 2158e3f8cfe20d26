// AgentOrchestrator's document: to_json, from_json and load_from_dir.
#include <string>

#include "nuvra_core/orchestration/agent/batonhand.h"
#include "runtime/checks.h"
#include "runtime/copies.h"
#include "runtime/documents.h"
#include "runtime/class_records.h"
#include "runtime/module.h"
#include "runtime/walks.h"

namespace batonhand_json {
namespace {

// Turns a selector into a plain dictionary and back. Writing assembles new options and a new
// schema from the live selector, with children as names and a local class as its record, then
// dumps them. Reading settles the kind and the implementation first, validates the options and
// hands a finished schema to the AgentOrchestrator constructor; loading from a directory ends in
// that same path. Both directions accept the same selector kinds, and the types come from the
// batonhand module, which must be initialised first.
py::object module_attr(const char* name) {
  return py::module_::import("nuvra_core.orchestration.agent.batonhand").attr(name);
}

// ORCHESTRATOR_GOAL counts as well, although get_type_from_impl_cls never returns it: that kind
// has to come from a record or a document.
bool is_selector_kind(py::handle kind) {
  py::object director = module_attr("AgentDirector");
  for (const char* member : {"ORCHESTRATOR", "ORCHESTRATOR_GOAL", "ORCHESTRATOR_CONTROLLER"})
    if (kind.equal(director.attr(member))) return true;
  return false;
}

py::list scenario_records(py::object scenarios) {
  py::object scenario = nuvra::import("nuvra_core.orchestration.scenario.scenario", "Scenario");
  py::list out;
  // Scenario objects are written in their JSON form and other entries are kept as they are. The
  // result is a new list, so the selector keeps its objects.
  for (auto entry : scenarios) out.append(py::isinstance(entry, scenario) ? entry.attr("to_json")() : entry);
  return out;
}

// The implementation read from a document: an address text, a class rebuilt from its record, or none.
py::object implementation_of(py::object kind, py::dict config) {
  // The order of the cases decides: the goal kind has a fixed implementation, so its impl_cls
  // entry is not read, and a remote address comes before any class record. A remote_address of
  // None counts as absent.
  py::object director = module_attr("AgentDirector");
  if (kind.equal(director.attr("ORCHESTRATOR_GOAL")))
    return nuvra::import("nuvra_core.orchestration.agent.tutorscript", "AgentTeacherJson");
  if (config.contains("remote_address") && !py::object(config["remote_address"]).is_none()) return py::none();
  py::object record = config.contains("impl_cls") ? py::object(config["impl_cls"]) : py::none();
  // The test is on the first four letters, so a text starting with "https" is returned as an
  // address too.
  if (py::isinstance<py::str>(record) && nuvra::truth(record.attr("startswith")("http"))) return record;
  py::dict ns;
  ns[director.attr("TEACHER")] = module_attr("AgentTeacher");
  ns[director.attr("CONTROLLER")] = module_attr("AgentController");
  return nuvra::import("nuvra_core.networking.textunpacker", "DeserializerJson").attr("deserialize_cls")(record, ns);
}

}  // namespace

// The children by name, the selector's own list left as it is.
py::list child_names(py::handle setup) {
  py::list names;
  for (auto entry : nuvra::items_snapshot(setup.attr("children"))) names.append(child_entry(entry));
  return names;
}

py::object to_json(py::object self) {
  py::object config = self.attr("config");
  py::object setup = self.attr("brainsetup");
  if (!is_selector_kind(config.attr("type")))
    nuvra::plain_error("Trying to serialize a Agent (name: '" + nuvra::str_text(config.attr("name")) +
                                      "') without a valid implementation, choose either a type, URL or serialized class");
  py::object remote = setup.attr("remote_address");
  // With a remote address the record stays None, matching implementation_of, which gives None for
  // such a document without reading impl_cls.
  py::object record = py::none();
  if (remote.is_none()) {
    py::object impl = self.attr("impl_cls");
    // An address text is the implementation itself, not a class to record.
    record = py::isinstance<py::str>(impl)
                 ? impl
                 : nuvra::class_record(impl, "selector '" + nuvra::str_text(config.attr("name")) + "'");
  }
  // A separate options object is filled, so the names and records put in for the document do not
  // reach the live selector. The fields are passed one by one: an option added to the class must
  // be added here too, or its value is left out of the document.
  py::object options = module_attr("AgentOrchestratorOptions")(
      py::arg("impl_cls") = record, py::arg("remote_address") = remote, py::arg("learning") = setup.attr("learning"),
      py::arg("resources") = setup.attr("resources"), py::arg("model") = setup.attr("model"),
      py::arg("model_io") = setup.attr("model_io"), py::arg("scenarios") = scenario_records(setup.attr("scenarios")),
      py::arg("scenarios_current_idx") = setup.attr("scenarios_current_idx"),
      py::arg("impl_cls_data") = setup.attr("impl_cls_data"), py::arg("children") = child_names(setup),
      py::arg("order_type") = setup.attr("order_type"), py::arg("repeat_type") = setup.attr("repeat_type"));
  py::object form = module_attr("AgentOrchestratorSchema")(py::arg("name") = config.attr("name"),
                                                           py::arg("type") = config.attr("type"),
                                                           py::arg("config") = options)
                        .attr("model_dump")();
  // The checkpoint location is an attribute of the selector and not one of the schema arguments,
  // so it is added to the dumped dictionary; from_json picks it up again at its end.
  nuvra::write_checkpoint_location(form, nuvra::attr_or(self, "checkpoint_uri", py::none()));
  return form;
}

py::object from_json(py::object data) {
  py::dict document = nuvra::require_document(data, "AgentOrchestrator");
  py::object name = document.contains("name") ? py::object(document["name"]) : py::str("");
  py::object kind = nuvra::required_item(document, "type", "AgentOrchestrator");
  py::dict renames = module_attr("RENAME_TYPE_STRINGS");
  // The replacement comes before the kind check, so a kind listed in RENAME_TYPE_STRINGS is judged
  // by its new value.
  if (renames.contains(kind)) kind = renames[kind];
  if (!is_selector_kind(kind))
    nuvra::plain_error("Trying to construct a Agent with unsupported type: '" + nuvra::str_text(kind) + "'");
  // A copy: reading a document leaves the caller's mapping as it was, so it can be read again.
  py::dict config = document.contains("config") ? nuvra::dict_copy(nuvra::require_document(document["config"], "AgentOrchestrator config")) : py::dict();
  // The implementation is worked out from the raw entries, before validation turns the dictionary
  // into an options object.
  py::object impl = implementation_of(kind, config);
  py::object model_io_config = nuvra::import("nuvra_core.config.drillsetup", "ModelIOConfig");
  // The entry is replaced in the copied dictionary, so validation below receives a ModelIOConfig
  // object whether or not the document had one.
  if (config.contains("model_io")) {
    config["model_io"] = nuvra::call_with_keywords(model_io_config, config["model_io"], "ModelIOConfig");
  } else {
    config["model_io"] = model_io_config();
  }
  py::object options = module_attr("AgentOrchestratorOptions").attr("model_validate")(config);
  py::object schema = module_attr("AgentOrchestratorSchema")(py::arg("name") = name, py::arg("type") = kind,
                                                             py::arg("config") = options);
  // Kind and options are already set in the schema, so the constructor neither tests the class nor
  // fills in defaults, and None is accepted as the implementation of a remote selector.
  py::object selector = module_attr("AgentOrchestrator")(name, impl, schema);
  py::object location = nuvra::checkpoint_location_of(document);
  // The condition asks whether the handle holds an object, not whether that object is true in
  // Python. Without a location the attribute is not set here, and to_json falls back to None if it
  // finds none.
  if (location) selector.attr("checkpoint_uri") = location;
  return selector;
}

py::object load_from_dir(py::object directory) {
  // The call goes through the class attribute, so it takes the same hooked from_json that Python
  // callers use.
  return module_attr("AgentOrchestrator").attr("from_json")(
      nuvra::read_json_file(nuvra::path_text(directory, "directory") + "/agent.json"));
}

}  // namespace batonhand_json
