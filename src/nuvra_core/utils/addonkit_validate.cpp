// Plug-in validation (manifest, dependency installation, trial import) and the plain installer.
#include "nuvra_core/utils/addonkit.h"
#include "runtime/requirements.h"

namespace addonkit {
namespace {

py::tuple validate_structure_entry(py::object path) {
  return validate_structure(text_argument(path, "path"), nullptr).result();
}

py::tuple validate_plugin_code(py::object path, py::object entrypoint, py::object deps) {
  ManifestCheck check;
  check.entrypoint = entrypoint;
  check.deps = deps;
  check_requirements(check);
  if (check.ok()) {
    PluginEnvironment env = install_requirements(check);
    trial_import(path, check, env);
    env.let_go();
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
  run_child(command, false);
}

}  // namespace

// The plug-in's environment is on the import path for the trial, and leaves it with the trial's modules.
void trial_import(const py::object& path, ManifestCheck& check, const PluginEnvironment& env) {
  const ImportSnapshot before = snapshot_imports(path);
  use_site(env.site);
  try {
    load_cls_from_path(path, check.entrypoint);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) {
      undo_trial_import(path, before);
      leave_site(env.site);
      throw;
    }
    check.errors.append(error_text(e));
  }
  undo_trial_import(path, before);
  leave_site(env.site);
}

ManifestCheck validate_structure(const py::str& path, PluginEnvironment* kept) {
  ManifestCheck check = check_manifest(path);
  if (check.ok()) check_requirements(check);
  if (!check.ok()) return check;
  PluginEnvironment env = install_requirements(check);
  if (kept != nullptr) use_site(env.site);  // from the trial on to the import, so nothing is imported twice
  try {
    trial_import(path, check, env);
  } catch (...) {
    nuvra::park_if_thread_exit();
    if (kept != nullptr) leave_site(env.site);
    env.let_go();
    throw;
  }
  if (kept != nullptr) {
    *kept = env;
  } else {
    env.let_go();
  }
  return check;
}

void invalid_plugin(const py::list& errors, const char* action) {
  nuvra::plain_error(std::string("Invalid plugin structure, could not ") + action + ", errors: " + join(errors, ", "));
}

void init_validation(py::module_& m) {
  nuvra::def(m, "validate_structure", {"path"}, validate_structure_entry,
             "Checks a plug-in folder, installs what its dependencies need into an environment of its own and "
             "imports its entry class once on trial, with that environment on the import path.");
  nuvra::def(m, "validate_plugin_code", {"path", "entrypoint", "deps"}, validate_plugin_code,
             "Installs what deps need into an environment of the plug-in's own and imports the entry class once "
             "on trial: (is_success, errors).");
  nuvra::def(m, "python_install_package", {"package_name"}, python_install_package,
             "Installs one requirement into the running interpreter's environment with pip.");
}

}  // namespace addonkit
