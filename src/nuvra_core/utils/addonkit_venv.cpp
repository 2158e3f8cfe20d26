// Isolated environments for a plug-in's dependencies, and the kit version a plug-in pins.
#include <optional>

#include "nuvra_core/utils/addonkit.h"
#include "runtime/private_dirs.h"
#include "runtime/requirements.h"
#include "runtime/unpacking.h"
#include "runtime/urls.h"
#include "runtime/walks.h"

namespace addonkit {
namespace {

void refuse_options(const py::list& deps) {
  for (py::handle dep : deps) {
    if (!PyUnicode_Check(dep.ptr())) continue;
    const std::string requirement = nuvra::name_text(dep, "deps");
    if (nuvra::is_option_like(requirement)) nuvra::plain_error(nuvra::option_refusal(requirement));
  }
}

// A fresh environment folder per call, so two plug-ins never share one.
py::object new_environment(const py::object& module_name) {
  const std::string name = nuvra::name_text(module_name, "module_name");
  if (name.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
    nuvra::plain_error("Invalid module name '" + name + "': it must not contain a path separator");
  return nuvra::import("tempfile", "mkdtemp")(py::arg("prefix") = name + "-", py::arg("dir") = nuvra::user_cache_folder("plugin-venvs"));
}

nuvra::Task run(py::list command) {
  py::object process = co_await nuvra::import("asyncio", "create_subprocess_exec")(*command);
  py::object status = co_await process.attr("wait")();
  if (nuvra::int_argument<long>(status, "returncode") != 0) {
    PyErr_SetObject(nuvra::import("subprocess", "CalledProcessError").ptr(), py::make_tuple(status, command).ptr());
    throw py::error_already_set();
  }
  co_return py::none();
}

py::list venv_command(const py::object& venv_path) {
  py::list out;
  out.append(nuvra::import("sys", "executable"));
  for (const char* part : {"-m", "venv", "--clear"}) out.append(part);
  out.append(venv_path);
  return out;
}

py::list pip_command(const py::object& venv_path, py::handle dep) {
  py::list out;
  out.append(nuvra::import("os.path", "join")(venv_path, "bin", "pip"));
  out.append("install");
  out.append(dep);
  return out;
}

nuvra::Task install_into(py::list deps, py::object venv_path) {
  co_await run(venv_command(venv_path));
  for (py::handle dep : nuvra::items_snapshot(deps)) co_await run(pip_command(venv_path, dep));
  co_return venv_path;
}

// An environment this call made goes again when its creation or an install fails.
nuvra::Task create_venv_body(py::list deps, py::object module_name, py::object venv_path) {
  refuse_options(deps);
  if (!venv_path.is_none()) co_return co_await install_into(deps, venv_path);
  RemoveTree made{new_environment(module_name)};
  py::object done = co_await install_into(deps, made.path);
  made.keep();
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
  RemoveTree folder{nuvra::import("tempfile", "mkdtemp")(py::arg("prefix") = "nuvra-plugin-version-")};
  co_await fetch_archive(address, folder.path, headers);
  py::tuple inspected = inspect_plugin(get_root_dir(folder.path));
  py::object version = kit_version(inspected[1]);
  folder.remove();
  co_return version;
}

py::object site_packages(const py::object& venv_path) {
  py::object info = nuvra::import("sys", "version_info");
  py::object version = py::str("python{}.{}").format(info.attr("major"), info.attr("minor"));
  return nuvra::import("os.path", "join")(venv_path, "lib", version, "site-packages");
}

nuvra::Task install_and_instantiate(py::object module, py::object cls, py::object deps, py::object* venv_path) {
  py::module_ self = py::module_::import("nuvra_core.utils.addonkit");
  if (!deps.is_none() && py::len(deps) > 0) {
    *venv_path = co_await self.attr("create_venv_and_install")(deps, module.attr("__name__"));
    py::list path = nuvra::import("sys", "path");
    if (!venv_path->is_none() && !path.contains(site_packages(*venv_path)))
      nuvra::import("site", "addsitedir")(site_packages(*venv_path));
  }
  co_return cls();
}

// What an isolation server serves: the plug-in at a URL, its dependencies in an environment of
// its own, one instance. A plug-in that cannot be served leaves nothing behind.
nuvra::Task instance_from_url(py::object url) {
  py::module_ self = py::module_::import("nuvra_core.utils.addonkit");
  py::object loaded = co_await self.attr("load_from_url")(url);
  py::list items = nuvra::exactly_values(loaded, 3, "load_from_url");
  py::object module = items[0], cls = items[1], deps = items[2];
  py::object venv_path = py::none();
  std::optional<py::error_already_set> failure;
  py::object instance;
  try {
    instance = co_await install_and_instantiate(module, cls, deps, &venv_path);
  } catch (py::error_already_set& e) {
    failure = std::move(e);
  }
  if (failure) {
    if (!venv_path.is_none()) {
      py::list path = nuvra::import("sys", "path");
      if (path.contains(site_packages(venv_path))) path.attr("remove")(site_packages(venv_path));
      RemoveTree{venv_path}.remove();
    }
    self.attr("_discard_plugin")(module);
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
               return create_venv_body(deps, module_name, venv_path);
             },
             "Creates a fresh virtual environment and pip-installs deps into it, one run each; returns its path.");
  nuvra::def(m, "get_nuvra_version", {"url", "headers=None"}, [](py::object url, py::object headers) {
    text_argument(url, "url");
    nuvra::require_type_or_none(headers, &PyDict_Type, "headers");
    if (headers.is_none()) headers = py::dict();  // a call's own empty headers
    return get_version_body(url, headers);
  }, "The nuvra_core version a plug-in archive at url pins, or 'latest'.");
  nuvra::def(m, "_instance_from_url", {"url"}, [](py::object url) {
    text_argument(url, "url");
    return instance_from_url(url);
  }, "Loads the plug-in at url, installs its dependencies into an environment of its own and makes one "
     "instance: (module, class, dependencies, instance). A failure takes the plug-in back.");
}

}  // namespace addonkit
