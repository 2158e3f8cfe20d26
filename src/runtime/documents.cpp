#include "runtime/documents.h"

#include "runtime/classes.h"
#include "runtime/closing.h"
#include "runtime/copies.h"
#include "runtime/errors.h"
#include "runtime/once.h"
#include "runtime/text.h"
#include "runtime/truth.h"

namespace nuvra {

py::list scenario_forms(py::handle scenarios) {
  constexpr const char* kScenarioModule = "nuvra_core.orchestration.scenario.scenario";
  py::object scenario = import(kScenarioModule, "Scenario");
  py::object schema = import(kScenarioModule, "ScenarioSchema");
  py::list out;
  for (auto entry : scenarios) {
    if (py::isinstance(entry, scenario)) {
      out.append(entry.attr("to_json")());
    } else if (py::isinstance(entry, schema)) {
      out.append(entry.attr("model_dump")());
    } else {
      out.append(entry);
    }
  }
  return out;
}

py::object read_json_file(const std::string& path) {
  Closing file(open_file(py::str(path), "r", "utf-8"));
  py::object text;
  try {
    text = file.attr("read")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_UnicodeDecodeError)) throw;
    value_error("'" + path + "' is not UTF-8 text: " + str_text(e.value()));
  }
  file.close();
  return parse_json(text, "'" + path + "'");
}

py::object parse_json(py::handle text, std::string_view source) {
  py::object decode_error = import("json", "JSONDecodeError");
  py::object refusal;
  try {
    return import("json", "loads")(text);
  } catch (py::error_already_set& e) {
    if (!e.matches(decode_error)) throw;
    py::object error = e.value();
    std::string what = std::string(source) + " is not valid JSON";
    // Only blanks after the place: the text ends before the document does.
    py::object rest = error.attr("doc")[py::slice(py::int_(error.attr("pos")), py::none(), py::none())];
    if (!truth(rest.attr("strip")())) what += " (it ends before the document does: cut short?)";
    // Still a JSONDecodeError ("<what>: <reason>: line L column C (char P)"), for callers that catch one.
    refusal = decode_error(py::str(what + ": " + str_text(error.attr("msg"))), error.attr("doc"), error.attr("pos"));
  }
  // Raised here, outside the handler: the JSON reader's own error is not chained to it.
  PyErr_SetObject(decode_error.ptr(), refusal.ptr());
  throw py::error_already_set();
}

py::dict require_document(py::handle data, std::string_view what) {
  if (PyDict_Check(data.ptr())) return py::reinterpret_borrow<py::dict>(data);
  if (py::isinstance(data, import("collections.abc", "Mapping"))) return dict_copy(data);
  raise(ErrorKind::kType, std::string(what) + " document must be a mapping, not " + type_name(data));
}

py::dict document_from(py::handle data, std::string_view what) {
  if (PyUnicode_Check(data.ptr())) return require_document(import("json", "loads")(data), what);
  return require_document(data, what);
}

py::list require_document_list(py::handle data, std::string_view what) {
  if (PyList_Check(data.ptr())) return py::reinterpret_borrow<py::list>(data);
  raise(ErrorKind::kType, std::string(what) + " document must be a list, not " + type_name(data));
}

py::object required_item(py::handle document, const char* key, std::string_view what) {
  py::dict entries = require_document(document, what);
  PyObject* value = PyDict_GetItemString(entries.ptr(), key);
  if (value == nullptr)
    raise(ErrorKind::kValue, std::string(what) + " document lacks the required key '" + key + "'");
  return py::reinterpret_borrow<py::object>(value);
}

namespace {

// form["config"]["model"] when both are mappings, else a null object.
py::object model_record(py::handle form) {
  if (!PyDict_Check(form.ptr())) return py::object();
  PyObject* config = PyDict_GetItemString(form.ptr(), "config");
  if (config == nullptr || !PyDict_Check(config)) return py::object();
  PyObject* model = PyDict_GetItemString(config, "model");
  if (model == nullptr || !PyDict_Check(model)) return py::object();
  return py::reinterpret_borrow<py::object>(model);
}

}  // namespace

void write_checkpoint_location(py::handle form, py::handle location) {
  if (location.is_none()) return;
  py::object model = model_record(form);
  if (model) model["checkpoint_uri"] = location;
}

py::object checkpoint_location_of(py::handle form) {
  py::object model = model_record(form);
  if (!model) return py::object();
  PyObject* found = PyDict_GetItemString(model.ptr(), "checkpoint_uri");
  if (found == nullptr || found == Py_None) return py::object();
  py::object location = py::reinterpret_borrow<py::object>(found);  // held across the import below
  const py::object& fallback = once([] {
    return py::object(
        import("nuvra_core.config.drillsetup", "ModelConfig").attr("model_fields")["checkpoint_uri"].attr("default"));
  });
  if (PyUnicode_Check(location.ptr()) && PyUnicode_Check(fallback.ptr()) &&
      PyUnicode_Compare(location.ptr(), fallback.ptr()) == 0)
    return py::object();
  return location;
}

}  // namespace nuvra
