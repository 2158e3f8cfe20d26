// AgentCoordinatedSet's JSON document ("coordinated_agent.json" in a directory) and pickled state.
#include <string>

#include "nuvra_core/orchestration/agent/choirbrain/choirset.h"
#include "runtime/argcheck.h"
#include "runtime/class_records.h"
#include "runtime/copies.h"
#include "runtime/documents.h"
#include "runtime/pickling.h"

namespace choirset {
namespace {

bool is_remote(py::handle setup) { return !setup.attr("remote_address").is_none(); }

// A member not yet initialised is still its record: its plain mapping is its JSON form.
py::list member_forms(py::handle members) {
  py::module_ setup = setup_module();
  py::list out;
  for (auto member : members) {
    bool record = py::isinstance(member, setup.attr("AgentSchema")) ||
                  py::isinstance(member, setup.attr("AgentPopulationSchema"));
    out.append(record ? member.attr("model_dump")() : member.attr("to_json")());
  }
  return out;
}

// The set's own records are written, model and model_io included, so its checkpoint location
// survives a round trip. A local set sends its coach class by value; a remote one sends none.
py::object to_json(py::object self) {
  py::object setup = self.attr("brainsetup");
  py::list scenarios = nuvra::scenario_forms(setup.attr("scenarios"));
  const bool remote = is_remote(setup);
  py::dict options;
  options["impl_cls"] = remote ? py::object(setup.attr("impl_cls"))
                               : nuvra::class_record(self.attr("impl_cls"),
                                                     "coordinated set '" + nuvra::str_text(self.attr("get_name")()) + "'");
  options["remote_address"] = remote ? py::object(setup.attr("remote_address")) : py::none();
  options["learning"] = setup.attr("learning");
  options["resources"] = setup.attr("resources");
  options["scenarios"] = scenarios;
  options["scenarios_current_idx"] = setup.attr("scenarios_current_idx");
  // A remote set read from its document holds none here, which the record refuses.
  if (!setup.attr("impl_cls_data").is_none()) options["impl_cls_data"] = setup.attr("impl_cls_data");
  options["agents"] = member_forms(setup.attr("agents"));
  options["model"] = setup.attr("model");
  options["model_io"] = setup.attr("model_io");
  py::module_ records = setup_module();
  py::object config = self.attr("config");
  py::object schema = records.attr("AgentCoordinatedSchema")(
      py::arg("name") = config.attr("name"), py::arg("type") = config.attr("type"),
      py::arg("config") = records.attr("AgentCoordinatedOptions")(**options));
  return schema.attr("model_dump")();
}

std::string tag_text(py::handle tag) {
  if (py::isinstance(tag, nuvra::import("enum", "Enum"))) return nuvra::str_text(tag.attr("value"));
  return nuvra::str_text(tag);
}

py::object from_json(py::object given) {
  py::dict data = nuvra::document_from(given, "AgentCoordinatedSet");
  py::object name = data.attr("get")("name", "");
  py::object tag = data.attr("get")("type", "");
  if (!tag.equal(director("COORDINATED_SET")))
    nuvra::plain_error("Trying to construct a CoordinatedAgentSet with unsupported type: '" + tag_text(tag) + "'");
  py::object options = nuvra::require_document(data.attr("get")("config", py::dict()), "AgentCoordinatedSet config");
  py::object impl_cls = options.attr("get")("impl_cls");
  py::module_ records = setup_module();
  py::object validate = records.attr("AgentCoordinatedOptions").attr("model_validate");
  py::object record;
  if (options.attr("get")("remote_address").is_none()) {
    py::dict ns;
    ns[director("COORDINATED_POPULATION")] = nuvra::import("nuvra_core.orchestration.agent.mentorbrain", "AgentCoach");
    impl_cls = nuvra::import("nuvra_core.networking.textunpacker", "DeserializerJson")
                   .attr("deserialize_cls")(impl_cls, ns);
    record = validate(options);
  } else {
    // The implementation runs elsewhere: what a document holds for it is dropped, not validated.
    py::dict kept = nuvra::dict_copy(options);
    for (const char* key : {"impl_cls", "impl_cls_data"})
      if (kept.contains(key)) PyDict_DelItemString(kept.ptr(), key);
    record = validate(kept);
    record.attr("remote_address") = options.attr("get")("remote_address");
    record.attr("impl_cls") = py::none();
    record.attr("impl_cls_data") = py::none();
  }
  py::object schema =
      records.attr("AgentCoordinatedSchema")(py::arg("name") = name, py::arg("type") = tag, py::arg("config") = record);
  return py::module_::import("nuvra_core.orchestration.agent.choirbrain.choirset")
      .attr("AgentCoordinatedSet")(name, impl_cls, schema);
}

py::object load_from_dir(py::object directory) {
  nuvra::require_type(directory, &PyUnicode_Type, "directory");
  return from_json(nuvra::read_json_file(nuvra::path_text(directory, "directory") + "/coordinated_agent.json"));
}

// Fetching and unpacking an archive from a URL would run code nobody checked: nothing is fetched.
py::object load_from_url(py::object url) {
  nuvra::require_type(url, &PyUnicode_Type, "url");
  return py::none();
}

}  // namespace

void add_json_form(nuvra::Class& cls) {
  cls.method("to_json", {"self"}, to_json).staticmethod("from_json", {"data: Union[dict, str]"}, from_json);
}

void add_loading(nuvra::Class& cls) {
  cls.staticmethod("load_from_dir", {"directory: str"}, load_from_dir)
      .staticmethod("load_from_url", {"url: str"}, load_from_url)
      .method("__getstate__", {"self"}, [](py::object self) { return nuvra::attribute_state(self); })
      .method("__setstate__", {"self", "state"},
              [](py::object self, py::object state) { nuvra::merge_attribute_state(self, state); });
}

}  // namespace choirset
