// Isolated environments for a plug-in's dependencies, and the kit version a plug-in pins.
#include <optional>

#include "nuvra_core/utils/addonkit.h"
#include "runtime/private_dirs.h"
#include "runtime/requirements.h"
#include "runtime/unpacking.h"
#include "runtime/urls.h"
#include "runtime/copies.h"
#include "runtime/walks.h"

namespace addonkit {
namespace {

// The hold of each environment create_venv_and_install gave: its callers use it as long as the process runs.
py::dict environments_in_use() {
  static py::object* held = new py::object(py::dict());  // never freed: lives as long as the module
  return *held;
}

void refuse_options(const py::list& deps) {
  for (py::handle dep : deps) {
    if (!PyUnicode_Check(dep.ptr())) continue;
    const std::string requirement = nuvra::name_text(dep, "deps");
    if (nuvra::is_option_like(requirement)) nuvra::plain_error(nuvra::option_refusal(requirement));
  }
}

void check_module_name(const py::object& module_name) {
  const std::string name = nuvra::name_text(module_name, "module_name");
  if (name.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
    nuvra::plain_error("Invalid module name '" + name + "': it must not contain a path separator");
}

py::list python_command(py::object python, std::initializer_list<const char*> parts) {
  py::list out;
  out.append(std::move(python));
  for (const char* part : parts) out.append(part);
  return out;
}

// A plain environment with pip of its own; each dependency installed as it is, one pip run each,
// with `python -m pip`, which runs where the folder's mount forbids executing its files.
void make_venv(const py::object& venv_path, const py::list& deps, bool clear) {
  py::list venv = python_command(nuvra::import("sys", "executable"), {"-m", "venv"});
  if (clear) venv.append("--clear");
  venv.append(venv_path);
  run_child(venv, false);
  py::object python = path_join(path_join(venv_path, py::str("bin")), py::str("python"));
  for (py::handle dep : nuvra::items_snapshot(deps)) {
    py::list install = python_command(python, {"-m", "pip", "install"});
    install.append(dep);
    run_child(install, false);
  }
}

// An environment for these dependencies in the store, reused by every call that installs the same
// with the same interpreter; a caller's own path is emptied and made again.
py::object venv_for(py::list given, py::object venv_path) {
  py::list deps = nuvra::list_copy(given);
  if (!venv_path.is_none()) {
    make_venv(venv_path, deps, true);
    return venv_path;
  }
  py::dict identity;
  identity["recipe"] = "venv";
  identity["python"] = nuvra::import("sys", "executable");
  identity["version"] = nuvra::import("sys", "version");
  identity["requires"] = deps;
  py::tuple made = acquire_environment(identity, [&](const py::object& folder) { make_venv(folder, deps, false); });
  py::dict held = environments_in_use();
  if (held.contains(made[0])) {
    made[1].attr("close")();
  } else {
    held[made[0]] = made[1];
  }
  return made[0];
}

// The installs run on a worker thread, so the caller's event loop keeps running.
nuvra::Task create_venv_body(py::list deps, py::object venv_path) {
  refuse_options(deps);
  py::object make = py::cpp_function(venv_for);
  py::object done = co_await nuvra::import("asyncio", "to_thread")(make, deps, venv_path);
  co_return done;
}

// The version a plug-in's requirements pin for the kit: the "==" version, the range text
// of any other specifier, or "latest".
py::object kit_version(const py::object& deps) {
  py::object requirement = nuvra::import("packaging.requirements", "Requirement");
  py::object canonical = nuvra::import("packaging.utils", "canonicalize_name");
  for (py::handle dep : nuvra::items_snapshot(deps)) {
    py::object req = requirement(dep);
    if (nuvra::str_text(canonical(req.attr("name"))) != "nuvra-core") continue;
    py::object marker = req.attr("marker");
    if (!marker.is_none() && !nuvra::truth(marker.attr("evaluate")())) continue;
    py::list specs(req.attr("specifier"));
    if (specs.empty()) return py::str("latest");
    if (specs.size() == 1) {
      const std::string op = nuvra::str_text(specs[0].attr("operator"));
      if (op == "==" || op == "===") return specs[0].attr("version");
    }
    return py::str(req.attr("specifier"));
  }
  return py::str("latest");
}

nuvra::Task get_version_body(py::object url, py::object headers) {
  log().info("Loading plugin from URL: " + nuvra::redacted_url(nuvra::name_text(url, "url")));
  ArchiveAddress address = check_address(url);
  RemoveTree folder{new_plugin_folder("nuvra-plugin-version-")};
  co_await fetch_archive(address, folder.path, headers);
  py::tuple inspected = inspect_plugin(get_root_dir(folder.path));
  py::object version = kit_version(inspected[1]);
  folder.remove();
  co_return version;
}

// What an isolation server serves: the plug-in at a URL, its dependencies in its environment, one
// instance. A plug-in that cannot be served is taken back.
nuvra::Task instance_from_url(py::object url) {
  py::module_ self = py::module_::import("nuvra_core.utils.addonkit");
  py::object loaded = co_await self.attr("load_from_url")(url);
  py::list items = nuvra::exactly_values(loaded, 3, "load_from_url");
  py::object module = items[0], cls = items[1], deps = items[2];
  std::optional<py::error_already_set> failure;
  py::object instance;
  try {
    instance = cls();
  } catch (py::error_already_set& e) {
    failure = std::move(e);
  }
  if (failure) {
    discard_plugin(module);
    throw *failure;
  }
  co_return py::make_tuple(module, cls, deps, instance);
}

}  // namespace

void init_environments(py::module_& m) {
  nuvra::def(m, "create_venv_and_install", {"deps", "module_name", "venv_path=None"},
             [](py::object deps, py::object module_name, py::object venv_path) {
               require_type(deps, &PyList_Type, "deps");
               nuvra::require_str(module_name, "module_name");
               nuvra::name_text(module_name, "module_name");
               if (!venv_path.is_none()) nuvra::require_str(venv_path, "venv_path");
               if (venv_path.is_none()) check_module_name(module_name);
               return create_venv_body(deps, venv_path);
             },
             "A virtual environment with deps pip-installed, one run each; returns its path. Without venv_path,\n"
             "the one of the user's cache for these deps and this interpreter, made once and reused.");
  nuvra::def(m, "get_nuvra_version", {"url", "headers=None"}, [](py::object url, py::object headers) {
    text_argument(url, "url");
    nuvra::require_type_or_none(headers, &PyDict_Type, "headers");
    if (headers.is_none()) headers = py::dict();  // a call's own empty headers
    return get_version_body(url, headers);
  }, "The nuvra_core version a plug-in archive at url pins, or 'latest'.");
  nuvra::def(m, "_instance_from_url", {"url"}, [](py::object url) {
    text_argument(url, "url");
    return instance_from_url(url);
  }, "Loads the plug-in at url (its dependencies in its environment) and makes one instance: (module, "
     "class, dependencies, instance). A failure takes the plug-in back.");
}

}  // namespace addonkit
