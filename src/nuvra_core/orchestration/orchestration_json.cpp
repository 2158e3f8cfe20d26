// The orchestration document: OrchestrationSchema, its writer and its reader.
#include <string>
#include <utility>
#include <vector>

#include "nuvra_core/orchestration/orchestration.h"
#include "runtime/checks.h"
#include "runtime/class_records.h"
#include "runtime/copies.h"
#include "runtime/documents.h"
#include "runtime/hooks.h"
#include "runtime/module.h"
#include "runtime/nesting.h"
#include "runtime/walks.h"

namespace orchestration {
namespace {

// Asked for on each use; the writer stamps it into the document and the reader compares against
// it.
py::object version() { return nuvra::import("nuvra_core.settings", "get_nuvra_core_version")(); }

// Calls each item's to_json in the order given, so the lists in the document follow the order of
// the stores.
py::list forms(py::handle items) {
  py::list out;
  for (auto item : items) out.append(item.attr("to_json")());
  return out;
}

// The first-version keys become the current ones; a missing version reads as "".
py::object normalize_v1(py::object, py::object data) {
  // The dict test comes first and spares the import for the usual case; other mappings are
  // accepted through the abstract class.
  if (!PyDict_Check(data.ptr()) && !py::isinstance(data, nuvra::import("collections.abc", "Mapping")))
    nuvra::argument_type_error("OrchestrationSchema._normalize_v1", "data", "a mapping", data);
  // Done before the version is looked up, so the lookup below sees the current keys.
  if (nuvra::truth(nuvra::import("nuvra_core.utils.firstgenshim", "is_v1")(data)))
    data = nuvra::import("nuvra_core.utils.firstgenshim", "normalize_v1_keys")(data);
  // An explicit null counts as missing too. The schema's version is a plain str, so None would
  // fail validation.
  py::object given = data.attr("get")("version", py::none());
  if (given.is_none()) {
    py::dict copy = nuvra::dict_copy(data);  // the caller's document stays as it was
    copy["version"] = "";
    data = copy;
  }
  return data;
}

py::object from_orchestration(py::object, py::object o) {
  // The serialised graph must match the entities listed beside it. This replaces the live
  // orchestration's graph as a side effect.
  build_graph(o);
  py::object agents = forms(values(o.attr("agents")));
  py::object coordinated = forms(values(o.attr("agents_coordinated")));
  py::object selectors = forms(values(o.attr("batonhands")));
  // Each group's form is itself a list of entries, hence the nested list type of this field in the
  // schema.
  py::object groups = forms(o.attr("squadsets"));
  // The first-version duplicates are not written: every reader takes the current keys.
  return module_attr("OrchestrationSchema")(
      py::arg("id") = o.attr("id"), py::arg("agents") = agents, py::arg("agents_coordinated") = coordinated,
      py::arg("batonhands") = selectors, py::arg("squadsets") = groups, py::arg("sensors") = forms(o.attr("sensors")),
      py::arg("perceptors") = forms(o.attr("perceptors")),
      py::arg("graph") = nuvra::import("nuvra_core.networking.textpacker", "SerializerJson")
                             .attr("serialize_graph")(o.attr("graph")),
      py::arg("version") = version(), py::arg("environment_name") = o.attr("environment_name"),
      py::arg("agent_to_train") = o.attr("agent_to_train"));
}

// Entries without a name are keyed "". Where two entries share a name, both are read and the later
// object replaces the earlier.
py::dict by_name(py::handle entries, py::handle reader) {
  py::dict out;
  for (auto entry : entries) out[entry.attr("get")("name", "")] = reader(entry);
  return out;
}

// A group member written as the very agent the document also holds is that agent again.
py::object registered_or(py::handle agents, py::handle entries, py::object member, py::handle form) {
  // Sharing needs both a registered agent of that name and a document entry equal to the member's
  // form. If the group's "pilot" matches the "pilot" entry in agents, the registered object is
  // returned; if their contents differ, the member built by the group stays separate. Restoring
  // the shared object matters to init, which recognises duplicates by identity.
  py::object name = member.attr("get_name")();
  if (!py::reinterpret_borrow<py::dict>(agents).contains(name)) return member;
  for (auto entry : entries)
    if (entry.attr("get")("name", "").equal(name) && entry.equal(form)) return agents[name];
  return member;
}

// from_json first builds both members, then each is swapped for the registered agent where the
// forms match. The entry is a list with the first agent's form at 0 and the second's at 1.
py::list groups_of(py::handle doc, py::handle agents) {
  py::list groups;
  for (auto entry : doc.attr("squadsets")) {
    py::object group = group_class().attr("from_json")(entry);
    py::list forms = py::reinterpret_borrow<py::list>(entry);
    group.attr("first_agent") = registered_or(agents, doc.attr("agents"), group.attr("first_agent"), forms[0]);
    group.attr("second_agent") = registered_or(agents, doc.attr("agents"), group.attr("second_agent"), forms[1]);
    groups.append(group);
  }
  return groups;
}

// The class records anywhere in the document that this interpreter must not rebuild, each with
// why, grouped by that reason in the order met.
void refused_records(py::handle value, std::vector<std::pair<std::string, std::string>>& refused) {
  // Counts the nesting of this recursive walk per thread, so WalkLevel can refuse a document
  // nested too deeply.
  thread_local int depth = 0;
  nuvra::WalkLevel level(depth, "An orchestration document");
  if (PyDict_Check(value.ptr())) {
    // A dict holding "cls_src" is a class record. It is judged as a whole and not searched
    // further, whether or not it is refused.
    if (PyDict_GetItemString(value.ptr(), "cls_src") != nullptr) {
      std::string why = nuvra::interpreter_refusal(value);
      if (why.empty()) return;
      PyObject* name = PyDict_GetItemString(value.ptr(), "cls_name");
      // A record without a name is listed as ''.
      std::string quoted = "'" + (name ? nuvra::str_text(name) : std::string()) + "'";
      for (auto& [reason, names] : refused)
        if (reason == why) {
          // The quotes are part of the search, so 'Pilot' is not mistaken for a part of 'CoPilot'.
          if (names.find(quoted) == std::string::npos) names += ", " + quoted;
          return;
        }
      refused.emplace_back(why, quoted);
      return;
    }
    // Only dicts and lists are descended into; other values cannot hold a record in a JSON
    // document.
    for (auto [key, item] : nuvra::dict_entries(value)) refused_records(item, refused);
  } else if (PyList_Check(value.ptr())) {
    for (auto item : nuvra::items_snapshot(value)) refused_records(item, refused);
  }
}

// Classes carried by value run only on the CPython version that wrote them (another one crashes
// running their code): such a document is refused whole, before anything of it is built.
void require_interpreter(py::handle document) {
  std::vector<std::pair<std::string, std::string>> refused;
  refused_records(document, refused);
  if (refused.empty()) return;
  // Groups are joined with "; ", each with its reason after the names: 'A', 'B' (first reason);
  // 'C' (second reason). The remedy closes the message.
  std::string message = "Could not load the orchestration document, as classes it carries by value cannot run here: ";
  for (size_t i = 0; i < refused.size(); ++i)
    message += (i ? "; " : "") + refused[i].second + " (" + refused[i].first + ")";
  nuvra::value_error(message + "; " + nuvra::interpreter_remedy());
}

// Turns a document into a new Orchestration. The interpreter check looks at the raw data, ahead of
// validation and of every from_json that could rebuild a class.
py::object read(py::object cls, py::object data, py::object ignore_version) {
  // A missing or wrongly typed key is pydantic's validation error, which names it.
  require_interpreter(nuvra::require_document(data, "Orchestration"));
  // Validation also runs _normalize_v1, so from here on only the current keys need reading.
  py::object doc = cls.attr("model_validate")(data);
  py::object current = version();
  py::object o = module_attr("Orchestration")();
  // Compared only when the caller turns ignore_version off. A document without a version then
  // reads as "" and is refused unless the current version is "" as well.
  if (!nuvra::truthy(ignore_version) && !py::object(doc.attr("version")).equal(current))
    nuvra::value_error("Agent version mismatch. Expected '" + nuvra::str_text(current) + "', got '" + nuvra::str_text(doc.attr("version")) +
                       "'");
  // Parsing as a UUID raises ValueError for a malformed id and brings other accepted spellings to
  // the standard hyphenated lower-case text.
  o.attr("id") = py::str(nuvra::import("uuid", "UUID")(doc.attr("id")));
  py::list sensors, perceptors;
  py::object sensor = nuvra::import("nuvra_core.orchestration.sensors.sensor", "Sensor");
  for (auto entry : doc.attr("sensors")) sensors.append(sensor.attr("from_json")(entry));
  py::object perceptor = nuvra::import("nuvra_core.orchestration.perceptor.perceptor", "Perceptor");
  for (auto entry : doc.attr("perceptors")) perceptors.append(perceptor.attr("from_json")(entry));
  o.attr("sensors") = sensors;
  o.attr("perceptors") = perceptors;
  // Must come before squadsets, because groups_of looks up shared members among these agents.
  o.attr("agents") = by_name(doc.attr("agents"), agent_base().attr("from_json"));
  o.attr("batonhands") = by_name(doc.attr("batonhands"), selector_class().attr("from_json"));
  o.attr("squadsets") = groups_of(doc, o.attr("agents"));
  o.attr("agents_coordinated") =
      by_name(doc.attr("agents_coordinated"), nuvra::import("nuvra_core.orchestration.agent.choirbrain", "from_json"));
  o.attr("environment_name") = doc.attr("environment_name");
  o.attr("agent_to_train") = doc.attr("agent_to_train");
  // The document's own graph is not used: the new one is made from the entities just read, so its
  // nodes and edges follow them.
  build_graph(o);
  return o;
}

// Goes through the schema, so what is written has passed the same validation a reader applies.
py::dict to_json(py::object self) {
  py::dict dumped = module_attr("OrchestrationSchema").attr("from_orchestration")(self).attr("model_dump")(
      py::arg("mode") = "json");
  // Null fields are left out; nulls inside the entries stay as the entities wrote them.
  py::dict out;
  // Looks at top-level fields only. With no agent_to_train set, that key is absent, and reading
  // the document back gives None again through the field's default.
  for (auto [key, value] : dumped)
    if (!value.is_none()) out[key] = value;
  return out;
}

}  // namespace

// Only id has no default, so it is the one key a document must carry. Each list field uses
// default_factory, which gives every instance its own empty list. The skill fields accept
// first-version keys and default to None, so to_json drops them when unset.
void init_schema(py::module_& m) {
  const char* entries = "List[Dict[str, Any]]";
  const char* groups = "List[List[Dict[str, Any]]]";
  nuvra::Model(m, "OrchestrationSchema", {nuvra::import("nuvra_core.schemas.formroot", "BaseSchema")})
      .doc("The orchestration document: every entity's JSON form, the graph and the kit version that wrote it.")
      .field("id", "str")
      .field("agents", entries, "Field(default_factory=list)")
      .field("agents_coordinated", entries, "Field(default_factory=list)")
      .field("batonhands", entries, "Field(default_factory=list)")
      .field("squadsets", groups, "Field(default_factory=list)")
      .field("sensors", entries, "Field(default_factory=list)")
      .field("perceptors", entries, "Field(default_factory=list)")
      .field("graph", "Optional[Dict[str, Any]]", "None")
      .field("version", "str", "''")
      .field("environment_name", "Optional[str]", "None")
      .field("agent_to_train", "Optional[str]", "None")
      .field("skills", "Optional[List[Dict[str, Any]]]", "None")
      .field("skills_coordinated", "Optional[List[Dict[str, Any]]]", "None")
      .field("skill_selectors", "Optional[List[Dict[str, Any]]]", "None")
      .field("skill_groups", "Optional[List[List[Dict[str, Any]]]]", "None")
      .model_validator("before", "_normalize_v1", {"cls", "data"}, normalize_v1)
      .classmethod("from_orchestration", {"cls", "orchestration"}, from_orchestration)
      .classmethod("from_json", {"cls", "data", "ignore_version=True"}, read)
      .build();
}

void add_document(nuvra::Class& cls, py::module_&) {
  cls.method("to_json", {"self"}, to_json)
      .staticmethod("from_json", {"data", "ignore_version=True"}, [](py::object data, py::object ignore_version) {
        // Forwards to the schema's classmethod, reducing ignore_version to a plain bool. Both
        // defaults are True, so versions are compared only on request.
        return module_attr("OrchestrationSchema").attr("from_json")(data, nuvra::truthy(ignore_version));
      });
}

}  // namespace orchestration
