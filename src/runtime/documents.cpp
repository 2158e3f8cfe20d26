#include "runtime/documents.h"

#include "runtime/classes.h"
#include "runtime/closing.h"
#include "runtime/copies.h"
#include "runtime/errors.h"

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
  py::object document = import("json", "load")(file.get());
  file.close();
  return document;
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

}  // namespace nuvra
