// The host probes and the debug report.
#include <string>

#include "nuvra_core/utils/debug.h"

namespace debug {
namespace {

constexpr const char* kUnknown = "Unknown";

py::object platform(const char* what) { return nuvra::import("platform", what)(); }
using nuvra::str_text;

py::object get_ip_address() {
  return guarded(
      [] {
        py::module_ socket = py::module_::import("socket");
        return socket.attr("gethostbyname")(socket.attr("gethostname")());
      },
      "127.0.0.1");
}

py::object get_mac_address() {
  return guarded(
      [] {
        const std::string digits = str_text(py::str("{:012x}").attr("format")(nuvra::import("uuid", "getnode")()));
        std::string out;
        for (size_t i = 0; i < digits.size(); i += 2) out += (i ? ":" : "") + digits.substr(i, 2);
        return py::str(out);
      },
      kUnknown);
}

bool get_is_dev() {
  try {
    installed_version("nuvra-dev");
    return true;
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    return false;
  }
}

py::str macos_version_field(const char* field) {
  return run_tool(py::make_tuple("defaults", "read", "/System/Library/CoreServices/SystemVersion.plist", field));
}

std::string get_os_name() {
  const std::string system = str_text(platform("system"));
  std::string part = str_text(guarded(
      [&system]() -> py::object {
        if (system == "Darwin")
          return py::str("macOS " + str_text(macos_version_field("ProductVersion")) + " " +
                         str_text(macos_version_field("ProductBuildVersion")));
        if (system == "Linux" || system == "Windows") return py::str(system);
        return py::str(kUnknown);
      },
      kUnknown));
  return part + " (" + str_text(platform("machine")) + ")";
}

py::object get_model_info() {
  const std::string system = str_text(platform("system"));
  return guarded(
      [&system]() -> py::object {
        if (system != "Darwin") return py::str(kUnknown);
        py::str id = run_shell("system_profiler SPHardwareDataType | awk '/Model Identifier/ {print $3}'");
        py::str number = run_shell("system_profiler SPHardwareDataType | awk '/Model Number/ {print $3}'");
        return py::str(str_text(id) + " (" + str_text(number) + ")");
      },
      kUnknown);
}

py::object get_kernel_version() {
  return guarded([] { return py::object(run_tool(py::make_tuple("uname", "-r"))); }, kUnknown);
}

py::object get_git_commit_sha() {
  return guarded([] { return py::object(run_tool(py::make_tuple("git", "rev-parse", "HEAD"), true)); }, kUnknown);
}

py::object get_nvidia_smi() {
  return guarded(
      [] {
        py::list lines =
            run_tool(py::make_tuple("nvidia-smi",
                                    "--query-gpu=index,name,driver_version,memory.total,memory.used,memory.free",
                                    "--format=csv"))
                .attr("splitlines")();
        py::list header = lines[0].attr("split")(", ");
        py::list row = lines[1].attr("split")(", ");
        py::list pairs;
        for (size_t i = 0; i < std::min(py::len(header), py::len(row)); ++i)
          pairs.append(str_text(header[i]) + ": " + str_text(row[i]));
        return py::object(py::str(", ").attr("join")(pairs));
      },
      "Unknown, `nvidia-smi` was not found");
}

py::object get_nvidia_cuda() {
  return guarded([] { return py::object(run_tool(py::make_tuple("nvcc", "--version"))); },
                 "Unknown, `nvcc` was not found");
}

std::string memory() {
  const double total = nuvra::float_argument(nuvra::import("psutil", "virtual_memory")().attr("total"), "total");
  py::object gib = nuvra::import("builtins", "round")(total / 1073741824.0, 2);
  return str_text(gib) + " GB";
}

std::string cpu() {
  py::object count = nuvra::import("psutil", "cpu_count")();
  return (count.is_none() ? std::string(kUnknown) : str_text(count)) + " cores";
}

// Each entry is computed and added in turn, so a probe without fallback stops the rest.
py::dict get_debug_info(py::module_ m) {
  static const char* const kFromModule[][2] = {
      {"nuvra_version", "get_nuvra_version"},
      {"nuvra_core_version", "get_nuvra_core_version"},
      {"nuvra_train_version", "get_nuvra_train_version"},
      {"nuvra_api_version", "get_nuvra_api_version"},
      {"nuvra_cli_version", "get_nuvra_cli_version"},
      {"platform", "get_os_name"},
      {"memory", nullptr},
      {"cpu", nullptr},
      {"mac", "get_mac_address"},
      {"ip", "get_ip_address"},
      {"model_info", "get_model_info"},
      {"kernel_version", "get_kernel_version"},
      {"git_commit_sha", "get_git_commit_sha"},
      {"python_version", "get_python_version"},
      {"pip_version", "get_pip_version"},
      {"torch_version", "get_torch_version"},
      {"docker_version", "get_docker_version"},
      {"kubernetes_version", "get_kubernetes_version"},
      {"ray_version", "get_ray_version"},
      {"nvidia_smi", "get_nvidia_smi"},
      {"nvidia_cuda", "get_nvidia_cuda"},
  };
  py::dict report;
  for (const auto& [key, probe] : kFromModule) {
    if (probe != nullptr) {
      report[key] = m.attr(probe)();
    } else {
      report[key] = std::string(key) == "memory" ? memory() : cpu();
    }
  }
  report["is_tty"] = nuvra::truth(py::module_::import("sys").attr("stdout").attr("isatty")());
  return report;
}

}  // namespace

void init_report(py::module_& m) {
  nuvra::def(m, "get_ip_address", {}, get_ip_address, "IPv4 address of the host name, or '127.0.0.1'.");
  nuvra::def(m, "get_mac_address", {}, get_mac_address, "Hardware address as six colon-separated pairs, or 'Unknown'.");
  nuvra::def(m, "get_is_dev", {}, get_is_dev, "Whether the distribution nuvra-dev is installed.");
  nuvra::def(m, "get_os_name", {}, get_os_name, "Operating system and machine type.");
  nuvra::def(m, "get_model_info", {}, get_model_info, "Hardware model identifier and number on macOS, else 'Unknown'.");
  nuvra::def(m, "get_kernel_version", {}, get_kernel_version, "Kernel release, or 'Unknown'.");
  nuvra::def(m, "get_git_commit_sha", {}, get_git_commit_sha,
             "Commit of the working directory's repository, or 'Unknown'.");
  nuvra::def(m, "get_nvidia_smi", {}, get_nvidia_smi, "Properties of the first GPU, or the fallback text.");
  nuvra::def(m, "get_nvidia_cuda", {}, get_nvidia_cuda, "The CUDA compiler's version text, or the fallback text.");
  nuvra::def(
      m, "get_debug_info", {}, [m] { return get_debug_info(m); },
      "The report of the installation and the host: 22 entries in a fixed order.");
}

}  // namespace debug
