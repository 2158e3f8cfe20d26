// Version probes: the kit's distributions, the container image and the tools around the kit.
#include <string>

#include "nuvra_core/utils/debug.h"

namespace debug {
namespace {

constexpr const char* kNotInstalled = "Not installed";

std::string get_nuvra_version_generic(const std::string& package_name) {
  std::string result = kNotInstalled;
  for (const std::string& name : {package_name, package_name + "-dev"}) {
    try {
      result = nuvra::str_text(installed_version(name));
    } catch (py::error_already_set& e) {
      nuvra::rethrow_unless_ordinary(e);
    }
  }
  return result == "0.0.0" ? "local" : result;
}

void family_probe(py::module_& m, const char* name, const char* distribution) {
  nuvra::def(
      m, name, {}, [distribution] { return get_nuvra_version_generic(distribution); },
      std::string("Installed version of ") + distribution + " or " + distribution +
          "-dev; 'local' for 0.0.0; else 'Not installed'.");
}

py::object get_nuvra_version_all(py::module_ m) {
  py::tuple all(5);
  const char* probes[] = {"get_nuvra_version", "get_nuvra_core_version", "get_nuvra_train_version",
                          "get_nuvra_cli_version", "get_nuvra_api_version"};
  for (size_t i = 0; i < 5; ++i) all[i] = m.attr(probes[i])();
  return all;
}

std::string get_nuvra_image_version() {
  py::object environment = py::module_::import("os").attr("environ");
  const std::string tag = nuvra::str_text(environment.attr("get")("NUVRA_VERSION", "").attr("strip")());
  return tag.empty() ? "unknown" : tag;
}

py::object plain_version(const char* distribution) {
  return guarded([distribution] { return installed_version(distribution); }, kNotInstalled);
}

std::string get_python_version() {
  py::module_ sys = py::module_::import("sys");
  py::object v = sys.attr("version_info");
  return nuvra::str_text(v.attr("major")) + "." + nuvra::str_text(v.attr("minor")) + "." +
         nuvra::str_text(v.attr("micro")) + " (" + nuvra::str_text(sys.attr("executable")) + ")";
}

py::object get_pip_version() {
  return guarded(
      [] {
        py::list argv;
        for (const char* word : {"-m", "pip", "--version"}) argv.append(word);
        argv.insert(0, py::module_::import("sys").attr("executable"));
        py::list pieces = run_tool(argv, true).attr("split")(" ");
        return py::str(nuvra::str_text(pieces[1]) + " (" + nuvra::str_text(pieces[3]) + ")");
      },
      "Unknown");
}

py::object get_docker_version() {
  return guarded(
      [] { return py::object(run_tool(py::make_tuple("docker", "--version"), true).attr("split")(" ")[py::int_(2)]); },
      kNotInstalled);
}

py::object get_kubernetes_version() {
  return guarded(
      [] {
        py::object text = run_tool(py::make_tuple("kubectl", "version", "--client", "-o", "json"), true);
        py::object version = nuvra::import("json", "loads")(text)["clientVersion"]["gitVersion"];
        return py::object(version[py::slice(1, PY_SSIZE_T_MAX, 1)]);
      },
      kNotInstalled);
}

}  // namespace

void init_versions(py::module_& m) {
  nuvra::def(m, "get_nuvra_version_generic", {"package_name"}, get_nuvra_version_generic,
             "Installed version of the distribution or, when installed, of its -dev variant; 'local' for 0.0.0; "
             "'Not installed' when neither is.");
  family_probe(m, "get_nuvra_version", "nuvra");
  family_probe(m, "get_nuvra_core_version", "nuvra-core");
  family_probe(m, "get_nuvra_train_version", "nuvra-train");
  family_probe(m, "get_nuvra_cli_version", "nuvra-cli");
  family_probe(m, "get_nuvra_api_version", "nuvra-api");
  nuvra::def(
      m, "get_nuvra_version_all", {}, [m] { return get_nuvra_version_all(m); },
      "The (main, core, train, CLI, API) versions.");
  nuvra::def(m, "get_nuvra_image_version", {}, get_nuvra_image_version,
             "The container image's build tag from NUVRA_VERSION, or 'unknown'.");
  nuvra::def(
      m, "get_ray_version", {}, [] { return plain_version("ray"); }, "Installed Ray version, or 'Not installed'.");
  nuvra::def(
      m, "get_torch_version", {}, [] { return plain_version("torch"); },
      "Installed PyTorch version, or 'Not installed'.");
  nuvra::def(m, "get_python_version", {}, get_python_version, "Interpreter version and executable path.");
  nuvra::def(m, "get_pip_version", {}, get_pip_version, "pip's version and directory, or 'Unknown'.");
  nuvra::def(m, "get_docker_version", {}, get_docker_version, "Docker client version, or 'Not installed'.");
  nuvra::def(m, "get_kubernetes_version", {}, get_kubernetes_version,
             "kubectl client version without its leading v, or 'Not installed'.");
}

}  // namespace debug
