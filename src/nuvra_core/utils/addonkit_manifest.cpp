// The plug-in manifest: its tables, its getters and the check of a plug-in folder.
#include "nuvra_core/utils/addonkit.h"
#include "runtime/argcheck.h"
#include "runtime/closing.h"

namespace addonkit {
namespace {

constexpr const char* kModule = "nuvra_core.utils.addonkit";

std::string constant(const char* name) { return nuvra::str_text(nuvra::import(kModule, name)); }

std::string missing_plugin_table() {
  return "pyproject.toml is missing [" + constant("PLUGIN_SECTION") + "] section (also checked [" +
         constant("PLUGIN_SECTION_LEGACY") + "])";
}

std::string missing_key(const std::string& key, const std::string& table) {
  return "pyproject.toml is missing required key '" + key + "' under the [" + table + "] section";
}

// TOML is UTF-8 whatever the platform's default encoding: read the bytes.
py::dict read_toml(const py::object& path) {
  nuvra::Closing handle(nuvra::open_file(path, "rb"));
  py::object data = nuvra::import("tomllib", "load")(handle.get());
  handle.close();
  return data;
}

py::object text_value(const py::object& value, const char* key) {
  if (!PyUnicode_Check(value.ptr()))
    nuvra::type_error(std::string("pyproject.toml value '") + key + "' must be str, not " + nuvra::type_name(value));
  return value;
}

py::object table(const py::dict& data, const char* name) {
  return data.contains(name) ? py::object(data[name]) : py::object(py::none());
}

py::object project_table(const py::dict& data) {
  if (!data.contains("project")) nuvra::plain_error("pyproject.toml is missing [project] section");
  return data["project"];
}

py::str resolve_section(py::handle data) {
  nuvra::require_instance(data, &PyDict_Type, "data");
  py::dict d = py::reinterpret_borrow<py::dict>(data);
  std::string section = constant("PLUGIN_SECTION");
  std::string legacy = constant("PLUGIN_SECTION_LEGACY");
  if (d.contains(section)) return py::str(section);
  if (d.contains(legacy)) return py::str(legacy);
  return py::str(section);
}

py::dict get_toml(py::object path_to_toml) { return read_toml(text_argument(path_to_toml, "path_to_toml")); }

py::object get_name(py::object path_to_toml) {
  py::object project = project_table(get_toml(path_to_toml));
  if (!project.contains("name")) nuvra::plain_error(missing_key("name", "project"));
  return text_value(project["name"], "name");
}

py::object get_description(py::object path_to_toml) {
  py::object project = project_table(get_toml(path_to_toml));
  if (!project.contains("description")) return py::str("");
  return text_value(project["description"], "description");
}

py::object get_version(py::object path_to_toml) {
  py::dict data = get_toml(path_to_toml);
  py::object project = table(data, "project");
  if (project.is_none() || !project.contains("version")) nuvra::plain_error(missing_key("version", "project"));
  return text_value(project["version"], "version");
}

py::object get_type(py::object path_to_toml, py::object allowed_types) {
  py::dict data = get_toml(path_to_toml);
  py::object plugin = table(data, nuvra::str_text(resolve_section(data)).c_str());
  if (plugin.is_none() || !plugin.contains("type"))
    nuvra::plain_error("pyproject.toml is missing required key 'type' under the [" + constant("PLUGIN_SECTION") +
         "] section (also checked [" + constant("PLUGIN_SECTION_LEGACY") + "])");
  py::object type =
      nuvra::import("nuvra_core.utils.oldpathmend", "normalize_legacy_plugin_type")(plugin["type"]);
  if (!allowed_types.contains(type))
    nuvra::plain_error("Invalid type '" + nuvra::str_text(type) + "', must be one of: " +
                       join(py::list(allowed_types), ", "));
  return type;
}

// Required keys of one table; a missing table is one problem, a table of another kind too.
void check_table(const py::dict& data, const std::string& name, const char* first, const char* second,
                 const std::string& missing_table, py::list& errors) {
  if (!data.contains(name)) {
    errors.append(missing_table);
    return;
  }
  py::object t = data[py::str(name)];
  if (!PyDict_Check(t.ptr())) {
    errors.append("pyproject.toml [" + name + "] must be a table, not " + nuvra::type_name(t));
    return;
  }
  for (const char* key : {first, second})
    if (!t.contains(key)) errors.append(missing_key(key, name));
}

py::tuple parse_plugin_toml(py::object path) { return check_manifest(text_argument(path, "path")).result(); }

}  // namespace

py::tuple ManifestCheck::result() const { return py::make_tuple(ok(), errors, entrypoint, deps); }

ManifestCheck check_manifest(const py::str& path) {
  ManifestCheck check;
  if (!nuvra::truth(os_path().attr("isdir")(path))) {
    check.errors.append("Root folder '" + nuvra::str_text(path) + "' does not exist");
    return check;
  }
  py::object manifest = path_join(path, py::str("pyproject.toml"));
  if (!nuvra::truth(os_path().attr("isfile")(manifest))) {
    check.errors.append("pyproject.toml file is missing");
    return check;
  }
  py::dict data = read_toml(manifest);
  py::object project = table(data, "project");
  py::object deps = PyDict_Check(project.ptr()) ? project.attr("get")("dependencies", py::list()) : py::list();
  const std::string section = nuvra::str_text(resolve_section(data));
  check_table(data, "project", "name", "version", "pyproject.toml is missing [project] section", check.errors);
  check_table(data, section, "type", "entrypoint", missing_plugin_table(), check.errors);
  if (!check.ok()) return check;
  try {
    get_name(manifest);
    get_version(manifest);
    get_type(manifest, nuvra::import(kModule, "_DEFAULT_PLUGIN_TYPES"));
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    check.errors.append(error_text(e));
    return check;
  }
  check.entrypoint = data[py::str(section)]["entrypoint"];
  check.deps = deps;
  return check;
}

void init_manifest(py::module_& m) {
  m.attr("PLUGIN_SECTION") = "nuvra";
  m.attr("PLUGIN_SECTION_LEGACY") = "brevantic";
  py::list types;
  for (const char* t : {"perceptor", "agent-teacher", "agent-controller", "agent-coach", "orchestrator-controller",
                        "orchestrator-teacher", "sim", "agent-coordinated-set", "agent-coordinated-population"})
    types.append(t);
  // A tuple: the default of get_type, shared by every call, so nobody can change it.
  m.attr("_DEFAULT_PLUGIN_TYPES") = py::tuple(types);
  nuvra::def(m, "_resolve_plugin_section", {"data"}, [](py::object data) { return resolve_section(data); },
             "The plug-in table to read: 'nuvra', else the legacy 'brevantic' when only it exists.");
  nuvra::def(m, "get_toml", {"path_to_toml"}, get_toml, "Reads and parses a manifest.");
  nuvra::def(m, "get_name", {"path_to_toml"}, get_name, "The plug-in's [project] name.");
  nuvra::def(m, "get_description", {"path_to_toml"}, get_description,
             "The plug-in's [project] description, or '' when there is none.");
  nuvra::def(m, "get_version", {"path_to_toml"}, get_version, "The plug-in's [project] version.");
  nuvra::def(m, "get_type", {"path_to_toml", "allowed_types=_DEFAULT_PLUGIN_TYPES"}, get_type,
             "The plug-in type, legacy names mapped to current ones, checked against allowed_types.");
  nuvra::def(m, "parse_plugin_toml", {"path"}, parse_plugin_toml,
             "Checks a plug-in folder's manifest: (is_success, errors, entrypoint, deps).");
}

}  // namespace addonkit
