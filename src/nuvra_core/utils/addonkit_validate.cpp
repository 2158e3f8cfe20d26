// Plug-in validation (manifest, dependency installation, trial import) and the plain installer.
#include "nuvra_core/utils/addonkit.h"
#include "runtime/requirements.h"

namespace addonkit {
namespace {

py::tuple validate_structure_entry(py::object path) { return validate_structure(text_argument(path, "path")).result(); }

py::tuple validate_plugin_code(py::object path, py::object entrypoint, py::object deps) {
  ManifestCheck check;
  check.entrypoint = entrypoint;
  check.deps = deps;
  check_requirements(check);
  if (check.ok()) {
    install_requirements(check);
    trial_import(path, check);
  }
  return py::make_tuple(check.ok(), check.errors);
}

void python_install_package(py::object package_name) {
  nuvra::require_str(package_name, "package_name");
  const std::string requirement = nuvra::name_text(package_name, "package_name");
  if (nuvra::is_option_like(requirement)) nuvra::value_error(nuvra::option_refusal(requirement));
  py::list command;
  for (py::object part : {nuvra::import("sys", "executable"), py::object(py::str("-m")), py::object(py::str("pip")),
                          py::object(py::str("install")), package_name})
    command.append(part);
  nuvra::import("subprocess", "check_call")(command);
}

}  // namespace

void check_requirements(ManifestCheck& check) {
  if (!PyList_Check(check.deps.ptr())) return;
  for (py::handle dep : py::reinterpret_borrow<py::list>(check.deps)) {
    if (!PyUnicode_Check(dep.ptr())) continue;
    const std::string requirement = nuvra::name_text(dep, "deps");
    if (nuvra::is_option_like(requirement)) check.errors.append(nuvra::option_refusal(requirement));
  }
  if (!check.ok()) {
    check.entrypoint = py::none();
    check.deps = py::none();
  }
}

void install_requirements(const ManifestCheck& check) {
  nuvra::import("nuvra_core.networking.wirekit", "install_dependencies")(check.deps);
}

void trial_import(const py::object& path, ManifestCheck& check) {
  const ImportSnapshot before = snapshot_imports(path);
  try {
    load_cls_from_path(path, check.entrypoint);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) {
      undo_trial_import(path, before);
      throw;
    }
    check.errors.append(error_text(e));
  }
  undo_trial_import(path, before);
}

ManifestCheck validate_structure(const py::str& path) {
  ManifestCheck check = check_manifest(path);
  if (check.ok()) check_requirements(check);
  if (!check.ok()) return check;
  install_requirements(check);
  trial_import(path, check);
  return check;
}

void invalid_plugin(const py::list& errors, const char* action) {
  nuvra::plain_error(std::string("Invalid plugin structure, could not ") + action + ", errors: " + join(errors, ", "));
}

void init_validation(py::module_& m) {
  nuvra::def(m, "validate_structure", {"path"}, validate_structure_entry,
             "Checks a plug-in folder, installs its dependencies and imports its entry class once on trial.");
  nuvra::def(m, "validate_plugin_code", {"path", "entrypoint", "deps"}, validate_plugin_code,
             "Installs deps and imports the entry class once on trial: (is_success, errors).");
  nuvra::def(m, "python_install_package", {"package_name"}, python_install_package,
             "Installs one requirement into the running interpreter's environment with pip.");
}

}  // namespace addonkit
