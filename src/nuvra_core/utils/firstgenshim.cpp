// nuvra_core.utils.firstgenshim: the version-1 vocabulary and the translation of version-1 documents.
// Inputs are never modified: nothing to translate returns the input itself, else a shallow copy.
#include <string>

#include "runtime/argcheck.h"
#include "runtime/module.h"
#include "runtime/walks.h"

namespace {

const nuvra::Logger& log() {
  static const nuvra::Logger l("nuvra_core.utils.firstgenshim");
  return l;
}

// A new dict with the same entries (py::dict's own constructor would share the object).
py::dict shallow_copy(py::handle d) {
  PyObject* copy = PyDict_Copy(d.ptr());
  if (copy == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::dict>(copy);
}

py::dict table(std::initializer_list<std::pair<const char*, const char*>> rows) {
  py::dict d;
  for (const auto& [old_name, new_name] : rows) d[py::str(old_name)] = py::str(new_name);
  return d;
}

py::object rename_keys(py::object data, py::object key_map) {
  nuvra::require_instance(data, &PyDict_Type, "data", "rename_keys");
  nuvra::require_instance(key_map, &PyDict_Type, "key_map", "rename_keys");
  py::dict given = py::reinterpret_borrow<py::dict>(data);
  bool hit = false;
  for (auto item : nuvra::dict_entries(key_map))
    if ((hit = given.contains(item.first))) break;
  if (!hit) return data;
  py::dict copy = shallow_copy(given);
  for (auto item : nuvra::dict_entries(key_map)) {
    if (!copy.contains(item.first)) continue;
    py::object value = copy.attr("pop")(item.first);
    if (copy.contains(item.second)) {
      // The current key wins; say so, since the old key's value is dropped.
      const std::string old_key = nuvra::str_text(item.first), new_key = nuvra::str_text(item.second);
      log().warning("Both '" + old_key + "' and '" + new_key + "' are present: keeping '" + new_key +
                    "' and dropping '" + old_key + "'");
    } else {
      copy[item.second] = value;
    }
  }
  return copy;
}

py::object normalize_entry_type(py::module_& m, py::object entry) {
  nuvra::require_instance(entry, &PyDict_Type, "entry", "_normalize_entry_type");
  py::dict types = m.attr("RENAME_TYPE_STRINGS");
  py::object type = py::reinterpret_borrow<py::dict>(entry).attr("get")("type");
  if (!types.contains(type)) return entry;
  py::dict copy = shallow_copy(entry);
  copy["type"] = types[type];
  return copy;
}

py::object normalize_v1_keys(py::module_& m, py::object data) {
  nuvra::require_instance(data, &PyDict_Type, "data", "normalize_v1_keys");
  py::object renamed = rename_keys(data, m.attr("RENAME_ORCHESTRATION_BLOB"));
  if (renamed.is(data)) return data;
  py::dict document = renamed;
  for (const char* key : {"agents", "batonhands", "agents_coordinated"}) {
    py::object entries = document.attr("get")(key);
    if (!py::bool_(entries)) continue;
    py::list out;
    for (auto entry : entries) out.append(normalize_entry_type(m, py::reinterpret_borrow<py::object>(entry)));
    document[key] = out;
  }
  return document;
}

py::object normalize_training_cm(py::module_& m, py::object cm) {
  nuvra::require_instance(cm, &PyDict_Type, "cm", "normalize_training_cm");
  py::object payload = rename_keys(cm, m.attr("RENAME_JOB_ENVELOPE"));
  py::object target = payload.attr("get")("target");
  if (py::isinstance<py::dict>(target)) {
    py::object v2 = target.attr("get")("v2");
    if (py::isinstance<py::dict>(v2)) {
      py::object renamed = rename_keys(v2, m.attr("RENAME_V2_TARGET"));
      if (!renamed.is(v2)) {
        py::dict new_target = shallow_copy(target);
        new_target["v2"] = renamed;
        py::dict new_payload = shallow_copy(payload);
        new_payload["target"] = new_target;
        payload = new_payload;
      }
    }
  }
  py::object orchestration = payload.attr("get")("orchestration");
  if (py::isinstance<py::dict>(orchestration)) {
    py::object renamed = rename_keys(orchestration, m.attr("RENAME_AGENT_METADATA"));
    if (!renamed.is(orchestration)) {
      py::dict new_payload = shallow_copy(payload);
      new_payload["orchestration"] = renamed;
      payload = new_payload;
    }
  }
  return payload;
}

void init_tables(py::module_& m) {
  m.attr("RENAME_ORCHESTRATION_BLOB") = table({{"skills", "agents"},
                                               {"skills_coordinated", "agents_coordinated"},
                                               {"skill_selectors", "batonhands"},
                                               {"skill_groups", "squadsets"}});
  m.attr("_V1_ORCHESTRATION_BLOB_KEYS") =
      py::module_::import("builtins").attr("frozenset")(m.attr("RENAME_ORCHESTRATION_BLOB"));
  m.attr("RENAME_TYPE_STRINGS") = table({{"SkillTeacher", "AgentTeacher"},
                                         {"SkillTeacherGoal", "AgentTeacherGoal"},
                                         {"SkillController", "AgentController"},
                                         {"SkillSelector", "AgentOrchestrator"},
                                         {"SkillSelectorGoal", "AgentOrchestratorGoal"},
                                         {"SkillSelectorController", "AgentOrchestratorController"}});
  m.attr("RENAME_JOB_ENVELOPE") = table({{"agent", "orchestration"}});
  m.attr("RENAME_V2_TARGET") = table({{"skill_action_topic", "agent_action_topic"},
                                      {"skill_node_local", "agent_node_local"},
                                      {"skill_to_train", "agent_to_train"}});
  m.attr("RENAME_AGENT_METADATA") = table({{"skill_to_train", "agent_to_train"}});
}

}  // namespace

NUVRA_MODULE(firstgenshim, m) {
  m.doc() = "Translation of version-1 documents to the current vocabulary.";
  init_tables(m);
  nuvra::def(m, "rename_keys", {"data", "key_map"}, rename_keys,
             "Returns data itself when no old key of key_map is in it, else a shallow copy with the keys renamed.");
  nuvra::def(m, "is_v1", {"data"}, [m](py::object data) {
    nuvra::require_instance(data, &PyDict_Type, "data", "is_v1");
    for (auto key : m.attr("_V1_ORCHESTRATION_BLOB_KEYS"))
      if (py::reinterpret_borrow<py::dict>(data).contains(key)) return true;
    return false;
  }, "Whether an orchestration document has a version-1 top-level key.");
  nuvra::def(m, "normalize_v1_keys", {"data"}, [m](py::object data) mutable { return normalize_v1_keys(m, data); },
             "Translates a version-1 orchestration document: top-level keys, then its agents' types.");
  nuvra::def(m, "_normalize_entry_type", {"entry"},
             [m](py::object entry) mutable { return normalize_entry_type(m, entry); },
             "Returns entry itself, or a shallow copy whose version-1 type is translated.");
  nuvra::def(m, "normalize_training_cm", {"cm"}, [m](py::object cm) mutable { return normalize_training_cm(m, cm); },
             "Translates a training job payload: envelope, event-architecture target, agent to train.");
}
