// Installing plug-in dependencies with pip, into the environment of the running interpreter.
#include <string>

#include "nuvra_core/networking/wirekit.h"
#include "runtime/argcheck.h"
#include "runtime/requirements.h"

namespace wirekit {
namespace {

// The running interpreter, so packages land where the kit imports them; the search path
// only when there is none (or it is a frozen program rather than an interpreter).
// The path stays Python text, so a file name the file system could not decode keeps its escapes.
py::object python_executable() {
  py::module_ sys = py::module_::import("sys");
  py::object executable = sys.attr("executable");
  if (py::bool_(executable) && !py::bool_(nuvra::attr_or(sys, "frozen", py::bool_(false)))) return executable;
  py::object which = nuvra::import("shutil", "which");
  for (const char* name : {"python3", "python"}) {
    py::object found = which(name);
    if (!found.is_none()) return found;
  }
  nuvra::runtime_error("Could not find Python interpreter in PATH");
}

void install_package(py::object package_name) {
  nuvra::require_type(package_name, &PyUnicode_Type, "package_name");
  std::string name = nuvra::name_text(package_name, "package_name");
  if (nuvra::is_option_like(name)) nuvra::value_error(nuvra::option_refusal(name));
  if (py::bool_(nuvra::import("nuvra_core.settings", "settings").attr("NUVRA_DISABLE_INSTALL_PACKAGES"))) {
    log().info("Skipping installation of " + name + " because NUVRA_DISABLE_INSTALL_PACKAGES is set");
    return;
  }
  py::dict env(nuvra::import("os", "environ"));
  env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1";
  py::module_ subprocess = py::module_::import("subprocess");
  py::list command(py::make_tuple(python_executable(), "-m", "pip", "install", package_name));
  subprocess.attr("run")(command, py::arg("env") = env, py::arg("stdout") = subprocess.attr("DEVNULL"),
                         py::arg("check") = true);
}

void install_dependencies(py::object dependencies) {
  nuvra::require_type(dependencies, &PyList_Type, "dependencies");
  py::object rule = nuvra::import("nuvra_core.utils.faraddonneeds", "pip_requirement_for_remote_isolation");
  for (py::handle entry : dependencies) {
    if (!entry.is_none() && !PyUnicode_CheckExact(entry.ptr())) {
      nuvra::type_error("dependencies must hold str or None entries, not " + nuvra::type_name(entry));
    }
    py::object requirement = rule(entry);
    if (requirement.is_none()) {
      log().info("Skipping runtime install of bundled dependency: " + nuvra::str_text(py::repr(entry)));
      continue;
    }
    install_package(requirement);
  }
}

}  // namespace

void init_install(py::module_& m) {
  nuvra::def(m, "get_python_executable", {}, python_executable,
             "The interpreter that installs packages: the running one, else python3 or python on PATH.");
  nuvra::def(m, "python_install_package", {"package_name: str"}, install_package,
             "Installs one requirement with pip into the running interpreter's environment (unless\n"
             "NUVRA_DISABLE_INSTALL_PACKAGES is set). A failed pip run raises CalledProcessError.");
  nuvra::def(m, "install_dependencies", {"dependencies: list"}, install_dependencies,
             "Installs each requirement of a plug-in that its isolation image does not already hold, in order.");
}

}  // namespace wirekit
